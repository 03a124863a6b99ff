#pragma once
// The process-wide network proxy from the settings file, the legacy proxy
// keys, and the look-up of the operating system's proxy for one URL.

#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtCore/QRunnable>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkProxy>

class QSettings;

namespace FRW {

class REZIVIROR_EXPORT ClientProxy : public QObject
{
    Q_OBJECT

public:
    static constexpr char proxyTypeC[] = "Proxy/type";
    static constexpr char proxyHostC[] = "Proxy/host";
    static constexpr char proxyPortC[] = "Proxy/port";
    static constexpr char proxyUserC[] = "Proxy/user";
    static constexpr char proxyPassC[] = "Proxy/pass";
    static constexpr char proxyNeedsAuthC[] = "Proxy/needsAuth";

    explicit ClientProxy(QObject *parent = nullptr);

    static bool isUsingSystemDefault();
    static void lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot);
    // "Type://host:port"; never shows the user or password.
    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public slots:
    void setupQtProxyFromConfig();
    void saveProxyConfigurationFromSettings(const QSettings &settings);
    void cleanupGlobalNetworkConfiguration();
};

class REZIVIROR_EXPORT SystemProxyRunnable : public QObject, public QRunnable
{
    Q_OBJECT

public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

signals:
    void systemProxyLookedUp(const QNetworkProxy &url);

private:
    QUrl _url;
};

}
