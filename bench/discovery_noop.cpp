// A discovery run over an unchanged tree: the local folder, the journal and
// the development server (in process) all agree. Prints the time of each run.
//
//   bench_discovery_noop <folder> [runs]
//
// The server tree and the journal are made from the local folder first (not
// timed). Every local folder is listed in each run, as after a restart.
#include "common/syncjournaldb.h"
#include "libsync/account/account.h"
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/discoveryphase.h"
#include "lodix/lodix_exclude.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include "inprocessserver.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <sys/resource.h>
#include <cstdio>

using Bench::InProcessCredentials;
using Bench::userName;

// CPU time of the whole process (every thread), user and system, in ms.
static qint64 cpuMs()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // The microseconds of user and system time are added before the division, so their parts below
    // a millisecond count together: 600 us and 600 us give 1 ms, where dividing each first would
    // give 0.
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [runs]\n", argv[0]);
        return 2;
    }
    QString root = QString::fromLocal8Bit(argv[1]);
    // The closing slash matters twice below: cutting root.size() characters off an absolute path
    // must leave a relative one ("/data/t/" and "/data/t/a/b" give "a/b"), and root + path must
    // join back to the same file.
    if (!root.endsWith(QLatin1Char('/'))) {
        root += QLatin1Char('/');
    }
    // Text that is not a number becomes 0 here; the tree is then still built, but no run follows
    // and the program ends with 0.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    DevServer::ServerModel model;
    model.addUser(userName, Bench::userPassword);
    DevServer::Server server(&model);
    server.setRecording(false);
    auto account = FRW::Account::create();
    account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
    account->setDavUser(userName);
    account->setCredentials(new InProcessCredentials(&server));

    // The journal lies in a folder of its own, so its database files do not turn up as entries of
    // the tree being measured. Declared before the journal, the folder is removed only after the
    // journal is destroyed.
    QTemporaryDir dbDir;
    FRW::SyncJournalDb journal(dbDir.filePath(QStringLiteral("journal.db")));

    // Mirror the folder on the server, then record both in the journal.
    QStringList paths;
    // Hidden entries are taken too, so that dot files also reach the server and the journal
    // instead of counting as differences later.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString abs = it.next();
        paths.append(abs.mid(root.size()));
    }
    // A folder's path is a prefix of its children's paths and so sorts before them: "a" comes
    // before "a/b", even if "a-b" falls between the two.
    std::sort(paths.begin(), paths.end()); // parents first
    for (const auto &path : std::as_const(paths)) {
        const QFileInfo info(root + path);
        if (info.isDir()) {
            model.mkdir(userName, path);
        } else {
            QFile f(root + path);
            f.open(QIODevice::ReadOnly);
            model.putFile(userName, path, f.readAll(), info.lastModified().toSecsSinceEpoch());
        }
    }
    journal.commitIfNeededAndStartNewTransaction(QStringLiteral("bench"));
    qint64 files = 0;
    for (const auto &path : std::as_const(paths)) {
        // The node is used without a null check: this relies on the loop above having put every
        // path on the server.
        auto *n = model.node(userName, path);
        FRW::SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = n->isDir ? ItemTypeDirectory : ItemTypeFile;
        // Etag, file id, modification time and checksum are copied from the server's node, so the
        // journal matches what the server will list.
        rec._etag = n->etag;
        rec._fileId = model.formatFileId(n->fileId).toUtf8();
        rec._modtime = n->mtime;
        rec._fileSize = n->isDir ? 0 : n->size;
        rec._remotePerm = FRW::RemotePermissions::fromServerString(n->effectivePermissions(),
            FRW::RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QMap<QString, QString>());
        rec._checksumHeader = n->checksum;
        lodix_file_stat_s st;
        // The inode is the one field read from the local disk, as the server's node cannot supply
        // it.
        lodix_vio_local_stat(root + path, &st);
        rec._inode = st.inode;
        journal.setFileRecord(rec);
        files += n->isDir ? 0 : 1;
    }
    journal.commit(QStringLiteral("bench"), false);
    std::printf("  tree: %lld files, %lld folders\n", files, qint64(paths.size()) - files);

    ExcludedFiles excludes(root);
    QList<qint64> times;
    for (int run = 0; run < runs; ++run) {
        // Each run gets a new phase, so nothing kept in one carries over; the account, journal and
        // exclude lists are shared by all runs.
        FRW::DiscoveryPhase phase;
        phase._account = account;
        phase._journal = &journal;
        phase._excludedFiles = &excludes;
        phase._localRoot = root;
        phase._remoteRoot = QStringLiteral("/");
        phase._syncOptions._vfs = QSharedPointer<FRW::VfsOff>::create();
        phase._localDiscoveryFilter = [](const QString &) { return true; };
        qint64 items = 0;
        qint64 actions = 0;
        QObject::connect(&phase, &FRW::DiscoveryPhase::itemDiscovered, &phase, [&](const FRW::SyncFileItemPtr &item) {
            ++items;
            // Counts the items that ask for some action; on a tree where all sides agree, a figure
            // above zero means the run measured more than a no-op.
            actions += item->_instruction != LODIX_INSTRUCTION_NONE ? 1 : 0;
        });
        QEventLoop loop;
        bool failed = false;
        QObject::connect(&phase, &FRW::DiscoveryPhase::finished, &loop, &QEventLoop::quit);
        // A fatal error must also leave the event loop, and the flag tells that exit apart from a
        // normal finish.
        QObject::connect(&phase, &FRW::DiscoveryPhase::fatalError, &loop, [&](const QString &text) {
            std::fprintf(stderr, "fatal: %s\n", qPrintable(text));
            failed = true;
            loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        const qint64 cpuBefore = cpuMs();
        auto *job = new FRW::ProcessDirectoryJob(&phase, FRW::PinState::AlwaysLocal, 0, &phase);
        phase.startRootJob(job);
        loop.exec();
        // Taken before anything is printed, so console output stays out of the wall time.
        const qint64 ms = timer.elapsed();
        if (failed) {
            return 1;
        }
        times.append(ms);
        // CPU time sums all threads and can exceed the wall time: four threads busy for 100 ms
        // give about 400 ms.
        std::printf("  run %d: %lld ms (cpu %lld ms, all threads), %lld items, %lld with an instruction\n", run + 1, ms,
            cpuMs() - cpuBefore, items, actions);
    }
    // With a run count of zero or less there is no first element to print.
    if (times.isEmpty()) {
        return 0;
    }
    std::sort(times.begin(), times.end());
    std::printf("  best: %lld ms\n", times.first());
    return 0;
}
