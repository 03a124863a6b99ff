// The updater follows the device policy of each account and reports back to
// it: the policy an account holds reaches the updater when the account comes
// and again whenever it changes, with the account's device id; every managed
// event of the updater lands in that account's event queue as
// {"releaseId", "errorCode"}; a removed account is let go and hears no more.
#include "devserveraccount.h"
#include "testutils/managedclientfixture.h"
#include "testutils/testmain.h"

#include "gui/application.h"
#include "gui/updater/frupdater.h"
#include "gui/updater/updater.h"
#include "libsync/managed/managedclienteventqueue.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QSettings>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {

const QString managedHost = QStringLiteral("devserver.test");

// The base policy ordering a release; the rollout carries no signature, so
// the updater checks it and reports it invalid.
QJsonObject orderingPolicy(const QString &version, const QString &releaseId)
{
    QJsonObject policy = ManagedTest::basePolicy(version, false); // no telemetry: events stay queued
    policy.insert(QStringLiteral("serverBaseUrl"), QString(QStringLiteral("https://") + managedHost));
    QJsonObject features = policy.value(QStringLiteral("features")).toObject();
    features.insert(QStringLiteral("updates"),
        QJsonObject{{QStringLiteral("channel"), QStringLiteral("stable")},
            {QStringLiteral("rollout"), QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), releaseId}}}});
    policy.insert(QStringLiteral("features"), features);
    return policy;
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const auto &e : spy) {
        out << QStringLiteral("%1 %2 %3").arg(e.at(0).toString(), e.at(1).toString()).arg(e.at(2).toInt());
    }
    return out;
}

}

class TestAccountManagedUpdates : public QObject
{
    Q_OBJECT

private slots:
    void policyAndEventsFlowBetweenAccountAndUpdater()
    {
        GuiTest::ProgramFolders program;
        ManagedTest::ScriptedNetwork network;
        DevServer::ServerModel model;
        DevServer::Server server{&model};
        std::unique_ptr<DevServer::HttpServer> http;
        ManagedClientAgent::setBuiltInServerHostForTesting(managedHost);
        // The probe never asks the system's name server: nothing answers on this loopback address.
        NetworkQualityProbe::setNameserverForTesting(QHostAddress(QStringLiteral("127.0.0.79")));
        DevServer::ManagedClientApi api(&server);
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("ManagedClient/policySigningPublicKey"),
                QString::fromLatin1(ManagedClientCrypto::toBase64Url(api.policySigningPublicKey())));
        }
        api.setPolicyPayload(orderingPolicy(QStringLiteral("p1"), QStringLiteral("r-1")));
        AccountStatePtr state;
        GuiTest::connectAlice(model, server, http, SyncTest::Transport::InProcess, state);
        QWeakPointer<Account> weakAccount = state->account();
        QTRY_VERIFY_WITH_TIMEOUT(state->account()->managedClientPolicyPayload().contains("r-1"), 30000);
        QVERIFY(!state->account()->managedClientDeviceId().isEmpty());

        NSISUpdater updater(Updater::updateUrl());
        QSignalSpy events(&updater, &NSISUpdater::managedUpdateEvent);
        Application::connectManagedUpdates(&updater, state->account());
        const QString invalid = QString::number(NSISUpdater::RolloutInvalid);
        // The policy the account holds is applied at once.
        QCOMPARE(texts(events), (QStringList{QStringLiteral("client.updateCheck r-1 0"), QStringLiteral("client.updateFailed r-1 ") + invalid}));

        // A changed policy is followed.
        emit state->account()->managedClientPolicyChanged(QJsonDocument(orderingPolicy(QStringLiteral("p2"), QStringLiteral("r-2"))).toJson());
        QCOMPARE(texts(events).mid(2), (QStringList{QStringLiteral("client.updateCheck r-2 0"), QStringLiteral("client.updateFailed r-2 ") + invalid}));

        // Each event is in the account's queue, its payload holding the
        // release (a string) and the code (a number).
        ManagedClientEventQueue queue(ConfigFile().configPath() + QLatin1String(ManagedClientAgent::eventDatabaseName));
        QVERIFY(queue.isInitialized());
        QStringList queued;
        for (const QJsonValue &value : queue.takeBatch(false, ManagedClientEventQueue::maxBatch).events) {
            const QJsonObject event = value.toObject();
            const QString type = event.value(QStringLiteral("eventType")).toString();
            if (type.startsWith(QLatin1String("client.update"))) {
                const QJsonObject payload = event.value(QStringLiteral("payload")).toObject();
                QVERIFY(payload.value(QStringLiteral("releaseId")).isString());
                QVERIFY(payload.value(QStringLiteral("errorCode")).isDouble());
                queued << QStringLiteral("%1 %2 %3").arg(type, payload.value(QStringLiteral("releaseId")).toString())
                              .arg(payload.value(QStringLiteral("errorCode")).toInt());
            }
        }
        QCOMPARE(queued, texts(events));

        // The links do not keep a removed account: it goes, and the updater's
        // next events reach nobody.
        AccountManager::instance()->removeAccountState(state.data());
        state.reset();
        QTRY_VERIFY_WITH_TIMEOUT(weakAccount.isNull(), 20000);
        updater.applyManagedPolicy(QJsonDocument(orderingPolicy(QStringLiteral("p3"), QStringLiteral("r-3"))).toJson(), QStringLiteral("d"));
        QCOMPARE(events.size(), 6);
    }
};

HALVIK_TEST_MAIN(TestAccountManagedUpdates)
#include "test_account_managed_updates.moc"
