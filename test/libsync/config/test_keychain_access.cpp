// The sync library's keychain jobs, carried out by the plug-in over the test
// session's real gnome-keyring: entries stay in the form QtKeychain itself
// reads and writes, results and error texts are QtKeychain's, a job deleted
// before it ran is not carried out, and a plug-in that is missing or broken is
// reported in the job's error rather than passed over.

#include "libsync/config/keychainaccess.h"
#include "testutils/keychain.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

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

    void unusablePluginIsReported_data()
    {
        QTest::addColumn<QByteArray>("pluginContent");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not installed") << QByteArray() << QStringLiteral("is not installed");
        QTest::newRow("not a library") << QByteArray("not an ELF file") << QStringLiteral("could not be loaded");
    }

    void unusablePluginIsReported()
    {
        QFETCH(QByteArray, pluginContent);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        if (!pluginContent.isNull()) {
            QFile file(folder.filePath(KeychainAccess::pluginName() + QStringLiteral(".so")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(pluginContent);
        }
        QString whyNot;
        QCOMPARE(KeychainAccess::loadBackend({folder.path()}, &whyNot), nullptr);
        QVERIFY2(whyNot.contains(expected), qPrintable(whyNot));
        QVERIFY2(whyNot.contains(KeychainAccess::pluginName()), qPrintable(whyNot));
    }

    // A copy of the sync library in a folder without the plug-in: the jobs of
    // a process that uses it fail, later, with a text saying what is missing.
    void jobsFailWithoutThePlugin()
    {
        if (qEnvironmentVariableIsSet("KEYCHAIN_ACCESS_CHILD")) {
            KeychainAccess::ReadPasswordJob read(service);
            read.setKey(QStringLiteral("absent"));
            run(read);
            printf("error %d: %s\n", int(read.error()), qPrintable(read.errorString()));
            return;
        }
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString library = QStringLiteral("libhalvik-reziviror.so");
        QVERIFY(QFile::copy(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/") + library, folder.filePath(library)));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KEYCHAIN_ACCESS_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), folder.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("jobsFailWithoutThePlugin")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(child.exitCode() == 0, out.constData());
        const QByteArray expected = "error " + QByteArray::number(int(QKeychain::NoBackendAvailable)) + ": The keychain cannot be used: its plug-in "
            + KeychainAccess::pluginName().toUtf8() + " is not installed (looked in " + folder.path().toUtf8();
        QVERIFY2(out.contains(expected), out.constData());
    }

    void pluginIsFoundBesideTheLibrary()
    {
        // The tests run from bin/tests, away from the plug-in: the library's own folder is searched first.
        const QStringList paths = KeychainAccess::pluginSearchPaths();
        QVERIFY(!paths.isEmpty());
        QCOMPARE(QDir(paths.first()).canonicalPath(), QDir(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin")).canonicalPath());
        QString whyNot;
        QVERIFY2(KeychainAccess::loadBackend(paths, &whyNot), qPrintable(whyNot));
    }
};

QTEST_GUILESS_MAIN(TestKeychainAccess)
#include "test_keychain_access.moc"
