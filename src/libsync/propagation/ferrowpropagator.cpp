// The propagator of one sync run: its services to the jobs, the scheduling of
// the job tree, the records that folder moves leave behind, pins after moves
// and uploads, progress, delayed uploads and the bulk-upload blacklist.
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/propagation/ferrowpropagator_p.h"

#include "common/filesystembase.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/network/transferlanes.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace FRW {

// The default level is info, so the debug messages below appear only when logging rules enable
// them for this category.
Q_LOGGING_CATEGORY(lcPropagator, "brimvale.sync.propagator", QtInfoMsg)

namespace {

// Walks up from the deepest folder above the path and replaces the first one found in the hash.
// With "a/b" mapped to "x", "a/b/c.txt" first tries "a/b" and becomes "x/c.txt". The full path
// itself is not looked up, so a renamed folder's own path changes only through a folder above it.
// Without a match the path comes back as it was.
QString renamedPathFrom(const QHash<QString, QString> &folders, const QString &original)
{
    int slashPos = int(original.size());
    // Each search begins one character before the last slash found. A slash at position 0 ends the
    // loop, as there is no folder name in front of it.
    while ((slashPos = int(original.lastIndexOf(QLatin1Char('/'), slashPos - 1))) > 0) {
        const auto it = folders.constFind(original.left(slashPos));
        if (it != folders.constEnd())
            return *it + original.mid(slashPos);
    }
    return original;
}

}

// The bulk-upload blacklist is kept as a reference, so the caller's set must outlive this object,
// and changes made during the run show up in it directly.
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
    // The list holds plain pointers to jobs of the tree, so it is emptied before the tree is
    // destroyed.
    _activeJobList.clear();
    _rootDirectoryJob.reset();
    if (_syncJournal) {
        // The journal may commit after this run: whatever it records then is on disk.
        _syncJournal->clearBatchReadiness(this);
        // When all folders could be flushed, the journal needs no hook of this run any more.
        // Otherwise the hook is replaced by one that owns a copy of the pending folders, since the
        // member it would use is about to go away.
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
    // The chunk size restarts from the configured initial value, dropping whatever size was
    // current.
    _currentChunkSize = options._initialChunkSize;
}

int FerrowPropagator::maximumActiveTransferJob() const
{
    if (_downloadRateLimit != 0 || _uploadRateLimit != 0 || _options._parallelNetworkJobs == 0) {
        // A rate limit is easiest to keep with one transfer at a time.
        return 1;
    }
    // Half of the parallel requests, rounded up and capped at three, go to ordinary transfers: 1
    // gives 1, 3 gives 2, and 6 or more gives 3.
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
    // The result does not fall below the hard limit, even where fewer small transfers are
    // configured.
    return std::max(hard, int(_options._parallelSmallTransfers));
}

// The job's type picks the policy: downloads and uploads are each measured by their own size rule.
// Other quick jobs, such as folder creations, do not count as lane transfers and so keep the run
// within the hard limit.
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

// With limits of 3 transfers, 6 hard and 20 small: five active jobs of which two are quick leave
// no room (5 is not below 3 + 2), but with three quick ones a sixth may start. At eight active,
// another starts only if all eight are small lane transfers, as 8 is below 3 + 8.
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
    // Below the transfer slots the answer is yes whatever the jobs are, which spares the walk over
    // the list.
    if (activeJobs < limits.transfers)
        return true;
    int quick = 0;
    int smallLane = 0;
    // A job stands in the list once per request, so one with two requests counts twice here, just
    // as it does in the number of active jobs it is compared with.
    for (PropagateItemJob *job : _activeJobList) {
        if (job->_state != PropagatorJob::Running || !job->isLikelyFinishedQuickly())
            continue;
        ++quick;
        // Lane transfers matter only beyond the hard limit. Where the small limit is no higher,
        // the rule has refused before it looks at this count, so the count may stay 0.
        if (limits.smallTransfers > limits.hard && isSmallLaneTransfer(job))
            ++smallLane;
    }
    return mayStartAnotherJob(activeJobs, quick, smallLane, limits);
}

void FerrowPropagator::scheduleNextJobImpl()
{
    // Cleared before any job starts, so that a request for scheduling made during this pass queues
    // another pass instead of being swallowed.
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
        // Nothing could be started, so the pass ends without queueing another; the next one comes
        // from a new call to scheduleNextJob().
        if (!_rootDirectoryJob->scheduleSelfOrChild())
            return;
    }
    // Reached only after the full number of starts, when there may be more to do.
    scheduleNextJob();
}

// Asks the job tree to stop and waits for its abortFinished signal, with a timer of five seconds
// as a fallback for jobs that do not answer. Without a tree the run ends at once. Further calls
// are ignored while an abort is pending.
void FerrowPropagator::abort()
{
    if (_abortPending)
        return;
    _abortPending = true;
    if (_rootDirectoryJob) {
        PropagateRootDirectory *root = _rootDirectoryJob.get();
        connect(root, &PropagatorJob::abortFinished, this, &FerrowPropagator::emitFinished);
        // The abort is called later from the event loop, by which time the root job may be gone.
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
    // The base job emits abortFinished only for an asynchronous abort, so after the synchronous
    // one the end of the run is reported from here.
    emitFinished(SyncFileItem::NormalError);
}

// Ends the run once: the normal end, an answered abort and the abort timer may each arrive here,
// but only the first commits and emits finished.
void FerrowPropagator::emitFinished(SyncFileItem::Status status)
{
    if (!_finishedSignalled && _syncJournal) {
        // This writes and deletes records, so it has to come before the commit for them to belong
        // to the run's last batch.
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

// Plain concatenation: the root already ends in a slash, so the path must be relative and have no
// leading one. "/Docs/" and "a/b.txt" give "/Docs/a/b.txt".
QString FerrowPropagator::fullRemotePath(const QString &tmp_file_name) const
{
    return _remoteRoot + tmp_file_name;
}

// The inverse of fullRemotePath(). The root is cut off by its length without a comparison, so the
// path must lie below it: with the root "/Docs/", "/Docs/a/b" becomes "a/b". With the root "/"
// only the leading slash goes.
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
    // The carried record goes first. If that fails, the one under the journal path is left in
    // place and the caller learns of the failure.
    if (carried != item._journalPath && !_syncJournal->deleteFileRecord(carried, recursively))
        return false;
    return _syncJournal->deleteFileRecord(item._journalPath, recursively);
}

void FerrowPropagator::keepFoldersAboveListed(const SyncFileItem &item)
{
    // Its place before and after a move, and where a folder renamed in this run carried it.
    const QStringList paths{item._file, item.details()._renameTarget, item._journalPath, adjustRenamedPath(item._journalPath)};
    // A set, because the four paths often name the same folder, which then needs scheduling only
    // once.
    QSet<QString> folders;
    for (const auto &path : paths) {
        if (path.isEmpty())
            continue;
        // A folder stands for itself, a file for its parent: "a/b/c.txt" gives "a/b". A file at
        // the top level gives an empty name and is skipped.
        const QString folder = item.isDirectory() ? path : path.section(QLatin1Char('/'), 0, -2);
        if (!folder.isEmpty())
            folders.insert(folder);
    }
    for (const auto &folder : std::as_const(folders))
        _syncJournal->schedulePathForRemoteDiscovery(folder);
}

void FerrowPropagator::settleRecordLeftByFolderMove(const SyncFileItem &item)
{
    // Only a file whose new path results purely from a renamed folder above it goes on. Folders,
    // the item of a rename itself and files that kept their path are left alone.
    if (item.isDirectory() || item._instruction == LODIX_INSTRUCTION_RENAME || item._journalPath.isEmpty()
        || item._journalPath == item._file || adjustRenamedPath(item._journalPath) != item._file)
        return;
    SyncJournalFileRecord left;
    SyncJournalFileRecord current;
    if (!_syncJournal->getFileRecord(item._journalPath, &left) || !left.isValid()
        || !_syncJournal->getFileRecord(item._file, &current))
        return;
    // No record at the new place means the job wrote none. The old one is carried over only if the
    // job failed; in the other cases it stays where it is.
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
    // By now the new place has a record, either the job's own or the one carried just above.
    // Deleting comes last, so that a failed write leaves the old record intact.
    if (!_syncJournal->deleteFileRecord(item._journalPath))
        qCWarning(lcPropagator) << "Could not delete the record left at" << item._journalPath;
}

// The order of the tests decides. A record kept for a move, or one whose entry is still at the old
// name, stays even if the new name has a record too. After that, a record at the new name makes
// the old one superfluous, encrypted or not. A plain file found only at the new name, without a
// record there, is carried.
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

// Say "a" was renamed to "c" in this run and the folder "a/b" moved to "z/b": its records may be
// under "a/b" and under "c/b", and both are returned. A place equal to the target is left out,
// since the records there are the current ones.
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
    // Records are touched only when the disk shows the move as done: the folder is at its new name
    // and nothing is at the old one.
    if (to.isEmpty() || !FileSystem::fileExists(fullLocalPath(to)) || FileSystem::fileExists(fullLocalPath(from)))
        return;
    // All records are collected before the first one is changed, the folder's own ahead of those
    // below it. If the listing fails, none of them is touched.
    std::vector<SyncJournalFileRecord> left;
    SyncJournalFileRecord own;
    if (_syncJournal->getFileRecord(from, &own) && own.isValid())
        left.push_back(own);
    if (!appendRecordsBelow(from, left)) {
        qCWarning(lcPropagator) << "Could not read the records left below" << from;
        return;
    }
    // Moves out of this folder that have not reached the server still need their records at the
    // old place, including everything below a moved folder.
    QSet<QString> kept;
    for (const auto &record : recordsOfUnfinishedMovesBelow(folder._journalPath))
        kept.insert(record.path());
    for (auto record : left) {
        const QString oldPath = record.path();
        // From "a/b" to "x", the record "a/b/c/d.txt" goes to "x/c/d.txt". For the folder's own
        // record the remainder is empty, which leaves "x".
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
        // The old record goes before the new one is written. If it cannot be deleted, nothing is
        // written, so the entry does not end up with records at both names.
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

// Returns the first such move, or a null pointer. Moves that stay inside the folder do not count.
// The slash in the prefix keeps "a/bc" from passing as something below "a/b".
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
        // The journal path is tried first, then the place a renamed folder carried it to. The
        // first place with a valid record is used, together with the records below it, and the
        // other is not looked at.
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

// Runs from emitFinished() when the status of each move is final for this run. With "a" renamed to
// "x" and the move of "a/c" out of it unfinished, the record "a/c" becomes "x/c", and so do the
// records below it.
void FerrowPropagator::carryUnfinishedMovesAlong()
{
    for (const auto &move : std::as_const(_localMoves)) {
        const QString from = move->_journalPath;
        const QString to = adjustRenamedPath(from);
        SyncJournalFileRecord record;
        SyncJournalFileRecord there;
        // Skipped are moves that succeeded, those with no renamed folder above them, those without
        // a record at the old place, and those whose carried place already has a record, which
        // must not be overwritten.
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
            // A failed delete skips the write through the short circuit, so the record stays at
            // its old place only.
            if (!_syncJournal->deleteFileRecord(oldPath) || !_syncJournal->setFileRecord(entry))
                qCWarning(lcPropagator) << "Could not carry the record of" << oldPath << "to" << entry.path();
        }
        // The folder that now holds the record is listed again by the next run: for "x/c" that is
        // "x".
        _syncJournal->schedulePathForRemoteDiscovery(to.section(QLatin1Char('/'), 0, -2));
    }
}

void FerrowPropagator::keepFileInFull(const QString &file)
{
    // Without virtual files every pin reads "always local".
    Vfs *vfs = _options._vfs.data();
    if (!vfs)
        return;
    // A pin that cannot be changed is only logged and does not affect the result of the upload.
    if (!vfs->clearOnlineOnlyPin(file))
        qCWarning(lcPropagator) << "Could not set pin state of" << file << "to unspecified";
}

void FerrowPropagator::settlePinAfterUpload(const SyncFileItem &item)
{
    if (item._instruction == LODIX_INSTRUCTION_NEW || item._instruction == LODIX_INSTRUCTION_TYPE_CHANGE) {
        keepFileInFull(item._file);
        return;
    }
    // An edited file keeps its pin; only the request for another run is noted here.
    if (isKeptOnlineOnly(*this, item._file))
        _followUpSyncNeeded = true;
}

// Builds a WebDAV condition tied to one resource: the resource's URL first, then the lock token
// that must hold for it. The token is passed without its opaquelocktoken scheme, which is added
// here.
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
    // The size limit is inclusive: a file of 102400 bytes can still be delayed, one of 102401
    // cannot. Blacklisted files are refused here as well and so take the ordinary upload.
    if (item->_direction != SyncFileItem::Up || item->_type != ItemTypeFile || item->isEncrypted()
        || (item->_instruction != LODIX_INSTRUCTION_NEW && item->_instruction != LODIX_INSTRUCTION_SYNC)
        || item->_size > smallFileSize() || isInBulkUploadBlackList(item->_file))
        return false;
    // A file carried along by its folder's move here goes with its folder: the batch goes
    // after the folder is done, which by then has dropped the file's record at the old place.
    if (!item->_journalPath.isEmpty() && item->_journalPath != item->_file)
        return false;
    SyncJournalFileRecord parent;
    // A file at the top level has an empty parent path, for which the journal is not asked.
    const QString parentPath = item->_file.contains(QLatin1Char('/')) ? item->_file.section(QLatin1Char('/'), 0, -2) : QString();
    if (_encryptedFoldersOfRun.contains(parentPath))
        return false;
    return parentPath.isEmpty() || !_syncJournal->getFileRecord(parentPath, &parent) || !parent.isE2eEncrypted();
}

void FerrowPropagator::pushDelayedUploadTask(SyncFileItemPtr item)
{
    _delayedUploads.push_back(std::move(item));
}

// Clears the flag along with the queue. While the flag is set, isDelayedUploadItem() turns every
// item down.
void FerrowPropagator::resetDelayedUploadTasks()
{
    _delayedUploadsScheduled = false;
    _delayedUploads.clear();
}

// The entry goes into the caller's set and so outlasts this propagator: the file stays out of bulk
// uploads until removeFromBulkUploadBlackList() or the set's owner takes it out.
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

}
