/*
 * Polls a call's participants list on a repeating timer, while a single-shot timer limits how long
 * the ringing may last. Setting the token or the account state restarts both timers. A tick starts
 * a request unless one is still pending, and the reply either ends the ringing through
 * stopNotifying or changes nothing, so that the next tick asks again. Failures take that second
 * way too: only an answer or the time limit ends the checking from in here.
 */
#include "gui/tray/callstatechecker.h"

#include "gui/account/accountstate.h"
#include "libsync/account/account.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "gui/activity/encodedpathjsonjob.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

namespace FRW {

Q_LOGGING_CATEGORY(lcCallStateChecker, "brimvale.gui.callstatechecker", QtInfoMsg)

namespace {

// Held inside a function so that it is constructed on first use, whatever the order in which
// static objects are set up.
CallStateChecker::TimerFactory &timerFactory()
{
    static CallStateChecker::TimerFactory factory;
    return factory;
}

class QtCallCheckTimer final : public CallCheckTimer
{
public:
    explicit QtCallCheckTimer(QObject *parent)
        : CallCheckTimer(parent)
    {
        connect(&_timer, &QTimer::timeout, this, &CallCheckTimer::timeout);
    }
    void start(std::chrono::milliseconds interval, bool singleShot) override
    {
        _timer.setSingleShot(singleShot);
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }

private:
    QTimer _timer;
};

// The checker keeps plain pointers and never deletes its timers, so their lifetime rests on the
// parent passed here.
CallCheckTimer *makeTimer(QObject *parent)
{
    if (timerFactory()) {
        return timerFactory()(parent);
    }
    return new QtCallCheckTimer(parent);
}


}

void CallStateChecker::setTimerFactory(TimerFactory factory)
{
    timerFactory() = std::move(factory);
}

CallStateChecker::CallStateChecker(QObject *parent)
    : QObject(parent)
    , _statusCheckTimer(makeTimer(this))
    , _notificationTimer(makeTimer(this))
{
    connect(_notificationTimer, &CallCheckTimer::timeout, this, &CallStateChecker::slotNotificationTimerElapsed);
    connect(_statusCheckTimer, &CallCheckTimer::timeout, this, &CallStateChecker::slotStatusCheckTimerElapsed);
}

CallStateChecker::~CallStateChecker() = default;

QString CallStateChecker::callStatePath(const QString &token, bool callApiV4)
{
    return EncodedPathJsonJob::pathWithSegment(
        QStringLiteral("ocs/v2.php/apps/vesk/") + (callApiV4 ? QStringLiteral("api/v4/call/") : QStringLiteral("api/v1/call/")), token);
}

// There is no test for an unchanged value: setting the same token again also starts the minute
// anew.
void CallStateChecker::setToken(const QString &token)
{
    _token = token;
    Q_EMIT tokenChanged();
    reset();
}

void CallStateChecker::setAccountState(AccountState *accountState)
{
    _accountState = accountState;
    Q_EMIT accountStateChanged();
    reset();
}

// Going through the stop first forgets the pending request, which would otherwise hold back the
// next ticks. Checking is on afterwards even if it was off before, and the first request leaves
// one interval later, not at once.
void CallStateChecker::reset()
{
    qCInfo(lcCallStateChecker) << "Resetting call check";
    setChecking(false);
    setChecking(true);
}

void CallStateChecker::setChecking(bool checking)
{
    if (checking) {
        qCInfo(lcCallStateChecker) << "Starting to check state of call with token:" << _token;
        _notificationTimer->start(notificationTimeout, true);
        _statusCheckTimer->start(statusCheckInterval, false);
    } else {
        qCInfo(lcCallStateChecker) << "Stopping checking of call state for call with token:" << _token;
        _statusCheckTimer->stop();
        _notificationTimer->stop();
        // A reply still on its way is evaluated when it comes.
        _callStateJob.clear();
    }
    _checking = checking;
    Q_EMIT checkingChanged();
}

void CallStateChecker::slotStatusCheckTimerElapsed()
{
    // The pointer turns null when the job object is deleted. If a job started at 5 s lives for 12
    // s, the ticks at 10 s and 15 s are skipped and the one at 20 s asks again.
    if (_callStateJob) {
        return;
    }
    startCallStateCheck();
}

void CallStateChecker::slotNotificationTimerElapsed()
{
    qCInfo(lcCallStateChecker) << "Notification timer elapsed, stopping call checking of call with token:" << _token;
    // Listeners of stopNotifying find checking already off here, while the reply handler emits
    // before it stops.
    setChecking(false);
    Q_EMIT stopNotifying();
}

bool CallStateChecker::serverHasCallApiV4() const
{
    if (!_accountState || !_accountState->account()) {
        return false;
    }
    // The limit 0x160000 is 22 × 65536, thus 22.0.0; 21.0.9 gives 0x150009 and stays with v1.
    return _accountState->account()->serverVersionInt() >= callApiV4Version;
}

void CallStateChecker::startCallStateCheck()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    // Returning early leaves the timers running, so a connection or credentials that become ready
    // within the minute are picked up by a later tick.
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials() || !account->credentials()->ready()) {
        qCInfo(lcCallStateChecker) << "Could not connect, can't check call state.";
        return;
    }
    if (_token.isEmpty()) {
        qCInfo(lcCallStateChecker) << "No call token set, can't check without it.";
        return;
    }
    const QString path = callStatePath(_token, serverHasCallApiV4());
    if (path.isEmpty()) {
        qCWarning(lcCallStateChecker) << "Call token is not a path segment, can't check call state.";
        return;
    }
    qCInfo(lcCallStateChecker) << "Checking state of call with token: " << _token;
    auto *job = new EncodedPathJsonJob(account, path, this);
    _callStateJob = job;
    connect(job, &JsonApiJob::jsonReceived, this, &CallStateChecker::slotCallStateReceived);
    job->setVerb(SimpleApiJob::Verb::Get);
    job->start();
}

void CallStateChecker::slotCallStateReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        qCInfo(lcCallStateChecker) << "Failed to retrieve call state data. Server returned status code: " << statusCode;
        return;
    }
    // Missing or wrongly typed levels turn into empty values, so a 200 reply without this array
    // counts as a call with nobody in it.
    const QJsonArray participants = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (participants.isEmpty()) {
        qCInfo(lcCallStateChecker) << "Call has no participants and has therefore been abandoned.";
        Q_EMIT stopNotifying();
        setChecking(false);
        return;
    }
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account) {
        return;
    }
    // The key has to match the API version that startCallStateCheck put into the path, hence the
    // same test.
    const QString idKey = serverHasCallApiV4() ? QStringLiteral("actorId") : QStringLiteral("userId");
    const QString ownId = account->davUser();
    if (ownId.isEmpty()) {
        return; // an entry without the id key must not pass for us
    }
    for (const QJsonValue &participant : participants) {
        if (participant.toObject().value(idKey).toString() == ownId) {
            qCInfo(lcCallStateChecker) << "Found own account ID in participants list, meaning call has been joined.";
            Q_EMIT stopNotifying();
            setChecking(false);
            return;
        }
    }
}

}
