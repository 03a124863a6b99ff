// The temporary files a run writes beside the user's files (a download's partial data, an
// encrypted upload's ciphertext) and what a crash leaves of them: the next run removes what the
// journal names as its own, resumes the download it can, and keeps every file it did not make,
// however much it looks like one of its own.

#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/encrypted/propagateuploadencrypted.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace SyncTest;

namespace {

const QString secretCopies = QStringLiteral(".a.txt.~??????");

struct CrashFixture : EncryptedSyncFixture
{
    qint64 serverNow = 1'000'000;

    CrashFixture() { api.setClock([this] { return serverNow; }); }

    QStringList hidden(const QString &folder, const QString &pattern) const
    {
        return QDir(local(folder)).entryList({pattern}, QDir::Files | QDir::Hidden);
    }

    // The journal's files as a crash would leave them on disk at this moment.
    QHash<QString, QByteArray> journalOnDisk() const
    {
        QHash<QString, QByteArray> files;
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            QFile file(journal->databaseFilePath() + suffix);
            if (file.open(QIODevice::ReadOnly))
                files.insert(file.fileName(), file.readAll());
        }
        return files;
    }

    // Starts again from what the crash left: the journal's files of that moment.
    void restartAfterCrash(const QHash<QString, QByteArray> &journalFiles)
    {
        const QString path = journal->databaseFilePath();
        engine.reset();
        journal.reset();
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-wal"));
        for (auto it = journalFiles.cbegin(); it != journalFiles.cend(); ++it) {
            QFile file(it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(it.value()), it.value().size());
        }
        journal = std::make_unique<SyncJournalDb>(path);
        makeEngine();
    }
};

}

class TestTemporaryFilesLeftByACrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    // The form a journal row's file must have before a run removes it. Every name the
    // makers of temporary files give has it (else a crash's leftover would stay for ever).
    void temporaryFileNameForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("own");
        QTest::newRow("download") << ".report.pdf.~3fa" << true;
        QTest::newRow("download, one digit") << ".a.~0" << true;
        QTest::newRow("decrypted download") << ".a.txt_dec.~7ffe" << true;
        QTest::newRow("encrypted copy") << ".a.txt.~AbCdEf" << true;
        QTest::newRow("not hidden") << "report.pdf.~3fa" << false;
        QTest::newRow("no name before") << ".~3fa" << false;
        QTest::newRow("nothing after") << ".a.~" << false;
        QTest::newRow("five digits") << ".a.~12345" << false;
        QTest::newRow("upper-case digits") << ".a.~3FA" << false;
        QTest::newRow("seven letters") << ".a.~AbCdEfG" << false;
        QTest::newRow("letters and digits") << ".a.~AbC1Ef" << false;
        QTest::newRow("no dot before the tilde") << ".a.txt~3fa" << false;
        QTest::newRow("a user's file") << "notes.txt" << false;
        // A download keeps the file it replaces under such a name; it may hold the user's edit.
        QTest::newRow("a replaced file kept aside") << ".a.txt.~kept1234" << false;
        QTest::newRow("a replaced file kept aside, one digit") << ".a.~kept7" << false;
    }
    void temporaryFileNameForm()
    {
        QFETCH(QString, name);
        QFETCH(bool, own);
        QCOMPARE(isOwnTemporaryFileName(name), own);
    }

    void namesTheMakersGiveHaveTheForm()
    {
        QTemporaryDir dir;
        for (const QString &name : {QStringLiteral("a.txt"), QString(255, QLatin1Char('n'))}) {
            for (int draw = 0; draw < 200; ++draw) {
                const QString download = QFileInfo(createDownloadTmpFileName(QStringLiteral("docs/") + name)).fileName();
                QVERIFY2(isOwnTemporaryFileName(download), qPrintable(download));
                QTemporaryFile copy(encryptedCopyTemplate(dir.filePath(name)));
                QVERIFY(copy.open());
                const QString copyName = QFileInfo(copy.fileName()).fileName();
                QVERIFY2(isOwnTemporaryFileName(copyName), qPrintable(copyName));
            }
        }
    }

    // When a file found beside the user's files is a crash's leftover that nothing names any
    // more: every condition must hold, and each one missing keeps the file.
    void leftoverDecision_data()
    {
        using namespace std::chrono_literals;
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("regularFile");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("namedByJournal");
        QTest::addColumn<qint64>("untouchedForSeconds");
        QTest::addColumn<bool>("leftover");
        const qint64 age = std::chrono::seconds(leftoverTemporaryFileAge).count();
        QTest::newRow("a download's, old enough") << ".a.txt.~1f" << true << true << false << age << true;
        QTest::newRow("an encrypted copy's, long untouched") << ".a.txt.~AbCdEf" << true << true << false << 10 * age << true;
        QTest::newRow("a name of another form") << ".a.txt.~1F" << true << true << false << 10 * age << false;
        QTest::newRow("a user's file") << "a.txt" << true << true << false << 10 * age << false;
        QTest::newRow("not a regular file") << ".a.txt.~1f" << false << true << false << 10 * age << false;
        QTest::newRow("not hidden") << ".a.txt.~1f" << true << false << false << 10 * age << false;
        QTest::newRow("named by a download record") << ".a.txt.~1f" << true << true << true << 10 * age << false;
        QTest::newRow("a second too young") << ".a.txt.~1f" << true << true << false << age - 1 << false;
        QTest::newRow("changed in the future") << ".a.txt.~1f" << true << true << false << qint64(-1) << false;
    }
    void leftoverDecision()
    {
        QFETCH(QString, name);
        QFETCH(bool, regularFile);
        QFETCH(bool, hidden);
        QFETCH(bool, namedByJournal);
        QFETCH(qint64, untouchedForSeconds);
        QFETCH(bool, leftover);
        const LeftoverCandidate candidate {name, regularFile, hidden, namedByJournal, std::chrono::seconds(untouchedForSeconds)};
        QCOMPARE(isLeftoverTemporaryFile(candidate), leftover);
    }

    // Temporary files a crash left before any journal row named them: a run removes them once
    // they are old enough, and keeps what is young, what a download record names (a download
    // this run resumes), folders and links of the same form, and the user's files.
    void leftoversNothingNamesGoOnceOld()
    {
        CrashFixture f;
        f.serverPut(QStringLiteral("c.txt"), "the server's c");
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("docs"));
        f.localWrite(QStringLiteral("docs/a.txt"), "a");
        QVERIFY(f.sync());

        const QStringList leftovers {QStringLiteral("docs/.a.txt.~1f"), QStringLiteral(".b.txt.~AbCdEf")};
        for (const auto &path : leftovers)
            f.localWrite(path, "left by a crash");
        f.localWrite(QStringLiteral("docs/a.txt.~2e"), "the user's, not hidden");
        f.localMkdir(QStringLiteral(".folder.~3d"));
        QVERIFY(QFile::link(f.local(QStringLiteral("docs/a.txt")), f.local(QStringLiteral(".link.~4c"))));
        // A download of c.txt to resume, which fails again in this run.
        f.serverPut(QStringLiteral("c.txt"), "the server's new c");
        f.localWrite(QStringLiteral(".c.txt.~5b"), "the server's ");
        SyncJournalDb::DownloadInfo resume;
        resume._tmpfile = QStringLiteral(".c.txt.~5b");
        resume._etag = f.model.node(SyncTest::user, QStringLiteral("c.txt"))->etag;
        resume._valid = true;
        QVERIFY(f.journal->setDownloadInfo(QStringLiteral("c.txt"), resume));
        DevServer::Fault refuse;
        refuse.method = "GET";
        refuse.path = QStringLiteral("/remote.php/dav/files/alice/c.txt");
        refuse.status = 500;
        f.server.addFault(refuse);
        const auto kept = [&f] {
            for (const auto &path : {QStringLiteral("docs/a.txt.~2e"), QStringLiteral(".folder.~3d"), QStringLiteral(".c.txt.~5b")}) {
                if (!QFileInfo(f.local(path)).exists())
                    return false;
            }
            return QFileInfo(f.local(QStringLiteral(".link.~4c"))).isSymLink();
        };

        // Young: every one stays.
        QVERIFY(!f.sync());
        for (const auto &path : leftovers)
            QVERIFY2(f.localExists(path), qPrintable(path));
        QVERIFY(kept());

        f.engine->setClock([] { return QDateTime::currentDateTimeUtc().addSecs(std::chrono::seconds(leftoverTemporaryFileAge).count() + 60); });
        f.expireBlacklistEntry(QStringLiteral("c.txt"));
        QVERIFY(!f.sync());
        for (const auto &path : leftovers)
            QVERIFY2(!f.localExists(path), qPrintable(path));
        QVERIFY(kept());
        QCOMPARE(f.journal->getDownloadInfo(QStringLiteral("c.txt"))._tmpfile, QStringLiteral(".c.txt.~5b"));
        QCOMPARE(f.localData(QStringLiteral("docs/a.txt.~2e")), QByteArray("the user's, not hidden"));
        QCOMPARE(f.localData(QStringLiteral("docs/a.txt")), QByteArray("a"));
    }

    // A crash while an encrypted upload's ciphertext waits beside its file, and while a
    // download's partial data waits for the rest. The next run removes the ciphertext, resumes
    // the download, sends the file and keeps what the user made: look-alikes of the
    // ciphertext's and the download's names, and a file a damaged journal row names.
    void leftoversOfACrashGoAndTheUsersFilesStay()
    {
        CrashFixture f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "first");
        f.localWrite(QStringLiteral("report.txt"), "the user's report");
        QVERIFY(f.sync());

        QByteArray big(300'000, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 % 251);
        f.serverPut(QStringLiteral("Big.bin"), big);
        DevServer::Fault drop;
        drop.method = "GET";
        drop.path = QStringLiteral("/remote.php/dav/files/alice/Big.bin");
        drop.dropAfterBytes = 100'000;
        drop.times = 1;
        f.server.addFault(drop);
        QVERIFY(!f.sync());
        const auto partial = f.journal->getDownloadInfo(QStringLiteral("Big.bin"));
        QVERIFY(partial._valid);
        const qint64 partialSize = QFileInfo(f.local(partial._tmpfile)).size();
        QVERIFY(partialSize > 0 && partialSize < big.size());

        f.expireBlacklistEntry(QStringLiteral("Big.bin"));

        // The run that crashes: the download's answer and the upload's metadata on their way.
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/Big.bin")));
        f.localWrite(QStringLiteral("Secret/a.txt"), "second");
        f.server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(f.server.heldReplyCount() >= 1 && f.hidden(QStringLiteral("Secret"), secretCopies).size() == 1, 30000);
        const QStringList copies = f.hidden(QStringLiteral("Secret"), secretCopies);
        QCOMPARE(copies.size(), 1);
        const QString copy = QStringLiteral("Secret/") + copies.first();
        const QByteArray ciphertext = f.localData(copy);
        QVERIFY(!ciphertext.isEmpty());
        const QByteArray partialData = f.localData(partial._tmpfile);
        QCOMPARE(partialData.size(), partialSize);

        // The crash: the journal and the files as they are now.
        const auto journalFiles = f.journalOnDisk();
        f.engine->abort();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        f.server.releaseAllHeld();
        f.server.clearFaults();
        f.restartAfterCrash(journalFiles);
        f.localWrite(copy, ciphertext);
        QVERIFY(QFile::setPermissions(f.local(copy), QFile::ReadOwner | QFile::WriteOwner));
        f.localWrite(partial._tmpfile, partialData);

        f.localWrite(QStringLiteral("Secret/.a.txt.~UserXy"), "the user's look-alike");
        f.localWrite(QStringLiteral(".notes.~1a"), "another look-alike");
        SyncJournalDb::DownloadInfo damaged;
        damaged._tmpfile = QStringLiteral("report.txt");
        damaged._valid = true;
        f.journal->setDownloadInfo(QStringLiteral("gone.txt"), damaged);

        // The lock the crashed run held runs out on the server.
        f.serverNow += DevServer::EndToEndEncryptionApi::defaultLockLifetimeMs;
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(copy));
        const auto gets = f.server.requests("GET");
        const auto bigGet = std::find_if(gets.cbegin(), gets.cend(), [](const auto &r) { return r.path.endsWith(QStringLiteral("/Big.bin")); });
        QVERIFY(bigGet != gets.cend());
        QCOMPARE(bigGet->header("Range"), "bytes=" + QByteArray::number(partialSize) + '-');
        QCOMPARE(f.localData(QStringLiteral("Big.bin")), big);
        QCOMPARE(f.hidden(QStringLiteral("Secret"), secretCopies), QStringList{QStringLiteral(".a.txt.~UserXy")});
        QCOMPARE(f.localData(QStringLiteral("Secret/.a.txt.~UserXy")), QByteArray("the user's look-alike"));
        QCOMPARE(f.localData(QStringLiteral(".notes.~1a")), QByteArray("another look-alike"));
        QCOMPARE(f.localData(QStringLiteral("report.txt")), QByteArray("the user's report"));
        QCOMPARE(f.hidden(QString(), QStringLiteral(".Big.bin.~*")), QStringList());
        QCOMPARE(f.journal->downloadInfoCount(), 0);

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("second"));
        QCOMPARE(f.hidden(QStringLiteral("Secret"), QStringLiteral(".*")), QStringList());
        // Decrypted downloads leave no row behind either.
        QCOMPARE(f.journal->downloadInfoCount(), 0);
    }
};

HALVIK_TEST_MAIN(TestTemporaryFilesLeftByACrash)
#include "test_temporary_files_left_by_a_crash.moc"
