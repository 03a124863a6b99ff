// One server, one answer: each refusal of a server (not a Brimvale server,
// a plain WebDAV server behind a Brimvale status, with or without
// capabilities, maintenance, a refused or too long password, capabilities that are no JSON,
// a move for good, a temporary redirect to another origin, an answer too
// large or too slow, an untrusted certificate) names the same cause in the
// sync driver, the command-line set-up, the account wizard and the
// connection validator, over loopback HTTP against the development server and
// the hostile server. A bare word is no server address for the driver or
// the program, refused before any request.
#include "wizardfixture.h"

#include "../../foreignservers/foreignserverfixture.h"
#include "devserver/testcertificates.h"
#include "gui/account/accountstate.h"
#include "gui/account/connectionvalidator.h"
#include "gui/account/sslerrordialog.h"
#include "gui/accountsetupfromcommandlinejob.h"
#include "libsync/network/abstractnetworkjob.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

Q_DECLARE_METATYPE(DevServer::Fault)

using namespace FRW;
using namespace WizardTest;

namespace {

const QString statusPhp = QStringLiteral("/status.php");
const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");

QList<DevServer::Fault> faults(std::initializer_list<DevServer::Fault> list)
{
    return QList<DevServer::Fault>(list);
}

struct DriverAnswer
{
    int exitCode = -1;
    QString err;
};

DriverAnswer runDriver(const QStringList &args, const QString &password, const QMap<QString, QString> &extraEnv = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
        env.insert(it.key(), it.value());
    }
    process.setProcessEnvironment(env);
    process.start(ForeignServerTest::driverPath(), args);
    DriverAnswer answer;
    if (!process.waitForStarted() || !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 90000)) {
        process.kill();
        process.waitForFinished();
        return answer;
    }
    answer.err = QString::fromUtf8(process.readAllStandardError());
    answer.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return answer;
}

}

class TestServerRefusals : public QObject
{
    Q_OBJECT

private slots:
    void everyCallerNamesTheSameCause_data()
    {
        QTest::addColumn<QString>("server"); // "dev", "tls", "hostile:<scenario>", "apache" or "apache without capabilities"
        QTest::addColumn<QList<DevServer::Fault>>("serverFaults"); // "{other}": another server, on another origin
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("validatorStatus"); // -1: not asked of the validator
        QTest::addColumn<bool>("validatorSaysIt"); // its errors carry the cause (else its status alone says it)

        const QString dev = QStringLiteral("dev");
        const QString notBrimvale = QStringLiteral("is not a Brimvale server");
        const QString refused = QStringLiteral("refused the user name or password of \"alice\"");
        QTest::newRow("plain WebDAV, no status.php")
            << dev << faults({GuiTest::fault("GET", statusPhp, 404), GuiTest::fault("GET", QStringLiteral("/brimvale/status.php"), 404)}) << false
            << notBrimvale << int(ConnectionValidator::StatusNotFound) << true;
        QTest::newRow("a web page for status.php") << QStringLiteral("hostile:not-brimvale") << faults({}) << false << notBrimvale
                                                    << int(ConnectionValidator::StatusNotFound) << true;
        // Apache's WebDAV module with a static status.php (and capabilities) in front.
        QTest::newRow("plain WebDAV behind a Brimvale status")
            << QStringLiteral("apache") << faults({}) << false
            << QStringLiteral("listing has no file ids and permissions: it is a plain WebDAV server, not a Brimvale server")
            << int(ConnectionValidator::StatusNotFound) << true;
        // The validator lists the root before it asks the capabilities.
        QTest::newRow("plain WebDAV without capabilities")
            << QStringLiteral("apache without capabilities") << faults({}) << false
            << QStringLiteral("is not a Brimvale server: its capabilities answered HTTP 404") << int(ConnectionValidator::StatusNotFound)
            << false;
        QTest::newRow("refused password, plain WebDAV") << QStringLiteral("apache") << faults({}) << true << refused
                                                        << int(ConnectionValidator::CredentialsWrong) << false;
        QTest::newRow("maintenance in the status") << QStringLiteral("hostile:maintenance") << faults({}) << false
                                                    << QStringLiteral("is in maintenance mode") << int(ConnectionValidator::MaintenanceMode) << false;
        QTest::newRow("status.php answers 503") << dev << faults({GuiTest::fault("GET", statusPhp, 503)}) << false
                                                << QStringLiteral("is in maintenance mode or unavailable (HTTP 503)")
                                                << int(ConnectionValidator::StatusNotFound) << true;
        QTest::newRow("refused password, capabilities open") << dev << faults({}) << true << refused
                                                             << int(ConnectionValidator::CredentialsWrong) << false;
        QTest::newRow("refused password, capabilities need the login")
            << QStringLiteral("hostile:plain") << faults({}) << true << refused << int(ConnectionValidator::CredentialsWrong) << false;
        QTest::newRow("password too long")
            << dev
            << faults({GuiTest::fault("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"), 431),
                   GuiTest::fault("GET", QStringLiteral("/ocs/v1.php/cloud/user"), 431), GuiTest::fault("PROPFIND", davRoot, 431)})
            << false << QStringLiteral("(HTTP 431): the password is probably longer than the server accepts")
            << int(ConnectionValidator::Timeout) << true;
        // The validator goes on with empty capabilities, as it must.
        QTest::newRow("capabilities not JSON")
            << dev << faults({GuiTest::fault("GET", QStringLiteral("/ocs/v1.php/cloud/capabilities"), 200, "{\"ocs\": {not json")}) << false
            << QStringLiteral("capabilities are not valid JSON") << int(ConnectionValidator::Connected) << false;
        QTest::newRow("moved for good")
            << dev << faults({GuiTest::fault("GET", statusPhp, 301, {}, {{"Location", "http://127.0.0.2:9/cloud/status.php"}})}) << false
            << QStringLiteral("moved to http://127.0.0.2:9/cloud") << int(ConnectionValidator::StatusRedirect) << true;
        const DevServer::Fault elsewhere = GuiTest::fault("GET", statusPhp, 302, {}, {{"Location", "{other}/status.php"}});
        QTest::newRow("sent to another origin for now") << dev << faults({elsewhere}) << false
                                                        << QStringLiteral("sent its status.php on to another address")
                                                        << int(ConnectionValidator::StatusNotFound) << true;
        QTest::newRow("answer too large") << QStringLiteral("hostile:big-status") << faults({}) << false
                                          << QStringLiteral("was refused: The server's answer is larger than 10 MB")
                                          << int(ConnectionValidator::StatusNotFound) << true;
        QTest::newRow("too slow") << dev << faults({DevServer::Fault::heldBack("GET", statusPhp, -1)}) << false
                                  << QStringLiteral("did not answer in time") << -1 << false;
        QTest::newRow("untrusted certificate") << QStringLiteral("tls") << faults({}) << false
                                               << QStringLiteral("is not trusted on this machine") << int(ConnectionValidator::SslError) << true;
    }

    void everyCallerNamesTheSameCause()
    {
        QFETCH(QString, server);
        QFETCH(QList<DevServer::Fault>, serverFaults);
        QFETCH(bool, wrongPassword);
        QFETCH(QString, cause);
        QFETCH(int, validatorStatus);
        QFETCH(bool, validatorSaysIt);

        Fixture f;
        // The address is the user's to give, not the branding's.
        Theme::instance()->setForceOverrideServerUrl(false);
        Theme::instance()->setOverrideServerUrl(QString());
        const bool slow = QTest::currentDataTag() == QLatin1String("too slow");

        // The server of the row, and the passwords its user has.
        std::unique_ptr<ForeignServerTest::HostileServer> hostile;
        std::unique_ptr<DevServer::HttpServer> https;
        std::unique_ptr<ForeignServerTest::ApacheWebDav> apache;
        // Another origin, a server of its own: its status is a Brimvale server's.
        GuiTest::Server other;
        QTemporaryDir certificateDir;
        QString url = f.server.url().toString();
        QString password = QLatin1String(GuiTest::alicePassword);
        QString appPassword = QLatin1String(GuiTest::aliceAppPassword);
        if (server.startsWith(QLatin1String("hostile:"))) {
            hostile = std::make_unique<ForeignServerTest::HostileServer>(server.mid(8));
            QVERIFY(hostile->port);
            url = hostile->url();
            password = appPassword = QStringLiteral("secret");
        } else if (server.startsWith(QLatin1String("apache"))) {
            apache = std::make_unique<ForeignServerTest::ApacheWebDav>(server == QLatin1String("apache")
                    ? ForeignServerTest::ApacheWebDav::WithCapabilities
                    : ForeignServerTest::ApacheWebDav::WithoutCapabilities);
            QVERIFY2(apache->start(), qPrintable(apache->error));
            url = apache->url();
            password = appPassword = QStringLiteral("secret");
        } else if (server == QLatin1String("tls")) {
            const auto certificates = DevServer::TestCertificates::generate(certificateDir.path());
            QVERIFY2(certificates.isValid(), qPrintable(certificates.error));
            https = std::make_unique<DevServer::HttpServer>(&f.server.server);
            https->setTlsConfiguration(certificates.serverConfiguration());
            QVERIFY(https->listen(QHostAddress::LocalHost, 0));
            url = QString::fromLatin1(https->baseUrl());
        }
        if (wrongPassword) {
            password = appPassword = QStringLiteral("not-the-password");
        }
        while (url.endsWith(QLatin1Char('/'))) {
            url.chop(1);
        }
        // Each caller meets the faults afresh (a held answer is let go first).
        const auto injectFaults = [&] {
            f.server.server.releaseAllHeld();
            f.server.server.clearFaults();
            for (DevServer::Fault fault : std::as_const(serverFaults)) {
                for (auto &header : fault.headers) {
                    header.second.replace("{other}", other.http.baseUrl());
                }
                f.server.server.addFault(fault);
            }
        };

        // The driver: exit code 2 and the cause on standard error.
        injectFaults();
        QTemporaryDir local;
        const DriverAnswer driver = runDriver({QStringLiteral("--user"), QStringLiteral("alice"), local.path(), url}, password,
            slow ? QMap<QString, QString>{{QStringLiteral("FERROW_TIMEOUT"), QStringLiteral("2")}} : QMap<QString, QString>{});
        QVERIFY2(driver.exitCode == 2, qPrintable(QString::number(driver.exitCode) + QLatin1Char(' ') + driver.err));
        QVERIFY2(driver.err.contains(cause), qPrintable(driver.err));

        // The command-line set-up: a failed report with the cause.
        injectFaults();
        const int httpTimeout = AbstractNetworkJob::httpTimeout;
        if (slow) {
            AbstractNetworkJob::httpTimeout = 2;
        }
        auto *job = new AccountSetupFromCommandLineJob(appPassword, QStringLiteral("alice"), QUrl(url), QString(), false, QString());
        job->setEndsProcess(false);
        QSignalSpy reported(job, &AccountSetupFromCommandLineJob::finished);
        job->handleAccountSetupFromCommandLine();
        QVERIFY(reported.wait(30000));
        AbstractNetworkJob::httpTimeout = httpTimeout;
        QCOMPARE(reported.first().at(0).toBool(), false);
        const QString setUp = reported.first().at(1).toString();
        QVERIFY2(setUp.contains(cause), qPrintable(setUp));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());

        // The wizard: the server page or the login page shows the cause.
        injectFaults();
        AccountWizardController::setStatusTimeouts(slow ? 1500 : AccountWizardController::defaultHttpsStatusTimeoutMsec,
            slow ? 1500 : AccountWizardController::defaultHttpStatusTimeoutMsec);
        // A user who does not trust the certificate says no.
        if (server == QLatin1String("tls")) {
            GuiTest::whenWindowShows<SslErrorDialog>([](SslErrorDialog *dialog) { dialog->reject(); });
        }
        const bool forceBasicAuth = Theme::instance()->forceBasicAuth();
        Theme::instance()->setForceBasicAuth(true);
        {
            AccountWizardController wizard;
            const auto settled = [&wizard] {
                return !wizard.busy()
                    && (!wizard.errorText().isEmpty() || wizard.currentStep() == AccountWizardController::BasicAuthStep
                        || wizard.currentStep() == AccountWizardController::SyncOptionsStep);
            };
            wizard.setServerUrl(url);
            wizard.submitServerUrl();
            QVERIFY(QTest::qWaitFor(settled, 30000));
            if (wizard.errorText().isEmpty() && wizard.currentStep() == AccountWizardController::BasicAuthStep) {
                wizard.setBasicAuthUser(QStringLiteral("alice"));
                wizard.setBasicAuthPassword(password);
                wizard.submitBasicAuth();
                QVERIFY(QTest::qWaitFor([&] { return settled() && !wizard.errorText().isEmpty(); }, 30000));
            }
            QVERIFY2(wizard.errorText().contains(cause), qPrintable(wizard.errorText()));
            QVERIFY(wizard.currentStep() != AccountWizardController::SyncOptionsStep);
        }
        Theme::instance()->setForceBasicAuth(forceBasicAuth);
        AccountWizardController::setStatusTimeouts(AccountWizardController::defaultHttpsStatusTimeoutMsec,
            AccountWizardController::defaultHttpStatusTimeoutMsec);

        // The connection validator, run by the account's state as the program
        // runs it: its status, and its errors where it has words for the cause.
        if (validatorStatus >= 0) {
            injectFaults();
            const AccountPtr account = GuiTest::webflowAccount(QUrl(url), QStringLiteral("alice"), appPassword);
            // No one to ask: an untrusted certificate is refused.
            account->setSslErrorHandler(nullptr);
            const AccountStatePtr state(new AccountState(account));
            if (validatorStatus == int(ConnectionValidator::CredentialsWrong)) {
                // A refused password signs the account out at once.
                QTRY_VERIFY_WITH_TIMEOUT(state->state() == AccountState::SignedOut || state->state() == AccountState::AskingCredentials, 30000);
            } else if (validatorStatus == int(ConnectionValidator::SslError)) {
                // So does a refused certificate, keeping the validator's words.
                QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(int(state->connectionStatus()), validatorStatus, 30000);
            }
            if (validatorSaysIt) {
                QTRY_VERIFY2_WITH_TIMEOUT(state->connectionErrors().join(QLatin1Char(' ')).contains(cause),
                    qPrintable(state->connectionErrors().join(QLatin1Char(' '))), 10000);
            }
        }
        f.server.server.releaseAllHeld();
    }

    // A bare word is no address: refused by the one rule before anything is
    // looked up (the rule runs before any request exists), in the driver
    // (exit code 2) and the program (exit code 1).
    void bareWordIsNoServerAddress()
    {
        QTemporaryDir local;
        const QString expected = QStringLiteral("The server address 'not-a-url' must begin with http:// or https://");
        const DriverAnswer driver = runDriver({QStringLiteral("--user"), QStringLiteral("alice"), local.path(), QStringLiteral("not-a-url")},
            QStringLiteral("secret"));
        QCOMPARE(driver.exitCode, 2);
        QVERIFY2(driver.err.contains(expected), qPrintable(driver.err));

        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"),
            {QStringLiteral("--confdir"), local.path() + QStringLiteral("/conf"), QStringLiteral("--serverurl"), QStringLiteral("not-a-url"),
                QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("secret")});
        QVERIFY(program.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 60000));
        const QString output = QString::fromLocal8Bit(program.readAll());
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(output.contains(expected), qPrintable(output));
    }
};

HALVIK_TEST_MAIN(TestServerRefusals)
#include "test_server_refusals.moc"
