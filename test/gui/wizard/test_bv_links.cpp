// "bv://" links: what they ask for, which login servers the configured
// restriction allows, and what handling them does: an "open" link goes to the
// edit-locally manager as it is, a "login" link opens the wizard on its server
// unless an account exists.
#include "wizardfixture.h"

#include "gui/ferrowsetupwizard.h"
#include "gui/urischemehandler.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace WizardTest;

// Gives link strings to the parser and to the handler behind it. parseUri turns a link into an
// action with either a server or an error text, and already applies the server restriction, so a
// login link to a refused server comes back as invalid. handleUri acts on that outcome; its return
// value, the current wizard and the captured log show where the link went. The restriction comes
// from two places, the shared theme and the settings, so the test that changes them puts them back
// after its checks.
class TestBvLinks : public QObject
{
    Q_OBJECT

private slots:
    void linksAreParsed_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<int>("action");
        // Read for the login and invalid rows only; the open row leaves it empty and it is not
        // compared.
        QTest::addColumn<QString>("result"); // the server, or the error
        // The enum values travel as int, so the column needs no type registered with the test
        // library.
        const int invalid = int(UriSchemeHandler::UriAction::Invalid);
        const int open = int(UriSchemeHandler::UriAction::Open);
        const int login = int(UriSchemeHandler::UriAction::Login);
        // The action is matched whatever its letter case, as OPEN and Login show, while the
        // "server:" part of the path is not: SERVER: is refused two rows below.
        QTest::newRow("open in capitals") << "bv://OPEN/alice@cloud.example/Docs/a.txt?token=t0k" << open << QString();
        // The restriction applies to this row as well, so its server has to be one that the
        // program's default branding lets through.
        QTest::newRow("login") << "bv://Login/server:https://cloud.halvik-group.example" << login << "https://cloud.halvik-group.example";
        QTest::newRow("path in other letter case") << "bv://login/SERVER:https://cloud.example" << invalid
                                                   << "The login URL must use the bv://login/server:{server} path.";
        QTest::newRow("ftp server") << "bv://login/server:ftp://cloud.example" << invalid << "The login URL contains an invalid server URL.";
        QTest::newRow("https without host") << "bv://login/server:https://" << invalid << "The login URL contains an invalid server URL.";
        QTest::newRow("other action") << "bv://share/x" << invalid << "The supplied URL action is not supported.";
        QTest::newRow("other scheme") << "http://cloud.example/" << invalid << "The supplied URL does not use the supported scheme.";
        // The port 99999 is above 65535 and the host contains a space, so QUrl itself rejects the
        // text before scheme or action matter.
        QTest::newRow("not a URL") << "bv://lo gin:99999/" << invalid << "The supplied URL is invalid.";
    }

    void linksAreParsed()
    {
        QFETCH(QString, link);
        QFETCH(int, action);
        QFETCH(QString, result);
        GuiTest::ProgramFolders program;
        const auto request = UriSchemeHandler::parseUri(QUrl(link));
        QCOMPARE(int(request.action), action);
        // The link is handed back for refused requests too, not just for accepted ones.
        QCOMPARE(request.url, QUrl(link));
        if (action == int(UriSchemeHandler::UriAction::Login)) {
            QCOMPARE(request.serverUrl.toString(), result);
        } else if (action == int(UriSchemeHandler::UriAction::Invalid)) {
            QCOMPARE(request.errorMessage, result);
        }
    }

    void configuredServersRestrictLoginLinks_data()
    {
        QTest::addColumn<bool>("brandingForced");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("allowed");
        // The last entry, 7, is not an object; the rows that use the list show that it does not
        // spoil the entries before it.
        const QString list = QStringLiteral("[{\"name\": \"Main\", \"url\": \"https://cloud.example/sub\"}, {\"name\": \"Other\", \"url\": \"http://other.example\"}, 7]");
        QTest::newRow("branding not forced") << false << QString() << "https://anywhere.example" << true;
        QTest::newRow("branding: its server") << true << QString() << "https://cloud.halvik-group.example/" << true;
        QTest::newRow("branding: another server") << true << QString() << "https://anywhere.example" << false;
        QTest::newRow("list: same server written otherwise") << true << list << "HTTPS://Cloud.EXAMPLE:443/sub/?x=1#f" << true;
        QTest::newRow("list: user information ignored") << true << list << "https://bob@cloud.example/sub" << true;
        QTest::newRow("list: second entry") << true << list << "http://other.example:80/" << true;
        QTest::newRow("list: other path") << true << list << "https://cloud.example/" << false;
        QTest::newRow("list: other scheme") << true << list << "http://cloud.example/sub" << false;
        QTest::newRow("single URL") << true << "https://cloud.example" << "https://cloud.example/" << true;
        QTest::newRow("single URL, other server") << true << "https://cloud.example" << "https://evil.example" << false;
        // A setting that cannot be understood refuses the server instead of lifting the
        // restriction.
        QTest::newRow("neither list nor URL") << true << "not a server" << "https://cloud.example" << false;
        // A setting counts even when the branding forces nothing; only with an empty setting and
        // no forced branding is the first row's server let through.
        QTest::newRow("setting without forced branding") << false << "https://cloud.example" << "https://evil.example" << false;
    }

    void configuredServersRestrictLoginLinks()
    {
        QFETCH(bool, brandingForced);
        QFETCH(QString, setting);
        QFETCH(QString, server);
        QFETCH(bool, allowed);
        GuiTest::ProgramFolders program;
        Theme *theme = Theme::instance();
        // The theme is one object for the whole process, so its values are kept here and put back
        // at the end; otherwise a row's branding would reach the tests after it.
        const QString brandedBefore = theme->overrideServerUrl();
        const bool forcedBefore = theme->forceOverrideServerUrl();
        // A branding that fixes its server.
        theme->setOverrideServerUrl(QStringLiteral("https://cloud.halvik-group.example"));
        theme->setForceOverrideServerUrl(brandingForced);
        ConfigFile().setOverrideServerUrl(setting);
        QCOMPARE(UriSchemeHandler::isAllowedServerUrl(QUrl(server)), allowed);
        const auto request = UriSchemeHandler::parseUri(QUrl(QStringLiteral("bv://login/server:") + server));
        QCOMPARE(request.action == UriSchemeHandler::UriAction::Login, allowed);
        if (!allowed) {
            // A well-formed but refused server gets its own message, distinct from the one for a
            // server URL that is invalid.
            QCOMPARE(request.errorMessage, QStringLiteral("The login URL is not allowed by the configured server restriction."));
        }
        ConfigFile().setOverrideServerUrl(QString());
        theme->setOverrideServerUrl(brandedBefore);
        theme->setForceOverrideServerUrl(forcedBefore);
    }

    void loginLinkOpensTheWizardOnlyWithoutAccount()
    {
        Fixture f;
        Receiver receiver;
        QCoreApplication::instance()->setObjectName(QString()); // the links report to the application
        const QUrl link(QStringLiteral("bv://login/server:") + f.server.url().toString());
        QVERIFY(UriSchemeHandler::handleUri(link));
        QVERIFY(FerrowSetupWizard::current());
        QCOMPARE(FerrowSetupWizard::current()->controller()->serverUrl(), f.server.url().toString());
        QVERIFY(!f.waitForLoginPage().isEmpty());
        FerrowSetupWizard::current()->finish(0);
        // The wizard has to be gone before the second half, or the later check that no wizard is
        // open would find this one.
        QTRY_VERIFY(!FerrowSetupWizard::current());

        // With an account the link is refused and no wizard opens.
        AccountManager::instance()->addAccount(GuiTest::webflowAccount(f.server.url()));
        LogCapture log;
        QVERIFY(!UriSchemeHandler::handleUri(link));
        QVERIFY(!FerrowSetupWizard::current());
        QVERIFY(log.contains(QStringLiteral("Rejected login URI scheme request because this client enforces a single account.")));
    }

    void openLinkReachesTheEditLocallyManager()
    {
        GuiTest::ProgramFolders program;
        LogCapture log;
        // No token: the manager itself says so, so the link got there.
        QVERIFY(UriSchemeHandler::handleUri(QUrl(QStringLiteral("bv://OPEN/alice@cloud.example/Docs/a.txt"))));
        QVERIFY(log.contains(QStringLiteral("Invalid URL for file local editing: missing token")));
    }

    void refusedLinkIsLogged()
    {
        GuiTest::ProgramFolders program;
        LogCapture log;
        // The action is known but the path lacks "server:", so parsing fails and handleUri returns
        // false.
        QVERIFY(!UriSchemeHandler::handleUri(QUrl(QStringLiteral("bv://login/nothing"))));
        QVERIFY(log.contains(QStringLiteral("Could not handle URI scheme request:")));
    }
};

HALVIK_TEST_MAIN(TestBvLinks)
#include "test_bv_links.moc"
