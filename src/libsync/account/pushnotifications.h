#pragma once
// The push-notification client of one account as the account and its users see
// it: its signals and controls. The client itself, on a web socket, is a library
// of its own that a program registers, so that the sync library and programs
// without push (the sync driver) never load Qt WebSockets.

#include "libsync/reziviorlib.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace FRW {

class Account;

class REZIVIROR_EXPORT PushNotifications : public QObject
{
    Q_OBJECT
public:
    // Makes the client of an account; a program that wants push registers one
    // at start-up (registerWebSocketPushNotifications).
    using Factory = PushNotifications *(*)(Account *account, QObject *parent);
    // nullptr: accounts of this process have no push client.
    static void setFactory(Factory factory);
    // nullptr when no factory is registered.
    static PushNotifications *create(Account *account, QObject *parent);

    ~PushNotifications() override;

    // Starts the connection with a clean count of failed logins; keeps one that is
    // connecting or connected to the capabilities' current address.
    virtual void setup() = 0;
    virtual bool isReady() const = 0;
    virtual void setReconnectTimerInterval(uint32_t interval) = 0;
    virtual void setPingInterval(int timeoutInterval) = 0;

    static constexpr int maxAllowedFailedAuthenticationAttempts = 3;

signals:
    void ready();
    void filesChanged(FRW::Account *account);
    void fileIdsChanged(FRW::Account *account, const QList<qint64> &fileIds);
    void activitiesChanged(FRW::Account *account);
    void notificationsChanged(FRW::Account *account);
    void managedPolicyRefreshRequested(FRW::Account *account, const QString &deviceId, const QString &policyVersion);
    void managedNotificationReceived(FRW::Account *account, const QString &deviceId, const QString &title, const QString &body, const QUrl &actionUrl,
        const QString &severity);
    void authenticationFailed();
    void connectionLost();

protected:
    explicit PushNotifications(QObject *parent);
};

}
