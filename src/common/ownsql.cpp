/*
 * Wraps an SQLite connection and its prepared statements, with retries while the database is busy
 * and a consistency check on opening. A prepared statement enters itself in the connection's set,
 * so that closing can finalize it before the connection goes. A check that passed may be recorded
 * in the database itself, which lets a later open skip it; a statement that meets damage sets a
 * flag on the connection, and closing then deletes that record. Outside Windows, a connection in
 * exclusive locking mode runs on its own SQLite file layer, which puts off making the write-ahead
 * log. A statement is prepared, bound, then run, and its columns are read before the next step,
 * reset or finish.
 */
#include "common/ownsql.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/utility.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTime>

#include <sqlite3.h>

#include <cstring>
#include <utility>

Q_LOGGING_CATEGORY(FRW::lcSql, "brimvale.sync.database.sql", QtInfoMsg)

namespace FRW {

namespace {
    // With the sleep below, 20 tries add up to about 2 seconds, on top of the busy timeout that
    // openHelper sets.
    constexpr int maxRetries = 20;
    constexpr int retrySleepUs = 100000;

    bool isFailureCode(int code)
    {
        // A row and the end of the rows are codes of their own in SQLite, not SQLITE_OK, and yet
        // no failures.
        return code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE;
    }
}

#ifndef Q_OS_WIN
namespace {
    // The write-ahead log of a connection in EXCLUSIVE locking mode, made on
    // its first write rather than on the first read. SQLite creates the "-wal"
    // file as soon as it reads a database in WAL mode and removes it again
    // when the connection closes: an open that only reads would still change
    // the directory's modification time, which the synced folder's discovery
    // reads. With the exclusive lock no other connection can add frames, so
    // a log that does not exist yet reads as the empty one SQLite would make.
    struct alignas(16) LazyWalFile
    {
        sqlite3_file base; // first: SQLite sees this struct as its sqlite3_file
        sqlite3_vfs *real;
        const char *name; // SQLite keeps it valid until xClose
        int flags;
        // True while the real file is open. Until then the methods below answer for an empty log,
        // and only a write or a truncation to another size opens it.
        bool opened;

        // The real layer's file object lies right behind this struct, in the same block SQLite
        // allocates; lazyWalVfs asks for room for both. The alignment of 16 rounds the struct's
        // size up, so that the object behind it is aligned as well.
        sqlite3_file *file() { return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(this) + sizeof(LazyWalFile)); }
    };

    LazyWalFile *lazy(sqlite3_file *file)
    {
        return reinterpret_cast<LazyWalFile *>(file);
    }

    int materialize(LazyWalFile *f)
    {
        if (f->opened)
            return SQLITE_OK;
        sqlite3_file *real = f->file();
        // A layer sets pMethods when its file needs an xClose, even if the open failed. Cleared
        // first, it can't be mistaken for a value left in the memory.
        real->pMethods = nullptr;
        int outFlags = 0;
        const int rc = f->real->xOpen(f->real, f->name, real, f->flags, &outFlags);
        if (rc != SQLITE_OK) {
            if (real->pMethods)
                real->pMethods->xClose(real);
            return rc;
        }
        f->opened = true;
        return SQLITE_OK;
    }

    // A log that was not written to has no real file, so there is nothing to close and nothing to
    // remove from the folder.
    int lazyClose(sqlite3_file *file)
    {
        LazyWalFile *f = lazy(file);
        if (!f->opened)
            return SQLITE_OK;
        f->opened = false;
        return f->file()->pMethods->xClose(f->file());
    }

    int lazyRead(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
    {
        LazyWalFile *f = lazy(file);
        if (f->opened)
            return f->file()->pMethods->xRead(f->file(), buffer, amount, offset);
        // As a read past the end of a real file answers.
        memset(buffer, 0, size_t(amount));
        // SQLite expects the part of the buffer that could not be read to be zeroed when it gets
        // this code.
        return SQLITE_IOERR_SHORT_READ;
    }

    int lazyWrite(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
    {
        LazyWalFile *f = lazy(file);
        const int rc = materialize(f);
        return rc != SQLITE_OK ? rc : f->file()->pMethods->xWrite(f->file(), buffer, amount, offset);
    }

    int lazyTruncate(sqlite3_file *file, sqlite3_int64 size)
    {
        LazyWalFile *f = lazy(file);
        // Emptying a log that does not exist changes nothing and must not create the file.
        if (!f->opened && size == 0)
            return SQLITE_OK;
        const int rc = materialize(f);
        return rc != SQLITE_OK ? rc : f->file()->pMethods->xTruncate(f->file(), size);
    }

    int lazySync(sqlite3_file *file, int flags)
    {
        LazyWalFile *f = lazy(file);
        return f->opened ? f->file()->pMethods->xSync(f->file(), flags) : SQLITE_OK;
    }

    int lazyFileSize(sqlite3_file *file, sqlite3_int64 *size)
    {
        LazyWalFile *f = lazy(file);
        if (f->opened)
            return f->file()->pMethods->xFileSize(f->file(), size);
        *size = 0;
        return SQLITE_OK;
    }

    int lazyLock(sqlite3_file *file, int level)
    {
        LazyWalFile *f = lazy(file);
        return f->opened ? f->file()->pMethods->xLock(f->file(), level) : SQLITE_OK;
    }

    int lazyUnlock(sqlite3_file *file, int level)
    {
        LazyWalFile *f = lazy(file);
        return f->opened ? f->file()->pMethods->xUnlock(f->file(), level) : SQLITE_OK;
    }

    int lazyCheckReservedLock(sqlite3_file *file, int *result)
    {
        LazyWalFile *f = lazy(file);
        if (f->opened)
            return f->file()->pMethods->xCheckReservedLock(f->file(), result);
        *result = 0;
        return SQLITE_OK;
    }

    int lazyFileControl(sqlite3_file *file, int op, void *arg)
    {
        LazyWalFile *f = lazy(file);
        // The answer of a layer that does not know the request, on which SQLite carries on without
        // it.
        return f->opened ? f->file()->pMethods->xFileControl(f->file(), op, arg) : SQLITE_NOTFOUND;
    }

    int lazySectorSize(sqlite3_file *file)
    {
        LazyWalFile *f = lazy(file);
        return f->opened ? f->file()->pMethods->xSectorSize(f->file()) : 4096;
    }

    int lazyDeviceCharacteristics(sqlite3_file *file)
    {
        LazyWalFile *f = lazy(file);
        // Zero promises nothing about the device, such as atomic writes, so SQLite takes no
        // shortcuts on the strength of it.
        return f->opened ? f->file()->pMethods->xDeviceCharacteristics(f->file()) : 0;
    }

    // Version 1: SQLite maps shared memory and pages of the database file
    // only, never of its log.
    const sqlite3_io_methods lazyWalMethods = {1, lazyClose, lazyRead, lazyWrite, lazyTruncate, lazySync, lazyFileSize, lazyLock,
        lazyUnlock, lazyCheckReservedLock, lazyFileControl, lazySectorSize, lazyDeviceCharacteristics, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr};

    // Stands in for the xOpen of the default layer. Only a named write-ahead log gets the lazy
    // file; the database and its other files go straight to the real layer and are from then on
    // handled by its own methods, without a LazyWalFile in front.
    int lazyWalOpen(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *outFlags)
    {
        auto *real = static_cast<sqlite3_vfs *>(vfs->pAppData);
        if (!(flags & SQLITE_OPEN_WAL) || !name)
            return real->xOpen(real, name, file, flags, outFlags);
        LazyWalFile *f = lazy(file);
        // SQLite calls xClose on a file whose pMethods is set, even after a failed open. It stays
        // null until nothing can fail any more.
        f->base.pMethods = nullptr;
        f->real = real;
        f->name = name;
        f->flags = flags;
        f->opened = false;
        // Starts as "exists", and a failed look counts the same: taking a log for absent when it
        // is there would hide its frames from SQLite.
        int exists = 1;
        if (real->xAccess(real, name, SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK || exists) {
            // A log left behind holds frames to read: it is opened as it is.
            const int rc = materialize(f);
            if (rc != SQLITE_OK)
                return rc;
        }
        f->base.pMethods = &lazyWalMethods;
        if (outFlags)
            *outFlags = flags;
        return SQLITE_OK;
    }

    // Registers the layer on the first call and gives its name. If that fails it gives null, with
    // which sqlite3_open_v2 falls back to the default layer: the log is then merely made earlier.
    const char *lazyWalVfs()
    {
        static const char *const name = [] () -> const char * {
            sqlite3_vfs *real = sqlite3_vfs_find(nullptr);
            if (!real)
                return nullptr;
            // Static, because SQLite keeps the pointer after registration. Being a copy of the
            // default layer, it shares all its methods but xOpen.
            static sqlite3_vfs vfs = *real;
            vfs.pNext = nullptr;
            vfs.zName = "halvik-lazy-wal";
            vfs.pAppData = real;
            // The size SQLite allocates per file: the lazy struct and the real object behind it.
            vfs.szOsFile = int(sizeof(LazyWalFile)) + real->szOsFile;
            vfs.xOpen = lazyWalOpen;
            // Not made the default, so that only connections that ask for it by name use it.
            if (sqlite3_vfs_register(&vfs, /*makeDflt=*/0) != SQLITE_OK)
                return nullptr;
            return vfs.zName;
        }();
        return name;
    }
}
#endif

SqlDatabase::~SqlDatabase()
{
    close();
}

// A connection that is already open is left as it is and counts as success, whatever file name is
// given.
bool SqlDatabase::openHelper(const QString &filename, int sqliteFlags, const QByteArray &lockingMode)
{
    if (isOpen())
        return true;

    // SQLite then does not lock the connection itself, so it and its statements must not be used
    // from two threads at once.
    sqliteFlags |= SQLITE_OPEN_NOMUTEX;
    const char *vfs = nullptr;
#ifndef Q_OS_WIN
    // The lazy log is sound only under the exclusive lock: in another mode a second connection
    // could create the log and add frames unseen.
    if (lockingMode.compare("EXCLUSIVE", Qt::CaseInsensitive) == 0)
        vfs = lazyWalVfs();
#else
    Q_UNUSED(lockingMode)
#endif
    _errId = sqlite3_open_v2(filename.toUtf8().constData(), &_db, sqliteFlags, vfs);
    if (_errId != SQLITE_OK) {
        // SQLite mostly hands out a handle even when opening fails. It carries the message, so it
        // is read before close() releases it.
        _error = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString::fromUtf8(sqlite3_errstr(_errId));
        qCWarning(lcSql) << "Error:" << _error << "for" << filename;
        if (_errId == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "CANTOPEN extended errcode: " << (_db ? sqlite3_extended_errcode(_db) : _errId);
            qCWarning(lcSql) << "CANTOPEN system errno: " << (_db ? sqlite3_system_errno(_db) : 0);
        }
        close();
        return false;
    }
    if (!_db) {
        qCWarning(lcSql) << "Error: no database for" << filename;
        return false;
    }
    sqlite3_busy_timeout(_db, 5000);
    return true;
}

// Tells a check that could not be made (PrepareFailed, RunFailed) from one that found damage
// (Failed), since the caller deletes the file on different grounds. The query's error is copied to
// the connection for the first two, because the query ends with this method; after Failed the
// connection's error says nothing about the check.
SqlDatabase::CheckDbResult SqlDatabase::checkDb()
{
    SqlQuery quick_check(*this);
    if (quick_check.prepare("PRAGMA quick_check;", /*allowFailure=*/true) != SQLITE_OK) {
        qCWarning(lcSql) << "Error preparing quick_check on database";
        _errId = quick_check.errorId();
        _extendedErrId = sqlite3_extended_errcode(_db);
        _error = quick_check.error();
        return CheckDbResult::PrepareFailed;
    }
    // A pragma runs on its first step.
    if (!quick_check.next().hasRow) {
        qCWarning(lcSql) << "Error running quick_check on database";
        _errId = quick_check.errorId();
        _extendedErrId = sqlite3_extended_errcode(_db);
        _error = quick_check.error();
        return CheckDbResult::RunFailed;
    }
    const QString result = quick_check.stringValue(0);
    // A sound file gives the single row "ok"; otherwise each row describes a problem, and the
    // first is enough.
    if (result != QLatin1String("ok")) {
        qCWarning(lcSql) << "quick_check returned failure:" << result;
        return CheckDbResult::Failed;
    }
    return CheckDbResult::Passed;
}

bool SqlDatabase::consistencyCheckNeeded(bool leftUnclean, std::optional<qint64> lastPassedSecs, qint64 nowSecs, qint64 maxAgeSecs)
{
    if (leftUnclean || !lastPassedSecs)
        return true;
    // A clock set back counts as due too.
    return nowSecs - *lastPassedSecs > maxAgeSecs || nowSecs < *lastPassedSecs;
}

bool SqlDatabase::leftUnclean(const QString &filename)
{
    const QFileInfo wal(filename + QLatin1String("-wal"));
    // A clean close removes both files. An empty "-wal" holds no frames to recover, so it does not
    // count.
    return (wal.exists() && wal.size() > 0) || QFileInfo::exists(filename + QLatin1String("-journal"));
}

namespace {
    // Asks the schema first, so that a table not made yet is an ordinary answer and not a failed
    // statement in the log.
    bool hasTable(SqlDatabase &db, const QByteArray &table)
    {
        SqlQuery query(db);
        if (query.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1;") != SQLITE_OK)
            return false;
        query.bindValue(1, table);
        return query.exec() && query.next().hasRow;
    }
}

std::optional<qint64> SqlDatabase::lastPassedCheck(const DeferredCheck &deferred)
{
    // A new file has no table yet: the check is due.
    if (!hasTable(*this, deferred.table))
        return std::nullopt;
    SqlQuery query(*this);
    // A table name can't be bound as a parameter, so it goes into the text as it is and must be a
    // valid SQL name; the key is bound.
    if (query.prepare("SELECT value FROM " + deferred.table + " WHERE key=?1;", /*allowFailure=*/true) != SQLITE_OK)
        return std::nullopt;
    query.bindValue(1, deferred.key);
    if (!query.exec() || !query.next().hasRow)
        return std::nullopt;
    bool ok = false;
    const qint64 secs = query.stringValue(0).toLongLong(&ok);
    // A value that is no number counts as no record, which makes the check due.
    return ok ? std::optional<qint64>(secs) : std::nullopt;
}

bool SqlDatabase::recordPassedCheck(const DeferredCheck &deferred)
{
    // Best effort: a fresh database has no table yet (see commit()).
    if (!hasTable(*this, deferred.table))
        return false;
    SqlQuery query(*this);
    if (query.prepare("INSERT OR REPLACE INTO " + deferred.table + " (key, value) VALUES(?1, ?2);", /*allowFailure=*/true) != SQLITE_OK)
        return false;
    query.bindValue(1, deferred.key);
    // The time given at the open, written as decimal text, which lastPassedCheck reads back.
    query.bindValue(2, QString::number(deferred.nowSecs));
    return query.exec();
}

// Needs the connection still open and the deferred check still set, so close() calls it before it
// drops either. A failure is passed over.
void SqlDatabase::forgetPassedCheck()
{
    if (!_deferredCheck || !_db)
        return;
    SqlQuery query(*this);
    if (query.prepare("DELETE FROM " + _deferredCheck->table + " WHERE key=?1;", /*allowFailure=*/true) != SQLITE_OK)
        return;
    query.bindValue(1, _deferredCheck->key);
    query.exec();
}

// Ends in one of several ways: open with the check skipped, open with the check passed, closed
// with the file kept (the check may not run now, or something outside the file stopped it), or the
// broken file removed and an empty one made in its place.
bool SqlDatabase::openOrCreateReadWrite(const QString &filename, const std::optional<DeferredCheck> &deferred, const QByteArray &lockingMode)
{
    if (isOpen())
        return true;
    // Looked at before opening, as SQLite itself creates, recovers and removes these files once
    // the database is in use.
    const bool unclean = deferred && leftUnclean(filename);
    _extendedErrId = 0;
    if (!openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, lockingMode) || !setLockingMode(lockingMode))
        return false;
    // Set only after the open: commit() and close() work from this state, and every close() clears
    // it.
    _deferredCheck = deferred;
    _corruptionSeen = false;
    _passedCheckPending = false;

    if (deferred && !consistencyCheckNeeded(unclean, lastPassedCheck(*deferred), deferred->nowSecs, deferred->maxAgeSecs)) {
        qCInfo(lcSql) << "Consistency check skipped: closed cleanly and checked recently" << filename;
        return true;
    }
    if (deferred && deferred->giveUpIfDue) {
        // The check records its result: this open may not write.
        close();
        return false;
    }

    const auto checkResult = checkDb();
    if (checkResult == CheckDbResult::Passed) {
        // A file made by this open has no table for the record yet: it is
        // written with the first commit after the table is there. Otherwise the
        // open after a first sync would read the whole new file once more.
        _passedCheckPending = deferred && !recordPassedCheck(*deferred);
        return true;
    }

    // Little space or a file that can't be opened says nothing about the content, so the file is
    // kept. An unknown amount of space (-1) does not count as little.
    if (checkResult == CheckDbResult::PrepareFailed) {
        const qint64 freeSpace = Utility::freeDiskSpace(QFileInfo(filename).absoluteDir().absolutePath());
        if (freeSpace != -1 && freeSpace < 1000000) {
            qCWarning(lcSql) << "Can't prepare consistency check and disk space is low:" << freeSpace;
            close();
            return false;
        }
        if (_errId == SQLITE_CANTOPEN) {
            qCWarning(lcSql) << "Can't open db to prepare consistency check, aborting";
            close();
            return false;
        }
    }
    // The low byte is the primary code: SQLITE_IOERR_READ, 266, becomes 10, SQLITE_IOERR. After
    // Failed the error code is not the check's, so it is not looked at.
    if (checkResult != CheckDbResult::Failed && (_errId & 0xff) == SQLITE_IOERR) {
        // The check could not read (the write-ahead log's shared memory, say):
        // that shows nothing wrong with the file, and it has rows to keep.
        qCWarning(lcSql) << "Consistency check could not read the db, keeping it" << filename << _error;
        close();
        return false;
    }

    qCCritical(lcSql) << "Consistency check failed, removing broken db" << filename;
    // Closed before the removal, so that SQLite no longer holds the file or its companions.
    close();
    QFile::remove(filename);
    // Stale write-ahead frames or a hot rollback journal of the broken file
    // must not be replayed into the new, empty database.
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = filename + QLatin1String(suffix);
        if (QFileInfo::exists(companion) && !QFile::remove(companion)) {
            qCWarning(lcSql) << "Could not remove" << companion << "of the broken db";
            return false;
        }
    }
    // close() has cleared it. No passed check is pending for the new file, so its first check
    // falls to a later open.
    _deferredCheck = deferred;
    _madeAnew = true;
    return openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, lockingMode) && setLockingMode(lockingMode);
}

bool SqlDatabase::takeMadeAnew()
{
    // Answers true once for each time a broken file was replaced: asking clears the flag.
    return std::exchange(_madeAnew, false);
}

// With an open connection the text is that of its latest SQLite call, so it has to be fetched
// before another statement runs; without one it is the last error stored. An I/O error reads like
// "disk I/O error (Input/output error)".
QString SqlDatabase::failureText() const
{
    if (!_db)
        return _error;
    const QString text = QString::fromUtf8(sqlite3_errmsg(_db));
    // The system's number is kept from the last failed system call, which an I/O error names.
    const int systemError = (sqlite3_extended_errcode(_db) & 0xff) == SQLITE_IOERR ? sqlite3_system_errno(_db) : 0;
    return systemError ? QStringLiteral("%1 (%2)").arg(text, QString::fromLocal8Bit(std::strerror(systemError))) : text;
}

// Runs between opening and the first read of the database. Set that early, exclusive mode lets
// SQLite use a write-ahead log without its shared-memory file. An empty mode leaves SQLite's
// default.
bool SqlDatabase::setLockingMode(const QByteArray &lockingMode)
{
    if (lockingMode.isEmpty())
        return true;
    // The pragma answers with the mode now in force: logged from here, as
    // setting it once more only to read it would cost a statement per open.
    SqlQuery pragma(*this);
    if (pragma.prepare("PRAGMA locking_mode=" + lockingMode + ";") == SQLITE_OK && pragma.next().hasRow) {
        qCInfo(lcSql) << "sqlite3 locking_mode=" << pragma.stringValue(0);
        return true;
    }
    _errId = pragma.errorId();
    _error = pragma.error();
    qCWarning(lcSql) << "Could not set the locking mode" << lockingMode << _error;
    close();
    return false;
}

bool SqlDatabase::openReadOnly(const QString &filename)
{
    if (isOpen())
        return true;
    if (!openHelper(filename, SQLITE_OPEN_READONLY))
        return false;
    // Here a failed check, whatever the reason, only closes the connection: a read-only open does
    // not replace the file.
    if (checkDb() != CheckDbResult::Passed) {
        qCWarning(lcSql) << "Consistency check failed in readonly mode, giving up" << filename;
        close();
        return false;
    }
    return true;
}

// Has no retry loop of its own: waiting for a lock is left to the busy timeout.
bool SqlDatabase::execSimple(const char *sql)
{
    if (!_db)
        return false;
    _errId = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (_errId != SQLITE_OK) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        return false;
    }
    return true;
}

bool SqlDatabase::transaction()
{
    // A plain BEGIN takes no lock yet; that comes with the first read or write, which may then
    // find the database busy.
    return execSimple("BEGIN");
}

bool SqlDatabase::commit()
{
    // Everything in the file since the check passed was written through this
    // connection: the check still stands for it, as for a file checked at open
    // and written afterwards.
    if (_passedCheckPending && _deferredCheck && !_corruptionSeen && hasTable(*this, _deferredCheck->table)) {
        // Cleared whether or not the record gets written, so it is tried once; a missing record
        // costs only a check on the next open. It goes in before COMMIT to be part of the same
        // transaction.
        _passedCheckPending = false;
        recordPassedCheck(*_deferredCheck);
    }
    return execSimple("COMMIT");
}

bool SqlDatabase::rollback()
{
    return execSimple("ROLLBACK");
}

void SqlDatabase::close()
{
    if (!_db)
        return;
    // A copy, because finish() takes the query out of the set while the loop runs.
    const auto queries = _queries;
    for (SqlQuery *q : queries)
        q->finish();
    if (_corruptionSeen) {
        // A statement found the file damaged: the next open checks it again
        // rather than trusting the last check.
        qCWarning(lcSql) << "The database reported damage; it is checked on the next open";
        forgetPassedCheck();
    }
    _corruptionSeen = false;
    _passedCheckPending = false;
    _deferredCheck.reset();
    // SQLite refuses to close a connection that still has statements, which is why they were all
    // finished above.
    _errId = sqlite3_close(_db);
    if (_errId != SQLITE_OK) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        qCWarning(lcSql) << "Closing database failed" << _error;
    }
    _db = nullptr;
}

// Only sets the flag. It keeps commit() from recording a passed check and makes close() delete an
// earlier record. The mask reduces extended codes to their primary one.
void SqlQuery::noteDamage()
{
    if ((_errId & 0xff) == SQLITE_CORRUPT || (_errId & 0xff) == SQLITE_NOTADB) {
        if (_sqldb)
            _sqldb->_corruptionSeen = true;
    }
}

// The handle is copied here, once: a query made before the database is opened stays without a
// connection.
SqlQuery::SqlQuery(SqlDatabase &db)
    : _sqldb(&db)
    , _db(db.sqliteDb())
{
}

SqlQuery::SqlQuery(const QByteArray &sql, SqlDatabase &db)
    : _sqldb(&db)
    , _db(db.sqliteDb())
{
    // The result can't be returned from here; after a failure there is no statement, and exec()
    // and next() report that.
    prepare(sql);
}

SqlQuery::~SqlQuery()
{
    if (_stmt)
        finish();
}

int SqlQuery::prepare(const QByteArray &sql, bool allowFailure)
{
    _sql = sql.trimmed();
    // The pointer is about to be overwritten, and the earlier statement would never be finalized.
    if (_stmt)
        finish();
    if (_sql.isEmpty())
        return _errId;
    if (!_db) {
        // No connection (closed, or the query was made before it existed).
        _errId = SQLITE_MISUSE;
        _error = QStringLiteral("no open database connection");
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _error << "in" << _sql;
        return _errId;
    }

    int attempts = 0;
    do {
        // Only the first statement of the text is compiled: the null in last place drops whatever
        // follows it.
        _errId = sqlite3_prepare_v2(_db, _sql.constData(), -1, &_stmt, nullptr);
        if (_errId == SQLITE_BUSY || _errId == SQLITE_LOCKED) {
            ++attempts;
            Utility::usleep(retrySleepUs);
        }
    } while ((_errId == SQLITE_BUSY || _errId == SQLITE_LOCKED) && attempts < maxRetries);

    if (_errId != SQLITE_OK) {
        _error = _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString::fromUtf8(sqlite3_errstr(_errId));
        noteDamage();
        qCWarning(lcSql) << "Sqlite prepare statement error:" << _error << "in" << _sql;
        _stmt = nullptr;
        // The flag changes no more than this message; the caller gets the error code either way.
        if (!allowFailure)
            qCDebug(lcSql) << "statement was prepared without allowing failure";
        return _errId;
    }
    SOFT_ASSERT(_stmt);
    if (_stmt && _sqldb)
        _sqldb->_queries.insert(this);
    return _errId;
}

// Compares the beginning only, without letter case. The text was trimmed by prepare(), so leading
// blanks don't hide the word.
static bool startsWithWord(const QByteArray &sql, const char *word)
{
    const qsizetype len = qstrlen(word);
    return sql.size() >= len && qstrnicmp(sql.constData(), word, len) == 0;
}

bool SqlQuery::isSelect() const
{
    return startsWithWord(_sql, "SELECT");
}

bool SqlQuery::isPragma() const
{
    return startsWithWord(_sql, "PRAGMA");
}

bool SqlQuery::exec()
{
    if (!_stmt) {
        qCWarning(lcSql) << "Can't exec query, statement unprepared.";
        return false;
    }
    // Not stepped here, as the first row would be lost to the caller. The statement runs with the
    // first next(), so true does not yet mean that it worked.
    if (isSelect() || isPragma())
        return true;

    int failures = 0;
    do {
        _errId = sqlite3_step(_stmt);
        if (_errId == SQLITE_LOCKED) {
            // A locked statement has to be reset before it is stepped again. The reset returns the
            // code of the failed step, so the loop still sees SQLITE_LOCKED and goes on.
            _errId = sqlite3_reset(_stmt);
            Utility::usleep(retrySleepUs);
            ++failures;
        } else if (_errId == SQLITE_BUSY) {
            Utility::usleep(retrySleepUs);
            ++failures;
        }
    } while ((_errId == SQLITE_BUSY || _errId == SQLITE_LOCKED) && failures < maxRetries);

    if (_errId != SQLITE_DONE && _errId != SQLITE_ROW) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        noteDamage();
        qCWarning(lcSql) << "Sqlite exec statement error:" << _errId << _error << "in" << _sql;
        if (_errId == SQLITE_IOERR) {
            qCWarning(lcSql) << "IOERR extended errcode: " << sqlite3_extended_errcode(_db);
            qCWarning(lcSql) << "IOERR system errno: " << sqlite3_system_errno(_db);
        }
    }
    // A row is not logged as an error but gives false all the same: statements that return rows
    // are meant to be read with next().
    return _errId == SQLITE_DONE;
}

SqlQuery::NextResult SqlQuery::next()
{
    NextResult result;
    if (!_stmt) {
        _errId = SQLITE_MISUSE;
        _error = QStringLiteral("statement unprepared");
        qCWarning(lcSql) << "Sqlite step statement error:" << _errId << _error << "in" << _sql;
        return result;
    }
    // Retrying needs a reset, which starts again at the first row. Once rows have been handed out
    // that would deliver them twice, so only the first step is retried.
    const bool firstStep = !sqlite3_stmt_busy(_stmt);
    _errId = sqlite3_step(_stmt);
    if (firstStep) {
        int n = 0;
        while ((_errId == SQLITE_BUSY || _errId == SQLITE_LOCKED) && n < maxRetries) {
            sqlite3_reset(_stmt);
            Utility::usleep(retrySleepUs);
            _errId = sqlite3_step(_stmt);
            ++n;
        }
    }
    // The end of the rows is a good step without a row, which lets a caller tell it from a
    // failure.
    result.stepOk = _errId == SQLITE_ROW || _errId == SQLITE_DONE;
    result.hasRow = _errId == SQLITE_ROW;
    if (!result.stepOk) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        noteDamage();
        qCWarning(lcSql) << "Sqlite step statement error:" << _errId << _error << "in" << _sql;
    }
    return result;
}

// The value comes as a function, so that a QVariant is built only for the message of a failed
// binding.
void SqlQuery::checkBinding(int pos, int result, const std::function<QVariant()> &value)
{
    if (result != SQLITE_OK) {
        qCWarning(lcSql) << "ERROR binding SQL value:" << value() << "at" << pos << "error:" << result;
    }
    SOFT_ASSERT(result == 0);
}

void SqlQuery::bindInt(int pos, int value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    const int res = sqlite3_bind_int(_stmt, pos, value);
    if (res != SQLITE_OK)
        checkBinding(pos, res, [value] { return QVariant(value); });
}

void SqlQuery::bindInt64(int pos, qint64 value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    const int res = sqlite3_bind_int64(_stmt, pos, static_cast<sqlite3_int64>(value));
    if (res != SQLITE_OK)
        checkBinding(pos, res, [value] { return QVariant(value); });
}

void SqlQuery::bindValue(int pos, const QString &value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    // A null string becomes SQL NULL, an empty one empty text. The length is in bytes, 6 for three
    // characters, and SQLITE_TRANSIENT makes SQLite copy the text, which may be gone before the
    // statement runs.
    const int res = value.isNull() ? sqlite3_bind_null(_stmt, pos)
                                   : sqlite3_bind_text16(_stmt, pos, value.utf16(), int(value.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
    if (res != SQLITE_OK)
        checkBinding(pos, res, [&value] { return QVariant(value); });
}

void SqlQuery::bindValue(int pos, const QByteArray &value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    // Unlike a null QString, a null array is stored as empty text and not as NULL.
    const int res = sqlite3_bind_text(_stmt, pos, value.isNull() ? "" : value.constData(), int(value.size()), SQLITE_TRANSIENT);
    if (res != SQLITE_OK)
        checkBinding(pos, res, [&value] { return QVariant(value); });
}

void SqlQuery::bindBlob(int pos, const QByteArray &value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    // Here null does become NULL, while an empty array that is not null becomes a blob of length
    // zero.
    const int res = value.isNull() ? sqlite3_bind_null(_stmt, pos)
                                   : sqlite3_bind_blob(_stmt, pos, value.constData(), int(value.size()), SQLITE_TRANSIENT);
    if (res != SQLITE_OK)
        checkBinding(pos, res, [&value] { return QVariant(value); });
}

void SqlQuery::bindValueInternal(int pos, const QVariant &value)
{
    if (!_stmt) {
        SOFT_ASSERT(false);
        return;
    }
    int res = -1;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Bool:
        res = sqlite3_bind_int(_stmt, pos, value.toInt());
        break;
    case QMetaType::Double:
        res = sqlite3_bind_double(_stmt, pos, value.toDouble());
        break;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Signed and unsigned values share this way, as the bits survive both casts: -1 stays -1,
        // and an unsigned value beyond the signed range is stored negative and comes back whole
        // through int64Value.
        res = sqlite3_bind_int64(_stmt, pos, static_cast<sqlite3_int64>(value.toULongLong()));
        break;
    case QMetaType::QDateTime: {
        // The text names no time zone or offset, so whoever reads it back has to know which one
        // was meant.
        const QString str = value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
        res = sqlite3_bind_text16(_stmt, pos, str.utf16(), int(str.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QTime: {
        const QString str = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"));
        res = sqlite3_bind_text16(_stmt, pos, str.utf16(), int(str.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QString: {
        const QString str = value.toString();
        if (str.isNull()) {
            res = sqlite3_bind_null(_stmt, pos);
        } else {
            res = sqlite3_bind_text16(_stmt, pos, str.utf16(), int(str.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
        }
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray ba = value.toByteArray();
        res = sqlite3_bind_text(_stmt, pos, ba.isNull() ? "" : ba.constData(), int(ba.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        const QString str = value.toString();
        res = sqlite3_bind_text16(_stmt, pos, str.utf16(), int(str.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
        break;
    }
    }
    if (res != SQLITE_OK) {
        qCWarning(lcSql) << "ERROR binding SQL value:" << value << "error:" << res;
    }
    SOFT_ASSERT(res == 0);
}

QString SqlQuery::stringValue(int index)
{
    const auto *text = static_cast<const char16_t *>(sqlite3_column_text16(_stmt, index));
    // Reads up to the terminating zero, so a text with a zero character inside ends there. NULL
    // gives a null string.
    return text ? QString::fromUtf16(text) : QString();
}

int SqlQuery::intValue(int index)
{
    // NULL reads as 0, which only nullValue tells from a stored 0; a larger number is cut to its
    // low 32 bits.
    return sqlite3_column_int(_stmt, index);
}

quint64 SqlQuery::int64Value(int index)
{
    return static_cast<quint64>(sqlite3_column_int64(_stmt, index));
}

QByteArray SqlQuery::baValue(int index)
{
    const auto *blob = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    // Asked after the pointer, so that the size fits the form the value was fetched in. SQLite
    // gives no pointer for a value of length zero, so that comes back null, like NULL.
    const int size = sqlite3_column_bytes(_stmt, index);
    return blob ? QByteArray(blob, size) : QByteArray();
}

// Points into SQLite's own memory without a copy: it holds only until the next step, reset or
// finish, or until the column is read in another form. baValue is for what must last longer.
QByteArrayView SqlQuery::baView(int index)
{
    const auto *blob = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    const int size = sqlite3_column_bytes(_stmt, index);
    return blob ? QByteArrayView(blob, size) : QByteArrayView();
}

bool SqlQuery::nullValue(int index)
{
    return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

int SqlQuery::numRowsAffected()
{
    // Counts for the connection's latest completed insert, update or delete, whichever query ran
    // it, so it has to be read right after exec().
    return _db ? sqlite3_changes(_db) : 0;
}

void SqlQuery::finish()
{
    if (!_stmt)
        return;
    // Finalizing returns the error of the last failed step, so the error code of a failed query
    // outlasts its statement.
    _errId = sqlite3_finalize(_stmt);
    if (isFailureCode(_errId) && _db)
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
    _stmt = nullptr;
    if (_sqldb)
        _sqldb->_queries.remove(this);
}

void SqlQuery::reset_and_clear_bindings()
{
    if (!_stmt)
        return;
    _errId = sqlite3_reset(_stmt);
    if (isFailureCode(_errId))
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
    // A reset keeps the bound values, so they are cleared separately: a parameter not bound again
    // is then NULL and not the value of the last run.
    _errId = sqlite3_clear_bindings(_stmt);
    if (isFailureCode(_errId))
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
}

}
