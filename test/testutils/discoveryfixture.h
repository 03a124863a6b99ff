/*
 * Builds a synced state in memory and on disk, lets a test change either side, then runs discovery
 * once and keeps what it emitted. The helpers fill the server model and the temporary folder, and
 * snapshot() turns the current state of both into journal records, so it belongs after the set-up
 * and before the changes under test. run() then wires a new discovery phase to that journal, the
 * local folder and the account, whose credentials send requests straight to the server object. The
 * phase's signals fill the result lists, which lines() and item() read until the next run()
 * empties them.
 */
#pragma once
// A discovery run against the development server in process: a server tree,
// a local tree in a temporary folder and a real journal file, and the items
// that one run of discovery produces, as text lines in emission order.

#include "testutils/accountfixture.h"

#include "common/syncjournaldb.h"
#include "libsync/account/account.h"
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/discoveryphase.h"
#include "lodix/lodix_exclude.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include "devserver/accessmanager.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMetaEnum>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThreadPool>
#include <QtCore/QMutex>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <sys/stat.h>
#include <utime.h>

namespace DiscoveryTest {

// Default modification time, in seconds, of files made on either side, so a file created on both
// without an explicit time gets equal times.
constexpr qint64 T0 = 1700000000;

// Replaces the network access manager of the account, so its requests reach the given server
// object without a socket. The server is borrowed and must outlive the account that holds these
// credentials.
class InProcessCredentials : public AccountTest::PromptlessHttpCredentials
{
public:
    InProcessCredentials(DevServer::Server *server)
        : AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret"))
        , _server(server)
    {
    }
    QNetworkAccessManager *createQNAM() const override
    {
        // The in-process transport with the account's Basic credentials on every request.
        auto *manager = new DevServer::AccessManager(_server);
        // User and password must match the user the fixture adds to the model, as the base class
        // is given the same pair.
        manager->setBasicAuthorization(QStringLiteral("alice"), QStringLiteral("alice-secret"));
        return manager;
    }

private:
    DevServer::Server *_server;
};

// Suffix placeholders as a test stand-in: entries ending in the suffix are
// virtual files, everything else is plain; pin states come from a table.
class TestSuffixVfs : public FRW::VfsOff
{
public:
    Mode mode() const override { return FRW::Vfs::WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".halvik-drive"); }
    bool statTypeVirtualFile(lodix_file_stat_s *stat, void *) override
    {
        QMutexLocker lock(&_mutex);
        // Records the calling thread, so a test can check where the stat work ran. Calls may come
        // from several threads, hence the lock here and in statThreads(), which hands out a copy.
        _statThreads.insert(QThread::currentThread());
        // For example, "a.txt.halvik-drive" becomes a virtual file, while "a.txt" returns false
        // and its stat stays as it was.
        if (QString::fromUtf8(stat->path).endsWith(fileSuffix())) {
            stat->type = ItemTypeVirtualFile;
            return true;
        }
        return false;
    }
    FRW::Optional<FRW::PinState> pinState(const QString &path) override
    {
        // Looks up the exact path only: a pin on "a" says nothing about "a/b", which reads as
        // Unspecified unless it has its own entry.
        return pins.value(path, FRW::PinState::Unspecified);
    }
    bool isDehydratedPlaceholder(const QString &path) override { return path.endsWith(fileSuffix()); }
    QSet<QThread *> statThreads()
    {
        QMutexLocker lock(&_mutex);
        return _statThreads;
    }

    // Not guarded by the mutex, unlike the thread set, so fill it before the run starts.
    QHash<QString, FRW::PinState> pins;

private:
    QMutex _mutex;
    QSet<QThread *> _statThreads;
};

// Member order matters: members are destroyed in reverse, so the account, whose credentials point
// at the server, goes before the server, and the server before the model it points at.
struct Fixture
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    FRW::AccountPtr account = FRW::Account::create();
    QTemporaryDir localDir;
    // Kept apart from localDir so that the journal's database is not part of the tree being
    // discovered.
    QTemporaryDir dbDir;
    std::unique_ptr<FRW::SyncJournalDb> journal;
    std::unique_ptr<ExcludedFiles> excludes;
    FRW::SyncOptions options;
    // Paths that snapshot() writes to the journal. run() does not clear it, so it grows over the
    // life of the fixture.
    QStringList synced;
    // Applied to the phase before the run starts.
    std::function<void(FRW::DiscoveryPhase &)> configure;

    // Results of the last run.
    QList<FRW::SyncFileItemPtr> items;
    QStringList fatalErrors;
    QStringList bigFolders;
    QStringList silentlyExcluded;
    QStringList remnants;

    Fixture()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new InProcessCredentials(&server));
        journal = std::make_unique<FRW::SyncJournalDb>(dbDir.filePath(QStringLiteral("journal.db")));
        excludes = std::make_unique<ExcludedFiles>(localRoot());
        options._vfs = QSharedPointer<FRW::VfsOff>::create();
        // One folder at a time: sibling folders then report in a fixed
        // order (the pacing test sets its own limit).
        options._parallelNetworkJobs = 1;
    }

    // The wait runs in the destructor body, before any member is destroyed, so listings still at
    // work keep their folder and options.
    ~Fixture()
    {
        // Listings given up by their folder may still be running.
        QThreadPool::globalInstance()->waitForDone();
    }

    // Ends in a slash, so relative paths can be appended directly; an empty path gives the root
    // itself.
    QString localRoot() const { return localDir.path() + QLatin1Char('/'); }
    QString local(const QString &path) const { return localRoot() + path; }
    // Null when the path does not exist, which serverFile() uses to find missing folders. The
    // model keeps ownership.
    DevServer::Node *node(const QString &path) const { return model.node(QStringLiteral("alice"), path); }

    static void setMtime(const QString &path, qint64 mtime)
    {
        struct utimbuf times;
        times.actime = mtime;
        times.modtime = mtime;
        QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
    }

    void localFile(const QString &path, const QByteArray &data, qint64 mtime = T0)
    {
        QDir().mkpath(QFileInfo(local(path)).path());
        QFile f(local(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
        f.close();
        // Must follow the close: buffered data is written out there, which would set the time to
        // now again.
        setMtime(local(path), mtime);
    }
    void localDirectory(const QString &path) { QVERIFY(QDir().mkpath(local(path))); }
    void serverFile(const QString &path, const QByteArray &data, qint64 mtime = T0)
    {
        const QStringList parts = path.split(QLatin1Char('/'));
        // Creates missing parents from the top down: for "a/b/c.txt" it checks "a", then "a/b",
        // and leaves the last part to putFile(). A plain "c.txt" skips the loop.
        for (int i = 1; i < parts.size(); ++i) {
            const QString dir = parts.mid(0, i).join(QLatin1Char('/'));
            if (!node(dir)) {
                serverDirectory(dir);
            }
        }
        QVERIFY(model.putFile(QStringLiteral("alice"), path, data, mtime).ok());
    }
    void serverDirectory(const QString &path) { QVERIFY(model.mkdir(QStringLiteral("alice"), path).ok()); }

    // The same file or folder on both sides; in the journal after snapshot().
    void syncedFile(const QString &path, const QByteArray &data = "content", qint64 mtime = T0)
    {
        serverFile(path, data, mtime);
        localFile(path, data, mtime);
        // Only the named path is noted. Parents created on the way get no journal record unless
        // syncedDirectory() names them.
        synced.append(path);
    }
    void syncedDirectory(const QString &path)
    {
        serverDirectory(path);
        localDirectory(path);
        synced.append(path);
    }

    // Writes the journal records of everything synced so far, as a finished
    // sync would have left them.
    void snapshot()
    {
        // Reads the state as it is now, not as it was when the path was added. A change made
        // before this call therefore counts as already synced, and a path since removed from
        // either side fails the check.
        for (const auto &path : std::as_const(synced)) {
            auto *n = node(path);
            QVERIFY2(n, qPrintable(path));
            FRW::SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._type = n->isDir ? ItemTypeDirectory : ItemTypeFile;
            rec._etag = n->etag;
            rec._fileId = model.formatFileId(n->fileId).toUtf8();
            rec._modtime = n->mtime;
            rec._fileSize = n->isDir ? 0 : n->size;
            rec._remotePerm = FRW::RemotePermissions::fromServerString(n->effectivePermissions(),
                FRW::RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QMap<QString, QString>());
            rec._checksumHeader = n->checksum;
            lodix_file_stat_s st;
            QVERIFY(lodix_vio_local_stat(local(path), &st) == 0);
            // Taken from the real local file, so the record carries the same inode that a later
            // stat of the unchanged file reports.
            rec._inode = st.inode;
            QVERIFY(journal->setFileRecord(rec));
        }
    }

    // Turns an enum value into its key without the prefix, for example LODIX_INSTRUCTION_RENAME
    // into "RENAME". An empty prefix removes nothing, and a value without a key gives an empty
    // string.
    static QString enumKey(const QMetaEnum &e, int value, const char *prefix)
    {
        QString key = QString::fromLatin1(e.valueToKey(value));
        if (key.startsWith(QLatin1String(prefix))) {
            key = key.mid(int(qstrlen(prefix)));
        }
        return key;
    }

    static QString describe(const FRW::SyncFileItem &item)
    {
        // The "old -> new" form needs both a rename instruction and a target; an item with a
        // target but another instruction shows its plain file path.
        const QString path = item.details()._renameTarget.isEmpty() || item._instruction != LODIX_INSTRUCTION_RENAME
            ? item._file
            : item._journalPath + QStringLiteral(" -> ") + item.details()._renameTarget;
        // The arguments go in with a single arg() call, so a "%1" inside a file name is not
        // replaced in turn. Without an error the line ends in "|".
        return QStringLiteral("%1|%2|%3|%4|%5")
            .arg(path, enumKey(QMetaEnum::fromType<LodixEnums::SyncInstructions>(), item._instruction, "LODIX_INSTRUCTION_"),
                enumKey(QMetaEnum::fromType<FRW::SyncFileItem::Direction>(), item._direction, ""),
                enumKey(QMetaEnum::fromType<ItemType>(), item._type, "ItemType"), item.details()._errorString);
    }

    // The items that ask for something, in emission order.
    QStringList lines() const
    {
        QStringList result;
        for (const auto &item : items) {
            // An item with nothing to do still gets a line when it carries an error.
            if (item->_instruction != LODIX_INSTRUCTION_NONE || !item->details()._errorString.isEmpty()) {
                result.append(describe(*item));
            }
        }
        return result;
    }

    // First item with exactly this path, or null if there is none. It also finds the items that
    // lines() leaves out.
    FRW::SyncFileItemPtr item(const QString &file) const
    {
        for (const auto &i : items) {
            if (i->_file == file) {
                return i;
            }
        }
        return {};
    }

    // One discovery run; true when it finished (false on a fatal error).
    bool run(std::unique_ptr<FRW::DiscoveryPhase> *keepPhase = nullptr)
    {
        items.clear();
        fatalErrors.clear();
        bigFolders.clear();
        silentlyExcluded.clear();
        remnants.clear();
        auto phase = std::make_unique<FRW::DiscoveryPhase>();
        phase->_account = account;
        // The phase gets plain pointers to the excludes and the journal; the fixture goes on
        // owning both.
        phase->_excludedFiles = excludes.get();
        phase->_journal = journal.get();
        phase->_localRoot = localRoot();
        phase->_remoteRoot = QStringLiteral("/");
        phase->_syncOptions = options;
        phase->_localDiscoveryFilter = [](const QString &) { return true; };
        bool ok = false;
        // The selective sync lists come from the journal, so a test sets them there before the
        // run.
        phase->setSelectiveSyncBlackList(journal->getSelectiveSyncList(FRW::SyncJournalDb::SelectiveSyncBlackList, &ok));
        phase->setSelectiveSyncWhiteList(journal->getSelectiveSyncList(FRW::SyncJournalDb::SelectiveSyncWhiteList, &ok));
        // Runs after the defaults, so it can override any of them, and before the root job starts.
        if (configure) {
            configure(*phase);
        }
        // The phase is the context object of these connections, so they end with it, while the
        // lambdas write into this fixture.
        QObject::connect(phase.get(), &FRW::DiscoveryPhase::itemDiscovered, phase.get(),
            [this](const FRW::SyncFileItemPtr &item) { items.append(item); });
        QObject::connect(phase.get(), &FRW::DiscoveryPhase::fatalError, phase.get(),
            [this](const QString &text, FRW::ErrorCategory) { fatalErrors.append(text); });
        QObject::connect(phase.get(), &FRW::DiscoveryPhase::newBigFolder, phase.get(),
            [this](const QString &folder, bool external) { bigFolders.append(folder + (external ? QStringLiteral(" (external)") : QString())); });
        QObject::connect(phase.get(), &FRW::DiscoveryPhase::silentlyExcluded, phase.get(),
            [this](const QString &path) { silentlyExcluded.append(path); });
        QObject::connect(phase.get(), &FRW::DiscoveryPhase::remnantReadOnlyFolderDiscovered, phase.get(),
            [this](const FRW::SyncFileItemPtr &item) { remnants.append(item->_file); });
        QSignalSpy finished(phase.get(), &FRW::DiscoveryPhase::finished);
        QSignalSpy fatal(phase.get(), &FRW::DiscoveryPhase::fatalError);
        auto *root = new FRW::ProcessDirectoryJob(phase.get(), FRW::PinState::AlwaysLocal, 0, phase.get());
        phase->startRootJob(root);
        QElapsedTimer timer;
        timer.start();
        // Ends on the first finished or fatalError signal, or after 20 s. A timeout also returns
        // false, but without an entry in fatalErrors.
        while (finished.isEmpty() && fatal.isEmpty() && timer.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // Late answers of a failed run must not reach a deleted phase.
        QCoreApplication::processEvents();
        // Without keepPhase the phase is deleted on return. A kept one still points at the
        // journal, the excludes and this fixture, so the caller must destroy it before the
        // fixture.
        if (keepPhase) {
            *keepPhase = std::move(phase);
        }
        return !finished.isEmpty();
    }
};

}
