#pragma once
// One fetch of an account's server notifications, conditional on the ETag the
// account state remembers: hands over all notifications and the incoming
// calls younger than two minutes, then deletes itself.

#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>
#include <optional>

namespace FRW {

class JsonApiJob;

class ServerNotificationHandler : public QObject
{
    Q_OBJECT
public:
    static constexpr char notificationsPath[] = "ocs/v2.php/apps/notifications/api/v2/notifications";
    static constexpr char accountStateProperty[] = "fr_account_state";
    // A call counts as incoming while it is younger than this (s).
    static constexpr qint64 callAgeLimitSecs = 120;

    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);

    // Tests bring their own "now" for the age of calls.
    void setClock(std::shared_ptr<AccountStateClock> clock) { _clock = std::move(clock); }

    // False when nothing was sent; the handler has then scheduled its deletion
    // and emits nothing.
    bool startFetchNotifications();

    // Whether a call notification of this date still rings at now.
    static bool isRecentCall(const QDateTime &callTime, const QDateTime &now);
    // One element of the notifications reply as a feed entry with its reply
    // and dismiss actions. A call that still rings at now is also handed out
    // as the server sent it, without the reply action.
    static Activity notificationFromJson(
        const QJsonObject &json, const AccountPtr &account, const QDateTime &now, std::optional<Activity> *incomingCall);

signals:
    void newNotificationList(const FRW::ActivityList &notifications);
    void newIncomingCallsList(const FRW::ActivityList &calls);
    void jobFinished();

public slots:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    AccountState *accountStateOf(QObject *job) const;
    void finish();

    QPointer<JsonApiJob> _notificationJob;
    QPointer<AccountState> _accountState;
    std::shared_ptr<AccountStateClock> _clock;
};

}
