#pragma once
// Answers every account's question for proxy credentials: from memory, from
// the settings file and keychain (user name in "Proxy/Credentials", password
// in the keychain), or from the user through the proxy credentials dialog,
// whose answer it stores. A cancelled dialog gives up on that proxy. Proxies
// the configuration names itself keep their own credentials.

#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSettings>
#include <QtNetwork/QNetworkProxy>

#include <memory>

class QAuthenticator;
class QNetworkAccessManager;

namespace QKeychain {
class ReadPasswordJob;
}

namespace FRW {

class ConfigFile;
class ProxyAuthDialog;

class ProxyAuthHandler : public QObject
{
    Q_OBJECT

public:
    static ProxyAuthHandler *instance();

    // One per process (instance()); a second one only stands for a restart in tests.
    ProxyAuthHandler();
    ~ProxyAuthHandler() override;

    // The dialog shared by all questions (for the program's windows and tests).
    ProxyAuthDialog *dialog() const;

public slots:
    // The sender is the account that asks; the authenticator is filled, or left
    // untouched to let the request fail.
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private slots:
    void slotSenderDestroyed(QObject *object);

private:
    bool getCredsFromKeychain();
    bool getCredsFromDialog();
    void storeCredsInKeychain();
    template <typename T, typename Signal>
    void waitForSignal(T *sender, Signal signal, int &counter, QEventLoop::ProcessEventsFlags flags);

    QString _proxyKey;
    QString _userName;
    QString _password;
    bool _refused = false;
    int _dialogWaiters = 0;
    int _keychainWaiters = 0;
    // The keychain counter is up for a write, not a read: the credentials just typed are in memory.
    bool _writeInProgress = false;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readJob;
    std::unique_ptr<ConfigFile> _config;
    QSet<QNetworkAccessManager *> _servedManagers;
};

}
