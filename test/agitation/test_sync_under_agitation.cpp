// Sync under agitation: random trees on both sides, random edits, creations,
// renames, moves and deletions on both sides between and during runs, server
// errors, broken connections and delays, and the sync driver killed at random
// points and started again. Once the agitation stops and the runs settle, both
// trees must be equal, every file must hold a content somebody wrote, and every
// content ever written must still exist (under its name, as a conflict copy or
// in the trash) unless the side that held it overwrote or deleted it.
//
// Each seed is reproducible up to the timing of the driver process. The seeds
// come from the environment:
//   HALVIK_AGITATE_SEED=<n>        exactly this seed
//   HALVIK_AGITATE_SEEDS=<count>   that many seeds, from HALVIK_AGITATE_FIRST_SEED (default 1)
// scripts/agitate wraps both.

#include "common/utility.h"
#include "libsync/config/filesystem.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtTest/QtTest>

#include <random>

namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("agitated-secret");
const QString davPrefix = QStringLiteral("/remote.php/dav/");

// Names with spaces, non-ASCII letters and extensions; never hidden, never
// matching an exclude pattern, never differing from another only in case.
const QStringList fileNames = {
    QStringLiteral("notes.txt"), QStringLiteral("report 2026.odt"), QStringLiteral("café.md"), QStringLiteral("über größe.bin"),
    QStringLiteral("日本語.txt"), QStringLiteral("a"), QStringLiteral("data.csv"), QStringLiteral("photo (1).jpg"),
    QStringLiteral("ñandú.pdf"), QStringLiteral("z-last"), QStringLiteral("two  spaces.txt"), QStringLiteral("ελληνικά.doc"),
    QStringLiteral("plan.v2.txt"), QStringLiteral("émoji 🙂.txt"), QStringLiteral("budget.xlsx"), QStringLiteral("ß"),
};
const QStringList folderNames = {
    QStringLiteral("docs"), QStringLiteral("Projects 2026"), QStringLiteral("fotos ñ"), QStringLiteral("archive"),
    QStringLiteral("deep"), QStringLiteral("Ümlaut"), QStringLiteral("x"), QStringLiteral("中文"), QStringLiteral("shared stuff"),
};

enum class Side { Local, Server };

QString sideName(Side side)
{
    return side == Side::Local ? QStringLiteral("local") : QStringLiteral("server");
}

QByteArray hashOf(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().left(16);
}

QString parentOf(const QString &path)
{
    return path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, -2) : QString();
}

QString join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// Files of one side as the check sees them: path -> content (folders map to a null array,
// empty files to an empty one that is not null).
using Tree = QMap<QString, QByteArray>;

QByteArray fileContent(const QByteArray &data)
{
    return data.isNull() ? QByteArray("") : data;
}

class Agitation
{
public:
    explicit Agitation(quint64 seed)
        : _seed(seed)
        , _rng(seed * 0x9E3779B97F4A7C15ull + 1)
    {
        _model.addUser(user, password);
        _http.listen(QHostAddress::LocalHost, 0);
        _local = _dir.path() + QStringLiteral("/local/");
        QDir().mkpath(_local);
        QDir().mkpath(_dir.path() + QStringLiteral("/home"));
        _trash = _dir.path() + QStringLiteral("/home/data/Trash/files");
        _nextMtime = QDateTime::currentSecsSinceEpoch() - 400000;
        QObject::connect(&_server, &DevServer::Server::requestHandled, &_server,
            [this](const QByteArray &method, const QString &path, int status) {
                if (_verbose && _process) {
                    log.append(QStringLiteral("    > %1 %2 %3").arg(QString::fromLatin1(method), path).arg(status));
                }
                onRequest();
            });
    }

    QString failures;
    QStringList log; // what happened, printed when the seed fails

    // The whole scenario; failures collects what went wrong.
    void run(int rounds)
    {
        buildInitialTrees();
        for (int round = 1; round <= rounds; ++round) {
            _round = round;
            const int localEdits = int(pick(0, 4));
            const int serverEdits = int(pick(0, 4));
            for (int i = 0; i < localEdits; ++i) {
                randomOperation(Side::Local, true);
            }
            for (int i = 0; i < serverEdits; ++i) {
                randomOperation(Side::Server, true);
            }
            injectFaults();
            // The driver is killed after a random number of requests in some runs.
            const int killAfter = chance(0.4) ? int(pick(1, 60)) : -1;
            // Some runs see edits of either side while they go on.
            _duringRun.clear();
            const int duringEdits = chance(0.5) ? int(pick(1, 3)) : 0;
            for (int i = 0; i < duringEdits; ++i) {
                _duringRun.append({int(pick(1, 40)), chance(0.5) ? Side::Local : Side::Server});
            }
            runDriver(killAfter, false);
            _server.clearFaults();
            if (!failures.isEmpty()) {
                return;
            }
        }
        settle();
        if (failures.isEmpty()) {
            check();
        }
    }

private:
    struct DuringRunEdit
    {
        int afterRequests;
        Side side;
    };

    // ---- randomness ----
    qint64 pick(qint64 low, qint64 high) { return std::uniform_int_distribution<qint64>(low, high)(_rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(_rng); }
    template <typename T>
    T oneOf(const QList<T> &list)
    {
        return list.at(pick(0, list.size() - 1));
    }

    // A content nobody wrote before: a header naming it, then random bytes.
    // Empty files carry nothing to lose and are not recorded.
    QByteArray newContent(Side side, const QString &path)
    {
        const double r = std::uniform_real_distribution<double>(0, 1)(_rng);
        qint64 size = 0;
        if (r < 0.08) {
            size = 0;
        } else if (r < 0.8) {
            size = pick(1, 3000);
        } else if (r < 0.96) {
            size = pick(3000, 120000);
        } else {
            size = pick(300000, 1500000);
        }
        if (size == 0) {
            return QByteArray();
        }
        ++_versions;
        QByteArray data = QStringLiteral("seed %1 version %2 round %3 %4:%5\n")
                              .arg(_seed)
                              .arg(_versions)
                              .arg(_round)
                              .arg(sideName(side), path)
                              .toUtf8();
        const qint64 body = std::max<qint64>(0, size - data.size());
        const qsizetype start = data.size();
        data.resize(start + body);
        for (qint64 i = 0; i < body; ++i) {
            data[start + i] = char('a' + (_rng() % 26));
        }
        _written.insert(hashOf(data), QStringLiteral("version %1 (%2 bytes, written %3 at \"%4\" in round %5)")
                                           .arg(_versions)
                                           .arg(data.size())
                                           .arg(sideName(side), path)
                                           .arg(_round));
        return data;
    }

    void supersede(const QByteArray &data)
    {
        if (!data.isEmpty()) {
            _superseded.insert(hashOf(data));
        }
    }

    // ---- the two sides ----
    static bool skippedLocally(const QString &relative)
    {
        for (const auto &part : relative.split(QLatin1Char('/'))) {
            if (part.startsWith(QLatin1Char('.')) || FRW::Utility::isConflictFile(part)) {
                return true;
            }
        }
        return false;
    }

    // Files and folders of a side; conflict copies and hidden names only when asked.
    Tree listing(Side side, bool withLocalOnly = false) const
    {
        Tree tree;
        if (side == Side::Local) {
            QDirIterator it(_local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QString relative = it.filePath().mid(_local.size());
                if (!withLocalOnly && skippedLocally(relative)) {
                    continue;
                }
                if (it.fileInfo().isDir()) {
                    tree.insert(relative, QByteArray());
                } else {
                    QFile f(it.filePath());
                    tree.insert(relative, f.open(QIODevice::ReadOnly) ? fileContent(f.readAll()) : QByteArray("<unreadable>"));
                }
            }
            return tree;
        }
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                tree.insert(child->path, child->isDir ? QByteArray() : fileContent(_model.readFile(user, child)));
                if (child->isDir) {
                    walk(child);
                }
            }
        };
        walk(_model.node(user, QString()));
        return tree;
    }

    QStringList entries(Side side, bool folders) const
    {
        QStringList result;
        if (side == Side::Local) {
            QDirIterator it(_local, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QString relative = it.filePath().mid(_local.size());
                if (!skippedLocally(relative) && it.fileInfo().isDir() == folders) {
                    result.append(relative);
                }
            }
        } else {
            std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
                for (const auto *child : n->children) {
                    if (child->isDir == folders) {
                        result.append(child->path);
                    }
                    if (child->isDir) {
                        walk(child);
                    }
                }
            };
            walk(_model.node(user, QString()));
        }
        result.sort(); // directory order must not make the seed's choices
        return result;
    }

    bool exists(Side side, const QString &path) const
    {
        return side == Side::Local ? QFileInfo::exists(_local + path) : _model.node(user, path) != nullptr;
    }

    QByteArray read(Side side, const QString &path) const
    {
        if (side == Side::Local) {
            QFile f(_local + path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
        const auto *n = _model.node(user, path);
        return n && !n->isDir ? _model.readFile(user, n) : QByteArray();
    }

    bool write(Side side, const QString &path, const QByteArray &data)
    {
        if (side == Side::Server) {
            return _model.putFile(user, path, data, _nextMtime++).ok();
        }
        QFile f(_local + path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
            return false;
        }
        f.close();
        return FRW::FileSystem::setModTime(_local + path, _nextMtime++);
    }

    bool mkdir(Side side, const QString &path)
    {
        return side == Side::Local ? QDir().mkdir(_local + path) : _model.mkdir(user, path).ok();
    }

    bool move(Side side, const QString &from, const QString &to)
    {
        return side == Side::Local ? QDir().rename(_local + from, _local + to) : _model.move(user, from, to, false).ok();
    }

    // Removes a file or a whole folder; every content below it is given up.
    bool remove(Side side, const QString &path)
    {
        if (side == Side::Server) {
            const Tree all = listing(Side::Server);
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                if (it.key() == path || it.key().startsWith(path + QLatin1Char('/'))) {
                    supersede(it.value());
                }
            }
            return _model.remove(user, path).ok();
        }
        const QFileInfo info(_local + path);
        if (!info.isDir()) {
            supersede(read(Side::Local, path));
            return QFile::remove(_local + path);
        }
        // Bottom up, file by file, so that nothing the driver adds meanwhile goes unnoticed.
        QStringList below;
        QDirIterator it(_local + path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            below.append(it.next());
        }
        std::sort(below.begin(), below.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        for (const auto &p : below) {
            if (QFileInfo(p).isDir()) {
                QDir().rmdir(p);
            } else {
                QFile f(p);
                if (f.open(QIODevice::ReadOnly)) {
                    supersede(f.readAll());
                }
                f.close();
                QFile::remove(p);
            }
        }
        return QDir().rmdir(_local + path);
    }

    QString freeName(Side side, const QString &folder, const QStringList &pool)
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            QString name = oneOf(pool);
            if (attempt >= 4) {
                name = QString::number(pick(2, 99)) + QLatin1Char(' ') + name;
            }
            const QString path = join(folder, name);
            if (!exists(side, path)) {
                return path;
            }
        }
        return QString();
    }

    QString randomFolder(Side side)
    {
        QStringList folders = entries(side, true);
        folders.prepend(QString()); // the root
        return oneOf(folders);
    }

    void note(Side side, const QString &what, bool ok)
    {
        log.append(QStringLiteral("round %1 %2: %3%4").arg(_round).arg(sideName(side), what, ok ? QString() : QStringLiteral(" (refused)")));
    }

    // One random change of a side. Whole folders are removed only while no driver runs:
    // the driver may be writing into them, and the record would miss what it wrote.
    void randomOperation(Side side, bool betweenRuns)
    {
        const QStringList files = entries(side, false);
        const QStringList folders = entries(side, true);
        const int kind = int(pick(0, 99));
        if (kind < 25 || files.isEmpty()) { // new file
            const QString path = freeName(side, randomFolder(side), fileNames);
            if (!path.isEmpty()) {
                const QByteArray data = newContent(side, path);
                note(side, QStringLiteral("create \"%1\" (%2 bytes)").arg(path).arg(data.size()), write(side, path, data));
            }
        } else if (kind < 50) { // edit
            const QString path = oneOf(files);
            supersede(read(side, path));
            const QByteArray data = newContent(side, path);
            note(side, QStringLiteral("edit \"%1\" (%2 bytes)").arg(path).arg(data.size()), write(side, path, data));
        } else if (kind < 60) { // delete a file
            const QString path = oneOf(files);
            note(side, QStringLiteral("delete \"%1\"").arg(path), remove(side, path));
        } else if (kind < 70) { // new folder, sometimes with a file in it
            const QString path = freeName(side, randomFolder(side), folderNames);
            if (!path.isEmpty()) {
                note(side, QStringLiteral("mkdir \"%1\"").arg(path), mkdir(side, path));
                if (chance(0.5)) {
                    const QString inner = join(path, oneOf(fileNames));
                    const QByteArray data = newContent(side, inner);
                    note(side, QStringLiteral("create \"%1\" (%2 bytes)").arg(inner).arg(data.size()), write(side, inner, data));
                }
            }
        } else if (kind < 82) { // rename or move a file
            const QString from = oneOf(files);
            const QString to = freeName(side, chance(0.5) ? parentOf(from) : randomFolder(side), fileNames);
            if (!to.isEmpty()) {
                note(side, QStringLiteral("move \"%1\" to \"%2\"").arg(from, to), move(side, from, to));
            }
        } else if (kind < 94 && !folders.isEmpty()) { // rename or move a folder, never into itself
            const QString from = oneOf(folders);
            QString target = chance(0.5) ? parentOf(from) : randomFolder(side);
            if (target == from || target.startsWith(from + QLatin1Char('/'))) {
                target = parentOf(from);
            }
            const QString to = freeName(side, target, folderNames);
            if (!to.isEmpty()) {
                note(side, QStringLiteral("move folder \"%1\" to \"%2\"").arg(from, to), move(side, from, to));
            }
        } else if (betweenRuns && !folders.isEmpty()) { // delete a folder
            const QString path = oneOf(folders);
            note(side, QStringLiteral("delete folder \"%1\"").arg(path), remove(side, path));
        }
    }

    void buildInitialTrees()
    {
        for (const Side side : {Side::Server, Side::Local}) {
            const int folders = int(pick(2, 7));
            for (int i = 0; i < folders; ++i) {
                const QString path = freeName(side, randomFolder(side), folderNames);
                if (!path.isEmpty()) {
                    note(side, QStringLiteral("mkdir \"%1\"").arg(path), mkdir(side, path));
                }
            }
            const int files = int(pick(4, 16));
            for (int i = 0; i < files; ++i) {
                const QString path = freeName(side, randomFolder(side), fileNames);
                if (!path.isEmpty()) {
                    const QByteArray data = newContent(side, path);
                    note(side, QStringLiteral("create \"%1\" (%2 bytes)").arg(path).arg(data.size()), write(side, path, data));
                }
            }
        }
    }

    // Up to three faults for the next run, on WebDAV requests only: the driver's
    // connection check is not what this tests.
    void injectFaults()
    {
        static const QList<QByteArray> methods = {"GET", "PUT", "PROPFIND", "MOVE", "DELETE", "MKCOL", "POST", QByteArray()};
        const int count = int(pick(0, 3));
        for (int i = 0; i < count; ++i) {
            DevServer::Fault fault;
            fault.method = oneOf(methods);
            fault.path = davPrefix + QLatin1Char('*');
            fault.times = int(pick(1, 3));
            const int kind = int(pick(0, 4));
            QString what;
            switch (kind) {
            case 0:
            case 1:
                fault.status = oneOf(QList<int>{500, 503, 507});
                what = QStringLiteral("status %1").arg(fault.status);
                break;
            case 2:
            case 3:
                // The request is carried out, then the answer breaks off.
                fault.dropAfterBytes = pick(0, 3000);
                what = QStringLiteral("connection dropped after %1 bytes").arg(fault.dropAfterBytes);
                break;
            default:
                fault.delayMs = int(pick(50, 1500));
                what = QStringLiteral("delay %1 ms").arg(fault.delayMs);
                break;
            }
            _server.addFault(fault);
            log.append(QStringLiteral("round %1 fault: %2 on %3 requests, %4 times")
                           .arg(_round)
                           .arg(what, fault.method.isEmpty() ? QStringLiteral("all") : QString::fromLatin1(fault.method))
                           .arg(fault.times));
        }
    }

    // ---- the driver ----
    void onRequest()
    {
        if (!_process || _process->state() != QProcess::Running) {
            return;
        }
        ++_requests;
        for (const auto &edit : std::as_const(_duringRun)) {
            if (edit.afterRequests == _requests) {
                // Not inside the server's own call: the model is being answered from.
                const Side side = edit.side;
                QTimer::singleShot(0, &_server, [this, side] {
                    log.append(QStringLiteral("round %1 during the run, after %2 requests:").arg(_round).arg(_requests));
                    randomOperation(side, false);
                });
            }
        }
        if (_killAfter > 0 && _requests == _killAfter) {
            log.append(QStringLiteral("round %1 driver killed after %2 requests").arg(_round).arg(_requests));
            _process->kill();
        }
    }

    // One run of the driver; returns its exit code (-1 when killed).
    int runDriver(int killAfter, bool settling, QByteArray *output = nullptr)
    {
        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
        env.insert(QStringLiteral("HOME"), _dir.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), _dir.path() + QStringLiteral("/home/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.path() + QStringLiteral("/home/config"));
        // Small chunks, so that the larger files go up in several pieces.
        env.insert(QStringLiteral("FERROW_CHUNK_SIZE"), QStringLiteral("262144"));
        env.insert(QStringLiteral("FERROW_MIN_CHUNK_SIZE"), QStringLiteral("262144"));
        env.insert(QStringLiteral("FERROW_MAX_CHUNK_SIZE"), QStringLiteral("262144"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{QStringLiteral("--user"), user, QStringLiteral("--move-to-trash")};
        if (settling) {
            args.append(QStringLiteral("--retry-now"));
        }
        args << _local << QString::fromLatin1(_http.baseUrl());
        _requests = 0;
        _killAfter = killAfter;
        _process = &process;
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                loop.quit();
            }
        });
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(120000);
        process.start(driver, args);
        loop.exec();
        // Edits planned for this run that are still queued happen now, before the next run.
        QCoreApplication::processEvents();
        _process = nullptr;
        _killAfter = -1;
        _duringRun.clear();
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
            failures += QStringLiteral("the driver did not finish a run within two minutes (round %1)\n").arg(_round);
            return -1;
        }
        if (process.error() == QProcess::FailedToStart) {
            failures += QStringLiteral("cannot start %1\n").arg(driver);
            return -1;
        }
        const QByteArray out = process.readAll();
        if (output) {
            *output = out;
        }
        const int code = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
        log.append(QStringLiteral("round %1 run (%2 requests): %3")
                       .arg(_round)
                       .arg(_requests)
                       .arg(process.exitStatus() == QProcess::CrashExit ? QStringLiteral("killed") : QStringLiteral("exit %1").arg(code)));
        for (const auto &line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            log.append(QStringLiteral("    | ") + line);
        }
        if (code == 2) {
            failures += QStringLiteral("the driver refused to run: %1\n").arg(QString::fromUtf8(out));
        }
        if (process.exitStatus() == QProcess::CrashExit && killAfter < 0) {
            failures += QStringLiteral("the driver crashed in round %1:\n%2\n").arg(_round).arg(QString::fromUtf8(out));
        }
        return code;
    }

    // Clean runs until one succeeds with nothing left to do and both sides agree.
    void settle()
    {
        _round = 0;
        for (int attempt = 1; attempt <= 6; ++attempt) {
            QByteArray out;
            const int code = runDriver(-1, true, &out);
            if (!failures.isEmpty()) {
                return;
            }
            if (code == 0 && !out.contains("another sync is needed") && differences().isEmpty()) {
                // One more run must find nothing to do.
                runDriver(-1, true, &out);
                // (Conflict copies that stay here are reported again in every run.)
                if (!out.contains("downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0,")) {
                    failures += QStringLiteral("a run after the trees settled still changed something:\n%1\n").arg(QString::fromUtf8(out));
                }
                return;
            }
            if (attempt == 6) {
                failures += QStringLiteral("the runs did not settle; the last one said:\n%1\nand the trees differ:\n%2\n")
                                .arg(QString::fromUtf8(out), differences());
            }
        }
    }

    QString differences() const
    {
        QStringList problems;
        const Tree local = listing(Side::Local);
        const Tree server = listing(Side::Server);
        // Conflict copies stay here by design; a folder that the server removed stays for them.
        const Tree everything = listing(Side::Local, true);
        const auto keptForConflictCopies = [&](const QString &folder) {
            bool copies = false;
            for (auto e = everything.lowerBound(folder + QLatin1Char('/')); e != everything.cend() && e.key().startsWith(folder + QLatin1Char('/')); ++e) {
                const QString name = e.key().section(QLatin1Char('/'), -1);
                if (FRW::Utility::isConflictFile(name)) {
                    copies = true;
                } else if (!e.value().isNull() && !skippedLocally(e.key())) {
                    return false; // a real file below it
                }
            }
            return copies;
        };
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!server.contains(it.key())) {
                if (it.value().isNull() && keptForConflictCopies(it.key())) {
                    continue;
                }
                problems << QStringLiteral("only local: \"%1\"").arg(it.key());
            } else if (server.value(it.key()).isNull() != it.value().isNull()) {
                problems << QStringLiteral("a file on one side, a folder on the other: \"%1\"").arg(it.key());
            } else if (server.value(it.key()) != it.value()) {
                problems << QStringLiteral("contents differ: \"%1\" (local %2, server %3)")
                                .arg(it.key(), QString::fromLatin1(hashOf(it.value())), QString::fromLatin1(hashOf(server.value(it.key()))));
            }
        }
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (!local.contains(it.key())) {
                problems << QStringLiteral("only on the server: \"%1\"").arg(it.key());
            }
        }
        return problems.join(QLatin1Char('\n'));
    }

    void check()
    {
        const QString diff = differences();
        if (!diff.isEmpty()) {
            failures += QStringLiteral("the trees differ after settling:\n%1\n").arg(diff);
        }
        // Everything that exists anywhere: both trees, the conflict copies and the trash.
        QHash<QByteArray, QString> found;
        const Tree local = listing(Side::Local, true);
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (it.key().startsWith(QLatin1Char('.')) || it.key().contains(QLatin1String("/."))) {
                continue; // the journal and temporary files of transfers
            }
            if (!it.value().isEmpty()) {
                found.insert(hashOf(it.value()), QStringLiteral("local \"%1\"").arg(it.key()));
                if (!_written.contains(hashOf(it.value()))) {
                    failures += QStringLiteral("local \"%1\" holds a content nobody wrote (%2 bytes)\n").arg(it.key()).arg(it.value().size());
                }
            }
        }
        const Tree server = listing(Side::Server);
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (!it.value().isEmpty()) {
                found.insert(hashOf(it.value()), QStringLiteral("server \"%1\"").arg(it.key()));
                if (!_written.contains(hashOf(it.value()))) {
                    failures += QStringLiteral("server \"%1\" holds a content nobody wrote (%2 bytes)\n").arg(it.key()).arg(it.value().size());
                }
            }
        }
        QDirIterator trash(_trash, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (trash.hasNext()) {
            QFile f(trash.next());
            if (f.open(QIODevice::ReadOnly)) {
                found.insert(hashOf(f.readAll()), QStringLiteral("trash"));
            }
        }
        for (auto it = _written.cbegin(); it != _written.cend(); ++it) {
            if (!_superseded.contains(it.key()) && !found.contains(it.key())) {
                failures += QStringLiteral("lost: %1\n").arg(it.value());
            }
        }
    }

    quint64 _seed;
    std::mt19937_64 _rng;
    QTemporaryDir _dir;
    QString _local; // ends with "/"
    QString _trash;
    DevServer::ServerModel _model;
    DevServer::Server _server{&_model};
    DevServer::HttpServer _http{&_server};
    qint64 _nextMtime = 0;
    bool _verbose = qEnvironmentVariableIntValue("HALVIK_AGITATE_VERBOSE") != 0;
    int _round = 0;
    int _versions = 0;
    QHash<QByteArray, QString> _written; // hash -> which version it is
    QSet<QByteArray> _superseded; // overwritten or deleted by the side that held them
    QProcess *_process = nullptr;
    int _requests = 0;
    int _killAfter = -1;
    QList<DuringRunEdit> _duringRun;
};

}

class TestSyncUnderAgitation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        QVERIFY2(QFileInfo::exists(driver), qPrintable(driver + QStringLiteral(" is missing (set HALVIK_BINARY_DIR)")));
    }

    void randomEditsFaultsAndKillsLoseNothing_data()
    {
        QTest::addColumn<quint64>("seed");
        QList<quint64> seeds;
        bool ok = false;
        const quint64 single = qEnvironmentVariable("HALVIK_AGITATE_SEED").toULongLong(&ok);
        if (ok) {
            seeds.append(single);
        } else {
            const int count = qEnvironmentVariableIsSet("HALVIK_AGITATE_SEEDS") ? qEnvironmentVariableIntValue("HALVIK_AGITATE_SEEDS") : 3;
            const quint64 first = qEnvironmentVariableIsSet("HALVIK_AGITATE_FIRST_SEED")
                ? qEnvironmentVariable("HALVIK_AGITATE_FIRST_SEED").toULongLong()
                : 1;
            for (int i = 0; i < count; ++i) {
                seeds.append(first + quint64(i));
            }
        }
        for (const quint64 seed : std::as_const(seeds)) {
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
        }
    }

    void randomEditsFaultsAndKillsLoseNothing()
    {
        QFETCH(quint64, seed);
        const int rounds = qEnvironmentVariableIsSet("HALVIK_AGITATE_ROUNDS") ? qEnvironmentVariableIntValue("HALVIK_AGITATE_ROUNDS") : 8;
        Agitation agitation(seed);
        agitation.run(rounds);
        if (!agitation.failures.isEmpty()) {
            const QString message = QStringLiteral("seed %1 failed:\n%2\nwhat happened:\n  %3\nrerun it with:\n  scripts/agitate --seed %1\n")
                                        .arg(seed)
                                        .arg(agitation.failures, agitation.log.join(QStringLiteral("\n  ")));
            QFAIL(qPrintable(message));
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncUnderAgitation)
#include "test_sync_under_agitation.moc"
