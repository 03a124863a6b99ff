// The journal file: its name, the move from the legacy name, the lazy
// connection with its pragmas, the path hash, and reopening after failures.
#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "journal/journaltestutils.h"
#include "platform/fileapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QCryptographicHash>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <sys/stat.h>

using namespace FRW;
using JournalTest::Fixture;

namespace {
// The journal in "dir" opened by a child process of this test (openInChild),
// with "KEY=value" entries added to its environment and every log line on.
struct ChildOpen
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

ChildOpen openJournalInChild(const QString &dir, const QStringList &env)
{
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto &e : env) {
        const auto i = e.indexOf('=');
        environment.insert(e.left(i), e.mid(i + 1));
    }
    environment.insert(QStringLiteral("HALVIK_JOURNAL_CHILD_DIR"), dir);
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("brimvale.*=true"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), TestUtils::ownArguments({QStringLiteral("openInChild")}));
    ChildOpen result;
    result.finished = child.waitForFinished(60000);
    result.exitCode = child.exitCode();
    result.output = QString::fromUtf8(child.readAll());
    return result;
}
}

class TestJournalFileAndConnection : public QObject
{
    Q_OBJECT

    // The next statement notices that the file was removed (and fails), the one after it
    // works on a new, empty file.
    static void verifyRemovalNoticedAndFileMadeAnew(Fixture &f)
    {
        TestUtils::MessageCollector log;
        SyncJournalFileRecord rec;
        QVERIFY(!f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(log.contains(QStringLiteral("Database open, but file")));
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(QFileInfo::exists(f.path));
    }

    static void touch(const QString &path, const QByteArray &content = "x")
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

private slots:
    void makeDbNameFormatAndInputs()
    {
        QTemporaryDir dir;
        const QUrl url(QStringLiteral("https://cloud.example.com/"));
        const QString name = SyncJournalDb::makeDbName(dir.path(), url, QStringLiteral("/"), QStringLiteral("ann"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\.sync_[0-9a-f]{12}\\.db$")).match(name).hasMatch(), qPrintable(name));
        // The writability probe leaves nothing behind.
        QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

        const QByteArray key = "ann@https://cloud.example.com/:/";
        QCOMPARE(name, ".sync_" + QCryptographicHash::hash(key, QCryptographicHash::Md5).left(6).toHex() + ".db");
        QCOMPARE(SyncJournalDb::makeDbName(dir.path(), url, QStringLiteral("/"), QStringLiteral("ann")), name);
        QVERIFY(SyncJournalDb::makeDbName(dir.path(), url, QStringLiteral("/"), QStringLiteral("bob")) != name);
        QVERIFY(SyncJournalDb::makeDbName(dir.path(), url, QStringLiteral("/x"), QStringLiteral("ann")) != name);
        QVERIFY(SyncJournalDb::makeDbName(dir.path(), QUrl(QStringLiteral("https://other/")), QStringLiteral("/"),
                                          QStringLiteral("ann"))
                != name);
        // "%" in a value is not substituted again.
        const QString percent = SyncJournalDb::makeDbName(dir.path(), url, QStringLiteral("/%1"), QStringLiteral("%2"));
        QCOMPARE(percent, ".sync_" + QCryptographicHash::hash("%2@https://cloud.example.com/:/%1", QCryptographicHash::Md5).left(6).toHex() + ".db");
    }

    void makeDbNameInUnwritableFolder()
    {
        if (::geteuid() == 0)
            QSKIP("root writes everywhere");
        QTemporaryDir dir;
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        TestUtils::MessageCollector log;
        const QString name = SyncJournalDb::makeDbName(dir.path(), QUrl(QStringLiteral("https://a/")), QStringLiteral("/"), QStringLiteral("u"));
        QVERIFY(name.startsWith(QStringLiteral(".sync_")));
        QVERIFY(log.contains(QStringLiteral("Could not find a writable database path")));
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void migrationOfLegacyJournal_data()
    {
        QTest::addColumn<QStringList>("legacyFiles");  // suffixes present for the legacy journal
        QTest::addColumn<QStringList>("targetFiles");  // suffixes already present for the new name
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("expectedNew");  // suffixes of the new name afterwards, with legacy content

        QTest::newRow("no legacy journal") << QStringList() << QStringList{""} << true << QStringList();
        QTest::newRow("cleanly closed, main file only") << QStringList{""} << QStringList() << true << QStringList{""};
        QTest::newRow("with wal and shm") << QStringList{"", "-wal", "-shm"} << QStringList() << true
                                          << QStringList{"", "-wal", "-shm"};
        QTest::newRow("targets replaced") << QStringList{"", "-wal"} << QStringList{"", "-wal", "-shm"} << true
                                          << QStringList{"", "-wal"};
    }
    void migrationOfLegacyJournal()
    {
        QFETCH(QStringList, legacyFiles);
        QFETCH(QStringList, targetFiles);
        QFETCH(bool, result);
        QFETCH(QStringList, expectedNew);

        QTemporaryDir dir;
        const QString local = dir.path() + QLatin1Char('/');
        const QString legacy = local + QStringLiteral(".lodix_journal.db");
        const QString target = local + QStringLiteral(".sync_0123456789ab.db");
        for (const auto &s : legacyFiles)
            touch(legacy + s, "legacy" + s.toUtf8());
        for (const auto &s : targetFiles)
            touch(target + s, "target" + s.toUtf8());

        QCOMPARE(SyncJournalDb::maybeMigrateDb(local, target), result);
        if (legacyFiles.isEmpty()) {
            // Nothing to migrate: nothing is touched.
            for (const auto &s : targetFiles)
                QCOMPARE(read(target + s), "target" + s.toUtf8());
            return;
        }
        for (const QString s : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            QVERIFY(!QFileInfo::exists(legacy + s));
            if (expectedNew.contains(s))
                QCOMPARE(read(target + s), "legacy" + s.toUtf8());
            else
                QVERIFY2(!QFileInfo::exists(target + s), qPrintable(s));
        }
    }

    void pathHashVectors_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<qint64>("hash");
        QTest::newRow("empty") << QByteArray() << qint64(-8235331962034358849LL);
        QTest::newRow("abc") << QByteArray("abc") << qint64(-7155887566424083901LL);
    }
    void pathHashVectors()
    {
        QFETCH(QByteArray, path);
        QFETCH(qint64, hash);
        QCOMPARE(SyncJournalDb::getPHash(path), hash);
        QCOMPARE(quint64(SyncJournalDb::getPHash("")), 0x8DB63936938575BFULL);
    }

    void parentHashMatchesPathHashOfTheParent()
    {
        Fixture f;
        // Paths of every length class of the hash: tails of 0..23 bytes and several whole blocks.
        QByteArrayList paths = {"top", "a/b", "a/b/c"};
        QByteArray longName;
        for (int i = 0; i < 60; ++i) {
            longName += char('a' + i % 26);
            paths.append("dir/" + longName + "/leaf");
        }
        for (const auto &p : paths)
            QVERIFY(f.db->setFileRecord(JournalTest::record(p)));
        for (const auto &p : paths) {
            const qsizetype slash = p.lastIndexOf('/');
            const QByteArray parent = slash < 0 ? QByteArray() : p.left(slash);
            QList<SyncJournalFileRecord> children;
            QVERIFY(f.db->listFilesInPath(parent, [&](const SyncJournalFileRecord &r) { children.append(r); }));
            QVERIFY2(JournalTest::paths(children).contains(p), p.constData());
        }
    }

    void pragmasByVolume_data()
    {
        QTest::addColumn<QString>("fileSystem");
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QString>("synchronous");
        QTest::newRow("NTFS") << "NTFS" << "wal" << "NORMAL";
        QTest::newRow("FAT32") << "FAT32" << "delete" << "FULL";
        QTest::newRow("exFAT") << "exFAT" << "delete" << "FULL";
    }
    void pragmasByVolume()
    {
        QFETCH(QString, fileSystem);
        QFETCH(QString, journalMode);
        QFETCH(QString, synchronous);

        QTemporaryDir dir;
        platform::setFileSystemNameOverride(QFile::encodeName(dir.path()).toStdString(), fileSystem.toStdU16String());
        {
            TestUtils::MessageCollector log;
            SyncJournalDb db(dir.filePath(QStringLiteral("j.db")));
            QVERIFY(db.open());
            QVERIFY(log.contains(QStringLiteral("sqlite3 locking_mode= \"exclusive\"")));
            QVERIFY2(log.contains(QStringLiteral("sqlite3 journal_mode= \"%1\"").arg(journalMode)), qPrintable(log.messages().join('\n')));
            QVERIFY(log.contains(QStringLiteral("sqlite3 synchronous= \"%1\"").arg(synchronous)));
            // The file and its companions are hidden.
            QVERIFY(FileSystem::isFileHidden(db.databaseFilePath()));
            if (journalMode == QLatin1String("wal"))
                QVERIFY(FileSystem::isFileHidden(db.databaseFilePath() + "-wal"));
            // The exclusive lock keeps other connections out while the journal is open.
            QVERIFY(!JournalTest::runSql(db.databaseFilePath(), "CREATE TABLE intruder(x);").isEmpty());
        }
        platform::setFileSystemNameOverride(QFile::encodeName(dir.path()).toStdString(), std::u16string());
    }

    // The log names the type the journal's volume really has, as the system's own tool names
    // it (the volume information stands in with "NTFS" for ext4), and a journal there keeps
    // its write-ahead log.
    void detectedFileSystemIsTheRealOne()
    {
        QTemporaryDir dir;
        QProcess findmnt;
        findmnt.start(QStringLiteral("findmnt"), {QStringLiteral("-n"), QStringLiteral("-o"), QStringLiteral("FSTYPE"), QStringLiteral("--target"), dir.path()});
        if (!findmnt.waitForFinished(10000) || findmnt.exitCode() != 0)
            QSKIP("findmnt is not at hand");
        const QString type = QString::fromUtf8(findmnt.readAllStandardOutput()).trimmed();
        QVERIFY(!type.isEmpty());
        QCOMPARE(FileSystem::volumeFileSystemType(dir.filePath(QStringLiteral("not/there/yet"))), type);
        TestUtils::MessageCollector log;
        SyncJournalDb db(dir.filePath(QStringLiteral("j.db")));
        QVERIFY(db.open());
        QVERIFY2(log.contains(QStringLiteral("Detected filesystem \"%1\" for").arg(type)), qPrintable(log.messages().join('\n')));
        if (!type.contains(QLatin1String("fat"), Qt::CaseInsensitive))
            QVERIFY(log.contains(QStringLiteral("sqlite3 journal_mode= \"wal\"")));
    }

    // The overrides are read once per process: each case runs in a child process.
    void environmentOverrides_data()
    {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("journal mode wal") << QStringList{"FERROW_SQLITE_JOURNAL_MODE=wal"}
                                          << QStringList{"sqlite3 journal_mode= \"wal\"", "sqlite3 synchronous= \"NORMAL\""};
        QTest::newRow("journal mode truncate") << QStringList{"FERROW_SQLITE_JOURNAL_MODE=TRUNCATE"}
                                               << QStringList{"sqlite3 journal_mode= \"truncate\"", "sqlite3 synchronous= \"FULL\""};
        QTest::newRow("locking normal") << QStringList{"FERROW_SQLITE_LOCKING_MODE=NORMAL"}
                                        << QStringList{"sqlite3 locking_mode= \"normal\""};
        QTest::newRow("locking empty") << QStringList{"FERROW_SQLITE_LOCKING_MODE="}
                                       << QStringList{"sqlite3 locking_mode= \"exclusive\""};
        QTest::newRow("temp store") << QStringList{"FERROW_SQLITE_TEMP_STORE=MEMORY"}
                                    << QStringList{"sqlite3 with temp_store = \"MEMORY\""};
        QTest::newRow("statement in a value is refused")
            << QStringList{"FERROW_SQLITE_LOCKING_MODE=NORMAL; DROP TABLE metadata"}
            << QStringList{"Ignoring FERROW_SQLITE_LOCKING_MODE", "sqlite3 locking_mode= \"exclusive\""};
    }
    void environmentOverrides()
    {
        QFETCH(QStringList, env);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        const ChildOpen child = openJournalInChild(dir.path(), env);
        QVERIFY(child.finished);
        const QString &output = child.output;
        QCOMPARE(child.exitCode, 0);
        for (const auto &e : expected)
            QVERIFY2(output.contains(e), qPrintable(e + QStringLiteral("\n---\n") + output));
    }
    // A journal in WAL mode whose log index cannot be shared ("-shm" a FIFO
    // here, as on a file system that cannot map it), opened in the NORMAL
    // locking mode: the open turns the file to DELETE mode and keeps its rows
    // (the failed consistency check used to remove the file). Opened again,
    // the stamped journal skips the tables' pass and meets the failure after
    // its switch back to WAL: it falls back the same way.
    void sharedMemoryFailureFallsBackAndKeepsTheRows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("j.db"));
        {
            SyncJournalDb db(path);
            QVERIFY(db.open());
            QVERIFY(db.setFileRecord(JournalTest::record("kept")));
        }
        QCOMPARE(JournalTest::querySql(path, "PRAGMA journal_mode;"), QStringList{QStringLiteral("wal")});
        QCOMPARE(::mkfifo(QFile::encodeName(path + QStringLiteral("-shm")).constData(), 0600), 0);

        for (int run = 0; run < 2; ++run) {
            const ChildOpen child = openJournalInChild(dir.path(), {QStringLiteral("FERROW_SQLITE_LOCKING_MODE=NORMAL")});
            QVERIFY(child.finished);
            const QString &output = child.output;
            QVERIFY2(child.exitCode == 0, qPrintable(output));
            QVERIFY2(output.contains(QStringLiteral("attempting with DELETE journal mode")), qPrintable(output));
            QCOMPARE(JournalTest::querySql(path, "SELECT path FROM metadata ORDER BY path"),
                (QStringList{QStringLiteral("a"), QStringLiteral("kept")}));
            QCOMPARE(JournalTest::querySql(path, "PRAGMA journal_mode;"), QStringList{QStringLiteral("delete")});
        }
    }

    void openInChild()
    {
        const QString dir = qEnvironmentVariable("HALVIK_JOURNAL_CHILD_DIR");
        if (dir.isEmpty())
            QSKIP("only run as the child of environmentOverrides");
        SyncJournalDb db(dir + QStringLiteral("/j.db"));
        QVERIFY(db.open());
        QVERIFY(db.setFileRecord(JournalTest::record("a")));
    }

    void deletedFileIsNoticedAndRecreated()
    {
        Fixture f;
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(QFile::remove(f.path));
        verifyRemovalNoticedAndFileMadeAnew(f);
    }

    // Within a transaction the file is looked at once: what the transaction writes
    // goes with its file either way. It is looked at again once the transaction ends,
    // so a file removed meanwhile is still noticed and made anew.
    void deletedFileInATransactionIsNoticedAfterItsCommit()
    {
        Fixture f;
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(f.db->commit(QStringLiteral("test")));
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(f.db->setFileRecord(JournalTest::record("b")));
        QVERIFY(QFile::remove(f.path));
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        verifyRemovalNoticedAndFileMadeAnew(f);
    }

    // The full consistency check reads the whole file. A journal made by a first
    // sync passed it when it was made; its next open must not read it all again
    // (that made the run after a large first sync far slower than a run with
    // nothing to do). Left unclean, it is checked again.
    void newJournalIsNotCheckedAgainOnItsNextOpen()
    {
        Fixture f;
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        f.db->close();
        {
            TestUtils::MessageCollector log;
            QVERIFY(f.db->open());
            QVERIFY(log.contains(QStringLiteral("Consistency check skipped")));
        }
        f.db->close();
        touch(f.path + QStringLiteral("-journal"), QByteArray());
        {
            TestUtils::MessageCollector log;
            QVERIFY(f.db->open());
            QVERIFY(!log.contains(QStringLiteral("Consistency check skipped")));
        }
        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(rec.isValid());
    }

    // An open that may go before anything decided the run must change
    // nothing: it opens only a file that it would leave as it is.
    void openWithoutWritingOpensOnlyWhatItLeavesAsItIs_data()
    {
        QTest::addColumn<QByteArray>("setUp"); // run on the file after a first open; "remove": no file at all
        QTest::addColumn<QString>("sideFile"); // left beside the file, empty
        QTest::addColumn<bool>("opens");

        QTest::newRow("current, closed cleanly") << QByteArray() << QString() << true;
        QTest::newRow("no file yet") << QByteArray("remove") << QString() << false;
        QTest::newRow("left unclean") << QByteArray() << QStringLiteral("-journal") << false;
        QTest::newRow("consistency check due")
            << QByteArray("UPDATE key_value_store SET value='0' WHERE key='journal_integrity_checked';") << QString() << false;
        QTest::newRow("earlier build's layout") << QByteArray("PRAGMA user_version = 0;") << QString() << false;
        QTest::newRow("older version") << QByteArray("UPDATE version SET major=3, minor=2;") << QString() << false;
        QTest::newRow("other journal mode") << QByteArray("PRAGMA journal_mode=DELETE;") << QString() << false;
    }
    void openWithoutWritingOpensOnlyWhatItLeavesAsItIs()
    {
        QFETCH(QByteArray, setUp);
        QFETCH(QString, sideFile);
        QFETCH(bool, opens);

        Fixture f;
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        f.db->close();
        if (setUp == "remove")
            QVERIFY(QFile::remove(f.path));
        else if (!setUp.isEmpty())
            f.sqlWhileClosed(setUp);
        if (!sideFile.isEmpty())
            touch(f.path + sideFile, QByteArray());
        const auto state = [&f] {
            QStringList entries;
            for (const QFileInfo &entry : QDir(f.dir.path()).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
                entries << entry.fileName() + QLatin1Char(' ') + QString::number(entry.lastModified().toMSecsSinceEpoch()) + QLatin1Char(' ')
                        + QString::fromLatin1(QCryptographicHash::hash(read(entry.filePath()), QCryptographicHash::Sha1).toHex());
            return entries;
        };
        const QStringList before = state();
        QTest::qWait(20); // a write would show in the times

        QCOMPARE(f.db->openWithoutWriting(), opens);
        QCOMPARE(f.db->isOpen(), opens);
        if (opens) {
            SyncJournalFileRecord rec;
            QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
            QVERIFY(rec.isValid());
        }
        f.db->close();
        QCOMPARE(state(), before);

        // Given up, the journal still opens as usual on its next use.
        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QCOMPARE(rec.isValid(), setUp != "remove");
    }

    void simulatedFailureAndReopenAfterSqlFailure()
    {
        Fixture f;
        f.db->simulatedFailureCountdown = 0;
        {
            TestUtils::MessageCollector log;
            QVERIFY(!f.db->open());
            QVERIFY(log.contains(QStringLiteral("Error Simulated")));
        }
        QVERIFY(f.db->open());

        // A failure that closes the connection: the next call reopens and works.
        f.sqlWhileClosed("CREATE TRIGGER fail_clear BEFORE DELETE ON metadata BEGIN SELECT RAISE(ABORT, 'no'); END;");
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(!f.db->clearFileTable());
        QVERIFY(!f.db->isOpen());
        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(rec.isValid());
    }

    void transactionsCommitAndFailuresRollBack()
    {
        Fixture f;
        f.sqlWhileClosed("CREATE TABLE IF NOT EXISTS metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),"
                         "inode INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,"
                         "md5 VARCHAR(32),PRIMARY KEY(phash));"
                         "CREATE TRIGGER fail_clear BEFORE DELETE ON metadata BEGIN SELECT RAISE(ABORT, 'no'); END;");
        QVERIFY(f.db->open());
        // Without an open transaction this only begins one.
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        // With one open it commits it and begins the next.
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(f.db->setFileRecord(JournalTest::record("b")));
        // A failing statement rolls the open transaction back: "b" never lands half way, and
        // the loss is told.
        QSignalSpy lost(f.db.get(), &SyncJournalDb::writeFailed);
        QVERIFY(f.db->writeFailure().isEmpty());
        QVERIFY(!f.db->clearFileTable());
        QCOMPARE(lost.count(), 1);
        QVERIFY2(f.db->writeFailure().contains(QLatin1String("no")), qPrintable(f.db->writeFailure()));
        QCOMPARE(f.query("SELECT group_concat(path) FROM metadata"), QStringList{"a"});
    }

    // A commit the disk refuses loses what the transaction held: the journal keeps the first
    // such failure and tells it once, until it is cleared for a new
    // run. (The disk refuses here as a full one would: no file may be written.)
    void failedCommitIsKeptAndToldOnce()
    {
        Fixture f;
        QSignalSpy lost(f.db.get(), &SyncJournalDb::writeFailed);
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(f.db->commit(QStringLiteral("test")));
        QVERIFY(f.db->writeFailure().isEmpty());

        QVERIFY(f.db->setFileRecord(JournalTest::record("b")));
        bool committed = true;
        {
            TestUtils::NoFileWrites full;
            QVERIFY(full.isValid());
            committed = f.db->commit(QStringLiteral("test"));
            f.db->setFileRecord(JournalTest::record("c"));
            f.db->commit(QStringLiteral("test"));
        }

        QVERIFY(!committed);
        QVERIFY2(f.db->writeFailure().startsWith(QLatin1String("disk I/O error")), qPrintable(f.db->writeFailure()));
        QCOMPARE(lost.count(), 1);
        f.db->clearWriteFailure();
        QVERIFY(f.db->writeFailure().isEmpty());
        QCOMPARE(f.query("SELECT group_concat(path) FROM metadata"), QStringList{"a"});
    }

    // A journal found damaged at an open is made anew, its records gone: the open says so
    // once, for the run to tell the user.
    void damagedJournalIsMadeAnewAndTold()
    {
        Fixture f;
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        f.db->close();
        {
            QFile file(f.path);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(3 * 4096));
            QVERIFY(file.write(QByteArray(4 * 4096, '\xff')) > 0);
        }
        // Left as after a crash: the open checks the file.
        touch(f.path + QStringLiteral("-journal"));
        QSignalSpy rebuilt(f.db.get(), &SyncJournalDb::rebuilt);
        TestUtils::MessageCollector log;
        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(log.contains(QStringLiteral("was damaged and has been made anew")));
        QCOMPARE(rebuilt.count(), 1);
        QVERIFY(f.db->takeRebuildNotice());
        QVERIFY(!f.db->takeRebuildNotice());
        QCOMPARE(QFileInfo(f.path).permissions() & 0x0077, QFileDevice::Permissions());
    }

    // The journal names every synced file: its owner alone reads it and its log, whether
    // made new or left readable to others by an older build.
    void journalIsItsOwnersAlone()
    {
        Fixture f;
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(f.db->commit(QStringLiteral("test")));
        for (const char *suffix : {"", "-wal"}) {
            const QFileInfo file(f.path + QLatin1String(suffix));
            QVERIFY2(file.exists(), suffix);
            QCOMPARE(file.permissions() & 0x0077, QFileDevice::Permissions());
        }
        f.db->close();
        QVERIFY(::chmod(QFile::encodeName(f.path).constData(), 0644) == 0);
        QVERIFY(f.db->open());
        QCOMPARE(QFileInfo(f.path).permissions() & 0x0077, QFileDevice::Permissions());
        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec) && rec.isValid());
    }

    // Batched commits share one write per batch; the check before a commit
    // (are the changes on disk?) gates every commit, and a refused check keeps
    // the changes out of the file even when the journal closes.
    void batchedCommitsAndTheCheckBeforeCommit()
    {
        Fixture f;
        int checks = 0;
        bool onDisk = true;
        f.db->setBeforeCommit(this, [&] {
            ++checks;
            return onDisk;
        });
        QVERIFY(f.db->open());
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QCOMPARE(checks, 0); // nothing was open: nothing to check
        for (int i = 1; i < SyncJournalDb::commitBatchSize; ++i) {
            QVERIFY(f.db->setFileRecord(JournalTest::record("f" + QByteArray::number(i))));
            QVERIFY(f.db->commitBatched(QStringLiteral("test")));
        }
        QCOMPARE(checks, 0);
        QVERIFY(f.db->setFileRecord(JournalTest::record("last of the batch")));
        QVERIFY(f.db->commitBatched(QStringLiteral("test")));
        QCOMPARE(checks, 1);

        onDisk = false;
        QVERIFY(f.db->setFileRecord(JournalTest::record("not on disk")));
        QVERIFY(!f.db->commit(QStringLiteral("test")));
        QCOMPARE(checks, 2);
        // Another owner cannot take the check away.
        f.db->clearBeforeCommit(&f);
        QCOMPARE(f.query("SELECT count(*) FROM metadata"), QStringList{QString::number(SyncJournalDb::commitBatchSize)});
        QCOMPARE(checks, 3);

        // Handed over, the check outlives its owner; cleared by its holder, commits pass again.
        f.db->handOverBeforeCommit(this, [&] {
            ++checks;
            return false;
        });
        f.db->clearBeforeCommit(this);
        QVERIFY(f.db->open());
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        QVERIFY(f.db->setFileRecord(JournalTest::record("still held")));
        QVERIFY(!f.db->commit(QStringLiteral("test")));
        f.db->clearBeforeCommit(f.db.get());
        QVERIFY(f.db->commit(QStringLiteral("test")));
        QCOMPARE(f.query("SELECT count(*) FROM metadata WHERE path = 'still held'"), QStringList{QStringLiteral("1")});
    }

    // When a batched commit goes: the batch's size and age make it due; a due
    // batch with a readiness asks it, up to the wait limit; no open
    // transaction commits (begins one) at once.
    void batchStepTable_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("batched");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("readiness");
        QTest::addColumn<int>("step");
        using S = SyncJournalDb::BatchStep;
        const int size = SyncJournalDb::commitBatchSize;
        const qint64 interval = SyncJournalDb::commitBatchIntervalMs;
        const int limit = SyncJournalDb::commitBatchWaitLimit;
        QTest::newRow("no transaction") << false << 1 << qint64(0) << true << int(S::Commit);
        QTest::newRow("young small batch") << true << size - 1 << interval - 1 << true << int(S::Keep);
        QTest::newRow("full, no readiness") << true << size << qint64(0) << false << int(S::Commit);
        QTest::newRow("full, readiness") << true << size << qint64(0) << true << int(S::AskReadiness);
        QTest::newRow("old, readiness") << true << 1 << interval << true << int(S::AskReadiness);
        QTest::newRow("no commit yet") << true << 1 << qint64(-1) << true << int(S::AskReadiness);
        QTest::newRow("waited to the limit") << true << limit << qint64(0) << true << int(S::Commit);
    }
    void batchStepTable()
    {
        QFETCH(bool, open);
        QFETCH(int, batched);
        QFETCH(qint64, ms);
        QFETCH(bool, readiness);
        QFETCH(int, step);
        QCOMPARE(int(SyncJournalDb::batchStep(open, batched, ms, readiness)), step);
    }

    // A due batch waits for its readiness (no commit is tried: its changes
    // stay in the open transaction), commits once ready, and commits anyway at
    // the wait limit; a plain commit never asks.
    void batchWaitsForItsReadiness()
    {
        Fixture f;
        bool ready = false;
        int asked = 0;
        int commits = 0;
        f.db->setBatchReadiness(this, [&] {
            ++asked;
            return ready;
        });
        f.db->setBeforeCommit(this, [&] {
            ++commits;
            return true;
        });
        int inserted = 0;
        const auto insertBatched = [&](int count) {
            for (int i = 0; i < count; ++i) {
                QVERIFY(f.db->setFileRecord(JournalTest::record("f" + QByteArray::number(++inserted))));
                QVERIFY(f.db->commitBatched(QStringLiteral("test")));
            }
        };
        // A plain commit: it starts a fresh batch.
        const auto commitNow = [&] {
            QVERIFY(f.db->commit(QStringLiteral("test")));
            commits = 0;
            asked = 0;
        };
        QVERIFY(f.db->open());
        f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("test"));
        commitNow();
        QCOMPARE(asked, 0); // a plain commit never asks

        insertBatched(SyncJournalDb::commitBatchSize);
        QVERIFY(asked > 0);
        QCOMPARE(commits, 0);

        commitNow();
        ready = true;
        while (asked == 0 && inserted < 10 * SyncJournalDb::commitBatchSize)
            insertBatched(1);
        QCOMPARE(asked, 1);
        QCOMPARE(commits, 1);

        commitNow();
        ready = false;
        insertBatched(SyncJournalDb::commitBatchWaitLimit - 1);
        QCOMPARE(commits, 0);
        insertBatched(1);
        QCOMPARE(commits, 1);

        // Another owner cannot clear it; its own owner can.
        commitNow();
        f.db->clearBatchReadiness(&f);
        insertBatched(SyncJournalDb::commitBatchSize);
        QVERIFY(asked > 0);
        QCOMPARE(commits, 0);
        commitNow();
        f.db->clearBatchReadiness(this);
        insertBatched(SyncJournalDb::commitBatchSize);
        QCOMPARE(asked, 0);
        QVERIFY(commits > 0);
        f.db->clearBeforeCommit(this);
        QCOMPARE(f.query("SELECT count(*) FROM metadata"), QStringList{QString::number(inserted)});
    }

    void rowCallbacksMayCallTheJournalAndOtherThreadsWait()
    {
        Fixture f;
        for (const QByteArray p : {"d", "d/1", "d/2", "d/3"})
            QVERIFY(f.db->setFileRecord(JournalTest::record(p)));
        QByteArrayList seen;
        QVERIFY(f.db->getFilesBelowPath("d", [&](const SyncJournalFileRecord &r) {
            SyncJournalFileRecord again;
            QVERIFY(f.db->getFileRecord(r._path, &again));
            auto copy = again;
            copy._path += "-copy";
            QVERIFY(f.db->setFileRecord(copy));
            seen.append(again._path);
        }));
        QCOMPARE(seen, (QByteArrayList{"d/1", "d/2", "d/3"}));

        // Writers on several threads: every write lands.
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&f, t] {
                for (int i = 0; i < 50; ++i)
                    f.db->setFileRecord(JournalTest::record(QStringLiteral("t%1/%2").arg(t).arg(i).toUtf8()));
            }));
            threads.last()->start();
        }
        for (auto *thread : threads) {
            thread->wait();
            delete thread;
        }
        QCOMPARE(f.query("SELECT count(*) FROM metadata WHERE path LIKE 't%'"), QStringList{"200"});
    }
};

HALVIK_TEST_GUILESS_MAIN(TestJournalFileAndConnection)
#include "test_journal_file_and_connection.moc"
