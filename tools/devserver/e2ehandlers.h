#pragma once
// The server's end-to-end encryption API: the users' certificates, signed from
// certificate requests with the server's own key, the users' wrapped private
// keys, and the server's public key. Installed on a Server through its route
// table, under "ocs/v2.php/apps/end_to_end_encryption/api/v1|v2/".

#include <QtCore/QByteArray>
#include <QtCore/QString>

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

    struct State;

private:
    std::shared_ptr<State> _state;
};

}
