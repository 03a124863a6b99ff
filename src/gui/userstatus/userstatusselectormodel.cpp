/*
 * Keeps a local copy of one user's status, lets QML edit it and hands it to a connector for the
 * server. A constructor with a connector, or setUserIndex(), leads to init(), which wires the
 * connector's signals and starts both fetches; edits are ignored until the status has arrived.
 * Edits stay in the local copy until setUserStatus() sends it, except for the online status, which
 * goes out at once. Sends are noted in a queue, so that the answer to one can tell whether the
 * edit is over. Failures end in onError(), which turns them into a text.
 */
#include "gui/userstatus/userstatusselectormodel.h"

#include "libsync/config/theme.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaEnum>

#include <cmath>

namespace FRW {

Q_LOGGING_CATEGORY(lcUserStatusDialogModel, "brimvale.gui.userstatusdialogmodel", QtInfoMsg)

namespace {

// Shared by all models. As a static inside the function it exists from the first call on,
// whichever of setConnectorSource() and setUserIndex() runs first.
UserStatusSelectorModel::ConnectorSource &connectorSource()
{
    static UserStatusSelectorModel::ConnectorSource source;
    return source;
}

// The order in which clearStageTypes() lists the choices.
constexpr UserStatusSelectorModel::ClearStageType clearStages[] = {UserStatusSelectorModel::ClearStageType::DontClear,
    UserStatusSelectorModel::ClearStageType::HalfHour, UserStatusSelectorModel::ClearStageType::OneHour,
    UserStatusSelectorModel::ClearStageType::FourHour, UserStatusSelectorModel::ClearStageType::Today,
    UserStatusSelectorModel::ClearStageType::Week};

// The hour-based stages become periods in seconds, for example FourHour gives 14400; Today and
// Week become the end of a "day" or "week". DontClear gives an empty optional, which clearAtText()
// reads as no clearing.
Optional<ClearAt> clearAtOfStage(UserStatusSelectorModel::ClearStageType stage)
{
    using Stage = UserStatusSelectorModel::ClearStageType;
    ClearAt clearAt;
    switch (stage) {
    case Stage::HalfHour:
    case Stage::OneHour:
    case Stage::FourHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = stage == Stage::HalfHour ? 1800 : stage == Stage::OneHour ? 3600 : 14400;
        return clearAt;
    case Stage::Today:
    case Stage::Week:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = stage == Stage::Today ? QStringLiteral("day") : QStringLiteral("week");
        return clearAt;
    case Stage::DontClear:
        break;
    }
    return {};
}

// Whole units, rounded up.
int unitsUp(qint64 seconds, qint64 unit)
{
    // Adding unit - 1 before the integer division rounds up: 61 seconds in minutes give (61 + 59)
    // / 60 = 2, while 60 seconds give 119 / 60 = 1.
    return int((seconds + unit - 1) / unit);
}

// The limits are tested on the seconds before rounding, so 3599 seconds read as 60 minutes and
// 3600 as 1 hour. Zero and negative values, as from a time already past, fall into the first case.
QString durationText(qint64 seconds)
{
    if (seconds < 60) {
        return UserStatusSelectorModel::tr("Less than a minute");
    }
    if (seconds < 3600) {
        return UserStatusSelectorModel::tr("%n minute(s)", "", unitsUp(seconds, 60));
    }
    if (seconds < 86400) {
        return UserStatusSelectorModel::tr("%n hour(s)", "", unitsUp(seconds, 3600));
    }
    return UserStatusSelectorModel::tr("%n day(s)", "", unitsUp(seconds, 86400));
}

}

// Takes effect with the next setUserIndex(); a connector that a model already holds is kept.
void UserStatusSelectorModel::setConnectorSource(ConnectorSource source)
{
    connectorSource() = std::move(source);
}

// Starts without a connector, so nothing is fetched and edits are ignored until setUserIndex()
// brings one.
UserStatusSelectorModel::UserStatusSelectorModel(QObject *parent)
    : QObject(parent)
    , _dateTimeProvider(std::make_unique<DateTimeProvider>())
{
}

UserStatusSelectorModel::UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector, QObject *parent)
    : UserStatusSelectorModel(std::move(connector), std::make_unique<DateTimeProvider>(), parent)
{
}

// A null provider is replaced by a default one, because clearAtReadable() uses it without a check.
// Both fetches start during construction.
UserStatusSelectorModel::UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector,
    std::unique_ptr<DateTimeProvider> dateTimeProvider, QObject *parent)
    : QObject(parent)
    , _connector(std::move(connector))
    , _dateTimeProvider(dateTimeProvider ? std::move(dateTimeProvider) : std::make_unique<DateTimeProvider>())
{
    init();
}

// Shows a given status without a connector. The status counts as not loaded, so the setters ignore
// edits while the getters and the clear-after text work.
UserStatusSelectorModel::UserStatusSelectorModel(const UserStatus &userStatus, std::unique_ptr<DateTimeProvider> dateTimeProvider,
    QObject *parent)
    : QObject(parent)
    , _userStatus(userStatus)
    , _dateTimeProvider(dateTimeProvider ? std::move(dateTimeProvider) : std::make_unique<DateTimeProvider>())
{
}

UserStatusSelectorModel::UserStatusSelectorModel(const UserStatus &userStatus, QObject *parent)
    : UserStatusSelectorModel(userStatus, std::make_unique<DateTimeProvider>(), parent)
{
}

UserStatusSelectorModel::~UserStatusSelectorModel() = default;

// Choosing the current index again is a full reload. Without an installed source, or with a null
// connector from it, the model stays empty and init() stops with a warning.
void UserStatusSelectorModel::setUserIndex(int userIndex)
{
    if (userIndex < 0) {
        qCWarning(lcUserStatusDialogModel) << "Invalid user index: " << userIndex;
        return;
    }
    // Emptying the model before the index changes keeps listeners of userIndexChanged() from
    // seeing the former user's status under the new index.
    reset();
    _userIndex = userIndex;
    Q_EMIT userIndexChanged();
    qCDebug(lcUserStatusDialogModel) << "Loading user status connector for user with index: " << userIndex;
    _connector = connectorSource() ? connectorSource()(userIndex) : nullptr;
    init();
}

void UserStatusSelectorModel::reset()
{
    if (_connector) {
        // The connector is shared and may live on elsewhere; without this, a late answer for the
        // former user would be written into the new user's state.
        disconnect(_connector.get(), nullptr, this, nullptr);
    }
    _connector.reset();
    // Open sends belong to the old connector. Left in the queue, they would be matched to answers
    // from the next one.
    _pendingSets.clear();
    _userStatus = UserStatus();
    _predefinedStatuses.clear();
    _errorMessage.clear();
    setLoaded(false);
    Q_EMIT userStatusChanged();
    Q_EMIT clearAtDisplayStringChanged();
    Q_EMIT predefinedStatusesChanged();
    Q_EMIT errorMessageChanged();
    Q_EMIT busyStatusSupportedChanged();
}

void UserStatusSelectorModel::init()
{
    if (!_connector) {
        qCWarning(lcUserStatusDialogModel) << "No user status connector set";
        return;
    }
    UserStatusConnector *connector = _connector.get();
    // The signals are connected before the fetches start, so that an answer given during the fetch
    // call is not lost.
    connect(connector, &UserStatusConnector::userStatusFetched, this, &UserStatusSelectorModel::onUserStatusFetched);
    connect(connector, &UserStatusConnector::predefinedStatusesFetched, this, [this](const QList<UserStatus> &statuses) {
        _predefinedStatuses = statuses;
        Q_EMIT predefinedStatusesChanged();
    });
    connect(connector, &UserStatusConnector::error, this, &UserStatusSelectorModel::onError);
    connect(connector, &UserStatusConnector::userStatusSet, this, &UserStatusSelectorModel::onUserStatusSet);
    connect(connector, &UserStatusConnector::messageCleared, this, &UserStatusSelectorModel::finished);
    connector->fetchUserStatus();
    connector->fetchPredefinedStatuses();
    // The property is false without a connector, so QML has to read it again now.
    Q_EMIT busyStatusSupportedChanged();
}

// The status is marked as loaded last: by the time the setters accept edits, the fetched values
// are in place.
void UserStatusSelectorModel::onUserStatusFetched(const UserStatus &status)
{
    _userStatus.setState(status.state());
    _userStatus.setMessage(status.message());
    _userStatus.setMessagePredefined(status.messagePredefined());
    _userStatus.setId(status.id());
    _userStatus.setClearAt(status.clearAt());
    _userStatus.setIcon(status.icon());
    Q_EMIT userStatusChanged();
    Q_EMIT clearAtDisplayStringChanged();
    setLoaded(true);
}

void UserStatusSelectorModel::setLoaded(bool loaded)
{
    if (loaded == _userStatusLoaded) {
        return;
    }
    _userStatusLoaded = loaded;
    Q_EMIT userStatusLoadedChanged();
}

void UserStatusSelectorModel::setErrorMessage(const QString &text)
{
    _errorMessage = text;
    Q_EMIT errorMessageChanged();
}

// A typed message makes a predefined status a custom one, so the flag goes. The change stays local
// until it is sent.
void UserStatusSelectorModel::setUserStatusMessage(const QString &message)
{
    if (!_userStatusLoaded) {
        return;
    }
    _userStatus.setMessage(message);
    _userStatus.setMessagePredefined(false);
    Q_EMIT userStatusChanged();
}

void UserStatusSelectorModel::setUserStatusEmoji(const QString &emoji)
{
    if (!_userStatusLoaded) {
        return;
    }
    _userStatus.setIcon(emoji);
    _userStatus.setMessagePredefined(false);
    Q_EMIT userStatusChanged();
}

// Takes over id, message, icon and clear-after time, and leaves the online state as the user set
// it.
void UserStatusSelectorModel::setPredefinedStatus(const UserStatus &predefinedStatus)
{
    if (!_userStatusLoaded) {
        return;
    }
    _userStatus.setMessagePredefined(true);
    _userStatus.setId(predefinedStatus.id());
    _userStatus.setMessage(predefinedStatus.message());
    _userStatus.setIcon(predefinedStatus.icon());
    _userStatus.setClearAt(predefinedStatus.clearAt());
    Q_EMIT userStatusChanged();
    Q_EMIT clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::setClearAt(ClearStageType clearStageType)
{
    if (!_userStatusLoaded) {
        return;
    }
    _userStatus.setClearAt(clearAtOfStage(clearStageType));
    Q_EMIT clearAtDisplayStringChanged();
}

// Unlike the other setters this one sends at once, and choosing the state already set sends
// nothing. The connector gets the complete local copy, not just the state.
void UserStatusSelectorModel::setOnlineStatus(UserStatus::OnlineStatus status)
{
    if (!_userStatusLoaded || !_connector || status == _userStatus.state()) {
        return;
    }
    _userStatus.setState(status);
    send(SetKind::OnlineStatus);
    Q_EMIT userStatusChanged();
}

void UserStatusSelectorModel::setUserStatus()
{
    if (!_userStatusLoaded || !_connector) {
        return;
    }
    setErrorMessage(QString());
    send(SetKind::WholeStatus);
}

// The kind is queued before the call, so that an answer given during the call finds its entry. A
// false return means the send did not start: the newest entry of that kind is taken back, unless
// it has already left the queue.
void UserStatusSelectorModel::send(SetKind kind)
{
    _pendingSets.append(kind);
    if (!_connector->setUserStatus(_userStatus)) {
        const qsizetype last = _pendingSets.lastIndexOf(kind);
        if (last >= 0) {
            _pendingSets.removeAt(last);
        }
    }
}

// Answers are matched to sends in order, the oldest first. A whole status finishes the edit in any
// case, an online status only when _finishOnOnlineStatusSet is true.
void UserStatusSelectorModel::onUserStatusSet()
{
    // An answer without a queued send is treated like one to an online-status change.
    if (_pendingSets.isEmpty()) {
        if (_finishOnOnlineStatusSet) {
            Q_EMIT finished();
        }
        return;
    }
    const SetKind kind = _pendingSets.takeFirst();
    if (kind == SetKind::WholeStatus || _finishOnOnlineStatusSet) {
        Q_EMIT finished();
    }
}

// Leaves the local copy alone; the connector's messageCleared signal then leads straight to
// finished().
void UserStatusSelectorModel::clearUserStatus()
{
    if (!_userStatusLoaded || !_connector) {
        return;
    }
    setErrorMessage(QString());
    _connector->clearMessage();
}

void UserStatusSelectorModel::setFinishOnOnlineStatusSet(bool finishOnOnlineStatusSet)
{
    if (finishOnOnlineStatusSet == _finishOnOnlineStatusSet) {
        return;
    }
    _finishOnOnlineStatusSet = finishOnOnlineStatusSet;
    Q_EMIT finishOnOnlineStatusSetChanged();
}

void UserStatusSelectorModel::onError(UserStatusConnector::Error error)
{
    qCWarning(lcUserStatusDialogModel) << "Error:" << QMetaEnum::fromType<UserStatusConnector::Error>().valueToKey(error);
    switch (error) {
    case UserStatusConnector::CouldNotFetchUserStatus:
    case UserStatusConnector::UserStatusNotSupported:
        // Without a fetched status there is nothing to edit, so the copy falls back to the default
        // and unloading blocks the setters.
        _userStatus = UserStatus();
        setLoaded(false);
        Q_EMIT userStatusChanged();
        Q_EMIT clearAtDisplayStringChanged();
        setErrorMessage(error == UserStatusConnector::CouldNotFetchUserStatus
                ? tr("Could not fetch status. Make sure you are connected to the server.")
                : tr("Status feature is not supported. You will not be able to set your status."));
        return;
    // The status stays loaded here, so editing can go on beside the message.
    case UserStatusConnector::EmojisNotSupported:
        setErrorMessage(tr("Emojis are not supported. Some status functionality may not work."));
        return;
    case UserStatusConnector::CouldNotSetUserStatus:
        // A failed send is answered by this error instead of userStatusSet(), so the oldest entry
        // leaves here. Left in, it would be taken for the next successful send.
        if (!_pendingSets.isEmpty()) {
            _pendingSets.removeFirst();
        }
        setErrorMessage(tr("Could not set status. Make sure you are connected to the server."));
        return;
    case UserStatusConnector::CouldNotClearMessage:
        setErrorMessage(tr("Could not clear status message. Make sure you are connected to the server."));
        return;
    // Error values not named above share this text.
    case UserStatusConnector::CouldNotFetchPredefinedUserStatuses:
    default:
        setErrorMessage(tr("Could not fetch predefined statuses. Make sure you are connected to the server."));
        return;
    }
}

QVariantList UserStatusSelectorModel::predefinedStatusList() const
{
    QVariantList list;
    for (const UserStatus &status : _predefinedStatuses) {
        list.append(QVariant::fromValue(status));
    }
    return list;
}

// Pairs a text for display with the enum value that setClearAt() takes back.
QVariantList UserStatusSelectorModel::clearStageTypes() const
{
    QVariantList list;
    for (ClearStageType stage : clearStages) {
        list.append(QVariantMap {{QStringLiteral("display"), clearStageText(stage)}, {QStringLiteral("clearStageType"), QVariant::fromValue(stage)}});
    }
    return list;
}

QString UserStatusSelectorModel::clearStageText(ClearStageType stage)
{
    switch (stage) {
    case ClearStageType::HalfHour:
        return tr("30 minutes");
    case ClearStageType::OneHour:
        return tr("1 hour");
    case ClearStageType::FourHour:
        return tr("4 hours");
    case ClearStageType::Today:
        return tr("Today");
    case ClearStageType::Week:
        return tr("This week");
    case ClearStageType::DontClear:
        break;
    }
    return tr("Don't clear");
}

QString UserStatusSelectorModel::clearAtText(const Optional<ClearAt> &clearAt, const QDateTime &now)
{
    if (!clearAt) {
        return tr("Don't clear");
    }
    switch (clearAt->_type) {
    case ClearAtType::Period:
        return durationText(clearAt->_period);
    case ClearAtType::EndOf:
        // An end other than "day" reads as this week.
        return clearAt->_endof == QLatin1String("day") ? tr("Today") : tr("This week");
    case ClearAtType::Timestamp:
        // The seconds left until the timestamp: 5400 seconds ahead read as 2 hours, and a time
        // already past as less than a minute.
        return durationText(qint32(qint64(clearAt->_timestamp) - now.toSecsSinceEpoch()));
    }
    return tr("Don't clear");
}

QString UserStatusSelectorModel::clearAtReadable(const UserStatus &status) const
{
    return clearAtText(status.clearAt(), _dateTimeProvider->currentDateTime());
}

QString UserStatusSelectorModel::clearAtDisplayString() const
{
    return clearAtReadable(_userStatus);
}

QUrl UserStatusSelectorModel::onlineIcon() const { return Theme::instance()->statusOnlineImageSource(); }
QUrl UserStatusSelectorModel::awayIcon() const { return Theme::instance()->statusAwayImageSource(); }
QUrl UserStatusSelectorModel::dndIcon() const { return Theme::instance()->statusDoNotDisturbImageSource(); }
QUrl UserStatusSelectorModel::busyIcon() const { return Theme::instance()->statusBusyImageSource(); }
QUrl UserStatusSelectorModel::invisibleIcon() const { return Theme::instance()->statusInvisibleImageSource(); }

}
