/*
 * Feeds a QML sharing page with roles per row and with bindable properties for the item as a
 * whole. Its two inputs are the account state and the local path; the other properties are
 * read-only and announced by signals. Changes come in through the public slots, many of them with
 * a FromQml form that takes a QVariant, and results come back through private slots, a number of
 * which carry just a share id. That id is the common key: it finds the row, the remembered
 * password and the share that owns an in-progress flag.
 */
#pragma once
// The list behind the share view: one row per share of one local item, plus
// the rows of links that do not exist yet (the placeholder link, the secure
// file drop placeholder) and of the item's internal link. Loads the item's
// facts and shares, creates, changes and deletes shares through the share
// objects and the share manager, and generates share passwords.

#include "gui/filedetails/share.h"
#include "gui/filedetails/syncfolderlookup.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QHash>
#include <QtCore/QPersistentModelIndex>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QVariantMap>

#include <functional>

namespace FRW {

// Used here just as pointer targets, so forward declarations are enough. Code that dereferences
// them or creates a ShareManager needs the full types.
class AccountState;
class ShareManager;

// Only accountState and localPath have a WRITE accessor. A binding on any of these properties
// refreshes only when its NOTIFY signal is emitted, so code that changes what a getter returns
// must also emit that signal. Note that canShare is announced by sharePermissionsChanged.
class ShareModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool accountConnected READ accountConnected NOTIFY accountConnectedChanged)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY sharingEnabledChanged)
    Q_PROPERTY(bool publicLinkSharesEnabled READ publicLinkSharesEnabled NOTIFY publicLinkSharesEnabledChanged)
    Q_PROPERTY(bool userGroupSharingEnabled READ userGroupSharingEnabled NOTIFY userGroupSharingEnabledChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY sharePermissionsChanged)
    Q_PROPERTY(bool isShareDisabledEncryptedFolder READ isShareDisabledEncryptedFolder NOTIFY isShareDisabledEncryptedFolderChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(bool hasInitialShareFetchCompleted READ hasInitialShareFetchCompleted NOTIFY hasInitialShareFetchCompletedChanged)
    Q_PROPERTY(bool serverAllowsResharing READ serverAllowsResharing NOTIFY serverAllowsResharingChanged)
    Q_PROPERTY(QVariantList sharees READ sharees NOTIFY shareesChanged)
    Q_PROPERTY(bool displayShareOwner READ displayShareOwner NOTIFY displayShareOwnerChanged)
    Q_PROPERTY(QString shareOwnerDisplayName READ shareOwnerDisplayName NOTIFY shareOwnerDisplayNameChanged)
    Q_PROPERTY(QString shareOwnerAvatar READ shareOwnerAvatar NOTIFY shareOwnerAvatarChanged)
    Q_PROPERTY(bool sharedWithMeExpires READ sharedWithMeExpires NOTIFY sharedWithMeExpiresChanged)
    Q_PROPERTY(QString sharedWithMeRemainingTimeString READ sharedWithMeRemainingTimeString NOTIFY sharedWithMeRemainingTimeStringChanged)

public:
    enum Roles {
        // Starts one above Qt::UserRole, so the roles run from 257 to 280 without touching Qt's
        // built-in ones. Inserting a role renumbers those after it. QML sees a role by the name
        // given in roleNames(), so a new role needs an entry there as well as a case in data().
        ShareRole = Qt::UserRole + 1,
        ShareTypeRole,
        ShareIdRole,
        IconUrlRole,
        AvatarUrlRole,
        LinkRole,
        LinkShareNameRole,
        LinkShareLabelRole,
        NoteEnabledRole,
        NoteRole,
        ExpireDateEnabledRole,
        ExpireDateEnforcedRole,
        ExpireDateRole,
        EnforcedMaximumExpireDateRole,
        PasswordProtectEnabledRole,
        PasswordRole,
        PasswordEnforcedRole,
        EditingAllowedRole,
        CurrentPermissionModeRole,
        SharedItemTypeRole,
        IsSharePermissionsChangeInProgress,
        HideDownloadEnabledRole,
        IsHideDownloadEnabledChangeInProgress,
        ResharingAllowedRole,
    };
    Q_ENUM(Roles)

    // The server's share types; the negative ones are the special rows.
    enum ShareType {
        // The values are taken from Share rather than written out, so a type converts between the
        // two enums by its number and cannot drift apart from it.
        ShareTypeUser = Share::TypeUser,
        ShareTypeGroup = Share::TypeGroup,
        ShareTypeLink = Share::TypeLink,
        ShareTypeEmail = Share::TypeEmail,
        ShareTypeRemote = Share::TypeRemote,
        ShareTypeTeam = Share::TypeTeam,
        ShareTypeRoom = Share::TypeRoom,
        ShareTypePlaceholderLink = Share::TypePlaceholderLink,
        ShareTypeInternalLink = Share::TypeInternalLink,
        ShareTypeSecureFileDropPlaceholderLink = Share::TypeSecureFileDropPlaceholderLink,
    };
    Q_ENUM(ShareType)

    enum class SharedItemType {
        // Lies outside the real kinds, so an item whose kind is not yet known is not mistaken for
        // a plain file, which is 0.
        SharedItemTypeUndefined = -1,
        SharedItemTypeFile = 0,
        SharedItemTypeFolder = 1,
        SharedItemTypeEncryptedFile = 2,
        SharedItemTypeEncryptedFolder = 3,
        SharedItemTypeEncryptedTopLevelFolder = 4,
    };
    Q_ENUM(SharedItemType)

    enum class SharePermissionsMode {
        ModeViewOnly = 0,
        ModeUploadAndEditing = 1,
        ModeFileDropOnly = 2,
    };
    Q_ENUM(SharePermissionsMode)

    // Ids of the special rows.
    static const QString placeholderLinkShareId;
    // Rows are looked up by share id, so the special ids must differ from each other and from the
    // id of any real share.
    static const QString internalLinkShareId;
    static const QString secureFileDropPlaceholderLinkShareId;

    // How long the item's PROPFIND may take.
    static constexpr int propfindTimeoutMs = 10000;
    // Random characters of a generated password before the missing classes are added.
    static constexpr int generatedPasswordLength = 24;

    // Fills a buffer of the given size with cryptographic random bytes; an
    // empty result means the source failed.
    using RandomBytes = std::function<QByteArray(int size)>;

    explicit ShareModel(QObject *parent = nullptr);
    ~ShareModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const;
    QString localPath() const { return _localPath; }
    // This getter and the ones for sharing, public links, user and group sharing and resharing
    // have no field behind them in this class. Their signals therefore have to follow changes of
    // the account, not an assignment here.
    bool accountConnected() const;
    bool sharingEnabled() const;
    bool publicLinkSharesEnabled() const;
    bool userGroupSharingEnabled() const;
    // Tests a single bit of the item's maximum permissions. The set starts empty, so the answer is
    // false until permissions have been stored.
    bool canShare() const { return _maxSharingPermissions.testFlag(Share::SharePermissionShare); }
    bool isShareDisabledEncryptedFolder() const { return _isShareDisabledEncryptedFolder; }
    bool fetchOngoing() const { return _fetchOngoing; }
    bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    bool serverAllowsResharing() const;
    // Converts on the way out: the model keeps ShareePtr entries, while QML needs a list of
    // variants.
    QVariantList sharees() const;
    bool displayShareOwner() const { return _displayShareOwner; }
    QString shareOwnerDisplayName() const { return _shareOwnerDisplayName; }
    QString shareOwnerAvatar() const { return _shareOwnerAvatar; }
    bool sharedWithMeExpires() const { return _sharedWithMeExpires; }
    QString sharedWithMeRemainingTimeString() const { return _sharedWithMeRemainingTimeString; }

    QString displayStringForShare(const SharePtr &share, bool showShareWith) const;
    QString iconUrlForShare(const SharePtr &share) const;
    QString avatarUrlForShare(const SharePtr &share) const;
    bool expireDateEnforcedForShare(const SharePtr &share) const;
    qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;
    bool isEncryptedItem() const;
    bool isSecureFileDropSupportedFolder() const;

    // The server path of the loaded item.
    QString sharePath() const { return _sharePath; }

    // A password of 24 to 28 characters holding a digit, an upper-case and a
    // lower-case letter and a special character; empty when the random source fails.
    Q_INVOKABLE static QString generatePassword();
    // Takes the byte source as an argument, so the result depends on that source alone. The upper
    // bound of 28 is the 24 characters of generatedPasswordLength plus at most one for each of the
    // four classes. Callers must check for an empty result before using it as a password.
    static QString generatePassword(const RandomBytes &randomBytes);
    // The source generatePassword() draws from; the cryptographic one unless replaced.
    static void setRandomSource(RandomBytes randomBytes);
    // The permission set a mode stands for.
    static Share::Permissions permissionsForMode(SharePermissionsMode mode);
    // A permission set is a combination of flags and there are only three modes, so different sets
    // can land in the same mode. Going back through permissionsForMode() need not restore the
    // original bits.
    static SharePermissionsMode modeForPermissions(Share::Permissions permissions);
    // "%1 days", "%1 day" or "Today" for an expiry, counted from today.
    static QString remainingTimeString(const QDate &today, const QDate &expiry);

public slots:
    // Parameter types in slots and signals are spelled with FRW:: even inside the namespace,
    // because Qt's meta-object system records them as text and string-based connections and type
    // lookups compare that text. The pointer is held without ownership.
    void setAccountState(FRW::AccountState *accountState);
    void setLocalPath(const QString &localPath);

    void createNewLinkShare();
    // Const, so it cannot alter the model's own fields or rows; a new row has to arrive later
    // through a non-const slot such as slotAddShare().
    void createNewLinkShareWithPassword(const QString &password) const;
    void createNewUserGroupShare(const FRW::ShareePtr &sharee);
    void createNewUserGroupShareFromQml(const QVariant &sharee);
    void createNewUserGroupShareWithPassword(const FRW::ShareePtr &sharee, const QString &password) const;
    void createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password) const;
    void deleteShare(const FRW::SharePtr &share);
    void deleteShareFromQml(const QVariant &share);

    // Unlike most of its neighbours, this has no SharePtr counterpart; the same holds for
    // changePermissionModeFromQml().
    void toggleHideDownloadFromQml(const QVariant &share, bool enable);
    void toggleShareAllowEditing(const FRW::SharePtr &share, bool enable);
    void toggleShareAllowEditingFromQml(const QVariant &share, bool enable);
    void toggleShareAllowResharing(const FRW::SharePtr &share, bool enable);
    void toggleShareAllowResharingFromQml(const QVariant &share, bool enable);
    void toggleSharePasswordProtect(const FRW::SharePtr &share, bool enable);
    void toggleSharePasswordProtectFromQml(const QVariant &share, bool enable);
    // Const, in contrast to the permission toggles: expiry has no in-progress flag in this model
    // that would need setting.
    void toggleShareExpirationDate(const FRW::SharePtr &share, bool enable) const;
    void toggleShareExpirationDateFromQml(const QVariant &share, bool enable) const;
    void changePermissionModeFromQml(const QVariant &share, FRW::ShareModel::SharePermissionsMode permissionMode);
    void setLinkShareLabel(const QSharedPointer<FRW::LinkShare> &linkShare, const QString &label) const;
    void setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label) const;
    // The time is 64 bits wide because a 32-bit signed count of milliseconds ends at 2147483647,
    // which is less than 25 days.
    void setShareExpireDate(const FRW::SharePtr &share, qint64 milliseconds) const;
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds) const;
    void setSharePassword(const FRW::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const FRW::SharePtr &share, const QString &note) const;
    void setShareNoteFromQml(const QVariant &share, const QString &note) const;

signals:
    void localPathChanged();
    void accountStateChanged();
    void accountConnectedChanged();
    void sharingEnabledChanged();
    void publicLinkSharesEnabledChanged();
    void userGroupSharingEnabledChanged();
    void sharePermissionsChanged();
    void isShareDisabledEncryptedFolderChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void shareesChanged();
    void internalLinkReady();
    void serverAllowsResharingChanged();
    void displayShareOwnerChanged();
    void shareOwnerDisplayNameChanged();
    void shareOwnerAvatarChanged();
    void sharedWithMeExpiresChanged();
    void sharedWithMeRemainingTimeStringChanged();
    // Carries no share id, so a listener cannot tell from it which row failed. passwordSetError
    // does name the share, which lets the view show the message at the right row.
    void serverError(int code, const QString &message);
    void passwordSetError(const QString &shareId, int code, const QString &message);
    void requestPasswordForLinkShare();
    void requestPasswordForEmailSharee(const FRW::ShareePtr &sharee);
    void sharesChanged();

private slots:
    void resetData();
    void updateData();
    void initShareManager();
    void handlePlaceholderLinkShare();
    void handleSecureFileDropLinkShare();
    void handleLinkShare();
    void setupInternalLinkShare();
    void setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress);
    void setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress);
    // The argument has no load number, so an answer must be matched against _loadGeneration using
    // a number remembered when the request was sent. If item A starts load 1 and item B starts
    // load 2 before A's answer arrives, 1 no longer equals 2 and A's facts must not reach B.
    void slotPropfindReceived(const QVariantMap &result);
    void slotAddShare(const FRW::SharePtr &share);
    void slotRemoveShareWithId(const QString &shareId);
    void slotSharesFetched(const QList<FRW::SharePtr> &shares);
    void slotSharedWithMeFetched(const QList<FRW::SharePtr> &shares);
    void slotAddSharee(const FRW::ShareePtr &sharee);
    void slotRemoveSharee(const FRW::ShareePtr &sharee);
    // The setters' answers identify the share by id, not by row, because rows can be added or
    // removed while a request is under way.
    void slotSharePermissionsSet(const QString &shareId);
    void slotSharePasswordSet(const QString &shareId);
    void slotShareNoteSet(const QString &shareId);
    void slotHideDownloadSet(const QString &shareId);
    void slotShareLabelSet(const QString &shareId);
    void slotShareExpireDateSet(const QString &shareId);
    void slotDeleteE2EeShare(const FRW::SharePtr &share) const;

private:
    static SharePtr shareFromVariant(const QVariant &value);
    bool hasValidCapabilities() const;
    AccountPtr account() const;
    // The sync folder that holds the item, looked up again: it may be gone.
    std::optional<SyncFolderRef> synchronizationFolder() const;
    // The row a share id is stored under, when that index still denotes a row of this model.
    QModelIndex rowIndexOf(const QString &shareId) const;
    // In Qt's dataChanged() an empty role list means all roles, while a non-empty one limits the
    // refresh to those listed. A role left out of such a list keeps its old value on screen.
    void emitRowChanged(const QString &shareId, const QList<int> &roles);
    // Groups rows whose sharees have the same text; announces every row whose text changes.
    void rebuildDuplicateDisplayNames();
    void reportPasswordFailure();

    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    // One flag for the whole model, not one per row. The share id stored alongside it tells which
    // row the change belongs to, so the two must be set and cleared together; the hide-download
    // flag is paired in the same way.
    bool _sharePermissionChangeInProgress = false;
    bool _hideDownloadEnabledChangeInProgress = false;
    bool _isShareDisabledEncryptedFolder = false;
    // Which share set each in-progress flag, so its error can clear it.
    QString _sharePermissionChangeShareId;
    QString _hideDownloadChangeShareId;

    // These three stay null until the model creates them, since no server share stands behind
    // them.
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;

    // Becomes null by itself when the account state is destroyed, so test it before each use.
    QPointer<AccountState> _accountState;
    QString _synchronizationFolder; // the holding folder's local root; empty when none
    QString _localPath;
    QString _sharePath;
    Share::Permissions _maxSharingPermissions;
    SharedItemType _sharedItemType = SharedItemType::SharedItemTypeUndefined;
    QString _privateLinkUrl;
    QByteArray _numericFileId;
    // Counts loads; a PROPFIND answer of an earlier load is dropped.
    quint64 _loadGeneration = 0;

    bool _displayShareOwner = false;
    QString _shareOwnerDisplayName;
    QString _shareOwnerAvatar;
    bool _sharedWithMeExpires = false;
    QString _sharedWithMeRemainingTimeString;

    // Null until a manager has been created, which needs an account first.
    QSharedPointer<ShareManager> _manager;
    QList<SharePtr> _shares;
    // Persistent indexes follow their rows as long as changes go through the model's begin and end
    // calls. If a share sits in row 3 and row 1 is removed, its index reads row 2 with no update
    // here. The index of a removed row turns invalid, and a model reset invalidates them all, so
    // entries must be checked on lookup and refilled after a reset.
    QHash<QString, QPersistentModelIndex> _shareIdIndexHash;
    QHash<QString, QString> _shareIdRecentlySetPasswords;
    QList<ShareePtr> _sharees;
    // Holds plain row numbers, which do not follow their rows. Rows 1 and 4 with equal text form
    // the group {1, 4}; once row 2 is removed the second is row 3 and the group is stale, so it
    // has to be rebuilt after rows or display texts change. The shared pointer lets the rows of a
    // group refer to one set.
    QHash<int, QSharedPointer<QSet<int>>> _duplicateDisplayNameShareIndices;
};

}

// Stands outside the namespace because the macro specialises a Qt template, which requires global
// scope and the fully qualified name.
Q_DECLARE_METATYPE(FRW::ShareModel::SharePermissionsMode)
