/*
 * Keeps the sync state of a local folder in an SQLite file: file records, transfer and poll notes,
 * error entries, conflicts, pin states and small settings. A typical call locks the mutex, passes
 * checkConnect, which opens and upgrades the file when needed, and runs a cached statement. Writes
 * gather in a long transaction that is committed in batches. A grave SQL error rolls it back and
 * closes the connection, which the next call opens again. Flags and path sets in memory spare
 * look-ups, so they must be dropped whenever the rows behind them may have changed.
 */
#include "common/syncjournaldb.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/checksums.h"
#include "common/version.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutexLocker>
#include <QtCore/QScopeGuard>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <numeric>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {
Q_LOGGING_CATEGORY(lcDb, "brimvale.sync.database", QtInfoMsg)
}

namespace FRW {

namespace {

    // Runs a prepared statement; a failure is logged and false.
    bool execLogged(SqlQuery &query)
    {
        if (!query.exec()) {
            qCWarning(lcDb) << "database error:" << query.error();
            return false;
        }
        return true;
    }

    // Calls onRow() for each row of a running statement, the statement standing on
    // that row; false, logged, when a row cannot be fetched.
    template <typename OnRow>
    bool forEachRow(SqlQuery &query, OnRow onRow)
    {
        // The step's outcome is looked at before hasRow: a failed step has no row either, and
        // taking it for the end would pass a partial read off as a complete one.
        forever {
            const auto next = query.next();
            if (!next.stepOk) {
                qCWarning(lcDb) << "database error:" << query.error();
                return false;
            }
            if (!next.hasRow)
                return true;
            onRow();
        }
    }

    // Binds values to ?1, ?2, … in order, then runs the statement as execLogged does.
    template <typename... Values>
    bool execWith(SqlQuery &query, const Values &...values)
    {
        // A fold over the comma operator runs from left to right, so execWith(query, a, b) binds a
        // to ?1 and b to ?2. The values must come in the order of the placeholders; nothing here
        // checks that their number fits.
        int pos = 0;
        (query.bindValue(++pos, values), ...);
        return execLogged(query);
    }

// The column list of every record read; see fillFileRecordFromGetQuery.
#define GET_FILE_RECORD_QUERY                                                                                       \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "                  \
    "contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, e2eCertificateFingerprint, " \
    "  lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, lockToken, "        \
    "isShared, lastShareStateFetchedTimestmap,   sharedByMe, isLivePhoto, livePhotoFile, quotaBytesUsed, "            \
    "quotaBytesAvailable FROM metadata  LEFT JOIN checksumtype as contentchecksumtype ON "                            \
    "metadata.contentChecksumTypeId == contentchecksumtype.id"

// The columns of GET_FILE_RECORD_QUERY that a record takes (without the
// certificate fingerprint, column 12 there), with the checksum type's id and
// the checksum apart (column 9 and 27) instead of joined: see ListedRows.
#define GET_FILE_RECORD_BY_TYPE_ID_QUERY                                                                            \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,  ignoredChildrenRemote, "                  \
    "contentChecksumTypeId, e2eMangledName, isE2eEncrypted, "                                                        \
    "  lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, lockToken, "        \
    "isShared, lastShareStateFetchedTimestmap,   sharedByMe, isLivePhoto, livePhotoFile, quotaBytesUsed, "            \
    "quotaBytesAvailable, contentChecksum FROM metadata"

    // A row's columns read through their values: one call into SQLite per
    // column instead of one or two per read, with the same results as
    // SqlQuery's readers (baValue, baView, intValue, int64Value, stringValue).
    class RowValues
    {
    public:
        // Borrows the statement and owns nothing. The values belong to the row the statement
        // stands on and are gone with the next step or reset, so the readers below make a new
        // object for each row.
        explicit RowValues(SqlQuery &query)
            : _stmt(query.statement())
        {
        }
        sqlite3_value *value(int index) const { return sqlite3_column_value(_stmt, index); }
        // The pointer is asked for before the size, because the first call may convert the value
        // and the size has to fit the converted form. A NULL column gives a null pointer and so a
        // null view, which the callers use to tell it from a value. The view is not a copy: it
        // dies with the row.
        static QByteArrayView view(sqlite3_value *v)
        {
            const auto *blob = static_cast<const char *>(sqlite3_value_blob(v));
            const int size = sqlite3_value_bytes(v);
            return blob ? QByteArrayView(blob, size) : QByteArrayView();
        }
        // Copies the bytes, so unlike a view the result may outlive the row.
        QByteArray bytes(int index) const
        {
            const QByteArrayView v = view(value(index));
            return v.data() ? QByteArray(v.data(), v.size()) : QByteArray();
        }
        // SQLite hands out zero-terminated UTF-16 here and may convert the value in place to do
        // so. A column is therefore read either as text or as bytes in one row, not as both: the
        // bytes after a text read could be UTF-16.
        QString string(int index) const
        {
            const auto *text = static_cast<const char16_t *>(sqlite3_value_text16(value(index)));
            return text ? QString::fromUtf16(text) : QString();
        }
        int integer(int index) const { return sqlite3_value_int(value(index)); }
        qint64 integer64(int index) const { return static_cast<qint64>(sqlite3_value_int64(value(index))); }

    private:
        sqlite3_stmt *_stmt;
    };

    void fillFileRecordButChecksum(SyncJournalFileRecord &rec, SqlQuery &query);

    // Whether a record's path names a direct child of folder ("" is the root).
    bool isDirectChild(const QByteArray &recordPath, const QByteArray &folder)
    {
        // For folder "a" the path "a/b" has from = 2 and no '/' after that, so it is a child.
        // "a/b/c" has a '/' at 3 and is not, and "ab" fails the test for '/' at index 1. The size
        // is compared before at() is called, because a path equal to the folder has no character
        // at that index.
        const qsizetype from = folder.isEmpty() ? 0 : folder.size() + 1;
        return recordPath.startsWith(folder) && (folder.isEmpty() || recordPath.size() > folder.size())
            && (folder.isEmpty() || recordPath.at(folder.size()) == '/') && recordPath.indexOf('/', from) == -1;
    }

    // The order of "ORDER BY path||'/'": bytes compared as if each path ended in '/'.
    bool pathWithSlashLess(QByteArrayView a, QByteArrayView b)
    {
        // The common length is compared first and the virtual '/' matters only when one path is a
        // prefix of the other. "a-b" comes before "a", since '-' (0x2D) is below '/' (0x2F), and
        // "a" comes before "a/b", since the bytes at n are equal and the longer path goes on. The
        // bytes are compared unsigned, as SQLite compares them.
        const qsizetype n = std::min(a.size(), b.size());
        // memcmp may not be given a null pointer, not even for zero bytes, and an empty view can
        // have one.
        const int c = n ? std::memcmp(a.data(), b.data(), size_t(n)) : 0;
        if (c != 0)
            return c < 0;
        // Same length and same bytes: equal paths are not less than each other, which a sort needs
        // from its comparison.
        if (a.size() == b.size())
            return false;
        // One is a prefix of the other, which goes on at n where the shorter one has its '/'.
        if (a.size() < b.size())
            return uchar('/') <= uchar(b.at(n));
        return uchar(a.at(n)) < uchar('/');
    }

    // The numbers are the places of the columns in GET_FILE_RECORD_QUERY, so a column put into the
    // middle of that list shifts all numbers after it. Column 9, the joined checksum header, is
    // left to the caller, and 12 is not taken at all. Flags count as set only above 0: a NULL, as
    // in a row that had no value for the column, reads as 0 and so as false.
    void fillFileRecordButChecksum(SyncJournalFileRecord &rec, SqlQuery &query)
    {
        const RowValues row(query);
        rec._path = row.bytes(0);
        rec._inode = static_cast<quint64>(row.integer64(1));
        rec._modtime = row.integer64(2);
        rec._type = static_cast<ItemType>(row.integer(3));
        rec._etag = row.bytes(4);
        rec._fileId = row.bytes(5);
        // The letters are parsed straight from the row's memory without a copy, which works
        // because the borrowed array is gone at the end of the next statement. A NULL column
        // becomes an empty array and thus unknown permissions.
        const QByteArrayView permissions = RowValues::view(row.value(6));
        rec._remotePerm = RemotePermissions::fromDbValue(QByteArray::fromRawData(permissions.data(), permissions.size()));
        rec._fileSize = row.integer64(7);
        rec._ignoredChildrenRemote = row.integer(8) > 0;
        rec._e2eMangledName = row.bytes(10);
        // The stored number is taken as the enumerator as it stands. The numbers of
        // JournalDbEncryptionStatus are therefore part of the file format: renumbering them would
        // change the meaning of existing journals.
        rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(row.integer(11));
        rec._lockstate._locked = row.integer(13) > 0;
        rec._lockstate._lockOwnerDisplayName = row.string(14);
        rec._lockstate._lockOwnerId = row.string(15);
        rec._lockstate._lockOwnerType = row.integer64(16);
        rec._lockstate._lockOwnerEditor = row.string(17);
        rec._lockstate._lockTime = row.integer64(18);
        rec._lockstate._lockTimeout = row.integer64(19);
        rec._lockstate._lockToken = row.string(20);
        rec._isShared = row.integer(21) > 0;
        rec._lastShareStateFetchedTimestamp = row.integer64(22);
        rec._sharedByMe = row.integer(23) > 0;
        rec._isLivePhoto = row.integer(24) > 0;
        rec._livePhotoFile = row.string(25);
        rec._folderQuota.bytesUsed = row.integer64(26);
        rec._folderQuota.bytesAvailable = row.integer64(27);
    }

    void fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, SqlQuery &query)
    {
        // The checksum header comes ready made from the statement, as type name, ':' and checksum.
        // In SQL the || operator gives NULL as soon as one side is NULL, so a row without a known
        // checksum type gets no header instead of half a one.
        fillFileRecordButChecksum(rec, query);
        rec._checksumHeader = query.baValue(9);
    }

    // Bob Jenkins' lookup8 hash, level 0.
    inline void mix64(quint64 &a, quint64 &b, quint64 &c)
    {
        // The shift counts and the order of these lines define the hash, and its results are
        // stored in the file as metadata's primary key. Any change here would leave the rows of
        // existing journals where no look-up finds them.
        a -= b; a -= c; a ^= (c >> 43);
        b -= c; b -= a; b ^= (a << 9);
        c -= a; c -= b; c ^= (b >> 8);
        a -= b; a -= c; a ^= (c >> 38);
        b -= c; b -= a; b ^= (a << 23);
        c -= a; c -= b; c ^= (b >> 5);
        a -= b; a -= c; a ^= (c >> 35);
        b -= c; b -= a; b ^= (a << 49);
        c -= a; c -= b; c ^= (b >> 11);
        a -= b; a -= c; a ^= (c >> 12);
        b -= c; b -= a; b ^= (a << 18);
        c -= a; c -= b; c ^= (b >> 22);
    }

    // Puts the number together byte by byte, lowest first, so the hash is the same on machines of
    // either byte order and needs no aligned input. n may be less than 8, as for the tail: the
    // bytes 01 02 give 0x0201. More than 8 would shift past the width of the type.
    inline quint64 readLe64(const unsigned char *k, int n)
    {
        quint64 v = 0;
        for (int i = 0; i < n; ++i)
            v |= quint64(k[i]) << (8 * i);
        return v;
    }

    // With 30 bytes the loop takes one block of 24 and leaves 6; c gets the whole length, 30, and
    // the 6 bytes go into a. The conditions for the tail do not exclude each other: of 20 bytes
    // left, 4 go into c, 8 into b and 8 into a. Empty input skips them all and mixes only the
    // start values, so the root's empty path has a hash like any other.
    quint64 lookup8(const unsigned char *k, quint64 length)
    {
        quint64 a = 0;
        quint64 b = 0;
        quint64 c = 0x9e3779b97f4a7c13ULL;
        quint64 len = length;
        while (len >= 24) {
            a += readLe64(k, 8);
            b += readLe64(k + 8, 8);
            c += readLe64(k + 16, 8);
            mix64(a, b, c);
            k += 24;
            len -= 24;
        }
        c += length;
        // Bytes 16..22 go into c from bit 8: its lowest byte holds the length.
        if (len > 16)
            c += readLe64(k + 16, int(len - 16)) << 8;
        if (len > 8)
            b += readLe64(k + 8, int(qMin<quint64>(len, 16) - 8));
        if (len > 0)
            a += readLe64(k, int(qMin<quint64>(len, 8)));
        mix64(a, b, c);
        return c;
    }

    // The SQL side of getPHash, applied to the folder of a path: "a/b/c" gives the hash of "a/b",
    // and a name without '/' the hash of the empty path, which stands for the root. The index
    // metadata_parent stores its results and the folder listing compares with them, so it has to
    // agree with getPHash byte for byte.
    void parentHashSqlFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
    {
        // The text is asked for first, so that the size after it counts the bytes of the UTF-8
        // form. A NULL argument is treated as the empty path.
        const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
        const int size = sqlite3_value_bytes(argv[0]);
        const QByteArray path = QByteArray::fromRawData(text ? text : "", text ? size : 0);
        const qsizetype slash = path.lastIndexOf('/');
        sqlite3_result_int64(ctx, SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
    }

    // The overrides from the environment, read once per process. Values that
    // are not one of the pragma's known words are ignored: they end up inside
    // a statement.
    struct EnvSettings
    {
        QByteArray journalMode;
        QByteArray lockingMode;
        QByteArray tempStore;
    };

    // Compares in upper case but returns the word as it was typed, only trimmed: "wal" passes and
    // stays "wal", so code that later looks at the mode has to ignore letter case. An unset
    // variable and an unknown word both end in an empty result, which the callers take as no
    // override.
    QByteArray checkedEnv(const char *name, const QList<QByteArray> &allowed)
    {
        const QByteArray value = qgetenv(name).trimmed();
        if (value.isEmpty())
            return {};
        if (!allowed.contains(value.toUpper())) {
            qCWarning(lcDb) << "Ignoring" << name << "with the unknown value" << value;
            return {};
        }
        return value;
    }

    const EnvSettings &envSettings()
    {
        // The language initialises a local static once, even when two threads make their first
        // journals at the same moment.
        static const EnvSettings settings = [] {
            EnvSettings s;
            s.journalMode = checkedEnv("FERROW_SQLITE_JOURNAL_MODE", {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
            s.lockingMode = checkedEnv("FERROW_SQLITE_LOCKING_MODE", {"NORMAL", "EXCLUSIVE"});
            s.tempStore = checkedEnv("FERROW_SQLITE_TEMP_STORE", {"DEFAULT", "FILE", "MEMORY", "0", "1", "2"});
            return s;
        }();
        return settings;
    }

    // A FAT-like volume (FAT32, exFAT) keeps no write-ahead log safely: its name in the
    // volume information says so, or the type the system gives it.
    bool isFatLike(const QString &name, const QString &type)
    {
        static const QStringList fatTypes = {QStringLiteral("vfat"), QStringLiteral("msdos"), QStringLiteral("exfat")};
        // The search for "FAT" minds letter case: it finds "FAT32" and "exFAT", while the
        // lower-case type names are matched as whole words through the list.
        return name.contains(QLatin1String("FAT")) || type.contains(QLatin1String("FAT")) || fatTypes.contains(type);
    }

    QByteArray defaultJournalMode(const QString &dbPath)
    {
        const QString name = FileSystem::volumeFileSystemName(dbPath);
        const QString type = FileSystem::volumeFileSystemType(dbPath);
        // The type the volume really has: its name in the volume information stands in with
        // "NTFS" for ext4 and the like.
        qCInfo(lcDb) << "Detected filesystem" << (type.isEmpty() ? name : type) << "for" << dbPath;
        if (isFatLike(name, type)) {
            qCInfo(lcDb) << "Filesystem is FAT-like - using DELETE journal mode";
            return "DELETE";
        }
        return "WAL";
    }

    constexpr int currentMajor = HALVIK_VERSION_MAJOR;
    constexpr int currentMinor = HALVIK_VERSION_MINOR;
    constexpr int currentPatch = HALVIK_VERSION_PATCH;
    constexpr quint64 currentBuild = HALVIK_VERSION_BUILD;

    // The layout the open's structure pass gives a journal (its tables,
    // columns and indexes). Raise it with every change to what the pass makes,
    // and say what it added in docs/journal.md;
    // test_journal_schema_and_upgrades keeps the layout it stands for.
    constexpr int journalLayout = 2;

    // Kept in the file's user_version once the pass went through: the layout
    // with SQLite's schema cookie of that moment, which every later change of
    // a table or index (by any program) moves. A file whose stamp still
    // matches, with this build's version, has all the pass makes, and its
    // open skips the pass (about twenty statements).
    int layoutStamp(int schemaCookie)
    {
        // With layout 2 and a cookie of 41 the stamp is 33554432 + 41 = 33554473. The cookie is
        // cut to its low 24 bits, so it can never run into the layout number above them; the check
        // at open cuts it the same way.
        return (journalLayout << 24) | (schemaCookie & 0xffffff);
    }

    // What "PRAGMA <pragma>;" answers in its first column; nothing when it fails.
    std::optional<QByteArray> pragmaText(SqlDatabase &db, const QByteArray &pragma)
    {
        SqlQuery query(db);
        if (query.prepare("PRAGMA " + pragma + ";", /*allowFailure=*/true) != SQLITE_OK || !query.next().hasRow)
            return std::nullopt;
        return query.baValue(0);
    }

    // Text that is not a whole number counts as no answer. Callers can so tell a stored 0, which
    // is what user_version holds in a new file, from a read that failed.
    std::optional<int> pragmaValue(SqlDatabase &db, const QByteArray &pragma)
    {
        const auto text = pragmaText(db, pragma);
        bool ok = false;
        const int value = text ? text->toInt(&ok) : 0;
        return ok ? std::optional<int>(value) : std::nullopt;
    }

    // The write-ahead log's index is shared through memory mapped from the
    // "-shm" file, which some file systems cannot map.
    bool isSharedMemoryFailure(int extendedCode)
    {
        // All four share the primary code SQLITE_IOERR with plain disk errors. Only the extended
        // code tells that the mapping is at fault and that another journal mode may help.
        return extendedCode == SQLITE_IOERR_SHMOPEN || extendedCode == SQLITE_IOERR_SHMSIZE || extendedCode == SQLITE_IOERR_SHMLOCK
            || extendedCode == SQLITE_IOERR_SHMMAP;
    }
}

// A savepoint around one operation's statements: either all of them land or,
// on a failure, none. Works inside and outside an open transaction.
class SyncJournalDb::Savepoint
{
public:
    // Outside a transaction SAVEPOINT opens one itself and the release commits it; inside one it
    // only marks a place to go back to. Savepoints of the same name may nest: SQLite applies a
    // release or rollback to the innermost one. Callers that must not write without this
    // protection ask isActive().
    explicit Savepoint(SyncJournalDb *journal)
        : _handle(journal->_db.sqliteDb())
    {
        _active = _handle && sqlite3_exec(_handle, "SAVEPOINT journal_op", nullptr, nullptr, nullptr) == SQLITE_OK;
        _journal = journal;
    }
    // Leaving the scope without release() undoes the statements. The early returns of the methods
    // below count on that.
    ~Savepoint() { rollback(); }
    bool isActive() const { return _active; }
    // Clearing _active first leaves the destructor nothing to do afterwards. The result is false
    // when the savepoint never began or the connection is gone, so callers can return it as the
    // outcome of their whole operation.
    bool release()
    {
        if (!alive())
            return false;
        _active = false;
        return sqlite3_exec(_handle, "RELEASE journal_op", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    void rollback()
    {
        if (!alive())
            return;
        _active = false;
        // ROLLBACK TO undoes the statements but leaves the savepoint itself on SQLite's stack; the
        // RELEASE after it takes it off.
        sqlite3_exec(_handle, "ROLLBACK TO journal_op", nullptr, nullptr, nullptr);
        sqlite3_exec(_handle, "RELEASE journal_op", nullptr, nullptr, nullptr);
    }

private:
    // A failure may have closed the connection, which already dropped the savepoint.
    bool alive() const { return _active && _journal->_db.sqliteDb() == _handle; }

    sqlite3 *_handle;
    SyncJournalDb *_journal = nullptr;
    bool _active = false;
};

// Names the file and settles the journal mode, but opens nothing: the first call that needs the
// database does that through checkConnect. The name is kept in its encoded form too, for the
// system calls that look at the file again and again.
SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , _dbFile(dbFilePath)
    , _dbFileEncoded(QFile::encodeName(dbFilePath))
{
    const QByteArray envMode = envSettings().journalMode;
    _journalMode = envMode.isEmpty() ? defaultJournalMode(_dbFile) : envMode;
}

// close() still puts the question of _beforeCommit, so changes that may not be committed yet are
// rolled back here and not written at the last moment.
SyncJournalDb::~SyncJournalDb()
{
    if (isOpen())
        close();
}

// The name depends on user, address and remote path alone: ".sync_", the first 6 bytes of the
// digest as 12 hex digits, and ".db", 21 characters in all. The same three values lead to the same
// journal at each start, and a change in one of them leads to another file. The digest only
// spreads the names.
QString SyncJournalDb::dbFileName(const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    const QString key = QStringLiteral("%1@%2:%3").arg(user, remoteUrl.toString(), remotePath);
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    return QLatin1String(".sync_") + QString::fromLatin1(digest.left(6).toHex()) + QLatin1String(".db");
}

QString SyncJournalDb::makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath,
                                  const QString &user)
{
    const QString name = dbFileName(remoteUrl, remotePath, user);

    const QString filePath = localPath.endsWith(QLatin1Char('/')) ? QString(localPath + name)
                                                                  : QString(localPath + QLatin1Char('/') + name);
    QFile file(filePath);
    // The file is made and removed again at once, just to find out whether the folder can be
    // written. A failure is logged and the name is returned all the same. A file that exists is
    // not touched.
    if (!file.exists()) {
        if (file.open(QIODevice::ReadWrite)) {
            file.close();
            file.remove();
        } else {
            qCWarning(lcDb) << "Could not find a writable database path" << file.fileName() << file.errorString();
        }
    }
    return name;
}

// True also when there is no old journal, since then there is nothing to do. The old name is
// appended to localPath without a separator, so localPath has to end in '/'.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    const QString oldDbName = localPath + QLatin1String(".lodix_journal.db");
    if (!FileSystem::fileExists(oldDbName))
        return true;
    const QString oldDbNameShm = oldDbName + QLatin1String("-shm");
    const QString oldDbNameWal = oldDbName + QLatin1String("-wal");
    const QString newDbName = absoluteJournalPath;
    const QString newDbNameShm = newDbName + QLatin1String("-shm");
    const QString newDbNameWal = newDbName + QLatin1String("-wal");

    const std::pair<QString, const char *> targets[] = {
        {newDbName, "Database migration: Could not remove db file"},
        {newDbNameWal, "Database migration: Could not remove db WAL file"},
        {newDbNameShm, "Database migration: Could not remove db SHM file"},
    };
    // Whatever lies at the new place goes first, the log and its index included: a "-wal" or
    // "-shm" left there would belong to another database than the one moved in beside it. The
    // first file that cannot be removed ends the move before the old journal is touched.
    for (const auto &[target, message] : targets) {
        if (!FileSystem::fileExists(target))
            continue;
        QString error;
        if (!FileSystem::remove(target, &error)) {
            qCWarning(lcDb) << message << target << "due to" << error;
            return false;
        }
    }

    // A cleanly closed journal has no "-wal" or "-shm" file: only what exists moves.
    const std::pair<QString, QString> moves[] = {
        {oldDbName, newDbName},
        {oldDbNameWal, newDbNameWal},
        {oldDbNameShm, newDbNameShm},
    };
    for (const auto &[source, target] : moves) {
        // The main file needs no second look, as the method has returned already when it does not
        // exist.
        if (source != oldDbName && !FileSystem::fileExists(source))
            continue;
        QString error;
        if (!FileSystem::rename(source, target, &error)) {
            qCWarning(lcDb) << "Database migration: could not rename" << source << "to" << target << ":" << error;
            return false;
        }
    }
    qCInfo(lcDb) << "Journal successfully migrated from" << oldDbName << "to" << newDbName;
    return true;
}

// SQLite's integers are signed, so the value is only seen differently; its bits stay. The hash
// covers the exact bytes of the path: "a" and "a/" are two different keys.
qint64 SyncJournalDb::getPHash(const QByteArray &path)
{
    return static_cast<qint64>(lookup8(reinterpret_cast<const unsigned char *>(path.constData()), quint64(path.size())));
}

bool SyncJournalDb::exists()
{
    // Methods that hold this mutex call others that lock it again on the same thread, for instance
    // getFileRecord calling close(). It therefore has to be a recursive one.
    QMutexLocker locker(&_mutex);
    return !_dbFile.isEmpty() && QFile::exists(_dbFile);
}

bool SyncJournalDb::isOpen()
{
    QMutexLocker locker(&_mutex);
    return _db.isOpen();
}

bool SyncJournalDb::open()
{
    QMutexLocker locker(&_mutex);
    return checkConnect();
}

// The flag holds for this one checkConnect. While it is set, openFile turns down a missing or
// uncleanly left file, and connectOnce one whose layout or journal mode would have to change. So
// false does not have to mean an error, it can also mean that only a normal open() will do. A
// journal already open stays as it is and counts as success.
bool SyncJournalDb::openWithoutWriting()
{
    QMutexLocker locker(&_mutex);
    if (_db.isOpen())
        return true;
    _openOnlyWithoutWriting = true;
    const bool opened = checkConnect();
    _openOnlyWithoutWriting = false;
    return opened;
}

bool SyncJournalDb::storedLayoutIsCurrent()
{
    // A new file has user_version 0, while a stamp of layout 2 is at least 33554432. A new journal
    // therefore always gets the full pass.
    const auto stamp = pragmaValue(_db, "user_version");
    const auto cookie = pragmaValue(_db, "schema_version");
    if (!stamp || !cookie || *stamp != layoutStamp(*cookie))
        return false;
    // Another build that ran on the file since (older or newer) wrote its own
    // version: what it left is not known, so the full pass runs again.
    SqlQuery version(_db);
    if (version.prepare("SELECT major, minor, patch FROM version;", /*allowFailure=*/true) != SQLITE_OK || !version.exec()
        || !version.next().hasRow)
        return false;
    // The build number, which is stored in the column "custom", takes no part in the comparison.
    return version.intValue(0) == currentMajor && version.intValue(1) == currentMinor && version.intValue(2) == currentPatch;
}

bool SyncJournalDb::journalModeIs(const QByteArray &mode)
{
    const auto current = pragmaText(_db, "journal_mode");
    return current && current->compare(mode, Qt::CaseInsensitive) == 0;
}

// False once the way out has been taken already. That is what ends the loop in checkConnect: on a
// file system where even this does not help, the second attempt fails for good instead of starting
// a third.
bool SyncJournalDb::fallBackFromSharedMemory()
{
    if (_logIndexInMemory && _journalMode == "DELETE")
        return false;
    qCWarning(lcDb) << "IO error on the shared memory of the write-ahead log, attempting with DELETE journal mode";
    // A file already in WAL mode can only be read, and turned to DELETE mode,
    // with the log's index in this connection's memory.
    _journalMode = "DELETE";
    // openFile answers this flag with EXCLUSIVE locking, under which SQLite keeps the log's index
    // in ordinary memory and maps no "-shm" file.
    _logIndexInMemory = true;
    return true;
}

// The way out for errors after which the connection is not to be used any further. It rolls back,
// logs, closes and returns false, so that callers can write "return sqlFail(...)". The next
// checkConnect opens the file again. The loss is reported only when the change stamp has moved
// since the transaction began, that is, when there was something to lose.
bool SyncJournalDb::sqlFail(const QString &log, const SqlQuery &query)
{
    // What the failed operation wrote so far must not land half done; what the
    // transaction held before it goes with it.
    if (_transaction == 1 && changeStamp() != _stampAtTransactionStart)
        noteWriteFailure(_db.isOpen() ? _db.failureText() : query.error());
    rollbackTransaction();
    qCWarning(lcDb) << "SQL Error" << log << query.error();
    _db.close();
    SOFT_ASSERT(false);
    return false;
}

// The caller holds the mutex and has passed checkConnect. The handle is tested as a bool before it
// is used; when it goes out of scope the statement is reset, so rows have to be read while it
// lives. Two live handles of one key would disturb each other, as they share one statement.
PreparedSqlQuery SyncJournalDb::cachedQuery(PreparedSqlQueryManager::Key key, const QByteArray &sql)
{
    const auto query = _queryManager.get(key, sql, _db);
    if (!query)
        qCWarning(lcDb) << "database error:" << (*query).error();
    return query;
}

// The gate before the statements of nearly every operation; the caller holds the mutex. With an
// open connection it costs one look at the file at most, so methods call it without a thought for
// the price, even when their caller has done so already.
bool SyncJournalDb::checkConnect()
{
    // An open that met a log index it cannot share starts again once, without it.
    forever {
        const ConnectStep step = connectOnce();
        if (step != ConnectStep::AgainWithoutSharedMemory)
            return step == ConnectStep::Done;
    }
}

SyncJournalDb::ConnectStep SyncJournalDb::connectOnce()
{
    // Counts attempts: 0 fails the next one, 2 lets two pass and fails the third. After the
    // failure it stands at -1, which like any negative number switches the simulation off.
    if (simulatedFailureCountdown >= 0) {
        if (simulatedFailureCountdown-- == 0) {
            qCInfo(lcDb) << "Error Simulated";
            return ConnectStep::Failed;
        }
    }
    if (_db.isOpen())
        return openFileIsInPlace() ? ConnectStep::Done : ConnectStep::Failed;

    // The order of the steps matters. The modes are set before a transaction begins, because
    // SQLite does not change the journal mode inside one. The functions come before anything that
    // touches the index on parent_hash, and the kept statements after the tables they name exist.
    QByteArray lockingMode;
    if (const ConnectStep opened = openFile(&lockingMode); opened != ConnectStep::Done)
        return opened;

    // Asked before makeLayout runs, because its version step overwrites the very numbers that are
    // compared here.
    const bool layoutCurrent = storedLayoutIsCurrent();
    if (_openOnlyWithoutWriting && (!layoutCurrent || !journalModeIs(_journalMode))) {
        // The structure pass, a version update or a change of journal mode writes.
        _db.close();
        return ConnectStep::Failed;
    }
    if (const ConnectStep set = setConnectionModes(lockingMode); set != ConnectStep::Done)
        return set;
    installFunctionsAndHooks();

    startTransaction();
    // A journal of this build's version and layout has every table, column and
    // index: the pass would only ask for each and find it.
    bool rc = true;
    if (!layoutCurrent) {
        // Done can come back although a step of the structure update has closed the connection
        // through sqlFail; only rc tells then. That is why the connection is tested once more
        // after this block.
        const ConnectStep made = makeLayout(&rc);
        if (made != ConnectStep::Done)
            return made;
    }
    if (!_db.isOpen() || !prepareKeptStatements())
        return ConnectStep::Failed;

    // No new transaction follows: until someone calls startTransaction each write is committed by
    // itself.
    commitInternal(QStringLiteral("checkConnect End"), false);
    readWhichTablesAreEmpty();

    FileSystem::setFileHidden(_dbFile, true);
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        FileSystem::setFileHidden(_dbFile + QLatin1String(suffix), true);

    return rc ? ConnectStep::Done : ConnectStep::Failed;
}

// A deleted file can still be written through an open connection, and all of it would be lost. The
// answer is kept together with the number of the transaction, so a long transaction asks the
// system once; outside a transaction each call asks.
bool SyncJournalDb::openFileIsInPlace()
{
    // Asked before every statement: the plain check, without building a
    // file-information object each time, and once per transaction.
    if (_transaction == 1 && _fileSeenInTransaction == _transactionsStarted)
        return true;
    if (::access(_dbFileEncoded.constData(), F_OK) != 0) {
        qCWarning(lcDb) << "Database open, but file" << _dbFile << "does not exist";
        // Everything is taken down, so that the next call starts with a fresh open instead of the
        // vanished file.
        close();
        return false;
    }
    if (_transaction == 1)
        _fileSeenInTransaction = _transactionsStarted;
    return true;
}

// Opens the file and decides on the locking mode, which goes back to the caller because
// setConnectionModes has to know it. The file's access rights are set before SQLite sees it.
SyncJournalDb::ConnectStep SyncJournalDb::openFile(QByteArray *lockingMode)
{
    if (_dbFile.isEmpty()) {
        qCWarning(lcDb) << "Database filename" << _dbFile << "is empty";
        return ConnectStep::Failed;
    }
    // Making the file or recovering from an unclean close writes.
    if (_openOnlyWithoutWriting && (!QFileInfo::exists(_dbFile) || SqlDatabase::leftUnclean(_dbFile)))
        return ConnectStep::Failed;
    keepFilesPrivate();
    *lockingMode = envSettings().lockingMode;
    // EXCLUSIVE is the rule. Another mode comes only from the environment, and even that is
    // overruled once the log's index has to stay in this process's memory.
    if (lockingMode->isEmpty() || _logIndexInMemory)
        *lockingMode = "EXCLUSIVE";

    // The full consistency check reads the whole file: it runs after an
    // unclean shutdown, after a statement met a damaged file, and once a week.
    SqlDatabase::DeferredCheck deferredCheck;
    deferredCheck.table = "key_value_store";
    deferredCheck.key = "journal_integrity_checked";
    deferredCheck.nowSecs = QDateTime::currentSecsSinceEpoch();
    deferredCheck.giveUpIfDue = _openOnlyWithoutWriting;
    // A new connection counts as a change: the file may hold other rows than it did when the last
    // one was closed.
    _changeCounter.fetch_add(1, std::memory_order_acq_rel);
    if (!_db.openOrCreateReadWrite(_dbFile, deferredCheck, *lockingMode)) {
        // A file in WAL mode is read through the log's index from the start.
        if (!_openOnlyWithoutWriting && isSharedMemoryFailure(_db.extendedErrorId()) && fallBackFromSharedMemory())
            return ConnectStep::AgainWithoutSharedMemory;
        if (!_openOnlyWithoutWriting)
            qCWarning(lcDb) << "Error opening the db:" << _db.error();
        return ConnectStep::Failed;
    }

    if (!QFile::exists(_dbFile)) {
        qCWarning(lcDb) << "Database file" << _dbFile << "does not exist";
        return ConnectStep::Failed;
    }
    // The file made anew needs its access rights set again. The signal reaches those who are
    // listening now, the notice waits for someone who asks later through takeRebuildNotice.
    if (_db.takeMadeAnew()) {
        keepFilesPrivate();
        qCWarning(lcDb) << "The journal" << _dbFile << "was damaged and has been made anew: its records are gone";
        _rebuildNotice = true;
        emit rebuilt();
    }
    QByteArray version;
    if (!runPragma("SELECT sqlite_version();", QStringLiteral("SELECT sqlite_version()"), &version))
        return ConnectStep::Failed;
    qCInfo(lcDb) << "sqlite3 version" << QString::fromUtf8(version);
    return ConnectStep::Done;
}

// A failure has already gone through sqlFail when this returns false: the connection is closed,
// and callers only have to pass the failure on. answer takes the first column of the first row and
// may be null when nobody wants it.
bool SyncJournalDb::runPragma(const QByteArray &sql, const QString &failContext, QByteArray *answer)
{
    SqlQuery pragma(_db);
    pragma.prepare(sql);
    if (!pragma.exec())
        return sqlFail(failContext, pragma);
    if (answer) {
        pragma.next();
        *answer = pragma.baValue(0);
    }
    return true;
}

SyncJournalDb::ConnectStep SyncJournalDb::setConnectionModes(const QByteArray &lockingMode)
{
    QByteArray journalMode;
    if (!runPragma("PRAGMA journal_mode=" + _journalMode + ";", QStringLiteral("Set PRAGMA journal_mode"), &journalMode))
        return ConnectStep::Failed;
    qCInfo(lcDb) << "sqlite3 journal_mode=" << QString::fromUtf8(journalMode);
    // Only NORMAL locking shares the log's index between connections. In EXCLUSIVE mode, chosen
    // before the first access, SQLite needs no shared memory and there is nothing to test.
    if (lockingMode.compare("NORMAL", Qt::CaseInsensitive) == 0 && _journalMode.compare("WAL", Qt::CaseInsensitive) == 0) {
        // The switch to WAL reads nothing: a stamped journal, which skips the
        // tables' pass, would meet a log index it cannot share only at its
        // first statement. One read here finds it.
        if (!pragmaValue(_db, "schema_version") && isSharedMemoryFailure(sqlite3_extended_errcode(_db.sqliteDb()))) {
            _db.close();
            // The way out changes the file's journal mode: not for an open that may not write.
            return !_openOnlyWithoutWriting && fallBackFromSharedMemory() ? ConnectStep::AgainWithoutSharedMemory
                                                                          : ConnectStep::Failed;
        }
    }

    const QByteArray tempStore = envSettings().tempStore;
    if (!tempStore.isEmpty()) {
        if (!runPragma("PRAGMA temp_store = " + tempStore + ";", QStringLiteral("Set PRAGMA temp_store")))
            return ConnectStep::Failed;
        qCInfo(lcDb) << "sqlite3 with temp_store =" << tempStore;
    }
    // In WAL mode NORMAL is enough to keep the file consistent; a power cut can cost the latest
    // commits but not the database. With a rollback journal that needs FULL, which syncs at each
    // commit.
    const QByteArray synchronousMode = _journalMode.compare("wal", Qt::CaseInsensitive) == 0 ? "NORMAL" : "FULL";
    if (!runPragma("PRAGMA synchronous = " + synchronousMode + ";", QStringLiteral("Set PRAGMA synchronous")))
        return ConnectStep::Failed;
    qCInfo(lcDb) << "sqlite3 synchronous=" << synchronousMode;
    // Holds for this connection only and not for the file, so it is set again at each open. LIKE
    // then tells 'A' from 'a'.
    if (!runPragma("PRAGMA case_sensitive_like = ON;", QStringLiteral("Set PRAGMA case_sensitivity")))
        return ConnectStep::Failed;
    return ConnectStep::Done;
}

// Functions and hooks belong to the connection, so each open installs them again.
// SQLITE_DETERMINISTIC is required for a function used in an index: without it SQLite refuses
// metadata_parent.
void SyncJournalDb::installFunctionsAndHooks()
{
    sqlite3_create_function(_db.sqliteDb(), "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &parentHashSqlFunction, nullptr, nullptr);
    // SQLite calls this for single rows that are inserted, updated or deleted, and the count
    // serves to notice changes. A plain C callback cannot capture anything, so the counter comes
    // in through the user pointer; it has to live as long as the connection.
    sqlite3_update_hook(
        _db.sqliteDb(),
        [](void *counter, int, const char *, const char *, sqlite3_int64) {
            static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_acq_rel);
        },
        &_changeCounter);
    // What was known of the notes and conflicts belongs to the last connection.
    forgetNotePaths();
    _conflictsTableIsEmpty = false;
    _blacklistTableIsEmpty = false;
}

// Brings a new or older file to the present layout. Its steps can be repeated without harm: tables
// are created if they do not exist, the version row is brought up to date, missing columns are
// added. The stamp at the very end is what lets later opens skip all this, so it may only follow a
// complete pass.
SyncJournalDb::ConnectStep SyncJournalDb::makeLayout(bool *structureUpdated)
{
    {
        // Stands apart from the table list below because this is the first statement of the pass
        // that needs the file's log. When the file system cannot share the log's index, the error
        // shows here, and the open can still be started again in DELETE mode.
        SqlQuery createQuery(_db);
        createQuery.prepare("CREATE TABLE IF NOT EXISTS metadata("
                            "phash INTEGER(8),"
                            "pathlen INTEGER,"
                            "path VARCHAR(4096),"
                            "inode INTEGER,"
                            "uid INTEGER,"
                            "gid INTEGER,"
                            "mode INTEGER,"
                            "modtime INTEGER(8),"
                            "type INTEGER,"
                            "md5 VARCHAR(32),"
                            "PRIMARY KEY(phash)"
                            ");");
        if (!createQuery.exec()) {
            // No shared memory for the write-ahead log here: try again without it.
            if (createQuery.errorId() == SQLITE_IOERR && isSharedMemoryFailure(sqlite3_extended_errcode(_db.sqliteDb()))
                && fallBackFromSharedMemory()) {
                commitTransaction();
                _db.close();
                return ConnectStep::AgainWithoutSharedMemory;
            }
            sqlFail(QStringLiteral("Create table metadata"), createQuery);
            return ConnectStep::Failed;
        }
    }

    // An existing table is left as it is by IF NOT EXISTS, so a column added only to one of these
    // statements would never reach a journal that has the table. New columns belong into the
    // update functions, which ask what is there.
    static const std::pair<const char *, const char *> tables[] = {
        {"CREATE TABLE IF NOT EXISTS key_value_store(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key));",
         "Create table key_value_store"},
        {"CREATE TABLE IF NOT EXISTS downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag VARCHAR(32),"
         "errorcount INTEGER,PRIMARY KEY(path));",
         "Create table downloadinfo"},
        {"CREATE TABLE IF NOT EXISTS uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,"
         "errorcount INTEGER,size INTEGER(8),modtime INTEGER(8),contentChecksum TEXT,PRIMARY KEY(path));",
         "Create table uploadinfo"},
        {"CREATE TABLE IF NOT EXISTS blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],"
         "lastTryModtime INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],PRIMARY KEY(path));",
         "Create table blacklist"},
        {"CREATE TABLE IF NOT EXISTS async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,"
         "pollpath VARCHAR(4096));",
         "Create table async_poll"},
        {"CREATE TABLE IF NOT EXISTS selectivesync (path VARCHAR(4096),type INTEGER);", "Create table selectivesync"},
        {"CREATE TABLE IF NOT EXISTS checksumtype(id INTEGER PRIMARY KEY,name TEXT UNIQUE);",
         "Create table checksumtype"},
        {"CREATE TABLE IF NOT EXISTS datafingerprint(fingerprint TEXT UNIQUE);", "Create table datafingerprint"},
        {"CREATE TABLE IF NOT EXISTS flags (path TEXT PRIMARY KEY,pinState INTEGER);", "Create table flags"},
        {"CREATE TABLE IF NOT EXISTS conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,"
         "baseModtime INTEGER);",
         "Create table conflicts"},
        {"CREATE TABLE IF NOT EXISTS caseconflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,"
         "baseModtime INTEGER,basePath TEXT UNIQUE);",
         "Create table caseconflicts"},
        {"CREATE TABLE IF NOT EXISTS version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),"
         "custom VARCHAR(256));",
         "Create table version"},
        {"CREATE TABLE IF NOT EXISTS e2EeLockedFolders(folderId VARCHAR(128) PRIMARY KEY,token VARCHAR(4096));",
         "Create table e2EeLockedFolders"},
    };
    for (const auto &[sql, context] : tables) {
        SqlQuery createQuery(_db);
        createQuery.prepare(sql);
        if (!createQuery.exec()) {
            sqlFail(QString::fromLatin1(context), createQuery);
            return ConnectStep::Failed;
        }
    }

    bool forceRemoteDiscovery = false;
    if (!versionStep(&forceRemoteDiscovery))
        return ConnectStep::Failed;

    // The tables and the version are committed before the columns are looked at, so an error in
    // the later steps, which rolls back, does not take them along.
    commitInternal(QStringLiteral("checkConnect"));

    *structureUpdated = updateDatabaseStructure();
    if (!*structureUpdated)
        qCWarning(lcDb) << "Failed to update the database structure!";

    if (forceRemoteDiscovery && _db.isOpen())
        forceRemoteDiscoveryNextSyncLocked();

    // Only a pass that went through all of it marks the file: one that
    // stopped half way runs again at the next open.
    if (*structureUpdated && _db.isOpen()) {
        // The cookie is read only now, as each table, column and index made above has moved it.
        // Writing user_version does not move it, so the stamp still matches afterwards.
        const auto cookie = pragmaValue(_db, "schema_version");
        const QByteArray sql = "PRAGMA user_version = " + QByteArray::number(layoutStamp(cookie.value_or(0))) + ";";
        if (!cookie || !_db.execSimple(sql.constData())) {
            // Unmarked, the next open runs the whole pass again.
            qCWarning(lcDb) << "Could not mark the journal's layout:" << _db.error();
        }
    }
    return ConnectStep::Done;
}

// These three are fetched later with get(key) alone, which demands a statement that is already
// prepared. Other code that wants to use that short form needs its statement added here. A
// statement that cannot be prepared therefore fails the whole open.
bool SyncJournalDb::prepareKeptStatements()
{
    const auto deleteDownloadInfo = cachedQuery(PreparedSqlQueryManager::DeleteDownloadInfoQuery,
                                                QByteArrayLiteral("DELETE FROM downloadinfo WHERE path=?1"));
    if (!deleteDownloadInfo)
        return sqlFail(QStringLiteral("prepare _deleteDownloadInfoQuery"), *deleteDownloadInfo);
    const auto deleteUploadInfo = cachedQuery(PreparedSqlQueryManager::DeleteUploadInfoQuery,
                                              QByteArrayLiteral("DELETE FROM uploadinfo WHERE path=?1"));
    if (!deleteUploadInfo)
        return sqlFail(QStringLiteral("prepare _deleteUploadInfoQuery"), *deleteUploadInfo);
    QByteArray sql("SELECT lastTryEtag, lastTryModtime, retrycount, errorstring, lastTryTime, ignoreDuration, "
                   "renameTarget, errorCategory, requestId FROM blacklist WHERE path=?1");
    // The same collation as that of blacklist_index, so the look-up can use the index. NOCASE
    // folds only the 26 ASCII letters.
    if (Utility::fsCasePreserving())
        sql += " COLLATE NOCASE";
    const auto getBlacklist = cachedQuery(PreparedSqlQueryManager::GetErrorBlacklistQuery, sql);
    if (!getBlacklist)
        return sqlFail(QStringLiteral("prepare _getErrorBlacklistQuery"), *getBlacklist);
    return true;
}

// Only a certain 0 sets a flag. A query that fails leaves it false, which means no more than that
// there may be rows and costs a look-up. A method that inserts into one of these tables has to
// clear its flag, or later reads would answer from the flag and miss the new row; setFileRecord,
// setConflictRecord and setErrorBlacklistEntry do so.
void SyncJournalDb::readWhichTablesAreEmpty()
{
    // Whether there is a row at all: counting them reads the whole of an index.
    // Every discovered item asks for its error entry: with none at all, no look-up.
    const std::pair<const char *, bool *> tables[] = {
        {"SELECT EXISTS(SELECT 1 FROM metadata)", &_metadataTableIsEmpty},
        {"SELECT EXISTS(SELECT 1 FROM conflicts)", &_conflictsTableIsEmpty},
        {"SELECT EXISTS(SELECT 1 FROM blacklist)", &_blacklistTableIsEmpty},
    };
    for (const auto &[sql, isEmpty] : tables) {
        SqlQuery query(_db);
        query.prepare(sql);
        *isEmpty = query.exec() && query.next().hasRow && query.intValue(0) == 0;
    }
}

bool SyncJournalDb::versionStep(bool *forceRemoteDiscovery)
{
    SqlQuery query(_db);
    query.prepare("SELECT major, minor, patch FROM version;");
    // No version row means a journal that has just been made. It gets the present version, and
    // full discovery is asked for. In the other cases forceRemoteDiscovery is only ever raised,
    // never lowered.
    if (!query.next().hasRow) {
        SqlQuery insert(_db);
        insert.prepare("INSERT INTO version VALUES (?1, ?2, ?3, ?4);");
        insert.bindValue(1, currentMajor);
        insert.bindValue(2, currentMinor);
        insert.bindValue(3, currentPatch);
        insert.bindValue(4, currentBuild);
        if (!insert.exec())
            return sqlFail(QStringLiteral("Update version"), insert);
        *forceRemoteDiscovery = true;
        return true;
    }

    const int major = query.intValue(0);
    const int minor = query.intValue(1);
    const int patch = query.intValue(2);

    // Of the stored versions, 1.8.0, 1.8.1 and 2.2.4 force a new discovery, 1.8.2 and 2.3.0 do
    // not. The numbers are those of the program that last ran on the file, not of this one.
    if (major == 1 && minor == 8 && (uint(patch) == 0 || uint(patch) == 1)) {
        qCInfo(lcDb) << "possibleUpgradeFromVantrel_1_8_0_or_1 detected!";
        *forceRemoteDiscovery = true;
    }
    if (major == 2 && minor < 3) {
        qCInfo(lcDb) << "upgrade form client < 2.3.0 detected! forcing remote discovery";
        *forceRemoteDiscovery = true;
    }
    if (major == currentMajor && minor == currentMinor && patch == currentPatch)
        return true;

    SqlQuery update(_db);
    update.prepare("UPDATE version SET major=?1, minor=?2, patch =?3, custom=?4 "
                   "WHERE major=?5 AND minor=?6 AND patch=?7;");
    update.bindValue(1, currentMajor);
    update.bindValue(2, currentMinor);
    update.bindValue(3, currentPatch);
    update.bindValue(4, currentBuild);
    update.bindValue(5, major);
    update.bindValue(6, minor);
    update.bindValue(7, patch);
    if (!update.exec())
        return sqlFail(QStringLiteral("Update version"), update);

    // 3.16 with any patch number still qualifies, 3.17.0 does not. The version row has been raised
    // just above, so this runs with the first open after such an upgrade and not with later ones.
    // A failure is logged and does not stop the open.
    if (major < 3 || (major == 3 && minor <= 16)) {
        if (!ensureCorrectEncryptionStatus())
            qCWarning(lcDb) << "Failed to update the encryption status";
    }
    return true;
}

bool SyncJournalDb::ensureCorrectEncryptionStatus()
{
    qCInfo(lcDb) << "migration: ensure proper encryption status in database";
    // Finds rows marked as not encrypted whose direct parent is, by comparing the hash of the
    // parent's path with phash. The 4 written is EncryptedMigratedV2_0 of
    // JournalDbEncryptionStatus, a bare number here that has to follow the enum. parent_hash must
    // be registered before this is prepared.
    const auto query = cachedQuery(PreparedSqlQueryManager::FolderUpdateInvalidEncryptionStatus,
                                   QByteArrayLiteral("UPDATE metadata AS invalidItem SET isE2eEncrypted = 4 "
                                                     "WHERE invalidItem.isE2eEncrypted = 0 AND "
                                                     "(invalidItem.type = 0 OR invalidItem.type = 2) AND EXISTS "
                                                     "( SELECT * FROM metadata parentFolder WHERE "
                                                     "parent_hash(invalidItem.path) = parentFolder.phash AND "
                                                     "parentFolder.isE2eEncrypted <> 0)"));
    return query && execLogged(*query);
}

// An empty list stands for failure, as a table has at least one column; the callers take it that
// way. The table's name becomes part of the statement's text, so only names from the code may be
// passed.
QList<QByteArray> SyncJournalDb::tableColumns(const QByteArray &table)
{
    QList<QByteArray> columns;
    if (!checkConnect())
        return columns;
    SqlQuery query("PRAGMA table_info('" + table + "');", _db);
    if (!query.exec())
        return columns;
    // Column 1 of table_info is the column's name; 0 is its running number.
    while (query.next().hasRow)
        columns.append(query.baValue(1));
    qCDebug(lcDb) << "Columns in the current journal:" << columns;
    return columns;
}

// False means either that the column has no default or that the question failed. After an SQL
// error the connection is closed, and that is how the caller tells the two apart before it drops
// anything.
bool SyncJournalDb::hasDefaultValue(const QByteArray &columnName)
{
    SqlQuery query(_db);
    query.prepare("SELECT dflt_value FROM pragma_table_info('metadata') WHERE name = '" + columnName + "';");
    if (!query.exec())
        return sqlFail(QStringLiteral("check default value for: %1").arg(QString::fromLatin1(columnName)), query);
    const auto next = query.next();
    if (!next.stepOk || !next.hasRow) {
        qCWarning(lcDb) << "database error:" << query.error();
        return false;
    }
    return !query.nullValue(0);
}

// Dropping a column takes its values along in all rows. The commit follows at once, so the column
// can be added again on a table that is settled.
bool SyncJournalDb::removeColumn(const QByteArray &columnName)
{
    SqlQuery query(_db);
    query.prepare("ALTER TABLE metadata DROP COLUMN " + columnName + ";");
    if (!query.exec())
        return sqlFail(QStringLiteral("update metadata structure: drop %1 column").arg(QString::fromLatin1(columnName)),
                       query);
    commitInternal(QStringLiteral("update database structure: drop %1 column").arg(QString::fromLatin1(columnName)));
    return true;
}

bool SyncJournalDb::updateDatabaseStructure()
{
    if (!updateMetadataTableStructure())
        return false;
    return updateErrorBlacklistTableStructure();
}

// Works through the missing parts in small steps with commits in between. A pass that is
// interrupted picks up where it stopped, because existing columns are found in the list and
// existing indexes are passed over by IF NOT EXISTS. False ends the open with a failure, and the
// file stays unstamped.
bool SyncJournalDb::updateMetadataTableStructure()
{
    auto columns = tableColumns("metadata");
    if (columns.isEmpty())
        return false;

    // True also when the column is there already. The list is read once and not extended by what
    // is added here, so each column may be asked for only once. Name, type and default go into the
    // statement as text and come from the calls below.
    auto addColumn = [this, &columns](const QByteArray &name, const QByteArray &type, bool withIndex = false,
                                      const QByteArray &defaultClause = {}) {
        if (columns.contains(name))
            return true;
        const QString n = QString::fromLatin1(name);
        SqlQuery query(_db);
        QByteArray sql = "ALTER TABLE metadata ADD COLUMN " + name + " " + type;
        if (!defaultClause.isEmpty())
            sql += " " + defaultClause;
        query.prepare(sql + ";");
        if (!query.exec())
            return sqlFail(QStringLiteral("updateMetadataTableStructure: add %1 column").arg(n), query);
        if (withIndex) {
            query.prepare("CREATE INDEX metadata_" + name + " ON metadata(" + name + ");");
            if (!query.exec())
                return sqlFail(QStringLiteral("updateMetadataTableStructure: create index %1").arg(n), query);
        }
        commitInternal(QStringLiteral("update database structure: add %1 column").arg(n));
        return true;
    };
    auto run = [this](const QByteArray &sql, const QString &failContext) {
        SqlQuery query(_db);
        query.prepare(sql);
        if (!query.exec())
            return sqlFail(failContext, query);
        return true;
    };

    // The chain stops at the first failure. That matters, since sqlFail has closed the connection
    // by then and the statements after it would have nothing to run on.
    if (!addColumn("fileid", "VARCHAR(128)", true) || !addColumn("remotePerm", "VARCHAR(128)")
        || !addColumn("filesize", "BIGINT"))
        return false;

    if (!run("CREATE INDEX IF NOT EXISTS metadata_inode ON metadata(inode);",
             QStringLiteral("updateMetadataTableStructure: create index inode")))
        return false;
    commitInternal(QStringLiteral("update database structure: add inode index"));
    if (!run("CREATE INDEX IF NOT EXISTS metadata_path ON metadata(path);",
             QStringLiteral("updateMetadataTableStructure: create index path")))
        return false;
    commitInternal(QStringLiteral("update database structure: add path index"));
    // SQLite calls parent_hash for each existing row here, and from then on for each row written.
    // A connection without the function could no longer write to metadata. With this index a
    // folder's children are found by one hash instead of a walk over the table.
    if (!run("CREATE INDEX IF NOT EXISTS metadata_parent ON metadata(parent_hash(path));",
             QStringLiteral("updateMetadataTableStructure: create index parent")))
        return false;
    commitInternal(QStringLiteral("update database structure: add parent index"));
    // Push messages name files by the number that leads their file id: with
    // this index, hasFileIds looks each one up instead of reading every row
    // of the table for every message (its statement's CAST is the index's).
    if (!run("CREATE INDEX IF NOT EXISTS metadata_fileid_number ON metadata(CAST(fileid AS INTEGER));",
             QStringLiteral("updateMetadataTableStructure: create index fileid number")))
        return false;
    commitInternal(QStringLiteral("update database structure: add file id number index"));

    if (!addColumn("ignoredChildrenRemote", "INT") || !addColumn("contentChecksum", "TEXT")
        || !addColumn("contentChecksumTypeId", "INTEGER") || !addColumn("e2eMangledName", "TEXT")
        || !addColumn("isE2eEncrypted", "INTEGER") || !addColumn("e2eCertificateFingerprint", "TEXT")
        || !addColumn("isShared", "INTEGER") || !addColumn("lastShareStateFetchedTimestmap", "INTEGER")
        || !addColumn("sharedByMe", "INTEGER"))
        return false;

    {
        const auto uploadColumns = tableColumns("uploadinfo");
        if (uploadColumns.isEmpty())
            return false;
        // A table made by this build has the column from its CREATE statement; only one that
        // existed without it is changed here.
        if (!uploadColumns.contains("contentChecksum")) {
            if (!run("ALTER TABLE uploadinfo ADD COLUMN contentChecksum TEXT;",
                     QStringLiteral("updateMetadataTableStructure: add contentChecksum column")))
                return false;
            commitInternal(QStringLiteral("update database structure: add contentChecksum col for uploadinfo"));
        }
        if (!uploadColumns.contains("e2eAuthenticationTag")) {
            if (!run("ALTER TABLE uploadinfo ADD COLUMN e2eAuthenticationTag BLOB;",
                     QStringLiteral("updateMetadataTableStructure: add e2eAuthenticationTag column")))
                return false;
            commitInternal(QStringLiteral("update database structure: add e2eAuthenticationTag col for uploadinfo"));
        }
        // The columns have no default, so rows that were there before hold NULL in them.
        for (const char *column : {"inode", "modtimeNs", "changeTimeNs", "seenAtNs"}) {
            if (uploadColumns.contains(column))
                continue;
            if (!run(QByteArray("ALTER TABLE uploadinfo ADD COLUMN ") + column + " INTEGER;",
                     QStringLiteral("updateMetadataTableStructure: add %1 column to uploadinfo").arg(QLatin1String(column))))
                return false;
            commitInternal(QStringLiteral("update database structure: add %1 col for uploadinfo").arg(QLatin1String(column)));
        }
    }
    {
        const auto conflictsColumns = tableColumns("conflicts");
        if (conflictsColumns.isEmpty())
            return false;
        if (!conflictsColumns.contains("basePath")) {
            if (!run("ALTER TABLE conflicts ADD COLUMN basePath TEXT;",
                     QStringLiteral("updateMetadataTableStructure: add basePath column")))
                return false;
        }
    }

    if (!run("CREATE INDEX IF NOT EXISTS metadata_e2e_id ON metadata(e2eMangledName);",
             QStringLiteral("updateMetadataTableStructure: create index e2eMangledName")))
        return false;
    // Holds the columns that the update in ensureCorrectEncryptionStatus compares, path, phash,
    // type and status, so these can be read from the index alone.
    if (!run("CREATE INDEX IF NOT EXISTS metadata_e2e_status ON metadata (path, phash, type, isE2eEncrypted)",
             QStringLiteral("updateMetadataTableStructure: create index metadata_e2e_status")))
        return false;
    commitInternal(QStringLiteral("update database structure: add e2eMangledName index"));

    if (!addColumn("lock", "INTEGER") || !addColumn("lockType", "INTEGER") || !addColumn("lockOwnerDisplayName", "TEXT")
        || !addColumn("lockOwnerId", "TEXT") || !addColumn("lockOwnerEditor", "TEXT") || !addColumn("lockTime", "INTEGER")
        || !addColumn("lockTimeout", "INTEGER") || !addColumn("lockToken", "TEXT"))
        return false;

    if (!run("CREATE INDEX IF NOT EXISTS caseconflicts_basePath ON caseconflicts(basePath);",
             QStringLiteral("caseconflictsTableStructure: create index basePath")))
        return false;
    commitInternal(QStringLiteral("update database structure: add basePath index"));

    if (!addColumn("isLivePhoto", "INTEGER") || !addColumn("livePhotoFile", "TEXT"))
        return false;

    {
        bool removed = false;
        bool attempted = false;
        for (const QByteArray column : {QByteArray("quotaBytesUsed"), QByteArray("quotaBytesAvailable")}) {
            // SQLite cannot give an existing column a default. A quota column without one is
            // dropped, with the values it held, and made again below. A column that is missing
            // altogether goes straight to addColumn.
            if (columns.contains(column) && !hasDefaultValue(column)) {
                // The answer false may have come from an error that closed the connection. Then
                // nothing is known about the column, and it must not be dropped.
                if (!_db.isOpen())
                    return false;
                attempted = true;
                removed = removeColumn(column);
                if (!removed)
                    return false;
            }
        }
        // The list still names the dropped columns. Without reading it again addColumn would
        // believe they exist, and the table would be left without them.
        if (attempted && removed)
            columns = tableColumns("metadata");
        // A column that is NOT NULL can only be added with a default, because the existing rows
        // need a value at once; they get -1.
        if (!addColumn("quotaBytesUsed", "BIGINT", false, "DEFAULT -1 NOT NULL")
            || !addColumn("quotaBytesAvailable", "BIGINT", false, "DEFAULT -1 NOT NULL"))
            return false;
    }
    return true;
}

bool SyncJournalDb::updateErrorBlacklistTableStructure()
{
    const auto columns = tableColumns("blacklist");
    if (columns.isEmpty())
        return false;
    auto run = [this](const QByteArray &sql, const QString &failContext) {
        SqlQuery query(_db);
        query.prepare(sql);
        if (!query.exec())
            return sqlFail(failContext, query);
        return true;
    };

    // The two columns are added together, so the name of the first stands for both.
    if (!columns.contains("lastTryTime")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN lastTryTime INTEGER(8);",
                 QStringLiteral("updateBlacklistTableStructure: Add lastTryTime fileid"))
            || !run("ALTER TABLE blacklist ADD COLUMN ignoreDuration INTEGER(8);",
                    QStringLiteral("updateBlacklistTableStructure: Add ignoreDuration fileid")))
            return false;
        commitInternal(QStringLiteral("update database structure: add lastTryTime, ignoreDuration cols"));
    }
    if (!columns.contains("renameTarget")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN renameTarget VARCHAR(4096);",
                 QStringLiteral("updateBlacklistTableStructure: Add renameTarget")))
            return false;
        commitInternal(QStringLiteral("update database structure: add renameTarget col"));
    }
    if (!columns.contains("errorCategory")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN errorCategory INTEGER(8);",
                 QStringLiteral("updateBlacklistTableStructure: Add errorCategory")))
            return false;
        commitInternal(QStringLiteral("update database structure: add errorCategory col"));
    }
    if (!columns.contains("requestId")) {
        if (!run("ALTER TABLE blacklist ADD COLUMN requestId VARCHAR(36);",
                 QStringLiteral("updateBlacklistTableStructure: Add requestId")))
            return false;
        commitInternal(QStringLiteral("update database structure: add requestId col"));
    }
    // Serves the look-up that ignores letter case. The primary key's own index compares exactly
    // and would be of no use to it.
    if (!run("CREATE INDEX IF NOT EXISTS blacklist_index ON blacklist(path collate nocase);",
             QStringLiteral("updateErrorBlacklistTableStructure: create index blacklit")))
        return false;
    return true;
}

// The caller holds the mutex and an open connection. Rows of type 2 are the folders; with
// "_invalid_" in place of the etag a folder no longer looks unchanged, so the next sync lists it.
// The files' own etags stay.
bool SyncJournalDb::forceRemoteDiscoveryNextSyncLocked()
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    SqlQuery deleteRemoteFolderEtagsQuery(_db);
    deleteRemoteFolderEtagsQuery.prepare("UPDATE metadata SET md5='_invalid_' WHERE type=2;");
    if (!deleteRemoteFolderEtagsQuery.exec())
        return sqlFail(QStringLiteral("forceRemoteDiscoveryNextSyncLocked"), deleteRemoteFolderEtagsQuery);
    return true;
}

// Calling it with a transaction running is allowed and changes nothing. Each start gets its own
// number, by which openFileIsInPlace knows whether it has looked at the file in this transaction.
// The stamp taken here lets sqlFail and close() see whether anything has been written since.
void SyncJournalDb::startTransaction()
{
    if (_transaction != 0) {
        qCDebug(lcDb) << "Database Transaction is running, not starting another one!";
        return;
    }
    if (_db.transaction()) {
        _transaction = 1;
        ++_transactionsStarted;
        _stampAtTransactionStart = changeStamp();
    } else
        qCWarning(lcDb) << "ERROR starting transaction:" << _db.error();
}

bool SyncJournalDb::commitTransaction()
{
    // The held notes go in first, so that they land in the same commit as the records they were
    // gathered with. This happens without a transaction too; no note then waits any longer.
    writeInfosUntilCommit();
    if (_transaction != 1) {
        qCDebug(lcDb) << "No database Transaction to commit";
        return true;
    }
    if (beforeCommitForTests)
        beforeCommitForTests(_commitContext);
    if (_db.commit()) {
        _transaction = 0;
        return true;
    }
    // When SQLite keeps the transaction open after the failure, _transaction stays 1 and a later
    // commit tries again with all that has been gathered. Either way the failure is noted.
    const QString error = _db.failureText();
    qCWarning(lcDb) << "ERROR committing to the database:" << error;
    // After an I/O error or a full disk SQLite may roll the transaction back
    // itself: what it held is gone, and the next statements would each commit
    // on their own, past the check before a commit.
    if (_db.sqliteDb() && sqlite3_get_autocommit(_db.sqliteDb())) {
        _transaction = 0;
        forgetWhatTheTransactionKnew();
    }
    noteWriteFailure(error);
    return false;
}

// Keeps and signals only the first failure; further ones are passed over until clearWriteFailure
// is called. The signal goes out while the journal's mutex is held, so a slot called directly must
// not wait for another thread that needs the journal.
void SyncJournalDb::noteWriteFailure(const QString &error)
{
    if (!_writeFailure.isEmpty())
        return;
    _writeFailure = error.isEmpty() ? QStringLiteral("unknown error") : error;
    emit writeFailed(_writeFailure);
}

QString SyncJournalDb::writeFailure()
{
    QMutexLocker locker(&_mutex);
    return _writeFailure;
}

void SyncJournalDb::clearWriteFailure()
{
    QMutexLocker locker(&_mutex);
    _writeFailure.clear();
}

bool SyncJournalDb::takeRebuildNotice()
{
    QMutexLocker locker(&_mutex);
    // Reads and clears in one step, so a rebuild is told to one caller only.
    return std::exchange(_rebuildNotice, false);
}

void SyncJournalDb::keepFilesPrivate()
{
    // SQLite makes a journal, and older builds made theirs, readable by everyone
    // its folder lets in. A new one is made here for its owner alone (the log and
    // the rollback journal SQLite makes later take its mode); an older one is mended.
    if (!_openOnlyWithoutWriting) {
        // With O_EXCL the call fails when the file exists, and that failure is the normal case and
        // no error: an existing file is neither emptied nor replaced. A file of length zero is a
        // valid new database to SQLite.
        const int made = ::open(_dbFileEncoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made >= 0)
            ::close(made);
    }
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QByteArray path = _dbFileEncoded + suffix;
        struct stat st {};
        // A mode of 0644 has 044 among the bits for group and others and becomes 0600. The owner's
        // own bits stay as they were, so a file made read-only stays so. Files that do not exist
        // fail at stat and are passed over.
        if (::stat(path.constData(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(path.constData(), st.st_mode & 0700) != 0)
            qCWarning(lcDb) << "Could not make" << QFile::decodeName(path) << "private:" << std::strerror(errno);
    }
}

// For the time after a rollback, when rows may have vanished that memory still counts on. The
// flags go to false, which only says that a table is not known to be empty: the next look-up asks
// the database.
void SyncJournalDb::forgetWhatTheTransactionKnew()
{
    // Written at once, these notes would have gone with the transaction.
    _downloadNotes.untilCommit.clear();
    _uploadNotes.untilCommit.clear();
    forgetNotePaths();
    _conflictsTableIsEmpty = false;
    _blacklistTableIsEmpty = false;
}

// Forgets the notes and flags even when no transaction is open, because the callers come here
// after an error in both cases. The state goes to 0 also when the rollback itself fails.
void SyncJournalDb::rollbackTransaction()
{
    forgetWhatTheTransactionKnew();
    if (_transaction != 1)
        return;
    if (!_db.rollback())
        qCWarning(lcDb) << "ERROR rolling back the transaction:" << _db.error();
    // Closing the connection drops whatever is still open in any case.
    _transaction = 0;
}

// Asks _beforeCommit, which says whether the files that the records speak of are on disk. Only an
// open transaction can be held back. On false it stays open and goes on growing, and the next
// commit asks again; close() is the exception and gives the changes up.
bool SyncJournalDb::changesMayBeCommitted(const QString &context)
{
    if (_transaction == 1 && _beforeCommit && !_beforeCommit()) {
        qCWarning(lcDb) << "Not committing yet (" << context << "): what it records is not on disk";
        return false;
    }
    return true;
}

// Commits without putting the question of changesMayBeCommitted; the callers that have to ask it
// do so before. Counter and timer start anew only after success, so after a failure the batch
// stays due and the next item tries again. startTransaction is called in both cases and does
// nothing when the old transaction is still open.
bool SyncJournalDb::commitInternal(const QString &context, bool startTrans)
{
    qCDebug(lcDb) << "Transaction commit" << context << (startTrans ? "and starting new transaction" : "");
    _commitContext = context;
    const bool committed = commitTransaction();
    if (committed) {
        _batchedSinceCommit = 0;
        _sinceCommit.start();
    }
    if (startTrans)
        startTransaction();
    return committed;
}

// False has two meanings: the commit was held back and the changes are still waiting in the
// transaction, or it was tried and failed, and then writeFailure() has the reason.
bool SyncJournalDb::commit(const QString &context, bool startTrans)
{
    QMutexLocker locker(&_mutex);
    return changesMayBeCommitted(context) && commitInternal(context, startTrans);
}

void SyncJournalDb::commitIfNeededAndStartNewTransaction(const QString &context)
{
    QMutexLocker locker(&_mutex);
    // Without a transaction there is nothing gathered to commit; the call then only starts one.
    if (_transaction != 1)
        startTransaction();
    else if (changesMayBeCommitted(context))
        commitInternal(context, true);
}

// Decides from its arguments alone and touches no member. Without an open transaction it says
// commit, which also starts one. A batch is due by its count, by the time since the last commit,
// or when that time is unknown (-1). A due batch asks for readiness if there is someone to ask,
// but only until commitBatchWaitLimit items have gathered; from then on it commits unasked.
SyncJournalDb::BatchStep SyncJournalDb::batchStep(bool transactionOpen, int batched, qint64 msSinceCommit, bool hasReadiness)
{
    if (!transactionOpen)
        return BatchStep::Commit;
    const bool due = batched >= commitBatchSize || msSinceCommit < 0 || msSinceCommit >= commitBatchIntervalMs;
    if (!due)
        return BatchStep::Keep;
    return hasReadiness && batched < commitBatchWaitLimit ? BatchStep::AskReadiness : BatchStep::Commit;
}

bool SyncJournalDb::commitBatched(const QString &context)
{
    QMutexLocker locker(&_mutex);
    ++_batchedSinceCommit;
    // The timer starts with the first successful commit. Before that the age is -1, which makes
    // the batch due at once.
    const qint64 sinceCommit = _sinceCommit.isValid() ? _sinceCommit.elapsed() : -1;
    switch (batchStep(_transaction == 1, _batchedSinceCommit, sinceCommit, bool(_batchReadiness))) {
    // Waiting is not a failure: a batch that is not due, or whose owner is not ready, returns
    // true, and its changes stay in the open transaction.
    case BatchStep::Keep:
        return true;
    case BatchStep::AskReadiness:
        if (!_batchReadiness())
            return true;
        break;
    case BatchStep::Commit:
        break;
    }
    return changesMayBeCommitted(context) && commitInternal(context, true);
}

// The callback runs inside commitBatched with the mutex held, so it must not wait for another
// thread that needs the journal. owner is only compared: it lets clearBatchReadiness know whose
// callback is set.
void SyncJournalDb::setBatchReadiness(const void *owner, std::function<bool()> ready)
{
    QMutexLocker locker(&_mutex);
    _batchReadinessOwner = owner;
    _batchReadiness = std::move(ready);
}

void SyncJournalDb::clearBatchReadiness(const void *owner)
{
    QMutexLocker locker(&_mutex);
    // Someone else has registered since: an owner that ends late must not take away its
    // successor's callback.
    if (_batchReadinessOwner != owner)
        return;
    _batchReadinessOwner = nullptr;
    _batchReadiness = nullptr;
}

// Replaces the callback that was set, whoever it belonged to. It is asked with the mutex held
// before commit, commitIfNeededAndStartNewTransaction, commitBatched and close. On false nothing
// is committed.
void SyncJournalDb::setBeforeCommit(const void *owner, std::function<bool()> beforeCommit)
{
    QMutexLocker locker(&_mutex);
    _beforeCommitOwner = owner;
    _beforeCommit = std::move(beforeCommit);
}

void SyncJournalDb::handOverBeforeCommit(const void *owner, std::function<bool()> beforeCommit)
{
    QMutexLocker locker(&_mutex);
    if (_beforeCommitOwner != owner)
        return;
    // From now on the journal itself counts as the owner. When the old owner later calls
    // clearBeforeCommit, its pointer no longer matches, and the callback handed over stays in
    // force until setBeforeCommit replaces it.
    _beforeCommitOwner = this;
    _beforeCommit = std::move(beforeCommit);
}

void SyncJournalDb::clearBeforeCommit(const void *owner)
{
    QMutexLocker locker(&_mutex);
    if (_beforeCommitOwner != owner)
        return;
    _beforeCommitOwner = nullptr;
    _beforeCommit = nullptr;
}


void SyncJournalDb::walCheckpoint()
{
    // The connection runs without SQLite's own mutex: nothing may reach it around ours.
    QMutexLocker locker(&_mutex);
    QElapsedTimer t;
    t.start();
    SqlQuery pragma(_db);
    pragma.prepare("PRAGMA wal_checkpoint(FULL);");
    if (pragma.exec())
        qCDebug(lcDb) << "took" << t.elapsed() << "msec";
}

// Commits what has been gathered, then closes. When _beforeCommit refuses, the transaction is
// rolled back instead, since its records speak of files that are not on disk, and the loss is
// noted if the transaction had written anything. Closing twice does no harm, and other methods
// call this after an error while they hold the mutex.
void SyncJournalDb::close()
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Closing DB" << _dbFile;
    if (!changesMayBeCommitted(QStringLiteral("close"))) {
        if (_transaction == 1 && changeStamp() != _stampAtTransactionStart)
            noteWriteFailure(QStringLiteral("what it was to record is not on disk"));
        rollbackTransaction();
    }
    _commitContext = QStringLiteral("close");
    commitTransaction();
    _transaction = 0;
    _db.close();
    // What memory knows belongs to the connection just closed. By the next open the file may have
    // been changed or replaced, so nothing of it may be carried over.
    _checksumTypeNames.clear();
    clearEtagStorageFilter();
    _metadataTableIsEmpty = false;
    forgetNotePaths();
    _conflictsTableIsEmpty = false;
    _blacklistTableIsEmpty = false;
}

// Ends the hold that schedulePathForRemoteDiscovery has put on the etags of folders; from now on
// setFileRecord stores them as they come.
void SyncJournalDb::clearEtagStorageFilter()
{
    QMutexLocker locker(&_mutex);
    _etagStorageFilter.clear();
}

// A failure gives -1, so that it can be told from an empty journal, which gives 0.
int SyncJournalDb::fileRecordCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    return getFileRecordCount();
}

int SyncJournalDb::getFileRecordCount()
{
    SqlQuery query(_db);
    query.prepare("SELECT COUNT(*) FROM metadata");
    if (!query.exec())
        return -1;
    if (query.next().hasRow)
        return query.intValue(0);
    return -1;
}

// ---- File records ----

int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    // Turns the name of a checksum type into its row id and adds a name that is new. 0 stands for
    // no type, whether the name is empty or a statement has failed. The ids SQLite gives out start
    // at 1, so a row with 0 finds no partner in the join and is read back without a checksum
    // header.
    if (checksumType.isEmpty())
        return 0;
    const auto it = _checksymTypeCache.constFind(checksumType);
    if (it != _checksymTypeCache.constEnd())
        return *it;

    {
        // Inserting with IGNORE and then selecting covers both cases: a new name gets its row, a
        // known one is left alone, and the id comes from the SELECT each time.
        const auto query = cachedQuery(PreparedSqlQueryManager::InsertChecksumTypeQuery,
                                       QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"));
        if (!query)
            return 0;
        if (!execWith(*query, checksumType))
            return 0;
        // A new row may have an id that checksumTypeNameLocked remembers as unknown, so the
        // remembered names go.
        if (query->numRowsAffected() > 0)
            _checksumTypeNames.clear();
    }
    const auto query = cachedQuery(PreparedSqlQueryManager::GetChecksumTypeIdQuery,
                                   QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"));
    if (!query)
        return 0;
    if (!execWith(*query, checksumType))
        return 0;
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = query->intValue(0);
    _checksymTypeCache[checksumType] = id;
    return id;
}

QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const QByteArray name = checksumTypeNameLocked(checksumTypeId).value_or(QByteArray());
    if (name.isNull())
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
    return name;
}

// Compares upwards: the entry "a/b/c/" holds back the etags of "a", "a/b" and "a/b/c", since each
// of them with a '/' is a prefix of it. "a/b/x" and "a/b/c/d" are not touched.
bool SyncJournalDb::isEtagStorageFiltered(const QByteArray &path) const
{
    if (_etagStorageFilter.isEmpty())
        return false;
    const QByteArray prefix = path + "/";
    for (const QByteArray &it : std::as_const(_etagStorageFilter)) {
        if (it.startsWith(prefix)) {
            qCInfo(lcDb) << "Filtered writing the etag of" << prefix << "because it is a prefix of" << it;
            return true;
        }
    }
    return false;
}

// Writes a whole record and replaces the row with the same path hash. Success is the empty Result,
// failure carries the text of the error. The record is copied because its etag may have to be
// changed before it is stored.
Result<void, QString> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    SyncJournalFileRecord record = _record;
    QMutexLocker locker(&_mutex);

    if (record._modtime <= 0)
        qCCritical(lcDb) << "invalid modification time";

    // A folder above a path scheduled for discovery must not get a fresh etag in this sync, or the
    // next one would take it for unchanged and never come to the path.
    if (isEtagStorageFiltered(record._path))
        record._etag = "_invalid_";

    // Every synced item is written here; its values show in the next run's discovery.
    qCDebug(lcDb) << "Updating file record for path:" << record.path() << "inode:" << record._inode
                 << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                 << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                 << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                 << "e2eMangledName:" << record.e2eMangledName() << "isE2eEncrypted:" << record.isE2eEncrypted()
                 << "lock:" << (record._lockstate._locked ? "true" : "false")
                 << "lock owner type:" << record._lockstate._lockOwnerType
                 << "lock owner:" << record._lockstate._lockOwnerDisplayName
                 << "lock owner id:" << record._lockstate._lockOwnerId
                 << "lock editor:" << record._lockstate._lockOwnerEditor << "sharedByMe:" << record._sharedByMe
                 << "isShared:" << record._isShared
                 << "lastShareStateFetchedTimestamp:" << record._lastShareStateFetchedTimestamp
                 << "isLivePhoto" << record._isLivePhoto << "livePhotoFile" << record._livePhotoFile
                 << "folderQuota - bytesUsed:" << record._folderQuota.bytesUsed
                 << "bytesAvailable:" << record._folderQuota.bytesAvailable;

    const qint64 phash = getPHash(record._path);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return tr("Failed to connect database.");
    }

    // Null becomes empty before it is bound, so the columns hold a value that can be compared; in
    // SQL nothing equals NULL.
    const QByteArray etag = record._etag.isNull() ? QByteArray("") : record._etag;
    const QByteArray fileId = record._fileId.isNull() ? QByteArray("") : record._fileId;
    const QByteArray remotePerm = record._remotePerm.toDbValue();
    QByteArray checksumType;
    QByteArray checksum;
    // A header that cannot be parsed costs only the checksum: type and value are both cleared, so
    // no half of it is stored, and the record is written all the same.
    if (!parseChecksumHeader(record._checksumHeader, &checksumType, &checksum)) {
        checksumType.clear();
        checksum.clear();
    }
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    // REPLACE removes the old row and inserts a new one, so a column left out of this list would
    // not keep its value but fall back to its default. A new column needs its place in the list, a
    // placeholder and a bindValue below.
    const auto query = cachedQuery(
        PreparedSqlQueryManager::SetFileRecordQuery,
        QByteArrayLiteral(
            "INSERT OR REPLACE INTO metadata (phash, pathlen, path, inode, uid, gid, mode, modtime, type, "
            "md5, fileid, remotePerm, filesize, ignoredChildrenRemote, contentChecksum, "
            "contentChecksumTypeId, e2eMangledName, isE2eEncrypted, e2eCertificateFingerprint, lock, "
            "lockType, lockOwnerDisplayName, lockOwnerId, lockOwnerEditor, lockTime, lockTimeout, "
            "lockToken, isShared, lastShareStateFetchedTimestmap, sharedByMe, isLivePhoto, "
            "livePhotoFile, quotaBytesUsed, quotaBytesAvailable) "
            "VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
            "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34);"));
    if (!query)
        return (*query).error();

    query->bindValue(1, phash);
    query->bindValue(2, int(record._path.size()));
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    // uid, gid and mode are columns of the table that the record queries in this file do not read;
    // they are filled with 0.
    query->bindValue(5, 0);
    query->bindValue(6, 0);
    query->bindValue(7, 0);
    query->bindValue(8, record._modtime);
    query->bindValue(9, int(record._type));
    query->bindValue(10, etag);
    query->bindValue(11, fileId);
    query->bindValue(12, remotePerm);
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._ignoredChildrenRemote ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._e2eMangledName);
    query->bindValue(18, static_cast<int>(record._e2eEncryptionStatus));
    query->bindValue(19, QByteArray());
    query->bindValue(20, record._lockstate._locked ? 1 : 0);
    query->bindValue(21, record._lockstate._lockOwnerType);
    query->bindValue(22, record._lockstate._lockOwnerDisplayName);
    query->bindValue(23, record._lockstate._lockOwnerId);
    query->bindValue(24, record._lockstate._lockOwnerEditor);
    query->bindValue(25, record._lockstate._lockTime);
    query->bindValue(26, record._lockstate._lockTimeout);
    query->bindValue(27, record._lockstate._lockToken);
    query->bindValue(28, record._isShared);
    query->bindValue(29, record._lastShareStateFetchedTimestamp);
    query->bindValue(30, record._sharedByMe);
    query->bindValue(31, record._isLivePhoto);
    query->bindValue(32, record._livePhotoFile);
    query->bindValue(33, record._folderQuota.bytesUsed);
    query->bindValue(34, record._folderQuota.bytesAvailable);

    if (!execLogged(*query))
        return query->error();
    // From the first row on, look-ups must ask the table again; with the flag still set they would
    // answer that there is no record.
    _metadataTableIsEmpty = false;
    return {};
}

// Updates four fields of rows that exist and returns how many rows were changed; a path without a
// row adds 0. The first statement that fails ends the loop, and the rows done before it stay
// counted. Etags pass the same filter as in setFileRecord.
int SyncJournalDb::setRemoteListingFields(const QList<RemoteListingFields> &records)
{
    QMutexLocker locker(&_mutex);
    if (records.isEmpty())
        return 0;
    if (!checkConnect())
        return 0;
    // The same values setFileRecord would store for these fields; the whole row
    // is not replaced (and its indexes not rewritten) for four of its columns.
    SqlQuery query(_db);
    if (query.prepare("UPDATE metadata SET remotePerm=?2, isShared=?3, md5=?4, modtime=COALESCE(?5, modtime) WHERE phash=?1;") != 0)
        return 0;
    int written = 0;
    for (const RemoteListingFields &record : records) {
        QByteArray etag = record.etag.isNull() ? QByteArray("") : record.etag;
        if (isEtagStorageFiltered(record.path))
            etag = "_invalid_";
        qCInfo(lcDb) << "Updating the listed fields of" << record.path << "remotePerm:" << record.remotePerm.toString()
                     << "isShared:" << record.isShared << "etag:" << etag << "modtime:" << record.modtime.value_or(-1);
        // ?5 is bound only for records with a modtime. Left unbound it is NULL, and COALESCE keeps
        // the stored time. Without clearing, a record that has none would get the time of the
        // record before it.
        query.reset_and_clear_bindings();
        query.bindValue(1, getPHash(record.path));
        query.bindValue(2, record.remotePerm.toDbValue());
        query.bindValue(3, record.isShared);
        query.bindValue(4, etag);
        if (record.modtime)
            query.bindValue(5, *record.modtime);
        if (!execLogged(query))
            break;
        written += query.numRowsAffected();
    }
    return written;
}

// True says that the question was answered, not that there is a record: without an entry rec stays
// invalid. False means that the journal could not be read. Only the path of rec is cleared at the
// start, its other fields may still be old, so callers have to ask isValid() before they use them.
bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    Q_ASSERT(!rec->isValid());

    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (filename.isEmpty())
        return true;

    const auto query = cachedQuery(PreparedSqlQueryManager::GetFileRecordQuery,
                                   QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE phash=?1"));
    if (!query)
        return false;
    if (!execWith(*query, getPHash(filename))) {
        // A read that fails takes the connection down, and the next call starts with a fresh open.
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.stepOk) {
        const QString err = query->error();
        qCWarning(lcDb) << "No journal entry found for" << filename << "Error:" << err;
        close();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

// Follows the same rules as getFileRecord: true with an invalid rec means that no record has this
// name. The search goes through the index on e2eMangledName.
bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();

    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    if (mangledName.isEmpty())
        return true;

    const auto query = cachedQuery(PreparedSqlQueryManager::GetFileRecordQueryByMangledName,
                                   QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE e2eMangledName=?1"));
    if (!query)
        return false;
    if (!execWith(*query, mangledName)) {
        close();
        return false;
    }
    const auto next = query->next();
    if (!next.stepOk) {
        const QString err = query->error();
        qCWarning(lcDb) << "No journal entry found for mangled name" << mangledName << "Error: " << err;
        close();
        return false;
    }
    if (next.hasRow)
        fillFileRecordFromGetQuery(*rec, *query);
    return true;
}

// The set-up of both lookups by inode: each row of the select goes to onRow, standing on it,
// until onRow returns false. The statement is the cached one (the single lookup runs for
// many entries of a run).
template <typename OnRow>
bool SyncJournalDb::forEachRecordOfInode(quint64 inode, OnRow onRow)
{
    // 0 is no inode but the mark that avoidRenamesOnNextSync leaves, and many rows may carry it.
    // Looking for it would match files that have nothing to do with each other.
    if (!inode || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = cachedQuery(PreparedSqlQueryManager::GetFileRecordQueryByInode,
                                   QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE inode=?1"));
    if (!query)
        return false;
    if (!execWith(*query, inode))
        return false;
    forever {
        const auto next = query->next();
        if (!next.stepOk) {
            qCWarning(lcDb) << "database error:" << query->error();
            return false;
        }
        if (!next.hasRow || !onRow(*query))
            return true;
    }
}

// Several records can share an inode, as hard links do. The statement asks for no order, so this
// takes whichever row SQLite gives first; getFileRecordsByInode delivers all of them.
bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    return forEachRecordOfInode(inode, [rec](SqlQuery &query) {
        fillFileRecordFromGetQuery(*rec, query);
        return false; // the first one
    });
}

namespace {
    // Delivers every row of a running record select; false when a row cannot be fetched.
    bool deliverRecords(SqlQuery &query, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
    {
        // Each row gets a new record, so no field is left over from the one before. The callback
        // runs with the mutex held and the statement still standing on its row: a callback that
        // runs the same query again would reset it in the middle of the read.
        return forEachRow(query, [&] {
            SyncJournalFileRecord rec;
            fillFileRecordFromGetQuery(rec, query);
            rowCallback(rec);
        });
    }
}

// The callback is called between two steps of the cached statement, so it must not look up an
// inode itself.
bool SyncJournalDb::getFileRecordsByInode(quint64 inode, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker locker(&_mutex);
    Q_ASSERT(rowCallback);
    return forEachRecordOfInode(inode, [&rowCallback](SqlQuery &query) {
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, query);
        rowCallback(rec);
        return true;
    });
}

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId,
                                           const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker locker(&_mutex);
    Q_ASSERT(rowCallback);
    // An empty file id is what avoidRenamesOnNextSync writes to many rows; it names no file, so it
    // matches nothing here.
    if (fileId.isEmpty() || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = cachedQuery(PreparedSqlQueryManager::GetFileRecordQueryByFileId,
                                   QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE fileid=?1"));
    if (!query)
        return false;
    if (!execWith(*query, fileId))
        return false;
    return deliverRecords(*query, rowCallback);
}

bool SyncJournalDb::getFilesBelowPath(const QByteArray &path,
                                      const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker locker(&_mutex);
    Q_ASSERT(rowCallback);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    // '0' is the character right after '/', so the range between "a/" and "a0" holds exactly what
    // begins with "a/": "a/b" is in, while "a", "a-b" and "ab" are out. Unlike a pattern match it
    // can use the index on path. Many statements in this file use the same range. The order puts a
    // folder directly before its contents, and the folder asked for is not delivered itself.
    const auto query = path.isEmpty()
        ? cachedQuery(PreparedSqlQueryManager::GetAllFilesQuery,
                      QByteArrayLiteral(GET_FILE_RECORD_QUERY " ORDER BY path||'/' ASC"))
        : cachedQuery(PreparedSqlQueryManager::GetFilesBelowPathQuery,
                      QByteArrayLiteral(GET_FILE_RECORD_QUERY
                                        " WHERE (path > (?1||'/') AND path < (?1||'0')) OR "
                                        "(e2eMangledName > (?1||'/') AND e2eMangledName < (?1||'0')) "
                                        "ORDER BY path||'/' ASC"));
    if (!query)
        return false;
    if (!path.isEmpty())
        query->bindValue(1, path);
    if (!execLogged(*query))
        return false;
    return deliverRecords(*query, rowCallback);
}

// A folder's rows as a GET_FILE_RECORD_BY_TYPE_ID_QUERY read gives them, the
// checksum type's name looked up, their byte columns copied into one buffer:
// all that needs the journal. The records are built from it (build) after the
// journal is free again: a read of the next folder need not wait for that.
// Every value is taken as fillFileRecordButChecksum and the checksum header
// of fillFileRecordFromGetQuery take it, so that the records are the same.
struct SyncJournalDb::ListedRows
{
    // A byte column's value in the buffer; size -1 for a null one.
    struct Bytes
    {
        qsizetype offset = 0;
        qsizetype size = -1;
    };
    // One row, with its byte columns given as places in the shared buffer. These are offsets and
    // not pointers because the buffer moves in memory while it grows.
    struct Row
    {
        Bytes path, etag, fileId, remotePerm, e2eMangledName, checksum;
        // Null when the record has no checksum header.
        QByteArray checksumType;
        qint64 inode = 0, modtime = 0, fileSize = 0, lockOwnerType = 0, lockTime = 0, lockTimeout = 0;
        qint64 lastShareStateFetchedTimestamp = 0, quotaBytesUsed = 0, quotaBytesAvailable = 0;
        int type = 0, e2eEncryptionStatus = 0;
        bool ignoredChildrenRemote = false, locked = false, isShared = false, sharedByMe = false, isLivePhoto = false;
        QString lockOwnerDisplayName, lockOwnerId, lockOwnerEditor, lockToken, livePhotoFile;
    };

    std::string bytes;
    std::vector<Row> rows;

    // A null pointer keeps the size at -1, so byteArray() gives back a null array and not an empty
    // one. The offset is taken before the append, when the end of the buffer is where the new
    // bytes will begin.
    Bytes add(sqlite3_value *value)
    {
        const QByteArrayView v = RowValues::view(value);
        if (!v.data())
            return {};
        const Bytes at{qsizetype(bytes.size()), v.size()};
        bytes.append(v.data(), size_t(v.size()));
        return at;
    }
    // As RowValues::bytes gives the value.
    QByteArray byteArray(Bytes b) const { return b.size < 0 ? QByteArray() : QByteArray(bytes.data() + b.offset, b.size); }
    // Points into the buffer, so it may be used only when no more rows are being added.
    QByteArrayView view(Bytes b) const { return b.size < 0 ? QByteArrayView() : QByteArrayView(bytes.data() + b.offset, b.size); }

    // The records of the rows that are direct children of folder, in the
    // order of "ORDER BY path||'/'".
    void build(const QByteArray &folder, std::vector<SyncJournalFileRecord> &records) const
    {
        records.clear();
        records.reserve(rows.size());
        // The rows mostly come in that order already (as they were written).
        std::vector<size_t> order(rows.size());
        std::iota(order.begin(), order.end(), size_t(0));
        const auto less = [this](size_t a, size_t b) { return pathWithSlashLess(view(rows[a].path), view(rows[b].path)); };
        bool inOrder = true;
        // Compares each row with the one before it and stops at the first that is out of order.
        // Only then is there a sort, and it moves indexes instead of the wide rows.
        for (size_t i = 1; i < rows.size() && inOrder; ++i)
            inOrder = !less(i, i - 1);
        if (!inOrder)
            std::stable_sort(order.begin(), order.end(), less);
        for (const size_t i : order) {
            const Row &row = rows[i];
            auto &rec = records.emplace_back();
            rec._path = byteArray(row.path);
            if (!isDirectChild(rec._path, folder)) {
                // A hash collision: the row is not a direct child of folder.
                qCWarning(lcDb) << "hash collision" << folder << rec.path();
                records.pop_back();
                continue;
            }
            // These fields are the ones fillFileRecordButChecksum sets. A field added to the
            // record has to be added there, in Row, in readListedRowsLocked and here, or listings
            // would give other records than single look-ups.
            rec._inode = static_cast<quint64>(row.inode);
            rec._modtime = row.modtime;
            rec._type = static_cast<ItemType>(row.type);
            rec._etag = byteArray(row.etag);
            rec._fileId = byteArray(row.fileId);
            const QByteArrayView permissions = view(row.remotePerm);
            rec._remotePerm = RemotePermissions::fromDbValue(QByteArray::fromRawData(permissions.data(), permissions.size()));
            rec._fileSize = row.fileSize;
            rec._ignoredChildrenRemote = row.ignoredChildrenRemote;
            if (!row.checksumType.isNull()) {
                const QByteArrayView checksum = view(row.checksum);
                rec._checksumHeader.reserve(row.checksumType.size() + 1 + checksum.size());
                rec._checksumHeader.append(row.checksumType).append(':').append(checksum);
            }
            rec._e2eMangledName = byteArray(row.e2eMangledName);
            rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(row.e2eEncryptionStatus);
            rec._lockstate._locked = row.locked;
            rec._lockstate._lockOwnerDisplayName = row.lockOwnerDisplayName;
            rec._lockstate._lockOwnerId = row.lockOwnerId;
            rec._lockstate._lockOwnerType = row.lockOwnerType;
            rec._lockstate._lockOwnerEditor = row.lockOwnerEditor;
            rec._lockstate._lockTime = row.lockTime;
            rec._lockstate._lockTimeout = row.lockTimeout;
            rec._lockstate._lockToken = row.lockToken;
            rec._isShared = row.isShared;
            rec._lastShareStateFetchedTimestamp = row.lastShareStateFetchedTimestamp;
            rec._sharedByMe = row.sharedByMe;
            rec._isLivePhoto = row.isLivePhoto;
            rec._livePhotoFile = row.livePhotoFile;
            rec._folderQuota.bytesUsed = row.quotaBytesUsed;
            rec._folderQuota.bytesAvailable = row.quotaBytesAvailable;
        }
    }
};

// All rows have been read before the first callback, so a callback may use the journal from the
// same thread, even to list another folder. Other threads wait until the last callback has
// returned.
bool SyncJournalDb::listFilesInPath(const QByteArray &path,
                                    const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker locker(&_mutex);
    Q_ASSERT(rowCallback);
    std::vector<SyncJournalFileRecord> records;
    if (!readFilesInPathLocked(path, records))
        return false;
    for (const auto &rec : records)
        rowCallback(rec);
    return true;
}

// The rows and the stamp are taken under one lock, so the stamp belongs to exactly these rows: if
// it is still the same later, they are still current. The records are built after the lock is
// gone. A failed read leaves records empty, and the stamp is set in that case too.
bool SyncJournalDb::readFilesInPath(const QByteArray &path, std::vector<SyncJournalFileRecord> &records, quint64 &stamp)
{
    ListedRows rows;
    {
        QMutexLocker locker(&_mutex);
        const bool ok = readListedRowsLocked(path, rows);
        stamp = changeStamp();
        if (!ok) {
            records.clear();
            return false;
        }
    }
    rows.build(path, records);
    return true;
}

// Only reads the rows; the function returned builds the records from them, whenever and on
// whichever thread it is called. An empty function means that the read failed, so it has to be
// tested before the call. The rows are held by a shared pointer because a std::function can be
// copied, and the copies then share them.
std::function<void(std::vector<SyncJournalFileRecord> &)> SyncJournalDb::readFilesInPathRows(const QByteArray &path, quint64 &stamp)
{
    auto rows = std::make_shared<ListedRows>();
    {
        QMutexLocker locker(&_mutex);
        const bool ok = readListedRowsLocked(path, *rows);
        stamp = changeStamp();
        if (!ok)
            return {};
    }
    return [rows = std::move(rows), path](std::vector<SyncJournalFileRecord> &records) { rows->build(path, records); };
}

// Only true is an answer. False can also mean that another thread had the lock, so nothing may be
// concluded from it.
bool SyncJournalDb::holdsNoFileRecords()
{
    // Asked on the main thread before each folder's read ahead: waiting there
    // for another thread's read would hold up discovery.
    if (!_mutex.tryLock())
        return false;
    const bool empty = _metadataTableIsEmpty;
    _mutex.unlock();
    return empty;
}

bool SyncJournalDb::readFilesInPathLocked(const QByteArray &path, std::vector<SyncJournalFileRecord> &records)
{
    ListedRows rows;
    if (!readListedRowsLocked(path, rows)) {
        records.clear();
        return false;
    }
    rows.build(path, records);
    return true;
}

// The caller holds the mutex. The statement finds the children by the hash of their folder, the
// root being the empty path. The hash alone decides here; whether a row really is a child is
// settled in build(). On failure both containers are empty.
bool SyncJournalDb::readListedRowsLocked(const QByteArray &path, ListedRows &listed)
{
    listed.rows.clear();
    listed.bytes.clear();
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    // Discovery lists every folder of the tree this way: the checksum type's
    // name comes from a cache instead of a join, and the few rows of a folder
    // are sorted when their records are built, not by a sorter in the statement.
    const auto query = cachedQuery(PreparedSqlQueryManager::ListFilesInPathQuery,
                                   QByteArrayLiteral(GET_FILE_RECORD_BY_TYPE_ID_QUERY " WHERE parent_hash(path) = ?1"));
    if (!query)
        return false;
    if (!execWith(*query, getPHash(path)))
        return false;
    listed.rows.reserve(_folderListingSizeHint);
    listed.bytes.reserve(_folderListingBytesHint);
    // A return inside the callback ends only that row, and the loop goes on with the next. So a
    // type name that cannot be read is kept in this flag and judged after the loop.
    bool typesRead = true;
    const bool read = forEachRow(*query, [&] {
        const RowValues values(*query);
        auto &row = listed.rows.emplace_back();
        row.path = listed.add(values.value(0));
        row.inode = values.integer64(1);
        row.modtime = values.integer64(2);
        row.type = values.integer(3);
        row.etag = listed.add(values.value(4));
        row.fileId = listed.add(values.value(5));
        row.remotePerm = listed.add(values.value(6));
        row.fileSize = values.integer64(7);
        row.ignoredChildrenRemote = values.integer(8) > 0;
        row.e2eMangledName = listed.add(values.value(10));
        row.e2eEncryptionStatus = values.integer(11);
        row.locked = values.integer(12) > 0;
        row.lockOwnerDisplayName = values.string(13);
        row.lockOwnerId = values.string(14);
        row.lockOwnerType = values.integer64(15);
        row.lockOwnerEditor = values.string(16);
        row.lockTime = values.integer64(17);
        row.lockTimeout = values.integer64(18);
        row.lockToken = values.string(19);
        row.isShared = values.integer(20) > 0;
        row.lastShareStateFetchedTimestamp = values.integer64(21);
        row.sharedByMe = values.integer(22) > 0;
        row.isLivePhoto = values.integer(23) > 0;
        row.livePhotoFile = values.string(24);
        row.quotaBytesUsed = values.integer64(25);
        row.quotaBytesAvailable = values.integer64(26);
        // The header is "<type name>:<checksum>", null when either is null (as
        // GET_FILE_RECORD_QUERY's joined column is).
        sqlite3_value *typeId = values.value(9);
        sqlite3_value *checksum = values.value(27);
        if (sqlite3_value_type(typeId) != SQLITE_NULL && sqlite3_value_type(checksum) != SQLITE_NULL) {
            // Runs a second cached statement while the first stands on its row. That works because
            // the two have different keys and so different statements.
            const std::optional<QByteArray> name = checksumTypeNameLocked(sqlite3_value_int(typeId));
            if (!name) {
                typesRead = false;
                return;
            }
            if (!name->isNull()) {
                row.checksumType = *name;
                row.checksum = listed.add(checksum);
            }
        }
    });
    // All or nothing: a list with rows missing could not be told from a folder whose files are
    // gone.
    if (!read || !typesRead) {
        listed.rows.clear();
        listed.bytes.clear();
        return false;
    }
    // The next folder reserves as much as this one needed, within limits: 3 rows ask for 16 places
    // next time, 5000 for 1024. One very large folder so does not make all later ones expensive.
    _folderListingSizeHint = std::clamp<size_t>(listed.rows.size(), 16, 1024);
    _folderListingBytesHint = std::clamp<size_t>(listed.bytes.size(), 1024, 256 * 1024);
    return true;
}

// Has three answers: nothing when the read failed, a null name when there is no such type, and the
// name itself. Only the last two are remembered, so a failed read is tried again with the next
// row.
std::optional<QByteArray> SyncJournalDb::checksumTypeNameLocked(int typeId)
{
    const auto it = _checksumTypeNames.constFind(typeId);
    if (it != _checksumTypeNames.constEnd())
        return *it;
    const auto query = cachedQuery(PreparedSqlQueryManager::GetChecksumTypeQuery,
                                   QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"));
    if (!query || !execWith(*query, typeId))
        return std::nullopt;
    const auto next = query->next();
    if (!next.stepOk) {
        qCWarning(lcDb) << "database error:" << query->error();
        return std::nullopt;
    }
    // No such type is remembered as null too, until mapChecksumType stores a new one.
    const QByteArray name = next.hasRow ? query->baValue(0) : QByteArray();
    _checksumTypeNames.insert(typeId, name);
    return name;
}

// Deletes the row of the path and, if wanted, all rows whose path begins with it and a '/'. A path
// without a row is no failure. The first delete goes by hash and the second by range, so the
// second does not depend on the folder having a row.
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // The row and its subtree go together or not at all.
    Savepoint savepoint(this);
    const bool ok = [&] {
        const auto query = cachedQuery(PreparedSqlQueryManager::DeleteFileRecordPhash,
                                       QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1"));
        if (!query)
            return false;
        if (!execWith(*query, getPHash(filename.toUtf8())))
            return false;

        if (recursively) {
            const auto recursiveQuery
                = cachedQuery(PreparedSqlQueryManager::DeleteFileRecordRecursively,
                              QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"));
            if (!recursiveQuery)
                return false;
            if (!execWith(*recursiveQuery, filename))
                return false;
        }
        return true;
    }();
    // The handles of the block above are gone here and their statements reset. When ok is false
    // release() is not called, and the savepoint's destructor brings the rows back.
    return ok && savepoint.release();
}

// Only an existing row is changed. A path without one changes nothing, and the result is still
// true, which says only that the statement ran.
bool SyncJournalDb::updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum,
                                             const QByteArray &contentChecksumType)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating file checksum" << filename << contentChecksum << contentChecksumType;
    const qint64 phash = getPHash(filename.toUtf8());
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const int checksumTypeId = mapChecksumType(contentChecksumType);
    const auto query = cachedQuery(PreparedSqlQueryManager::SetFileRecordChecksumQuery,
                                   QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, "
                                                     "contentChecksumTypeId = ?3 WHERE phash == ?1;"));
    return query && execWith(*query, phash, contentChecksum, checksumTypeId);
}

// The lock columns are overwritten together with time, size and inode, so a caller that only wants
// to change the latter has to hand in the present lock as well. A path without a row is not added,
// and that does not count as failure.
bool SyncJournalDb::updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode,
                                        const SyncJournalFileLockInfo &lockInfo)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating local metadata for:" << filename << modtime << size << inode;
    const qint64 phash = getPHash(filename.toUtf8());
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    const auto query
        = cachedQuery(PreparedSqlQueryManager::SetFileRecordLocalMetadataQuery,
                      QByteArrayLiteral("UPDATE metadata SET inode=?2, modtime=?3, filesize=?4, lock=?5, lockType=?6, "
                                        "lockOwnerDisplayName=?7, lockOwnerId=?8, lockOwnerEditor = ?9, lockTime=?10, "
                                        "lockTimeout=?11, lockToken=?12 WHERE phash == ?1;"));
    if (!query)
        return false;
    query->bindValue(1, phash);
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, lockInfo._locked ? 1 : 0);
    query->bindValue(6, lockInfo._lockOwnerType);
    query->bindValue(7, lockInfo._lockOwnerDisplayName);
    query->bindValue(8, lockInfo._lockOwnerId);
    query->bindValue(9, lockInfo._lockOwnerEditor);
    query->bindValue(10, lockInfo._lockTime);
    query->bindValue(11, lockInfo._lockTimeout);
    query->bindValue(12, lockInfo._lockToken);
    return execLogged(*query);
}

bool SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_db);
    query.prepare("DELETE FROM metadata;");
    // Emptied at once, without a row at a time for the update hook.
    _changeCounter.fetch_add(1, std::memory_order_acq_rel);
    if (!execLogged(query))
        return sqlFail(QStringLiteral("clearFileTable"), query);
    return true;
}

// True when at least one record carries one of the numbers. SQLite's CAST takes the leading digits
// of a text, so a file id "00000042xyz" counts as 42. False also covers an empty list and a failed
// query.
bool SyncJournalDb::hasFileIds(const QList<qint64> &fileIds)
{
    if (fileIds.isEmpty())
        return false;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    const auto query = cachedQuery(PreparedSqlQueryManager::HasFileIdQuery,
                                   QByteArrayLiteral("SELECT 1 FROM metadata, json_each(?1) file_ids WHERE "
                                                     "CAST(metadata.fileid AS INTEGER) = "
                                                     "CAST(file_ids.value AS INTEGER) LIMIT 1;"));
    if (!query)
        return false;
    // All ids travel as one JSON array in a single parameter, for example ["42","7"], and
    // json_each turns it into rows. The statement is so the same for any number of ids and can
    // stay cached.
    QJsonArray ids;
    for (const qint64 id : fileIds)
        ids.append(QString::number(id));
    query->bindValue(1, QJsonDocument(ids).toJson(QJsonDocument::Compact));
    if (!query->exec()) {
        qCWarning(lcDb) << "file id query failed:" << query->error();
        return false;
    }
    const auto next = query->next();
    if (!next.stepOk) {
        qCWarning(lcDb) << "file id query failed:" << query->error();
        return false;
    }
    return next.hasRow && query->intValue(0) == 1;
}

// ---- Discovery hints and tree queries ----

bool SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    return forceRemoteDiscoveryNextSyncLocked();
}

// Makes the next sync list the folders that lead to a path. fileName may end in '/' or not. Stored
// etags are made invalid at once, and the path is added to the filter so that setFileRecord does
// not store fresh ones for these folders. That lasts until clearEtagStorageFilter() or close().
bool SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    QByteArray argument = fileName;
    if (argument.endsWith('/'))
        argument.chop(1);

    bool ok = true;
    SqlQuery query(_db);
    // The range is turned round here: the argument is the deeper path and the rows are its
    // ancestors. For "a/b/c" the row "a" matches, since the argument lies between "a/" and "a0",
    // and so do "a/b" and "a/b/c" itself if they are folders.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE (?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) "
                  "AND type == 2;");
    query.bindValue(1, argument);
    if (!query.exec())
        ok = sqlFail(QStringLiteral("schedulePathForRemoteDiscovery path: %1").arg(QString::fromUtf8(fileName)), query);

    // Also after a failure: the etags above the path must not be written fresh in this sync.
    _etagStorageFilter.append(argument + "/");
    return ok;
}

// Takes from a path and all below it the two marks by which a moved file can be recognised. The
// look-ups by file id and by inode answer an empty id and inode 0 with nothing, so these rows no
// longer turn up as the source of a rename.
bool SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    bool ok = true;
    SqlQuery query(_db);
    query.prepare("UPDATE metadata SET fileid = '', inode = '0' WHERE (path == ?1 OR (path > (?1||'/') AND path < (?1||'0')))");
    query.bindValue(1, path);
    if (!query.exec())
        ok = sqlFail(QStringLiteral("avoidRenamesOnNextSync path: %1").arg(QString::fromUtf8(path)), query);

    // Stored etags make the next sync skip the folder; it must be listed again.
    return schedulePathForRemoteDiscovery(path) && ok;
}

// An empty Optional means that the journal could not be read; a result with neither flag set means
// that there are no files. An empty filename stands for the whole tree. DISTINCT makes SQLite
// return each type once, so the number of rows does not grow with the number of files.
Optional<SyncJournalDb::HasHydratedDehydrated> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &filename)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    const auto query = cachedQuery(PreparedSqlQueryManager::CountDehydratedFilesQuery,
                                   QByteArrayLiteral("SELECT DISTINCT type FROM metadata WHERE "
                                                     "((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) "
                                                     "OR ?1 == '');"));
    if (!query)
        return {};
    if (!execWith(*query, filename))
        return {};
    HasHydratedDehydrated result;
    const bool rowsRead = forEachRow(*query, [&] {
        const auto type = static_cast<ItemType>(query->intValue(0));
        // Files that wait to be changed count by what they still are: one marked for dehydration
        // still has its content, one marked for download does not have it yet.
        if (type == ItemTypeFile || type == ItemTypeVirtualFileDehydration)
            result.hasHydrated = true;
        if (type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload)
            result.hasDehydrated = true;
    });
    if (!rowsRead)
        return {};
    return result;
}

// Changes only rows below the path, not the row of the path itself; an empty path takes the whole
// tree. Rows of type 4 become 5, and rows of other types are left alone.
bool SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    // Marked files must come with invalidated folders, or the next sync never fetches them.
    Savepoint savepoint(this);
    const bool ok = [&] {
        SqlQuery query(_db);
        query.prepare("UPDATE metadata SET type=5 WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;");
        query.bindValue(1, path);
        if (!execLogged(query))
            return sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET type=5 path: %1")
                               .arg(QString::fromUtf8(path)),
                           query);

        // Reaches further than the first statement: the folders below the path, the path itself
        // and all folders above it lose their etags. The sync goes down from the root and skips
        // folders that look unchanged, so one valid etag on the way would hide the marked files.
        query.prepare("UPDATE metadata SET md5='_invalid_' WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR "
                      "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;");
        query.bindValue(1, path);
        if (!execLogged(query))
            return sqlFail(
                QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET md5='_invalid_' path: %1")
                    .arg(QString::fromUtf8(path)),
                query);
        return true;
    }();
    return ok && savepoint.release();
}

// Goes upwards, for "a/b/c" over "a/b" to "a", until it meets an encrypted folder whose own name
// is not mangled. True means only that no read failed. Without such a folder rec holds the last
// one asked for, so callers have to check what they got. Each look-up locks for itself, so the
// whole walk is not one unit.
bool SyncJournalDb::getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec)
{
    Q_ASSERT(rec);
    rec->_path.clear();
    if (remoteFolderPath.isEmpty() || remoteFolderPath == QLatin1String("/")) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }
    QStringList parts = remoteFolderPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }
    while (!parts.isEmpty()) {
        if (!getFileRecord(parts.join(QLatin1Char('/')), rec))
            return false;
        if (rec->isE2eEncrypted() && rec->_e2eMangledName.isEmpty())
            return true;
        parts.removeLast();
    }
    return true;
}

// Starts with the parent, so the path itself is never the answer, and the nearest encrypted folder
// wins. As above, true without a find leaves the result of the last look-up in rec;
// isE2eEncrypted() has to be asked.
bool SyncJournalDb::findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    Q_ASSERT(rec);
    rec->_path.clear();
    const qsizetype slash = filename.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash < 0 ? QString() : filename.left(slash);
    // For a name at the top the parent is empty, and split() gives one empty part. getFileRecord
    // answers an empty path with no record, so the loop ends after one turn.
    QStringList parts = parentPath.split(QLatin1Char('/'));
    while (!parts.isEmpty()) {
        const QString current = parts.join(QLatin1Char('/'));
        if (!getFileRecord(current, rec)) {
            qCWarning(lcDb) << "could not get file from local DB" << current;
            return false;
        }
        if (rec->isValid() && rec->isE2eEncrypted())
            return true;
        parts.removeLast();
    }
    return true;
}

bool SyncJournalDb::listAllE2eeFoldersWithEncryptionStatusLessThan(
    int status, const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker locker(&_mutex);
    // No encrypted status is below the lowest one: nothing to read (the
    // query would look at every row to find that out).
    if (_metadataTableIsEmpty || status <= 1)
        return true;
    if (!checkConnect())
        return false;
    // A status of 4 selects the folders with 1, 2 or 3. Type 2 is a folder, and the lower bound of
    // 1 leaves out those that are not encrypted.
    const auto query = cachedQuery(
        PreparedSqlQueryManager::ListAllTopLevelE2eeFoldersStatusLessThanQuery,
        QByteArrayLiteral(GET_FILE_RECORD_QUERY
                          " WHERE type == 2 AND isE2eEncrypted >= ?1 AND isE2eEncrypted < ?2 ORDER BY path||'/' ASC"));
    if (!query)
        return false;
    if (!execWith(*query, 1, status))
        return false;
    return deliverRecords(*query, rowCallback);
}

// ---- Selective-sync lists ----

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QStringList result;
    // ok turns true only after the last row. Each early return therefore reports a failure, and
    // the list returned with it may be incomplete and must not be written back.
    SOFT_ASSERT(ok);
    bool dummy = false;
    if (!ok)
        ok = &dummy;
    *ok = false;

    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return result;

    const auto query = cachedQuery(PreparedSqlQueryManager::GetSelectiveSyncListQuery,
                                   QByteArrayLiteral("SELECT path FROM selectivesync WHERE type=?1"));
    if (!query)
        return result;
    if (!execWith(*query, int(type)))
        return result;
    // Entries come out with a '/' at the end even if they were stored without one; the search in
    // findPathInSelectiveSyncList relies on that.
    const bool rowsRead = forEachRow(*query, [&] { result.append(Utility::trailingSlashPath(query->stringValue(0))); });
    if (!rowsRead)
        return result;
    *ok = true;
    return result;
}

bool SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    // Does nothing when a transaction is running. In that case the commit at the end also lands
    // what had been gathered before this call.
    startTransaction();

    // The old list goes only together with the new one landing as a whole.
    bool ok = false;
    {
        // The block ends the savepoint before the commit below. After a failure its destructor has
        // put the old list back by then, and the commit carries only the earlier changes.
        Savepoint savepoint(this);
        ok = savepoint.isActive() && [&] {
            SqlQuery delQuery("DELETE FROM selectivesync WHERE type == ?1", _db);
            delQuery.bindValue(1, int(type));
            if (!delQuery.exec()) {
                qCWarning(lcDb) << "SQL error when deleting selective sync list" << list << delQuery.error();
                return false;
            }
            SqlQuery insQuery("INSERT INTO selectivesync VALUES (?1, ?2)", _db);
            for (const auto &path : list) {
                insQuery.reset_and_clear_bindings();
                insQuery.bindValue(1, path);
                insQuery.bindValue(2, int(type));
                if (!insQuery.exec()) {
                    qCWarning(lcDb) << "SQL error when inserting into selective sync" << type << path
                                    << insQuery.error();
                    return false;
                }
            }
            return true;
        }();
        ok = ok && savepoint.release();
    }

    commitInternal(QStringLiteral("setSelectiveSyncList"));
    return ok;
}

namespace {
    // The set drops duplicates but has no order, so sorting has to come after it.
    // findPathInSelectiveSyncList searches by halving and needs exactly this order.
    QStringList sortedUnique(const QStringList &list)
    {
        QStringList result = QSet<QString>(list.cbegin(), list.cend()).values();
        std::sort(result.begin(), result.end());
        return result;
    }
}

QStringList SyncJournalDb::addSelectiveSyncLists(SelectiveSyncListType type, const QString &path, bool *ok)
{
    bool readOk = false;
    QStringList list = getSelectiveSyncList(type, &readOk);
    if (!readOk) {
        // Storing the incomplete list read would lose entries.
        qCWarning(lcSql) << "not adding" << path << "into" << int(type) << ": the list could not be read";
        if (ok)
            *ok = false;
        return list;
    }
    // With the '/' in place before duplicates are dropped, "a" and "a/" become one entry.
    list.append(Utility::trailingSlashPath(path));
    list = sortedUnique(list);
    const bool written = setSelectiveSyncList(type, list);
    qCInfo(lcSql) << "add" << path << "into" << int(type) << list;
    if (ok)
        *ok = written;
    return list;
}

QStringList SyncJournalDb::removeSelectiveSyncLists(SelectiveSyncListType type, const QString &path, bool *ok)
{
    bool readOk = false;
    QStringList list = getSelectiveSyncList(type, &readOk);
    if (!readOk) {
        qCWarning(lcSql) << "not removing" << path << "from" << int(type) << ": the list could not be read";
        if (ok)
            *ok = false;
        return list;
    }
    list = sortedUnique(list);
    // Removes exactly this entry. Entries for folders below it stay in the list.
    list.removeAll(Utility::trailingSlashPath(path));
    const bool written = setSelectiveSyncList(type, list);
    qCInfo(lcSql) << "remove" << path << "into" << int(type) << list;
    if (ok)
        *ok = written;
    return list;
}

// Whether a path or one of its folders is in the list. The list must be sorted and its entries
// must end in '/', as addSelectiveSyncLists leaves it. A list that holds only "/" covers
// everything.
bool SyncJournalDb::findPathInSelectiveSyncList(const QStringList &list, const QString &path)
{
    if (list.size() == 1 && list.first() == QLatin1String("/"))
        return true;
    // The '/' keeps names apart: the entry "a/" is a prefix of "a/b/" but not of "ab/".
    const QString key = path + QLatin1Char('/');
    // In the list "a/", "c/" the key "a/b/" stops at "c/"; the entry before it, "a/", is a prefix,
    // so the answer is true. For "b/" the search stops there as well, but "a/" is no prefix of it,
    // so the answer is false.
    const auto it = std::lower_bound(list.cbegin(), list.cend(), key);
    if (it != list.cend() && *it == key)
        return true;
    if (it == list.cbegin())
        return false;
    return key.startsWith(*std::prev(it));
}

// ---- Error blacklist ----

SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    QMutexLocker locker(&_mutex);
    SyncJournalErrorBlacklistRecord entry;
    if (file.isEmpty())
        return entry;
    // checkConnect has to come first: it reads whether the table is empty and prepares the
    // statement that get(key) below insists on. An entry without a file name is the answer for no
    // row as well as for no connection.
    if (!checkConnect() || _blacklistTableIsEmpty)
        return entry;

    const auto query = _queryManager.get(PreparedSqlQueryManager::GetErrorBlacklistQuery);
    if (!execWith(*query, file))
        return entry;
    if (query->next().hasRow) {
        entry._lastTryEtag = query->baValue(0);
        entry._lastTryModtime = static_cast<qint64>(query->int64Value(1));
        entry._retryCount = query->intValue(2);
        entry._errorString = query->stringValue(3);
        entry._lastTryTime = static_cast<qint64>(query->int64Value(4));
        entry._ignoreDuration = static_cast<qint64>(query->int64Value(5));
        entry._renameTarget = query->stringValue(6);
        entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(query->intValue(7));
        entry._requestId = query->baValue(8);
        // The name asked for is returned and not the stored one; the two may differ in letter case
        // where the look-up ignores it.
        entry._file = file;
    }
    return entry;
}

bool SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Setting blacklist entry for" << item._file << item._retryCount << item._errorString
                 << item._lastTryTime << item._ignoreDuration << item._lastTryModtime << item._lastTryEtag
                 << item._renameTarget << item._errorCategory;
    if (!checkConnect())
        return false;
    const auto query = cachedQuery(
        PreparedSqlQueryManager::SetErrorBlacklistQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO blacklist (path, lastTryEtag, lastTryModtime, retrycount, "
                          "errorstring, lastTryTime, ignoreDuration, renameTarget, errorCategory, requestId) "
                          "VALUES ( ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    if (!query)
        return false;
    query->bindValue(1, item._file);
    query->bindValue(2, item._lastTryEtag);
    query->bindValue(3, item._lastTryModtime);
    query->bindValue(4, item._retryCount);
    query->bindValue(5, item._errorString);
    query->bindValue(6, item._lastTryTime);
    query->bindValue(7, item._ignoreDuration);
    query->bindValue(8, item._renameTarget);
    query->bindValue(9, int(item._errorCategory));
    query->bindValue(10, item._requestId);
    // Cleared before the write and whatever its outcome: false promises nothing, whereas a flag
    // left on true would hide the new entry.
    _blacklistTableIsEmpty = false;
    return execLogged(*query);
}

int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM blacklist", _db);
    if (!query.exec()) {
        qCWarning(lcDb) << "Count number of blacklist entries failed" << query.error();
        return 0;
    }
    return query.next().hasRow ? query.intValue(0) : 0;
}

// Returns the number of entries removed, or -1 when that failed. The flag for the empty table is
// left alone, which costs no more than look-ups that find nothing.
int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return -1;
    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist");
    if (!query.exec()) {
        qCWarning(lcDb) << "Deletion of whole blacklist failed" << query.error();
        return -1;
    }
    return query.numRowsAffected();
}

bool SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    // Without a name there is nothing to remove, and that counts as done.
    if (file.isEmpty())
        return true;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // The same rows the lookup finds: ignoring letter case where names do.
    QByteArray sql("DELETE FROM blacklist WHERE path=?1");
    if (Utility::fsCasePreserving())
        sql += " COLLATE NOCASE";
    SqlQuery query(_db);
    query.prepare(sql);
    query.bindValue(1, file);
    if (!query.exec()) {
        qCWarning(lcDb) << "Deletion of blacklist item failed." << query.error();
        return false;
    }
    return true;
}

bool SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    SqlQuery query(_db);
    query.prepare("DELETE FROM blacklist WHERE errorCategory=?1");
    query.bindValue(1, int(category));
    if (!query.exec()) {
        qCWarning(lcDb) << "Deletion of blacklist category failed." << query.error();
        return false;
    }
    return true;
}

// query has to be a prepared DELETE with one placeholder. It is used again for each entry and
// reset in between. The first failure ends the loop; putting back what is already deleted is up to
// the caller, through a savepoint.
bool SyncJournalDb::deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name)
{
    if (entries.isEmpty())
        return true;
    qCDebug(lcDb) << "Removing stale" << name << "entries:" << entries.join(QStringLiteral(", "));
    for (const auto &entry : entries) {
        query.reset_and_clear_bindings();
        query.bindValue(1, entry);
        if (!query.exec())
            return false;
    }
    return true;
}

// Deletes the entries whose files are not in keep. The comparison minds letter case, and so does
// the DELETE, which goes by the very paths that have been read.
bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;

    // The paths are gathered first and deleted afterwards, with the SELECT ended in its own block:
    // deleting from a table that is still being read gives no firm order of rows.
    QStringList superfluousPaths;
    {
        SqlQuery query(_db);
        query.prepare("SELECT path FROM blacklist");
        if (!query.exec())
            return false;
        forever {
            const auto next = query.next();
            if (!next.stepOk)
                return false;
            if (!next.hasRow)
                break;
            const QString file = query.stringValue(0);
            if (!keep.contains(file))
                superfluousPaths.append(file);
        }
    }
    Savepoint savepoint(this);
    const bool ok = [&] {
        SqlQuery delQuery(_db);
        delQuery.prepare("DELETE FROM blacklist WHERE path = ?");
        return deleteBatch(delQuery, superfluousPaths, QStringLiteral("blacklist"));
    }();
    // Without stale entries the result does not depend on the savepoint at all; its destructor
    // ends it.
    return ok && (superfluousPaths.isEmpty() || savepoint.release());
}

// ---- Transfer resume and poll records ----

namespace {
    // What tells the kinds of notes apart: their table, statements and
    // columns, what a removal looks like, and what a failed write does.
    template <typename Info>
    struct NoteTable;

    template <>
    struct NoteTable<SyncJournalDb::DownloadInfo>
    {
        // readNote and writeNote are written once for all kinds and take what differs from here at
        // compile time. A new kind needs its own specialisation and a place in notes().
        static constexpr const char *table = "downloadinfo";
        static constexpr const char *kind = "download";
        static constexpr auto getKey = PreparedSqlQueryManager::GetDownloadInfoQuery;
        static constexpr auto setKey = PreparedSqlQueryManager::SetDownloadInfoQuery;
        static constexpr auto deleteKey = PreparedSqlQueryManager::DeleteDownloadInfoQuery;
        // A transfer note lost costs a restart of that transfer: a failed
        // write is logged and the journal stays open.
        static constexpr bool failureClosesJournal = false;
        static QByteArray getSql() { return QByteArrayLiteral("SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path=?1"); }
        static QByteArray setSql()
        {
            return QByteArrayLiteral(
                "INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) VALUES ( ?1 , ?2, ?3, ?4 )");
        }
        static QByteArray deleteSql() { return QByteArrayLiteral("DELETE FROM downloadinfo WHERE path=?1"); }
        static bool isSet(const SyncJournalDb::DownloadInfo &info) { return info._valid; }
        static void read(SqlQuery &query, SyncJournalDb::DownloadInfo &info)
        {
            info._tmpfile = query.stringValue(0);
            info._etag = query.baValue(1);
            info._errorCount = query.intValue(2);
        }
        static bool write(SqlQuery &query, const QString &file, const SyncJournalDb::DownloadInfo &i)
        {
            // The values have to come in the order of the placeholders in setSql, the path first.
            // read() above goes by the order of the columns in getSql, which does not contain the
            // path.
            return execWith(query, file, i._tmpfile, i._etag, i._errorCount);
        }
    };

    template <>
    struct NoteTable<SyncJournalDb::UploadInfo>
    {
        static constexpr const char *table = "uploadinfo";
        static constexpr const char *kind = "upload";
        static constexpr auto getKey = PreparedSqlQueryManager::GetUploadInfoQuery;
        static constexpr auto setKey = PreparedSqlQueryManager::SetUploadInfoQuery;
        static constexpr auto deleteKey = PreparedSqlQueryManager::DeleteUploadInfoQuery;
        static constexpr bool failureClosesJournal = false;
        static QByteArray getSql()
        {
            return QByteArrayLiteral("SELECT chunk, transferid, errorcount, size, modtime, contentChecksum, e2eAuthenticationTag, "
                                     "inode, modtimeNs, changeTimeNs, seenAtNs FROM uploadinfo WHERE path=?1");
        }
        static QByteArray setSql()
        {
            return QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, "
                                     "contentChecksum, e2eAuthenticationTag, inode, modtimeNs, changeTimeNs, seenAtNs) "
                                     "VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7 , ?8 , ?9 , ?10 , ?11 , ?12 )");
        }
        static QByteArray deleteSql() { return QByteArrayLiteral("DELETE FROM uploadinfo WHERE path=?1"); }
        static bool isSet(const SyncJournalDb::UploadInfo &info) { return info._valid; }
        // The numbers are the places of the columns in getSql. A column added there goes to the
        // end, or all numbers after it have to move.
        static void read(SqlQuery &query, SyncJournalDb::UploadInfo &info)
        {
            info._chunk = query.intValue(0);
            info._transferid = static_cast<uint>(query.int64Value(1));
            info._errorCount = query.intValue(2);
            info._size = static_cast<qint64>(query.int64Value(3));
            info._modtime = static_cast<qint64>(query.int64Value(4));
            info._contentChecksum = query.baValue(5);
            info._e2eAuthenticationTag = query.baValue(6);
            info._inode = static_cast<quint64>(query.int64Value(7));
            info._modtimeNs = query.int64Value(8);
            info._changeTimeNs = query.int64Value(9);
            info._seenAtNs = query.int64Value(10);
        }
        static bool write(SqlQuery &query, const QString &file, const SyncJournalDb::UploadInfo &i)
        {
            // transferid and inode are unsigned here, but SQLite stores signed 64-bit numbers. The
            // casts keep the bits, and read() casts them back.
            return execWith(query, file, i._chunk, qint64(i._transferid), i._errorCount, i._size, i._modtime,
                i._contentChecksum, i._e2eAuthenticationTag, qint64(i._inode), i._modtimeNs, i._changeTimeNs, i._seenAtNs);
        }
    };

    // The notes of uploads the server finishes later, read all at once by
    // getPollInfos; a note without a poll URL is a removal.
    template <>
    struct NoteTable<SyncJournalDb::PollInfo>
    {
        // There is no getKey and no read() for this kind, so readNote does not compile for it:
        // poll notes are read all at once.
        static constexpr const char *table = "async_poll";
        static constexpr const char *kind = "poll";
        static constexpr auto setKey = PreparedSqlQueryManager::SetPollInfoQuery;
        static constexpr auto deleteKey = PreparedSqlQueryManager::DeletePollInfoQuery;
        // A poll note lost leaves an upload whose outcome is never fetched:
        // a failed write rolls back the open transaction and closes the
        // journal, which the next use opens again.
        static constexpr bool failureClosesJournal = true;
        static QByteArray setSql()
        {
            return QByteArrayLiteral("INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ?1 , ?2 , ?3 , ?4 )");
        }
        static QByteArray deleteSql() { return QByteArrayLiteral("DELETE FROM async_poll WHERE path=?1"); }
        static bool isSet(const SyncJournalDb::PollInfo &info) { return !info._url.isEmpty(); }
        static bool write(SqlQuery &query, const QString &file, const SyncJournalDb::PollInfo &i)
        {
            return execWith(query, file, i._modtime, i._fileSize, i._url);
        }
    };
}

// Picks the store of held notes and known paths at compile time. Any type that is neither of the
// first two gets the poll notes, so a new kind needs its own branch.
template <typename Info>
SyncJournalDb::Notes<Info> &SyncJournalDb::notes()
{
    if constexpr (std::is_same_v<Info, DownloadInfo>)
        return _downloadNotes;
    else if constexpr (std::is_same_v<Info, UploadInfo>)
        return _uploadNotes;
    else
        return _pollNotes;
}

template <typename Info>
Info SyncJournalDb::readNote(const QString &file)
{
    using Table = NoteTable<Info>;
    QMutexLocker locker(&_mutex);
    auto &kept = notes<Info>();
    // A held note is newer than whatever the table has for the file, so it is looked for first,
    // even before the connection.
    const auto held = kept.untilCommit.constFind(file);
    if (held != kept.untilCommit.cend())
        return *held;
    Info res;
    // For a file that surely has no note the set of paths spares the query. A default note, with
    // _valid false, is returned for no row and for a failure alike.
    if (!checkConnect() || !mayHaveNote(kept.paths, Table::table, file))
        return res;
    const auto query = cachedQuery(Table::getKey, Table::getSql());
    if (!query || !execWith(*query, file))
        return res;
    if (query->next().hasRow) {
        Table::read(*query, res);
        res._valid = true;
    }
    return res;
}

// For notes that are written again and again during a transfer: in the hash the latest one
// replaces the one before, and only what stands there at the commit reaches the database. A
// rollback drops it with the rest of the transaction. An invalid note means a removal and is
// passed on at once.
template <typename Info>
void SyncJournalDb::holdNoteUntilCommit(const QString &file, const Info &info)
{
    QMutexLocker locker(&_mutex);
    // Without an open transaction a write lands at once: so does this one.
    if (!info._valid || _transaction != 1) {
        writeNote(file, info);
        return;
    }
    notes<Info>().untilCommit.insert(file, info);
}

// Writes a note that is set and deletes one that is not, and keeps the set of known paths in step.
// It also runs from within a commit, for the held notes, when the mutex is already locked by the
// same thread.
template <typename Info>
bool SyncJournalDb::writeNote(const QString &file, const Info &info)
{
    using Table = NoteTable<Info>;
    QMutexLocker locker(&_mutex);
    auto &kept = notes<Info>();
    // A held note never reached the database: nothing there to replace or remove.
    if (kept.untilCommit.remove(file) && !Table::isSet(info))
        return true;
    if (!checkConnect())
        return false;
    // What a failure costs depends on the kind: for poll notes sqlFail rolls back and closes the
    // journal, for the others the caller gets false and everything stays open.
    const auto failed = [this, &file](const SqlQuery &query) {
        if constexpr (Table::failureClosesJournal)
            return sqlFail(QStringLiteral("write the %1 note of %2").arg(QLatin1String(Table::kind), file), query);
        return false;
    };

    if (Table::isSet(info)) {
        const auto query = cachedQuery(Table::setKey, Table::setSql());
        if (!query || !Table::write(*query, file, info))
            return failed(*query);
        if (kept.paths)
            kept.paths->insert(file);
        return true;
    }
    // Nothing is deleted for a file that has no note, which spares a write for each item without
    // one.
    if (!mayHaveNote(kept.paths, Table::table, file))
        return true;
    const auto query = cachedQuery(Table::deleteKey, Table::deleteSql());
    if (!query || !execWith(*query, file))
        return failed(*query);
    if (kept.paths)
        kept.paths->remove(file);
    return true;
}

template <typename Info>
void SyncJournalDb::writeHeldNotes()
{
    auto &kept = notes<Info>();
    if (kept.untilCommit.isEmpty())
        return;
    // The notes are taken out before the loop. writeNote removes its file from this very hash,
    // which would upset a walk over it. A note that cannot be written is dropped with a warning
    // and not held for the next commit.
    const auto held = std::exchange(kept.untilCommit, {});
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (!writeNote(it.key(), it.value()))
            qCWarning(lcDb) << "Could not write the" << NoteTable<Info>::kind << "note of" << it.key();
    }
}

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    return readNote<DownloadInfo>(file);
}

void SyncJournalDb::setDownloadInfoUntilCommit(const QString &file, const DownloadInfo &info)
{
    holdNoteUntilCommit(file, info);
}

// Reset means not known, and the next question reads the table again. An empty set would say
// something else, namely that there are no notes.
void SyncJournalDb::forgetNotePaths()
{
    _downloadNotes.paths.reset();
    _uploadNotes.paths.reset();
    _pollNotes.paths.reset();
}

// In doubt it says yes, which costs a look-up that finds nothing; no is given only from a complete
// set of paths. The set is therefore stored only after the last row has been read, and a read that
// breaks off leaves it unknown.
bool SyncJournalDb::mayHaveNote(std::optional<QSet<QString>> &paths, const char *table, const QString &file)
{
    if (!paths) {
        SqlQuery query(_db);
        query.prepare(QByteArray("SELECT path FROM ") + table);
        if (!query.exec())
            return true;
        QSet<QString> read;
        while (true) {
            const auto next = query.next();
            if (!next.stepOk)
                return true;
            if (!next.hasRow)
                break;
            read.insert(query.stringValue(0));
        }
        paths = std::move(read);
    }
    return paths->contains(file);
}

void SyncJournalDb::writeInfosUntilCommit()
{
    // Poll notes are missing here because setPollInfo writes them at once.
    writeHeldNotes<DownloadInfo>();
    writeHeldNotes<UploadInfo>();
}

bool SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &info)
{
    return writeNote(file, info);
}

QList<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QList<DownloadInfo> empty;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return empty;
    // Notes still held are written first, so that the SELECT below sees them too and the stale
    // ones among them can go.
    writeInfosUntilCommit();
    // Read again when next needed, whatever of the deletion below lands.
    const auto forget = qScopeGuard([this] { _downloadNotes.paths.reset(); });

    QList<DownloadInfo> deletedEntries;
    QStringList superfluousPaths;
    {
        SqlQuery query(_db);
        query.prepare("SELECT tmpfile, etag, errorcount, path FROM downloadinfo");
        if (!execLogged(query))
            return empty;
        const bool rowsRead = forEachRow(query, [&] {
            const QString file = query.stringValue(3);
            if (keep.contains(file))
                return;
            superfluousPaths.append(file);
            DownloadInfo info;
            info._tmpfile = query.stringValue(0);
            info._etag = query.baValue(1);
            info._errorCount = query.intValue(2);
            info._valid = true;
            deletedEntries.append(info);
        });
        if (!rowsRead)
            return empty;
    }

    // Either every returned row is gone, or none is and the caller keeps the temporary files.
    Savepoint savepoint(this);
    const bool ok = [&] {
        const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteDownloadInfoQuery);
        if (!query) {
            qCWarning(lcDb) << "database error:" << (*query).error();
            return false;
        }
        return deleteBatch(*query, superfluousPaths, QStringLiteral("downloadinfo"));
    }();
    // The list goes out only when the deletion has landed. After a failure the savepoint brings
    // the rows back, and the empty list tells the caller to leave the files alone.
    if (!ok || (!superfluousPaths.isEmpty() && !savepoint.release()))
        return empty;
    return deletedEntries;
}

int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    // Held notes are not in the table yet; written first, they are counted as well.
    writeInfosUntilCommit();
    SqlQuery query("SELECT count(*) FROM downloadinfo", _db);
    if (!query.exec()) {
        qCWarning(lcDb) << "Count number of downloadinfo entries failed" << query.error();
        return 0;
    }
    return query.next().hasRow ? query.intValue(0) : 0;
}

// On failure it returns nothing and not an empty set, which would say that no temporary file
// belongs to a download.
std::optional<QSet<QString>> SyncJournalDb::downloadInfoTemporaryFiles()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    writeInfosUntilCommit();
    SqlQuery query("SELECT tmpfile FROM downloadinfo", _db);
    if (!execLogged(query))
        return {};
    QSet<QString> files;
    if (!forEachRow(query, [&] { files.insert(query.stringValue(0)); }))
        return {};
    return files;
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    return readNote<UploadInfo>(file);
}

void SyncJournalDb::setUploadInfoUntilCommit(const QString &file, const UploadInfo &info)
{
    holdNoteUntilCommit(file, info);
}

bool SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &info)
{
    return writeNote(file, info);
}

// Returns the transfer ids of the notes whose files are not in keep and deletes those notes. Notes
// still held are written first, so their ids are not missed.
QList<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    QList<uint> ids;
    if (!checkConnect())
        return ids;
    writeInfosUntilCommit();
    // Read again when next needed, whatever of the deletion below lands.
    const auto forget = qScopeGuard([this] { _uploadNotes.paths.reset(); });

    QStringList superfluousPaths;
    {
        SqlQuery query(_db);
        query.prepare("SELECT path,transferid FROM uploadinfo");
        if (!query.exec())
            return ids;
        while (query.next().hasRow) {
            const QString file = query.stringValue(0);
            if (keep.contains(file))
                continue;
            superfluousPaths.append(file);
            ids.append(static_cast<uint>(query.int64Value(1)));
        }
    }
    // The caller removes the server-side areas of every returned id, whatever this deletion does.
    const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteUploadInfoQuery);
    deleteBatch(*query, superfluousPaths, QStringLiteral("uploadinfo"));
    return ids;
}

QStringList SyncJournalDb::uploadInfoPaths()
{
    QMutexLocker locker(&_mutex);
    QStringList paths;
    if (!checkConnect())
        return paths;
    writeInfosUntilCommit();
    SqlQuery query(_db);
    query.prepare("SELECT path FROM uploadinfo");
    if (!query.exec())
        return paths;
    while (query.next().hasRow)
        paths.append(query.stringValue(0));
    return paths;
}

// Reads all poll notes at once. They are never held back until a commit, so unlike the other lists
// this one writes nothing first.
QList<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    QList<PollInfo> res;
    if (!checkConnect())
        return res;
    SqlQuery query("SELECT path, modtime, filesize, pollpath FROM async_poll", _db);
    if (!query.exec())
        return res;
    while (query.next().hasRow) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = static_cast<qint64>(query.int64Value(1));
        info._fileSize = static_cast<qint64>(query.int64Value(2));
        info._url = query.stringValue(3);
        res.append(info);
    }
    return res;
}

// A note with an empty _url is a removal of the file's note. A failed write closes the journal.
bool SyncJournalDb::setPollInfo(const PollInfo &info)
{
    return writeNote(info._file, info);
}

bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._etag == rhs._etag && lhs._tmpfile == rhs._tmpfile
        && lhs._valid == rhs._valid;
}

bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._chunk == rhs._chunk && lhs._modtime == rhs._modtime
        && lhs._valid == rhs._valid && lhs._size == rhs._size && lhs._transferid == rhs._transferid
        && lhs._contentChecksum == rhs._contentChecksum && lhs._inode == rhs._inode && lhs._modtimeNs == rhs._modtimeNs
        && lhs._changeTimeNs == rhs._changeTimeNs && lhs._seenAtNs == rhs._seenAtNs;
}

// ---- Conflict records ----

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;
    QMutexLocker locker(&_mutex);
    if (!checkConnect() || _conflictsTableIsEmpty)
        return entry;
    const auto query = cachedQuery(
        PreparedSqlQueryManager::GetConflictRecordQuery,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"));
    if (!query)
        return entry;
    if (!execWith(*query, path))
        return entry;
    if (!query->next().hasRow)
        return entry;
    // Filled only when a row has been found; on each way out before this the record stays as
    // constructed, without a path.
    entry.path = path;
    entry.baseFileId = query->baValue(0);
    entry.baseModtime = static_cast<qint64>(query->int64Value(1));
    entry.baseEtag = query->baValue(2);
    entry.basePath = query->baValue(3);
    return entry;
}

bool SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    _conflictsTableIsEmpty = false;
    const auto query = cachedQuery(PreparedSqlQueryManager::SetConflictRecordQuery,
                                   QByteArrayLiteral("INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, "
                                                     "baseEtag, basePath) VALUES (?1, ?2, ?3, ?4, ?5);"));
    return query
        && execWith(*query, record.path, record.baseFileId, record.baseModtime, record.baseEtag, record.basePath);
}

bool SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const auto query = cachedQuery(PreparedSqlQueryManager::DeleteConflictRecordQuery,
                                   QByteArrayLiteral("DELETE FROM conflicts WHERE path=?1;"));
    return query && execWith(*query, path);
}

// Returns nothing at all when a row cannot be read, so a list broken off half way is never handed
// out.
QList<QByteArray> SyncJournalDb::conflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    QList<QByteArray> paths;
    if (!checkConnect())
        return paths;
    SqlQuery query(_db);
    query.prepare("SELECT path FROM conflicts");
    if (!execLogged(query))
        return {};
    if (!forEachRow(query, [&] { paths.append(query.baValue(0)); }))
        return {};
    return paths;
}

// Asks the journal first: the file id in the conflict record leads to the path the file has now,
// even if it has been renamed since. When several records carry the id, the last one delivered
// wins. With no record, no id or a failed read, the name is worked out from the pattern of the
// conflict name.
QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        const bool ok = getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
        if (!ok)
            qCWarning(lcDb) << "conflictFileBaseName failed to getFileRecordsByFileId: " << conflictName;
    }
    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

bool SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // basePath is unique in this table as well as path. REPLACE therefore also removes a record of
    // another path with the same basePath: there is one case conflict for each base path.
    const auto query = cachedQuery(PreparedSqlQueryManager::SetCaseClashConflictRecordQuery,
                                   QByteArrayLiteral("INSERT OR REPLACE INTO caseconflicts (path, baseFileId, "
                                                     "baseModtime, baseEtag, basePath) VALUES (?1, ?2, ?3, ?4, ?5);"));
    return query
        && execWith(*query, record.path, record.baseFileId, record.baseModtime, record.baseEtag, record.basePath);
}

namespace {
    // Shared by the two look-ups, whose statements must return the same five columns in this
    // order. The handle is made for the call, so the statement is reset as soon as this is done.
    ConflictRecord readCaseClashRecord(PreparedSqlQuery query, const QString &key)
    {
        ConflictRecord entry;
        if (!query)
            return entry;
        if (!execWith(*query, key))
            return entry;
        if (!query->next().hasRow)
            return entry;
        entry.path = query->baValue(0);
        entry.baseFileId = query->baValue(1);
        entry.baseModtime = static_cast<qint64>(query->int64Value(2));
        entry.baseEtag = query->baValue(3);
        entry.basePath = query->baValue(4);
        return entry;
    }
}

ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &basePath)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    return readCaseClashRecord(cachedQuery(PreparedSqlQueryManager::GetCaseClashConflictRecordQuery,
                                           QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, "
                                                             "basePath FROM caseconflicts WHERE basePath=?1;")),
                               basePath);
}

ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    return readCaseClashRecord(cachedQuery(PreparedSqlQueryManager::GetCaseClashConflictRecordByPathQuery,
                                           QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, "
                                                             "basePath FROM caseconflicts WHERE path=?1;")),
                               path);
}

QList<QByteArray> SyncJournalDb::caseClashConflictRecordPaths()
{
    QMutexLocker locker(&_mutex);
    QList<QByteArray> paths;
    if (!checkConnect())
        return paths;
    const auto query = cachedQuery(PreparedSqlQueryManager::GetAllCaseClashConflictPathQuery,
                                   QByteArrayLiteral("SELECT path FROM caseconflicts;"));
    if (!query)
        return paths;
    if (!execLogged(*query))
        return paths;
    // The paths read so far are thrown away when a row fails, as an incomplete list could not be
    // told from a complete one.
    if (!forEachRow(*query, [&] { paths.append(query->baValue(0)); }))
        return {};
    return paths;
}

bool SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const auto query = cachedQuery(PreparedSqlQueryManager::DeleteCaseClashConflictRecordQuery,
                                   QByteArrayLiteral("DELETE FROM caseconflicts WHERE path=?1;"));
    return query && execWith(*query, path);
}

// ---- Pin states ----

Optional<PinState> SyncJournalDb::PinStateInterface::rawForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    const auto query = _db->cachedQuery(PreparedSqlQueryManager::GetRawPinStateQuery,
                                        QByteArrayLiteral("SELECT pinState FROM flags WHERE path == ?1;"));
    if (!query)
        return {};
    if (!execWith(*query, path))
        return {};
    const auto next = query->next();
    if (!next.stepOk)
        return {};
    // A path without a row has no pin of its own, which is the same as Inherited. An empty
    // Optional is kept for errors.
    if (!next.hasRow)
        return PinState::Inherited;
    return static_cast<PinState>(query->intValue(0));
}

// Finds the pin that counts for a path: its own or that of the nearest folder above it that has
// one. An empty Optional means an error.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPath(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    // Matches the path itself, its ancestors and the root's entry '', and passes over rows with 0
    // or NULL. All matches lie on one line from the root, so the longest is the nearest: with pins
    // on '' and "a", the path "a/b/c" gets that of "a".
    const auto query = _db->cachedQuery(
        PreparedSqlQueryManager::GetEffectivePinStateQuery,
        QByteArrayLiteral(
            "SELECT pinState FROM flags WHERE ((?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) "
            "OR path == '') AND pinState is not null AND pinState != 0 ORDER BY length(path) DESC LIMIT 1;"));
    if (!query)
        return {};
    if (!execWith(*query, path))
        return {};
    const auto next = query->next();
    if (!next.stepOk)
        return {};
    // No pin anywhere on the way, not even at the root: the default is to keep files local.
    if (!next.hasRow)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(query->intValue(0));
}

// Gives the state of the path if all pins below agree with it, and Inherited as the sign of a
// mixture. With AlwaysLocal on "a" and another state on "a/b/c", the answer for "a" is Inherited;
// pins below that repeat the same state change nothing.
Optional<PinState> SyncJournalDb::PinStateInterface::effectiveForPathRecursive(const QByteArray &path)
{
    const auto basePin = effectiveForPath(path);
    if (!basePin)
        return {};

    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    const auto query = _db->cachedQuery(
        PreparedSqlQueryManager::GetSubPinsQuery,
        QByteArrayLiteral(
            "SELECT DISTINCT pinState FROM flags WHERE ((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') "
            "AND pinState is not null and pinState != 0;"));
    if (!query)
        return {};
    if (!execWith(*query, path))
        return {};
    // DISTINCT leaves one row for each state, so the loop is short however many pins there are.
    // The first that differs settles the answer.
    forever {
        const auto next = query->next();
        if (!next.stepOk) {
            qCWarning(lcDb) << "database error:" << query->error();
            return {};
        }
        if (!next.hasRow)
            break;
        if (static_cast<PinState>(query->intValue(0)) != *basePin)
            return PinState::Inherited;
    }
    return *basePin;
}

bool SyncJournalDb::PinStateInterface::setForPath(const QByteArray &path, PinState state)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return false;
    const auto query
        = _db->cachedQuery(PreparedSqlQueryManager::SetPinStateQuery,
                           QByteArrayLiteral("INSERT OR REPLACE INTO flags(path, pinState) VALUES(?1, ?2);"));
    return query && execWith(*query, path, state);
}

// Removes the pin of the path and those below it, so that they follow the next folder above again.
// An empty path removes all pins, the root's included.
bool SyncJournalDb::PinStateInterface::wipeForPathAndBelow(const QByteArray &path)
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return false;
    const auto query = _db->cachedQuery(PreparedSqlQueryManager::WipePinStateQuery,
                                        QByteArrayLiteral("DELETE FROM flags WHERE  ((path == ?1 OR (path > (?1||'/') "
                                                          "AND path < (?1||'0'))) OR ?1 == '');"));
    return query && execWith(*query, path);
}

Optional<QList<QPair<QByteArray, PinState>>> SyncJournalDb::PinStateInterface::rawList()
{
    QMutexLocker locker(&_db->_mutex);
    if (!_db->checkConnect())
        return {};
    SqlQuery query("SELECT path, pinState FROM flags;", _db->_db);
    if (!query.exec()) {
        qCWarning(lcDb) << "SQL Error" << "PinStateInterface::rawList" << query.error();
        _db->close();
        SOFT_ASSERT(false);
        return {};
    }
    QList<QPair<QByteArray, PinState>> result;
    if (!forEachRow(query, [&] { result.append({query.baValue(0), static_cast<PinState>(query.intValue(1))}); }))
        return {};
    return result;
}

// Returns the pins below a folder with paths relative to it: for "a" a pin on "a/b" comes out as
// "b". The folder's own pin and entries that only say Inherited are left out. A failed read gives
// an empty list.
QList<QPair<QByteArray, PinState>> SyncJournalDb::PinStateInterface::explicitBelow(const QByteArray &folder)
{
    QList<QPair<QByteArray, PinState>> pins;
    const QByteArray below = folder + '/';
    if (const auto all = rawList()) {
        for (const auto &entry : *all) {
            if (entry.first.startsWith(below) && entry.second != PinState::Inherited)
                pins.append({entry.first.mid(below.size()), entry.second});
        }
    }
    // A folder's path is shorter than any path below it, so folders come before their contents.
    // Pins applied in this order are not undone by that of a folder above.
    std::stable_sort(pins.begin(), pins.end(), [](const auto &a, const auto &b) { return a.first.size() < b.first.size(); });
    return pins;
}

// Removes pins of paths that have no file record any more. The entry '' is spared by name: it is
// the root's pin, and no record stands for the root.
bool SyncJournalDb::deleteStaleFlagsEntries()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    SqlQuery delQuery("DELETE FROM flags WHERE path != '' AND path NOT IN (SELECT path from metadata);", _db);
    if (!delQuery.exec())
        return sqlFail(QStringLiteral("deleteStaleFlagsEntries"), delQuery);
    return true;
}

// ---- Key-value store, data fingerprint, folder lock tokens ----

bool SyncJournalDb::keyValueStoreSet(const QString &key, const QVariant &value)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const auto query
        = cachedQuery(PreparedSqlQueryManager::SetKeyValueStoreQuery,
                      QByteArrayLiteral("INSERT OR REPLACE INTO key_value_store (key, value) VALUES(?1, ?2);"));
    return query && execWith(*query, key, value);
}

// The default is returned for a key without a value and for a failure alike; only the log tells
// them apart.
qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return defaultValue;
    const auto query = cachedQuery(PreparedSqlQueryManager::GetKeyValueStoreQuery,
                                   QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"));
    if (!query)
        return defaultValue;
    query->bindValue(1, key);
    query->exec();
    const auto next = query->next();
    if (!next.stepOk) {
        qCWarning(lcDb) << "database error:" << query->error();
        return defaultValue;
    }
    if (!next.hasRow) {
        // A key that was never stored simply has its default.
        return defaultValue;
    }
    return static_cast<qint64>(query->int64Value(0));
}

bool SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // Logged on its own, with the operation's names.
    const auto query = _queryManager.get(PreparedSqlQueryManager::DeleteKeyValueStoreQuery,
                                         QByteArrayLiteral("DELETE FROM key_value_store WHERE key=?1;"), _db);
    if (!query) {
        qCWarning(lcDb) << "database error:" << (*query).error() << "Failed to initOrReset _deleteKeyValueStoreQuery";
        return false;
    }
    query->bindValue(1, key);
    if (!query->exec()) {
        qCWarning(lcDb) << "database error:" << query->error() << "Failed to exec _deleteKeyValueStoreQuery for key" << key;
        return false;
    }
    return true;
}

// An empty result stands for no stored fingerprint as well as for a failed read.
QByteArray SyncJournalDb::dataFingerprint()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const auto query = cachedQuery(PreparedSqlQueryManager::GetDataFingerprintQuery,
                                   QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"));
    if (!query)
        return {};
    if (!execLogged(*query))
        return {};
    if (!query->next().hasRow)
        return {};
    return query->baValue(0);
}

bool SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    // Every run that ends well stores the server's fingerprint, which seldom
    // changes: rewriting the same row would make the run's only write to the
    // file, and with it the write-ahead log's syncs at close.
    if (const auto stored = cachedQuery(PreparedSqlQueryManager::GetDataFingerprintQuery,
                                        QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"))) {
        // Same means exactly one row with this value. The second next() makes sure that no other
        // row follows; if one does, the table is written afresh.
        const bool same = execLogged(*stored) && stored->next().hasRow && stored->baValue(0) == dataFingerprint
            && !stored->next().hasRow;
        // The read is ended before the table is changed: a SELECT left standing on its row would
        // still be at work on the table that is about to be emptied.
        stored->reset_and_clear_bindings();
        if (same)
            return true;
    }
    // Both are prepared before either runs; one line tells the first failure.
    const auto setQuery1 = _queryManager.get(PreparedSqlQueryManager::SetDataFingerprintQuery1,
                                             QByteArrayLiteral("DELETE FROM datafingerprint;"), _db);
    const auto setQuery2 = _queryManager.get(PreparedSqlQueryManager::SetDataFingerprintQuery2,
                                             QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"),
                                             _db);
    if (!setQuery1 || !setQuery2) {
        qCWarning(lcDb) << "database error:" << (setQuery1 ? (*setQuery2).error() : (*setQuery1).error());
        return false;
    }
    // The old fingerprint goes only when the new one lands.
    Savepoint savepoint(this);
    if (!savepoint.isActive())
        return false;
    if (!execLogged(*setQuery1))
        return false;
    if (!execWith(*setQuery2, dataFingerprint))
        return false;
    // The handles live until the method returns, after the release. Outside a transaction the
    // release is a commit, which statements still at work can stand in the way of, so both are
    // reset by hand.
    setQuery1->reset_and_clear_bindings();
    setQuery2->reset_and_clear_bindings();
    return savepoint.release();
}

// Keeps the token of a locked folder in the journal, where it outlives the program's run. A second
// call for the same folder replaces its token.
bool SyncJournalDb::setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const auto query = cachedQuery(PreparedSqlQueryManager::SetE2EeLockedFolderQuery,
                                   QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLockedFolders (folderId, token) "
                                                     "VALUES (?1, ?2);"));
    return query && execWith(*query, folderId, folderToken);
}

// Empty when the folder has no token here and also when the read fails.
QByteArray SyncJournalDb::e2EeLockedFolder(const QByteArray &folderId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};
    const auto query = cachedQuery(PreparedSqlQueryManager::GetE2EeLockedFolderQuery,
                                   QByteArrayLiteral("SELECT token FROM e2EeLockedFolders WHERE folderId=?1;"));
    if (!query)
        return {};
    if (!execWith(*query, folderId))
        return {};
    if (!query->next().hasRow)
        return {};
    return query->baValue(0);
}

QList<QPair<QByteArray, QByteArray>> SyncJournalDb::e2EeLockedFolders()
{
    QMutexLocker locker(&_mutex);
    QList<QPair<QByteArray, QByteArray>> folders;
    if (!checkConnect())
        return folders;
    // The columns are taken by their place in the CREATE statement, folderId and then token. A
    // change to that table's columns has to mind this "*".
    const auto query = cachedQuery(PreparedSqlQueryManager::GetE2EeLockedFoldersQuery,
                                   QByteArrayLiteral("SELECT * FROM e2EeLockedFolders"));
    if (!query)
        return folders;
    if (!execLogged(*query))
        return folders;
    while (query->next().hasRow)
        folders.append({query->baValue(0), query->baValue(1)});
    return folders;
}

// True also when there was no token for the folder: what counts is that the statement ran.
bool SyncJournalDb::deleteE2EeLockedFolder(const QByteArray &folderId)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    const auto query = cachedQuery(PreparedSqlQueryManager::DeleteE2EeLockedFolderQuery,
                                   QByteArrayLiteral("DELETE FROM e2EeLockedFolders WHERE folderId=?1;"));
    return query && execWith(*query, folderId);
}

}
