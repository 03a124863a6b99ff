/*
 * Gives the journal's value types their member-wise copies and moves, plus the few methods that
 * read fields to test, compare or convert a record without changing it.
 */
#include "common/syncjournalfilerecord.h"

#include "common/utility.h"

namespace FRW {

SyncJournalFileRecord::SyncJournalFileRecord() = default;
SyncJournalFileRecord::SyncJournalFileRecord(const SyncJournalFileRecord &) = default;
SyncJournalFileRecord::SyncJournalFileRecord(SyncJournalFileRecord &&) noexcept = default;
SyncJournalFileRecord &SyncJournalFileRecord::operator=(const SyncJournalFileRecord &) = default;
SyncJournalFileRecord &SyncJournalFileRecord::operator=(SyncJournalFileRecord &&) noexcept = default;
SyncJournalFileRecord::~SyncJournalFileRecord() = default;

// Takes _modtime as whole seconds since the epoch; an unset 0 becomes the start of 1970 UTC, not
// an invalid date.
QDateTime SyncJournalFileRecord::modDateTime() const
{
    return Utility::qDateTimeFromTime_t(_modtime);
}

QByteArray SyncJournalFileRecord::numericFileId() const
{
    qsizetype i = 0;
    // The size test must come first, as at() may not be called past the end. An id "0042ab" gives
    // "0042" with its zeros kept; an empty id or one starting with a letter gives an empty result.
    while (i < _fileId.size() && _fileId.at(i) >= '0' && _fileId.at(i) <= '9')
        ++i;
    return _fileId.left(i);
}

// Covers only part of the record: two that differ just in lock state, sharing, encryption, live
// photo or quota fields compare equal.
bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs)
{
    return lhs._path == rhs._path && lhs._inode == rhs._inode && lhs._modtime == rhs._modtime
        && lhs._type == rhs._type && lhs._etag == rhs._etag && lhs._fileId == rhs._fileId
        && lhs._fileSize == rhs._fileSize && lhs._remotePerm == rhs._remotePerm
        && lhs._ignoredChildrenRemote == rhs._ignoredChildrenRemote && lhs._checksumHeader == rhs._checksumHeader;
}

SyncJournalErrorBlacklistRecord::SyncJournalErrorBlacklistRecord() = default;
SyncJournalErrorBlacklistRecord::SyncJournalErrorBlacklistRecord(const SyncJournalErrorBlacklistRecord &) = default;
SyncJournalErrorBlacklistRecord::SyncJournalErrorBlacklistRecord(SyncJournalErrorBlacklistRecord &&) noexcept = default;
SyncJournalErrorBlacklistRecord &SyncJournalErrorBlacklistRecord::operator=(const SyncJournalErrorBlacklistRecord &) = default;
SyncJournalErrorBlacklistRecord &SyncJournalErrorBlacklistRecord::operator=(SyncJournalErrorBlacklistRecord &&) noexcept = default;
SyncJournalErrorBlacklistRecord::~SyncJournalErrorBlacklistRecord() = default;

// Either an etag or a non-zero modification time will do as the state of the last try, so an entry
// with etag "x" and _lastTryModtime 0 is valid once it has a file and a _lastTryTime above 0.
bool SyncJournalErrorBlacklistRecord::isValid() const
{
    return !_file.isEmpty() && (!_lastTryEtag.isEmpty() || _lastTryModtime != 0) && _lastTryTime > 0;
}

ConflictRecord::ConflictRecord() = default;
ConflictRecord::ConflictRecord(const ConflictRecord &) = default;
ConflictRecord::ConflictRecord(ConflictRecord &&) noexcept = default;
ConflictRecord &ConflictRecord::operator=(const ConflictRecord &) = default;
ConflictRecord &ConflictRecord::operator=(ConflictRecord &&) noexcept = default;
ConflictRecord::~ConflictRecord() = default;

}
