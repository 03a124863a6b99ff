/*
 * One route below "/update/" answers from a shared state that the publishing methods fill: first
 * the update document, then published files by their full request path. The route holds only a
 * weak reference to that state, so it may stay registered after this object is gone. Signing and
 * key generation are static helpers on OpenSSL and do not touch the state.
 */
#include "updateserver.h"
#include "server.h"

#include <QtCore/QHash>
#include <QtCore/QXmlStreamWriter>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace DevServer {

struct UpdateServer::State
{
    QByteArray document = updateDocument({}, {}, {}, {});
    QHash<QString, QByteArray> files;
    QHash<QString, QString> manifestDevices; // manifest path -> the device it is for
};

namespace {
    using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

    // The pointer leads into the BIO's own memory; QByteArray copies the bytes, so the text
    // outlives the BIO.
    QByteArray pemText(BIO *bio)
    {
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        return QByteArray(data, int(size));
    }
}

UpdateServer::UpdateServer(Server *server)
    : _state(std::make_shared<State>())
{
    // A strong reference in the handler would keep the state alive for as long as the server has
    // the route. With the weak one, a request that comes after destruction leaves the response as
    // it was.
    std::weak_ptr<State> weak = _state;
    server->addRoute("GET", QStringLiteral("/update/*"), [weak](const Request &rq, Response &rs, const QString &) {
        const auto state = weak.lock();
        if (!state)
            return;
        const QString path = rq.path();
        if (path == QLatin1String(checkPath)) {
            rs.status = 200;
            rs.setHeader("Content-Type", "text/xml; charset=utf-8");
            rs.body = state->document;
            return;
        }
        // Only paths with a device entry are restricted. If a manifest is published for "dev-1", a
        // request with deviceId=dev-2 or with no deviceId gets the same 404 as a path never
        // published.
        const bool forAnotherDevice = state->manifestDevices.contains(path)
            && rq.queryItem(QStringLiteral("deviceId")) != state->manifestDevices.value(path);
        if (!state->files.contains(path) || forAnotherDevice) {
            rs.status = 404;
            rs.setHeader("Content-Type", "text/plain");
            rs.body = "Not found";
            return;
        }
        rs.status = 200;
        rs.setHeader("Content-Type", path.endsWith(QLatin1String(".json")) ? "application/json" : "application/octet-stream");
        rs.body = state->files.value(path);
    }, false);
}

UpdateServer::~UpdateServer() = default;

void UpdateServer::setUpdateDocument(const QByteArray &xml)
{
    _state->document = xml;
}

QByteArray UpdateServer::updateDocument(const QString &version, const QString &versionString, const QString &web, const QString &downloadUrl)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("ferrowclient"));
    // The array fixes the order of the elements. With all four values empty, as in the initial
    // state, only the root element is written.
    const std::pair<const char *, QString> fields[] = {
        {"version", version}, {"versionstring", versionString}, {"web", web}, {"downloadurl", downloadUrl}};
    for (const auto &[name, value] : fields) {
        if (!value.isEmpty())
            xml.writeTextElement(QLatin1String(name), value);
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

void UpdateServer::publish(const QString &path, const QByteArray &bytes)
{
    // The key is compared with the whole request path, so it has to start with "/update/".
    // Publishing a path again replaces its bytes but leaves a device restriction in place until
    // unpublish().
    _state->files.insert(path, bytes);
}

bool UpdateServer::publishSignedInstaller(const QString &path, const QByteArray &bytes, const QByteArray &privateKeyPem)
{
    // Signing comes first, so a key that fails leaves neither the installer nor its signature
    // published.
    const QByteArray signature = sign(bytes, privateKeyPem);
    if (signature.isEmpty())
        return false;
    publish(path, bytes);
    publish(path + QLatin1String(".sig"), signature);
    return true;
}

void UpdateServer::publishManifest(const QString &path, const QString &deviceId, const QByteArray &manifest)
{
    publish(path, manifest);
    _state->manifestDevices.insert(path, deviceId);
}

void UpdateServer::unpublish(const QString &path)
{
    // Only this exact path goes; an installer's ".sig" is an entry of its own and needs its own
    // call.
    _state->files.remove(path);
    _state->manifestDevices.remove(path);
}

QByteArray UpdateServer::sign(const QByteArray &bytes, const QByteArray &privateKeyPem)
{
    // The BIO reads straight from the caller's bytes without copying them, which is fine because
    // it ends with this call.
    Bio bio(BIO_new_mem_buf(privateKeyPem.constData(), int(privateKeyPem.size())), BIO_free);
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSignUpdate(ctx.get(), bytes.constData(), size_t(bytes.size())) != 1)
        return {};
    // The first call, without a buffer, asks for the largest possible length; the second writes
    // the signature and sets the real one. ECDSA signatures vary in size: for P-256 the maximum is
    // 72 bytes and many are 70 or 71, so without the truncation unset bytes would trail the
    // signature.
    size_t length = 0;
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1)
        return {};
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length) != 1)
        return {};
    signature.truncate(qsizetype(length));
    return signature;
}

std::pair<QByteArray, QByteArray> UpdateServer::generateSigningKey()
{
    Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Bio privateBio(BIO_new(BIO_s_mem()), BIO_free);
    Bio publicBio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the private key is written unencrypted and sign() can read it without
    // a passphrase. A failure gives a pair of empty arrays.
    if (!key || !privateBio || !publicBio || PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1
        || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1)
        return {};
    return {pemText(privateBio.get()), pemText(publicBio.get())};
}

}
