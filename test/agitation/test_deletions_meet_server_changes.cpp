// Neither a deletion nor an upload made here takes with it what the server
// added or changed meanwhile: the faults the agitation test found, each as a
// small scenario.

#include "testutils/syncfixture.h"

using namespace FRW;
using SyncTest::SyncFixture;

class TestDeletionsMeetServerChanges : public QObject
{
    Q_OBJECT

private slots:
    // A folder deleted here while the server added a file in it (or in a folder below it)
    // comes back with the new file; what was unchanged is removed on the server.
    void folderDeletedHereKeepsWhatTheServerAdded_data()
    {
        QTest::addColumn<QString>("deleted");
        QTest::addColumn<QString>("added");
        QTest::newRow("in the folder") << QStringLiteral("docs") << QStringLiteral("docs/new.txt");
        QTest::newRow("two levels below") << QStringLiteral("docs") << QStringLiteral("docs/sub/deeper/new.txt");
        QTest::newRow("in a new folder below") << QStringLiteral("docs") << QStringLiteral("docs/sub/fresh/new.txt");
        QTest::newRow("folder below deleted") << QStringLiteral("docs/sub") << QStringLiteral("docs/sub/deeper/new.txt");
    }
    void folderDeletedHereKeepsWhatTheServerAdded()
    {
        QFETCH(QString, deleted);
        QFETCH(QString, added);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverMkdir(QStringLiteral("docs/sub/deeper"));
        f.serverPut(QStringLiteral("docs/old.txt"), "old");
        f.serverPut(QStringLiteral("docs/sub/deeper/old2.txt"), "old 2");
        QVERIFY(f.sync());

        f.localRemove(deleted);
        const QString folder = added.section(QLatin1Char('/'), 0, -2);
        if (!f.serverExists(folder)) {
            f.serverMkdir(folder);
        }
        f.serverPut(added, "added on the server");
        QVERIFY(f.sync());

        QCOMPARE(f.serverData(added), QByteArray("added on the server"));
        QCOMPARE(f.localData(added), QByteArray("added on the server"));
        // The deletion of what the server did not touch still goes through.
        QVERIFY(!f.serverExists(QStringLiteral("docs/sub/deeper/old2.txt")));
        QCOMPARE(f.serverExists(QStringLiteral("docs/old.txt")), deleted != QStringLiteral("docs"));
        VERIFY_IN_SYNC(f);
    }

    // The folder comes back because of a file right in it before its subfolders are looked at:
    // what the server added deeper down still counts.
    void folderDeletedHereKeepsWhatTheServerAddedAtSeveralLevels()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverMkdir(QStringLiteral("docs/sub/deeper"));
        f.serverPut(QStringLiteral("docs/sub/deeper/old.txt"), "old");
        QVERIFY(f.sync());

        f.localRemove(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/near.txt"), "near");
        f.serverPut(QStringLiteral("docs/sub/deeper/far.txt"), "far");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("docs/near.txt")), QByteArray("near"));
        QCOMPARE(f.serverData(QStringLiteral("docs/sub/deeper/far.txt")), QByteArray("far"));
        QCOMPARE(f.localData(QStringLiteral("docs/sub/deeper/far.txt")), QByteArray("far"));
        QVERIFY(!f.serverExists(QStringLiteral("docs/sub/deeper/old.txt")));
        VERIFY_IN_SYNC(f);
    }

    void folderDeletedHereKeepsWhatTheServerChanged()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/a.txt"), "a");
        f.serverPut(QStringLiteral("docs/b.txt"), "b");
        QVERIFY(f.sync());

        f.localRemove(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/b.txt"), "b changed on the server");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/b.txt")), QByteArray("b changed on the server"));
        QCOMPARE(f.serverData(QStringLiteral("docs/b.txt")), QByteArray("b changed on the server"));
        QVERIFY(!f.serverExists(QStringLiteral("docs/a.txt")));
        VERIFY_IN_SYNC(f);
    }

    // The same below a folder moved here: the folder deleted inside the moved one comes back
    // at its new place.
    void folderDeletedInsideAMovedFolderKeepsWhatTheServerChanged()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/docs"));
        f.serverPut(QStringLiteral("top/docs/a.txt"), "a");
        f.serverPut(QStringLiteral("top/docs/b.txt"), "b");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("top"), QStringLiteral("moved"));
        f.localRemove(QStringLiteral("moved/docs"));
        f.serverPut(QStringLiteral("top/docs/b.txt"), "b changed on the server");
        f.sync();
        if (!f.differences().isEmpty()) {
            QVERIFY(f.sync());
        }
        QCOMPARE(f.serverData(QStringLiteral("moved/docs/b.txt")), QByteArray("b changed on the server"));
        QCOMPARE(f.localData(QStringLiteral("moved/docs/b.txt")), QByteArray("b changed on the server"));
        QVERIFY(!f.serverExists(QStringLiteral("top")));
        VERIFY_IN_SYNC(f);
    }

    // Deleted here, changed on the server after this run looked: the removal on the server
    // must not take the change with it.
    void deletionDoesNotTakeAServerChangeMadeMeanwhile_data()
    {
        QTest::addColumn<QString>("deleted");
        QTest::newRow("file") << QStringLiteral("docs/a.txt");
        QTest::newRow("folder") << QStringLiteral("docs");
    }
    void deletionDoesNotTakeAServerChangeMadeMeanwhile()
    {
        QFETCH(QString, deleted);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/a.txt"), "a");
        QVERIFY(f.sync());

        f.localRemove(deleted);
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&f](SyncFileItemVector &) { f.serverPut(QStringLiteral("docs/a.txt"), "changed on the server"); }, Qt::SingleShotConnection);
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("docs/a.txt")), QByteArray("changed on the server"));
        f.journal->wipeErrorBlacklist();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/a.txt")), QByteArray("changed on the server"));
        VERIFY_IN_SYNC(f);
    }

    // A file new on both sides, the server's one created after discovery looked: the upload
    // must not replace it. The next run sees both and keeps both.
    void newFileDoesNotReplaceOneThatAppearedOnTheServer_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one request") << 9;
        QTest::newRow("in chunks") << 350000;
    }
    void newFileDoesNotReplaceOneThatAppearedOnTheServer()
    {
        QFETCH(int, size);
        SyncOptions options;
        options._initialChunkSize = 100000;
        options.setMinChunkSize(100000);
        options.setMaxChunkSize(100000);
        SyncFixture f(SyncTest::Transport::InProcess, options);
        const QByteArray mine = QByteArray("made here").leftJustified(size, '.');
        f.localWrite(QStringLiteral("new.txt"), mine);
        f.localWrite(QStringLiteral("other.txt"), "other");
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&f](SyncFileItemVector &) { f.serverPut(QStringLiteral("new.txt"), "made on the server"); }, Qt::SingleShotConnection);
        f.sync();
        // (The large file went up in chunks and was put together by a MOVE.)
        QCOMPARE(f.server.requests("MOVE").isEmpty(), size <= 100000);
        QCOMPARE(f.serverData(QStringLiteral("new.txt")), QByteArray("made on the server"));
        QCOMPARE(f.serverData(QStringLiteral("other.txt")), QByteArray("other"));

        f.journal->wipeErrorBlacklist();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("new.txt")), QByteArray("made on the server"));
        QCOMPARE(f.localData(QStringLiteral("new.txt")), QByteArray("made on the server"));
        const auto copies = QDir(f.localPath).entryList({QStringLiteral("new*conflicted copy*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localData(copies.first()), mine);
        VERIFY_IN_SYNC(f);
    }

    // Unchanged on the server, the deletion of a whole tree is still one removal.
    void folderDeletedHereWithoutServerChangesGoesAway()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/sub"));
        f.serverPut(QStringLiteral("docs/sub/a.txt"), "a");
        QVERIFY(f.sync());
        f.localRemove(QStringLiteral("docs"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("docs")));
        QCOMPARE(f.server.requests("DELETE").size(), 1);
        VERIFY_IN_SYNC(f);
    }
};

QTEST_GUILESS_MAIN(TestDeletionsMeetServerChanges)
#include "test_deletions_meet_server_changes.moc"
