// An edit-locally link carried out against the development server with real
// sync folders: the one file synced (its folder listed first when nested),
// locked with a token lock, handed to the desktop, and what the user is told;
// locks already held and refused, folders of their own, paths that lead out
// of the sync folder, and waits that end.
#include "editlocallyfixture.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "gui/editlocally/editlocallyjob.h"
#include "gui/editlocally/editlocallymanager.h"
#include "libsync/propagation/progressdispatcher.h"
#include "testutils/testmain.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace EditLocallyTest;

namespace {

// Anchored at both ends, so the whole text has to match. The minutes are left open because they
// depend on how much time has passed.
const QString lockDurationPattern = QStringLiteral("^Lock will last for (\\d+) minutes\\. You can also unlock this file manually once you are finished editing\\.$");

// A closed window alone is not the end, as it also closes between two steps; something must have
// been opened or a warning shown too. Once a file has been opened the condition can hold at once,
// so this fits only the first link of a Fixture. Returns false after 30 seconds.
bool settled(Fixture &f)
{
    return QTest::qWaitFor([&] { return !f.feedback.loadingWindowOpen && (!f.opened.all().isEmpty() || !f.feedback.warningBoxes.isEmpty()); }, 30000);
}

QStringList paths(const QList<DevServer::RecordedRequest> &requests)
{
    QStringList out;
    for (const auto &r : requests) {
        out.append(r.path);
    }
    return out;
}

}

// Each test builds its own Fixture, so server, folders and messages start fresh. The job's wait
// limit is static and does carry over, so a test that changes it has to put it back.
class TestEditLocallyJob : public QObject
{
    Q_OBJECT

private slots:
    void newUserOpensANestedFile_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        // Every request as the server read it off the wire.
        QTest::newRow("over HTTP") << Transport::Http;
    }

    // Nothing synced yet: only the one file comes down, locked, and opens.
    void newUserOpensANestedFile()
    {
        QFETCH(Transport, transport);
        Fixture f(transport);
        // Two more files, one beside the wanted file and one in the root, show whether more than
        // the one file is synced.
        f.putFile(QStringLiteral("Docs/Plans/report.odt"), "report");
        f.putFile(QStringLiteral("Docs/Plans/other.odt"), "other");
        f.putFile(QStringLiteral("top.txt"), "top");
        f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        const QString relPath = QStringLiteral("Docs/Plans/report.odt");
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, relPath);

        EditLocallyManager::instance()->handleRequest(f.link(relPath, linkToken));
        QVERIFY(settled(f));

        // value(0) gives an empty message when the list is empty, so the text for a failure can be
        // built either way.
        QVERIFY2(f.feedback.warningBoxes.isEmpty(), qPrintable(f.feedback.warningBoxes.value(0).title + f.feedback.warningBoxes.value(0).text));
        const QString local = f.localPath(QStringLiteral("Sync"), relPath);
        QCOMPARE(f.opened.all(), QList<QUrl>({QUrl::fromLocalFile(local)}));
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("report"));
        // Neither the neighbour in the same folder nor the file in the root came down, so this was
        // no full sync.
        QVERIFY(!QFile::exists(f.localPath(QStringLiteral("Sync"), QStringLiteral("Docs/Plans/other.odt"))));
        QVERIFY(!QFile::exists(f.localPath(QStringLiteral("Sync"), QStringLiteral("top.txt"))));

        // The token is checked with the server exactly once. The path is sent with a leading
        // slash, which relPath does not have.
        const auto verifications = f.verifications();
        QCOMPARE(verifications.size(), 1);
        QCOMPARE(QUrlQuery(QString::fromLatin1(verifications.first().query)).queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QLatin1Char('/') + relPath);
        // The parent folder is listed before anything is synced.
        QVERIFY(paths(f.server.requests("PROPFIND")).contains(QStringLiteral("/remote.php/dav/files/alice/Docs/Plans")));
        // One LOCK request, for the remote path of this very file.
        const auto locks = f.server.requests("LOCK");
        QCOMPARE(locks.size(), 1);
        QCOMPARE(locks.first().path, QStringLiteral("/remote.php/dav/files/alice/") + relPath);
        QCOMPARE(f.feedback.notifications.size(), 1);
        QCOMPARE(f.feedback.notifications.first().title, QStringLiteral("File report.odt now locked."));
        QCOMPARE(f.feedback.notifications.first().icon, QSystemTrayIcon::Information);
        QVERIFY(QRegularExpression(lockDurationPattern).match(f.feedback.notifications.first().text).hasMatch());
        // The window first opens without a name, before the file is known. The recorder adds a
        // name only on a new opening, so finding "report.odt" means the window was closed and
        // opened again.
        QCOMPARE(f.feedback.loadingWindowNames.first(), QString());
        QVERIFY(f.feedback.loadingWindowNames.contains(QStringLiteral("report.odt")));

        // Again, with the lock now in the journal: no second lock request.
        const QString again = f.server.search()->issueEditToken(SyncTest::user, relPath);
        EditLocallyManager::instance()->handleRequest(f.link(relPath, again));
        // Counts the opened files instead of calling settled(), which the first opening already
        // satisfies.
        QTRY_COMPARE_WITH_TIMEOUT(f.opened.all().size(), 2, 30000);
        // The notification is waited for separately, as it need not be there yet when the file is
        // opened.
        QTRY_COMPARE(f.feedback.notifications.size(), 2);
        QCOMPARE(f.feedback.notifications.last().title, QStringLiteral("File report.odt already locked."));
        const auto minutes = QRegularExpression(lockDurationPattern).match(f.feedback.notifications.last().text);
        QVERIFY(minutes.hasMatch());
        // Still the one request from the first link: the second took the lock from the journal and
        // only reported the time left.
        QCOMPARE(f.server.requests("LOCK").size(), 1);
    }

    void refusedLockStillOpens()
    {
        Fixture f;
        f.putFile(QStringLiteral("notes.txt"), "n");
        f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        // Status 423 means Locked: the server refuses the lock for this one file, while its
        // download is not touched.
        f.server.addFault(GuiTest::fault("LOCK", QStringLiteral("/remote.php/dav/files/alice/notes.txt"), 423));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("notes.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("notes.txt"), linkToken));
        QVERIFY(settled(f));
        // A refused lock does not stop the editing. The file opens, and the user gets a warning
        // notification instead of a warning box.
        QCOMPARE(f.opened.all(), QList<QUrl>({QUrl::fromLocalFile(f.localPath(QStringLiteral("Sync"), QStringLiteral("notes.txt")))}));
        QCOMPARE(f.feedback.notifications.size(), 1);
        QCOMPARE(f.feedback.notifications.first().title, QStringLiteral("File notes.txt could not be locked."));
        QCOMPARE(f.feedback.notifications.first().icon, QSystemTrayIcon::Warning);
        QVERIFY(f.feedback.warningBoxes.isEmpty());
    }

    void withoutLockingNothingIsLocked()
    {
        Fixture f;
        // Locking is taken away on both sides. The account connected in the Fixture's constructor,
        // so its capabilities are replaced directly, and the server's answer is overridden so that
        // a later fetch does not bring locking back.
        f.server.setCapabilitiesOverride({{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), QString()}}}});
        f.state->account()->setCapabilities(QVariantMap{{QStringLiteral("files"), QVariantMap()}});
        f.putFile(QStringLiteral("notes.txt"), "n");
        f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("notes.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("notes.txt"), linkToken));
        QVERIFY(settled(f));
        QCOMPARE(f.opened.all().size(), 1);
        QCOMPARE(f.server.requests("LOCK").size(), 0);
        // No lock was tried, so there is nothing to report: neither success nor failure is shown.
        QVERIFY(f.feedback.notifications.isEmpty());
    }

    // Folders /A and /B each take their own paths; "/Doc" never takes "Documents".
    void foldersTakeTheirOwnPaths_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("local"); // empty: no folder holds it
        QTest::newRow("A, in its root") << "A/x.txt" << "LocalA/x.txt";
        QTest::newRow("B, nested") << "B/sub/x.txt" << "LocalB/sub/x.txt";
        QTest::newRow("Doc is not Documents") << "Documents/x.txt" << "";
        QTest::newRow("account root outside both") << "x.txt" << "";
    }

    void foldersTakeTheirOwnPaths()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, local);
        Fixture f;
        // All four files exist on the server in every row, so a refusal comes from the choice of
        // folder and not from a missing file.
        for (const QString &path : {QStringLiteral("A/x.txt"), QStringLiteral("B/sub/x.txt"), QStringLiteral("Documents/x.txt"), QStringLiteral("x.txt")}) {
            f.putFile(path, path.toUtf8());
        }
        f.addFolder(QStringLiteral("a"), QStringLiteral("LocalA"), QStringLiteral("/A"));
        f.addFolder(QStringLiteral("b"), QStringLiteral("LocalB"), QStringLiteral("/B"));
        f.addFolder(QStringLiteral("c"), QStringLiteral("LocalDoc"), QStringLiteral("/Doc"));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, relPath);
        EditLocallyManager::instance()->handleRequest(f.link(relPath, linkToken));
        QVERIFY(settled(f));
        if (local.isEmpty()) {
            QVERIFY(f.opened.all().isEmpty());
            // The user is told once, with the path from the link as the detail, so it is clear
            // which file was meant.
            QCOMPARE(f.feedback.warningBoxes.size(), 1);
            QCOMPARE(f.feedback.warningBoxes.first().title,
                QStringLiteral("Could not find a file for local editing. Make sure it is not excluded via selective sync."));
            QCOMPARE(f.feedback.warningBoxes.first().text, relPath);
            return;
        }
        QCOMPARE(f.opened.all(), QList<QUrl>({QUrl::fromLocalFile(f.dir.path() + QLatin1Char('/') + local)}));
        QVERIFY(QFile::exists(f.dir.path() + QLatin1Char('/') + local));
    }

    void excludedBySelectiveSync()
    {
        Fixture f;
        f.putFile(QStringLiteral("Big/x.txt"), "x");
        Folder *folder = f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        // The entry ends in a slash, which is what keeps "Big/" from also covering "Bigger/".
        QVERIFY(folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Big/")}));
        // These three ask the lookup directly, without a link or a sync: an excluded path gives
        // null, a path with a similar name gives the folder, and the same path for another user
        // gives null. "Bigger" need not exist on the server for that.
        QCOMPARE(EditLocallyJob::folderForRemotePath({folder}, QStringLiteral("Big/x.txt"), f.userId()), nullptr);
        QCOMPARE(EditLocallyJob::folderForRemotePath({folder}, QStringLiteral("Bigger/x.txt"), f.userId()), folder);
        QCOMPARE(EditLocallyJob::folderForRemotePath({folder}, QStringLiteral("Bigger/x.txt"), QStringLiteral("bob@devserver.test")), nullptr);
    }

    // A link in the sync folder that leads elsewhere is never followed.
    void localPathLeavingTheFolderIsRefused()
    {
        Fixture f;
        QTemporaryDir outside;
        f.putFile(QStringLiteral("Docs/a.txt"), "a");
        Folder *folder = f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        // Made before anything is synced, so the path "Docs/a.txt" inside the sync folder really
        // leads to the outside directory.
        QVERIFY(QFile::link(outside.path(), folder->path() + QStringLiteral("Docs")));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("Docs/a.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("Docs/a.txt"), linkToken));
        QVERIFY(settled(f));
        QVERIFY(f.opened.all().isEmpty());
        QCOMPARE(f.feedback.warningBoxes.size(), 1);
        QCOMPARE(f.feedback.warningBoxes.first().text, QStringLiteral("Invalid local file path."));
        // Nothing was written through the link, and no sync was even asked for: the path is
        // refused before the work starts.
        QVERIFY(QDir(outside.path()).isEmpty());
        QCOMPARE(f.folders.forcedSyncs, 0);
    }

    // The loading window has no controls: a one-file sync that never ends
    // ends the job after the wait limit.
    void waitsEnd()
    {
        Fixture f;
        // Short enough that the job gives up well within the 30 seconds of settled(). The limit is
        // static, so it is set before the link is handled.
        EditLocallyJob::setWaitLimit(std::chrono::milliseconds(1500));
        f.putFile(QStringLiteral("notes.txt"), "n");
        f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        // Holds back the download alone. The reply stays open until releaseAllHeld(), so the sync
        // of this file cannot end by itself.
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/notes.txt"), -1));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("notes.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("notes.txt"), linkToken));
        QVERIFY(settled(f));
        // Restored before the checks, because a failing check returns from the function at once
        // and would leave the short limit to later tests.
        EditLocallyJob::setWaitLimit(std::chrono::minutes(10));
        // Shows that the job really was waiting for the download when it gave up.
        QCOMPARE(f.server.heldReplyCount(), 1);
        QVERIFY(f.opened.all().isEmpty());
        QCOMPARE(f.feedback.warningBoxes.size(), 1);
        QCOMPARE(f.feedback.warningBoxes.first().title, QStringLiteral("Could not start editing locally."));
        QCOMPARE(f.feedback.warningBoxes.first().text, QStringLiteral("Timed out waiting for the file to be synced or locked."));
        // The answer now comes late. The job is over, so even after the event loop has run for a
        // while the file must not open.
        f.server.releaseAllHeld();
        QTest::qWait(200);
        QVERIFY(f.opened.all().isEmpty());
    }

    // A link while the folder syncs: that run is stopped for the one file,
    // and neither its end nor its cut-off files show as errors.
    void runningSyncIsStoppedWithoutAnError()
    {
        Fixture f;
        f.putFile(QStringLiteral("big.bin"), QByteArray(4096, 'b'));
        f.putFile(QStringLiteral("notes.txt"), "n");
        Folder *folder = f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        // Keeps the full sync running for as long as the test needs: it cannot finish while
        // big.bin is held back.
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/big.bin"), -1));
        QList<SyncResult::Status> ends;
        // Listens before the folder is scheduled, so every end of a run is recorded, including
        // that of the stopped one.
        QObject::connect(folder, &Folder::syncFinished, folder, [&ends](const SyncResult &result) { ends.append(result.status()); });
        // What the tray lists for the user: errors of the run and of its files.
        QStringList shownErrors;
        auto *progress = ProgressDispatcher::instance();
        QObject::connect(progress, &ProgressDispatcher::syncError, folder, [&shownErrors](const QString &, const QString &message) {
            shownErrors.append(message);
        });
        QObject::connect(progress, &ProgressDispatcher::itemCompleted, folder, [&shownErrors](const QString &, const SyncFileItemPtr &item) {
            if (!item->details()._errorString.isEmpty()) {
                shownErrors.append(item->_file + QStringLiteral(": ") + item->details()._errorString);
            }
        });
        f.folderMan.scheduleFolder(folder);
        // The held reply marks the moment when the run is in the middle of a download. A link sent
        // earlier might not meet a running sync.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        QVERIFY(folder->isSyncRunning());

        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("notes.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("notes.txt"), linkToken));
        QVERIFY(settled(f));
        QCOMPARE(f.opened.all(), QList<QUrl>({QUrl::fromLocalFile(f.localPath(QStringLiteral("Sync"), QStringLiteral("notes.txt")))}));
        QVERIFY(f.feedback.warningBoxes.isEmpty());
        // The stopped run has to report its end, otherwise the check for errors below would pass
        // on an empty list.
        QVERIFY(!ends.isEmpty());
        QVERIFY2(!ends.contains(SyncResult::Error), qPrintable(QString::number(int(ends.first()))));
        QVERIFY2(shownErrors.isEmpty(), qPrintable(shownErrors.join(QLatin1Char('|'))));
        // The folder's own result counts as well as the signals, as it stays after the run.
        QVERIFY(folder->syncResult().status() != SyncResult::Error);
        // big.bin is let go only here, so the link was carried out without waiting for the running
        // sync to finish.
        f.server.releaseAllHeld();
    }

    void desktopWithoutAnApplication()
    {
        Fixture f;
        // The desktop now turns down what it is given, as when no application is set for the file
        // type.
        f.opened.accept = false;
        f.putFile(QStringLiteral("a&b.txt"), "n");
        f.addFolder(QStringLiteral("0"), QStringLiteral("Sync"), QStringLiteral("/"));
        const QString linkToken = f.server.search()->issueEditToken(SyncTest::user, QStringLiteral("a&b.txt"));
        EditLocallyManager::instance()->handleRequest(f.link(QStringLiteral("a&b.txt"), linkToken));
        // Waits for the box itself, since settled() would also take an opened link as the end.
        QTRY_VERIFY_WITH_TIMEOUT(!f.feedback.warningBoxes.isEmpty(), 30000);
        // The ampersand of the file name arrives escaped, so that it is not read as markup in the
        // box.
        QCOMPARE(f.feedback.warningBoxes.first().title, QStringLiteral("Could not open a&amp;b.txt"));
        QCOMPARE(f.feedback.warningBoxes.first().text, QStringLiteral("Please try again."));
        QVERIFY(!f.feedback.loadingWindowOpen);
    }

    // Whole minutes, rounded down: 119 seconds give 1. A lock that has run out gives 0, not a
    // negative number.
    void minutesUntilLockExpiry_data()
    {
        QTest::addColumn<qint64>("left");
        QTest::addColumn<int>("minutes");
        QTest::newRow("thirty minutes") << qint64(1800) << 30;
        QTest::newRow("119 seconds") << qint64(119) << 1;
        QTest::newRow("past") << qint64(-5) << 0;
        QTest::newRow("now") << qint64(0) << 0;
    }

    void minutesUntilLockExpiry()
    {
        QFETCH(qint64, left);
        QFETCH(int, minutes);
        // A fixed time, so the result does not depend on the clock.
        const qint64 now = 1700000000;
        // The lock was taken 600 seconds before now and lasts 600 + left, so it ends at now +
        // left. For 119 it lasts 719 seconds and has 119 to go; for -5 it lasts 595 and ended 5
        // seconds ago.
        QCOMPARE(EditLocallyJob::minutesUntilLockExpiry(now - 600, 600 + left, now), minutes);
    }
};

HALVIK_TEST_MAIN(TestEditLocallyJob)
#include "test_edit_locally_job.moc"
