// The tray user's server notifications: fetching them, desktop notifications
// and what is remembered of them, notification actions, incoming calls,
// quota warnings and the notices the client raises itself.
#include "gui/tray/user.h"
#include "gui/tray/user_p.h"

#include "gui/account/accountmanager.h"
#include "gui/activity/notificationconfirmjob.h"
#include "gui/activity/servernotificationhandler.h"
#include "gui/folders/folder.h"
#include "libsync/config/configfile.h"
#include "libsync/config/logger.h"
#include "libsync/e2e/clientsideencryption.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

#include <cmath>

namespace FRW {

using UserDetail::negatedHashId;

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // Names of the properties slotSendNotificationRequest puts on its job.
    // slotNotificationRequestFinished reads the activity back from the job when the answer
    // arrives, so both ends must use the same name.
    constexpr char activityRowProperty[] = "activityRow";
    constexpr char activityProperty[] = "activity";


    // The sample call of BRIMVALE_DEBUG_CALL_NOTIFICATION; false while unset.
    bool showDebugCallNotification(const AccountStatePtr &accountState)
    {
        if (!qEnvironmentVariableIsSet("BRIMVALE_DEBUG_CALL_NOTIFICATION")) {
            return false;
        }
        // Without an account no dialog can be built, yet true is returned: the caller then counts
        // the sample as done and does not try again on later refreshes.
        if (!accountState || !accountState->account()) {
            return true;
        }
        const AccountPtr account = accountState->account();
        Activity call;
        // The id comes from the current time, so samples made at different moments get different
        // ids.
        call._id = -QDateTime::currentMSecsSinceEpoch();
        call._objectType = QStringLiteral("call");
        call._subject = QStringLiteral("Sam Sample is calling you to try out the call window.");
        call._shouldNotify = true;
        call._dateTime = QDateTime::currentDateTime();
        call._accName = account->displayName();
        call._parloNotificationData._conversationToken = QStringLiteral("debug-call");
        const QString avatar = qEnvironmentVariable("BRIMVALE_DEBUG_CALL_NOTIFICATION_AVATAR_URL");
        // An avatar address from the environment wins. Otherwise one is built from the account,
        // for a user "sam" ending in /index.php/avatar/sam/128, and it stays unset while the
        // account has no URL or no user.
        if (!avatar.isEmpty()) {
            call._parloNotificationData._userAvatar = avatar;
        } else if (!account->url().isEmpty() && !account->davUser().isEmpty()) {
            call._parloNotificationData._userAvatar =
                account->url().toString() + QStringLiteral("/index.php/avatar/") + account->davUser() + QStringLiteral("/128");
        }
        ActivityLink answer;
        answer._label = QObject::tr("Answer");
        answer._link = account->url().toString();
        answer._verb = "WEB";
        answer._primary = true;
        call._links.append(answer);
        User::trayHooks().createCallDialog(call, accountState);
        return true;
    }
}

// ---- fetching ----

void User::slotRefreshNotifications()
{
    // Static, so all users share it: once one of them has handled the sample call, no other shows
    // it again in this process.
    static bool debugCallShown = false;
    if (!debugCallShown) {
        debugCallShown = showDebugCallNotification(_account);
    }
    // A confirm request still under way may be about to remove an entry, and a list fetched now
    // could still contain it. No fetch starts until slotEndNotificationRequest has brought the
    // counter back to zero.
    if (_pendingNotificationRequests != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    if (_notificationFetchRunning) {
        qCDebug(lcActivity) << "Notification fetch is already running.";
        return;
    }
    // The signals are connected before the fetch starts so that no result can be missed. The
    // return value of the start call decides whether a fetch counts as running, and while it does,
    // further refreshes return early.
    auto *handler = new ServerNotificationHandler(_account.data());
    connect(handler, &ServerNotificationHandler::newNotificationList, this, &User::slotBuildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this, &User::slotBuildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, &User::slotNotificationFetchFinished);
    _notificationFetchRunning = handler->startFetchNotifications();
}

// ---- desktop notifications ----

bool User::desktopNotificationPermitted(qint64 id)
{
    // The order matters: the look at the shown ids comes last because it may also clear them, and
    // with either setting off that memory stays untouched.
    return ConfigFile().optionalServerNotifications() && _account->isDesktopNotificationsAllowed() && !wasNotificationShown(id);
}

// Asking can change state: an outdated memory is cleared first, so an id shown long ago counts as
// new again.
bool User::wasNotificationShown(qint64 id)
{
    checkNotifiedNotifications();
    return _shownNotificationIds.contains(id);
}

// Forgets all shown ids together, not one by one, once no notification has restarted the timer for
// the set span. While single notifications keep coming within that span, even the oldest id stays
// remembered.
void User::checkNotifiedNotifications()
{
    // Before the first single notification the memory is kept.
    if (_sinceLastDesktopNotification.isValid() && _sinceLastDesktopNotification.elapsed() > shownNotificationMemoryMsecs) {
        _shownNotificationIds.clear();
    }
}

// Posts one notification unless the settings or the memory of shown ids forbid it. Recording the
// id keeps a later call with the same id silent, and restarting the timer prolongs the memory for
// the ids already in it.
void User::showDesktopNotification(const QString &title, const QString &message, qint64 notificationId)
{
    if (!desktopNotificationPermitted(notificationId)) {
        return;
    }
    _shownNotificationIds.insert(notificationId);
    Logger::instance()->postGuiLog(title, message);
    _sinceLastDesktopNotification.start();
}

// The account name is left out when there is exactly one account, as it would tell the user
// nothing. An activity with links goes into the feed before permission is checked, so its actions
// can be reached there even when no desktop notification appears. One without links is not added
// here; callers such as slotQuotaChanged add it themselves.
void User::showDesktopNotification(const Activity &activity)
{
    const QString message = AccountManager::instance()->accounts().size() == 1 ? QString() : activity._accName;
    if (!activity._links.isEmpty()) {
        _activityModel->addNotificationToActivityList(activity);
    }
    showDesktopNotification(activity._subject, message, activity._id);
}

// Shows one summary in place of several notifications. The list must not be empty, since its first
// entry supplies the account name when there are two or more accounts. If the summary is not
// permitted, no entry reaches the feed from here.
void User::showDesktopNotification(const ActivityList &activityList)
{
    const QString title = tr("%n notification(s)", nullptr, int(activityList.size()));
    if (!desktopNotificationPermitted(negatedHashId(title))) {
        return;
    }
    const QString message = AccountManager::instance()->accounts().size() < 2 ? QString() : activityList.first()._accName;
    Logger::instance()->postGuiLog(title, message);
    for (const Activity &activity : activityList) {
        // The ids are recorded one by one, not just the summary, so that
        // slotBuildNotificationDisplay can drop these same entries when the next fetch brings them
        // again.
        _shownNotificationIds.insert(activity._id);
        _activityModel->addNotificationToActivityList(activity);
    }
}

void User::showDesktopParloNotification(const Activity &activity)
{
    if (!desktopNotificationPermitted(activity._id) || !ConfigFile().showChatNotifications()) {
        return;
    }
    const ParloNotificationData &chat = activity._parloNotificationData;
    // A chat notice without a message id takes the plain route. This must come before the id is
    // recorded below: showDesktopNotification checks permission again and would stay silent if it
    // found the id already there.
    if (chat._messageId.isEmpty()) {
        showDesktopNotification(activity._subject, activity._message, activity._id);
        return;
    }
    _shownNotificationIds.insert(activity._id);
    _activityModel->addNotificationToActivityList(activity);
    trayHooks().showParloMessage(activity._subject, activity._message, chat._conversationToken, chat._messageId, _account);
    _sinceLastDesktopNotification.start();
}

// Clears entries the new list has made outdated, then filters the rest. One survivor is shown by
// itself, several as a summary, none not at all. For example, of five entries with three already
// shown and one not meant to notify, a single one is left and gets its own notification.
void User::slotBuildNotificationDisplay(const ActivityList &list)
{
    _activityModel->removeOutdatedNotifications(list);
    ActivityList kept;
    for (const Activity &activity : list) {
        if (!activity._shouldNotify) {
            qCDebug(lcActivity).nospace() << "No notification should be sent for activity with id=" << activity._id
                                          << " objectType=" << activity._objectType;
        } else if (_shownNotificationIds.contains(activity._id)) {
            qCInfo(lcActivity).nospace() << "Ignoring already notified activity with id=" << activity._id
                                         << " objectType=" << activity._objectType;
        } else {
            kept.append(activity);
        }
    }
    if (kept.size() == 1) {
        if (kept.first()._objectType == QLatin1String("chat")) {
            showDesktopParloNotification(kept.first());
        } else {
            showDesktopNotification(kept.first());
        }
    } else if (kept.size() > 1) {
        showDesktopNotification(kept);
    }
}

// Puts a notice into the feed without a desktop notification. Its id joins the same memory the
// desktop notifications use, so a repeated notice with that id is dropped while it is remembered.
void User::slotAddNotification(const Folder *folder, const Activity &activity)
{
    if (!isFolderOfThisAccount(folder) || _shownNotificationIds.contains(activity._id)) {
        return;
    }
    _shownNotificationIds.insert(activity._id);
    _activityModel->addNotificationToActivityList(activity);
}

void User::certificateMigrationChanged()
{
    // A fixed text gives the same id on each call, so repeated calls speak of one and the same
    // notice and its desktop notification is not repeated while the id is remembered.
    static const qint64 migrationNoticeId = negatedHashId(QStringLiteral("migrate-certificate"));
    Activity notice;
    notice._type = Activity::OpenSettingsNotificationType;
    notice._id = migrationNoticeId;
    notice._subject = tr("End-to-end certificate needs to be migrated to a new one");
    notice._message = tr("Trigger the migration");
    notice._dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    notice._accName = account()->displayName();
    // Taken out first in either case: when migration is still needed the notice is replaced and
    // not doubled, and when it is done the notice goes away. It carries no links, so
    // showDesktopNotification does not add it to the feed and it is added explicitly.
    _activityModel->removeActivityFromActivityList(notice);
    if (account()->e2e() && account()->e2e()->userCertificateNeedsMigration()) {
        _activityModel->addNotificationToActivityList(notice);
        showDesktopNotification(notice);
    }
}

// Builds the notice without showing it. The folder must not be null, as its account, alias and
// path are read unchecked.
Activity User::folderOverLimitActivity(const Folder *folder, const QString &folderPath, qint64 limitMb, bool syncingStopped)
{
    Activity activity;
    activity._type = Activity::NotificationType;
    activity._dateTime = QDateTime::currentDateTime();
    activity._subject = tr("The folder %1 has surpassed the set folder size limit of %2MB.").arg(folderPath).arg(limitMb);
    activity._message = tr("Would you like to stop syncing this folder?");
    activity._accName = folder->accountState()->account()->displayName();
    activity._folder = folder->alias();
    activity._file = folder->cleanPath() + QLatin1Char('/') + folderPath;
    // Derived from the full path with a fixed seed, so another notice about the same directory
    // gets the same id and can be recognised as already shown.
    activity._id = qHash(activity._file, 0);
    ActivityLink keep;
    keep._label = tr("Keep syncing");
    keep._verb = "WHITELIST_FOLDER";
    activity._links.append(keep);
    // Stopping is offered only while the directory still syncs; when it has stopped already, the
    // one choice left is to keep it.
    if (!syncingStopped) {
        ActivityLink stop;
        stop._label = tr("Stop syncing");
        stop._verb = "BLACKLIST_FOLDER";
        stop._primary = true;
        activity._links.append(stop);
    }
    return activity;
}

// ---- notification actions ----

void User::slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << accountName;
    // The match is exact and in capitals. Verbs meant for the client itself, such as "WEB", are
    // turned away here and never become a request.
    static const QList<QByteArray> allowedVerbs{"GET", "PUT", "POST", "DELETE"};
    if (!allowedVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    const AccountStatePtr state = AccountManager::instance()->account(accountName);
    if (!state) {
        return;
    }
    auto *job = new NotificationConfirmJob(state->account());
    job->setLinkAndVerb(QUrl(link), verb);
    job->setProperty(activityRowProperty, row);
    // The entry itself: rows may move before the server answers.
    if (const auto activity = _activityModel->activityAt(row)) {
        job->setProperty(activityProperty, QVariant::fromValue(*activity));
    }
    connect(job, &AbstractNetworkJob::networkError, this, &User::slotNotifyNetworkError);
    connect(job, &NotificationConfirmJob::jobFinished, this, &User::slotNotifyServerFinished);
    job->start();
    // Counted until the job reports back. As long as the count is not zero,
    // slotRefreshNotifications starts no fetch.
    ++_pendingNotificationRequests;
}

void User::slotNotifyNetworkError(QNetworkReply *reply)
{
    if (!qobject_cast<NotificationConfirmJob *>(sender())) {
        return;
    }
    // Without a reply or an HTTP status the code is 0, which slotNotificationRequestFinished
    // treats as a failure, so the entry stays visible.
    const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    slotEndNotificationRequest(code);
    qCWarning(lcActivity) << "Server notify job failed with code " << code;
}

void User::slotNotifyServerFinished(const QString &reply, int replyCode)
{
    if (!qobject_cast<NotificationConfirmJob *>(sender())) {
        return;
    }
    slotEndNotificationRequest(replyCode);
    qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
}

// Common end of both outcomes. It must be called directly from the slot that received the job's
// signal, because the next step finds the job through sender().
void User::slotEndNotificationRequest(int replyCode)
{
    // Held at zero: a negative count would also be "not zero" and would block further fetches.
    _pendingNotificationRequests = std::max(0, _pendingNotificationRequests - 1);
    slotNotificationRequestFinished(replyCode);
}

void User::slotNotificationRequestFinished(int statusCode)
{
    // Any other code, a 404 or 0 for instance, keeps the entry so that the user can try again.
    if (statusCode != 100 && statusCode != 200 && statusCode != 202) {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
        return;
    }
    qCWarning(lcActivity) << "Notification Request to Server succeeded, rebuilding list.";
    const QObject *job = sender();
    if (!job) {
        return;
    }
    // The activity was copied when the request was sent, so the right entry is removed even if its
    // row has changed since. It is missing when the row held no activity at that time.
    const QVariant activity = job->property(activityProperty);
    if (activity.isValid()) {
        _activityModel->removeActivityFromActivityList(activity.value<Activity>());
    }
}

// ---- calls ----

void User::slotBuildIncomingCallDialogs(const ActivityList &list)
{
    // An account may have no status connector; it then counts as not being in "do not disturb".
    // That status, or any one of the three settings being off, drops the whole batch, not single
    // calls.
    const auto connector = account()->userStatusConnector();
    const bool doNotDisturb = connector && connector->userStatus().state() == UserStatus::OnlineStatus::DoNotDisturb;
    const ConfigFile cfg;
    if (doNotDisturb || !cfg.optionalServerNotifications() || !cfg.showCallNotifications() || !_account->isDesktopNotificationsAllowed()) {
        return;
    }
    for (const Activity &activity : list) {
        if (activity._shouldNotify) {
            trayHooks().createCallDialog(activity, _account);
        } else {
            qCDebug(lcActivity).nospace() << "No notification should be sent for activity with id=" << activity._id
                                          << " objectType=" << activity._objectType;
        }
    }
}

// ---- quota ----

int User::quotaPercent(qint64 usedBytes, qint64 availableBytes)
{
    const double share = double(usedBytes) / double(usedBytes + availableBytes) * 100.0;
    return std::min(100, int(std::round(share)));
}

// Gives the highest threshold newly reached since the previous value, or 0 for none. From 70 to 92
// it is 90, skipping 80; from 85 to 88 it is 0, as 80 was passed before. From 95 upwards there is
// nothing left to announce.
int User::quotaThresholdToAnnounce(int previous, int current)
{
    // The thresholds must be listed in ascending order, because the last one reached wins.
    const auto highestReached = [current](std::initializer_list<int> thresholds) {
        int reached = 0;
        for (int t : thresholds) {
            if (current >= t) {
                reached = t;
            }
        }
        return reached;
    };
    if (previous < 80) {
        return highestReached({80, 90, 95});
    }
    if (previous < 90) {
        return highestReached({90, 95});
    }
    if (previous < 95) {
        return highestReached({95});
    }
    return 0;
}

void User::slotQuotaChanged(const int64_t &usedBytes, const int64_t &availableBytes)
{
    // A negative amount gives no percentage to work with. The old warning is withdrawn and the
    // remembered value reset, so a later update at 92 percent warns about 90 again.
    if (availableBytes < 0) {
        _lastQuotaPercent = 0;
        _activityModel->removeActivityFromActivityList(_quotaActivity);
        return;
    }
    // The remembered percentage stays as it was here. If it was 70 when warnings were switched off
    // and usage is 91 when they are back on, the next update still announces 90.
    if (usedBytes + availableBytes <= 0 || !ConfigFile().showQuotaWarningNotifications()) {
        return;
    }
    const int percent = quotaPercent(usedBytes, availableBytes);
    qCDebug(lcActivity) << tr("Quota is updated; %1 percent of the total space is used.").arg(percent);
    const int threshold = quotaThresholdToAnnounce(_lastQuotaPercent, percent);
    if (threshold > 0) {
        // The old entry is removed while the member still describes it; the lines below overwrite
        // its fields.
        _activityModel->removeActivityFromActivityList(_quotaActivity);
        _quotaActivity._type = Activity::OpenSettingsNotificationType;
        _quotaActivity._dateTime = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
        _quotaActivity._subject = tr("Quota Warning - %1 percent or more storage in use").arg(threshold);
        _quotaActivity._accName = account()->displayName();
        // A new id, also when warnings come within one millisecond: one
        // already shown would silence the new warning.
        qint64 id = qint64(qHash(QDateTime::currentMSecsSinceEpoch(), 0));
        while (_shownNotificationIds.contains(id)) {
            ++id;
        }
        _quotaActivity._id = id;
        showDesktopNotification(_quotaActivity);
        // The warning has no links, so showDesktopNotification does not put it into the feed.
        // Adding it here also keeps it visible there when desktop notifications are not permitted.
        _activityModel->addNotificationToActivityList(_quotaActivity);
    }
    // Stored after a fall too, so that a new rise warns again: after 96 and then 85, reaching 91
    // announces 90.
    _lastQuotaPercent = percent;
}

}
