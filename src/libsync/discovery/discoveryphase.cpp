#include "libsync/discovery/discoveryphase.h"

#include "common/asserts.h"
#include "common/filesystemkeptaside.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/config/configfile.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/discovery/discovery.h"
#include "libsync/config/filesystem.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/networkjobs.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtCore/QStringDecoder>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <time.h>
#include <utility>

namespace FRW {

Q_LOGGING_CATEGORY(lcDiscovery, "brimvale.sync.discovery", QtInfoMsg)

namespace {
    const int registered = [] {
        qRegisterMetaType<LocalInfo>("FRW::LocalInfo");
        qRegisterMetaType<QList<LocalInfo>>("QVector<FRW::LocalInfo>");
        qRegisterMetaType<QList<LocalInfo>>("QList<FRW::LocalInfo>");
        qRegisterMetaType<RemoteInfo>("FRW::RemoteInfo");
        qRegisterMetaType<HttpResult<QList<RemoteInfo>>>("FRW::HttpResult<QList<FRW::RemoteInfo>>");
        qRegisterMetaType<FolderQuota>("FRW::FolderQuota");
        qRegisterMetaType<ErrorCategory>("FRW::ErrorCategory");
        qRegisterMetaType<SyncFileItemPtr>("FRW::SyncFileItemPtr");
        return 0;
    }();

    RemotePermissions::MountedPermissionAlgorithm permissionAlgorithm(const AccountPtr &account)
    {
        return account && account->serverHasMountRootProperty() ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
                                                                 : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent;
    }
}

bool isValidPathSegment(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// DiscoveryPhase

DiscoveryPhase::DiscoveryPhase(QObject *parent)
    : QObject(parent)
{
    _journalReader.setMaxThreadCount(1);
    _recordBuilder.setMaxThreadCount(1);
}

DiscoveryPhase::~DiscoveryPhase()
{
    stopJournalReads();
    qDeleteAll(_deletedDirectoryJobs);
}

void DiscoveryPhase::stopJournalReads()
{
    _journalReadsStopped = true;
    _journalReader.clear();
    _journalReader.waitForDone();
    // (A read under way may have handed its rows on: dropped here.)
    _recordBuilder.clear();
    _recordBuilder.waitForDone();
}

void DiscoveryPhase::startRootJob(ProcessDirectoryJob *job)
{
    connect(this, &DiscoveryPhase::itemDiscovered, this, &DiscoveryPhase::slotItemDiscovered, Qt::UniqueConnection);
    connect(job, &ProcessDirectoryJob::finished, this, &DiscoveryPhase::rootJobFinished);
    _rootJob = job;
    job->start();
}

void DiscoveryPhase::rootJobFinished()
{
    auto *job = qobject_cast<ProcessDirectoryJob *>(sender());
    _rootJob = nullptr;
    if (job && job->_dirItem) {
        emit itemDiscovered(job->_dirItem);
    }
    if (job) {
        job->deleteLater();
    }
    if (!_deletedDirectoryJobs.isEmpty()) {
        auto it = _deletedDirectoryJobs.begin();
        auto *next = it.value();
        _deletedDirectoryJobs.erase(it);
        startRootJob(next);
        return;
    }
    if (!settleFilesMovedOntoPlaceholders()) {
        return;
    }
    bringBackSourcesKeptOnServer();
    holdBackRemovalsOfUnseenMoves();
    markPermanentDeletionRequests();
    emit finished();
}

// A placeholder gone from its place may turn up moved anywhere in the run, also after the file
// moved onto its name was looked at. Moved, it takes the server's file along: the file on its
// name is no new version of that file, and its upload would overwrite the server's file (which
// nothing here holds) before the move took it to the placeholder's new name. That file waits
// for the next run, which finds the name free on the server. Not moved, the placeholder was
// deleted here and its record goes to the file's name as that of a file changed here: should
// the upload fail, the next run still takes the file for a change of the server's.
bool DiscoveryPhase::settleFilesMovedOntoPlaceholders()
{
    for (auto it = _filesMovedOntoPlaceholders.cbegin(); it != _filesMovedOntoPlaceholders.cend(); ++it) {
        const auto &item = it.value();
        if (isRenameSource(it.key())) {
            qCInfo(lcDiscovery) << "The placeholder" << it.key() << "was moved, not deleted: the file on its name waits for the next run"
                                << item->_file;
            item->_instruction = LODIX_INSTRUCTION_NONE;
            leaveForNextRun(item->_file);
            continue;
        }
        if (item->_journalPath == it.key()) {
            continue; // a Cloud Files placeholder's record, at the file's own name: nothing to carry over
        }
        SyncJournalFileRecord rec;
        if (!_journal->getFileRecord(it.key(), &rec) || !rec.isValid()) {
            continue; // nothing to carry over: the upload records the file as any new one
        }
        rec._path = item->_journalPath.toUtf8();
        rec._type = ItemTypeFile;
        rec._inode = item->_inode;
        if (!_journal->deleteFileRecord(it.key()) || !_journal->setFileRecord(rec)) {
            emit fatalError(tr("Error while deleting file record %1 from the database").arg(it.key()), ErrorCategory::GenericError);
            return false;
        }
    }
    return true;
}

// An entry moved here into a folder the server deleted goes to the trash here and stays at its
// old place there. Where this run found no removal of that place, it was looked at before the
// entry left it (moved during the run), or not at all: its record, kept, made the next run take
// the place for deleted here and delete it there, with what only the server holds (a
// placeholder's file, a version newer than the one here). The record goes, and the next run
// lists its folders again and brings the entry back here. Not so for an entry found later to be
// moved after all (with a folder the server moved), nor for a place filled again meanwhile.
void DiscoveryPhase::bringBackSourcesKeptOnServer()
{
    for (const auto &path : std::as_const(_sourcesKeptOnServer)) {
        SyncJournalFileRecord record;
        if (isRenameSource(path) || _deletedItemsByPath.contains(path) || QFileInfo::exists(_localRoot + path)
            || !_journal->getFileRecord(path, &record) || !record.isValid()) {
            continue;
        }
        qCInfo(lcDiscovery) << "Kept on the server, its old place loses its record and comes back in the next run" << path;
        if (!_journal->deleteFileRecord(path, true)) {
            qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path;
        }
        // The folders above it, under each name they take in this run, are listed again.
        _journal->schedulePathForRemoteDiscovery(path);
        for (const auto direction : {SyncFileItem::Down, SyncFileItem::Up}) {
            const QString renamed = mapRenamedPath(path, direction);
            if (renamed != path) {
                _journal->schedulePathForRemoteDiscovery(renamed.left(std::max<qsizetype>(0, renamed.lastIndexOf(QLatin1Char('/')))));
            }
        }
        // Folders made here below it in this run would keep the server's ETag, their files never
        // listed.
        const QString prefix = path + QLatin1Char('/');
        for (auto it = _newFoldersHere.lowerBound(prefix); it != _newFoldersHere.end() && it.key().startsWith(prefix); ++it) {
            it.value()->_etag = "_invalid_";
        }
        _followUpSyncRequested = true;
    }
}

namespace {

// The folders below the root by inode, as this process sees them (paths relative to the root).
QHash<quint64, QString> localFolderInodes(const QString &root)
{
    QHash<quint64, QString> folders;
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
            folders.insert(quint64(st.st_ino), path.mid(root.size()));
        }
    }
    return folders;
}

}

void DiscoveryPhase::holdBackRemovalsOfUnseenMoves()
{
    // A placeholder gone from here may have been moved into a folder that could not be looked
    // at in this run, on the server or here; its file is on the server alone. Its removal there
    // (and that of a folder holding placeholders) waits for a run that sees every folder:
    // nothing is lost by waiting.
    // So when a folder here changed during the run: what was moved into it after it was looked
    // at (say a folder moved twice, the second time during the run, from a folder looked at
    // later) was seen nowhere. That holds for any folder: removed on the server, its files would
    // go up again from their new place as new ones, their versions and shares left behind in
    // the trash. The next run sees the move and carries it out. A single file waits only when
    // it is found in a folder that changed: a file really deleted still goes from the server.
    const bool listingSkipped = _serverListingSkipped || _localListingSkipped;
    const bool placeholdersHere = _syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off;
    QStringList holdWhenSkipped;
    QStringList holdWhenChanged;
    QStringList removedFiles;
    for (auto it = _deletedItemsByPath.cbegin(); it != _deletedItemsByPath.cend(); ++it) {
        const auto &item = it.value();
        if (item->_instruction != LODIX_INSTRUCTION_REMOVE || item->_direction != SyncFileItem::Up) {
            continue;
        }
        // A folder never filled holds nothing but what is on the server.
        bool holdsPlaceholder = item->_type == ItemTypeVirtualFile || item->_type == ItemTypeVirtualDirectory;
        if (placeholdersHere && !holdsPlaceholder && item->isDirectory()) {
            _journal->getFilesBelowPath(it.key().toUtf8(), [&holdsPlaceholder](const SyncJournalFileRecord &rec) {
                holdsPlaceholder = holdsPlaceholder || rec.isVirtualFile();
            });
        }
        if (holdsPlaceholder) {
            holdWhenSkipped.append(it.key());
        }
        if (holdsPlaceholder || item->isDirectory()) {
            holdWhenChanged.append(it.key());
        } else {
            removedFiles.append(it.key());
        }
    }
    // The walk over the folders here is left out when it would hold back nothing more.
    const bool walkForFolders = !holdWhenChanged.isEmpty() && (!listingSkipped || holdWhenChanged.size() > holdWhenSkipped.size());
    const QStringList changedFolders = walkForFolders || !removedFiles.isEmpty() ? localFoldersChangedDuringRun() : QStringList();
    const bool changed = !changedFolders.isEmpty();
    QStringList held = changed ? holdWhenChanged : (listingSkipped ? holdWhenSkipped : QStringList());
    for (const auto &path : held) {
        holdBackRemoval(path, changed ? "A folder here changed during the run" : "A folder could not be listed");
    }
    // A folder of placeholders gone from its place that is still here under another name was
    // moved into a folder this run did not look into (one never filled is not entered): its
    // files are on the server alone, and only a folder truly gone is removed there.
    QList<SyncJournalFileRecord> movedUnseen;
    for (const auto &path : std::as_const(holdWhenSkipped)) {
        SyncJournalFileRecord record;
        if (!held.contains(path) && _deletedItemsByPath.value(path)->isDirectory() && _journal->getFileRecord(path, &record)
            && record.isValid() && record._inode != 0) {
            movedUnseen.append(record);
        }
    }
    // Where this run saw entries moved out of it (the folder's new place was looked into after
    // all, its placeholders each a move of their own), the removal waits for those moves only:
    // the next run follows at once, or the folder stayed on the server until something else
    // started one.
    bool movesOutSeen = false;
    if (!movedUnseen.isEmpty()) {
        const QHash<quint64, QString> folders = localFolderInodes(_localRoot);
        for (const auto &record : std::as_const(movedUnseen)) {
            const QString path = record.path();
            const auto found = folders.constFind(record._inode);
            if (found == folders.cend()) {
                continue;
            }
            const bool takenThere = takenForAFolderOfItsOwn(found.value(), record._inode);
            if (record._type == ItemTypeVirtualDirectory && takenThere) {
                holdBackRemoval(path, "Never filled, recorded elsewhere as another folder");
                bringBackFolderNeverFilled(path);
                continue;
            }
            const QString prefix = path + QLatin1Char('/');
            const auto below = _localRenames.lowerBound(prefix);
            const bool movesOut = below != _localRenames.cend() && below.key().startsWith(prefix);
            if (takenThere && !movesOut && (!_localDiscoveryFilter || _localDiscoveryFilter(found.value()))) {
                // Recorded at its new place as a folder of its own (taken there for a new folder
                // of the server's): no run sees its move. That place was looked into, and what came
                // along moved out on its own, in this run or before; what is left here of it went.
                qCInfo(lcDiscovery) << "Folder recorded at its new place as one of its own, its entries moved on their own:" << path
                                    << "->" << found.value();
                continue;
            }
            holdBackRemoval(path, "Moved into a folder not looked into");
            held.append(path);
            movesOutSeen = movesOutSeen || movesOut;
            if (!movesOut) {
                // No run follows for it: the user is told why the folder stays on the server.
                reportHeldRemoval(path, found.value());
            }
        }
    }
    const QStringList heldFiles = changed ? removedFilesFoundIn(changedFolders, removedFiles) : QStringList();
    for (const auto &path : heldFiles) {
        holdBackRemoval(path, "Moved during the run into a folder looked at before");
    }
    if (held.isEmpty() && heldFiles.isEmpty()) {
        return;
    }
    // A folder here that cannot be opened may stay so for long: the run after it opens
    // again finishes the removal (or the move), without a run right away each time.
    _followUpSyncRequested = _followUpSyncRequested || _serverListingSkipped || changed || movesOutSeen;
}

// The folder at the path has a record of its own there, of its inode: no run takes it for moved.
bool DiscoveryPhase::takenForAFolderOfItsOwn(const QString &path, quint64 inode) const
{
    SyncJournalFileRecord there;
    return _journal->getFileRecord(path, &there) && there.isValid() && there.isDirectory() && there._inode == inode;
}

// A folder never filled that went from here onto a folder taken for one of its own (an earlier
// run took the two for one folder made at both ends, the moved one recorded there): nothing of it
// came along, its content is at its old place on the server alone, and the move is never seen.
// Its record goes and it comes back here, or its removal waited in every run after.
void DiscoveryPhase::bringBackFolderNeverFilled(const QString &path)
{
    qCInfo(lcDiscovery) << "Folder never filled, its inode recorded elsewhere here: it comes back from the server" << path;
    if (!_journal->deleteFileRecord(path, true)) {
        qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path;
    }
    _journal->schedulePathForRemoteDiscovery(path);
    _followUpSyncRequested = true;
}

// The folder gone from the path was found at the new place, where this run did not look.
void DiscoveryPhase::reportHeldRemoval(const QString &path, const QString &newPlace)
{
    const auto &item = _deletedItemsByPath.value(path);
    item->_instruction = LODIX_INSTRUCTION_IGNORE;
    item->_status = SyncFileItem::FileIgnored;
    item->editDetails()._errorString =
        tr("Moved into %1, where this sync did not look: it stays on the server until a sync finds it there")
            .arg(QDir::toNativeSeparators(newPlace));
}

// The removal at the path, and those below it: a folder's files removed one by one while the
// folder stays would lose what the folder's removal was held back for.
void DiscoveryPhase::holdBackRemoval(const QString &path, const char *why)
{
    const auto hold = [why](const SyncFileItemPtr &item) {
        if (item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up) {
            qCInfo(lcDiscovery) << why << "; the removal on the server waits" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_NONE;
        }
    };
    hold(_deletedItemsByPath.value(path));
    const QString prefix = path + QLatin1Char('/');
    for (auto it = _deletedItemsByPath.lowerBound(prefix); it != _deletedItemsByPath.end() && it.key().startsWith(prefix); ++it) {
        hold(it.value());
    }
}

// Files here take their times from the kernel's coarse clock, which lags the precise one by up
// to a tick (4 ms at 250 Hz): a change made within that tick after a start read from the precise
// clock looked older than the run, and a folder moved then, seen in neither of its places, was
// taken for deleted here and deleted on the server with what it held. The start is a tick of the
// coarse clock, taken once a whole millisecond has passed since the run began: every change made
// after it is stamped at it or later, every change made before the run a millisecond earlier at
// least (a change stamped in the start's own millisecond came in the few milliseconds waited,
// before any listing: counted as one during the run, it costs a run, never a file).
qint64 DiscoveryPhase::changeStampClockMSecs()
{
    const auto read = [](clockid_t clock) {
        timespec now {};
        clock_gettime(clock, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    const qint64 began = read(CLOCK_REALTIME);
    const qint64 atLeast = began + 1000000;
    qint64 tick = read(CLOCK_REALTIME_COARSE);
    // A tick or two; bounded should the coarse clock not move (it never lags by a tenth of a second).
    while (tick < atLeast && read(CLOCK_REALTIME) < began + 100000000) {
        const timespec pause {0, 500000};
        nanosleep(&pause, nullptr);
        tick = read(CLOCK_REALTIME_COARSE);
    }
    return tick / 1000000;
}

bool DiscoveryPhase::changedDuringRun(const QFileInfo &entry) const
{
    // Both in whole milliseconds: a change stamped in the start's own millisecond came after it.
    return entry.metadataChangeTime().toMSecsSinceEpoch() >= _startedAtMSecs;
}

// The folders below the top one (which holds the journal, whose files come and go during
// every run) that had an entry made, moved or removed since the run started: their status
// change time tells, the modification time may be set from the server's. What was moved into
// the top folder shows all the same: a move stamps the folder it came out of (and the moved
// folder itself).
QStringList DiscoveryPhase::localFoldersChangedDuringRun() const
{
    QStringList changed;
    QDirIterator it(_localRoot, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (changedDuringRun(it.fileInfo())) {
            qCInfo(lcDiscovery) << "Changed during the run:" << it.filePath();
            changed.append(it.filePath());
        }
    }
    return changed;
}

// Of the files removed here, those whose entry (the inode, size and time the journal has)
// is in one of the folders or in the top folder: moved there, not deleted. Only these folders
// are listed, one level each.
QStringList DiscoveryPhase::removedFilesFoundIn(const QStringList &folders, const QStringList &removedFiles) const
{
    struct Entry
    {
        qint64 size;
        qint64 modtime;
    };
    QMultiHash<quint64, Entry> entries;
    for (const auto &folder : folders + QStringList{_localRoot}) {
        auto *dir = lodix_vio_local_opendir(folder);
        if (!dir) {
            continue; // moved or removed since: what it held is elsewhere, or gone
        }
        while (const auto entry = lodix_vio_local_readdir(dir, nullptr)) {
            if (entry->type == ItemTypeFile && entry->inode != 0) {
                entries.insert(entry->inode, {entry->size, entry->modtime});
            }
        }
        lodix_vio_local_closedir(dir);
    }
    QStringList found;
    if (entries.isEmpty()) {
        return found;
    }
    for (const auto &path : removedFiles) {
        SyncJournalFileRecord rec;
        if (!_journal->getFileRecord(path, &rec) || !rec.isValid() || rec._inode == 0) {
            continue;
        }
        for (auto it = entries.constFind(rec._inode); it != entries.cend() && it.key() == rec._inode; ++it) {
            if (it->size == rec._fileSize && it->modtime == rec._modtime) {
                found.append(path);
                break;
            }
        }
    }
    return found;
}

namespace {
    // Folders listed ahead when only their local side is listed.
    constexpr int localListingsAhead = 24;
}

int DiscoveryPhase::listingLimit() const
{
    const int network = qMax(1, _syncOptions._parallelNetworkJobs);
    return network == 1 ? 1 : qMax(network, localListingsAhead);
}

bool DiscoveryPhase::mayStartServerListing() const
{
    return _activeServerListings < qMax(1, _syncOptions._parallelNetworkJobs);
}

void DiscoveryPhase::startMoreJobs()
{
    if (!_rootJob) {
        return;
    }
    const int limit = listingLimit();
    if (_activeJobCount < limit) {
        _rootJob->processSubJobs(limit - _activeJobCount);
    }
}

void DiscoveryPhase::slotItemDiscovered(const SyncFileItemPtr &item)
{
    if (item->_instruction == LODIX_INSTRUCTION_ERROR && item->_direction == SyncFileItem::Up) {
        _hasUploadErrorItems = true;
    }
    if (item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Down) {
        _hasDownloadRemovedItems = true;
    }
}

void DiscoveryPhase::setSelectiveSyncBlackList(const QStringList &list)
{
    _selectiveSyncBlackList = list;
    std::sort(_selectiveSyncBlackList.begin(), _selectiveSyncBlackList.end());
}

void DiscoveryPhase::setSelectiveSyncWhiteList(const QStringList &list)
{
    _selectiveSyncWhiteList = list;
    std::sort(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end());
}

bool DiscoveryPhase::isExcludedBySelectiveSync(const QString &path) const
{
    if (_selectiveSyncBlackList.isEmpty()) {
        return false;
    }
    return SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncBlackList, path);
}

bool DiscoveryPhase::isFolderSizeLimitActive() const
{
    const auto vfsMode = _syncOptions._vfs ? _syncOptions._vfs->mode() : Vfs::Off;
    return _syncOptions._newBigFolderSizeLimit > 0 && vfsMode == Vfs::Off;
}

bool DiscoveryPhase::shouldNotifyExistingFolderOverLimit() const
{
    return isFolderSizeLimitActive() && ConfigFile().notifyExistingFoldersOverLimit();
}

void DiscoveryPhase::checkSelectiveSyncNewFolder(const QString &path, RemotePermissions remotePerm,
    const std::function<void(bool)> &callback)
{
    const auto vfsMode = _syncOptions._vfs ? _syncOptions._vfs->mode() : Vfs::Off;
    if (_syncOptions._confirmExternalStorage && vfsMode == Vfs::Off && remotePerm.hasPermission(RemotePermissions::Mounted)) {
        // External storage is asked about even when it is small.
        if (_selectiveSyncWhiteList.contains(path + QLatin1Char('/'))) {
            return callback(false);
        }
        emit newBigFolder(path, true);
        return callback(true);
    }

    if (SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncWhiteList, path)) {
        return callback(false);
    }

    checkFolderSizeLimit(path, [this, path, callback](bool isBig) {
        if (isBig) {
            emit newBigFolder(path, false);
            callback(true);
            return;
        }
        // Remember it, so that its subfolders are not asked about again.
        const QString entry = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        auto it = std::upper_bound(_selectiveSyncWhiteList.begin(), _selectiveSyncWhiteList.end(), entry);
        _selectiveSyncWhiteList.insert(it, entry);
        callback(false);
    });
}

void DiscoveryPhase::checkSelectiveSyncExistingFolder(const QString &path)
{
    if (!shouldNotifyExistingFolderOverLimit()
        || SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncWhiteList, path)
        || SyncJournalDb::findPathInSelectiveSyncList(_selectiveSyncBlackList, path)) {
        return;
    }
    checkFolderSizeLimit(path, [this, path](bool isBig) {
        if (isBig) {
            emit existingFolderNowBig(path);
        }
    });
}

void DiscoveryPhase::checkFolderSizeLimit(const QString &path, const std::function<void(bool)> &callback)
{
    if (!isFolderSizeLimitActive()) {
        return callback(false);
    }
    const qint64 limit = _syncOptions._newBigFolderSizeLimit;
    auto *job = new PropfindJob(_account, _remoteRoot + path, this);
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::ferrow) + ":size"});
    connect(job, &PropfindJob::finishedWithError, this, [callback](QNetworkReply *) {
        // A folder whose size cannot be read counts as small.
        callback(false);
    });
    connect(job, &PropfindJob::result, this, [path, limit, callback](const QVariantMap &values) {
        bool ok = false;
        qint64 size = values.value(QStringLiteral("size")).toLongLong(&ok);
        if (!ok) {
            size = 0;
        }
        qCDebug(lcDiscovery) << "Folder size check complete for" << path << "result:" << size << "limit:" << limit;
        callback(size >= limit);
    });
    job->start();
}

QString mapRenamedPath(const QMap<QString, QString> &renameMap, const QString &path)
{
    if (renameMap.isEmpty()) {
        return path;
    }
    int slash = path.size();
    while ((slash = path.lastIndexOf(QLatin1Char('/'), slash - 1)) > 0) {
        auto it = renameMap.constFind(path.left(slash));
        if (it != renameMap.constEnd()) {
            return *it + QStringView(path).mid(slash);
        }
    }
    return path;
}

QString DiscoveryPhase::mapRenamedPath(const QString &path, SyncFileItem::Direction direction) const
{
    return FRW::mapRenamedPath(direction == SyncFileItem::Down ? _serverRenames : _localRenames, path);
}

bool DiscoveryPhase::isRenameSource(const QString &path) const
{
    return _localRenames.contains(path) || _serverRenames.contains(path);
}

bool DiscoveryPhase::comesBackOnTheServer(const QString &path) const
{
    const auto it = _deletedItemsByPath.constFind(path);
    return it != _deletedItemsByPath.cend() && (*it)->isDirectory() && (*it)->_instruction == LODIX_INSTRUCTION_NEW
        && (*it)->_direction == SyncFileItem::Up && !(*it)->_isRestoration;
}

QPair<bool, QByteArray> DiscoveryPhase::findAndCancelDeletedJob(const QString &originalPath)
{
    bool result = false;
    QByteArray oldEtag;
    auto it = _deletedItemsByPath.find(originalPath);
    if (it != _deletedItemsByPath.end()) {
        const auto &item = *it;
        const auto instruction = item->_instruction;
        if (instruction == LODIX_INSTRUCTION_IGNORE && item->_type == ItemTypeVirtualFile) {
            // Keep it ignored: the placeholder stays where it is.
            oldEtag = item->_etag;
        } else {
            // NONE: a folder whose removal was already called off, since an entry below it
            // is ignored and stays; the server moved the folder, which now goes with it.
            const bool expected = instruction == LODIX_INSTRUCTION_IGNORE || instruction == LODIX_INSTRUCTION_REMOVE
                || (instruction == LODIX_INSTRUCTION_NONE && item->isDirectory())
                || (instruction == LODIX_INSTRUCTION_NEW && (item->_type == ItemTypeVirtualFile || item->_isRestoration));
            if (!expected) {
                qCWarning(lcDiscovery) << "ENFORCE(FAILING)" << originalPath;
                qCWarning(lcDiscovery) << "instruction == LODIX_INSTRUCTION_REMOVE" << (instruction == LODIX_INSTRUCTION_REMOVE);
                qCWarning(lcDiscovery) << "((*it)->_type == ItemTypeVirtualFile && instruction == LODIX_INSTRUCTION_NEW)"
                                       << (item->_type == ItemTypeVirtualFile && instruction == LODIX_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "((*it)->_isRestoration && instruction == LODIX_INSTRUCTION_NEW))"
                                       << (item->_isRestoration && instruction == LODIX_INSTRUCTION_NEW);
                qCWarning(lcDiscovery) << "instruction" << instruction;
                qCWarning(lcDiscovery) << "(*it)->_type" << item->_type;
                qCWarning(lcDiscovery) << "(*it)->_isRestoration " << bool(item->_isRestoration);
                emit addErrorToGui(SyncFileItem::FatalError, tr("Error while canceling deletion of a file"), originalPath,
                    ErrorCategory::GenericError);
                emit fatalError(tr("Error while canceling deletion of %1").arg(originalPath), ErrorCategory::GenericError);
            }
            item->_instruction = LODIX_INSTRUCTION_NONE;
            oldEtag = item->_etag;
        }
        _deletedItemsByPath.erase(it);
        result = true;
    }

    auto jobIt = _deletedDirectoryJobs.find(originalPath);
    if (jobIt != _deletedDirectoryJobs.end()) {
        auto *job = jobIt.value();
        _deletedDirectoryJobs.erase(jobIt);
        if (job->_dirItem) {
            oldEtag = job->_dirItem->_etag;
        }
        delete job;
        result = true;
    }
    return {result, oldEtag};
}

bool DiscoveryPhase::recursiveCheckForDeletedParents(const QString &path) const
{
    if (_deletedItemsByPath.isEmpty()) {
        return false;
    }
    qCDebug(lcDiscovery) << "deleted items:" << QStringList(_deletedItemsByPath.keys()).join(QStringLiteral(", "));
    const auto segments = QStringView(path).split(QLatin1Char('/'));
    QString prefix;
    for (const auto &segment : segments) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        qCDebug(lcDiscovery) << "checks" << prefix << "for" << path;
        if (_deletedItemsByPath.contains(prefix)) {
            qCDebug(lcDiscovery) << "deleted parent found";
            return true;
        }
    }
    return false;
}

bool DiscoveryPhase::recursiveCheckForDeletedParents(const QString &journalPath, const QString &path, SyncFileItem::Direction direction) const
{
    QString prefix;
    for (const auto &segment : QStringView(journalPath).split(QLatin1Char('/'))) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        const auto item = _deletedItemsByPath.value(prefix);
        // (A folder restored in this run stays in the map, no longer a removal.) Removals are
        // kept by journal path; below a move, the removed folder must also hold the entry where
        // it is now.
        if (item && item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == direction
            && path.startsWith(item->_file + QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

void DiscoveryPhase::queueDeletedDirectoryJob(const QString &path, ProcessDirectoryJob *job)
{
    auto it = _deletedDirectoryJobs.find(path);
    if (it != _deletedDirectoryJobs.end() && it.value() != job) {
        delete it.value();
    }
    _deletedDirectoryJobs.insert(path, job);
    const auto &item = job->_dirItem;
    if (item && item->_isRestoration && item->_direction == SyncFileItem::Down && item->_instruction == LODIX_INSTRUCTION_NEW) {
        _restoringDirectories.append(path);
    }
}

void DiscoveryPhase::markPermanentDeletionRequests()
{
    for (const auto &path : std::as_const(_permanentDeletePaths)) {
        auto it = _deletedItemsByPath.constFind(path);
        if (it == _deletedItemsByPath.constEnd()) {
            qCWarning(lcDiscovery) << "didn't find an item for" << path << "(yet)";
            continue;
        }
        const auto &item = *it;
        if (item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up) {
            item->_synchronizationOptions = SyncFileItem::SynchronizationOptions::WantsPermanentDeletion;
            qCDebug(lcDiscovery) << "requested permanent server-side deletion for" << path;
        } else {
            qCInfo(lcDiscovery) << "will not request permanent deletion for" << path
                                << "as the instruction is not LODIX_INSTRUCTION_REMOVE, or the direction is not Up";
        }
    }
}

// ---------------------------------------------------------------------------
// DiscoverySingleLocalDirectoryJob

DiscoverySingleLocalDirectoryJob::DiscoverySingleLocalDirectoryJob(const AccountPtr &account, const QString &localPath,
    const QSharedPointer<Vfs> &vfs,
    bool fileSystemReliablePermissions, QObject *parent)
    : QObject(parent)
    , _localPath(localPath)
    , _account(account)
    , _vfs(vfs)
    , _filesystemPermissionsReliable(fileSystemReliablePermissions)
{
    // The listing's type is registered once, when the library is loaded.
}

namespace {
bool decodeStrictly(const QByteArray &utf8, QString *name)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *name = decoder.decode(utf8);
    return !decoder.hasError();
}
}

LocalInfo LocalInfo::fromStat(const QString &name, const lodix_file_stat_s &stat)
{
    LocalInfo i;
    i.name = name;
    i.modtime = stat.modtime;
    i.size = stat.size;
    i.inode = stat.inode;
    i.modtimeNs = stat.modtime_ns;
    i.changeTimeNs = stat.change_time_ns;
    i.type = stat.type;
    i.isDirectory = stat.type == ItemTypeDirectory || stat.type == ItemTypeVirtualDirectory;
    i.isHidden = stat.is_hidden;
    i.isVirtualFile = stat.type == ItemTypeVirtualFile || stat.type == ItemTypeVirtualFileDownload;
    i.isSymLink = stat.type == ItemTypeSoftLink;
    i.isMetadataMissing = stat.is_metadata_missing;
    return i;
}

void DiscoverySingleLocalDirectoryJob::run()
{
    QString localPath = _localPath;
    if (localPath.endsWith(QLatin1Char('/'))) {
        localPath.chop(1);
    }

    QList<LocalInfo> results;
    QStringList keptAside;
    if (!list(localPath, &results, &keptAside, true))
        return;
    // Files a crash left moved aside come back before the folder is looked at; what moved is
    // then read again (rare: never on a tree without such files).
    if (!keptAside.isEmpty() && _keptAsideRecovery && _keptAsideRecovery(Utility::trailingSlashPath(localPath), keptAside)) {
        results.clear();
        if (!list(localPath, &results, &keptAside, false))
            return;
    }
    // In the order of the folder's entries map, so that the main thread puts
    // each one in with an exact hint.
    std::sort(results.begin(), results.end(), [](const LocalInfo &a, const LocalInfo &b) { return a.name < b.name; });
    emit finished(results);
}

bool DiscoverySingleLocalDirectoryJob::list(const QString &localPath, QList<LocalInfo> *results, QStringList *keptAside, bool reportNames)
{
    auto *dh = lodix_vio_local_opendir(localPath);
    if (!dh) {
        const int error = errno;
        qCInfo(lcDiscovery) << "Error while opening directory" << localPath << "errno:" << error;
        if (error == EACCES) {
            emit finishedNonFatalError(tr("Directory not accessible on client, permission denied"));
        } else if (error == ENOENT) {
            // Moved or deleted here since the folder above was read: skipped in this run, and
            // the next one finds it where it went (the sync folder itself is a fatal error).
            emit finishedNonFatalError(tr("The folder was moved or deleted while the sync looked at it"));
        } else {
            emit finishedFatalError(tr("Error while opening directory %1").arg(localPath));
        }
        return false;
    }

    keptAside->clear();
    errno = 0;
    while (true) {
        errno = 0;
        auto dirent = lodix_vio_local_readdir(dh, _vfs.data(), _filesystemPermissionsReliable);
        if (!dirent) {
            break;
        }
        // Names are decoded strictly: an entry whose name is not UTF-8 cannot
        // be named on the server and is reported instead. A name the reader
        // still has as it read it needs no decoding.
        QString name = dirent->name;
        if (name.isNull() && !decodeStrictly(dirent->path, &name)) {
            if (reportNames) {
                emit childIgnored(true);
                auto item = SyncFileItemPtr::create();
                item->_file = _localPath + name;
                item->_instruction = LODIX_INSTRUCTION_IGNORE;
                item->_status = SyncFileItem::NormalError;
                item->editDetails()._errorString = tr("Filename encoding is not valid");
                emit itemDiscovered(item);
            }
            continue;
        }
        if (FileSystem::mayBeKeptAsideName(name))
            keptAside->append(name);
        LocalInfo i = LocalInfo::fromStat(name, *dirent);
        // An entry the reader could not examine (type ItemTypeSkip) stays in
        // the list: dropping it would make a synced file look deleted, and its
        // server copy would be removed. The directory job reports it instead.
        results->push_back(std::move(i));
    }
    if (errno != 0) {
        const int error = errno;
        lodix_vio_local_closedir(dh);
        qCWarning(lcDiscovery) << "readdir failed for file in " << localPath << " - errno: " << error;
        emit finishedFatalError(tr("Error while reading directory %1").arg(localPath));
        return false;
    }

    errno = 0;
    if (lodix_vio_local_closedir(dh) != 0 || errno != 0) {
        qCWarning(lcDiscovery) << "closedir failed for file in " << localPath << " - errno: " << errno;
    }
    return true;
}

// ---------------------------------------------------------------------------
// DiscoverySingleDirectoryJob

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
    const QString &remoteRootFolderPath, const QSet<QString> &topLevelE2eeFolderPaths,
    EncryptionStatusEnums::ItemEncryptionStatus parentEncryptionStatus, QObject *parent)
    : QObject(parent)
    , _subPath(remoteRootFolderPath + path)
    , _remoteRootFolderPath(remoteRootFolderPath)
    , _account(account)
    , _encryptionStatus(parentEncryptionStatus)
    , _encryptedRootPaths(topLevelE2eeFolderPaths)
{
}

void DiscoverySingleDirectoryJob::start()
{
    auto *lsColJob = new LsColJob(_account, _subPath);
    lsColJob->setProperties(LsColJob::defaultProperties(_isRootPath ? LsColJob::RootFolder : LsColJob::ChildFolder, _account));
    lsColJob->setCollectExtraFolderInfos(false);
    connect(lsColJob, &LsColJob::directoryListingIterated, this, &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(lsColJob, &LsColJob::entryDroppedByName, this, [this](const QString &name) { _droppedNames.append(name); });
    connect(lsColJob, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(lsColJob, &LsColJob::finishedWithoutError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    _lsColJob = lsColJob;
    lsColJob->start();
}

void DiscoverySingleDirectoryJob::abort()
{
    if (_lsColJob && _lsColJob->reply()) {
        _lsColJob->reply()->abort();
    }
}

void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &map)
{
    if (!_lsColJob || _lsColJob->listingRefused()) {
        return;
    }
    // The same for every entry of the listing: asked of the account once.
    if (!_permissionAlgorithm)
        _permissionAlgorithm = permissionAlgorithm(_account);
    const auto algorithm = *_permissionAlgorithm;
    // The folder itself is the entry with its own path, wherever the server
    // puts it; taking the first entry for it would lose a child.
    const QString listedPath = _lsColJob->listedPath();
    const bool isSelf = file == listedPath;
    if (!isSelf && QStringView(file).left(file.lastIndexOf(QLatin1Char('/'))) != listedPath) {
        // A grandchild, or a name with an encoded "/": no child of this folder.
        _lsColJob->refuseListing(tr("The listing was refused: the server sent a path that is not directly in the folder (%1).").arg(file));
        return;
    }
    if (isSelf && _ignoredFirst) {
        qCWarning(lcDiscovery) << "The folder" << file << "is listed twice";
    } else if (isSelf) {
        _ignoredFirst = true;
        _selfEntryHasFileId = map.contains(QStringLiteral("fileid")) || map.contains(QStringLiteral("id"));
        _selfEntryHasPermissions = map.contains(QStringLiteral("permissions"));
        if (map.contains(QStringLiteral("permissions"))) {
            const auto perm = RemotePermissions::fromServerString(map.value(QStringLiteral("permissions")), algorithm, map);
            emit firstDirectoryPermissions(perm);
        }
        if (map.contains(QStringLiteral("data-fingerprint"))) {
            _dataFingerprint = map.value(QStringLiteral("data-fingerprint")).toUtf8();
            if (_dataFingerprint.isEmpty()) {
                _dataFingerprint = "[empty]";
            }
        }
        if (map.contains(QStringLiteral("fileid"))) {
            _localFileId = map.value(QStringLiteral("fileid")).toUtf8();
            bool ok = false;
            const qint64 numericFileId = _localFileId.toLongLong(&ok);
            if (ok) {
                qCDebug(lcDiscovery) << "received numericFileId=" << numericFileId;
                emit firstDirectoryFileId(numericFileId);
            } else {
                qCWarning(lcDiscovery) << "conversion to qint64 failed _localFileId=" << _localFileId;
            }
        }
        if (map.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
            _encryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
        }
        if (map.contains(QStringLiteral("quota-used-bytes")) && map.contains(QStringLiteral("quota-available-bytes"))) {
            bool usedOk = false;
            bool availableOk = false;
            const double used = map.value(QStringLiteral("quota-used-bytes")).toDouble(&usedOk);
            const double available = map.value(QStringLiteral("quota-available-bytes")).toDouble(&availableOk);
            // A double beyond the 64-bit range has no integer value: it is clamped.
            const auto toBytes = [](double value) { return qint64(std::clamp(value, -9.2e18, 9.2e18)); };
            folderQuota.bytesUsed = usedOk && std::isfinite(used) ? toBytes(used) : -1;
            folderQuota.bytesAvailable = availableOk && std::isfinite(available) ? toBytes(available) : -1;
            qCDebug(lcDiscovery) << "Setting quota for" << file << "bytesUsed:" << folderQuota.bytesUsed
                                 << "bytesAvailable:" << folderQuota.bytesAvailable << "ok:" << usedOk << availableOk;
            emit setfolderQuota(folderQuota);
        }
        auto etag = map.constFind(QStringLiteral("getetag"));
        if (etag != map.constEnd()) {
            _firstEtag = parseEtag(etag->toUtf8().constData());
        }
    } else if (!isSelf) {
        RemoteInfo result;
        result.name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
        result.size = -1;
        LsColJob::propertyMapToRemoteInfo(map, algorithm, result);
        if (result.isDirectory) {
            result.size = 0;
        }
        _results.push_back(std::move(result));
    }
}

QDateTime DiscoverySingleDirectoryJob::responseTime() const
{
    QByteArray date = _responseTimestamp;
    if (date.endsWith("GMT")) {
        date.chop(3);
        date += "+0000";
    }
    return QDateTime::fromString(QString::fromUtf8(date), Qt::RFC2822Date);
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (_lsColJob) {
        _responseTimestamp = _lsColJob->responseTimestamp();
    }
    if (!_ignoredFirst) {
        _listingRefused = true;
        emit finished(HttpError{0, tr("The listing was refused: the server's answer does not include the folder itself.")});
        deleteLater();
        return;
    }
    if (isEncrypted() && _account->capabilities().clientSideEncryptionAvailable()) {
        emit etag(_firstEtag, responseTime());
        fetchE2eMetadata();
        return;
    }
    emit etag(_firstEtag, responseTime());
    emit finished(_results);
    deleteLater();
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *r)
{
    const QString contentType = r->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString msg = _lsColJob ? _lsColJob->errorString() : r->errorString();
    _listingRefused = _lsColJob && _lsColJob->listingRefused();
    qCWarning(lcDiscovery) << "LSCOL job error" << r->errorString() << httpCode << r->error();
    if (httpCode == 503 && _lsColJob) {
        // Maintenance and the like: the server's own words say which.
        const QString serverMessage = _lsColJob->errorStringParsingBody();
        if (!serverMessage.isEmpty() && serverMessage != msg) {
            msg = tr("The server is unavailable: %1").arg(serverMessage);
        }
    }
    const bool refusedByTheClient = _lsColJob && (!_lsColJob->refusalReason().isEmpty() || _listingRefused);
    if (r->error() == QNetworkReply::NoError && !refusedByTheClient
        && !contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        && !contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        && !contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        && !contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""))) {
        msg = tr("The server answered the folder's listing with %1 (HTTP %2) instead of a WebDAV listing: a login page or a proxy may "
                 "stand in front of the server. Please reach out to your server administrator.")
                  .arg(contentType.isEmpty() ? tr("an answer of no stated type") : contentType)
                  .arg(httpCode);
        qCWarning(lcDiscovery) << "Server error: PROPFIND reply is not XML formatted!";
    }
    if (r->error() == QNetworkReply::ContentAccessDenied && _account) {
        emit _account->termsOfServiceNeedToBeChecked();
    }
    emit finished(HttpError{httpCode, msg});
    deleteLater();
}

void DiscoverySingleDirectoryJob::fetchE2eMetadata()
{
    if (!_metadataFetcher) {
        qCWarning(lcDiscovery) << "No reader for encrypted folder metadata, cannot list" << _subPath;
        finishWithMetadataError(tr("Encrypted metadata setup error!"));
        return;
    }
    EncryptedFolderMetadataRequest request;
    request.account = _account;
    request.numericFileId = _localFileId;
    request.remoteRootFolderPath = _remoteRootFolderPath;
    request.subPath = _subPath;
    QString topLevelFolderPath = QStringLiteral("/");
    for (const auto &path : std::as_const(_encryptedRootPaths)) {
        if (_subPath == path) {
            topLevelFolderPath = QStringLiteral("/");
            break;
        }
        if (_subPath.startsWith(path + QLatin1Char('/'))) {
            topLevelFolderPath = path;
            break;
        }
    }
    request.topLevelFolderPath = Utility::fullRemotePathToRemoteSyncRootRelative(topLevelFolderPath, _remoteRootFolderPath);
    request.isTopLevel = _encryptedRootPaths.contains(_subPath);
    QPointer<DiscoverySingleDirectoryJob> guard(this);
    _metadataFetcher(request, [guard](const EncryptedFolderMetadata &metadata) {
        if (guard) {
            QMetaObject::invokeMethod(guard.data(), [guard, metadata] {
                if (guard) {
                    guard->metadataReceived(metadata);
                }
            }, Qt::QueuedConnection);
        }
    });
}

void DiscoverySingleDirectoryJob::finishWithMetadataError(const QString &message)
{
    // Delivering the listing with the encrypted names would make every local
    // file of the folder look deleted on the server; the folder is reported
    // as failed instead.
    _encryptedMetadataFailed = true;
    emit finished(HttpError{0, message});
    deleteLater();
}

void DiscoverySingleDirectoryJob::metadataReceived(const EncryptedFolderMetadata &metadata)
{
    qCDebug(lcDiscovery) << "Metadata received, applying it to the result list";
    if (!metadata.valid) {
        qCWarning(lcDiscovery) << "E2EE Metadata job error" << _localFileId << metadata.httpStatus << metadata.errorString;
        finishWithMetadataError(metadata.errorString.isEmpty() ? tr("Encrypted metadata setup error!") : metadata.errorString);
        return;
    }
    if (metadata.missing && !_results.empty()) {
        // The folder's metadata is gone (its first write was rolled back with the lock that
        // held it) while what was uploaded under it stays. Those entries have no names and
        // nobody can read them: they are left alone like any entry the metadata does not
        // name, and the files known here that are among them go up again, under new metadata.
        qCWarning(lcDiscovery) << "Encrypted folder" << _subPath << "has entries but no metadata:" << _results.size()
                               << "unreadable entries are left alone, its files here are uploaded again under new metadata";
    }
    _isFileDropDetected = metadata.fileDropPresent;
    _encryptedMetadataNeedUpdate = metadata.needsUpdate;
    _requiredEncryptionStatus = EncryptionStatusEnums::itemStatusFromApiVersion(_account->capabilities().clientSideEncryptionVersion());
    _encryptionStatus = metadata.existingStatus;

    // A folder the metadata does not name is what an unfinished creation or removal left
    // behind: it has no name to show, and taken for an encrypted folder of its own its
    // metadata (a nested folder's) fails every run. It is left alone, as unnamed files are.
    _results.removeIf([this, &metadata](const RemoteInfo &result) {
        if (result.isDirectory && !metadata.plainNames.contains(result.name)) {
            qCWarning(lcDiscovery) << "Skipping a folder the encrypted metadata does not name:" << result.name;
            _unnamedEntries.insert(result.name);
            return true;
        }
        return false;
    });
    for (auto &result : _results) {
        auto it = metadata.plainNames.constFind(result.name);
        if (it == metadata.plainNames.constEnd()) {
            _unnamedEntries.insert(result.name);
            continue;
        }
        // The plain name becomes a local file name: it must be one segment.
        if (!isValidPathSegment(*it)) {
            qCWarning(lcDiscovery) << "Encrypted metadata of" << _subPath << "holds an invalid name for" << result.name;
            finishWithMetadataError(tr("Encrypted metadata setup error: invalid file name in the metadata."));
            return;
        }
        result.isEncrypted = true;
        result.e2eeMangledName = _subPath.mid(1) + QLatin1Char('/') + result.name;
        result.e2eAuthenticationTag = metadata.authenticationTags.value(result.name);
        result.name = *it;
    }
    emit finished(_results);
    deleteLater();
}

// ---- the metadata reader of encrypted folders ----

namespace {
    // The lowest metadata version the journal knows the folder to carry.
    FolderMetadata::MetadataVersion knownMetadataVersion(SyncJournalDb *journal, const QString &relativePath)
    {
        if (!journal)
            return FolderMetadata::VersionUndefined;
        SyncJournalFileRecord record;
        // A top-level folder has its name in clear, a nested one is found by its object name.
        if (!journal->getFileRecord(relativePath, &record) || !record.isValid()) {
            record = SyncJournalFileRecord();
            if (!journal->getFileRecordByE2eMangledName(relativePath, &record) || !record.isValid())
                return FolderMetadata::VersionUndefined;
        }
        if (record._e2eEncryptionStatus == EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0)
            return FolderMetadata::Version2_0;
        return FolderMetadata::VersionUndefined;
    }
}

EncryptedFolderMetadataFetcher makeEncryptedFolderMetadataFetcher(SyncJournalDb *journal)
{
    QPointer<SyncJournalDb> journalGuard(journal);
    return [journalGuard](const EncryptedFolderMetadataRequest &request, std::function<void(const EncryptedFolderMetadata &)> done) {
        const QString relativePath = Utility::fullRemotePathToRemoteSyncRootRelative(request.subPath, request.remoteRootFolderPath);
        auto *job = new GetMetadataApiJob(request.account, request.numericFileId);
        const auto account = request.account;
        QObject::connect(job, &GetMetadataApiJob::error, job, [done, relativePath, account, journalGuard](const QByteArray &, int httpReturnCode) {
            EncryptedFolderMetadata result;
            result.httpStatus = httpReturnCode;
            if (httpReturnCode == 404) {
                // No metadata yet. Still an encrypted folder: whatever goes into it must be encrypted.
                result.valid = true;
                if (journalGuard) {
                    journalGuard->getFilesBelowPath(relativePath.toUtf8(), [&result](const SyncJournalFileRecord &) { result.missing = true; });
                }
                result.existingStatus = EncryptionStatusEnums::itemStatusFromApiVersion(account->capabilities().clientSideEncryptionVersion());
                done(result);
                return;
            }
            qCWarning(lcDiscovery) << "Could not fetch the encrypted metadata of" << relativePath << httpReturnCode;
            result.errorString = QObject::tr("Encrypted metadata setup error!");
            done(result);
        });
        QObject::connect(job, &GetMetadataApiJob::jsonReceived, job,
            [job, done, request, relativePath, journalGuard](const QJsonDocument &json, int statusCode) {
                EncryptedFolderMetadata result;
                result.httpStatus = statusCode;
                const auto document = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("meta-data"));
                if (statusCode != 200 || !document.isString() || document.toString().isEmpty()) {
                    qCWarning(lcDiscovery) << "The metadata reply for" << relativePath << "carried no document";
                    result.errorString = QObject::tr("Encrypted metadata setup error!");
                    done(result);
                    return;
                }
                const QString rootPath = request.isTopLevel ? QStringLiteral("/") : RootEncryptedFolderInfo::createRootPath(relativePath, request.topLevelFolderPath);
                const auto folderType = rootPath == QStringLiteral("/") ? FolderMetadata::FolderType::Root : FolderMetadata::FolderType::Nested;
                QSharedPointer<FolderMetadata> metadata(new FolderMetadata(request.account,
                    Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(request.remoteRootFolderPath)),
                    json.toJson(QJsonDocument::Compact), RootEncryptedFolderInfo(rootPath), job->signature(), folderType),
                    &QObject::deleteLater);
                metadata->setMinimumAcceptedVersion(knownMetadataVersion(journalGuard.data(), relativePath));
                auto connection = QSharedPointer<QMetaObject::Connection>::create();
                *connection = QObject::connect(metadata.data(), &FolderMetadata::setupComplete, metadata.data(), [metadata, connection, done, relativePath] {
                    QObject::disconnect(*connection);
                    EncryptedFolderMetadata result;
                    result.httpStatus = 200;
                    if (!metadata->isValid()) {
                        qCWarning(lcDiscovery) << "The encrypted metadata of" << relativePath << "could not be read";
                        result.errorString = QObject::tr("Encrypted metadata setup error!");
                        done(result);
                        return;
                    }
                    result.valid = true;
                    result.fileDropPresent = metadata->isFileDropPresent();
                    result.needsUpdate = metadata->encryptedMetadataNeedUpdate();
                    result.existingStatus = metadata->existingMetadataEncryptionStatus();
                    const auto files = metadata->files();
                    for (const auto &file : files) {
                        result.plainNames.insert(file.encryptedFilename, file.originalFilename);
                        result.authenticationTags.insert(file.encryptedFilename, file.authenticationTag);
                    }
                    done(result);
                });
            });
        job->start();
    };
}

}
