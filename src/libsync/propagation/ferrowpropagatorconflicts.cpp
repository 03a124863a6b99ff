// The propagator's services on the local disk: conflict copies, case clashes,
// the free-space limits and checks, and writing an item's final state into the
// journal and the virtual-file layer.
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/propagation/ferrowpropagator_p.h"

#include "common/filesystembase.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"

#include "platform/entryname.h"
#include "platform/fileapi.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

namespace {

const WCHAR *wideString(const QString &s)
{
    return reinterpret_cast<const WCHAR *>(s.utf16());
}

QString fromWide(const WCHAR *s)
{
    return QString::fromUtf16(s);
}

}

bool FerrowPropagator::createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
    const QString &localVersion)
{
    const QString fn = localVersion.isEmpty() ? fullLocalPath(item->_file) : localVersion;
    const qint64 conflictModTime = FileSystem::getModTime(fn);
    if (conflictModTime <= 0) {
        if (error)
            *error = tr("Impossible to get modification time for file in conflict %1").arg(fn);
        return false;
    }

    QString conflictUserName;
    if (account()->capabilities().uploadConflictFiles()) {
        // The display name comes from the server: keep only what is safe in
        // one file-name segment and keep it short.
        conflictUserName = Utility::sanitizeForFileName(account()->davDisplayName()).simplified();
        conflictUserName.remove(QLatin1Char('/'));
        conflictUserName.remove(QLatin1Char('\\'));
        if (conflictUserName.size() > 64)
            conflictUserName.truncate(64);
    }
    // The copy's name comes from the local version's time, and a copy of another version
    // with the same time may hold it already: after a crash took the bytes of a download
    // whose name had landed, the empty file became a copy of that name, and the complete
    // download of the same time meets it in a later conflict. The next second's name is
    // taken then; the rename below never replaces a file.
    const QDateTime conflictTime = Utility::qDateTimeFromTime_t(conflictModTime);
    QString conflictFileName;
    QString conflictFilePath;
    // How many seconds past the local version's time a conflict copy's name may say, when the
    // names before are taken.
    constexpr int conflictNameTries = 100;
    for (int i = 0; i < conflictNameTries; ++i) {
        conflictFileName = Utility::makeConflictFileName(item->_file, conflictTime.addSecs(i), conflictUserName);
        conflictFilePath = fullLocalPath(conflictFileName);
        if (!FileSystem::fileExists(conflictFilePath))
            break;
    }

    emit touchedFile(fn);
    emit touchedFile(conflictFilePath);

    QString renameError;
    if (!FileSystem::rename(fn, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(fn, FileSystem::LockMode::SharedRead))
            emit seenLockedFile(fn);
        if (error)
            *error = renameError;
        return false;
    }
    qCInfo(lcPropagator) << "Created conflict file" << fn << "->" << conflictFileName;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->_file.toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_syncJournal->getFileRecord(item->_journalPath, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _syncJournal->setConflictRecord(conflictRecord);

    // A folder is not uploaded as one file; a link is not synced, and its upload would send
    // whatever it points at, maybe from outside the sync folder.
    const QFileInfo conflictCopy(conflictFilePath);
    if (account()->capabilities().uploadConflictFiles() && composite && !conflictCopy.isDir() && !conflictCopy.isSymLink()) {
        SyncFileItemPtr conflictItem(new SyncFileItem);
        conflictItem->_file = conflictFileName;
        conflictItem->_type = ItemTypeFile;
        conflictItem->_direction = SyncFileItem::Up;
        conflictItem->_instruction = LODIX_INSTRUCTION_NEW;
        conflictItem->_modtime = conflictModTime;
        // A local version kept aside was written after discovery: its own size.
        conflictItem->_size = localVersion.isEmpty() ? item->_previousSize : FileSystem::getSize(conflictFilePath);
        emit newItem(conflictItem);
        composite->appendTask(conflictItem);
    }

    _followUpSyncNeeded = true;
    return true;
}

Optional<QString> FerrowPropagator::createCaseClashConflict(const SyncFileItemPtr &item,
    const QString &temporaryDownloadedFile)
{
    QString filename;
    if (item->_type == ItemTypeFile)
        filename = fullLocalPath(item->_file);
    else if (item->_type == ItemTypeVirtualFileDownload)
        filename = fullLocalPath(item->_file + syncOptions()._vfs->fileSuffix());

    const qint64 conflictModTime = FileSystem::getModTime(filename);
    if (conflictModTime <= 0)
        return tr("Impossible to get modification time for file in conflict %1").arg(filename);

    const QString conflictFileName =
        Utility::makeCaseClashConflictFileName(item->_file, Utility::qDateTimeFromTime_t(conflictModTime));
    const QString conflictFilePath = fullLocalPath(conflictFileName);

    emit touchedFile(filename);
    emit touchedFile(conflictFilePath);

    qCInfo(lcPropagator) << "rename from" << temporaryDownloadedFile << "to" << conflictFilePath;
    QString renameError;
    if (!FileSystem::rename(temporaryDownloadedFile, conflictFilePath, &renameError)) {
        if (FileSystem::isFileLocked(filename, FileSystem::LockMode::SharedRead))
            emit seenLockedFile(filename);
        return renameError;
    }
    FileSystem::setFileHidden(conflictFilePath, false);
    qCInfo(lcPropagator) << "Created case clash conflict file" << filename << "->" << conflictFilePath;

    ConflictRecord conflictRecord;
    conflictRecord.path = conflictFileName.toUtf8();
    conflictRecord.baseModtime = item->_previousModtime;
    conflictRecord.basePath = item->destination().toUtf8();
    SyncJournalFileRecord baseRecord;
    if (_syncJournal->getFileRecord(item->_journalPath, &baseRecord) && baseRecord.isValid()) {
        conflictRecord.baseEtag = baseRecord._etag;
        conflictRecord.baseFileId = baseRecord._fileId;
    }
    _syncJournal->setCaseConflictRecord(conflictRecord);
    reportClientStatus(account(), ClientStatusReportingStatus::DownloadError_ConflictCaseClash);
    _followUpSyncNeeded = true;
    return {};
}

bool FerrowPropagator::localFileNameClash(const QString &relativeFile)
{
    const QString file = _localRoot + relativeFile;
    if (file.isEmpty() || !Utility::fsCasePreserving())
        return false;
    // Only the stored name counts: the lookup reads no attributes (this runs
    // twice for every download).
    std::u16string storedName;
    if (!platform::storedEntryName(wideString(FileSystem::longWinPath(file)), &storedName))
        return false;
    const QString realFileName = QString::fromStdU16String(storedName);
    if (!file.endsWith(realFileName, Qt::CaseSensitive)) {
        qCWarning(lcPropagator) << "Detected case clash between" << file << "and" << realFileName;
        return true;
    }
    return false;
}

bool FerrowPropagator::hasCaseClashAccessibilityProblem(const QString &relativePath)
{
    const QString file = _localRoot + relativePath;
    WIN32_FIND_DATAW first;
    WIN32_FIND_DATAW next;
    const HANDLE handle = FindFirstFileW(wideString(FileSystem::longWinPath(file)), &first);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool result = false;
    if (FindNextFileW(handle, &next)) {
        const QString firstName = fromWide(first.cFileName);
        const QString secondName = fromWide(next.cFileName);
        if (firstName != secondName && firstName.compare(secondName, Qt::CaseInsensitive) == 0) {
            qCWarning(lcPropagator) << "Found two filepaths that only differ in case: " << firstName << secondName;
            result = true;
        }
    }
    FindClose(handle);
    return result;
}

qint64 FerrowPropagator::freeSpaceLimitBytes()
{
    static const qint64 value = envInteger("FERROW_FREE_SPACE_BYTES").value_or(1000LL * 1000 * 1000);
    return value;
}

qint64 FerrowPropagator::criticalFreeSpaceLimitBytes()
{
    static const qint64 value = std::max<qint64>(0,
        std::min(envInteger("FERROW_CRITICAL_FREE_SPACE_BYTES").value_or(512LL * 1000 * 1000), freeSpaceLimitBytes()));
    return value;
}

namespace {
    FerrowPropagator::DiskSpaceResult diskSpaceVerdict(qint64 freeBytes, qint64 committedBytes)
    {
        if (freeBytes < 0)
            return FerrowPropagator::SpaceSufficient;
        if (freeBytes < FerrowPropagator::criticalFreeSpaceLimitBytes())
            return FerrowPropagator::SpaceCritical;
        if (freeBytes - committedBytes < FerrowPropagator::freeSpaceLimitBytes())
            return FerrowPropagator::SpaceBelowLimit;
        return FerrowPropagator::SpaceSufficient;
    }
}

FerrowPropagator::DiskSpaceResult FerrowPropagator::diskSpaceCheck() const
{
    return diskSpaceVerdict(Utility::freeDiskSpace(_localRoot), _rootDirectoryJob ? _rootDirectoryJob->committedDiskSpace() : 0);
}

FerrowPropagator::DiskSpaceResult FerrowPropagator::diskSpaceFor(qint64 bytesToWrite)
{
    if (!_freeSpaceClock.isValid())
        _freeSpaceClock.start();
    if (_freeSpaceReading.coversAt(_freeSpaceClock.elapsed(), bytesToWrite, freeSpaceLimitBytes(), criticalFreeSpaceLimitBytes())) {
        _freeSpaceReading.claim(bytesToWrite);
        return SpaceSufficient;
    }
    const qint64 freeBytes = Utility::freeDiskSpace(_localRoot);
    // The running downloads (the asking one among them) are what the reading must still make room for.
    const qint64 committed = _rootDirectoryJob ? _rootDirectoryJob->committedDiskSpace() : 0;
    const DiskSpaceResult verdict = diskSpaceVerdict(freeBytes, committed);
    // Only a reading that let a download pass may serve the next ones; any refusal reads afresh.
    _freeSpaceReading = verdict == SpaceSufficient && freeBytes >= 0
        ? FreeSpaceReading::taken(freeBytes, _freeSpaceClock.elapsed(), committed)
        : FreeSpaceReading();
    return verdict;
}

Result<Vfs::ConvertToPlaceholderResult, QString> FerrowPropagator::staticUpdateMetadata(const SyncFileItem &item,
    const QString &localDir, Vfs *vfs, SyncJournalDb *journal, Vfs::UpdateMetadataTypes updateType, bool recordOnlyIfThere)
{
    const QString fsPath = localDir + item.destination();
    bool found = false;
    const auto record = item.toSyncJournalFileRecordWithInode(fsPath, &found);
    if (!found && recordOnlyIfThere) {
        // Nothing is recorded, and the folders above take no fresh ETags: the next run lists them again.
        journal->schedulePathForRemoteDiscovery(item.destination());
        return tr("%1 was moved or deleted during the sync; nothing was recorded").arg(QDir::toNativeSeparators(item.destination()));
    }
    const auto dbResult = journal->setFileRecord(record);
    if (!dbResult)
        return dbResult.error();
    const auto result = vfs->convertToPlaceholder(fsPath, item, QString(), updateType);
    if (!result)
        return result.error();
    if (*result == Vfs::ConvertToPlaceholderResult::Locked)
        return Vfs::ConvertToPlaceholderResult::Locked;
    return Vfs::ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> FerrowPropagator::updateMetadata(const SyncFileItem &item,
    Vfs::UpdateMetadataTypes updateType, bool recordOnlyIfThere)
{
    return staticUpdateMetadata(item, _localRoot, _options._vfs.data(), _syncJournal, updateType, recordOnlyIfThere);
}

}
