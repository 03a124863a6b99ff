// The sync library's keychain jobs over the test session's real gnome-keyring:
// entries stay in the form QtKeychain itself reads and writes, results and
// error texts are QtKeychain's, and a job deleted before it ran is not carried
// out.

#include "libsync/config/keychainaccess.h"
#include "testutils/keychain.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {

const QString service = QStringLiteral("HalvikVudavKeychainAccessTest");

// Runs a job of the library to its end; the job is kept for its results.
template <typename JobType>
void run(JobType &job)
{
    job.setAutoDelete(false);
    QSignalSpy finished(&job, &KeychainAccess::Job::finished);
    job.start();
    // Never from within start(), as QtKeychain's own jobs.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);
}

}

class TestKeychainAccess : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        for (const auto &key : {QStringLiteral("text"), QStringLiteral("binary"), QStringLiteral("dropped"), QStringLiteral("absent")})
            TestUtils::Keychain::remove(key, service);
    }

    // Both directions: an entry the library writes reads back byte for byte
    // through QtKeychain directly, and one QtKeychain wrote through the library.
    void entriesKeepQtKeychainsForm_data()
    {
        QTest::addColumn<bool>("asText");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("text") << true << QStringLiteral("pässwörd ✓").toUtf8();
        QTest::newRow("binary") << false << QByteArray("\x00\x01\xff-----BEGIN", 13);
    }

    void entriesKeepQtKeychainsForm()
    {
        QFETCH(bool, asText);
        QFETCH(QByteArray, value);
        const QString key = QString::fromLatin1(QTest::currentDataTag());

        KeychainAccess::WritePasswordJob write(service);
        write.setKey(key);
        if (asText)
            write.setTextData(QString::fromUtf8(value));
        else
            write.setBinaryData(value);
        run(write);
        QCOMPARE(write.error(), QKeychain::NoError);

        QByteArray stored;
        QCOMPARE(TestUtils::Keychain::read(key, &stored, service), QKeychain::NoError);
        QCOMPARE(stored, value);

        KeychainAccess::DeletePasswordJob remove(service);
        remove.setKey(key);
        run(remove);
        QCOMPARE(remove.error(), QKeychain::NoError);
        QCOMPARE(TestUtils::Keychain::read(key, nullptr, service), QKeychain::EntryNotFound);

        QCOMPARE(TestUtils::Keychain::write(key, value + "2", service), QKeychain::NoError);
        KeychainAccess::ReadPasswordJob read(service);
        read.setKey(key);
        run(read);
        QCOMPARE(read.error(), QKeychain::NoError);
        QCOMPARE(read.binaryData(), value + "2");
        QCOMPARE(read.textData(), QString::fromUtf8(value + "2"));
    }

    void missingEntryReportsAsQtKeychainDoes()
    {
        QKeychain::ReadPasswordJob direct(service);
        direct.setKey(QStringLiteral("absent"));
        QCOMPARE(TestUtils::Keychain::run(direct), QKeychain::EntryNotFound);

        KeychainAccess::ReadPasswordJob read(service);
        read.setKey(QStringLiteral("absent"));
        run(read);
        QCOMPARE(read.error(), QKeychain::EntryNotFound);
        QCOMPARE(read.errorString(), direct.errorString());
        QVERIFY(read.binaryData().isEmpty());
    }

    void jobDeletedBeforeItRanIsNotCarriedOut()
    {
        auto *dropped = new KeychainAccess::WritePasswordJob(service);
        dropped->setKey(QStringLiteral("dropped"));
        dropped->setBinaryData("never stored");
        dropped->start();
        delete dropped;

        // Jobs run one after the other: once this one is done, the dropped one had its turn.
        KeychainAccess::WritePasswordJob after(service);
        after.setKey(QStringLiteral("text"));
        after.setTextData(QStringLiteral("stored"));
        run(after);
        QCOMPARE(after.error(), QKeychain::NoError);
        QCOMPARE(TestUtils::Keychain::read(QStringLiteral("dropped"), nullptr, service), QKeychain::EntryNotFound);
    }

    void autoDeletedJobDeletesItselfAfterFinished()
    {
        auto *read = new KeychainAccess::ReadPasswordJob(service);
        read->setKey(QStringLiteral("absent"));
        QPointer<KeychainAccess::ReadPasswordJob> alive(read);
        QSignalSpy finished(read, &KeychainAccess::Job::finished);
        read->start();
        QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 30000);
        QCOMPARE(finished.count(), 1);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestKeychainAccess)
#include "test_keychain_access.moc"
