/*
 * Presents the shares of one local file or folder as a list model and forwards edits to the share
 * objects and ShareManager. Setting the account or the path runs updateData, which empties the
 * model, derives the server path and item type from the sync journal, starts a PROPFIND and
 * creates the manager if sharing is permitted. Fetched shares enter through slotAddShare, which
 * stores a persistent index per share id; later signals of a share use it to find and refresh
 * their row. Adding or removing shares also re-checks whether a placeholder row is needed. Edited
 * values are announced to views once the share object signals the outcome.
 */
#include "gui/filedetails/sharemodel.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "gui/account/accountstate.h"
#include "gui/filedetails/sharemanager.h"
#include "libsync/config/theme.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/propagation/encrypted/updatee2eefolderusersmetadatajob.h"

#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

namespace FRW {

// The info threshold keeps the qCDebug line in updateData silent unless logging rules enable it.
Q_LOGGING_CATEGORY(lcShareModel, "com.brimvale.sharemodel", QtInfoMsg)

const QString ShareModel::placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
// The placeholder ids are keys in the same hash as the server's share ids, so they must stay
// strings that no server share uses. The internal link row is different: setupInternalLinkShare
// adds it without a hash entry.
const QString ShareModel::internalLinkShareId = QStringLiteral("__internalLinkShareId__");
const QString ShareModel::secureFileDropPlaceholderLinkShareId = QStringLiteral("__secureFileDropPlaceholderLinkShareId__");

namespace {
    // Joined with a colon to the property name when updateData builds its request;
    // slotPropfindReceived then reads the answer under the bare name.
    const QByteArray ocsNamespace = QByteArrayLiteral("http://open-collaboration-services.org/ns");

    // The classes a generated password holds one character of at least, in the order they are checked.
    const QList<QString> &passwordCharacterClasses()
    {
        // No set may be empty, because generatePassword uses the size of a set as the bound of a
        // draw and a bound of 0 would divide by zero. The last set loses its space here, so a
        // password holds no blank. Its characters beyond ASCII can enter a password only through
        // the later insertion, as the main draw ends at "~".
        static const QList<QString> classes{
            QStringLiteral("0123456789"),
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            QStringLiteral("abcdefghijklmnopqrstuvwxyz"),
            QString::fromUtf8("ª º\\/|\"'*+-_´¨{}·#$%&()=[]<>;:@~").remove(QLatin1Char(' ')),
        };
        return classes;
    }

    // Uniform draws from a cryptographic byte source, without modulo bias.
    class UniformDraws
    {
    public:
        // Keeps a reference and not a copy, so the source must outlive this object. In
        // generatePassword the source is a parameter and this object a local, which satisfies
        // that.
        explicit UniformDraws(const ShareModel::RandomBytes &source)
            : _source(source)
        {
        }

        bool failed() const { return _failed; }

        // A byte; nothing when the source failed.
        std::optional<uchar> nextByte()
        {
            if (_failed) {
                return std::nullopt;
            }
            // Refills in blocks of 64 bytes, so the source is asked once per 64 draws. An absent
            // source counts as an empty block. Any block of the wrong length sets _failed, and
            // from then on each call returns nothing without asking again.
            if (_position >= _buffer.size()) {
                _buffer = _source ? _source(bufferSize) : QByteArray();
                _position = 0;
                if (_buffer.size() != bufferSize) {
                    _failed = true;
                    return std::nullopt;
                }
            }
            return uchar(_buffer.at(_position++));
        }

        // A number from 0 to n - 1.
        std::optional<quint32> below(quint32 n)
        {
            const quint64 range = quint64(1) << 32;
            // Values at or above the largest multiple of n are drawn again, since keeping them
            // would make the small results slightly more likely. For n = 10 the range is
            // 4294967296, the remainder 6 and the limit 4294967290, so the top six values are
            // rejected. n must not be 0.
            const quint64 limit = range - range % n;
            while (true) {
                // Four bytes, highest first, form one 32-bit value: 0, 0, 1, 2 gives 258.
                quint64 value = 0;
                for (int i = 0; i < 4; ++i) {
                    const auto byte = nextByte();
                    if (!byte) {
                        return std::nullopt;
                    }
                    value = (value << 8) | *byte;
                }
                if (value < limit) {
                    return quint32(value % n);
                }
            }
        }

    private:
        static constexpr int bufferSize = 64;
        const ShareModel::RandomBytes &_source;
        QByteArray _buffer;
        qsizetype _position = 0;
        bool _failed = false;
    };

    bool containsAnyOf(const QString &text, const QString &characters)
    {
        return std::any_of(characters.cbegin(), characters.cend(), [&](QChar c) { return text.contains(c); });
    }

    // The types that follow the server's internal expiry rules. Link and email shares share one
    // rule, remote shares have another; see the two expiry methods further down.
    bool isUserGroupType(Share::ShareType type)
    {
        return type == Share::TypeUser || type == Share::TypeGroup || type == Share::TypeTeam || type == Share::TypeRoom;
    }
}

ShareModel::ShareModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

ShareModel::~ShareModel() = default;

// ---- rows and roles ----

int ShareModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat, so a valid parent has no children. Without an account or a path the count
    // is 0 whatever _shares holds, and index() and checkIndex(), which go by this count, then
    // reject every row.
    if (parent.isValid() || !_accountState || _localPath.isEmpty()) {
        return 0;
    }
    return int(_shares.size());
}

// Adds the names that QML delegates bind to on top of Qt's default roles. They are matched as
// strings at run time, so a renamed role breaks its bindings without a compile error.
QHash<int, QByteArray> ShareModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[ShareRole] = "share";
    roles[ShareTypeRole] = "shareType";
    roles[ShareIdRole] = "shareId";
    roles[IconUrlRole] = "iconUrl";
    roles[AvatarUrlRole] = "avatarUrl";
    roles[LinkRole] = "link";
    roles[LinkShareNameRole] = "linkShareName";
    roles[LinkShareLabelRole] = "linkShareLabel";
    roles[NoteEnabledRole] = "noteEnabled";
    roles[NoteRole] = "note";
    roles[ExpireDateEnabledRole] = "expireDateEnabled";
    roles[ExpireDateEnforcedRole] = "expireDateEnforced";
    roles[ExpireDateRole] = "expireDate";
    roles[EnforcedMaximumExpireDateRole] = "enforcedMaximumExpireDate";
    roles[PasswordProtectEnabledRole] = "passwordProtectEnabled";
    roles[PasswordRole] = "password";
    roles[PasswordEnforcedRole] = "passwordEnforced";
    roles[EditingAllowedRole] = "editingAllowed";
    roles[CurrentPermissionModeRole] = "currentPermissionMode";
    roles[SharedItemTypeRole] = "sharedItemType";
    roles[IsSharePermissionsChangeInProgress] = "isSharePermissionChangeInProgress";
    roles[HideDownloadEnabledRole] = "hideDownload";
    roles[IsHideDownloadEnabledChangeInProgress] = "isHideDownloadInProgress";
    roles[ResharingAllowedRole] = "resharingAllowed";
    return roles;
}

QVariant ShareModel::data(const QModelIndex &index, int role) const
{
    // value() gives a null share for a row outside the list, including the -1 of an invalid index,
    // so no separate index check is needed.
    const SharePtr share = _shares.value(index.row());
    if (!share) {
        return {};
    }
    // Dates leave the model as midnight UTC in milliseconds, the form that setShareExpireDate
    // reads back: 2 January 1970 becomes 86400000.
    const auto dayStartMs = [](const QDate &date) { return date.startOfDay(Qt::UTC).toMSecsSinceEpoch(); };

    // Roles that need the concrete share type are answered first. Those not handled here break out
    // of the switch and reach the common one below, which gives false for note, expiry and hidden
    // download where the type offers none.
    if (const auto link = share.objectCast<LinkShare>()) {
        switch (role) {
        case LinkRole:
            return link->link();
        case LinkShareLabelRole:
            return link->label();
        case NoteEnabledRole:
            return !link->note().isEmpty();
        case NoteRole:
            return link->note();
        case ExpireDateEnabledRole:
            return link->expireDate().isValid();
        case ExpireDateRole:
            return dayStartMs(link->expireDate());
        case HideDownloadEnabledRole:
            return link->hideDownload();
        default:
            break;
        }
    } else if (const auto userGroup = share.objectCast<UserGroupShare>()) {
        switch (role) {
        case NoteEnabledRole:
            return !userGroup->note().isEmpty();
        case NoteRole:
            return userGroup->note();
        case ExpireDateEnabledRole:
            return userGroup->expireDate().isValid();
        case ExpireDateRole:
            return dayStartMs(userGroup->expireDate());
        default:
            break;
        }
    } else if (share->shareType() == Share::TypeInternalLink && role == LinkRole) {
        // The address of the internal link is kept in the model and not in the share;
        // slotPropfindReceived fills it in.
        return _privateLinkUrl;
    }

    switch (role) {
    case Qt::DisplayRole:
        return displayStringForShare(share, _duplicateDisplayNameShareIndices.contains(index.row()));
    case ShareRole:
        return QVariant::fromValue(share);
    case ShareTypeRole:
        return int(share->shareType());
    case ShareIdRole:
        return share->id();
    case IconUrlRole:
        return iconUrlForShare(share);
    case AvatarUrlRole:
        return avatarUrlForShare(share);
    case NoteEnabledRole:
    case ExpireDateEnabledRole:
    case HideDownloadEnabledRole:
        return false;
    case ExpireDateEnforcedRole:
        return expireDateEnforcedForShare(share);
    case EnforcedMaximumExpireDateRole:
        return enforcedMaxExpireDateForShare(share);
    case PasswordProtectEnabledRole:
        return share->isPasswordSet();
    case PasswordRole:
        // A password can be read back only if it was entered or generated through this model.
        // isPasswordSet is tested as well because turning protection off leaves the remembered
        // entry in place.
        if (share->isPasswordSet() && _shareIdRecentlySetPasswords.contains(share->id())) {
            return _shareIdRecentlySetPasswords.value(share->id());
        }
        return {};
    case PasswordEnforcedRole:
        if (!hasValidCapabilities()) {
            return false;
        }
        if (share->shareType() == Share::TypeEmail) {
            return account()->capabilities().shareEmailPasswordEnforced();
        }
        if (share->shareType() == Share::TypeLink) {
            return account()->capabilities().sharePublicLinkEnforcePassword();
        }
        return false;
    case EditingAllowedRole:
        return share->permissions().testFlag(Share::SharePermissionUpdate);
    case CurrentPermissionModeRole:
        return QVariant::fromValue(modeForPermissions(share->permissions()));
    case SharedItemTypeRole:
        return int(_sharedItemType);
    case IsSharePermissionsChangeInProgress:
        return _sharePermissionChangeInProgress;
    case IsHideDownloadEnabledChangeInProgress:
        return _hideDownloadEnabledChangeInProgress;
    case ResharingAllowedRole:
        return share->permissions().testFlag(Share::SharePermissionShare);
    default:
        return {};
    }
}

ShareModel::SharePermissionsMode ShareModel::modeForPermissions(Share::Permissions permissions)
{
    const int bits = int(permissions);
    // Create alone is a file drop, and the comparison is exact: with any further bit the share
    // falls through to the tests below. Read and update without create and delete count as view
    // only, while a share bit on top of the four editing bits makes no difference.
    if (bits == Share::SharePermissionCreate) {
        return SharePermissionsMode::ModeFileDropOnly;
    }
    constexpr int uploadAndEditing =
        Share::SharePermissionRead | Share::SharePermissionUpdate | Share::SharePermissionCreate | Share::SharePermissionDelete;
    if ((bits & uploadAndEditing) == uploadAndEditing) {
        return SharePermissionsMode::ModeUploadAndEditing;
    }
    return SharePermissionsMode::ModeViewOnly;
}

// The result is a complete set that replaces the share's permissions, and no mode includes
// SharePermissionShare. Feeding a result to modeForPermissions gives the same mode back, which is
// what lets changePermissionModeFromQml recognise a request for the mode already in force.
Share::Permissions ShareModel::permissionsForMode(SharePermissionsMode mode)
{
    switch (mode) {
    case SharePermissionsMode::ModeUploadAndEditing:
        return Share::Permissions(Share::SharePermissionRead | Share::SharePermissionUpdate | Share::SharePermissionCreate
            | Share::SharePermissionDelete);
    case SharePermissionsMode::ModeFileDropOnly:
        return Share::Permissions(Share::SharePermissionCreate);
    case SharePermissionsMode::ModeViewOnly:
        break;
    }
    return Share::Permissions(Share::SharePermissionRead);
}

// Links are named by kind and label, the special rows by fixed text and the rest by their sharee.
// showShareWith is set for rows whose names collide: two people who both format as "Alex" appear
// as "Alex (alex1)" and "Alex (alex2)".
QString ShareModel::displayStringForShare(const SharePtr &share, bool showShareWith) const
{
    if (const auto link = share.objectCast<LinkShare>()) {
        const bool fileDrop = isSecureFileDropSupportedFolder() && link->permissions().testFlag(Share::SharePermissionCreate);
        const QString base = fileDrop ? tr("Secure file drop link") : tr("Share link");
        return link->label().isEmpty() ? base : QStringLiteral("%1 (%2)").arg(base, link->label());
    }
    switch (share->shareType()) {
    case Share::TypePlaceholderLink:
        return tr("Link share");
    case Share::TypeInternalLink:
        return tr("Internal link");
    case Share::TypeSecureFileDropPlaceholderLink:
        return tr("Secure file drop");
    default:
        break;
    }
    const ShareePtr sharee = share->shareWith();
    if (!sharee) {
        qCWarning(lcShareModel) << "Unable to provide good display string for share";
        return QStringLiteral("Share");
    }
    return showShareWith ? QStringLiteral("%1 (%2)").arg(sharee->format(), sharee->shareWith()) : sharee->format();
}

// Types without a case here, remote and team shares among them, get an empty string and so no
// icon.
QString ShareModel::iconUrlForShare(const SharePtr &share) const
{
    QString icon;
    switch (share->shareType()) {
    case Share::TypeUser:
        icon = QStringLiteral("user.svg");
        break;
    case Share::TypeGroup:
        icon = QStringLiteral("wizard-groupware.svg");
        break;
    case Share::TypeLink:
    case Share::TypePlaceholderLink:
    case Share::TypeSecureFileDropPlaceholderLink:
        icon = QStringLiteral("public.svg");
        break;
    case Share::TypeEmail:
        icon = QStringLiteral("email.svg");
        break;
    case Share::TypeRoom:
        icon = QStringLiteral("wizard-parlo.svg");
        break;
    case Share::TypeInternalLink:
        icon = QStringLiteral("external.svg");
        break;
    default:
        return {};
    }
    return QStringLiteral("image://svgimage-custom-color/") + icon;
}

// Builds the avatar's address on the server and puts the image provider's prefix in front, so the
// image is loaded through that provider. A sharee that is not a user, a missing sharee and a
// missing account all give an empty string.
QString ShareModel::avatarUrlForShare(const SharePtr &share) const
{
    const ShareePtr sharee = share->shareWith();
    const AccountPtr acc = account();
    if (!sharee || sharee->type() != Sharee::User || !acc) {
        return {};
    }
    const QString path = QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(sharee->shareWith(), QStringLiteral("64"));
    return QStringLiteral("image://tray-image-provider/") + Utility::concatUrlPath(acc->url(), path).toString();
}

// Email shares follow the public link rule, and user, group, team and room shares the internal
// one. Without valid capabilities nothing counts as enforced.
bool ShareModel::expireDateEnforcedForShare(const SharePtr &share) const
{
    if (!hasValidCapabilities()) {
        return false;
    }
    const Capabilities &caps = account()->capabilities();
    const Share::ShareType type = share->shareType();
    if (type == Share::TypeLink || type == Share::TypeEmail) {
        return caps.sharePublicLinkEnforceExpireDate();
    }
    if (type == Share::TypeRemote) {
        return caps.shareRemoteEnforceExpireDate();
    }
    if (isUserGroupType(type)) {
        return caps.shareInternalEnforceExpireDate();
    }
    return false;
}

// The latest permitted expiry day as midnight UTC in milliseconds, or 0 when no limit is enforced.
// With a limit of 7 days, 1 June gives the start of 8 June.
qint64 ShareModel::enforcedMaxExpireDateForShare(const SharePtr &share) const
{
    if (!hasValidCapabilities()) {
        return 0;
    }
    const Capabilities &caps = account()->capabilities();
    const Share::ShareType type = share->shareType();
    // -1 marks the absence of an enforced limit. It is distinct from a limit of 0 days, which
    // yields today.
    int days = -1;
    if ((type == Share::TypeLink || type == Share::TypeEmail) && caps.sharePublicLinkEnforceExpireDate()) {
        days = caps.sharePublicLinkExpireDateDays();
    } else if (type == Share::TypeRemote && caps.shareRemoteEnforceExpireDate()) {
        days = caps.shareRemoteExpireDateDays();
    } else if (isUserGroupType(type) && caps.shareInternalEnforceExpireDate()) {
        days = caps.shareInternalExpireDateDays();
    }
    if (days < 0) {
        return 0;
    }
    return QDate::currentDate().addDays(days).startOfDay(Qt::UTC).toMSecsSinceEpoch();
}

bool ShareModel::isEncryptedItem() const
{
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedFile || _sharedItemType == SharedItemType::SharedItemTypeEncryptedFolder
        || _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder;
}

// Selects the encrypted path in handleLinkShare, createNewLinkShare and createNewUserGroupShare.
// Both conditions are needed, so encrypted files and encrypted subfolders give false whatever the
// account supports.
bool ShareModel::isSecureFileDropSupportedFolder() const
{
    const AccountPtr acc = account();
    return _sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder && acc && acc->secureFileDropSupported();
}

// ---- properties ----

AccountState *ShareModel::accountState() const
{
    return _accountState.data();
}

AccountPtr ShareModel::account() const
{
    return _accountState ? _accountState->account() : AccountPtr();
}

// A true result also means that account() is not null, so callers may dereference it directly
// after this test. The order matters: account() is null without an account state.
bool ShareModel::hasValidCapabilities() const
{
    const AccountPtr acc = account();
    return acc && acc->capabilities().isValid();
}

bool ShareModel::accountConnected() const
{
    return _accountState && _accountState->isConnected();
}

bool ShareModel::sharingEnabled() const
{
    return hasValidCapabilities() && account()->capabilities().shareAPI();
}

bool ShareModel::publicLinkSharesEnabled() const
{
    return Theme::instance()->linkSharing() && hasValidCapabilities() && account()->capabilities().sharePublicLink();
}

// Depends on the theme alone; the server's capabilities are not consulted, unlike for public
// links.
bool ShareModel::userGroupSharingEnabled() const
{
    return Theme::instance()->userGroupSharing();
}

bool ShareModel::serverAllowsResharing() const
{
    return hasValidCapabilities() && account()->capabilities().shareResharing();
}

QVariantList ShareModel::sharees() const
{
    QVariantList out;
    for (const ShareePtr &sharee : _sharees) {
        out.append(QVariant::fromValue(sharee));
    }
    return out;
}

// Null is kept out of _sharees, so when a row without a sharee is removed, slotRemoveSharee finds
// nothing to take out.
void ShareModel::slotAddSharee(const ShareePtr &sharee)
{
    if (!sharee) {
        return;
    }
    _sharees.append(sharee);
    emit shareesChanged();
}

void ShareModel::slotRemoveSharee(const ShareePtr &sharee)
{
    _sharees.removeAll(sharee);
    emit shareesChanged();
}

// ---- loading ----

void ShareModel::setAccountState(AccountState *accountState)
{
    // Setting the current account again must not reload, as updateData would empty the rows and
    // send all requests anew.
    if (accountState == _accountState.data()) {
        return;
    }
    _accountState = accountState;
    if (accountState) {
        // The properties behind these signals are computed on demand from the account state, so
        // nothing else would tell QML that their values may have changed.
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::accountConnectedChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::sharingEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::publicLinkSharesEnabledChanged);
        connect(accountState, &AccountState::stateChanged, this, &ShareModel::userGroupSharingEnabledChanged);
    }
    emit accountStateChanged();
    emit accountConnectedChanged();
    emit sharingEnabledChanged();
    emit publicLinkSharesEnabledChanged();
    emit userGroupSharingEnabledChanged();
    emit serverAllowsResharingChanged();
    updateData();
}

void ShareModel::setLocalPath(const QString &localPath)
{
    if (localPath == _localPath) {
        return;
    }
    _localPath = localPath;
    emit localPathChanged();
    updateData();
}

// Brings the model to its empty state before a load. The reset also invalidates every persistent
// index, so entries left in _shareIdIndexHash no longer lead to a row, and slotAddShare gives such
// an id a new one.
void ShareModel::resetData()
{
    beginResetModel();
    _synchronizationFolder.clear();
    _sharePath.clear();
    _maxSharingPermissions = {};
    _privateLinkUrl.clear();
    // Destroying the manager cuts its signal connections, so an answer it was still waiting for
    // cannot put the previous item's shares into this list.
    _manager.reset();
    _shares.clear();
    _sharees.clear();
    _fetchOngoing = false;
    _hasInitialShareFetchCompleted = false;
    _displayShareOwner = false;
    _sharedWithMeExpires = false;
    _shareOwnerDisplayName.clear();
    _shareOwnerAvatar.clear();
    _sharedWithMeRemainingTimeString.clear();
    _duplicateDisplayNameShareIndices.clear();
    emit sharePermissionsChanged();
    emit fetchOngoingChanged();
    emit hasInitialShareFetchCompletedChanged();
    emit shareesChanged();
    emit displayShareOwnerChanged();
    emit shareOwnerDisplayNameChanged();
    emit shareOwnerAvatarChanged();
    emit sharedWithMeExpiresChanged();
    emit sharedWithMeRemainingTimeStringChanged();
    endResetModel();
}

// Searches the current folder list by path each time instead of keeping a SyncFolderRef, so a
// folder that has gone since the load yields nothing.
std::optional<SyncFolderRef> ShareModel::synchronizationFolder() const
{
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    if (!lookup || _synchronizationFolder.isEmpty()) {
        return std::nullopt;
    }
    const auto folders = lookup->folders();
    for (const SyncFolderRef &folder : folders) {
        if (folder.cleanPath == _synchronizationFolder) {
            return folder;
        }
    }
    return std::nullopt;
}

void ShareModel::updateData()
{
    resetData();
    // Raised before the early returns, so that clearing the path or losing the account also makes
    // the answers still under way outdated.
    ++_loadGeneration;

    const AccountPtr acc = account();
    if (_localPath.isEmpty() || !acc) {
        qCWarning(lcShareModel) << "Not updating share model data. Local path is:" << _localPath << "Is account state null:" << !_accountState;
        return;
    }
    if (!sharingEnabled()) {
        qCWarning(lcShareModel) << "Server does not support sharing";
        return;
    }
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto folder = lookup ? SyncFolders::folderForPath(lookup->folders(), _localPath) : std::nullopt;
    if (!folder) {
        qCWarning(lcShareModel) << "Could not update share model data for" << _localPath << "no responsible folder found";
        resetData();
        return;
    }
    _synchronizationFolder = folder->cleanPath;
    qCDebug(lcShareModel) << "Updating share model data now.";

    // The extra 1 skips the slash after the folder path, which must come without a trailing one.
    // With the folder "/home/u/Sync" (12 characters), "/home/u/Sync/Docs/a.txt" is cut at 13 to
    // "Docs/a.txt", and a remote path of "/Shared/" makes that "/Shared/Docs/a.txt".
    const QString relativePath = _localPath.mid(folder->cleanPath.size() + 1);
    _sharePath = folder->remotePathTrailingSlash() + relativePath;

    SyncJournalFileRecord record;
    // Resharing is ruled out only if a valid journal record with known permissions says so.
    // Without a journal or a record the load goes on, and the server's answer settles the matter.
    bool resharingAllowed = true;
    if (folder->journal && folder->journal->getFileRecord(relativePath, &record) && record.isValid() && !record._remotePerm.isNull()
        && !record._remotePerm.hasPermission(RemotePermissions::Reshare)) {
        qCInfo(lcShareModel) << "File record says resharing not allowed";
        resharingAllowed = false;
    }
    // With suffix-based virtual files the local name has an ending that the server's name lacks.
    // If the suffix were ".virt", "/Docs/a.txt.virt" would be cut to "/Docs/a.txt"; with the
    // ending left on, the requests below would name a path the server does not know.
    if ((record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload) && folder->vfs
        && folder->vfs->mode() == Vfs::WithSuffix) {
        const QString suffix = folder->vfs->fileSuffix();
        if (!suffix.isEmpty() && _sharePath.endsWith(suffix)) {
            _sharePath.chop(suffix.size());
        }
    }

    // A provisional value taken from the capabilities. slotPropfindReceived replaces it with the
    // server's answer for this item and, if only that makes canShare true, runs initShareManager
    // again.
    _maxSharingPermissions = resharingAllowed ? Share::Permissions(acc->capabilities().shareDefaultPermissions()) : Share::Permissions();
    emit sharePermissionsChanged();

    const bool isDirectory = record._type == ItemTypeDirectory || record._type == ItemTypeVirtualDirectory;
    const bool encrypted = record.isE2eEncrypted();
    // An encrypted folder without a mangled name is taken as the top-level one; with a mangled
    // name it lies inside another encrypted folder.
    if (isDirectory) {
        _sharedItemType = !encrypted ? SharedItemType::SharedItemTypeFolder
            : record._e2eMangledName.isEmpty() ? SharedItemType::SharedItemTypeEncryptedTopLevelFolder
                                                : SharedItemType::SharedItemTypeEncryptedFolder;
    } else {
        _sharedItemType = encrypted ? SharedItemType::SharedItemTypeEncryptedFile : SharedItemType::SharedItemTypeFile;
    }
    // Among encrypted items, only a top-level folder whose status has reached
    // EncryptedMigratedV2_0 stays shareable. Items that are not encrypted are never marked
    // disabled here.
    const bool shareDisabled = encrypted
        && !(_sharedItemType == SharedItemType::SharedItemTypeEncryptedTopLevelFolder
            && record._e2eEncryptionStatus >= EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0);
    if (shareDisabled != _isShareDisabledEncryptedFolder) {
        _isShareDisabledEncryptedFolder = shareDisabled;
        emit isShareDisabledEncryptedFolderChanged();
    }

    // Builds a share that exists only in this model, with the account itself as owner. The shares
    // are made anew on each load because they carry the account and path. They become rows later:
    // the placeholders through handleLinkShare, the internal link once its address is known.
    const auto special = [&](const QString &id, Share::ShareType type) {
        return SharePtr::create(acc, id, acc->id(), acc->id(), acc->davDisplayName(), _sharePath, type, false,
            Share::Permissions(Share::SharePermissionDefault));
    };
    _placeholderLinkShare = special(placeholderLinkShareId, Share::TypePlaceholderLink);
    _internalLinkShare = special(internalLinkShareId, Share::TypeInternalLink);
    _secureFileDropPlaceholderLinkShare = special(secureFileDropPlaceholderLinkShareId, Share::TypeSecureFileDropPlaceholderLink);

    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    auto *job = new PropfindJob(acc, _sharePath);
    job->setProperties({ocsNamespace + ":share-permissions", fr + "fileid", fr + "privatelink", fr + "owner-id", fr + "owner-display-name"});
    job->setTimeout(propfindTimeoutMs);
    // An answer for an item shown earlier is dropped: its link and permissions are not this item's.
    const quint64 generation = _loadGeneration;
    connect(job, &PropfindJob::result, this, [this, generation](const QVariantMap &result) {
        if (generation == _loadGeneration) {
            slotPropfindReceived(result);
        }
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, generation](QNetworkReply *reply) {
        if (generation != _loadGeneration) {
            return;
        }
        qCWarning(lcShareModel) << "Propfind for" << _sharePath << "failed";
        _fetchOngoing = false;
        emit fetchOngoingChanged();
        emit serverError(reply ? int(reply->error()) : 0, reply ? reply->errorString() : tr("The server did not answer."));
    });
    // Set before start(), so that an outcome reported at once is not overwritten by this value.
    _fetchOngoing = true;
    emit fetchOngoingChanged();
    job->start();

    initShareManager();
}

void ShareModel::initShareManager()
{
    const AccountPtr acc = account();
    if (!acc) {
        return;
    }
    if (!canShare()) {
        qCWarning(lcSharing) << "The file cannot be shared because it does not have sharing permission.";
        return;
    }
    // One load can lead here twice, from updateData and from slotPropfindReceived. The first
    // manager stays, since another would repeat the connections and both fetches.
    if (_manager) {
        return;
    }
    // The manager has the model as QObject parent and is also held by _manager. Deleting it
    // through _manager takes it off the parent's list of children, so it is not deleted twice.
    _manager.reset(new ShareManager(acc, this));
    connect(_manager.data(), &ShareManager::sharesFetched, this, &ShareModel::slotSharesFetched);
    connect(_manager.data(), &ShareManager::sharedWithMeFetched, this, &ShareModel::slotSharedWithMeFetched);
    // The created share is not inserted directly. Fetching again brings it in with the others, and
    // slotAddShare replaces rows whose id is already known instead of doubling them. New link
    // shares, connected next, skip this round trip.
    connect(_manager.data(), &ShareManager::shareCreated, this, [this] {
        if (_manager) {
            _manager->fetchShares(_sharePath);
        }
    });
    connect(_manager.data(), &ShareManager::linkShareCreated, this, [this](const QSharedPointer<LinkShare> &share) { slotAddShare(share); });
    connect(_manager.data(), &ShareManager::linkShareRequiresPassword, this, &ShareModel::requestPasswordForLinkShare);
    connect(_manager.data(), &ShareManager::serverError, this, [this](int code, const QString &message) {
        // A failed first fetch counts as completed too; otherwise an interface waiting for the
        // initial fetch would wait on after an error.
        if (!_hasInitialShareFetchCompleted) {
            _hasInitialShareFetchCompleted = true;
            emit hasInitialShareFetchCompletedChanged();
        }
        qCWarning(lcShareModel) << "Error from server from ShareManager class and initShareManager" << code << message;
        emit serverError(code, message);
    });
    _manager->fetchShares(_sharePath);
    _manager->fetchSharedWithMe(_sharePath);
}

// Takes the share permissions first and the link address second, because setupInternalLinkShare at
// the end adds a row only if the address is known.
void ShareModel::slotPropfindReceived(const QVariantMap &result)
{
    _fetchOngoing = false;
    emit fetchOngoingChanged();

    const QString permissions = result.value(QStringLiteral("share-permissions")).toString();
    // An answer without this property leaves the value from updateData in force.
    if (!permissions.isEmpty()) {
        const bool couldShare = canShare();
        _maxSharingPermissions = Share::Permissions(permissions.toInt());
        emit sharePermissionsChanged();
        qCInfo(lcShareModel) << "Received sharing permissions for" << _sharePath << int(_maxSharingPermissions);
        if (!couldShare && canShare()) {
            qCInfo(lcShareModel) << "Received updated sharing data that says we have permission to share now."
                                 << "Trying to init share manager again.";
            initShareManager();
        }
    }

    const QString link = result.value(QStringLiteral("privatelink")).toString();
    _numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
    // If the server sends no private link, the address is built from the file id. With neither, it
    // stays empty as resetData left it, and no internal link row appears.
    if (!link.isEmpty()) {
        qCInfo(lcShareModel) << "Received private link url for" << _sharePath;
        _privateLinkUrl = link;
    } else if (!_numericFileId.isEmpty()) {
        qCInfo(lcShareModel) << "Received numeric file id for" << _sharePath << _numericFileId;
        _privateLinkUrl = account()->deprecatedPrivateLinkUrl(_numericFileId).toString(QUrl::FullyEncoded);
    }
    setupInternalLinkShare();
}

// Counts whole calendar days: from 3 May to 5 May is 2 and gives "2 days", to 4 May gives "1 day".
// The same day, a past date and an invalid date all give "Today".
QString ShareModel::remainingTimeString(const QDate &today, const QDate &expiry)
{
    const qint64 days = expiry.isValid() ? today.daysTo(expiry) : 0;
    if (days > 1) {
        return tr("%1 days").arg(days);
    }
    if (days == 1) {
        return tr("%1 day").arg(1);
    }
    return tr("Today");
}

void ShareModel::slotSharesFetched(const QList<SharePtr> &shares)
{
    if (!_hasInitialShareFetchCompleted) {
        _hasInitialShareFetchCompleted = true;
        emit hasInitialShareFetchCompletedChanged();
    }
    qCInfo(lcSharing) << "Fetched" << shares.size() << "shares";
    for (const SharePtr &share : shares) {
        // Keeps only shares of files that belong to the account's user; a share of somebody else's
        // file does not become a row.
        if (share && share->account() && share->account()->davUser() == share->uidFileOwner()) {
            slotAddShare(share);
        }
    }
    rebuildDuplicateDisplayNames();
    // Matters most for an empty answer: slotAddShare has not run then, and this call is what
    // brings in the placeholder row.
    handleLinkShare();
}

void ShareModel::slotSharedWithMeFetched(const QList<SharePtr> &shares)
{
    qCInfo(lcSharing) << "Fetched" << shares.size() << "shares that have been shared_with_me";
    for (const SharePtr &share : shares) {
        if (!share || !share->account()) {
            continue;
        }
        const QString user = share->account()->davUser();
        // Entries the user shared out are skipped. Each remaining entry overwrites the owner
        // fields, so the last one in the list decides which owner is shown.
        if (share->uidOwner() == user) {
            continue;
        }
        _displayShareOwner = true;
        emit displayShareOwnerChanged();
        _shareOwnerDisplayName = share->ownerDisplayName();
        emit shareOwnerDisplayNameChanged();
        _shareOwnerAvatar = QStringLiteral("image://avatars/user-id=%1/local-account:%2").arg(share->uidOwner(), share->account()->displayName());
        emit shareOwnerAvatarChanged();
        const auto userShare = share.objectCast<UserGroupShare>();
        // Only a share given directly to this user sets the expiry. A share received through a
        // group still shows its owner, but leaves the expiry fields as they were.
        if (share->shareType() == Share::TypeUser && userShare && share->shareWith() && share->shareWith()->shareWith() == user) {
            _sharedWithMeExpires = userShare->expireDate().isValid();
            emit sharedWithMeExpiresChanged();
            _sharedWithMeRemainingTimeString = remainingTimeString(QDate::currentDate(), userShare->expireDate());
            emit sharedWithMeRemainingTimeStringChanged();
        }
    }
}

// Finds a row through the stored persistent index, which Qt keeps in step when rows above it are
// removed. The share at that row must also still carry the id. If any check fails the result is an
// invalid index, and slotAddShare then treats the share as new.
QModelIndex ShareModel::rowIndexOf(const QString &shareId) const
{
    const QPersistentModelIndex stored = _shareIdIndexHash.value(shareId);
    if (!stored.isValid() || !checkIndex(stored, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const SharePtr share = _shares.value(stored.row());
    return share && share->id() == shareId ? QModelIndex(stored) : QModelIndex();
}

void ShareModel::slotRemoveShareWithId(const QString &shareId)
{
    if (_shares.isEmpty() || shareId.isEmpty() || !_shareIdIndexHash.contains(shareId)) {
        return;
    }
    _shareIdRecentlySetPasswords.remove(shareId);
    // Taken out of the hash before the check, so that an entry whose index is dead disappears as
    // well.
    const QPersistentModelIndex stored = _shareIdIndexHash.take(shareId);
    if (!checkIndex(stored, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        qCWarning(lcShareModel) << "Won't remove share with id:" << shareId << ", invalid share index: " << stored;
        return;
    }
    const int row = stored.row();
    const SharePtr share = _shares.at(row);
    slotRemoveSharee(share->shareWith());

    beginRemoveRows({}, row, row);
    _shares.removeAt(row);
    endRemoveRows();

    // The duplicate map is keyed by row, and the rows after the removed one have just moved up, so
    // it has to be rebuilt before names are read from it. handleLinkShare afterwards brings the
    // placeholder back if the last link has gone.
    rebuildDuplicateDisplayNames();
    handleLinkShare();
    emit sharesChanged();
}

void ShareModel::rebuildDuplicateDisplayNames()
{
    // Rows were numbered differently before a removal: compare by share.
    QSet<const Share *> before;
    for (auto it = _duplicateDisplayNameShareIndices.cbegin(); it != _duplicateDisplayNameShareIndices.cend(); ++it) {
        for (const int row : *it.value()) {
            if (const SharePtr share = _shares.value(row)) {
                before.insert(share.data());
            }
        }
    }
    _duplicateDisplayNameShareIndices.clear();
    // The first row with a name collects all later rows with the same text in one set, and every
    // member maps to that set. With the names Alex, Ben, Alex, row 0 finds row 2, so rows 0 and 2
    // share {0, 2} and row 1 gets no entry. Rows already in a group are skipped, and rows without
    // a sharee never join one.
    for (int i = 0; i < _shares.size(); ++i) {
        if (_duplicateDisplayNameShareIndices.contains(i) || !_shares.at(i)->shareWith()) {
            continue;
        }
        const QString text = _shares.at(i)->shareWith()->format();
        auto group = QSharedPointer<QSet<int>>::create();
        for (int j = i + 1; j < _shares.size(); ++j) {
            const ShareePtr other = _shares.at(j)->shareWith();
            if (other && other->format() == text) {
                group->insert(j);
                _duplicateDisplayNameShareIndices.insert(j, group);
            }
        }
        if (!group->isEmpty()) {
            group->insert(i);
            _duplicateDisplayNameShareIndices.insert(i, group);
        }
    }
    for (int row = 0; row < _shares.size(); ++row) {
        const bool now = _duplicateDisplayNameShareIndices.contains(row);
        if (now || before.contains(_shares.at(row).data()) != now) {
            emit dataChanged(index(row), index(row), {Qt::DisplayRole});
        }
    }
}

// ---- special rows ----

void ShareModel::handleLinkShare()
{
    // An encrypted item that is not a supported file drop folder gets no placeholder, matching
    // createNewLinkShare, which refuses a link for it.
    if (!isEncryptedItem()) {
        handlePlaceholderLinkShare();
    } else if (isSecureFileDropSupportedFolder()) {
        handleSecureFileDropLinkShare();
    }
}

void ShareModel::handlePlaceholderLinkShare()
{
    const auto has = [this](Share::ShareType type) {
        return std::any_of(_shares.cbegin(), _shares.cend(), [type](const SharePtr &s) { return s->shareType() == type; });
    };
    const bool link = has(Share::TypeLink);
    const bool placeholder = has(Share::TypePlaceholderLink);
    // Only two states need correcting: with both present the placeholder goes, with neither it
    // comes. slotAddShare and slotRemoveShareWithId call handleLinkShare again, but _shares is
    // already updated by then, so the nested call finds nothing to correct and the recursion ends.
    if (link && placeholder) {
        slotRemoveShareWithId(placeholderLinkShareId);
    } else if (!link && !placeholder && publicLinkSharesEnabled()) {
        slotAddShare(_placeholderLinkShare);
    }
    emit sharesChanged();
}

void ShareModel::handleSecureFileDropLinkShare()
{
    const auto has = [this](Share::ShareType type) {
        return std::any_of(_shares.cbegin(), _shares.cend(), [type](const SharePtr &s) { return s->shareType() == type; });
    };
    const bool link = has(Share::TypeLink);
    const bool placeholder = has(Share::TypeSecureFileDropPlaceholderLink);
    // Works like handlePlaceholderLinkShare, including the way the recursion ends, but with the
    // placeholder for encrypted top-level folders.
    if (link && placeholder) {
        slotRemoveShareWithId(secureFileDropPlaceholderLinkShareId);
    } else if (!link && !placeholder) {
        slotAddShare(_secureFileDropPlaceholderLinkShare);
    }
}

// Appends the row without looking for an earlier one, so it counts on running once per load, after
// resetData has emptied the list. The row gets no entry in _shareIdIndexHash, so updates and
// removals by id pass it by.
void ShareModel::setupInternalLinkShare()
{
    if (!account() || _localPath.isEmpty() || _privateLinkUrl.isEmpty() || isEncryptedItem() || !_internalLinkShare) {
        return;
    }
    const int row = int(_shares.size());
    beginInsertRows({}, row, row);
    _shares.append(_internalLinkShare);
    endInsertRows();
    emit internalLinkReady();
}

// ---- creating and deleting ----

SharePtr ShareModel::shareFromVariant(const QVariant &value)
{
    // Anything that holds no share gives null. The callers hand that to methods that do nothing
    // for a null share, so an unsuitable value from QML has no effect.
    if (value.metaType() == QMetaType::fromType<SharePtr>()) {
        return value.value<SharePtr>();
    }
    if (value.canConvert<SharePtr>()) {
        return value.value<SharePtr>();
    }
    return {};
}

// The one entry point for shares that are tracked by id. It puts the share in its row, records the
// row's index and connects the share's signals, whose handlers look the row up again by id because
// row numbers shift.
void ShareModel::slotAddShare(const SharePtr &share)
{
    if (!share) {
        return;
    }
    // Copied because the handlers below capture it. Capturing the share pointer instead would let
    // the share's own connections keep it alive.
    const QString id = share->id();
    const QModelIndex existing = rowIndexOf(id);
    QPersistentModelIndex stored;
    // A known id, as after a refetch, replaces the share in its row. Its sharee was listed when
    // the row was created and is not added a second time.
    if (existing.isValid()) {
        _shares[existing.row()] = share;
        emit dataChanged(existing, existing);
        stored = existing;
    } else {
        // Also for an id whose stored index went with a reset: the share gets a row again.
        const int row = int(_shares.size());
        beginInsertRows({}, row, row);
        _shares.append(share);
        endInsertRows();
        slotAddSharee(share->shareWith());
        // index() checks the row against rowCount, so it returns a valid index only after the
        // append.
        stored = index(row);
    }
    _shareIdIndexHash.insert(id, stored);

    connect(share.data(), &Share::serverError, this, [this, id](int code, const QString &message) {
        qCWarning(lcShareModel) << "Error from server from Share class" << code << message;
        // The change that failed is over: its controls work again.
        if (_sharePermissionChangeInProgress && _sharePermissionChangeShareId == id) {
            setSharePermissionChangeInProgress(id, false);
        }
        if (_hideDownloadEnabledChangeInProgress && _hideDownloadChangeShareId == id) {
            setHideDownloadEnabledChangeInProgress(id, false);
        }
        emit serverError(code, message);
    });
    connect(share.data(), &Share::passwordSetError, this, [this, id](int code, const QString &message) {
        // Forgotten before the row is refreshed, so that PasswordRole does not hand out a password
        // that was never set.
        _shareIdRecentlySetPasswords.remove(id);
        slotSharePasswordSet(id);
        emit passwordSetError(id, code, message);
    });
    connect(share.data(), &Share::shareDeleted, this, [this, id] { slotRemoveShareWithId(id); });
    connect(share.data(), &Share::permissionsSet, this, [this, id] { slotSharePermissionsSet(id); });
    connect(share.data(), &Share::passwordSet, this, [this, id] { slotSharePasswordSet(id); });
    if (const auto link = share.objectCast<LinkShare>()) {
        connect(link.data(), &LinkShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(link.data(), &LinkShare::labelSet, this, [this, id] { slotShareLabelSet(id); });
        connect(link.data(), &LinkShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
        connect(link.data(), &Share::hideDownloadSet, this, [this, id] { slotHideDownloadSet(id); });
    } else if (const auto userGroup = share.objectCast<UserGroupShare>()) {
        connect(userGroup.data(), &UserGroupShare::noteSet, this, [this, id] { slotShareNoteSet(id); });
        connect(userGroup.data(), &UserGroupShare::expireDateSet, this, [this, id] { slotShareExpireDateSet(id); });
    }

    handleLinkShare();
    emit sharesChanged();
}

// Shared by the two places that generate passwords. Code 0 marks an error that did not come from
// the server.
void ShareModel::reportPasswordFailure()
{
    qCWarning(lcShareModel) << "No share password could be generated: the random source failed";
    emit serverError(0, tr("Could not generate a secure password. Please enter one yourself."));
}

void ShareModel::createNewLinkShare()
{
    // An encrypted item can have a link only as a secure file drop on a supported top-level
    // folder.
    if (isEncryptedItem() && !isSecureFileDropSupportedFolder()) {
        qCWarning(lcShareModel) << "Attempt to create a link share for non-root encrypted folder or a file.";
        return;
    }
    if (!_manager) {
        return;
    }
    QString password;
    if (hasValidCapabilities() && account()->capabilities().sharePublicLinkAskOptionalPassword()) {
        password = generatePassword();
        if (password.isEmpty()) {
            // A link without the password the server asks for is not made.
            reportPasswordFailure();
            return;
        }
    }
    // The same check as in handleLinkShare, so the kind of link created matches the placeholder
    // that was offered.
    if (isSecureFileDropSupportedFolder()) {
        _manager->createSecureFileDropLinkShare(_sharePath, QString(), password);
    } else {
        _manager->createLinkShare(_sharePath, QString(), password);
    }
}

// Sends the caller's password unchanged; unlike createNewLinkShare, it generates nothing.
void ShareModel::createNewLinkShareWithPassword(const QString &password) const
{
    if (_manager) {
        _manager->createLinkShare(_sharePath, QString(), password);
    }
}

void ShareModel::createNewUserGroupShare(const ShareePtr &sharee)
{
    if (!sharee || !_manager) {
        return;
    }
    qCInfo(lcShareModel) << "Creating new user/group share for sharee: " << sharee->format();
    // Nothing is created on this path. The share comes about only when
    // createNewUserGroupShareWithPassword is called with the password that was asked for.
    if (sharee->type() == Sharee::Email && hasValidCapabilities() && account()->capabilities().shareEmailPasswordEnforced()) {
        emit requestPasswordForEmailSharee(sharee);
        return;
    }
    // In an encrypted folder the sharee has to enter the folder's metadata before the share
    // exists, which createE2eeShareJob takes care of. The local folder is looked up first, and
    // without one no request is sent.
    if (isSecureFileDropSupportedFolder()) {
        if (!synchronizationFolder()) {
            qCWarning(lcShareModel) << "Could not share an E2EE folder" << _localPath << "no responsible folder found";
            return;
        }
        _manager->createE2eeShareJob(_sharePath, sharee, _maxSharingPermissions, QString());
        return;
    }
    // The cast relies on Sharee and Share using the same number for the same kind of recipient.
    // The permissions passed are the most this item allows.
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(), _maxSharingPermissions, QString());
}

void ShareModel::createNewUserGroupShareFromQml(const QVariant &sharee)
{
    createNewUserGroupShare(sharee.value<ShareePtr>());
}

void ShareModel::createNewUserGroupShareWithPassword(const ShareePtr &sharee, const QString &password) const
{
    if (!sharee || !_manager) {
        return;
    }
    _manager->createShare(_sharePath, Share::ShareType(sharee->type()), sharee->shareWith(), _maxSharingPermissions, password);
}

void ShareModel::createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password) const
{
    createNewUserGroupShareWithPassword(sharee.value<ShareePtr>(), password);
}

void ShareModel::deleteShare(const SharePtr &share)
{
    if (!share) {
        return;
    }
    const Share::ShareType type = share->shareType();
    // On an encrypted item, recipients of these types leave the folder's metadata before the share
    // is deleted. Other shares, links among them, are deleted directly.
    const bool inMetadata = type == Share::TypeUser || type == Share::TypeGroup || type == Share::TypeEmail || type == Share::TypeRemote
        || type == Share::TypeRoom;
    if (isEncryptedItem() && inMetadata) {
        slotDeleteE2EeShare(share);
        return;
    }
    share->deleteShare();
}

void ShareModel::deleteShareFromQml(const QVariant &share)
{
    deleteShare(shareFromVariant(share));
}

// Works in two steps: a job removes the recipient from the folder's metadata, and only its success
// deletes the share. The method is const while the signals are not, hence the casts.
void ShareModel::slotDeleteE2EeShare(const SharePtr &share) const
{
    const AccountPtr acc = account();
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto holding = lookup && acc ? SyncFolders::foldersHolding(lookup->folders(), acc, share->path()) : QList<SyncFolderRef>();
    // The manager is needed as parent of the job below. Without it, or without a local folder that
    // holds the path, the share stays and a 404 is reported.
    if (holding.isEmpty() || !_manager) {
        emit const_cast<ShareModel *>(this)->serverError(404, tr("Could not find local folder for %1").arg(share->path()));
        return;
    }
    const SyncFolderRef &folder = holding.last();
    const QString recipient = share->shareWith() ? share->shareWith()->shareWith() : QString();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(acc, folder.journal, folder.remotePath, UpdateE2eeFolderUsersMetadataJob::Remove,
        share->path(), recipient, QString(), QSslCertificate());
    // Ties an unfinished job to the manager's life: when resetData destroys the manager, the job
    // goes with it.
    job->setParent(_manager.data());
    auto *self = const_cast<ShareModel *>(this);
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, self, [self, share](int code, const QString &message) {
        // Deleting the share first could leave a recipient in the metadata with no share to remove
        // it by. On any code but 200 the share therefore stays and the error is passed on. The
        // captured pointer keeps the share alive until the job has finished.
        if (code == 200) {
            share->deleteShare();
            return;
        }
        qCWarning(lcShareModel) << "Could not remove share from E2EE folder's metadata!";
        emit self->serverError(code, message);
    });
    job->start(false);
}

// ---- passwords ----

namespace {
    ShareModel::RandomBytes &randomSource()
    {
        // One source for all models, created on first use.
        static ShareModel::RandomBytes source = [](int size) { return EncryptionHelper::generateRandom(size); };
        return source;
    }
}

void ShareModel::setRandomSource(RandomBytes randomBytes)
{
    // An empty function brings back the default generator; storing it as it is would make every
    // later generation fail.
    randomSource() = randomBytes ? std::move(randomBytes) : [](int size) { return EncryptionHelper::generateRandom(size); };
}

QString ShareModel::generatePassword()
{
    return generatePassword(randomSource());
}

// Draws generatedPasswordLength printable characters, then adds one from each class that is still
// missing. An empty result means the source failed, and callers must not use it as a password.
QString ShareModel::generatePassword(const RandomBytes &randomBytes)
{
    constexpr int printableFirst = 33; // "!"
    constexpr int printableCount = 94; // "!" to "~"
    // 94 * (256 / 94) is 188, so bytes 0 to 187 give each character exactly two byte values and
    // 188 to 255 are drawn again. Byte 187 becomes 33 + 93 = 126, which is "~".
    constexpr int acceptedBelow = printableCount * (256 / printableCount); // rejection keeps every character equally likely

    UniformDraws draws(randomBytes);
    QString password;
    while (password.size() < generatedPasswordLength) {
        const auto byte = draws.nextByte();
        if (!byte) {
            return {};
        }
        if (*byte < acceptedBelow) {
            password.append(QChar(printableFirst + *byte % printableCount));
        }
    }
    // A missing class is made up by inserting, not by replacing, since a replacement could remove
    // the only member of another class. The password can therefore end up longer than
    // generatedPasswordLength.
    for (const QString &characters : passwordCharacterClasses()) {
        if (containsAnyOf(password, characters)) {
            continue;
        }
        // The position is below the current length, so the new character lands in front of an
        // existing one and never at the very end. Both draws must succeed, or the whole password
        // is given up.
        const auto position = draws.below(quint32(password.size()));
        const auto choice = position ? draws.below(quint32(characters.size())) : std::nullopt;
        if (!choice) {
            return {};
        }
        password.insert(qsizetype(*position), characters.at(qsizetype(*choice)));
    }
    return password;
}

// ---- editing ----

void ShareModel::toggleShareAllowEditing(const SharePtr &share, bool enable)
{
    // One permission change at a time for the whole model. A second one would be computed from
    // permissions that the first is about to replace.
    if (!share || _sharePermissionChangeInProgress) {
        return;
    }
    Share::Permissions permissions = share->permissions();
    permissions.setFlag(Share::SharePermissionUpdate, enable);
    // Raised before the request, so that an answer arriving at once finds the flag to clear.
    // slotSharePermissionsSet lowers it on success, the serverError handler in slotAddShare on
    // failure.
    setSharePermissionChangeInProgress(share->id(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowEditingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowEditing(shareFromVariant(share), enable);
}

void ShareModel::toggleShareAllowResharing(const SharePtr &share, bool enable)
{
    if (!share || _sharePermissionChangeInProgress) {
        return;
    }
    // Starts from the current set and changes one bit, so the editing permissions stay as they
    // are.
    Share::Permissions permissions = share->permissions();
    permissions.setFlag(Share::SharePermissionShare, enable);
    setSharePermissionChangeInProgress(share->id(), true);
    share->setPermissions(permissions);
}

void ShareModel::toggleShareAllowResharingFromQml(const QVariant &share, bool enable)
{
    toggleShareAllowResharing(shareFromVariant(share), enable);
}

void ShareModel::changePermissionModeFromQml(const QVariant &shareValue, SharePermissionsMode permissionMode)
{
    const SharePtr share = shareFromVariant(shareValue);
    if (!share || _sharePermissionChangeInProgress) {
        return;
    }
    const QPersistentModelIndex stored = _shareIdIndexHash.value(share->id());
    if (!checkIndex(stored, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        qCWarning(lcShareModel) << "Can't change permission mode for:" << share->id() << ", invalid share index: " << stored;
        return;
    }
    // Asking for the current mode sends nothing, so no answer would come to lower the progress
    // flag. This return has to stay ahead of raising it.
    if (stored.data(CurrentPermissionModeRole).toInt() == int(permissionMode)) {
        return;
    }
    setSharePermissionChangeInProgress(share->id(), true);
    share->setPermissions(permissionsForMode(permissionMode));
}

void ShareModel::toggleHideDownloadFromQml(const QVariant &shareValue, bool enable)
{
    const SharePtr share = shareFromVariant(shareValue);
    if (!share || _hideDownloadEnabledChangeInProgress) {
        return;
    }
    // The flag is raised only once the cast has succeeded. For any other share type no request
    // follows, and nothing would lower it again.
    if (const auto link = share.objectCast<LinkShare>()) {
        setHideDownloadEnabledChangeInProgress(share->id(), true);
        link->setHideDownload(enable);
    }
}

void ShareModel::toggleSharePasswordProtect(const SharePtr &share, bool enable)
{
    if (!share) {
        return;
    }
    if (!enable) {
        // An empty password is how protection is switched off, which is why the generated one
        // below must not be empty.
        share->setPassword(QString());
        return;
    }
    const QString password = generatePassword();
    if (password.isEmpty()) {
        // Never an empty password in place of a protected one.
        reportPasswordFailure();
        // Nothing has changed, but announcing the row lets a switch already flipped in the view
        // return to the share's real state.
        slotSharePasswordSet(share->id());
        return;
    }
    // Remembered before the request, so that PasswordRole can supply it when passwordSet refreshes
    // the row. The passwordSetError handler removes it again.
    _shareIdRecentlySetPasswords.insert(share->id(), password);
    share->setPassword(password);
}

void ShareModel::toggleSharePasswordProtectFromQml(const QVariant &share, bool enable)
{
    toggleSharePasswordProtect(shareFromVariant(share), enable);
}

void ShareModel::setSharePassword(const SharePtr &share, const QString &password)
{
    if (!share) {
        return;
    }
    _shareIdRecentlySetPasswords.insert(share->id(), password);
    share->setPassword(password);
}

void ShareModel::setSharePasswordFromQml(const QVariant &share, const QString &password)
{
    setSharePassword(shareFromVariant(share), password);
}

namespace {
    // Link shares and user or group shares each have their own setter, with no common one used
    // here. An invalid date stands for no expiry, and a share of any other type is left alone.
    void setExpireDateOf(const SharePtr &share, const QDate &date)
    {
        if (const auto link = share.objectCast<LinkShare>()) {
            link->setExpireDate(date);
        } else if (const auto userGroup = share.objectCast<UserGroupShare>()) {
            userGroup->setExpireDate(date);
        }
    }
}

void ShareModel::toggleShareExpirationDate(const SharePtr &share, bool enable) const
{
    if (share) {
        // Enabling starts with tomorrow, so on 31 May the date becomes 1 June. Disabling passes
        // the invalid date.
        setExpireDateOf(share, enable ? QDate::currentDate().addDays(1) : QDate());
    }
}

void ShareModel::toggleShareExpirationDateFromQml(const QVariant &share, bool enable) const
{
    toggleShareExpirationDate(shareFromVariant(share), enable);
}

void ShareModel::setShareExpireDate(const SharePtr &share, qint64 milliseconds) const
{
    if (share) {
        // Read as UTC to match the midnight UTC that ExpireDateRole gives out. 86400000 is 2
        // January 1970; read in a zone five hours behind UTC it would be the evening of 1 January,
        // and the date would slip by a day.
        setExpireDateOf(share, QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).date());
    }
}

void ShareModel::setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds) const
{
    setShareExpireDate(shareFromVariant(share), milliseconds.toLongLong());
}

void ShareModel::setShareNote(const SharePtr &share, const QString &note) const
{
    // A null share needs no check of its own, since casting it gives null in both branches.
    if (const auto link = share.objectCast<LinkShare>()) {
        link->setNote(note);
    } else if (const auto userGroup = share.objectCast<UserGroupShare>()) {
        userGroup->setNote(note);
    }
}

void ShareModel::setShareNoteFromQml(const QVariant &share, const QString &note) const
{
    setShareNote(shareFromVariant(share), note);
}

void ShareModel::setLinkShareLabel(const QSharedPointer<LinkShare> &linkShare, const QString &label) const
{
    if (linkShare) {
        linkShare->setLabel(label);
    }
}

void ShareModel::setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label) const
{
    setLinkShareLabel(shareFromVariant(linkShare).objectCast<LinkShare>(), label);
}

void ShareModel::setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress)
{
    // A repeated call with the same value ends here, so views are not notified twice and the id of
    // the running change is not replaced. That id lets the serverError handler lower the flag only
    // for the share whose change failed.
    if (_sharePermissionChangeInProgress == isInProgress) {
        return;
    }
    _sharePermissionChangeInProgress = isInProgress;
    _sharePermissionChangeShareId = isInProgress ? shareId : QString();
    // One flag for the whole model: every row's controls follow it.
    if (!_shares.isEmpty()) {
        emit dataChanged(index(0), index(int(_shares.size()) - 1), {IsSharePermissionsChangeInProgress});
    }
}

void ShareModel::setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress)
{
    if (_hideDownloadEnabledChangeInProgress == isInProgress) {
        return;
    }
    _hideDownloadEnabledChangeInProgress = isInProgress;
    _hideDownloadChangeShareId = isInProgress ? shareId : QString();
    if (!_shares.isEmpty()) {
        emit dataChanged(index(0), index(int(_shares.size()) - 1), {IsHideDownloadEnabledChangeInProgress});
    }
}

// Passes over an id that no longer has a row, for example when a share is removed while an answer
// for it is still under way.
void ShareModel::emitRowChanged(const QString &shareId, const QList<int> &roles)
{
    if (shareId.isEmpty() || !_shareIdIndexHash.contains(shareId)) {
        return;
    }
    const QModelIndex row = rowIndexOf(shareId);
    if (row.isValid()) {
        emit dataChanged(row, row, roles);
    }
}

void ShareModel::slotSharePermissionsSet(const QString &shareId)
{
    // These three roles are all computed from the share's permissions, so they have to be
    // refreshed together.
    emitRowChanged(shareId, {EditingAllowedRole, CurrentPermissionModeRole, ResharingAllowedRole});
    if (_shareIdIndexHash.contains(shareId)) {
        setSharePermissionChangeInProgress(shareId, false);
    }
}

void ShareModel::slotSharePasswordSet(const QString &shareId)
{
    // Both roles depend on isPasswordSet: when protection ends, the remembered password must
    // vanish from the view as well.
    emitRowChanged(shareId, {PasswordProtectEnabledRole, PasswordRole});
}

void ShareModel::slotShareNoteSet(const QString &shareId)
{
    emitRowChanged(shareId, {NoteEnabledRole, NoteRole});
}

void ShareModel::slotHideDownloadSet(const QString &shareId)
{
    emitRowChanged(shareId, {HideDownloadEnabledRole});
    if (_shareIdIndexHash.contains(shareId)) {
        setHideDownloadEnabledChangeInProgress(shareId, false);
    }
}

void ShareModel::slotShareLabelSet(const QString &shareId)
{
    // The label is also part of the display text of a link, so a refresh of the label role alone
    // would leave the old name on screen.
    emitRowChanged(shareId, {Qt::DisplayRole, LinkShareLabelRole});
}

void ShareModel::slotShareExpireDateSet(const QString &shareId)
{
    emitRowChanged(shareId, {ExpireDateEnabledRole, ExpireDateRole});
}

}
