#pragma once
// User-and-password credentials that ask the user for the password in a small
// dialog, once the server has shown that it uses Basic authentication. The
// dialog links to the page where an app password can be made.

#include "libsync/account/creds/httpcredentials.h"
#include "libsync/network/networkjobs.h"

namespace FRW {

class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT

public:
    HttpCredentialsGui() = default;
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle, const QByteArray &clientCertPassword)
        : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
    {
    }

    // Returns at once; asked() tells the outcome, ready() whether a password came.
    void askFromUser() override;

    // The rich-text hint linking to the server's app-password page; empty for old servers.
    static QString appPasswordLinkText(const AccountPtr &account);

private slots:
    void showDialog();
    void askFromUserAsync();

private:
    void authTypeFound(DetermineAuthTypeJob::AuthType type);
};

}
