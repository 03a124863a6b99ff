#pragma once
// What a "bv://" link asks for, and handing it on: "open" to the
// edit-locally manager, "login" to the account wizard while no account exists.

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
};

}
