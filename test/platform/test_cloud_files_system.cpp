// The Cloud Files stand-in's system side with a provider of the test's own:
// requests raised by the driver and by programs reading through the mounted
// sync root, callbacks on threads of their own, the provider's transfers and
// what they do to the files, cancellation, and a provider that dies.
#include "cloudfilestestutils.h"

#include "platform/cfapi.h"
#include "platform/cfdriver.h"
#include "platform/cloudfiles_p.h"
#include "platform/fileapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"
#include "platformtestutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>
#include <QtTest/QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

// A provider scripted by the test. Its callbacks run on the system's threads.
struct Provider
{
    // Only Fail changes what the callbacks send. Whether they wait is decided by holding, so a
    // test sets the two separately.
    enum Answer { AtOnce, Hold, Fail };

    // What one callback was given, copied out of the structures the system passes, so that a test
    // can still compare it after the callback has returned.
    struct Call
    {
        CF_CALLBACK_TYPE type;
        QString path;
        CF_TRANSFER_KEY key;
        CF_CONNECTION_KEY connection;
        // 0 when the system gave no process information; withProcess tells that case from a real
        // id of 0.
        DWORD process;
        bool withProcess;
        qint64 fileSize;
        // For a fetch the required range, for a cancellation the cancelled one, for a population 0
        // and 0.
        qint64 offset;
        qint64 length;
        const void *context;
        Qt::HANDLE thread;
    };

    // Guards the list of calls and the hold. The callbacks read content and entries without it, so
    // a test fills those before it raises a request.
    QMutex mutex;
    QWaitCondition released;
    QAtomicInt running; // callbacks in progress
    bool holding = false;
    Answer answer = AtOnce;
    QByteArray content;
    QStringList entries; // names for populations; "dir/" for a folder
    QList<Call> calls;

    // The callbacks record before they wait for an answer, so a test can see a request arrive
    // while the provider still holds it.
    void record(CF_CALLBACK_TYPE type, const CF_CALLBACK_INFO *info, qint64 offset, qint64 length)
    {
        QMutexLocker lock(&mutex);
        // Volume and normalized path are joined into the full path, which the tests compare with
        // the path they asked for.
        calls << Call {type,
                       QString::fromUtf16(info->VolumeDosName) + QString::fromUtf16(info->NormalizedPath),
                       info->TransferKey,
                       info->ConnectionKey,
                       info->ProcessInfo ? info->ProcessInfo->ProcessId : 0,
                       info->ProcessInfo != nullptr,
                       info->FileSize.QuadPart,
                       offset,
                       length,
                       info->CallbackContext,
                       QThread::currentThreadId()};
    }

    // Hands out a copy made under the lock: tests poll this while callbacks on other threads may
    // still be adding calls.
    QList<Call> callsOf(CF_CALLBACK_TYPE type)
    {
        QMutexLocker lock(&mutex);
        QList<Call> out;
        for (const auto &call : std::as_const(calls)) {
            if (call.type == type)
                out << call;
        }
        return out;
    }

    // Blocks a callback while the test holds it. The answer is read after the hold has ended, so a
    // test can still change it while a callback waits.
    Answer waitForAnswer()
    {
        QMutexLocker lock(&mutex);
        // The wait gives up the mutex while it sleeps, which lets release and record in; the loop
        // looks at holding again after each wake-up, since a condition may wake without cause.
        while (holding)
            released.wait(&mutex);
        return answer;
    }

    void release()
    {
        QMutexLocker lock(&mutex);
        holding = false;
        released.wakeAll();
    }

    // Clears what the test before left in the shared provider. It wakes nobody and leaves running
    // alone, so callbacks still held must have been let go with finish before.
    void reset()
    {
        QMutexLocker lock(&mutex);
        holding = false;
        answer = AtOnce;
        content.clear();
        entries.clear();
        calls.clear();
    }

    // Lets every callback end before the test does.
    void finish()
    {
        release();
        // The limit of 30 s keeps a callback that hangs from hanging the whole test run.
        QDeadlineTimer deadline(30000);
        while (running.loadAcquire() > 0 && !deadline.hasExpired())
            QThread::msleep(5);
    }
};

// Counts a callback as running while it lives.
struct Running
{
    // Made first in each callback, so the count also drops on an early return, as in the failing
    // branch of onFetchData. Provider::finish waits for it to reach 0.
    Provider *p;
    explicit Running(Provider *provider)
        : p(provider)
    {
        p->running.ref();
    }
    ~Running() { p->running.deref(); }
};

// One provider for the whole test: a late callback never meets a freed one.
Provider *provider = new Provider;

// Sends one block, or a failure with a null buffer, for the request that info names. Only the two
// keys of info are used, so a test can fill in a CF_CALLBACK_INFO by hand and transfer from its
// own thread.
HRESULT transferData(const CF_CALLBACK_INFO *info, NTSTATUS status, const void *buffer, qint64 offset, qint64 length)
{
    CF_OPERATION_INFO op {};
    op.StructSize = sizeof(op);
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    CF_OPERATION_PARAMETERS params {};
    params.ParamSize = sizeof(params);
    params.TransferData.CompletionStatus = status;
    params.TransferData.Buffer = buffer;
    params.TransferData.Offset.QuadPart = offset;
    params.TransferData.Length.QuadPart = length;
    return CfExecute(&op, &params);
}

// Answers with the whole content, whatever range was asked for: a request for 100 bytes at 4096
// still brings the file from 0 to its end. A failure is reported for the required range instead.
void onFetchData(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *params)
{
    const Running running(provider);
    provider->record(CF_CALLBACK_TYPE_FETCH_DATA, info, params->FetchData.RequiredFileOffset.QuadPart, params->FetchData.RequiredLength.QuadPart);
    if (provider->waitForAnswer() == Provider::Fail) {
        transferData(info, STATUS_UNSUCCESSFUL, nullptr, params->FetchData.RequiredFileOffset.QuadPart, params->FetchData.RequiredLength.QuadPart);
        return;
    }
    // The copy shares its bytes with the provider's content and keeps them alive for the transfers
    // below, even if the original is cleared meanwhile.
    const QByteArray content = provider->content;
    // Whole units first, the rest as the last block.
    const qsizetype whole = content.size() - content.size() % 4096;
    // A block must start at a multiple of 4096 and be whole units long unless it reaches the end
    // of the file. 10000 bytes go as 8192 and 1808, 5000 as 4096 and 904; 3000 bytes have no whole
    // unit and go as the last block alone.
    if (whole > 0)
        transferData(info, STATUS_SUCCESS, content.constData(), 0, whole);
    // Content that is an exact multiple of 4096 was sent completely above and has no rest; empty
    // content sends nothing.
    if (whole < content.size())
        transferData(info, STATUS_SUCCESS, content.constData() + whole, whole, content.size() - whole);
}

// A cancellation is recorded and needs no answer. It does not wait for the hold either, so a test
// sees it while the fetch it cancels is still held.
void onCancelFetchData(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *params)
{
    const Running running(provider);
    provider->record(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, info, params->Cancel.FetchData.FileOffset.QuadPart, params->Cancel.FetchData.Length.QuadPart);
}

// Turns the provider's list of names into placeholders and transfers them in one go. The outcome
// of CfExecute is not looked at here; the tests ask the driver for it.
void onFetchPlaceholders(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
{
    const Running running(provider);
    provider->record(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, info, 0, 0);
    const Provider::Answer answer = provider->waitForAnswer();
    std::vector<std::u16string> names;
    std::vector<CF_PLACEHOLDER_CREATE_INFO> entries;
    // The names are complete before the loop below takes pointers into them. Taking c_str() while
    // the vector still grows would leave pointers to strings that have moved.
    for (const auto &entry : std::as_const(provider->entries))
        names.push_back(QString(entry).remove(QLatin1Char('/')).toStdU16String());
    for (int i = 0; i < provider->entries.size(); ++i) {
        CF_PLACEHOLDER_CREATE_INFO e {};
        e.RelativeFileName = names[size_t(i)].c_str();
        // A fixed time in the unit Windows file times use, 100 ns since 1601: Unix seconds times
        // 10000000, plus the distance between the two epochs.
        e.FsMetadata.BasicInfo.LastWriteTime.QuadPart = 1600000000LL * 10000000 + 116444736000000000LL;
        // "sub/" becomes a folder named "sub" with size 0, "a.txt" a file of 5 bytes. The slash is
        // only a mark and was taken off the name above.
        const bool dir = provider->entries.at(i).endsWith(QLatin1Char('/'));
        e.FsMetadata.BasicInfo.FileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        e.FsMetadata.FileSize.QuadPart = dir ? 0 : 5;
        e.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        entries.push_back(e);
    }
    CF_OPERATION_INFO op {};
    op.StructSize = sizeof(op);
    op.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    CF_OPERATION_PARAMETERS params {};
    params.ParamSize = sizeof(params);
    // The transfer is the complete listing, so once it succeeds the folder is not asked for again:
    // its state turns to populate=0 and a second listing raises no request.
    params.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    // The entries go along with a failure too; the status alone decides that the folder still has
    // to be populated.
    params.TransferPlaceholders.CompletionStatus = answer == Provider::Fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    // The array and the names it points to are locals of this function, so they live until
    // CfExecute has returned.
    params.TransferPlaceholders.PlaceholderArray = entries.data();
    params.TransferPlaceholders.PlaceholderCount = DWORD(entries.size());
    params.TransferPlaceholders.PlaceholderTotalCount.QuadPart = qint64(entries.size());
    CfExecute(&op, &params);
}

// The table is passed without a count; the entry of type NONE marks its end and has to stay last.
const CF_CALLBACK_REGISTRATION callbacks[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, onFetchData},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, onCancelFetchData},
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, onFetchPlaceholders},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

// Reads the state kept in an extended attribute of the file itself, without following a symbolic
// link. A missing attribute or one longer than the buffer gives an empty array, so a check with
// contains then fails instead of passing by chance.
QByteArray cloudState(const QString &path)
{
    char buffer[128] = {};
    const ssize_t n = lgetxattr(QFile::encodeName(path).constData(), "user.halvik.cf.state", buffer, sizeof(buffer));
    return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
}

// A connected sync root with the test's provider, mounted or played by the driver.
struct Root
{
    Provider &scripted = *provider;
    // Declared before root, which is built from its path. It is destroyed after the destructor's
    // body has run, so the folder is removed when the sync root is already disconnected and
    // unregistered.
    QTemporaryDir dir;
    QString root = dir.path() + QStringLiteral("/root");
    CF_CONNECTION_KEY key {};
    // Stays false when the constructor gives up early. A test that disconnects by itself sets it
    // back to false, so the destructor does not disconnect the same key again.
    bool connected = false;
    // Its value means nothing; its address is handed over when connecting and must come back as
    // the context of the callbacks.
    int context = 0;

    // QCOMPARE returns from this constructor only, not from the test: after a failure here the
    // test goes on with a root that is not connected, and the failure is already reported.
    explicit Root(bool mounted)
    {
        scripted.reset();
        // Set before the root is connected and unset in the destructor, so the choice of one test
        // does not reach the next.
        qputenv("HALVIK_CLOUD_FILES_MOUNT", mounted ? "1" : "0");
        QDir().mkpath(root);
        QCOMPARE(CloudFilesTest::registerSyncRoot(root), S_OK);
        // The flags ask for the id of the reading process, which the tests compare, and make the
        // provider's own reads of a dehydrated file fail instead of raising a request to itself.
        QCOMPARE(CfConnectSyncRoot(w(root).c_str(), callbacks, &context,
                                   CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION, &key),
                 S_OK);
        connected = true;
    }

    // Held callbacks are let go and waited for first, so that none is still answering when its
    // connection goes. Disconnecting comes before unregistering, the reverse of the constructor.
    ~Root()
    {
        scripted.finish();
        if (connected)
            CfDisconnectSyncRoot(key);
        CfUnregisterSyncRoot(w(root).c_str());
        qunsetenv("HALVIK_CLOUD_FILES_MOUNT");
    }

    // With a mount this path leads through it, so opening or listing the result may raise a
    // request.
    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    // A dehydrated placeholder of size bytes, or an on-demand folder.
    void placeholder(const QString &name, qint64 size, bool folder = false)
    {
        // A named local, because the entry keeps only a pointer to the characters and they must
        // last until the placeholder is created.
        const std::u16string fileName = w(name);
        CF_PLACEHOLDER_CREATE_INFO entry {};
        entry.RelativeFileName = fileName.c_str();
        entry.FsMetadata.BasicInfo.LastWriteTime.QuadPart = 1600000000LL * 10000000 + 116444736000000000LL;
        entry.FsMetadata.BasicInfo.FileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        entry.FsMetadata.FileSize.QuadPart = size;
        entry.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        // A failure returns from this helper only; the calling test goes on.
        QCOMPARE(CfCreatePlaceholders(w(root).c_str(), &entry, 1, CF_CREATE_FLAG_NONE, nullptr), S_OK);
    }
};

// The alphabet over and over, with no zero byte in it. 4096 is not a multiple of 26 (4096 % 26 is
// 14, an 'o'), so a block written one unit off, or a range left as zeros, differs from what is
// expected.
QByteArray content(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    return data;
}

// A program reading a file through the mount.
std::unique_ptr<QProcess> startReader(const QString &path)
{
    // Returns while the program may still be waiting for its data, which lets a test hold, count
    // or kill readers. The caller waits for the end and then reads the output.
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("cat"), {path});
    // Once started, the process has a valid id, which a test needs to send it a signal.
    process->waitForStarted();
    return process;
}

// The folder registered and connected again after its provider went: a read through the
// mount gets the file's data from the new provider.
void connectAgainAndRead(const QString &root)
{
    // Expects f.bin to lie in the folder already as a placeholder of 3000 bytes, the size of the
    // content served here.
    Provider &scripted = *provider;
    scripted.reset();
    scripted.content = content(3000);
    QCOMPARE(CloudFilesTest::registerSyncRoot(root), S_OK);
    CF_CONNECTION_KEY key {};
    // Connected without flags: the reader is another process, and nobody here looks at its id.
    QCOMPARE(CfConnectSyncRoot(w(root).c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key), S_OK);
    auto reader = startReader(root + QStringLiteral("/f.bin"));
    QVERIFY(reader->waitForFinished(60000));
    QCOMPARE(reader->readAllStandardOutput(), content(3000));
    // Callbacks end before the disconnect, in the same order as in the destructor of Root.
    scripted.finish();
    QCOMPARE(CfDisconnectSyncRoot(key), S_OK);
    QCOMPARE(CfUnregisterSyncRoot(w(root).c_str()), S_OK);
}

// QSKIP returns from the function it stands in, so this belongs into the test itself and not into
// a helper, and before the test sets anything up.
#define SKIP_WITHOUT_MOUNT()                                                                                           \
    if (!platform::cloudFilesServeReads())                                                                             \
    QSKIP("FUSE cannot mount here (no usable /dev/fuse or mount permission): the mount is not tested")

}

// Tests with Root r(false) raise requests by calling the driver directly and run anywhere; those
// that need programs reading through the mount skip themselves where FUSE cannot mount. A slot
// ending in _data fills the table for the slot of the same name, which runs once for each row.
class TestCloudFilesSystem : public QObject
{
    Q_OBJECT

private slots:
    void driverRaisesRequestsOnThreadsOfTheirOwn()
    {
        Root r(false);
        r.scripted.content = content(10000);
        r.placeholder(QStringLiteral("f.bin"), 10000);
        const auto before = QFileInfo(r.path(QStringLiteral("f.bin"))).lastModified();

        // Asks for 100 bytes in the middle in the name of process 4242. These values must reach
        // the callback unchanged, although the provider answers with the whole file.
        const CF_TRANSFER_KEY key = platform::CloudFilesDriver::fetchData(r.path(QStringLiteral("f.bin")), 4096, 100, 4242);
        QVERIFY(key != 0);
        // The callback runs on another thread. Once it has returned, the recorded call, the
        // transfers and the outcome no longer change.
        QTRY_VERIFY(platform::CloudFilesDriver::callbackReturned(key));
        const auto calls = r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].path, r.path(QStringLiteral("f.bin")));
        QCOMPARE(calls[0].key, key);
        QCOMPARE(calls[0].connection.Internal, r.key.Internal);
        QCOMPARE(calls[0].process, DWORD(4242));
        QCOMPARE(calls[0].fileSize, 10000);
        QCOMPARE(calls[0].offset, 4096);
        QCOMPARE(calls[0].length, 100);
        QCOMPARE(calls[0].context, static_cast<const void *>(&r.context));
        QVERIFY(calls[0].thread != QThread::currentThreadId());

        // The data hydrates the file: readable again, the same time.
        QCOMPARE(platform::CloudFilesDriver::outcome(key), platform::CloudFilesDriver::Outcome::Completed);
        const auto transfers = platform::CloudFilesDriver::transfers(key);
        // The provider cut 10000 bytes into 0 to 8192 and a last block of 1808, which ends exactly
        // at the end of the file.
        QCOMPARE(transfers.size(), 2);
        QCOMPARE(transfers[1].offset, 8192);
        QCOMPARE(transfers[1].length, 1808);
        QFile f(r.path(QStringLiteral("f.bin")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content(10000));
        // Hydrating is not an edit: a changed time would make the file look modified.
        QCOMPARE(QFileInfo(r.path(QStringLiteral("f.bin"))).lastModified(), before);
        QVERIFY(!(GetFileAttributesW(w(r.path(QStringLiteral("f.bin"))).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE));
        QVERIFY(cloudState(r.path(QStringLiteral("f.bin"))).contains("dehydrated=0"));

        // Nothing serves paths outside a connected root.
        QCOMPARE(platform::CloudFilesDriver::fetchData(r.dir.path() + QStringLiteral("/other"), 0, 1, 4242), CF_TRANSFER_KEY(0));
    }

    // The rows are for a file of 10000 bytes. A block is accepted when it starts at a multiple of
    // 4096 and either is whole units long or ends with the file, as 8192 + 1808 does.
    void transfersFollowTheBlockRule_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("whole units from 0") << qint64(0) << qint64(8192) << true;
        QTest::newRow("the end") << qint64(8192) << qint64(1808) << true;
        QTest::newRow("not at a unit") << qint64(1) << qint64(4096) << false;
        QTest::newRow("part of a unit, not the end") << qint64(0) << qint64(100) << false;
        // 8192 + 4096 is 12288: aligned and a whole unit, but past the 10000 bytes of the file.
        QTest::newRow("beyond the end") << qint64(8192) << qint64(4096) << false;
    }
    void transfersFollowTheBlockRule()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(bool, accepted);
        Root r(false);
        // The callback is held before it can answer, so the transfers of this test are the only
        // ones. The content stays empty, so the callback sends nothing when Root lets it go at the
        // end.
        r.scripted.holding = true;
        r.placeholder(QStringLiteral("f.bin"), 10000);
        const CF_TRANSFER_KEY key = platform::CloudFilesDriver::fetchData(r.path(QStringLiteral("f.bin")), 0, 10000, 4242);
        // Waits until the callback has arrived and is held; the request is open from here on.
        QTRY_COMPARE(r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA).size(), 1);
        CF_CALLBACK_INFO info {};
        info.ConnectionKey = r.key;
        info.TransferKey = key;
        const QByteArray data(int(length), 'x');
        // Only acceptance is compared, not the exact error of a refused block.
        QCOMPARE(SUCCEEDED(transferData(&info, STATUS_SUCCESS, data.constData(), offset, length)), accepted);
        // A failure ends the request; what comes later is too late.
        QCOMPARE(transferData(&info, STATUS_UNSUCCESSFUL, nullptr, 0, 10000), S_OK);
        QCOMPARE(platform::CloudFilesDriver::outcome(key), platform::CloudFilesDriver::Outcome::Failed);
        QCOMPARE(transferData(&info, STATUS_SUCCESS, data.constData(), 0, 4096), HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_REQUEST_ABORTED));
        // Also true in the rows whose block was accepted: a part of the data followed by a failure
        // does not make the file hydrated.
        QVERIFY(cloudState(r.path(QStringLiteral("f.bin"))).contains("dehydrated=1"));
    }

    void populationCreatesTheEntries()
    {
        Root r(false);
        r.placeholder(QStringLiteral("d"), 0, true);
        // ".." is no valid name for an entry and is there to be refused.
        r.scripted.entries = {QStringLiteral("a.txt"), QStringLiteral("sub/"), QStringLiteral("..")};
        const CF_TRANSFER_KEY key = platform::CloudFilesDriver::fetchPlaceholders(r.path(QStringLiteral("d")), 4242);
        QTRY_VERIFY(platform::CloudFilesDriver::callbackReturned(key));
        const auto transfers = platform::CloudFilesDriver::transfers(key);
        QCOMPARE(transfers.size(), 1);
        QCOMPARE(transfers[0].names, (QStringList {QStringLiteral("a.txt"), QStringLiteral("sub"), QStringLiteral("..")}));
        // Each entry has a result of its own: the refused name does not keep the other two from
        // being created.
        QCOMPARE(transfers[0].results, (QList<HRESULT> {S_OK, S_OK, HRESULT_FROM_WIN32(ERROR_INVALID_NAME)}));
        QVERIFY(QFileInfo(r.path(QStringLiteral("d/a.txt"))).isFile());
        QVERIFY(QFileInfo(r.path(QStringLiteral("d/sub"))).isDir());
        QVERIFY(cloudState(r.path(QStringLiteral("d"))).contains("populate=0"));

        // A failed population leaves the folder to be populated.
        r.placeholder(QStringLiteral("e"), 0, true);
        // The entries are still set and are transferred along with the failure; the folder must
        // stay unpopulated all the same.
        r.scripted.answer = Provider::Fail;
        const CF_TRANSFER_KEY failed = platform::CloudFilesDriver::fetchPlaceholders(r.path(QStringLiteral("e")), 4242);
        QTRY_VERIFY(platform::CloudFilesDriver::callbackReturned(failed));
        QCOMPARE(platform::CloudFilesDriver::outcome(failed), platform::CloudFilesDriver::Outcome::Failed);
        QVERIFY(cloudState(r.path(QStringLiteral("e"))).contains("populate=1"));
    }

    void programsReadDehydratedFilesThroughTheMount()
    {
        SKIP_WITHOUT_MOUNT();
        Root r(true);
        r.scripted.content = content(10000);
        r.placeholder(QStringLiteral("f.bin"), 10000);
        // Programs see the bits the file gets back, and a file system named NTFS.
        QCOMPARE(int(QFileInfo(r.path(QStringLiteral("f.bin"))).permissions() & QFile::ReadOwner), int(QFile::ReadOwner));
        QCOMPARE(platform::fileSystemNameOf(r.root.toStdString()), std::u16string(u"NTFS"));

        // A reader on a thread of its own: the request names its process.
        QProcess reader;
        // The main thread only starts the reading thread and waits for it, so the thread that
        // reads has another id than the process. The request must carry the id of the process.
        reader.start(QStringLiteral("python3"), {QStringLiteral("-c"),
                                                  QStringLiteral("import sys, threading\n"
                                                                 "t = threading.Thread(target=lambda: sys.stdout.buffer.write(open(sys.argv[1], 'rb').read()))\n"
                                                                 "t.start(); t.join()"),
                                                  r.path(QStringLiteral("f.bin"))});
        QVERIFY(reader.waitForStarted());
        // Taken while the process runs; QProcess gives 0 once it has finished.
        const qint64 readerProcess = reader.processId();
        QVERIFY(reader.waitForFinished(60000));
        QCOMPARE(reader.exitCode(), 0);
        QCOMPARE(reader.readAllStandardOutput(), content(10000));
        const auto calls = r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA);
        // One request serves the whole file, in however many pieces the program reads it.
        QCOMPARE(calls.size(), 1);
        QCOMPARE(qint64(calls[0].process), readerProcess);
        QCOMPARE(calls[0].path, r.path(QStringLiteral("f.bin")));

        // Hydrated, the file is read like any other.
        auto again = startReader(r.path(QStringLiteral("f.bin")));
        QVERIFY(again->waitForFinished(60000));
        QCOMPARE(again->readAllStandardOutput(), content(10000));
        // Still the one call from before: the second reader got its bytes without the provider.
        QCOMPARE(r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA).size(), 1);
    }

    // Files opened through the mount and still open (a journal, a watch)
    // keep the unmounted connection alive: the disconnect still ends, and
    // the stale file answers errors instead of waiting.
    void disconnectEndsWhileFilesOnTheMountStayOpen()
    {
        SKIP_WITHOUT_MOUNT();
        auto r = std::make_unique<Root>(true);
        const QByteArray file = QFile::encodeName(r->path(QStringLiteral("journal.db")));
        const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        // Declared after r, so the file is closed before the root is destroyed, and on a failed
        // check as well.
        const auto closeFile = qScopeGuard([fd] { ::close(fd); });
        QCOMPARE(::write(fd, "x", 1), ssize_t(1));
        const int watch = inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(r->root).constData(), IN_CREATE) >= 0);

        auto done = std::make_shared<std::atomic<bool>>(false);
        // Runs on a thread of its own so that the wait for its end can have a limit. The key is
        // copied, so the thread does not touch r.
        std::thread disconnect([key = r->key, done] {
            CfDisconnectSyncRoot(key);
            *done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done->load(), 30000);
        disconnect.join();
        // Keeps the destructor of Root from disconnecting this key a second time.
        r->connected = false;
        // The descriptor belongs to the connection that is gone: the write must fail at once, and
        // its "y" must not appear in the folder.
        QCOMPARE(::write(fd, "y", 1), ssize_t(-1));
        // What was written through the mount lies in the folder itself.
        QFile beneath(QString::fromLocal8Bit(file));
        // The path is the same as before, but with the mount gone it leads to the folder beneath.
        QVERIFY(beneath.open(QIODevice::ReadOnly));
        QCOMPARE(beneath.readAll(), QByteArray("x"));
    }

    void listingAFolderPopulatesItFirst()
    {
        SKIP_WITHOUT_MOUNT();
        Root r(true);
        r.placeholder(QStringLiteral("d"), 0, true);
        r.scripted.entries = {QStringLiteral("a.txt"), QStringLiteral("sub/")};
        QProcess ls;
        ls.start(QStringLiteral("ls"), {r.path(QStringLiteral("d"))});
        QVERIFY(ls.waitForFinished(60000));
        // Into a pipe ls writes one sorted name to a line. Both entries must be there in the first
        // listing, so the listing waited for the population.
        QCOMPARE(ls.readAllStandardOutput(), QByteArray("a.txt\nsub\n"));
        ls.start(QStringLiteral("ls"), {r.path(QStringLiteral("d"))});
        QVERIFY(ls.waitForFinished(60000));
        // The second listing found the folder populated and raised no request.
        QCOMPARE(r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS).size(), 1);

        // A failed population is an error for the program, and is asked again.
        r.placeholder(QStringLiteral("e"), 0, true);
        r.scripted.answer = Provider::Fail;
        ls.start(QStringLiteral("ls"), {r.path(QStringLiteral("e"))});
        QVERIFY(ls.waitForFinished(60000));
        QVERIFY(ls.exitCode() != 0);
        QVERIFY(cloudState(r.path(QStringLiteral("e"))).contains("populate=1"));
    }

    void waitingReadersHoldNoWorker()
    {
        SKIP_WITHOUT_MOUNT();
        Root r(true);
        r.scripted.content = content(5000);
        // Set before the first reader starts, so that the requests of all 20 files stay open at
        // the same time.
        r.scripted.holding = true;
        // Declared after r, so readers left over by a failed check are ended before the root is
        // taken down.
        std::vector<std::unique_ptr<QProcess>> readers;
        for (int i = 0; i < 20; ++i) {
            r.placeholder(QStringLiteral("f%1").arg(i), 5000);
            readers.push_back(startReader(r.path(QStringLiteral("f%1").arg(i))));
        }
        // A second reader of the same file waits for the same request.
        readers.push_back(startReader(r.path(QStringLiteral("f0"))));
        // 21 readers but 20 requests: the second reader of f0 joined the one already open.
        QTRY_COMPARE_WITH_TIMEOUT(r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA).size(), 20, 30000);
        QTRY_COMPARE(platform::CloudFilesDriver::requestCount(r.path(QStringLiteral("f0"))), 1);

        // Meanwhile the provider's own accesses are served; its own read of a
        // dehydrated file fails at once instead of waiting for itself.
        r.placeholder(QStringLiteral("own.bin"), 100);
        // The test process is the provider here, so this read goes through its own mount while its
        // callbacks are held.
        QFile own(r.path(QStringLiteral("own.bin")));
        QVERIFY(own.open(QIODevice::ReadOnly));
        QElapsedTimer timer;
        timer.start();
        // Opening succeeds and only the read fails. Waiting instead would be a deadlock, since
        // nobody else could answer.
        QCOMPARE(own.read(10).size(), 0);
        QVERIFY(timer.elapsed() < 10000);
        // The refused read must not leave a request behind either.
        QCOMPARE(platform::CloudFilesDriver::requestCount(r.path(QStringLiteral("own.bin"))), 0);
        QFile written(r.path(QStringLiteral("plain.txt")));
        QVERIFY(written.open(QIODevice::WriteOnly));
        QCOMPARE(written.write("plain"), 5);
        written.close();
        // Creating, writing and listing go through the mount as well and need a free worker; if
        // the 21 waiting readers held them, these calls would hang here.
        QVERIFY(QDir(r.root).entryList(QDir::Files).contains(QStringLiteral("plain.txt")));

        r.scripted.release();
        for (auto &reader : readers) {
            QVERIFY(reader->waitForFinished(60000));
            QCOMPARE(reader->readAllStandardOutput(), content(5000));
        }
    }

    void aKilledReaderCancelsAndAFailedTransferIsAnError()
    {
        SKIP_WITHOUT_MOUNT();
        Root r(true);
        r.scripted.content = content(5000);
        r.scripted.holding = true;
        r.placeholder(QStringLiteral("f.bin"), 5000);
        auto reader = startReader(r.path(QStringLiteral("f.bin")));
        QTRY_COMPARE_WITH_TIMEOUT(r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA).size(), 1, 30000);
        // Kept for later, to tell that the cancellation and the outcome belong to this very
        // request.
        const CF_TRANSFER_KEY key = r.scripted.callsOf(CF_CALLBACK_TYPE_FETCH_DATA)[0].key;
        ::kill(pid_t(reader->processId()), SIGKILL);
        QVERIFY(reader->waitForFinished(30000));
        // Arrives while the callback of the fetch is still held, so a cancellation does not queue
        // behind the callback it is about.
        QTRY_COMPARE_WITH_TIMEOUT(r.scripted.callsOf(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA).size(), 1, 30000);
        QCOMPARE(r.scripted.callsOf(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA)[0].key, key);
        QCOMPARE(platform::CloudFilesDriver::outcome(key), platform::CloudFilesDriver::Outcome::Cancelled);
        // The callback now sends its data for a request that has been cancelled; the file must
        // stay dehydrated.
        r.scripted.release();
        QTRY_VERIFY(platform::CloudFilesDriver::callbackReturned(key));
        QVERIFY(cloudState(r.path(QStringLiteral("f.bin"))).contains("dehydrated=1"));

        // A provider that fails: the program reads an I/O error, not zeros.
        r.scripted.answer = Provider::Fail;
        // The cancelled request is over, so this reader raises a new one, which the provider
        // answers with a failure.
        auto failing = startReader(r.path(QStringLiteral("f.bin")));
        QVERIFY(failing->waitForFinished(60000));
        QVERIFY(failing->exitCode() != 0);
        QVERIFY(failing->readAllStandardOutput().isEmpty());
        QVERIFY(failing->readAllStandardError().contains("Input/output error"));
    }

    void editsReachInotifyWatchers()
    {
        SKIP_WITHOUT_MOUNT();
        Root r(true);
        // Not blocking, because the events are polled for below and a read without events must
        // return.
        const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watcher >= 0);
        // The watch stands before the edit begins; events from before it would be lost.
        QVERIFY(inotify_add_watch(watcher, QFile::encodeName(r.root).constData(), IN_CLOSE_WRITE | IN_CREATE) >= 0);
        QProcess edit;
        // With sh -c the first argument after the script becomes $0, so the path needs no quoting
        // inside the script.
        edit.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo hello > \"$0\""), r.path(QStringLiteral("edited.txt"))});
        QVERIFY(edit.waitForFinished(30000));
        TestUtils::InotifyEvents events(watcher);
        QTRY_VERIFY(events.named("edited.txt"));
        close(watcher);
    }

    void aProviderThatDiesLeavesNoZerosAndTheNextStartMountsAgain()
    {
        SKIP_WITHOUT_MOUNT();
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        // Whatever happens, no dead mount stays behind.
        const auto detach = qScopeGuard([&root] {
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), root});
        });
        QProcess helper;
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/cloud_files_mount_helper"), {root});
        // The helper's line tells that its mount stands. Without waiting for it, the placeholder
        // and the kill could come too early.
        QVERIFY(helper.waitForReadyRead(30000));
        QCOMPARE(helper.readAllStandardOutput(), QByteArray("mounted\n"));
        {
            // The placeholder lies beneath the mount of the helper.
            const std::u16string name = u"f.bin";
            CF_PLACEHOLDER_CREATE_INFO entry {};
            entry.RelativeFileName = name.c_str();
            entry.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            // The same size as the content connectAgainAndRead serves later from this file.
            entry.FsMetadata.FileSize.QuadPart = 3000;
            entry.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
            QCOMPARE(CfCreatePlaceholders(w(root).c_str(), &entry, 1, CF_CREATE_FLAG_NONE, nullptr), S_OK);
        }
        ::kill(pid_t(helper.processId()), SIGKILL);
        QVERIFY(helper.waitForFinished(30000));

        // Nothing answers on the mount; nothing reads zeros.
        auto reader = startReader(root + QStringLiteral("/f.bin"));
        // A dead mount must answer with an error; a reader that waits runs into the limit.
        QVERIFY(reader->waitForFinished(30000));
        QVERIFY(reader->exitCode() != 0);
        QVERIFY(reader->readAllStandardOutput().isEmpty());

        // The next start takes the dead mount away and mounts again.
        connectAgainAndRead(root);
    }

    // A provider killed while it holds a file open on its own mount ends: the close at its
    // exit waits for no answer from itself. The next start finds the folder again.
    void aProviderKilledWithAFileOpenOnItsMountEndsAndTheFolderComesBack()
    {
        SKIP_WITHOUT_MOUNT();
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        const auto detach = qScopeGuard([&root] {
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), root});
        });
        QProcess helper;
        // The second argument names the file the helper keeps open on its own mount.
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/cloud_files_mount_helper"), {root, QStringLiteral("journal.db")});
        QVERIFY(helper.waitForReadyRead(30000));
        QCOMPARE(helper.readAllStandardOutput(), QByteArray("mounted\n"));
        ::kill(pid_t(helper.processId()), SIGKILL);
        // A process stuck in the kernel does not end even on SIGKILL, so running into the limit is
        // the failure this test looks for.
        QVERIFY2(helper.waitForFinished(20000), "the killed provider waits in the kernel for its own mount");

        // Its dead mount makes the folder look missing until the next provider's start
        // takes the mount away, before anything else looks at the folder.
        QVERIFY(!QFileInfo(root).isDir());
        // Done without registering or connecting: clearing the mount alone must bring the folder
        // and the file in it back.
        platform::clearDeadSyncRootMount(w(root).c_str());
        QVERIFY(QFileInfo(root).isDir());
        QVERIFY(QFileInfo::exists(root + QStringLiteral("/journal.db")));
    }

    // A provider killed while a call of its own waits on its own mount ends: the
    // call cannot be interrupted and the process's device closes only with its last
    // thread, so the mount's connection is aborted from outside. The next start takes
    // the dead mount away and serves the folder again.
    void aProviderKilledWhileItsOwnCallWaitsOnItsMountEnds()
    {
        SKIP_WITHOUT_MOUNT();
        QTemporaryDir dir;
        const QString root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        // Declared before the guard below, which still uses it: locals are destroyed in reverse
        // order.
        QProcess helper;
        const auto detach = qScopeGuard([&] {
            // A helper stuck in the kernel is freed (root only), so that nothing stays behind.
            if (helper.state() != QProcess::NotRunning) {
                ::umount2(QFile::encodeName(root).constData(), MNT_FORCE);
                // The forced unmount above aborts the connection; the helper then needs a moment
                // to end before the mount is detached.
                helper.waitForFinished(10000);
            }
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), root});
        });
        helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/cloud_files_mount_helper"),
            {root, QStringLiteral("--read-own"), QStringLiteral("f.bin")});
        QByteArray said;
        // Collected in said because the two lines may arrive in separate pieces. The wait also
        // stops when the helper ends early, and the comparison below then shows how far it came.
        QTRY_VERIFY_WITH_TIMEOUT((said += helper.readAllStandardOutput()).contains("waiting\n") || helper.state() == QProcess::NotRunning, 30000);
        QCOMPARE(said, QByteArray("mounted\nwaiting\n"));
        ::kill(pid_t(helper.processId()), SIGKILL);
        QVERIFY2(helper.waitForFinished(20000), "the killed provider waits in the kernel for its own mount");

        platform::clearDeadSyncRootMount(w(root).c_str());
        QVERIFY(QFileInfo(root).isDir());
        connectAgainAndRead(root);
    }

    // An owner of 0 means that the name is not a trial's folder, so nothing would be removed for
    // it. A valid name is the prefix, a process id, a dash and six characters.
    void trialFolderNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("owner");
        QTest::newRow("a trial") << QByteArray("halvik-mount-trial-4711-aB3dE9") << 4711;
        QTest::newRow("no process") << QByteArray("halvik-mount-trial--aB3dE9") << 0;
        QTest::newRow("not a number") << QByteArray("halvik-mount-trial-47x1-aB3dE9") << 0;
        QTest::newRow("no unique part") << QByteArray("halvik-mount-trial-4711") << 0;
        QTest::newRow("short unique part") << QByteArray("halvik-mount-trial-4711-aB3dE") << 0;
        // 12345678901 is all digits but larger than a 32-bit id can be (at most 2147483647), so it
        // must be refused, not cut down to some other process's number.
        QTest::newRow("number too long") << QByteArray("halvik-mount-trial-12345678901-aB3dE9") << 0;
        QTest::newRow("someone else's") << QByteArray("HalvikVudav-aB3dE9") << 0;
    }

    void trialFolderNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, owner);
        QCOMPARE(int(platform::cloud::trialFolderOwner(name.toStdString())), owner);
    }

    // A process killed during its trial mount leaves the trial's folder behind, a dead
    // mount on it when killed before the unmount: the next trial takes exactly those away.
    void trialFoldersOfEndedProcessesAreTakenAway()
    {
        QTemporaryDir dir;
        // Builds a name by the rule that trialFolderOwner reads; unique has to be six characters
        // long.
        const auto trial = [&dir](qint64 pid, const char *unique) -> QString {
            return dir.path() + QLatin1Char('/') + QLatin1String(platform::cloud::trialFolderPrefix) + QString::number(pid) + QLatin1Char('-')
                + QLatin1String(unique);
        };
        // A process that has run and ended gives an id that belongs to no running process.
        QProcess ended;
        ended.start(QStringLiteral("true"));
        QVERIFY(ended.waitForStarted());
        // Read before waiting for the end, after which QProcess no longer knows it.
        const qint64 gone = ended.processId();
        QVERIFY(ended.waitForFinished());

        const QString orphan = trial(gone, "aaaaaa");
        // Its owner has ended too, but the folder is not empty and must stay: what holds files is
        // not deleted.
        const QString orphanHoldingAFile = trial(gone, "bbbbbb");
        const QString ours = trial(QCoreApplication::applicationPid(), "cccccc");
        // Another process that is running, so "not my own id" is not enough reason to take a
        // folder away.
        const QString parents = trial(getppid(), "dddddd");
        // Carries the id of the ended process but not the prefix.
        const QString unrelated = dir.path() + QStringLiteral("/unrelated-") + QString::number(gone) + QStringLiteral("-eeeeee");
        for (const QString &folder : {orphan, orphanHoldingAFile, ours, parents, unrelated})
            QVERIFY(QDir().mkpath(folder));
        QFile kept(orphanHoldingAFile + QStringLiteral("/kept.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();

        // With a mount: a provider that dies mounted, on a trial folder of its own process id
        // (the shell's, which exec keeps).
        QString deadMount;
        // Declared before the guard, after deadMount; the guard runs first at the end and detaches
        // a mount that the removal left behind.
        QProcess helper;
        const auto detach = qScopeGuard([&deadMount] {
            if (!deadMount.isEmpty())
                QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), deadMount});
        });
        if (platform::cloudFilesServeReads()) {
            // $0 is the temporary folder and $1 the helper. $$ is the shell's id, which exec hands
            // on to the helper, so the id in the folder's name is that of the process that mounts
            // there and is then killed.
            helper.start(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("p=\"$0/%1$$-ffffff\" && mkdir \"$p\" && exec \"$1\" \"$p\"").arg(QLatin1String(platform::cloud::trialFolderPrefix)),
                    dir.path(), QCoreApplication::applicationDirPath() + QStringLiteral("/cloud_files_mount_helper")});
            QVERIFY(helper.waitForReadyRead(30000));
            QCOMPARE(helper.readAllStandardOutput(), QByteArray("mounted\n"));
            deadMount = trial(helper.processId(), "ffffff");
            ::kill(pid_t(helper.processId()), SIGKILL);
            QVERIFY(helper.waitForFinished(30000));
            // The folder cannot simply be removed while the dead mount lies on it, so its absence
            // below proves that the mount was taken away as well.
            QVERIFY(!QDir().rmdir(deadMount));
        }

        platform::cloud::removeOrphanedTrialFolders(QFile::encodeName(dir.path()).toStdString());
        QVERIFY(!QFileInfo::exists(orphan));
        // Empty where FUSE cannot mount; the plain folders are tested there all the same.
        if (!deadMount.isEmpty())
            QVERIFY(!QFileInfo::exists(deadMount));
        QVERIFY(QFileInfo::exists(kept.fileName()));
        QVERIFY(QFileInfo::exists(ours));
        QVERIFY(QFileInfo::exists(parents));
        QVERIFY(QFileInfo::exists(unrelated));
    }
};

// The class with Q_OBJECT is defined in this source file, so the output of moc has to be included
// after it.
HALVIK_TEST_GUILESS_MAIN(TestCloudFilesSystem)
#include "test_cloud_files_system.moc"
