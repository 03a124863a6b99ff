#include "libsync/propagation/ferrowpropagator.h"

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/transferlanes.h"
#include "libsync/propagation/ferrowpropagator_p.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/propagation/bulkpropagatordownloadjob.h"
#include "libsync/propagation/bulkpropagatorjob.h"
#include "libsync/config/filesystem.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateremotedelete.h"
#include "libsync/propagation/propagateremotemkdir.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/propagateupload.h"
#include "libsync/propagation/propagatorjobs.h"
#include "libsync/propagation/encrypted/updatee2eefoldermetadatajob.h"
#include "libsync/propagation/encrypted/updatemigratede2eemetadatajob.h"

#include "platform/entryname.h"
#include "platform/fileapi.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagator, "brimvale.sync.propagator", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDirectory, "brimvale.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRootDirectory, "brimvale.sync.propagator.root.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCleanupPolls, "brimvale.sync.propagator.cleanuppolls", QtInfoMsg)

namespace {

// How many seconds past the local version's time a conflict copy's name may say, when the
// names before are taken.
constexpr int conflictNameTries = 100;

const WCHAR *wideString(const QString &s)
{
    return reinterpret_cast<const WCHAR *>(s.utf16());
}

QString fromWide(const WCHAR *s)
{
    return QString::fromUtf16(s);
}

// The environment value as a decimal integer, when it is one.
std::optional<qint64> envInteger(const char *name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 result = value.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return result;
}

// A removal here that discovery held back (it waits for a run that sees every folder) below a
// folder moved here: its record, like that of a move not yet done, goes along to the folder's
// new name. Dropped with the folder's old records while the folder took the server's new ETag,
// the server's entry was never looked at again, and never came back here nor went there.
bool isHeldRemovalBelowMovedFolder(const SyncFileItem &item)
{
    return item._instruction == LODIX_INSTRUCTION_NONE && item._direction == SyncFileItem::Up && !item._journalPath.isEmpty()
        && item._journalPath != item._file;
}

QString renamedPathFrom(const QHash<QString, QString> &folders, const QString &original)
{
    int slashPos = int(original.size());
    while ((slashPos = int(original.lastIndexOf(QLatin1Char('/'), slashPos - 1))) > 0) {
        const auto it = folders.constFind(original.left(slashPos));
        if (it != folders.constEnd())
            return *it + original.mid(slashPos);
    }
    return original;
}

// Background uploads are refused only by the managed-client agent of an
// account on the built-in server.
bool backgroundUploadPermitted(const AccountPtr &account, qint64 bytes)
{
    return !account || account->managedClientPermitsBackgroundUpload(bytes);
}

// Hands a client status to the account's status reporting.
void reportClientStatus(const AccountPtr &account, ClientStatusReportingStatus status)
{
    if (account)
        account->reportClientStatus(status);
}

// A path inside the sync folder: relative, no empty, "." or ".." segments.
bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty())
        return true;
    const auto segments = QStringView(path).split(QLatin1Char('/'));
    for (const auto &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isUploadOrDownloadInstruction(SyncInstructions instruction)
{
    return instruction == LODIX_INSTRUCTION_NEW || instruction == LODIX_INSTRUCTION_CONFLICT
        || instruction == LODIX_INSTRUCTION_SYNC || instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
}

}

// ---------------------------------------------------------------------------
// Error classification and blacklist

SyncFileItem::Status classifyNetworkError(QNetworkReply::NetworkError nerror, int httpCode, bool *anotherSyncNeeded,
    const QByteArray &errorBody)
{
    if (nerror == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;
    if (nerror > QNetworkReply::NoError && nerror <= QNetworkReply::UnknownProxyError)
        return SyncFileItem::FatalError;
    if (httpCode == 503) {
        if (errorBody.contains(R"(>Sabre\DAV\Exception\ServiceUnavailable<)")
            && !errorBody.contains("Storage is temporarily not available"))
            return SyncFileItem::FatalError;
        return SyncFileItem::NormalError;
    }
    if (httpCode == 412)
        return SyncFileItem::SoftError;
    if (httpCode == 423) {
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    }
    return SyncFileItem::NormalError;
}

qint64 blacklistMinimumSeconds()
{
    static const qint64 value = std::max<qint64>(25, envInteger("FERROW_BLACKLIST_TIME_MIN").value_or(0));
    return value;
}

qint64 blacklistMaximumSeconds()
{
    static const qint64 value = [] {
        qint64 max = envInteger("FERROW_BLACKLIST_TIME_MAX").value_or(0);
        if (max <= 0)
            max = 24 * 60 * 60;
        return std::max(max, blacklistMinimumSeconds());
    }();
    return value;
}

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
        entry._ignoreDuration = std::min<qint64>(entry._ignoreDuration, 60 * 60);
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcPropagator) << "Fatal Error condition" << item._httpErrorCode << ", maximum blacklist ignore time!";
        entry._ignoreDuration = maxBlacklistTime;
    }
    entry._ignoreDuration = std::max(std::min(entry._ignoreDuration, maxBlacklistTime), minBlacklistTime);

    if (item._status == SyncFileItem::SoftError) {
        // Counted, but not suppressed.
        entry._ignoreDuration = 0;
    }
    if (item._httpErrorCode == 507)
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
    return entry;
}

void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    const bool mayBlacklist = item._errorMayBeBlacklisted
        || ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError
                || item._status == SyncFileItem::DetailError)
            && item._httpErrorCode != 0);

    if (!mayBlacklist) {
        if (oldEntry.isValid())
            journal->wipeErrorBlacklistEntry(item._file);
        return;
    }

    const auto newEntry = createBlacklistEntry(oldEntry, item);
    journal->setErrorBlacklistEntry(newEntry);

    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::BlacklistedError;
        qCInfo(lcPropagator) << "blacklisting " << item._file << " for " << newEntry._ignoreDuration << ", retry count "
                             << newEntry._retryCount;
        return;
    }
    if (item._status == SyncFileItem::SoftError && newEntry._retryCount > 1) {
        qCWarning(lcPropagator) << "escalating soft error on " << item._file << " to normal error, " << item._httpErrorCode;
        item._status = SyncFileItem::NormalError;
    }
}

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
    if (code == 0 || code == 200 || code == 201 || code == 204)
        return std::nullopt;
    if (up) {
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

FerrowPropagator *PropagatorJob::propagator() const
{
    return qobject_cast<FerrowPropagator *>(parent());
}

ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
        return ErrorCategory::NoError;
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
    return p->_syncJournal->findEncryptedAncestorForRecord(_item->_file, &rec) && rec.isValid() && rec.isE2eEncrypted();
}

bool PropagateItemJob::scheduleSelfOrChild()
{
    if (_state != NotYetStarted)
        return false;
    // Its request and its completion are logged at the default level.
    qCDebug(lcPropagator) << "Starting" << _item->_instruction << "propagation of" << _item->destination() << "by" << this;
    _state = Running;
    start();
    return true;
}

void PropagateItemJob::abortRequest(AbstractNetworkJob *job, AbortType abortType)
{
    if (job && job->reply())
        job->reply()->abort();
    if (abortType == Asynchronous)
        emit abortFinished();
}

int PropagateItemJob::takeAnswerDetails(const AbstractNetworkJob *job)
{
    const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_httpErrorCode = quint16(httpStatus);
    _item->setResponseTimestamp(job->responseTimestamp());
    _item->setRequestId(job->requestId());
    return httpStatus;
}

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
        _item->setDetail(&SyncFileItem::Details::_errorString, errorString);
    }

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
        blacklistUpdate(p->_syncJournal, *_item);
        p->keepFoldersAboveListed(*_item);
        break;
    case SyncFileItem::BlacklistedError:
    case SyncFileItem::FileLocked:
        p->keepFoldersAboveListed(*_item);
        break;
    case SyncFileItem::Success:
    case SyncFileItem::Restoration:
        if (_item->_hasBlacklistEntry) {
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

    if (_item->_status == SyncFileItem::SoftError || _item->_status == SyncFileItem::NormalError
        || _item->_status == SyncFileItem::FatalError || !_item->details()._errorString.isEmpty()) {
        qCWarning(lcPropagator) << "Could not complete propagation of" << _item->destination() << "by" << this
                                << "with status" << _item->_status << "and error:" << _item->details()._errorString;
    } else {
        qCInfo(lcPropagator) << "Completed propagation of" << _item->destination() << "by" << this << "with status"
                             << _item->_status;
    }
    p->settleRecordLeftByFolderMove(*_item);
    emit p->itemCompleted(_item, category);
    emit finished(_item->_status);

    if (_item->_status == SyncFileItem::FatalError) {
        // A fatal item error stops the whole run.
        p->abort();
    }
}

// ---------------------------------------------------------------------------
// PropagatorCompositeJob

PropagatorCompositeJob::PropagatorCompositeJob(FerrowPropagator *propagator)
    : PropagatorJob(propagator)
{
}

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    job->setAssociatedComposite(this);
    _jobsToDo.append(job);
}

bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    // Ask the running jobs first: they may have children that can start.
    const auto runningJobs = _runningJobs;
    for (PropagatorJob *runningJob : runningJobs) {
        SOFT_ASSERT(runningJob->_state == Running);
        if (possiblyRunNextJob(runningJob))
            return true;
        if (runningJob->parallelism() == WaitForFinished)
            return false;
    }

    // Turn the next task into a job when no job is waiting.
    while (_jobsToDo.isEmpty() && !_tasksToDo.isEmpty()) {
        const SyncFileItemPtr nextTask = _tasksToDo.takeFirst();
        if (PropagateItemJob *job = propagator()->createJob(nextTask)) {
            appendJob(job);
            break;
        }
        // A small upload held back for the batch sent at the end has no job of its own here.
        const auto &heldBack = propagator()->delayedTasks();
        if (!heldBack.empty() && heldBack.back() == nextTask)
            continue;
        qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                               << nextTask->_instruction;
    }

    if (!_jobsToDo.isEmpty()) {
        PropagatorJob *nextJob = _jobsToDo.takeFirst();
        _runningJobs.append(nextJob);
        return possiblyRunNextJob(nextJob);
    }

    if (_tasksToDo.isEmpty() && _runningJobs.isEmpty()) {
        // Never finish from inside a scheduling pass. Another pass may queue the same end
        // before it comes, and a job may be added meanwhile (the held-back uploads' batch,
        // added once this job has ended): it ends only if there is still nothing to do.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (_jobsToDo.isEmpty() && _tasksToDo.isEmpty() && _runningJobs.isEmpty())
                    finalize();
            },
            Qt::QueuedConnection);
    }
    return false;
}

bool PropagatorCompositeJob::possiblyRunNextJob(PropagatorJob *next)
{
    if (next->_state == NotYetStarted)
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished);
    return next->scheduleSelfOrChild();
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    auto *subJob = static_cast<PropagatorJob *>(sender());
    SOFT_ASSERT(subJob);
    if (!subJob)
        return;

    if (!_caseClashSeen || !_invalidCharacterSeen) {
        SyncFileItemPtr item;
        if (auto *dir = qobject_cast<PropagateDirectory *>(subJob))
            item = dir->_item;
        else if (auto *ignore = qobject_cast<PropagateIgnoreJob *>(subJob))
            item = ignore->_item;
        if (item) {
            if (item->_status == SyncFileItem::FileNameClash || item->_hasCaseClashChild)
                _caseClashSeen = true;
            if (item->_status == SyncFileItem::FileNameInvalid || item->_hasInvalidNameChild)
                _invalidCharacterSeen = true;
        }
    }

    subJob->deleteLater();
    _runningJobs.removeAll(subJob);

    switch (status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        _hasError = status;
        break;
    default:
        break;
    }

    if (_jobsToDo.isEmpty() && _tasksToDo.isEmpty() && _runningJobs.isEmpty()) {
        finalize();
    } else {
        propagator()->scheduleNextJob();
    }
}

void PropagatorCompositeJob::finalize()
{
    if (_state == Finished)
        return;
    _state = Finished;
    emit finished(_hasError == SyncFileItem::NoStatus ? SyncFileItem::Success : _hasError);
}

PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism() const
{
    for (PropagatorJob *job : _runningJobs) {
        if (job->parallelism() != FullParallelism)
            return job->parallelism();
    }
    return FullParallelism;
}

qint64 PropagatorCompositeJob::committedDiskSpace() const
{
    qint64 needed = 0;
    for (PropagatorJob *job : _runningJobs)
        needed = Utility::saturatingAdd(needed, job->committedDiskSpace());
    return needed;
}

void PropagatorCompositeJob::abort(PropagatorJob::AbortType abortType)
{
    if (!_runningJobs.isEmpty()) {
        _abortsCount = _runningJobs.size();
        const auto runningJobs = _runningJobs;
        for (PropagatorJob *j : runningJobs) {
            if (abortType == Asynchronous)
                connect(j, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished);
            j->abort(abortType);
        }
    } else if (abortType == Asynchronous) {
        emit abortFinished();
    }
}

void PropagatorCompositeJob::slotSubJobAbortFinished()
{
    if (--_abortsCount == 0)
        emit abortFinished();
}

// ---------------------------------------------------------------------------
// PropagateDirectory

PropagateDirectory::PropagateDirectory(FerrowPropagator *propagator, const SyncFileItemPtr &item)
    : PropagatorJob(propagator)
    , _item(item)
    , _firstJob(propagator->createJob(item))
    , _subJobs(propagator)
{
    if (_firstJob) {
        connect(_firstJob.get(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        _firstJob->setAssociatedComposite(&_subJobs);
    }
    connect(&_subJobs, &PropagatorJob::finished, this, &PropagateDirectory::slotSubJobsFinished);
}

PropagateDirectory::~PropagateDirectory() = default;

void PropagateDirectory::increaseAffectedCount()
{
    if (_firstJob)
        _firstJob->_item->_affectedItems++;
}

void PropagateDirectory::willDeleteItemToClientTrashBin(const SyncFileItemPtr &item)
{
    if (auto *remove = qobject_cast<PropagateLocalRemove *>(_firstJob.get()))
        remove->_trashBinPaths.insert(propagator()->fullLocalPath(item->_file));
}

void PropagateDirectory::willRemoveItemBelow(const SyncFileItemPtr &item)
{
    if (auto *remove = qobject_cast<PropagateLocalRemove *>(_firstJob.get()))
        remove->noteListedBelow(*item);
}

bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        qCDebug(lcDirectory) << "folder job finished" << _item->_file;
        return false;
    }
    if (_state == NotYetStarted) {
        _state = Running;
        recordFolderNewOnBothSides();
    }

    if (_firstJob && _firstJob->_state == NotYetStarted) {
        const bool started = _firstJob->scheduleSelfOrChild();
        qCDebug(lcDirectory) << (started ? "folder first job has more work to do" : "folder first job is done")
                             << _item->_file;
        return started;
    }
    if (_firstJob && _firstJob->_state == Running) {
        qCDebug(lcDirectory) << "first job is running" << _item->_file;
        return false;
    }
    const bool started = _subJobs.scheduleSelfOrChild();
    qCDebug(lcDirectory) << (started ? "folder child jobs have more work to do" : "folder child jobs are done")
                         << _item->_file;
    return started;
}

// A folder made on both sides has no record until its children are done, but they need
// to know what it is on the server: whether it is encrypted, and under which name. A
// provisional record tells them, with an ETag no listing has, so that the folder is
// listed again until its own record replaces it. The same for a folder inside an
// encrypted folder whose metadata now names another object than the one recorded (it
// was removed and made again, or its first name was rolled back with the lock it was
// written under): its new content goes into the object the metadata names. And for a
// folder recorded plain that the server now lists as encrypted (this device listed it
// between the other device's MKCOL and its marking it encrypted): its children must be
// fetched and sent under their encrypted names, or none of them ever gets through.
void PropagateDirectory::recordFolderNewOnBothSides()
{
    if (!_item || _item->isEmpty() || !_item->isDirectory() || _item->_instruction != LODIX_INSTRUCTION_UPDATE_METADATA)
        return;
    auto p = propagator();
    SyncJournalFileRecord existing;
    if (!p->_syncJournal->getFileRecord(_item->destination(), &existing))
        return;
    const bool sameObject = _item->details()._e2eMangledName.isEmpty() || existing.e2eMangledName() == _item->details()._e2eMangledName;
    if (existing.isValid() && sameObject && existing.isE2eEncrypted() == _item->isEncrypted())
        return;
    SyncFileItem provisional(*_item);
    provisional._etag = "_invalid_";
    const auto result = p->_syncJournal->setFileRecord(provisional.toSyncJournalFileRecordWithInode(p->fullLocalPath(_item->destination())));
    if (!result)
        qCWarning(lcDirectory) << "Could not record the folder new on both sides" << _item->destination() << result.error();
}

PropagatorJob::JobParallelism PropagateDirectory::parallelism() const
{
    if (_firstJob && _firstJob->parallelism() != FullParallelism)
        return WaitForFinished;
    if (_subJobs.parallelism() != FullParallelism)
        return WaitForFinished;
    return FullParallelism;
}

void PropagateDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(Synchronous);
    if (abortType == Asynchronous)
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished);
    _subJobs.abort(abortType);
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    _firstJob.release()->deleteLater();

    _firstJobWentThrough = status == SyncFileItem::Success || status == SyncFileItem::Restoration || status == SyncFileItem::Conflict;
    if (!_firstJobWentThrough) {
        if (_state != Finished) {
            // The folder itself failed: none of its children runs.
            abort(Synchronous);
            _state = Finished;
            qCInfo(lcPropagator) << "PropagateDirectory::slotFirstJobFinished" << "emit finished" << status;
            emit finished(status);
        }
        return;
    }
    propagator()->scheduleNextJob();
}

void PropagateDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    auto p = propagator();
    if (!_item->isEmpty() && status != SyncFileItem::Success && _firstJobWentThrough
        && _item->_instruction == LODIX_INSTRUCTION_RENAME && _item->_journalPath != _item->details()._renameTarget) {
        p->settleRecordsLeftByFolderMove(*_item);
    }
    if (!_item->isEmpty() && status == SyncFileItem::Success) {
        _item->_hasCaseClashChild = _item->_hasCaseClashChild || _subJobs._caseClashSeen;
        _item->_hasInvalidNameChild = _item->_hasInvalidNameChild || _subJobs._invalidCharacterSeen;

        if (_item->_instruction == LODIX_INSTRUCTION_RENAME && _item->_journalPath != _item->details()._renameTarget) {
            // The records of moves out of the folder still to come stay: the moves find them.
            const auto kept = p->recordsOfUnfinishedMovesBelow(_item->_journalPath);
            const QStringList oldPlaces = p->oldPlacesOfMovedFolder(*_item);
            if (!std::all_of(oldPlaces.cbegin(), oldPlaces.cend(), [p](const QString &place) { return p->_syncJournal->deleteFileRecord(place, true); })
                || !std::all_of(kept.cbegin(), kept.cend(), [p](const SyncJournalFileRecord &r) { return bool(p->_syncJournal->setFileRecord(r)); })) {
                qCWarning(lcDirectory) << "could not delete file from local DB" << _item->_journalPath;
                _state = Finished;
                _item->_status = SyncFileItem::FatalError;
                _item->editDetails()._errorString = tr("Could not delete file %1 from local DB").arg(_item->_journalPath);
                qCInfo(lcPropagator) << "PropagateDirectory::slotSubJobsFinished" << "emit finished"
                                     << SyncFileItem::FatalError;
                emit finished(SyncFileItem::FatalError);
                return;
            }
        }

        if (_item->_instruction == LODIX_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down) {
            if (_item->_modtime <= 0) {
                status = _item->_status = SyncFileItem::NormalError;
                _item->editDetails()._errorString = tr("Error updating metadata due to invalid modification time");
                qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file;
            }
            qCDebug(lcDirectory) << "setModTime" << p->fullLocalPath(_item->destination()) << _item->_modtime;
            FileSystem::setModTime(p->fullLocalPath(_item->destination()), _item->_modtime);
        }

        if (_item->_instruction == LODIX_INSTRUCTION_RENAME || _item->_instruction == LODIX_INSTRUCTION_NEW
            || _item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA) {
            const bool readOnly = !_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermissionsForReadWrite();
            const auto applyTo = [&](const QString &relative) {
                if (relative.isEmpty())
                    return;
                const QString full = p->fullLocalPath(relative);
                if (!FileSystem::fileExists(full))
                    return;
                if (readOnly) {
                    FileSystem::setFolderPermissions(full, FileSystem::FolderPermissions::ReadOnly);
                    emit p->touchedFile(full);
                } else {
                    qCDebug(lcDirectory) << full << "permissions changed: old permissions"
                                         << int(QFileInfo(full).permissions());
                    FileSystem::setFolderPermissions(full, FileSystem::FolderPermissions::ReadWrite);
                    emit p->touchedFile(full);
                    qCDebug(lcDirectory) << full << "applied new permissions" << int(QFileInfo(full).permissions());
                }
            };
            try {
                applyTo(_item->_file);
                applyTo(_item->details()._renameTarget);
            } catch (const std::filesystem::filesystem_error &e) {
                qCWarning(lcDirectory) << "exception when checking parent folder access rights" << e.what()
                                       << e.path1().c_str() << e.path2().c_str();
                _item->_status = SyncFileItem::NormalError;
                _item->editDetails()._errorString = tr("The folder %1 cannot be made read-only: %2")
                                          .arg(readOnly ? _item->_file : QString::fromStdString(e.path1().string()),
                                              QString::fromLocal8Bit(e.what()));
            } catch (const std::exception &e) {
                qCWarning(lcDirectory) << "exception when checking parent folder access rights" << e.what();
                _item->_status = SyncFileItem::NormalError;
                _item->editDetails()._errorString = tr("The folder %1 cannot be made read-only: %2")
                                          .arg(readOnly ? _item->_file : QString(), QString::fromLocal8Bit(e.what()));
            } catch (...) {
                qCWarning(lcDirectory) << "exception when checking parent folder access rights";
                _item->_status = SyncFileItem::NormalError;
                _item->editDetails()._errorString = tr("The folder %1 cannot be made read-only: %2")
                                          .arg(readOnly ? _item->_file : QString(), tr("unknown exception"));
            }

            if (!_item->_hasCaseClashChild && !_item->_hasInvalidNameChild) {
                const auto result = p->updateMetadata(*_item);
                if (!result) {
                    status = _item->_status = SyncFileItem::FatalError;
                    _item->editDetails()._errorString = tr("Error updating metadata: %1").arg(result.error());
                    qCWarning(lcDirectory) << "Error writing to the database for file" << _item->_file << "with"
                                           << result.error();
                } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
                    _item->_status = SyncFileItem::SoftError;
                    _item->editDetails()._errorString = tr("File is currently in use");
                }
            }
        }
    }
    _state = Finished;
    qCDebug(lcDirectory) << "PropagateDirectory::slotSubJobsFinished" << "emit finished" << status;
    emit finished(status);
}

// ---------------------------------------------------------------------------
// PropagateRootDirectory

PropagateRootDirectory::PropagateRootDirectory(FerrowPropagator *propagator)
    : PropagateDirectory(propagator, SyncFileItemPtr(new SyncFileItem))
    , _dirDeletionJobs(propagator)
{
    connect(&_dirDeletionJobs, &PropagatorJob::finished, this, &PropagateRootDirectory::slotDirDeletionJobsFinished);
}

void PropagateRootDirectory::appendDirDeletionJob(PropagatorJob *job)
{
    if (auto *dir = qobject_cast<PropagateDirectory *>(job))
        qCDebug(lcRootDirectory) << "new folder deletion job" << dir->_item->_file;
    _dirDeletionJobs.appendJob(job);
}

qint64 PropagateRootDirectory::committedDiskSpace() const
{
    return Utility::saturatingAdd(_subJobs.committedDiskSpace(), _dirDeletionJobs.committedDiskSpace());
}

bool PropagateRootDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        qCDebug(lcRootDirectory) << "root folder fully propagated";
        return false;
    }
    if (PropagateDirectory::scheduleSelfOrChild() && propagator()->delayedTasks().empty()) {
        qCDebug(lcRootDirectory) << "root folder has more jobs to do";
        return true;
    }
    if (_subJobs._state == Finished) {
        if (!propagator()->delayedTasks().empty()) {
            qCDebug(lcRootDirectory) << "root folder has more delayed jobs to do";
            return scheduleDelayedJobs();
        }
        qCDebug(lcRootDirectory) << "schedule folder deletions step";
        return _dirDeletionJobs.scheduleSelfOrChild();
    }
    qCDebug(lcRootDirectory) << "root folder has running jobs to do";
    return false;
}

bool PropagateRootDirectory::scheduleDelayedJobs()
{
    // The uploads held back for a bulk upload go now, in one job, after everything else.
    propagator()->setScheduleDelayedTasks(true);
    _subJobs.appendJob(new BulkPropagatorJob(propagator(), propagator()->delayedTasks()));
    propagator()->clearDelayedTasks();
    _subJobs._state = Running;
    return _subJobs.scheduleSelfOrChild();
}

void PropagateRootDirectory::abort(PropagatorJob::AbortType abortType)
{
    if (_firstJob)
        _firstJob->abort(Synchronous);

    if (abortType == Asynchronous) {
        struct AbortsFinished
        {
            bool subJobs = false;
            bool dirDeletionJobs = false;
        };
        auto abortStatus = std::make_shared<AbortsFinished>();
        connect(&_subJobs, &PropagatorJob::abortFinished, this, [this, abortStatus]() {
            abortStatus->subJobs = true;
            if (abortStatus->subJobs && abortStatus->dirDeletionJobs)
                emit abortFinished();
        });
        connect(&_dirDeletionJobs, &PropagatorJob::abortFinished, this, [this, abortStatus]() {
            abortStatus->dirDeletionJobs = true;
            if (abortStatus->subJobs && abortStatus->dirDeletionJobs)
                emit abortFinished();
        });
    }
    _subJobs.abort(abortType);
    _dirDeletionJobs.abort(abortType);
}

void PropagateRootDirectory::slotSubJobsFinished(SyncFileItem::Status status)
{
    auto p = propagator();
    if (!p->delayedTasks().empty()) {
        scheduleDelayedJobs();
        return;
    }
    if (status != SyncFileItem::FatalError) {
        if (_errorStatus == SyncFileItem::NoStatus) {
            switch (status) {
            case SyncFileItem::NormalError:
            case SyncFileItem::SoftError:
            case SyncFileItem::Conflict:
            case SyncFileItem::FileLocked:
            case SyncFileItem::FileNameInvalid:
            case SyncFileItem::FileNameInvalidOnServer:
            case SyncFileItem::FileNameClash:
            case SyncFileItem::DetailError:
            case SyncFileItem::BlacklistedError:
                _errorStatus = status;
                break;
            default:
                break;
            }
        }
        p->scheduleNextJob();
        return;
    }
    if (_state != Finished) {
        abort(Synchronous);
        _state = Finished;
        qCInfo(lcPropagator) << "PropagateRootDirectory::slotSubJobsFinished" << "emit finished" << status;
        emit finished(status);
    }
}

void PropagateRootDirectory::slotDirDeletionJobsFinished(SyncFileItem::Status status)
{
    _state = Finished;
    if (status == SyncFileItem::Success && _errorStatus != SyncFileItem::NoStatus)
        status = _errorStatus;
    emit finished(status);
}

// ---------------------------------------------------------------------------
// PropagateFileReplacingFolder

PropagateFileReplacingFolder::PropagateFileReplacingFolder(FerrowPropagator *propagator, PropagateItemJob *fileJob)
    : PropagatorJob(propagator)
    , _item(fileJob->_item)
    , _removals(propagator)
    , _fileJob(fileJob)
{
    connect(&_removals, &PropagatorJob::finished, this, &PropagateFileReplacingFolder::slotRemovalsFinished);
    connect(_fileJob.get(), &PropagatorJob::finished, this, &PropagateFileReplacingFolder::slotFileJobFinished);
}

PropagateFileReplacingFolder::~PropagateFileReplacingFolder() = default;

bool PropagateFileReplacingFolder::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    if (_removals._state != Finished)
        return _removals.scheduleSelfOrChild();
    if (_fileJob && _fileJob->_state == NotYetStarted) {
        // Whatever the file's job creates on its behalf goes where this job runs.
        _fileJob->setAssociatedComposite(_associatedComposite);
        return _fileJob->scheduleSelfOrChild();
    }
    return false;
}

PropagatorJob::JobParallelism PropagateFileReplacingFolder::parallelism() const
{
    if (_removals.parallelism() != FullParallelism)
        return WaitForFinished;
    if (_fileJob && _fileJob->_state == Running && _fileJob->parallelism() != FullParallelism)
        return WaitForFinished;
    return FullParallelism;
}

qint64 PropagateFileReplacingFolder::committedDiskSpace() const
{
    return Utility::saturatingAdd(_removals.committedDiskSpace(), _fileJob ? _fileJob->committedDiskSpace() : 0);
}

void PropagateFileReplacingFolder::abort(PropagatorJob::AbortType abortType)
{
    if (_fileJob && _fileJob->_state == Running) {
        if (abortType == Asynchronous)
            connect(_fileJob.get(), &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished);
        _fileJob->abort(abortType);
        return;
    }
    if (abortType == Asynchronous)
        connect(&_removals, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished);
    _removals.abort(abortType);
}

void PropagateFileReplacingFolder::slotRemovalsFinished(SyncFileItem::Status status)
{
    _removalsStatus = status;
    if (status == SyncFileItem::FatalError) {
        if (_state != Finished) {
            _state = Finished;
            emit finished(status);
        }
        return;
    }
    // The file's job runs even when a removal failed: it never deletes a folder
    // that still holds something, it keeps it as a conflict copy instead.
    propagator()->scheduleNextJob();
}

void PropagateFileReplacingFolder::slotFileJobFinished(SyncFileItem::Status status)
{
    _fileJob.release()->deleteLater();
    if (_state == Finished)
        return;
    switch (_removalsStatus) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        if (status == SyncFileItem::Success || status == SyncFileItem::Conflict || status == SyncFileItem::Restoration)
            status = _removalsStatus;
        break;
    default:
        break;
    }
    _state = Finished;
    qCDebug(lcPropagator) << "PropagateFileReplacingFolder finished" << _item->_file << status;
    emit finished(status);
}

// ---------------------------------------------------------------------------
// Ignore and virtual-file metadata jobs

void PropagateIgnoreJob::start()
{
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
        const auto conflictRecord = propagator()->_syncJournal->caseConflictRecordByPath(_item->_file);
        if (conflictRecord.isValid())
            _item->_file = QString::fromUtf8(conflictRecord.basePath);
    }
    done(status, _item->details()._errorString, ErrorCategory::NoError);
}

bool PropagateIgnoreJob::undoEncryptedFolderMove()
{
    const auto p = propagator();
    const QString back = p->_encryptedFolderMovesToUndo.value(_item->_file);
    if (back.isEmpty()) {
        return false;
    }
    // Only into a place that is free, below a folder that is still here.
    const QString from = p->fullLocalPath(_item->_file);
    const QString to = p->fullLocalPath(back);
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
    emit p->touchedFile(fullFileName);
    if (!result)
        qCWarning(lcPropagator) << "error when updating VFS metadata" << result.error();
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// FerrowPropagator

FerrowPropagator::FerrowPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder,
    SyncJournalDb *progressDb, QSet<QString> &bulkUploadBlackList)
    : _syncJournal(progressDb)
    , _syncAccount(std::move(account))
    , _localRoot(Utility::trailingSlashPath(localDir))
    , _remoteRoot(Utility::trailingSlashPath(remoteFolder))
    , _bulkUploadBlackList(bulkUploadBlackList)
{
    qRegisterMetaType<PropagatorJob::AbortType>("PropagatorJob::AbortType");
    qRegisterMetaType<ErrorCategory>("ErrorCategory");
    _bandwidth = new BandwidthManager(this);
}

FerrowPropagator::~FerrowPropagator()
{
    _activeJobList.clear();
    _rootDirectoryJob.reset();
    if (_syncJournal) {
        // The journal may commit after this run: whatever it records then is on disk.
        _syncJournal->clearBatchReadiness(this);
        if (_folderFlushes.flushAll()) {
            _syncJournal->clearBeforeCommit(this);
        } else {
            _syncJournal->handOverBeforeCommit(this, [pending = _folderFlushes]() mutable { return pending.flushAll(); });
        }
    }
}

void FerrowPropagator::setSyncOptions(const SyncOptions &options)
{
    _options = options;
    _currentChunkSize = options._initialChunkSize;
}

int FerrowPropagator::maximumActiveTransferJob() const
{
    if (_downloadRateLimit != 0 || _uploadRateLimit != 0 || _options._parallelNetworkJobs == 0) {
        // A rate limit is easiest to keep with one transfer at a time.
        return 1;
    }
    return std::min(3, int(std::ceil(_options._parallelNetworkJobs / 2.)));
}

int FerrowPropagator::hardMaximumActiveJob() const
{
    if (_options._parallelNetworkJobs == 0)
        return 1;
    return _options._parallelNetworkJobs;
}

void FerrowPropagator::scheduleNextJob()
{
    if (_scheduleQueued)
        return;
    _scheduleQueued = true;
    // No idle delay: the pass runs as soon as the event loop is back, and any
    // number of requests before then cause one pass.
    QMetaObject::invokeMethod(this, &FerrowPropagator::scheduleNextJobImpl, Qt::QueuedConnection);
}

int FerrowPropagator::smallTransferMaximumActiveJob() const
{
    const int hard = hardMaximumActiveJob();
    if (_downloadRateLimit != 0 || _uploadRateLimit != 0 || _options._parallelNetworkJobs == 0 || !TransferLanes::enabled())
        return hard;
    // Transfers into encrypted folders lock their folder on the server: more
    // of them side by side would only wait on each other's locks.
    if (_syncAccount && _syncAccount->capabilities().clientSideEncryptionAvailable())
        return hard;
    return std::max(hard, int(_options._parallelSmallTransfers));
}

bool FerrowPropagator::isSmallLaneTransfer(PropagateItemJob *job) const
{
    if (!job->isLikelyFinishedQuickly())
        return false;
    const SyncFileItemPtr &item = job->_item;
    if (qobject_cast<PropagateDownloadFile *>(job))
        return TransferLanes::policy().downloadTakesLane(item->_size);
    if (qobject_cast<PropagateUploadFileCommon *>(job))
        return TransferLanes::policy().uploadTakesLane(item->_size);
    return false;
}

bool FerrowPropagator::mayStartAnotherJob(int active, int runningQuick, int runningSmallLaneTransfers, const JobLimits &limits)
{
    if (active < limits.transfers)
        return true;
    if (active >= std::max(limits.hard, limits.smallTransfers))
        return false;
    if (active >= limits.hard && runningSmallLaneTransfers < active)
        return false;
    return active < limits.transfers + runningQuick;
}

bool FerrowPropagator::mayStartAnotherJob() const
{
    const int activeJobs = int(_activeJobList.size());
    const JobLimits limits{maximumActiveTransferJob(), hardMaximumActiveJob(), smallTransferMaximumActiveJob()};
    if (activeJobs < limits.transfers)
        return true;
    int quick = 0;
    int smallLane = 0;
    for (PropagateItemJob *job : _activeJobList) {
        if (job->_state != PropagatorJob::Running || !job->isLikelyFinishedQuickly())
            continue;
        ++quick;
        if (limits.smallTransfers > limits.hard && isSmallLaneTransfer(job))
            ++smallLane;
    }
    return mayStartAnotherJob(activeJobs, quick, smallLane, limits);
}

void FerrowPropagator::scheduleNextJobImpl()
{
    _scheduleQueued = false;
    // One pass starts as many jobs as the limits allow. Jobs that hold no
    // request (folders, local operations) do not count against the limits, so
    // a pass stops after a bounded number of starts and queues the next one:
    // the event loop stays responsive to replies and to an abort.
    for (int started = 0; started < maximumJobStartsPerPass; ++started) {
        if (!_rootDirectoryJob || !mayStartAnotherJob())
            return;
        if (started > 0)
            qCDebug(lcPropagator) << "Can pump in another request! activeJobs =" << _activeJobList.size();
        if (!_rootDirectoryJob->scheduleSelfOrChild())
            return;
    }
    scheduleNextJob();
}

void FerrowPropagator::abort()
{
    if (_abortPending)
        return;
    _abortPending = true;
    if (_rootDirectoryJob) {
        PropagateRootDirectory *root = _rootDirectoryJob.get();
        connect(root, &PropagatorJob::abortFinished, this, &FerrowPropagator::emitFinished);
        QPointer<PropagateRootDirectory> guard(root);
        QMetaObject::invokeMethod(
            root,
            [guard]() {
                if (guard)
                    guard->abort(PropagatorJob::Asynchronous);
            },
            Qt::QueuedConnection);
        QTimer::singleShot(5000, this, &FerrowPropagator::abortTimeout);
    } else {
        emitFinished(SyncFileItem::NormalError);
    }
}

void FerrowPropagator::abortTimeout()
{
    if (_rootDirectoryJob)
        _rootDirectoryJob->abort(PropagatorJob::Synchronous);
    emitFinished(SyncFileItem::NormalError);
}

void FerrowPropagator::emitFinished(SyncFileItem::Status status)
{
    if (!_finishedSignalled && _syncJournal) {
        carryUnfinishedMovesAlong();
        // The run's last batch of records: flushed folders first, then the journal.
        _syncJournal->commit(QStringLiteral("propagation finished"));
    }
    if (!_finishedSignalled)
        emit finished(status);
    _abortPending = false;
    _finishedSignalled = true;
}

QString FerrowPropagator::fullLocalPath(const QString &tmp_file_name) const
{
    return QDir::fromNativeSeparators(FileSystem::joinPath(_localRoot, tmp_file_name));
}

QString FerrowPropagator::fullRemotePath(const QString &tmp_file_name) const
{
    return _remoteRoot + tmp_file_name;
}

QString FerrowPropagator::fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const
{
    QString result = fullRemotePath;
    if (_remoteRoot != QLatin1String("/"))
        result = result.mid(_remoteRoot.size());
    if (result.startsWith(QLatin1Char('/')))
        result.remove(0, 1);
    return result;
}

QString FerrowPropagator::adjustRenamedPath(const QString &original) const
{
    return renamedPathFrom(_renamedFolders, original);
}

bool FerrowPropagator::deleteRemovedItemRecord(const SyncFileItem &item, bool recursively)
{
    const QString carried = adjustRenamedPath(item._journalPath);
    if (carried != item._journalPath && !_syncJournal->deleteFileRecord(carried, recursively))
        return false;
    return _syncJournal->deleteFileRecord(item._journalPath, recursively);
}

void FerrowPropagator::keepFoldersAboveListed(const SyncFileItem &item)
{
    // Its place before and after a move, and where a folder renamed in this run carried it.
    const QStringList paths{item._file, item.details()._renameTarget, item._journalPath, adjustRenamedPath(item._journalPath)};
    QSet<QString> folders;
    for (const auto &path : paths) {
        if (path.isEmpty())
            continue;
        const QString folder = item.isDirectory() ? path : path.section(QLatin1Char('/'), 0, -2);
        if (!folder.isEmpty())
            folders.insert(folder);
    }
    for (const auto &folder : std::as_const(folders))
        _syncJournal->schedulePathForRemoteDiscovery(folder);
}

void FerrowPropagator::settleRecordLeftByFolderMove(const SyncFileItem &item)
{
    if (item.isDirectory() || item._instruction == LODIX_INSTRUCTION_RENAME || item._journalPath.isEmpty()
        || item._journalPath == item._file || adjustRenamedPath(item._journalPath) != item._file)
        return;
    SyncJournalFileRecord left;
    SyncJournalFileRecord current;
    if (!_syncJournal->getFileRecord(item._journalPath, &left) || !left.isValid()
        || !_syncJournal->getFileRecord(item._file, &current))
        return;
    if (!current.isValid()) {
        // An encrypted file's record names its place on the server as well: it stays.
        const bool failed = item._status != SyncFileItem::Success && item._status != SyncFileItem::Conflict
            && item._status != SyncFileItem::Restoration;
        if (!failed || !left._e2eMangledName.isEmpty())
            return;
        left._path = item._file.toUtf8();
        if (const auto result = _syncJournal->setFileRecord(left); !result) {
            qCWarning(lcPropagator) << "Could not carry the record of" << item._journalPath << "to" << item._file << result.error();
            return;
        }
    }
    if (!_syncJournal->deleteFileRecord(item._journalPath))
        qCWarning(lcPropagator) << "Could not delete the record left at" << item._journalPath;
}

LeftRecordFate fateOfLeftRecord(const LeftRecord &left)
{
    if (left.keptForMove || left.entryAtOldName)
        return LeftRecordFate::Keep;
    if (left.recordAtNewName)
        return LeftRecordFate::Drop;
    if (left.encrypted)
        return LeftRecordFate::Keep;
    // An entry at neither name was removed or moved on meanwhile: without a record the next run
    // brings the server's file back rather than taking it for deleted here.
    return left.entryAtNewName ? LeftRecordFate::Carry : LeftRecordFate::Drop;
}

QStringList FerrowPropagator::oldPlacesOfMovedFolder(const SyncFileItem &folder) const
{
    const QString to = folder.details()._renameTarget;
    QStringList places;
    if (!folder._journalPath.isEmpty() && folder._journalPath != to)
        places.append(folder._journalPath);
    // (Where an entry is at that place now, the records there may be its own.)
    const QString carried = adjustRenamedPath(folder._journalPath);
    if (carried != folder._journalPath && carried != to && !FileSystem::fileExists(fullLocalPath(carried)))
        places.append(carried);
    return places;
}

void FerrowPropagator::settleRecordsLeftByFolderMove(const SyncFileItem &folder)
{
    for (const QString &from : oldPlacesOfMovedFolder(folder))
        settleRecordsLeftAt(from, folder);
}

void FerrowPropagator::settleRecordsLeftAt(const QString &from, const SyncFileItem &folder)
{
    const QString to = folder.details()._renameTarget;
    if (to.isEmpty() || !FileSystem::fileExists(fullLocalPath(to)) || FileSystem::fileExists(fullLocalPath(from)))
        return;
    std::vector<SyncJournalFileRecord> left;
    SyncJournalFileRecord own;
    if (_syncJournal->getFileRecord(from, &own) && own.isValid())
        left.push_back(own);
    if (!appendRecordsBelow(from, left)) {
        qCWarning(lcPropagator) << "Could not read the records left below" << from;
        return;
    }
    QSet<QString> kept;
    for (const auto &record : recordsOfUnfinishedMovesBelow(folder._journalPath))
        kept.insert(record.path());
    for (auto record : left) {
        const QString oldPath = record.path();
        const QString newPath = to + oldPath.mid(from.size());
        SyncJournalFileRecord there;
        LeftRecord facts;
        facts.keptForMove = kept.contains(oldPath);
        facts.entryAtOldName = FileSystem::fileExists(fullLocalPath(oldPath));
        facts.recordAtNewName = _syncJournal->getFileRecord(newPath, &there) && there.isValid();
        facts.entryAtNewName = FileSystem::fileExists(fullLocalPath(newPath));
        facts.encrypted = !record._e2eMangledName.isEmpty();
        const auto fate = fateOfLeftRecord(facts);
        if (fate == LeftRecordFate::Keep)
            continue;
        if (!_syncJournal->deleteFileRecord(oldPath)) {
            qCWarning(lcPropagator) << "Could not delete the record left at" << oldPath;
            continue;
        }
        if (fate == LeftRecordFate::Drop)
            continue;
        qCInfo(lcPropagator) << "The move of" << from << "to" << to << "stopped halfway: the record of" << oldPath << "goes along";
        record._path = newPath.toUtf8();
        if (record.isDirectory())
            record._etag = "_invalid_"; // what did not go through below it is listed again
        if (const auto result = _syncJournal->setFileRecord(record); !result)
            qCWarning(lcPropagator) << "Could not carry the record of" << oldPath << "to" << newPath << result.error();
    }
}

SyncFileItemPtr FerrowPropagator::unfinishedMoveOutOf(const QString &folder) const
{
    const QString prefix = folder + QLatin1Char('/');
    for (const auto &move : _localMoves) {
        if (move->_file.startsWith(prefix) && !move->destination().startsWith(prefix) && move->_status != SyncFileItem::Success)
            return move;
    }
    return {};
}

std::vector<SyncJournalFileRecord> FerrowPropagator::recordsOfUnfinishedMovesBelow(const QString &folder)
{
    std::vector<SyncJournalFileRecord> records;
    const QString prefix = folder + QLatin1Char('/');
    for (const auto &move : std::as_const(_localMoves)) {
        if (move->_status == SyncFileItem::Success || !move->_journalPath.startsWith(prefix))
            continue;
        for (const QString &from : {move->_journalPath, adjustRenamedPath(move->_journalPath)}) {
            SyncJournalFileRecord record;
            if (!_syncJournal->getFileRecord(from, &record) || !record.isValid())
                continue;
            records.push_back(record);
            appendRecordsBelow(from, records);
            break;
        }
    }
    return records;
}

bool FerrowPropagator::appendRecordsBelow(const QString &path, std::vector<SyncJournalFileRecord> &records) const
{
    const QString prefix = path + QLatin1Char('/');
    return _syncJournal->getFilesBelowPath(path.toUtf8(), [&records, &prefix](const SyncJournalFileRecord &below) {
        if (below.path().startsWith(prefix)) // not one found by its encrypted name only
            records.push_back(below);
    });
}

void FerrowPropagator::carryUnfinishedMovesAlong()
{
    for (const auto &move : std::as_const(_localMoves)) {
        const QString from = move->_journalPath;
        const QString to = adjustRenamedPath(from);
        SyncJournalFileRecord record;
        SyncJournalFileRecord there;
        if (move->_status == SyncFileItem::Success || to == from || !_syncJournal->getFileRecord(from, &record)
            || !record.isValid() || !_syncJournal->getFileRecord(to, &there) || there.isValid())
            continue;
        std::vector<SyncJournalFileRecord> records{record};
        if (!appendRecordsBelow(from, records))
            continue;
        qCInfo(lcPropagator) << "The move of" << from << "to" << move->destination() << "is not done: its record goes along to" << to;
        for (auto &entry : records) {
            const QString oldPath = entry.path();
            entry._path = (to + oldPath.mid(from.size())).toUtf8();
            if (!_syncJournal->deleteFileRecord(oldPath) || !_syncJournal->setFileRecord(entry))
                qCWarning(lcPropagator) << "Could not carry the record of" << oldPath << "to" << entry.path();
        }
        _syncJournal->schedulePathForRemoteDiscovery(to.section(QLatin1Char('/'), 0, -2));
    }
}

void FerrowPropagator::keepFileInFull(const QString &file)
{
    // Without virtual files every pin reads "always local".
    Vfs *vfs = _options._vfs.data();
    if (!vfs)
        return;
    if (!vfs->clearOnlineOnlyPin(file))
        qCWarning(lcPropagator) << "Could not set pin state of" << file << "to unspecified";
}

void FerrowPropagator::settlePinAfterUpload(const SyncFileItem &item)
{
    if (item._instruction == LODIX_INSTRUCTION_NEW || item._instruction == LODIX_INSTRUCTION_TYPE_CHANGE) {
        keepFileInFull(item._file);
        return;
    }
    if (isKeptOnlineOnly(*this, item._file))
        _followUpSyncNeeded = true;
}

QByteArray FerrowPropagator::lockIfHeaderValue(const QString &relativePath, const QString &lockToken) const
{
    // The full resource: the remote root belongs to it, and the URL is
    // percent-encoded as on the request line.
    const QUrl resource = Utility::concatUrlPath(_syncAccount->davUrl(), fullRemotePath(relativePath));
    return "<" + resource.toEncoded() + "> (<opaquelocktoken:" + lockToken.toUtf8() + ">)";
}

void FerrowPropagator::reportProgress(const SyncFileItem &item, qint64 bytes)
{
    emit progress(item, bytes);
}

void FerrowPropagator::reportTransferProgress(const SyncFileItem &item, qint64 bytes, int currentChunk,
    int totalChunks, qint64 chunkBytes, qint64 instantBytesPerSecond, int retryCount, int resumeCount)
{
    emit transferProgress(item, bytes, currentChunk, totalChunks, chunkBytes, instantBytesPerSecond, retryCount,
        resumeCount);
}

bool FerrowPropagator::isDelayedUploadItem(const SyncFileItemPtr &item) const
{
    // Only plain small files of plain folders, and only until the batch has been started.
    if (!_options._bulkUpload || _delayedUploadsScheduled || !_syncAccount || !_syncAccount->capabilities().bulkUpload())
        return false;
    if (item->_direction != SyncFileItem::Up || item->_type != ItemTypeFile || item->isEncrypted()
        || (item->_instruction != LODIX_INSTRUCTION_NEW && item->_instruction != LODIX_INSTRUCTION_SYNC)
        || item->_size > smallFileSize() || isInBulkUploadBlackList(item->_file))
        return false;
    // A file carried along by its folder's move here goes with its folder: the batch goes
    // after the folder is done, which by then has dropped the file's record at the old place.
    if (!item->_journalPath.isEmpty() && item->_journalPath != item->_file)
        return false;
    SyncJournalFileRecord parent;
    const QString parentPath = item->_file.contains(QLatin1Char('/')) ? item->_file.section(QLatin1Char('/'), 0, -2) : QString();
    if (_encryptedFoldersOfRun.contains(parentPath))
        return false;
    return parentPath.isEmpty() || !_syncJournal->getFileRecord(parentPath, &parent) || !parent.isE2eEncrypted();
}

void FerrowPropagator::pushDelayedUploadTask(SyncFileItemPtr item)
{
    _delayedUploads.push_back(std::move(item));
}

void FerrowPropagator::resetDelayedUploadTasks()
{
    _delayedUploadsScheduled = false;
    _delayedUploads.clear();
}

void FerrowPropagator::addToBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    _bulkUploadBlackList.insert(file);
}

void FerrowPropagator::removeFromBulkUploadBlackList(const QString &file)
{
    qCDebug(lcPropagator) << "black list for bulk upload" << file;
    _bulkUploadBlackList.remove(file);
}

bool FerrowPropagator::isInBulkUploadBlackList(const QString &file) const
{
    return _bulkUploadBlackList.contains(file);
}

// ---------------------------------------------------------------------------
// Conflicts, case clashes, free space, metadata

bool FerrowPropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
    const QString &localVersion)
{
    const QString fn = localVersion.isEmpty() ? fullLocalPath(item->_file) : localVersion;
    const qint64 conflictModTime = FileSystem::getModTime(fn);
    if (conflictModTime <= 0) {
        if (error)
            *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }

    QString conflictUserName;
    if (account()->capabilities().uploadConflictFiles()) {
        // The display name comes from the server: keep only what is safe in
        // one file-name segment and keep it short.
        conflictUserName = Utility::sanitizeForFileName(account()->davDisplayName()).simplified();
        conflictUserName.remove(QLatin1Char('/'));
        conflictUserName.remove(QLatin1Char('\\'));
        if (conflictUserName.size() > 64)
            conflictUserName.truncate(64);
    }
    // The copy's name comes from the local version's time, and a copy of another version
    // with the same time may hold it already: after a crash took the bytes of a download
    // whose name had landed, the empty file became a copy of that name, and the complete
    // download of the same time meets it in a later conflict. The next second's name is
    // taken then; the rename below never replaces a file.
    const QDateTime conflictTime = Utility::qDateTimeFromTime_t(conflictModTime);
    QString conflictFileName;
    QString conflictFilePath;
    for (int i = 0; i < conflictNameTries; ++i) {
        conflictFileName = Utility::makeConflictFileName(item->_file, conflictTime.addSecs(i), conflictUserName);
        conflictFilePath = fullLocalPath(conflictFileName);
        if (!FileSystem::fileExists(conflictFilePath))
            break;
    }

    emit touchedFile(fn);
    emit touchedFile(conflictFilePath);

    QString renameError;
    if (!FileSystem::rename(fn, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(fn, FileSystem::LockMode::SharedRead))
            emit seenLockedFile(fn);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->_file.toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_syncJournal->getFileRecord(item->_journalPath, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _syncJournal->setConflictRecord(conflictRecord);

    // A folder is not uploaded as one file; a link is not synced, and its upload would send
    // whatever it points at, maybe from outside the sync folder.
    const QFileInfo conflictCopy(conflictFilePath);
    if (account()->capabilities().uploadConflictFiles() && composite && !conflictCopy.isDir() && !conflictCopy.isSymLink()) {
        SyncFileItemPtr conflictItem(new SyncFileItem);
        conflictItem->_file = conflictFileName;
        conflictItem->_type = ItemTypeFile;
        conflictItem->_direction = SyncFileItem::Up;
        conflictItem->_instruction = LODIX_INSTRUCTION_NEW;
        conflictItem->_modtime = conflictModTime;
        // A local version kept aside was written after discovery: its own size.
        conflictItem->_size = localVersion.isEmpty() ? item->_previousSize : FileSystem::getSize(conflictFilePath);
        emit newItem(conflictItem);
        composite->appendTask(conflictItem);
    }

    _followUpSyncNeeded = true;
    return true;
}

Optional<QString> FerrowPropagator::createCaseClashConflict(const SyncFileItemPtr &item,
    const QString &temporaryDownloadedFile)
{
    QString filename;
    if (item->_type == ItemTypeFile)
        filename = fullLocalPath(item->_file);
    else if (item->_type == ItemTypeVirtualFileDownload)
        filename = fullLocalPath(item->_file + syncOptions()._vfs->fileSuffix());

    const qint64 conflictModTime = FileSystem::getModTime(filename);
    if (conflictModTime <= 0)
        return tr("Impossible to get modification time for file in conflict %1").arg(filename);

    const QString conflictFileName =
        Utility::makeCaseClashConflictFileName(item->_file, Utility::qDateTimeFromTime_t(conflictModTime));
    const QString conflictFilePath = fullLocalPath(conflictFileName);

    emit touchedFile(filename);
    emit touchedFile(conflictFilePath);

    qCInfo(lcPropagator) << "rename from" << temporaryDownloadedFile << "to" << conflictFilePath;
    QString renameError;
    if (!FileSystem::rename(temporaryDownloadedFile, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(filename, FileSystem::LockMode::SharedRead))
            emit seenLockedFile(filename);
        return renameError;
    }
    FileSystem::setFileHidden(conflictFilePath, false);
    qCInfo(lcPropagator) << "Created case clash conflict file" << filename << "->" << conflictFilePath;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->destination().toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_syncJournal->getFileRecord(item->_journalPath, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _syncJournal->setCaseConflictRecord(conflictRecord);
    reportClientStatus(account(), ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
    _followUpSyncNeeded = true;
    return {};
}

bool FerrowPropagator::localFileNameClash(const QString &relativeFile)
{
    const QString file = _localRoot + relativeFile;
    if (file.isEmpty() || !Utility::fsCasePreserving())
        return false;
    // Only the stored name counts: the lookup reads no attributes (this runs
    // twice for every download).
    std::u16string storedName;
    if (!platform::storedEntryName(wideString(FileSystem::longWinPath(file)), &storedName))
        return false;
    const QString realFileName = QString::fromStdU16String(storedName);
    if (!file.endsWith(realFileName, Qt::CaseSensitive)) {
        qCWarning(lcPropagator) << "Detected case clash between" << file << "and" << realFileName;
        return true;
    }
    return false;
}

bool FerrowPropagator::hasCaseClashAccessibilityProblem(const QString &relativePath)
{
    const QString file = _localRoot + relativePath;
    WIN32_FIND_DATAW first;
    WIN32_FIND_DATAW next;
    const HANDLE handle = FindFirstFileW(wideString(FileSystem::longWinPath(file)), &first);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool result = false;
    if (FindNextFileW(handle, &next)) {
        const QString firstName = fromWide(first.cFileName);
        const QString secondName = fromWide(next.cFileName);
        if (firstName != secondName && firstName.compare(secondName, Qt::CaseInsensitive) == 0) {
            qCWarning(lcPropagator) << "Found two filepaths that only differ in case: " << firstName << secondName;
            result = true;
        }
    }
    FindClose(handle);
    return result;
}

qint64 FerrowPropagator::freeSpaceLimitBytes()
{
    static const qint64 value = envInteger("FERROW_FREE_SPACE_BYTES").value_or(1000LL * 1000 * 1000);
    return value;
}

qint64 FerrowPropagator::criticalFreeSpaceLimitBytes()
{
    static const qint64 value = std::max<qint64>(0,
        std::min(envInteger("FERROW_CRITICAL_FREE_SPACE_BYTES").value_or(512LL * 1000 * 1000), freeSpaceLimitBytes()));
    return value;
}

namespace {
    FerrowPropagator::DiskSpaceResult diskSpaceVerdict(qint64 freeBytes, qint64 committedBytes)
    {
        if (freeBytes < 0)
            return FerrowPropagator::SpaceSufficient;
        if (freeBytes < FerrowPropagator::criticalFreeSpaceLimitBytes())
            return FerrowPropagator::SpaceCritical;
        if (freeBytes - committedBytes < FerrowPropagator::freeSpaceLimitBytes())
            return FerrowPropagator::SpaceBelowLimit;
        return FerrowPropagator::SpaceSufficient;
    }
}

FerrowPropagator::DiskSpaceResult FerrowPropagator::diskSpaceCheck() const
{
    return diskSpaceVerdict(Utility::freeDiskSpace(_localRoot), _rootDirectoryJob ? _rootDirectoryJob->committedDiskSpace() : 0);
}

FerrowPropagator::DiskSpaceResult FerrowPropagator::diskSpaceFor(qint64 bytesToWrite)
{
    if (!_freeSpaceClock.isValid())
        _freeSpaceClock.start();
    if (_freeSpaceReading.coversAt(_freeSpaceClock.elapsed(), bytesToWrite, freeSpaceLimitBytes(), criticalFreeSpaceLimitBytes())) {
        _freeSpaceReading.claim(bytesToWrite);
        return SpaceSufficient;
    }
    const qint64 freeBytes = Utility::freeDiskSpace(_localRoot);
    // The running downloads (the asking one among them) are what the reading must still make room for.
    const qint64 committed = _rootDirectoryJob ? _rootDirectoryJob->committedDiskSpace() : 0;
    const DiskSpaceResult verdict = diskSpaceVerdict(freeBytes, committed);
    // Only a reading that let a download pass may serve the next ones; any refusal reads afresh.
    _freeSpaceReading = verdict == SpaceSufficient && freeBytes >= 0
        ? FreeSpaceReading::taken(freeBytes, _freeSpaceClock.elapsed(), committed)
        : FreeSpaceReading();
    return verdict;
}

Result<Vfs::ConvertToPlaceholderResult, QString> FerrowPropagator::staticUpdateMetadata(const SyncFileItem &item,
    const QString &localDir, Vfs *vfs, SyncJournalDb *journal, Vfs::UpdateMetadataTypes updateType, bool recordOnlyIfThere)
{
    const QString fsPath = localDir + item.destination();
    bool found = false;
    const auto record = item.toSyncJournalFileRecordWithInode(fsPath, &found);
    if (!found && recordOnlyIfThere) {
        // Nothing is recorded, and the folders above take no fresh ETags: the next run lists them again.
        journal->schedulePathForRemoteDiscovery(item.destination());
        return tr("%1 was moved or deleted during the sync; nothing was recorded").arg(QDir::toNativeSeparators(item.destination()));
    }
    const auto dbResult = journal->setFileRecord(record);
    if (!dbResult)
        return dbResult.error();
    const auto result = vfs->convertToPlaceholder(fsPath, item, QString(), updateType);
    if (!result)
        return result.error();
    if (*result == Vfs::ConvertToPlaceholderResult::Locked)
        return Vfs::ConvertToPlaceholderResult::Locked;
    return Vfs::ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> FerrowPropagator::updateMetadata(const SyncFileItem &item,
    Vfs::UpdateMetadataTypes updateType, bool recordOnlyIfThere)
{
    return staticUpdateMetadata(item, _localRoot, _options._vfs.data(), _syncJournal, updateType, recordOnlyIfThere);
}

// ---------------------------------------------------------------------------
// Poll clean-up

CleanupPollsJob::CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath,
    QSharedPointer<Vfs> vfs, QObject *parent)
    : QObject(parent)
    , _pollInfos(journal->getPollInfos())
    , _account(std::move(account))
    , _journal(journal)
    , _localPath(localPath)
    , _vfs(std::move(vfs))
{
}

CleanupPollsJob::~CleanupPollsJob() = default;

void CleanupPollsJob::start()
{
    if (_pollInfos.isEmpty()) {
        emit finished();
        deleteLater();
        return;
    }

    const SyncJournalDb::PollInfo info = _pollInfos.takeFirst();
    SyncFileItemPtr item(new SyncFileItem);
    item->_file = info._file;
    // Only files are uploaded, so only files are ever polled.
    item->_type = ItemTypeFile;
    item->_modtime = info._modtime;
    item->_size = info._fileSize;
    qCInfo(lcCleanupPolls) << "Polling the outcome of the earlier upload of" << item->_file;
    auto *job = new PollJob(_account, info._url, item, _journal, _localPath, this);
    connect(job, &PollJob::finishedSignal, this, &CleanupPollsJob::slotPollFinished);
    job->start();
}

void CleanupPollsJob::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    SOFT_ASSERT(job);
    if (!job) {
        return;
    }
    SyncFileItem &item = *job->_item;
    if (item._status == SyncFileItem::FatalError) {
        emit aborted(item.details()._errorString, ErrorCategory::GenericError);
        deleteLater();
        return;
    }
    if (item._status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item._file << item.details()._errorString;
    } else {
        VfsOff noVfs;
        Vfs *vfs = _vfs ? _vfs.data() : static_cast<Vfs *>(&noVfs);
        const auto result = FerrowPropagator::staticUpdateMetadata(item, _localPath, vfs, _journal, Vfs::AllMetadata);
        if (!result) {
            qCWarning(lcCleanupPolls) << "database error" << item._file << result.error();
            item._status = SyncFileItem::FatalError;
            item.editDetails()._errorString = tr("Error writing metadata to the database");
            emit aborted(item.details()._errorString, ErrorCategory::GenericError);
            deleteLater();
            return;
        }
        _journal->setUploadInfo(item._file, SyncJournalDb::UploadInfo());
        _journal->commit(QStringLiteral("poll clean-up"));
    }
    // Next record.
    start();
}

// ---------------------------------------------------------------------------
// Tree construction and job selection

PropagateItemJob *FerrowPropagator::createJob(const SyncFileItemPtr &item)
{
    if (item->isEmpty())
        return nullptr;
    const bool deleteExisting = item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE;

    if (isUploadOrDownloadInstruction(item->_instruction) && !item->isDirectory()
        && ManagedTransferController::instance()->isPaused(localPath(), item->_file)) {
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("This transfer is paused in Halvik Zizir Transfer Center.");
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        return new PropagateIgnoreJob(this, item);
    }

    switch (item->_instruction) {
    case LODIX_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down)
            return new PropagateLocalRemove(this, item);
        return new PropagateRemoteDelete(this, item);
    case LODIX_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up)
            return new PropagateRemoteMove(this, item);
        return new PropagateLocalRename(this, item);
    case LODIX_INSTRUCTION_NEW:
    case LODIX_INSTRUCTION_CONFLICT:
    case LODIX_INSTRUCTION_TYPE_CHANGE:
    case LODIX_INSTRUCTION_SYNC:
        if (item->isDirectory() && item->_instruction != LODIX_INSTRUCTION_SYNC) {
            if (item->_direction == SyncFileItem::Up) {
                auto *job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto *job = new PropagateLocalMkdir(this, item);
            job->setDeleteExistingFile(deleteExisting);
            return job;
        }
        if (item->_direction != SyncFileItem::Up) {
            // The download job is created here once the transfers exist.
            return createDownloadJob(item, deleteExisting);
        }
        if (backgroundUploadPermitted(_syncAccount, item->_size)) {
            if (!deleteExisting && isDelayedUploadItem(item)) {
                pushDelayedUploadTask(item);
                return nullptr;
            }
            return createUploadJob(item, deleteExisting).release();
        }
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("Background upload is paused by the Halvik Zizir metered-network policy. "
                                "User-requested downloads remain available.");
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        return new PropagateIgnoreJob(this, item);
    case LODIX_INSTRUCTION_IGNORE:
    case LODIX_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    case LODIX_INSTRUCTION_UPDATE_VFS_METADATA:
        return new PropagateVfsUpdateMetadataJob(this, item);
    case LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return new UpdateMigratedE2eeMetadataJob(this, item,
            fullRemotePath(item->_file.split(QLatin1Char('/')).first()), remotePath());
    default:
        return nullptr;
    }
}

PropagateItemJob *FerrowPropagator::createDownloadJob(const SyncFileItemPtr &item, bool deleteExisting)
{
    auto *job = new PropagateDownloadFile(this, item);
    job->setDeleteExistingFolder(deleteExisting);
    return job;
}

std::unique_ptr<PropagateItemJob> FerrowPropagator::createUploadJob(SyncFileItemPtr item, bool deleteExisting)
{
    std::unique_ptr<PropagateUploadFileCommon> job;
    if (item->_size > syncOptions()._initialChunkSize && account()->capabilities().chunkingNg()) {
        job = std::make_unique<PropagateUploadFileNG>(this, item);
    } else {
        job = std::make_unique<PropagateUploadFileV1>(this, item);
    }
    job->setDeleteExisting(deleteExisting);
    return job;
}

void FerrowPropagator::adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const SyncFileItemPtr &item = *it;
        if (!item->isDirectory() || item->_instruction != LODIX_INSTRUCTION_NEW || item->_direction != SyncFileItem::Up
            || item->_file == QLatin1String("/"))
            continue;
        const QStringList parts = item->_file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.first().isEmpty())
            continue;
        const QString topLevel = parts.first();

        auto topIt = it;
        bool found = false;
        for (; topIt != items.rend(); ++topIt) {
            if ((*topIt)->_file == topLevel) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        // Forward from the top-level folder up to the new folder itself.
        auto forward = std::prev(topIt.base());
        for (; forward != items.end(); ++forward) {
            const SyncFileItemPtr &candidate = *forward;
            if (candidate->_file == item->_file)
                break;
            if (candidate->isDirectory() && candidate->_instruction == LODIX_INSTRUCTION_REMOVE
                && candidate->_direction == SyncFileItem::Down
                && item->_file.startsWith(candidate->_file + QLatin1Char('/'))) {
                qCWarning(lcPropagator) << "WARNING: New directory to upload " << item->_file
                                        << "is in the removed directories tree " << candidate->_file
                                        << " This should not happen! But, we are going to reupload the entire folder structure.";
                candidate->_instruction = LODIX_INSTRUCTION_NEW;
                candidate->_direction = SyncFileItem::Up;
            }
        }
    }
}

void FerrowPropagator::start(SyncFileItemVector &&items)
{
    if (_syncJournal) {
        // Files moved into place without writing their folder through get no
        // record on disk before the folder is flushed.
        _syncJournal->setBeforeCommit(this, [this] { return _folderFlushes.flushAll(); });
        // A due batch waits while the file system is written through off the
        // main thread: the flush before its commit then no longer stalls the run.
        _syncJournal->setBatchReadiness(this, [this] { return _folderFlushes.readyWithoutWait(); });
    }
    _abortPending = false;

    // Nothing to filter in a run without items: asking the pattern (unset, it
    // is one that never compiles) would still compile it.
    const QRegularExpression fileRegex = _options.fileRegex();
    if (!items.empty() && fileRegex.isValid()) {
        QSet<QString> names;
        for (const auto &item : items) {
            if (fileRegex.match(item->_file).hasMatch()) {
                names.insert(item->_file);
                QString path = item->_file;
                qsizetype slash;
                while ((slash = path.lastIndexOf(QLatin1Char('/'))) > 0) {
                    path = path.left(slash);
                    names.insert(path);
                }
            }
        }
        items.erase(std::remove_if(items.begin(), items.end(),
                        [&names](const SyncFileItemPtr &item) { return !names.contains(item->_file); }),
            items.end());
    }

    adjustDeletedFoldersWithNewChildren(items);
    resetDelayedUploadTasks();
    _localMoves.clear();
    for (const auto &item : std::as_const(items)) {
        if (item->_direction != SyncFileItem::Up)
            continue;
        // A move skipped for its earlier error is as unfinished as one that fails in this run:
        // the folder it left must not go on the server while the server still holds it there.
        const bool skippedMove = item->_instruction == LODIX_INSTRUCTION_IGNORE && item->_status == SyncFileItem::BlacklistedError
            && item->destination() != item->_file;
        if (item->_instruction == LODIX_INSTRUCTION_RENAME || skippedMove || isHeldRemovalBelowMovedFolder(*item))
            _localMoves.append(item);
    }
    _encryptedFoldersMovedHere.clear();
    _encryptedFoldersOfRun = _encryptedFoldersOnServer;
    for (const auto &item : std::as_const(items)) {
        if (item->isDirectory() && item->isEncrypted())
            _encryptedFoldersOfRun.insert(item->destination());
        if (!item->isDirectory() || item->_direction != SyncFileItem::Up || !item->isEncrypted()
            || (item->_instruction != LODIX_INSTRUCTION_NEW && item->_instruction != LODIX_INSTRUCTION_ERROR
                && item->_status != SyncFileItem::BlacklistedError))
            continue;
        quint64 inode = item->_inode;
        if (inode == 0 && !FileSystem::getInode(fullLocalPath(item->_file), &inode))
            continue;
        if (inode != 0)
            _encryptedFoldersMovedHere.insert(inode, item);
    }
    if (!_encryptedFolderMovesToUndo.isEmpty()) {
        // A folder goes back only to a place the server still holds as it was (this run
        // removes it there, which the folder moved here holds back): moved back into a
        // place another device deleted or moved, it would be removed here by the next run.
        QSet<QString> removedOnServer;
        for (const auto &item : std::as_const(items)) {
            if (item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up && item->isDirectory())
                removedOnServer.insert(item->_file);
        }
        for (auto it = _encryptedFolderMovesToUndo.begin(); it != _encryptedFolderMovesToUndo.end();) {
            if (removedOnServer.contains(it.value()))
                ++it;
            else
                it = _encryptedFolderMovesToUndo.erase(it);
        }
    }

    _rootDirectoryJob.reset(new PropagateRootDirectory(this));
    DirectoryStack directories;
    directories.append(qMakePair(QString(), static_cast<PropagateDirectory *>(_rootDirectoryJob.get())));
    QList<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;
    // A removed folder inside a folder that a file replaces: its prefix and its job.
    QPair<QString, PropagateDirectory *> replacedFolderRemoval;

    for (const SyncFileItemPtr &item : std::as_const(items)) {
        if (!isSafeRelativePath(item->_file) || !isSafeRelativePath(item->details()._renameTarget)
            || !isSafeRelativePath(item->_journalPath)) {
            // Never touch anything outside the sync folder.
            qCWarning(lcPropagator) << "Refusing an item whose path leaves the sync folder" << item->_file
                                    << item->details()._renameTarget;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->_status = SyncFileItem::NormalError;
            item->editDetails()._errorString = tr("The path %1 is not a valid path inside the sync folder.").arg(item->destination());
            item->setDetail(&SyncFileItem::Details::_renameTarget, QString());
            directories.first().second->appendTask(item);
            continue;
        }
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            // This item is inside a folder that is removed anyway.
            PropagatorJob *front = directoriesToRemove.isEmpty() ? nullptr : directoriesToRemove.first();
            auto *delDirJob = qobject_cast<PropagateDirectory *>(front);
            if (auto *replacing = qobject_cast<PropagateFileReplacingFolder *>(front)) {
                // A folder that a file replaces: its removals run before the file takes its place,
                // so that nothing of the old folder stays behind in the journal or on disk.
                if (replacedFolderRemoval.second && item->_file.startsWith(replacedFolderRemoval.first)) {
                    delDirJob = replacedFolderRemoval.second;
                } else if (item->_instruction == LODIX_INSTRUCTION_REMOVE) {
                    if (item->isDirectory()) {
                        auto *dirJob = new PropagateDirectory(this, item);
                        replacing->appendRemoval(dirJob);
                        replacedFolderRemoval = qMakePair(item->_file + QLatin1Char('/'), dirJob);
                    } else {
                        replacing->appendRemovalTask(item);
                    }
                    continue;
                }
            }
            const auto isNewDirectory = item->isDirectory()
                && (item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE);

            if (item->_instruction == LODIX_INSTRUCTION_REMOVE || isNewDirectory) {
                if (delDirJob && item->_instruction == LODIX_INSTRUCTION_REMOVE
                    && item->_synchronizationOptions == SyncFileItem::SynchronizationOptions::MoveToClientTrashBin) {
                    qCInfo(lcPropagator) << "special handling for delete/new conflict" << item->_file;
                    delDirJob->willDeleteItemToClientTrashBin(item);
                }
                if (delDirJob) {
                    delDirJob->increaseAffectedCount();
                    if (item->_instruction == LODIX_INSTRUCTION_REMOVE)
                        delDirJob->willRemoveItemBelow(item);
                }
                continue;
            }
            if (item->_instruction == LODIX_INSTRUCTION_IGNORE)
                continue;
            if (item->_instruction != LODIX_INSTRUCTION_RENAME) {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                item->_instruction = LODIX_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.last().first))
            directories.removeLast();

        const QString previousRemovedDirectory = removedDirectory;
        if (item->isDirectory()) {
            startDirectoryPropagation(item, directories, directoriesToRemove, removedDirectory, items);
        } else if (!directories.last().second->_item->_isFileDropDetected) {
            startFilePropagation(item, directories, directoriesToRemove, removedDirectory, maybeConflictDirectory);
        }
        if (removedDirectory != previousRemovedDirectory)
            replacedFolderRemoval = {};
    }

    for (PropagatorJob *it : std::as_const(directoriesToRemove))
        _rootDirectoryJob->appendDirDeletionJob(it);

    connect(_rootDirectoryJob.get(), &PropagatorJob::finished, this, &FerrowPropagator::emitFinished);

    _scheduleQueued = false;
    scheduleNextJob();
}

void FerrowPropagator::startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items)
{
    auto directoryPropagationJob = new PropagateDirectory(this, item);

    if (item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
        // A local folder replaces what the server has: its content waits for the next run.
        const QString prefix = item->destination() + QLatin1Char('/');
        for (const auto &child : items) {
            if (child->destination().startsWith(prefix)) {
                child->_instruction = LODIX_INSTRUCTION_NONE;
                _followUpSyncNeeded = true;
            }
        }
    }

    if (item->_instruction == LODIX_INSTRUCTION_REMOVE) {
        // It runs at the end, after the folders above have written their records.
        keepFoldersAboveListed(*item);
        directoriesToRemove.prepend(directoryPropagationJob);
        removedDirectory = item->_file + QLatin1Char('/');
        for (auto &entry : directories) {
            if (entry.second->_item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA)
                entry.second->_item->_instruction = LODIX_INSTRUCTION_NONE;
        }
    } else {
        directories.last().second->appendJob(directoryPropagationJob);
    }
    directories.append(qMakePair(item->destination() + QLatin1Char('/'), directoryPropagationJob));

    if (item->_isFileDropDetected) {
        directoryPropagationJob->appendJob(new UpdateE2eeFolderMetadataJob(this, item, item->_file));
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        _followUpSyncNeeded = true;
    } else if (item->_e2eMetadataNeedsUpdate) {
        processE2eeMetadataMigration(item, directories);
    }
}

void FerrowPropagator::startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory)
{
    if (item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE) {
        // Type changes of files run with the deletions, at the end, after the removals planned
        // below the folder they replace (collected by start()).
        if (PropagateItemJob *job = createJob(item))
            directoriesToRemove.prepend(new PropagateFileReplacingFolder(this, job));
        keepFoldersAboveListed(*item);
        removedDirectory = item->_file + QLatin1Char('/');
    } else if (item->_direction == SyncFileItem::Down
        && (item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_SYNC)
        && item->_type == ItemTypeVirtualFile && _options._vfs && _options._vfs->mode() == Vfs::WindowsCfApi
        && !item->isEncrypted()) {
        addBulkPropagateDownloadItem(item, directories);
    } else {
        directories.last().second->appendTask(item);
    }

    if (item->_instruction == LODIX_INSTRUCTION_CONFLICT)
        maybeConflictDirectory = item->_file + QLatin1Char('/');
}

void FerrowPropagator::addBulkPropagateDownloadItem(const SyncFileItemPtr &item, DirectoryStack &directories)
{
    // All new online-only files of one folder share one placeholder job.
    PropagateDirectory *currentDirJob = directories.last().second;
    BulkPropagatorDownloadJob *bulkJob = nullptr;
    for (PropagatorJob *job : std::as_const(currentDirJob->_subJobs._jobsToDo)) {
        if ((bulkJob = qobject_cast<BulkPropagatorDownloadJob *>(job)))
            break;
    }
    if (!bulkJob) {
        bulkJob = new BulkPropagatorDownloadJob(this, currentDirJob);
        currentDirJob->appendJob(bulkJob);
    }
    bulkJob->addDownloadItem(item);
}

void FerrowPropagator::processE2eeMetadataMigration(const SyncFileItemPtr &item, DirectoryStack &directories)
{
    if (item->_e2eEncryptionServerCapability < EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0) {
        // Below version 2 the folder's own metadata is brought up to date.
        directories.last().second->appendJob(new UpdateE2eeFolderMetadataJob(this, item,
            item->details()._e2eMangledName.isEmpty() ? item->_file : item->details()._e2eMangledName));
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    // Version 2 metadata is migrated once per top-level folder, nested folders riding along.
    const QString topLevelFolder = item->_file.split(QLatin1Char('/')).first();
    PropagateDirectory *topLevelDirectory = nullptr;
    for (auto it = directories.crbegin(); it != directories.crend(); ++it) {
        if (it->first == topLevelFolder + QLatin1Char('/')) {
            topLevelDirectory = it->second;
            break;
        }
    }
    const SyncFileItemPtr topLevelItem = topLevelDirectory ? topLevelDirectory->_item : item;
    UpdateMigratedE2eeMetadataJob *existing = nullptr;
    if (topLevelDirectory) {
        for (PropagatorJob *job : std::as_const(topLevelDirectory->_subJobs._jobsToDo)) {
            if ((existing = qobject_cast<UpdateMigratedE2eeMetadataJob *>(job)))
                break;
        }
    }
    // Nested folders are re-encrypted by their names on the server: that is the key.
    const QString subJobKey = item->details()._e2eMangledName.isEmpty() ? item->_file : item->details()._e2eMangledName;
    if (existing) {
        if (item != topLevelItem)
            existing->addSubJobItem(subJobKey, item);
    } else {
        auto *job = new UpdateMigratedE2eeMetadataJob(this, topLevelItem, fullRemotePath(topLevelFolder), remotePath());
        if (item != topLevelItem)
            job->addSubJobItem(subJobKey, item);
        directories.last().second->appendJob(job);
    }
    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
}

}
