#pragma once
// The server's end-to-end encryption API: the users' certificates, signed from
// certificate requests with the server's own key, the users' wrapped private
// keys, and the server's public key; the encrypted folders: their locks, with
// the lock token and (API 2) the metadata counter, their metadata documents with
// the signatures, and their encrypted flags. Installed on a Server through its
// route table, under "ocs/v2.php/apps/end_to_end_encryption/api/v1|v2/".
// Lock tokens are taken from the "e2e-token" header only; the metadata of a
// folder inside a locked encrypted folder may be written with that folder's token.
// A lock lives for a limited time: a client that died before it learnt its token
// leaves a lock nobody could lift otherwise.

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace DevServer {

class Server;

class EndToEndEncryptionApi
{
public:
    explicit EndToEndEncryptionApi(Server *server);
    ~EndToEndEncryptionApi();
    EndToEndEncryptionApi(const EndToEndEncryptionApi &) = delete;
    EndToEndEncryptionApi &operator=(const EndToEndEncryptionApi &) = delete;

    // The server's key pair: a fresh RSA key, its public half as PEM.
    QByteArray serverPublicKeyPem() const;
    QByteArray certificate(const QString &user) const;
    QByteArray privateKey(const QString &user) const;
    void setCertificate(const QString &user, const QByteArray &pem);
    void setPrivateKey(const QString &user, const QByteArray &wrapped);
    // Replaces the server key (what a server that changed its key would answer).
    void setServerPublicKeyPem(const QByteArray &pem);

    // Encrypted folders, by file id.
    QByteArray metadata(const QByteArray &folderId) const; // the stored document, empty when none
    QByteArray signature(const QByteArray &folderId) const; // as sent in "X-BV-E2EE-SIGNATURE"
    void setMetadata(const QByteArray &folderId, const QByteArray &document, const QByteArray &signature = {});
    QByteArray lockToken(const QByteArray &folderId) const; // empty while unlocked
    quint64 counter(const QByteArray &folderId) const; // the counter of the last accepted metadata write
    // Locks a folder as another client would (for conflicts); returns the token.
    QByteArray lockAsOtherClient(const QByteArray &folderId);
    // Lets every lock go, as the server lets a lock go that was held too long (a client
    // died holding it and never learnt its token): what was written under it is rolled
    // back as on an aborted unlock.
    void expireLocks();
    // Lets a folder's lock go as its holder's unlock does: what was written under it stays.
    void releaseLock(const QByteArray &folderId);
    // How long a lock lives; a request that meets an older lock first lets it go, rolled
    // back as by expireLocks(). The clock is milliseconds since the epoch (tests set their own).
    static constexpr qint64 defaultLockLifetimeMs = 15 * 60 * 1000;
    void setLockLifetime(qint64 milliseconds);
    void setClock(std::function<qint64()> msecsSinceEpoch);
    // Whether marking a folder encrypted or plain gives it (and its parents) a new ETag, as by
    // default; off, the flag is kept as the folder's metadata only, as a server may keep it.
    void setEncryptionFlagChangesEtag(bool changes);

    struct State;

private:
    std::shared_ptr<State> _state;
};

}
