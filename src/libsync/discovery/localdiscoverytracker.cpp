/*
 * Keeps the set of paths that the next partial local discovery has to read. addTouchedPath()
 * collects them and startSyncPartialDiscovery() sets them aside for the run. Item results then
 * cross off what went through or collect what failed, and slotSyncFinished() puts the remainder
 * back if the run failed. Paths touched during a run land in the new set and wait for the
 * following one.
 */
#include "libsync/discovery/localdiscoverytracker.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QStringList>

namespace FRW {

Q_LOGGING_CATEGORY(lcLocalDiscoveryTracker, "brimvale.sync.localdiscoverytracker", QtInfoMsg)

LocalDiscoveryTracker::LocalDiscoveryTracker() = default;

void LocalDiscoveryTracker::addTouchedPath(const QString &relativePath)
{
    qCDebug(lcLocalDiscoveryTracker) << "inserted touched" << relativePath;
    _localDiscoveryPaths.insert(relativePath);
}

void LocalDiscoveryTracker::startSyncFullDiscovery()
{
    _localDiscoveryPaths.clear();
    _previousLocalDiscoveryPaths.clear();
    qCDebug(lcLocalDiscoveryTracker) << "full discovery";
}

void LocalDiscoveryTracker::startSyncPartialDiscovery()
{
    if (lcLocalDiscoveryTracker().isDebugEnabled()) {
        QStringList paths;
        for (const auto &path : _localDiscoveryPaths) {
            paths.append(path);
        }
        qCDebug(lcLocalDiscoveryTracker) << "partial discovery with paths: " << paths;
    }
    // localDiscoveryPaths() is empty from here on, so a run has to take its paths before this
    // call. The clear() gives the moved-from set a defined state.
    _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    _localDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const bool done = item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict
        || item->_status == SyncFileItem::FileIgnored || item->_status == SyncFileItem::Restoration
        || (item->_status == SyncFileItem::NoStatus
            && (item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA));
    if (done) {
        if (_previousLocalDiscoveryPaths.erase(item->_file)) {
            qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->_file;
        }
        // A renamed item may be listed under its old or its new name, so both are crossed off.
        if (!item->details()._renameTarget.isEmpty() && _previousLocalDiscoveryPaths.erase(item->details()._renameTarget)) {
            qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->details()._renameTarget;
        }
    } else {
        _localDiscoveryPaths.insert(item->_file);
        qCWarning(lcLocalDiscoveryTracker) << "inserted error item" << item->_file;
    }
}

void LocalDiscoveryTracker::slotSyncFinished(bool success)
{
    if (success) {
        qCDebug(lcLocalDiscoveryTracker) << "sync success, forgetting last sync's local discovery path list";
    } else {
        // A merge, not a replacement: paths reported during the run and items that failed stay in
        // the set.
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.begin(), _previousLocalDiscoveryPaths.end());
        qCWarning(lcLocalDiscoveryTracker) << "sync failed, keeping last sync's local discovery path list";
    }
    _previousLocalDiscoveryPaths.clear();
}

}
