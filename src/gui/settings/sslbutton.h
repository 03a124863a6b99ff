#pragma once
// The lock button of an account page: whether the connection is encrypted,
// and a menu with the server version, the TLS parameters and the certificate
// chain, one submenu per certificate, root first.

#include <QtCore/QPointer>
#include <QtNetwork/QSslCertificate>
#include <QtWidgets/QToolButton>

class QMenu;

namespace FRW {

class AccountState;

class SslButton : public QToolButton
{
    Q_OBJECT
public:
    explicit SslButton(QWidget *parent = nullptr);

    void showForAccount(AccountState *accountState);

    // The chain shown, from the server's certificate to the root: cut after the
    // first certificate the system trusts, then completed by the system
    // certificate that issued its last one.
    static QList<QSslCertificate> completedChain(const QList<QSslCertificate> &chain, const QList<QSslCertificate> &system);
    // The rich text of one certificate's submenu.
    static QString certificateDetails(const QSslCertificate &cert, bool approved);
    static bool isSelfSigned(const QSslCertificate &cert);

public slots:
    void slotUpdateMenu();

private:
    QMenu *certificateMenu(const QSslCertificate &cert, const QList<QSslCertificate> &approved, int position, const QList<QSslCertificate> &system);

    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

}
