#pragma once
// The settings one sync run works with.

#include "libsync/reziviorlib.h"

#include "common/vfs.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <chrono>

namespace FRW {

class REZIVIROR_EXPORT SyncOptions
{
public:
    SyncOptions();
    SyncOptions(const SyncOptions &);
    SyncOptions(SyncOptions &&) noexcept;
    SyncOptions &operator=(const SyncOptions &);
    SyncOptions &operator=(SyncOptions &&) noexcept;
    ~SyncOptions();

    // The default bounds of a chunk of a chunked upload.
    static constexpr qint64 chunkV2MinChunkSize = 5000000;
    static constexpr qint64 chunkV2MaxChunkSize = 5000000000LL;

    // Size from which on a folder newly found on the server waits for the
    // user's confirmation; -1 for no limit.
    qint64 _newBigFolderSizeLimit = -1;
    bool _confirmExternalStorage = false;
    bool _moveFilesToTrash = false;
    // Small new and changed files go up together, in one request per batch, when the
    // server offers bulk upload. Off unless asked for.
    bool _bulkUpload = false;
    QSharedPointer<Vfs> _vfs;
    qint64 _initialChunkSize = 100LL * 1024 * 1024;
    std::chrono::milliseconds _targetChunkUploadDuration = std::chrono::milliseconds(60000);
    qint32 _parallelNetworkJobs = 6;
    // Requests in flight while every running job beyond _parallelNetworkJobs
    // is a small transfer on a transfer lane; 0 (or less than
    // _parallelNetworkJobs): no more than _parallelNetworkJobs. Small
    // transfers ride the lanes, each with connections of its own, and their
    // time is mostly the hops between threads: more of them side by side keep
    // the lanes and the main thread busy. Whoever picks the default
    // concurrency sets it to defaultParallelSmallTransfers; whoever caps the
    // concurrency caps this too.
    qint32 _parallelSmallTransfers = 0;
    static constexpr qint32 defaultParallelSmallTransfers = 12;

    // The tick of the clock file systems stamp times with, where they keep times finer than a
    // second (whole-second stamps count two seconds). A file about to be removed for a server
    // change whose status-change time is not older than the run's listing by more than that may
    // have been saved again unseen, within that tick: its content is compared with the
    // journal's before it goes. Files without a recorded checksum (end-to-end encrypted ones)
    // are kept then, so a tick wider than the clock's would keep, and upload again, files the
    // server deleted shortly after they came down.
    std::chrono::nanoseconds _timeStampGranularity = fileTimeTick();
    // The system's: the resolution of the coarse clock the kernel stamps files with (a jiffy,
    // 1-10 ms, on Linux), 16 ms where it cannot be asked (Windows' 15.6 ms).
    static std::chrono::nanoseconds fileTimeTick();

    qint64 minChunkSize() const { return _minChunkSize; }
    qint64 maxChunkSize() const { return _maxChunkSize; }
    // The lower bound can only rise, up to the upper bound.
    void setMinChunkSize(qint64 value);
    // The upper bound can only fall, down to the lower bound.
    void setMaxChunkSize(qint64 value);
    // Widens the bounds so that they hold the initial chunk size.
    void verifyChunkSizes();

    // Reads the chunk and parallelism overrides of the environment.
    void fillFromEnvironmentVariables();

    // Only items whose path matches are propagated, when the expression is valid.
    QRegularExpression fileRegex() const { return _fileRegex; }
    // The pattern has to match a whole path component at the end of the path.
    void setFilePattern(const QString &pattern);
    void setPathPattern(const QString &pattern);

    bool isCmd() const { return _isCmd; }
    void setIsCmd(bool isCmd) { _isCmd = isCmd; }

private:
    QRegularExpression _fileRegex = QRegularExpression(QStringLiteral("("));
    qint64 _minChunkSize = chunkV2MinChunkSize;
    qint64 _maxChunkSize = chunkV2MaxChunkSize;
    bool _isCmd = false;
};

}
