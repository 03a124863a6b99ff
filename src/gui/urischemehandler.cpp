/*
 * Decides what a link asks for and starts it. handleUri() lets parseUri() sort the link into open,
 * login or invalid, then hands it to the matching component or shows a tray message. A login link
 * must name a well-formed server that also passes the configured restriction. That restriction is
 * read afresh for each check, and both sides are normalised before they are compared.
 */
#include "gui/urischemehandler.h"

#include "gui/account/accountmanager.h"
#include "gui/editlocally/editlocallymanager.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/tray/systray.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcUriSchemeHandler, "brimvale.gui.urischemehandler", QtInfoMsg)

bool UriSchemeHandler::isValidServerUrl(const QUrl &url)
{
    // QUrl lower-cases the scheme when parsing, so these comparisons also accept "HTTPS".
    return url.isValid() && !url.isRelative() && !url.host(QUrl::FullyDecoded).isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

void UriSchemeHandler::showLinkError(const QString &message)
{
    // Without a tray the message is dropped; handleUri() logs its failures separately.
    if (auto *tray = Systray::instance()) {
        tray->showMessage(QCoreApplication::translate("UriSchemeHandler", "Could not handle link"), message, QSystemTrayIcon::Warning);
    }
}

QUrl UriSchemeHandler::normalizedServerUrl(const QUrl &url)
{
    // Uses the account wizard's own normalisation, so links and wizard agree on when two URLs mean
    // the same server.
    return AccountWizardController::normalizedUrlForComparison(url);
}

QList<QUrl> UriSchemeHandler::parseServerList(const QString &text)
{
    QList<QUrl> servers;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A plain URL is not valid JSON, so it lands here and becomes a list of one. Text that is
    // neither an array nor a usable URL gives an empty list.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        const QUrl single(text, QUrl::TolerantMode);
        if (isValidServerUrl(single)) {
            servers.append(single);
        }
        return servers;
    }
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        // An entry that is no object, or has no "url" string, yields an empty URL and is left out
        // without affecting the others.
        const QUrl url(value.toObject().value(QLatin1String("url")).toString(), QUrl::TolerantMode);
        if (isValidServerUrl(url)) {
            servers.append(url);
        }
    }
    return servers;
}

bool UriSchemeHandler::isAllowedServerUrl(const QUrl &url)
{
    const QString setting = ConfigFile().overrideServerUrl();
    QList<QUrl> candidates;
    // A non-empty setting replaces the branding list altogether. If no usable server can be read
    // from it, the candidates stay empty and every login link is refused, not allowed.
    if (setting.isEmpty()) {
        const Theme *theme = Theme::instance();
        // A branding server that is not forced is only a suggestion and restricts nothing.
        if (theme->overrideServerUrl().isEmpty() || !theme->forceOverrideServerUrl()) {
            return true;
        }
        candidates = parseServerList(theme->overrideServerUrl());
    } else {
        candidates = parseServerList(setting);
    }
    const QUrl wanted = normalizedServerUrl(url);
    return std::any_of(candidates.cbegin(), candidates.cend(), [&wanted](const QUrl &candidate) { return normalizedServerUrl(candidate) == wanted; });
}

UriSchemeHandler::UriRequest UriSchemeHandler::parseUri(const QUrl &url)
{
    // The action starts as Invalid, so each early return below needs to set only its message.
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
        // Nothing after the host is checked here; the whole link goes on to the edit-locally
        // manager.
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
    // The prefix "/server:" is eight characters long, so what remains is the server's URL, already
    // percent-decoded by path().
    const QUrl server(path.mid(8), QUrl::TolerantMode);
    if (!isValidServerUrl(server)) {
        request.errorMessage = QStringLiteral("The login URL contains an invalid server URL.");
        return request;
    }
    // Comes after the validity check, so only an absolute http or https URL with a host is
    // compared with the restriction.
    if (!isAllowedServerUrl(server)) {
        request.errorMessage = QStringLiteral("The login URL is not allowed by the configured server restriction.");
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
        // The link itself was valid, so errorMessage is empty and this refusal brings its own
        // text. One existing account is enough to refuse, even for the same server.
        if (!AccountManager::instance()->accounts().isEmpty()) {
            qCWarning(lcUriSchemeHandler) << "Rejected login URI scheme request because this client enforces a single account.";
            showLinkError(QCoreApplication::translate("UriSchemeHandler", "Adding another account is not allowed in this client."));
            return false;
        }
        // The slot is given by name and looked up at run time on the application object; renaming
        // it there would still compile but break this connection.
        FerrowSetupWizard::runWizardForLoginFlow(QCoreApplication::instance(), SLOT(slotFerrowWizardDone(int)), request.serverUrl, nullptr);
        return true;
    case UriAction::Invalid:
        // Leaves the switch for the shared error report below, which uses the message set by
        // parseUri().
        break;
    }
    qCWarning(lcUriSchemeHandler) << "Could not handle URI scheme request:" << request.errorMessage;
    showLinkError(request.errorMessage);
    return false;
}

}
