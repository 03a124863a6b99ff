/*
 * Shows whether an account's connection is encrypted, and lays out its TLS details and certificate
 * chain in a drop-down menu. showForAccount sets the icon and tooltip and remembers the account,
 * while slotUpdateMenu fills the menu each time it is about to open, from the account's values at
 * that moment. There the server's chain is matched against the system root store by
 * completedChain, and certificateMenu turns each resulting certificate into a submenu holding the
 * text of certificateDetails. Certificate values are escaped before they enter that rich text,
 * since they may contain markup characters.
 */
#include "gui/settings/sslbutton.h"

#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "platform/wincrypt.h"

#include <QtCore/QLoggingCategory>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidgetAction>

namespace FRW {

Q_LOGGING_CATEGORY(lcSsl, "brimvale.gui.ssl", QtInfoMsg)

namespace {
    QString joined(const QStringList &values) { return values.join(QLatin1Char(';')); }

    // Falls back to the organizational unit when there is no common name. Several values of one
    // field are joined, so "A" and "B" give "A;B". The result is unescaped: a caller that puts it
    // into rich text has to escape it first.
    QString subjectName(const QSslCertificate &cert)
    {
        const QStringList cn = cert.subjectInfo(QSslCertificate::CommonName);
        return joined(cn.isEmpty() ? cert.subjectInfo(QSslCertificate::OrganizationalUnitName) : cn);
    }

    // Same fallback as subjectName, and just as unescaped.
    QString issuerName(const QSslCertificate &cert)
    {
        const QStringList cn = cert.issuerInfo(QSslCertificate::CommonName);
        return joined(cn.isEmpty() ? cert.issuerInfo(QSslCertificate::OrganizationalUnitName) : cn);
    }

    // One table row; nothing for an empty value. The value is already escaped.
    QString row(const QString &title, const QString &value)
    {
        if (value.isEmpty())
            return {};
        // Both texts go in with a single arg() call, so a "%1" or "%2" inside a certificate value
        // is left as it is instead of being replaced.
        return QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>%1</b></td><td style=\"vertical-align: bottom;\">%2</td></tr>").arg(title, value);
    }

    // The certificate authorities of the system's "ROOT" store, the ones the system trusts.
    QList<QSslCertificate> rootStoreCertificates()
    {
        QList<QSslCertificate> result;
        HCERTSTORE store = CertOpenSystemStoreW(0, u"ROOT");
        // An empty list means that no certificate counts as known to the system: completedChain
        // then returns the server's chain unchanged.
        if (!store)
            return result;
        PCCERT_CONTEXT context = nullptr;
        // Each call frees the context passed in as the previous one and returns null at the end,
        // so the loop must not free contexts itself and has none left over afterwards.
        while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context))) {
            // QByteArray copies the encoded bytes, so the certificate does not depend on the
            // context that the next search call frees.
            const QSslCertificate certificate(
                QByteArray(reinterpret_cast<const char *>(context->pbCertEncoded), int(context->cbCertEncoded)), QSsl::Der);
            if (!certificate.isNull())
                result.append(certificate);
        }
        CertCloseStore(store, 0);
        return result;
    }

    // Expects hex digits, not the raw bytes of a digest; callers convert with toHex() first.
    QString fingerprint(const QByteArray &hex) { return Utility::escape(QString::fromLatin1(Utility::formatFingerprint(hex, false))); }
}

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    // The menu is built on opening rather than kept up to date, so changes of the session between
    // two openings need no handling here.
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

void SslButton::showForAccount(AccountState *accountState)
{
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    // Held as a QPointer: if the account state is deleted while the button lives on,
    // slotUpdateMenu sees null and leaves the menu empty.
    _accountState = accountState;
    const AccountPtr account = accountState->account();
    if (account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QSslCipher cipher = account->_sessionCipher;
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-broken.svg")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
    }
}

QList<QSslCertificate> SslButton::completedChain(const QList<QSslCertificate> &chain, const QList<QSslCertificate> &system)
{
    QList<QSslCertificate> cut;
    // The trusted certificate itself is kept and what follows it is dropped. With the chain
    // server, A, B and A known to the system, the result here is server, A.
    for (const QSslCertificate &cert : chain) {
        cut.append(cert);
        if (system.contains(cert))
            break;
    }
    // last() below needs a non-empty list.
    if (cut.isEmpty())
        return cut;
    const QSslCertificate &last = cut.last();
    // A trusted root the server sent itself already ends the chain: it is its own issuer.
    if (system.contains(last) && isSelfSigned(last))
        return cut;
    // Compares issuer with issuer, not with the candidate's subject: a root is its own issuer, so
    // a certificate issued by "Root X" and the root "Root X" itself both name "Root X" there. The
    // first match ends the search; without one the chain stays as cut.
    for (const QSslCertificate &candidate : system) {
        if (candidate.issuerInfo(QSslCertificate::CommonName) == last.issuerInfo(QSslCertificate::CommonName)
            && candidate.issuerInfo(QSslCertificate::Organization) == last.issuerInfo(QSslCertificate::Organization)) {
            cut.append(candidate);
            break;
        }
    }
    return cut;
}

// Decides by names alone: common name and organizational unit must be equal for issuer and
// subject. No signature is checked, and a field missing on both sides counts as equal.
bool SslButton::isSelfSigned(const QSslCertificate &cert)
{
    return cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
        && cert.issuerInfo(QSslCertificate::OrganizationalUnitName) == cert.subjectInfo(QSslCertificate::OrganizationalUnitName);
}

QString SslButton::certificateDetails(const QSslCertificate &cert, bool approved)
{
    const auto subject = [&cert](QSslCertificate::SubjectInfo info) { return Utility::escape(joined(cert.subjectInfo(info))); };
    QStringList altNames;
    const auto alternatives = cert.subjectAlternativeNames();
    // Only the names are used; the map's keys, which tell the kind of name, are dropped.
    for (auto it = alternatives.cbegin(); it != alternatives.cend(); ++it)
        altNames << it.value();
    const QString sha256 = QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
    // A SHA-256 digest has 32 bytes, so 64 hex digits: the first 32 go on one line and the other
    // 32 on the next. The halves are escaped one by one, which leaves the line break between them
    // working as markup.
    const QString sha256Text = fingerprint(sha256.left(32).toLatin1()) + QStringLiteral("<br/>") + fingerprint(sha256.mid(32).toLatin1());
    const QString sha1Text = fingerprint(cert.digest(QCryptographicHash::Sha1).toHex());

    QString text = QStringLiteral("<html><body>") + tr("<h3>Certificate Details</h3>") + QStringLiteral("<table>");
    text += row(tr("Common Name (CN):"), subject(QSslCertificate::CommonName));
    // Escaping comes before the spaces become line breaks; the other way round the breaks would be
    // escaped too and show up as text.
    text += row(tr("Subject Alternative Names:"), Utility::escape(altNames.join(QLatin1Char(' '))).replace(QLatin1Char(' '), QStringLiteral("<br/>")));
    text += row(tr("Organization (O):"), subject(QSslCertificate::Organization));
    text += row(tr("Organizational Unit (OU):"), subject(QSslCertificate::OrganizationalUnitName));
    text += row(tr("State/Province:"), subject(QSslCertificate::StateOrProvinceName));
    text += row(tr("Country:"), subject(QSslCertificate::CountryName));
    text += row(tr("Serial:"), Utility::escape(QString::fromLatin1(cert.serialNumber())));
    text += QStringLiteral("</table>") + tr("<h3>Issuer</h3>") + QStringLiteral("<table>");
    text += row(tr("Issuer:"), Utility::escape(issuerName(cert)));
    text += row(tr("Issued on:"), Utility::escape(cert.effectiveDate().date().toString(Qt::TextDate)));
    text += row(tr("Expires on:"), Utility::escape(cert.expiryDate().date().toString(Qt::TextDate)));
    text += QStringLiteral("</table>") + tr("<h3>Fingerprints</h3>") + QStringLiteral("<table>");
    text += row(tr("SHA-256:"), sha256Text);
    text += row(tr("SHA-1:"), sha1Text);
    text += QStringLiteral("</table>");
    if (approved)
        text += tr("<p><b>Note:</b> This certificate was manually approved</p>");
    text += QStringLiteral("</body></html>");
    return text;
}

QMenu *SslButton::certificateMenu(const QSslCertificate &cert, const QList<QSslCertificate> &approved, int position, const QList<QSslCertificate> &system)
{
    const QString name = subjectName(cert);
    // Two spaces per level make the flat list of submenus look like a tree: the root at position 0
    // has none, the third certificate has four.
    QString title = QString(2 * position, QLatin1Char(' '));
    // Roots are normally self-signed, so the remark is kept for certificates the system does not
    // know.
    if (system.contains(cert))
        title += name;
    else
        title += isSelfSigned(cert) ? tr("%1 (self-signed)").arg(name) : tr("%1").arg(name);

    auto *label = new QLabel(_menu);
    label->setTextFormat(Qt::RichText);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setText(certificateDetails(cert, approved.contains(cert)));
    auto *action = new QWidgetAction(_menu);
    action->setDefaultWidget(label);
    auto *menu = new QMenu(_menu);
    menu->menuAction()->setText(title);
    menu->addAction(action);
    return menu;
}

void SslButton::slotUpdateMenu()
{
    // The entries of the previous opening have to go first, or they would be listed again.
    _menu->clear();
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    // Disabled entries serve as plain lines of text that can't be clicked.
    _menu->addAction(tr("Server version: %1").arg(account->serverVersion()))->setEnabled(false);
    if (account->url().scheme() != QLatin1String("https")) {
        _menu->addAction(tr("The connection is not secure"))->setEnabled(false);
        return;
    }
    const QSslCipher cipher = account->_sessionCipher;
    _menu->addAction(QStringList{cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(), cipher.encryptionMethod()}.join(QStringLiteral(", ")))
        ->setEnabled(false);
    if (account->_sessionTicket.isEmpty())
        _menu->addAction(tr("No support for SSL session tickets/identifiers"))->setEnabled(false);

    const QList<QSslCertificate> chain = account->_peerCertificateChain;
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }
    _menu->addAction(tr("Certificate information:"))->setEnabled(false);
    // Read once per opening and used both for completing the chain and for the titles, so the two
    // agree on what is trusted.
    const QList<QSslCertificate> system = rootStoreCertificates();
    const QList<QSslCertificate> shown = completedChain(chain, system);
    const QList<QSslCertificate> approved = account->approvedCerts();
    // The chain runs from server to root, so it is walked backwards. With three certificates,
    // index 2 gets position 0 and index 0 gets position 2.
    for (int i = int(shown.size()) - 1, position = 0; i >= 0; --i, ++position)
        _menu->addMenu(certificateMenu(shown.at(i), approved, position, system));
}

}
