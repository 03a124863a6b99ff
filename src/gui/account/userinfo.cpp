/*
 * Keeps an account's user id, display name, quota and, if asked for, avatar up to date by polling
 * the server. State changes and setActive() lead to slotAccountStateChanged, which fetches at once
 * or starts the single-shot timer for the rest of the interval. A good answer sets the timer to
 * the regular interval and a network error to the failure interval. fetchedLastInfo goes out last,
 * after the avatar's answer when one is requested.
 */
#include "gui/account/userinfo.h"

#include "gui/account/accountstate.h"
#include "libsync/network/avatarjob.h"
#include "gui/account/avatarimage.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonObject>

namespace FRW {

UserInfo::UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _allowDisconnectedAccountState(allowDisconnectedAccountState)
    , _fetchAvatarImage(fetchAvatarImage)
{
    _jobRestartTimer.setSingleShot(true);
    connect(accountState, &AccountState::stateChanged, this, &UserInfo::slotAccountStateChanged);
    connect(&_jobRestartTimer, &QTimer::timeout, this, &UserInfo::slotFetchInfo);
}

void UserInfo::setActive(bool active)
{
    _active = active;
    slotAccountStateChanged();
}

bool UserInfo::canGetInfo() const
{
    if (!_accountState || !_active) {
        return false;
    }
    const AccountPtr account = _accountState->account();
    if (!account || account->isPublicShareLink()) {
        return false;
    }
    // The constructor's flag waives only the connection; the credentials must exist and be ready
    // in either case.
    return (_accountState->isConnected() || _allowDisconnectedAccountState) && account->credentials()
        && account->credentials()->ready();
}

void UserInfo::slotAccountStateChanged()
{
    if (!canGetInfo()) {
        _jobRestartTimer.stop();
        return;
    }
    const qint64 elapsed = _lastInfoReceived.isNull() ? -1 : _lastInfoReceived.msecsTo(QDateTime::currentDateTime());
    if (_lastInfoReceived.isNull() || elapsed >= defaultIntervalMsec) {
        slotFetchInfo();
    } else {
        // Here elapsed is below the interval, so the cast cannot overflow. If a quarter of the
        // interval has passed, the timer runs for the other three quarters.
        _jobRestartTimer.start(defaultIntervalMsec - int(elapsed));
    }
}

void UserInfo::slotFetchInfo()
{
    // Checked again because the timer also leads here, and the credentials may have changed during
    // the wait.
    if (!canGetInfo()) {
        return;
    }
    if (_job) {
        // Its answer is no longer wanted.
        _job->deleteLater();
    }
    auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v1.php/cloud/user"), this);
    job->setTimeout(requestTimeoutMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &UserInfo::slotUpdateLastInfo);
    connect(job, &AbstractNetworkJob::networkError, this, &UserInfo::slotRequestFailed);
    job->start();
    _job = job;
}

void UserInfo::slotUpdateLastInfo(const QJsonDocument &json)
{
    if (!_accountState) {
        return;
    }
    const AccountPtr account = _accountState->account();
    // Missing levels give empty objects, so a malformed answer ends up as empty strings and zero
    // quota values below.
    const QJsonObject data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();

    const QString userId = data.value(QLatin1String("id")).toString();
    if (!userId.isEmpty()) {
        // "User1" and "user1" count as the same user, and the server's spelling is then adopted.
        // For another user the function returns before it restarts the timer or touches the quota.
        if (userId.compare(account->davUser(), Qt::CaseInsensitive) != 0) {
            qInfo() << "Authenticated with the wrong user! Please login with the account:" << account->prettyName();
            if (auto *creds = account->credentials()) {
                creds->askFromUser();
            }
            return;
        }
        account->setDavUser(userId);
    }

    const QString displayName = data.value(QLatin1String("display-name")).toString();
    if (!displayName.isEmpty()) {
        account->setDavDisplayName(displayName);
    }

    const QJsonObject quota = data.value(QLatin1String("quota")).toObject();
    const auto used = qint64(quota.value(QLatin1String("used")).toDouble());
    const auto total = qint64(quota.value(QLatin1String("quota")).toDouble());
    // The first answer is announced even if both values are 0; later ones only when a value
    // changed. This is why _lastInfoReceived is set after the test.
    if (_lastInfoReceived.isNull() || _lastQuotaUsedBytes != used || _lastQuotaTotalBytes != total) {
        _lastQuotaUsedBytes = used;
        _lastQuotaTotalBytes = total;
        emit quotaUpdated(_lastQuotaTotalBytes, _lastQuotaUsedBytes);
    }

    _jobRestartTimer.start(defaultIntervalMsec);
    _lastInfoReceived = QDateTime::currentDateTime();

    if (!_fetchAvatarImage || account->isPublicShareLink()) {
        emit fetchedLastInfo(this);
        return;
    }
    auto *avatarJob = new AvatarJob(account, account->davUser(), avatarSize, this);
    avatarJob->setTimeout(requestTimeoutMsec);
    connect(avatarJob, &AvatarJob::avatarData, this, &UserInfo::slotAvatarData);
    avatarJob->start();
}

void UserInfo::slotAvatarData(const QByteArray &data)
{
    if (_accountState) {
        // Only a picture is kept: what no format reads counts as no avatar.
        _accountState->account()->setAvatarData(AvatarImage::decode(data).isNull() ? QByteArray() : data);
    }
    // Emitted even if the picture was unusable or the account state is gone, so the run still ends
    // with its signal.
    emit fetchedLastInfo(this);
}

void UserInfo::slotRequestFailed()
{
    // No quotaUpdated is sent for the reset itself, but the next answer with a non-zero value
    // differs from it and is announced again.
    _lastQuotaTotalBytes = 0;
    _lastQuotaUsedBytes = 0;
    _jobRestartTimer.start(failIntervalMsec);
}

}
