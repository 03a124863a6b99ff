#include "gui/urischemehandler.h"

#include "gui/account/accountmanager.h"
#include "gui/editlocally/editlocallymanager.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/tray/systray.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcUriSchemeHandler, "brimvale.gui.urischemehandler", QtInfoMsg)

namespace {
    bool isValidServerUrl(const QUrl &url)
    {
        return url.isValid() && !url.isRelative() && !url.host(QUrl::FullyDecoded).isEmpty()
            && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    }

    void showLinkError(const QString &message)
    {
        if (auto *tray = Systray::instance()) {
            tray->showMessage(QCoreApplication::translate("UriSchemeHandler", "Could not handle link"), message, QSystemTrayIcon::Warning);
        }
    }
}

UriSchemeHandler::UriRequest UriSchemeHandler::parseUri(const QUrl &url)
{
    UriRequest request;
    request.url = url;
    if (!url.isValid()) {
        request.errorMessage = QStringLiteral("The supplied URL is invalid.");
        return request;
    }
    if (url.scheme() != QLatin1String("bv")) {
        request.errorMessage = QStringLiteral("The supplied URL does not use the supported scheme.");
        return request;
    }
    const QString action = url.host(QUrl::FullyDecoded).toCaseFolded();
    if (action == QLatin1String("open")) {
        request.action = UriAction::Open;
        return request;
    }
    if (action != QLatin1String("login")) {
        request.errorMessage = QStringLiteral("The supplied URL action is not supported.");
        return request;
    }
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(QLatin1String("/server:"))) {
        request.errorMessage = QStringLiteral("The login URL must use the bv://login/server:{server} path.");
        return request;
    }
    const QUrl server(path.mid(8), QUrl::TolerantMode);
    if (!isValidServerUrl(server)) {
        request.errorMessage = QStringLiteral("The login URL contains an invalid server URL.");
        return request;
    }
    request.action = UriAction::Login;
    request.serverUrl = server;
    return request;
}

bool UriSchemeHandler::handleUri(const QUrl &url)
{
    const UriRequest request = parseUri(url);
    switch (request.action) {
    case UriAction::Open:
        EditLocallyManager::instance()->handleRequest(request.url);
        return true;
    case UriAction::Login:
        if (!AccountManager::instance()->accounts().isEmpty()) {
            qCWarning(lcUriSchemeHandler) << "Rejected login URI scheme request because this client enforces a single account.";
            showLinkError(QCoreApplication::translate("UriSchemeHandler", "Adding another account is not allowed in this client."));
            return false;
        }
        FerrowSetupWizard::runWizard(QCoreApplication::instance(), "slotFerrowWizardDone(int)", nullptr, false);
        return true;
    case UriAction::Invalid:
        break;
    }
    qCWarning(lcUriSchemeHandler) << "Could not handle URI scheme request:" << request.errorMessage;
    showLinkError(request.errorMessage);
    return false;
}

}
