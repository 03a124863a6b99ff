#pragma once
// An SSL error handler for runs nobody watches (a scripted set-up, the sync
// driver): it refuses every certificate the account does not already trust,
// asks nobody, and keeps what it refused so that the failure can name it.

#include "libsync/account/account.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>

#include <memory>

namespace FRW {

class REZIVIROR_EXPORT CertificateRefusal : public AbstractSslErrorHandler
{
public:
    // The certificate the server showed (its own, not its authority's) and
    // why it is not trusted; shared with whoever reports the failure.
    struct Refused
    {
        QSslCertificate certificate;
        QString reason;
    };

    explicit CertificateRefusal(std::shared_ptr<Refused> refused);
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account) override;

    // "AB:CD:…", the SHA-256 digest of the certificate as browsers show it.
    static QString fingerprint(const QSslCertificate &certificate);

private:
    std::shared_ptr<Refused> _refused;
};

}
