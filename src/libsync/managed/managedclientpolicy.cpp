/*
 * Turns a signed JSON envelope into a policy object and answers transfer, refresh, telemetry and
 * prefetch questions from its payload. fromSignedEnvelope checks the signature first, then the
 * JSON, then schema and expiry, and the first failure returns a policy that carries an error text
 * and no payload. The rule methods do not look at _valid: on a refused policy they read an empty
 * object and so give their defaults. Missing or mistyped members end the same way, through the
 * typed readers.
 */
#include "libsync/managed/managedclientpolicy.h"

#include "libsync/managed/managedclientcrypto.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <cmath>
#include <sodium.h>

namespace FRW {

int ManagedClientPolicy::intValue(const QJsonObject &object, const QString &key, int defaultValue)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return defaultValue;
    const double number = value.toDouble();
    // 3.0 is accepted as 3, while 3.5 gives the default. The range test has to come before the
    // cast, because converting an out-of-range double to int is undefined.
    if (!std::isfinite(number) || std::trunc(number) != number || number < double(INT_MIN) || number > double(INT_MAX))
        return defaultValue;
    return int(number);
}

bool ManagedClientPolicy::boolValue(const QJsonObject &object, const QString &key, bool defaultValue)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? value.toBool() : defaultValue;
}

QString ManagedClientPolicy::stringValue(const QJsonObject &object, const QString &key, const QString &defaultValue)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : defaultValue;
}

ManagedClientPolicy ManagedClientPolicy::fromSignedEnvelope(const QJsonObject &envelope, const QByteArray &pinnedKey)
{
    ManagedClientPolicy policy;
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
        policy._error = QStringLiteral("Could not initialise policy signature verification");
        return policy;
    }
    if (envelope.value(QStringLiteral("algorithm")).toString() != QLatin1String("Ed25519")) {
        policy._error = QStringLiteral("Unsupported policy signature algorithm");
        return policy;
    }
    if (pinnedKey.isEmpty()) {
        policy._error = QStringLiteral("No policy signing key is configured");
        return policy;
    }
    const QByteArray key = ManagedClientCrypto::fromBase64UrlLenient(envelope.value(QStringLiteral("publicKey")).toString().toLatin1());
    const QByteArray payloadBytes = ManagedClientCrypto::fromBase64UrlLenient(envelope.value(QStringLiteral("payload")).toString().toLatin1());
    const QByteArray signature = ManagedClientCrypto::fromBase64UrlLenient(envelope.value(QStringLiteral("signature")).toString().toLatin1());
    // The envelope's key has to equal the pinned one, so the key used for verification is the
    // pinned value. The lengths are those of an Ed25519 public key and signature. The signature
    // covers the decoded payload bytes, and the same bytes are parsed below, so no JSON is written
    // out again in between.
    if (key.size() != 32 || signature.size() != 64 || key != pinnedKey
        || !ManagedClientCrypto::verifySignature(signature, payloadBytes, key)) {
        policy._error = QStringLiteral("Policy signature is invalid or does not match the pinned key");
        return policy;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payloadBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        policy._error = QStringLiteral("Signed policy payload is not valid JSON");
        return policy;
    }
    const QJsonObject payload = document.object();
    const int schema = intValue(payload, QStringLiteral("schemaVersion"), 0);
    const QDateTime validUntil = QDateTime::fromString(payload.value(QStringLiteral("validUntil")).toString(), Qt::ISODateWithMs);
    // A missing or unreadable validUntil is refused like a past one. Expiry is tested only here: a
    // policy object kept beyond validUntil still reports itself as valid.
    if ((schema != 1 && schema != 2) || !validUntil.isValid() || validUntil < QDateTime::currentDateTimeUtc()) {
        policy._error = QStringLiteral("Policy schema is unsupported or policy is expired");
        return policy;
    }
    policy._valid = true;
    policy._signingPublicKey = key;
    policy._payload = payload;
    return policy;
}

QJsonObject ManagedClientPolicy::feature(const QString &name) const
{
    // Each missing or non-object level yields an empty object, so callers can pass the result
    // straight to the readers.
    return _payload.value(QStringLiteral("features")).toObject().value(name).toObject();
}

QString ManagedClientPolicy::version() const
{
    return stringValue(_payload, QStringLiteral("policyVersion"));
}

int ManagedClientPolicy::refreshIntervalSeconds() const
{
    // A missing value gives 900, 60 is raised to 300 and 100000 is lowered to 86400.
    return std::clamp(intValue(_payload, QStringLiteral("refreshIntervalSeconds"), 900), 300, 86400);
}

bool ManagedClientPolicy::telemetryEnabled() const
{
    return boolValue(feature(QStringLiteral("telemetry")), QStringLiteral("enabled"), false);
}

int ManagedClientPolicy::telemetryFlushIntervalSeconds() const
{
    return std::clamp(intValue(feature(QStringLiteral("telemetry")), QStringLiteral("flushIntervalSeconds"), 60), 30, 3600);
}

BackgroundTransferDecision ManagedClientPolicy::backgroundTransferDecision(const NetworkCondition &condition, bool exempt, qint64 bytes) const
{
    // The order of the checks decides: an exempt transfer is allowed even offline, and a
    // connection that is both roaming and metered follows the roaming rule alone.
    if (exempt)
        return BackgroundTransferDecision::Allow;
    if (!condition.online)
        return BackgroundTransferDecision::Pause;
    const QJsonObject network = feature(QStringLiteral("network"));
    if (condition.roaming) {
        return stringValue(network, QStringLiteral("roamingPolicy"), QStringLiteral("pauseAll")) == QLatin1String("metadataOnly")
            ? BackgroundTransferDecision::MetadataOnly
            : BackgroundTransferDecision::Pause;
    }
    if (condition.metered) {
        const QString rule = stringValue(network, QStringLiteral("meteredPolicy"), QStringLiteral("pauseUploads"));
        if (rule == QLatin1String("allow"))
            return BackgroundTransferDecision::Allow;
        if (rule == QLatin1String("metadataOnly"))
            return BackgroundTransferDecision::MetadataOnly;
        if (rule == QLatin1String("smallFilesOnly")) {
            // The threshold ends up between 1 and 1024, with zero and negative values becoming 1.
            // With the default of 5, a file of exactly 5242880 bytes is allowed and one byte more
            // is deferred. A negative size is deferred too.
            int threshold = std::min(intValue(network, QStringLiteral("smallFileThresholdMB"), 5), 1024);
            if (threshold < 2)
                threshold = 1;
            if (bytes < 0 || bytes > qint64(threshold) * 1048576)
                return BackgroundTransferDecision::DeferLargeFile;
            return BackgroundTransferDecision::Allow;
        }
        // The default pauseUploads has no branch of its own; it ends here together with unknown
        // words.
        return BackgroundTransferDecision::Pause;
    }
    return BackgroundTransferDecision::Allow;
}

bool ManagedClientPolicy::prefetchAllowed(const NetworkCondition &condition, bool ready, bool onAcPower, int batteryPercent,
    int freeDiskPercent, qint64 plannedBytes) const
{
    const QJsonObject prefetch = feature(QStringLiteral("prefetch"));
    if (!boolValue(prefetch, QStringLiteral("enabled"), false) || !ready || !condition.online)
        return false;
    if (boolValue(prefetch, QStringLiteral("requireUnmetered"), true) && condition.metered)
        return false;
    // Without mains power the battery must be above 40: 41 passes, 40 does not, unless the policy
    // sets requireAC to false.
    if (!(onAcPower || batteryPercent > 40 || !boolValue(prefetch, QStringLiteral("requireAC"), true)))
        return false;
    if (freeDiskPercent < std::clamp(intValue(prefetch, QStringLiteral("minimumFreeDiskPercent"), 15), 5, 90))
        return false;
    const int maxGB = intValue(prefetch, QStringLiteral("maxGB"), 5);
    // A maxGB of zero or less forbids prefetching. The comparison is strict, so with 5 a plan of
    // exactly 5368709120 bytes is refused.
    return maxGB > 0 && plannedBytes < qint64(std::min(maxGB, 1024)) * 1073741824LL;
}

}
