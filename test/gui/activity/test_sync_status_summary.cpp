// The sync status header's summary of an account over real runs of a sync
// folder against the development server: "All synced!", the file count and
// progress while files move, conflicts as a warning that stays until its
// folder succeeds, and "Offline" once the account is signed out.
#include "syncfolderfixture.h"

#include "gui/activity/syncstatussummary.h"
#include "libsync/config/theme.h"
#include "testutils/testmain.h"

using namespace FRW;

namespace {
// A run of ten empty files, three of them done.
void tenFilesThreeDone(ProgressInfo &progress, qint64 fileSize)
{
    progress._status = ProgressInfo::Propagation;
    for (int i = 0; i < 10; ++i) {
        SyncFileItem item;
        item._file = QStringLiteral("f%1").arg(i);
        item._type = ItemTypeFile;
        item._instruction = LODIX_INSTRUCTION_NEW;
        item._direction = SyncFileItem::Up;
        item._size = fileSize;
        progress.adjustTotalsForFile(item);
        if (i < 3) {
            progress.setProgressComplete(item);
        }
    }
}
}

class TestSyncStatusSummary : public QObject
{
    Q_OBJECT

private slots:
    void freshSummaryShowsAllSynced()
    {
        SyncStatusSummary summary;
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());
        QCOMPARE(summary.syncProgress(), 1.0);
        QVERIFY(!summary.syncing());
        QCOMPARE(summary.totalFiles(), 0);
        summary.load(); // no current user: nothing changes
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }

    void overRealRuns()
    {
        SyncFolderTest::FolderFixture f;
        SyncStatusSummary summary;
        QStringList seen;
        connect(&summary, &SyncStatusSummary::syncStatusStringChanged, &summary, [&] { seen.append(summary.syncStatusString()); });
        summary.setAccountState(f.state);

        for (int i = 0; i < 10; ++i) {
            f.writeLocal(QStringLiteral("file%1.txt").arg(i), QByteArray(1000, 'x'));
        }
        QVERIFY(f.sync());
        QTRY_COMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->ok());
        QVERIFY(!summary.syncing());
        QCOMPARE(summary.totalFiles(), 0);
        QVERIFY2(seen.contains(QStringLiteral("Syncing file 10 of 10")), qPrintable(seen.join(QLatin1Char('|'))));

        // Three of ten empty files: 30 %, no size text.
        ProgressInfo empties;
        tenFilesThreeDone(empties, 0);
        emit f.folder->progressInfo(empties);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Syncing file 3 of 10"));
        QCOMPARE(summary.syncProgress(), 0.3);
        QCOMPARE(summary.totalFiles(), 10);
        QCOMPARE(summary.syncStatusDetailString(), QString());
        // With sizes the detail gives them.
        ProgressInfo sized;
        tenFilesThreeDone(sized, 1000);
        emit f.folder->progressInfo(sized);
        // No rate measured yet: sizes only, no "0 second(s) left".
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("%1 of %2").arg(Utility::octetsToString(3000), Utility::octetsToString(10000)));
        // One tick of the estimate clock gives a rate, and with it the time left.
        QVERIFY(QMetaObject::invokeMethod(&sized, "updateEstimates"));
        QVERIFY(sized.trustEta());
        QVERIFY(sized.totalProgress().etaMsecs > 0);
        emit f.folder->progressInfo(sized);
        QCOMPARE(summary.syncStatusDetailString(),
            QStringLiteral("%1 of %2 · %3 left")
                .arg(Utility::octetsToString(3000), Utility::octetsToString(10000),
                    Utility::durationToDescriptiveString1(sized.totalProgress().etaMsecs)));

        // A conflict: a warning that a later success of the same run type
        // does not hide until the folder itself succeeds.
        f.writeLocal(QStringLiteral("file0.txt"), "mine");
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("file0.txt"), "theirs", QDateTime::currentSecsSinceEpoch());
        QVERIFY(f.sync());
        QTRY_COMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("See below for warnings"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->warning());

        // Signed out: offline, whatever the folders say.
        f.state->signOutByUi();
        QTRY_COMPARE(summary.syncStatusString(), QStringLiteral("Offline"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->folderOffline());
    }

    // A run with an item that failed is never "All synced!", nor a success.
    void itemErrorIsNotAllSynced_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("a name the file system refuses") << "long name";
        QTest::newRow("a folder the server refuses") << "refused folder";
    }
    void itemErrorIsNotAllSynced()
    {
        QFETCH(QString, failure);
        SyncFolderTest::FolderFixture f;
        SyncStatusSummary summary;
        summary.setAccountState(f.state);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("fine.txt"), "arrives", now);
        if (failure == QLatin1String("long name")) {
            f.model.putFile(QStringLiteral("alice"), QString(300, QLatin1Char('n')), "no local file takes this name", now);
        } else {
            f.server.setInfiniteDepthAllowed(false); // one listing per folder
            f.model.mkdir(QStringLiteral("alice"), QStringLiteral("refused"));
            DevServer::Fault refusal;
            refusal.method = "PROPFIND";
            refusal.path = QStringLiteral("/remote.php/dav/files/alice/refused");
            refusal.status = 403;
            f.server.addFault(refusal);
        }
        f.sync();
        QTRY_COMPARE(summary.syncStatusString(), QStringLiteral("Some files could not be synced!"));
        QVERIFY(f.folder->syncResult().status() != SyncResult::Success);
    }
};

HALVIK_TEST_MAIN(TestSyncStatusSummary)
#include "test_sync_status_summary.moc"
