// Whole sync runs of a folder in Cloud Files mode against the development
// server: the plug-in is loaded from the build tree as a folder loads it; the
// engine, the journal and the placeholders (files with their cloud state in
// extended attributes) are real. Online-only files are dehydrated
// placeholders: the server's size and time, no data.
#include "cfapitestutils.h"
#include "syncfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"

#include <QtCore/QCoreApplication>

#include <sys/stat.h>
#include <sys/xattr.h>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

Q_DECLARE_METATYPE(SyncTest::Transport)

namespace {

QString pluginPath()
{
    return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/") + pluginFileName("vfs", "cfapi") + QStringLiteral(".so");
}

struct PlaceholderInfo
{
    bool exists = false;
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    bool inSync = false;
    QByteArray identity;
};

PlaceholderInfo placeholderInfo(const QString &path)
{
    PlaceholderInfo out;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (CfOpenFileWithOplock(path.toStdU16String().c_str(), CF_OPEN_FILE_FLAG_NONE, &handle) != S_OK)
        return out;
    alignas(8) char buffer[512] = {};
    DWORD length = 0;
    if (CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer, sizeof(buffer), &length) == S_OK) {
        const auto *info = reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO *>(buffer);
        out.exists = true;
        out.pin = info->PinState;
        out.inSync = info->InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
        out.identity = QByteArray(reinterpret_cast<const char *>(info->FileIdentity), int(info->FileIdentityLength));
    }
    CfCloseHandle(handle);
    return out;
}

// A sync folder in Cloud Files mode: the fixture's engine runs with the
// plug-in, started the way a folder starts it.
struct CfApiFolder : SyncFixture
{
    CfApiTest::PrivateRegistry registry;
    QSharedPointer<Vfs> vfs;

    explicit CfApiFolder(Transport transport = Transport::InProcess)
        : SyncFixture(transport)
    {
        startVfs();
    }

    ~CfApiFolder()
    {
        engine.reset();
        if (vfs)
            vfs->stop();
    }

    // A new plug-in object and engine, as when the program starts again.
    void startVfs()
    {
        engine.reset();
        if (vfs)
            vfs->stop();
        vfs.reset(createVfsFromPlugin(Vfs::WindowsCfApi).release());
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = localPath;
        params.displayName = QStringLiteral("Halvik Zizir");
        params.alias = QStringLiteral("1");
        params.navigationPaneClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = journal.get();
        params.providerName = CfApiTest::providerName;
        params.providerVersion = QStringLiteral("1.0");
        vfs->start(params);
        SyncOptions options;
        options._vfs = vfs;
        makeEngine(options);
    }

    // In this mode a run that finds a local removal stops after discovery and
    // asks for another run, which the folder starts at once.
    bool sync()
    {
        const bool ok = SyncFixture::sync();
        if (!ok && syncErrors.isEmpty() && engine->isAnotherSyncNeeded() == FollowUpLater)
            return SyncFixture::sync();
        return ok;
    }

    bool pin(const QString &path, PinState state) { return vfs->setPinState(path, state); }
    bool dehydrated(const QString &path) const { return vfs->isDehydratedPlaceholder(local(path)); }
    PlaceholderInfo info(const QString &path) const { return placeholderInfo(local(path)); }

    SyncJournalFileRecord record(const QString &path) const
    {
        SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }
    const DevServer::Node *serverNode(const QString &path) const { return model.node(SyncTest::user, path); }
    qint64 localMtime(const QString &path) const { return FileSystem::getModTime(local(path)); }

    static QByteArray cloudState(const QString &path)
    {
        char buffer[128] = {};
        const ssize_t n = lgetxattr(QFile::encodeName(path).constData(), "user.halvik.cf.state", buffer, sizeof(buffer));
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }

    // Every local entry with its size, time, cloud state and (for hydrated
    // files) data, and every journal row: a run with nothing to do keeps it.
    QStringList snapshot() const
    {
        QStringList lines;
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            const bool isFile = it.fileInfo().isFile();
            lines << QStringLiteral("local %1 %2 %3 %4 %5")
                         .arg(relative)
                         .arg(isFile ? it.fileInfo().size() : -1)
                         .arg(isFile ? localMtime(relative) : 0)
                         .arg(QString::fromLatin1(cloudState(it.filePath())))
                         .arg(isFile && !dehydrated(relative) ? QString::fromLatin1(localData(relative).toHex()) : QString());
        }
        const_cast<SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            lines << QStringLiteral("row %1 %2 %3 %4 %5").arg(rec.path()).arg(int(rec._type)).arg(QString::fromUtf8(rec._etag)).arg(rec._modtime).arg(rec._fileSize);
        });
        lines.sort();
        return lines;
    }

    // Empty when the local tree, the server tree and the journal agree, a
    // dehydrated placeholder standing for its server file and a folder not
    // yet listed for its whole subtree; else what differs.
    QString differences() const
    {
        QStringList problems;
        QSet<QString> localPaths;
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            localPaths.insert(relative);
            const auto *n = serverNode(relative);
            const auto rec = record(relative);
            if (!n) {
                problems << QStringLiteral("only local: %1").arg(relative);
                continue;
            }
            if (!rec.isValid()) {
                problems << QStringLiteral("no journal record: %1").arg(relative);
                continue;
            }
            if (!info(relative).exists) {
                problems << QStringLiteral("no placeholder: %1").arg(relative);
            }
            if (n->isDir) {
                if (!it.fileInfo().isDir() || !rec.isDirectory())
                    problems << QStringLiteral("type differs: %1").arg(relative);
                continue;
            }
            if (rec._etag != n->etag)
                problems << QStringLiteral("journal ETag differs: %1").arg(relative);
            if (it.fileInfo().size() != n->size || rec._fileSize != n->size)
                problems << QStringLiteral("size differs: %1").arg(relative);
            if (localMtime(relative) != n->mtime || rec._modtime != n->mtime)
                problems << QStringLiteral("time differs: %1").arg(relative);
            if (dehydrated(relative)) {
                if (!rec.isVirtualFile())
                    problems << QStringLiteral("journal type %1 of a dehydrated file: %2").arg(int(rec._type)).arg(relative);
            } else if (rec._type != ItemTypeFile || localData(relative) != model.readFile(SyncTest::user, n)) {
                problems << QStringLiteral("content or journal type differs: %1").arg(relative);
            }
        }
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (!localPaths.contains(child->path)) {
                    problems << QStringLiteral("only on the server: %1").arg(child->path);
                } else if (child->isDir && record(child->path)._type != ItemTypeVirtualDirectory) {
                    walk(child);
                }
            }
        };
        walk(serverNode(QString()));
        const_cast<SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (!localPaths.contains(rec.path()))
                problems << QStringLiteral("stale journal record: %1").arg(rec.path());
        });
        return problems.join(QLatin1Char('\n'));
    }
};

#define VERIFY_CFAPI_IN_SYNC(folder)                                                                                   \
    do {                                                                                                               \
        const QString diff = (folder).differences();                                                                   \
        QVERIFY2(diff.isEmpty(), qPrintable(diff));                                                                    \
    } while (false)

// A known folder (present on both sides before the first run), files at the
// top and in it, and a folder only the server has.
void fillTree(CfApiFolder &f)
{
    f.localMkdir(QStringLiteral("a"));
    f.serverMkdir(QStringLiteral("a"));
    f.serverPut(QStringLiteral("top.txt"), "top");
    f.serverPut(QStringLiteral("a/x.txt"), "x in a");
    f.serverPut(QStringLiteral("a/big.bin"), QByteArray(70000, 'b'));
    f.serverMkdir(QStringLiteral("remote"));
    f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
}

}

class TestCfApiSyncRuns : public QObject
{
    Q_OBJECT

    QTemporaryDir _pluginDir;
    QStringList _savedLibraryPaths;

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Transport>();
        QVERIFY(_pluginDir.isValid());
        QVERIFY2(QFile::copy(pluginPath(), _pluginDir.filePath(QFileInfo(pluginPath()).fileName())), qPrintable(pluginPath()));
        _savedLibraryPaths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({_pluginDir.path()});
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
    }

    void cleanupTestCase() { QCoreApplication::setLibraryPaths(_savedLibraryPaths); }

    void newServerFilesBecomeDehydratedPlaceholders_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void newServerFilesBecomeDehydratedPlaceholders()
    {
        QFETCH(Transport, transport);
        CfApiFolder f(transport);
        fillTree(f);
        QVERIFY(f.sync());

        // Nothing is downloaded: each server file is a dehydrated placeholder
        // with the server's size, time and file id, inheriting its pin state.
        QVERIFY(f.server.requests("GET").isEmpty());
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            const auto *n = f.serverNode(file);
            QVERIFY2(f.dehydrated(file), path);
            QCOMPARE(QFileInfo(f.local(file)).size(), n->size);
            QCOMPARE(f.localMtime(file), n->mtime);
            const auto info = f.info(file);
            QVERIFY(info.exists);
            QCOMPARE(info.identity, f.model.formatFileId(n->fileId).toLatin1());
            QCOMPARE(info.pin, CF_PIN_STATE_INHERIT);
            QVERIFY(info.inSync);
            QCOMPARE(f.record(file)._type, ItemTypeVirtualFile);
            QCOMPARE(int(QFileInfo(f.local(file)).permissions() & (QFile::ReadOwner | QFile::ReadOther)), 0);
        }
        // A folder only the server has waits to be listed.
        QVERIFY(QFileInfo(f.local(QStringLiteral("remote"))).isDir());
        QVERIFY(!f.localExists(QStringLiteral("remote/inner.txt")));
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);
        QVERIFY(CfApiFolder::cloudState(f.local(QStringLiteral("remote"))).contains("populate=1"));
        VERIFY_CFAPI_IN_SYNC(f);

        // Below an online-only folder new files are online only; elsewhere they inherit.
        QVERIFY(f.pin(QStringLiteral("a"), PinState::OnlineOnly));
        f.serverPut(QStringLiteral("a/later.txt"), "later");
        f.serverPut(QStringLiteral("later.txt"), "later at the top");
        QVERIFY(f.sync());
        QCOMPARE(f.info(QStringLiteral("a/later.txt")).pin, CF_PIN_STATE_UNPINNED);
        QCOMPARE(f.info(QStringLiteral("later.txt")).pin, CF_PIN_STATE_INHERIT);
        QVERIFY(f.dehydrated(QStringLiteral("a/later.txt")));
        QVERIFY(f.server.requests("GET").isEmpty());
        VERIFY_CFAPI_IN_SYNC(f);
    }

    void runWithNothingToDoChangesNothing()
    {
        CfApiFolder f;
        fillTree(f);
        f.localWrite(QStringLiteral("mine.txt"), "written here");
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const QStringList before = f.snapshot();

        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.snapshot(), before);

        // The same after a restart, when the plug-in registers the folder again.
        f.startVfs();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.snapshot(), before);
        VERIFY_CFAPI_IN_SYNC(f);
    }

    void pinningHydratesAndUnpinningDehydrates()
    {
        CfApiFolder f;
        fillTree(f);
        QVERIFY(f.sync());

        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::AlwaysLocal));
        QVERIFY(f.pin(QStringLiteral("a"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        QCOMPARE(f.localData(QStringLiteral("a/big.bin")), QByteArray(70000, 'b'));
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(!f.dehydrated(file), path);
            QCOMPARE(f.record(file)._type, ItemTypeFile);
            // The downloaded file keeps the pin state of the placeholder it replaced.
            QCOMPARE(f.info(file).pin, CF_PIN_STATE_PINNED);
        }
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_CFAPI_IN_SYNC(f);

        // Online only again: the data goes, the server keeps everything.
        QVERIFY(f.pin(QStringLiteral("a"), PinState::OnlineOnly));
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::OnlineOnly));
        f.server.clearRequests();
        QVERIFY(f.sync());
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(f.dehydrated(file), path);
            QVERIFY(f.record(file).isVirtualFile());
            QCOMPARE(f.info(file).pin, CF_PIN_STATE_UNPINNED);
        }
        for (const auto &request : f.server.requests())
            QCOMPARE(request.method, QByteArray("PROPFIND"));
        QCOMPARE(f.serverData(QStringLiteral("a/big.bin")), QByteArray(70000, 'b'));
        VERIFY_CFAPI_IN_SYNC(f);
    }

    void localFilesBecomePlaceholdersAndServerEditsReachThem()
    {
        CfApiFolder f;
        fillTree(f);
        f.localWrite(QStringLiteral("a/mine.txt"), "written here");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("a/mine.txt")), QByteArray("written here"));
        const auto mine = f.info(QStringLiteral("a/mine.txt"));
        QVERIFY(mine.exists);
        QVERIFY(mine.inSync);
        QCOMPARE(f.record(QStringLiteral("a/mine.txt"))._type, ItemTypeFile);
        QVERIFY(f.info(QStringLiteral("a")).exists);

        // An edit on the server updates a dehydrated placeholder's metadata
        // only; a hydrated file is downloaded.
        f.serverPut(QStringLiteral("top.txt"), "changed on the server, longer");
        f.serverPut(QStringLiteral("a/mine.txt"), "edited on the server");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("top.txt")));
        QCOMPARE(QFileInfo(f.local(QStringLiteral("top.txt"))).size(), 29);
        QCOMPARE(f.localMtime(QStringLiteral("top.txt")), f.serverNode(QStringLiteral("top.txt"))->mtime);
        QCOMPARE(f.localData(QStringLiteral("a/mine.txt")), QByteArray("edited on the server"));
        QCOMPARE(f.server.requests("GET").size(), 1);
        VERIFY_CFAPI_IN_SYNC(f);
    }

    void renamesAndDeletionsOnBothSides()
    {
        CfApiFolder f;
        fillTree(f);
        f.serverPut(QStringLiteral("gone.txt"), "gone");
        f.serverPut(QStringLiteral("doomed.txt"), "doomed");
        f.localWrite(QStringLiteral("mine.txt"), "kept here");
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("top.txt"), QStringLiteral("a/top-renamed.txt"));
        f.serverRemove(QStringLiteral("gone.txt"));
        f.localMove(QStringLiteral("a/x.txt"), QStringLiteral("x-moved.txt"));
        f.localMove(QStringLiteral("mine.txt"), QStringLiteral("a/mine-moved.txt"));
        f.localRemove(QStringLiteral("doomed.txt"));
        f.server.clearRequests();
        QVERIFY(f.sync());

        // Moves travel as moves; nothing is transferred, nothing is lost.
        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 2);
        QCOMPARE(f.server.requests("DELETE").size(), 1);
        QVERIFY(f.dehydrated(QStringLiteral("a/top-renamed.txt")));
        QCOMPARE(QFileInfo(f.local(QStringLiteral("a/top-renamed.txt"))).size(), 3);
        QVERIFY(!f.localExists(QStringLiteral("top.txt")));
        QVERIFY(!f.localExists(QStringLiteral("gone.txt")));
        QCOMPARE(f.serverData(QStringLiteral("x-moved.txt")), QByteArray("x in a"));
        QVERIFY(f.dehydrated(QStringLiteral("x-moved.txt")));
        QCOMPARE(f.serverData(QStringLiteral("a/mine-moved.txt")), QByteArray("kept here"));
        QCOMPARE(f.localData(QStringLiteral("a/mine-moved.txt")), QByteArray("kept here"));
        QVERIFY(!f.serverExists(QStringLiteral("doomed.txt")));
        VERIFY_CFAPI_IN_SYNC(f);
    }
};

QTEST_GUILESS_MAIN(TestCfApiSyncRuns)
#include "test_cfapi_sync_runs.moc"
