#pragma once
// The status the shell shows for every path of one sync folder (syncing, up
// to date, warning, error, excluded, shared), kept from the sync engine's
// reports and announced on every change.

#include "libsync/reziviorlib.h"
#include "common/syncfilestatus.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <vector>

class ExcludedFiles;

namespace FRW {

class SyncJournalDb;

class REZIVIROR_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    enum SharedFlag { UnknownShared = 0, NotShared = 1, Shared = 2 };
    enum PathKnownFlag { PathUnknown = 0, PathKnown = 1 };

    // The engine hands over what it owns: its local folder (ending in '/'),
    // the journal, the exclude list and its hidden-files option. It then
    // connects its signals to the slots below (see connectEngine in the engine).
    SyncFileStatusTracker(const QString &localPath, SyncJournalDb *journal, ExcludedFiles *excludedFiles,
        std::function<bool()> ignoreHiddenFiles, QObject *parent = nullptr);

    // relativePath without a trailing '/'; "" is the folder itself.
    SyncFileStatus fileStatus(const QString &relativePath);

signals:
    // systemFileName: absolute local path without a trailing '/'.
    void fileStatusChanged(const QString &systemFileName, FRW::SyncFileStatus fileStatus);

public slots:
    // An absolute local path that changed on disk between runs.
    void slotPathTouched(const QString &fileName);
    void slotAddSilentlyExcluded(const QString &folderPath);
    void slotCheckAndRemoveSilentlyExcluded(const QString &folderPath);

    // Driven by the engine: aboutToPropagate, itemCompleted, finished, and
    // started/finished for the root.
    void slotAboutToPropagate(SyncFileItemVector &items);
    void slotItemCompleted(const SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    struct PathComparator
    {
        bool operator()(const QString &lhs, const QString &rhs) const
        {
            return lhs.compare(rhs, Qt::CaseInsensitive) < 0;
        }
    };
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

    SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap);
    SyncFileStatus resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedState, PathKnownFlag isPathKnown = PathKnown);
    void invalidateParentPaths(const QString &path);
    QString getSystemDestination(const QString &relativePath);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    // The count of a path, wherever it is kept, and the place to change it.
    int syncCount(const QString &relativePath) const;
    int &syncCountSlot(const QString &relativePath);
    // Lists the files whose jobs a run announces, before they are counted.
    void listSyncingFiles(const SyncFileItemVector &items);
    // Index of a listed file, or -1.
    qsizetype syncingFileIndex(const QString &relativePath) const;
    void fileJobDone();

    QString _localPath;
    SyncJournalDb *_journal;
    ExcludedFiles *_excludedFiles;
    std::function<bool()> _ignoreHiddenFiles;

    ProblemsMap _syncProblems;
    ProblemsMap _silentlyExcluded;
    QSet<QString> _dirtyPaths;
    // A file counts 1 while its job runs; a folder its own job plus its
    // syncing direct children. The files of a run's jobs are most of its
    // paths: they are counted in a sorted list made once per run (a path and
    // a count, about half of what a hash entry costs, which a run of 300,000
    // files notices), the folders and any other path in the hash.
    QHash<QString, int> _syncCount;
    std::vector<QString> _syncingFiles;
    std::vector<int> _syncingFileCounts;
    // Listed files whose jobs are done: once half the list, it is compacted,
    // so that the paths of finished items are not all held to the run's end.
    qsizetype _syncingFilesDone = 0;
};

}
