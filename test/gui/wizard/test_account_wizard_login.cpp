// The account wizard from a server address to a syncing folder, as a new user
// goes through it: the browser login against the development server over
// loopback HTTP, the sync folder proposed in the home folder, the account
// registered with its app password in the keychain, files going both ways,
// and a restart that logs in with the stored password without asking.
#include "wizardfixture.h"

#include "gui/creds/webflowcredentials.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace FRW;
using namespace WizardTest;

class TestAccountWizardLogin : public QObject
{
    Q_OBJECT

private slots:
    void newUserEndsWithASyncingFolder()
    {
        Fixture f;
        auto wizard = std::make_unique<AccountWizardController>();
        QSignalSpy finished(wizard.get(), &AccountWizardController::finished);

        // The address as typed: the wizard finds the server and opens the login page.
        wizard->setServerUrl(f.server.url().toString() + QStringLiteral("/index.php"));
        wizard->submitServerUrl();
        const QUrl page = f.waitForLoginPage();
        QVERIFY2(page.toString().startsWith(f.server.url().toString() + QStringLiteral("/index.php/login/v2/flow/")), qPrintable(page.toString()));
        QCOMPARE(wizard->currentStep(), AccountWizardController::BrowserAuthStep);
        QTRY_VERIFY_WITH_TIMEOUT(wizard->authPolling(), 20000);
        QCOMPARE(wizard->loginUrl(), page);

        QVERIFY(f.grantLogin(page));
        wizard->pollNow();
        QTRY_COMPARE_WITH_TIMEOUT(wizard->currentStep(), AccountWizardController::SyncOptionsStep, 30000);
        QCOMPARE(wizard->userDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(wizard->serverDisplayName(), QStringLiteral("127.0.0.1"));
        QCOMPARE(wizard->syncMode(), AccountWizardController::SyncEverything);
        QCOMPARE(wizard->localSyncFolder(), f.defaultFolder());
        QTRY_VERIFY_WITH_TIMEOUT(wizard->syncEverythingDescription().startsWith(QStringLiteral("Will require ")), 20000);
        QVERIFY(wizard->canFinish());
        QVERIFY(AccountManager::instance()->accounts().isEmpty()); // nothing registered before "Done"

        wizard->finish();
        QVERIFY(GuiTest::waitFor(finished, 30000));
        QCOMPARE(finished.first().first().toInt(), 1);
        QCOMPARE(wizard->currentStep(), AccountWizardController::CompletedStep);

        // Registered and saved, with its folder.
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        QCOMPARE(account->url(), f.server.url());
        QCOMPARE(account->davUser(), QStringLiteral("alice"));
        const QByteArray settings = f.program.settingsText();
        QVERIFY2(settings.contains("webflow_user=alice"), settings.constData());
        QVERIFY(settings.contains(QByteArray(QByteArray("localPath=") + f.defaultFolder().toUtf8() + '/')));
        QCOMPARE(f.folderMan->map().size(), 1);
        Folder *folder = f.folderMan->map().first();

        // The app password the browser login gave is in the keychain, under the account's id.
        const QString appPassword = account->credentials()->password();
        QVERIFY(!appPassword.isEmpty());
        QByteArray stored;
        const QString key = AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice"), account->id());
        QCOMPARE(GuiTest::readKeychain(key, &stored), QKeychain::NoError);
        QCOMPARE(QString::fromUtf8(stored), appPassword);

        // Files go both ways.
        const QString local = folder->path();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("hello.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        {
            QFile file(local + QStringLiteral("from-here.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("written here");
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.server.model.node(QLatin1String(GuiTest::alice), QStringLiteral("from-here.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        f.server.model.putFile(QLatin1String(GuiTest::alice), QStringLiteral("from-there.txt"), "written there", QDateTime::currentSecsSinceEpoch());
        f.folderMan->scheduleAllFolders();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("from-there.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);

        // A restart reads the password back and connects without asking.
        int asked = 0;
        WebFlowCredentials::setReloginDialogFactory([&asked](Account *) -> WebFlowReloginDialog * {
            ++asked;
            return nullptr;
        });
        FolderManWiring::shutdown();
        f.wiring.reset();
        f.folderMan.reset();
        AccountManager::instance()->shutdown();
        wizard.reset();
        QCOMPARE(AccountManager::instance()->restore(false), AccountManager::AccountsRestoreSuccess);
        const AccountStatePtr state = AccountManager::instance()->accounts().first();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(state->account()->credentials()->password(), appPassword);
        QCOMPARE(asked, 0);
        WebFlowCredentials::setReloginDialogFactory({});
    }

    // The poll names the server under another origin (here another port of
    // the same server): the new account is set up there, its user checked
    // and its files listed at that address.
    void browserLoginTakesTheServerThePollNames()
    {
        Fixture f;
        DevServer::HttpServer other(&f.server.server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const QString otherUrl = QString::fromLatin1(other.baseUrl());
        f.server.model.addAppPassword(QLatin1String(GuiTest::alice), QStringLiteral("moved-app-password"));
        const QByteArray moved = QJsonDocument(QJsonObject{{QStringLiteral("server"), otherUrl},
                                                   {QStringLiteral("loginName"), QLatin1String(GuiTest::alice)},
                                                   {QStringLiteral("appPassword"), QStringLiteral("moved-app-password")}})
                                     .toJson();
        f.server.addFault("POST", QStringLiteral("/index.php/login/v2/poll"), 200, moved);

        AccountWizardController wizard;
        QVERIFY(f.logInThroughBrowser(wizard));
        QCOMPARE(wizard.account()->url(), QUrl(otherUrl));
        QCOMPARE(wizard.serverUrl(), QUrl(otherUrl).toString());
        QCOMPARE(wizard.account()->credentials()->password(), QStringLiteral("moved-app-password"));
        // The account check went to the address the server named.
        const auto checks = f.server.requests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"));
        QVERIFY(!checks.isEmpty());
        QCOMPARE(checks.last().header("Host"), QUrl(otherUrl).authority().toLatin1());
    }

    // "Set up later": the account alone, with its password, and no folder.
    void setUpLaterRegistersTheAccountWithoutAFolder()
    {
        Fixture f;
        AccountWizardController wizard;
        QSignalSpy finished(&wizard, &AccountWizardController::finished);
        QVERIFY(f.logInThroughBrowser(wizard));
        wizard.skipFolderConfiguration();
        QVERIFY(GuiTest::waitFor(finished, 20000));
        QCOMPARE(finished.first().first().toInt(), 1);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QVERIFY(f.folderMan->map().isEmpty());
        QVERIFY(!QFileInfo::exists(f.defaultFolder()));
    }

    void setUpLaterWithoutAnAccountEndsWithZero()
    {
        Fixture f;
        AccountWizardController wizard;
        QSignalSpy finished(&wizard, &AccountWizardController::finished);
        wizard.skipFolderConfiguration();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toInt(), 0);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestAccountWizardLogin)
#include "test_account_wizard_login.moc"
