// An account's remote folder listing for placeholders and its file locks,
// against the development server with a real journal on disk.

#include "testutils/accountfixture.h"
#include "testutils/testmain.h"

#include "common/syncjournaldb.h"
#include "libsync/config/configfile.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Each test builds its own Fixture, so it starts with its own server model, temporary directory
// and journal, and the request counts belong to that test alone. Tests fill the server side
// through model and put, the client side through record, then run an account against both.
struct Fixture : AccountTest::LoopbackServer
{
    // Declared before the journal on purpose: members are destroyed in reverse order, so the
    // journal object is gone before the directory holding its database is removed.
    QTemporaryDir dir;
    std::unique_ptr<SyncJournalDb> journal;

    Fixture() { journal = std::make_unique<SyncJournalDb>(dir.path() + QStringLiteral("/.sync_journal.db")); }

    // The default content is five bytes long, which is where the size 5 of open.txt in the listing
    // test comes from.
    void put(const QString &path, const QByteArray &data = "hello") { model.putFile(QStringLiteral("alice"), path, data, 0); }

    // Writes a minimal file record. The path is relative to the sync folder, not to the server
    // root. The etag and file id are the same for every record, which is enough while a test
    // stores just one. A failing QVERIFY returns from this helper only; the calling test is marked
    // as failed but runs on.
    void record(const QString &path, const SyncJournalFileLockInfo &lock = {})
    {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = ItemTypeFile;
        rec._etag = "e";
        rec._fileId = "1";
        rec._modtime = 1;
        rec._lockstate = lock;
        QVERIFY(journal->setFileRecord(rec));
    }

    // Counts by method whatever the path, adding the comparison as 0 or 1. The count is cumulative
    // over the fixture's life, so later checks in a test include the earlier requests.
    int requestCount(const QByteArray &method) const
    {
        int n = 0;
        for (const auto &r : server.requests()) {
            n += r.method == method;
        }
        return n;
    }
};

// Lists a folder and waits for the end of the listing.
QList<PlaceholderCreateInfo> list(const AccountPtr &account, const QString &root, const QString &subPath, SyncJournalDb *journal, bool *started = nullptr)
{
    // The listing reports through a raw pointer to this local promise; the future taken from it is
    // what the wait below watches.
    QPromise<PlaceholderCreateInfo> promise;
    auto future = promise.future();
    account->listRemoteFolder(&promise, root, subPath, journal);
    // Read before any event is processed, so it tells whether the call itself started the promise,
    // not whether that happened later.
    if (started) {
        *started = future.isStarted();
    }
    QDeadlineTimer deadline(10000);
    // Network replies are handled by this thread's event loop, so the wait has to keep processing
    // events; blocking on the future would stop the listing from advancing.
    while (!future.isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!future.isFinished()) {
        // A timeout yields one marker entry instead of an empty list, because several tests expect
        // an empty list and would otherwise pass on a listing that hangs.
        return {PlaceholderCreateInfo(QStringLiteral("listing did not end"), {}, {}, {})};
    }
    return future.results();
}

// Turns entries into comparable lines of relative path, kind and size: a five-byte b.txt in folder
// a becomes "a/b.txt file 5".
QStringList describe(const QList<PlaceholderCreateInfo> &infos)
{
    QStringList out;
    for (const auto &info : infos) {
        // The three copies of the name have to agree. A mismatch adds an extra line, which makes
        // the caller's comparison fail and shows the name.
        if (QString::fromStdWString(info.wideName) != info.name || info.remoteInfo.name != info.name) {
            out << QStringLiteral("names differ: ") + info.name;
        }
        out << QStringLiteral("%1 %2 %3").arg(info.relativePath, info.remoteInfo.isDirectory ? QStringLiteral("dir") : QStringLiteral("file")).arg(info.remoteInfo.size);
    }
    // Sorting makes the result independent of delivery order, so expected lists must be written in
    // sorted order too: "a/three" comes before "a/two".
    out.sort();
    return out;
}

// A multistatus answer for the folder Docs/a of alice: the folder itself, then the given hrefs (below it).
QByteArray multistatus(const QStringList &hrefs)
{
    QByteArray body = "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\">";
    // The href goes in as it is, so callers can pass percent-encoded names. Every entry has
    // content length 3, hence the "file 3" in the expected lines.
    const auto entry = [](const QByteArray &href, bool dir) -> QByteArray {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" + QByteArray(dir ? "<d:collection/>" : "")
            + "</d:resourcetype><d:getcontentlength>3</d:getcontentlength><d:getetag>\"x\"</d:getetag><fr:permissions>RGDNVW</fr:permissions>"
              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    // The answer starts with the listed folder itself, as a depth-one PROPFIND does; the tests
    // expect it to be absent from the results.
    body += entry("/remote.php/dav/files/alice/Docs/a/", true);
    for (const auto &href : hrefs) {
        body += entry("/remote.php/dav/files/alice/Docs/a/" + href.toUtf8(), false);
    }
    return body + "</d:multistatus>";
}

// Makes the server answer the PROPFIND for Docs/a with the given body instead of one made from its
// model. It has to be called before the listing starts.
void answerListingWith(Fixture &f, const QByteArray &body)
{
    DevServer::Fault fault;
    fault.method = "PROPFIND";
    fault.path = QStringLiteral("/remote.php/dav/files/alice/Docs/a*");
    fault.status = 207;
    fault.body = body;
    fault.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    f.server.addFault(fault);
}

}

// Functions ending in _data supply the rows for the test of the same name, which Qt Test runs once
// per row. Rows share only the configuration directory, since each run creates its own Fixture.
class TestRemoteListingAndFileLocks : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the tests and points both the standard paths and the configuration at test
    // locations, so the user's own settings stay untouched.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    // ---- listing ----

    void listingDeliversNewReadableEntries_data()
    {
        QTest::addColumn<QString>("serverFolder");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("subPath");
        // The expected path of the folder relative to the sync root: Docs/a under /Docs gives "a",
        // under / the path stays whole, and the root itself gives an empty string.
        QTest::addColumn<QString>("relative");

        QTest::newRow("folder below a sync root") << "Docs/a" << "/Docs" << "Docs/a" << "a";
        QTest::newRow("sync root without slash") << "Docs/a" << "Docs" << "Docs/a" << "a";
        QTest::newRow("server root as sync root") << "a" << "/" << "a" << "a";
        QTest::newRow("the sync root itself") << "Docs" << "/Docs" << "Docs" << "";
    }

    // Sets up one entry for each reason to deliver or skip: b.txt, open.txt and sub are new,
    // known.txt is already in the journal, secret.txt is not readable, and sub/deep.txt lies one
    // level too deep.
    void listingDeliversNewReadableEntries()
    {
        QFETCH(QString, serverFolder);
        QFETCH(QString, root);
        QFETCH(QString, subPath);
        QFETCH(QString, relative);

        Fixture f;
        // Creates the parent first: Docs, then Docs/a. For a one-segment folder both calls name
        // the same folder.
        f.model.mkdir(QStringLiteral("alice"), serverFolder.section('/', 0, 0));
        f.model.mkdir(QStringLiteral("alice"), serverFolder);
        f.put(serverFolder + QStringLiteral("/b.txt"), "12345");
        f.put(serverFolder + QStringLiteral("/known.txt"));
        f.put(serverFolder + QStringLiteral("/secret.txt"));
        f.put(serverFolder + QStringLiteral("/open.txt"));
        f.model.mkdir(QStringLiteral("alice"), serverFolder + QStringLiteral("/sub"));
        f.put(serverFolder + QStringLiteral("/sub/deep.txt"), QByteArray(100, 'x'));
        // Compared with the permissions used in multistatus, this string lacks the G, and the
        // entry is expected to be left out.
        f.model.setPermissions(QStringLiteral("alice"), serverFolder + QStringLiteral("/secret.txt"), QStringLiteral("RDNVW"));
        // Without the empty case the journal path for the sync root would be "/known.txt" rather
        // than "known.txt", and the record would not match the listed file.
        const auto prefix = relative.isEmpty() ? QString() : relative + QLatin1Char('/');
        f.record(prefix + QStringLiteral("known.txt"));

        auto acc = f.account();
        const auto results = describe(list(acc, root, subPath, f.journal.get()));
        // The size 0 for sub shows that the 100 bytes of deep.txt are not reported as the folder's
        // size.
        QCOMPARE(results, (QStringList{prefix + "b.txt file 5", prefix + "open.txt file 5", prefix + "sub dir 0"}));
    }

    void emptyFolderDeliversNothing()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Empty"));
        // An empty result alone could also mean that the listing was never begun; the started flag
        // tells the two apart.
        bool started = false;
        QVERIFY(list(f.account(), QStringLiteral("/"), QStringLiteral("Empty"), f.journal.get(), &started).isEmpty());
        QVERIFY(started);
    }

    void entryWithoutPermissionsIsReadable()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs"));
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Docs/a"));
        QByteArray body = multistatus({QStringLiteral("plain.txt")});
        // The search text runs up to the closing multistatus tag, so it matches only the last
        // entry and the folder keeps its permissions. It must stay identical to the markup built
        // in multistatus, or nothing is replaced and the test no longer covers a missing property.
        body.replace("<fr:permissions>RGDNVW</fr:permissions></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>",
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
        answerListingWith(f, body);
        QCOMPARE(describe(list(f.account(), QStringLiteral("/Docs"), QStringLiteral("Docs/a"), f.journal.get())), (QStringList{"a/plain.txt file 3"}));
    }

    void withoutReadyCredentialsTheListingEndsAtOnce()
    {
        Fixture f;
        // This account gets a URL but no credentials, unlike the one from the fixture. The promise
        // still has to be finished, or list would return its timeout entry.
        auto acc = Account::create();
        acc->setUrl(f.url());
        // Starts as true so that the check for false proves that list wrote the value.
        bool started = true;
        QVERIFY(list(acc, QStringLiteral("/"), QStringLiteral("Docs"), f.journal.get(), &started).isEmpty());
        QVERIFY(!started);
        QCOMPARE(f.requestCount("PROPFIND"), 0);
    }

    void failuresKeepWhatWasDelivered_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("expected");

        // The fourth entry lies outside the listed folder: the listing fails there.
        QByteArray broken = multistatus({"one", "two", "three"});
        // Entry "four" lies inside the folder again. Its absence from the expected list shows that
        // delivery stops at the failure instead of skipping one entry.
        broken.replace("</d:multistatus>",
            "<d:response><d:href>/remote.php/dav/files/alice/Other/x</d:href><d:propstat><d:prop><d:resourcetype/></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response><d:response><d:href>/remote.php/dav/files/alice/Docs/a/four</d:href>"
            "<d:propstat><d:prop><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
        QTest::newRow("fails after three entries") << broken << 207 << QStringList{"a/one file 3", "a/three file 3", "a/two file 3"};
        QTest::newRow("server error") << QByteArray("<d:error xmlns:d=\"DAV:\"/>") << 500 << QStringList{};
    }

    // A failed listing must still finish its future and keep the results added before the failure.
    // The fault is built here because the status varies by row.
    void failuresKeepWhatWasDelivered()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QStringList, expected);

        Fixture f;
        DevServer::Fault fault;
        fault.method = "PROPFIND";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/Docs/a*");
        fault.status = status;
        fault.body = body;
        fault.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
        f.server.addFault(fault);
        QCOMPARE(describe(list(f.account(), QStringLiteral("/Docs"), QStringLiteral("Docs/a"), f.journal.get())), expected);
    }

    // The hrefs are percent-encoded, so the check has to look at the decoded name: x%2Fy is one
    // segment in the URL but becomes x/y, and %2E becomes a single dot.
    void namesThatAreNotOneSegmentAreRefused_data()
    {
        QTest::addColumn<QString>("href");

        QTest::newRow("backslash") << "x%5C..%5C..%5Cevil";
        QTest::newRow("NUL") << "bad%00name";
        QTest::newRow("encoded slash") << "x%2Fy";
        QTest::newRow("deeper entry") << "sub/inner";
        QTest::newRow("dot") << "%2E";
    }

    void namesThatAreNotOneSegmentAreRefused()
    {
        QFETCH(QString, href);

        Fixture f;
        // The refused entry sits between two good ones. Getting last.txt shows that a bad name
        // drops only that entry, unlike an href outside the folder, which ends the listing.
        answerListingWith(f, multistatus({QStringLiteral("good.txt"), href, QStringLiteral("last.txt")}));
        const auto results = list(f.account(), QStringLiteral("/Docs"), QStringLiteral("Docs/a"), f.journal.get());
        QCOMPARE(describe(results), (QStringList{"a/good.txt file 3", "a/last.txt file 3"}));
        // The lines from describe show the relative path, so the name field is checked separately
        // here.
        for (const auto &info : results) {
            QVERIFY(!info.name.contains(QLatin1Char('\\')) && !info.name.contains(QChar(0)) && !info.name.contains(QLatin1Char('/')));
            QVERIFY(info.name != QLatin1String(".") && info.name != QLatin1String(".."));
        }
    }

    // ---- locks ----

    void lockAndUnlockUpdateTheJournal()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Documents"));
        f.put(QStringLiteral("Documents/a.txt"));
        // The journal key is the server path without the sync folder: /Documents/a.txt below
        // /Documents/ is stored as a.txt.
        f.record(QStringLiteral("a.txt"));
        auto acc = f.account();
        QSignalSpy success(acc.data(), &Account::lockFileSuccess);
        QSignalSpy error(acc.data(), &Account::lockFileError);

        acc->setLockFileState(QStringLiteral("/Documents/a.txt"), QStringLiteral("/Documents/"), f.dir.path(), QString(), f.journal.get(),
            SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::UserLock);
        // The wait counts only signals emitted while it runs. That works because the server's
        // reply can arrive only once the event loop turns.
        QVERIFY(success.wait(10000));
        // Checked right after the signal, so the journal must be updated before success is
        // reported.
        QCOMPARE(acc->fileLockStatus(f.journal.get(), QStringLiteral("a.txt")), SyncFileItemEnums::LockStatus::LockedItem);
        QVERIFY(acc->fileCanBeUnlocked(f.journal.get(), QStringLiteral("a.txt")));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
        // Neither the owner id nor the display name was passed to the call; both must reach the
        // record through the lock operation.
        QCOMPARE(rec._lockstate._lockOwnerId, QStringLiteral("alice"));
        QCOMPARE(rec._lockstate._lockOwnerDisplayName, QStringLiteral("Alice A."));

        acc->setLockFileState(QStringLiteral("/Documents/a.txt"), QStringLiteral("/Documents/"), f.dir.path(), QString(), f.journal.get(),
            SyncFileItemEnums::LockStatus::UnlockedItem, SyncFileItemEnums::LockOwnerType::UserLock);
        QVERIFY(success.wait(10000));
        QCOMPARE(acc->fileLockStatus(f.journal.get(), QStringLiteral("a.txt")), SyncFileItemEnums::LockStatus::UnlockedItem);
        QCOMPARE(error.count(), 0);
        // The journal alone could be changed without the server agreeing, so the server's model is
        // checked as well.
        QVERIFY(!f.model.node(QStringLiteral("alice"), QStringLiteral("Documents/a.txt"))->lock.locked);
    }

    void sameChangeOfSamePathRunsOnce()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Documents"));
        f.put(QStringLiteral("Documents/a.txt"));
        f.put(QStringLiteral("Documents/b.txt"));
        auto acc = f.account();
        QSignalSpy success(acc.data(), &Account::lockFileSuccess);
        QSignalSpy error(acc.data(), &Account::lockFileError);
        const auto set = [&](const QString &path, SyncFileItemEnums::LockStatus status) {
            acc->setLockFileState(path, QStringLiteral("/Documents/"), f.dir.path(), QString(), f.journal.get(), status,
                SyncFileItemEnums::LockOwnerType::UserLock);
        };

        // Must be registered before the calls. It also acts as a check, since Qt Test fails the
        // test if the announced warning does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Already running a job with lockStatus: .* for:  \"/Documents/a.txt\"")));
        set(QStringLiteral("/Documents/a.txt"), SyncFileItemEnums::LockStatus::LockedItem);
        set(QStringLiteral("/Documents/a.txt"), SyncFileItemEnums::LockStatus::LockedItem);
        set(QStringLiteral("/Documents/b.txt"), SyncFileItemEnums::LockStatus::LockedItem);
        // Three calls give two ends: the repeated lock of a.txt is dropped without a signal of its
        // own. Adding both spies counts ended changes however they end.
        QTRY_COMPARE_WITH_TIMEOUT(success.count() + error.count(), 2, 10000);
        QCOMPARE(f.requestCount("LOCK"), 2);

        // Once the first has ended, the same change may run again; a lock and
        // an unlock of one path run side by side.
        set(QStringLiteral("/Documents/a.txt"), SyncFileItemEnums::LockStatus::LockedItem);
        set(QStringLiteral("/Documents/a.txt"), SyncFileItemEnums::LockStatus::UnlockedItem);
        // The counts include the first part: 2 + 2 ends, 2 + 1 LOCK requests and one UNLOCK. The
        // second pair has no fixed order, so only totals are compared.
        QTRY_COMPARE_WITH_TIMEOUT(success.count() + error.count(), 4, 10000);
        QCOMPARE(f.requestCount("LOCK"), 3);
        QCOMPARE(f.requestCount("UNLOCK"), 1);
    }

    void failureMessages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("lockedByBob");
        // Cast to LockStatus in the test: 1 asks for a lock, 0 for an unlock.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        QTest::newRow("lock of a file locked by another") << "/Documents/a.txt" << true << 1 << "File Documents/a.txt is already locked by Bob Builder.";
        QTest::newRow("unlock of a file locked by another") << "/Documents/a.txt" << true << 0 << "File Documents/a.txt is already locked by Bob Builder.";
        // Ends without a full stop because the error text that follows is left open; the test then
        // compares only the beginning.
        QTest::newRow("lock of a missing file") << "/Documents/none.txt" << false << 1 << "Lock operation on Documents/none.txt failed with error ";
        QTest::newRow("unlock of a missing file") << "/Documents/none.txt" << false << 0 << "Unlock operation on Documents/none.txt failed with error ";
    }

    void failureMessages()
    {
        QFETCH(QString, path);
        QFETCH(bool, lockedByBob);
        QFETCH(int, status);
        QFETCH(QString, message);

        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Documents"));
        f.put(QStringLiteral("Documents/a.txt"));
        if (lockedByBob) {
            // Bob's lock is written straight into the model, so it adds nothing to the LOCK
            // requests counted below.
            auto &lock = f.model.node(QStringLiteral("alice"), QStringLiteral("Documents/a.txt"))->lock;
            lock.locked = true;
            lock.owner = QStringLiteral("bob");
            lock.ownerDisplayName = QStringLiteral("Bob Builder");
            lock.time = QDateTime::currentSecsSinceEpoch();
            lock.timeout = 1800;
        }
        auto acc = f.account();
        QSignalSpy error(acc.data(), &Account::lockFileError);
        // The second round repeats the same change. If the failed job were still registered, the
        // repeat would be dropped as a duplicate, and neither the signal nor the second request
        // would come.
        for (int round = 1; round <= 2; ++round) {
            acc->setLockFileState(path, QStringLiteral("/Documents/"), f.dir.path(), QString(), f.journal.get(),
                static_cast<SyncFileItemEnums::LockStatus>(status), SyncFileItemEnums::LockOwnerType::UserLock);
            QVERIFY(error.wait(10000));
            const auto text = error.last().first().toString();
            // A message ending in a full stop must match in full; any other is only a prefix. So
            // "is already locked by Bob Builder." allows no added text, while "failed with error "
            // does.
            QVERIFY2(text.startsWith(message) && (text == message || !message.endsWith(QLatin1Char('.'))), qPrintable(text));
            // A failed change is no longer in flight: the next one starts a new job.
            QCOMPARE(f.requestCount(status ? "LOCK" : "UNLOCK"), round);
        }
    }

    void whoMayUnlock_data()
    {
        QTest::addColumn<bool>("hasRecord");
        // The rows show the rule for each type: for 0 the owner must be the account's user, 1 is
        // refused even for that user, and for 2 the token decides, so bob's lock with a token can
        // be released but alice's without one cannot.
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("expected");

        QTest::newRow("own user lock") << true << 0 << "alice" << "" << true;
        QTest::newRow("someone else's user lock") << true << 0 << "bob" << "" << false;
        QTest::newRow("app lock opened by the user") << true << 1 << "alice" << "" << false;
        QTest::newRow("token lock with token") << true << 2 << "bob" << "t0k" << true;
        QTest::newRow("token lock without token") << true << 2 << "alice" << "" << false;
        QTest::newRow("unknown file") << false << 0 << "" << "" << false;
    }

    void whoMayUnlock()
    {
        QFETCH(bool, hasRecord);
        QFETCH(int, ownerType);
        QFETCH(QString, owner);
        QFETCH(QString, token);
        QFETCH(bool, expected);

        Fixture f;
        // The lock state is put directly into the journal, with no file on the server, so the
        // answers have to come from the record. Without a record the file counts as unlocked and
        // cannot be unlocked.
        if (hasRecord) {
            SyncJournalFileLockInfo lock;
            lock._locked = true;
            lock._lockOwnerType = ownerType;
            lock._lockOwnerId = owner;
            lock._lockToken = token;
            f.record(QStringLiteral("f.txt"), lock);
        }
        auto acc = f.account();
        QCOMPARE(acc->fileCanBeUnlocked(f.journal.get(), QStringLiteral("f.txt")), expected);
        // The status follows the locked flag alone; who owns the lock matters only for the unlock
        // question above.
        QCOMPARE(acc->fileLockStatus(f.journal.get(), QStringLiteral("f.txt")),
            hasRecord ? SyncFileItemEnums::LockStatus::LockedItem : SyncFileItemEnums::LockStatus::UnlockedItem);
    }

private:
    // A member rather than a local of initTestCase, so the directory exists until the test object
    // is destroyed.
    QTemporaryDir _confDir;
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below, after the definition.
HALVIK_TEST_GUILESS_MAIN(TestRemoteListingAndFileLocks)
#include "test_remote_listing_and_file_locks.moc"
