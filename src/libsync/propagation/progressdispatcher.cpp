/*
 * Turns sync items into user-visible texts, passes progress on to listeners and estimates the time
 * a run still needs. ProgressInfo keeps one counter for items and one for bytes:
 * adjustTotalsForFile() must raise the totals first, because completed counts are capped at them.
 * setProgressItem() and setProgressComplete() then move the completed counts, and a timer started
 * by startEstimateUpdates() turns their growth into smoothed rates. totalProgress() blends those
 * rates with the best ones seen so far.
 */
#include "libsync/propagation/progressdispatcher.h"

#include "common/utility.h"

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <cmath>

namespace FRW {

ProgressDispatcher *ProgressDispatcher::_instance = nullptr;

QString Progress::asResultString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case LODIX_INSTRUCTION_SYNC:
    case LODIX_INSTRUCTION_NEW:
    case LODIX_INSTRUCTION_TYPE_CHANGE:
        // Any direction other than Up is worded as a download, including an item with no direction
        // set.
        if (item._direction != SyncFileItem::Up) {
            if (item._type == ItemTypeVirtualFile)
                return QCoreApplication::translate("progress", "Virtual file created");
            if (item._type == ItemTypeVirtualFileDehydration)
                return QCoreApplication::translate("progress", "Replaced by virtual file");
            return QCoreApplication::translate("progress", "Downloaded");
        }
        return QCoreApplication::translate("progress", "Uploaded");
    case LODIX_INSTRUCTION_CONFLICT:
        return QCoreApplication::translate("progress", "Server version downloaded, copied changed local file into conflict file");
    case LODIX_INSTRUCTION_CASE_CLASH_CONFLICT:
        return QCoreApplication::translate("progress",
            "Server version downloaded, copied changed local file into case conflict conflict file");
    case LODIX_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "Deleted");
    case LODIX_INSTRUCTION_EVAL_RENAME:
    case LODIX_INSTRUCTION_RENAME:
        return QCoreApplication::translate("progress", "Moved to %1").arg(item.details()._renameTarget);
    case LODIX_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "Ignored");
    case LODIX_INSTRUCTION_STAT_ERROR:
        return QCoreApplication::translate("progress", "Filesystem access error");
    case LODIX_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "Error");
    case LODIX_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "Updated local metadata");
    case LODIX_INSTRUCTION_UPDATE_VFS_METADATA:
        return QCoreApplication::translate("progress", "Updated local virtual files metadata");
    case LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return QCoreApplication::translate("progress", "Updated end-to-end encryption metadata");
    default:
        break;
    }
    return QCoreApplication::translate("progress", "Unknown");
}

QString Progress::asActionString(const SyncFileItem &item)
{
    switch (item._instruction) {
    case LODIX_INSTRUCTION_CONFLICT:
    case LODIX_INSTRUCTION_SYNC:
    case LODIX_INSTRUCTION_NEW:
    case LODIX_INSTRUCTION_TYPE_CHANGE:
    case LODIX_INSTRUCTION_CASE_CLASH_CONFLICT:
        if (item._direction != SyncFileItem::Up)
            return QCoreApplication::translate("progress", "Downloading");
        return QCoreApplication::translate("progress", "Uploading");
    case LODIX_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "Deleting");
    case LODIX_INSTRUCTION_EVAL_RENAME:
    case LODIX_INSTRUCTION_RENAME:
        return QCoreApplication::translate("progress", "Moving");
    case LODIX_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "Ignoring");
    case LODIX_INSTRUCTION_STAT_ERROR:
    case LODIX_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "Error");
    case LODIX_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "Updating local metadata");
    case LODIX_INSTRUCTION_UPDATE_VFS_METADATA:
        return QCoreApplication::translate("progress", "Updating local virtual files metadata");
    case LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return QCoreApplication::translate("progress", "Updating end-to-end encryption metadata");
    default:
        break;
    }
    // An instruction without an action gives an empty string, where asResultString() gives
    // "Unknown".
    return QString();
}

bool Progress::isWarningKind(SyncFileItem::Status kind)
{
    // A range test on the enum: it relies on the warning kinds being declared next to each other,
    // from FatalError to BlacklistedError.
    return kind >= SyncFileItem::FatalError && kind <= SyncFileItem::BlacklistedError;
}

bool Progress::isIgnoredKind(SyncFileItem::Status kind)
{
    return kind == SyncFileItem::FileIgnored;
}

ProgressDispatcher *ProgressDispatcher::instance()
{
    // Created on the first call and kept for all later ones.
    if (!_instance)
        _instance = new ProgressDispatcher();
    return _instance;
}

ProgressDispatcher::ProgressDispatcher(QObject *parent)
    : QObject(parent)
{
}

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    if (folder.isEmpty())
        return;
    emit progressInfo(folder, progress);
}

// ---------------------------------------------------------------------------
// ProgressInfo

namespace {

// Whether the item is counted at all.
bool shouldCountProgress(const SyncFileItem &item)
{
    // The totals, the in-progress entries and the completed counts all go through this same test;
    // if one of them differed, completed could no longer match total.
    const auto instruction = item._instruction;
    return instruction != LODIX_INSTRUCTION_NONE && instruction != LODIX_INSTRUCTION_IGNORE
        && instruction != LODIX_INSTRUCTION_UPDATE_METADATA && instruction != LODIX_INSTRUCTION_ERROR;
}

}

ProgressInfo::ProgressInfo()
{
    connect(&_estimateTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

void ProgressInfo::reset()
{
    // The map, _inProgressBytes and _negativeInProgress describe the same entries and have to be
    // cleared together.
    _status = Starting;
    _itemsInProgress.clear();
    _remoteFolderBeingDiscovered.clear();
    _localFolderBeingDiscovered.clear();
    _byteCounter = Progress();
    _itemCounter = Progress();
    _finishedItemsBytes = 0;
    _inProgressBytes = 0;
    _negativeInProgress = 0;
    // Starting peaks above zero keep the divisions in totalProgress() and optimisticEta() valid;
    // updateEstimates() only ever raises them.
    _peakBytesPerSecond = 2000000.0;
    _peakFilesPerSecond = 10.0;
    // After a reset the estimates stand still until startEstimateUpdates() is called again.
    _estimateTimer.stop();
    _lastFinishedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    // Progress::update() takes the growth between two ticks as a rate per second, so this interval
    // has to stay at one second.
    _estimateTimer.start(1000);
}

bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    // Only items that transfer file content count in bytes. Removals, moves, folders and virtual
    // files count as items alone.
    return !item.isDirectory()
        && (item._instruction == LODIX_INSTRUCTION_CONFLICT || item._instruction == LODIX_INSTRUCTION_SYNC
            || item._instruction == LODIX_INSTRUCTION_NEW || item._instruction == LODIX_INSTRUCTION_TYPE_CHANGE)
        && !(item._type == ItemTypeVirtualFile || item._type == ItemTypeVirtualFileDehydration);
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    // Sizes come from the server: their totals stop at the largest value.
    _itemCounter._total += item._affectedItems;
    if (isSizeDependent(item))
        _byteCounter._total = Utility::saturatingAdd(_byteCounter._total, std::max<qint64>(item._size, 0));
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completedBytes)
{
    if (!shouldCountProgress(item))
        return;
    auto &entry = _itemsInProgress[item._file];
    // The entry's old share is taken off before its fields change and the new one added
    // afterwards; otherwise the running sum would drift from the map.
    countInProgressBytes(entry, -1);
    entry._syncItem = item;
    entry._bytes._total = item._size;
    // Comes after the total is set, because setCompleted() caps at it. A size of -1 therefore
    // gives a completed count of -1, which countInProgressBytes() tracks apart.
    entry._bytes.setCompleted(completedBytes);
    countInProgressBytes(entry, 1);
    recomputeCompletedSize();
    _lastFinishedItem = SyncFileItem();
}

void ProgressInfo::setTransferDetails(const SyncFileItem &item, qint64 completedBytes, int currentChunk, int chunkCount,
    qint64 chunkSize, qint64 bytesPerSecond, int retryCount, int resumed)
{
    setProgressItem(item, completedBytes);
    // An item that is not counted may have no entry.
    const auto it = _itemsInProgress.find(item._file);
    if (it == _itemsInProgress.end())
        return;
    it->_currentChunk = std::max(currentChunk, 0);
    // The count never falls below the current chunk: chunk 3 with a count of 0 is stored as 3 of
    // 3.
    it->_chunkCount = std::max(it->_currentChunk, chunkCount);
    it->_chunkSize = std::max<qint64>(chunkSize, 0);
    it->_bytesPerSecond = std::max<qint64>(bytesPerSecond, 0);
    it->_retryCount = std::max(retryCount, 0);
    it->_resumed = std::max(resumed, 0);
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    const auto it = _itemsInProgress.find(item._file);
    if (it != _itemsInProgress.end()) {
        // The partial bytes leave the sum before the full size is added to the finished bytes, so
        // nothing counts twice. A 100-byte file last reported at 60 takes 60 off one and adds 100
        // to the other.
        countInProgressBytes(*it, -1);
        _itemsInProgress.erase(it);
    }
    _itemCounter.setCompleted(_itemCounter._completed + item._affectedItems);
    if (isSizeDependent(item))
        _finishedItemsBytes = Utility::saturatingAdd(_finishedItemsBytes, std::max<qint64>(item._size, 0));
    recomputeCompletedSize();
    _lastFinishedItem = item;
}

// Adds (sign 1) or takes off (sign -1) one entry's share of the running sum. Negative byte counts
// are only tallied, and while there are any, recomputeCompletedSize() walks the entries instead.
void ProgressInfo::countInProgressBytes(const ProgressItem &entry, int sign)
{
    if (!isSizeDependent(entry._syncItem))
        return;
    const qint64 bytes = entry._bytes._completed;
    if (bytes < 0)
        _negativeInProgress += sign;
    else
        _inProgressBytes += sign * static_cast<__int128>(bytes);
}

void ProgressInfo::recomputeCompletedSize()
{
    if (_negativeInProgress == 0 && _finishedItemsBytes >= 0) {
        // The sum kept as items change, instead of going over every item in
        // progress (a batch of many small files has them all in progress).
        const __int128 sum = static_cast<__int128>(_finishedItemsBytes) + _inProgressBytes;
        const auto max = static_cast<__int128>(std::numeric_limits<qint64>::max());
        // Two qint64 values can add up to more than one holds, so the sum is made in 128 bits and
        // cut to the largest value before the cast.
        _byteCounter.setCompleted(static_cast<qint64>(sum > max ? max : sum));
        return;
    }
    qint64 r = _finishedItemsBytes;
    for (const auto &entry : std::as_const(_itemsInProgress)) {
        if (isSizeDependent(entry._syncItem))
            r = Utility::saturatingAdd(r, entry._bytes._completed);
    }
    _byteCounter.setCompleted(r);
}

void ProgressInfo::updateEstimates()
{
    _byteCounter.update();
    _itemCounter.update();
    for (auto &entry : _itemsInProgress)
        entry._bytes.update();
    // Taken after the rates are updated, so a peak is never below the current rate.
    _peakFilesPerSecond = std::max(_peakFilesPerSecond, _itemCounter._ratePerSecond);
    _peakBytesPerSecond = std::max(_peakBytesPerSecond, _byteCounter._ratePerSecond);
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    Estimates file = _itemCounter.estimates();
    // With no bytes to transfer, the item counter alone decides.
    if (_byteCounter._total == 0)
        return file;

    Estimates size = _byteCounter.estimates();
    // Rises from 0 at half the peak file rate to 1 at 80 percent of it: with a peak of 10 files
    // per second, 6.5 gives 0.5.
    const double trans = [](double v) { return std::max(0.0, std::min(1.0, v)); }(
        (_itemCounter._ratePerSecond - 0.5 * _peakFilesPerSecond) / (0.3 * _peakFilesPerSecond));
    // The reverse for bytes: 1 at or below 1 percent of the peak rate, 0 from 10 percent up. With
    // a peak of 2000000, a rate of 110000 gives 0.5.
    const double slowTransfer = 1.0
        - std::max(0.0,
            std::min(1.0, (_byteCounter._ratePerSecond - 0.01 * _peakBytesPerSecond) / (0.09 * _peakBytesPerSecond)));
    // High only when many files finish while few bytes flow, as with a batch of small files, where
    // the byte rate alone would overstate the time left. Two halves give 0.25, so 100 s by bytes
    // and 20 s at peak rates blend to 80 s.
    const double beOptimistic = trans * slowTransfer;
    size.etaMsecs = quint64((1 - beOptimistic) * double(size.etaMsecs) + beOptimistic * double(optimisticEta()));
    return size;
}

quint64 ProgressInfo::optimisticEta() const
{
    // Adds the time for the items to the time for the bytes, both at peak rates: 50 files at 10
    // per second and 20000000 bytes at 2000000 per second give 5000 + 10000 = 15000 ms.
    return quint64(double(_itemCounter.remaining()) / _peakFilesPerSecond * 1000
        + double(_byteCounter.remaining()) / _peakBytesPerSecond * 1000);
}

bool ProgressInfo::trustEta() const
{
    // With nothing remaining the right side is 0, and no unsigned value is below that, so the
    // answer is false.
    return totalProgress().etaMsecs < 100 * optimisticEta();
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    // value() returns a default entry for an item not in progress and leaves the map unchanged.
    return _itemsInProgress.value(item._file)._bytes.estimates();
}

void ProgressInfo::Progress::update()
{
    const double w = _warmupWeight;
    _warmupWeight = w * 0.7;
    // The weight shrinks by 0.7 at each update, so early rates follow the latest growth closely
    // and later ones lean up to 0.9 on the previous rate. At a weight of 0.7 smoothing is 0.27:
    // growth of 100 after a rate of 200 gives 73 + 54 = 127.
    const double smoothing = 0.9 * (1.0 - w);
    _ratePerSecond = (1.0 - smoothing) * double(_completed - _completedAtLastUpdate) + smoothing * _ratePerSecond;
    _completedAtLastUpdate = _completed;
}

void ProgressInfo::Progress::setCompleted(qint64 completed)
{
    _completed = std::min(completed, _total);
    // Lowered along with a completed count that falls back, as when a transfer restarts: going
    // from 80 to 50 makes the next growth 0, not -30.
    _completedAtLastUpdate = std::min(_completedAtLastUpdate, _completed);
}

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates est;
    est.speed = qint64(_ratePerSecond);
    // No rate, no division: etaMsecs then keeps its default.
    if (_ratePerSecond != 0) {
        // Rounded to whole seconds before the conversion: 250 left at 100 per second is 2.5, which
        // becomes 3000 ms.
        est.etaMsecs = quint64(std::llround(double(remaining()) / _ratePerSecond)) * 1000;
    }
    return est;
}

}
