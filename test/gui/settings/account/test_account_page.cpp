// The account page over loopback: the status line of every account state,
// the quota from the server's user information, connection errors shown as
// text, logging out and in, the public-share wording, removal and the
// connection settings dialog.
#include "accountpagefixture.h"

#include "common/utility.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/networksettings.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "testutils/testmain.h"

#include <QtGui/QTextDocument>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
// An account state the test puts into each state; it checks nothing itself.
class DrivenState : public AccountState
{
public:
    using AccountState::AccountState;
    // A real check would set the state from the server's answer and could overwrite the one the
    // test has just driven.
    void checkConnectivity() override { }
    void drive(State state) { setState(state); }
};

// Parses the text as rich text, as a label would: real markup disappears and entities become
// characters. A tag that was properly escaped therefore comes back as visible text, while a live
// link would leave just its caption. The error test depends on that difference.
QString plainText(const QString &html)
{
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}
}

// Drives the account page against a loopback server and reads back what its widgets say. Before
// each test and each data row, init builds a fresh fixture with a connected account and one
// folder, and cleanup tears it down. Tests of the real exchange use the fixture's account state
// and poll, since answers arrive through the event loop. Tests of wording alone wrap a separate
// account in DrivenState and set the state by hand. Widgets are found by object name, so those
// names are part of what the page must keep.
class TestAccountPage : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;

    // findChild gives null when no label has this object name, and the callers use the result
    // directly, so renaming the widget means changing the name here too.
    static QLabel *statusLine(AccountSettings &page) { return page.findChild<QLabel *>(QStringLiteral("connectLabel")); }
    static QPushButton *button(AccountSettings &page, const char *name) { return page.findChild<QPushButton *>(QLatin1String(name)); }

private slots:
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        // Uploaded before connecting, so the usage is already in place when the server is first
        // asked. The fixture removed the sample file and set a 10 GiB quota, which leaves 3 MiB
        // used, the figure the quota test expects.
        _f->put(QStringLiteral("data.bin"), QByteArray(3 * 1024 * 1024, 'd'));
        _f->connect();
    }
    // Destroying the fixture unloads the folders first and then removes the account state they
    // belong to, so the next test starts without either.
    void cleanup() { _f.reset(); }

    void statusLineOfEveryState_data()
    {
        // The enum travels as an int and is cast back in the test, so it needs no meta-type of its
        // own for the table.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        // The port is chosen at run time, so the rows carry this word and the test swaps in the
        // real address.
        const QString server = QStringLiteral("SERVER");
        // The two dots are intended: the display name ends in one and the sentence adds another.
        QTest::newRow("signed out") << int(AccountState::SignedOut) << "Signed out from SERVER as Alice A..";
        QTest::newRow("disconnected") << int(AccountState::Disconnected) << "No Halvik Zizir connection configured.";
        QTest::newRow("connected") << int(AccountState::Connected) << "Connected to SERVER as Alice A..";
        QTest::newRow("unavailable") << int(AccountState::ServiceUnavailable) << "Server SERVER is temporarily unavailable.";
        QTest::newRow("redirected") << int(AccountState::RedirectDetected)
                                    << "Server SERVER is currently being redirected, or your connection is behind a captive portal.";
        QTest::newRow("maintenance") << int(AccountState::MaintenanceMode) << "Server SERVER is currently in maintenance mode.";
        QTest::newRow("network error") << int(AccountState::NetworkError) << "Unable to connect to Halvik Zizir.";
        QTest::newRow("configuration error") << int(AccountState::ConfigurationError) << "Server configuration error: Halvik Zizir at SERVER.";
        QTest::newRow("asking credentials") << int(AccountState::AskingCredentials) << "Connecting to SERVER as Alice A. …";
        QTest::newRow("terms of service") << int(AccountState::NeedToSignTermsOfService) << "You need to accept the terms of service at SERVER.";
    }
    void statusLineOfEveryState()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        // A second account on the same server, apart from the fixture's connected one, so the real
        // connection cannot disturb the driven state.
        AccountPtr account = webflowAccount(_f->server.url());
        account->setDavDisplayName(QStringLiteral("Alice A."));
        DrivenState driven(account);
        // The page is built before the state is driven, so a state other than the starting one has
        // to reach the label through the page's own update.
        AccountSettings page(&driven);
        driven.drive(AccountState::State(state));
        text.replace(QStringLiteral("SERVER"), account->url().toString());
        QCOMPARE(plainText(statusLine(page)->text()), text);
        // A driven state brings no error text with it, so even the network error row keeps the
        // normal style.
        QCOMPARE(statusLine(page)->styleSheet(), QString());
        // Signed out is the sole row that offers logging in; the disconnected and error rows still
        // offer logging out.
        QCOMPARE(button(page, "_toggleSignInOutButton")->text(), state == AccountState::SignedOut ? QStringLiteral("Log in") : QStringLiteral("Log out"));
    }

    // The server moved for good to another origin: the page says where, and
    // the user's click moves the account there with its password.
    void serverMovedForGoodIsConfirmedOnThePage()
    {
        // Port 0 lets the system pick a free port. A different port on the same host already makes
        // a different origin.
        DevServer::HttpServer other(&_f->server.server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const QUrl otherUrl(QString::fromLatin1(other.baseUrl()));
        // The redirect keeps the status.php ending, so the new base address is what remains of the
        // target once that ending is taken off: the other server's root, without /old.
        _f->server.addFault("GET", QStringLiteral("/old/status.php"), 301, QByteArray(), {{"Location", other.baseUrl() + "/status.php"}});
        // Answered without a redirect, so of these two paths only status.php points elsewhere.
        _f->server.addFault("GET", QStringLiteral("/old/index.php/204"), 204);
        const QUrl oldUrl(_f->server.url().toString() + QStringLiteral("/old"));
        const AccountStatePtr moved(AccountManager::instance()->addAccount(webflowAccount(oldUrl)));
        AccountSettings page(moved.data());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_COMPARE_WITH_TIMEOUT(moved->state(), AccountState::RedirectDetected, 20000);
        QCOMPARE(moved->movedServerUrl(), otherUrl);
        QVERIFY2(plainText(statusLine(page)->text()).contains(QStringLiteral("has moved for good to ") + otherUrl.toDisplayString()),
            qPrintable(statusLine(page)->text()));
        QPushButton *confirm = button(page, "confirmServerMoveButton");
        QVERIFY(confirm->isVisible());
        QCOMPARE(moved->account()->url(), oldUrl); // nothing moves before the click

        QTest::mouseClick(confirm, Qt::LeftButton);
        // The state is awaited first, because the address and the button are compared once and
        // without polling.
        QTRY_COMPARE_WITH_TIMEOUT(moved->state(), AccountState::Connected, 20000);
        QCOMPARE(moved->account()->url(), otherUrl);
        QVERIFY(!confirm->isVisible());
        QVERIFY(plainText(statusLine(page)->text()).startsWith(QStringLiteral("Connected to ") + otherUrl.toString()));
        // Its password is kept under the new address for the next start.
        QByteArray stored;
        // The key is built from address, user and account id, so finding the password under this
        // key shows it was stored for the new address and not merely left under the old one.
        const QString key = AbstractCredentials::keychainKey(otherUrl.toString(), QLatin1String(alice), moved->account()->id());
        // Connecting and writing to the keychain are separate steps, so the read is repeated until
        // it succeeds.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key, &stored), QKeychain::NoError, 20000);
        QCOMPARE(QString::fromUtf8(stored), QLatin1String(aliceAppPassword));
        // The fixture's destructor removes just its own account state, so this extra one has to be
        // taken out of the manager here.
        AccountManager::instance()->removeAccountState(moved.data());
    }

    void connectedLineCarriesTheQuotaFromTheServer()
    {
        AccountSettings page(_f->state.data());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The sizes go through the same formatter the page's text is compared with, so the test
        // does not depend on how units are written.
        const QString expected = QStringLiteral("(%1 of %2 in use).")
                                     .arg(Utility::octetsToString(3 * 1024 * 1024), Utility::octetsToString(10LL * 1024 * 1024 * 1024));
        // The fixture waited for the connected state, not for the quota, so the end of the line is
        // polled until the figures appear.
        QTRY_VERIFY2_WITH_TIMEOUT(plainText(statusLine(page)->text()).endsWith(expected), qPrintable(statusLine(page)->text()), 20000);
    }

    void quotaText_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::newRow("limit") << qint64(2048) << QStringLiteral("1 KB of 2 KB in use");
        QTest::newRow("none") << qint64(0) << QString();
        QTest::newRow("not computed") << qint64(-1) << QString();
        // A total of -2 or -3 still shows the used amount but no limit, whereas 0 and -1 give no
        // text at all.
        QTest::newRow("unknown") << qint64(-2) << QStringLiteral("1 KB in use");
        QTest::newRow("unlimited") << qint64(-3) << QStringLiteral("1 KB in use");
    }
    void quotaText()
    {
        QFETCH(qint64, total);
        QFETCH(QString, text);
        // The sizes in the rows act as markers: 1024 and 2048 octets are put in as the formatter
        // writes them.
        text.replace(QStringLiteral("1 KB"), Utility::octetsToString(1024)).replace(QStringLiteral("2 KB"), Utility::octetsToString(2048));
        QCOMPARE(AccountSettings::quotaText(total, 1024), text);
    }

    void connectionErrorsAreShownAsText()
    {
        AccountSettings page(_f->state.data());
        // The entities are decoded when the XML is parsed, so the message the client receives
        // holds a literal link tag and a bare ampersand. The page has to escape it again before
        // placing it in a rich text label.
        const QByteArray body = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                "<s:exception>Sabre\\DAV\\Exception</s:exception>"
                                "<s:message>&lt;a href=\"https://evil.example/\"&gt;Click here&lt;/a&gt; &amp; more</s:message></d:error>";
        // Set after init has connected, so it is the attempt started next that meets the 500
        // answer.
        _f->server.addFault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 500, body);
        _f->state->freshConnectionAttempt();
        QTRY_COMPARE_WITH_TIMEOUT(_f->state->state(), AccountState::NetworkError, 20000);
        const QString html = statusLine(page)->text();
        // Checks the raw label text: escaping the quote or the bracket breaks this sequence, while
        // an unescaped tag would contain it.
        QVERIFY2(!html.contains(QStringLiteral("evil.example/\">")), qPrintable(html));
        // The tag must appear letter for letter, on a line of its own below the status sentence.
        QCOMPARE(plainText(html), QStringLiteral("Unable to connect to Halvik Zizir.\n<a href=\"https://evil.example/\">Click here</a> & more"));
        QCOMPARE(statusLine(page)->styleSheet(), AccountSettings::errorStyleSheet);
    }

    void logOutAndBackIn()
    {
        AccountSettings page(_f->state.data());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QPushButton *toggle = button(page, "_toggleSignInOutButton");
        QCOMPARE(toggle->text(), QStringLiteral("Log out"));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_COMPARE(_f->state->state(), AccountState::SignedOut);
        QCOMPARE(toggle->text(), QStringLiteral("Log in"));
        QVERIFY(plainText(statusLine(page)->text()).startsWith(QStringLiteral("Signed out from ")));
        // Logging in again asks for the login the sign-out forgot.
        QTest::mouseClick(toggle, Qt::LeftButton);
        // The test supplies no new login, so it waits for the state to leave signed out and does
        // not demand a connection.
        QTRY_VERIFY_WITH_TIMEOUT(_f->state->state() != AccountState::SignedOut, 20000);
        QCOMPARE(toggle->text(), QStringLiteral("Log out"));
    }

    void publicShareWording()
    {
        AccountPtr account = AccountManager::createAccount();
        // The /s/ path followed by a token makes the account count as a public share, which the
        // next check confirms before the wording is tested.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/s/Ab12Cd34").arg(_f->server.url().port())));
        QVERIFY(account->isPublicShareLink());
        DrivenState driven(account);
        AccountSettings page(&driven);
        page.show();
        // Child widgets of a page that was never shown report themselves as not visible, so this
        // check means something only because the page is shown first.
        QVERIFY(!button(page, "_toggleSignInOutButton")->isVisible());
        QCOMPARE(button(page, "_removeAccountButton")->text(), QStringLiteral("Leave share"));
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("accountActionsDescription"))->text(),
            QStringLiteral("Remove this public share connection from the client."));
        // The button is hidden, so the slot is called directly. The state must read disconnected
        // afterwards, not signed out, and the empty connectivity check keeps a connection attempt
        // from changing it.
        page.slotToggleSignInState();
        QCOMPARE(driven.state(), AccountState::Disconnected);
    }

    void removalAndConnectionSettings()
    {
        AccountSettings page(_f->state.data());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The spy has to exist before the click to catch the signal. The page hands over its
        // account state as a request, and the test goes on using both page and account afterwards.
        QSignalSpy remove(&page, &AccountSettings::removeAccountRequested);
        QTest::mouseClick(button(page, "_removeAccountButton"), Qt::LeftButton);
        QCOMPARE(remove.count(), 1);
        QCOMPARE(remove.at(0).at(0).value<AccountState *>(), _f->state.data());

        QTest::mouseClick(button(page, "connectionSettingsButton"), Qt::LeftButton);
        auto *dialog = page.findChild<QDialog *>(QStringLiteral("connectionSettingsDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Connection settings"));
        QVERIFY(dialog->findChild<NetworkSettings *>());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        // The guarded pointer turns null once the dialog is destroyed. Rejecting it must therefore
        // delete the dialog, not just hide it, and polling runs the event loop so that a deferred
        // deletion can happen.
        QPointer<QDialog> guard(dialog);
        dialog->reject();
        QTRY_VERIFY(!guard);
    }
};

HALVIK_TEST_MAIN(TestAccountPage)
#include "test_account_page.moc"
