#pragma once
// The device-management side of an account on the maker's own server: a
// stable device id and key pair, registration with the server's managed-client
// app, sealed and signed policies fetched, verified and applied, events queued
// and uploaded (security events sealed), the network watched, and the policy's
// verdict on background uploads.

#include "libsync/managed/managedclienteventqueue.h"
#include "libsync/managed/managedclientpolicy.h"
#include "libsync/managed/networkcondition.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

class QJsonDocument;

namespace FRW {

class Account;
class JsonApiJob;
class ManagedClientCrypto;
class NetworkConditionMonitor;
class NetworkQualityProbe;

class REZIVIROR_EXPORT ManagedClientAgent : public QObject
{
    Q_OBJECT
public:
    ManagedClientAgent(Account *account, QObject *parent = nullptr);
    ~ManagedClientAgent() override;

    static constexpr char apiBase[] = "ocs/v2.php/apps/halvik_managed_client/api/v1/";
    static constexpr char eventDatabaseName[] = "halvik-managed-events.sqlite";
    static constexpr char sealedBoxAlgorithm[] = "X25519-XSalsa20-Poly1305-SealedBox";

    // The built-in server: a build constant (HALVIK_MANAGED_SERVER_HOST);
    // tests replace it.
    static QString builtInServerHost();
    static QString builtInServerUrl();
    static void setBuiltInServerHostForTesting(const QString &host);
    // The policy-signing key: built into the build (HALVIK_MANAGED_POLICY_SIGNING_KEY)
    // or, in a build without one, the administrator's setting
    // "ManagedClient/policySigningPublicKey". Never learnt from the server.
    static QByteArray pinnedSigningPublicKey();

    QString deviceId() const { return _deviceId; }
    QString activePolicyVersion() const { return _activePolicyVersion; }
    QByteArray activePolicyPayload() const { return _activePolicyPayload; }
    QJsonObject networkQuality() const { return _networkQuality; }

    void recordEvent(const QString &type, const QJsonObject &payload);
    void requestPolicyRefresh(const QString &deviceId, const QString &policyVersion);
    bool permitsBackgroundUpload(qint64 bytes) const;
    void temporarilyPermitBackgroundUploads(int seconds);

    // For tests and diagnostics.
    NetworkConditionMonitor *conditionMonitor() const { return _conditionMonitor; }
    NetworkQualityProbe *qualityProbe() const { return _qualityProbe; }
    ManagedClientEventQueue *eventQueue() const { return _eventQueue.get(); }
    bool isRegistered() const { return _registered; }
    bool hasServerSealingKey() const { return _serverSealingKey.size() == 32; }
    // Runs one heartbeat now (what the heartbeat timer does).
    void heartbeatNow() { uploadHeartbeat(); }

signals:
    void policyApplied(const QByteArray &payload);
    void backgroundTransferPermissionChanged();
    void networkQualityChanged(const QJsonObject &quality);
    // Test and diagnostics hooks: each finished server exchange.
    void deviceRegistered(bool success);
    void policyFetchFinished(bool applied);

private:
    JsonApiJob *createJob(const QString &endpoint);
    static bool isOcsSuccess(const QJsonDocument &document, int statusCode);
    static QJsonObject ocsData(const QJsonDocument &document);

    void registerDevice();
    QJsonObject devicePayload() const;
    void onConditionChanged(const NetworkCondition &current, const NetworkCondition &previous);

    void fetchPolicy();
    void completePolicyFetch();
    void handlePolicyReply(const QJsonDocument &document, int statusCode);
    void applyPolicy(const ManagedClientPolicy &policy);

    void uploadHeartbeat();
    void flushEvents();
    void uploadOperationalEvents();
    void uploadSecurityEvents();
    QJsonObject batchDocument(quint64 sequence, const QJsonArray &events) const;

    Account *_account;
    ManagedClientCrypto *_crypto;
    QString _deviceId;
    QString _activePolicyVersion;
    QByteArray _activePolicyPayload;
    ManagedClientPolicy _activePolicy;
    QJsonObject _networkQuality;
    QByteArray _devicePublicKey;
    QByteArray _devicePrivateKey;
    QByteArray _serverSealingKey;
    bool _telemetryActive = false;
    bool _registered = false;
    bool _policyFetchInFlight = false;
    bool _policyRefreshPending = false;
    bool _operationalUploadInFlight = false;
    bool _securityUploadInFlight = false;
    ManagedClientEventQueue::Batch _pendingOperationalBatch;
    quint64 _operationalSequence = 0;
    ManagedClientEventQueue::Batch _pendingSecurityBatch;
    quint64 _securitySequence = 0;
    std::unique_ptr<ManagedClientEventQueue> _eventQueue;
    QTimer _heartbeatTimer;
    QTimer _policyTimer;
    QTimer _registerRetryTimer;
    QTimer _policyDebounceTimer;
    QTimer _probeTimer;
    QElapsedTimer _uptimeClock;
    QElapsedTimer _metricsClock;
    NetworkConditionMonitor *_conditionMonitor = nullptr;
    NetworkQualityProbe *_qualityProbe = nullptr;
    QDateTime _backgroundUploadPermitUntil;
};

}
