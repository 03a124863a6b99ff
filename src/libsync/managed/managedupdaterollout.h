#pragma once
// One managed release from the policy's "updates"."rollout" section, checked:
// product, platform and channel, a newer version, https URLs on the update
// server with SHA-256 digests, a release signature by a trusted release key,
// the staged-rollout bucket and the maintenance window. The updater reads
// everything it needs from this record and checks the downloaded manifest
// against it.

#include "libsync/reziviorlib.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace FRW {

class REZIVIROR_EXPORT ManagedUpdateRollout
{
public:
    enum InstallationMode {
        Interactive = 0,
        Silent = 1,
    };

    static ManagedUpdateRollout fromPolicy(const QJsonObject &policyPayload, const QString &deviceId, const QUrl &referenceUrl,
        qint64 runningVersion, const QJsonObject &trustKeys);

    bool isRequested() const { return _requested; }
    bool isValid() const { return _valid; }
    QString error() const { return _error; }
    QString deviceId() const { return _deviceId; }
    QString releaseId() const { return _releaseId; }
    QString version() const { return _version; }
    QUrl manifestUrl() const { return _manifestUrl; }
    QUrl packageUrl() const { return _packageUrl; }
    QByteArray packageSha256() const { return _packageSha256; }
    InstallationMode installationMode() const { return _installationMode; }
    bool requiresAuthenticodeVerification() const { return _requiresAuthenticodeVerification; }
    bool isWithinMaintenanceWindow() const;
    bool verifyManifest(const QByteArray &bytes);

    // Public for tests.
    static QByteArray canonicalRelease(const QJsonObject &rollout);
    static quint32 crc32(const QByteArray &bytes);
    static bool isSha256(const QString &text);
    static bool isTrustedUrl(const QUrl &url, const QUrl &reference);
    static qint64 versionToInt(const QString &text, bool *ok);

private:
    static QJsonObject configuredReleaseTrustKeys();

    bool _requested = false;
    bool _valid = false;
    QString _error;
    QUrl _serverUrl;
    QString _deviceId;
    QString _product;
    QString _channel;
    QString _releaseId;
    QString _version;
    QUrl _manifestUrl;
    QByteArray _manifestSha256;
    QUrl _packageUrl;
    QByteArray _packageSha256;
    QDateTime _maintenanceWindowStart;
    QDateTime _maintenanceWindowEnd;
    bool _requiresAuthenticodeVerification = false;
    InstallationMode _installationMode = Interactive;
};

}
