// Moves made here meet moves the server made meanwhile: the trees still settle and
// nothing is lost.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

using namespace FRW;
using SyncTest::SyncFixture;

class TestMovesMeetServerMoves : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        static QTemporaryDir home;
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    }

    // The server moved one folder into a second one while this side moved the second one
    // into the first: both moves cannot be carried out. The server's move stays, the folder
    // moved here is kept at its new place as a copy, and its content at the old place
    // comes back from the server; the runs settle.
    void foldersMovedIntoEachOtherOnBothSides_data()
    {
        QTest::addColumn<QString>("serverMoved"); // moved into the other on the server
        QTest::addColumn<QString>("serverTarget");
        QTest::addColumn<QString>("localMoved"); // moved into the other here
        QTest::addColumn<QString>("localTarget");
        QTest::newRow("the server's folder listed first")
            << QStringLiteral("a") << QStringLiteral("b/sub/a") << QStringLiteral("b") << QStringLiteral("a/deep/b");
        QTest::newRow("the server's folder listed last")
            << QStringLiteral("b") << QStringLiteral("a/sub/b") << QStringLiteral("a") << QStringLiteral("b/deep/a");
        QTest::newRow("renamed on the way, non-ASCII")
            << QStringLiteral("中文") << QStringLiteral("fotos ñ/sub/Ümlaut") << QStringLiteral("fotos ñ") << QStringLiteral("中文/deep/archive");
    }
    void foldersMovedIntoEachOtherOnBothSides()
    {
        QFETCH(QString, serverMoved);
        QFETCH(QString, serverTarget);
        QFETCH(QString, localMoved);
        QFETCH(QString, localTarget);
        SyncFixture f;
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
        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run) {
            f.sync();
        }
        QCOMPARE(f.differences(), QString());
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }

        // The server's move stands.
        QCOMPARE(f.serverData(serverTarget + QStringLiteral("/file.txt")), "in " + serverMoved.toUtf8());
        QCOMPARE(f.serverData(serverTarget + QStringLiteral("/sub/below.txt")), "below " + serverMoved.toUtf8());
        QVERIFY(!f.serverExists(serverMoved));
        // What was moved here is where the user put it, inside the folder the server moved,
        // or (where this side had not yet seen the server's move) back at its old place.
        const QString movedHere = serverTarget + localTarget.mid(serverMoved.size());
        const QString kept = f.localExists(movedHere) ? movedHere : localMoved;
        QCOMPARE(f.localData(kept + QStringLiteral("/file.txt")), "in " + localMoved.toUtf8());
        QCOMPARE(f.localData(kept + QStringLiteral("/sub/below.txt")), "below " + localMoved.toUtf8());
    }

    // The server moved a file out of a folder that changed as well, and the run that saw
    // the move broke off before carrying it out here. The folder's fresh state is not taken
    // as synced in that run: once the server has dropped the file (here: deleted at its new
    // place), the next runs list the old folder again and the copy at the old place goes;
    // it does not stay here as synced, on this side only.
    void fileMovedOnTheServerInABrokenOffRunDoesNotStayAtItsOldPlace()
    {
        FRW::SyncOptions oneJobAtATime; // the run breaks off in the order of its items
        oneJobAtATime._parallelNetworkJobs = 0;
        SyncFixture f(SyncTest::Transport::InProcess, oneJobAtATime);
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/moved.txt"), "moved away");
        f.serverMkdir(QStringLiteral("middle"));
        f.serverMkdir(QStringLiteral("zeta"));
        QVERIFY(f.sync());

        f.serverMkdir(QStringLiteral("zeta/new"));
        f.serverMove(QStringLiteral("docs/moved.txt"), QStringLiteral("zeta/new/moved.txt"));
        f.serverPut(QStringLiteral("docs/other.txt"), "the folder changed too");
        f.serverPut(QStringLiteral("middle/x.txt"), "its download breaks the run off");
        DevServer::Fault maintenance; // the server goes into maintenance: the run stops at once
        maintenance.method = "GET";
        maintenance.path = QStringLiteral("/remote.php/dav/files/alice/middle/*");
        maintenance.status = 503;
        maintenance.body = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" "
                                             "xmlns:s=\"http://brimvale.org/ns\"><s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable"
                                             "</s:exception><s:message>In maintenance</s:message></d:error>");
        f.server.addFault(maintenance);
        QVERIFY(!f.sync());
        f.server.clearFaults();
        QVERIFY(f.localExists(QStringLiteral("docs/moved.txt")));

        f.serverRemove(QStringLiteral("zeta/new/moved.txt"));
        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run) {
            f.sync();
        }
        QCOMPARE(f.differences(), QString());
        QVERIFY(!f.localExists(QStringLiteral("docs/moved.txt")));
        QCOMPARE(f.localData(QStringLiteral("docs/other.txt")), QByteArray("the folder changed too"));
    }

    // The server moved a folder away while a file in it was changed here, into a folder
    // deleted here (which comes back, since the server changed something below it). The run
    // took the moved folder for deleted on the server (it comes back there with the change)
    // before it found it at its new place. The run does not fail for it: the folder arrives
    // at its new place as well, nothing is lost, and the runs settle.
    void folderMovedOnTheServerWhileAFileInItChangedHere()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/edited.txt"), "before");
        f.serverPut(QStringLiteral("deep/kept.txt"), "kept as it was");
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/y"));
        f.serverMkdir(QStringLiteral("x/y/z"));
        QVERIFY(f.sync());

        f.localWrite(QStringLiteral("deep/edited.txt"), "changed here, longer");
        f.serverMove(QStringLiteral("deep"), QStringLiteral("x/y/z/Projects 2026"));
        QVERIFY(QDir(f.local(QStringLiteral("x"))).removeRecursively());
        f.sync();
        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run) {
            f.sync();
        }
        QCOMPARE(f.differences(), QString());
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.serverData(QStringLiteral("x/y/z/Projects 2026/kept.txt")), QByteArray("kept as it was"));
        const QString edited = f.serverExists(QStringLiteral("deep/edited.txt")) ? QStringLiteral("deep/edited.txt")
                                                                                  : QStringLiteral("x/y/z/Projects 2026/edited.txt");
        QCOMPARE(f.serverData(edited), QByteArray("changed here, longer"));
    }

    // The server moved a folder, moved a file out of it, and another file took that file's
    // name in the moved folder. The run renames the folder here and the file out of it; the
    // other file is new here and comes down (it was taken for the renamed one and never came,
    // while the folder's record said it was synced).
    void folderMovedWithItsFileMovedOutAndAnotherInItsPlace()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("P/fotos ñ"));
        f.serverMkdir(QStringLiteral("P/fotos ñ/docs"));
        f.serverPut(QStringLiteral("P/fotos ñ/docs/budget.xlsx"), "the first");
        f.serverMkdir(QStringLiteral("P/x"));
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("P/fotos ñ/docs"), QStringLiteral("P/x/docs"));
        f.serverMove(QStringLiteral("P/x/docs/budget.xlsx"), QStringLiteral("P/x/budget.xlsx"));
        f.serverPut(QStringLiteral("P/x/docs/budget.xlsx"), "another file, same name");
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.localData(QStringLiteral("P/x/budget.xlsx")), QByteArray("the first"));
        QCOMPARE(f.localData(QStringLiteral("P/x/docs/budget.xlsx")), QByteArray("another file, same name"));
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
    }

    // A folder was moved here, a file moved out of it, and another file took that file's
    // name in the moved folder; the new file was looked at while the server was still asked
    // whether the moved-out file could move there too. The file moved out is no move then
    // (its record's place holds the other file, whose content goes up to the record's file):
    // it goes up as new, and neither file's content is lost.
    void folderMovedHereWithItsFileMovedOutAndAnotherInItsPlace_data()
    {
        QTest::addColumn<QString>("folderTo");
        QTest::addColumn<QString>("fileTo");
        QTest::newRow("file moved next to the folder") << QStringLiteral("P/x/docs") << QStringLiteral("P/x/zz.xlsx");
        QTest::newRow("file moved to a folder looked at first") << QStringLiteral("Z/docs") << QStringLiteral("P/x/budget.xlsx");
    }
    void folderMovedHereWithItsFileMovedOutAndAnotherInItsPlace()
    {
        QFETCH(QString, folderTo);
        QFETCH(QString, fileTo);
        SyncFixture f;
        for (const auto &folder : {"P", "P/fotos", "P/fotos/docs", "P/x", "Z"}) {
            f.serverMkdir(QString::fromUtf8(folder));
        }
        f.serverPut(QStringLiteral("P/fotos/docs/budget.xlsx"), "the first");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("P/fotos/docs"), folderTo);
        f.localMove(folderTo + QStringLiteral("/budget.xlsx"), fileTo);
        f.localWrite(folderTo + QStringLiteral("/budget.xlsx"), "another file, same name");
        // The server's answer on the moved-out file's old place waits until the other file
        // at that place was looked at.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/P/fotos/docs/budget.xlsx")));
        QObject::connect(f.engine.get(), &FRW::SyncEngine::itemDiscovered, f.engine.get(), [&](const FRW::SyncFileItemPtr &item) {
            if (item->_file == folderTo + QStringLiteral("/budget.xlsx")) {
                QTimer::singleShot(0, f.engine.get(), [&f] { f.server.releaseAllHeld(); });
            }
        });
        f.sync();
        f.server.releaseAllHeld();
        for (int run = 0; run < 3 && !f.differences().isEmpty(); ++run) {
            f.sync();
        }
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.serverData(fileTo), QByteArray("the first"));
        QCOMPARE(f.serverData(folderTo + QStringLiteral("/budget.xlsx")), QByteArray("another file, same name"));
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
    }

    // A folder moved here with a folder inside it, to which the server added a file; the run
    // ends (the program is stopped) while that file comes down. The inner folder's record did
    // not take the server's new ETag with the move: the next run lists it again and the file
    // comes, instead of never.
    void folderMovedHereAndRunStoppedWhileAServerFileInsideComesDown()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("A"));
        f.serverMkdir(QStringLiteral("A/sub"));
        f.serverPut(QStringLiteral("A/sub/kept.txt"), "kept");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("A"), QStringLiteral("B"));
        f.serverPut(QStringLiteral("A/sub/added.txt"), "added on the server");
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/B/sub/added.txt")));
        QSignalSpy finished(f.engine.get(), &FRW::SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        // Stopped here: what the journal holds stays, the download never ends.
        f.engine.reset();
        f.server.releaseAllHeld();
        f.makeEngine();

        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.localData(QStringLiteral("B/sub/added.txt")), QByteArray("added on the server"));
        QCOMPARE(f.localData(QStringLiteral("B/sub/kept.txt")), QByteArray("kept"));
    }

    // The server moved a folder and changed a file deep in it, while a folder between them was
    // renamed here. The server's move, carried out here first, took the records along to the
    // new name; the changed file came down into the renamed folder, and its record left at the
    // folder's old name under the new one was kept: every later run sent a DELETE for a path
    // gone on both sides (agitation vfs seed 42121).
    void folderRenamedHereInsideAFolderTheServerMovedLeavesNoRecordBehind()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("中文"));
        f.serverMkdir(QStringLiteral("中文/fotos ñ"));
        f.serverMkdir(QStringLiteral("中文/fotos ñ/docs"));
        f.serverPut(QStringLiteral("中文/fotos ñ/docs/z-last"), "before");
        f.serverPut(QStringLiteral("中文/fotos ñ/docs/café.md"), "unchanged");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("中文"), QStringLiteral("archive"));
        f.serverPut(QStringLiteral("archive/fotos ñ/docs/z-last"), "changed on the server");
        f.localMove(QStringLiteral("中文/fotos ñ/docs"), QStringLiteral("中文/fotos ñ/archive"));
        QVERIFY(f.sync());
        QCOMPARE(f.differences(), QString());
        QCOMPARE(f.localData(QStringLiteral("archive/fotos ñ/archive/z-last")), QByteArray("changed on the server"));
        QCOMPARE(f.serverData(QStringLiteral("archive/fotos ñ/archive/café.md")), QByteArray("unchanged"));
        QVERIFY(!f.record(QStringLiteral("archive/fotos ñ/docs/z-last")).isValid());
        QVERIFY(!f.record(QStringLiteral("archive/fotos ñ/docs")).isValid());

        QVERIFY(f.sync());
        for (const auto &item : std::as_const(f.completedItems)) {
            QVERIFY2(item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA,
                qPrintable(item->_file));
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestMovesMeetServerMoves)
#include "test_moves_meet_server_moves.moc"
