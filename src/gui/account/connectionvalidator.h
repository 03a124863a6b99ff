#pragma once
// One check of an account's connection: proxy, redirect probe, "status.php",
// an authenticated PROPFIND of the root (which must list file ids and
// permissions), capabilities, terms of service, user info and the end-to-end
// set-up (for a connected account: status.php and the PROPFIND, or status.php
// alone). Reports exactly one status with its error texts and then deletes
// itself.

#include "libsync/account/account.h"

#include <QtCore/QExplicitlySharedDataPointer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkProxy>

class QNetworkReply;

namespace FRW {

class AccountState;
using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;
class UserInfo;

// Asks the server's terms-of-service app whether the user still has to accept
// its terms. A server without the app needs no signature.
class TermsOfServiceChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool needToSign READ needToSign NOTIFY needToSignChanged)

public:
    explicit TermsOfServiceChecker(AccountPtr account, QObject *parent = nullptr);
    explicit TermsOfServiceChecker(QObject *parent = nullptr);

    bool needToSign() const { return _needToSign; }

public slots:
    void start();

signals:
    void needToSignChanged();
    // Once per start, after needToSign has its new value.
    void done();

private slots:
    void slotServerTermsOfServiceRecieved(const QJsonDocument &reply);

private:
    void checkServerTermsOfService();
    void setNeedToSign(bool needToSign);

    AccountPtr _account;
    bool _needToSign = false;
};

class ConnectionValidator : public QObject
{
    Q_OBJECT

public:
    enum Status {
        Undefined = 0,
        Connected = 1,
        NotConfigured = 2,
        ServerVersionMismatch = 3,
        CredentialsNotReady = 4,
        CredentialsWrong = 5,
        SslError = 6,
        StatusNotFound = 7,
        StatusRedirect = 8,
        ServiceUnavailable = 9,
        MaintenanceMode = 10,
        Timeout = 11,
        NeedToSignTermsOfService = 12,
    };
    Q_ENUM(Status)

    // Every request of a check; shorter than the account state's check interval.
    static constexpr int timeoutToUseMsec = 57000;

    explicit ConnectionValidator(AccountStatePtr accountState, const QStringList &previousErrors = QStringList(), QObject *parent = nullptr);
    ~ConnectionValidator() override;

public slots:
    // The full sequence, for an account that is not connected.
    void checkServerAndAuth();
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    // For a connected account: status.php (which may say maintenance), then
    // the authenticated PROPFIND, or status.php alone.
    void checkStatusAndAuthentication();
    void checkStatus();
    // The authenticated PROPFIND alone.
    void checkAuthentication();

signals:
    void connectionResult(FRW::ConnectionValidator::Status status, const QStringList &errors);

protected slots:
    void slotCheckRedirectCostFreeUrl();
    void slotCheckServerAndAuth();
    void slotCheckRedirectCostFreeUrlFinished(int statusCode);
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess(const QVariantMap &rootProperties);
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(FRW::UserInfo *userInfo);
    void termsOfServiceCheckDone();

private:
    void checkServerCapabilities();
    void fetchUser();
    bool setAndCheckServerVersion(const QString &version);
    void reportResult(Status status);

    QStringList _previousErrors;
    QStringList _errors;
    AccountStatePtr _accountState;
    AccountPtr _account;
    TermsOfServiceChecker _termsOfServiceChecker;
    bool _isCheckingServerAndAuth = false;
    bool _statusOnly = false;
};

}
