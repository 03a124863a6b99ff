#pragma once
// A throw-away certificate authority and a server certificate for "localhost"
// and 127.0.0.1, made with the openssl tool for tests and local runs.

#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

namespace DevServer {

struct TestCertificates
{
    QString caCertificateFile;
    QString serverCertificateFile;
    QString serverKeyFile;
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    QString error; // empty on success

    bool isValid() const { return error.isEmpty() && !serverCertificate.isNull() && !serverKey.isNull(); }
    // A server-side TLS configuration with the certificate chain and key.
    QSslConfiguration serverConfiguration() const;

    // Generates the files in the folder (which must exist).
    static TestCertificates generate(const QString &folder);
    // Loads a certificate and key from PEM files.
    static TestCertificates load(const QString &certificateFile, const QString &keyFile);
};

}
