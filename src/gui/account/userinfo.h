#pragma once
// Keeps an account's user information current while it is active: the user
// id, display name and quota from "ocs/v1.php/cloud/user" every 30 seconds,
// and optionally the avatar. A different user id than the account's asks for
// the credentials again.

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QImage>

namespace FRW {

class AccountState;
class JsonApiJob;

class UserInfo : public QObject
{
    Q_OBJECT

public:
    // Between two fetches (ms), and after a failed one.
    static constexpr int defaultIntervalMsec = 30000;
    static constexpr int failIntervalMsec = 5000;
    static constexpr int requestTimeoutMsec = 20000;
    static constexpr int avatarSize = 128;

    UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent = nullptr);

    void setActive(bool active);
    bool canGetInfo() const;

public slots:
    void slotFetchInfo();

signals:
    void quotaUpdated(qint64 total, qint64 used);
    void fetchedLastInfo(FRW::UserInfo *userInfo);

private slots:
    void slotUpdateLastInfo(const QJsonDocument &json);
    void slotAccountStateChanged();
    void slotRequestFailed();
    void slotAvatarData(const QByteArray &data);

private:
    QPointer<AccountState> _accountState;
    bool _allowDisconnectedAccountState;
    bool _fetchAvatarImage;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    QDateTime _lastInfoReceived;
    bool _active = false;
    QPointer<JsonApiJob> _job;
};

}
