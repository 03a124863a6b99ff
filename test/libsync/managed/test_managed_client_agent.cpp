// The managed-client agent end to end against the development server: device
// registration, sealed and signed policies applied or rejected, events queued,
// scrubbed, batched and uploaded with their sequence numbers, security events
// sealed, and the background-upload verdict on metered and roaming networks.

#include "testutils/managedclientfixture.h"
#include "testutils/testmain.h"

#include "libsync/managed/managedclienteventqueue.h"
#include "libsync/managed/networkconditionmonitor.h"

#include <QtCore/QUuid>
#include <QtCore/QSettings>

using namespace FRW;
using namespace ManagedTest;

namespace {

// Bundles an agent with the spies the tests wait on. The order of the fields matters: agent is
// initialised first because the spies need its pointer, and at the end of scope the spies are
// destroyed before it.
struct Agent
{
    std::unique_ptr<ManagedClientAgent> agent;
    std::unique_ptr<QSignalSpy> fetched;
    std::unique_ptr<QSignalSpy> applied;
    std::unique_ptr<QSignalSpy> probed;

    // The spies are connected only once the agent's constructor has returned, so they count
    // signals that arrive later through the event loop. Anything the server or the network script
    // must do differently has to be set on the fixture before this runs, because the first policy
    // fetch belongs to the agent's start.
    explicit Agent(Fixture &f)
        : agent(std::make_unique<ManagedClientAgent>(f.account.data(), nullptr))
        , fetched(std::make_unique<QSignalSpy>(agent.get(), &ManagedClientAgent::policyFetchFinished))
        , applied(std::make_unique<QSignalSpy>(agent.get(), &ManagedClientAgent::policyApplied))
        , probed(std::make_unique<QSignalSpy>(agent.get(), &ManagedClientAgent::networkQualityChanged))
    {
    }
    ManagedClientAgent *operator->() const { return agent.get(); }
    // Returns once a fetch has finished, whether the policy was accepted or not. Callers that care
    // read the signal's first argument, which is true only for an accepted policy.
    bool waitForPolicy() { return NetworkJobTest::waitFor(*fetched); }

    // Every operational event uploaded, nothing left to send later. A policy with
    // telemetry starts the network probe, whose result is an event of its own that
    // lands whenever the probe ends (on a loaded machine after the first drain):
    // wait for it, then drain once more.
    bool drained()
    {
        // The isEmpty() test has to come first: QSignalSpy::wait() waits for a further emission,
        // so a probe that had already finished would cost the full 30 seconds and then count as a
        // failure.
        if (probed->isEmpty() && !probed->wait(30000))
            return false;
        // This heartbeat sends what the probe has just queued. The condition below looks at
        // operational events alone, so a security event that cannot be sent does not keep this
        // from returning true.
        agent->heartbeatNow();
        return QTest::qWaitFor([this] { return agent->eventQueue()->stats().operationalEvents == 0; }, 30000);
    }
};

// Collects the batch numbers in the order given. A batch without "seq" yields 0, which cannot pass
// for a real number because numbering starts at 1.
QList<qint64> sequences(const QList<QJsonObject> &batches)
{
    QList<qint64> out;
    for (const auto &b : batches)
        out << b.value(QStringLiteral("seq")).toInteger();
    return out;
}

// Keeps order and duplicates, so callers can check the position of an event as well as how often
// it occurs. A batch without "events" gives an empty list.
QStringList eventTypes(const QJsonObject &batch)
{
    QStringList out;
    for (const QJsonValue &e : batch.value(QStringLiteral("events")).toArray())
        out << e.toObject().value(QStringLiteral("eventType")).toString();
    return out;
}

}

// Each slot builds its own Fixture and then an Agent that uses it, so settings, queue and server
// state are set up per test. Within a slot the Fixture is declared first and therefore outlives
// the agent that works on its account.
class TestManagedClientAgent : public QObject
{
    Q_OBJECT

private slots:
    void registersTheDeviceAndAppliesThePolicy()
    {
        Fixture f;
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        // The spy's first row is the first fetch, and that row's first argument is the success
        // flag.
        QCOMPARE(agent.fetched->first().first().toBool(), true);

        QCOMPARE(f.api.registrations().size(), 1);
        const QJsonObject body = f.api.registrations().first();
        QCOMPARE(body.value(QStringLiteral("schemaVersion")).toInt(), 1);
        QCOMPARE(body.value(QStringLiteral("deviceId")).toString(), agent->deviceId());
        // 36 characters is a UUID without braces: 32 hex digits and 4 hyphens. The parse on the
        // next line is needed as well, since other text could have that length;
        // QUuid::fromString() returns a null id for text it cannot read.
        QCOMPARE(agent->deviceId().size(), 36);
        QVERIFY(!QUuid::fromString(agent->deviceId()).isNull());
        QCOMPARE(body.value(QStringLiteral("clientVersion")).toString(), QStringLiteral("34.0.0beta4"));
        QCOMPARE(body.value(QStringLiteral("clientBuild")).toString(), QStringLiteral("0"));
        // A 32-byte key in base64url without padding takes 43 characters: 256 bits at 6 bits each
        // is 42.67, rounded up.
        QCOMPARE(body.value(QStringLiteral("encryptionPublicKey")).toString().size(), 43);
        QCOMPARE(body.value(QStringLiteral("deviceName")).toString(), QSysInfo::machineHostName());
        const QJsonObject caps = body.value(QStringLiteral("capabilities")).toObject();
        QCOMPARE(caps.value(QStringLiteral("managedPolicy")).toInt(), 1);
        QCOMPARE(caps.value(QStringLiteral("encryptedTelemetry")).toInt(), 1);
        QCOMPARE(caps.value(QStringLiteral("foregroundPriority")).toBool(), true);
        QCOMPARE(caps.value(QStringLiteral("preferredVudavLetter")).toString(), QStringLiteral("T"));
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/deviceId")).toString(), agent->deviceId());

        QCOMPARE(agent.applied->size(), 1);
        QCOMPARE(agent->activePolicyVersion(), QStringLiteral("p1"));
        QCOMPARE(QJsonDocument::fromJson(agent->activePolicyPayload()).object().value(QStringLiteral("policyVersion")).toString(),
            QStringLiteral("p1"));
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/automaticUpdateDownload")).toBool(), true);
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/applyUpdateOnExit")).toBool(), true);
        // The flag is false for as long as an agent runs and becomes true only when it ends
        // properly, as checked further down. A process that dies in between leaves false behind
        // for the next start to find.
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/cleanShutdown")).toBool(), false);
        // The key came from the administrator's setting and is never rewritten from a policy.
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/policySigningPublicKey")).toString(),
            QString::fromLatin1(ManagedClientCrypto::toBase64Url(f.api.policySigningPublicKey())));

        // Telemetry is on: the heartbeat drained the queue to "events".
        QTRY_VERIFY(!f.api.eventBatches().isEmpty());
        // The wait above ends with the first batch, but events such as the probe result may follow
        // in later ones. Draining first makes the list built below complete.
        QVERIFY(agent.drained());
        // Types are gathered over all batches because which batch an event lands in depends on
        // timing. Only the two network events at the very start have a fixed place.
        QStringList all;
        for (const auto &batch : f.api.eventBatches())
            all << eventTypes(batch);
        QCOMPARE(all.mid(0, 2), (QStringList{QStringLiteral("net.changed"), QStringLiteral("net.interface")}));
        // The type is passed as the failure message, so a failing run names the event that is
        // absent.
        for (const char *type : {"client.start", "usage.operation", "system.metrics", "policy.fetch", "client.heartbeat", "policy.applied",
                 "device.info"})
            QVERIFY2(all.contains(QLatin1String(type)), type);
        const QJsonObject first = f.api.eventBatches().first();
        QCOMPARE(first.value(QStringLiteral("schemaVersion")).toInt(), 2);
        QCOMPARE(first.value(QStringLiteral("deviceId")).toString(), agent->deviceId());
        QCOMPARE(first.value(QStringLiteral("seq")).toInteger(), 1);
        QCOMPARE(first.value(QStringLiteral("policyVersion")).toString(), QStringLiteral("p1"));

        // A second agent of the same installation shares the device id; a clean end is recorded.
        const QString id = agent->deviceId();
        // The agent's destructor is what records the clean end. The id had to be copied
        // beforehand, because operator-> on this Agent yields a null pointer from here on.
        agent.agent.reset();
        QCOMPARE(f.setting(QStringLiteral("ManagedClient/cleanShutdown")).toBool(), true);
        // Built on the same Fixture, so it reads the settings the first agent left: the stored
        // device id and the clean shutdown flag.
        Agent second(f);
        QCOMPARE(second->deviceId(), id);
        // The bool passed to the queue helpers picks the queue: false reads operational events,
        // true reads security events.
        QVERIFY(!queuedTypes(second->eventQueue(), false).contains(QStringLiteral("client.crashHint")));
    }

    void anUncleanEndLeavesACrashHint()
    {
        Fixture f;
        {
            // The inner scope makes QSettings write its pending changes on destruction, before the
            // agent reads the file.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            // Not a UUID, so the agent must replace it with a fresh id instead of registering
            // under it.
            settings.setValue(QStringLiteral("ManagedClient/deviceId"), QStringLiteral("abc"));
            settings.setValue(QStringLiteral("ManagedClient/cleanShutdown"), false);
        }
        Agent agent(f);
        QVERIFY(agent->deviceId() != QLatin1String("abc"));
        QCOMPARE(agent->deviceId().size(), 36);
        const QStringList types = queuedTypes(agent->eventQueue(), false);
        const int crash = types.indexOf(QStringLiteral("client.crashHint"));
        // Needed before the order check: indexOf() gives -1 for an absent type, and -1 would pass
        // as "before client.start".
        QVERIFY(crash >= 0);
        QVERIFY(crash < types.indexOf(QStringLiteral("client.start")));
    }

    // In each row, kind selects the sabotage in rejectsPolicies(), reason is the text expected in
    // the policy.rejected event, and securityEvent is the one security event expected. An empty
    // securityEvent means that the security queue must stay empty.
    void rejectsPolicies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("securityEvent");
        const QString badSignature = QStringLiteral("Policy signature is invalid or does not match the pinned key");
        const QString schema = QStringLiteral("Policy schema is unsupported or policy is expired");
        const QString invalid = QStringLiteral("security.policySignatureInvalid");
        const QString mismatch = QStringLiteral("security.serverMismatch");
        QTest::newRow("unsupported encryption") << "encryption" << QString() << QString();
        // A policy that this device cannot open is expected to be reported with the signature
        // algorithm text; there is no separate reason for a failed opening.
        QTest::newRow("sealed to another device") << "foreignSeal" << QStringLiteral("Unsupported policy signature algorithm") << invalid;
        QTest::newRow("signature algorithm") << "algorithm" << QStringLiteral("Unsupported policy signature algorithm") << invalid;
        QTest::newRow("signed by another key") << "foreignKey" << badSignature << invalid;
        QTest::newRow("no signing key configured") << "noPin" << QStringLiteral("No policy signing key is configured") << invalid;
        QTest::newRow("payload changed after signing") << "tampered" << badSignature << invalid;
        QTest::newRow("payload not JSON") << "notJson" << QStringLiteral("Signed policy payload is not valid JSON") << invalid;
        QTest::newRow("schema 3") << "schema3" << schema << invalid;
        QTest::newRow("expired") << "expired" << schema << invalid;
        QTest::newRow("no validUntil") << "noValidUntil" << schema << invalid;
        // These two policies carry a good signature but are meant for someone else, so they raise
        // a server mismatch and not a signature event.
        QTest::newRow("another device") << "otherDevice" << QString() << mismatch;
        QTest::newRow("server URL with a slash") << "serverSlash" << QString() << mismatch;
    }

    void rejectsPolicies()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(QString, securityEvent);
        Fixture f;
        QJsonObject policy = basePolicy();
        // Replaces the payload and signs the new bytes with the proper key, so the signature check
        // passes and the agent gets as far as parsing. The bytes are captured by value because the
        // transform runs later, when the agent fetches, after this function's argument is gone.
        const auto resign = [&f](const QByteArray &payloadBytes) {
            f.api.setEnvelopeTransform([&f, payloadBytes](const QJsonObject &e) {
                QJsonObject out = e;
                out.insert(QStringLiteral("payload"), QString::fromLatin1(DevServer::ManagedClientApi::base64Url(payloadBytes)));
                out.insert(QStringLiteral("signature"), QString::fromLatin1(DevServer::ManagedClientApi::base64Url(f.api.signPolicy(payloadBytes))));
                return out;
            });
        };
        if (kind == QLatin1String("encryption")) {
            f.api.setReplyTransform([](const QJsonObject &d) {
                QJsonObject out = d;
                // The name differs from the supported one only by a trailing space: the agent has
                // to compare it exactly, without trimming.
                out.insert(QStringLiteral("algorithm"), QStringLiteral("X25519-XSalsa20-Poly1305-SealedBox "));
                return out;
            });
        } else if (kind == QLatin1String("foreignSeal")) {
            f.api.setSealToForeignKey(true);
        } else if (kind == QLatin1String("algorithm")) {
            f.api.setEnvelopeTransform([](const QJsonObject &e) {
                QJsonObject out = e;
                out.insert(QStringLiteral("algorithm"), QStringLiteral("ed25519"));
                return out;
            });
        } else if (kind == QLatin1String("foreignKey")) {
            f.api.setSignWithForeignKey(true);
        } else if (kind == QLatin1String("noPin")) {
            f.pinSigningKey({});
        } else if (kind == QLatin1String("tampered")) {
            f.api.setEnvelopeTransform([](const QJsonObject &e) {
                QJsonObject out = e;
                // A trailing newline leaves the JSON meaning the same, so only a signature check
                // over the exact payload bytes can notice the change. Verifying a parsed and
                // rewritten form would let it through.
                const QByteArray bytes = ManagedClientCrypto::fromBase64UrlLenient(e.value(QStringLiteral("payload")).toString().toLatin1()) + "\n";
                out.insert(QStringLiteral("payload"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(bytes)));
                return out;
            });
        } else if (kind == QLatin1String("notJson")) {
            // This is well-formed JSON, but an array. The agent needs an object at the top level
            // and reports anything else as invalid JSON.
            resign("[\"not an object\"]");
        } else if (kind == QLatin1String("schema3")) {
            // From here on the branches edit the policy before it is handed to the server, so the
            // signature covers the edited content and the rejection has to come from the content
            // checks.
            policy.insert(QStringLiteral("schemaVersion"), 3);
        } else if (kind == QLatin1String("expired")) {
            // One second in the past is enough: ISODate drops the fraction of a second, which can
            // only move the time further back.
            policy.insert(QStringLiteral("validUntil"), QDateTime::currentDateTimeUtc().addSecs(-1).toString(Qt::ISODate));
        } else if (kind == QLatin1String("noValidUntil")) {
            policy.remove(QStringLiteral("validUntil"));
        } else if (kind == QLatin1String("otherDevice")) {
            policy.insert(QStringLiteral("subject"), QJsonObject{{QStringLiteral("deviceId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}});
        } else if (kind == QLatin1String("serverSlash")) {
            // The server URL has to match exactly; one trailing slash already makes it a different
            // server.
            policy.insert(QStringLiteral("serverBaseUrl"), QString(serverUrl + QLatin1Char('/')));
        }
        // Has to happen before the Agent is built, so that its first fetch gets the altered
        // policy.
        f.api.setPolicyPayload(policy);

        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        // The signal reports failure although the download itself worked; the policy.fetch event
        // checked below records the transfer separately, with success set to true.
        QCOMPARE(agent.fetched->first().first().toBool(), false);
        QCOMPARE(agent.applied->size(), 0);
        QVERIFY(agent->activePolicyVersion().isEmpty());
        // Without a policy every upload is still permitted and nothing is uploaded.
        QVERIFY(agent->permitsBackgroundUpload(-1));
        // Because nothing is uploaded, all the events recorded so far are still in the local
        // queue, which the checks below depend on.
        QCOMPARE(f.requestCount("POST", QStringLiteral("events")), 0);

        const auto queue = agent->eventQueue();
        const QJsonObject fetch = queuedPayload(queue, false, QStringLiteral("policy.fetch"));
        QCOMPARE(fetch.value(QStringLiteral("success")).toBool(), true);
        QCOMPARE(queuedPayload(queue, false, QStringLiteral("policy.rejected")).value(QStringLiteral("reason")).toString(), reason);
        const QStringList security = queuedTypes(queue, true);
        // Compares the whole list, so a second security event or a repeat of the expected one
        // fails the test too.
        QCOMPARE(security, securityEvent.isEmpty() ? QStringList() : QStringList{securityEvent});
        if (securityEvent == QLatin1String("security.serverMismatch")) {
            QCOMPARE(queuedPayload(queue, true, securityEvent).value(QStringLiteral("expectedServer")).toString(), serverUrl);
        }
        if (kind == QLatin1String("noPin")) // trust is never taken on first use
            QVERIFY(f.setting(QStringLiteral("ManagedClient/policySigningPublicKey")).isNull());
    }

    void aFailedFetchIsRecorded()
    {
        Fixture f;
        // The fault makes the policy request itself fail. Here policy.fetch carries success false
        // and the HTTP status, in contrast to rejectsPolicies(), where the transfer succeeds and
        // only the content is refused.
        f.server.addFault(DevServer::Fault{"GET", QStringLiteral("/ocs/v2.php/apps/halvik_managed_client/api/v1/policy"), 503});
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        const QJsonObject fetch = queuedPayload(agent->eventQueue(), false, QStringLiteral("policy.fetch"));
        QCOMPARE(fetch.value(QStringLiteral("success")).toBool(), false);
        QCOMPARE(fetch.value(QStringLiteral("httpStatus")).toInt(), 503);
    }

    void uploadsEventsInBatchesOf200WithSequenceNumbers()
    {
        Fixture f;
        {
            // Fills the database before any agent exists, and the scope closes this queue before
            // the agent opens its own. The 440 events make two full batches of 200 and leave 40,
            // to which the agent adds its own events.
            ManagedClientEventQueue queue(f.eventDatabase());
            for (int i = 0; i < 440; ++i) {
                QVERIFY(queue.enqueue(QStringLiteral("test.event"),
                    QJsonObject{{QStringLiteral("n"), i}, {QStringLiteral("ssid"), QStringLiteral("Office Wi-Fi")},
                        {QStringLiteral("gateway"), QStringLiteral("192.168.1.1")}, {QStringLiteral("hostName"), QStringLiteral("laptop-7")},
                        {QStringLiteral("token"), QStringLiteral("secret")}, {QStringLiteral("publicServer"), QStringLiteral("203.0.113.9")}}));
            }
        }
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        QVERIFY(agent.drained());
        const QList<QJsonObject> batches = f.api.eventBatches();
        // A lower bound, since the agent's own events and the late probe result may go out in
        // further batches. The last one has to be partly filled, which shows that the queue was
        // really emptied.
        QVERIFY(batches.size() >= 3);
        QCOMPARE(batches.at(0).value(QStringLiteral("events")).toArray().size(), 200);
        QCOMPARE(batches.at(1).value(QStringLiteral("events")).toArray().size(), 200);
        QVERIFY(batches.last().value(QStringLiteral("events")).toArray().size() < 200);
        QList<qint64> expected;
        // Numbers must run 1, 2, 3 and so on without gaps or repeats, however many batches there
        // were.
        for (int i = 0; i < batches.size(); ++i)
            expected << i + 1;
        QCOMPARE(sequences(batches), expected);
        // Oldest first, scrubbed of network names, private addresses, host names and secrets.
        const QJsonObject firstEvent = batches.at(0).value(QStringLiteral("events")).toArray().at(0).toObject();
        QCOMPARE(firstEvent.value(QStringLiteral("eventType")).toString(), QStringLiteral("test.event"));
        // Of the six fields queued, ssid, gateway, hostName and token are gone. The address in
        // publicServer stays because it is not a private one, and n being 0 shows that the oldest
        // event went first.
        QCOMPARE(firstEvent.value(QStringLiteral("payload")).toObject(),
            (QJsonObject{{QStringLiteral("n"), 0}, {QStringLiteral("publicServer"), QStringLiteral("203.0.113.9")}}));
        for (const auto &batch : batches) {
            const QByteArray text = QJsonDocument(batch).toJson();
            QVERIFY(!text.contains("Office Wi-Fi") && !text.contains("192.168.1.1") && !text.contains("laptop-7"));
            // The closing quote limits the match to JSON strings that end in the host name, so a
            // machine with a short name does not fail the test by appearing inside some other
            // word.
            QVERIFY(!text.contains(QByteArray(QSysInfo::machineHostName().toUtf8() + '"')));
        }

        // A refused batch goes out again with the same number; newer events wait.
        const int before = batches.size();
        // The fault has to hit one request only: the first heartbeat below is refused, and the
        // second must get through.
        f.server.addFault(DevServer::Fault{"POST", QStringLiteral("/ocs/v2.php/apps/halvik_managed_client/api/v1/events"), 500, {}, {}, 0, -1, false, 1});
        for (int i = 0; i < 5; ++i)
            agent->recordEvent(QStringLiteral("test.first"), QJsonObject{{QStringLiteral("i"), i}});
        agent->heartbeatNow();
        // Counts requests as they reach the server, refused ones included, whereas eventBatches()
        // holds only those the app accepted. The short wait that follows gives the refusal time to
        // get back to the agent before more events are recorded.
        QTRY_COMPARE(f.requestCount("POST", QStringLiteral("events")), before + 1);
        QTest::qWait(50);
        QCOMPARE(f.api.eventBatches().size(), before); // the refused one never reached the app
        // Recorded after the refusal, so these must not slip into the batch being retried. If its
        // content changed under the same number, the server could not tell a repeat from new data.
        for (int i = 0; i < 30; ++i)
            agent->recordEvent(QStringLiteral("test.second"), QJsonObject{{QStringLiteral("i"), i}});
        agent->heartbeatNow();
        QTRY_COMPARE(agent->eventQueue()->stats().operationalEvents, 0);
        const QList<QJsonObject> after = f.api.eventBatches().mid(before);
        QCOMPARE(after.size(), 2);
        // With 3 batches before, the refused one was number 4; it arrives as 4 again, and the
        // newer events follow as 5.
        QCOMPARE(after.at(0).value(QStringLiteral("seq")).toInteger(), qint64(before + 1));
        QCOMPARE(after.at(1).value(QStringLiteral("seq")).toInteger(), qint64(before + 2));
        QVERIFY(!eventTypes(after.at(0)).contains(QStringLiteral("test.second")));
        // Exact counts show that the retry neither lost nor doubled an event.
        QCOMPARE(eventTypes(after.at(0)).count(QStringLiteral("test.first")), 5);
        QCOMPARE(eventTypes(after.at(1)).count(QStringLiteral("test.second")), 30);
    }

    void sealsSecurityEvents()
    {
        Fixture f;
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        // Sealing needs the server's public key, which the agent has from its registration.
        QVERIFY(agent->hasServerSealingKey());
        agent->recordEvent(QStringLiteral("security.testFinding"), QJsonObject{{QStringLiteral("detail"), QStringLiteral("finding-one")},
                                                                      {QStringLiteral("ipAddress"), QStringLiteral("10.0.0.2")}});
        agent->heartbeatNow();
        // telemetryBodies() holds the requests as sent, with the sealed envelope;
        // telemetryBatches() holds the same batches after opening. The test needs both, to show
        // that the text is hidden in transit and intact once opened.
        QTRY_COMPARE(f.api.telemetryBodies().size(), 1);
        const QJsonObject body = f.api.telemetryBodies().first();
        QCOMPARE(body.value(QStringLiteral("deviceId")).toString(), agent->deviceId());
        const QJsonObject envelope = body.value(QStringLiteral("envelope")).toObject();
        QCOMPARE(envelope.value(QStringLiteral("algorithm")).toString(), QStringLiteral("X25519-XSalsa20-Poly1305-SealedBox"));
        // The ciphertext is base64 without padding, so no equals sign may appear in it.
        QVERIFY(!envelope.value(QStringLiteral("ciphertext")).toString().contains(QLatin1Char('=')));
        QVERIFY(!QJsonDocument(body).toJson().contains("finding-one"));
        const QJsonObject opened = f.api.telemetryBatches().first();
        QCOMPARE(opened.value(QStringLiteral("seq")).toInteger(), 1);
        // An exact list: operational events such as client.start must not travel in the sealed
        // batch. Scrubbing applies here too, as ipAddress is missing from the opened payload
        // below.
        QCOMPARE(eventTypes(opened), QStringList{QStringLiteral("security.testFinding")});
        QCOMPARE(opened.value(QStringLiteral("events")).toArray().first().toObject().value(QStringLiteral("payload")).toObject(),
            (QJsonObject{{QStringLiteral("detail"), QStringLiteral("finding-one")}}));
        QTRY_COMPARE(agent->eventQueue()->stats().securityEvents, 0);
    }

    void withoutAServerKeySecurityEventsStayQueued()
    {
        Fixture f;
        // The agent does not accept this text as a sealing key. Registration and policy still go
        // through, and only the sending of security events is held back.
        f.api.setRegistrationKeyText(QStringLiteral("c2hvcnQ"));
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        QCOMPARE(agent.applied->size(), 1);
        QVERIFY(!agent->hasServerSealingKey());
        agent->recordEvent(QStringLiteral("security.testFinding"), {});
        agent->heartbeatNow();
        // Succeeds with the security event still queued, since it waits for operational events
        // only. It also gives an unwanted telemetry request time to show up before the count
        // below.
        QVERIFY(agent.drained());
        QCOMPARE(f.requestCount("POST", QStringLiteral("telemetry")), 0);
        // The event is kept, not dropped and not sent in the clear.
        QCOMPARE(agent->eventQueue()->stats().securityEvents, 1);
    }

    void decidesBackgroundUploadsByNetwork()
    {
        Fixture f;
        // Set before the agent is built, so that it starts on a metered network and the check
        // below shows that the missing policy, not the network, is what permits the upload.
        f.net.set(network(true, 0x4)); // metered
        Agent agent(f);
        // Before any policy every upload may run.
        QVERIFY(agent->permitsBackgroundUpload(100LL * 1048576));
        QVERIFY(agent.waitForPolicy());
        // Created only after the policy has arrived, so it records just the permission changes
        // caused by the cases below.
        QSignalSpy changed(agent.agent.get(), &ManagedClientAgent::backgroundTransferPermissionChanged);

        struct Case
        {
            QJsonObject script;
            qint64 bytes;
            bool permitted;
        };
        // The limit is inclusive: 5242880 bytes is 5 MiB and may go on a metered network, one byte
        // more may not, and neither may a size of -1. On a roaming network even 10 bytes are
        // refused, also when the metered bit is set as well (0x40004 is 0x40000 with 0x4). The
        // size 1LL << 40 is 1 TiB, which would not fit in 32 bits.
        const QList<Case> cases{
            {network(true, 0x4), 5242880, true}, // metered, small files only: exactly the threshold
            {network(true, 0x4), 5242881, false},
            {network(true, 0x4), -1, false},
            {network(true, 0x40000), 10, false}, // roaming: metadata only
            {network(true, 0x40004), 10, false},
            {network(false, 0x1), 10, false}, // offline
            {network(true, 0x1), 1LL << 40, true}, // unrestricted
            {network(true, 0x20001), 1LL << 40, true}, // congested but not metered
        };
        for (const Case &c : cases) {
            f.net.set(c.script);
            // Starting the monitor again makes it take up the script just set. The verdict is read
            // straight afterwards without running the event loop, so start() has to update the
            // state before it returns.
            agent->conditionMonitor()->start();
            QCOMPARE(agent->permitsBackgroundUpload(c.bytes), c.permitted);
        }
        QVERIFY(!changed.isEmpty());
        f.net.set(network(true, 0x40000));
        agent->conditionMonitor()->start();
        // Confirms the refusal first, so that the permission two lines down can only come from the
        // temporary override, which outranks even the roaming rule.
        QVERIFY(!agent->permitsBackgroundUpload(10));
        agent->temporarilyPermitBackgroundUploads(0);
        QVERIFY(agent->permitsBackgroundUpload(10));
        const QJsonObject roaming = queuedPayload(agent->eventQueue(), false, QStringLiteral("net.interface"));
        QVERIFY(roaming.contains(QStringLiteral("roaming")));
    }

    void aPolicyWithoutTelemetryStopsUploads()
    {
        Fixture f;
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        // Uploads have to be finished before they are counted; one still under way would raise the
        // number later and look like an upload under the new policy.
        QVERIFY(agent.drained());
        const int uploads = f.requestCount("POST", QStringLiteral("events"));
        f.api.setPolicyPayload(basePolicy(QStringLiteral("p2"), false));
        // The announced version differs from the active p1, so this leads to a fetch, which picks
        // up the policy set just above.
        agent->requestPolicyRefresh(agent->deviceId(), QStringLiteral("p2"));
        QTRY_COMPARE(agent.applied->size(), 2);
        QCOMPARE(agent->activePolicyVersion(), QStringLiteral("p2"));
        const QJsonObject applied = queuedPayload(agent->eventQueue(), false, QStringLiteral("policy.applied"));
        QCOMPARE(applied.value(QStringLiteral("previousPolicyVersion")).toString(), QStringLiteral("p1"));
        QCOMPARE(applied.value(QStringLiteral("policyVersion")).toString(), QStringLiteral("p2"));
        // With telemetry off, a heartbeat neither uploads nor leaves a client.heartbeat event
        // behind, while events recorded by other callers are still kept in the queue.
        agent->heartbeatNow();
        agent->recordEvent(QStringLiteral("test.kept"), {});
        // The absence of a request cannot be waited for, so the test allows a fixed time in which
        // a wrong upload would show.
        QTest::qWait(200);
        QCOMPARE(f.requestCount("POST", QStringLiteral("events")), uploads);
        const QStringList queued = queuedTypes(agent->eventQueue(), false);
        QVERIFY(queued.contains(QStringLiteral("test.kept")));
        QVERIFY(!queued.contains(QStringLiteral("client.heartbeat")));
    }

    void pushedAnnouncementsAreDebounced()
    {
        Fixture f;
        f.api.setPolicyPayload(basePolicy(QStringLiteral("p1"), false)); // events stay queued
        Agent agent(f);
        QVERIFY(agent.waitForPolicy());
        QCOMPARE(f.requestCount("GET", QStringLiteral("policy")), 1);
        agent->requestPolicyRefresh(agent->deviceId(), QStringLiteral("p1")); // the active version
        agent->requestPolicyRefresh(QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("p2")); // another device
        // The first announcement that counts: it names this device and a version other than the
        // active one. The repeat below falls into the same window, so both together cause a single
        // fetch.
        agent->requestPolicyRefresh(agent->deviceId(), QStringLiteral("p2"));
        // The next one after a turn of the event loop, well inside the quarter second
        // window even on a loaded machine (a fixed wait there could outlast the window).
        QCoreApplication::processEvents();
        agent->requestPolicyRefresh(agent->deviceId(), QStringLiteral("p2"));
        QTRY_COMPARE(agent.fetched->size(), 2);
        // Longer than the quarter second window, so a second fetch caused by the repeated
        // announcement would have reached the server by now.
        QTest::qWait(400);
        QCOMPARE(f.requestCount("GET", QStringLiteral("policy")), 2);
        // Of the four calls, two leave an event although only one fetch follows. Debouncing merges
        // the fetches, not the records of what was received.
        QCOMPARE(queuedTypes(agent->eventQueue(), false).count(QStringLiteral("policy.pushReceived")), 2);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestManagedClientAgent)
#include "test_managed_client_agent.moc"
