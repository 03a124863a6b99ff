// The jobs that run other jobs: the composite job, the directory and root
// directory jobs, and a file taking the place of a folder.
#include "libsync/propagation/ferrowpropagator.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/bulkpropagatorjob.h"
#include "libsync/propagation/propagatorjobs.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace FRW {

// Runs a sync as a tree of jobs in which a parent starts its children one at a time and ends only
// when they have all ended. Scheduling calls travel down through scheduleSelfOrChild, where true
// from a job ends the pass; results travel back up through the finished signal, whose slots drop
// the ended job and either finish the parent or ask the propagator for another pass. A folder runs
// its own job first, then its children, then its closing bookkeeping in the journal and on disk.
// The root adds two later stages: the held-back uploads, then the folder deletions. A file that
// replaces a folder waits in the same way for the removals.
Q_LOGGING_CATEGORY(lcDirectory, "brimvale.sync.propagator.directory", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRootDirectory, "brimvale.sync.propagator.root.directory", QtInfoMsg)

// ---------------------------------------------------------------------------
// PropagatorCompositeJob

PropagatorCompositeJob::PropagatorCompositeJob(FerrowPropagator *propagator)
    : PropagatorJob(propagator)
{
}

void PropagatorCompositeJob::appendJob(PropagatorJob *job)
{
    // The job learns its composite before it is queued, so that work it creates on its own behalf
    // can be placed beside it.
    job->setAssociatedComposite(this);
    _jobsToDo.append(job);
}

// Offers the call to the running jobs first, then takes one waiting job or task. A true result is
// passed up at once and ends the pass; false can mean that everything is started and still
// running, that a job must be waited for, or that the end has just been queued.
bool PropagatorCompositeJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted)
        _state = Running;

    // Ask the running jobs first: they may have children that can start.
    const auto runningJobs = _runningJobs;
    // The loop walks a copy because a job may end while it is being scheduled, and
    // slotSubJobFinished then removes it from _runningJobs.
    for (PropagatorJob *runningJob : runningJobs) {
        SOFT_ASSERT(runningJob->_state == Running);
        if (possiblyRunNextJob(runningJob))
            return true;
        // A running job that must be waited for blocks everything behind it, both later running
        // jobs and those still queued.
        if (runningJob->parallelism() == WaitForFinished)
            return false;
    }

    // Turn the next task into a job when no job is waiting.
    while (_jobsToDo.isEmpty() && !_tasksToDo.isEmpty()) {
        // Tasks become jobs one at a time, when they are due, so createJob sees the state the
        // earlier jobs have left. The loop goes past tasks that give no job until one does or the
        // list is empty.
        const SyncFileItemPtr nextTask = _tasksToDo.takeFirst();
        if (PropagateItemJob *job = propagator()->createJob(nextTask)) {
            appendJob(job);
            break;
        }
        // A small upload held back for the batch sent at the end has no job of its own here.
        const auto &heldBack = propagator()->delayedTasks();
        // createJob gives no job for an upload it has just held back, and such a task is then the
        // last one in the delayed list. Comparing with the back of that list tells it from a task
        // that really has nothing to do, which gets the warning.
        if (!heldBack.empty() && heldBack.back() == nextTask)
            continue;
        qCWarning(lcDirectory) << "Useless task found for file" << nextTask->destination() << "instruction"
                               << nextTask->_instruction;
    }

    if (!_jobsToDo.isEmpty()) {
        PropagatorJob *nextJob = _jobsToDo.takeFirst();
        // The job enters _runningJobs before it is started: if it ends during the call,
        // slotSubJobFinished must find it there, or it would stay in the list and the composite
        // would never be empty.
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
    // A running job comes through here again on later passes. Connecting only before its first
    // start keeps slotSubJobFinished from being called several times for one end.
    if (next->_state == NotYetStarted)
        connect(next, &PropagatorJob::finished, this, &PropagatorCompositeJob::slotSubJobFinished);
    return next->scheduleSelfOrChild();
}

void PropagatorCompositeJob::slotSubJobFinished(SyncFileItem::Status status)
{
    // sender() is set only while a signal is being delivered, so this slot must be reached through
    // the finished connection and not called directly.
    auto *subJob = static_cast<PropagatorJob *>(sender());
    SOFT_ASSERT(subJob);
    if (!subJob)
        return;

    // Only folder jobs and ignore jobs carry these two facts upwards. A folder's item holds what
    // its own children found, so a clash deep in the tree climbs one level with each folder that
    // ends. Once both flags are set there is nothing left to learn.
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

    // The job is still emitting its signal, so it may only be deleted once control is back in the
    // event loop. Its item was read above, while the job was certainly there.
    subJob->deleteLater();
    _runningJobs.removeAll(subJob);

    // The latest error wins and a later success does not clear it: SoftError, Success, NormalError
    // ends as NormalError. A conflict or an ignored file is not among these cases, so it leaves
    // the composite's result a success.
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

    // Here the end can come directly, since this is a job's signal and not the composite's own
    // scheduling pass. Otherwise the ended job has left room, and a new pass is asked for.
    if (_jobsToDo.isEmpty() && _tasksToDo.isEmpty() && _runningJobs.isEmpty()) {
        finalize();
    } else {
        propagator()->scheduleNextJob();
    }
}

// Ends the composite once. Several queued ends, or a queued one and one from slotSubJobFinished,
// may arrive for the same moment, and the state check lets only the first emit. The state is set
// before the signal because a receiver may look at it or, as the root does, set it back to
// Running.
void PropagatorCompositeJob::finalize()
{
    if (_state == Finished)
        return;
    _state = Finished;
    emit finished(_hasError == SyncFileItem::NoStatus ? SyncFileItem::Success : _hasError);
}

// The first running job that is not fully parallel decides for the whole composite. Jobs still
// queued have no say until they are started.
PropagatorJob::JobParallelism PropagatorCompositeJob::parallelism() const
{
    for (PropagatorJob *job : _runningJobs) {
        if (job->parallelism() != FullParallelism)
            return job->parallelism();
    }
    return FullParallelism;
}

// Counts the running jobs only: two of them needing 10 and 20 bytes give 30, and queued jobs add
// nothing yet.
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
        // The count is complete before the first abort call, because a job may answer from inside
        // that call. With three running jobs it goes 3, 2, 1, 0, and only the last answer emits
        // abortFinished; counting up inside the loop could reach 0 too early.
        _abortsCount = _runningJobs.size();
        const auto runningJobs = _runningJobs;
        for (PropagatorJob *j : runningJobs) {
            if (abortType == Asynchronous)
                connect(j, &PropagatorJob::abortFinished, this, &PropagatorCompositeJob::slotSubJobAbortFinished);
            j->abort(abortType);
        }
    } else if (abortType == Asynchronous) {
        // With nothing running no job will ever answer, so the composite does it itself; a caller
        // waiting for abortFinished would otherwise wait for good.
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
    // An item may need no job of its own, and then the children can start at once.
    if (_firstJob) {
        connect(_firstJob.get(), &PropagatorJob::finished, this, &PropagateDirectory::slotFirstJobFinished);
        // Jobs that the folder's own job creates on its behalf are put among the folder's
        // children.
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
    // qobject_cast gives null for a null pointer as well as for another type, so a folder without
    // a first job, or with one that is no local removal, is passed over.
    if (auto *remove = qobject_cast<PropagateLocalRemove *>(_firstJob.get()))
        remove->_trashBinPaths.insert(propagator()->fullLocalPath(item->_file));
}

void PropagateDirectory::willRemoveItemBelow(const SyncFileItemPtr &item)
{
    if (auto *remove = qobject_cast<PropagateLocalRemove *>(_firstJob.get()))
        remove->noteListedBelow(*item);
}

// Goes through the folder's stages in order: the provisional record, the first job, the children.
// A first job that is still there holds the children back; slotFirstJobFinished empties _firstJob,
// and that opens the way to _subJobs.
bool PropagateDirectory::scheduleSelfOrChild()
{
    if (_state == Finished) {
        qCDebug(lcDirectory) << "folder job finished" << _item->_file;
        return false;
    }
    if (_state == NotYetStarted) {
        _state = Running;
        // Must come before the first job and the children, which read the folder's record from the
        // journal.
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
    // The root's item is empty and has no record of its own, so it leaves here, as does every
    // instruction but a metadata update.
    if (!_item || _item->isEmpty() || !_item->isDirectory() || _item->_instruction != LODIX_INSTRUCTION_UPDATE_METADATA)
        return;
    auto p = propagator();
    SyncJournalFileRecord existing;
    if (!p->_syncJournal->getFileRecord(_item->destination(), &existing))
        return;
    // An item without a mangled name cannot contradict the record, so it counts as the same
    // object. Recorded "abc" against a listed "xyz" does not, and gets a provisional record.
    const bool sameObject = _item->details()._e2eMangledName.isEmpty() || existing.e2eMangledName() == _item->details()._e2eMangledName;
    if (existing.isValid() && sameObject && existing.isE2eEncrypted() == _item->isEncrypted())
        return;
    // A copy is changed, so that _item keeps its real ETag for the final record written in
    // slotSubJobsFinished.
    SyncFileItem provisional(*_item);
    provisional._etag = "_invalid_";
    const auto result = p->_syncJournal->setFileRecord(provisional.toSyncJournalFileRecordWithInode(p->fullLocalPath(_item->destination())));
    if (!result)
        qCWarning(lcDirectory) << "Could not record the folder new on both sides" << _item->destination() << result.error();
}

// Any limit below, whichever it is, becomes WaitForFinished for the folder as a whole, so its
// siblings wait until it has ended.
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
    // The folder's own job is stopped synchronously even in an asynchronous abort, which leaves
    // only the children's abortFinished to wait for. That signal is connected before the abort
    // call because an idle composite emits it from inside the call.
    if (_firstJob)
        _firstJob->abort(Synchronous);
    if (abortType == Asynchronous)
        connect(&_subJobs, &PropagatorJob::abortFinished, this, &PropagatorJob::abortFinished);
    _subJobs.abort(abortType);
}

void PropagateDirectory::slotFirstJobFinished(SyncFileItem::Status status)
{
    // Ownership is given up here because the job is still emitting. The null pointer it leaves is
    // also what lets scheduleSelfOrChild go on to the children.
    _firstJob.release()->deleteLater();

    // A restored or conflicting folder still stands in its place, so its children can run as after
    // a success.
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
    // The folder moved but something below it failed. The records under the old name cannot all be
    // dropped, so each is settled on its own; a first job that failed moved nothing and leaves
    // them alone.
    if (!_item->isEmpty() && status != SyncFileItem::Success && _firstJobWentThrough
        && _item->_instruction == LODIX_INSTRUCTION_RENAME && _item->_journalPath != _item->details()._renameTarget) {
        p->settleRecordsLeftByFolderMove(*_item);
    }
    if (!_item->isEmpty() && status == SyncFileItem::Success) {
        // The parent composite reads these flags from the item when this job ends, so they must be
        // set before finished is emitted.
        _item->_hasCaseClashChild = _item->_hasCaseClashChild || _subJobs._caseClashSeen;
        _item->_hasInvalidNameChild = _item->_hasInvalidNameChild || _subJobs._invalidCharacterSeen;

        if (_item->_instruction == LODIX_INSTRUCTION_RENAME && _item->_journalPath != _item->details()._renameTarget) {
            // The records of moves out of the folder still to come stay: the moves find them.
            const auto kept = p->recordsOfUnfinishedMovesBelow(_item->_journalPath);
            const QStringList oldPlaces = p->oldPlacesOfMovedFolder(*_item);
            // The order matters: the records still needed are read first, the old places are then
            // deleted with what lies below them, and only then are the kept records written back.
            // The second part runs only if every deletion succeeded.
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
            // Creating entries in a folder changes its modification time, so the server's time is
            // applied only now that the last child is done.
            FileSystem::setModTime(p->fullLocalPath(_item->destination()), _item->_modtime);
        }

        if (_item->_instruction == LODIX_INSTRUCTION_RENAME || _item->_instruction == LODIX_INSTRUCTION_NEW
            || _item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA) {
            // Permissions come after the children too, since a folder made read-only earlier would
            // refuse the entries they write. Permissions that are not known count as writable.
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
                // Both names are tried because the folder may stand at either: after a move from A
                // to B, A is gone and skipped and B is changed. An empty rename target is skipped
                // as well.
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

            // With such a child the final record is not written. A provisional record then stays
            // with its invalid ETag, and the folder is listed again.
            if (!_item->_hasCaseClashChild && !_item->_hasInvalidNameChild) {
                // A folder made here by this run: its item has no inode, the record its mkdir
                // wrote has. Moved or removed here since (the look-up finds nothing), it is not
                // recorded anew: that record stays, and the next run finds the folder by its
                // inode where it went. Recorded without one, the next run took it for removed
                // here and removed it on the server, with all it held there alone.
                const bool madeHere = _item->_instruction == LODIX_INSTRUCTION_NEW && _item->_direction == SyncFileItem::Down;
                const auto result = p->updateMetadata(*_item, Vfs::AllMetadata, madeHere);
                // Only a folder made by this run and no longer at its place gets the mild outcome,
                // a soft error and a follow-up sync. Any other failure to write the record is
                // fatal.
                if (!result && madeHere && !FileSystem::fileExists(p->fullLocalPath(_item->destination()))) {
                    qCInfo(lcDirectory) << "Folder moved or removed here during the run, left for the next one" << _item->_file;
                    p->_followUpSyncNeeded = true;
                    status = _item->_status = SyncFileItem::SoftError;
                    _item->editDetails()._errorString = result.error();
                } else if (!result) {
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
    // Comes last: on finished the parent reads the item and schedules this job's deletion.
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
    // Deletions wait in a composite of their own, which the root does not touch until _subJobs has
    // finished.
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
    // While uploads are held back, a true from below is not passed on; the root then answers false
    // until the other jobs have ended.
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
    // The batch is built from the held-back list before that list is cleared. Clearing it is what
    // makes the next slotSubJobsFinished go on to the deletions instead of coming back here.
    _subJobs.appendJob(new BulkPropagatorJob(propagator(), propagator()->delayedTasks()));
    propagator()->clearDelayedTasks();
    // _subJobs has already finished once, and a finished composite refuses to schedule. Setting it
    // back to Running lets the batch start and lets finalize emit a second time; an error from the
    // first round is still in _hasError and is reported again.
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
        // Two composites answer separately, and the shared flags let only the second answer emit.
        // If no deletion is running, _dirDeletionJobs answers from inside its abort call, so both
        // connections must exist before either abort.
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
        // Nothing is emitted yet, because the deletions are still to come. The error is kept for
        // slotDirDeletionJobsFinished, and the new pass finds _subJobs finished and starts them.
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
    // A fatal error ends the root here, so the deletions are never started.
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
    // An error of the deletions themselves goes first. If they succeed after a NormalError in the
    // earlier stage, the root still ends with NormalError.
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
    // Both connections are made here, once, because this job starts its two parts directly and not
    // through possiblyRunNextJob.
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

    // The file has to wait until the old folder's content is gone. With no removals queued, the
    // composite queues its own end, and slotRemovalsFinished asks for the pass that starts the
    // file.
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
    // A file job that has not started is left out, so that its limit does not hold up others
    // during the removals.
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
    // The file's job starts only after the removals have finished, so just one of the two can be
    // running, and only that one is aborted and answers.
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
    // Kept until the file's job ends, when the two results are joined.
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
    // The end was already reported, so the late result of the file's job is dropped.
    if (_state == Finished)
        return;
    switch (_removalsStatus) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        // A failed removal must not be hidden by a file that went through: SoftError and Success
        // give SoftError. An error of the file's own is kept, so SoftError and NormalError give
        // NormalError.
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

}
