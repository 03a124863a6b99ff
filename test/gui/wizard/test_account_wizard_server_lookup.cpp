// The wizard's first step: the typed address made into a server, redirects of
// the address, the errors shown on the page, the way out of a failed secure
// connection, and where an answer of the server may move the account (never
// down to http, to another server only once the user confirmed it).
#include "wizardfixture.h"

#include "devserver/testcertificates.h"
#include "gui/account/sslerrordialog.h"
#include "testutils/testmain.h"

#include <QtNetwork/QSslConfiguration>

using namespace FRW;
using namespace WizardTest;

namespace {

// Another listener of the same development server, on https.
struct HttpsListener
{
    QTemporaryDir dir;
    DevServer::TestCertificates certificates = DevServer::TestCertificates::generate(dir.path());
    DevServer::HttpServer https;

    explicit HttpsListener(DevServer::Server *server)
        : https(server)
    {
        https.setTlsConfiguration(certificates.serverConfiguration());
        https.listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QString::fromLatin1(https.baseUrl())); }
};

// The status answer under another path, as a server moved into a subfolder gives it.
void serveStatusAt(DevServer::Server *server, const QString &path)
{
    server->addRoute("GET", path, [server](const DevServer::Request &request, DevServer::Response &response, const QString &) {
        DevServer::Request status = request;
        status.rawPath = "/status.php";
        response = server->handle(status, "http");
    }, false);
}

bool waitUntilIdle(AccountWizardController &wizard)
{
    return QTest::qWaitFor([&wizard] { return !wizard.busy(); }, 30000);
}

}

class TestAccountWizardServerLookup : public QObject
{
    Q_OBJECT

private slots:
    void typedAddressIsNormalised_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        const QString dav = QStringLiteral("/remote.php/dav/files/alice/");
        QTest::newRow("no scheme") << QStringLiteral("cloud.example.org") << QString() << QStringLiteral("https://cloud.example.org");
        QTest::newRow("white space") << QStringLiteral("  cloud.example.org \t") << QString() << QStringLiteral("https://cloud.example.org");
        QTest::newRow("http kept") << QStringLiteral("http://cloud.example.org") << QString() << QStringLiteral("http://cloud.example.org");
        QTest::newRow("index.php cut") << QStringLiteral("https://cloud.example.org/index.php") << QString() << QStringLiteral("https://cloud.example.org/");
        QTest::newRow("index.php in a subfolder") << QStringLiteral("cloud.example.org/sub/index.php") << QString() << QStringLiteral("https://cloud.example.org/sub/");
        QTest::newRow("WebDAV path with slash") << QStringLiteral("https://cloud.example.org/remote.php/dav/files/alice/") << dav << QStringLiteral("https://cloud.example.org");
        QTest::newRow("WebDAV path without slash") << QStringLiteral("https://cloud.example.org/remote.php/dav/files/alice") << dav << QStringLiteral("https://cloud.example.org");
        QTest::newRow("password dropped") << QStringLiteral("https://alice:topsecret@cloud.example.org/") << QString() << QStringLiteral("https://cloud.example.org/");
        QTest::newRow("user without scheme dropped") << QStringLiteral("alice@cloud.example.org") << QString() << QStringLiteral("https://cloud.example.org");
        QTest::newRow("other path kept") << QStringLiteral("https://cloud.example.org/files") << dav << QStringLiteral("https://cloud.example.org/files");
    }

    void typedAddressIsNormalised()
    {
        QFETCH(QString, typed);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QCOMPARE(AccountWizardController::normalizeServerUrlInput(typed, suffix), expected);
    }

    void serverMovesAreFollowedOnlyWhereSafe_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("move");
        const int follow = int(AccountWizardController::ServerMove::Follow);
        const int ask = int(AccountWizardController::ServerMove::AskUser);
        const int refuse = int(AccountWizardController::ServerMove::Refuse);
        QTest::newRow("other path") << "https://a.example/" << "https://a.example/cloud" << follow;
        QTest::newRow("upgrade to https") << "http://a.example/" << "https://a.example/" << follow;
        QTest::newRow("down to http") << "https://a.example/" << "http://a.example/" << refuse;
        QTest::newRow("down to http elsewhere") << "https://a.example/" << "http://b.example/" << refuse;
        QTest::newRow("other host") << "https://a.example/" << "https://b.example/" << ask;
        QTest::newRow("other port") << "https://a.example/" << "https://a.example:8443/" << ask;
        QTest::newRow("host case") << "https://a.example/" << "https://A.EXAMPLE/x" << follow;
    }

    void serverMovesAreFollowedOnlyWhereSafe()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, move);
        QCOMPARE(int(AccountWizardController::serverMove(QUrl(from), QUrl(to))), move);
    }

    void pastedWebDavAddressFindsTheServer()
    {
        Fixture f;
        AccountWizardController wizard;
        wizard.setServerUrl(f.server.url().toString() + QStringLiteral("/remote.php/dav/files/alice/"));
        wizard.submitServerUrl();
        QCOMPARE(wizard.serverUrl(), f.server.url().toString());
        QVERIFY(!f.waitForLoginPage().isEmpty());
        QCOMPARE(wizard.currentStep(), AccountWizardController::BrowserAuthStep);
    }

    void addressWithABlankIsRefused()
    {
        Fixture f;
        AccountWizardController wizard;
        wizard.setServerUrl(QStringLiteral("my  cloud.example.org"));
        wizard.submitServerUrl();
        QCOMPARE(wizard.errorText(), QStringLiteral("Server address does not seem to be valid"));
        QVERIFY(!wizard.busy());
        QVERIFY(f.server.server.requests().isEmpty());
    }

    // A permanent redirect moves the address; a temporary one after it does not.
    void permanentThenTemporaryRedirectMovesToTheFirstTargetOnly()
    {
        Fixture f;
        const QByteArray base = f.server.http.baseUrl();
        serveStatusAt(&f.server.server, QStringLiteral("/moved/status.php"));
        auto missing = GuiTest::fault("GET", QStringLiteral("/status.php"), 404);
        missing.times = 2; // the status check and its subfolder retry
        f.server.server.addFault(missing);
        f.server.server.addFault(GuiTest::fault("GET", QStringLiteral("/brimvale/status.php"), 404));
        f.server.server.addFault(GuiTest::fault("GET", QStringLiteral("/"), 301, QByteArray(), {{"Location", base + "/moved"}}));
        f.server.server.addFault(GuiTest::fault("GET", QStringLiteral("/moved"), 302, QByteArray(), {{"Location", base + "/elsewhere"}}));

        AccountWizardController wizard;
        wizard.setServerUrl(QString::fromLatin1(base));
        wizard.submitServerUrl();
        QTRY_VERIFY_WITH_TIMEOUT(!f.server.requests("GET", QStringLiteral("/moved/status.php")).isEmpty(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(wizard.account()->url().toString(), QString::fromLatin1(base + "/moved"), 20000);
    }

    void redirectToAnotherServerWaitsForTheUser()
    {
        Fixture f;
        DevServer::HttpServer other(&f.server.server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        auto missing = GuiTest::fault("GET", QStringLiteral("/status.php"), 500);
        missing.times = 1;
        f.server.server.addFault(missing);
        f.server.server.addFault(GuiTest::fault("GET", QStringLiteral("/"), 301, QByteArray(), {{"Location", other.baseUrl() + "/"}}));

        AccountWizardController wizard;
        wizard.setServerUrl(f.server.url().toString());
        wizard.submitServerUrl();
        QVERIFY(waitUntilIdle(wizard));
        QCOMPARE(wizard.currentStep(), AccountWizardController::ServerStep);
        QCOMPARE(wizard.serverUrl(), QString::fromLatin1(other.baseUrl() + "/"));
        QVERIFY2(wizard.errorText().contains(QString::fromLatin1(other.baseUrl())), qPrintable(wizard.errorText()));
        QCOMPARE(wizard.account()->url(), f.server.url());
        QVERIFY(f.opened.isEmpty());

        // Logging in again is the user's confirmation.
        wizard.submitServerUrl();
        QVERIFY(!f.waitForLoginPage().isEmpty());
        QCOMPARE(wizard.account()->url().toString(), QString::fromLatin1(other.baseUrl() + "/"));
    }

    void failedLookupsShowTheirError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("timeout");
        QTest::addColumn<QString>("start");
        // Said as every server check says it.
        QTest::newRow("status 500") << 500 << false << QStringLiteral("The server at ");
        QTest::newRow("timeout") << 0 << true << QStringLiteral("The server at ");
    }

    void failedLookupsShowTheirError()
    {
        QFETCH(int, status);
        QFETCH(bool, timeout);
        QFETCH(QString, start);
        Fixture f;
        AccountWizardController::setStatusTimeouts(1500, 1500);
        auto fault = GuiTest::fault("GET", QStringLiteral("/status.php"), status);
        fault.holdBack = timeout;
        f.server.server.addFault(fault);
        AccountWizardController wizard;
        QSignalSpy secure(&wizard, &AccountWizardController::secureConnectionFailed);
        wizard.setServerUrl(f.server.url().toString());
        wizard.submitServerUrl();
        QVERIFY(wizard.busy());
        QVERIFY(waitUntilIdle(wizard));
        QVERIFY2(wizard.errorText().startsWith(start + f.server.url().toString()), qPrintable(wizard.errorText()));
        QVERIFY2(wizard.errorText().contains(timeout ? QStringLiteral("did not answer in time") : QStringLiteral("is not a Brimvale server")),
            qPrintable(wizard.errorText()));
        QCOMPARE(wizard.currentStep(), AccountWizardController::ServerStep);
        QVERIFY(secure.isEmpty()); // plain http has nothing to fall back from
        f.server.server.releaseHeld();
        AccountWizardController::setStatusTimeouts(AccountWizardController::defaultHttpsStatusTimeoutMsec,
            AccountWizardController::defaultHttpStatusTimeoutMsec);
    }

    void failedSecureConnectionOffersItsWaysOut_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("retryHttpOnly");
        QTest::newRow("untrusted certificate") << QStringLiteral("tls") << true;
        QTest::newRow("error answer with HSTS") << QStringLiteral("hsts") << false;
        QTest::newRow("timeout") << QStringLiteral("timeout") << false;
    }

    void failedSecureConnectionOffersItsWaysOut()
    {
        QFETCH(QString, failure);
        QFETCH(bool, retryHttpOnly);
        Fixture f;
        HttpsListener listener(&f.server.server);
        QVERIFY(listener.certificates.isValid());
        const QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        if (failure != QLatin1String("tls")) {
            QSslConfiguration trusted = defaults;
            trusted.addCaCertificate(listener.certificates.caCertificate);
            QSslConfiguration::setDefaultConfiguration(trusted);
        }
        AccountWizardController::setStatusTimeouts(failure == QLatin1String("timeout") ? 1500 : 20000, 1500);
        auto fault = GuiTest::fault("GET", QStringLiteral("/status.php"), failure == QLatin1String("hsts") ? 500 : 0, QByteArray(),
            {{"Strict-Transport-Security", "max-age=31536000"}});
        fault.holdBack = failure == QLatin1String("timeout");
        if (failure != QLatin1String("tls")) {
            f.server.server.addFault(fault);
        }

        if (failure == QLatin1String("tls")) {
            // The user does not trust the certificate.
            GuiTest::whenWindowShows<SslErrorDialog>([](SslErrorDialog *dialog) { dialog->reject(); });
        }
        AccountWizardController wizard;
        QSignalSpy secure(&wizard, &AccountWizardController::secureConnectionFailed);
        wizard.setServerUrl(listener.url().toString());
        wizard.submitServerUrl();
        QVERIFY(GuiTest::waitFor(secure, 30000));
        QCOMPARE(secure.first().at(0).toString(), listener.url().host());
        QCOMPARE(secure.first().at(1).toBool(), retryHttpOnly);
        QVERIFY(!wizard.busy());
        f.server.server.releaseHeld();

        if (retryHttpOnly) {
            // "Connect without TLS": the same server over http (here: nobody
            // listens there on that port, so it fails again, over http).
            wizard.retrySecureConnectionWithoutTls();
            QCOMPARE(QUrl(wizard.serverUrl()).scheme(), QStringLiteral("http"));
            QVERIFY(waitUntilIdle(wizard));
            wizard.retrySecureConnectionWithoutTls(); // nothing stored any more
            QCOMPARE(secure.size(), 1);
        }
        QSslConfiguration::setDefaultConfiguration(defaults);
        AccountWizardController::setStatusTimeouts(AccountWizardController::defaultHttpsStatusTimeoutMsec,
            AccountWizardController::defaultHttpStatusTimeoutMsec);
    }

    // The access check answered with a redirect: followed on the same server,
    // never to another one without the user, and the app password stays home.
    void authenticatedRedirectStaysOnTheServer_data()
    {
        QTest::addColumn<bool>("sameServer");
        QTest::newRow("same server, subfolder") << true;
        QTest::newRow("other server") << false;
    }

    void authenticatedRedirectStaysOnTheServer()
    {
        QFETCH(bool, sameServer);
        Fixture f;
        DevServer::Server *server = &f.server.server;
        server->addRoute("PROPFIND", QStringLiteral("/sub/*"), [server](const DevServer::Request &request, DevServer::Response &response, const QString &) {
            DevServer::Request moved = request;
            moved.rawPath = request.rawPath.mid(4);
            response = server->handle(moved, "http");
        });
        DevServer::HttpServer other(server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const QByteArray target = (sameServer ? f.server.http.baseUrl() + "/sub" : other.baseUrl()) + "/remote.php/dav/files/alice/";
        auto redirect = GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 301, QByteArray(), {{"Location", target}});
        redirect.times = 1;
        server->addFault(redirect);

        AccountWizardController wizard;
        const bool connected = f.logInThroughBrowser(wizard);
        QCOMPARE(connected, sameServer);
        if (sameServer) {
            QCOMPARE(wizard.account()->url().toString(), f.server.url().toString() + QStringLiteral("/sub"));
            return;
        }
        QCOMPARE(wizard.currentStep(), AccountWizardController::ServerStep);
        QCOMPARE(wizard.serverUrl(), QString::fromLatin1(other.baseUrl()));
        QCOMPARE(wizard.account()->url(), f.server.url());
        // Nothing with the app password went to the other server.
        const auto requests = server->requests();
        for (const auto &request : requests) {
            const bool toOther = std::any_of(request.headers.cbegin(), request.headers.cend(), [&other](const auto &header) {
                return header.first.compare("Host", Qt::CaseInsensitive) == 0 && other.baseUrl().endsWith(header.second);
            });
            QVERIFY2(!toOther, qPrintable(request.path));
        }
    }

    // A 404 on the access check proves access only for a known user.
    void missingRootCountsOnlyWithTheUserId_data()
    {
        QTest::addColumn<bool>("userInfoWorks");
        QTest::newRow("user id known") << true;
        QTest::newRow("user info failed") << false;
    }

    void missingRootCountsOnlyWithTheUserId()
    {
        QFETCH(bool, userInfoWorks);
        Fixture f;
        auto missing = GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 404);
        missing.times = 1;
        f.server.server.addFault(missing);
        f.server.server.addFault(GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files//"), 404));
        if (!userInfoWorks) {
            f.server.server.addFault(GuiTest::fault("GET", QStringLiteral("/ocs/v1.php/cloud/user"), 500));
        }
        AccountWizardController wizard;
        QCOMPARE(f.logInThroughBrowser(wizard), userInfoWorks);
        if (!userInfoWorks) {
            QCOMPARE(wizard.currentStep(), AccountWizardController::BrowserAuthStep);
            QCOMPARE(wizard.errorText(), QStringLiteral("There was an invalid response to an authenticated WebDAV request"));
            QVERIFY(!wizard.busy());
        }
    }
};

HALVIK_TEST_MAIN(TestAccountWizardServerLookup)
#include "test_account_wizard_server_lookup.moc"
