/*
 * A test builds a SyncFixture, changes either side through the server and local helpers, calls
 * sync(), and then looks at differences(), the completed items or the journal rows. The
 * constructor wires model, server, account, journal and engine together; makeEngine() can swap the
 * engine later while the journal and both trees stay as they are. serverPut() and localWrite()
 * draw their file times from one shared counter, so a later write has a later time whichever side
 * it is on. The helpers check their own steps with QTest macros, which on failure leave the
 * helper, not the test function that called it.
 */
#pragma once
// Whole sync runs against the development server: a server tree in memory, a
// local folder in a temporary directory, a real journal on disk and a real
// engine, reached in process or over loopback HTTP. After a run the fixture
// compares both trees and the journal.

#include "testutils/accountfixture.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/creds/httpcredentials.h"
#include "libsync/config/filesystem.h"
#include "libsync/engine/syncengine.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"
#include "lodix/lodix_exclude.h"

#include "devserver/accessmanager.h"
#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <memory>

namespace SyncTest {

// The model and both kinds of credentials take the login from these two constants, so they cannot
// drift apart.
inline const QString user = QStringLiteral("alice");
inline const QString password = QStringLiteral("alice-secret");

// HTTP credentials whose requests go to the in-process server.
class InProcessCredentials : public AccountTest::PromptlessHttpCredentials
{
public:
    // The server is kept as a plain pointer and not deleted here, so it has to outlive the
    // credentials.
    InProcessCredentials(DevServer::Server *server)
        : AccountTest::PromptlessHttpCredentials(SyncTest::user, SyncTest::password)
        , _server(server)
    {
    }
    // Makes a new manager on each call and hands it to the caller; nothing here keeps or deletes
    // it.
    QNetworkAccessManager *createQNAM() const override
    {
        // The in-process transport with the user's Basic credentials on every request.
        auto *manager = new DevServer::AccessManager(_server);
        manager->setBasicAuthorization(SyncTest::user, SyncTest::password);
        return manager;
    }

private:
    DevServer::Server *_server;
};

enum class Transport { InProcess, Http };

// Members are destroyed in reverse order of declaration: the account is released before the HTTP
// server, that before the server it points to, and that before the model. Keep this order when
// adding members.
struct SyncFixture
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    // Stays null with Transport::InProcess.
    std::unique_ptr<DevServer::HttpServer> http;
    QTemporaryDir tempDir;
    QString localPath; // ends with "/"
    FRW::AccountPtr account;
    std::unique_ptr<FRW::SyncJournalDb> journal;
    std::unique_ptr<FRW::SyncEngine> engine;
    // Local modification times are set explicitly and move forward with every write.
    qint64 nextMtime = QDateTime::currentSecsSinceEpoch() - 36000;
    // Both lists hold the results of the latest sync() and are emptied when the next one starts.
    QList<FRW::SyncFileItemPtr> completedItems;
    QStringList syncErrors;

    // The options reach only the first engine; a later makeEngine() uses default ones unless they
    // are passed again.
    explicit SyncFixture(Transport transport = Transport::InProcess, FRW::SyncOptions options = FRW::SyncOptions())
    {
        model.addUser(user, password, QStringLiteral("Alice A."));
        // The synced folder is a subfolder, so the journal file beside it lies outside the tree
        // being synced. The slash at the end matters: local() appends paths directly, and
        // differences() cuts off exactly this many characters.
        localPath = tempDir.path() + QStringLiteral("/local/");
        QDir().mkpath(localPath);
        account = FRW::Account::create();
        account->setId(QStringLiteral("1"));
        account->setDavUser(user);
        if (transport == Transport::Http) {
            http = std::make_unique<DevServer::HttpServer>(&server);
            // Port 0 lets the system pick a free port, so several test programs can run at once.
            // The address is therefore read from baseUrl() only after listening.
            http->listen(QHostAddress::LocalHost, 0);
            account->setUrl(QUrl(QString::fromLatin1(http->baseUrl())));
            account->setCredentials(new AccountTest::PromptlessHttpCredentials(user, password));
        } else {
            account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
            account->setCredentials(new InProcessCredentials(&server));
        }
        // Version and capabilities are copied straight from the server object, so no connection
        // set-up has to run before the first sync. The account gets the inner object stored under
        // the "capabilities" key, not the whole answer.
        account->setServerVersion(server.version());
        account->setCapabilities(server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap());
        journal = std::make_unique<FRW::SyncJournalDb>(tempDir.path() + QStringLiteral("/.sync_test.db"));
        makeEngine(options);
    }

    ~SyncFixture()
    {
        // The engine holds a raw pointer to the journal, so it goes first. Resetting it here also
        // matters because the two result lists are declared after it and would otherwise be
        // destroyed while its signal handlers could still append to them.
        engine.reset();
        journal.reset();
    }

    // Calling this between two syncs acts like a restart of the client: a fresh engine that knows
    // only what the journal has kept.
    void makeEngine(const FRW::SyncOptions &options = FRW::SyncOptions())
    {
        // Without this the new engine would be constructed while the old one still uses the same
        // journal, as the assignment below destroys the old one last.
        engine.reset();
        engine = std::make_unique<FRW::SyncEngine>(account, localPath, options, QStringLiteral("/"), journal.get());
        // The system-wide exclude list, as a sync folder registers it.
        engine->excludedFiles().addExcludeFilePath(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/sync-exclude.lst"));
        engine->excludedFiles().reloadExcludeFiles();
        // With the engine as context too, the connections end together with it, so each new engine
        // has to be connected here again.
        QObject::connect(engine.get(), &FRW::SyncEngine::itemCompleted, engine.get(),
            [this](const FRW::SyncFileItemPtr &item, FRW::ErrorCategory) { completedItems.append(item); });
        QObject::connect(engine.get(), &FRW::SyncEngine::syncError, engine.get(),
            [this](const QString &message, FRW::ErrorCategory) { syncErrors.append(message); });
    }

    // Runs one sync to its end; the result is finished()'s flag.
    bool sync()
    {
        completedItems.clear();
        syncErrors.clear();
        // The spy has to exist before startSync(), because a run may finish before that call
        // returns. In that case wait() would see no further signal and sit out its 60 seconds,
        // hence the isEmpty() test first.
        QSignalSpy finished(engine.get(), &FRW::SyncEngine::finished);
        engine->startSync();
        if (finished.isEmpty() && !finished.wait(60000)) {
            // A timeout returns the same false as a run that finished without success; this
            // warning tells the two apart.
            qWarning() << "sync did not finish";
            return false;
        }
        return finished.first().first().toBool();
    }

    // An item matches by its own path or by its destination, so a moved file can be looked up
    // under either name. The first match in the list wins, and a null pointer means that the
    // latest run completed no such item.
    FRW::SyncFileItemPtr completed(const QString &path) const
    {
        for (const auto &item : completedItems) {
            if (item->_file == path || item->destination() == path) {
                return item;
            }
        }
        return {};
    }

    // Lets the retry delay of the path's error-blacklist entry run out, as if time had passed.
    void expireBlacklistEntry(const QString &path)
    {
        auto entry = journal->errorBlacklistEntry(path);
        QVERIFY2(entry.isValid(), qPrintable(path));
        // Moves the last try back by the whole delay and one second more. With a last try at 1000
        // and a delay of 60 the entry now says 939, so the delay ended at 999.
        entry._lastTryTime -= entry._ignoreDuration + 1;
        QVERIFY(journal->setErrorBlacklistEntry(entry));
    }

    // ---- server side ----
    void serverMkdir(const QString &path) { QVERIFY(model.mkdir(user, path).ok()); }
    void serverPut(const QString &path, const QByteArray &data)
    {
        // The file gets the counter's present value and the next write a value one second later,
        // so even a rewrite of the same size can be told apart by its time.
        const auto r = model.putFile(user, path, data, nextMtime++);
        QVERIFY2(r.ok(), qPrintable(r.message));
    }
    void serverRemove(const QString &path) { QVERIFY(model.remove(user, path).ok()); }
    void serverMove(const QString &from, const QString &to) { QVERIFY(model.move(user, from, to, false).ok()); }
    // The server answers the next `times` requests of a method on a path (the URL's path,
    // "*" at its end for every path below) with this status instead.
    void failRequests(const QByteArray &method, const QString &path, int status, int times = 1)
    {
        // The fault is put into the server object that both transports are built on, so tests use
        // it the same way with either.
        DevServer::Fault fault;
        fault.method = method;
        fault.path = path;
        fault.status = status;
        fault.times = times;
        server.addFault(fault);
    }
    bool serverExists(const QString &path) const { return model.node(user, path) != nullptr; }
    // A missing node gives an empty array, just like an empty file; serverExists() tells them
    // apart.
    QByteArray serverData(const QString &path) const
    {
        const auto *n = model.node(user, path);
        return n ? model.readFile(user, n) : QByteArray();
    }

    // ---- local side ----
    QString local(const QString &path) const { return localPath + path; }
    // mkpath() also creates missing parent folders and succeeds when the folder is already there.
    void localMkdir(const QString &path) { QVERIFY(QDir().mkpath(local(path))); }
    void localWrite(const QString &path, const QByteArray &data)
    {
        QFile f(local(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(data), data.size());
        f.close();
        // The time is set last, because close() may still write buffered data, which would set the
        // file's time to the present.
        QVERIFY(FRW::FileSystem::setModTime(local(path), nextMtime++));
    }
    // A path that does not exist takes the second branch, where QFile::remove() fails and the
    // check with it.
    void localRemove(const QString &path)
    {
        QFileInfo info(local(path));
        if (info.isDir()) {
            QVERIFY(QDir(local(path)).removeRecursively());
        } else {
            QVERIFY(QFile::remove(local(path)));
        }
    }
    // A rename keeps the file's modification time, so unlike localWrite() it does not move
    // nextMtime on.
    void localMove(const QString &from, const QString &to) { QVERIFY(QDir().rename(local(from), local(to))); }
    bool localExists(const QString &path) const { return QFileInfo::exists(local(path)); }
    // A file that cannot be opened reads as empty; use localExists() where the difference matters.
    QByteArray localData(const QString &path) const
    {
        QFile f(local(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    qint64 localMtime(const QString &path) const { return FRW::FileSystem::getModTime(local(path)); }

    // ---- journal ----
    FRW::SyncJournalFileRecord record(const QString &path) const
    {
        FRW::SyncJournalFileRecord rec;
        // A failed lookup gives a default-constructed record, so callers have to check isValid()
        // before using its fields.
        if (!journal->getFileRecord(path, &rec)) {
            return {};
        }
        return rec;
    }
    // Every journal row with what defines it, sorted: for snapshots that a
    // run with nothing to do leaves unchanged.
    QStringList journalRows() const
    {
        QStringList lines;
        const_cast<FRW::SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const FRW::SyncJournalFileRecord &rec) {
            lines << QStringLiteral("row %1 %2 %3 %4 %5")
                         .arg(rec.path())
                         .arg(int(rec._type))
                         .arg(QString::fromUtf8(rec._etag))
                         .arg(rec._modtime)
                         .arg(rec._fileSize);
        });
        lines.sort();
        return lines;
    }

    // Local files that live only on this side: the journal, conflict copies and excluded names.
    static bool localOnly(const QString &relative, const QStringList &extra)
    {
        // Only the last part of the path counts for the prefix: "a/b/.sync_x.db" gives
        // ".sync_x.db", so such a file is recognised at any depth.
        const QString name = relative.section(QLatin1Char('/'), -1);
        if (name.startsWith(QLatin1String(".sync_")) || FRW::Utility::isConflictFile(relative)) {
            return true;
        }
        // A pattern has to cover the whole name: "*.tmp" matches "a/x.tmp" but not "a/x.tmp.bak".
        // One that contains a slash never matches, as the name has none.
        for (const auto &pattern : extra) {
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern)).match(name).hasMatch()) {
                return true;
            }
        }
        return false;
    }

    // Empty when the local tree, the server tree and the journal agree; else what differs.
    QString differences(const QStringList &localOnlyPatterns = {}) const
    {
        // Works in three passes: local entries against the server and the journal, then server
        // entries with no local partner, then journal rows with no local partner. Each finding
        // becomes one line of the result.
        QStringList problems;
        QMap<QString, bool> localEntries; // path -> is a folder
        // Hidden and System bring in dot files and special entries such as broken links, which the
        // listing would otherwise leave out.
        QDirIterator it(localPath, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QString relative = it.filePath().mid(localPath.size());
            bool skip = false;
            // Tests the entry and then its parents, for example "a/b/c.txt", "a/b" and "a", until
            // nothing is left. One local-only folder on the way up excludes everything below it.
            for (QString p = relative; !p.isEmpty(); p = p.section(QLatin1Char('/'), 0, -2)) {
                if (localOnly(p, localOnlyPatterns)) {
                    skip = true;
                    break;
                }
            }
            if (!skip) {
                localEntries.insert(relative, it.fileInfo().isDir());
            }
        }
        QMap<QString, const DevServer::Node *> serverEntries;
        // The type is spelled out as std::function because the lambda has to call itself.
        std::function<void(const DevServer::Node *)> walk = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                serverEntries.insert(child->path, child);
                walk(child);
            }
        };
        // The user's root node is only the starting point and gets no entry, just as the local
        // listing leaves out the sync folder itself.
        walk(model.node(user, QString()));

        for (auto e = localEntries.cbegin(); e != localEntries.cend(); ++e) {
            const auto *n = serverEntries.value(e.key());
            if (!n) {
                problems << QStringLiteral("only local: %1").arg(e.key());
                continue;
            }
            // An entry whose kind differs is not examined further, since comparing content or
            // ETags of a file and a folder would tell nothing.
            if (n->isDir != e.value()) {
                problems << QStringLiteral("type differs: %1").arg(e.key());
                continue;
            }
            FRW::SyncJournalFileRecord record;
            if (!const_cast<FRW::SyncJournalDb *>(journal.get())->getFileRecord(e.key(), &record) || !record.isValid()) {
                problems << QStringLiteral("no journal record: %1").arg(e.key());
                continue;
            }
            // Only file ETags have to match; a folder may carry another one in the journal without
            // being reported.
            if (record._etag != n->etag && !n->isDir) {
                problems << QStringLiteral("journal ETag differs: %1 (%2 / %3)").arg(e.key(), QString::fromUtf8(record._etag), QString::fromUtf8(n->etag));
            }
            if (record.isDirectory() != n->isDir) {
                problems << QStringLiteral("journal type differs: %1").arg(e.key());
            }
            // These checks do not stop at the first hit. If "top" is overwritten with "longer"
            // through localWrite() after a sync, the content differs, the journal still says 3
            // bytes instead of 6, and its time is old, which makes three lines for one file.
            if (!n->isDir) {
                const QByteArray content = localData(e.key());
                if (content != model.readFile(user, n)) {
                    problems << QStringLiteral("content differs: %1").arg(e.key());
                }
                if (record._fileSize != content.size()) {
                    problems << QStringLiteral("journal size differs: %1").arg(e.key());
                }
                // Compared in whole seconds, the unit in which nextMtime counts.
                const qint64 localMtime = QFileInfo(local(e.key())).lastModified().toSecsSinceEpoch();
                if (record._modtime != localMtime) {
                    problems << QStringLiteral("journal modtime differs: %1").arg(e.key());
                }
            }
        }
        for (auto e = serverEntries.cbegin(); e != serverEntries.cend(); ++e) {
            if (!localEntries.contains(e.key()) && !localOnly(e.key(), localOnlyPatterns)) {
                problems << QStringLiteral("only on the server: %1").arg(e.key());
            }
        }
        // Rows are held against the filtered local entries, so a row for a path that was skipped
        // above as local-only is reported as stale too.
        const_cast<FRW::SyncJournalDb *>(journal.get())->getFilesBelowPath(QByteArray(), [&](const FRW::SyncJournalFileRecord &record) {
            if (!localEntries.contains(record.path())) {
                problems << QStringLiteral("stale journal record: %1").arg(record.path());
            }
        });
        return problems.join(QLatin1Char('\n'));
    }
};

// A server tree with nested folders, an empty folder and files at every level.
inline void fillSampleServerTree(SyncFixture &f)
{
    // The five files below each take the next value of nextMtime, so their times lie one second
    // apart.
    f.serverMkdir(QStringLiteral("a"));
    f.serverMkdir(QStringLiteral("a/b"));
    f.serverMkdir(QStringLiteral("empty"));
    f.serverPut(QStringLiteral("top.txt"), "top");
    f.serverPut(QStringLiteral("a/x.txt"), "x in a");
    f.serverPut(QStringLiteral("a/b/c.txt"), QByteArray(70000, 'c'));
    // The last two entries cover a file of zero bytes and a name with a space and non-ASCII
    // letters.
    f.serverPut(QStringLiteral("a/b/empty.bin"), QByteArray());
    f.serverPut(QStringLiteral("a/b/ü ß.txt"), "unicode");
}

}

// Test data rows carry the transport (QFETCH).
Q_DECLARE_METATYPE(SyncTest::Transport)

// Fails the test with the list of differences when the trees and the journal disagree.
#define VERIFY_IN_SYNC(fixture, ...)                                                                                   \
    do {                                                                                                               \
        const QString diff = (fixture).differences(__VA_ARGS__);                                                       \
        QVERIFY2(diff.isEmpty(), qPrintable(diff));                                                                    \
    } while (false)
