// The journal's layout: the tables of a new file, the version row and its
// one-time repairs, and upgrades of files written by older clients.
#include "common/syncjournaldb.h"
#include "journal/journaltestutils.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtTest/QTest>

using namespace FRW;
using JournalTest::Fixture;

// Opens journal files in known states and reads them back with plain SQL, to pin what an open
// creates, repairs or leaves alone. A test starts from a new file or from a fixture's SQL run on
// an empty path, often alters the file while the journal is closed, then opens it and compares
// schema, version row and rows. An alteration has to be in the file before the open under test,
// because the upgrade happens inside open(). Tests that look for log messages create their
// collector just before that open, so earlier messages don't count.
class TestJournalSchemaAndUpgrades : public QObject
{
    Q_OBJECT

    static QByteArray fixture(const char *name)
    {
        // Without HALVIK_SOURCE_DIR in the environment the path starts at /test, the open fails
        // and the result is empty; loadFixture turns that into a test failure.
        QFile f(qEnvironmentVariable("HALVIK_SOURCE_DIR") + QStringLiteral("/test/common/journal/fixtures/") + QLatin1String(name));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }

    // A journal file laid out by an older client, before the journal touches it.
    static void loadFixture(Fixture &f, const char *name)
    {
        // The fixture must run before the first open(), or the journal would lay out a new file
        // itself and no old layout would be left to upgrade. A failing check here returns from
        // this helper only: the calling test is marked failed but still runs on.
        const QByteArray sql = fixture(name);
        QVERIFY(!sql.isEmpty());
        const QString error = JournalTest::runSql(f.path, sql);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Writes a row past the journal, naming only columns that the 3.16 fixture has as well, so it
    // works before an upgrade too. The fixed md5 'etag' is what later shows whether an open
    // replaced it with '_invalid_'.
    static void insertRow(Fixture &f, const QByteArray &path, int type, int encryption)
    {
        // The path goes into the SQL text as it is, so it must hold no single quote, and no
        // percent sign with a digit, which a later arg() would fill in. pathlen counts UTF-8
        // bytes, not characters.
        const QString sql = QStringLiteral("INSERT INTO metadata (phash, pathlen, path, type, md5, modtime, isE2eEncrypted) "
                                           "VALUES (%1, %2, '%3', %4, 'etag', 1600000000, %5);")
                                .arg(SyncJournalDb::getPHash(path))
                                .arg(path.size())
                                .arg(QString::fromUtf8(path))
                                .arg(type)
                                .arg(encryption);
        const QString error = JournalTest::runSql(f.path, sql.toUtf8());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Gives each column as "name type default notnull", in table order. A column without a default
    // shows two spaces, as in "phash INTEGER(8)  0"; "quotaBytesUsed BIGINT -1 1" has the default
    // -1 and is NOT NULL.
    static QStringList columns(Fixture &f, const QByteArray &table)
    {
        // coalesce is needed because joining text with NULL gives NULL in SQLite, which would lose
        // the whole line of a column without a default. notnull is quoted because it is also an
        // SQL keyword.
        return f.query("SELECT name || ' ' || type || ' ' || coalesce(dflt_value, '') || ' ' || \"notnull\" FROM pragma_table_info('" + table + "')");
    }

private slots:
    void newFileHasTheCurrentLayout()
    {
        Fixture f;
        QVERIFY(f.db->open());
        // Rows of sqlite_master sorted by rowid come in the order of creation, so this pins the
        // order of the tables as well as their names.
        QCOMPARE(f.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid"),
                 (QStringList{"metadata", "key_value_store", "downloadinfo", "uploadinfo", "blacklist", "async_poll",
                              "selectivesync", "checksumtype", "datafingerprint", "flags", "conflicts",
                              "caseconflicts", "version", "e2EeLockedFolders"}));
        // 34 columns, the number the upgrade tests compare with; a column added here has to be
        // counted there too. The two quota columns come last, at index 32 and 33.
        QCOMPARE(columns(f, "metadata"),
                 (QStringList{"phash INTEGER(8)  0", "pathlen INTEGER  0", "path VARCHAR(4096)  0", "inode INTEGER  0",
                              "uid INTEGER  0", "gid INTEGER  0", "mode INTEGER  0", "modtime INTEGER(8)  0",
                              "type INTEGER  0", "md5 VARCHAR(32)  0", "fileid VARCHAR(128)  0",
                              "remotePerm VARCHAR(128)  0", "filesize BIGINT  0", "ignoredChildrenRemote INT  0",
                              "contentChecksum TEXT  0", "contentChecksumTypeId INTEGER  0", "e2eMangledName TEXT  0",
                              "isE2eEncrypted INTEGER  0", "e2eCertificateFingerprint TEXT  0", "isShared INTEGER  0",
                              "lastShareStateFetchedTimestmap INTEGER  0", "sharedByMe INTEGER  0", "lock INTEGER  0",
                              "lockType INTEGER  0", "lockOwnerDisplayName TEXT  0", "lockOwnerId TEXT  0",
                              "lockOwnerEditor TEXT  0", "lockTime INTEGER  0", "lockTimeout INTEGER  0",
                              "lockToken TEXT  0", "isLivePhoto INTEGER  0", "livePhotoFile TEXT  0",
                              "quotaBytesUsed BIGINT -1 1", "quotaBytesAvailable BIGINT -1 1"}));
        // Type texts are compared exactly as declared, square brackets included, since SQLite
        // keeps the text of the declaration.
        QCOMPARE(columns(f, "blacklist"),
                 (QStringList{"path VARCHAR(4096)  0", "lastTryEtag VARCHAR[32]  0", "lastTryModtime INTEGER[8]  0",
                              "retrycount INTEGER  0", "errorstring VARCHAR[4096]  0", "lastTryTime INTEGER(8)  0",
                              "ignoreDuration INTEGER(8)  0", "renameTarget VARCHAR(4096)  0",
                              "errorCategory INTEGER(8)  0", "requestId VARCHAR(36)  0"}));
        // Indexes that SQLite makes by itself for key and unique constraints have no SQL text, so
        // the condition leaves just those created by a statement.
        QCOMPARE(f.query("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
                 (QStringList{"blacklist_index", "caseconflicts_basePath", "metadata_e2e_id", "metadata_e2e_status",
                              "metadata_fileid", "metadata_fileid_number", "metadata_inode", "metadata_parent",
                              "metadata_path"}));
        // parent_hash is not built into SQLite: a connection that writes metadata rows must have
        // registered it, because the index is updated with the row.
        QCOMPARE(f.query("SELECT sql FROM sqlite_master WHERE name='metadata_parent'"),
                 QStringList{"CREATE INDEX metadata_parent ON metadata(parent_hash(path))"});
        QCOMPARE(f.query("SELECT major, minor, patch, custom FROM version"), QStringList{"34|0|0|0"});
        // The layout above is the one stamp 1 stands for: a change to it raises
        // the stamp, or the files of earlier builds would never get the change.
        QCOMPARE(f.query("SELECT user_version >> 24 FROM pragma_user_version"), QStringList{"2"});
    }

    // An open skips the structure pass only for a file this build's pass left
    // as it is; whatever else touched it since gets the whole pass again.
    void structurePassRunsUnlessTheFileIsAsThisBuildLeftIt_data()
    {
        QTest::addColumn<QByteArray>("between"); // run on the file between two opens; the metadata_parent index is gone
        QTest::addColumn<bool>("passRuns");

        QTest::newRow("nothing else") << QByteArray() << false;
        QTest::newRow("an earlier build (no stamp)") << QByteArray("PRAGMA user_version = 0;") << true;
        // An UPDATE leaves the schema cookie alone, so the stamp still matches here and in the
        // next row; the version row by itself has to bring the pass back.
        QTest::newRow("an older client's version row") << QByteArray("UPDATE version SET major=3, minor=2, patch=0;") << true;
        QTest::newRow("a newer client's version row") << QByteArray("UPDATE version SET major=99;") << true;
        // The schema ends up as it was, but both statements move the cookie, so the stamp no
        // longer matches.
        QTest::newRow("another table changed") << QByteArray("CREATE TABLE other(x); DROP TABLE other;") << true;
    }
    // Uses the missing index as a probe: the structure pass would create it again, so finding it
    // after the second open means the pass ran, and its absence means the pass was skipped.
    void structurePassRunsUnlessTheFileIsAsThisBuildLeftIt()
    {
        QFETCH(QByteArray, between);
        QFETCH(bool, passRuns);

        Fixture f;
        QVERIFY(f.db->open());
        // Dropping the index moves the schema cookie too: the stamp written
        // afterwards says the file is as the pass left it, index and all.
        f.sqlWhileClosed("DROP INDEX metadata_parent;");
        // Reads the cookie after the drop and stores it with the stamp; a cookie of 40 would give
        // 33554472. Writing user_version does not move the cookie, so the value stays right once
        // it is written.
        f.sqlWhileClosed("PRAGMA user_version = "
                         + f.query("SELECT (2 << 24) | (schema_version & 16777215) FROM pragma_schema_version").value(0).toUtf8() + ";");
        if (!between.isEmpty())
            f.sqlWhileClosed(between);
        QVERIFY(f.db->open());
        QCOMPARE(f.query("SELECT count(*) FROM sqlite_master WHERE name='metadata_parent'"), QStringList{passRuns ? "1" : "0"});
        // Holds for the newer client's row as well: 99 is set back to 34.
        QCOMPARE(f.query("SELECT major, minor, patch FROM version"), QStringList{"34|0|0"});
        // Each pass leaves its stamp, with the cookie of the file it left.
        QCOMPARE(f.query("SELECT user_version = ((2 << 24) | (schema_version & 16777215)) FROM pragma_user_version, pragma_schema_version"),
                 QStringList{"1"});
    }

    void upgradesTwiceChangeNothing()
    {
        Fixture f;
        QVERIFY(f.db->open());
        // The SQL text of a table changes when a column is added, so equal lists mean that the
        // second open altered no table and added no index.
        const QStringList before = f.query("SELECT sql FROM sqlite_master ORDER BY name");
        // Created after the first open, since a new file has no version row yet and that by itself
        // forces a discovery.
        TestUtils::MessageCollector log;
        QVERIFY(f.db->open());
        QCOMPARE(f.query("SELECT sql FROM sqlite_master ORDER BY name"), before);
        QVERIFY(!log.contains(QStringLiteral("Forcing remote re-discovery")));
    }

    // Rows on both sides of each limit. Encryption is repaired for versions below 3.17.0, but not
    // when the row is missing. Discovery does not simply follow age: 1.8.1 and 2.2.5 force it,
    // while 1.8.2 between them does not.
    void versionRowDecidesRepairs_data()
    {
        QTest::addColumn<QString>("version");     // empty: no row
        QTest::addColumn<bool>("forcesDiscovery");
        QTest::addColumn<bool>("repairsEncryption");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("no version row") << "" << true << false << "";
        QTest::newRow("1.8.1") << "1,8,1" << true << true << "possibleUpgradeFromVantrel_1_8_0_or_1 detected!";
        QTest::newRow("1.8.2") << "1,8,2" << false << true << "";
        // The text is looked up in the log literally, so this row and the journal's message have
        // to change together.
        QTest::newRow("2.2.5") << "2,2,5" << true << true << "upgrade form client < 2.3.0 detected! forcing remote discovery";
        QTest::newRow("3.16.9") << "3,16,9" << false << true << "";
        QTest::newRow("3.17.0") << "3,17,0" << false << false << "";
        QTest::newRow("34.0.0") << "34,0,0" << false << false << "";
    }
    void versionRowDecidesRepairs()
    {
        QFETCH(QString, version);
        QFETCH(bool, forcesDiscovery);
        QFETCH(bool, repairsEncryption);
        QFETCH(QString, logLine);

        Fixture f;
        QVERIFY(f.db->open());
        // The first open has written the current version, so that row must go before the one under
        // test is put in. "2,2,5" becomes VALUES (2,2,5, 0), the last 0 being the custom column.
        f.sqlWhileClosed("DELETE FROM version;");
        if (!version.isEmpty())
            f.sqlWhileClosed("INSERT INTO version VALUES (" + version.toUtf8() + ", 0);");
        // An encrypted folder holding an unencrypted file, and a plain folder.
        insertRow(f, "e", ItemTypeDirectory, 1);
        insertRow(f, "e/f", ItemTypeFile, 0);
        insertRow(f, "x", ItemTypeDirectory, 0);

        TestUtils::MessageCollector log;
        QVERIFY(f.db->open());
        if (!logLine.isEmpty())
            QVERIFY(log.contains(logLine));
        QCOMPARE(f.query("SELECT major, minor, patch FROM version"), QStringList{"34|0|0"});
        // The plain folder is checked because the encryption repair leaves it alone, so a changed
        // etag can come from the forced discovery only.
        QCOMPARE(f.query("SELECT md5 FROM metadata WHERE path='x'"),
                 QStringList{forcesDiscovery ? "_invalid_" : "etag"});
        // Discovery is forced through the folders' etags; a file keeps its own in every case.
        QCOMPARE(f.query("SELECT md5 FROM metadata WHERE path='e/f'"), QStringList{"etag"});
        QCOMPARE(f.query("SELECT isE2eEncrypted FROM metadata WHERE path='e/f'"),
                 QStringList{repairsEncryption ? "4" : "0"});
    }

    void encryptionRepairTouchesOnlyFilesAndFoldersInEncryptedFolders()
    {
        Fixture f;
        loadFixture(f, "journal-3.16.sql");
        // One row for each case of the repair: a file and a folder below an encrypted folder go
        // from 0 to 4, the soft link there stays 0, the encrypted folder keeps its 1, and nothing
        // changes below the plain folder.
        insertRow(f, "e", ItemTypeDirectory, 1);
        insertRow(f, "e/f", ItemTypeFile, 0);
        insertRow(f, "e/g", ItemTypeDirectory, 0);
        insertRow(f, "e/l", ItemTypeSoftLink, 0);
        insertRow(f, "x", ItemTypeDirectory, 0);
        insertRow(f, "x/y", ItemTypeFile, 0);
        QVERIFY(f.db->open());
        QCOMPARE(f.query("SELECT path || '=' || isE2eEncrypted FROM metadata ORDER BY path"),
                 (QStringList{"e=1", "e/f=4", "e/g=4", "e/l=0", "x=0", "x/y=0"}));
        // Files of 3.16 keep their etags: no forced discovery.
        QCOMPARE(f.query("SELECT DISTINCT md5 FROM metadata"), QStringList{"etag"});
        // The upgrade added the missing columns and kept the blacklist's error category.
        QCOMPARE(columns(f, "metadata").size(), 34);
        // A column added by ALTER TABLE goes to the end, so an upgraded table ends like a new one.
        QCOMPARE(columns(f, "blacklist").last(), QStringLiteral("requestId VARCHAR(36)  0"));
    }

    void journalOfAnOldClientIsUpgradedAndReadable()
    {
        Fixture f;
        loadFixture(f, "journal-2.2.sql");
        QVERIFY(f.db->open());

        QCOMPARE(columns(f, "metadata").size(), 34);
        QVERIFY(columns(f, "uploadinfo").contains(QStringLiteral("contentChecksum TEXT  0")));
        QVERIFY(columns(f, "uploadinfo").contains(QStringLiteral("seenAtNs INTEGER  0")));
        QVERIFY(columns(f, "conflicts").contains(QStringLiteral("basePath TEXT  0")));
        QCOMPARE(columns(f, "blacklist").size(), 10);
        // Two tables and an index, all absent from the count if the upgrade had skipped creating
        // them.
        QCOMPARE(f.query("SELECT count(*) FROM sqlite_master WHERE name IN ('caseconflicts', 'e2EeLockedFolders', 'blacklist_index')"),
                 QStringList{"3"});

        // The old rows read through the journal, folders with the invalid etag.
        QList<SyncJournalFileRecord> records;
        // The empty path asks for the whole journal. The checks below rely on the folder coming
        // before its file.
        QVERIFY(f.db->getFilesBelowPath("", [&](const SyncJournalFileRecord &r) { records.append(r); }));
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0]._path, QByteArray("dir"));
        QCOMPARE(records[0]._etag, QByteArray("_invalid_"));
        QCOMPARE(records[0]._remotePerm.toDbValue(), QByteArray("GWD"));
        QCOMPARE(records[1]._etag, QByteArray("etag-file"));
        QCOMPARE(records[1]._checksumHeader, QByteArray("SHA1:deadbeef"));
        QCOMPARE(records[1]._fileSize, qint64(42));
        // The old row never had a quota; -1 is the default that the added column gives it.
        QCOMPARE(records[1]._folderQuota.bytesUsed, qint64(-1));

        const auto blacklisted = f.db->errorBlacklistEntry(QStringLiteral("dir/bad.txt"));
        QVERIFY(blacklisted.isValid());
        QCOMPARE(blacklisted._retryCount, 3);
        QCOMPARE(blacklisted._errorCategory, SyncJournalErrorBlacklistRecord::Normal);
        QCOMPARE(f.db->getUploadInfo(QStringLiteral("dir/big.bin"))._transferid, 77u);
        QCOMPARE(f.db->conflictRecord("dir/a (conflicted copy 2020-01-01 000000).txt").baseFileId, QByteArray("fid"));
        // The expected name is that of the conflict file without its " (conflicted copy ...)"
        // part.
        QCOMPARE(f.db->conflictFileBaseName("dir/a (conflicted copy 2020-01-01 000000).txt"), QByteArray("dir/a.txt"));
    }

    // SQLite cannot change the default of an existing column, so the two columns have to be
    // dropped and added again, and the row has to survive that with its path and etag.
    void quotaColumnsWithoutDefaultAreRecreated()
    {
        Fixture f;
        loadFixture(f, "journal-quota-without-default.sql");
        QVERIFY(f.db->open());
        QCOMPARE(columns(f, "metadata").mid(32),
                 (QStringList{"quotaBytesUsed BIGINT -1 1", "quotaBytesAvailable BIGINT -1 1"}));
        QCOMPARE(f.query("SELECT path, md5, quotaBytesUsed, quotaBytesAvailable FROM metadata"),
                 QStringList{"q|etag-q|-1|-1"});
    }

    void blacklistMissingOnlyRequestIdGetsOnlyThat()
    {
        Fixture f;
        QVERIFY(f.db->open());
        // Dropping the column moves the schema cookie, so the next open runs the structure pass
        // although the version row is current.
        f.sqlWhileClosed("ALTER TABLE blacklist DROP COLUMN requestId;");
        QVERIFY(f.db->open());
        QCOMPARE(columns(f, "blacklist").size(), 10);
        QCOMPARE(columns(f, "blacklist").last(), QStringLiteral("requestId VARCHAR(36)  0"));
    }

    void failingUpgradeIsReportedAndRetried()
    {
        Fixture f;
        // A table holding the name of an index the upgrade creates makes that step fail.
        f.sqlWhileClosed("CREATE TABLE caseconflicts_basePath(x);");
        TestUtils::MessageCollector log;
        QVERIFY(!f.db->open());
        QVERIFY(log.contains(QStringLiteral("Failed to update the database structure!")));
        QVERIFY(!f.db->isOpen());
        // The columns added before the failing step were committed.
        QCOMPARE(columns(f, "metadata").size(), 30);
        f.sqlWhileClosed("DROP TABLE caseconflicts_basePath;");
        // The second open starts from the half upgraded file, so each step must cope with what is
        // already there.
        QVERIFY(f.db->open());
        QCOMPARE(columns(f, "metadata").size(), 34);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestJournalSchemaAndUpgrades)
#include "test_journal_schema_and_upgrades.moc"
