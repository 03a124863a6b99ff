/*
 * Reads and changes the user's status on the server and keeps the last known one in _userStatus. A
 * public call starts a JsonApiJob, whose jsonReceived signal runs the matching handler; the
 * handler treats any code but 200 as a failure and emits error, otherwise it updates the cached
 * status or passes the result on by signal. The free functions convert between JSON and
 * UserStatus, and turn relative clear times into absolute ones when a status is sent.
 * setUserStatus() compares with the cached state, so the requests it sends depend on the answers
 * received before.
 */
#include "libsync/network/ocsuserstatusconnector.h"

#include "libsync/network/ocsjobs.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonValue>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcOcsUserStatusConnector, "brimvale.gui.ocsuserstatusconnector", QtInfoMsg)

namespace {

// Version 2 of the OCS API reports success as 200, the code the handlers below compare with;
// version 1 uses 100, so changing the version here means changing them too.
const QString userStatusBaseUrl = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");

QString statusResource()
{
    return userStatusBaseUrl + QStringLiteral("/user_status");
}

// Reads the clear time of the user's current status, which is an absolute time in seconds. A
// missing or null value means that the status has no clear time and gives an empty result.
FRW::Optional<FRW::ClearAt> jsonExtractClearAt(const QJsonObject &object)
{
    const QJsonValue value = object.value(QStringLiteral("clearAt"));
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    FRW::ClearAt clearAt;
    clearAt._type = FRW::ClearAtType::Timestamp;
    // Times are 64-bit: a clear-at time after 2038 stays what the server sent.
    const qint64 seconds = value.toInteger(0);
    // Checked before the cast, as a negative number would wrap to a huge unsigned time: -5 becomes
    // 0. A value that is not a number also ends up as 0.
    clearAt._timestamp = seconds > 0 ? quint64(seconds) : 0;
    return clearAt;
}

// Missing fields read as empty strings, and an empty status word becomes Online. The predefined
// flag counts only as a JSON boolean; a string, even "true", reads as false.
FRW::UserStatus jsonExtractUserStatus(const QJsonObject &object)
{
    const auto clearAt = jsonExtractClearAt(object);
    return FRW::UserStatus(object.value(QStringLiteral("messageId")).toString(),
        object.value(QStringLiteral("message")).toString().trimmed(),
        object.value(QStringLiteral("icon")).toString().trimmed(),
        FRW::OcsUserStatusConnector::stringToUserOnlineStatus(object.value(QStringLiteral("status")).toString()),
        object.value(QStringLiteral("messageIsPredefined")).toBool(false), clearAt);
}

// Reads the clear rule of a predefined status, which is relative and therefore an object, unlike
// the plain number jsonExtractClearAt() expects. Type "period" with time 3600 means an hour after
// the status is set; type "end-of" with time "day" means the end of that day.
FRW::Optional<FRW::ClearAt> jsonToClearAt(const QJsonObject &object)
{
    const QJsonValue value = object.value(QStringLiteral("clearAt"));
    if (!value.isObject()) {
        return {};
    }
    const QJsonObject clearAtObject = value.toObject();
    // An object without a type counts as a period, and a period without a numeric time is 0
    // seconds long.
    const QString type = clearAtObject.value(QStringLiteral("type")).toString(QStringLiteral("period"));
    FRW::ClearAt clearAt;
    if (type == QLatin1String("period")) {
        clearAt._type = FRW::ClearAtType::Period;
        clearAt._period = clearAtObject.value(QStringLiteral("time")).toInt(0);
    } else if (type == QLatin1String("end-of")) {
        clearAt._type = FRW::ClearAtType::EndOf;
        clearAt._endof = clearAtObject.value(QStringLiteral("time")).toString(QStringLiteral("day"));
    } else {
        qCWarning(lcOcsUserStatusConnector) << "Can not handle clear type value" << type;
    }
    return clearAt;
}

// Missing fields get visible placeholders. The predefined flag is set to true, so when such a
// status is passed to setUserStatus() it is sent by its id and not as custom text.
FRW::UserStatus jsonToPredefinedStatus(const QJsonObject &object)
{
    return FRW::UserStatus(object.value(QStringLiteral("id")).toString(QStringLiteral("no-id")),
        object.value(QStringLiteral("message")).toString(QStringLiteral("No message")),
        object.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon")), FRW::UserStatus::OnlineStatus::Online, true,
        jsonToClearAt(object));
}

// Gives the first second after the day or week has ended, in local time. It steps by calendar days
// and takes startOfDay() instead of adding 86400 seconds, because a day with a clock change is
// longer or shorter than that.
quint64 clearAtEndOfToTimestamp(const FRW::ClearAt &clearAt)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (clearAt._endof == QLatin1String("day")) {
        return quint64(now.date().addDays(1).startOfDay().toSecsSinceEpoch());
    }
    if (clearAt._endof == QLatin1String("week")) {
        // Qt numbers Monday 1 to Sunday 7, so this leads to the next Monday: 5 days on from a
        // Wednesday (8 - 3), 1 from a Sunday, and a full 7 from a Monday.
        const int days = 8 - now.date().dayOfWeek();
        return quint64(now.date().addDays(days).startOfDay().toSecsSinceEpoch());
    }
    qCWarning(lcOcsUserStatusConnector) << "Can not handle clear at endof day type" << clearAt._endof;
    return quint64(now.toSecsSinceEpoch());
}

// Counts from the moment of the call, not from when the status was fetched: a period of 1800
// called at 10:00 gives 10:30. Convert only when sending, or the time will be too early.
quint64 clearAtPeriodToTimestamp(const FRW::ClearAt &clearAt)
{
    return quint64(QDateTime::currentDateTime().addSecs(clearAt._period).toSecsSinceEpoch());
}

// The value for the "clearAt" field of a request. No clear time is sent as null, whereas the
// Optional overload of clearAtToTimestamp() would turn it into 0, a time in 1970.
QJsonValue clearAtValue(const FRW::UserStatus &status)
{
    const auto clearAt = status.clearAt();
    if (!clearAt) {
        return QJsonValue(QJsonValue::Null);
    }
    // 64-bit: a time past 2038 must not wrap into the past.
    return QJsonValue(qint64(FRW::OcsUserStatusConnector::clearAtToTimestamp(*clearAt)));
}

}

namespace FRW {

// The account must not be null: it is dereferenced here, and the assertion is active only in debug
// builds. The capabilities are read once, so a later change on the server is not noticed by this
// object.
OcsUserStatusConnector::OcsUserStatusConnector(AccountPtr account, QObject *parent)
    : UserStatusConnector(parent)
    , _account(account)
{
    Q_ASSERT(account);
    _userStatusSupported = account->capabilities().userStatus();
    _userStatusEmojisSupported = account->capabilities().userStatusSupportsEmoji();
    _userStatusBusySupported = account->capabilities().userStatusSupportsBusy();
}

OcsUserStatusConnector::~OcsUserStatusConnector() = default;

// The words sent to the server; stringToUserOnlineStatus() holds the same pairs in reverse, so a
// new state has to be added to both.
QString OcsUserStatusConnector::onlineStatusToString(UserStatus::OnlineStatus status)
{
    switch (status) {
    case UserStatus::OnlineStatus::Online:
        return QStringLiteral("online");
    case UserStatus::OnlineStatus::DoNotDisturb:
        return QStringLiteral("dnd");
    case UserStatus::OnlineStatus::Away:
        return QStringLiteral("away");
    case UserStatus::OnlineStatus::Busy:
        return QStringLiteral("busy");
    case UserStatus::OnlineStatus::Offline:
        return QStringLiteral("offline");
    case UserStatus::OnlineStatus::Invisible:
        return QStringLiteral("invisible");
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets
    // compilers warn about a state left out.
    return QStringLiteral("online");
}

// Ignores case, so "DND" gives DoNotDisturb. An empty or unknown word gives Online.
UserStatus::OnlineStatus OcsUserStatusConnector::stringToUserOnlineStatus(const QString &status)
{
    static const QHash<QString, UserStatus::OnlineStatus> table = {
        {QStringLiteral("online"), UserStatus::OnlineStatus::Online},
        {QStringLiteral("dnd"), UserStatus::OnlineStatus::DoNotDisturb},
        {QStringLiteral("away"), UserStatus::OnlineStatus::Away},
        {QStringLiteral("busy"), UserStatus::OnlineStatus::Busy},
        {QStringLiteral("offline"), UserStatus::OnlineStatus::Offline},
        {QStringLiteral("invisible"), UserStatus::OnlineStatus::Invisible},
    };
    return table.value(status.toLower(), UserStatus::OnlineStatus::Online);
}

// Takes the status from ocs/data. When that is not an object, as in a null document, the defaults
// yield an online status without message, icon or clear time.
UserStatus OcsUserStatusConnector::jsonToUserStatus(const QJsonDocument &json)
{
    const QJsonObject defaultValues {
        {QStringLiteral("icon"), QString()},
        {QStringLiteral("message"), QString()},
        {QStringLiteral("status"), QStringLiteral("online")},
        {QStringLiteral("messageIsPredefined"), QStringLiteral("false")},
    };
    const QJsonValue data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    return jsonExtractUserStatus(data.isObject() ? data.toObject() : defaultValues);
}

// Keeps the server's order and skips entries that are not objects, so the result can be shorter
// than the array.
QList<UserStatus> OcsUserStatusConnector::jsonToPredefinedStatuses(const QJsonArray &statuses)
{
    QList<UserStatus> result;
    for (const QJsonValue &status : statuses) {
        if (status.isObject()) {
            result.append(jsonToPredefinedStatus(status.toObject()));
        }
    }
    return result;
}

// Turns each kind of clear time into seconds since 1970. A Timestamp passes unchanged; the other
// two depend on the clock, so two calls can give different results.
quint64 OcsUserStatusConnector::clearAtToTimestamp(const ClearAt &clearAt)
{
    switch (clearAt._type) {
    case ClearAtType::Period:
        return clearAtPeriodToTimestamp(clearAt);
    case ClearAtType::EndOf:
        return clearAtEndOfToTimestamp(clearAt);
    case ClearAtType::Timestamp:
        return clearAt._timestamp;
    }
    return 0;
}

quint64 OcsUserStatusConnector::clearAtToTimestamp(const Optional<ClearAt> &clearAt)
{
    return clearAt ? clearAtToTimestamp(*clearAt) : 0;
}

// The result arrives later through userStatusFetched or error; without server support, error is
// emitted before this call returns.
void OcsUserStatusConnector::fetchUserStatus()
{
    qCDebug(lcOcsUserStatusConnector) << "Try to fetch user status";
    if (!_userStatusSupported) {
        qCDebug(lcOcsUserStatusConnector) << "User status not supported";
        emit error(UserStatusNotSupported);
        return;
    }
    startFetchUserStatusJob();
}

void OcsUserStatusConnector::fetchPredefinedStatuses()
{
    if (!_userStatusSupported) {
        emit error(UserStatusNotSupported);
        return;
    }
    startFetchPredefinedStatuses();
}

void OcsUserStatusConnector::startFetchUserStatusJob()
{
    // The QPointer turns null once the job object is destroyed, so a set pointer means a fetch is
    // still under way. A second caller gets no request of its own and is served by the answer to
    // the first.
    if (_getUserStatusJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get user status job is already running.";
        return;
    }
    // The strong reference keeps the account alive while the job is being created; it is released
    // when this method returns.
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _getUserStatusJob = new JsonApiJob(account, statusResource(), this);
    connect(_getUserStatusJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusFetched);
    _getUserStatusJob->start();
}

// Has its own job pointer, so this fetch and that of the user's status can run side by side.
void OcsUserStatusConnector::startFetchPredefinedStatuses()
{
    if (_getPredefinedStatusesJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get predefined statuses job is already running";
        return;
    }
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _getPredefinedStatusesJob = new JsonApiJob(account, userStatusBaseUrl + QStringLiteral("/predefined_statuses"), this);
    connect(_getPredefinedStatusesJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onPredefinedStatusesFetched);
    _getPredefinedStatusesJob->start();
}

// True means only that the change was taken on; whether the server accepted it is told later by
// userStatusSet or error. Both set handlers emit these, so a change that needs two requests can
// bring two signals.
bool OcsUserStatusConnector::setUserStatus(const UserStatus &userStatus)
{
    if (!_userStatusSupported) {
        emit error(UserStatusNotSupported);
        return false;
    }
    // One change may take two requests, so both must be over before the next begins; otherwise
    // parts of two changes could mix on the server.
    if (_setOnlineStatusJob || _setMessageJob) {
        qCDebug(lcOcsUserStatusConnector) << "Set online status job or set message job are already running.";
        return false;
    }
    // With Away cached, setting Away with a new text sends only the message; going from Online to
    // Away sends both requests. Neither waits for the other, so their answers may come in either
    // order.
    if (userStatus.state() != _userStatus.state()) {
        setUserStatusOnlineStatus(userStatus.state());
    }
    setUserStatusMessage(userStatus);
    return true;
}

// The cached state is left alone here; it changes in onUserStatusOnlineStatusSet() once the server
// has confirmed.
void OcsUserStatusConnector::setUserStatusOnlineStatus(UserStatus::OnlineStatus status)
{
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _setOnlineStatusJob = new JsonApiJob(account, statusResource() + QStringLiteral("/status"), this);
    _setOnlineStatusJob->setVerb(SimpleApiJob::Verb::Put);
    QJsonObject body;
    body.insert(QStringLiteral("statusType"), onlineStatusToString(status));
    _setOnlineStatusJob->setBody(QJsonDocument(body));
    connect(_setOnlineStatusJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusOnlineStatusSet);
    _setOnlineStatusJob->start();
}

void OcsUserStatusConnector::setUserStatusMessage(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined()) {
        setUserStatusMessagePredefined(userStatus);
    } else {
        setUserStatusMessageCustom(userStatus);
    }
}

// Sends the id and the clear time but not the text or icon, as the id tells the server which
// message is meant.
void OcsUserStatusConnector::setUserStatusMessagePredefined(const UserStatus &userStatus)
{
    if (!userStatus.messagePredefined()) {
        return;
    }
    QJsonObject body;
    body.insert(QStringLiteral("messageId"), userStatus.id());
    // A relative clear time becomes absolute here, so it counts from the moment the status is set.
    body.insert(QStringLiteral("clearAt"), clearAtValue(userStatus));
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _setMessageJob = new JsonApiJob(account, statusResource() + QStringLiteral("/message/predefined"), this);
    _setMessageJob->setVerb(SimpleApiJob::Verb::Put);
    _setMessageJob->setBody(QJsonDocument(body));
    connect(_setMessageJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

void OcsUserStatusConnector::setUserStatusMessageCustom(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined()) {
        return;
    }
    // Custom messages depend on the server's emoji support even when this one has no icon.
    if (!_userStatusEmojisSupported) {
        emit error(EmojisNotSupported);
        return;
    }
    QJsonObject body;
    // An empty icon is sent as null, so the field is present but says that there is no icon.
    body.insert(QStringLiteral("statusIcon"), userStatus.icon().isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(userStatus.icon()));
    body.insert(QStringLiteral("message"), userStatus.message());
    body.insert(QStringLiteral("clearAt"), clearAtValue(userStatus));
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _setMessageJob = new JsonApiJob(account, statusResource() + QStringLiteral("/message/custom"), this);
    _setMessageJob->setVerb(SimpleApiJob::Verb::Put);
    _setMessageJob->setBody(QJsonDocument(body));
    connect(_setMessageJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

// Removes the message and leaves the online state as it is. The cached status keeps its message
// until onMessageCleared() sees the server's confirmation.
void OcsUserStatusConnector::clearMessage()
{
    const auto account = _account.toStrongRef();
    if (!account) {
        qCWarning(lcOcsUserStatusConnector) << "The account is gone; no user status request";
        return;
    }
    _clearMessageJob = new JsonApiJob(account, statusResource() + QStringLiteral("/message"));
    _clearMessageJob->setVerb(SimpleApiJob::Verb::Delete);
    connect(_clearMessageJob.data(), &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onMessageCleared);
    _clearMessageJob->start();
}

// Returns the cached status without asking the server; before the first successful fetch or change
// it is a default UserStatus.
UserStatus OcsUserStatusConnector::userStatus() const
{
    return _userStatus;
}

bool OcsUserStatusConnector::supportsBusyStatus() const
{
    return _userStatusBusySupported;
}

// On failure the cached status stays as it was.
void OcsUserStatusConnector::onUserStatusFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("user status fetched"), json, statusCode);
    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot fetch UserStatus finished with status code" << statusCode;
        emit error(CouldNotFetchUserStatus);
        return;
    }
    // Saved before the cache is overwritten, so that serverUserStatusChanged is emitted only when
    // the online state differs. A new message alone is announced just by userStatusFetched.
    const auto oldOnlineState = _userStatus.state();
    _userStatus = jsonToUserStatus(json);
    emit userStatusFetched(_userStatus);
    if (oldOnlineState != _userStatus.state()) {
        emit serverUserStatusChanged();
    }
}

// The list is not cached; listeners get it with the signal and have to keep it themselves.
void OcsUserStatusConnector::onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("predefined statuses"), json, statusCode);
    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot predefined user statuses finished with status code" << statusCode;
        emit error(CouldNotFetchPredefinedUserStatuses);
        return;
    }
    const QJsonValue data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    if (!data.isArray()) {
        return;
    }
    emit predefinedStatusesFetched(jsonToPredefinedStatuses(data.toArray()));
}

void OcsUserStatusConnector::onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Online status set"), json, statusCode);
    if (statusCode != 200) {
        emit error(CouldNotSetUserStatus);
        return;
    }
    const auto oldOnlineState = _userStatus.state();
    // Only the state is taken from the answer. The message is set by a request of its own, and
    // copying the whole answer could put an older message back into the cache.
    _userStatus.setState(jsonToUserStatus(json).state());
    emit userStatusSet();
    if (oldOnlineState != _userStatus.state()) {
        emit serverUserStatusChanged();
    }
}

void OcsUserStatusConnector::onUserStatusMessageSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message set"), json, statusCode);
    if (statusCode != 200) {
        emit error(CouldNotSetUserStatus);
        return;
    }
    // The server may have changed more than the message: ask for the whole status.
    fetchUserStatus();
    // Emitted while the fetch started above is still waiting for its answer, so userStatus() can
    // return the old message until userStatusFetched arrives.
    emit userStatusSet();
}

void OcsUserStatusConnector::onMessageCleared(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message cleared"), json, statusCode);
    if (statusCode != 200) {
        emit error(CouldNotClearMessage);
        return;
    }
    // Starting from a fresh status resets message, icon, id and clear time together; the state is
    // carried over because the request deleted only the message. As it does not change,
    // serverUserStatusChanged is not emitted.
    UserStatus cleared;
    cleared.setState(_userStatus.state());
    _userStatus = cleared;
    emit messageCleared();
}

// Debug output is off by default here, since the logging category starts at info level; the full
// answer appears only when the category is turned up.
void OcsUserStatusConnector::logResponse(const QString &message, const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsUserStatusConnector) << "Response from:" << message << "Status:" << statusCode << "Json:" << json;
}

}
