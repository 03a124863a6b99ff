// Neither a deletion nor an upload made here takes with it what the server
// added or changed meanwhile: the faults the agitation test found, each as a
// small scenario.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QThreadPool>

using namespace FRW;
using SyncTest::SyncFixture;

namespace {

// What the trash holds under a name (the trash lives in the test's own data folder).
QByteArray trashed(const QString &name)
{
    QFile file(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

class TestDeletionsMeetServerChanges : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        static QTemporaryDir home;
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    }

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

    // A folder the server deleted that holds a conflict copy here (never uploaded) stays
    // here; a change made here in a folder below it brings that folder back on the server,
    // and the kept folder comes back there with it: the folder below could never be made
    // on the server without it (refused every run, the change never went up).
    void folderDeletedOnTheServerAndKeptForACopyComesBackWithAChangeBelow()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/sub"));
        f.serverPut(QStringLiteral("x/sub/notes.txt"), "notes");
        f.serverPut(QStringLiteral("x/a"), "a");
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("x/a (conflicted copy 2026-12-10 035321)"), "copy");
        f.serverRemove(QStringLiteral("x"));
        f.localWrite(QStringLiteral("x/sub/notes.txt"), "notes edited here");
        f.sync();
        f.sync();
        QCOMPARE(f.serverData(QStringLiteral("x/sub/notes.txt")), QByteArray("notes edited here"));
        QVERIFY(!f.serverExists(QStringLiteral("x/a")));
        QVERIFY(!f.localExists(QStringLiteral("x/a")));
        QCOMPARE(f.localData(QStringLiteral("x/a (conflicted copy 2026-12-10 035321)")), QByteArray("copy"));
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
        QTest::addColumn<bool>("bulk");
        QTest::newRow("one request") << 9 << false;
        QTest::newRow("in chunks") << 350000 << false;
        QTest::newRow("in a bulk upload") << 9 << true;
    }
    void newFileDoesNotReplaceOneThatAppearedOnTheServer()
    {
        QFETCH(int, size);
        QFETCH(bool, bulk);
        SyncOptions options;
        options._bulkUpload = bulk;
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
        QCOMPARE(f.server.requests("POST").size(), bulk ? 1 : 0);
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

    // A folder moved on the server, something in it deleted on one side: the removal forgets
    // the journal record at the folder's new place, where the move carried it, so that no
    // later run sends a DELETE for a path that is gone.
    void removalInAFolderMovedOnTheServerLeavesNoRecord_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<QString>("deleted"); // below the folder
        QTest::newRow("file deleted on the server") << true << QStringLiteral("a");
        QTest::newRow("folder deleted on the server") << true << QStringLiteral("sub");
        QTest::newRow("file deleted here") << false << QStringLiteral("a");
        QTest::newRow("folder deleted here") << false << QStringLiteral("sub");
    }
    void removalInAFolderMovedOnTheServerLeavesNoRecord()
    {
        QFETCH(bool, onServer);
        QFETCH(QString, deleted);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/old"));
        f.serverMkdir(QStringLiteral("top/old/sub"));
        f.serverPut(QStringLiteral("top/old/a"), "a");
        f.serverPut(QStringLiteral("top/old/b"), "b");
        f.serverPut(QStringLiteral("top/old/sub/c"), "c");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("top/old"), QStringLiteral("top/new"));
        if (onServer) {
            f.serverRemove(QStringLiteral("top/new/") + deleted);
        } else {
            f.localRemove(QStringLiteral("top/old/") + deleted);
        }
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("top/new/") + deleted));
        QVERIFY(!f.serverExists(QStringLiteral("top/new/") + deleted));
        QCOMPARE(f.localData(QStringLiteral("top/new/b")), QByteArray("b"));
        VERIFY_IN_SYNC(f);

        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QVERIFY(f.completedItems.isEmpty());
        VERIFY_IN_SYNC(f);
    }

    // A folder that vanishes here between its parent's listing and its own (the user moved or
    // deleted it meanwhile) is skipped in that run. The folders above it must not take the
    // server's new ETags then: the next run has to look below them again, or a change the
    // server made inside is never fetched (moved) or deleted unseen (deleted).
    void folderVanishingDuringTheListingKeepsTheServerChangesInside_data()
    {
        QTest::addColumn<QString>("movedTo"); // empty: deleted
        QTest::newRow("moved here") << QStringLiteral("top/moved");
        QTest::newRow("deleted here") << QString();
    }
    void folderVanishingDuringTheListingKeepsTheServerChangesInside()
    {
        QFETCH(QString, movedTo);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/sub"));
        f.serverPut(QStringLiteral("top/sub/doc.txt"), "old");
        QVERIFY(f.sync());

        f.serverPut(QStringLiteral("top/sub/doc.txt"), "changed on the server");
        // The listing of "top" waits on the server until its local listing is done; then
        // "top/sub" goes, before its own listing.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/top*")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.completedItems.clear();
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        if (movedTo.isEmpty()) {
            f.localRemove(QStringLiteral("top/sub"));
        } else {
            f.localMove(QStringLiteral("top/sub"), movedTo);
        }
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
        // Skipped as what it is: gone from here, not a folder that cannot be read.
        const auto skipped = f.completed(QStringLiteral("top/sub"));
        QVERIFY(skipped);
        QCOMPARE(skipped->_instruction, LODIX_INSTRUCTION_IGNORE);
        QCOMPARE(skipped->details()._errorString, QStringLiteral("The folder was moved or deleted while the sync looked at it"));

        f.sync();
        QVERIFY(f.sync());
        const QString folder = movedTo.isEmpty() ? QStringLiteral("top/sub") : movedTo;
        QCOMPARE(f.localData(folder + QStringLiteral("/doc.txt")), QByteArray("changed on the server"));
        QCOMPARE(f.serverData(folder + QStringLiteral("/doc.txt")), QByteArray("changed on the server"));
        VERIFY_IN_SYNC(f);
    }

    // The same for a folder the server moved, gone here before the listing at its new place
    // looks at it (the user moved it too): the folders above its new place on the server must
    // not take their new ETags either, or the next run never lists it there again and it
    // stays only on the server.
    void folderVanishingDuringTheListingOfItsServerMoveIsListedAgain()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/sub"));
        f.serverPut(QStringLiteral("top/sub/doc.txt"), "old");
        f.serverMkdir(QStringLiteral("dest"));
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("top/sub"), QStringLiteral("dest/sub"));
        f.serverPut(QStringLiteral("dest/sub/doc.txt"), "changed on the server");
        // The look-up of the folder's old place on the server, which tells the move, waits
        // there; meanwhile "top/sub" goes here, after the listings of "top" and "dest" saw it
        // and before the moved folder's own listing.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/top/sub")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.completedItems.clear();
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
        f.localMove(QStringLiteral("top/sub"), QStringLiteral("top/moved"));
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));

        f.sync();
        f.sync();
        QVERIFY(f.sync());
        const bool atServersPlace = f.serverExists(QStringLiteral("dest/sub/doc.txt"));
        const QString folder = atServersPlace ? QStringLiteral("dest/sub") : QStringLiteral("top/moved");
        QCOMPARE(f.localData(folder + QStringLiteral("/doc.txt")), QByteArray("changed on the server"));
        QCOMPARE(f.serverData(folder + QStringLiteral("/doc.txt")), QByteArray("changed on the server"));
        VERIFY_IN_SYNC(f);
    }

    // A folder moved here whose MOVE on the server fails, while the server added a file in
    // it: the folder goes back to its old place here, and the next run still fetches the
    // file the failed run saw but carried nothing of.
    void failedFolderMoveKeepsWhatTheServerAddedInside()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/old"));
        f.serverPut(QStringLiteral("top/old/a"), "a");
        f.serverMkdir(QStringLiteral("other"));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("top/old"), QStringLiteral("other/new"));
        f.serverPut(QStringLiteral("top/old/added"), "added on the server");
        DevServer::Fault busy;
        busy.method = "MOVE";
        busy.path = QStringLiteral("/remote.php/dav/files/alice/top/old");
        busy.status = 503;
        busy.times = 1;
        f.server.addFault(busy);
        QVERIFY(!f.sync());
        for (const auto &path : {QStringLiteral("top/old"), QStringLiteral("other/new")}) {
            if (f.journal->errorBlacklistEntry(path).isValid())
                f.expireBlacklistEntry(path);
        }

        QVERIFY(f.localExists(QStringLiteral("top/old/a")));

        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top/old/added")), QByteArray("added on the server"));
        QCOMPARE(f.localData(QStringLiteral("top/old/a")), QByteArray("a"));
        VERIFY_IN_SYNC(f);
    }

    // A folder moved on the server, a folder inside it deleted there, and a file in that folder
    // new here (written, or renamed from one of its files): as outside a moved folder, the
    // folder goes on both sides and the new file to the trash, instead of an upload into a
    // folder the server no longer has, refused every run.
    void newFileInAFolderDeletedInsideAFolderMovedOnTheServer_data()
    {
        QTest::addColumn<QString>("fresh"); // the new file's name
        QTest::addColumn<bool>("renamed");
        QTest::newRow("written here") << QStringLiteral("written") << false;
        QTest::newRow("renamed here") << QStringLiteral("renamed") << true;
    }
    void newFileInAFolderDeletedInsideAFolderMovedOnTheServer()
    {
        QFETCH(QString, fresh);
        QFETCH(bool, renamed);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/old"));
        f.serverMkdir(QStringLiteral("top/old/sub"));
        f.serverPut(QStringLiteral("top/old/sub/a"), "a");
        f.serverPut(QStringLiteral("top/old/b"), "b");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("top/old"), QStringLiteral("top/new"));
        f.serverRemove(QStringLiteral("top/new/sub"));
        if (renamed) {
            f.localMove(QStringLiteral("top/old/sub/a"), QStringLiteral("top/old/sub/") + fresh);
        } else {
            f.localWrite(QStringLiteral("top/old/sub/") + fresh, "written here");
        }
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("top/new/sub")));
        QVERIFY(!f.serverExists(QStringLiteral("top/new/sub")));
        QCOMPARE(trashed(fresh), renamed ? QByteArray("a") : QByteArray("written here"));
        QCOMPARE(f.localData(QStringLiteral("top/new/b")), QByteArray("b"));
        VERIFY_IN_SYNC(f);

        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
    }

    // A folder deleted on the server whose removal here fails (it cannot go to the trash): the
    // folders above it keep no fresh ETag, also where the run writes their records anyway (a
    // folder the server moved), so that the next run finds the deletion again.
    void failedRemovalOfAFolderTheServerDeletedIsTriedAgain_data()
    {
        QTest::addColumn<bool>("moved"); // the folder above moved on the server
        QTest::newRow("in a folder moved on the server") << true;
        QTest::newRow("in a folder in its place") << false;
    }
    void failedRemovalOfAFolderTheServerDeletedIsTriedAgain()
    {
        QFETCH(bool, moved);
        SyncOptions options;
        options._moveFilesToTrash = true;
        SyncFixture f(SyncTest::Transport::InProcess, options);
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/old"));
        const QString sub = moved ? QStringLiteral("sub-moved") : QStringLiteral("sub-in-place"); // its name in the trash
        f.serverMkdir(QStringLiteral("top/old/") + sub);
        f.serverPut(QStringLiteral("top/old/") + sub + QStringLiteral("/c"), "c");
        f.serverPut(QStringLiteral("top/old/b"), "b");
        QVERIFY(f.sync());

        const QString folder = moved ? QStringLiteral("top/new") : QStringLiteral("top/old");
        if (moved) {
            f.serverMove(QStringLiteral("top/old"), folder);
        }
        const QString gone = folder + QLatin1Char('/') + sub;
        f.serverRemove(gone);
        TestUtils::TrashUnavailable noTrash;
        QVERIFY(noTrash.isValid());
        const bool first = f.sync();
        noTrash.restore();
        QVERIFY(!first);
        QCOMPARE(f.localData(gone + QStringLiteral("/c")), QByteArray("c"));
        if (f.journal->errorBlacklistEntry(gone).isValid()) {
            f.expireBlacklistEntry(gone);
        }

        QVERIFY(f.sync());
        QVERIFY(!f.localExists(gone));
        QCOMPARE(trashed(sub + QStringLiteral("/c")), QByteArray("c"));
        QCOMPARE(f.localData(folder + QStringLiteral("/b")), QByteArray("b"));
        VERIFY_IN_SYNC(f);
    }

    // The server deleted a folder (and the one above it) while a file in it was changed here:
    // the folders come back on the server with the changed file, what was unchanged goes. A
    // conflict copy beside the file (which stays here only) once left the folder here without
    // bringing it back, and the upload into it was refused ("Parent node does not exist")
    // in every run. So did a conflict copy in the folder above, which the server deleted too:
    // that folder was kept here only, and the folder below it could not come back into it.
    void fileChangedHereInAFolderTheServerDeletedBringsTheFolderBack_data()
    {
        QTest::addColumn<QString>("conflictCopy"); // where a conflict copy lies, none if empty
        QTest::addColumn<bool>("folderAboveDeleted");
        const QString besideTheFile = QStringLiteral("top/docs/a (conflicted copy 2026-01-02 030405).txt");
        QTest::newRow("alone") << QString() << false;
        QTest::newRow("beside a conflict copy") << besideTheFile << false;
        QTest::newRow("beside a conflict copy, the folder above deleted too") << besideTheFile << true;
        QTest::newRow("a conflict copy in the folder above, deleted too")
            << QStringLiteral("top/ß (conflicted copy 2026-01-02 030405)") << true;
    }
    void fileChangedHereInAFolderTheServerDeletedBringsTheFolderBack()
    {
        QFETCH(QString, conflictCopy);
        QFETCH(bool, folderAboveDeleted);
        SyncOptions options;
        options._moveFilesToTrash = true;
        SyncFixture f(SyncTest::Transport::InProcess, options);
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/docs"));
        f.serverPut(QStringLiteral("top/docs/a.txt"), "a");
        f.serverPut(QStringLiteral("top/docs/b.txt"), "b");
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("top/docs/a.txt"), "a changed here");
        if (!conflictCopy.isEmpty()) {
            f.localWrite(conflictCopy, "an older a");
        }
        f.serverRemove(folderAboveDeleted ? QStringLiteral("top") : QStringLiteral("top/docs"));
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("top/docs/a.txt")), QByteArray("a changed here"));
        QCOMPARE(f.localData(QStringLiteral("top/docs/a.txt")), QByteArray("a changed here"));
        QVERIFY(!f.localExists(QStringLiteral("top/docs/b.txt")));
        QVERIFY(!f.serverExists(QStringLiteral("top/docs/b.txt")));
        QCOMPARE(f.differences({QStringLiteral("*conflicted copy*")}), QString());
    }

    // A folder moved here out of a folder deleted here, into a new folder the server refuses to
    // create in this run: the move cannot go up, so the folder it left must not go on the
    // server either, or it takes with it what the server added to the moved folder meanwhile.
    // Once the new folder can be made, the move goes up with the server's file in it.
    void folderMovedOutOfAFolderDeletedHereWaitsForItsNewPlace()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("A"));
        f.serverMkdir(QStringLiteral("A/B"));
        f.serverMkdir(QStringLiteral("A/B/C"));
        f.serverPut(QStringLiteral("A/B/C/old.txt"), "old");
        f.serverPut(QStringLiteral("A/other.txt"), "other");
        QVERIFY(f.sync());

        f.localMkdir(QStringLiteral("X"));
        f.localMove(QStringLiteral("A/B/C"), QStringLiteral("X/C"));
        f.localRemove(QStringLiteral("A"));
        f.serverPut(QStringLiteral("A/B/C/new.txt"), "added on the server");
        f.failRequests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/X"), 500);
        QVERIFY(!f.sync());
        QVERIFY(f.serverExists(QStringLiteral("A/B/C/new.txt")) || f.localExists(QStringLiteral("X/C/new.txt")));

        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run) {
            if (f.journal->errorBlacklistEntry(QStringLiteral("X")).isValid()) {
                f.expireBlacklistEntry(QStringLiteral("X"));
            }
            f.sync();
        }
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.serverData(QStringLiteral("X/C/new.txt")), QByteArray("added on the server"));
        QCOMPARE(f.serverData(QStringLiteral("X/C/old.txt")), QByteArray("old"));
        QVERIFY(!f.serverExists(QStringLiteral("A/other.txt")));
    }

    // A file deleted here whose folder the server (another device) moved after this run
    // listed it: the removal finds nothing (404), the file lives on under the moved folder. The
    // folders above it are listed again, so the next run finds the file there and brings it
    // back here instead of leaving it on the server alone for good.
    void removalThatFindsTheFileMovedAwayListsItsFoldersAgain()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverMkdir(QStringLiteral("top/sub"));
        f.serverPut(QStringLiteral("top/sub/a.txt"), "a");
        f.serverPut(QStringLiteral("top/sub/b.txt"), "b");
        QVERIFY(f.sync());

        f.localRemove(QStringLiteral("top/sub/a.txt"));
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&f](SyncFileItemVector &) { f.serverMove(QStringLiteral("top"), QStringLiteral("moved")); }, Qt::SingleShotConnection);
        f.sync();
        QVERIFY(f.serverExists(QStringLiteral("moved/sub/a.txt")));
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("moved/sub/a.txt")), QByteArray("a"));
        QCOMPARE(f.localData(QStringLiteral("moved/sub/b.txt")), QByteArray("b"));
        QCOMPARE(f.differences(), QString());
    }

    // A folder made here and never uploaded, at a name where the server already holds a folder
    // this client never listed (moved there by another device while a run took the folder
    // above for listed): the MKCOL finds it there (405). The folder gets a record that the next
    // run does not trust, and its content on the server comes down; recorded with a fresh
    // ETag, it was never listed again while the server kept files the client lacked.
    void folderMadeHereWhereTheServerHasOneUnlistedIsListedAgain()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("top"));
        f.serverPut(QStringLiteral("top/a.txt"), "a");
        QVERIFY(f.sync());

        // (Empty: an upload into it would change the ETags above it on the server.)
        f.localMkdir(QStringLiteral("top/new"));
        f.serverMkdir(QStringLiteral("top/new"));
        f.serverPut(QStringLiteral("top/new/theirs.txt"), "made there");
        // The run that would have listed "top" took its new ETag without doing so.
        SyncJournalFileRecord top;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("top"), &top) && top.isValid());
        top._etag = f.model.node(SyncTest::user, QStringLiteral("top"))->etag;
        QVERIFY(f.journal->setFileRecord(top));

        f.server.clearRequests();
        f.sync();
        QCOMPARE(f.server.requests("MKCOL").size(), 1);
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top/new/theirs.txt")), QByteArray("made there"));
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

HALVIK_TEST_GUILESS_MAIN(TestDeletionsMeetServerChanges)
#include "test_deletions_meet_server_changes.moc"
