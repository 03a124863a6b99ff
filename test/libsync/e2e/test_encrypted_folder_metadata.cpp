// The metadata document of encrypted folders: version detection, names in
// clear, version 2 written and read back (layout, counter, key checksums,
// signature), whose signature counts only from a certificate this client
// already trusts for the folder's users, and the legacy versions 1.0 to 1.2,
// whose writer now writes a key its reader opens. No key and no name in clear
// reaches the log.

#include "testutils/e2efolderfixture.h"

#include "common/checksums.h"
#include "libsync/e2e/encryptionhelper.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace E2eFolderTest;

namespace {

using Metadata = QSharedPointer<FolderMetadata>;

// The result of waitForSetup is dropped, so the pointer comes back even if setup failed; a caller
// that depends on a usable folder checks isValid() itself. With no document passed in, the folder
// starts out new.
Metadata newFolder(const AccountPtr &account, FolderMetadata::FolderType type = FolderMetadata::FolderType::Root)
{
    Metadata metadata(new FolderMetadata(account, QString(), type));
    waitForSetup(*metadata);
    return metadata;
}

// Reads a document as if the server had just sent it: envelope() wraps it and the signature
// travels beside it. Whether it was accepted shows only in isValid() of the result, which lets the
// refusal tests use the same helper.
Metadata readFolder(const AccountPtr &account, const QByteArray &document, const QByteArray &signature,
    FolderMetadata::MetadataVersion minimum = FolderMetadata::VersionUndefined,
    const RootEncryptedFolderInfo &root = RootEncryptedFolderInfo::makeDefault(),
    FolderMetadata::FolderType type = FolderMetadata::FolderType::Root)
{
    Metadata metadata(new FolderMetadata(account, QString(), envelope(document), root, signature, type));
    // Set between construction and the wait, so that it is in place when the document is judged.
    // The refusal of a legacy document for a signed folder depends on this order.
    metadata->setMinimumAcceptedVersion(minimum);
    waitForSetup(*metadata);
    return metadata;
}

// Each call draws a new random object name, so two entries with the same name in clear still
// differ in encryptedFilename. The replacement test tells old from new by that.
FolderMetadata::EncryptedFile file(const QString &name, const QByteArray &mimetype = "text/plain")
{
    FolderMetadata::EncryptedFile f;
    f.originalFilename = name;
    f.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
    f.mimetype = mimetype;
    // Only this exact type counts as a directory here and goes without key, vector and tag. An
    // "inode/directory" entry, as the legacy test uses, still gets all three.
    if (mimetype != "httpd/unix-directory") {
        f.encryptionKey = EncryptionHelper::generateRandom(16);
        f.initializationVector = EncryptionHelper::generateRandom(16);
        f.authenticationTag = EncryptionHelper::generateRandom(16);
    }
    return f;
}

// Rebuilds, independently of FolderMetadata, the bytes a version 2 signature covers: the document
// without "filedrop" and without the users' "encryptedFiledropKey", as compact JSON in base64.
// Parsing and writing again makes white space irrelevant, and QJsonObject keeps its keys sorted,
// so equal content gives equal bytes.
QByteArray signatureInput(const QByteArray &document)
{
    auto root = QJsonDocument::fromJson(document).object();
    root.remove(QStringLiteral("filedrop"));
    QJsonArray users;
    for (const auto &value : root.value(QStringLiteral("users")).toArray()) {
        // toObject() returns a copy, so the stripped user has to be collected in a new array;
        // removing the key from the copy alone would leave the root unchanged.
        auto user = value.toObject();
        user.remove(QStringLiteral("encryptedFiledropKey"));
        users.append(user);
    }
    // A nested folder's document has no "users"; inserting an empty array there would change the
    // signed bytes.
    if (root.contains(QStringLiteral("users")))
        root.insert(QStringLiteral("users"), users);
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toBase64();
}

// Opens a wrapped key with the account's own private key and decodes the helper's result from
// base64 once. A failed decryption gives an empty array, which the size and equality checks of the
// callers catch.
QByteArray unwrapFor(const AccountPtr &account, const QByteArray &wrapped)
{
    auto *e2e = account->e2e();
    const auto plain = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, wrapped);
    return plain ? QByteArray::fromBase64(*plain) : QByteArray();
}

// Encrypts to the account's own certificate and passes the data on unchanged, so the caller picks
// its form: a file drop key goes in raw, a version 1.0 metadata key as base64 text. Failure gives
// an empty array.
QByteArray wrapFor(const AccountPtr &account, const QByteArray &data)
{
    auto *e2e = account->e2e();
    return EncryptionHelper::encryptStringAsymmetric(e2e->getCertificateInformation(), e2e->paddingMode(), *e2e, data).value_or(QByteArray());
}

// Another client of the same server: its own account, user and identity.
AccountPtr otherClient(const Fixture &f, const QString &user, const QString &identity, const QString &apiVersion = QStringLiteral("2.0"))
{
    auto account = Account::create();
    account->setUrl(f.account->url());
    account->setId(QStringLiteral("other-") + user);
    account->setDavUser(user);
    setApiVersion(account, apiVersion);
    // User name and identity are chosen separately: "alice" with the identity "mallory" gives a
    // client that goes by alice's name but holds another key pair and certificate.
    useIdentity(account->e2e(), identity);
    return account;
}

// Stores the certificate called name under user; the two may differ, which lets a test file bob's
// certificate under carol. A failing QVERIFY leaves only this helper, and the calling test runs
// on.
void cacheCertificate(const AccountPtr &account, const QString &user, const QString &name)
{
    // The spy exists before the write starts, so a signal sent early is not missed.
    QSignalSpy written(account->e2e(), &ClientSideEncryption::certificateWriteComplete);
    account->e2e()->writeCertificate(user, E2eFixtures::certificate(name));
    QVERIFY(NetworkJobTest::waitFor(written));
}

// Takes the object by value, so the caller's object stays as it was and can serve as the base for
// several variants. An existing member of that name is overwritten.
QJsonObject replaced(QJsonObject object, const QString &key, const QJsonValue &value)
{
    object.insert(key, value);
    return object;
}

}

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". There are no member variables: a test that needs an account builds its own
// Fixture, so the tests do not depend on their order.
class TestEncryptedFolderMetadata : public QObject
{
    Q_OBJECT

private slots:
    // Legacy documents carry the version inside "metadata", version 2 documents at the top level,
    // and both places are tried with a number and with text. An empty reply counts as version 1.
    void versionOfAFetchedDocument_data()
    {
        QTest::addColumn<QByteArray>("document");
        // The enum travels as int, so it needs no metatype registration to be a column.
        QTest::addColumn<int>("version");
        QTest::newRow("empty reply") << QByteArray() << int(FolderMetadata::Version1);
        QTest::newRow("1.2 inside metadata") << QByteArray(R"({"metadata":{"version":1.2}})") << int(FolderMetadata::Version1_2);
        QTest::newRow("1 inside metadata") << QByteArray(R"({"metadata":{"version":1}})") << int(FolderMetadata::Version1);
        QTest::newRow("text 1.2 inside metadata") << QByteArray(R"({"metadata":{"version":"1.2"}})") << int(FolderMetadata::Version1_2);
        QTest::newRow("top-level 2") << QByteArray(R"({"version":"2"})") << int(FolderMetadata::Version2_0);
        QTest::newRow("top-level number 2") << QByteArray(R"({"version":2})") << int(FolderMetadata::Version2_0);
        QTest::newRow("top-level 2.1") << QByteArray(R"({"version":"2.1"})") << int(FolderMetadata::Version2_1);
        // An unknown version falls back to version 1, not to the newest known one.
        QTest::newRow("unknown 3.0") << QByteArray(R"({"version":"3.0"})") << int(FolderMetadata::Version1);
    }

    void versionOfAFetchedDocument()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, version);
        // The empty row skips envelope(): it stands for a reply with no bytes at all, not for an
        // envelope around an empty document.
        QCOMPARE(int(FolderMetadata::setupVersionFromExistingMetadata(document.isEmpty() ? QByteArray() : envelope(document))), version);
    }

    // A name in clear must be a single path component. Otherwise a name read from a document could
    // point outside the folder it belongs to.
    void namesInClear_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("report.pdf") << true;
        // Only a whole name of "." or ".." is refused; dots within a longer name are ordinary
        // characters.
        QTest::newRow("dots inside") << QStringLiteral("a..b") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        // The backslash is refused on every platform, since it separates directories on Windows
        // and the same folder may be synchronised there.
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        // The name is three characters long with the NUL in the middle; an interface that takes C
        // strings would see just "a".
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << false;
    }

    void namesInClear()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(FolderMetadata::isOriginalFilenameValid(name), valid);
    }

    // A new top-level folder written in version 2: the layout, the signature over
    // it, the wrapped key and the inner document; read back, it gives the same entries.
    void versionTwoWrittenAndReadBack()
    {
        Fixture f;
        auto metadata = newFolder(f.account);
        QVERIFY(metadata->isValid());
        // The counter that the next write will carry: a new folder starts at 1, and the inner
        // document below holds the same 1.
        QCOMPARE(metadata->newCounter(), quint64(1));
        // The account's own user is entered during setup, without a call to addUser().
        QCOMPARE(metadata->folderUsers().keys(), QStringList{QStringLiteral("alice")});
        QCOMPARE(metadata->keyChecksums().size(), 1);

        const auto report = file(QStringLiteral("report.pdf"), "application/pdf");
        const auto photos = file(QStringLiteral("Photos"), "httpd/unix-directory");
        QVERIFY(metadata->addEncryptedFile(report));
        QVERIFY(metadata->addEncryptedFile(photos));
        // The slash makes the name invalid, so the entry is refused and not stored; the two
        // entries counted after reading back confirm it.
        QVERIFY(!metadata->addEncryptedFile(file(QStringLiteral("../escape"))));

        const QByteArray document = metadata->encryptedMetadata();
        // Fetched right after the write, because the signature belongs to the latest document: the
        // second encryptedMetadata() below replaces it.
        const QByteArray signature = metadata->metadataSignature();
        QVERIFY(!document.isEmpty());
        QVERIFY(!signature.isEmpty());
        QCOMPARE(metadata->encryptedMetadataVersion(), FolderMetadata::Version2_0);

        const auto root = QJsonDocument::fromJson(document).object();
        QCOMPARE(root.value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        const auto users = root.value(QStringLiteral("users")).toArray();
        QCOMPARE(users.size(), 1);
        QCOMPARE(users.first()[QStringLiteral("userId")].toString(), QStringLiteral("alice"));
        QCOMPARE(QSslCertificate(users.first()[QStringLiteral("certificate")].toString().toUtf8()), E2eFixtures::certificate(QStringLiteral("alice")));
        // Checked against alice's certificate from the fixture files, not the one in the document,
        // and over input rebuilt by signatureInput(), so the writer's idea of what is signed is
        // tested as well.
        QVERIFY(f.account->e2e()->verifySignatureCryptographicMessageSyntax(QByteArray::fromBase64(signature), signatureInput(document),
            {E2eFixtures::read(QStringLiteral("alice.crt"))}));

        // Opening the key with alice's private key shows that the users list alone is enough for a
        // member to get at the metadata key.
        const QByteArray key = unwrapFor(f.account, users.first()[QStringLiteral("encryptedMetadataKey")].toString().toUtf8());
        QCOMPARE(key.size(), 16);
        const auto meta = root.value(QStringLiteral("metadata")).toObject();
        // The field holds two base64 parts joined by '|': the encrypted data and the nonce. The
        // second part has to repeat the separate "nonce" member exactly.
        const auto parts = meta.value(QStringLiteral("ciphertext")).toString().toLatin1().split('|');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts.at(1), meta.value(QStringLiteral("nonce")).toString().toLatin1());
        const auto inner = QJsonDocument::fromJson(EncryptionHelper::decryptThenUnGzipData(key, QByteArray::fromBase64(parts.at(0)),
                                                       QByteArray::fromBase64(parts.at(1))))
                               .object();
        QCOMPARE(inner.value(QStringLiteral("counter")).toInt(), 1);
        // The checksum is taken over the 16 raw key bytes, not over their base64 form. A folder
        // with one key so far lists one checksum.
        QCOMPARE(inner.value(QStringLiteral("keyChecksums")).toArray(), QJsonArray{QString::fromLatin1(calcSha256(key))});
        // Files are keyed by their object name on the server; the name in clear exists only inside
        // the encrypted part.
        const auto reportJson = inner.value(QStringLiteral("files")).toObject().value(report.encryptedFilename).toObject();
        QCOMPARE(reportJson.value(QStringLiteral("filename")).toString(), report.originalFilename);
        QCOMPARE(QByteArray::fromBase64(reportJson.value(QStringLiteral("nonce")).toString().toLatin1()), report.initializationVector);
        // Version 2 stores the vector as "nonce"; "initializationVector" is the legacy name and
        // must not appear next to it.
        QVERIFY(!reportJson.contains(QStringLiteral("initializationVector")));
        // A folder entry is just object name to name in clear, with no key or nonce of its own.
        QCOMPARE(inner.value(QStringLiteral("folders")).toObject().value(photos.encryptedFilename).toString(), photos.originalFilename);

        // Writing again: same counter, new nonce, new signature.
        const QByteArray again = metadata->encryptedMetadata();
        const auto againInner = QJsonDocument::fromJson(again).object().value(QStringLiteral("metadata")).toObject();
        QVERIFY(againInner.value(QStringLiteral("nonce")) != meta.value(QStringLiteral("nonce")));
        QVERIFY(metadata->metadataSignature() != signature);

        // Reads the first document with the first signature; the second write changed the metadata
        // object, not these two copies.
        const auto back = readFolder(f.account, document, signature);
        QVERIFY(back->isValid());
        // The document read carries counter 1, so the next write has to carry 2.
        QCOMPARE(back->newCounter(), quint64(2));
        QCOMPARE(back->binaryMetadataKeyForDecryption(), key);
        const auto files = back->files();
        QCOMPARE(files.size(), 2);
        // Files come ahead of folders in the list. With one of each, the positions do not depend
        // on the random object names.
        QCOMPARE(files.at(0).originalFilename, report.originalFilename);
        QCOMPARE(files.at(0).encryptionKey, report.encryptionKey);
        QCOMPARE(files.at(0).authenticationTag, report.authenticationTag);
        QCOMPARE(files.at(1).originalFilename, photos.originalFilename);
        QVERIFY(files.at(1).isDirectory());
        // Only alice is a user of this folder, so her own certificate is the only one trusted.
        QCOMPARE(back->trustedCertificates().size(), 1);
    }

    void entriesAndUsers()
    {
        Fixture f;
        auto metadata = newFolder(f.account);
        const auto first = file(QStringLiteral("a.txt"));
        // Same name in clear as the first entry, but another random object name, which is how the
        // check below tells them apart.
        auto replacement = file(QStringLiteral("a.txt"));
        QVERIFY(metadata->addEncryptedFile(first));
        QVERIFY(metadata->addEncryptedFile(file(QStringLiteral("b.txt"))));
        QVERIFY(metadata->addEncryptedFile(replacement));
        // Adding a name that exists replaces the entry and puts it last: a.txt, b.txt becomes
        // b.txt, a.txt with the new object name, so the count stays at 2.
        QCOMPARE(metadata->files().size(), 2);
        QCOMPARE(metadata->files().last().encryptedFilename, replacement.encryptedFilename);
        QVERIFY(metadata->removeEncryptedFile(QStringLiteral("a.txt")));
        // The return value says whether an entry was found, so a second removal reports false.
        QVERIFY(!metadata->removeEncryptedFile(QStringLiteral("a.txt")));

        // Taken before bob is added, to show that a change of users brings a new key.
        const QByteArray keyBefore = metadata->binaryMetadataKeyForEncryption();
        QVERIFY(metadata->addUser(QStringLiteral("bob"), E2eFixtures::certificate(QStringLiteral("bob")),
            FolderMetadata::CertificateType::SoftwareBrimvaleCertificate));
        // The checksum of the new key is added to the earlier one: 1 becomes 2.
        QCOMPARE(metadata->keyChecksums().size(), 2);
        QVERIFY(metadata->binaryMetadataKeyForEncryption() != keyBefore);
        QVERIFY(!metadata->addUser(QString(), E2eFixtures::certificate(QStringLiteral("bob")),
            FolderMetadata::CertificateType::SoftwareBrimvaleCertificate));
        // Removing an unknown user succeeds and still makes a new key, so the checksums go from 2
        // to 3. That also shows that the refused addUser() with an empty name made none; otherwise
        // there would be 4.
        QVERIFY(metadata->removeUser(QStringLiteral("nobody")));
        QCOMPARE(metadata->keyChecksums().size(), 3);
        // Alice and bob: neither the refused addition nor the removal of an unknown user changed
        // the list.
        QCOMPARE(metadata->folderUsers().size(), 2);

        // Every user gets the newest key.
        const auto bob = otherClient(f, QStringLiteral("bob"), QStringLiteral("bob"));
        const QByteArray key = metadata->binaryMetadataKeyForEncryption();
        QCOMPARE(unwrapFor(bob, metadata->folderUsers().value(QStringLiteral("bob")).encryptedMetadataKey), key);
        QCOMPARE(unwrapFor(f.account, metadata->folderUsers().value(QStringLiteral("alice")).encryptedMetadataKey), key);

        // A nested folder takes its key from the top-level folder and has no users of its own, so
        // adding one is refused.
        auto nested = newFolder(f.account, FolderMetadata::FolderType::Nested);
        QVERIFY(!nested->addUser(QStringLiteral("bob"), E2eFixtures::certificate(QStringLiteral("bob")),
            FolderMetadata::CertificateType::SoftwareBrimvaleCertificate));
    }

    // Only certificates this client already trusts for the folder's users make a
    // signature count: its own, and those cached in the keychain.
    void signatureTrust()
    {
        Fixture f;
        auto metadata = newFolder(f.account);
        QVERIFY(metadata->addEncryptedFile(file(QStringLiteral("a.txt"))));
        const QByteArray document = metadata->encryptedMetadata();
        const QByteArray signature = metadata->metadataSignature();
        // The control case: the same document and signature are accepted when nothing is altered,
        // so the refusals below come from what each of them changes.
        QVERIFY(readFolder(f.account, document, signature)->isValid());

        // No signature, or a signature over other data.
        QVERIFY(!readFolder(f.account, document, QByteArray())->isValid());
        auto changed = QJsonDocument::fromJson(document).object();
        // The version is part of the signed data, so moving from 2.0 to 2.1 makes the old
        // signature wrong although 2.1 is itself a known version.
        changed.insert(QStringLiteral("version"), QStringLiteral("2.1"));
        QVERIFY(!readFolder(f.account, QJsonDocument(changed).toJson(), signature)->isValid());

        // Someone with another certificate in alice's name writes the folder,
        // listing that certificate for alice: the document vouches for itself only.
        const auto mallory = otherClient(f, QStringLiteral("alice"), QStringLiteral("mallory"));
        auto forged = newFolder(mallory);
        // The folder is valid for the client that made it; the refusal below comes from alice's
        // side, which knows another certificate for that name.
        QVERIFY(forged->isValid());
        const QByteArray forgedDocument = forged->encryptedMetadata();
        QVERIFY(!forgedDocument.isEmpty());
        QVERIFY(!readFolder(f.account, forgedDocument, forged->metadataSignature())->isValid());

        // Bob shares a folder with alice and writes its metadata.
        const auto bob = otherClient(f, QStringLiteral("bob"), QStringLiteral("bob"));
        auto shared = newFolder(bob);
        // With alice added, the metadata key is wrapped for her too. The first reads below
        // therefore fail on trust in the signer, not for want of a key.
        QVERIFY(shared->addUser(QStringLiteral("alice"), E2eFixtures::certificate(QStringLiteral("alice")),
            FolderMetadata::CertificateType::SoftwareBrimvaleCertificate));
        QVERIFY(shared->addEncryptedFile(file(QStringLiteral("from-bob.txt"))));
        const QByteArray sharedDocument = shared->encryptedMetadata();
        const QByteArray sharedSignature = shared->metadataSignature();
        // Bob's certificate is not known to alice's client yet.
        QVERIFY(!readFolder(f.account, sharedDocument, sharedSignature)->isValid());
        // Cached for bob it counts; cached for another user it does not.
        cacheCertificate(f.account, QStringLiteral("carol"), QStringLiteral("bob"));
        // Carol is not a user of this folder, so what is cached under her name is not considered,
        // even though it is the very certificate that signed.
        QVERIFY(!readFolder(f.account, sharedDocument, sharedSignature)->isValid());
        cacheCertificate(f.account, QStringLiteral("bob"), QStringLiteral("bob"));
        // The cached certificates stay with the account from here on, so the reads must keep this
        // order: the two refusals come before bob's certificate is stored under his own name.
        const auto read = readFolder(f.account, sharedDocument, sharedSignature);
        QVERIFY(read->isValid());
        QCOMPARE(read->files().first().originalFilename, QStringLiteral("from-bob.txt"));
        // Alice's own certificate and the one cached for bob.
        QCOMPARE(read->trustedCertificates().size(), 2);
    }

    // File drops addressed to this user become ordinary entries on request; those
    // for other users are skipped and do not survive the next write.
    void fileDrops()
    {
        Fixture f;
        auto metadata = newFolder(f.account);
        const QByteArray document = metadata->encryptedMetadata();
        const QByteArray signature = metadata->metadataSignature();

        // Builds one drop: the entry as JSON, compressed and encrypted with a key of its own, and
        // that key wrapped for a single user. With decryptable false, one bit of the encrypted
        // data is flipped after encryption, so the drop looks complete but does not open.
        const auto drop = [&](const QString &user, const QString &name, bool decryptable) {
            const QByteArray key = EncryptionHelper::generateRandom(16);
            const QByteArray nonce = EncryptionHelper::generateRandom(16);
            const QJsonObject entry{{QStringLiteral("filename"), name}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
                {QStringLiteral("key"), QString::fromLatin1(QByteArray(16, 'k').toBase64())},
                {QStringLiteral("nonce"), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==")}, {QStringLiteral("authenticationTag"), QStringLiteral("AAAA")}};
            // Filled in by the call below, so it can be read only after encrypting.
            QByteArray tag;
            QByteArray cipher = EncryptionHelper::gzipThenEncryptData(key, QJsonDocument(entry).toJson(QJsonDocument::Compact), nonce, tag);
            if (!decryptable)
                cipher[0] = char(cipher[0] ^ 1);
            // The key is wrapped with alice's certificate even when the user is bob. A drop for
            // bob is thus skipped because of its "userId", not because the key fails to open.
            return QJsonObject{{QStringLiteral("ciphertext"), QString::fromLatin1(cipher.toBase64())},
                {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
                {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())},
                {QStringLiteral("users"), QJsonArray{QJsonObject{{QStringLiteral("userId"), user},
                                              {QStringLiteral("encryptedFiledropKey"), QString::fromLatin1(wrapFor(f.account, key))}}}}};
        };
        // Adds drops to a document that is already signed. The signature still holds because
        // "filedrop" is left out of the signed data, so someone without a trusted certificate can
        // leave a drop.
        const auto withDrops = [&](const QJsonObject &drops) {
            return QJsonDocument(replaced(QJsonDocument::fromJson(document).object(), QStringLiteral("filedrop"), drops)).toJson();
        };

        // Only for bob: skipped, and gone from the next document.
        auto forBob = readFolder(f.account, withDrops({{QStringLiteral("d1"), drop(QStringLiteral("bob"), QStringLiteral("x.txt"), true)}}), signature);
        QVERIFY(forBob->isValid());
        // A drop counts as present only when it is addressed to this user.
        QVERIFY(!forBob->isFileDropPresent());
        QVERIFY(!QJsonDocument::fromJson(forBob->encryptedMetadata()).object().contains(QStringLiteral("filedrop")));

        auto forAlice = readFolder(f.account, withDrops({{QStringLiteral("d1"), drop(QStringLiteral("alice"), QStringLiteral("dropped.txt"), true)},
                                                  {QStringLiteral("d2"), drop(QStringLiteral("alice"), QStringLiteral("broken.txt"), false)}}),
            signature);
        QVERIFY(forAlice->isValid());
        QVERIFY(forAlice->isFileDropPresent());
        // The second drop does not decrypt: the first is moved, both drops stay.
        QVERIFY(!forAlice->moveFromFileDropToFiles());
        // Of d1 and d2 only d1 opens, so the list grows from 0 to 1 entry. The call still reports
        // false, as one drop failed.
        QCOMPARE(forAlice->files().size(), 1);
        QCOMPARE(forAlice->files().first().originalFilename, QStringLiteral("dropped.txt"));
        // The moved entry keeps the drop's identifier as its object name.
        QCOMPARE(forAlice->files().first().encryptedFilename, QStringLiteral("d1"));
        // Drops are cleared only when all of them have moved, so d1 is for now both an entry and a
        // drop.
        QCOMPARE(forAlice->fileDropEntries().size(), 2);

        auto single = readFolder(f.account, withDrops({{QStringLiteral("d1"), drop(QStringLiteral("alice"), QStringLiteral("dropped.txt"), true)}}), signature);
        QVERIFY(single->moveFromFileDropToFiles());
        QVERIFY(!single->isFileDropPresent());
        QCOMPARE(single->files().first().originalFilename, QStringLiteral("dropped.txt"));
    }

    // Nested folders: no users of their own, the top-level key, and a signature
    // checked against the top-level folder's trusted certificates.
    void nestedFolder()
    {
        Fixture f;
        auto top = newFolder(f.account);
        QVERIFY(!top->encryptedMetadata().isEmpty());
        // Carries the top-level folder's keys and trusted certificates to the nested ones, which
        // list no users of their own.
        const auto info = top->rootEncryptedFolderInfo(QStringLiteral("top"));
        QVERIFY(info.keysSet());

        // Built directly because newFolder() has no parameter for the top-level folder's
        // information. The empty document makes it a new folder, and the key comes from info.
        Metadata nested(new FolderMetadata(f.account, QString(), QByteArray(), info, QByteArray(), FolderMetadata::FolderType::Nested));
        QVERIFY(waitForSetup(*nested));
        QVERIFY(nested->isValid());
        QVERIFY(nested->addEncryptedFile(file(QStringLiteral("inner.txt"))));
        const QByteArray document = nested->encryptedMetadata();
        QVERIFY(!document.isEmpty());
        // Without "users" the document cannot be opened by itself; a reader needs the top-level
        // folder's information as well.
        QVERIFY(!QJsonDocument::fromJson(document).object().contains(QStringLiteral("users")));
        const QByteArray signature = nested->metadataSignature();

        // VersionUndefined repeats the default minimum, only to reach the two parameters after it.
        const auto back = readFolder(f.account, document, signature, FolderMetadata::VersionUndefined, info, FolderMetadata::FolderType::Nested);
        QVERIFY(back->isValid());
        QCOMPARE(back->files().first().originalFilename, QStringLiteral("inner.txt"));
        // Unsigned, or signed by someone the top-level folder does not trust: refused.
        QVERIFY(!readFolder(f.account, document, QByteArray(), FolderMetadata::VersionUndefined, info, FolderMetadata::FolderType::Nested)->isValid());
        const auto mallory = otherClient(f, QStringLiteral("alice"), QStringLiteral("mallory"));
        // Mallory is given the same info and so the same metadata key. The document would decrypt
        // for alice, which leaves the signature as the only thing that tells it apart.
        Metadata forged(new FolderMetadata(mallory, QString(), QByteArray(), info, QByteArray(), FolderMetadata::FolderType::Nested));
        QVERIFY(waitForSetup(*forged));
        QVERIFY(forged->addEncryptedFile(file(QStringLiteral("planted.txt"))));
        const QByteArray forgedDocument = forged->encryptedMetadata();
        QVERIFY(!readFolder(f.account, forgedDocument, forged->metadataSignature(), FolderMetadata::VersionUndefined, info,
            FolderMetadata::FolderType::Nested)->isValid());
    }

    // The legacy writer writes a key that the legacy reader opens; the 1.2
    // checksum binds key, mnemonic and object names.
    void legacyWrittenAndReadBack()
    {
        // The API version of the server decides which version the writer produces.
        Fixture f(QStringLiteral("1.2"));
        auto metadata = newFolder(f.account);
        QVERIFY(metadata->isValid());
        const auto entry = file(QStringLiteral("old.txt"));
        QVERIFY(metadata->addEncryptedFile(entry));
        QVERIFY(metadata->addEncryptedFile(file(QStringLiteral("Dir"), "inode/directory")));
        const QByteArray document = metadata->encryptedMetadata();
        QVERIFY(!document.isEmpty());
        QCOMPARE(metadata->encryptedMetadataVersion(), FolderMetadata::Version1_2);
        // The legacy versions are not signed, so the signature stays empty after a successful
        // write.
        QVERIFY(metadata->metadataSignature().isEmpty());

        const auto back = readFolder(f.account, document, QByteArray());
        QVERIFY(back->isValid());
        QCOMPARE(back->existingMetadataVersion(), FolderMetadata::Version1_2);
        // What the reader unwraps must be the very key the writer used.
        QCOMPARE(back->binaryMetadataKeyForDecryption(), metadata->binaryMetadataKeyForEncryption());
        QCOMPARE(back->files().size(), 2);
        // Entries come back in the order of their object names.
        const auto files = back->files();
        // The object names are random, so the order of entries changes from run to run and they
        // are looked up by name in clear. The name must be in the list, because the iterator is
        // dereferenced without a check against the end.
        const auto byName = [&](const QString &name) {
            return *std::find_if(files.cbegin(), files.cend(), [&](const auto &e) { return e.originalFilename == name; });
        };
        QCOMPARE(byName(QStringLiteral("old.txt")).encryptionKey, entry.encryptionKey);
        QCOMPARE(byName(QStringLiteral("old.txt")).encryptedFilename, entry.encryptedFilename);
        // Written as "inode/directory", read back as "httpd/unix-directory": the older spelling is
        // turned into the one used elsewhere.
        QCOMPARE(byName(QStringLiteral("Dir")).mimetype, QByteArray("httpd/unix-directory"));

        // A wrong checksum: refused for 1.2, accepted for 1.1 (which carries none).
        auto root = QJsonDocument::fromJson(document).object();
        // replaced() works on copies, so root still holds the intact metadata and can be the base
        // for both variants.
        auto meta = replaced(root.value(QStringLiteral("metadata")).toObject(), QStringLiteral("checksum"), QString(64, QLatin1Char('0')));
        QVERIFY(!readFolder(f.account, QJsonDocument(replaced(root, QStringLiteral("metadata"), meta)).toJson(), QByteArray())->isValid());
        // The wrong checksum is still in the document; with the version set to 1.1 the reader does
        // not look at it.
        meta.insert(QStringLiteral("version"), 1.1);
        QVERIFY(readFolder(f.account, QJsonDocument(replaced(root, QStringLiteral("metadata"), meta)).toJson(), QByteArray())->isValid());

        // A legacy document that comes with a signature, or for a folder known to be signed: refused.
        QVERIFY(!readFolder(f.account, document, "c2lnbmF0dXJl")->isValid());
        // The same unsigned document was accepted above without a minimum. With version 2.0 as the
        // minimum it is refused, so a signed folder cannot be swapped for an older, unsigned form.
        QVERIFY(!readFolder(f.account, document, QByteArray(), FolderMetadata::Version2_0)->isValid());

        // A different mnemonic changes the checksum.
        f.account->e2e()->setMnemonic(QStringLiteral("zoo zoo zoo"));
        QVERIFY(!readFolder(f.account, document, QByteArray())->isValid());
        // Back to the fixture's mnemonic with spaces at the end: surrounding white space must not
        // affect the checksum.
        f.account->e2e()->setMnemonic(mnemonic + QStringLiteral("   "));
        QVERIFY(readFolder(f.account, document, QByteArray())->isValid());
    }

    // Version 1.0 takes the key of the last member of "metadataKeys" in text order.
    void versionOneMetadataKeys()
    {
        // In text order "10" comes before "9", because '1' sorts before '9'. The last member is
        // therefore "9", although 10 is the greater number.
        Fixture f(QStringLiteral("1.0"));
        const QByteArray key9 = EncryptionHelper::generateRandom(16);
        const QByteArray key10 = EncryptionHelper::generateRandom(16);
        // This entry is encrypted with key9 alone, so a reader that took key10 could not recover
        // the name nine.txt.
        const QJsonObject inner{{QStringLiteral("key"), QString::fromLatin1(QByteArray(16, 'k').toBase64())},
            {QStringLiteral("filename"), QStringLiteral("nine.txt")}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")}};
        const QJsonObject document{
            {QStringLiteral("metadata"), QJsonObject{{QStringLiteral("version"), 1},
                                             {QStringLiteral("metadataKeys"), QJsonObject{
                                                                                  {QStringLiteral("9"), QString::fromLatin1(wrapFor(f.account, key9.toBase64()))},
                                                                                  {QStringLiteral("10"), QString::fromLatin1(wrapFor(f.account, key10.toBase64()))},
                                                                              }}}},
            {QStringLiteral("files"), QJsonObject{{QStringLiteral("0f0f"), QJsonObject{
                                                                          {QStringLiteral("encrypted"), QString::fromLatin1(EncryptionHelper::encryptStringSymmetric(key9, QJsonDocument(inner).toJson(QJsonDocument::Compact)))},
                                                                          {QStringLiteral("initializationVector"), QStringLiteral("AAAA")},
                                                                          {QStringLiteral("authenticationTag"), QStringLiteral("AAAA")},
                                                                      }}}},
        };
        const auto metadata = readFolder(f.account, QJsonDocument(document).toJson(), QByteArray());
        QVERIFY(metadata->isValid());
        QCOMPARE(metadata->binaryMetadataKeyForDecryption(), key9);
        QCOMPARE(metadata->files().first().originalFilename, QStringLiteral("nine.txt"));
        // The server offers API 1.0 only, so there is nothing newer to move the folder to. The
        // migration test below covers the opposite case.
        QVERIFY(metadata->encryptedMetadataNeedUpdate() == false);
    }

    // A legacy folder read on a server with API 2 is rewritten in version 2 once
    // it has its users.
    void legacyMigratesToVersionTwo()
    {
        Fixture f(QStringLiteral("1.2"));
        auto legacy = newFolder(f.account);
        QVERIFY(legacy->addEncryptedFile(file(QStringLiteral("kept.txt"))));
        const QByteArray document = legacy->encryptedMetadata();

        // Changed only after the legacy document is written, so the same account and keys meet an
        // old document on a newer server.
        setApiVersion(f.account, QStringLiteral("2.0"));
        auto read = readFolder(f.account, document, QByteArray());
        QVERIFY(read->isValid());
        // The document is valid as it stands; the flag only says that it should be written again
        // in the newer version.
        QVERIFY(read->encryptedMetadataNeedUpdate());
        QVERIFY(read->encryptedMetadata().isEmpty()); // no users yet
        // A legacy document has no list of users, so nobody is entered on reading. Version 2 wraps
        // the key for each user, which makes this call necessary before the write.
        QVERIFY(read->addUser(QStringLiteral("alice"), E2eFixtures::certificate(QStringLiteral("alice")),
            FolderMetadata::CertificateType::SoftwareBrimvaleCertificate));
        const QByteArray migrated = read->encryptedMetadata();
        QVERIFY(!migrated.isEmpty());
        // The signature is fetched after the migrated document was written and belongs to that
        // one; the legacy document had none.
        const auto back = readFolder(f.account, migrated, read->metadataSignature());
        QVERIFY(back->isValid());
        QCOMPARE(back->existingMetadataVersion(), FolderMetadata::Version2_0);
        QCOMPARE(back->files().first().originalFilename, QStringLiteral("kept.txt"));
    }

    void noKeyOrNameInTheLog()
    {
        // Turns on every level of these categories, debug included. Messages that are filtered out
        // would never reach the collector and could hide a leak.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.*=true"));
        TestUtils::MessageCollector log;
        QByteArrayList secrets;
        // Both the legacy and the version 2 code run, as each reads and writes keys and names
        // along its own path.
        for (const QString &version : {QStringLiteral("1.2"), QStringLiteral("2.0")}) {
            Fixture f(version);
            auto metadata = newFolder(f.account);
            const auto entry = file(QStringLiteral("secret-plan.txt"));
            QVERIFY(metadata->addEncryptedFile(entry));
            const QByteArray document = metadata->encryptedMetadata();
            // A broken entry makes the reader complain about it.
            auto broken = readFolder(f.account, QByteArray(document).replace("\"files\"", "\"filez\""), metadata->metadataSignature());
            QVERIFY(readFolder(f.account, document, metadata->metadataSignature())->isValid());
            // Keys are looked for in base64, the form in which they are stored. The name is cut to
            // "secret-plan", so it is found with or without its ending.
            secrets << metadata->binaryMetadataKeyForEncryption().toBase64() << entry.encryptionKey.toBase64() << "secret-plan";
        }
        // The filter rules hold for the whole process, so they are reset before the checks, where
        // a failure would leave the function early.
        QLoggingCategory::setFilterRules(QString());
        // With no messages collected the loop below would pass without testing anything.
        QVERIFY(!log.messages().isEmpty());
        for (const auto &message : log.messages()) {
            for (const auto &secret : secrets)
                QVERIFY2(!message.contains(QString::fromLatin1(secret)), qPrintable(message));
        }
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderMetadata)
#include "test_encrypted_folder_metadata.moc"
