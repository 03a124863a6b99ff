// The job bases and the item job: how a job reaches its propagator, how an
// item's job ends (status, client status report, blacklist, log), the map from
// network errors to item statuses, and the small ignore and virtual-file
// metadata jobs.
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/propagation/ferrowpropagator_p.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/network/abstractnetworkjob.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

// ---------------------------------------------------------------------------
// Error classification and blacklist

SyncFileItem::Status classifyNetworkError(QNetworkReply::NetworkError nerror, int httpCode, bool *anotherSyncNeeded,
    const QByteArray &errorBody)
{
    // RemoteHostClosedError has the value 2 and so lies inside the range tested next. It is tested
    // first so that a dropped connection fails this one item; without this line it would become a
    // FatalError, and done() would stop the whole run.
    if (nerror == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;
    // This range takes in the connection and proxy errors, from 1 up to UnknownProxyError. Content
    // and server errors, such as ContentNotFoundError, have higher values and are sorted by their
    // HTTP code below.
    if (nerror > QNetworkReply::NoError && nerror <= QNetworkReply::UnknownProxyError)
        return SyncFileItem::FatalError;
    if (httpCode == 503) {
        // A 503 is fatal only if the body names the Sabre exception and does not mention the
        // storage text. An empty body therefore gives NormalError.
        if (errorBody.contains(R"(>Sabre\DAV\Exception\ServiceUnavailable<)")
            && !errorBody.contains("Storage is temporarily not available"))
            return SyncFileItem::FatalError;
        return SyncFileItem::NormalError;
    }
    if (httpCode == 412)
        return SyncFileItem::SoftError;
    if (httpCode == 423) {
        // The pointer is optional. The flag is set here but not cleared on other paths, so the
        // caller has to initialise it.
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    }
    return SyncFileItem::NormalError;
}

qint64 blacklistMinimumSeconds()
{
    // The value is worked out once, on the first call; a later change to the environment has no
    // effect. Unset or 10 gives 25 seconds, 60 gives 60.
    static const qint64 value = std::max<qint64>(25, envInteger("FERROW_BLACKLIST_TIME_MIN").value_or(0));
    return value;
}

qint64 blacklistMaximumSeconds()
{
    static const qint64 value = [] {
        // Unset, zero or negative means one day, 86400 seconds. The result is also raised to at
        // least the minimum, so a setting of 10 gives 25 and the limits used by
        // createBlacklistEntry() cannot cross.
        qint64 max = envInteger("FERROW_BLACKLIST_TIME_MAX").value_or(0);
        if (max <= 0)
            max = 24 * 60 * 60;
        return std::max(max, blacklistMinimumSeconds());
    }();
    return value;
}

// Builds the entry that follows on from the old one: one more try and five times the ignore
// duration, kept between the minimum and the maximum. With the default limits and a start at 0,
// the durations run 25, 125, 625, 3125, 15625, 78125 and then stay at 86400 seconds.
SyncJournalErrorBlacklistRecord createBlacklistEntry(const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item)
{
    SyncJournalErrorBlacklistRecord entry;
    entry._file = item._file;
    entry._errorString = item.details()._errorString;
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item._etag;
    entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
    entry._renameTarget = item.details()._renameTarget;
    entry._retryCount = old._retryCount + 1;
    entry._requestId = item.requestId();

    const qint64 minBlacklistTime = blacklistMinimumSeconds();
    const qint64 maxBlacklistTime = blacklistMaximumSeconds();

    entry._ignoreDuration = old._ignoreDuration * 5;
    if (item._httpErrorCode == 403) {
        qCWarning(lcPropagator) << "Probably firewall error: " << item._httpErrorCode << ", blacklisting up to 1h only";
        // With an old duration of 3125 seconds, five times that is 15625, which is cut to 3600
        // here. The clamp below still follows, so a configured minimum above one hour wins over
        // this cap.
        entry._ignoreDuration = std::min<qint64>(entry._ignoreDuration, 60 * 60);
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        // The growth by steps is skipped: even the first failure with one of these codes gets the
        // longest duration.
        entry._ignoreDuration = maxBlacklistTime;
    }
    entry._ignoreDuration = std::max(std::min(entry._ignoreDuration, maxBlacklistTime), minBlacklistTime);

    // This has to come after the clamp, which would lift the 0 back to the minimum. It also
    // overrides the durations chosen by HTTP code, and a later hard failure starts again from 0.
    if (item._status == SyncFileItem::SoftError) {
        // Counted, but not suppressed.
        entry._ignoreDuration = 0;
    }
    if (item._httpErrorCode == 507)
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
    return entry;
}

// Records a failed try in the journal, or removes an entry that no longer applies. It may rewrite
// the item's status, so done() logs, emits and decides on an abort only after this call.
void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    if (item._stillChanging) {
        // A file still being written did not fail: no try to count, none to hold back.
        return;
    }
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    // An error with no HTTP code, such as a local file failure, gets an entry only if the job set
    // _errorMayBeBlacklisted. A FatalError also needs that flag, whatever its HTTP code.
    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError
                || item._status == SyncFileItem::DetailError)
            && item._httpErrorCode != 0);

    if (!mayBlacklist) {
        // A failure that may not be blacklisted also drops the entry of an earlier one, so its
        // retry count and duration do not carry over to the next failure.
        if (oldEntry.isValid())
            journal->wipeErrorBlacklistEntry(item._file);
        return;
    }

    const auto newEntry = createBlacklistEntry(oldEntry, item);
    journal->setErrorBlacklistEntry(newEntry);

    // _hasBlacklistEntry tells of an entry from before this try and is not set here. A first
    // failure thus keeps its own status although its entry has just been written; a repeated one
    // becomes BlacklistedError.
    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::BlacklistedError;
        qCInfo(lcPropagator) << "blacklisting " << item._file << " for " << newEntry._ignoreDuration << ", retry count "
                             << newEntry._retryCount;
        return;
    }
    // Soft errors get past the branch above because their duration is 0. With no earlier tries the
    // new count is 1 and the error stays soft; on the next failure it is 2 and the item ends as
    // NormalError.
    if (item._status == SyncFileItem::SoftError && newEntry._retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << item._file << " to normal error, " << item._httpErrorCode;
        item._status = SyncFileItem::NormalError;
    }
}

// Picks what to report to the server about an item, or nothing. The two file name statuses are
// tested before the HTTP code, so they are reported even if no request was made.
std::optional<ClientStatusReportingStatus> clientStatusForItem(const SyncFileItem &item)
{
    const bool up = item._direction == SyncFileItem::Up;
    if (item._status == SyncFileItem::FileNameClash) {
        if (up)
            return std::nullopt;
        return ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters;
    }
    if (item._status == SyncFileItem::FileNameInvalid)
        return ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters;
    const int code = item._httpErrorCode;
    // Code 0 is what an item has when no HTTP answer was noted for it; like the plain success
    // codes it gives no report.
    if (code == 0 || code == 200 || code == 201 || code == 204)
        return std::nullopt;
    if (up) {
        // Both exception fields must be filled and match. The exception name is compared with
        // case, the word "virus" without, so a 415 whose message says "Virus found" counts, while
        // a 415 with any other message is an ordinary server error.
        if ((code == 400 || code == 415) && !item.details()._serverException.isEmpty() && !item.details()._serverExceptionMessage.isEmpty()
            && item.details()._serverException.contains(QLatin1String("UnsupportedMediaType"))
            && item.details()._serverExceptionMessage.contains(QLatin1String("virus"), Qt::CaseInsensitive))
            return ClientStatusReportingStatus::UploadResult_VirusDetected;
        return ClientStatusReportingStatus::UploadError_ServerError;
    }
    return ClientStatusReportingStatus::DownloadError_ServerError;
}

// ---------------------------------------------------------------------------
// PropagatorJob

PropagatorJob::PropagatorJob(FerrowPropagator *propagator)
    : QObject(propagator)
{
}

// The QObject parent serves as the back pointer, so a job must stay a child of its propagator.
// Moved below another parent, it would get null here.
FerrowPropagator *PropagatorJob::propagator() const
{
    return qobject_cast<FerrowPropagator *>(parent());
}

ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
        return ErrorCategory::NoError;
    // Only these two count as NetworkError. Timeouts, refused connections and proxy errors are in
    // the generic group below.
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return ErrorCategory::NetworkError;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return ErrorCategory::GenericError;
    }
    return ErrorCategory::NoError;
}

// ---------------------------------------------------------------------------
// PropagateItemJob

PropagateItemJob::PropagateItemJob(FerrowPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
{
    // Set in the body because hasEncryptedAncestor() needs both the parent set by the base class
    // and _item. It is decided once, and the journal is not searched if the item itself is
    // encrypted.
    _parallelism = (_item->isEncrypted() || hasEncryptedAncestor()) ? WaitForFinished : FullParallelism;
}

PropagateItemJob::~PropagateItemJob()
{
    // While the propagator is being destroyed the cast gives null.
    if (auto p = propagator())
        p->_activeJobList.removeAll(this);
}

bool PropagateItemJob::hasEncryptedAncestor() const
{
    auto p = propagator();
    if (!p || !p->_syncJournal)
        return false;
    // Where the server offers no end-to-end encryption, discovery leaves
    // encrypted folders alone: no record needs to be looked up.
    if (!p->account() || !p->account()->capabilities().clientSideEncryptionAvailable())
        return false;
    SyncJournalFileRecord rec;
    // A successful lookup alone is not a hit: the record must also be valid and marked as
    // end-to-end encrypted.
    return p->_syncJournal->findEncryptedAncestorForRecord(_item->_file, &rec) && rec.isValid() && rec.isE2eEncrypted();
}

// Returns true only on the call that starts the job; once it is running or finished the answer is
// false, so a job cannot start twice.
bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    // Its request and its completion are logged at the default level.
    qCDebug(lcPropagator) << "Starting" << _item->_instruction << "propagation of" << _item->destination() << "by" << this;
    // The state has to change before start(), since a job such as PropagateIgnoreJob calls done()
    // inside it. Set afterwards, Running would overwrite the Finished that done() left.
    _state = Running;
    start();
    return true;
}

// A null job or one without a reply is accepted. In the asynchronous case abortFinished is emitted
// even then, so that whoever waits for it is not left hanging.
void PropagateItemJob::abortRequest(AbstractNetworkJob *job, AbortType abortType)
{
    if (job && job->reply())
        job->reply()->abort();
    if (abortType == Asynchronous)
        emit abortFinished();
}

// Must run before done(), which reads the code and the request id from the item for the client
// status report and the blacklist entry. The reply must exist. Without an HTTP answer the
// attribute is empty and the code becomes 0.
int PropagateItemJob::takeAnswerDetails(const AbstractNetworkJob *job)
{
    const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = quint16(httpStatus);
    _item->setResponseTimestamp(job->responseTimestamp());
    _item->setRequestId(job->requestId());
    return httpStatus;
}

QString PropagateItemJob::unexpectedStatusText(const AbstractNetworkJob *job, int expected)
{
    // A refusal reason held by the job takes precedence over the text about the HTTP code.
    if (!job->refusalReason().isEmpty()) {
        return job->refusalReason();
    }
    const QNetworkReply *reply = job->reply();
    // Expected 201 and an answer of 200 OK end in: Expected 201, but received "200 OK". The
    // server's phrase goes in last, so a place marker such as %1 inside it is not replaced by a
    // later arg().
    return tr("Wrong HTTP code returned by server. Expected %1, but received \"%2 %3\".")
        .arg(expected)
        .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
        .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

// Ends the job once. The order matters: the status is rewritten step by step (restoration, abort,
// blacklist), and the log, the signals and the final abort use the result, not statusArg.
void PropagateItemJob::done(SyncFileItem::Status statusArg, const QString &errorString, ErrorCategory category)
{
    auto p = propagator();
    _state = Finished;
    // A finished job holds no place among the running ones, however it ended: a job
    // failing before its request (a file gone before its upload) would otherwise keep
    // its place until it is deleted, and a scheduling pass queued before that finds no
    // room and queues no other, so that the run stalls for good.
    p->_activeJobList.removeAll(this);
    _item->_status = statusArg;

    // Taken from the status as the job passed it, before the steps below turn it into Restoration,
    // SoftError or BlacklistedError.
    if (const auto report = clientStatusForItem(*_item))
        reportClientStatus(p->account(), *report);

    if (_item->_isRestoration) {
        if (_item->_status == SyncFileItem::Success || _item->_status == SyncFileItem::Conflict) {
            _item->_status = SyncFileItem::Restoration;
        } else {
            //: %1 is the generic error string, the file restoration error (%2) will be appended here
            _item->editDetails()._errorString = tr("%1. Restoration failed: %2").arg(_item->details()._errorString, errorString);
        }
    } else if (_item->details()._errorString.isEmpty()) {
        // A text the item already has is kept, as it was set closer to the cause; errorString only
        // fills an empty one.
        _item->setDetail(&SyncFileItem::Details::_errorString, errorString);
    }

    // This must come before the switch and the last test: as a SoftError the item gets an ignore
    // duration of 0, and a fatal error caused by the abort does not call abort() again.
    if (p->_abortPending
        && (_item->_status == SyncFileItem::NormalError || _item->_status == SyncFileItem::FatalError)) {
        // Errors caused by the abort are not errors of the item.
        _item->_status = SyncFileItem::SoftError;
    }

    switch (_item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
        // This call may change _status. The switch has already chosen its case, so the new value
        // matters only from the log onwards.
        blacklistUpdate(p->_syncJournal, *_item);
        p->keepFoldersAboveListed(*_item);
        break;
    // No try is counted for these two: the blacklist entry, if there is one, stays as it is.
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::FileLocked:
        p->keepFoldersAboveListed(*_item);
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        if (_item->_hasBlacklistEntry) {
            // After a move the entry may be stored under the old or the new path, so both are
            // wiped if they differ.
            p->_syncJournal->wipeErrorBlacklistEntry(_item->_file);
            if (!_item->_journalPath.isEmpty() && _item->_journalPath != _item->_file)
                p->_syncJournal->wipeErrorBlacklistEntry(_item->_journalPath);
            // The entry is gone: the item no longer shows as failed (file status, activity).
            _item->_hasBlacklistEntry = false;
        }
        break;
    default:
        break;
    }

    // A remaining error text is enough for a warning, whatever the status: an ignored item with a
    // reason is logged here too.
    if (_item->_status == SyncFileItem::SoftError || _item->_status == SyncFileItem::NormalError
        || _item->_status == SyncFileItem::FatalError || !_item->details()._errorString.isEmpty()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << _item->_status << "and error:" << _item->details()._errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->destination() << "by" << this << "with status"
                             << _item->_status;
    }
    p->settleRecordLeftByFolderMove(*_item);
    // itemCompleted goes out before finished, and both carry the final status.
    emit p->itemCompleted(_item, category);
    emit finished(_item->_status);

    if (_item->_status == SyncFileItem::FatalError) {
        // A fatal item error stops the whole run.
        p->abort();
    }
}

// ---------------------------------------------------------------------------
// Ignore and virtual-file metadata jobs

void PropagateIgnoreJob::start()
{
    // On true the undo has already called done(), so going on would finish the job a second time.
    if (_item->_instruction == LODIX_INSTRUCTION_ERROR && undoEncryptedFolderMove()) {
        return;
    }
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::NoStatus) {
        if (_item->_instruction == LODIX_INSTRUCTION_ERROR) {
            status = SyncFileItem::NormalError;
        } else {
            status = SyncFileItem::FileIgnored;
            SOFT_ASSERT(_item->_instruction == LODIX_INSTRUCTION_IGNORE);
        }
    } else if (status == SyncFileItem::FileNameClash) {
        // The item takes the base path from the conflict record before done(), so that the log and
        // the signals name that file. Without a valid record the path stays.
        const auto conflictRecord = propagator()->_syncJournal->caseConflictRecordByPath(_item->_file);
        if (conflictRecord.isValid())
            _item->_file = QString::fromUtf8(conflictRecord.basePath);
    }
    done(status, _item->details()._errorString, ErrorCategory::NoError);
}

// Returns true only if the folder was moved back and done() was called. On false nothing was
// moved, and start() reports the item as an ordinary error.
bool PropagateIgnoreJob::undoEncryptedFolderMove()
{
    const auto p = propagator();
    // A path with no entry gives an empty string. FerrowPropagator::start() has already dropped
    // the entries whose old place this run does not remove on the server.
    const QString back = p->_encryptedFolderMovesToUndo.value(_item->_file);
    if (back.isEmpty()) {
        return false;
    }
    // Only into a place that is free, below a folder that is still here.
    const QString from = p->fullLocalPath(_item->_file);
    const QString to = p->fullLocalPath(back);
    // For "a/b/c" the parent is "a/b"; a name without a slash lies directly in the sync folder.
    const QString toParent = back.contains(QLatin1Char('/')) ? p->fullLocalPath(back.section(QLatin1Char('/'), 0, -2)) : p->localPath();
    if (FileSystem::fileExists(to) || !FileSystem::isDir(toParent)) {
        return false;
    }
    QString error;
    if (!FileSystem::rename(from, to, &error)) {
        qCWarning(lcPropagator) << "Could not move the encrypted folder" << _item->_file << "back to" << back << error;
        return false;
    }
    emit p->touchedFile(from);
    emit p->touchedFile(to);
    qCInfo(lcPropagator) << "Moved the encrypted folder" << _item->_file << "back to" << back << "where the server keeps it";
    // The next run brings the server's plain folder down under the name.
    p->_followUpSyncNeeded = true;
    // A soft error has an ignore duration of 0, so it does not hold the item back in the follow-up
    // run.
    done(SyncFileItem::SoftError,
        tr("The folder %1 was moved back to %2: a folder of that name with files that are not encrypted already exists on "
           "the server. Rename it before moving it there.")
            .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(back)),
        ErrorCategory::GenericError);
    return true;
}

void PropagateVfsUpdateMetadataJob::start()
{
    auto p = propagator();
    const QString fullFileName = p->fullLocalPath(_item->_file);
    const auto result = p->syncOptions()._vfs->updatePlaceholderMarkInSync(fullFileName, *_item);
    // Emitted before the result is looked at, so the path is announced after a failed update too.
    emit p->touchedFile(fullFileName);
    if (!result)
        qCWarning(lcPropagator) << "error when updating VFS metadata" << result.error();
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

}
