#include "libsync/engine/syncengine.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/syncfilestatus.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/config/configfile.h"
#include "libsync/discovery/discoveryphase.h"
#include "libsync/discovery/discovery.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "libsync/propagation/progressdispatcher.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/network/simplefilejob.h"
#include "libsync/engine/syncfilestatustracker.h"
#include "libsync/engine/synchousekeeping.h"
#include "libsync/engine/virtualfilesmode.h"
#include "libsync/engine/keptasiderecovery.h"
#include "libsync/engine/lastsyncrecord.h"
#include "libsync/engine/remotemetadatacatchup.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QSslSocket>
#include <QtCore/QUrlQuery>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcEngine, "brimvale.sync.engine", QtInfoMsg)

bool SyncEngine::s_anySyncRunning = false;

namespace {
    // Marks a mass-deletion question that needs no more answers.
    constexpr char answeredProperty[] = "answered";

    bool isReadOnlyForItem(const SyncFileItem &item)
    {
        return !item._remotePerm.isNull() && !item._remotePerm.hasPermission(RemotePermissions::Write);
    }

    bool isTransferInstruction(SyncInstructions instruction)
    {
        return instruction == LODIX_INSTRUCTION_NEW || instruction == LODIX_INSTRUCTION_CONFLICT
            || instruction == LODIX_INSTRUCTION_SYNC || instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
    }
}

bool SyncEngine::SingleItemDiscoveryOptions::isValid() const
{
    return !itemFilePath.isEmpty() && !discoveryPath.isEmpty()
        && ((discoveryDirectoryItem && !discoveryDirectoryItem->_file.isEmpty()) || discoveryPath == QLatin1String("/"));
}

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions,
    const QString &remotePath, SyncJournalDb *journal)
    : _account(std::move(account))
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _progressInfo(new ProgressInfo)
    , _syncOptions(syncOptions)
{
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");

    SOFT_ASSERT(_localPath.endsWith(QLatin1Char('/')));

    _excludedFiles = new ExcludedFiles(_localPath);

    _clearTouchedFilesTimer.setSingleShot(true);
    _clearTouchedFilesTimer.setInterval(30000);
    connect(&_clearTouchedFilesTimer, &QTimer::timeout, this, &SyncEngine::slotClearTouchedFiles);

    connect(&_delayedSyncs, &DelayedSyncScheduler::syncRunDue, this, &SyncEngine::slotDelayedSyncDue);

    // The first receiver of finished: "last_sync" is written before the owner hears of the end.
    connect(this, &SyncEngine::finished, this, [this](bool) {
        if (_reportingRefusedStart || !_journal) {
            return;
        }
        const bool journalChanged = !_journalStampAtDiscovery || _journal->changeStamp() != *_journalStampAtDiscovery;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (LastSyncRecord::due(journalChanged, _lastSyncAtDiscovery, now)) {
            _journal->keyValueStoreSet(QStringLiteral("last_sync"), now);
        }
    }, Qt::DirectConnection);

    if (_journal) {
        connect(_journal, &SyncJournalDb::writeFailed, this, &SyncEngine::slotJournalWriteFailed, Qt::QueuedConnection);
        connect(_journal, &SyncJournalDb::rebuilt, this, &SyncEngine::slotJournalRebuilt, Qt::QueuedConnection);
    }

    // The tracker hears of a run only through the engine's signals. Its end-of-run slot comes
    // before the root's status, so counts an aborted run left are cleared first.
    _syncFileStatusTracker = new SyncFileStatusTracker(_localPath, _journal, _excludedFiles,
        [this] { return _ignoreHiddenFiles; }, this);
    connect(this, &SyncEngine::aboutToPropagate, _syncFileStatusTracker, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(this, &SyncEngine::itemCompleted, _syncFileStatusTracker, &SyncFileStatusTracker::slotItemCompleted);
    connect(this, &SyncEngine::finished, _syncFileStatusTracker, &SyncFileStatusTracker::slotSyncFinished);
    connect(this, &SyncEngine::started, _syncFileStatusTracker, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(this, &SyncEngine::finished, _syncFileStatusTracker, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

SyncEngine::~SyncEngine()
{
    abort();
    // A propagation that was still stopping ends with the engine: its slot is free again.
    if (_syncRunning) {
        s_anySyncRunning = false;
        _syncRunning = false;
    }
    // The tracker reads the exclude list: it goes first.
    delete _syncFileStatusTracker;
    _syncFileStatusTracker = nullptr;
    delete _excludedFiles;
    _excludedFiles = nullptr;
    delete _massDeletionQuestion.data();
    delete _discoveryPhase;
    _discoveryPhase = nullptr;
    _propagator.reset();
    delete _progressInfo;
}

// ---- starting a run -------------------------------------------------------

void SyncEngine::refuseStart(const QString &message)
{
    qCWarning(lcEngine) << "Sync not started:" << message;
    emit syncError(message, ErrorCategory::GenericError);
    _reportingRefusedStart = true;
    emit finished(false);
    _reportingRefusedStart = false;
}

void SyncEngine::sendRollbackUnlock(const QByteArray &folderId, const QByteArray &token, const QByteArray &storedToken)
{
    // The server discards the metadata changes made under the lock ("abort"); the token travels
    // only in a header.
    auto *job = new SimpleApiJob(_account, e2eeBaseUrl(_account) + QStringLiteral("lock/") + QString::fromUtf8(folderId), this);
    job->setVerb(SimpleApiJob::Verb::Delete);
    job->addRawHeader("e2e-token", token);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("abort"), QStringLiteral("true"));
    job->addQueryParams(query);
    QPointer<SyncJournalDb> journal = _journal;
    connect(job, &SimpleApiJob::resultReceived, this, [this, journal, folderId, storedToken](int statusCode) {
        // 404: the server holds no lock of the folder any more (it ran out, or the folder
        // is gone); the token is of no use and asking again would never end.
        const bool lifted = statusCode == 200 || statusCode == 404;
        if (lifted) {
            if (statusCode == 404) {
                qCInfo(lcEngine) << "encrypted folder" << folderId << "was no longer locked";
            }
            if (journal && journal->e2EeLockedFolder(folderId) == storedToken) {
                journal->deleteE2EeLockedFolder(folderId);
            }
        } else {
            qCWarning(lcEngine) << "error unlocking encrypted folder" << folderId << statusCode;
        }
        staleUnlockAnswered(lifted);
    });
    ++_staleUnlocksPending;
    job->start();
}

void SyncEngine::staleUnlockAnswered(bool lifted)
{
    _staleUnlockFailed = _staleUnlockFailed || !lifted;
    if (--_staleUnlocksPending > 0)
        return;
    const bool failed = std::exchange(_staleUnlockFailed, false);
    if (failed) {
        refuseStart(tr("Could not lift the lock of an encrypted folder left by an earlier sync; trying again later."));
        return;
    }
    _staleUnlocksJustAnswered = true;
    startSync();
    _staleUnlocksJustAnswered = false;
}

bool SyncEngine::unlockStaleEncryptedFolders()
{
    const auto lockedFolders = _journal->e2EeLockedFolders();
    // Every token is read before any request goes: a start refused halfway would be started
    // again by the answers of those already sent.
    QList<QByteArray> tokens;
    for (const auto &[folderId, encryptedToken] : lockedFolders) {
        auto *e2e = _account->e2e();
        const auto decrypted = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformation(),
            e2e->paddingMode(), *e2e, encryptedToken);
        if (!decrypted) {
            qCWarning(lcEngine) << "decrypt failed";
            return false;
        }
        // The decryption hands back the Base64 text of the token; the server wants the token itself.
        tokens.append(QByteArray::fromBase64(*decrypted));
    }
    for (qsizetype i = 0; i < lockedFolders.size(); ++i) {
        qCInfo(lcEngine) << "start unlock job for folderId:" << lockedFolders[i].first;
        sendRollbackUnlock(lockedFolders[i].first, tokens[i], lockedFolders[i].second);
    }
    return true;
}

bool SyncEngine::startPollCleanup()
{
    if (_pollCleanupJustFinished) {
        // The records still stored are those the server could not answer for now (busy, unreadable
        // reply): polling them again at once would never end, so they wait for the next run.
        qCInfo(lcEngine) << "Poll records left for a later run";
        return false;
    }
    if (_cleanupPollsJob) {
        // A second start while the clean-up runs waits for the same clean-up.
        return true;
    }
    qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
    auto *job = new CleanupPollsJob(_account, _journal, _localPath, _syncOptions._vfs, this);
    _cleanupPollsJob = job;
    connect(job, &CleanupPollsJob::finished, this, [this] {
        _cleanupPollsJob.clear();
        _pollCleanupJustFinished = true;
        startSync();
        _pollCleanupJustFinished = false;
    });
    connect(job, &CleanupPollsJob::aborted, this, &SyncEngine::slotCleanPollsJobAborted);
    job->start();
    return true;
}

void SyncEngine::startSync()
{
    if (_journal->exists()) {
        if (!_journal->getPollInfos().isEmpty() && startPollCleanup()) {
            return; // startSync runs again when the polls are done
        }
        if (_staleUnlocksPending > 0) {
            return; // the start waits for the same rollbacks
        }
        if (!_staleUnlocksJustAnswered && !unlockStaleEncryptedFolders()) {
            refuseStart(tr("Could not lift the lock of an encrypted folder left by an earlier sync: its lock token cannot be decrypted."));
            return;
        }
        if (_staleUnlocksPending > 0) {
            return; // startSync runs again when the server has answered them
        }
    }

    if (_syncRunning) {
        // The run under way reports its own end; a second finished now would tell the owner it is over.
        qCWarning(lcEngine) << "Sync not started: this folder is already syncing";
        emit syncError(tr("This folder is already being synchronized."), ErrorCategory::GenericError);
        return;
    }
    if (s_anySyncRunning) {
        refuseStart(tr("Another folder is being synchronized; this folder waits for its turn."));
        return;
    }

    // Encrypted folders whose stored state is older than what the server speaks are listed again.
    {
        const auto itemStatus = EncryptionStatusEnums::itemStatusFromApiVersion(_account->capabilities().clientSideEncryptionVersion());
        const auto journalStatus = EncryptionStatusEnums::journalStatusFromItemStatus(itemStatus);
        QStringList outdated;
        _journal->listAllE2eeFoldersWithEncryptionStatusLessThan(int(journalStatus),
            [&outdated](const SyncJournalFileRecord &record) { outdated.append(record.path()); });
        for (const auto &path : std::as_const(outdated)) {
            _journal->schedulePathForRemoteDiscovery(path);
        }
    }

    s_anySyncRunning = true;
    _syncRunning = true;
    _journalStampAtDiscovery.reset();
    _lastSyncAtDiscovery.reset();
    _anotherSyncNeeded = NoFollowUp;
    _clearTouchedFilesTimer.stop();
    _unchangedItemSeen = false;
    _removeItemSeen = false;
    _conflictFilesSeen.clear();
    _placeholdersGivenServerChanges.clear();
    _progressInfo->reset();

    if (!QDir(_localPath).exists()) {
        _anotherSyncNeeded = FollowUpLater;
        emit syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    {
        const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
        const qint64 minFree = FerrowPropagator::criticalFreeSpaceLimitBytes();
        if (freeBytes < 0) {
            qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
        } else if (freeBytes < minFree) {
            qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                << "bytes and require at least" << minFree << "bytes";
            _anotherSyncNeeded = FollowUpLater;
            emit syncError(tr("Only %1 are available, need at least %2 to start",
                               "Placeholders are postfixed with file sizes using Utility::octetsToString()")
                               .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)),
                ErrorCategory::GenericError);
            finalize(false);
            return;
        } else {
            qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
        }
    }

    _discoveredItems.clear();
    _hasItemsToPropagate = false;

    if (_journal->exists()) {
        qCInfo(lcEngine) << "Sync with existing sync journal";
    } else {
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    }
    qCInfo(lcEngine) << QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(" SSL library ")
            + QSslSocket::sslLibraryVersionString() + QStringLiteral(" on ") + Utility::platformName();

    if (!_journal->open()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        emit syncError(tr("Unable to open or create the local sync database. Make sure you have write access in the sync folder."),
            ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    _journal->clearWriteFailure();
    _journalFailureReported = false;
    announceRebuiltJournal();
    _journal->clearEtagStorageFilter();
    _excludedFiles->setExcludeConflictFiles(!_account->capabilities().uploadConflictFiles());
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;
    if (_localDiscoveryStyle == LocalDiscoveryEnums::DatabaseAndFilesystem && !_localPathsLeftForNextRun.empty()) {
        qCInfo(lcEngine) << "Looking here again at what the last run left for this one:"
                         << QStringList(_localPathsLeftForNextRun.begin(), _localPathsLeftForNextRun.end());
        _localDiscoveryPaths.insert(_localPathsLeftForNextRun.begin(), _localPathsLeftForNextRun.end());
        LocalDiscoveryPaths::normalize(_localDiscoveryPaths);
    }

    if (_syncOptions._vfs->mode() == Vfs::WithSuffix && _syncOptions._vfs->fileSuffix().isEmpty()) {
        emit syncError(tr("Using virtual files with suffix, but suffix is not set"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    bool ok = false;
    const auto selectiveSyncBlackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        emit syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    qCInfo(lcEngine) << (selectiveSyncBlackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");

    // The folders holding case-clash conflicts are listed from the server again.
    SyncHousekeeping::processCaseClashConflictsBeforeDiscovery(*_journal);

    _runStopWatch.start();
    _progressInfo->_status = ProgressInfo::Starting;
    emit transmissionProgress(*_progressInfo);
    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    qCInfo(lcEngine) << "Server" << _account->serverVersion() << (_account->isHttp2Supported() ? "Using HTTP/2" : "");

    _progressInfo->_status = ProgressInfo::Discovery;
    emit transmissionProgress(*_progressInfo);

    _remnantReadOnlyFolders.clear();

    delete _discoveryPhase;
    _discoveryPhase = new DiscoveryPhase;
    _discoveryPhase->_filesystemPermissionsReliable = _filesystemPermissionsReliable;
    _discoveryPhase->_compatibilityExemptPaths = _acceptedInvalidFileNames;
    _discoveryPhase->_account = _account;
    _discoveryPhase->_excludedFiles = _excludedFiles;
    const QString excludeFilePath = _localPath + QStringLiteral(".sync-exclude.lst");
    if (FileSystem::fileExists(excludeFilePath)) {
        _excludedFiles->addExcludeFilePath(excludeFilePath);
        _excludedFiles->reloadExcludeFiles();
    }
    _discoveryPhase->_journal = _journal;
    _discoveryPhase->_encryptedMetadataFetcher = makeEncryptedFolderMetadataFetcher(_journal);
    _discoveryPhase->_localRoot = Utility::trailingSlashPath(_localPath);
    _discoveryPhase->_remoteRoot = Utility::trailingSlashPath(_remotePath);
    _discoveryPhase->_syncOptions = _syncOptions;
    _discoveryPhase->_localDiscoveryFilter = [this](const QString &path) { return shouldDiscoverLocally(path); };
    // On the listings' threads: the clock is copied, the engine is not touched.
    _discoveryPhase->_keptAsideRecovery = [clock = _clock, root = _discoveryPhase->_localRoot, left = _discoveryPhase->_keptAsideLeft](
                                              const QString &folder, const QStringList &names) {
        bool changed = false;
        for (const auto &r : recoverKeptAside(folder, names, clock())) {
            changed = changed || r.outcome != KeptAsideOutcome::Left;
            // One left for now gets a run of its own once it counts as a crash's: its folder
            // may not be listed again before.
            if (r.settlesInSecs > 0 && folder.startsWith(root)) {
                const QMutexLocker lock(&left->mutex);
                left->due.insert(folder.mid(root.size()) + r.keptName, r.settlesInSecs);
            }
        }
        return changed;
    };
    _discoveryPhase->setSelectiveSyncBlackList(selectiveSyncBlackList);
    _discoveryPhase->setSelectiveSyncWhiteList(_journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok));
    if (!ok) {
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::GenericError);
        finalize(false);
        return;
    }

    const auto &capabilities = _account->capabilities();
    _discoveryPhase->_forbiddenFileNames = capabilities.forbiddenFilenames();
    _discoveryPhase->_forbiddenBaseNames = capabilities.forbiddenFilenameBasenames();
    _discoveryPhase->_forbiddenExtensions = capabilities.forbiddenFilenameExtensions();
    _discoveryPhase->_forbiddenCharacters = capabilities.forbiddenFilenameCharacters();

    _enforceWindowsFileNameCompatibility = true;
    _discoveryPhase->_checkWindowsFileNames = true;

    QString invalidFilenamePattern = capabilities.invalidFilenameRegex();
    if (invalidFilenamePattern.isNull() && _account->serverPredatesInvalidFilenamePattern()) {
        invalidFilenamePattern = QStringLiteral("[\\\\:?*\"<>|]");
    }
    if (!invalidFilenamePattern.isEmpty()) {
        _discoveryPhase->_invalidFileNamePattern = QRegularExpression(invalidFilenamePattern);
    }

    _discoveryPhase->_serverForbiddenFiles = capabilities.blacklistedFiles();
    _discoveryPhase->_skipHiddenFiles = _ignoreHiddenFiles;
    startExcludeRulesCheck();

    connect(_discoveryPhase, &DiscoveryPhase::itemDiscovered, this, &SyncEngine::slotItemDiscovered);
    connect(_discoveryPhase, &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(_discoveryPhase, &DiscoveryPhase::existingFolderNowBig, this, &SyncEngine::existingFolderNowBig);
    connect(_discoveryPhase, &DiscoveryPhase::fatalError, this, [this](const QString &errorString, ErrorCategory errorCategory) {
        emit syncError(errorString, errorCategory);
        finalize(false);
    });
    connect(_discoveryPhase, &DiscoveryPhase::finished, this, &SyncEngine::slotDiscoveryFinished);
    connect(_discoveryPhase, &DiscoveryPhase::silentlyExcluded, _syncFileStatusTracker, &SyncFileStatusTracker::slotAddSilentlyExcluded);
    connect(_discoveryPhase, &DiscoveryPhase::remnantReadOnlyFolderDiscovered, this, &SyncEngine::remnantReadOnlyFolderDiscovered);
    connect(_discoveryPhase, &DiscoveryPhase::seenLockedFile, this, &SyncEngine::seenLockedFile);

    if (singleItemDiscoveryOptions().isValid()) {
        _discoveryPhase->_listExclusiveFiles.clear();
        _discoveryPhase->_listExclusiveFiles.append(singleItemDiscoveryOptions().itemFilePath);
    }

    const qint64 lastSyncTimestamp = _journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
    // Read with the journal open: what the run writes from here on moves the stamp.
    _lastSyncAtDiscovery = lastSyncTimestamp;
    _journalStampAtDiscovery = _journal->changeStamp();
    ProcessDirectoryJob *discoveryJob = nullptr;
    if (singleItemDiscoveryOptions().isValid() && singleItemDiscoveryOptions().discoveryDirectoryItem) {
        const auto &options = singleItemDiscoveryOptions();
        _discoveryPhase->_dataFingerprint = _journal->dataFingerprint();
        ProcessDirectoryJob::PathTuple path;
        path._journalPath = path._targetPath = path._serverPath = path._localPath = options.discoveryPath;
        SyncJournalFileRecord record;
        const bool hasRecord = _journal->getFileRecord(options.discoveryDirectoryItem->_file, &record) && record.isValid();
        const auto queryMode = hasRecord ? ProcessDirectoryJob::NormalQuery : ProcessDirectoryJob::ParentDontExist;
        PinState pinState = PinState::Unspecified;
        if (!_syncOptions._vfs || _syncOptions._vfs->mode() == Vfs::Off) {
            pinState = PinState::AlwaysLocal;
        } else if (!hasRecord) {
            pinState = PinState::OnlineOnly;
        } else if (const auto stored = _journal->internalPinStates().rawForPath(options.discoveryDirectoryItem->_file.toUtf8())) {
            pinState = *stored;
        }
        discoveryJob = new ProcessDirectoryJob(_discoveryPhase, pinState, path, options.discoveryDirectoryItem, {},
            queryMode, lastSyncTimestamp, _discoveryPhase);
    } else {
        discoveryJob = new ProcessDirectoryJob(_discoveryPhase, PinState::AlwaysLocal, lastSyncTimestamp, _discoveryPhase);
    }
    _discoveryPhase->startRootJob(discoveryJob);
    connect(discoveryJob, &ProcessDirectoryJob::etag, this, &SyncEngine::slotRootEtagReceived);
    connect(discoveryJob, &ProcessDirectoryJob::updatedRootFolderQuota, _account.data(), &Account::rootFolderQuotaChanged);
    connect(discoveryJob, &ProcessDirectoryJob::rootFileIdReceived, this, &SyncEngine::slotRootFileIdReceived);
    connect(_discoveryPhase, &DiscoveryPhase::addErrorToGui, this, &SyncEngine::addErrorToGui);
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error, ErrorCategory category)
{
    emit syncError(error, category);
    finalize(false);
}

// ---- discovery ------------------------------------------------------------

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    if (_discoveryProgressTimer.isValid() && _discoveryProgressTimer.elapsed() < 200) {
        return;
    }
    _discoveryProgressTimer.start();
    if (local) {
        _progressInfo->_localFolderBeingDiscovered = folder;
        _progressInfo->_remoteFolderBeingDiscovered.clear();
    } else {
        _progressInfo->_remoteFolderBeingDiscovered = folder;
        _progressInfo->_localFolderBeingDiscovered.clear();
    }
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotRootEtagReceived(const QByteArray &etag, const QDateTime &time)
{
    if (_remoteRootEtag.isEmpty()) {
        qCDebug(lcEngine) << "Root etag:" << etag;
        _remoteRootEtag = etag;
        emit rootEtag(_remoteRootEtag, time);
    }
}

void SyncEngine::slotRootFileIdReceived(qlonglong fileId)
{
    if (!_rootFileIdKnown) {
        _rootFileId = fileId;
        _rootFileIdKnown = true;
        emit rootFileIdReceived(fileId);
    }
}

void SyncEngine::updateMetadataOnly(const SyncFileItemPtr &item)
{
    if (item->_direction == SyncFileItem::Down) {
        const QString filePath = _localPath + item->_file;

        SyncJournalFileRecord prev;
        bool attributesChanged = false;
        if (_journal->getFileRecord(item->_file, &prev) && prev.isValid()
            && prev._remotePerm.hasPermission(RemotePermissions::Write) != item->_remotePerm.hasPermission(RemotePermissions::Write)) {
            attributesChanged = FileSystem::setFileReadOnlyWeak(filePath, isReadOnlyForItem(*item));
        }
        if (item->_localPermissionsMismatch) {
            FileSystem::setFileReadOnly(filePath, isReadOnlyForItem(*item));
        }
        bool metadataChanged = attributesChanged || (prev.isValid() ? prev._fileSize : 0) != item->_size;

        bool found = false;
        auto record = item->toSyncJournalFileRecordWithInode(filePath, &found);
        if (!found) {
            // Moved or deleted here since discovery: recorded with the server's version, the
            // file would be taken for deleted here by the next run, which takes it up instead,
            // listing its folders again (they keep no fresh ETag).
            _journal->schedulePathForRemoteDiscovery(item->_file);
            item->_status = SyncFileItem::SoftError;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->editDetails()._errorString = tr("%1 was moved or deleted during the sync; the next sync takes it up").arg(item->_file);
            _anotherSyncNeeded = FollowUpLater;
            emit itemCompleted(item, ErrorCategory::GenericError);
            return;
        }
        // The content stays what was synced, and so does its checksum. An encrypted file's
        // record keeps the one of its plain content: the server's is of the ciphertext.
        if (record._checksumHeader.isEmpty() || (item->isEncrypted() && item->_type == ItemTypeFile)) {
            record._checksumHeader = prev._checksumHeader;
        }
        record._ignoredChildrenRemote = prev._ignoredChildrenRemote || record._ignoredChildrenRemote;

        if (item->_type == ItemTypeFile && _syncOptions._vfs->mode() != Vfs::Off) {
            const auto result = _syncOptions._vfs->convertToPlaceholder(filePath, *item, QString(), Vfs::DatabaseMetadata);
            if (!result) {
                item->_status = SyncFileItem::NormalError;
                item->_instruction = LODIX_INSTRUCTION_ERROR;
                item->editDetails()._errorString = tr("Could not update file: %1").arg(result.error());
                emit itemCompleted(item, ErrorCategory::GenericError);
                return;
            }
            metadataChanged = true;
        }

        // A lock taken or lifted on the server: a plain file follows it as a placeholder does.
        const bool lockMoved = prev.isValid()
            && (prev._lockstate._locked != (item->_locked == SyncFileItemEnums::LockStatus::LockedItem)
                || prev._lockstate._lockOwnerId != item->details()._lockOwnerId);
        if (item->_type == ItemTypeVirtualFile || (item->_type == ItemTypeFile && lockMoved)) {
            const auto expectedOwnerType = _account->capabilities().filesLockTypeAvailable()
                ? SyncFileItemEnums::LockOwnerType::TokenLock
                : SyncFileItemEnums::LockOwnerType::UserLock;
            const bool lockedForMe = item->_locked == SyncFileItemEnums::LockStatus::LockedItem
                && (item->details()._lockOwnerType != expectedOwnerType || item->details()._lockOwnerId != _account->davUser());
            if (lockedForMe) {
                qCDebug(lcEngine) << filePath << "file is locked: making it read only";
                FileSystem::setFileReadOnly(filePath, true);
            } else {
                qCDebug(lcEngine) << filePath << "file is not locked: making it"
                                  << (isReadOnlyForItem(*item) ? "read only" : "read write");
                FileSystem::setFileReadOnlyWeak(filePath, isReadOnlyForItem(*item));
            }
        }

        if (metadataChanged && item->_type == ItemTypeVirtualFile) {
            const auto result = _syncOptions._vfs->updateMetadata(*item, filePath, QString());
            if (!result) {
                item->_status = SyncFileItem::NormalError;
                item->_instruction = LODIX_INSTRUCTION_ERROR;
                item->editDetails()._errorString = tr("Could not update virtual file metadata: %1").arg(result.error());
                emit itemCompleted(item, ErrorCategory::GenericError);
                return;
            }
        } else if (item->_modtime != (prev.isValid() ? prev._modtime : 0)
            || (item->_type == ItemTypeVirtualFile && item->_previousModtime != item->_modtime)) {
            // (A placeholder found with another time than its file's takes the file's.)
            if (!FileSystem::setModTime(filePath, item->_modtime)) {
                item->_instruction = LODIX_INSTRUCTION_ERROR;
                item->editDetails()._errorString = tr("Could not update file metadata: %1").arg(filePath);
                emit itemCompleted(item, ErrorCategory::GenericError);
                return;
            }
        }

        // Not a commit of this run may claim the newer version before the placeholder is seen
        // still here at the run's end: one deleted meanwhile is the user's choice about the
        // version it stood for before, and a record of the newer one would delete that on the
        // server in the next run. Until then the record keeps the ETag it had.
        const bool serverVersionOfPlaceholder = item->_type == ItemTypeVirtualFile && prev.isValid() && prev._etag != record._etag;
        const SyncJournalFileRecord newer = record;
        if (serverVersionOfPlaceholder) {
            record._etag = prev._etag;
        }
        const auto written = _journal->setFileRecord(record);
        if (written && serverVersionOfPlaceholder) {
            _placeholdersGivenServerChanges.insert(record.path(), {newer, record});
        }
        if (!written) {
            item->_status = SyncFileItem::NormalError;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->editDetails()._errorString = tr("Could not set file record to local DB: %1").arg(record.path());
            qCWarning(lcEngine) << "Could not set file record to local DB" << record.path();
        }
        emit itemCompleted(item, ErrorCategory::NoError);
        _unchangedItemSeen = true;
        return;
    }

    SyncJournalFileLockInfo lockInfo;
    lockInfo._locked = item->_locked == SyncFileItemEnums::LockStatus::LockedItem;
    lockInfo._lockOwnerDisplayName = item->details()._lockOwnerDisplayName;
    lockInfo._lockOwnerId = item->details()._lockOwnerId;
    lockInfo._lockOwnerType = static_cast<qint64>(item->details()._lockOwnerType);
    lockInfo._lockOwnerEditor = item->details()._lockEditorApp;
    lockInfo._lockTime = item->details()._lockTime;
    lockInfo._lockTimeout = item->details()._lockTimeout;
    lockInfo._lockToken = item->details()._lockToken;
    if (!_journal->updateLocalMetadata(item->_file, item->_modtime, item->_size, item->_inode, lockInfo)) {
        qCWarning(lcEngine) << "Could not update local metadata for file" << item->_file;
    }
    _unchangedItemSeen = true;
}

void SyncEngine::slotItemDiscovered(const SyncFileItemPtr &item)
{
    emit itemDiscovered(item);

    const bool isConflictFile = Utility::isConflictFile(item->_file);
    if (isConflictFile) {
        _conflictFilesSeen.insert(item->_file);
    }

    if (item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA && !item->isDirectory()) {
        updateMetadataOnly(item);
        return;
    }
    if (item->_instruction == LODIX_INSTRUCTION_NONE) {
        _syncFileStatusTracker->slotCheckAndRemoveSilentlyExcluded(item->_file);
        _unchangedItemSeen = true;
        if (isConflictFile && _account->capabilities().uploadConflictFiles()) {
            item->editDetails()._errorString = tr("Unresolved conflict.");
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::Conflict;
        }
        return;
    }

    if (item->_instruction == LODIX_INSTRUCTION_REMOVE && !item->_isSelectiveSync) {
        _removeItemSeen = true;
    } else if (item->_instruction == LODIX_INSTRUCTION_RENAME) {
        _unchangedItemSeen = true;
    } else if ((item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE || item->_instruction == LODIX_INSTRUCTION_SYNC)
        && item->_direction == SyncFileItem::Up) {
        // An upload leaves the server copy in place until it is replaced.
        _unchangedItemSeen = true;
    }

    checkErrorBlacklisting(*item);
    _hasItemsToPropagate = true;

    const auto it = std::lower_bound(_discoveredItems.begin(), _discoveredItems.end(), item,
        [](const SyncFileItemPtr &a, const SyncFileItemPtr &b) { return *a < *b; });
    _discoveredItems.insert(it, item);

    slotNewItem(item);

    if (item->isDirectory()) {
        slotFolderDiscovered(item->_etag.isEmpty(), item->_file);
    }
}

namespace {
const QString excludeRulesFingerprintKey = QStringLiteral("exclude_rules_fingerprint");
}

void SyncEngine::startExcludeRulesCheck()
{
    _storeExcludeRulesFingerprint = false;
    _excludeRulesFingerprint = _excludedFiles->rulesFingerprint() ^ (_ignoreHiddenFiles ? 0x9e3779b97f4a7c15ULL : 0);
    const auto stored = quint64(_journal->keyValueStoreGetInt(excludeRulesFingerprintKey, 0));
    if (stored != 0 && stored != _excludeRulesFingerprint) {
        // Records made under other rules may name items these rules exclude:
        // the stored rules hold again only after a complete run under them.
        qCInfo(lcEngine) << "The exclude rules changed: every item is matched against them";
        _journal->keyValueStoreDelete(excludeRulesFingerprintKey);
    }
    _discoveryPhase->_knownEntriesPassExcludes
        = stored != 0 && stored == _excludeRulesFingerprint && !singleItemDiscoveryOptions().isValid();
}

void SyncEngine::slotDiscoveryFinished()
{
    if (!_discoveryPhase) {
        return; // aborted
    }
    // Rules that every item the journal holds was matched against, none
    // of them excluded, are kept when the run ends well. A run that left
    // out some of the tree (a folder not listed, a single item) proves
    // nothing about the rest.
    if (!_discoveryPhase->_knownEntriesPassExcludes && !_discoveryPhase->_knownEntryExcluded
        && !singleItemDiscoveryOptions().isValid()) {
        const int records = _journal->fileRecordCount();
        _storeExcludeRulesFingerprint = records >= 0 && _discoveryPhase->_knownEntriesMatched >= records;
    }
    qCInfo(lcEngine) << "#### Discovery end #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";
    // Kept until a discovery ends: a run stopped before that looked at nothing of it.
    _localPathsLeftForNextRun = std::move(_discoveryPhase->_localPathsForNextRun);

    if (!_journal->open()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        emit syncError(tr("Cannot open the sync journal"), ErrorCategory::GenericError);
        finalize(false);
        return;
    }
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery"));

    _progressInfo->_remoteFolderBeingDiscovered.clear();
    _progressInfo->_localFolderBeingDiscovered.clear();
    _progressInfo->_status = ProgressInfo::Reconcile;
    emit transmissionProgress(*_progressInfo);

    if (shouldRestartSync()) {
        qCInfo(lcEngine) << "Restarting sync as discovery results might be incomplete.";
        _anotherSyncNeeded = FollowUpLater;
        _restartingAfterDiscovery = true;
        finalize(false);
        return;
    }
    _restartingAfterDiscovery = false;

    if (handleMassDeletion()) {
        return; // the user's answer goes on
    }
    if (!_remnantReadOnlyFolders.isEmpty()) {
        handleRemnantReadOnlyFolders();
    }
    finishSync();
}

bool SyncEngine::shouldRestartSync() const
{
    if (_restartingAfterDiscovery) {
        return false;
    }
    if (!_syncOptions._vfs || _syncOptions._vfs->mode() != Vfs::WindowsCfApi) {
        return false;
    }
    return std::any_of(_discoveredItems.cbegin(), _discoveredItems.cend(), [](const SyncFileItemPtr &item) {
        return item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up;
    });
}

// ---- mass deletion --------------------------------------------------------

bool SyncEngine::handleMassDeletion()
{
    ConfigFile config;
    const bool mayAsk = config.promptDeleteFiles() && !_syncOptions.isCmd();
    const bool allFilesGoing = _removeItemSeen && !_unchangedItemSeen;

    qint64 filesToDelete = 0;
    for (const auto &item : std::as_const(_discoveredItems)) {
        if (item->_instruction != LODIX_INSTRUCTION_REMOVE) {
            continue;
        }
        if (item->isDirectory()) {
            const bool listed = _journal->listFilesInPath(item->_file.toUtf8(), [&filesToDelete](const SyncJournalFileRecord &record) {
                if (record._type == ItemTypeFile || record._type == ItemTypeVirtualFileDehydration) {
                    ++filesToDelete;
                }
            });
            if (!listed) {
                qCDebug(lcEngine) << "unable to find the number of files within a deleted folder:" << item->_file;
            }
        } else {
            ++filesToDelete;
        }
    }

    const int threshold = config.deleteFilesThreshold();
    if (!mayAsk || !(allFilesGoing || filesToDelete > threshold)) {
        return false;
    }
    qCWarning(lcEngine) << "Many files are going to be deleted, asking the user";

    int side = 0;
    for (const auto &item : std::as_const(_discoveredItems)) {
        if (item->_instruction == LODIX_INSTRUCTION_REMOVE) {
            side += item->_direction == SyncFileItem::Down ? 1 : -1;
        }
    }
    promptUserBeforePropagation(side >= 0 ? SyncFileItem::Down : SyncFileItem::Up);
    return true;
}

void SyncEngine::promptUserBeforePropagation(SyncFileItem::Direction direction)
{
    auto *guard = new QObject;
    _massDeletionQuestion = guard;
    QPointer<SyncEngine> self = this;
    QPointer<QObject> guardRef = guard;
    // The guard is spent by the first answer and by the end of the run the question belongs to;
    // an answer that comes after either changes nothing.
    emit aboutToRemoveAllFiles(direction, [self, guardRef](bool cancel) {
        if (!guardRef || !self || guardRef->property(answeredProperty).toBool()) {
            return;
        }
        guardRef->setProperty(answeredProperty, true);
        guardRef->deleteLater();
        self->_massDeletionQuestion.clear();
        self->cancelSyncOrContinue(cancel);
    });
}

void SyncEngine::cancelSyncOrContinue(bool cancel)
{
    if (cancel) {
        qCInfo(lcEngine) << "User aborted sync";
        finalize(false);
    } else {
        finishSync();
    }
}

// ---- reconcile and propagation --------------------------------------------

void SyncEngine::finishSync()
{
    const QByteArray storedFingerprint = _journal->dataFingerprint();
    if (!storedFingerprint.isEmpty() && _discoveryPhase && _discoveryPhase->_dataFingerprint != storedFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << storedFingerprint
                         << _discoveryPhase->_dataFingerprint;
        restoreOldFiles(_discoveredItems);
    }

    if (_discoveryPhase) {
        // Files locked on the server get a run of their own when their lock runs out; any other
        // reason for another run means right away.
        {
            const QMutexLocker lock(&_discoveryPhase->_keptAsideLeft->mutex);
            const auto &due = _discoveryPhase->_keptAsideLeft->due;
            for (auto it = due.cbegin(); it != due.cend(); ++it)
                _discoveryPhase->_filesToScheduleSync.insert(it.key(), it.value());
            if (!due.isEmpty())
                _discoveryPhase->_followUpSyncRequested = true;
        }
        const bool followUpNow = _delayedSyncs.takeDiscoveryReport(_discoveryPhase->_followUpSyncRequested,
            _discoveryPhase->_filesToScheduleSync, _discoveryPhase->_filesToUnscheduleSync);
        if (followUpNow && _anotherSyncNeeded == NoFollowUp) {
            _anotherSyncNeeded = FollowUpNow;
        }
        if (_discoveryPhase->_hasUploadErrorItems && _discoveryPhase->_hasDownloadRemovedItems) {
            _anotherSyncNeeded = FollowUpNow;
        }
    }

    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate) #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate)")) << "ms";
    _localDiscoveryPaths.clear();

    emit aboutToPropagate(_discoveredItems);

    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate OK) #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate OK)")) << "ms";

    _progressInfo->_status = ProgressInfo::Propagation;
    emit transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    _journal->commit(QStringLiteral("post treewalk"), true);

    _propagator = QSharedPointer<FerrowPropagator>::create(_account, _localPath, _remotePath, _journal, _bulkUploadExclusions);
    _propagator->setSyncOptions(_syncOptions);
    // The run's stop watch started before the discovery phase existed, so before any listing.
    if (const QDateTime started = _runStopWatch.startTime(); started.isValid())
        _propagator->_listingStartNs = started.toMSecsSinceEpoch() * 1000000;
    if (_discoveryPhase) {
        _propagator->_encryptedFoldersOnServer = _discoveryPhase->_encryptedFoldersOnServer;
        _propagator->_encryptedFolderMovesToUndo = _discoveryPhase->_encryptedFolderMovesToUndo;
    }
    _propagator->_excludedAndRemovable = [this](const QString &path, bool isFolder) {
        const auto excluded = _excludedFiles->traversalPatternMatch(path, isFolder ? ItemTypeDirectory : ItemTypeFile,
            ExcludedFiles::LockTest::LeftToCaller);
        return excluded == LODIX_EXCLUDE_AND_REMOVE || excluded == LODIX_EXCLUDE_SILENT;
    };
    connect(_propagator.data(), &FerrowPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(_propagator.data(), &FerrowPropagator::progress, this, &SyncEngine::slotProgress);
    connect(_propagator.data(), &FerrowPropagator::transferProgress, this, &SyncEngine::slotTransferProgress);
    connect(_propagator.data(), &FerrowPropagator::finished, this, &SyncEngine::slotPropagationFinished, Qt::QueuedConnection);
    connect(_propagator.data(), &FerrowPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(_propagator.data(), &FerrowPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(_propagator.data(), &FerrowPropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(_propagator.data(), &FerrowPropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(_propagator.data(), &FerrowPropagator::newItem, this, &SyncEngine::slotNewItem);

    setNetworkLimits(_uploadLimit, _downloadLimit);

    deleteStaleDownloadInfos(_discoveredItems);
    removeLeftoverTemporaryFiles();
    deleteStaleUploadInfos(_discoveredItems);
    deleteStaleErrorBlacklistEntries(_discoveredItems);
    _journal->commit(QStringLiteral("post stale entry removal"), true);

    if (_hasItemsToPropagate) {
        emit started();
    }
    _propagator->start(std::move(_discoveredItems));
    _discoveredItems.clear();

    qCInfo(lcEngine) << "#### Post-Reconcile end #################################################### "
                     << _runStopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

// The placeholders this run gave newer server versions take them in with the run's last
// commit, which sees them still here. One deleted while the run took in its file's newer
// version was the user's choice about the version it stood for before: the user never saw
// the newer one. Its record keeps the older version, its folders are listed again, and the
// next run finds the server's file changed and brings it back instead of deleting it there.
void SyncEngine::recordServerChangesOfPlaceholdersStillHere()
{
    for (auto it = _placeholdersGivenServerChanges.cbegin(); it != _placeholdersGivenServerChanges.cend(); ++it) {
        SyncJournalFileRecord current;
        if (!_journal->getFileRecord(it.key(), &current) || !current.isValid() || current._etag != it->before._etag
            || current._type != it->before._type || current._inode != it->before._inode) {
            continue; // moved, made whole or changed again by this run: its record tells the truth
        }
        if (!FileSystem::fileExists(_localPath + it.key())) {
            qCInfo(lcEngine) << "Placeholder gone while its file changed on the server, brought back by the next run" << it.key();
            _journal->schedulePathForRemoteDiscovery(it.key());
            continue;
        }
        if (!_journal->setFileRecord(it->record)) {
            qCWarning(lcEngine) << "Could not set file record to local DB" << it.key();
        }
    }
    _placeholdersGivenServerChanges.clear();
}

void SyncEngine::reportJournalFailure(const QString &why)
{
    if (_journalFailureReported) {
        return;
    }
    _journalFailureReported = true;
    qCWarning(lcEngine) << "The journal lost what this run recorded, stopping the run:" << why;
    emit syncError(tr("The sync journal %1 could not be written (%2). The sync stopped: what it did is not all recorded, "
                      "so the next sync compares both sides again; nothing is lost.")
                       .arg(QDir::toNativeSeparators(_journal->databaseFilePath()), why),
        ErrorCategory::GenericError);
}

void SyncEngine::slotJournalWriteFailed(const QString &error)
{
    // What the run does from here on would not be recorded either.
    if (_syncRunning && !_journalFailureReported) {
        reportJournalFailure(error);
        abort();
    }
}

bool SyncEngine::announceRebuiltJournal()
{
    if (!_journal->takeRebuildNotice()) {
        return false;
    }
    const QString message = tr("The sync journal was damaged and has been made anew. This sync compares both sides "
                               "again: a file that differs between them is kept as a conflict copy.");
    qCWarning(lcEngine) << message << _journal->databaseFilePath();
    emit addErrorToGui(SyncFileItem::SoftError, message, QString(), ErrorCategory::GenericError);
    return true;
}

void SyncEngine::slotJournalRebuilt()
{
    // Made anew during a run, the journal lost what the run read and wrote before.
    if (announceRebuiltJournal() && _syncRunning && !_journalFailureReported) {
        reportJournalFailure(tr("it was damaged and has been made anew"));
        abort();
    }
}

void SyncEngine::slotPropagationFinished(SyncFileItem::Status status)
{
    if (!_propagator) {
        return;
    }
    if (_propagator->_followUpSyncNeeded && _anotherSyncNeeded == NoFollowUp) {
        _anotherSyncNeeded = FollowUpNow;
    }
    if ((status == SyncFileItem::Success || status == SyncFileItem::BlacklistedError) && _discoveryPhase) {
        _journal->setDataFingerprint(_discoveryPhase->_dataFingerprint);
    }
    if (status == SyncFileItem::Success && _storeExcludeRulesFingerprint) {
        _journal->keyValueStoreSet(excludeRulesFingerprintKey, qint64(_excludeRulesFingerprint));
    }
    _storeExcludeRulesFingerprint = false;

    conflictRecordMaintenance();
    if (_journal->writeFailure().isEmpty()) {
        recordServerChangesOfPlaceholdersStillHere();
    }
    _placeholdersGivenServerChanges.clear();

    _journal->deleteStaleFlagsEntries();
    if (!_journal->commit(QStringLiteral("All Finished."), false) && _journal->writeFailure().isEmpty()) {
        reportJournalFailure(tr("the files it records could not be written through to the disk"));
    }
    if (const QString lost = _journal->writeFailure(); !lost.isEmpty() || _journalFailureReported) {
        reportJournalFailure(lost);
        status = SyncFileItem::FatalError;
    }

    _progressInfo->_lastFinishedItem = SyncFileItem();
    _progressInfo->_status = ProgressInfo::Done;
    emit transmissionProgress(*_progressInfo);

    // One listing of the whole tree now spares the next run a listing of every folder this one
    // filled: worth it where most of the tree is new. A large tree is listed by top-level
    // folder. A few new items in a large tree cost the next run a few folder listings instead.
    const qint64 records = _createdOnServer > 0 ? _journal->fileRecordCount() : 0;
    if (_createdOnServer > 0 && _createdOnServer * 2 >= records
        && status == SyncFileItem::Success && _syncOptions._vfs && _syncOptions._vfs->mode() == Vfs::Off) {
        _createdOnServer = 0;
        // The run's items are done with: they need not stay in memory beside the listing.
        _propagator.reset();
        auto *catchUp = new RemoteMetadataCatchUp(_account, _journal, _remotePath, this);
        catchUp->setRecordCount(records);
        _metadataCatchUp = catchUp;
        connect(catchUp, &RemoteMetadataCatchUp::finished, this, [this, catchUp](int) {
            catchUp->deleteLater();
            _metadataCatchUp.clear();
            finalize(true);
        });
        catchUp->start();
        return;
    }
    _createdOnServer = 0;
    finalize(status == SyncFileItem::Success);
}

void SyncEngine::conflictRecordMaintenance()
{
    // Records of conflict files that are gone are dropped; conflict files met in this run get one.
    SyncHousekeeping::conflictRecordMaintenance(*_journal, _localPath, _conflictFilesSeen);
    SyncHousekeeping::caseClashConflictRecordMaintenance(*_journal, _localPath);
}

void SyncEngine::remnantReadOnlyFolderDiscovered(const SyncFileItemPtr &item)
{
    _remnantReadOnlyFolders.append(item);
}

void SyncEngine::handleRemnantReadOnlyFolders()
{
    // New local items the server folder will never accept. They were never uploaded, so they
    // leave the folder through the trash; what cannot go there stays and is reported.
    const auto result = SyncHousekeeping::handleRemnantReadOnlyFolders(_localPath, _remnantReadOnlyFolders,
        [this](const QString &path) { slotAddTouchedFile(path); });
    for (qsizetype i = 0; i < result.errors.size(); ++i) {
        emit addErrorToGui(SyncFileItem::SoftError, result.errors.at(i), result.kept.value(i), ErrorCategory::GenericError);
    }
}

void SyncEngine::restoreOldFiles(SyncFileItemVector &syncItems)
{
    // The server was restored from a backup: nothing newer here may be lost to its older state.
    SyncHousekeeping::restoreOldFiles(syncItems);
}

void SyncEngine::switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    VirtualFilesMode::switchToVirtualFiles(localPath, journal, vfs);
}

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    VirtualFilesMode::wipeVirtualFiles(localPath, journal, vfs);
}

void SyncEngine::slotDelayedSyncDue()
{
    // A run going on (here or in another folder) sees the locks anew in its own discovery.
    if (_syncRunning || s_anySyncRunning) {
        qCInfo(lcEngine) << "Delayed sync run dropped: a sync is running";
        return;
    }
    startSync();
}

void SyncEngine::finalize(bool success)
{
    _singleItemDiscoveryOptions = SingleItemDiscoveryOptions();
    // A run stopped before its end records no newer server version of a placeholder: the next
    // run finds it again.
    _placeholdersGivenServerChanges.clear();
    if (_journal && _syncRunning && !_reportingRefusedStart) {
        if (const QString lost = _journal->writeFailure(); !lost.isEmpty() || _journalFailureReported) {
            reportJournalFailure(lost);
            success = false;
        }
    }

    qCInfo(lcEngine) << "Sync run took " << _runStopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
    _runStopWatch.stop();

    if (_discoveryPhase) {
        // Whatever the phase still sends (a second fatal error, a late end) belongs to a finished run.
        disconnect(_discoveryPhase, nullptr, this, nullptr);
        // No read of the journal outlives the run: the journal may go right after it.
        _discoveryPhase->stopJournalReads();
        _discoveryPhase->deleteLater();
        _discoveryPhase = nullptr;
    }
    // An open mass-deletion question belongs to this run: answering it later changes nothing.
    if (_massDeletionQuestion) {
        _massDeletionQuestion->setProperty(answeredProperty, true);
        _massDeletionQuestion->deleteLater();
        _massDeletionQuestion.clear();
    }

    // Only the engine that holds the process-wide flag releases it: a poll clean-up that fails
    // before its run started must not free the slot of another folder's run.
    if (_syncRunning) {
        s_anySyncRunning = false;
    }
    _syncRunning = false;
    _progressInfo->stopEstimateUpdates();
    emit finished(success);

    _propagator.reset();

    _conflictFilesSeen.clear();
    _placeholdersGivenServerChanges.clear();
    _reportedSummaryErrors.clear();
    _localDiscoveryPaths.clear();
    _localDiscoveryStyle = LocalDiscoveryEnums::FilesystemOnly;
    _clearTouchedFilesTimer.start();
    _acceptedInvalidFileNames.clear();
}

void SyncEngine::abort()
{
    if (_metadataCatchUp) {
        // The run's work is done; only the listing that completes its records is left.
        disconnect(_metadataCatchUp, nullptr, this, nullptr);
        _metadataCatchUp->abort();
        _metadataCatchUp->deleteLater();
        _metadataCatchUp.clear();
        finalize(false);
        return;
    }
    if (_propagator) {
        qCInfo(lcEngine) << "Aborting sync in propagator...";
        _propagator->abort();
    } else if (_discoveryPhase) {
        disconnect(_discoveryPhase, nullptr, this, nullptr);
        _discoveryPhase->stopJournalReads();
        _discoveryPhase->deleteLater();
        _discoveryPhase = nullptr;
        qCInfo(lcEngine) << "Aborting sync in discovery...";
        finalize(false);
    }
}

// ---- items during the run -------------------------------------------------

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    _progressInfo->setProgressComplete(*item);
    emit transmissionProgress(*_progressInfo);
    emit itemCompleted(item, category);
    detectFileLock(item);
    if (item->_direction == SyncFileItem::Up && item->_instruction == LODIX_INSTRUCTION_NEW && item->_status == SyncFileItem::Success) {
        ++_createdOnServer;
    }
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 current)
{
    _progressInfo->setProgressItem(item, current);
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotTransferProgress(const SyncFileItem &item, qint64 current, int currentChunk, int totalChunks,
    qint64 chunkBytes, qint64 instantBytesPerSecond, int retryCount, int resumeCount)
{
    _progressInfo->setTransferDetails(item, current, currentChunk, totalChunks, chunkBytes, instantBytesPerSecond,
        retryCount, resumeCount);
    emit transmissionProgress(*_progressInfo);
}

bool SyncEngine::checkErrorBlacklisting(SyncFileItem &item)
{
    if (!_journal) {
        qCCritical(lcEngine) << "Journal is undefined!";
        return false;
    }
    const auto entry = _journal->errorBlacklistEntry(item._file);
    item._hasBlacklistEntry = false;
    if (!entry.isValid()) {
        return false;
    }
    item._hasBlacklistEntry = true;

    const qint64 now = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
    if (now >= entry._lastTryTime + entry._ignoreDuration) {
        qCInfo(lcEngine) << "blacklist entry for " << item._file << " has expired!";
        return false;
    }

    if (item._direction == SyncFileItem::Up) {
        if (item._modtime == 0 || entry._lastTryModtime == 0) {
            return false;
        }
        if (item._modtime != entry._lastTryModtime) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed mtime!";
            return false;
        }
        if (item.details()._renameTarget != entry._renameTarget) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but rename target changed from" << entry._renameTarget;
            return false;
        }
    } else if (item._direction == SyncFileItem::Down) {
        if (item._etag.isEmpty() || entry._lastTryEtag.isEmpty()) {
            qCInfo(lcEngine) << item._file << "one ETag is empty, no blacklisting";
            return false;
        }
        if (item._etag != entry._lastTryEtag) {
            qCInfo(lcEngine) << item._file << " is blacklisted, but has changed etag!";
            return false;
        }
    }

    const qint64 waitSeconds = entry._lastTryTime + entry._ignoreDuration - now;
    qCInfo(lcEngine) << "Item is on blacklist: " << entry._file << "retries:" << entry._retryCount << "for another"
                     << QStringLiteral("%1s").arg(waitSeconds);
    item._instruction = LODIX_INSTRUCTION_IGNORE;
    item._status = SyncFileItem::BlacklistedError;
    item.editDetails()._errorString = tr("%1 (skipped due to earlier error, trying again in %2)")
                            .arg(entry._errorString, Utility::durationToDescriptiveString1(quint64(waitSeconds) * 1000));
    if (entry._errorCategory == SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage) {
        slotInsufficientRemoteStorage();
    }
    return true;
}

void SyncEngine::detectFileLock(const SyncFileItemPtr &item)
{
    if (item->isDirectory() || item->_instruction != LODIX_INSTRUCTION_NEW || item->_direction != SyncFileItem::Up
        || item->_status != SyncFileItem::Success || item->_locked == SyncFileItemEnums::LockStatus::LockedItem
        || !_account->capabilities().filesLockAvailable()) {
        return;
    }
    if (!FileSystem::isMatchingOfficeFileExtension(item->_file) && !FileSystem::isMatchingAutoCADDocumentExtension(item->_file)
        && !FileSystem::isMatchingAdobeDocumentExtension(item->_file)
        && !FileSystem::isMatchingAffinityDocumentExtension(item->_file)) {
        return;
    }
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(item->_file, &record) || !record.isValid()) {
        qCWarning(lcEngine) << "Newly-created office file just uploaded but not in sync journal. Not going to lock it."
                            << item->_file;
        return;
    }
    const QString fullPath = _propagator ? _propagator->fullLocalPath(item->_file) : _localPath + item->_file;
    const auto lockFiles = FileSystem::findAllLockFilesInDir(QFileInfo(fullPath).absolutePath());
    for (const auto &lockFile : lockFiles) {
        const auto pattern = FileSystem::filePathLockFilePatternMatch(lockFile);
        const auto info = FileSystem::lockFileTargetFilePath(lockFile, pattern);
        if (info.lockState == FileSystem::FileLockingInfo::Locked && info.documentPath == fullPath) {
            qCInfo(lcEngine) << "Newly-created office file lock detected. Let FolderWatcher take it from here..." << item->_file;
            emit lockFileDetected(lockFile);
        }
    }
}

void SyncEngine::deleteStaleDownloadInfos(const SyncFileItemVector &items)
{
    // Most runs have no download to resume: no set of every downloaded path beside all the items then.
    if (_journal->downloadInfoCount() == 0) {
        return;
    }
    // Kept for every file this run gives a download job: a conflict found
    // with no direction (both sides changed) is one too, and it takes the
    // complete download an earlier run left in its temporary file.
    QSet<QString> keep;
    for (const auto &item : items) {
        if (item->_direction != SyncFileItem::Up && item->_type == ItemTypeFile && isTransferInstruction(item->_instruction)) {
            keep.insert(item->_file);
        }
    }
    // The rows name the temporary files of downloads and those a crash left (see
    // owntemporaryfiles.h).
    const auto stale = _journal->getAndDeleteStaleDownloadInfos(keep);
    for (const auto &info : stale) {
        removeOwnTemporaryFile(_propagator ? _propagator->fullLocalPath(info._tmpfile) : _localPath + info._tmpfile);
    }
}

void SyncEngine::removeLeftoverTemporaryFiles()
{
    if (!_discoveryPhase || _discoveryPhase->_temporaryFilesFound.isEmpty()) {
        return;
    }
    // The records left name the downloads this run resumes: their files stay. Unread records
    // leave every file where it is.
    const auto named = _journal->downloadInfoTemporaryFiles();
    if (!named) {
        return;
    }
    const auto removed = FRW::removeLeftoverTemporaryFiles(Utility::trailingSlashPath(_localPath),
        _discoveryPhase->_temporaryFilesFound, *named, _clock());
    for (const auto &path : removed) {
        slotAddTouchedFile(Utility::trailingSlashPath(_localPath) + path);
    }
}

void SyncEngine::deleteStaleUploadInfos(const SyncFileItemVector &items)
{
    QSet<QString> keep;
    QSet<QString> decided;
    for (const auto &item : items) {
        if (item->_direction == SyncFileItem::Up && item->_type == ItemTypeFile && isTransferInstruction(item->_instruction)) {
            keep.insert(item->_file);
        }
        if (item->_instruction != LODIX_INSTRUCTION_IGNORE && item->_instruction != LODIX_INSTRUCTION_ERROR) {
            decided.insert(item->_file);
        }
    }
    // An encrypted file's note may be all that tells that the server's ciphertext is this
    // client's upload, one the metadata no longer names once a lock left behind was lifted
    // rolling it back: only this client can send the file again. The note stays until a run
    // decides about the file; one that skipped it (its earlier error's retry time, or a folder
    // whose listing or metadata failed) knows nothing new.
    const auto notes = _journal->uploadInfoPaths();
    for (const auto &path : notes) {
        if (keep.contains(path) || decided.contains(path)) {
            continue;
        }
        SyncJournalFileRecord record;
        if (_journal->getFileRecord(path, &record) && record.isValid() && record.isFile() && record.isE2eEncrypted()) {
            keep.insert(path);
        }
    }
    const auto ids = _journal->deleteStaleUploadInfos(keep);
    if (!_account->capabilities().chunkingNg()) {
        return;
    }
    for (const uint transferId : ids) {
        if (transferId == 0) {
            continue;
        }
        const QUrl url = Utility::concatUrlPath(_account->url(),
            QStringLiteral("remote.php/dav/uploads/") + _account->davUser() + QLatin1Char('/') + QString::number(transferId),
            QUrlQuery());
        auto *job = new DeleteJob(_account, url, {}, this);
        job->start();
    }
}

void SyncEngine::deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items)
{
    QSet<QString> keep;
    for (const auto &item : items) {
        if (item->_hasBlacklistEntry) {
            keep.insert(item->_file);
        }
    }
    if (!_journal->deleteStaleErrorBlacklistEntries(keep)) {
        qCWarning(lcEngine) << "Could not delete StaleErrorBlacklistEntries from DB";
    }
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!_propagator) {
        return;
    }
    _propagator->_uploadRateLimit = upload;
    _propagator->_downloadRateLimit = download;
    if (upload != 0 || download != 0) {
        qCInfo(lcEngine) << "Network Limits (down/up) " << upload << download;
    }
}

void SyncEngine::setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &options)
{
    _singleItemDiscoveryOptions.discoveryPath = options.discoveryPath;
    _singleItemDiscoveryOptions.itemFilePath = options.itemFilePath;
    _singleItemDiscoveryOptions.discoveryDirectoryItem = options.discoveryDirectoryItem;
}

void SyncEngine::slotSummaryError(const QString &message)
{
    if (_reportedSummaryErrors.contains(message)) {
        return;
    }
    _reportedSummaryErrors.insert(message);
    emit syncError(message, ErrorCategory::GenericError);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(FerrowPropagator::freeSpaceLimitBytes())));
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    const QString message = tr("There is insufficient space available on the server for some uploads.");
    if (_reportedSummaryErrors.contains(message)) {
        return;
    }
    _reportedSummaryErrors.insert(message);
    emit syncError(message, ErrorCategory::InsufficientRemoteStorage);
}

void SyncEngine::addAcceptedInvalidFileName(const QString &filePath)
{
    _acceptedInvalidFileNames.append(filePath);
}

// ---- local discovery options and touched files ----------------------------

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle style, std::set<QString> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);
    if (lcEngine().isDebugEnabled() && !_localDiscoveryPaths.empty()) {
        QStringList all(_localDiscoveryPaths.begin(), _localDiscoveryPaths.end());
        qCDebug(lcEngine) << "paths to discover locally" << all;
    }
    // Drop every path that lies inside an earlier one.
    LocalDiscoveryPaths::normalize(_localDiscoveryPaths);
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    if (_localDiscoveryStyle == LocalDiscoveryEnums::FilesystemOnly) {
        return true;
    }
    return LocalDiscoveryPaths::shouldDiscoverLocally(_localDiscoveryPaths, path);
}

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    _touchedFiles.add(fn);
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
}

bool SyncEngine::wasFileTouched(const QString &fn) const
{
    return _touchedFiles.wasTouched(fn);
}

}
