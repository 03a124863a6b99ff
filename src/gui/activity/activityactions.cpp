// What the rows of an activity list do when clicked: open the file, the web
// page or the settings, the conflict and name dialogs, selective-sync
// decisions, and server actions handed to the model's owner; dismissal and
// chat replies.
#include "gui/activity/activitylistmodel.h"

#include "gui/activity/parloreply.h"
#include "gui/folders/fileproblemdialogs.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"

#include <QtCore/QLoggingCategory>
#include <QtWidgets/QDialog>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // open() shows the dialog window-modally and returns at once, so the model's slot does not
    // block while the user decides.
    void bringToFront(QDialog *dialog)
    {
        dialog->open();
        dialog->raise();
        dialog->activateWindow();
    }

    // The QPointer turns null when its dialog is destroyed, so a dialog the user has already
    // closed and that was deleted is skipped here.
    void closeIfOpen(QPointer<QDialog> &dialog)
    {
        if (dialog) {
            dialog->close();
        }
    }

    // These are the same four states that slotTriggerDefaultAction answers with a dialog. Keep
    // both in step, since slotTriggerAction uses this test before handing a row over to it.
    bool isNameOrConflictProblem(SyncFileItem::Status status)
    {
        return status == SyncFileItem::Conflict || status == SyncFileItem::FileNameInvalid
            || status == SyncFileItem::FileNameInvalidOnServer || status == SyncFileItem::FileNameClash;
    }
}

// Returns a copy rather than a reference, so callers can go on using the entry after a signal or
// dialog has changed the list.
std::optional<Activity> ActivityListModel::activityAt(int row) const
{
    if (row < 0 || row >= _finalList.size()) {
        return std::nullopt;
    }
    return _finalList.at(row);
}

// Compares by Activity's operator==, that is type, id and account name. The result is -1 when the
// entry has left the list.
int ActivityListModel::rowOf(const Activity &activity) const
{
    return int(_finalList.indexOf(activity));
}

bool ActivityListModel::isOwnFolderEntry(const Activity &activity) const
{
    // The server's entries never name a sync folder; the client's own ones
    // carry the alias of the folder they were made for.
    if (activity._folder.isEmpty() || !_accountState) {
        return false;
    }
    auto *folderMan = FolderMan::instance();
    const Folder *folder = folderMan ? folderMan->folder(activity._folder) : nullptr;
    // Knowing the alias is not enough: the folder must belong to this model's account, so an alias
    // of another account's folder gives false.
    return folder && folder->accountState() == _accountState.data();
}

void ActivityListModel::warnRowOutOfRange(const char *what, int activityIndex) const
{
    qCWarning(lcActivity) << what << activityIndex << "/ final list size:" << _finalList.size();
}

void ActivityListModel::slotTriggerDefaultAction(int activityIndex)
{
    const auto found = activityAt(activityIndex);
    if (!found) {
        warnRowOutOfRange("Couldn't trigger default action at index", activityIndex);
        return;
    }
    const Activity activity = *found;
    const QString path = data(index(activityIndex), PathRole).toString();
    const bool ownEntry = isOwnFolderEntry(activity);
    // Each problem state returns even when the entry is not the client's own. Such a row then does
    // nothing, instead of going on to open a path or a link.
    switch (activity._syncFileItemStatus) {
    case SyncFileItem::Conflict:
        if (ownEntry) {
            openConflictDialog(activity);
        }
        return;
    case SyncFileItem::FileNameClash:
        if (ownEntry) {
            triggerCaseClashAction(activity);
        }
        return;
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
        if (ownEntry) {
            openInvalidFilenameDialog(activity);
        }
        return;
    default:
        break;
    }
    if (activity._type == Activity::OpenSettingsNotificationType) {
        emit showSettingsDialog();
    }
    // An entry without a local path opens its link in the browser. Both values come through
    // data(), so a click acts on what the roles report for the row.
    if (path.isEmpty()) {
        Utility::openBrowser(QUrl(data(index(activityIndex), LinkRole).toString()));
    } else {
        Utility::openLocalPath(path);
    }
}

// Common frame of the three problem dialogs: the callers pass their own member pointer as current
// and a function that creates the dialog. That function runs only when both the dialog factory and
// the folder exist, so it need not check them.
void ActivityListModel::openProblemDialog(
    QPointer<QDialog> &current, const QString &folderAlias, const std::function<QDialog *(FileProblemDialogs *, Folder *)> &make)
{
    // At most one dialog of each kind is tracked at a time. The old one is closed first, even if
    // no new one can be made afterwards.
    closeIfOpen(current);
    auto *dialogs = FileProblemDialogs::instance();
    Folder *folder = nullptr;
    if (auto *folderMan = FolderMan::instance()) {
        folder = folderMan->folder(folderAlias);
    }
    QDialog *dialog = dialogs && folder ? make(dialogs, folder) : nullptr;
    if (!dialog) {
        return;
    }
    current = dialog;
    bringToFront(dialog);
}

void ActivityListModel::openInvalidFilenameDialog(const Activity &activity)
{
    const bool onServer = activity._syncFileItemStatus == SyncFileItem::FileNameInvalidOnServer;
    // Capturing by reference is sound because openProblemDialog calls the function before it
    // returns and does not keep it.
    openProblemDialog(_currentInvalidFilenameDialog, activity._folder, [&](FileProblemDialogs *dialogs, Folder *folder) {
        return dialogs->invalidName(folder, activity._file, onServer);
    });
}

void ActivityListModel::openConflictDialog(const Activity &activity)
{
    openProblemDialog(_currentConflictDialog, activity._folder, [&](FileProblemDialogs *dialogs, Folder *folder) {
        return dialogs->conflict(folder, activity._file);
    });
}

void ActivityListModel::triggerCaseClashAction(Activity activity)
{
    qCInfo(lcActivity) << "case clash conflict" << activity._file << activity._syncFileItemStatus;
    openProblemDialog(_currentCaseClashFilenameDialog, activity._folder, [&](FileProblemDialogs *dialogs, Folder *folder) {
        return dialogs->caseClash(folder, activity._file, activity._message);
    });
}

// Tries the verbs from the most general to the most restricted: web links for any entry, then
// local actions for own entries, and at last the request signal for whatever remains.
void ActivityListModel::slotTriggerAction(int activityIndex, int actionIndex)
{
    const auto found = activityAt(activityIndex);
    if (!found) {
        warnRowOutOfRange("Couldn't trigger action on activity at index", activityIndex);
        return;
    }
    const Activity activity = *found;
    if (actionIndex < 0 || actionIndex >= activity._links.size()) {
        qCWarning(lcActivity) << "Couldn't trigger action at index" << actionIndex << "/ actions list size:" << activity._links.size();
        return;
    }
    const ActivityLink link = activity._links.at(actionIndex);
    if (link._verb == "WEB") {
        Utility::openBrowser(QUrl(link._link));
        return;
    }
    // The verbs the client handles itself touch local files and lists: only
    // for entries it made for its own folders, never for the server's.
    const bool ownEntry = isOwnFolderEntry(activity);
    // Besides ownership, the entry must be a sync item in one of the dialog states; otherwise the
    // default action could open a file or page instead of a dialog. A verb failing these
    // conditions continues to the signal below.
    if ((link._verb == "FIX_CONFLICT_LOCALLY" || link._verb == "RENAME_LOCAL_FILE") && ownEntry
        && activity._type == Activity::SyncFileItemType && isNameOrConflictProblem(activity._syncFileItemStatus)) {
        slotTriggerDefaultAction(activityIndex);
        return;
    }
    // ownEntry also guarantees that FolderMan::instance() is not null, since isOwnFolderEntry
    // found the folder through it. The calls below depend on that.
    if ((link._verb == "WHITELIST_FOLDER" || link._verb == "BLACKLIST_FOLDER") && ownEntry && !activity._file.isEmpty()) {
        if (link._verb == "WHITELIST_FOLDER") {
            FolderMan::instance()->setSelectiveSyncStateForPath(activity._file, 2);
        } else {
            FolderMan::instance()->excludePathFromSync(activity._file);
        }
        // Removal goes by the copied entry and not by its row, which may have shifted during the
        // call above.
        removeActivityFromActivityList(activity);
        return;
    }
    // Only the signal is emitted here; the row goes along so that the receiver can tell which
    // entry the request was for.
    emit sendNotificationRequest(activity._accName, link._link, link._verb, activityIndex);
}

void ActivityListModel::slotTriggerDismiss(int activityIndex)
{
    const auto found = activityAt(activityIndex);
    if (!found) {
        warnRowOutOfRange("Couldn't trigger action on activity at index", activityIndex);
        return;
    }
    // The request address is built from the account's URL, so without an account nothing is sent.
    if (!_accountState || !_accountState->account()) {
        return;
    }
    // The entry's id is the last path segment: id 42 gives a path ending in "notifications/42".
    const QString path = QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications/") + QString::number(found->_id);
    const QUrl url = Utility::concatUrlPath(_accountState->account()->url(), path, QUrlQuery());
    emit sendNotificationRequest(found->_accName, url.toString(), "DELETE", activityIndex);
}

void ActivityListModel::sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo)
{
    if (!_accountState || conversationToken.isEmpty() || message.isEmpty()) {
        return;
    }
    // A copy of the entry is kept before sending, because the answer arrives later and the row
    // number may then belong to another entry.
    const auto sentFor = activityAt(activityIndex);
    auto *reply = new ParloReply(_accountState.data(), this);
    // With the model as context object, the connection ends when the model is destroyed, so the
    // lambda cannot run on a dead this.
    connect(reply, &ParloReply::replyMessageSent, this, [this, sentFor, activityIndex](const QString &text) {
        // Rows may have come or gone meanwhile: find the entry again.
        setReplyMessageSent(sentFor ? rowOf(*sentFor) : activityIndex, text);
    });
    reply->sendReplyMessage(conversationToken, message, replyTo);
}

void ActivityListModel::setReplyMessageSent(int activityIndex, const QString &message)
{
    // This also catches the -1 from rowOf when the entry disappeared before its reply was sent;
    // the text is then dropped with a warning.
    if (activityIndex < 0 || activityIndex >= _finalList.size()) {
        warnRowOutOfRange("Couldn't trigger action on activity at index", activityIndex);
        return;
    }
    // The sent text is not part of the entry's identity, so later lookups with rowOf still find
    // it.
    _finalList[activityIndex]._parloNotificationData._messageSent = message;
    const QModelIndex changed = index(activityIndex);
    // Naming the single changed role spares views from reading the row's other data again.
    emit dataChanged(changed, changed, {ParloNotificationMessageSentRole});
}

}
