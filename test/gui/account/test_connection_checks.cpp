// A connection check of an account against the development server: the full
// request sequence read from the server's log, one injected fault per status
// it can end with and the account state that follows, and where the account
// may move when "status.php" is found elsewhere.
#include "guifixture.h"

#include "devserver/testcertificates.h"
#include "gui/account/accountstate.h"
#include "gui/account/avatarimage.h"
#include "gui/account/remotewipe.h"
#include "gui/guiutility.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <algorithm>

using namespace FRW;
using namespace GuiTest;

// The test data table stores every cell by its meta type, so Fault has to be registered before it
// can be the "fault" column and be read back with QFETCH. The macro must stand at global scope.
Q_DECLARE_METATYPE(DevServer::Fault)

namespace {
// Used both to inject faults and to compare the request log, where the path has to match to the
// last slash.
const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");
}

// Each test puts faults on the server, adds an account, then waits for the AccountState to settle
// before it reads the server's log and the account. The waits run the event loop, which the check
// needs to make progress.
class TestConnectionChecks : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    // Owns the request log and the injected faults, so a new one for each test and each data row
    // starts with neither.
    std::unique_ptr<Server> _server;
    // A member, not a local of initTestCase(), because the directory is deleted together with this
    // object.
    QTemporaryDir _certDir;
    DevServer::TestCertificates _certs;

    // Adding the account is what starts its first check; no test starts that one itself. Faults,
    // spies on the account and its certificate handler must therefore be in place before this
    // call.
    AccountStatePtr addAccount(const AccountPtr &account)
    {
        return AccountStatePtr(AccountManager::instance()->addAccount(account));
    }

private slots:
    void initTestCase()
    {
        _certs = DevServer::TestCertificates::generate(_certDir.path());
        // A failure here makes Qt Test skip all the test functions.
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
        // The re-login window's browser stays closed.
        Utility::setUrlLauncher([](const QUrl &) { return true; });
    }

    void init() { _server = std::make_unique<Server>(); }

    void cleanup()
    {
        // Accounts go first, while the server they talk to still exists.
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    // Compares the whole request log, so an extra, missing or reordered request fails as well as a
    // wrong one.
    void fullCheckSendsTheRequestsInOrderAndConnects()
    {
        const AccountStatePtr state = addAccount(webflowAccount(_server->url()));
        // Created before the waits below run the event loop, so that a signal sent during them is
        // counted.
        QSignalSpy apps(state.data(), &AccountState::hasFetchedNavigationApps);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        // The navigation apps are the last request expected. Being Connected alone does not mean
        // they have arrived, so the log is read only after this signal.
        QTRY_COMPARE_WITH_TIMEOUT(apps.count(), 1, 20000);

        QList<QPair<QByteArray, QString>> sequence;
        // A copy: requests that arrive later do not change what is compared below.
        const auto log = _server->server.requests();
        for (const auto &r : log) {
            sequence.append({r.method, r.path});
        }
        const QList<QPair<QByteArray, QString>> expected{
            {"GET", QStringLiteral("/index.php/204")},
            {"GET", QStringLiteral("/status.php")},
            {"PROPFIND", davRoot},
            {"GET", QStringLiteral("/ocs/v1.php/cloud/capabilities")},
            {"GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms")},
            {"GET", QStringLiteral("/ocs/v1.php/cloud/user")},
            {"GET", QStringLiteral("/remote.php/dav/avatars/alice/128.png")},
            {"GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")},
        };
        QCOMPARE(sequence, expected);

        // The probe is answered itself, not followed; the PROPFIND asks one property at depth 0.
        QCOMPARE(log[0].status, 204);
        // The comparison above leaves the function if the order differs, so here index 2 is surely
        // the PROPFIND.
        QCOMPARE(log[2].header("Depth"), QByteArray("0"));
        QVERIFY(log[2].body.contains("getlastmodified"));
        QVERIFY(log[2].header("Authorization").startsWith("Basic "));
        QCOMPARE(state->account()->davDisplayName(), QStringLiteral("Alice A."));
        QVERIFY(!AvatarImage::decode(state->account()->avatarData()).isNull());
        QCOMPARE(state->appList().size(), 3);

        // A new check asks for the apps with the ETag it has, and the list stays.
        _server->server.clearRequests();
        state->freshConnectionAttempt();
        // The account was Connected before the new attempt, so waiting for that state first could
        // succeed before anything was sent. The request in the freshly cleared log proves that the
        // new check got this far.
        QTRY_VERIFY_WITH_TIMEOUT(!_server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")).isEmpty(), 20000);
        QTRY_COMPARE(state->state(), AccountState::Connected);
        // Connecting asks from two places; only one request goes out.
        QCOMPARE(_server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")).size(), 1);
        for (const auto &r : _server->requests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"))) {
            // The tag depends on the address the server is reached at, so the expected one is
            // computed for the account's own URL.
            QCOMPARE(r.header("If-None-Match"), _server->server.navigationAppsEtag(_server->url().toString().toLatin1()));
            QCOMPARE(r.status, 304);
        }
        // The 304 answer carries no list, so these three entries are the ones kept from the first
        // check.
        QCOMPARE(state->appList().size(), 3);
    }

    // Each row gives a fault, whether to connect over TLS, and the expected outcome. The values
    // must follow the order of the columns. The enums travel as int and are cast back or compared
    // as int in the test.
    void eachFaultEndsTheCheckWithItsStatus_data()
    {
        QTest::addColumn<DevServer::Fault>("fault");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("retryCount");
        // An empty list does not always mean that no error is expected: for Timeout and SslError
        // the test then checks the errors in a looser way.
        QTest::addColumn<QStringList>("errors");

        // This address is not the development server's, so nothing useful can come from following
        // it.
        const QByteArray location = "http://127.0.0.1:1/elsewhere/index.php/204";
        QTest::newRow("probe 301") << fault("GET", QStringLiteral("/index.php/204"), 301, QByteArray(), {{"Location", location}}) << false
                                   << int(ConnectionValidator::StatusRedirect) << int(AccountState::RedirectDetected) << 0 << QStringList();
        // Same Location as the row above, but the check carries on past a 308 and ends Connected.
        QTest::newRow("probe 308 is no redirect") << fault("GET", QStringLiteral("/index.php/204"), 308, QByteArray(), {{"Location", location}})
                                                  << false << int(ConnectionValidator::Connected) << int(AccountState::Connected) << 0
                                                  << QStringList();
        // "maintenance" is the text "true" here, not a JSON boolean, and must count all the same.
        QTest::newRow("maintenance as text") << fault("GET", QStringLiteral("/status.php"), 200,
            R"({"installed":true,"maintenance":"true","version":"30.0.2.0","versionstring":"30.0.2"})", {{"Content-Type", "application/json"}})
                                             << false << int(ConnectionValidator::MaintenanceMode) << int(AccountState::MaintenanceMode) << 0
                                             << QStringList();
        // A 503 gets a state of its own and does not raise the retry count, unlike the failures
        // that end as Timeout.
        QTest::newRow("PROPFIND 503") << fault("PROPFIND", davRoot, 503) << false << int(ConnectionValidator::ServiceUnavailable)
                                      << int(AccountState::ServiceUnavailable) << 0 << QStringList();
        // The exception class tells this 403 from others. The text in s:message is what the
        // account must report as its error.
        const QByteArray termsBody = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                     "<s:exception>OCA\\TermsOfService\\TermsNotSignedException</s:exception>"
                                     "<s:message>Terms of service not signed!</s:message></d:error>";
        QTest::newRow("PROPFIND 403 terms") << fault("PROPFIND", davRoot, 403, termsBody) << false
                                            << int(ConnectionValidator::NeedToSignTermsOfService) << int(AccountState::NeedToSignTermsOfService) << 0
                                            << QStringList{QStringLiteral("Terms of service not signed!")};
        // Without the terms exception a 403 ends as Timeout and NetworkError, and counts as one
        // failed attempt.
        QTest::newRow("PROPFIND 403 other") << fault("PROPFIND", davRoot, 403) << false << int(ConnectionValidator::Timeout)
                                            << int(AccountState::NetworkError) << 1 << QStringList{QStringLiteral("Injected failure")};
        DevServer::Fault dropped = fault("PROPFIND", davRoot, 0);
        // Zero bytes: the connection is dropped before any of the answer is sent.
        dropped.dropAfterBytes = 0;
        QTest::newRow("dropped PROPFIND") << dropped << false << int(ConnectionValidator::Timeout) << int(AccountState::NetworkError) << 1
                                          << QStringList();
        // The default Fault has an empty path, which tells the test to inject nothing; the
        // certificate alone ends this check.
        QTest::newRow("throw-away certificate") << DevServer::Fault() << true << int(ConnectionValidator::SslError)
                                                << int(AccountState::SignedOut) << 0 << QStringList();
    }

    void eachFaultEndsTheCheckWithItsStatus()
    {
        QFETCH(DevServer::Fault, fault);
        QFETCH(bool, tls);
        QFETCH(int, status);
        QFETCH(int, state);
        QFETCH(int, retryCount);
        QFETCH(QStringList, errors);

        std::unique_ptr<DevServer::HttpServer> https;
        QUrl url = _server->url();
        if (tls) {
            // A second listener in front of the same server object, so the content is the same and
            // only the transport differs.
            https = std::make_unique<DevServer::HttpServer>(&_server->server);
            https->setTlsConfiguration(_certs.serverConfiguration());
            // Port 0 lets the system pick a free port; baseUrl() is therefore read only after
            // listening.
            QVERIFY(https->listen(QHostAddress::LocalHost, 0));
            url = QUrl(QString::fromLatin1(https->baseUrl()));
        }
        // Set before the account is added, so that its very first check meets the fault.
        if (!fault.path.isEmpty()) {
            _server->server.addFault(fault);
        }

        const AccountPtr account = webflowAccount(url);
        // No one to ask: an untrusted certificate is refused.
        account->setSslErrorHandler(nullptr);
        QSignalSpy invalidCredentials(account.data(), &Account::invalidCredentials);
        const AccountStatePtr accountState = addAccount(account);
        // After a refused certificate the account is signed out and its connection status reads 0,
        // not SslError. In that row the status column only selects this case and the error check
        // below; the other rows wait for the very number they give.
        QTRY_COMPARE_WITH_TIMEOUT(int(accountState->connectionStatus()), status == int(ConnectionValidator::SslError) ? 0 : status, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(int(accountState->state()), state, 20000);
        // Read once the state has settled: 1 for the two rows that end as Timeout, 0 for the rest.
        QCOMPARE(accountState->retryCount(), retryCount);
        if (!errors.isEmpty()) {
            QTRY_COMPARE(accountState->connectionErrors(), errors);
        } else if (status == int(ConnectionValidator::Timeout)) {
            // The dropped connection: its message is left open, but there must be exactly one.
            QCOMPARE(accountState->connectionErrors().size(), 1);
        } else if (status == int(ConnectionValidator::SslError)) {
            // The refused certificate, named as every server check names it.
            QTRY_COMPARE(accountState->connectionErrors().size(), 1);
            QVERIFY2(accountState->connectionErrors().first().contains(QLatin1String("is not trusted on this machine")),
                qPrintable(accountState->connectionErrors().first()));
        } else {
            QVERIFY(accountState->connectionErrors().isEmpty());
        }
        // None of these faults, not even a 403, may be taken for a refused password; that would
        // have the user asked to log in.
        QCOMPARE(invalidCredentials.count(), 0);
    }

    // A refused app password signs the account out and asks the server whether it ordered a wipe;
    // without an order the user is asked to log in again.
    void refusedCredentialsSignOutAndCheckForAWipe()
    {
        // The account connects first, so the 401 meets credentials that have just worked.
        const AccountStatePtr state = addAccount(webflowAccount(_server->url()));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);

        _server->addFault("PROPFIND", davRoot, 401, QByteArray(), {{"WWW-Authenticate", "Basic realm=\"Brimvale\""}});
        // Signed out only until the wipe check answers: read from the signals, not polled.
        QSignalSpy states(state.data(), &AccountState::stateChanged);
        // Searches all recorded changes, because SignedOut may already have been replaced by the
        // next state when this is evaluated.
        const auto signedOut = [&states] {
            return std::any_of(states.cbegin(), states.cend(),
                [](const QList<QVariant> &args) { return args.at(0).value<AccountState::State>() == AccountState::SignedOut; });
        };
        state->freshConnectionAttempt();
        QTRY_VERIFY_WITH_TIMEOUT(signedOut(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests("POST", QStringLiteral("/index.php/core/wipe/check")).size(), 1, 20000);
        const auto check = _server->requests("POST", QStringLiteral("/index.php/core/wipe/check")).first();
        // The wipe check identifies itself by the app password in the form body, which is why the
        // request has no Authorization header.
        QCOMPARE(DevServer::Server::formValue(check.body, QStringLiteral("token")), QLatin1String(aliceAppPassword));
        QVERIFY(check.header("Authorization").isEmpty());
        // Nothing was ordered: the account stays, and the user is asked to log in again.
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::AskingCredentials, 20000);
        QVERIFY(!state->remoteWipe()->isChecking());
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
    }

    // "status.php" redirects to the account's own host and port in one row and to another port in
    // the other. A different port is enough to make it another origin.
    void statusPhpFoundElsewhere_data()
    {
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("within the origin") << true;
        QTest::newRow("another origin") << false;
    }

    // The account moves only within its origin; elsewhere the check ends naming the new address.
    void statusPhpFoundElsewhere()
    {
        QFETCH(bool, sameOrigin);
        // Serves the same server object on a second port, so both addresses share content, faults
        // and request log.
        DevServer::HttpServer other(&_server->server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const QByteArray target = (sameOrigin ? _server->http.baseUrl() : other.baseUrl()) + "/status.php";
        _server->addFault("GET", QStringLiteral("/old/status.php"), 301, QByteArray(), {{"Location", target}});
        // The probe under "/old" has to succeed, so that the redirect of "status.php" is what
        // decides the check.
        _server->addFault("GET", QStringLiteral("/old/index.php/204"), 204);

        const QUrl oldUrl(_server->url().toString() + QStringLiteral("/old"));
        const AccountPtr account = webflowAccount(oldUrl);
        QSignalSpy saves(account.data(), &Account::wantsAccountSaved);
        const AccountStatePtr state = addAccount(account);

        if (sameOrigin) {
            QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
            // The account has lost its "/old" and now has the server's plain address. The change
            // must also be saved, and nothing is left for the user to confirm.
            QCOMPARE(account->url(), _server->url());
            QVERIFY(!saves.isEmpty());
            QVERIFY(state->movedServerUrl().isEmpty());
            QVERIFY(!state->confirmServerMove());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(state->connectionStatus(), ConnectionValidator::StatusRedirect, 20000);
            QCOMPARE(state->state(), AccountState::RedirectDetected);
            // The account keeps its address; the new one is only offered through movedServerUrl(),
            // without the "/status.php" it was found by.
            QCOMPARE(account->url(), oldUrl);
            // Each new check clears the errors until it reports.
            QTRY_COMPARE_WITH_TIMEOUT(state->connectionErrors().size(), 1, 20000);
            QVERIFY(state->connectionErrors().first().contains(QString::fromLatin1(other.baseUrl())));
            QCOMPARE(state->movedServerUrl(), QUrl(QString::fromLatin1(other.baseUrl())));
            // The log covers both ports, so the check stopped before the PROPFIND at the new
            // address too.
            QVERIFY(_server->requests("PROPFIND", davRoot).isEmpty());
        }
    }

    // Where the user may move an account to.
    void canMoveServer_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("allowed");
        // The path may change along with the host. The plain literals are stored as QString, as
        // the columns require.
        QTest::newRow("another host") << "https://old.example" << "https://new.example/cloud" << true;
        QTest::newRow("another port") << "http://127.0.0.1:8080" << "http://127.0.0.1:8081" << true;
        QTest::newRow("up to https") << "http://old.example" << "https://new.example" << true;
        // Plain http may stay http or become https, but an https account never goes back to http.
        QTest::newRow("down to http") << "https://old.example" << "http://new.example" << false;
        QTest::newRow("not a web address") << "https://old.example" << "ftp://new.example" << false;
        // Three slashes leave the host empty, with "/cloud" as the path.
        QTest::newRow("no host") << "https://old.example" << "https:///cloud" << false;
    }
    void canMoveServer()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, allowed);
        QCOMPARE(AccountState::canMoveServer(QUrl(from), QUrl(to)), allowed);
    }
};

HALVIK_TEST_MAIN(TestConnectionChecks)
#include "test_connection_checks.moc"
