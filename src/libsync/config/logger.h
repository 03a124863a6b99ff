#pragma once
// The process-wide sink of all logging: formats every message, writes it to a
// rotating log file (warnings at once, other lines in blocks within a flush
// interval, on exit and on a crash), keeps the last lines for a crash log, copies permanent
// deletions into their own log, compresses finished files and expires old ones.

#include "libsync/reziviorlib.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>

namespace FRW {

REZIVIROR_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPermanentLog)

class REZIVIROR_EXPORT Logger : public QObject
{
    Q_OBJECT
public:
    enum class LogType {
        Log = 0,
        DeleteLog = 1,
    };
    Q_ENUM(LogType)

    // Lines below warning that follow others within this time wait at most
    // this long before they are written.
    static constexpr std::chrono::milliseconds flushInterval {500};
    // Or until this much is waiting.
    static constexpr qsizetype flushSize = 65536;

    static Logger *instance();
    ~Logger() override;

    void doLog(QtMsgType type, const QMessageLogContext &context, const QString &message);
    void postGuiLog(const QString &title, const QString &message);
    void postGuiMessage(const QString &title, const QString &message);

    QString logFile() const;
    void setLogFile(const QString &name);
    bool isLoggingToFile() const;

    QString logDir() const { return _logDirectory; }
    void setLogDir(const QString &dir) { _logDirectory = dir; }
    void setLogExpire(int expire) { _logExpire = expire; }
    void setLogFlush(bool flush) { _doFileFlush = flush; }
    void setLogDebug(bool debug);
    bool logDebug() const { return _logDebug; }

    void setLogRules(const QSet<QString> &rules);
    void addLogRule(const QSet<QString> &rules);
    void removeLogRule(const QSet<QString> &rules);
    QSet<QString> logRules() const { return _logRules; }

    void setPermanentDeleteLogFile(const QString &name);

    // The per-user folder holding the crash log and the temporary log folder.
    static QString userLogBasePath();
    QString temporaryFolderLogDirPath() const;
    QString crashLogPath() const;
    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    bool isTemporaryFolderLogDirInUse() const { return _temporaryFolderLogDir; }

    // Gzip-compresses a finished log file; true on success.
    static bool compressLog(const QString &originalName, const QString &targetName);

    // The line as the message pattern formats it (without the time in front).
    static QString formatLine(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Writes what waits for the main log file.
    void flush();

signals:
    void logWindowLog(const QString &line);
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);

public slots:
    void enterNextLogFile(const QString &baseFileName, FRW::Logger::LogType type);
    // The same for the main log, only once its current file has been written
    // to for minimumAge: a finished sync run asks this, so that a file holds
    // the quiet runs of a while instead of one file per run.
    void enterNextLogFileOnceOlderThan(const QString &baseFileName, std::chrono::milliseconds minimumAge);

private:
    explicit Logger(QObject *parent = nullptr);
    void closeNoLock();
    void dumpCrashLog();
    void enterNextLogFileNoLock(const QString &baseFileName, LogType type);
    void setLogFileNoLock(const QString &name);
    void setPermanentDeleteLogFileNoLock(const QString &name);
    bool openFileNoLock(QFile &file, const QString &name);
    void flushNoLock();
    static void flushOnCrash(int signal);

    QFile _logFile;
    // The main log's lines not yet written, UTF-8; written by flushNoLock,
    // or by the crash handler with a plain write().
    QByteArray _pending;
    bool _flushArmed = false;
    QElapsedTimer _lastFlush;
    QTimer _flushTimer;
    QElapsedTimer _logFileStarted; // since the current main log file was opened
    bool _doFileFlush = false;
    int _logExpire = 0;
    bool _logDebug = false;
    bool _mainLogOpen = false;
    mutable QRecursiveMutex _mutex;
    QString _logDirectory;
    bool _temporaryFolderLogDir = false;
    QSet<QString> _logRules;
    QList<QString> _crashLog;
    int _crashLogIndex = 0;
    QFile _permanentDeleteLogFile;
    std::unique_ptr<QTextStream> _permanentDeleteLogStream;
    bool _openFailureReported = false;
};

}
