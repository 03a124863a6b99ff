/*
 * Works out the state the shell shows for a path of the sync folder and emits fileStatusChanged
 * when it may have changed. slotAboutToPropagate rebuilds the problem map and counts a job for
 * each item to be worked on; the counts climb to the folders above. slotItemCompleted takes them
 * down again, and slotSyncFinished drops what is left, which has to happen before the next
 * propagation. fileStatus answers from the same state: exclude rules, touched paths, counts and
 * problems, with the journal telling known paths from unknown ones.
 */
#include "libsync/engine/syncfilestatustracker.h"

#include "common/asserts.h"
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcStatusTracker, "brimvale.sync.statustracker", QtInfoMsg)

namespace {

    // A blacklist entry makes an item an error whatever its status says. Callers test this before
    // isWarningForShell, so an ignored item with such an entry shows as an error.
    bool isErrorForShell(const SyncFileItem &item)
    {
        return item._instruction == LODIX_INSTRUCTION_ERROR || item._status == SyncFileItem::FatalError
            || item._status == SyncFileItem::NormalError || item._status == SyncFileItem::DetailError
            || item._status == SyncFileItem::BlacklistedError || item._hasBlacklistEntry;
    }

    // Callers store these items as StatusExcluded. StatusWarning is left to the folders above an
    // error, see lookupProblem.
    bool isWarningForShell(const SyncFileItem &item)
    {
        return item._instruction == LODIX_INSTRUCTION_IGNORE || item._status == SyncFileItem::Conflict
            || item._status == SyncFileItem::FileIgnored || item._status == SyncFileItem::FileLocked
            || item._status == SyncFileItem::Restoration;
    }

    // Decides which items are counted as syncing. Counting up and counting down both use this
    // test, so a change here moves both ends.
    bool startsJob(const SyncFileItem &item)
    {
        return item._instruction != LODIX_INSTRUCTION_NONE && item._instruction != LODIX_INSTRUCTION_UPDATE_METADATA
            && item._instruction != LODIX_INSTRUCTION_IGNORE && item._instruction != LODIX_INSTRUCTION_ERROR;
    }

    SyncFileStatusTracker::SharedFlag sharedFlag(const SyncFileItem &item)
    {
        return item._remotePerm.hasPermission(RemotePermissions::Shared) ? SyncFileStatusTracker::Shared
                                                                          : SyncFileStatusTracker::NotShared;
    }

    bool startsWithInsensitive(const QString &path, const QString &prefix)
    {
        return path.startsWith(prefix, Qt::CaseInsensitive);
    }
}

SyncFileStatusTracker::SyncFileStatusTracker(const QString &localPath, SyncJournalDb *journal, ExcludedFiles *excludedFiles,
    std::function<bool()> ignoreHiddenFiles, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _journal(journal)
    , _excludedFiles(excludedFiles)
    , _ignoreHiddenFiles(std::move(ignoreHiddenFiles))
{
}

// Finds the problem of a path, or a warning when an error lies somewhere below it. The walk starts
// at lower_bound and relies on the map sorting a folder's contents after the folder. With an error
// at "a/b/c", "a/b/c" gives the error, while "a/b", "a" and the empty root path give a warning.
SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap)
{
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        const auto severity = it->second;

        if (problemPath.compare(pathToMatch, Qt::CaseInsensitive) == 0) {
            return severity;
        }
        // Only errors reach the folders above; an excluded child is passed over. The slash check
        // keeps an error at "a/bc" from marking "a/b". Equal paths returned above, so a prefix
        // match is longer here and the index is in range.
        if (severity == SyncFileStatus::StatusError && startsWithInsensitive(problemPath, pathToMatch)
            && (pathToMatch.isEmpty() || problemPath.at(pathToMatch.size()) == QLatin1Char('/'))) {
            return SyncFileStatus::StatusWarning;
        }
        // A sibling such as "a/bc" still has the prefix "a/b" and must not end the walk, as
        // "a/b/c" may follow it.
        if (!startsWithInsensitive(problemPath, pathToMatch)) {
            break;
        }
    }
    return SyncFileStatus::StatusNone;
}

// The first rule that matches wins: the root, then the exclude rules, then touched paths, then
// counts and problems. An excluded path is thus never shown as syncing from here.
SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    SOFT_ASSERT(!relativePath.endsWith(QLatin1Char('/')));

    if (relativePath.isEmpty()) {
        // The folder itself: never in the journal.
        return resolveSyncAndErrorStatus(QString(), NotShared, PathKnown);
    }

    // The hidden-files function is asked again at each lookup; without one, hidden files are not
    // ignored.
    if (_excludedFiles && _excludedFiles->isExcluded(_localPath + relativePath, _localPath, _ignoreHiddenFiles && _ignoreHiddenFiles())) {
        return SyncFileStatus(SyncFileStatus::StatusExcluded);
    }

    if (_dirtyPaths.contains(relativePath)) {
        return SyncFileStatus(SyncFileStatus::StatusSync);
    }

    SyncJournalFileRecord record;
    if (_journal && _journal->getFileRecord(relativePath, &record) && record.isValid()) {
        return resolveSyncAndErrorStatus(relativePath, record._remotePerm.hasPermission(RemotePermissions::Shared) ? Shared : NotShared);
    }

    // A path without a valid journal record starts from StatusNone instead of up to date, but a
    // running job or a problem still shows.
    return resolveSyncAndErrorStatus(relativePath, NotShared, PathUnknown);
}

// Drops one trailing slash, so the root is announced as a plain folder: the local path
// "/home/u/sync/" with an empty relative path gives "/home/u/sync".
QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath)
{
    QString systemPath = _localPath + relativePath;
    if (systemPath.endsWith(QLatin1Char('/'))) {
        systemPath.chop(1);
    }
    return systemPath;
}

// Binary search with exact case, so _syncingFiles must stay sorted. Gives -1 for folders and for
// files no longer listed, whose counts belong in _syncCount.
qsizetype SyncFileStatusTracker::syncingFileIndex(const QString &relativePath) const
{
    const auto it = std::lower_bound(_syncingFiles.cbegin(), _syncingFiles.cend(), relativePath);
    return it != _syncingFiles.cend() && *it == relativePath ? it - _syncingFiles.cbegin() : -1;
}

int SyncFileStatusTracker::syncCount(const QString &relativePath) const
{
    const qsizetype index = syncingFileIndex(relativePath);
    return index >= 0 ? _syncingFileCounts[index] : _syncCount.value(relativePath, 0);
}

// Unlike syncCount, this creates a zero entry in _syncCount for an unlisted path. Use the
// reference at once: a change to either container can invalidate it.
int &SyncFileStatusTracker::syncCountSlot(const QString &relativePath)
{
    const qsizetype index = syncingFileIndex(relativePath);
    return index >= 0 ? _syncingFileCounts[index] : _syncCount[relativePath];
}

// Lists the file jobs of this propagation with a parallel array of counts, all zero until the
// items are counted one by one. Folder jobs are left to _syncCount, where the folders above a job
// are counted too.
void SyncFileStatusTracker::listSyncingFiles(const SyncFileItemVector &items)
{
    const auto isFileJob = [](const SyncFileItemPtr &item) { return startsJob(*item) && !item->isDirectory(); };
    _syncingFiles.clear();
    _syncingFiles.reserve(std::count_if(items.cbegin(), items.cend(), isFileJob));
    for (const auto &item : items) {
        if (isFileJob(item)) {
            _syncingFiles.push_back(item->destination());
        }
    }
    std::sort(_syncingFiles.begin(), _syncingFiles.end());
    // Two items with the same destination share one entry, whose count then reaches 2.
    _syncingFiles.erase(std::unique(_syncingFiles.begin(), _syncingFiles.end()), _syncingFiles.end());
    _syncingFiles.shrink_to_fit();
    _syncingFileCounts.assign(_syncingFiles.size(), 0);
    _syncingFilesDone = 0;
}

// Drops finished files once they make up at least half of the list, so the cost of compacting
// stays small per job. With 10 files, the fifth finished one triggers it (5 * 2 = 10) and 5
// remain; the third of those triggers it again.
void SyncFileStatusTracker::fileJobDone()
{
    if (++_syncingFilesDone * 2 < qsizetype(_syncingFiles.size())) {
        return;
    }
    qsizetype kept = 0;
    // Moves names and counts together, as they are matched by index, and keeps the order the
    // binary search needs. kept never passes i, so no unread entry is overwritten.
    for (size_t i = 0; i < _syncingFiles.size(); ++i) {
        if (_syncingFileCounts[i] != 0) {
            _syncingFiles[kept] = std::move(_syncingFiles[i]);
            _syncingFileCounts[kept] = _syncingFileCounts[i];
            ++kept;
        }
    }
    _syncingFiles.resize(kept);
    _syncingFileCounts.resize(kept);
    _syncingFiles.shrink_to_fit();
    _syncingFileCounts.shrink_to_fit();
    _syncingFilesDone = 0;
}

// Only the step from 0 to 1 is announced and passed on to the parent, so a folder counts its
// directly syncing children plus a job of its own. For "a/x" and then "a/y", "a" goes to 2 while
// the root stays at 1.
void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    const int count = syncCountSlot(relativePath)++;
    if (count != 0) {
        return;
    }
    // The item brings the shared flag of its own path; for the folders above it is unknown, and
    // fileStatus takes it from the journal.
    const auto status = sharedFlag == UnknownShared ? fileStatus(relativePath) : resolveSyncAndErrorStatus(relativePath, sharedFlag);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    // The first syncing child turns every folder above it into syncing.
    const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
    if (lastSlash != -1) {
        incSyncCountAndEmitStatusChanged(relativePath.left(lastSlash), UnknownShared);
    } else if (!relativePath.isEmpty()) {
        incSyncCountAndEmitStatusChanged(QString(), UnknownShared);
    }
}

// Mirror of the increment: only the step from 1 to 0 is announced and passed up. When "a/x" ends
// while "a/y" runs, "a" drops from 2 to 1 and the walk stops there.
void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedFlag)
{
    const qsizetype fileIndex = syncingFileIndex(relativePath);
    const int count = fileIndex >= 0 ? _syncingFileCounts[fileIndex] : _syncCount.value(relativePath, 0);
    if (count != 1) {
        if (count > 1) {
            (fileIndex >= 0 ? _syncingFileCounts[fileIndex] : _syncCount[relativePath]) = count - 1;
        } else {
            // No job of this path is counted: a count below zero would show
            // the path as syncing until the end of the run.
            qCWarning(lcStatusTracker) << "completed item without a running job" << relativePath;
        }
        return;
    }
    // The count has to be gone before the status is worked out below, or the path would still show
    // as syncing. fileJobDone may compact the list, so fileIndex must not be used after it.
    if (fileIndex >= 0) {
        _syncingFileCounts[fileIndex] = 0;
        fileJobDone();
    } else {
        _syncCount.remove(relativePath);
    }

    const auto status = sharedFlag == UnknownShared ? fileStatus(relativePath) : resolveSyncAndErrorStatus(relativePath, sharedFlag);
    emit fileStatusChanged(getSystemDestination(relativePath), status);

    const int lastSlash = relativePath.lastIndexOf(QLatin1Char('/'));
    if (lastSlash != -1) {
        decSyncCountAndEmitStatusChanged(relativePath.left(lastSlash), UnknownShared);
    } else if (!relativePath.isEmpty()) {
        decSyncCountAndEmitStatusChanged(QString(), UnknownShared);
    }
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    const auto leftFiles = std::count_if(_syncingFileCounts.cbegin(), _syncingFileCounts.cend(), [](int count) { return count != 0; });
    SOFT_ASSERT(_syncCount.isEmpty() && leftFiles == 0,
        QStringLiteral("%1 counts left at the start of propagation").arg(_syncCount.size() + leftFiles));
    // Must come before the loop, because counting looks each file up in this list.
    listSyncingFiles(items);

    ProblemsMap oldProblems;
    // The new map starts empty; the old one is kept to find the problems that went away.
    std::swap(_syncProblems, oldProblems);

    for (const auto &item : std::as_const(items)) {
        if (item->_instruction == LODIX_INSTRUCTION_RENAME) {
            qCDebug(lcStatusTracker) << "Investigating" << item->destination() << item->_status << item->_instruction << item->_direction
                                     << item->_type << "from" << item->_file << item->_journalPath << "to" << item->details()._renameTarget;
        } else {
            qCDebug(lcStatusTracker) << "Investigating" << item->destination() << item->_status << item->_instruction << item->_direction
                                     << item->_type;
        }
        const QString destination = item->destination();
        // While a path is in _dirtyPaths, fileStatus reports it as syncing. Taking it out also
        // spares it the second announcement after the loop.
        _dirtyPaths.remove(destination);

        if (isErrorForShell(*item)) {
            _syncProblems[destination] = SyncFileStatus::StatusError;
            _silentlyExcluded.erase(destination);
            invalidateParentPaths(destination);
        } else if (isWarningForShell(*item)) {
            _syncProblems[destination] = SyncFileStatus::StatusExcluded;
            _silentlyExcluded.erase(destination);
        }

        // Only removals keep their discovery reason from here on.
        if (item->_instruction != LODIX_INSTRUCTION_REMOVE) {
            item->setDetail(&SyncFileItem::Details::_discoveryReason, QString());
        }

        if (startsJob(*item)) {
            incSyncCountAndEmitStatusChanged(destination, sharedFlag(*item));
        } else {
            emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag(*item)));
        }
    }

    // Paths touched since the last run are announced with their real status now.
    QSet<QString> oldDirtyPaths;
    // Emptied before the lookups: with the path still in the set, fileStatus would answer
    // StatusSync again.
    std::swap(_dirtyPaths, oldDirtyPaths);
    for (const auto &path : std::as_const(oldDirtyPaths)) {
        emit fileStatusChanged(getSystemDestination(path), fileStatus(path));
    }

    // A path that had a problem in the last run and has none now is announced
    // again, and so are the folders above an old error.
    for (auto it = oldProblems.begin(); it != oldProblems.end();) {
        if (_syncProblems.count(it->first)) {
            it = oldProblems.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &[path, severity] : oldProblems) {
        // The folders above may have shown a warning for this error and have to be looked up again
        // against the new map.
        if (severity == SyncFileStatus::StatusError) {
            invalidateParentPaths(path);
        }
        emit fileStatusChanged(getSystemDestination(path), fileStatus(path));
    }
}

// The problem map is updated before the count falls, so that the status announced with the last
// decrement already shows how the item ended.
void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    qCDebug(lcStatusTracker) << "Item completed" << item->destination() << item->_status << item->_instruction;

    const QString destination = item->destination();
    if (isErrorForShell(*item)) {
        _syncProblems[destination] = SyncFileStatus::StatusError;
        invalidateParentPaths(destination);
    } else if (isWarningForShell(*item)) {
        _syncProblems[destination] = SyncFileStatus::StatusExcluded;
    } else {
        _syncProblems.erase(destination);
    }
    _silentlyExcluded.erase(destination);

    // An item that starts no job was not counted, so it is only announced.
    if (startsJob(*item)) {
        decSyncCountAndEmitStatusChanged(destination, sharedFlag(*item));
    } else {
        emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, sharedFlag(*item)));
    }
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Counts an aborted run left behind.
    QStringList left;
    for (auto it = _syncCount.cbegin(); it != _syncCount.cend(); ++it) {
        left.append(it.key());
    }
    for (size_t i = 0; i < _syncingFiles.size(); ++i) {
        if (_syncingFileCounts[i] != 0) {
            left.append(_syncingFiles[i]);
        }
    }
    // Everything is cleared before the first signal, so that no leftover count makes fileStatus
    // report a path or a folder above it as syncing.
    _syncCount.clear();
    _syncingFiles = {};
    _syncingFileCounts = {};
    _syncingFilesDone = 0;
    for (const auto &path : std::as_const(left)) {
        if (!path.endsWith(QLatin1Char('/'))) {
            emit fileStatusChanged(getSystemDestination(path), fileStatus(path));
        }
    }
}

// Announces the root alone. Its status comes from the counts and problems, not from a running
// flag.
void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emit fileStatusChanged(getSystemDestination(QString()), resolveSyncAndErrorStatus(QString(), NotShared));
}

// Takes an absolute path below the local path: with "/home/u/sync/", "/home/u/sync/a.txt" is
// stored as "a.txt". The path then shows as syncing until the next slotAboutToPropagate, unless an
// exclude rule matches it.
void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    SOFT_ASSERT(fileName.startsWith(_localPath), fileName);
    const QString folderPath = _localPath;
    _dirtyPaths.insert(fileName.mid(folderPath.size()));
    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::StatusSync));
}

// The second map remembers which exclusions came in this way, so that
// slotCheckAndRemoveSilentlyExcluded can take back these and no others.
void SyncFileStatusTracker::slotAddSilentlyExcluded(const QString &folderPath)
{
    _syncProblems[folderPath] = SyncFileStatus::StatusExcluded;
    _silentlyExcluded[folderPath] = SyncFileStatus::StatusExcluded;
    emit fileStatusChanged(getSystemDestination(folderPath), resolveSyncAndErrorStatus(folderPath, NotShared));
}

void SyncFileStatusTracker::slotCheckAndRemoveSilentlyExcluded(const QString &folderPath)
{
    // Asked for every unchanged item of a run, while the map mostly holds a
    // few paths (the journal's own files). Paths equal but for case have the
    // same length, so a short map is scanned for that length first: most
    // paths are never compared.
    auto it = _silentlyExcluded.end();
    if (_silentlyExcluded.size() <= 8) {
        for (auto entry = _silentlyExcluded.begin(); entry != _silentlyExcluded.end(); ++entry) {
            if (entry->first.size() == folderPath.size() && entry->first.compare(folderPath, Qt::CaseInsensitive) == 0) {
                it = entry;
                break;
            }
        }
    } else {
        it = _silentlyExcluded.find(folderPath);
    }
    if (it == _silentlyExcluded.end()) {
        return;
    }
    _silentlyExcluded.erase(it);
    // The status is given directly because _syncProblems may still hold the path as excluded, and
    // a lookup would find that entry.
    emit fileStatusChanged(getSystemDestination(folderPath), SyncFileStatus(SyncFileStatus::StatusUpToDate));
}

// Combines the count, the problems and the shared flag. Exclude rules and touched paths are not
// looked at here; that is up to fileStatus.
SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(const QString &relativePath, SharedFlag sharedFlag, PathKnownFlag isPathKnown)
{
    SyncFileStatus status = isPathKnown == PathKnown ? SyncFileStatus::StatusUpToDate : SyncFileStatus::StatusNone;
    // A running job hides an older problem: a file that failed before shows as syncing while it is
    // tried again.
    if (syncCount(relativePath)) {
        status.set(SyncFileStatus::StatusSync);
    } else {
        const auto problem = lookupProblem(relativePath, _syncProblems);
        if (problem != SyncFileStatus::StatusNone) {
            status.set(problem);
        }
    }

    // UnknownShared has to be resolved before this call; the counting methods do so by going
    // through fileStatus.
    SOFT_ASSERT(sharedFlag != UnknownShared,
        "The shared status needs to have been fetched from a SyncFileItem or the DB at this point.");
    if (sharedFlag == Shared) {
        status.setShared(true);
    }
    return status;
}

// Announces the folders above a path from the root down, but not the path itself: "a/b/c.txt"
// gives the root, "a" and "a/b". An empty path announces nothing.
void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const QStringList splitPath = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < splitPath.size(); ++i) {
        const QString parentPath = QStringList(splitPath.mid(0, i)).join(QLatin1Char('/'));
        emit fileStatusChanged(getSystemDestination(parentPath), fileStatus(parentPath));
    }
}

}
