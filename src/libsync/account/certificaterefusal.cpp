#include "libsync/account/certificaterefusal.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

namespace FRW {

Q_LOGGING_CATEGORY(lcCertificateRefusal, "brimvale.sync.certificaterefusal", QtInfoMsg)

CertificateRefusal::CertificateRefusal(std::shared_ptr<Refused> refused)
    : _refused(std::move(refused))
{
}

bool CertificateRefusal::handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(certs)
    Q_UNUSED(account)
    if (_refused && _refused->certificate.isNull()) {
        // The server's own certificate is the one a user compares; the
        // errors may name its authority instead.
        QSslCertificate shown = conf.peerCertificate();
        for (const QSslError &error : std::as_const(errors)) {
            if (shown.isNull()) {
                shown = error.certificate();
            }
            // Every reason counts: an unknown authority and a name that is
            // not the server's are two things to set right.
            if (!_refused->reason.contains(error.errorString())) {
                _refused->reason += (_refused->reason.isEmpty() ? QString() : QStringLiteral("; ")) + error.errorString();
            }
        }
        _refused->certificate = shown;
    }
    qCInfo(lcCertificateRefusal) << "Refused an untrusted server certificate:" << (_refused ? _refused->reason : QString());
    return false;
}

QString CertificateRefusal::fingerprint(const QSslCertificate &certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

}
