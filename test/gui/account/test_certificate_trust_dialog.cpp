// The "Untrusted Certificate" dialog against the development server's
// throw-away certificate, driven under the test session's display: OK only
// while the box is ticked, an accepted certificate is kept with the account,
// a refused one is not asked about again until the user signs in; and the
// report shows the server's own certificate first (with the fingerprint the
// command-line set-up names), then its chain, each failing certificate once.
#include "guifixture.h"

#include "devserver/testcertificates.h"
#include "gui/account/sslerrordialog.h"
#include "libsync/account/certificaterefusal.h"
#include "testutils/testmain.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

class TestCertificateTrustDialog : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    std::unique_ptr<DevServer::HttpServer> _https;
    QTemporaryDir _certDir;
    DevServer::TestCertificates _certs;
    int _shown = 0;

    QUrl httpsUrl() const { return QUrl(QString::fromLatin1(_https->baseUrl())); }

    // Answers every certificate dialog that shows, after checking that OK
    // follows the box: with tick-and-OK or with Escape.
    QTimer _answerer;
    bool _trust = false;

    void answer(SslErrorDialog *dialog)
    {
        ++_shown;
        auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
        QPushButton *ok = dialog->findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"))->button(QDialogButtonBox::Ok);
        const QPoint onBox(5, box->height() / 2);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Untrusted Certificate"));
        QVERIFY(dialog->isModal());
        checkServerCertificateComesFirst(dialog->reportHtml());
        QVERIFY(!box->isChecked());
        QVERIFY(!ok->isEnabled());
        QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
        QVERIFY(ok->isEnabled());
        QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
        QVERIFY(!ok->isEnabled());
        // A disabled OK does nothing.
        QTest::mouseClick(ok, Qt::LeftButton);
        QVERIFY(dialog->isVisible());
        if (_trust) {
            QTest::mouseClick(box, Qt::LeftButton, {}, onBox);
            QTest::mouseClick(ok, Qt::LeftButton);
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
        QVERIFY(!dialog->isVisible());
    }

    // The failing authority's reason, then the server's certificate
    // (CN=localhost, issued by the test authority), then the authority itself.
    void checkServerCertificateComesFirst(const QString &html)
    {
        const qsizetype reason = html.indexOf(QStringLiteral("<div id=\"ca_error\"><p>"));
        const qsizetype server = html.indexOf(QStringLiteral("<h3>with Certificate localhost</h3>"));
        QVERIFY2(reason >= 0 && reason < server, qPrintable(html));
        const qsizetype serverPrint = html.indexOf(CertificateRefusal::fingerprint(_certs.serverCertificate));
        const qsizetype issuer = html.indexOf(QStringLiteral("<h3>Issuer: Halvik Test CA</h3>"));
        const qsizetype chain = html.indexOf(QStringLiteral("<h3>Its chain: Certificate Halvik Test CA</h3>"));
        const qsizetype authorityPrint = html.indexOf(CertificateRefusal::fingerprint(_certs.caCertificate));
        QVERIFY2(server >= 0 && server < serverPrint && serverPrint < issuer && issuer < chain && chain < authorityPrint, qPrintable(html));
        QVERIFY(html.contains(QStringLiteral("Effective Date: ") + _certs.serverCertificate.effectiveDate().toString(Qt::TextDate)));
        QVERIFY(html.contains(QStringLiteral("Expiration Date: ") + _certs.serverCertificate.expiryDate().toString(Qt::TextDate)));
        // No line without a value: the issuer's empty fields say so too.
        QVERIFY2(!html.contains(QStringLiteral(": <br/>")) && !html.contains(QStringLiteral(": </p>")), qPrintable(html));
        QCOMPARE(html.count(QStringLiteral("Organization: &lt;not specified&gt;")), 4);
    }

private slots:
    void initTestCase()
    {
        _certs = DevServer::TestCertificates::generate(_certDir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
    }

    void init()
    {
        _server = std::make_unique<Server>();
        _https = std::make_unique<DevServer::HttpServer>(&_server->server);
        _https->setTlsConfiguration(_certs.serverConfiguration());
        QVERIFY(_https->listen(QHostAddress::LocalHost, 0));
        _shown = 0;
        _answerer.setInterval(20);
        connect(&_answerer, &QTimer::timeout, this, [this] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                if (auto *dialog = qobject_cast<SslErrorDialog *>(widget); dialog && dialog->isVisible()) {
                    answer(dialog);
                }
            }
        });
        _answerer.start();
    }

    void cleanup()
    {
        _answerer.stop();
        _answerer.disconnect(this);
        AccountManager::instance()->shutdown();
        _https.reset();
        _server.reset();
    }

    void acceptedCertificateIsKeptWithTheAccount()
    {
        _trust = true;
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(httpsUrl())));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(_shown, 1);
        // The self-signed root the chain ends in.
        QCOMPARE(state->account()->approvedCerts(), QList<QSslCertificate>{_certs.caCertificate});

        // Saved with the account, and known from now on.
        QTRY_VERIFY_WITH_TIMEOUT(_folders.settingsText().contains("CaCertificates"), 20000);
        state->freshConnectionAttempt();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
        QCOMPARE(_shown, 1);
    }

    void refusedCertificateIsAskedAgainOnlyAfterTheUsersSignIn()
    {
        _trust = false;
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(httpsUrl())));
        QSignalSpy states(state.data(), &AccountState::stateChanged);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
        QCOMPARE(_shown, 1);

        // The timer's retry signs in again, but the refused certificate is not asked about.
        states.clear();
        QVERIFY(QMetaObject::invokeMethod(state.data(), "slotCheckConnection"));
        QCOMPARE(state->state(), AccountState::Disconnected);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
        QCOMPARE(_shown, 1);

        // The user's own sign-in asks again.
        state->trySignIn();
        QTRY_COMPARE_WITH_TIMEOUT(_shown, 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::SignedOut, 30000);
    }

    void reportGivesEachReasonAndCertificateOnce_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("certificates");
        QTest::addColumn<int>("reasons");
        QTest::addColumn<int>("rules");
        QTest::newRow("two errors, one certificate") << 0 << 1 << 2 << 0;
        QTest::newRow("two certificates") << 1 << 2 << 2 << 1;
        QTest::newRow("no certificate") << 2 << 0 << 1 << 0;
        QTest::newRow("one reason twice") << 3 << 2 << 1 << 1;
    }

    void reportGivesEachReasonAndCertificateOnce()
    {
        QFETCH(int, kind);
        QFETCH(int, certificates);
        QFETCH(int, reasons);
        QFETCH(int, rules);

        const QSslCertificate server = _certs.serverCertificate;
        const QSslCertificate authority = _certs.caCertificate;
        QList<QSslError> errors;
        if (kind == 0) {
            errors = {QSslError(QSslError::SelfSignedCertificate, server), QSslError(QSslError::HostNameMismatch, server)};
        } else if (kind == 1) {
            errors = {QSslError(QSslError::SelfSignedCertificate, server), QSslError(QSslError::CertificateUntrusted, authority)};
        } else if (kind == 2) {
            errors = {QSslError(QSslError::UnableToGetLocalIssuerCertificate)};
        } else {
            errors = {QSslError(QSslError::CertificateExpired, server), QSslError(QSslError::CertificateExpired, authority)};
        }

        const AccountPtr account = webflowAccount(httpsUrl());
        SslErrorDialog dialog(account);
        QVERIFY(!dialog.examineErrors(errors));
        QCOMPARE(dialog.untrustedCertificates().size(), certificates);
        const QString html = dialog.reportHtml();
        // One red block of reasons, right under the heading.
        const QString heading = QStringLiteral("<h3>Cannot connect securely to <i>localhost</i>:</h3><div id=\"ca_errors\"><div id=\"ca_error\">");
        QVERIFY2(html.contains(heading), qPrintable(html));
        QCOMPARE(html.count(QStringLiteral("<div id=\"ca_error\">")), 1);
        const qsizetype start = html.indexOf(heading) + heading.size();
        const QString block = html.mid(start, html.indexOf(QStringLiteral("</div>"), start) - start);
        QCOMPARE(block.count(QStringLiteral("<p>")), reasons);
        for (const QSslError &error : std::as_const(errors)) {
            QVERIFY2(block.contains(QStringLiteral("<p>") + error.errorString() + QStringLiteral("</p>")), qPrintable(block));
        }
        QCOMPARE(html.count(QStringLiteral("<div id=\"cert\">")), certificates);
        QCOMPARE(html.count(QStringLiteral("<hr/>")), rules);

        // Once approved for the account, the same errors need no question.
        account->setApprovedCerts({server, authority});
        SslErrorDialog known(account);
        QCOMPARE(known.examineErrors(errors), kind != 2);
    }
};

HALVIK_TEST_MAIN(TestCertificateTrustDialog)
#include "test_certificate_trust_dialog.moc"
