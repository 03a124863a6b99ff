#pragma once
// What a "bv://" link asks for, and handing it on: "open" to the
// edit-locally manager, "login" to the account wizard while no account exists.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace FRW {

class UriSchemeHandler
{
public:
    enum class UriAction {
        Invalid = 0,
        Open = 1,
        Login = 2,
    };

    struct UriRequest
    {
        UriAction action = UriAction::Invalid;
        QUrl url;
        QUrl serverUrl; // Login only
        QString errorMessage; // Invalid only
    };

    // No side effects.
    static UriRequest parseUri(const QUrl &url);
    // True when the link was handed on.
    static bool handleUri(const QUrl &url);

    // An absolute http or https URL with a host.
    static bool isValidServerUrl(const QUrl &url);
    // Whether the configured server restriction (the "overrideServerUrl"
    // setting, else a forced branding server) lets a login link use the server.
    static bool isAllowedServerUrl(const QUrl &url);
    // The form in which server URLs are compared.
    static QUrl normalizedServerUrl(const QUrl &url);
    // One URL, or a JSON array of objects with a "url" each.
    static QList<QUrl> parseServerList(const QString &text);
    static void showLinkError(const QString &message);
};

}
