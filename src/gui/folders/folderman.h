#pragma once
// The folder manager: the single owner of all sync folders, their queue of
// runs (one run at a time in the whole process) and the remote ETag checks.

#include "gui/folders/folder.h"
#include "gui/folders/lockwatcher.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QQueue>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <memory>

namespace FRW {

class RequestEtagJob;

class FolderMan : public QObject
{
    Q_OBJECT
public:
    using Map = QMap<QString, Folder *>;

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    // The process-wide folder manager; null while none exists.
    static FolderMan *instance();

    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    const Map &map() const { return _folderMap; }
    Folder *folder(const QString &alias) const { return _folderMap.value(alias); }

    // Creates a folder for the definition and takes it over; null when the
    // alias is taken. The watcher is installed and the folder is saved.
    Folder *addFolder(AccountState *accountState, const FolderDefinition &definition, std::unique_ptr<Vfs> vfs);
    // Removes and deletes a folder without touching its settings or journal.
    void unloadAndDeleteFolder(Folder *folder);

    // True while a folder's sync runs.
    bool isAnySyncRunning() const;
    // Tests of other areas: a run as if a folder's sync ran now.
    void setSyncRunningForTesting(bool running) { _syncRunningForTesting = running; }
    Folder *currentSyncFolder() const { return _currentSyncFolder; }
    const QQueue<Folder *> &scheduleQueue() const { return _scheduledFolders; }

    // Puts the folder at the end of the queue (once) and starts the queue.
    void scheduleFolder(Folder *folder);
    void setSyncEnabled(bool enabled);
    bool syncEnabled() const { return _syncEnabled; }

    // The shell-extension registration of a folder ends (the socket API
    // attaches here once it exists).
    void unregisterFolderPath(const QString &alias);

    // The one watcher of files other programs held open.
    LockWatcher *lockWatcher() const { return _lockWatcher.get(); }

signals:
    void folderSyncStateChange(FRW::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const FRW::FolderMan::Map &map);

public slots:
    // A file another program holds open; synced again once it is released.
    void slotSyncOnceFileUnlocks(const QString &path);
    // A watched file is free: the folder holding it syncs it.
    void slotWatchedFileUnlocked(const QString &path);
    // Runs ETag requests one at a time, in the order they come.
    void slotScheduleETagJob(const QString &alias, FRW::RequestEtagJob *job);

private slots:
    void slotStartScheduledFolderSync();
    void slotFolderSyncFinished(const FRW::SyncResult &result);
    void slotRunOneEtagJob();
    void slotForwardFolderSyncStateChange();

private:
    static FolderMan *_instance;

    QSet<Folder *> _disabledFolders;
    Map _folderMap;
    QString _configPath;
    Folder *_currentSyncFolder = nullptr;
    QPointer<Folder> _lastSyncFolder;
    bool _syncEnabled = true;
    QSet<QString> _skippedFolderAliases;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    QQueue<QPointer<RequestEtagJob>> _etagJobs;
    QTimer _timeScheduler;
    QQueue<Folder *> _scheduledFolders;
    QTimer _startScheduledSyncTimer;
    bool _nextSyncShouldStartImmediately = false;
    bool _appRestartRequired = false;
    bool _syncRunningForTesting = false;
    std::unique_ptr<LockWatcher> _lockWatcher;
};

}
