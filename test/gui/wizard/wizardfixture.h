#pragma once
// The account wizard's world: the program's settings in a folder of the
// test's own, a home folder of its own (where the wizard proposes the sync
// folder), the development server with alice on loopback HTTP, the folder
// manager as the program holds it, and a launcher that records the links the
// wizard opens in the browser instead of starting one.

#include "guifixture.h"

#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folderwiring.h"
#include "gui/guiutility.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "testutils/testutils.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

namespace WizardTest {

using namespace FRW;

// The messages logged meanwhile, for the warnings the program only logs.
using LogCapture = TestUtils::MessageCollector;

// The application's side of the launcher: the slot it reports to.
class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<int> results;
public slots:
    void slotFerrowWizardDone(int result) { results.append(result); }
};

struct Fixture
{
    GuiTest::ProgramFolders program;
    QTemporaryDir home;
    GuiTest::Server server;
    std::unique_ptr<FolderMan> folderMan = std::make_unique<FolderMan>();
    std::unique_ptr<FolderManWiring> wiring = std::make_unique<FolderManWiring>(folderMan.get());
    QList<QUrl> opened; // what the wizard asked the browser to open

    QString brandedServer = Theme::instance()->overrideServerUrl();
    bool brandedForced = Theme::instance()->forceOverrideServerUrl();

    Fixture()
    {
        // The product's branding fixes its server: here the development server.
        Theme::instance()->setOverrideServerUrl(server.url().toString());
        Theme::instance()->setForceOverrideServerUrl(true);
        qputenv("HOME", home.path().toLocal8Bit());
        Utility::setUrlLauncher([this](const QUrl &url) {
            opened.append(url);
            return true;
        });
    }

    ~Fixture()
    {
        Theme::instance()->setOverrideServerUrl(brandedServer);
        Theme::instance()->setForceOverrideServerUrl(brandedForced);
        Utility::setUrlLauncher({});
        AccountWizardController::setFolderChooser({});
        FolderManWiring::shutdown();
        wiring.reset();
        folderMan.reset();
        AccountManager::instance()->shutdown();
    }

    // The login page the browser was sent to, once it was.
    QUrl waitForLoginPage()
    {
        return QTest::qWaitFor([this] { return !opened.isEmpty(); }, 20000) ? opened.last() : QUrl();
    }

    // What the user does in the browser: logs in as alice on the login page.
    bool grantLogin(const QUrl &loginPage)
    {
        const QString token = loginPage.path().section(QLatin1Char('/'), -1);
        return server.server.grantLogin(token, QLatin1String(GuiTest::alice));
    }

    // From the server address through the browser login to the sync options.
    bool logInThroughBrowser(AccountWizardController &wizard)
    {
        wizard.setServerUrl(server.url().toString());
        wizard.submitServerUrl();
        const QUrl page = waitForLoginPage();
        if (page.isEmpty() || !grantLogin(page)) {
            qWarning() << "No login page to grant:" << page << "step" << wizard.currentStep() << "error" << wizard.errorText();
            return false;
        }
        wizard.pollNow();
        if (!QTest::qWaitFor([&wizard] { return wizard.currentStep() == AccountWizardController::SyncOptionsStep || !wizard.errorText().isEmpty(); }, 30000)
            || wizard.currentStep() != AccountWizardController::SyncOptionsStep) {
            qWarning() << "The login did not reach the sync options: step" << wizard.currentStep() << "error" << wizard.errorText();
            return false;
        }
        return true;
    }

    QString defaultFolder() const { return home.path() + QLatin1Char('/') + Theme::instance()->defaultClientFolder(); }
};

}
