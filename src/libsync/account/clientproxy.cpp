/*
 * Turns the proxy settings of the configuration file into the one proxy that Qt uses for the whole
 * application. The settings are read afresh on each call, so a changed configuration takes effect
 * only when setupQtProxyFromConfig runs again. Two further slots copy proxy keys from another
 * QSettings into the configuration and remove them from the configuration file. Apart from that, a
 * pool thread can look up the system's proxy for one URL and report it by signal, without touching
 * the application's proxy.
 */
#include "libsync/account/clientproxy.h"

#include "libsync/config/configfile.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSettings>
#include <QtCore/QThreadPool>

namespace FRW {

Q_LOGGING_CATEGORY(lcClientProxy, "brimvale.sync.clientproxy", QtInfoMsg)

namespace {
    // Fills in host, port and login but leaves the type at Qt's DefaultProxy; the caller has to
    // set the type. Without a host name the rest is ignored and a blank proxy is returned.
    QNetworkProxy proxyFromConfig(const ConfigFile &cfg)
    {
        QNetworkProxy proxy;
        if (cfg.proxyHostName().isEmpty()) {
            return QNetworkProxy();
        }
        proxy.setHostName(cfg.proxyHostName());
        // QNetworkProxy takes a 16-bit port, so the configured number has to lie between 0 and
        // 65535.
        proxy.setPort(quint16(cfg.proxyPort()));
        if (cfg.proxyNeedsAuth()) {
            proxy.setUser(cfg.proxyUser());
            proxy.setPassword(cfg.proxyPassword());
        }
        return proxy;
    }
}

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{
}

bool ClientProxy::isUsingSystemDefault()
{
    // Without a configuration file the answer is true, in line with setupQtProxyFromConfig, which
    // starts from DefaultProxy in that case.
    ConfigFile cfg;
    if (cfg.exists()) {
        return cfg.proxyType() == QNetworkProxy::DefaultProxy;
    }
    return true;
}

const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    // There is no default branch, so a compiler can warn when an enumerator is not handled; a
    // value outside the enumeration falls through to the return below.
    switch (type) {
    case QNetworkProxy::NoProxy:
        return "NoProxy";
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    }
    return "NoProxy";
}

QString ClientProxy::printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3").arg(QString::fromLatin1(proxyTypeToCStr(proxy.type())), proxy.hostName()).arg(proxy.port());
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    int proxyType = QNetworkProxy::DefaultProxy;
    QNetworkProxy proxy;

    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        proxy = proxyFromConfig(cfg);
    }

    switch (proxyType) {
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        break;
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the preferred system proxy for http tcp connections";
        QNetworkProxyQuery query;
        query.setProtocolTag(QStringLiteral("http"));
        query.setQueryType(QNetworkProxyQuery::TcpSocket);
        const auto proxies = QNetworkProxyFactory::proxyForQuery(query);
        // Only the first, most preferred answer is used. The emptiness check is needed because
        // first() must not be called on an empty list.
        proxy = proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
        break;
    }
    case QNetworkProxy::Socks5Proxy:
        // The type is set before logging, since proxyFromConfig left it at DefaultProxy and the
        // log line prints it.
        proxy.setType(QNetworkProxy::Socks5Proxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to SOCKS5" << printQNetworkProxy(proxy);
        break;
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to HTTP" << printQNetworkProxy(proxy);
        break;
    default:
        // Any other type, such as HttpCachingProxy, leaves the application's current proxy as it
        // is.
        return;
    }

    // Qt uses either a proxy factory or one fixed application proxy, so the system factory is
    // switched off before the fixed proxy is set.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(proxy);
}

void ClientProxy::saveProxyConfigurationFromSettings(const QSettings &settings)
{
    // The type key decides whether there is anything to copy. Without it the stored configuration
    // stays untouched; with it, other missing keys are written as empty, 0 or false.
    if (!settings.contains(QLatin1String(proxyTypeC))) {
        qCDebug(lcClientProxy) << "No Proxy settings found.";
        return;
    }

    const int type = settings.value(QLatin1String(proxyTypeC)).toInt();
    const QString password = settings.value(QLatin1String(proxyPassC)).toString();
    const QString user = settings.value(QLatin1String(proxyUserC)).toString();
    const bool needsAuth = settings.value(QLatin1String(proxyNeedsAuthC)).toBool();
    const int port = settings.value(QLatin1String(proxyPortC)).toInt();
    const QString host = settings.value(QLatin1String(proxyHostC)).toString();

    ConfigFile().setProxyType(type, host, port, needsAuth, user, password);
}

void ClientProxy::cleanupGlobalNetworkConfiguration()
{
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.remove(QLatin1String(proxyTypeC));
    settings.remove(QLatin1String(proxyHostC));
    settings.remove(QLatin1String(proxyPortC));
    settings.remove(QLatin1String(proxyUserC));
    settings.remove(QLatin1String(proxyPassC));
    settings.remove(QLatin1String(proxyNeedsAuthC));
    // Writes the removals to disk now, so that a ConfigFile opened afterwards does not find the
    // old keys.
    settings.sync();
}

void ClientProxy::lookupSystemProxyAsync(const QUrl &url, QObject *dst, const char *slot)
{
    auto *runnable = new SystemProxyRunnable(url);
    // The string-based connect is checked only at run time, so the slot must be given through
    // SLOT() and accept a QNetworkProxy. Connecting has to come before start(), or the result
    // could be emitted with nobody listening.
    QObject::connect(runnable, SIGNAL(systemProxyLookedUp(QNetworkProxy)), dst, slot);
    QThreadPool::globalInstance()->start(runnable); // takes ownership and deletes
}

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : QObject()
    , QRunnable()
    , _url(url)
{
}

void SystemProxyRunnable::run()
{
    // The signal is emitted on a pool thread, so it is queued to a receiver that lives in another
    // thread, and a queued argument needs a registered type.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));

    // Both branches emit, so the receiver also hears about an empty answer, as NoProxy.
    if (proxies.isEmpty()) {
        emit systemProxyLookedUp(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
        emit systemProxyLookedUp(proxies.first());
    }
}

}
