/*
 * Sends one WebDAV LOCK or UNLOCK request and brings the journal in line with the lock state in
 * the server's reply. start() picks the remote name and headers, and finished() sorts the outcome
 * into success, locked by someone, failed precondition or another error. The first three go
 * through handleReply(), which parses the body into the member fields and copies them into the
 * file's journal record. The journal is updated before a signal is emitted, so a receiver that
 * looks there finds the new state.
 */
#include "libsync/network/lockfilejobs.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "libsync/account/account.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcLockFileJob, "brimvale.sync.networkjob.lockfile", QtInfoMsg)

LockFileJob::LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path, const QString &remoteSyncPathWithTrailingSlash,
    const QString &localSyncPath, const QString &etag, const SyncFileItemEnums::LockStatus requestedLockState,
    const SyncFileItemEnums::LockOwnerType lockOwnerType, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _requestedLockState(requestedLockState)
    , _requestedLockOwnerType(lockOwnerType)
    , _remoteSyncPathWithTrailingSlash(remoteSyncPathWithTrailingSlash)
    , _localSyncPath(localSyncPath)
    , _existingEtag(etag)
{
    // handleReply() joins this folder and the relative path by plain concatenation, so the
    // separator has to be in place here.
    if (!_localSyncPath.endsWith(QLatin1Char('/'))) {
        _localSyncPath.append(QLatin1Char('/'));
    }
}

QString LockFileJob::relativePath() const
{
    // Cuts by length and does not compare the prefix: "/Photos/a.txt" with "/Photos/" (8
    // characters) gives "a.txt", the key of the journal record. The path must therefore lie below
    // that folder.
    return path().mid(_remoteSyncPathWithTrailingSlash.size());
}

void LockFileJob::start()
{
    auto remotePath = path();
    SyncJournalFileRecord record;
    // An end-to-end encrypted file is stored on the server under its mangled name, so the request
    // has to use that one. path() keeps the readable name, which relativePath() needs later to
    // find the same record. Without a journal or a valid record the path is used as given.
    if (_journal && _journal->getFileRecord(relativePath(), &record) && record.isValid() && record.isE2eEncrypted()) {
        remotePath = _remoteSyncPathWithTrailingSlash + record.e2eMangledName();
        qCDebug(lcLockFileJob) << "will (un)lock e2ee file path=" << path() << " remotePath=" << remotePath;
    }

    qCInfo(lcLockFileJob) << "start with path:" << remotePath << "lock state:" << _requestedLockState << "lock owner type:" << _requestedLockOwnerType;

    QNetworkRequest request;
    request.setRawHeader(QByteArrayLiteral("X-User-Lock"), QByteArrayLiteral("1"));
    // The type header goes out only to servers that announce lock types. An app lock sends none
    // even then.
    if (account()->capabilities().filesLockTypeAvailable()) {
        switch (_requestedLockOwnerType) {
        case SyncFileItemEnums::LockOwnerType::UserLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("0"));
            break;
        case SyncFileItemEnums::LockOwnerType::TokenLock:
            request.setRawHeader(QByteArrayLiteral("X-User-Lock-Type"), QByteArrayLiteral("2"));
            break;
        case SyncFileItemEnums::LockOwnerType::AppLock:
            break;
        }
    }

    QByteArray verb;
    if (_requestedLockState == SyncFileItemEnums::LockStatus::UnlockedItem) {
        verb = QByteArrayLiteral("UNLOCK");
    } else {
        verb = QByteArrayLiteral("LOCK");
        // Locking is tied to the version we know: an ETag abc is sent as "abc" in quotes, and a
        // file changed meanwhile is answered with 412. Unlocking carries no such condition.
        request.setRawHeader(QByteArrayLiteral("If-Match"), QStringLiteral("\"%1\"").arg(_existingEtag).toLatin1());
    }
    sendRequest(verb, makeDavUrl(remotePath), request);

    AbstractNetworkJob::start();
}

bool LockFileJob::finished()
{
    if (reply()->error() == QNetworkReply::NoError) {
        qCInfo(lcLockFileJob) << "success" << path() << _requestedLockState << _requestedLockOwnerType;
        // Parsed before the signal, so receivers see the updated journal.
        handleReply();
        emit finishedWithoutError();
        return true;
    }

    qCInfo(lcLockFileJob) << "finished with error" << reply()->error() << reply()->errorString() << _requestedLockState << _requestedLockOwnerType
                          << _existingEtag;
    const int httpErrorCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpErrorCode == LOCKED_HTTP_ERROR_CODE) {
        // The body of a 423 reply is read the same way as a success, so the journal learns who
        // holds the lock. The error text stays empty and the holder's name travels in the third
        // argument: the display name for a user lock, the editor name for other types.
        handleReply();
        // The holder as the reply names it, also for a file the journal does not hold.
        const auto ownerName = _lockOwnerType == static_cast<int>(SyncFileItemEnums::LockOwnerType::UserLock) ? _userDisplayName : _editorName;
        emit finishedWithError(httpErrorCode, {}, ownerName);
    } else if (httpErrorCode == PRECONDITION_FAILED_ERROR_CODE) {
        // For a lock request a 412 is an error in any case. For an unlock request it depends on
        // the record just built from the reply.
        const auto record = handleReply();
        if (_requestedLockState == SyncFileItemEnums::LockStatus::LockedItem || record._lockstate._locked) {
            emit finishedWithError(httpErrorCode, reply()->errorString(), {});
        } else {
            // Unlocking a file that is not locked: the wanted state holds.
            emit finishedWithoutError();
        }
    } else {
        emit finishedWithError(httpErrorCode, reply()->errorString(), {});
    }
    return true;
}

// Overwrites the whole lock state with the parsed fields, so details of an earlier lock that the
// reply does not repeat are cleared.
void LockFileJob::setFileRecordLocked(SyncJournalFileRecord &record) const
{
    auto &lock = record._lockstate;
    lock._locked = _lockStatus == static_cast<int>(SyncFileItemEnums::LockStatus::LockedItem);
    lock._lockOwnerType = _lockOwnerType;
    lock._lockOwnerDisplayName = _userDisplayName;
    lock._lockOwnerId = _userId;
    lock._lockOwnerEditor = _editorName;
    lock._lockTime = _lockTime;
    lock._lockTimeout = _lockTimeout;
    lock._lockToken = _lockToken;
    // A reply without an ETag must not wipe the stored one.
    if (!_etag.isEmpty()) {
        record._etag = _etag;
    }
}

// Parses the reply and stores its lock state. Returns the updated record, or an empty one when the
// lock is incomplete, there is no journal or the file is not in it.
SyncJournalFileRecord LockFileJob::handleReply()
{
    const auto body = reply()->readAll();
    QXmlStreamReader reader(body);
    resetState();
    // atEnd() is also true after an XML error, so a broken body ends the loop with the fields read
    // up to there.
    while (!reader.atEnd()) {
        const auto type = reader.readNext();
        if (type == QXmlStreamReader::StartElement) {
            decodeStartElement(reader.name().toString(), reader);
        }
    }

    SyncJournalFileRecord record;
    const bool locked = _lockStatus == static_cast<int>(SyncFileItemEnums::LockStatus::LockedItem);
    if (locked) {
        // A lock we cannot describe completely is not written into the journal.
        const bool complete = (_lockOwnerType != static_cast<int>(SyncFileItemEnums::LockOwnerType::UserLock) || !_userDisplayName.isEmpty())
            && (_lockOwnerType != static_cast<int>(SyncFileItemEnums::LockOwnerType::AppLock) || !_editorName.isEmpty()) && !_userId.isEmpty()
            && _lockTime > 0;
        // A user lock with an id and a time but no display name stops here, for example. A token
        // lock needs only the id and the time.
        if (!complete) {
            return record;
        }
    }

    if (!_journal) {
        return record;
    }
    const auto relative = relativePath();
    if (_journal->getFileRecord(relative, &record) && record.isValid()) {
        setFileRecordLocked(record);
        // Our own user or token lock leaves the local file writable. An app lock makes it
        // read-only even when the id is ours.
        if (locked
            && (_lockOwnerType == static_cast<int>(SyncFileItemEnums::LockOwnerType::AppLock) || _userId != account()->davUser())) {
            FileSystem::setFileReadOnly(_localSyncPath + relative, true);
        }
        // A failed write is logged and does not change the returned record, so finished() still
        // judges by the server's answer.
        const auto result = _journal->setFileRecord(record);
        if (!result) {
            qCWarning(lcLockFileJob) << "Error when setting the file record to the database" << record._path << result.error();
        }
        _journal->commit(QStringLiteral("lock file job"));
    }
    return record;
}

void LockFileJob::resetState()
{
    _lockStatus = 0;
    _lockOwnerType = 0;
    _userDisplayName.clear();
    _editorName.clear();
    _userId.clear();
    _lockTime = 0;
    _lockTimeout = 0;
    _lockToken.clear();
}

// Matches local names without their namespace. readElementText() also consumes the end tag, and a
// child element inside such a field is an XML error that ends the loop in handleReply().
void LockFileJob::decodeStartElement(const QString &name, QXmlStreamReader &reader)
{
    if (name == QLatin1String("lock")) {
        const auto text = reader.readElementText();
        bool ok = false;
        const int value = text.toInt(&ok);
        // Text that is not a number leaves the status at its reset value.
        if (!text.isEmpty() && ok) {
            _lockStatus = value;
        }
    } else if (name == QLatin1String("lock-owner-type")) {
        _lockOwnerType = reader.readElementText().toInt();
    } else if (name == QLatin1String("lock-owner-displayname")) {
        _userDisplayName = reader.readElementText();
    } else if (name == QLatin1String("lock-owner")) {
        _userId = reader.readElementText();
    } else if (name == QLatin1String("lock-time")) {
        bool ok = false;
        const auto value = reader.readElementText().toLongLong(&ok);
        // An unreadable time stays 0, which makes handleReply() treat a lock as incomplete.
        if (ok) {
            _lockTime = value;
        }
    } else if (name == QLatin1String("lock-timeout")) {
        bool ok = false;
        const auto value = reader.readElementText().toLongLong(&ok);
        if (ok) {
            _lockTimeout = value;
        }
    } else if (name == QLatin1String("lock-owner-editor")) {
        _editorName = reader.readElementText();
    } else if (name == QLatin1String("getetag")) {
        // The listing's form of the ETag (no quotes, no weak prefix): the journal
        // compares it with what discovery stores.
        _etag = parseEtag(reader.readElementText().toUtf8().constData());
    } else if (name == QLatin1String("lock-token")) {
        _lockToken = reader.readElementText();
    }
}

}
