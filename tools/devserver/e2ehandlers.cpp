/*
 * Plays the server side of end-to-end encryption in memory: it signs user certificates, keeps
 * private keys as sent, and guards folder metadata with locks. The constructor registers the same
 * routes for v1 and v2, and their handlers reach one shared State, so a folder locked through one
 * version is locked through the other. A client takes a lock for a token, writes metadata while
 * presenting it, then unlocks, keeping or rolling back what it wrote. Lock and metadata requests
 * first drop locks that outlived their lifetime. The methods at the end reach the same State
 * directly, without tokens.
 */
#include "devserver/e2ehandlers.h"
#include "devserver/server.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrlQuery>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace DevServer {

struct EndToEndEncryptionApi::State
{
    Server *server = nullptr;
    // One counted reference, given back in the destructor; other instances in the process hold
    // their own to the same key.
    EVP_PKEY *serverKey = nullptr;
    QByteArray serverPublicKeyPem;
    QHash<QString, QByteArray> certificates;
    QHash<QString, QByteArray> privateKeys;
    // Number for the next certificate, counted per State, although the signing key is shared by
    // the process.
    long serial = 1;

    struct Folder
    {
        QByteArray metadata;
        QByteArray signature;
        // Moves only when metadata is written under a lock that announced a counter; a v2 lock
        // must announce a higher one.
        quint64 counter = 0;
        // Empty means unlocked. Code throughout tests this rather than the owner or the time.
        QByteArray lockToken;
        QString lockOwner;
        QString user; // whose files hold the folder, as the last request on it named

        // Zero means that none was announced, and a metadata write then leaves the counter alone.
        quint64 lockCounter = 0; // the counter announced with the lock
        qint64 lockTakenAtMs = 0; // on the state's clock
        // What a rolled-back unlock restores.
        QByteArray savedMetadata;
        QByteArray savedSignature;
        quint64 savedCounter = 0;

        // Lets the lock go; rolled back, what was written under it is undone. True when
        // that changed the folder's metadata.
        bool unlock(bool rollBack)
        {
            bool changed = false;
            if (rollBack) {
                // Has to be compared before the copies below overwrite the current values. The
                // counter is left out, as only metadata or signature count as a change.
                changed = metadata != savedMetadata || signature != savedSignature;
                metadata = savedMetadata;
                signature = savedSignature;
                counter = savedCounter;
            }
            // The time the lock was taken can stay, since it is read only while a token is set.
            lockToken.clear();
            lockOwner.clear();
            lockCounter = 0;
            return changed;
        }
        void saveForRollBack()
        {
            savedMetadata = metadata;
            savedSignature = signature;
            savedCounter = counter;
        }
    };
    // Keyed by the id as folderIdOf() returns it, so "12" rather than "00000012". Handlers that
    // use operator[] create an empty entry even when they then refuse the request, so an entry
    // proves neither metadata nor a lock.
    QHash<QByteArray, Folder> folders;
    quint64 tokenSerial = 0;
    // A lock held longer than this is let go (rolled back) at the next request that meets
    // it: its holder may have died before it learnt the token, and nobody else can lift it.
    qint64 lockLifetimeMs = EndToEndEncryptionApi::defaultLockLifetimeMs;
    std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // Whether setting or clearing a folder's encryption flag also touches the folder in the model.
    bool flagChangesEtag = true;

    void takeLock(Folder &folder, const QString &owner);
    // Lets every lock go that outlived its lifetime.
    void expireStaleLocks();

    // Lets a folder's lock go. Metadata rolled back is a change of the folder: it gets a new
    // ETag, as any change of its content, so that clients that took what was written under
    // the lock list it again.
    void unlock(const QByteArray &id, bool rollBack);

    ~State() { EVP_PKEY_free(serverKey); }
};

namespace {

    // The key that signs the users' certificates, one per process and a new reference for
    // each caller: making a 2048-bit RSA key costs up to a second of CPU, and the tests start
    // servers by the hundred, none of which needs an authority of its own.
    EVP_PKEY *sharedServerKey()
    {
        // The static initialiser runs once, even with several threads calling. The reference it
        // made stays with the static, so the key outlives every State.
        static EVP_PKEY *const key = [] {
            EVP_PKEY *generated = nullptr;
            EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
            EVP_PKEY_keygen_init(ctx);
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
            EVP_PKEY_keygen(ctx, &generated);
            EVP_PKEY_CTX_free(ctx);
            return generated;
        }();
        // Balances the EVP_PKEY_free() in the State destructor; without it the first State
        // destroyed would free the key under the others.
        if (key)
            EVP_PKEY_up_ref(key);
        return key;
    }

    // Copies the bytes, because the memory belongs to the BIO: callers can free it as soon as this
    // returns.
    QByteArray bioBytes(BIO *bio)
    {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, int(size));
    }

    // The certificate of a PEM request, signed by the server key; empty when the
    // request is unreadable, badly signed or names another user.
    QByteArray signRequest(EndToEndEncryptionApi::State &state, const QByteArray &csrPem, const QString &user)
    {
        // This BIO reads straight from the caller's buffer without copying it, so it is freed once
        // parsing is done and csrPem need not live on in it.
        BIO *in = BIO_new_mem_buf(csrPem.constData(), int(csrPem.size()));
        X509_REQ *req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        if (!req)
            return {};
        QByteArray result;
        // Borrowed from the request, like the subject below. Neither is freed here, and the
        // request must stay alive until the certificate has taken both.
        EVP_PKEY *requestKey = X509_REQ_get0_pubkey(req);
        char cn[256] = {};
        X509_NAME *subject = X509_REQ_get_subject_name(req);
        // Gives -1 when the subject has no common name, which the test for a length above zero
        // turns away.
        const int cnLength = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
        // The self-signature shows that the requester holds the private key that belongs to the
        // public one; the common name must equal the logged-in user exactly.
        if (requestKey && X509_REQ_verify(req, requestKey) == 1 && cnLength > 0 && QString::fromUtf8(cn, cnLength) == user) {
            X509 *cert = X509_new();
            // The field counts from zero, so 2 means X.509 version 3.
            X509_set_version(cert, 2);
            // The number is used up here, so a certificate that then fails to be signed leaves a
            // gap instead of a duplicate.
            ASN1_INTEGER_set(X509_get_serialNumber(cert), state.serial++);
            X509_gmtime_adj(X509_getm_notBefore(cert), 0);
            // 60 * 60 * 24 * 365 is 31,536,000 seconds, one year from now, which still fits a
            // 32-bit long.
            X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
            X509_set_subject_name(cert, subject);
            X509_NAME *issuer = X509_NAME_new();
            X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Brimvale development server"), -1, -1, 0);
            // The certificate takes a copy of the name, which is why the local one can be freed
            // right after.
            X509_set_issuer_name(cert, issuer);
            X509_NAME_free(issuer);
            X509_set_pubkey(cert, requestKey);
            // Returns the signature's size, or zero on failure. The result then stays empty, and
            // the caller answers 400.
            if (X509_sign(cert, state.serverKey, EVP_sha256()) > 0) {
                BIO *out = BIO_new(BIO_s_mem());
                if (PEM_write_bio_X509(out, cert) == 1)
                    result = bioBytes(out);
                BIO_free(out);
            }
            X509_free(cert);
        }
        X509_REQ_free(req);
        return result;
    }

    QByteArray formValue(const QByteArray &body, const QString &name)
    {
        // Form bodies encode spaces as "+"; QUrlQuery does not decode those.
        QByteArray decodedPlus = body;
        // Must come before percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes
        // "a b%2Bc" and then "a b+c". A missing field and an empty one both come back empty.
        decodedPlus.replace('+', ' ');
        return QUrlQuery(QString::fromLatin1(decodedPlus)).queryItemValue(name, QUrl::FullyDecoded).toUtf8();
    }

    QByteArray newToken(EndToEndEncryptionApi::State &state)
    {
        // The serial makes tokens differ within one State even if the random part repeats; the
        // first looks like "1-" followed by hex digits.
        return QByteArray::number(++state.tokenSerial) + '-' + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    }

    // The folder id at the end of a request path ".../<resource>/<id>". Like the
    // real server, the number at the start of the id counts, so the file id of a
    // WebDAV listing ("00000012" followed by the instance id) names folder 12.
    QByteArray folderIdOf(const Request &request)
    {
        // For ".../lock/00000012abc" the loop counts 8 digits, "00000012" parses as 12 and the
        // result is "12". An id without leading digits, or with a number too large for 64 bits,
        // fails to parse and is returned whole.
        const QString path = request.path();
        const QByteArray id = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
        qsizetype digits = 0;
        while (digits < id.size() && id.at(digits) >= '0' && id.at(digits) <= '9')
            ++digits;
        bool ok = false;
        const qint64 number = id.left(digits).toLongLong(&ok);
        return ok ? QByteArray::number(number) : id;
    }

    // Depth-first search from the given node, itself included. A null start gives null, so callers
    // can pass on a failed lookup of the user's root.
    const Node *findById(const Node *node, qint64 id)
    {
        if (!node)
            return nullptr;
        if (node->fileId == id)
            return node;
        for (const Node *child : node->children) {
            if (const Node *found = findById(child, id))
                return found;
        }
        return nullptr;
    }
}

// Expects an unlocked folder: it replaces token and rollback copy without looking. It leaves
// lockCounter alone, because the lock route sets that just before calling.
void EndToEndEncryptionApi::State::takeLock(Folder &folder, const QString &owner)
{
    folder.lockToken = newToken(*this);
    folder.lockOwner = owner;
    folder.lockTakenAtMs = clock();
    folder.saveForRollBack();
}

void EndToEndEncryptionApi::State::expireStaleLocks()
{
    const qint64 now = clock();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        // A lock taken at 1000 with a lifetime of 5000 goes at 6000, not after it. unlock() looks
        // up a key that is already there, so it inserts nothing while this loop runs.
        if (!it->lockToken.isEmpty() && now - it->lockTakenAtMs >= lockLifetimeMs)
            unlock(it.key(), true);
    }
}

void EndToEndEncryptionApi::State::unlock(const QByteArray &id, bool rollBack)
{
    auto &folder = folders[id];
    // The folder's own unlock() has to stand first in this test: it drops the lock even when there
    // is no server or user to notify. Only a rollback that altered something goes on to the touch.
    if (!folder.unlock(rollBack) || !server || folder.user.isEmpty())
        return;
    bool ok = false;
    const qint64 number = id.toLongLong(&ok);
    // An id that is not a number, or names no node in that user's tree, leaves the lock released
    // and nothing touched.
    if (const Node *node = ok ? findById(server->model()->node(folder.user, QString()), number) : nullptr)
        server->model()->touch(folder.user, node->path);
}

EndToEndEncryptionApi::EndToEndEncryptionApi(Server *server)
    : _state(std::make_shared<State>())
{
    _state->server = server;
    _state->serverKey = sharedServerKey();
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, _state->serverKey);
    _state->serverPublicKeyPem = bioBytes(out);
    BIO_free(out);

    // Handlers hold only a weak reference, so routes left on the server do not keep the State
    // alive. Once this object is gone, lock() yields null, and all but the encryption flag routes
    // answer 404.
    const std::weak_ptr<State> weak = _state;
    for (const char *version : {"v1", "v2"}) {
        const QString base = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/%1/").arg(QLatin1String(version));

        server->addRoute("GET", base + QStringLiteral("public-key"), [weak](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            QStringList users{user};
            const QString asked = rq.queryItem(QStringLiteral("users"));
            if (!asked.isEmpty()) {
                // An explicit list replaces the caller's own name instead of adding to it. Text
                // that is not a JSON array gives an empty list.
                users.clear();
                for (const auto &value : QJsonDocument::fromJson(asked.toUtf8()).array())
                    users.append(value.toString());
            }
            QJsonObject keys;
            for (const auto &name : users) {
                if (state->certificates.contains(name))
                    keys.insert(name, QString::fromLatin1(state->certificates.value(name)));
            }
            // Only a caller asking for their own missing certificate gets 404. With a users list,
            // names without a certificate are left out, and the answer is 200 even if none remain.
            if (keys.isEmpty() && asked.isEmpty())
                return Server::ocsAnswer(rq, rs, 404, {});
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("public-keys"), keys}});
        });
        server->addRoute("POST", base + QStringLiteral("public-key"), [weak](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            // Checked before signing, so a repeated request neither replaces the certificate nor
            // uses up a serial.
            if (state->certificates.contains(user))
                return Server::ocsAnswer(rq, rs, 409, {});
            const QByteArray certificate = signRequest(*state, formValue(rq.body, QStringLiteral("csr")), user);
            if (certificate.isEmpty())
                return Server::ocsAnswer(rq, rs, 400, {});
            state->certificates.insert(user, certificate);
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("public-key"), QString::fromLatin1(certificate)}});
        });
        server->addRoute("PUT", base + QStringLiteral("public-key"), [weak](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            if (state->certificates.contains(user))
                return Server::ocsAnswer(rq, rs, 409, {});
            // Stores the certificate as sent, where POST signs a request. Both refuse a user who
            // already has one.
            state->certificates.insert(user, formValue(rq.body, QStringLiteral("publicKey")));
            Server::ocsAnswer(rq, rs, 200, {});
        });
        server->addRoute("GET", base + QStringLiteral("server-key"), [weak](const Request &rq, Response &rs, const QString &) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("public-key"), QString::fromLatin1(state->serverPublicKeyPem)}});
        });
        server->addRoute("GET", base + QStringLiteral("private-key"), [weak](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state || !state->privateKeys.contains(user))
                return Server::ocsAnswer(rq, rs, 404, {});
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("private-key"), QString::fromLatin1(state->privateKeys.value(user))}});
        });
        server->addRoute("POST", base + QStringLiteral("private-key"), [weak](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            if (state->privateKeys.contains(user))
                return Server::ocsAnswer(rq, rs, 409, {});
            const QByteArray wrapped = formValue(rq.body, QStringLiteral("privateKey"));
            if (wrapped.isEmpty())
                return Server::ocsAnswer(rq, rs, 400, {});
            // The key is kept exactly as the client wrapped it and echoed back; nothing here
            // unwraps it.
            state->privateKeys.insert(user, wrapped);
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("private-key"), QString::fromLatin1(wrapped)}});
        });

        // The versions differ in two ways: v2 checks an announced counter when locking, and it
        // requires a signature with metadata and returns it.
        const bool v2 = QLatin1String(version) == QLatin1String("v2");
        // The holder of a folder's lock is whoever presents its token in the header.
        const auto holdsLock = [](const EndToEndEncryptionApi::State::Folder &folder, const Request &rq) {
            // The first test matters: an empty header value would equal the empty token of an
            // unlocked folder.
            return !folder.lockToken.isEmpty() && rq.header("e2e-token") == folder.lockToken;
        };
        server->addRoute("POST", base + QStringLiteral("lock/*"), [weak, v2, holdsLock](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            state->expireStaleLocks();
            auto &folder = state->folders[folderIdOf(rq)];
            // A holder who presents the token may lock again and gets the same token back.
            if (!folder.lockToken.isEmpty() && !holdsLock(folder, rq))
                return Server::ocsAnswer(rq, rs, 423, {});
            folder.user = user;
            if (v2 && rq.hasHeader("X-BV-E2EE-COUNTER")) {
                bool ok = false;
                const quint64 counter = rq.header("X-BV-E2EE-COUNTER").toULongLong(&ok);
                // Must be strictly higher: with 5 stored, 5 is refused and 6 accepted. Returning
                // here leaves an unlocked folder unlocked, as the lock is taken further down.
                if (!ok || counter <= folder.counter)
                    return Server::ocsAnswer(rq, rs, 403, {});
                folder.lockCounter = counter;
            }
            // Skipped when the holder locks again, so that neither extends the lifetime nor moves
            // the point a rollback returns to.
            if (folder.lockToken.isEmpty())
                state->takeLock(folder, user);
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("e2e-token"), QString::fromLatin1(folder.lockToken)}});
        });
        server->addRoute("DELETE", base + QStringLiteral("lock/*"), [weak, holdsLock](const Request &rq, Response &rs, const QString &user) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            state->expireStaleLocks();
            const QByteArray id = folderIdOf(rq);
            // contains() comes first so that operator[] does not create an entry for an unknown
            // id. A lock that has just expired also ends here, with 404 rather than 403.
            if (!state->folders.contains(id) || state->folders[id].lockToken.isEmpty())
                return Server::ocsAnswer(rq, rs, 404, {});
            auto &folder = state->folders[id];
            if (!holdsLock(folder, rq))
                return Server::ocsAnswer(rq, rs, 403, {});
            // Set before unlocking, because unlock() looks for the folder in this user's tree when
            // a rollback has to touch it.
            folder.user = user;
            // Only abort=true rolls back; without it, or with another value, what was written
            // stays.
            state->unlock(id, rq.queryItem(QStringLiteral("abort")) == QStringLiteral("true"));
            Server::ocsAnswer(rq, rs, 200, {});
        });
        server->addRoute("GET", base + QStringLiteral("meta-data/*"), [weak, v2](const Request &rq, Response &rs, const QString &) {
            const auto state = weak.lock();
            if (state)
                state->expireStaleLocks();
            const QByteArray id = folderIdOf(rq);
            // Reading needs no token, so metadata written under a lock still held is already
            // visible. An entry that exists only because of a lock request counts as not found.
            if (!state || !state->folders.contains(id) || state->folders[id].metadata.isEmpty())
                return Server::ocsAnswer(rq, rs, 404, {});
            const auto &folder = state->folders[id];
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("meta-data"), QString::fromUtf8(folder.metadata)}});
            // A v1 write stores an empty signature, so reading that metadata through v2 gives no
            // signature header.
            if (v2 && !folder.signature.isEmpty())
                rs.setHeader("X-BV-E2EE-SIGNATURE", folder.signature);
        });
        // Store (POST, the folder has no metadata yet) and update (PUT).
        // A folder inside an encrypted folder is written under the lock of the
        // top-level folder: the token of any locked ancestor counts.
        const auto holdsAncestorLock = [server](const EndToEndEncryptionApi::State &state, const QString &user, const Request &rq) {
            bool ok = false;
            const qint64 id = folderIdOf(rq).toLongLong(&ok);
            const Node *node = ok ? findById(server->model()->node(user, QString()), id) : nullptr;
            const QByteArray token = rq.header("e2e-token");
            // Starts at the parent, since holdsLock() covers the folder itself, and climbs to the
            // root. An unknown folder or an empty token skips the loop and is refused.
            for (const Node *up = node ? node->parent : nullptr; up && !token.isEmpty(); up = up->parent) {
                // Written as a plain decimal number, the same form folderIdOf() gives the keys.
                const auto it = state.folders.constFind(QByteArray::number(up->fileId));
                if (it != state.folders.cend() && !it->lockToken.isEmpty() && it->lockToken == token)
                    return true;
            }
            return false;
        };
        const auto writeMetadata = [weak, v2, holdsLock, holdsAncestorLock](const Request &rq, Response &rs, const QString &user, bool create) {
            const auto state = weak.lock();
            if (!state)
                return Server::ocsAnswer(rq, rs, 404, {});
            // Runs before the token check, so a holder who comes back too late is refused and
            // cannot write over the rolled-back state.
            state->expireStaleLocks();
            auto &folder = state->folders[folderIdOf(rq)];
            // The token is checked before whether metadata exists, so a caller without a lock gets
            // 403 in either case.
            if (!holdsLock(folder, rq) && !holdsAncestorLock(*state, user, rq))
                return Server::ocsAnswer(rq, rs, 403, {});
            if (create && !folder.metadata.isEmpty())
                return Server::ocsAnswer(rq, rs, 409, {});
            folder.user = user;
            if (!create && folder.metadata.isEmpty())
                return Server::ocsAnswer(rq, rs, 404, {});
            const QByteArray document = formValue(rq.body, QStringLiteral("metaData"));
            if (document.isEmpty())
                return Server::ocsAnswer(rq, rs, 400, {});
            const QByteArray signature = rq.header("X-BV-E2EE-SIGNATURE");
            if (v2 && signature.isEmpty())
                return Server::ocsAnswer(rq, rs, 400, {});
            folder.metadata = document;
            folder.signature = v2 ? signature : QByteArray();
            // The announced counter takes effect only with a write: with 4 stored and 7 announced,
            // it stays 4 until here, and a rollback returns it to 4. A subfolder written under its
            // ancestor's lock has announced none and keeps its counter.
            if (folder.lockCounter > 0)
                folder.counter = folder.lockCounter;
            Server::ocsAnswer(rq, rs, 200, QJsonObject{{QStringLiteral("meta-data"), QString::fromUtf8(document)}});
        };
        server->addRoute("POST", base + QStringLiteral("meta-data/*"), [writeMetadata](const Request &rq, Response &rs, const QString &user) {
            writeMetadata(rq, rs, user, true);
        });
        server->addRoute("PUT", base + QStringLiteral("meta-data/*"), [writeMetadata](const Request &rq, Response &rs, const QString &user) {
            writeMetadata(rq, rs, user, false);
        });
        server->addRoute("DELETE", base + QStringLiteral("meta-data/*"), [weak, holdsLock](const Request &rq, Response &rs, const QString &) {
            const auto state = weak.lock();
            if (state)
                state->expireStaleLocks();
            const QByteArray id = folderIdOf(rq);
            if (!state || !state->folders.contains(id) || state->folders[id].metadata.isEmpty())
                return Server::ocsAnswer(rq, rs, 404, {});
            auto &folder = state->folders[id];
            // Only the folder's own lock counts here, not that of an ancestor as for writing.
            if (!holdsLock(folder, rq))
                return Server::ocsAnswer(rq, rs, 403, {});
            // The counter stays, so the next v2 lock that announces one must still exceed it. An
            // aborted unlock brings the metadata back.
            folder.metadata.clear();
            folder.signature.clear();
            Server::ocsAnswer(rq, rs, 200, {});
        });
        for (const QByteArray verb : {QByteArrayLiteral("PUT"), QByteArrayLiteral("DELETE")}) {
            server->addRoute(verb, base + QStringLiteral("encrypted/*"), [server, weak, verb](const Request &rq, Response &rs, const QString &user) {
                bool ok = false;
                const qint64 id = folderIdOf(rq).toLongLong(&ok);
                // findById() hands out const nodes, but the flag is changed in place on the
                // model's own node, hence the cast.
                auto *node = const_cast<Node *>(ok ? findById(server->model()->node(user, QString()), id) : nullptr);
                if (!node || !node->isDir)
                    return Server::ocsAnswer(rq, rs, 404, {});
                // PUT sets the flag and DELETE clears it; both apply to directories only and need
                // no lock.
                node->isEncrypted = verb == "PUT";
                const auto state = weak.lock();
                if (!state || state->flagChangesEtag)
                    server->model()->touch(user, node->path);
                Server::ocsAnswer(rq, rs, 200, {});
            });
        }
    }
}

EndToEndEncryptionApi::~EndToEndEncryptionApi() = default;

QByteArray EndToEndEncryptionApi::serverPublicKeyPem() const { return _state->serverPublicKeyPem; }
// An unknown user gives an empty array, and the lookup adds no entry.
QByteArray EndToEndEncryptionApi::certificate(const QString &user) const { return _state->certificates.value(user); }
QByteArray EndToEndEncryptionApi::privateKey(const QString &user) const { return _state->privateKeys.value(user); }
// Replaces an existing certificate, which the routes refuse to do.
void EndToEndEncryptionApi::setCertificate(const QString &user, const QByteArray &pem) { _state->certificates.insert(user, pem); }
void EndToEndEncryptionApi::setPrivateKey(const QString &user, const QByteArray &wrapped) { _state->privateKeys.insert(user, wrapped); }
void EndToEndEncryptionApi::setServerPublicKeyPem(const QByteArray &pem) { _state->serverPublicKeyPem = pem; }

// This and the three getters below look the folder up without creating it, so an unknown id reads
// as empty or zero. They expect the id without leading zeros, as the requests store it.
QByteArray EndToEndEncryptionApi::metadata(const QByteArray &folderId) const { return _state->folders.value(folderId).metadata; }
QByteArray EndToEndEncryptionApi::signature(const QByteArray &folderId) const { return _state->folders.value(folderId).signature; }
QByteArray EndToEndEncryptionApi::lockToken(const QByteArray &folderId) const { return _state->folders.value(folderId).lockToken; }
quint64 EndToEndEncryptionApi::counter(const QByteArray &folderId) const { return _state->folders.value(folderId).counter; }

void EndToEndEncryptionApi::setMetadata(const QByteArray &folderId, const QByteArray &document, const QByteArray &signature)
{
    // Needs no lock and leaves the counter as it is. If a lock is held, the rollback copy is
    // untouched, so an aborted unlock undoes this too.
    auto &folder = _state->folders[folderId];
    folder.metadata = document;
    folder.signature = signature;
}

// Age is worked out when locks are checked, so a new lifetime also applies to locks already held.
void EndToEndEncryptionApi::setLockLifetime(qint64 milliseconds) { _state->lockLifetimeMs = milliseconds; }
void EndToEndEncryptionApi::setEncryptionFlagChangesEtag(bool changes) { _state->flagChangesEtag = changes; }
// Held locks keep the time from the former clock and are then measured against the new one.
void EndToEndEncryptionApi::setClock(std::function<qint64()> msecsSinceEpoch) { _state->clock = std::move(msecsSinceEpoch); }

void EndToEndEncryptionApi::releaseLock(const QByteArray &folderId)
{
    // Keeps what was written under the lock, unlike expiry. The lookup by value avoids creating an
    // entry for an unknown folder.
    if (!_state->folders.value(folderId).lockToken.isEmpty())
        _state->unlock(folderId, false);
}

void EndToEndEncryptionApi::expireLocks()
{
    for (auto it = _state->folders.begin(); it != _state->folders.end(); ++it) {
        // Lets held locks go whatever their age, with the same rollback as a real expiry.
        if (!it->lockToken.isEmpty())
            _state->unlock(it.key(), true);
    }
}

QByteArray EndToEndEncryptionApi::lockAsOtherClient(const QByteArray &folderId)
{
    auto &folder = _state->folders[folderId];
    // A folder that is already locked keeps its lock, and the caller gets the current holder's
    // token instead of a new one.
    if (folder.lockToken.isEmpty())
        _state->takeLock(folder, QStringLiteral("other client"));
    return folder.lockToken;
}
}
