// What a directory job leaves out: excluded and invalid names (reported with
// a status and a text from one table), hidden and locked files, case-clash
// copies, the server's forbidden names, and the folders left out by selective
// sync.
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/discovery_p.h"
#include "libsync/discovery/discoveryexclusions.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/namelength.h"
#include "libsync/config/owntemporaryfilename.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <climits>

namespace FRW {

using DiscoveryDetail::keepListedTimes;

// Each entry of a folder passes through handleExcluded, where a first pattern match is refined by
// a chain of further tests; most of them run only while the entry still counts as not excluded, so
// an earlier finding stands. The resulting kind goes to exclusionReport, which looks it up in a
// table and yields the status and text of an ignored item. Two kinds get extra work: names with
// outer spaces may be renamed on disk, and case-clash copies may be removed. Entries under the
// selective sync blacklist are handled apart by processBlacklisted, which decides between removing
// the local copy and leaving it. Findings leave through the signals of the shared _discoveryPhase,
// while _hasIgnoredChild and the flags on _dirItem tell the enclosing folder what was left out.
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    bool isSpaceExclusion(LODIX_EXCLUDE_TYPE kind)
    {
        return kind == LODIX_EXCLUDE_TRAILING_SPACE || kind == LODIX_EXCLUDE_LEADING_SPACE
            || kind == LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE;
    }

    // How the text of a kind is made.
    enum class ExclusionText {
        Fixed, // the row's text
        InvalidName, // names the character, or the kind of name, the file system refuses
        NameTooLong,
        WithServerReason, // the row's text, then the server's reason where it gave one
    };

    // One row per reported kind. A kind without a row gives an empty report, so a new kind that
    // users should see needs a row here. fixedText is null for the kinds whose text is built in
    // code, and must be set for Fixed and WithServerReason, which pass it to tr().
    struct ExclusionRow
    {
        LODIX_EXCLUDE_TYPE kind;
        SyncFileItem::Status status;
        ExclusionText text;
        const char *fixedText; // translated in the directory job's context
    };

// Only marks the literal for extraction into the translation files, since a constexpr table cannot
// hold translated text. The lookup happens later in exclusionReport through
// ProcessDirectoryJob::tr, so the context named here has to match that class.
#define DISCOVERY_TEXT(text) QT_TRANSLATE_NOOP("FRW::ProcessDirectoryJob", text)
    // The kinds that are reported; the others have neither status nor text.
    constexpr ExclusionRow exclusionRows[] = {
        {LODIX_EXCLUDE_LIST, SyncFileItem::NoStatus, ExclusionText::Fixed, DISCOVERY_TEXT("File is listed on the ignore list.")},
        {LODIX_EXCLUDE_INVALID_CHAR, SyncFileItem::FileNameInvalid, ExclusionText::InvalidName, nullptr},
        {LODIX_EXCLUDE_TRAILING_SPACE, SyncFileItem::FileNameInvalid, ExclusionText::Fixed,
            DISCOVERY_TEXT("Filename contains trailing spaces.")},
        {LODIX_EXCLUDE_LEADING_SPACE, SyncFileItem::FileNameInvalid, ExclusionText::Fixed,
            DISCOVERY_TEXT("Filename contains leading spaces.")},
        {LODIX_EXCLUDE_LEADING_AND_TRAILING_SPACE, SyncFileItem::FileNameInvalid, ExclusionText::Fixed,
            DISCOVERY_TEXT("Filename contains leading and trailing spaces.")},
        {LODIX_EXCLUDE_LONG_FILENAME, SyncFileItem::FileNameInvalid, ExclusionText::NameTooLong, nullptr},
        {LODIX_EXCLUDE_HIDDEN, SyncFileItem::NoStatus, ExclusionText::Fixed, DISCOVERY_TEXT("File/Folder is ignored because it's hidden.")},
        {LODIX_EXCLUDE_STAT_FAILED, SyncFileItem::NoStatus, ExclusionText::Fixed, DISCOVERY_TEXT("Stat failed.")},
        {LODIX_EXCLUDE_CONFLICT, SyncFileItem::Conflict, ExclusionText::Fixed,
            DISCOVERY_TEXT("Conflict: Server version downloaded, local copy renamed and not uploaded.")},
        {LODIX_EXCLUDE_CASE_CLASH_CONFLICT, SyncFileItem::FileNameClash, ExclusionText::Fixed,
            DISCOVERY_TEXT("Case Clash Conflict: Server file downloaded and renamed to avoid clash.")},
        {LODIX_EXCLUDE_CANNOT_ENCODE, SyncFileItem::NoStatus, ExclusionText::Fixed,
            DISCOVERY_TEXT("The filename cannot be encoded on your file system.")},
        {LODIX_EXCLUDE_SERVER_BLACKLISTED, SyncFileItem::FileNameInvalidOnServer, ExclusionText::WithServerReason,
            DISCOVERY_TEXT("The filename is blacklisted on the server.")},
        {LODIX_EXCLUDE_LOCKED, SyncFileItem::NoStatus, ExclusionText::Fixed, DISCOVERY_TEXT("File is locked by another application.")},
    };
#undef DISCOVERY_TEXT

    // The tests run from the most specific text to the most general, and the first that fits wins.
    // They look at the whole relative path, so a character in a folder above counts as well.
    QString invalidNameText(const ExcludedName &name)
    {
        const bool isDirectory = name.isDirectory;
        if (name.path.endsWith(QLatin1Char('.'))) {
            return ProcessDirectoryJob::tr("File names ending with a period are not supported on this file system.");
        }
        QChar invalid;
        // The character reported is the first in this list's order, not in the name's: for "a?b:c"
        // the text names the colon. The forward slash is absent because it separates the folders
        // within the path.
        for (const QChar c : QStringLiteral("\\:?*\"<>|")) {
            if (name.path.contains(c)) {
                invalid = c;
                break;
            }
        }
        // A default QChar is null, which here means that none of the listed characters was found.
        if (!invalid.isNull()) {
            return isDirectory
                //: %1: the invalid character
                ? ProcessDirectoryJob::tr("Folder names containing the character \"%1\" are not supported on this file system.").arg(invalid)
                //: %1: the invalid character
                : ProcessDirectoryJob::tr("File names containing the character \"%1\" are not supported on this file system.").arg(invalid);
        }
        // Asked after the character search, so a name caught by the pattern that also holds a
        // listed character still gets the more precise text.
        if (name.matchesInvalidPattern) {
            return isDirectory ? ProcessDirectoryJob::tr("Folder name contains at least one invalid character")
                               : ProcessDirectoryJob::tr("File name contains at least one invalid character");
        }
        // Code units below 0x20 lie before the space: a tab (0x09) counts, a space (0x20) does
        // not.
        if (std::any_of(name.path.cbegin(), name.path.cend(), [](QChar c) { return c.unicode() < 0x20; })) {
            return isDirectory ? ProcessDirectoryJob::tr("Folder names containing control characters are not supported on this file system.")
                               : ProcessDirectoryJob::tr("File names containing control characters are not supported on this file system.");
        }
        // What is left once period, characters, pattern and control characters are ruled out is
        // reported as a reserved name.
        return isDirectory ? ProcessDirectoryJob::tr("Folder name is a reserved name on this file system.")
                           : ProcessDirectoryJob::tr("File name is a reserved name on this file system.");
    }
}

// Turns a kind into what the user sees. Only the InvalidName, NameTooLong and WithServerReason
// texts read the name; for the Fixed kinds it has no effect.
ExclusionReport exclusionReport(LODIX_EXCLUDE_TYPE kind, const ExcludedName &name)
{
    const auto row = std::find_if(std::cbegin(exclusionRows), std::cend(exclusionRows), [kind](const ExclusionRow &r) { return r.kind == kind; });
    if (row == std::cend(exclusionRows)) {
        return {};
    }
    ExclusionReport report;
    report.status = row->status;
    switch (row->text) {
    case ExclusionText::Fixed:
        report.message = ProcessDirectoryJob::tr(row->fixedText);
        break;
    case ExclusionText::InvalidName:
        report.message = invalidNameText(name);
        break;
    case ExclusionText::NameTooLong:
        // Both limits hold for a single name, not for a path, so only the last component is passed
        // on.
        report.message = nameTooLongToSyncError(FileSystem::lastComponent(name.path), int(LODIX_MAXIMUM_NAME_CHARACTERS), NAME_MAX);
        break;
    case ExclusionText::WithServerReason: {
        const QString base = ProcessDirectoryJob::tr(row->fixedText);
        // The two-argument arg() fills both places in one pass. Chained calls would also replace a
        // "%2" that happened to stand in the first text, and the reason can carry characters
        // supplied by the server.
        report.message = name.forbiddenReason.isEmpty() ? base : QStringLiteral("%1 %2").arg(base, name.forbiddenReason);
        break;
    }
    }
    return report;
}

// ---------------------------------------------------------------------------
// Exclusion, names and selective sync

bool ProcessDirectoryJob::handleExcluded(const QString &path, const Entries &entries, const EntriesMap &allEntries, bool isHidden,
    bool isBlacklisted)
{
    // Returns true when the entry is settled here, whether reported, dropped silently or marked
    // for removal, and false when the caller has to go on with it. The false case is a single one:
    // nothing excluded it and it is not a symbolic link.
    const auto &localEntry = entries.localEntry();
    const auto &serverEntry = entries.serverEntry();
    const auto &dbEntry = entries.dbEntry();

    // The journal is not asked, so an entry known only from its record is matched as a file.
    const bool isDirectory = localEntry.isDirectory || serverEntry.isDirectory;
    // A file that is the same locally, in the journal and on the server.
    const bool unchangedEverywhere = dbEntry.isValid() && localEntry.isValid() && localEntry.modtime == dbEntry._modtime
        && localEntry.size == dbEntry._fileSize && localEntry.inode == dbEntry._inode
        && (serverEntry.isValid() ? serverEntry.etag == dbEntry._etag : _serverQueryMode == ParentNotChanged);
    // May be null. Then no pattern is matched, but the tests further down still run.
    auto *excludes = _discoveryPhase->_excludedFiles;
    // Folders are always asked: that picks up their own exclude lists.
    const bool passedBefore = excludes && _discoveryPhase->_knownEntriesPassExcludes && unchangedEverywhere && !isDirectory
        && !dbEntry.isDirectory() && excludes->onlyRootListsApply(path);
    // The lock test is made below, on the files that this run may act on.
    auto excluded = excludes && !passedBefore
        ? excludes->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile, ExcludedFiles::LockTest::LeftToCaller)
        : LODIX_NOT_EXCLUDED;
    // Recorded before the later tests, so this reflects the patterns alone: a space exclusion
    // lifted below still counts as excluded, a hidden or locked file does not. The flag is sticky
    // and stays true once one known entry was excluded.
    if (excludes && !passedBefore && dbEntry.isValid()) {
        ++_discoveryPhase->_knownEntriesMatched;
        _discoveryPhase->_knownEntryExcluded = _discoveryPhase->_knownEntryExcluded || excluded != LODIX_NOT_EXCLUDED;
    }

    // Catches a trailing space even where the patterns were skipped or there are none.
    if (excluded == LODIX_NOT_EXCLUDED && path.endsWith(QLatin1Char(' '))) { // the name's last character
        excluded = LODIX_EXCLUDE_TRAILING_SPACE;
    }

    // Gates the invalid-name pattern and the server's forbidden names: both apply only to names
    // that exist just locally, so an entry already on the server or in the journal is not dropped
    // because of them.
    const bool wasSyncedAlready = serverEntry.isValid() || dbEntry.isValid();

    // Space exclusions count only when the run checks Windows names and the path is not exempt.
    // This has to come before the remaining tests, so that a name let through here still meets
    // them: with the check off, "notes " is first marked, then cleared, and can yet be excluded as
    // hidden or locked.
    if (isSpaceExclusion(excluded)
        && (!_discoveryPhase->_checkWindowsFileNames
            || _discoveryPhase->_compatibilityExemptPaths.contains(_discoveryPhase->_localRoot + path))) {
        excluded = LODIX_NOT_EXCLUDED;
    }

    bool isInvalidPattern = false;
    // The empty pattern has to be ruled out first, because an empty regular expression matches
    // every string and would exclude each new local name.
    if (excluded == LODIX_NOT_EXCLUDED && !wasSyncedAlready && !_discoveryPhase->_invalidFileNamePattern.pattern().isEmpty()
        && _discoveryPhase->_invalidFileNamePattern.match(path).hasMatch()) {
        excluded = LODIX_EXCLUDE_INVALID_CHAR;
        isInvalidPattern = true;
    }

    // Asks for the journal record only, not wasSyncedAlready: a hidden entry that was synced
    // before stays in the sync, while one without a record is left out even if the server has it.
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
        // The base name ends at the first dot and the extension starts after the last:
        // "archive.tar.gz" gives "archive" and "gz", ".profile" gives an empty base name and
        // "profile", and "README" has no extension.
        const auto parts = localName.split(QLatin1Char('.'));
        const QString baseName = parts.first();
        const QString extension = parts.size() >= 2 ? parts.last() : QString();
        // A match in this list alone sets no reason, so the report then shows just the table's
        // text.
        bool forbidden = _discoveryPhase->_serverForbiddenFiles.contains(localName);
        const Capabilities *caps = _discoveryPhase->_account ? &_discoveryPhase->_account->capabilities() : nullptr;
        // The tests below do not exclude each other, and each match overwrites the reason. A name
        // with both a forbidden base name and a forbidden character is reported with the
        // character.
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
                // An empty string is contained in every name, so without the first test one empty
                // entry in the list would forbid them all.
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
    // over an unchanged tree opens no file at all. Nor is a link: opening it
    // would open (and lock) its target, which may be anywhere.
    if (excluded == LODIX_NOT_EXCLUDED && localEntry.isValid() && !localEntry.isDirectory && !localEntry.isSymLink
        && !unchangedEverywhere) {
        const QString absolute = _discoveryPhase->_localRoot + path;
        // The ETags are compared before the disk is touched: with "a" in the journal and "b" on
        // the server the file is not opened here and goes on to the download.
        if ((!dbEntry.isValid() || !serverEntry.isValid() || serverEntry.etag == dbEntry._etag)
            && FileSystem::isFileLocked(absolute, FileSystem::LockMode::SharedRead)) {
            qCInfo(lcDiscovery) << absolute << "is locked"
                                << "exluding it from sync";
            emit _discoveryPhase->seenLockedFile(absolute);
            excluded = LODIX_EXCLUDE_LOCKED;
        }
    }

    // Stands before the early returns below, so that temporary files are collected even when their
    // exclusion is a silent one.
    if (excluded != LODIX_NOT_EXCLUDED && localEntry.isValid() && !localEntry.isDirectory && !localEntry.isSymLink
        && isOwnTemporaryFileName(localEntry.name)) {
        _discoveryPhase->_temporaryFilesFound.append(PathTuple::withSubPath(_dirPaths._localPath, localEntry.name));
    }

    // Must come before the next test, which would let the same kind pass without an item.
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
    // No item is made for these kinds; listeners only get the path.
    if (excluded == LODIX_EXCLUDE_SILENT || excluded == LODIX_EXCLUDE_AND_REMOVE) {
        emit _discoveryPhase->silentlyExcluded(path);
        return true;
    }
    // A symbolic link goes on even when nothing excluded it, so that it is reported as ignored
    // further down.
    if (excluded == LODIX_NOT_EXCLUDED && !localEntry.isSymLink) {
        return false;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_journalPath = path;
    item->_instruction = LODIX_INSTRUCTION_IGNORE;

    // Remove with direction Down deletes the local copy. Returning here also skips the marks on
    // the parent, as the copy is not an ignored child that stays behind.
    if (excluded == LODIX_EXCLUDE_CASE_CLASH_CONFLICT && canRemoveCaseClashConflictedCopy(path, allEntries)) {
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        emit _discoveryPhase->itemDiscovered(item);
        return true;
    }

    // For a link this text wins over any exclusion found above, and no status is set from the
    // table.
    if (localEntry.isSymLink) {
        item->editDetails()._errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        // The braces fill ExcludedName by position, so the order of its fields matters here: two
        // neighbouring flags would swap without an error.
        const auto report = exclusionReport(excluded, {path, isDirectory, isInvalidPattern, forbiddenReason});
        item->_status = report.status;
        item->setDetail(&SyncFileItem::Details::_errorString, report.message);
        // The rename happens inside this condition, as its last part, so it is tried only for a
        // space exclusion of an entry that exists locally. Even when it succeeds, the item is
        // still reported under its old name in this run.
        if (isSpaceExclusion(excluded) && localEntry.isValid()
            && !maybeRenameForWindowsCompatibility(_discoveryPhase->_localRoot + item->_file, excluded)) {
            item->editDetails()._errorString += QStringLiteral(" %1").arg(tr("Cannot be renamed or uploaded."));
        }
    }

    // A job may have no folder item, hence the test.
    if (_dirItem) {
        if (item->_status == SyncFileItem::FileNameInvalid) {
            _dirItem->_hasInvalidNameChild = true;
        }
        if (item->_status == SyncFileItem::FileNameClash) {
            _dirItem->_hasCaseClashChild = true;
        }
    }
    // Set for blacklisted entries too, although those are announced below by path alone.
    _hasIgnoredChild = true;
    if (isBlacklisted) {
        emit _discoveryPhase->silentlyExcluded(path);
    } else {
        emit _discoveryPhase->itemDiscovered(item);
    }
    return true;
}

// False means that a rename was tried and failed. True covers both a successful rename and the
// cases where nothing was to be done, so it does not prove that the name changed.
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
        // Only whitespace at the end is cut: "report.txt  " shrinks from 12 characters to 10,
        // while " a " becomes " a".
        while (end > 0 && oldName.at(end - 1).isSpace()) {
            --end;
        }
        // A name made of whitespace alone is kept, since cutting it would leave an empty name and
        // a path that points at the folder.
        const QString newName = end == 0 ? oldName : oldName.left(end);
        const QString newPath = info.path() + QLatin1Char('/') + newName;
        qCDebug(lcDiscovery) << "renaming" << oldName << "to" << newName << newPath;
        // Reached when there was nothing to cut, as for a name with only leading spaces.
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
    // Only the last component of the recorded path is used, because allEntries holds the names of
    // this one folder.
    const QString originalName =
        QFileInfo(_discoveryPhase->_localRoot + QLatin1Char('/') + QString::fromUtf8(record.basePath)).fileName();
    if (allEntries.find(originalName) == allEntries.end()) {
        qCDebug(lcDiscovery) << "original entry:" << originalName << "is no longer on the server, remove conflicted copy:" << path;
        return true;
    }
    // Counts the server's names that differ from the original at most in case. With "Report.txt"
    // and "report.TXT" there the count reaches 2 and the copy is kept; once one of them is gone it
    // stays at 1 and the copy can go.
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
    // Requested only here, where the original still exists, and not when it has disappeared.
    _discoveryPhase->_followUpSyncRequested = true;
    return true;
}

void ProcessDirectoryJob::processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    // Without a local copy there is nothing to remove or to leave alone.
    if (!localEntry.isValid()) {
        return;
    }
    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry, path._targetPath);
    item->_journalPath = path._journalPath;
    item->_inode = localEntry.inode;
    keepListedTimes(*item, localEntry);
    item->_isSelectiveSync = true;
    // A file goes only if time and size still match the journal: recorded with 100 bytes, it is
    // removed at 100 and kept at 120. A folder needs only to be a folder on both sides, since its
    // content is judged entry by entry in the job below. Without a record the entry is new here
    // and stays.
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

    // A folder to be removed is not announced here; a job in blacklist mode first applies the same
    // rule to its children. An ignored folder is reported at once and not entered.
    if (item->isDirectory() && item->_instruction != LODIX_INSTRUCTION_IGNORE) {
        auto *job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, _previousSyncTime, this);
        // Connected before the job is queued, so that its end cannot be missed.
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _waitingSubJobs.push_back(job);
    } else {
        emit _discoveryPhase->itemDiscovered(item);
    }
}

void ProcessDirectoryJob::blacklistEncryptedFolderUntilSetup(const QString &path)
{
    // The stored form ends in a slash, and the search for an existing entry below compares with
    // that same form.
    const QString p = Utility::trailingSlashPath(path);
    auto *journal = _discoveryPhase->_journal;
    for (auto type : {SyncJournalDb::SelectiveSyncBlackList, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist}) {
        // Each list is handled on its own: when one cannot be read, the other still gets the path.
        bool ok = false;
        auto list = journal->getSelectiveSyncList(type, &ok);
        if (!ok) {
            // Writing back would replace the stored list by this one path.
            qCWarning(lcDiscovery) << "Could not read selective sync list" << type << "; not adding" << p;
            continue;
        }
        // Avoids a duplicate and a needless write when the folder is met again in a later run.
        if (list.contains(p)) {
            continue;
        }
        list.append(p);
        // The path was appended at the end, so the list is sorted again before it is stored.
        std::sort(list.begin(), list.end());
        journal->setSelectiveSyncList(type, list);
    }
}

}
