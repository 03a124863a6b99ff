// Checksum headers, computation on the thread pool and synchronously, and
// validation of downloads.
#include "common/checksumcalculator.h"
#include "common/checksums.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtCore/QCryptographicHash>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// The QFile closes when it goes out of scope, which flushes the data before the caller gets the
// path. WriteOnly truncates, so writing the same name again replaces the old content.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}
}

// The tests share one temporary directory for the life of the object and keep apart by file name.
// The name "missing" is reserved for a file that must not exist: a test that wrote it would break
// the checks for unreadable files. Tables in the _data slots feed the slot of the same name, once
// per row.
class TestChecksums : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void headers()
    {
        // A header needs both halves; with either one empty the result is empty, not a lone
        // "SHA1:" or ":abc".
        QCOMPARE(makeChecksumHeader("SHA1", ""), QByteArray());
        QCOMPARE(makeChecksumHeader("", "abc"), QByteArray());
        QCOMPARE(makeChecksumHeader("SHA1", "abc"), QByteArray("SHA1:abc"));

        // The outputs start as "old" to show that a failed parse leaves them untouched.
        QByteArray type = "old", checksum = "old";
        QVERIFY(!parseChecksumHeader("nocolon", &type, &checksum));
        QCOMPARE(type, QByteArray("old"));
        QCOMPARE(checksum, QByteArray("old"));
        // A colon is enough for success, so either half may come back empty.
        QVERIFY(parseChecksumHeader("SHA1:", &type, &checksum));
        QCOMPARE(type, QByteArray("SHA1"));
        QVERIFY(checksum.isEmpty());
        QVERIFY(parseChecksumHeader(":abc", &type, &checksum));
        QVERIFY(type.isEmpty());
        QCOMPARE(checksum, QByteArray("abc"));
        // The split is at the first colon: "A:B:C" gives type "A" and checksum "B:C".
        QVERIFY(parseChecksumHeader("A:B:C", &type, &checksum));
        QCOMPARE(type, QByteArray("A"));
        QCOMPARE(checksum, QByteArray("B:C"));
        // An empty header parses successfully and clears both outputs, unlike "nocolon", which has
        // text but no separator.
        QVERIFY(parseChecksumHeader("", &type, &checksum));
        QVERIFY(type.isEmpty() && checksum.isEmpty());

        QCOMPARE(parseChecksumHeaderType("MD5:aa"), QByteArray("MD5"));
        QCOMPARE(parseChecksumHeaderType("MD5"), QByteArray());
        // Empty input yields an empty result here, not the SHA-256 digest of zero bytes.
        QCOMPARE(calcSha256(""), QByteArray());
        QCOMPARE(calcSha256("abc"), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void bestChecksum_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("strongest wins") << QByteArray("MD5:aa SHA1:bb") << QByteArray("SHA1:bb");
        // Types are matched without regard to case, but the entry is returned exactly as the list
        // spells it.
        QTest::newRow("own letter case") << QByteArray("md5:aa sha1:bb") << QByteArray("sha1:bb");
        // An entry ends at a space or at '<', so a list cut straight out of XML does not drag the
        // closing tag along.
        QTest::newRow("ends at <") << QByteArray("ADLER32:1234</checksum>") << QByteArray("ADLER32:1234");
        QTest::newRow("last entry") << QByteArray("MD5:aa SHA256:cc") << QByteArray("SHA256:cc");
        QTest::newRow("sha3 first") << QByteArray("SHA256:cc SHA3-256:dd") << QByteArray("SHA3-256:dd");
        QTest::newRow("unknown") << QByteArray("CRC32:1") << QByteArray();
        QTest::newRow("mixed letter case, strongest after weaker") << QByteArray("Adler32:1 mD5:aa Sha1:bb") << QByteArray("Sha1:bb");
        // "SHA1" without its colon is no entry, so the weaker but complete "MD5:aa" is chosen.
        QTest::newRow("prefix cut at the end") << QByteArray("MD5:aa SHA1") << QByteArray("MD5:aa");
        // Bytes above 0x7f before an entry must not upset the search, and those inside a value
        // must come back unchanged.
        QTest::newRow("other than ASCII around") << QByteArray("n\xc3\xa4me MD5:aa SHA1:\xc3\xa9") << QByteArray("SHA1:\xc3\xa9");
    }
    void bestChecksum()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, expected);
        // The collector has to exist before the call it listens to. A warning is expected just
        // when a list with text yields nothing: "CRC32:1" logs, an empty list stays silent.
        TestUtils::MessageCollector log;
        QCOMPARE(findBestChecksum(list), expected);
        QCOMPARE(log.contains("Failed to parse"), expected.isEmpty() && !list.isEmpty());
    }

    void vectors_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("expected");
        // Adler-32 keeps two sums. For "abc" the first is 1+97+98+99 = 295 (0x127), the second
        // 98+196+295 = 589 (0x24d). Joined they make 024d0127, and the text drops the leading
        // zero.
        QTest::newRow("adler abc") << QByteArray("abc") << QByteArray("Adler32") << QByteArray("24d0127");
        // With no input the sums keep their starting values 1 and 0, which prints as "1".
        QTest::newRow("adler empty") << QByteArray() << QByteArray("Adler32") << QByteArray("1");
        // Both sums are 98 (0x62), so the full value 00620062 is written as "620062".
        QTest::newRow("adler leading zeros") << QByteArray("a") << QByteArray("Adler32") << QByteArray("620062");
        QTest::newRow("sha1 abc") << QByteArray("abc") << QByteArray("SHA1") << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("sha1 empty") << QByteArray() << QByteArray("SHA1") << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("md5 abc") << QByteArray("abc") << QByteArray("MD5") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("sha256 abc") << QByteArray("abc") << QByteArray("SHA256")
                                    << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("sha3-256 abc") << QByteArray("abc") << QByteArray("SHA3-256")
                                      << QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
        // Larger than one chunk.
        QByteArray big(1300000, 'x');
        // The expected digest comes from Qt in a single call, so an error in joining chunks would
        // show as a difference.
        QTest::newRow("sha1 several chunks") << big << QByteArray("SHA1")
                                             << QCryptographicHash::hash(big, QCryptographicHash::Sha1).toHex();
        QTest::newRow("server letter case") << QByteArray("abc") << QByteArray("ADLER32") << QByteArray("24d0127");
        // An empty expected value marks a type that is not supported; vectors() derives several of
        // its checks from that.
        QTest::newRow("unknown type") << QByteArray("abc") << QByteArray("CRC32") << QByteArray();
    }
    // Sends each row through the synchronous calls, the asynchronous object and the stream, which
    // must all agree on the same text.
    void vectors()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, expected);
        // The row's tag serves as the file name, giving each row a file of its own.
        const QString path = writeFile(_dir, QString::fromLatin1(QTest::currentDataTag()), content);
        QCOMPARE(ComputeChecksum::computeNow(path, type), expected);
        QCOMPARE(ComputeChecksum::computeNowOnFile(path, type).isNull(), expected.isEmpty());

        ComputeChecksum compute;
        compute.setChecksumType(type);
        // The spy is connected before start() so that no emission can be missed.
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(path);
        // wait() succeeds only for a signal that arrives while it runs the event loop, so done
        // must not be emitted from inside start().
        QVERIFY(done.wait(30000));
        // The type is reported in the caller's spelling, "ADLER32" for instance, and is empty when
        // nothing could be computed.
        QCOMPARE(done.first().at(0).toByteArray(), expected.isEmpty() ? QByteArray() : type);
        QCOMPARE(done.first().at(1).toByteArray(), expected);

        // Handed over piece by piece while it passes, on the caller's thread or a worker's:
        // the same text, and none for an unknown type.
        for (const bool threaded : {false, true}) {
            // For the SHA1 rows the list names the same type twice, which the stream has to
            // accept.
            ChecksumStream stream({type, "SHA1"}, threaded);
            QCOMPARE(stream.computes(type), !expected.isEmpty());
            // The pieces do not line up with the content's size: 1300000 bytes make 317 full
            // pieces and a last one of 1251. Empty content adds no piece at all and must still
            // give the digest of nothing.
            for (qsizetype at = 0; at < content.size(); at += 4097) {
                stream.add(content.mid(at, 4097));
            }
            QCOMPARE(stream.result(type), expected);
            // SHA1 is correct even when the type beside it is unknown.
            QCOMPARE(stream.result("SHA1"), QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        }
    }

    void missingFileHasNoChecksum()
    {
        QVERIFY(ComputeChecksum::computeNow(_dir.filePath("missing"), "SHA1").isNull());
        QCOMPARE(LodixChecksumHook::hook(QFile::encodeName(_dir.filePath("missing")), "SHA1:x", nullptr), QByteArray());
        const QString path = writeFile(_dir, "hooked", "abc");
        // The hook takes only the type from the header it is given; "whatever" is ignored and the
        // computed value takes its place.
        QCOMPARE(LodixChecksumHook::hook(path.toUtf8(), "Adler32:whatever", nullptr), QByteArray("Adler32:24d0127"));
        QCOMPARE(LodixChecksumHook::hook(path.toUtf8(), "nocolon", nullptr), QByteArray());
    }

    void validation_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("reason"); // -1: validated
        QTest::addColumn<QString>("text");
        QTest::newRow("matches") << "abc" << QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d") << -1 << "";
        QTest::newRow("server upper-case type") << "abc" << QByteArray("ADLER32:24d0127") << -1 << "";
        QTest::newRow("server lower-case type") << "abc" << QByteArray("sha1:a9993e364706816aba3e25717850c26c9cd0d89d") << -1 << "";
        // Only the type is compared without regard to case. The digest must match in case too, so
        // this correct value in capitals counts as a mismatch.
        QTest::newRow("upper-case digest") << "abc" << QByteArray("SHA1:A9993E364706816ABA3E25717850C26C9CD0D89D")
                                           << int(ValidateChecksumHeader::ChecksumMismatch) << "does not match its checksum; it was discarded";
        QTest::newRow("unknown type") << "abc" << QByteArray("CRC32:1") << int(ValidateChecksumHeader::ChecksumTypeUnknown)
                                      << "unknown checksum type \"CRC32\"";
        QTest::newRow("unreadable file") << "missing" << QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d")
                                         << int(ValidateChecksumHeader::ChecksumFileUnreadable) << "could not be read";
    }
    void validation()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, header);
        QFETCH(int, reason);
        QFETCH(QString, text);
        // Written again for each row, while the row for an unreadable file points at "missing"
        // instead.
        writeFile(_dir, "abc", "abc");
        ValidateChecksumHeader validator;
        QSignalSpy ok(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        validator.start(_dir.filePath(file), header);
        // With a header that has both halves, neither signal may fire inside start(); the result
        // comes once the event loop runs.
        QVERIFY(ok.isEmpty() && failed.isEmpty());
        // Adding both counts ends the wait on either outcome, so a wrong outcome fails below at
        // once and not after 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(ok.size() + failed.size(), 1, 30000);
        if (reason < 0) {
            QCOMPARE(ok.size(), 1);
            // The second argument carries the checksum without its type, that is, the text after
            // the first colon.
            QCOMPARE(ok.first().at(1).toByteArray(), header.mid(header.indexOf(':') + 1));
        } else {
            QCOMPARE(failed.size(), 1);
            QVERIFY2(failed.first().at(0).toString().contains(text), qPrintable(failed.first().at(0).toString()));
            QCOMPARE(failed.first().at(3).value<ValidateChecksumHeader::FailureReason>(), ValidateChecksumHeader::FailureReason(reason));
        }
    }

    // The spies are read straight after start() with no event loop in between, so both outcomes
    // must be emitted synchronously.
    void validationSettledAtOnce()
    {
        ValidateChecksumHeader validator;
        QSignalSpy ok(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        // No header means there is nothing to compare with, and it counts as validated even though
        // the file does not exist.
        validator.start(_dir.filePath("missing"), QByteArray());
        QCOMPARE(ok.size(), 1);
        QVERIFY(ok.first().at(0).toByteArray().isEmpty());
        validator.start(_dir.filePath("missing"), "nocolon");
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(0).toString(), QStringLiteral("The checksum header is malformed."));
        QCOMPARE(failed.first().at(3).value<ValidateChecksumHeader::FailureReason>(), ValidateChecksumHeader::ChecksumHeaderMalformed);
    }

    void environmentSwitches_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("none") << QString() << QByteArray("now=24d0127\nhook=Adler32:24d0127\nupload=1\nasync=24d0127\n");
        // This switch empties the results of "now" and "hook", while "async" still computes.
        QTest::newRow("computations off") << "FERROW_DISABLE_CHECKSUM_COMPUTATIONS"
                                          << QByteArray("now=\nhook=\nupload=1\nasync=24d0127\n");
        QTest::newRow("upload off") << "FERROW_DISABLE_CHECKSUM_UPLOAD" << QByteArray("now=24d0127\nhook=Adler32:24d0127\nupload=0\nasync=24d0127\n");
    }
    void environmentSwitches()
    {
        QFETCH(QString, variable);
        QFETCH(QByteArray, output);
        const QString path = writeFile(_dir, "switches", "abc");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both variables are removed first, because a value inherited from the tester's shell
        // would change the expected output.
        env.remove("FERROW_DISABLE_CHECKSUM_COMPUTATIONS");
        env.remove("FERROW_DISABLE_CHECKSUM_UPLOAD");
        if (!variable.isEmpty())
            env.insert(variable, "1");
        QProcess helper;
        helper.setProcessEnvironment(env);
        // A separate process gets the changed environment from its very start, and this one keeps
        // its own.
        helper.start(TestUtils::binaryDir() + "/tests/checksum_switch_helper", {path});
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.readAllStandardOutput(), output);
    }

    void destroyedWhileComputing()
    {
        // Destroying the computer right after start waits for its task and emits nothing.
        const QString path = writeFile(_dir, "big", QByteArray(5 * 1024 * 1024, 'y'));
        auto *compute = new ComputeChecksum;
        compute->setChecksumType("SHA256");
        // The spy keeps its own list of emissions, so it can still be read after the sender is
        // deleted.
        QSignalSpy done(compute, &ComputeChecksum::done);
        compute->start(path);
        delete compute;
        QCOMPARE(done.size(), 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestChecksums)
#include "test_checksums.moc"
