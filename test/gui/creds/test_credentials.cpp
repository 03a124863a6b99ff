// The program's credentials: the class made for each stored type; web-flow
// credentials kept in the real keychain (certificate, key, CA slots and the
// app password, also moved from the old key layout); their requests, which
// carry the login only to the account's own server; and the password prompt
// of user-and-password credentials.
#include "guifixture.h"

#include "devserver/testcertificates.h"
#include "gui/creds/credentialsfactory.h"
#include "gui/creds/httpcredentialsgui.h"
#include "libsync/account/creds/keychainchunk.h"
#include "libsync/account/creds/dummycredentials.h"
#include "libsync/network/transferlanes.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
// An account of the server with web-flow credentials that know only their user.
AccountPtr accountWithStoredUser(const QUrl &url, const QString &id)
{
    // The URL, the user and the id together make up the keychain key, so a test that wants to read
    // what another account wrote has to pass the same url and id.
    auto account = Account::create();
    account->setUrl(url);
    account->setId(id);
    // The credentials below are made without a user, so this setting is their only source for the
    // name that the keychain lookup needs.
    account->setSettingsMap({{QStringLiteral("webflow_user"), QLatin1String(alice)}});
    account->setCredentials(new WebFlowCredentials);
    return account;
}

// The spy is made only here, so a signal emitted before the call is missed: the wait then runs its
// full 20 seconds and returns false. Callers start an operation first and rely on it to finish
// later, from the event loop that wait() runs.
bool waitForSignal(QObject *sender, const char *signal)
{
    QSignalSpy spy(sender, signal);
    return spy.wait(20000);
}
}

// The tests share one server, one set of certificates, one log and the real keychain. They stay
// apart by using a new account id each and by clearing the shared requests, faults or messages
// where a check depends on them.
class TestCredentials : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    Server _server;
    // A second listener in front of the same server. Its port differs, which makes it another
    // origin to the account, yet its requests land in the same record, so a test can look at what
    // reached either address.
    DevServer::HttpServer _other{&_server.server};
    // Kept as a member because the folder is deleted with the object, and the certificates are
    // generated into it.
    QTemporaryDir _certDir;
    DevServer::TestCertificates _certs;
    // Made after the test framework installed its own message handler.
    std::unique_ptr<TestUtils::MessageCollector> _log;
    int _nextId = 10;

    // Each call counts up, giving "10", then "11" and so on. The id is part of the keychain key,
    // so entries written by one test are not found by the next, although URL and user are the
    // same.
    QString newId() { return QString::number(_nextId++); }

private slots:
    void initTestCase()
    {
        _log = std::make_unique<TestUtils::MessageCollector>();
        // Port 0 lets the system pick a free port, so test runs side by side do not collide.
        QVERIFY(_other.listen(QHostAddress::LocalHost, 0));
        _certs = DevServer::TestCertificates::generate(_certDir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
    }

    // Type names are matched with their case: "http" is known, "Http" is not. An unknown type
    // still gives an object, the same class as "dummy", and only the warning tells the two apart.
    // An empty type counts as "http" and gives no warning.
    void factoryMakesTheStoredType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("className");
        QTest::addColumn<bool>("warned");
        QTest::newRow("http") << QStringLiteral("http") << QStringLiteral("FRW::HttpCredentialsGui") << false;
        QTest::newRow("empty") << QString() << QStringLiteral("FRW::HttpCredentialsGui") << false;
        QTest::newRow("dummy") << QStringLiteral("dummy") << QStringLiteral("FRW::DummyCredentials") << false;
        QTest::newRow("webflow") << QStringLiteral("webflow") << QStringLiteral("FRW::WebFlowCredentials") << false;
        QTest::newRow("Http") << QStringLiteral("Http") << QStringLiteral("FRW::DummyCredentials") << true;
        QTest::newRow("WebFlow") << QStringLiteral("WebFlow") << QStringLiteral("FRW::DummyCredentials") << true;
        QTest::newRow("shibboleth") << QStringLiteral("shibboleth") << QStringLiteral("FRW::DummyCredentials") << true;
    }

    void factoryMakesTheStoredType()
    {
        QFETCH(QString, type);
        QFETCH(QString, className);
        QFETCH(bool, warned);
        // For the empty type the text searched for below is just the common prefix, which a
        // warning left over from another type would match.
        _log->clear();
        std::unique_ptr<AbstractCredentials> creds(CredentialsFactory::create(type));
        // The meta-object names the class the object really has, with its namespace, although the
        // pointer is to the base class.
        QCOMPARE(QString::fromLatin1(creds->metaObject()->className()), className);
        QCOMPARE(_log->contains(QStringLiteral("Unknown credentials type: ") + type), warned);
    }

    // At most ten CA certificates come back: of eleven written, the first ten are read and the
    // last is left out, without the login failing.
    void keychainKeepsEverythingOfTheLogin_data()
    {
        QTest::addColumn<int>("caCount");
        QTest::addColumn<int>("caStored");
        QTest::newRow("no CA") << 0 << 0;
        QTest::newRow("three CAs") << 3 << 3;
        QTest::newRow("eleven CAs") << 11 << 10;
    }

    void keychainKeepsEverythingOfTheLogin()
    {
        QFETCH(int, caCount);
        QFETCH(int, caStored);
        const QString id = newId();
        QList<QSslCertificate> cas;
        for (int i = 0; i < caCount; ++i) {
            // Neighbours differ, so a shifted or swapped slot shows up in the comparison. Three
            // CAs are server, CA, server.
            cas << (i % 2 ? _certs.caCertificate : _certs.serverCertificate);
        }

        auto writer = Account::create();
        writer->setUrl(_server.url());
        writer->setId(id);
        // The server's certificate and key serve as the client's pair here, since they are only
        // stored and read back.
        writer->setCredentials(new WebFlowCredentials(QLatin1String(alice), QLatin1String(aliceAppPassword), _certs.serverCertificate,
            _certs.serverKey, cas));
        writer->credentials()->persist();
        QVERIFY(waitForSignal(writer->credentials(), SIGNAL(credentialsPersisted())));
        // The user name goes to the account's settings and not only to the keychain. It is what
        // the next start has to begin with.
        QCOMPARE(writer->credentialSetting(QStringLiteral("user")).toString(), QLatin1String(alice));

        // The next start: only the user name is known.
        const AccountPtr reader = accountWithStoredUser(_server.url(), id);
        // The cast holds because accountWithStoredUser() always sets WebFlowCredentials. The
        // methods for the certificate, the key and the CAs are called on that type.
        auto *creds = static_cast<WebFlowCredentials *>(reader->credentials());
        creds->fetchFromKeychain();
        QVERIFY(waitForSignal(creds, SIGNAL(fetched())));
        QVERIFY(creds->ready());
        QCOMPARE(creds->password(), QLatin1String(aliceAppPassword));
        QCOMPARE(creds->clientCertificate(), _certs.serverCertificate);
        QCOMPARE(creds->clientKey().toPem(), _certs.serverKey.toPem());
        // The order counts as well as the content. With eleven written, mid(0, 10) expects entries
        // 0 to 9.
        QCOMPARE(creds->clientCaCertificates(), cas.mid(0, caStored));
    }

    void unreadableCaSlotEndsTheReadChain()
    {
        const QString id = newId();
        auto writer = Account::create();
        writer->setUrl(_server.url());
        writer->setId(id);
        // Three valid certificates go into slots 0, 1 and 2, so there is a good one behind the
        // slot that is spoilt below.
        const QList<QSslCertificate> cas{_certs.caCertificate, _certs.serverCertificate, _certs.caCertificate};
        writer->setCredentials(new WebFlowCredentials(QLatin1String(alice), QLatin1String(aliceAppPassword), QSslCertificate(), QSslKey(), cas));
        writer->credentials()->persist();
        QVERIFY(waitForSignal(writer->credentials(), SIGNAL(credentialsPersisted())));
        // Slot 1 now holds no certificate.
        auto *garbage = new KeychainChunk::WriteJob(writer.data(), QLatin1String(alice) + QStringLiteral("_clientCaCertificatePEM1"), "not a certificate");
        // The spy is in place before start(), so the end of the job cannot be missed.
        QSignalSpy written(garbage, &KeychainChunk::WriteJob::finished);
        garbage->start();
        QVERIFY(written.wait(20000));

        const AccountPtr reader = accountWithStoredUser(_server.url(), id);
        auto *creds = static_cast<WebFlowCredentials *>(reader->credentials());
        creds->fetchFromKeychain();
        QVERIFY(waitForSignal(creds, SIGNAL(fetched())));
        QVERIFY(creds->ready());
        // Slot 0 is kept, slot 1 ends the reading, and the valid certificate in slot 2 is no
        // longer reached. The login is ready all the same: a bad CA costs only the CAs from there
        // on.
        QCOMPARE(creds->clientCaCertificates(), cas.mid(0, 1));
    }

    void oldKeyLayoutIsMovedToTheNewOne()
    {
        const QString id = newId();
        // The old layout is the same key made with an empty account id. Such an entry belongs to a
        // URL and user, not to one account.
        const QString oldKey = AbstractCredentials::keychainKey(_server.url().toString(), QLatin1String(alice), QString());
        const QString newKey = AbstractCredentials::keychainKey(_server.url().toString(), QLatin1String(alice), id);
        QCOMPARE(writeKeychain(oldKey, QByteArray(aliceAppPassword)), QKeychain::NoError);

        const AccountPtr account = accountWithStoredUser(_server.url(), id);
        account->credentials()->fetchFromKeychain();
        QVERIFY(waitForSignal(account->credentials(), SIGNAL(fetched())));
        QVERIFY(account->credentials()->ready());
        // The move may still be going on when fetched() arrives, so this and the keychain checks
        // below are repeated until they hold or 20 seconds pass.
        QTRY_VERIFY_WITH_TIMEOUT(_log->contains(QStringLiteral("Migrated old keychain entries")), 20000);
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(newKey, &stored), QKeychain::NoError, 20000);
        QCOMPARE(stored, QByteArray(aliceAppPassword));
        // The old entry has to be gone too. It carries no id, so if it stayed, a later account
        // with this URL and user could pick it up, as in the next test.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(oldKey), QKeychain::EntryNotFound, 20000);
    }

    // fetched() reports only that the lookup has ended, even when it found nothing. Whether there
    // is a login to use is told by ready().
    void nothingStoredLeavesThemNotReady()
    {
        const AccountPtr account = accountWithStoredUser(_server.url(), newId());
        account->credentials()->fetchFromKeychain();
        QVERIFY(waitForSignal(account->credentials(), SIGNAL(fetched())));
        QVERIFY(!account->credentials()->ready());
    }

    void loginGoesOnlyToTheOwnServer_data()
    {
        QTest::addColumn<bool>("ownServer");
        QTest::addColumn<bool>("dontAdd");
        QTest::addColumn<bool>("authorized");
        QTest::addColumn<bool>("lane"); // sent as a transfer, on a transfer lane
        // Both ways of sending get the same three cases, six rows in all, so the rule cannot hold
        // for one path and fail for the other.
        for (const bool lane : {false, true}) {
            const char *suffix = lane ? ", transfer lane" : "";
            QTest::newRow(QByteArray(QByteArray("own server") + suffix).constData()) << true << false << true << lane;
            QTest::newRow(QByteArray(QByteArray("another origin") + suffix).constData()) << false << false << false << lane;
            QTest::newRow(QByteArray(QByteArray("marked without credentials") + suffix).constData()) << true << true << false << lane;
        }
    }

    void loginGoesOnlyToTheOwnServer()
    {
        QFETCH(bool, ownServer);
        QFETCH(bool, dontAdd);
        QFETCH(bool, authorized);
        QFETCH(bool, lane);
        auto account = Account::create();
        account->setUrl(_server.url());
        account->setId(newId());
        account->setCredentials(new WebFlowCredentials(QLatin1String(alice), QLatin1String(aliceAppPassword)));

        const QUrl base = ownServer ? _server.url() : QUrl(QString::fromLatin1(_other.baseUrl()));
        QNetworkRequest request;
        request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, dontAdd);
        // The check at the end takes the last recorded request, which must not be one from an
        // earlier row or test.
        _server.server.clearRequests();
        const QUrl url(base.toString() + QStringLiteral("/status.php"));
        std::unique_ptr<QNetworkReply> reply(lane ? account->sendOnTransferLane("GET", url, request, nullptr) : account->sendRawRequest("GET", url, request));
        // Makes sure the row tests the path it names: a transfer quietly sent the plain way would
        // otherwise pass as a lane row.
        QCOMPARE(qobject_cast<LaneReply *>(reply.get()) != nullptr, lane);
        // A reply that has already finished will not emit finished() again, and waiting for it
        // would fail, so the state is asked first.
        QVERIFY(reply->isFinished() || waitForSignal(reply.get(), SIGNAL(finished())));
        // Requests to the other origin are found here too, as both listeners feed one server. For
        // that row the header has to be empty: true on the left, !false on the right.
        QCOMPARE(_server.requests("GET", QStringLiteral("/status.php")).last().header("Authorization").isEmpty(), !authorized);
    }

    // The settings page moved between versions, so each major version from 11 to 13 has its own
    // link, and 10 has none. The last row also shows that a slash at the end of the URL is not
    // doubled.
    void appPasswordLinkFollowsTheServerVersion_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("link");
        QTest::newRow("10") << QStringLiteral("https://h") << QStringLiteral("10.0.0") << QString();
        QTest::newRow("11") << QStringLiteral("https://h") << QStringLiteral("11.0.1") << QStringLiteral("https://h/index.php/settings/user/security#security");
        QTest::newRow("12") << QStringLiteral("https://h") << QStringLiteral("12.0.0") << QStringLiteral("https://h/index.php/settings/personal#security");
        QTest::newRow("13, trailing slash") << QStringLiteral("https://h/") << QStringLiteral("13.0.0")
                                            << QStringLiteral("https://h/index.php/settings/user/security");
    }

    void appPasswordLinkFollowsTheServerVersion()
    {
        QFETCH(QString, url);
        QFETCH(QString, version);
        QFETCH(QString, link);
        auto account = Account::create();
        account->setUrl(QUrl(url));
        // The version is set by hand and the text is built from it and the URL, so no server is
        // contacted.
        account->setServerVersion(version);
        const QString text = HttpCredentialsGui::appPasswordLinkText(account);
        QCOMPARE(text.isEmpty(), link.isEmpty());
        if (!link.isEmpty()) {
            QCOMPARE(text, QStringLiteral("<a href=\"%1\">Click here</a> to request an app password from the web interface.").arg(link));
        }
    }

    void passwordIsAskedOnlyFromABasicServer_data()
    {
        QTest::addColumn<bool>("basic");
        QTest::newRow("Basic authentication") << true;
        QTest::newRow("browser login") << false;
    }

    void passwordIsAskedOnlyFromABasicServer()
    {
        QFETCH(bool, basic);
        if (basic) {
            // A 401 that offers Basic makes this server look like one with password login. Without
            // the fault the same server is taken for LoginFlowV2, as the log check below shows.
            _server.addFault("GET", QStringLiteral("/"), 401, QByteArray(), {{"WWW-Authenticate", "Basic realm=\"Brimvale\""}});
        }
        auto account = Account::create();
        account->setUrl(_server.url());
        // A current server: its login type shows in the answer to a plain GET.
        account->setServerVersion(QStringLiteral("30.0.2"));
        account->setId(newId());
        // The name holds markup characters, so the label check can tell whether it is escaped
        // before it is shown as rich text. "old" is the password that has to survive when nobody
        // is asked.
        account->setCredentials(new HttpCredentialsGui(QStringLiteral("a<b&c"), QStringLiteral("old"), QByteArray(), QByteArray()));
        auto *creds = account->credentials();

        bool shown = false;
        // Registered before askFromUser(), because the dialog is answered from inside the event
        // loop while the test waits for asked().
        whenWindowShows<QInputDialog>([&](QInputDialog *dialog) {
            shown = true;
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Enter Password"));
            QVERIFY(dialog->labelText().contains(QStringLiteral("Username: a&lt;b&amp;c")));
            QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
            // The field is emptied first, so the result is exactly what is typed, whatever the
            // dialog filled in.
            auto *edit = dialog->findChild<QLineEdit *>();
            edit->clear();
            QTest::keyClicks(edit, QStringLiteral("new-password"));
            QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        creds->askFromUser();
        QVERIFY(waitForSignal(creds, SIGNAL(asked())));
        QCOMPARE(shown, basic);
        // asked() comes in both cases. Without a dialog the password stays as it was.
        QCOMPARE(creds->password(), basic ? QStringLiteral("new-password") : QStringLiteral("old"));
        if (!basic) {
            QVERIFY(_log->contains(QStringLiteral("Bad http auth type: LoginFlowV2")));
        }
        // The server is shared by all tests here, so the 401 must not outlive this row.
        _server.server.clearFaults();
    }
};

// The class has Q_OBJECT and is declared in a .cpp file, so its meta-object code comes in through
// the .moc include below. Without that include the test does not link.
HALVIK_TEST_MAIN(TestCredentials)
#include "test_credentials.moc"
