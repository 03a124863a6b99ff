/*
 * Decides whether a connection with certificate errors may go on, and builds the HTML report on
 * which the user decides. handleErrors first turns away hosts under HSTS, then lets examineErrors
 * compare the errors with the account's approved certificates. If nothing new remains, the dialog
 * is not shown; otherwise it runs modally and both OK and the ticked box are required. The
 * certificates examineErrors collects are the ones handed back to the caller, so it has to run
 * before untrustedCertificates() or trustConnection() is asked.
 */
#include "gui/account/sslerrordialog.h"

#include "common/utility.h"
#include "libsync/config/theme.h"

#include <QtCore/QLoggingCategory>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtGui/QTextDocument>
#include <QtNetwork/QHstsPolicy>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QSslConfiguration>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextBrowser>

namespace FRW {

Q_LOGGING_CATEGORY(lcSslErrorDialog, "brimvale.gui.sslerrordialog", QtInfoMsg)

namespace {
    // The items joined with ";", HTML-escaped.
    QString joinEscaped(const QStringList &items)
    {
        return Utility::escape(items.join(QLatin1Char(';')));
    }

    // Written as the command-line set-up writes the SHA-256 one ("AB:CD:…"),
    // so that a user can compare the two.
    QString fingerprint(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
    {
        // A SHA-256 digest of 32 bytes becomes 64 hex digits and 31 colons, 95 characters in all.
        return QString::fromLatin1(cert.digest(algorithm).toHex(':').toUpper());
    }

    // The text must already be HTML-escaped: the placeholder is itself written with entities, and
    // escaping the result would make those visible as plain letters.
    QString orNotSpecified(const QString &text)
    {
        return text.isEmpty() ? QStringLiteral("&lt;not specified&gt;") : text;
    }

    // The chain the server showed, its own certificate first, then the
    // failing certificates it does not hold.
    QList<QSslCertificate> certificatesToShow(const QList<QSslCertificate> &peerChain, const QList<QSslCertificate> &untrusted)
    {
        // The order matters to examineErrors, which words its headings by position. With a chain
        // of A, B and failing certificates B, C the result is A, B, C.
        QList<QSslCertificate> shown;
        for (const QList<QSslCertificate> *list : {&peerChain, &untrusted}) {
            for (const QSslCertificate &cert : *list) {
                if (!cert.isNull() && !shown.contains(cert)) {
                    shown << cert;
                }
            }
        }
        return shown;
    }

    // Only opens the element; whoever calls it must append the closing tag. The ids are the ones
    // reportStyleSheet() selects by.
    QString division(const char *id)
    {
        return QStringLiteral("<div id=\"%1\">").arg(QLatin1String(id));
    }

    // Whether an unexpired HSTS policy of the manager covers the host.
    bool hstsActiveFor(const QNetworkAccessManager *manager, const QString &host)
    {
        if (!manager || !manager->isStrictTransportSecurityEnabled()) {
            return false;
        }
        const auto policies = manager->strictTransportSecurityHosts();
        // Both host names are taken fully decoded, so they are compared in the same form.
        return std::any_of(policies.cbegin(), policies.cend(),
            [&host](const QHstsPolicy &policy) { return policy.host(QUrl::FullyDecoded) == host && !policy.isExpired(); });
    }
}

// The return value says whether to carry on despite the errors. The output list is written only
// when that is true; every refusal leaves it as the caller passed it.
bool SslDialogErrorHandler::handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account)
{
    if (!certs) {
        qCCritical(lcSslErrorDialog) << "Certs parameter required but is NULL!";
        return false;
    }
    if (!account) {
        return false;
    }
    // Tested before any dialog is made, because under HSTS a user may not override certificate
    // errors.
    if (hstsActiveFor(account->networkAccessManager(), account->url().host(QUrl::FullyDecoded))) {
        qCInfo(lcSslErrorDialog) << "SSL certificate error, but HSTS is active. Rejecting connection.";
        return false;
    }

    SslErrorDialog dialog(account);
    // True means no error needs a decision. The list handed back is then empty, since a
    // certificate is collected only together with a reason.
    if (dialog.examineErrors(errors, conf.peerCertificateChain())) {
        *certs = dialog.untrustedCertificates();
        return true;
    }
    // exec() blocks in its own event loop until the user answers. Cancelling is enough to refuse,
    // whatever the state of the box.
    if (dialog.exec() == QDialog::Accepted && dialog.trustConnection()) {
        *certs = dialog.untrustedCertificates();
        return true;
    }
    return false;
}

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _account(std::move(account))
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("FRW__SslErrorDialog"));
    }
    resize(640, 560);

    _gridLayout = new QGridLayout(this);
    _gridLayout->setObjectName(QStringLiteral("gridLayout"));
    _tbErrors = new QTextBrowser(this);
    _tbErrors->setObjectName(QStringLiteral("_tbErrors"));
    _tbErrors->setOpenExternalLinks(true);
    _gridLayout->addWidget(_tbErrors, 0, 0, 1, 1);
    _cbTrustConnect = new QCheckBox(tr("Trust this certificate anyway"), this);
    _cbTrustConnect->setObjectName(QStringLiteral("_cbTrustConnect"));
    QFont font = _cbTrustConnect->font();
    font.setPointSize(11);
    _cbTrustConnect->setFont(font);
    _gridLayout->addWidget(_cbTrustConnect, 1, 0, 1, 1);
    _dialogButtonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _dialogButtonBox->setObjectName(QStringLiteral("_dialogButtonBox"));
    _gridLayout->addWidget(_dialogButtonBox, 2, 0, 1, 1);

    setWindowTitle(tr("Untrusted Certificate"));

    QPushButton *okButton = _dialogButtonBox->button(QDialogButtonBox::Ok);
    // Matches the box, which starts unticked. If the theme forbids bad SSL, the box is disabled as
    // well, so OK stays unusable and the dialog can only be rejected. The connection uses clicked,
    // which setChecked() does not emit, so ticking the box from code leaves OK disabled.
    okButton->setEnabled(false);
    _cbTrustConnect->setEnabled(!Theme::instance()->forbidBadSSL());
    // OK is usable only while the box is ticked.
    connect(_cbTrustConnect, &QAbstractButton::clicked, okButton, &QWidget::setEnabled);
    okButton->setDefault(true);
    connect(_dialogButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_dialogButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

SslErrorDialog::~SslErrorDialog() = default;

// Lightness runs from 0 to 255, so a value below 128 means the darker half. The selectors must
// stay in step with the ids passed to division().
QString SslErrorDialog::reportStyleSheet()
{
    // The error line's dark red cannot be read on a dark window; there it is lighter.
    const bool darkWindow = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    return QStringLiteral(
               "#cert {margin-left: 5px;} #ca_error { color:%1; margin-left:5px; margin-right:5px; }#ca_error p { margin-top: 2px; "
               "margin-bottom:2px; }#ccert { margin-left: 5px; }#issuer { margin-left: 5px; }tt { font-size: small; }")
        .arg(darkWindow ? QStringLiteral("#ff7b7b") : QStringLiteral("#a00011"));
}

bool SslErrorDialog::examineErrors(const QList<QSslError> &errors, const QList<QSslCertificate> &peerChain)
{
    _untrustedCertificates.clear();
    // Why, each reason once: the errors of certificates this account does
    // not know, and those that name no certificate.
    QStringList reasons;
    const QList<QSslCertificate> approved = _account->approvedCerts();

    for (const QSslError &error : errors) {
        const QSslCertificate cert = error.certificate();
        // Approval covers the certificate, not the kind of error: every error of an approved
        // certificate is skipped. An error without a certificate cannot be approved and always
        // counts as a reason.
        if (!cert.isNull() && approved.contains(cert)) {
            continue;
        }
        if (!reasons.contains(error.errorString())) {
            reasons << error.errorString();
        }
        // Reasons and certificates are made unique separately. One certificate that is both
        // expired and self-signed gives two reasons and one entry; two certificates with the same
        // error text give one reason and two entries.
        if (!cert.isNull() && !_untrustedCertificates.contains(cert)) {
            _untrustedCertificates << cert;
        }
    }

    // Also taken for an empty error list. The flag makes trustConnection() answer true without the
    // box.
    if (reasons.isEmpty()) {
        _allKnown = true;
        return true;
    }

    QString msg = QStringLiteral("<html><head>");
    // The name is resolved from the resource added to the document below, not from a file.
    msg += QLatin1String("<link rel='stylesheet' type='text/css' href='format.css'>");
    msg += QLatin1String("</head><body>");
    msg += QLatin1String("<h3>") + tr("Cannot connect securely to <i>%1</i>:").arg(Utility::escape(_account->url().host(QUrl::FullyDecoded)))
        + QLatin1String("</h3>");
    msg += division("ca_errors");
    // The reasons first, then the certificates they are about.
    msg += division("ca_error");
    for (const QString &reason : std::as_const(reasons)) {
        msg += QLatin1String("<p>") + reason + QLatin1String("</p>");
    }
    msg += QLatin1String("</div>");
    const QList<QSslCertificate> shown = certificatesToShow(peerChain, _untrustedCertificates);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const QSslCertificate &cert = shown.at(i);
        if (i > 0) {
            msg += QLatin1String("<hr/>");
        }
        const bool belowServers = i > 0 && peerChain.contains(cert);
        msg += certificateSection(cert, belowServers ? tr("Its chain: Certificate %1") : tr("with Certificate %1"));
    }
    // Closes the outer "ca_errors" division, which encloses the reasons and all certificate
    // sections.
    msg += QLatin1String("</div></body></html>");
    _reportHtml = msg;

    _document = std::make_unique<QTextDocument>();
    // The style sheet has to be registered before setHtml(), which looks it up while parsing the
    // link.
    _document->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")), reportStyleSheet());
    _document->setHtml(msg);
    // The browser does not take ownership of a document set this way, so the member must keep it
    // alive while it is shown.
    _tbErrors->setDocument(_document.get());
    _tbErrors->show();
    return false;
}

// The organization, unit and country lines of a subject or an issuer.
QString SslErrorDialog::nameLines(const QSslCertificate &cert, bool issuer)
{
    // A field can hold several values, which are joined with ";". Escaping comes before the
    // placeholder is put in for an empty result.
    const auto info = [&cert, issuer](QSslCertificate::SubjectInfo field) {
        return orNotSpecified(joinEscaped(issuer ? cert.issuerInfo(field) : cert.subjectInfo(field)));
    };
    return QLatin1String("<p>") + tr("Organization: %1").arg(info(QSslCertificate::Organization)) + QLatin1String("<br/>")
        + tr("Unit: %1").arg(info(QSslCertificate::OrganizationalUnitName)) + QLatin1String("<br/>")
        + tr("Country: %1").arg(info(QSslCertificate::CountryName)) + QLatin1String("</p>");
}

// The heading must contain "%1", which takes the escaped common names. Three divisions are opened
// here and all three are closed, so sections can follow one another without nesting.
QString SslErrorDialog::certificateSection(const QSslCertificate &cert, const QString &heading) const
{
    QString msg = division("cert");
    msg += QLatin1String("<h3>") + heading.arg(joinEscaped(cert.subjectInfo(QSslCertificate::CommonName))) + QLatin1String("</h3>");
    msg += division("ccert");
    msg += nameLines(cert, false);
    msg += QLatin1String("<p>");
    // Each fingerprint on a line of its own, not broken at its first colons.
    // SHA-1 only for certificates from before it was retired.
    if (cert.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(0, 0), Qt::UTC)) {
        // The comparison is strict: a certificate effective from exactly the cut-off moment gets
        // no SHA-1 line.
        msg += tr("Fingerprint (SHA1):<br/><tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha1)) + QLatin1String("<br/>");
    }
    msg += tr("Fingerprint (SHA-256):<br/><tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha256)) + QLatin1String("<br/>");
    msg += tr("Fingerprint (SHA-512):<br/><tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha512)) + QLatin1String("<br/>");
    msg += QLatin1String("<br/>");
    msg += tr("Effective Date: %1").arg(cert.effectiveDate().toString(Qt::TextDate)) + QLatin1String("<br/>");
    msg += tr("Expiration Date: %1").arg(cert.expiryDate().toString(Qt::TextDate)) + QLatin1String("</p>");
    msg += QLatin1String("</div>");

    msg += QLatin1String("<h3>") + tr("Issuer: %1").arg(joinEscaped(cert.issuerInfo(QSslCertificate::CommonName))) + QLatin1String("</h3>");
    msg += division("issuer") + nameLines(cert, true) + QLatin1String("</div>");
    msg += QLatin1String("</div>");
    return msg;
}

// Reports the state of the box, not whether the dialog was accepted; handleErrors tests that
// separately.
bool SslErrorDialog::trustConnection()
{
    if (_allKnown) {
        return true;
    }
    const bool stat = _cbTrustConnect->checkState() == Qt::Checked;
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << stat;
    return stat;
}

}
