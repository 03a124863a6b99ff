#include "libsync/propagation/propagateremotemove.h"

#include "common/filesystembase.h"
#include "libsync/account/account.h"
#include "libsync/propagation/ferrowpropagator_p.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QDir>
#include <algorithm>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkRequest>

namespace FRW {

Q_LOGGING_CATEGORY(lcMoveJob, "brimvale.sync.networkjob.move", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateRemoteMove, "brimvale.sync.propagator.remotemove", QtInfoMsg)

// ---------------------------------------------------------------------------
// MoveJob

MoveJob::MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _destination(destination)
{
}

MoveJob::MoveJob(AccountPtr account, const QUrl &url, const QString &destination,
    QMap<QByteArray, QByteArray> extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _destination(destination)
    , _url(url)
    , _extraHeaders(std::move(extraHeaders))
{
}

void MoveJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Destination", QUrl::toPercentEncoding(_destination, "/"));
    // A move must never silently replace what the server has at the target.
    req.setRawHeader("Overwrite", "F");
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    QNetworkReply *reply = _url.isValid() ? sendRequest("MOVE", _url, req) : sendRequest("MOVE", makeDavUrl(path()), req);
    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcMoveJob) << " Network error: " << reply->errorString();
    AbstractNetworkJob::start();
}

bool MoveJob::finished()
{
    qCInfo(lcMoveJob) << "MOVE of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal();
    return true;
}

// ---------------------------------------------------------------------------
// PropagateRemoteMove

void PropagateRemoteMove::start()
{
    auto p = propagator();
    if (p->_abortPending)
        return;

    const QString origin = p->adjustRenamedPath(_item->_file);
    qCInfo(lcPropagateRemoteMove) << origin << _item->details()._renameTarget;

    if (origin == _item->details()._renameTarget) {
        // A parent folder's move already carried the item to its place.
        _carriedByFolderMove = true;
        if (!_item->details()._e2eMangledName.isEmpty()) {
            const QString parentPath = parentPathOf(_item->_file);
            SyncJournalFileRecord parentRec;
            if (!p->_syncJournal->getFileRecord(parentPath, &parentRec)) {
                done(SyncFileItem::NormalError, QString(), ErrorCategory::GenericError);
                return;
            }
            const QString remoteParentPath = parentRec._e2eMangledName.isEmpty() ? parentPath : parentRec.e2eMangledName();
            const auto slash = _item->details()._e2eMangledName.lastIndexOf(QLatin1Char('/'));
            const QString baseName = slash < 0 ? QString() : _item->details()._e2eMangledName.mid(slash + 1);
            if (!baseName.isEmpty())
                _item->editDetails()._e2eMangledName = remoteParentPath + QLatin1Char('/') + baseName;
        }
        finalize();
        return;
    }

    QString remoteSource = p->fullRemotePath(origin);
    QString remoteDestination = QDir::cleanPath(
        p->account()->davUrl().path(QUrl::FullyDecoded) + p->fullRemotePath(_item->details()._renameTarget));

    const auto &vfs = p->syncOptions()._vfs;
    if (vfs && vfs->mode() == Vfs::WithSuffix && _item->_type != ItemTypeDirectory) {
        const QString suffix = vfs->fileSuffix();
        if (remoteSource.endsWith(suffix))
            remoteSource.chop(suffix.size());
        if (remoteDestination.endsWith(suffix))
            remoteDestination.chop(suffix.size());

        const QString folderTarget = _item->details()._renameTarget;
        QString folderTargetAlt = folderTarget;
        if (_item->_type == ItemTypeFile)
            folderTargetAlt = folderTarget + suffix;
        else if (_item->_type == ItemTypeVirtualFile)
            folderTargetAlt = folderTarget.chopped(std::min(folderTarget.size(), suffix.size()));

        const QString localTarget = p->fullLocalPath(folderTarget);
        const QString localTargetAlt = p->fullLocalPath(folderTargetAlt);
        if (!FileSystem::fileExists(localTarget) && FileSystem::fileExists(localTargetAlt)) {
            QString error;
            emit p->touchedFile(localTargetAlt);
            emit p->touchedFile(localTarget);
            // A file saved at the target since it was found free is the user's: the move
            // leaves it be and waits for a run that sees it.
            if (!FileSystem::uncheckedRenameReplace(localTargetAlt, localTarget, &error, FileSystem::RenameFlush::WriteThrough,
                    FileSystem::RenameTarget::MustBeAbsent)) {
                const bool targetAppeared = FileSystem::fileExists(localTarget);
                if (targetAppeared)
                    p->_followUpSyncNeeded = true;
                done(targetAppeared ? SyncFileItem::SoftError : SyncFileItem::NormalError,
                    tr("Could not rename %1 to %2, error: %3").arg(folderTargetAlt, folderTarget, error),
                    ErrorCategory::GenericError);
                return;
            }
            qCInfo(lcPropagateRemoteMove) << "Suffix vfs required local rename of" << folderTargetAlt << "to"
                                          << folderTarget;
        }
    }

    qCDebug(lcPropagateRemoteMove) << remoteSource << remoteDestination;
    _job = new MoveJob(p->account(), remoteSource, remoteDestination, this);
    connect(_job.data(), &MoveJob::finishedSignal, this, &PropagateRemoteMove::slotMoveJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteMove::abort(PropagatorJob::AbortType abortType)
{
    abortRequest(_job, abortType);
}

void PropagateRemoteMove::slotMoveJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!_job)
        return;

    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = takeAnswerDetails(_job);

    if (err != QNetworkReply::NoError) {
        const auto status = classifyNetworkError(err, httpStatus, &p->_followUpSyncNeeded);

        // Put the local entry back under its old name, so that the next run
        // sees the same rename again. A folder above that this run renamed here
        // carried that name along: the entry goes back below the folder's new
        // name, the place the server still has it, since the old one is gone here.
        const QString originPath = p->adjustRenamedPath(_item->_file);
        const QString target = p->fullLocalPath(_item->details()._renameTarget);
        const QString origin = p->fullLocalPath(originPath);
        bool restored = false;
        {
            FileSystem::FilePermissionsRestore guard(QFileInfo(origin).absolutePath(),
                FileSystem::FolderPermissions::ReadWrite);
            emit p->touchedFile(target);
            emit p->touchedFile(origin);
            restored = FileSystem::rename(target, origin);
        }
        if (restored) {
            qCWarning(lcPropagateRemoteMove) << "Could not MOVE file" << origin << " to" << target << " with error:"
                                             << _job->errorString() << " and successfully restored it.";
            SyncFileItem restoredItem(*_item);
            restoredItem.setDetail(&SyncFileItem::Details::_renameTarget, originPath);
            // The entry is back where the journal knows it: its record keeps what it said
            // of the server's file. The item was built from the local entry, whose size
            // is that of a placeholder when the entry is one.
            SyncJournalFileRecord oldRecord;
            const bool recordAtOrigin = p->_syncJournal->getFileRecord(originPath, &oldRecord) && oldRecord.isValid();
            if (!recordAtOrigin && originPath != _item->_journalPath) {
                // The folder above went without its records: the next run finds the entry
                // by its old record and sees the same rename again.
                done(status, _job->errorString(), ErrorCategory::GenericError);
                return;
            }
            if (recordAtOrigin) {
                keepServerFacts(restoredItem, oldRecord);
            }
            const auto result = p->updateMetadata(restoredItem);
            if (!result) {
                done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                    ErrorCategory::GenericError);
                return;
            }
            if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
                done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
                    ErrorCategory::GenericError);
                return;
            }
        } else {
            qCWarning(lcPropagateRemoteMove) << "Could not MOVE file" << origin << " to" << target << " with error:"
                                             << _job->errorString() << " and failed to restore it !";
        }
        done(status, _job->errorString(), ErrorCategory::GenericError);
        return;
    }

    if (httpStatus != 201) {
        done(SyncFileItem::NormalError, unexpectedStatusText(_job, 201), ErrorCategory::GenericError);
        return;
    }
    finalize();
}

void PropagateRemoteMove::finalize()
{
    auto p = propagator();
    SyncJournalFileRecord oldRecord;
    if (!p->_syncJournal->getFileRecord(_item->_journalPath, &oldRecord)) {
        qCWarning(lcPropagateRemoteMove) << "Could not get file from local DB" << _item->_journalPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(_item->_journalPath),
            ErrorCategory::GenericError);
        return;
    }
    // Below a folder the server moved, whose move was carried out here earlier in this run, the
    // record went along with the folder: it is found (and must go) under the folder's new name,
    // also when a folder between them was moved here (the item then names its new place).
    QString oldRecordPath = _item->_journalPath;
    for (const QString &carried : {_item->_file, p->adjustRenamedPath(_item->_journalPath)}) {
        if (oldRecord.isValid() || carried.isEmpty() || carried == _item->_journalPath) {
            continue;
        }
        SyncJournalFileRecord moved;
        if (p->_syncJournal->getFileRecord(carried, &moved) && moved.isValid() && moved._fileId == _item->_fileId) {
            oldRecord = moved;
            oldRecordPath = carried;
        }
    }
    auto &vfs = p->syncOptions()._vfs;
    // A moved entry keeps the pin it had where it was. One carried along by its folder keeps
    // its own pin, which the folder's move took along, and inherits the folder's otherwise:
    // the pin it inherited at the old place (once the folder's pin went from there, that of
    // a folder above) would override what the user set on it or on the folder.
    const auto pinState = _carriedByFolderMove ? Optional<PinState>() : vfs->pinState(_item->_journalPath);
    QList<QPair<QByteArray, PinState>> pinsBelow;
    if (_item->isDirectory() && !_carriedByFolderMove) {
        pinsBelow = p->_syncJournal->internalPinStates().explicitBelow(_item->_journalPath.toUtf8());
    }

    const QString targetFile = p->fullLocalPath(_item->details()._renameTarget);
    const bool targetExists = FileSystem::fileExists(targetFile);
    if (targetExists) {
        if (!p->_syncJournal->deleteFileRecord(_item->_journalPath)
            || (oldRecordPath != _item->_journalPath && !p->_syncJournal->deleteFileRecord(oldRecordPath))) {
            qCWarning(lcPropagateRemoteMove) << "could not delete file from local DB" << oldRecordPath;
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(oldRecordPath),
                ErrorCategory::GenericError);
            return;
        }
        if (!vfs->setPinState(_item->_journalPath, PinState::Inherited))
            qCWarning(lcPropagateRemoteMove) << "Could not set pin state of" << _item->_journalPath << "to inherited";
    }

    SyncFileItem newItem(*_item);
    newItem._locked = SyncFileItemEnums::LockStatus::UnlockedItem;
    newItem.setDetail(&SyncFileItem::Details::_lockToken, QString());
    // A placeholder carried along by its folder's move, whose file the server changed
    // meanwhile: it stands for the new version now (its record tells that version's size and
    // checksum), and carries that version's time as every placeholder does (a later move of it
    // is known by it).
    const bool placeholderOfNewVersion = newItem._type == ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WithSuffix
        && oldRecord.isValid() && newItem._etag != oldRecord._etag;
    if (oldRecord.isValid() && !placeholderOfNewVersion) {
        keepServerFacts(newItem, oldRecord);
    }
    // In the other modes such a placeholder is moved only: it keeps the size and time of the
    // version it showed, and its record that version's ETag. Given the new version's ETag, its
    // record said this device had a version it never had, and a deletion of the placeholder here
    // removed that version on the server; so the next run sees the server's change, and brings
    // the file back if it is deleted here meanwhile. The folders above it are listed then (a
    // folder carried along would otherwise store the server's ETag that covers the change).
    if (oldRecord.isValid() && !placeholderOfNewVersion && newItem._type == ItemTypeVirtualFile && newItem._etag != oldRecord._etag) {
        qCInfo(lcPropagateRemoteMove) << "Placeholder moved along while its file changed on the server; the change comes next run"
                                      << newItem._file;
        newItem._etag = oldRecord._etag;
        newItem._modtime = oldRecord._modtime;
        p->_syncJournal->schedulePathForRemoteDiscovery(newItem.details()._renameTarget);
        p->_followUpSyncNeeded = true;
    }
    if (newItem.isDirectory()) {
        // The folder's ETag is stored once all its children are done: a run that ends before
        // (killed, say) lists the folder again, and what the server added to it still comes.
        newItem._etag = "_invalid_";
    }
    // So does a placeholder whose time a crash took back (its record kept its file's): the
    // time goes with the record again.
    const bool suffixPlaceholder = newItem._type == ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WithSuffix;
    if (suffixPlaceholder && targetExists && FileSystem::getModTime(targetFile) != newItem._modtime) {
        FileSystem::setModTime(targetFile, newItem._modtime);
    }
    // The record names the entry at its new place here: one moved or deleted here meanwhile (the
    // look-up finds nothing) is not recorded, or the next run would take it for deleted here and
    // delete it on the server. The server's entry then comes back by the next run.
    const auto result = p->updateMetadata(newItem, Vfs::AllMetadata, true);
    if (!result) {
        if (FileSystem::fileExists(targetFile)) {
            done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                ErrorCategory::GenericError);
            return;
        }
        p->_followUpSyncNeeded = true;
    } else if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(newItem._file),
            ErrorCategory::GenericError);
        return;
    }

    if (pinState && *pinState != PinState::Inherited && !vfs->setPinState(_item->details()._renameTarget, *pinState)
        && targetExists) {
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }
    for (const auto &pin : std::as_const(pinsBelow)) {
        const QString moved = _item->details()._renameTarget + QLatin1Char('/') + QString::fromUtf8(pin.first);
        if (!vfs->setPinState(moved, pin.second) && targetExists) {
            done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
            return;
        }
    }

    if (_item->isDirectory()) {
        p->_renamedFolders.insert(_item->_file, _item->details()._renameTarget);
        if (!adjustSelectiveSync(p->_syncJournal, _item->_file, _item->details()._renameTarget)) {
            done(SyncFileItem::FatalError, tr("Error writing metadata to the database"), ErrorCategory::GenericError);
            return;
        }
    }

    settlePinAfterMove(*p, *_item);
    p->_syncJournal->commitBatched(QStringLiteral("Remote Rename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

void PropagateRemoteMove::keepServerFacts(SyncFileItem &item, const SyncJournalFileRecord &record)
{
    item._checksumHeader = record._checksumHeader;
    if (item._size != record._fileSize) {
        qCWarning(lcPropagateRemoteMove) << "File sizes differ on server vs sync journal: " << item._size << record._fileSize;
        item._size = record._fileSize;
    }
}

bool PropagateRemoteMove::adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_)
{
    bool ok = false;
    QStringList list = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok)
        return false;
    const QString from = from_ + QLatin1Char('/');
    const QString to = to_ + QLatin1Char('/');
    bool changed = false;
    for (auto &entry : list) {
        if (entry.startsWith(from)) {
            entry.replace(0, from.size(), to);
            changed = true;
        }
    }
    if (changed)
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, list);
    return true;
}

}
