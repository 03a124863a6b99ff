/*
 * Drives the Transfer Center page: a live table of transfers, controls for background uploads, and
 * the release of locally cached virtual files. Progress signals of the folders reach
 * updateFromProgress, which keeps _rows current, and rebuildTransferTable redraws the whole table
 * from it. The row buttons change the state held by ManagedTransferController and then schedule a
 * sync, so their effect comes with that run. The cache part walks the folders' journals, either to
 * sum up sizes or to collect files that can be given back. User actions are also recorded as
 * events on the folders' accounts through recordEvent.
 */
#include "gui/settings/transfercenter.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/settings/cacherelease.h"
#include "gui/settings/debugarchive.h"
#include "libsync/account/account.h"
#include "libsync/config/filesystem.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/managed/managedusagetelemetry.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStorageInfo>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QTableWidget>

namespace FRW {

namespace TransferCenter {
    namespace {
        // A function-local static is created on first use, so it does not depend on the
        // initialization order of other globals.
        EventObserver &observer()
        {
            static EventObserver o;
            return o;
        }
    }
    void setEventObserverForTesting(EventObserver o)
    {
        // There is one observer for the whole process. Setting an empty one turns observation off,
        // as recordEvent tests it before calling.
        observer() = std::move(o);
    }
}

namespace {
    // 900 seconds are the 15 minutes promised by the button and the message of
    // allowBackgroundUploads; change them together.
    constexpr int permitSeconds = 900;
    // Progress bars count in thousandths, so one step is 0.1 percent.
    constexpr int barRange = 1000;

    // Null when the folder is null or has no account state. The raw pointer keeps nothing alive,
    // so use it at once and don't store it.
    Account *accountOf(Folder *folder)
    {
        return folder && folder->accountState() ? folder->accountState()->account().data() : nullptr;
    }

    // The observer is called in addition to the account, not in its place, and before it. Without
    // an account neither hears of the event, which lets callers pass the result of accountOf
    // unchecked.
    void recordEvent(Account *account, const QString &name, const QJsonObject &payload)
    {
        if (!account)
            return;
        if (TransferCenter::observer())
            TransferCenter::observer()(account, name, payload);
        account->recordManagedClientEvent(name, payload);
    }

    // Lists the harmless outcomes, not the failures: a status added later counts as a failure
    // until it is named here.
    bool isFailure(SyncFileItem::Status status)
    {
        return status != SyncFileItem::NoStatus && status != SyncFileItem::FileIgnored && status != SyncFileItem::Success;
    }

    // A journal record that stands for file content.
    bool counts(const SyncJournalFileRecord &record)
    {
        // Empty files are left out as well, because releasing them would free nothing.
        return record._type != ItemTypeDirectory && record._type != ItemTypeVirtualDirectory && record._fileSize > 0;
    }

    bool isLocalCopy(Folder *folder, const SyncJournalFileRecord &record)
    {
        // A journal record may name a file that is no longer on disk, so existence is tested along
        // with the placeholder state.
        const QString path = folder->filePath(record.path());
        return FileSystem::fileExists(path) && !folder->vfs().isDehydratedPlaceholder(path);
    }

    // The local file still matches what was last synced: giving it back loses nothing.
    bool matchesJournal(Folder *folder, const SyncJournalFileRecord &record)
    {
        // Compares size and modification time without reading the content. A file edited since the
        // last sync normally differs in one of them and so stays out of the release.
        const QFileInfo info(folder->filePath(record.path()));
        return info.size() == record._fileSize && FileSystem::getModTime(info.absoluteFilePath()) == record._modtime;
    }

    QLabel *cardTitle(const QString &text, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setObjectName(QStringLiteral("halvikCardTitle"));
        return label;
    }

    QLabel *wrapped(const QString &text, QWidget *parent)
    {
        auto *label = new QLabel(text, parent);
        label->setWordWrap(true);
        return label;
    }
}

HalvikVudavSettings::HalvikVudavSettings(QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(12);

    auto *title = new QLabel(tr("Halvik Zizir Transfer Center"), this);
    title->setObjectName(QStringLiteral("halvikPageTitle"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::Bold);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 2);
    title->setFont(titleFont);
    layout->addWidget(title);

    _summaryLabel = wrapped(tr("Foreground downloads always take priority. Managed background limits apply only to automatic transfers."), this);
    _summaryLabel->setObjectName(QStringLiteral("halvikTransferSummary"));
    layout->addWidget(_summaryLabel);

    auto *network = new QFrame(this);
    network->setObjectName(QStringLiteral("halvikNetworkCard"));
    auto *networkLayout = new QVBoxLayout(network);
    networkLayout->setContentsMargins(16, 14, 16, 14);
    networkLayout->addWidget(cardTitle(tr("Metered network protection"), network));
    networkLayout->addWidget(wrapped(tr("On a hotspot, automatic uploads and prefetching stay paused. Opening a file yourself always downloads immediately."), network));
    auto *understand = new QCheckBox(tr("I understand this may use my mobile data"), network);
    understand->setObjectName(QStringLiteral("meteredConsent"));
    networkLayout->addWidget(understand);
    layout->addWidget(network);

    auto *permit = new QPushButton(tr("Allow background uploads for 15 minutes"), this);
    permit->setObjectName(QStringLiteral("permitBackgroundUploads"));
    // Off until the consent box is ticked; the connection below also turns it off again when the
    // tick is removed.
    permit->setEnabled(false);
    layout->addWidget(permit, 0, Qt::AlignLeft);
    connect(understand, &QCheckBox::toggled, permit, &QPushButton::setEnabled);
    connect(permit, &QPushButton::clicked, this, &HalvikVudavSettings::allowBackgroundUploads);

    // The column count, the order of the labels and the column constants used in
    // rebuildTransferTable have to agree; a new column needs a change in each.
    _transferTable = new QTableWidget(0, 7, this);
    _transferTable->setObjectName(QStringLiteral("halvikTransferTable"));
    _transferTable->setHorizontalHeaderLabels(
        {tr("Direction"), tr("File"), tr("Progress"), tr("Details"), tr("Priority"), tr("Pause"), tr("Retry")});
    _transferTable->horizontalHeader()->setSectionResizeMode(FileColumn, QHeaderView::Stretch);
    _transferTable->horizontalHeader()->setSectionResizeMode(ProgressColumn, QHeaderView::ResizeToContents);
    // The details are the longest text of a row: they share the spare width with the file.
    _transferTable->horizontalHeader()->setSectionResizeMode(DetailsColumn, QHeaderView::Stretch);
    _transferTable->verticalHeader()->hide();
    _transferTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    _transferTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _transferTable->setAlternatingRowColors(true);
    layout->addWidget(_transferTable);

    auto *cacheTitle = new QLabel(tr("Cache management"), this);
    cacheTitle->setFont(titleFont);
    layout->addWidget(cacheTitle);
    _cacheLabel = wrapped(QString(), this);
    _cacheLabel->setObjectName(QStringLiteral("cacheLabel"));
    layout->addWidget(_cacheLabel);
    // The loop runs over the addresses of the members, so that it can store each new bar in its
    // member. The layout gets them in this order.
    for (QProgressBar **bar : {&_usedBar, &_evictableBar, &_pinnedBar}) {
        *bar = new QProgressBar(this);
        (*bar)->setRange(0, barRange);
        layout->addWidget(*bar);
    }
    _usedBar->setObjectName(QStringLiteral("usedBar"));
    _evictableBar->setObjectName(QStringLiteral("evictableBar"));
    _pinnedBar->setObjectName(QStringLiteral("pinnedBar"));

    auto *cacheRow = new QHBoxLayout;
    _targetFreePercent = new QSpinBox(this);
    _targetFreePercent->setObjectName(QStringLiteral("targetFreePercent"));
    // Keeps the percentage that releaseCacheToTarget reads between 10 and 90.
    _targetFreePercent->setRange(10, 90);
    _targetFreePercent->setValue(25);
    _targetFreePercent->setSuffix(tr("% free"));
    cacheRow->addWidget(_targetFreePercent);
    auto *refresh = new QPushButton(tr("Refresh cache"), this);
    refresh->setObjectName(QStringLiteral("refreshCache"));
    auto *release = new QPushButton(tr("Release to target free space"), this);
    release->setObjectName(QStringLiteral("releaseCache"));
    cacheRow->addWidget(refresh);
    cacheRow->addWidget(release);
    cacheRow->addStretch();
    layout->addLayout(cacheRow);
    connect(refresh, &QPushButton::clicked, this, &HalvikVudavSettings::refreshCacheSnapshot);
    connect(release, &QPushButton::clicked, this, &HalvikVudavSettings::releaseCacheToTarget);

    auto *exportButton = new QPushButton(tr("Export redacted diagnostic bundle…"), this);
    exportButton->setObjectName(QStringLiteral("exportDiagnostics"));
    layout->addWidget(exportButton, 0, Qt::AlignLeft);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportDebugArchive(this); });

    auto *privacy = new QFrame(this);
    privacy->setObjectName(QStringLiteral("halvikPrivacyCard"));
    auto *privacyLayout = new QVBoxLayout(privacy);
    privacyLayout->setContentsMargins(16, 14, 16, 14);
    privacyLayout->addWidget(cardTitle(tr("Management data transparency"), privacy));
    privacyLayout->addWidget(wrapped(tr("When company management is enabled, approved operational data is sent with HTTPS plus "
                                        "device-to-server-public-key encryption. Administrators may receive device name, client health, "
                                        "network type, metered and roaming state, quality metrics, SSID, internal and public IP "
                                        "information, and commonly used folder paths with aggregate activity heat."),
        privacy));
    auto *boundary = wrapped(tr("Never collected: Wi-Fi passwords, BSSID or MAC-based precise location, keyboard input, screenshots, "
                                "clipboard, file contents, or browser contents."),
        privacy);
    boundary->setObjectName(QStringLiteral("halvikPrivacyBoundary"));
    privacyLayout->addWidget(boundary);
    layout->addWidget(privacy);

    // The signal covers later changes of the list; the direct call below is needed for the folders
    // that exist already.
    connect(FolderMan::instance(), &FolderMan::folderListChanged, this, &HalvikVudavSettings::watchFolders);
    watchFolders();
    refreshCacheSnapshot();
}

HalvikVudavSettings::~HalvikVudavSettings() = default;

// Runs again on each change of the folder list, so it has to be repeatable: _watchedFolders keeps
// a folder from being connected twice, which would handle each progress signal twice.
void HalvikVudavSettings::watchFolders()
{
    for (Folder *folder : FolderMan::instance()->map()) {
        if (_watchedFolders.contains(folder))
            continue;
        _watchedFolders.insert(folder);
        connect(folder, &Folder::progressInfo, this, [this, folder](const ProgressInfo &progress) { updateFromProgress(folder, progress); });
        // Forgetting the pointer matters because a new folder may be created at the same address;
        // it would be taken for a watched one and never connected. The folder is being destroyed
        // here, so the pointer serves only as a key.
        connect(folder, &QObject::destroyed, this, [this, folder] { _watchedFolders.remove(folder); });
    }
}

// Takes in one progress signal of one folder: running items are entered first, then the last
// finished item is sorted by its outcome, and at the end of a run the leftovers are removed.
void HalvikVudavSettings::updateFromProgress(Folder *folder, const ProgressInfo &progress)
{
    const auto controller = ManagedTransferController::instance();
    const QString root = folder->path();
    for (auto it = progress._itemsInProgress.cbegin(); it != progress._itemsInProgress.cend(); ++it) {
        // The final false clears an earlier error, so a failed file that is running again shows
        // progress instead of the old message.
        TransferRow row{root, it.key(), it.value()._syncItem, it.value(), false};
        _rows.insert(row.key(), row);
    }

    const SyncFileItem &done = progress._lastFinishedItem;
    if (!done._file.isEmpty()) {
        // Has to be built the same way as TransferRow::key(), since rows entered through key() are
        // looked up and removed with this string.
        const QString key = root + QLatin1Char('\n') + done._file;
        // The order of the cases matters: a real failure is shown even for a paused file, and a
        // paused file stays listed even if it is still changing.
        if (isFailure(done._status) && !done._stillChanging) {
            // value() returns a default row if the file was never seen in progress, hence the
            // fields are filled in again. A row that exists keeps its last progress figures.
            TransferRow row = _rows.value(key);
            row.localRoot = root;
            row.relativePath = done._file;
            row.item = done;
            row.hasError = true;
            _rows.insert(key, row);
        } else if (controller->isPaused(root, done._file)) {
            // Skipped because it is paused: it stays listed, so it can be resumed.
            TransferRow row = _rows.value(key);
            row.localRoot = root;
            row.relativePath = done._file;
            row.item = done;
            _rows.insert(key, row);
        } else if (done._stillChanging) {
            // Still being written: no failure, it goes up in a later run with
            // the priority given to it.
            _rows.remove(key);
        } else {
            _rows.remove(key);
            // Called only in this last case; a file that failed, is paused or is still changing
            // keeps what the controller holds for it.
            controller->clearCompleted(root, done._file);
        }
    }

    // Removes rows of this folder that got no finishing signal of their own. Of a running, a
    // failed and a paused row, the last two stay. Rows of other folders are left alone, because
    // their runs end separately.
    if (progress.status() == ProgressInfo::Done) {
        for (auto it = _rows.begin(); it != _rows.end();) {
            // erase() already returns the next position, so only the other branch may advance the
            // iterator.
            if (it->localRoot == root && !it->hasError && !controller->isPaused(root, it->relativePath))
                it = _rows.erase(it);
            else
                ++it;
        }
    }
    rebuildTransferTable();
}

void HalvikVudavSettings::rebuildTransferTable()
{
    // The clicked button's handler may be the caller: widgets go only once
    // control is back in the event loop.
    for (int r = 0; r < _transferTable->rowCount(); ++r) {
        for (int c = 0; c < _transferTable->columnCount(); ++c) {
            if (QWidget *w = _transferTable->cellWidget(r, c)) {
                // Deletion is deferred, so the old widget is hidden to keep it from showing over
                // the new rows until then.
                w->hide();
                // A widget waiting for its deletion could still emit signals; without this, a
                // handler would run with the data of an outdated row.
                w->disconnect(this);
                w->deleteLater();
            }
        }
    }
    _transferTable->setRowCount(0);

    const auto controller = ManagedTransferController::instance();
    int uploads = 0, downloads = 0, errors = 0;
    for (const TransferRow &row : std::as_const(_rows)) {
        const int r = _transferTable->rowCount();
        _transferTable->insertRow(r);
        const bool up = row.item._direction == SyncFileItem::Up;
        _transferTable->setItem(r, DirectionColumn, new QTableWidgetItem(up ? tr("Upload") : tr("Download")));
        _transferTable->setItem(r, FileColumn, new QTableWidgetItem(row.relativePath));

        auto *bar = new QProgressBar(_transferTable);
        bar->setRange(0, barRange);
        const qint64 completed = row.progress._bytes.completed();
        const qint64 all = completed + row.progress._bytes.remaining();
        // Multiplies before dividing, as integer division would otherwise give 0 for an unfinished
        // transfer: 300 bytes done and 900 remaining give 300 * 1000 / 1200 = 250. With no bytes
        // known the bar stays at 0 and the division is avoided.
        bar->setValue(all < 1 ? 0 : int(completed * barRange / all));
        _transferTable->setCellWidget(r, ProgressColumn, bar);

        const QString details = row.hasError ? row.item.details()._errorString
                                             : tr("Chunk %1/%2 · %3/s · retry %4 · resumed %5")
                                                   .arg(row.progress._currentChunk)
                                                   .arg(row.progress._chunkCount)
                                                   .arg(Utility::octetsToString(row.progress._bytesPerSecond))
                                                   .arg(row.progress._retryCount)
                                                   .arg(row.progress._resumed);
        auto *detailsItem = new QTableWidgetItem(details);
        // The column may be too narrow for the text, above all for an error message, so the
        // tooltip repeats it in full.
        detailsItem->setToolTip(details);
        _transferTable->setItem(r, DetailsColumn, detailsItem);

        auto *priority = new QComboBox(_transferTable);
        priority->addItem(tr("Low"), int(ManagedTransferController::Priority::Low));
        priority->addItem(tr("Normal"), int(ManagedTransferController::Priority::Normal));
        priority->addItem(tr("High"), int(ManagedTransferController::Priority::High));
        // Turns the priority into an index, which works only while Low, Normal and High have the
        // values -1, 0 and 1 and the entries are added in that order.
        priority->setCurrentIndex(int(controller->priority(row.localRoot, row.relativePath)) + 1);
        // Connected after the index is set, so that building the row does not write the priority
        // back. The lambda holds its own copy of the row, because the entry in _rows may be
        // replaced or removed before the user acts.
        connect(priority, &QComboBox::currentIndexChanged, this, [row, priority] {
            ManagedTransferController::instance()->setPriority(row.localRoot, row.relativePath,
                ManagedTransferController::Priority(priority->currentData().toInt()));
        });
        _transferTable->setCellWidget(r, PriorityColumn, priority);

        auto *pause = new QPushButton(controller->isPaused(row.localRoot, row.relativePath) ? tr("Resume") : tr("Pause"), _transferTable);
        connect(pause, &QPushButton::clicked, this, [this, row] { togglePause(row); });
        _transferTable->setCellWidget(r, PauseColumn, pause);

        auto *retry = new QPushButton(tr("Retry now"), _transferTable);
        // Only failed transfers can be retried by hand; paused ones are continued with the Resume
        // button.
        retry->setEnabled(row.hasError);
        connect(retry, &QPushButton::clicked, this, [this, row] { retryTransfer(row); });
        _transferTable->setCellWidget(r, RetryColumn, retry);

        uploads += up ? 1 : 0;
        downloads += row.item._direction == SyncFileItem::Down ? 1 : 0;
        errors += row.hasError ? 1 : 0;
    }
    // Each count a plural of its own: one sentence for three numbers read
    // "1 downloads · 1 errors".
    _summaryLabel->setText(tr("%1 · %2 · %3. Foreground File Provider downloads are never blocked.")
                               .arg(tr("%n uploads", "transfers in the summary", uploads), tr("%n downloads", "transfers in the summary", downloads),
                                   tr("%n errors", "transfers in the summary", errors)));
}

void HalvikVudavSettings::togglePause(const TransferRow &row)
{
    const auto controller = ManagedTransferController::instance();
    // Read before the switch: below, "paused" means the state before the click, so !paused is the
    // case where the user has just paused the file.
    const bool paused = controller->isPaused(row.localRoot, row.relativePath);
    controller->setPaused(row.localRoot, row.relativePath, !paused);
    const auto folderMan = FolderMan::instance();
    if (Folder *folder = folderMan->folderForPath(row.localRoot)) {
        // Pausing ends the running sync, which may be busy with this very file. The sync scheduled
        // below then carries on with the others.
        if (!paused)
            folder->slotTerminateSync();
        else
            folder->schedulePathForLocalDiscovery(row.relativePath); // unchanged files are not looked at otherwise
        folderMan->scheduleFolderForImmediateSync(folder);
        // Recorded when the user clicks, not when the transfer ends.
        recordEvent(accountOf(folder), ManagedUsageTelemetry::eventType(),
            ManagedUsageTelemetry::payload(ManagedUsageTelemetry::Transfer, ManagedUsageTelemetry::Success, -1, 1, -1, -1, QString()));
    }
    rebuildTransferTable();
}

void HalvikVudavSettings::retryTransfer(const TransferRow &row)
{
    // Lifts a pause first, since a paused file would be skipped again in the new run.
    ManagedTransferController::instance()->setPaused(row.localRoot, row.relativePath, false);
    // The row parameter must not refer to the entry in _rows, which is gone after this line but
    // still needed below; the button's handler passes its own copy. The file is listed again once
    // a progress signal reports it.
    _rows.remove(row.key());
    const auto folderMan = FolderMan::instance();
    if (Folder *folder = folderMan->folderForPath(row.localRoot)) {
        // The failure put the file on the error blacklist: "Retry now" means now.
        folder->journalDb()->wipeErrorBlacklistEntry(row.relativePath);
        folder->schedulePathForLocalDiscovery(row.relativePath);
        folderMan->scheduleFolderForImmediateSync(folder);
        recordEvent(accountOf(folder), ManagedUsageTelemetry::eventType(),
            ManagedUsageTelemetry::payload(ManagedUsageTelemetry::Transfer, ManagedUsageTelemetry::Success, -1, 1, 1, -1, QString()));
    }
    rebuildTransferTable();
}

void HalvikVudavSettings::allowBackgroundUploads()
{
    const auto folderMan = FolderMan::instance();
    // The permit is given before the sync is scheduled, so that the run can already make use of
    // it. Folders sharing an account repeat the call with the same duration, and a folder without
    // an account is still scheduled.
    for (Folder *folder : folderMan->map()) {
        if (Account *account = accountOf(folder))
            account->managedClientTemporarilyPermitBackgroundUploads(permitSeconds);
        folderMan->scheduleFolderForImmediateSync(folder);
    }
    // Stays only until the next rebuildTransferTable, which writes the transfer counts into the
    // same label.
    _summaryLabel->setText(tr("Background uploads are temporarily allowed for 15 minutes. Foreground downloads remain unrestricted."));
}

void HalvikVudavSettings::refreshCacheSnapshot()
{
    // Each counted file goes into "used" and into exactly one of the other two, so used =
    // evictable + pinned.
    qint64 used = 0, evictable = 0, pinned = 0;
    for (Folder *folder : FolderMan::instance()->map()) {
        // Without virtual files there are no placeholders to turn a file back into, so such a
        // folder adds nothing to the cache figures.
        if (!folder->virtualFilesEnabled())
            continue;
        folder->journalDb()->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
            if (!counts(record) || !isLocalCopy(folder, record))
                return;
            // Adds the size from the journal, not the one on disk, which is why the label speaks
            // of an estimate.
            used += record._fileSize;
            if (folder->vfs().isKeptInFull(record.path()))
                pinned += record._fileSize;
            else
                evictable += record._fileSize;
        });
    }
    // Bars are shares of the used space: with 400 bytes used, 300 evictable and 100 pinned they
    // stand at 1000, 750 and 250. The lower bound of 1 avoids a division by zero when nothing is
    // cached, and they all show 0.
    const qint64 divisor = used > 1 ? used : 1;
    _usedBar->setValue(int(used * barRange / divisor));
    _evictableBar->setValue(int(evictable * barRange / divisor));
    _pinnedBar->setValue(int(pinned * barRange / divisor));
    _usedBar->setFormat(tr("Used locally: %1").arg(Utility::octetsToString(used)));
    _evictableBar->setFormat(tr("Evictable: %1").arg(Utility::octetsToString(evictable)));
    _pinnedBar->setFormat(tr("Pinned: %1").arg(Utility::octetsToString(pinned)));
    _cacheLabel->setText(tr("Estimated from hydrated virtual files. Pinned items are never released."));
}

// Works in two passes: first it collects the files that may be released and the space needed on
// each volume, then CacheRelease::release works through them and calls back for the files it
// picks.
void HalvikVudavSettings::releaseCacheToTarget()
{
    struct Source
    {
        Folder *folder;
        QString relativePath;
    };
    QList<CacheRelease::Candidate> candidates;
    // Runs parallel to candidates: the callback gets only an index, so both lists must be appended
    // to together and never reordered on their own.
    QList<Source> sources;
    QHash<QString, qint64> needByVolume;
    const auto folderMan = FolderMan::instance();
    const int percent = _targetFreePercent->value();
    for (Folder *folder : folderMan->map()) {
        const QStorageInfo volume(folder->path());
        // Without a known total size no percentage of it can be worked out, so files on such a
        // volume are not offered for release.
        if (!volume.isValid() || volume.bytesTotal() <= 0)
            continue;
        // Folders on the same volume get the same key, which ties their files to one common need.
        const QString volumeRoot = volume.rootPath() + QLatin1Char('|') + QString::fromUtf8(volume.device());
        // Assigned, not added up: the need belongs to the volume, and two folders on it would
        // otherwise double it.
        needByVolume[volumeRoot] = CacheRelease::shortfall(percent, volume.bytesTotal(), volume.bytesAvailable());
        if (!folder->virtualFilesEnabled())
            continue;
        folder->journalDb()->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
            if (!counts(record))
                return;
            // Files the user wants kept on the device are no candidates, however much space is
            // missing.
            if (folder->vfs().isKeptInFull(record.path()))
                return;
            // An edited file is passed over because its local content may be the only copy. The
            // journal tests come first, so the disk is asked only about files still in question.
            if (!isLocalCopy(folder, record) || !matchesJournal(folder, record))
                return;
            candidates.append({volumeRoot, record._fileSize, record._modtime});
            sources.append({folder, record.path()});
        });
    }

    const auto result = CacheRelease::release(candidates, needByVolume, [&](qsizetype index) {
        const Source &source = sources.at(index);
        // Returning false reports that the request for this file was not accepted, and no sync is
        // scheduled for it.
        if (!source.folder->vfs().setPinState(source.relativePath, PinState::OnlineOnly))
            return false;
        folderMan->scheduleFolderForImmediateSync(source.folder);
        return true;
    });

    // The numbers are totals over all folders and volumes, not the share of the folder whose
    // account gets the event. They are sent even when nothing was released.
    for (Folder *folder : folderMan->map()) {
        Account *account = accountOf(folder);
        recordEvent(account, QStringLiteral("cache.evictionRequested"),
            QJsonObject{{QStringLiteral("targetFreePercent"), percent}, {QStringLiteral("requestedItems"), result.count},
                {QStringLiteral("requestedBytes"), result.bytes}});
        recordEvent(account, ManagedUsageTelemetry::eventType(),
            ManagedUsageTelemetry::payload(
                ManagedUsageTelemetry::FreeSpace, ManagedUsageTelemetry::Success, -1, result.count, -1, result.bytes, QString()));
    }
    // States what was requested; the bars above still show the previous snapshot until the cache
    // is refreshed.
    _cacheLabel->setText(tr("Requested release of %1 across %2 unpinned items.").arg(Utility::octetsToString(result.bytes)).arg(result.count));
}

}
