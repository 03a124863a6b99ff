// The mnemonic's word list and the mnemonic of a new identity.

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/wordlist.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

// Checks the random word draws behind the mnemonic, then the mnemonic an identity makes for
// itself. The tests on WordList work from the whole list down to one index: the full draw is
// compared with a packaged word list, and fixed bytes make the random index predictable. The last
// test joins the parts, taking an identity from uninitialised to able to encrypt and counting the
// signals sent on the way.
class TestMnemonicWords : public QObject
{
    Q_OBJECT

private slots:
    void drawsDistinctWordsOfTheList()
    {
        QVERIFY(WordList::getRandomWords(0).isEmpty());

        // Drawing the whole list gives every word once; it is the BIP-39 English list.
        const auto all = WordList::getRandomWords(2048);
        QCOMPARE(all.size(), 2048);
        QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), 2048);
        auto sorted = all;
        sorted.sort();
        QCOMPARE(sorted.first(), QStringLiteral("abandon"));
        QCOMPARE(sorted.last(), QStringLiteral("zoo"));
        QFile packaged(QStringLiteral("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt"));
        QVERIFY(packaged.open(QIODevice::ReadOnly));
        const auto packagedWords = QString::fromLatin1(packaged.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(sorted, packagedWords);
        // A shuffled draw would match the sorted list with a chance of 1 in 2048 factorial, so
        // this cannot fail by luck.
        QVERIFY(all != sorted); // drawn in random order

        const auto twelve = WordList::getRandomWords(12);
        QCOMPARE(twelve.size(), 12);
        QCOMPARE(QSet<QString>(twelve.begin(), twelve.end()).size(), 12);
        for (const auto &word : twelve)
            QVERIFY(packagedWords.contains(word));
    }

    void countsOutsideTheListGiveNothing()
    {
        QVERIFY(WordList::getRandomWords(-1).isEmpty());
        // One more than the list holds: distinct words cannot fill the request, so the answer is
        // empty rather than 2048 words.
        QVERIFY(WordList::getRandomWords(2049).isEmpty());
    }

    void unifiedString()
    {
        QCOMPARE(WordList::getUnifiedString({QStringLiteral("abandon"), QStringLiteral("ability")}), QStringLiteral("abandonability"));
        QCOMPARE(WordList::getUnifiedString({}), QString());
    }

    void indexFromRandomBytes()
    {
        const unsigned char bytes[8] = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
        // The last four bytes read big-endian are 0x12345678, and modulo 2048 keeps the low 11
        // bits, 0x678.
        QCOMPARE(WordList::indexBelowFromBytes(bytes, 2048), 0x678);
        const unsigned char high[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        QCOMPARE(WordList::indexBelowFromBytes(high, 2048), 2047);
        // 0xffffffff is 4294967295, so the index is 295. Taking all eight bytes as one number
        // would give 615.
        QCOMPARE(WordList::indexBelowFromBytes(high, 1000), int(0xffffffffu % 1000));
    }

    void newMnemonic()
    {
        ClientSideEncryption identity;
        QSignalSpy encryptChanged(&identity, &ClientSideEncryption::canEncryptChanged);
        QSignalSpy decryptChanged(&identity, &ClientSideEncryption::canDecryptChanged);
        QVERIFY(!identity.isInitialized());
        identity.generateMnemonic();
        const auto mnemonic = identity.getMnemonic();
        QVERIFY2(QRegularExpression(QStringLiteral("^[a-z]+( [a-z]+){11}$")).match(mnemonic).hasMatch(), qPrintable(mnemonic));
        const auto words = mnemonic.split(u' ');
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), 12);
        QCOMPARE(encryptChanged.size(), 1);
        QCOMPARE(decryptChanged.size(), 1);
        QVERIFY(identity.isInitialized());
        QVERIFY(identity.canEncrypt());

        identity.setMnemonic(mnemonic);
        // Setting the mnemonic already held must not signal again, so the count stays at 1.
        QCOMPARE(encryptChanged.size(), 1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestMnemonicWords)
#include "test_mnemonic_words.moc"
