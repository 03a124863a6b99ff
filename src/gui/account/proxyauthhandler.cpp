/*
 * Answers proxy login requests with one set of credentials, kept for the proxy that asked last.
 * The authenticator must be filled before the slot returns, so the handler waits for the keychain
 * or the dialog in nested event loops. Further requests can arrive during such a wait; the two
 * waiter counters make them join the running dialog or read job instead of starting another.
 * Credentials come from memory, then the keychain, then the user, and typed ones are stored for
 * the next run.
 */
#include "gui/account/proxyauthhandler.h"

#include "gui/account/proxyauthdialog.h"
#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkAccessManager>

#include <qt6keychain/keychain.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcProxy, "brimvale.gui.credentials.proxy", QtInfoMsg)

namespace {
    bool isConfiguredProxyType(int type)
    {
        return type == QNetworkProxy::HttpProxy || type == QNetworkProxy::Socks5Proxy;
    }
}

// The first call creates a widget, so the application object must exist by then. The static
// instance is destroyed after main() has ended.
ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler instance;
    return &instance;
}

ProxyAuthHandler::ProxyAuthHandler()
    : _dialog(new ProxyAuthDialog)
    , _config(std::make_unique<ConfigFile>())
{
    _settings = std::make_unique<QSettings>(_config->configFile(), QSettings::IniFormat);
    _settings->beginGroup(QStringLiteral("Proxy"));
    // With both groups open, the user name of a proxy is found under
    // "Proxy/Credentials/host:port/username".
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    // A widget may only go while the application still exists.
    if (_dialog && QCoreApplication::instance()) {
        delete _dialog;
    }
}

ProxyAuthDialog *ProxyAuthHandler::dialog() const
{
    return _dialog.data();
}

// Blocks until the signal fires or the sender is destroyed; callers therefore check the sender
// again where it may be gone. The counter is above zero while somebody waits. Waits can nest: the
// signal ends all their loops, but the innermost call returns first.
template <typename T, typename Signal>
void ProxyAuthHandler::waitForSignal(T *sender, Signal signal, int &counter, QEventLoop::ProcessEventsFlags flags)
{
    if (!sender) {
        return;
    }
    QEventLoop loop;
    connect(sender, signal, &loop, &QEventLoop::quit);
    connect(sender, &QObject::destroyed, &loop, &QEventLoop::quit);
    ++counter;
    loop.exec(flags);
    --counter;
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog) {
        return;
    }
    auto *account = qobject_cast<Account *>(sender());
    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    // Everything remembered belongs to one proxy, so a different host or port, say "proxy:3128"
    // after "proxy:8080", starts afresh, including an earlier refusal.
    if (key != _proxyKey) {
        _proxyKey = key;
        _userName.clear();
        _password.clear();
        _refused = false;
        _servedManagers.clear();
        // A proxy the configuration names brings its own credentials.
        if ((account && isConfiguredProxyType(account->proxyType())) || isConfiguredProxyType(_config->proxyType())) {
            _refused = true;
        }
    }
    if (_refused) {
        return;
    }

    // A QPointer, because the manager may be destroyed during the nested loops below; it is tested
    // again before use.
    QPointer<QNetworkAccessManager> manager = account ? account->sharedNetworkAccessManager().data() : nullptr;
    if (!manager) {
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();
    }
    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // A second question from a manager that got our answer means the answer was wrong.
    bool invalidated = false;
    // While a dialog or keychain job is pending, another request just joins in and says nothing
    // about the credentials, so they are not discarded then.
    if (!_dialogWaiters && !_keychainWaiters
        && (!authenticator->user().isEmpty() || (manager && _servedManagers.contains(manager.data())))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _userName.clear();
        _password.clear();
        invalidated = true;
        // The other managers got the old answer too. Forgetting them keeps their next question
        // from throwing away the new credentials.
        _servedManagers.clear();
    }

    // During a keychain read the user name is already set but the password is not, so a nested
    // request has to join the wait. During a write both are complete and can be used at once.
    if (_userName.isEmpty() || (_keychainWaiters && !_writeInProgress)) {
        // After a rejection the keychain is skipped, as it could return the same credentials
        // again.
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Cancelled: no more questions about this proxy.
                _refused = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxyKey;
    authenticator->setUser(_userName);
    authenticator->setPassword(_password);
    if (manager) {
        _servedManagers.insert(manager.data());
        connect(manager.data(), &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *object)
{
    // By the time destroyed() arrives the object is no longer a network access manager. The
    // pointer serves as a key and is not dereferenced; removing it keeps a new manager at the same
    // address from looking already served.
    _servedManagers.remove(static_cast<QNetworkAccessManager *>(object));
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    // Just the first waiter prepares the dialog; a reset by a later one would wipe what the user
    // is typing.
    if (!_dialogWaiters) {
        _dialog->reset();
        _dialog->setProxyAddress(_proxyKey);
        _dialog->open();
    }
    // No sockets are served while the user types.
    waitForSignal(_dialog.data(), &QDialog::finished, _dialogWaiters, QEventLoop::ExcludeSocketNotifiers);

    // The wait also ends if the dialog is destroyed, hence the renewed check. All waiters read the
    // same result.
    if (_dialog && _dialog->result() == QDialog::Accepted) {
        qCInfo(lcProxy) << "got creds for" << _proxyKey << "from dialog";
        _userName = _dialog->username();
        _password = _dialog->password();
        return true;
    }
    return false;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    // With the dialog already open, false sends the caller on to getCredsFromDialog(), where it
    // joins that wait.
    if (_dialogWaiters) {
        return false;
    }
    qCDebug(lcProxy) << "trying to load" << _proxyKey;

    // The first caller starts the read and nested ones share it. The old job may be replaced here
    // because nobody is waiting on it. Without a stored user name the keychain is not asked at
    // all.
    if (!_keychainWaiters) {
        _userName = _settings->value(_proxyKey + QLatin1String("/username")).toString();
        if (_userName.isEmpty()) {
            return false;
        }
        _readJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readJob->setSettings(_settings.get());
        _readJob->setInsecureFallback(false);
        _readJob->setKey(_proxyKey + QLatin1String("/password"));
        // The job has to survive its finished signal, as each waiter reads error and password from
        // it afterwards.
        _readJob->setAutoDelete(false);
        _readJob->start();
    }
    if (!_readJob) {
        return false;
    }

    waitForSignal(_readJob.get(), &QKeychain::Job::finished, _keychainWaiters, QEventLoop::AllEvents);

    if (_readJob->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxyKey << "from keychain";
        _password = _readJob->textData();
        return true;
    }
    _userName.clear();
    if (_readJob->error() != QKeychain::EntryNotFound) {
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << _readJob->errorString();
    }
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_keychainWaiters) {
        return;
    }
    qCInfo(lcProxy) << "storing" << _proxyKey;
    _settings->setValue(_proxyKey + QLatin1String("/username"), _userName);
    _settings->sync();

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    // Without a usable keychain the write fails rather than putting the password into the settings
    // file as plain text.
    job->setInsecureFallback(false);
    job->setKey(_proxyKey + QLatin1String("/password"));
    job->setTextData(_password);
    job->setAutoDelete(false);
    job->start();
    // Set before the wait, so that requests arriving in the meantime take the credentials from
    // memory.
    _writeInProgress = true;
    waitForSignal(job, &QKeychain::Job::finished, _keychainWaiters, QEventLoop::AllEvents);
    _writeInProgress = false;
    // Deletion is deferred to the event loop, so the job can still be asked for its error below.
    job->deleteLater();

    if (job->error() != QKeychain::NoError) {
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
    }
}

}
