// Locking and unlocking one file on the development server: the request
// headers, the reply rules (success, 423, 412, other errors), what reaches the
// journal and when the local file becomes read-only.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/network/lockfilejobs.h"

#include <QtCore/QTemporaryDir>

using namespace FRW;
using namespace NetworkJobTest;
using LockStatus = SyncFileItemEnums::LockStatus;
using LockOwnerType = SyncFileItemEnums::LockOwnerType;

namespace {

const QString alice = QStringLiteral("alice");
// Where alice's /Docs/report.txt lies on the server. The tests compare request paths with it and
// aim faults at it.
const QString davFile = QStringLiteral("/remote.php/dav/files/alice/Docs/report.txt");

// A sync folder "Docs" of alice's account, with report.txt on the server, on
// disk and in the journal.
struct LockFixture : Fixture
{
    // Must stay the first of these members: localPath and journal are initialised from it in
    // declaration order, and destruction in reverse order closes the journal before the directory
    // is removed.
    QTemporaryDir dir;
    QString localPath = dir.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{dir.path() + QStringLiteral("/journal.db")};
    QByteArray etag;

    // Brings server, disk and journal into agreement, so a test starts from a synced, unlocked
    // file: the same ETag and time on the server and in the journal, and a size of 4 for "text".
    LockFixture()
    {
        model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"), QStringLiteral("Bob B."));
        model.mkdir(alice, QStringLiteral("Docs"));
        model.putFile(alice, QStringLiteral("Docs/report.txt"), "text", 1700000000);
        // The server model sets the ETag when the file is put, so it is read afterwards. It is
        // kept without quotes; the If-Match check adds them.
        etag = model.node(alice, QStringLiteral("Docs/report.txt"))->etag;
        // QFile does not create missing directories, so the folder must exist before the file is
        // opened for writing.
        QDir().mkpath(localPath);
        QFile file(localPath + QStringLiteral("report.txt"));
        file.open(QIODevice::WriteOnly);
        file.write("text");
        file.close();
        SyncJournalFileRecord record;
        record._path = "report.txt";
        record._type = ItemTypeFile;
        record._etag = etag;
        record._fileId = "00000001";
        record._modtime = 1700000000;
        record._fileSize = 4;
        journal.setFileRecord(record);
    }

    void setLockTypeCapability(bool on)
    {
        account->setCapabilities({{QStringLiteral("files"), QVariantMap{{QStringLiteral("api-feature-lock-type"), on}}}});
    }

    // Puts the lock straight into the server's model, so no LOCK request is recorded and the
    // journal knows nothing of it. The owner must be a user the model knows, since the display
    // name is read through the returned pointer.
    void lockOnServer(const QString &owner, int ownerType, const QString &editor = QString())
    {
        auto &l = model.node(alice, QStringLiteral("Docs/report.txt"))->lock;
        l.locked = true;
        l.owner = owner;
        l.ownerType = ownerType;
        l.ownerDisplayName = model.user(owner)->displayName;
        l.editor = editor;
        l.time = QDateTime::currentSecsSinceEpoch();
        l.timeout = 1800;
        l.token = QStringLiteral("token-1");
    }

    struct Outcome
    {
        bool success = false;
        // Stays -1 when no error signal came, which differs from the 0 reported for an error
        // without an HTTP status.
        int status = -1;
        QString errorString;
        QString ownerName;
    };

    // Runs one job to its end and gathers what it reported. A null expectedEtag or localSyncPath
    // stands for the fixture's own value, while an empty but non-null string is passed on as it
    // is; emptyExpectedEtagSendsTwoQuotes depends on that difference.
    Outcome run(LockStatus state, LockOwnerType type = LockOwnerType::UserLock, const QString &expectedEtag = QString(),
        const QString &localSyncPath = QString(), const QString &path = QStringLiteral("/Docs/report.txt"))
    {
        auto *job = new LockFileJob(account, &journal, path, QStringLiteral("/Docs/"),
            localSyncPath.isNull() ? localPath : localSyncPath, expectedEtag.isNull() ? QString::fromUtf8(etag) : expectedEtag,
            state, type);
        Outcome outcome;
        // The lambdas write to the local outcome by reference, so the job must not outlive this
        // function.
        QObject::connect(job, &LockFileJob::finishedWithoutError, [&outcome] { outcome.success = true; });
        QObject::connect(job, &LockFileJob::finishedWithError, [&outcome](int status, const QString &text, const QString &owner) {
            outcome.status = status;
            outcome.errorString = text;
            outcome.ownerName = owner;
        });
        // Waiting for the job's destruction covers success and failure with one spy, and once it
        // has fired no signal can write to outcome any more. The spy is set up before start() so
        // that the event can't be missed.
        QSignalSpy destroyed(job, &QObject::destroyed);
        job->start();
        waitFor(destroyed);
        return outcome;
    }

    // Reads the record from the database on each call, so it shows what the job stored. The key is
    // relative to the sync folder: report.txt, not /Docs/report.txt.
    SyncJournalFileLockInfo journalLock()
    {
        SyncJournalFileRecord record;
        journal.getFileRecord(QStringLiteral("report.txt"), &record);
        return record._lockstate;
    }

    bool localFileWritable() const
    {
        return QFile::permissions(localPath + QStringLiteral("report.txt")) & QFileDevice::WriteOwner;
    }
};

}

// Every test function, and every data row, builds its own LockFixture, so locks, faults and
// journal entries don't pass from one to the next. Within a function they do persist between runs,
// and several tests build on that order.
class TestFileLockJobs : public QObject
{
    Q_OBJECT

private slots:
    void lockAndUnlockOwnFile()
    {
        LockFixture f;
        auto outcome = f.run(LockStatus::LockedItem);
        QVERIFY(outcome.success);

        // value(0) yields an empty request when none was recorded, so a missing LOCK shows as a
        // failed comparison instead of an access out of range.
        auto lock = f.server.requests("LOCK").value(0);
        QCOMPARE(lock.path, davFile);
        QCOMPARE(lock.header("X-User-Lock"), QByteArray("1"));
        QCOMPARE(lock.header("If-Match"), '"' + f.etag + '"');
        QVERIFY(lock.body.isEmpty());

        auto journalLock = f.journalLock();
        QVERIFY(journalLock._locked);
        QCOMPARE(journalLock._lockOwnerId, alice);
        QCOMPARE(journalLock._lockOwnerDisplayName, QStringLiteral("Alice A."));
        // Neither the timeout nor the token is given to the job; they reach the journal from the
        // server's answer.
        QCOMPARE(journalLock._lockTimeout, 1800);
        QVERIFY(journalLock._lockTime > 0);
        QVERIFY(!journalLock._lockToken.isEmpty());
        // The user's own lock leaves the file writable.
        QVERIFY(f.localFileWritable());

        // Needs the lock taken above. On an unlocked file the server would answer 412, and the
        // journal checks below would hold without the job having cleared anything.
        outcome = f.run(LockStatus::UnlockedItem);
        QVERIFY(outcome.success);
        auto unlock = f.server.requests("UNLOCK").value(0);
        QCOMPARE(unlock.header("X-User-Lock"), QByteArray("1"));
        // Unlike LOCK, an unlock is not tied to a version of the file, so it goes out without an
        // ETag.
        QVERIFY(unlock.header("If-Match").isEmpty());
        journalLock = f.journalLock();
        QVERIFY(!journalLock._locked);
        // Unlocking has to clear the owner and token as well as the flag, or details of the old
        // lock would linger in the record.
        QVERIFY(journalLock._lockOwnerId.isEmpty());
        QVERIFY(journalLock._lockToken.isEmpty());
    }

    void lockTypeHeader_data()
    {
        QTest::addColumn<bool>("capability");
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QByteArray>("header");
        // An empty header column means that the header must be absent. Without the capability no
        // type is sent; with it a user lock sends 0 and a token lock 2, while an app lock still
        // sends none.
        QTest::newRow("no capability, user") << false << int(LockOwnerType::UserLock) << QByteArray();
        QTest::newRow("no capability, token") << false << int(LockOwnerType::TokenLock) << QByteArray();
        QTest::newRow("no capability, app") << false << int(LockOwnerType::AppLock) << QByteArray();
        QTest::newRow("user") << true << int(LockOwnerType::UserLock) << QByteArray("0");
        QTest::newRow("token") << true << int(LockOwnerType::TokenLock) << QByteArray("2");
        QTest::newRow("app") << true << int(LockOwnerType::AppLock) << QByteArray();
    }

    void lockTypeHeader()
    {
        QFETCH(bool, capability);
        QFETCH(int, ownerType);
        QFETCH(QByteArray, header);
        LockFixture f;
        f.setLockTypeCapability(capability);
        // The outcomes are ignored, since only the headers of the two recorded requests matter
        // here.
        f.run(LockStatus::LockedItem, LockOwnerType(ownerType));
        f.run(LockStatus::UnlockedItem, LockOwnerType(ownerType));
        for (const auto &method : {QByteArray("LOCK"), QByteArray("UNLOCK")}) {
            const auto request = f.server.requests(method).value(0);
            // Guards the rows without a header: if no request had been made, value(0) would be
            // empty and the absence checks would pass for nothing.
            QCOMPARE(request.method, method);
            bool present = false;
            for (const auto &h : request.headers) {
                // header() gives an empty value for a missing header as well as for one sent
                // empty, so presence is looked up in the raw list, ignoring case as HTTP does for
                // header names.
                present = present || h.first.compare("X-User-Lock-Type", Qt::CaseInsensitive) == 0;
            }
            QCOMPARE(present, !header.isEmpty());
            QCOMPARE(request.header("X-User-Lock-Type"), header);
        }
    }

    void emptyExpectedEtagSendsTwoQuotes()
    {
        LockFixture f;
        // QStringLiteral("") is empty but not null, so run() hands it to the job instead of the
        // file's current ETag.
        f.run(LockStatus::LockedItem, LockOwnerType::UserLock, QStringLiteral(""));
        QCOMPARE(f.server.requests("LOCK").value(0).header("If-Match"), QByteArray("\"\""));
    }

    void fileLockedBySomeoneElse_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<int>("ownerType");
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<bool>("localSyncPathWithSlash");
        // The expected name is the owner's display name for a user lock, but the editor for app
        // and token locks. The rows also alternate between a sync path with and without its final
        // slash.
        QTest::newRow("user lock of bob") << QStringLiteral("bob") << 0 << QString() << QStringLiteral("Bob B.") << true;
        QTest::newRow("app lock") << QStringLiteral("bob") << 1 << QStringLiteral("Text") << QStringLiteral("Text") << false;
        QTest::newRow("token lock") << QStringLiteral("bob") << 2 << QStringLiteral("Office") << QStringLiteral("Office") << true;
        // An app lock makes the file read-only whoever holds it.
        QTest::newRow("app lock of alice") << alice << 1 << QStringLiteral("Text") << QStringLiteral("Text") << false;
    }

    void fileLockedBySomeoneElse()
    {
        QFETCH(QString, owner);
        QFETCH(int, ownerType);
        QFETCH(QString, editor);
        QFETCH(QString, expectedName);
        QFETCH(bool, localSyncPathWithSlash);
        LockFixture f;
        // The lock must be on the server before the job runs, so that its LOCK request meets it
        // and gets 423.
        f.lockOnServer(owner, ownerType, editor);
        QString localSyncPath = f.localPath;
        if (!localSyncPathWithSlash) {
            // Turns ".../sync/" into ".../sync". If the job merely joined the strings it would
            // look for ".../syncreport.txt", and the check for a read-only file at the end would
            // fail.
            localSyncPath.chop(1);
        }
        const auto outcome = f.run(LockStatus::LockedItem, LockOwnerType::UserLock, QString(), localSyncPath);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.status, 423);
        // A 423 is described by the name of the holder alone; a 412 does the reverse, giving a
        // text and no name.
        QCOMPARE(outcome.errorString, QString());
        QCOMPARE(outcome.ownerName, expectedName);

        // Although the request failed, the journal takes over the lock described in the answer, so
        // the holder is known locally without another request.
        const auto lock = f.journalLock();
        QVERIFY(lock._locked);
        QCOMPARE(lock._lockOwnerId, owner);
        QCOMPARE(lock._lockOwnerType, qint64(ownerType));
        QCOMPARE(lock._lockOwnerEditor, editor);
        QCOMPARE(lock._lockToken, QStringLiteral("token-1"));
        QVERIFY(!f.localFileWritable());
    }

    void preconditionFailed()
    {
        // The three steps share this fixture: the refused lock leaves the file unlocked, which the
        // plain unlock after it needs.
        LockFixture f;
        // A lock with an outdated ETag: 412 with the text, the journal follows the body.
        auto outcome = f.run(LockStatus::LockedItem, LockOwnerType::UserLock, QStringLiteral("old-etag"));
        QCOMPARE(outcome.status, 412);
        QVERIFY(!outcome.errorString.isEmpty());
        QCOMPARE(outcome.ownerName, QString());
        QVERIFY(!f.journalLock()._locked);

        // An unlock of a file nobody locked: the wanted state holds.
        outcome = f.run(LockStatus::UnlockedItem);
        // The recorded status proves that the job itself turned a 412 into success, and not that
        // the server accepted the unlock.
        QCOMPARE(f.server.requests("UNLOCK").value(0).status, 412);
        QVERIFY(outcome.success);

        // An unlock answered 412 while the body still shows a lock is a failure.
        const QByteArray lockedBody = "<?xml version=\"1.0\"?><d:prop xmlns:d=\"DAV:\" xmlns:bv=\"http://brimvale.org/ns\">"
                                      "<bv:lock>1</bv:lock><bv:lock-owner-type>0</bv:lock-owner-type><bv:lock-owner>bob</bv:lock-owner>"
                                      "<bv:lock-owner-displayname>Bob B.</bv:lock-owner-displayname><bv:lock-time>1700000000</bv:lock-time>"
                                      "<bv:lock-timeout>60</bv:lock-timeout><d:getetag>\"new-etag\"</d:getetag></d:prop>";
        // Replaces the server's own answer to this UNLOCK, whose body would show no lock. The
        // status is 412 as before, so the body alone decides between success and failure.
        f.server.addFault({"UNLOCK", davFile, 412, lockedBody, {{"Content-Type", "application/xml"}}});
        outcome = f.run(LockStatus::UnlockedItem);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.status, 412);
        QVERIFY(!outcome.errorString.isEmpty());
        QVERIFY(f.journalLock()._locked);
        SyncJournalFileRecord record;
        f.journal.getFileRecord(QStringLiteral("report.txt"), &record);
        // The ETag in the body is stored too, without its quotes: "new-etag" in the XML becomes
        // new-etag in the record.
        QCOMPARE(record._etag, QByteArray("new-etag"));
        // The lock in the body is a user lock of bob, not of alice, so the local file loses its
        // write permission even though the job was an unlock.
        QVERIFY(!f.localFileWritable());
    }

    void otherErrorsLeaveTheJournalAlone()
    {
        LockFixture f;
        f.lockOnServer(QStringLiteral("bob"), 0);
        // The body claims a lock and bob does hold one on the server, yet with status 500 neither
        // may reach the journal or the file's permissions.
        f.server.addFault({"LOCK", davFile, 500, "<d:prop><bv:lock>1</bv:lock></d:prop>", {}, 0, -1, false, 1});
        auto outcome = f.run(LockStatus::LockedItem);
        QCOMPARE(outcome.status, 500);
        QVERIFY(!outcome.errorString.isEmpty());
        QVERIFY(!f.journalLock()._locked);
        QVERIFY(f.localFileWritable());

        // No HTTP status at all: the connection breaks before an answer.
        DevServer::Fault drop;
        drop.method = "LOCK";
        drop.path = davFile;
        // The connection ends before the first byte of an answer, so there is no status line to
        // read.
        drop.dropAfterBytes = 0;
        f.server.addFault(drop);
        outcome = f.run(LockStatus::LockedItem);
        QVERIFY(!outcome.success);
        // 0 and not the initial -1, so finishedWithError was emitted even though no HTTP status
        // existed.
        QCOMPARE(outcome.status, 0);
        QVERIFY(!f.journalLock()._locked);
    }

    void incompleteLockDescriptionIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("owner");
        QTest::addColumn<QByteArray>("time");
        // The owner element is still in the body in this row, but holds no text.
        QTest::newRow("no owner") << QByteArray() << QByteArray("1700000000");
        QTest::newRow("lock time 0") << QByteArray("bob") << QByteArray("0");
    }

    void incompleteLockDescriptionIsIgnored()
    {
        QFETCH(QByteArray, owner);
        QFETCH(QByteArray, time);
        LockFixture f;
        const QByteArray body = "<?xml version=\"1.0\"?><d:prop xmlns:d=\"DAV:\" xmlns:bv=\"http://brimvale.org/ns\">"
                                "<bv:lock>1</bv:lock><bv:lock-owner-type>0</bv:lock-owner-type><bv:lock-owner>"
            + owner + "</bv:lock-owner><bv:lock-owner-displayname>Bob B.</bv:lock-owner-displayname><bv:lock-time>" + time
            + "</bv:lock-time></d:prop>";
        f.server.addFault({"LOCK", davFile, 423, body, {{"Content-Type", "application/xml"}}});
        const auto outcome = f.run(LockStatus::LockedItem);
        // The job still reports the refusal; only the lock description is thrown away, so journal
        // and file stay as they were.
        QCOMPARE(outcome.status, 423);
        QVERIFY(!f.journalLock()._locked);
        QVERIFY(f.localFileWritable());
    }

    void encryptedFileGoesToItsMangledName()
    {
        LockFixture f;
        // The encrypted content is a separate file on the server with an ETag of its own, next to
        // report.txt.
        f.model.putFile(alice, QStringLiteral("Docs/0a1b2c3d"), "cipher", 1700000000);
        SyncJournalFileRecord record;
        // The record is read, changed and written back so that its other fields, such as the file
        // id, survive.
        f.journal.getFileRecord(QStringLiteral("report.txt"), &record);
        record._e2eMangledName = "0a1b2c3d";
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        f.journal.setFileRecord(record);

        // run() still passes /Docs/report.txt, and the job finds the mangled name through the
        // journal. The ETag must be given here, because the default belongs to report.txt and not
        // to the file that is really locked.
        const auto outcome = f.run(LockStatus::LockedItem, LockOwnerType::UserLock, QString::fromUtf8(f.model.node(alice, QStringLiteral("Docs/0a1b2c3d"))->etag));
        QVERIFY(outcome.success);
        QCOMPARE(f.server.requests("LOCK").value(0).path, QStringLiteral("/remote.php/dav/files/alice/Docs/0a1b2c3d"));
        // Checks the server's state as well as the request path: the lock has landed on the
        // mangled file.
        QVERIFY(f.model.node(alice, QStringLiteral("Docs/0a1b2c3d"))->lock.locked);
        // The journal keeps the lock under the clear name.
        QVERIFY(f.journalLock()._locked);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFileLockJobs)
#include "test_file_lock_jobs.moc"
