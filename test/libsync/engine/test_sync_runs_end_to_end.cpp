// Whole sync runs against the development server, in process and over
// loopback HTTP: real files, the real journal, the real server. After every
// run both trees and the journal must agree.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/ferrowpropagator.h"

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

class TestSyncRunsEndToEnd : public QObject
{
    Q_OBJECT

    static void addTransports()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Transport>();
    }

    void initialDownloadOfATree_data() { addTransports(); }
    void initialDownloadOfATree()
    {
        QFETCH(Transport, transport);
        SyncFixture f(transport);
        fillSampleServerTree(f);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/b/c.txt")), QByteArray(70000, 'c'));
        QVERIFY(QFileInfo(f.local(QStringLiteral("empty"))).isDir());
        QVERIFY(QFileInfo::exists(f.local(QStringLiteral("a/b/empty.bin"))));
        VERIFY_IN_SYNC(f);

        // Nothing to do: the run only lists the root and finds its ETag unchanged.
        f.server.clearRequests();
        QVERIFY(f.sync());
        const auto requests = f.server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("PROPFIND"));
        QCOMPARE(requests.first().path, QStringLiteral("/remote.php/dav/files/alice/"));
        VERIFY_IN_SYNC(f);
    }

    // A transferred file's item keeps the request's id and the server's time
    // in its compact form, as they came: a large first download or upload, in
    // which every item has both, keeps no texts of them.
    void transferredFilesKeepRequestIdAndServerTimeCompactly_data() { addTransports(); }
    void transferredFilesKeepRequestIdAndServerTimeCompactly()
    {
        QFETCH(Transport, transport);
        SyncFixture f(transport);
        fillSampleServerTree(f);
        f.localMkdir(QStringLiteral("up"));
        f.localWrite(QStringLiteral("up/one.txt"), "one");
        f.localWrite(QStringLiteral("up/two.bin"), QByteArray(150000, '\x02'));
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
        QSet<SyncFileItem::Direction> directions;
        for (const auto &item : std::as_const(f.completedItems)) {
            if (item->isDirectory() || item->_direction == SyncFileItem::None) {
                continue;
            }
            directions.insert(item->_direction);
            const QByteArray id = item->requestId();
            const QByteArray time = item->responseTimestamp();
            // Requests that stay in the process carry no id.
            if (transport == Transport::Http || !id.isEmpty()) {
                QCOMPARE(QUuid::fromString(QLatin1StringView(id)).toByteArray(QUuid::WithoutBraces), id);
            }
            QVERIFY2(QDateTime::fromString(QString::fromLatin1(time).replace(QLatin1String("GMT"), QLatin1String("+0000")), Qt::RFC2822Date).isValid(),
                     time.constData());
            QVERIFY2(item->details()._requestIdText.isEmpty() && item->details()._responseTimestampText.isEmpty(), qPrintable(item->_file));
        }
        QCOMPARE(directions, (QSet<SyncFileItem::Direction>{SyncFileItem::Up, SyncFileItem::Down}));
    }

    void initialUploadOfATree_data() { addTransports(); }
    void initialUploadOfATree()
    {
        QFETCH(Transport, transport);
        SyncFixture f(transport);
        f.localMkdir(QStringLiteral("docs/deep/er"));
        f.localMkdir(QStringLiteral("nothing"));
        f.localWrite(QStringLiteral("docs/readme.md"), "# hello");
        f.localWrite(QStringLiteral("docs/deep/er/data.bin"), QByteArray(150000, '\x01'));
        f.localWrite(QStringLiteral("root.txt"), "root");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("docs/deep/er/data.bin")), QByteArray(150000, '\x01'));
        QVERIFY(f.serverExists(QStringLiteral("nothing")));
        VERIFY_IN_SYNC(f);

        // The uploads gave the folders new ETags: the next run lists them again and changes nothing.
        f.server.clearRequests();
        QVERIFY(f.sync());
        for (const auto &request : f.server.requests()) {
            QCOMPARE(request.method, QByteArray("PROPFIND"));
        }
        VERIFY_IN_SYNC(f);
        // After that, a run with nothing to do sends only the root listing.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        VERIFY_IN_SYNC(f);
    }

    // The run after an upload finds nothing to do and writes nothing: every record the
    // upload left (with the tree listing at its end) holds what the next listing sees. The
    // server moves a folder's time with every item arriving in it; records holding the
    // folder's local time had the next run rewrite every top-level folder's record, and a
    // later listing of a folder every record of the folders in it.
    void runAfterAnUploadWritesNothing_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("bulk");
        QTest::newRow("in process, single uploads") << Transport::InProcess << false;
        QTest::newRow("in process, bulk upload") << Transport::InProcess << true;
        QTest::newRow("loopback http, single uploads") << Transport::Http << false;
        QTest::newRow("loopback http, bulk upload") << Transport::Http << true;
    }
    void runAfterAnUploadWritesNothing()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, bulk);
        SyncOptions options;
        options._bulkUpload = bulk;
        options._initialChunkSize = 100000; // the large file goes up in chunks
        SyncFixture f(transport, options);
        f.localMkdir(QStringLiteral("docs/deep"));
        f.localMkdir(QStringLiteral("pics"));
        f.localWrite(QStringLiteral("root.txt"), "root");
        f.localWrite(QStringLiteral("docs/a.txt"), "a");
        f.localWrite(QStringLiteral("docs/deep/b.txt"), "b");
        f.localWrite(QStringLiteral("pics/large.bin"), QByteArray(250000, 'p'));
        // Folders made well before the sync, as a user's folders are.
        for (const char *folder : {"docs/deep", "docs", "pics"}) {
            QVERIFY(FileSystem::setModTime(f.local(QLatin1String(folder)), f.nextMtime++));
        }
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
        const auto mkcols = f.server.requests("MKCOL");
        QVERIFY(std::any_of(mkcols.cbegin(), mkcols.cend(),
            [](const DevServer::RecordedRequest &r) { return r.path.startsWith(QLatin1String("/remote.php/dav/uploads/")); }));
        QCOMPARE(f.server.requests("POST").isEmpty(), !bulk);

        const auto records = [&f] {
            QMap<QString, SyncJournalFileRecord> all;
            f.journal->getFilesBelowPath(QByteArray(), [&all](const SyncJournalFileRecord &rec) { all.insert(rec.path(), rec); });
            return all;
        };
        const auto afterUpload = records();
        QCOMPARE(afterUpload.size(), 7);
        f.server.clearRequests();
        QVERIFY(f.sync());
        QStringList done;
        for (const auto &item : std::as_const(f.completedItems)) {
            done << item->_file;
        }
        QCOMPARE(done, QStringList());
        QCOMPARE(f.server.requests().size(), 1);
        const auto afterNextRun = records();
        for (auto it = afterUpload.cbegin(); it != afterUpload.cend(); ++it) {
            QVERIFY2(afterNextRun.value(it.key()) == it.value(), qPrintable(it.key()));
        }

        // A change on the server has its folder listed: the folders in it are as recorded.
        f.serverPut(QStringLiteral("docs/new.txt"), "new there");
        QVERIFY(f.sync());
        QVERIFY(f.completed(QStringLiteral("docs/new.txt")));
        QVERIFY(!f.completed(QStringLiteral("docs/deep")));
        QVERIFY2(records().value(QStringLiteral("docs/deep")) == afterUpload.value(QStringLiteral("docs/deep")), "docs/deep");
        VERIFY_IN_SYNC(f);
    }

    void editsOnBothSides()
    {
        SyncFixture f;
        fillSampleServerTree(f);
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("a/x.txt"), "edited here");
        f.serverPut(QStringLiteral("a/b/c.txt"), "edited there");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("a/x.txt")), QByteArray("edited here"));
        QCOMPARE(f.localData(QStringLiteral("a/b/c.txt")), QByteArray("edited there"));
        VERIFY_IN_SYNC(f);
    }

    void sameFileEditedOnBothSidesKeepsBoth()
    {
        SyncFixture f;
        fillSampleServerTree(f);
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("a/x.txt"), "local version");
        f.serverPut(QStringLiteral("a/x.txt"), "server version");
        QVERIFY(f.sync());

        // The server's version takes the name; the local one is kept beside it as a conflict copy.
        QCOMPARE(f.localData(QStringLiteral("a/x.txt")), QByteArray("server version"));
        QCOMPARE(f.serverData(QStringLiteral("a/x.txt")), QByteArray("server version"));
        const auto copies = QDir(f.local(QStringLiteral("a"))).entryList({QStringLiteral("x*conflicted copy*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localData(QStringLiteral("a/") + copies.first()), QByteArray("local version"));
        VERIFY_IN_SYNC(f);
    }

    // Both sides end with the same content, each with a time of its own: this client's
    // upload of it was refused (the server's file had changed meanwhile), and another
    // client's identical file is now on the server. The note of the refused upload names
    // the content but not the server's file: the run gives the local file the server's
    // time, and the run after has nothing to do.
    void sameContentFromAnotherClientSettlesInOneRun()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("e.txt"), "first");
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("e.txt"), "");
        f.failRequests("PUT", QStringLiteral("/remote.php/dav/files/alice/e.txt"), 412);
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("e.txt")), QByteArray("first"));
        QVERIFY(f.journal->getUploadInfo(QStringLiteral("e.txt"))._valid);
        f.serverPut(QStringLiteral("e.txt"), "");
        const qint64 serverMtime = f.model.node(SyncTest::user, QStringLiteral("e.txt"))->mtime;
        QVERIFY(f.localMtime(QStringLiteral("e.txt")) != serverMtime);

        QVERIFY(f.sync());
        QCOMPARE(f.localMtime(QStringLiteral("e.txt")), serverMtime);
        QCOMPARE(f.record(QStringLiteral("e.txt"))._modtime, serverMtime);
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.model.node(SyncTest::user, QStringLiteral("e.txt"))->mtime, serverMtime);
        VERIFY_IN_SYNC(f);
    }

    // Another program makes an empty file where a new download is to land while the download
    // runs, and writes into it afterwards. Its file and what it wrote stay; the next run keeps
    // them as a conflict copy beside the server's file (none when it wrote the server's content).
    void fileMadeWhileANewDownloadRunsBecomesAConflictCopy_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("other content") << QByteArray("written by the other program");
        QTest::newRow("the server's content") << QByteArray(20000, 's');
    }
    void fileMadeWhileANewDownloadRunsBecomesAConflictCopy()
    {
        QFETCH(QByteArray, written);
        const QByteArray serverContent(20000, 's');
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("new.txt"), serverContent);
        QFile writer(f.local(QStringLiteral("new.txt")));
        QObject::connect(f.engine.get(), &SyncEngine::started, f.engine.get(), [&] {
            const auto propagator = f.engine->getPropagator();
            QObject::connect(propagator.data(), &FerrowPropagator::transferProgress, propagator.data(), [&](const SyncFileItem &item) {
                if (item._file == QLatin1String("new.txt") && !writer.isOpen())
                    writer.open(QIODevice::WriteOnly | QIODevice::NewOnly);
            });
        });
        f.sync();
        QVERIFY(writer.isOpen());
        QCOMPARE(writer.write(written), written.size());
        writer.close();
        QCOMPARE(f.localData(QStringLiteral("new.txt")), written);

        // The complete download waits in its hidden file: the conflict takes it from
        // there, not from the server again (or drops it when the file is the server's).
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("new.txt")), serverContent);
        QVERIFY(f.server.requests("GET").isEmpty());
        const auto hidden = QDir(f.localPath).entryList({QStringLiteral("*.~*")}, QDir::Files | QDir::Hidden);
        QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(QLatin1Char(' '))));
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("new.txt"))._valid);
        const auto copies = QDir(f.localPath).entryList({QStringLiteral("new*conflicted copy*")}, QDir::Files);
        if (written == serverContent) {
            QVERIFY(copies.isEmpty());
        } else {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(f.localData(copies.first()), written);
        }
        VERIFY_IN_SYNC(f);
    }

    void renamesAndMovesOnBothSides_data() { addTransports(); }
    void renamesAndMovesOnBothSides()
    {
        QFETCH(Transport, transport);
        SyncFixture f(transport);
        fillSampleServerTree(f);
        f.serverMkdir(QStringLiteral("s"));
        f.serverPut(QStringLiteral("s/moved-on-server.txt"), QByteArray(5000, 's'));
        f.serverPut(QStringLiteral("renamed-locally.txt"), "local rename");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("renamed-locally.txt"), QStringLiteral("a/now-here.txt"));
        f.localMove(QStringLiteral("a/b"), QStringLiteral("b-moved"));
        f.serverMove(QStringLiteral("s/moved-on-server.txt"), QStringLiteral("top-moved.txt"));
        f.serverMove(QStringLiteral("s"), QStringLiteral("s2"));
        f.server.clearRequests();
        QVERIFY(f.sync());

        // Moves travel as moves: nothing is uploaded or downloaded again.
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 2);
        QCOMPARE(f.serverData(QStringLiteral("a/now-here.txt")), QByteArray("local rename"));
        QCOMPARE(f.serverData(QStringLiteral("b-moved/c.txt")), QByteArray(70000, 'c'));
        QCOMPARE(f.localData(QStringLiteral("top-moved.txt")), QByteArray(5000, 's'));
        QVERIFY(QFileInfo(f.local(QStringLiteral("s2"))).isDir());
        QVERIFY(!f.localExists(QStringLiteral("s")));
        VERIFY_IN_SYNC(f);
    }

    // A file moved here, and a new file made at its old name before the run: the moved file's
    // content is here, so it goes up under its new name; the new file goes up at the old name
    // (as a conflict with the server's version where the server changed that file meanwhile).
    // Neither content, nor the server's, is lost.
    void fileMovedAndANewFileAtItsOldNameKeepBoth_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("changedOnServer");
        QTest::newRow("moved to a name listed before the old one") << Transport::InProcess << QStringLiteral("P/a") << false;
        QTest::newRow("moved to a name listed after the old one") << Transport::Http << QStringLiteral("P/zz.md") << false;
        QTest::newRow("moved into another folder") << Transport::Http << QStringLiteral("Q/moved.md") << false;
        QTest::newRow("changed on the server meanwhile") << Transport::Http << QStringLiteral("P/a") << true;
    }
    void fileMovedAndANewFileAtItsOldNameKeepBoth()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, target);
        QFETCH(bool, changedOnServer);
        SyncFixture f(transport);
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("Q"));
        f.serverPut(QStringLiteral("P/café.md"), "version 20 of the file");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("P/café.md"), target);
        f.localWrite(QStringLiteral("P/café.md"), "mine\n");
        if (changedOnServer)
            f.serverPut(QStringLiteral("P/café.md"), "version 21, from elsewhere");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(target), QByteArray("version 20 of the file"));
        QCOMPARE(f.localData(target), QByteArray("version 20 of the file"));
        if (changedOnServer) {
            QCOMPARE(f.serverData(QStringLiteral("P/café.md")), QByteArray("version 21, from elsewhere"));
            QCOMPARE(f.localData(QStringLiteral("P/café.md")), QByteArray("version 21, from elsewhere"));
            QStringList copies;
            QDirIterator it(f.local(QStringLiteral("P")), QDir::Files);
            while (it.hasNext()) {
                const QString path = it.next();
                if (path.contains(QLatin1String("conflicted copy")))
                    copies.append(path);
            }
            QCOMPARE(copies.size(), 1);
            QFile copy(copies.first());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), QByteArray("mine\n"));
        } else {
            QCOMPARE(f.serverData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
        }
        VERIFY_IN_SYNC(f);
    }

    void deletionsOnBothSides()
    {
        SyncFixture f;
        fillSampleServerTree(f);
        f.serverPut(QStringLiteral("gone-on-server.txt"), "g");
        QVERIFY(f.sync());

        f.localRemove(QStringLiteral("a/b"));
        f.localRemove(QStringLiteral("top.txt"));
        f.serverRemove(QStringLiteral("gone-on-server.txt"));
        f.serverRemove(QStringLiteral("empty"));
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("a/b")));
        QVERIFY(!f.serverExists(QStringLiteral("top.txt")));
        QVERIFY(!f.localExists(QStringLiteral("gone-on-server.txt")));
        QVERIFY(!f.localExists(QStringLiteral("empty")));
        QVERIFY(f.serverExists(QStringLiteral("a/x.txt")));
        VERIFY_IN_SYNC(f);
    }

    // A folder that becomes a file and a file that becomes a folder, on either side: nothing is
    // lost and both trees and the journal agree afterwards.
    void typeChanges_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("change");
        for (const auto &[name, transport] : {std::pair{"in process", Transport::InProcess}, std::pair{"loopback http", Transport::Http}}) {
            for (const char *change : {"local folder to file", "local file to folder", "server folder to file",
                     "server file to folder", "server folder to file, new local file inside"}) {
                QTest::addRow("%s, %s", change, name) << transport << QString::fromLatin1(change);
            }
        }
    }
    void typeChanges()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, change);
        SyncFixture f(transport);
        // The trash goes into a folder of the test's own.
        qputenv("XDG_DATA_HOME", (f.tempDir.path() + QStringLiteral("/data")).toUtf8());
        const QString x = QStringLiteral("x");
        const bool folderToFile = change.contains(QLatin1String("folder to file"));
        const bool local = change.startsWith(QLatin1String("local"));
        f.serverPut(QStringLiteral("before.txt"), "before");
        f.serverPut(QStringLiteral("x-b.txt"), "next to x");
        if (folderToFile) {
            f.serverMkdir(x);
            f.serverMkdir(QStringLiteral("x/sub"));
            f.serverPut(QStringLiteral("x/a.txt"), "a");
            f.serverPut(QStringLiteral("x/sub/deep.txt"), "deep");
            f.serverPut(QStringLiteral("x/z.txt"), "z");
        } else {
            f.serverPut(x, "was a file");
        }
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);

        if (local) {
            f.localRemove(x);
            if (folderToFile) {
                f.localWrite(x, "now a file");
            } else {
                f.localMkdir(QStringLiteral("x/sub"));
                f.localWrite(QStringLiteral("x/new.txt"), "new");
                f.localWrite(QStringLiteral("x/sub/deep.txt"), "deep");
            }
        } else {
            if (change.endsWith(QLatin1String("new local file inside"))) {
                f.localWrite(QStringLiteral("x/sub/mine.txt"), "never uploaded");
            }
            f.serverRemove(x);
            if (folderToFile) {
                f.serverPut(x, "now a file");
            } else {
                f.serverMkdir(x);
                f.serverMkdir(QStringLiteral("x/sub"));
                f.serverPut(QStringLiteral("x/new.txt"), "new");
                f.serverPut(QStringLiteral("x/sub/deep.txt"), "deep");
            }
        }
        QVERIFY(f.sync());
        // The content of a folder that replaced a file can take a second run.
        if (!f.differences().isEmpty()) {
            QVERIFY(f.sync());
        }
        VERIFY_IN_SYNC(f);
        if (folderToFile) {
            QCOMPARE(f.localData(x), QByteArray("now a file"));
            QCOMPARE(f.serverData(x), QByteArray("now a file"));
        } else {
            QCOMPARE(f.localData(QStringLiteral("x/sub/deep.txt")), QByteArray("deep"));
            QCOMPARE(f.serverData(QStringLiteral("x/new.txt")), QByteArray("new"));
        }
        QCOMPARE(f.serverData(QStringLiteral("before.txt")), QByteArray("before"));
        QCOMPARE(f.localData(QStringLiteral("x-b.txt")), QByteArray("next to x"));
        if (change.endsWith(QLatin1String("new local file inside"))) {
            // The file that never reached the server goes to the trash, not away for good.
            QFile trashed(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Trash/files/mine.txt"));
            QVERIFY(trashed.open(QIODevice::ReadOnly));
            QCOMPARE(trashed.readAll(), QByteArray("never uploaded"));

        }
        // Nothing left to do: the next run changes nothing.
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    // With bulk upload on, a run's small new and changed files go up in one request; a large
    // one still goes alone, and every file ends as a single upload would leave it.
    void smallFilesGoUpTogetherWithBulkUpload_data() { addTransports(); }
    void smallFilesGoUpTogetherWithBulkUpload()
    {
        QFETCH(Transport, transport);
        // A file held back for the batch is no task without a job: no warning says so, once per file.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Useless task found")));
        SyncOptions options;
        options._bulkUpload = true;
        SyncFixture f(transport, options);
        f.serverPut(QStringLiteral("changed.txt"), "old");
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("changed.txt"), "changed here");
        f.localWrite(QStringLiteral("new.txt"), "new");
        f.localMkdir(QStringLiteral("docs"));
        f.localWrite(QStringLiteral("docs/inside.txt"), "inside");
        f.localWrite(QStringLiteral("large.bin"), QByteArray(300000, 'l'));
        f.server.clearRequests();
        QVERIFY(f.sync());
        const auto posts = f.server.requests("POST");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().path, QStringLiteral("/remote.php/dav/bulk"));
        for (const char *path : {"/changed.txt", "/new.txt", "/docs/inside.txt"}) {
            QVERIFY2(posts.first().body.contains(QByteArray("X-File-Path: ").append(path)), path);
        }
        const auto puts = f.server.requests("PUT");
        QCOMPARE(puts.size(), 1);
        QVERIFY(puts.first().path.endsWith(QStringLiteral("/large.bin")));
        QCOMPARE(f.serverData(QStringLiteral("changed.txt")), QByteArray("changed here"));
        QCOMPARE(f.serverData(QStringLiteral("docs/inside.txt")), QByteArray("inside"));
        VERIFY_IN_SYNC(f);

        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("POST").isEmpty() && f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);
    }

    // The small files held back for the batch go after everything else. An item done at
    // once ahead of them (an excluded file, an unresolved conflict copy) let the run end while
    // the batch was still being prepared: they never went up, and no error said so.
    void heldBackBatchRunsAfterAnItemDoneAtOnce_data() { addTransports(); }
    void heldBackBatchRunsAfterAnItemDoneAtOnce()
    {
        QFETCH(Transport, transport);
        SyncOptions options;
        options._bulkUpload = true;
        SyncFixture f(transport, options);
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("b"));
        f.localWrite(QStringLiteral(".sync-exclude.lst"), "*.tmp\n");
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("a/x.tmp"), "excluded");
        f.localWrite(QStringLiteral("b/y.txt"), "goes up in the batch");
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("b/y.txt")), QByteArray("goes up in the batch"));
        QVERIFY(!f.serverExists(QStringLiteral("a/x.tmp")));
    }

    // A folder moved here with a small file in it changed as well; the file's upload fails.
    // The folder's end dropped the file's record at the old place and recorded the folder's
    // ETag while the file still waited for the batch: the next runs took the file for new,
    // were refused it by the server, which has it, and never listed the folder again (a
    // program started again did not know to send it alone, which gets the folder listed).
    void changedFileInAFolderMovedHereFailingOnceGoesUpLater_data() { addTransports(); }
    void changedFileInAFolderMovedHereFailingOnceGoesUpLater()
    {
        QFETCH(Transport, transport);
        SyncOptions options;
        options._bulkUpload = true;
        SyncFixture f(transport, options);
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/f.txt"), "before");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("x"), QStringLiteral("y"));
        f.localWrite(QStringLiteral("y/f.txt"), "changed here, in the moved folder");
        for (const auto &path : {QStringLiteral("/remote.php/dav/bulk"), QStringLiteral("/remote.php/dav/files/alice/y/f.txt")}) {
            DevServer::Fault busy;
            busy.path = path;
            busy.method = path.endsWith(QLatin1String("bulk")) ? QByteArray("POST") : QByteArray("PUT");
            busy.status = 503;
            busy.times = 1;
            f.server.addFault(busy);
        }
        QVERIFY(!f.sync());
        f.server.clearFaults();
        f.journal->wipeErrorBlacklist(); // the failed upload's retry is due
        f.makeEngine(options); // the program started again: what this run learnt is gone
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("x")));
        // The change made here goes to the server, and no conflict copy is made: the failed
        // file's record went with it to its new place, where the next run finds the server's
        // file it knew and the change made here on top of it.
        QCOMPARE(f.serverData(QStringLiteral("y/f.txt")), QByteArray("changed here, in the moved folder"));
        QCOMPARE(f.localData(QStringLiteral("y/f.txt")), QByteArray("changed here, in the moved folder"));
        QCOMPARE(QDir(f.local(QStringLiteral("y"))).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
    }

    // A folder moved here, two of its files changed meanwhile (here, or on the server); one of
    // them goes through, the other's transfer fails. The folder's end, its entries not all done,
    // left their records under the folder's old name: the one that went through kept a second,
    // stale record there for good, and the failed one found the server's file at its new place
    // unexplained in the next run and kept the change in a conflict copy.
    void filesInAFolderMovedHereKeepTheirRecordsWithItWhenOneFails_data()
    {
        QTest::addColumn<bool>("changedHere");
        QTest::addColumn<bool>("bulk");
        QTest::newRow("upload fails") << true << false;
        QTest::newRow("upload fails, bulk upload on") << true << true;
        QTest::newRow("download fails") << false << false;
    }
    void filesInAFolderMovedHereKeepTheirRecordsWithItWhenOneFails()
    {
        QFETCH(bool, changedHere);
        QFETCH(bool, bulk);
        SyncOptions options;
        options._bulkUpload = bulk;
        SyncFixture f(Transport::InProcess, options);
        f.serverMkdir(QStringLiteral("x"));
        f.serverPut(QStringLiteral("x/f.txt"), "before");
        f.serverPut(QStringLiteral("x/g.txt"), "sibling before");
        QVERIFY(f.sync());
        const QByteArray etagBefore = f.record(QStringLiteral("x/f.txt"))._etag;

        f.localMove(QStringLiteral("x"), QStringLiteral("y"));
        for (const auto &name : {QStringLiteral("f.txt"), QStringLiteral("g.txt")}) {
            if (changedHere)
                f.localWrite(QStringLiteral("y/") + name, "changed here: " + name.toUtf8());
            else
                f.serverPut(QStringLiteral("x/") + name, "changed there: " + name.toUtf8());
        }
        f.failRequests(changedHere ? "PUT" : "GET", QStringLiteral("/remote.php/dav/files/alice/y/f.txt"), 503);
        QVERIFY(!f.sync());
        QCOMPARE(f.completed(QStringLiteral("y/f.txt"))->_status, SyncFileItem::NormalError);
        QCOMPARE(f.completed(QStringLiteral("y/g.txt"))->_status, SyncFileItem::Success);
        QVERIFY(!f.record(QStringLiteral("x/f.txt")).isValid());
        QVERIFY(!f.record(QStringLiteral("x/g.txt")).isValid());
        // The failed one's record still tells the server's file it knew, now at its new place.
        QCOMPARE(f.record(QStringLiteral("y/f.txt"))._etag, etagBefore);

        f.journal->wipeErrorBlacklist(); // the failed transfer's retry is due
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("y/f.txt")), changedHere ? QByteArray("changed here: f.txt") : QByteArray("changed there: f.txt"));
        QCOMPARE(QDir(f.local(QStringLiteral("y"))).entryList(QDir::Files), (QStringList{"f.txt", "g.txt"}));
        VERIFY_IN_SYNC(f);
    }

    void excludedFilesStayLocal()
    {
        SyncFixture f;
        f.localWrite(QStringLiteral(".sync-exclude.lst"), "*.tmp\nbuild\n");
        f.localWrite(QStringLiteral("keep.txt"), "keep");
        f.localWrite(QStringLiteral("scratch.tmp"), "scratch");
        f.localMkdir(QStringLiteral("build"));
        f.localWrite(QStringLiteral("build/out.o"), "object");
        f.localMkdir(QStringLiteral("src"));
        f.localWrite(QStringLiteral("src/more.tmp"), "more");
        QVERIFY(f.sync());
        QVERIFY(f.serverExists(QStringLiteral("keep.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("scratch.tmp")));
        QVERIFY(!f.serverExists(QStringLiteral("build")));
        QVERIFY(!f.serverExists(QStringLiteral("src/more.tmp")));
        // Excluded files are never removed locally either.
        QCOMPARE(f.localData(QStringLiteral("build/out.o")), QByteArray("object"));
        VERIFY_IN_SYNC(f, {QStringLiteral("*.tmp"), QStringLiteral("build")});
    }

    void folderWithAnExcludedFileMovedOnTheServerMovesHere()
    {
        // The server moves a folder into one deleted here. The folder deleted here comes back
        // for what is new in it, and is looked at after the moved folder's old place: there
        // the move looks like a deletion, called off at once for the excluded file in it.
        // The move found later takes the whole folder along instead of failing the run.
        SyncFixture f;
        f.localWrite(QStringLiteral(".sync-exclude.lst"), "*.tmp\n");
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/a.txt"), "in the folder");
        f.serverMkdir(QStringLiteral("docs"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("deep/draft.tmp"), "the editor's backup");
        QVERIFY(QDir(f.local(QStringLiteral("docs"))).removeRecursively());
        f.serverMove(QStringLiteral("deep"), QStringLiteral("docs/deep"));
        QVERIFY(f.sync());
        QVERIFY(f.syncErrors.isEmpty());
        QCOMPARE(f.localData(QStringLiteral("docs/deep/a.txt")), QByteArray("in the folder"));
        QCOMPARE(f.localData(QStringLiteral("docs/deep/draft.tmp")), QByteArray("the editor's backup"));
        QVERIFY(!f.localExists(QStringLiteral("deep")));
        QCOMPARE(f.serverData(QStringLiteral("docs/deep/a.txt")), QByteArray("in the folder"));
        VERIFY_IN_SYNC(f, {QStringLiteral("*.tmp")});
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncRunsEndToEnd)
#include "test_sync_runs_end_to_end.moc"
