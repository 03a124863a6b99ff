// Whole sync runs of a folder in suffix virtual-file mode against the
// development server: the plug-in is loaded from the build tree as a folder
// loads it, and the engine, the journal and the files are real. Online-only
// files are one-byte placeholders named after the file plus ".halvik-drive".

#include "testutils/syncfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "testutils/crashfsmount.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"
#include "landinghook.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDirIterator>
#include <QtCore/QThreadPool>

#include <algorithm>
#include <functional>
#include <time.h>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

namespace {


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
        lines << journalRows();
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

    std::unique_ptr<TestUtils::PluginFolder> _plugins;

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Transport>();
        // The folder finds the plug-in in the application's library paths.
        _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList {pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        QVERIFY(_plugins->isValid());
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
    }

    void cleanupTestCase() { _plugins.reset(); }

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
        fillSampleServerTree(f);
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
        fillSampleServerTree(f);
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
        fillSampleServerTree(f);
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

    void onlineOnlyDehydratesOnTheNextRun()
    {
        SuffixFolder f;
        fillSampleServerTree(f);
        QVERIFY(f.pin(QString(), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/x.txt")), QByteArray("x in a"));
        f.localWrite(QStringLiteral("a/mine.txt"), "written here");
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        VERIFY_SUFFIX_IN_SYNC(f);

        // One file, a file that was uploaded from here, and a whole folder.
        QVERIFY(f.pin(QString(), PinState::Unspecified));
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::OnlineOnly));
        QVERIFY(f.pin(QStringLiteral("a/mine.txt"), PinState::OnlineOnly));
        QVERIFY(f.pin(QStringLiteral("a/b"), PinState::OnlineOnly));
        f.server.clearRequests();
        QVERIFY(f.sync());
        for (const auto &path : {"top.txt", "a/mine.txt", "a/b/c.txt", "a/b/empty.bin", "a/b/ü ß.txt"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(!f.localExists(file), path);
            QCOMPARE(f.localData(file + suffix), QByteArray(" "));
            QCOMPARE(f.localMtime(file + suffix), f.serverMtime(file));
            QCOMPARE(f.record(file + suffix)._type, ItemTypeVirtualFile);
            QVERIFY2(!f.record(file).isValid(), path);
        }
        // The server keeps every file; nothing went over the wire but listings.
        for (const auto &request : f.server.requests()) {
            QCOMPARE(request.method, QByteArray("PROPFIND"));
        }
        QCOMPARE(f.serverData(QStringLiteral("a/mine.txt")), QByteArray("written here"));
        QCOMPARE(f.localData(QStringLiteral("a/x.txt")), QByteArray("x in a"));
        // The pin state moved to the placeholder's name.
        QCOMPARE(*f.vfs->pinState(QStringLiteral("top.txt") + suffix), PinState::OnlineOnly);
        VERIFY_SUFFIX_IN_SYNC(f);

        // Pinned again, the placeholder comes back as the file.
        QVERIFY(f.pin(QStringLiteral("top.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder made online only here while the server moved it: its files become placeholders
    // under the new name, and no record of the full files is left behind, which the next run
    // would take for files deleted here.
    void dehydrationInAFolderMovedThereLeavesNoRecordBehind()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/f.txt"), "only on the server soon");
        QVERIFY(f.pin(QString(), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/f.txt")), QByteArray("only on the server soon"));

        QVERIFY(f.pin(QString(), PinState::Unspecified));
        QVERIFY(f.pin(QStringLiteral("docs"), PinState::OnlineOnly));
        f.serverMove(QStringLiteral("docs"), QStringLiteral("archive"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("archive/f.txt") + suffix), QByteArray(" "));
        QVERIFY(!f.record(QStringLiteral("archive/f.txt")).isValid());
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("archive/f.txt")), QByteArray("only on the server soon"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void dehydrationNeverLosesALocalEdit()
    {
        SuffixFolder f;
        f.localWrite(QStringLiteral("draft.txt"), "first");
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        // Edited, then marked online only before the edit was synced.
        f.localWrite(QStringLiteral("draft.txt"), "second, longer");
        QVERIFY(f.pin(QStringLiteral("draft.txt"), PinState::OnlineOnly));
        f.sync();
        f.sync();
        // The edit reached the server, or it is still here.
        QVERIFY(f.serverData(QStringLiteral("draft.txt")) == "second, longer"
            || f.localData(QStringLiteral("draft.txt")) == "second, longer");
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void dehydrationNeverReplacesAUserFile()
    {
        // The placeholder's name is taken by a file of the user's: the file
        // stays hydrated and both files stay as they are.
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.pin(QString(), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QVERIFY(f.pin(QString(), PinState::Unspecified));
        const QString name = QStringLiteral("top.txt") + suffix;
        f.localWrite(name, "notes");
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::OnlineOnly));
        f.sync();
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        QCOMPARE(f.localData(name), QByteArray("notes"));
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("top"));
        QVERIFY(!f.serverExists(name));
        const auto item = f.completed(QStringLiteral("top.txt"));
        QVERIFY(item);
        QVERIFY2(item->details()._errorString.contains(QLatin1String("placeholder name")), qPrintable(item->details()._errorString));
    }

    void serverRenamesAndDeletionsReachPlaceholders()
    {
        SuffixFolder f;
        fillSampleServerTree(f);
        f.serverMkdir(QStringLiteral("s"));
        f.serverPut(QStringLiteral("s/inner.txt"), "inner");
        f.serverPut(QStringLiteral("gone.txt"), "gone");
        QVERIFY(f.sync());

        f.serverPut(QStringLiteral("a/x.txt"), "changed on the server");
        f.serverMove(QStringLiteral("top.txt"), QStringLiteral("a/top-renamed.txt"));
        f.serverMove(QStringLiteral("s"), QStringLiteral("s2"));
        f.serverRemove(QStringLiteral("gone.txt"));
        f.serverRemove(QStringLiteral("a/b"));
        f.server.clearRequests();
        QVERIFY(f.sync());

        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(!f.localExists(QStringLiteral("top.txt") + suffix));
        QCOMPARE(f.localData(QStringLiteral("a/top-renamed.txt") + suffix), QByteArray(" "));
        // An edit on the server only moves the placeholder's time.
        QCOMPARE(f.localData(QStringLiteral("a/x.txt") + suffix), QByteArray(" "));
        QCOMPARE(f.localMtime(QStringLiteral("a/x.txt") + suffix), f.serverMtime(QStringLiteral("a/x.txt")));
        QCOMPARE(f.record(QStringLiteral("a/x.txt") + suffix)._fileSize, 21);
        QCOMPARE(f.localData(QStringLiteral("s2/inner.txt") + suffix), QByteArray(" "));
        QVERIFY(!f.localExists(QStringLiteral("s")));
        QVERIFY(!f.localExists(QStringLiteral("gone.txt") + suffix));
        QVERIFY(!f.localExists(QStringLiteral("a/b")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved on the server into a folder deleted here: the deleted
    // folder comes back for it and the placeholders follow. The moved folder's old place is
    // looked at first (its name comes first), so its placeholders are found gone before the
    // move is known: that removal must not run, and no later run may take their files for
    // deleted here (their content is only on the server).
    void placeholdersMovedIntoAFolderDeletedHereStay()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a-moved"));
        f.serverPut(QStringLiteral("a-moved/kept.txt"), "kept on the server");
        f.serverMkdir(QStringLiteral("b-deleted"));
        f.serverMkdir(QStringLiteral("b-deleted/sub"));
        f.serverPut(QStringLiteral("b-deleted/old.txt"), "old");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a-moved/kept.txt") + suffix), QByteArray(" "));

        f.localRemove(QStringLiteral("b-deleted"));
        f.serverMove(QStringLiteral("a-moved"), QStringLiteral("b-deleted/sub/a-moved"));
        f.sync();
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("b-deleted/sub/a-moved/kept.txt")), QByteArray("kept on the server"));
        QCOMPARE(f.localData(QStringLiteral("b-deleted/sub/a-moved/kept.txt") + suffix), QByteArray(" "));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here into a folder the server deleted: the moved copy
    // is not uploaded, and its old place is no deletion of the user's. The server keeps the
    // folder there (its files' content is on the server alone) and it comes back here. The
    // old place is looked at first (its name comes first): its files' removals, found before
    // the move, go too.
    void placeholdersMovedIntoAFolderDeletedThereStayOnTheServer()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a-src"));
        f.serverPut(QStringLiteral("a-src/kept.txt"), "kept on the server");
        f.serverPut(QStringLiteral("a-src/also.txt"), "also kept");
        f.serverMkdir(QStringLiteral("b-dst"));
        QVERIFY(f.sync());

        f.serverRemove(QStringLiteral("b-dst"));
        f.localMove(QStringLiteral("a-src"), QStringLiteral("b-dst/a-src"));
        f.sync();
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("a-src/kept.txt")), QByteArray("kept on the server"));
        QCOMPARE(f.serverData(QStringLiteral("a-src/also.txt")), QByteArray("also kept"));
        QCOMPARE(f.localData(QStringLiteral("a-src/kept.txt") + suffix), QByteArray(" "));
        QVERIFY(!f.serverExists(QStringLiteral("b-dst")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void folderMovedIntoAFolderDeletedThereKeepsWhatTheServerAddedBelowIt_data()
    {
        QTest::addColumn<QStringList>("serverMoves"); // pairs: from, to
        QTest::addColumn<QString>("serverNewFile"); // empty: none
        QTest::addColumn<QStringList>("expected"); // server files below "deep" that must show here

        QTest::newRow("folder moved there into a new one")
            << QStringList {QStringLiteral("deep/x"), QStringLiteral("deep/中文"), QStringLiteral("deep/Projects 2026"),
                   QStringLiteral("deep/中文/deep"), QStringLiteral("deep/中文/docs"), QStringLiteral("deep/中文/shared stuff")}
            << QString() << QStringList {QStringLiteral("deep/中文/deep/a.txt"), QStringLiteral("deep/中文/shared stuff/b.txt")};
        QTest::newRow("new file in a new folder") << QStringList() << QStringLiteral("deep/new/c.txt")
                                                  << QStringList {QStringLiteral("deep/new/c.txt")};
        QTest::newRow("new file at the top") << QStringList() << QStringLiteral("deep/c.txt") << QStringList {QStringLiteral("deep/c.txt")};
    }

    // A folder of placeholders moved here into a folder the server deleted, while the server
    // added below the folder's old place: the old place stays on the server and comes back
    // here, with what the server added. The placeholders of the new entries were dropped with
    // the removals below the old place, yet the new folders holding them were made and kept
    // the server's ETag, so no later run looked into them and their files never showed here
    // (agitation vfs seed 41221, round 12).
    void folderMovedIntoAFolderDeletedThereKeepsWhatTheServerAddedBelowIt()
    {
        QFETCH(QStringList, serverMoves);
        QFETCH(QString, serverNewFile);
        QFETCH(QStringList, expected);

        SuffixFolder f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/top.txt"), "top");
        f.serverMkdir(QStringLiteral("deep/x"));
        f.serverMkdir(QStringLiteral("deep/x/docs"));
        f.serverPut(QStringLiteral("deep/x/docs/b.txt"), "b");
        f.serverMkdir(QStringLiteral("deep/Projects 2026"));
        f.serverPut(QStringLiteral("deep/Projects 2026/a.txt"), "a");
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/z.txt"), "z");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("deep"), QStringLiteral("x/x"));
        f.serverRemove(QStringLiteral("x"));
        for (qsizetype i = 0; i + 1 < serverMoves.size(); i += 2) {
            f.serverMove(serverMoves.at(i), serverMoves.at(i + 1));
        }
        if (!serverNewFile.isEmpty()) {
            const QString folder = serverNewFile.section(QLatin1Char('/'), 0, -2);
            if (!f.serverExists(folder)) {
                f.serverMkdir(folder);
            }
            f.serverPut(serverNewFile, "new there");
        }
        // Every run ends well: a placeholder made where its folder is missing would fail.
        for (int run = 0; run < 4; ++run) {
            QVERIFY(f.sync());
            QVERIFY2(f.syncErrors.isEmpty(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        }
        QVERIFY(f.server.requests("DELETE").isEmpty());
        for (const auto &path : expected) {
            QVERIFY2(f.localExists(path + suffix), qPrintable(path));
        }
        QCOMPARE(f.serverData(QStringLiteral("deep/top.txt")), QByteArray("top"));
        QVERIFY(!f.serverExists(QStringLiteral("x")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder deleted here and a new file of the user's that the file system gives the
    // placeholder's inode (here: the placeholder's own file, renamed and written into): the
    // new file is uploaded under its name, never taken for the placeholder moved, and the
    // placeholder's file goes on the server as deleted.
    void newFileOnAPlaceholdersInodeIsNoMoveOfIt()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/old.txt"), "the server's old file");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("docs/old.txt") + suffix, QStringLiteral("docs/mine.csv"));
        f.localWrite(QStringLiteral("docs/mine.csv"), "the user's new file");
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("docs/mine.csv")), QByteArray("the user's new file"));
        QCOMPARE(f.localData(QStringLiteral("docs/mine.csv")), QByteArray("the user's new file"));
        QVERIFY(!f.localExists(QStringLiteral("docs/mine.csv") + suffix));
        QVERIFY(!f.serverExists(QStringLiteral("docs/old.txt")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderOnTheInodeOfAFileRemovedHereIsMovedNotLost_data()
    {
        QTest::addColumn<bool>("removedFoundFirst");
        QTest::newRow("the removed file's record found first") << true;
        QTest::newRow("the placeholder's record found first") << false;
    }

    // A placeholder removed here, its removal not synced yet, and a placeholder a later run made
    // that the file system gave the same inode: both records name that inode. The placeholder
    // moved on goes to the server as a move of its file; only the removed one goes there
    // (vfs seed 29 lost a server file so).
    void placeholderOnTheInodeOfAFileRemovedHereIsMovedNotLost()
    {
        QFETCH(bool, removedFoundFirst);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverPut(QStringLiteral("docs/a"), "removed here");
        f.serverPut(QStringLiteral("photo.jpg"), "the server's photo");
        QVERIFY(f.sync());

        const QString removed = QStringLiteral("docs/a") + suffix;
        const QString photo = QStringLiteral("photo.jpg") + suffix;
        auto removedRecord = f.record(removed);
        const auto photoRecord = f.record(photo);
        QVERIFY(removedRecord.isValid() && photoRecord.isValid());
        removedRecord._inode = photoRecord._inode;
        QVERIFY(f.journal->setFileRecord(removedRecord));
        if (removedFoundFirst) {
            QVERIFY(f.journal->setFileRecord(photoRecord)); // written again: now the later row
        }
        f.localRemove(removed);
        f.localMove(QStringLiteral("docs/sub"), QStringLiteral("moved"));
        f.localMove(photo, QStringLiteral("moved/photo.jpg") + suffix);

        for (int run = 0; run < 3 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run) {
            QVERIFY(f.sync());
        }
        QCOMPARE(f.serverData(QStringLiteral("moved/photo.jpg")), QByteArray("the server's photo"));
        QVERIFY(!f.serverExists(QStringLiteral("docs/a")));
        QVERIFY(f.localExists(QStringLiteral("moved/photo.jpg") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderMovedBeforeItsInodeWasRecordedKeepsItsFile_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("renamed in its folder") << QStringLiteral("docs/plan.txt") << QStringLiteral("docs/ελληνικά.doc");
        QTest::newRow("into a folder looked at later") << QStringLiteral("docs/plan.txt") << QStringLiteral("zeta/plan.txt");
        QTest::newRow("into a folder looked at first") << QStringLiteral("docs/plan.txt") << QStringLiteral("a/plan.txt");
        QTest::newRow("onto a name new on the server") << QStringLiteral("docs/plan.txt") << QStringLiteral("zeta/taken.txt");
    }

    // A placeholder moved here in the run that made it, after it landed and before that run read
    // its inode: its record has none (the run cannot be entered in that gap, so the record is
    // written as that run leaves it). The next run took the old name for deleted here and deleted
    // the file on the server, and wiped the placeholder at the new name as one that stands for
    // nothing, or (onto a name new on the server) took it for that file's placeholder: the file
    // was lost (agitation vfs seed 15005).
    void placeholderMovedBeforeItsInodeWasRecordedKeepsItsFile()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        SuffixFolder f;
        for (const auto *dir : {"a", "docs", "zeta"}) {
            f.serverMkdir(QString::fromLatin1(dir));
        }
        f.serverPut(from, "only on the server");
        f.serverPut(QStringLiteral("docs/other.txt"), "another placeholder");
        QVERIFY(f.sync());
        f.serverPut(QStringLiteral("zeta/taken.txt"), "new on the server");
        auto rec = f.record(from + suffix);
        QVERIFY(rec.isValid() && rec._inode != 0);
        rec._inode = 0;
        QVERIFY(f.journal->setFileRecord(rec));

        f.localMove(from + suffix, to + suffix);
        f.server.clearRequests();
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("docs/other.txt")), QByteArray("another placeholder"));
        if (to == QLatin1String("zeta/taken.txt")) {
            // The move cannot reach the server: both files stay, each with its placeholder.
            QCOMPARE(f.serverData(from), QByteArray("only on the server"));
            QCOMPARE(f.serverData(to), QByteArray("new on the server"));
            QVERIFY(f.localExists(from + suffix));
        } else {
            QCOMPARE(f.serverData(to), QByteArray("only on the server"));
            QVERIFY(!f.serverExists(from));
            QVERIFY(f.record(to + suffix)._inode != 0);
        }
        QVERIFY(f.localExists(to + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // Which placeholder such a record stood for is told by the time the placeholder kept: one of
    // another time made here is no move of it, and the record's placeholder removed here is still
    // deleted on the server. Two records of the same time, their placeholders gone: which one was
    // moved is not known, so neither file is deleted there.
    void placeholderRecordWithoutInodeIsMatchedByItsTimeOnly()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("zeta"));
        f.serverPut(QStringLiteral("docs/removed.txt"), "removed here");
        const qint64 sameTime = 1700000000;
        QVERIFY(f.model.putFile(SyncTest::user, QStringLiteral("docs/one.txt"), "one", sameTime).ok());
        QVERIFY(f.model.putFile(SyncTest::user, QStringLiteral("docs/two.txt"), "two", sameTime).ok());
        QVERIFY(f.sync());
        for (const auto *name : {"docs/removed.txt", "docs/one.txt", "docs/two.txt"}) {
            auto rec = f.record(QString::fromUtf8(name) + suffix);
            QVERIFY(rec.isValid());
            rec._inode = 0;
            QVERIFY(f.journal->setFileRecord(rec));
        }

        f.localRemove(QStringLiteral("docs/removed.txt") + suffix);
        f.localWrite(QStringLiteral("zeta/stray.txt") + suffix, " "); // a time of its own
        f.localMove(QStringLiteral("docs/one.txt") + suffix, QStringLiteral("zeta/one.txt") + suffix);
        f.localMove(QStringLiteral("docs/two.txt") + suffix, QStringLiteral("zeta/deux.txt") + suffix);
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QVERIFY(!f.serverExists(QStringLiteral("docs/removed.txt")));
        QVERIFY(!f.localExists(QStringLiteral("zeta/stray.txt") + suffix));
        QCOMPARE(f.serverData(QStringLiteral("docs/one.txt")), QByteArray("one"));
        QCOMPARE(f.serverData(QStringLiteral("docs/two.txt")), QByteArray("two"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void folderMovedDuringTheRunIntoAFolderDeletedThereKeepsItsPlaceholdersFiles_data()
    {
        QTest::addColumn<bool>("toTrash");
        QTest::newRow("removed") << false;
        QTest::newRow("moved to the trash") << true;
    }

    // A folder of placeholders moved here, after the run looked, into a folder the server deleted:
    // the run's removal of that folder took the moved one along, unseen, and the next run took its
    // old place for deleted here and deleted it on the server, with the files only the server had
    // (agitation vfs seed 15005, round 12). The removal leaves a folder so moved in for the next
    // run, which sees the move.
    void folderMovedDuringTheRunIntoAFolderDeletedThereKeepsItsPlaceholdersFiles()
    {
        QFETCH(bool, toTrash);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("p"));
        f.serverMkdir(QStringLiteral("p/archive"));
        f.serverPut(QStringLiteral("p/archive/ελληνικά.doc"), "only on the server");
        f.serverMkdir(QStringLiteral("u"));
        f.serverMkdir(QStringLiteral("u/docs"));
        f.serverPut(QStringLiteral("u/docs/old.txt"), "deleted there");
        QVERIFY(f.sync());
        SyncOptions options;
        options._vfs = f.vfs;
        options._moveFilesToTrash = toTrash;
        f.makeEngine(options);

        f.serverRemove(QStringLiteral("u/docs"));
        bool moved = false;
        QObject::connect(
            f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&](SyncFileItemVector &) {
                if (!moved) {
                    moved = true;
                    f.localMove(QStringLiteral("p"), QStringLiteral("u/docs/moved"));
                }
            },
            Qt::DirectConnection);
        f.sync();
        QVERIFY(moved);
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("p/archive/ελληνικά.doc")), QByteArray("only on the server"));
        QVERIFY(f.localExists(QStringLiteral("p/archive/ελληνικά.doc") + suffix));
        QVERIFY(!f.serverExists(QStringLiteral("u/docs")));
        QVERIFY(!f.localExists(QStringLiteral("u/docs")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here while its old place cannot be found on the server in
    // that run (the server moved the folder above it meanwhile: its listing and the check of the
    // old place both answer 404). The folder here goes up as a new one and its placeholders go;
    // the files they stood for stay on the server and come back, also in the runs after (the
    // next run took the old place for deleted here and deleted them there: vfs seed 473).
    void placeholderFolderMovedHereFromAPlaceNotFoundKeepsItsFiles()
    {
        SuffixFolder f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("A"));
        f.serverMkdir(QStringLiteral("A/F"));
        f.serverPut(QStringLiteral("A/F/p.txt"), "only on the server");
        f.serverMkdir(QStringLiteral("X"));
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("A/F/p.txt") + suffix));

        f.localMove(QStringLiteral("A/F"), QStringLiteral("X/F2"));
        f.serverPut(QStringLiteral("A/new.txt"), "new"); // the folder is listed
        f.failRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/A*"), 404, 100);
        f.sync();
        f.server.clearFaults();
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("A/F/p.txt")), QByteArray("only on the server"));
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("A/F/p.txt")), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void localRenamesAndDeletionsOfPlaceholdersReachTheServer()
    {
        SuffixFolder f;
        fillSampleServerTree(f);
        f.serverPut(QStringLiteral("gone.txt"), "gone");
        QVERIFY(f.sync());

        // Renamed keeping the suffix, moved into another folder, and deleted.
        f.localMove(QStringLiteral("top.txt") + suffix, QStringLiteral("renamed.txt") + suffix);
        f.localMove(QStringLiteral("a/x.txt") + suffix, QStringLiteral("empty/x.txt") + suffix);
        f.localRemove(QStringLiteral("gone.txt") + suffix);
        f.localRemove(QStringLiteral("a/b/c.txt") + suffix);
        f.server.clearRequests();
        QVERIFY(f.sync());

        // Moves travel as moves, under the server's names; nothing is transferred.
        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 2);
        QCOMPARE(f.server.requests("DELETE").size(), 2);
        QCOMPARE(f.serverData(QStringLiteral("renamed.txt")), QByteArray("top"));
        QCOMPARE(f.serverData(QStringLiteral("empty/x.txt")), QByteArray("x in a"));
        QVERIFY(!f.serverExists(QStringLiteral("top.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("a/x.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("gone.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("a/b/c.txt")));
        QVERIFY(f.serverExists(QStringLiteral("a/b/empty.bin")));
        VERIFY_SUFFIX_IN_SYNC(f);

        // A folder of placeholders renamed here is a folder renamed on the server.
        f.localMove(QStringLiteral("a/b"), QStringLiteral("b-moved"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests("MOVE").size(), 1);
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("b-moved/ü ß.txt")), QByteArray("unicode"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderDeletedHereWhileEditedThereComesBack()
    {
        // The deletion of a placeholder never removes a newer server version.
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        f.localRemove(QStringLiteral("top.txt") + suffix);
        f.serverPut(QStringLiteral("top.txt"), "newer on the server");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("newer on the server"));
        QCOMPARE(f.localData(QStringLiteral("top.txt") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The run that takes in the server's edit of a file records the new version for its
    // placeholder; deleted during that run, the placeholder stood for the version before,
    // and the next run must not delete the edit on the server.
    void placeholderDeletedDuringTheRunThatTookInTheServersEditComesBack()
    {
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        f.serverPut(QStringLiteral("top.txt"), "newer on the server");
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        deletePlaceholderAfterDiscovery(f, QStringLiteral("top.txt") + suffix);
        QVERIFY(finished.wait(30000));

        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("newer on the server"));
        QVERIFY(f.localExists(QStringLiteral("top.txt") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);

        // Deleted again once it has come back, the file goes on the server.
        f.localRemove(QStringLiteral("top.txt") + suffix);
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("top.txt")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The same with a power cut at the run's last commit, which was to record what became of
    // the placeholder: no commit before it may have claimed the newer version for the
    // placeholder (the next run took the deletion for one of that version and sent it to the
    // server), and the run that could not commit is a failed one.
    void powerCutAtTheCommitAfterAPlaceholderWasDeletedLosesNoVersion()
    {
        SuffixFolder f;
        auto fs = crashFileSystemOver(f);
        if (!fs->isMounted())
            QSKIP("no FUSE here");
        // The journal in the folder, as a sync folder keeps it, on the disk that loses power.
        const auto journalHere = [&f] {
            f.engine.reset();
            f.journal = std::make_unique<SyncJournalDb>(f.localPath + QStringLiteral(".sync_test.db"));
            f.startVfs();
            QVERIFY(f.pin(QString(), PinState::Unspecified));
        };
        journalHere();
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/top.txt"), "top");
        QVERIFY(f.sync());

        f.serverPut(QStringLiteral("docs/top.txt"), "newer on the server");
        f.journal->beforeCommitForTests = [&fs](const QString &context) {
            if (context == QLatin1String("All Finished.")) {
                // Everything before this commit reaches the disk, the placeholder's deletion
                // and the run's earlier commits with it; then the power goes.
                QVERIFY(fs->flush());
                QVERIFY(fs->crash());
            }
        };
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        deletePlaceholderAfterDiscovery(f, QStringLiteral("docs/top.txt") + suffix);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().first().toBool(), false);
        const QString said = f.syncErrors.join(QLatin1Char('\n'));
        QVERIFY2(said.contains(QLatin1String("could not be written")), qPrintable(said));

        f.engine.reset();
        f.journal.reset();
        fs->unmount();
        fs = crashFileSystemOver(f);
        QVERIFY(fs->isMounted());
        journalHere();
        // The deletion the next run may still try is of the version the placeholder stood for,
        // which the server no longer has: refused, the newer one comes back here.
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("docs/top.txt")), QByteArray("newer on the server"));
        QVERIFY(f.localExists(QStringLiteral("docs/top.txt") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
        // The journal in the mount goes before the mount does.
        f.engine.reset();
        f.journal.reset();
    }

    // A placeholder deleted here stands for the user's choice to delete its file, which the
    // server holds alone. Where only a folder above it was renamed on the server, the file is
    // unchanged and the deletion goes there under the new name; where the server moved or
    // edited the file itself, the file stays and its placeholder comes back.
    void placeholderDeletedHereWhileTheServerMovedIt_data()
    {
        QTest::addColumn<QString>("deleted"); // the placeholder's place here
        QTest::addColumn<QString>("moved"); // where the server moved the file itself, if it did
        QTest::addColumn<bool>("edited"); // the server edited the file as well
        QTest::addColumn<QString>("now"); // where the server holds it after the moves
        QTest::addColumn<bool>("kept");
        QTest::newRow("its folder renamed there") << QStringLiteral("shared/f.txt") << QString() << false << QStringLiteral("x/f.txt") << false;
        QTest::newRow("its folder renamed and the file edited there")
            << QStringLiteral("shared/f.txt") << QString() << true << QStringLiteral("x/f.txt") << true;
        QTest::newRow("moved into a folder renamed there")
            << QStringLiteral("docs/f.txt") << QStringLiteral("shared/g.txt") << false << QStringLiteral("x/g.txt") << true;
    }
    void placeholderDeletedHereWhileTheServerMovedIt()
    {
        QFETCH(QString, deleted);
        QFETCH(QString, moved);
        QFETCH(bool, edited);
        QFETCH(QString, now);
        QFETCH(bool, kept);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("shared"));
        f.serverPut(deleted, "only on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(deleted + suffix), QByteArray(" "));

        if (!moved.isEmpty()) {
            f.serverMove(deleted, moved);
        }
        f.serverMove(QStringLiteral("shared"), QStringLiteral("x"));
        if (edited) {
            f.serverPut(now, "edited on the server");
        }
        f.localRemove(deleted + suffix);
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests("DELETE").size(), kept ? 0 : 1);
        QCOMPARE(f.serverExists(now), kept);
        QCOMPARE(f.localExists(now + suffix), kept);
        QVERIFY(!f.localExists(deleted + suffix));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder renamed here onto a name where the server has a new file of its own:
    // the placeholder becomes that file's, and the file it stood for (on the server alone)
    // stays there and comes back here, whether its name is looked at before or after the
    // new one, and also when the server moved their folder meanwhile.
    void placeholderRenamedOntoANewServerFileLosesNeither_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("folderThere"); // where the server moved the folder, if it did
        QTest::addColumn<bool>("changedDuringRun"); // the folder here, while the run looks at it
        QTest::newRow("source first") << QStringLiteral("b-report.odt") << QStringLiteral("t-notes.txt") << QString() << false;
        QTest::newRow("target first") << QStringLiteral("t-report.odt") << QStringLiteral("b-notes.txt") << QString() << false;
        QTest::newRow("source first, folder moved there")
            << QStringLiteral("b-report.odt") << QStringLiteral("t-notes.txt") << QStringLiteral("moved") << false;
        QTest::newRow("target first, folder moved there")
            << QStringLiteral("t-report.odt") << QStringLiteral("b-notes.txt") << QStringLiteral("moved") << false;
        // The source's place, in a folder changed during the run, is left for the next run: its
        // record stayed, and the next run took it for deleted here (agitation vfs seed 15531).
        QTest::newRow("source first, folder changed during the run")
            << QStringLiteral("b-report.odt") << QStringLiteral("t-notes.txt") << QString() << true;
    }
    void placeholderRenamedOntoANewServerFileLosesNeither()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, folderThere);
        QFETCH(bool, changedDuringRun);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/") + source, "only on the server");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("x/") + source + suffix, QStringLiteral("x/") + target + suffix);
        const QString folder = folderThere.isEmpty() ? QStringLiteral("x") : folderThere;
        if (!folderThere.isEmpty()) {
            f.serverMove(QStringLiteral("x"), folderThere);
        }
        f.serverPut(folder + QLatin1Char('/') + target, "new on the server");
        f.server.clearRequests();
        if (changedDuringRun) {
            // The folder's listing is held back while its status changes here.
            f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/x")));
            QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
            f.engine->startSync();
            QTRY_COMPARE(f.server.heldReplyCount(), 1);
            QVERIFY(QFile::setPermissions(f.local(QStringLiteral("x")), QFileInfo(f.local(QStringLiteral("x"))).permissions()));
            f.server.releaseAllHeld();
            QVERIFY(finished.wait(30000));
        }
        f.sync();
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(folder + QLatin1Char('/') + source), QByteArray("only on the server"));
        QCOMPARE(f.serverData(folder + QLatin1Char('/') + target), QByteArray("new on the server"));
        QCOMPARE(f.localData(folder + QLatin1Char('/') + source + suffix), QByteArray(" "));
        QCOMPARE(f.localData(folder + QLatin1Char('/') + target + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder renamed here onto the name of a file deleted here (in full, its deletion not
    // yet synced): the move cannot reach the server, and the file the placeholder stood for (on
    // the server alone) stays there and comes back here, whichever name is looked at first.
    void placeholderRenamedOntoAFileDeletedHereLosesNothing_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::newRow("target first") << QStringLiteral("z-last") << QStringLiteral("plan.v2.txt");
        QTest::newRow("source first") << QStringLiteral("a-first") << QStringLiteral("plan.v2.txt");
    }
    void placeholderRenamedOntoAFileDeletedHereLosesNothing()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/") + source, "only on the server");
        f.localMkdir(QStringLiteral("deep"));
        f.localWrite(QStringLiteral("deep/") + target, "made here");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("deep/") + target), QByteArray("made here"));

        f.localRemove(QStringLiteral("deep/") + target);
        f.localMove(QStringLiteral("deep/") + source + suffix, QStringLiteral("deep/") + target + suffix);
        f.sync();
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("deep/") + source), QByteArray("only on the server"));
        QCOMPARE(f.localData(QStringLiteral("deep/") + source + suffix), QByteArray(" "));
        const QStringList settled = f.snapshot();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.snapshot(), settled);
    }

    // A placeholder moved here and a new file of the user's made at its old name, looked at
    // first: the placeholder's record is no file replaced here (a placeholder holds no
    // content), so its move still goes to the server and keeps the server's file under the
    // new name. Taken for replaced, the move was refused and the server's file was lost. The
    // new file is kept here (it meets the placeholder's record: a conflict copy).
    void placeholderMovedAwayWhileANewFileTakesItsNameKeepsItsFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("same folder") << QStringLiteral("a/g.txt");
        QTest::newRow("folder looked at later") << QStringLiteral("b/g.txt");
    }
    void placeholderMovedAwayWhileANewFileTakesItsNameKeepsItsFile()
    {
        QFETCH(QString, target);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("b"));
        f.serverPut(QStringLiteral("a/f.txt"), "only on the server");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("a/f.txt") + suffix, target + suffix);
        f.localWrite(QStringLiteral("a/f.txt"), "the user's new file");
        f.sync();
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(target), QByteArray("only on the server"));
        QCOMPARE(f.localData(target + suffix), QByteArray(" "));
        QStringList kept;
        QDirIterator it(f.localPath, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = it.next().mid(f.localPath.size());
            if (f.localData(relative) == "the user's new file") {
                kept.append(relative);
            }
        }
        QVERIFY2(!kept.isEmpty(), "the user's new file is gone");
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The server moved a placeholder's folder and changed the file in it: the placeholder moves
    // along and its record tells the new version (time, size and checksum), which a pin then
    // brings here.
    void placeholderMovedWithItsFolderThereTakesTheNewVersion()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/f.txt"), "first");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("x"), QStringLiteral("y"));
        f.serverPut(QStringLiteral("y/f.txt"), "second, longer");
        QVERIFY(f.sync());
        const QString name = QStringLiteral("y/f.txt") + suffix;
        QCOMPARE(f.record(name)._checksumHeader, f.model.node(SyncTest::user, QStringLiteral("y/f.txt"))->checksum);
        VERIFY_SUFFIX_IN_SYNC(f);

        QVERIFY(f.pin(name, PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("y/f.txt")), QByteArray("second, longer"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder's folder moved here while the server changed the file: the placeholder
    // moves along and takes the new version's time, so that a later move of it here is still
    // known for one, and not taken for a deletion of the file (which the server holds alone).
    void placeholderMovedWithItsFolderHereWhileChangedThereStaysKnown()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/f.txt"), "first");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("x"), QStringLiteral("y"));
        f.serverPut(QStringLiteral("x/f.txt"), "second, longer");
        QVERIFY(f.sync());
        QCOMPARE(f.localMtime(QStringLiteral("y/f.txt") + suffix), f.serverMtime(QStringLiteral("y/f.txt")));

        f.localMove(QStringLiteral("y/f.txt") + suffix, QStringLiteral("y/g.txt") + suffix);
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("y/g.txt")), QByteArray("second, longer"));
        QVERIFY(!f.serverExists(QStringLiteral("y/f.txt")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here out of a folder the server moved meanwhile: the move cannot
    // be carried out where the journal knows the file. The file (on the server alone) stays
    // there and its placeholder comes back; its old place is no deletion of the user's, also
    // when that place is found under the folder's new name only after the move was refused.
    void placeholderMovedOutOfAFolderTheServerMovedKeepsItsFile_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file"); // below the folder
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("folderThere"); // where the server moved the folder
        QTest::newRow("folder at the top") << QStringLiteral("Ümlaut") << QStringLiteral("two  spaces.txt")
                                           << QStringLiteral("über größe.bin") << QStringLiteral("Projects 2026");
        QTest::newRow("folder deeper, file moved to the top")
            << QStringLiteral("x/Ümlaut") << QStringLiteral("deep/café.md") << QStringLiteral("photo (1).jpg")
            << QStringLiteral("x/Projects 2026");
    }
    void placeholderMovedOutOfAFolderTheServerMovedKeepsItsFile()
    {
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(QString, target);
        QFETCH(QString, folderThere);
        SuffixFolder f;
        const QString source = folder + QLatin1Char('/') + file;
        const QStringList segments = source.split(QLatin1Char('/'));
        for (qsizetype i = 1; i < segments.size(); ++i) {
            f.serverMkdir(segments.mid(0, i).join(QLatin1Char('/')));
        }
        f.serverPut(source, "only on the server");
        QVERIFY(f.sync());

        f.localMove(source + suffix, target + suffix);
        f.serverMove(folder, folderThere);
        f.sync();
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        const QString kept = f.serverExists(target) ? target : folderThere + QLatin1Char('/') + file;
        QCOMPARE(f.serverData(kept), QByteArray("only on the server"));
        QVERIFY(f.localExists(kept + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderMovedOutOfAFolderTheServerMovedKeepsItsFileBesideALeftoverRecord_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("leftoverFirst"); // the leftover is the first record of the inode
        QTest::addColumn<bool>("serverMoveFirst"); // the run knows the server's move when it meets the placeholder
        QTest::newRow("leftover found first, in process") << Transport::InProcess << true << false;
        QTest::newRow("leftover found first, loopback http") << Transport::Http << true << false;
        QTest::newRow("leftover found second") << Transport::InProcess << false << false;
        QTest::newRow("leftover found first, server's move known first") << Transport::InProcess << true << true;
        QTest::newRow("leftover found second, server's move known first") << Transport::InProcess << false << true;
    }
    // A folder's move stopped halfway (an entry below it failed) left the placeholder's record
    // at the folder's old name too, the same inode. The placeholder moved here while the server
    // moved its folder: the move was given up, the leftover kept on the server in its stead, and
    // the placeholder's file deleted there as deleted here (vfs seed 16423 lost a file so).
    // Which of the two moves a run meets first depends on which folder's listings come in first
    // (the local ones are read on other threads): met first, the move here is given up and the
    // placeholder comes back where the server has its file; met after the server's move, the
    // move goes to the folder's new name. Each order is fixed here by holding a listing back.
    void placeholderMovedOutOfAFolderTheServerMovedKeepsItsFileBesideALeftoverRecord()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, leftoverFirst);
        QFETCH(bool, serverMoveFirst);
        SuffixFolder f(transport);
        for (const auto *dir : {"shared stuff", "x", "x/Ümlaut", "x/Ümlaut/deep"}) {
            f.serverMkdir(QString::fromUtf8(dir));
        }
        const QString source = QStringLiteral("x/Ümlaut/deep/plan.v2.txt");
        f.serverPut(source, "only on the server");
        QVERIFY(f.sync());

        const auto placeholder = f.record(source + suffix);
        QVERIFY(placeholder.isValid() && placeholder._inode != 0);
        auto leftover = placeholder;
        leftover._path = QByteArrayLiteral("gone/plan.v2.txt") + suffix.toUtf8(); // a folder gone on both sides
        QVERIFY(f.journal->setFileRecord(leftover));
        if (leftoverFirst) {
            QVERIFY(f.journal->setFileRecord(placeholder)); // written again: now the later row
        }

        const QString target = QStringLiteral("shared stuff/a");
        f.localMove(source + suffix, target + suffix);
        f.serverMove(QStringLiteral("x/Ümlaut"), QStringLiteral("x/moved"));
        QList<QPair<QString, SyncInstructions>> discovered;
        QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(),
            [&discovered](const SyncFileItemPtr &item) { discovered.append({item->_file, SyncInstructions(item->_instruction)}); });
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        if (serverMoveFirst) {
            // A new file there has the folder listed; its listing waits for the server's move.
            f.serverPut(QStringLiteral("shared stuff/new.txt"), "new on the server");
            f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/shared stuff")));
            f.engine->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(discovered.contains(qMakePair(QStringLiteral("x/Ümlaut"), LODIX_INSTRUCTION_RENAME)), 30000);
        } else {
            // The listing that shows the server's move waits for the placeholder's verdict.
            f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/x")));
            f.engine->startSync();
            QTRY_VERIFY_WITH_TIMEOUT(
                std::any_of(discovered.cbegin(), discovered.cend(), [&](const auto &d) { return d.first == target + suffix; }), 30000);
        }
        QCOMPARE(f.server.heldReplyCount(), 1);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        const QString moved = QStringLiteral("x/moved/deep/plan.v2.txt");
        const QString kept = serverMoveFirst ? target : moved;
        QCOMPARE(f.serverData(kept), QByteArray("only on the server"));
        QVERIFY(!f.serverExists(serverMoveFirst ? moved : target));
        QVERIFY(f.localExists(kept + suffix));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        // Carried out, the move leaves the leftover as a move elsewhere does (see below).
        const QString leftoverStays = QStringLiteral("stale journal record: ") + QString::fromUtf8(leftover._path);
        QCOMPARE(f.differences(), serverMoveFirst ? leftoverStays : QString());
    }

    // A journal from before folder moves stopped halfway left no records behind may still hold a
    // leftover beside an entry's own record, the same inode, under a folder gone on both sides.
    // The entry moved here was moved from its own record's place: taken for a move of the
    // leftover, the move was given up, and a placeholder the user moved went back where it was.
    void entryMovedBesideALeftoverRecordOfItsInodeMovesOnTheServer_data()
    {
        QTest::addColumn<bool>("placeholder");
        QTest::addColumn<bool>("leftoverFirst");
        QTest::newRow("placeholder, leftover found first") << true << true;
        QTest::newRow("placeholder, leftover found second") << true << false;
        QTest::newRow("file, leftover found first") << false << true;
    }
    void entryMovedBesideALeftoverRecordOfItsInodeMovesOnTheServer()
    {
        QFETCH(bool, placeholder);
        QFETCH(bool, leftoverFirst);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("b"));
        f.serverPut(QStringLiteral("a/plan.txt"), "only one copy");
        if (!placeholder) {
            QVERIFY(f.pin(QStringLiteral("a"), PinState::AlwaysLocal));
        }
        QVERIFY(f.sync());
        const QString name = placeholder ? QStringLiteral("plan.txt") + suffix : QStringLiteral("plan.txt");
        const auto own = f.record(QStringLiteral("a/") + name);
        QVERIFY(own.isValid() && own._inode != 0);

        auto leftover = own;
        leftover._path = "gone/" + name.toUtf8();
        QVERIFY(f.journal->setFileRecord(leftover));
        if (leftoverFirst) {
            QVERIFY(f.journal->deleteFileRecord(own.path()));
            QVERIFY(f.journal->setFileRecord(own)); // written again: now the later row
        }

        f.localMove(QStringLiteral("a/") + name, QStringLiteral("b/") + name);
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("b/plan.txt")), QByteArray("only one copy"));
        QVERIFY(!f.serverExists(QStringLiteral("a/plan.txt")));
        QVERIFY(f.localExists(QStringLiteral("b/") + name));
        // The leftover, under no recorded folder, is never listed again: it stays, and names no
        // source of a move any more.
        QCOMPARE(f.differences(), QStringLiteral("stale journal record: ") + QString::fromUtf8(leftover._path));
    }

    // A folder move carried out while a request below the folder failed (the folder the server
    // moved, inside one moved here, and a folder new here in it that could not be made there):
    // the folder's end found an entry below it not through and left every record under the old
    // name, the same inodes as at the new one. A later run took such a leftover for the source of
    // a placeholder's move and the placeholder's own record for a deletion (vfs seed 16423 lost a
    // file so). The records go to the new name, and the next run settles with every file kept.
    void folderMoveStoppedHalfwayLeavesNoRecordAtTheOldName_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("movedHere"); // a folder above moved here in the same run, or none
        QTest::newRow("inside a folder moved here, in process") << Transport::InProcess << QStringLiteral("top");
        QTest::newRow("inside a folder moved here, loopback http") << Transport::Http << QStringLiteral("top");
        QTest::newRow("on its own") << Transport::InProcess << QString();
    }
    void folderMoveStoppedHalfwayLeavesNoRecordAtTheOldName()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, movedHere);
        SuffixFolder f(transport);
        const QString parent = QStringLiteral("parent");
        const QStringList files{QStringLiteral("x/plan.v2.txt"), QStringLiteral("x/archive/café.md"),
            QStringLiteral("x/archive/deep/émoji 🙂.txt")};
        for (const auto *dir : {"parent", "parent/x", "parent/x/archive", "parent/x/archive/deep"}) {
            f.serverMkdir(QString::fromUtf8(dir));
        }
        for (const auto &file : files) {
            f.serverPut(parent + QLatin1Char('/') + file, "data of " + file.toUtf8());
        }
        QVERIFY(f.sync());

        // After this run's moves the folder is at <newParent>/y, and the new folder in it must be
        // made on the server there.
        const QString newParent = movedHere.isEmpty() ? parent : movedHere;
        if (!movedHere.isEmpty()) {
            f.localMove(parent, movedHere);
        }
        f.serverMove(parent + QStringLiteral("/x"), parent + QStringLiteral("/y"));
        f.localMkdir(newParent + QStringLiteral("/x/archive/new here"));
        f.failRequests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/%1/y/archive/new here").arg(newParent), 500, 100);
        f.sync();
        QVERIFY(f.localExists(newParent + QStringLiteral("/y/archive/new here")));

        const QString oldName = movedHere.isEmpty() ? parent + QStringLiteral("/x") : parent;
        QStringList left;
        QMultiHash<quint64, QString> byInode;
        f.journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
            if (rec.path() == oldName || rec.path().startsWith(oldName + QLatin1Char('/'))) {
                left << rec.path();
            }
            if (rec._inode != 0) {
                byInode.insert(rec._inode, rec.path());
            }
        });
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1String(", "))));
        for (const auto inode : byInode.uniqueKeys()) {
            QVERIFY2(byInode.count(inode) == 1, qPrintable(QStringList(byInode.values(inode)).join(QLatin1String(", "))));
        }

        f.server.clearFaults();
        const QString newHere = newParent + QStringLiteral("/y/archive/new here");
        if (f.journal->errorBlacklistEntry(newHere).isValid()) {
            f.expireBlacklistEntry(newHere);
        }
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        for (const auto &file : files) {
            const QString moved = newParent + QStringLiteral("/y") + file.mid(1);
            QCOMPARE(f.serverData(moved), "data of " + file.toUtf8());
            QVERIFY2(f.localExists(moved + suffix), qPrintable(moved));
        }
        QVERIFY(f.serverExists(newParent + QStringLiteral("/y/archive/new here")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The server moved one folder of placeholders into a second one while this side moved the
    // second into the first: the move made here cannot be carried out. Its placeholders cannot
    // be kept as a copy (their files are on the server alone): the files stay on the server at
    // the old place and their placeholders come back there.
    void placeholderFoldersMovedIntoEachOtherOnBothSidesLoseNothing_data()
    {
        QTest::addColumn<QString>("serverMoved");
        QTest::addColumn<QString>("serverTarget");
        QTest::addColumn<QString>("localMoved");
        QTest::addColumn<QString>("localTarget");
        QTest::newRow("the server's folder listed first")
            << QStringLiteral("a") << QStringLiteral("b/sub/a") << QStringLiteral("b") << QStringLiteral("a/deep/b");
        QTest::newRow("the server's folder listed last")
            << QStringLiteral("b") << QStringLiteral("a/sub/b") << QStringLiteral("a") << QStringLiteral("b/deep/a");
    }
    void placeholderFoldersMovedIntoEachOtherOnBothSidesLoseNothing()
    {
        QFETCH(QString, serverMoved);
        QFETCH(QString, serverTarget);
        QFETCH(QString, localMoved);
        QFETCH(QString, localTarget);
        SuffixFolder f;
        for (const auto &folder : {serverMoved, localMoved}) {
            f.serverMkdir(folder);
            f.serverMkdir(folder + QStringLiteral("/sub"));
            f.serverMkdir(folder + QStringLiteral("/deep"));
            f.serverPut(folder + QStringLiteral("/file.txt"), "in " + folder.toUtf8());
            f.serverPut(folder + QStringLiteral("/sub/below.txt"), "below " + folder.toUtf8());
        }
        QVERIFY(f.sync());

        f.serverMove(serverMoved, serverTarget);
        f.localMove(localMoved, localTarget);
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(serverTarget + QStringLiteral("/file.txt")), "in " + serverMoved.toUtf8());
        QCOMPARE(f.serverData(serverTarget + QStringLiteral("/sub/below.txt")), "below " + serverMoved.toUtf8());
        QCOMPARE(f.serverData(localMoved + QStringLiteral("/file.txt")), "in " + localMoved.toUtf8());
        QCOMPARE(f.serverData(localMoved + QStringLiteral("/sub/below.txt")), "below " + localMoved.toUtf8());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A file here in a folder kept online only, the same as the server's file of that name that
    // this side has no record of (its upload went, the run that made it broke off): the run that
    // finds them the same leaves the file in full, as after an upload, and the next run has
    // nothing left to do.
    // A folder of placeholders moved here onto the name the server just gave a folder of its
    // own: the two folders meet, and a placeholder whose name the server's folder holds as well
    // becomes that file's. The file it stood for (on the server alone) stays in the old folder,
    // so neither that folder nor the file is removed on the server; its placeholder comes back.
    void placeholderFolderMovedOntoAFolderTheServerMovedThereLosesNothing()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("archive"));
        f.serverPut(QStringLiteral("archive/budget.xlsx"), "the archive's budget");
        f.serverPut(QStringLiteral("archive/café.md"), "only in the archive");
        f.serverMkdir(QStringLiteral("Projects 2026"));
        f.serverPut(QStringLiteral("Projects 2026/budget.xlsx"), "the projects' budget");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("archive"), QStringLiteral("shared stuff"));
        f.serverMove(QStringLiteral("Projects 2026"), QStringLiteral("shared stuff"));
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("archive/budget.xlsx")), QByteArray("the archive's budget"));
        QCOMPARE(f.serverData(QStringLiteral("shared stuff/budget.xlsx")), QByteArray("the projects' budget"));
        QCOMPARE(f.serverData(QStringLiteral("shared stuff/café.md")), QByteArray("only in the archive"));
        QCOMPARE(f.localData(QStringLiteral("archive/budget.xlsx") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here into a folder whose listing fails in that run: the move is not
    // seen, and the placeholder looks deleted. Its file is on the server alone, so the removal
    // waits for a run that sees the folder, which then carries the move up.
    void placeholderMovedIntoAFolderThatCannotBeListedStaysOnTheServer()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("Projects 2026"));
        f.serverPut(QStringLiteral("Projects 2026/photo (1).jpg"), "only on the server");
        f.serverMkdir(QStringLiteral("x"));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("Projects 2026/photo (1).jpg") + suffix, QStringLiteral("x/a") + suffix);
        f.serverPut(QStringLiteral("x/new.txt"), "new on the server");
        DevServer::Fault fault;
        fault.method = "PROPFIND";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/x");
        fault.status = 507;
        fault.times = 1;
        f.server.addFault(fault);
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("Projects 2026/photo (1).jpg")), QByteArray("only on the server"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("x/a")), QByteArray("only on the server"));
        QVERIFY(!f.serverExists(QStringLiteral("Projects 2026/photo (1).jpg")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here out of a folder the server moved: the folder's move is carried
    // out here first and takes the placeholder's record along, then the placeholder's move goes
    // up. The record is found under the folder's new name and goes: no second record is left
    // for the placeholder's inode, and the moved one keeps the file's size and checksum.
    void placeholderMovedOutOfAFolderMovedThereLeavesOneRecord()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/deep"));
        f.serverPut(QStringLiteral("docs/deep/ß"), "only on the server");
        f.serverMkdir(QStringLiteral("zz"));
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("docs/deep"), QStringLiteral("archive"));
        f.localMove(QStringLiteral("docs/deep/ß") + suffix, QStringLiteral("zz/ß") + suffix);
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("zz/ß")), QByteArray("only on the server"));
        QVERIFY(!f.record(QStringLiteral("archive/ß") + suffix).isValid());
        QCOMPARE(f.record(QStringLiteral("zz/ß") + suffix)._fileSize, qint64(18));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder renamed here inside a folder the server renamed: the placeholders in it keep one
    // record each, under their new place. A second record under the server's name of the old
    // place would later be taken for the placeholder's source when it moves on here, and the
    // file it stands for deleted on the server.
    void placeholderInAFolderMovedHereInsideAFolderMovedThereKeepsOneRecord()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("s"));
        f.serverMkdir(QStringLiteral("s/f"));
        f.serverMkdir(QStringLiteral("s/f/docs"));
        f.serverPut(QStringLiteral("s/f/docs/ñandú.pdf"), "only on the server");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("s/f/docs"), QStringLiteral("s/f/Projects 2026"));
        f.serverMove(QStringLiteral("s/f"), QStringLiteral("s/中文"));
        QVERIFY(f.sync());
        QVERIFY(!f.record(QStringLiteral("s/中文/docs/ñandú.pdf") + suffix).isValid());
        QVERIFY(!f.record(QStringLiteral("s/中文/docs")).isValid());
        VERIFY_SUFFIX_IN_SYNC(f);

        f.localMove(QStringLiteral("s/中文/Projects 2026/ñandú.pdf") + suffix, QStringLiteral("s/中文/a") + suffix);
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("s/中文/a")), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A run stopped right after a file was made online only (killed): the journal on disk knows
    // the placeholder already. A move of it before the next run is known for one then, and the
    // file it stands for (on the server alone now) is never deleted there.
    void runStoppedAfterAFileWasMadeOnlineOnlyLosesNothing()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/two  spaces.txt"), "only on the server");
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("d"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("d/two  spaces.txt")), QByteArray("only on the server"));

        // The journal's files as they are on the disk when the placeholder is reported made.
        const QString dbPath = f.journal->databaseFilePath();
        QTemporaryDir stopped;
        QObject::connect(f.engine.get(), &SyncEngine::itemCompleted, f.engine.get(), [&](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file.startsWith(QLatin1String("d/two  spaces.txt"))) {
                for (const QString &ending : {QString(), QStringLiteral("-wal")}) {
                    QFile::copy(dbPath + ending, stopped.filePath(QStringLiteral("db") + ending));
                }
            }
        });
        QVERIFY(f.pin(QStringLiteral("d"), PinState::OnlineOnly));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("d/two  spaces.txt") + suffix), QByteArray(" "));
        QVERIFY(QFileInfo::exists(stopped.filePath(QStringLiteral("db"))));

        // The program starts again with the journal as the stopped run left it.
        f.engine.reset();
        f.vfs.reset();
        f.journal.reset();
        for (const QString &ending : {QString(), QStringLiteral("-wal")}) {
            QFile::remove(dbPath + ending);
            if (QFileInfo::exists(stopped.filePath(QStringLiteral("db") + ending))) {
                QVERIFY(QFile::copy(stopped.filePath(QStringLiteral("db") + ending), dbPath + ending));
            }
        }
        f.journal = std::make_unique<SyncJournalDb>(dbPath);
        f.startVfs();

        f.localMove(QStringLiteral("d/two  spaces.txt") + suffix, QStringLiteral("d/a") + suffix);
        f.sync();
        QVERIFY(f.sync());
        const QString kept = f.serverExists(QStringLiteral("d/a")) ? QStringLiteral("d/a") : QStringLiteral("d/two  spaces.txt");
        QCOMPARE(f.serverData(kept), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The same when the folder here cannot be opened: it went away after the folder above was
    // listed (as when the user moves it during the run), carrying the moved placeholder along.
    void placeholderMovedIntoAFolderThatCannotBeOpenedHereStaysOnTheServer()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("Projects 2026"));
        f.serverPut(QStringLiteral("Projects 2026/photo (1).jpg"), "only on the server");
        f.serverMkdir(QStringLiteral("box"));
        f.serverMkdir(QStringLiteral("box/w"));
        f.serverMkdir(QStringLiteral("box/x"));
        QVERIFY(f.sync());

        // One listing at a time: while the listing of "box/w" is held, "box" has been listed
        // and "box/x" not yet.
        SyncOptions options;
        options._vfs = f.vfs;
        options._parallelNetworkJobs = 1;
        f.makeEngine(options);
        f.localMove(QStringLiteral("Projects 2026/photo (1).jpg") + suffix, QStringLiteral("box/x/a") + suffix);
        f.serverPut(QStringLiteral("box/w/new.txt"), "new on the server");
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/box/w")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.localMove(QStringLiteral("box/x"), QStringLiteral("elsewhere"));
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        QCOMPARE(f.serverData(QStringLiteral("Projects 2026/photo (1).jpg")), QByteArray("only on the server"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("elsewhere/a")), QByteArray("only on the server"));
        QVERIFY(!f.serverExists(QStringLiteral("Projects 2026/photo (1).jpg")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved during a run, out of a folder not yet looked at into one looked at
    // already: its old place is found empty, its new place is not seen. Taken for deleted, its
    // file was deleted on the server; the next run found a placeholder of nothing and the file
    // was gone for good.
    void placeholderMovedDuringTheRunIntoAFolderListedBeforeStaysOnTheServer()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("box"));
        f.serverMkdir(QStringLiteral("box/w"));
        f.serverMkdir(QStringLiteral("box/x"));
        f.serverPut(QStringLiteral("box/x/café.md"), "only on the server");
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("box/x/café.md") + suffix));

        // One listing at a time: while the listing of "box/w" is held, "a" has been looked at
        // and "box/x" not yet.
        SyncOptions options;
        options._vfs = f.vfs;
        options._parallelNetworkJobs = 1;
        f.makeEngine(options);
        f.serverPut(QStringLiteral("box/w/new.txt"), "new on the server");
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/box/w")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.localMove(QStringLiteral("box/x/café.md") + suffix, QStringLiteral("a/plan.txt") + suffix);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("box/x/café.md")), QByteArray("only on the server"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("a/plan.txt")), QByteArray("only on the server"));
        QVERIFY(!f.serverExists(QStringLiteral("box/x/café.md")));
        VERIFY_SUFFIX_IN_SYNC(f);

        // A placeholder deleted here is still deleted on the server, in the next run at the latest.
        f.localRemove(QStringLiteral("a/plan.txt") + suffix);
        f.sync();
        f.sync();
        QVERIFY(!f.serverExists(QStringLiteral("a/plan.txt")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void entryMovedDuringTheRunIntoAFolderDeletedThereStaysOnTheServer_data()
    {
        QTest::addColumn<bool>("inFull");
        QTest::addColumn<bool>("inFolder");
        QTest::newRow("placeholder") << false << false;
        QTest::newRow("file kept in full") << true << false;
        // The folder itself listed before the move (it sorts before the held folder): its
        // record and its placeholders' stayed, and the next run deleted them on the server.
        QTest::newRow("folder of placeholders") << false << true;
    }

    // An entry moved during a run, out of a folder looked at already, into a folder the server
    // deleted, looked at later: it goes to the trash here and stays at its old place on the
    // server. Its old place, seen in the listing before the move, was no deletion to call off;
    // its record stayed, and the next run took the entry for deleted here and deleted its file,
    // a version only the server held, on the server.
    void entryMovedDuringTheRunIntoAFolderDeletedThereStaysOnTheServer()
    {
        QFETCH(bool, inFull);
        QFETCH(bool, inFolder);
        SuffixFolder f;
        const QString plan = inFolder ? QStringLiteral("a/plan.txt") : QStringLiteral("plan.txt");
        if (inFolder) {
            f.serverMkdir(QStringLiteral("a"));
            f.serverPut(QStringLiteral("a/other.txt"), "other, only on the server");
        }
        f.serverPut(plan, "only on the server");
        f.serverMkdir(QStringLiteral("b"));
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/old.txt"), "old");
        QVERIFY(f.sync());
        if (inFull) {
            QVERIFY(f.pin(plan + suffix, PinState::AlwaysLocal));
            QVERIFY(f.sync());
        }
        const QString here = inFolder ? QStringLiteral("a") : inFull ? plan : plan + suffix;
        QVERIFY(f.localExists(inFull ? plan : plan + suffix));

        // One folder at a time: while the listing of "b" is held, the root has been looked at
        // and "d" not yet.
        SyncOptions options;
        options._vfs = f.vfs;
        options._parallelNetworkJobs = 1;
        f.makeEngine(options);
        f.serverPut(plan, "newer, only on the server");
        QVERIFY(f.sync());
        f.serverPut(QStringLiteral("b/new.txt"), "new on the server");
        f.serverRemove(QStringLiteral("d"));
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/b")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.localMove(here, QStringLiteral("d/ß") + (inFull || inFolder ? QString() : suffix));
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(plan), QByteArray("newer, only on the server"));
        QVERIFY(f.localExists(plan) || f.localExists(plan + suffix));
        if (inFolder) {
            QCOMPARE(f.serverData(QStringLiteral("a/other.txt")), QByteArray("other, only on the server"));
            QVERIFY(f.localExists(QStringLiteral("a/other.txt") + suffix));
        }
        QVERIFY(!f.localExists(QStringLiteral("d")));
        QVERIFY(!f.serverExists(QStringLiteral("d")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here into a folder the server deleted, out of a folder deleted here:
    // the move cannot reach the server, so the file stays at its old place there. The folders
    // above that place, deleted here and looked at first, were still removed on the server, and
    // took the file along.
    void placeholderMovedOutOfAFolderDeletedHereIntoOneDeletedThereStaysOnTheServer()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/s"));
        f.serverPut(QStringLiteral("a/s/f.bin"), "only on the server");
        f.serverPut(QStringLiteral("a/other.txt"), "other");
        f.serverMkdir(QStringLiteral("y"));
        f.serverMkdir(QStringLiteral("y/z"));
        QVERIFY(f.sync());

        // "a" and "a/s" are looked at before "y/z", the folders deleted on either side last.
        f.localMove(QStringLiteral("a/s/f.bin") + suffix, QStringLiteral("y/z/g.bin") + suffix);
        f.localRemove(QStringLiteral("a"));
        f.serverRemove(QStringLiteral("y/z"));
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("a/s/f.bin")), QByteArray("only on the server"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("a/s/f.bin")), QByteArray("only on the server"));
        QCOMPARE(f.localData(QStringLiteral("a/s/f.bin") + suffix), QByteArray(" "));
        QVERIFY(!f.serverExists(QStringLiteral("a/other.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("y/z")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved on the server, during a run, into a folder deleted here:
    // the top listing still shows the folder at its old place, so the move is only found below
    // the deleted folder, and confirmed by asking the server for the old place. The deleted
    // folder, listed after the move (its ETag covering it), was still removed on the server and
    // took the moved folder's files along.
    void placeholdersMovedThereDuringTheRunIntoAFolderDeletedHereStay()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("p"));
        f.serverPut(QStringLiteral("p/photo.jpg"), "only on the server");
        f.serverMkdir(QStringLiteral("p/fotos"));
        f.serverPut(QStringLiteral("p/fotos/report.odt"), "report");
        f.serverMkdir(QStringLiteral("c"));
        f.serverMkdir(QStringLiteral("c/d"));
        f.serverPut(QStringLiteral("c/d/old.txt"), "old");
        QVERIFY(f.sync());

        // The deleted folder changed there too (so that the folder above it is listed), with
        // nothing to keep.
        f.localRemove(QStringLiteral("c/d"));
        f.serverRemove(QStringLiteral("c/d/old.txt"));
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 30000);
        f.serverMove(QStringLiteral("p"), QStringLiteral("c/d/x"));
        f.server.releaseAllHeld();
        QVERIFY(!finished.isEmpty() || finished.wait(60000));
        QCOMPARE(f.serverData(QStringLiteral("c/d/x/photo.jpg")), QByteArray("only on the server"));
        QCOMPARE(f.serverData(QStringLiteral("c/d/x/fotos/report.odt")), QByteArray("report"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("c/d/x/photo.jpg")), QByteArray("only on the server"));
        QCOMPARE(f.localData(QStringLiteral("c/d/x/photo.jpg") + suffix), QByteArray(" "));
        QCOMPARE(f.localData(QStringLiteral("c/d/x/fotos/report.odt") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder the server moved whose move a stopped run carried out here without recording it,
    // and a folder of placeholders then moved here onto its old name: a placeholder there meets
    // the record of a file of the old folder and is removed here as gone from the server. Its
    // old place is no deletion of the user's: the file stays on the server and comes back here.
    // It was deleted on the server.
    void placeholderMovedOntoAFileGoneFromTheServerKeepsItsFile()
    {
        SuffixFolder f;
        f.localMkdir(QStringLiteral("P"));
        f.localWrite(QStringLiteral("P/z"), "made here");
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/z"), "only on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("d/z") + suffix), QByteArray(" "));

        f.serverMove(QStringLiteral("P"), QStringLiteral("Q"));
        f.localMove(QStringLiteral("P"), QStringLiteral("Q"));
        f.localMove(QStringLiteral("d"), QStringLiteral("P"));
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QStringList found;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (!child->isDir && f.serverData(child->path) == "only on the server") {
                    found.append(child->path);
                }
                walk(child);
            }
        };
        walk(f.model.node(SyncTest::user, QString()));
        QCOMPARE(found.size(), 1);
        QCOMPARE(f.serverData(QStringLiteral("Q/z")), QByteArray("made here"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here onto the name of another placeholder deleted here (its deletion
    // not yet synced), also out of a folder moved here: it was taken for the deleted one, and
    // the file it stood for was deleted on the server as gone from its old place. Both files
    // stay there, each with its placeholder here. A file kept here in full moved so goes there.
    void placeholderMovedOntoAPlaceholderDeletedHereKeepsItsFile_data()
    {
        QTest::addColumn<bool>("folderMoved");
        QTest::addColumn<bool>("inFull");
        QTest::newRow("folder in place") << false << false;
        QTest::newRow("folder moved here") << true << false;
        QTest::newRow("file in full, folder in place") << false << true;
        QTest::newRow("file in full, folder moved here") << true << true;
    }
    void placeholderMovedOntoAPlaceholderDeletedHereKeepsItsFile()
    {
        QFETCH(bool, folderMoved);
        QFETCH(bool, inFull);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/data.csv"), "only on the server");
        f.serverPut(QStringLiteral("émoji.txt"), "the deleted one");
        QVERIFY(f.sync());
        if (inFull) {
            QVERIFY(f.pin(QStringLiteral("x"), PinState::AlwaysLocal));
            QVERIFY(f.sync());
        }
        const QString moved = inFull ? QString() : suffix;
        QCOMPARE(f.localData(QStringLiteral("x/data.csv") + moved), inFull ? QByteArray("only on the server") : QByteArray(" "));

        f.localRemove(QStringLiteral("émoji.txt") + suffix);
        const QString folder = folderMoved ? QStringLiteral("shared stuff") : QStringLiteral("x");
        if (folderMoved) {
            f.localMove(QStringLiteral("x"), folder);
        }
        f.localMove(folder + QStringLiteral("/data.csv") + moved, QStringLiteral("émoji.txt") + moved);
        if (inFull) {
            // The first upload fails: the next run still takes the file for the new version.
            DevServer::Fault fault;
            fault.method = "PUT";
            fault.path = QStringLiteral("/remote.php/dav/files/alice/*");
            fault.status = 507;
            fault.times = 1;
            f.server.addFault(fault);
            f.sync();
            QCOMPARE(f.serverData(QStringLiteral("émoji.txt")), QByteArray("the deleted one"));
            f.expireBlacklistEntry(QStringLiteral("émoji.txt"));
        }
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QStringList found;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (!child->isDir && f.serverData(child->path) == "only on the server") {
                    found.append(child->path);
                }
                walk(child);
            }
        };
        walk(f.model.node(SyncTest::user, QString()));
        QCOMPARE(found.size(), 1);
        if (inFull) {
            QCOMPARE(found.first(), QStringLiteral("émoji.txt"));
            QCOMPARE(f.localData(QStringLiteral("émoji.txt")), QByteArray("only on the server"));
        } else {
            QCOMPARE(f.serverData(QStringLiteral("émoji.txt")), QByteArray("the deleted one"));
        }
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.snapshot(), settled);
    }

    // A file of the user's the server never had, at the name of a placeholder deleted here, in a
    // folder the server deleted: the file is new data, as an edit is, so it wins and its folders
    // come back on the server. Taken for a conflict with a server file that is gone, it kept the
    // folder's removal from ending: every run after kept it and reported it again.
    void usersFileAtAPlaceholdersNameInAFolderDeletedThereGoesUp_data()
    {
        QTest::addColumn<QString>("file"); // where the placeholder was and the user's file is
        QTest::addColumn<QString>("deleted"); // what the server deletes
        QTest::addColumn<bool>("moved"); // the user's file moved there, else saved there
        QTest::newRow("moved there, its folder deleted") << QStringLiteral("d/x.txt") << QStringLiteral("d") << true;
        QTest::newRow("saved there, its folder deleted") << QStringLiteral("d/x.txt") << QStringLiteral("d") << false;
        QTest::newRow("moved there, a folder above deleted") << QStringLiteral("d/e/x.txt") << QStringLiteral("d") << true;
        QTest::newRow("moved there, the file deleted") << QStringLiteral("d/x.txt") << QStringLiteral("d/x.txt") << true;
    }
    void usersFileAtAPlaceholdersNameInAFolderDeletedThereGoesUp()
    {
        QFETCH(QString, file);
        QFETCH(QString, deleted);
        QFETCH(bool, moved);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("d"));
        if (file.count(QLatin1Char('/')) > 1) {
            f.serverMkdir(file.section(QLatin1Char('/'), 0, -2));
        }
        f.serverPut(file, "only on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file + suffix), QByteArray(" "));

        f.localRemove(file + suffix);
        if (moved) {
            f.localWrite(QStringLiteral("new.txt"), "the user's file");
            f.localMove(QStringLiteral("new.txt"), file);
        } else {
            f.localWrite(file, "the user's file");
        }
        f.serverRemove(deleted);
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.localData(file), QByteArray("the user's file"));
        QCOMPARE(f.serverData(file), QByteArray("the user's file"));
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.snapshot(), settled);
    }

    // A placeholder moved away, with its folder or alone, while a file of the user's is moved
    // onto its old name: the placeholder is not deleted, so the file is no new version of the
    // placeholder's. Taken for one, its upload overwrote the server's file (which nothing here
    // holds) before the placeholder's move took it to its new name.
    void fileMovedOntoTheNameOfAPlaceholderMovedAwayOverwritesNothing_data()
    {
        QTest::addColumn<QString>("placeholder"); // the server's file
        QTest::addColumn<QStringList>("moves"); // here, in this order
        QTest::addColumn<QString>("file"); // where the user's file ends
        QTest::newRow("folders swapped")
            << QStringLiteral("a/f.txt") << QStringList {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}
            << QStringLiteral("a/f.txt");
        QTest::newRow("folders swapped one level up")
            << QStringLiteral("a/x/f.txt") << QStringList {QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("b"), QStringLiteral("a")}
            << QStringLiteral("a/x/f.txt");
        QTest::newRow("placeholder moved alone")
            << QStringLiteral("a/f.txt")
            << QStringList {QStringLiteral("a/f.txt") + suffix, QStringLiteral("f.txt") + suffix, QStringLiteral("b/f.txt"), QStringLiteral("a/f.txt")}
            << QStringLiteral("a/f.txt");
        QTest::newRow("placeholder moved alone into a folder looked at later")
            << QStringLiteral("a/f.txt")
            << QStringList {QStringLiteral("a/f.txt") + suffix, QStringLiteral("b/g.txt") + suffix, QStringLiteral("b/f.txt"), QStringLiteral("a/f.txt")}
            << QStringLiteral("a/f.txt");
    }
    void fileMovedOntoTheNameOfAPlaceholderMovedAwayOverwritesNothing()
    {
        QFETCH(QString, placeholder);
        QFETCH(QStringList, moves);
        QFETCH(QString, file);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        if (placeholder.count(QLatin1Char('/')) > 1) {
            f.serverMkdir(placeholder.section(QLatin1Char('/'), 0, -2));
        }
        f.serverPut(placeholder, "only on the server");
        const QString userFile = QStringLiteral("b") + placeholder.mid(1);
        f.localMkdir(userFile.section(QLatin1Char('/'), 0, -2));
        f.localWrite(userFile, "the user's file");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(placeholder + suffix), QByteArray(" "));
        QCOMPARE(f.serverData(userFile), QByteArray("the user's file"));

        for (int i = 0; i + 1 < moves.size(); i += 2) {
            f.localMove(moves.at(i), moves.at(i + 1));
        }
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QStringList serversOwn;
        QStringList usersOwn;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                const QByteArray data = child->isDir ? QByteArray() : f.serverData(child->path);
                if (data == "only on the server") {
                    serversOwn.append(child->path);
                } else if (data == "the user's file") {
                    usersOwn.append(child->path);
                }
                walk(child);
            }
        };
        walk(f.model.node(SyncTest::user, QString()));
        QVERIFY2(serversOwn.size() == 1, qPrintable(QStringLiteral("the server's file at: %1").arg(serversOwn.join(QStringLiteral(", ")))));
        QCOMPARE(usersOwn, QStringList {file});
        QCOMPARE(f.localData(file), QByteArray("the user's file"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder renamed here during a run, in a folder the server moved: the run leaves the
    // placeholder gone from its place for the next run, and found the renamed one a stray (its
    // source taken by the server's move) and wiped it. The next run found the record without a
    // placeholder and deleted the server's file.
    void placeholderRenamedDuringTheRunInAFolderTheServerMovedKeepsItsFile()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("p"));
        f.serverPut(QStringLiteral("a/f.txt"), "only on the server");
        QVERIFY(f.sync());

        f.serverMkdir(QStringLiteral("a/new"));
        f.serverMove(QStringLiteral("a"), QStringLiteral("p/b"));
        // The folder here is looked at once the listing of "p" comes.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/p")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.localMove(QStringLiteral("a/f.txt") + suffix, QStringLiteral("a/g.txt") + suffix);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));

        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("p/b/g.txt")), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here, then moved again during a run out of a folder looked
    // at later into one looked at before (also the top folder, looked at first): the run saw it
    // nowhere, took it for deleted here and deleted it on the server with the files of its
    // placeholders. Its removal waits for a run that sees where it went.
    void folderOfPlaceholdersMovedTwiceDuringARunKeepsItsFiles_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("into a folder") << QStringLiteral("a-target/fotos ñ");
        QTest::newRow("into the top folder") << QStringLiteral("fotos ñ");
    }
    void folderOfPlaceholdersMovedTwiceDuringARunKeepsItsFiles()
    {
        QFETCH(QString, target);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/data.csv"), "only on the server");
        f.serverMkdir(QStringLiteral("a-target"));
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/Projects 2026"));
        QVERIFY(f.sync());

        // One listing at a time: while that of "docs" is held, "a-target" has been looked at.
        SyncOptions options;
        options._vfs = f.vfs;
        options._parallelNetworkJobs = 1;
        f.makeEngine(options);
        f.localMove(QStringLiteral("deep"), QStringLiteral("docs/Projects 2026/fotos ñ"));
        f.serverPut(QStringLiteral("a-target/new.txt"), "new");
        f.serverPut(QStringLiteral("docs/new.txt"), "new");
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/docs")));
        QStringList discovered;
        QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(),
            [&discovered](const SyncFileItemPtr &item) { discovered.append(item->_file); });
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        QTRY_VERIFY(discovered.contains(QStringLiteral("a-target/new.txt") + suffix));
        f.localMove(QStringLiteral("docs/Projects 2026/fotos ñ"), target);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        QCOMPARE(f.serverData(QStringLiteral("deep/data.csv")), QByteArray("only on the server"));

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(target + QStringLiteral("/data.csv")), QByteArray("only on the server"));
        QCOMPARE(f.localData(target + QStringLiteral("/data.csv") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The same second move made in the first milliseconds of the run, right after the top folder
    // was looked at. The folders it left and entered tell it by their change times, which the
    // kernel takes from its coarse clock, up to a tick behind the precise one: the move looked
    // older than the run, nothing counted as changed during it, and the folder, seen nowhere,
    // was deleted on the server with its placeholders' files. Whether a move falls within the
    // run's first tick is the machine's timing (about one try in three here, each started right
    // after a tick): every try must keep the files.
    void folderOfPlaceholdersMovedInTheFirstTickOfARunKeepsItsFiles()
    {
        const QString target = QStringLiteral("fotos ñ");
        constexpr int tries = 20;
        for (int attempt = 0; attempt < tries; ++attempt) {
            SuffixFolder f;
            f.serverMkdir(QStringLiteral("deep"));
            f.serverPut(QStringLiteral("deep/data.csv"), "only on the server");
            f.serverMkdir(QStringLiteral("docs"));
            f.serverMkdir(QStringLiteral("docs/Projects 2026"));
            f.serverPut(QStringLiteral("z.txt"), "z");
            QVERIFY(f.sync());
            f.localMove(QStringLiteral("deep"), QStringLiteral("docs/Projects 2026/fotos ñ"));

            // The last entry of the top folder: it has been looked at, "docs" not yet.
            bool moved = false;
            QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(), [&](const SyncFileItemPtr &item) {
                if (!moved && item->_file.startsWith(QLatin1String("z.txt"))) {
                    moved = QDir().rename(f.local(QStringLiteral("docs/Projects 2026/fotos ñ")), f.local(target));
                }
            });
            f.server.clearRequests();
            QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
            // Right after the file system's clock ticked, so that the run's start and the move
            // may fall within one tick.
            const auto coarseNow = [] {
                timespec now {};
                clock_gettime(CLOCK_REALTIME_COARSE, &now);
                return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
            };
            for (const qint64 tick = coarseNow(); coarseNow() == tick;) { }
            f.engine->startSync();
            QVERIFY(!finished.isEmpty() || finished.wait(30000));
            QVERIFY(moved);
            QVERIFY(f.server.requests("DELETE").isEmpty());
            QCOMPARE(f.serverData(QStringLiteral("deep/data.csv")), QByteArray("only on the server"));
            if (attempt + 1 < tries) {
                continue;
            }
            for (int run = 0; run < 3; ++run) {
                f.sync();
            }
            QCOMPARE(f.serverData(target + QStringLiteral("/data.csv")), QByteArray("only on the server"));
            QVERIFY(!f.serverExists(QStringLiteral("deep")));
            QCOMPARE(f.localData(target + QStringLiteral("/data.csv") + suffix), QByteArray(" "));
            VERIFY_SUFFIX_IN_SYNC(f);
        }
    }

    // A folder moved here into a folder the server moved away, looked at before that move is
    // known: taken first for a new folder in a folder deleted there, it was removed here as
    // well as moved there; the next run found it gone and deleted it, with the placeholder's
    // file, on the server.
    void folderMovedIntoAFolderTheServerMovedKeepsItsPlaceholders()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("archive"));
        f.serverPut(QStringLiteral("archive/plan.txt"), "plan");
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/deep"));
        f.serverPut(QStringLiteral("x/deep/big.bin"), "only on the server");
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/notes.txt"), "notes");
        QVERIFY(f.sync());

        // Both sides moved a folder onto the same name: "x" is gone here, looked at last.
        f.serverMove(QStringLiteral("archive"), QStringLiteral("x/docs"));
        f.serverMove(QStringLiteral("docs"), QStringLiteral("fotos ñ"));
        f.localMove(QStringLiteral("x/deep"), QStringLiteral("archive/Projects 2026"));
        f.localMove(QStringLiteral("x"), QStringLiteral("fotos ñ"));
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QStringList found;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (child->path.endsWith(QLatin1String("big.bin"))) {
                    found.append(child->path);
                }
                walk(child);
            }
        };
        walk(f.model.node(SyncTest::user, QString()));
        QCOMPARE(found.size(), 1);
        QCOMPARE(f.serverData(found.first()), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder whose record a stopped run never wrote, in a folder then kept here in full
    // (also one the server moved meanwhile, pinned under its old name): the run that finds it
    // brings the file in full. It recorded the placeholder only, and the next run, after the
    // trees had settled, still downloaded the file.
    void placeholderWithoutRecordInAFolderKeptInFullComesInFull_data()
    {
        QTest::addColumn<QString>("folderThere"); // where the server moved the folder, if it did
        QTest::newRow("folder in place") << QString();
        QTest::newRow("folder moved there") << QStringLiteral("x");
    }
    void placeholderWithoutRecordInAFolderKeptInFullComesInFull()
    {
        QFETCH(QString, folderThere);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("p"));
        f.serverMkdir(QStringLiteral("p/deep"));
        f.serverPut(QStringLiteral("p/deep/budget.xlsx"), "only on the server");
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("p/deep/budget.xlsx") + suffix;
        QCOMPARE(f.localData(placeholder), QByteArray(" "));
        // As a run stopped after making it leaves the journal: no record, and the folders above
        // without the server's fresh ETags.
        QVERIFY(f.journal->deleteFileRecord(placeholder));
        QVERIFY(f.journal->schedulePathForRemoteDiscovery(placeholder));

        const QString folder = folderThere.isEmpty() ? QStringLiteral("p") : folderThere;
        if (!folderThere.isEmpty()) {
            f.serverMove(QStringLiteral("p"), folderThere);
        }
        QVERIFY(f.pin(QStringLiteral("p"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(folder + QStringLiteral("/deep/budget.xlsx")), QByteArray("only on the server"));
        QVERIFY(!f.localExists(folder + QStringLiteral("/deep/budget.xlsx") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.snapshot(), settled);
    }

    void fileFoundTheSameAsTheServersInAnOnlineOnlyFolderStaysInFull()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("p"));
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("p"), PinState::OnlineOnly));
        f.localWrite(QStringLiteral("p/f.txt"), "the same on both sides");
        f.serverPut(QStringLiteral("p/f.txt"), "the same on both sides");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("p/f.txt")), QByteArray("the same on both sides"));
        const QStringList rows = f.journalRows();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("p/f.txt")), QByteArray("the same on both sides"));
        QCOMPARE(f.journalRows(), rows);
    }

    // A new file uploaded from a folder kept online only stays in full, also when the server
    // stored it but its answer was lost (over HTTP the request goes again and is refused as
    // a file already there): the run that then finds it on the server records it, and the
    // run after has nothing to do, rather than making it a placeholder.
    void newFileWhoseUploadAnswerWasLostInAnOnlineOnlyFolderStaysInFull_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void newFileWhoseUploadAnswerWasLostInAnOnlineOnlyFolderStaysInFull()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        f.serverMkdir(QStringLiteral("p"));
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("p"), PinState::OnlineOnly));
        f.localWrite(QStringLiteral("p/ß"), "written here");
        DevServer::Fault fault;
        fault.method = "PUT";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/p/ß");
        fault.dropAfterBytes = 0;
        fault.times = 1;
        f.server.addFault(fault);
        QVERIFY(!f.sync());
        QCOMPARE(f.serverData(QStringLiteral("p/ß")), QByteArray("written here"));
        QVERIFY(!f.record(QStringLiteral("p/ß")).isValid());

        if (f.journal->errorBlacklistEntry(QStringLiteral("p/ß")).isValid()) {
            f.expireBlacklistEntry(QStringLiteral("p/ß"));
        }
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("p/ß"))._type, ItemTypeFile);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("p/ß")), QByteArray("written here"));
        QVERIFY(!f.localExists(QStringLiteral("p/ß") + suffix));
        QCOMPARE(f.record(QStringLiteral("p/ß"))._type, ItemTypeFile);
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A changed file of a folder kept online only goes up and then becomes a placeholder in the
    // run its upload asks for. When the server stored it but its answer was lost, the run that
    // finds it there and records it asks for that run just the same: the file does not turn
    // into a placeholder later, in a run nothing asked for.
    void changedFileWhoseUploadAnswerWasLostInAnOnlineOnlyFolderEndsAsItsUpload_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void changedFileWhoseUploadAnswerWasLostInAnOnlineOnlyFolderEndsAsItsUpload()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        const QString file = QStringLiteral("p/ß");
        f.serverMkdir(QStringLiteral("p"));
        f.localMkdir(QStringLiteral("p"));
        f.localWrite(file, "written here first");
        QVERIFY(f.sync());
        QCOMPARE(f.record(file)._type, ItemTypeFile);

        QVERIFY(f.pin(QStringLiteral("p"), PinState::OnlineOnly));
        f.localWrite(file, "changed here");
        DevServer::Fault fault;
        fault.method = "PUT";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/p/ß");
        fault.dropAfterBytes = 0;
        fault.times = 1;
        f.server.addFault(fault);
        QVERIFY(!f.sync());
        QCOMPARE(f.serverData(file), QByteArray("changed here"));
        QVERIFY(f.record(file)._etag != f.model.node(SyncTest::user, file)->etag);

        if (f.journal->errorBlacklistEntry(file).isValid()) {
            f.expireBlacklistEntry(file);
        }
        QVERIFY(f.sync());
        QCOMPARE(f.record(file)._etag, f.model.node(SyncTest::user, file)->etag);
        // The placeholder comes in the run asked for, and the run after has nothing to do.
        QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);
        QVERIFY(f.sync());
        QVERIFY(f.localExists(file + suffix));
        QVERIFY(!f.localExists(file));
        QCOMPARE(f.serverData(file), QByteArray("changed here"));
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QCOMPARE(f.snapshot(), settled);
    }

    // A file in full whose folder was just made online only, moved here or on the server before
    // a run made it a placeholder: the run that carries the move asks for the run that makes it
    // one, and the run after that has nothing to do (vfs seed 7207).
    void fileMovedInFullWhereItIsKeptOnlineOnlyBecomesAPlaceholderInTheRunAskedFor_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("movedHere");
        QTest::newRow("moved here, in process") << Transport::InProcess << true;
        QTest::newRow("moved on the server, in process") << Transport::InProcess << false;
        QTest::newRow("moved here, loopback http") << Transport::Http << true;
        QTest::newRow("moved on the server, loopback http") << Transport::Http << false;
    }
    void fileMovedInFullWhereItIsKeptOnlineOnlyBecomesAPlaceholderInTheRunAskedFor()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, movedHere);
        SuffixFolder f(transport);
        f.serverMkdir(QStringLiteral("p"));
        f.localMkdir(QStringLiteral("p"));
        f.localWrite(QStringLiteral("p/plan.txt"), "written here");
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("p/plan.txt"))._type, ItemTypeFile);

        QVERIFY(f.pin(QStringLiteral("p"), PinState::OnlineOnly));
        if (movedHere) {
            f.localMove(QStringLiteral("p/plan.txt"), QStringLiteral("p/Ümlaut.txt"));
        } else {
            f.serverMove(QStringLiteral("p/plan.txt"), QStringLiteral("p/Ümlaut.txt"));
        }
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("p/Ümlaut.txt")));
        QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("p/Ümlaut.txt") + suffix));
        QVERIFY(!f.localExists(QStringLiteral("p/Ümlaut.txt")));
        QCOMPARE(f.serverData(QStringLiteral("p/Ümlaut.txt")), QByteArray("written here"));
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QCOMPARE(f.snapshot(), settled);
    }

    // The other way round: a placeholder in a folder just pinned to stay here in full, moved
    // before a run brought it in full. The move keeps it a placeholder; the run that carries
    // it asks for the run that brings it in full, which nothing else would start, and the run
    // after that has nothing to do (vfs seed 41222).
    void placeholderMovedWhereItIsKeptInFullComesInFullInTheRunAskedFor_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("movedHere");
        QTest::newRow("moved here, in process") << Transport::InProcess << true;
        QTest::newRow("moved on the server, in process") << Transport::InProcess << false;
        QTest::newRow("moved here, loopback http") << Transport::Http << true;
    }
    void placeholderMovedWhereItIsKeptInFullComesInFullInTheRunAskedFor()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, movedHere);
        SuffixFolder f(transport);
        f.serverMkdir(QStringLiteral("p"));
        f.serverMkdir(QStringLiteral("p/x"));
        f.serverPut(QStringLiteral("p/ñandú.pdf"), "the server's");
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("p/ñandú.pdf") + suffix)._type, ItemTypeVirtualFile);

        QVERIFY(f.pin(QStringLiteral("p"), PinState::AlwaysLocal));
        if (movedHere) {
            f.localMove(QStringLiteral("p/ñandú.pdf") + suffix, QStringLiteral("p/x/ñandú.pdf") + suffix);
        } else {
            f.serverMove(QStringLiteral("p/ñandú.pdf"), QStringLiteral("p/x/ñandú.pdf"));
        }
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("p/x/ñandú.pdf")), QByteArray("the server's"));
        if (f.localExists(QStringLiteral("p/x/ñandú.pdf") + suffix)) {
            QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);
            QVERIFY(f.sync());
        }
        QCOMPARE(f.localData(QStringLiteral("p/x/ñandú.pdf")), QByteArray("the server's"));
        QVERIFY(!f.localExists(QStringLiteral("p/x/ñandú.pdf") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QCOMPARE(f.snapshot(), settled);
    }

    // A folder kept here in full, moved here while the server added a file to it: the run that
    // carries the move up brings the new file in full (the folder's pin goes with it), and the
    // next run has nothing left to do.
    void newServerFileInAFolderKeptInFullAndMovedHereComesInFull_data()
    {
        QTest::addColumn<QString>("below"); // the folder the file comes into, below the moved one
        QTest::newRow("in the moved folder") << QString();
        QTest::newRow("in a folder below it") << QStringLiteral("/docs");
    }
    void newServerFileInAFolderKeptInFullAndMovedHereComesInFull()
    {
        QFETCH(QString, below);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("archive"));
        if (!below.isEmpty()) {
            f.serverMkdir(QStringLiteral("archive") + below);
        }
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("archive"), PinState::AlwaysLocal));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("archive"), QStringLiteral("Ümlaut"));
        f.serverPut(QStringLiteral("archive") + below + QStringLiteral("/new.txt"), "new on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Ümlaut") + below + QStringLiteral("/new.txt")), QByteArray("new on the server"));
        QVERIFY(f.sync());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder kept in full that is deleted here while the server adds a file to it comes back
    // for that file, in full at once: its pin outlives the local delete, and the run after
    // the restoring one has nothing to do (vfs seed 13621).
    void folderKeptInFullDeletedHereWhileTheServerAddsToItComesBackInFull()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/old.txt"), "old");
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("docs"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/old.txt")), QByteArray("old"));

        f.localRemove(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/café.md"), "new on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/café.md")), QByteArray("new on the server"));
        QVERIFY(!f.localExists(QStringLiteral("docs/café.md") + suffix));
        QCOMPARE(*f.vfs->pinState(QStringLiteral("docs")), PinState::AlwaysLocal);
        QVERIFY(f.sync());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // The same for a file in the folder, the folder above just pinned to stay here in full or
    // online only, whose file the server changed: a placeholder came back as a placeholder,
    // and the next run downloaded it (vfs seed 16928).
    void fileInAFolderPinnedAndDeletedHereComesBackAsPinned_data()
    {
        QTest::addColumn<PinState>("pin");
        QTest::newRow("placeholder, pinned in full") << PinState::AlwaysLocal;
        QTest::newRow("file in full, pinned online only") << PinState::OnlineOnly;
    }
    void fileInAFolderPinnedAndDeletedHereComesBackAsPinned()
    {
        QFETCH(PinState, pin);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("P/docs"));
        f.serverPut(QStringLiteral("P/docs/ελληνικά.doc"), "old");
        if (pin == PinState::OnlineOnly) {
            QVERIFY(f.pin(QStringLiteral("P"), PinState::AlwaysLocal));
        }
        QVERIFY(f.sync());

        QVERIFY(f.pin(QStringLiteral("P"), pin));
        f.localRemove(QStringLiteral("P/docs"));
        f.serverPut(QStringLiteral("P/docs/ελληνικά.doc"), "changed on the server");
        QVERIFY(f.sync());
        if (pin == PinState::AlwaysLocal) {
            QCOMPARE(f.localData(QStringLiteral("P/docs/ελληνικά.doc")), QByteArray("changed on the server"));
            QVERIFY(!f.localExists(QStringLiteral("P/docs/ελληνικά.doc") + suffix));
        } else {
            QCOMPARE(f.localData(QStringLiteral("P/docs/ελληνικά.doc") + suffix), QByteArray(" "));
            QVERIFY(!f.localExists(QStringLiteral("P/docs/ελληνικά.doc")));
        }
        QVERIFY(f.sync());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder moved keeps the pins below it, whether the user moved it here or the server
    // moved the folder above it there: what the user set on the folder or on a file in it still
    // holds at the new place (the folder above does not take over), nothing is pinned at the
    // old place, and nothing is hydrated or dehydrated for the move.
    void folderMovedKeepsThePinsBelowIt_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<PinState>("outer");
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<PinState>("pin");
        QTest::addColumn<bool>("placeholder");
        // Here x/sub becomes x/moved. A file written here stays in full in a folder whose own
        // pin lets it, inside a folder kept online only (vfs seed 599).
        QTest::newRow("here: folder pinned inside an online-only folder")
            << false << PinState::OnlineOnly << QStringLiteral("x/sub") << PinState::Unspecified << false;
        QTest::newRow("here: file kept in full inside an online-only folder")
            << false << PinState::OnlineOnly << QStringLiteral("x/sub/f.txt") << PinState::AlwaysLocal << false;
        // A placeholder inside a folder kept in full (vfs seed 590).
        QTest::newRow("here: file made online only inside a folder kept in full")
            << false << PinState::AlwaysLocal << QStringLiteral("x/sub/f.txt") << PinState::OnlineOnly << true;
        // There m, which holds m/x/sub, becomes n.
        QTest::newRow("there: online-only file in a folder kept in full")
            << true << PinState::AlwaysLocal << QStringLiteral("m/x/sub/f.txt") << PinState::OnlineOnly << true;
        QTest::newRow("there: unspecified folder in an online-only folder")
            << true << PinState::OnlineOnly << QStringLiteral("m/x/sub") << PinState::Unspecified << false;
        QTest::newRow("there: file kept in full in an online-only folder")
            << true << PinState::OnlineOnly << QStringLiteral("m/x/sub/f.txt") << PinState::AlwaysLocal << false;
    }

    void folderMovedKeepsThePinsBelowIt()
    {
        QFETCH(bool, onServer);
        QFETCH(PinState, outer);
        QFETCH(QString, pinned);
        QFETCH(PinState, pin);
        QFETCH(bool, placeholder);
        // The pinned folder x, below m when the server moves it.
        const QString above = onServer ? QStringLiteral("m/") : QString();
        const QString sub = above + QStringLiteral("x/sub/");
        SuffixFolder f;
        if (onServer) {
            f.serverMkdir(QStringLiteral("m"));
        }
        f.serverMkdir(above + QStringLiteral("x"));
        f.serverMkdir(above + QStringLiteral("x/sub"));
        f.serverPut(sub + QStringLiteral("f.txt"), "the file");
        f.serverPut(sub + QStringLiteral("other.txt"), "another");
        QVERIFY(f.sync());
        QVERIFY(f.pin(sub + QStringLiteral("f.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(sub + QStringLiteral("f.txt")), QByteArray("the file"));
        QVERIFY(f.pin(above + QStringLiteral("x"), outer));
        QVERIFY(f.pin(pinned, pin));
        for (int run = 0; run < 3 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run) {
            QVERIFY(f.sync());
        }
        QVERIFY(f.sync());
        const QString name = placeholder ? QStringLiteral("f.txt") + suffix : QStringLiteral("f.txt");
        QVERIFY(f.localExists(sub + name));
        const bool otherPlaceholder = f.localExists(sub + QStringLiteral("other.txt") + suffix);
        VERIFY_SUFFIX_IN_SYNC(f);

        if (onServer) {
            f.serverMove(QStringLiteral("m"), QStringLiteral("n"));
        } else {
            f.localMove(QStringLiteral("x/sub"), QStringLiteral("x/moved"));
        }
        const QString moved = onServer ? QStringLiteral("n/x/sub/") : QStringLiteral("x/moved/");
        for (int run = 0; run < 3 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run) {
            QVERIFY(f.sync());
        }
        if (!onServer) {
            QCOMPARE(f.serverData(moved + QStringLiteral("f.txt")), QByteArray("the file"));
        }
        QVERIFY(f.sync());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }
        QVERIFY(f.localExists(moved + name));
        QVERIFY(f.localExists(moved + (otherPlaceholder ? QStringLiteral("other.txt") + suffix : QStringLiteral("other.txt"))));
        if (!placeholder) {
            QCOMPARE(f.localData(moved + QStringLiteral("f.txt")), QByteArray("the file"));
        }
        if (onServer) {
            QCOMPARE(*f.vfs->pinState(QStringLiteral("n/x")), outer);
            const bool filePinned = pinned.endsWith(QLatin1String(".txt"));
            QCOMPARE(*f.vfs->pinState(filePinned ? moved + name : QStringLiteral("n") + pinned.mid(1)), pin);
        } else {
            QCOMPARE(*f.vfs->pinState(moved + name), pin);
        }
        // Nothing is pinned at the old place any more.
        const QByteArray old = onServer ? QByteArray("m") : QByteArray("x/sub");
        const auto pins = f.journal->internalPinStates().rawList();
        QVERIFY(pins);
        for (const auto &entry : *pins) {
            QVERIFY2(!entry.first.startsWith(QByteArray(old + '/')) && entry.first != old, entry.first.constData());
        }
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A file in full made online only and edited before the next run: the edit goes up, and
    // that run asks for the next one, which makes the file a placeholder.
    void fileMadeOnlineOnlyAndEditedGoesUpThenBecomesAPlaceholder()
    {
        SuffixFolder f;
        f.serverPut(QStringLiteral("f.txt"), "first");
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("f.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("f.txt")), QByteArray("first"));

        QVERIFY(f.pin(QStringLiteral("f.txt"), PinState::OnlineOnly));
        f.localWrite(QStringLiteral("f.txt"), "edited here");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("f.txt")), QByteArray("edited here"));
        QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("f.txt") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A file saved into after the run's last look at it and before it is removed for its
    // placeholder: it stays whole at its name, no placeholder beside it, and the run ends
    // with an error for it. The error's blacklist entry holds the unchanged file only: the
    // next run uploads the change at once, and the one after makes the file online only.
    void fileSavedWhileMadeOnlineOnlyGoesUpOnTheNextRun()
    {
        SuffixFolder f;
        f.serverPut(QStringLiteral("f.txt"), "first");
        QVERIFY(f.pin(QString(), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QVERIFY(f.pin(QString(), PinState::Unspecified));
        QVERIFY(f.pin(QStringLiteral("f.txt"), PinState::OnlineOnly));
        bool saved = false;
        const LandingHook hook(f.vfs.data(), [&](const QString &path) {
            if (!saved && path.endsWith(QStringLiteral("f.txt") + suffix)) {
                saved = true;
                f.localWrite(QStringLiteral("f.txt"), "saved while made online only");
            }
        });
        QVERIFY(hook.connected);
        QVERIFY(!f.sync());
        QVERIFY(saved);
        QCOMPARE(f.localData(QStringLiteral("f.txt")), QByteArray("saved while made online only"));
        QVERIFY(!f.localExists(QStringLiteral("f.txt") + suffix));
        const auto failed = f.completed(QStringLiteral("f.txt"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QCOMPARE(f.serverData(QStringLiteral("f.txt")), QByteArray("first"));

        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("f.txt")), QByteArray("saved while made online only"));
        QCOMPARE(f.localData(QStringLiteral("f.txt")), QByteArray("saved while made online only"));
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("f.txt")));
        QCOMPARE(f.localData(QStringLiteral("f.txt") + suffix), QByteArray(" "));
        QVERIFY(!f.journal->errorBlacklistEntry(QStringLiteral("f.txt")).isValid());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder whose file is downloaded, saved into after the run's last look at it and
    // before it is removed: the save stays whole at the placeholder's name, next to the
    // downloaded file, with nothing hidden left over. Left alone, the placeholder goes.
    void placeholderSavedIntoWhileItsFileDownloadsIsKept_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("saved into") << true;
        QTest::newRow("left alone") << false;
    }
    void placeholderSavedIntoWhileItsFileDownloadsIsKept()
    {
        QFETCH(bool, save);
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("top.txt") + suffix;
        QVERIFY(f.pin(placeholder, PinState::AlwaysLocal));
        bool saved = false;
        QObject::connect(f.engine.get(), &SyncEngine::started, f.engine.get(), [&] {
            const auto propagator = f.engine->getPropagator();
            // Told just before the placeholder is removed, after the look at it.
            QObject::connect(propagator.data(), &FerrowPropagator::touchedFile, propagator.data(), [&](const QString &path) {
                if (save && !saved && path == f.local(placeholder)) {
                    saved = true;
                    f.localWrite(placeholder, "saved into the placeholder");
                }
            });
        });
        f.sync();
        QCOMPARE(saved, save);
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        const QStringList entries = QDir(f.localPath).entryList(QStringList{QStringLiteral("*top.txt*")}, QDir::Files | QDir::Hidden);
        if (!save) {
            QCOMPARE(entries, QStringList{QStringLiteral("top.txt")});
            return;
        }
        QCOMPARE(f.localData(placeholder), QByteArray("saved into the placeholder"));
        QCOMPARE(entries, (QStringList{QStringLiteral("top.txt"), placeholder}));
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("top"));
    }

    void placeholderRenamedWithoutItsSuffixNeverOverwritesTheServerFile()
    {
        // The user drops the suffix while renaming: the one-byte placeholder
        // must not be uploaded over the server's file.
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        f.localMove(QStringLiteral("top.txt") + suffix, QStringLiteral("plain.txt"));
        f.server.clearRequests();
        f.sync();
        f.sync();
        for (const auto &request : f.server.requests("PUT")) {
            QVERIFY2(request.body != " ", qPrintable(request.path));
        }
        // It travels as a move, and the placeholder takes its suffix back.
        QCOMPARE(f.serverData(QStringLiteral("plain.txt")), QByteArray("top"));
        QCOMPARE(f.localData(QStringLiteral("plain.txt") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder renamed here without its suffix gets it back before its move goes to the
    // server. A file the user saves under the name with the suffix after the run found that
    // name free is the user's: it is neither replaced nor uploaded over the server's file,
    // and the server keeps its file.
    void fileSavedWhereARenamedPlaceholderTakesItsSuffixBackIsKept_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void fileSavedWhereARenamedPlaceholderTakesItsSuffixBackIsKept()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        f.localMove(QStringLiteral("top.txt") + suffix, QStringLiteral("plain.txt"));
        const QString target = QStringLiteral("plain.txt") + suffix;
        bool saved = false;
        QObject::connect(f.engine.get(), &SyncEngine::started, f.engine.get(), [&] {
            const auto propagator = f.engine->getPropagator();
            // Told just before the local move, after the look at its target.
            QObject::connect(propagator.data(), &FerrowPropagator::touchedFile, propagator.data(), [&](const QString &path) {
                if (!saved && path == f.local(target)) {
                    saved = true;
                    f.localWrite(target, "saved here meanwhile");
                }
            });
        });
        f.server.clearRequests();
        QVERIFY(!f.sync());
        QVERIFY(saved);
        QCOMPARE(f.localData(target), QByteArray("saved here meanwhile"));
        QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);
        f.sync();
        f.sync();
        QCOMPARE(f.localData(target), QByteArray("saved here meanwhile"));
        for (const auto &request : f.server.requests("PUT")) {
            QVERIFY2(request.body != " ", qPrintable(request.path));
        }
        QVERIFY(f.serverExists(QStringLiteral("top.txt")) || f.serverExists(QStringLiteral("plain.txt")));
        QCOMPARE(f.serverData(f.serverExists(QStringLiteral("top.txt")) ? QStringLiteral("top.txt") : QStringLiteral("plain.txt")),
            QByteArray("top"));
    }

    // A folder of placeholders renamed here inside a folder the server renamed, its MOVE
    // refused: it goes back to its old name below the folder's new one, its placeholders
    // still standing for the server's files, which nothing deletes later.
    void folderRenamedInsideAFolderTheServerRenamedGoesBackWhenTheMoveIsRefused_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void folderRenamedInsideAFolderTheServerRenamedGoesBackWhenTheMoveIsRefused()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        const QByteArray data(34678, 'p');
        f.serverMkdir(QStringLiteral("Ümlaut"));
        f.serverMkdir(QStringLiteral("Ümlaut/archive"));
        f.serverPut(QStringLiteral("Ümlaut/archive/plan.txt"), data);
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("/plan.txt") + suffix;

        f.serverMove(QStringLiteral("Ümlaut"), QStringLiteral("中文"));
        f.localMove(QStringLiteral("Ümlaut/archive"), QStringLiteral("Ümlaut/fotos ñ"));
        f.failRequests("MOVE", QStringLiteral("/remote.php/dav/files/alice/中文/archive"), 503);
        QVERIFY(!f.sync());
        QVERIFY(f.localExists(QStringLiteral("中文/archive") + placeholder));
        QVERIFY(!f.localExists(QStringLiteral("中文/fotos ñ")));
        QCOMPARE(f.record(QStringLiteral("中文/archive") + placeholder)._fileSize, qint64(data.size()));

        f.journal->wipeErrorBlacklist();
        f.localMove(QStringLiteral("中文/archive"), QStringLiteral("中文/fotos ñ"));
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("中文/fotos ñ/plan.txt")), data);
        QVERIFY(f.localExists(QStringLiteral("中文/fotos ñ") + placeholder));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here out of a folder deleted here, its MOVE refused and
    // then skipped for that error: while the move has not reached the server, the folder it
    // left stays there, or its deletion takes the files the placeholders stand for along.
    void folderOfPlaceholdersWhoseMoveIsSkippedKeepsItsFiles_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void folderOfPlaceholdersWhoseMoveIsSkippedKeepsItsFiles()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        const QByteArray data(1454, 'r');
        f.serverMkdir(QStringLiteral("fotos ñ"));
        f.serverMkdir(QStringLiteral("fotos ñ/archive"));
        f.serverPut(QStringLiteral("fotos ñ/archive/report 2026.odt"), data);
        f.serverMkdir(QStringLiteral("Ümlaut"));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("fotos ñ/archive"), QStringLiteral("Ümlaut/archive"));
        f.localRemove(QStringLiteral("fotos ñ"));
        f.failRequests("MOVE", QStringLiteral("/remote.php/dav/files/alice/fotos ñ/archive"), 500);
        QVERIFY(!f.sync());
        // The next run skips the refused move for a while: the folder stays on the server.
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("fotos ñ/archive/report 2026.odt")), data);

        f.journal->wipeErrorBlacklist();
        for (int run = 0; run < 2; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("Ümlaut/archive/report 2026.odt")), data);
        QVERIFY(f.localExists(QStringLiteral("Ümlaut/archive/report 2026.odt") + suffix));
        QVERIFY(!f.serverExists(QStringLiteral("fotos ñ")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here into a folder the server deleted (looked at after
    // the old place), and the folder above its old place deleted here: the folder stays on the server at its old place,
    // and so do the folders above it, or the deletion of one there takes the files the
    // placeholders stood for along.
    void folderOfPlaceholdersMovedIntoAFolderDeletedThereKeepsItsFiles_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void folderOfPlaceholdersMovedIntoAFolderDeletedThereKeepsItsFiles()
    {
        QFETCH(Transport, transport);
        SuffixFolder f(transport);
        const QByteArray data(833, 'e');
        f.serverMkdir(QStringLiteral("archive"));
        f.serverMkdir(QStringLiteral("archive/docs"));
        f.serverMkdir(QStringLiteral("archive/docs/inner"));
        f.serverPut(QStringLiteral("archive/docs/inner/ελληνικά.doc"), data);
        f.serverMkdir(QStringLiteral("zeta"));
        f.serverMkdir(QStringLiteral("zeta/docs"));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("archive/docs/inner"), QStringLiteral("zeta/docs/中文"));
        f.localRemove(QStringLiteral("archive/docs"));
        f.serverRemove(QStringLiteral("zeta/docs"));
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("archive/docs/inner/ελληνικά.doc")), data);
        QVERIFY(f.localExists(QStringLiteral("archive/docs/inner/ελληνικά.doc") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here into a folder that is new here (made, or moved in from elsewhere
    // in the folder), below a folder the server deleted: the new folder goes to the trash as a
    // whole, and what it holds is never looked at one by one. The placeholder's old place,
    // looked at first, was taken for deleted here, and its file was deleted on the server
    // (agitation vfs seed 9077, round 10).
    void placeholderMovedBelowANewFolderInAFolderDeletedThereKeepsItsFile_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("newFolder"); // below "s", where the placeholder goes
        QTest::addColumn<QString>("movedFrom"); // a folder of "s" moved to newFolder; empty: made here
        QTest::newRow("made here") << Transport::InProcess << QStringLiteral("s/new") << QString();
        QTest::newRow("made here, deeper") << Transport::InProcess << QStringLiteral("s/new/inner") << QString();
        QTest::newRow("moved in the folder") << Transport::InProcess << QStringLiteral("s/deep") << QStringLiteral("s/sub");
        QTest::newRow("moved in the folder, loopback http") << Transport::Http << QStringLiteral("s/deep") << QStringLiteral("s/sub");
    }
    void placeholderMovedBelowANewFolderInAFolderDeletedThereKeepsItsFile()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, newFolder);
        QFETCH(QString, movedFrom);

        SuffixFolder f(transport);
        const QByteArray data(1754, 'g');
        f.serverMkdir(QStringLiteral("a"));
        f.serverPut(QStringLiteral("a/ελληνικά.doc"), data);
        f.serverMkdir(QStringLiteral("s"));
        f.serverMkdir(QStringLiteral("s/sub"));
        f.serverPut(QStringLiteral("s/sub/old.txt"), "old");
        QVERIFY(f.sync());

        if (movedFrom.isEmpty()) {
            f.localMkdir(QStringLiteral("s/new"));
            f.localMkdir(newFolder);
        } else {
            f.localMove(movedFrom, newFolder);
        }
        f.localMove(QStringLiteral("a/ελληνικά.doc") + suffix, newFolder + QStringLiteral("/café.md") + suffix);
        f.serverRemove(QStringLiteral("s"));
        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("a/ελληνικά.doc")), data);
        QVERIFY(f.localExists(QStringLiteral("a/ελληνικά.doc") + suffix));
        QVERIFY(!f.serverExists(QStringLiteral("s")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderBackFromAFailedMoveStillStandsForTheServerFile()
    {
        // The server refuses the move of a placeholder: it goes back to its name, and
        // its record still tells the server file's size, so that a later download
        // expects what the server sends.
        SuffixFolder f;
        const QByteArray data(1339, 'z');
        f.serverPut(QStringLiteral("z-last"), data);
        QVERIFY(f.sync());
        const QString name = QStringLiteral("z-last") + suffix;
        f.localMove(name, QStringLiteral("photo.jpg") + suffix);
        f.failRequests("MOVE", QStringLiteral("/remote.php/dav/files/alice/z-last"), 507);
        QVERIFY(!f.sync());
        QCOMPARE(f.localData(name), QByteArray(" "));
        QCOMPARE(f.record(name)._fileSize, qint64(data.size()));
        QCOMPARE(f.record(name)._checksumHeader, f.model.node(SyncTest::user, QStringLiteral("z-last"))->checksum);

        QVERIFY(f.pin(name, PinState::AlwaysLocal));
        f.journal->wipeErrorBlacklist();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("z-last")), data);
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderRenamedInAFolderPutBackStillStandsForTheServerFile()
    {
        // A placeholder renamed in a folder renamed here, and the folder's move fails on the
        // server: the folder goes back under its old name, the placeholder in it under its new
        // one. It still stands for the server's file: the next run renames that file there,
        // and once it is deleted here the file goes on the server, as the user asked
        // (agitation vfs seed 42262, round 6).
        SuffixFolder f;
        const QByteArray data(2751, 'c');
        f.serverMkdir(QStringLiteral("p"));
        f.serverPut(QStringLiteral("p/café.md"), data);
        QVERIFY(f.sync());
        f.localMove(QStringLiteral("p/café.md") + suffix, QStringLiteral("p/ελληνικά.doc") + suffix);
        f.localMove(QStringLiteral("p"), QStringLiteral("fotos ñ"));
        f.failRequests("MOVE", QStringLiteral("/remote.php/dav/files/alice/p"), 500);
        QVERIFY(!f.sync());
        QVERIFY(!f.localExists(QStringLiteral("fotos ñ")));
        QCOMPARE(f.localData(QStringLiteral("p/ελληνικά.doc") + suffix), QByteArray(" "));

        f.journal->wipeErrorBlacklist();
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("p/café.md")));
        QCOMPARE(f.serverData(QStringLiteral("p/ελληνικά.doc")), data);
        VERIFY_SUFFIX_IN_SYNC(f);

        f.localRemove(QStringLiteral("p/ελληνικά.doc") + suffix);
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("p/ελληνικά.doc")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void pinnedPlaceholderOfAFileChangedThereDownloadsTheNewVersion()
    {
        // The file grew on the server since the placeholder was made: the download
        // the pin asks for expects the new size, not the one the journal held.
        SuffixFolder f;
        f.serverPut(QStringLiteral("grows.txt"), "small");
        QVERIFY(f.sync());
        const QByteArray bigger(5000, 'g');
        f.serverPut(QStringLiteral("grows.txt"), bigger);
        QVERIFY(f.pin(QStringLiteral("grows.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("grows.txt")), bigger);
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void writingIntoAPlaceholderLosesNothing()
    {
        // Text typed into a placeholder is neither uploaded over the server's
        // file nor thrown away when the file is downloaded.
        SuffixFolder f;
        f.serverPut(QStringLiteral("top.txt"), "top");
        QVERIFY(f.sync());
        const QString name = QStringLiteral("top.txt") + suffix;
        f.localWrite(name, "typed into the placeholder");
        f.sync();
        QCOMPARE(f.localData(name), QByteArray("typed into the placeholder"));
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("top"));

        QVERIFY(f.pin(name, PinState::AlwaysLocal));
        f.sync();
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        QCOMPARE(f.localData(name), QByteArray("typed into the placeholder"));
        QCOMPARE(f.serverData(QStringLiteral("top.txt")), QByteArray("top"));
        QVERIFY(!f.serverExists(name));
    }

    void staleRowsAreRemovedAtStart()
    {
        SuffixFolder f;
        fillSampleServerTree(f);
        QVERIFY(f.sync());

        // A row of an ordinary file whose name carries the suffix, as another
        // mode may have left it; rows of placeholders are kept.
        SyncJournalFileRecord stale;
        stale._path = QByteArray("a/old.txt") + suffix.toUtf8();
        stale._type = ItemTypeFile;
        stale._etag = "stale";
        stale._fileId = "999";
        stale._modtime = 1700000000;
        stale._remotePerm = RemotePermissions::fromDbValue("WDNVR");
        QVERIFY(f.journal->setFileRecord(stale));
        const QStringList rowsBefore = f.snapshot().filter(QStringLiteral("row "));

        f.startVfs();
        QVERIFY(!f.record(QString::fromUtf8(stale._path)).isValid());
        QCOMPARE(f.record(QStringLiteral("a/x.txt") + suffix)._type, ItemTypeVirtualFile);
        QCOMPARE(f.snapshot().filter(QStringLiteral("row ")).size(), rowsBefore.size() - 1);
        QVERIFY(f.sync());
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void placeholderNeverReplacesAUserFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("onServer");
        QTest::newRow("empty, server file") << QByteArray() << true;
        QTest::newRow("one byte, server file") << QByteArray("x") << true;
        QTest::newRow("two bytes, server file") << QByteArray("xy") << true;
        QTest::newRow("one byte, no server file") << QByteArray("x") << false;
    }

    void placeholderNeverReplacesAUserFile()
    {
        // A file of the user's own that has the name the placeholder of a
        // server file would get: it is not taken for that placeholder, so it
        // is neither overwritten nor wiped, also not when the file is pinned
        // to be downloaded.
        QFETCH(QByteArray, content);
        QFETCH(bool, onServer);
        SuffixFolder f;
        if (onServer) {
            f.serverPut(QStringLiteral("report.txt"), "server report");
        }
        const QString name = QStringLiteral("report.txt") + suffix;
        f.localWrite(name, content);
        const qint64 mtime = f.localMtime(name);
        f.sync();
        QVERIFY(f.vfs->setPinState(name, PinState::AlwaysLocal));
        f.sync();
        f.sync();
        QCOMPARE(f.localData(name), content);
        QCOMPARE(f.localMtime(name), mtime);
        QVERIFY(!f.record(name).isValid());
        if (onServer) {
            QCOMPARE(f.serverData(QStringLiteral("report.txt")), QByteArray("server report"));
            // The user learns why the server file has no placeholder.
            const auto item = f.completed(QStringLiteral("report.txt"));
            QVERIFY(item);
            QCOMPARE(item->_status, SyncFileItem::FileIgnored);
            QVERIFY2(item->details()._errorString.contains(QLatin1String("placeholder name")), qPrintable(item->details()._errorString));
        }
        QVERIFY(!f.serverExists(name));
    }

    void placeholdersOutliveALostJournal()
    {
        // The placeholders stay when the journal is lost: the next run takes
        // them back as the server files' placeholders, without downloading,
        // re-creating or wiping anything.
        SuffixFolder f;
        fillSampleServerTree(f);
        QVERIFY(f.sync());
        f.engine.reset();
        f.vfs.reset();
        const QString dbPath = f.journal->databaseFilePath();
        f.journal.reset();
        QVERIFY(QFile::remove(dbPath));
        f.journal = std::make_unique<SyncJournalDb>(dbPath);
        f.startVfs();
        QVERIFY(f.vfs->setPinState(QString(), PinState::Unspecified));
        const qint64 mtime = f.localMtime(QStringLiteral("a/x.txt") + suffix);

        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.localMtime(QStringLiteral("a/x.txt") + suffix), mtime);
        QCOMPARE(f.record(QStringLiteral("a/x.txt") + suffix)._type, ItemTypeVirtualFile);
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    void strayPlaceholderIsWiped()
    {
        // A placeholder without a journal row and without a server file (the
        // file was deleted while the journal was lost) only stands for nothing.
        SuffixFolder f;
        f.localWrite(QStringLiteral("old.txt") + suffix, " ");
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("old.txt") + suffix));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder without record in a folder the server deleted (a crash took the record of
    // its move, which the server had done) goes: it was removed at its name without the
    // suffix, where nothing was, and in a folder kept here for a conflict copy in it every run
    // removed it again (crashing vfs seed 1037 never settled).
    void strayPlaceholderInAFolderDeletedThereGoes()
    {
        SuffixFolder f;
        SyncOptions options;
        options._vfs = f.vfs;
        options._moveFilesToTrash = true;
        f.makeEngine(options);
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/a"), "on the server");
        QVERIFY(f.sync());
        const QString conflictCopy = QStringLiteral("docs/b (conflicted copy 2026-12-13 100226).txt");
        f.localWrite(conflictCopy, "kept here only");
        QVERIFY(f.sync());
        f.localMove(QStringLiteral("docs/a") + suffix, QStringLiteral("docs/notes.txt") + suffix);
        f.serverMove(QStringLiteral("docs/a"), QStringLiteral("docs/notes.txt"));
        f.serverRemove(QStringLiteral("docs"));

        f.sync();
        QVERIFY(!f.localExists(QStringLiteral("docs/notes.txt") + suffix));
        QCOMPARE(f.localData(conflictCopy), QByteArray("kept here only"));
        const QStringList settled = f.snapshot();
        f.server.clearRequests();
        f.sync();
        QCOMPARE(f.snapshot(), settled);
        QVERIFY(f.server.requests("DELETE").isEmpty());
        for (const auto &item : std::as_const(f.completedItems))
            QVERIFY2(item->_instruction != LODIX_INSTRUCTION_REMOVE, qPrintable(item->_file));
    }

    // A placeholder whose record a crash took, in a folder whose ETag the journal still holds
    // (the folder is not listed again): wiped as a stray one, its file never came back, and
    // the runs never settled (crashing vfs seed 3500). It stays, and the folder is listed.
    void placeholderWithoutRecordInAFolderNotListedStays()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/a"), "only on the server");
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("docs/a") + suffix;
        QVERIFY(f.journal->deleteFileRecord(placeholder));

        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(placeholder), QByteArray(" "));
        QCOMPARE(f.serverData(QStringLiteral("docs/a")), QByteArray("only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder given its file's new time on the server, and a crash before both the time
    // and the record were on the disk: the one kept the old time, the other the new. The user's
    // move of the placeholder afterwards was taken for a deletion of the file on the server
    // (and the placeholder at its new name for a stray one): the version was lost (crashing vfs
    // seed 1107).
    void placeholderMovedAfterACrashBetweenItsTimeAndItsRecordKeepsItsFile_data()
    {
        QTest::addColumn<bool>("recordKeptTheOldTime");
        QTest::newRow("the placeholder kept the old time") << false;
        QTest::newRow("the record kept the old time") << true;
    }

    void placeholderMovedAfterACrashBetweenItsTimeAndItsRecordKeepsItsFile()
    {
        QFETCH(bool, recordKeptTheOldTime);
        SuffixFolder f;
        auto fs = crashFileSystemOver(f);
        if (!fs->isMounted())
            QSKIP("no FUSE here");
        const QString placeholder = QStringLiteral("café.md") + suffix;
        f.serverPut(QStringLiteral("café.md"), "first version");
        QVERIFY(f.sync());
        const SyncJournalFileRecord before = f.record(placeholder);

        const QByteArray second("second version, on the server only");
        f.serverPut(QStringLiteral("café.md"), second);
        QVERIFY(f.sync());
        QCOMPARE(f.localMtime(placeholder), f.serverMtime(QStringLiteral("café.md")));
        if (recordKeptTheOldTime) {
            // The journal's commit is lost, the placeholder's time was written back.
            QVERIFY(f.journal->setFileRecord(before));
        } else {
            // The journal (beside the folder) keeps its commit; the folder's disk loses power
            // before the placeholder's time was written back.
            QVERIFY(fs->crash());
            fs->unmount();
            fs = crashFileSystemOver(f);
            QVERIFY(fs->isMounted());
            QCOMPARE(f.localMtime(placeholder), before._modtime);
        }
        QVERIFY(f.localMtime(placeholder) != f.record(placeholder)._modtime);

        f.server.clearRequests();
        f.localMove(placeholder, QStringLiteral("ñandú.pdf") + suffix);
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        const QString kept = f.serverExists(QStringLiteral("ñandú.pdf")) ? QStringLiteral("ñandú.pdf") : QStringLiteral("café.md");
        QCOMPARE(f.serverData(kept), second);
        QCOMPARE(f.localData(kept + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here, after the run looked, onto the name where the server just
    // moved another file: the server file's new placeholder must not replace it. Replaced,
    // the moved placeholder's file had no placeholder left, and the next run deleted it on
    // the server. Both stay, each with its own placeholder.
    void placeholderMovedOntoTheNameOfAServerMoveDuringTheRunStays()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("y"));
        f.serverPut(QStringLiteral("x/a.txt"), "a, only on the server");
        f.serverPut(QStringLiteral("y/b.txt"), "b, only on the server");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("y/b.txt"), QStringLiteral("x/t.txt"));
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&f](SyncFileItemVector &) { f.localMove(QStringLiteral("x/a.txt") + suffix, QStringLiteral("x/t.txt") + suffix); },
            Qt::SingleShotConnection);
        f.sync();
        for (int run = 0; run < 3; ++run)
            f.sync();
        QCOMPARE(f.serverData(QStringLiteral("x/t.txt")) + f.serverData(QStringLiteral("x/a.txt")),
            QByteArray("b, only on the server") + QByteArray("a, only on the server"));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A folder of placeholders moved here during the run onto the name of a folder new on the
    // server, one of its placeholders deleted: the run's mkdir of that name found the moved
    // folder and took it for the server's, so the journal held two folders of one inode. No run
    // could see the move, and the old place's removal (of the deleted placeholder's file) waited
    // in every run, each saying "done", the trees apart for good. The mkdir leaves it; the next
    // runs take the two for one folder, move what came along on the server, remove what is left
    // of the old place there, and settle.
    void folderMovedOntoTheNameOfANewServerFolderDuringTheRunSettles()
    {
        SuffixFolder f;
        for (const auto &folder : {QStringLiteral("fotos ñ"), QStringLiteral("fotos ñ/x"), QStringLiteral("Projects 2026"),
                 QStringLiteral("Projects 2026/fotos ñ")})
            f.serverMkdir(folder);
        f.serverPut(QStringLiteral("fotos ñ/x/photo (1).jpg"), "only on the server");
        f.serverPut(QStringLiteral("fotos ñ/x/plan.v2.txt"), "deleted here");
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("fotos ñ/x/notes.txt"), "written here");
        QVERIFY(f.sync());

        const QString deep = QStringLiteral("Projects 2026/fotos ñ/deep");
        f.serverMkdir(deep);
        f.serverPut(deep + QStringLiteral("/ñandú.pdf"), "new on the server");
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&](SyncFileItemVector &) {
                f.localRemove(QStringLiteral("fotos ñ/x/plan.v2.txt") + suffix);
                f.localMove(QStringLiteral("fotos ñ/x"), deep);
            },
            Qt::SingleShotConnection);
        f.sync();
        const auto mkdir = f.completed(deep);
        QVERIFY(mkdir);
        QCOMPARE(int(mkdir->_status), int(SyncFileItem::SoftError));
        QVERIFY(!f.record(deep).isValid());
        QVERIFY(f.engine->isAnotherSyncNeeded() != NoFollowUp);

        for (int run = 0; run < 4; ++run)
            f.sync();
        VERIFY_SUFFIX_IN_SYNC(f);
        QCOMPARE(f.engine->isAnotherSyncNeeded(), NoFollowUp);
        QVERIFY(!f.serverExists(QStringLiteral("fotos ñ/x")));
        QCOMPARE(f.serverData(deep + QStringLiteral("/photo (1).jpg")), QByteArray("only on the server"));
        QCOMPARE(f.serverData(deep + QStringLiteral("/notes.txt")), QByteArray("written here"));
        QCOMPARE(f.serverData(deep + QStringLiteral("/ñandú.pdf")), QByteArray("new on the server"));
        const QStringList settled = f.snapshot();
        QVERIFY(f.sync());
        QCOMPARE(f.snapshot(), settled);
    }

    // A folder of placeholders moved into a folder this client does not sync: the files they
    // stand for are on the server alone, so the folder stays there, and each run says why. (It
    // said "done", with the folder on the server only, run after run.)
    void folderOfPlaceholdersMovedIntoAFolderNotSyncedIsReported()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/a.txt"), "only on the server");
        QVERIFY(f.sync());

        f.engine->excludedFiles().addManualExclude(QStringLiteral("not synced"));
        f.localMkdir(QStringLiteral("not synced"));
        f.localMove(QStringLiteral("x"), QStringLiteral("not synced/x"));
        for (int run = 0; run < 2; ++run) {
            QVERIFY(f.sync());
            const auto item = f.completed(QStringLiteral("x"));
            QVERIFY(item);
            QCOMPARE(int(item->_status), int(SyncFileItem::FileIgnored));
            QVERIFY2(item->details()._errorString.contains(QStringLiteral("not synced/x")), qPrintable(item->details()._errorString));
        }
        QCOMPARE(f.serverData(QStringLiteral("x/a.txt")), QByteArray("only on the server"));
    }

    // A folder moved here onto the name of a recorded folder that went where this run does not
    // look (into a folder the server deleted): the folder is matched to its record by its inode,
    // and it is not that folder. Taken for it, the recorded folder's files were deleted on the
    // server as missing here, the placeholders it brought were wiped, and its old place was
    // deleted there too: nothing of either folder's files may go.
    void folderMovedOntoTheNameOfAnotherRecordedFolderLosesNothing()
    {
        SuffixFolder f;
        for (const auto &folder : {QStringLiteral("top"), QStringLiteral("top/P"), QStringLiteral("top/Q"), QStringLiteral("top/D")})
            f.serverMkdir(folder);
        f.serverPut(QStringLiteral("top/P/p.txt"), "p, only on the server");
        f.serverPut(QStringLiteral("top/Q/q.txt"), "q, only on the server");
        f.serverPut(QStringLiteral("top/D/d.txt"), "d");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("top/P"), QStringLiteral("top/D/P"));
        f.localMove(QStringLiteral("top/Q"), QStringLiteral("top/P"));
        f.serverRemove(QStringLiteral("top/D"));
        for (int run = 0; run < 4; ++run)
            f.sync();
        QStringList contents;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (child->isDir)
                    walk(child);
                else
                    contents << QString::fromUtf8(f.model.readFile(SyncTest::user, child));
            }
        };
        walk(f.model.node(SyncTest::user, QString()));
        QVERIFY2(contents.contains(QStringLiteral("p, only on the server")), qPrintable(contents.join(QLatin1Char(','))));
        QVERIFY2(contents.contains(QStringLiteral("q, only on the server")), qPrintable(contents.join(QLatin1Char(','))));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder's file downloaded in full by a run stopped before it recorded that (the
    // journal still names the placeholder, as being fetched), in a folder the server deleted:
    // the file is the server's as recorded, and goes with its folder. Unknown, it kept the
    // folder here, and every run tried to remove it again.
    void fileFetchedButUnrecordedGoesWithAFolderTheServerDeleted()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverPut(QStringLiteral("docs/sub/f.txt"), "only on the server");
        QVERIFY(f.sync());

        // What a download of the placeholder leaves when the run is killed before its record.
        const QString placeholder = QStringLiteral("docs/sub/f.txt") + suffix;
        auto record = f.record(placeholder);
        QVERIFY(record.isValid());
        record._type = ItemTypeVirtualFileDownload;
        QVERIFY(f.journal->setFileRecord(record));
        f.localRemove(placeholder);
        f.localWrite(QStringLiteral("docs/sub/f.txt"), "only on the server");
        QVERIFY(FileSystem::setModTime(f.local(QStringLiteral("docs/sub/f.txt")), record._modtime));

        f.serverRemove(QStringLiteral("docs/sub"));
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("docs/sub")));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder deleted here after the run listed its folder, while the server changed its
    // file: the run's look-up of the placeholder fails, and it records nothing. Recorded, the
    // server's new version stood for a file deleted here, and the next run deleted it there.
    void placeholderDeletedWhileTheServersChangeIsRecordedKeepsTheChange()
    {
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/a.txt"), "a");
        QVERIFY(f.sync());

        f.serverPut(QStringLiteral("docs/a.txt"), "newer on the server");
        // The folder's listing waits on the server until its local listing is done; then the
        // placeholder goes.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/docs")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        f.localRemove(QStringLiteral("docs/a.txt") + suffix);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));

        f.server.clearRequests();
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("docs/a.txt")), QByteArray("newer on the server"));
        QCOMPARE(f.localData(QStringLiteral("docs/a.txt") + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

    // A placeholder moved here (alone, or with its folder) and gone from its new place before
    // the run's MOVE is recorded (deleted, or wiped as a stray after a second move): the look-up
    // of the file at its new place fails, and the run records nothing there. Recorded, the next
    // run took it for deleted here and deleted the file on the server; as for a placeholder
    // deleted during a run that took in a change of the server, the file comes back.
    void placeholderGoneWhileItsMoveGoesUpComesBack_data()
    {
        QTest::addColumn<QString>("from"); // moved here before the run
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("placeholder"); // where the placeholder is then, gone during the run
        QTest::newRow("placeholder renamed") << QStringLiteral("docs/sub/p.txt") + suffix << QStringLiteral("docs/sub/r.txt") + suffix
                                             << QStringLiteral("docs/sub/r.txt");
        QTest::newRow("its folder renamed") << QStringLiteral("docs/sub") << QStringLiteral("docs/moved") << QStringLiteral("docs/moved/p.txt");
    }
    void placeholderGoneWhileItsMoveGoesUpComesBack()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, placeholder);
        SuffixFolder f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverPut(QStringLiteral("docs/sub/p.txt"), "only on the server");
        QVERIFY(f.sync());

        f.localMove(from, to);
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&](SyncFileItemVector &) { f.localRemove(placeholder + suffix); }, Qt::SingleShotConnection);
        f.sync();
        QCOMPARE(f.serverData(placeholder), QByteArray("only on the server"));
        f.server.clearRequests();
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(placeholder), QByteArray("only on the server"));
        QCOMPARE(f.localData(placeholder + suffix), QByteArray(" "));
        VERIFY_SUFFIX_IN_SYNC(f);
    }

private:
    // The crash file system over the folder, its image beside it (mounted again, it brings
    // back what the crash kept).
    static std::unique_ptr<CrashFsMount> crashFileSystemOver(const SuffixFolder &f)
    {
        return std::make_unique<CrashFsMount>(f.tempDir.filePath(QStringLiteral("image")), f.localPath.chopped(1));
    }

    // Starts a run that holds an upload back, so that the placeholder's deletion comes after
    // discovery took in its file's server edit; the run goes on once it is deleted.
    static void deletePlaceholderAfterDiscovery(SuffixFolder &f, const QString &placeholder)
    {
        f.localWrite(QStringLiteral("up.txt"), "made here");
        DevServer::Fault hold;
        hold.method = "PUT";
        hold.path = QStringLiteral("/remote.php/dav/files/alice/up.txt");
        hold.holdBack = true;
        hold.times = 1;
        f.server.addFault(hold);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.localRemove(placeholder);
        f.server.releaseAllHeld();
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSuffixVirtualFilesRuns)
#include "test_suffix_virtual_files_runs.moc"
