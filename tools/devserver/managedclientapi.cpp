/*
 * Plays the server side of device management through five routes that share one State of fresh
 * keys, settings and received bodies. A device registers its public box key first; a policy
 * request then looks that key up, signs the payload and seals the signed envelope to the device.
 * Telemetry runs the other way, sealed by the client to the server's box key and opened here. The
 * setters write to State and the handlers read it on each request, so a change takes effect from
 * the next request on.
 */
#include "devserver/managedclientapi.h"
#include "devserver/server.h"

#include <QtCore/QHash>
#include <QtCore/QJsonDocument>

#include <sodium.h>

namespace DevServer {

// Owned by the ManagedClientApi and reached by the route handlers through weak pointers. It has no
// lock, so requests and calls to the setters and getters must not overlap on different threads.
struct ManagedClientApi::State
{
    QByteArray signPublic;
    QByteArray signSecret;
    // A second, fully valid Ed25519 pair. An envelope signed with it names this public key and
    // verifies against it, so only a client that compares the key with the one it expects will
    // notice.
    QByteArray foreignSignPublic;
    QByteArray foreignSignSecret;
    QByteArray boxPublic;
    QByteArray boxSecret;
    QJsonObject policyPayload;
    std::function<QJsonObject(const QJsonObject &)> envelopeTransform;
    std::function<QJsonObject(const QJsonObject &)> replyTransform;
    bool signWithForeignKey = false;
    bool sealToForeignKey = false;
    QString registrationKeyText;
    // A separate flag rather than a test for empty text, so that an empty key can be answered too.
    bool registrationKeyOverride = false;
    int diagnosticsStatus = 200;
    // Raw public keys by device id; registering an id again replaces its key.
    QHash<QString, QByteArray> deviceKeys;
    QList<QJsonObject> registrations;
    QList<QJsonObject> eventBatches;
    // Each telemetry request appends one entry to this list and one to telemetryBatches, so equal
    // indexes belong to the same request.
    QList<QJsonObject> telemetryBodies;
    QList<QJsonObject> telemetryBatches;
    QList<QJsonObject> diagnosticsReports;
};

namespace {

    // Padding is optional. Invalid characters are skipped instead of reported, so bad text yields
    // other or fewer bytes and callers have to check the length.
    QByteArray fromBase64Url(const QString &text)
    {
        return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
    }

    // The secret must be a full crypto_sign_SECRETKEYBYTES long, as the call takes no length for
    // it. The null argument drops the signature length, which is fixed.
    QByteArray sign(const QByteArray &bytes, const QByteArray &secret)
    {
        QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
            reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()),
            reinterpret_cast<const unsigned char *>(secret.constData()));
        return signature;
    }

    // The result is 48 bytes longer than the input, for a one-time public key (32) and an
    // authentication tag (16): 100 bytes become 148. A sealed box does not tell who made it, which
    // is why the policy is signed before it is sealed.
    QByteArray seal(const QByteArray &plaintext, const QByteArray &publicKey)
    {
        QByteArray out(plaintext.size() + qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
        crypto_box_seal(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(plaintext.constData()),
            quint64(plaintext.size()), reinterpret_cast<const unsigned char *>(publicKey.constData()));
        return out;
    }
}

QByteArray ManagedClientApi::base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

ManagedClientApi::ManagedClientApi(Server *server)
    : _state(std::make_shared<State>())
{
    // A repeated call returns 1, not an error, so several instances can be built in one process.
    if (sodium_init() < 0)
        qFatal("libsodium could not be initialised");
    auto keyPair = [](QByteArray &pub, QByteArray &sec) {
        pub.resize(crypto_sign_PUBLICKEYBYTES);
        sec.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(pub.data()), reinterpret_cast<unsigned char *>(sec.data()));
    };
    keyPair(_state->signPublic, _state->signSecret);
    keyPair(_state->foreignSignPublic, _state->foreignSignSecret);
    _state->boxPublic.resize(crypto_box_PUBLICKEYBYTES);
    _state->boxSecret.resize(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(reinterpret_cast<unsigned char *>(_state->boxPublic.data()), reinterpret_cast<unsigned char *>(_state->boxSecret.data()));

    // A shared pointer in the handlers would keep State alive for as long as the routes exist;
    // with a weak one they answer 404 once the API object is gone.
    const std::weak_ptr<State> weak = _state;
    const QString base = QStringLiteral("/ocs/v2.php/apps/halvik_managed_client/api/v1/");

    server->addRoute("POST", base + QStringLiteral("devices"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return Server::ocsAnswer(rq, rs, 404, {});
        const QJsonObject body = QJsonDocument::fromJson(rq.body).object();
        // Recorded before the checks, so refused registrations can be read as well. A body that is
        // not a JSON object becomes an empty one and fails on the missing deviceId.
        state->registrations.append(body);
        const QString deviceId = body.value(QStringLiteral("deviceId")).toString();
        const QByteArray key = fromBase64Url(body.value(QStringLiteral("encryptionPublicKey")).toString());
        // Sealing reads exactly crypto_box_PUBLICKEYBYTES from the key without being told its
        // length, so a shorter key must never get into deviceKeys.
        if (deviceId.isEmpty() || key.size() != crypto_box_PUBLICKEYBYTES)
            return Server::ocsAnswer(rq, rs, 400, {});
        state->deviceKeys.insert(deviceId, key);
        const QString serverKey = state->registrationKeyOverride ? state->registrationKeyText : QString::fromLatin1(base64Url(state->boxPublic));
        Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("deviceId"), deviceId}, {QStringLiteral("serverEncryptionPublicKey"), serverKey}});
    });

    server->addRoute("GET", base + QStringLiteral("policy"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return Server::ocsAnswer(rq, rs, 404, {});
        const QString deviceId = rq.queryItem(QStringLiteral("deviceId"));
        const QByteArray deviceKey = state->deviceKeys.value(deviceId);
        if (deviceKey.isEmpty() || state->policyPayload.isEmpty())
            return Server::ocsAnswer(rq, rs, 404, {});
        // Works on a copy: a subject inserted into the shared payload would stay there and name
        // the first device to every later one.
        QJsonObject payload = state->policyPayload;
        if (!payload.contains(QStringLiteral("subject")))
            payload.insert(QStringLiteral("subject"), QJsonObject{{QStringLiteral("deviceId"), deviceId}});
        // These exact bytes are both signed and sent, so the client can verify what it decodes
        // without having to rebuild the same JSON text.
        const QByteArray payloadBytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
        const QByteArray &signPublic = state->signWithForeignKey ? state->foreignSignPublic : state->signPublic;
        const QByteArray &signSecret = state->signWithForeignKey ? state->foreignSignSecret : state->signSecret;
        QJsonObject envelope{
            {QStringLiteral("algorithm"), QStringLiteral("Ed25519")},
            {QStringLiteral("publicKey"), QString::fromLatin1(base64Url(signPublic))},
            {QStringLiteral("payload"), QString::fromLatin1(base64Url(payloadBytes))},
            {QStringLiteral("signature"), QString::fromLatin1(base64Url(sign(payloadBytes, signSecret)))},
        };
        // Runs after signing, so a transform that changes the payload leaves the old signature in
        // place; signPolicy can make a matching one.
        if (state->envelopeTransform)
            envelope = state->envelopeTransform(envelope);
        QByteArray recipient = deviceKey;
        if (state->sealToForeignKey) {
            QByteArray otherSecret(crypto_box_SECRETKEYBYTES, Qt::Uninitialized);
            // Overwrites the copy in recipient, while the key stored for the device stays as it
            // was. The new secret is dropped at the end of this block, so nobody can open the
            // reply.
            crypto_box_keypair(reinterpret_cast<unsigned char *>(recipient.data()), reinterpret_cast<unsigned char *>(otherSecret.data()));
        }
        const QByteArray sealed = seal(QJsonDocument(envelope).toJson(QJsonDocument::Compact), recipient);
        QJsonObject data{{QStringLiteral("algorithm"), QStringLiteral("X25519-XSalsa20-Poly1305-SealedBox")},
            {QStringLiteral("ciphertext"), QString::fromLatin1(base64Url(sealed))}};
        if (state->replyTransform)
            data = state->replyTransform(data);
        Server::ocsAnswer(rq, rs, 200, data);
    });

    server->addRoute("POST", base + QStringLiteral("events"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return Server::ocsAnswer(rq, rs, 404, {});
        state->eventBatches.append(QJsonDocument::fromJson(rq.body).object());
        Server::ocsAnswer(rq, rs, 200, {});
    });

    server->addRoute("POST", base + QStringLiteral("telemetry"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return Server::ocsAnswer(rq, rs, 404, {});
        const QJsonObject body = QJsonDocument::fromJson(rq.body).object();
        state->telemetryBodies.append(body);
        const QByteArray sealed = fromBase64Url(body.value(QStringLiteral("envelope")).toObject().value(QStringLiteral("ciphertext")).toString());
        QJsonObject opened;
        // Checked before the subtraction, which would give a negative size for a shorter input.
        // Exactly 48 bytes pass, but hold an empty plaintext and so end in 400.
        if (sealed.size() >= qsizetype(crypto_box_SEALBYTES)) {
            QByteArray plain(sealed.size() - qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
            // Opening also authenticates: altered bytes or a box sealed to another key give a
            // nonzero result, and opened stays empty.
            if (crypto_box_seal_open(reinterpret_cast<unsigned char *>(plain.data()), reinterpret_cast<const unsigned char *>(sealed.constData()),
                    quint64(sealed.size()), reinterpret_cast<const unsigned char *>(state->boxPublic.constData()),
                    reinterpret_cast<const unsigned char *>(state->boxSecret.constData()))
                == 0)
                opened = QJsonDocument::fromJson(plain).object();
        }
        state->telemetryBatches.append(opened);
        Server::ocsAnswer(rq, rs, opened.isEmpty() ? 400 : 200, {});
    });

    server->addRoute("PUT", QStringLiteral("/ocs/v2.php/apps/security_guard/diagnostics"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return Server::ocsAnswer(rq, rs, 404, {});
        // The report is kept whatever status is answered, so tests can also read those that the
        // client was told were refused.
        state->diagnosticsReports.append(QJsonDocument::fromJson(rq.body).object());
        Server::ocsAnswer(rq, rs, state->diagnosticsStatus, {});
    });
}

// Releases the owning pointer to State, after which lock() in the handlers returns null.
ManagedClientApi::~ManagedClientApi() = default;

QByteArray ManagedClientApi::policySigningPublicKey() const { return _state->signPublic; }
QByteArray ManagedClientApi::sealingPublicKey() const { return _state->boxPublic; }
void ManagedClientApi::setPolicyPayload(const QJsonObject &payload) { _state->policyPayload = payload; }
void ManagedClientApi::setEnvelopeTransform(std::function<QJsonObject(const QJsonObject &)> transform) { _state->envelopeTransform = std::move(transform); }
void ManagedClientApi::setReplyTransform(std::function<QJsonObject(const QJsonObject &)> transform) { _state->replyTransform = std::move(transform); }
void ManagedClientApi::setSignWithForeignKey(bool on) { _state->signWithForeignKey = on; }
void ManagedClientApi::setSealToForeignKey(bool on) { _state->sealToForeignKey = on; }
void ManagedClientApi::setRegistrationKeyText(const QString &text)
{
    // Once set, the override stays on; no method goes back to answering the real key.
    _state->registrationKeyOverride = true;
    _state->registrationKeyText = text;
}
void ManagedClientApi::setDiagnosticsStatus(int ocsStatus) { _state->diagnosticsStatus = ocsStatus; }
// Like the getters below, returns a copy of the list as it is now; later requests do not change
// it, so call again after each one.
QList<QJsonObject> ManagedClientApi::registrations() const { return _state->registrations; }
QList<QJsonObject> ManagedClientApi::eventBatches() const { return _state->eventBatches; }
QList<QJsonObject> ManagedClientApi::telemetryBodies() const { return _state->telemetryBodies; }
QList<QJsonObject> ManagedClientApi::telemetryBatches() const { return _state->telemetryBatches; }
QList<QJsonObject> ManagedClientApi::diagnosticsReports() const { return _state->diagnosticsReports; }

// Uses the regular policy key even while setSignWithForeignKey is on.
QByteArray ManagedClientApi::signPolicy(const QByteArray &bytes) const
{
    return sign(bytes, _state->signSecret);
}
}
