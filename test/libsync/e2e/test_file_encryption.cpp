// AES-128-GCM content encryption: files, buffers, gzip and the streaming decryptor,
// against vectors of an independent implementation.

#include "libsync/e2e/encryptionhelper.h"

#include "testutils/e2efixtures.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// The sequence is fixed, so digests of it can be compared with stored vectors. It starts 3, 10, 17
// and wraps at i = 37, where 262 % 256 gives 6; a shorter pattern is a prefix of a longer one.
QByteArray pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) % 256);
    return data;
}

// Returns lower-case hex, as toHex produces it, so the digests in the fixtures have to be lower
// case as well.
QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The marker keeps a file that cannot be opened apart from an empty one. Without it, the zero-size
// round trip would also pass if no decrypted file had been created.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One key and IV serve all the tests, because GCM output is repeatable only for a fixed pair and
// the vectors need that. Real content must never reuse a pair. Both are namespace-scope constants,
// so the fixtures are read before any test function runs.
const QByteArray key = E2eFixtures::hexVector(QStringLiteral("file.key"));
const QByteArray iv = E2eFixtures::hexVector(QStringLiteral("file.iv"));
}

// The slots cover three ways into the same format, which is the ciphertext followed by a 16-byte
// tag: whole files, buffers in memory, and a decryptor fed in chunks. Each test builds its own
// directory and objects, so the slots do not depend on their order. A slot ending in _data
// supplies the rows for the slot of the same name.
class TestFileEncryption : public QObject
{
    Q_OBJECT

private slots:
    void fileEncryptionMatchesTheVector()
    {
        QTemporaryDir dir;
        const auto plain = pattern(2500);
        // Checks the generator before anything is encrypted, so that a changed pattern is reported
        // here and not as a cipher mismatch further down.
        QCOMPARE(sha256Hex(plain), E2eFixtures::vector(QStringLiteral("file.plain_sha256")));
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("plain")), plain));

        QFile input(dir.filePath(QStringLiteral("plain")));
        QFile output(dir.filePath(QStringLiteral("encrypted")));
        QByteArray tag;
        // Both devices are passed in unopened; the helper opens them itself. The tag comes back
        // separately in addition to being appended to the output.
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &input, &output, tag));
        const auto encrypted = readFile(output.fileName());
        // GCM does not pad, so the length grows by the tag alone: 2500 bytes become 2516.
        QCOMPARE(encrypted.size(), plain.size() + 16);
        QCOMPARE(sha256Hex(encrypted), E2eFixtures::vector(QStringLiteral("file.encrypted_sha256")));
        QCOMPARE(tag.toHex(), E2eFixtures::vector(QStringLiteral("file.tag")));
        // The helper also has to close what it opened. The tests read the result back through a
        // second QFile on the same path, which would miss data still buffered in an open one.
        QVERIFY(!input.isOpen() && !output.isOpen());
    }

    // The sizes sit on and around multiples of 1024, where a loop that reads in blocks is most
    // likely to go wrong: no data at all, a partial block, exact blocks, and 3000 = 2 * 1024 +
    // 952.
    void fileRoundTrips_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("one byte") << 1;
        QTest::newRow("one block") << 1024;
        QTest::newRow("three blocks") << 3072;
        QTest::newRow("not a multiple of the block") << 3000;
    }

    void fileRoundTrips()
    {
        QFETCH(int, size);
        QTemporaryDir dir;
        const auto plain = pattern(size);
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("plain")), plain));
        QFile input(dir.filePath(QStringLiteral("plain")));
        // This object is first the output of the encryption and then the input of the decryption,
        // so it is opened twice, in different modes.
        QFile encrypted(dir.filePath(QStringLiteral("encrypted")));
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &input, &encrypted, tag));
        QCOMPARE(readFile(encrypted.fileName()).size(), size + 16);
        if (size == 0)
            QCOMPARE(readFile(encrypted.fileName()).toHex(), E2eFixtures::vector(QStringLiteral("empty.encrypted")));

        QFile decrypted(dir.filePath(QStringLiteral("decrypted")));
        QVERIFY(EncryptionHelper::fileDecryption(key, iv, &encrypted, &decrypted));
        QCOMPARE(readFile(decrypted.fileName()), plain);
    }

    // The encrypted file has 2516 bytes: indexes 0 to 2499 are ciphertext and 2500 to 2515 are the
    // tag. Index 2400 lies beyond 2 * 1024 = 2048, so earlier blocks have already been processed
    // when the damaged byte is reached.
    void tamperedFileLeavesTheTargetAlone_data()
    {
        QTest::addColumn<int>("index");
        QTest::newRow("first ciphertext byte") << 0;
        QTest::newRow("ciphertext byte of the last block") << 2400;
        QTest::newRow("tag byte") << 2510;
    }

    void tamperedFileLeavesTheTargetAlone()
    {
        QFETCH(int, index);
        QTemporaryDir dir;
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("plain")), pattern(2500)));
        QFile input(dir.filePath(QStringLiteral("plain")));
        QFile encrypted(dir.filePath(QStringLiteral("encrypted")));
        QByteArray tag;
        QVERIFY(EncryptionHelper::fileEncryption(key, iv, &input, &encrypted, tag));
        auto content = readFile(encrypted.fileName());
        // An XOR with a non-zero mask always changes the byte and keeps the length, so the refusal
        // has to come from authentication and not from a size check.
        content[index] = char(content.at(index) ^ 0x80);
        QVERIFY(TestUtils::writeFile(encrypted.fileName(), content));

        // An older version of the file at the target stays as it was: no unauthenticated
        // plaintext is ever written under its name.
        const QString targetPath = dir.filePath(QStringLiteral("target"));
        QVERIFY(TestUtils::writeFile(targetPath, "previous content"));
        QFile target(targetPath);
        // The collector has to exist before the call whose messages it is asked about.
        TestUtils::MessageCollector messages;
        QVERIFY(!EncryptionHelper::fileDecryption(key, iv, &encrypted, &target));
        QVERIFY(messages.contains(QStringLiteral("Could finalize decryption")));
        QCOMPARE(readFile(targetPath), QByteArray("previous content"));
        // The three files are plain, encrypted and target. A temporary file left behind by the
        // failed decryption under a visible name would be the fourth.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 3);
    }

    void devicesThatDoNotOpenFail()
    {
        QTemporaryDir dir;
        // No file is created at this path, so opening it for reading fails in both directions.
        QFile missing(dir.filePath(QStringLiteral("missing")));
        QFile output(dir.filePath(QStringLiteral("out")));
        QByteArray tag;
        QVERIFY(!EncryptionHelper::fileEncryption(key, iv, &missing, &output, tag));
        QVERIFY(!EncryptionHelper::fileDecryption(key, iv, &missing, &output));

        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("plain")), "data"));
        QFile input(dir.filePath(QStringLiteral("plain")));
        // Opening a file for writing does not create its parent folders, so this output cannot be
        // opened even though the input exists.
        QFile unwritable(dir.filePath(QStringLiteral("no/such/folder/out")));
        QVERIFY(!EncryptionHelper::fileEncryption(key, iv, &input, &unwritable, tag));
        QVERIFY(!EncryptionHelper::fileDecryption(key, iv, &input, &unwritable));
    }

    void buffers()
    {
        const auto plain = pattern(2500);
        QByteArray encrypted;
        QByteArray tag;
        QVERIFY(EncryptionHelper::dataEncryption(key, iv, plain, encrypted, tag));
        // The digest is the one used for the file variant, which ties both implementations to the
        // same bytes for the same input.
        QCOMPARE(sha256Hex(encrypted), E2eFixtures::vector(QStringLiteral("file.encrypted_sha256")));
        QCOMPARE(encrypted.right(16), tag);

        // The old content shows that a successful call replaces the output and does not append to
        // it.
        QByteArray decrypted("stale");
        QVERIFY(EncryptionHelper::dataDecryption(key, iv, encrypted, decrypted));
        QCOMPARE(decrypted, plain);

        // A failed check hands out nothing of the plaintext.
        encrypted[10] = char(encrypted.at(10) ^ 1);
        // After a refusal the output must keep its previous value; even clearing it would fail the
        // comparison.
        QByteArray refused("untouched");
        QVERIFY(!EncryptionHelper::dataDecryption(key, iv, encrypted, refused));
        QCOMPARE(refused, QByteArray("untouched"));

        // Empty data encrypts to the tag alone; an input of at most 16 bytes has nothing to decrypt.
        QByteArray emptyEncrypted;
        QVERIFY(EncryptionHelper::dataEncryption(key, iv, QByteArray(), emptyEncrypted, tag));
        QCOMPARE(emptyEncrypted.toHex(), E2eFixtures::vector(QStringLiteral("empty.encrypted")));
        QByteArray emptyDecrypted;
        // Sixteen bytes, the bare tag, are valid input and give success with an empty result,
        // whereas the zero-length input below returns false. Callers must look at the return
        // value, not at whether the output is empty.
        QVERIFY(EncryptionHelper::dataDecryption(key, iv, emptyEncrypted, emptyDecrypted));
        QVERIFY(emptyDecrypted.isEmpty());
        QVERIFY(!EncryptionHelper::dataDecryption(key, iv, QByteArray(), emptyDecrypted));

        // Keys shorter than the cipher's and empty IVs are refused, not read past their end.
        QVERIFY(!EncryptionHelper::dataEncryption(QByteArray(), iv, plain, encrypted, tag));
        // AES-128 needs 16 key bytes, and this key has 8.
        QVERIFY(!EncryptionHelper::dataEncryption(key.left(8), iv, plain, encrypted, tag));
        QVERIFY(!EncryptionHelper::dataEncryption(key, QByteArray(), plain, encrypted, tag));
        QVERIFY(!EncryptionHelper::dataDecryption(key.left(8), iv, emptyEncrypted, emptyDecrypted));
        // A constructor cannot return a failure, so the decryptor reports a bad key through
        // isInitialized.
        QVERIFY(!EncryptionHelper::StreamingDecryptor(key.left(8), iv, 116).isInitialized());
    }

    void gzipThenEncrypt()
    {
        // Twenty copies of a 41-byte text make 820 bytes of very repetitive data, so that the
        // compressed result stays smaller than the input even with the 16-byte tag added.
        const QByteArray metadata = QByteArray(R"({"metadata":{"version":"2.0"},"users":[]})").repeated(20);
        QByteArray tag;
        // The data comes before the IV here, while dataEncryption takes the IV first. All three
        // are QByteArray, so swapped arguments would still compile.
        const auto encrypted = EncryptionHelper::gzipThenEncryptData(key, metadata, iv, tag);
        QVERIFY(!encrypted.isEmpty());
        QVERIFY(encrypted.size() < metadata.size());
        QCOMPARE(encrypted.right(16), tag);
        QCOMPARE(EncryptionHelper::decryptThenUnGzipData(key, encrypted, iv), metadata);

        // The inner layer is a gzip stream: decrypting alone shows its magic bytes.
        QByteArray gzip;
        QVERIFY(EncryptionHelper::dataDecryption(key, iv, encrypted, gzip));
        QVERIFY(gzip.startsWith("\x1f\x8b"));

        // A failure is reported as an empty array, since this function has no separate success
        // flag.
        QByteArray damaged = encrypted;
        damaged[0] = char(damaged.at(0) ^ 1);
        QCOMPARE(EncryptionHelper::decryptThenUnGzipData(key, damaged, iv), QByteArray());
    }

    // Every row adds up to 116 encrypted and 100 plain bytes. In the last row, 86 bytes are 70 of
    // ciphertext plus the 16 of the tag; in the first, the final chunk holds only the tag and
    // yields nothing.
    void streamingDecryptor_data()
    {
        QTest::addColumn<QList<int>>("chunks");
        QTest::addColumn<QList<int>>("plainSizes");
        QTest::newRow("50, 50, then the tag") << QList<int>{50, 50, 16} << QList<int>{50, 50, 0};
        QTest::newRow("one chunk") << QList<int>{116} << QList<int>{100};
        QTest::newRow("the tag with the last bytes") << QList<int>{30, 86} << QList<int>{30, 70};
    }

    void streamingDecryptor()
    {
        QFETCH(QList<int>, chunks);
        QFETCH(QList<int>, plainSizes);
        const auto encrypted = E2eFixtures::hexVector(QStringLiteral("stream.encrypted"));
        QCOMPARE(encrypted.size(), 116);
        // The total includes the tag. The decryptor needs it up front to know where the ciphertext
        // ends: 116 - 16 = 100.
        EncryptionHelper::StreamingDecryptor decryptor(key, iv, quint64(encrypted.size()));
        QVERIFY(decryptor.isInitialized());
        QByteArray plain;
        int offset = 0;
        for (int i = 0; i < chunks.size(); ++i) {
            const auto part = decryptor.chunkDecryption(encrypted.constData() + offset, quint64(chunks.at(i)));
            QCOMPARE(part.size(), plainSizes.at(i));
            plain += part;
            offset += chunks.at(i);
            // Finished means that the tag was checked, not that all plaintext is out. In the first
            // row the 100 bytes are complete after the second chunk, yet the stream finishes only
            // with the third.
            QCOMPARE(decryptor.isFinished(), i == chunks.size() - 1);
        }
        QByteArray expected(100, '\0');
        for (int i = 0; i < 100; ++i)
            expected[i] = char(i);
        QCOMPARE(plain, expected);

        // All 116 bytes are used up by now, so even one more byte is beyond the announced total.
        TestUtils::MessageCollector messages;
        QVERIFY(decryptor.chunkDecryption(encrypted.constData(), 1).isEmpty());
        QVERIFY(messages.contains(QStringLiteral("Decryption failed. Chunk is out of range!")));
    }

    void streamingDecryptorRefusals()
    {
        const auto encrypted = E2eFixtures::hexVector(QStringLiteral("stream.encrypted"));
        TestUtils::MessageCollector messages;

        // Each tuple spoils one argument and keeps the others valid: an empty key, an empty IV, a
        // total size of zero.
        for (const auto &[k, i, size] : {std::tuple{QByteArray(), iv, quint64(116)}, std::tuple{key, QByteArray(), quint64(116)},
                 std::tuple{key, iv, quint64(0)}}) {
            EncryptionHelper::StreamingDecryptor notReady(k, i, size);
            QVERIFY(!notReady.isInitialized());
            QVERIFY(notReady.chunkDecryption(encrypted.constData(), 16).isEmpty());
        }
        QVERIFY(messages.contains(QStringLiteral("Decryption failed. Decryptor is not initialized!")));

        // The refused calls below share this decryptor and must not advance it: the later 100-byte
        // chunk starts at the beginning of the stream and still has to decrypt in full.
        EncryptionHelper::StreamingDecryptor decryptor(key, iv, 116);
        QVERIFY(decryptor.chunkDecryption(nullptr, 10).isEmpty());
        QVERIFY(decryptor.chunkDecryption(encrypted.constData(), 0).isEmpty());
        // A chunk ending inside the tag would leave the final call without the whole tag.
        QVERIFY(decryptor.chunkDecryption(encrypted.constData(), 106).isEmpty());
        QVERIFY(messages.contains(QStringLiteral("Decryption failed. e2EeTag is missing!")));
        // A final chunk shorter than the tag.
        QCOMPARE(decryptor.chunkDecryption(encrypted.constData(), 100).size(), 100);
        // Sixteen bytes remain at this point and only 10 are offered, so the tag cannot be
        // checked.
        QVERIFY(decryptor.chunkDecryption(encrypted.constData() + 100, 10).isEmpty());

        // A damaged tag: the last call fails and the stream is never finished.
        QByteArray damaged = encrypted;
        damaged[115] = char(damaged.at(115) ^ 1);
        EncryptionHelper::StreamingDecryptor second(key, iv, 116);
        // Plaintext is handed out before the tag has been seen, so a caller must not rely on it
        // until isFinished returns true.
        QCOMPARE(second.chunkDecryption(damaged.constData(), 100).size(), 100);
        QVERIFY(second.chunkDecryption(damaged.constData() + 100, 16).isEmpty());
        QVERIFY(!second.isFinished());
        QVERIFY(messages.contains(QStringLiteral("Could finalize decryption")));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included after it in
// this same file.
HALVIK_TEST_GUILESS_MAIN(TestFileEncryption)
#include "test_file_encryption.moc"
