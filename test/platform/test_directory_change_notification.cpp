// Change notification for a folder tree on inotify, with events and waits:
// what a request reports, what it never reports, and when changes are lost.
#include "cloudfilestestutils.h"
#include "platform/cfapi.h"
#include "platform/dirchanges.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"
#include "platformtestutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Change = QPair<DWORD, QString>;

// One folder handle with its overlapped requests, as the folder watcher uses them.
struct DirectoryWatch
{
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    alignas(DWORD) char buffer[40960];
    DWORD size = sizeof buffer;
    DWORD lastError = 0;
    bool inFlight = false;

    explicit DirectoryWatch(const QString &root, DWORD size = 40960)
        : size(size)
    {
        dir = CreateFileW(root.toStdU16String().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~DirectoryWatch()
    {
        CancelIo(dir);
        CloseHandle(dir);
        CloseHandle(event);
    }
    // Places a request unless one is still in flight.
    bool request()
    {
        if (inFlight)
            return true;
        ResetEvent(event);
        overlapped = {};
        overlapped.hEvent = event;
        inFlight = ReadDirectoryChangesW(dir, buffer, size, TRUE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE,
            nullptr, &overlapped, nullptr);
        return inFlight;
    }
    // The records of the request once it completed; lastError tells a failure.
    std::optional<QList<Change>> result(DWORD timeoutMs = 10000)
    {
        if (WaitForSingleObject(event, timeoutMs) != WAIT_OBJECT_0)
            return std::nullopt;
        inFlight = false;
        QList<Change> changes;
        DWORD bytes = 0;
        if (!GetOverlappedResult(dir, &overlapped, &bytes, FALSE)) {
            lastError = GetLastError();
            return changes;
        }
        lastError = 0;
        for (DWORD offset = 0; bytes;) {
            const auto *info = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer + offset);
            changes.append({info->Action, QString::fromUtf16(info->FileName, info->FileNameLength / sizeof(WCHAR))});
            if (!info->NextEntryOffset)
                break;
            offset += info->NextEntryOffset;
        }
        return changes;
    }
    // Requests until every expected change was seen (in any batch) or time runs out.
    QList<Change> collectUntil(const QList<Change> &expected, int timeoutMs = 10000)
    {
        QList<Change> seen;
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const bool all = std::all_of(expected.begin(), expected.end(), [&](const Change &c) { return seen.contains(c); });
            if (all)
                break;
            if (!request())
                break;
            const auto batch = result(std::max<qint64>(1, deadline.remainingTime()));
            if (!batch)
                break;
            seen += *batch;
        }
        return seen;
    }
};

}

class TestDirectoryChangeNotification : public QObject
{
    Q_OBJECT

private slots:
    void eventsWakeTheirWaiters()
    {
        HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const HANDLE both[] = {manual, automatic};
        QCOMPARE(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
        SetEvent(automatic);
        QCOMPARE(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
        QCOMPARE(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT); // an auto-reset event wakes one wait
        SetEvent(manual);
        SetEvent(automatic);
        QCOMPARE(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0); // the lowest index wins
        QCOMPARE(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // a manual one stays signalled
        ResetEvent(manual);
        QCOMPARE(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
        const HANDLE bad[] = {manual, INVALID_HANDLE_VALUE};
        QCOMPARE(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        CloseHandle(manual);
        CloseHandle(automatic);
    }

    // Every kind of change below the root, in folders made or moved in after
    // the watch began too, as paths relative to the root.
    void reportsTheWholeSubtree()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        QDir().mkpath(root + "/old/deep");
        QTemporaryDir outside;
        QDir().mkpath(outside.path() + "/moved/inner");
        DirectoryWatch watch(root);
        QVERIFY(watch.dir != INVALID_HANDLE_VALUE);
        QVERIFY(watch.request());
        QVERIFY(!watch.result(50)); // nothing yet: the request waits

        writeFile(root + "/a.txt");
        QDir().mkpath(root + "/new/sub");
        writeFile(root + "/new/sub/b.txt");
        writeFile(root + "/old/deep/c.txt");
        QVERIFY(QFile::rename(root + "/a.txt", root + "/renamed.txt"));
        QVERIFY(QFile::remove(root + "/old/deep/c.txt"));
        QVERIFY(QDir().rename(outside.path() + "/moved", root + "/moved"));
        writeFile(root + "/moved/inner/d.txt");
        const QList<Change> expected = {
            {FILE_ACTION_ADDED, "a.txt"},
            {FILE_ACTION_MODIFIED, "a.txt"},
            {FILE_ACTION_ADDED, "new"},
            {FILE_ACTION_ADDED, "new/sub/b.txt"},
            {FILE_ACTION_ADDED, "old/deep/c.txt"},
            {FILE_ACTION_RENAMED_OLD_NAME, "a.txt"},
            {FILE_ACTION_RENAMED_NEW_NAME, "renamed.txt"},
            {FILE_ACTION_REMOVED, "old/deep/c.txt"},
            {FILE_ACTION_RENAMED_NEW_NAME, "moved"},
            {FILE_ACTION_ADDED, "moved/inner/d.txt"},
        };
        const auto seen = watch.collectUntil(expected);
        for (const auto &change : expected)
            QVERIFY2(seen.contains(change), qPrintable(QString("%1 %2").arg(change.first).arg(change.second)));
    }

    // Closing a file after writing is a change of its own; a link out of the
    // tree is never followed.
    void closingAfterWritingCountsButLinksAreNotFollowed()
    {
        QTemporaryDir dir;
        QTemporaryDir outside;
        writeFile(dir.path() + "/doc.txt", "1");
        QVERIFY(QFile::link(outside.path(), dir.path() + "/link"));
        DirectoryWatch watch(dir.path());
        QVERIFY(watch.request());
        writeFile(outside.path() + "/secret.txt");
        const int fd = ::open(QFile::encodeName(dir.path() + "/doc.txt").constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        QVERIFY(!watch.result(100)); // opening for writing is no change yet
        ::close(fd);
        const auto batch = watch.result();
        QVERIFY(batch);
        QCOMPARE(*batch, QList<Change>({{FILE_ACTION_MODIFIED, "doc.txt"}}));
    }

    // More than the buffer holds, an exhausted watch limit: the request ends
    // with ERROR_NOTIFY_ENUM_DIR and no records.
    void lostChangesEndTheRequest()
    {
        QTemporaryDir dir;
        {
            DirectoryWatch watch(dir.path());
            QVERIFY(watch.request());
            writeFile(dir.path() + "/first");
            QVERIFY(watch.result());
            // While no request is in flight the changes collect, more than 40960 bytes of them.
            for (int i = 0; i < 400; ++i)
                writeFile(dir.path() + QString("/a-rather-long-file-name-to-fill-the-buffer-quickly-%1.txt").arg(i));
            QVERIFY(watch.request());
            QVERIFY(watch.result());
            QCOMPARE(watch.lastError, DWORD(ERROR_NOTIFY_ENUM_DIR));
            // Afterwards requests report as usual; the first may still carry
            // the tail of the burst before the new file.
            QVERIFY(watch.request());
            writeFile(dir.path() + "/after");
            bool reported = false;
            for (int attempt = 0; attempt < 3 && !reported; ++attempt) {
                if (attempt > 0)
                    QVERIFY(watch.request());
                const auto batch = watch.result();
                reported = batch && batch->contains(Change{FILE_ACTION_ADDED, "after"});
            }
            QVERIFY(reported);
        }
        QDir().mkpath(dir.path() + "/x/y");
        platform::setChangeNotificationWatchLimit(2);
        DirectoryWatch limited(dir.path());
        QVERIFY(limited.request()); // the watch starts with the first request
        platform::setChangeNotificationWatchLimit(0);
        const auto batch = limited.result();
        QVERIFY(batch && batch->isEmpty());
        QCOMPARE(limited.lastError, DWORD(ERROR_NOTIFY_ENUM_DIR));
    }

    // A sync root mounted over itself: its handle reaches the folder beneath
    // the mount, where what programs do through the mount lands, as well as
    // the provider's own writes. Every change made through the mounted path
    // is reported, in the root itself too.
    void reportsChangesMadeThroughASyncRootsMount()
    {
        if (!platform::cloudFilesServeReads())
            QSKIP("FUSE cannot mount here (no usable /dev/fuse or mount permission): the mount is not tested");
        QTemporaryDir dir;
        const QString root = dir.path() + "/root";
        QVERIFY(QDir().mkpath(root + "/sub"));
        const std::u16string wideRoot = root.toStdU16String();
        QCOMPARE(CloudFilesTest::registerSyncRoot(root), S_OK);
        const CF_CALLBACK_REGISTRATION none[] = {{CF_CALLBACK_TYPE_NONE, nullptr}};
        CF_CONNECTION_KEY key {};
        qputenv("HALVIK_CLOUD_FILES_MOUNT", "1");
        QCOMPARE(CfConnectSyncRoot(wideRoot.c_str(), none, nullptr, CF_CONNECT_FLAG_NONE, &key), S_OK);
        {
            DirectoryWatch watch(root);
            QVERIFY(watch.request());
            // Another program, through the mount.
            QProcess shell;
            shell.setWorkingDirectory(root);
            shell.start("sh", {"-c", "printf x > new.txt && printf y >> new.txt && mv new.txt renamed.txt && mkdir made "
                                     "&& mv renamed.txt sub/ && rm sub/renamed.txt"});
            QVERIFY(shell.waitForFinished(30000));
            QCOMPARE(shell.exitCode(), 0);
            // This process, as the client's own calls go: beneath the mount.
            HANDLE own = CreateFileW(QString(root + "/own.txt").toStdU16String().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                FILE_ATTRIBUTE_NORMAL, nullptr);
            QVERIFY(own != INVALID_HANDLE_VALUE);
            CloseHandle(own);
            const QList<Change> expected = {{FILE_ACTION_ADDED, "new.txt"}, {FILE_ACTION_MODIFIED, "new.txt"},
                {FILE_ACTION_RENAMED_OLD_NAME, "new.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, "renamed.txt"},
                {FILE_ACTION_ADDED, "made"}, {FILE_ACTION_RENAMED_OLD_NAME, "renamed.txt"},
                {FILE_ACTION_RENAMED_NEW_NAME, "sub/renamed.txt"}, {FILE_ACTION_REMOVED, "sub/renamed.txt"},
                {FILE_ACTION_ADDED, "own.txt"}};
            const QList<Change> seen = watch.collectUntil(expected, 20000);
            for (const Change &change : expected)
                QVERIFY2(seen.contains(change), qPrintable(QString::number(change.first) + ' ' + change.second));
        }
        QCOMPARE(CfDisconnectSyncRoot(key), S_OK);
        CfUnregisterSyncRoot(wideRoot.c_str());
        qunsetenv("HALVIK_CLOUD_FILES_MOUNT");
    }

    // A deleted root ends the request with an error; CancelIo aborts one in flight.
    void rootDeletedAndCancelled()
    {
        QTemporaryDir parent;
        const QString root = parent.path() + "/root";
        QDir().mkpath(root);
        {
            DirectoryWatch watch(root);
            QVERIFY(watch.request());
            QVERIFY(QDir(root).removeRecursively());
            // The removals below the root come first; then the request ends in an error.
            DWORD error = 0;
            for (int i = 0; i < 5 && error != ERROR_ACCESS_DENIED; ++i) {
                if (!watch.request()) {
                    error = GetLastError();
                    break;
                }
                if (!watch.result())
                    break;
                error = watch.lastError;
            }
            QCOMPARE(error, DWORD(ERROR_ACCESS_DENIED));
            QCOMPARE(CreateFileW(root.toStdU16String().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                INVALID_HANDLE_VALUE);
        }
        QDir().mkpath(root);
        DirectoryWatch watch(root);
        QVERIFY(watch.request());
        QVERIFY(CancelIo(watch.dir));
        QVERIFY(watch.result(1000));
        QCOMPARE(watch.lastError, DWORD(ERROR_OPERATION_ABORTED));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDirectoryChangeNotification)
#include "test_directory_change_notification.moc"
