/*
 * Carries a user's status as a copyable value, UserStatus, and declares an abstract interface that
 * passes such values between the client and a server. The fetching methods of UserStatusConnector
 * return nothing: results come back through the signals and failures through error(), so a caller
 * connects to these before it asks. A status may hold a ClearAt, which says when its message ends.
 */
#pragma once
// The user's presence and status message, and the interface through which the
// rest of the client fetches, sets and clears them on the server.

#include "common/result.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cstdint>

namespace FRW {

// Decides which of the other ClearAt fields counts, so a reader looks at the type before it uses
// _timestamp, _period or _endof.
enum class ClearAtType : std::int32_t {
    Period = 0,
    EndOf = 1,
    Timestamp = 2,
};

// When a status message clears itself.
struct REZIVIROR_EXPORT ClearAt
{
    // A default ClearAt is a Period of 0 seconds, which differs from having no clearing time at
    // all: that is an empty Optional in UserStatus. A half-hour message has the type Period and a
    // _period of 1800, and the other two fields keep their defaults.
    ClearAtType _type = ClearAtType::Period;
    quint64 _timestamp = 0; // seconds since the epoch (Timestamp)
    qint32 _period = 0; // seconds from the moment the status is set (Period)
    QString _endof; // "day" or "week" (EndOf)
};

class REZIVIROR_EXPORT UserStatus
{
    // Gives the class properties in Qt's meta-object system without making it a QObject, so it
    // stays copyable. MEMBER properties write the field directly: logic added to a setter would
    // not run for them.
    Q_GADGET
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString message MEMBER _message)
    Q_PROPERTY(QString icon MEMBER _icon)
    Q_PROPERTY(OnlineStatus state MEMBER _state)

public:
    enum class OnlineStatus : quint8 {
        Online = 0,
        DoNotDisturb = 1,
        Away = 2,
        Busy = 3,
        Offline = 4,
        Invisible = 5,
    };
    Q_ENUM(OnlineStatus)

    UserStatus();
    UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state, bool messagePredefined,
        const Optional<ClearAt> &clearAt = {});
    UserStatus(const UserStatus &) = default;
    UserStatus(UserStatus &&) = default;
    UserStatus &operator=(const UserStatus &) = default;
    UserStatus &operator=(UserStatus &&) = default;

    QString id() const { return _id; }
    QString message() const { return _message; }
    QString icon() const { return _icon; }
    OnlineStatus state() const { return _state; }
    bool messagePredefined() const { return _messagePredefined; }
    Optional<ClearAt> clearAt() const { return _clearAt; }

    void setId(const QString &id) { _id = id; }
    void setMessage(const QString &message) { _message = message; }
    void setIcon(const QString &icon) { _icon = icon; }
    void setState(OnlineStatus state) { _state = state; }
    void setMessagePredefined(bool value) { _messagePredefined = value; }
    void setClearAt(const Optional<ClearAt> &clearAt) { _clearAt = clearAt; }

    QUrl stateIcon() const;

private:
    QString _id;
    QString _message;
    QString _icon;
    OnlineStatus _state = OnlineStatus::Online;
    bool _messagePredefined = false;
    Optional<ClearAt> _clearAt;
};

class REZIVIROR_EXPORT UserStatusConnector : public QObject
{
    Q_OBJECT
public:
    enum Error {
        CouldNotFetchUserStatus,
        CouldNotFetchPredefinedUserStatuses,
        UserStatusNotSupported,
        EmojisNotSupported,
        CouldNotSetUserStatus,
        CouldNotClearMessage,
    };
    Q_ENUM(Error)

    explicit UserStatusConnector(QObject *parent = nullptr);
    ~UserStatusConnector() override;

    virtual void fetchUserStatus() = 0;
    virtual void fetchPredefinedStatuses() = 0;
    // False when nothing was sent.
    virtual bool setUserStatus(const UserStatus &userStatus) = 0;
    virtual void clearMessage() = 0;
    virtual UserStatus userStatus() const = 0;
    virtual bool supportsBusyStatus() const = 0;

signals:
    // The argument types carry their namespace because moc records them as text, and string-based
    // connections compare that text.
    void userStatusFetched(const FRW::UserStatus &userStatus);
    void predefinedStatusesFetched(const QList<FRW::UserStatus> &statuses);
    void userStatusSet();
    void serverUserStatusChanged();
    void messageCleared();
    void error(FRW::UserStatusConnector::Error error);
};

}

// Lets a UserStatus travel inside a QVariant. The macro has to stand at global scope, outside the
// namespace.
Q_DECLARE_METATYPE(FRW::UserStatus)
