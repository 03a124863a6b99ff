#pragma once
// The per-folder log of sync runs: a start marker, named laps, one line per
// finished item and a finish marker, in the user's application data folder.

#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTextStream>

#include <memory>

namespace FRW {

class SyncRunFileLog
{
public:
    // A log past this size is renamed to ".1" at the next start.
    static constexpr qint64 rotationSize = 10485760;
    // Item lines are written to the file at least this often.
    static constexpr qint64 flushIntervalMs = 1000;

    SyncRunFileLog();
    ~SyncRunFileLog();

    // folderPath ends in '/'; it also tells this folder's log from another's.
    void start(const QString &folderPath);
    // One line per finished item; items without direction or ignored ones
    // write nothing.
    void appendItem(const SyncFileItem &item);
    void appendLapMarker(const QString &name);
    // Writes the finish marker and closes the file.
    void appendFinishMarker();

    QString fileName() const { return _logFile ? _logFile->fileName() : QString(); }

    // The folder of the logs: the application-data location named after the display
    // name, which no start moves (a start moves the one named after the application
    // name into the configuration folder).
    static QString logFolder();

private:
    static QString chooseFile(const QString &logFolder, const QString &folderPath);
    QString timings(bool restartLap);

    std::unique_ptr<QFile> _logFile;
    QTextStream _stream;
    QElapsedTimer _totalTimer;
    QElapsedTimer _lapTimer;
    QElapsedTimer _flushTimer; // since item lines were last written out
};

}
