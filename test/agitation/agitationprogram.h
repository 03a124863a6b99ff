#pragma once
// The real program (halvik-drive) as a client of the agitation: set up from the
// command line as a new user does it, then running in the background for the
// whole agitation, killed at random and started again.
//
// The harness learns what the program does from the program's own sync log
// (the file the "Sync log" of the settings shows: a line when a run starts,
// one per item it handled, a line when it ends) and from its log file; it
// ends the program as a user does from another terminal (--quit).

#include "common/ownsql.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <functional>
#include <memory>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgitationProgram {

// The runs the program's sync log tells of, oldest first.
struct Run
{
    bool finished = false;
    QStringList items; // one line per item the run handled
};

// A finished run as the program's log tells it.
struct Ending
{
    bool ok = false; // the engine finished without an error
    bool followUp = false; // the run asked for another run (at once, or a little later)
};

class Program
{
public:
    Program(const QString &binary, const QString &home, const QString &local)
        : _binary(binary)
        , _home(home)
        , _local(local)
    {
        for (const char *sub : {"data", "config", "cache", "runtime", "conf", "tmp"}) {
            QDir().mkpath(_home + QLatin1Char('/') + QLatin1String(sub));
        }
        QFile::setPermissions(_home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    ~Program() { kill(); }

    // The environment of every start: a home of its own, no display. Its temporary folder
    // lies in that home too, so what a killed start leaves there goes with the test's world
    // instead of piling up in the system's.
    QProcessEnvironment environment(const QProcessEnvironment &base) const
    {
        QProcessEnvironment env = base;
        env.insert(QStringLiteral("HOME"), _home);
        env.insert(QStringLiteral("XDG_DATA_HOME"), _home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), _home + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("TMPDIR"), tempDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    void setBaseEnvironment(const QProcessEnvironment &env) { _base = env; }
    // Where the folder's own files are when the program mounts it over itself (the journal
    // is read there: a killed program's mount answers nothing).
    void setDiskFolder(const QString &folder) { _disk = folder; }
    // The program's socket, where the file manager's menu asks it for things.
    QString socketPath() const
    {
        const passwd *entry = ::getpwuid(::geteuid());
        const QString name = entry ? QFile::decodeName(entry->pw_name) : QString::number(::geteuid());
        return _home + QStringLiteral("/runtime/halvik-drive/halvik-drive-") + name;
    }
    // Whether the folder is mounted by a running program (a dead mount fails every access).
    bool mounted() const
    {
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        if (!mounts.open(QIODevice::ReadOnly) || !mounts.readAll().contains(QByteArray(" " + QFile::encodeName(_local) + " "))) {
            return false;
        }
        struct stat st {};
        return ::stat(QFile::encodeName(_local).constData(), &st) == 0;
    }
    QString confDir() const { return _home + QStringLiteral("/conf"); }
    QString tempDir() const { return _home + QStringLiteral("/tmp"); }

    // The account and its one folder from the command line; an error text, empty when it worked.
    // The in-process server answers while this waits.
    // With virtual files, the folder is to be in the Cloud Files mode (mounted).
    QString setUp(const QString &serverUrl, const QString &user, const QString &password, bool virtualFiles = false)
    {
        QByteArray output;
        const int code = runOnce({QStringLiteral("--confdir"), confDir(), QStringLiteral("--serverurl"), serverUrl, QStringLiteral("--userid"), user,
                                     QStringLiteral("--apppassword"), password, QStringLiteral("--localdirpath"), _local,
                                     QStringLiteral("--isvfsenabled"), virtualFiles ? QStringLiteral("1") : QStringLiteral("0")},
            60000, &output);
        if (code != 0) {
            return QStringLiteral("the account set-up from the command line ended with %1:\n%2").arg(code).arg(QString::fromUtf8(output));
        }
        // What a user sets in the settings: deleted files go to the trash; no update checks;
        // the server is asked for changes as often as the program allows.
        const QStringList configs = QDir(confDir()).entryList({QStringLiteral("*.cfg")}, QDir::Files);
        if (configs.size() != 1) {
            return QStringLiteral("the set-up left %1 settings files in %2").arg(configs.size()).arg(confDir());
        }
        // The file is changed as text: it holds the account's colours, values of the GUI
        // library that QSettings cannot read without it (this test does not load it), and
        // warns about on every read.
        const QString path = confDir() + QLatin1Char('/') + configs.first();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return QStringLiteral("cannot read %1").arg(path);
        }
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        file.close();
        if (virtualFiles) {
            QString mode;
            for (const QString &line : std::as_const(lines)) {
                if (line.contains(QLatin1String("Folders")) && line.contains(QLatin1String("\\virtualFilesMode="))) {
                    mode = line.section(QLatin1Char('='), 1);
                }
            }
            if (mode != QLatin1String("wincfapi")) {
                return QStringLiteral("the set-up with virtual files gave the folder the mode \"%1\", not the Cloud Files mode").arg(mode);
            }
        }
        setIniValue(lines, QStringLiteral("General"), QStringLiteral("moveToTrash"), QStringLiteral("true"));
        setIniValue(lines, QStringLiteral("HalvikVudav"), QStringLiteral("remotePollInterval"), QStringLiteral("5000"));
        setIniValue(lines, QStringLiteral("HalvikVudav"), QStringLiteral("skipUpdateCheck"), QStringLiteral("true"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) || file.write(lines.join(QLatin1Char('\n')).toUtf8()) < 0
            || !file.flush()) {
            return QStringLiteral("cannot write %1").arg(path);
        }
        return QString();
    }

    // Starts the program in the background; its log goes to a file of this start.
    void start()
    {
        kill();
        _killed.invalidate();
        ++_starts;
        _process = std::make_unique<QProcess>();
        _process->setProcessEnvironment(environment(_base));
        _process->setProcessChannelMode(QProcess::MergedChannels);
        _process->setStandardOutputFile(_home + QStringLiteral("/out-%1.txt").arg(_starts));
        _process->start(_binary, {QStringLiteral("--confdir"), confDir(), QStringLiteral("--background"), QStringLiteral("--logfile"), logFile(),
                                     QStringLiteral("--logflush")});
        _runsAtStart = runs().size();
    }

    bool running() const { return _process && _process->state() != QProcess::NotRunning; }
    // Whether a run of this start has begun and not ended (a killed start leaves its last
    // run unended in the log).
    bool busy() const
    {
        const auto all = runs();
        return all.size() > _runsAtStart && !all.last().finished;
    }

    // The program's logs and sync log copied to a folder that outlives the test; its path.
    QString keepLogs() const
    {
        QTemporaryDir kept(QDir::tempPath() + QStringLiteral("/halvik-agitate-program-XXXXXX"));
        kept.setAutoRemove(false);
        QDirIterator it(_home, {QStringLiteral("*.log"), QStringLiteral("*.txt")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile::copy(path, kept.path() + QLatin1Char('/') + path.mid(_home.size() + 1).replace(QLatin1Char('/'), QLatin1Char('_')));
        }
        return kept.path();
    }
    QProcess *process() const { return _process.get(); }
    int starts() const { return _starts; }
    int runsAtStart() const { return _runsAtStart; }

    // A mount a killed program left behind is taken away (nothing answers there). A program
    // that hangs in the kernel on its own mount after its SIGKILL ends once the mount's
    // connection is aborted, which a forced unmount does (for root only).
    void unmountDead()
    {
        if (running()) {
            _process->kill();
            if (!_process->waitForFinished(10000)) {
                // (The unmount itself may fail as busy; the connection is aborted all the same.)
                ::umount2(QFile::encodeName(_local).constData(), MNT_FORCE);
                _process->waitForFinished(10000);
            }
        }
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        if (!running() && mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(QByteArray(" " + QFile::encodeName(_local) + " "))) {
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), _local});
        }
    }

    // SIGKILL, as the agitation sends it, without waiting.
    void killNow()
    {
        if (running()) {
            _process->kill();
            _killed.start();
        }
    }
    // Killed a while ago and not ended: a thread of it waits in the kernel (for its own
    // mount); what the kernel says each of its threads waits in.
    bool hung() const { return running() && _killed.isValid() && _killed.elapsed() > 20000; }
    QString waits() const
    {
        QString said;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(_process ? _process->processId() : 0);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stack(tasks + QLatin1Char('/') + task + QStringLiteral("/stack"));
            const QString frames = stack.open(QIODevice::ReadOnly) ? QString::fromUtf8(stack.readAll()).trimmed() : QString();
            if (!frames.isEmpty()) {
                said += QStringLiteral("thread %1:\n%2\n").arg(task, frames);
            }
        }
        return said;
    }

    void kill()
    {
        _killed.invalidate();
        if (_process && _process->state() != QProcess::NotRunning) {
            _process->kill();
            _process->waitForFinished(10000);
        }
        _process.reset();
    }

    // Ends the running program from a second start with --quit, as a user does; waits
    // (answering the server meanwhile) and kills it when it does not end in time.
    // Whether it ended by itself.
    bool quit(int timeoutMs = 60000)
    {
        if (!running()) {
            return true;
        }
        runOnce({QStringLiteral("--confdir"), confDir(), QStringLiteral("--quit")}, 30000, nullptr);
        const bool ended = waitFor([this] { return !running(); }, timeoutMs);
        kill();
        return ended;
    }

    // Failed items wait out their retry delay in the journal; "Sync now" in the program's
    // menu forgets them. Done here while the program is not running. What stood in the way,
    // if anything: a failed item left in the journal is skipped by the next run, which then
    // looks settled while a file it should bring is still missing.
    QString forgetFailedItems()
    {
        // SQLite names a file by its resolved path, and the folder beneath the mount resolves
        // to the mount's own path: after a kill nothing answers there (ENOTCONN), so the dead
        // mount goes first, as the program's next start takes it away too.
        unmountDead();
        const QString folder = _disk.isEmpty() ? _local : _disk;
        const QStringList journals = QDir(folder).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        if (journals.isEmpty()) {
            return QStringLiteral("no journal in %1").arg(folder);
        }
        for (const auto &journal : journals) {
            FRW::SqlDatabase db;
            if (!db.openOrCreateReadWrite(folder + QLatin1Char('/') + journal)) {
                return QStringLiteral("%1 did not open: %2").arg(journal, db.error());
            }
            FRW::SqlQuery query("DELETE FROM blacklist", db);
            if (!query.exec()) {
                return QStringLiteral("%1: %2").arg(journal, query.error());
            }
        }
        return QString();
    }

    // The runs of the program's sync log (every start appends to it).
    QList<Run> runs() const
    {
        QList<Run> result;
        QFile file(syncLog());
        if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return result;
        }
        bool first = true;
        while (!file.atEnd()) {
            QByteArray line = file.readLine();
            if (!line.endsWith('\n')) {
                break; // still being written
            }
            line.chop(1);
            if (first) {
                first = false; // the folder the log belongs to
                continue;
            }
            if (line.startsWith("#=#=#=# Syncrun started")) {
                result.append(Run());
            } else if (line.startsWith("#=#=#=# Syncrun finished")) {
                if (!result.isEmpty()) {
                    result.last().finished = true;
                }
            } else if (!line.startsWith('#') && !result.isEmpty()) {
                result.last().items.append(QString::fromUtf8(line));
            }
        }
        return result;
    }

    // The runs of this start that ended, as its log tells them.
    QList<Ending> endings() const
    {
        QList<Ending> result;
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return result;
        }
        // A run in the Cloud Files mode that is about to delete on the server what went locally
        // ends after its discovery and runs again ten seconds later (a delayed follow-up).
        bool restarting = false;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            if (line.contains("Restarting sync as discovery results might be incomplete.")) {
                restarting = true;
            } else if (line.contains("SyncEngine finished with ERROR")) {
                result.append({false, restarting});
                restarting = false;
            } else if (line.contains("SyncEngine finished without problem.")) {
                result.append({true, restarting});
                restarting = false;
            } else if (line.contains("another sync was requested by the finished sync") && !result.isEmpty()) {
                result.last().followUp = true;
            }
        }
        return result;
    }

    QString logFile() const { return _home + QStringLiteral("/program-%1.log").arg(_starts); }

    // The last lines of this start's output and log, for a report.
    QString tail(int lines = 40) const
    {
        QFile file(logFile());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            return QString();
        }
        const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        return all.mid(std::max<qsizetype>(0, all.size() - lines)).join(QLatin1Char('\n'));
    }

    // Runs the event loop (the in-process server answers) until the condition holds.
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QEventLoop loop;
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

private:
    // Sets a key of a group of an INI file's lines, adding the group where it is missing.
    static void setIniValue(QStringList &lines, const QString &group, const QString &key, const QString &value)
    {
        const QString header = QLatin1Char('[') + group + QLatin1Char(']');
        qsizetype at = lines.indexOf(header);
        if (at < 0) {
            if (!lines.isEmpty() && lines.last().isEmpty()) {
                lines.removeLast();
            }
            lines << QString() << header << key + QLatin1Char('=') + value << QString();
            return;
        }
        for (qsizetype i = at + 1; i < lines.size() && !lines.at(i).startsWith(QLatin1Char('[')); ++i) {
            if (lines.at(i).startsWith(key + QLatin1Char('='))) {
                lines[i] = key + QLatin1Char('=') + value;
                return;
            }
        }
        lines.insert(at + 1, key + QLatin1Char('=') + value);
    }

    // The program's sync log: "<folder>_sync.log" in its data folder (the configuration
    // folder when one is given).
    QString syncLog() const
    {
        if (_syncLog.isEmpty()) {
            QDirIterator it(_home, {QStringLiteral("*_sync.log")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!path.contains(QStringLiteral("/Trash/"))) {
                    _syncLog = path;
                    break;
                }
            }
        }
        return _syncLog;
    }

    // A short second start (set-up, --quit); its exit code, -1 when it did not end in time.
    int runOnce(const QStringList &arguments, int timeoutMs, QByteArray *output)
    {
        QProcess process;
        process.setProcessEnvironment(environment(_base));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(_binary, arguments);
        const bool ended = waitFor([&process] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        if (!ended) {
            process.kill();
            process.waitForFinished(10000);
        }
        if (output) {
            *output = process.readAll();
        }
        if (!ended || process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process.exitCode();
    }

    QString _binary;
    QString _home;
    QString _local;
    QString _disk;
    QProcessEnvironment _base = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<QProcess> _process;
    int _starts = 0;
    int _runsAtStart = 0;
    QElapsedTimer _killed;
    mutable QString _syncLog;
};

}
