#pragma once
// The rows of one account's feed: server activities fetched page by page,
// server notifications, sync results, errors and synchronised files, with the
// roles the QML lists read and the previews the tray header shows.

#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QDialog;

namespace FRW {

class SyncJournalDb;
class FileProblemDialogs;
class Folder;

// What the rows' paths need of the sync folders: the folder of an alias and
// the local files of a server path. The folder manager provides both; until
// it is wired in, the default knows no folder and no local file.
struct ActivityFolderLookup
{
    struct Folder
    {
        QString remotePathTrailingSlash; // "/" for the whole account
        SyncJournalDb *journal = nullptr;
    };
    // The folder of an alias; nothing for an empty or unknown alias.
    std::function<std::optional<Folder>(const QString &alias)> folder;
    // The local paths of existing files that a server path maps to, over all
    // folders of the account whose remote path contains it.
    std::function<QStringList(const QString &serverPath, const AccountPtr &account)> findFileInLocalFolders;

    static ActivityFolderLookup none();
};

class ActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(quint32 maxActionButtons READ maxActionButtons CONSTANT)
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool hasSyncConflicts READ hasSyncConflicts NOTIFY hasSyncConflictsChanged)
    Q_PROPERTY(FRW::ActivityList allConflicts READ allConflicts NOTIFY allConflictsChanged)

public:
    enum class ErrorType {
        SyncError = 0,
        NetworkError = 1,
    };
    Q_ENUM(ErrorType)

    enum DataRole {
        IconRole = Qt::UserRole + 1,
        AccountRole,
        ObjectTypeRole,
        ObjectIdRole,
        ObjectNameRole,
        ActionsLinksRole,
        ActionsLinksContextMenuRole,
        ActionsLinksForActionButtonsRole,
        ActionTextRole,
        ActionTextColorRole,
        ActionRole,
        MessageRole,
        DisplayPathRole,
        PathRole,
        OpenablePathRole,
        DisplayLocationRole,
        LinkRole,
        PointInTimeRole,
        AccountConnectedRole,
        DisplayActions,
        ShowFileDetailsRole,
        ShareableRole,
        DismissableRole,
        IsCurrentUserFileActivityRole,
        ThumbnailRole,
        ParloNotificationConversationTokenRole,
        ParloNotificationMessageIdRole,
        ParloNotificationMessageSentRole,
        ParloNotificationUserAvatarRole,
        ActivityIndexRole,
        ActivityRole,
        ActivityIntegrationRole,
    };
    Q_ENUM(DataRole)

    static constexpr char activitiesPath[] = "ocs/v2.php/apps/activity/api/v2/activity";
    static constexpr int activitiesPerPage = 50;
    // Fetching stops once this many distinct activities are known.
    static constexpr int maxActivityIds = 100;
    // With old activities hidden, fetching stops at the first one older than this.
    static constexpr int maxActivityAgeDays = 30;
    // Network errors are listed only after the account was disconnected this long (ms).
    static constexpr qint64 networkErrorAfterDisconnectedMsecs = 180000;
    // Entries the recent-activity preview cache holds.
    static constexpr int recentActivityPreviewCount = 5;
    // New rows change the previews at most this often: a sync run adds a row
    // per file, and each change rebuilds the previews for whoever shows them.
    // Reading them gives them current at any time.
    static constexpr std::chrono::milliseconds previewAnnounceDelay{100};
    // How often the rows' relative times ("5min") are told to be read anew.
    static constexpr std::chrono::milliseconds relativeTimeRefreshInterval{30000};
    static constexpr qint64 fetchingActivityId = -2;
    static constexpr qint64 moreActivitiesId = -1;

    explicit ActivityListModel(QObject *parent = nullptr);
    ActivityListModel(AccountState *accountState, QObject *parent = nullptr);
    ~ActivityListModel() override;

    // Tests bring their own time; the default is the real clock.
    void setClock(std::shared_ptr<AccountStateClock> clock);
    void setFolderLookup(ActivityFolderLookup lookup);
    // Whether a tray window is visible, which lets views pull further pages.
    // The default asks whether any top-level window of the program is visible.
    void setWindowVisibleCheck(std::function<bool()> check);

    quint32 maxActionButtons() const { return 3; }
    AccountState *accountState() const { return _accountState.data(); }
    bool hasSyncConflicts() const { return _hasSyncConflicts; }
    ActivityList allConflicts() const { return _conflictActivities; }
    bool currentlyFetching() const { return _currentlyFetching; }
    ActivityList errorActivities() const { return _errorActivities; }
    QVariantList notificationPreviewData() const;
    QVariantList recentActivityPreviewData(int count) const;
    // Whether new rows have changed the previews without that being announced yet.
    bool previewsPending() const { return _previewTimer.isActive(); }

    // Tells views that every row's relative time has moved on, while a
    // window of the program shows; the model's own timer calls it.
    void refreshRelativeTimes();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The entry at a row; nothing outside the rows.
    std::optional<Activity> activityAt(int row) const;
    // The row of an entry by identity (type, id, account); -1 when gone.
    int rowOf(const Activity &activity) const;
    // Whether the client made the entry for one of its sync folders of this
    // account (never true of what the server sent): only such entries act
    // on local files and selective-sync lists.
    bool isOwnFolderEntry(const Activity &activity) const;

public slots:
    void fetchMore(const QModelIndex &parent) override;
    void slotRefreshActivity();
    void slotRefreshActivityInitial();
    void slotRemoveAccount();

    void addNotificationToActivityList(const FRW::Activity &activity);
    void addErrorToActivityList(const FRW::Activity &activity, FRW::ActivityListModel::ErrorType type);
    void addSyncFileItemToActivityList(FRW::Activity activity);
    void removeActivityFromActivityList(int row);
    void removeActivityFromActivityList(const FRW::Activity &activity);
    void removeOutdatedNotifications(const FRW::ActivityList &receivedNotifications);

    void setAccountState(FRW::AccountState *state);

    // What the rows' buttons do (activityactions.cpp).
    void slotTriggerDefaultAction(int activityIndex);
    void slotTriggerAction(int activityIndex, int actionIndex);
    void slotTriggerDismiss(int activityIndex);
    // The reply's text goes to the entry it was sent for, wherever that
    // entry is when the server answers.
    void sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);
    void setReplyMessageSent(int activityIndex, const QString &message);
    void setCurrentItem(int currentItem) { _currentItem = currentItem; }

signals:
    void accountStateChanged();
    void hasSyncConflictsChanged();
    void allConflictsChanged();
    void recentActivityPreviewDataChanged();
    void notificationPreviewDataChanged();
    void activityListChanged();
    void activityJobStatusCode(int statusCode);
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void interactiveActivityReceived();
    void showSettingsDialog();

protected slots:
    void activitiesReceived(const QJsonDocument &json, int statusCode);
    void setAndRefreshCurrentlyFetching(bool value);
    void setDoneFetching(bool value) { _doneFetching = value; }
    void setHideOldActivities(bool value) { _hideOldActivities = value; }
    void setDisplayActions(bool value) { _displayActions = value; }
    virtual void startFetchJob();

protected:
    const AccountStateClock &clock() const { return *_clock; }

private slots:
    void triggerCaseClashAction(FRW::Activity activity);
    void addEntriesToActivityList(FRW::ActivityList activityList);
    void accountStateHasChanged();
    void ingestActivities(const QJsonArray &activities);
    void appendMoreActivitiesAvailableEntry();
    void insertOrRemoveDummyFetchingActivity();

private:
    void openConflictDialog(const Activity &activity);
    void openInvalidFilenameDialog(const Activity &activity);
    // Closes the dialog of this kind that is still open and shows the one
    // make gives for the row's folder, if the program makes one.
    void openProblemDialog(
        QPointer<QDialog> &current, const QString &folderAlias, const std::function<QDialog *(FileProblemDialogs *, Folder *)> &make);
    void warnRowOutOfRange(const char *what, int activityIndex) const;
    bool canFetchActivities() const;
    void setHasSyncConflicts(bool value);
    void updateConflictFlag();
    // Rebuilds the preview caches from all rows (after a removal or a reset)
    // and announces a change at once.
    void refreshPreviewData();
    // Offers the rows from firstNewRow on (just appended) to the previews; a
    // change is announced after previewAnnounceDelay.
    void offerNewPreviewRows(qsizetype firstNewRow);
    // Rebuilds the previews and announces those that changed.
    void announcePreviews();
    // Adds the row, which follows every row offered before it, to the rows
    // behind the previews when it is shown there.
    void offerPreviewRow(int row);
    QVariantList buildRecentActivityPreviews(int count) const;
    QVariantList recentActivityPreviews(const QList<int> &rows) const;
    QVariantList notificationPreviews(const QList<int> &rows) const;

    QString iconFor(const Activity &a) const;
    QVariant thumbnailFor(const Activity &a) const;
    QVariantList actionButtonsFor(const Activity &a) const;
    QVariantList contextMenuFor(const Activity &a) const;
    // The row's file on the server: the folder's remote path and the path.
    QString serverPath(const Activity &a, const QString &relativePath, std::optional<ActivityFolderLookup::Folder> *folder) const;
    QString displayPath(const Activity &a, const AccountPtr &account) const;
    QString localPath(const Activity &a, const AccountPtr &account) const;

    std::shared_ptr<AccountStateClock> _clock;
    ActivityFolderLookup _folders;
    std::function<bool()> _windowVisible;

    Activity _dummyFetchingActivity;
    ActivityList _fetchedActivities;
    ActivityList _errorActivities;
    ActivityList _conflictActivities;
    ActivityList _finalList;
    QVariantList _recentActivityPreviews;
    QVariantList _notificationPreviews;
    // The rows behind the two previews, newest first (equal times in row
    // order): at most recentActivityPreviewCount recent activities, every
    // notification. Kept so that an insertion costs its own rows only.
    QList<int> _recentPreviewRows;
    QList<int> _notificationPreviewRows;
    // Runs while an insertion's change to the previews is not yet announced.
    QTimer _previewTimer;
    // Calls refreshRelativeTimes: a row's time was read once and said
    // "now" for as long as the row stayed.
    QTimer _relativeTimeTimer;
    QSet<qint64> _fetchedActivityIds;
    QSet<qint64> _listedNotificationIds;
    bool _displayActions = true;
    qint64 _currentItem = 0;
    bool _showMoreActivitiesEntry = false;
    QPointer<AccountState> _accountState;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
    bool _hasSyncConflicts = false;
    bool _accountStateWasConnected = false;
    QPointer<QDialog> _currentConflictDialog;
    QPointer<QDialog> _currentInvalidFilenameDialog;
    QPointer<QDialog> _currentCaseClashFilenameDialog;
    // Start of the current disconnection on the clock; -1 while connected.
    qint64 _disconnectedSince = -1;
};

}

Q_DECLARE_METATYPE(FRW::ActivityListModel::ErrorType)
