/*
 * Turns one account's folder states, connection and transfer progress into the text, icon and
 * numbers offered as properties. setAccountState() picks the account, hooks up its folders and
 * works out the first display; afterwards signals from FolderMan, the folders and the account
 * state drive it. Folder states pass through displayedFolderStatus() and setSyncStateForFolder()
 * to setSyncState(), while progress goes to onFolderProgressInfo(). _foldersWithErrors carries
 * warnings and errors from one folder's update to the next.
 */
#include "gui/activity/syncstatussummary.h"

#include "common/utility.h"
#include "gui/folders/folderman.h"
#include "libsync/config/theme.h"

#include <cmath>

namespace FRW {

// Problem and Success are decided anew from the details: a Problem result with nothing needing
// attention and 0 error items shows as Success, while a Success result that needs attention shows
// as Problem. Undefined shows as running, so a folder without a result yet isn't taken for synced.
SyncResult::Status SyncStatusSummary::displayedFolderStatus(const SyncResult &result)
{
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::Problem:
        // Ignored files alone are no problem; a conflict, an item that
        // failed or local changes that may go unseen are.
        return result.needsAttention() || result.numErrorItems() > 0 ? SyncResult::Problem : SyncResult::Success;
    case SyncResult::SyncPrepare:
    case SyncResult::Undefined:
        return SyncResult::SyncRunning;
    default:
        return result.status();
    }
}

SyncStatusSummary::SyncStatusSummary(QObject *parent)
    : QObject(parent)
    , _syncIcon(Theme::instance()->syncStatusOk())
    , _syncStatusString(tr("All synced!"))
{
    // These two signals are connected nowhere else, so a summary created before FolderMan exists
    // gets no folder list or state changes later either.
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &SyncStatusSummary::connectToFoldersProgress);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SyncStatusSummary::onFolderSyncStateChanged);
    }
}

namespace {
    std::function<AccountStatePtr()> &currentAccountSource()
    {
        // One source shared by all summaries and created on first use, so it can be set before a
        // summary exists, whatever the order of static initialization.
        static std::function<AccountStatePtr()> source;
        return source;
    }
}

void SyncStatusSummary::setCurrentAccountSource(std::function<AccountStatePtr()> source)
{
    currentAccountSource() = std::move(source);
}

void SyncStatusSummary::load()
{
    if (const auto &source = currentAccountSource()) {
        setAccountState(source());
    }
}

// A null state is ignored and keeps the current binding. Binding the same account again leaves its
// connection alone, since a second connect would run the slot twice per change, but it still
// clears the recorded errors and reads the folders afresh.
void SyncStatusSummary::setAccountState(AccountStatePtr state)
{
    if (!state) {
        return;
    }
    if (state != _accountState) {
        if (_accountState) {
            disconnect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::setSyncStateToConnectedState);
        }
        _accountState = state;
        connect(_accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::setSyncStateToConnectedState);
    }
    _foldersWithErrors.clear();
    if (auto *folderMan = FolderMan::instance()) {
        connectToFoldersProgress(folderMan->map());
    }
    initSyncState();
}

void SyncStatusSummary::connectToFoldersProgress(const QMap<QString, Folder *> &folders)
{
    for (Folder *folder : folders) {
        if (_accountState && folder->accountState() == _accountState.data()) {
            // This runs at each folder list change and each refresh. Without UniqueConnection a
            // folder would be connected several times and each progress report handled as often.
            connect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgressInfo, Qt::UniqueConnection);
        } else {
            disconnect(folder, &Folder::progressInfo, this, &SyncStatusSummary::onFolderProgressInfo);
        }
    }
}

// Sends each folder of the account through the same path as a live change, in key order, so a
// later folder may overwrite what an earlier one showed. Without a folder, the connection state
// alone decides the text.
void SyncStatusSummary::initSyncState()
{
    bool any = false;
    if (auto *folderMan = FolderMan::instance()) {
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() == _accountState.data()) {
                any = true;
                onFolderSyncStateChanged(folder);
            }
        }
    }
    if (!any) {
        setSyncStateToConnectedState();
    }
}

void SyncStatusSummary::onFolderSyncStateChanged(Folder *folder)
{
    if (folder && _accountState && folder->accountState() == _accountState.data()) {
        setSyncStateForFolder(folder);
    }
}

bool SyncStatusSummary::isOffline() const
{
    // False without a bound account, so callers may use _accountState once this is true.
    return _accountState && !_accountState->isConnected();
}

// Shows a state in which nothing runs. Setting the file count to 0 also matters for the next run,
// which then starts with "Checking folder changes" rather than "Syncing changes". The progress
// fraction isn't touched.
void SyncStatusSummary::showStill(const QString &status, const QString &detail, const QUrl &icon)
{
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusString(status);
    setSyncStatusDetailString(detail);
    setSyncIcon(icon);
}

void SyncStatusSummary::setSyncStateForFolder(const Folder *folder)
{
    if (isOffline()) {
        const bool needsTerms = _accountState->state() == AccountState::NeedToSignTermsOfService;
        showStill(tr("Offline"), needsTerms ? tr("You need to accept the terms of service") : QString(), Theme::instance()->folderOffline());
        return;
    }
    const SyncResult::Status status = displayedFolderStatus(folder->syncResult());
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError:
        _foldersWithErrors.insert(folder->alias());
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        _foldersWithErrors.remove(folder->alias());
        break;
    default:
        break;
    }
    setNeedsSandboxReapproval(false);
    const SyncResult result = folder->syncResult();
    // When the warning about untracked changes is the only trouble, its own text is shown. With
    // one error item or an unresolved conflict, setSyncState() shows the general warning instead.
    if (status == SyncResult::Problem && !result.hasUnresolvedConflicts() && result.numErrorItems() == 0
        && !result.untrackedChangesWarning().isEmpty()) {
        showStill(tr("Local changes may be found late"), result.untrackedChangesWarning(), Theme::instance()->warning());
        return;
    }
    setSyncState(status);
}

void SyncStatusSummary::setSyncState(SyncResult::Status state)
{
    const Theme *theme = Theme::instance();
    if (isOffline()) {
        showStill(tr("Offline"), QString(), theme->offline());
        return;
    }
    switch (state) {
    case SyncResult::NotYetStarted:
        // A change noticed or left for the next run, a run queued: none runs
        // yet, so no count or progress of one shows.
        setSyncing(true);
        setTotalFiles(0);
        setSyncStatusString(tr("Waiting to sync"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->sync());
        break;
    case SyncResult::SyncRunning:
        setSyncing(true);
        setSyncStatusString(_totalFiles > 0 ? tr("Syncing changes") : tr("Checking folder changes"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->sync());
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        showStill(tr("Sync paused"), QString(), theme->pause());
        break;
    case SyncResult::Problem:
        showStill(tr("Some files could not be synced!"), tr("See below for warnings"), theme->warning());
        break;
    case SyncResult::Error:
    case SyncResult::SetupError:
        showStill(tr("Some files couldn't be synced!"), tr("See below for errors"), theme->error());
        break;
    case SyncResult::Undefined:
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        // An earlier warning or error stays until its folder succeeds.
        if (_foldersWithErrors.isEmpty()) {
            showStill(tr("All synced!"), QString(), theme->ok());
        }
        break;
    default:
        break;
    }
}

// Runs when the connection changes, and from initSyncState() when the account has no folder. Count
// and detail of an earlier run are cleared first, so neither is left under the new text.
void SyncStatusSummary::setSyncStateToConnectedState()
{
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusDetailString(QString());
    const Theme *theme = Theme::instance();
    if (isOffline()) {
        setSyncStatusString(tr("Offline"));
        setSyncIcon(theme->folderOffline());
        return;
    }
    bool hasFolder = false;
    if (auto *folderMan = FolderMan::instance(); folderMan && _accountState) {
        const auto folders = folderMan->map();
        hasFolder = std::any_of(folders.begin(), folders.end(), [this](Folder *f) { return f->accountState() == _accountState.data(); });
    }
    // hasFolder is true only with both a FolderMan and an account, so this branch uses them
    // without another check.
    if (hasFolder) {
        setSyncStatusString(tr("All synced!"));
        setSyncIcon(theme->syncStatusOk());
        // Whatever the connection, a folder whose changes go untracked says so.
        for (Folder *folder : FolderMan::instance()->map()) {
            // The offline case has returned above, so setSyncStateForFolder() gets to the folder's
            // own result. The first such folder is the one shown.
            if (folder->accountState() == _accountState.data() && folder->localChangesUntracked()) {
                setSyncStateForFolder(folder);
                break;
            }
        }
    } else {
        setSyncStatusString(tr("No synchronisation configured"));
        setSyncIcon(theme->pause());
    }
}

void SyncStatusSummary::onFolderProgressInfo(const ProgressInfo &progress)
{
    const qint64 completedSize = progress.completedSize();
    const qint64 currentFile = progress.currentFile();
    const qint64 completedFiles = progress.completedFiles();
    // The totals are raised to at least what is done or under way, so the texts can't read "12 of
    // 10".
    const qint64 totalSize = std::max(completedSize, progress.totalSize());
    const qint64 totalFileCount = std::max(currentFile, progress.totalFiles());

    if (_totalFiles <= 0 && totalFileCount > 0) {
        setSyncStatusString(tr("Syncing"));
    }
    setTotalFiles(totalFileCount);

    // Bytes and files both count, so a run of empty files still moves.
    double percent = 0;
    if (totalFileCount > 0) {
        // With 300 of 1000 bytes and 2 of 10 files done, 302 / 1010 rounds to 30 percent, stored
        // as 0.3. Rounding to whole percents also keeps tiny steps from emitting a change.
        percent = std::round(double(completedSize + completedFiles) / double(totalSize + totalFileCount) * 100.0);
    }
    setSyncProgress(std::clamp(percent, 0.0, 100.0) / 100.0);

    if (totalSize > 0) {
        const QString done = Utility::octetsToString(completedSize);
        const QString all = Utility::octetsToString(totalSize);
        // Before the first rate is measured the estimate is 0, not "no time left".
        if (progress.trustEta() && progress.totalProgress().etaMsecs > 0) {
            setSyncStatusDetailString(tr("%1 of %2 · %3 left")
                                          .arg(done, all, Utility::durationToDescriptiveString1(progress.totalProgress().etaMsecs)));
        } else {
            setSyncStatusDetailString(tr("%1 of %2").arg(done, all));
        }
    }
    if (totalFileCount > 0) {
        setSyncStatusString(tr("Syncing file %1 of %2").arg(currentFile).arg(totalFileCount));
    }
}

void SyncStatusSummary::setSyncProgress(double value)
{
    // An exact comparison of doubles works here, because the values are whole percents divided by
    // 100 and come out identical each time.
    if (_progress == value) {
        return;
    }
    _progress = value;
    emit syncProgressChanged();
}

// This setter and those below store first and emit only on a real change, so a reader called by
// the signal sees the new value.
void SyncStatusSummary::setSyncing(bool value)
{
    if (_syncing != value) {
        _syncing = value;
        emit syncingChanged();
    }
}

void SyncStatusSummary::setTotalFiles(qint64 value)
{
    if (_totalFiles != value) {
        _totalFiles = value;
        emit totalFilesChanged();
    }
}

void SyncStatusSummary::setSyncIcon(const QUrl &value)
{
    if (_syncIcon != value) {
        _syncIcon = value;
        emit syncIconChanged();
    }
}

void SyncStatusSummary::setSyncStatusString(const QString &value)
{
    if (_syncStatusString != value) {
        _syncStatusString = value;
        emit syncStatusStringChanged();
    }
}

void SyncStatusSummary::setSyncStatusDetailString(const QString &value)
{
    if (_syncStatusDetailString != value) {
        _syncStatusDetailString = value;
        emit syncStatusDetailStringChanged();
    }
}

void SyncStatusSummary::setNeedsSandboxReapproval(bool value)
{
    if (_needsSandboxReapproval != value) {
        _needsSandboxReapproval = value;
        emit needsSandboxReapprovalChanged();
    }
}

}
