// An authenticating HTTP proxy on loopback between the account and the
// development server, found as the system proxy: its credentials are asked
// once in the dialog and stored (user name in the settings file, password in
// the keychain), served again without asking, also after a restart; a
// cancelled dialog refuses that proxy.
#include "guifixture.h"

#include "gui/account/proxyauthdialog.h"
#include "gui/account/proxyauthhandler.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSettings>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
constexpr char proxyUser[] = "pat";
// Also searched for in the log and the settings file, so it has to be a text that would not turn
// up there by chance.
constexpr char proxyAuthPassword[] = "proxy&secret";
}

// The tests share one server, one proxy and the stored settings, and they build on each other in
// the order of declaration: the refusal comes while nothing is stored, the next test stores the
// credentials, and the restart test reads them back.
class TestProxyAuthentication : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    Server _server;
    // Takes the address of the server declared above it, so the two members must keep this order.
    DevServer::HttpServer _proxy{&_server.server};
    QTimer _answerer;
    // Tells answer() whether to fill in the form or to cancel; set it before adding an account.
    bool _accept = true;
    // Counts the calls of answer(). Tests set it to 0 first and then compare it to prove how often
    // the user was asked.
    int _shown = 0;
    // Made after the test framework installed its own message handler.
    std::unique_ptr<TestUtils::MessageCollector> _log;

    // Names the proxy in the dialog, the settings and the keychain. The port is known only once
    // the proxy listens, so the key is of no use before that.
    QString proxyKey() const { return QStringLiteral("127.0.0.1:%1").arg(_proxy.serverPort()); }

    // Called by the timer while a test waits. A failed check returns with the dialog still open,
    // so the next tick calls this again and the count goes on rising.
    void answer(ProxyAuthDialog *dialog)
    {
        ++_shown;
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Proxy authentication required"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("proxyAddress"))->text(), proxyKey());
        auto *user = dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit"));
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        QVERIFY(user->text().isEmpty() && password->text().isEmpty());
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        if (!_accept) {
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            return;
        }
        QTest::keyClicks(user, QLatin1String(proxyUser));
        QTest::keyClicks(password, QLatin1String(proxyAuthPassword));
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }

    // With a handler given, the account's proxy questions go to it instead of the shared instance;
    // if both stayed connected, both would react. The swap comes before the account is added,
    // because adding it starts the connection. The caller keeps ownership of the handler.
    AccountStatePtr addAccount(ProxyAuthHandler *handler = nullptr)
    {
        const AccountPtr account = webflowAccount(_server.url());
        if (handler) {
            // A handler with nothing in memory: the program after a restart.
            disconnect(account.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(), nullptr);
            connect(account.data(), &Account::proxyAuthenticationRequired, handler, &ProxyAuthHandler::handleProxyAuthenticationRequired);
        }
        return AccountStatePtr(AccountManager::instance()->addAccount(account));
    }

private slots:
    void initTestCase()
    {
        _log = std::make_unique<TestUtils::MessageCollector>();
        _proxy.setProxyCredentials(QLatin1String(proxyUser), QLatin1String(proxyAuthPassword));
        // Port 0 lets the system pick a free port, so the environment variable can be set only
        // after this line.
        QVERIFY(_proxy.listen(QHostAddress::LocalHost, 0));
        // The operating system's proxy for every URL.
        qputenv("http_proxy", "http://" + proxyKey().toLatin1());
        // An exception for loopback addresses on the test machine would otherwise lead requests
        // past the proxy.
        qunsetenv("no_proxy");

        _answerer.setInterval(20);
        // Polls the top-level windows because the handler opens its dialog by itself and the test
        // holds no pointer to it. Only visible dialogs count, so one that was answered and hidden
        // but not yet deleted is not answered twice.
        connect(&_answerer, &QTimer::timeout, this, [this] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                if (auto *dialog = qobject_cast<ProxyAuthDialog *>(widget); dialog && dialog->isVisible()) {
                    answer(dialog);
                }
            }
        });
        _answerer.start();
    }

    void cleanup() { AccountManager::instance()->shutdown(); }

    void cleanupTestCase()
    {
        // The collector has run since initTestCase(), so this covers the messages of the whole
        // run: the proxy password may not appear in a single line.
        for (const QString &line : _log->messages()) {
            QVERIFY2(!line.contains(QLatin1String(proxyAuthPassword)), qPrintable(line));
        }
    }

    void cancelRefusesTheProxy()
    {
        // A handler of its own keeps the refusal out of the shared instance, which the next test
        // needs to ask again.
        ProxyAuthHandler handler;
        _accept = false;
        _shown = 0;
        const AccountStatePtr state = addAccount(&handler);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NetworkError, 30000);
        QCOMPARE(_shown, 1);
        // No request got through to the server. The server's record spans all tests, so this holds
        // only while this test runs before those that connect.
        QVERIFY(_server.requests("GET", QStringLiteral("/status.php")).isEmpty());

        // The next request through that proxy fails at once.
        const int refusals = _proxy.proxyRefusals();
        state->freshConnectionAttempt();
        QTRY_VERIFY_WITH_TIMEOUT(_proxy.proxyRefusals() > refusals, 30000);
        // Waits until the second attempt has failed too; only then does an unchanged dialog count
        // show that the refusal was remembered.
        QTRY_COMPARE_WITH_TIMEOUT(state->retryCount(), 2, 30000);
        QCOMPARE(_shown, 1);
    }

    void credentialsAreAskedOnceAndStored()
    {
        _accept = true;
        _shown = 0;
        const AccountStatePtr first = addAccount();
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), AccountState::Connected, 30000);
        QCOMPARE(_shown, 1);
        QVERIFY(_proxy.proxyRefusals() > 0);
        QVERIFY(!_server.requests("GET", QStringLiteral("/status.php")).isEmpty());

        // Opens the settings file directly, so what is checked is the stored state and not
        // something the handler holds in memory.
        QSettings settings(_folders.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Proxy/Credentials/") + proxyKey() + QStringLiteral("/username")).toString(),
            QLatin1String(proxyUser));
        QVERIFY(!_folders.settingsText().contains(proxyAuthPassword));
        QByteArray stored;
        QCOMPARE(readKeychain(proxyKey() + QStringLiteral("/password"), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray(proxyAuthPassword));

        // Another account behind the same proxy gets them without a question.
        const AccountStatePtr second = addAccount();
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), AccountState::Connected, 30000);
        QCOMPARE(_shown, 1);
    }

    void storedCredentialsServeAfterARestart()
    {
        // Starts with nothing in memory and relies on what the test before it stored; run alone,
        // it would meet the dialog.
        ProxyAuthHandler restarted;
        _shown = 0;
        const AccountStatePtr state = addAccount(&restarted);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(_shown, 0);
        QVERIFY(_log->contains(QStringLiteral("from keychain")));
    }

    void dialogFormIsResetForEachQuestion()
    {
        // The timer would otherwise find the dialog shown here and fill it in. It is not started
        // again, so a later test that needs answers has to do that itself.
        _answerer.stop();
        ProxyAuthDialog dialog;
        auto *user = dialog.findChild<QLineEdit *>(QStringLiteral("usernameEdit"));
        QTest::keyClicks(user, QStringLiteral("typed"));
        QTest::keyClicks(dialog.findChild<QLineEdit *>(QStringLiteral("passwordEdit")), QStringLiteral("typed"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.reset();
        QVERIFY(dialog.username().isEmpty() && dialog.password().isEmpty());
        // Asks the dialog for its own focus child, which does not depend on the window being the
        // active one on the desktop.
        QCOMPARE(dialog.focusWidget(), user);
    }
};

HALVIK_TEST_MAIN(TestProxyAuthentication)
#include "test_proxy_authentication.moc"
