/*
 * Implements the UserStatusConnector interface with asynchronous requests: the public calls return
 * at once, and results come through signals of the base class. Each kind of request has its own
 * job pointer and handler, and the handlers keep one cached status up to date.
 */
#pragma once
// The user-status connector of a Brimvale server: the OCS user-status API.

#include "libsync/account/account.h"
#include "libsync/network/userstatusconnector.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>

namespace FRW {

// A forward declaration is enough, as this header only holds pointers to jobs.
class JsonApiJob;

class REZIVIROR_EXPORT OcsUserStatusConnector : public UserStatusConnector
{
public:
    OcsUserStatusConnector(AccountPtr account, QObject *parent = nullptr);
    ~OcsUserStatusConnector() override;

    void fetchUserStatus() override;
    void fetchPredefinedStatuses() override;
    // Returns false when statuses are unsupported or an earlier change is still running; the
    // second case emits no error, so the caller has to try again.
    bool setUserStatus(const UserStatus &userStatus) override;
    void clearMessage() override;
    UserStatus userStatus() const override;
    bool supportsBusyStatus() const override;

    // Wire conversions, public for the tests.
    static QString onlineStatusToString(UserStatus::OnlineStatus status);
    static UserStatus::OnlineStatus stringToUserOnlineStatus(const QString &status);
    static UserStatus jsonToUserStatus(const QJsonDocument &json);
    static QList<UserStatus> jsonToPredefinedStatuses(const QJsonArray &statuses);
    static quint64 clearAtToTimestamp(const ClearAt &clearAt);
    // An empty value gives 0.
    static quint64 clearAtToTimestamp(const Optional<ClearAt> &clearAt);

private:
    void startFetchUserStatusJob();
    void startFetchPredefinedStatuses();
    void setUserStatusOnlineStatus(UserStatus::OnlineStatus status);
    void setUserStatusMessage(const UserStatus &userStatus);
    void setUserStatusMessagePredefined(const UserStatus &userStatus);
    void setUserStatusMessageCustom(const UserStatus &userStatus);

    // Connected to a job's jsonReceived by member pointer. The status code is the OCS one, or the
    // HTTP one when the request failed.
    void onUserStatusFetched(const QJsonDocument &json, int statusCode);
    void onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode);
    void onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode);
    void onUserStatusMessageSet(const QJsonDocument &json, int statusCode);
    void onMessageCleared(const QJsonDocument &json, int statusCode);

    void logResponse(const QString &message, const QJsonDocument &json, int statusCode);

    // Weak: the account holds its connector, a strong reference here would keep both alive forever.
    QWeakPointer<Account> _account;
    // The three support flags are set in the constructor and not changed afterwards.
    bool _userStatusSupported = false;
    bool _userStatusEmojisSupported = false;
    bool _userStatusBusySupported = false;
    // QPointers, so each turns null when its job is destroyed and none is left dangling.
    QPointer<JsonApiJob> _clearMessageJob;
    QPointer<JsonApiJob> _setMessageJob;
    QPointer<JsonApiJob> _setOnlineStatusJob;
    QPointer<JsonApiJob> _getPredefinedStatusesJob;
    QPointer<JsonApiJob> _getUserStatusJob;
    // The last status learned from the server's answers, never one that was merely requested.
    UserStatus _userStatus;
};

}
