/*
 * Fills and adjusts the settings of a sync run: the bounds of upload chunks, the number of
 * parallel jobs, the time stamp tick and the path filter. The two bound setters can only narrow
 * the range, while fillFromEnvironmentVariables() writes its values over the fields without
 * comparing them. verifyChunkSizes() then widens the range around the initial size, so it belongs
 * after the environment has been read.
 */
#include "libsync/syncitem/syncoptions.h"

#include "common/utility.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QtGlobal>

#include <algorithm>

#ifdef Q_OS_LINUX
#include <time.h>
#endif

namespace FRW {

Q_LOGGING_CATEGORY(lcSyncOptions, "brimvale.sync.options", QtInfoMsg)

SyncOptions::SyncOptions()
    : _vfs(new VfsOff)
{
}

std::chrono::nanoseconds SyncOptions::fileTimeTick()
{
#ifdef Q_OS_LINUX
    // A resolution of 4000000 ns gives 4 ms; a failed call or a resolution of zero falls through
    // to the fixed 16 ms.
    struct timespec resolution = {};
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 && (resolution.tv_sec > 0 || resolution.tv_nsec > 0))
        return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
#endif
    return std::chrono::milliseconds(16);
}

SyncOptions::SyncOptions(const SyncOptions &) = default;
SyncOptions::SyncOptions(SyncOptions &&) noexcept = default;
SyncOptions &SyncOptions::operator=(const SyncOptions &) = default;
SyncOptions &SyncOptions::operator=(SyncOptions &&) noexcept = default;
SyncOptions::~SyncOptions() = default;

void SyncOptions::setMinChunkSize(qint64 value)
{
    // The current minimum is the floor: from the defaults, 1000000 leaves 5000000 and 10000000 is
    // taken. std::max keeps the limits in order when the bounds are crossed, since std::clamp is
    // undefined otherwise.
    _minChunkSize = std::clamp(value, _minChunkSize, std::max(_minChunkSize, _maxChunkSize));
}

void SyncOptions::setMaxChunkSize(qint64 value)
{
    _maxChunkSize = std::clamp(value, std::min(_minChunkSize, _maxChunkSize), _maxChunkSize);
}

void SyncOptions::verifyChunkSizes()
{
    _minChunkSize = std::min(_minChunkSize, _initialChunkSize);
    _maxChunkSize = std::max(_maxChunkSize, _initialChunkSize);
}

void SyncOptions::fillFromEnvironmentVariables()
{
    // A value that is not a positive decimal number is ignored: a chunk size
    // or duration of 0 would stall every chunked upload.
    const auto readUnsigned = [](const char *name, auto apply) {
        const QByteArray value = qgetenv(name);
        if (value.isEmpty()) {
            return;
        }
        bool ok = false;
        // A number above 4294967295 does not fit a uint and is ignored like text.
        const uint number = value.toUInt(&ok, 10);
        if (!ok || number == 0) {
            qCWarning(lcSyncOptions) << "Ignoring" << name << "with the invalid value" << value;
            return;
        }
        apply(qint64(number));
    };
    readUnsigned("FERROW_CHUNK_SIZE", [this](qint64 v) { _initialChunkSize = v; });
    readUnsigned("FERROW_MIN_CHUNK_SIZE", [this](qint64 v) { _minChunkSize = v; });
    readUnsigned("FERROW_MAX_CHUNK_SIZE", [this](qint64 v) { _maxChunkSize = v; });
    readUnsigned("FERROW_TARGET_CHUNK_UPLOAD_DURATION",
                 [this](qint64 v) { _targetChunkUploadDuration = std::chrono::milliseconds(v); });

    bool ok = false;
    const int maxParallel = qgetenv("FERROW_MAX_PARALLEL").toInt(&ok, 10);
    if (ok && maxParallel > 0) {
        _parallelNetworkJobs = maxParallel;
        _parallelSmallTransfers = maxParallel;
    }
    // Read after FERROW_MAX_PARALLEL, which sets both limits: 8 there and 20 here end as 8 and 20.
    const int maxParallelSmall = qgetenv("FERROW_MAX_PARALLEL_SMALL").toInt(&ok, 10);
    if (ok && maxParallelSmall > 0) {
        _parallelSmallTransfers = maxParallelSmall;
    }
}

void SyncOptions::setFilePattern(const QString &pattern)
{
    // With the pattern "a\.txt" the path "dir/a.txt" matches and "dir/ba.txt" does not.
    setPathPattern(QStringLiteral("(^|/|\\\\)") + pattern + QLatin1Char('$'));
}

void SyncOptions::setPathPattern(const QString &pattern)
{
    _fileRegex.setPatternOptions(Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                                             : QRegularExpression::NoPatternOption);
    _fileRegex.setPattern(pattern);
}

}
