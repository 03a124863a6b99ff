#include "libsync/config/logger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

#include <zlib.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcPermanentLog, "brimvale.log.permanent", QtDebugMsg)

namespace {
    constexpr int crashLogSize = 20;
    constexpr qint64 linesPerLogFile = 50000;
    constexpr qint64 permanentDeleteLogMaxSize = 10240;
    constexpr int unflushedLinesMax = 10;
    constexpr qint64 compressionBlockSize = 1048576;

    const QString debugRule = QStringLiteral("brimvale.*.debug=true");
    const QString mainLogBaseName = QStringLiteral("brimvale.log");
    const QString permanentDeleteLogBaseName = QStringLiteral("permanent_delete.log");

    // Lines logged since the current main file was started (or since start).
    qint64 lineCounter = 0;

    QtMessageHandler previousHandler = nullptr;

    // "yyyy-MM-dd hh:mm:ss:zzz " of now, local time. The date and time are
    // formatted once a second, only the milliseconds per line: formatting a
    // local time is most of a line's cost, and a sync logs lines by the
    // thousand a second.
    QString timestamp()
    {
        thread_local qint64 second = -1;
        thread_local QString secondText;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now / 1000 != second) {
            second = now / 1000;
            secondText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:"));
        }
        return secondText + QStringLiteral("%1 ").arg(now % 1000, 3, 10, QLatin1Char('0'));
    }

    void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        Logger::instance()->doLog(type, context, message);
    }

    // Logs name files, folders and servers: only their owner reads them.
    constexpr QFileDevice::Permissions privateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    // A folder only its owner can enter.
    bool makePrivateFolder(const QString &path)
    {
        if (!QDir().mkpath(path))
            return false;
        return QFile::setPermissions(path, privateFile | QFileDevice::ExeOwner);
    }
}

Logger *Logger::instance()
{
    static Logger log;
    return &log;
}

Logger::Logger(QObject *parent)
    : QObject(parent)
{
    _crashLog.resize(crashLogSize);
    // The time is put in front by doLog (see timestamp()).
    qSetMessagePattern(QStringLiteral("[ %{type} %{category} %{file}:%{line} ]"
                                      "%{if-debug}\t[ %{function} ]%{endif}:\t%{message}"));
    previousHandler = qInstallMessageHandler(messageHandler);
}

Logger::~Logger()
{
    {
        QMutexLocker lock(&_mutex);
        if (_logstream)
            _logstream->flush();
    }
    qInstallMessageHandler(nullptr);
    _logstream.reset();
    _permanentDeleteLogStream.reset();
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString line = timestamp() + qFormatLogMessage(type, context, message);
    {
        QMutexLocker lock(&_mutex);

        // Rotation needs a log directory to start the next file in: a file
        // named directly (--logfile) keeps receiving every line instead of
        // being closed for good.
        if (!logFile().isEmpty() && !_logDirectory.isEmpty() && lineCounter >= linesPerLogFile) {
            lineCounter = 0;
            if (_logstream)
                _logstream->flush();
            closeNoLock();
            enterNextLogFileNoLock(mainLogBaseName, LogType::Log);
        }
        ++lineCounter;

        _crashLogIndex = (_crashLogIndex + 1) % crashLogSize;
        _crashLog[_crashLogIndex] = line;

        if (_logstream) {
            (*_logstream) << line << '\n';
            ++_linesCounter;
            if (_doFileFlush || _linesCounter >= unflushedLinesMax || type == QtWarningMsg || type == QtCriticalMsg
                || type == QtFatalMsg) {
                _logstream->flush();
                _linesCounter = 0;
            }
        }

        if (_permanentDeleteLogStream && context.category
            && qstrcmp(context.category, lcPermanentLog().categoryName()) == 0) {
            (*_permanentDeleteLogStream) << line << '\n';
            _permanentDeleteLogStream->flush();
            if (_permanentDeleteLogFile.size() > permanentDeleteLogMaxSize)
                enterNextLogFileNoLock(permanentDeleteLogBaseName, LogType::DeleteLog);
        }

        if (type == QtFatalMsg) {
            dumpCrashLog();
            closeNoLock();
            if (previousHandler)
                previousHandler(type, context, message);
        }
    }
    emit logWindowLog(line);
}

void Logger::closeNoLock()
{
    if (_logstream) {
        _logstream->flush();
        _logFile.close();
        _logstream.reset();
    }
}

QString Logger::logFile() const
{
    QMutexLocker lock(&_mutex);
    return _logFile.fileName();
}

void Logger::setLogFile(const QString &name)
{
    QMutexLocker lock(&_mutex);
    setLogFileNoLock(name);
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker lock(&_mutex);
    return _logstream != nullptr;
}

void Logger::setPermanentDeleteLogFile(const QString &name)
{
    QMutexLocker lock(&_mutex);
    setPermanentDeleteLogFileNoLock(name);
}

void Logger::setLogFileNoLock(const QString &name)
{
    // Closing the old stream flushed it: the new one starts with nothing unflushed.
    _linesCounter = 0;
    if (openLogFileNoLock(_logFile, _logstream, name))
        _logFileStarted.start();
    else
        _logFileStarted.invalidate();
}

void Logger::setPermanentDeleteLogFileNoLock(const QString &name)
{
    openLogFileNoLock(_permanentDeleteLogFile, _permanentDeleteLogStream, name);
}

bool Logger::openLogFileNoLock(QFile &file, std::unique_ptr<QTextStream> &stream, const QString &name)
{
    if (stream) {
        stream.reset();
        file.close();
    }
    if (name.isEmpty())
        return false;

    bool opened = false;
    if (name == QLatin1String("-")) {
        opened = file.open(stdout, QIODevice::WriteOnly);
    } else {
        file.setFileName(name);
        // A new file is made private as it is created, an old one is made so.
        opened = file.open(QIODevice::WriteOnly, privateFile) && file.setPermissions(privateFile);
    }

    if (opened) {
        _openFailureReported = false;
        stream = std::make_unique<QTextStream>(&file);
        return true;
    }
    if (!_openFailureReported) {
        _openFailureReported = true;
        postGuiMessage(tr("Error"),
                       tr("<nobr>File \"%1\"<br/>cannot be opened for writing.<br/><br/>"
                          "The log output <b>cannot</b> be saved!</nobr>")
                           .arg(name));
    }
    return false;
}

void Logger::enterNextLogFile(const QString &baseFileName, FRW::Logger::LogType type)
{
    QMutexLocker lock(&_mutex);
    enterNextLogFileNoLock(baseFileName, type);
}

void Logger::enterNextLogFileOnceOlderThan(const QString &baseFileName, std::chrono::milliseconds minimumAge)
{
    QMutexLocker lock(&_mutex);
    if (!_logFileStarted.isValid() || std::chrono::milliseconds(_logFileStarted.elapsed()) >= minimumAge)
        enterNextLogFileNoLock(baseFileName, LogType::Log);
}

void Logger::enterNextLogFileNoLock(const QString &baseFileName, LogType type)
{
    if (_logDirectory.isEmpty())
        return;

    QDir dir(_logDirectory);
    // A folder the user named and that exists keeps its permissions: it may
    // hold other things than logs.
    if (!dir.exists())
        makePrivateFolder(_logDirectory);

    const QDateTime now = QDateTime::currentDateTime();
    QString newName = QLocale::c().toString(now, QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral("_%1").arg(baseFileName);

    const QStringList files = dir.entryList(
        {QStringLiteral("*ferrow.log.*"), QStringLiteral("*%1.*").arg(baseFileName)}, QDir::Files, QDir::Name);

    if (_logExpire > 0) {
        const qint64 maxAge = qint64(_logExpire) * 3600;
        for (const QString &name : files) {
            const QFileInfo info(dir.absoluteFilePath(name));
            if (info.lastModified().addSecs(maxAge) < now)
                QFile::remove(info.absoluteFilePath());
        }
    }

    int highest = -1;
    const QRegularExpression numbered(QStringLiteral("%1\\.(\\d+).*").arg(QRegularExpression::escape(newName)));
    for (const QString &name : dir.entryList({QStringLiteral("%1.*").arg(newName)}, QDir::Files)) {
        const auto match = numbered.match(name);
        if (match.hasMatch())
            highest = qMax(highest, match.captured(1).toInt());
    }
    newName += QStringLiteral(".%1").arg(highest + 1);

    QFile &file = type == LogType::Log ? _logFile : _permanentDeleteLogFile;
    QString previous = file.fileName();
    // Standard output leaves no file to compress.
    if (previous == QLatin1String("-"))
        previous.clear();
    const QString newPath = dir.filePath(newName);
    if (type == LogType::Log)
        setLogFileNoLock(newPath);
    else
        setPermanentDeleteLogFileNoLock(newPath);

    QString toCompress = previous;
    if (toCompress.isEmpty() && !files.isEmpty() && !files.last().endsWith(QLatin1String(".gz"), Qt::CaseSensitive))
        toCompress = dir.absoluteFilePath(files.last());

    if (!toCompress.isEmpty() && QFileInfo(toCompress) != QFileInfo(newPath)) {
        const QString target = toCompress + QStringLiteral(".gz");
        if (compressLog(toCompress, target))
            QFile::remove(toCompress);
        else
            QFile::remove(target);
    }
}

bool Logger::compressLog(const QString &originalName, const QString &targetName)
{
    QFile original(originalName);
    if (!original.open(QIODevice::ReadOnly))
        return false;
    const int fd = ::open(QFile::encodeName(targetName).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    gzFile target = gzdopen(fd, "wb");
    if (!target) {
        ::close(fd);
        return false;
    }
    while (!original.atEnd()) {
        const QByteArray data = original.read(compressionBlockSize);
        if (data.isEmpty() && original.error() != QFileDevice::NoError) {
            gzclose(target);
            return false;
        }
        if (gzwrite(target, data.constData(), static_cast<unsigned>(data.size())) != data.size()) {
            gzclose(target);
            return false;
        }
    }
    // The close writes the last block: only a clean close makes the copy safe
    // to keep in place of the original.
    return gzclose(target) == Z_OK;
}

QString Logger::userLogBasePath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/HalvikVudav");
}

QString Logger::temporaryFolderLogDirPath() const
{
    return QDir(userLogBasePath()).filePath(QStringLiteral("HalvikVudav-logdir"));
}

QString Logger::crashLogPath() const
{
    return userLogBasePath() + QStringLiteral("/Halvik Zizir-crash.log");
}

void Logger::dumpCrashLog()
{
    makePrivateFolder(userLogBasePath());
    QFile logFile(crashLogPath());
    if (logFile.open(QIODevice::WriteOnly, privateFile)) {
        logFile.setPermissions(privateFile);
        QTextStream out(&logFile);
        for (int i = 1; i <= crashLogSize; ++i)
            out << _crashLog[(_crashLogIndex + i) % crashLogSize] << QLatin1Char('\n');
        out.flush();
        qDebug() << "crash log written in" << logFile.fileName();
    }
}

void Logger::setLogRules(const QSet<QString> &rules)
{
    _logRules = rules;
    QString text;
    for (const QString &rule : rules)
        text += rule + QLatin1Char('\n');
    qDebug() << text;
    QLoggingCategory::setFilterRules(text);
}

void Logger::addLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules + rules);
}

void Logger::removeLogRule(const QSet<QString> &rules)
{
    setLogRules(_logRules - rules);
}

void Logger::setLogDebug(bool debug)
{
    const QSet<QString> rules {debugRule};
    if (debug)
        setLogRules(_logRules + rules);
    else
        removeLogRule(rules);
    _logDebug = debug;
}

void Logger::setupTemporaryFolderLogDir()
{
    const QString path = temporaryFolderLogDirPath();
    if (!makePrivateFolder(userLogBasePath()) || !makePrivateFolder(path))
        return;
    setLogDebug(true);
    setLogExpire(4);
    setLogDir(path);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    if (!_temporaryFolderLogDir)
        return;
    enterNextLogFile(mainLogBaseName, LogType::Log);
    setLogDir(QString());
    _temporaryFolderLogDir = false;
}

}
