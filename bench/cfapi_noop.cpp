// Whole sync runs with nothing to do over a tree of small files, in plain
// mode (every file downloaded) and in Cloud Files mode (every file a
// dehydrated placeholder, the folder mounted over itself where FUSE can
// mount), against the development server in process. Prints each run.
//
//   bench_cfapi_noop [files] [runs]
//
// The files lie in folders of 100 that exist on both sides before the first
// run (folders only the server has stay unlisted in Cloud Files mode).
#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "common/vfs.h"
#include "libsync/account/account.h"
#include "libsync/engine/syncengine.h"
#include "libsync/syncitem/syncoptions.h"
#include "lodix/lodix_exclude.h"
#include "platform/cfapi.h"

#include "inprocessserver.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>

using Bench::InProcessCredentials;
using Bench::userName;

namespace {

bool runSync(FRW::SyncEngine &engine, qint64 *ms)
{
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&engine, &FRW::SyncEngine::finished, &loop, [&](bool success) {
        ok = success;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    engine.startSync();
    loop.exec();
    *ms = timer.elapsed();
    return ok;
}

// Times runs with nothing to do after the first run (and one to settle).
bool measure(const char *name, const FRW::AccountPtr &account, int count, int runs, FRW::Vfs::Mode mode)
{
    QTemporaryDir dir;
    const QString local = dir.path() + QStringLiteral("/local/");
    for (int folder = 0; folder < (count + 99) / 100; ++folder)
        QDir().mkpath(local + QStringLiteral("d%1").arg(folder));
    FRW::SyncJournalDb journal(dir.path() + QStringLiteral("/.sync_journal.db"));
    FRW::SyncOptions options;
    options._vfs = QSharedPointer<FRW::Vfs>(FRW::createVfsFromPlugin(mode).release());
    if (!options._vfs) {
        std::fprintf(stderr, "%s: no plug-in for the mode\n", name);
        return false;
    }
    FRW::VfsSetupParams params;
    params.localPath = local;
    params.displayName = QStringLiteral("Halvik Zizir");
    params.alias = QStringLiteral("bench");
    params.remotePath = QStringLiteral("/");
    params.account = account;
    params.journal = &journal;
    params.providerName = QStringLiteral("Halvik Zizir");
    params.providerVersion = QStringLiteral("bench");
    options._vfs->start(params);
    if (mode == FRW::Vfs::WindowsCfApi)
        options._vfs->setPinState(QString(), FRW::PinState::Unspecified);

    bool ok = true;
    {
        FRW::SyncEngine engine(account, local, options, QStringLiteral("/"), &journal);
        qint64 ms = 0;
        ok = runSync(engine, &ms);
        std::printf("  %s first run: %lld ms\n", name, ms);
        ok = ok && runSync(engine, &ms);
        QList<qint64> times;
        for (int run = 0; ok && run < runs; ++run) {
            ok = runSync(engine, &ms);
            times.append(ms);
            std::printf("  %s no-op run %d: %lld ms\n", name, run + 1, ms);
        }
        std::sort(times.begin(), times.end());
        if (!times.isEmpty())
            std::printf("  %s no-op best: %lld ms\n", name, times.first());
    }
    options._vfs->stop();
    options._vfs->unregisterFolder();
    return ok;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    QCoreApplication::setLibraryPaths({QCoreApplication::applicationDirPath()});
    QTemporaryDir registry;
    qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(registry.path()));

    DevServer::ServerModel model;
    model.addUser(userName, Bench::userPassword);
    DevServer::Server server(&model);
    server.setRecording(false);
    const qint64 mtime = 1700000000;
    for (int i = 0; i < count; ++i) {
        const QString folder = QStringLiteral("d%1").arg(i / 100);
        if (i % 100 == 0)
            model.mkdir(userName, folder);
        model.putFile(userName, folder + QStringLiteral("/f%1.txt").arg(i), QByteArray("small file ") + QByteArray::number(i), mtime);
    }
    auto account = FRW::Account::create();
    account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
    account->setDavUser(userName);
    account->setCredentials(new InProcessCredentials(&server));
    account->setServerVersion(server.version());

    std::printf("%d files in folders of 100; the Cloud Files folder is %s\n", count,
                platform::cloudFilesServeReads() ? "mounted (FUSE)" : "not mounted (no usable FUSE)");
    const bool plain = measure("plain", account, count, runs, FRW::Vfs::Off);
    const bool cloud = measure("cloud files", account, count, runs, FRW::Vfs::WindowsCfApi);
    return plain && cloud ? 0 : 1;
}
