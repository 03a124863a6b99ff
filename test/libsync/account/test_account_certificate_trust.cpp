// The SSL-error policy of an account against the development server over TLS
// with a certificate authority made at test time: a certificate the user
// accepts is trusted for that account's connections only, never for the whole
// process; a refused one is not asked about again.
#include "testutils/accountfixture.h"

#include "common/utility.h"
#include "devserver/testcertificates.h"
#include "libsync/network/networkjobs.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslConfiguration>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace AccountTest;

namespace {
class RecordingHandler : public AbstractSslErrorHandler
{
public:
    RecordingHandler(bool accept, bool approve, int *calls)
        : _accept(accept)
        , _approve(approve)
        , _calls(calls)
    {
    }
    bool handleErrors(QList<QSslError>, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr) override
    {
        ++*_calls;
        if (_accept && _approve) {
            *certs = conf.peerCertificateChain();
        }
        return _accept;
    }

private:
    bool _accept;
    bool _approve;
    int *_calls;
};
}

class TestAccountCertificateTrust : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    DevServer::TestCertificates _certs;
    std::unique_ptr<LoopbackServer> _server;
    std::unique_ptr<DevServer::HttpServer> _https;
    QList<QSslCertificate> _defaultCas;

    AccountPtr tlsAccount()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QString::fromLatin1(_https->baseUrl())));
        account->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        return account;
    }

    QNetworkReply::NetworkError get(const AccountPtr &account)
    {
        // A fresh connection, so the certificate is looked at again.
        account->clearQNAMCache();
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", Utility::concatUrlPath(account->url(), QStringLiteral("/status.php"))));
        if (!waitForReply(reply.get())) {
            return QNetworkReply::TimeoutError;
        }
        return reply->error();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _certs = DevServer::TestCertificates::generate(_dir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
        _server = std::make_unique<LoopbackServer>();
        _https = std::make_unique<DevServer::HttpServer>(&_server->server);
        _https->setTlsConfiguration(_certs.serverConfiguration());
        QVERIFY(_https->listen(QHostAddress::LocalHost, 0));
        _defaultCas = QSslConfiguration::defaultConfiguration().caCertificates();
    }

    void acceptedCertificateTrustedForThatAccountOnly()
    {
        int calls = 0;
        auto account = tlsAccount();
        account->setSslErrorHandler(new RecordingHandler(true, true, &calls));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);

        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(calls, 1);
        QVERIFY(account->approvedCerts().contains(_certs.serverCertificate));
        QCOMPARE(saved.count(), 1);

        // Trusted from now on without asking again.
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(calls, 1);

        // Not for the process: the default configuration is unchanged, and
        // another account without an approval is refused.
        QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), _defaultCas);
        auto other = tlsAccount();
        TestUtils::MessageCollector log;
        QCOMPARE(get(other), QNetworkReply::SslHandshakeFailedError);
        QVERIFY(log.contains(QStringLiteral("called without valid SSL error handler for account")));

        // Restored approvals (as from the settings file) trust for their account.
        auto restored = tlsAccount();
        restored->setApprovedCerts(account->approvedCerts());
        QCOMPARE(get(restored), QNetworkReply::NoError);
        QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), _defaultCas);
        QVERIFY(!restored->getOrCreateSslConfig().caCertificates().isEmpty());
    }

    void acceptedWithoutApprovalIgnoresOnce()
    {
        int calls = 0;
        auto account = tlsAccount();
        account->setSslErrorHandler(new RecordingHandler(true, false, &calls));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(get(account), QNetworkReply::NoError);
        QCOMPARE(calls, 2);
        QVERIFY(account->approvedCerts().isEmpty());
        QCOMPARE(saved.count(), 0);
    }

    void refusedCertificateIsNotAskedAgain()
    {
        int calls = 0;
        auto account = tlsAccount();
        account->setSslErrorHandler(new RecordingHandler(false, false, &calls));
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(calls, 1);
        QVERIFY(!account->rejectedCerts().isEmpty());

        TestUtils::MessageCollector log;
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(calls, 1);
        QVERIFY(log.contains(QStringLiteral("Certs not trusted by user decision, returning.")));

        account->resetRejectedCertificates();
        QCOMPARE(get(account), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(calls, 2);
    }

    // The connection check keeps what the TLS connection told (the stored
    // configuration, the server's chain and cipher) for an https server; over
    // plain http there is nothing to keep and no configuration is made, so a
    // later https request still gets the account's own defaults.
    void connectionCheckKeepsTlsDetailsOnlyOverTls()
    {
        const auto check = [](const AccountPtr &account) {
            auto *job = new CheckServerJob(account);
            QSignalSpy found(job, &CheckServerJob::instanceFound);
            QSignalSpy done(job, &QObject::destroyed);
            job->start();
            return done.wait(20000) && found.size() == 1;
        };

        auto tls = tlsAccount();
        tls->setApprovedCerts({_certs.caCertificate});
        QVERIFY(check(tls));
        QVERIFY(!tls->sslConfiguration().isNull());
        QVERIFY(!tls->_peerCertificateChain.isEmpty());
        QCOMPARE(tls->_peerCertificateChain.first(), _certs.serverCertificate);
        QVERIFY(!tls->_sessionCipher.isNull());

        auto plain = _server->account();
        QVERIFY(check(plain));
        QVERIFY(plain->sslConfiguration().isNull());
        QVERIFY(plain->_peerCertificateChain.isEmpty());
        QVERIFY(!plain->getOrCreateSslConfig().testSslOption(QSsl::SslOptionDisableSessionTickets));
    }

    void sslConfigurationPerAccount()
    {
        auto account = tlsAccount();
        const QSslConfiguration a = account->getOrCreateSslConfig();
        const QSslConfiguration b = account->getOrCreateSslConfig();
        QCOMPARE(a, b);
        QVERIFY(account->sslConfiguration().isNull());
        QVERIFY(!a.testSslOption(QSsl::SslOptionDisableSessionTickets));

        // A stored configuration is used, with the account's approvals added.
        QSslConfiguration stored = QSslConfiguration::defaultConfiguration();
        stored.setCaCertificates({});
        account->setSslConfiguration(stored);
        account->setApprovedCerts({_certs.caCertificate, QSslCertificate()});
        QCOMPARE(account->approvedCerts().size(), 1);
        QCOMPARE(account->getOrCreateSslConfig().caCertificates(), QList<QSslCertificate>{_certs.caCertificate});
        QCOMPARE(get(account), QNetworkReply::NoError);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestAccountCertificateTrust)
#include "test_account_certificate_trust.moc"
