// The two listings of a directory job: the server's (with what its answer
// says about the folder and the server) and the local one, each on its way
// while the journal's records of the folder are read ahead.
#include "libsync/discovery/discovery.h"

#include "libsync/network/servercheck.h"
#include "common/syncjournaldb.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QThreadPool>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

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
            // In the words of the check every set-up makes.
            ServerCheck::Result plain;
            plain.refusal = ServerCheck::Refusal::PlainWebDav;
            plain.detail = ServerCheck::missingFromRootListing(serverJob->selfEntryHasFileId(), serverJob->selfEntryHasPermissions());
            qCWarning(lcDiscovery) << "The root listing lacks" << plain.detail;
            emit _discoveryPhase->fatalError(ServerCheck::sentence(plain) + QLatin1Char(' ') + tr("Nothing was synced."),
                ErrorCategory::ServerNotUsable);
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
            // lists the server below them again and still finds what changed there. A folder
            // the server moved is there at its new place: the folders above that one too.
            scheduleForRemoteDiscovery(_dirItem->_file);
            if (_dirItem->destination() != _dirItem->_file) {
                scheduleForRemoteDiscovery(_dirItem->destination());
            }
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

}
