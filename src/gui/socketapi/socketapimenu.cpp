// The context menu of the shell extension: fixed strings, the submenu title
// and the entries that fit a selection.
#include "gui/socketapi/socketapi.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/theme.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>

// Builds the answers from which the shell extension draws its menu: fixed strings, the submenu
// title and the entries for a selection. command_GET_MENU_ITEMS looks for one sync folder behind
// the selection, then lets sendFileEntries describe a single item and sendPinStateEntries the
// whole selection. sendFileEntries in turn calls sendSharingEntries for the sharing part. Entries
// are lines composed by menuItem and framed by BEGIN and END; an enabled entry carries the name of
// the command that the client sends back when it is chosen. The code here only reads the journal,
// permissions and capabilities and changes none of them.
Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace FRW {

namespace {
    // One line of the GET_STRINGS answer: the client asks by key and shows text.
    struct StringRow
    {
        QString key;
        QString text;
    };

    const QList<StringRow> &stringsTable()
    {
        // Translated once, at the first request.
        static const QList<StringRow> table{
            {QStringLiteral("SHARE_MENU_TITLE"), SocketApi::tr("Share options")},
            {QStringLiteral("FILE_ACTIONS_MENU_TITLE"), SocketApi::tr("File actions")},
            {QStringLiteral("FILE_ACTIVITY_MENU_TITLE"), SocketApi::tr("Activity")},
            {QStringLiteral("CONTEXT_MENU_TITLE"), Theme::instance()->appNameGUI()},
            {QStringLiteral("COPY_PRIVATE_LINK_MENU_TITLE"), SocketApi::tr("Copy private link to clipboard")},
            {QStringLiteral("EMAIL_PRIVATE_LINK_MENU_TITLE"), SocketApi::tr("Send private link by email …")},
            {QStringLiteral("CONTEXT_MENU_ICON"), QStringLiteral("Brimvale")},
        };
        return table;
    }

    QString menuItem(const QString &command, bool enabled, const QString &text)
    {
        // The field between the colons holds the flags: "MENU_ITEM:SHARE::Share options" is
        // enabled, "MENU_ITEM:SHARE:d:Share options" is greyed out.
        return QStringLiteral("MENU_ITEM:") + command + (enabled ? QStringLiteral("::") : QStringLiteral(":d:")) + text;
    }

    // Combines the availabilities of a selection, left to right.
    VfsItemAvailability combined(VfsItemAvailability a, VfsItemAvailability b)
    {
        if (a == b) {
            return a;
        }
        // Matches the two values in either order, so the result does not depend on which file was
        // selected first.
        const auto pair = [&](VfsItemAvailability x, VfsItemAvailability y) { return (a == x && b == y) || (a == y && b == x); };
        if (pair(VfsItemAvailability::AlwaysLocal, VfsItemAvailability::AllHydrated)) {
            return VfsItemAvailability::AllHydrated;
        }
        if (pair(VfsItemAvailability::AllDehydrated, VfsItemAvailability::OnlineOnly)) {
            return VfsItemAvailability::AllDehydrated;
        }
        // Mixed is final: no later value leads away from it. AlwaysLocal, AllHydrated and
        // OnlineOnly combine first to AllHydrated and then to Mixed.
        return VfsItemAvailability::Mixed;
    }
}

void SocketApi::command_GET_STRINGS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_STRINGS:BEGIN"), false);
    // An empty argument selects the whole table and a key just its own row. An unknown key yields
    // BEGIN and END with nothing between them, so the client still sees a complete answer.
    for (const StringRow &row : stringsTable()) {
        if (argument.isEmpty() || argument == row.key) {
            listener->sendMessage(QStringLiteral("STRING:%1:%2").arg(row.key, row.text), false);
        }
    }
    listener->sendMessage(QStringLiteral("GET_STRINGS:END"), false);
}

void SocketApi::command_SHARE_MENU_TITLE(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI(), false);
}

DirectEditor *SocketApi::directEditorForLocalFile(const QString &localFile)
{
    const FileData fileData = FileData::forPath(localFile);
    // Editing happens on the server, so an offline account has no editor to offer, whatever the
    // file type.
    if (!fileData.folder || !fileData.folder->accountState()->isConnected()) {
        return nullptr;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    const QMimeDatabase db;
    // A placeholder's bytes are not the document's: only its name tells.
    const QMimeType mimeType = record.isVirtualFile() ? db.mimeTypeForFile(localFile, QMimeDatabase::MatchExtension) : db.mimeTypeForFile(localFile);
    auto &capabilities = const_cast<Capabilities &>(fileData.folder->accountState()->account()->capabilities());
    // An editor that names the type as one of its main ones wins; those that merely support it as
    // an option are asked afterwards. The result is null if neither lookup finds one.
    if (DirectEditor *editor = capabilities.getDirectEditorForMimetype(mimeType)) {
        return editor;
    }
    return capabilities.getDirectEditorForOptionalMimetype(mimeType);
}

void SocketApi::sendSharingEntries(const FileData &fileData, const SyncJournalFileRecord &record, bool isOnTheServer, SocketListener *listener)
{
    const AccountPtr account = fileData.folder->accountState()->account();
    const auto &capabilities = account->capabilities();
    const bool isInEncryptedPath = record.isE2eEncrypted() || !record.e2eMangledName().isEmpty();
    // The encrypted root is encrypted but still has a plain name, whereas items below it have
    // mangled names. With secure file drop the root can be shared; for the items below it, enabled
    // stays false.
    const bool isEncryptedRoot = record.isE2eEncrypted() && record.e2eMangledName().isEmpty();
    const bool enabled = isOnTheServer && (!isInEncryptedPath || (isEncryptedRoot && account->secureFileDropSupported()));

    auto *theme = Theme::instance();
    // Nothing is sent unless the server has the sharing API and at least one way of sharing
    // remains: users and groups by the theme, or links if both theme and server allow them.
    if (!capabilities.shareAPI() || !(theme->userGroupSharing() || (theme->linkSharing() && capabilities.sharePublicLink()))) {
        return;
    }
    // Only a share received from somebody else can be left, not one the user made.
    if (record._isShared && !record._sharedByMe && !isInEncryptedPath) {
        listener->sendMessage(menuItem(QStringLiteral("LEAVESHARE"), enabled, tr("Leave this share")), false);
    }
    const RemotePermissions permissions = record._remotePerm;
    // Unknown permissions count as permission to reshare. An item that is not on the server also
    // gets the SHARE entry, but greyed out, since enabled is false for it.
    if (!isOnTheServer || permissions.isNull() || permissions.hasPermission(RemotePermissions::Reshare)) {
        listener->sendMessage(menuItem(QStringLiteral("SHARE"), enabled, tr("Share options")), false);
    } else {
        const bool isDirectory = record._type == ItemTypeDirectory || record._type == ItemTypeVirtualDirectory;
        listener->sendMessage(menuItem(QStringLiteral("DISABLED"), false,
                                  isDirectory ? tr("Resharing this folder is not allowed") : tr("Resharing this file is not allowed")),
            false);
    }
    if (!isInEncryptedPath) {
        listener->sendMessage(menuItem(QStringLiteral("COPY_PRIVATE_LINK"), enabled, tr("Copy internal link")), false);
    }
}

void SocketApi::sendFileEntries(const FileData &fileData, SocketListener *listener)
{
    const AccountPtr account = fileData.folder->accountState()->account();
    const auto &capabilities = account->capabilities();
    const SyncJournalFileRecord record = fileData.journalRecord();
    const bool isOnTheServer = record.isValid();
    const bool isInEncryptedPath = record.isE2eEncrypted() || !record.e2eMangledName().isEmpty();
    const bool itemEnabled = isOnTheServer && !isInEncryptedPath;
    // Asked of the disk and not of the record, because a new item has no record yet.
    const bool isDirectory = FileSystem::isDir(fileData.absolutePath);
    SyncJournalDb *journal = fileData.folder->journalDb();
    const bool lockingOffered = capabilities.filesLockAvailable();
    const auto lockStatus = account->fileLockStatus(journal, fileData.relativePath);

    if (!isDirectory && lockingOffered && lockStatus == SyncFileItemEnums::LockStatus::LockedItem) {
        QString owner = tr("Locked by %1").arg(record._lockstate._lockOwnerDisplayName);
        // The protocol is line based, so a line break in the display name would end the message
        // early and turn the rest into a line of its own.
        owner.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
        listener->sendMessage(menuItem(QStringLiteral("LOCKED_FILE_OWNER"), false, owner), false);
        // Lock time and timeout are in seconds. A lock taken at 1000 with a timeout of 1800
        // expires at 2800; at 2000 that leaves 800 seconds, shown as 13 minutes. An expired lock
        // shows 0 rather than a negative number.
        const qint64 expiry = record._lockstate._lockTime + record._lockstate._lockTimeout;
        const qint64 seconds = QDateTime::currentDateTime().secsTo(QDateTime::fromSecsSinceEpoch(expiry));
        const int minutes = seconds <= 0 ? 0 : int(seconds / 60);
        listener->sendMessage(
            menuItem(QStringLiteral("LOCKED_FILE_DATE"), false, tr("Expires in %1 minutes", "remaining time before lock expires", minutes).arg(minutes)),
            false);
    }
    if (!isDirectory) {
        listener->sendMessage(menuItem(QStringLiteral("ACTIVITY"), itemEnabled, tr("Activity")), false);
    }
    const bool hasEditor = directEditorForLocalFile(fileData.absolutePath);
    // Both commands carry the same label; they differ in whether the browser opens an editor or
    // the item's private link.
    listener->sendMessage(menuItem(hasEditor ? QStringLiteral("EDIT") : QStringLiteral("OPEN_PRIVATE_LINK"), itemEnabled, tr("Open in browser")), false);

    // Encryption is offered only for an empty directory outside encrypted paths whose parent has
    // no valid journal record. If the directory itself is not on the server yet, the entry appears
    // greyed out.
    if (account && capabilities.clientSideEncryptionAvailable() && isDirectory && !isInEncryptedPath && fileData.isEmptyDirectory()
        && !fileData.parentDirectoryData().journalRecord().isValid()) {
        listener->sendMessage(menuItem(QStringLiteral("ENCRYPT"), isOnTheServer, tr("Encrypt")), false);
    }
    if (!isDirectory && lockingOffered) {
        if (lockStatus == SyncFileItemEnums::LockStatus::LockedItem) {
            // A locked file that this account cannot unlock gets neither a lock nor an unlock
            // entry, just the owner and expiry lines above.
            if (account->fileCanBeUnlocked(journal, fileData.relativePath)) {
                listener->sendMessage(menuItem(QStringLiteral("UNLOCK_FILE"), true, tr("Unlock file")), false);
            }
        } else {
            listener->sendMessage(menuItem(QStringLiteral("LOCK_FILE"), true, tr("Lock file")), false);
        }
    }
    sendSharingEntries(fileData, record, isOnTheServer, listener);
    listener->sendMessage(menuItem(QStringLiteral("FILE_ACTIONS"), isOnTheServer && account->serverHasIntegration(), tr("File actions")), false);
    if (capabilities.governanceAvailable() && !isDirectory) {
        listener->sendMessage(menuItem(QStringLiteral("FILES_GOVERNANCE_LABELS"), true, tr("Apply labels")), false);
    }

    const bool isConflict = Utility::isConflictFile(fileData.relativePath);
    // An ordinary item with a valid record is done here. What follows concerns conflict copies and
    // items that have not reached the server.
    if (!isConflict && isOnTheServer) {
        return;
    }
    const SyncJournalFileRecord parentRecord = fileData.parentDirectoryData().journalRecord();
    const RemotePermissions parentPermissions = parentRecord._remotePerm;
    const bool isFile = QFileInfo(fileData.absolutePath).isFile();
    // A parent without a record sets no limit. Otherwise files need AddFile and everything else
    // needs AddSubfolder.
    const bool canAddToParent = !parentRecord.isValid() || (isFile && parentPermissions.hasPermission(RemotePermissions::AddFile))
        || (!isFile && parentPermissions.hasPermission(RemotePermissions::AddSubfolder));
    const RemotePermissions permissions = record._remotePerm;
    // Resolving a conflict may delete, rename or move the item, so one that is on the server needs
    // all three permissions. One that exists only locally needs none.
    const bool canChange = !isOnTheServer
        || (permissions.hasPermission(RemotePermissions::Delete) && permissions.hasPermission(RemotePermissions::Rename)
            && permissions.hasPermission(RemotePermissions::Move));
    // A conflict copy is resolved in place if the parent accepts it and must be moved or deleted
    // if not. A new "a.txt" in a folder without AddFile takes the second branch and gets move and
    // delete entries, while in a folder that accepts it nothing is sent, as it can simply be
    // uploaded.
    if (isConflict && canChange) {
        if (canAddToParent) {
            listener->sendMessage(menuItem(QStringLiteral("RESOLVE_CONFLICT"), true, tr("Resolve conflict …")), false);
        } else {
            listener->sendMessage(menuItem(QStringLiteral("MOVE_ITEM"), true, isOnTheServer ? tr("Move and rename …") : tr("Move, rename and upload …")), false);
            listener->sendMessage(menuItem(QStringLiteral("DELETE_ITEM"), true, tr("Delete local changes")), false);
        }
    } else if (!isConflict && !isOnTheServer && !canAddToParent) {
        listener->sendMessage(menuItem(QStringLiteral("MOVE_ITEM"), true, tr("Move and upload …")), false);
        listener->sendMessage(menuItem(QStringLiteral("DELETE_ITEM"), true, tr("Delete")), false);
    }
}

void SocketApi::sendPinStateEntries(Folder *folder, const QStringList &files, SocketListener *listener)
{
    // Stays empty until the first file with a usable answer, so no starting value can distort the
    // combination.
    std::optional<VfsItemAvailability> merged;
    for (const QString &file : files) {
        const FileData fileData = FileData::forPath(file);
        const auto availability = folder->vfs().availability(fileData.relativePath, Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        VfsItemAvailability value = VfsItemAvailability::Mixed;
        // An item unknown to the virtual file system is left out, but any other error counts as
        // Mixed, which keeps both actions below enabled.
        if (availability) {
            value = *availability;
        } else if (availability.error() == Vfs::AvailabilityError::NoSuchItem) {
            continue;
        }
        merged = merged ? combined(*merged, value) : value;
    }
    if (!merged) {
        return;
    }
    // An action is greyed out when it would change nothing: AlwaysLocal leaves just freeing space,
    // OnlineOnly and AllDehydrated just making local, while AllHydrated and Mixed leave both.
    const bool makeLocalEnabled = *merged != VfsItemAvailability::AlwaysLocal;
    const bool freeSpaceEnabled = *merged != VfsItemAvailability::AllDehydrated && *merged != VfsItemAvailability::OnlineOnly;
    listener->sendMessage(menuItem(QStringLiteral("CURRENT_PIN"), false, Utility::availabilityText(*merged)), false);
    // Where the theme enforces virtual files, the entry to keep items local is left out altogether
    // instead of being greyed out.
    if (!Theme::instance()->enforceVirtualFilesSyncFolder()) {
        listener->sendMessage(menuItem(QStringLiteral("MAKE_AVAILABLE_LOCALLY"), makeLocalEnabled, Utility::makeAvailableLocallyActionText()), false);
    }
    listener->sendMessage(menuItem(QStringLiteral("MAKE_ONLINE_ONLY"), freeSpaceEnabled, Utility::freeUpSpaceActionText()), false);
}

void SocketApi::command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:BEGIN"), true);
    const QStringList files = splitPathList(argument);
    auto *folderMan = FolderMan::instance();
    Folder *candidate = nullptr;
    bool common = true;
    // The first folder found becomes the candidate and a different one ends the search. Two files
    // in folder A keep common true; a third in folder B clears it, and the client gets an empty
    // menu.
    for (const QString &file : files) {
        Folder *folder = folderMan ? folderMan->folderForPath(file) : nullptr;
        if (folder == candidate) {
            continue;
        }
        if (!candidate) {
            candidate = folder;
            continue;
        }
        common = false;
        break;
    }
    if (common && candidate) {
        // The detailed entries describe one item and depend on the server, so they need a single
        // path and a connection. The pin entries below need neither and also work offline for a
        // larger selection.
        if (files.size() == 1 && candidate->accountState()->isConnected()) {
            sendFileEntries(FileData::forPath(argument), listener);
        }
        if (candidate->virtualFilesEnabled() && candidate->vfs().socketApiPinStateActionsShown()) {
            sendPinStateEntries(candidate, files, listener);
        }
    }
    // Sent on every path through this function, even with no entries, so the client can tell that
    // the list is complete.
    listener->sendMessage(QStringLiteral("GET_MENU_ITEMS:END"), false);
}

}
