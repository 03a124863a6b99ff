// Hydration and population through the Cloud Files plug-in, with the driver
// playing the system: requests raised as a program's access would raise them,
// the plug-in's callbacks on threads of their own, its hydration jobs and
// their local servers, downloads from the development server, and what the
// system gets back (blocks, progress, failure replies, placeholders).
#include "cfapidirectfolder.h"
#include "libsync/vfs/cfapi/cfapiwrapper_p.h"
#include "testutils/e2efolderfixture.h"
#include "libsync/vfs/cfapi/hydrationjob.h"
#include "testutils/accountfixture.h"

#include "devserver/e2ehandlers.h"
#include "libsync/e2e/clientsideencryption.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QLocalSocket>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace FRW;
using CfApiTest::CfApiFolder;
using CfApiTest::davRoot;
using CfApiTest::sample;
using Driver = platform::CloudFilesDriver;

namespace {

// A process of another program.
constexpr DWORD reader = 4242;

// A byte range of the file. It has value equality so that QCOMPARE can match a whole expected list
// against what the driver recorded, order included.
struct Block
{
    qint64 offset;
    qint64 length;
    bool operator==(const Block &other) const { return offset == other.offset && length == other.length; }
};

// Keeps the order in which the driver lists the transfers and leaves out failure replies and
// placeholder transfers, so an empty list means that no file data was handed over with success.
QList<Block> dataBlocks(CF_TRANSFER_KEY key)
{
    QList<Block> blocks;
    for (const auto &t : Driver::transfers(key)) {
        if (t.type == CF_OPERATION_TYPE_TRANSFER_DATA && t.status == STATUS_SUCCESS)
            blocks << Block {t.offset, t.length};
    }
    return blocks;
}

// Filters on the status alone, whatever the operation type. The replies keep their offset, length
// and data, which lets a test check the range that a failure names.
QList<Driver::Transfer> failureReplies(CF_TRANSFER_KEY key)
{
    QList<Driver::Transfer> replies;
    for (const auto &t : Driver::transfers(key)) {
        if (t.status == STATUS_UNSUCCESSFUL)
            replies << t;
    }
    return replies;
}

// A folder whose server files are dehydrated placeholders.
struct HydrationFolder : CfApiTest::DirectFolder
{
    // By default this asks for the first byte on behalf of another program. The returned key
    // identifies the request in the later driver queries; callers wait for callbackReturned(key)
    // before they look at the outcome, as the callback runs on a thread of its own.
    CF_TRANSFER_KEY hydrate(const QString &path, qint64 offset = 0, qint64 length = 1, DWORD process = reader, bool withProcess = true)
    {
        return Driver::fetchData(local(path), offset, length, process, withProcess);
    }
};

// Connects to each socket in a child process of another user (nobody) and
// reads; it exits with 0 when every connection was closed without a byte,
// 1 when one could not connect, 2 when bytes came, 3 when one stayed open.
pid_t connectAsAnotherUser(const QStringList &sockets)
{
    // The addresses are built before the fork, because allocating memory or calling Qt in the
    // child of a process with several threads can deadlock on a lock that another thread held.
    std::vector<sockaddr_un> addresses;
    for (const auto &socket : sockets) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socket);
        // The path must leave room for its terminating zero, so a path exactly as long as sun_path
        // is refused too. The result -1 is also what a failed fork gives, and one check for a
        // positive pid in the caller covers both.
        if (size_t(path.size()) >= sizeof(address.sun_path))
            return -1;
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        addresses.push_back(address);
    }
    // The child drops its supplementary groups and group id before the user id, since it may no
    // longer change them once it has stopped being root. If one of these steps fails it exits with
    // 4, so a test never passes with a child that is still root.
    const pid_t child = fork();
    if (child != 0)
        return child;
    // Only calls that are safe after fork() from here.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(4);
    for (const auto &address : addresses) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // A connection that is neither closed nor written to makes read() fail after 20 seconds,
        // which ends in exit code 3. Two sockets take at most about 40 seconds of reading, within
        // the 60 seconds the caller waits for the child.
        const timeval wait {20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
            _exit(1);
        char byte;
        const ssize_t n = read(fd, &byte, 1);
        if (n > 0)
            _exit(2);
        // A return of 0 is an orderly close and ECONNRESET an abrupt one; both count as closed
        // without a byte. Any other error, the timeout included, means that the connection stayed
        // open.
        if (n < 0 && errno != ECONNRESET)
            _exit(3);
    }
    // Leaves with _exit so that exit handlers and static destructors, which belong to the parent's
    // copy of the program, do not run a second time in the child.
    _exit(0);
}

}

// These declarations let the two types stand in test data columns; Qt then handles QList of them
// by itself. They have to be at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Block)
Q_DECLARE_METATYPE(platform::CloudFilesDriver::Progress)

class TestCfApiHydration : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test function, so the variable is set before any
    // test here creates a folder and starts its plug-in.
    void initTestCase()
    {
        // The driver plays the system; nothing is mounted.
        qputenv("HALVIK_CLOUD_FILES_MOUNT", "0");
    }

    // Data goes out in multiples of 4096 bytes, with a shorter rest at the end. For 10000 bytes
    // that is 2 * 4096 = 8192 and then 1808. There is one progress report fewer than there are
    // blocks: one for the two blocks here, none where a single block carries the whole file.
    void blocksOfAHydration_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<Block>>("blocks");
        QTest::addColumn<QList<Driver::Progress>>("progress");
        QTest::newRow("10000 bytes") << qint64(10000) << QList<Block> {{0, 8192}, {8192, 1808}} << QList<Driver::Progress> {{10000, 0}};
        QTest::newRow("whole units") << qint64(8192) << QList<Block> {{0, 8192}} << QList<Driver::Progress> {};
        QTest::newRow("less than a unit") << qint64(100) << QList<Block> {{0, 100}} << QList<Driver::Progress> {};
    }
    void blocksOfAHydration()
    {
        QFETCH(qint64, size);
        QFETCH(QList<Block>, blocks);
        QFETCH(QList<Driver::Progress>, progress);
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(size)}});
        // The spies are attached before the request, so that the signals of this hydration cannot
        // be missed; each must come exactly once.
        QSignalSpy begin(f.vfs.data(), &Vfs::beginHydrating);
        QSignalSpy done(f.vfs.data(), &Vfs::doneHydrating);

        // The request asks for some range; the whole file comes, from 0.
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("f.bin"), size / 2, 1);
        // QTRY_VERIFY keeps the event loop of this thread running while it polls. A blocking wait
        // would stall whatever the hydration needs done on this thread, and the callback would not
        // return.
        QTRY_VERIFY(Driver::callbackReturned(key));
        QCOMPARE(dataBlocks(key), blocks);
        QCOMPARE(Driver::progress(key), progress);
        QVERIFY(failureReplies(key).isEmpty());
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Completed);
        QCOMPARE(f.localData(QStringLiteral("f.bin")), sample(size));
        QVERIFY(!f.dehydrated(QStringLiteral("f.bin")));
        // Besides the data on disk, the journal row has to change from a virtual file to a plain
        // one with the full size; otherwise the next run would see a difference between the two.
        QCOMPARE(f.record(QStringLiteral("f.bin"))._type, ItemTypeFile);
        QCOMPARE(f.record(QStringLiteral("f.bin"))._fileSize, size);
        QCOMPARE(begin.size(), 1);
        QCOMPARE(done.size(), 1);
        QVERIFY(!f.cfapi()->isHydrating());
        // The next run finds nothing to do.
        f.server.clearRequests();
        // The request log was emptied after the hydration, so a GET found below can only come from
        // this run.
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("GET").isEmpty());
        VERIFY_IN_SYNC(f);
    }

    // How many blocks a larger download is cut into is left open here; what is checked is that
    // they join without gaps and end on unit borders. 300000 bytes are 73 units of 4096, or 299008
    // bytes, and a rest of 992.
    void largeFilesComeInWholeUnits()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("big.bin"), sample(300000)}});
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("big.bin"), 65536, 100);
        QTRY_VERIFY(Driver::callbackReturned(key));
        QByteArray received;
        const auto blocks = Driver::transfers(key);
        for (int i = 0; i < blocks.size(); ++i) {
            // Each block must begin where the bytes received so far end. A gap, an overlap or a
            // block out of order fails here, before the contents are compared.
            QCOMPARE(blocks[i].offset, qint64(received.size()));
            // Only the last block may have a length that is no multiple of 4096, because only the
            // end of the file can fall inside a unit.
            if (i + 1 < blocks.size())
                QCOMPARE(blocks[i].length % 4096, 0);
            received += blocks[i].data;
        }
        QCOMPARE(received, sample(300000));
        QCOMPARE(Driver::progress(key).size(), blocks.size() - 1);
    }

    // A placeholder stands for the version it was made for; by the time a program reads it
    // the server may hold another. A longer one once left its first bytes in the file, which
    // the system took for whole (a block had reached the placeholder's size): the program
    // read a content nobody wrote. The read fails instead; the next run brings the new version.
    void aVersionOfAnotherSizeIsNotTakenForThePlaceholders_data()
    {
        QTest::addColumn<qint64>("placeholderSize");
        QTest::addColumn<qint64>("serverSize");
        // The placeholder's 8192 bytes are exactly two units, so the first two units of the newer
        // file would fill it completely and leave 1808 bytes over, or 291808 in the next row. The
        // shorter version ends 1000 bytes before the placeholder's size.
        QTest::newRow("longer by less than a unit") << qint64(8192) << qint64(10000);
        QTest::newRow("longer by many units") << qint64(8192) << qint64(300000);
        QTest::newRow("shorter") << qint64(10000) << qint64(9000);
    }
    void aVersionOfAnotherSizeIsNotTakenForThePlaceholders()
    {
        QFETCH(qint64, placeholderSize);
        QFETCH(qint64, serverSize);
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(placeholderSize)}});
        const QByteArray newer(serverSize, 'n');
        // No sync follows this upload, so the placeholder and its journal row still describe the
        // old version when the read comes.
        f.serverPut(QStringLiteral("f.bin"), newer);

        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("f.bin"));
        QTRY_VERIFY(Driver::callbackReturned(key));
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Failed);
        // The count of failure replies is left open; the outcome and the file that stays
        // dehydrated are what matter.
        QVERIFY(!failureReplies(key).isEmpty());
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));
        QVERIFY(!f.cfapi()->isHydrating());

        // This run moves the placeholder to the newer version and its size. Only then does the
        // same request succeed, which shows that the earlier failure left nothing behind that
        // blocks the file.
        QVERIFY(f.sync());
        const CF_TRANSFER_KEY again = f.hydrate(QStringLiteral("f.bin"));
        QTRY_VERIFY(Driver::callbackReturned(again));
        QCOMPARE(Driver::outcome(again), Driver::Outcome::Completed);
        QCOMPARE(f.localData(QStringLiteral("f.bin")), newer);
        VERIFY_IN_SYNC(f);
    }

    void aFailedDownloadReportsTheFailure()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("gone.bin"), sample(70000)}});
        // The fault is added after the placeholder exists, so it meets the hydration's download
        // and not the set-up. The file stays in the server's model all the while.
        f.server.addFault({"GET", davRoot + QStringLiteral("gone.bin"), 404});
        QSignalSpy failure(f.vfs.data(), &Vfs::failureHydrating);

        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("gone.bin"), 65536, 100);
        QTRY_VERIFY(Driver::callbackReturned(key));
        QVERIFY(dataBlocks(key).isEmpty());
        // The failure reply names the range the system asked for.
        const auto replies = failureReplies(key);
        // Checked before the first reply is read by index. QVERIFY leaves the function when it
        // fails, so an empty list is never indexed.
        QVERIFY(!replies.isEmpty());
        QCOMPARE(replies[0].offset, 65536);
        QCOMPARE(replies[0].length, 100);
        QVERIFY(replies[0].data.isEmpty());
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Failed);
        QVERIFY(f.dehydrated(QStringLiteral("gone.bin")));
        QCOMPARE(f.record(QStringLiteral("gone.bin"))._type, ItemTypeVirtualFile);
        QCOMPARE(failure.size(), 1);
        // The second argument of the signal is the HTTP status, and the fourth is the path
        // relative to the sync folder, not the absolute one.
        QCOMPARE(failure[0][1].toInt(), 404);
        QCOMPARE(failure[0][3].toString(), QStringLiteral("gone.bin"));
        QCOMPARE(f.clientStatuses().value("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE"), quint64(1));
    }

    void onlyOkAndNoContentAreSuccesses()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("part.bin"), sample(100)}});
        // The reply is given the same 100 bytes the file has, so neither content nor length can be
        // the reason for the failure; the status 206 alone decides.
        f.server.addFault({"GET", davRoot + QStringLiteral("part.bin"), 206, sample(100)});
        QSignalSpy failure(f.vfs.data(), &Vfs::failureHydrating);
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("part.bin"));
        QTRY_VERIFY(Driver::callbackReturned(key));
        QVERIFY(!failureReplies(key).isEmpty());
        QCOMPARE(f.record(QStringLiteral("part.bin"))._type, ItemTypeVirtualFile);
        QVERIFY(f.dehydrated(QStringLiteral("part.bin")));
        QCOMPARE(failure.size(), 1);
        QCOMPARE(failure[0][1].toInt(), 206);
    }

    void anEmptyFileHydratesAtOnce()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("empty.txt"), QByteArray()}});
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("empty.txt"));
        QTRY_VERIFY(Driver::callbackReturned(key));
        // There is no byte to hand over, so neither data nor a failure reply may appear. The
        // request still has to end as completed, and the journal row still has to change to a
        // plain file of size 0.
        QVERIFY(Driver::transfers(key).isEmpty());
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Completed);
        QCOMPARE(f.record(QStringLiteral("empty.txt"))._type, ItemTypeFile);
        QCOMPARE(f.record(QStringLiteral("empty.txt"))._fileSize, 0);
        QVERIFY(!f.dehydrated(QStringLiteral("empty.txt")));
    }

    void refusedRequests_data()
    {
        QTest::addColumn<DWORD>("process");
        QTest::addColumn<bool>("withProcess");
        QTest::addColumn<bool>("inJournal");
        // Each row breaks one condition and keeps the other two, so a refusal can be traced to
        // that condition. The process id is read at run time, because the test program itself is
        // the client here.
        QTest::newRow("the client's own process") << DWORD(QCoreApplication::applicationPid()) << true << true;
        QTest::newRow("no process information") << reader << false << true;
        QTest::newRow("not in the journal") << reader << true << false;
    }
    void refusedRequests()
    {
        QFETCH(DWORD, process);
        QFETCH(bool, withProcess);
        QFETCH(bool, inJournal);
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(5000)}});
        if (!inJournal)
            QVERIFY(f.journal->deleteFileRecord(QStringLiteral("f.bin")));
        // Emptied after the set-up, so the check for no GET below shows that the refusal came
        // before any download was tried.
        f.server.clearRequests();
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("f.bin"), 0, 5000, process, withProcess);
        QTRY_VERIFY(Driver::callbackReturned(key));
        QCOMPARE(failureReplies(key).size(), 1);
        QVERIFY(dataBlocks(key).isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));
        QVERIFY(!f.cfapi()->isHydrating());
    }

    void oneHydrationPerFileAtATime()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(5000)}});
        // The held reply keeps the first hydration in progress for as long as the test needs.
        // Waiting until the server holds one reply makes sure that the first job has reached its
        // download before the second request is raised.
        f.holdDownloads(QStringLiteral("f.bin"));
        const CF_TRANSFER_KEY first = f.hydrate(QStringLiteral("f.bin"));
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        // A second request for the file is refused; the first goes on.
        const CF_TRANSFER_KEY second = f.hydrate(QStringLiteral("f.bin"));
        QTRY_VERIFY(Driver::callbackReturned(second));
        QCOMPARE(failureReplies(second).size(), 1);
        // The refusal of the second request must not end the first, whose callback is still
        // waiting for the held data at this point.
        QVERIFY(!Driver::callbackReturned(first));
        f.server.releaseAllHeld();
        QTRY_VERIFY(Driver::callbackReturned(first));
        QCOMPARE(Driver::outcome(first), Driver::Outcome::Completed);
        QCOMPARE(f.localData(QStringLiteral("f.bin")), sample(5000));
    }

    void theSystemCancelsAHydration()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(5000)}});
        // The whole record is kept, not only its type, so that any field changed by a cancelled
        // hydration shows up in the comparison below.
        const auto before = f.record(QStringLiteral("f.bin"));
        f.holdDownloads(QStringLiteral("f.bin"));
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("f.bin"));
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        Driver::cancelFetchData(key, reader);
        QTRY_VERIFY(Driver::callbackReturned(key));
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Cancelled);
        QVERIFY(dataBlocks(key).isEmpty());
        // The placeholder is back, the journal as it was.
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));
        QCOMPARE(f.record(QStringLiteral("f.bin")), before);
        QVERIFY(!f.cfapi()->isHydrating());
        // The reply is let go only after the checks, so none of the file's data could arrive
        // before the cancellation took effect.
        f.server.releaseAllHeld();
    }

    // Right after a start the credentials are not back from the keychain yet: the read
    // fails at once, and nothing goes to the server (a 401 there signs the user out).
    void aReadBeforeTheCredentialsAreReadyFailsWithoutARequest()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("early.bin"), sample(300)}});
        // The credentials are replaced only after the folder is set up, since that needs an
        // account that can reach the server. The next line makes sure that the new ones really are
        // not ready, as the test would prove nothing otherwise.
        f.account->setCredentials(new AccountTest::PromptlessHttpCredentials());
        QVERIFY(!f.account->credentials()->ready());
        QSignalSpy failed(f.cfapi(), &VfsCfApi::hydrationRequestFailed);
        QSignalSpy ready(f.cfapi(), &VfsCfApi::hydrationRequestReady);
        const int requests = f.server.requests().size();
        // Called directly on this thread, with no event loop run before the checks. The counts
        // therefore show that the failure is signalled before the call returns. The total number
        // of requests is compared, so a request of any method would be noticed.
        f.cfapi()->requestHydration(QStringLiteral("r0"), f.local(QStringLiteral("early.bin")));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(ready.size(), 0);
        QVERIFY(!f.cfapi()->isHydrating());
        QCOMPARE(f.server.requests().size(), requests);
        QVERIFY(f.dehydrated(QStringLiteral("early.bin")));
    }

    void theJobSpeaksTheLocalServerProtocol()
    {
        // The test takes the callback's part.
        HydrationFolder f;
        // The 20000 bytes of the first file go through a complete transfer; the second file is
        // used for both ways of cancelling, since each must leave it a placeholder.
        f.files({{QStringLiteral("done.bin"), sample(20000)}, {QStringLiteral("stopped.bin"), sample(100)}});
        QSignalSpy ready(f.cfapi(), &VfsCfApi::hydrationRequestReady);
        QSignalSpy finished(f.cfapi(), &VfsCfApi::hydrationRequestFinished);

        // The order is request, connect to the data server, connect to the cancellation server,
        // read to the end, finalise. The ready signal comes before the call returns, so both
        // servers can be connected to at once.
        f.cfapi()->requestHydration(QStringLiteral("r1"), f.local(QStringLiteral("done.bin")));
        QCOMPARE(ready.size(), 1);
        QVERIFY(f.cfapi()->isHydrating());
        QLocalSocket data;
        // The server name is derived from the request id. The cancellation server has the same
        // name with ":cancellation" added, so one id is enough to find both.
        data.connectToServer(hydrationServerName(QStringLiteral("r1")));
        QVERIFY(data.waitForConnected(10000));
        QLocalSocket cancellation;
        cancellation.connectToServer(hydrationServerName(QStringLiteral("r1")) + QStringLiteral(":cancellation"));
        QVERIFY(cancellation.waitForConnected(10000));
        // The first connection only.
        QLocalSocket second;
        second.connectToServer(hydrationServerName(QStringLiteral("r1")));
        // The system may complete a connection before the server has turned it away. A connection
        // that opens but brings nothing for half a second is therefore accepted as refused as
        // well.
        QVERIFY(!second.waitForConnected(2000) || !second.waitForReadyRead(500));
        // The whole file, no framing, then the end.
        QByteArray received;
        // The comma expression collects bytes on each poll and then tests for the end. Data can
        // still arrive between the last read and the change of state, which is why the buffer is
        // read once more afterwards.
        QTRY_VERIFY((received += data.readAll(), data.state() == QLocalSocket::UnconnectedState));
        received += data.readAll();
        QCOMPARE(received, sample(20000));
        // The job must have finished before it is finalised, because finalising a running job
        // cancels it, as the "r3" case below shows.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(f.cfapi()->finalizeHydrationJob(QStringLiteral("r1")), int(HydrationJob::Success));
        QCOMPARE(f.record(QStringLiteral("done.bin"))._type, ItemTypeFile);

        // Cancelled: exactly "cancelled" on the cancellation connection.
        const auto before = f.record(QStringLiteral("stopped.bin"));
        f.holdDownloads(QStringLiteral("stopped.bin"));
        f.cfapi()->requestHydration(QStringLiteral("r2"), f.local(QStringLiteral("stopped.bin")));
        QLocalSocket data2;
        data2.connectToServer(hydrationServerName(QStringLiteral("r2")));
        QVERIFY(data2.waitForConnected(10000));
        QLocalSocket cancellation2;
        cancellation2.connectToServer(hydrationServerName(QStringLiteral("r2")) + QStringLiteral(":cancellation"));
        QVERIFY(cancellation2.waitForConnected(10000));
        // Waits until the download is held at the server, so the cancellation meets a job in the
        // middle of its work and not one still starting.
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        f.cfapi()->cancelHydration(QStringLiteral("r2"), f.local(QStringLiteral("stopped.bin")));
        QByteArray signal;
        QTRY_VERIFY((signal += cancellation2.readAll(), cancellation2.state() == QLocalSocket::UnconnectedState));
        signal += cancellation2.readAll();
        QCOMPARE(signal, QByteArray("cancelled"));
        QCOMPARE(f.cfapi()->finalizeHydrationJob(QStringLiteral("r2")), int(HydrationJob::Cancelled));
        QVERIFY(f.dehydrated(QStringLiteral("stopped.bin")));
        QCOMPARE(f.record(QStringLiteral("stopped.bin")), before);
        f.server.releaseAllHeld();

        // A job finalised before it finished is cancelled; unknown ids change nothing.
        f.cfapi()->requestHydration(QStringLiteral("r3"), f.local(QStringLiteral("stopped.bin")));
        // Nothing has connected to this job and no event loop has run since the request, so it
        // cannot have finished. Finalising has to end it and leave the record and placeholder as
        // they were.
        QCOMPARE(f.cfapi()->finalizeHydrationJob(QStringLiteral("r3")), int(HydrationJob::Cancelled));
        QCOMPARE(f.record(QStringLiteral("stopped.bin")), before);
        QVERIFY(f.dehydrated(QStringLiteral("stopped.bin")));
        // An id without a job gives Error, which tells it apart from a job that was cancelled. The
        // last check also shows that none of the three jobs above remains.
        QCOMPARE(f.cfapi()->finalizeHydrationJob(QStringLiteral("unknown")), int(HydrationJob::Error));
        f.cfapi()->cancelHydration(QStringLiteral("unknown"), QString());
        QVERIFY(!f.cfapi()->isHydrating());

        // The servers live where only this user can go.
        struct stat st {};
        // The name is asked for an id that has no job, as only its folder matters. lstat does not
        // follow links, so a symbolic link in the folder's place would be judged itself and not by
        // its target.
        QVERIFY(lstat(QFile::encodeName(QFileInfo(hydrationServerName(QStringLiteral("x"))).absolutePath()).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(st.st_uid, geteuid());
    }

    void aJobWhoseServersFailIsStillFinalised()
    {
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(100)}});
        // Socket names longer than the system allows: no server can listen.
        QTemporaryDir runtime;
        // A Unix socket address on Linux holds 108 bytes of path. This folder's name alone has 120
        // characters, so every socket path below it is too long.
        const QString longFolder = runtime.path() + QLatin1Char('/') + QString(120, QLatin1Char('r'));
        QVERIFY(QDir().mkpath(longFolder));
        // Only the owner may enter the folder, as is expected of a runtime directory, so its
        // length is the one thing out of order.
        QFile::setPermissions(longFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(longFolder));
        // Runs on every way out, also when a failed check returns early. It is declared after the
        // temporary folder and so puts the variable back before that folder is removed.
        const auto restore = qScopeGuard([&previous] { qputenv("XDG_RUNTIME_DIR", previous); });
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("f.bin"));
        // Allows 90 seconds in place of the usual five. The test asks that the callback ends and
        // the job is finalised, not that this happens quickly.
        QTRY_VERIFY_WITH_TIMEOUT(Driver::callbackReturned(key), 90000);
        QVERIFY(!failureReplies(key).isEmpty());
        QVERIFY(!f.cfapi()->isHydrating());
        QCOMPARE(f.record(QStringLiteral("f.bin"))._type, ItemTypeVirtualFile);
    }

    void theServersAreThisUsersAlone()
    {
        // Changing to another user id and giving a folder to another owner both need root, so
        // without it the test is skipped and not reported as passed.
        if (geteuid() != 0)
            QSKIP("Needs root to act as another user and to give a folder away: not tested here");
        HydrationFolder f;
        f.files({{QStringLiteral("f.bin"), sample(3000)}, {QStringLiteral("g.bin"), sample(200)}});
        QTemporaryDir runtime;
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const auto restore = qScopeGuard([&previous] { qputenv("XDG_RUNTIME_DIR", previous); });

        // Another user connects first to both servers: closed without a byte;
        // this user's connections that follow are served.
        f.cfapi()->requestHydration(QStringLiteral("r1"), f.local(QStringLiteral("f.bin")));
        const QString data = hydrationServerName(QStringLiteral("r1"));
        const QString cancellation = data + QStringLiteral(":cancellation");
        // The owner-only modes would stop the other user at the path already. Widening them for a
        // moment lets the connection through to the servers, so their own handling of a foreign
        // user is tested. A failed QVERIFY in here leaves only the lambda, but still marks the
        // test as failed.
        const auto chmodAll = [&](mode_t folders, mode_t sockets) {
            QVERIFY(chmod(QFile::encodeName(runtime.path()).constData(), folders) == 0);
            QVERIFY(chmod(QFile::encodeName(QFileInfo(data).absolutePath()).constData(), folders) == 0);
            for (const auto &socket : {data, cancellation})
                QVERIFY(chmod(QFile::encodeName(socket).constData(), sockets) == 0);
        };
        // 0711 lets others pass through the folders without listing them, and connecting to a
        // socket needs write permission on it, which 0777 gives.
        chmodAll(0711, 0777);
        const pid_t stranger = connectAsAnotherUser({data, cancellation});
        QVERIFY(stranger > 0);
        int status = 0;
        bool ended = false;
        // WNOHANG lets the event loop go on, so the servers in this process can answer the child.
        // The macro may evaluate the expression again after the child has been collected, when
        // waitpid would return -1; the flag remembers that it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(ended = ended || waitpid(stranger, &status, WNOHANG) == stranger, 60000);
        chmodAll(0700, 0700);
        // Any exit code but 0 fails, and so does an end by a signal. The status goes into the
        // message because the code tells which step went wrong in the child.
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QStringLiteral("status %1").arg(status)));
        // A data server takes just one connection. That this one is served in full shows that the
        // stranger's attempt did not use it up.
        QLocalSocket own;
        own.connectToServer(data);
        QVERIFY(own.waitForConnected(10000));
        QLocalSocket ownCancellation;
        ownCancellation.connectToServer(cancellation);
        QVERIFY(ownCancellation.waitForConnected(10000));
        QByteArray received;
        QTRY_VERIFY((received += own.readAll(), own.state() == QLocalSocket::UnconnectedState));
        received += own.readAll();
        QCOMPARE(received, sample(3000));
        QCOMPARE(f.cfapi()->finalizeHydrationJob(QStringLiteral("r1")), int(HydrationJob::Success));

        // A servers' folder someone else owns holds no server: the hydration
        // fails, the file stays online only.
        const QString folder = QFileInfo(data).absolutePath();
        // The folder is removed and made again so that it is empty, which lets the check further
        // down see any socket created in it afterwards.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        QVERIFY(hydrationServerName(QStringLiteral("x")).isEmpty());
        f.server.clearRequests();
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("g.bin"));
        QTRY_VERIFY(Driver::callbackReturned(key));
        QVERIFY(!failureReplies(key).isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        // Qt lists sockets as system entries, which the default filter leaves out, so System has
        // to be named for a leftover socket to count.
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
        QVERIFY(!f.cfapi()->isHydrating());
        QVERIFY(f.dehydrated(QStringLiteral("g.bin")));
    }

    void anEncryptedFileArrivesDecrypted()
    {
        HydrationFolder f;
        DevServer::EndToEndEncryptionApi api {&f.server};
        // The existing capabilities are copied and extended, so what the account already knew
        // about the server stays in force.
        QVariantMap capabilities = f.account->capabilities().raw();
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
                            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        f.account->setCapabilities(capabilities);
        E2eFolderTest::useIdentity(f.account->e2e(), QStringLiteral("alice"));
        DevServer::Node *node = nullptr;
        QVERIFY(f.model.mkdir(SyncTest::user, QStringLiteral("Secret"), &node).ok());
        // The folder is marked as encrypted in the server's model before the client first syncs
        // it, so the client learns of the encryption from the server.
        node->isEncrypted = true;
        f.localMkdir(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QByteArray content = sample(12345);
        f.localWrite(QStringLiteral("Secret/plans.bin"), content);
        QVERIFY(f.sync());
        // Nothing exists on the server under the readable name, which shows that the upload was
        // encrypted before the download is tested.
        QVERIFY(!f.serverExists(QStringLiteral("Secret/plans.bin")));

        // Online only, then opened: the server's ciphertext arrives decrypted.
        QVERIFY(f.pin(QStringLiteral("Secret/plans.bin"), PinState::OnlineOnly));
        // The pin only records what is wanted; it is this run that removes the local data and
        // leaves a placeholder.
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("Secret/plans.bin")));
        QVERIFY(f.record(QStringLiteral("Secret/plans.bin")).isE2eEncrypted());
        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("Secret/plans.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(Driver::callbackReturned(key), 30000);
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Completed);
        // Compared with the plaintext the user wrote. Its 12345 bytes are three units of 4096 and
        // a rest of 57, so the decrypted stream also has to end correctly inside a unit.
        QCOMPARE(f.localData(QStringLiteral("Secret/plans.bin")), content);
        QCOMPARE(f.record(QStringLiteral("Secret/plans.bin"))._type, ItemTypeFile);
    }

    // An encrypted folder below a plain one whose record the journal knows as plain: the
    // lookup of the file's top-level folder ends at the plain folder. The hydration read that
    // folder's metadata as the key to the file's; it fails at once now, asking nothing.
    void anEncryptedFileWithoutAKnownTopLevelFolderFailsWithoutAskingTheServer()
    {
        HydrationFolder f;
        DevServer::EndToEndEncryptionApi api {&f.server};
        QVariantMap capabilities = f.account->capabilities().raw();
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
                            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        f.account->setCapabilities(capabilities);
        E2eFolderTest::useIdentity(f.account->e2e(), QStringLiteral("alice"));
        // The plain folder is the top level and the encrypted one lies below it, so a walk up from
        // the file passes "Plain/Secret" before it reaches "Plain".
        f.serverMkdir(QStringLiteral("Plain"));
        DevServer::Node *node = nullptr;
        QVERIFY(f.model.mkdir(SyncTest::user, QStringLiteral("Plain/Secret"), &node).ok());
        node->isEncrypted = true;
        f.localMkdir(QStringLiteral("Plain/Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Plain/Secret/plans.bin"), sample(12345));
        QVERIFY(f.sync());
        QVERIFY(f.pin(QStringLiteral("Plain/Secret/plans.bin"), PinState::OnlineOnly));
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("Plain/Secret/plans.bin")));
        auto top = f.record(QStringLiteral("Plain/Secret"));
        QVERIFY(top.isE2eEncrypted());
        // Only the folder's row is changed; the file's own row still says that it is encrypted.
        // The hydration therefore has to look for an encrypted folder above the file, and it finds
        // none.
        top._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        QVERIFY(f.journal->setFileRecord(top));
        f.server.clearRequests();

        const CF_TRANSFER_KEY key = f.hydrate(QStringLiteral("Plain/Secret/plans.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(Driver::callbackReturned(key), 30000);
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Failed);
        QVERIFY(f.dehydrated(QStringLiteral("Plain/Secret/plans.bin")));
        QStringList asked;
        // Requests of every method are gathered, as a metadata request would be as wrong here as a
        // download. On failure the message lists what was asked.
        for (const auto &r : f.server.requests())
            asked.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char(','))));
    }

    void populatingAFolder()
    {
        HydrationFolder f;
        f.serverMkdir(QStringLiteral("remote"));
        f.serverMkdir(QStringLiteral("remote/sub"));
        f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
        QVERIFY(f.sync());
        // Precondition: the sync has made the folder but not listed it. Were it already a plain
        // directory, the request below would have nothing to show.
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);

        // The folder hears of the entries before they exist, else the watcher's
        // reports of them would come first and be taken for the user's changes.
        QStringList announced;
        bool existedWhenAnnounced = false;
        // The direct connection runs the lambda inside the emit, on the emitting thread. A queued
        // one would run later, perhaps after the entries had been created, and the existence check
        // would then say nothing about the order.
        connect(f.vfs.data(), &Vfs::ownEntriesCreated, this, [&](const QStringList &paths) {
            announced = paths;
            existedWhenAnnounced = QFileInfo::exists(f.local(QStringLiteral("remote/inner.txt")));
        }, Qt::DirectConnection);

        f.server.clearRequests();
        const CF_TRANSFER_KEY key = Driver::fetchPlaceholders(f.local(QStringLiteral("remote")), reader);
        QTRY_VERIFY(Driver::callbackReturned(key));
        announced.sort();
        QCOMPARE(announced, (QStringList {f.local(QStringLiteral("remote")), f.local(QStringLiteral("remote/inner.txt")),
                                          f.local(QStringLiteral("remote/sub"))}));
        QVERIFY(!existedWhenAnnounced);
        const auto listings = f.server.requests("PROPFIND");
        // One listing of depth 1 covers the folder and its direct children. What lies in "sub" is
        // not asked for, so that folder stays a virtual directory until it is opened itself.
        QCOMPARE(listings.size(), 1);
        QCOMPARE(listings[0].header("Depth"), QByteArray("1"));
        const auto transfers = Driver::transfers(key);
        QCOMPARE(transfers.size(), 1);
        QCOMPARE(transfers[0].status, STATUS_SUCCESS);
        // The flag tells the system that the listing is complete and that it need not ask for this
        // folder again; the folder's state with populate=0 below is the lasting trace of it.
        QCOMPARE(transfers[0].flags, DWORD(CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION));
        QStringList names = transfers[0].names;
        names.sort();
        QCOMPARE(names, (QStringList {QStringLiteral("inner.txt"), QStringLiteral("sub")}));
        QCOMPARE(transfers[0].results, (QList<HRESULT> {S_OK, S_OK}));
        QVERIFY(f.dehydrated(QStringLiteral("remote/inner.txt")));
        // The placeholder reports the full size of "inner", five bytes, although it is dehydrated
        // and holds none of them.
        QCOMPARE(QFileInfo(f.local(QStringLiteral("remote/inner.txt"))).size(), 5);
        QCOMPARE(f.record(QStringLiteral("remote/inner.txt"))._type, ItemTypeVirtualFile);
        QCOMPARE(f.record(QStringLiteral("remote/sub"))._type, ItemTypeVirtualDirectory);
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeDirectory);
        QVERIFY(CfApiFolder::cloudState(f.local(QStringLiteral("remote"))).contains("populate=0"));
        VERIFY_IN_SYNC(f);
    }

    void populationsThatFail()
    {
        HydrationFolder f;
        f.serverMkdir(QStringLiteral("remote"));
        f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
        QVERIFY(f.sync());
        // The target's path begins with the same letters as the sync folder's, so a comparison of
        // plain text without the separator would take it for a place inside.
        QVERIFY(QDir().mkpath(f.tempDir.path() + QStringLiteral("/local2/d")));
        QVERIFY(QFile::link(f.tempDir.path() + QStringLiteral("/local2/d"), f.local(QStringLiteral("outside"))));
        // Shared by the two requests that must be turned away before the server is asked. Each
        // expects a single failure reply that covers no entries and no PROPFIND since the log was
        // emptied.
        const auto failedWithoutListing = [&f](CF_TRANSFER_KEY key) {
            QTRY_VERIFY(Driver::callbackReturned(key));
            const auto transfers = Driver::transfers(key);
            QCOMPARE(transfers.size(), 1);
            QCOMPARE(transfers[0].status, STATUS_UNSUCCESSFUL);
            QCOMPARE(transfers[0].length, 0);
            QVERIFY(f.server.requests("PROPFIND").isEmpty());
        };

        // From the client itself, and for a folder whose real place is
        // beside the sync root ("/x/local2" is not in "/x/local").
        f.server.clearRequests();
        failedWithoutListing(Driver::fetchPlaceholders(f.local(QStringLiteral("remote")), DWORD(QCoreApplication::applicationPid())));
        failedWithoutListing(Driver::fetchPlaceholders(f.local(QStringLiteral("outside")), reader));

        // A listing that fails is a failure, not a folder without entries.
        f.server.addFault({"PROPFIND", davRoot + QStringLiteral("remote"), 500});
        const CF_TRANSFER_KEY failed = Driver::fetchPlaceholders(f.local(QStringLiteral("remote")), reader);
        QTRY_VERIFY(Driver::callbackReturned(failed));
        const auto transfers = Driver::transfers(failed);
        QCOMPARE(transfers.size(), 1);
        QCOMPARE(transfers[0].status, STATUS_UNSUCCESSFUL);
        // The folder keeps the state of one not yet listed, in the journal and on disk, so a later
        // access can ask for its entries again.
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);
        QVERIFY(CfApiFolder::cloudState(f.local(QStringLiteral("remote"))).contains("populate=1"));
        QVERIFY(!f.localExists(QStringLiteral("remote/inner.txt")));

        // The sync root of a folder of the whole server: the listing is of
        // the root, whose own record there is none of.
        f.server.clearFaults();
        // The faults are cleared first, so the failure expected in the second transfer does not
        // come from the injected 500.
        const CF_TRANSFER_KEY root = Driver::fetchPlaceholders(f.localPath, reader);
        QTRY_VERIFY(Driver::callbackReturned(root));
        const auto rootTransfers = Driver::transfers(root);
        // Two answers come for one request, and their order counts: the entries are handed over
        // with success first, and the failure follows.
        QCOMPARE(rootTransfers.size(), 2);
        QCOMPARE(rootTransfers[0].status, STATUS_SUCCESS);
        QCOMPARE(rootTransfers[1].status, STATUS_UNSUCCESSFUL);
    }
};

// Supplies the program's entry point for a test without a GUI. The moc output is included after it
// because a class with Q_OBJECT declared in a .cpp file needs its generated code in the same
// translation unit.
HALVIK_TEST_GUILESS_MAIN(TestCfApiHydration)
#include "test_cfapi_hydration.moc"
