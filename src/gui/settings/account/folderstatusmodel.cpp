/*
 * Presents an account's sync folders as a lazily loaded Qt item tree with check boxes for
 * selective sync. Top-level rows live in _folders; expanding one starts a directory listing whose
 * reply fills _subs, while a one-row label stands in for a slow or failed listing. An index stores
 * a pointer to its parent's entry, so every structural change has to go through the begin/end row
 * or reset calls. Ticking boxes only edits the tree; the apply slots turn it into the journal's
 * black, white and undecided lists, schedule a sync and rebuild the model. Sync signals update the
 * progress of the top-level rows.
 */
#include "gui/settings/account/folderstatusmodel.h"

#include "common/asserts.h"
#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"
#include "libsync/propagation/progressdispatcher.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cmath>
#include <set>

namespace FRW {

Q_LOGGING_CATEGORY(lcFolderStatus, "brimvale.gui.folder.model", QtInfoMsg)

namespace {
    // These names key dynamic properties on the listing job. fetchMore and the gather slots store
    // values there and slotUpdateDirectories reads them back, so the data lives and dies with the
    // job and parallel listings cannot mix.
    constexpr char parentIndexProperty[] = "fr_parentIndex";
    constexpr char permissionMapProperty[] = "fr_permissionMap";
    constexpr char encryptionMapProperty[] = "bv_encryptionMap";

    QByteArray ferrowProperty(const char *name) { return QByteArray(DavNamespaces::ferrow) + ':' + name; }
    QByteArray brimvaleProperty(const char *name) { return QByteArray(DavNamespaces::brimvale) + ':' + name; }

    // Chops at most one slash, and a path without one comes back unchanged. Listing paths and
    // hrefs are brought to this form so that they can serve as equal map keys.
    QString withoutTrailingSlash(QString path)
    {
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        return path;
    }

    // "A/B/" gives "B": without the chop, the section after the last slash would be empty.
    QString lastSegment(const QString &path) { return withoutTrailingSlash(path).section(QLatin1Char('/'), -1); }
}

// Returns an entry to the unlisted state with no child rows. The label and real children never
// share a parent, so just one of the two branches has rows to remove. Each removal is announced
// before the data changes, as Qt requires for views and persistent indexes to stay right.
void FolderStatusModel::SubFolderInfo::resetSubs(FolderStatusModel *model, const QModelIndex &index)
{
    _fetched = false;
    if (_fetchingJob) {
        // Disconnecting comes first so that a reply arriving before the deferred deletion cannot
        // fill the entry again. The _pendingFetches record may stay behind; slotShowFetchProgress
        // ignores it once no job is set.
        QObject::disconnect(_fetchingJob, nullptr, model, nullptr);
        _fetchingJob->deleteLater();
        _fetchingJob.clear();
    }
    if (hasLabel()) {
        model->beginRemoveRows(index, 0, 0);
        _fetchingLabel = false;
        _hasError = false;
        model->endRemoveRows();
    } else if (!_subs.isEmpty()) {
        model->beginRemoveRows(index, 0, int(_subs.size()) - 1);
        _subs.clear();
        model->endRemoveRows();
    }
}

FolderStatusModel::FolderStatusModel(QObject *parent)
    : QAbstractItemModel(parent)
{
}

FolderStatusModel::~FolderStatusModel() = default;

// Rebuilds the whole model for one account, or empties it for null. Listings still running from
// the previous tree need no cancelling here: the reset invalidates their persistent indexes, so
// their replies find no entry and are dropped.
void FolderStatusModel::setAccountState(AccountState *accountState)
{
    if (accountState && accountState->account()->e2e()) {
        // resetFolders runs this method again with the same account, so the connections are
        // unique; otherwise each rebuild would add another call per signal.
        connect(accountState->account()->e2e(), &ClientSideEncryption::initializationFinished, this,
            &FolderStatusModel::e2eInitializationFinished, Qt::UniqueConnection);
    }
    beginResetModel();
    _dirty = false;
    _folders.clear();
    _pendingFetches.clear();
    _accountState = accountState;

    FolderMan *folderMan = FolderMan::instance();
    if (folderMan) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FolderStatusModel::slotFolderSyncStateChange, Qt::UniqueConnection);
        connect(folderMan, &FolderMan::scheduleQueueChanged, this, &FolderStatusModel::slotFolderScheduleQueueChanged, Qt::UniqueConnection);
        for (Folder *folder : folderMan->map()) {
            if (!accountState || folder->accountState() != accountState)
                continue;
            SubFolderInfo info;
            info._name = folder->alias();
            info._path = QStringLiteral("/");
            info._folder = folder;
            // A top-level folder starts as partially checked, which makes slotUpdateDirectories
            // consult the blacklist for its children instead of handing one state down to all of
            // them.
            info._checkState = Qt::PartiallyChecked;
            _folders.append(info);
            connect(folder, &Folder::progressInfo, this, &FolderStatusModel::slotSetProgress, Qt::UniqueConnection);
            connect(folder, &Folder::newBigFolderDiscovered, this, &FolderStatusModel::slotNewBigFolder, Qt::UniqueConnection);
        }
    }
    std::stable_sort(_folders.begin(), _folders.end(), [](const SubFolderInfo &a, const SubFolderInfo &b) {
        return a._folder->shortGuiRemotePathOrAppName().compare(b._folder->shortGuiRemotePathOrAppName(), Qt::CaseInsensitive) < 0;
    });
    // Row numbers are written after sorting, because parent() rebuilds indexes from _pathIdx and
    // would otherwise point at the wrong folder.
    for (int i = 0; i < _folders.size(); ++i)
        _folders[i]._pathIdx = {i};
    endResetModel();
    emit dirtyChanged();

    // Listing starts only after endResetModel, since fetchMore creates persistent indexes and may
    // announce row changes, neither of which is allowed in the middle of a reset.
    for (int i = 0; i < _folders.size(); ++i) {
        const QModelIndex idx = index(i, 0);
        if (canFetchMore(idx))
            fetchMore(idx);
    }
}

void FolderStatusModel::resetFolders()
{
    setAccountState(_accountState);
}

// The internal pointer is the parent's entry and is null for top-level rows. Below a parent, the
// label flag decides between label and subfolder; at top level, the row just past _folders is the
// add button.
FolderStatusModel::RowKind FolderStatusModel::rowKind(const QModelIndex &index) const
{
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer()))
        return parentInfo->hasLabel() ? LabelRow : SubFolderRow;
    return index.row() < _folders.size() ? FolderRow : AddButtonRow;
}

// Returns null for an invalid index, a label row, the add button and a row past the end, so
// callers use this one check to tell real folders from the other rows. The pointer goes into the
// live lists and must not be kept across a reset or relisting.
FolderStatusModel::SubFolderInfo *FolderStatusModel::infoForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return nullptr;
    if (auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer())) {
        if (parentInfo->hasLabel() || index.row() >= parentInfo->_subs.size())
            return nullptr;
        return &parentInfo->_subs[index.row()];
    }
    if (index.row() >= _folders.size())
        return nullptr;
    return const_cast<SubFolderInfo *>(&_folders[index.row()]);
}

// Resolves a path one segment at a time by recursing on the part before the last slash. Only
// children already listed can be found; an unlisted one gives an invalid index.
QModelIndex FolderStatusModel::indexForPath(Folder *folder, const QString &path) const
{
    if (!folder)
        return {};
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    if (slash == -1) {
        const int row = topLevelRowOf(folder);
        if (row < 0)
            return {};
        const QModelIndex folderIndex = index(row, 0);
        if (path.isEmpty())
            return folderIndex;
        const auto &subs = _folders.at(row)._subs;
        for (int i = 0; i < subs.size(); ++i) {
            if (subs.at(i)._name == path)
                return index(i, 0, folderIndex);
        }
        return {};
    }
    const QModelIndex parentIndex = indexForPath(folder, path.left(slash));
    // A trailing slash adds no segment: for "A/B/" the recursion has already resolved "A/B", and
    // that index is the answer. "/" in the same way resolves to the folder row itself.
    if (!parentIndex.isValid() || slash == path.size() - 1)
        return parentIndex;
    const SubFolderInfo *parentInfo = infoForIndex(parentIndex);
    if (!parentInfo)
        return {};
    const QString name = path.mid(slash + 1);
    for (int i = 0; i < parentInfo->_subs.size(); ++i) {
        if (parentInfo->_subs.at(i)._name == name)
            return index(i, 0, parentIndex);
    }
    return {};
}

// Starts at the parent, so the folder's own encryption does not count.
bool FolderStatusModel::isAnyAncestorEncrypted(const QModelIndex &index) const
{
    for (QModelIndex p = parent(index); p.isValid(); p = parent(p)) {
        if (const SubFolderInfo *info = infoForIndex(p); info && info->_isEncrypted)
            return true;
    }
    return false;
}

// Drops the current children and lists them again. fetchMore returns early when an entry is
// already fetched or has a job, so the reset has to come first. It also clears an earlier error.
void FolderStatusModel::resetAndFetch(const QModelIndex &idx)
{
    SubFolderInfo *info = infoForIndex(idx);
    if (!info)
        return;
    info->resetSubs(this, idx);
    fetchMore(idx);
}

int FolderStatusModel::topLevelRowOf(const Folder *folder) const
{
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == folder)
            return i;
    }
    return -1;
}

// Every index carries its parent's entry as internal pointer, null at top level. rowKind,
// infoForIndex and parent() all rely on this convention.
QModelIndex FolderStatusModel::index(int row, int column, const QModelIndex &parent) const
{
    // The row is not checked against _folders here, because the add button sits one past its end.
    if (!parent.isValid())
        return createIndex(row, column, nullptr);
    if (auto *grandParent = static_cast<SubFolderInfo *>(parent.internalPointer())) {
        if (grandParent->hasLabel() || parent.row() >= grandParent->_subs.size())
            return {};
        SubFolderInfo *info = &grandParent->_subs[parent.row()];
        // A label row has no element in _subs, so the range check applies only when no label is
        // shown.
        if (!info->hasLabel() && row >= info->_subs.size())
            return {};
        return createIndex(row, column, info);
    }
    if (parent.row() < _folders.size())
        return createIndex(row, column, const_cast<SubFolderInfo *>(&_folders[parent.row()]));
    return {};
}

// The pointer in the child already is the parent's entry; what has to be found is the parent's row
// and the pointer to the grandparent. Both come from the parent's _pathIdx, which lists the row
// numbers from the top level down.
QModelIndex FolderStatusModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const auto *info = static_cast<SubFolderInfo *>(child.internalPointer());
    if (!info)
        return {};
    const QList<int> &pathIdx = info->_pathIdx;
    if (pathIdx.isEmpty() || pathIdx.at(0) >= _folders.size()) {
        qCCritical(lcFolderStatus) << "pathIdx.at(0) < _folders.count()";
        return {};
    }
    if (pathIdx.size() == 1)
        return createIndex(pathIdx.at(0), 0, nullptr);
    // The walk stops one level short of the end. For a parent with _pathIdx {2, 0, 3} it goes from
    // _folders[2] to its child 0, and the result is row 3 with that child as internal pointer.
    const SubFolderInfo *walk = &_folders.at(pathIdx.at(0));
    for (int i = 1; i < pathIdx.size() - 1; ++i) {
        if (pathIdx.at(i) >= walk->_subs.size()) {
            qCCritical(lcFolderStatus) << "pathIdx.at(i) < info->_subs.count()";
            return {};
        }
        walk = &walk->_subs.at(pathIdx.at(i));
    }
    return createIndex(pathIdx.last(), 0, const_cast<SubFolderInfo *>(walk));
}

int FolderStatusModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        // The extra row is the add button. It is left out when the theme allows a single sync
        // folder and one is already set up.
        if (Theme::instance()->singleSyncFolder() && !_folders.isEmpty())
            return int(_folders.size());
        return int(_folders.size()) + 1;
    }
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return 0;
    return info->hasLabel() ? 1 : int(info->_subs.size());
}

int FolderStatusModel::columnCount(const QModelIndex &) const
{
    return 1;
}

// An unlisted folder claims to have children so that the view offers to expand it, which is what
// triggers fetchMore. Once listed, the answer is the real one.
bool FolderStatusModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return true;
    const SubFolderInfo *info = infoForIndex(parent);
    if (!info)
        return false;
    return !info->_fetched || !info->_subs.isEmpty();
}

Qt::ItemFlags FolderStatusModel::flags(const QModelIndex &index) const
{
    if (!_accountState)
        return Qt::NoItemFlags;
    const bool supportsSelectiveSync = [&] {
        const SubFolderInfo *info = infoForIndex(index);
        return info && info->_folder && info->_folder->supportsSelectiveSync();
    }();
    switch (rowKind(index)) {
    case FolderRow:
        return Qt::ItemIsEnabled;
    case SubFolderRow: {
        if (!supportsSelectiveSync)
            return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        const SubFolderInfo *info = infoForIndex(index);
        // Without client-side encryption on the account, an encrypted folder loses the enabled
        // flag, so its box is visible but cannot be changed by the user.
        if (info && info->_isEncrypted && !_accountState->account()->capabilities().clientSideEncryptionAvailable())
            return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
        return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled;
    }
    case AddButtonRow:
        return _accountState->isConnected() ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::ItemNeverHasChildren;
    case LabelRow:
        return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    }
    return Qt::NoItemFlags;
}

QVariant FolderStatusModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role == Qt::EditRole)
        return {};
    switch (rowKind(index)) {
    case AddButtonRow:
        if (role == IsAddButtonRole)
            return true;
        if (role == Qt::ToolTipRole) {
            return _accountState && _accountState->isConnected() ? tr("Click this button to add a folder to synchronize.")
                                                                 : tr("You need to be connected to add a folder");
        }
        return {};
    case LabelRow: {
        if (role != Qt::DisplayRole)
            return {};
        const auto *parentInfo = static_cast<SubFolderInfo *>(index.internalPointer());
        if (parentInfo->_hasError)
            return QString(tr("Error while loading the list of folders from the server.") + QLatin1Char('\n') + parentInfo->_lastError);
        return tr("Fetching folder list from server …");
    }
    case SubFolderRow:
        if (const SubFolderInfo *info = infoForIndex(index))
            return subFolderRowData(index, *info, role);
        return {};
    case FolderRow:
        if (const SubFolderInfo *info = infoForIndex(index))
            return folderRowData(*info, role);
        return {};
    }
    return {};
}

QVariant FolderStatusModel::subFolderRowData(const QModelIndex &index, const SubFolderInfo &info, int role) const
{
    const bool unchecked = info._checkState == Qt::Unchecked;
    const QString nameWithSize = info._size < 0 ? info._name : tr("%1 (%2)").arg(info._name, Utility::octetsToString(info._size));
    switch (role) {
    case Qt::DisplayRole: {
        // The text is shown on the topmost encrypted folder only; below an encrypted parent it
        // would repeat on every row. An unchecked folder is not synced, so it gets no warning.
        if (info._cannotDecrypt && !unchecked) {
            const SubFolderInfo *parentInfo = infoForIndex(parent(index));
            if (!parentInfo || !parentInfo->_isEncrypted)
                return QString(nameWithSize + QStringLiteral(" - ") + tr("Could not decrypt!"));
        }
        return nameWithSize;
    }
    case Qt::DecorationRole:
        if (info._cannotDecrypt && !unchecked)
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        if (info._isEncrypted)
            return QIcon(QStringLiteral(":/client/theme/lock-https.svg"));
        // An unencrypted folder with content inside an encrypted tree gets the broken lock.
        // Earlier tests have already dealt with folders that are encrypted themselves.
        if (info._size > 0 && isAnyAncestorEncrypted(index))
            return QIcon(QStringLiteral(":/client/theme/lock-broken.svg"));
        return _iconProvider.icon(info._isMounted ? QFileIconProvider::Network : QFileIconProvider::Folder);
    case Qt::ToolTipRole:
        // The tooltip is rich text, so the name is escaped; otherwise a folder called "<b>" would
        // be read as markup.
        return QString(QStringLiteral("<qt>") + Utility::escape(nameWithSize) + QStringLiteral("</qt>"));
    case Qt::ForegroundRole:
        if (info._isUndecided || (info._cannotDecrypt && !unchecked))
            return QColor(Qt::red);
        return {};
    case Qt::CheckStateRole:
        if (info._folder && info._folder->supportsSelectiveSync())
            return int(info._checkState);
        return {};
    case FileIdRole:
        return info._fileId;
    case LocalPathRole:
        if (!info._folder)
            return {};
        return QString(info._folder->path() + info._path);
    }
    return {};
}

QVariant FolderStatusModel::folderRowData(const SubFolderInfo &info, int role) const
{
    Folder *f = info._folder;
    if (!f)
        return {};
    const bool connected = _accountState && _accountState->isConnected();
    const SyncResult result = f->syncResult();
    switch (role) {
    case Qt::ToolTipRole:
        if (info._progress.isNull()) {
            const QString headline = connected ? Theme::instance()->statusHeaderText(result.status()) : tr("Signed out");
            return QString(headline + QLatin1Char('\n') + f->path());
        }
        return info._progress._overallText;
    case AliasRole:
        return f->alias();
    case TitleRole:
        return f->shortGuiRemotePathOrAppName();
    case LocalPathRole:
        return f->shortGuiLocalPath();
    case RemotePathRole:
        return f->remotePath();
    case ConflictMessagesRole:
        if (result.hasUnresolvedConflicts())
            return QStringList{tr("There are unresolved conflicts. Click for details.")};
        return QStringList();
    case ErrorMessagesRole: {
        QStringList errors = result.errorStrings();
        if (!result.untrackedChangesWarning().isEmpty())
            errors.append(result.untrackedChangesWarning());
        // Multi-line reasons are split so that each line becomes its own entry in the list of
        // errors.
        if (const auto unsupported = FolderMan::unsupportedConfiguration(f->path()); !unsupported)
            errors += unsupported.error().split(QLatin1Char('\n'));
        return errors;
    }
    case InfoMessagesRole:
        if (f->virtualFilesEnabled() && f->vfs().mode() != Vfs::WindowsCfApi)
            return QStringList{tr("Virtual file support is enabled.")};
        return QStringList();
    case SyncPausedRole:
        return f->syncPaused();
    case StatusIconRole: {
        SyncResult::Status status = result.status();
        // The order sets the priority: a lost connection hides a pause, and a pause hides the
        // result of the last sync. Only then are undefined and preparing shown as running, and a
        // Problem result shown as success unless it needs attention.
        if (!connected) {
            status = SyncResult::SetupError;
        } else if (f->syncPaused()) {
            status = SyncResult::Paused;
        } else if (status == SyncResult::Undefined || status == SyncResult::SyncPrepare) {
            status = SyncResult::SyncRunning;
        } else if (status == SyncResult::Success || status == SyncResult::Problem) {
            status = result.needsAttention() ? SyncResult::Problem : SyncResult::Success;
        }
        return GuiTheme::instance()->folderStateIcon(status);
    }
    case AccountConnectedRole:
        return connected;
    case OverallPercentRole:
        return info._progress._overallPercent;
    case OverallProgressTextRole:
        return info._progress._overallText;
    case ItemProgressTextRole:
        return info._progress._itemText;
    case SyncDescriptionRole:
        return f->virtualFilesEnabled() ? tr("Synchronizing virtual files in local folder") : tr("Synchronizing files in local folder");
    case NeedsAccessGrantRole:
        return false;
    }
    return {};
}

// Applies a check state and keeps the tree consistent by calling itself on the parent and the
// children. The invariant is that a checked or unchecked folder passes its state to all listed
// children, and a mixed one is partially checked.
bool FolderStatusModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole)
        return QAbstractItemModel::setData(index, value, role);
    SubFolderInfo *info = infoForIndex(index);
    if (!info)
        return false;
    const auto state = static_cast<Qt::CheckState>(value.toInt());
    if (state != info->_checkState) {
        // The new state is stored before any recursion. Nested calls compare against it, which is
        // what stops parent and child from calling each other without end.
        info->_checkState = state;
        const QModelIndex parentIndex = parent(index);
        const SubFolderInfo *parentInfo = infoForIndex(parentIndex);
        if (state == Qt::Checked) {
            if (parentInfo && parentInfo->_checkState != Qt::Checked) {
                // With siblings A checked and B unchecked under a partial parent, ticking B makes
                // all of them checked and lifts the parent to checked. Had a third sibling still
                // been unchecked, the parent would stay partial.
                const bool allChecked = std::all_of(parentInfo->_subs.cbegin(), parentInfo->_subs.cend(),
                    [](const SubFolderInfo &sub) { return sub._checkState == Qt::Checked; });
                if (allChecked)
                    setData(parentIndex, Qt::Checked, Qt::CheckStateRole);
                else if (parentInfo->_checkState == Qt::Unchecked)
                    setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            }
            for (int i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs.at(i)._checkState != Qt::Checked)
                    setData(this->index(i, 0, index), Qt::Checked, Qt::CheckStateRole);
            }
        } else if (state == Qt::Unchecked) {
            // A checked parent falls back to partial, not to unchecked, even when its last checked
            // child is cleared. When the change came from the parent itself, its state is already
            // unchecked and this step is skipped.
            if (parentInfo && parentInfo->_checkState == Qt::Checked)
                setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
            for (int i = 0; i < info->_subs.size(); ++i) {
                if (info->_subs.at(i)._checkState != Qt::Unchecked)
                    setData(this->index(i, 0, index), Qt::Unchecked, Qt::CheckStateRole);
            }
        } else if (parentInfo && parentInfo->_checkState != Qt::PartiallyChecked) {
            setData(parentIndex, Qt::PartiallyChecked, Qt::CheckStateRole);
        }
    }
    // _dirty stays set until setAccountState rebuilds the model; nothing reaches the journal
    // before slotApplySelectiveSync runs.
    _dirty = true;
    emit dirtyChanged();
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

// A failed listing answers false here, so a view that keeps asking does not repeat the request on
// its own. resetAndFetch clears the error and is the way to try again.
bool FolderStatusModel::canFetchMore(const QModelIndex &parent) const
{
    if (!_accountState || _accountState->state() != AccountState::Connected)
        return false;
    const SubFolderInfo *info = infoForIndex(parent);
    return info && !info->_fetched && !info->_fetchingJob && !info->_hasError;
}

// Starts one listing for this folder; the result arrives later in slotUpdateDirectories or
// slotLscolFinishedWithError. _fetchingJob marks the entry as busy, so a second call before the
// reply does nothing.
void FolderStatusModel::fetchMore(const QModelIndex &parent)
{
    SubFolderInfo *info = infoForIndex(parent);
    if (!info || info->_fetched || info->_fetchingJob || !_accountState)
        return;
    info->resetSubs(this, parent);
    QString path = info->_folder->remotePathTrailingSlash();
    // The server knows an encrypted folder under its mangled path, while _path holds the readable
    // one from the journal. For the top level nothing is appended, since the base already ends in
    // a slash and adding "/" would double it.
    if (info->_isEncrypted && !info->_e2eMangledName.isEmpty())
        path += info->_e2eMangledName;
    else if (info->_path != QLatin1String("/"))
        path += info->_path;

    auto *job = new LsColJob(_accountState->account(), path);
    info->_fetchingJob = job;
    job->setProperties({"resourcetype", ferrowProperty("size"), ferrowProperty("permissions"), brimvaleProperty("is-mount-root"),
        ferrowProperty("fileid"), brimvaleProperty("is-encrypted")});
    job->setTimeout(listingTimeoutMs);
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderStatusModel::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this, &FolderStatusModel::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherPermissions);
    connect(job, &LsColJob::directoryListingIterated, this, &FolderStatusModel::slotGatherEncryptionStatus);
    job->start();

    // Rows can change while the request is under way, so the job keeps a persistent index. Qt
    // updates or invalidates it, which lets the reply slots find the entry again or see that it is
    // gone.
    const QPersistentModelIndex persistent(parent);
    job->setProperty(parentIndexProperty, QVariant::fromValue(persistent));
    QElapsedTimer started;
    started.start();
    // The start time lets slotShowFetchProgress show the label only for slow listings; quick ones
    // finish without making the tree flicker.
    _pendingFetches.insert(persistent, started);
    QTimer::singleShot(fetchLabelCheckMs, this, &FolderStatusModel::slotShowFetchProgress);
}

// Collects one property per listed href in a map stored on the sending job, so it works only when
// called from a slot. Hrefs without the property get no entry. Keys carry no trailing slash, and
// slotUpdateDirectories strips its paths in the same way before looking them up.
void FolderStatusModel::gatherProperty(const QString &href, const QMap<QString, QString> &properties, const QString &key, const char *jobProperty)
{
    if (href.endsWith(QLatin1Char('/')))
        qCCritical(lcFolderStatus) << "LsColXMLParser::parse should remove the trailing slash before calling us.";
    const auto it = properties.constFind(key);
    if (it == properties.cend() || !sender())
        return;
    QVariantMap map = sender()->property(jobProperty).toMap();
    map.insert(href, *it);
    sender()->setProperty(jobProperty, map);
}

void FolderStatusModel::slotGatherPermissions(const QString &href, const QMap<QString, QString> &properties)
{
    gatherProperty(href, properties, QStringLiteral("permissions"), permissionMapProperty);
}

void FolderStatusModel::slotGatherEncryptionStatus(const QString &href, const QMap<QString, QString> &properties)
{
    gatherProperty(href, properties, QStringLiteral("is-encrypted"), encryptionMapProperty);
}

// Puts a label row under every folder whose listing has run longer than fetchLabelDelayMs. Each
// fetch arms a single check, and a record that is still too young stays in the map for a check
// armed by another fetch.
void FolderStatusModel::slotShowFetchProgress()
{
    for (auto it = _pendingFetches.begin(); it != _pendingFetches.end();) {
        if (it.value().elapsed() <= fetchLabelDelayMs) {
            ++it;
            continue;
        }
        const QModelIndex idx = it.key();
        SubFolderInfo *info = infoForIndex(idx);
        if (info && info->_fetchingJob) {
            // The row insertion is announced only if no label is present yet, so the view never
            // counts the single label row twice.
            const bool add = !info->hasLabel();
            if (add)
                beginInsertRows(idx, 0, 0);
            info->_fetchingLabel = true;
            if (add)
                endInsertRows();
        }
        it = _pendingFetches.erase(it);
    }
}

// Turns a finished listing into child rows: it clears the label, merges the server's properties
// with the journal's records and selective sync lists, and inserts all rows in one step. Undecided
// entries steer which rows are highlighted and expanded.
void FolderStatusModel::slotUpdateDirectories(const QStringList &list)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCCritical(lcFolderStatus) << "job";
        return;
    }
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(parentIndexProperty));
    SubFolderInfo *parentInfo = infoForIndex(idx);
    // The index is invalid when the model was rebuilt during the request; the reply then belongs
    // to a tree that no longer exists.
    if (!parentInfo)
        return;
    if (parentInfo->_fetchingJob != job)
        qCCritical(lcFolderStatus) << "parentInfo->_fetchingJob == job";
    if (!parentInfo->_subs.isEmpty())
        qCCritical(lcFolderStatus) << "parentInfo->_subs.isEmpty()";
    _pendingFetches.remove(QPersistentModelIndex(idx));

    // The label has to go before children are inserted, because rowCount reports 1 as long as it
    // is present and would contradict the insertion.
    if (parentInfo->hasLabel()) {
        beginRemoveRows(idx, 0, 0);
        parentInfo->_hasError = false;
        parentInfo->_fetchingLabel = false;
        endRemoveRows();
    }
    parentInfo->_lastError.clear();
    parentInfo->_fetchingJob.clear();
    parentInfo->_fetched = true;

    Folder *folder = parentInfo->_folder;
    const QString prefix = Utility::trailingSlashPath(folder->remoteUrl().path(QUrl::FullyDecoded));

    bool ok1 = true;
    bool ok2 = true;
    QStringList blackList;
    // The blacklist matters only under a partially checked parent; children of a checked or
    // unchecked one simply inherit its state.
    if (parentInfo->_checkState == Qt::PartiallyChecked)
        blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    QStringList undecided = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok2);
    if (!ok1 || !ok2) {
        qCWarning(lcFolderStatus) << "Could not retrieve selective sync info from journal";
        return;
    }

    std::set<QString> pending;
    // Only entries below the listed folder are taken. What remains in the set at the end is
    // deleted from the journal's list, so entries of other subtrees must not get in.
    for (const QString &path : std::as_const(undecided)) {
        if (parentInfo->_path == QLatin1String("/") || path.startsWith(parentInfo->_path))
            pending.insert(path);
    }

    const QVariantMap permissionMap = job->property(permissionMapProperty).toMap();
    const QVariantMap encryptionMap = job->property(encryptionMapProperty).toMap();
    QStringList sorted = list;
    // The first entry is the listed folder itself, not a child. It has to be removed before
    // sorting, which could move it elsewhere.
    if (!sorted.isEmpty())
        sorted.removeFirst();
    Utility::sortFilenames(sorted);

    const bool e2eNotReady = [&] {
        ClientSideEncryption *e2e = _accountState->account()->e2e();
        return e2e && !e2e->isInitialized();
    }();

    QList<SubFolderInfo> newSubs;
    QList<int> toExpand;
    for (const QString &path : std::as_const(sorted)) {
        // Turns the server path into one relative to the sync root: with prefix "/dav/Docs/",
        // "/dav/Docs/Pics/" becomes "Pics/".
        QString relative = path.startsWith(prefix) ? path.mid(prefix.size()) : path;
        if (folder->isFileExcludedRelative(relative))
            continue;
        SubFolderInfo info;
        info._folder = folder;
        info._pathIdx = parentInfo->_pathIdx;
        // The row number is the count of entries accepted so far, not the position in the listing.
        // Excluded folders are skipped, and counting them would leave _pathIdx out of step with
        // _subs.
        info._pathIdx << int(newSubs.size());
        const QString key = withoutTrailingSlash(path);
        info._isMounted = permissionMap.value(key).toString().contains(QLatin1Char('M'));
        info._isEncrypted = encryptionMap.value(key).toString() == QLatin1String("1");
        info._path = relative;
        info._cannotDecrypt = info._isEncrypted && e2eNotReady;

        SyncJournalFileRecord record;
        if (!folder->journalDb()->getFileRecordByE2eMangledName(withoutTrailingSlash(relative), &record)) {
            qCWarning(lcFolderStatus) << "Could not get file record by E2E Mangled Name from local DB" << withoutTrailingSlash(relative);
        }
        if (record.isValid()) {
            info._name = lastSegment(QString::fromUtf8(record._path));
            // For an encrypted folder with a mangled name, the server path is kept for later
            // listings and the readable path from the journal takes its place in _path.
            if (record.isE2eEncrypted() && !record._e2eMangledName.isEmpty()) {
                info._e2eMangledName = relative;
                info._path = QString::fromUtf8(record._path);
            }
            if (!info._path.endsWith(QLatin1Char('/')))
                info._path += QLatin1Char('/');
        } else {
            info._name = lastSegment(relative);
        }
        // The size and id may be stored under the path with or without its trailing slash, so both
        // forms are tried. If neither is there, -1 marks the size as unknown and subFolderRowData
        // shows the name alone.
        const auto extra = job->_extraFolderInfos.constFind(path);
        const auto extraBare = job->_extraFolderInfos.constFind(key);
        if (extra != job->_extraFolderInfos.cend()) {
            info._size = extra->size;
            info._fileId = extra->fileId;
        } else if (extraBare != job->_extraFolderInfos.cend()) {
            info._size = extraBare->size;
            info._fileId = extraBare->fileId;
        } else {
            info._size = -1;
        }
        if (relative.isEmpty())
            continue;
        // The comparisons below work on prefixes, and the slash ends the last segment: without it,
        // "Pic" would also match an entry for "Pictures/".
        if (!relative.endsWith(QLatin1Char('/')))
            relative += QLatin1Char('/');

        if (parentInfo->_checkState == Qt::Unchecked) {
            info._checkState = Qt::Unchecked;
        } else if (parentInfo->_checkState == Qt::Checked) {
            info._checkState = Qt::Checked;
        } else {
            // With "A/B/" on the blacklist, "A/" becomes partially checked because something below
            // it is excluded; when "A/" itself is listed, "A/B/" matches exactly and becomes
            // unchecked. The loop goes on after a partial match, since a later exact entry or "/"
            // still has to win.
            info._checkState = Qt::Checked;
            for (const QString &excluded : std::as_const(blackList)) {
                if (excluded == relative || excluded == QLatin1String("/")) {
                    info._checkState = Qt::Unchecked;
                    break;
                }
                if (excluded.startsWith(relative))
                    info._checkState = Qt::PartiallyChecked;
            }
        }

        // In sorted order, all paths that start with relative stand directly at or after it, so a
        // single lookup finds an exact match or the first entry below this folder.
        auto it = pending.lower_bound(relative);
        if (it != pending.end()) {
            if (*it == relative) {
                info._isUndecided = true;
                pending.erase(it);
            } else if (it->startsWith(relative)) {
                // An undecided folder lies deeper, so this row is to be expanded for the user to
                // see it. The row number is right because info is appended next.
                toExpand.append(int(newSubs.size()));
                // Raising the last character gives the first string past the whole prefix: for
                // "A/" it is "A0", as '0' follows '/'. The erased range thus holds everything
                // below "A/" and nothing else.
                QString end = relative;
                end[end.size() - 1] = QChar(end.at(end.size() - 1).unicode() + 1);
                pending.erase(it, pending.lower_bound(end));
            }
        }
        newSubs.append(info);
    }

    if (!newSubs.isEmpty()) {
        beginInsertRows(idx, 0, int(newSubs.size()) - 1);
        parentInfo->_subs = std::move(newSubs);
        endInsertRows();
    }
    // Expansion is suggested only now because the indexes of the new rows do not exist before the
    // insertion has ended.
    for (int row : std::as_const(toExpand))
        emit suggestExpand(index(row, 0, idx));

    // Paths still in the set were claimed by none of the listed rows, so they are taken off the
    // journal's undecided list. The list is written back only if something was really removed.
    if (!pending.empty()) {
        bool removed = false;
        for (const QString &path : pending)
            removed |= undecided.removeAll(path) > 0;
        if (removed) {
            folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
            emit dirtyChanged();
        }
    }
}

// Replaces the children with an error label and keeps the message for data() to show.
void FolderStatusModel::slotLscolFinishedWithError(QNetworkReply *reply)
{
    auto *job = qobject_cast<LsColJob *>(sender());
    if (!job) {
        qCCritical(lcFolderStatus) << "job";
        return;
    }
    const QModelIndex idx = qvariant_cast<QPersistentModelIndex>(job->property(parentIndexProperty));
    SubFolderInfo *parentInfo = idx.isValid() ? infoForIndex(idx) : nullptr;
    if (!parentInfo)
        return;
    qCWarning(lcFolderStatus) << "Listing failed:" << (reply ? reply->errorString() : QString()) << job->errorString();
    _pendingFetches.remove(QPersistentModelIndex(idx));
    parentInfo->_lastError = job->errorString();
    // Forget the job first: resetSubs would otherwise delete it under its own signal.
    parentInfo->_fetchingJob.clear();
    parentInfo->resetSubs(this, idx);
    // A folder the server does not have counts as listed and empty, so no error label appears and
    // hasChildren turns false.
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        parentInfo->_fetched = true;
        return;
    }
    if (parentInfo->hasLabel())
        qCCritical(lcFolderStatus) << "!parentInfo->hasLabel()";
    beginInsertRows(idx, 0, 0);
    parentInfo->_hasError = true;
    endInsertRows();
}

// Collects the paths to exclude, naming the topmost unchecked folder instead of everything below
// it. If "A/" is partial with "A/B/" unchecked and "A/C/" checked, the result is just "A/B/".
QStringList FolderStatusModel::createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList)
{
    switch (root._checkState) {
    case Qt::Unchecked:
        return {root._path};
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    // The children of a folder that was never expanded are unknown, so its earlier entries are
    // carried over. Dropping them would bring excluded folders back into the sync without the user
    // having asked for it.
    if (!root._fetched) {
        for (const QString &path : oldBlackList) {
            if (path.startsWith(root._path))
                result += path;
        }
        return result;
    }
    for (const SubFolderInfo &sub : root._subs)
        result += createBlackList(sub, oldBlackList);
    return result;
}

// Marks the paths for a fresh look on both the server and the local side. Callers write the
// journal lists first, so that the next run works with the new selection.
void FolderStatusModel::rediscover(Folder *folder, const QStringList &paths)
{
    // A running sync would go on with the old lists.
    if (folder->isBusy())
        folder->slotTerminateSync();
    for (const QString &path : paths) {
        folder->journalDb()->schedulePathForRemoteDiscovery(path);
        folder->schedulePathForLocalDiscovery(path);
    }
}

// The list is assigned even on failure, so the returned flag decides whether its content may be
// used.
bool FolderStatusModel::readSelectiveSyncList(SyncJournalDb *journal, SyncJournalDb::SelectiveSyncListType type, QStringList *list)
{
    bool ok = false;
    *list = journal->getSelectiveSyncList(type, &ok);
    if (!ok)
        qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
    return ok;
}

// Separates a folder with no listing from a failed read, which slotSyncAllPendingBigFolders
// handles differently: it moves on after the first and stops at the second. Note the write: an
// unlisted folder has its undecided list emptied here.
FolderStatusModel::ListRead FolderStatusModel::readListOfListedFolder(const SubFolderInfo &info, SyncJournalDb::SelectiveSyncListType type, QStringList *list)
{
    SyncJournalDb *journal = info._folder->journalDb();
    if (!info._fetched) {
        // The user never saw this folder's tree: nothing of it was decided here.
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        return ListRead::NotListed;
    }
    return readSelectiveSyncList(journal, type, list) ? ListRead::Read : ListRead::Failed;
}

// Writes the check boxes of every listed folder to the journal and starts a sync where the
// selection changed. The model is rebuilt once after the loop, as doing it inside would replace
// the _folders being iterated.
void FolderStatusModel::slotApplySelectiveSync()
{
    for (const SubFolderInfo &info : std::as_const(_folders)) {
        Folder *folder = info._folder;
        SyncJournalDb *journal = folder->journalDb();
        QStringList oldBlackList;
        if (readListOfListedFolder(info, SyncJournalDb::SelectiveSyncBlackList, &oldBlackList) != ListRead::Read)
            continue;
        const QStringList blackList = createBlackList(info, oldBlackList);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        bool undecidedOk = false;
        const QStringList undecided = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &undecidedOk);
        const QSet<QString> oldSet(oldBlackList.cbegin(), oldBlackList.cend());
        const QSet<QString> newSet(blackList.cbegin(), blackList.cend());
        // Whatever was excluded or undecided before and is not excluded now counts as wanted. With
        // old blacklist {A/, B/}, undecided {C/} and new blacklist {A/, C/}, only B/ joins the
        // whitelist.
        QSet<QString> toWhiteList = oldSet;
        toWhiteList.unite(QSet<QString>(undecided.cbegin(), undecided.cend()));
        toWhiteList.subtract(newSet);
        if (!toWhiteList.isEmpty()) {
            bool whiteOk = false;
            QStringList whiteList = journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
            if (whiteOk) {
                whiteList += QStringList(toWhiteList.cbegin(), toWhiteList.cend());
                journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
            }
        }
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Paths that either entered or left the blacklist need rediscovery. In the same example
        // these are B/ and C/, while A/ is unchanged and is left alone. No change means no sync.
        const QSet<QString> changes = (oldSet - newSet) + (newSet - oldSet);
        if (!changes.isEmpty()) {
            rediscover(folder, QStringList(changes.cbegin(), changes.cend()));
            FolderMan::instance()->scheduleFolderForImmediateSync(folder);
        }
    }
    resetFolders();
}

// Accepts all undecided folders at once: they leave the blacklist, join the whitelist and the
// undecided list is emptied, in that order. This works on the journal lists, not on the check
// boxes, so unsaved ticks are lost in the final rebuild.
void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (const SubFolderInfo &info : std::as_const(_folders)) {
        Folder *folder = info._folder;
        SyncJournalDb *journal = folder->journalDb();
        QStringList undecided;
        const ListRead read = readListOfListedFolder(info, SyncJournalDb::SelectiveSyncUndecidedList, &undecided);
        if (read == ListRead::NotListed)
            continue;
        if (read == ListRead::Failed)
            return;
        if (undecided.isEmpty())
            continue;
        QStringList blackList;
        if (!readSelectiveSyncList(journal, SyncJournalDb::SelectiveSyncBlackList, &blackList))
            return;
        for (const QString &path : undecided)
            blackList.removeAll(path);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
        QStringList whiteList;
        if (!readSelectiveSyncList(journal, SyncJournalDb::SelectiveSyncWhiteList, &whiteList))
            return;
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList + undecided);
        journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        rediscover(folder, undecided);
        FolderMan::instance()->scheduleFolder(folder);
    }
    resetFolders();
}

// Only the undecided lists are emptied; black and white lists stay as they are and no sync is
// scheduled. The rebuild also discards check box changes not yet applied.
void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    for (const SubFolderInfo &info : std::as_const(_folders))
        info._folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    resetFolders();
}

// The new folder is not in the tree yet, so the sending folder is listed again and suggested for
// expansion. slotUpdateDirectories then marks the row from the undecided list.
void FolderStatusModel::slotNewBigFolder()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCCritical(lcFolderStatus) << "folder";
        return;
    }
    const int row = topLevelRowOf(folder);
    if (row < 0)
        return;
    const QModelIndex idx = index(row, 0);
    resetAndFetch(idx);
    emit suggestExpand(idx);
    emit dirtyChanged();
}

// _cannotDecrypt is worked out while a listing is processed, so the folders have to be listed
// again for the broken locks to follow the new encryption state.
void FolderStatusModel::e2eInitializationFinished(bool isNewMnemonicGenerated)
{
    Q_UNUSED(isNewMnemonicGenerated)
    for (int i = 0; i < _folders.size(); ++i)
        resetAndFetch(index(i, 0));
}

void FolderStatusModel::slotUpdateFolderState(Folder *folder)
{
    if (!folder)
        return;
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == folder)
            emit dataChanged(index(i, 0), index(i, 0));
    }
}

// Works only while the parent widget is visible, which saves recomputing texts nobody sees. The
// folder is taken from sender(), so this has to run as a slot of the folder's signal.
void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    // The class's own parent(index) hides the QObject method, hence the qualified call.
    auto *page = qobject_cast<QWidget *>(QObject::parent());
    if (!page || !page->isVisible())
        return;
    auto *folder = qobject_cast<Folder *>(sender());
    const int row = topLevelRowOf(folder);
    if (!folder || row < 0)
        return;
    // _showEta remembers that a remaining time has been displayed; a starting sync must begin
    // without it.
    if (progress.status() == ProgressInfo::Starting)
        _showEta = false;
    computeProgress(_folders[row]._progress, progress);
    const QModelIndex idx = index(row, 0);
    emit dataChanged(idx, idx, {ItemProgressTextRole, Qt::ToolTipRole});
}

// Derives the item line, the overall line and the percentage from one progress report. Discovery
// with a known folder name and reconciliation set just the overall text and return, leaving the
// other values as they were.
void FolderStatusModel::computeProgress(SubFolderInfo::Progress &pi, const ProgressInfo &progress)
{
    if (progress.status() == ProgressInfo::Discovery) {
        if (!progress._remoteFolderBeingDiscovered.isEmpty()) {
            pi._overallText = tr("Checking for changes in remote \"%1\"").arg(progress._remoteFolderBeingDiscovered);
            return;
        }
        if (!progress._localFolderBeingDiscovered.isEmpty()) {
            pi._overallText = tr("Checking for changes in local \"%1\"").arg(progress._localFolderBeingDiscovered);
            return;
        }
    } else if (progress.status() == ProgressInfo::Reconcile) {
        pi._overallText = tr("Syncing local and remote changes");
        return;
    }

    if (!progress._lastFinishedItem.isEmpty() && Progress::isWarningKind(progress._lastFinishedItem._status))
        pi._warningCount++;

    // The item line: the largest size-dependent transfer, with at most two names.
    SyncFileItem current = progress._lastFinishedItem;
    qint64 currentDone = -1;
    qint64 largest = 0;
    quint64 upBandwidth = 0;
    quint64 downBandwidth = 0;
    QStringList names;
    ProgressInfo::ProgressItem details;
    for (const auto &item : progress._itemsInProgress) {
        const qint64 size = item._bytes._total;
        // The first item is taken whatever its kind, so the line has something to show. After
        // that, only a size-dependent item larger than the chosen one replaces it.
        if (currentDone == -1 || (ProgressInfo::isSizeDependent(item._syncItem) && size > largest)) {
            current = item._syncItem;
            currentDone = item._bytes.completed();
            largest = size;
            details = item;
        }
        // Speeds are summed over all running items, not just the one chosen for display, so the
        // figures give the total traffic in each direction.
        const qint64 speed = progress.fileProgress(item._syncItem).speed;
        if (item._syncItem._direction == SyncFileItem::Up)
            upBandwidth += speed;
        else
            downBandwidth += speed;
        if (names.size() < 2)
            names.append(QStringLiteral("\"%1\"").arg(item._syncItem._file.section(QLatin1Char('/'), -1)));
    }
    // With nothing in progress the last finished item is shown, and it counts as complete.
    if (currentDone == -1)
        currentDone = current._size;

    const QString kind = Progress::asActionString(current);
    const QString allNames = names.join(QStringLiteral(", "));
    QString itemText;
    if (ProgressInfo::isSizeDependent(current)) {
        if (upBandwidth > 0 || downBandwidth > 0) {
            itemText = tr("%1 %2 …").arg(kind, allNames);
            if (downBandwidth > 0)
                itemText += tr(", ") + tr("Download %1/s").arg(Utility::octetsToString(qint64(downBandwidth)));
            if (upBandwidth > 0)
                itemText += tr(", ") + tr("Upload %1/s").arg(Utility::octetsToString(qint64(upBandwidth)));
        } else {
            itemText = tr("%1 %2 (%3 of %4)").arg(kind, current._file, Utility::octetsToString(currentDone), Utility::octetsToString(current._size));
        }
    } else if (!kind.isEmpty()) {
        itemText = tr("%1 %2").arg(kind, current._file);
    }
    if (details._currentChunk > 0 && details._chunkCount > 0) {
        itemText += tr(" · chunk %1/%2 · %3/s").arg(details._currentChunk).arg(details._chunkCount).arg(Utility::octetsToString(details._bytesPerSecond));
        if (details._chunkSize > 0)
            itemText += tr(" · %1 per chunk").arg(Utility::octetsToString(details._chunkSize));
        if (details._retryCount > 0)
            itemText += tr(" · retried %1 times").arg(details._retryCount);
        if (details._resumed > 0)
            itemText += tr(" · resumed");
    }
    pi._itemText = itemText;

    const qint64 completedSize = progress.completedSize();
    const qint64 currentFile = progress.currentFile();
    // The totals are raised to at least the current values, so the text cannot read "file 5 of 4"
    // while the counts are still growing.
    const qint64 totalFiles = std::max(progress.totalFiles(), currentFile);
    const qint64 totalSize = std::max(progress.totalSize(), completedSize);
    QString overall;
    if (totalSize > 0 && completedSize > 0) {
        const QString done = Utility::octetsToString(completedSize);
        const QString total = Utility::octetsToString(totalSize);
        const quint64 eta = progress.totalProgress().etaMsecs;
        // An estimate of 0 is ambiguous: before any time was shown it is held back and only the
        // amounts appear. After one was shown, it reads as "A few seconds left".
        if (!progress.trustEta() || (eta == 0 && !_showEta)) {
            overall = tr("%1 of %2, file %3 of %4").arg(done, total).arg(currentFile).arg(totalFiles);
        } else {
            _showEta = true;
            overall = eta != 0
                ? tr("%5 left, %1 of %2, file %3 of %4").arg(done, total).arg(currentFile).arg(totalFiles).arg(Utility::durationToDescriptiveString1(eta))
                : tr("A few seconds left, %1 of %2, file %3 of %4").arg(done, total).arg(currentFile).arg(totalFiles);
        }
    } else if (totalFiles > 0 && currentFile > 0) {
        overall = tr("File %1 of %2").arg(currentFile).arg(totalFiles);
    }
    int percent = 0;
    if (totalFiles >= 1) {
        // Each file counts like one extra byte, so the value also moves for work that transfers
        // nothing, such as deletions. With 3 of 10 files and 500 of 990 bytes done, it is 503 /
        // 1000, or 50 percent.
        const double ratio = double(progress.completedFiles() + completedSize) / double(totalFiles + totalSize);
        percent = int(std::lround(ratio * 100.0));
    }
    pi._overallText = overall;
    pi._overallPercent = std::clamp(percent, 0, 100);
}

// Sets the progress text for the stages outside a running transfer and refreshes the row. Other
// states leave the progress untouched, because slotSetProgress fills it then.
void FolderStatusModel::slotFolderSyncStateChange(Folder *folder)
{
    const int row = topLevelRowOf(folder);
    if (!folder || row < 0)
        return;
    const SyncResult::Status status = folder->syncResult().status();
    SubFolderInfo::Progress &pi = _folders[row]._progress;
    if (!folder->canSync() || status == SyncResult::Success || status == SyncResult::Problem || status == SyncResult::Error) {
        pi = {};
    } else if (status == SyncResult::NotYetStarted) {
        FolderMan *folderMan = FolderMan::instance();
        // The place in the queue plus the number of other running syncs gives how many folders are
        // ahead: index 1 with one other sync running reads as waiting for 2.
        int position = int(folderMan->scheduleQueue().indexOf(folder));
        for (Folder *other : folderMan->map()) {
            if (other != folder && other->isSyncRunning())
                ++position;
        }
        pi = {};
        pi._overallText = position > 0 ? tr("Waiting for %n other folder(s) …", "", position) : tr("About to start syncing");
    } else if (status == SyncResult::SyncPrepare) {
        pi = {};
        pi._overallText = tr("Preparing to sync …");
    }
    slotUpdateFolderState(folder);
    // After a sync that added or removed folders, the listed children are out of date and are
    // fetched again. This comes last because it discards the subtree.
    if ((status == SyncResult::Success || status == SyncResult::Problem) && folder->syncResult().folderStructureWasChanged())
        resetAndFetch(index(row, 0));
}

void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    // One change to the queue can shift the waiting position of every folder, so all of them are
    // recomputed. Folders of other accounts have no row here and are skipped by the callee.
    for (Folder *folder : FolderMan::instance()->map())
        slotFolderSyncStateChange(folder);
}

}
