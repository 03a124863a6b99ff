// The rules of one sync run, checked on whole runs against the in-process
// development server: item order, signal order, "last_sync", the error
// blacklist, stale upload folders, the mass-deletion question, one run per
// process, follow-up runs and every way a start can be refused.

#include "testutils/syncfixture.h"

#include <QtCore/QScopeGuard>

#include "common/utility.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/config/configfile.h"
#include "libsync/engine/lastsyncrecord.h"
#include "libsync/propagation/progressdispatcher.h"

#include "testutils/e2efixtures.h"
#include "testutils/testmain.h"

using namespace FRW;
using SyncTest::SyncFixture;

namespace {

// Starts a run that lists one folder at a time, with the listing of "docs" held back, and
// returns once "a-target" (looked at before "docs") has been looked at: what moves out of
// "docs" now goes into a folder the run is done with. The caller lets the listing go; the
// spy sees the run's end (none when the run did not get there).
std::unique_ptr<QSignalSpy> startRunWithDocsHeld(SyncFixture &f)
{
    SyncOptions options;
    options._parallelNetworkJobs = 1;
    f.makeEngine(options);
    f.serverPut(QStringLiteral("a-target/new.txt"), "new");
    f.serverPut(QStringLiteral("docs/new.txt"), "new");
    f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/docs")));
    auto discovered = std::make_shared<QStringList>();
    QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(),
        [discovered](const SyncFileItemPtr &item) { discovered->append(item->_file); });
    auto finished = std::make_unique<QSignalSpy>(f.engine.get(), &SyncEngine::finished);
    f.engine->startSync();
    [&] {
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        QTRY_VERIFY(discovered->contains(QStringLiteral("a-target/new.txt")));
    }();
    return QTest::currentTestFailed() ? nullptr : std::move(finished);
}

}

class TestSyncRunRules : public QObject
{
    Q_OBJECT

    QTemporaryDir _configDir;

    static void setPromptDeleteFiles(bool on)
    {
        ConfigFile config;
        config.setPromptDeleteFiles(on);
        config.setDeleteFilesThreshold(100);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(ConfigFile::setConfDir(_configDir.path()));
    }

    void cleanup()
    {
        setPromptDeleteFiles(false);
    }

    void itemsArePropagatedInPathOrder()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("ab"), "ab");
        f.serverPut(QStringLiteral("a-b"), "a-b");
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/b"));
        f.serverPut(QStringLiteral("a/b/c"), "c");
        QStringList order;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&order](SyncFileItemVector &items) {
            for (const auto &item : items) {
                order.append(item->_file);
            }
        });
        QVERIFY(f.sync());
        QCOMPARE(order, (QStringList{QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c"), QStringLiteral("a-b"), QStringLiteral("ab")}));
        VERIFY_IN_SYNC(f);
    }

    void signalsComeInRunOrder()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("one.txt"), "1");
        f.serverPut(QStringLiteral("two.txt"), "2");
        QStringList events;
        auto *engine = f.engine.get();
        auto note = [&events](const QString &event) {
            if (events.isEmpty() || events.last() != event) {
                events.append(event);
            }
        };
        QObject::connect(engine, &SyncEngine::transmissionProgress, engine, [&](const ProgressInfo &progress) {
            switch (progress.status()) {
            case ProgressInfo::Starting: note(QStringLiteral("progress:starting")); break;
            case ProgressInfo::Discovery: note(QStringLiteral("progress:discovery")); break;
            case ProgressInfo::Reconcile: note(QStringLiteral("progress:reconcile")); break;
            case ProgressInfo::Propagation: note(QStringLiteral("progress:propagation")); break;
            case ProgressInfo::Done: note(QStringLiteral("progress:done")); break;
            }
        });
        QObject::connect(engine, &SyncEngine::itemDiscovered, engine, [&](const SyncFileItemPtr &) { note(QStringLiteral("itemDiscovered")); });
        QObject::connect(engine, &SyncEngine::rootEtag, engine, [&](const QByteArray &, const QDateTime &) { note(QStringLiteral("rootEtag")); });
        QObject::connect(engine, &SyncEngine::aboutToPropagate, engine, [&](SyncFileItemVector &) { note(QStringLiteral("aboutToPropagate")); });
        QObject::connect(engine, &SyncEngine::started, engine, [&] { note(QStringLiteral("started")); });
        QObject::connect(engine, &SyncEngine::itemCompleted, engine, [&](const SyncFileItemPtr &, ErrorCategory) { note(QStringLiteral("itemCompleted")); });
        QObject::connect(engine, &SyncEngine::finished, engine, [&](bool ok) { note(ok ? QStringLiteral("finished:true") : QStringLiteral("finished:false")); });
        QVERIFY(f.sync());

        // Collapse what may interleave (discovered items with the root ETag, progress with completed items).
        QStringList phases;
        for (const auto &e : std::as_const(events)) {
            if (e == QLatin1String("rootEtag") || e == QLatin1String("itemDiscovered")) {
                if (phases.isEmpty() || phases.last() != QLatin1String("discovered")) {
                    phases.append(QStringLiteral("discovered"));
                }
            } else if (e == QLatin1String("itemCompleted") || (e == QLatin1String("progress:propagation") && phases.contains(QStringLiteral("started")))) {
                if (phases.isEmpty() || phases.last() != QLatin1String("completed")) {
                    phases.append(QStringLiteral("completed"));
                }
            } else if (phases.isEmpty() || phases.last() != e) {
                phases.append(e);
            }
        }
        QCOMPARE(phases, (QStringList{QStringLiteral("progress:starting"), QStringLiteral("progress:discovery"), QStringLiteral("discovered"),
                             QStringLiteral("progress:reconcile"), QStringLiteral("aboutToPropagate"), QStringLiteral("progress:propagation"),
                             QStringLiteral("started"), QStringLiteral("completed"), QStringLiteral("progress:done"), QStringLiteral("finished:true")}));
        // The rate estimates tick once a second during a run only: an idle program is not woken by them.
        QVERIFY(!engine->progressInfo()->isUpdatingEstimates());
    }

    void lastSyncIsWrittenAfterEveryRun()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QVERIFY(f.sync());
        const qint64 first = f.journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
        QVERIFY(first >= before && first <= QDateTime::currentSecsSinceEpoch());

        // A failed run writes it too, before the owner hears of the end.
        f.journal->keyValueStoreSet(QStringLiteral("last_sync"), 1);
        qint64 seenByOwner = 0;
        QObject::connect(f.engine.get(), &SyncEngine::finished, f.engine.get(),
            [&] { seenByOwner = f.journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0); });
        QVERIFY(QDir(f.localPath).removeRecursively());
        QVERIFY(!f.sync());
        QVERIFY(seenByOwner >= before);
    }

    // A run that changes nothing keeps a recent "last_sync", so that it writes
    // nothing at all to the journal (no syncs at close); any other change, an
    // old or missing time, or a clock set back, has it written.
    void lastSyncOfARunThatChangesNothing_data()
    {
        QTest::addColumn<qint64>("storedAgoSecs"); // before now; negative: ahead of the clock
        QTest::addColumn<bool>("serverChange");
        QTest::addColumn<bool>("written");
        QTest::newRow("recent, nothing changed") << qint64(60) << false << false;
        QTest::newRow("just under the limit") << qint64(LastSyncRecord::keptForSecs - 30) << false << false;
        QTest::newRow("at the limit") << qint64(LastSyncRecord::keptForSecs) << false << true;
        QTest::newRow("an hour old") << qint64(3600) << false << true;
        QTest::newRow("ahead of the clock") << qint64(-3600) << false << true;
        QTest::newRow("recent, a file downloaded") << qint64(60) << true << true;
    }

    void lastSyncOfARunThatChangesNothing()
    {
        QFETCH(qint64, storedAgoSecs);
        QFETCH(bool, serverChange);
        QFETCH(bool, written);

        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        QVERIFY(f.sync());
        const qint64 stored = QDateTime::currentSecsSinceEpoch() - storedAgoSecs;
        QVERIFY(f.journal->keyValueStoreSet(QStringLiteral("last_sync"), stored));
        if (serverChange) {
            f.serverPut(QStringLiteral("g.txt"), "g");
        }
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QVERIFY(f.sync());
        const qint64 after = f.journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
        if (written) {
            QVERIFY2(after >= before && after <= QDateTime::currentSecsSinceEpoch(), qPrintable(QString::number(after)));
        } else {
            QCOMPARE(after, stored);
        }
    }

    void blacklistedItemIsSkippedWithItsText()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("broken.bin"), "content");
        f.serverPut(QStringLiteral("fine.txt"), "fine");
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("broken.bin");
        entry._errorString = QStringLiteral("Server replied 500");
        entry._lastTryEtag = f.model.node(SyncTest::user, QStringLiteral("broken.bin"))->etag;
        entry._lastTryTime = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
        entry._ignoreDuration = 3600;
        entry._retryCount = 2;
        QVERIFY(f.journal->setErrorBlacklistEntry(entry));

        QSignalSpy discovered(f.engine.get(), &SyncEngine::itemDiscovered);
        f.sync();
        QVERIFY(!f.localExists(QStringLiteral("broken.bin")));
        QCOMPARE(f.localData(QStringLiteral("fine.txt")), QByteArray("fine"));
        SyncFileItemPtr skipped;
        for (const auto &args : discovered) {
            const auto item = args.first().value<SyncFileItemPtr>();
            if (item->_file == QLatin1String("broken.bin")) {
                skipped = item;
            }
        }
        QVERIFY(skipped);
        QCOMPARE(skipped->_instruction, LODIX_INSTRUCTION_IGNORE);
        QCOMPARE(skipped->_status, SyncFileItem::BlacklistedError);
        QVERIFY2(skipped->details()._errorString.startsWith(QStringLiteral("Server replied 500 (skipped due to earlier error, trying again in ")),
            qPrintable(skipped->details()._errorString));
        // The entry is still needed, so it survives the clean-up of stale entries.
        QVERIFY(f.journal->errorBlacklistEntry(QStringLiteral("broken.bin")).isValid());

        // A changed ETag is tried again at once.
        f.serverPut(QStringLiteral("broken.bin"), "new content");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("broken.bin")), QByteArray("new content"));
        VERIFY_IN_SYNC(f);
    }

    void staleUploadFoldersAreDeletedOnTheServer()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        SyncJournalDb::UploadInfo info;
        info._chunk = 3;
        info._transferid = 4242;
        info._size = 1000;
        info._modtime = 1000;
        info._valid = true;
        QVERIFY(f.journal->setUploadInfo(QStringLiteral("no-longer-there.bin"), info));
        QVERIFY(f.sync());
        QTRY_VERIFY(!f.server.requests("DELETE").isEmpty());
        const auto deletes = f.server.requests("DELETE");
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.first().path, QStringLiteral("/remote.php/dav/uploads/alice/4242"));
        QVERIFY(!f.journal->getUploadInfo(QStringLiteral("no-longer-there.bin"))._valid);
    }

    // A download no run will resume loses its record and its temporary file.
    void staleDownloadInfosLoseTheirTemporaryFiles()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        f.localWrite(QStringLiteral(".f.old.~1234"), "partial");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral(".f.old.~1234");
        info._etag = "e";
        info._valid = true;
        QVERIFY(f.journal->setDownloadInfo(QStringLiteral("gone.txt"), info));
        // A file this run uploads is no download either.
        f.localWrite(QStringLiteral("up.txt"), "up");
        f.localWrite(QStringLiteral(".up.txt.~5678"), "partial");
        info._tmpfile = QStringLiteral(".up.txt.~5678");
        QVERIFY(f.journal->setDownloadInfo(QStringLiteral("up.txt"), info));
        QVERIFY(f.sync());
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("gone.txt"))._valid);
        QCOMPARE(f.journal->downloadInfoCount(), 0);
        QVERIFY(!QFile::exists(f.local(QStringLiteral(".f.old.~1234"))));
        QVERIFY(!QFile::exists(f.local(QStringLiteral(".up.txt.~5678"))));
        QCOMPARE(f.localData(QStringLiteral("f.txt")), QByteArray("f"));
        QCOMPARE(f.serverData(QStringLiteral("up.txt")), QByteArray("up"));
    }

    void massDeletionAsksAboveTheThreshold_data()
    {
        QTest::addColumn<int>("removed");
        QTest::addColumn<bool>("asked");
        QTest::newRow("100 removals run without asking") << 100 << false;
        QTest::newRow("101 removals ask") << 101 << true;
    }
    void massDeletionAsksAboveTheThreshold()
    {
        QFETCH(int, removed);
        QFETCH(bool, asked);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("many"));
        for (int i = 0; i < removed; ++i) {
            f.serverPut(QStringLiteral("many/%1.txt").arg(i), QByteArray::number(i));
        }
        f.serverPut(QStringLiteral("stays.txt"), "stays");
        QVERIFY(f.sync());
        setPromptDeleteFiles(true);

        for (int i = 0; i < removed; ++i) {
            f.localRemove(QStringLiteral("many/%1.txt").arg(i));
        }
        QList<SyncFileItem::Direction> questions;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToRemoveAllFiles, f.engine.get(),
            [&questions](SyncFileItem::Direction direction, const std::function<void(bool)> &answer) {
                questions.append(direction);
                answer(false); // go on
            });
        QVERIFY(f.sync());
        QCOMPARE(questions.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(questions.first(), SyncFileItem::Up);
        }
        QVERIFY(!f.serverExists(QStringLiteral("many/0.txt")));
        VERIFY_IN_SYNC(f);
    }

    void cancelledMassDeletionDeletesNothing()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/only.txt"), "only");
        QVERIFY(f.sync());
        setPromptDeleteFiles(true);

        // Every file goes: that asks whatever the count.
        f.serverRemove(QStringLiteral("d"));
        int questions = 0;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToRemoveAllFiles, f.engine.get(),
            [&questions](SyncFileItem::Direction direction, const std::function<void(bool)> &answer) {
                ++questions;
                QCOMPARE(direction, SyncFileItem::Down);
                QTimer::singleShot(0, [answer] { answer(true); }); // cancel, later from the event loop
            });
        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QVERIFY(!f.sync());
        QCOMPARE(questions, 1);
        QVERIFY(started.isEmpty());
        QCOMPARE(f.localData(QStringLiteral("d/only.txt")), QByteArray("only"));
        QVERIFY(f.syncErrors.isEmpty());
    }

    void lateMassDeletionAnswerChangesNothing()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("only.txt"), "only");
        QVERIFY(f.sync());
        setPromptDeleteFiles(true);
        f.serverRemove(QStringLiteral("only.txt"));

        std::function<void(bool)> pending;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToRemoveAllFiles, f.engine.get(),
            [&](SyncFileItem::Direction, const std::function<void(bool)> &answer) {
                pending = answer;
                f.engine->abort(); // the run ends while the question is open
            });
        QVERIFY(!f.sync());
        QVERIFY(pending);
        QVERIFY(!f.engine->isSyncRunning());

        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        pending(false); // "go on", for a run that is over
        QTest::qWait(50);
        pending(false);
        QVERIFY(finished.isEmpty());
        QVERIFY(started.isEmpty());
        QCOMPARE(f.localData(QStringLiteral("only.txt")), QByteArray("only"));
    }

    // Both sides moved a folder onto one name ("x" is gone here and looked at last); here a
    // folder was moved into a folder the server moved away. Taken at first for new in a folder
    // deleted there, the folder moved here must not be removed here as well as moved there.
    void folderMovedIntoAFolderTheServerMovedIsKept()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("archive"));
        f.serverPut(QStringLiteral("archive/plan.txt"), "plan");
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/deep"));
        f.serverPut(QStringLiteral("x/deep/big.bin"), "kept");
        f.serverMkdir(QStringLiteral("docs"));
        f.serverPut(QStringLiteral("docs/notes.txt"), "notes");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("archive"), QStringLiteral("x/docs"));
        f.serverMove(QStringLiteral("docs"), QStringLiteral("fotos"));
        f.localMove(QStringLiteral("x/deep"), QStringLiteral("archive/Projects 2026"));
        f.localMove(QStringLiteral("x"), QStringLiteral("fotos"));
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        QCOMPARE(f.serverData(QStringLiteral("x/docs/Projects 2026/big.bin")), QByteArray("kept"));
        QCOMPARE(f.localData(QStringLiteral("x/docs/Projects 2026/big.bin")), QByteArray("kept"));
    }

    // A folder renamed here inside a folder the server renamed: the run carries the server's
    // rename here first, then the server refuses the folder's MOVE. The folder goes back to
    // its old name below the folder's new one (its old place here is gone) with its records,
    // as the server still has it; renamed again, it is moved there and nothing is deleted.
    void folderRenamedInsideAFolderTheServerRenamedGoesBackWhenTheMoveIsRefused_data()
    {
        QTest::addColumn<SyncTest::Transport>("transport");
        QTest::newRow("in process") << SyncTest::Transport::InProcess;
        QTest::newRow("loopback http") << SyncTest::Transport::Http;
    }
    void folderRenamedInsideAFolderTheServerRenamedGoesBackWhenTheMoveIsRefused()
    {
        QFETCH(SyncTest::Transport, transport);
        SyncFixture f(transport);
        f.serverMkdir(QStringLiteral("Ümlaut"));
        f.serverMkdir(QStringLiteral("Ümlaut/archive"));
        f.serverPut(QStringLiteral("Ümlaut/archive/plan.txt"), "plan");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("Ümlaut"), QStringLiteral("中文"));
        f.localMove(QStringLiteral("Ümlaut/archive"), QStringLiteral("Ümlaut/fotos ñ"));
        f.failRequests("MOVE", QStringLiteral("/remote.php/dav/files/alice/中文/archive"), 503);
        QVERIFY(!f.sync());
        QCOMPARE(f.localData(QStringLiteral("中文/archive/plan.txt")), QByteArray("plan"));
        QVERIFY(!f.localExists(QStringLiteral("中文/fotos ñ")));
        QVERIFY(f.record(QStringLiteral("中文/archive")).isValid());
        QVERIFY(f.record(QStringLiteral("中文/archive/plan.txt")).isValid());

        f.journal->wipeErrorBlacklist();
        f.localMove(QStringLiteral("中文/archive"), QStringLiteral("中文/fotos ñ"));
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("中文/fotos ñ/plan.txt")), QByteArray("plan"));
        QCOMPARE(f.localData(QStringLiteral("中文/fotos ñ/plan.txt")), QByteArray("plan"));
        QVERIFY(!f.serverExists(QStringLiteral("中文/archive")));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        VERIFY_IN_SYNC(f);
    }

    // A program holding a file open writes its change after the run's last look at the file
    // and before the server's change of it lands here. The change is the user's: it is kept
    // as a conflict copy beside the server's version, and nothing else is left behind.
    void fileEditedJustBeforeTheServersChangeLandsIsKept_data()
    {
        QTest::addColumn<SyncTest::Transport>("transport");
        QTest::newRow("in process") << SyncTest::Transport::InProcess;
        QTest::newRow("loopback http") << SyncTest::Transport::Http;
    }
    void fileEditedJustBeforeTheServersChangeLandsIsKept()
    {
        QFETCH(SyncTest::Transport, transport);
        SyncFixture f(transport);
        f.serverPut(QStringLiteral("z-last"), "first version");
        QVERIFY(f.sync());
        f.serverPut(QStringLiteral("z-last"), "the server's change");
        QFile program(f.local(QStringLiteral("z-last")));
        QVERIFY(program.open(QIODevice::ReadWrite));
        bool edited = false;
        QObject::connect(f.engine.get(), &SyncEngine::started, f.engine.get(), [&] {
            const auto propagator = f.engine->getPropagator();
            // Told just before the replace, after every look at the file.
            QObject::connect(propagator.data(), &FerrowPropagator::touchedFile, propagator.data(), [&](const QString &path) {
                if (!edited && QFileInfo(path).fileName() == QLatin1String("z-last")) {
                    edited = true;
                    program.resize(0);
                    program.write("the user's edit");
                    program.flush();
                }
            });
        });
        f.sync();
        QVERIFY(edited);
        program.close();
        QCOMPARE(f.localData(QStringLiteral("z-last")), QByteArray("the server's change"));
        const QStringList copies = QDir(f.localPath).entryList({QStringLiteral("z-last*conflicted copy*")}, QDir::Files | QDir::Hidden);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localData(copies.first()), QByteArray("the user's edit"));
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("z-last")), QByteArray("the server's change"));
        QCOMPARE(f.localData(copies.first()), QByteArray("the user's edit"));
        VERIFY_IN_SYNC(f);
    }

    // A folder moved here, then moved again during a run out of a folder looked at later into
    // one looked at before (also the top folder): the run sees it nowhere. Taken for deleted,
    // it was removed on the server and its files went up again as new ones, leaving their
    // versions and shares in the trash. Its removal waits for a run that sees where it went,
    // which moves it there: the folder and its files keep their ids. Deleted there instead, it
    // is removed on the server by that next run.
    void folderMovedTwiceDuringARunKeepsItsFiles_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("into a folder") << QStringLiteral("a-target/fotos ñ");
        QTest::newRow("into the top folder") << QStringLiteral("fotos ñ");
        QTest::newRow("deleted, not moved") << QString();
    }
    void folderMovedTwiceDuringARunKeepsItsFiles()
    {
        QFETCH(QString, target);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/data.csv"), "kept");
        f.serverMkdir(QStringLiteral("a-target"));
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/Projects 2026"));
        QVERIFY(f.sync());
        const qint64 folderId = f.model.node(SyncTest::user, QStringLiteral("deep"))->fileId;
        const qint64 fileId = f.model.node(SyncTest::user, QStringLiteral("deep/data.csv"))->fileId;

        f.localMove(QStringLiteral("deep"), QStringLiteral("docs/Projects 2026/fotos ñ"));
        const auto finished = startRunWithDocsHeld(f);
        QVERIFY(finished);
        if (target.isEmpty()) {
            f.localRemove(QStringLiteral("docs/Projects 2026/fotos ñ"));
        } else {
            f.localMove(QStringLiteral("docs/Projects 2026/fotos ñ"), target);
        }
        f.server.releaseAllHeld();
        QVERIFY(finished->wait(30000));
        QVERIFY(f.server.requests("DELETE").isEmpty());

        for (int run = 0; run < 3; ++run) {
            f.sync();
        }
        if (target.isEmpty()) {
            QVERIFY(!f.serverExists(QStringLiteral("deep")));
            QVERIFY(!f.serverExists(QStringLiteral("docs/Projects 2026/fotos ñ")));
            VERIFY_IN_SYNC(f);
            return;
        }
        QCOMPARE(f.serverData(target + QStringLiteral("/data.csv")), QByteArray("kept"));
        QCOMPARE(f.localData(target + QStringLiteral("/data.csv")), QByteArray("kept"));
        QVERIFY(!f.serverExists(QStringLiteral("deep")));
        QCOMPARE(f.model.node(SyncTest::user, target)->fileId, folderId);
        QCOMPARE(f.model.node(SyncTest::user, target + QStringLiteral("/data.csv"))->fileId, fileId);
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
    }

    // The same for a single file: seen nowhere, it was deleted on the server and went up again
    // as a new file. Its removal waits for the run that sees the move. A file really deleted is
    // still deleted on the server: in the same run when nothing changed during it, otherwise in
    // the next run at the latest.
    void fileMovedTwiceDuringARunKeepsItsId_data()
    {
        QTest::addColumn<bool>("deletedBefore");
        QTest::addColumn<QString>("target");
        QTest::newRow("into a folder") << false << QStringLiteral("a-target/fotos ñ.csv");
        QTest::newRow("into the top folder") << false << QStringLiteral("fotos ñ.csv");
        QTest::newRow("deleted during the run") << false << QString();
        QTest::newRow("deleted before the run") << true << QString();
    }
    void fileMovedTwiceDuringARunKeepsItsId()
    {
        QFETCH(bool, deletedBefore);
        QFETCH(QString, target);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("deep"));
        f.serverPut(QStringLiteral("deep/data.csv"), "kept");
        f.serverPut(QStringLiteral("deep/other.txt"), "other");
        f.serverMkdir(QStringLiteral("a-target"));
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("docs/Projects 2026"));
        QVERIFY(f.sync());
        const qint64 fileId = f.model.node(SyncTest::user, QStringLiteral("deep/data.csv"))->fileId;

        const QString between = QStringLiteral("docs/Projects 2026/data.csv");
        if (deletedBefore) {
            f.localRemove(QStringLiteral("deep/data.csv"));
        } else {
            f.localMove(QStringLiteral("deep/data.csv"), between);
        }
        const auto finished = startRunWithDocsHeld(f);
        QVERIFY(finished);
        if (!deletedBefore) {
            if (target.isEmpty()) {
                f.localRemove(between);
            } else {
                f.localMove(between, target);
            }
        }
        f.server.releaseAllHeld();
        QVERIFY(finished->wait(30000));
        if (deletedBefore) {
            QCOMPARE(f.server.requests("DELETE").size(), 1);
            QVERIFY(!f.serverExists(QStringLiteral("deep/data.csv")));
            VERIFY_IN_SYNC(f);
            return;
        }
        if (!target.isEmpty()) {
            QVERIFY(f.server.requests("DELETE").isEmpty());
        }

        f.sync();
        if (target.isEmpty()) {
            QVERIFY(!f.serverExists(QStringLiteral("deep/data.csv")));
            QVERIFY(f.sync());
            VERIFY_IN_SYNC(f);
            return;
        }
        f.sync();
        QCOMPARE(f.serverData(target), QByteArray("kept"));
        QCOMPARE(f.localData(target), QByteArray("kept"));
        QVERIFY(!f.serverExists(QStringLiteral("deep/data.csv")));
        QCOMPARE(f.model.node(SyncTest::user, target)->fileId, fileId);
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 1);
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        VERIFY_IN_SYNC(f);
    }

    // A folder deleted here inside a folder renamed here, while another folder changed during
    // the run: the rename goes up, the removal waits. The waiting removal lost its records with
    // the renamed folder's old ones while the folder took the server's new ETag: the folder
    // stayed on the server alone, never looked at again. It must go there in the next run.
    void removalWaitingBelowAFolderRenamedHereGoesNextRun()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/x"));
        f.serverPut(QStringLiteral("x/x/data.csv"), "stays");
        f.serverMkdir(QStringLiteral("x/x/fotos ñ"));
        f.serverPut(QStringLiteral("x/x/fotos ñ/photo (1).jpg"), "deleted here");
        f.serverMkdir(QStringLiteral("a-target"));
        f.serverMkdir(QStringLiteral("docs"));
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("x/x"), QStringLiteral("x/deep"));
        f.localRemove(QStringLiteral("x/deep/fotos ñ"));
        const auto finished = startRunWithDocsHeld(f);
        QVERIFY(finished);
        f.localMkdir(QStringLiteral("a-target/made during the run"));
        f.server.releaseAllHeld();
        QVERIFY(finished->wait(30000));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QVERIFY(f.serverExists(QStringLiteral("x/deep/fotos ñ/photo (1).jpg")));

        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("x/deep/fotos ñ")));
        QCOMPARE(f.serverData(QStringLiteral("x/deep/data.csv")), QByteArray("stays"));
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        VERIFY_IN_SYNC(f);
    }


    void oneRunPerProcess()
    {
        SyncFixture first;
        SyncFixture second;
        first.serverPut(QStringLiteral("f.txt"), "f");
        // The first run is held in discovery until the second engine has tried.
        first.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/")));

        QSignalSpy firstFinished(first.engine.get(), &SyncEngine::finished);
        QSignalSpy secondFinished(second.engine.get(), &SyncEngine::finished);
        QSignalSpy secondErrors(second.engine.get(), &SyncEngine::syncError);
        first.engine->startSync();
        QVERIFY(first.engine->isSyncRunning());
        QVERIFY(SyncEngine::s_anySyncRunning);

        second.engine->startSync();
        QVERIFY(!second.engine->isSyncRunning());
        QCOMPARE(secondFinished.size(), 1);
        QCOMPARE(secondFinished.first().first().toBool(), false);
        QCOMPARE(secondErrors.size(), 1);
        QVERIFY(second.server.requests().isEmpty());
        // Refusing the second run left the first one running.
        QVERIFY(SyncEngine::s_anySyncRunning);

        QTRY_COMPARE(first.server.heldReplyCount(), 1);
        first.server.releaseAllHeld();
        QVERIFY(firstFinished.wait(30000));
        QCOMPARE(firstFinished.first().first().toBool(), true);
        QCOMPARE(first.localData(QStringLiteral("f.txt")), QByteArray("f"));
        QVERIFY(!SyncEngine::s_anySyncRunning);
        QVERIFY(second.sync());
    }

    void abortEndsTheRunOnce()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        // During discovery: finished(false) at once.
        f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("*")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.engine->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!SyncEngine::s_anySyncRunning);
        f.server.releaseAllHeld();
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);

        // During propagation: finished comes once the propagator has stopped.
        f.server.clearFaults();
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("*")));
        finished.clear();
        f.engine->startSync();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.engine->abort();
        QVERIFY(finished.isEmpty() || finished.size() == 1);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!f.engine->progressInfo()->isUpdatingEstimates());
        f.server.releaseAllHeld();
        QVERIFY(!f.localExists(QStringLiteral("f.txt")));
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    void discoveryErrorsEndTheRunOnce()
    {
        SyncFixture f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("b"));
        f.serverPut(QStringLiteral("a/1.txt"), "1");
        f.serverPut(QStringLiteral("b/2.txt"), "2");
        QVERIFY(f.sync());
        f.serverPut(QStringLiteral("a/1.txt"), "1 changed");
        f.serverPut(QStringLiteral("b/2.txt"), "2 changed");
        // Both folder listings fail: each is a fatal discovery error.
        for (const auto &folder : {QStringLiteral("a"), QStringLiteral("b")}) {
            DevServer::Fault fault;
            fault.method = "PROPFIND";
            fault.path = QStringLiteral("/remote.php/dav/files/alice/") + folder + QStringLiteral("*");
            fault.status = 400;
            f.server.addFault(fault);
        }
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        QVERIFY(!f.sync());
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!f.syncErrors.isEmpty());
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // Nothing was touched locally.
        QCOMPARE(f.localData(QStringLiteral("a/1.txt")), QByteArray("1"));

        f.server.clearFaults();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("b/2.txt")), QByteArray("2 changed"));
        VERIFY_IN_SYNC(f);
    }

    void runAfterAnUploadListsOnlyTheRoot_data()
    {
        QTest::addColumn<bool>("treeListingAllowed");
        // A small listing limit makes the tree "large": it is listed by top-level folder.
        QTest::addColumn<int>("maximumEntries");
        QTest::addColumn<QString>("failingFolder");
        QTest::addColumn<int>("expectedTreeListings");
        QTest::newRow("one tree listing") << true << LsColXMLParser::maximumEntries << QString() << 1;
        QTest::newRow("tree listing refused") << false << LsColXMLParser::maximumEntries << QString() << 1;
        QTest::newRow("by top-level folder") << true << 30 << QString() << 2;
        QTest::newRow("by top-level folder, one refused") << true << 30 << QStringLiteral("a") << 2;
    }

    // The records of uploaded items lack the server's permissions and their
    // folders' final ETags; one tree listing at the end of the uploading run
    // completes them, except where the server's item changed meanwhile.
    void runAfterAnUploadListsOnlyTheRoot()
    {
        QFETCH(bool, treeListingAllowed);
        QFETCH(int, maximumEntries);
        QFETCH(QString, failingFolder);
        QFETCH(int, expectedTreeListings);
        const int savedMaximum = LsColXMLParser::maximumEntries;
        LsColXMLParser::maximumEntries = maximumEntries;
        const auto restore = qScopeGuard([savedMaximum] { LsColXMLParser::maximumEntries = savedMaximum; });
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(treeListingAllowed);
        f.localMkdir(QStringLiteral("a/b"));
        f.localMkdir(QStringLiteral("c"));
        f.localWrite(QStringLiteral("a/one.txt"), "1");
        f.localWrite(QStringLiteral("a/b/two.txt"), "2");
        f.localWrite(QStringLiteral("c/three.txt"), "3");
        f.localWrite(QStringLiteral("top.txt"), "t");
        // Another client changes a file on the server once every item is uploaded, before the
        // tree listing; a failing folder's listing fails from then on.
        bool changed = false;
        QObject::connect(f.engine.get(), &SyncEngine::transmissionProgress, f.engine.get(), [&f, &changed, failingFolder](const ProgressInfo &progress) {
            if (progress.status() == ProgressInfo::Done && !changed) {
                changed = true;
                f.serverPut(QStringLiteral("c/three.txt"), "3 from elsewhere");
                if (!failingFolder.isEmpty()) {
                    f.failRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/") + failingFolder + QLatin1Char('*'), 500);
                }
            }
        });
        QVERIFY(f.sync());
        QVERIFY(changed);
        QCOMPARE(f.completedItems.size(), 7);
        QObject::disconnect(f.engine.get(), &SyncEngine::transmissionProgress, f.engine.get(), nullptr);
        const auto treeListings = [&f] {
            int n = 0;
            for (const auto &request : f.server.requests("PROPFIND")) {
                n += request.header("Depth") == "infinity";
            }
            return n;
        };
        QCOMPARE(treeListings(), expectedTreeListings);

        // The change is found; the unchanged folders are not listed.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("c/three.txt")), QByteArray("3 from elsewhere"));
        QVERIFY(f.completed(QStringLiteral("c/three.txt")));
        QStringList listed;
        for (const auto &request : f.server.requests("PROPFIND")) {
            listed << request.path;
        }
        const QString root = QStringLiteral("/remote.php/dav/files/alice/");
        if (treeListingAllowed && failingFolder.isEmpty()) {
            QCOMPARE(f.completedItems.size(), 1);
            QCOMPARE(listed, (QStringList{root, root + QStringLiteral("c")}));
        } else if (treeListingAllowed) {
            // The folder whose listing failed is listed again (its folders take their
            // metadata then), the other one only for its change.
            QVERIFY(listed.contains(root + failingFolder));
            QVERIFY(listed.contains(root + QStringLiteral("c")));
            QVERIFY(listed.size() <= 4);
        } else {
            QVERIFY(listed.size() >= 4);
        }
        QCOMPARE(treeListings(), 0);
        VERIFY_IN_SYNC(f);

        // Nothing left to learn: only the root is listed, nothing changes.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.server.requests("PROPFIND").size(), 1);
        VERIFY_IN_SYNC(f);

        // One new file in a tree that is mostly known: its folder is listed next time instead.
        f.server.clearRequests();
        f.localWrite(QStringLiteral("a/four.txt"), "4");
        QVERIFY(f.sync());
        QCOMPARE(f.completedItems.size(), 1);
        QCOMPARE(treeListings(), 0);
        VERIFY_IN_SYNC(f);
    }

    // A folder whose listing fails for a while, or which is gone since the folder above was
    // listed (another client moved it), is skipped in that run. The folders above it must not
    // take the ETags the server gave them then: the next run lists them again, and the
    // folder's content arrives (it once never did, with every later run finding nothing).
    void spaceCheckHoldsInFoldersMadeByAnUpload_data()
    {
        QTest::addColumn<bool>("madeInAnEarlierRun");
        QTest::newRow("made in the same run") << false;
        QTest::newRow("made by an earlier run") << true;
    }

    // A folder made on the server by an upload knew no space of its own (no listing tells it
    // until the server changes it): a file too big for what is left went up all the same and
    // was refused there. It has the space of the folder it was made in.
    void spaceCheckHoldsInFoldersMadeByAnUpload()
    {
        QFETCH(bool, madeInAnEarlierRun);
        SyncFixture f;
        f.model.setQuota(SyncTest::user, 1000);
        f.serverMkdir(QStringLiteral("docs"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("docs/new/deeper"));
        f.localWrite(QStringLiteral("docs/new/deeper/small.txt"), "small");
        if (madeInAnEarlierRun) {
            QVERIFY(f.sync());
            QCOMPARE(f.serverData(QStringLiteral("docs/new/deeper/small.txt")), QByteArray("small"));
        }
        f.localWrite(QStringLiteral("docs/new/deeper/big.bin"), QByteArray(2000, 'b'));
        f.server.clearRequests();
        QVERIFY(!f.sync());
        QCOMPARE(f.server.requests("PUT").size(), madeInAnEarlierRun ? 0 : 1);
        QVERIFY(!f.serverExists(QStringLiteral("docs/new/deeper/big.bin")));
        const auto item = f.completed(QStringLiteral("docs/new/deeper/big.bin"));
        QVERIFY(item);
        QVERIFY2(item->details()._errorString.contains(QStringLiteral("exceeds")), qPrintable(item->details()._errorString));
    }

    void folderSkippedForAFailedListingIsListedAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("gone meanwhile: 404") << 404;
        QTest::newRow("failing for a while: 503") << 503;
    }
    void folderSkippedForAFailedListingIsListedAgain()
    {
        QFETCH(int, status);
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/b"));
        f.serverMkdir(QStringLiteral("a/b/c"));
        f.serverPut(QStringLiteral("a/b/c/f.txt"), "f");
        f.failRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/a/b/c"), status);
        f.sync();
        QVERIFY(f.localExists(QStringLiteral("a/b")));
        QVERIFY(!f.localExists(QStringLiteral("a/b/c")));

        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/b/c/f.txt")), QByteArray("f"));
        VERIFY_IN_SYNC(f);
    }

    // A folder the journal holds no record of, present here and on the server (a run ended before
    // the folder's end wrote it), below which a subfolder's record holds the server's ETag while a
    // file the server has there is neither here nor in the journal. The subfolder is listed again
    // and the file comes: taken as unchanged, it was never listed, the folder's own record was then
    // written, and every later run found nothing to do (e2e seed 37).
    void subfolderBelowAFolderWithoutRecordIsListedAgain()
    {
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("Ümlaut"));
        f.serverMkdir(QStringLiteral("Ümlaut/x"));
        f.serverMkdir(QStringLiteral("Ümlaut/x/shared stuff"));
        f.serverPut(QStringLiteral("Ümlaut/x/shared stuff/notes.txt"), "known");
        QVERIFY(f.sync());

        f.serverPut(QStringLiteral("Ümlaut/x/shared stuff/émoji 🙂.txt"), "never seen here");
        auto subfolder = f.record(QStringLiteral("Ümlaut/x/shared stuff"));
        subfolder._etag = f.model.node(SyncTest::user, QStringLiteral("Ümlaut/x/shared stuff"))->etag;
        QVERIFY(f.journal->setFileRecord(subfolder));
        QVERIFY(f.journal->deleteFileRecord(QStringLiteral("Ümlaut/x")));
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Ümlaut/x/shared stuff/émoji 🙂.txt")), QByteArray("never seen here"));
        VERIFY_IN_SYNC(f);
    }

    // The server (another client) moved a folder, moved a folder out of it, and made a new
    // folder of that name in its place. The new folder is no rename's source: it is new here,
    // is listed and comes down with its content (it was skipped as the source, while the folders
    // above took the server's ETags, and never came: two-client seed 4).
    void folderTakingThePlaceOfAFolderMovedOutComesDown_data()
    {
        QTest::addColumn<QString>("movedOut"); // where the inner folder went
        QTest::newRow("moved out next to its folder") << QStringLiteral("P/x/Ümlaut");
        QTest::newRow("moved out, listed before its folder") << QStringLiteral("P/x/0 Ümlaut");
        QTest::newRow("moved out elsewhere") << QStringLiteral("P/Ümlaut");
    }
    void folderTakingThePlaceOfAFolderMovedOutComesDown()
    {
        QFETCH(QString, movedOut);
        SyncFixture f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("P/中文"));
        f.serverMkdir(QStringLiteral("P/中文/Ümlaut"));
        f.serverPut(QStringLiteral("P/中文/Ümlaut/old.txt"), "the first folder's");
        f.serverMkdir(QStringLiteral("P/x"));
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("P/中文"), QStringLiteral("P/x/中文"));
        f.serverMove(QStringLiteral("P/x/中文/Ümlaut"), movedOut);
        f.serverMkdir(QStringLiteral("P/x/中文/Ümlaut"));
        f.serverMkdir(QStringLiteral("P/x/中文/Ümlaut/deeper"));
        f.serverPut(QStringLiteral("P/x/中文/Ümlaut/deeper/new.txt"), "the other folder's");
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(movedOut + QStringLiteral("/old.txt")), QByteArray("the first folder's"));
        QCOMPARE(f.localData(QStringLiteral("P/x/中文/Ümlaut/deeper/new.txt")), QByteArray("the other folder's"));
        VERIFY_IN_SYNC(f);
    }

    // A folder moved here into a folder the server deleted stays on the server at its old place,
    // and comes back here. When a folder above that place was moved here in the same run, the
    // records there go to its new name: the folders above must not take the server's ETags
    // under that name either (they did, and the folder stayed on the server only, every later
    // run finding nothing to do: two-client seed 4).
    void folderKeptOnTheServerBelowAFolderMovedHereComesBack()
    {
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("U"));
        f.serverMkdir(QStringLiteral("U/archive"));
        f.serverMkdir(QStringLiteral("U/archive/Ümlaut"));
        f.serverPut(QStringLiteral("U/archive/Ümlaut/f.txt"), "in the folder moved");
        f.serverMkdir(QStringLiteral("U/x"));
        f.serverMkdir(QStringLiteral("U/x/P"));
        f.serverPut(QStringLiteral("U/x/P/keep.txt"), "keep");
        QVERIFY(f.sync());

        f.serverRemove(QStringLiteral("U/x/P"));
        f.localMove(QStringLiteral("U"), QStringLiteral("中文"));
        f.localMove(QStringLiteral("中文/archive/Ümlaut"), QStringLiteral("中文/x/P/docs"));
        for (int run = 0; run < 4 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run) {
            f.sync();
        }
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("中文/archive/Ümlaut/f.txt")), QByteArray("in the folder moved"));
        QCOMPARE(f.localData(QStringLiteral("中文/archive/Ümlaut/f.txt")), QByteArray("in the folder moved"));
        VERIFY_IN_SYNC(f);
    }

    // The folder that takes the place of one the server moved out may itself be a folder the
    // server moved there, below a folder the server renamed: it comes down as that move, and
    // its content with it (it was skipped as the other move's source, its old place removed
    // here, and the folders above took the server's ETags: e2e seed 646).
    void folderMovedIntoThePlaceOfAFolderMovedOutComesDown()
    {
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("deep"));
        f.serverMkdir(QStringLiteral("deep/fotos ñ"));
        f.serverPut(QStringLiteral("deep/fotos ñ/a"), "the folder moved in");
        f.serverMkdir(QStringLiteral("docs"));
        f.serverMkdir(QStringLiteral("x"));
        f.serverMkdir(QStringLiteral("x/x"));
        f.serverPut(QStringLiteral("x/x/café.md"), "the folder moved out");
        f.serverMkdir(QStringLiteral("中文"));
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("x/x"), QStringLiteral("docs/x"));
        f.serverMove(QStringLiteral("deep/fotos ñ"), QStringLiteral("x/x"));
        f.serverMove(QStringLiteral("x"), QStringLiteral("中文/shared stuff"));
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("docs/x/café.md")), QByteArray("the folder moved out"));
        QCOMPARE(f.localData(QStringLiteral("中文/shared stuff/x/a")), QByteArray("the folder moved in"));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("deep/fotos ñ"))));
        VERIFY_IN_SYNC(f);
    }

    // The server renamed a folder, moved a file in it to another name and put another file at
    // the file's old name. The old name is looked at before the move is found: the check that
    // the moved file is gone from its old place asks for that place under the folder's new
    // name, where the other file now is. Asked for under the folder's old name (gone with the
    // rename), the move was taken for sure beside the download of the other file: the
    // download replaced the file here before the move carried it off to the new name, and the
    // next run sent the other file's content over the moved one (two-client seed 451).
    void fileTakingThePlaceOfAFileMovedOutInARenamedFolderComesDown_data()
    {
        QTest::addColumn<QString>("movedTo");
        QTest::newRow("moved to a name listed after the old one") << QStringLiteral("x/émoji 🙂.txt");
        QTest::newRow("moved to a name listed before the old one") << QStringLiteral("x/0 first.txt");
        QTest::newRow("moved out of the folder") << QStringLiteral("moved out.txt");
    }
    void fileTakingThePlaceOfAFileMovedOutInARenamedFolderComesDown()
    {
        QFETCH(QString, movedTo);
        SyncOptions oneJobAtATime;
        oneJobAtATime._parallelNetworkJobs = 1; // the download ends before the move starts
        SyncFixture f(SyncTest::Transport::InProcess, oneJobAtATime);
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("Ümlaut"));
        f.serverPut(QStringLiteral("Ümlaut/two  spaces.txt"), "the file moved");
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("Ümlaut"), QStringLiteral("x"));
        f.serverMove(QStringLiteral("x/two  spaces.txt"), movedTo);
        f.serverPut(QStringLiteral("x/two  spaces.txt"), "another file at its old name");
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(movedTo), QByteArray("the file moved"));
        QCOMPARE(f.localData(movedTo), QByteArray("the file moved"));
        QCOMPARE(f.localData(QStringLiteral("x/two  spaces.txt")), QByteArray("another file at its old name"));
        VERIFY_IN_SYNC(f);
    }

    // A folder moved here into a new folder that the server refused to make (held back for a
    // while then), out of a folder moved here in the same run: its move waits with the new
    // folder. Its record, dropped with the old records of the folder moved, was gone: the
    // next runs did not look at it again, the folder stayed on the server below the moved
    // folder, and went up again as a new one (plain seed 940).
    void folderMovedIntoAFolderNotYetMadeMovesLater_data()
    {
        QTest::addColumn<bool>("renameAbove"); // the folder above the moved one moved here too
        QTest::addColumn<bool>("mkdirRefused"); // the new folder is refused once
        QTest::newRow("new folder refused, folder above moved") << true << true;
        QTest::newRow("new folder refused") << false << true;
        QTest::newRow("new folder made at once, folder above moved") << true << false;
    }
    void folderMovedIntoAFolderNotYetMadeMovesLater()
    {
        QFETCH(bool, renameAbove);
        QFETCH(bool, mkdirRefused);
        SyncFixture f;
        f.server.setInfiniteDepthAllowed(false); // one listing per folder
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("P/U"));
        f.serverMkdir(QStringLiteral("P/U/f"));
        f.serverMkdir(QStringLiteral("P/U/f/shared stuff"));
        f.serverPut(QStringLiteral("P/U/f/shared stuff/in.txt"), "inside");
        f.serverMkdir(QStringLiteral("deep"));
        QVERIFY(f.sync());

        f.localMkdir(QStringLiteral("deep/x"));
        if (mkdirRefused) {
            f.failRequests("MKCOL", QStringLiteral("/remote.php/dav/files/alice/deep/x"), 500);
            QVERIFY(!f.sync());
        }
        const time_t refusedFolderTime = FileSystem::getModTime(f.local(QStringLiteral("deep/x")));
        f.localMove(QStringLiteral("P/U/f/shared stuff"), QStringLiteral("deep/x/deep"));
        if (renameAbove)
            f.localMove(QStringLiteral("P/U"), QStringLiteral("P/中文"));
        // The move into the refused folder changes its time only when it lands in a
        // later second, and a changed time lets the folder past its blacklist entry:
        // the time is kept so that every run takes the blacklisted path.
        if (mkdirRefused)
            QVERIFY(FileSystem::setModTime(f.local(QStringLiteral("deep/x")), refusedFolderTime));
        f.sync();
        f.sync();
        if (mkdirRefused)
            f.expireBlacklistEntry(QStringLiteral("deep/x"));
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("deep/x/deep/in.txt")), QByteArray("inside"));
        QVERIFY(!f.serverExists(renameAbove ? QStringLiteral("P/中文/f/shared stuff") : QStringLiteral("P/U/f/shared stuff")));
        VERIFY_IN_SYNC(f);
    }

    void tooNewFileAsksForAFollowUpRun()
    {
        SyncFixture f;
        QFile file(f.local(QStringLiteral("fresh.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("fresh");
        file.close();
        f.sync(); // the file is too new to upload: it waits, and the run asks for another

        QVERIFY(!f.serverExists(QStringLiteral("fresh.txt")));
        QCOMPARE(f.engine->isAnotherSyncNeeded(), FollowUpNow);

        QVERIFY(FileSystem::setModTime(f.local(QStringLiteral("fresh.txt")), QDateTime::currentSecsSinceEpoch() - 60));
        QVERIFY(f.sync());
        QCOMPARE(f.engine->isAnotherSyncNeeded(), NoFollowUp);
        QCOMPARE(f.serverData(QStringLiteral("fresh.txt")), QByteArray("fresh"));
        VERIFY_IN_SYNC(f);
    }

    void refusedStartsReportErrorAndFinish_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("followUp");
        QTest::newRow("local folder missing") << QStringLiteral("missing") << QStringLiteral("Unable to find local sync folder.") << int(FollowUpLater);
        QTest::newRow("journal cannot be opened") << QStringLiteral("journal")
            << QStringLiteral("Unable to open or create the local sync database. Make sure you have write access in the sync folder.") << int(NoFollowUp);
    }
    void refusedStartsReportErrorAndFinish()
    {
        QFETCH(QString, what);
        QFETCH(QString, message);
        QFETCH(int, followUp);
        SyncFixture f;
        if (what == QLatin1String("missing")) {
            QVERIFY(QDir(f.localPath).removeRecursively());
        } else {
            // A folder where the database file should be: it cannot be opened.
            f.engine.reset();
            f.journal = std::make_unique<SyncJournalDb>(f.localPath + QStringLiteral("sub/.sync_x.db"));
            QVERIFY(QDir().mkpath(f.localPath + QStringLiteral("sub/.sync_x.db")));
            f.makeEngine();
        }
        QVERIFY(!f.sync());
        QCOMPARE(f.syncErrors, QStringList{message});
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), followUp);
        QVERIFY(!f.engine->isSyncRunning());
        QVERIFY(!SyncEngine::s_anySyncRunning);
    }

    void staleEncryptedFolderLockIsLiftedWithTheDecodedToken_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("unlocked") << 200 << false;
        // The server holds no such lock any more: asking again on every run would never end.
        QTest::newRow("no lock any more") << 404 << false;
        // No run while the lock stands: it would list what the earlier run wrote under it,
        // which the rollback then takes back.
        QTest::newRow("server busy") << 503 << true;
    }
    void staleEncryptedFolderLockIsLiftedWithTheDecodedToken()
    {
        QFETCH(int, answer);
        QFETCH(bool, recordKept);
        SyncFixture f;
        auto *e2e = f.account->e2e();
        e2e->setPrivateKey(E2eFixtures::read(QStringLiteral("alice.key")));
        e2e->setCertificate(E2eFixtures::certificate(QStringLiteral("alice")));
        e2e->generateMnemonic();
        QVERIFY(e2e->isInitialized());

        const QByteArray token = "lock-token-4711";
        const auto wrapped = EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, token);
        QVERIFY(wrapped);
        QVERIFY(f.journal->open());
        QVERIFY(f.journal->setE2EeLockedFolder("4711", *wrapped));

        QByteArray sentToken;
        QByteArray abortFlag;
        int unlocks = 0;
        f.server.addRoute("DELETE", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/4711"),
            [&](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
                ++unlocks;
                sentToken = rq.header("e2e-token");
                abortFlag = rq.queryItem(QStringLiteral("abort")).toUtf8();
                rs.status = answer;
                rs.body = DevServer::Server::ocsBody(rq, answer, QString(), QJsonObject());
            });
        QCOMPARE(f.sync(), !recordKept);
        QTRY_COMPARE(unlocks, 1);
        QCOMPARE(sentToken, token);
        QCOMPARE(abortFlag, QByteArray("true"));
        QTRY_COMPARE(f.journal->e2EeLockedFolders().isEmpty(), !recordKept);

        // The next run asks again only while the lock may still be held.
        QCOMPARE(f.sync(), !recordKept);
        QTRY_COMPARE(unlocks, recordKept ? 2 : 1);
        QCOMPARE(f.journal->e2EeLockedFolders().isEmpty(), !recordKept);
    }

    void newLockTakenMeanwhileKeepsItsRecord()
    {
        // The answer to the unlock of an old token arrives after a new lock of the
        // folder was recorded: the new lock's token stays in the journal.
        SyncFixture f;
        auto *e2e = f.account->e2e();
        e2e->setPrivateKey(E2eFixtures::read(QStringLiteral("alice.key")));
        e2e->setCertificate(E2eFixtures::certificate(QStringLiteral("alice")));
        e2e->generateMnemonic();
        const auto wrap = [&](const QByteArray &token) {
            return *EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, token);
        };
        QVERIFY(f.journal->open());
        QVERIFY(f.journal->setE2EeLockedFolder("4711", wrap("old-token")));
        const QByteArray newer = wrap("new-token");
        int unlocks = 0;
        f.server.addRoute("DELETE", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/lock/4711"),
            [&](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
                ++unlocks;
                QVERIFY(f.journal->setE2EeLockedFolder("4711", newer));
                rs.status = 200;
                rs.body = DevServer::Server::ocsBody(rq, 200, QString(), QJsonObject());
            });
        QVERIFY(f.sync());
        QTRY_COMPARE(unlocks, 1);
        // The job goes once its answer has been handled.
        QTRY_VERIFY(f.engine->findChildren<SimpleApiJob *>().isEmpty());
        QCOMPARE(f.journal->e2EeLockedFolder("4711"), newer);
    }

    void undecryptableLockTokenRefusesTheStart()
    {
        SyncFixture f;
        QVERIFY(f.journal->open());
        QVERIFY(f.journal->setE2EeLockedFolder("4711", QByteArray("bm90IGVuY3J5cHRlZA==")));
        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QVERIFY(!f.sync());
        QCOMPARE(f.syncErrors.size(), 1);
        QVERIFY(f.server.requests().isEmpty());
        QVERIFY(!f.engine->isSyncRunning());
        QVERIFY(!SyncEngine::s_anySyncRunning);
        // No run took place: the time of the last run stays.
        QCOMPARE(f.journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0), 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncRunRules)
#include "test_sync_run_rules.moc"
