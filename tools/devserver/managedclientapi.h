#pragma once
// The server side of managed devices and client diagnostics, installed on a
// Server through its route table:
//   "ocs/v2.php/apps/halvik_managed_client/api/v1/": "devices" (POST, answers
//   the server's X25519 key), "policy" (GET, the device's policy signed with
//   the server's Ed25519 policy key and sealed to the device's key), "events"
//   (POST, operational batches), "telemetry" (POST, sealed security batches,
//   opened and kept);
//   "ocs/v2.php/apps/security_guard/diagnostics" (PUT, status reports).
// Every body received is kept for tests to read.

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace DevServer {

class Server;

class ManagedClientApi
{
public:
    explicit ManagedClientApi(Server *server);
    ~ManagedClientApi();
    ManagedClientApi(const ManagedClientApi &) = delete;
    ManagedClientApi &operator=(const ManagedClientApi &) = delete;

    // Keys (raw bytes).
    QByteArray policySigningPublicKey() const;
    QByteArray sealingPublicKey() const;

    // The policy payload every device gets; "subject"."deviceId" is filled with
    // the asking device's id unless the payload names one.
    void setPolicyPayload(const QJsonObject &payload);
    // Changes applied to each answer before it is sent: the signed envelope
    // (before sealing) and the sealed reply data.
    void setEnvelopeTransform(std::function<QJsonObject(const QJsonObject &)> transform);
    void setReplyTransform(std::function<QJsonObject(const QJsonObject &)> transform);
    // Signs with a key the clients do not know.
    void setSignWithForeignKey(bool on);
    // Seals the policy to another key than the device's.
    void setSealToForeignKey(bool on);
    // The "serverEncryptionPublicKey" text answered at registration (default: the real key).
    void setRegistrationKeyText(const QString &text);
    // The OCS status of diagnostics answers (200 accepts).
    void setDiagnosticsStatus(int ocsStatus);

    QList<QJsonObject> registrations() const;
    QList<QJsonObject> eventBatches() const;
    QList<QJsonObject> telemetryBodies() const;
    // The opened content of each telemetry body (empty when it did not open).
    QList<QJsonObject> telemetryBatches() const;
    QList<QJsonObject> diagnosticsReports() const;

    // Ed25519 signature of bytes with the server's policy key (for tests that build envelopes).
    QByteArray signPolicy(const QByteArray &bytes) const;
    static QByteArray base64Url(const QByteArray &bytes);

    struct State;

private:
    std::shared_ptr<State> _state;
};

}
