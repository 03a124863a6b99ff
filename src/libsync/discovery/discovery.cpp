#include "libsync/discovery/discovery.h"
#include "libsync/discovery/lostencryptionflag.h"

#include "common/asserts.h"
#include "common/checksums.h"
#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/namelength.h"
#include "libsync/config/owntemporaryfilename.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/networkjobs.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>

#include <algorithm>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    // An end-to-end encrypted file is this much larger on the server.
    constexpr qint64 e2eeSizeDifference = 16;
    // Modification times outside (0, this) cannot be written to disk.
    constexpr qint64 maxValidModtime = 4294967295LL;

    bool isValidModtime(qint64 modtime) { return modtime > 0 && modtime < maxValidModtime; }

    QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

    // Whether a folder on disk holds any entry at all (hidden ones too).
    bool holdsEntries(const QString &folder)
    {
        return !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    // A local removal of this run goes only while the entry still has these times.
    void keepListedTimes(SyncFileItem &item, const LocalInfo &localEntry)
    {
        item._localModtimeNs = localEntry.modtimeNs;
        item._localChangeTimeNs = localEntry.changeTimeNs;
    }

    QString unreadableEncryptedObjectMessage()
    {
        return ProcessDirectoryJob::tr("The encrypted folder's metadata holds no key for this file: it cannot be read on this "
                                       "device and is left on the server.");
    }

    // Whether a name is all ASCII and the same as these UTF-8 bytes (then the
    // bytes decode to it). Any other name answers false.
    bool isSameAsciiName(const QString &name, const char *utf8, qsizetype size)
    {
        if (name.size() != size) {
            return false;
        }
        const char16_t *chars = reinterpret_cast<const char16_t *>(name.constData());
        for (qsizetype i = 0; i < size; ++i) {
            if (chars[i] >= 0x80 || chars[i] != char16_t(uchar(utf8[i]))) {
                return false;
            }
        }
        return true;
    }

    // A lock taken, lifted or handed to someone else on the server changes no ETag of the
    // file itself, but the journal has to follow it: it decides whether the file is
    // read-only here and when a delayed run looks again.
    bool lockChanged(const SyncJournalFileRecord &dbEntry, const RemoteInfo &serverEntry)
    {
        const auto &db = dbEntry._lockstate;
        const bool locked = serverEntry.lockStatus == SyncFileItemEnums::LockStatus::LockedItem;
        if (db._locked != locked) {
            return true;
        }
        return locked
            && (db._lockOwnerId != serverEntry.lockOwnerId || db._lockOwnerType != qint64(serverEntry.lockOwnerType)
                || db._lockTime != serverEntry.lockTime || db._lockTimeout != serverEntry.lockTimeout);
    }

    // A folder recorded plain that the server lists as encrypted: the device that made it marked
    // it encrypted after this one recorded it. The server's word wins whether or not the folder's
    // ETag changed with the flag: the other way round (recorded encrypted, listed plain) the
    // record stays, as nothing may leave an encrypted folder in the clear on a listing's word.
    bool folderEncryptedSinceRecorded(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
    {
        return serverEntry.isValid() && serverEntry.isDirectory && serverEntry.isEncrypted && dbEntry.isValid()
            && !dbEntry.isE2eEncrypted();
    }
}

// ---------------------------------------------------------------------------
// Construction and helpers

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 previousSyncTime, QObject *parent)
    : QObject(parent)
    , _previousSyncTime(previousSyncTime)
    , _discoveryPhase(data)
{
    qCDebug(lcDiscovery) << "PREPARING root job of" << data;
    _phaseGuard = _discoveryPhase;
    deriveChildPinState(basePinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode localQueryMode,
    QueryMode serverQueryMode, qint64 previousSyncTime, ProcessDirectoryJob *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _dirParentItem(parent->_dirItem)
    , _previousSyncTime(previousSyncTime)
    , _serverQueryMode(serverQueryMode)
    , _localQueryMode(localQueryMode)
    , _discoveryPhase(parent->_discoveryPhase)
    , _dirPaths(path)
{
    qCDebug(lcDiscovery) << "PREPARING" << _dirPaths._serverPath << _serverQueryMode << _dirPaths._localPath << _localQueryMode;
    _phaseGuard = _discoveryPhase;
    deriveChildPinState(parent->_pinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
    const SyncFileItemPtr &dirItem, const SyncFileItemPtr &parentDirItem, QueryMode localQueryMode, qint64 previousSyncTime,
    QObject *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _dirParentItem(parentDirItem)
    , _previousSyncTime(previousSyncTime)
    , _serverQueryMode(NormalQuery)
    , _localQueryMode(localQueryMode)
    , _discoveryPhase(data)
    , _dirPaths(path)
{
    qCDebug(lcDiscovery) << "PREPARING" << _dirPaths._serverPath << _serverQueryMode << _dirPaths._localPath << _localQueryMode;
    _phaseGuard = _discoveryPhase;
    deriveChildPinState(basePinState);
}

ProcessDirectoryJob::~ProcessDirectoryJob()
{
    // A folder given up early (a listing error of one side) may leave the
    // other side's listing running; it no longer holds back the run's pace.
    if (_listingsInFlight > 0 && _phaseGuard) {
        _phaseGuard->_activeJobCount -= _listingsInFlight;
    }
    if (_serverListingInFlight && _phaseGuard) {
        _phaseGuard->_activeServerListings--;
    }
}

void ProcessDirectoryJob::deriveChildPinState(PinState basePinState)
{
    _pinState = basePinState;
    auto *v = vfs();
    if (!v) {
        return;
    }
    const bool onDisk = _localQueryMode != ParentDontExist && FileSystem::fileExists(_discoveryPhase->_localRoot + _dirPaths._localPath);
    if (!onDisk || _dirPaths._journalPath != _dirPaths._localPath) {
        // The pin the journal keeps under the folder's known place. A folder moved here takes
        // its own pin along once its move has gone up; until then the pin is kept under the
        // folder's old place. A folder deleted here keeps the pin it was given: when the
        // server's changes below it bring it back, what they bring follows that pin at once
        // rather than in the next run.
        const auto own = _discoveryPhase->_journal->internalPinStates().rawForPath(_dirPaths._journalPath.toUtf8());
        if (own && *own != PinState::Inherited) {
            _pinState = *own;
            return;
        }
    }
    if (!onDisk) {
        return;
    }
    if (_dirPaths._journalPath != _dirPaths._localPath) {
        // Below a folder whose move has not gone up, the pins under the new place know nothing
        // of the moved folder's own: asked there, a folder below it lost the pin it inherits.
        const auto own = _discoveryPhase->_journal->internalPinStates().rawForPath(_dirPaths._localPath.toUtf8());
        if (own && *own != PinState::Inherited) {
            _pinState = *own;
        }
        return;
    }
    if (const auto state = v->pinState(_dirPaths._localPath)) {
        _pinState = *state;
    }
}

Vfs *ProcessDirectoryJob::vfs() const
{
    return _discoveryPhase->_syncOptions._vfs.data();
}

Vfs::Mode ProcessDirectoryJob::vfsMode() const
{
    auto *v = vfs();
    return v ? v->mode() : Vfs::Off;
}

bool ProcessDirectoryJob::folderChangedDuringRun() const
{
    // The top folder holds the journal, whose files come and go during every run.
    if (_dirPaths._localPath.isEmpty()) {
        return false;
    }
    // A folder gone is removed here as a whole, with what is below it, and is not asked. Its
    // status change time tells: the modification time may be set from the server's.
    const QFileInfo folder(_discoveryPhase->_localRoot + _dirPaths._localPath);
    return folder.isDir() && _discoveryPhase->changedDuringRun(folder);
}

bool ProcessDirectoryJob::usesSuffixPlaceholders() const
{
    return vfsMode() == Vfs::WithSuffix;
}

void ProcessDirectoryJob::addVirtualFileSuffix(QString &str) const
{
    if (auto *v = vfs()) {
        str.append(v->fileSuffix());
    }
}

bool ProcessDirectoryJob::endsWithVirtualFileSuffix(const QString &path) const
{
    return usesSuffixPlaceholders() && path.endsWith(vfs()->fileSuffix());
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!usesSuffixPlaceholders()) {
        return;
    }
    if (endsWithVirtualFileSuffix(str)) {
        str.chop(vfs()->fileSuffix().size());
    } else {
        qCDebug(lcDiscovery) << "has no suffix" << str;
    }
}

void ProcessDirectoryJob::scheduleMoreJobs()
{
    QPointer<DiscoveryPhase> phase(_discoveryPhase);
    QTimer::singleShot(0, _discoveryPhase, [phase] {
        if (phase) {
            phase->startMoreJobs();
        }
    });
}

void ProcessDirectoryJob::reportJournalError()
{
    emit _discoveryPhase->fatalError(tr("Error while reading the database"), ErrorCategory::GenericError);
}

void ProcessDirectoryJob::settlePinOfUploadFoundOnServer(const QString &file, bool isNew) const
{
    // Only a pin of "online only" asks for anything; without virtual files every pin reads
    // "always local".
    auto *v = vfs();
    if (!v || !v->isKeptOnlineOnly(file)) {
        return;
    }
    if (!isNew) {
        // An edit becomes a placeholder in the run its upload asks for; nothing else would
        // start that run for an upload found here.
        _discoveryPhase->_followUpSyncRequested = true;
    } else if (!v->setPinState(file, PinState::Unspecified)) {
        // A new file made here stays in full, else the next run would make it a placeholder.
        qCWarning(lcDiscovery) << "Could not set pin state of" << file << "to unspecified";
    }
}

void ProcessDirectoryJob::applyDbPinState(SyncJournalFileRecord &record) const
{
    if (!usesSuffixPlaceholders()) {
        return;
    }
    auto pin = _discoveryPhase->_journal->internalPinStates().rawForPath(record._path);
    PinState state = _pinState;
    if (pin && *pin != PinState::Inherited) {
        state = *pin;
    }
    if (record._type == ItemTypeFile && state == PinState::OnlineOnly) {
        record._type = ItemTypeVirtualFileDehydration;
    } else if (record._type == ItemTypeVirtualFile && state == PinState::AlwaysLocal) {
        record._type = ItemTypeVirtualFileDownload;
    }
}

// ---------------------------------------------------------------------------
// Listings

void ProcessDirectoryJob::start()
{
    qCInfo(lcDiscovery) << "STARTING" << _dirPaths._serverPath << _serverQueryMode << _dirPaths._localPath << _localQueryMode;

    // Asked once per run, by the job at the top.
    if (!qobject_cast<ProcessDirectoryJob *>(parent())) {
        _discoveryPhase->_noCaseClashRecordsInJournal = _discoveryPhase->_journal->caseClashConflictRecordPaths().isEmpty();
    }

    if (_encryptionFlagLost) {
        _encryptionFlagLost = false;
        checkLostEncryptionFlag();
        return;
    }

    if (_serverQueryMode == NormalQuery) {
        _serverJob = startAsyncServerQuery();
    } else {
        _serverQueryDone = true;
    }

    if (_localQueryMode == NormalQuery) {
        const auto &filter = _discoveryPhase->_localDiscoveryFilter;
        if (filter && !filter(_dirPaths._localPath)
            && (_dirPaths._localPath == _dirPaths._journalPath || !filter(_dirPaths._journalPath))
            && !_discoveryPhase->isExcludedBySelectiveSync(_dirPaths._journalPath)) {
            _localQueryMode = ParentNotChanged;
            qCDebug(lcDiscovery) << "adjusted discovery policy" << _dirPaths._serverPath << _serverQueryMode
                                 << _dirPaths._localPath << _localQueryMode;
        }
    }

    if (_localQueryMode == NormalQuery) {
        startAsyncLocalQuery();
    } else {
        _localQueryDone = true;
    }

    if (_localQueryDone && _serverQueryDone) {
        process();
    } else {
        prefetchJournalListing();
    }
}

void ProcessDirectoryJob::prefetchJournalListing()
{
    // A journal without file records answers every folder at once: the read
    // in process() costs nothing there, while the reader's thread (and the
    // builder's it starts) would cost an empty run their creation, their
    // stacks' and malloc arenas' first pages, and a hand-over each.
    if (_discoveryPhase->_journalReadsStopped || _discoveryPhase->_journal->holdsNoFileRecords()) {
        return;
    }
    // One thread reads the folders' rows one after the other, holding the
    // journal; the other builds their records meanwhile. A read or a build
    // dropped when the run stops leaves the promise broken: the folder is then
    // read on the main thread, if it is still processed.
    auto *journal = _discoveryPhase->_journal;
    auto *builder = &_discoveryPhase->_recordBuilder;
    auto promise = std::make_shared<std::promise<PrefetchedRecords>>();
    _prefetchedRecords = promise->get_future();
    _discoveryPhase->_journalReader.start([journal, builder, promise, path = _dirPaths._journalPath.toUtf8()] {
        quint64 stamp = 0;
        auto build = journal->readFilesInPathRows(path, stamp);
        if (!build) {
            promise->set_value(PrefetchedRecords());
            return;
        }
        builder->start([promise, build = std::move(build), stamp] {
            PrefetchedRecords prefetched;
            build(prefetched.records);
            prefetched.stamp = stamp;
            prefetched.ok = true;
            promise->set_value(std::move(prefetched));
        });
    });
}

DiscoverySingleDirectoryJob *ProcessDirectoryJob::startAsyncServerQuery()
{
    if (_dirItem && _dirItem->isEncrypted() && _dirItem->details()._e2eMangledName.isEmpty()) {
        _discoveryPhase->_encryptedRootPaths.insert(_discoveryPhase->_remoteRoot + _dirItem->_file);
    }

    auto *serverJob = new DiscoverySingleDirectoryJob(_discoveryPhase->_account, _dirPaths._serverPath, _discoveryPhase->_remoteRoot,
        _discoveryPhase->_encryptedRootPaths,
        _dirItem ? _dirItem->_e2eEncryptionStatus : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted, this);
    if (!_dirItem) {
        serverJob->setIsRootPath();
    }
    serverJob->setEncryptedMetadataFetcher(_discoveryPhase->_encryptedMetadataFetcher);

    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryFileId, this, &ProcessDirectoryJob::rootFileIdReceived);
    connect(serverJob, &DiscoverySingleDirectoryJob::setfolderQuota, this, &ProcessDirectoryJob::setFolderQuota);
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](const RemotePermissions &perms) { _directoryPermissions = perms; });
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this, [this, serverJob](const HttpResult<QList<RemoteInfo>> &results) {
        if (_dirItem && _dirItem->isEncrypted()) {
            _dirItem->_isFileDropDetected = serverJob->isFileDropDetected();
            SyncJournalFileRecord record;
            const bool alreadyDownloaded = _discoveryPhase->_journal->getFileRecord(_dirItem->_file, &record) && record.isValid();
            _dirItem->_e2eMetadataNeedsUpdate = alreadyDownloaded && serverJob->encryptedMetadataNeedUpdate();
            _dirItem->_e2eEncryptionStatus = serverJob->currentEncryptionStatus();
            _dirItem->_e2eEncryptionStatusRemote = serverJob->currentEncryptionStatus();
            _dirItem->_e2eEncryptionServerCapability = serverJob->requiredEncryptionStatus();
            // (Only asks: a follow-up another folder asked for stays asked for.)
            if (!alreadyDownloaded && serverJob->encryptedMetadataNeedUpdate())
                _discoveryPhase->_followUpSyncRequested = true;
        }
        if (_dirItem) {
            qCDebug(lcDiscovery) << "serverJob has finished for folder:" << _dirItem->_file
                                 << " and it has _isFileDropDetected:" << bool(_dirItem->_isFileDropDetected)
                                 << "with quota bytesUsed:" << _dirItem->details()._folderQuota.bytesUsed
                                 << "bytesAvailable:" << _dirItem->details()._folderQuota.bytesAvailable;
        }
        _discoveryPhase->_activeJobCount--;
        _discoveryPhase->_activeServerListings--;
        _serverListingInFlight = false;
        _listingsInFlight--;
        _pendingListings--;
        if (results && !_dirItem && (!serverJob->selfEntryHasFileId() || !serverJob->selfEntryHasPermissions())) {
            // Without file ids a move is a deletion and a new file, and without
            // permissions nothing tells what may be changed: a plain WebDAV
            // server is not synced at all, not half.
            const QString missing = !serverJob->selfEntryHasFileId() && !serverJob->selfEntryHasPermissions()
                ? tr("file ids and permissions")
                : (!serverJob->selfEntryHasFileId() ? tr("file ids") : tr("permissions"));
            qCWarning(lcDiscovery) << "The root listing lacks" << missing;
            emit _discoveryPhase->fatalError(tr("The server's listing has no %1: it is a plain WebDAV server, not a Brimvale "
                                                "server, and cannot be synced safely. Nothing was synced.")
                                                 .arg(missing),
                ErrorCategory::GenericError);
            return;
        }
        if (results) {
            _serverEntries = *results;
            _unnamedServerEntries = serverJob->unnamedEntries();
            for (const auto &name : serverJob->droppedNames()) {
                reportEntryDroppedByName(name);
            }
            _serverQueryDone = true;
            if (!serverJob->_dataFingerprint.isEmpty() && _discoveryPhase->_dataFingerprint.isEmpty()) {
                _discoveryPhase->_dataFingerprint = serverJob->_dataFingerprint;
            }
            if (_localQueryDone) {
                process();
            }
            return;
        }
        const auto &error = results.error();
        qCWarning(lcDiscovery) << "Server error in directory" << _dirPaths._serverPath << error.code;
        if (_dirItem && error.code >= 403 && !serverJob->encryptedMetadataFailed()) {
            // A folder the server refuses is skipped: its local content is left alone.
            // Skipped for an error, it fails the run (a soft error: the next run
            // lists it again, no retry delay holds it back).
            _dirItem->_instruction = LODIX_INSTRUCTION_IGNORE;
            _dirItem->_status = SyncFileItem::SoftError;
            _dirItem->setDetail(&SyncFileItem::Details::_errorString, error.message);
            // A server that fails for a while, or a folder gone there since the folder above was
            // listed (rather than a folder refused for good).
            if (error.code >= 500 || error.code == 404) {
                _discoveryPhase->_serverListingSkipped = true;
                // Its content is unknown, not absent: the folders above must not take the
                // ETags the server gave them in this run, or the next run would not list
                // them again and the folder's content would never arrive.
                scheduleForRemoteDiscovery(_dirItem->_file);
                if (_dirItem->destination() != _dirItem->_file) {
                    scheduleForRemoteDiscovery(_dirItem->destination());
                }
            }
            _pendingListings = -1;
            emit finished();
        } else if (_dirItem && (serverJob->listingRefused() || serverJob->encryptedMetadataFailed())) {
            // An answer that breaks the rules, or an encrypted folder whose metadata
            // cannot be fetched or read, says nothing about the folder's content: the
            // folder fails, and is left alone on both sides. Failed, it also keeps the
            // folder above from taking the server's ETag, so the next run lists it again;
            // skipped, its content would never arrive, with nothing reported.
            _dirItem->_instruction = LODIX_INSTRUCTION_ERROR;
            _dirItem->_status = SyncFileItem::NormalError;
            _dirItem->setDetail(&SyncFileItem::Details::_errorString, error.message);
            _discoveryPhase->_serverListingSkipped = true;
            _pendingListings = -1;
            emit finished();
        } else {
            qCWarning(lcDiscovery) << "Error:" << error.message;
            emit _discoveryPhase->fatalError(error.message, ErrorCategory::NetworkError);
        }
    });

    _discoveryPhase->_activeJobCount++;
    _discoveryPhase->_activeServerListings++;
    _serverListingInFlight = true;
    _listingsInFlight++;
    _pendingListings++;
    serverJob->start();
    return serverJob;
}

void ProcessDirectoryJob::reportEntryDroppedByName(const QString &name) const
{
    // The name is no path: the item is named by it in quotes, which no run touches.
    qCWarning(lcDiscovery) << "The server lists an entry named" << name << "in" << _dirPaths._serverPath << "; it is not synced";
    const QString quoted = QLatin1Char('"') + name + QLatin1Char('"');
    auto item = SyncFileItemPtr::create();
    item->_file = _dirPaths.withName(quoted)._targetPath;
    item->_journalPath = _dirPaths.withName(quoted)._journalPath;
    item->_instruction = LODIX_INSTRUCTION_IGNORE;
    item->_direction = SyncFileItem::Down;
    item->_status = SyncFileItem::FileIgnored;
    item->editDetails()._errorString = tr("The server lists an entry named \"%1\" in this folder, a name no file can have; "
                                          "it is not synced.")
                                           .arg(name);
    emit _discoveryPhase->itemDiscovered(item);
}

void ProcessDirectoryJob::startAsyncLocalQuery()
{
    const QString localPath = _discoveryPhase->_localRoot + _dirPaths._localPath;
    auto *localJob = new DiscoverySingleLocalDirectoryJob(_discoveryPhase->_account, localPath, _discoveryPhase->_syncOptions._vfs,
        _discoveryPhase->_filesystemPermissionsReliable);
    localJob->setKeptAsideRecovery(_discoveryPhase->_keptAsideRecovery);

    _discoveryPhase->_activeJobCount++;
    _listingsInFlight++;
    _pendingListings++;

    connect(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, _discoveryPhase, &DiscoveryPhase::itemDiscovered);
    connect(localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, [this](bool b) { _hasIgnoredChild = b; });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this, [this](const QString &msg) {
        _discoveryPhase->_activeJobCount--;
        _listingsInFlight--;
        _pendingListings--;
        if (_serverJob) {
            _serverJob->abort();
        }
        emit _discoveryPhase->fatalError(msg, ErrorCategory::NetworkError);
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this, [this](const QString &msg) {
        _discoveryPhase->_activeJobCount--;
        _listingsInFlight--;
        _pendingListings--;
        if (_dirItem) {
            // Nothing below the folder is looked at in this run (it may have just been moved
            // or deleted here): the folders above it keep no fresh ETag, so that the next run
            // lists the server below them again and still finds what changed there.
            scheduleForRemoteDiscovery(_dirItem->_file);
            _discoveryPhase->_localListingSkipped = true;
            _dirItem->_instruction = LODIX_INSTRUCTION_IGNORE;
            _dirItem->setDetail(&SyncFileItem::Details::_errorString, msg);
            _pendingListings = -1;
            emit finished();
        } else {
            emit _discoveryPhase->fatalError(msg, ErrorCategory::GenericError);
        }
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finished, this, [this](const QList<LocalInfo> &results) {
        _discoveryPhase->_activeJobCount--;
        _listingsInFlight--;
        _pendingListings--;
        _localEntries = results;
        _localQueryDone = true;
        if (_serverQueryDone) {
            process();
        }
    });

    QThreadPool::globalInstance()->start(localJob);
}

// ---------------------------------------------------------------------------
// The merge

const SyncJournalFileRecord ProcessDirectoryJob::Entries::noDbEntry;
const RemoteInfo ProcessDirectoryJob::Entries::noServerEntry;
const LocalInfo ProcessDirectoryJob::Entries::noLocalEntry;

namespace {
// How many records and local entries of a folder process() frees itself.
constexpr size_t freedHereAtMost = 64;
}

void ProcessDirectoryJob::process()
{
    SOFT_ASSERT(_localQueryDone && _serverQueryDone);

    // The entries point into the three listings, which are kept until the
    // folder is done: the server's and the local ones (members) and the
    // journal's records (below).
    EntriesMap entries;
    for (auto &e : _serverEntries) {
        entries[e.name].server = &e;
    }

    const QByteArray dirPathUtf8 = _dirPaths._journalPath.toUtf8();
    const qsizetype prefixLength = dirPathUtf8.isEmpty() ? 0 : dirPathUtf8.size() + 1;
    const bool suffixMode = usesSuffixPlaceholders();
    // The listing read ahead holds while the journal wrote nothing since;
    // otherwise (or when it failed) the folder is read again here.
    std::vector<SyncJournalFileRecord> records;
    bool haveRecords = false;
    if (_prefetchedRecords.valid()) {
        try {
            auto prefetched = _prefetchedRecords.get();
            if (prefetched.ok && prefetched.stamp == _discoveryPhase->_journal->changeStamp()) {
                records = std::move(prefetched.records);
                haveRecords = true;
            }
        } catch (const std::future_error &) {
            // Never read: read here.
        }
    }
    quint64 stamp = 0;
    if (!haveRecords && !_discoveryPhase->_journal->readFilesInPath(dirPathUtf8, records, stamp)) {
        reportJournalError();
        return;
    }
    if (_plainIfNoCiphertextLeft) {
        _plainIfNoCiphertextLeft = false;
        if (lostFlagRepair(404, ciphertextStillListed(_serverEntries, records)) == LostFlagRepair::Wait) {
            keepEncryptedWhileCiphertextLeft();
            return;
        }
    }
    // The records come in the map's order (but for names with characters
    // below '/'): each name is put in from where the one before it went (a
    // hint that misses costs a plain lookup).
    // A record's name is mostly the name of the next local entry (both come
    // in name order): that entry's name is then shared instead of decoding the
    // record's, and the entry goes in with the record.
    auto hint = entries.end();
    auto local = _localEntries.cbegin();
    const auto localEnd = _localEntries.cend();
    for (auto &rec : records) {
        const char *nameBytes = rec._path.constData() + prefixLength;
        const qsizetype nameSize = rec._path.size() - prefixLength;
        QString name;
        const LocalInfo *sameLocal = nullptr;
        if (local != localEnd && isSameAsciiName(local->name, nameBytes, nameSize)) {
            name = local->name;
            sameLocal = &*local;
            ++local;
        } else {
            name = QString::fromUtf8(nameBytes, nameSize);
            while (local != localEnd && local->name < name) {
                ++local;
            }
            if (local != localEnd && local->name == name) {
                name = local->name;
                sameLocal = &*local;
                ++local;
            }
        }
        if (rec.isVirtualFile() && suffixMode) {
            chopVirtualFileSuffix(name);
            sameLocal = nullptr;
        }
        hint = entries.try_emplace(hint, std::move(name));
        hint->second.db = &rec;
        if (sameLocal) {
            hint->second.local = sameLocal;
        }
        applyDbPinState(rec);
        ++hint;
    }

    // The local listing comes sorted by name, the map's order; an entry that
    // went in with its record is found where the one before it was.
    hint = entries.begin();
    for (const auto &e : std::as_const(_localEntries)) {
        if (hint != entries.end() && hint->second.local == &e) {
            ++hint;
            continue;
        }
        hint = entries.try_emplace(hint, e.name);
        hint->second.local = &e;
        ++hint;
    }
    if (suffixMode) {
        // Placeholders are merged with their plain names in a second pass, so
        // that the order of the listing does not matter.
        for (const auto &e : std::as_const(_localEntries)) {
            if (!e.isVirtualFile) {
                continue;
            }
            auto suffixedIt = entries.find(e.name);
            if (suffixedIt == entries.end()) {
                continue;
            }
            const bool hasOtherData = suffixedIt->second.serverEntry().isValid() || suffixedIt->second.dbEntry().isValid();
            QString plainName = e.name;
            chopVirtualFileSuffix(plainName);
            auto &plain = entries[plainName];
            suffixedIt = entries.find(e.name);
            if (!plain.localEntry().isValid()) {
                std::swap(plain.local, suffixedIt->second.local);
                if (!hasOtherData) {
                    entries.erase(suffixedIt);
                }
            } else if (!hasOtherData) {
                suffixedIt->second.processedName = plainName;
            }
        }
    }

    if (mustAskOwnEncryption(entries)) {
        // Taken up again once the server answered; the journal's listing is read anew then.
        askOwnEncryption();
        return;
    }

    for (auto &entryPair : entries) {
        const QString &key = entryPair.first;
        auto &e = entryPair.second;

        const QString recordedObject = e.dbEntry()._e2eMangledName.isEmpty() ? QString() : e.dbEntry().e2eMangledName().section(QLatin1Char('/'), -1);
        if ((!e.serverEntry().isValid() || e.serverEntry().e2eeMangledName.section(QLatin1Char('/'), -1) != recordedObject)
            && e.dbEntry().isValid() && e.localEntry().isValid() && !e.localEntry().isVirtualFile && !recordedObject.isEmpty()
            && _unnamedServerEntries.contains(recordedObject)) {
            // Its object is still on the server but the metadata lost its name (the lock it was
            // written under was lifted with a rollback, or the metadata is gone): nobody deleted
            // it. What is here goes up again, as new, under a fresh name; the unreadable
            // object stays where it is. Another device may have put its own copy up under the
            // name meanwhile: what is here still counts as new, not as the synced old version
            // (which would let that copy overwrite changes made here since).
            qCWarning(lcDiscovery) << "The encrypted metadata no longer names" << e.dbEntry().path()
                                   << "while its object is still on the server; uploading it again";
            if (!_discoveryPhase->_journal->deleteFileRecord(e.dbEntry().path(), true)) {
                emit _discoveryPhase->fatalError(tr("Error while deleting file record %1 from the database").arg(e.dbEntry().path()),
                    ErrorCategory::GenericError);
                return;
            }
            e.db = nullptr;
        }

        auto path = _dirPaths.withName(e.processedName.isEmpty() ? key : e.processedName);

        if (!_discoveryPhase->_listExclusiveFiles.isEmpty() && !_discoveryPhase->_listExclusiveFiles.contains(path._serverPath)) {
            qCInfo(lcDiscovery) << "Skipping a file:" << path._serverPath << "as it is not listed in the _listExclusiveFiles";
            continue;
        }

        if (suffixMode) {
            if (e.dbEntry().isValid()) {
                path._journalPath = e.dbEntry().path();
            } else if (e.localEntry().isVirtualFile) {
                path._journalPath = PathTuple::withSubPath(_dirPaths._journalPath, e.localEntry().name);
            }
            if (e.localEntry().isValid()) {
                path._localPath = PathTuple::withSubPath(_dirPaths._localPath, e.localEntry().name);
            } else if (e.dbEntry().isVirtualFile()) {
                addVirtualFileSuffix(path._localPath);
            }
        }

        if (!e.serverEntry().e2eeMangledName.isEmpty()) {
            const QString remoteRoot = _discoveryPhase->_remoteRoot;
            const qsizetype n = remoteRoot.startsWith(QLatin1Char('/')) ? remoteRoot.size() - 1 : remoteRoot.size();
            path._serverPath = e.serverEntry().e2eeMangledName.mid(n);
        }

        const bool isHidden = e.localEntry().isHidden || (!key.isEmpty() && key.startsWith(QLatin1Char('.')));

        bool encryptedFolderUnreadable = false;
        if (e.serverEntry().isValid() && e.serverEntry().isEncrypted && _discoveryPhase->_account
            && !_discoveryPhase->_account->e2e()->isInitialized()) {
            blacklistEncryptedFolderUntilSetup(path._serverPath + QLatin1Char('/'));
            encryptedFolderUnreadable = true;
        }
        const bool isBlacklisted = _serverQueryMode == InBlackList || _discoveryPhase->isExcludedBySelectiveSync(path._journalPath)
            || encryptedFolderUnreadable;

        if (handleExcluded(path._targetPath, e, entries, isHidden, isBlacklisted)) {
            continue;
        }
        if (isBlacklisted) {
            processBlacklisted(path, e.localEntry(), e.dbEntry());
            continue;
        }
        if (e.server) {
            e.server->etag = Utility::normalizeEtag(e.server->etag);
        }
        processFile(std::move(path), e.localEntry(), e.serverEntry(), e.dbEntry());
    }
    _discoveryPhase->_listExclusiveFiles.clear();
    entries.clear();
    _serverEntries.clear();
    // The records go where they were built, and the local entries with them:
    // freed there, while this thread goes on with the next folder. A few are
    // freed here: quicker than the hand-over, and an empty run's root (the
    // journal's own files) would start the builder's thread for nothing.
    if (!_discoveryPhase->_journalReadsStopped && records.size() + size_t(_localEntries.size()) > freedHereAtMost) {
        _discoveryPhase->_recordBuilder.start([records = std::move(records), localEntries = std::move(_localEntries)] {});
    }
    _localEntries.clear();
    scheduleMoreJobs();
}

// ---------------------------------------------------------------------------
// The encrypted flag of a folder no listing of the run showed

bool ProcessDirectoryJob::mustAskOwnEncryption(const EntriesMap &entries) const
{
    // Only where folders can be encrypted, and only once: what is new here in a folder known
    // encrypted, or in one the folder above listed, goes where its record or that listing says.
    const auto &account = _discoveryPhase->_account;
    if (!_ownEntryUnlisted || _ownEncryptionAsked || _serverQueryMode != ParentNotChanged || _localQueryMode != NormalQuery
        || !_dirItem || _dirItem->isEncrypted() || _isInsideEncryptedTree || !account
        || !account->capabilities().clientSideEncryptionAvailable()) {
        return false;
    }
    // A folder that moves or goes in this run is not where its content goes up.
    if (_dirItem->_instruction != LODIX_INSTRUCTION_NONE && _dirItem->_instruction != LODIX_INSTRUCTION_UPDATE_METADATA) {
        return false;
    }
    // New here: a local entry the journal does not know, that the run may send (an excluded
    // one stays for good, and would have the folder asked in every run).
    auto *excludes = _discoveryPhase->_excludedFiles;
    return std::any_of(entries.cbegin(), entries.cend(), [&](const auto &pair) {
        const Entries &e = pair.second;
        if (!e.localEntry().isValid() || e.dbEntry().isValid()) {
            return false;
        }
        if (_discoveryPhase->_skipHiddenFiles && (e.localEntry().isHidden || pair.first.startsWith(QLatin1Char('.')))) {
            return false;
        }
        const QString path = PathTuple::withSubPath(_dirPaths._targetPath, pair.first);
        return !excludes
            || excludes->traversalPatternMatch(path, e.localEntry().isDirectory ? ItemTypeDirectory : ItemTypeFile,
                   ExcludedFiles::LockTest::LeftToCaller)
            == LODIX_NOT_EXCLUDED;
    });
}

void ProcessDirectoryJob::askOwnEncryption()
{
    // The folder's own entry alone (Depth 0): a plain folder, by far the usual answer, costs
    // one small request and its content is not listed.
    _ownEncryptionAsked = true;
    auto *job = new LsColJob(_discoveryPhase->_account, _discoveryPhase->_remoteRoot + _dirPaths._serverPath);
    job->setDepth("0");
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArrayLiteral("getetag"),
        QByteArray(DavNamespaces::brimvale) + QByteArrayLiteral(":is-encrypted")});
    job->setCollectExtraFolderInfos(false);
    auto encrypted = std::make_shared<bool>(false);
    connect(job, &LsColJob::directoryListingIterated, this, [job, encrypted](const QString &file, const QMap<QString, QString> &map) {
        if (file == job->listedPath() && map.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
            *encrypted = true;
        }
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, encrypted] { ownEncryptionAnswered(*encrypted, QString()); });
    connect(job, &LsColJob::finishedWithError, this, [this, job](QNetworkReply *) {
        const QString error = job->errorString();
        ownEncryptionAnswered(false, error.isEmpty() ? tr("no answer") : error);
    });
    _pendingListings++;
    job->start();
}

void ProcessDirectoryJob::ownEncryptionAnswered(bool encrypted, const QString &error)
{
    _pendingListings--;
    qCInfo(lcDiscovery) << "Own encrypted flag of" << _dirPaths._serverPath << (encrypted ? "set" : "not set") << error;
    if (!error.isEmpty()) {
        // Not known, the flag could be set: what is new here waits for a run that learns it.
        skipUntilEncryptionKnown(tr("Whether the folder is encrypted on the server could not be learnt: %1").arg(error));
        return;
    }
    if (!encrypted) {
        process();
        return;
    }
    // Its content is listed, under the names its metadata gives.
    takeOwnEncryptionFromServer();
    _serverQueryMode = NormalQuery;
    _serverQueryDone = false;
    _serverJob = startAsyncServerQuery();
}

void ProcessDirectoryJob::skipUntilEncryptionKnown(const QString &why)
{
    _dirItem->_instruction = LODIX_INSTRUCTION_IGNORE;
    _dirItem->setDetail(&SyncFileItem::Details::_errorString, why);
    _discoveryPhase->_serverListingSkipped = true;
    scheduleForRemoteDiscovery(_dirItem->_file);
    _pendingListings = -1;
    emit finished();
}

void ProcessDirectoryJob::checkLostEncryptionFlag()
{
    qCWarning(lcDiscovery) << "The encrypted folder" << _dirPaths._serverPath << "is listed without its encrypted flag";
    auto *job = new GetMetadataApiJob(_discoveryPhase->_account, _dirItem->_fileId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) { lostEncryptionFlagAnswered(status); });
    connect(job, &GetMetadataApiJob::error, this, [this](const QByteArray &, int status) { lostEncryptionFlagAnswered(status); });
    _pendingListings++;
    job->start();
}

void ProcessDirectoryJob::lostEncryptionFlagAnswered(int metadataStatus)
{
    _pendingListings--;
    switch (lostFlagRepair(metadataStatus)) {
    case LostFlagRepair::TakePlain:
        qCInfo(lcDiscovery) << "The folder" << _dirPaths._serverPath << "has no encryption metadata any more: it is plain now";
        // The folder above kept the recorded encryption: the record learns it is plain now (even
        // under an unchanged ETag, else every run would ask again), and its content is plain.
        // Unless the listing still shows our ciphertext (see process()).
        _plainIfNoCiphertextLeft = true;
        _encryptionStatusBeforeTakenPlain = _dirItem->_e2eEncryptionStatus;
        _encryptionCapabilityBeforeTakenPlain = _dirItem->_e2eEncryptionServerCapability;
        _insideEncryptedTreeBeforeTakenPlain = _isInsideEncryptedTree;
        _dirItem->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
        _dirItem->_e2eEncryptionServerCapability = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
        _isInsideEncryptedTree = false;
        if (_dirItem->_instruction == LODIX_INSTRUCTION_NONE) {
            _dirItem->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            _dirItem->_direction = SyncFileItem::Down;
        }
        start();
        return;
    case LostFlagRepair::Wait:
        skipUntilEncryptionKnown(tr("The encrypted folder is no longer marked encrypted on the server, and whether it still "
                                    "holds its encryption metadata could not be learnt (HTTP %1).")
                                     .arg(metadataStatus));
        return;
    case LostFlagRepair::Restore:
        break;
    }
    qCWarning(lcDiscovery) << "Marking the folder" << _dirPaths._serverPath << "encrypted again";
    auto *job = new SetEncryptionFlagApiJob(_discoveryPhase->_account, _dirItem->_fileId, SetEncryptionFlagApiJob::FlagAction::Set, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, [this](const QByteArray &) {
        _pendingListings--;
        takeOwnEncryptionFromServer();
        // Listed again, now under the names its metadata gives.
        _serverQueryMode = NormalQuery;
        start();
    });
    connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpReturnCode, const QString &message) {
        _pendingListings--;
        skipUntilEncryptionKnown(tr("The encrypted folder is no longer marked encrypted on the server and could not be marked "
                                    "again: %1")
                                     .arg(message.isEmpty() ? QString::number(httpReturnCode) : message));
    });
    _pendingListings++;
    job->start();
}

void ProcessDirectoryJob::keepEncryptedWhileCiphertextLeft()
{
    qCWarning(lcDiscovery) << "The folder" << _dirPaths._serverPath
                           << "has no encryption metadata and no encrypted flag but still holds encrypted files";
    _dirItem->_e2eEncryptionStatus = _encryptionStatusBeforeTakenPlain;
    _dirItem->_e2eEncryptionServerCapability = _encryptionCapabilityBeforeTakenPlain;
    _isInsideEncryptedTree = _insideEncryptedTreeBeforeTakenPlain;
    skipUntilEncryptionKnown(tr("The encrypted folder is no longer marked encrypted on the server and its encryption "
                                "metadata is gone, but its encrypted files are still there: it is not synced until "
                                "the folder is repaired on the server."));
}

void ProcessDirectoryJob::takeOwnEncryptionFromServer()
{
    // As for a folder whose listed entry shows the flag its record lacks: the record learns
    // it (a folder update goes first in the propagation, before anything goes up into it),
    // and what is made here in it goes up only under encrypted names.
    const auto &account = _discoveryPhase->_account;
    _dirItem->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
    _dirItem->_e2eEncryptionServerCapability =
        EncryptionStatusEnums::itemStatusFromApiVersion(account->capabilities().clientSideEncryptionVersion());
    if (_dirItem->_instruction == LODIX_INSTRUCTION_NONE) {
        _dirItem->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        _dirItem->_direction = SyncFileItem::Down;
    }
    _discoveryPhase->_encryptedFoldersOnServer.insert(_dirPaths._journalPath);
    _discoveryPhase->_encryptedFoldersOnServer.insert(_dirPaths._localPath);
    _isInsideEncryptedTree = true;
}

// ---------------------------------------------------------------------------
// Exclusion, names and selective sync

bool ProcessDirectoryJob::handleExcluded(const QString &path, const Entries &entries, const EntriesMap &allEntries, bool isHidden,
    bool isBlacklisted)
{
    const auto &localEntry = entries.localEntry();
    const auto &serverEntry = entries.serverEntry();
    const auto &dbEntry = entries.dbEntry();

    const bool isDirectory = localEntry.isDirectory || serverEntry.isDirectory;
    // A file that is the same locally, in the journal and on the server.
    const bool unchangedEverywhere = dbEntry.isValid() && localEntry.isValid() && localEntry.modtime == dbEntry._modtime
        && localEntry.size == dbEntry._fileSize && localEntry.inode == dbEntry._inode
        && (serverEntry.isValid() ? serverEntry.etag == dbEntry._etag : _serverQueryMode == ParentNotChanged);
    auto *excludes = _discoveryPhase->_excludedFiles;
    // Folders are always asked: that picks up their own exclude lists.
    const bool passedBefore = excludes && _discoveryPhase->_knownEntriesPassExcludes && unchangedEverywhere && !isDirectory
        && !dbEntry.isDirectory() && excludes->onlyRootListsApply(path);
    // The lock test is made below, on the files that this run may act on.
    auto excluded = excludes && !passedBefore
        ? excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile, ExcludedFiles::LockTest::LeftToCaller)
        : LODIX_NOT_EXCLUDED;
    if (excludes && !passedBefore && dbEntry.isValid()) {
        ++_discoveryPhase->_knownEntriesMatched;
        _discoveryPhase->_knownEntryExcluded = _discoveryPhase->_knownEntryExcluded || excluded != LODIX_NOT_EXCLUDED;
    }

    if (excluded == LODIX_NOT_EXCLUDED && path.endsWith(QLatin1Char(' '))) { // the name's last character
        excluded = LODIX_EXCLUDE_TRAILING_SPACE;
    }

    const bool wasSyncedAlready = serverEntry.isValid() || dbEntry.isValid();

    const bool isSpaceKind = excluded == LODIX_EXCLUDE_TRAILING_SPACE || excluded == LODIX_EXCLUDE_LEADING_SPACE
        || excluded == LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE;
    if (isSpaceKind
        && (!_discoveryPhase->_checkWindowsFileNames
            || _discoveryPhase->_compatibilityExemptPaths.contains(_discoveryPhase->_localRoot + path))) {
        excluded = LODIX_NOT_EXCLUDED;
    }

    bool isInvalidPattern = false;
    if (excluded == LODIX_NOT_EXCLUDED && !wasSyncedAlready && !_discoveryPhase->_invalidFileNamePattern.pattern().isEmpty()
        && _discoveryPhase->_invalidFileNamePattern.match(path).hasMatch()) {
        excluded = LODIX_EXCLUDE_INVALID_CHAR;
        isInvalidPattern = true;
    }

    if (excluded == LODIX_NOT_EXCLUDED && !dbEntry.isValid() && _discoveryPhase->_skipHiddenFiles && isHidden) {
        excluded = LODIX_EXCLUDE_HIDDEN;
    }

    // A local entry that could not be examined is reported, never taken as gone.
    if (excluded == LODIX_NOT_EXCLUDED && localEntry.isValid() && localEntry.type == ItemTypeSkip) {
        excluded = LODIX_EXCLUDE_STAT_FAILED;
    }

    const QString &localName = localEntry.name;
    QString forbiddenReason;
    if (excluded == LODIX_NOT_EXCLUDED && !localName.isEmpty() && !wasSyncedAlready) {
        const auto parts = localName.split(QLatin1Char('.'));
        const QString baseName = parts.first();
        const QString extension = parts.size() >= 2 ? parts.last() : QString();
        bool forbidden = _discoveryPhase->_serverForbiddenFiles.contains(localName);
        const Capabilities *caps = _discoveryPhase->_account ? &_discoveryPhase->_account->capabilities() : nullptr;
        if (caps) {
            if (caps->forbiddenFilenames().contains(localName)) {
                forbidden = true;
                forbiddenReason = tr("Reason: the entire filename is forbidden.");
            }
            if (caps->forbiddenFilenameBasenames().contains(baseName)) {
                forbidden = true;
                forbiddenReason = tr("Reason: the filename has a forbidden base name (filename start).");
            }
            if (!extension.isEmpty() && caps->forbiddenFilenameExtensions().contains(extension)) {
                forbidden = true;
                forbiddenReason = tr("Reason: the file has a forbidden extension (.%1).").arg(extension);
            }
            const auto chars = caps->forbiddenFilenameCharacters();
            for (const auto &c : chars) {
                if (!c.isEmpty() && localName.contains(c)) {
                    forbidden = true;
                    forbiddenReason = tr("Reason: the filename contains a forbidden character (%1).").arg(c);
                    break;
                }
            }
        }
        if (forbidden) {
            excluded = LODIX_EXCLUDE_SERVER_BLACKLISTED;
            isInvalidPattern = true;
        }
    }

    // A file held open by another application is left alone, unless a newer
    // server version waits for it (the download checks the lock itself). A
    // file that is the same locally, in the journal and on the server gives
    // this run nothing to do, locked or not: it is not opened, so that a run
    // over an unchanged tree opens no file at all.
    if (excluded == LODIX_NOT_EXCLUDED && localEntry.isValid() && !localEntry.isDirectory && !unchangedEverywhere) {
        const QString absolute = _discoveryPhase->_localRoot + path;
        if ((!dbEntry.isValid() || !serverEntry.isValid() || serverEntry.etag == dbEntry._etag)
            && FileSystem::isFileLocked(absolute, FileSystem::LockMode::SharedRead)) {
            qCInfo(lcDiscovery) << absolute << "is locked"
                                << "exluding it from sync";
            emit _discoveryPhase->seenLockedFile(absolute);
            excluded = LODIX_EXCLUDE_LOCKED;
        }
    }

    if (excluded != LODIX_NOT_EXCLUDED && localEntry.isValid() && !localEntry.isDirectory && !localEntry.isSymLink
        && isOwnTemporaryFileName(localEntry.name)) {
        _discoveryPhase->_temporaryFilesFound.append(PathTuple::withSubPath(_dirPaths._localPath, localEntry.name));
    }

    if (excluded == LODIX_EXCLUDE_SILENT && serverEntry.isValid()) {
        // An entry of the server named like one of the client's own files (a
        // journal, a log) is never synced, yet said, not passed over.
        qCWarning(lcDiscovery) << "Skipping a server entry named like one of the client's own files:" << path;
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_journalPath = path;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->_direction = SyncFileItem::Down;
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("The server has an entry named like one of the client's own files (its journal or "
                                              "log); it is not synced.");
        emit _discoveryPhase->silentlyExcluded(path);
        emit _discoveryPhase->itemDiscovered(item);
        return true;
    }
    if (excluded == LODIX_EXCLUDE_SILENT || excluded == LODIX_EXCLUDE_AND_REMOVE) {
        emit _discoveryPhase->silentlyExcluded(path);
        return true;
    }
    if (excluded == LODIX_NOT_EXCLUDED && !localEntry.isSymLink) {
        return false;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_journalPath = path;
    item->_instruction = LODIX_INSTRUCTION_IGNORE;

    if (excluded == LODIX_EXCLUDE_CASE_CLASH_CONFLICT && canRemoveCaseClashConflictedCopy(path, allEntries)) {
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        emit _discoveryPhase->itemDiscovered(item);
        return true;
    }

    if (localEntry.isSymLink) {
        item->editDetails()._errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        switch (excluded) {
        case LODIX_NOT_EXCLUDED:
        case LODIX_EXCLUDE_SILENT:
        case LODIX_EXCLUDE_AND_REMOVE:
            break;
        case LODIX_EXCLUDE_LIST:
            item->editDetails()._errorString = tr("File is listed on the ignore list.");
            break;
        case LODIX_EXCLUDE_INVALID_CHAR:
            item->_status = SyncFileItem::FileNameInvalid;
            if (item->_file.endsWith(QLatin1Char('.'))) {
                item->editDetails()._errorString = tr("File names ending with a period are not supported on this file system.");
            } else {
                QChar invalid;
                for (const QChar c : QStringLiteral("\\:?*\"<>|")) {
                    if (item->_file.contains(c)) {
                        invalid = c;
                        break;
                    }
                }
                if (!invalid.isNull()) {
                    item->editDetails()._errorString = isDirectory
                        //: %1: the invalid character
                        ? tr("Folder names containing the character \"%1\" are not supported on this file system.").arg(invalid)
                        //: %1: the invalid character
                        : tr("File names containing the character \"%1\" are not supported on this file system.").arg(invalid);
                } else if (isInvalidPattern) {
                    item->editDetails()._errorString = isDirectory ? tr("Folder name contains at least one invalid character")
                                                     : tr("File name contains at least one invalid character");
                } else if (std::any_of(item->_file.cbegin(), item->_file.cend(), [](QChar c) { return c.unicode() < 0x20; })) {
                    item->editDetails()._errorString = isDirectory ? tr("Folder names containing control characters are not supported on this file system.")
                                                     : tr("File names containing control characters are not supported on this file system.");
                } else {
                    item->editDetails()._errorString = isDirectory ? tr("Folder name is a reserved name on this file system.")
                                                     : tr("File name is a reserved name on this file system.");
                }
            }
            break;
        case LODIX_EXCLUDE_TRAILING_SPACE:
        case LODIX_EXCLUDE_LEADING_SPACE:
        case LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE:
            item->_status = SyncFileItem::FileNameInvalid;
            item->editDetails()._errorString = excluded == LODIX_EXCLUDE_TRAILING_SPACE ? tr("Filename contains trailing spaces.")
                : excluded == LODIX_EXCLUDE_LEADING_SPACE                 ? tr("Filename contains leading spaces.")
                                                                          : tr("Filename contains leading and trailing spaces.");
            if (localEntry.isValid()
                && !maybeRenameForWindowsCompatibility(_discoveryPhase->_localRoot + item->_file, excluded)) {
                item->editDetails()._errorString += QStringLiteral(" %1").arg(tr("Cannot be renamed or uploaded."));
            }
            break;
        case LODIX_EXCLUDE_LONG_FILENAME:
            item->_status = SyncFileItem::FileNameInvalid;
            item->editDetails()._errorString = nameTooLongError(FileSystem::lastComponent(item->_file), 255);
            break;
        case LODIX_EXCLUDE_HIDDEN:
            item->editDetails()._errorString = tr("File/Folder is ignored because it's hidden.");
            break;
        case LODIX_EXCLUDE_STAT_FAILED:
            item->editDetails()._errorString = tr("Stat failed.");
            break;
        case LODIX_EXCLUDE_CONFLICT:
            item->_status = SyncFileItem::Conflict;
            item->editDetails()._errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
            break;
        case LODIX_EXCLUDE_CASE_CLASH_CONFLICT:
            item->_status = SyncFileItem::FileNameClash;
            item->editDetails()._errorString = tr("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
            break;
        case LODIX_EXCLUDE_CANNOT_ENCODE:
            item->editDetails()._errorString = tr("The filename cannot be encoded on your file system.");
            break;
        case LODIX_EXCLUDE_SERVER_BLACKLISTED: {
            item->_status = SyncFileItem::FileNameInvalidOnServer;
            const QString base = tr("The filename is blacklisted on the server.");
            item->setDetail(&SyncFileItem::Details::_errorString, forbiddenReason.isEmpty() ? base : QStringLiteral("%1 %2").arg(base, forbiddenReason));
            break;
        }
        case LODIX_EXCLUDE_LOCKED:
            item->editDetails()._errorString = tr("File is locked by another application.");
            break;
        }
    }

    if (_dirItem) {
        if (item->_status == SyncFileItem::FileNameInvalid) {
            _dirItem->_hasInvalidNameChild = true;
        }
        if (item->_status == SyncFileItem::FileNameClash) {
            _dirItem->_hasCaseClashChild = true;
        }
    }
    _hasIgnoredChild = true;
    if (isBlacklisted) {
        emit _discoveryPhase->silentlyExcluded(path);
    } else {
        emit _discoveryPhase->itemDiscovered(item);
    }
    return true;
}

bool ProcessDirectoryJob::maybeRenameForWindowsCompatibility(const QString &absoluteFileName, LODIX_EXCLUDE_TYPE excludeReason)
{
    if (!_discoveryPhase->_checkWindowsFileNames) {
        return true;
    }
    if (_discoveryPhase->_compatibilityExemptPaths.contains(absoluteFileName)) {
        return true;
    }
    switch (excludeReason) {
    case LODIX_EXCLUDE_TRAILING_SPACE:
    case LODIX_EXCLUDE_LEADING_SPACE:
    case LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE: {
        const QFileInfo info(absoluteFileName);
        const QString oldName = info.fileName();
        qsizetype end = oldName.size();
        while (end > 0 && oldName.at(end - 1).isSpace()) {
            --end;
        }
        const QString newName = end == 0 ? oldName : oldName.left(end);
        const QString newPath = info.path() + QLatin1Char('/') + newName;
        qCDebug(lcDiscovery) << "renaming" << oldName << "to" << newName << newPath;
        if (newPath == absoluteFileName) {
            return true;
        }
        return FileSystem::rename(absoluteFileName, newPath);
    }
    default:
        return true;
    }
}

bool ProcessDirectoryJob::canRemoveCaseClashConflictedCopy(const QString &path, const EntriesMap &allEntries)
{
    const auto record = _discoveryPhase->_journal->caseConflictRecordByPath(path);
    const QString originalName =
        QFileInfo(_discoveryPhase->_localRoot + QLatin1Char('/') + QString::fromUtf8(record.basePath)).fileName();
    if (allEntries.find(originalName) == allEntries.end()) {
        qCDebug(lcDiscovery) << "original entry:" << originalName << "is no longer on the server, remove conflicted copy:" << path;
        return true;
    }
    int count = 0;
    for (const auto &pair : allEntries) {
        if (pair.first.compare(originalName, Qt::CaseInsensitive) == 0 && pair.second.serverEntry().isValid()) {
            if (++count > 1) {
                return false;
            }
        }
    }
    qCDebug(lcDiscovery) << "original entry:" << originalName
                         << "is present on the server, but there is no case-clas conflict anymore, remove conflicted copy:" << path;
    _discoveryPhase->_followUpSyncRequested = true;
    return true;
}

void ProcessDirectoryJob::processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    if (!localEntry.isValid()) {
        return;
    }
    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry, path._targetPath);
    item->_journalPath = path._journalPath;
    item->_inode = localEntry.inode;
    keepListedTimes(*item, localEntry);
    item->_isSelectiveSync = true;
    if (dbEntry.isValid()
        && ((dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size)
            || (localEntry.isDirectory && dbEntry.isDirectory()))) {
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("Ignored because of the \"choose what to sync\" blacklist");
        qCInfo(lcDiscovery) << "Ignored because of the \"choose what to sync\" blacklist" << item->_file << "direction"
                            << item->_direction;
        _hasIgnoredChild = true;
    }
    qCInfo(lcDiscovery) << "Discovered (blacklisted) " << item->_file << item->_instruction << item->_direction << item->isDirectory();

    if (item->isDirectory() && item->_instruction != LODIX_INSTRUCTION_IGNORE) {
        auto *job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, _previousSyncTime, this);
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _waitingSubJobs.push_back(job);
    } else {
        emit _discoveryPhase->itemDiscovered(item);
    }
}

void ProcessDirectoryJob::blacklistEncryptedFolderUntilSetup(const QString &path)
{
    const QString p = Utility::trailingSlashPath(path);
    auto *journal = _discoveryPhase->_journal;
    for (auto type : {SyncJournalDb::SelectiveSyncBlackList, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist}) {
        bool ok = false;
        auto list = journal->getSelectiveSyncList(type, &ok);
        if (!ok) {
            // Writing back would replace the stored list by this one path.
            qCWarning(lcDiscovery) << "Could not read selective sync list" << type << "; not adding" << p;
            continue;
        }
        if (list.contains(p)) {
            continue;
        }
        list.append(p);
        std::sort(list.begin(), list.end());
        journal->setSelectiveSyncList(type, list);
    }
}

// ---------------------------------------------------------------------------
// Per-entry dispatch

void ProcessDirectoryJob::processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry,
    const SyncJournalFileRecord &dbEntry)
{
    const auto presence = [](bool valid, QueryMode mode) {
        return valid ? QStringLiteral("true") : mode == ParentNotChanged ? QStringLiteral("db") : QStringLiteral("false");
    };
    const bool hasServer = serverEntry.isValid();
    // The summary is logged with every item that asks for something, and at
    // debug level with the others; an entry that looks unchanged on all three
    // sides almost never asks for anything, so its summary is built only
    // when debug logging is on.
    const bool looksUnchanged = dbEntry.isValid() && localEntry.isValid() && localEntry.modtime == dbEntry._modtime
        && localEntry.size == dbEntry._fileSize && localEntry.inode == dbEntry._inode
        && (hasServer ? serverEntry.etag == dbEntry._etag : _serverQueryMode == ParentNotChanged);
    QString log;
    if (lcDiscovery().isDebugEnabled() || (!looksUnchanged && lcDiscovery().isInfoEnabled())) {
        const QString lockDb = dbEntry._lockstate._locked ? QStringLiteral("locked") : QStringLiteral("not locked");
        const QString lockServer = !hasServer ? QString()
            : serverEntry.lockStatus == SyncFileItemEnums::LockStatus::LockedItem ? QStringLiteral("locked")
                                                                                   : QStringLiteral("not locked");
        log = QStringLiteral("Processing ") + path._journalPath + QStringLiteral(" | (db/local/remote)")
            + QStringLiteral(" | valid: ") + (dbEntry.isValid() ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char('/')
            + presence(localEntry.isValid(), _localQueryMode) + QLatin1Char('/') + presence(hasServer, _serverQueryMode)
            + QStringLiteral(" | mtime: ") + QString::number(dbEntry._modtime) + QLatin1Char('/') + QString::number(localEntry.modtime)
            + QLatin1Char('/') + QString::number(serverEntry.modtime) + QStringLiteral(" | size: ") + QString::number(dbEntry._fileSize)
            + QLatin1Char('/') + QString::number(localEntry.size) + QLatin1Char('/') + QString::number(serverEntry.size)
            + QStringLiteral(" | etag: ") + QString::fromUtf8(dbEntry._etag) + QStringLiteral("//") + QString::fromUtf8(serverEntry.etag)
            + QStringLiteral(" | checksum: ") + QString::fromUtf8(dbEntry._checksumHeader) + QStringLiteral("//")
            + QString::fromUtf8(serverEntry.checksumHeader) + QStringLiteral(" | perm: ") + dbEntry._remotePerm.toString()
            + QStringLiteral("//") + serverEntry.remotePerm.toString() + QStringLiteral(" | fileid: ") + QString::fromUtf8(dbEntry._fileId)
            + QStringLiteral("//") + QString::fromUtf8(serverEntry.fileId) + QStringLiteral(" | inode: ") + QString::number(dbEntry._inode)
            + QLatin1Char('/') + QString::number(localEntry.inode) + QLatin1Char('/') + QStringLiteral(" | type: ")
            + QString::number(dbEntry._type) + QLatin1Char('/') + QString::number(localEntry.type) + QLatin1Char('/')
            + QString::number(serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile) + QStringLiteral(" | e2ee: ")
            + boolText(dbEntry.isE2eEncrypted()) + QLatin1Char('/') + boolText(serverEntry.isEncrypted)
            + QStringLiteral(" | e2eeMangledName: ") + dbEntry.e2eMangledName() + QLatin1Char('/') + serverEntry.e2eeMangledName
            + QStringLiteral(" | file lock: ") + lockDb + QStringLiteral("//") + lockServer + QStringLiteral(" | file lock type: ")
            + (dbEntry._lockstate._locked ? QString::number(dbEntry._lockstate._lockOwnerType) : QString()) + QStringLiteral("//")
            + (hasServer ? QString::number(int(serverEntry.lockOwnerType)) : QString()) + QStringLiteral(" | live photo: ")
            + boolText(dbEntry._isLivePhoto) + QStringLiteral("//") + boolText(serverEntry.isLivePhoto)
            + QStringLiteral(" | metadata missing: /") + boolText(localEntry.isMetadataMissing) + QLatin1Char('/');
    }

    if (_discoveryPhase->isRenameSource(path._journalPath)) {
        if (dbEntry.isValid() && serverEntry.isValid() && !serverEntry.isDirectory && !serverEntry.fileId.isEmpty()
            && serverEntry.fileId != dbEntry._fileId) {
            // Another file took the renamed one's name on the server (in a folder moved
            // there): it is new here. The record and the local file at this place are the
            // renamed file's, which goes on to its new name.
            qCInfo(lcDiscovery) << "Another file took the place of the renamed" << path._journalPath << "on the server:" << path._targetPath;
            processFile(path, LocalInfo(), serverEntry, SyncJournalFileRecord());
            return;
        }
        if (dbEntry.isValid() && serverEntry.isValid() && serverEntry.isDirectory && !serverEntry.fileId.isEmpty()
            && serverEntry.fileId != dbEntry._fileId && _discoveryPhase->_serverRenames.contains(path._journalPath)) {
            // Likewise a folder that took the place of one the server moved away: it is new here,
            // and is listed. Skipped, it never came, while the folders above took the server's
            // ETags and the next runs found nothing to do.
            // The records below the old place are the moved folder's: the new one has none.
            qCInfo(lcDiscovery) << "Another folder took the place of the renamed" << path._journalPath << "on the server:" << path._targetPath;
            PathTuple newFolder = path;
            newFolder._journalPath = path._targetPath;
            newFolder._localPath = path._targetPath;
            processFile(newFolder, LocalInfo(), serverEntry, SyncJournalFileRecord());
            return;
        }
        if (dbEntry.isValid() || !serverEntry.isValid()) {
            qCDebug(lcDiscovery) << "Ignoring renamed";
            return;
        }
    }

    if (const auto moved = folderMovedOntoRecordedFolder(localEntry, dbEntry); moved.isValid()) {
        // A folder is matched to its record by its inode before what it holds is: this one is
        // another recorded folder, moved here while the recorded one went away or where this
        // run does not look (a run that failed did not record that). Taken for the recorded
        // one, what it lacks of that folder's content was deleted on the server, what it
        // brought was wiped as unknown, and its old place was deleted there as well. The
        // records at this name stand for nothing here now: they go, and the server's content
        // at this name comes down into the folder. Its old place stays on the server and
        // comes back here.
        qCWarning(lcDiscovery) << "The folder at" << path._journalPath << "is" << moved.path() << "moved here, not the recorded one;"
                               << "inode:" << localEntry.inode << "recorded:" << dbEntry._inode;
        if (!_discoveryPhase->_journal->deleteFileRecord(path._journalPath, true)) {
            reportJournalError();
            return;
        }
        keepSourceOnServer(moved, true);
        scheduleForRemoteDiscovery(path._journalPath);
        processFile(path, localEntry, serverEntry, SyncJournalFileRecord());
        return;
    }

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry, path._targetPath);
    item->_journalPath = path._journalPath;
    item->_previousSize = dbEntry._fileSize;
    item->_previousModtime = dbEntry._modtime;
    item->setDetail(&SyncFileItem::Details::_discoveryReason, log);

    if (dbEntry._type == ItemTypeVirtualFile && localEntry.isValid() && localEntry.type == ItemTypeFile
        && dbEntry._modtime == localEntry.modtime) {
        qCInfo(lcDiscovery) << "Changing item type from virtual to normal file" << item->_file;
        item->_type = ItemTypeFile;
    }
    if (item->_type == ItemTypeVirtualFileDownload) {
        item->_type = ItemTypeVirtualFile;
    }
    if (item->_type == ItemTypeVirtualFileDehydration) {
        qCInfo(lcDiscovery) << "Changing item type from virtual to normal file" << item->_file;
        item->_type = ItemTypeFile;
    }

    if (usesSuffixPlaceholders()
        && (endsWithVirtualFileSuffix(serverEntry.name)
            || (localEntry.isVirtualFile && !dbEntry.isVirtualFile() && endsWithVirtualFileSuffix(dbEntry.path())))) {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->editDetails()._errorString = tr("File has extension reserved for virtual files.");
        _hasIgnoredChild = true;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    // A file at a placeholder's name that the journal does not know and that
    // is not a placeholder is the user's own: it is not taken for the server
    // file's placeholder, which would later replace it by the download.
    if (usesSuffixPlaceholders() && localEntry.isVirtualFile && !dbEntry.isValid() && serverEntry.isValid()
        && !vfs()->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath)) {
        qCWarning(lcDiscovery) << "Not a placeholder, keeping" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->editDetails()._errorString = tr("Cannot create a placeholder because a file with the placeholder name already exist");
        _hasIgnoredChild = true;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (serverEntry.isValid()) {
        processFileAnalyzeRemoteInfo(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    if (_serverQueryMode == ParentNotChanged && dbEntry.isValid()
        && (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
        && (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = LODIX_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    }
    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// ---------------------------------------------------------------------------
// Remote-side analysis

void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    const auto &account = _discoveryPhase->_account;
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.isShared;
    item->_sharedByMe = serverEntry.isShared;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    if (serverEntry.isDirectory && dbEntry._type == ItemTypeVirtualDirectory && dbEntry._etag == serverEntry.etag) {
        // Never filled here and unchanged there: the journal holds nothing of its content,
        // and it stays a virtual folder unless something came into it locally
        // (processFileFinalize). Changed on the server, it is listed as any folder is: what
        // is new there must be seen, above all when the folder was removed here.
        item->_type = ItemTypeVirtualDirectory;
    }
    item->_etag = serverEntry.etag;
    item->setDetail(&SyncFileItem::Details::_directDownloadUrl, serverEntry.directDownloadUrl);
    item->setDetail(&SyncFileItem::Details::_directDownloadCookies, serverEntry.directDownloadCookies);
    item->_e2eEncryptionStatus = serverEntry.isEncrypted ? EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0
                                                         : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    if (serverEntry.isEncrypted && account) {
        item->_e2eEncryptionServerCapability =
            EncryptionStatusEnums::itemStatusFromApiVersion(account->capabilities().clientSideEncryptionVersion());
    }
    if (serverEntry.isEncrypted && serverEntry.isDirectory) {
        _discoveryPhase->_encryptedFoldersOnServer.insert(path._journalPath);
        _discoveryPhase->_encryptedFoldersOnServer.insert(path._localPath);
    }
    item->setDetail(&SyncFileItem::Details::_e2eMangledName, QString());
    if (item->isEncrypted() && !serverEntry.e2eeMangledName.isEmpty()) {
        const QString remoteRoot = _discoveryPhase->_remoteRoot;
        const qsizetype n = remoteRoot.startsWith(QLatin1Char('/')) ? remoteRoot.size() - 1 : remoteRoot.size();
        item->editDetails()._e2eMangledName = serverEntry.e2eeMangledName.mid(n);
    }
    item->_locked = serverEntry.lockStatus;
    item->setDetail(&SyncFileItem::Details::_lockOwnerDisplayName, serverEntry.lockOwnerDisplayName);
    item->setDetail(&SyncFileItem::Details::_lockOwnerId, serverEntry.lockOwnerId);
    item->setDetail(&SyncFileItem::Details::_lockOwnerType, serverEntry.lockOwnerType);
    item->setDetail(&SyncFileItem::Details::_lockEditorApp, serverEntry.lockEditorApp);
    item->setDetail(&SyncFileItem::Details::_lockTime, serverEntry.lockTime);
    item->setDetail(&SyncFileItem::Details::_lockTimeout, serverEntry.lockTimeout);
    item->setDetail(&SyncFileItem::Details::_lockToken, serverEntry.lockToken);
    if (encryptionFlagLost(serverEntry, dbEntry, _isInsideEncryptedTree || (_dirItem && _dirItem->isEncrypted()))) {
        _foldersWithLostFlag.insert(path._journalPath);
    }
    item->_isLivePhoto = serverEntry.isLivePhoto;
    item->setDetail(&SyncFileItem::Details::_livePhotoFile, serverEntry.livePhotoFile);
    item->setDetail(&SyncFileItem::Details::_folderQuota, serverEntry.folderQuota);

    if (serverEntry.size == -1 || serverEntry.remotePerm.isNull() || serverEntry.etag.isEmpty() || serverEntry.fileId.isEmpty()) {
        qCWarning(lcDiscovery) << "The response provided by the server is missing data:"
                               << "- serverEntry.name:" << serverEntry.name << "- serverEntry.size:" << serverEntry.size
                               << "- serverEntry.remotePerm:" << serverEntry.remotePerm.toString()
                               << "- serverEntry.etag:" << serverEntry.etag << "- serverEntry.fileId:" << serverEntry.fileId;
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        _hasIgnoredChild = true;
        // Which data is missing says what kind of server this is.
        QStringList missing;
        if (serverEntry.size == -1) {
            missing << tr("no size");
        }
        if (serverEntry.remotePerm.isNull()) {
            missing << tr("no permissions");
        }
        if (serverEntry.etag.isEmpty()) {
            missing << tr("no ETag");
        }
        if (serverEntry.fileId.isEmpty()) {
            missing << tr("no file id");
        }
        item->editDetails()._errorString = (serverEntry.isDirectory ? tr("Folder is not accessible on the server: its listing has %1.", "server error")
                                                      : tr("File is not accessible on the server: its listing has %1.", "server error"))
                                 .arg(missing.join(QStringLiteral(", ")));
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (serverEntry.lockStatus == SyncFileItemEnums::LockStatus::LockedItem && serverEntry.lockTimeout > 0) {
        const auto expiry = QDateTime::fromSecsSinceEpoch(serverEntry.lockTime + serverEntry.lockTimeout);
        const qint64 seconds = QDateTime::currentDateTime().secsTo(expiry);
        const qint64 wait = std::max<qint64>(seconds + 1, 5);
        _discoveryPhase->_followUpSyncRequested = true;
        _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, wait);
    } else if (serverEntry.lockStatus == SyncFileItemEnums::LockStatus::UnlockedItem && dbEntry._lockstate._locked) {
        _discoveryPhase->_filesToUnscheduleSync.append(path._journalPath);
    }

    if (dbEntry.isValid()) {
        qint64 sizeOnServer = serverEntry.size;
        bool metaDataSizeNeedsUpdateForE2eeFilePlaceholder = false;
        if (dbEntry.isVirtualFile() && !dbEntry.e2eMangledName().isEmpty() && serverEntry.size >= e2eeSizeDifference) {
            sizeOnServer = serverEntry.size - e2eeSizeDifference;
            metaDataSizeNeedsUpdateForE2eeFilePlaceholder = dbEntry._fileSize == serverEntry.size;
        }

        if (serverEntry.isDirectory) {
            _discoveryPhase->checkSelectiveSyncExistingFolder(path._serverPath);
        }

        QueryMode childServerQueryMode = _serverQueryMode;
        if (serverEntry.isDirectory != dbEntry.isDirectory()) {
            item->_instruction = LODIX_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
        } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
            && (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
            item->_direction = SyncFileItem::Down;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
            item->_type = ItemTypeVirtualFileDownload;
            // The download brings the server's file as it is now: its size is what the
            // answer must carry, whatever the journal held.
            item->_size = sizeOnServer;
        } else if (!serverEntry.remotePerm.isNull() && !serverEntry.remotePerm.hasPermission(RemotePermissions::Read)) {
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Down;
        } else if (dbEntry._etag != serverEntry.etag || folderEncryptedSinceRecorded(serverEntry, dbEntry)) {
            // A folder recorded plain that the server lists as encrypted is taken as changed even
            // under the ETag it was recorded with (a server may keep the flag as metadata only):
            // its record learns the encryption and its content is listed, else what is made here
            // in it would go up in the clear, and what is in it would be asked for by clear names.
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
            if (serverEntry.isDirectory) {
                item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            } else if (!localEntry.isValid() && _localQueryMode != ParentNotChanged) {
                item->_instruction = LODIX_INSTRUCTION_NEW;
                // Gone here with its folder, which comes back for this change: the file comes
                // back as its pin asks now (in full, or as a placeholder), not as it was, for
                // the next run to download or to make online only.
                if (dbEntry._type == ItemTypeVirtualFileDownload) {
                    item->_type = ItemTypeVirtualFileDownload;
                } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                    item->_type = ItemTypeVirtualFile;
                }
            } else {
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (dbEntry._etag != serverEntry.etag)"
                                     << "dbEntry._etag:" << dbEntry._etag << "serverEntry.etag:" << serverEntry.etag
                                     << "serverEntry.isDirectory:" << serverEntry.isDirectory
                                     << "dbEntry.isDirectory:" << dbEntry.isDirectory();
            }
        } else if (dbEntry._modtime != serverEntry.modtime && localEntry.size == serverEntry.size
            && dbEntry._fileSize == serverEntry.size && dbEntry._etag == serverEntry.etag) {
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        } else if (dbEntry._remotePerm == serverEntry.remotePerm && dbEntry._fileId == serverEntry.fileId
            && !metaDataSizeNeedsUpdateForE2eeFilePlaceholder && !serverEntry.isDirectory && lockChanged(dbEntry, serverEntry)) {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        } else if (dbEntry._remotePerm == serverEntry.remotePerm && dbEntry._fileId == serverEntry.fileId
            && !metaDataSizeNeedsUpdateForE2eeFilePlaceholder) {
            // Unchanged: decide how a subdirectory's server side is obtained.
            if (!serverEntry.isDirectory || folderIsRecorded()) {
                childServerQueryMode = ParentNotChanged;
            }
            if (vfsMode() != Vfs::Off && dbEntry.isDirectory() && dbEntry.isE2eEncrypted()) {
                qint64 sum = 0;
                const bool listed = _discoveryPhase->_journal->listFilesInPath(dbEntry._path, [&](const SyncJournalFileRecord &rec) {
                    if (rec.isFile()) {
                        sum = Utility::saturatingAdd(sum, Utility::saturatingAdd(rec._fileSize, e2eeSizeDifference));
                    } else if (rec.isVirtualFile()) {
                        sum = Utility::saturatingAdd(sum, rec._fileSize);
                    }
                });
                if (listed && sum != 0 && sum == serverEntry.folderSize) {
                    qCInfo(lcDiscovery) << "Migration of E2EE folder " << dbEntry.path()
                                        << " from older version to the one, supporting the implicit VFS hydration.";
                    childServerQueryMode = NormalQuery;
                }
            }
        } else {
            if (metaDataSizeNeedsUpdateForE2eeFilePlaceholder) {
                qCDebug(lcDiscovery) << "Migrating the E2EE VFS placeholder " << dbEntry.path() << " from older version. The old size is "
                                     << item->_size << ". The new size is " << sizeOnServer;
                item->_size = sizeOnServer;
            }
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, childServerQueryMode);
        return;
    }

    // Not in the journal: new on the server.
    if (checkNewDeleteConflict(item, path)) {
        return;
    }
    item->_instruction = LODIX_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_modtime = serverEntry.modtime;
    item->_size = serverEntry.size;

    if (!_discoveryPhase->_noCaseClashRecordsInJournal) {
        const auto conflictRecord = _discoveryPhase->_journal->caseConflictRecordByBasePath(item->_file);
        if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
            qCInfo(lcDiscovery) << "should ignore" << item->_file << "has already a case clash conflict record" << conflictRecord.path;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            return;
        }
    }

    if (_isInsideEncryptedTree && !item->isDirectory() && !item->isEncrypted()) {
        qCWarning(lcDiscovery) << "remote file inside an encrypted folder" << item->_file << "serverEntry.isValid()" << "true"
                               << "_isInsideEncryptedTree" << "true" << "item->isDirectory()" << "false" << "item->isEncrypted()"
                               << "false";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        // Its key is in no metadata this device can read (what wrote it was rolled back or
        // never finished, or another program put it there): said once per run, so that the
        // user sees why the folder's files do not all arrive. Nothing removes it.
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = unreadableEncryptedObjectMessage();
        if (_dirItem) {
            // Nor does the folder's removal here: its record says it holds what is not ours.
            _dirItem->_ignoredChildrenRemote = 1;
        }
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (!serverEntry.remotePerm.isNull() && !serverEntry.remotePerm.hasPermission(RemotePermissions::Read)) {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (localEntry.isValid()) {
        postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
        return;
    }

    // Server-side move: a journal record with the same file id elsewhere.
    bool done = false;
    bool async = false;
    auto renameCandidate = [&](const SyncJournalFileRecord &base) {
        if (done || !base.isValid()) {
            return;
        }
        if (base._type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFileDownload;
            done = true;
            return;
        }
        if (base._type == ItemTypeVirtualFileDehydration) {
            done = true;
            return;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "file types different, not a rename";
            done = true;
            return;
        }
        if (!serverEntry.isDirectory && (base._modtime != serverEntry.modtime || base._fileSize != serverEntry.size)) {
            qCInfo(lcDiscovery) << "file metadata different, forcing a download of the new file";
            done = true;
            return;
        }
        const QString originalPath = base.path();
        if (_discoveryPhase->isRenameSource(originalPath)) {
            qCInfo(lcDiscovery) << "folder already has a rename entry, skipping";
            return;
        }
        if (!base.e2eMangledName().isEmpty()) {
            qCWarning(lcDiscovery) << "Encrypted file can not rename";
            done = true;
            return;
        }
        const QString adjustedOriginalPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Up);
        if (!base.isDirectory()) {
            lodix_file_stat_s buf;
            if (lodix_vio_local_stat(_discoveryPhase->_localRoot + adjustedOriginalPath, &buf) != 0) {
                qCInfo(lcDiscovery) << "Local file does not exist anymore." << adjustedOriginalPath;
                return;
            }
            if (buf.modtime != base._modtime || buf.size != base._fileSize) {
                qCInfo(lcDiscovery) << "File has changed locally, not a rename." << originalPath;
                return;
            }
        } else if (!QFileInfo(_discoveryPhase->_localRoot + adjustedOriginalPath).isDir()) {
            qCInfo(lcDiscovery) << "Local directory does not exist anymore." << adjustedOriginalPath;
            return;
        }

        if (_discoveryPhase->comesBackOnTheServer(originalPath)) {
            // Its removal was already turned into its return, with the change made below it here:
            // the folder at the new place arrives as a new one, its unchanged files move there.
            qCInfo(lcDiscovery) << "Not a move: the folder comes back on the server with a change made here" << originalPath;
            done = true;
            return;
        }
        if (base.isVirtualFile()) {
            item->_type = ItemTypeVirtualFile;
        }
        const bool wasDeletedOnServer = _discoveryPhase->findAndCancelDeletedJob(originalPath).first;

        auto postProcessRename = [this, item, base, originalPath](PathTuple &p) {
            const QString adjusted = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Up);
            _discoveryPhase->_serverRenames[originalPath] = p._targetPath;
            item->_modtime = base._modtime;
            item->_inode = base._inode;
            item->_instruction = LODIX_INSTRUCTION_RENAME;
            item->_direction = SyncFileItem::Down;
            item->setDetail(&SyncFileItem::Details::_renameTarget, p._targetPath);
            item->_file = adjusted;
            item->_journalPath = originalPath;
            p._journalPath = originalPath;
            p._localPath = adjusted;
            qCInfo(lcDiscovery) << "Rename detected (down) " << item->_file << " -> " << item->details()._renameTarget;
            // Until the move is carried out here the file's record stays at its old place: the
            // folders above that place must not take the server's fresh ETags in this run, or
            // a run that ends before the move never lists them again and the file stays here
            // as synced, though the server no longer has it there.
            scheduleForRemoteDiscovery(originalPath);
        };

        if (wasDeletedOnServer) {
            postProcessRename(path);
            done = true;
            return;
        }

        // The old path must really be gone on the server: asked for where the server has it now,
        // under the new names of the folders above that it renamed in this run. Under their old
        // names it is gone with them, also when another file took its name there; the download
        // of that file would replace this one here before the move carried it off.
        _pendingListings++;
        const QString originalServerPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        auto *job = new RequestEtagJob(_discoveryPhase->_account, _discoveryPhase->_remoteRoot + originalServerPath, this);
        connect(job, &RequestEtagJob::finishedWithResult, this,
            [this, originalPath, item, path, localEntry, serverEntry, dbEntry, postProcessRename](const HttpResult<QByteArray> &etag) mutable {
                _pendingListings--;
                scheduleMoreJobs();
                if (etag || etag.error().code != 404 || _discoveryPhase->isRenameSource(originalPath)
                    || _discoveryPhase->comesBackOnTheServer(originalPath)) {
                    qCInfo(lcDiscovery) << "Can't rename, the old path still exists or cannot be checked:" << originalPath;
                    postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
                    return;
                }
                _discoveryPhase->findAndCancelDeletedJob(originalPath);
                postProcessRename(path);
                // A change on the server like any other: a folder deleted here that it moved
                // into comes back (removing it there would take what was moved along).
                _hasModifiedChild = true;
                processFileFinalize(item, path, item->isDirectory(), NormalQuery, _serverQueryMode);
            });
        job->start();
        done = true;
        async = true;
    };
    if (!_discoveryPhase->_journal->getFileRecordsByFileId(serverEntry.fileId, renameCandidate)) {
        reportJournalError();
        return;
    }
    if (async) {
        return;
    }
    if (item->_instruction != LODIX_INSTRUCTION_NEW) {
        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
        return;
    }
    postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
}

void ProcessDirectoryJob::postProcessServerNew(const SyncFileItemPtr &item, PathTuple &path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    if (item->isDirectory()) {
        if (!localEntry.isValid() && vfsMode() == Vfs::WindowsCfApi && _pinState != PinState::AlwaysLocal
            && !FileSystem::isExcludeFile(item->_file) && !item->isEncrypted()) {
            item->_type = ItemTypeVirtualDirectory;
        }
        _pendingListings++;
        _discoveryPhase->checkSelectiveSyncNewFolder(path._serverPath, serverEntry.remotePerm,
            [this, item, path, localEntry, serverEntry, dbEntry](bool result) {
                _pendingListings--;
                if (!result) {
                    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
                }
                scheduleMoreJobs();
            });
        return;
    }
    if (!localEntry.isValid() && vfsMode() != Vfs::Off && _pinState != PinState::AlwaysLocal
        && !FileSystem::isExcludeFile(item->_file)) {
        if (item->_type == ItemTypeFile) {
            item->_type = ItemTypeVirtualFile;
        }
        if (usesSuffixPlaceholders()) {
            addVirtualFileSuffix(path._journalPath);
        }
    }
    if (vfsMode() != Vfs::Off && !item->details()._e2eMangledName.isEmpty()) {
        item->_size = serverEntry.size - e2eeSizeDifference;
    }
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

// ---------------------------------------------------------------------------
// Local-side analysis

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && !serverEntry.isValid())
        || (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());
    if (noServerEntry) {
        childServerQueryMode = ParentDontExist;
    }
    bool serverModified = item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_SYNC
        || item->_instruction == LODIX_INSTRUCTION_RENAME || item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
    const bool hasLocalVirtual = localEntry.isVirtualFile || (_localQueryMode == ParentNotChanged && dbEntry.isVirtualFile());

    if (serverModified && _isInsideEncryptedTree && !item->isDirectory() && !item->isEncrypted()) {
        qCWarning(lcDiscovery) << "remote file inside an encrypted folder" << item->_file << "serverModified" << "true"
                               << "_isInsideEncryptedTree" << "true" << "item->isDirectory()" << "false" << "item->isEncrypted()"
                               << "false";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
    }

    if (localEntry.isValid())
        keepListedTimes(*item, localEntry);
    const auto entryInstruction = item->_instruction;
    const auto entryType = item->_type;
    qCDebug(lcDiscovery) << "File" << item->_file << "- servermodified:" << serverModified << "noServerEntry:" << noServerEntry
                         << "type:" << item->_type;

    if (serverEntry.isValid()) {
        item->setDetail(&SyncFileItem::Details::_folderQuota, serverEntry.folderQuota);
    } else if (localEntry.isDirectory) {
        // A folder made here has the space of the folder it is made in until a listing tells
        // its own: its record keeps that, or the files that go up into it are never checked.
        item->setDetail(&SyncFileItem::Details::_folderQuota, FolderQuota{-1, folderBytesAvailableHere()});
    } else {
        item->setDetail(&SyncFileItem::Details::_folderQuota, FolderQuota{});
    }

    if (serverModified && entryInstruction != LODIX_INSTRUCTION_TYPE_CHANGE && entryType != ItemTypeVirtualFileDownload
        && hasLocalVirtual) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        serverModified = false;
        item->_type = ItemTypeVirtualFile;
    }
    if (dbEntry.isVirtualFile() && (!localEntry.isValid() || localEntry.isVirtualFile) && entryType != ItemTypeVirtualFileDownload
        && entryInstruction != LODIX_INSTRUCTION_TYPE_CHANGE) {
        item->_type = ItemTypeVirtualFile;
    }
    _hasModifiedChild = _hasModifiedChild || serverModified;

    auto finalize = [&] { finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode); };

    if (!localEntry.isValid()) {
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            if (noServerEntry) {
                qCInfo(lcDiscovery) << "File" << item->_file << "is not anymore on server. Going to delete it locally.";
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            qCInfo(lcDiscovery).nospace() << "Stale DB entry (missing local/server entries)" << " path=" << path._journalPath
                                          << " db_etag=" << dbEntry._etag << " db_inode=" << dbEntry._inode;
            if (!_discoveryPhase->_journal->deleteFileRecord(path._journalPath, true)) {
                emit _discoveryPhase->fatalError(tr("Error while deleting file record %1 from the database").arg(path._journalPath),
                    ErrorCategory::GenericError);
                qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path._journalPath;
            }
            return;
        } else if (dbEntry._isLivePhoto && QMimeDatabase().mimeTypeForFile(item->_file).inherits(QStringLiteral("video/quicktime"))) {
            qCInfo(lcDiscovery) << "Live photo video file deletion detected, redownloading" << item->_file;
            item->_direction = SyncFileItem::Down;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
        } else if (!serverModified && !dbEntry._ignoredChildrenRemote && dbEntry.isVirtualFile() && usesSuffixPlaceholders()
            && folderChangedDuringRun()) {
            // A placeholder gone from a folder that changed while this run looked at it may have
            // been moved, during the run, to a folder looked at before: its new place is not
            // seen, and deleting the file it stands for on the server would lose the file. The
            // next run sees both places and tells a move from a deletion.
            qCInfo(lcDiscovery) << "Placeholder gone from a folder changed during the run, left for the next run" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_NONE;
            _discoveryPhase->_placeholdersLeftForNextRun.insert(dbEntry.path());
            _discoveryPhase->_followUpSyncRequested = true;
        } else if (!serverModified) {
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
            // A folder whose server copy holds entries this client leaves alone comes back
            // once what is ours below it is removed (processSubJobs).
            item->_ignoredChildrenRemote = dbEntry._ignoredChildrenRemote;
        } else if (serverModified && !item->isDirectory() && item->isEncrypted() && dbEntry.isValid()
            && isOwnUploadOnServer(path._journalPath, serverEntry)) {
            // The server's change is this client's own upload of a run that ended before it
            // was recorded, and the file was deleted here since. It is not brought back: the
            // run may have ended holding the folder lock, and lifting that lock rolled the
            // metadata back to a vector that does not decrypt this ciphertext. The deletion,
            // which came after the upload, goes to the server.
            qCInfo(lcDiscovery) << "Encrypted upload of an earlier run deleted here since, removing it on the server" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
        }
        finalize();
        return;
    }

    if (dbEntry.isValid()) {
        item->_inode = localEntry.inode;
        const bool typeChange = localEntry.isDirectory != dbEntry.isDirectory();
        if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
                if (localEntry.inode != dbEntry._inode) {
                    // Another placeholder, moved here onto the name of a file gone from the
                    // server: removed here, its old place is no deletion of the user's.
                    keepSourceOfMoveOnServer(localEntry.inode, false, &localEntry);
                }
            } else if (!dbEntry.isVirtualFile() && usesSuffixPlaceholders()) {
                if (localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize) {
                    qCInfo(lcDiscovery) << "Base file was renamed to virtual file:" << item->_file;
                    item->_direction = SyncFileItem::Down;
                    item->_instruction = LODIX_INSTRUCTION_SYNC;
                    item->_type = ItemTypeVirtualFileDehydration;
                    addVirtualFileSuffix(item->_file);
                    item->setDetail(&SyncFileItem::Details::_renameTarget, item->_file);
                } else {
                    qCInfo(lcDiscovery) << "Virtual file with non-virtual db entry, ignoring:" << item->_file;
                    item->_instruction = LODIX_INSTRUCTION_IGNORE;
                    // Another placeholder moved here onto the name of a file deleted here:
                    // the move cannot reach the server, so the file it stood for stays there.
                    keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
                }
            } else if (vfsMode() != Vfs::Off && localEntry.inode != dbEntry._inode) {
                // Another placeholder, moved here onto the name of one deleted here: it stands for
                // the server's file at this name now, and the file it stood for stays there. It
                // takes that file's time, and its record its inode (a record without one, as
                // left to keep renames from being taken, is left as it is).
                keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
                if (item->_instruction == LODIX_INSTRUCTION_NONE && dbEntry._inode != 0) {
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                    item->_direction = SyncFileItem::Down;
                }
                item->_previousModtime = localEntry.modtime;
            }
            finalize();
            return;
        }
        if (!typeChange && ((localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize) || localEntry.isDirectory)) {
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration || localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (!serverModified) {
                auto *v = vfs();
                if (localEntry.inode != dbEntry._inode
                    || (localEntry.isMetadataMissing && item->_type == ItemTypeFile && !FileSystem::isLnkFile(item->_file))
                    || (v && v->needsMetadataUpdate(*item))) {
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                    item->_direction = SyncFileItem::Down;
                }
            }
            finalize();
            return;
        }
        if (!typeChange && usesSuffixPlaceholders() && dbEntry.isVirtualFile() && !localEntry.isVirtualFile
            && localEntry.inode == dbEntry._inode && localEntry.modtime == dbEntry._modtime && localEntry.size == 1) {
            item->_direction = SyncFileItem::Down;
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_type = ItemTypeFile;
                // The size of what is here: the removal goes only while the file still has it.
                item->_size = localEntry.size;
            } else {
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = 1;
            }
            finalize();
            return;
        }

        // Changed locally, in type or content.
        // A placeholder's record is left out: the placeholder holds no content, and its move
        // is what keeps the server's file under its new name.
        if (!dbEntry.isDirectory() && !dbEntry.isVirtualFile() && localEntry.inode != 0 && localEntry.inode != dbEntry._inode) {
            _discoveryPhase->_replacedHere.insert(path._journalPath);
        }
        const bool movedOntoPlaceholder = !serverModified && !typeChange
            && (fileMovedOntoPlaceholderDeletedHere(localEntry, dbEntry) || fileOnPlaceholderGoneThere(localEntry, dbEntry, noServerEntry));
        if (movedOntoPlaceholder) {
            // The placeholder's record stays until the run knows the placeholder was not moved
            // away meanwhile (DiscoveryPhase::settleFilesMovedOntoPlaceholders).
            QString plain = dbEntry.path();
            chopVirtualFileSuffix(plain);
            path._journalPath = plain;
            item->_journalPath = plain;
            item->_type = ItemTypeFile;
            _discoveryPhase->_filesMovedOntoPlaceholders.insert(dbEntry.path(), item);
        }
        if (serverModified || (usesSuffixPlaceholders() && dbEntry.isVirtualFile() && !movedOntoPlaceholder)) {
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            item->_instruction = LODIX_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _hasModifiedChild = true;
            _hasChangeToUpload = true;
            if (localEntry.isDirectory) {
                // A file on the server becomes a folder: the server has no such
                // folder to list yet, and the file's permissions say nothing
                // about what may be added to the new folder.
                item->_remotePerm = RemotePermissions();
                childServerQueryMode = ParentDontExist;
            }
        } else if (dbEntry._modtime > 0 && !isValidModtime(localEntry.modtime) && localEntry.size == dbEntry._fileSize) {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_size = localEntry.size > 0 ? localEntry.size : dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_previousModtime = dbEntry._modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (dbEntry._modtime > 0 && localEntry.modtime <= 0)"
                                 << "dbEntry._modtime:" << dbEntry._modtime << "localEntry.modtime:" << localEntry.modtime;
            _hasModifiedChild = true;
        } else {
            item->_instruction = noServerEntry ? LODIX_INSTRUCTION_NEW : LODIX_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            _hasModifiedChild = true;
            _hasChangeToUpload = true;
            qCDebug(lcDiscovery) << "Local file was changed: File" << item->_file << "item->_instruction:" << item->_instruction
                                 << "noServerEntry:" << noServerEntry << "item->_direction:" << item->_direction
                                 << "item->_size:" << item->_size << "item->_modtime:" << item->_modtime;
            if (path._journalPath.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive) && localEntry.size == dbEntry._fileSize
                && !dbEntry._checksumHeader.isEmpty()) {
                if (checksumLocalFile(dbEntry._checksumHeader, _discoveryPhase->_localRoot + path._localPath, item)
                    && item->_checksumHeader == dbEntry._checksumHeader) {
                    qCInfo(lcDiscovery) << "NOTE: Checksums are identical, file did not actually change: " << path._localPath;
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                }
            }
        }
        finalize();
        return;
    }

    // A local entry without journal record.
    if (localEntry.isVirtualFile && !noServerEntry) {
        SOFT_ASSERT(item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA);
        SOFT_ASSERT(item->_type == ItemTypeVirtualFile);
        keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
        if (usesSuffixPlaceholders()) {
            // A placeholder whose record a stopped run never wrote: in a folder kept here in full
            // the file comes now, as for a placeholder the journal knows (recorded only, the
            // next run would still bring it).
            const auto own = _discoveryPhase->_journal->internalPinStates().rawForPath(path._journalPath.toUtf8());
            if ((own && *own != PinState::Inherited ? *own : _pinState) == PinState::AlwaysLocal) {
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_direction = SyncFileItem::Down;
                item->_type = ItemTypeVirtualFileDownload;
            }
        }
        finalize();
        return;
    }
    if (serverModified) {
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finalize();
        return;
    }
    if (checkNewDeleteConflict(item, path, &localEntry)) {
        return;
    }

    item->_instruction = LODIX_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_checksumHeader.clear();
    item->_size = localEntry.size;
    item->_modtime = localEntry.modtime;
    item->_type = localEntry.type == ItemTypeVirtualDirectory ? ItemTypeVirtualDirectory
        : localEntry.isDirectory                               ? ItemTypeDirectory
        : localEntry.isVirtualFile                             ? ItemTypeVirtualFile
                                                               : ItemTypeFile;
    _hasModifiedChild = true;

    if (!_discoveryPhase->_noCaseClashRecordsInJournal) {
        const auto conflictRecord = _discoveryPhase->_journal->caseConflictRecordByBasePath(item->_file);
        if (conflictRecord.isValid() && QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
            qCInfo(lcDiscovery) << "should ignore" << item->_file << "has already a case clash conflict record" << conflictRecord.path;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            return;
        }
    }

    processLocalMove(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
}

void ProcessDirectoryJob::resolveStrayVirtualFile(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry)
{
    if (!localEntry.isVirtualFile) {
        return;
    }
    auto *v = vfs();
    const bool placeholder = v && v->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath);
    if (placeholder && _serverQueryMode == ParentNotChanged) {
        // Its folder was not listed on the server, which may well hold its file (a crash took
        // the placeholder's record after it was made): wiped, the file never came, the
        // folder's ETag unchanged. The next run lists the folder and knows.
        qCWarning(lcDiscovery) << "Virtual file without db entry in a folder not listed, left for the next run:" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        _discoveryPhase->_journal->schedulePathForRemoteDiscovery(path._serverPath);
        _discoveryPhase->_followUpSyncRequested = true;
    } else if (placeholder) {
        qCWarning(lcDiscovery) << "Wiping virtual file without db entry for" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        qCWarning(lcDiscovery) << "Virtual file without db entry for" << path._localPath << "but looks odd, keeping";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
    }
}

QStringList ProcessDirectoryJob::editorsKeepingFileOpen(const SyncFileItemPtr &item, const PathTuple &path) const
{
    QStringList result;
    if (item->isDirectory() || item->_direction != SyncFileItem::Up
        || !path._localPath.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        return result;
    }
    const auto infos = Utility::queryProcessInfosKeepingFileOpen(_discoveryPhase->_localRoot + path._localPath);
    for (const auto &info : infos) {
        if (info.processName.startsWith(QLatin1String("PowerPDF"), Qt::CaseInsensitive)) {
            result.append(info.processName);
        }
    }
    if (!result.isEmpty()) {
        result.append(QStringLiteral("PowerPDF.exe"));
    }
    return result;
}

void ProcessDirectoryJob::finishLocalAnalysis(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    if (item->_instruction == LODIX_INSTRUCTION_CONFLICT && !item->isDirectory()) {
        recurse = false;
    }
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery) {
        recurse = false;
    }

    if ((item->_direction == SyncFileItem::Down
            || ((item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_CONFLICT
                    || item->_instruction == LODIX_INSTRUCTION_SYNC)
                && item->_direction != SyncFileItem::Up))
        && !isValidModtime(item->_modtime)) {
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = tr("Cannot sync due to invalid modification time");
        item->_status = SyncFileItem::NormalError;
    }

    const qint64 available =
        folderBytesAvailable(item, serverEntry.isValid() ? QuotaServerEntry::Present : QuotaServerEntry::Missing);
    if (available >= 0 && available < item->_size) {
        qCInfo(lcDiscovery) << "Quota exceeded for item:" << item->_file << "- item bytes used:" << item->_size
                            << "- folder bytes available: " << available;
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = _dirPaths._serverPath.isEmpty()
            ? tr("Upload of %1 exceeds %2 of space left in personal files.")
                  .arg(Utility::octetsToString(item->_size), Utility::octetsToString(available))
            : tr("Upload of %1 exceeds %2 of space left in folder %3.")
                  .arg(Utility::octetsToString(item->_size), Utility::octetsToString(available), _dirPaths._serverPath);
        item->_status = SyncFileItem::NormalError;
        _discoveryPhase->_followUpSyncRequested = true;
        _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, 60);
    }

    if (item->_type != ItemTypeVirtualFile) {
        const auto editors = editorsKeepingFileOpen(item, path);
        if (!editors.isEmpty()) {
            const QString joined = editors.join(QStringLiteral(", "));
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            qCInfo(lcDiscovery) << "Failed, because it is open in the editor." << item->_file << "direction" << item->_direction << joined;
            item->editDetails()._errorString = tr("Could not upload file, because it is open in \"%1\".").arg(joined);
            item->_status = SyncFileItem::SoftError;
            _discoveryPhase->_followUpSyncRequested = true;
            _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, 60);
        }
    }

    // A folder keeps the encryption its record knows, but for one the server lists as encrypted
    // that was recorded plain (it was listed here before the device that made it marked it
    // encrypted): taken as plain, its record would never learn better, and what is in it could
    // neither be fetched nor sent under its encrypted name. Its content is listed in this run
    // even when its ETag is the one recorded.
    const bool encryptedSinceRecorded = folderEncryptedSinceRecorded(serverEntry, dbEntry);
    if (dbEntry.isValid() && item->isDirectory() && !encryptedSinceRecorded) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(dbEntry._e2eEncryptionStatus);
        if (item->isEncrypted() && _discoveryPhase->_account) {
            item->_e2eEncryptionServerCapability =
                EncryptionStatusEnums::itemStatusFromApiVersion(_discoveryPhase->_account->capabilities().clientSideEncryptionVersion());
        }
    }

    const QueryMode childLocalQueryMode = _localQueryMode == ParentNotChanged ? ParentNotChanged
        : (localEntry.isDirectory || item->_instruction == LODIX_INSTRUCTION_RENAME) ? NormalQuery
                                                                                     : ParentDontExist;

    if (item->isDirectory() && serverEntry.isValid() && dbEntry.isValid() && serverEntry.etag == dbEntry._etag
        && dbEntry._remotePerm == serverEntry.remotePerm && folderIsRecorded() && !encryptedSinceRecorded) {
        childServerQueryMode = ParentNotChanged;
    }

    processFileFinalize(item, path, recurse, childLocalQueryMode, childServerQueryMode);
}

// ---------------------------------------------------------------------------
// Local moves

bool ProcessDirectoryJob::isRenameInSameFolder(const QString &sourcePath) const
{
    const QString &dir = _dirPaths._journalPath;
    return !dir.isEmpty() && sourcePath.startsWith(dir) && sourcePath.lastIndexOf(QLatin1Char('/')) == dir.size();
}

ProcessDirectoryJob::MovePermissions ProcessDirectoryJob::evaluateMovePermissions(RemotePermissions sourcePermissions,
    const QString &sourcePath, bool isDirectory) const
{
    RemotePermissions destPerms = _directoryPermissions;
    if (destPerms.isNull() && _dirItem) {
        destPerms = _dirItem->_remotePerm;
    }
    const bool isRename = isRenameInSameFolder(sourcePath);
    MovePermissions result;
    result.destinationNewOk = destPerms.isNull()
        || (isDirectory ? destPerms.hasPermission(RemotePermissions::AddSubfolder) : destPerms.hasPermission(RemotePermissions::AddFile));
    result.destinationOk = isRename || result.destinationNewOk;
    result.sourceOk = sourcePermissions.isNull()
        || sourcePermissions.hasPermission(isRename ? RemotePermissions::Rename : RemotePermissions::Move);
    return result;
}

void ProcessDirectoryJob::processLocalMove(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    SyncJournalFileRecord base;
    if (!recordOfInode(localEntry.inode, &base, &localEntry)) {
        reportJournalError();
        return;
    }
    const QString originalPath = base.path();

    auto moveCheck = [&]() -> bool {
        if (!base.isValid()) {
            qCInfo(lcDiscovery) << "Not a move, no item in db with inode" << localEntry.inode;
            return false;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        // A placeholder keeps its one byte and its time when it is moved: a new file that
        // only got the old placeholder's inode back is no move of it. But a crash may keep a
        // placeholder's new time without its record's, or the reverse: a placeholder on the
        // record's inode at a name the server has nothing at is that placeholder moved, and
        // taken for anything else its file was deleted on the server. (A placeholder made for
        // another server file, on an inode a deleted one freed, stands where that file is.)
        const auto placeholderWithOtherTime = [&] {
            return localEntry.isVirtualFile && localEntry.size == 1 && !serverEntry.isValid() && vfs()
                && vfs()->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath);
        };
        if (!localEntry.isDirectory && base.isVirtualFile() && usesSuffixPlaceholders()
            && (localEntry.size != 1 || (base._modtime != localEntry.modtime && !placeholderWithOtherTime()))) {
            qCInfo(lcDiscovery) << "Not a move, not the placeholder" << base.path() << "modtime:" << base._modtime << localEntry.modtime
                                << "size:" << localEntry.size;
            return false;
        }
        if (!localEntry.isDirectory && !base.isVirtualFile()
            && (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
            qCInfo(lcDiscovery) << "Not a move, mtime or size differs, "
                                << "modtime:" << base._modtime << localEntry.modtime << ", "
                                << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        const bool caseOnlyRename = Utility::fsCasePreserving()
            && originalPath.compare(path._localPath, Qt::CaseInsensitive) == 0 && originalPath != path._localPath;
        if (!caseOnlyRename && QFileInfo::exists(_discoveryPhase->_localRoot + originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, base file still exists at" << originalPath;
            return false;
        }
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile) {
            if (checksumLocalFile(base._checksumHeader, _discoveryPhase->_localRoot + path._localPath, item)) {
                qCInfo(lcDiscovery) << "checking checksum of potential rename " << path._journalPath << item->_checksumHeader
                                    << base._checksumHeader;
                if (item->_checksumHeader != base._checksumHeader) {
                    qCInfo(lcDiscovery) << "Not a move, checksums differ";
                    return false;
                }
            }
        }
        if (_discoveryPhase->isRenameSource(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, base path already renamed";
            return false;
        }
        if (_discoveryPhase->_replacedHere.contains(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, another file took the base file's place" << originalPath;
            return false;
        }
        return true;
    };

    // A folder moved here into a folder that the server meanwhile moved into it: on the
    // server the move would put the folder inside itself. The server's move stands; the
    // folder stays on the server where it is and comes back here, what was moved here is
    // uploaded as new.
    const auto movedIntoItself = [&]() {
        if (!base.isValid() || !base.isDirectory()) {
            return false;
        }
        const QString serverSource = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        return path._targetPath.startsWith(serverSource + QLatin1Char('/'));
    };
    if (movedIntoItself() && moveCheck()) {
        qCInfo(lcDiscovery) << "Not a move, the server moved the target into the source:" << originalPath << "->" << path._targetPath;
        resolveStrayVirtualFile(item, path, localEntry);
        finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
        // Removals below the old place found already go too: a placeholder there stands for a
        // file the copy here cannot bring back.
        keepSourceOfMoveOnServer(localEntry.inode, false, &localEntry);
        return;
    }

    const bool isMove = moveCheck();
    const bool isE2eeMove = isMove && (base.isE2eEncrypted() || _isInsideEncryptedTree);
    auto *v = vfs();
    const bool isCfApiOnlineOnly = v && v->mode() == Vfs::WindowsCfApi
        && (localEntry.isDirectory || v->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath));
    const bool isE2eeOnlineOnlyMove = isE2eeMove && isCfApiOnlineOnly;

    if (isE2eeMove) {
        qCDebug(lcDiscovery) << "requesting permanent deletion for" << originalPath;
        _discoveryPhase->_permanentDeletePaths.insert(originalPath);
    }
    if (isE2eeOnlineOnlyMove) {
        item->_instruction = LODIX_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->editDetails()._errorString = tr("Moved to invalid target, restoring");
    }

    auto applyMove = [this, item, base, originalPath, localInode = localEntry.inode](PathTuple &p) {
        const QString adjustedOriginalPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        // Seen before in the folder it is in, taken then for deleted on the server: that folder
        // was moved there, and the entry moves with it (removed here, it would be lost).
        const auto removedHere = _discoveryPhase->_localRemovalsInDeletedServerFolders.take(localInode);
        if (removedHere && removedHere != item && removedHere->_instruction == LODIX_INSTRUCTION_REMOVE
            && removedHere->_direction == SyncFileItem::Down) {
            qCInfo(lcDiscovery) << "Not removed here after all: moved with a folder the server moved" << removedHere->_file;
            removedHere->_instruction = LODIX_INSTRUCTION_NONE;
        }
        _discoveryPhase->_localRenames[originalPath] = p._targetPath;
        item->setDetail(&SyncFileItem::Details::_renameTarget, p._targetPath);
        p._serverPath = adjustedOriginalPath;
        item->_file = p._serverPath;
        p._journalPath = originalPath;
        item->_journalPath = p._journalPath;
        item->_modtime = base._modtime;
        item->_inode = base._inode;
        item->_fileId = base._fileId;
        item->_remotePerm = base._remotePerm;
        item->_isShared = base._isShared;
        item->_sharedByMe = base._sharedByMe;
        item->_lastShareStateFetchedTimestamp = base._lastShareStateFetchedTimestamp;
        item->_etag = base._etag;
        item->_type = base._type;
        if (base.isVirtualFile()) {
            // A placeholder's one byte says nothing of the file it stands for: its record keeps
            // the server file's size and checksum, also where the old record is gone by the time
            // the move is done (a file made at the old name took it over).
            item->_size = base._fileSize;
            item->_checksumHeader = base._checksumHeader;
        }
        item->_instruction = LODIX_INSTRUCTION_RENAME;
        item->_direction = SyncFileItem::Up;
        if (item->_type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFile;
        }
        if (item->_type == ItemTypeVirtualFileDehydration) {
            qCInfo(lcDiscovery) << "Changing item type from virtual to normal file" << item->_file;
            item->_type = ItemTypeFile;
        }
        qCInfo(lcDiscovery) << "Rename detected (up) " << item->_file << " -> " << item->details()._renameTarget;
    };

    if (isMove && (!isE2eeMove || isE2eeOnlineOnlyMove)) {
        const bool serverHasMountRootProperty = _discoveryPhase->_account && _discoveryPhase->_account->serverHasMountRootProperty();
        const bool isExternalStorage = base._remotePerm.hasPermission(RemotePermissions::Mounted) && base.isDirectory();
        const auto movePerms = evaluateMovePermissions(base._remotePerm, originalPath, item->isDirectory());

        if (movePerms.sourceOk && movePerms.destinationOk && !(serverHasMountRootProperty && isExternalStorage)
            && !isE2eeOnlineOnlyMove) {
            const auto [wasDeletedOnClient, oldEtag] = _discoveryPhase->findAndCancelDeletedJob(originalPath);
            if (wasDeletedOnClient) {
                childServerQueryMode = oldEtag == base._etag ? ParentNotChanged : NormalQuery;
                applyMove(path);
                finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
                return;
            }

            // The removal of the source was not seen yet: ask the server
            // whether the source is still there as the journal knows it.
            _pendingListings++;
            QString serverOriginalPath = _discoveryPhase->_remoteRoot + _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
            if (base.isVirtualFile() && usesSuffixPlaceholders()) {
                chopVirtualFileSuffix(serverOriginalPath);
            }
            auto *job = new RequestEtagJob(_discoveryPhase->_account, serverOriginalPath, this);
            connect(job, &RequestEtagJob::finishedWithResult, this,
                [this, item, base, originalPath, path, localEntry, childServerQueryMode, applyMove](
                    const HttpResult<QByteArray> &etag) mutable {
                    // Another file may have taken the base file's place here meanwhile (in a
                    // folder moved here, looked at while the server was asked): its change goes
                    // up to the base file, which then cannot move as well.
                    if (!etag || (*etag != base._etag && !item->isDirectory()) || _discoveryPhase->isRenameSource(originalPath)
                        || (!item->isDirectory() && _discoveryPhase->_replacedHere.contains(originalPath))
                        || (isAnyParentBeingRestored(originalPath) && !isRenameInSameFolder(originalPath))) {
                        qCInfo(lcDiscovery) << "Can't rename because the etag has changed or the directory is gone or we are "
                                               "restoring one of the file's parents."
                                            << originalPath;
                        if ((base.isVirtualFile() || base.isDirectory()) && usesSuffixPlaceholders()) {
                            // The placeholder at the new name goes; the file it stood for is on
                            // the server alone, so its old place is no deletion of the user's.
                            // So for a folder that goes up as a new one: its placeholders go.
                            keepSourceOfMoveOnServer(localEntry.inode, true, &localEntry);
                        }
                        resolveStrayVirtualFile(item, path, localEntry);
                    } else {
                        _discoveryPhase->findAndCancelDeletedJob(originalPath);
                        applyMove(path);
                        childServerQueryMode = *etag == base._etag ? ParentNotChanged : NormalQuery;
                        // A folder whose content was scheduled to be listed again while the
                        // server was asked (an entry below it brought back from the server): its
                        // records no longer tell all it holds there.
                        SyncJournalFileRecord now;
                        if (childServerQueryMode == ParentNotChanged && item->isDirectory()
                            && _discoveryPhase->_journal->getFileRecord(originalPath, &now) && now.isValid()
                            && now._etag != base._etag) {
                            childServerQueryMode = NormalQuery;
                        }
                    }
                    processFileFinalize(item, path, item->isDirectory(), NormalQuery, childServerQueryMode);
                    _pendingListings--;
                    scheduleMoreJobs();
                });
            job->start();
            return;
        }

        qCInfo(lcDiscovery) << "Move without permission to rename base file, "
                            << "source:" << movePerms.sourceOk << ", target:" << movePerms.destinationOk
                            << ", targetNew:" << movePerms.destinationNewOk << ", isExternalStorage:" << isExternalStorage
                            << ", serverHasMountRootProperty:" << serverHasMountRootProperty
                            << ", base._remotePerm:" << base._remotePerm.toString() << ", base.path():" << originalPath;
        resolveStrayVirtualFile(item, path, localEntry);
        finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);

        if (!movePerms.destinationNewOk || isExternalStorage || isE2eeOnlineOnlyMove) {
            // The source must stay on the server.
            if (_discoveryPhase->findAndCancelDeletedJob(originalPath).first) {
                qCInfo(lcDiscovery) << "Undid remove instruction on source" << originalPath;
                bringBackSourceFromServer(originalPath);
            } else {
                qCInfo(lcDiscovery) << "Preventing future remove on source" << originalPath;
                _discoveryPhase->_refusedDeletions.insert(originalPath + QLatin1Char('/'), true);
            }
        }
        return;
    }

    if (base.isE2eEncrypted()) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(base._e2eEncryptionStatus);
        if (_discoveryPhase->_account) {
            item->_e2eEncryptionServerCapability =
                EncryptionStatusEnums::itemStatusFromApiVersion(_discoveryPhase->_account->capabilities().clientSideEncryptionVersion());
        }
        if (item->_e2eEncryptionStatus != item->_e2eEncryptionServerCapability) {
            item->_e2eEncryptionStatus = item->_e2eEncryptionServerCapability;
        }
    }
    if (!base.isValid()) {
        // Several placeholders of its time lost their places, their records without an inode:
        // which one was moved here is not known. None goes on the server; they come back here.
        const auto sources = placeholderRecordsWithoutInode(localEntry);
        if (sources.size() > 1) {
            for (const auto &source : sources) {
                qCInfo(lcDiscovery) << "Placeholder" << path._localPath << "may have been moved from" << source.path();
                keepSourceOnServer(source, true);
            }
        }
    }
    if (!isMove && base.isVirtualFile() && localEntry.isVirtualFile && base._modtime == localEntry.modtime
        && _discoveryPhase->_placeholdersLeftForNextRun.contains(base.path())) {
        // The placeholder left for the next run, found here: moved during this run. Wiped as a
        // stray one, it left its record without a placeholder, and the next run deleted its file
        // on the server. It stays for that run, which sees both places and the move (ignored,
        // not unchanged: it has no record for its folder's move to carry).
        qCInfo(lcDiscovery) << "Placeholder moved during the run from" << base.path() << "left for the next run too:" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        _discoveryPhase->_followUpSyncRequested = true;
    } else {
        resolveStrayVirtualFile(item, path, localEntry);
    }
    finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
}

// ---------------------------------------------------------------------------
// Conflicts and finalisation

bool ProcessDirectoryJob::isOwnUploadOnServer(const QString &journalPath, const RemoteInfo &serverEntry) const
{
    if (serverEntry.checksumHeader.isEmpty()) {
        return false;
    }
    const auto up = _discoveryPhase->_journal->getUploadInfo(journalPath);
    return up._valid && up._contentChecksum == serverEntry.checksumHeader;
}

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        SyncJournalFileRecord base;
        if (!dbEntry.isValid() && !serverEntry.isEncrypted && localEntry.inode != 0
            && _discoveryPhase->_journal->getFileRecordByInode(localEntry.inode, &base) && base.isValid() && base.isDirectory()
            && base.isE2eEncrypted() && base.path() != path._journalPath) {
            // An encrypted folder moved here onto a plain folder of the server: taken as one
            // folder, its files would go up into it in the clear. It stays here, unsynced,
            // and its old place on the server keeps it.
            qCWarning(lcDiscovery) << "Encrypted folder" << base.path() << "moved onto the plain folder" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->_direction = SyncFileItem::Up;
            item->_status = SyncFileItem::NormalError;
            item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(base._e2eEncryptionStatus);
            item->editDetails()._errorString = EncryptionHelper::plainFolderInTheWayMessage(item->_file);
            // Where it can, the propagator moves it back to where it came from (its old place
            // on the server still holds it), and the server's folder comes down here.
            _discoveryPhase->_encryptedFolderMovesToUndo.insert(item->_file, base.path());
            return;
        }
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        return;
    }
    if (dbEntry.isVirtualFile() || localEntry.isVirtualFile) {
        item->_type = ItemTypeVirtualFileDownload;
    }

    if (serverEntry.checksumHeader.isEmpty()) {
        const bool isConflict = serverEntry.size != localEntry.size || serverEntry.modtime != localEntry.modtime
            || (dbEntry.isValid() && dbEntry._modtime != localEntry.modtime);
        if (isConflict) {
            item->_instruction = LODIX_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
        } else {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: File" << item->_file << "if (serverEntry.checksumHeader.isEmpty())";
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size << "localEntry.size:" << localEntry.size
                             << "serverEntry.modtime:" << serverEntry.modtime << "localEntry.modtime:" << localEntry.modtime;
        return;
    }

    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: File" << item->_file << "if (!serverEntry.checksumHeader.isEmpty())";
    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size << "localEntry.size:" << localEntry.size
                         << "serverEntry.modtime:" << serverEntry.modtime << "localEntry.modtime:" << localEntry.modtime;

    const auto up = _discoveryPhase->_journal->getUploadInfo(path._journalPath);
    // The server's file is an earlier upload of this client only when it also has the
    // time that upload gave it: another client's file of the same content (two empty
    // files, say) has its own, and the local file is to take it as in any conflict of
    // equal content; a record with the server's time beside the local one would send
    // the file up again in the next run.
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader && up._modtime == serverEntry.modtime) {
        // An earlier upload of this client already reached the server.
        item->_instruction = (up._modtime == localEntry.modtime && up._size == localEntry.size) ? LODIX_INSTRUCTION_NONE
                                                                                                : LODIX_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
        // The metadata names the tag that ends this upload's ciphertext: it describes the
        // server's file, and only the record is missing.
        const bool metadataNamesThisUpload =
            !up._e2eAuthenticationTag.isEmpty() && up._e2eAuthenticationTag == serverEntry.e2eAuthenticationTag;
        if (item->isEncrypted() && dbEntry.isValid() && !metadataNamesThisUpload) {
            // A changed encrypted file: the run that sent it may have ended still holding the
            // folder lock, and lifting that lock rolled the metadata back to the old vector,
            // which does not decrypt this ciphertext. It goes up once more, under the lock.
            qCInfo(lcDiscovery) << "Encrypted upload of an earlier run found on the server, sending it again" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
            // The record keeps its old ETag until that upload is done: were it taken from the
            // server now, a run in which the upload fails would leave the file looking synced,
            // and nothing would send it again once the metadata is rolled back.
            return;
        }
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (up._valid && up._contentChecksum == serverEntry.checksumHeader)";
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: up._valid:" << up._valid << "up._contentChecksum:" << up._contentChecksum
                             << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;

        SyncJournalFileRecord rec;
        if (_discoveryPhase->_journal->getFileRecord(path._journalPath, &rec)) {
            settlePinOfUploadFoundOnServer(item->_file, !rec.isValid());
            if (!rec.isValid()) {
                // The run that uploaded ended before writing the record: it is this local file's.
                rec._inode = localEntry.inode;
            }
            rec._path = path._journalPath.toUtf8();
            rec._etag = serverEntry.etag;
            rec._fileId = serverEntry.fileId;
            rec._modtime = serverEntry.modtime;
            rec._type = item->_type;
            // An encrypted file's record holds its clear size and its object name, as an upload writes it;
            // the server's size and checksum are those of the ciphertext.
            rec._fileSize = item->isEncrypted() ? localEntry.size : serverEntry.size;
            rec._e2eMangledName = item->details()._e2eMangledName.toUtf8();
            rec._e2eEncryptionStatus = EncryptionStatusEnums::journalStatusFromItemStatus(item->_e2eEncryptionStatus);
            rec._remotePerm = serverEntry.remotePerm;
            rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.isShared;
            rec._sharedByMe = serverEntry.isShared;
            rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            rec._checksumHeader = item->isEncrypted() ? QByteArray() : serverEntry.checksumHeader;
            const auto result = _discoveryPhase->_journal->setFileRecord(rec);
            if (!result) {
                qCWarning(lcDiscovery) << "Error when setting the file record to the database" << rec._path << result.error();
            }
        }
        return;
    }

    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (!up._valid && up._contentChecksum != serverEntry.checksumHeader)";
    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: up._valid:" << up._valid << "up._contentChecksum:" << up._contentChecksum
                         << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;
    item->_instruction = LODIX_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
    QueryMode recurseQueryServer)
{
    const auto &account = _discoveryPhase->_account;
    if (item->isEncrypted() && account && !account->capabilities().clientSideEncryptionAvailable()) {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->_direction = SyncFileItem::None;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (usesSuffixPlaceholders()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path._targetPath);
            if (item->_instruction == LODIX_INSTRUCTION_RENAME) {
                addVirtualFileSuffix(item->editDetails()._renameTarget);
            } else {
                addVirtualFileSuffix(item->_file);
            }
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == LODIX_INSTRUCTION_SYNC
            && item->details()._renameTarget.isEmpty()) {
            item->setDetail(&SyncFileItem::Details::_renameTarget, item->_file);
            addVirtualFileSuffix(item->editDetails()._renameTarget);
        }
    }

    auto *v = vfs();
    if (v && v->mode() != Vfs::Off && (item->_type == ItemTypeFile || item->_type == ItemTypeDirectory)
        && item->_instruction == LODIX_INSTRUCTION_NONE
        && !v->isPlaceHolderInSync(_discoveryPhase->_localRoot + path._localPath)) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_VFS_METADATA;
    }
    if (item->_instruction == LODIX_INSTRUCTION_NONE && !item->isDirectory() && v && v->mode() == Vfs::Off
        && (item->_type == ItemTypeVirtualFile || item->_type == ItemTypeVirtualFileDownload
            || item->_type == ItemTypeVirtualFileDehydration)) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
        item->_type = ItemTypeFile;
    }

    if (path._journalPath != path._targetPath
        && (item->_instruction == LODIX_INSTRUCTION_UPDATE_VFS_METADATA || item->_instruction == LODIX_INSTRUCTION_NONE
            || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA)) {
        SOFT_ASSERT(_dirItem && _dirItem->_instruction == LODIX_INSTRUCTION_RENAME);
        if (_dirItem) {
            // The entry moves with its folder. A removal of it found before the folder's move
            // was known (in a deleted folder looked at first) must not run as well.
            _discoveryPhase->findAndCancelDeletedJob(path._journalPath);
            if (_dirItem->_direction == SyncFileItem::Down) {
                _discoveryPhase->_serverRenames[path._journalPath] = path._targetPath;
            } else {
                _discoveryPhase->_localRenames[path._journalPath] = path._targetPath;
            }
            item->_instruction = LODIX_INSTRUCTION_RENAME;
            item->setDetail(&SyncFileItem::Details::_renameTarget, path._targetPath);
            item->_direction = _dirItem->_direction;
        }
    }

    if (item->_instruction != LODIX_INSTRUCTION_NONE) {
        if (!item->details()._discoveryReason.isEmpty()) {
            qCInfo(lcDiscovery).noquote() << item->details()._discoveryReason;
        }
        qCInfo(lcDiscovery) << "discovered" << item->_file << item->_instruction << item->_direction << item->_type;
    } else if (lcDiscovery().isDebugEnabled()) {
        if (!item->details()._discoveryReason.isEmpty()) {
            qCDebug(lcDiscovery).noquote() << item->details()._discoveryReason;
        }
        qCDebug(lcDiscovery) << "discovered" << item->_file << item->_instruction << item->_direction << item->_type;
    }

    if (item->_direction == SyncFileItem::Up && item->isEncrypted() && account && !account->e2e()->canEncrypt()) {
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = tr("Cannot modify encrypted item because the selected certificate is not valid.");
        item->_status = SyncFileItem::NormalError;
    }

    if (item->isDirectory() && item->_instruction == LODIX_INSTRUCTION_SYNC) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
    }

    const auto decidedInstruction = item->_instruction;

    const bool permitted = checkPermissions(item);
    if (decidedInstruction == LODIX_INSTRUCTION_REMOVE && item->_instruction == LODIX_INSTRUCTION_NEW && item->_isRestoration) {
        // A removal refused here comes back from the server: the folder above it, if it was
        // deleted here, must stay on the server and come back as well (removing it there would
        // take the entry along, and the entry's return could not be carried out below it).
        _hasModifiedChild = true;
    }
    if (!permitted) {
        recurse = false;
    } else if (item->_isRestoration && item->isDirectory()) {
        recurse = true;
    }
    if (item->_type == ItemTypeVirtualDirectory) {
        if (recurse && recurseQueryLocal == NormalQuery && holdsEntries(_discoveryPhase->_localRoot + path._localPath)) {
            // Never filled from the server, yet something is in it here: made or moved in by a
            // program through the mount (which fills a folder only when it is listed), or
            // placeholders of a filling whose records were lost. The journal knows nothing of
            // its content, so the server's side is listed whatever the folder's ETag says, and
            // the folder is from now on an ordinary one.
            qCInfo(lcDiscovery) << "A virtual folder holds entries, synced as a folder:" << item->_file;
            item->_type = ItemTypeDirectory;
            if (recurseQueryServer == ParentNotChanged) {
                recurseQueryServer = NormalQuery;
            }
            if (item->_instruction == LODIX_INSTRUCTION_NONE) {
                item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else {
            qCDebug(lcDiscovery) << "do not recurse inside a virtual folder" << item->_file;
            recurse = false;
        }
    }

    if (recurse && decidedInstruction != LODIX_INSTRUCTION_REMOVE && path._targetPath.count(QLatin1Char('/')) + 1 > maximumFolderDepth) {
        // A tree that never ends (a server's, or a loop) stops here. Removals
        // still look below: what they remove is bounded by the journal.
        qCWarning(lcDiscovery) << "Not descending into" << item->_file << ": deeper than" << maximumFolderDepth << "levels";
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->_status = SyncFileItem::NormalError;
        item->editDetails()._errorString = tr("The folder is nested more than %1 levels deep; it is not synchronized.").arg(maximumFolderDepth);
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }
    if (recurse) {
        auto *job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, _previousSyncTime, this);
        job->markInsideEncryptedTree(_isInsideEncryptedTree || item->isEncrypted());
        job->_ownEntryUnlisted = _serverQueryMode == ParentNotChanged && recurseQueryServer == ParentNotChanged;
        // Also for a folder removed in this run: its removal goes the encrypted way again, first
        // its content from its metadata (as a delete cut after clearing the flag had begun).
        job->_encryptionFlagLost = _foldersWithLostFlag.contains(path._journalPath);
        if (decidedInstruction == LODIX_INSTRUCTION_REMOVE) {
            job->setParent(_discoveryPhase);
            _discoveryPhase->_deletedItemsByPath[path._journalPath] = item;
            _discoveryPhase->queueDeletedDirectoryJob(path._journalPath, job);
        } else {
            if (item->_instruction == LODIX_INSTRUCTION_NEW && item->_direction == SyncFileItem::Down) {
                _discoveryPhase->_newFoldersHere.insert(path._journalPath, item);
            }
            connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
            _waitingSubJobs.push_back(job);
        }
        return;
    }
    if (decidedInstruction == LODIX_INSTRUCTION_REMOVE
        || (item->_type == ItemTypeVirtualFile && item->_instruction == LODIX_INSTRUCTION_NEW)) {
        _discoveryPhase->_deletedItemsByPath[path._journalPath] = item;
    }
    emit _discoveryPhase->itemDiscovered(item);
}

// ---------------------------------------------------------------------------
// Permissions

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Up) {
        return true;
    }
    switch (item->_instruction) {
    case LODIX_INSTRUCTION_TYPE_CHANGE:
    case LODIX_INSTRUCTION_NEW: {
        RemotePermissions perms = _directoryPermissions;
        if (perms.isNull() && _dirItem) {
            perms = _dirItem->_remotePerm;
        }
        if (perms.isNull()) {
            return true;
        }
        if (item->isDirectory() && !perms.hasPermission(RemotePermissions::AddSubfolder)) {
            qCWarning(lcDiscovery) << "checkForPermission: Not allowed because you don't have permission to add subfolders to that folder:"
                                   << item->_file;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            item->editDetails()._errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            emit _discoveryPhase->remnantReadOnlyFolderDiscovered(item);
            return false;
        }
        if (!item->isDirectory() && !perms.hasPermission(RemotePermissions::AddFile)) {
            qCWarning(lcDiscovery) << "checkForPermission: Not allowed because you don't have permission to add files in that folder:"
                                   << item->_file;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            item->editDetails()._errorString = tr("Not allowed because you don't have permission to add files in that folder");
            emit _discoveryPhase->remnantReadOnlyFolderDiscovered(item);
            return false;
        }
        return true;
    }
    case LODIX_INSTRUCTION_SYNC: {
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Write)) {
            item->_instruction = LODIX_INSTRUCTION_CONFLICT;
            item->editDetails()._errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            std::swap(item->_size, item->_previousSize);
            std::swap(item->_modtime, item->_previousModtime);
            return false;
        }
        return true;
    }
    case LODIX_INSTRUCTION_REMOVE: {
        const auto &refused = _discoveryPhase->_refusedDeletions;
        const auto isRefused = [&refused](const QString &path) {
            const QString pathSlash = path + QLatin1Char('/');
            auto forbiddenIt = refused.upperBound(pathSlash);
            if (forbiddenIt == refused.begin()) {
                return false;
            }
            --forbiddenIt;
            return pathSlash.startsWith(forbiddenIt.key());
        };
        // Below a folder the server moved, the removal is refused under the journal's path when
        // it was refused before the folder's move was known.
        if (isRefused(item->_file) || (!item->_journalPath.isEmpty() && isRefused(item->_journalPath))) {
            item->_instruction = LODIX_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->editDetails()._errorString = tr("Moved to invalid target, restoring");
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            return true;
        }
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Delete) || isAnyParentBeingRestored(item->_file)) {
            item->_instruction = LODIX_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->editDetails()._errorString = tr("Not allowed to remove, restoring");
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            return true;
        }
        return true;
    }
    default:
        return true;
    }
}

bool ProcessDirectoryJob::isAnyParentBeingRestored(const QString &file) const
{
    for (const auto &directoryNameToRestore : std::as_const(_discoveryPhase->_restoringDirectories)) {
        if (file.startsWith(directoryNameToRestore + QLatin1Char('/'))) {
            qCWarning(lcDiscovery) << "File" << file << " is within the tree that's being restored" << directoryNameToRestore;
            return true;
        }
    }
    return false;
}

namespace {
bool restoreDeletedFolder(const SyncFileItemPtr &folder)
{
    if (folder && folder->isDirectory() && folder->_instruction == LODIX_INSTRUCTION_REMOVE && folder->_direction == SyncFileItem::Up) {
        qCInfo(lcDiscovery) << "Restoring locally deleted folder with changes on the server below it" << folder->_file;
        folder->_instruction = LODIX_INSTRUCTION_NEW;
        folder->_direction = SyncFileItem::Down;
        folder->_isRestoration = true;
        return true;
    }
    return false;
}
}

void ProcessDirectoryJob::restoreDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const
{
    restoreDeletedFolder(dirItem);
    restoreDeletedFoldersOnPath(dirItem->_journalPath);
}

bool ProcessDirectoryJob::restoreDeletedFoldersOnPath(const QString &journalPath) const
{
    // The removals are kept by their journal paths, which differ from the item's path below a move.
    bool restored = false;
    QString prefix;
    for (const auto &segment : QStringView(journalPath).split(QLatin1Char('/'))) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        restored = restoreDeletedFolder(_discoveryPhase->_deletedItemsByPath.value(prefix)) || restored;
    }
    return restored;
}

bool ProcessDirectoryJob::restoreDeletedFoldersAboveSource(const QString &originalPath) const
{
    const qsizetype slash = originalPath.lastIndexOf(QLatin1Char('/'));
    return slash > 0 && restoreDeletedFoldersOnPath(originalPath.left(slash));
}

void ProcessDirectoryJob::bringBackServerDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const
{
    // A folder the server deleted is looked at in a pass of its own after the folder above it
    // has finished: that one never learns of the change below. It may still be a removal, or
    // kept here for an entry that stays here only (a conflict copy); either way the server
    // no longer has it, and the folder below cannot come back without it. A kept folder went
    // by as having nothing to do, so it is reported again.
    const auto bringBack = [this](const SyncFileItemPtr &folder) {
        if (folder && folder->isDirectory() && folder->_direction == SyncFileItem::Down
            && (folder->_instruction == LODIX_INSTRUCTION_REMOVE || folder->_instruction == LODIX_INSTRUCTION_NONE)) {
            qCInfo(lcDiscovery) << "Folder deleted on the server holds a change made here, it comes back there" << folder->_file;
            const bool wasKept = folder->_instruction == LODIX_INSTRUCTION_NONE;
            folder->_instruction = LODIX_INSTRUCTION_NEW;
            folder->_direction = SyncFileItem::Up;
            folder->_etag.clear();
            if (wasKept) {
                emit _discoveryPhase->itemDiscovered(folder);
            }
        }
    };
    bringBack(dirItem);
    QString prefix;
    for (const auto &segment : QStringView(dirItem->_journalPath).split(QLatin1Char('/'))) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        bringBack(_discoveryPhase->_deletedItemsByPath.value(prefix));
    }
}

bool ProcessDirectoryJob::checkNewDeleteConflict(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo *localEntry) const
{
    const quint64 localInode = localEntry ? localEntry->inode : 0;
    // Only a folder deleted on the server counts: an entry that is new on the server below a
    // folder deleted here is downloaded, and that folder is restored (processSubJobs).
    if (_discoveryPhase->recursiveCheckForDeletedParents(path._journalPath, item->_file, SyncFileItem::Down)) {
        qCWarning(lcDiscovery) << "Removing local file inside a remotely deleted folder" << item->_file;
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        if (localEntry && localEntry->isVirtualFile && usesSuffixPlaceholders() && !endsWithVirtualFileSuffix(item->_file)) {
            // A placeholder without record (its record a crash took): it goes at its own name.
            // At the plain name the removal found nothing, and every run tried it again.
            item->_type = ItemTypeVirtualFile;
            addVirtualFileSuffix(item->_file);
        }
        item->_synchronizationOptions = SyncFileItem::SynchronizationOptions::MoveToClientTrashBin;
        keepSourceOfMoveOnServer(localInode, false, localEntry);
        if (localEntry && localEntry->isDirectory) {
            // The folder goes as a whole, and nothing below it is looked at in this run: an
            // entry moved into it from elsewhere would leave its old place taken for deleted
            // here, and a placeholder's file deleted on the server.
            SyncJournalFileRecord source;
            QStringList keptSources;
            if (recordOfInode(localInode, &source, localEntry) && source.isValid()) {
                keptSources.append(source.path());
            }
            keepSourcesOfMovesBelowOnServer(path._localPath, keptSources);
        }
        if (localInode != 0) {
            _discoveryPhase->_localRemovalsInDeletedServerFolders.insert(localInode, item);
        }
        emit _discoveryPhase->itemDiscovered(item);
        return true;
    }
    return false;
}

void ProcessDirectoryJob::keepSourcesOfMovesBelowOnServer(const QString &localFolder, QStringList &keptSources) const
{
    auto *dh = lodix_vio_local_opendir(_discoveryPhase->_localRoot + localFolder);
    if (!dh) {
        qCWarning(lcDiscovery) << "Could not look below a folder that goes to the trash" << localFolder << errno;
        return;
    }
    const auto keptAlready = [&keptSources](const QString &path) {
        return std::any_of(keptSources.cbegin(), keptSources.cend(),
            [&path](const QString &kept) { return path.startsWith(kept) && path.size() > kept.size() && path.at(kept.size()) == QLatin1Char('/'); });
    };
    QStringList folders;
    while (const auto dirent = lodix_vio_local_readdir(dh, vfs())) {
        const LocalInfo entry = LocalInfo::fromStat(QString::fromUtf8(dirent->path), *dirent);
        SyncJournalFileRecord source;
        if (entry.inode != 0 && recordOfInode(entry.inode, &source, &entry) && source.isValid() && !keptAlready(source.path())) {
            keepSourceOfMoveOnServer(entry.inode, false, &entry);
            if (entry.isDirectory) {
                keptSources.append(source.path());
            }
        }
        if (entry.isDirectory) {
            folders.append(localFolder + QLatin1Char('/') + entry.name);
        }
    }
    lodix_vio_local_closedir(dh);
    for (const auto &folder : std::as_const(folders)) {
        keepSourcesOfMovesBelowOnServer(folder, keptSources);
    }
}

// A placeholder moved here onto a name where the server has a file of its own (new there,
// or come with a folder the server moved) becomes that file's placeholder: the move cannot
// reach the server. The file it stood for is on the server alone, so its old place is no
// deletion of the user's: it stays there and its placeholder comes back here.
void ProcessDirectoryJob::keepSourceOfPlaceholderMovedOntoServerFile(const LocalInfo &localEntry) const
{
    SyncJournalFileRecord base;
    if (vfsMode() == Vfs::Off || localEntry.inode == 0 || !recordOfInode(localEntry.inode, &base, &localEntry) || !base.isValid()
        || !base.isVirtualFile() || base._modtime != localEntry.modtime) {
        return;
    }
    // The move is refused for good: where the old place is not taken for deleted in this run (a
    // folder changed during the run leaves it for the next), its record would stay, and the next
    // run would take it for deleted here.
    keepSourceOfMoveOnServer(localEntry.inode, true, &localEntry);
}

// A file moved here (its old place is empty) onto the name of a placeholder deleted here, its
// deletion not yet synced, while the server kept that file as it was: the user replaced the
// file with this one, as with any file. (Taken for a file made beside the placeholder, it
// became a conflict copy that stays here only, and its old place was deleted on the server.)
bool ProcessDirectoryJob::fileMovedOntoPlaceholderDeletedHere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const
{
    if (!usesSuffixPlaceholders() || !dbEntry.isVirtualFile() || localEntry.isVirtualFile || localEntry.isDirectory
        || localEntry.inode == 0 || localEntry.inode == dbEntry._inode) {
        return false;
    }
    const auto &root = _discoveryPhase->_localRoot;
    if (QFileInfo::exists(root + dbEntry.path())) {
        return false; // the placeholder is still here beside it
    }
    SyncJournalFileRecord base;
    if (!recordOfInode(localEntry.inode, &base, &localEntry) || !base.isValid() || base.path() == dbEntry.path()
        || base.isDirectory() || base.isVirtualFile() || QFileInfo::exists(root + base.path())) {
        return false;
    }
    qCInfo(lcDiscovery) << "File moved from" << base.path() << "onto the name of a placeholder deleted here" << dbEntry.path();
    return true;
}

SyncJournalFileRecord ProcessDirectoryJob::folderMovedOntoRecordedFolder(const LocalInfo &localEntry,
    const SyncJournalFileRecord &dbEntry) const
{
    if (!localEntry.isValid() || !localEntry.isDirectory || !dbEntry.isValid() || !dbEntry.isDirectory()
        || localEntry.inode == 0 || dbEntry._inode == 0 || localEntry.inode == dbEntry._inode) {
        return {};
    }
    // The recorded folder beside it under another name (two folders swapped), or in a folder
    // that is itself another one now (swapped a level up): the moves are told apart as they
    // always were.
    for (const auto &sibling : _localEntries) {
        if (sibling.inode == dbEntry._inode) {
            return {};
        }
    }
    if (_dirItem && _dirItem->_inode != 0) {
        SyncJournalFileRecord folder;
        if (!_discoveryPhase->_journal->getFileRecord(_dirItem->_journalPath, &folder)
            || (folder.isValid() && folder._inode != 0 && folder._inode != _dirItem->_inode)) {
            return {};
        }
    }
    // (A folder made anew at the name has an inode no record names: it is taken for the
    // recorded one, as always.)
    SyncJournalFileRecord other;
    if (!recordOfInode(localEntry.inode, &other) || !other.isValid() || !other.isDirectory() || other.path() == dbEntry.path()
        || QFileInfo::exists(_discoveryPhase->_localRoot + other.path())) {
        return {};
    }
    return other;
}

// A file at the name of a placeholder deleted here, its deletion not yet synced, while the
// server deleted the file the placeholder stood for (alone or with a folder above it): no file
// there is in conflict with it. It is new data the server never had, as an edit is, and goes up;
// in a folder the server deleted, that folder comes back there with it. (Taken for a conflict,
// it waited for a download of a file the server no longer has, and kept the removal of its
// folder from ending, in every run after.)
bool ProcessDirectoryJob::fileOnPlaceholderGoneThere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry, bool noServerEntry) const
{
    if (!noServerEntry || !usesSuffixPlaceholders() || !dbEntry.isVirtualFile() || localEntry.isVirtualFile || localEntry.isDirectory) {
        return false;
    }
    if (QFileInfo::exists(_discoveryPhase->_localRoot + dbEntry.path())) {
        return false; // the placeholder is still here beside it
    }
    qCInfo(lcDiscovery) << "File at the name of a placeholder deleted here whose file the server deleted" << dbEntry.path();
    return true;
}

// The file system gives the inode of a file removed here to the next file made, also before a
// run has synced the removal (a run may make a placeholder meanwhile): two records then name the
// inode. An entry was moved from the one whose place here is empty and whose kind (and, for a
// file, time) it has; taken for the other, a moved placeholder was wiped as a stray one and its
// file deleted on the server.
bool ProcessDirectoryJob::recordOfInode(quint64 inode, SyncJournalFileRecord *base, const LocalInfo *entry) const
{
    QList<SyncJournalFileRecord> records;
    if (!_discoveryPhase->_journal->getFileRecordsByInode(inode, [&records](const SyncJournalFileRecord &r) { records.append(r); })) {
        return false;
    }
    *base = records.value(0);
    if (records.isEmpty() && entry) {
        *base = solePlaceholderRecordWithoutInode(*entry);
        return true;
    }
    if (records.size() < 2) {
        return true;
    }
    // A record left by a folder's move that stopped halfway names the inode too, under a folder
    // gone here: the entry was moved from a place whose folder is still here, where there is one.
    const auto &root = _discoveryPhase->_localRoot;
    const auto folderHere = [&root](const SyncJournalFileRecord &r) {
        const QString path = r.path();
        const auto slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 || QFileInfo(root + path.left(slash)).isDir();
    };
    for (const bool needFolderHere : {true, false}) {
        for (const auto &candidate : std::as_const(records)) {
            if (entry
                && (candidate.isDirectory() != entry->isDirectory || (!entry->isDirectory && candidate._modtime != entry->modtime))) {
                continue;
            }
            if (!QFileInfo::exists(root + candidate.path()) && (!needFolderHere || folderHere(candidate))) {
                qCInfo(lcDiscovery) << records.size() << "records of inode" << inode << "; the one moved from:" << candidate.path();
                *base = candidate;
                return true;
            }
        }
    }
    return true;
}

SyncJournalFileRecord ProcessDirectoryJob::solePlaceholderRecordWithoutInode(const LocalInfo &entry) const
{
    const auto sources = placeholderRecordsWithoutInode(entry);
    if (sources.size() != 1) {
        return {};
    }
    qCInfo(lcDiscovery) << "No record of inode" << entry.inode << "; the placeholder's record without one:" << sources.first().path();
    return sources.first();
}

// A run reads the inode of a placeholder it made once the placeholder is at its name: moved on
// in between, the placeholder left a record without an inode, and no inode leads to that record.
// The placeholder kept its time, the server file's: a record of that time whose place here is
// empty is one it may have been moved from. Taken for no move, the placeholder was wiped as a
// stray one and its file deleted on the server as deleted here.
QList<SyncJournalFileRecord> ProcessDirectoryJob::placeholderRecordsWithoutInode(const LocalInfo &entry) const
{
    QList<SyncJournalFileRecord> sources;
    if (!entry.isVirtualFile || entry.isDirectory || entry.inode == 0) {
        return sources;
    }
    auto *journal = _discoveryPhase->_journal;
    auto &known = _discoveryPhase->_placeholdersWithoutInode;
    if (!known) {
        // One look at the whole journal, in a run that meets such a placeholder only.
        known.emplace();
        const bool read = journal->getFilesBelowPath(QByteArray(), [&known](const SyncJournalFileRecord &rec) {
            if (rec._inode == 0 && rec.isVirtualFile()) {
                known->insert(rec._modtime, rec.path());
            }
        });
        if (!read) {
            qCWarning(lcDiscovery) << "Could not read the placeholder records without an inode";
        }
    }
    const QStringList paths = known->values(entry.modtime);
    for (const QString &path : paths) {
        SyncJournalFileRecord rec; // read again: this run may have changed it since
        if (journal->getFileRecord(path, &rec) && rec.isValid() && rec._inode == 0 && rec.isVirtualFile()
            && rec._modtime == entry.modtime && !QFileInfo::exists(_discoveryPhase->_localRoot + path)) {
            sources.append(rec);
        }
    }
    return sources;
}

// A folder whose content this run does not know, or leaves behind, is listed again by the next
// run: the folders above it keep no fresh ETag. Where a folder above it is moved in this run, on
// the server or here, its records go to the new name with that folder: the folders above that
// name keep none either (they did, and the folder stayed on the server only). The entry at the
// new name itself may be another one (a file that took the place of one moved away): only the
// folders above it are meant.
void ProcessDirectoryJob::scheduleForRemoteDiscovery(const QString &path) const
{
    auto *journal = _discoveryPhase->_journal;
    journal->schedulePathForRemoteDiscovery(path);
    for (const auto direction : {SyncFileItem::Down, SyncFileItem::Up}) {
        const QString renamed = _discoveryPhase->mapRenamedPath(path, direction);
        if (renamed != path) {
            journal->schedulePathForRemoteDiscovery(renamed.left(std::max<qsizetype>(0, renamed.lastIndexOf(QLatin1Char('/')))));
        }
    }
}

bool ProcessDirectoryJob::folderIsRecorded() const
{
    if (!_dirItem) {
        return true;
    }
    if (!_folderRecorded) {
        // Looked up only where a subfolder would not be listed: never in a run that lists nothing.
        SyncJournalFileRecord record;
        _folderRecorded = _discoveryPhase->_journal->getFileRecord(_dirPaths._journalPath, &record) && record.isValid();
    }
    return *_folderRecorded;
}

void ProcessDirectoryJob::bringBackSourceFromServer(const QString &originalPath) const
{
    if (!_discoveryPhase->_journal->deleteFileRecord(originalPath, true)) {
        qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << originalPath;
    }
    // What this run found below the old place is called off with it (the placeholders for
    // the server's new files too), yet the folders new there are made all the same: with the
    // server's ETag they would never be looked into again, and their files never show here.
    const QString prefix = originalPath + QLatin1Char('/');
    const auto &newFolders = _discoveryPhase->_newFoldersHere;
    for (auto it = newFolders.lowerBound(prefix); it != newFolders.end() && it.key().startsWith(prefix); ++it) {
        qCInfo(lcDiscovery) << "New folder below an old place that comes back; the next run lists it" << it.key();
        it.value()->_etag = "_invalid_";
    }
    scheduleForRemoteDiscovery(originalPath);
    _discoveryPhase->_followUpSyncRequested = true;
}

// An entry moved here into a folder the server deleted goes to the trash, not to the
// server. Its old place is then no deletion of the user's: the server keeps it, and it
// comes back here (a placeholder's content exists on the server alone).
void ProcessDirectoryJob::keepSourceOfMoveOnServer(quint64 localInode, bool moveRejected, const LocalInfo *localEntry) const
{
    SyncJournalFileRecord base;
    if (localInode == 0 || !recordOfInode(localInode, &base)) {
        return;
    }
    if (!base.isValid() && localEntry) {
        base = solePlaceholderRecordWithoutInode(*localEntry);
    }
    keepSourceOnServer(base, moveRejected);
    if (!localEntry || localEntry->isDirectory || !base.isValid()) {
        return;
    }
    // A folder's move stopped halfway leaves the records below its old name behind, the same
    // inode as those at the new name: the placeholder may stand for either one. The record taken
    // for its source may be the leftover, and the one of its file would then be taken for
    // deleted here and deleted on the server, the file's content with it. Each placeholder
    // record it can stand for stays on the server (a leftover whose file is gone there is
    // merely dropped).
    QList<SyncJournalFileRecord> others;
    const bool read = _discoveryPhase->_journal->getFileRecordsByInode(localInode, [&](const SyncJournalFileRecord &other) {
        if (other.path() != base.path() && other.isVirtualFile() && other._modtime == localEntry->modtime) {
            others.append(other);
        }
    });
    if (!read) {
        qCWarning(lcDiscovery) << "Could not read the records of inode" << localInode;
    }
    for (const auto &other : std::as_const(others)) {
        keepSourceOnServer(other, moveRejected);
    }
}

void ProcessDirectoryJob::keepSourceOnServer(const SyncJournalFileRecord &base, bool moveRejected) const
{
    if (!base.isValid() || QFileInfo::exists(_discoveryPhase->_localRoot + base.path())) {
        return;
    }
    const QString originalPath = base.path();
    qCInfo(lcDiscovery) << "Moved into a folder deleted on the server; keeping its source there" << originalPath;
    // A folder here may hold placeholders, whose content the server alone has.
    const bool mayHoldPlaceholders = base.isVirtualFile() || (base.isDirectory() && vfsMode() != Vfs::Off);
    // Removals below it that were found already go as well.
    QStringList below;
    const QString prefix = originalPath + QLatin1Char('/');
    for (auto it = _discoveryPhase->_deletedItemsByPath.lowerBound(prefix);
         it != _discoveryPhase->_deletedItemsByPath.end() && it.key().startsWith(prefix); ++it) {
        below.append(it.key());
    }
    for (const auto &path : std::as_const(below)) {
        _discoveryPhase->findAndCancelDeletedJob(path);
    }
    // Below a folder the server moved, the source is found (and its folder's ETag stored)
    // under the folder's new name.
    const QString serverPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
    if (_discoveryPhase->findAndCancelDeletedJob(originalPath).first || !below.isEmpty()) {
        bringBackSourceFromServer(originalPath);
        // The folders above a placeholder's old place that were deleted here and found so already
        // stay on the server as well (removing one there would take its file along): they come
        // back here.
        if (mayHoldPlaceholders) {
            restoreDeletedFoldersAboveSource(originalPath);
        }
    } else {
        _discoveryPhase->_refusedDeletions.insert(originalPath + QLatin1Char('/'), true);
        _discoveryPhase->_refusedDeletions.insert(serverPath + QLatin1Char('/'), true);
        // A folder above a placeholder's old place deleted here may be taken as a whole, without
        // looking below it (the server changed nothing there): the placeholder's removal is then
        // never asked about, and the folder's removal there took its file along. Such folders
        // come back here, and the record goes so that the placeholder comes back into them.
        if ((mayHoldPlaceholders && restoreDeletedFoldersAboveSource(originalPath)) || moveRejected) {
            // The move was refused for good, and the old place was not looked at yet (or is not
            // in this run: its folder's listing failed). Its record goes as well, or a later run
            // would take it for deleted here and delete it there, with the files of the
            // placeholders that went here; without it, the entry there comes back.
            bringBackSourceFromServer(originalPath);
        } else {
            // The old place may also have been looked at before the entry left it (moved during
            // the run): no removal of it is found then, and its record, kept, made the next run
            // take it for deleted here and delete it there, with what only the server holds. The
            // record goes once the run is through, unless the entry turned out to be moved after
            // all (into a folder the server moved, found later).
            _discoveryPhase->_sourcesKeptOnServer.insert(originalPath);
        }
    }
}

// ---------------------------------------------------------------------------
// Folder quota

void ProcessDirectoryJob::setFolderQuota(const FolderQuota &folderQuota)
{
    qCDebug(lcDiscovery) << "Setting quota for folder" << _discoveryPhase->_localRoot + _dirPaths._localPath
                         << "bytes used:" << folderQuota.bytesUsed << "bytes available:" << folderQuota.bytesAvailable;
    _folderQuota = folderQuota;
    if (_dirPaths._journalPath.isEmpty()) {
        emit updatedRootFolderQuota(_folderQuota.bytesUsed, _folderQuota.bytesAvailable);
    }
}

qint64 ProcessDirectoryJob::folderBytesAvailable(const SyncFileItemPtr &item, QuotaServerEntry serverEntry) const
{
    const bool isTypeChange = item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
    const bool isUpdateMetadataOrRename = item->_instruction != LODIX_INSTRUCTION_SYNC && item->_instruction != LODIX_INSTRUCTION_NEW;
    const bool isFileDownloadOrDirectory = item->_direction != SyncFileItem::Up || item->isDirectory();
    qCDebug(lcDiscovery) << "Checking quota for item:" << item->_file << "isTypeChange?" << isTypeChange
                         << "isUpdateMetadataOrRename?" << isUpdateMetadataOrRename << "isFileDownloadOrDirectory?"
                         << isFileDownloadOrDirectory << "_dirItem?" << _dirItem.data() << "_dirParentItem?" << _dirParentItem.data()
                         << "item->_size:" << item->_size << "_folderQuota.bytesAvailable:" << _folderQuota.bytesAvailable
                         << "_folderQuota.bytesUsed:" << _folderQuota.bytesUsed;
    if (item->_size == 0 || isTypeChange || isUpdateMetadataOrRename || isFileDownloadOrDirectory) {
        qCDebug(lcDiscovery) << "Returning unlimited free space (-3) for item quota.";
        return -3;
    }
    if (serverEntry == QuotaServerEntry::Present) {
        qCDebug(lcDiscovery) << "Returning cached _folderQuota.bytesAvailable for item quota.";
        return _folderQuota.bytesAvailable;
    }
    if (_dirItem) {
        return recordedFolderBytesAvailable();
    }
    qCDebug(lcDiscovery) << "Returning unlimited free space (-3) for item quota with no _dirItem.";
    return -3;
}

qint64 ProcessDirectoryJob::recordedFolderBytesAvailable() const
{
    qCDebug(lcDiscovery) << "_dirItem->_folderQuota.bytesAvailable:" << _dirItem->details()._folderQuota.bytesAvailable;
    SyncJournalFileRecord dirItemDbRecord;
    if (_discoveryPhase->_journal->getFileRecord(_dirItem->_file, &dirItemDbRecord) && dirItemDbRecord.isValid()) {
        qCDebug(lcDiscovery) << "Returning for item quota db value dirItemDbRecord._folderQuota.bytesAvailable"
                             << dirItemDbRecord._folderQuota.bytesAvailable;
        return dirItemDbRecord._folderQuota.bytesAvailable;
    }
    qCDebug(lcDiscovery) << "Returning _dirItem->_folderQuota.bytesAvailable for item quota.";
    return _dirItem->details()._folderQuota.bytesAvailable;
}

qint64 ProcessDirectoryJob::folderBytesAvailableHere() const
{
    const qint64 unknown = FolderQuota{}.bytesAvailable;
    if (_folderQuota.bytesAvailable != unknown || !_dirItem) {
        return _folderQuota.bytesAvailable; // this run's listing of the folder, or the root's
    }
    return recordedFolderBytesAvailable();
}

// ---------------------------------------------------------------------------
// Child jobs

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_waitingSubJobs.empty() && _activeSubJobs.isEmpty() && _pendingListings == 0) {
        _pendingListings = -1; // never finish twice
        if (_dirItem) {
            if (_hasModifiedChild && _dirItem->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE && !_dirItem->isDirectory()) {
                // A folder became a file while something inside it changed.
                _dirItem->_instruction = LODIX_INSTRUCTION_CONFLICT;
                if (_dirItem->_direction == SyncFileItem::Up) {
                    _dirItem->_type = ItemTypeDirectory;
                    _dirItem->_direction = SyncFileItem::Down;
                }
            }
            if ((_hasModifiedChild || _dirItem->_ignoredChildrenRemote) && _dirItem->_instruction == LODIX_INSTRUCTION_REMOVE
                && _dirItem->_direction == SyncFileItem::Up) {
                // Deleted here while something below it is new or changed on the server, or is
                // left there alone by this client (an encrypted folder's entry no key of ours
                // names): removing the folder on the server would take those with it. The folder
                // and every folder above it that was deleted here come back; unchanged entries
                // below are still removed one by one.
                restoreDeletedFoldersAbove(_dirItem);
            }
            if (_hasChangeToUpload && _dirItem->_instruction == LODIX_INSTRUCTION_REMOVE && _dirItem->_direction == SyncFileItem::Down
                && _dirItem->isDirectory()) {
                // Deleted on the server while a file below it was changed here: the change goes up,
                // so the folder comes back on the server, and so does every folder above it the
                // server deleted. Unchanged entries below are still removed here one by one.
                bringBackServerDeletedFoldersAbove(_dirItem);
            }
            if (_hasIgnoredChild && _dirItem->_instruction == LODIX_INSTRUCTION_REMOVE) {
                qCInfo(lcDiscovery) << "Child ignored for a folder to remove" << _dirItem->_file << "direction" << _dirItem->_direction;
                _dirItem->_instruction = LODIX_INSTRUCTION_NONE;
            }
        }
        emit finished();
    }

    int started = 0;
    for (auto *rj : std::as_const(_activeSubJobs)) {
        started += rj->processSubJobs(nbJobs - started);
        if (started >= nbJobs) {
            return started;
        }
    }
    while (started < nbJobs && !_waitingSubJobs.empty()) {
        auto *f = _waitingSubJobs.front();
        if (f->_serverQueryMode == NormalQuery && !_discoveryPhase->mayStartServerListing()) {
            // Its turn comes when a server listing ends; the folders after it wait with it.
            break;
        }
        _waitingSubJobs.pop_front();
        _activeSubJobs.append(f);
        f->start();
        started++;
    }
    return started;
}

void ProcessDirectoryJob::subJobFinished()
{
    auto *job = qobject_cast<ProcessDirectoryJob *>(sender());
    SOFT_ASSERT(job);
    if (!job) {
        return;
    }
    _hasIgnoredChild |= job->_hasIgnoredChild;
    _hasModifiedChild |= job->_hasModifiedChild;
    _hasChangeToUpload |= job->_hasChangeToUpload;
    if (job->_dirItem) {
        emit _discoveryPhase->itemDiscovered(job->_dirItem);
    }
    const int count = _activeSubJobs.removeAll(job);
    SOFT_ASSERT(count == 1);
    job->deleteLater();
    scheduleMoreJobs();
}

// ---------------------------------------------------------------------------

bool checksumLocalFile(const QByteArray &checksumHeader, const QString &filePath, const SyncFileItemPtr &item)
{
    const QByteArray type = parseChecksumHeaderType(checksumHeader);
    if (type.isEmpty()) {
        return false;
    }
    const QByteArray checksum = ComputeChecksum::computeNowOnFile(filePath, type);
    if (checksum.isEmpty()) {
        return false;
    }
    item->_checksumHeader = makeChecksumHeader(type, checksum);
    return true;
}

}
