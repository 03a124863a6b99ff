/*
 * Certificates and keys come either from PEM files on disk or from three runs of the openssl tool,
 * whose output is then read back by the same loading code. Failures are not thrown but kept as
 * text in the returned object, so callers check isValid() before they ask for the TLS
 * configuration.
 */
#include "devserver/testcertificates.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtNetwork/QSslSocket>

namespace DevServer {

namespace {
    // Blocks until the tool ends, for at most a minute. The error text is written only on failure.
    // Both output channels are merged because openssl reports its problems on standard error.
    bool runOpenssl(const QStringList &arguments, QString *error)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), arguments);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            *error = QStringLiteral("openssl %1 failed: %2").arg(arguments.value(0), QString::fromLocal8Bit(p.readAll()).trimmed());
            // A tool that never started has no output to quote, so the general message is
            // replaced.
            if (p.error() == QProcess::FailedToStart) {
                *error = QStringLiteral("The openssl tool could not be started");
            }
            return false;
        }
        return true;
    }

    // A file that cannot be opened looks like an empty one; load() then reports that nothing could
    // be read from it.
    QByteArray readFile(const QString &name)
    {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
}

QSslConfiguration TestCertificates::serverConfiguration() const
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    // The server's own certificate has to come first, followed by its issuer, as TLS expects of a
    // chain.
    c.setLocalCertificateChain({serverCertificate, caCertificate});
    c.setPrivateKey(serverKey);
    // The server does not ask its clients for a certificate.
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    return c;
}

TestCertificates TestCertificates::load(const QString &certificateFile, const QString &keyFile)
{
    TestCertificates t;
    t.serverCertificateFile = certificateFile;
    t.serverKeyFile = keyFile;
    // The file may hold several certificates: the first is taken as the server's, the second, if
    // there is one, as the authority's, and further ones are ignored.
    const auto chain = QSslCertificate::fromData(readFile(certificateFile), QSsl::Pem);
    if (chain.isEmpty()) {
        t.error = QStringLiteral("No certificate could be read from %1").arg(certificateFile);
        return t;
    }
    t.serverCertificate = chain.first();
    t.caCertificate = chain.size() > 1 ? chain.at(1) : QSslCertificate();
    const QByteArray key = readFile(keyFile);
    // QSslKey must be told the algorithm and is null when the PEM does not match it, so both are
    // tried. Keys made by generate() are elliptic curve keys and match at the first attempt.
    for (auto algorithm : {QSsl::Ec, QSsl::Rsa}) {
        t.serverKey = QSslKey(key, algorithm, QSsl::Pem);
        if (!t.serverKey.isNull()) {
            break;
        }
    }
    if (t.serverKey.isNull()) {
        t.error = QStringLiteral("No private key could be read from %1").arg(keyFile);
    }
    return t;
}

TestCertificates TestCertificates::generate(const QString &folder)
{
    TestCertificates t;
    const QString caKey = folder + QStringLiteral("/ca.key");
    t.caCertificateFile = folder + QStringLiteral("/ca.pem");
    t.serverKeyFile = folder + QStringLiteral("/server.key");
    t.serverCertificateFile = folder + QStringLiteral("/server.pem");
    const QString csr = folder + QStringLiteral("/server.csr");
    const QString ext = folder + QStringLiteral("/server.ext");
    {
        // The inner block closes the file, and so flushes it, before openssl reads it as its
        // extension file.
        QFile f(ext);
        if (!f.open(QIODevice::WriteOnly)) {
            t.error = QStringLiteral("Cannot write %1").arg(ext);
            return t;
        }
        // Clients compare the host they connect to with these alternative names, so a server
        // reached under another name or address needs an entry here. "IP:::1" is the prefix "IP:"
        // followed by the IPv6 address ::1.
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
    }
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1")};
    // The order matters: the authority's key and self-signed certificate, then the server's key
    // and request, then the signing, which uses the files of both. The || chain stops at the first
    // failure and keeps its message. "-nodes" leaves the keys unencrypted, so openssl asks for no
    // passphrase and load() can read the server's key without one. The certificates last two days.
    if (!runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                + QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"), caKey, QStringLiteral("-out"), t.caCertificateFile,
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Halvik Test CA"),
                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
            &t.error)
        || !runOpenssl(QStringList{QStringLiteral("req")} + ec
                + QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"), t.serverKeyFile, QStringLiteral("-out"), csr,
                    QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
            &t.error)
        || !runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"), t.caCertificateFile,
                           QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), t.serverCertificateFile,
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext},
            &t.error)) {
        // The file names are already set here, but the certificates and the key are null, so
        // isValid() is false.
        return t;
    }
    // An error from load() travels on in this object. The authority's certificate is read
    // separately because server.pem holds only the server's own.
    TestCertificates loaded = load(t.serverCertificateFile, t.serverKeyFile);
    loaded.caCertificateFile = t.caCertificateFile;
    const auto ca = QSslCertificate::fromData(readFile(t.caCertificateFile), QSsl::Pem);
    loaded.caCertificate = ca.value(0);
    return loaded;
}

}
