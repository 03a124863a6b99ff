/*
 * Points managed-client code at state that belongs to one test: a temporary settings folder, a
 * network script found through an environment variable, and a policy served by the development
 * server. The Fixture constructor ties these together by pinning the server's public signing key
 * in the settings and then handing the server a policy to serve. Tests change the script, key or
 * policy from there, and look at the outcome through the stored settings, the recorded requests
 * and the queued events.
 */
#pragma once
// Shared set-up of the managed-client tests: a settings folder of its own, a
// scripted network (see platform/netlistmgr.h), the development server with
// its managed-client app, and an agent for the fixture's account.

#include "testutils/networkjobfixture.h"

#include "libsync/config/configfile.h"
#include "libsync/managed/managedclientagent.h"
#include "libsync/managed/managedclientcrypto.h"
#include "libsync/managed/networkqualityprobe.h"

#include "devserver/managedclientapi.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

namespace ManagedTest {

using namespace FRW;

// Keep the host here and in serverUrl the same: Fixture sets this one as the built-in host, while
// basePolicy() announces the URL.
inline const QString serverHost = QStringLiteral("managed.halvik.test");
inline const QString serverUrl = QStringLiteral("https://managed.halvik.test");

// Network scripts for the platform layer.
inline QJsonObject network(bool online, quint32 cost, const QJsonObject &wlan = QJsonObject{{QStringLiteral("available"), false}})
{
    // QJsonValue has no constructor for quint32. The cast to qint64 picks one, and keeps a cost
    // with its top bit set positive.
    return QJsonObject{{QStringLiteral("listManager"), true}, {QStringLiteral("internet"), online}, {QStringLiteral("costManager"), true},
        {QStringLiteral("cost"), qint64(cost)}, {QStringLiteral("wlan"), wlan}};
}

struct ScriptedNetwork
{
    QTemporaryDir dir;
    // Built from dir, so it has to stay declared after it.
    QString path = dir.filePath(QStringLiteral("network.json"));

    ScriptedNetwork() { set(network(true, 0x1)); }
    // Runs before dir deletes the script file, so the variable doesn't go on naming a file that is
    // gone.
    ~ScriptedNetwork() { qunsetenv("HALVIK_NETWORK_SCRIPT"); }
    void set(const QJsonObject &script)
    {
        // Truncating keeps the tail of a longer earlier script out of the JSON, and the file is
        // closed before the variable names it. If the open fails, QVERIFY leaves only this
        // function and the variable stays as it was.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(script).toJson());
        file.close();
        qputenv("HALVIK_NETWORK_SCRIPT", path.toLocal8Bit());
    }
};

inline QJsonObject basePolicy(const QString &version = QStringLiteral("p1"), bool telemetry = true)
{
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("validUntil"), QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate)},
        {QStringLiteral("policyVersion"), version},
        {QStringLiteral("serverBaseUrl"), serverUrl},
        {QStringLiteral("refreshIntervalSeconds"), 900},
        {QStringLiteral("features"),
            QJsonObject{
                {QStringLiteral("telemetry"), QJsonObject{{QStringLiteral("enabled"), telemetry}, {QStringLiteral("flushIntervalSeconds"), 3600}}},
                {QStringLiteral("network"), QJsonObject{{QStringLiteral("meteredPolicy"), QStringLiteral("smallFilesOnly")},
                                                {QStringLiteral("smallFileThresholdMB"), 5}, {QStringLiteral("roamingPolicy"), QStringLiteral("metadataOnly")},
                                                {QStringLiteral("qualityProbeIntervalSeconds"), 3600}}},
                {QStringLiteral("updates"), QJsonObject{{QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("automaticDownload"), true}}},
            }},
    };
}

struct Fixture : NetworkJobTest::Fixture
{
    QTemporaryDir configDir;
    ScriptedNetwork net;
    // The server lives in the base class, which is built before this member and destroyed after
    // it.
    DevServer::ManagedClientApi api{&server};

    Fixture()
    {
        ConfigFile::setConfDir(configDir.path());
        ManagedClientAgent::setBuiltInServerHostForTesting(serverHost);
        // The probe never asks the system's name server: nothing answers on this loopback address.
        NetworkQualityProbe::setNameserverForTesting(QHostAddress(QStringLiteral("127.0.0.79")));
        // Needs setConfDir() to have run, because pinSigningKey() writes to whichever file
        // ConfigFile names at that moment.
        pinSigningKey(api.policySigningPublicKey());
        api.setPolicyPayload(basePolicy());
    }

    void pinSigningKey(const QByteArray &key)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        // An empty key removes the pin altogether instead of storing an empty value.
        if (key.isEmpty())
            settings.remove(QStringLiteral("ManagedClient/policySigningPublicKey"));
        else
            settings.setValue(QStringLiteral("ManagedClient/policySigningPublicKey"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(key)));
        settings.sync();
    }

    QVariant setting(const QString &key) const
    {
        return QSettings(ConfigFile().configFile(), QSettings::IniFormat).value(key);
    }

    QString eventDatabase() const { return ConfigFile().configPath() + QLatin1String(ManagedClientAgent::eventDatabaseName); }

    int requestCount(const QByteArray &method, const QString &endpoint) const
    {
        int n = 0;
        for (const auto &r : server.requests()) {
            // The path has to end with the endpoint: for "a", ".../v1/a" counts but ".../v1/a/b"
            // does not.
            if (r.method == method && r.path.endsWith(QLatin1String("/halvik_managed_client/api/v1/") + endpoint))
                ++n;
        }
        return n;
    }
};

// The events of one class still queued, by type.
inline QStringList queuedTypes(ManagedClientEventQueue *queue, bool security)
{
    QStringList types;
    // An event without a type still adds an empty string, so the list is as long as the batch.
    for (const QJsonValue &e : queue->takeBatch(security, 200).events)
        types << e.toObject().value(QStringLiteral("eventType")).toString();
    return types;
}

inline QJsonObject queuedPayload(ManagedClientEventQueue *queue, bool security, const QString &type)
{
    for (const QJsonValue &e : queue->takeBatch(security, 200).events) {
        if (e.toObject().value(QStringLiteral("eventType")).toString() == type)
            return e.toObject().value(QStringLiteral("payload")).toObject();
    }
    // The first match in batch order wins. An empty object can also mean that the matching event
    // had no payload.
    return {};
}

}
