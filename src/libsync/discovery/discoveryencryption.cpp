// The encrypted flag of a directory job's folder where the listings do not
// settle it: a folder no listing of the run showed is asked for its own flag,
// and a folder listed without the flag its record has gets it back (or is
// taken as made plain on purpose).
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/lostencryptionflag.h"

#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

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

}
