// The job of one directory of a discovery run: its construction and the
// helpers all its steps share, the merge of the three listings by name and
// the dispatch of each entry, the folder's quota and its child jobs. Its steps
// live beside it by role: discoverylistings.cpp, discoveryencryption.cpp,
// discoveryexclusions.cpp, discoveryremote.cpp, discoverylocal.cpp,
// discoverymoves.cpp, discoveryconflicts.cpp, discoveryfinalize.cpp.
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/lostencryptionflag.h"

#include "common/asserts.h"
#include "common/checksums.h"
#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryption.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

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
            if (localEntry.isValid() && newFileOnPlaceholderRecord(localEntry, dbEntry)) {
                // The placeholder recorded here was found moved away before this name was looked
                // at, and a new file took the name: it goes up as a new one in the next run, once
                // the MOVE is done. (Ignored only, no run took it up until a full look here.)
                qCInfo(lcDiscovery) << "The placeholder" << path._journalPath << "was moved: the new file on its name waits for the next run";
                _discoveryPhase->leaveForNextRun(path._localPath);
            }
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
