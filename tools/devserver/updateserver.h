#pragma once
// The maker's update server, installed on a Server through its route table
// (no login, as the real one):
//   GET "/update/": the update document a test chose (the check's query is
//   recorded with the request);
//   GET "/update/<path>": files published there: installers with their
//   detached signatures ("<path>.sig"), managed release manifests (answered
//   only for their device, named by the "deviceId" query item) and packages.

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <utility>

namespace DevServer {

class Server;

class UpdateServer
{
public:
    explicit UpdateServer(Server *server);
    ~UpdateServer();
    UpdateServer(const UpdateServer &) = delete;
    UpdateServer &operator=(const UpdateServer &) = delete;

    static constexpr char checkPath[] = "/update/";

    // The body answered at "/update/" (by default an update document without a version).
    void setUpdateDocument(const QByteArray &xml);
    // An update document with these four elements (empty ones are left out).
    static QByteArray updateDocument(const QString &version, const QString &versionString, const QString &web, const QString &downloadUrl);

    // Serves bytes at a path below "/update/".
    void publish(const QString &path, const QByteArray &bytes);
    // Serves an installer and, at path + ".sig", its detached SHA-256 signature
    // made with the PEM private key (false when the key does not sign).
    bool publishSignedInstaller(const QString &path, const QByteArray &bytes, const QByteArray &privateKeyPem);
    // Serves a release manifest at a path, for one device only (others get 404).
    void publishManifest(const QString &path, const QString &deviceId, const QByteArray &manifest);
    void unpublish(const QString &path);

    // A detached SHA-256 signature as "openssl dgst -sha256 -sign" makes it; empty on failure.
    static QByteArray sign(const QByteArray &bytes, const QByteArray &privateKeyPem);
    // A fresh P-256 key pair for tests: the PEM private key and the PEM public key.
    static std::pair<QByteArray, QByteArray> generateSigningKey();

    struct State;

private:
    std::shared_ptr<State> _state;
};

}
