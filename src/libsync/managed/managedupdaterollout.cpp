/*
 * Decides whether the update rollout in a policy payload applies to this device now, and later
 * checks the downloaded manifest against it. fromPolicy reads the members with defaults, verifies
 * the release signature over a canonical text, and joins all conditions into one verdict; only a
 * record that passes gets its version, URLs and hashes. verifyManifest must be called on such a
 * record, because it compares the manifest with those stored values. A failure there clears _valid
 * for good, so a later call with the right bytes fails as well.
 */
#include "libsync/managed/managedupdaterollout.h"

#include "libsync/managed/managedclientcrypto.h"
#include "libsync/managed/managedclientpolicy.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>

#include <sodium.h>

namespace FRW {

namespace {
    // A JSON string literal as a compact writer writes it.
    void appendJsonString(QByteArray &out, const QString &text)
    {
        out.append('"');
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            switch (u) {
            case u'"':
                out.append("\\\"");
                break;
            case u'\\':
                out.append("\\\\");
                break;
            case u'\b':
                out.append("\\b");
                break;
            case u'\f':
                out.append("\\f");
                break;
            case u'\n':
                out.append("\\n");
                break;
            case u'\r':
                out.append("\\r");
                break;
            case u'\t':
                out.append("\\t");
                break;
            default:
                if (u < 0x20) {
                    out.append(QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0')).toLatin1());
                } else {
                    out.append(QString(c).toUtf8());
                }
            }
        }
        out.append('"');
    }
}

QJsonObject ManagedUpdateRollout::configuredReleaseTrustKeys()
{
    return {};
}

quint32 ManagedUpdateRollout::crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        crc ^= quint8(ch);
        // Unsigned negation of the lowest bit gives a mask of all ones or all zeros, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool ManagedUpdateRollout::isSha256(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return pattern.match(text).hasMatch();
}

bool ManagedUpdateRollout::isTrustedUrl(const QUrl &url, const QUrl &reference)
{
    // Both URLs must use https and name the same host. port(-1) yields -1 when no port is written,
    // so an explicit :443 does not match a reference without a port.
    return url.isValid() && url.scheme() == QLatin1String("https") && reference.scheme() == QLatin1String("https") && url.userName().isEmpty()
        && url.password().isEmpty() && !url.hasFragment() && url.host().compare(reference.host(), Qt::CaseInsensitive) == 0
        && url.port(-1) == reference.port(-1);
}

qint64 ManagedUpdateRollout::versionToInt(const QString &text, bool *ok)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,9})$"));
    if (ok)
        *ok = false;
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return 0;
    const qint64 major = match.captured(1).toLongLong();
    const qint64 minor = match.captured(2).toLongLong();
    const qint64 patch = match.captured(3).toLongLong();
    const qint64 build = match.captured(4).toLongLong();
    // A major number up to 127 keeps the sign bit clear, and 255 is the most that fits in the 8
    // bits of minor and patch.
    if (major > 127 || minor > 255 || patch > 255)
        return 0;
    if (ok)
        *ok = true;
    // The build has at most nine digits and stays below bit 40, so comparing the integers compares
    // the versions part by part: 1.2.3.999999999 is less than 1.2.4.0.
    return (major << 56) + (minor << 48) + (patch << 40) + build;
}

QByteArray ManagedUpdateRollout::canonicalRelease(const QJsonObject &rollout)
{
    // Names and order are fixed by the signature: changing, adding or moving one invalidates every
    // signature made over the old text. They are written by hand because QJsonObject would sort
    // its keys. Members outside this list, such as rolloutPercent, can change without a new
    // release signature.
    static const char *const keys[] = {"releaseId", "product", "platform", "channel", "version", "manifestUrl", "manifestSha256",
        "packageUrl", "packageSha256"};
    QByteArray out("{");
    bool first = true;
    for (const char *key : keys) {
        if (!first)
            out.append(',');
        first = false;
        appendJsonString(out, QString::fromLatin1(key));
        out.append(':');
        // A missing or non-string member is written as an empty string and not left out.
        appendJsonString(out, rollout.value(QLatin1String(key)).toString());
    }
    out.append('}');
    return out;
}

ManagedUpdateRollout ManagedUpdateRollout::fromPolicy(const QJsonObject &policyPayload, const QString &deviceId, const QUrl &referenceUrl,
    qint64 runningVersion, const QJsonObject &trustKeys)
{
    ManagedUpdateRollout record;
    const QJsonObject updates = policyPayload.value(QStringLiteral("features")).toObject().value(QStringLiteral("updates")).toObject();
    const QJsonObject rollout = updates.value(QStringLiteral("rollout")).toObject();
    // With no rollout, or an empty one, the record keeps its defaults and gets no error. From here
    // on _requested is set, which separates a refused rollout from an absent one.
    if (rollout.isEmpty())
        return record;

    record._requested = true;
    record._serverUrl = referenceUrl;
    record._deviceId = deviceId;
    record._product = QStringLiteral("halvik-drive");
    record._channel = ManagedClientPolicy::stringValue(updates, QStringLiteral("channel"), QStringLiteral("stable"));
    record._releaseId = ManagedClientPolicy::stringValue(rollout, QStringLiteral("releaseId"));

    const QString version = ManagedClientPolicy::stringValue(rollout, QStringLiteral("version"));
    bool versionOk = false;
    const qint64 versionNumber = versionToInt(version, &versionOk);
    const QUrl manifestUrl(ManagedClientPolicy::stringValue(rollout, QStringLiteral("manifestUrl")));
    const QString manifestSha = ManagedClientPolicy::stringValue(rollout, QStringLiteral("manifestSha256"));
    const QUrl packageUrl(ManagedClientPolicy::stringValue(rollout, QStringLiteral("packageUrl")));
    const QString packageSha = ManagedClientPolicy::stringValue(rollout, QStringLiteral("packageSha256"));
    const QString keyId = ManagedClientPolicy::stringValue(rollout, QStringLiteral("releaseKeyId"));
    const QByteArray signature = ManagedClientCrypto::fromBase64UrlStrict(
        ManagedClientPolicy::stringValue(rollout, QStringLiteral("releaseSignature")).toLatin1());
    // The default of -1 fails the range check below, so a rollout without a percentage is refused
    // and not taken as 0 or 100.
    const int percent = ManagedClientPolicy::intValue(rollout, QStringLiteral("rolloutPercent"), -1);
    // With these defaults a silent installation needs both members spelled out: silentInstall true
    // and requiresUserConfirmation false.
    const bool userConfirmation = ManagedClientPolicy::boolValue(rollout, QStringLiteral("requiresUserConfirmation"), true);
    const bool silent = ManagedClientPolicy::boolValue(rollout, QStringLiteral("silentInstall"), false);

    // A non-empty trustKeys replaces the configured table entirely; the two are not merged.
    const QJsonObject table = trustKeys.isEmpty() ? configuredReleaseTrustKeys() : trustKeys;
    const QByteArray key = ManagedClientCrypto::fromBase64UrlStrict(table.value(keyId).toString().toLatin1());

    const QByteArray canonical = canonicalRelease(rollout);
    const bool sodiumReady = sodium_init() >= 0;
    // Every release must carry a good signature by a trusted release key:
    // an unsigned release is never accepted for installation.
    const bool signatureGood = sodiumReady && ManagedClientCrypto::verifySignature(signature, canonical, key);

    bool windowOpen = false;
    const QJsonValue window = rollout.value(QStringLiteral("maintenanceWindow"));
    // Only an explicit null means that there is no window. A missing member is undefined, not
    // null, so windowOpen stays false and the rollout is refused.
    if (window.isNull()) {
        windowOpen = true;
    } else if (window.isObject()) {
        record._maintenanceWindowStart = QDateTime::fromString(window.toObject().value(QStringLiteral("startAt")).toString(), Qt::ISODateWithMs);
        record._maintenanceWindowEnd = QDateTime::fromString(window.toObject().value(QStringLiteral("endAt")).toString(), Qt::ISODateWithMs);
        // isWithinMaintenanceWindow() returns true when both ends are invalid, so the two extra
        // checks are needed to refuse a window object with unreadable times.
        windowOpen = record.isWithinMaintenanceWindow() && record._maintenanceWindowStart.isValid() && record._maintenanceWindowEnd.isValid();
    }

    // The bucket from 0 to 99 depends only on device and release. Raising the percentage therefore
    // keeps the devices already included and adds more, while another release spreads the devices
    // anew.
    const quint32 bucket = crc32((deviceId + QLatin1Char(':') + record._releaseId).toUtf8()) % 100u;
    const QString channel = ManagedClientPolicy::stringValue(rollout, QStringLiteral("channel"));

    // All conditions must hold at once, and a refusal does not say which one failed. The version
    // has to be strictly newer than the running one, so neither the same version nor an older one
    // passes. Bucket 24 is included at 25 percent and bucket 25 is not; 0 includes no device and
    // 100 includes every bucket.
    const bool valid = sodiumReady && ManagedClientPolicy::intValue(rollout, QStringLiteral("schemaVersion"), 0) == 1
        && !record._releaseId.isEmpty() && !deviceId.isEmpty()
        && ManagedClientPolicy::stringValue(rollout, QStringLiteral("product")) == record._product
        && ManagedClientPolicy::stringValue(rollout, QStringLiteral("platform")) == QLatin1String("windows") && channel == record._channel
        && (record._channel == QLatin1String("stable") || record._channel == QLatin1String("canary") || record._channel == QLatin1String("internal"))
        && versionOk && versionNumber > runningVersion && isTrustedUrl(manifestUrl, referenceUrl) && isSha256(manifestSha)
        && isTrustedUrl(packageUrl, referenceUrl) && packageUrl.path().endsWith(QLatin1String(".msi"), Qt::CaseInsensitive)
        && isSha256(packageSha) && signatureGood && percent >= 0 && percent <= 100 && int(bucket) < percent && windowOpen
        && !(silent && userConfirmation);
    if (!valid) {
        record._error = QStringLiteral("Managed update rollout failed validation");
        return record;
    }
    record._version = version;
    record._manifestUrl = manifestUrl;
    // isSha256 has already ensured 64 hex digits, so this gives exactly 32 bytes, and differences
    // in letter case disappear.
    record._manifestSha256 = QByteArray::fromHex(manifestSha.toLatin1());
    record._packageUrl = packageUrl;
    record._packageSha256 = QByteArray::fromHex(packageSha.toLatin1());
    record._installationMode = silent ? Silent : Interactive;
    record._requiresAuthenticodeVerification = true;
    record._valid = true;
    return record;
}

bool ManagedUpdateRollout::isWithinMaintenanceWindow() const
{
    // No bounds at all means always open, while a single bound counts as closed. Both ends are
    // inclusive.
    if (!_maintenanceWindowStart.isValid() && !_maintenanceWindowEnd.isValid())
        return true;
    if (!_maintenanceWindowStart.isValid() || !_maintenanceWindowEnd.isValid())
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return _maintenanceWindowStart <= now && now <= _maintenanceWindowEnd;
}

bool ManagedUpdateRollout::verifyManifest(const QByteArray &bytes)
{
    // The hash is taken over the raw bytes before any parsing, so the caller must pass the
    // manifest exactly as received; even changed whitespace fails.
    if (!_valid || QCryptographicHash::hash(bytes, QCryptographicHash::Sha256) != _manifestSha256) {
        _valid = false;
        _error = QStringLiteral("Managed update manifest hash does not match the signed rollout");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    const QJsonObject manifest = document.object();
    // The manifest must repeat the values accepted by fromPolicy, including this device's id.
    // toHex writes lower case, so the manifest's packageSha256 has to be lower case too, and
    // packageUrl must be spelled as QUrl prints it.
    const bool matches = parseError.error == QJsonParseError::NoError && document.isObject()
        && ManagedClientPolicy::intValue(manifest, QStringLiteral("schemaVersion"), 0) == 1
        && manifest.value(QStringLiteral("releaseId")).toString() == _releaseId && manifest.value(QStringLiteral("releaseId")).isString()
        && manifest.value(QStringLiteral("deviceId")).isString() && manifest.value(QStringLiteral("deviceId")).toString() == _deviceId
        && manifest.value(QStringLiteral("product")).isString() && manifest.value(QStringLiteral("product")).toString() == _product
        && manifest.value(QStringLiteral("channel")).isString() && manifest.value(QStringLiteral("channel")).toString() == _channel
        && manifest.value(QStringLiteral("version")).isString() && manifest.value(QStringLiteral("version")).toString() == _version
        && manifest.value(QStringLiteral("packageUrl")).toString() == _packageUrl.toString()
        && manifest.value(QStringLiteral("packageSha256")).toString() == QString::fromLatin1(_packageSha256.toHex());
    if (!matches) {
        _valid = false;
        _error = QStringLiteral("Managed update manifest failed validation");
        return false;
    }
    return true;
}

}
