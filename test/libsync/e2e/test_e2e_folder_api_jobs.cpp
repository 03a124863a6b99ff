// The end-to-end encryption API jobs against the development server: the lock
// with its counter and the journal's record of the wrapped token, the unlock
// that clears the record only on an answer, the lifting of a left-over lock,
// the metadata writes with token and signature in headers (never in the URL),
// API version 1 and 2, the encrypted flag and the key requests.

#include "testutils/e2efolderfixture.h"
#include "testutils/testmain.h"

#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/e2e/encryptionhelper.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace E2eFolderTest;

namespace {

struct LockResult
{
    bool ok = false;
    QByteArray token;
    int status = 0;
};

LockResult lock(Fixture &f, const QByteArray &id, quint64 counter, SyncJournalDb *journal)
{
    auto *job = new LockEncryptFolderApiJob(f.account, id, journal);
    job->setCounter(counter);
    QSignalSpy ok(job, &LockEncryptFolderApiJob::success);
    QSignalSpy failed(job, &LockEncryptFolderApiJob::error);
    job->start();
    QElapsedTimer timer;
    timer.start();
    while (ok.isEmpty() && failed.isEmpty() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    LockResult result;
    if (!ok.isEmpty()) {
        result.ok = true;
        result.token = ok.first().at(1).toByteArray();
        result.status = 200;
    } else {
        result.status = failed.first().at(1).toInt();
    }
    return result;
}

// Runs a job that reports through success(fileId) or error(fileId, status, ...); returns the status.
template<typename Job>
int run(Job *job)
{
    QSignalSpy ok(job, &Job::success);
    QSignalSpy failed(job, &Job::error);
    job->start();
    QElapsedTimer timer;
    timer.start();
    while (ok.isEmpty() && failed.isEmpty() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return ok.isEmpty() ? (failed.isEmpty() ? -2 : failed.first().at(1).toInt()) : 200;
}

QByteArray unwrap(const AccountPtr &account, const QByteArray &wrapped)
{
    auto *e2e = account->e2e();
    const auto plain = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, wrapped);
    return plain ? QByteArray::fromBase64(*plain) : QByteArray("<not unwrapped>");
}

}

class TestE2eFolderApiJobs : public QObject
{
    Q_OBJECT

private slots:
    void requestsFollowTheApiVersion_data()
    {
        QTest::addColumn<QString>("apiVersion");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("v2");
        QTest::newRow("1.2") << QStringLiteral("1.2") << QStringLiteral("/api/v1/") << false;
        QTest::newRow("2.0") << QStringLiteral("2.0") << QStringLiteral("/api/v2/") << true;
    }

    // Lock with counter, store, fetch with signature, update, delete, unlock: the
    // headers of each request as the API version wants them, the token never in a URL.
    void requestsFollowTheApiVersion()
    {
        QFETCH(QString, apiVersion);
        QFETCH(QString, base);
        QFETCH(bool, v2);
        Fixture f(apiVersion);
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));

        const auto locked = lock(f, id, 5, &f.journal);
        QVERIFY(locked.ok);
        QVERIFY(!locked.token.isEmpty());
        QCOMPARE(f.api.lockToken(id), locked.token);
        const auto lockRequest = f.lastRequest("POST", QStringLiteral("lock"));
        QVERIFY(lockRequest.path.contains(base + QStringLiteral("lock/") + QString::fromLatin1(id)));
        QCOMPARE(lockRequest.header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(lockRequest.header("X-BV-E2EE-COUNTER"), v2 ? QByteArray("5") : QByteArray());

        const QByteArray document = "{\"a\": \"+/= \\\" &%\"}";
        QCOMPARE(run(new StoreMetaDataApiJob(f.account, id, locked.token, document, "c2lnbmF0dXJl")), 200);
        const auto store = f.lastRequest("POST", QStringLiteral("meta-data"));
        QCOMPARE(store.header("e2e-token"), locked.token);
        QCOMPARE(store.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(store.header("X-BV-E2EE-SIGNATURE"), v2 ? QByteArray("c2lnbmF0dXJl") : QByteArray());
        QCOMPARE(store.body, QByteArray("metaData=%7B%22a%22%3A%20%22%2B%2F%3D%20%5C%22%20%26%25%22%7D"));
        QCOMPARE(f.api.metadata(id), document);
        QCOMPARE(f.api.counter(id), v2 ? quint64(5) : quint64(0));

        auto *get = new GetMetadataApiJob(f.account, id);
        QSignalSpy received(get, &GetMetadataApiJob::jsonReceived);
        QSignalSpy destroyed(get, &QObject::destroyed);
        QByteArray signature;
        connect(get, &GetMetadataApiJob::jsonReceived, this, [&] { signature = get->signature(); });
        get->start();
        QVERIFY(NetworkJobTest::waitFor(received));
        QCOMPARE(received.first().at(1).toInt(), 200);
        QCOMPARE(received.first().at(0).toJsonDocument()["ocs"]["data"]["meta-data"].toString().toUtf8(), document);
        // Under API 1 a signature header is not read, whatever the server sends.
        QCOMPARE(signature, v2 ? QByteArray("c2lnbmF0dXJl") : QByteArray());
        QVERIFY(NetworkJobTest::waitFor(destroyed));

        QCOMPARE(run(new UpdateMetadataApiJob(f.account, id, locked.token, "{\"b\":1}", "c2lnMg==")), 200);
        const auto update = f.lastRequest("PUT", QStringLiteral("meta-data"));
        QCOMPARE(update.header("e2e-token"), locked.token);
        QCOMPARE(update.header("X-BV-E2EE-SIGNATURE"), v2 ? QByteArray("c2lnMg==") : QByteArray());
        QCOMPARE(update.body, QByteArray("metaData=%7B%22b%22%3A1%7D"));

        QCOMPARE(run(new DeleteMetadataApiJob(f.account, id, locked.token)), 200);
        QVERIFY(f.api.metadata(id).isEmpty());

        QCOMPARE(run(new UnlockEncryptFolderApiJob(f.account, id, locked.token, &f.journal)), 200);
        QVERIFY(f.api.lockToken(id).isEmpty());

        for (const auto &request : f.server.requests()) {
            QVERIFY2(!request.query.contains(locked.token) && !request.path.contains(QString::fromLatin1(locked.token)),
                QByteArray(request.path.toUtf8() + '?' + request.query).constData());
            QVERIFY(request.path.contains(base) || request.method == "PROPFIND");
        }
    }

    // The journal keeps the token wrapped for the own certificate from the lock
    // to the first unlock that got an answer; with no answer it stays, and the
    // next lock lifts the old lock (rolling back) before it locks again.
    void journalRecordFollowsTheServer()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));

        const auto first = lock(f, id, 1, &f.journal);
        QVERIFY(first.ok);
        const QByteArray stored = f.journal.e2EeLockedFolder(id);
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains(first.token));
        QCOMPARE(unwrap(f.account, stored), first.token);

        // The unlock never gets an answer: the record stays.
        // (The network layer resends a request whose connection closed before any answer.)
        f.server.addFault({"DELETE", QStringLiteral("*"), 500, {}, {}, 0, 0});
        auto *lostUnlock = new UnlockEncryptFolderApiJob(f.account, id, first.token, &f.journal);
        QSignalSpy done(lostUnlock, &UnlockEncryptFolderApiJob::done);
        QSignalSpy failed(lostUnlock, &UnlockEncryptFolderApiJob::error);
        lostUnlock->start();
        QVERIFY(NetworkJobTest::waitFor(failed));
        QCOMPARE(done.size(), 1);
        QCOMPARE(failed.first().at(1).toInt(), 0);
        QCOMPARE(f.journal.e2EeLockedFolder(id), stored);
        QCOMPARE(f.api.lockToken(id), first.token);
        f.server.clearFaults();

        // The next lock lifts the left-over lock first, then locks anew.
        f.server.clearRequests();
        const auto second = lock(f, id, 2, &f.journal);
        QVERIFY(second.ok);
        QCOMPARE(f.apiCalls(), (QStringList{QStringLiteral("DELETE lock"), QStringLiteral("POST lock")}));
        const auto lift = f.lastRequest("DELETE", QStringLiteral("lock"));
        QCOMPARE(lift.header("e2e-token"), first.token);
        QCOMPARE(QString::fromLatin1(lift.query), QStringLiteral("abort=true"));
        QCOMPARE(unwrap(f.account, f.journal.e2EeLockedFolder(id)), second.token);

        // While the left-over lock cannot be lifted (no answer), the lock gives up
        // after a few tries and says so; the record stays for the next run.
        const QByteArray recorded = f.journal.e2EeLockedFolder(id);
        f.server.addFault({"DELETE", QStringLiteral("*"), 500, {}, {}, 0, 0});
        f.server.clearRequests();
        const auto unlifted = lock(f, id, 3, &f.journal);
        f.server.clearFaults();
        QCOMPARE(unlifted.status, -1);
        QVERIFY(!f.apiCalls().contains(QStringLiteral("POST lock")));
        QCOMPARE(f.journal.e2EeLockedFolder(id), recorded);

        // An unlock the server refuses still ends the record: the server has spoken.
        QCOMPARE(run(new UnlockEncryptFolderApiJob(f.account, id, "wrong", &f.journal)), 403);
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());
    }

    // At the start of a run every recorded lock is lifted, rolling back what was
    // written under it.
    void leftOverLocksAreLiftedAtTheStartOfARun()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        const QByteArray unreadable = f.makeFolder(QStringLiteral("other"));
        const auto locked = lock(f, id, 1, &f.journal);
        QCOMPARE(run(new StoreMetaDataApiJob(f.account, id, locked.token, "{\"half\":1}", "c2ln")), 200);
        f.journal.setE2EeLockedFolder(unreadable, "bm90IGEgd3JhcHBlZCB0b2tlbg==");

        const auto jobs = UnlockEncryptFolderApiJob::liftLeftOverLocks(f.account, &f.journal);
        QCOMPARE(jobs.size(), 1);
        QSignalSpy done(jobs.first(), &UnlockEncryptFolderApiJob::done);
        QVERIFY(NetworkJobTest::waitFor(done));
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());
        QVERIFY(f.api.lockToken(id).isEmpty());
        QVERIFY(f.api.metadata(id).isEmpty());
        QCOMPARE(QString::fromLatin1(f.lastRequest("DELETE", QStringLiteral("lock")).query), QStringLiteral("abort=true"));
    }

    void lockFailuresReachTheCaller()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));

        // Locked by another client.
        f.api.lockAsOtherClient(id);
        const auto refused = lock(f, id, 1, &f.journal);
        QVERIFY(!refused.ok);
        QCOMPARE(refused.status, 423);
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());

        // A stored token that cannot be unwrapped is dropped; the lock goes on
        // (and the server answers whether the old lock still holds).
        const QByteArray other = f.makeFolder(QStringLiteral("other"));
        f.journal.setE2EeLockedFolder(other, "bm90IGEgd3JhcHBlZCB0b2tlbg==");
        f.server.clearRequests();
        const auto unreadable = lock(f, other, 1, &f.journal);
        QVERIFY(unreadable.ok);
        QCOMPARE(f.apiCalls(), QStringList{QStringLiteral("POST lock")});
        QCOMPARE(unwrap(f.account, f.journal.e2EeLockedFolder(other)), unreadable.token);

        // A counter that is not above the stored one.
        const QByteArray third = f.makeFolder(QStringLiteral("third"));
        auto taken = lock(f, third, 3, nullptr);
        QCOMPARE(run(new StoreMetaDataApiJob(f.account, third, taken.token, "{}", "c2ln")), 200);
        QCOMPARE(run(new UnlockEncryptFolderApiJob(f.account, third, taken.token, nullptr)), 200);
        QCOMPARE(lock(f, third, 3, nullptr).status, 403);
    }

    void accountWithoutPublicKeyLeavesTheJournalAlone()
    {
        Fixture f;
        f.account->e2e()->setCertificate(QSslCertificate());
        QVERIFY(f.account->e2e()->getPublicKey().isNull());
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        const auto locked = lock(f, id, 0, &f.journal);
        QVERIFY(locked.ok);
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());
        // API 2 with counter 0 sends no counter.
        QVERIFY(f.lastRequest("POST", QStringLiteral("lock")).header("X-BV-E2EE-COUNTER").isEmpty());
    }

    void metadataFailuresCarryTheStatus()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        auto *get = new GetMetadataApiJob(f.account, id);
        QSignalSpy failed(get, &GetMetadataApiJob::error);
        get->start();
        QVERIFY(NetworkJobTest::waitFor(failed));
        QCOMPARE(failed.first().at(1).toInt(), 404);
        QVERIFY(get->signature().isEmpty());

        // Writes without the lock's token are refused by the server and reported.
        QCOMPARE(run(new StoreMetaDataApiJob(f.account, id, "no-token", "{}", "c2ln")), 403);
        QCOMPARE(run(new UpdateMetadataApiJob(f.account, id, "no-token", "{}", "c2ln")), 403);
        QCOMPARE(run(new DeleteMetadataApiJob(f.account, id, "no-token")), 404);
    }

    void encryptedFlag()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        QCOMPARE(run(new SetEncryptionFlagApiJob(f.account, id, SetEncryptionFlagApiJob::FlagAction::Set)), 200);
        QCOMPARE(f.lastRequest("PUT", QStringLiteral("encrypted")).method, QByteArray("PUT"));
        QVERIFY(f.model.node(QStringLiteral("alice"), QStringLiteral("enc"))->isEncrypted);
        QCOMPARE(run(new SetEncryptionFlagApiJob(f.account, id, SetEncryptionFlagApiJob::FlagAction::Clear)), 200);
        QCOMPARE(f.lastRequest("DELETE", QStringLiteral("encrypted")).method, QByteArray("DELETE"));
        QVERIFY(!f.model.node(QStringLiteral("alice"), QStringLiteral("enc"))->isEncrypted);
        QCOMPARE(run(new SetEncryptionFlagApiJob(f.account, "999999", SetEncryptionFlagApiJob::FlagAction::Set)), 404);
    }

    // Each key job sends its one form field with its verb to its endpoint and passes the
    // answer on, whatever it is.
    void keyJobsSendTheirFormField_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("certificate request") << QStringLiteral("sign") << QByteArray("POST") << QStringLiteral("public-key")
                                             << QByteArray("csr=a%2Bb%2Fc%3D%0A");
        QTest::newRow("public key") << QStringLiteral("public") << QByteArray("PUT") << QStringLiteral("public-key")
                                    << QByteArray("publicKey=a%2Bb%2Fc%3D%0A");
        QTest::newRow("private key") << QStringLiteral("private") << QByteArray("POST") << QStringLiteral("private-key")
                                     << QByteArray("privateKey=a%2Bb%2Fc%3D%0A");
    }
    void keyJobsSendTheirFormField()
    {
        QFETCH(QString, job);
        QFETCH(QByteArray, method);
        QFETCH(QString, resource);
        QFETCH(QByteArray, body);
        Fixture f;
        const QString endpoint = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/") + resource;
        f.server.addFault({method, endpoint, 503, "{\"ocs\":{\"meta\":{}}}"});
        const QString path = e2eeBaseUrl(f.account) + resource;
        const QByteArray value = "a+b/c=\n";
        FormFieldApiJob *sent = nullptr;
        if (job == QLatin1String("sign")) {
            auto *j = new SignPublicKeyApiJob(f.account, path);
            j->setCsr(value);
            sent = j;
        } else if (job == QLatin1String("public")) {
            auto *j = new StorePublicKeyApiJob(f.account, path);
            j->setPublicKey(value);
            sent = j;
        } else {
            auto *j = new StorePrivateKeyApiJob(f.account, path);
            j->setPrivateKey(value);
            sent = j;
        }
        QSignalSpy received(sent, &FormFieldApiJob::jsonReceived);
        sent->start();
        QVERIFY(NetworkJobTest::waitFor(received));
        QCOMPARE(received.first().at(1).toInt(), 503);
        QVERIFY(received.first().at(0).toJsonDocument().object().contains(QStringLiteral("ocs")));
        const auto request = f.server.requests(method).last();
        QCOMPARE(request.path, endpoint);
        QCOMPARE(request.body, body);
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
    }

    // The key jobs pass every answer on, with the form bodies encoded.
    void keyJobsPassEveryAnswerOn()
    {
        Fixture f;
        f.server.addFault({"POST", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/private-key"), 500, "{\"ocs\":{}}"});
        auto *job = new StorePrivateKeyApiJob(f.account, e2eeBaseUrl(f.account) + QStringLiteral("private-key"));
        job->setPrivateKey("a+b/c=");
        QSignalSpy received(job, &StorePrivateKeyApiJob::jsonReceived);
        job->start();
        QVERIFY(NetworkJobTest::waitFor(received));
        QCOMPARE(received.first().at(1).toInt(), 500);
        QVERIFY(received.first().at(0).toJsonDocument().isObject());
        QCOMPARE(f.server.requests("POST").last().body, QByteArray("privateKey=a%2Bb%2Fc%3D"));

        auto *publicKey = new StorePublicKeyApiJob(f.account, e2eeBaseUrl(f.account) + QStringLiteral("public-key"));
        publicKey->setPublicKey("-----BEGIN CERTIFICATE-----\nx+y\n");
        QSignalSpy stored(publicKey, &StorePublicKeyApiJob::jsonReceived);
        publicKey->start();
        QVERIFY(NetworkJobTest::waitFor(stored));
        QCOMPARE(stored.first().at(1).toInt(), 200);
        const auto sent = f.server.requests("PUT").last();
        QCOMPARE(sent.body, QByteArray("publicKey=-----BEGIN%20CERTIFICATE-----%0Ax%2By%0A"));
        QCOMPARE(f.api.certificate(QStringLiteral("alice")), QByteArray("-----BEGIN CERTIFICATE-----\nx+y\n"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestE2eFolderApiJobs)
#include "test_e2e_folder_api_jobs.moc"
