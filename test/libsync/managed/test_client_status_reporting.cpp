// Client status reporting: statuses counted per name in the account's own
// database file, one report a day to the development server's diagnostics
// endpoint, and records kept until a report that carried them was accepted.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "libsync/managed/clientstatusreporting.h"
#include "libsync/managed/clientstatusreportingdatabase.h"
#include "libsync/managed/clientstatusreportingnetwork.h"
#include "libsync/config/configfile.h"

#include "devserver/managedclientapi.h"

#include "common/journal/journaltestutils.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

using namespace FRW;

namespace {

// Used both as the path a report is expected on and as the path that the faults match.
const QString diagnosticsPath = QStringLiteral("/ocs/v2.php/apps/security_guard/diagnostics");

// The base class is built first, so its server exists when api takes the address. Each fixture has
// an empty configuration directory of its own, which keeps counts from one test out of the next.
struct ReportingFixture : NetworkJobTest::Fixture
{
    QTemporaryDir configDir;
    DevServer::ManagedClientApi api{&server};

    ReportingFixture()
    {
        // The configuration directory is a global setting, so this has to run before a reporter or
        // database is created; their files then land in the temporary directory.
        ConfigFile::setConfDir(configDir.path());
        // The interval is static and one test lowers it to 0, so each fixture puts it back to a
        // day: 24 * 60 * 60 * 1000 = 86,400,000 ms.
        ClientStatusReportingNetwork::repordSendIntervalMs = 24ULL * 60 * 60 * 1000;
    }

    // Counts each PUT the server received, whether or not the report in it was accepted.
    int reportRequests() const { return server.requests("PUT").size(); }
};

// Indexes the stored records by name. Looking up a name that is not stored gives a default record,
// so comparing a count also tests that the row is there.
QHash<QByteArray, ClientStatusReportingRecord> rows(const ClientStatusReportingDatabase &db)
{
    QHash<QByteArray, ClientStatusReportingRecord> out;
    for (const auto &r : db.getClientStatusReportingRecords())
        out.insert(r._name, r);
    return out;
}

}

class TestClientStatusReporting : public QObject
{
    Q_OBJECT

private slots:
    void countsStatusesPerNameInTheAccountsFile()
    {
        ReportingFixture f;
        // Taken before the first report, as a lower bound for the stored time of the last
        // occurrence.
        const quint64 before = quint64(QDateTime::currentMSecsSinceEpoch());
        ClientStatusReporting reporting(f.account.data());
        QVERIFY(reporting.isInitialized());

        // The file name comes from the MD5 of "<url>@<user>". Its first 6 bytes written as hex
        // give the 12 characters that the pattern below asks for.
        const QByteArray digest = QCryptographicHash::hash(
            QStringLiteral("%1@alice").arg(f.account->url().toString()).toUtf8(), QCryptographicHash::Md5);
        const QString expectedPath = ConfigFile().configPath() + QStringLiteral(".userdata_") + QString::fromLatin1(digest.left(6).toHex())
            + QStringLiteral(".db");
        QCOMPARE(reporting.database()->databasePath(), expectedPath);
        QVERIFY(QFileInfo(expectedPath).fileName().contains(QRegularExpression(QStringLiteral("^\\.userdata_[0-9a-f]{12}\\.db$"))));
        QVERIFY(QFile::exists(expectedPath));

        // Three, five and one valid reports follow. They must end up as three rows with counts,
        // not as nine rows.
        for (int i = 0; i < 3; ++i)
            reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ServerError);
        for (int i = 0; i < 5; ++i)
            reporting.reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        reporting.reportClientStatus(ClientStatusReportingStatus::UploadResult_VirusDetected);
        // The expected warning has to be announced before the call that causes it, and the test
        // fails if it never comes. Neither 7 nor -1 may leave a row.
        QTest::ignoreMessage(QtWarningMsg, "Trying to report invalid status: 7");
        reporting.reportClientStatus(static_cast<ClientStatusReportingStatus>(7));
        QTest::ignoreMessage(QtWarningMsg, "Trying to report invalid status: -1");
        reporting.reportClientStatus(static_cast<ClientStatusReportingStatus>(-1));

        const auto stored = rows(*reporting.database());
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.value("DownloadError.SERVER_ERROR")._numOccurences, 3u);
        // The numeric status is stored beside the name. The records written by hand in other tests
        // use the same pairs: 2 with DownloadError.SERVER_ERROR and 4 with E2EeError.General.
        QCOMPARE(stored.value("DownloadError.SERVER_ERROR")._status, 2);
        QCOMPARE(stored.value("E2EeError.General")._numOccurences, 5u);
        QCOMPARE(stored.value("E2EeError.General")._status, 4);
        QCOMPARE(stored.value("UploadResult.VIRUS_DETECTED")._numOccurences, 1u);
        QVERIFY(stored.value("E2EeError.General")._lastOccurence >= before);

        // A record that is not valid is refused and stores nothing.
        ClientStatusReportingRecord bad;
        // Name and status match a row that already exists, so a write that got through would show
        // up as a change to its count of 5.
        bad._name = "E2EeError.General";
        bad._status = 4;
        bad._lastOccurence = 0;
        QTest::ignoreMessage(QtWarningMsg, "Failed to set ClientStatusReportingRecord");
        const auto result = reporting.database()->setClientStatusReportingRecord(bad);
        QVERIFY(!result);
        QCOMPARE(result.error(), QStringLiteral("Invalid parameter"));
        QCOMPARE(rows(*reporting.database()).value("E2EeError.General")._numOccurences, 5u);
    }

    void eachAccountHasItsOwnFileAndConnection()
    {
        ReportingFixture f;
        auto other = Account::create();
        other->setUrl(f.account->url());
        // Same server, other user: the user is part of the hashed text, so this alone has to lead
        // to another file.
        other->setDavUser(QStringLiteral("bob"));
        // Held by pointer so that it can be closed halfway through the test while the second
        // reporter stays open.
        auto first = std::make_unique<ClientStatusReporting>(f.account.data());
        ClientStatusReporting second(other.data());
        QVERIFY(first->isInitialized() && second.isInitialized());
        QVERIFY(first->database()->databasePath() != second.database()->databasePath());

        first->reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
        second.reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        second.reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        // Comparing the whole key list also shows that no count leaked in from the other account.
        QCOMPARE(rows(*first->database()).keys(), QList<QByteArray>{"DownloadError.CONFLICT_CASECLASH"});
        QCOMPARE(rows(*second.database()).keys(), QList<QByteArray>{"UploadError.SERVER_ERROR"});

        // Closing one account's database leaves the other's working.
        first.reset();
        // Two reports before the close and one after it give 3.
        second.reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        QCOMPARE(rows(*second.database()).value("UploadError.SERVER_ERROR")._numOccurences, 3u);
        // The same account again opens the same file with its counts.
        ClientStatusReporting again(f.account.data());
        QCOMPARE(rows(*again.database()).value("DownloadError.CONFLICT_CASECLASH")._numOccurences, 1u);
    }

    // The names hash is compared when a database is opened, so each step runs in its own scope and
    // closes the file before the next one opens it.
    void aChangedStatusSetDropsTheCountsButNotTheSendTime()
    {
        ReportingFixture f;
        {
            ClientStatusReportingDatabase db(f.account.data());
            QVERIFY(db.isInitialized());
            QCOMPARE(db.getStatusNamesHash().size(), 32);
            QCOMPARE(db.getLastSentReportTimestamp(), 0u);
            // The fields are name, status, count and time of the last occurrence, in that order.
            ClientStatusReportingRecord record{"DownloadError.SERVER_ERROR", 2, 1, 1234};
            QVERIFY(db.setClientStatusReportingRecord(record));
            db.setLastSentReportTimestamp(99);
        }
        {
            ClientStatusReportingDatabase db(f.account.data()); // same names: nothing dropped
            QCOMPARE(db.getClientStatusReportingRecords().size(), 1);
            // Has the right length but matches no current set of names. It takes effect at the
            // next opening, which finds a different hash and drops the counts.
            QVERIFY(db.setStatusNamesHash("0123456789abcdef0123456789abcdef"));
        }
        ClientStatusReportingDatabase db(f.account.data());
        QVERIFY(db.isInitialized());
        QCOMPARE(db.getClientStatusReportingRecords().size(), 0);
        // The send time survives, so a changed set of statuses does not lead to a second report
        // within the day.
        QCOMPARE(db.getLastSentReportTimestamp(), 99u);
    }

    // An account's file as Qt's SQL driver wrote it: names and the hash are
    // BLOBs, the send time text. A name bound as text would be another key:
    // counted twice, and never taken back after a report.
    void keepsTheCountsOfAFileWrittenBefore()
    {
        ReportingFixture f;
        QByteArray namesHash;
        {
            QTemporaryDir scratch;
            // The hash is taken from a database at another path, so that the account's own file
            // does not exist yet when the SQL below writes it.
            ClientStatusReportingDatabase::dbPathForTesting = scratch.filePath(QStringLiteral("scratch.db"));
            // The temporary database is destroyed at the end of this statement and so is closed
            // before its directory goes.
            namesHash = ClientStatusReportingDatabase(f.account.data()).getStatusNamesHash();
            // The override is static, so it has to be cleared before the account's own path is
            // asked for.
            ClientStatusReportingDatabase::dbPathForTesting.clear();
        }
        QCOMPARE(namesHash.size(), 32);
        const QString path = ClientStatusReportingDatabase::makeDbPath(f.account.data());
        // The X'...' literals make the names and the hash BLOBs, while '99' is stored as text. The
        // hash has to match the current one, or opening the file would drop the row and its count
        // of 3. An empty string from runSql means that no error occurred.
        QCOMPARE(JournalTest::runSql(path,
                     "CREATE TABLE IF NOT EXISTS clientstatusreporting(name VARCHAR(4096) PRIMARY KEY,"
                     "status INTEGER(8),count INTEGER,lastOccurrence INTEGER(8));"
                     "CREATE TABLE IF NOT EXISTS keyvalue(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key));"
                     "INSERT INTO clientstatusreporting VALUES(X'"
                         + QByteArray("DownloadError.SERVER_ERROR").toHex() + "',2,3,1000);"
                     "INSERT INTO keyvalue VALUES('statusNamesHash',X'" + namesHash.toHex() + "');"
                     "INSERT INTO keyvalue VALUES('lastClientStatusReportSentTime','99');"),
            QString());

        ClientStatusReportingDatabase db(f.account.data());
        QVERIFY(db.isInitialized());
        QCOMPARE(db.getLastSentReportTimestamp(), 99u);
        QCOMPARE(rows(db).value("DownloadError.SERVER_ERROR")._numOccurences, 3u);
        QCOMPARE(rows(db).value("DownloadError.SERVER_ERROR")._lastOccurence, 1000u);

        // This name is already in the file with a count of 3, so the write has to find that row
        // and make it 4. The next write uses a new name and adds the second row.
        QVERIFY(db.setClientStatusReportingRecord({"DownloadError.SERVER_ERROR", 2, 1, 2000}));
        QVERIFY(db.setClientStatusReportingRecord({"E2EeError.General", 4, 1, 2000}));
        QCOMPARE(rows(db).size(), 2);
        QCOMPARE(rows(db).value("DownloadError.SERVER_ERROR")._numOccurences, 4u);
        // rows() is keyed by the bytes of the name and would hide a BLOB and a text row of the
        // same name behind one entry. The query reads the table directly: exactly two rows, both
        // with BLOB names.
        QCOMPARE(JournalTest::querySql(path, "SELECT typeof(name), typeof(status), typeof(count), typeof(lastOccurrence)"
                                             " FROM clientstatusreporting ORDER BY name"),
            (QStringList{QStringLiteral("blob|integer|integer|integer"), QStringLiteral("blob|integer|integer|integer")}));

        // The record carries the full count of 4, so nothing is left and the row goes. A smaller
        // count would leave the rest, as the test with the held-back reply shows.
        QVERIFY(db.deleteClientStatusReportingRecords({{"DownloadError.SERVER_ERROR", 2, 4, 2000}}));
        QCOMPARE(rows(db).keys(), QList<QByteArray>{"E2EeError.General"});
        db.setLastSentReportTimestamp(12345);
        // The send time has to stay text, as in the file written above.
        QCOMPARE(JournalTest::querySql(path, "SELECT typeof(value) || ':' || value FROM keyvalue WHERE key='lastClientStatusReportSentTime'"),
            QStringList{QStringLiteral("text:12345")});
    }

    void sendsOneReportADay()
    {
        ReportingFixture f;
        ClientStatusReporting reporting(f.account.data());
        auto *network = reporting.network();
        network->sendReportNow();
        QCOMPARE(f.reportRequests(), 0); // nothing stored: nothing sent

        // Two server errors, then one and two conflicts of different kinds. The conflicts are
        // reported as one sum, 1 + 2 = 3, while problems are listed by name.
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ServerError);
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ServerError);
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters);
        // Read before sending, because the rows are gone once the report is accepted and their
        // times are needed for the comparison below.
        const auto stored = rows(*reporting.database());
        network->sendReportNow();
        QTRY_COMPARE(f.api.diagnosticsReports().size(), 1);
        const auto request = f.server.requests("PUT").first();
        QCOMPARE(request.path, diagnosticsPath);
        QVERIFY(request.query.contains("format=json"));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        const QJsonObject report = f.api.diagnosticsReports().first();
        // QJsonObject returns its keys sorted. All four categories have to be present, those
        // without records as empty objects.
        QCOMPARE(report.keys(), (QStringList{QStringLiteral("e2ee_errors"), QStringLiteral("problems"), QStringLiteral("sync_conflicts"),
                                   QStringLiteral("virus_detected")}));
        QCOMPARE(report.value(QStringLiteral("e2ee_errors")).toObject(), QJsonObject());
        QCOMPARE(report.value(QStringLiteral("virus_detected")).toObject(), QJsonObject());
        const QJsonObject serverError = report.value(QStringLiteral("problems")).toObject().value(QStringLiteral("DownloadError.SERVER_ERROR")).toObject();
        QCOMPARE(serverError.value(QStringLiteral("count")).toInt(), 2);
        // The report's "oldest" value is filled from the time of the last occurrence in the row.
        QCOMPARE(quint64(serverError.value(QStringLiteral("oldest")).toInteger()), stored.value("DownloadError.SERVER_ERROR")._lastOccurence);
        QCOMPARE(report.value(QStringLiteral("sync_conflicts")).toObject().value(QStringLiteral("count")).toInt(), 3);

        // The server has the report before the client has handled the answer, so the test waits
        // for the send time. By the time that is set, the reported rows must be gone.
        QTRY_VERIFY(reporting.database()->getLastSentReportTimestamp() > 0);
        QCOMPARE(reporting.database()->getClientStatusReportingRecords().size(), 0);

        // Within the day nothing more goes out, whatever is stored meanwhile.
        reporting.reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        network->sendReportNow();
        // There is no event to wait for when nothing is sent, so this gives an unwanted request
        // time to arrive.
        QTest::qWait(100);
        QCOMPARE(f.reportRequests(), 1);
        QCOMPARE(reporting.database()->getClientStatusReportingRecords().size(), 1);
        // Once the day has passed (here: the interval lowered) the next tick sends it.
        ClientStatusReportingNetwork::repordSendIntervalMs = 0;
        network->sendReportNow();
        QTRY_COMPARE(f.api.diagnosticsReports().size(), 2);
    }

    void keepsRecordsUnlessTheReportWasAccepted_data()
    {
        // The number selects the case in the switch below, where the fault is set up.
        QTest::addColumn<int>("kind");
        QTest::newRow("HTTP 500") << 0;
        QTest::newRow("OCS 403 in the body of an HTTP 200 answer") << 1;
        QTest::newRow("connection dropped") << 2;
        QTest::newRow("OCS failure status") << 3;
    }

    void keepsRecordsUnlessTheReportWasAccepted()
    {
        QFETCH(int, kind);
        ReportingFixture f;
        DevServer::Fault fault{"PUT", diagnosticsPath};
        // One use is enough for the HTTP faults: the first report fails and a later one would
        // reach the normal handler.
        fault.times = 1;
        switch (kind) {
        case 0:
            fault.status = 500;
            f.server.addFault(fault);
            break;
        case 1:
            // HTTP reports success here and the refusal is only in the OCS meta block, so the
            // client has to read the body before it removes anything.
            fault.status = 200;
            fault.body = R"({"ocs":{"meta":{"status":"failure","statuscode":403,"message":"no"},"data":[]}})";
            fault.headers = {{"Content-Type", "application/json"}};
            f.server.addFault(fault);
            break;
        case 2:
            // Every attempt breaks (the network layer itself retries a connection closed this early).
            fault.times = -1;
            // The connection is cut before a single byte of the answer has gone out.
            fault.dropAfterBytes = 0;
            f.server.addFault(fault);
            break;
        case 3:
            // Here the diagnostics handler itself answers with a failure code. It is not a fault,
            // so clearFaults below would not undo it; the status has to be set back to 200
            // separately.
            f.api.setDiagnosticsStatus(997);
            break;
        }
        ClientStatusReporting reporting(f.account.data());
        reporting.reportClientStatus(ClientStatusReportingStatus::UploadError_ServerError);
        reporting.network()->sendReportNow();
        // At least one, not exactly one, because a dropped connection may be retried by the
        // network layer.
        QTRY_VERIFY(f.reportRequests() >= 1);
        // A failed report leaves no trace to wait for, so this gives the answer time to be handled
        // before the checks.
        QTest::qWait(300);
        // A send time still at 0 means that the day's wait has not begun, so the next tick may try
        // again at once.
        QCOMPARE(reporting.database()->getLastSentReportTimestamp(), 0u);
        QCOMPARE(rows(*reporting.database()).value("UploadError.SERVER_ERROR")._numOccurences, 1u);

        // The next tick tries again with the same records; this time the server accepts.
        f.api.setDiagnosticsStatus(200);
        f.server.clearFaults();
        // Counted afresh because the number of earlier attempts varies with retries; exactly one
        // more must follow.
        const int attempts = f.reportRequests();
        reporting.network()->sendReportNow();
        QTRY_VERIFY(reporting.database()->getLastSentReportTimestamp() > 0);
        QCOMPARE(f.reportRequests(), attempts + 1);
        QCOMPARE(reporting.database()->getClientStatusReportingRecords().size(), 0);
    }

    void occurrencesAfterTheReportWasBuiltStay()
    {
        ReportingFixture f;
        // The request arrives but its answer waits for releaseHeld, which keeps the first report
        // open while more statuses come in.
        f.server.addFault(DevServer::Fault::heldBack("PUT", diagnosticsPath));
        ClientStatusReporting reporting(f.account.data());
        reporting.reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        reporting.reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        reporting.network()->sendReportNow();
        // From here on the report is built and carries a count of 2 for E2EeError.General.
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        // A second tick while the first report is under way sends nothing.
        reporting.network()->sendReportNow();
        // Raises the stored count to 3. On acceptance the 2 reported ones are taken off and 1
        // stays; deleting the whole row would lose this occurrence.
        reporting.reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        reporting.reportClientStatus(ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure);
        f.server.releaseHeld(0);
        QTRY_VERIFY(reporting.database()->getLastSentReportTimestamp() > 0);
        // Still one request after the answer, so the second tick was dropped and not queued for
        // later.
        QCOMPARE(f.reportRequests(), 1);
        const auto left = rows(*reporting.database());
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.value("E2EeError.General")._numOccurences, 1u);
        QCOMPARE(left.value("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE")._numOccurences, 1u);
    }

    void aReplyAfterTheReporterIsGoneIsDropped()
    {
        ReportingFixture f;
        // With -1 there is no limit on how many requests are held, so a retry would not get an
        // answer either.
        f.server.addFault(DevServer::Fault::heldBack("PUT", diagnosticsPath, -1));
        auto reporting = std::make_unique<ClientStatusReporting>(f.account.data());
        reporting->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        reporting->network()->sendReportNow();
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        // Destroys the reporter, with its network part and database, while the answer is still
        // outstanding.
        reporting.reset();
        f.server.releaseAllHeld();
        // Lets the late answer come in; a handler still bound to the destroyed reporter would run
        // during this wait.
        QTest::qWait(200);
        ClientStatusReportingDatabase db(f.account.data());
        // The report was never confirmed to a living reporter, so its record has to be there for
        // the next one to send.
        QCOMPARE(db.getClientStatusReportingRecords().size(), 1);
    }

    void namesAndCategories()
    {
        // A hydration failure and a case clash are both DownloadError statuses but fall into
        // different categories, so the category cannot be taken from the name's prefix.
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure),
            QByteArray("problems"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus::UploadResult_VirusDetected), QByteArray("virus_detected"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus::E2EeError_General), QByteArray("e2ee_errors"));
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(ClientStatusReportingStatus::DownloadError_ConflictCaseClash), QByteArray("sync_conflicts"));
        QTest::ignoreMessage(QtWarningMsg, "Invalid status: 7");
        // An unknown status gets an empty category and a warning.
        QCOMPARE(ClientStatusReportingNetwork::classifyStatus(static_cast<ClientStatusReportingStatus>(7)), QByteArray());
    }
};

// As the class is declared in a .cpp file, its moc output has to be included below it.
HALVIK_TEST_GUILESS_MAIN(TestClientStatusReporting)
#include "test_client_status_reporting.moc"
