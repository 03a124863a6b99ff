#include "libsync/config/logger.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

#include <zlib.h>

#include <csignal>
#include <iterator>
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
    constexpr qint64 compressionBlockSize = 1048576;
    // gzip's fastest level: a rotated file of 50000 lines is packed in a
    // fraction of the time of the default level, at most a fifth larger.
    constexpr char compressionMode[] = "wb1";
    // The signals of a crash, on which the lines still waiting are written.
    constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

    const QString debugRule = QStringLiteral("brimvale.*.debug=true");
    const QString mainLogBaseName = QStringLiteral("brimvale.log");
    const QString permanentDeleteLogBaseName = QStringLiteral("permanent_delete.log");

    // Lines logged since the current main file was started (or since start).
    qint64 lineCounter = 0;

    QtMessageHandler previousHandler = nullptr;

    // The logger whose waiting lines a crash writes, and the handlers the
    // crash signals had before.
    FRW::Logger *crashLogger = nullptr;
    struct sigaction previousCrashActions[std::size(crashSignals)];

    // "yyyy-MM-dd hh:mm:ss:zzz " of now, local time. The date and time are
    // formatted once a second, only the milliseconds per line: formatting a
    // local time is most of a line's cost, and a sync logs lines by the
    // thousand a second. The text has room for the extra characters of the
    // line that follow it.
    QString timestamp(qsizetype extra)
    {
        thread_local qint64 second = -1;
        thread_local QString secondText;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now / 1000 != second) {
            second = now / 1000;
            secondText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:"));
        }
        const int ms = int(now % 1000);
        QString text;
        text.reserve(secondText.size() + 4 + extra);
        text += secondText;
        text += QChar(u'0' + ms / 100);
        text += QChar(u'0' + ms / 10 % 10);
        text += QChar(u'0' + ms % 10);
        text += QLatin1Char(' ');
        return text;
    }

    QLatin1StringView typeName(QtMsgType type)
    {
        switch (type) {
        case QtDebugMsg:
            return QLatin1StringView("debug");
        case QtInfoMsg:
            return QLatin1StringView("info");
        case QtWarningMsg:
            return QLatin1StringView("warning");
        case QtCriticalMsg:
            return QLatin1StringView("critical");
        case QtFatalMsg:
            return QLatin1StringView("fatal");
        }
        return QLatin1StringView();
    }

    bool isWarningOrWorse(QtMsgType type)
    {
        return type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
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
    // The time is put in front by doLog (see timestamp()); formatLine gives
    // the same for every line but debug ones, which name their function.
    qSetMessagePattern(QStringLiteral("[ %{type} %{category} %{file}:%{line} ]"
                                      "%{if-debug}\t[ %{function} ]%{endif}:\t%{message}"));
    previousHandler = qInstallMessageHandler(messageHandler);

    _flushTimer.setSingleShot(true);
    _flushTimer.setInterval(flushInterval);
    connect(&_flushTimer, &QTimer::timeout, this, &Logger::flush);

    crashLogger = this;
    struct sigaction action = {};
    action.sa_handler = &Logger::flushOnCrash;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(crashSignals); ++i)
        sigaction(crashSignals[i], &action, &previousCrashActions[i]);
}

Logger::~Logger()
{
    {
        QMutexLocker lock(&_mutex);
        flushNoLock();
    }
    qInstallMessageHandler(nullptr);
    // A crash after this point has no waiting lines to write, and this logger is gone.
    if (crashLogger == this) {
        crashLogger = nullptr;
        for (size_t i = 0; i < std::size(crashSignals); ++i)
            sigaction(crashSignals[i], &previousCrashActions[i], nullptr);
    }
    _permanentDeleteLogStream.reset();
}

// Runs in a signal handler: only write() and sigaction(). The lines are read
// as they are; a crash inside the logger itself may leave a partial line.
void Logger::flushOnCrash(int signal)
{
    if (crashLogger) {
        const int fd = crashLogger->_logFile.handle();
        const char *data = crashLogger->_pending.constData();
        qsizetype left = crashLogger->_pending.size();
        while (fd >= 0 && left > 0) {
            const ssize_t written = ::write(fd, data, size_t(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
    }
    // The handler the signal had before (the default: end with a core) takes over.
    for (size_t i = 0; i < std::size(crashSignals); ++i) {
        if (crashSignals[i] == signal)
            sigaction(signal, &previousCrashActions[i], nullptr);
    }
    raise(signal);
}

QString Logger::formatLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A pattern from the environment wins over ours, as Qt has it.
    static const bool patternFromEnvironment = qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN");
    if (type == QtDebugMsg || patternFromEnvironment)
        return qFormatLogMessage(type, context, message);
    const QLatin1StringView file = context.file ? QLatin1StringView(context.file) : QLatin1StringView("unknown");
    const QLatin1StringView category(context.category);
    QString line;
    line.reserve(16 + category.size() + file.size() + message.size());
    line += QLatin1StringView("[ ");
    line += typeName(type);
    line += QLatin1Char(' ');
    line += category;
    line += QLatin1Char(' ');
    line += file;
    line += QLatin1Char(':');
    line += QString::number(context.line);
    line += QLatin1StringView(" ]:\t");
    line += message;
    return line;
}

void Logger::flush()
{
    QMutexLocker lock(&_mutex);
    flushNoLock();
}

void Logger::flushNoLock()
{
    _flushArmed = false;
    _lastFlush.start();
    if (_pending.isEmpty())
        return;
    if (_mainLogOpen) {
        _logFile.write(_pending);
        _logFile.flush();
    }
    // Emptied, its room kept for the next lines: they come by the thousand.
    _pending.resize(0);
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
    const QString formatted = formatLine(type, context, message);
    QString line = timestamp(formatted.size());
    line += formatted;
    {
        QMutexLocker lock(&_mutex);

        // Rotation needs a log directory to start the next file in: a file
        // named directly (--logfile) keeps receiving every line instead of
        // being closed for good.
        if (lineCounter >= linesPerLogFile && !_logDirectory.isEmpty() && !_logFile.fileName().isEmpty()) {
            lineCounter = 0;
            closeNoLock();
            enterNextLogFileNoLock(mainLogBaseName, LogType::Log);
        }
        ++lineCounter;

        _crashLogIndex = (_crashLogIndex + 1) % crashLogSize;
        _crashLog[_crashLogIndex] = line;

        if (_mainLogOpen) {
            _pending += line.toUtf8();
            _pending += '\n';
            // A warning is on disk at once, with what came before it, and so
            // is a line after a quiet while (no timer wakes the idle program);
            // lines that come in a row are written in blocks, within the
            // flush interval.
            if (_doFileFlush || isWarningOrWorse(type) || _pending.size() >= flushSize || !_lastFlush.isValid()
                || _lastFlush.hasExpired(flushInterval.count())) {
                flushNoLock();
            } else if (!_flushArmed) {
                _flushArmed = true;
                QMetaObject::invokeMethod(this, [this] { _flushTimer.start(); }, Qt::QueuedConnection);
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
    if (_mainLogOpen) {
        flushNoLock();
        _logFile.close();
        _mainLogOpen = false;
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
    return _mainLogOpen;
}

void Logger::setPermanentDeleteLogFile(const QString &name)
{
    QMutexLocker lock(&_mutex);
    setPermanentDeleteLogFileNoLock(name);
}

void Logger::setLogFileNoLock(const QString &name)
{
    // The old file gets what waits for it before it is closed.
    closeNoLock();
    _mainLogOpen = openFileNoLock(_logFile, name);
    if (_mainLogOpen)
        _logFileStarted.start();
    else
        _logFileStarted.invalidate();
}

void Logger::setPermanentDeleteLogFileNoLock(const QString &name)
{
    // The stream writes what it holds as it goes, before the file closes.
    _permanentDeleteLogStream.reset();
    if (openFileNoLock(_permanentDeleteLogFile, name))
        _permanentDeleteLogStream = std::make_unique<QTextStream>(&_permanentDeleteLogFile);
}

bool Logger::openFileNoLock(QFile &file, const QString &name)
{
    if (file.isOpen())
        file.close();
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
    gzFile target = gzdopen(fd, compressionMode);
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
