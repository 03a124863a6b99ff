// Encrypting a folder, changing who can read an encrypted folder and migrating
// its metadata, against the development server: the requests in their order,
// the server's flag, metadata and lock afterwards, the journal, and every
// failure reported as one, with nothing left half done without saying so.

#include "testutils/e2epropagationfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/encrypted/encryptfolderjob.h"
#include "libsync/propagation/encrypted/updatee2eefoldermetadatajob.h"
#include "libsync/propagation/encrypted/updatee2eefolderusersmetadatajob.h"
#include "libsync/propagation/encrypted/updatemigratede2eemetadatajob.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QTest>

using namespace FRW;
using namespace E2ePropagationTest;
using Status = EncryptionStatusEnums::ItemEncryptionStatus;
using DbStatus = EncryptionStatusEnums::JournalDbEncryptionStatus;
using UsersJob = UpdateE2eeFolderUsersMetadataJob;

namespace {

// Carries what the finished signal delivered, together with the error text, out of encrypt, where
// the job itself lives on the stack and is gone once the function returns.
struct EncryptResult
{
    // Marks that no finished signal has come yet: the wait in encrypt ends as soon as the value
    // differs. A run that never finishes keeps -100, so it cannot pass for the Success or Error
    // the callers compare with.
    int status = -100;
    Status encryptionStatus = Status::NotEncrypted;
    QString error;
};

// Runs one encryption job to its end and returns its outcome, turning the asynchronous job into a
// plain call. The path must exist in the server's model, since the folder id is looked up there; a
// journal record is not required.
EncryptResult encrypt(Fixture &f, const QString &path)
{
    EncryptFolderJob job(f.account, f.journal.get(), path, path, QStringLiteral("/"), f.idOf(path));
    EncryptResult result;
    // Connected before start, so that a signal sent during start itself is not lost. The lambda
    // writes to a local by reference, which holds because the function stays in the wait below
    // until the signal has come or the wait gives up.
    QObject::connect(&job, &EncryptFolderJob::finished, [&](int status, Status encryptionStatus) {
        result.status = status;
        result.encryptionStatus = encryptionStatus;
    });
    job.start();
    Fixture::waitUntil([&] { return result.status != -100; });
    // Read only after the wait, when the job has settled its outcome, and while the job is still
    // in scope.
    result.error = job.errorString();
    return result;
}

// The users job reports its text through the signal rather than through a getter, so code and
// message are stored together in the handler.
struct UsersResult
{
    // The sentinel cannot be -1, because the job itself reports -1 when it finds no encrypted
    // folder record; the other codes expected here are 200, 404, 423 and 500.
    int code = -100;
    QString message;
};

// Adds or removes one user and waits for the result. With the default null certificate the job has
// to get the user's certificate from the server; passing one skips the need for that.
UsersResult runUsersJob(Fixture &f, UsersJob::Operation operation, const QString &path, const QString &user,
    const QString &displayName, const QSslCertificate &certificate = QSslCertificate())
{
    auto *job = new UsersJob(f.account, f.journal.get(), QStringLiteral("/"), operation, path, user, displayName, certificate);
    // The job may delete itself after finishing, so it is created on the heap and watched: the
    // guard turns null if the object goes away, and a plain pointer would dangle.
    QPointer<UsersJob> guard(job);
    UsersResult result;
    QObject::connect(job, &UsersJob::finished, [&](int code, const QString &message) {
        result.code = code;
        result.message = message;
    });
    job->start(false);
    Fixture::waitUntil([&] { return result.code != -100; });
    // Runs that end before the lock leave the job to its owner.
    QCoreApplication::processEvents();
    // Deletes the job only if it is still there. For a job that is already gone the guard gives
    // null, and deleting null does nothing, so neither a leak nor a double delete results.
    delete guard.data();
    return result;
}

// The "e2e-token" headers of the metadata writes, by folder id.
QHash<QString, QByteArray> metadataWriteTokens(const Fixture &f)
{
    // Keyed by folder id, so a second write to the same folder replaces the first token. The size
    // therefore counts folders written to, not requests.
    QHash<QString, QByteArray> tokens;
    for (const auto &r : f.server.requests()) {
        // POST stores a folder's first document and PUT replaces one, so both count as writes. The
        // id is the part after the last slash: a path ending in "/meta-data/12" gives the key
        // "12".
        if ((r.method == "PUT" || r.method == "POST") && r.path.contains(QStringLiteral("/api/v2/meta-data/")))
            tokens.insert(r.path.section(QLatin1Char('/'), -1), r.header("e2e-token"));
    }
    return tokens;
}

// Another user dropped a file named so into the folder: an entry in the metadata's file drop.
void addFileDropEntry(Fixture &f, const QByteArray &id, const QString &name)
{
    // This key and nonce encrypt the entry as a whole. They differ from the key and nonce inside
    // the entry's JSON, which are merely part of the encrypted text.
    const QByteArray key = EncryptionHelper::generateRandom(16);
    const QByteArray nonce = EncryptionHelper::generateRandom(16);
    const QJsonObject entry{{QStringLiteral("filename"), name}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
        {QStringLiteral("key"), QString::fromLatin1(QByteArray(16, 'k').toBase64())},
        {QStringLiteral("nonce"), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==")}, {QStringLiteral("authenticationTag"), QStringLiteral("AAAA")}};
    // Filled by the encryption call below as an output argument, so the drop object may only be
    // put together after that call.
    QByteArray tag;
    const QByteArray cipher = EncryptionHelper::gzipThenEncryptData(key, QJsonDocument(entry).toJson(QJsonDocument::Compact), nonce, tag);
    auto *e2e = f.account->e2e();
    // The entry's key is wrapped with the certificate of the account under test, so that account
    // can open the entry with its own private key. If wrapping fails, an empty key goes into the
    // document.
    const QByteArray wrappedKey =
        EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, key).value_or(QByteArray());
    // Ciphertext, nonce and tag are raw bytes and become base64 here, since JSON holds text; the
    // wrapped key is inserted just as the asymmetric call returned it.
    const QJsonObject drop{{QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64())},
        {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
        {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())},
        {QStringLiteral("users"), QJsonArray{QJsonObject{{QStringLiteral("userId"), QStringLiteral("alice")},
                                      {QStringLiteral("encryptedFiledropKey"), QString::fromLatin1(wrappedKey)}}}}};
    // The stored document is read, extended and written back, so its other members stay as they
    // were. The folder must already have metadata, and the signature stored with it is kept
    // instead of a new one being made.
    auto document = QJsonDocument::fromJson(f.api.metadata(id)).object();
    document.insert(QStringLiteral("filedrop"), QJsonObject{{QStringLiteral("d1"), drop}});
    f.api.setMetadata(id, QJsonDocument(document).toJson(QJsonDocument::Compact), f.api.signature(id));
}

}

// Qt Test calls the private slots as test functions and runs a slot once per row when a slot of
// the same name ending in _data exists. Each test builds its own Fixture, so server, journal and
// account state do not pass from one test to another, and tests can be added or moved freely.
class TestEncryptingAndSharingFolders : public QObject
{
    Q_OBJECT

private slots:
    // An empty folder: flag, journal mark, then lock, first store and unlock.
    void encryptingAnEmptyFolder()
    {
        Fixture f;
        DevServer::Node *node = nullptr;
        // Points into the server's model, so the flag can be read from it again after the job
        // without another lookup.
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("enc"), &node);
        // The job marks an existing journal row and does not create one, so the row has to be
        // there first for the status check below.
        f.putRecord(QStringLiteral("enc"), ItemTypeDirectory);

        const auto result = encrypt(f, QStringLiteral("enc"));
        QCOMPARE(result.status, int(EncryptFolderJob::Success));
        QCOMPARE(result.encryptionStatus, Status::EncryptedMigratedV2_0);
        QVERIFY(result.error.isEmpty());
        // Compares the complete list, so an extra request fails the test as much as a wrong order.
        // The flag comes before the lock, and the store lies between lock and unlock.
        QCOMPARE(f.calls(), (QStringList{QStringLiteral("PUT encrypted"), QStringLiteral("POST lock"),
                                QStringLiteral("POST meta-data"), QStringLiteral("DELETE lock")}));
        QVERIFY(node->isEncrypted);
        QVERIFY(f.api.lockToken(f.idOf(QStringLiteral("enc"))).isEmpty());
        QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, DbStatus::EncryptedMigratedV2_0);

        const auto metadata = f.readMetadata(QStringLiteral("enc"));
        QVERIFY(metadata && metadata->isValid());
        // The stored document must open and be empty of files, yet already list the owner as a
        // user, or nobody could read the folder later.
        QVERIFY(metadata->files().isEmpty());
        QVERIFY(metadata->folderUsers().contains(QStringLiteral("alice")));

        // From the settings page, for a folder the journal does not know: only a
        // warning, and the metadata is still stored.
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("unknown"));
        QCOMPARE(encrypt(f, QStringLiteral("unknown")).status, int(EncryptFolderJob::Success));
        // Success must not have added a row: the journal still does not know the folder after the
        // job.
        QVERIFY(!f.record(QStringLiteral("unknown")).isValid());
    }

    void encryptingFails_data()
    {
        // An empty method means that no fault is set up, and the status of that row is then
        // unused. The last three columns describe the server's flag and the expected error text
        // afterwards, except hasMetadata, which describes the start.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("flagClearRefused");
        QTest::addColumn<bool>("hasMetadata");
        QTest::addColumn<bool>("flagAfter");
        QTest::addColumn<QString>("error");

        // The expected text is empty here. Every string contains the empty string, so for this row
        // only the general check for some error text has force.
        QTest::newRow("flag refused") << QByteArray("PUT") << "encrypted" << 403 << false << false << false << QString();
        // The flag was already set when the lock is refused, so flagAfter being false means that
        // the job sent a second request to take it back.
        QTest::newRow("lock refused") << QByteArray("POST") << "lock" << 500 << false << false << false << "Error locking folder.";
        // Nothing below it may go up in the clear before the lock is let go: the flag stays.
        QTest::newRow("lock held elsewhere") << QByteArray("POST") << "lock" << 423 << false << false << true
                                             << "The folder enc is locked by another device.";
        QTest::newRow("store refused") << QByteArray("POST") << "meta-data" << 500 << false << false << false << "Failed to upload metadata";
        // Two faults work together: the store fails, then clearing the flag fails as well. The
        // folder stays flagged without metadata, and the text has to say so.
        QTest::newRow("store refused, flag stays") << QByteArray("POST") << "meta-data" << 500 << true << false << true
                                                   << "is marked encrypted on the server";
        // Already encrypted: the store conflicts, and the folder keeps its flag and metadata.
        QTest::newRow("folder has metadata") << QByteArray() << QString() << 0 << false << true << true << QString();
    }

    // Every failure is an Error with a text; a folder left without metadata
    // loses the flag again, or the text says that it could not.
    void encryptingFails()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, resource);
        QFETCH(int, status);
        QFETCH(bool, flagClearRefused);
        QFETCH(bool, hasMetadata);
        QFETCH(bool, flagAfter);
        QFETCH(QString, error);

        Fixture f;
        DevServer::Node *node = nullptr;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("enc"), &node);
        f.putRecord(QStringLiteral("enc"), ItemTypeDirectory);
        const QByteArray id = f.idOf(QStringLiteral("enc"));
        if (!method.isEmpty())
            f.server.addFault(f.fault(method, Fixture::apiPath(resource, id), status));
        // DELETE on the same resource is how the job takes back the flag it set by PUT, so this
        // fault hits only the way back.
        if (flagClearRefused)
            f.server.addFault(f.fault("DELETE", Fixture::apiPath(QStringLiteral("encrypted"), id), 500));
        // Sets flag and document directly in the model, as if the folder had been encrypted
        // earlier. The job's first store then meets a document that is not its own and must leave
        // it alone.
        if (hasMetadata) {
            node->isEncrypted = true;
            f.api.setMetadata(id, "existing document", "signature");
        }

        const auto result = encrypt(f, QStringLiteral("enc"));
        QCOMPARE(result.status, int(EncryptFolderJob::Error));
        // The signal reports NotEncrypted for every failure, even in the rows where the server
        // keeps the flag; the flag is therefore checked separately on the node.
        QCOMPARE(result.encryptionStatus, Status::NotEncrypted);
        QVERIFY(!result.error.isEmpty());
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
        QCOMPARE(node->isEncrypted, flagAfter);
        // Holds for the row with a lock held elsewhere too, since its 423 comes from a fault and
        // no lock is really placed on the folder.
        QVERIFY(f.api.lockToken(id).isEmpty());
        if (hasMetadata)
            QCOMPARE(f.api.metadata(id), QByteArray("existing document"));
        // The journal is compared only where the server's flag was taken back: both sides must
        // then agree that the folder is plain.
        if (!flagAfter)
            QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, DbStatus::NotEncrypted);
    }

    // A new folder that is to be encrypted: the propagator creates it, then
    // the folder is encrypted and its journal row written; a failed encryption
    // fails the item and takes the flag back.
    void newFolderIsEncryptedByThePropagator()
    {
        for (const bool lockRefused : {false, true}) {
            Fixture f;
            // The folder does not exist until the run creates it, so its id is unknown here and
            // the fault has to match a lock request for any id.
            if (lockRefused)
                f.server.addFault(f.fault("POST", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*"), 500));
            auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
            // This status on a new folder is what asks the propagator to encrypt it after creating
            // it; without it the item would be an ordinary upload.
            item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
            QVERIFY(f.run({item}));

            // Looked up after the run, because the run itself creates the node. It must exist in
            // both passes: a failed encryption does not undo the creation of the folder.
            const auto *node = f.model.node(QStringLiteral("alice"), QStringLiteral("enc"));
            QVERIFY(node);
            const auto done = f.completedItem(QStringLiteral("enc"));
            if (!lockRefused) {
                QCOMPARE(done.status, SyncFileItem::Success);
                QVERIFY(node->isEncrypted);
                QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, DbStatus::EncryptedMigratedV2_0);
                QCOMPARE(item->_e2eEncryptionStatusRemote, Status::EncryptedMigratedV2_0);
                // Only the first six requests are compared, which cover creation and encryption;
                // whatever the run sends after them is left open.
                QCOMPARE(f.calls().mid(0, 6), (QStringList{QStringLiteral("MKCOL /enc"), QStringLiteral("PROPFIND /enc"),
                                                  QStringLiteral("PUT encrypted"), QStringLiteral("POST lock"),
                                                  QStringLiteral("POST meta-data"), QStringLiteral("DELETE lock")}));
            } else {
                // The outer text names the folder and the inner one gives the job's own reason, so
                // both parts are looked for in the item's error.
                QCOMPARE(done.status, SyncFileItem::FatalError);
                QVERIFY2(done.error.startsWith(QStringLiteral("Failed to encrypt a folder enc")), qPrintable(done.error));
                QVERIFY(done.error.contains(QStringLiteral("Error locking folder.")));
                QVERIFY(!node->isEncrypted);
                QVERIFY(!f.record(QStringLiteral("enc")).isE2eEncrypted());
            }
        }
    }

    // Adding a user gives the top-level folder a new key, wrapped for the new
    // user, and re-encrypts both nested folders under the one top-level lock;
    // removing the user does the same without them.
    void addingAndRemovingAUserReEncryptsNestedFolders()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        // addItem returns the folder's path on the server, where the name is mangled. That path is
        // what readMetadata and idOf need later, while the second argument is the readable local
        // path.
        const QString sub = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
        const QString deep = f.addItem(sub, QStringLiteral("enc/sub/deep"), QStringLiteral("enc"), true);
        f.addItem(deep, QStringLiteral("enc/sub/deep/file.txt"), QStringLiteral("enc"), false);
        // The job is run without a certificate below, so bob's has to be available on the server.
        f.api.setCertificate(QStringLiteral("bob"), E2eFixtures::read(QStringLiteral("bob.crt")));
        const QByteArray topId = f.idOf(QStringLiteral("enc"));
        // Kept from before the first pass and renewed in each pass, so every change of users is
        // compared with the key directly before it.
        QByteArray previousKey = f.readMetadata(QStringLiteral("enc"))->binaryMetadataKeyForEncryption();

        // The order matters: Remove works on the user whom the Add pass has just put in. Both
        // passes share one fixture for that reason.
        for (const auto operation : {UsersJob::Add, UsersJob::Remove}) {
            // Starts each pass with an empty request list, so that the counts of locks and writes
            // below belong to one operation only.
            f.server.clearRequests();
            const auto result = runUsersJob(f, operation, QStringLiteral("enc"), QStringLiteral("bob"), QStringLiteral("Bob"));
            QCOMPARE(result.code, 200);
            QVERIFY(result.message.isEmpty());

            const auto top = f.readMetadata(QStringLiteral("enc"));
            QVERIFY(top && top->isValid());
            QCOMPARE(top->folderUsers().contains(QStringLiteral("bob")), operation == UsersJob::Add);
            QVERIFY(top->folderUsers().contains(QStringLiteral("alice")));
            // A new key is required on removal as well as on adding. After a removal, the key that
            // bob was given before no longer opens what is written from then on.
            QVERIFY(top->binaryMetadataKeyForEncryption() != previousKey);
            previousKey = top->binaryMetadataKeyForEncryption();
            if (operation == UsersJob::Add) {
                QCOMPARE(top->folderUsers().value(QStringLiteral("bob")).certificatePem,
                    E2eFixtures::certificate(QStringLiteral("bob")).toPem());
            }

            // Both nested folders open with the new key.
            QCOMPARE(f.fileNames(f.readMetadata(sub, QStringLiteral("enc"))), QStringList{QStringLiteral("deep")});
            // The second argument names the top-level folder, whose metadata holds the key for the
            // nested ones. Reading the right file name proves that the nested document was
            // re-encrypted with that key.
            QCOMPARE(f.fileNames(f.readMetadata(deep, QStringLiteral("enc"))), QStringList{QStringLiteral("file.txt")});

            // One lock of the top-level folder; every write under its token.
            const auto calls = f.calls();
            QCOMPARE(calls.count(QStringLiteral("POST lock")), 1);
            QCOMPARE(calls.count(QStringLiteral("DELETE lock")), 1);
            const auto tokens = metadataWriteTokens(f);
            // Three folders have metadata of their own: enc, sub and deep. The file in deep is an
            // entry in its parent's document and adds no write.
            QCOMPARE(tokens.size(), 3);
            // Checked before the comparison below, because three writes without a token would also
            // have equal values and pass it.
            QVERIFY(!tokens.value(QString::fromLatin1(topId)).isEmpty());
            for (const auto &token : tokens)
                QCOMPARE(token, tokens.value(QString::fromLatin1(topId)));
            QVERIFY(f.api.lockToken(topId).isEmpty());
        }
    }

    void usersJobFails_data()
    {
        // The failure column is a keyword that the test turns into its setup. The last column
        // tells whether the top-level metadata may differ from its state before the job.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("changedOnServer");

        // The message uses the display name "Nobody", while the request for the certificate goes
        // out for the user id "nobody".
        QTest::newRow("no key for the user") << "no key" << 404 << "Could not fetch public key for user Nobody" << false;
        QTest::newRow("no encrypted folder record") << "no record" << -1 << "Error updating metadata for a folder plain" << false;
        // An encrypted folder below a plain one, its own record plain: the lookup of its
        // top-level folder ends at the plain folder, whose metadata the job read as its key.
        QTest::newRow("no encrypted top-level record") << "plain top" << 404
                                                       << "The users of the folder plain/inner are not changed: no encrypted top-level folder is known here for it."
                                                       << false;
        QTest::newRow("lock refused") << "lock" << 423 << "Error updating metadata for a folder enc" << false;
        QTest::newRow("upload refused") << "upload" << 500 << "Error updating metadata for a folder enc" << false;
        // The top-level document is uploaded before the nested ones, so when a nested upload fails
        // the new user and key are already on the server. This is the one row where the metadata
        // has changed.
        QTest::newRow("nested folder refused") << "nested" << 500 << "could not be re-encrypted" << true;
    }

    // No failure ends as success, the lock is always released, and a folder
    // left half re-keyed is named in the message.
    void usersJobFails()
    {
        QFETCH(QString, failure);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(bool, changedOnServer);

        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QString sub = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("plain"));
        const QByteArray topId = f.idOf(QStringLiteral("enc"));
        // Taken after the nested folder was added, since adding it changes the document of the
        // top-level folder. The comparison at the end needs the state directly before the job.
        const QByteArray before = f.api.metadata(topId);
        f.server.clearRequests();

        QString path = QStringLiteral("enc");
        QString user = QStringLiteral("bob");
        // Handing over the certificate keeps the fetch out of these rows, so each one reaches the
        // failure it is meant for. Only the row without a key goes back to a null certificate.
        QSslCertificate certificate = E2eFixtures::certificate(QStringLiteral("bob"));
        if (failure == QLatin1String("no key")) {
            user = QStringLiteral("nobody");
            certificate = QSslCertificate();
        } else if (failure == QLatin1String("no record")) {
            // The folder exists on the server but has no journal record, so the job has nothing to
            // start from and ends with -1.
            path = QStringLiteral("plain");
        } else if (failure == QLatin1String("plain top")) {
            f.putRecord(QStringLiteral("plain"), ItemTypeDirectory);
            f.makeTopLevel(QStringLiteral("plain/inner"));
            // makeTopLevel leaves an encrypted record, which is rewritten as plain here. The
            // server still has encrypted metadata for the inner folder, while the journal knows no
            // encrypted folder at either level.
            auto record = f.record(QStringLiteral("plain/inner"));
            record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
            QVERIFY(f.journal->setFileRecord(record));
            // Setting up the inner folder may itself send requests, and the checks for this row
            // demand that the job sent none for metadata or a lock.
            f.server.clearRequests();
            path = QStringLiteral("plain/inner");
        } else if (failure == QLatin1String("lock")) {
            f.server.addFault(f.fault("POST", Fixture::apiPath(QStringLiteral("lock"), topId), 423));
        } else if (failure == QLatin1String("upload")) {
            f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("meta-data"), topId), 500));
        } else {
            // Only the nested folder's upload is refused. The faults are bound to one folder id,
            // so the top-level upload before it goes through.
            f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("meta-data"), f.idOf(sub)), 500));
        }

        const auto result = runUsersJob(f, UsersJob::Add, path, user, user == QLatin1String("nobody") ? QStringLiteral("Nobody") : QStringLiteral("Bob"), certificate);
        QCOMPARE(result.code, code);
        QVERIFY2(result.message.contains(message), qPrintable(result.message));
        // The nested folder is named by its path on the server, which is what addItem returned,
        // and not by its readable local path.
        if (failure == QLatin1String("nested"))
            QVERIFY2(result.message.contains(sub), qPrintable(result.message));
        // The id belongs to enc in every row. In the two rows about the plain folder, this and the
        // next check show that an unrelated encrypted folder was left alone.
        QVERIFY(f.api.lockToken(topId).isEmpty());
        QCOMPARE(f.api.metadata(topId) != before, changedOnServer);
        // These failures come before the lock, so no lock request may appear at all; a released
        // lock would not be enough.
        if (failure == QLatin1String("no key") || failure == QLatin1String("no record"))
            QVERIFY(!f.calls().contains(QStringLiteral("POST lock")));
        if (failure == QLatin1String("plain top"))
            QVERIFY2(f.calls().filter(QStringLiteral("meta-data")).isEmpty() && !f.calls().contains(QStringLiteral("POST lock")),
                qPrintable(f.calls().join(QLatin1Char(','))));
        if (failure == QLatin1String("lock"))
            QVERIFY(!f.calls().contains(QStringLiteral("PUT meta-data")));
    }

    // Two users added to two folders at the same time, both certificates
    // coming from the server: each folder gets its own user's certificate.
    void certificatesOfTwoUsersAtOnceAreNotSwapped()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("one"));
        f.makeTopLevel(QStringLiteral("two"));
        f.api.setCertificate(QStringLiteral("bob"), E2eFixtures::read(QStringLiteral("bob.crt")));
        f.api.setCertificate(QStringLiteral("carol"), E2eFixtures::read(QStringLiteral("carol.crt")));

        // Keyed by folder, so the wait below ends only when both jobs have reported, whichever
        // finishes first.
        QHash<QString, int> codes;
        // Both jobs are started before the event loop gets a turn in the wait below, so their
        // certificate requests are under way together.
        for (const auto &[folder, user] : {std::pair{QStringLiteral("one"), QStringLiteral("bob")}, std::pair{QStringLiteral("two"), QStringLiteral("carol")}}) {
            auto *job = new UsersJob(f.account, f.journal.get(), QStringLiteral("/"), UsersJob::Add, folder, user, user, QSslCertificate());
            // The folder name is copied into the lambda, since the signal comes after the loop
            // variable is gone. The copy has its own initializer because C++17 does not let a
            // lambda capture a structured binding directly.
            QObject::connect(job, &UsersJob::finished, [&codes, folder = folder](int code) { codes.insert(folder, code); });
            job->start(false);
        }
        QVERIFY(Fixture::waitUntil([&] { return codes.size() == 2; }));
        QCOMPARE(codes.value(QStringLiteral("one")), 200);
        QCOMPARE(codes.value(QStringLiteral("two")), 200);

        const auto one = f.readMetadata(QStringLiteral("one"))->folderUsers();
        const auto two = f.readMetadata(QStringLiteral("two"))->folderUsers();
        // The certificate itself is compared, not just the user's name: with swapped certificates
        // each folder would still list the right user, but that user could not open it.
        QCOMPARE(one.value(QStringLiteral("bob")).certificatePem, E2eFixtures::certificate(QStringLiteral("bob")).toPem());
        QVERIFY(!one.contains(QStringLiteral("carol")));
        QCOMPARE(two.value(QStringLiteral("carol")).certificatePem, E2eFixtures::certificate(QStringLiteral("carol")).toPem());
        QVERIFY(!two.contains(QStringLiteral("bob")));
    }

    // Legacy metadata of a top-level folder and a nested folder, migrated on a
    // server with API 2: both become version 2 documents with alice as user, and
    // the items and the journal carry the new status.
    void migratingLegacyMetadataToVersionTwo()
    {
        for (const bool nestedRefused : {false, true}) {
            Fixture f(QStringLiteral("1.2"));
            // Set before the folders are made, because the fixture's journal records take their
            // encryption status from it.
            f.folderStatus = DbStatus::EncryptedMigratedV1_2;
            f.makeTopLevel(QStringLiteral("enc"));
            const QString sub = f.addItem(QStringLiteral("enc"), QStringLiteral("enc/sub"), QStringLiteral("enc"), true);
            f.addItem(sub, QStringLiteral("enc/sub/file.txt"), QStringLiteral("enc"), false);
            // Makes sure the starting point really is a legacy document; otherwise the version
            // checks at the end could pass without any migration.
            QCOMPARE(f.readMetadata(QStringLiteral("enc"))->existingMetadataVersion(), FolderMetadata::Version1_2);
            // Raised only after the folders are stored. Had the account reported 2.0 from the
            // start, the fixture would not have produced legacy metadata.
            E2eFolderTest::setApiVersion(f.account, QStringLiteral("2.0"));
            if (nestedRefused)
                f.server.addFault(f.fault("PUT", Fixture::apiPath(QStringLiteral("meta-data"), f.idOf(sub)), 500));

            // The propagator builds one migration job for the top-level folder,
            // the nested folder riding along.
            auto topItem = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_NONE, SyncFileItem::None, ItemTypeDirectory);
            // The gap between the two values describes the work: the folder is at 1.2 and the
            // server can do 2.0. The flag after them asks for the update.
            topItem->_e2eEncryptionStatus = Status::EncryptedMigratedV1_2;
            topItem->_e2eEncryptionServerCapability = Status::EncryptedMigratedV2_0;
            topItem->_e2eMetadataNeedsUpdate = true;
            topItem->_fileId = f.record(QStringLiteral("enc"))._fileId;
            auto subItem = PropagationTest::item(QStringLiteral("enc/sub"), LODIX_INSTRUCTION_NONE, SyncFileItem::None, ItemTypeDirectory);
            // The nested item needs its server-side name, since the readable path enc/sub does not
            // exist on the server.
            subItem->editDetails()._e2eMangledName = sub;
            subItem->_e2eEncryptionStatus = Status::EncryptedMigratedV1_2;
            subItem->_e2eEncryptionServerCapability = Status::EncryptedMigratedV2_0;
            subItem->_e2eMetadataNeedsUpdate = true;
            f.server.clearRequests();
            QVERIFY(f.run({topItem, subItem}));
            // One lock for two folders shows that the nested folder is migrated under the lock of
            // the top-level one and not by a job of its own.
            QCOMPARE(f.calls().count(QStringLiteral("POST lock")), 1);
            const SyncFileItem::Status status = f.finished.first();
            QVERIFY(f.api.lockToken(f.idOf(QStringLiteral("enc"))).isEmpty());

            // A failure in the nested folder keeps both the item and the journal at the old
            // version, so the folder is not taken for migrated when only a part of it is.
            if (nestedRefused) {
                QCOMPARE(status, SyncFileItem::NormalError);
                QVERIFY2(topItem->details()._errorString.contains(sub), qPrintable(topItem->details()._errorString));
                QCOMPARE(topItem->_e2eEncryptionStatus, Status::EncryptedMigratedV1_2);
                QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, DbStatus::EncryptedMigratedV1_2);
                continue;
            }
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(topItem->_e2eEncryptionStatus, Status::EncryptedMigratedV2_0);
            QCOMPARE(topItem->_e2eEncryptionStatusRemote, Status::EncryptedMigratedV2_0);
            QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, DbStatus::EncryptedMigratedV2_0);
            // The nested item gets the new status too, although it had no job of its own.
            QCOMPARE(subItem->_e2eEncryptionStatus, Status::EncryptedMigratedV2_0);

            const auto top = f.readMetadata(QStringLiteral("enc"));
            QVERIFY(top && top->isValid());
            QCOMPARE(top->existingMetadataVersion(), FolderMetadata::Version2_0);
            QVERIFY(top->folderUsers().contains(QStringLiteral("alice")));
            // The entries must survive the change of format: a migration that wrote an empty
            // version 2 document would pass the version check alone.
            QCOMPARE(f.fileNames(top), QStringList{QStringLiteral("sub")});
            const auto nested = f.readMetadata(sub, QStringLiteral("enc"));
            QVERIFY(nested && nested->isValid());
            QCOMPARE(nested->existingMetadataVersion(), FolderMetadata::Version2_0);
            QCOMPARE(f.fileNames(nested), QStringList{QStringLiteral("file.txt")});
        }
    }

    // A file dropped into the folder by another user: the sync run moves it
    // into the folder's file list, uploads the metadata under the lock and asks
    // for another run.
    void fileDropEntriesJoinTheFileList()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        const QByteArray id = f.idOf(QStringLiteral("enc"));
        addFileDropEntry(f, id, QStringLiteral("dropped.txt"));
        f.server.clearRequests();

        auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_NONE, SyncFileItem::None, ItemTypeDirectory);
        item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
        // This is what makes the run update the metadata; the item's instruction is NONE and would
        // otherwise give it nothing to do.
        item->_isFileDropDetected = true;
        QVERIFY(f.run({item}));
        QCOMPARE(f.finished.first(), SyncFileItem::Success);
        QCOMPARE(item->_status, SyncFileItem::Success);
        // The instruction has changed from NONE, so the item now stands for a metadata update. The
        // new entry still has to be fetched as a file, which is why another run is asked for.
        QCOMPARE(item->_instruction, LODIX_INSTRUCTION_UPDATE_METADATA);
        QVERIFY(f.propagator->_followUpSyncNeeded);
        QCOMPARE(f.fileNames(f.readMetadata(QStringLiteral("enc"))), QStringList{QStringLiteral("dropped.txt")});
        // The drop must leave the document in the same upload that adds the file entry, or the
        // next run would take it in a second time.
        QVERIFY(!QJsonDocument::fromJson(f.api.metadata(id)).object().contains(QStringLiteral("filedrop")));
        QCOMPARE(f.calls().count(QStringLiteral("POST lock")), 1);
        QVERIFY(f.api.lockToken(id).isEmpty());
    }

    // Another device holds the folder's lock: the run's update of the folder's metadata (a file
    // drop taken into the file list, a migration to version 2) waits with its reason and writes
    // nothing, the rest of the run goes on (a fatal error stopped it), and once the lock is let
    // go the update goes through.
    void metadataUpdateWaitsForALockHeldElsewhere_data()
    {
        QTest::addColumn<bool>("migration");
        QTest::newRow("file drop") << false;
        QTest::newRow("migration") << true;
    }

    void metadataUpdateWaitsForALockHeldElsewhere()
    {
        QFETCH(bool, migration);
        // The migration row starts on the old API version so that legacy metadata is stored, and
        // the account is raised to 2.0 afterwards.
        Fixture f(migration ? QStringLiteral("1.2") : QStringLiteral("2.0"));
        if (migration)
            f.folderStatus = DbStatus::EncryptedMigratedV1_2;
        f.makeTopLevel(QStringLiteral("enc"));
        const QByteArray id = f.idOf(QStringLiteral("enc"));
        if (migration)
            E2eFolderTest::setApiVersion(f.account, QStringLiteral("2.0"));
        else
            addFileDropEntry(f, id, QStringLiteral("dropped.txt"));
        // Taken after the file drop was added, so that it is the document as the run finds it.
        const QByteArray before = f.api.metadata(id);
        // The second item is an upload of a new folder, which has to exist on disk.
        QVERIFY(QDir().mkpath(f.localRoot + QStringLiteral("other")));
        // Builds new items for each run, because a run writes status, error text and instruction
        // into them and the second run must start from the original state.
        const auto items = [&] {
            auto item = PropagationTest::item(QStringLiteral("enc"), LODIX_INSTRUCTION_NONE, SyncFileItem::None, ItemTypeDirectory);
            item->_fileId = f.record(QStringLiteral("enc"))._fileId;
            if (migration) {
                item->_e2eEncryptionStatus = Status::EncryptedMigratedV1_2;
                item->_e2eEncryptionServerCapability = Status::EncryptedMigratedV2_0;
                item->_e2eMetadataNeedsUpdate = true;
            } else {
                item->_e2eEncryptionStatus = Status::EncryptedMigratedV2_0;
                item->_isFileDropDetected = true;
            }
            auto other = PropagationTest::item(QStringLiteral("other"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
            return SyncFileItemVector{item, other};
        };

        // Unlike a fault that answers 423, this is a real lock in the server's model, so its token
        // can be checked after the run and the lock can be let go later.
        const QByteArray token = f.api.lockAsOtherClient(id);
        f.server.clearRequests();
        auto waiting = items();
        QVERIFY(f.run(waiting));
        // SoftError marks the item as waiting and lets the run continue, as the unrelated folder's
        // success below proves.
        QCOMPARE(f.finished.first(), SyncFileItem::SoftError);
        QCOMPARE(waiting.first()->details()._errorString,
            QStringLiteral("The encrypted folder enc is locked by another device; its metadata is updated once that lock is let go."));
        QCOMPARE(f.completedItem(QStringLiteral("other")).status, SyncFileItem::Success);
        QVERIFY(f.model.node(QStringLiteral("alice"), QStringLiteral("other")));
        QCOMPARE(f.api.metadata(id), before);
        // The same token must still be there: the run may neither release the other device's lock
        // nor replace it with its own.
        QCOMPARE(f.api.lockToken(id), token);
        // For the migration row this is the legacy status, so the journal does not run ahead of
        // the unchanged metadata.
        QCOMPARE(f.record(QStringLiteral("enc"))._e2eEncryptionStatus, f.folderStatus);

        f.api.releaseLock(id);
        // Without this, first() would still give the result of the waiting run.
        f.finished.clear();
        QVERIFY(f.run(items()));
        QCOMPARE(f.finished.first(), SyncFileItem::Success);
        if (migration)
            QCOMPARE(f.readMetadata(QStringLiteral("enc"))->existingMetadataVersion(), FolderMetadata::Version2_0);
        else
            QCOMPARE(f.fileNames(f.readMetadata(QStringLiteral("enc"))), QStringList{QStringLiteral("dropped.txt")});
        QVERIFY(f.api.lockToken(id).isEmpty());
    }

    // The folder metadata update of a sync run ends as failed when there is
    // nothing to change or the journal knows no encrypted folder for it.
    void folderMetadataUpdateWithNothingToDoFails()
    {
        Fixture f;
        f.makeTopLevel(QStringLiteral("enc"));
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("plain"));
        // Only builds the propagator that the job needs; the jobs below are started by hand, so no
        // run decides whether they are needed.
        auto *p = f.make();
        // The two folders fail for different reasons: enc is encrypted but has no change waiting,
        // while plain has no record in the journal.
        for (const QString &path : {QStringLiteral("enc"), QStringLiteral("plain")}) {
            f.server.clearRequests();
            auto item = PropagationTest::item(path, LODIX_INSTRUCTION_UPDATE_METADATA, SyncFileItem::None, ItemTypeDirectory);
            UpdateE2eeFolderMetadataJob job(p, item, path);
            // NoStatus means that the job has not reported yet, as the wait below relies on it to
            // tell when the signal has come.
            SyncFileItem::Status status = SyncFileItem::NoStatus;
            QObject::connect(&job, &PropagatorJob::finished, [&](SyncFileItem::Status s) { status = s; });
            QVERIFY(job.scheduleSelfOrChild());
            QVERIFY(Fixture::waitUntil([&] { return status != SyncFileItem::NoStatus; }));
            QCOMPARE(status, SyncFileItem::FatalError);
            QCOMPARE(item->details()._errorString, QStringLiteral("Failed to update folder metadata."));
            // Neither case may take the lock, since there is nothing to write under it.
            QVERIFY(!f.calls().contains(QStringLiteral("POST lock")));
            // Without a record the job stops before any request. For enc, requests other than the
            // lock are allowed, since it may have to read the metadata to find nothing to change.
            if (path == QLatin1String("plain"))
                QVERIFY(f.calls().isEmpty());
        }
    }
};

// Provides the main function that runs the class. The moc file included after it is needed because
// a class with Q_OBJECT is declared in this source file and not in a header.
HALVIK_TEST_MAIN(TestEncryptingAndSharingFolders)
#include "test_encrypting_and_sharing_folders.moc"
