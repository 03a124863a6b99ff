#pragma once
// The "Untrusted Certificate" dialog and the SSL error handler every account
// of the program gets: certificates the account already knows pass, a host
// under an active HSTS policy is refused, anything else is shown to the user,
// who may trust it by ticking the box and pressing OK.

#include "libsync/account/account.h"

#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslError>
#include <QtWidgets/QDialog>

#include <memory>

class QCheckBox;
class QDialogButtonBox;
class QGridLayout;
class QTextBrowser;
class QTextDocument;

namespace FRW {

class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account) override;
};

class SslErrorDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    // True when every failing certificate is already known (no need to ask);
    // otherwise the report is put into the dialog: the reasons, then the
    // server's own certificate (the first of the chain it showed, the one the
    // command-line set-up names), the rest of its chain, and any other
    // certificate an error names.
    bool examineErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &peerChain = {});
    bool trustConnection();
    QList<QSslCertificate> untrustedCertificates() const { return _untrustedCertificates; }

    // The report's HTML as last built (empty before).
    QString reportHtml() const { return _reportHtml; }

private:
    // The report of one certificate under the heading ("%1": its common names).
    QString certificateSection(const QSslCertificate &cert, const QString &heading) const;
    static QString nameLines(const QSslCertificate &cert, bool issuer);
    static QString reportStyleSheet();

    bool _allKnown = false;
    QList<QSslCertificate> _untrustedCertificates;
    QGridLayout *_gridLayout = nullptr;
    QTextBrowser *_tbErrors = nullptr;
    QCheckBox *_cbTrustConnect = nullptr;
    QDialogButtonBox *_dialogButtonBox = nullptr;
    AccountPtr _account;
    std::unique_ptr<QTextDocument> _document;
    QString _reportHtml;
};

}
