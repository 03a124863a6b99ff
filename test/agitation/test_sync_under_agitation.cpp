// Sync under agitation: random trees on both sides, random edits, creations,
// renames, moves and deletions on both sides between and during runs, server
// errors, broken connections and delays, and the sync driver killed at random
// points and started again. Once the agitation stops and the runs settle, both
// trees must be equal, every file must hold a content somebody wrote, and every
// content ever written must still exist (under its name, as a conflict copy or
// in the trash) unless the side that held it overwrote or deleted it.
//
// The same in every mode of the client:
//   plain  one client; each file goes up alone, in one request or in chunks
//   bulk   one client with bulk upload on
//   vfs    one client with suffix virtual files: placeholders, and pins that
//          hydrate and dehydrate mixed into the edits
//   e2e    two clients of the same account at once, with an end-to-end
//          encrypted folder both write into (they contend for its lock)
//   two    two clients of the same account agitating the same server at once
//
// Each seed is reproducible up to the timing of the driver processes. The seeds
// come from the environment:
//   HALVIK_AGITATE_SEED=<n>        exactly this seed
//   HALVIK_AGITATE_SEEDS=<count>   that many seeds, from HALVIK_AGITATE_FIRST_SEED (default 1)
//   HALVIK_AGITATE_MODE=<mode>     the mode they run in (default plain)
//   HALVIK_AGITATE_REPEAT=<n>      each seed n times (a fault that needs a certain timing)
//   HALVIK_AGITATE_DRIVER_LOGS=<folder>  every driver run verbose, its output in a file there
//   HALVIK_AGITATE_CLIENT=program  the real program (halvik-drive) in the driver's place, plain mode
//   HALVIK_AGITATE_CRASH=1         each client's folder on the crash file system (test/crash): where a
//                                  driver is killed, the machine "loses power" with it, and the next run
//                                  starts on what the disk kept; the journal must never claim a file the
//                                  crash took away
// scripts/agitate wraps them.

#include "agitationprogram.h"
#include "common/ownsql.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"

#include "devserver/e2ehandlers.h"
#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "testutils/testmain.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QLocalSocket>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>

namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("agitated-secret");
const QString davPrefix = QStringLiteral("/remote.php/dav/");
// The end-to-end encrypted folder of the e2e mode, at the top of the tree.
const QString secret = QStringLiteral("secret");
// What the suffix virtual files add to the name of a placeholder.
const QString vfsSuffix = QStringLiteral(".halvik-drive");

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

enum class Mode { Plain, Bulk, VirtualFiles, Encrypted, TwoClients, CloudFiles };

struct ModeInfo
{
    Mode mode;
    QString name;
    int clients; // two clients always run at the same time
};

const QList<ModeInfo> modes = {
    {Mode::Plain, QStringLiteral("plain"), 1},
    {Mode::Bulk, QStringLiteral("bulk"), 1},
    {Mode::VirtualFiles, QStringLiteral("vfs"), 1},
    {Mode::Encrypted, QStringLiteral("e2e"), 2},
    {Mode::TwoClients, QStringLiteral("two"), 2},
    {Mode::CloudFiles, QStringLiteral("cloud"), 1},
};

std::optional<ModeInfo> modeNamed(const QString &name)
{
    for (const auto &m : modes) {
        if (m.name == name) {
            return m;
        }
    }
    return {};
}

// A side of the agitation: the server, or the local folder of a client.
using Side = int;
constexpr Side serverSide = -1;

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

bool isAtOrBelow(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Files of one side as the check sees them: path -> content (folders map to a null array,
// empty files to an empty one that is not null, placeholders to the marker below).
using Tree = QMap<QString, QByteArray>;
const QByteArray placeholderMarker = QByteArrayLiteral("\x01placeholder\x01");

QByteArray fileContent(const QByteArray &data)
{
    return data.isNull() ? QByteArray("") : data;
}

// What a client's journal knows of one path.
struct JournalEntry
{
    QByteArray fileId;
    QByteArray etag;
    quint64 inode = 0;
    qint64 modtime = 0;
};

struct Client
{
    QString local; // ends with "/"
    QString home;
    QString trash;
    QStringList pins; // "state:path", applied by the next run
    // Placeholders the user moved: their path now and the paths they had before, the latest
    // first. The journal knows them under one of those until a run has synced the moves (a
    // run killed may have synced some of them).
    QHash<QString, QStringList> movedPlaceholders;
    // The journal's records as the driver's run found them: while it runs it holds the
    // journal locked, and a placeholder given up meanwhile is looked up here.
    QHash<QString, JournalEntry> journalAtStart;
    QProcess *process = nullptr;
    int killAfter = -1;
    std::shared_ptr<AgitationProgram::Program> program; // the program in the driver's place
    // In the Cloud Files mode: the folder beneath the program's mount of it, reached through
    // a descriptor opened before the first mount (ends with "/"). The test reads there: a
    // read through the mount of a file not here yet waits for the program's download, which
    // this very thread serves. Users' edits go through the mount.
    QString beneath;
    int beneathFd = -1;
    // Reads through the mount under way (each one a process of its own) and what they read.
    QList<std::shared_ptr<QProcess>> reads;
    // In crash mode: the disk the folder is on (the mount), its image and the file system
    // mounted there.
    QString disk;
    QString image;
    std::shared_ptr<QProcess> crashFs;
    QHash<QString, QPair<qint64, qint64>> recordedAtStart; // the journal's files when the run started
};

class Agitation
{
public:
    Agitation(quint64 seed, const ModeInfo &mode)
        : _seed(seed)
        , _mode(mode)
        , _rng(seed * 0x9E3779B97F4A7C15ull + 1)
    {
        _model.addUser(user, password);
        _http.listen(QHostAddress::LocalHost, 0);
        for (int i = 0; i < mode.clients; ++i) {
            Client c;
            const QString name = i == 0 ? QString() : QString::number(i + 1);
            c.local = _dir.path() + QStringLiteral("/local%1/").arg(name);
            if (_crash) {
                // The folder on a disk of its own; the trash of the files removed from it is
                // that disk's, as on any other disk than the home folder's.
                c.disk = _dir.path() + QStringLiteral("/disk%1").arg(i + 1);
                c.image = _dir.path() + QStringLiteral("/image%1").arg(i + 1);
                c.local = c.disk + QStringLiteral("/local/");
                QDir().mkpath(c.image + QStringLiteral("/local"));
            }
            c.home = _dir.path() + QStringLiteral("/home%1").arg(name);
            c.trash = _crash ? c.disk + QStringLiteral("/.Trash-%1/files").arg(::getuid()) : c.home + QStringLiteral("/data/Trash/files");
            QDir().mkpath(c.local);
            QDir().mkpath(c.home + QStringLiteral("/tmp"));
            if (_programClient) {
                c.program = std::make_shared<AgitationProgram::Program>(
                    qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-drive"), c.home, c.local.chopped(1));
            }
            if (cloudFiles()) {
                c.beneathFd = ::open(QFile::encodeName(c.local).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                c.beneath = QStringLiteral("/proc/self/fd/%1/").arg(c.beneathFd);
                c.program->setDiskFolder(c.beneath.chopped(1));
                // The mount is a file system of its own: what the program removes from it goes
                // to that file system's trash, at its top.
                c.trash = c.beneath + QStringLiteral(".Trash-%1/files").arg(::getuid());
            }
            _clients.append(c);
        }
        for (int i = 0; _crash && i < _clients.size(); ++i) {
            mountCrashFs(i);
        }
        if (mode.mode == Mode::Encrypted) {
            setUpEncryptedFolder();
        }
        _nextMtime = QDateTime::currentSecsSinceEpoch() - 400000;
        QObject::connect(&_server, &DevServer::Server::requestHandled, &_server,
            [this](const QByteArray &method, const QString &path, int status) {
                if (_verbose && anyDriverRunning()) {
                    log.append(QStringLiteral("    > %1 %2 %3").arg(QString::fromLatin1(method), path).arg(status));
                }
                onRequest();
            });
    }

    ~Agitation()
    {
        for (auto &cl : _clients) {
            for (const auto &read : std::as_const(cl.reads)) {
                read->kill();
                read->waitForFinished(10000);
            }
            if (cl.program) {
                if (cloudFiles()) {
                    cl.program->unmountDead();
                }
                cl.program->kill();
            }
            if (cl.beneathFd >= 0) {
                ::close(cl.beneathFd);
            }
        }
        for (int i = 0; _crash && i < _clients.size(); ++i) {
            unmountCrashFs(i);
        }
    }

    QString failures;
    QStringList log; // what happened, printed when the seed fails
    int crashes = 0; // the crashes of a client's file system, each one recovered from

    // The whole scenario; failures collects what went wrong.
    void run(int rounds)
    {
        if (_programClient) {
            setUpPrograms();
            if (!failures.isEmpty()) {
                return;
            }
        }
        buildInitialTrees();
        for (int round = 1; round <= rounds; ++round) {
            _round = round;
            QList<int> edits;
            for (int i = 0; i < _clients.size(); ++i) {
                edits.append(int(pick(0, 4)));
            }
            const int serverEdits = int(pick(0, 4));
            if (cloudFiles()) {
                startProgramsForEdits();
                if (!failures.isEmpty()) {
                    return;
                }
            }
            const int changesBefore = _changes;
            for (int c = 0; c < _clients.size(); ++c) {
                for (int i = 0; i < edits.at(c); ++i) {
                    randomOperation(c, true);
                }
            }
            for (int i = 0; i < serverEdits; ++i) {
                randomOperation(serverSide, true);
            }
            injectFaults();
            // The drivers are killed after a random number of requests in some runs.
            QList<int> killAfter;
            for (int c = 0; c < _clients.size(); ++c) {
                killAfter.append(chance(0.4) ? int(pick(1, 60)) : -1);
            }
            // Some runs see edits of any side while they go on.
            _duringRun.clear();
            const int duringEdits = chance(0.5) ? int(pick(1, 3)) : 0;
            for (int i = 0; i < duringEdits; ++i) {
                const int at = int(pick(1, 40));
                _duringRun.append({at, randomSide()});
            }
            if (_programClient) {
                runPrograms(killAfter, changesBefore);
            } else {
                runDrivers(killAfter, false);
            }
            _server.clearFaults();
            if (!failures.isEmpty()) {
                return;
            }
        }
        settle();
        if (failures.isEmpty()) {
            check();
            if (!failures.isEmpty() && _programClient) {
                // What the programs did is in their logs, which end with the test.
                QStringList logs;
                for (const auto &cl : std::as_const(_clients)) {
                    logs.append(cl.program->keepLogs());
                }
                failures += QStringLiteral("the programs' logs are in %1\n").arg(logs.join(QStringLiteral(", ")));
            }
        }
    }

private:
    struct DuringRunEdit
    {
        int afterRequests;
        Side side;
    };

    bool twoClients() const { return _clients.size() > 1; }
    bool withPlaceholders() const { return _mode.mode == Mode::VirtualFiles; }
    bool cloudFiles() const { return _mode.mode == Mode::CloudFiles; }
    // Where the test looks at a client's files: its folder, or in the Cloud Files mode the
    // folder beneath the mount.
    QString disk(Side side) const { return cloudFiles() ? client(side).beneath : client(side).local; }
    bool withSecret() const { return _mode.mode == Mode::Encrypted; }

    // ---- randomness ----
    qint64 pick(qint64 low, qint64 high) { return std::uniform_int_distribution<qint64>(low, high)(_rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(_rng); }
    template <typename T>
    T oneOf(const QList<T> &list)
    {
        return list.at(pick(0, list.size() - 1));
    }

    // The side of an edit during a run: as before a local or the server side, and with
    // two clients either client.
    Side randomSide()
    {
        if (chance(0.5)) {
            return twoClients() ? Side(pick(0, _clients.size() - 1)) : 0;
        }
        return serverSide;
    }

    QString sideName(Side side) const
    {
        if (side == serverSide) {
            return QStringLiteral("server");
        }
        return side == 0 ? QStringLiteral("local") : QStringLiteral("client %1").arg(side + 1);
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

    // ---- the encrypted folder ----
    void setUpEncryptedFolder()
    {
        const auto fixture = [](const QString &name) {
            QFile f(qEnvironmentVariable("HALVIK_SOURCE_DIR") + QStringLiteral("/test/libsync/e2e/") + name);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        _e2eApi = std::make_unique<DevServer::EndToEndEncryptionApi>(&_server);
        // The server's locks live a while on a clock of its own, which the settling passes
        // move on (see settle()); within a round real time holds, so no lock runs out there.
        _e2eApi->setLockLifetime(e2eLockLifetimeMs);
        _e2eApi->setClock([this] { return QDateTime::currentMSecsSinceEpoch() + _e2eClockAheadMs; });
        _e2eApi->setCertificate(user, fixture(QStringLiteral("alice.crt")));
        _server.setCapabilitiesOverride(QVariantMap{{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
        // The user's identity, as the driver takes it.
        _identity = _dir.path() + QStringLiteral("/identity");
        QDir().mkpath(_identity);
        const QList<QPair<QString, QByteArray>> files{{QStringLiteral("certificate.pem"), fixture(QStringLiteral("alice.crt"))},
            {QStringLiteral("private-key.pem"), fixture(QStringLiteral("alice.key"))},
            {QStringLiteral("mnemonic.txt"),
                QByteArrayLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident")}};
        for (const auto &file : files) {
            QFile f(_identity + QLatin1Char('/') + file.first);
            if (file.second.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(file.second) != file.second.size()) {
                failures += QStringLiteral("cannot prepare the end-to-end identity (%1)\n").arg(file.first);
            }
        }
        DevServer::Node *node = nullptr;
        _model.mkdir(user, secret, &node);
        if (node) {
            node->isEncrypted = true;
        }
        log.append(QStringLiteral("round 0 server: encrypted folder \"%1\"").arg(secret));
    }

    // ---- the sides ----
    static bool skippedLocally(const QString &relative)
    {
        for (const auto &part : relative.split(QLatin1Char('/'))) {
            // (The program keeps a Desktop.ini of its own in the folder; no sync takes it.)
            if (part.startsWith(QLatin1Char('.')) || FRW::Utility::isConflictFile(part)
                || part.compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0) {
                return true;
            }
        }
        return false;
    }

    const Client &client(Side side) const { return _clients.at(side); }

    // A file of a client that stands for a server file kept online only.
    bool isPlaceholder(Side side, const QString &relative) const
    {
        if (cloudFiles()) {
            // A dehydrated file of the Cloud Files mode: its data is not here.
            char state[128];
            const ssize_t n = ::lgetxattr(QFile::encodeName(disk(side) + relative).constData(), "user.halvik.cf.state", state, sizeof state - 1);
            return n > 0 && QByteArray(state, int(n)).contains(" dehydrated=1 ");
        }
        if (!withPlaceholders() || !relative.endsWith(vfsSuffix)) {
            return false;
        }
        QFile f(client(side).local + relative);
        return f.size() == 1 && f.open(QIODevice::ReadOnly) && f.readAll() == " ";
    }

    // Files and folders of a side; conflict copies and hidden names only when asked.
    // A placeholder is listed under the name of its file, with the marker as content.
    Tree listing(Side side, bool withLocalOnly = false) const
    {
        Tree tree;
        if (side != serverSide) {
            const QString root = disk(side);
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QString relative = it.filePath().mid(root.size());
                if (!withLocalOnly && skippedLocally(relative)) {
                    continue;
                }
                if (it.fileInfo().isDir()) {
                    tree.insert(relative, QByteArray());
                } else if (isPlaceholder(side, relative)) {
                    tree.insert(cloudFiles() ? relative : relative.chopped(vfsSuffix.size()), placeholderMarker);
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

    // Whether a path lies inside an encrypted folder of the server (itself excluded):
    // there the server holds ciphertext under names of its own. An encrypted folder a
    // client moved out of another one is an encrypted folder of its own.
    bool insideEncryptedFolder(const QString &path, bool orIsOne = false) const
    {
        if (!withSecret()) {
            return false;
        }
        const QStringList parts = path.split(QLatin1Char('/'));
        for (int i = 1; i <= parts.size() - (orIsOne ? 0 : 1); ++i) {
            const auto *n = _model.node(user, parts.mid(0, i).join(QLatin1Char('/')));
            if (n && n->isEncrypted) {
                return true;
            }
        }
        return false;
    }

    // What a side's random operations may touch: on the server no encrypted folder and
    // nothing in one (only clients write there), and nowhere the first encrypted folder itself.
    bool offLimits(Side side, const QString &path) const
    {
        if (!withSecret()) {
            return false;
        }
        return path == secret || (side == serverSide && insideEncryptedFolder(path, true));
    }

    QStringList entries(Side side, bool folders) const
    {
        QStringList result;
        if (side != serverSide) {
            const QString root = disk(side);
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QString relative = it.filePath().mid(root.size());
                if (!skippedLocally(relative) && it.fileInfo().isDir() == folders && !offLimits(side, relative)) {
                    result.append(relative);
                }
            }
        } else {
            std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
                for (const auto *child : n->children) {
                    if (offLimits(side, child->path)) {
                        continue;
                    }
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
        if (side == serverSide) {
            return _model.node(user, path) != nullptr;
        }
        return QFileInfo::exists(disk(side) + path) || (withPlaceholders() && QFileInfo::exists(client(side).local + path + vfsSuffix));
    }

    QByteArray read(Side side, const QString &path) const
    {
        if (side != serverSide) {
            QFile f(disk(side) + path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }
        const auto *n = _model.node(user, path);
        return n && !n->isDir ? _model.readFile(user, n) : QByteArray();
    }

    enum class Write { Replace, NewOnly };

    // A new file is written only where none is: a driver running at the same time may
    // have put a download at the path since it was picked, and a user's "new file"
    // replacing it unseen would look like the sync losing the download.
    // `reached` tells whether the content got onto the disk, even where setting its time failed
    // after (a driver removed the file meanwhile).
    bool write(Side side, const QString &path, const QByteArray &data, Write how = Write::Replace, bool *reached = nullptr)
    {
        if (reached) {
            *reached = false;
        }
        if (side == serverSide) {
            const bool ok = _model.putFile(user, path, data, _nextMtime++).ok();
            if (reached) {
                *reached = ok;
            }
            return ok;
        }
        const QString full = client(side).local + path;
        writingUnderReads(side, path, 0, QByteArray(), data);
        QFile f(full);
        const QIODevice::OpenMode mode = how == Write::NewOnly ? QIODevice::WriteOnly | QIODevice::NewOnly
                                                               : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!f.open(mode) || f.write(data) != data.size()) {
            return false;
        }
        f.close();
        if (reached) {
            *reached = true;
        }
        return FRW::FileSystem::setModTime(full, _nextMtime++);
    }

    // Replaces a file's content, giving up the content it replaces. Here the content given up is
    // read through the very descriptor that writes the new one: a driver running at the same
    // time may rename a download into the path between a read and a separate open, and the
    // content written over would then be the download's, unrecorded. A file the driver replaced
    // after it was opened, before the write began, is not written: the user's edit was of a file
    // no longer there. One replaced while it is written is the driver's doing, and what was
    // written counts as having reached the tree.
    bool edit(Side side, const QString &path, const QByteArray &data, bool *reached)
    {
        *reached = false;
        if (side == serverSide) {
            supersede(read(side, path));
            return write(side, path, data, Write::Replace, reached);
        }
        const QByteArray full = QFile::encodeName(client(side).local + path);
        const int fd = ::open(full.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // Through the mount the content given up is read beneath it, from the very file the
        // descriptor above writes (a read above of a file whose data is not here would wait
        // for a download this thread serves); only the writing goes through the mount.
        int readFd = fd;
        if (cloudFiles()) {
            readFd = ::open(QFile::encodeName(disk(side) + path).constData(), O_RDONLY | O_CLOEXEC);
            struct stat above {}, below {};
            if (readFd < 0 || ::fstat(fd, &above) != 0 || ::fstat(readFd, &below) != 0 || above.st_ino != below.st_ino) {
                if (readFd >= 0) {
                    ::close(readFd);
                }
                return false;
            }
        }
        const auto closeReadFd = qScopeGuard([readFd, fd] {
            if (readFd != fd) {
                ::close(readFd);
            }
        });
        QByteArray was;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(readFd, buffer, sizeof buffer);
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            was.append(buffer, n);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            return false;
        }
        writingUnderReads(side, path, quint64(st.st_ino), was, data);
        if (::ftruncate(fd, 0) != 0) {
            return false;
        }
        supersede(was);
        *reached = true;
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), off_t(done));
            if (n <= 0) {
                *reached = done > 0;
                return false;
            }
            done += n;
        }
        const qint64 mtime = _nextMtime++;
        const struct timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
        return ::futimens(fd, times) == 0;
    }

    bool mkdir(Side side, const QString &path)
    {
        return side != serverSide ? QDir().mkdir(client(side).local + path) : _model.mkdir(user, path).ok();
    }

    bool move(Side side, const QString &from, const QString &to)
    {
        if (side == serverSide) {
            return _model.move(user, from, to, false).ok();
        }
        if (!QDir().rename(client(side).local + from, client(side).local + to)) {
            return false;
        }
        // The placeholders are looked for where they went: one the driver lands in a folder
        // while it is moved (looked at before, it was not there yet) went along, and a driver
        // that records it without its inode (the look-up failed, the folder gone) leaves nothing
        // else that tells what it stands for.
        const QString root = disk(side);
        QStringList placeholders;
        if (QFileInfo(root + to).isDir()) {
            QDirIterator it(root + to, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString relative = it.next().mid(root.size());
                if (isPlaceholder(side, relative)) {
                    placeholders.append(relative);
                }
            }
        } else if (isPlaceholder(side, to)) {
            placeholders.append(to);
        }
        auto &moved = _clients[side].movedPlaceholders;
        for (const auto &p : std::as_const(placeholders)) {
            const QString before = from + p.mid(to.size());
            moved.insert(p, QStringList{before} + moved.take(before));
        }
        return true;
    }

    // Reads a client's journal records, every one (no path given) or one path's. A running
    // driver holds its journal locked for the whole run; this does not wait for the lock but
    // returns false at once: this thread also answers the driver's requests, so waiting here
    // stalls the very run it waits for (the driver's next request sits unread).
    bool readJournal(Side side, const QString &path, QHash<QString, JournalEntry> *out) const
    {
        const QStringList journals = QDir(disk(side)).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        if (journals.size() != 1) {
            return true; // no journal yet: no records
        }
        sqlite3 *db = nullptr;
        const QByteArray file = QString(disk(side) + journals.first()).toUtf8();
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        sqlite3_busy_timeout(db, 0); // a locked journal answers SQLITE_BUSY at once
        sqlite3_stmt *stmt = nullptr;
        const char *sql = path.isEmpty() ? "SELECT path, fileid, md5, inode, modtime FROM metadata"
                                        : "SELECT path, fileid, md5, inode, modtime FROM metadata WHERE path=?1";
        bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
        if (ok && !path.isEmpty()) {
            const QByteArray key = path.toUtf8();
            sqlite3_bind_text(stmt, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        }
        const auto column = [&stmt](int i) {
            return QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, i)), sqlite3_column_bytes(stmt, i));
        };
        int rc = SQLITE_DONE;
        while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            out->insert(QString::fromUtf8(column(0)),
                JournalEntry{column(1), column(2), quint64(sqlite3_column_int64(stmt, 3)), sqlite3_column_int64(stmt, 4)});
        }
        ok = ok && rc == SQLITE_DONE;
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return ok;
    }

    // What a client's journal knows of one of its paths; nothing when it has no record.
    // While the driver runs, what it knew when the run started.
    std::optional<JournalEntry> journalEntry(Side side, const QString &relative) const
    {
        QHash<QString, JournalEntry> rows;
        const QHash<QString, JournalEntry> &known = readJournal(side, relative, &rows) ? rows : client(side).journalAtStart;
        const auto it = known.constFind(relative);
        if (it == known.cend()) {
            return {};
        }
        return *it;
    }

    // The record of a placeholder found by its inode and time, as the driver finds it: a run
    // that failed to move a folder on the server puts it back under its old name here, and the
    // placeholders in it are no longer where this test saw them last.
    std::optional<JournalEntry> journalEntryOfPlaceholder(Side side, const QString &relative) const
    {
        struct stat st {};
        if (::stat(QFile::encodeName(disk(side) + relative).constData(), &st) != 0) {
            return {};
        }
        QHash<QString, JournalEntry> rows;
        const QHash<QString, JournalEntry> &known = readJournal(side, QString(), &rows) ? rows : client(side).journalAtStart;
        for (auto it = known.cbegin(); it != known.cend(); ++it) {
            if ((cloudFiles() || it.key().endsWith(vfsSuffix)) && it->inode == quint64(st.st_ino) && it->modtime == qint64(st.st_mtime)) {
                return *it;
            }
        }
        return {};
    }

    const DevServer::Node *serverNodeWithId(const QByteArray &fileId) const
    {
        const DevServer::Node *found = nullptr;
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                if (_model.formatFileId(child->fileId).toLatin1() == fileId) {
                    found = child;
                }
                walk(child);
            }
        };
        walk(_model.node(user, QString()));
        return found;
    }

    // The server entry a placeholder of the Cloud Files mode (a file or a folder) is of, by the
    // identity the program gave it (the entry's id; UTF-16 text with its terminator where a
    // file was made a placeholder in place); nothing when it has none or names no entry the
    // server holds.
    const DevServer::Node *serverEntryOfPlaceholder(Side side, const QString &relative) const
    {
        char buffer[4096];
        const ssize_t size = ::lgetxattr(QFile::encodeName(disk(side) + relative).constData(), "user.halvik.cf.identity", buffer, sizeof buffer);
        if (size <= 0) {
            return nullptr;
        }
        QByteArray identity(buffer, int(size));
        if (identity.contains('\0')) {
            identity = QString::fromUtf16(reinterpret_cast<const char16_t *>(identity.constData()), identity.size() / 2)
                           .section(QChar(0), 0, 0)
                           .toLatin1();
        }
        return serverNodeWithId(identity);
    }

    // The server file a placeholder of the Cloud Files mode is of (nothing when it names none),
    // and of that file the version the placeholder shows, by its time and size: every version
    // this test writes has a time of its own, so a file the server changed since the
    // placeholder was last brought up to date gives a null node (the user never saw that
    // content).
    std::optional<const DevServer::Node *> serverFileShownBy(Side side, const QString &relative) const
    {
        const auto *n = serverEntryOfPlaceholder(side, relative);
        struct stat st {};
        if (!n || n->isDir || ::lstat(QFile::encodeName(disk(side) + relative).constData(), &st) != 0) {
            return {};
        }
        return n->mtime == qint64(st.st_mtime) && n->size == qint64(st.st_size) ? n : nullptr;
    }

    // A placeholder given up here gives up the server's content it stands for: that of the
    // file its journal record names, wherever the server has moved the file since (a folder
    // renamed there carries it along unchanged), unless the server changed the file since
    // (its ETag differs): the user never saw that content. A placeholder without a record
    // (in the Cloud Files mode: without an identity naming a server file) stands for the
    // server's file at its place.
    void supersedeLocalFile(Side side, const QString &relative, const QByteArray &data)
    {
        if (!isPlaceholder(side, relative)) {
            supersede(data);
            return;
        }
        // A placeholder moved since the last run is known under a path it had before.
        const QStringList earlier = client(side).movedPlaceholders.value(relative);
        const QString origin = earlier.isEmpty() ? QString() : earlier.last();
        auto known = journalEntry(side, relative);
        for (const auto &path : earlier) {
            if (known) {
                break;
            }
            known = journalEntry(side, path);
        }
        if (!known) {
            known = journalEntryOfPlaceholder(side, relative);
        }
        if (known) {
            const auto *n = serverNodeWithId(known->fileId);
            if (n && !n->isDir && n->etag == known->etag) {
                supersede(_model.readFile(user, n));
            }
            return;
        }
        // The program holds its journal locked for as long as it runs: in the Cloud Files mode
        // the placeholder itself tells what it stands for. Its place alone would not: a folder
        // the server moved while the user deleted a placeholder in it leaves nothing there, and
        // the version the user gave up counted as lost.
        if (const auto shown = serverFileShownBy(side, relative)) {
            if (*shown) {
                supersede(_model.readFile(user, *shown));
            }
            return;
        }
        const QString at = origin.isEmpty() ? relative : origin;
        supersede(read(serverSide, cloudFiles() ? at : at.chopped(vfsSuffix.size())));
    }

    // A placeholder given up is gone: one the driver makes later at its path stands for the
    // server's file there, not for what the one given up had been moved from.
    void forgetMovedPlaceholder(Side side, const QString &relative) { _clients[side].movedPlaceholders.remove(relative); }

    // Removes a file or a whole folder; every content below it is given up.
    bool remove(Side side, const QString &path)
    {
        if (side == serverSide) {
            const Tree all = listing(serverSide);
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                if (isAtOrBelow(it.key(), path)) {
                    supersede(it.value());
                }
            }
            return _model.remove(user, path).ok();
        }
        const QString root = disk(side);
        const QString above = client(side).local; // where the user removes them
        const QFileInfo info(root + path);
        if (!info.isDir()) {
            supersedeLocalFile(side, path, read(side, path));
            forgetMovedPlaceholder(side, path);
            return QFile::remove(above + path);
        }
        // Bottom up, file by file, so that nothing the driver adds meanwhile goes unnoticed.
        QStringList below;
        QDirIterator it(root + path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            below.append(it.next());
        }
        // A folder of the Cloud Files mode never listed stands for all the server holds there:
        // removed, it takes that along, as a removed placeholder takes its file. "There" is
        // the server folder its identity names, wherever the server or the user moved it.
        for (const QString &folder : QStringList{root + path} + below) {
            const QString relative = folder.mid(root.size());
            if (cloudFiles() && QFileInfo(folder).isDir() && unpopulated(side, relative)) {
                const auto *node = serverEntryOfPlaceholder(side, relative);
                const QString there = node && node->isDir ? node->path : relative;
                const Tree all = listing(serverSide);
                for (auto e = all.cbegin(); e != all.cend(); ++e) {
                    if (isAtOrBelow(e.key(), there)) {
                        supersede(e.value());
                    }
                }
            }
        }
        std::sort(below.begin(), below.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        for (const auto &p : below) {
            if (QFileInfo(p).isDir()) {
                QDir().rmdir(above + p.mid(root.size()));
            } else {
                QFile f(p);
                if (f.open(QIODevice::ReadOnly)) {
                    supersedeLocalFile(side, p.mid(root.size()), f.readAll());
                }
                forgetMovedPlaceholder(side, p.mid(root.size()));
                f.close();
                QFile::remove(above + p.mid(root.size()));
            }
        }
        return QDir().rmdir(above + path);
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
        // The clients of the e2e mode write into the encrypted folder half of the time.
        if (withSecret() && side != serverSide && exists(side, secret) && chance(0.5)) {
            folders.erase(std::remove_if(folders.begin(), folders.end(), [](const QString &f) { return !isAtOrBelow(f, secret); }),
                folders.end());
            folders.prepend(secret);
            return oneOf(folders);
        }
        folders.prepend(QString()); // the root
        if (withSecret() && side != serverSide && exists(side, secret)) {
            folders.append(secret); // clients write into the encrypted folder too
        }
        return oneOf(folders);
    }

    void note(Side side, const QString &what, bool ok)
    {
        log.append(QStringLiteral("round %1 %2: %3%4").arg(_round).arg(sideName(side), what, ok ? QString() : QStringLiteral(" (refused)")));
        if (ok) {
            ++_changes;
        }
    }

    // A read or a listing by another program: no change, as the program records what it
    // downloads or lists for it itself, and no run needs to follow.
    void noteAccess(Side side, const QString &what)
    {
        log.append(QStringLiteral("round %1 %2: %3").arg(_round).arg(sideName(side), what));
    }

    // A new file with a new content; a content that never reached the disk is nobody's.
    void create(Side side, const QString &path)
    {
        const QByteArray data = newContent(side, path);
        bool reached = false;
        const bool ok = write(side, path, data, Write::NewOnly, &reached);
        note(side, QStringLiteral("create \"%1\" (%2 bytes)").arg(path).arg(data.size()), ok);
        if (!reached || crashedUnder(side)) {
            supersede(data);
        }
    }

    // A user's write the file system crashed at (or after) was never made durable: the crash
    // may take it, as a power cut takes what a program wrote a moment before. Not the
    // client's to keep.
    bool crashedUnder(Side side) { return side != serverSide && hasCrashed(side); }

    // Pins a file or folder of a client for its next run: hydrates, dehydrates or
    // hands the choice back to the folder above.
    void randomPin(Side side)
    {
        const QStringList candidates = entries(side, false) + entries(side, true);
        if (candidates.isEmpty()) {
            return;
        }
        const QString path = oneOf(candidates);
        const QString state = oneOf(QStringList{QStringLiteral("always"), QStringLiteral("online"), QStringLiteral("unspecified")});
        _clients[side].pins.append(state + QLatin1Char(':') + path);
        note(side, QStringLiteral("pin \"%1\" %2").arg(path, state), true);
    }

    // ---- the Cloud Files mode ----
    // "Make always available locally" or "Free up local space" for a file or folder, as the
    // file manager's menu asks the program for it: through its socket.
    void randomCloudPin(Side side)
    {
        const QStringList candidates = entries(side, false) + entries(side, true);
        if (candidates.isEmpty()) {
            return;
        }
        const QString path = oneOf(candidates);
        const bool local = chance(0.5);
        const QByteArray command = local ? "MAKE_AVAILABLE_LOCALLY:" : "MAKE_ONLINE_ONLY:";
        QLocalSocket socket;
        socket.connectToServer(client(side).program->socketPath());
        bool ok = socket.waitForConnected(5000);
        if (ok) {
            socket.write(command + (client(side).local + path).toUtf8() + '\n');
            ok = socket.waitForBytesWritten(5000);
            socket.disconnectFromServer();
        }
        note(side, QStringLiteral("%1 \"%2\"").arg(local ? QStringLiteral("make always available locally") : QStringLiteral("free up local space"), path),
            ok);
    }

    // A folder of the Cloud Files mode whose entries the program has not given yet.
    bool unpopulated(Side side, const QString &relative) const
    {
        char state[128];
        const ssize_t n = ::lgetxattr(QFile::encodeName(disk(side) + relative).constData(), "user.halvik.cf.state", state, sizeof state - 1);
        return n > 0 && QByteArray(state, int(n)).contains(" populate=1 ");
    }

    // Another program reads a file through the mount: a file whose data is not here is
    // downloaded while the read waits. What it read must be a content somebody wrote.
    void randomHydratingRead(Side side)
    {
        // Sometimes a folder is opened: one never listed gets its entries from the program first.
        const QStringList folders = entries(side, true);
        if (!folders.isEmpty() && chance(0.3)) {
            const QString folder = oneOf(folders);
            auto listing = std::make_shared<QProcess>();
            listing->setProperty("path", folder);
            listing->setProperty("round", _round);
            listing->setProperty("listing", true);
            listing->start(QStringLiteral("ls"), {QStringLiteral("-a"), client(side).local + folder});
            _clients[side].reads.append(listing);
            noteAccess(side, QStringLiteral("list \"%1\" through the mount").arg(folder));
            return;
        }
        QStringList files = entries(side, false);
        if (files.isEmpty()) {
            return;
        }
        // Mostly files whose data is not here.
        QStringList placeholders = files;
        placeholders.erase(std::remove_if(placeholders.begin(), placeholders.end(), [&](const QString &f) { return !isPlaceholder(side, f); }),
            placeholders.end());
        const QString path = oneOf(!placeholders.isEmpty() && chance(0.8) ? placeholders : files);
        auto read = std::make_shared<QProcess>();
        read->setProperty("path", path);
        read->setProperty("round", _round);
        struct stat st {};
        if (::lstat(QFile::encodeName(disk(side) + path).constData(), &st) == 0) {
            read->setProperty("inode", quint64(st.st_ino));
        }
        read->start(QStringLiteral("cat"), {client(side).local + path});
        _clients[side].reads.append(read);
        noteAccess(side, QStringLiteral("read \"%1\" through the mount%2").arg(path, isPlaceholder(side, path) ? QStringLiteral(" (not here yet)") : QString()));
    }

    // The user rewrites a file in place (cut to nothing, then written) while another program
    // reads it through the mount: that read owes no whole version, the user raced it. It may
    // give the bytes the file had before, none, the new ones, or a mix of the two (pages read
    // before the cut and after the write); and through FUSE also zeros: a page the kernel asks
    // for after the cut beneath, before it has the new size, comes back short and is filled
    // with zeros up to the old size (seed 1053: the read of a 610-byte file rewritten so gave
    // 610 bytes of no version; such a rewrite run in a loop through the mount reads as zeros one
    // time in five, on ext4 never). No sync has a part in any of it. Such a read, of that path or of that file wherever it
    // went since, keeps the versions the file held meanwhile; its bytes are checked against them.
    void writingUnderReads(Side side, const QString &path, quint64 inode, const QByteArray &before, const QByteArray &after)
    {
        for (const auto &read : std::as_const(_clients[side].reads)) {
            if (read->state() == QProcess::NotRunning || read->property("listing").toBool()) {
                continue;
            }
            const QVariant readInode = read->property("inode");
            if (read->property("path").toString() != path && (inode == 0 || !readInode.isValid() || readInode.toULongLong() != inode)) {
                continue;
            }
            QByteArrayList versions = read->property("rewritten").value<QByteArrayList>();
            versions << before << after;
            read->setProperty("rewritten", QVariant::fromValue(versions));
        }
    }

    // A read the user's own rewrite met: each byte is the one a version the file held
    // meanwhile had at that place, or a zero where one had a byte. A byte of no version, or
    // past the end of all, came from elsewhere (written contents hold no zeros).
    static bool ofVersions(const QByteArray &data, const QByteArrayList &versions)
    {
        for (qsizetype i = 0; i < data.size(); ++i) {
            const char c = data.at(i);
            if (std::none_of(versions.cbegin(), versions.cend(), [&](const QByteArray &v) { return i < v.size() && (v.at(i) == c || c == 0); })) {
                return false;
            }
        }
        return true;
    }

    // The reads through the mount of a client, each ended: what they read is a content
    // somebody wrote. A read still waiting a minute after the program came to rest waits
    // for a download that never comes.
    void finishReads(Side side)
    {
        auto &reads = _clients[side].reads;
        AgitationProgram::Program::waitFor([&] {
            return std::all_of(reads.cbegin(), reads.cend(), [](const auto &r) { return r->state() == QProcess::NotRunning; });
        }, 60000);
        for (const auto &read : std::as_const(reads)) {
            const QString path = read->property("path").toString();
            const int round = read->property("round").toInt();
            if (read->state() != QProcess::NotRunning) {
                failures += QStringLiteral("the read of \"%1\" through the mount (round %2) still waited a minute after the program came to rest\n")
                                .arg(path)
                                .arg(round);
                read->kill();
                read->waitForFinished(10000);
                continue;
            }
            const QByteArray data = read->readAllStandardOutput();
            const bool ok = read->exitStatus() == QProcess::NormalExit && read->exitCode() == 0;
            const bool listing = read->property("listing").toBool();
            log.append(QStringLiteral("round %1 %2: the %3 of \"%4\" through the mount %5")
                           .arg(round)
                           .arg(sideName(side), listing ? QStringLiteral("listing") : QStringLiteral("read"), path,
                               !ok ? QStringLiteral("failed: %1").arg(QString::fromUtf8(read->readAllStandardError()).trimmed())
                                   : listing ? QStringLiteral("gave %1 entries").arg(data.count('\n'))
                                             : QStringLiteral("gave %1 bytes").arg(data.size())));
            if (ok && !listing && !data.isEmpty() && !_written.contains(hashOf(data))) {
                const QVariant rewritten = read->property("rewritten");
                if (!rewritten.isValid()) {
                    failures += QStringLiteral("the read of \"%1\" through the mount (round %2) gave a content nobody wrote (%3 bytes)\n")
                                    .arg(path)
                                    .arg(round)
                                    .arg(data.size());
                } else if (!ofVersions(data, rewritten.value<QByteArrayList>())) {
                    failures += QStringLiteral("the read of \"%1\" through the mount (round %2), which the user rewrote while it read, gave "
                                               "bytes none of the file's versions had (%3 bytes)\n")
                                    .arg(path)
                                    .arg(round)
                                    .arg(data.size());
                } else {
                    log.append(QStringLiteral("round %1 %2: the read of \"%3\" through the mount met the user's rewrite of the file")
                                   .arg(round)
                                   .arg(sideName(side), path));
                }
            }
        }
        reads.clear();
    }

    // Before a round's edits the program runs, its mount in place: the user's edits go
    // through the mount, and a killed program's mount answers nothing until it starts again.
    void startProgramsForEdits()
    {
        for (int c = 0; c < _clients.size(); ++c) {
            auto &program = *_clients[c].program;
            if (!program.running()) {
                program.start();
                log.append(QStringLiteral("round %1 %2 program started (start %3)").arg(_round).arg(sideName(c)).arg(program.starts()));
            }
            if (!AgitationProgram::Program::waitFor([&] { return !program.running() || program.mounted(); }, 60000) || !program.running()) {
                failures += QStringLiteral("the %1 program did not mount its folder within a minute of its start (round %2); its logs are in "
                                           "%3; its log ends:\n%4\n")
                                .arg(sideName(c))
                                .arg(_round)
                                .arg(program.keepLogs(), program.tail());
                return;
            }
        }
    }

    // One random change of a side. Whole folders are removed only while no driver runs:
    // the driver may be writing into them, and the record would miss what it wrote.
    void randomOperation(Side side, bool betweenRuns)
    {
        // A user's edits are on the disk before anything else happens: a crash takes only what
        // the client had not yet made durable.
        const auto durable = qScopeGuard([this, side] {
            if (side != serverSide) {
                makeDurable(side);
            }
        });
        if (withPlaceholders() && side != serverSide && betweenRuns && chance(0.15)) {
            randomPin(side);
            return;
        }
        if (cloudFiles() && side != serverSide && chance(0.2)) {
            if (chance(0.5)) {
                randomCloudPin(side);
            } else {
                randomHydratingRead(side);
            }
            return;
        }
        QStringList files = entries(side, false);
        const QStringList folders = entries(side, true);
        // Placeholders are moved and deleted, never written into.
        QStringList writable = files;
        if ((withPlaceholders() || cloudFiles()) && side != serverSide) {
            writable.erase(std::remove_if(writable.begin(), writable.end(), [&](const QString &f) { return isPlaceholder(side, f); }),
                writable.end());
        }
        const int kind = int(pick(0, 99));
        if (kind < 25 || files.isEmpty()) { // new file
            const QString path = freeName(side, randomFolder(side), fileNames);
            if (!path.isEmpty()) {
                create(side, path);
            }
        } else if (kind < 50) { // edit
            if (writable.isEmpty()) {
                return;
            }
            const QString path = withPlaceholders() || cloudFiles() ? oneOf(writable) : oneOf(files);
            const QByteArray data = newContent(side, path);
            bool reached = false;
            const bool ok = edit(side, path, data, &reached);
            note(side, QStringLiteral("edit \"%1\" (%2 bytes)%3").arg(path).arg(data.size()).arg(!ok && reached ? QStringLiteral(" (written, then gone)") : QString()), ok);
            if (!reached || crashedUnder(side)) {
                supersede(data); // never (durably) on the disk: nobody's content
            }
        } else if (kind < 60) { // delete a file
            const QString path = oneOf(files);
            note(side, QStringLiteral("delete \"%1\"").arg(path), remove(side, path));
        } else if (kind < 70) { // new folder, sometimes with a file in it
            const QString path = freeName(side, randomFolder(side), folderNames);
            if (!path.isEmpty()) {
                note(side, QStringLiteral("mkdir \"%1\"").arg(path), mkdir(side, path));
                if (chance(0.5)) {
                    create(side, join(path, oneOf(fileNames)));
                }
            }
        } else if (kind < 82) { // rename or move a file
            const QString from = oneOf(files);
            QString to = freeName(side, chance(0.5) ? parentOf(from) : randomFolder(side), fileNames);
            if (!to.isEmpty()) {
                if (withPlaceholders() && isPlaceholder(side, from)) {
                    to += vfsSuffix; // renamed as a placeholder
                }
                note(side, QStringLiteral("move \"%1\" to \"%2\"").arg(from, to), move(side, from, to));
            }
        } else if (kind < 94 && !folders.isEmpty()) { // rename or move a folder, never into itself
            const QString from = oneOf(folders);
            QString target = chance(0.5) ? parentOf(from) : randomFolder(side);
            if (isAtOrBelow(target, from)) {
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

    // The server's tree and one client's at the start; a second client starts empty and
    // gets what the first run of the others made.
    void buildInitialTrees()
    {
        for (const Side side : {serverSide, Side(0)}) {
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
                    create(side, path);
                }
            }
        }
        makeDurable(0);
    }

    // ---- the crash file system ----
    static QString crashTool(const QString &name)
    {
        return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/tests/") + name;
    }

    static bool isMounted(const QString &folder)
    {
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(QByteArray(" " + QFile::encodeName(folder) + " "));
    }

    void mountCrashFs(Side side)
    {
        auto &cl = _clients[side];
        const QString folder = cl.disk;
        // Every mount crashes its own way; a third of them keep nothing that was not flushed.
        const quint64 crashSeed = (_seed * 7919 + quint64(++_mounts)) % 3 == 0 ? 0 : _seed * 7919 + quint64(_mounts);
        cl.crashFs = std::make_shared<QProcess>();
        cl.crashFs->setProcessChannelMode(QProcess::MergedChannels);
        cl.crashFs->start(crashTool(QStringLiteral("halvik-crashfs")), {cl.image, folder, QStringLiteral("--seed"), QString::number(crashSeed)});
        QElapsedTimer waited;
        waited.start();
        while (!isMounted(folder) && cl.crashFs->state() != QProcess::NotRunning && waited.elapsed() < 20000) {
            cl.crashFs->waitForReadyRead(10);
        }
        if (!isMounted(folder)) {
            failures += QStringLiteral("the crash file system did not mount over %1: %2\n").arg(folder, QString::fromUtf8(cl.crashFs->readAll()));
        }
    }

    void unmountCrashFs(Side side)
    {
        auto &cl = _clients[side];
        if (!cl.crashFs) {
            return;
        }
        const QString folder = cl.disk;
        QElapsedTimer waited;
        waited.start();
        // A killed driver's last files close as it goes.
        while (isMounted(folder) && QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), folder}) != 0 && waited.elapsed() < 20000) {
            QThread::msleep(20);
        }
        // At its end it writes its whole tree into the image: on a busy disk
        // that takes a while.
        if (!cl.crashFs->waitForFinished(60000)) {
            cl.crashFs->kill();
            cl.crashFs->waitForFinished();
            failures += QStringLiteral("the crash file system over %1 did not end\n").arg(folder);
        }
        for (const auto &line : QString::fromUtf8(cl.crashFs->readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            log.append(QStringLiteral("    ") + line);
        }
        cl.crashFs.reset();
    }

    // The crash file system is asked and told through extended attributes of any path on it.
    QByteArray crashFsPath(Side side) const { return QFile::encodeName(client(side).local.chopped(1)); }

    // Asks the crash file system under a client's folder; false where there is none or it crashed.
    bool askCrashFs(Side side, const char *what)
    {
        char answer[32];
        return _crash && ::getxattr(crashFsPath(side).constData(), what, answer, sizeof answer) >= 0;
    }

    // Plans a crash at the given change from now; 0 takes a planned crash back.
    bool setCrashAfter(Side side, const QByteArray &changes)
    {
        return ::setxattr(crashFsPath(side).constData(), "user.crashfs.crash-after", changes.constData(), size_t(changes.size()), 0) == 0;
    }

    void makeDurable(Side side) { askCrashFs(side, "user.crashfs.syncfs"); }

    QHash<QString, QPair<qint64, qint64>> filesOf(const QString &root) const
    {
        QHash<QString, QPair<qint64, qint64>> files;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            files.insert(info.filePath().mid(root.size() + 1), {info.size(), info.lastModified().toSecsSinceEpoch()});
        }
        return files;
    }

    void crash(Side side)
    {
        askCrashFs(side, "user.crashfs.crash");
        log.append(QStringLiteral("round %1 %2the file system crashed").arg(_round).arg(twoClients() ? sideName(side) + QLatin1Char(' ') : QString()));
    }

    // A crash planned at a random change of the client's files in the coming run.
    void planCrash(Side side)
    {
        const QByteArray after = QByteArray::number(pick(1, 200));
        if (setCrashAfter(side, after)) {
            log.append(QStringLiteral("round %1 %2the file system crashes after %3 changes").arg(_round).arg(twoClients() ? sideName(side) + QLatin1Char(' ') : QString()).arg(QString::fromLatin1(after)));
        }
    }

    // Whether the file system under a client's folder crashed: it then answers nothing.
    bool hasCrashed(Side side)
    {
        char answer[32];
        return _crash && ::getxattr(crashFsPath(side).constData(), "user.crashfs.ops", answer, sizeof answer) < 0 && errno == EIO;
    }

    // The files a journal records: path -> size, modification time.
    // Read only where the journal's client may still use it; otherwise as the next run opens it,
    // which recovers what the crash left of its log.
    static QHash<QString, QPair<qint64, qint64>> recordedFiles(const QString &folder, bool readOnly = true)
    {
        QHash<QString, QPair<qint64, qint64>> files;
        const QStringList journals = QDir(folder).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        if (journals.size() != 1) {
            return files;
        }
        sqlite3 *db = nullptr;
        const QByteArray file = QString(folder + QLatin1Char('/') + journals.first()).toUtf8();
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_open_v2(file.constData(), &db, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
            && sqlite3_prepare_v2(db, "SELECT path, filesize, modtime FROM metadata WHERE type = 0", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                files.insert(QString::fromUtf8(static_cast<const char *>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0)),
                    {sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2)});
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return files;
    }

    // What SQLite's full check says of the journal a crash left (opened as the next run opens
    // it, which recovers its log): empty where it is sound or there is none. SQLite with its
    // log synced as it asks survives a power cut; a damaged journal is the client's fault.
    static QString journalDamage(const QString &folder)
    {
        const QStringList journals = QDir(folder).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        if (journals.size() != 1) {
            return {};
        }
        sqlite3 *db = nullptr;
        sqlite3_stmt *stmt = nullptr;
        const QByteArray file = QString(folder + QLatin1Char('/') + journals.first()).toUtf8();
        QString answer;
        // The index of the records by folder is built with the journal's own function.
        const auto parentHash = [](sqlite3_context *context, int, sqlite3_value **argv) {
            const QByteArray path(reinterpret_cast<const char *>(sqlite3_value_text(argv[0])), sqlite3_value_bytes(argv[0]));
            const qsizetype slash = path.lastIndexOf('/');
            sqlite3_result_int64(context, FRW::SyncJournalDb::getPHash(slash < 0 ? QByteArray() : path.left(slash)));
        };
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
            || sqlite3_create_function(db, "parent_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, parentHash, nullptr, nullptr) != SQLITE_OK
            || sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
            answer = QString::fromUtf8(sqlite3_errmsg(db));
        }
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            answer += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0))) + QLatin1Char(' ');
        }
        if (stmt && sqlite3_errcode(db) != SQLITE_DONE && sqlite3_errcode(db) != SQLITE_OK) {
            answer += QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        answer = answer.trimmed();
        return answer == QLatin1String("ok") ? QString() : answer;
    }

    // After a crash: what the disk kept, checked against what the journal on it claims, and
    // the folder mounted again on it. A record the run wrote for a file that was on the disk as
    // recorded the moment before the crash must find the file so on the disk after it: the
    // next run would take anything else for the user's change. (A record from before the run
    // may be of a file the user has moved or changed since.)
    void recoverFromCrash(Side side)
    {
        auto &cl = _clients[side];
        ++crashes;
        unmountCrashFs(side);
        const QString kept = cl.image + QStringLiteral("/local");
        const auto beforeCrash = filesOf(cl.image + QStringLiteral(".before/local"));
        const auto disk = filesOf(kept);
        const QString damage = journalDamage(kept);
        if (!damage.isEmpty()) {
            failures += QStringLiteral("after the crash in round %1 the journal is damaged: %2\n").arg(_round).arg(damage);
        }
        const auto records = recordedFiles(kept, false);
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            const QString &path = it.key();
            const QPair<qint64, qint64> &recorded = it.value();
            if (cl.recordedAtStart.value(path) != recorded && beforeCrash.value(path) == recorded && disk.value(path, {-1, -1}) != recorded) {
                failures += QStringLiteral("after the crash in round %1 the journal records \"%2\" (%3 bytes) but the disk holds %4\n")
                                .arg(_round)
                                .arg(path)
                                .arg(recorded.first)
                                .arg(disk.contains(path) ? QStringLiteral("%1 bytes").arg(disk.value(path).first) : QStringLiteral("no such file"));
            }
        }
        mountCrashFs(side);
    }

    // Up to three faults for the next run, on WebDAV requests only: the driver's
    // connection check is not what this tests. The encrypted folder's lock and
    // metadata requests fail as well in that mode.
    void injectFaults()
    {
        static const QList<QByteArray> methods = {"GET", "PUT", "PROPFIND", "MOVE", "DELETE", "MKCOL", "POST", QByteArray()};
        const int count = int(pick(0, 3));
        _failingRequests = 0;
        _unavailableAnswers = false;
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
            if (withSecret() && chance(0.3)) {
                fault.method.clear();
                fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/*");
            }
            _server.addFault(fault);
            // The requests a connection check makes that this fault can fail.
            if (fault.delayMs == 0 && (fault.method.isEmpty() || fault.method == "PROPFIND") && fault.path.startsWith(davPrefix)) {
                _failingRequests += fault.times;
                _unavailableAnswers = _unavailableAnswers || fault.status == 503;
            }
            log.append(QStringLiteral("round %1 fault: %2 on %3 requests%4, %5 times")
                           .arg(_round)
                           .arg(what, fault.method.isEmpty() ? QStringLiteral("all") : QString::fromLatin1(fault.method),
                               fault.path.startsWith(davPrefix) ? QString() : QStringLiteral(" of the encryption API"))
                           .arg(fault.times));
        }
    }

    // ---- the drivers ----
    bool anyDriverRunning() const
    {
        return std::any_of(_clients.cbegin(), _clients.cend(), [](const Client &c) { return c.process && c.process->state() == QProcess::Running; });
    }

    void onRequest()
    {
        if (!anyDriverRunning()) {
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
        for (int c = 0; c < _clients.size(); ++c) {
            auto &cl = _clients[c];
            if (cl.killAfter > 0 && _requests == cl.killAfter && cl.process && cl.process->state() == QProcess::Running) {
                if (_crash) {
                    crash(c);
                }
                log.append(QStringLiteral("round %1 %2 %3 killed after %4 requests")
                               .arg(_round)
                               .arg(sideName(c), cl.program ? QStringLiteral("program") : QStringLiteral("driver"))
                               .arg(_requests));
                if (cl.program) {
                    cl.program->killNow();
                } else {
                    cl.process->kill();
                }
            }
        }
    }

    // The lines of a driver's output the log shows. With driver logs asked for, the whole
    // (verbose) output goes to a file of its own and the log names it.
    QStringList driverOutputForLog(const QByteArray &out, Side side)
    {
        const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (_driverLogs.isEmpty()) {
            return lines;
        }
        // A seed run again (HALVIK_AGITATE_REPEAT) keeps the logs of every attempt.
        const QString name = QStringLiteral("%1/%2-seed-%3-attempt-%4-run-%5-round-%6-%7.log")
                                 .arg(_driverLogs, _mode.name)
                                 .arg(_seed)
                                 .arg(_attempt)
                                 .arg(++_driverRuns, 3, 10, QLatin1Char('0'))
                                 .arg(_round)
                                 .arg(sideName(side).replace(QLatin1Char(' '), QLatin1Char('-')));
        QFile file(name);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(out);
        }
        QStringList shown{QStringLiteral("whole output in ") + name};
        for (const auto &line : lines) {
            if (line.startsWith(QLatin1String("sync of ")) || line.startsWith(QLatin1String("downloaded "))
                || line.startsWith(QLatin1String("error: "))) {
                shown.append(line);
            }
        }
        return shown;
    }

    // A driver run in the log: how it ended and what it said.
    void logRun(Side side, const QString &end, const QByteArray &out)
    {
        log.append(QStringLiteral("round %1 %2run (%3 requests): %4")
                       .arg(_round)
                       .arg(twoClients() ? sideName(side) + QLatin1Char(' ') : QString())
                       .arg(_requests)
                       .arg(end));
        for (const auto &line : driverOutputForLog(out, side)) {
            log.append(QStringLiteral("    | ") + line);
        }
    }

    QStringList driverArguments(Side side, bool settling) const
    {
        QStringList args{QStringLiteral("--user"), user, QStringLiteral("--move-to-trash")};
        if (!_driverLogs.isEmpty()) {
            args.append(QStringLiteral("--verbose"));
        }
        if (settling) {
            args.append(QStringLiteral("--retry-now"));
        }
        switch (_mode.mode) {
        case Mode::Bulk:
            args.append(QStringLiteral("--bulk-upload"));
            break;
        case Mode::VirtualFiles:
            args << QStringLiteral("--virtual-files") << QStringLiteral("suffix");
            for (const auto &pin : client(side).pins) {
                args << QStringLiteral("--pin") << pin;
            }
            break;
        case Mode::Encrypted:
            args << QStringLiteral("--e2e-identity") << _identity;
            break;
        default:
            break;
        }
        args << client(side).local << QString::fromLatin1(_http.baseUrl());
        return args;
    }

    // One run of the given clients, all at the same time; their exit codes (-1 when killed).
    QList<int> runDrivers(const QList<int> &killAfter, bool settling, const QList<Side> &which = {}, QList<QByteArray> *outputs = nullptr)
    {
        const QList<Side> sides = which.isEmpty() ? [this] {
            QList<Side> all;
            for (int c = 0; c < _clients.size(); ++c) {
                all.append(c);
            }
            return all;
        }()
                                                  : which;
        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        std::vector<std::unique_ptr<QProcess>> processes;
        QEventLoop loop;
        int running = 0;
        _requests = 0;
        for (int i = 0; i < sides.size(); ++i) {
            auto &cl = _clients[sides.at(i)];
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
            env.insert(QStringLiteral("HOME"), cl.home);
            env.insert(QStringLiteral("XDG_DATA_HOME"), cl.home + QStringLiteral("/data"));
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), cl.home + QStringLiteral("/config"));
            // What a killed driver leaves in its temporary folder goes with the test's world.
            env.insert(QStringLiteral("TMPDIR"), cl.home + QStringLiteral("/tmp"));
            // Small chunks, so that the larger files go up in several pieces.
            env.insert(QStringLiteral("FERROW_CHUNK_SIZE"), QStringLiteral("262144"));
            env.insert(QStringLiteral("FERROW_MIN_CHUNK_SIZE"), QStringLiteral("262144"));
            env.insert(QStringLiteral("FERROW_MAX_CHUNK_SIZE"), QStringLiteral("262144"));
            if (_crash) {
                env.insert(QStringLiteral("LD_PRELOAD"), crashTool(QStringLiteral("libhalvik_crashfs_syncfs.so")));
            }
            process->setProcessEnvironment(env);
            process->setProcessChannelMode(QProcess::MergedChannels);
            QObject::connect(process.get(), &QProcess::finished, &loop, [&] {
                if (--running == 0) {
                    loop.quit();
                }
            });
            QObject::connect(process.get(), &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart && --running == 0) {
                    loop.quit();
                }
            });
            cl.killAfter = killAfter.value(i, -1);
            cl.journalAtStart.clear();
            if (_mode.mode == Mode::VirtualFiles) {
                readJournal(sides.at(i), QString(), &cl.journalAtStart);
            }
            cl.process = process.get();
            processes.push_back(std::move(process));
        }
        for (int i = 0; i < sides.size(); ++i) {
            // Half the runs in crash mode crash at a random change of the files, killed or not.
            if (_crash) {
                _clients[sides.at(i)].recordedAtStart = recordedFiles(client(sides.at(i)).local.chopped(1));
                if (!settling && chance(0.5)) {
                    planCrash(sides.at(i));
                }
            }
            ++running;
            processes.at(i)->start(driver, driverArguments(sides.at(i), settling));
        }
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(120000);
        if (running > 0) {
            loop.exec();
        }
        QSet<int> crashedRuns;
        for (int i = 0; i < sides.size(); ++i) {
            if (hasCrashed(sides.at(i))) {
                crashedRuns.insert(i);
                processes.at(i)->waitForFinished();
                recoverFromCrash(sides.at(i));
            } else if (_crash) {
                // A crash planned but not reached does not carry over to the next run.
                setCrashAfter(sides.at(i), "0");
            }
        }
        // Edits planned for this run that are still queued happen now, before the next run.
        QCoreApplication::processEvents();
        _duringRun.clear();
        QList<int> codes;
        for (int i = 0; i < sides.size(); ++i) {
            auto &cl = _clients[sides.at(i)];
            QProcess &process = *processes.at(i);
            const int wantedKill = cl.killAfter;
            cl.process = nullptr;
            cl.killAfter = -1;
            cl.pins.clear();
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished();
                failures += QStringLiteral("the %1 driver did not finish a run within two minutes (round %2)\n").arg(sideName(sides.at(i))).arg(_round);
                logRun(sides.at(i), QStringLiteral("hung"), process.readAll());
                codes.append(-1);
                continue;
            }
            if (process.error() == QProcess::FailedToStart) {
                failures += QStringLiteral("cannot start %1\n").arg(driver);
                codes.append(-1);
                continue;
            }
            const QByteArray out = process.readAll();
            if (outputs) {
                outputs->append(out);
            }
            const int code = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
            logRun(sides.at(i), process.exitStatus() == QProcess::CrashExit ? QStringLiteral("killed") : QStringLiteral("exit %1").arg(code), out);
            if (code == 2 && !crashedRuns.contains(i)) {
                failures += QStringLiteral("the driver refused to run: %1\n").arg(QString::fromUtf8(out));
            }
            if (process.exitStatus() == QProcess::CrashExit && wantedKill < 0) {
                failures += QStringLiteral("the %1 driver crashed in round %2:\n%3\n").arg(sideName(sides.at(i))).arg(_round).arg(QString::fromUtf8(out));
            }
            codes.append(code);
        }
        return codes;
    }

    // ---- the program in the driver's place ----
    // The environment of the program's starts: the small chunks of the drivers.
    static QProcessEnvironment programEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FERROW_CHUNK_SIZE"), QStringLiteral("262144"));
        env.insert(QStringLiteral("FERROW_MIN_CHUNK_SIZE"), QStringLiteral("262144"));
        env.insert(QStringLiteral("FERROW_MAX_CHUNK_SIZE"), QStringLiteral("262144"));
        return env;
    }

    // Each client's account set up from the command line while its folder is still empty.
    void setUpPrograms()
    {
        for (int c = 0; c < _clients.size(); ++c) {
            auto &program = *_clients[c].program;
            program.setBaseEnvironment(programEnvironment());
            const QString error = program.setUp(QString::fromLatin1(_http.baseUrl()), user, password, cloudFiles());
            if (!error.isEmpty()) {
                failures += error + QLatin1Char('\n');
                return;
            }
            log.append(QStringLiteral("round 0 %1: account set up from the command line").arg(sideName(c)));
        }
    }

    // A round of the running program: started when it is not running (the first time, or
    // after a kill), then left alone until it has run since the round's edits and rests.
    // A round without a change ends once the program has shown for a while that it saw
    // nothing to do. Killed after a number of requests as the drivers are.
    void runPrograms(const QList<int> &killAfter, int changesBefore)
    {
        // How long a program that runs nothing may take to notice the edits (it asks the
        // server every five seconds).
        constexpr qint64 noticeMs = 9000;
        // How long the program may take to run after the round's changes. After a server error
        // on its connection check (a PROPFIND) the account tries again at the next tick of its
        // 62-second timers, and every failure this round's faults can cause there may cost one
        // tick; after a 503 there it waits 60 s plus up to 240 s more before it takes the
        // server back. A folder whose last seven runs or more failed starts 60 s after it is
        // scheduled. Beyond that it notices a change within seconds (a local one after two,
        // the server's at its next poll five seconds on), and a loaded machine needs some room.
        // A 503 of an earlier round may still hold the account back.
        const bool unavailable = _unavailableAnswers || !_unavailableWait.hasExpired();
        const qint64 runWithinMs = std::max<qint64>(90000 + 65000 * qint64(_failingRequests) + (_unavailableAnswers ? 305000 : 0),
            _unavailableWait.remainingTime());
        if (_unavailableAnswers) {
            _unavailableWait.setRemainingTime(runWithinMs);
        }
        const bool changed = _changes > changesBefore;
        _requests = 0;
        QList<int> marks;
        for (int c = 0; c < _clients.size(); ++c) {
            auto &cl = _clients[c];
            if (!cl.program->running()) {
                cl.program->start();
                log.append(QStringLiteral("round %1 %2 program started (start %3)").arg(_round).arg(sideName(c)).arg(cl.program->starts()));
            }
            // A run under way now may have listed its folder before the last edits: only one
            // that starts from now on counts.
            marks.append(cl.program->runs().size());
            cl.killAfter = killAfter.value(c, -1);
            cl.process = cl.program->process();
        }
        // A run the last one asked for, or a retry, follows within moments.
        constexpr qint64 quietMs = 2500;
        QElapsedTimer since;
        since.start();
        QList<QPair<int, bool>> lastSeen(_clients.size(), {-1, false});
        QList<QElapsedTimer> unchanged(_clients.size());
        QList<bool> gaveUp(_clients.size(), false);
        const auto rests = [&](int c) {
            const auto &program = *_clients.at(c).program;
            if (!program.running() || program.hung()) {
                return true;
            }
            const auto runs = program.runs();
            const QPair<int, bool> seen{int(runs.size()), !runs.isEmpty() && runs.last().finished};
            if (seen != lastSeen.at(c)) {
                lastSeen[c] = seen;
                unchanged[c].start();
            }
            if (program.busy()) {
                return false;
            }
            const bool ran = runs.size() > marks.at(c);
            if (ran) {
                if (unchanged.at(c).elapsed() <= quietMs) {
                    return false;
                }
                // A run that asked for another (at once, or ten seconds on after it ended
                // at its discovery) is followed by it, up to four in a row.
                const auto endings = program.endings();
                return endings.isEmpty() || !endings.last().followUp || runs.size() - marks.at(c) >= 4;
            }
            if (!changed) {
                return since.elapsed() > noticeMs;
            }
            gaveUp[c] = since.elapsed() > runWithinMs;
            return gaveUp.at(c);
        };
        const bool rested = AgitationProgram::Program::waitFor([&] {
            bool all = true;
            for (int c = 0; c < _clients.size(); ++c) {
                all = rests(c) && all;
            }
            return all;
        }, 180000 + int(runWithinMs));
        // Edits planned for this round that are still queued happen now.
        QCoreApplication::processEvents();
        _duringRun.clear();
        for (int c = 0; cloudFiles() && c < _clients.size(); ++c) {
            finishReads(c);
        }
        for (int c = 0; c < _clients.size(); ++c) {
            auto &cl = _clients[c];
            auto &program = *cl.program;
            const bool wantedKill = cl.killAfter > 0 && _requests >= cl.killAfter;
            cl.process = nullptr;
            cl.killAfter = -1;
            const auto runs = program.runs();
            QStringList items;
            for (int r = marks.at(c); r < runs.size(); ++r) {
                items += runs.at(r).items;
            }
            const QString end = program.running() ? QStringLiteral("at rest") : wantedKill ? QStringLiteral("killed") : QStringLiteral("ended");
            log.append(QStringLiteral("round %1 %2 program: %3 runs, %4 items, %5 (%6 requests)")
                           .arg(_round)
                           .arg(sideName(c))
                           .arg(runs.size() - marks.at(c))
                           .arg(items.size())
                           .arg(end)
                           .arg(_requests));
            if (program.hung()) {
                failures += QStringLiteral("the %1 program did not end within 20 s of its SIGKILL (round %2); its threads wait in the kernel:\n%3\n")
                                .arg(sideName(c))
                                .arg(_round)
                                .arg(program.waits());
            } else if (gaveUp.at(c) && program.running()) {
                failures += QStringLiteral("the %1 program did not run within %2 s of the changes of round %3 (%4 requests may fail on "
                                           "this round's faults, each costing its connection check at most one 62-second wait%5); its logs are "
                                           "in %6; its log ends:\n%7\n")
                                .arg(sideName(c))
                                .arg(runWithinMs / 1000)
                                .arg(_round)
                                .arg(_failingRequests)
                                .arg(unavailable ? QStringLiteral(", and a 503 one of at most 300 s") : QString())
                                .arg(program.keepLogs(), program.tail());
            } else if (!rested && program.running()) {
                failures += QStringLiteral("the %1 program did not come to rest within three minutes (round %2); its logs are in %3; its log ends:\n%4\n")
                                .arg(sideName(c))
                                .arg(_round)
                                .arg(program.keepLogs(), program.tail());
            } else if (!program.running() && !wantedKill) {
                failures += QStringLiteral("the %1 program ended by itself in round %2; its log ends:\n%3\n").arg(sideName(c)).arg(_round).arg(program.tail());
            }
        }
    }

    struct ProgramPass
    {
        bool clean = false;
        QStringList items;
        QString summary;
    };

    // The program ended with --quit and started again, failed items forgotten (as the
    // menu's "Sync now" does): its first run and the runs it asks for right after it.
    ProgramPass programPass(int c)
    {
        auto &program = *_clients[c].program;
        if (!program.quit()) {
            log.append(QStringLiteral("settling: the %1 program did not end after --quit and was killed").arg(sideName(c)));
        }
        const QString notForgotten = program.forgetFailedItems();
        if (!notForgotten.isEmpty()) {
            failures += QStringLiteral("the %1 program's failed items could not be forgotten before settling: %2\n").arg(sideName(c), notForgotten);
            return ProgramPass();
        }
        const int before = program.runs().size();
        program.start();
        const auto done = [&] {
            if (!program.running()) {
                return true;
            }
            const auto runs = program.runs();
            const auto endings = program.endings();
            const int count = int(runs.size()) - before;
            if (count < 1 || program.busy() || endings.size() < count) {
                return false;
            }
            return !endings.last().followUp || count >= 4;
        };
        ProgramPass pass;
        const bool ended = AgitationProgram::Program::waitFor(done, 180000);
        const auto runs = program.runs();
        const auto endings = program.endings();
        for (int r = before; r < runs.size(); ++r) {
            pass.items += runs.at(r).items;
        }
        if (!program.running()) {
            failures += QStringLiteral("the %1 program ended by itself while settling; its log ends:\n%2\n").arg(sideName(c), program.tail());
            return pass;
        }
        if (!ended) {
            failures += QStringLiteral("the %1 program did not come to rest within three minutes while settling; its logs are in %2; its log ends:\n%3\n")
                            .arg(sideName(c), program.keepLogs(), program.tail());
            return pass;
        }
        pass.clean = !endings.isEmpty() && endings.last().ok && !endings.last().followUp;
        pass.summary = QStringLiteral("%1: %2 runs, the last %3%4; items:\n  %5")
                           .arg(sideName(c))
                           .arg(runs.size() - before)
                           .arg(endings.isEmpty() || !endings.last().ok ? QStringLiteral("with errors") : QStringLiteral("without errors"))
                           .arg(!endings.isEmpty() && endings.last().followUp ? QStringLiteral(", asking for another") : QString())
                           .arg(pass.items.join(QStringLiteral("\n  ")));
        log.append(QStringLiteral("settling: ") + pass.summary);
        return pass;
    }

    // Passes of the programs until one succeeds with every side agreeing; then one more
    // start of each must find nothing to do.
    void settlePrograms()
    {
        constexpr int passes = 6;
        for (int attempt = 1; attempt <= passes; ++attempt) {
            bool clean = true;
            QStringList said;
            for (int c = 0; c < _clients.size(); ++c) {
                const ProgramPass pass = programPass(c);
                if (!failures.isEmpty()) {
                    return;
                }
                clean = clean && pass.clean;
                said.append(pass.summary);
            }
            listThroughMount();
            if (clean && differences().isEmpty()) {
                for (int c = 0; c < _clients.size(); ++c) {
                    const ProgramPass pass = programPass(c);
                    if (!failures.isEmpty()) {
                        return;
                    }
                    if (!pass.items.isEmpty()) {
                        failures += QStringLiteral("a run after the trees settled still changed something:\n%1\nthe program's logs are in %2\n")
                                        .arg(pass.summary, _clients.at(c).program->keepLogs());
                    }
                }
                return;
            }
            if (attempt == passes) {
                QStringList logs;
                for (const auto &cl : std::as_const(_clients)) {
                    logs.append(cl.program->keepLogs());
                }
                failures += QStringLiteral("the runs did not settle; the last pass said:\n%1\nand the trees differ:\n%2\nthe programs' logs are in %3\n%4")
                                .arg(said.join(QLatin1Char('\n')), differences(), logs.join(QStringLiteral(", ")), placeholderStates());
            }
        }
    }

    // In the Cloud Files mode a folder's entries come when it is first listed: before the
    // trees are compared, every folder is listed through the mount, as a user who looks
    // at the whole tree does (another program does it; this thread serves the program).
    void listThroughMount()
    {
        for (int c = 0; cloudFiles() && c < _clients.size(); ++c) {
            QProcess find;
            // (The trash at the top of the mount is no part of the folder.)
            find.start(QStringLiteral("find"), {client(c).local.chopped(1), QStringLiteral("-name"), QStringLiteral(".Trash-*"), QStringLiteral("-prune"),
                                                   QStringLiteral("-o"), QStringLiteral("-print")});
            const bool ended = AgitationProgram::Program::waitFor([&find] { return find.state() == QProcess::NotRunning; }, 120000);
            if (!ended) {
                find.kill();
                find.waitForFinished(10000);
                failures += QStringLiteral("listing the %1 folder through the mount did not end within two minutes\n").arg(sideName(c));
            } else if (find.exitCode() != 0) {
                log.append(QStringLiteral("settling: listing the %1 folder through the mount failed: %2")
                               .arg(sideName(c), QString::fromUtf8(find.readAllStandardError()).trimmed()));
            }
        }
    }

    // In the Cloud Files mode, the state the folders of each client hold as placeholders.
    QString placeholderStates() const
    {
        if (!cloudFiles()) {
            return QString();
        }
        QString said;
        for (int c = 0; c < _clients.size(); ++c) {
            said += QStringLiteral("the %1 folders' placeholder states:\n").arg(sideName(c));
            QDirIterator it(disk(c), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                char state[128];
                const ssize_t n = ::lgetxattr(QFile::encodeName(path).constData(), "user.halvik.cf.state", state, sizeof state - 1);
                said += QStringLiteral("  \"%1\": %2\n").arg(path.mid(disk(c).size()), n > 0 ? QString::fromLatin1(state, int(n)) : QStringLiteral("none"));
            }
        }
        return said;
    }

    // Time passes before the trees settle. A file whose time could not be set after it was
    // written (a driver moved it away meanwhile) carries the real time of its writing, and
    // a client leaves a file changed within the last two seconds (or a little ahead of its
    // clock) for a later run: the settling runs, all within those seconds, would never take it.
    void waitForLocalFilesToRest()
    {
        qint64 newest = 0;
        for (const auto &cl : std::as_const(_clients)) {
            QDirIterator it(cl.local, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                if (!it.fileName().startsWith(QLatin1String(".sync_"))) { // the journal: written by every run
                    newest = std::max(newest, it.fileInfo().lastModified().toMSecsSinceEpoch());
                }
            }
        }
        const qint64 restingFrom = newest + 2500;
        if (restingFrom <= QDateTime::currentMSecsSinceEpoch()) {
            return;
        }
        log.append(QStringLiteral("settling: waiting for a file written just now to rest"));
        QTest::qWait(int(std::min<qint64>(restingFrom - QDateTime::currentMSecsSinceEpoch(), 15000)));
    }

    // Clean runs, one client after the other, until a pass of all of them succeeds with
    // nothing left to do and every side agrees.
    void settle()
    {
        _round = 0;
        if (_programClient) {
            settlePrograms();
            return;
        }
        waitForLocalFilesToRest();
        const int passes = twoClients() ? 8 : 6;
        for (int attempt = 1; attempt <= passes; ++attempt) {
            // Time passes before each pass: a lock whose holder was killed before it learnt
            // the token runs out on the server. (A killed driver's lock request may reach the
            // server only after the round, in the first pass.)
            _e2eClockAheadMs += e2eLockLifetimeMs;
            QList<QByteArray> outs;
            bool clean = true;
            for (int c = 0; c < _clients.size(); ++c) {
                QList<QByteArray> out;
                const int code = runDrivers({}, true, {c}, &out).value(0, -1);
                if (!failures.isEmpty()) {
                    return;
                }
                clean = clean && code == 0 && !out.value(0).contains("another sync is needed");
                outs += out;
            }
            if (clean && differences().isEmpty()) {
                // One more run of each must find nothing to do.
                for (int c = 0; c < _clients.size(); ++c) {
                    QList<QByteArray> out;
                    runDrivers({}, true, {c}, &out);
                    // (Conflict copies that stay here are reported again in every run.)
                    if (!out.value(0).contains("downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0,")) {
                        failures += QStringLiteral("a run after the trees settled still changed something:\n%1\n").arg(QString::fromUtf8(out.value(0)));
                    }
                }
                return;
            }
            if (attempt == passes) {
                QString said;
                for (const auto &out : std::as_const(outs)) {
                    said += QString::fromUtf8(out);
                }
                failures += QStringLiteral("the runs did not settle; the last pass said:\n%1\nand the trees differ:\n%2\n").arg(said, differences());
            }
        }
    }

    // A local folder that the server removed stays here when it holds nothing but
    // conflict copies.
    static bool keptForConflictCopies(const Tree &everything, const QString &folder)
    {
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
    }

    // How a client's tree differs from another tree; "other" names that tree. Placeholders
    // stand for any file. Only paths that include() accepts are compared.
    static void compare(const Tree &local, const Tree &everything, const Tree &other, const QString &otherName,
        const std::function<bool(const QString &)> &include, const QString &prefix, QStringList &problems,
        const Tree *otherEverything = nullptr)
    {
        for (auto it = local.cbegin(); it != local.cend(); ++it) {
            if (!include(it.key())) {
                continue;
            }
            if (!other.contains(it.key())) {
                if (it.value().isNull() && keptForConflictCopies(everything, it.key())) {
                    continue;
                }
                problems << QStringLiteral("%1only local: \"%2\"").arg(prefix, it.key());
            } else if (other.value(it.key()).isNull() != it.value().isNull()) {
                problems << QStringLiteral("%1a file on one side, a folder on the other: \"%2\"").arg(prefix, it.key());
            } else if (it.value() != placeholderMarker && other.value(it.key()) != placeholderMarker && other.value(it.key()) != it.value()) {
                problems << QStringLiteral("%1contents differ: \"%2\" (local %3, %4 %5)")
                                .arg(prefix, it.key(), QString::fromLatin1(hashOf(it.value())), otherName,
                                    QString::fromLatin1(hashOf(other.value(it.key()))));
            }
        }
        for (auto it = other.cbegin(); it != other.cend(); ++it) {
            if (include(it.key()) && !local.contains(it.key())) {
                if (otherEverything && it.value().isNull() && keptForConflictCopies(*otherEverything, it.key())) {
                    continue; // the other client keeps it for its conflict copies
                }
                problems << QStringLiteral("%1only on the %2: \"%3\"").arg(prefix, otherName, it.key());
            }
        }
    }

    QString differences() const
    {
        QStringList problems;
        const Tree server = listing(serverSide);
        // The server holds the encrypted folders' content as ciphertext under other names:
        // the clients are compared with each other there.
        const auto outsideSecret = [this](const QString &path) { return !insideEncryptedFolder(path); };
        const auto insideSecret = [this](const QString &path) { return insideEncryptedFolder(path); };
        for (int c = 0; c < _clients.size(); ++c) {
            const Tree local = listing(c);
            const Tree everything = listing(c, true);
            const QString prefix = twoClients() ? sideName(c) + QStringLiteral(": ") : QString();
            compare(local, everything, server, QStringLiteral("server"), outsideSecret, prefix, problems);
            if (withSecret() && c > 0) {
                const Tree firstEverything = listing(0, true);
                compare(local, everything, listing(0), QStringLiteral("first client"), insideSecret, prefix, problems, &firstEverything);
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
        // Everything that exists anywhere: the trees, the conflict copies and the trash.
        QHash<QByteArray, QString> found;
        for (int c = 0; c < _clients.size(); ++c) {
            const Tree local = listing(c, true);
            for (auto it = local.cbegin(); it != local.cend(); ++it) {
                if (it.key().startsWith(QLatin1Char('.')) || it.key().contains(QLatin1String("/."))) {
                    continue; // the journal and temporary files of transfers
                }
                if (it.key().section(QLatin1Char('/'), -1).compare(QLatin1String("desktop.ini"), Qt::CaseInsensitive) == 0) {
                    continue; // the program's own, never synced
                }
                if (!it.value().isEmpty() && it.value() != placeholderMarker) {
                    found.insert(hashOf(it.value()), QStringLiteral("%1 \"%2\"").arg(sideName(c), it.key()));
                    if (!_written.contains(hashOf(it.value()))) {
                        failures += QStringLiteral("%1 \"%2\" holds a content nobody wrote (%3 bytes)\n").arg(sideName(c), it.key()).arg(it.value().size());
                    }
                }
            }
            QDirIterator trash(client(c).trash, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (trash.hasNext()) {
                QFile f(trash.next());
                if (f.open(QIODevice::ReadOnly)) {
                    found.insert(hashOf(f.readAll()), QStringLiteral("trash"));
                }
            }
        }
        const Tree server = listing(serverSide);
        for (auto it = server.cbegin(); it != server.cend(); ++it) {
            if (insideEncryptedFolder(it.key())) {
                // Only ciphertext under names that tell nothing.
                if (!it.value().isEmpty() && _written.contains(hashOf(it.value()))) {
                    failures += QStringLiteral("server \"%1\" holds a clear content in an encrypted folder\n").arg(it.key());
                }
                if (!QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(it.key().section(QLatin1Char('/'), -1)).hasMatch()) {
                    failures += QStringLiteral("server \"%1\" shows a clear name in an encrypted folder\n").arg(it.key());
                }
                continue;
            }
            if (!it.value().isEmpty()) {
                found.insert(hashOf(it.value()), QStringLiteral("server \"%1\"").arg(it.key()));
                if (!_written.contains(hashOf(it.value()))) {
                    failures += QStringLiteral("server \"%1\" holds a content nobody wrote (%2 bytes)\n").arg(it.key()).arg(it.value().size());
                }
            }
        }
        for (auto it = _written.cbegin(); it != _written.cend(); ++it) {
            if (!_superseded.contains(it.key()) && !found.contains(it.key())) {
                failures += QStringLiteral("lost: %1\n").arg(it.value());
            }
        }
    }

    quint64 _seed;
    ModeInfo _mode;
    std::mt19937_64 _rng;
    QTemporaryDir _dir;
    QList<Client> _clients;
    QString _identity; // the folder of the end-to-end identity, e2e mode only
    DevServer::ServerModel _model;
    DevServer::Server _server{&_model};
    DevServer::HttpServer _http{&_server};
    std::unique_ptr<DevServer::EndToEndEncryptionApi> _e2eApi;
    static constexpr qint64 e2eLockLifetimeMs = 10 * 60 * 1000;
    qint64 _e2eClockAheadMs = 0; // how far the encryption API's clock runs ahead of the real one
    qint64 _nextMtime = 0;
    bool _verbose = qEnvironmentVariableIntValue("HALVIK_AGITATE_VERBOSE") != 0;
    QString _driverLogs = qEnvironmentVariable("HALVIK_AGITATE_DRIVER_LOGS"); // a folder for every run's whole output
    bool _programClient = qEnvironmentVariable("HALVIK_AGITATE_CLIENT") == QLatin1String("program");
    bool _crash = qEnvironmentVariableIntValue("HALVIK_AGITATE_CRASH") != 0 && !_programClient;
    int _mounts = 0;
    int _attempt = ++s_attempts; // this process's how-many-th agitation
    static inline int s_attempts = 0;
    int _driverRuns = 0;
    int _round = 0;
    int _changes = 0; // the changes made so far (those refused not counted)
    int _failingRequests = 0; // how many PROPFINDs the round's faults can fail
    bool _unavailableAnswers = false; // whether one of them answers 503
    QDeadlineTimer _unavailableWait{0}; // until when a 503 of a round may hold the program back
    int _versions = 0;
    QHash<QByteArray, QString> _written; // hash -> which version it is
    QSet<QByteArray> _superseded; // overwritten or deleted by the side that held them
    int _requests = 0;
    QList<DuringRunEdit> _duringRun;
};

// The seeds CI runs in each mode other than plain: one or two that reach the mode's
// own paths (batches, placeholders and pins, the encrypted folder, two clients at once).
const QList<QPair<QString, quint64>> ciModeSeeds = {
    {QStringLiteral("bulk"), 1},
    {QStringLiteral("vfs"), 1},
    {QStringLiteral("e2e"), 1},
    {QStringLiteral("two"), 1},
};

// Seeds of longer runs that once did not settle, with their rounds: a run still changing
// something after the trees had settled (a DELETE of a path already gone, every run again),
// a failed download never tried again, an upload into a folder the server no longer had;
// and seeds of longer runs that once lost a file.
struct UnsettledSeed
{
    QString mode;
    quint64 seed;
    int rounds;
};
// Seeds whose crashes once lost a version or left the runs unsettled, run on the crash file
// system only.
const QList<UnsettledSeed> crashSeedsOnceFailing = {
    // A file made online only, removed as seen: the crash file system answers ESTALE on the
    // removed file's descriptor, the removal was taken for a write, the file was gone and
    // its record stayed, and the next run deleted it on the server.
    {QStringLiteral("vfs"), 102, 8},
    // Placeholders whose name a crash kept but not their byte: kept as the user's files.
    {QStringLiteral("vfs"), 202, 8},
    // A user's edit the file system crashed at, never durable, was counted as a version lost
    // (at some timings only).
    {QStringLiteral("plain"), 213, 8},
    // A download whose name a crash kept but not its bytes became an empty conflict copy; the
    // complete download of the same time, in conflict later, found the copy's name taken.
    {QStringLiteral("bulk"), 232, 8},
    // A run on a disk that failed under it hung for good in Qt's move to the trash.
    {QStringLiteral("bulk"), 1028, 8},
    {QStringLiteral("vfs"), 1087, 8},
    // The same where the disk failed after the trash was seen to take a file.
    {QStringLiteral("e2e"), 1085, 8},
    // A local move the journal recorded before it was on the disk: after the crash the record
    // named a file the disk did not hold.
    {QStringLiteral("bulk"), 1170, 8},
    // A placeholder given its file's new time, and a crash that kept the time of the one but
    // not of the other: the user's move of the placeholder was taken for a deletion of its
    // file on the server.
    {QStringLiteral("vfs"), 1107, 8},
    // A placeholder moved during a run out of a folder not yet looked at: the crash file system
    // gave that folder no new status change time, and the run took the placeholder for deleted.
    {QStringLiteral("vfs"), 1274, 8},
    // A placeholder without record in a folder the server deleted, kept here for a conflict
    // copy: removed at its name without the suffix, and the runs never settled.
    {QStringLiteral("vfs"), 1037, 8},
    // A placeholder whose record a crash took, in a folder whose ETag the journal kept: wiped
    // as a stray one without the server being asked, its file never came back.
    {QStringLiteral("vfs"), 3500, 8},
    // The user's truncation of a file, struck by the crash: refused with EIO, it could still
    // survive the crash, and the content it gave up was counted as lost.
    {QStringLiteral("vfs"), 15810, 8},
    // A folder moved onto the name of a recorded folder that a failed run had left in the
    // journal (it was moved into a folder the server deleted): taken for it, both folders'
    // files were deleted on the server.
    {QStringLiteral("vfs"), 15742, 8},
    // A placeholder's record took its file's newer server version in a commit before the
    // placeholder was deleted during the run; the crash struck the run's last commit, which
    // was to correct it, and the next run deleted that version on the server.
    {QStringLiteral("vfs"), 22043, 8},
};

const QList<UnsettledSeed> seedsOnceUnsettled = {{QStringLiteral("plain"), 5000, 12}, {QStringLiteral("plain"), 5075, 12},
    {QStringLiteral("plain"), 108, 12}, {QStringLiteral("plain"), 332, 12},
    // A folder the server deleted, kept here for a conflict copy in it, did not come back on
    // the server with the folder below it that held a change made here.
    {QStringLiteral("plain"), 258, 12},
    // A placeholder's move refused by the server left it expecting one byte on download.
    {QStringLiteral("vfs"), 104, 12},
    // A placeholder renamed onto a name the server had just given a new file: the file it
    // stood for was deleted on the server.
    {QStringLiteral("vfs"), 127, 12},
    // A folder made online only while the server moved it kept its files' records, and the
    // next run deleted the files on the server.
    {QStringLiteral("vfs"), 126, 12},
    // A placeholder carried along by its folder's move here, whose file the server changed,
    // kept its old time: moved again, it was taken for deleted and its file deleted there.
    {QStringLiteral("vfs"), 19, 12},
    // A placeholder moved out of a folder the server moved: its file was deleted there.
    {QStringLiteral("vfs"), 49, 12},
    // Folders moved into each other on both sides: the placeholders below the one moved here
    // were deleted on the server.
    {QStringLiteral("vfs"), 155, 12},
    // Runs after the trees settled that still changed something in folders kept online only or
    // in full: a file found the same on both sides, a new server file in a folder moved here,
    // an edit of a file made online only.
    {QStringLiteral("vfs"), 29, 12}, {QStringLiteral("vfs"), 39, 12}, {QStringLiteral("vfs"), 73, 12},
    // A placeholder moved here onto the name of a file deleted here (its deletion not yet
    // synced): the file the placeholder stood for was deleted on the server.
    {QStringLiteral("vfs"), 216, 12},
    // A run killed while it wrote a placeholder left an empty file at its name, kept from then
    // on as the user's own: the server's file never got its placeholder.
    {QStringLiteral("vfs"), 166, 12},
    // A folder moved here inside a folder the server moved left a second record of a placeholder
    // in it; moved on here, the placeholder's file was deleted on the server.
    {QStringLiteral("vfs"), 375, 12},
    // A run killed after a file was made online only, before its journal was committed: the
    // placeholder, moved before the next run, was wiped and the file deleted on the server.
    {QStringLiteral("vfs"), 202, 12},
    // A folder moved here into a folder the server moved, looked at before that move was known:
    // removed here as well as moved there, it was deleted on the server by the next run.
    {QStringLiteral("vfs"), 422, 12},
    // A folder moved here gave its files the pin they inherited at the old place from a folder
    // above: the next run made its files in full online only, or a placeholder in it full.
    {QStringLiteral("vfs"), 599, 12}, {QStringLiteral("vfs"), 590, 12},
    // Placeholders whose files were deleted on the server: a folder of them moved here onto the
    // name of a folder the server moved there; one moved out of a folder the server moved, its
    // removal refused before that move was known; one moved into a folder the server failed to
    // list; one moved out of a folder the server moved, leaving a second record behind.
    {QStringLiteral("vfs"), 270, 12}, {QStringLiteral("vfs"), 276, 12}, {QStringLiteral("vfs"), 285, 12},
    {QStringLiteral("vfs"), 344, 12}, {QStringLiteral("vfs"), 346, 12},
    // A folder moved here into a folder the server deleted stayed on the server at its old place,
    // below a folder moved here in the same run: the folders above took the server's ETags under
    // their new names, and it never came back here.
    {QStringLiteral("two"), 4, 12},
    // A file the server moved out of its place in a folder it renamed, another file put at its
    // old name: the move was taken for sure beside the download of the other file, which
    // replaced the file here first; the next run sent the other content over the moved file.
    {QStringLiteral("two"), 451, 12},
    // A folder moved here into a new folder the server refused to make, out of a folder moved
    // here in the same run: its record went with the moved folder's old records, and it stayed
    // on the server alone below that folder.
    {QStringLiteral("plain"), 940, 12},
    // A folder of placeholders moved here whose old place the server had just moved away: the
    // folder went up as a new one and its placeholders went, and a later run took the old place
    // for deleted here and deleted it there, with the files they stood for.
    {QStringLiteral("vfs"), 473, 12},
    // A folder moved here took, with the move, the server's new ETag for a folder inside it
    // whose new file was still coming down; the run was killed then, and the file never came.
    {QStringLiteral("bulk"), 272, 12},
    // An unresolved conflict copy, done at once, ahead of a small new file held back for the
    // batch: the run ended while the batch was prepared, and the file never went up.
    {QStringLiteral("bulk"), 445, 12},
    // A changed file in a folder moved here waited for the batch, which failed it after the
    // folder's end had dropped its record and recorded the folder's ETag: every later run sent
    // it as new, was refused it, and never listed the folder again.
    {QStringLiteral("bulk"), 541, 12},
    // A placeholder moved during a run out of a folder not yet looked at into one looked at
    // already: taken for deleted, its file was deleted on the server.
    {QStringLiteral("vfs"), 619, 12},
    // A placeholder moved here into a folder the server deleted, out of a folder deleted here:
    // the placeholder's file stayed at its old place there, and the folders above it, deleted
    // here, were removed on the server with it.
    {QStringLiteral("vfs"), 729, 12},
    // A placeholder moved away while another file took its name here: the move was refused as
    // that of a file replaced here, and the server's file under the placeholder was lost.
    {QStringLiteral("vfs"), 59, 12},
    // A folder of placeholders the server moved, during a run, into a folder deleted here: the
    // move was found below the deleted folder, which was still removed on the server with it.
    {QStringLiteral("vfs"), 186, 12},
    // A placeholder a killed run made without its record, in a folder then pinned to stay here
    // in full: recorded as a placeholder only, it was downloaded by a run after the trees settled.
    {QStringLiteral("vfs"), 77, 12},
    // A folder of placeholders moved here onto the name of a folder the server had moved away (a
    // killed run had moved it here unrecorded): a placeholder met the record of a file of the
    // old folder and was removed here, and its file was deleted on the server.
    {QStringLiteral("vfs"), 800, 12},
    // A placeholder moved here onto the name of a placeholder deleted here (its deletion not yet
    // synced), out of a folder moved here: taken for the deleted one, its file was deleted there.
    // Also, on two cores: a folder of placeholders moved again in a run's first milliseconds, out
    // of a folder not yet listed, had change times older than the run's start (file times lag the
    // precise clock by up to a tick): seen nowhere, it was deleted on the server with its files.
    {QStringLiteral("vfs"), 824, 12},
    // A file in full moved in the same round as its folder was made online only: the run that
    // carried the move left it in full, and a run after the trees settled made it a placeholder.
    {QStringLiteral("vfs"), 7207, 12},
    // A folder renamed here inside a folder the server renamed, its MOVE refused: it was not
    // put back (its old parent was gone here), and a later deletion here took its placeholder's
    // file on the server.
    {QStringLiteral("vfs"), 8102, 12},
    // A folder of placeholders moved here into a folder the server deleted, the folder above its
    // old place deleted here in the same round: that deletion took the files it stood for along.
    {QStringLiteral("vfs"), 9218, 12},
    // A file written here through a handle opened before a download of the server's change
    // replaced it, after the download's last look at it: the replace took the change away.
    {QStringLiteral("plain"), 9404, 12},
    // A folder of placeholders moved here out of a folder deleted here, its MOVE refused and
    // skipped the next run for that error: the deletion of the folder it left went to the server
    // and took the files the placeholders stood for along.
    {QStringLiteral("vfs"), 12100, 12},
    // A folder deleted here inside a folder renamed here, its removal held back for a folder
    // changed during the run: it lost its records with the renamed folder's old ones, and
    // stayed on the server, never looked at again.
    {QStringLiteral("bulk"), 16009, 12},
    // A file moved here onto the name of a placeholder that its folder's move took away: the
    // file's upload overwrote the server's file before the placeholder's move took it along.
    {QStringLiteral("vfs"), 16113, 12},
    // A placeholder renamed during a run in a folder the server moved was wiped as a stray one,
    // and the next run deleted its file on the server (about one run in two).
    {QStringLiteral("vfs"), 16173, 12},
    // A new server file in a folder below one kept in full and moved here, the move not yet gone
    // up: it came as a placeholder, and the next run brought it in full.
    {QStringLiteral("vfs"), 16116, 12},
    // A file of the user's moved onto the name of a placeholder deleted here, in a folder the
    // server deleted: taken for a conflict with a file gone from the server, it kept the folder's
    // removal from ending, run after run.
    {QStringLiteral("vfs"), 16187, 12},
    // A folder moved here into one the server deleted while the server moved folders below it:
    // the folders made for the server's kept its ETag without their placeholders, for good.
    {QStringLiteral("vfs"), 41221, 12},
    // A placeholder deleted during the run that took in its file's edit on the server: the
    // next run deleted the edit there.
    {QStringLiteral("vfs"), 41204, 12},
    // A placeholder moved here out of a folder the server moved, beside a record left at the
    // folder's old name by a move stopped halfway: the move was given up, the leftover kept on
    // the server in its stead, and the placeholder's file deleted there.
    {QStringLiteral("vfs"), 16423, 12},
    // A placeholder moved here into a folder new here (moved within a folder the server deleted):
    // the new folder went to the trash as a whole, and the placeholder's old place, taken for
    // deleted here, was deleted on the server with its file (9016 under some timings only).
    {QStringLiteral("vfs"), 9077, 12}, {QStringLiteral("vfs"), 9016, 12},
    // A placeholder deleted, then brought back by a run for the server's edit and deleted again
    // during that run: this test took the second one for the first (moved with its folder), so
    // for the version before the edit, and counted the edit, deleted as asked, as lost.
    {QStringLiteral("vfs"), 16833, 12},
    // A placeholder renamed in a folder renamed here whose move the server failed: the folder
    // went back under its old name, the placeholder still standing for its file, and its deletion
    // deleted that file there, as asked. This test had lost track of it and counted it as lost.
    {QStringLiteral("vfs"), 42262, 12},
    // A folder renamed here inside a folder the server moved, a file in it changed there: its
    // record at its old name, carried along by the server's move, was left behind, and every
    // later run sent a DELETE for it.
    {QStringLiteral("vfs"), 42121, 12},
    // A placeholder in a folder deleted here, the folder above it just pinned to stay here in
    // full: the folder came back for the server's change to the file, the file as a placeholder,
    // and the next run downloaded it (on two cores).
    {QStringLiteral("vfs"), 16928, 12},
    // A placeholder moved during the run onto the name where the server moved another file: the
    // new placeholder replaced it, and its own file was deleted on the server two runs later.
    {QStringLiteral("vfs"), 19643, 12},
    // A folder made here, never uploaded, on whose name the server moved a folder: its MKCOL
    // found that folder (405), it was recorded with the server's ETag and never listed.
    {QStringLiteral("vfs"), 10574, 12},
    // A folder moved twice on one client, the second time during its listing: skipped as "not
    // accessible, permission denied".
    {QStringLiteral("two"), 13334, 12},
    // A folder the server moved, taken away here with the folder above it during the run, before
    // its listing at its new place: skipped, the folders above that place kept their new ETags
    // and it never came here (one run in twenty or so).
    {QStringLiteral("two"), 92033, 8},
    // A placeholder deleted or moved away during a run that recorded it at its new place (its
    // move, here or on the server, with the server's newer version), the look-up of the file
    // failed: the next run deleted the file on the server (18257 on two cores).
    {QStringLiteral("vfs"), 18257, 12}, {QStringLiteral("vfs"), 9167, 12},
    // A placeholder's file downloaded by a run killed before it recorded that, in a folder the
    // server deleted: unknown to the folder's removal, it kept the folder run after run.
    {QStringLiteral("vfs"), 9172, 12},
    // A placeholder moved during the run, out of a folder looked at already, into a folder the
    // server deleted: it went to the trash, its record stayed at its old place, and the next run
    // deleted its file on the server.
    {QStringLiteral("vfs"), 4626, 12},
    // The same for a folder of placeholders, listed already when the user moved it during the
    // run into a folder the server deleted: its record and its placeholders' stayed, and the
    // next run deleted their files on the server.
    {QStringLiteral("vfs"), 92011, 8},
    // A folder of placeholders moved during the run onto the name of a folder new on the server,
    // just before the run made that folder here: the mkdir took the moved folder for its own, the
    // journal held two folders of one inode, and the old place's removal waited in every run,
    // each "done", the trees apart for good.
    {QStringLiteral("vfs"), 21484, 12}};

// Seeds of longer runs whose driver once hung: a placeholder deleted during a run had
// its journal record looked up while the driver held the journal, and the wait for the
// lock stopped this thread from answering the driver's requests.
const QList<UnsettledSeed> seedsOnceHung = {{QStringLiteral("vfs"), 304, 12}};

// Seeds of the encrypted folder's mode that once did not settle: a file edited while its
// ciphertext's metadata went up was recorded with the edit's time and size, and the two
// clients kept different contents with nothing left to do; an encrypted folder moved out
// onto the name of a plain folder another device made failed every run.
const QList<UnsettledSeed> encryptedSeedsOnceUnsettled = {{QStringLiteral("e2e"), 182, 12},
    {QStringLiteral("e2e"), 23, 12}, {QStringLiteral("e2e"), 33, 12},
    // Outside the encrypted folder: a file kept on the server, below a folder moved here in the
    // same run, never came (the folders above took the server's ETags under the folder's new
    // name); a folder the server moved into the place of one it moved out was skipped as that
    // move's source, its old place removed here, and never came.
    {QStringLiteral("e2e"), 713, 12}, {QStringLiteral("e2e"), 646, 12},
    // A client killed after its ciphertext went up (the lock it left, lifted, rolled the
    // metadata back): the upload's note, all that told its next runs to send the file again,
    // was dropped by a run that skipped the file, and both clients failed to decrypt it.
    {QStringLiteral("e2e"), 13, 12},
    // A client deleted an encrypted top-level folder the other had just moved on the server:
    // the flag it cleared for the DELETE (by file id) went from the moved folder, and both
    // stored its encrypted names and ciphertext as files.
    {QStringLiteral("e2e"), 5760, 12}};

int roundsFromEnvironment()
{
    return qEnvironmentVariableIsSet("HALVIK_AGITATE_ROUNDS") ? qEnvironmentVariableIntValue("HALVIK_AGITATE_ROUNDS") : 8;
}

void runSeed(const QString &modeName, quint64 seed, int rounds = roundsFromEnvironment())
{
    const auto mode = modeNamed(modeName);
    QVERIFY2(mode, qPrintable(QStringLiteral("unknown mode %1").arg(modeName)));
    const bool program = qEnvironmentVariable("HALVIK_AGITATE_CLIENT") == QLatin1String("program");
    if (program && mode->mode != Mode::Plain && mode->mode != Mode::CloudFiles) {
        QSKIP("the program in the driver's place runs the plain and the Cloud Files mode only");
    }
    if (!program && mode->mode == Mode::CloudFiles) {
        QSKIP("the Cloud Files mode is the program's (--client program)");
    }
    if (mode->mode == Mode::CloudFiles) {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            QSKIP("the Cloud Files mode needs FUSE, and /dev/fuse cannot be opened here");
        }
        ::close(fuse);
    }
    Agitation agitation(seed, *mode);
    agitation.run(rounds);
    if (qEnvironmentVariableIntValue("HALVIK_AGITATE_CRASH") != 0) {
        // The crash points a seed met, counted by scripts/agitate --crash.
        qInfo().noquote() << QStringLiteral("crash points: %1 seed %2, %3 crashes").arg(modeName).arg(seed).arg(agitation.crashes);
    }
    if (agitation.failures.isEmpty() && qEnvironmentVariableIntValue("HALVIK_AGITATE_VERBOSE") != 0) {
        qInfo().noquote() << "seed" << seed << "passed; what happened:\n  " + agitation.log.join(QStringLiteral("\n  "));
    }
    if (!agitation.failures.isEmpty()) {
        const QString again = (mode->mode == Mode::Plain ? QString() : QStringLiteral(" --mode ") + modeName)
            + (program ? QStringLiteral(" --client program") : QString());
        const QString message = QStringLiteral("seed %1 (%2) failed:\n%3\nwhat happened:\n  %4\nrerun it with:\n  scripts/agitate --seed %1%5%6\n")
                                    .arg(seed)
                                    .arg(modeName, agitation.failures, agitation.log.join(QStringLiteral("\n  ")), again,
                                        rounds != 8 ? QStringLiteral(" --rounds %1").arg(rounds) : QString());
        QFAIL(qPrintable(message));
    }
}

bool seedsFromEnvironment()
{
    return qEnvironmentVariableIsSet("HALVIK_AGITATE_SEED") || qEnvironmentVariableIsSet("HALVIK_AGITATE_SEEDS");
}

// The rows of seeds of this test's lists run two at a time, each seed in a child process of
// this test (the run of one seed the environment names): a seed spends most of its time waiting, on
// the delays injected into the server's answers and on its drivers' starts, and two side by
// side keep two cores busy where one left them idle half the time. A row starts its own
// child if it has not started yet and the next row's, then waits for its own.
class SeedChildren
{
public:
    static constexpr int atOnce = 2;
    // How long a row waits for its seed (QTest's own limit for a row is five minutes).
    static constexpr int seedTimeoutMs = 4 * 60 * 1000;

    struct Row
    {
        QString mode;
        quint64 seed;
        int rounds;
        bool operator!=(const Row &other) const { return mode != other.mode || seed != other.seed || rounds != other.rounds; }
    };
    struct Result
    {
        bool passed = false;
        QString output; // what the child reported: its messages and failures
    };

    static SeedChildren &instance()
    {
        static SeedChildren children;
        return children;
    }

    // The rows of the test function about to run, in their order; children of the rows
    // before that still run (rows left out of the run) are stopped.
    void setRows(const QList<Row> &rows)
    {
        for (Child &child : _children) {
            if (child.process) {
                child.process->kill();
                child.process->waitForFinished();
            }
        }
        _children.clear();
        _rows = rows;
        _children.resize(rows.size());
    }

    Result run(const Row &row)
    {
        qsizetype at = 0;
        while (at < _rows.size() && (_rows.at(at) != row || _children.at(at).done)) {
            ++at;
        }
        if (at == _rows.size()) {
            return {false, QStringLiteral("no such row of seeds")};
        }
        for (qsizetype i = at; i < std::min<qsizetype>(at + atOnce, _rows.size()); ++i) {
            start(i);
        }
        Child &child = _children[at];
        Result result;
        if (!child.process->waitForFinished(seedTimeoutMs)) {
            child.process->kill();
            child.process->waitForFinished();
            result.output = QStringLiteral("the seed did not end within %1 minutes\n").arg(seedTimeoutMs / 60000);
        }
        result.passed = child.process->exitStatus() == QProcess::NormalExit && child.process->exitCode() == 0;
        if (child.process->exitStatus() == QProcess::CrashExit) {
            result.output += QStringLiteral("the seed's child process crashed or was killed\n");
        }
        QFile out(child.output->fileName());
        const QStringList lines = out.open(QIODevice::ReadOnly) ? QString::fromUtf8(out.readAll()).split(QLatin1Char('\n')) : QStringList();
        // QTest's report of the one row: its messages, its failure and where it failed.
        bool inFailure = false;
        for (const QString &line : lines) {
            inFailure = line.startsWith(QLatin1String("FAIL!")) || (inFailure && !line.startsWith(QLatin1String("PASS ")) && !line.startsWith(QLatin1String("Totals:")));
            if (inFailure || line.startsWith(QLatin1String("QINFO")) || line.startsWith(QLatin1String("QWARN"))) {
                result.output += line + QLatin1Char('\n');
            }
        }
        child.process.reset();
        child.done = true;
        return result;
    }

private:
    struct Child
    {
        std::unique_ptr<QProcess> process;
        std::unique_ptr<QTemporaryFile> output;
        bool done = false;
    };

    void start(qsizetype i)
    {
        Child &child = _children[i];
        if (child.output) {
            return; // started before
        }
        const Row &row = _rows.at(i);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HALVIK_AGITATE_SEEDS", "HALVIK_AGITATE_FIRST_SEED", "HALVIK_AGITATE_REPEAT"}) {
            env.remove(QLatin1String(name));
        }
        env.insert(QStringLiteral("HALVIK_AGITATE_SEED"), QString::number(row.seed));
        env.insert(QStringLiteral("HALVIK_AGITATE_MODE"), row.mode);
        env.insert(QStringLiteral("HALVIK_AGITATE_ROUNDS"), QString::number(row.rounds));
        // The child's report goes to a file: a pipe not read while another child is waited
        // for would stop a child with a long report.
        child.output = std::make_unique<QTemporaryFile>();
        child.output->open();
        child.process = std::make_unique<QProcess>();
        child.process->setProcessEnvironment(env);
        child.process->setProcessChannelMode(QProcess::MergedChannels);
        child.process->setStandardOutputFile(child.output->fileName());
        child.process->start(QCoreApplication::applicationFilePath(),
            TestUtils::ownArguments({QStringLiteral("randomEditsFaultsAndKillsLoseNothing"), QStringLiteral("-maxwarnings"), QStringLiteral("0")}));
    }

    QList<Row> _rows;
    std::vector<Child> _children;
};

// The seeds of this test's own lists run in children; the environment's seeds and the
// program in the driver's place (one program per user session) run here, one at a time.
bool seedsInChildren()
{
    return !seedsFromEnvironment() && qEnvironmentVariable("HALVIK_AGITATE_CLIENT") != QLatin1String("program");
}

// A seed of a row: in its child (see SeedChildren) or here.
void runRowSeed(const QString &mode, quint64 seed, int rounds)
{
    if (!seedsInChildren()) {
        runSeed(mode, seed, rounds);
        return;
    }
    const auto result = SeedChildren::instance().run({mode, seed, rounds});
    if (!result.output.isEmpty()) {
        std::fputs(qPrintable(result.output), stdout);
        std::fflush(stdout);
    }
    QVERIFY2(result.passed, qPrintable(QStringLiteral("seed %1 (%2) failed in its child process; what it reported is above").arg(seed).arg(mode)));
}

}

class TestSyncUnderAgitation : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase() { SeedChildren::instance().setRows({}); }

    void initTestCase()
    {
        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        QVERIFY2(QFileInfo::exists(driver), qPrintable(driver + QStringLiteral(" is missing (set HALVIK_BINARY_DIR)")));
    }

    // The seeds of the environment in its mode, or the plain seeds CI runs.
    void randomEditsFaultsAndKillsLoseNothing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<quint64>("seed");
        const QString mode = qEnvironmentVariableIsSet("HALVIK_AGITATE_MODE") ? qEnvironmentVariable("HALVIK_AGITATE_MODE") : QStringLiteral("plain");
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
        // A seed whose fault depends on the drivers' timing is run again and again to catch it.
        const int repeat = std::max(1, qEnvironmentVariableIntValue("HALVIK_AGITATE_REPEAT"));
        QList<SeedChildren::Row> rows;
        for (const quint64 seed : std::as_const(seeds)) {
            for (int run = 1; run <= repeat; ++run) {
                const QString again = repeat > 1 ? QStringLiteral(", run %1").arg(run) : QString();
                QTest::newRow(qPrintable(QStringLiteral("%1 seed %2%3").arg(mode).arg(seed).arg(again))) << mode << seed;
                rows.append({mode, seed, roundsFromEnvironment()});
            }
        }
        SeedChildren::instance().setRows(rows);
    }
    void randomEditsFaultsAndKillsLoseNothing()
    {
        QFETCH(QString, mode);
        QFETCH(quint64, seed);
        runRowSeed(mode, seed, roundsFromEnvironment());
    }

    // Every other mode on its CI seeds (none when the environment names seeds).
    void everyModeLosesNothing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<quint64>("seed");
        if (seedsFromEnvironment()) {
            QTest::newRow("seeds of the environment") << QString() << quint64(0);
            return;
        }
        QList<SeedChildren::Row> rows;
        for (const auto &entry : ciModeSeeds) {
            QTest::newRow(qPrintable(QStringLiteral("%1 seed %2").arg(entry.first).arg(entry.second))) << entry.first << entry.second;
            rows.append({entry.first, entry.second, roundsFromEnvironment()});
        }
        SeedChildren::instance().setRows(rows);
    }
    void everyModeLosesNothing()
    {
        QFETCH(QString, mode);
        QFETCH(quint64, seed);
        if (mode.isEmpty()) {
            QSKIP("the environment names the seeds and their mode");
        }
        runRowSeed(mode, seed, roundsFromEnvironment());
    }

    // The seeds that once did not settle, but for the encrypted ones, with their rounds (none
    // when the environment names seeds): the first of three thirds.
    void seedsOnceUnsettledSettle_data() { addSeedRows({{&seedsOnceUnsettled, ""}}, 0); }
    void seedsOnceUnsettledSettle() { runSeedRow(); }
    // The list's second and third of three, each taking every third seed, so that CTest runs
    // the three side by side, each well under two minutes on two cores.
    void moreSeedsOnceUnsettledSettle_data() { addSeedRows({{&seedsOnceUnsettled, ""}}, 1); }
    void moreSeedsOnceUnsettledSettle() { runSeedRowOfAThird(); }
    void lastSeedsOnceUnsettledSettle_data() { addSeedRows({{&seedsOnceUnsettled, ""}}, 2); }
    void lastSeedsOnceUnsettledSettle() { runSeedRowOfAThird(); }

    // The seeds whose crashes once failed (none when the environment names seeds); only where
    // the clients' folders are on the crash file system.
    void crashSeedsLoseNothing_data() { addSeedRows({{&crashSeedsOnceFailing, ", crashed"}}); }
    void crashSeedsLoseNothing()
    {
        if (qEnvironmentVariableIntValue("HALVIK_AGITATE_CRASH") == 0) {
            QSKIP("only on the crash file system (HALVIK_AGITATE_CRASH=1)");
        }
        runSeedRow();
    }

    // The seeds that once hung and the encrypted ones: a second half, so that the two can run
    // side by side.
    void hungAndEncryptedSeedsSettle_data() { addSeedRows({{&seedsOnceHung, ", once hung"}, {&encryptedSeedsOnceUnsettled, ""}}); }
    void hungAndEncryptedSeedsSettle() { runSeedRow(); }

private:
    // The rows of the lists' seeds; of a third of them (every third seed from the first, the
    // second or the third) when third is 0, 1 or 2.
    static void addSeedRows(std::initializer_list<std::pair<const QList<UnsettledSeed> *, const char *>> lists, int third = -1)
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<int>("rounds");
        if (seedsFromEnvironment()) {
            QTest::newRow("seeds of the environment") << QString() << quint64(0) << 0;
            return;
        }
        QList<SeedChildren::Row> rows;
        for (const auto &[seeds, note] : lists) {
            for (qsizetype i = 0; i < seeds->size(); ++i) {
                if (third >= 0 && i % 3 != third) {
                    continue;
                }
                const UnsettledSeed &entry = seeds->at(i);
                const QString name = QStringLiteral("%1 seed %2, %3 rounds%4").arg(entry.mode).arg(entry.seed).arg(entry.rounds).arg(QLatin1String(note));
                QTest::newRow(qPrintable(name)) << entry.mode << entry.seed << entry.rounds;
                rows.append({entry.mode, entry.seed, entry.rounds});
            }
        }
        SeedChildren::instance().setRows(rows);
    }

    // The seeds the environment names run once, in the first third's function.
    void runSeedRowOfAThird()
    {
        if (seedsFromEnvironment()) {
            QSKIP("the seeds of the environment run in seedsOnceUnsettledSettle");
        }
        runSeedRow();
    }

    void runSeedRow()
    {
        QFETCH(QString, mode);
        QFETCH(quint64, seed);
        QFETCH(int, rounds);
        if (seed == 0) {
            QSKIP("the environment names the seeds");
        }
        runRowSeed(mode, seed, rounds);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncUnderAgitation)
#include "test_sync_under_agitation.moc"
