// The lock button of the account page against the development server's TLS,
// whose throw-away authority sits in the system's "ROOT" store: the chain from
// the root down, each certificate two blanks further in, none "self-signed";
// and a plain http server shown as not secure.
#include "../../guifixture.h"

#include "devserver/testcertificates.h"
#include "gui/account/accountstate.h"
#include "gui/settings/sslbutton.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>

using namespace FRW;
using namespace GuiTest;

// Checks what SslButton shows for an account, and the static helpers behind it. initTestCase()
// runs first: it generates the certificates that the later functions share and places the
// authority in a folder store named by an environment variable. The two connection tests each
// start a server, add an account, wait until it is connected and read the button through
// menuEntries(). The last test calls the helpers directly on the generated certificates and needs
// no server.
class TestConnectionSecurity : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    QTemporaryDir _dir;
    DevServer::TestCertificates _certs;

    // The entries of the button's menu as it opens.
    static QStringList menuEntries(SslButton &button)
    {
        QMenu *menu = button.menu();
        // popup() returns at once, where exec() would block the test until the menu closed.
        menu->popup(QPoint(0, 0));
        QStringList entries;
        // An action with a submenu is put in brackets, so a certificate entry "localhost" that
        // opens details reads "[localhost]" and can be told from plain text.
        for (QAction *action : menu->actions())
            entries << (action->menu() ? QStringLiteral("[%1]").arg(action->text()) : action->text());
        menu->hide();
        return entries;
    }

private slots:
    void initTestCase()
    {
        _certs = DevServer::TestCertificates::generate(_dir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
        // QFile::copy() creates no folders, so ROOT has to exist before the copy.
        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("store/ROOT")));
        QVERIFY(QFile::copy(_certs.caCertificateFile, _dir.path() + QStringLiteral("/store/ROOT/halvik-test-ca.pem")));
        // The variable names the folder above ROOT and is set before any account connects.
        qputenv("HALVIK_CERTSTORE_DIR", QFile::encodeName(_dir.path() + QStringLiteral("/store")));
    }
    void cleanup() { AccountManager::instance()->shutdown(); }

    void tlsChainFromTheRootDown()
    {
        Server server;
        DevServer::HttpServer https(&server.server);
        https.setTlsConfiguration(_certs.serverConfiguration());
        // Port 0 lets the system pick a free port, so baseUrl() is read only after listening has
        // begun.
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        AccountPtr account = webflowAccount(QUrl(QString::fromLatin1(https.baseUrl())));
        // Approved before the account is added, so that the connection awaited below already has
        // it.
        account->addApprovedCerts({_certs.caCertificate});
        const AccountStatePtr state(AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);

        SslButton button;
        button.showForAccount(state.data());
        QVERIFY(!button.isHidden());
        QVERIFY(button.toolTip().startsWith(QStringLiteral("This connection is encrypted using ")));
        const QStringList entries = menuEntries(button);
        QCOMPARE(entries.first(), QStringLiteral("Server version: %1").arg(account->serverVersion()));
        const qsizetype heading = entries.indexOf(QStringLiteral("Certificate information:"));
        // indexOf() gives -1 for a missing heading, and 0 is taken by the server version, so a
        // valid position is above 0.
        QVERIFY2(heading > 0, qPrintable(entries.join(QLatin1Char('|'))));
        // mid() runs to the end of the list, so any further entry after the leaf fails too.
        QCOMPARE(entries.mid(heading + 1), (QStringList{QStringLiteral("[Halvik Test CA]"), QStringLiteral("[  localhost]")}));

        // The leaf's details: its names, and fingerprints in pairs.
        const QLabel *label = button.menu()->findChildren<QLabel *>().last();
        QVERIFY(label->text().contains(QStringLiteral("<b>Common Name (CN):</b></td><td style=\"vertical-align: bottom;\">localhost</td>")));
        // The common name's cell ends in "</td>", so "localhost<br/>" has to come from another
        // place in the details.
        QVERIFY2(label->text().contains(QStringLiteral("localhost<br/>")) && label->text().contains(QStringLiteral("127.0.0.1")), qPrintable(label->text()));
        // The approval above was for the authority, not for this leaf.
        QVERIFY(!label->text().contains(QStringLiteral("manually approved")));

        // Opening again rebuilds the menu; nothing piles up.
        QCOMPARE(menuEntries(button), entries);
    }

    void plainHttpIsNotSecure()
    {
        Server server;
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        SslButton button;
        button.showForAccount(state.data());
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is NOT secure as it is not encrypted.\n"));
        QCOMPARE(menuEntries(button),
            (QStringList{QStringLiteral("Server version: %1").arg(state->account()->serverVersion()), QStringLiteral("The connection is not secure")}));
        state->signOutByUi();
        button.showForAccount(state.data());
        QVERIFY(button.isHidden());
    }

    void selfSignedCertificateApprovedByTheUser()
    {
        QVERIFY(SslButton::isSelfSigned(_certs.caCertificate));
        QVERIFY(!SslButton::isSelfSigned(_certs.serverCertificate));
        // Outside the system store, a self-signed root is marked so, and the approval is noted.
        QVERIFY(SslButton::certificateDetails(_certs.caCertificate, true).endsWith(
            QStringLiteral("<p><b>Note:</b> This certificate was manually approved</p></body></html>")));
        // The chain runs from leaf to root here, and one that already ends in its root stays as it
        // is.
        QCOMPARE(SslButton::completedChain({_certs.serverCertificate, _certs.caCertificate}, {}),
            (QList<QSslCertificate>{_certs.serverCertificate, _certs.caCertificate}));
        // A root found in both lists is not added twice.
        QCOMPARE(SslButton::completedChain({_certs.serverCertificate, _certs.caCertificate}, {_certs.caCertificate}),
            (QList<QSslCertificate>{_certs.serverCertificate, _certs.caCertificate}));
        // With only the leaf given, its issuer is taken from the second list and appended.
        QCOMPARE(SslButton::completedChain({_certs.serverCertificate}, {_certs.caCertificate}),
            (QList<QSslCertificate>{_certs.serverCertificate, _certs.caCertificate}));
    }
};

HALVIK_TEST_MAIN(TestConnectionSecurity)
#include "test_connection_security.moc"
