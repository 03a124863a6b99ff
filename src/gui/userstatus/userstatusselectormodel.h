/*
 * Caches one UserStatus and exposes it as properties, so QML follows it through the changed
 * signals. A working model comes either from a constructor that takes a connector or from
 * setUserIndex(), which needs a source installed through setConnectorSource(). The private
 * handlers receive the connector's answers, and _pendingSets ties the answer to a send to what
 * that send was for.
 */
#pragma once
// What the user-status window and the tray's status page edit: one user's
// online status, status message, emoji, predefined status and clear-after
// time, loaded from and sent to the server through the account's user-status
// connector, with clear-after times as short texts and failures as one text.

#include "libsync/e2e/datetimeprovider.h"
#include "libsync/network/userstatusconnector.h"

#include <QtCore/QObject>
#include <QtCore/QQueue>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

#include <functional>
#include <memory>

namespace FRW {

// Edits need a loaded status, and sending also needs a connector; where one is missing, the call
// is silently ignored. QML can tell from userStatusLoaded whether edits take effect.
class UserStatusSelectorModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int userIndex READ userIndex WRITE setUserIndex NOTIFY userIndexChanged)
    Q_PROPERTY(QString userStatusMessage READ userStatusMessage WRITE setUserStatusMessage NOTIFY userStatusChanged)
    Q_PROPERTY(QString userStatusEmoji READ userStatusEmoji WRITE setUserStatusEmoji NOTIFY userStatusChanged)
    Q_PROPERTY(FRW::UserStatus::OnlineStatus onlineStatus READ onlineStatus WRITE setOnlineStatus NOTIFY userStatusChanged)
    // For QML a list of UserStatus values.
    Q_PROPERTY(QVariantList predefinedStatuses READ predefinedStatusList NOTIFY predefinedStatusesChanged)
    Q_PROPERTY(QVariantList clearStageTypes READ clearStageTypes CONSTANT)
    Q_PROPERTY(QString clearAtDisplayString READ clearAtDisplayString NOTIFY clearAtDisplayStringChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool busyStatusSupported READ busyStatusSupported NOTIFY busyStatusSupportedChanged)
    Q_PROPERTY(bool userStatusLoaded READ userStatusLoaded NOTIFY userStatusLoadedChanged)
    Q_PROPERTY(bool finishOnOnlineStatusSet READ finishOnOnlineStatusSet WRITE setFinishOnOnlineStatusSet NOTIFY finishOnOnlineStatusSetChanged)
    Q_PROPERTY(QUrl onlineIcon READ onlineIcon CONSTANT)
    Q_PROPERTY(QUrl awayIcon READ awayIcon CONSTANT)
    Q_PROPERTY(QUrl dndIcon READ dndIcon CONSTANT)
    Q_PROPERTY(QUrl busyIcon READ busyIcon CONSTANT)
    Q_PROPERTY(QUrl invisibleIcon READ invisibleIcon CONSTANT)

public:
    // What the user can pick, not what is stored: setClearAt() translates the pick into a ClearAt,
    // so a period of another length has no stage of its own.
    enum class ClearStageType {
        DontClear = 0,
        HalfHour = 1,
        OneHour = 2,
        FourHour = 3,
        Today = 4,
        Week = 5,
    };
    Q_ENUM(ClearStageType)

    // The connector of the user at a row of the tray's user list; null for a
    // row out of range. The tray's user model installs it.
    using ConnectorSource = std::function<std::shared_ptr<UserStatusConnector>(int userIndex)>;
    static void setConnectorSource(ConnectorSource source);

    explicit UserStatusSelectorModel(QObject *parent = nullptr);
    // Shares the connector and starts loading at once.
    explicit UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector, QObject *parent = nullptr);
    UserStatusSelectorModel(std::shared_ptr<UserStatusConnector> connector, std::unique_ptr<DateTimeProvider> dateTimeProvider,
        QObject *parent = nullptr);
    // For showing a known status: without a connector nothing is fetched or sent.
    UserStatusSelectorModel(const UserStatus &userStatus, std::unique_ptr<DateTimeProvider> dateTimeProvider, QObject *parent = nullptr);
    explicit UserStatusSelectorModel(const UserStatus &userStatus, QObject *parent = nullptr);
    ~UserStatusSelectorModel() override;

    int userIndex() const { return _userIndex; }
    QString userStatusMessage() const { return _userStatus.message(); }
    void setUserStatusMessage(const QString &message);
    QString userStatusEmoji() const { return _userStatus.icon(); }
    void setUserStatusEmoji(const QString &emoji);
    UserStatus::OnlineStatus onlineStatus() const { return _userStatus.state(); }
    void setOnlineStatus(UserStatus::OnlineStatus status);
    QList<UserStatus> predefinedStatuses() const { return _predefinedStatuses; }
    QVariantList predefinedStatusList() const;
    QVariantList clearStageTypes() const;
    QString clearAtDisplayString() const;
    QString errorMessage() const { return _errorMessage; }
    // False while there is no connector, so it is signalled again after a change of user.
    bool busyStatusSupported() const { return _connector && _connector->supportsBusyStatus(); }
    bool userStatusLoaded() const { return _userStatusLoaded; }
    bool finishOnOnlineStatusSet() const { return _finishOnOnlineStatusSet; }
    QUrl onlineIcon() const;
    QUrl awayIcon() const;
    QUrl dndIcon() const;
    QUrl busyIcon() const;
    QUrl invisibleIcon() const;

    // Works on the status passed in, not on the cached one, with the provider's current time.
    Q_INVOKABLE QString clearAtReadable(const FRW::UserStatus &status) const;

    // The text of a clear-after time, "now" as the provider says.
    static QString clearAtText(const Optional<ClearAt> &clearAt, const QDateTime &now);
    static QString clearStageText(ClearStageType stage);

public Q_SLOTS:
    // Negative values are ignored; the current index reloads the status.
    void setUserIndex(int userIndex);
    void setFinishOnOnlineStatusSet(bool finishOnOnlineStatusSet);
    // Sends the cached status and clears the old error text. finished() follows when the connector
    // reports success; after a failure errorMessage is set and the edit stays open.
    void setUserStatus();
    void clearUserStatus();
    void setClearAt(FRW::UserStatusSelectorModel::ClearStageType clearStageType);
    void setPredefinedStatus(const FRW::UserStatus &predefinedStatus);

Q_SIGNALS:
    void userIndexChanged();
    void errorMessageChanged();
    void busyStatusSupportedChanged();
    void userStatusLoadedChanged();
    void userStatusChanged();
    void clearAtDisplayStringChanged();
    void predefinedStatusesChanged();
    void finishOnOnlineStatusSetChanged();
    // The edit is over: the window or page closes.
    void finished();

private:
    // What a send was for: a change of the online status, or the confirmed edit as a whole.
    // onUserStatusSet() decides by it whether to emit finished().
    enum class SetKind { OnlineStatus = 0, WholeStatus = 1 };

    void init();
    void reset();
    void onError(UserStatusConnector::Error error);
    void onUserStatusFetched(const UserStatus &status);
    void onUserStatusSet();
    void setLoaded(bool loaded);
    void setErrorMessage(const QString &text);
    void send(SetKind kind);

    // Stays -1 until setUserIndex() accepts an index, also in models built around a connector or a
    // status.
    int _userIndex = -1;
    // True lets a confirmed change of the online status end the edit, as confirming the whole
    // status does.
    bool _finishOnOnlineStatusSet = true;
    // Null before a user is chosen and when the source has no connector for the index.
    std::shared_ptr<UserStatusConnector> _connector;
    QList<UserStatus> _predefinedStatuses;
    UserStatus _userStatus;
    // The gate for edits: true after a successful status fetch, false again after reset() or when
    // the status could not be fetched or is not supported.
    bool _userStatusLoaded = false;
    // Not null: each constructor supplies a provider, and nothing replaces it later.
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    // Sends not yet answered, the oldest first. Successes and failures both take from the front,
    // so the connector has to answer in the order of the sends.
    QList<SetKind> _pendingSets;
    QString _errorMessage;
};

}
