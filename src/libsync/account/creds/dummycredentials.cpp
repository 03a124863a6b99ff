/*
 * Answers at once, without keychain or dialog: these credentials are ready from the start, accept
 * whatever reply they are shown, and report a fetch or a prompt as done before the call returns.
 */
#include "libsync/account/creds/dummycredentials.h"

#include "libsync/network/accessmanager.h"

namespace FRW {

QString DummyCredentials::authType() const
{
    return QStringLiteral("dummy");
}

QString DummyCredentials::user() const
{
    return _user;
}

QString DummyCredentials::password() const
{
    return _password;
}

QNetworkAccessManager *DummyCredentials::createQNAM() const
{
    return new AccessManager;
}

bool DummyCredentials::ready() const
{
    return true;
}

bool DummyCredentials::stillValid(QNetworkReply *)
{
    return true;
}

void DummyCredentials::askFromUser()
{
    emit asked();
}

void DummyCredentials::fetchFromKeychain(const QString &)
{
    // Set before the signal, so a directly connected slot already sees wasFetched() as true.
    _wasFetched = true;
    emit fetched();
}

void DummyCredentials::persist()
{
}

void DummyCredentials::invalidateToken()
{
}

void DummyCredentials::forgetSensitiveData()
{
}

}
