#include "gui/folders/folderman.h"

#include "libsync/config/settingsfilelayout.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcFolderMan, "brimvale.gui.folder.manager", QtInfoMsg)

namespace FRW {

FolderMan *FolderMan::_instance = nullptr;

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _lockWatcher(std::make_unique<LockWatcher>())
{
    Q_ASSERT(!_instance);
    _instance = this;
    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);
}

FolderMan::~FolderMan()
{
    const auto folders = _folderMap;
    for (Folder *folder : folders) {
        unloadAndDeleteFolder(folder);
    }
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

QString FolderMan::escapeAlias(const QString &alias)
{
    return SettingsLayout::escapeFolderAlias(alias);
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    return SettingsLayout::unescapeFolderAlias(alias);
}

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &definition, std::unique_ptr<Vfs> vfs)
{
    if (_folderMap.contains(definition.alias) || !vfs) {
        return nullptr;
    }
    auto *folder = new Folder(definition, AccountStatePtr(accountState), std::move(vfs), this);
    _folderMap.insert(folder->alias(), folder);
    if (folder->syncPaused()) {
        _disabledFolders.insert(folder);
    }
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    folder->installFolderWatcher();
    folder->saveToSettings();
    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);
    return folder;
}

void FolderMan::unloadAndDeleteFolder(Folder *folder)
{
    if (!folder) {
        return;
    }
    if (_currentSyncFolder == folder) {
        _currentSyncFolder = nullptr;
    }
    _scheduledFolders.removeAll(folder);
    _disabledFolders.remove(folder);
    _folderMap.remove(folder->alias());
    delete folder;
    emit scheduleQueueChanged();
    emit folderListChanged(_folderMap);
}

bool FolderMan::isAnySyncRunning() const
{
    if (_syncRunningForTesting) {
        return true;
    }
    if (_currentSyncFolder && _currentSyncFolder->isSyncRunning()) {
        return true;
    }
    for (const Folder *folder : _folderMap) {
        if (folder->isSyncRunning()) {
            return true;
        }
    }
    return false;
}

void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder || !_folderMap.contains(folder->alias())) {
        return;
    }
    if (!_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Schedule folder" << folder->alias() << "to sync!";
        folder->prepareToSync();
        emit folderSyncStateChange(folder);
        _scheduledFolders.enqueue(folder);
        emit scheduleQueueChanged();
    }
    if (!_currentSyncFolder && !_startScheduledSyncTimer.isActive()) {
        _startScheduledSyncTimer.start(0);
    }
}

void FolderMan::setSyncEnabled(bool enabled)
{
    const bool wasEnabled = _syncEnabled;
    _syncEnabled = enabled;
    if (!wasEnabled && enabled && !_scheduledFolders.isEmpty()) {
        _startScheduledSyncTimer.start(0);
    }
}

void FolderMan::slotStartScheduledFolderSync()
{
    if (_currentSyncFolder || !_syncEnabled) {
        return;
    }
    while (!_scheduledFolders.isEmpty()) {
        Folder *folder = _scheduledFolders.dequeue();
        emit scheduleQueueChanged();
        if (!folder->canSync()) {
            continue;
        }
        _currentSyncFolder = folder;
        folder->installFolderWatcher();
        folder->startSync();
        return;
    }
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (folder && folder == _currentSyncFolder) {
        _lastSyncFolder = folder;
        _currentSyncFolder = nullptr;
    }
    if (!_scheduledFolders.isEmpty() && !_startScheduledSyncTimer.isActive()) {
        _startScheduledSyncTimer.start(0);
    }
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *folder = qobject_cast<Folder *>(sender())) {
        emit folderSyncStateChange(folder);
    }
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (path.startsWith(folder->path())) {
            folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
            return;
        }
    }
}

void FolderMan::slotScheduleETagJob(const QString &alias, RequestEtagJob *job)
{
    qCDebug(lcFolderMan) << "ETag job queued for" << alias;
    _etagJobs.enqueue(job);
    connect(job, &QObject::destroyed, this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, &FolderMan::slotRunOneEtagJob, Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    if (_currentEtagJob) {
        return;
    }
    while (!_etagJobs.isEmpty()) {
        QPointer<RequestEtagJob> job = _etagJobs.dequeue();
        if (job) {
            _currentEtagJob = job;
            job->start();
            return;
        }
    }
}

void FolderMan::unregisterFolderPath(const QString &alias)
{
    qCDebug(lcFolderMan) << "Folder no longer registered with the shell:" << alias;
}

}
