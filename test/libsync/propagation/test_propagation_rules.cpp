// The rules of propagation that need no server: error classification, the
// error blacklist's pause times, the parallelism limits, the client statuses
// reported for failed items, the progress record with its user texts, and what
// a file's times say of it before a removal for a server change, and what becomes of a record
// a folder's move left under the folder's old name.

#include "common/syncjournaldb.h"
#include "libsync/network/transferlanes.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/propagation/ferrowpropagator_p.h"
#include "libsync/propagation/freespacereading.h"
#include "libsync/propagation/progressdispatcher.h"
#include "libsync/propagation/seenfile.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

#include <limits>

using namespace FRW;

// QTest::addColumn, the row's << operator and QFETCH pass values through QVariant, so a type of
// our own needs a declared metatype. The macro specializes a template of Qt's global namespace, so
// it stands outside every namespace, names the types in full and comes before their first use in
// the tests.
Q_DECLARE_METATYPE(FRW::FileNow)
Q_DECLARE_METATYPE(FRW::SeenFile)

namespace {

// Builds the failed item that the blacklist tests feed in. An httpCode of 0 stands for an error
// with no HTTP answer. The path and the etag are fixed because blacklistTimes() looks for both in
// the record made from the item; a test that wants a separate journal record overwrites _file
// afterwards.
SyncFileItem failedItem(int httpCode, SyncFileItem::Status status = SyncFileItem::NormalError)
{
    SyncFileItem item;
    item._file = QStringLiteral("dir/file.txt");
    item._status = status;
    item._httpErrorCode = quint16(httpCode);
    item.editDetails()._errorString = QStringLiteral("boom");
    item._etag = "e1";
    item._modtime = 1700000000;
    return item;
}

// Builds an item for the progress tests. The rename target "g" is what shows up in the expected
// text "Moved to g". Progress is kept per file name, so a test that puts several items into one
// ProgressInfo must give them different _file values, or they would share the entry "f".
SyncFileItem itemWith(SyncInstructions instruction, SyncFileItem::Direction direction, ItemType type = ItemTypeFile,
    qint64 size = 0)
{
    SyncFileItem item;
    item._file = QStringLiteral("f");
    item.editDetails()._renameTarget = QStringLiteral("g");
    item._instruction = instruction;
    item._direction = direction;
    item._type = type;
    item._size = size;
    return item;
}

}

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row. Tests that need a journal create their own in a
// temporary folder, so they don't depend on each other's order. The lane switch and the progress
// dispatcher are shared by the whole process, so a test that changes the switch must put it back.
class TestPropagationRules : public QObject
{
    Q_OBJECT

private slots:
    // Enums travel through the table as int, so that no metatype is needed for them. The HTTP code
    // alone does not settle the result: the three 503 rows share error and code and differ in the
    // body.
    void classifiesNetworkErrors_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("http");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("followUp");
        QTest::newRow("remote host closed") << int(QNetworkReply::RemoteHostClosedError) << 0 << QByteArray()
                                            << int(SyncFileItem::NormalError) << false;
        // A timeout and a refused connection are fatal, while a connection the remote host closed
        // fails the one item with a normal error, though none of the three brings an HTTP code.
        // The Qt error value has to be looked at as well as the code.
        QTest::newRow("timeout") << int(QNetworkReply::TimeoutError) << 0 << QByteArray() << int(SyncFileItem::FatalError)
                                 << false;
        QTest::newRow("connection refused") << int(QNetworkReply::ConnectionRefusedError) << 0 << QByteArray()
                                            << int(SyncFileItem::FatalError) << false;
        QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404 << QByteArray()
                             << int(SyncFileItem::NormalError) << false;
        // The ServiceUnavailable exception in the body makes a 503 fatal. With the storage message
        // added, the next row falls back to a normal error although the exception name is still
        // there, so the message must take precedence over the name. A 503 with no body is a normal
        // error too.
        QTest::newRow("503 maintenance") << int(QNetworkReply::ServiceUnavailableError) << 503
                                         << QByteArray("<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>")
                                         << int(SyncFileItem::FatalError) << false;
        QTest::newRow("503 storage") << int(QNetworkReply::ServiceUnavailableError) << 503
                                     << QByteArray("<s:exception>Sabre\\DAV\\Exception\\ServiceUnavailable</s:exception>"
                                                   "Storage is temporarily not available")
                                     << int(SyncFileItem::NormalError) << false;
        QTest::newRow("503 plain") << int(QNetworkReply::ServiceUnavailableError) << 503 << QByteArray()
                                   << int(SyncFileItem::NormalError) << false;
        QTest::newRow("412") << int(QNetworkReply::ContentConflictError) << 412 << QByteArray()
                             << int(SyncFileItem::SoftError) << false;
        // A locked file is the one row that asks for another sync. The other rows expect the flag
        // to stay down, so a new status that wants a follow-up run needs its own row with true.
        QTest::newRow("423") << int(QNetworkReply::UnknownContentError) << 423 << QByteArray()
                             << int(SyncFileItem::FileLocked) << true;
        QTest::newRow("500") << int(QNetworkReply::InternalServerError) << 500 << QByteArray()
                             << int(SyncFileItem::NormalError) << false;
    }
    void classifiesNetworkErrors()
    {
        QFETCH(int, error);
        QFETCH(int, http);
        QFETCH(QByteArray, body);
        QFETCH(int, expected);
        QFETCH(bool, followUp);
        // Starts as false, so the compare below shows whether the call raised the flag. A row
        // expecting false would fail if the call set it for an error that needs no follow-up.
        bool anotherSync = false;
        QCOMPARE(int(classifyNetworkError(QNetworkReply::NetworkError(error), http, &anotherSync, body)), expected);
        QCOMPARE(anotherSync, followUp);
        // Without the out flag nothing breaks.
        QCOMPARE(int(classifyNetworkError(QNetworkReply::NetworkError(error), http, nullptr, body)), expected);
    }

    // This mapping is separate from classifyNetworkError() and draws other lines. A closed
    // connection is a NetworkError here but a NormalError there; a timeout is a GenericError here
    // but fatal there. A change to one of them does not carry over to the other.
    void networkErrorCategories()
    {
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::RemoteHostClosedError), ErrorCategory::NetworkError);
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::TemporaryNetworkFailureError),
            ErrorCategory::NetworkError);
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::TimeoutError), ErrorCategory::GenericError);
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::ContentNotFoundError), ErrorCategory::GenericError);
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::UnknownServerError), ErrorCategory::GenericError);
        QCOMPARE(PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NoError), ErrorCategory::NoError);
    }

    // The pause after each consecutive failure, as the journal stores it.
    void blacklistTimes_data()
    {
        QTest::addColumn<int>("http");
        QTest::addColumn<QList<qint64>>("durations");
        // Each pause is five times the last, starting from 25 seconds: 25, 125, 625, 3125, 15625,
        // 78125. The next would be 390625, which is cut to 86400, and it stays there however many
        // failures follow.
        QTest::newRow("500 grows by 5, capped at a day")
            << 500 << QList<qint64>{ 25, 125, 625, 3125, 15625, 78125, 86400, 86400 };
        // The same growth with a lower ceiling: the fifth pause would be 15625 seconds and is cut
        // to 3600.
        QTest::newRow("403 capped at an hour") << 403 << QList<qint64>{ 25, 125, 625, 3125, 3600, 3600 };
        // For 413 and 415 the growth is skipped: the first failure already gets 86400 seconds.
        QTest::newRow("413 straight to the maximum") << 413 << QList<qint64>{ 86400, 86400 };
        QTest::newRow("415 straight to the maximum") << 415 << QList<qint64>{ 86400 };
    }
    void blacklistTimes()
    {
        QFETCH(int, http);
        QFETCH(QList<qint64>, durations);
        // Starts as an empty record, which stands for a file that has not failed yet. The loop
        // hands each result back in as the old record, so round i is failure number i + 1 and the
        // pause can grow from the one before. A fresh record in each round would give 25 every
        // time for a 500.
        SyncJournalErrorBlacklistRecord entry;
        for (int i = 0; i < durations.size(); ++i) {
            entry = createBlacklistEntry(entry, failedItem(http));
            QCOMPARE(entry._ignoreDuration, durations.at(i));
            QCOMPARE(entry._retryCount, i + 1);
            QCOMPARE(entry._file, QStringLiteral("dir/file.txt"));
            QCOMPARE(entry._lastTryEtag, QByteArray("e1"));
            QVERIFY(entry._lastTryTime > 0);
        }
        // These two values bound the table above: 25 is its first pause and 86400 its highest. If
        // either default changes, the expected durations have to be worked out again.
        QCOMPARE(blacklistMinimumSeconds(), 25);
        QCOMPARE(blacklistMaximumSeconds(), 86400);
    }

    // The steps share one journal, and several share the path dir/file.txt, so their order
    // matters. The second failure builds on the record of the first, the local error then clears
    // it, and the soft errors after that start counting afresh. A step added in between must keep
    // that history or use its own file name.
    void blacklistJournalUpdates()
    {
        // The folder is declared before the journal on purpose: locals are destroyed in reverse
        // order, so the database is closed before its folder is deleted.
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("j.db")));

        // First failure: stored, status kept (the item had no entry yet).
        auto item = failedItem(500);
        blacklistUpdate(&journal, item);
        auto entry = journal.errorBlacklistEntry(item._file);
        QVERIFY(entry.isValid());
        QCOMPARE(entry._retryCount, 1);
        QCOMPARE(entry._ignoreDuration, 25);
        QCOMPARE(item._status, SyncFileItem::NormalError);

        // Second failure of an item marked as having an entry: blacklisted.
        item = failedItem(500);
        // failedItem() returns a new item with no memory of the last run, so the mark is set by
        // hand here. The retry count of 2 and the pause of 125 seconds (5 times 25) come from the
        // record in the journal, not from the item.
        item._hasBlacklistEntry = true;
        blacklistUpdate(&journal, item);
        entry = journal.errorBlacklistEntry(item._file);
        QCOMPARE(entry._retryCount, 2);
        QCOMPARE(entry._ignoreDuration, 125);
        QCOMPARE(item._status, SyncFileItem::BlacklistedError);

        // A local error (no HTTP code) removes the entry.
        item = failedItem(0);
        // The record with two failures from the step above is still in the journal at this point,
        // so the check below shows a real removal. The status stays NormalError, since no pause
        // now holds the file back.
        blacklistUpdate(&journal, item);
        QVERIFY(!journal.errorBlacklistEntry(item._file).isValid());
        QCOMPARE(item._status, SyncFileItem::NormalError);

        // A soft error is counted, never suppressed, and escalates the second time.
        item = failedItem(412, SyncFileItem::SoftError);
        blacklistUpdate(&journal, item);
        QCOMPARE(journal.errorBlacklistEntry(item._file)._ignoreDuration, 0);
        QCOMPARE(item._status, SyncFileItem::SoftError);
        item = failedItem(412, SyncFileItem::SoftError);
        // This item is new and carries no mark of an earlier entry, so the escalation from
        // SoftError to NormalError can rest only on what the first soft error left in the journal.
        blacklistUpdate(&journal, item);
        QCOMPARE(item._status, SyncFileItem::NormalError);

        // A file still being written while its chunks went (the last answer a
        // 201) did not fail: nothing is counted, and it is never escalated.
        for (int run = 0; run < 2; ++run) {
            // Two rounds are needed because an ordinary soft error escalates on its second
            // occurrence, as the step above shows; one round would not tell the two cases apart.
            // The separate file name keeps the count of dir/file.txt out of it.
            item = failedItem(201, SyncFileItem::SoftError);
            item._file = QStringLiteral("growing.bin");
            item._stillChanging = true;
            blacklistUpdate(&journal, item);
            QVERIFY(!journal.errorBlacklistEntry(item._file).isValid());
            QCOMPARE(item._status, SyncFileItem::SoftError);
        }

        // Out of space on the server.
        item = failedItem(507);
        item._file = QStringLiteral("full.bin");
        blacklistUpdate(&journal, item);
        // The category is stored with the record, so the reason for the failure can still be read
        // from the journal after the item itself is gone.
        QCOMPARE(journal.errorBlacklistEntry(QStringLiteral("full.bin"))._errorCategory,
            SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);

        // A fatal error never creates an entry.
        item = failedItem(500, SyncFileItem::FatalError);
        // The new name matters: dir/file.txt already has a history in this journal, so a missing
        // record could not be shown with it.
        item._file = QStringLiteral("fatal.bin");
        blacklistUpdate(&journal, item);
        QVERIFY(!journal.errorBlacklistEntry(QStringLiteral("fatal.bin")).isValid());
    }

    // The expected value is either a client status or -1 for "nothing to report", so one int
    // column can hold both outcomes.
    void clientStatusesOfFailedItems_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("http");
        QTest::addColumn<QString>("exception");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("expected"); // -1: none
        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        // For a name clash the direction decides: a download is reported, and the same clash on an
        // upload gives no report. An invalid name is reported on an upload as well, under the
        // download's conflict status.
        QTest::newRow("clash down") << int(SyncFileItem::FileNameClash) << down << 0 << QString() << QString()
                                    << int(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        QTest::newRow("clash up") << int(SyncFileItem::FileNameClash) << up << 0 << QString() << QString() << -1;
        QTest::newRow("invalid name") << int(SyncFileItem::FileNameInvalid) << up << 0 << QString() << QString()
                                      << int(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        QTest::newRow("success 201") << int(SyncFileItem::Success) << up << 201 << QString() << QString() << -1;
        // An ordinary error without an HTTP code gives no report. The name errors above have code
        // 0 as well and are still reported, so they must be handled before the code is looked at.
        QTest::newRow("error without http") << int(SyncFileItem::NormalError) << down << 0 << QString() << QString() << -1;
        // A 415 on its own is not taken for a virus: here the exception and the message both point
        // to one. In the next row the exception is a different one and the message has just the
        // word "virus", and the 415 becomes a plain upload server error.
        QTest::newRow("virus") << int(SyncFileItem::NormalError) << up << 415
                               << QStringLiteral("Sabre\\UnsupportedMediaType") << QStringLiteral("Virus found")
                               << int(ClientStatusReportingStatus::UploadResult_VirusDetected);
        QTest::newRow("415 other") << int(SyncFileItem::NormalError) << up << 415 << QStringLiteral("Other")
                                   << QStringLiteral("virus") << int(ClientStatusReportingStatus::UploadError_ServerError);
        QTest::newRow("upload 500") << int(SyncFileItem::NormalError) << up << 500 << QString() << QString()
                                    << int(ClientStatusReportingStatus::UploadError_ServerError);
        // The item's status is Success, yet the HTTP code 205 on a download is reported as a
        // server error. An upload with Success and 201 gives no report, so a successful status
        // alone does not end the decision.
        QTest::newRow("download 205") << int(SyncFileItem::Success) << down << 205 << QString() << QString()
                                      << int(ClientStatusReportingStatus::DownloadError_ServerError);
    }
    void clientStatusesOfFailedItems()
    {
        QFETCH(int, status);
        QFETCH(int, direction);
        QFETCH(int, http);
        QFETCH(QString, exception);
        QFETCH(QString, message);
        QFETCH(int, expected);
        SyncFileItem item;
        item._status = SyncFileItem::Status(status);
        item._direction = SyncFileItem::Direction(direction);
        item._httpErrorCode = quint16(http);
        item.editDetails()._serverException = exception;
        item.editDetails()._serverExceptionMessage = message;
        const auto report = clientStatusForItem(item);
        QCOMPARE(report ? int(*report) : -1, expected);
    }

    // The transfer limit is half of the parallel jobs, rounded up and capped at 3: 4 gives 2, 5
    // gives 3, and 10 would give 5 but stops at 3. The hard limit is the configured number itself,
    // with a floor of 1, so a setting of 0 still lets one job run.
    void parallelismLimits_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("upLimit");
        QTest::addColumn<int>("downLimit");
        QTest::addColumn<int>("transfers");
        QTest::addColumn<int>("hard");
        QTest::newRow("default 6") << 6 << 0 << 0 << 3 << 6;
        QTest::newRow("1") << 1 << 0 << 0 << 1 << 1;
        QTest::newRow("4") << 4 << 0 << 0 << 2 << 4;
        QTest::newRow("5") << 5 << 0 << 0 << 3 << 5;
        QTest::newRow("10") << 10 << 0 << 0 << 3 << 10;
        QTest::newRow("0") << 0 << 0 << 0 << 1 << 1;
        // With a rate limit in either direction there is one transfer at a time, while the hard
        // limit stays at 6. A negative limit such as -1 counts as set too; just 0 means no limit.
        QTest::newRow("upload limit") << 6 << 100 << 0 << 1 << 6;
        QTest::newRow("download limit") << 6 << 0 << -1 << 1 << 6;
    }
    void parallelismLimits()
    {
        QFETCH(int, parallel);
        QFETCH(int, upLimit);
        QFETCH(int, downLimit);
        QFETCH(int, transfers);
        QFETCH(int, hard);
        QTemporaryDir dir;
        // The journal and the exclusions are handed to the propagator from outside. Declared
        // before it, they are destroyed after it and stay usable through its destructor.
        SyncJournalDb journal(dir.filePath(QStringLiteral("j.db")));
        QSet<QString> exclusions;
        FerrowPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal, exclusions);
        SyncOptions options;
        options._parallelNetworkJobs = parallel;
        propagator.setSyncOptions(options);
        // The rate limits are fields of the propagator itself, not part of the SyncOptions, so
        // they are set separately before the limits are asked for.
        propagator._uploadRateLimit = upLimit;
        propagator._downloadRateLimit = downLimit;
        QCOMPARE(propagator.maximumActiveTransferJob(), transfers);
        QCOMPARE(propagator.hardMaximumActiveJob(), hard);
        QCOMPARE(FerrowPropagator::smallFileSize(), 102400);
    }

    // Who may start next, from the running jobs: quick jobs fill up to the hard
    // limit, and only small lane transfers go beyond it.
    void whoMayStartNext_data()
    {
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("quick");
        QTest::addColumn<int>("smallLane");
        QTest::addColumn<int>("smallTransfers");
        QTest::addColumn<bool>("mayStart");
        // Default limits: 3 transfer slots, hard limit 6.
        QTest::newRow("below the transfer slots") << 2 << 0 << 0 << 12 << true;
        // What counts against the 3 transfer slots is the number of jobs that are not quick. Here
        // 3 - 0 = 3 slots are taken, so no other may start. With 5 active and 3 quick, 5 - 3 = 2
        // leaves one slot free; with 5 active and 2 quick, all three are in use.
        QTest::newRow("three slow transfers") << 3 << 0 << 0 << 12 << false;
        QTest::newRow("quick jobs fill up") << 5 << 3 << 0 << 6 << true;
        QTest::newRow("too few quick jobs") << 5 << 2 << 0 << 6 << false;
        QTest::newRow("deletions stop at the hard limit") << 6 << 6 << 0 << 12 << false;
        // From 6 active jobs on, the hard limit gives way only if the running jobs are all small
        // lane transfers, and then up to the fourth number, 12. The small lane jobs are counted
        // among the quick ones as well, which is why both columns say 6.
        QTest::newRow("small lane transfers go beyond it") << 6 << 6 << 6 << 12 << true;
        QTest::newRow("up to their own limit") << 11 << 11 << 11 << 12 << true;
        QTest::newRow("and no further") << 12 << 12 << 12 << 12 << false;
        // Of 8 active jobs 7 are small lane transfers. The remaining one is a quick job of another
        // kind, and that is enough to bring the hard limit of 6 back into force.
        QTest::newRow("one deletion among them holds back") << 8 << 8 << 7 << 12 << false;
        QTest::newRow("no small limit: the hard one") << 6 << 6 << 6 << 6 << false;
        // Seven jobs run and one of them is not quick. The transfer slots would allow another (7 -
        // 6 = 1 of 3), so it is the hard limit that refuses here.
        QTest::newRow("a large transfer among them holds back") << 7 << 6 << 6 << 12 << false;
    }
    void whoMayStartNext()
    {
        QFETCH(int, active);
        QFETCH(int, quick);
        QFETCH(int, smallLane);
        QFETCH(int, smallTransfers);
        // The order in the braces is transfer slots, hard limit, small transfer limit. The
        // decision is a static function of plain counts, so every mix of running jobs can be
        // tested without a propagator or real transfers.
        const FerrowPropagator::JobLimits limits{3, 6, smallTransfers};
        // QTEST reads the expected value from the named column of the current row, so this column
        // needs no QFETCH.
        QTEST(FerrowPropagator::mayStartAnotherJob(active, quick, smallLane, limits), "mayStart");
    }

    // The limit for small transfers can raise the hard limit but not lower it: 6 and 12 give 12,
    // while 20 and 12 stay at 20. Each condition that rules the extra transfers out gives back the
    // hard limit of 6, not 0.
    void smallTransferLimit_data()
    {
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("small");
        QTest::addColumn<int>("upLimit");
        QTest::addColumn<bool>("lanes");
        QTest::addColumn<bool>("encryption");
        QTest::addColumn<int>("expected");
        QTest::newRow("default") << 6 << 12 << 0 << true << false << 12;
        QTest::newRow("not asked for") << 6 << 0 << 0 << true << false << 6;
        QTest::newRow("below the hard limit") << 20 << 12 << 0 << true << false << 20;
        // A setting of 0 parallel jobs means one at a time, and the 12 small transfers asked for
        // must not undo that.
        QTest::newRow("one at a time") << 0 << 12 << 0 << true << false << 1;
        QTest::newRow("rate limit") << 6 << 12 << 100 << true << false << 6;
        QTest::newRow("lanes off") << 6 << 12 << 0 << false << false << 6;
        QTest::newRow("encrypted folders possible") << 6 << 12 << 0 << true << true << 6;
    }
    void smallTransferLimit()
    {
        QFETCH(int, parallel);
        QFETCH(int, small);
        QFETCH(int, upLimit);
        QFETCH(bool, lanes);
        QFETCH(bool, encryption);
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("j.db")));
        QSet<QString> exclusions;
        const AccountPtr account = Account::create();
        if (encryption) {
            // Announcing the capability is enough: no encrypted folder exists in this test, yet
            // the limit drops from 12 to 6. The account's ability to have such folders decides,
            // not their presence.
            account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
                QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
        }
        FerrowPropagator propagator(account, dir.path(), QStringLiteral("/"), &journal, exclusions);
        SyncOptions options;
        options._parallelNetworkJobs = parallel;
        options._parallelSmallTransfers = small;
        propagator.setSyncOptions(options);
        propagator._uploadRateLimit = upLimit;
        // The lane switch is global to the process, so its old value is remembered and put back.
        // The limit is read into a local first because QTEST leaves the function on a mismatch; a
        // check placed before the reset would leave the switch changed for the tests that follow.
        const bool wereOn = TransferLanes::enabled();
        TransferLanes::setEnabled(lanes);
        const int limit = propagator.smallTransferMaximumActiveJob();
        TransferLanes::setEnabled(wereOn);
        QTEST(limit, "expected");
    }

    void pathsOfThePropagator()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("j.db")));
        QSet<QString> exclusions;
        // Both roots are passed without a trailing slash and come back with one, as the first two
        // checks show. The full paths below are built by appending a relative path, so that slash
        // has to be there. Nothing is read from /home/u/Sync, so the folder need not exist.
        FerrowPropagator propagator(Account::create(), QStringLiteral("/home/u/Sync"), QStringLiteral("/Photos"), &journal,
            exclusions);
        QCOMPARE(propagator.localPath(), QStringLiteral("/home/u/Sync/"));
        QCOMPARE(propagator.remotePath(), QStringLiteral("/Photos/"));
        QCOMPARE(propagator.fullLocalPath(QStringLiteral("a/b.txt")), QStringLiteral("/home/u/Sync/a/b.txt"));
        QCOMPARE(propagator.fullRemotePath(QStringLiteral("a/b.txt")), QStringLiteral("/Photos/a/b.txt"));
        QCOMPARE(propagator.fulllRemotePathToPathInSyncJournalDb(QStringLiteral("/Photos/a/b.txt")), QStringLiteral("a/b.txt"));
        QCOMPARE(propagator._currentChunkSize, 10000000);

        // A folder and its subfolder are both renamed, so two entries match a/b/c.txt. The deepest
        // one must win: "a/b" gives z/y/c.txt, where "a" alone would give z/b/c.txt.
        propagator._renamedFolders.insert(QStringLiteral("a"), QStringLiteral("z"));
        propagator._renamedFolders.insert(QStringLiteral("a/b"), QStringLiteral("z/y"));
        QCOMPARE(propagator.adjustRenamedPath(QStringLiteral("a/b/c.txt")), QStringLiteral("z/y/c.txt"));
        QCOMPARE(propagator.adjustRenamedPath(QStringLiteral("a/x.txt")), QStringLiteral("z/x.txt"));
        // Paths below a renamed folder are adjusted, but the folder's own path is returned as it
        // is. The match also has to end at a slash: "ab/x" begins with the letter of "a" but lies
        // in another folder and stays unchanged.
        QCOMPARE(propagator.adjustRenamedPath(QStringLiteral("a")), QStringLiteral("a"));
        QCOMPARE(propagator.adjustRenamedPath(QStringLiteral("ab/x")), QStringLiteral("ab/x"));

        // With the server root as remote folder the prefix to strip is a single slash. Cutting the
        // root plus one more slash would eat the first letter of the path.
        FerrowPropagator rootPropagator(Account::create(), dir.path(), QStringLiteral("/"), &journal, exclusions);
        QCOMPARE(rootPropagator.fulllRemotePathToPathInSyncJournalDb(QStringLiteral("/a/b.txt")), QStringLiteral("a/b.txt"));
    }

    // A record left under the old name of a folder moved while an entry below it failed: none may
    // stay there beside the entry's record at the new name (two records of one inode), none may
    // vanish for an entry that went along and has no record there yet (a placeholder without one
    // is wiped as a stray), and what another entry or a pending move still reads stays.
    void fateOfARecordLeftByAFolderMove_data()
    {
        QTest::addColumn<bool>("keptForMove");
        QTest::addColumn<bool>("entryAtOldName");
        QTest::addColumn<bool>("recordAtNewName");
        QTest::addColumn<bool>("entryAtNewName");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<int>("fate");
        const int keep = int(LeftRecordFate::Keep);
        const int drop = int(LeftRecordFate::Drop);
        const int carry = int(LeftRecordFate::Carry);
        // The rows fit one chain of questions. A record still read by a pending move, or whose old
        // name has an entry, is kept. Otherwise it is dropped if the new name has a record
        // already, or has no entry to need one. What remains is an entry without a record: the old
        // record is carried over, or kept in place if encrypted.
        QTest::newRow("its entry's job went through") << false << false << true << true << false << drop;
        QTest::newRow("its entry's job failed") << false << false << false << true << false << carry;
        QTest::newRow("its entry moved on or removed meanwhile") << false << false << false << false << false << drop;
        QTest::newRow("its entry moved on, recorded there") << false << false << true << false << false << drop;
        QTest::newRow("a move out of the folder still reads it") << true << false << false << true << false << keep;
        // A record and an entry at the new name would call for a drop, but the entry at the old
        // name comes first: the record is kept for it.
        QTest::newRow("another entry stands at the old name") << false << true << true << true << false << keep;
        // Differs from the carried case in the encrypted flag alone: the record is neither moved
        // nor dropped but stays under the old name. Once a record exists at the new name, as in
        // the next row, the flag makes no difference.
        QTest::newRow("encrypted, its job failed") << false << false << false << true << true << keep;
        QTest::newRow("encrypted, its job went through") << false << false << true << true << true << drop;
    }
    void fateOfARecordLeftByAFolderMove()
    {
        LeftRecord left;
        QFETCH(bool, keptForMove);
        QFETCH(bool, entryAtOldName);
        QFETCH(bool, recordAtNewName);
        QFETCH(bool, entryAtNewName);
        QFETCH(bool, encrypted);
        left.keptForMove = keptForMove;
        left.entryAtOldName = entryAtOldName;
        left.recordAtNewName = recordAtNewName;
        left.entryAtNewName = entryAtNewName;
        left.encrypted = encrypted;
        // QTEST needs the value and the column to have the same type. The column was declared as
        // int, so the enum is cast here as it is in the table.
        QTEST(int(fateOfLeftRecord(left)), "fate");
    }

    void freeSpaceLimits()
    {
        // Both limits are in decimal units, not powers of 1024. The critical one is the lower of
        // the two, so under these defaults the ordinary limit is the first to be reached.
        QCOMPARE(FerrowPropagator::freeSpaceLimitBytes(), 1000000000);
        QCOMPARE(FerrowPropagator::criticalFreeSpaceLimitBytes(), 512000000);
    }

    // A reading of the free space covers the downloads that start soon after
    // it while the disk keeps both limits once all they claimed is written.
    void freeSpaceReadingCovers_data()
    {
        // A row's values must have exactly the column's type, so plain numbers are wrapped in
        // qint64(); a bare int literal would fail the type check when the row is built.
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<qint64>("claimedBytes");
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<qint64>("bytesToWrite");
        QTest::addColumn<bool>("covers");
        const qint64 limit = 1000; // the limit and the critical limit below: 1000 and 500 bytes
        const qint64 max = std::numeric_limits<qint64>::max();
        QTest::newRow("room left") << qint64(5000) << qint64(1000) << qint64(10) << qint64(1000) << true;
        // The space left is free minus claimed minus to write, and reaching the limit exactly is
        // still allowed: 5000 - 2000 - 2000 = 1000. One byte more in the next row leaves 999 and
        // is refused.
        QTest::newRow("exactly the limit left") << qint64(5000) << qint64(2000) << qint64(10) << qint64(2000) << true;
        QTest::newRow("one byte beyond the limit") << qint64(5000) << qint64(2000) << qint64(10) << qint64(2001) << false;
        // Nothing is to be written here, yet the answer is no: the earlier claims alone bring the
        // space down to 5000 - 4001 = 999, below the limit of 1000.
        QTest::newRow("claims of earlier downloads count") << qint64(5000) << qint64(4001) << qint64(0) << qint64(0) << false;
        // The age limit is exclusive: a reading one millisecond younger than maxAgeMs counts, one
        // of exactly that age does not. A negative age, from a clock that went back, is refused
        // too, as it says nothing about how old the reading is.
        QTest::newRow("just within its age") << qint64(5000) << qint64(0) << FreeSpaceReading::maxAgeMs - 1 << qint64(1) << true;
        QTest::newRow("too old") << qint64(5000) << qint64(0) << FreeSpaceReading::maxAgeMs << qint64(1) << false;
        QTest::newRow("clock before the reading") << qint64(5000) << qint64(0) << qint64(-1) << qint64(1) << false;
        // A free space of -1 marks a failed reading. It must never cover a download, not even one
        // that writes nothing.
        QTest::newRow("nothing read") << qint64(-1) << qint64(0) << qint64(0) << qint64(0) << false;
        QTest::newRow("no room at all") << limit << qint64(0) << qint64(0) << qint64(1) << false;
        // Sizes come from the server and can be as large as the type allows. Adding 10 to this one
        // would overflow, so the check has to refuse without ever forming that sum. The next row
        // does the same with the claims.
        QTest::newRow("a server's absurd size") << qint64(5000) << qint64(10) << qint64(0) << max << false;
        QTest::newRow("absurd claims before") << qint64(5000) << max << qint64(0) << qint64(1) << false;
        QTest::newRow("a negative size claims nothing") << qint64(2000) << qint64(0) << qint64(0) << qint64(-5000) << true;
    }

    void freeSpaceReadingCovers()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(qint64, claimedBytes);
        QFETCH(qint64, ageMs);
        QFETCH(qint64, bytesToWrite);
        QFETCH(bool, covers);
        // A start time other than 0 makes sure that the age is taken as a difference: the row with
        // age -1 asks at 49999, which is a valid time in itself but lies before the reading.
        const qint64 takenAt = 50000;
        FreeSpaceReading reading{freeBytes, takenAt, claimedBytes};
        QCOMPARE(reading.coversAt(takenAt + ageMs, bytesToWrite, 1000, 500), covers);
        // The critical limit holds too where it is the higher one.
        if (covers) {
            // Works out what the disk would have left, then asks again with an ordinary limit of 0
            // and a critical limit one byte above that. For the first row 3000 bytes are left and
            // 3001 are demanded, so the refusal can come from the critical limit alone. A negative
            // size counts as 0, as it does in the reading.
            const qint64 left = freeBytes - claimedBytes - qMax<qint64>(0, bytesToWrite);
            QVERIFY(!reading.coversAt(takenAt + ageMs, bytesToWrite, 0, left + 1));
        }
    }

    // What passes on a reading is claimed, so that the downloads after it
    // see less room; a fresh reading claims what the running ones still write.
    void freeSpaceReadingClaims()
    {
        // Of 10000 free bytes 3000 are claimed from the start, so writing 6000 leaves exactly the
        // limit of 1000. Checking does not claim anything by itself: claim() has to follow each
        // download let through. After it 9000 are claimed, and a single byte more would leave 999.
        FreeSpaceReading reading = FreeSpaceReading::taken(10000, 0, 3000);
        QVERIFY(reading.coversAt(1, 6000, 1000, 500));
        reading.claim(6000);
        QVERIFY(!reading.coversAt(2, 1, 1000, 500));
        QVERIFY(reading.coversAt(2, 0, 1000, 500));
        // A negative claim must not hand space back, so the total stays at 3000 + 6000 = 9000. The
        // same goes for a reading that starts with a negative claim: it begins at 0.
        reading.claim(-10);
        QCOMPARE(reading.claimedBytes, 9000);
        QCOMPARE(FreeSpaceReading::taken(10000, 0, -4).claimedBytes, 0);
    }

    void abortBeforeStartFinishesOnce()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral("j.db")));
        QSet<QString> exclusions;
        FerrowPropagator propagator(Account::create(), dir.path(), QStringLiteral("/"), &journal, exclusions);
        QSignalSpy finished(&propagator, &FerrowPropagator::finished);
        // The propagator was never started, so no running job could report the end; abort() has to
        // do it itself. No event loop runs in this test, so the signal must be sent during the
        // call. The second abort() must not send it again, or a listener would handle the end of
        // the run twice.
        propagator.abort();
        propagator.abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<SyncFileItem::Status>(), SyncFileItem::NormalError);
    }

    void progressTexts_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("result");
        const int up = SyncFileItem::Up;
        const int down = SyncFileItem::Down;
        QTest::newRow("remove") << int(LODIX_INSTRUCTION_REMOVE) << down << int(ItemTypeFile) << "Deleting" << "Deleted";
        QTest::newRow("rename") << int(LODIX_INSTRUCTION_RENAME) << up << int(ItemTypeFile) << "Moving" << "Moved to g";
        QTest::newRow("eval rename") << int(LODIX_INSTRUCTION_EVAL_RENAME) << up << int(ItemTypeFile) << "Moving"
                                     << "Moved to g";
        // The direction comes before the item type: going up, a virtual file is "Uploaded" like
        // any other. Going down, the same instruction and type give "Virtual file created", though
        // the text while it runs is still "Downloading".
        QTest::newRow("upload") << int(LODIX_INSTRUCTION_NEW) << up << int(ItemTypeVirtualFile) << "Uploading" << "Uploaded";
        QTest::newRow("download") << int(LODIX_INSTRUCTION_SYNC) << down << int(ItemTypeFile) << "Downloading"
                                  << "Downloaded";
        QTest::newRow("virtual file") << int(LODIX_INSTRUCTION_NEW) << down << int(ItemTypeVirtualFile) << "Downloading"
                                      << "Virtual file created";
        QTest::newRow("dehydration") << int(LODIX_INSTRUCTION_SYNC) << down << int(ItemTypeVirtualFileDehydration)
                                     << "Downloading" << "Replaced by virtual file";
        QTest::newRow("type change") << int(LODIX_INSTRUCTION_TYPE_CHANGE) << up << int(ItemTypeFile) << "Uploading"
                                     << "Uploaded";
        QTest::newRow("conflict") << int(LODIX_INSTRUCTION_CONFLICT) << down << int(ItemTypeFile) << "Downloading"
                                  << "Server version downloaded, copied changed local file into conflict file";
        QTest::newRow("case clash") << int(LODIX_INSTRUCTION_CASE_CLASH_CONFLICT) << down << int(ItemTypeFile)
                                    << "Downloading"
                                    << "Server version downloaded, copied changed local file into case conflict conflict file";
        QTest::newRow("ignore") << int(LODIX_INSTRUCTION_IGNORE) << down << int(ItemTypeFile) << "Ignoring" << "Ignored";
        QTest::newRow("stat error") << int(LODIX_INSTRUCTION_STAT_ERROR) << down << int(ItemTypeFile) << "Error"
                                    << "Filesystem access error";
        QTest::newRow("error") << int(LODIX_INSTRUCTION_ERROR) << down << int(ItemTypeFile) << "Error" << "Error";
        QTest::newRow("metadata") << int(LODIX_INSTRUCTION_UPDATE_METADATA) << down << int(ItemTypeFile)
                                  << "Updating local metadata" << "Updated local metadata";
        QTest::newRow("vfs metadata") << int(LODIX_INSTRUCTION_UPDATE_VFS_METADATA) << down << int(ItemTypeFile)
                                      << "Updating local virtual files metadata" << "Updated local virtual files metadata";
        QTest::newRow("e2e metadata") << int(LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA) << down << int(ItemTypeFile)
                                      << "Updating end-to-end encryption metadata"
                                      << "Updated end-to-end encryption metadata";
        // Instructions with nothing to carry out have an empty action text and the result
        // "Unknown", so a caller that shows the action must be ready for an empty string.
        QTest::newRow("none") << int(LODIX_INSTRUCTION_NONE) << down << int(ItemTypeFile) << "" << "Unknown";
        QTest::newRow("eval") << int(LODIX_INSTRUCTION_EVAL) << down << int(ItemTypeFile) << "" << "Unknown";
    }
    void progressTexts()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(int, type);
        QFETCH(QString, action);
        QFETCH(QString, result);
        const auto item = itemWith(SyncInstructions(instruction), SyncFileItem::Direction(direction), ItemType(type));
        QCOMPARE(Progress::asActionString(item), action);
        QCOMPARE(Progress::asResultString(item), result);
    }

    void statusKinds()
    {
        // The loop relies on the order of the enumerators: it runs from NoStatus to Success, and
        // the warning kinds are the unbroken range from FatalError to BlacklistedError. A status
        // inserted inside that range is expected to be a warning, and one added after Success
        // would not be tested here.
        for (int s = SyncFileItem::NoStatus; s <= SyncFileItem::Success; ++s) {
            const auto status = SyncFileItem::Status(s);
            QCOMPARE(Progress::isWarningKind(status), s >= SyncFileItem::FatalError && s <= SyncFileItem::BlacklistedError);
            QCOMPARE(Progress::isIgnoredKind(status), status == SyncFileItem::FileIgnored);
        }
    }

    void progressCounters()
    {
        ProgressInfo info;
        auto upload = itemWith(LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeFile, 1000);
        auto removal = itemWith(LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        removal._file = QStringLiteral("d");
        // A removed folder counts as all the items it takes along. The total is therefore 1 upload
        // + 3 = 4 files, and the ignored item adds neither to the count nor its 500 bytes to the
        // size.
        removal._affectedItems = 3;
        auto ignored = itemWith(LODIX_INSTRUCTION_IGNORE, SyncFileItem::Down, ItemTypeFile, 500);
        ignored._file = QStringLiteral("i");

        info.adjustTotalsForFile(upload);
        info.adjustTotalsForFile(removal);
        info.adjustTotalsForFile(ignored);
        QCOMPARE(info.totalFiles(), 4);
        QCOMPARE(info.totalSize(), 1000);

        info.setProgressItem(ignored, 100);
        QVERIFY(info._itemsInProgress.isEmpty());

        // Several values are out of range on purpose. 5000 bytes done of a 1000-byte file are cut
        // to 1000, a chunk count of 1 is raised to 2 to fit the current chunk, and the chunk size
        // of -7 and the retry count of -1 become 0.
        info.setTransferDetails(upload, 5000, 2, 1, -7, 300, -1, 1);
        QCOMPARE(info.completedSize(), 1000); // clamped to the item's size
        QCOMPARE(info.currentFile(), 1);
        const auto &entry = info._itemsInProgress.value(QStringLiteral("f"));
        QCOMPARE(entry._currentChunk, 2);
        QCOMPARE(entry._chunkCount, 2);
        QCOMPARE(entry._chunkSize, 0);
        QCOMPARE(entry._bytesPerSecond, 300);
        QCOMPARE(entry._retryCount, 0);
        QCOMPARE(entry._resumed, 1);

        // Progress may go back, for instance when a transfer starts over. The completed size
        // follows the item's latest value and drops from 1000 to 400, so values are replaced, not
        // added up.
        info.setProgressItem(upload, 400);
        QCOMPARE(info.completedSize(), 400);
        // Completing an item counts its full size, although the last progress said 400 of 1000.
        // The removal never reported any progress and still counts with its 3 items, which brings
        // the finished files to 1 + 3 = 4.
        info.setProgressComplete(upload);
        info.setProgressComplete(removal);
        QCOMPARE(info.completedFiles(), 4);
        QCOMPARE(info.completedSize(), 1000);
        QCOMPARE(info.currentFile(), 4);
        QCOMPARE(info._lastFinishedItem._file, QStringLiteral("d"));

        info.reset();
        QCOMPARE(info.totalFiles(), 0);
        QCOMPARE(info.status(), ProgressInfo::Starting);
    }

    void progressSumsOfServerSizesNeverOverflow()
    {
        // Each size fits, their sums do not: every total stops at the largest value.
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        ProgressInfo info;
        auto a = itemWith(LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeFile, max - 10);
        a._file = QStringLiteral("a");
        auto b = itemWith(LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeFile, max - 10);
        b._file = QStringLiteral("b");
        info.adjustTotalsForFile(a);
        info.adjustTotalsForFile(b);
        QCOMPARE(info.totalSize(), max);
        // Each value is below its item's size, so the clamp per item does not act. It is the sum
        // of the two that goes past the largest value and has to stop there.
        info.setProgressItem(a, max - 20);
        info.setProgressItem(b, max - 20);
        QCOMPARE(info.completedSize(), max);
        info.setProgressComplete(a);
        info.setProgressComplete(b);
        QCOMPARE(info.completedSize(), max);
        // A wrapped sum would show up as a negative number, and so as a negative speed.
        QVERIFY(info.totalProgress().speed >= 0);
    }

    void progressRatesAndRemainingTime()
    {
        ProgressInfo info;
        // 40 items and 20 MB to go: at the starting peaks 4 s + 10 s.
        for (int i = 0; i < 40; ++i) {
            auto item = itemWith(LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeFile, 500000);
            // The names run from f0 to f39. The item made further down takes the name f0 again and
            // so stands for the first of these, without being added to the totals twice.
            item._file = QStringLiteral("f%1").arg(i);
            info.adjustTotalsForFile(item);
        }
        // The remaining time at the starting peaks is 40 items at 10 per second plus 20,000,000
        // bytes at 2,000,000 per second, 4000 + 10000 ms. The measured speed is still 0, as no
        // sample has been taken.
        QCOMPARE(info.optimisticEta(), 14000);
        QCOMPARE(info.totalProgress().speed, 0);

        auto first = itemWith(LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeFile, 500000);
        first._file = QStringLiteral("f0");
        QCOMPARE(info.fileProgress(first).etaMsecs, 0);
        info.setProgressItem(first, 100000);

        // First sample: the rate is what was done since the reset.
        QVERIFY(QMetaObject::invokeMethod(&info, "updateEstimates"));
        // The estimates are updated by calling the slot by name, so the test need not wait for a
        // timer. Each call counts as one second: 100,000 bytes since the reset give 100,000 bytes
        // per second.
        QCOMPARE(info.totalProgress().speed, 100000);
        // 19,900,000 bytes at 100,000 per second; the item rate is 0, so no optimism.
        QCOMPARE(info.totalProgress().etaMsecs, 199000);
        QCOMPARE(info.fileProgress(first).speed, 100000);
        // Of this file's 500,000 bytes 400,000 are left, which take 4 seconds at 100,000 per
        // second.
        QCOMPARE(info.fileProgress(first).etaMsecs, 4000);

        // Second sample: 0.73 of the new plus 0.27 of the old rate.
        info.setProgressItem(first, 300000);
        QVERIFY(QMetaObject::invokeMethod(&info, "updateEstimates"));
        // In the second step 300,000 - 100,000 = 200,000 bytes were done, so the smoothed rate is
        // 146,000 + 27,000 = 173,000. The sum is worked out in floating point and cut to a whole
        // number, and the expected value is written the same way.
        QCOMPARE(info.totalProgress().speed, qint64(0.73 * 200000 + 0.27 * 100000));
        QVERIFY(info.trustEta());

        // Only item counts (no bytes): the item estimate is used as is.
        ProgressInfo items;
        auto removal = itemWith(LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        items.adjustTotalsForFile(removal);
        QCOMPARE(items.totalSize(), 0);
        // No sample has been taken, so there is no item rate to divide by. An estimate of 0 here
        // does not mean the work is done: one item is still waiting.
        QCOMPARE(items.totalProgress().etaMsecs, 0);
    }

    void dispatcherPassesProgressOn()
    {
        auto *dispatcher = ProgressDispatcher::instance();
        QCOMPARE(ProgressDispatcher::instance(), dispatcher);
        // The dispatcher is a single shared object, so the spy is attached before the first call.
        // Progress without a folder alias is dropped, since no listener could tell which folder it
        // belongs to; with an alias it is passed on once, the alias as the first argument.
        QSignalSpy spy(dispatcher, &ProgressDispatcher::progressInfo);
        ProgressInfo info;
        dispatcher->setProgressInfo(QString(), info);
        QCOMPARE(spy.size(), 0);
        dispatcher->setProgressInfo(QStringLiteral("alias"), info);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("alias"));
    }

    // A file about to be removed is what discovery listed while its times say so; where only
    // the status-change time moved, or that time is too recent for a later save to have moved
    // it, its content decides.
    void comparesAFileWithWhatWasSeen_data()
    {
        constexpr qint64 second = 1000000000;
        // Times are in nanoseconds since the epoch. The file seen was stamped 400 seconds before
        // the listing began, far more than the tick of 100 ms, so in the rows that use this start
        // the stamp's age raises no doubt.
        constexpr qint64 listing = 1765958400LL * second + 500000000; // the listing's start
        constexpr qint64 tick = 100000000;
        const SeenFile seen{12, 1765958000, 7, 1765958000LL * second + 123456700, 1765958000LL * second + 223456700};
        const FileNow same{true, 12, seen.modtime, 7, seen.modtimeNs, seen.changeTimeNs};
        QTest::addColumn<FileNow>("now");
        QTest::addColumn<SeenFile>("seenThen");
        QTest::addColumn<qint64>("listingStart");
        QTest::addColumn<int>("expected");
        const auto row = [&](const char *name, FileNow now, SeenFile then, qint64 start, AsSeen expected) {
            QTest::newRow(name) << now << then << start << int(expected);
        };
        // Copies the matching file and lets the caller alter it, so that each row departs from
        // what was listed in one respect and the expected answer can be put down to that alone.
        const auto with = [&](auto change) {
            FileNow now = same;
            change(now);
            return now;
        };
        row("as listed, long before the listing", same, seen, listing, AsSeen::Unchanged);
        row("another size", with([](FileNow &n) { n.size = 13; }), seen, listing, AsSeen::Changed);
        // Both forms of the write time are moved together, as a real save would do. The next row
        // moves only the fine one by 100 ns: the whole second still matches, so a compare of
        // seconds alone would miss that save.
        row("another second", with([](FileNow &n) { n.modtime += 1; n.modtimeNs += second; }), seen, listing, AsSeen::Changed);
        row("another write time within the second", with([](FileNow &n) { n.modtimeNs += 100; }), seen, listing, AsSeen::Changed);
        row("another file at the name", with([](FileNow &n) { n.inode = 8; }), seen, listing, AsSeen::Changed);
        row("a folder at the name", with([](FileNow &n) { n.regular = false; }), seen, listing, AsSeen::Changed);
        // The status-change time also moves when permissions change or the file is renamed, so it
        // does not prove new content. Nor can it be ignored, since a write may be followed by
        // setting the old write time back. Hence neither Changed nor Unchanged.
        row("only the status-change time moved", with([](FileNow &n) { n.changeTimeNs += 100; }), seen, listing, AsSeen::ContentDecides);
        // A save after the listing looked, within the same tick, keeps the times it saw.
        row("stamped within the tick before the listing", same, seen, seen.changeTimeNs + tick, AsSeen::ContentDecides);
        row("stamped after the listing started", same, seen, seen.changeTimeNs - 1, AsSeen::ContentDecides);
        // The stamp must be older than the listing's start by more than the tick. A gap of exactly
        // 100 ms, as in the row two above, still leaves the decision to the content; 100 ns more
        // settle it.
        row("stamped a tick and more before the listing", same, seen, seen.changeTimeNs + tick + 100, AsSeen::Unchanged);
        const qint64 wholeSecond = 1765958000LL * second;
        const SeenFile seenWhole{12, 1765958000, 7, wholeSecond, wholeSecond};
        const FileNow sameWhole{true, 12, 1765958000, 7, wholeSecond, wholeSecond};
        // Stamps with no fraction of a second suggest a file system that keeps coarse times, so
        // the 100 ms tick is replaced by two seconds. A gap of exactly two seconds is still in
        // doubt, and 100 ns more are enough.
        row("whole-second stamps: two seconds are one tick", sameWhole, seenWhole, wholeSecond + 2 * second, AsSeen::ContentDecides);
        row("whole-second stamps, older than two seconds", sameWhole, seenWhole, wholeSecond + 2 * second + 100, AsSeen::Unchanged);
        // Not listed by this run (its times unknown): only how recent its stamp is can tell.
        const SeenFile fromTheJournal{12, 1765958000, 0, 0, 0};
        // The zeros for the inode and both fine times mean "not known", not a value to compare.
        // Taken literally, the file's inode 7 would make it another file and the answer Changed.
        // Size and whole-second write time are still compared.
        row("not listed, stamped long before", same, fromTheJournal, listing, AsSeen::Unchanged);
        row("not listed, stamped after the listing started", same, fromTheJournal, seen.changeTimeNs - 1, AsSeen::ContentDecides);
        // The smallest value stands for an unknown start. Each stamp is then later than it, so the
        // times never settle the matter and the content is read. Subtracting the tick from this
        // value would overflow, so the compare must not do that.
        row("listing start unknown", same, seen, std::numeric_limits<qint64>::min(), AsSeen::ContentDecides);
    }
    void comparesAFileWithWhatWasSeen()
    {
        QFETCH(FileNow, now);
        QFETCH(SeenFile, seenThen);
        QFETCH(qint64, listingStart);
        QFETCH(int, expected);
        // The 100 ms here must match the tick in the data function, which the table does not carry
        // as a column. Changing one without the other would shift the rows that sit right at the
        // boundary.
        QCOMPARE(int(compareWithSeen(now, seenThen, TimeStampTrust{listingStart, 100000000})), expected);
    }

    // The content compare behind a removal the times cannot decide: against the journal's
    // header, of either case; never a match without one, or of a type not computed here.
    void comparesContentWithTheRecordedChecksum()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("hello") == 5);
        // Closing writes out what QFile still buffers. Without it the compare, which opens the
        // file by its path, could read an empty file.
        file.close();
        // The SHA-1 of the five bytes "hello" in lower-case hex. A recorded header is the type, a
        // colon and this digest.
        const QByteArray sha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
        QVERIFY(holdsRecordedContent(path, "SHA1:" + sha1));
        QVERIFY(holdsRecordedContent(path, "SHA1:" + sha1.toUpper()));
        // A well-formed header with the right type and length but another digest, so the refusal
        // comes from comparing the content and not from the header's form.
        QVERIFY(!holdsRecordedContent(path, "SHA1:" + QByteArray(40, '0')));
        QVERIFY(!holdsRecordedContent(path, QByteArray()));
        QVERIFY(!holdsRecordedContent(path, "NOSUCH:" + sha1));
        // A file that cannot be read counts as no match, even against a valid header. The answer
        // is true only where the content was really read and compared.
        QVERIFY(!holdsRecordedContent(dir.filePath(QStringLiteral("gone.txt")), "SHA1:" + sha1));
    }
};

// Provides the program's main and runs the class without a GUI. The class with its Q_OBJECT is
// declared in this .cpp, so the generated moc code has to be included after it; without that the
// build fails to link.
HALVIK_TEST_GUILESS_MAIN(TestPropagationRules)
#include "test_propagation_rules.moc"
