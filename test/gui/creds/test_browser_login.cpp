// The browser login against the development server: the token request, the
// countdown and polls until the test grants the login on the login page, the
// errors a server can cause, the one browser launcher (recorded here), the
// login panel, and the re-login window of an account whose app password the
// server revoked.
#include "guifixture.h"

#include "devserver/testcertificates.h"
#include "gui/creds/flow2auth.h"
#include "gui/creds/webflowcredentialsdialog.h"
#include "gui/guiutility.h"
#include "gui/creds/flow2authwidget.h"
#include "libsync/account/creds/keychainchunk.h"
#include "libsync/network/networkjobs.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QUrlQuery>
#include <QtGui/QClipboard>
#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

Q_DECLARE_METATYPE(FRW::Flow2Auth::Result)
Q_DECLARE_METATYPE(FRW::Flow2Auth::PollStatus)

namespace {
using Status = QPair<int, int>;

QList<Status> statuses(const QSignalSpy &spy)
{
    QList<Status> out;
    for (const auto &args : spy) {
        out.append({args.at(0).toInt(), args.at(1).toInt()});
    }
    return out;
}

int count(const QSignalSpy &spy, Flow2Auth::PollStatus status)
{
    return int(std::count_if(spy.begin(), spy.end(), [status](const QList<QVariant> &args) { return args.at(0).toInt() == status; }));
}

// The flows here count down on this tick instead of the program's second: the same
// countdowns and polls, a tenth of the waiting.
constexpr std::chrono::milliseconds tick{100};
// Longer than a whole countdown: a flow that still ran would poll in that time.
constexpr int countdownMsec = int(tick.count()) * (Flow2Auth::ticksPerPoll + 1);
}

// The program's application object, as far as the re-login window listens to it.
class ProgramApplication : public QApplication
{
    Q_OBJECT
public:
    using QApplication::QApplication;
signals:
    void isShowingSettingsDialog();
};

class TestBrowserLogin : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    std::unique_ptr<DevServer::HttpServer> _https;
    QTemporaryDir _certDir;
    DevServer::TestCertificates _certs;
    QNetworkAccessManager _browser;
    // What the one launcher was given, and what it answers.
    QList<QUrl> _launched;
    bool _launchWorks = true;

    QUrl httpsUrl() const { return QUrl(QString::fromLatin1(_https->baseUrl())); }

    AccountPtr account(bool tls, const QString &serverVersion = QStringLiteral("30.0.2"), const QString &user = QLatin1String(alice))
    {
        auto account = webflowAccount(tls ? httpsUrl() : _server->url(), user);
        account->setServerVersion(serverVersion);
        account->setApprovedCerts({_certs.serverCertificate, _certs.caCertificate});
        return account;
    }

    // What the user does in the browser: logs in on the login page.
    bool grantLogin(const QUrl &loginPage)
    {
        QNetworkRequest request(loginPage);
        request.setRawHeader("Authorization", "Basic " + QByteArray(QByteArray(alice) + ':' + alicePassword).toBase64());
        QSslConfiguration tls = request.sslConfiguration();
        tls.addCaCertificate(_certs.caCertificate);
        request.setSslConfiguration(tls);
        std::unique_ptr<QNetworkReply> reply(_browser.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        return finished.wait(20000) && reply->error() == QNetworkReply::NoError;
    }

    // The account's next request, as a folder's ETag check sends it: the
    // server refuses the stored app password.
    void nextRequestRefused(const AccountStatePtr &state)
    {
        (new RequestEtagJob(state->account(), QStringLiteral("/")))->start();
    }

    QByteArray loginReply(const QString &endpoint) const
    {
        return QJsonDocument(QJsonObject{{QStringLiteral("poll"),
                                             QJsonObject{{QStringLiteral("token"), QStringLiteral("t0k3n")}, {QStringLiteral("endpoint"), endpoint}}},
                                 {QStringLiteral("login"), QString(endpoint + QStringLiteral("/../flow/x"))}})
            .toJson();
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Flow2Auth::Result>();
        qRegisterMetaType<Flow2Auth::PollStatus>();
        _certs = DevServer::TestCertificates::generate(_certDir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
        Utility::setUrlLauncher([this](const QUrl &url) {
            _launched.append(url);
            return _launchWorks;
        });
    }

    void init()
    {
        _server = std::make_unique<Server>();
        _https = std::make_unique<DevServer::HttpServer>(&_server->server);
        _https->setTlsConfiguration(_certs.serverConfiguration());
        QVERIFY(_https->listen(QHostAddress::LocalHost, 0));
        _launched.clear();
        _launchWorks = true;
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _https.reset();
        _server.reset();
    }

    void loginPollsUntilThePageGrantsAccess_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }

    void loginPollsUntilThePageGrantsAccess()
    {
        QFETCH(bool, tls);
        const AccountPtr acc = account(tls);
        const QUrl startUrl = acc->url();
        Flow2Auth flow(acc.data());
        flow.setTickInterval(tick);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);
        // What the server had recorded when the flow took the second poll's 404: on
        // a short tick the third poll may be under way by the time the test looks.
        qsizetype pollsAtSecondAnswer = -1;
        connect(&flow, &Flow2Auth::statusChanged, this, [&](Flow2Auth::PollStatus now) {
            if (now == Flow2Auth::Countdown && pollsAtSecondAnswer < 0 && count(status, Flow2Auth::PollingNow) == 2)
                pollsAtSecondAnswer = _server->requests("POST", QStringLiteral("/index.php/login/v2/poll")).size();
        });
        flow.beginLogin();

        // Two polls answered 404 before the user logs in. The server answers a
        // poll as it records it, so the grant cannot overtake the second one.
        QTRY_VERIFY_WITH_TIMEOUT(pollsAtSecondAnswer >= 0, 20000);
        QCOMPARE(pollsAtSecondAnswer, 2);
        QCOMPARE(_launched.size(), 1);
        QVERIFY(grantLogin(_launched.first()));
        QVERIFY(waitFor(result));
        QTest::qWait(50);

        QCOMPARE(result.size(), 1);
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QCOMPARE(result.first().at(2).toString(), QLatin1String(alice));
        const QString appPassword = result.first().at(3).toString();
        QVERIFY(_server->model.checkCredentials(QLatin1String(alice), appPassword));
        QVERIFY(flow.loginLink().isEmpty());
        QCOMPARE(acc->url(), startUrl);

        const QList<Status> cycle{{Flow2Auth::Countdown, 3}, {Flow2Auth::Countdown, 2}, {Flow2Auth::Countdown, 1}, {Flow2Auth::PollingNow, 0}};
        const QList<Status> expected = QList<Status>{{Flow2Auth::FetchingToken, 0}} + cycle + cycle + cycle;
        QCOMPARE(statuses(status).mid(0, expected.size()), expected);

        const auto tokenRequests = _server->requests("POST", QStringLiteral("/index.php/login/v2"));
        QCOMPARE(tokenRequests.size(), 1);
        QCOMPARE(tokenRequests.first().header("Content-Length"), QByteArray("0"));
        QVERIFY(tokenRequests.first().header("User-Agent").contains(" vantrel/"));
        const auto polls = _server->requests("POST", QStringLiteral("/index.php/login/v2/poll"));
        QVERIFY(polls.size() >= 3);
        QVERIFY(polls.last().body.startsWith("token="));
        // The timer stopped with the success: a whole countdown passes without a poll.
        QTest::qWait(countdownMsec);
        QCOMPARE(_server->requests("POST", QStringLiteral("/index.php/login/v2/poll")).size(), polls.size());
    }

    void serverFaultsGiveTheirTexts_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("body"); // %1: the other listener's base URL
        QTest::addColumn<QString>("text");
        QTest::newRow("maintenance") << false << 503 << QString() << QStringLiteral("maintenance mode");
        QTest::newRow("not json") << false << 200 << QStringLiteral("<html>hello</html>") << QStringLiteral("couldn't parse");
        QTest::newRow("http endpoint after https") << true << 200 << QStringLiteral("http") << QStringLiteral("does not start with HTTPS");
        QTest::newRow("poll endpoint elsewhere") << false << 200 << QStringLiteral("other") << QStringLiteral("poll URL does not belong");
    }

    void serverFaultsGiveTheirTexts()
    {
        QFETCH(bool, tls);
        QFETCH(int, httpStatus);
        QFETCH(QString, body);
        QFETCH(QString, text);
        DevServer::HttpServer other(&_server->server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        QByteArray reply = body.toUtf8();
        if (body == QLatin1String("http")) {
            reply = loginReply(_server->url().toString() + QStringLiteral("/index.php/login/v2/poll"));
        } else if (body == QLatin1String("other")) {
            reply = loginReply(QString::fromLatin1(other.baseUrl()) + QStringLiteral("/index.php/login/v2/poll"));
        }
        _server->addFault("POST", QStringLiteral("/index.php/login/v2"), httpStatus, reply);

        const AccountPtr acc = account(tls);
        Flow2Auth flow(acc.data());
        // As the wizard runs it: the server may name another origin for the
        // account, the poll endpoint still may not be elsewhere.
        flow.setServerMayChangeOrigin(true);
        flow.setTickInterval(tick);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.openLoginPage();
        QVERIFY(waitFor(result));
        QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::Error);
        QVERIFY2(result.first().at(1).toString().contains(text), qPrintable(result.first().at(1).toString()));
        // The attempt is over: no page was opened and nothing is polled.
        QVERIFY(_launched.isEmpty());
        QTest::qWait(countdownMsec);
        QVERIFY(_server->requests("POST", QStringLiteral("/index.php/login/v2/poll")).isEmpty());
    }

    void theOneLauncherOpensTheLoginPage_data()
    {
        QTest::addColumn<QString>("serverVersion");
        QTest::addColumn<bool>("launchWorks");
        QTest::addColumn<bool>("userInUrl");
        QTest::newRow("23: no user") << QStringLiteral("23.0.4") << true << false;
        QTest::newRow("24: user") << QStringLiteral("24.0.0") << true << true;
        QTest::newRow("refused launch") << QStringLiteral("30.0.2") << false << true;
    }

    void theOneLauncherOpensTheLoginPage()
    {
        QFETCH(QString, serverVersion);
        QFETCH(bool, launchWorks);
        QFETCH(bool, userInUrl);
        _launchWorks = launchWorks;
        const AccountPtr acc = account(false, serverVersion, QStringLiteral("a b&c"));
        Flow2Auth flow(acc.data());
        flow.setTickInterval(tick);
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        QSignalSpy result(&flow, &Flow2Auth::result);
        flow.openLoginPage();
        QTRY_COMPARE_WITH_TIMEOUT(_launched.size(), 1, 20000);
        QCOMPARE(_launched.first(), flow.loginLink());
        QCOMPARE(QUrlQuery(_launched.first()).queryItemValue(QStringLiteral("user"), QUrl::FullyDecoded),
            userInUrl ? QStringLiteral("a b&c") : QString());
        if (!launchWorks) {
            QCOMPARE(result.size(), 1);
            QCOMPARE(result.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::NotSupported);
            // Polling goes on: the user may still copy the link.
            QTRY_COMPARE_WITH_TIMEOUT(count(status, Flow2Auth::PollingNow), 1, 20000);
        }
    }

    void copyLinkPutsTheEncodedUrlOnTheClipboard()
    {
        const AccountPtr acc = account(false, QStringLiteral("30.0.2"), QStringLiteral("a b&c"));
        Flow2Auth flow(acc.data());
        QSignalSpy status(&flow, &Flow2Auth::statusChanged);
        flow.copyLoginLinkToClipboard();
        QTRY_COMPARE_WITH_TIMEOUT(count(status, Flow2Auth::LinkCopied), 1, 20000);
        QCOMPARE(statuses(status), (QList<Status>{{Flow2Auth::FetchingToken, 0}, {Flow2Auth::Countdown, 3}, {Flow2Auth::LinkCopied, 0}}));
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied, flow.loginLink().toString(QUrl::FullyEncoded));
        QVERIFY2(copied.contains(QStringLiteral("user=a%20b%26c")), qPrintable(copied));
        QVERIFY(_launched.isEmpty());
    }

    void panelMirrorsTheFlow()
    {
        const AccountPtr acc = account(false);
        Flow2AuthWidget widget;
        widget.show();
        const auto &ui = widget.form();
        QVERIFY(ui.copyLinkButton->isEnabled() && ui.openLinkButton->isEnabled());
        QVERIFY(ui.statusLabel->isHidden() && ui.errorLabel->isHidden());
        QCOMPARE(ui.openLinkButton->text(), QStringLiteral("Open Browser"));

        _launchWorks = false;
        widget.startAuth(acc.data());
        widget.flow()->setTickInterval(tick);
        // "Polling" shows only while a poll is on the wire, often for less than one
        // look of QTRY_*: the texts are recorded as the panel sets them.
        QStringList shown;
        connect(widget.flow(), &Flow2Auth::statusChanged, &widget, [&] { shown.append(ui.statusLabel->text()); });
        QTRY_COMPARE_WITH_TIMEOUT(ui.errorLabel->text(), QStringLiteral("Unable to open the Browser, please copy the link to your Browser."), 20000);
        QVERIFY(ui.errorLabel->isVisible());

        QTest::mouseClick(ui.copyLinkButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel->text(), QStringLiteral("Link copied to clipboard."), 20000);
        // The suite's tests share one X display, and others put text on its clipboard too:
        // the link is checked at once and the login later granted through the flow's own link.
        QCOMPARE(QGuiApplication::clipboard()->text(), widget.flow()->loginLink().toString(QUrl::FullyEncoded));
        QVERIFY(!ui.copyLinkButton->isEnabled() && !ui.openLinkButton->isEnabled());
        QVERIFY(ui.errorLabel->isHidden());
        // The countdown stays swallowed until the next poll, which frees the buttons.
        QTRY_VERIFY_WITH_TIMEOUT(shown.contains(QStringLiteral("Polling for authorization\u2026")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(ui.copyLinkButton->isEnabled(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel->text(), QStringLiteral("Waiting for authorization\u2026 (3)"), 20000);

        QSignalSpy authResult(&widget, &Flow2AuthWidget::authResult);
        QVERIFY(grantLogin(widget.flow()->loginLink()));
        QVERIFY(waitFor(authResult));
        QCOMPARE(authResult.first().at(0).value<Flow2Auth::Result>(), Flow2Auth::LoggedIn);
        QVERIFY(ui.errorLabel->isHidden());

        widget.startAuth(nullptr);
        QVERIFY(!widget.flow());
    }

    // The panel shows the theme's logo, in the colour that stands out on its background.
    void logoSuitsTheBackground_data()
    {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QString>("variant");
        QTest::newRow("light") << QColor(0xef, 0xef, 0xef) << "black";
        QTest::newRow("dark") << QColor(0x30, 0x30, 0x30) << "white";
    }

    void logoSuitsTheBackground()
    {
        QFETCH(QColor, window);
        QFETCH(QString, variant);
        Flow2AuthWidget widget;
        QPalette palette = widget.palette();
        palette.setColor(QPalette::Window, window);
        widget.setPalette(palette);
        widget.slotStyleChanged();
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QLabel *logo = widget.form().logoLabel;
        const QString file = QStringLiteral(":/client/theme/%1/external.png").arg(variant);
        QVERIFY(QFile::exists(file));
        QCOMPARE(logo->pixmap().toImage(), QPixmap(file).toImage());
        // On screen: the logo's frame at the left of the label's middle.
        const QImage shown = widget.grab().toImage();
        const QPoint frame = logo->mapTo(&widget, logo->rect().center() - QPoint(26, 0));
        QCOMPARE(shown.pixelColor(frame), variant == QLatin1String("black") ? QColor(Qt::black) : QColor(Qt::white));
        QCOMPARE(shown.pixelColor(frame - QPoint(10, 0)), window);
    }

    void reloginAfterTheServerRevokedTheAppPassword()
    {
        const AccountPtr acc = account(false);
        const AccountStatePtr state(AccountManager::instance()->addAccount(acc));
        QSignalSpy apps(state.data(), &AccountState::hasFetchedNavigationApps);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        // Quiet first: the account's own requests would each start a check.
        QTRY_COMPARE_WITH_TIMEOUT(apps.count(), 1, 20000);
        auto *creds = static_cast<WebFlowCredentials *>(acc->credentials());
        QSignalSpy asked(creds, &AbstractCredentials::asked);

        QVERIFY(_server->model.removeAppPassword(QLatin1String(alice), QLatin1String(aliceAppPassword)));
        nextRequestRefused(state);
        QPointer<WebFlowCredentialsDialog> dialog = waitForWindow<WebFlowCredentialsDialog>();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->flow2AuthWidget()->flow(), 20000);
        dialog->flow2AuthWidget()->flow()->setTickInterval(tick);
        QVERIFY(dialog->infoText().contains(QStringLiteral("You have been logged out of your account")));
        QCOMPARE(state->state(), AccountState::AskingCredentials);

        QTRY_COMPARE_WITH_TIMEOUT(_launched.size(), 1, 20000);
        QVERIFY(grantLogin(_launched.first()));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QCOMPARE(asked.size(), 1);
        QVERIFY(creds->password() != QLatin1String(aliceAppPassword));
        QVERIFY(_server->model.checkCredentials(QLatin1String(alice), creds->password()));
        QCOMPARE(acc->url(), _server->url());
        // Closed and deleted by the credentials.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 20000);

        // Stored for the next start.
        QByteArray stored;
        const QString key = AbstractCredentials::keychainKey(acc->url().toString(), QLatin1String(alice), acc->id());
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QString::fromUtf8(stored), creds->password());

        // Revoked again; this time the user closes the window.
        asked.clear();
        QVERIFY(_server->model.removeAppPassword(QLatin1String(alice), creds->password()));
        nextRequestRefused(state);
        dialog = waitForWindow<WebFlowCredentialsDialog>();
        QVERIFY(dialog);
        dialog->close();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 20000);
        QCOMPARE(asked.size(), 1);
    }

    // The settings window shown over the re-login window brings the re-login
    // window back to the front, and so does a failed login. Other tests' windows
    // on the shared display may take the focus at any moment, so each step is
    // repeated until its window holds the focus; a re-login window that never
    // comes to the front still fails.
    void reloginWindowComesToTheFront()
    {
        const AccountPtr acc = account(false);
        WebFlowCredentialsDialog dialog(acc.data());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QWidget settings;
        settings.setWindowTitle(QStringLiteral("Settings"));
        const auto bringSettingsToTheFront = [&settings] {
            settings.show();
            settings.raise();
            QTRY_VERIFY((settings.activateWindow(), settings.isActiveWindow()));
        };
        bringSettingsToTheFront();
        QVERIFY(!dialog.isActiveWindow());
        const auto settingsShown = [] { emit static_cast<ProgramApplication *>(qApp)->isShowingSettingsDialog(); };
        QTRY_VERIFY((settingsShown(), dialog.isActiveWindow()));

        bringSettingsToTheFront();
        QSignalSpy caught(&dialog, &WebFlowCredentialsDialog::urlCatched);
        const auto loginFailed = [&dialog] {
            dialog.slotFlow2AuthResult(Flow2Auth::Error, QStringLiteral("The server is on fire"), QString(), QString());
        };
        QTRY_VERIFY((loginFailed(), dialog.isActiveWindow()));
        QVERIFY(caught.isEmpty());
        dialog.close();
    }

    void reloginStaysOnTheAccountsServer()
    {
        // The poll answers a server of another origin: the live account stays put.
        DevServer::HttpServer other(&_server->server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const QByteArray elsewhere = QJsonDocument(QJsonObject{{QStringLiteral("server"), QString::fromLatin1(other.baseUrl())},
                                                       {QStringLiteral("loginName"), QLatin1String(alice)},
                                                       {QStringLiteral("appPassword"), QStringLiteral("stolen")}})
                                         .toJson();
        _server->addFault("POST", QStringLiteral("/index.php/login/v2/poll"), 200, elsewhere);
        const AccountPtr acc = account(false);
        WebFlowCredentialsDialog dialog(acc.data());
        QSignalSpy caught(&dialog, &WebFlowCredentialsDialog::urlCatched);
        dialog.show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.flow2AuthWidget()->flow(), 20000);
        dialog.flow2AuthWidget()->flow()->setTickInterval(tick);
        QTRY_COMPARE_WITH_TIMEOUT(dialog.flow2AuthWidget()->form().errorLabel->text().contains(QStringLiteral("does not belong")), true, 20000);
        QVERIFY(caught.isEmpty());
        QCOMPARE(acc->url(), _server->url());
        QSignalSpy closed(&dialog, &WebFlowCredentialsDialog::onClose);
        dialog.close();
        QCOMPARE(closed.size(), 1);
        QVERIFY(!dialog.flow2AuthWidget());
    }
};

int main(int argc, char **argv)
{
    ProgramApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestBrowserLogin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_browser_login.moc"
