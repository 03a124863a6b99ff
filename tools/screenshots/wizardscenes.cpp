// The wizard is opened through its launcher and driven through its
// controller to the page of each scene against the development server.
#include "wizardscenes.h"

#include "gui/ferrowsetupwizard.h"
#include "gui/guiutility.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "libsync/config/theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <functional>
#include <iostream>

using namespace FRW;

namespace {

bool settleWizardPage(const std::function<bool()> &done, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const QDeadlineTimer pause(600);
    while (!pause.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}


}

QStringList wizardSceneNames()
{
    return {QStringLiteral("account-wizard-server"), QStringLiteral("account-wizard-browser-login"), QStringLiteral("account-wizard-password"),
        QStringLiteral("account-wizard-sync-options"), QStringLiteral("account-wizard-secure-connection")};
}

bool captureWizardScene(DevServer::Server &server, const QUrl &http, const QUrl &https, const QString &scene, const QString &file)
{
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    QList<QUrl> opened;
    Utility::setUrlLauncher([&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });

    FerrowSetupWizard::runWizard(nullptr, nullptr, nullptr, false);
    FerrowSetupWizard *wizard = FerrowSetupWizard::current();
    QQuickWindow *window = wizard ? wizard->window() : nullptr;
    bool ready = window != nullptr;
    if (ready) {
        AccountWizardController *controller = wizard->controller();
        using Step = AccountWizardController::Step;
        if (scene == QLatin1String("account-wizard-server")) {
            controller->setServerUrl(QStringLiteral("https://cloud.example.org"));
            ready = settleWizardPage([] { return true; });
        } else if (scene == QLatin1String("account-wizard-browser-login")) {
            controller->setServerUrl(http.toString());
            controller->submitServerUrl();
            ready = settleWizardPage([controller] { return controller->currentStep() == Step::BrowserAuthStep && controller->authPolling(); });
        } else if (scene == QLatin1String("account-wizard-password")) {
            Theme::instance()->setForceBasicAuth(true);
            controller->setServerUrl(http.toString());
            controller->submitServerUrl();
            ready = settleWizardPage([controller] { return controller->currentStep() == Step::BasicAuthStep; });
            controller->setBasicAuthUser(QStringLiteral("alice"));
            Theme::instance()->setForceBasicAuth(false);
        } else if (scene == QLatin1String("account-wizard-sync-options")) {
            controller->setServerUrl(http.toString());
            controller->submitServerUrl();
            settleWizardPage([&opened] { return !opened.isEmpty(); });
            if (!opened.isEmpty()) {
                server.grantLogin(opened.last().path().section(QLatin1Char('/'), -1), QStringLiteral("alice"));
                controller->pollNow();
            }
            ready = settleWizardPage([controller, window] {
                return controller->currentStep() == Step::SyncOptionsStep && window->height() == 520 && !controller->avatarUrl().isEmpty();
            });
        } else if (scene == QLatin1String("account-wizard-secure-connection")) {
            // The user does not trust the server's certificate.
            QTimer refuse;
            QObject::connect(&refuse, &QTimer::timeout, [] {
                const auto widgets = QApplication::topLevelWidgets();
                for (QWidget *widget : widgets) {
                    if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible()) {
                        dialog->reject();
                    }
                }
            });
            refuse.start(50);
            bool failed = false;
            QObject::connect(controller, &AccountWizardController::secureConnectionFailed, [&failed] { failed = true; });
            controller->setServerUrl(https.toString());
            controller->submitServerUrl();
            ready = settleWizardPage([&failed] { return failed; });
        } else {
            ready = false;
        }
    }
    bool saved = false;
    if (ready) {
        saved = window->grabWindow().save(file);
        std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    } else {
        std::cout << "scene did not come up: " << qPrintable(scene) << std::endl;
    }
    if (FerrowSetupWizard::current()) {
        FerrowSetupWizard::current()->finish(0);
    }
    settleWizardPage([] { return !FerrowSetupWizard::current(); }, 5000);
    Utility::setUrlLauncher({});
    qputenv("HOME", savedHome);
    return saved;
}
