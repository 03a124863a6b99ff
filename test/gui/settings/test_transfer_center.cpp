// The Transfer Center on a real sync whose replies the server holds back:
// running rows with their chunk details, an error row for a failed upload,
// pause and retry acting on the folder and the transfer controller, the usage
// events they record, and buttons that outlive their own click handler.
#include "../syncfolderfixture.h"
#include "settingspagefixture.h"

#include "gui/settings/transfercenter.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "testutils/testmain.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

using namespace FRW;

namespace {
// A usage event as the observer received it, without its account.
struct Event
{
    QString name;
    QJsonObject payload;
};
}

// The tests share one folder and one server. Holding back upload replies keeps a transfer running
// for as long as a test needs to look at its row; a click in the table then acts on the folder
// queue and the transfer controller, and the observer collects the usage events. Each test builds
// its own page. A test that adds faults must also clear them and let held replies go, or the syncs
// of later tests would be caught by them.
class TestTransferCenter : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFolderTest::FolderFixture> _f;
    // Filled during all tests, so a test empties it just before the click whose events it counts.
    QList<Event> _events;

    // Gives the row that shows this file, or -1. The tests look it up again after each change, as
    // rows come and go with the runs.
    static int rowOf(QTableWidget *table, const QString &file)
    {
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, HalvikVudavSettings::FileColumn)->text() == file)
                return r;
        }
        return -1;
    }
    // Chunk uploads wait until the test releases them.
    void holdChunkUploads()
    {
        // Ending the hold takes two calls: clearFaults() for requests still to come and
        // releaseAllHeld() for replies already waiting.
        _f->server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/remote.php/dav/uploads/*"), -1));
    }
    // Null when the cell holds no widget or one of another type.
    template <typename T>
    static T *cell(QTableWidget *table, int row, int column)
    {
        return qobject_cast<T *>(table->cellWidget(row, column));
    }

private slots:
    void initTestCase()
    {
        // Set before the fixture exists, so that its first sync already sees them. With the
        // minimum and maximum equal, the chunk size cannot adapt: 5000 bytes are always five
        // chunks.
        qputenv("FERROW_CHUNK_SIZE", "1000");
        qputenv("FERROW_MIN_CHUNK_SIZE", "1000");
        qputenv("FERROW_MAX_CHUNK_SIZE", "1000");
        _f = std::make_unique<SyncFolderTest::FolderFixture>();
        // Gets the first sync out of the way, so that later runs carry just the file their test
        // writes.
        QVERIFY(_f->sync());
        // The lambda holds this object, so cleanupTestCase() takes the observer away again.
        TransferCenter::setEventObserverForTesting(
            [this](Account *, const QString &name, const QJsonObject &payload) { _events.append({name, payload}); });
    }
    void cleanupTestCase()
    {
        TransferCenter::setEventObserverForTesting({});
        _f.reset();
    }

    void runningChunkedUploadShowsItsRowUntilTheRunEnds()
    {
        HalvikVudavSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *table = page.findChild<QTableWidget *>(QStringLiteral("halvikTransferTable"));
        QCOMPARE(table->rowCount(), 0);

        holdChunkUploads();
        _f->writeLocal(QStringLiteral("big.bin"), QByteArray(5000, 'b'));
        // Made before the folder is scheduled, so that the end of the run cannot be missed.
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        _f->folderMan.scheduleFolder(_f->folder);

        QTRY_VERIFY_WITH_TIMEOUT(_f->server.heldReplyCount() > 0, 20000);
        // Lets one reply through. The first chunk completes while the following ones stay held,
        // which keeps the row at "Chunk 1/5" for the checks below.
        _f->server.releaseHeld();
        // The test for >= 0 comes first because item() returns null for row -1.
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(table, QStringLiteral("big.bin")) >= 0
                && table->item(rowOf(table, QStringLiteral("big.bin")), HalvikVudavSettings::DetailsColumn)->text().startsWith(QStringLiteral("Chunk 1/5")),
            20000);
        const int row = rowOf(table, QStringLiteral("big.bin"));
        QCOMPARE(table->item(row, HalvikVudavSettings::DirectionColumn)->text(), QStringLiteral("Upload"));
        const QString details = table->item(row, HalvikVudavSettings::DetailsColumn)->text();
        // The speed differs from run to run, so any text ending in "/s" will do; the other parts
        // are fixed.
        QVERIFY2(QRegularExpression(QStringLiteral("^Chunk 1/5 · .+/s · retry 0 · resumed 0$")).match(details).hasMatch(), qPrintable(details));
        QVERIFY(cell<QProgressBar>(table, row, HalvikVudavSettings::ProgressColumn)->value() > 0);
        QCOMPARE(cell<QComboBox>(table, row, HalvikVudavSettings::PriorityColumn)->currentText(), QStringLiteral("Normal"));
        QCOMPARE(cell<QPushButton>(table, row, HalvikVudavSettings::PauseColumn)->text(), QStringLiteral("Pause"));
        // There is nothing to retry while the upload is running.
        QVERIFY(!cell<QPushButton>(table, row, HalvikVudavSettings::RetryColumn)->isEnabled());
        QVERIFY(page.findChild<QLabel *>(QStringLiteral("halvikTransferSummary"))->text().startsWith(QStringLiteral("1 uploads · 0 downloads · 0 errors.")));

        // Faults go first: if the replies were released before that, the next chunks would be held
        // again and the run would not end.
        _f->server.clearFaults();
        _f->server.releaseAllHeld();
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
        // A finished upload leaves no row behind.
        QTRY_COMPARE(table->rowCount(), 0);
    }

    void pauseEndsTheRunAndQueuesTheFolderAtOnce()
    {
        HalvikVudavSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *table = page.findChild<QTableWidget *>(QStringLiteral("halvikTransferTable"));

        holdChunkUploads();
        _f->writeLocal(QStringLiteral("paused.bin"), QByteArray(5000, 'p'));
        _f->folderMan.scheduleFolder(_f->folder);
        QTRY_VERIFY_WITH_TIMEOUT(_f->server.heldReplyCount() > 0, 20000);
        _f->server.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(table, QStringLiteral("paused.bin")) >= 0, 20000);

        // The controller knows a paused file by the folder's path and the file's path within it.
        const QString root = _f->folder->path();
        // A QPointer, because the page replaces its buttons and the test has to see when this one
        // is deleted.
        QPointer<QPushButton> pause = cell<QPushButton>(table, rowOf(table, QStringLiteral("paused.bin")), HalvikVudavSettings::PauseColumn);
        bool aliveInHandler = false;
        // Connected after the page's own handler and therefore called after it. If the page
        // deleted the button while handling the click, the pointer would be null here.
        connect(pause, &QPushButton::clicked, this, [&] { aliveInHandler = !pause.isNull(); });
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        _events.clear();
        QTest::mouseClick(pause, Qt::LeftButton);

        QVERIFY(aliveInHandler);
        QVERIFY(ManagedTransferController::instance()->isPaused(root, QStringLiteral("paused.bin")));
        // Checked before any events are processed, so the click itself must queue the folder.
        QVERIFY(_f->folderMan.scheduleQueue().contains(_f->folder));
        // The server is still holding replies, so the run can end only because the pause stops it.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), 20000);
        QCOMPARE(_events.size(), 1);
        QCOMPARE(_events.first().name, QStringLiteral("usage.operation"));
        QCOMPARE(_events.first().payload.value(QStringLiteral("action")).toString(), QStringLiteral("transfer"));
        QCOMPARE(_events.first().payload.value(QStringLiteral("itemCountBucket")).toString(), QStringLiteral("1"));
        // The retry count belongs to retries; a pause must not carry one.
        QVERIFY(!_events.first().payload.contains(QStringLiteral("retryCountBucket")));
        // The old button does go away, but only once control is back in the event loop.
        QTRY_VERIFY(pause.isNull());

        // The next run leaves the paused file alone; its row stays, ready to resume.
        _f->server.clearFaults();
        _f->server.releaseAllHeld();
        // A new spy, since the one above already holds the end of the paused run.
        QSignalSpy next(_f->folder, &Folder::syncFinished);
        QVERIFY(next.wait(30000));
        // The folder may still count as running for a moment after syncFinished.
        QTRY_VERIFY(!_f->folder->isSyncRunning());
        // The server is free again by now, so it is the pause alone that keeps the file from going
        // up.
        QVERIFY(!_f->model.node(SyncTest::user, QStringLiteral("paused.bin")));
        QVERIFY(ManagedTransferController::instance()->isPaused(root, QStringLiteral("paused.bin")));
        const int row = rowOf(table, QStringLiteral("paused.bin"));
        QVERIFY(row >= 0);
        auto *resume = cell<QPushButton>(table, row, HalvikVudavSettings::PauseColumn);
        QCOMPARE(resume->text(), QStringLiteral("Resume"));
        // The stopped upload may have left an entry that would make the next run skip the file.
        _f->folder->journalDb()->wipeErrorBlacklist();
        QSignalSpy resumed(_f->folder, &Folder::syncFinished);
        QTest::mouseClick(resume, Qt::LeftButton);
        QVERIFY(!ManagedTransferController::instance()->isPaused(root, QStringLiteral("paused.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(_f->model.node(SyncTest::user, QStringLiteral("paused.bin")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
        // Nothing held may be left over for the next test.
        QTRY_COMPARE(_f->server.heldReplyCount(), 0);
    }

    void failedUploadGivesAnErrorRowThatRetryQueues()
    {
        HalvikVudavSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *table = page.findChild<QTableWidget *>(QStringLiteral("halvikTransferTable"));

        _f->server.addFault(GuiTest::fault("PUT", QStringLiteral("/remote.php/dav/uploads/*"), 403));
        // At 1000 bytes per chunk this goes up in three parts, so its requests fall under the
        // uploads path that answers 403.
        _f->writeLocal(QStringLiteral("bad.txt"), QByteArray(3000, 'x'));
        // True although the file fails: the run as a whole took place, and the failure shows up as
        // a row.
        QVERIFY(_f->sync());
        QTRY_VERIFY(rowOf(table, QStringLiteral("bad.txt")) >= 0);
        const int row = rowOf(table, QStringLiteral("bad.txt"));
        QVERIFY(!table->item(row, HalvikVudavSettings::DetailsColumn)->text().isEmpty());
        auto *retry = cell<QPushButton>(table, row, HalvikVudavSettings::RetryColumn);
        QCOMPARE(retry->text(), QStringLiteral("Retry now"));
        QVERIFY(retry->isEnabled());
        const QString summary = page.findChild<QLabel *>(QStringLiteral("halvikTransferSummary"))->text();
        QVERIFY2(summary.contains(QStringLiteral("1 errors")), qPrintable(summary));

        const QString root = _f->folder->path();
        // Paused by hand, to show that a retry also lifts the pause.
        ManagedTransferController::instance()->setPaused(root, QStringLiteral("bad.txt"), true);
        _f->server.clearFaults();
        _events.clear();
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        QTest::mouseClick(retry, Qt::LeftButton);
        QVERIFY(!ManagedTransferController::instance()->isPaused(root, QStringLiteral("bad.txt")));
        // The error row disappears with the click, without waiting for the new run.
        QCOMPARE(rowOf(table, QStringLiteral("bad.txt")), -1);
        // Depending on how far things have got, the folder is waiting, running or already done.
        QVERIFY(_f->folderMan.scheduleQueue().contains(_f->folder) || _f->folder->isSyncRunning() || !finished.isEmpty());
        QCOMPARE(_events.size(), 1);
        // One retry so far, so the count is "1".
        QCOMPARE(_events.first().payload.value(QStringLiteral("retryCountBucket")).toString(), QStringLiteral("1"));
        QVERIFY(!finished.isEmpty() || finished.wait(30000));
        QTRY_VERIFY(_f->model.node(SyncTest::user, QStringLiteral("bad.txt")) != nullptr);
    }

    // A file still being written when its run reaches it is left for a later
    // run: no error row and no error in the summary, and it goes up after.
    void fileStillBeingWrittenGivesNoErrorRow()
    {
        HalvikVudavSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *table = page.findChild<QTableWidget *>(QStringLiteral("halvikTransferTable"));
        int left = 0;
        // Ends the connection when the test returns. It is declared after the counter and so
        // destroyed before it, and the lambda never runs on a counter that is gone.
        QObject context;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, &context,
            [&left](const QString &, const SyncFileItemPtr &item) { left += item->_stillChanging ? 1 : 0; });
        {
            // Its time a little ahead: too young for the runs of the next seconds.
            QFile file(_f->local + QStringLiteral("growing.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(3000, 'g'));
            // The bytes must be on disk before the time is set; a write on closing would set it
            // back to now.
            QVERIFY(file.flush());
            // Three seconds ahead is enough for the first run to find the file too young, and
            // short enough for a later run to take it within the wait below.
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(3), QFileDevice::FileModificationTime));
        }
        // The watcher's report of it starts the runs.
        QTRY_VERIFY_WITH_TIMEOUT(left > 0, 20000);
        QCOMPARE(rowOf(table, QStringLiteral("growing.bin")), -1);
        const QString summary = page.findChild<QLabel *>(QStringLiteral("halvikTransferSummary"))->text();
        QVERIFY2(summary.contains(QStringLiteral("0 errors")), qPrintable(summary));
        // The test schedules nothing itself; the later run has to come about on its own.
        QTRY_VERIFY_WITH_TIMEOUT(_f->model.node(SyncTest::user, QStringLiteral("growing.bin")) != nullptr, 30000);
        QCOMPARE(rowOf(table, QStringLiteral("growing.bin")), -1);
    }

    void permitNeedsConsentAndOnlyChangesTheSummaryWithoutFolders()
    {
        HalvikVudavSettings page;
        auto *permit = page.findChild<QPushButton *>(QStringLiteral("permitBackgroundUploads"));
        // Without the consent box ticked the button cannot be pressed; ticking it enables the
        // button at once.
        QVERIFY(!permit->isEnabled());
        page.findChild<QCheckBox *>(QStringLiteral("meteredConsent"))->setChecked(true);
        QVERIFY(permit->isEnabled());
        QTest::mouseClick(permit, Qt::LeftButton);
        // The notice replaces the whole summary, counts included, as the full text is compared.
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("halvikTransferSummary"))->text(),
            QStringLiteral("Background uploads are temporarily allowed for 15 minutes. Foreground downloads remain unrestricted."));
    }
};

HALVIK_TEST_MAIN(TestTransferCenter)
#include "test_transfer_center.moc"
