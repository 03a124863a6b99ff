// The server notification fetch: the conditional request, the ETag kept on
// the account state, and the notifications turned into feed entries with
// their reply and dismiss actions.
#include "gui/activity/servernotificationhandler.h"

#include "libsync/account/capabilities.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcServerNotification, "brimvale.gui.servernotification", QtInfoMsg)

namespace {
    // The account's scheme and host for a link without host, and its port for
    // a link without port.
    QUrl absoluteLink(const QString &link, const QUrl &accountUrl)
    {
        QUrl url(link);
        // An empty link stays empty instead of turning into the bare server address. With an
        // account on port 8443, the link "/call/abc" gets the account's scheme, host and port
        // 8443; an account URL without a port gives -1, which leaves the port unset.
        if (!url.isEmpty() && url.host().isEmpty()) {
            url.setScheme(accountUrl.scheme());
            url.setHost(accountUrl.host());
        }
        if (!url.isEmpty() && url.port() == -1) {
            url.setPort(accountUrl.port());
        }
        return url;
    }
}

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _clock(std::make_shared<AccountStateClock>())
{
    registerActivityMetaTypes();
}

// Checks that the account can be asked, then starts one conditional request whose answers arrive
// in the two slots. Each early return schedules the deletion, so a caller that gets false must
// drop the handler and not wait for jobFinished.
bool ServerNotificationHandler::startFetchNotifications()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials() || !account->credentials()->ready()) {
        deleteLater();
        return false;
    }
    if (account->capabilities().isValid() && !account->capabilities().notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return false;
    }
    _notificationJob = new JsonApiJob(account, QLatin1String(notificationsPath), this);
    connect(_notificationJob, &JsonApiJob::jsonReceived, this, &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob, &JsonApiJob::etagResponseHeaderReceived, this, &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    // The job carries the account state it was started for, and both slots read it back through
    // accountStateOf(). It is set before start(), so it is there when an answer arrives.
    _notificationJob->setProperty(accountStateProperty, QVariant::fromValue(_accountState.data()));
    // With a matching ETag the server answers 304 without a list, which
    // slotNotificationsReceived() treats as nothing new.
    _notificationJob->addRawHeader("If-None-Match", _accountState->notificationsEtagResponseHeader());
    _notificationJob->start();
    return true;
}

AccountState *ServerNotificationHandler::accountStateOf(QObject *job) const
{
    // The job's account may be gone by the time it answers: only the live
    // account this handler fetches for counts.
    AccountState *state = job ? job->property(accountStateProperty).value<AccountState *>() : nullptr;
    // The stored pointer is compared here, not dereferenced. _accountState turns null when the
    // account state is destroyed, so an old pointer no longer matches.
    return state && state == _accountState.data() ? state : nullptr;
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // Only a full answer may replace the remembered ETag. Storing one from a failed request could
    // make the next fetch end in 304 for a list that was not shown.
    if (statusCode != 200) {
        return;
    }
    qCInfo(lcServerNotification) << "New Notification ETag Response Header received " << value;
    if (AccountState *state = accountStateOf(sender())) {
        state->setNotificationsEtagResponseHeader(value);
    }
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        if (statusCode == 304) {
            qCInfo(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        } else {
            qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        }
        // No list is emitted on this path, not even an empty one, so receivers can tell a failed
        // or unchanged fetch from an empty list.
        finish();
        return;
    }
    // Every 200 answer is new: an unchanged list costs a 304 through
    // "If-None-Match", so no second gate on the ETag is needed here, and a
    // server that sends no ETag still gets its notifications shown.
    AccountState *state = accountStateOf(sender());
    const AccountPtr account = state ? state->account() : AccountPtr();
    // An answer without this array gives an empty list, and both list signals below are still
    // emitted.
    const QJsonArray data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();

    ActivityList notifications;
    ActivityList calls;
    const QDateTime now = _clock->currentDateTimeUtc();
    for (const QJsonValue &element : data) {
        // Fresh for each element, so a call can't be added again for the notification after it.
        std::optional<Activity> call;
        notifications.append(notificationFromJson(element.toObject(), account, now, &call));
        if (call) {
            calls.append(*call);
        }
    }
    emit newNotificationList(notifications);
    emit newIncomingCallsList(calls);
    finish();
}

bool ServerNotificationHandler::isRecentCall(const QDateTime &callTime, const QDateTime &now)
{
    // A missing time counts as now; a time in the future counts too.
    const qint64 ageSecs = callTime.isValid() ? callTime.secsTo(now) : 0;
    // At 119 seconds a call still counts, at 120 no longer. A future time gives a negative age and
    // passes.
    return ageSecs < callAgeLimitSecs;
}

// Starts from the entry the activity reader builds and adds what is special to notifications. The
// order matters: the rich parameters are read before the user is looked up, the call is copied
// before the reply action joins, and the dismiss action is decided last because it depends on the
// links being empty.
Activity ServerNotificationHandler::notificationFromJson(
    const QJsonObject &json, const AccountPtr &account, const QDateTime &now, std::optional<Activity> *incomingCall)
{
    Activity a = Activity::fromActivityJson(json, account);
    a._type = Activity::NotificationType;
    a._id = jsonInt64(json.value(QStringLiteral("notification_id")));

    if (json.contains(QStringLiteral("subjectRichParameters"))) {
        const QJsonObject parameters = json.value(QStringLiteral("subjectRichParameters")).toObject();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            const QJsonObject p = it.value().toObject();
            Activity::RichSubjectParameter parameter;
            parameter._type = p.value(QStringLiteral("type")).toString();
            parameter._id = p.value(QStringLiteral("id")).toString();
            parameter._name = p.value(QStringLiteral("name")).toString();
            a._subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
        }
    }
    if (json.contains(QStringLiteral("shouldNotify"))) {
        a._shouldNotify = json.value(QStringLiteral("shouldNotify")).toBool(true);
    }

    const bool isCall = a._objectType == QLatin1String("call");
    if (a._objectType == QLatin1String("chat") || isCall || a._objectType == QLatin1String("room")) {
        // For a chat, "abc123/42" gives the conversation token abc123 and the message ID 42.
        // split() returns at least one part, so first() works for an empty ID too and gives an
        // empty token.
        const QStringList parts = json.value(QStringLiteral("object_id")).toString().split(QLatin1Char('/'));
        ActivityLink reply;
        reply._label = tr("Reply");
        reply._verb = "REPLY";
        reply._primary = true;
        a._parloNotificationData._conversationToken = parts.first();
        if (a._objectType == QLatin1String("chat") && parts.size() > 1) {
            a._parloNotificationData._messageId = parts.last();
        } else {
            qCInfo(lcServerNotification) << "Replying directly to Parlo conversation" << a._parloNotificationData._conversationToken
                                         << "will not be possible because the notification doesn't contain the message ID.";
        }
        if (a._subjectRichParameters.contains(QStringLiteral("user"))) {
            // A call with a user parameter puts its reply behind the links already there. Chats,
            // rooms and calls without that parameter keep the reply in front.
            reply._primary = !isCall;
            const auto user = Activity::richParameter(a._subjectRichParameters.value(QStringLiteral("user")));
            a._parloNotificationData._userAvatar =
                (account ? account->url().toString() : QString()) + QStringLiteral("/index.php/avatar/") + user._id + QStringLiteral("/128");
        }
        // Calls are handed over as the server sent them: without the reply
        // action and with the link as the activity reader resolved it.
        if (isCall && isRecentCall(a._dateTime, now)) {
            *incomingCall = a;
        }
        if (reply._primary) {
            a._links.prepend(reply);
        } else {
            a._links.append(reply);
        }
    }

    // The reply action already fills the list for chats, calls and rooms, so they get no dismiss
    // action here; a remote share goes without one even when it has no links.
    if (a._objectType != QLatin1String("remote_share") && a._links.isEmpty()) {
        ActivityLink dismiss;
        dismiss._label = tr("Dismiss");
        dismiss._verb = "DELETE";
        dismiss._primary = true;
        a._links.append(dismiss);
    }

    if (json.contains(QStringLiteral("link"))) {
        a._link = absoluteLink(json.value(QStringLiteral("link")).toString(), account ? account->url() : QUrl());
    }
    return a;
}

void ServerNotificationHandler::finish()
{
    // deleteLater() takes effect only back in the event loop, so the handler still exists while
    // jobFinished is delivered.
    deleteLater();
    emit jobFinished();
}

}
