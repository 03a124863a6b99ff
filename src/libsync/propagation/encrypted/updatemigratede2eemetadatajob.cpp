/*
 * Runs a single UpdateE2eeFolderUsersMetadataJob as a step of the propagation and translates its
 * result into an item status. Items for the folders below must be added before the scheduler
 * reaches this job, because start() hands the collected hash to the child job and empties it. The
 * child adds the account's own user, with the account's certificate, to the folder. Its finished
 * signal ends this job: with a soft error when the lock is held elsewhere, a normal error for
 * another failure, or success once the new encryption status is on the item.
 */
#include "libsync/propagation/encrypted/updatemigratede2eemetadatajob.h"

#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/propagation/encrypted/updatee2eefolderusersmetadatajob.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcUpdateMigratedE2eeMetadataJob, "brimvale.sync.propagator.updatemigratede2eemetadatajob", QtInfoMsg)

UpdateMigratedE2eeMetadataJob::UpdateMigratedE2eeMetadataJob(FerrowPropagator *propagator, const SyncFileItemPtr &syncFileItem,
    const QString &fullRemotePath, const QString &folderRemotePath)
    : PropagateItemJob(propagator, syncFileItem)
    , _fullRemotePath(fullRemotePath)
    , _folderRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderRemotePath)))
{
}

bool UpdateMigratedE2eeMetadataJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    // The state changes before start() runs, so a repeated scheduling call cannot create a second
    // child job.
    if (_state == NotYetStarted) {
        _state = Running;
        start();
    }
    return true;
}

void UpdateMigratedE2eeMetadataJob::addSubJobItem(const QString &key, const SyncFileItemPtr &syncFileItem)
{
    _subJobItems.insert(key, syncFileItem);
}

void UpdateMigratedE2eeMetadataJob::start()
{
    auto *p = propagator();
    const auto account = p->account();
    auto *usersJob = new UpdateE2eeFolderUsersMetadataJob(account, p->_syncJournal, _folderRemotePath,
        UpdateE2eeFolderUsersMetadataJob::Add, _fullRemotePath, account->davUser(), account->displayName(),
        account->e2e()->getCertificate());
    usersJob->setParent(this);
    usersJob->setSubJobSyncItems(_subJobItems);
    _subJobItems.clear();
    connect(usersJob, &UpdateE2eeFolderUsersMetadataJob::finished, this, [this, usersJob](int code, const QString &message) {
        // The first result counts; a later finished signal from the child must not report the item
        // twice.
        if (_finishedEmitted)
            return;
        _finishedEmitted = true;
        if (code != 200 && usersJob->folderLockedElsewhere()) {
            // Nothing was written: the folder keeps its metadata as it is, and the next run
            // migrates it.
            qCInfo(lcUpdateMigratedE2eeMetadataJob) << "Not migrating the metadata of" << _item->_file << "now: its lock is held elsewhere";
            _item->setDetail(&SyncFileItem::Details::_errorString,
                tr("The encrypted folder %1 is locked by another device; its metadata is updated once that lock is let go.")
                    .arg(QDir::toNativeSeparators(_item->_file)));
            emit finished(SyncFileItem::SoftError);
            return;
        }
        if (code != 200) {
            qCWarning(lcUpdateMigratedE2eeMetadataJob) << "Migrating the metadata of" << _item->_file << "failed:" << code << message;
            _item->setDetail(&SyncFileItem::Details::_errorString, message);
            emit finished(SyncFileItem::NormalError);
            return;
        }
        // The child succeeded, so the status it reports holds for the server too, and both fields
        // of the item take it.
        const auto status = usersJob->encryptionStatus();
        _item->_e2eEncryptionStatus = status;
        _item->_e2eEncryptionStatusRemote = status;
        // A failed journal write is only logged: the server's metadata has changed by now, so the
        // item still counts as done.
        if (const auto result = propagator()->updateMetadata(*_item, Vfs::DatabaseMetadata); !result)
            qCWarning(lcUpdateMigratedE2eeMetadataJob) << "Could not write the record of" << _item->_file << result.error();
        emit finished(SyncFileItem::Success);
    });
    usersJob->start(false);
}

}
