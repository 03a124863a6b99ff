/*
 * Runs one edit request as a chain of asynchronous steps. startSetup picks the folder and derives
 * paths relative to it, and a PROPFIND on the parent directory fills _fileParentItem unless the
 * file lies at the folder's root. startEditLocally first ends a running sync, then the file is
 * synced if the journal calls for it. processLocalItem asks for a lock where the server offers
 * one, and openFile launches the file from a pool thread. Signals of the folder, its engine and
 * the account move the chain on, while _waitTimer bounds the waits.
 */
#include "gui/editlocally/editlocallyjob.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "gui/editlocally/editlocallyfeedback.h"
#include "gui/editlocally/editlocallyfolders.h"
#include "gui/editlocally/editlocallymanager.h"
#include "gui/folders/folder.h"
#include "gui/guiutility.h"
#include "libsync/account/capabilities.h"
#include "libsync/engine/syncengine.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcEditLocallyJob, "brimvale.gui.editlocallyjob", QtInfoMsg)

namespace {
    std::chrono::milliseconds &waitLimitValue()
    {
        // One limit shared by all jobs. A change reaches a job at its next startWaiting; a timer
        // already running keeps its old interval.
        static std::chrono::milliseconds limit = std::chrono::minutes(10);
        return limit;
    }

    QString remotePrefix(const Folder *folder)
    {
        // "Documents/" for "/Documents"; empty for the root.
        const QString trailing = folder->remotePathTrailingSlash();
        return trailing == QLatin1String("/") ? QString() : trailing.mid(1);
    }

    bool isInside(const QString &path, const QString &root)
    {
        // The slash is part of the comparison, so "/home/u/Sync2/a" is not inside "/home/u/Sync".
        // A root given without a trailing slash is not inside itself either.
        return path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
    }

}

std::chrono::milliseconds EditLocallyJob::waitLimit()
{
    return waitLimitValue();
}

void EditLocallyJob::setWaitLimit(std::chrono::milliseconds limit)
{
    waitLimitValue() = limit;
}

EditLocallyJob::EditLocallyJob(const AccountStatePtr &accountState, const QString &relPath, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
{
    // Queued, so an error raised through this signal is shown from a later turn of the event loop,
    // after the emitting method has returned.
    connect(this, &EditLocallyJob::callShowError, this, &EditLocallyJob::showError, Qt::QueuedConnection);
    _waitTimer.setSingleShot(true);
    connect(&_waitTimer, &QTimer::timeout, this, [this] {
        // The cast rounds down: 90 seconds give 1 minute, and 30 seconds give 0, which selects the
        // text without a number.
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(waitLimit()).count();
        qCWarning(lcEditLocallyJob) << "Gave up waiting for the file to be synced or locked:" << _relPath;
        showError(tr("Could not start editing locally."),
            minutes > 0 ? tr("Timed out after %1 minutes waiting for the file to be synced or locked.", nullptr, minutes).arg(minutes)
                        : tr("Timed out waiting for the file to be synced or locked."));
    });
}

EditLocallyJob::~EditLocallyJob()
{
    // Qt would cut these connections in the QObject destructor, but by then the members of this
    // class are gone. Here they go while the members still exist.
    disconnectFolderSignals();
    for (const auto &connection : std::as_const(_syncConnections)) {
        disconnect(connection);
    }
    disconnect(_syncFinishedConnection);
}

void EditLocallyJob::startWaiting()
{
    // Starting a running timer restarts it, so each wait gets the full limit instead of sharing
    // one limit across the whole job.
    _waitTimer.start(waitLimit());
}

void EditLocallyJob::stopWaiting()
{
    _waitTimer.stop();
}

void EditLocallyJob::startSetup()
{
    if (_relPath.isEmpty() || !_accountState) {
        qCWarning(lcEditLocallyJob) << "Could not start setup."
                                    << "relPath:" << _relPath << "accountState:" << bool(_accountState);
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    // "Documents/work/a.txt" gives "a.txt"; a path without a slash is its own last part.
    _fileName = _relPath.split(QLatin1Char('/')).last();
    EditLocallyFeedback::instance()->openLoadingWindow(_fileName);
    findAfolderAndConstructPaths();
}

// Order matters: the first suitable folder wins. A folder that excludes the path is passed over
// and the search goes on, so a later folder holding the same path can still be returned. Null
// means that no folder fits.
Folder *EditLocallyJob::folderForRemotePath(const QList<Folder *> &folders, const QString &relPath, const QString &userId)
{
    if (relPath.isEmpty()) {
        return nullptr;
    }
    // A path without any slash, such as "a.txt", lies in the account's root, so only a folder that
    // syncs "/" can hold it.
    const bool inRoot = relPath.split(QLatin1Char('/')).size() == 1;
    const QString withSlash = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    for (Folder *folder : folders) {
        // The list may mix folders of several accounts, and the same remote path can exist in more
        // than one of them.
        if (!folder->accountState() || !folder->accountState()->account()
            || folder->accountState()->account()->userIdAtHostWithPort() != userId) {
            continue;
        }
        const QString remote = folder->remotePath();
        const bool isRoot = remote == QLatin1String("/");
        if (inRoot) {
            if (isRoot) {
                return folder;
            }
            continue;
        }
        // "/Doc" holds "/Doc/x", never "/Documents/x".
        if (!isRoot && !withSlash.startsWith(remote + QLatin1Char('/'))) {
            continue;
        }
        // The exclusion list holds paths below the folder's root.
        const QString inFolder = isRoot ? withSlash.mid(1) : withSlash.mid(remote.size() + 1);
        bool ok = false;
        const QStringList excluded = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // Entries match as plain prefixes. With the folder "/Doc" and the path "Doc/a/x.txt",
        // inFolder is "a/x.txt", and an entry "a/" excludes it. Empty entries are skipped because
        // every string starts with an empty one.
        const bool isExcluded = std::any_of(excluded.cbegin(), excluded.cend(), [&inFolder](const QString &entry) {
            return !entry.isEmpty() && inFolder.startsWith(entry);
        });
        if (!isExcluded) {
            return folder;
        }
    }
    return nullptr;
}

void EditLocallyJob::findAfolderAndConstructPaths()
{
    const QString notFound = tr("Could not find a file for local editing. Make sure it is not excluded via selective sync.");
    _folderForFile = folderForRemotePath(EditLocallyFolders::instance()->folders(), _relPath, _accountState->account()->userIdAtHostWithPort());
    if (!_folderForFile) {
        showError(notFound, _relPath);
        return;
    }
    // The parent path is cut from this result, so this step comes first. For the folder
    // "/Documents" and "Documents/work/a.txt" they are "work/a.txt" and "work"; for a folder at
    // "/" they are "Documents/work/a.txt" and "Documents/work".
    _relativePathToRemoteRoot = buildPathInFolder();
    if (_relativePathToRemoteRoot.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "_relativePathToRemoteRoot is empty for" << _relPath;
        showError(notFound, _relPath);
        return;
    }
    _parentPathInFolder = buildParentPathInFolder();
    if (_parentPathInFolder.isEmpty()) {
        showError(notFound, _relPath);
        return;
    }
    // A file directly in the folder's root needs no parent information, so the server is not
    // asked.
    if (_parentPathInFolder == QLatin1String("/")) {
        proceedWithSetup();
    } else {
        fetchRemoteFileParentInfo();
    }
}

QString EditLocallyJob::folderRemotePrefix() const
{
    return _folderForFile ? remotePrefix(_folderForFile) : QString();
}

QString EditLocallyJob::buildPathInFolder() const
{
    if (!_folderForFile) {
        return QString();
    }
    const QString prefix = folderRemotePrefix();
    if (prefix.isEmpty()) {
        return _relPath;
    }
    return _relPath.startsWith(prefix) ? _relPath.mid(prefix.size()) : _relPath;
}

QString EditLocallyJob::buildParentPathInFolder() const
{
    if (_relativePathToRemoteRoot.isEmpty()) {
        return QString();
    }
    QStringList parts = _relativePathToRemoteRoot.split(QLatin1Char('/'));
    // A single part means the file sits directly in the folder. "/" is the marker for that case,
    // which the other methods test for; an empty result means failure instead.
    if (parts.size() < 2) {
        return QStringLiteral("/");
    }
    parts.removeLast();
    return parts.join(QLatin1Char('/'));
}

void EditLocallyJob::fetchRemoteFileParentInfo()
{
    if (_parentPathInFolder == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // The parent path is relative to the folder, so the remote root goes back in front:
    // "/Documents/" and "work" give "/Documents/work".
    auto *job = new LsColJob(_accountState->account(), QDir::cleanPath(_folderForFile->remotePathTrailingSlash() + _parentPathInFolder));
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    job->setProperties({"resourcetype", "getlastmodified", "getetag", fr + "size", fr + "id", fr + "permissions", fr + "checksums",
        bv + "is-mount-root"});
    // Listing entries fill _fileParentItem, and the success signal then moves on to
    // proceedWithSetup. If no entry matched, the item is still null there and the job ends with an
    // error.
    connect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    connect(job, &LsColJob::finishedWithoutError, this, &EditLocallyJob::proceedWithSetup);
    connect(job, &LsColJob::finishedWithError, this, &EditLocallyJob::slotLsColJobFinishedWithError);
    job->start();
}

void EditLocallyJob::slotDirectoryListingIterated(const QString &name, const QMap<QString, QString> &properties)
{
    if (_parentPathInFolder == QLatin1String("/")) {
        qCWarning(lcEditLocallyJob) << "LsColJob must only be used for nested folders.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // sender() is null outside a signal delivery, so this slot cannot be called directly.
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCWarning(lcEditLocallyJob) << "Must call slotDirectoryListingIterated from a signal.";
        showError(tr("Could not start editing locally."), tr("An error occurred during data retrieval."));
        return;
    }
    // The listing can also name the directory's children; entries that do not end with the parent
    // path are ignored.
    if (!name.endsWith(_parentPathInFolder)) {
        return;
    }
    const QString davPath = _accountState->account()->davPath();
    const int at = name.indexOf(davPath);
    QString path = at >= 0 ? name.mid(at + davPath.size()) : name;
    const QString prefix = folderRemotePrefix();
    // The item's path must be relative to the folder, because the journal is searched with it
    // later. With the folder "/Documents", "Documents/work" becomes "work".
    if (!prefix.isEmpty() && path.startsWith(prefix)) {
        path = path.mid(prefix.size());
    }
    // The first match is kept. Later entries of the same listing no longer arrive here and cannot
    // replace it.
    disconnect(job, &LsColJob::directoryListingIterated, this, &EditLocallyJob::slotDirectoryListingIterated);
    _fileParentItem = SyncFileItem::fromProperties(path, properties,
        _accountState->account()->serverHasMountRootProperty() ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
                                                               : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent);
}

void EditLocallyJob::slotLsColJobFinishedWithError(QNetworkReply *reply)
{
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool isXml = contentType.contains("application/xml; charset=utf-8") || contentType.contains("application/xml; charset=\"utf-8\"")
        || contentType.contains("text/xml; charset=utf-8") || contentType.contains("text/xml; charset=\"utf-8\"");
    qCWarning(lcEditLocallyJob) << "LSCOL job error" << reply->errorString() << status << reply->error();
    // A reply without a network error can still land here when its content type is not one of the
    // accepted XML ones. This text goes to the log only; the user sees a fixed message with the
    // path.
    const QString errorText = reply->error() == QNetworkReply::NoError && !isXml
        ? tr("Server error: PROPFIND reply is not XML formatted!")
        : reply->errorString();
    qCWarning(lcEditLocallyJob) << "Could not proceed with setup as file PROPFIND job has failed." << status << errorText;
    showError(tr("Could not find a remote file info for local editing. Make sure its path is valid."), _relPath);
}

// A file in the folder's root passes without an item, as none is fetched for it. For a nested file
// the item must exist and carry a path.
bool EditLocallyJob::isParentItemUsable() const
{
    return (_fileParentItem && !_fileParentItem->_file.isEmpty()) || _parentPathInFolder == QLatin1String("/");
}

bool EditLocallyJob::localFilePathIsInsideFolder() const
{
    const QString root = QDir::cleanPath(_folderForFile->path());
    const QString cleaned = QDir::cleanPath(_localFilePath);
    // A path that cleaning would change is refused, not corrected: "/home/u/Sync/../x" cleans to
    // "/home/u/x" and fails already on the comparison.
    if (cleaned != _localFilePath || !isInside(cleaned, root)) {
        return false;
    }
    // Links on the way may lead elsewhere: the nearest existing ancestor (or
    // the file itself) must stay inside the folder as well.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a folder whose local directory
    // is missing is refused.
    if (canonicalRoot.isEmpty()) {
        return false;
    }
    QString probe = cleaned;
    // The file may not have been synced yet. With only "/home/u/Sync" on disk,
    // "/home/u/Sync/new/a.txt" is shortened twice and the probe ends at the root, where the length
    // check stops it.
    while (!QFileInfo::exists(probe) && probe.size() > root.size()) {
        probe = QFileInfo(probe).path();
    }
    const QString canonical = QFileInfo(probe).canonicalFilePath();
    // An ancestor may resolve to the root itself, but the file must resolve to something below it.
    // A link that leads back to the root is therefore refused as the file.
    return probe == cleaned ? isInside(canonical, canonicalRoot) : (canonical == canonicalRoot || isInside(canonical, canonicalRoot));
}

void EditLocallyJob::proceedWithSetup()
{
    // Looked up again because the PROPFIND reply arrives later: by then the first folder may be
    // gone or selective sync may exclude the path.
    _folderForFile = folderForRemotePath(EditLocallyFolders::instance()->folders(), _relPath, _accountState->account()->userIdAtHostWithPort());
    if (!_folderForFile) {
        showError(tr("Could not find a file for local editing. Make sure it is not excluded via selective sync."), _relPath);
        return;
    }
    if (!isParentItemUsable()) {
        showError(tr("Could not find a file for local editing. Make sure its path is valid and it is synced locally."), _relPath);
        return;
    }
    // Relies on path() ending with a slash. Without one, "/home/u/Sync" and "a.txt" would join to
    // "/home/u/Synca.txt", which the next check refuses.
    _localFilePath = _folderForFile->path() + _relativePathToRemoteRoot;
    if (!localFilePathIsInsideFolder()) {
        qCWarning(lcEditLocallyJob) << "The local file is not inside its sync folder:" << _localFilePath;
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    startEditLocally();
}

void EditLocallyJob::startEditLocally()
{
    if (_fileName.isEmpty() || _localFilePath.isEmpty() || !_folderForFile) {
        qCWarning(lcEditLocallyJob) << "Could not start to edit locally."
                                    << "fileName:" << _fileName << "localFilePath:" << _localFilePath << "folderForFile:" << _folderForFile.data();
        showError(tr("Could not start editing locally."), tr("An error occurred during setup."));
        return;
    }
    if (!_folderForFile->isSyncRunning()) {
        startSyncBeforeOpening();
        return;
    }
    // Connected before the sync is told to stop, so that a finish reported during that call is not
    // missed.
    _syncFinishedConnection = connect(_folderForFile, &Folder::syncFinished, this, [this] {
        // Meant for the stopped run only. Left connected, it would start over when the one-file
        // sync finishes.
        disconnect(_syncFinishedConnection);
        _syncFinishedConnection = {};
        stopWaiting();
        startSyncBeforeOpening();
    });
    // The run is cut short on purpose: its abort is no error of the folder.
    _folderForFile->setSilenceErrorsUntilNextSync(true);
    _folderForFile->slotTerminateSync();
    // Remembered for fileOpened, which starts the folder's normal sync again once the file has
    // been handed over.
    _restartSyncAfterOpen = true;
    startWaiting();
}

// Clears the parent directory's entry, not the file's, from the error blacklist. False stops the
// job; it refuses to touch the journal while the folder is syncing.
bool EditLocallyJob::eraseBlacklistRecordForItem()
{
    if (!_folderForFile || !isParentItemUsable()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile or _fileParentItem is invalid!";
        return false;
    }
    // Reached for a file in the folder's root: there is no parent item, hence no entry to clear,
    // and that counts as success.
    if (!_fileParentItem) {
        return true;
    }
    if (_folderForFile->isSyncRunning()) {
        qCWarning(lcEditLocallyJob) << "_folderForFile is syncing";
        return false;
    }
    SyncJournalDb *journal = _folderForFile->journalDb();
    if (journal->errorBlacklistEntry(_fileParentItem->_file).isValid()) {
        journal->wipeErrorBlacklistEntry(_fileParentItem->_file);
    }
    return true;
}

// Does more than answer: it also sets the instruction and direction on _fileParentItem, which
// forceSync passes to the engine. It must therefore run before forceSync. Without parent
// information there is nothing to compare, and the answer is yes.
bool EditLocallyJob::parentNeedsSync()
{
    if (_parentPathInFolder == QLatin1String("/") || !_fileParentItem || _fileParentItem->_file.isEmpty()) {
        return true;
    }
    SyncJournalDb *journal = _folderForFile->journalDb();
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(_fileParentItem->_file, &record) || !record.isValid()) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = LODIX_INSTRUCTION_NEW;
        return true;
    }
    // One matching value, etag or modification time, is enough to treat the directory as
    // unchanged. A sync is then needed only if the file itself has no valid journal record.
    if (record._etag == _fileParentItem->_etag || record._modtime == _fileParentItem->_modtime) {
        _fileParentItem->_direction = SyncFileItem::Down;
        _fileParentItem->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        SyncJournalFileRecord fileRecord;
        return !(journal->getFileRecord(_relativePathToRemoteRoot, &fileRecord) && fileRecord.isValid());
    }
    _fileParentItem->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
    // Both values differ, and the newer side wins. A journal time of 100 against 200 on the server
    // gives Down, 300 against 200 gives Up.
    _fileParentItem->_direction = record._modtime < _fileParentItem->_modtime ? SyncFileItem::Down : SyncFileItem::Up;
    return true;
}

void EditLocallyJob::forceSync()
{
    // Set before the sync is requested, so that the run it starts finds them and is limited to
    // this file.
    _folderForFile->syncEngine().setSingleItemDiscoveryOptions({_parentPathInFolder, _relativePathToRemoteRoot, _fileParentItem});
    EditLocallyFolders::instance()->forceSyncForFolder(_folderForFile);
}

void EditLocallyJob::startSyncBeforeOpening()
{
    if (!eraseBlacklistRecordForItem()) {
        showError(tr("Could not start editing locally."), tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    if (!parentNeedsSync()) {
        processLocalItem();
        return;
    }
    // Connected before forceSync so that the file's discovery cannot go by unseen.
    _syncConnections.append(connect(&_folderForFile->syncEngine(), &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered));
    forceSync();
    startWaiting();
}

void EditLocallyJob::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (!item || item->_file.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        showError(tr("Could not start editing locally."), tr("An error occurred trying to synchronise the file to edit locally."));
        return;
    }
    // The engine may report other items in the same run, such as the parent directory; the job
    // waits for its own file.
    if (item->_file != _relativePathToRemoteRoot) {
        return;
    }
    disconnect(&_folderForFile->syncEngine(), &SyncEngine::itemDiscovered, this, &EditLocallyJob::slotItemDiscovered);
    // There is nothing to do for the file, so its discovery counts as completion and the job does
    // not wait for itemCompleted.
    if (item->_instruction == LODIX_INSTRUCTION_NONE) {
        slotItemCompleted(item);
        return;
    }
    _syncConnections.append(connect(&_folderForFile->syncEngine(), &SyncEngine::itemCompleted, this,
        [this](const SyncFileItemPtr &completed) { slotItemCompleted(completed); }));
}

void EditLocallyJob::slotItemCompleted(const SyncFileItemPtr &item)
{
    if (!item || item->_file.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "invalid item";
        // Unlike in slotItemDiscovered, an invalid item does not end the job here. It goes on
        // waiting, within the time limit.
        return;
    }
    if (item->_file != _relativePathToRemoteRoot) {
        return;
    }
    // Must happen before processLocalItem. Locking can start another sync of the same file, and
    // its signals would otherwise lead back here and begin the lock a second time.
    for (const auto &connection : std::as_const(_syncConnections)) {
        disconnect(connection);
    }
    _syncConnections.clear();
    stopWaiting();
    processLocalItem();
}

void EditLocallyJob::processLocalItem()
{
    SyncJournalFileRecord record;
    _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    const bool isDirectory = record._type == ItemTypeDirectory || record._type == ItemTypeVirtualDirectory;
    // Directories are opened without a lock, as are files on a server that offers none.
    if (isDirectory || !_accountState->account()->capabilities().filesLockAvailable()) {
        openFile();
        return;
    }
    lockFile(QString::fromUtf8(record._etag));
}

void EditLocallyJob::lockFile(const QString &etag)
{
    const AccountPtr account = _accountState->account();
    SyncJournalDb *journal = _folderForFile->journalDb();
    // The journal may already show the lock. Then no request is sent and the file is opened after
    // a notification.
    if (account->fileLockStatus(journal, _relativePathToRemoteRoot) == SyncFileItemEnums::LockStatus::LockedItem) {
        fileAlreadyLocked();
        return;
    }
    // Used for discovery and completion alike, since either may be the first to show the file as
    // locked. Success disconnects both, so the second report does not open the file again.
    const auto lockedItem = [this](const SyncFileItemPtr &item) {
        if (item && item->_file == _relativePathToRemoteRoot && item->_locked == SyncFileItemEnums::LockStatus::LockedItem) {
            fileLockSuccess(item);
        }
    };
    _lockConnections.append(connect(&_folderForFile->syncEngine(), &SyncEngine::itemCompleted, this, lockedItem));
    _lockConnections.append(connect(&_folderForFile->syncEngine(), &SyncEngine::itemDiscovered, this, lockedItem));
    // The server's consent alone does not finish the step. Another one-file sync fetches the new
    // state, and the job goes on when the engine reports the file as locked.
    _lockConnections.append(connect(account.data(), &Account::lockFileSuccess, this, [this] { forceSync(); }));
    _lockConnections.append(connect(account.data(), &Account::lockFileError, this, &EditLocallyJob::fileLockError));
    startWaiting();
    account->setLockFileState(_relPath, _folderForFile->remotePathTrailingSlash(), _folderForFile->path(), etag, journal,
        SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::TokenLock);
}

int EditLocallyJob::minutesUntilLockExpiry(qint64 lockTime, qint64 lockTimeout, qint64 now)
{
    // Whole minutes, rounded down. A lock taken at 1000 for 1800 seconds has 1700 seconds left at
    // 1100, which gives 28; less than a minute gives 0, and so does an expired lock.
    const qint64 seconds = lockTime + lockTimeout - now;
    return seconds <= 0 ? 0 : int(seconds / 60);
}

void EditLocallyJob::fileAlreadyLocked()
{
    SyncJournalFileRecord record;
    _folderForFile->journalDb()->getFileRecord(_relativePathToRemoteRoot, &record);
    const int minutes = minutesUntilLockExpiry(record._lockstate._lockTime, record._lockstate._lockTimeout, QDateTime::currentSecsSinceEpoch());
    fileLockProcedureComplete(tr("File %1 already locked.").arg(_fileName),
        tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.", nullptr, minutes).arg(minutes), true);
}

void EditLocallyJob::fileLockSuccess(const SyncFileItemPtr &item)
{
    qCDebug(lcEditLocallyJob) << "File lock succeeded, showing notification" << _relPath;
    const int minutes = minutesUntilLockExpiry(item->details()._lockTime, item->details()._lockTimeout, QDateTime::currentSecsSinceEpoch());
    fileLockProcedureComplete(tr("File %1 now locked.").arg(_fileName),
        tr("Lock will last for %1 minutes. You can also unlock this file manually once you are finished editing.", nullptr, minutes).arg(minutes), true);
}

void EditLocallyJob::fileLockError(const QString &errorMessage)
{
    qCWarning(lcEditLocallyJob) << "File lock failed, showing notification" << _relPath << errorMessage;
    // A failed lock does not stop the request: the user gets a warning and the file is opened all
    // the same.
    fileLockProcedureComplete(tr("File %1 could not be locked.").arg(_fileName), errorMessage, false);
}

// All three lock outcomes end here. The success flag only picks the notification's icon.
void EditLocallyJob::fileLockProcedureComplete(const QString &notificationTitle, const QString &notificationMessage, bool success)
{
    stopWaiting();
    EditLocallyFeedback::instance()->showNotification(notificationTitle, notificationMessage,
        success ? QSystemTrayIcon::Information : QSystemTrayIcon::Warning);
    // Dropped before opening, so that later syncs or lock replies do not run this step again.
    disconnectFolderSignals();
    openFile();
}

void EditLocallyJob::disconnectFolderSignals()
{
    // Covers the lock step's connections only; those of the one-file sync are kept in
    // _syncConnections.
    for (const auto &connection : std::as_const(_lockConnections)) {
        disconnect(connection);
    }
    _lockConnections.clear();
}

void EditLocallyJob::openFile()
{
    if (_localFilePath.isEmpty()) {
        qCWarning(lcEditLocallyJob) << "Could not edit locally. Invalid local file path.";
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    // The sync may have put something else in place since the check.
    if (!localFilePathIsInsideFolder()) {
        qCWarning(lcEditLocallyJob) << "The local file is not inside its sync folder:" << _localFilePath;
        showError(tr("Could not start editing locally."), tr("Invalid local file path."));
        return;
    }
    // Copied so that the pool thread works without reading the job's members.
    const QString path = _localFilePath;
    // The job may be deleted while the thread is still opening the file. The pointer is tested
    // only back on the application's thread, and the result is dropped if the job is gone.
    QPointer<EditLocallyJob> guard(this);
    QThreadPool::globalInstance()->start([guard, path] {
        const bool opened = Utility::openLocalPath(path);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, opened] {
                if (guard) {
                    guard->fileOpened(opened);
                }
            },
            Qt::QueuedConnection);
    });
}

void EditLocallyJob::fileOpened(bool opened)
{
    EditLocallyFeedback::instance()->closeLoadingWindow();
    // Runs even if the file could not be opened, because the sync stopped by startEditLocally is
    // still owed to the folder. The one-file sync did not replace it.
    if (_restartSyncAfterOpen && _folderForFile) {
        _folderForFile->startSync();
    }
    if (!opened) {
        // The name is escaped because a message box may interpret its text as rich text. _ended
        // stays unset here, since showError would otherwise ignore the queued call.
        emit callShowError(tr("Could not open %1").arg(_fileName.toHtmlEscaped()), tr("Please try again."));
        return;
    }
    _ended = true;
    emit finished();
}

void EditLocallyJob::showError(const QString &message, const QString &informativeText)
{
    // The first error ends the job. Later calls, and calls after a successful opening, are
    // dropped, so the user sees one warning and error() is emitted at most once.
    if (_ended) {
        return;
    }
    _ended = true;
    stopWaiting();
    EditLocallyFeedback::instance()->closeLoadingWindow();
    EditLocallyManager::showError(message, informativeText);
    emit error(message, informativeText);
}

}
