// The sync driver's way from its start to its exit, run as a user starts it
// against the development server over loopback: status.php and the
// capabilities are asked together, yet status.php's verdict comes first, and a
// failed check leaves the folder and its journal exactly as they were; a run
// that ends closes its journal cleanly before the process goes, and what it
// printed arrives whole; a run with nothing to do leaves the journal untouched.
// The exclude lists are read while the server is checked, yet a failed check
// copies no list into the user's configuration, and the run uses them.

#include "driverprocess.h"

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "common/ownsql.h"
#include "devserver/testcertificates.h"
#include "libsync/config/theme.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;
using DriverTest::DriverRun;

namespace {


// Every entry of a folder with its size, modification time and content hash.
QStringList folderState(const QString &path)
{
    QStringList state;
    const auto entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        QFile file(entry.absoluteFilePath());
        QByteArray hash;
        if (entry.isFile() && file.open(QIODevice::ReadOnly)) {
            hash = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex();
        }
        state.append(QStringLiteral("%1 %2 %3 %4")
                         .arg(entry.fileName())
                         .arg(entry.size())
                         .arg(entry.lastModified().toMSecsSinceEpoch())
                         .arg(QString::fromLatin1(hash)));
    }
    return state;
}

// A loopback port where nothing listens.
QString closedServerUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

}

class TestSyncdriverRunPath : public QObject
{
    Q_OBJECT

    // The server answers on this thread's event loop while the driver runs.
    DriverRun runDriver(const QString &localFolder, const QString &url, const QString &password, const QStringList &extra = {},
        const QString &cacheHome = QString(), const QString &dataHome = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
        if (!cacheHome.isEmpty()) {
            env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome);
        }
        // The user's configuration folder (and its exclude list) is below it.
        if (!dataHome.isEmpty()) {
            env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        }
        return DriverTest::runDriver(QStringList{QStringLiteral("--user"), SyncTest::user} + extra + QStringList{localFolder, url}, env);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo::exists(DriverTest::driverPath()), qPrintable(DriverTest::driverPath()));
    }

    void failedServerCheckChangesNothing_data()
    {
        QTest::addColumn<bool>("serverDown");
        QTest::addColumn<QByteArray>("statusAnswer"); // instead of the real one; empty: the real one
        QTest::addColumn<int>("statusDelayMs");
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<bool>("journalBefore");
        QTest::addColumn<QByteArray>("journalChange"); // run on the earlier run's journal: an open that would write
        QTest::addColumn<QString>("expected");

        const QByteArray maintenance = R"({"installed":true,"maintenance":true,"version":"30.0.0.0"})";
        const QByteArray notInstalled = R"({"installed":false,"maintenance":false,"version":"30.0.0.0"})";
        const QString inMaintenance = QStringLiteral("is in maintenance mode; nothing was synced");
        const QString refused = QStringLiteral("refused the user name or password of \"alice\"");
        QTest::newRow("server down, first run") << true << QByteArray() << 0 << false << false << QByteArray() << QStringLiteral("no server at");
        QTest::newRow("server down, journal present") << true << QByteArray() << 0 << false << true << QByteArray() << QStringLiteral("no server at");
        QTest::newRow("maintenance, first run") << false << maintenance << 0 << false << false << QByteArray() << inMaintenance;
        QTest::newRow("maintenance, journal present") << false << maintenance << 0 << false << true << QByteArray() << inMaintenance;
        // The capabilities' answer arrives long before status.php's: status.php still decides.
        QTest::newRow("maintenance answered last") << false << maintenance << 1500 << false << true << QByteArray() << inMaintenance;
        QTest::newRow("maintenance and a wrong password") << false << maintenance << 1500 << true << true << QByteArray() << inMaintenance;
        QTest::newRow("not installed") << false << notInstalled << 0 << false << true << QByteArray()
                                       << QStringLiteral("is not installed yet; nothing was synced");
        QTest::newRow("wrong password, first run") << false << QByteArray() << 0 << true << false << QByteArray() << refused;
        QTest::newRow("wrong password, journal present") << false << QByteArray() << 0 << true << true << QByteArray() << refused;
        // The journal's open goes while the server is asked only when it writes
        // nothing: one that would check, upgrade or restamp the file waits.
        const QByteArray checkDue = "UPDATE key_value_store SET value='0' WHERE key='journal_integrity_checked'";
        const QByteArray olderVersion = "UPDATE version SET major=3, minor=2";
        const QByteArray earlierLayout = "PRAGMA user_version = 0";
        QTest::newRow("server down, journal's check due") << true << QByteArray() << 0 << false << true << checkDue << QStringLiteral("no server at");
        QTest::newRow("maintenance, journal of an older version") << false << maintenance << 0 << false << true << olderVersion << inMaintenance;
        QTest::newRow("wrong password, journal of an earlier layout") << false << QByteArray() << 0 << true << true << earlierLayout << refused;
        QTest::newRow("not a server, journal present") << false << QByteArray("<html>a web page</html>") << 0 << false << true << QByteArray()
                                                       << QStringLiteral("is not a Brimvale server");
        QTest::newRow("wrong password, status answered last") << false << QByteArray() << 1500 << true << true << QByteArray() << refused;
    }

    void failedServerCheckChangesNothing()
    {
        QFETCH(bool, serverDown);
        QFETCH(QByteArray, statusAnswer);
        QFETCH(int, statusDelayMs);
        QFETCH(bool, wrongPassword);
        QFETCH(bool, journalBefore);
        QFETCH(QByteArray, journalChange);
        QFETCH(QString, expected);

        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("kept-on-the-server.txt"), "server file");
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        const QString url = f.account->url().toString();
        if (journalBefore) {
            const DriverRun first = runDriver(localFolder, url, SyncTest::password);
            QVERIFY2(first.exitCode == 0, QByteArray(first.out + first.err).constData());
            QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/kept-on-the-server.txt")));
            if (!journalChange.isEmpty()) {
                const QStringList journals = QDir(localFolder).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
                QCOMPARE(journals.size(), 1);
                SqlDatabase db;
                QVERIFY(db.openOrCreateReadWrite(localFolder + QLatin1Char('/') + journals.first()));
                SqlQuery change(journalChange, db);
                // A pragma runs on its first step, other statements on exec().
                QVERIFY(journalChange.startsWith("PRAGMA") ? change.next().stepOk : change.exec());
                db.close();
            }
            // A change by the next run would show in the folder's times.
            QTest::qWait(20);
        }
        f.serverPut(QStringLiteral("new-on-the-server.txt"), "not to be fetched");
        const QStringList before = folderState(localFolder);
        // A side file of the journal made and removed again would show only here.
        const QDateTime folderTime = QFileInfo(localFolder).lastModified();

        if (!statusAnswer.isEmpty() || statusDelayMs > 0) {
            DevServer::Fault status;
            status.method = "GET";
            status.path = QStringLiteral("/status.php");
            status.status = statusAnswer.isEmpty() ? 0 : 200;
            status.body = statusAnswer;
            status.headers = {{"Content-Type", "application/json"}};
            status.delayMs = statusDelayMs;
            f.server.addFault(status);
        }
        if (wrongPassword) {
            // The development server answers its capabilities to anybody; a
            // production server refuses them to a wrong password, so.
            DevServer::Fault refusal;
            refusal.method = "GET";
            refusal.path = QStringLiteral("/ocs/v1.php/cloud/capabilities");
            refusal.status = 401;
            refusal.body = R"({"ocs":{"meta":{"status":"failure","statuscode":997,"message":"Current user is not logged in"},"data":[]}})";
            refusal.headers = {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Basic realm=\"Brimvale\""}};
            f.server.addFault(refusal);
        }

        // A user without an exclude list yet: a run copies one into the
        // configuration folder; a failed check does not.
        const QString dataHome = f.tempDir.path() + QStringLiteral("/data");
        const QString configFolder = dataHome + QLatin1Char('/') + Theme::instance()->appNameGUI();
        QVERIFY(QDir().mkpath(configFolder));

        const DriverRun run = runDriver(localFolder, serverDown ? closedServerUrl() : url,
            wrongPassword ? QStringLiteral("not-the-password") : SyncTest::password, {}, QString(), dataHome);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(expected.toUtf8()), run.err.constData());
        QVERIFY2(!run.out.contains("sync of"), run.out.constData());
        QCOMPARE(folderState(localFolder), before);
        QCOMPARE(folderState(configFolder), QStringList());
        QCOMPARE(QFileInfo(localFolder).lastModified(), folderTime);
    }

    // The lists are read while the server is checked (when that copies
    // nothing): the run still gets a first list copied, and uses the user's.
    void runUsesTheUsersExcludeList()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("kept.txt"), "synced");
        f.serverPut(QStringLiteral("draft.skipme"), "excluded by the user's list");
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        const QString dataHome = f.tempDir.path() + QStringLiteral("/data");
        const QString userList = dataHome + QLatin1Char('/') + Theme::instance()->appNameGUI() + QStringLiteral("/sync-exclude.lst");
        QVERIFY(QDir().mkpath(QFileInfo(userList).path()));
        const QString url = f.account->url().toString();
        // status.php answers late: the lists are surely read during the check.
        DevServer::Fault lateStatus;
        lateStatus.method = "GET";
        lateStatus.path = QStringLiteral("/status.php");
        lateStatus.delayMs = 500;
        f.server.addFault(lateStatus);

        // No list of the user's yet: the system's is copied for the user, as before.
        const DriverRun first = runDriver(localFolder, url, SyncTest::password, {}, QString(), dataHome);
        QVERIFY2(first.exitCode == 0, QByteArray(first.out + first.err).constData());
        QFile systemList(QFileInfo(DriverTest::driverPath()).path() + QStringLiteral("/sync-exclude.lst"));
        QFile copied(userList);
        QVERIFY(systemList.open(QIODevice::ReadOnly));
        QVERIFY2(copied.open(QIODevice::ReadOnly), qPrintable(userList));
        QCOMPARE(copied.readAll(), systemList.readAll());
        copied.close();
        QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/draft.skipme")));

        // The user's own list, read during the check, rules the next run.
        QVERIFY(QFile::remove(localFolder + QStringLiteral("/draft.skipme")));
        QVERIFY(copied.open(QIODevice::Append));
        copied.write("\n*.skipme\n");
        copied.close();
        f.serverPut(QStringLiteral("later.skipme"), "excluded too");
        const DriverRun second = runDriver(localFolder, url, SyncTest::password, {}, QString(), dataHome);
        QVERIFY2(second.exitCode == 0, QByteArray(second.out + second.err).constData());
        QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/draft.skipme")));
        QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/later.skipme")));
        QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/kept.txt")));
        // Removed here but excluded: the server keeps it.
        QVERIFY(f.serverExists(QStringLiteral("draft.skipme")));
    }

    void runEndsWithItsJournalClosedCleanly()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("a.txt"), "from the server");
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        const QString url = f.account->url().toString();

        const DriverRun first = runDriver(localFolder, url, SyncTest::password);
        QCOMPARE(first.exitCode, 0);
        // Written to a pipe, the summary is in the process's buffer until the end: it arrives whole.
        QVERIFY2(first.out.contains("downloaded 1, uploaded 0,"), first.out.constData());
        QVERIFY2(first.out.endsWith('\n'), first.out.constData());

        // A cleanly closed journal keeps no side files...
        const QStringList sideFiles = QDir(localFolder).entryList({QStringLiteral(".sync_*-wal"), QStringLiteral(".sync_*-shm"),
                                                                      QStringLiteral(".sync_*-journal")},
            QDir::Files | QDir::Hidden);
        QVERIFY2(sideFiles.isEmpty(), qPrintable(sideFiles.join(QLatin1Char(' '))));
        // ...and spares the next run the full consistency check; that run
        // finds the file recorded, has nothing to do and writes nothing: the
        // journal keeps its bytes and its time (a write would cost its syncs).
        QTest::qWait(20);
        const QStringList afterFirst = folderState(localFolder);
        const DriverRun second = runDriver(localFolder, url, SyncTest::password, {QStringLiteral("--verbose")});
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(second.err.contains("Consistency check skipped: closed cleanly"), second.err.right(4000).constData());
        QVERIFY2(second.out.contains("downloaded 0, uploaded 0, removed locally 0, removed on the server 0"), second.out.constData());
        QCOMPARE(folderState(localFolder), afterFirst);
    }

    // --trust-certificate takes the certificate as it is given: the server's
    // own (issued by an authority this machine does not know) as well as the
    // authority; without either, the run is refused and names the certificate.
    void givenCertificateIsTrustedAsGiven_data()
    {
        QTest::addColumn<QString>("given"); // "server", "authority" or none
        QTest::addColumn<int>("exitCode");
        QTest::newRow("the server's own certificate") << QStringLiteral("server") << 0;
        QTest::newRow("its authority") << QStringLiteral("authority") << 0;
        QTest::newRow("none") << QString() << 2;
    }

    void givenCertificateIsTrustedAsGiven()
    {
        QFETCH(QString, given);
        QFETCH(int, exitCode);
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("a.txt"), "over TLS");
        QTemporaryDir certificateDir;
        const auto certificates = DevServer::TestCertificates::generate(certificateDir.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        DevServer::HttpServer https(&f.server);
        https.setTlsConfiguration(certificates.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        QStringList extra;
        if (!given.isEmpty()) {
            extra = {QStringLiteral("--trust-certificate"),
                given == QLatin1String("server") ? certificates.serverCertificateFile : certificates.caCertificateFile};
        }
        const DriverRun run = runDriver(localFolder, QString::fromLatin1(https.baseUrl()), SyncTest::password, extra);
        QVERIFY2(run.exitCode == exitCode, QByteArray(run.out + run.err).constData());
        if (exitCode == 0) {
            QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/a.txt")));
        } else {
            QVERIFY2(run.err.contains("is not trusted on this machine") && run.err.contains("SHA-256 fingerprint is")
                    && run.err.contains("--trust-certificate"),
                run.err.constData());
        }
    }

    // A host that asks for TLS only is remembered for the next runs, though the
    // run ends without the network manager's destruction.
    void strictTransportHostOutlivesTheRun()
    {
        SyncFixture f(Transport::Http);
        QTemporaryDir certificateDir;
        const auto certificates = DevServer::TestCertificates::generate(certificateDir.path());
        QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
        DevServer::HttpServer https(&f.server);
        https.setTlsConfiguration(certificates.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        DevServer::Fault strict;
        strict.method = "GET";
        strict.path = QStringLiteral("/status.php");
        strict.status = 200;
        strict.body = R"({"installed":true,"maintenance":false,"needsDbUpgrade":false,"version":"30.0.0.0","versionstring":"30.0.0","productname":"Brimvale"})";
        strict.headers = {{"Content-Type", "application/json"}, {"Strict-Transport-Security", "max-age=31536000"}};
        f.server.addFault(strict);

        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        const QString cacheHome = f.tempDir.path() + QStringLiteral("/cache");
        const DriverRun run = runDriver(localFolder, QString::fromLatin1(https.baseUrl()), SyncTest::password,
            {QStringLiteral("--trust-certificate"), certificates.caCertificateFile}, cacheHome);
        QVERIFY2(run.exitCode == 0, QByteArray(run.out + run.err).constData());
        QFile store(cacheHome + QStringLiteral("/halvik-syncdriver/hstsstore"));
        QVERIFY2(store.open(QIODevice::ReadOnly), qPrintable(store.fileName()));
        const QByteArray stored = store.readAll();
        // The store names each host by its hex digits.
        QVERIFY2(stored.contains(QByteArray("localhost").toHex()), stored.constData());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncdriverRunPath)
#include "test_syncdriver_run_path.moc"
