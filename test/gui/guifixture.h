#pragma once
// Shared set-up of the program's tests: a private settings folder and data
// folders, the development server on loopback HTTP with alice's password and
// app password, accounts made the way the program makes them, waiting for
// windows, and plain keychain access.

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "gui/account/accountmanager.h"
#include "gui/creds/webflowcredentials.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "testutils/keychain.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>


namespace GuiTest {

constexpr char alice[] = "alice";
constexpr char alicePassword[] = "alice-secret";
// Characters a form body must carry as they are.
constexpr char aliceAppPassword[] = "app&pass=word+1 x";

// Where every ProgramFolders of this process goes, removed when the process
// ends. An object that outlives its fixture may make its folder again after
// the fixture removed it: a network manager deleted later writes its HSTS
// list into the cache folder it was made with.
inline QString programFoldersRoot()
{
    static const QTemporaryDir root;
    return root.path();
}

// Settings, data and cookies of the program in a folder of the test's own.
struct ProgramFolders
{
    QTemporaryDir dir{programFoldersRoot() + QStringLiteral("/XXXXXX")};

    ProgramFolders()
    {
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const QString path = dir.path() + QLatin1Char('/') + QLatin1String(name);
            QDir().mkpath(path);
            qputenv(name, path.toLocal8Bit());
        }
        FRW::ConfigFile::setConfDir(confDir());
    }

    QString confDir() const { return dir.path() + QStringLiteral("/conf"); }
    QString settingsFile() const { return FRW::ConfigFile().configFile(); }
    QByteArray settingsText() const
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeSettings(const QByteArray &text) const
    {
        QFile file(settingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
};

// An answer the server gives instead of the real one.
inline DevServer::Fault fault(const QByteArray &method, const QString &path, int status, const QByteArray &body = QByteArray(),
    const DevServer::HeaderList &headers = {})
{
    DevServer::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.body = body;
    f.headers = headers;
    return f;
}

// The development server in memory on loopback HTTP, with alice.
struct Server
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};

    Server()
    {
        model.addUser(QLatin1String(alice), QLatin1String(alicePassword), QStringLiteral("Alice A."));
        model.addAppPassword(QLatin1String(alice), QLatin1String(aliceAppPassword));
        model.putFile(QLatin1String(alice), QStringLiteral("hello.txt"), "hello", 0);
        http.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url() const { return QUrl(QString::fromLatin1(http.baseUrl())); }

    QList<DevServer::RecordedRequest> requests(const QByteArray &method, const QString &path) const
    {
        QList<DevServer::RecordedRequest> out;
        const auto all = server.requests();
        for (const auto &r : all) {
            if (r.method == method && r.path == path) {
                out.append(r);
            }
        }
        return out;
    }

    void addFault(const QByteArray &method, const QString &path, int status, const QByteArray &body = QByteArray(),
        const DevServer::HeaderList &headers = {})
    {
        server.addFault(fault(method, path, status, body, headers));
    }
};

// An account as the program makes it, with alice's app password.
inline FRW::AccountPtr webflowAccount(const QUrl &url, const QString &user = QLatin1String(alice),
    const QString &appPassword = QLatin1String(aliceAppPassword))
{
    auto account = FRW::AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(user);
    account->setCredentials(new FRW::WebFlowCredentials(user, appPassword));
    // As the account set-up leaves it: the login name among the credential settings.
    account->setCredentialSetting(QStringLiteral("user"), user);
    return account;
}

// The first visible top-level widget of the type, once there is one.
template <typename T>
T *waitForWindow(int timeoutMs = 20000)
{
    T *found = nullptr;
    const auto find = [&found] {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *w : widgets) {
            if (auto *t = qobject_cast<T *>(w); t && t->isVisible()) {
                found = t;
                return true;
            }
        }
        return false;
    };
    QTest::qWaitFor(find, timeoutMs);
    return found;
}

// Runs fn on the main loop as soon as a window of the type shows; for modal
// dialogs whose exec() blocks the caller.
template <typename T>
void whenWindowShows(std::function<void(T *)> fn, int timeoutMs = 20000)
{
    auto *timer = new QTimer;
    auto deadline = std::make_shared<QDeadlineTimer>(timeoutMs);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, fn, deadline] {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *w : widgets) {
            if (auto *t = qobject_cast<T *>(w); t && t->isVisible()) {
                timer->stop();
                timer->deleteLater();
                fn(t);
                return;
            }
        }
        if (deadline->hasExpired()) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
}

// Blocking keychain access with the program's service name.
inline QKeychain::Error readKeychain(const QString &key, QByteArray *data = nullptr)
{
    return TestUtils::Keychain::read(key, data, FRW::Theme::instance()->appName());
}

inline QKeychain::Error writeKeychain(const QString &key, const QByteArray &data)
{
    return TestUtils::Keychain::write(key, data, FRW::Theme::instance()->appName());
}

inline bool waitFor(QSignalSpy &spy, int timeoutMs = 20000)
{
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

}
