// A sync folder of an account on the managed server: the transfer policy the
// account's agent fetched shapes the engine's parallel jobs, and every run
// hands its events to the agent's queue as plain payloads.
#include "folderfixture.h"

#include "testutils/managedclientfixture.h"
#include "testutils/testmain.h"

#include "libsync/engine/syncengine.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QSettings>
#include <QtTest/QTest>

using namespace FRW;

namespace {

const QString managedHost = QStringLiteral("devserver.test");

// The base policy with a transfer object and a schedule whose one window,
// all day every day, names the profile.
QJsonObject transferPolicy(const QString &version, const QString &profile)
{
    QJsonObject policy = ManagedTest::basePolicy(version, false); // no telemetry: events stay queued
    policy.insert(QStringLiteral("serverBaseUrl"), QString(QStringLiteral("https://") + managedHost));
    QJsonObject features = policy.value(QStringLiteral("features")).toObject();
    features.insert(QStringLiteral("transfer"),
        QJsonObject{{QStringLiteral("downloadConcurrencyMinimum"), 0}, {QStringLiteral("uploadConcurrencyMaximum"), 40},
            // A minimum above the settings' maximum (100 MiB) and a maximum below it.
            {QStringLiteral("chunkSizeMinimumMB"), 200}, {QStringLiteral("chunkSizeMaximumMB"), 50}});
    features.insert(QStringLiteral("schedule"),
        QJsonObject{{QStringLiteral("windows"),
            QJsonArray{QJsonObject{{QStringLiteral("days"), QJsonArray{1, 2, 3, 4, 5, 6, 7}}, {QStringLiteral("from"), QStringLiteral("00:00")},
                {QStringLiteral("to"), QStringLiteral("00:00")}, {QStringLiteral("profile"), profile}}}}});
    policy.insert(QStringLiteral("features"), features);
    return policy;
}

QStringList sortedKeys(const QJsonObject &object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

}

class TestFolderManagedClientRuns : public QObject
{
    Q_OBJECT

private slots:
    void policyAndEvents()
    {
        ManagedTest::ScriptedNetwork network;
        std::unique_ptr<DevServer::ManagedClientApi> api;
        FolderTest::FolderManFixture f([&](FolderTest::FolderManFixture &fixture) {
            ManagedClientAgent::setBuiltInServerHostForTesting(managedHost);
            NetworkQualityProbe::setNameserverForTesting(QHostAddress(QStringLiteral("127.0.0.79")));
            api = std::make_unique<DevServer::ManagedClientApi>(&fixture.server);
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("ManagedClient/policySigningPublicKey"),
                QString::fromLatin1(ManagedClientCrypto::toBase64Url(api->policySigningPublicKey())));
            settings.sync();
            api->setPolicyPayload(transferPolicy(QStringLiteral("p1"), QStringLiteral("aggressive")));
            // A conflict, a download the server fails, and one that works.
            fixture.model.putFile(SyncTest::user, QStringLiteral("both.txt"), "remote side", 0);
            fixture.model.putFile(SyncTest::user, QStringLiteral("fail.txt"), "never arrives", 0);
        });
        const AccountPtr account = f.state->account();
        QTRY_VERIFY_WITH_TIMEOUT(account->managedClientPolicyPayload().contains("aggressive"), 30000);

        const QString local = f.local("Managed");
        {
            QFile both(local + "both.txt");
            QVERIFY(both.open(QIODevice::WriteOnly));
            both.write("local side, longer");
        }
        f.server.addFault(GuiTest::fault("GET", f.davPath("fail.txt"), 500));
        Folder *folder = f.add("managed", "Managed");
        QList<int> jobs;
        QList<QPair<qint64, qint64>> chunkBounds;
        QObject context;
        connect(folder, &Folder::syncStarted, &context, [&] {
            const SyncOptions &options = folder->syncEngine().syncOptions();
            jobs.append(options._parallelNetworkJobs);
            chunkBounds.append({options.minChunkSize(), options.maxChunkSize()});
        });
        QVERIFY(f.run(folder));
        QCOMPARE(jobs, QList<int>{16});
        // The policy's minimum holds, and the maximum is raised to it.
        QCOMPARE(chunkBounds, (QList<QPair<qint64, qint64>>{{209715200, 209715200}}));

        // What the agent got, as its queue keeps it (paths and file ids are dropped there).
        ManagedClientEventQueue queue(ConfigFile().configPath() + QLatin1String(ManagedClientAgent::eventDatabaseName));
        QVERIFY(queue.isInitialized());
        QHash<QString, QList<QJsonObject>> events;
        for (const QJsonValue &event : queue.takeBatch(false, ManagedClientEventQueue::maxBatch).events) {
            const QJsonObject e = event.toObject();
            events[e.value(QStringLiteral("eventType")).toString()].append(e.value(QStringLiteral("payload")).toObject());
        }
        const SyncResult result = folder->syncResult();
        QCOMPARE(events.value("sync.cycleSummary").size(), 1);
        const QJsonObject summary = events.value("sync.cycleSummary").first();
        QCOMPARE(sortedKeys(summary), QStringList({"changedItems", "checkedItems", "downloadedBytes", "durationMs", "status", "uploadedBytes"}));
        QCOMPARE(summary.value("status").toString(), result.statusString());
        QVERIFY(summary.value("checkedItems").toInt() >= 3);
        QCOMPARE(summary.value("changedItems"), summary.value("checkedItems"));
        // Only items that ended in Success count: hello.txt (the conflict download ends as Conflict).
        QCOMPARE(summary.value("downloadedBytes").toInteger(), qint64(sizeof("hello") - 1));
        QCOMPARE(summary.value("durationMs").toInteger(), folder->msecLastSyncDuration().count());

        QCOMPARE(events.value("sync.folderStatus").size(), 1);
        const QJsonObject status = events.value("sync.folderStatus").first();
        QCOMPARE(sortedKeys(status), QStringList({"lastSuccessfulSyncAt", "pendingItems", "state"}));
        QCOMPARE(status.value("state").toString(), result.statusString());
        QCOMPARE(status.value("pendingItems").toInt(), result.numErrorItems());
        QCOMPARE(status.value("lastSuccessfulSyncAt").toString(), QString()); // the failed download: no success
        QVERIFY(result.status() != SyncResult::Success);

        // The refused download; the conflict item, not a Success either, is reported too.
        const auto failures = events.value("transfer.failed");
        QCOMPARE(failures.size(), 2);
        const auto refused = std::find_if(failures.begin(), failures.end(), [](const QJsonObject &e) { return e.value("httpStatus").toInt() == 500; });
        QVERIFY(refused != failures.end());
        const QJsonObject failed = *refused;
        QCOMPARE(sortedKeys(failed), QStringList({"direction", "errorClass", "exactBytes", "httpStatus", "retryCount", "serverErrorBody"}));
        QCOMPARE(failed.value("direction").toString(), QStringLiteral("download"));
        QCOMPARE(failed.value("httpStatus").toInt(), 500);
        QCOMPARE(failed.value("retryCount").toInt(), 0);
        QCOMPARE(failed.value("exactBytes").toInteger(), qint64(sizeof("never arrives") - 1));
        QVERIFY(failed.value("serverErrorBody").isString());
        bool numeric = false;
        failed.value("errorClass").toString().toInt(&numeric);
        QVERIFY(numeric);

        QCOMPARE(events.value("sync.conflict").size(), 1);
        const QJsonObject conflict = events.value("sync.conflict").first();
        QCOMPARE(sortedKeys(conflict), QStringList({"conflictType", "localSize", "remoteEtag", "remoteSize"}));
        QCOMPARE(conflict.value("conflictType").toString(), QStringLiteral("sync"));
        QCOMPARE(conflict.value("localSize"), conflict.value("remoteSize"));
        QCOMPARE(conflict.value("remoteEtag").toString(), QString::fromUtf8(f.model.node(SyncTest::user, "both.txt")->etag));

        // A new policy whose window says "conservative": one job at a time.
        api->setPolicyPayload(transferPolicy(QStringLiteral("p2"), QStringLiteral("conservative")));
        account->stopManagedClientAgent();
        account->setCapabilities(account->capabilities().raw());
        QTRY_VERIFY_WITH_TIMEOUT(account->managedClientPolicyPayload().contains("conservative"), 30000);
        f.model.putFile(SyncTest::user, QStringLiteral("later.txt"), "later", 0);
        QVERIFY(f.run(folder));
        QCOMPARE(jobs.first(), 16);
        QCOMPARE(jobs.last(), 1);
        QVERIFY(QFile::exists(local + "later.txt"));
    }
};

HALVIK_TEST_MAIN(TestFolderManagedClientRuns)
#include "test_folder_managed_client_runs.moc"
