// The SQL access layer: statements, bindings, the statement cache and the
// consistency check with recovery of a broken file.
#include "common/ownsql.h"
#include "common/preparedsqlquerymanager.h"
#include "journal/journaltestutils.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sqlite3.h>

#ifndef Q_OS_WIN
#include <utime.h>
#endif

using namespace FRW;

// Exercises the SQLite wrapper against real files in a temporary directory: running statements,
// binding and reading values, caching prepared statements, transactions, and opening files that
// are damaged or were left unclean. A test usually opens a SqlDatabase, prepares SqlQuery objects
// on it and checks the outcome through a second query, the error code or the collected log
// messages. The directory is shared by the whole class, so tests keep apart by using different
// file names. Where closing matters, an inner block ends the connection before the file is looked
// at or opened again.
class TestSqlAccessLayer : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Only builds a path; nothing is created or removed. The same name therefore leads back to the
    // same file, which the statement cache test uses to reopen its database.
    QString freshDb(const QString &name)
    {
        return _dir.filePath(name);
    }

private slots:
    void execRunsWritesAndLeavesSelectsToNext()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("exec.db")));
        SqlQuery create("CREATE TABLE t(a INTEGER, b TEXT);", db);
        QVERIFY(create.exec());
        SqlQuery insert("INSERT INTO t VALUES (1, 'x');", db);
        QVERIFY(insert.exec());
        QCOMPARE(insert.numRowsAffected(), 1);

        // A SELECT is not stepped by exec(); next() yields its first row.
        SqlQuery select("  SELECT a, b FROM t  ", db);
        // The text is trimmed before it is kept, so leading blanks cannot hide that this is a
        // SELECT.
        QCOMPARE(select.lastQuery(), QByteArray("SELECT a, b FROM t"));
        QVERIFY(select.exec());
        const auto row = select.next();
        // stepOk and hasRow are separate: the end of the rows is a successful step without a row,
        // while an error is a failed step.
        QVERIFY(row.stepOk);
        QVERIFY(row.hasRow);
        QCOMPARE(select.intValue(0), 1);
        QCOMPARE(select.stringValue(1), QStringLiteral("x"));
        QVERIFY(!select.next().hasRow);

        // A statement that yields a row through exec() is no success.
        SqlQuery returning("INSERT INTO t VALUES (2, 'y') RETURNING a;", db);
        QVERIFY(!returning.exec());
        // The step code itself is kept as the error, so a caller can tell this case from a real
        // SQLite failure.
        QCOMPARE(returning.errorId(), SQLITE_ROW);
    }

    void whitespaceOnlyPreparesNothing()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("blank.db")));
        SqlQuery q(db);
        // SQLite reports success for blank text but makes no statement, so a return of 0 alone
        // does not mean the query can run; isPrepared() tells.
        QCOMPARE(q.prepare("   \n "), 0);
        QVERIFY(!q.isPrepared());
        TestUtils::MessageCollector log;
        QVERIFY(!q.exec());
        QVERIFY(log.contains(QStringLiteral("Can't exec query, statement unprepared.")));
    }

    void failingStatementsReportTheirError()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("fail.db")));
        SqlQuery q(db);
        TestUtils::MessageCollector log;
        // The return value is an SQLite code, where anything but 0 is a failure.
        QVERIFY(q.prepare("SELECT * FROM missing") != 0);
        QVERIFY(q.error().contains(QStringLiteral("no such table")));
        QVERIFY(log.contains(QStringLiteral("Sqlite prepare statement error:")));

        // A statement made on a closed connection fails with the misuse code.
        SqlDatabase closed;
        SqlQuery onClosed(closed);
        QCOMPARE(onClosed.prepare("SELECT 1"), SQLITE_MISUSE);
        QVERIFY(!onClosed.exec());
    }

    void bindings_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("storedType");
        QTest::addColumn<QString>("storedText");

        // A null QString is stored as SQL NULL and an empty one as empty text. Both read back as
        // an empty string, so it takes typeof() to tell them apart.
        QTest::newRow("null text") << QVariant(QString()) << "null" << "";
        QTest::newRow("empty text") << QVariant(QStringLiteral("")) << "text" << "";
        // Unlike a null QString, a null QByteArray is stored as empty text, not as NULL.
        QTest::newRow("null bytes") << QVariant(QByteArray()) << "text" << "";
        // Byte arrays are bound as UTF-8 text, not as a blob, so they compare equal to the same
        // text bound from a QString.
        QTest::newRow("bytes") << QVariant(QByteArray("caf\xc3\xa9")) << "text" << QString::fromUtf8("caf\xc3\xa9");
        // SQLite integers are signed 64-bit, so the bit pattern with all bits set is stored as -1.
        QTest::newRow("uint64 max") << QVariant(quint64(0xFFFFFFFFFFFFFFFFULL)) << "integer" << "-1";
        // This needs a 64-bit binding: squeezed into a signed 32-bit integer, 4294967295 would
        // become -1.
        QTest::newRow("uint32 max") << QVariant(uint(4294967295U)) << "integer" << "4294967295";
        QTest::newRow("bool") << QVariant(true) << "integer" << "1";
        QTest::newRow("double") << QVariant(1.5) << "real" << "1.5";
        // Milliseconds are kept and no time zone is written, so the text alone does not say which
        // zone was meant.
        QTest::newRow("date-time") << QVariant(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9, 10)))
                                   << "text" << "2024-03-05T07:08:09.010";
        QTest::newRow("time") << QVariant(QTime(7, 8, 9, 10)) << "text" << "07:08:09.010";
    }
    void bindings()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, storedType);
        QFETCH(QString, storedText);

        SqlDatabase db;
        // Each row gets its own file, named after its tag with blanks replaced; a shared file
        // would make CREATE TABLE fail from the second row on.
        QVERIFY(db.openOrCreateReadWrite(freshDb(QStringLiteral("bind-%1.db").arg(QTest::currentDataTag()).replace(' ', '_'))));
        // The column has no declared type, so SQLite applies no conversion and typeof() shows the
        // type that was really bound.
        QVERIFY(SqlQuery("CREATE TABLE t(v);", db).exec());
        SqlQuery insert("INSERT INTO t VALUES (?1);", db);
        insert.bindValue(1, value);
        QVERIFY(insert.exec());
        SqlQuery select("SELECT typeof(v), v FROM t", db);
        // No exec() is needed before next() for a SELECT; next() does the stepping.
        QVERIFY(select.next().hasRow);
        QCOMPARE(select.stringValue(0), storedType);
        QCOMPARE(select.stringValue(1), storedText);
    }

    void unsignedValuesReadBackUnchanged()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("u64.db")));
        QVERIFY(SqlQuery("CREATE TABLE t(v INTEGER);", db).exec());
        SqlQuery insert("INSERT INTO t VALUES (?1);", db);
        insert.bindValue(1, quint64(0xFFFFFFFFFFFFFFFFULL));
        QVERIFY(insert.exec());
        SqlQuery select("SELECT v FROM t", db);
        QVERIFY(select.next().hasRow);
        // The value lies in the file as -1 and comes back as the full unsigned number, so large
        // values survive although SQL itself sees them as negative, for instance when it sorts or
        // compares.
        QCOMPARE(select.int64Value(0), quint64(0xFFFFFFFFFFFFFFFFULL));
        QVERIFY(!select.nullValue(0));
    }

    void cachedStatementsAreReusedAndReset()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("cache.db")));
        QVERIFY(SqlQuery("CREATE TABLE t(v INTEGER);", db).exec());
        QVERIFY(SqlQuery("INSERT INTO t VALUES (1), (2);", db).exec());

        // The cache is keyed by the slot, not by the statement text, so each statement needs a
        // slot of its own.
        PreparedSqlQueryManager manager;
        {
            // The inner block ends the use of the statement while it still stands on a row; the
            // next get() has to hand it out reset.
            const auto q = manager.get(PreparedSqlQueryManager::GetFileRecordQuery, "SELECT v FROM t WHERE v=?1", db);
            QVERIFY(q);
            q->bindValue(1, 2);
            QVERIFY(q->next().hasRow);
            QCOMPARE(q->intValue(0), 2);
        }
        {
            // Another text for a prepared slot is ignored: the cached statement comes back, unbound.
            const auto q = manager.get(PreparedSqlQueryManager::GetFileRecordQuery, "SELECT 42", db);
            QVERIFY(q);
            QCOMPARE(q->lastQuery(), QByteArray("SELECT v FROM t WHERE v=?1"));
            // An unbound parameter is NULL, and v=NULL matches no row. Had the earlier binding of
            // 2 survived, a row would come back here.
            QVERIFY(!q->next().hasRow);
        }

        // Closing finalizes the cached statements so the close succeeds; the slot is prepared again later.
        db.close();
        // SQLite refuses with a busy code to close a connection that still has unfinalized
        // statements, so this would fail if the cache kept its own alive.
        QCOMPARE(db.errorId(), SQLITE_OK);
        // The same path is opened again, so the table with rows 1 and 2 is still there.
        QVERIFY(db.openOrCreateReadWrite(freshDb("cache.db")));
        const auto q = manager.get(PreparedSqlQueryManager::GetFileRecordQuery, "SELECT v FROM t WHERE v=?1", db);
        QVERIFY(q);
        q->bindValue(1, 1);
        QVERIFY(q->next().hasRow);
    }

    void brokenFileIsReplacedWithoutItsCompanions()
    {
        const QString path = freshDb("broken.db");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // A run of x bytes lacks the SQLite header, so the file cannot be read as a database.
            f.write(QByteArray(8192, 'x'));
        }
        // Leftovers of the broken file: a write-ahead log, a real shared-memory
        // index and a rollback journal.
        const QString source = freshDb("source.db");
        sqlite3 *src = nullptr;
        QCOMPARE(sqlite3_open(source.toUtf8().constData(), &src), SQLITE_OK);
        // With automatic checkpoints off, the inserted row stays in the log and the shared-memory
        // index describes a log in real use.
        QCOMPARE(sqlite3_exec(src,
                              "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                              "CREATE TABLE stale(v); INSERT INTO stale VALUES ('old');",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // Copied while the source is still open, because closing the last connection removes the
        // index file.
        QVERIFY(QFile::copy(source + "-shm", path + "-shm"));
        sqlite3_close(src);
        for (const char *suffix : {"-wal", "-journal"}) {
            QFile f(path + QLatin1String(suffix));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'y'));
        }

        {
            SqlDatabase readOnly;
            // A read-only open must fail on the broken file and leave it in place; replacing it is
            // left to the read-write open below.
            QVERIFY(!readOnly.openReadOnly(path));
            QVERIFY(QFileInfo(path).size() == 8192);
        }

        TestUtils::MessageCollector log;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(path));
        QVERIFY(log.contains(QStringLiteral("Consistency check failed, removing broken db")));
        // A companion left beside the new file could be taken by SQLite as belonging to it, and
        // old content would be replayed into a fresh database.
        for (const char *suffix : {"-wal", "-shm", "-journal"})
            QVERIFY2(!QFileInfo::exists(path + QLatin1String(suffix)), suffix);
        SqlQuery tables("SELECT count(*) FROM sqlite_master", db);
        QVERIFY(tables.next().hasRow);
        // No tables at all: neither the broken content nor the stale table came through.
        QCOMPARE(tables.intValue(0), 0);
        QVERIFY(SqlQuery("CREATE TABLE t(v);", db).exec());
    }

    void consistencyCheckNeeded_data()
    {
        QTest::addColumn<bool>("leftUnclean");
        QTest::addColumn<qint64>("lastPassed"); // -1: none recorded
        QTest::addColumn<bool>("needed");
        const qint64 week = 7 * 24 * 3600;
        QTest::newRow("clean, checked an hour ago") << false << qint64(1000000 - 3600) << false;
        // The limit is exclusive. A week is 604800 seconds, so with the time at 1000000 a check
        // passed at 395200 still counts, and one at 395199 is too old.
        QTest::newRow("clean, checked exactly a week ago") << false << qint64(1000000 - week) << false;
        QTest::newRow("clean, checked over a week ago") << false << qint64(1000000 - week - 1) << true;
        QTest::newRow("clean, never checked") << false << qint64(-1) << true;
        QTest::newRow("left unclean, checked an hour ago") << true << qint64(1000000 - 3600) << true;
        // A check dated in the future, here 60 seconds ahead, says nothing about its age, so it is
        // not relied on.
        QTest::newRow("clock set back before the check") << false << qint64(1000000 + 60) << true;
    }

    void consistencyCheckNeeded()
    {
        QFETCH(bool, leftUnclean);
        QFETCH(qint64, lastPassed);
        QFETCH(bool, needed);
        // The table marks a missing record with -1, while the function takes an empty optional.
        const auto last = lastPassed < 0 ? std::nullopt : std::optional<qint64>(lastPassed);
        QCOMPARE(SqlDatabase::consistencyCheckNeeded(leftUnclean, last, 1000000, 7 * 24 * 3600), needed);
    }

    // The check is skipped for a file closed cleanly and checked recently; a
    // file left unclean, or one a statement found damaged, is checked on its
    // next open (and a broken one replaced).
    void deferredCheckRunsWhenItMatters()
    {
        const QString path = freshDb("deferred.db");
        // The first two entries have to match the key-value table made by fill(), since the time
        // of the last passed check is kept in the database itself.
        SqlDatabase::DeferredCheck deferred{"kv", "checked", 1000000};
        const auto damageTable = [&] {
            // Pages 1 and 2 (schema and the key-value table) stay whole; a page
            // of the big table is overwritten.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Makes sure that the overwritten page lies well inside the file, so the write damages
            // data and does not extend the file.
            QVERIFY(f.size() > 6 * 4096);
            // Offset 16384 is the start of page 5 with pages of 4096 bytes, as SQLite counts pages
            // from 1.
            f.seek(4 * 4096);
            f.write(QByteArray(4096, '\xa5'));
        };
        // Judges by the absence of the message about a skipped check, so the collector has to
        // exist before the database is opened.
        const auto checkRan = [](const TestUtils::MessageCollector &log) {
            return !log.contains(QStringLiteral("Consistency check skipped"));
        };
        const auto fill = [](SqlDatabase &db) {
            QVERIFY(SqlQuery("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT);", db).exec());
            QVERIFY(SqlQuery("CREATE TABLE big(v TEXT);", db).exec());
            // One transaction around the 2000 inserts avoids a commit for each row, and its commit
            // comes after kv was made, so the check record can be stored with it.
            QVERIFY(db.transaction());
            // 2000 rows of 40 characters make at least 80000 bytes, well above the 24576 that
            // damageTable() asks for.
            for (int i = 0; i < 2000; ++i) {
                SqlQuery insert("INSERT INTO big VALUES (?1);", db);
                insert.bindValue(1, QString(40, QLatin1Char('a' + i % 26)));
                QVERIFY(insert.exec());
            }
            QVERIFY(db.commit());
        };
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, deferred));
            fill(db);
        }
        {
            // The first open made the file and passed its check; the record went in
            // with the first commit after its table was made.
            TestUtils::MessageCollector log;
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, deferred));
            QVERIFY(!checkRan(log));
        }
        damageTable();
        {
            TestUtils::MessageCollector log;
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, deferred));
            // The damage goes unnoticed at this point: the file was closed cleanly and its
            // recorded check is recent, so the open does not look.
            QVERIFY(!checkRan(log));
            // A statement meets the damage.
            SqlQuery count("SELECT count(*), max(v) FROM big", db);
            // There is no index on v, so max(v) has to scan the whole table and runs into the
            // overwritten page.
            QVERIFY(!count.next().stepOk);
        }
        {
            TestUtils::MessageCollector log;
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, deferred));
            QVERIFY(log.contains(QStringLiteral("Consistency check failed, removing broken db")));
            // The replacement file is empty, so the tables can be created again; with the old file
            // still there, CREATE TABLE would fail.
            fill(db);
        }
        {
            // Checked and recorded again.
            TestUtils::MessageCollector log;
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, deferred));
            // Unlike the open after the first fill, this one has to run the check, and the file
            // passes it.
            QVERIFY(checkRan(log));
        }
        // Damaged again, and closed uncleanly this time: a rollback journal is left.
        damageTable();
        {
            QFile journal(path + "-journal");
            // The journal is left empty: its mere presence marks the file as unclean.
            QVERIFY(journal.open(QIODevice::WriteOnly));
        }
        QVERIFY(SqlDatabase::leftUnclean(path));
        TestUtils::MessageCollector log;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(path, deferred));
        // The recent passed check does not help here, because the leftover journal forces a new
        // one, which finds the damage at once.
        QVERIFY(log.contains(QStringLiteral("Consistency check failed, removing broken db")));
    }

    // In EXCLUSIVE locking mode an open that only reads leaves its directory
    // as it was: no "-wal" made and removed again (the synced folder's time
    // would move). The first write makes the log; a log left behind with
    // frames in it is read as it is.
    void exclusiveConnectionMakesItsLogOnTheFirstWrite()
    {
#ifdef Q_OS_WIN
        QSKIP("the log is made on the first read on Windows");
#else
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("lazy.db"));
        const QString wal = path + QStringLiteral("-wal");
        // Gives the values as one comparable text. An aggregate yields a row even for an empty
        // table, so "error" means that the query itself failed.
        const auto rows = [](SqlDatabase &db) {
            SqlQuery select("SELECT group_concat(v) FROM t", db);
            return select.next().hasRow ? select.stringValue(0) : QStringLiteral("error");
        };
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, std::nullopt, "EXCLUSIVE"));
            // WAL mode is recorded in the database file, so the later opens do not have to ask for
            // it again.
            QVERIFY(db.execSimple("PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1);"));
            QVERIFY(QFileInfo::exists(wal));
        }
        // Closing the last connection moves the log's content into the database and removes the
        // log.
        QVERIFY(!QFileInfo::exists(wal));

        // Creating or removing a file changes the time of its directory. An old time makes such a
        // change show up, and it is set after the close above, which itself removed the log.
        const QDateTime longAgo(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
        utimbuf times{longAgo.toSecsSinceEpoch(), longAgo.toSecsSinceEpoch()};
        QCOMPARE(::utime(QFile::encodeName(dir.path()).constData(), &times), 0);
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, std::nullopt, "EXCLUSIVE"));
            QCOMPARE(rows(db), QStringLiteral("1"));
            SqlQuery mode("PRAGMA journal_mode;", db);
            QVERIFY(mode.next().hasRow);
            QCOMPARE(mode.stringValue(0), QStringLiteral("wal"));
            // Checked after the read and while the connection is open, since a log that was made
            // would be gone again after the close.
            QVERIFY(!QFileInfo::exists(wal));
            // Still the only connection: another one is kept out.
            QVERIFY(!JournalTest::runSql(path, "SELECT * FROM t;").isEmpty());
        }
        // Compared after the connection has closed, so the closing is covered as well as the
        // opening and reading.
        QCOMPARE(QFileInfo(dir.path()).lastModified(), longAgo);

        const QString copy = dir.filePath(QStringLiteral("copy.db"));
        {
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path, std::nullopt, "EXCLUSIVE"));
            QVERIFY(db.execSimple("INSERT INTO t VALUES (2);"));
            QVERIFY(QFileInfo(wal).size() > 0);
            // As a crash would leave it: the row is only in the log.
            QVERIFY(QFile::copy(path, copy) && QFile::copy(wal, copy + QStringLiteral("-wal")));
        }
        // The original was closed normally, so both rows are in the database file.
        QCOMPARE(JournalTest::querySql(path, "SELECT group_concat(v) FROM t"), QStringList{QStringLiteral("1,2")});
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(copy, std::nullopt, "EXCLUSIVE"));
        // The 2 can only have come from the copied log; had the open dropped it, the result would
        // be "1".
        QCOMPARE(rows(db), QStringLiteral("1,2"));
#endif
    }

    void transactionsCommitAndRollBack()
    {
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(freshDb("tx.db")));
        QVERIFY(SqlQuery("CREATE TABLE t(v);", db).exec());
        QVERIFY(db.transaction());
        QVERIFY(SqlQuery("INSERT INTO t VALUES (1);", db).exec());
        QVERIFY(db.rollback());
        // SQLite does not nest transactions, so a second one can start only if the rollback really
        // ended the first.
        QVERIFY(db.transaction());
        QVERIFY(SqlQuery("INSERT INTO t VALUES (2);", db).exec());
        QVERIFY(db.commit());
        SqlQuery select("SELECT group_concat(v) FROM t", db);
        QVERIFY(select.next().hasRow);
        // A rollback without effect would give "1,2" here.
        QCOMPARE(select.stringValue(0), QStringLiteral("2"));
        // COMMIT without a transaction fails and says why.
        QVERIFY(!db.commit());
        QVERIFY(!db.error().isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSqlAccessLayer)
#include "test_sql_access_layer.moc"
