#pragma once
// Shared set-up of the updater tests: a settings folder of their own, the
// development server's update server over TLS on loopback (its throw-away CA
// trusted), a release signing key whose public half the signature check
// trusts, and the update base URL pointed at that server.

#include "gui/updater/frupdater.h"
#include "gui/updater/updater.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "devserver/testcertificates.h"
#include "devserver/updateserver.h"
#include "libsync/config/configfile.h"
#include "platform/processstart.h"
#include "platform/wintrust.h"

#include <QtCore/QDir>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QDesktopServices>
#include <QtNetwork/QSslConfiguration>
#include <QtCore/QTimer>
#include <QtTest/QTest>

namespace UpdaterTest {

using namespace FRW;

inline const QStringList updaterKeys = {QStringLiteral("Updater/updateAvailable"), QStringLiteral("Updater/updateTargetVersion"),
    QStringLiteral("Updater/updateTargetVersionString"), QStringLiteral("Updater/autoUpdateAttempted"), QStringLiteral("Updater/managedInstaller"),
    QStringLiteral("Updater/managedSilentInstallerVerified"), QStringLiteral("Updater/managedReleaseId")};

// Records the URLs the desktop was asked to open instead of starting a browser.
class BrowserRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
    BrowserRecorder()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~BrowserRecorder() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

struct Fixture
{
    QTemporaryDir dir;
    QString configDir = dir.filePath(QStringLiteral("config"));
    DevServer::TestCertificates certs;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer https{&server};
    DevServer::UpdateServer updates{&server};
    QByteArray signingKey;
    QByteArray publicKey;

    // Call once, from initTestCase (QVERIFY needs a test function).
    void setUp()
    {
        QVERIFY(dir.isValid());
        QVERIFY(ConfigFile::setConfDir(configDir));
        certs = DevServer::TestCertificates::generate(dir.path());
        QVERIFY2(certs.isValid(), qPrintable(certs.error));
        https.setTlsConfiguration(certs.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(certs.caCertificate);
        QSslConfiguration::setDefaultConfiguration(tls);

        std::tie(signingKey, publicKey) = DevServer::UpdateServer::generateSigningKey();
        QVERIFY(!signingKey.isEmpty() && !publicKey.isEmpty());
        platform::setTrustedReleaseKey(publicKey.toStdString());
        Updater::setBaseUrlForTesting(url(QString::fromLatin1(DevServer::UpdateServer::checkPath)));
    }

    // Between test functions: an empty settings folder, a fresh record.
    void reset()
    {
        QDir config(configDir);
        config.removeRecursively();
        QDir().mkpath(configDir);
        server.clearRequests();
        server.clearFaults();
        updates.setUpdateDocument(DevServer::UpdateServer::updateDocument({}, {}, {}, {}));
        platform::clearProcessStarts();
        platform::setProcessStartResult(true);
        platform::clearTrustCalls();
    }

    QUrl url(const QString &path) const { return QUrl(QString::fromLatin1(https.baseUrl()) + path); }
    QString configPath() const { return ConfigFile().configPath(); }

    // Publishes a signed installer below "/update/files/" and returns its address.
    QUrl publishInstaller(const QString &name, const QByteArray &bytes)
    {
        const QString path = QStringLiteral("/update/files/") + name;
        if (!updates.publishSignedInstaller(path, bytes, signingKey))
            qFatal("signing failed");
        return url(path);
    }

    void offer(const QString &version, const QString &versionString, const QString &web, const QUrl &download)
    {
        updates.setUpdateDocument(DevServer::UpdateServer::updateDocument(version, versionString, web, download.toString()));
    }

    std::unique_ptr<QSettings> settings() const { return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat); }
    QVariant setting(const QString &key) const { return settings()->value(key); }
    QStringList presentUpdaterKeys() const
    {
        QStringList present;
        const auto s = settings();
        for (const QString &key : updaterKeys) {
            if (s->contains(key))
                present << key;
        }
        return present;
    }

    // Decoded paths of the GET requests, with the query when there was one.
    QStringList gets() const
    {
        QStringList out;
        for (const auto &r : server.requests("GET"))
            out << (r.query.isEmpty() ? r.path : r.path + QLatin1Char('?') + QString::fromLatin1(r.query));
        return out;
    }
    QStringList getPaths() const
    {
        QStringList out;
        for (const auto &r : server.requests("GET"))
            out << r.path;
        return out;
    }
};

// Waits until the updater has finished what it was doing (no check or download running).
inline bool settles(const FRUpdater &updater, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (updater.downloadState() == FRUpdater::Checking || updater.downloadState() == FRUpdater::DownloadRunning) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// A visible top-level widget of that object name, if one is open.
inline QWidget *openWindow(const QString &objectName)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == objectName && w->isVisible())
            return w;
    }
    return nullptr;
}

inline void closeAllWindows()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible())
            w->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs step inside the application's event loop; true when it quit the application.
inline bool quitsApplication(const std::function<void()> &step)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    guard.start(10000);
    QTimer::singleShot(0, qApp, step);
    return QCoreApplication::exec() == 0;
}

}
