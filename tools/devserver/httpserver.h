#pragma once
// The HTTP/1.1 transport on loopback, with optional TLS: keep-alive, bodies by
// Content-Length or chunked transfer coding, "Expect: 100-continue", and the
// faults injected into the server (delays, dropped connections, held replies).

#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpServer>

namespace DevServer {

class Server;

class HttpServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit HttpServer(Server *server, QObject *parent = nullptr);

    // With a configuration that has a certificate and key, every connection is TLS.
    void setTlsConfiguration(const QSslConfiguration &configuration) { _tls = configuration; }
    bool isTls() const { return !_tls.isNull() && !_tls.localCertificate().isNull(); }
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    QByteArray baseUrl() const;

    // Makes this listener an HTTP proxy in front of the same server that
    // demands Basic proxy credentials: requests without them get 407.
    void setProxyCredentials(const QString &user, const QString &password);
    // The expected "Proxy-Authorization" value; empty when no proxy login is asked.
    QByteArray expectedProxyAuthorization() const { return _proxyAuthorization; }
    // How many requests got 407.
    int proxyRefusals() const { return _proxyRefusals; }
    void countProxyRefusal() { ++_proxyRefusals; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Server *_server;
    QSslConfiguration _tls;
    QByteArray _proxyAuthorization;
    int _proxyRefusals = 0;
};

}
