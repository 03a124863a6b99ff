#pragma once
// A verified managed-client policy: the Ed25519-signed envelope checked against
// the pinned policy-signing key, its schema and expiry, and the rules that
// the agent and the transfer code read from it.

#include "libsync/managed/networkcondition.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace FRW {

enum class BackgroundTransferDecision {
    Allow = 0,
    MetadataOnly = 1,
    DeferLargeFile = 2,
    Pause = 3,
};

class REZIVIROR_EXPORT ManagedClientPolicy
{
public:
    // An envelope is only trusted through a pinned key; without one every
    // envelope is refused (no key is ever taken from the envelope itself).
    static ManagedClientPolicy fromSignedEnvelope(const QJsonObject &envelope, const QByteArray &pinnedKey);

    bool isValid() const { return _valid; }
    QString error() const { return _error; }
    QByteArray signingPublicKey() const { return _signingPublicKey; }
    QJsonObject payload() const { return _payload; }

    QJsonObject feature(const QString &name) const;
    QString version() const;
    int refreshIntervalSeconds() const;
    bool telemetryEnabled() const;
    int telemetryFlushIntervalSeconds() const;

    BackgroundTransferDecision backgroundTransferDecision(const NetworkCondition &condition, bool exempt, qint64 bytes) const;
    bool prefetchAllowed(const NetworkCondition &condition, bool ready, bool onAcPower, int batteryPercent, int freeDiskPercent,
        qint64 plannedBytes) const;

    // JSON readers with defaults: a missing key or a value of another type
    // (for integers: not an integral number) gives the default.
    static int intValue(const QJsonObject &object, const QString &key, int defaultValue);
    static bool boolValue(const QJsonObject &object, const QString &key, bool defaultValue);
    static QString stringValue(const QJsonObject &object, const QString &key, const QString &defaultValue = QString());

private:
    bool _valid = false;
    QString _error;
    QByteArray _signingPublicKey;
    QJsonObject _payload;
};

}
