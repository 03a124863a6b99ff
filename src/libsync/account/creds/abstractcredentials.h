#pragma once
// The interface every credentials class implements, and the one rule by which
// every keychain entry of the client is named.

#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QNetworkRequest>

class QNetworkAccessManager;
class QNetworkReply;

namespace FRW {

class Account;
class AbstractNetworkJob;

class REZIVIROR_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT

public:
    // A request carrying this attribute set to true goes out without the credentials' Authorization header.
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;

    explicit AbstractCredentials(QObject *parent = nullptr);

    // Remembers the owning account; credentials belong to one account for life.
    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    // A new access manager that authenticates with these credentials; the caller owns it.
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    virtual void fetchFromKeychain(const QString &appName = QString()) = 0;
    virtual void askFromUser() = 0;
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;
    // Restarts a failed job when these credentials can recover it.
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    bool wasFetched() const { return _wasFetched; }
    Account *account() const { return _account; }

    // appName empty: the process's application name at the moment of the call.
    static QString keychainKey(const QString &url, const QString &user, const QString &accountId, const QString &appName = QString());

signals:
    void fetched();
    void asked();
    void credentialsPersisted();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

}
