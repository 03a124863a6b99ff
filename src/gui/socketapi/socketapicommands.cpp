// The commands behind the context menu's entries: sharing pages, private
// links, pins, locks, the browser editor, encryption, conflicts and new items
// in folders that refuse them.
#include "gui/socketapi/socketapi.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "gui/account/accountstate.h"
#include "gui/conflicts/conflictdialog.h"
#include "gui/conflicts/conflictsolver.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/theme.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/propagation/encrypted/encryptfolderjob.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>

// Carries out what the user picked in the shell extension's menu. Apart from LEAVESHARE, which
// hands its path straight to FolderMan, the handlers first resolve the path through
// FileData::forPath into a sync folder, a journal path and a server path, and what they do next
// depends on that folder and often on a valid journal record. SHARE alone answers the client; the
// others work through signals, network jobs, dialogs or a scheduled sync run. DELETE_ITEM and
// MOVE_ITEM change files on disk, so they also pass their paths through itemInsideFolder. Handlers
// that open a dialog hold the folder in a QPointer, because it may be gone when the dialog closes.
Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace FRW {

namespace {
    // The path of an item named from outside, as it lies on disk: its parent
    // is made canonical (links resolved) and the item's own name kept, so a
    // link is itself the item and never the way out of the folder. Empty
    // unless the item lies strictly below the folder's canonical root,
    // compared with case.
    QString itemInsideFolder(const QString &path, const Folder *folder)
    {
        // cleanPath drops a trailing "/" and folds ".." by text alone, so "/s/a/" yields the name
        // "a" and "/s/a/../b" the name "b" with the parent "/s".
        const QFileInfo info(QDir::cleanPath(QDir::fromNativeSeparators(path)));
        const QString name = info.fileName();
        // canonicalFilePath is empty for a path that does not exist, so the parent has to be there
        // already. The item itself need not exist, which lets MOVE_ITEM check a target name that
        // is still free.
        const QString parent = QFileInfo(info.path()).canonicalFilePath();
        if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".") || parent.isEmpty()) {
            return {};
        }
        const QString resolved = parent + QLatin1Char('/') + name;
        const QString root = folder->path(); // canonical, ends with "/"
        // The "/" at the end of root keeps out siblings with the same beginning: with the root
        // "/home/u/Sync/", the item "/home/u/Sync/a.txt" passes and "/home/u/Sync2/a.txt" does
        // not.
        if (!resolved.startsWith(root, Qt::CaseSensitive) || resolved.size() <= root.size()) {
            return {};
        }
        return resolved;
    }

    void informationBox(QMessageBox::Icon icon, const QString &title, const QString &text)
    {
        // exec() runs its own event loop until the user closes the box, so other events, including
        // the removal of objects, can be handled before this returns.
        QMessageBox box(icon, title, text, QMessageBox::Ok);
        box.exec();
    }
}

// ---- sharing and links ----

void SocketApi::command_SHARE(const QString &localFile, SocketListener *listener)
{
    const FileData fileData = FileData::forPath(localFile);
    // Each path through this handler sends exactly one reply, which repeats the path as the client
    // sent it, with native separators. For example, an item without a journal record gives
    // "SHARE:NOTSYNCED:" followed by the path.
    const auto reply = [&](const char *state) {
        listener->sendMessage(QStringLiteral("SHARE:") + QLatin1String(state) + QLatin1Char(':') + QDir::toNativeSeparators(localFile), false);
    };
    if (!fileData.folder) {
        return reply("NOP");
    }
    if (!fileData.folder->accountState()->isConnected()) {
        return reply("NOTCONNECTED");
    }
    const auto *theme = Theme::instance();
    // Link sharing in the theme is enough by itself. Sharing with users and groups needs the
    // server's agreement as well as the theme's.
    const bool offered = theme->linkSharing()
        || (theme->userGroupSharing() && fileData.folder->accountState()->account()->serverSharesWithUsersAndGroups());
    if (!offered) {
        return reply("NOP");
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    if (!record.isValid()) {
        return reply("NOTSYNCED");
    }
    // Items with a mangled name lie inside an encrypted folder and cannot be shared. An encrypted
    // folder whose own name is still plain gets past this test, in line with sendSharingEntries,
    // which treats it as the encrypted root.
    if (!record.e2eMangledName().isEmpty()) {
        return reply("NOP");
    }
    // The client gets its answer before the signal goes out, so slots that run directly and take
    // their time do not hold it back.
    reply("OK");
    emit shareCommandReceived(fileData.absolutePath);
}

void SocketApi::command_LEAVESHARE(const QString &localFile, SocketListener *)
{
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->leaveShare(QDir::fromNativeSeparators(localFile));
    }
}

void SocketApi::command_ACTIVITY(const QString &localFile, SocketListener *)
{
    // Receivers get the cleaned absolute path from FileData rather than the text the client sent.
    emit fileActivityCommandReceived(FileData::forPath(localFile).absolutePath);
}

void SocketApi::command_FILE_ACTIONS(const QString &localFile, SocketListener *)
{
    emit fileActionsCommandReceived(FileData::forPath(localFile).absolutePath);
}

void SocketApi::command_FILES_GOVERNANCE_LABELS(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const AccountPtr account = fileData.folder->accountState()->account();
    // The capability is asked again here although the menu entry depends on it too, since a
    // command can arrive without the menu having been built first.
    if (!account->capabilities().governanceAvailable()) {
        qCWarning(lcSocketApi) << "capability to use governance labels is missing";
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    // The file id handed to the receivers comes from the journal, so an item without a valid
    // record emits nothing.
    if (record.isValid()) {
        emit governanceLabelsCommandReceived(account, fileData.absolutePath, QString::fromLatin1(record._fileId));
    }
}

// Common part of the three private link commands: it finds the account, server path and numeric
// file id, and the caller supplies only what to do with the URL. An unknown path is logged and an
// item without a valid record is passed over silently; in both cases targetFun is not called.
void SocketApi::fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun)
{
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    if (!record.isValid()) {
        return;
    }
    fetchPrivateLinkUrl(fileData.folder->accountState()->account(), fileData.serverPath, record.numericFileId(), this, targetFun);
}

void SocketApi::command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { copyUrlToClipboard(url); });
}

void SocketApi::command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { emailPrivateLink(url); });
}

void SocketApi::command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *)
{
    fetchPrivateLinkUrlHelper(localFile, [this](const QString &url) { openPrivateLink(url); });
}

void SocketApi::copyUrlToClipboard(const QString &link)
{
    // The Clipboard mode is the one used by ordinary paste; on X11 the separate mouse selection
    // stays as it was.
    QGuiApplication::clipboard()->setText(link, QClipboard::Clipboard);
}

void SocketApi::emailPrivateLink(const QString &link)
{
    Utility::openEmailComposer(tr("I shared something with you"), link, nullptr);
}

void SocketApi::openPrivateLink(const QString &link)
{
    // fromUserInput also copes with a link that lacks its scheme, which a plain QUrl would take
    // for a relative path.
    Utility::openBrowser(QUrl::fromUserInput(link), nullptr);
}

// ---- pins and locks ----

void SocketApi::setPinState(const QString &filesArg, PinState state)
{
    // Each path is handled on its own: one outside the sync folders is skipped and the rest still
    // get their pin state, even when the selection spans several folders.
    for (const QString &file : splitPathList(filesArg)) {
        const FileData fileData = FileData::forPath(file);
        if (!fileData.folder) {
            continue;
        }
        // A failure is only logged. The path is still queued and the run still scheduled below, so
        // the loop goes on the same way in both cases.
        if (!fileData.folder->vfs().setPinState(fileData.relativePath, state)) {
            qCWarning(lcSocketApi) << "Could not set pin state of" << fileData.relativePath
                                   << (state == PinState::AlwaysLocal ? "to always local" : "to online only");
        }
        // The next run applies the new pin state.
        fileData.folder->schedulePathForLocalDiscovery(fileData.relativePath);
        fileData.folder->scheduleThisFolderSoon();
    }
}

void SocketApi::command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, PinState::AlwaysLocal);
}

void SocketApi::command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *)
{
    setPinState(filesArg, PinState::OnlineOnly);
}

void SocketApi::setFileLock(const QString &localFile, SyncFileItemEnums::LockStatus lockState)
{
    const FileData fileData = FileData::forPath(localFile);
    // The lock is set through the account, so without a connection the request is dropped with no
    // message to the client.
    if (!fileData.folder || !fileData.folder->accountState()->isConnected()) {
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    const AccountPtr account = fileData.folder->accountState()->account();
    const bool locking = lockState == SyncFileItemEnums::LockStatus::LockedItem;
    // Only unlocking is checked beforehand, with the same fileCanBeUnlocked test that decides
    // whether the menu shows UNLOCK_FILE.
    if (!locking && !account->fileCanBeUnlocked(fileData.folder->journalDb(), fileData.relativePath)) {
        return;
    }
    // A lock is released as the kind of lock it is; a new one is the user's.
    const auto ownerType = locking ? SyncFileItemEnums::LockOwnerType::UserLock
                                   : static_cast<SyncFileItemEnums::LockOwnerType>(record._lockstate._lockOwnerType);
    account->setLockFileState(fileData.serverPath, fileData.folder->remotePathTrailingSlash(), fileData.folder->path(),
        QString::fromUtf8(record._etag), fileData.folder->journalDb(), lockState, ownerType);
    // The path is queued for remote discovery before the run is scheduled, so that the run looks
    // at this item on the server again.
    fileData.folder->journalDb()->schedulePathForRemoteDiscovery(fileData.serverPath);
    fileData.folder->scheduleThisFolderSoon();
}

void SocketApi::command_LOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItemEnums::LockStatus::LockedItem);
}

void SocketApi::command_UNLOCK_FILE(const QString &localFile, SocketListener *)
{
    setFileLock(localFile, SyncFileItemEnums::LockStatus::UnlockedItem);
}

// ---- browser editor and encryption ----

void SocketApi::command_EDIT(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Unknown path" << localFile;
        return;
    }
    if (!fileData.journalRecord().isValid()) {
        return;
    }
    // This is null when the account is offline or no editor takes the file type. The menu uses the
    // same lookup and sends OPEN_PRIVATE_LINK instead of EDIT in that case.
    DirectEditor *editor = directEditorForLocalFile(fileData.absolutePath);
    if (!editor) {
        return;
    }
    // The server is asked to open an editing session for the file; its answer holds the URL that
    // the browser then loads. The job has this object as parent and runs after the handler has
    // returned.
    auto *job = new JsonApiJob(fileData.folder->accountState()->account(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing/open"), this);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("path"), fileData.serverPath);
    params.addQueryItem(QStringLiteral("editorId"), editor->id());
    job->addQueryParams(params);
    job->setVerb(SimpleApiJob::Verb::Post);
    connect(job, &JsonApiJob::jsonReceived, this, [](const QJsonDocument &json) {
        // A missing key at any level turns into an empty object and finally an empty string, so an
        // error answer or an unexpected one opens nothing.
        const QString url = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("url")).toString();
        if (!url.isEmpty()) {
            Utility::openBrowser(QUrl::fromUserInput(url), nullptr);
        }
    });
    job->start();
}

void SocketApi::command_ENCRYPT(const QString &localFile, SocketListener *)
{
    processEncryptRequest(localFile);
}

void SocketApi::processEncryptRequest(const QString &localFile)
{
    // The checks run from cheap to specific. Requests that do not fit are just logged, while
    // missing encryption setup is shown to the user, who can do something about it.
    if (!FileSystem::isDir(localFile)) {
        qCWarning(lcSocketApi) << "Ignoring ENCRYPT request for non-directory path:" << localFile;
        return;
    }
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Ignoring ENCRYPT request for path outside sync root:" << localFile;
        return;
    }
    const AccountPtr account = fileData.folder->accountState()->account();
    if (!account) {
        qCWarning(lcSocketApi) << "Ignoring ENCRYPT request without a valid account:" << localFile;
        return;
    }
    const SyncJournalFileRecord record = fileData.journalRecord();
    if (!record.isValid()) {
        qCWarning(lcSocketApi) << "Ignoring ENCRYPT request for path missing a valid journal record:" << localFile;
        return;
    }
    // Both parts are needed: an account without an encryption object and one whose object is not
    // yet initialised end in the same message.
    if (!account->e2e() || !account->e2e()->isInitialized()) {
        informationBox(QMessageBox::Critical, tr("Failed to encrypt folder at \"%1\"").arg(fileData.relativePath),
            tr("The account %1 does not have end-to-end encryption configured. Please configure this in your account settings to enable folder encryption.")
                .arg(account->prettyName()));
        return;
    }
    // The job gets the journal path without slashes at either end, so "/Docs/" would be passed as
    // "Docs". The folder's remote path is a separate argument.
    const QString path = Utility::noTrailingSlashPath(Utility::noLeadingSlashPath(record.path()));
    auto *job = new EncryptFolderJob(account, fileData.folder->journalDb(), path, path, fileData.folder->remotePath(), record.numericFileId());
    job->setParent(this);
    // The job finishes long after this function has returned, so fileData is captured by value.
    // Any status other than Error is reported as success. The error text is read while the message
    // is put together, before the box starts its event loop.
    connect(job, &EncryptFolderJob::finished, this, [fileData, job](int status) {
        job->deleteLater();
        if (status == EncryptFolderJob::Error) {
            informationBox(QMessageBox::Critical, tr("Failed to encrypt folder"),
                tr("Could not encrypt the following folder: \"%1\".\n\nServer replied with error: %2").arg(fileData.relativePath, job->errorString()));
        } else {
            informationBox(QMessageBox::Information, tr("Folder encrypted successfully"),
                tr("The following folder was encrypted successfully: \"%1\"").arg(fileData.relativePath));
        }
    });
    // The folder and the journal path are attached before start(), so they can be read from the
    // job as soon as it is running.
    job->setProperty("folder", QVariant::fromValue(fileData.folder));
    job->setProperty("path", record._path);
    job->start();
}

// ---- conflicts and items the server will not take ----

void SocketApi::command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder || !Utility::isConflictFile(fileData.relativePath)) {
        return;
    }
    // The journal maps the conflict file's name back to the name it was made from. Both are
    // relative to the folder root, hence the folder path is put in front of each below.
    const QString baseRelative = QString::fromUtf8(fileData.folder->journalDb()->conflictFileBaseName(fileData.relativePath.toUtf8()));
    const QString conflictPath = fileData.folder->path() + fileData.relativePath;
    const QString basePath = fileData.folder->path() + baseRelative;
    ConflictDialog dialog;
    dialog.setBaseFilename(QFileInfo(basePath).fileName());
    // The conflict copy holds the local version, and the file under the base name is the remote
    // one. Swapping the two would turn the user's choice in the dialog around.
    dialog.setLocalVersionFilename(conflictPath);
    dialog.setRemoteVersionFilename(basePath);
    // The dialog's event loop can outlive the folder, for instance when its sync connection is
    // removed meanwhile. The QPointer is then null and no run is scheduled.
    const QPointer<Folder> folder(fileData.folder);
    if (dialog.exec() == QDialog::Accepted && folder) {
        folder->scheduleThisFolderSoon();
    }
}

void SocketApi::command_DELETE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::forPath(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Ignoring DELETE_ITEM request for path outside sync root:" << localFile;
        return;
    }
    // Only what was proven to lie in the folder is deleted, never the raw
    // argument: "..", links and other letter cases could name anything.
    const QString item = itemInsideFolder(fileData.absolutePath, fileData.folder);
    if (item.isEmpty()) {
        qCWarning(lcSocketApi) << "Ignoring DELETE_ITEM request for path outside sync root:" << localFile;
        return;
    }
    // Only the local side is named: there is no remote file to keep on disk, and keeping the
    // remote version means dropping the local item.
    ConflictSolver solver;
    solver.setLocalVersionFilename(item);
    solver.solve(ConflictSolver::KeepRemoteVersion);
}

void SocketApi::command_MOVE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::forPath(localFile);
    const FileData parentDir = fileData.parentDirectoryData();
    if (!fileData.folder) {
        return;
    }
    // The source is checked before the dialog opens, so the user is not asked for a new place for
    // an item that may not be moved.
    const QString item = itemInsideFolder(fileData.absolutePath, fileData.folder);
    if (item.isEmpty()) {
        qCWarning(lcSocketApi) << "Ignoring MOVE_ITEM request for path outside sync root:" << localFile;
        return;
    }
    QString proposal = fileData.relativePath;
    // For a conflict copy the dialog suggests the original base name rather than the conflict
    // name.
    if (Utility::isConflictFile(fileData.relativePath)) {
        proposal = QString::fromUtf8(fileData.folder->journalDb()->conflictFileBaseName(fileData.relativePath.toUtf8()));
    }
    const RemotePermissions parentPermissions = parentDir.journalRecord()._remotePerm;
    // Where the parent does not accept this kind of item, suggesting the same place would be
    // pointless. Only the last name is kept, so "readonly/a.txt" becomes "a.txt" and the dialog
    // starts at the folder root. A name without "/" stays whole, as lastIndexOf gives -1 and
    // mid(0) returns everything.
    if ((FileSystem::isFile(item) && !parentPermissions.hasPermission(RemotePermissions::AddFile))
        || (FileSystem::isDir(item) && !parentPermissions.hasPermission(RemotePermissions::AddSubfolder))) {
        proposal = proposal.mid(proposal.lastIndexOf(QLatin1Char('/')) + 1);
    }
    const QPointer<Folder> folder(fileData.folder);

    QFileDialog dialog(nullptr, tr("Select new location …"));
    dialog.setObjectName(QLatin1String(moveDialogName));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.selectUrl(QUrl::fromLocalFile(folder->path() + proposal));
    // The folder is tested after exec() because it may have been deleted while the dialog was
    // open; the code below uses it again.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty() || !folder) {
        return;
    }
    const QString chosen = dialog.selectedFiles().constFirst();
    // The item moves within its own folder only: the chosen place is checked
    // as the item was.
    const QString target = itemInsideFolder(chosen, folder);
    if (target.isEmpty()) {
        informationBox(QMessageBox::Warning, tr("Could not move \"%1\"").arg(fileData.relativePath),
            tr("The chosen location \"%1\" is outside the synchronized folder \"%2\".").arg(QDir::toNativeSeparators(chosen), folder->shortGuiLocalPath()));
        return;
    }
    ConflictSolver solver;
    solver.setLocalVersionFilename(item);
    solver.setRemoteVersionFilename(target);
    // With the item as local version and the chosen place as remote one, keeping the local version
    // puts the item at the target. A run is scheduled only if that worked and the folder still
    // exists.
    if (solver.solve(ConflictSolver::KeepLocalVersion) && folder) {
        folder->scheduleThisFolderSoon();
    }
}

}
