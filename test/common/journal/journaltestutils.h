#pragma once
// Shared helpers of the journal tests: a journal in a temporary folder, raw SQL
// on its file while it is closed, and record factories.

#include "common/syncjournaldb.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sqlite3.h>

#include <memory>

namespace JournalTest {

// The journal's parent_hash, so that a connection of the tests can change rows
// of a table indexed by it.
inline void parentHash(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const QByteArray path(reinterpret_cast<const char *>(sqlite3_value_text(argv[0])), sqlite3_value_bytes(argv[0]));
    const qsizetype slash = path.lastIndexOf('/');
    sqlite3_result_int64(ctx, FRW::SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
}

inline sqlite3 *openRaw(const QString &file)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_create_function(db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &parentHash, nullptr, nullptr);
    return db;
}

// Runs SQL on a database file with a connection of its own; returns SQLite's error text or empty.
inline QString runSql(const QString &file, const QByteArray &sql)
{
    sqlite3 *db = openRaw(file);
    if (!db)
        return QStringLiteral("cannot open");
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, &err);
    QString text;
    if (rc != SQLITE_OK)
        text = QString::fromUtf8(err ? err : "error");
    sqlite3_free(err);
    sqlite3_close(db);
    return text;
}

// The first column of every row of a query, as text ("NULL" for NULL).
inline QStringList querySql(const QString &file, const QByteArray &sql)
{
    QStringList rows;
    sqlite3 *db = openRaw(file);
    if (!db)
        return {QStringLiteral("cannot open")};
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                columns.append(t ? QString::fromUtf8(t) : QStringLiteral("NULL"));
            }
            rows.append(columns.join(QLatin1Char('|')));
        }
    } else {
        rows.append(QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

struct Fixture
{
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<FRW::SyncJournalDb> db;

    Fixture()
    {
        path = dir.filePath(QStringLiteral(".sync_journal.db"));
        db = std::make_unique<FRW::SyncJournalDb>(path);
    }
    // Closes the journal, runs sql on its file, and lets the journal open again on next use.
    void sqlWhileClosed(const QByteArray &sql)
    {
        db->close();
        const QString error = runSql(path, sql);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QStringList query(const QByteArray &sql)
    {
        db->close();
        return querySql(path, sql);
    }
};

inline FRW::SyncJournalFileRecord record(const QByteArray &path, ItemType type = ItemTypeFile,
                                         const QByteArray &etag = "etag")
{
    FRW::SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = etag;
    rec._modtime = 1700000000;
    rec._inode = 0;
    rec._fileId = "id-" + path;
    return rec;
}

inline QByteArrayList paths(const QList<FRW::SyncJournalFileRecord> &records)
{
    QByteArrayList result;
    for (const auto &r : records)
        result.append(r._path);
    return result;
}

}
