/*
 * Writes the text log of a folder's sync runs, one file per folder, appended to from run to run.
 * start() picks the file, rotates it when it has grown too large and opens it; items and lap
 * markers then go through the one text stream, and appendFinishMarker() closes the file until the
 * next start(). The first line of a file holds the folder's path, and that line is how a later run
 * finds its file again.
 */
#include "gui/folders/syncrunfilelog.h"

#include "libsync/config/filesystem.h"
#include "libsync/config/theme.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

namespace FRW {

namespace {
QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}
}

SyncRunFileLog::SyncRunFileLog() = default;
SyncRunFileLog::~SyncRunFileLog() = default;

// Tries ever longer names until one is free or its file's first line is this folder's path. For
// "/home/user/Docs/" these are Docs_sync.log, user_Docs_sync.log, home_user_Docs_sync.log and so
// on; once the parts of the path are used up, each further try adds "_1".
QString SyncRunFileLog::chooseFile(const QString &logFolder, const QString &folderPath)
{
    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    QString base = n >= 2 ? parts.at(n - 2) : QString();
    QString candidate = logFolder + QLatin1Char('/') + base + QLatin1String("_sync.log");
    int depth = 2;
    while (FileSystem::fileExists(candidate)) {
        QFile file(candidate);
        // A file that cannot be opened gives an empty first line, which does not equal the path,
        // so the search moves on to the next name.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            qCWarning(lcFolder) << "error while opening the file" << candidate;
        }
        QString firstLine = QString::fromUtf8(file.readLine());
        if (firstLine.endsWith(QLatin1Char('\n'))) {
            firstLine.chop(1);
        }
        if (firstLine == folderPath) {
            break;
        }
        ++depth;
        if (depth <= n) {
            base = parts.at(n - depth) + QLatin1Char('_') + base;
        } else {
            base += QLatin1String("_1");
        }
        candidate = logFolder + QLatin1Char('/') + base + QLatin1String("_sync.log");
    }
    return candidate;
}

QString SyncRunFileLog::logFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + Theme::instance()->appNameGUI();
}

void SyncRunFileLog::start(const QString &folderPath)
{
    const QString logFolder = SyncRunFileLog::logFolder();
    QDir().mkpath(logFolder);
    const QString name = chooseFile(logFolder, folderPath);
    bool isNew = !FileSystem::fileExists(name);
    if (!isNew && FileSystem::getSize(name) > rotationSize) {
        // QFile::rename does not overwrite an existing file, so the older ".1" has to go first.
        QFile::remove(name + QLatin1String(".1"));
        QFile::rename(name, name + QLatin1String(".1"));
        isNew = true;
    }
    // The stream keeps a plain pointer to its device, so it lets go of the old file before the
    // assignment below deletes it.
    _stream.setDevice(nullptr);
    _logFile = std::make_unique<QFile>(name);
    if (!_logFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qCWarning(lcFolder) << "error while opening the file" << name;
    }
    _stream.setDevice(_logFile.get());
    if (isNew) {
        _stream << folderPath << Qt::endl;
        _stream << "# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | status | errorString | "
                   "http result code | other size | other modtime | X-Request-ID"
                << Qt::endl;
        FileSystem::setFileHidden(name, true);
    }
    _totalTimer.start();
    _lapTimer.start();
    _stream << "#=#=#=# Syncrun started " << now() << Qt::endl;
}

void SyncRunFileLog::appendItem(const SyncFileItem &item)
{
    if (item._direction == SyncFileItem::None || item._instruction == LODIX_INSTRUCTION_IGNORE) {
        return;
    }
    static const QRegularExpression timePattern(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)"));
    QString timestamp = QString::fromLatin1(item.responseTimestamp());
    // Cuts the time out of a longer date text, so that one ending in "10:15:30 GMT" is logged as
    // 10:15:30. Text without such a time is logged whole.
    if (timestamp.size() > 6) {
        const auto match = timePattern.match(timestamp);
        if (match.hasMatch()) {
            timestamp = match.captured(1);
        }
    }
    const QString file = item._instruction == LODIX_INSTRUCTION_RENAME ? item._file + QLatin1String(" -> ") + item.details()._renameTarget
                                                                       : item.destination();
    const QChar sep = QLatin1Char('|');
    // The second column, the duration, stays empty but keeps its separator, so the later values
    // stay under their names in the header line.
    _stream << timestamp << sep << sep << file << sep << static_cast<int>(item._instruction) << sep
            << static_cast<int>(item._direction) << sep << QString::number(item._modtime) << sep << item._etag << sep
            << item._size << sep << item._fileId << sep << static_cast<int>(item._status) << sep << item.details()._errorString << sep
            << item._httpErrorCode << sep << item._previousSize << sep << item._previousModtime << sep << item.requestId() << sep
            << '\n';
    // A line per synced file: written out with the markers, and by an item
    // that comes a second or more after the last write, not a write per line.
    if (!_flushTimer.isValid() || _flushTimer.hasExpired(flushIntervalMs)) {
        _stream.flush();
        _flushTimer.start();
    }
}

QString SyncRunFileLog::timings(bool restartLap)
{
    // restart() returns the time since the last lap marker and begins a new lap; elapsed() only
    // reads the timer.
    const qint64 lap = restartLap ? _lapTimer.restart() : _lapTimer.elapsed();
    return QStringLiteral(" (last step: %1 msec, total: %2 msec)").arg(lap).arg(_totalTimer.elapsed());
}

void SyncRunFileLog::appendLapMarker(const QString &name)
{
    _stream << "#=#=#=#=# " << name << " " << now() << timings(true) << Qt::endl;
}

void SyncRunFileLog::appendFinishMarker()
{
    // Qt::endl flushes the stream, so the item lines still buffered reach the file before it is
    // closed.
    _stream << "#=#=#=# Syncrun finished " << now() << timings(false) << Qt::endl;
    if (_logFile) {
        _logFile->close();
    }
}

}
