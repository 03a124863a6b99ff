// The poll clean-up before a run: the outcome of earlier runs' asynchronous
// uploads collected from the server and written to the journal.
#include "libsync/propagation/ferrowpropagator.h"

#include "common/asserts.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

// Messages from info level upwards are shown by default, so each poll leaves a line in the log.
Q_LOGGING_CATEGORY(lcCleanupPolls, "brimvale.sync.propagator.cleanuppolls", QtInfoMsg)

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

// Handles one record per call; slotPollFinished() calls it again, so uploads are polled one after
// the other. The list was read in the constructor, so later records are not seen.
void CleanupPollsJob::start()
{
    if (_pollInfos.isEmpty()) {
        emit finished();
        deleteLater();
        return;
    }

    // Taken off the list before the poll, so a record that fails is not polled again by this
    // object.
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
    // sender() is set only while a signal is being delivered, so this slot must not be called
    // directly.
    auto *job = qobject_cast<PollJob *>(sender());
    SOFT_ASSERT(job);
    if (!job) {
        return;
    }
    SyncFileItem &item = *job->_item;
    // A fatal error ends the clean-up with the remaining records unpolled. Other errors are logged
    // and the next record follows.
    if (item._status == SyncFileItem::FatalError) {
        emit aborted(item.details()._errorString, ErrorCategory::GenericError);
        deleteLater();
        return;
    }
    if (item._status != SyncFileItem::Success) {
        qCWarning(lcCleanupPolls) << "There was an error with file " << item._file << item.details()._errorString;
    } else {
        // Stands in when no Vfs was given. It lives on the stack, just long enough for the call
        // below.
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
        // Reset only after the metadata is written: a failure above returns first and leaves the
        // upload info as it was. The commit follows both changes.
        _journal->setUploadInfo(item._file, SyncJournalDb::UploadInfo());
        _journal->commit(QStringLiteral("poll clean-up"));
    }
    // Next record.
    start();
}

}
