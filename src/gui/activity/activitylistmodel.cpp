// The activity list model: rows, roles and what data() answers for them, the
// paging fetch of server activities, and the producers that add and remove rows.
#include "gui/activity/activitylistmodel.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QMimeDatabase>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>

#include <algorithm>

namespace FRW {

// The default level is info: the qCDebug lines below stay silent until a logging rule enables the
// category, while the qCInfo and qCWarning lines are shown.
Q_LOGGING_CATEGORY(lcActivity, "brimvale.gui.activity", QtInfoMsg)

namespace {
    const QString svgIcon = QStringLiteral("image://svgimage-custom-color/");
    const QString trayImage = QStringLiteral("image://tray-image-provider/");
    // Marks the placeholder row; insertOrRemoveDummyFetchingActivity() recognises it in row 0 by
    // this object type.
    const QLatin1String dummyFetchingObjectType("dummy_fetching_activity");
    // Marks the closing "more activities" row, so that appendMoreActivitiesAvailableEntry() does
    // not put a second one right after it.
    const QLatin1String moreActivitiesObjectType("activity_fetch_more_activities");

    // A list of one entry, moved in: a braced list would copy it.
    ActivityList single(Activity &&activity)
    {
        ActivityList list;
        list.append(std::move(activity));
        return list;
    }

    // Default for _windowVisible. Without a QGuiApplication, as in a process running only a
    // QCoreApplication, there are no windows to ask about and the answer is false, which turns off
    // both paging and the refresh of relative times.
    bool anyTopLevelWindowVisible()
    {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
            return false;
        }
        const auto windows = QGuiApplication::topLevelWindows();
        return std::any_of(windows.begin(), windows.end(), [](const QWindow *w) { return w->isVisible(); });
    }

    // The status decides first; the file action counts only for NoStatus and Success. A created
    // file with previews gives "add-bordered.svg", a deleted one without previews "delete.svg",
    // and an action that is neither of the two falls back to "change".
    QString syncFileItemIcon(const Activity &a)
    {
        switch (a._syncFileItemStatus) {
        case SyncFileItem::FatalError:
        case SyncFileItem::NormalError:
        case SyncFileItem::DetailError:
        case SyncFileItem::BlacklistedError:
            return QStringLiteral("error.svg");
        case SyncFileItem::SoftError:
        case SyncFileItem::Conflict:
        case SyncFileItem::FileLocked:
        case SyncFileItem::Restoration:
        case SyncFileItem::FileNameInvalid:
        case SyncFileItem::FileNameInvalidOnServer:
        case SyncFileItem::FileNameClash:
            return QStringLiteral("warning.svg");
        case SyncFileItem::FileIgnored:
            return QStringLiteral("info.svg");
        // Listed rather than left to a default label, so that a compiler that checks enum switches
        // can point out a status added later. These two leave the switch and get their icon from
        // the action.
        case SyncFileItem::NoStatus:
        case SyncFileItem::Success:
            break;
        }
        QString name = a._fileAction == QLatin1String("file_created") ? QStringLiteral("add")
            : a._fileAction == QLatin1String("file_deleted")          ? QStringLiteral("delete")
                                                                      : QStringLiteral("change");
        if (!a._previews.isEmpty()) {
            name += QStringLiteral("-bordered");
        }
        return name + QStringLiteral(".svg");
    }

    QString actionName(Activity::Type type)
    {
        switch (type) {
        case Activity::OpenSettingsNotificationType:
        case Activity::NotificationType:
            return QStringLiteral("Notification");
        case Activity::SyncResultType:
            return QStringLiteral("Sync");
        case Activity::SyncFileItemType:
            return QStringLiteral("File");
        case Activity::DummyFetchingActivityType:
        case Activity::ActivityType:
        case Activity::DummyMoreActivitiesAvailableType:
            return QStringLiteral("Activity");
        }
        // Reached only for a value outside the cases above; data() turns the empty name into an
        // invalid QVariant.
        return QString();
    }

    // Drops one separator at most, of either kind: "/Docs/a.txt" becomes "Docs/a.txt", and "//a"
    // becomes "/a".
    QString withoutLeadingSeparator(const QString &path)
    {
        return path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) ? path.mid(1) : path;
    }

    // What a notification's preview entry says: a chat message from a named
    // sender shows the sender over the message.
    struct NotificationPreviewText
    {
        QString title;
        QString subtitle;
        QString iconName;
    };

    // Starts from the activity's own subject or message and replaces both lines only when a chat
    // has a named user and a message; otherwise the subtitle stays empty. An empty title keeps the
    // row out of the notification previews, see offerPreviewRow().
    NotificationPreviewText notificationPreviewText(const Activity &activity)
    {
        NotificationPreviewText text{activity.subjectOrMessage(), QString(), activity.systemIconName()};
        const bool chat = activity._objectType == QLatin1String("chat");
        if (chat && activity._subjectRichParameters.contains(QStringLiteral("user"))) {
            const auto user = Activity::richParameter(activity._subjectRichParameters.value(QStringLiteral("user")));
            if (!user._name.isEmpty() && !activity._message.isEmpty()) {
                text.title = user._name;
                text.subtitle = activity._message;
            }
        }
        if (chat || activity._objectType == QLatin1String("room")) {
            text.iconName = QStringLiteral("message");
        }
        return text;
    }

    // Rows without a title are never previewed.
    bool isRecentPreviewRow(const Activity &activity)
    {
        return activity.isRecentActivityCandidate() && !activity.previewTitleAndSubtitle().first.isEmpty();
    }

    // Puts the row, which follows every row already in rows, after the rows
    // that are not older (newest first, equal times in row order), and keeps
    // at most limit rows.
    void insertNewestFirst(QList<int> &rows, int row, const ActivityList &list, qsizetype limit)
    {
        // Suppose rows holds entries of 12:00, 11:00 and 10:00 and the limit is 3. A new row of
        // 11:00 goes to position 2, behind its equal, and the 10:00 entry drops off. A new row of
        // 09:00 would land at position 3, which is not below the limit, so nothing changes.
        const QDateTime &time = list.at(row)._dateTime;
        // The strict comparison is what keeps equal times in row order: the search passes over
        // them and stops at the first entry that is really older.
        const auto at = std::find_if(rows.begin(), rows.end(), [&](int r) { return list.at(r)._dateTime < time; });
        // Also covers a limit of zero, where position 0 is already too far.
        if (at - rows.begin() >= limit) {
            return;
        }
        rows.insert(at, row);
        if (rows.size() > limit) {
            rows.removeLast();
        }
    }
}

// A lookup that knows no folder and finds no file. With it displayPath() and localPath() come out
// empty, so the model works without folders instead of needing a check for a missing lookup.
ActivityFolderLookup ActivityFolderLookup::none()
{
    return {[](const QString &) { return std::optional<Folder>(); }, [](const QString &, const AccountPtr &) { return QStringList(); }};
}

// The other constructor delegates here, so the timers, the clock and the lookups are set up the
// same way with or without an account state.
ActivityListModel::ActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
    , _clock(std::make_shared<AccountStateClock>())
    , _folders(ActivityFolderLookup::none())
    , _windowVisible(anyTopLevelWindowVisible)
{
    registerActivityMetaTypes();
    // One shot per burst: offerNewPreviewRows() starts it with the first new row, and rows that
    // follow before it fires share the same announcement.
    _previewTimer.setSingleShot(true);
    _previewTimer.setInterval(previewAnnounceDelay);
    connect(&_previewTimer, &QTimer::timeout, this, &ActivityListModel::announcePreviews);
    _relativeTimeTimer.setInterval(relativeTimeRefreshInterval);
    // This timer type keeps only whole-second accuracy, which is enough for ages given in words
    // and lets the system group wakeups.
    _relativeTimeTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&_relativeTimeTimer, &QTimer::timeout, this, &ActivityListModel::refreshRelativeTimes);
    _relativeTimeTimer.start();
}

// Ages in words go stale although no row has changed, so views are told to read that one role
// again. Nothing is emitted for an empty list, where the last index would be -1, or while no
// window is there to show the result.
void ActivityListModel::refreshRelativeTimes()
{
    if (_finalList.isEmpty() || !_windowVisible || !_windowVisible()) {
        return;
    }
    emit dataChanged(index(0), index(int(_finalList.size()) - 1), {PointInTimeRole});
}

ActivityListModel::ActivityListModel(AccountState *accountState, QObject *parent)
    : ActivityListModel(parent)
{
    _accountState = accountState;
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        // The starting point for accountStateHasChanged(), which acts only when the connection
        // differs from this value.
        _accountStateWasConnected = false;
    }
}

ActivityListModel::~ActivityListModel() = default;

// The clock must not be null: data(), the fetch code and the network error check use it without
// testing.
void ActivityListModel::setClock(std::shared_ptr<AccountStateClock> clock)
{
    _clock = std::move(clock);
}

// Both callables of the lookup must be set, because the path methods call them without testing;
// ActivityFolderLookup::none() is the value for having no folders.
void ActivityListModel::setFolderLookup(ActivityFolderLookup lookup)
{
    _folders = std::move(lookup);
}

// An empty function is allowed and counts as "not visible": both places that use it test it before
// calling.
void ActivityListModel::setWindowVisibleCheck(std::function<bool()> check)
{
    _windowVisible = std::move(check);
}

// ---- rows and roles ----

int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat. A valid parent is one of its rows and has no children; answering the full
    // count there would make tree-aware views see the list nested inside itself.
    return parent.isValid() ? 0 : int(_finalList.size());
}

QHash<int, QByteArray> ActivityListModel::roleNames() const
{
    // Keeps the names Qt defines for the standard roles and adds the model's own. AccountRole and
    // AccountConnectedRole have no name here, so QML delegates cannot bind to them; data() answers
    // them by number.
    auto roles = QAbstractListModel::roleNames();
    roles.insert({{IconRole, "icon"}, {ObjectTypeRole, "objectType"}, {ObjectIdRole, "objectId"}, {ObjectNameRole, "objectName"},
        {ActionsLinksRole, "links"}, {ActionsLinksContextMenuRole, "linksContextMenu"},
        {ActionsLinksForActionButtonsRole, "linksForActionButtons"}, {ActionTextRole, "subject"},
        {ActionTextColorRole, "activityTextTitleColor"}, {ActionRole, "type"}, {MessageRole, "message"},
        {DisplayPathRole, "displayPath"}, {PathRole, "path"}, {OpenablePathRole, "openablePath"},
        {DisplayLocationRole, "displayLocation"}, {LinkRole, "link"}, {PointInTimeRole, "dateTime"},
        {DisplayActions, "displayActions"}, {ShowFileDetailsRole, "showFileDetails"}, {ShareableRole, "isShareable"},
        {DismissableRole, "isDismissable"}, {IsCurrentUserFileActivityRole, "isCurrentUserFileActivity"},
        {ThumbnailRole, "thumbnail"}, {ParloNotificationConversationTokenRole, "conversationToken"},
        {ParloNotificationMessageIdRole, "messageId"}, {ParloNotificationMessageSentRole, "messageSent"},
        {ParloNotificationUserAvatarRole, "userAvatar"}, {ActivityIndexRole, "activityIndex"}, {ActivityRole, "activity"},
        {ActivityIntegrationRole, "serverHasIntegration"}});
    return roles;
}

// Answers come from the stored activity, with the account looked up by the activity's account name
// on each call. The path roles also consult the folder lookup, so they cost more than the roles
// that only read a field.
QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    // An invalid index has row -1 and is turned away here as well.
    if (index.row() < 0 || index.row() >= _finalList.size()) {
        return QVariant();
    }
    const Activity a = _finalList.at(index.row());
    const AccountStatePtr ast = AccountManager::instance()->account(a._accName);
    // A model bound to an account state shows nothing for a row whose account cannot be found. A
    // model without one still answers, with a null account, which the roles below have to
    // tolerate.
    if (!ast && _accountState) {
        return QVariant();
    }
    const AccountPtr account = ast ? ast->account() : AccountPtr();

    switch (role) {
    case IconRole:
        return iconFor(a);
    case AccountRole:
        return a._accName;
    case ObjectTypeRole:
        return a._objectType;
    case ObjectIdRole:
        return a._objectId;
    case ObjectNameRole:
        return a._objectName;
    case ActionsLinksRole: {
        // Wrapped one by one, as QML can walk a QVariantList but not a C++ list of a custom type.
        QVariantList links;
        for (const auto &link : a._links) {
            links.append(QVariant::fromValue(link));
        }
        return links;
    }
    case ActionsLinksContextMenuRole:
        return contextMenuFor(a);
    case ActionsLinksForActionButtonsRole:
        return actionButtonsFor(a);
    case ActionTextRole:
        return a.displaySubject();
    case ActionTextColorRole:
        return a._id == moreActivitiesId ? QStringLiteral("#808080") : QStringLiteral("#222");
    case ActionRole: {
        const QString name = actionName(a._type);
        return name.isEmpty() ? QVariant() : QVariant(name);
    }
    case MessageRole:
        return a._message;
    case DisplayPathRole:
        return displayPath(a, account);
    case PathRole:
    case OpenablePathRole:
        return localPath(a, account);
    case DisplayLocationRole: {
        // QFileInfo::path() gives "." for a bare file name, so "a.txt" has no location, while
        // "Docs/a.txt" gives "Docs". The file name itself is available through displayPath.
        const QString directory = QFileInfo(displayPath(a, account)).path();
        return directory == QLatin1String(".") || directory == QLatin1String("/") ? QString() : Utility::escape(directory);
    }
    case LinkRole:
        return a._link.isEmpty() ? QString() : a._link.toString();
    case PointInTimeRole:
        // The "more activities" row is stamped with the moment it was added, which says nothing
        // about an activity, so it shows no age.
        return a._id == moreActivitiesId ? QString() : Utility::timeAgoInWords(a._dateTime.toLocalTime(), _clock->currentDateTimeUtc());
    case AccountConnectedRole:
        return ast && ast->isConnected();
    case DisplayActions:
        return _displayActions;
    case ShowFileDetailsRole:
        // The path comes last because localPath() may read the sync journal; deleted and ignored
        // files, and rows that are not files, are ruled out before that.
        return _displayActions && a._objectType == QLatin1String("files") && a._fileAction != QLatin1String("file_deleted")
            && a._syncFileItemStatus != SyncFileItem::FileIgnored && !data(index, OpenablePathRole).toString().isEmpty();
    case ShareableRole:
        return QVariant();
    case DismissableRole:
        return a.canDismiss();
    case IsCurrentUserFileActivityRole:
        return a._isCurrentUserFileActivity;
    case ThumbnailRole:
        return thumbnailFor(a);
    case ParloNotificationConversationTokenRole:
        return a._parloNotificationData._conversationToken;
    case ParloNotificationMessageIdRole:
        return a._parloNotificationData._messageId;
    case ParloNotificationMessageSentRole:
        return a._parloNotificationData._messageSent;
    case ParloNotificationUserAvatarRole:
        return a._parloNotificationData._userAvatar;
    case ActivityIndexRole:
        return index.row();
    case ActivityRole:
        return QVariant::fromValue(a);
    case ActivityIntegrationRole:
        return account && account->serverHasIntegration();
    default:
        return QVariant();
    }
}

// The order of the tests is the priority: a notification with a user avatar gets the conversation
// icon even if it brings one of its own, and sync results and file items ignore _icon altogether.
// What is left uses _icon, or the general activity icon when that is empty.
QString ActivityListModel::iconFor(const Activity &a) const
{
    if (a._type == Activity::NotificationType && !a._parloNotificationData._userAvatar.isEmpty()) {
        return svgIcon + QStringLiteral("parlo-bordered.svg");
    }
    if (a._type == Activity::SyncResultType) {
        return svgIcon + QStringLiteral("error.svg");
    }
    if (a._type == Activity::SyncFileItemType) {
        return svgIcon + syncFileItemIcon(a);
    }
    return a._icon.isEmpty() ? svgIcon + QStringLiteral("activity.svg") : trayImage + a._icon;
}

// Returns an invalid QVariant when there is neither an avatar nor a preview. An avatar wins over
// previews, and of several previews only the first is used. Both maps carry isMimeTypeIcon and
// isUserAvatar, so a delegate can tell the kinds apart.
QVariant ActivityListModel::thumbnailFor(const Activity &a) const
{
    if (a.isNotification() && !a._parloNotificationData._userAvatar.isEmpty()) {
        return QVariantMap{{QStringLiteral("source"), a._parloNotificationData._userAvatar}, {QStringLiteral("isMimeTypeIcon"), false},
            {QStringLiteral("isUserAvatar"), true}};
    }
    if (a._previews.isEmpty()) {
        return QVariant();
    }
    const PreviewData &p = a._previews.first();
    // A file type's icon from the server, else as the theme draws it.
    QString source = trayImage + p._source;
    // Two sources are joined by a semicolon, the server's first and the theme's second. A preview
    // "x" therefore becomes the provider prefix, "x", ";" and the theme's path.
    if (p._isMimeTypeIcon && !p._mimeType.isEmpty()) {
        source += QLatin1Char(';') + Activity::themeFileTypeIconPath(QMimeDatabase().mimeTypeForName(p._mimeType));
    }
    return QVariantMap{{QStringLiteral("source"), source}, {QStringLiteral("link"), p._link},
        {QStringLiteral("mimeType"), p._mimeType}, {QStringLiteral("view"), p._view}, {QStringLiteral("filename"), p._filename},
        {QStringLiteral("fileId"), p._fileId}, {QStringLiteral("isMimeTypeIcon"), p._isMimeTypeIcon},
        {QStringLiteral("isUserAvatar"), false}};
}

QVariantList ActivityListModel::actionButtonsFor(const Activity &a) const
{
    QVariantList buttons;
    const auto links = a.actionLinks(int(maxActionButtons()));
    // The action index is the one actionLinks() hands out with the link, not the button's position
    // in this list, so keep the pair together when changing the order of buttons.
    for (const auto &[actionIndex, link] : links) {
        const bool reply = link._verb == "REPLY";
        const QString replyIcon = svgIcon + QStringLiteral("reply.svg/");
        buttons.append(QVariantMap{{QStringLiteral("actionIndex"), actionIndex},
            {QStringLiteral("imageSource"), reply ? replyIcon : link._imageSource},
            {QStringLiteral("imageSourceHovered"), reply ? replyIcon : link._imageSourceHovered}, {QStringLiteral("label"), link._label},
            {QStringLiteral("link"), link._link}, {QStringLiteral("primary"), link._primary},
            {QStringLiteral("verb"), QString::fromUtf8(link._verb)}});
    }
    return buttons;
}

// Covers the links from position maxActionButtons() on. With room for 3 buttons and 5 links, the
// entries carry actionIndex 3 and 4; with 3 links or fewer the menu is empty. The index is the
// position in _links.
QVariantList ActivityListModel::contextMenuFor(const Activity &a) const
{
    QVariantList entries;
    if (a._links.size() <= int(maxActionButtons())) {
        return entries;
    }
    for (int i = int(maxActionButtons()); i < a._links.size(); ++i) {
        entries.append(QVariantMap{{QStringLiteral("actionIndex"), i}, {QStringLiteral("label"), a._links.at(i)._label}});
    }
    return entries;
}

// Turns a path inside a sync folder into a path on the server. A folder with remote path
// "/Photos/" and the file "a.jpg" give "/Photos/a.jpg"; when the folder is unknown, the path is
// taken as it stands. The folder found, or an empty optional, is handed back through the pointer,
// which must not be null, so that localPath() need not look it up again.
QString ActivityListModel::serverPath(
    const Activity &a, const QString &relativePath, std::optional<ActivityFolderLookup::Folder> *folder) const
{
    *folder = _folders.folder(a._folder);
    return *folder ? (*folder)->remotePathTrailingSlash + relativePath : relativePath;
}

// The path shown is the server's, but only for a file that some local folder holds; otherwise it
// is empty. That makes displayLocation empty too.
QString ActivityListModel::displayPath(const Activity &a, const AccountPtr &account) const
{
    if (a._file.isEmpty() || !account) {
        return QString();
    }
    std::optional<ActivityFolderLookup::Folder> folder;
    const QString path = serverPath(a, a._file, &folder);
    if (_folders.findFileInLocalFolders(path, account).isEmpty()) {
        return QString();
    }
    return withoutLeadingSeparator(path);
}

// Gives the file to open on disk, or an empty string when there is none to offer: no path, no
// account, no local match, or an encrypted item. ShowFileDetailsRole relies on the empty result to
// hide the details.
QString ActivityListModel::localPath(const Activity &a, const AccountPtr &account) const
{
    // After a rename the file is on disk under its new name, so the old one would find nothing.
    const QString relative = a._fileAction == QLatin1String("file_renamed") ? a._renamedFile : a._file;
    if (relative.isEmpty() || !account) {
        return QString();
    }
    std::optional<ActivityFolderLookup::Folder> folder;
    const QString path = serverPath(a, relative, &folder);
    const QStringList localFiles = _folders.findFileInLocalFolders(path, account);
    if (localFiles.isEmpty()) {
        return QString();
    }
    if (folder && folder->journal) {
        // The journal keys its records by the path inside the folder, which
        // is the server path only for a folder synced from the server's root.
        SyncJournalFileRecord record;
        // For "a.jpg" in a folder synced from "/Photos/", the key is "a.jpg", not "Photos/a.jpg".
        // A failed read is only logged; it takes a valid record to hold the path back.
        if (!folder->journal->getFileRecord(withoutLeadingSeparator(relative), &record)) {
            qCWarning(lcActivity) << "could not get file from local DB" << withoutLeadingSeparator(relative);
        }
        // An encrypted item's local name is not the one the server lists.
        if (record.isValid() && (record.isE2eEncrypted() || !record.e2eMangledName().isEmpty())) {
            return QString();
        }
    }
    // The same server path can be present in more than one local folder; the first match is taken.
    return localFiles.first();
}

// ---- fetching ----

void ActivityListModel::setAccountState(AccountState *state)
{
    // Returning early for the same state also keeps stateChanged from being connected a second
    // time, which would run the slot twice per change.
    if (state == _accountState) {
        return;
    }
    _accountState = state;
    emit accountStateChanged();
    if (_accountState) {
        connect(_accountState, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        _accountStateWasConnected = false;
    }
}

// Reacts to the connection going up or down, not to each state change. If the account drops at
// 10000 ms and moves to another offline state at 12000 ms, the second call returns early and
// _disconnectedSince stays at 10000. The value -1 means connected.
void ActivityListModel::accountStateHasChanged()
{
    if (!_accountState) {
        return;
    }
    const bool connected = _accountState->isConnected();
    if (connected == _accountStateWasConnected) {
        return;
    }
    // Monotonic time, so that setting the system clock cannot lengthen or shorten the outage
    // addErrorToActivityList() measures.
    _disconnectedSince = connected ? -1 : _clock->monotonicMsecs();
    _accountStateWasConnected = connected;
}

bool ActivityListModel::canFetchActivities() const
{
    return _accountState && _accountState->isConnected() && _accountState->account()
        && _accountState->account()->capabilities().hasActivities();
}

// For first display: does nothing once activities have been fetched or while a fetch is under way,
// unlike slotRefreshActivity(), which starts over from item 0.
void ActivityListModel::slotRefreshActivityInitial()
{
    if (_fetchedActivities.isEmpty() && !_currentlyFetching) {
        slotRefreshActivity();
    }
}

void ActivityListModel::slotRefreshActivity()
{
    // Rewinds paging but keeps the rows and the known ids; ingestActivities() skips what it has
    // already listed, so a refresh does not duplicate rows.
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesEntry = false;
    if (canFetchActivities()) {
        startFetchJob();
    } else {
        // With nothing to fetch from, paging is declared finished, or canFetchMore() would go on
        // inviting views to ask.
        _doneFetching = true;
    }
}

// Views ask this as they scroll and call fetchMore() on a true answer. Requiring a visible window
// keeps a hidden view from paging through the history, and _currentlyFetching holds it to one
// request at a time.
bool ActivityListModel::canFetchMore(const QModelIndex &) const
{
    return _accountState && _accountState->isConnected() && _windowVisible && _windowVisible() && !_doneFetching
        && !_currentlyFetching;
}

// Tests again because canFetchMore() does not look at whether the server offers activities at all.
void ActivityListModel::fetchMore(const QModelIndex &)
{
    if (canFetchActivities()) {
        startFetchJob();
    }
}

void ActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected() || _currentlyFetching) {
        return;
    }
    const AccountPtr account = _accountState->account();
    auto *job = new JsonApiJob(account, QLatin1String(activitiesPath), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::activitiesReceived);
    QUrlQuery params;
    params.addQueryItem(QStringLiteral("previews"), QStringLiteral("true"));
    // The paging cursor is the id of the last activity taken in: 0 asks from the start, and after
    // a page ending in id 812 the next request says since=812.
    params.addQueryItem(QStringLiteral("since"), QString::number(_currentItem));
    params.addQueryItem(QStringLiteral("limit"), QString::number(activitiesPerPage));
    job->addQueryParams(params);
    // Set before the job starts, so that a further call is turned away and the placeholder row is
    // in place while the request runs.
    setAndRefreshCurrentlyFetching(true);
    qCInfo(lcActivity) << "Start fetching activities for " << account->displayName();
    job->start();
}

void ActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    // Each step yields an empty value when the key is missing or has another type, so an error
    // reply or malformed JSON ends up as an empty array and needs no separate handling.
    const QJsonArray activities = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (!_accountState) {
        return;
    }
    // An empty page is the sign that the server has no more, and it stops canFetchMore().
    if (activities.isEmpty()) {
        _doneFetching = true;
    }
    // Done before the rows go in: it takes the placeholder away, and a view that calls
    // canFetchMore() in response to the insertion no longer sees a fetch in progress.
    setAndRefreshCurrentlyFetching(false);
    ingestActivities(activities);
    emit activityJobStatusCode(statusCode);
}

// Acts on a change of value only, so the placeholder is added or removed once per fetch, not once
// per call.
void ActivityListModel::setAndRefreshCurrentlyFetching(bool value)
{
    if (_currentlyFetching == value) {
        return;
    }
    _currentlyFetching = value;
    insertOrRemoveDummyFetchingActivity();
}

// Turns one page into rows and decides whether paging ends. It needs a non-null _accountState,
// which activitiesReceived() has checked. Rows are gathered first and added in one go, so views
// see one insertion per page.
void ActivityListModel::ingestActivities(const QJsonArray &activities)
{
    const QDateTime oldestAllowed = _clock->currentDateTimeUtc().addDays(-maxActivityAgeDays);
    const AccountPtr account = _accountState->account();
    ActivityList newRows;
    for (const QJsonValue &value : activities) {
        const Activity activity = Activity::fromActivityJson(value.toObject(), account);
        // Known ids survive from page to page and across refreshes; slotRemoveAccount() clears
        // them.
        if (_fetchedActivityIds.contains(activity._id)) {
            continue;
        }
        newRows.append(activity);
        _fetchedActivityIds.insert(activity._id);
        _currentItem = activity._id;
        // The activity that reaches a limit is still listed. If the sixth of ten new ones is the
        // first that is too old, six rows are added, the remaining four are dropped, and the
        // closing entry stands in for the rest.
        if (_fetchedActivityIds.size() >= maxActivityIds || (_hideOldActivities && activity._dateTime < oldestAllowed)) {
            _showMoreActivitiesEntry = true;
            _doneFetching = true;
            break;
        }
    }
    if (!newRows.isEmpty()) {
        // Passed as a copy, not moved, because the rows are needed again two lines below.
        addEntriesToActivityList(newRows);
        // Only after the page's own rows, so that the entry ends up as the last row.
        appendMoreActivitiesAvailableEntry();
        _fetchedActivities.append(newRows);
    }
}

void ActivityListModel::appendMoreActivitiesAvailableEntry()
{
    if (!_showMoreActivitiesEntry || _finalList.isEmpty() || _finalList.last()._objectType == moreActivitiesObjectType) {
        return;
    }
    Activity more;
    more._type = Activity::DummyMoreActivitiesAvailableType;
    more._id = moreActivitiesId;
    more._objectType = moreActivitiesObjectType;
    more._subject = tr("For more activities please open the Activity app.");
    more._dateTime = _clock->currentDateTimeUtc();
    if (_accountState && _accountState->account()) {
        // data() finds the account by this name and answers nothing for the row if no account
        // matches, so it has to be filled in.
        more._accName = _accountState->account()->displayName();
    }
    if (_accountState) {
        if (const AccountApp *app = _accountState->findApp(QStringLiteral("activity"))) {
            more._link = app->url();
        }
    }
    addEntriesToActivityList({more});
}

// The placeholder is shown only when a fetch starts on an empty list, which puts it in row 0.
// Later rows are appended behind it, so looking at the first row is enough to find it when the
// fetch ends. It is kept in a member because removal finds the row by comparing with it.
void ActivityListModel::insertOrRemoveDummyFetchingActivity()
{
    if (_finalList.isEmpty()) {
        if (!_currentlyFetching) {
            return;
        }
        _dummyFetchingActivity._type = Activity::DummyFetchingActivityType;
        _dummyFetchingActivity._id = fetchingActivityId;
        _dummyFetchingActivity._objectType = dummyFetchingObjectType;
        _dummyFetchingActivity._subject = tr("Fetching activities …");
        _dummyFetchingActivity._icon = svgIcon + QStringLiteral("change-bordered.svg/");
        _dummyFetchingActivity._dateTime = _clock->currentDateTimeUtc();
        if (_accountState && _accountState->account()) {
            _dummyFetchingActivity._accName = _accountState->account()->displayName();
        }
        addEntriesToActivityList({_dummyFetchingActivity});
        return;
    }
    if (_finalList.first()._objectType == dummyFetchingObjectType) {
        removeActivityFromActivityList(_dummyFetchingActivity);
    }
}

// Empties the model and rewinds paging, so that the next fetch starts from item 0 with no known
// ids. The signals go out even if the list was empty before.
void ActivityListModel::slotRemoveAccount()
{
    beginResetModel();
    _finalList.clear();
    _conflictActivities.clear();
    _fetchedActivities.clear();
    _fetchedActivityIds.clear();
    _listedNotificationIds.clear();
    endResetModel();
    // The list is already empty here, so this only lowers the flag and inserts or removes no
    // placeholder.
    setAndRefreshCurrentlyFetching(false);
    _doneFetching = false;
    _currentItem = 0;
    _showMoreActivitiesEntry = false;
    setHasSyncConflicts(false);
    emit allConflictsChanged();
    // The preview rows are positions in the list just cleared, so they are rebuilt and announced
    // at once instead of waiting for the timer.
    refreshPreviewData();
    emit activityListChanged();
}

// ---- adding and removing rows ----

void ActivityListModel::addEntriesToActivityList(ActivityList activityList)
{
    // Taken by value and moved on: a sync run adds a row per file, and an
    // entry is a record of some twenty strings.
    activityList.removeIf([this](const Activity &activity) {
        // A notification already listed under the same id is dropped. Other types are not filtered
        // here; server activities are checked by id in ingestActivities().
        return activity._type == Activity::NotificationType && _listedNotificationIds.contains(activity._id);
    });
    // Needed before the insertion below: with no entries the last row would come before the first,
    // which beginInsertRows() does not accept.
    if (activityList.isEmpty()) {
        return;
    }
    const int first = int(_finalList.size());
    bool conflictsChanged = false;
    // The last row is inclusive: three entries added to a list of five occupy rows 5 to 7. The
    // count must match what the loop appends, so filtering has to be finished by now.
    beginInsertRows(QModelIndex(), first, first + int(activityList.size()) - 1);
    for (Activity &activity : activityList) {
        // The conflict copy and the id are taken before the entry is moved into the list, because
        // afterwards its strings may be gone.
        if (activity._syncFileItemStatus == SyncFileItem::Conflict) {
            _conflictActivities.append(activity);
            conflictsChanged = true;
        }
        if (activity._type == Activity::NotificationType) {
            _listedNotificationIds.insert(activity._id);
        }
        _finalList.append(std::move(activity));
    }
    endInsertRows();
    // The signals that follow are sent after endInsertRows(), so a listener that reads the model
    // finds the new rows complete.
    updateConflictFlag();
    if (conflictsChanged) {
        emit allConflictsChanged();
    }
    // Rows are only appended, so the positions already noted for previews stay right and just the
    // new rows need looking at.
    offerNewPreviewRows(first);
    emit activityListChanged();
}

void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCDebug(lcActivity) << "Notification successfully added to the notification list: " << activity._subject;
    // Added before the signal below, so a listener finds the notification in the list.
    addEntriesToActivityList({activity});
    for (const auto &link : activity._links) {
        if (link._verb == "POST" || link._verb == "REPLY" || link._verb == "WEB") {
            emit interactiveActivityReceived();
        }
    }
}

void ActivityListModel::addErrorToActivityList(const Activity &activity, ErrorType type)
{
    // A brief loss of connection is not worth a row. Network errors are dropped while connected
    // (-1) and until the outage has lasted longer than the limit; at exactly the limit they are
    // still dropped. Other error types pass straight through.
    if (type == ErrorType::NetworkError
        && (_disconnectedSince < 0 || _clock->monotonicMsecs() - _disconnectedSince <= networkErrorAfterDisconnectedMsecs)) {
        return;
    }
    qCWarning(lcActivity) << "Error successfully added to the notification list: " << type << activity._message << activity._subject
                          << activity._syncResultStatus << activity._syncFileItemStatus;
    Activity entry = activity;
    if (type == ErrorType::NetworkError) {
        entry._subject = tr("Network error occurred: client will retry syncing.");
    }
    addEntriesToActivityList({entry});
    // The stored entry is the one listed, with its replaced subject, so that removal by comparison
    // works on both lists. The newest error comes first.
    _errorActivities.prepend(entry);
}

void ActivityListModel::addSyncFileItemToActivityList(Activity activity)
{
    // Logged before the move, which leaves the activity without dependable contents.
    qCDebug(lcActivity) << "Successfully added to the activity list: " << activity._subject;
    addEntriesToActivityList(single(std::move(activity)));
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (row < 0 || row >= _finalList.size()) {
        return;
    }
    // The explicit copy matters: the overload goes on reading its argument after taking the row
    // out, and a reference into _finalList would by then point at another entry or past the end.
    removeActivityFromActivityList(Activity(_finalList.at(row)));
}

// Removes the first row equal to the activity and clears it from the side lists. Those are cleaned
// even if no row is found, but the flag, the previews and activityListChanged follow only a real
// removal. Do not pass a reference to an element of _finalList.
void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    const qsizetype row = _finalList.indexOf(activity);
    if (row >= 0) {
        beginRemoveRows(QModelIndex(), int(row), int(row));
        _finalList.removeAt(row);
        endRemoveRows();
    }
    if (activity._type == Activity::SyncResultType || activity._type == Activity::SyncFileItemType) {
        _errorActivities.removeOne(activity);
    }
    if (activity._syncFileItemStatus == SyncFileItem::Conflict && _conflictActivities.removeOne(activity)) {
        emit allConflictsChanged();
    }
    if (activity._type == Activity::NotificationType) {
        // Forgetting the id lets the same notification be listed again if it is received later.
        _listedNotificationIds.remove(activity._id);
    }
    if (row >= 0) {
        updateConflictFlag();
        // Rows behind the removed one have moved up by one, so the noted preview positions no
        // longer fit and are worked out anew.
        refreshPreviewData();
        emit activityListChanged();
    }
}

void ActivityListModel::removeOutdatedNotifications(const ActivityList &receivedNotifications)
{
    // Collected first and removed afterwards, because removal changes the list the loop walks
    // over. The copies also stay valid while rows disappear.
    ActivityList outdated;
    for (const Activity &activity : std::as_const(_finalList)) {
        // The client's own notices about its folders are not the server's to withdraw.
        if (activity._type == Activity::NotificationType && !receivedNotifications.contains(activity) && !isOwnFolderEntry(activity)) {
            qCDebug(lcActivity) << "marking notification activity for removal"
                                << " activity.type=" << activity._type << " activity.id=" << activity._id
                                << " activity.objectType=" << activity._objectType << " activity.accName=" << activity._accName;
            outdated.append(activity);
        }
    }
    for (const Activity &activity : std::as_const(outdated)) {
        removeActivityFromActivityList(activity);
    }
}

void ActivityListModel::setHasSyncConflicts(bool value)
{
    if (_hasSyncConflicts != value) {
        _hasSyncConflicts = value;
        emit hasSyncConflictsChanged();
    }
}

void ActivityListModel::updateConflictFlag()
{
    setHasSyncConflicts(!_conflictActivities.isEmpty());
}

// ---- previews ----

QVariantList ActivityListModel::recentActivityPreviewData(int count) const
{
    // Only the usual count has rows kept up to date for it; another count scans the whole list on
    // each call.
    if (count != recentActivityPreviewCount) {
        return buildRecentActivityPreviews(count);
    }
    // New rows are noted at once but announced later. While that is pending, entries are built
    // from the noted rows, so a caller does not get the older cached ones.
    return previewsPending() ? recentActivityPreviews(_recentPreviewRows) : _recentActivityPreviews;
}

QVariantList ActivityListModel::notificationPreviewData() const
{
    return previewsPending() ? notificationPreviews(_notificationPreviewRows) : _notificationPreviews;
}

// The full rebuild, for when rows were removed and positions have shifted. Adding rows uses the
// cheaper offerNewPreviewRows().
void ActivityListModel::refreshPreviewData()
{
    _recentPreviewRows.clear();
    _notificationPreviewRows.clear();
    for (qsizetype row = 0; row < _finalList.size(); ++row) {
        offerPreviewRow(int(row));
    }
    announcePreviews();
}

void ActivityListModel::offerNewPreviewRows(qsizetype firstNewRow)
{
    for (qsizetype row = firstNewRow; row < _finalList.size(); ++row) {
        offerPreviewRow(int(row));
    }
    // A running timer is left alone. Restarting it for each row would let a steady stream of files
    // put the announcement off for as long as the sync lasts.
    if (!_previewTimer.isActive()) {
        _previewTimer.start();
    }
}

void ActivityListModel::announcePreviews()
{
    // A direct call covers whatever was waiting, so the pending timeout is dropped.
    _previewTimer.stop();
    // The entries are made afresh from their rows: their times read "n
    // minutes ago" as of now.
    const QVariantList recent = recentActivityPreviews(_recentPreviewRows);
    // The age in words is part of each entry, so passing time alone can make the lists differ. The
    // cache is replaced before the signal, which lets listeners read the new value.
    if (recent != _recentActivityPreviews) {
        _recentActivityPreviews = recent;
        emit recentActivityPreviewDataChanged();
    }
    const QVariantList notifications = notificationPreviews(_notificationPreviewRows);
    if (notifications != _notificationPreviews) {
        _notificationPreviews = notifications;
        emit notificationPreviewDataChanged();
    }
}

// Rows must be offered once each and in ascending order, since insertNewestFirst() counts on the
// new row following those already noted.
void ActivityListModel::offerPreviewRow(int row)
{
    const Activity &activity = _finalList.at(row);
    if (isRecentPreviewRow(activity)) {
        insertNewestFirst(_recentPreviewRows, row, _finalList, recentActivityPreviewCount);
    }
    if (activity.isNotification() && !notificationPreviewText(activity).title.isEmpty()) {
        // The list size as limit means no limit in practice: at most row entries are noted so far,
        // and row is below the size, so nothing is cut off.
        insertNewestFirst(_notificationPreviewRows, row, _finalList, _finalList.size());
    }
}

QVariantList ActivityListModel::buildRecentActivityPreviews(int count) const
{
    QList<int> rows;
    // A count of zero or less skips the scan and gives an empty list.
    for (int row = 0; count > 0 && row < _finalList.size(); ++row) {
        if (isRecentPreviewRow(_finalList.at(row))) {
            insertNewestFirst(rows, row, _finalList, count);
        }
    }
    return recentActivityPreviews(rows);
}

QVariantList ActivityListModel::recentActivityPreviews(const QList<int> &rows) const
{
    QVariantList previews;
    for (const int row : rows) {
        const Activity &activity = _finalList.at(row);
        const auto [title, subtitle] = activity.previewTitleAndSubtitle();
        const QModelIndex idx = index(row);
        // Icon and age come from data(), so a preview matches its row in the list. The
        // activityIndex is a row number and holds only until a row is removed.
        previews.append(QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("subtitle"), subtitle},
            {QStringLiteral("icon"), data(idx, IconRole).toString()}, {QStringLiteral("systemIconName"), activity.systemIconName()},
            {QStringLiteral("dateTime"), data(idx, PointInTimeRole).toString()}, {QStringLiteral("activityIndex"), row}});
    }
    return previews;
}

// Like the recent previews, with the text from notificationPreviewText(), which may put a chat's
// sender on top, and with what a delegate needs to act on the entry: dismissal, actions and the
// settings marker.
QVariantList ActivityListModel::notificationPreviews(const QList<int> &rows) const
{
    QVariantList previews;
    for (const int row : rows) {
        const Activity &activity = _finalList.at(row);
        const NotificationPreviewText text = notificationPreviewText(activity);
        const QModelIndex idx = index(row);
        previews.append(QVariantMap{{QStringLiteral("title"), text.title}, {QStringLiteral("subtitle"), text.subtitle},
            {QStringLiteral("icon"), data(idx, IconRole).toString()}, {QStringLiteral("systemIconName"), text.iconName},
            {QStringLiteral("dateTime"), data(idx, PointInTimeRole).toString()}, {QStringLiteral("activityIndex"), row},
            {QStringLiteral("opensSettings"), activity._type == Activity::OpenSettingsNotificationType},
            {QStringLiteral("canDismiss"), activity.canDismiss()}, {QStringLiteral("actions"), activity.previewActions()}});
    }
    return previews;
}

}
