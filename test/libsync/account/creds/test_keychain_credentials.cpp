// Keychain entries of the credentials in the real gnome-keyring of the test
// session: the naming rule, chunked values, HTTP credentials with their
// migration from older names, and the account's app password.
#include "testutils/accountfixture.h"

#include "libsync/config/configfile.h"
#include "libsync/account/creds/keychainchunk.h"
#include "testutils/keychain.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <qt6keychain/keychain.h>

using namespace FRW;
using namespace AccountTest;

namespace {
// Stores values through the credential and account code, then inspects the same entries through
// raw helpers, so both the naming of entries and their content are checked independently of the
// classes under test. The raw helpers want the complete stored name, while the jobs take a short
// key and add the application name, and for an account also its URL and id. The application name
// set in initTestCase is therefore a precondition for the literal names expected later. Keychain
// answers arrive through the event loop: jobs run by exec() block until done, whereas credentials
// and accounts are polled with the QTRY macros or watched through signals and log messages.
const QString service = QStringLiteral("HalvikVudav");

// Hands the error code back instead of checking it, because tests compare with EntryNotFound as
// often as with NoError. Leave out data when only the presence of the entry matters.
QKeychain::Error rawRead(const QString &key, QByteArray *data = nullptr)
{
    return TestUtils::Keychain::read(key, data, service);
}

// A failing QCOMPARE leaves only this helper, not the test that called it: the failure is
// recorded, but the caller carries on without the entry.
void rawWrite(const QString &key, const QByteArray &data)
{
    QCOMPARE(TestUtils::Keychain::write(key, data, service), QKeychain::NoError);
}

// The result is dropped, so a failed removal does not fail the calling test.
void rawDelete(const QString &key)
{
    TestUtils::Keychain::remove(key, service);
}

// Fills a value in which each 2048-byte piece starts at another letter, so that chunks joined in
// the wrong order, repeated or left out give a different value.
QByteArray pattern(int size)
{
    // Leaving the bytes uninitialised is fine only because the loop below sets every one of them.
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // The step of 7 walks through the alphabet and i / 2048 shifts it by one more letter per
        // chunk. Byte 0 is 'a'; byte 2048 gives 14336 + 1 = 14337, remainder 11, so 'l'; byte 4096
        // gives 28672 + 2, remainder 22, so 'w'. The ten chunks of the longest value used in a
        // round trip all start differently.
        data[i] = char('a' + (i * 7 + i / 2048) % 26);
    }
    return data;
}

// The number of chunk entries stored under a plain key.
int chunkEntries(const QString &key)
{
    int n = 0;
    // Looks one index past the last permitted chunk and does not stop at a gap, so a stray entry
    // behind a missing one is still counted.
    for (int i = 0; i < KeychainChunk::MaxChunks + 1; ++i) {
        // Chunk 0 has the plain key and later ones a number: five entries are key, key.1, key.2,
        // key.3 and key.4. This fits jobs without an account only; with an account the number sits
        // in the middle of the name.
        if (rawRead(i == 0 ? key : key + QLatin1Char('.') + QString::number(i)) == QKeychain::NoError) {
            ++n;
        }
    }
    return n;
}
}

// The slots share the configuration directory and the application name, but each works with keys
// or account URLs of its own, so entries of one test do not reach another. Keep that up when
// adding a test, since the keychain outlives the single slot.
class TestKeychainCredentials : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;

    // Gives the stored name of a job that has no account, for example HalvikVudav_shrinking. The
    // application name is read at each call, so the result is right only after initTestCase.
    QString appKey(const QString &key) const { return QCoreApplication::applicationName() + QLatin1Char('_') + key; }

private slots:
    // Qt Test runs this before the other slots, and none of them runs if it fails.
    void initTestCase()
    {
        // Keeps the configuration of the test run in the temporary directory, which lives as long
        // as the test object.
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
        // Has to equal the prefix in the expected names; it is the same string that the raw
        // helpers use as the service.
        QCoreApplication::setApplicationName(service);
    }

    // An empty warning means that the log is not checked. An empty expected name stands for a
    // refused key.
    void keychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("accountId");
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("warning");

        // An empty application name falls back to that of the process, and the URL gains a closing
        // slash. The next row already has the slash and must yield the same name, or one account
        // could end up with two entries.
        QTest::newRow("full") << "https://s.example" << "alice" << "0" << "" << "HalvikVudav_alice:https://s.example/:0" << "";
        QTest::newRow("trailing slash") << "https://s.example/" << "alice" << "0" << "" << "HalvikVudav_alice:https://s.example/:0" << "";
        // Without an account id the last part goes away together with its colon, which is the form
        // of the older names read during migration.
        QTest::newRow("no account id") << "https://s.example/dir" << "alice_app-password" << "" << ""
                                       << "HalvikVudav_alice_app-password:https://s.example/dir/" << "";
        QTest::newRow("other app") << "https://s.example" << "u" << "7" << "Other" << "Other_u:https://s.example/:7" << "";
        // A missing user gives an empty name, not a partial one that several accounts could share.
        QTest::newRow("empty user") << "https://s.example" << "" << "1" << "" << "" << "Error: User is empty!";
        // User and URL are both empty here, yet only the URL message may appear: the URL is
        // checked first and ends the call.
        QTest::newRow("empty url") << "" << "" << "1" << "" << "" << "Empty url in keyChain, error!";
    }

    void keychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, accountId);
        QFETCH(QString, appName);
        QFETCH(QString, warning);
        // Must exist before the call below, since it has to be listening when the warning is
        // logged.
        TestUtils::MessageCollector log;
        QTEST(AbstractCredentials::keychainKey(url, user, accountId, appName), "expected");
        if (!warning.isEmpty()) {
            // Exactly one message, so a call that went on to a second check after the first
            // refusal would fail.
            QCOMPARE(log.messages().size(), 1);
            QVERIFY(log.contains(warning));
        }
    }

    // A chunk holds 2048 bytes and the count is rounded up: 2049 bytes need a second entry for a
    // single byte, and 10000 are four full chunks (8192) plus 1808 bytes, so five. 20480 bytes,
    // ten full chunks, is the largest size accepted.
    void chunkedValuesReadBackWhole_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("entries");
        QTest::newRow("one byte") << 1 << 1;
        QTest::newRow("2048") << 2048 << 1;
        QTest::newRow("2049") << 2049 << 2;
        QTest::newRow("10000") << 10000 << 5;
        QTest::newRow("20480") << 20480 << 10;
    }

    // Runs write, read and delete on one key and counts the raw entries in between, so a read that
    // merely returned remembered data would not be enough to pass.
    void chunkedValuesReadBackWhole()
    {
        QFETCH(int, size);
        QFETCH(int, entries);
        const QString key = QStringLiteral("chunk-test-%1").arg(size);
        const QByteArray data = pattern(size);

        // This job keeps its automatic deletion, so the pointer must not be used once exec() has
        // returned. The delete job further down is handled the same way.
        auto *write = new KeychainChunk::WriteJob(key, data);
        QVERIFY(write->exec());
        QCOMPARE(chunkEntries(appKey(key)), entries);

        auto *read = new KeychainChunk::ReadJob(key);
        // The data is fetched from the job after exec(), so the job has to survive it and is
        // deleted by hand.
        read->setAutoDelete(false);
        QVERIFY(read->exec());
        QCOMPARE(read->binaryData(), data);
        delete read;

        auto *del = new KeychainChunk::DeleteJob(key);
        QVERIFY(del->exec());
        QCOMPARE(chunkEntries(appKey(key)), 0);
    }

    // Reading goes on to chunk 1 whatever the length of chunk 0, so chunks left over from a longer
    // value would be appended to the new one.
    void shorterValueLeavesNoStaleChunks()
    {
        const QString key = QStringLiteral("shrinking");
        QVERIFY((new KeychainChunk::WriteJob(key, pattern(9000)))->exec());
        // 9000 bytes are four full chunks, 8192 bytes, plus 808 in a fifth.
        QCOMPARE(chunkEntries(appKey(key)), 5);
        QVERIFY((new KeychainChunk::WriteJob(key, QByteArray("short")))->exec());
        // The short value needs the plain key alone, so the entries .1 to .4 must have gone with
        // the same write.
        QCOMPARE(chunkEntries(appKey(key)), 1);

        KeychainChunk::ReadJob read(key);
        // Required for a job on the stack: one that deleted itself would free memory that never
        // came from new.
        read.setAutoDelete(false);
        QVERIFY(read.exec());
        QCOMPARE(read.textData(), QStringLiteral("short"));

        // An empty value removes the whole series.
        QVERIFY((new KeychainChunk::WriteJob(key, QByteArray()))->exec());
        QCOMPARE(chunkEntries(appKey(key)), 0);
    }

    // An earlier value is stored first, so that the test can tell a refusal before the first write
    // from one that comes halfway through.
    void overlongValueIsRefused()
    {
        const QString key = QStringLiteral("too-long");
        QVERIFY((new KeychainChunk::WriteJob(key, QByteArray("old value")))->exec());
        TestUtils::MessageCollector log;
        // One byte above the limit of ten chunks of 2048 bytes.
        KeychainChunk::WriteJob write(key, pattern(20481));
        write.setAutoDelete(false);
        QSignalSpy finished(&write, &KeychainChunk::WriteJob::finished);
        QVERIFY(!write.exec());
        // A refused job must still report its end, and only once, or code waiting for the signal
        // would hang or react twice.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(write.error(), QKeychain::OtherError);
        // The text names the limit in bytes, so the reader of the log learns how much would have
        // fitted.
        QVERIFY(write.errorString().contains(QStringLiteral("20480")));
        QVERIFY(log.contains(QStringLiteral("WritePasswordJob failed with")));

        // Nothing was cut or overwritten.
        QByteArray stored;
        QCOMPARE(rawRead(appKey(key), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("old value"));
        QCOMPARE(chunkEntries(appKey(key)), 1);
        rawDelete(appKey(key));
    }

    // The flag set through setEntryNotFoundExpected changes the logging only: in both passes the
    // read fails with the same error code.
    void missingValue()
    {
        for (const bool expected : {false, true}) {
            // A new collector for each pass, so that the message of the first one is not seen in
            // the second.
            TestUtils::MessageCollector log;
            KeychainChunk::ReadJob read(QStringLiteral("never-written"));
            read.setAutoDelete(false);
            read.setEntryNotFoundExpected(expected);
            QVERIFY(!read.exec());
            QCOMPARE(read.error(), QKeychain::EntryNotFound);
            // Logged when the entry should have been there, silent when its absence was announced.
            QCOMPARE(log.contains(QStringLiteral("Unable to read")), !expected);
            QVERIFY(!log.contains(QStringLiteral("ReadPasswordJob failed with")));
        }
        // The Secret Service reports no error for deleting a missing entry:
        // the job succeeds and nothing is there.
        KeychainChunk::DeleteJob del(QStringLiteral("never-written"));
        del.setAutoDelete(false);
        del.exec();
        QCOMPARE(chunkEntries(appKey(QStringLiteral("never-written"))), 0);
    }

    // Follows a two-chunk value of an account through the names it gets: with the account id,
    // without it, and with another application name for the first chunk.
    void accountEntryNames()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://chunks.example/dir")));
        account->setId(QStringLiteral("3"));
        // 3000 bytes make two chunks, 2048 and 952 bytes.
        const QByteArray data = pattern(3000);

        auto *write = new KeychainChunk::WriteJob(account.data(), QStringLiteral("alice_clientKeyPEM"), data);
        QVERIFY(write->exec());
        // Built from the same parts that the job takes from the account, then compared with a
        // literal, so a change of the naming rule shows up even if both sides change together.
        const QString name = AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice_clientKeyPEM"), QStringLiteral("3"));
        QCOMPARE(name, QStringLiteral("HalvikVudav_alice_clientKeyPEM:https://chunks.example/dir/:3"));
        QCOMPARE(rawRead(name), QKeychain::NoError);
        QCOMPARE(rawRead(AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice_clientKeyPEM.1"), QStringLiteral("3"))),
            QKeychain::NoError);

        // The older names carry no account id: nothing there.
        KeychainChunk::ReadJob legacy(account.data(), QStringLiteral("alice_clientKeyPEM"), true);
        legacy.setAutoDelete(false);
        // The miss is the wanted outcome here, so it is announced to the job.
        legacy.setEntryNotFoundExpected(true);
        QVERIFY(!legacy.exec());

        // Chunk 0 under another application name, the rest under the process's.
        rawWrite(AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice_clientKeyPEM"), QStringLiteral("3"), QStringLiteral("Other")),
            "other-");
        KeychainChunk::ReadJob other(account.data(), QStringLiteral("alice_clientKeyPEM"), false);
        other.setAutoDelete(false);
        // Applies to the first chunk only, as the combined value below shows.
        other.setAppName(QStringLiteral("Other"));
        QVERIFY(other.exec());
        // The six bytes stored under the other name are followed by the 952 bytes of the process's
        // own chunk 1.
        QCOMPARE(other.binaryData(), "other-" + data.mid(2048));

        // Without a name set, chunk 0 comes from the process's own entry again, which the entry of
        // the other application must not have changed.
        KeychainChunk::ReadJob current(account.data(), QStringLiteral("alice_clientKeyPEM"), false);
        current.setAutoDelete(false);
        QVERIFY(current.exec());
        QCOMPARE(current.binaryData(), data);

        QVERIFY((new KeychainChunk::DeleteJob(account.data(), QStringLiteral("alice_clientKeyPEM"), false))->exec());
        QCOMPARE(rawRead(name), QKeychain::EntryNotFound);
    }

    // Goes through the life of a password: stored by one account, read by a second one with the
    // same URL and id, then invalidated and forgotten.
    void httpCredentialsRoundTrip()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://creds.example")));
        account->setId(QStringLiteral("5"));
        // The umlauts take two bytes each in UTF-8 and the euro sign three; the euro sign does not
        // exist in Latin-1, so a wrong conversion on either side would be seen.
        const QString password = QStringLiteral("p\u00e4ssw\u00f6rd \u20ac");
        account->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), password));
        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        account->credentials()->persist();
        // The request to save the account comes within persist() itself, while the keychain entry
        // may appear later and is therefore polled for below.
        QCOMPARE(saved.count(), 1);
        // The user name goes into the account's settings, not into the keychain.
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), QStringLiteral("alice"));
        const QString passwordKey = QStringLiteral("HalvikVudav_alice:https://creds.example/:5");
        QByteArray stored;
        QTRY_COMPARE(rawRead(passwordKey, &stored), QKeychain::NoError);
        QCOMPARE(QString::fromUtf8(stored), password);

        // A restored account reads it back.
        auto restored = Account::create();
        restored->setUrl(account->url());
        restored->setId(QStringLiteral("5"));
        restored->setDavUser(QStringLiteral("alice")); // known: no user id request
        // Carries the stored user name and is set before the credentials, which can then name the
        // user without asking the keychain.
        restored->setSettingsMap(account->settingsMap());
        auto *cred = new PromptlessHttpCredentials;
        restored->setCredentials(cred);
        QCOMPARE(cred->user(), QStringLiteral("alice"));
        // The password is still missing, and knowing the user alone does not make the credentials
        // ready.
        QVERIFY(!cred->ready());
        QSignalSpy fetched(cred, &AbstractCredentials::fetched);
        cred->fetchFromKeychain();
        // Checked without waiting: it has to hold once the fetch has been started, so it does not
        // say that a password has arrived. That is what ready() tells after the signal.
        QVERIFY(cred->wasFetched());
        QTRY_COMPARE(fetched.count(), 1);
        QVERIFY(cred->ready());
        QCOMPARE(cred->password(), password);

        // Invalidation removes the entry and keeps the first previous password.
        cred->invalidateToken();
        // At the second call the current password is already gone; copying it again would replace
        // the kept one with nothing.
        cred->invalidateToken();
        QCOMPARE(cred->previousPassword(), password);
        QVERIFY(!cred->ready());
        // The entry is removed in the background, so its absence has to be awaited.
        QTRY_COMPARE(rawRead(passwordKey), QKeychain::EntryNotFound);
        // Unlike invalidation, this drops the previous password as well.
        cred->forgetSensitiveData();
        QCOMPARE(cred->previousPassword(), QString());
    }

    // Plants a password under a name without account id and expects it to be used, rewritten under
    // the name with the id, and removed from the old place.
    void legacyEntriesAreMigrated()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://legacy.example")));
        account->setId(QStringLiteral("9"));
        account->setDavUser(QStringLiteral("bob"));
        QVariantMap settings;
        // Written with the http_ prefix, the form in which the account keeps the settings of these
        // credentials.
        settings.insert(QStringLiteral("http_user"), QStringLiteral("bob"));
        account->setSettingsMap(settings);
        rawWrite(QStringLiteral("HalvikVudav_bob:https://legacy.example/"), "old-secret");

        auto *cred = new PromptlessHttpCredentials;
        account->setCredentials(cred);
        TestUtils::MessageCollector log;
        QSignalSpy fetched(cred, &AbstractCredentials::fetched);
        cred->fetchFromKeychain();
        // One signal for the whole fetch, although the current name is tried before the older one.
        QTRY_COMPARE(fetched.count(), 1);
        QVERIFY(log.contains(QStringLiteral("Could not find keychain entries, attempting to read from legacy locations")));
        QVERIFY(cred->ready());
        QCOMPARE(cred->password(), QStringLiteral("old-secret"));
        // Moving the entry may go on after the credentials are ready, so the message and both
        // entries are awaited separately.
        QTRY_VERIFY(log.contains(QStringLiteral("Migrated old keychain entries")));
        QByteArray stored;
        QTRY_COMPARE(rawRead(QStringLiteral("HalvikVudav_bob:https://legacy.example/:9"), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("old-secret"));
        // If the old entry stayed, the secret would exist twice and the old copy would outlast an
        // invalidation.
        QTRY_COMPARE(rawRead(QStringLiteral("HalvikVudav_bob:https://legacy.example/")), QKeychain::EntryNotFound);

        // Nothing anywhere: one legacy attempt, then not ready with no error text.
        rawDelete(QStringLiteral("HalvikVudav_bob:https://legacy.example/:9"));
        auto second = Account::create();
        second->setUrl(account->url());
        second->setId(QStringLiteral("9"));
        second->setDavUser(QStringLiteral("bob"));
        second->setSettingsMap(settings);
        auto *empty = new PromptlessHttpCredentials;
        second->setCredentials(empty);
        QSignalSpy emptyFetched(empty, &AbstractCredentials::fetched);
        empty->fetchFromKeychain();
        // The signal comes even if nothing was found, so whoever waits for it has to look at
        // ready() afterwards.
        QTRY_COMPARE(emptyFetched.count(), 1);
        QVERIFY(!empty->ready());
        // A missing entry is an ordinary state, not a keychain failure, hence no text.
        QCOMPARE(empty->fetchErrorText(), QString());
    }

    // A client certificate from a PKCS#12 bundle: sent to the account's own
    // server only; the bundle stays in the settings, its password in the keychain.
    void clientCertificateBundle()
    {
        QTemporaryDir dir;
        QProcess openssl;
        openssl.setWorkingDirectory(dir.path());
        // Makes a self-signed certificate with its key. The option -nodes leaves the key
        // unencrypted, so that the next command can read it without asking for a password.
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("k.pem"), QStringLiteral("-out"), QStringLiteral("c.pem"),
            QStringLiteral("-subj"), QStringLiteral("/CN=client"), QStringLiteral("-days"), QStringLiteral("2")});
        // waitForFinished() comes first: it fails too when the program cannot be started, and the
        // exit code means something only after a finished run.
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        // Packs key and certificate into one file with a password. The same process object may be
        // started again because the first run has ended.
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"), QStringLiteral("k.pem"),
            QStringLiteral("-in"), QStringLiteral("c.pem"), QStringLiteral("-out"), QStringLiteral("b.p12"), QStringLiteral("-passout"),
            QStringLiteral("pass:bundle-pw")});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        QFile bundleFile(dir.filePath(QStringLiteral("b.p12")));
        QVERIFY(bundleFile.open(QIODevice::ReadOnly));
        const QByteArray bundle = bundleFile.readAll();

        LoopbackServer s;
        // A second listener in front of the same server state; port 0 lets the system choose a
        // free port. It is declared after s and so destroyed before it.
        DevServer::HttpServer other(&s.server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        auto account = Account::create();
        account->setUrl(s.url());
        account->setId(QStringLiteral("4"));
        account->setDavUser(QStringLiteral("alice"));
        auto *cred = new PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret"), bundle, "bundle-pw");
        account->setCredentials(cred);
        // The bundle is unpacked without a keychain fetch, as its password was handed over
        // directly.
        QVERIFY(!cred->clientCertificate().isNull());
        QVERIFY(!cred->clientKey().isNull());

        std::unique_ptr<QNetworkReply> own(account->sendRawRequest("GET", s.url(QStringLiteral("/status.php"))));
        // Looks at the configuration attached to the request, so no TLS connection is needed to
        // see whether the certificate would be offered.
        QCOMPARE(own->request().sslConfiguration().localCertificate(), cred->clientCertificate());
        std::unique_ptr<QNetworkReply> foreign(account->sendRawRequest("GET", QUrl(QString::fromLatin1(other.baseUrl()) + QStringLiteral("/status.php"))));
        QVERIFY(foreign->request().sslConfiguration().localCertificate().isNull());
        // The login must stay away from the other server just like the certificate.
        QVERIFY(foreign->request().rawHeader("Authorization").isEmpty());
        QVERIFY(waitForReply(own.get()) && waitForReply(foreign.get()));

        cred->persist();
        QCOMPARE(account->credentialSetting(QStringLiteral("clientCertPkcs12")).toByteArray(), bundle);
        // The bundle's password has an entry of its own next to the login password, told apart by
        // the suffix after the user name.
        const QString passwordKey = QStringLiteral("HalvikVudav_alice_clientCertPassword:%1/:4").arg(s.url().toString());
        QByteArray stored;
        QTRY_COMPARE(rawRead(passwordKey, &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("bundle-pw"));
        QTRY_COMPARE(rawRead(QStringLiteral("HalvikVudav_alice:%1/:4").arg(s.url().toString())), QKeychain::NoError);

        // A restored account unpacks the bundle with the stored password.
        auto restored = Account::create();
        restored->setUrl(account->url());
        restored->setId(QStringLiteral("4"));
        restored->setDavUser(QStringLiteral("alice"));
        restored->setSettingsMap(account->settingsMap());
        auto *restoredCred = new PromptlessHttpCredentials;
        restored->setCredentials(restoredCred);
        QSignalSpy fetched(restoredCred, &AbstractCredentials::fetched);
        restoredCred->fetchFromKeychain();
        QTRY_COMPARE(fetched.count(), 1);
        QVERIFY(restoredCred->ready());
        // The bundle came from the settings and its password from the keychain; only both together
        // give the certificate back.
        QCOMPARE(restoredCred->clientCertificate(), cred->clientCertificate());

        // A wrong bundle password: no certificate, the fetch goes on.
        rawWrite(passwordKey, "wrong");
        auto broken = Account::create();
        broken->setUrl(account->url());
        // With the same URL and id, this account reads the entry that has just been overwritten.
        broken->setId(QStringLiteral("4"));
        broken->setDavUser(QStringLiteral("alice"));
        broken->setSettingsMap(account->settingsMap());
        auto *brokenCred = new PromptlessHttpCredentials;
        broken->setCredentials(brokenCred);
        TestUtils::MessageCollector log;
        QSignalSpy brokenFetched(brokenCred, &AbstractCredentials::fetched);
        brokenCred->fetchFromKeychain();
        QTRY_COMPARE(brokenFetched.count(), 1);
        QVERIFY(log.contains(QStringLiteral("Could not unpack client cert bundle")));
        QVERIFY(brokenCred->clientCertificate().isNull());
        // The login password is still stored and enough to be ready; a bundle that cannot be
        // opened does not block the account.
        QVERIFY(brokenCred->ready());
        rawDelete(passwordKey);
    }

    // The app password: UTF-8, one key (the login name) for writing, reading
    // and deleting, written once per run (one write while the keychain works).
    void appPassword()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://app.example")));
        account->setId(QStringLiteral("2"));
        account->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        // Differs from the login name on purpose: the expected key contains alice, so a key built
        // from the user id would not be found.
        account->setDavUser(QStringLiteral("a.smith"));
        const QString appPassword = QStringLiteral("\u00e4pp-\u20ac-secret");
        const QString key = QStringLiteral("HalvikVudav_alice_app-password:https://app.example/:2");

        TestUtils::MessageCollector log;
        account->writeAppPasswordOnce(appPassword);
        // Replies that finish before the keychain has answered write nothing more.
        account->writeAppPasswordOnce(QStringLiteral("meanwhile"));
        // The message marks the end of the write, after which the entry can be read without
        // polling.
        QTRY_VERIFY(log.contains(QStringLiteral("appPassword stored in keychain")));
        QByteArray stored;
        QCOMPARE(rawRead(key, &stored), QKeychain::NoError);
        QCOMPARE(stored, appPassword.toUtf8());

        // Written once per run.
        log.clear();
        account->writeAppPasswordOnce(QStringLiteral("another"));
        QCOMPARE(rawRead(key, &stored), QKeychain::NoError);
        // Still the first of the three passwords offered so far.
        QCOMPARE(stored, appPassword.toUtf8());

        QSignalSpy invalid(account.data(), &Account::invalidCredentials);
        QSignalSpy retrieved(account.data(), &Account::appPasswordRetrieved);
        account->handleInvalidCredentials();
        QCOMPARE(invalid.count(), 1);
        // The invalid state is announced at once, whereas the stored password is still being read
        // and follows through the event loop.
        QCOMPARE(retrieved.count(), 0);
        QTRY_COMPARE(retrieved.count(), 1);
        QCOMPARE(retrieved.first().first().toString(), appPassword);

        account->deleteAppPassword();
        QTRY_VERIFY(log.contains(QStringLiteral("appPassword deleted from keychain")));
        QCOMPARE(rawRead(key), QKeychain::EntryNotFound);
        account->retrieveAppPassword();
        QTRY_COMPARE(retrieved.count(), 2);
        // A missing entry is reported as well, with an empty string, so receivers must take empty
        // to mean that there is no app password.
        QCOMPARE(retrieved.last().first().toString(), QString());

        // After a deletion the next write goes through again.
        account->writeAppPasswordOnce(QStringLiteral("second"));
        // Polled because the new write runs in the background.
        QTRY_COMPARE(rawRead(key, &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("second"));
        account->deleteAppPassword();
        QTRY_COMPARE(rawRead(key), QKeychain::EntryNotFound);

        // No URL: no key, no job.
        auto bare = Account::create();
        bare->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        // The expected message is logged at debug level, so the category has to be switched on for
        // this call.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.account.debug=true"));
        bare->deleteAppPassword();
        // Reset before the check, because a failing QVERIFY leaves the slot and would keep the
        // rule for whatever runs next.
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(log.contains(QStringLiteral("appPassword is empty")));
    }
};

// The include below must stay: the class with Q_OBJECT is declared in this .cpp file, so its
// meta-object code has to be compiled in here.
HALVIK_TEST_GUILESS_MAIN(TestKeychainCredentials)
#include "test_keychain_credentials.moc"
