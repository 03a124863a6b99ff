/*
 * Turns the virtual files queued for one folder into placeholders with a single call to the
 * virtual-file layer, then settles the metadata and the read-only flag of each. Items have to be
 * queued through addDownloadItem before scheduleSelfOrChild, which runs the whole batch
 * synchronously through start. Name clashes are looked for in the full list before anything is
 * created, so a clash leaves the folder as it was. A failure while updating metadata stops the
 * batch at that item; the items behind it are reported as soft errors and a follow-up sync is
 * requested.
 */
#include "libsync/propagation/bulkpropagatordownloadjob.h"

#include "common/filesystembase.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcBulkPropagatorDownloadJob, "brimvale.sync.propagator.bulkdownload", QtInfoMsg)

namespace {
bool lacksWritePermission(const SyncFileItem &item)
{
    // A null permission set means nothing is known about the permissions and counts as writable,
    // so such a file is not made read only.
    return !item._remotePerm.isNull() && !item._remotePerm.hasPermission(RemotePermissions::Write);
}
}

BulkPropagatorDownloadJob::BulkPropagatorDownloadJob(FerrowPropagator *propagator, PropagateDirectory *parentDirJob)
    : PropagatorJob(propagator)
    , _parentDirJob(parentDirJob)
{
}

void BulkPropagatorDownloadJob::addDownloadItem(const SyncFileItemPtr &item)
{
    // Items of another type are logged and left out of the batch, because start() hands the whole
    // list to createPlaceholders without looking at the types again.
    if (item->isDirectory() || (item->_type != ItemTypeVirtualFile && item->_type != ItemTypeVirtualFileDehydration)) {
        qCWarning(lcBulkPropagatorDownloadJob) << "Failed to process bulk download for a non-virtual file" << item->_file;
        return;
    }
    _filesToDownload.append(item);
}

bool BulkPropagatorDownloadJob::scheduleSelfOrChild()
{
    if (_filesToDownload.isEmpty()) {
        return false;
    }
    // The batch runs to its end inside this call: start() emits finished before it returns, while
    // _state is still Running.
    _state = Running;
    start();
    _state = Finished;
    return false;
}

void BulkPropagatorDownloadJob::start()
{
    if (propagator()->_abortPending) {
        // This gives every queued item its result, so abortWithError is called with a null item
        // and just ends the job.
        reportNotCreated(0, nullptr, tr("Sync was aborted"));
        abortWithError({}, SyncFileItem::NormalError, {});
        return;
    }

    for (const auto &item : std::as_const(_filesToDownload)) {
        if (propagator()->localFileNameClash(item->_file)) {
            qCWarning(lcBulkPropagatorDownloadJob) << "File" << QDir::toNativeSeparators(item->_file)
                                                   << "can not be downloaded because of a local file name clash!";
            // The clashing item is excepted here because abortWithError reports it right after as
            // FileNameClash; otherwise it would be completed twice.
            reportNotCreated(0, item.data(),
                tr("Placeholder not created because of a local file name clash in the same folder"));
            abortWithError(item, SyncFileItem::FileNameClash,
                tr("File %1 can not be downloaded because of a local file name clash!")
                    .arg(QDir::toNativeSeparators(item->_file)));
            return;
        }
    }

    Vfs *vfs = propagator()->syncOptions()._vfs.data();
    // A missing layer is turned into a failed result, so it takes the same error path as a failed
    // call.
    const auto result = vfs ? vfs->createPlaceholders(_filesToDownload)
                            : Result<void, QString>(tr("No virtual-file layer is set up for this folder"));
    if (!result) {
        qCCritical(lcBulkPropagatorDownloadJob) << "Could not create placholders:" << result.error();
        for (const auto &item : std::as_const(_filesToDownload)) {
            item->_status = SyncFileItem::NormalError;
            item->editDetails()._errorString = tr("Could not create placeholder: %1").arg(result.error());
            emit propagator()->itemCompleted(item, ErrorCategory::GenericError);
        }
        abortWithError({}, SyncFileItem::NormalError, result.error());
        return;
    }

    for (qsizetype i = 0; i < _filesToDownload.size(); ++i) {
        const SyncFileItemPtr item = _filesToDownload.at(i);
        // When this fails, updateMetadata has already reported the rest and finished the job. With
        // five items and a failure at index 2, items 0 and 1 were completed as Success, 3 and 4
        // become soft errors, and 2 is completed last with its own error.
        if (!updateMetadata(item)) {
            return;
        }
        if (lacksWritePermission(*item)) {
            FileSystem::setFileReadOnly(propagator()->fullLocalPath(item->_file), true);
        }
        item->_status = SyncFileItem::Success;
        finalizeOneFile(item);
    }
    _filesToDownload.clear();
    done(SyncFileItem::Success);
}

void BulkPropagatorDownloadJob::finalizeOneFile(const SyncFileItemPtr &file)
{
    emit propagator()->itemCompleted(file, ErrorCategory::GenericError);
}

void BulkPropagatorDownloadJob::done(SyncFileItem::Status status)
{
    emit finished(status);
}

// Ends the job with the given status. With an item, the error and status are stored in it before
// itemCompleted is emitted, so listeners see the final values.
void BulkPropagatorDownloadJob::abortWithError(SyncFileItemPtr item, SyncFileItem::Status status, const QString &error)
{
    qCInfo(lcBulkPropagatorDownloadJob) << "finished with status" << status << error;
    abort(Synchronous);
    if (item) {
        item->setDetail(&SyncFileItem::Details::_errorString, error);
        item->_status = status;
        emit propagator()->itemCompleted(item, ErrorCategory::GenericError);
    }
    done(status);
}

void BulkPropagatorDownloadJob::reportNotCreated(qsizetype from, const SyncFileItem *except, const QString &error)
{
    // Every item handed to the job gets a result, also when the batch stops early.
    for (qsizetype i = from; i < _filesToDownload.size(); ++i) {
        const SyncFileItemPtr &item = _filesToDownload.at(i);
        if (item.data() == except) {
            continue;
        }
        item->_status = SyncFileItem::SoftError;
        item->setDetail(&SyncFileItem::Details::_errorString, error);
        emit propagator()->itemCompleted(item, ErrorCategory::GenericError);
    }
    // Set even when no item was left to report, so an early stop leads to another sync in any
    // case.
    propagator()->_followUpSyncNeeded = true;
}

bool BulkPropagatorDownloadJob::updateMetadata(const SyncFileItemPtr &item)
{
    const QString fullFileName = propagator()->fullLocalPath(item->_file);
    const auto result = propagator()->updateMetadata(*item, Vfs::AllMetadata);
    if (!result || *result == Vfs::ConvertToPlaceholderResult::Locked) {
        const qsizetype next = _filesToDownload.indexOf(item) + 1;
        if (!result) {
            item->editDetails()._errorString = tr("Error updating metadata: %1").arg(result.error());
        } else {
            item->editDetails()._errorString = tr("The file %1 is currently in use").arg(item->_file);
        }
        const QString error = item->details()._errorString;
        // A metadata error is fatal, while a file in use is a soft error.
        const auto status = !result ? SyncFileItem::FatalError : SyncFileItem::SoftError;
        // Reported before the failing item: its fatal status aborts the run.
        reportNotCreated(next, nullptr, tr("Placeholder metadata not updated because an earlier file of the folder failed"));
        abortWithError(item, status, error);
        return false;
    }
    propagator()->_syncJournal->commit(QStringLiteral("download file start2"), true);

    // A lock counts as the user's own if it is a user or token lock and its owner is this
    // account's user. A lock of another type makes the file read only even when the owner id
    // matches.
    const bool lockedBySomeoneElse = item->_locked == SyncFileItemEnums::LockStatus::LockedItem
        && !((item->details()._lockOwnerType == SyncFileItemEnums::LockOwnerType::UserLock
                 || item->details()._lockOwnerType == SyncFileItemEnums::LockOwnerType::TokenLock)
            && item->details()._lockOwnerId == propagator()->account()->davUser());
    if (lockedBySomeoneElse) {
        qCDebug(lcBulkPropagatorDownloadJob) << fullFileName << "file is locked: making it read only";
        FileSystem::setFileReadOnly(fullFileName, true);
    } else {
        const bool readOnly = lacksWritePermission(*item);
        qCDebug(lcBulkPropagatorDownloadJob) << fullFileName << "file is not locked: making it"
                                             << (readOnly ? "read only" : "read write");
        FileSystem::setFileReadOnlyWeak(fullFileName, readOnly);
    }
    return true;
}

}
