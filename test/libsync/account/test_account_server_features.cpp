// What an account derives from the server's capabilities: colours,
// subscription, enterprise update channel, integration flag, the user status
// connector, the push client, client status reporting and, on the built-in
// server only, the managed-client agent, applied in a fixed order; and the
// direct-editing applications the account fetches.

#include "testutils/accountfixture.h"
#include "testutils/managedclientfixture.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/managed/clientstatusreporting.h"
#include "libsync/managed/clientstatusreportingdatabase.h"
#include "libsync/config/configfile.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/managed/managedclientagent.h"
#include "libsync/managed/managedclienteventqueue.h"
#include "libsync/managed/networkqualityprobe.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/account/push/websocketpushnotifications.h"
#include "libsync/network/userstatusconnector.h"

#include "devserver/managedclientapi.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QSettings>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Builds a capabilities map from a few switches. An empty channel or push URL leaves its key out
// altogether rather than writing an empty value, so tests can cover the absent case. The
// integration app is present in every map built here, and diagnostics never are; tests that need
// those merge them in through with().
QVariantMap caps(const QString &color, bool subscription, const QString &channel, bool userStatus = false, const QString &pushUrl = QString())
{
    QVariantMap support{{QStringLiteral("hasValidSubscription"), subscription}};
    if (!channel.isEmpty()) {
        support.insert(QStringLiteral("desktopEnterpriseChannel"), channel);
    }
    // The text colour is fixed at #000000 and only the header colour varies, so a test that passes
    // an invalid colour changes one value and not both.
    QVariantMap out{{QStringLiteral("theming"), QVariantMap{{QStringLiteral("color"), color}, {QStringLiteral("color-text"), QStringLiteral("#000000")}}},
        {QStringLiteral("support"), support}, {QStringLiteral("client_integration"), QVariantMap{{QStringLiteral("app"), QVariantMap{{QStringLiteral("version"), 1}}}}},
        {QStringLiteral("user_status"), QVariantMap{{QStringLiteral("enabled"), userStatus}}}};
    if (!pushUrl.isEmpty()) {
        out.insert(QStringLiteral("notify_push"),
            QVariantMap{{QStringLiteral("type"), QStringList{QStringLiteral("files")}},
                {QStringLiteral("endpoints"), QVariantMap{{QStringLiteral("websocket"), pushUrl}}}});
    }
    return out;
}

// Kept apart from caps() so a test can announce and withdraw diagnostics between two otherwise
// equal capability sets.
const QVariantMap diagnosticsOn{{QStringLiteral("security_guard"), QVariantMap{{QStringLiteral("diagnostics"), true}}}};

// Merges at the top level only: a key in more replaces the whole value under the same key in base,
// nested maps included. Passing another "support" map would therefore drop the subscription flag
// that caps() wrote. base is taken by value, so the caller's map stays as it was.
QVariantMap with(QVariantMap base, const QVariantMap &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it) {
        base.insert(it.key(), it.value());
    }
    return base;
}

// The stored count of each status name in the account's reporting database.
QMap<QByteArray, quint64> storedStatuses(const Account *account)
{
    QMap<QByteArray, quint64> out;
    // A new database object is built from the account on each call, so the counts come from what
    // has been stored and not from the object the account reports through.
    const ClientStatusReportingDatabase db(account);
    for (const auto &record : db.getClientStatusReportingRecords()) {
        // The map keeps one entry per name. Two records with the same name would show only the
        // later count, not their sum.
        out.insert(record._name, record._numOccurences);
    }
    return out;
}

// The agent trusts the app's policy key and gets a policy for the built-in
// server; its probe asks no real name server.
void prepareManagedClientApp(DevServer::ManagedClientApi &api)
{
    NetworkQualityProbe::setNameserverForTesting(QHostAddress(QStringLiteral("127.0.0.79")));
    // The path is taken from the configuration directory in force at this moment, so that
    // directory has to be chosen before this function runs. Otherwise the key would land in a
    // settings file the agent under test does not read.
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("ManagedClient/policySigningPublicKey"),
        QString::fromLatin1(DevServer::ManagedClientApi::base64Url(api.policySigningPublicKey())));
    settings.sync();
    // Without telemetry nothing leaves the event queue, so tests can read it.
    auto policy = ManagedTest::basePolicy(QStringLiteral("p1"), false);
    // The base policy is changed to name the built-in server, matching the host the account is
    // given in these tests.
    policy.insert(QStringLiteral("serverBaseUrl"), ManagedClientAgent::builtInServerUrl());
    api.setPolicyPayload(policy);
}

// An account on the built-in managed-client server, reached in process, with
// the server's managed-client app installed and a push socket announced.
struct BuiltInServer
{
    // Members are destroyed in reverse order, so the account pointer is released first, while the
    // api, server, model and directory behind it still exist. The order also matters on
    // construction: server takes the address of model, and api the address of server.
    QTemporaryDir configDir;
    ManagedTest::ScriptedNetwork net;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::ManagedClientApi api{&server};
    AccountPtr account = Account::create();

    explicit BuiltInServer(const QString &url)
    {
        // Comes first because prepareManagedClientApp writes the signing key into the settings
        // file below this directory.
        ConfigFile::setConfDir(configDir.path());
        prepareManagedClientApp(api);
        model.addUser(SyncTest::user, SyncTest::password);
        // The credentials are handed the server object itself, so the URL only decides which host
        // the account believes it talks to. That is what lets a row use cloud.example.org with no
        // such server running.
        account->setUrl(QUrl(url));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
    }

    QVariantMap capabilities() const
    {
        const QString pushUrl = QStringLiteral("wss://") + account->url().host() + QStringLiteral("/push/ws");
        return caps(QStringLiteral("#123456"), false, QString(), false, pushUrl);
    }

    // The agent is looked up among the account's child objects, so null means that no agent exists
    // under this account now. A pointer obtained here dangles once stopManagedClientAgent has run.
    ManagedClientAgent *agent() const { return account->findChild<ManagedClientAgent *>(); }

    int requestCount(const QByteArray &method, const QString &endpoint) const
    {
        int n = 0;
        for (const auto &r : server.requests(method)) {
            // Compares the end of the path, so whatever precedes the app's route does not matter.
            // With "devices", a path ending in /api/v1/devices counts, while /api/v1/devices/x
            // does not.
            n += r.path.endsWith(QLatin1String("/halvik_managed_client/api/v1/") + endpoint) ? 1 : 0;
        }
        return n;
    }
};

}

// Qt Test runs the private slots as test functions, calling init() before each one and before each
// data row. A slot whose name ends in _data only fills the rows for the slot without that suffix.
class TestAccountServerFeatures : public QObject
{
    Q_OBJECT

private slots:
    // Done once for the whole run, before any test announces a push URL and expects
    // pushNotifications() to be set right afterwards.
    void initTestCase() { registerWebSocketPushNotifications(); }

    void init()
    {
        // Test mode moves the standard locations away from the user's real ones, for whatever does
        // not go through the configuration directory set below.
        QStandardPaths::setTestModeEnabled(true);
        // Replacing the pointer deletes the previous test's directory together with its settings.
        // Without this, a value that sticks, such as the remembered subscription, would carry over
        // into the next test.
        _confDir.reset(new QTemporaryDir);
        QVERIFY(ConfigFile::setConfDir(_confDir->path()));
    }

    void featuresApplyInOrder()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        // The connector that exists before any capabilities arrive serves as the marker: it must
        // still be the current one inside the signal and must have been replaced once
        // setCapabilities returns.
        const auto firstConnector = acc->userStatusConnector();
        QVERIFY(firstConnector);

        QStringList seen;
        // The slot runs inside setCapabilities, in the same thread, so it records the half-way
        // state: whatever is set up later in that call is not there yet.
        connect(acc.data(), &Account::capabilitiesChanged, this, [&] {
            // The derived values are in place; connector and push client come afterwards.
            seen << acc->headerColor().name() << acc->headerTextColor().name() << QString::number(acc->serverHasValidSubscription())
                 << acc->enterpriseUpdateChannel().toString() << QString::number(acc->serverHasIntegration())
                 << QString::number(acc->userStatusConnector() == firstConnector) << QString::number(acc->pushNotifications() != nullptr);
        });
        QSignalSpy statusChanged(acc.data(), &Account::userStatusChanged);
        // The push client only has to exist for this test, so a loopback address is enough and no
        // connection needs to succeed.
        acc->setCapabilities(caps(QStringLiteral("#123456"), true, QStringLiteral("stable"), true, QStringLiteral("ws://127.0.0.1:1/push")));

        // Read in order: header colour, text colour, subscription, channel, integration, connector
        // still the old one, push client not there yet. Comparing the whole list also proves that
        // the signal came exactly once, since a second emission would have added seven more
        // entries.
        QCOMPARE(seen, (QStringList{"#123456", "#000000", "1", "stable", "1", "1", "0"}));
        QVERIFY(acc->userStatusConnector() != firstConnector);
        QVERIFY(acc->pushNotifications());
        // The new connector fetched the user's status from the server.
        QVERIFY(statusChanged.wait(10000));
    }

    void colourSubscriptionAndChannelRules()
    {
        ConfigFile cfg;
        // The stored channel starts as enterprise so the next step can show that a server
        // announcing stable changes the account's channel but does not lower the stored one.
        cfg.setDesktopEnterpriseChannel(QStringLiteral("enterprise"));
        auto acc = Account::create();

        acc->setCapabilities(caps(QStringLiteral("#123456"), true, QStringLiteral("stable")));
        QCOMPARE(acc->enterpriseUpdateChannel().toString(), QStringLiteral("stable"));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
        QVERIFY(cfg.serverHasValidSubscription());

        // An invalid colour keeps the previous one; the settings keep the subscription once seen.
        acc->setCapabilities(caps(QStringLiteral("not a colour"), false, QStringLiteral("enterprise")));
        QCOMPARE(acc->headerColor().name(), QStringLiteral("#123456"));
        // The account follows the latest reply, so its own flag drops to false here while the
        // stored flag stays true. Code that asks about the subscription has to choose deliberately
        // between the two.
        QVERIFY(!acc->serverHasValidSubscription());
        QVERIFY(cfg.serverHasValidSubscription());
        QCOMPARE(acc->enterpriseUpdateChannel().toString(), QStringLiteral("enterprise"));

        // The opposite direction: a stored stable is raised to enterprise as soon as the server
        // announces enterprise, even though this reply carries no valid subscription.
        cfg.setDesktopEnterpriseChannel(QStringLiteral("stable"));
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QStringLiteral("enterprise")));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
    }

    // The connector refers to its account weakly: the account still goes
    // when its last outside holder lets it go.
    void accountIsReleasedWithItsConnector()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        // User status is switched on so that a status request is under way when acc is let go
        // below, which is the harder case for releasing the account.
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QString(), true));
        const auto connector = acc->userStatusConnector();
        // The weak pointer watches the account without keeping it alive. After acc.reset() this
        // test holds no strong reference of its own.
        QWeakPointer<Account> weak = acc;
        acc.reset();
        // The running status request holds it until its reply is in.
        QTRY_VERIFY_WITH_TIMEOUT(weak.isNull(), 10000);
        // The connector outlives the account without harm.
        connector->fetchUserStatus();
    }

    // Reporting exists while the server announces diagnostics; it is set up
    // after capabilitiesChanged, and statuses go to the account's database.
    void statusReportingFollowsTheDiagnosticsCapability()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        acc->setDavUser(QStringLiteral("alice"));

        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QString()));
        // No diagnostics were announced, so this report has nowhere to go and must leave the
        // database empty instead of being kept for later.
        acc->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        QVERIFY(storedStatuses(acc.data()).isEmpty());

        int changed = 0;
        // The slot stays connected over the next two setCapabilities calls, and its report meets a
        // different state in each: no reporting yet during the first signal, reporting already
        // running during the second.
        connect(acc.data(), &Account::capabilitiesChanged, this, [&] {
            ++changed;
            // Not yet set up for this capabilities reply: the report is dropped.
            acc->reportClientStatus(ClientStatusReportingStatus::UploadResult_VirusDetected);
        });
        acc->setCapabilities(with(caps(QStringLiteral("#123456"), false, QString()), diagnosticsOn));
        QCOMPARE(changed, 1);
        acc->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        acc->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        // Has to come before the call that logs. Qt Test also fails the test if the announced
        // message never appears, so this checks the warning as well as hiding it.
        QTest::ignoreMessage(QtWarningMsg, "Trying to report invalid status: 7");
        acc->reportClientStatus(static_cast<ClientStatusReportingStatus>(7));
        // Two valid reports give a count of 2. The whole map is compared, so neither the report
        // made inside the signal nor the invalid status may have left a record.
        QCOMPARE(storedStatuses(acc.data()), (QMap<QByteArray, quint64>{{"E2EeError.General", 2}}));

        // Announced again: the same reporting goes on counting.
        acc->setCapabilities(with(caps(QStringLiteral("#123456"), false, QString()), diagnosticsOn));
        acc->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        // The earlier count of 2 grows to 3, so announcing diagnostics again neither resets the
        // stored count nor starts a second one.
        QCOMPARE(storedStatuses(acc.data()).value("E2EeError.General"), 2u + 1u);
        // This single report comes from the slot during the second signal. Reporting had been set
        // up by the first reply and was still in place, so this time it was counted.
        QCOMPARE(storedStatuses(acc.data()).value("UploadResult.VIRUS_DETECTED"), 1u);

        // Withdrawn: reports are dropped, the file keeps what it has.
        disconnect(acc.data(), &Account::capabilitiesChanged, this, nullptr);
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QString()));
        acc->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
        QCOMPARE(storedStatuses(acc.data()).value("E2EeError.General"), 3u);
    }

    // The sync run and the encrypted-folder metadata report through the account.
    void syncAndMetadataFailuresAreReported()
    {
        SyncTest::SyncFixture f;
        // Starts from the capabilities the development server itself announces, so the sync runs
        // with the features that server offers, and adds only diagnostics. This has to happen
        // before the sync, or its failure would be dropped.
        f.account->setCapabilities(with(f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap(), diagnosticsOn));

        f.serverPut(QStringLiteral("a.txt"), "server data");
        // Only a GET of this one file fails. Listing the folder uses other requests and still
        // works, so the run gets as far as the download and fails there.
        DevServer::Fault fault;
        fault.method = "GET";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/a.txt");
        fault.status = 500;
        f.server.addFault(fault);
        QVERIFY(!f.sync());
        // One failing file is counted once under its specific name, and the failed run as a whole
        // adds no second record.
        QCOMPARE(storedStatuses(f.account.data()), (QMap<QByteArray, quint64>{{"DownloadError.SERVER_ERROR", 1}}));

        // A top-level encrypted folder whose metadata lists no user cannot be opened.
        const QByteArray document = R"({"version":"2","users":[]})";
        // The metadata document travels as a string inside the JSON reply, not as a nested object,
        // so it has to be converted to text before it is wrapped.
        const QJsonObject ocs{{QStringLiteral("data"), QJsonObject{{QStringLiteral("meta-data"), QString::fromUtf8(document)}}}};
        FolderMetadata metadata(f.account, QString(), QJsonDocument(QJsonObject{{QStringLiteral("ocs"), ocs}}).toJson(QJsonDocument::Compact),
            RootEncryptedFolderInfo::makeDefault(), QByteArray("signature"), FolderMetadata::FolderType::Root);
        // The spy is attached after construction, which works because setupComplete comes later,
        // from the event loop. If the constructor emitted it directly, the wait below would miss
        // it.
        QSignalSpy setUp(&metadata, &FolderMetadata::setupComplete);
        QVERIFY(NetworkJobTest::waitFor(setUp));
        QVERIFY(!metadata.isValid());
        // Only this one count is looked up, because the download failure from the first half of
        // the test is still in the same database.
        QCOMPARE(storedStatuses(f.account.data()).value("E2EeError.General"), 1u);
    }

    // Only the built-in server's host starts an agent: compared fully decoded,
    // ignoring letter case and the port.
    void managedAgentOnlyForTheBuiltInHost_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("agent");
        // The host is asked of the agent rather than written out, so the rows keep their meaning
        // if the built-in server changes.
        const QString host = ManagedClientAgent::builtInServerHost();
        QTest::newRow("same host") << QStringLiteral("https://") + host << true;
        QTest::newRow("letter case and port") << QStringLiteral("https://") + host.toUpper() + QStringLiteral(":8443/cloud") << true;
        QTest::newRow("other host") << QStringLiteral("https://cloud.example.org") << false;
        // This row and the next two each defeat a looser comparison: matching the start of the
        // host, matching its end, or searching the whole URL. In the last one the text before the
        // @ is the user name and the host is cloud.example.org.
        QTest::newRow("host as a prefix") << QStringLiteral("https://") + host + QStringLiteral(".example.org") << false;
        QTest::newRow("host as a subdomain") << QStringLiteral("https://www.") + host << false;
        QTest::newRow("host in the user part") << QStringLiteral("https://") + host + QStringLiteral("@cloud.example.org") << false;
    }

    void managedAgentOnlyForTheBuiltInHost()
    {
        QFETCH(QString, url);
        QFETCH(bool, agent);
        BuiltInServer s(url);
        s.account->setCapabilities(s.capabilities());
        QCOMPARE(s.agent() != nullptr, agent);
        // The device id must agree with the presence of an agent in both directions: filled in
        // with one, empty without.
        QCOMPARE(!s.account->managedClientDeviceId().isEmpty(), agent);
        if (!agent) {
            // Neutral answers without an agent.
            QVERIFY(s.account->managedClientNetworkQuality().isEmpty());
            // Without an agent there is no policy to hold anything back, so even 1 << 30, that is
            // 1073741824, is permitted.
            QVERIFY(s.account->managedClientPermitsBackgroundUpload(1 << 30));
            QVERIFY(s.account->managedClientPolicyPayload().isEmpty());
            // These calls have no agent to reach and must simply return. The count afterwards
            // shows that none of them registered a device.
            s.account->managedClientTemporarilyPermitBackgroundUploads(60);
            s.account->recordManagedClientEvent(QStringLiteral("test.event"), {});
            s.account->stopManagedClientAgent();
            QCOMPARE(s.requestCount("POST", QStringLiteral("devices")), 0);
        }
    }

    // On the built-in server the agent starts after the other features,
    // registers with the development server, applies its policy through the
    // account, hears pushed announcements once however often the capabilities
    // arrive, and ends with stopManagedClientAgent.
    void managedAgentOnTheBuiltInServer()
    {
        BuiltInServer s(QStringLiteral("https://") + ManagedClientAgent::builtInServerHost());
        auto &acc = s.account;

        QStringList seenInChange;
        connect(acc.data(), &Account::capabilitiesChanged, this, [&] {
            seenInChange << acc->managedClientDeviceId() << QString::number(acc->pushNotifications() != nullptr);
        });
        QSignalSpy policyChanged(acc.data(), &Account::managedClientPolicyChanged);
        QSignalSpy permissionChanged(acc.data(), &Account::managedClientBackgroundTransferPermissionChanged);
        QSignalSpy notified(acc.data(), &Account::managedClientNotificationReceived);

        acc->setCapabilities(s.capabilities());
        // One emission recorded two entries, an empty device id and "0" for the push client. Both
        // the agent and the push client are therefore created only after the signal has been
        // delivered.
        QCOMPARE(seenInChange, (QStringList{QString(), QStringLiteral("0")}));
        auto *agent = s.agent();
        QVERIFY(agent);
        QVERIFY(acc->pushNotifications());
        const QString deviceId = acc->managedClientDeviceId();
        QCOMPARE(deviceId, agent->deviceId());

        QVERIFY(NetworkJobTest::waitFor(policyChanged));
        QCOMPARE(s.requestCount("POST", QStringLiteral("devices")), 1);
        // value(0) on an empty list gives an empty object, so a missing registration fails the
        // comparison instead of reading past the end.
        QCOMPARE(s.api.registrations().value(0).value(QStringLiteral("deviceId")).toString(), deviceId);
        const QByteArray payload = policyChanged.first().first().toByteArray();
        QCOMPARE(QJsonDocument::fromJson(payload).object().value(QStringLiteral("policyVersion")).toString(), QStringLiteral("p1"));
        // The signal's argument, the account's copy and the agent's active payload must be the
        // same bytes; this line and the next tie the three together.
        QCOMPARE(acc->managedClientPolicyPayload(), payload);
        QCOMPARE(acc->managedClientPolicyPayload(), agent->activePolicyPayload());

        // The pass-throughs reach the agent.
        const int permissionsBefore = permissionChanged.size();
        acc->managedClientTemporarilyPermitBackgroundUploads(60);
        // Nothing is waited for between the call and this check, so the signal has to be emitted
        // within the call itself.
        QCOMPARE(permissionChanged.size(), permissionsBefore + 1);
        // The cast comes before the shift because 1 << 40 does not fit in an int. The value is
        // 1099511627776.
        QVERIFY(acc->managedClientPermitsBackgroundUpload(qint64(1) << 40));
        acc->recordManagedClientEvent(QStringLiteral("test.fromAccount"), QJsonObject{{QStringLiteral("n"), 1}});
        QVERIFY(ManagedTest::queuedTypes(agent->eventQueue(), false).contains(QStringLiteral("test.fromAccount")));

        // Later capabilities keep the agent and add no second push connection.
        acc->setCapabilities(s.capabilities());
        acc->setCapabilities(s.capabilities());
        QCOMPARE(s.agent(), agent);
        QCOMPARE(acc->findChildren<ManagedClientAgent *>().size(), 1);
        QCOMPARE(acc->managedClientDeviceId(), deviceId);
        QCOMPARE(s.requestCount("POST", QStringLiteral("devices")), 1);

        // A pushed announcement of another policy version asks once for it.
        const int fetchesBefore = s.requestCount("GET", QStringLiteral("policy"));
        QSignalSpy fetched(agent, &ManagedClientAgent::policyFetchFinished);
        // The signal is emitted by hand on the push client in place of a message from the socket,
        // so the test exercises the connection to the agent and needs no working push server.
        emit acc->pushNotifications()->managedPolicyRefreshRequested(acc.data(), deviceId, QStringLiteral("p2"));
        QVERIFY(NetworkJobTest::waitFor(fetched));
        QCOMPARE(s.requestCount("GET", QStringLiteral("policy")), fetchesBefore + 1);
        // setCapabilities has run three times by now. Had each call connected the agent again,
        // this one announcement would have been queued three times.
        QCOMPARE(ManagedTest::queuedTypes(agent->eventQueue(), false).count(QStringLiteral("policy.pushReceived")), 1);

        // Notifications for this device only, each once.
        emit acc->pushNotifications()->managedNotificationReceived(
            acc.data(), QStringLiteral("another-device"), QStringLiteral("t"), QStringLiteral("b"), QUrl(), QStringLiteral("info"));
        QCOMPARE(notified.size(), 0);
        const QUrl action(QStringLiteral("https://") + ManagedClientAgent::builtInServerHost() + QStringLiteral("/x"));
        emit acc->pushNotifications()->managedNotificationReceived(acc.data(), deviceId, QStringLiteral("Title"), QStringLiteral("Body"), action,
            QStringLiteral("warning"));
        QCOMPARE(notified.size(), 1);
        // The account and device id serve only to address the message; title, text, action and the
        // last string are passed on unchanged and in that order.
        QCOMPARE(notified.first(), (QVariantList{QStringLiteral("Title"), QStringLiteral("Body"), action, QStringLiteral("warning")}));

        // Stopped: the agent is gone with a clean shutdown, the payload cleared,
        // pushed messages reach nothing.
        QPointer<ManagedClientAgent> gone(agent);
        acc->stopManagedClientAgent();
        QVERIFY(gone.isNull());
        QVERIFY(acc->managedClientDeviceId().isEmpty());
        QVERIFY(acc->managedClientPolicyPayload().isEmpty());
        QCOMPARE(QSettings(ConfigFile().configFile(), QSettings::IniFormat).value(QStringLiteral("ManagedClient/cleanShutdown")).toBool(), true);
        const int fetchesAfterStop = s.requestCount("GET", QStringLiteral("policy"));
        emit acc->pushNotifications()->managedPolicyRefreshRequested(acc.data(), deviceId, QStringLiteral("p3"));
        emit acc->pushNotifications()->managedNotificationReceived(acc.data(), deviceId, QStringLiteral("T"), QStringLiteral("B"), QUrl(), QString());
        // There is no signal to wait for when nothing should happen, so the event loop runs for a
        // while to let a wrongly started fetch reach the server before the counts are compared.
        QTest::qWait(400);
        QCOMPARE(s.requestCount("GET", QStringLiteral("policy")), fetchesAfterStop);
        QCOMPARE(notified.size(), 1);

        // The next capabilities start a new agent with the same installation id.
        acc->setCapabilities(s.capabilities());
        QVERIFY(s.agent());
        // The old agent object is gone, so the id must be kept somewhere that outlives it for the
        // new agent to report the same one.
        QCOMPARE(acc->managedClientDeviceId(), deviceId);
    }

    // On the built-in server the agent's policy decides whether a sync may
    // upload in the background; a temporary permit lets the upload through.
    void managedPolicyHoldsBackgroundUploadsOfASync()
    {
        ManagedTest::ScriptedNetwork net;
        // The network state is scripted before setCapabilities starts the agent, so the agent
        // finds it from the beginning.
        net.set(ManagedTest::network(true, 0x40000)); // roaming: metadata only
        SyncTest::SyncFixture f;
        DevServer::ManagedClientApi api{&f.server};
        prepareManagedClientApp(api);
        // The fixture's account starts on another address. It has to be moved to the built-in host
        // before the capabilities arrive, because that is when the host decides whether an agent
        // starts.
        f.account->setUrl(QUrl(QStringLiteral("https://") + ManagedClientAgent::builtInServerHost()));
        QSignalSpy policyChanged(f.account.data(), &Account::managedClientPolicyChanged);
        f.account->setCapabilities(f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap());
        QVERIFY(NetworkJobTest::waitFor(policyChanged));

        // One file in each direction: the download must go through while the upload is held back,
        // which shows that the sync as a whole is not stopped.
        f.serverPut(QStringLiteral("remote.txt"), "from the server");
        f.localWrite(QStringLiteral("local.txt"), "from here");
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("remote.txt")), QByteArray("from the server"));
        QVERIFY(!f.serverExists(QStringLiteral("local.txt")));
        const auto held = std::find_if(f.completedItems.cbegin(), f.completedItems.cend(),
            [](const SyncFileItemPtr &item) { return item->_file == QLatin1String("local.txt"); });
        // Must stay ahead of the lines that dereference held. QVERIFY leaves the function on
        // failure, so the end iterator is never followed.
        QVERIFY(held != f.completedItems.cend());
        // A held upload is marked as ignored rather than failed, and the local file is left in
        // place, so a later run can still send it.
        QCOMPARE((*held)->_status, SyncFileItem::FileIgnored);
        QVERIFY((*held)->details()._errorString.contains(QLatin1String("metered-network policy")));
        QVERIFY(QFile::exists(f.local(QStringLiteral("local.txt"))));

        f.account->managedClientTemporarilyPermitBackgroundUploads(60);
        // The local file is not touched between the two runs. The second one still picks it up, so
        // being held back did not mark it as synced.
        QVERIFY(f.sync());
        QVERIFY(f.serverExists(QStringLiteral("local.txt")));
    }

    // The direct-editing list is fetched on every call that has both values,
    // fills the current capabilities and is gone with the next ones.
    void directEditorsFetchedIntoTheCurrentCapabilities()
    {
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        const QString path = QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing");
        // Only "text" is complete. "nameless" has no name and "anonymous" has no id, and both must
        // be skipped without spoiling the good entry, hence the expected size of 1.
        const QJsonObject editors{
            {QStringLiteral("text"),
                QJsonObject{{QStringLiteral("id"), QStringLiteral("text")}, {QStringLiteral("name"), QStringLiteral("Text")},
                    {QStringLiteral("mimetypes"), QJsonArray{QStringLiteral("text/markdown")}},
                    {QStringLiteral("optionalMimetypes"), QJsonArray{QStringLiteral("text/plain"), QStringLiteral("application/json")}}}},
            {QStringLiteral("nameless"), QJsonObject{{QStringLiteral("id"), QStringLiteral("nameless")}, {QStringLiteral("mimetypes"), QJsonArray{QStringLiteral("text/csv")}}}},
            {QStringLiteral("anonymous"), QJsonObject{{QStringLiteral("name"), QStringLiteral("No id")}}},
        };
        server.server.addRoute("GET", path, [=](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            int status = 200;
            // ocsBody also sets the HTTP status through its last argument, so the body has to be
            // built before status is copied into the reply.
            rs.body = DevServer::Server::ocsBody(rq, 200, QString(), QJsonObject{{QStringLiteral("editors"), editors}}, &status);
            rs.status = status;
            rs.setHeader("Content-Type", "application/json; charset=utf-8");
        });
        const auto fetches = [&] {
            const auto gets = server.server.requests("GET");
            // Counts only this exact path, because the account may send other GET requests to the
            // same server.
            return int(std::count_if(gets.cbegin(), gets.cend(), [&](const DevServer::RecordedRequest &r) { return r.path == path; }));
        };
        const QUrl listUrl = server.url(path);

        // Each of these calls lacks one of the two values, first the URL and then the second
        // argument. Neither may send a request, which the count after the wait confirms.
        acc->fetchDirectEditors(QUrl(), QStringLiteral("etag"));
        acc->fetchDirectEditors(listUrl, QString());
        QTest::qWait(200);
        QCOMPARE(fetches(), 0);

        acc->fetchDirectEditors(listUrl, QStringLiteral("etag"));
        QTRY_COMPARE_WITH_TIMEOUT(acc->capabilities().directEditors().size(), 1, 10000);
        // The editor belongs to the current capabilities, so everything about it is checked before
        // they are replaced further down.
        auto *editor = acc->capabilities().directEditors().first();
        QCOMPARE(editor->id(), QStringLiteral("text"));
        QCOMPARE(editor->name(), QStringLiteral("Text"));
        QCOMPARE(editor->mimeTypes(), QList<QByteArray>{"text/markdown"});
        QCOMPARE(editor->optionalMimeTypes(), (QList<QByteArray>{"text/plain", "application/json"}));

        // New capabilities start without editors; the same values fetch again.
        acc->setCapabilities(caps(QStringLiteral("#123456"), false, QString()));
        QVERIFY(acc->capabilities().directEditors().isEmpty());
        acc->fetchDirectEditors(listUrl, QStringLiteral("etag"));
        QTRY_COMPARE_WITH_TIMEOUT(acc->capabilities().directEditors().size(), 1, 10000);
        // One fetch for each complete call. The repeated second argument did not stop the second
        // request, which is needed because the new capabilities had lost the list.
        QCOMPARE(fetches(), 2);
    }

    // A failed or malformed answer adds nothing.
    void directEditorsFromABadAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The body of this row is well formed and would yield an editor, so the status of 500
        // alone has to be what rejects it.
        QTest::newRow("server error") << 500 << QByteArray(R"({"ocs":{"data":{"editors":{"a":{"id":"a","name":"A"}}}}})");
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
        // The entry itself is complete but sits in an array, while the editors are expected as an
        // object keyed by name.
        QTest::newRow("editors not an object") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":200},"data":{"editors":[{"id":"a","name":"A"}]}}})");
        QTest::newRow("no data") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":200}}})");
    }

    void directEditorsFromABadAnswer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        AccountTest::LoopbackServer server;
        auto acc = server.account();
        const QString path = QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing");
        // An answer that adds nothing gives no visible change on the account, so the test watches
        // the server side to learn that the request was handled.
        QSignalSpy answered(&server.server, &DevServer::Server::requestHandled);
        server.server.addRoute("GET", path, [=](const DevServer::Request &, DevServer::Response &rs, const QString &) {
            rs.status = status;
            rs.body = body;
        });
        acc->fetchDirectEditors(server.url(path), QStringLiteral("etag"));
        QTRY_VERIFY_WITH_TIMEOUT(!answered.isEmpty(), 10000);
        // The server being done does not mean the client has read the reply. This pause lets the
        // account process it, or the check below would pass too early.
        QTest::qWait(100);
        QVERIFY(acc->capabilities().directEditors().isEmpty());
    }

private:
    std::unique_ptr<QTemporaryDir> _confDir;
};

HALVIK_TEST_GUILESS_MAIN(TestAccountServerFeatures)
#include "test_account_server_features.moc"
