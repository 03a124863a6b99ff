// The rules read from a verified managed policy: signature, schema and expiry
// checks of the envelope, background-transfer decisions on metered and roaming
// networks, prefetch permission, intervals; the managed update rollout; and
// the schedule, tuning and prefetch planning built on policy data.

#include "libsync/managed/managedclientcrypto.h"
#include "libsync/managed/managedclientpolicy.h"
#include "libsync/managed/managedtransfertuning.h"
#include "libsync/managed/managedupdaterollout.h"
#include "testutils/testmain.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtTest/QTest>

#include <sodium.h>

using namespace FRW;

namespace {

// Each object is a fresh Ed25519 key pair, so the tests need no stored key and two objects do not
// match each other, which the otherPin case relies on. The members get their size from their
// initialisers before the constructor body runs, because libsodium writes into them through raw
// pointers.
struct SigningKey
{
    QByteArray pub = QByteArray(crypto_sign_PUBLICKEYBYTES, 0);
    QByteArray sec = QByteArray(crypto_sign_SECRETKEYBYTES, 0);
    SigningKey()
    {
        // Without a working library no signature below would mean anything, so the whole program
        // ends here.
        if (sodium_init() < 0)
            qFatal("no libsodium");
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(pub.data()), reinterpret_cast<unsigned char *>(sec.data()));
    }
    // Signs the raw bytes and returns the signature by itself, without the message. The length
    // pointer may be null because an Ed25519 signature has a fixed size of 64 bytes.
    QByteArray sign(const QByteArray &bytes) const
    {
        QByteArray sig(crypto_sign_BYTES, 0);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr, reinterpret_cast<const unsigned char *>(bytes.constData()),
            quint64(bytes.size()), reinterpret_cast<const unsigned char *>(sec.constData()));
        return sig;
    }
    // The signature covers the decoded payload bytes, not their base64url text. The public key
    // travels along in the envelope, but the pinned key is passed separately when a policy is
    // checked.
    QJsonObject envelope(const QByteArray &payload) const
    {
        return QJsonObject{{QStringLiteral("algorithm"), QStringLiteral("Ed25519")},
            {QStringLiteral("publicKey"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(pub))},
            {QStringLiteral("payload"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(payload))},
            {QStringLiteral("signature"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(sign(payload)))}};
    }
};

// Gives a payload that is valid for one hour. Members of extra are inserted last and replace the
// defaults, so a test can pass schemaVersion 3 or a validUntil of its own. The result is bytes and
// not an object because the signature depends on the exact text.
QByteArray payloadBytes(const QJsonObject &extra = {})
{
    QJsonObject p{{QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("validUntil"), QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate)}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        p.insert(it.key(), it.value());
    return QJsonDocument(p).toJson(QJsonDocument::Compact);
}

// Wraps the features in a signed envelope, so the tests of the rules go through the signature
// check as well. When that fails, the reason is logged and the invalid policy is returned, and the
// caller has to notice it through isValid() or its own comparisons.
ManagedClientPolicy policyWith(const QJsonObject &features, const QJsonObject &extra = {})
{
    // Made on the first call and kept for the rest of the run. One pair is enough, as it both
    // signs and is pinned.
    static const SigningKey key;
    QJsonObject all = extra;
    // Inserted after extra has been copied, so the features argument wins over a member of that
    // name in extra.
    all.insert(QStringLiteral("features"), features);
    const ManagedClientPolicy policy = ManagedClientPolicy::fromSignedEnvelope(key.envelope(payloadBytes(all)), key.pub);
    if (!policy.isValid())
        qWarning() << policy.error();
    return policy;
}

NetworkCondition condition(bool online, bool metered, bool roaming)
{
    NetworkCondition c;
    c.online = online;
    c.metered = metered;
    c.roaming = roaming;
    return c;
}

}

// A slot whose name ends in _data supplies the rows for the slot of the same name without that
// ending, which Qt Test runs once per row. In the envelope and rollout tests a row carries just a
// word for the change, and the slot turns it into a signed document. Those two slots make a new
// key for each row, while policyWith() keeps one.
class TestManagedPolicyRules : public QObject
{
    Q_OBJECT

private slots:
    // kind picks the change made to an otherwise good envelope, and error is the exact message
    // expected. An empty error means that the policy must be valid.
    void verifiesTheEnvelope_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        // One message serves a foreign pinned key, changed payload bytes and a cut signature, so
        // those rows differ in cause but not in text. The schema message likewise covers a wrong
        // schema, a past expiry and a missing one.
        const QString sig = QStringLiteral("Policy signature is invalid or does not match the pinned key");
        const QString schema = QStringLiteral("Policy schema is unsupported or policy is expired");
        QTest::newRow("good") << "good" << QString();
        QTest::newRow("schema 2") << "schema2" << QString();
        QTest::newRow("valid until now") << "untilNow" << QString();
        QTest::newRow("other pinned key") << "otherPin" << sig;
        QTest::newRow("no pinned key") << "noPin" << QStringLiteral("No policy signing key is configured");
        QTest::newRow("algorithm") << "algorithm" << QStringLiteral("Unsupported policy signature algorithm");
        QTest::newRow("trailing newline") << "newline" << sig;
        QTest::newRow("short signature") << "shortSig" << sig;
        // This payload is signed correctly, so the signature holds and the parsing is what fails.
        QTest::newRow("not JSON") << "notJson" << QStringLiteral("Signed policy payload is not valid JSON");
        QTest::newRow("schema 3") << "schema3" << schema;
        QTest::newRow("one second past") << "expired" << schema;
        QTest::newRow("no validUntil") << "noValidUntil" << schema;
    }

    // The changes come in two groups. Those to the payload are made before signing, so the
    // signature holds and the content itself is judged. Those to the pinned key or the envelope
    // are made after signing, so the signed content is good and the refusal must come from the
    // key, the algorithm or the signature.
    void verifiesTheEnvelope()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        const SigningKey key;
        QByteArray pinned = key.pub;
        QByteArray payload = payloadBytes({{QStringLiteral("policyVersion"), QStringLiteral("v9")}});
        QJsonObject envelope;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // untilNow adds two seconds because ISODate drops the fraction. At 12:00:00.900 the text
        // says 12:00:02, which leaves 1.1 seconds for the row to run; adding one second would
        // leave just 0.1. The expired row keeps its milliseconds, so it is a full second past.
        if (kind == QLatin1String("schema2"))
            payload = payloadBytes({{QStringLiteral("schemaVersion"), 2}});
        else if (kind == QLatin1String("untilNow"))
            payload = payloadBytes({{QStringLiteral("validUntil"), now.addSecs(2).toString(Qt::ISODate)}});
        else if (kind == QLatin1String("schema3"))
            payload = payloadBytes({{QStringLiteral("schemaVersion"), 3}});
        else if (kind == QLatin1String("expired"))
            payload = payloadBytes({{QStringLiteral("validUntil"), now.addSecs(-1).toString(Qt::ISODateWithMs)}});
        else if (kind == QLatin1String("noValidUntil"))
            payload = "{\"schemaVersion\":1}";
        else if (kind == QLatin1String("notJson"))
            payload = "policy";
        envelope = key.envelope(payload);
        // The newline row changes the payload without signing it again. Its JSON would still
        // parse, so the refusal comes from the changed bytes alone. The short signature has 63 of
        // its 64 bytes.
        if (kind == QLatin1String("otherPin"))
            pinned = SigningKey().pub;
        else if (kind == QLatin1String("noPin"))
            pinned.clear();
        else if (kind == QLatin1String("algorithm"))
            envelope.insert(QStringLiteral("algorithm"), QStringLiteral("Ed448"));
        else if (kind == QLatin1String("newline"))
            envelope.insert(QStringLiteral("payload"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(payload + "\n")));
        else if (kind == QLatin1String("shortSig"))
            envelope.insert(QStringLiteral("signature"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(key.sign(payload).left(63))));

        const ManagedClientPolicy policy = ManagedClientPolicy::fromSignedEnvelope(envelope, pinned);
        QCOMPARE(policy.error(), error);
        // The two must agree: a policy is valid exactly when it has no error message.
        QCOMPARE(policy.isValid(), error.isEmpty());
        if (policy.isValid()) {
            QCOMPARE(policy.signingPublicKey(), key.pub);
        } else {
            // A refused policy hands out neither payload nor key, so a caller that does not ask
            // isValid() finds no rules of the rejected document in them.
            QVERIFY(policy.payload().isEmpty());
            QVERIFY(policy.signingPublicKey().isEmpty());
        }
        // The other valid rows replace the payload with one that has no policyVersion, so the
        // version is checked for this row alone.
        if (kind == QLatin1String("good"))
            QCOMPARE(policy.version(), QStringLiteral("v9"));
    }

    // The columns give the network rules, the state of the connection, the size of the transfer in
    // bytes and the decision. A size of -1 stands for unknown.
    void decidesBackgroundTransfers_data()
    {
        QTest::addColumn<QJsonObject>("network");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("metered");
        QTest::addColumn<bool>("roaming");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("decision");
        const int allow = int(BackgroundTransferDecision::Allow), meta = int(BackgroundTransferDecision::MetadataOnly),
                  defer = int(BackgroundTransferDecision::DeferLargeFile), pause = int(BackgroundTransferDecision::Pause);
        const auto net = [](const char *metered, const char *roaming, int threshold = 5) {
            return QJsonObject{{QStringLiteral("meteredPolicy"), QLatin1String(metered)}, {QStringLiteral("roamingPolicy"), QLatin1String(roaming)},
                {QStringLiteral("smallFileThresholdMB"), threshold}};
        };
        // Without any network rules, metered and roaming connections pause and an unmetered one is
        // free, even for a file of unknown size.
        QTest::newRow("defaults, metered") << QJsonObject() << true << true << false << qint64(1) << pause;
        QTest::newRow("defaults, roaming") << QJsonObject() << true << false << true << qint64(1) << pause;
        QTest::newRow("defaults, unmetered") << QJsonObject() << true << false << false << qint64(-1) << allow;
        // Being offline wins over the rules, though both say allow.
        QTest::newRow("offline") << net("allow", "allow") << false << false << false << qint64(1) << pause;
        // For roaming the word allow is not honoured and ends in a pause, unlike on metered
        // networks further down.
        QTest::newRow("roaming allow still pauses") << net("allow", "allow") << true << false << true << qint64(1) << pause;
        // Both flags are set and the roaming rule decides; the metered rule alone would have
        // allowed the transfer.
        QTest::newRow("roaming metadata only, also metered") << net("allow", "metadataOnly") << true << true << true << qint64(1) << meta;
        QTest::newRow("metered allow") << net("allow", "pauseAll") << true << true << false << qint64(1LL << 40) << allow;
        QTest::newRow("metered metadata only") << net("metadataOnly", "pauseAll") << true << true << false << qint64(1) << meta;
        // 5 MB are counted as 5 x 1048576 = 5242880 bytes. The limit itself still counts as small,
        // and the next row is one byte over.
        QTest::newRow("small file at threshold") << net("smallFilesOnly", "pauseAll") << true << true << false << qint64(5242880) << allow;
        QTest::newRow("one byte over") << net("smallFilesOnly", "pauseAll") << true << true << false << qint64(5242881) << defer;
        // A file of unknown size cannot be shown to be small, so it is deferred like a large one.
        QTest::newRow("unknown size") << net("smallFilesOnly", "pauseAll") << true << true << false << qint64(-1) << defer;
        // With the limit raised to 1 MB, 1048577 bytes is one byte too many.
        QTest::newRow("threshold 0 acts as 1") << net("smallFilesOnly", "pauseAll", 0) << true << true << false << qint64(1048577) << defer;
        // 1025 MB would pass under a threshold of 2000, so the deferral shows that the cap
        // applies.
        QTest::newRow("threshold 2000 capped") << net("smallFilesOnly", "pauseAll", 2000) << true << true << false << qint64(1025LL * 1048576) << defer;
        // A word that is not recognised, here because of its capital, ends in a pause and is not
        // read as allow.
        QTest::newRow("word case matters") << net("Allow", "pauseAll") << true << true << false << qint64(1) << pause;
    }

    void decidesBackgroundTransfers()
    {
        QFETCH(QJsonObject, network);
        QFETCH(bool, online);
        QFETCH(bool, metered);
        QFETCH(bool, roaming);
        QFETCH(qint64, bytes);
        QFETCH(int, decision);
        const ManagedClientPolicy policy = policyWith(QJsonObject{{QStringLiteral("network"), network}});
        QVERIFY(policy.isValid());
        QCOMPARE(int(policy.backgroundTransferDecision(condition(online, metered, roaming), false, bytes)), decision);
        // With the second argument true the transfer is allowed on every row, even offline, so the
        // network rules bind just the calls that pass false.
        QCOMPARE(int(policy.backgroundTransferDecision(condition(online, metered, roaming), true, bytes)), int(BackgroundTransferDecision::Allow));
    }

    void readsIntervalsAndPrefetchRules()
    {
        // A default-constructed policy has no rules. It must still give usable intervals and keep
        // the optional parts switched off: no telemetry, no prefetch even under good conditions,
        // and a pause on metered networks.
        const ManagedClientPolicy empty;
        QCOMPARE(empty.refreshIntervalSeconds(), 900);
        QCOMPARE(empty.telemetryFlushIntervalSeconds(), 60);
        QVERIFY(!empty.telemetryEnabled());
        QVERIFY(!empty.prefetchAllowed(condition(true, false, false), true, true, 100, 100, 0));
        QCOMPARE(int(empty.backgroundTransferDecision(condition(true, true, false), false, 1)), int(BackgroundTransferDecision::Pause));

        // Intervals out of range are moved to the nearest limit: 10 becomes 300 and 100000 becomes
        // 86400. A fraction such as 1000.5 is not rounded but falls back to the default of 900.
        QCOMPARE(policyWith({}, {{QStringLiteral("refreshIntervalSeconds"), 10}}).refreshIntervalSeconds(), 300);
        QCOMPARE(policyWith({}, {{QStringLiteral("refreshIntervalSeconds"), 100000}}).refreshIntervalSeconds(), 86400);
        QCOMPARE(policyWith({}, {{QStringLiteral("refreshIntervalSeconds"), 1000.5}}).refreshIntervalSeconds(), 900);
        // The flush interval has a lower limit too: 5 seconds are raised to 30.
        const auto telemetry = policyWith({{QStringLiteral("telemetry"), QJsonObject{{QStringLiteral("enabled"), true}, {QStringLiteral("flushIntervalSeconds"), 5}}}});
        QVERIFY(telemetry.telemetryEnabled());
        QCOMPARE(telemetry.telemetryFlushIntervalSeconds(), 30);

        const auto prefetch = [](const QJsonObject &p) { return policyWith({{QStringLiteral("prefetch"), p}}); };
        const QJsonObject on{{QStringLiteral("enabled"), true}};
        const NetworkCondition unmetered = condition(true, false, false);
        // After the network come readiness, mains power, battery percent, free disk percent and
        // the bytes counted against maxGB. The battery stands at 0 here but does not matter on
        // mains power, and 15 % of free disk is just enough, as 14 % is refused below.
        QVERIFY(prefetch(on).prefetchAllowed(unmetered, true, true, 0, 15, 0));
        QVERIFY(!prefetch(on).prefetchAllowed(unmetered, false, true, 0, 15, 0)); // not ready
        QVERIFY(!prefetch(on).prefetchAllowed(condition(true, true, false), true, true, 0, 15, 0)); // metered
        QVERIFY(!prefetch(on).prefetchAllowed(unmetered, true, false, 40, 15, 0)); // battery at 40 %
        QVERIFY(prefetch(on).prefetchAllowed(unmetered, true, false, 41, 15, 0));
        QVERIFY(!prefetch(on).prefetchAllowed(unmetered, true, true, 0, 14, 0));
        // 5 GiB already counted exhaust the budget that applies when maxGB is not given.
        QVERIFY(!prefetch(on).prefetchAllowed(unmetered, true, true, 0, 15, 5LL << 30));
        QJsonObject zero = on;
        zero.insert(QStringLiteral("maxGB"), 0);
        // A budget of 0 allows nothing; it does not mean unlimited.
        QVERIFY(!prefetch(zero).prefetchAllowed(unmetered, true, true, 0, 100, 0));
        QJsonObject huge = on;
        huge.insert(QStringLiteral("maxGB"), 2000);
        // 2000 is capped at 1024 GB. One byte below the cap still passes and the cap itself is
        // refused, so the amount has to be strictly less.
        QVERIFY(prefetch(huge).prefetchAllowed(unmetered, true, true, 0, 100, (1024LL << 30) - 1));
        QVERIFY(!prefetch(huge).prefetchAllowed(unmetered, true, true, 0, 100, 1024LL << 30));
    }

    // change names one departure from a valid signed release, and an empty word leaves the release
    // as it is. Some departures must stay valid, such as another letter case in the host or in the
    // file ending.
    void validatesUpdateRollouts_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        QTest::newRow("signed release") << "" << true;
        QTest::newRow("unsigned internal release") << "unsigned" << false;
        QTest::newRow("unknown key id") << "unknownKey" << false;
        QTest::newRow("signature over other fields") << "tampered" << false;
        // A missing window differs from having none: the base release sets the member to null,
        // which is valid, while leaving it out is refused.
        QTest::newRow("no maintenanceWindow") << "noWindow" << false;
        QTest::newRow("open window") << "openWindow" << true;
        QTest::newRow("closed window") << "closedWindow" << false;
        QTest::newRow("rollout 0 %") << "percent0" << false;
        QTest::newRow("rollout missing") << "percentMissing" << false;
        QTest::newRow("same version") << "sameVersion" << false;
        // checksTheDownloadedManifest() writes the running version as 34LL << 56, with the major
        // number in the top byte. There 128 would set the sign bit of a signed 64-bit number, so
        // 127 is the largest that fits.
        QTest::newRow("version 128.0.0.0") << "badVersion" << false;
        QTest::newRow("package .MSI") << "upperMsi" << true;
        QTest::newRow("package over http") << "http" << false;
        QTest::newRow("package with user name") << "user" << false;
        QTest::newRow("package with fragment") << "fragment" << false;
        QTest::newRow("package on another port") << "port" << false;
        QTest::newRow("host in other case") << "hostCase" << true;
        // Installing silently and asking the user contradict each other, so the pair is refused.
        // The next row switches the confirmation off and passes.
        QTest::newRow("silent with confirmation") << "silentConfirm" << false;
        QTest::newRow("silent without confirmation") << "silent" << true;
        QTest::newRow("other platform") << "platform" << false;
        QTest::newRow("channel differs from policy") << "channel" << false;
    }

    // The order is fixed: build a valid release, apply the change, sign, then apply the two
    // changes that must come after signing. If the release were signed earlier, a change to a
    // signed field would fail on the signature and hide whether its own check works.
    void validatesUpdateRollouts()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        const SigningKey key;
        // rolloutPercent is 100 so that device-1 is included whatever share it falls into. The
        // manifest URL carries a query and the package hash is in capitals, and the base row shows
        // that both are accepted.
        QJsonObject rollout{
            {QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), QStringLiteral("r-35")},
            {QStringLiteral("product"), QStringLiteral("halvik-drive")}, {QStringLiteral("platform"), QStringLiteral("windows")},
            {QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("version"), QStringLiteral("35.0.0.0")},
            {QStringLiteral("manifestUrl"), QStringLiteral("https://updates.example/r-35/manifest.json?deviceId=x")},
            {QStringLiteral("manifestSha256"), QString(64, QLatin1Char('a'))},
            {QStringLiteral("packageUrl"), QStringLiteral("https://updates.example/r-35/halvik.msi")},
            {QStringLiteral("packageSha256"), QString(64, QLatin1Char('B'))},
            {QStringLiteral("releaseKeyId"), QStringLiteral("k1")}, {QStringLiteral("rolloutPercent"), 100},
            {QStringLiteral("requiresUserConfirmation"), true}, {QStringLiteral("silentInstall"), false},
            {QStringLiteral("maintenanceWindow"), QJsonValue::Null},
        };
        const auto set = [&rollout](const char *k, const QJsonValue &v) { rollout.insert(QLatin1String(k), v); };
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The channel of the policy is kept apart from that of the release because the two have to
        // agree. The channel row changes this one alone.
        QString updatesChannel = QStringLiteral("stable");
        if (change == QLatin1String("noWindow")) rollout.remove(QStringLiteral("maintenanceWindow"));
        if (change == QLatin1String("openWindow")) set("maintenanceWindow", QJsonObject{{QStringLiteral("startAt"), now.addSecs(-60).toString(Qt::ISODate)}, {QStringLiteral("endAt"), now.addSecs(600).toString(Qt::ISODate)}});
        if (change == QLatin1String("closedWindow")) set("maintenanceWindow", QJsonObject{{QStringLiteral("startAt"), now.addSecs(600).toString(Qt::ISODate)}, {QStringLiteral("endAt"), now.addSecs(900).toString(Qt::ISODate)}});
        if (change == QLatin1String("percent0")) set("rolloutPercent", 0);
        if (change == QLatin1String("percentMissing")) rollout.remove(QStringLiteral("rolloutPercent"));
        if (change == QLatin1String("sameVersion")) set("version", QStringLiteral("34.0.0.0"));
        if (change == QLatin1String("badVersion")) set("version", QStringLiteral("128.0.0.0"));
        if (change == QLatin1String("upperMsi")) set("packageUrl", QStringLiteral("https://updates.example/r-35/HALVIK.MSI"));
        if (change == QLatin1String("http")) set("packageUrl", QStringLiteral("http://updates.example/r-35/halvik.msi"));
        if (change == QLatin1String("user")) set("packageUrl", QStringLiteral("https://me@updates.example/r-35/halvik.msi"));
        if (change == QLatin1String("fragment")) set("packageUrl", QStringLiteral("https://updates.example/r-35/halvik.msi#x"));
        if (change == QLatin1String("port")) set("packageUrl", QStringLiteral("https://updates.example:8443/r-35/halvik.msi"));
        if (change == QLatin1String("hostCase")) set("packageUrl", QStringLiteral("https://UPDATES.example/r-35/halvik.msi"));
        if (change == QLatin1String("silentConfirm")) set("silentInstall", true);
        if (change == QLatin1String("silent")) { set("silentInstall", true); set("requiresUserConfirmation", false); }
        if (change == QLatin1String("platform")) set("platform", QStringLiteral("linux"));
        if (change == QLatin1String("channel")) updatesChannel = QStringLiteral("canary");
        // Both channels are set to internal so that they agree, which leaves the absent signature
        // and key id as the reason to refuse.
        if (change == QLatin1String("unsigned")) { set("channel", QStringLiteral("internal")); updatesChannel = QStringLiteral("internal"); set("releaseKeyId", QString()); }
        if (change != QLatin1String("unsigned"))
            set("releaseSignature", QString::fromLatin1(ManagedClientCrypto::toBase64Url(key.sign(ManagedUpdateRollout::canonicalRelease(rollout)))));
        // packageSha256 is among the signed fields, so the signature no longer fits. releaseKeyId
        // is not among them, so with k2 the signature itself still holds and the key list has no
        // entry for that id.
        if (change == QLatin1String("tampered")) set("packageSha256", QString(64, QLatin1Char('c')));
        if (change == QLatin1String("unknownKey")) set("releaseKeyId", QStringLiteral("k2"));

        const QJsonObject payload{{QStringLiteral("features"), QJsonObject{{QStringLiteral("updates"),
            QJsonObject{{QStringLiteral("channel"), updatesChannel}, {QStringLiteral("rollout"), rollout}}}}}};
        const QJsonObject trust{{QStringLiteral("k1"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(key.pub))}};
        bool ok = false;
        const qint64 running = ManagedUpdateRollout::versionToInt(QStringLiteral("34.0.0.0"), &ok);
        QVERIFY(ok);
        const auto record = ManagedUpdateRollout::fromPolicy(payload, QStringLiteral("device-1"), QUrl(QStringLiteral("https://updates.example/")), running, trust);
        // Requested means that the policy contains a rollout, not that it passed, so this holds
        // for the refused rows too.
        QVERIFY(record.isRequested());
        QCOMPARE(record.isValid(), valid);
        // A single message covers all refusals here and does not name the check that failed.
        QCOMPARE(record.error(), valid ? QString() : QStringLiteral("Managed update rollout failed validation"));
        if (valid) {
            QVERIFY(record.requiresAuthenticodeVerification());
            QCOMPARE(record.installationMode(), change == QLatin1String("silent") ? ManagedUpdateRollout::Silent : ManagedUpdateRollout::Interactive);
            // The hash is handed out as 32 raw bytes. The capital B digits of the release and the
            // small ones here decode to the same bytes.
            QCOMPARE(record.packageSha256(), QByteArray::fromHex(QByteArray(64, 'b')));
        }
    }

    // The manifest is tied to the release in two ways: its SHA-256 must match the signed value,
    // and its fields must agree with the release. One manifest is made to fail on each.
    void checksTheDownloadedManifest()
    {
        const SigningKey key;
        QJsonObject rollout{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), QStringLiteral("r1")},
            {QStringLiteral("product"), QStringLiteral("halvik-drive")}, {QStringLiteral("platform"), QStringLiteral("windows")},
            {QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("version"), QStringLiteral("35.1.0.7")},
            {QStringLiteral("packageUrl"), QStringLiteral("https://u.example/p.msi")}, {QStringLiteral("packageSha256"), QString(64, QLatin1Char('A'))},
            {QStringLiteral("releaseKeyId"), QStringLiteral("k")}, {QStringLiteral("rolloutPercent"), 100},
            {QStringLiteral("maintenanceWindow"), QJsonValue::Null}};
        const QByteArray manifest = QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("releaseId"), QStringLiteral("r1")},
            {QStringLiteral("deviceId"), QStringLiteral("d")}, {QStringLiteral("product"), QStringLiteral("halvik-drive")},
            {QStringLiteral("channel"), QStringLiteral("stable")}, {QStringLiteral("version"), QStringLiteral("35.1.0.7")},
            {QStringLiteral("packageUrl"), QStringLiteral("https://u.example/p.msi")}, {QStringLiteral("packageSha256"), QString(64, QLatin1Char('a'))}})
                                      .toJson();
        // The same manifest with its package hash in capitals. build() computes the hash of
        // whatever bytes it gets, so this one matches its hash and is stopped by its content.
        QByteArray upper = manifest;
        upper.replace(QByteArray(64, 'a'), QByteArray(64, 'A'));
        // Works on a copy, so each call starts from the same release. The URL and hash of the
        // manifest are set before signing because canonicalRelease() covers both. The policy names
        // no channel here, and the release is valid all the same.
        const auto build = [&](const QByteArray &m) {
            QJsonObject r = rollout;
            r.insert(QStringLiteral("manifestUrl"), QStringLiteral("https://u.example/m.json"));
            r.insert(QStringLiteral("manifestSha256"), QString::fromLatin1(QCryptographicHash::hash(m, QCryptographicHash::Sha256).toHex()));
            r.insert(QStringLiteral("releaseSignature"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(key.sign(ManagedUpdateRollout::canonicalRelease(r)))));
            return ManagedUpdateRollout::fromPolicy(
                {{QStringLiteral("features"), QJsonObject{{QStringLiteral("updates"), QJsonObject{{QStringLiteral("rollout"), r}}}}}}, QStringLiteral("d"),
                QUrl(QStringLiteral("https://u.example")), 34LL << 56, {{QStringLiteral("k"), QString::fromLatin1(ManagedClientCrypto::toBase64Url(key.pub))}});
        };
        auto good = build(manifest);
        QVERIFY(good.isValid());
        QVERIFY(good.verifyManifest(manifest));
        // One blank at the end leaves the JSON valid but changes the hash, so the comparison is
        // over the exact bytes. The failure also sets the error of the object, which the next line
        // reads.
        QVERIFY(!good.verifyManifest(manifest + " "));
        QCOMPARE(good.error(), QStringLiteral("Managed update manifest hash does not match the signed rollout"));
        auto uppercase = build(upper);
        QVERIFY(uppercase.isValid());
        // The release may write the package hash in capitals, as this rollout does, but the
        // manifest must use small letters.
        QVERIFY(!uppercase.verifyManifest(upper));
        QCOMPARE(uppercase.error(), QStringLiteral("Managed update manifest failed validation"));
        // 0xCBF43926 is the well-known check value of the common CRC-32 for these nine digits.
        QCOMPARE(ManagedUpdateRollout::crc32("123456789"), 0xCBF43926u);
        // The text to be signed has a fixed member order, no blanks, escaped quotes and line
        // breaks, and an empty string for a missing member. QJsonObject sorts its members by name,
        // so this order cannot come from serialising one. The window, the percentage and the
        // install flags are not part of it.
        const QByteArray canonical = "{\"releaseId\":\"a\\\"b\\n\",\"product\":\"\",\"platform\":\"\",\"channel\":\"\",\"version\":\"\","
                                     "\"manifestUrl\":\"\",\"manifestSha256\":\"\",\"packageUrl\":\"\",\"packageSha256\":\"\"}";
        const QJsonObject quoted{{QStringLiteral("releaseId"), QStringLiteral("a\"b\n")}};
        QCOMPARE(ManagedUpdateRollout::canonicalRelease(quoted), canonical);
    }

    // Days count from 1 for Monday, as in QDate, and at() turns such a number into a date of one
    // week: at(6, ...) is 4 + 6 = 10 January, a Saturday.
    void picksScheduleProfiles_data()
    {
        QTest::addColumn<QJsonArray>("windows");
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("profile");
        const auto window = [](const char *from, const char *to, QList<int> days, const char *profile) {
            QJsonArray d;
            for (int x : days)
                d.append(x);
            return QJsonObject{{QStringLiteral("from"), QLatin1String(from)}, {QStringLiteral("to"), QLatin1String(to)}, {QStringLiteral("days"), d},
                {QStringLiteral("profile"), QLatin1String(profile)}};
        };
        // 2026-01-05 is a Monday.
        const auto at = [](int day, const char *time) { return QDateTime(QDate(2026, 1, 4 + day), QTime::fromString(QLatin1String(time), QStringLiteral("HH:mm"))); };
        const QJsonArray work{window("09:00", "17:00", {1, 2, 3, 4, 5}, "aggressive")};
        // The start belongs to the window and the end does not, as the next row shows. Outside the
        // windows the profile is balanced.
        QTest::newRow("Monday 09:00") << work << at(1, "09:00") << "aggressive";
        QTest::newRow("Monday 17:00") << work << at(1, "17:00") << "balanced";
        QTest::newRow("Saturday 10:00") << work << at(6, "10:00") << "balanced";
        // An end earlier than the start runs past midnight. Listed for Friday, this window covers
        // Friday evening and Saturday until just before 06:00.
        const QJsonArray night{window("22:00", "06:00", {5}, "conservative")};
        QTest::newRow("Friday 23:30") << night << at(5, "23:30") << "conservative";
        QTest::newRow("Saturday 05:59") << night << at(6, "05:59") << "conservative";
        QTest::newRow("Saturday 06:00") << night << at(6, "06:00") << "balanced";
        // The early hours of a listed day match as well, although this night began on a Thursday,
        // which is not listed.
        QTest::newRow("Friday 03:00") << night << at(5, "03:00") << "conservative";
        // An equal start and end make a full day, here from Wednesday 08:00 to Thursday 08:00, so
        // Thursday 07:59 still matches.
        const QJsonArray day{window("08:00", "08:00", {3}, "aggressive")};
        QTest::newRow("24-hour window") << day << at(3, "20:00") << "aggressive";
        QTest::newRow("24-hour window, next morning") << day << at(4, "07:59") << "aggressive";
        // A profile name must match exactly. A window with an unknown one does not end the search
        // in balanced; the next window gets its turn.
        QTest::newRow("misspelled profile passed over") << QJsonArray{window("00:00", "23:59", {1}, "Aggressive"), window("00:00", "23:59", {1}, "conservative")}
                                                        << at(1, "12:00") << "conservative";
        // Noon would lie inside this window, but 24:00 does not count as a time, so the window as
        // a whole is ignored.
        QTest::newRow("24:00 is no time") << QJsonArray{window("10:00", "24:00", {1}, "aggressive")} << at(1, "12:00") << "balanced";
    }

    // The moment is handed in and not read from the clock, which lets each row set its own day and
    // time.
    void picksScheduleProfiles()
    {
        QFETCH(QJsonArray, windows);
        QFETCH(QDateTime, when);
        QFETCH(QString, profile);
        QCOMPARE(ManagedScheduleEvaluator::activeProfile(windows, when), profile);
    }

    void tunesTransfersAndPlansPrefetch()
    {
        const auto quality = [](double p95, double rate) { return QJsonObject{{QStringLiteral("rttP95Ms"), p95}, {QStringLiteral("timeoutRate"), rate}}; };
        // A timeout rate of 0.05 is enough to lower aggressive by one step, even with a round trip
        // of 0.
        QCOMPARE(ManagedTransferTuning::adaptiveProfile(QStringLiteral("aggressive"), quality(0, 0.05)), QStringLiteral("balanced"));
        QCOMPARE(ManagedTransferTuning::adaptiveProfile(QStringLiteral("aggressive"), quality(349.9, 0)), QStringLiteral("aggressive"));
        QCOMPARE(ManagedTransferTuning::adaptiveProfile(QStringLiteral("balanced"), quality(999, 0)), QStringLiteral("balanced"));
        // Balanced steps down at 1000 ms itself, while 999 ms leaves it alone.
        QCOMPARE(ManagedTransferTuning::adaptiveProfile(QStringLiteral("balanced"), quality(1000, 0)), QStringLiteral("conservative"));
        // Without measurements the configured profile stays as it is.
        QCOMPARE(ManagedTransferTuning::adaptiveProfile(QStringLiteral("aggressive"), QJsonObject()), QStringLiteral("aggressive"));

        // The limit is a percentage of the rate, kept within bounds: 50 % of 1000 would be 500 and
        // is raised to 1024, and -5 % is treated as 1 %, giving 10000. Both 100 % and a rate of 0
        // give 0.
        QCOMPARE(ManagedTransferTuning::percentageLimit(1000000, 50), 500000);
        QCOMPARE(ManagedTransferTuning::percentageLimit(1000, 50), 1024);
        QCOMPARE(ManagedTransferTuning::percentageLimit(1000000, 100), 0);
        QCOMPARE(ManagedTransferTuning::percentageLimit(1000000, -5), 10000);
        QCOMPARE(ManagedTransferTuning::percentageLimit(0, 50), 0);
        // The largest 64-bit rate would overflow if it were multiplied by 99 first. The result is
        // capped at 2147483647, the largest signed 32-bit number.
        QCOMPARE(ManagedTransferTuning::percentageLimit(std::numeric_limits<qint64>::max(), 99), 2147483647);

        // One budget is changed step by step, so each check builds on the state the one before it
        // left. Members not set here keep their defaults.
        PrefetchPlanner::Budget budget;
        budget.enabled = budget.online = budget.onAcPower = true;
        budget.freeDiskPercent = 50;
        budget.maxBytes = 100;
        QVERIFY(PrefetchPlanner::budgetAllows(budget));
        // Without mains power the charge counts, with the same edge as in prefetchAllowed(): 40 %
        // is refused and 41 % passes.
        budget.onAcPower = false;
        budget.batteryPercent = 40;
        QVERIFY(!PrefetchPlanner::budgetAllows(budget));
        budget.batteryPercent = 41;
        QVERIFY(PrefetchPlanner::budgetAllows(budget));
        // 90 % of free disk would miss a minimum of 95 %, yet the budget is allowed, so such a
        // high minimum is not taken at its word but lowered to 90 or less.
        budget.minimumFreeDiskPercent = 95;
        budget.freeDiskPercent = 90;
        QVERIFY(PrefetchPlanner::budgetAllows(budget));
        budget.maxBytes = 0;
        QVERIFY(!PrefetchPlanner::budgetAllows(budget));

        const QDateTime now = QDateTime::currentDateTimeUtc();
        // a.txt and b.txt differ just in path and last number and are listed in reverse, so the
        // expected order shows that input order is not kept. never.txt has no date. skip.txt and
        // the entry without a path must be left out whatever the threshold.
        const QList<PrefetchSignal> files{
            {QStringLiteral("b.txt"), now, 10, 0, false, true, false, 5},
            {QStringLiteral("a.txt"), now, 10, 0, false, true, false, 7},
            {QStringLiteral("never.txt"), QDateTime(), 0, 0, false, false, false, 1},
            {QStringLiteral("skip.txt"), now, 10, 10, false, false, true, 1},
            {QString(), now, 10, 10, false, false, false, 1},
        };
        // With 0.5 as the threshold the two recent files pass and never.txt falls below it.
        const auto ranked = PrefetchPlanner::rank(files, now, 0.5);
        QCOMPARE(ranked.size(), 2);
        QCOMPARE(ranked.at(0).path, QStringLiteral("a.txt"));
        QCOMPARE(ranked.at(1).path, QStringLiteral("b.txt"));
        // The score is a floating-point result, so it is compared within a tolerance and not for
        // equality.
        QVERIFY(qAbs(ranked.at(0).score - 0.96) < 1e-9);
        // A threshold of -1 lets even a score near 0 through, so never.txt comes back in last
        // place. The result has three entries and not five, so the other two are not excluded by
        // their score.
        const auto all = PrefetchPlanner::rank(files, now, -1);
        QCOMPARE(all.size(), 3);
        QVERIFY(all.last().score < 0.001);
        QVERIFY(PrefetchPlanner::rank({}, now, 0).isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestManagedPolicyRules)
#include "test_managed_policy_rules.moc"
