// Whole sync runs of a folder in suffix virtual-file mode against the
// development server: the plug-in is loaded from the build tree as a folder
// loads it, and the engine, the journal and the files are real. Online-only
// files are one-byte placeholders named after the file plus ".halvik-drive".

#include "syncfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"

#include <QtCore/QCoreApplication>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

Q_DECLARE_METATYPE(SyncTest::Transport)

namespace {

const QString suffix = QStringLiteral(".halvik-drive");

QString pluginPath()
{
    return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/") + pluginFileName("vfs", "suffix")
        + QStringLiteral(".so");
}

// A sync folder in suffix mode: the fixture's engine runs with the plug-in,
// started on the folder's journal the way a folder starts it.
struct SuffixFolder : SyncFixture
{
    QSharedPointer<Vfs> vfs;

    explicit SuffixFolder(Transport transport = Transport::InProcess)
        : SyncFixture(transport)
    {
        startVfs();
        // A folder switched to virtual files keeps new files online only.
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
    }

    // A new plug-in object and engine, as when the program starts again.
    void startVfs()
    {
        engine.reset();
        vfs.reset(createVfsFromPlugin(Vfs::WithSuffix).release());
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = localPath;
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = journal.get();
        vfs->start(params);
        SyncOptions options;
        options._vfs = vfs;
        makeEngine(options);
    }

    bool pin(const QString &path, PinState state) { return vfs->setPinState(path, state); }

    SyncJournalFileRecord record(const QString &path) const
    {
        SyncJournalFileRecord rec;
        if (!journal->getFileRecord(path, &rec)) {
            return {};
        }
        return rec;
    }

    qint64 localMtime(const QString &path) const { return FileSystem::getModTime(local(path)); }
    qint64 serverMtime(const QString &path) const
    {
        const auto *n = model.node(SyncTest::user, path);
        return n ? n->mtime : -1;
    }

    // Every local file, folder and journal row with what defines it: a run
    // that has nothing to do leaves this unchanged.
    QStringList snapshot() const
    {
        QStringList lines;
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            if (relative.startsWith(QLatin1String(".sync_"))) {
                continue;
            }
            lines << QStringLiteral("local %1 %2 %3 %4")
                         .arg(relative)
                         .arg(it.fileInfo().isDir() ? -1 : it.fileInfo().size())
                         .arg(it.fileInfo().isDir() ? 0 : localMtime(relative))
                         .arg(QString::fromLatin1(localData(relative).toHex()));
        }
        const_cast<SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            lines << QStringLiteral("row %1 %2 %3 %4 %5")
                         .arg(rec.path())
                         .arg(int(rec._type))
                         .arg(QString::fromUtf8(rec._etag))
                         .arg(rec._modtime)
                         .arg(rec._fileSize);
        });
        lines.sort();
        return lines;
    }

    // Empty when the local tree, the server tree and the journal agree, with
    // a placeholder standing for each server file that is online only; else
    // what differs.
    QString differences() const
    {
        QStringList problems;
        QMap<QString, QString> localToServer; // local path -> server path
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            if (relative.startsWith(QLatin1String(".sync_")) || Utility::isConflictFile(relative)) {
                continue;
            }
            QString serverPath = relative;
            const bool placeholder = it.fileInfo().isFile() && relative.endsWith(suffix);
            if (placeholder) {
                serverPath.chop(suffix.size());
            }
            localToServer.insert(relative, serverPath);
            const auto *n = model.node(SyncTest::user, serverPath);
            if (!n) {
                problems << QStringLiteral("only local: %1").arg(relative);
                continue;
            }
            if (n->isDir != it.fileInfo().isDir()) {
                problems << QStringLiteral("type differs: %1").arg(relative);
                continue;
            }
            const auto rec = record(relative);
            if (!rec.isValid()) {
                problems << QStringLiteral("no journal record: %1").arg(relative);
                continue;
            }
            if (placeholder != (rec._type == ItemTypeVirtualFile)) {
                problems << QStringLiteral("journal type %1: %2").arg(int(rec._type)).arg(relative);
            }
            if (n->isDir) {
                continue;
            }
            if (rec._etag != n->etag) {
                problems << QStringLiteral("journal ETag differs: %1").arg(relative);
            }
            if (placeholder) {
                if (localData(relative) != " ") {
                    problems << QStringLiteral("placeholder content: %1").arg(relative);
                }
                if (localMtime(relative) != n->mtime) {
                    problems << QStringLiteral("placeholder time differs from the server's: %1").arg(relative);
                }
                if (rec._fileSize != n->size) {
                    problems << QStringLiteral("journal size differs from the server's: %1").arg(relative);
                }
            } else {
                if (localData(relative) != model.readFile(SyncTest::user, n)) {
                    problems << QStringLiteral("content differs: %1").arg(relative);
                }
                if (rec._fileSize != it.fileInfo().size()) {
                    problems << QStringLiteral("journal size differs: %1").arg(relative);
                }
            }
            if (rec._modtime != localMtime(relative) && !it.fileInfo().isDir()) {
                problems << QStringLiteral("journal modtime differs: %1").arg(relative);
            }
        }
        const QStringList serverPaths = localToServer.values();
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (!serverPaths.contains(child->path)) {
                    problems << QStringLiteral("only on the server: %1").arg(child->path);
                }
                walk(child);
            }
        };
        walk(model.node(SyncTest::user, QString()));
        const_cast<SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (!localToServer.contains(rec.path())) {
                problems << QStringLiteral("stale journal record: %1").arg(rec.path());
            }
        });
        return problems.join(QLatin1Char('\n'));
    }
};

#define VERIFY_SUFFIX_IN_SYNC(folder)                                                                                  \
    do {                                                                                                               \
        const QString diff = (folder).differences();                                                                   \
        QVERIFY2(diff.isEmpty(), qPrintable(diff));                                                                    \
    } while (false)

}

class TestSuffixVirtualFilesRuns : public QObject
{
    Q_OBJECT

    QTemporaryDir _pluginDir;
    QStringList _savedLibraryPaths;

    static void fillServer(SyncFixture &f)
    {
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/b"));
        f.serverMkdir(QStringLiteral("empty"));
        f.serverPut(QStringLiteral("top.txt"), "top");
        f.serverPut(QStringLiteral("a/x.txt"), "x in a");
        f.serverPut(QStringLiteral("a/b/c.txt"), QByteArray(70000, 'c'));
        f.serverPut(QStringLiteral("a/b/empty.bin"), QByteArray());
        f.serverPut(QStringLiteral("a/b/ü ß.txt"), "unicode");
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Transport>();
        // The folder finds the plug-in in the application's library paths.
        QVERIFY(_pluginDir.isValid());
        QVERIFY2(QFile::copy(pluginPath(), _pluginDir.filePath(QFileInfo(pluginPath()).fileName())), qPrintable(pluginPath()));
        _savedLibraryPaths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({_pluginDir.path()});
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
    }

    void cleanupTestCase() { QCoreApplication::setLibraryPaths(_savedLibraryPaths); }

    void newServerFilesBecomePlaceholders_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    void newServerFilesBecomePlaceholders()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        fillServer(f);
        f.localWrite(QStringLiteral("mine.txt"), "written here");
        QVERIFY(f.sync());

        // Nothing is downloaded: each server file is a placeholder of one space
        // with the server's time, folders are real folders.
        QVERIFY(f.server.requests("GET").isEmpty());
        for (const auto &path : {"top.txt", "a/x.txt", "a/b/c.txt", "a/b/empty.bin", "a/b/ü ß.txt"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(!f.localExists(file), path);
            QCOMPARE(f.localData(file + suffix), QByteArray(" "));
            QCOMPARE(f.localMtime(file + suffix), f.serverMtime(file));
            QCOMPARE(f.record(file + suffix)._type, ItemTypeVirtualFile);
            QVERIFY(f.vfs->isDehydratedPlaceholder(f.local(file + suffix)));
        }
        QCOMPARE(f.record(QStringLiteral("a/b/c.txt") + suffix)._fileSize, 70000);
        QVERIFY(QFileInfo(f.local(QStringLiteral("empty"))).isDir());
        // A new local file is uploaded as it is.
        QCOMPARE(f.serverData(QStringLiteral("mine.txt")), QByteArray("written here"));
        QCOMPARE(f.record(QStringLiteral("mine.txt"))._type, ItemTypeFile);
        VERIFY_SUFFIX_IN_SYNC(f);

        // A new file on the server in a known folder arrives as a placeholder as well.
        f.serverPut(QStringLiteral("a/b/later.txt"), "later");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/b/later.txt") + suffix), QByteArray(" "));
        QVERIFY(f.server.requests("GET").isEmpty());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void runWithNothingToDoChangesNothing()
    {
        SuffixFolder f;
        fillServer(f);
        f.localWrite(QStringLiteral("mine.txt"), "written here");
        QVERIFY(f.sync());
        // The upload gave the root a new ETag: one more run to settle.
        QVERIFY(f.sync());
        const QStringList before = f.snapshot();

        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.server.requests().first().method, QByteArray("PROPFIND"));
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.snapshot(), before);

        // The same after a restart, when the plug-in is loaded and started again.
        f.startVfs();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.snapshot(), before);
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void pinningAlwaysLocalDownloadsOnTheNextRun()
    {
        SuffixFolder f;
        fillServer(f);
        QVERIFY(f.sync());

        // One placeholder, and a whole folder.
        QVERIFY(f.pin(QStringLiteral("top.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.pin(QStringLiteral("a/b"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        QCOMPARE(f.localData(QStringLiteral("a/b/c.txt")), QByteArray(70000, 'c'));
        QCOMPARE(f.localData(QStringLiteral("a/b/ü ß.txt")), QByteArray("unicode"));
        QVERIFY(QFileInfo(f.local(QStringLiteral("a/b/empty.bin"))).isFile());
        for (const auto &path : {"top.txt", "a/b/c.txt", "a/b/empty.bin", "a/b/ü ß.txt"}) {
            QVERIFY2(!f.localExists(QString::fromUtf8(path) + suffix), path);
            QCOMPARE(f.record(QString::fromUtf8(path))._type, ItemTypeFile);
            QCOMPARE(f.localMtime(QString::fromUtf8(path)), f.serverMtime(QString::fromUtf8(path)));
        }
        // What was not pinned stays online only; the server saw no upload.
        QCOMPARE(f.localData(QStringLiteral("a/x.txt") + suffix), QByteArray(" "));
        QVERIFY(f.server.requests("PUT").isEmpty());
        QCOMPARE(*f.vfs->pinState(QStringLiteral("a/b/c.txt")), PinState::AlwaysLocal);
        VERIFY_SUFFIX_IN_SYNC(f);

        // A new server file in a folder kept local arrives as a real file.
        f.serverPut(QStringLiteral("a/b/new.txt"), "new");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/b/new.txt")), QByteArray("new"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }
};

QTEST_GUILESS_MAIN(TestSuffixVirtualFilesRuns)
#include "test_suffix_virtual_files_runs.moc"
