// The logger: file names and numbering, rotation after 50000 lines with the
// previous file gzipped, expiry, flushing (also at exit and on a crash), the
// line format, the permanent-deletion log, the crash log, log rules, the
// temporary log folder and logging from threads.
#include "libsync/config/logger.h"
#include "testutils/testmain.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QFuture>
#include <QtCore/QThreadPool>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <sys/stat.h>

#include <zlib.h>

using namespace FRW;

// Debug messages of this category are on by default, and its name starts with "brimvale.", so the
// rule "brimvale.*.debug=true" that setLogDebug adds covers it too.
Q_LOGGING_CATEGORY(lcLoggerTest, "brimvale.test.logger", QtDebugMsg)

namespace {
// Returns bare names sorted by name, not paths, so callers put the folder in front again. A folder
// without a match gives an empty list.
QStringList filesIn(const QString &dir, const QString &pattern)
{
    return QDir(dir).entryList({pattern}, QDir::Files, QDir::Name);
}

// Unpacks in pieces of up to 64 KiB until gzread returns 0 at the end or a negative number on an
// error. A file that can't be opened gives an empty array, so a missing archive shows up as a
// failed content comparison.
QByteArray gunzip(const QString &path)
{
    gzFile f = gzopen(path.toUtf8().constData(), "rb");
    if (!f)
        return {};
    QByteArray out;
    char buf[65536];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out.append(buf, n);
    gzclose(f);
    return out;
}

// A missing file and an empty one both give an empty array. Splitting that still yields one empty
// element, so lines.at(0) stays valid in the tests.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives the name the logger is expected to use in the current minute, without the number at the
// end: at 00:01 on 1 January 2020 "brimvale.log" becomes "20200101_0001_brimvale.log". The C
// locale keeps the digits ASCII whatever the user's locale is.
QString minuteName(const QString &base)
{
    return QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyyMMdd_HHmm")) + QLatin1Char('_') + base;
}
}

// The tests share one Logger, so the folder, file, expiry and rules set by one stay in force for
// the next unless it resets them. Qt Test runs the slots in the order they are declared, which the
// first test depends on.
class TestLogger : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;
    // The process-wide instance, fetched in initTestCase and not owned here.
    Logger *_logger = nullptr;

    // mkpath also succeeds on a folder that exists, so each test has to pass a name of its own to
    // start with an empty one.
    QString freshDir(const QString &name)
    {
        const QString path = _dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase()
    {
        // Has to be set before the logger is first asked for, so that what it keeps in the cache
        // folder goes to the temporary one. temporaryLogFolderIsPrivate checks for this very path.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(_dir.filePath(QStringLiteral("cache"))));
        _logger = Logger::instance();
        // Zero turns expiry off, so files a test has backdated stay until the test asks for their
        // removal.
        _logger->setLogExpire(0);
    }

    // Runs first: only the first file of a process compresses the newest earlier log.
    void firstFileCompressesNewestEarlierLog()
    {
        const QString dir = freshDir(QStringLiteral("first"));
        // The names differ by one minute. The one from 0001 counts as the newest and has to be
        // compressed, while the one from 0000 has to stay as it is.
        for (const char *name : {"20200101_0000_brimvale.log.0", "20200101_0001_brimvale.log.0"}) {
            QFile f(dir + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old line\n");
        }
        _logger->setLogDir(dir);
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        QVERIFY(_logger->isLoggingToFile());
        // The number is 0 because the two earlier files carry other minutes in their names, and
        // numbering is per minute.
        QVERIFY(QFileInfo(_logger->logFile()).fileName().contains(QRegularExpression(QStringLiteral("^\\d{8}_\\d{4}_brimvale\\.log\\.0$"))));
        QVERIFY(QFile::exists(dir + QStringLiteral("/20200101_0000_brimvale.log.0")));
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20200101_0001_brimvale.log.0")));
        QCOMPARE(gunzip(dir + QStringLiteral("/20200101_0001_brimvale.log.0.gz")), QByteArray("old line\n"));
    }

    void linePattern()
    {
        const QString path = _dir.filePath(QStringLiteral("pattern.log"));
        _logger->setLogFile(path);
        qCWarning(lcLoggerTest) << "hello pattern";
        qCDebug(lcLoggerTest) << "debug has the function";
        // Setting an empty name closes the file, which brings the debug line to disk. Without it
        // that line could still be waiting when the file is read.
        _logger->setLogFile(QString());
        const QList<QByteArray> lines = readAll(path).split('\n');
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[ warning brimvale\\.test\\.logger "
                                                  ".*test_logger\\.cpp:\\d+ \\]:\thello pattern$"))
                    .match(QString::fromUtf8(lines.at(0)))
                    .hasMatch());
        // The debug line has a second bracket after the first, holding the function, where the
        // warning goes straight on to its text.
        QVERIFY(lines.at(1).contains("]\t[ ") && lines.at(1).endsWith(":\tdebug has the function"));
    }

    void numberingContinuesAfterHighest()
    {
        const QString dir = freshDir(QStringLiteral("numbering"));
        _logger->setLogDir(dir);
        // The minute can change between building the name and opening the file, which would make
        // the expected number wrong. A second attempt starts over with the new minute's name.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const QString name = minuteName(QStringLiteral("brimvale.log"));
            // Leaves a gap at 1 and 2 and makes the highest number a compressed file. The next one
            // must be 4, so gaps are not filled and .gz files count.
            for (const QString &suffix : {QStringLiteral(".0"), QStringLiteral(".3.gz")}) {
                QFile f(dir + QLatin1Char('/') + name + suffix);
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
            _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
            if (minuteName(QStringLiteral("brimvale.log")) != name)
                continue; // the minute turned over meanwhile
            QCOMPARE(QFileInfo(_logger->logFile()).fileName(), name + QStringLiteral(".4"));
            return;
        }
        QFAIL("the minute kept turning over");
    }

    void expiry()
    {
        const QString dir = freshDir(QStringLiteral("expiry"));
        const QDateTime now = QDateTime::currentDateTime();
        // Creates an empty file whose modification time lies the given hours back. The time is set
        // while the file is open, as QFile requires.
        auto make = [&](const QString &name, int hoursAgo) {
            QFile f(dir + QLatin1Char('/') + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.setFileTime(now.addSecs(-hoursAgo * 3600), QFileDevice::FileModificationTime));
        };
        // All the names carry a date in 2020, so only the modification time can tell the files
        // apart. With a limit of 24 hours the ones of 25 and 30 hours go and the one of 23 hours
        // stays, whatever the base name.
        make(QStringLiteral("20200101_0000_ferrow.log.1.gz"), 25);
        make(QStringLiteral("20200101_0001_ferrow.log.2.gz"), 23);
        make(QStringLiteral("20200101_0002_brimvale.log.0.gz"), 30);
        // Old enough to expire, but its name is not that of a log, so it has to survive.
        make(QStringLiteral("unrelated.txt"), 30);
        _logger->setLogDir(dir);
        _logger->setLogExpire(0);
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        QVERIFY(QFile::exists(dir + QStringLiteral("/20200101_0000_ferrow.log.1.gz")));
        _logger->setLogExpire(24);
        // The new limit is applied when the next file is entered, which is why the same call is
        // made again after setLogExpire.
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20200101_0000_ferrow.log.1.gz")));
        QVERIFY(QFile::exists(dir + QStringLiteral("/20200101_0001_ferrow.log.2.gz")));
        QVERIFY(!QFile::exists(dir + QStringLiteral("/20200101_0002_brimvale.log.0.gz")));
        QVERIFY(QFile::exists(dir + QStringLiteral("/unrelated.txt")));
        // The file that was open before is compressed, not lost.
        QCOMPARE(filesIn(dir, QStringLiteral("*_brimvale.log.*.gz")).size(), 1);
        _logger->setLogExpire(0);
    }

    // A warning is on disk at once with the lines before it; other lines
    // within the flush interval, or once a block of them waits.
    void flushing()
    {
        const QString path = _dir.filePath(QStringLiteral("flush.log"));
        _logger->setLogFile(path);
        qCInfo(lcLoggerTest) << "info one";
        qCDebug(lcLoggerTest) << "debug two";
        // Info and debug lines are not written at once, so this polls until the later of the two
        // arrives. The earlier one must be there by then.
        QTRY_VERIFY(readAll(path).contains("debug two"));
        QVERIFY(readAll(path).contains("info one"));

        qCInfo(lcLoggerTest) << "before the warning";
        qCWarning(lcLoggerTest) << "a warning";
        // Read without any waiting, since the warning itself has to push out the info line before
        // it. Four lines that each end in a newline split into five pieces, the last one empty.
        const QList<QByteArray> lines = readAll(path).split('\n');
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines.at(2).endsWith("before the warning"));
        QVERIFY(lines.at(3).endsWith("a warning"));

        const qint64 size = QFileInfo(path).size();
        const QString filler(1000, QLatin1Char('x'));
        // Each line is longer than 1000 bytes, so this many always exceed flushSize: a value of
        // 4000, for example, would give 5 lines. The file must have grown without waiting for the
        // flush interval.
        for (int i = 0; i < Logger::flushSize / 1000 + 1; ++i)
            qCInfo(lcLoggerTest) << filler;
        QVERIFY(QFileInfo(path).size() > size);
        _logger->setLogFile(QString());
    }

    // Lines still waiting are written when the program ends, and when it crashes.
    void waitingLinesAtExitAndCrash_data()
    {
        QTest::addColumn<QString>("mode");
        // The mode is the helper's first argument and also names the log file, so the two rows
        // don't share a file.
        QTest::newRow("normal end") << QStringLiteral("exit");
        QTest::newRow("segmentation fault") << QStringLiteral("segv");
    }

    void waitingLinesAtExitAndCrash()
    {
        QFETCH(QString, mode);
        const QString path = _dir.filePath(mode + QStringLiteral(".log"));
        QProcess helper;
        auto env = QProcessEnvironment::systemEnvironment();
        // The helper gets a cache folder of its own, so what it leaves there on a crash doesn't
        // mix with the files of this process.
        env.insert(QStringLiteral("XDG_CACHE_HOME"), _dir.filePath(QStringLiteral("helpercache")));
        helper.setProcessEnvironment(env);
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/logger_crash_helper"), {mode, path});
        QVERIFY(helper.waitForFinished(30000));
        // Has to hold both ways: "segv" must end in a crash and "exit" must not, otherwise the row
        // would test the wrong ending.
        QCOMPARE(helper.exitStatus() == QProcess::CrashExit, mode == QLatin1String("segv"));
        const QList<QByteArray> lines = readAll(path).split('\n');
        // Three lines and the empty piece after the last newline. The two lines after the warning
        // are the ones that were still waiting when the helper ended.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.at(0).endsWith("a warning"));
        QVERIFY(lines.at(1).endsWith("an info line after the warning"));
        QVERIFY(lines.at(2).endsWith("the last line"));
    }

    // Lines but debug ones are formatted without Qt's pattern engine, to the same text.
    void lineFormatIsThePatterns_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("withFile");
        // Four message types, each with and without a file name, give eight rows.
        for (const auto type : {QtInfoMsg, QtWarningMsg, QtCriticalMsg, QtDebugMsg}) {
            QTest::addRow("type %d with file", int(type)) << int(type) << true;
            QTest::addRow("type %d without file", int(type)) << int(type) << false;
        }
    }

    void lineFormatIsThePatterns()
    {
        QFETCH(int, type);
        QFETCH(bool, withFile);
        // A null file name stands for a message without a source location. The context stores only
        // the pointers, which is fine here because they point to string literals.
        const QMessageLogContext context(withFile ? "/src/some/file.cpp" : nullptr, 42, "void f()", "brimvale.test.format");
        const QString message = QStringLiteral("a message with ü and \t");
        // qFormatLogMessage follows the message pattern set for the process, so formatLine has to
        // be changed together with that pattern.
        QCOMPARE(Logger::formatLine(QtMsgType(type), context, message), qFormatLogMessage(QtMsgType(type), context, message));
    }

    void openFailuresAreReportedOnce()
    {
        QSignalSpy spy(_logger, &Logger::guiMessage);
        // The parent folder doesn't exist and setLogFile doesn't make it, so both calls fail. Only
        // the first may emit guiMessage.
        _logger->setLogFile(_dir.filePath(QStringLiteral("missing/folder/a.log")));
        _logger->setLogFile(_dir.filePath(QStringLiteral("missing/folder/b.log")));
        QCOMPARE(spy.count(), 1);
        QVERIFY(spy.at(0).at(1).toString().contains(QStringLiteral("cannot be opened for writing")));
        QVERIFY(!_logger->isLoggingToFile());
        // Logging to "-" works, and this success makes the next failure count as new. That is why
        // the spy goes from 1 to 2 below.
        _logger->setLogFile(QStringLiteral("-"));
        QVERIFY(_logger->isLoggingToFile());
        _logger->setLogFile(_dir.filePath(QStringLiteral("missing/folder/c.log")));
        QCOMPARE(spy.count(), 2);
        _logger->setLogFile(QString());
        QVERIFY(!_logger->isLoggingToFile());
    }

    void permanentDeleteLog()
    {
        const QString dir = freshDir(QStringLiteral("permanent"));
        _logger->setLogDir(dir);
        _logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::LogType::DeleteLog);
        qCInfo(lcLoggerTest) << "not a deletion";
        int lines = 0;
        // Goes on until a compressed file shows that the log was rotated. The limit of 1000 ends
        // the loop if that never happens.
        while (filesIn(dir, QStringLiteral("*permanent_delete.log.*.gz")).isEmpty() && lines < 1000) {
            qCDebug(lcPermanentLog) << "deleted file number" << lines;
            ++lines;
        }
        const QStringList compressed = filesIn(dir, QStringLiteral("*permanent_delete.log.*.gz"));
        QCOMPARE(compressed.size(), 1);
        const QByteArray full = gunzip(dir + QLatin1Char('/') + compressed.first());
        QVERIFY(!full.contains("not a deletion"));
        // The line that caused the rotation is still in the old file, so the number of newlines
        // equals the number of lines logged.
        QCOMPARE(full.count('\n'), lines);
        // Rotated by the line that passed 10240 bytes, not earlier.
        QVERIFY(full.size() > 10240);
        // Finds where the last line starts. The final newline is at size - 1, so the search begins
        // one before it: in "ab\ncd\n" it starts at 4, finds 2 and gives 3. For a single line
        // lastIndexOf returns -1 and the result is 0.
        const qsizetype lastLineStart = full.lastIndexOf('\n', full.size() - 2) + 1;
        QVERIFY(lastLineStart <= 10240);
        _logger->setPermanentDeleteLogFile(QString());
    }

    void rotationAfter50000Lines()
    {
        const QString dir = freshDir(QStringLiteral("rotation"));
        _logger->setLogDir(dir);
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        // Log until the file in use changes: the line counter now starts over.
        const QString start = _logger->logFile();
        // Higher than the 50000 lines after which a file is rotated, so the loop ends even if the
        // file in use never changes.
        int guard = 0;
        while (_logger->logFile() == start && guard++ < 60000)
            qCInfo(lcLoggerTest) << "filling";
        // This file already holds one line, the "filling" that caused the change: the main log
        // rotates first and then writes the line to the new file.
        const QString first = _logger->logFile();
        QVERIFY(first != start);
        // Adds 49999 lines to the one already there, which makes exactly 50000. The file must
        // still be in use then, and only the next line may move on to another.
        for (int i = 1; i < 50000; ++i)
            qCInfo(lcLoggerTest) << "line" << i;
        QCOMPARE(_logger->logFile(), first);
        qCInfo(lcLoggerTest) << "the rotating line";
        const QString second = _logger->logFile();
        QVERIFY(second != first);
        QVERIFY(!QFile::exists(first));
        const QByteArray firstContent = gunzip(first + QStringLiteral(".gz"));
        QCOMPARE(firstContent.count('\n'), 50000);
        QVERIFY(firstContent.startsWith(QByteArray()) && firstContent.contains("filling"));
        // Closes the second file so that its single line is on disk before it is read.
        _logger->setLogFile(QString());
        QVERIFY(readAll(second).contains("the rotating line"));
        QCOMPARE(readAll(second).count('\n'), 1);
    }

    // What a finished sync run asks: a file younger than the age goes on,
    // an older one (or none) is followed by the next.
    void nextFileOnlyOnceTheCurrentIsOldEnough()
    {
        using namespace std::chrono_literals;
        const QString dir = freshDir(QStringLiteral("age"));
        _logger->setLogDir(dir);
        // With no file in use there is no age to compare, so the next call has to open one despite
        // the limit of an hour.
        _logger->setLogFile(QString());
        _logger->enterNextLogFileOnceOlderThan(QStringLiteral("brimvale.log"), 1h);
        const QString first = _logger->logFile();
        QVERIFY(_logger->isLoggingToFile());
        qCInfo(lcLoggerTest) << "run one";
        _logger->enterNextLogFileOnceOlderThan(QStringLiteral("brimvale.log"), 1h);
        qCInfo(lcLoggerTest) << "run two";
        QCOMPARE(_logger->logFile(), first);
        // At an age of zero even a file made a moment ago is old enough, so no waiting is needed
        // to see the change.
        _logger->enterNextLogFileOnceOlderThan(QStringLiteral("brimvale.log"), 0ms);
        QVERIFY(_logger->logFile() != first);
        _logger->setLogFile(QString());
        const QByteArray runs = gunzip(first + QStringLiteral(".gz"));
        QVERIFY(runs.contains("run one") && runs.contains("run two"));
    }

    void directlyNamedFileIsNotClosedAfter50000Lines()
    {
        const QString path = _dir.filePath(QStringLiteral("direct.log"));
        // Without a log folder the file is one named directly, and the line limit must not rotate
        // or close it.
        _logger->setLogDir(QString());
        _logger->setLogFile(path);
        for (int i = 0; i < 50001; ++i)
            qCInfo(lcLoggerTest) << "direct" << i;
        QVERIFY(_logger->isLoggingToFile());
        QCOMPARE(_logger->logFile(), path);
        qCInfo(lcLoggerTest) << "still here";
        _logger->setLogFile(QString());
        const QByteArray content = readAll(path);
        // The 50001 lines of the loop and the one after it, all in the same file.
        QCOMPARE(content.count('\n'), 50002);
        QVERIFY(content.endsWith("still here\n"));
    }

    void loggingFromThreads()
    {
        const QString path = _dir.filePath(QStringLiteral("threads.log"));
        _logger->setLogFile(path);
        QThreadPool pool;
        pool.setMaxThreadCount(4);
        QList<QFuture<void>> futures;
        // Four tasks on four threads write at the same time. Each lambda copies t, because the
        // loop variable changes while the tasks run.
        for (int t = 0; t < 4; ++t)
            futures << QtConcurrent::run(&pool, [t] {
                for (int i = 0; i < 2000; ++i)
                    qCInfo(lcLoggerTest) << "thread" << t << "line" << i;
            });
        // All tasks have to be done before the file is closed, or their last lines would be
        // missing from it.
        for (auto &f : futures)
            f.waitForFinished();
        _logger->setLogFile(QString());
        const QList<QByteArray> lines = readAll(path).split('\n');
        QCOMPARE(lines.size(), 8001);
        // Anchored at both ends, so a line that another thread's text broke into doesn't match.
        // The total of 4 * 2000 lines and one empty piece shows that none was lost.
        const QRegularExpression whole(QStringLiteral("^\\d{4}-.*:\tthread \\d line \\d+$"));
        for (int i = 0; i < 8000; ++i)
            QVERIFY2(whole.match(QString::fromUtf8(lines.at(i))).hasMatch(), lines.at(i).constData());
    }

    void logRules()
    {
        _logger->setLogRules({});
        _logger->addLogRule({QStringLiteral("brimvale.test.other=false")});
        _logger->setLogDebug(true);
        QVERIFY(_logger->logDebug());
        QVERIFY(_logger->logRules().contains(QStringLiteral("brimvale.*.debug=true")));
        // Takes back only the rule that setLogDebug(true) added. Rules set through addLogRule
        // stay.
        _logger->setLogDebug(false);
        QCOMPARE(_logger->logRules(), QSet<QString> {QStringLiteral("brimvale.test.other=false")});
        _logger->removeLogRule({QStringLiteral("brimvale.test.other=false")});
        QVERIFY(_logger->logRules().isEmpty());
        // Deletions are logged at debug level, so this category has to be enabled for debug even
        // when no rule is set.
        QVERIFY(lcPermanentLog().isDebugEnabled());
    }

    void temporaryLogFolderIsPrivate()
    {
        _logger->setupTemporaryFolderLogDir();
        const QString path = _logger->temporaryFolderLogDirPath();
        QVERIFY(path.startsWith(_dir.filePath(QStringLiteral("cache"))));
        QVERIFY(!path.startsWith(QDir::tempPath() + QStringLiteral("/HalvikVudav")));
        QCOMPARE(_logger->logDir(), path);
        // Setting up the temporary folder also turns debug logging on, so the test turns it off
        // again at the end for those that follow.
        QVERIFY(_logger->logDebug());
        // Masks out the bits for group and others that must not be set and compares with no
        // permissions at all.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        QVERIFY(_logger->logFile().startsWith(path));
        _logger->disableTemporaryFolderLogDir();
        QVERIFY(_logger->logDir().isEmpty());
        QVERIFY(!_logger->isTemporaryFolderLogDirInUse());
        _logger->setLogDebug(false);
        _logger->setLogFile(QString());
    }

    void logFilesAndFoldersAreTheUsersOnly()
    {
        // A folder the logger makes, its files and their compressed copies;
        // also an old file that others could read, taken over.
        const QString dir = _dir.filePath(QStringLiteral("private/logs"));
        QVERIFY(!QFileInfo::exists(dir));
        _logger->setLogDir(dir);
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        qCWarning(lcLoggerTest) << "a line that names a file";
        // Entering the next file compresses the one just written, so the folder then holds both a
        // plain file and a .gz to check.
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        const QString named = _dir.filePath(QStringLiteral("named.log"));
        QFile old(named);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Makes the existing file readable by others before the logger gets it, so the 0600
        // expected below can only come from the logger.
        QVERIFY(old.setPermissions(old.permissions() | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        old.close();
        _logger->setLogFile(named);
        qCWarning(lcLoggerTest) << "another line";
        _logger->setLogFile(QString());
        _logger->setLogDir(QString());

        // Returns the nine permission bits, or -1 if stat fails, so a missing file can't pass as
        // one with the right mode.
        const auto mode = [](const QString &path) {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
        };
        QCOMPARE(mode(dir), 0700);
        const QStringList files = QDir(dir).entryList(QDir::Files);
        QVERIFY(files.size() >= 2);
        QVERIFY(std::any_of(files.cbegin(), files.cend(), [](const QString &name) { return name.endsWith(QLatin1String(".gz")); }));
        // The folder is two levels below the temporary one, so "../../named.log" leads back to the
        // file that was named directly.
        for (const QString &file : files + QStringList{QStringLiteral("../../named.log")}) {
            QVERIFY2(mode(dir + QLatin1Char('/') + file) == 0600, qPrintable(file));
        }
        // A folder the user named that exists keeps what it has.
        const QString shared = freshDir(QStringLiteral("shared"));
        QVERIFY(QFile::setPermissions(shared, QFileInfo(shared).permissions() | QFileDevice::ReadOther | QFileDevice::ExeOther));
        _logger->setLogDir(shared);
        _logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
        _logger->setLogFile(QString());
        _logger->setLogDir(QString());
        // The folder was there before the logger used it, so the access given to others above must
        // not be taken away.
        QVERIFY(QFileInfo(shared).permissions().testFlag(QFileDevice::ReadOther));
    }

    void crashLogOnFatal()
    {
        const QString cache = _dir.filePath(QStringLiteral("crashcache"));
        QProcess helper;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        helper.setProcessEnvironment(env);
        // The helper is built beside the test.
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/logger_crash_helper"));
        QVERIFY(helper.waitForFinished(30000));
        // A fatal message normally aborts the process, which QProcess reports as a crash. An exit
        // code other than 0 is accepted as well.
        QVERIFY(helper.exitStatus() == QProcess::CrashExit || helper.exitCode() != 0);
        const QString crashLog = cache + QStringLiteral("/HalvikVudav/Halvik Zizir-crash.log");
        const QList<QByteArray> lines = readAll(crashLog).split('\n');
        QCOMPARE(lines.size(), 21); // 20 lines, each ended by a newline
        // The crash log always has 20 lines with the newest last. The helper logged four, so the
        // first 16, at 0 to 15, are empty and its own are at 16 to 19.
        for (int i = 0; i < 16; ++i)
            QVERIFY(lines.at(i).isEmpty());
        QVERIFY(lines.at(16).endsWith("first line"));
        QVERIFY(lines.at(17).endsWith("second line"));
        QVERIFY(lines.at(18).endsWith("third line"));
        QVERIFY(lines.at(19).endsWith("fatal line"));
        // The crash log repeats logged lines, so like the log files it must not be readable by
        // group or others.
        QCOMPARE(QFileInfo(crashLog).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
