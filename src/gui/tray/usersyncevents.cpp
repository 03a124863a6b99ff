// The tray user's share of the sync runs: synchronised files and errors of
// its own folders as feed entries, error expiry, and the conflicts of a
// finished run reported back.
#include "gui/tray/user.h"
#include "gui/tray/user_p.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "libsync/engine/syncengine.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

using UserDetail::negatedHashId;

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // Path below the account's URL; processCompletedSyncItem appends it to the URL text to get a
    // directory's preview icon.
    constexpr char folderIconPath[] = "/index.php/apps/theming/img/core/filetypes/folder.svg";

    // Whether the item leaves a placeholder behind (its journal record is a
    // virtual file): a dehydration does, a hydration leaves the whole file.
    bool leavesPlaceholder(const SyncFileItem &item)
    {
        return item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDehydration;
    }

    // An item with status Conflict is shown only as its conflict copy.
    bool isConflictOfOriginalFile(const SyncFileItemPtr &item)
    {
        return item->_status == SyncFileItem::Conflict && !Utility::isConflictFile(item->destination());
    }

    // A move names both places: the old name, and the new name in the same
    // folder or the new path in the sync folder when it went elsewhere.
    QString ownMoveText(const QString &from, const QString &to)
    {
        const QFileInfo before(from);
        const QFileInfo after(to);
        if (before.path() == after.path()) {
            return QObject::tr("You renamed %1 to %2").arg(before.fileName(), after.fileName());
        }
        return QObject::tr("You moved %1 to %2").arg(before.fileName(), to);
    }

    // Renames do not come here, as ownMoveText words them. Any action other than deleted or
    // created falls through to "changed".
    QString ownChangeText(const QString &fileAction, const QString &fileName)
    {
        if (fileAction == QLatin1String("file_deleted")) {
            return QObject::tr("You deleted %1").arg(fileName);
        }
        if (fileAction == QLatin1String("file_created")) {
            return QObject::tr("You created %1").arg(fileName);
        }
        return QObject::tr("You changed %1").arg(fileName);
    }

    // These words are compared again in ownChangeText and processCompletedSyncItem, so a change
    // here must be made there too. Instructions not named, a plain sync among them, count as a
    // change.
    QString fileActionOf(SyncInstructions instruction)
    {
        switch (instruction) {
        case LODIX_INSTRUCTION_REMOVE:
            return QStringLiteral("file_deleted");
        case LODIX_INSTRUCTION_NEW:
            return QStringLiteral("file_created");
        case LODIX_INSTRUCTION_RENAME:
            return QStringLiteral("file_renamed");
        default:
            return QStringLiteral("file_changed");
        }
    }

    // Drops the milliseconds: 12:00:00.750 becomes 12:00:00.
    QDateTime nowToTheSecond()
    {
        return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    }

    ActivityLink actionLink(const QString &label, const QString &link, const QByteArray &verb)
    {
        ActivityLink action;
        action._label = label;
        action._link = link;
        action._verb = verb;
        action._primary = true;
        return action;
    }
}

// Lets through the items this user's feed should tell of: the folder must exist and belong to this
// account. A missing folder manager counts as a missing folder.
void User::slotItemCompleted(const QString &folderAlias, const SyncFileItemPtr &item)
{
    auto *folderMan = FolderMan::instance();
    const Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
    // A file still being written is no warning: its change waits for the next run.
    if (!folder || !isFolderOfThisAccount(folder) || isConflictOfOriginalFile(item) || item->_stillChanging) {
        return;
    }
    // A warning only where there is one: every synced file passes here.
    if (!item->details()._errorString.isEmpty()) {
        qCWarning(lcActivity) << "Item" << item->destination() << "resulted in" << item->details()._errorString;
    }
    processCompletedSyncItem(folder, item);
}

void User::processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item)
{
    // New content for a file that already exists locally, coming from the server, makes no entry.
    // Files that are new, removed or renamed by the server carry another instruction and go on.
    if (item->_direction == SyncFileItem::Down && item->_instruction == LODIX_INSTRUCTION_SYNC) {
        qCDebug(lcActivity) << "Skipping activities about changes coming from server.";
        return;
    }
    // The two differ for a move: for a/x.txt moved to a/y.txt, the destination is the new path and
    // _file the old one.
    const QString path = item->destination();
    const QString originalPath = item->_file;
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._objectType = QStringLiteral("files");
    activity._syncFileItemStatus = item->_status;
    // The instant alone: it is shown in local time, and a local time costs a
    // time-zone look-up for each of thousands of files.
    activity._dateTime = QDateTime::currentDateTimeUtc();
    // For an error the original path stays as the message and goes into the id below; for a
    // success it is replaced by a readable sentence.
    activity._message = originalPath;
    activity._link = account()->url();
    activity._accName = account()->displayName();
    activity._file = path;
    activity._folder = folder->alias();
    activity._fileAction = fileActionOf(item->_instruction);
    // The name it has now (a move's new one).
    const QString fileName = QFileInfo(path).fileName();

    // Any status other than none or success is a problem and ends in this block, so the code after
    // it deals with successful items alone.
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::Success) {
        qCInfo(lcActivity) << "Item " << path << " retrieved resulted in error " << item->details()._errorString;
        activity._subject = item->details()._errorString;
        // Built from the error text and the file's path, so the same error on the same file gets
        // the same id in a later run.
        activity._id = negatedHashId(activity._subject + activity._message);
        switch (item->_status) {
        case SyncFileItem::Conflict:
        case SyncFileItem::FileNameClash:
            activity._links.append(actionLink(tr("Resolve conflict"), account()->url().toString(), "FIX_CONFLICT_LOCALLY"));
            _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
            break;
        // An ignored file is logged above but makes no entry in the error list.
        case SyncFileItem::FileIgnored:
            break;
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
            activity._links.append(actionLink(tr("Rename file"), account()->url().toString(), "RENAME_LOCAL_FILE"));
            // A name the user has to change is also announced on the desktop. The stable id keeps
            // later runs from announcing it again while it is remembered.
            showDesktopNotification(path, activity._subject, activity._id);
            _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
            break;
        default:
            _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
            break;
        }
        return;
    }

    qCDebug(lcActivity) << "Item " << path << " retrieved successfully.";
    const bool moved = activity._fileAction == QLatin1String("file_renamed");
    if (moved) {
        // Opened at its new place.
        activity._renamedFile = path;
    }
    // Only an upload is worded as the user's own doing; anything else, including an item with no
    // direction, reads as synced.
    if (item->_direction != SyncFileItem::Up) {
        activity._message = QObject::tr("Synced %1").arg(fileName);
    } else {
        activity._message = moved ? ownMoveText(originalPath, path) : ownChangeText(activity._fileAction, fileName);
    }
    if (activity._fileAction != QLatin1String("file_deleted") && !item->isEmpty()) {
        // The file this folder's run has just written or sent, at its place in
        // the folder: no search of every folder, with a resolved path and the
        // file's index read again, for each of thousands of items. One look at
        // the file answers both whether it is there and what type it is.
        const QFileInfo localFile(folder->cleanPath() + QLatin1Char('/') + path);
        // The placeholder test comes first because finding the type may read the file's content,
        // which a placeholder does not hold. Without a local file the entry simply has no preview.
        if (!leavesPlaceholder(*item) && FileSystem::fileExists(localFile.filePath(), localFile)) {
            const QMimeType mimeType = _mimeTypes.mimeTypeForFile(localFile);
            PreviewData preview;
            preview._mimeType = mimeType.name();
            preview._filename = fileName;
            preview._isMimeTypeIcon = true;
            const bool isDirectory = item->_type == ItemTypeDirectory || item->_type == ItemTypeVirtualDirectory;
            // The icon is addressed on the server, as the account's URL followed by a path: the
            // folder icon for both kinds of directory, otherwise one chosen by the file's type.
            preview._source = accountUrlText(activity._link)
                + (isDirectory ? QString::fromLatin1(folderIconPath) : Activity::relativeFileTypeIconPath(mimeType));
            activity._previews.append(std::move(preview));
        }
    }
    // The activity is moved into the call and must not be used afterwards.
    _activityModel->addSyncFileItemToActivityList(std::move(activity));
}

// Keeps the text of the last URL, so that a run of thousands of items for one account converts it
// once. The result refers to a member and changes when another URL is passed, so a caller that
// needs it longer must copy it.
const QString &User::accountUrlText(const QUrl &url)
{
    if (url != _accountUrl) {
        _accountUrl = url;
        _accountUrlText = url.toString();
    }
    return _accountUrlText;
}

// Records an error that concerns a whole sync folder and sets no expiry on it. Network errors are
// filed under their own type, without links; other categories are filed as sync errors.
void User::slotAddError(const QString &folderAlias, const QString &message, ErrorCategory category)
{
    auto *folderMan = FolderMan::instance();
    const Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
    // This check has to turn down a null folder as well, because the folder is read without a
    // further test below.
    if (!isFolderOfThisAccount(folder)) {
        return;
    }
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << message;
    Activity activity;
    activity._type = Activity::SyncResultType;
    activity._syncResultStatus = SyncResult::Error;
    activity._dateTime = nowToTheSecond();
    activity._subject = message;
    activity._message = folder->shortGuiLocalPath();
    activity._link = QUrl(folder->shortGuiLocalPath());
    activity._accName = account()->displayName();
    activity._folder = folderAlias;
    if (category == ErrorCategory::NetworkError) {
        _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::NetworkError);
        return;
    }
    // The one category with an action here: the link carries the folder's path, which says whose
    // uploads to retry.
    if (category == ErrorCategory::InsufficientRemoteStorage) {
        ActivityLink retry;
        retry._label = tr("Retry all uploads");
        retry._link = folder->path();
        retry._primary = true;
        activity._links.append(retry);
    }
    _activityModel->addErrorToActivityList(activity, ActivityListModel::ErrorType::SyncError);
}

// Records an error that expires by itself and also tries to show it on the desktop. With an empty
// subject the folder's local path serves as the title.
void User::slotAddErrorToGui(const QString &folderAlias, SyncFileItem::Status status, const QString &errorMessage,
    const QString &subject, ErrorCategory category)
{
    auto *folderMan = FolderMan::instance();
    const Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
    if (!isFolderOfThisAccount(folder)) {
        return;
    }
    qCWarning(lcActivity) << "Item " << folder->shortGuiLocalPath() << " retrieved resulted in " << errorMessage;
    Activity activity;
    activity._type = Activity::SyncFileItemType;
    activity._syncFileItemStatus = status;
    activity._dateTime = nowToTheSecond();
    // An absolute time in milliseconds, which slotCheckExpiredActivities compares with the clock.
    // It also makes slotProgressInfo leave this entry to the timer.
    activity._expireAtMsecs = nowEpochMsecs() + errorEntryLifetimeMsecs;
    activity._subject = subject.isEmpty() ? folder->shortGuiLocalPath() : subject;
    activity._message = errorMessage;
    activity._link = QUrl(folder->shortGuiLocalPath());
    activity._accName = account()->displayName();
    activity._folder = folderAlias;
    if (status == SyncFileItem::Conflict || status == SyncFileItem::FileNameClash) {
        activity._links.append(actionLink(tr("Resolve conflict"), activity._link.toString(), "FIX_CONFLICT_LOCALLY"));
    }
    // Must follow the subject and message it is built from. The same error raised twice gets the
    // same id, so its desktop notification is not repeated while that id is remembered.
    activity._id = negatedHashId(activity._subject + activity._message);
    _activityModel->addErrorToActivityList(activity, category == ErrorCategory::NetworkError ? ActivityListModel::ErrorType::NetworkError
                                                                                              : ActivityListModel::ErrorType::SyncError);
    showDesktopNotification(activity);
    // A running timer is left alone: starting it again for each new error would keep pushing the
    // next check back.
    if (!_expiryTimer.isActive()) {
        _expiryTimer.start(expiryCheckIntervalMsecs);
    }
}

// Removes entries at the first check on or after their expiry time, so one may stay up to about a
// check interval longer. The loop runs over its own list while the model is being changed.
void User::slotCheckExpiredActivities()
{
    const ActivityList errors = _activityModel->errorActivities();
    const qint64 now = nowEpochMsecs();
    for (const Activity &activity : errors) {
        // Only positive times count as an expiry, so entries without one, marked -1 for instance,
        // are not removed here.
        if (activity._expireAtMsecs > 0 && activity._expireAtMsecs <= now) {
            _activityModel->removeActivityFromActivityList(activity);
        }
    }
    // Any error left, even one that does not expire, keeps the timer running. Once it has stopped,
    // slotAddErrorToGui starts it again with the next error.
    if (_activityModel->errorActivities().isEmpty()) {
        _expiryTimer.stop();
    }
}

void User::slotProgressInfo(const QString &folderAlias, const ProgressInfo &progress)
{
    // Clears this folder's old errors where the current run has looked again, so that those which
    // persist can be reported anew and the solved ones disappear. Errors in places the run did not
    // visit stay, since nothing new is known about them.
    if (progress.status() == ProgressInfo::Reconcile) {
        auto *folderMan = FolderMan::instance();
        Folder *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
        if (!folder) {
            return;
        }
        const SyncEngine &engine = folder->syncEngine();
        const auto style = engine.lastLocalDiscoveryStyle();
        const ActivityList errors = _activityModel->errorActivities();
        for (const Activity &activity : errors) {
            // Entries with an expiry time belong to slotCheckExpiredActivities, and other folders'
            // errors are not touched by this run.
            if (activity._expireAtMsecs != -1 || activity._folder != folderAlias) {
                continue;
            }
            // With this style the run relies on the file system for the whole folder, so all its
            // old errors can go without a look at single paths.
            if (style == LocalDiscoveryEnums::FilesystemOnly) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // An error about a file that is no longer there has lost its subject, whether or not
            // its directory was visited.
            if (!FileSystem::fileExists(folder->path() + activity._file)) {
                _activityModel->removeActivityFromActivityList(activity);
                continue;
            }
            // The engine is asked about the directory, not the file: a/b.txt gives "a". For b.txt
            // at the top Qt gives ".", which is turned into the empty path that stands for the
            // folder's root.
            QString directory = QFileInfo(activity._file).path();
            if (directory == QLatin1String(".")) {
                directory.clear();
            }
            if (engine.shouldDiscoverLocally(directory)) {
                _activityModel->removeActivityFromActivityList(activity);
            }
        }
    } else if (progress.status() == ProgressInfo::Done) {
        // Gathers the paths of this folder's conflicts that are still in the error list when the
        // run ends. The list is sent even when it is empty, so receivers must accept a run without
        // conflicts.
        QStringList conflicts;
        const ActivityList errors = _activityModel->errorActivities();
        for (const Activity &activity : errors) {
            if (activity._folder == folderAlias && activity._syncFileItemStatus == SyncFileItem::Conflict) {
                conflicts.append(activity._file);
            }
        }
        emit ProgressDispatcher::instance()->folderConflicts(folderAlias, conflicts);
    }
}

}
