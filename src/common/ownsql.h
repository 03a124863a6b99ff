#pragma once
// A thin layer over SQLite's C interface, used by the sync journal and the
// managed-client stores: one connection (SqlDatabase) and its prepared
// statements (SqlQuery).

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace FRW {

LODIX_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcSql)

class SqlQuery;

class LODIX_EXPORT SqlDatabase
{
    Q_DISABLE_COPY(SqlDatabase)
public:
    enum class CheckDbResult {
        Passed = 0,
        PrepareFailed = 1,
        RunFailed = 2,
        Failed = 3,
    };

    // The consistency check of an open may be skipped when the file was closed
    // cleanly last time and the last check that passed is recent; the time of
    // that check is kept in a key-value table of the database itself.
    struct DeferredCheck
    {
        QByteArray table; // with "key" and "value" columns
        QByteArray key;
        qint64 nowSecs = 0;
        qint64 maxAgeSecs = 7 * 24 * 3600;
        // With the check due, the open is given up (returns false, closed) and
        // nothing is written: for an open that may go only if it changes nothing.
        bool giveUpIfDue = false;
    };

    SqlDatabase() = default;
    ~SqlDatabase();

    // Whether an open runs the consistency check: always after an unclean
    // close (a write-ahead log or rollback journal left behind), when no check
    // has passed yet or the last one is older than maxAgeSecs.
    static bool consistencyCheckNeeded(bool leftUnclean, std::optional<qint64> lastPassedSecs, qint64 nowSecs, qint64 maxAgeSecs);
    // A non-empty "-wal" or any "-journal" beside the file: it was not closed cleanly.
    static bool leftUnclean(const QString &filename);

    bool isOpen() const { return _db != nullptr; }
    // A broken file is removed and created anew. Without a deferred check the
    // check runs on every open. A locking mode given is set before the first
    // read: an EXCLUSIVE one from the start keeps a write-ahead log's index in
    // memory, with no "-shm" file to make, size, map and lock.
    bool openOrCreateReadWrite(const QString &filename, const std::optional<DeferredCheck> &deferred = std::nullopt,
        const QByteArray &lockingMode = QByteArray());
    bool openReadOnly(const QString &filename);
    bool transaction();
    bool commit();
    // Undoes the open transaction; used when a statement failed half way.
    bool rollback();
    void close();
    // One or more statements without results; the error is kept as for a query.
    bool execSimple(const char *sql);
    QString error() const { return _error; }
    int errorId() const { return _errId; }
    // SQLite's extended code of the last failed open: which I/O failed.
    int extendedErrorId() const { return _extendedErrId; }
    // The last failure of a call on the open connection as the user reads it: SQLite's
    // words, and for an I/O error the system's ("disk I/O error (No space left on device)").
    QString failureText() const;
    // True once after an open removed a broken file and made it anew.
    bool takeMadeAnew();
    sqlite3 *sqliteDb() const { return _db; }

private:
    // In EXCLUSIVE locking mode the write-ahead log is made by the first write.
    bool openHelper(const QString &filename, int sqliteFlags, const QByteArray &lockingMode = QByteArray());
    CheckDbResult checkDb();
    bool setLockingMode(const QByteArray &lockingMode);
    std::optional<qint64> lastPassedCheck(const DeferredCheck &deferred);
    bool recordPassedCheck(const DeferredCheck &deferred);
    void forgetPassedCheck();

    sqlite3 *_db = nullptr;
    QString _error;
    int _errId = 0;
    int _extendedErrId = 0;
    QSet<SqlQuery *> _queries;
    std::optional<DeferredCheck> _deferredCheck;
    bool _corruptionSeen = false; // the next open checks again
    bool _madeAnew = false;
    bool _passedCheckPending = false; // passed at open, not yet recorded (no table then)

    friend class SqlQuery;
};

class LODIX_EXPORT SqlQuery
{
    Q_DISABLE_COPY(SqlQuery)
public:
    struct NextResult
    {
        bool stepOk = false;
        bool hasRow = false;
    };

    SqlQuery() = default;
    explicit SqlQuery(SqlDatabase &db);
    SqlQuery(const QByteArray &sql, SqlDatabase &db);
    ~SqlQuery();

    int prepare(const QByteArray &sql, bool allowFailure = false);

    QString error() const { return _error; }
    int errorId() const { return _errId; }
    QByteArray lastQuery() const { return _sql; }

    bool isSelect() const;
    bool isPragma() const;
    bool isPrepared() const { return _stmt != nullptr; }
    bool exec();
    NextResult next();

    template <typename T, typename std::enable_if_t<std::is_enum_v<T>, int> = 0>
    void bindValue(int pos, T value)
    {
        bindInt(pos, static_cast<int>(value));
    }
    // Typed values go to SQLite directly, as bindValueInternal() would bind them.
    void bindValue(int pos, int value) { bindInt(pos, value); }
    void bindValue(int pos, uint value) { bindInt64(pos, qint64(value)); }
    void bindValue(int pos, qint64 value) { bindInt64(pos, value); }
    void bindValue(int pos, quint64 value) { bindInt64(pos, qint64(value)); }
    void bindValue(int pos, bool value) { bindInt(pos, value ? 1 : 0); }
    void bindValue(int pos, const QString &value);
    void bindValue(int pos, const char *value) { bindValue(pos, QString::fromUtf8(value)); }
    void bindValue(int pos, const QByteArray &value);
    void bindValue(int pos, const QVariant &value) { bindValueInternal(pos, value); }
    // Bytes stored as a BLOB, where bindValue(QByteArray) stores TEXT: a BLOB
    // and a TEXT of the same bytes are not equal in a comparison or a key.
    void bindBlob(int pos, const QByteArray &value);

    QString stringValue(int index);
    int intValue(int index);
    quint64 int64Value(int index);
    QByteArray baValue(int index);
    // The bytes of a column without a copy: valid until the next step or reset.
    QByteArrayView baView(int index);
    bool nullValue(int index);
    // The statement, for reading a row's columns through sqlite3_column_value:
    // the connection has no mutex of its own (its owner serializes all use), so
    // the values it gives may be read with the sqlite3_value_* functions.
    sqlite3_stmt *statement() const { return _stmt; }

    int numRowsAffected();
    void reset_and_clear_bindings();

private:
    void bindValueInternal(int pos, const QVariant &value);
    void bindInt(int pos, int value);
    void bindInt64(int pos, qint64 value);
    void checkBinding(int pos, int result, const std::function<QVariant()> &value);
    void finish();
    // Marks the database for a check on its next open when the file is damaged.
    void noteDamage();

    SqlDatabase *_sqldb = nullptr;
    sqlite3 *_db = nullptr;
    sqlite3_stmt *_stmt = nullptr;
    QString _error;
    int _errId = 0;
    QByteArray _sql;

    friend class SqlDatabase;
    friend class PreparedSqlQueryManager;
};

}
