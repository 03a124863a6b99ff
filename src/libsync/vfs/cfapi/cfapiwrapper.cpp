/*
 * Binds synced folders to the Windows Cloud Files API: it registers and connects sync roots,
 * creates, converts, updates and dehydrates placeholders, and answers the system's callbacks. A
 * request for file data or folder entries enters through a callback, which passes the work to the
 * VfsCfApi object or the account in their own thread, waits in a local event loop and replies
 * through the two cfApiSend functions near the end. The path-based functions open a short-lived
 * FileHandle for each system call and hand failures back as text. The context given to
 * connectSyncRoot is the object the callbacks work on.
 */
#include "libsync/vfs/cfapi/cfapiwrapper.h"
#include "libsync/vfs/cfapi/cfapiwrapper_p.h"

#include "libsync/vfs/cfapi/hydrationjob.h"
#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "libsync/account/account.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/config/theme.h"
#include "platform/fileapi.h"
#include "platform/securitybaseapi.h"
#include "platform/winbase.h"
#include "platform/winreg.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QFutureWatcher>
#include <QtCore/QPromise>
#include <QtCore/QStringList>
#include <QtNetwork/QLocalSocket>

#include <cstdlib>
#include <memory>
#include <vector>

namespace FRW::CfApiWrapper {

// The default threshold is info, so the qCDebug lines below stay silent until logging rules switch
// them on for this category.
Q_LOGGING_CATEGORY(lcCfApiWrapper, "brimvale.sync.vfs.cfapi.wrapper", QtInfoMsg)

namespace {

    // Both ids are written by createSyncRootRegistryKeys as values of the sync root's registry
    // key, in the brace form the registry uses for class ids.
    const QString customStateHandlerId = QStringLiteral("{980347E4-5C93-4AB8-B39E-D95519CBB313}");
    const QString thumbnailProviderId = QStringLiteral("{8C8A3702-8715-4533-A9B0-3C4CF3ED1B0D}");
    // Filled with the path first and the time second: "a.txt" with time 0 ends in "for a.txt: 0".
    // Functions that write a modification time return it for zero or negative times, before they
    // touch the file.
    const QString invalidModtimeText = QStringLiteral("Could not update metadata due to invalid modification time for %1: %2");
    // How long a callback waits for a hydration job's servers.
    constexpr int socketTimeoutMs = 30000;
    // How long the last bytes of a finished hydration may still take.
    constexpr int drainTimeoutMs = 1000;

    // Gives a view into the string, not a copy: the pointer holds only as long as the QString
    // lives unchanged. A system structure that stores it, as in registerSyncRoot, must be used up
    // before its QString goes.
    LPCWSTR wide(const QString &text)
    {
        return reinterpret_cast<LPCWSTR>(text.utf16());
    }

    // The form Qt's file functions understand: a long path "\\?\..." names a
    // POSIX path here, which the layer works out.
    QString qtPath(const QString &path)
    {
        return QString::fromStdString(platform::toPosixPath(wide(path)));
    }

    // Puts one Unix time into all four time fields. Only the modification time is known from the
    // server, so creation, access and change time follow it. The attributes are left to the
    // caller.
    void fillTimes(qint64 modtime, FILE_BASIC_INFO *info)
    {
        LARGE_INTEGER time;
        Utility::UnixTimeToLargeIntegerFiletime(modtime, &time);
        info->CreationTime = time;
        info->LastAccessTime = time;
        info->LastWriteTime = time;
        info->ChangeTime = time;
    }

    // A creation record of one placeholder; the name and the identity bytes
    // must outlive the system call.
    CF_PLACEHOLDER_CREATE_INFO creationRecord(LPCWSTR name, qint64 modtime, qint64 size, const QByteArray &fileId, bool isDirectory)
    {
        // The empty braces zero the fields not set below, so that no stray value reaches the
        // system with the record.
        CF_PLACEHOLDER_CREATE_INFO record {};
        record.RelativeFileName = name;
        fillTimes(modtime, &record.FsMetadata.BasicInfo);
        record.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        record.FsMetadata.FileSize.QuadPart = size;
        record.FileIdentity = fileId.constData();
        record.FileIdentityLength = DWORD(fileId.size());
        // The entry is created from the server's own data, so it starts out as in sync and not as
        // a local change waiting for upload.
        record.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        // A folder has no size of its own: the size passed in, which for a remote folder may be a
        // sum of its contents, is dropped for 0.
        if (isDirectory) {
            record.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            record.FsMetadata.FileSize.QuadPart = 0;
        }
        return record;
    }

    // The pin state of a new placeholder: online only inside an online-only
    // folder, else inherited.
    PinState defaultPinStateIn(const QString &folder)
    {
        const auto folderInfo = findPlaceholderInfo(folder);
        // A folder that is no placeholder, or whose info can't be read, gives empty info and so
        // Inherited. A pinned folder also gives Inherited: the new entry then follows its parent
        // without a pin of its own.
        return folderInfo && folderInfo->PinState == CF_PIN_STATE_UNPINNED ? PinState::OnlineOnly : PinState::Inherited;
    }

    // The block comes from malloc with a size known only at run time, so it must go back through
    // free and not through delete.
    struct TokenUserDeleter
    {
        void operator()(TOKEN_USER *token) const { std::free(token); }
    };
    using TokenUserPointer = std::unique_ptr<TOKEN_USER, TokenUserDeleter>;

    // Reads the user record of the token the current thread acts under, or returns null after
    // logging. The SID inside is a pointer into the same allocated block, so the returned pointer
    // must stay alive for as long as the SID is used. The token is a pseudo handle and needs no
    // closing.
    TokenUserPointer getCurrentTokenInformation()
    {
        const HANDLE token = GetCurrentThreadEffectiveToken();
        DWORD size = 0;
        // The first call has no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER,
        // leaving the needed size in size. Success, or another error, means that the size can't be
        // relied on.
        if (GetTokenInformation(token, TokenUser, nullptr, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            qCCritical(lcCfApiWrapper) << "GetTokenInformation for token size has failed with error" << GetLastError();
            return {};
        }
        TokenUserPointer tokenInformation(static_cast<TOKEN_USER *>(std::malloc(size)));
        if (!tokenInformation || !GetTokenInformation(token, TokenUser, tokenInformation.get(), size, &size)) {
            qCCritical(lcCfApiWrapper) << "GetTokenInformation failed with error" << GetLastError();
            return {};
        }
        return tokenInformation;
    }

    // One registry value to be written: key path below the hive, value name, REG_ type and data.
    // It lets createSyncRootRegistryKeys write its values in a loop with a single error path.
    struct SyncRootRegistryEntry
    {
        QString subKey;
        QString valueName;
        DWORD type;
        QVariant value;
    };

    // The system answers here; the callbacks come with the system side.
    QString callbackPath(const CF_CALLBACK_INFO *info)
    {
        const auto text = [](PCWSTR s) { return s ? QString::fromUtf16(s) : QString(); };
        // The system gives the volume and the path on it apart: "C:" and "\sync\a.txt" become
        // "C:\sync\a.txt". A null part counts as empty.
        return text(info->VolumeDosName) + text(info->NormalizedPath);
    }

    // Names a request by its transfer key in hexadecimal, so key 255 becomes "ff". The same text
    // goes to the VfsCfApi object, comes back in its signals and forms the socket names, and the
    // cancel callback derives it again from its own info. All of them must therefore use this one
    // function.
    QString requestIdOf(const CF_CALLBACK_INFO *info)
    {
        return QString::number(info->TransferKey, 16);
    }

    // The log lines every notification writes.
    void logNotification(const CF_CALLBACK_INFO *info, const char *firstText, const char *processText, const char *applicationText)
    {
        qCDebug(lcCfApiWrapper) << firstText << callbackPath(info) << requestIdOf(info);
        qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
        if (info->ProcessInfo) {
            qCInfo(lcCfApiWrapper) << processText << info->ProcessInfo->ProcessId;
            qCInfo(lcCfApiWrapper) << applicationText
                                   << (info->ProcessInfo->ApplicationId ? QString::fromUtf16(info->ProcessInfo->ApplicationId) : QString());
        }
    }

    // Returns 0 when the system gave no process info. The fetch callbacks test for missing info
    // themselves before they rely on this number, since 0 would pass as a foreign process.
    DWORD requestingProcess(const CF_CALLBACK_INFO *info)
    {
        return info->ProcessInfo ? info->ProcessInfo->ProcessId : 0;
    }

    // The application id can be missing even where process info is present, so both pointers are
    // tested; the result is for the log only.
    QString requestingApplication(const CF_CALLBACK_INFO *info)
    {
        return info->ProcessInfo && info->ProcessInfo->ApplicationId ? QString::fromUtf16(info->ProcessInfo->ApplicationId) : QString();
    }

    // Tells whether the client itself caused the request. Such a request is refused by the fetch
    // callbacks: the client would wait for a file or folder that only the client can deliver. Both
    // sides are compared as 64-bit numbers.
    bool isOwnProcess(DWORD process)
    {
        return qint64(process) == QCoreApplication::applicationPid();
    }

    // The bytes of one hydration, from the job's data server to the system:
    // whole 4096-byte units as they arrive, the rest at the end. The system takes
    // the file for whole once a block reaches its size; the placeholder's size is
    // that of the version it stands for, and the server may hold another by now.
    // The last block is held back until the download has ended and given exactly
    // that many bytes: else a longer version would leave its first bytes in the
    // file, taken for whole, a content nobody wrote.
    class DataForwarder
    {
    public:
        // Keeps the info pointer without copying what it points to, so a forwarder must not
        // outlive the callback that received it.
        DataForwarder(const CF_CALLBACK_INFO *info, const QString &requestId)
            : _info(info)
            , _requestId(requestId)
        {
        }

        // False after an empty read, or once more bytes came than the file has:
        // the request failed.
        bool forward(const QByteArray &bytes)
        {
            // Callers pass bytes only after the socket reported some, so an empty array is taken
            // as a failed read and not as the end of the data. Held-back bytes are dropped with
            // it.
            if (bytes.isEmpty()) {
                qCWarning(lcCfApiWrapper) << "Unexpected empty data received" << _requestId;
                _protruding.clear();
                return false;
            }
            // Bytes held back earlier come first, which keeps the stream in order. _offset counts
            // only what was sent, so it is also the position of this block's first byte in the
            // file.
            QByteArray block = _protruding + bytes;
            _protruding.clear();
            if (_offset + block.size() > fileSize()) {
                qCWarning(lcCfApiWrapper) << "The server's file is longer than the placeholder's" << fileSize() << "bytes: another version"
                                          << _requestId;
                return false;
            }
            // With a file of 10000 bytes arriving as 5000 and 5000, the first call sends 4096 and
            // keeps 904. The second joins 904 and 5000 to 5904, sends 4096 from offset 4096 and
            // keeps 1808. sendRemaining then finds 8192 + 1808 = 10000 and sends the rest.
            const qsizetype rest = block.size() % blockUnit;
            // The second condition catches a block whose whole units alone would reach the end of
            // the file. A file of 8192 bytes that arrives at once has rest 0 and is held back
            // entirely, until sendRemaining knows that nothing follows.
            if (block.size() < blockUnit || _offset + block.size() - rest >= fileSize()) {
                _protruding = block;
                return true;
            }
            // The rest is copied out before chop cuts it off the block. What is sent is then a
            // multiple of 4096, so _offset stays on a unit boundary until the final block.
            _protruding = block.right(rest);
            block.chop(rest);
            send(block);
            return true;
        }

        // Whether the system refused a block: the file did not get its data.
        bool refused() const { return _refused; }

        // Once the download ended: false when it gave fewer bytes than the file has.
        bool sendRemaining()
        {
            // Sent and held-back bytes together must match the placeholder's size exactly. With
            // 8192 sent, 1000 held and a size of 10000 the download was cut short: the last block
            // is never sent, and the system doesn't see the file as complete.
            if (_offset + _protruding.size() != fileSize()) {
                qCWarning(lcCfApiWrapper) << "The download ended after" << _offset + _protruding.size() << "of" << fileSize() << "bytes"
                                          << _requestId;
                _protruding.clear();
                return false;
            }
            // Nothing held and the sizes equal can only be a file of 0 bytes: forward never sends
            // up to the end of a longer file, so some bytes would still be waiting here.
            if (_protruding.isEmpty()) {
                return true;
            }
            qCDebug(lcCfApiWrapper) << "Send remaining protruding data. Size:" << _protruding.size();
            send(_protruding);
            _protruding.clear();
            return true;
        }

    private:
        // Blocks that don't end at the end of the file must be a multiple of this unit in length
        // and offset, as the Cloud Files API requires for transferred data.
        static constexpr qsizetype blockUnit = 4096;

        // The size the system holds for the placeholder, not the one the server reports. All
        // comparisons above are made against it.
        qint64 fileSize() const { return _info->FileSize.QuadPart; }

        // Passes one block on at the current offset. A refusal is remembered and not returned,
        // since the download still runs; the callback asks refused() at the end and then reports
        // the hydration as failed.
        void send(const QByteArray &block)
        {
            if (!cfApiSendTransferInfo(_info->ConnectionKey, _info->TransferKey, STATUS_SUCCESS, block.constData(), _offset, block.size(),
                                       fileSize())) {
                _refused = true;
            }
            // Advances after a refused block too, so that the byte count in sendRemaining still
            // measures the download and the next blocks keep their place.
            _offset += block.size();
        }

        const CF_CALLBACK_INFO *_info;
        QString _requestId;
        // Bytes received but not yet sent: the tail below a whole unit, or the complete last block
        // of the file.
        QByteArray _protruding;
        // Number of bytes handed to the system so far, and so the file position of the next block.
        qint64 _offset = 0;
        // Stays true once set: a later block that is accepted can't make up for one that is
        // missing.
        bool _refused = false;
    };

    // Serves one request for a file's contents and returns only when the request is answered. It
    // asks the VfsCfApi object for a hydration job, waits for its ready signal, connects to the
    // job's data and cancellation sockets, forwards the bytes and has the job finalised. It must
    // not run in that object's thread, because it blocks until that thread has handled its calls.
    void cfApiFetchDataCallback(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *params)
    {
        qCDebug(lcCfApiWrapper) << "Fetch data callback called. File size:" << info->FileSize.QuadPart;
        qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
        const QString path = callbackPath(info);
        const QString requestId = requestIdOf(info);
        auto *vfs = static_cast<VfsCfApi *>(info->CallbackContext);
        // Answers for exactly the range the system asked for, without data. Each early exit needs
        // this answer, else the process that opened the file would keep waiting for the request.
        const auto sendFailure = [info, params] {
            cfApiSendTransferInfo(info->ConnectionKey, info->TransferKey, STATUS_UNSUCCESSFUL, nullptr, params->FetchData.RequiredFileOffset.QuadPart,
                                  params->FetchData.RequiredLength.QuadPart, info->FileSize.QuadPart);
        };

        if (!info->ProcessInfo) {
            qCCritical(lcCfApiWrapper) << "Callback parameters did not contain required process info required for the implicit hydration check, aborting"
                                       << path << requestId;
            sendFailure();
            return;
        }
        qCInfo(lcCfApiWrapper) << "Fetch data requested by process id:" << requestingProcess(info);
        qCInfo(lcCfApiWrapper) << "Fetch data requested by application id:" << requestingApplication(info);
        // The hydration would be served with the help of the client's own threads, one of which is
        // waiting for this very file, so the request is refused at once.
        if (isOwnProcess(requestingProcess(info))) {
            qCCritical(lcCfApiWrapper) << "implicit hydration triggered by the client itself. Will lead to a deadlock. Cancel" << path << requestId;
            sendFailure();
            return;
        }

        // The loop lives in the callback's thread and is the context object of the connections
        // below. Their lambdas therefore run in this thread, while exec() runs, and may change the
        // local variables without a lock.
        QEventLoop loop;
        bool hydrationRequestResult = false;
        // Both connections are made before the request is posted, so an answer can't come too
        // early. The signals serve all requests of the object, and several callbacks may be
        // waiting at once: each picks out its own id.
        const auto ready = QObject::connect(vfs, &VfsCfApi::hydrationRequestReady, &loop, [&](const QString &id) {
            if (id == requestId) {
                hydrationRequestResult = true;
                qCDebug(lcCfApiWrapper) << "Hydration request ready for" << path << requestId;
                loop.quit();
            }
        });
        const auto failed = QObject::connect(vfs, &VfsCfApi::hydrationRequestFailed, &loop, [&](const QString &id) {
            if (id == requestId) {
                hydrationRequestResult = false;
                qCWarning(lcCfApiWrapper) << "Hydration request failed for" << path << requestId;
                loop.quit();
            }
        });
        // Once the answer is in, the two handlers have done their work; a later signal with the
        // same id must not stop the second loop.
        const auto disconnectReadiness = [&] {
            QObject::disconnect(ready);
            QObject::disconnect(failed);
        };

        qCDebug(lcCfApiWrapper) << "Request hydration for" << path << requestId;
        // Posts the request to the object's thread and goes on at once. The lambda copies the id
        // and path because it runs later. False means the call couldn't be posted, and no signal
        // would ever end the loop.
        if (!QMetaObject::invokeMethod(vfs, [vfs, requestId, path] { vfs->requestHydration(requestId, path); }, Qt::QueuedConnection)) {
            qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
            disconnectReadiness();
            sendFailure();
            return;
        }
        qCDebug(lcCfApiWrapper) << "Successfully triggered hydration for" << path << requestId;
        qCDebug(lcCfApiWrapper) << "Starting event loop 1";
        // Has no time limit: it ends only through a ready or failed signal that carries this id.
        // Whoever changes requestHydration must keep one of the two coming for each request.
        loop.exec();
        disconnectReadiness();
        qCInfo(lcCfApiWrapper) << "VFS replied for hydration of" << path << requestId << "status was:" << hydrationRequestResult;
        if (!hydrationRequestResult) {
            qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
            sendFailure();
            return;
        }

        // The job ends with its own finish; that handler is in place before
        // the sockets connect, so a download that ends at once is heard.
        bool jobFinished = false;
        QObject::connect(vfs, &VfsCfApi::hydrationRequestFinished, &loop, [&](const QString &id) {
            qCDebug(lcCfApiWrapper) << "Hydration finished for request" << id;
            if (id == requestId) {
                jobFinished = true;
                loop.quit();
            }
        });
        // From here on the job is always finalised: a request that was
        // reported ready must not stay in the object's list.
        const auto finalize = [&](bool dataRefused = false) {
            int hydrationResult = HydrationJob::Error;
            // The blocking call makes it valid for the lambda to write into the local
            // hydrationResult, since this function stands still until the lambda is done. In the
            // object's own thread the same call would wait for itself.
            const bool invoked = QMetaObject::invokeMethod(
                vfs, [vfs, requestId, dataRefused, &hydrationResult] { hydrationResult = vfs->finalizeHydrationJob(requestId, dataRefused); },
                Qt::BlockingQueuedConnection);
            if (!invoked) {
                qCCritical(lcCfApiWrapper) << "Failed to finalize hydration job for" << path << requestId;
            }
            // If the call never ran, there is no verdict from the object, and the request counts
            // as failed.
            return invoked ? hydrationResult : int(HydrationJob::Error);
        };

        QLocalSocket socket;
        socket.connectToServer(hydrationServerName(requestId), QIODevice::ReadWrite);
        // On this path, as on the next one, the job is finalised before the system gets its
        // failure, so that the object drops the request even though no data was read.
        if (!socket.waitForConnected(socketTimeoutMs)) {
            qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << requestId << socket.error() << socket.errorString();
            finalize();
            sendFailure();
            return;
        }
        QLocalSocket signalSocket;
        // The second server's name is the data server's with a suffix, so a cancellation reaches
        // this callback apart from the file's bytes and can't be mistaken for content.
        const QString signalServerName = hydrationServerName(requestId) + QStringLiteral(":cancellation");
        signalSocket.connectToServer(signalServerName, QIODevice::ReadWrite);
        if (!signalSocket.waitForConnected(socketTimeoutMs)) {
            qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << signalServerName << signalSocket.error() << signalSocket.errorString();
            finalize();
            sendFailure();
            return;
        }

        // These two flags tell why forwarding stopped. Either one skips the drain loop and
        // sendRemaining below, so a partial download never gets its last block.
        bool cancelled = false;
        bool dataFailed = false;
        DataForwarder forwarder(info, requestId);
        // The arrival of bytes on this socket is the whole message; they are not read. From then
        // on onData leaves incoming file data alone.
        QObject::connect(&signalSocket, &QLocalSocket::readyRead, &loop, [&] {
            cancelled = true;
            qCCritical(lcCfApiWrapper) << "Hydration canceled for " << path << requestId;
        });
        const auto onData = [&] {
            if (cancelled) {
                qCDebug(lcCfApiWrapper) << "Don't transfer data because request" << requestId << "was cancelled";
                return;
            }
            // Takes all bytes available at the moment; forward copes with any split of the stream.
            // After a failure the loop is left without waiting for the job's end.
            if (!forwarder.forward(socket.readAll())) {
                dataFailed = true;
                loop.quit();
            }
        };
        QObject::connect(&socket, &QLocalSocket::readyRead, &loop, onData);

        qCDebug(lcCfApiWrapper) << "Starting event loop 2";
        // A quit() before exec() has no effect, so a job already known to be finished must not
        // enter the loop: its signal has been used up and nothing else would end the wait.
        if (!jobFinished) {
            loop.exec();
        }
        // The job's end can be heard before the last bytes were read: they
        // are still on their way, up to the end of the connection.
        while (!cancelled && !dataFailed && jobFinished) {
            // The wait applies to each gap between arrivals and not to the whole drain: data that
            // keeps coming is read to its end, and one second of silence or a closed connection
            // ends it.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(drainTimeoutMs)) {
                break;
            }
            const QByteArray rest = socket.readAll();
            // waitForReadyRead also emits readyRead, so onData may have forwarded the bytes
            // already and left nothing here. An empty read is normal at this place, while forward
            // would treat it as a failure.
            if (!rest.isEmpty() && !forwarder.forward(rest)) {
                dataFailed = true;
            }
        }
        if (!cancelled && !dataFailed && !forwarder.sendRemaining()) {
            dataFailed = true;
        }
        // A download is no hydration when the system refused its data or it was not
        // the placeholder's version (another size).
        if (finalize(forwarder.refused() || dataFailed) != HydrationJob::Success) {
            sendFailure();
        }
    }

    // Called when the system gives up a fetch. It only posts the cancellation to the object's
    // thread and returns; the fetch callback of the same request is still running in its own
    // thread and ends by itself.
    void cfApiCancelFetchData(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
    {
        const QString path = callbackPath(info);
        qCInfo(lcCfApiWrapper) << "Cancel fetch data of" << path;
        qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
        if (info->ProcessInfo) {
            qCInfo(lcCfApiWrapper) << "Cancel fetch data requested by process id:" << requestingProcess(info);
            qCInfo(lcCfApiWrapper) << "Cancel fetch data requested by application id:" << requestingApplication(info);
        }
        const QString requestId = requestIdOf(info);
        auto *vfs = static_cast<VfsCfApi *>(info->CallbackContext);
        // The id is derived from the transfer key just as in the fetch callback, which is how the
        // object finds the request to cancel.
        if (!QMetaObject::invokeMethod(vfs, [vfs, requestId, path] { vfs->cancelHydration(requestId, path); }, Qt::QueuedConnection)) {
            qCCritical(lcCfApiWrapper) << "Failed to cancel hydration for" << path << requestId;
        }
    }

    // Fills a folder that is opened for the first time. The folder's local path is turned into a
    // server path, the account lists it, the entries go to the system as placeholders, and the
    // VfsCfApi object then finalises them. As with file data, the callback blocks until all this
    // is done and must run outside the threads of the object and the account.
    void cfApiFetchPlaceHolders(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *params)
    {
        const QString path = callbackPath(info);
        qCDebug(lcCfApiWrapper) << "Fetch placeholders callback called. File size:" << info->FileSize.QuadPart;
        qCDebug(lcCfApiWrapper) << "Desktop client proccess id:" << QCoreApplication::applicationPid();
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested by proccess id:" << requestingProcess(info);
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested by application id:" << requestingApplication(info);
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested for path" << path;
        if (params->FetchPlaceholders.Pattern) {
            qCDebug(lcCfApiWrapper) << "Fetch placeholders requested with pattern:" << QString::fromUtf16(params->FetchPlaceholders.Pattern);
        }
        const QString requestId = requestIdOf(info);
        auto *vfs = static_cast<VfsCfApi *>(info->CallbackContext);
        const auto sendFailure = [info] {
            // The send function writes outcomes back into its list and so takes a reference that
            // can be changed; an empty list therefore needs a name of its own.
            QList<PlaceholderCreateInfo> none;
            cfApiSendPlaceholdersTransferInfo(info->ConnectionKey, info->TransferKey, STATUS_UNSUCCESSFUL, none, 0, 0, QString());
        };
        // Without process info there is no telling whether the client itself is asking, so the
        // request is refused and not risked.
        if (!info->ProcessInfo) {
            qCCritical(lcCfApiWrapper) << "Callback parameters did not contain required process info required for the implicit hydration check, aborting"
                                       << path << requestId;
            sendFailure();
            return;
        }
        if (isOwnProcess(requestingProcess(info))) {
            qCCritical(lcCfApiWrapper) << "implicit hydration triggered by the client itself. Will lead to a deadlock. Cancel" << path << requestId;
            sendFailure();
            return;
        }

        // Inside is the root itself or below the root and a slash: "/a/sync2" is not in "/a/sync".
        const QString localCanonicalPath = QFileInfo(path).canonicalFilePath();
        // Both paths are made canonical, with links resolved and forward slashes, before they are
        // compared. The result is empty for a path that doesn't exist, and an empty root would
        // leave "/" as the prefix and let foreign paths pass.
        const QString rootCanonicalPath = QFileInfo(vfs->params().localPath).canonicalFilePath();
        if (rootCanonicalPath.isEmpty()
            || (localCanonicalPath != rootCanonicalPath && !localCanonicalPath.startsWith(rootCanonicalPath + QLatin1Char('/')))) {
            qCCritical(lcCfApiWrapper) << "wrong path" << localCanonicalPath << rootCanonicalPath;
            sendFailure();
            return;
        }
        // Skips the root and the slash behind it: "/a/sync/x/y" with root "/a/sync" of 7
        // characters gives "x/y". For the root itself the position lies beyond the end, and mid
        // gives an empty string.
        const QString relativePath = localCanonicalPath.mid(rootCanonicalPath.size() + 1);
        // Drops the first character of the joined path: a remotePath "/Docs/" and "x/y" give
        // "Docs/x/y".
        const QString serverPath = QString(vfs->params().remotePath + relativePath).mid(1);
        qCDebug(lcCfApiWrapper) << "fetch placeholder:" << path << serverPath << relativePath << requestId;

        QEventLoop loop;
        // The promise lives on this stack while the account's thread fills it through a raw
        // pointer. This function must not return before that thread is done with it.
        QPromise<PlaceholderCreateInfo> promise;
        QFutureWatcher<PlaceholderCreateInfo> watcher;
        QList<PlaceholderCreateInfo> newEntries;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, [&] {
            qCInfo(lcCfApiWrapper) << "ls prop finished";
            loop.quit();
        });
        QObject::connect(&watcher, &QFutureWatcherBase::resultReadyAt, &loop, [&](int index) {
            qCInfo(lcCfApiWrapper) << "ls prop result at index" << index;
            newEntries.append(watcher.future().resultAt(index));
        });
        QObject::connect(&watcher, &QFutureWatcherBase::started, &loop, [] { qCInfo(lcCfApiWrapper) << "ls prop started"; });
        // The future is set only after the handlers are connected; with a listing that answers
        // quickly, results could otherwise be reported before anyone listens.
        watcher.setFuture(promise.future());

        const AccountPtr account = vfs->params().account;
        const QString remotePath = vfs->params().remotePath;
        SyncJournalDb *journal = vfs->params().journal;
        QPromise<PlaceholderCreateInfo> *promisePointer = &promise;
        // Runs the listing in the account's thread. The lambda holds a copy of the account
        // pointer, which keeps the account alive until the call has run.
        QMetaObject::invokeMethod(account.data(), [account, promisePointer, remotePath, serverPath, journal] {
            account->listRemoteFolder(promisePointer, remotePath, serverPath, journal);
        });
        qCInfo(lcCfApiWrapper) << "ls prop requested" << path << serverPath;
        if (!watcher.isFinished()) {
            loop.exec();
        }
        // The account's thread finishes the promise and is still inside
        // finish() when this loop hears of it: wait until it has left before
        // the promise goes out of scope with this function.
        QMetaObject::invokeMethod(account.data(), [] {}, Qt::BlockingQueuedConnection);
        qCInfo(lcCfApiWrapper) << "ls prop finished" << path << serverPath << "discovered new entries:" << newEntries.size();

        // A listing that failed is no folder without entries: the folder
        // stays to be populated.
        if (promise.future().progressText() == PlaceholderCreateInfo::listingFailedText()) {
            qCWarning(lcCfApiWrapper) << "listing failed" << path << serverPath;
            sendFailure();
            return;
        }

        // The folder hears of the entries before they exist (the signal is queued
        // ahead of any report of the watcher), and takes those reports for its own.
        QStringList created {vfs->params().localPath + relativePath};
        for (const auto &entry : std::as_const(newEntries)) {
            // Paths are joined without adding a separator, so localPath has to end with one.
            created.append(vfs->params().localPath + entry.relativePath);
        }
        emit vfs->ownEntriesCreated(created);
        // Writes into each entry whether its placeholder was created. It must come before the next
        // call, whose lambda copies newEntries together with these outcomes.
        cfApiSendPlaceholdersTransferInfo(info->ConnectionKey, info->TransferKey, STATUS_SUCCESS, newEntries, newEntries.size(), newEntries.size(),
                                          serverPath);
        int finalized = 0;
        // Waits for the object's thread, which makes it valid to write into the local finalized by
        // reference. The value stays 0 if the call can't be made.
        if (!QMetaObject::invokeMethod(
                vfs, [vfs, &finalized, newEntries, relativePath] { finalized = vfs->finalizeNewPlaceholders(newEntries, relativePath); },
                Qt::BlockingQueuedConnection)) {
            qCCritical(lcCfApiWrapper) << "Failed to finalize new placeholders for" << path << requestId;
            sendFailure();
        }
        qCInfo(lcCfApiWrapper) << "call for finalizeNewPlaceholders was done";
        // A result of 0 from finalizeNewPlaceholders means failure, and the system is told so even
        // though the entries were already sent.
        if (finalized == 0) {
            sendFailure();
        } else {
            qCInfo(lcCfApiWrapper) << "call for finalizeNewPlaceholders succeeded";
        }
    }

    // Open and close completions are pure notifications: they are written to the log, and the
    // system expects no answer.
    void cfApiNotifyFileOpenCompletion(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
    {
        logNotification(info, "Open file completion:", "Open file completed by process id:", "Open file completed by application id:");
    }

    void cfApiNotifyFileCloseCompletion(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
    {
        logNotification(info, "Close file completion:", "Close file completion by process id:", "Close file completion by application id:");
    }

    void cfApiValidateData(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
    {
        logNotification(info, "Validate data:", "Validate data requested by process id:", "Validate data requested by application id:");
    }

    void cfApiCancelFetchPlaceHolders(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *)
    {
        logNotification(info, "Cancel fetch placeholder:", "Cancel fetch placeholder requested by process id:",
                        "Cancel fetch placeholder requested by application id:");
    }

    // Maps each request type to its function. The system reads the table up to the
    // CF_CALLBACK_TYPE_NONE entry, which must stay last; a new callback goes in before it.
    const CF_CALLBACK_REGISTRATION cfApiCallbacks[] = {
        {CF_CALLBACK_TYPE_FETCH_DATA, cfApiFetchDataCallback},
        {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, cfApiCancelFetchData},
        {CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, cfApiNotifyFileOpenCompletion},
        {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, cfApiNotifyFileCloseCompletion},
        {CF_CALLBACK_TYPE_VALIDATE_DATA, cfApiValidateData},
        {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, cfApiFetchPlaceHolders},
        {CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, cfApiCancelFetchPlaceHolders},
        {CF_CALLBACK_TYPE_NONE, nullptr},
    };
}

// ---- handle and record types ----

namespace {
    // The move assignment of an owner: the other's pointer comes over, the
    // one held before goes with the function that came with it.
    void takeOver(void *&held, ReleaseFunction &release, void *&other, ReleaseFunction otherRelease)
    {
        // The new pointer is taken out first, and the old one is released while release is still
        // its own function. Overwriting release earlier would free the old pointer with a function
        // meant for the other one.
        void *taken = std::exchange(other, nullptr);
        if (held) {
            release(held);
        }
        held = taken;
        release = otherRelease;
    }
}

// Takes ownership of the pointer: release is called on it once, in the destructor or when another
// key is moved in. A null pointer is never released.
ConnectionKey::ConnectionKey(void *data, ReleaseFunction release)
    : _release(release)
    , _data(data)
{
}

// Leaves null in the source, so that its destructor releases nothing and the pointer keeps a
// single owner.
ConnectionKey::ConnectionKey(ConnectionKey &&other) noexcept
    : _release(other._release)
    , _data(std::exchange(other._data, nullptr))
{
}

ConnectionKey &ConnectionKey::operator=(ConnectionKey &&other) noexcept
{
    if (this != &other) {
        takeOver(_data, _release, other._data, other._release);
    }
    return *this;
}

// A key that was moved from holds null and skips the release.
ConnectionKey::~ConnectionKey()
{
    if (_data) {
        _release(_data);
    }
}

// An empty handle, as returned by handleForPath on failure. The release function does nothing, so
// the member has a callable value even where there is nothing to free.
FileHandle::FileHandle()
    : _release([](void *) {})
    , _handle(nullptr)
{
}

// The handle comes with the function that closes it, because handleForPath opens folders and files
// by different calls that need different ways of closing.
FileHandle::FileHandle(void *handle, ReleaseFunction release)
    : _release(release)
    , _handle(handle)
{
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : _release(other._release)
    , _handle(std::exchange(other._handle, nullptr))
{
}

// Closes the handle held so far before it takes over the other one; assigning a handle to itself
// changes nothing.
FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        takeOver(_handle, _release, other._handle, other._release);
    }
    return *this;
}

// Closing at the end of the scope matters to the functions below: they put a handle in a block of
// its own, so that it is gone before the path is opened again.
FileHandle::~FileHandle()
{
    if (_handle) {
        _release(_handle);
    }
}

// Keeps the raw bytes the system returned. An empty buffer stands for a path without placeholder
// info.
PlaceHolderInfo::PlaceHolderInfo(const QByteArray &buffer)
    : _buffer(buffer)
{
}

PlaceHolderInfo::PlaceHolderInfo(const PlaceHolderInfo &) = default;
PlaceHolderInfo::PlaceHolderInfo(PlaceHolderInfo &&) noexcept = default;
PlaceHolderInfo &PlaceHolderInfo::operator=(const PlaceHolderInfo &) = default;
PlaceHolderInfo &PlaceHolderInfo::operator=(PlaceHolderInfo &&) noexcept = default;
PlaceHolderInfo::~PlaceHolderInfo() = default;

// Gives no value for empty info, so that callers can tell "not a placeholder" from a placeholder
// whose state is Inherited.
Optional<PinState> PlaceHolderInfo::pinState() const
{
    if (_buffer.isEmpty()) {
        return {};
    }
    return pinStateFromCloudPinState(get()->PinState);
}

// Together with pinStateFromCloudPinState this maps the five states one to one, so a state that is
// read and written back, as in updatePlaceholderState, comes out unchanged. There is no default
// branch, which lets the compiler warn about an enumerator added later.
CF_PIN_STATE cloudPinStateFromPinState(PinState state)
{
    switch (state) {
    case PinState::Inherited:
        return CF_PIN_STATE_INHERIT;
    case PinState::AlwaysLocal:
        return CF_PIN_STATE_PINNED;
    case PinState::OnlineOnly:
        return CF_PIN_STATE_UNPINNED;
    case PinState::Unspecified:
        return CF_PIN_STATE_UNSPECIFIED;
    case PinState::Excluded:
        break;
    }
    return CF_PIN_STATE_EXCLUDED;
}

PinState pinStateFromCloudPinState(CF_PIN_STATE state)
{
    switch (state) {
    case CF_PIN_STATE_UNSPECIFIED:
        return PinState::Unspecified;
    case CF_PIN_STATE_PINNED:
        return PinState::AlwaysLocal;
    case CF_PIN_STATE_UNPINNED:
        return PinState::OnlineOnly;
    case CF_PIN_STATE_EXCLUDED:
        return PinState::Excluded;
    // Covers CF_PIN_STATE_INHERIT and also any value this code doesn't know, which then follows
    // the parent folder.
    default:
        return PinState::Inherited;
    }
}

// The default branch stands for the subtree without the item itself, and it also takes any mode
// other than the two named above.
CF_SET_PIN_FLAGS cloudPinFlagsFromRecurseMode(SetPinRecurseMode mode)
{
    switch (mode) {
    case ItemOnly:
        return CF_SET_PIN_FLAG_NONE;
    case ItemAndSubtree:
        return CF_SET_PIN_FLAG_RECURSE;
    default:
        return CF_SET_PIN_FLAG_RECURSE_ONLY;
    }
}

// Turns an HRESULT into the system's message without its line end, or into a hexadecimal text if
// the system has none. It always returns something that can be shown or logged.
QString platformErrorText(HRESULT result)
{
    LPWSTR buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast of a pointer to the pointer. IGNORE_INSERTS is needed because no arguments are
    // passed for placeholders such as %1 within a message.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        DWORD(result), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0,
                                        nullptr);
    if (length == 0 || !buffer) {
        // The cast to unsigned avoids a minus sign for failure codes, which are negative as
        // HRESULT. The number is padded to 8 digits: 5 becomes "Unknown error 0x00000005".
        return QStringLiteral("Unknown error 0x%1").arg(QString::number(quint32(result), 16).toUpper().rightJustified(8, QLatin1Char('0')));
    }
    // Copies the text, so the system's buffer can be freed right after and on no other path.
    QString text = QString::fromUtf16(buffer, length);
    LocalFree(buffer);
    // System messages end in a carriage return and a line feed; both go, so that the text fits
    // into a log line or a longer message.
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
        if (text.endsWith(QLatin1Char('\r'))) {
            text.chop(1);
        }
    }
    return text;
}

// ---- sync root ----

QString syncRootManagerKey()
{
    return QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");
}

// Returns the current user's SID in its text form "S-1-...", or an empty string on failure.
// Callers must test for empty, because the SID is part of the registry key names and a name
// without it would fit no user.
QString retrieveWindowsSid()
{
    const auto token = getCurrentTokenInformation();
    if (!token) {
        return {};
    }
    // The converted string is allocated by the system and must be freed with LocalFree once it has
    // been copied. token has to live until the conversion is over, as the SID lies inside its
    // block.
    LPWSTR sid = nullptr;
    if (!ConvertSidToStringSidW(token->User.Sid, &sid)) {
        return {};
    }
    const QString text = QString::fromUtf16(sid);
    LocalFree(sid);
    return text;
}

// Writes the values that let the Windows shell show this sync root, all below one key named after
// provider, user, account and folder. On the first failure the whole key is removed again and
// false returned. The names must keep to the form that deleteSyncRootRegistryKey and isAnySyncRoot
// search for.
bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias, const QString &navigationPaneClsid,
                                const QString &displayName, const QString &accountDisplayName, const QString &syncRootPath)
{
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Failed to set Registry keys for shell integration, as windowsSid is empty. Progress bar will not work.";
        return false;
    }
    // Provider "P", SID "S-1", account "anna" and folder "1" give "P!S-1!anna!1". The parts are
    // inserted in one step, so a percent sign in a name isn't taken for another placeholder.
    const QString syncRootId = QStringLiteral("%1!%2!%3!%4").arg(providerName, windowsSid, accountDisplayName, folderAlias);
    const QString syncRootKey = syncRootManagerKey() + QLatin1Char('\\') + syncRootId;
    const QString userSyncRootsKey = syncRootKey + QStringLiteral("\\UserSyncRoots\\");
    qCDebug(lcCfApiWrapper) << "syncRootPath" << syncRootPath << " will use DisplayNameResource" << displayName;

    // The 0x20 bit is set exactly when virtual files are not enforced.
    const int flags = Theme::instance()->enforceVirtualFilesSyncFolder() ? 0x02 : 0x22;
    // The value under UserSyncRoots is named after the SID and holds the folder's path.
    // deleteSyncRootRegistryKey reads it back to find the key of a given folder.
    const QList<SyncRootRegistryEntry> entries = {
        {syncRootKey, QStringLiteral("Flags"), REG_DWORD, flags},
        {syncRootKey, QStringLiteral("DisplayNameResource"), REG_EXPAND_SZ, displayName},
        {syncRootKey, QStringLiteral("IconResource"), REG_EXPAND_SZ,
         QString(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral(",0"))},
        {userSyncRootsKey, windowsSid, REG_SZ, syncRootPath},
        {syncRootKey, QStringLiteral("CustomStateHandler"), REG_SZ, customStateHandlerId},
        {syncRootKey, QStringLiteral("ThumbnailProvider"), REG_SZ, thumbnailProviderId},
        {syncRootKey, QStringLiteral("NamespaceCLSID"), REG_SZ, navigationPaneClsid},
    };
    for (const auto &entry : entries) {
        if (!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, entry.subKey, entry.valueName, entry.type, entry.value)) {
            qCWarning(lcCfApiWrapper) << "Failed to set Registry keys for shell integration. Progress bar will not work.";
            // No half-written set stays behind.
            Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootKey);
            return false;
        }
        qCDebug(lcCfApiWrapper) << "Registering keys - subKey:" << entry.subKey << " - valueName:" << entry.valueName
                                << " - type:" << entry.type << " - value:" << entry.value.toString();
    }
    qCInfo(lcCfApiWrapper) << "Successfully set Registry keys for shell integration at:" << syncRootKey << ". Progress bar will work.";
    return true;
}

// Removes the key of one synced folder. Without a folder alias the key name can't be built in
// full, so the keys of the account are walked and the stored path decides. If no key matches,
// nothing is deleted and the result is true.
bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName, const QString &accountDisplayName)
{
    const QString managerKey = syncRootManagerKey();
    // Without the manager key no sync root was ever entered, and the deletion counts as done.
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, managerKey)) {
        return true;
    }
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Failed to delete Registry key for shell integration on path" << syncRootPath
                                  << ". Because windowsSid is empty.";
        return false;
    }
    // Only a first sieve: it has no separator at its end and so also fits longer account names.
    // The comparison with the stored path makes the choice.
    const QString prefix = QStringLiteral("%1!%2!%3").arg(providerName, windowsSid, accountDisplayName);
    bool result = true;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, managerKey, [&](HKEY, const QString &name) {
        if (!name.startsWith(prefix)) {
            return;
        }
        const QString syncRootKey = managerKey + QLatin1Char('\\') + name;
        const QString userSyncRootsKey = syncRootKey + QStringLiteral("\\UserSyncRoots\\");
        // Other folders of the account keep their keys: only this path's goes.
        if (Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, userSyncRootsKey, windowsSid).toString() == syncRootPath) {
            result = Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootKey);
        }
    });
    return result;
}

// Registers the folder with the shell and then with the Cloud Files API. Only the second step
// decides the result; without the registry keys the sync still works, just with less display in
// the shell. It must succeed before connectSyncRoot is called for the path.
Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
                                       const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
                                       const QString &accountDisplayName)
{
    if (!createSyncRootRegistryKeys(providerName, folderAlias, navigationPaneClsid, displayName, accountDisplayName, path)) {
        qCWarning(lcCfApiWrapper) << "Failed to create the registry key for path:" << path;
    }

    CF_SYNC_REGISTRATION registration {};
    registration.StructSize = sizeof(registration);
    // The registration stores pointers into the QString parameters, which live until the call
    // below has returned.
    registration.ProviderName = wide(providerName);
    registration.ProviderVersion = wide(providerVersion);
    registration.SyncRootIdentity = nullptr;
    registration.SyncRootIdentityLength = 0;
    registration.FileIdentity = nullptr;
    registration.FileIdentityLength = 0;
    registration.ProviderId = GUID {};

    CF_SYNC_POLICIES policies {};
    policies.StructSize = sizeof(policies);
    // With full hydration a file's whole content is fetched, which fits the DataForwarder: it
    // starts at offset 0 whatever range a request names.
    policies.Hydration.Primary = CF_HYDRATION_POLICY_FULL;
    policies.Hydration.Modifier = 0;
    // With partial population the system asks for a folder's entries when they are needed, and the
    // request arrives in cfApiFetchPlaceHolders.
    policies.Population.Primary = CF_POPULATION_POLICY_PARTIAL;
    policies.Population.Modifier = 0;
    policies.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
    policies.HardLink = CF_HARDLINK_POLICY_NONE;
    policies.PlaceholderManagement = CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;

    // The update flag makes the call usable for a folder that is already registered: its
    // registration is refreshed, where the call would otherwise fail.
    const HRESULT result = CfRegisterSyncRoot(wide(path), &registration, &policies, CF_REGISTER_FLAG_UPDATE);
    if (result != S_OK) {
        return platformErrorText(result);
    }
    return {};
}

// Starts the delivery of callbacks for a registered folder. The context pointer comes back in each
// callback and is cast to VfsCfApi there, so the object must live until disconnectSyncRoot is
// done. The returned key is needed for disconnecting.
Result<CF_CONNECTION_KEY, QString> connectSyncRoot(const QString &path, VfsCfApi *context)
{
    CF_CONNECTION_KEY key {0};
    // The callbacks depend on these flags: the process info serves the check for the client's own
    // requests, and the full path lets callbackPath build a usable name. The third flag has the
    // system itself block hydration caused by this process.
    const HRESULT result = CfConnectSyncRoot(wide(path), cfApiCallbacks, context,
                                             CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH
                                                 | CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION,
                                             &key);
    if (result != S_OK) {
        return platformErrorText(result);
    }
    return key;
}

Result<void, QString> disconnectSyncRoot(CF_CONNECTION_KEY &&key)
{
    const HRESULT result = CfDisconnectSyncRoot(key);
    if (result != S_OK) {
        const QString error = Utility::formatWinError(result);
        qCWarning(lcCfApiWrapper) << "Disconnecting sync root failed" << error;
        return error;
    }
    return {};
}

// Removes the registry keys first and the registration after. A failure with the keys is only
// logged, so the folder still gets unregistered and the result speaks for the registration alone.
Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName, const QString &accountDisplayName)
{
    if (!deleteSyncRootRegistryKey(path, providerName, accountDisplayName)) {
        qCWarning(lcCfApiWrapper) << "Failed to delete the registry key for path:" << path;
    }
    const HRESULT result = CfUnregisterSyncRoot(wide(path));
    if (result != S_OK) {
        return platformErrorText(result);
    }
    return {};
}

// Tells whether the current user has at least one registered folder for this provider and account,
// judged by the names of the registry keys alone. An unknown SID gives false.
bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName)
{
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Could not retrieve Windows Sid.";
        return false;
    }
    // The trailing separator keeps "anna" from counting "annabel".
    const QString prefix = QStringLiteral("%1!%2!%3!").arg(providerName, windowsSid, accountDisplayName);
    const QString managerKey = syncRootManagerKey();
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, managerKey)) {
        return false;
    }
    bool found = false;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, managerKey, [&](HKEY, const QString &name) {
        if (name.startsWith(prefix)) {
            found = true;
        }
    });
    return found;
}

// ---- placeholders ----

FileHandle handleForPath(const QString &path)
{
    if (path.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "empty path";
        return {};
    }
    // Qt's checks work on the converted path, while the system calls below get the path as passed
    // in or its long form.
    const QString local = qtPath(path);
    if (!FileSystem::fileExists(local)) {
        qCWarning(lcCfApiWrapper) << "does not exist" << path;
        return {};
    }
    // Folders need the Cloud Files call: CreateFileW opens a folder only with a special flag that
    // isn't given below. Its handle must also be closed with CfCloseHandle and not with
    // CloseHandle.
    if (FileSystem::isDir(local)) {
        HANDLE handle = nullptr;
        const HRESULT result = CfOpenFileWithOplock(wide(path), CF_OPEN_FILE_FLAG_NONE, &handle);
        if (result == S_OK) {
            return {handle, [](void *h) { CfCloseHandle(h); }};
        }
        qCWarning(lcCfApiWrapper) << "Could not open handle for " << path << " result: " << platformErrorText(result);
    } else if (FileSystem::isFile(local)) {
        const QString longPath = FileSystem::longWinPath(path);
        // The desired access is 0: the handle is for placeholder and pin calls and can't be used
        // to read or write the contents.
        const HANDLE handle = CreateFileW(wide(longPath), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // CreateFileW reports failure by INVALID_HANDLE_VALUE and not by null. It has to be caught
        // here, since a FileHandle takes only null for empty and would try to close it.
        if (handle != INVALID_HANDLE_VALUE) {
            return {handle, [](void *h) { CloseHandle(h); }};
        }
        qCCritical(lcCfApiWrapper) << "Could not CreateFile for longpath:" << longPath << "with error:" << GetLastError();
    }
    qCWarning(lcCfApiWrapper) << "no handle was created";
    return {};
}

// Reads the placeholder info of a path. The result is empty if the path is missing, can't be
// opened, is an ordinary file or the query fails; callers can't tell these cases apart and treat
// them all as "no placeholder".
PlaceHolderInfo findPlaceholderInfo(const QString &path)
{
    // A missing path is a normal question here, so it is sorted out before handleForPath would
    // write warnings about it.
    if (!FileSystem::fileExists(qtPath(path))) {
        return {};
    }
    const auto handle = handleForPath(path);
    if (!handle) {
        return {};
    }
    // The info ends in the file identity, whose length varies, so the buffer is larger than the
    // fixed part. It is cut to the length the system reports.
    constexpr DWORD bufferSize = 512;
    QByteArray buffer(bufferSize, '\0');
    DWORD length = 0;
    const HRESULT result = CfGetPlaceholderInfo(handle.get(), CF_PLACEHOLDER_INFO_BASIC, buffer.data(), bufferSize, &length);
    if (result == S_OK) {
        buffer.resize(length);
        return PlaceHolderInfo(buffer);
    }
    // An ordinary file is an expected answer and stays out of the log; the other errors are
    // reported.
    if (result == HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE)) {
        return {};
    }
    qCWarning(lcCfApiWrapper) << "Failed to retrieve placeholder info:" << Utility::formatWinError(result);
    return {};
}

// Creates a single placeholder and sets its pin state. The system takes the parent folder and a
// name relative to it, so the path is split into these two. An error can also come from the second
// step, when the placeholder already exists.
Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    if (modtime <= 0) {
        return invalidModtimeText.arg(path).arg(modtime);
    }
    const QFileInfo pathInfo(qtPath(path));
    const QString parentPath = QDir::toNativeSeparators(pathInfo.absolutePath());
    // Held in a variable because the record keeps only a pointer to the name until the system call
    // is over.
    const std::u16string name = pathInfo.fileName().toStdU16String();

    CF_PLACEHOLDER_CREATE_INFO record = creationRecord(name.c_str(), modtime, size, fileId, pathInfo.isDir());
    if (pathInfo.isDir()) {
        record.Flags |= CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    }
    qCDebug(lcCfApiWrapper) << "CfCreatePlaceholders" << path << modtime;
    const HRESULT result = CfCreatePlaceholders(wide(parentPath), &record, 1, CF_CREATE_FLAG_NONE, nullptr);
    if (result != S_OK) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholder info for" << path << ":" << platformErrorText(result);
        return QStringLiteral("Couldn't create placeholder info");
    }
    // The pin state isn't part of the creation record, so it takes a second call, which opens the
    // new entry by its path.
    if (!setPinState(path, defaultPinStateIn(parentPath), ItemOnly)) {
        return QStringLiteral("Couldn't set the default inherit pin state");
    }
    return {};
}

// Creates many placeholders in one folder with a single system call. Entries with an invalid time
// are left out with a warning and don't make the rest fail, so success doesn't mean that each item
// given now exists.
Result<void, QString> createPlaceholdersInfo(const QString &localBasePath, const QList<PlaceholdersInfo> &itemsInfo)
{
    QList<PlaceholdersInfo> kept;
    kept.reserve(itemsInfo.size());
    for (const auto &info : itemsInfo) {
        if (info.modtime <= 0) {
            qCWarning(lcCfApiWrapper) << "Skip invalid modtime file: " << info.fileName << "modtime:" << info.modtime;
            continue;
        }
        kept.append(info);
    }

    // Records of fixed layout, side by side; names and ids stay in kept.
    std::vector<CF_PLACEHOLDER_CREATE_INFO> records;
    records.reserve(size_t(kept.size()));
    for (const auto &info : std::as_const(kept)) {
        // The record points into info, which is an element of kept. That list must not be changed
        // or destroyed before the system call has returned.
        records.push_back(creationRecord(info.nativeFileName.c_str(), info.modtime, info.size, info.fileId, info.fileInfo.isDir()));
    }
    DWORD processed = 0;
    const HRESULT result = CfCreatePlaceholders(wide(localBasePath), records.data(), DWORD(records.size()), CF_CREATE_FLAG_NONE, &processed);
    if (result != S_OK) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholders info" << ":" << platformErrorText(result)
                                  << "number of placeholders created:" << processed;
        // The call as a whole has one result, but each record carries its own; they are logged one
        // by one to show which entry caused the failure.
        for (const auto &record : records) {
            qCWarning(lcCfApiWrapper) << QString::fromUtf16(record.RelativeFileName) << platformErrorText(record.Result);
        }
        return QStringLiteral("Couldn't create placeholder info");
    }

    for (const auto &info : std::as_const(kept)) {
        const QString entryPath = QDir::toNativeSeparators(localBasePath + QDir::separator() + info.fileName);
        const QString folder = QDir::toNativeSeparators(QFileInfo(qtPath(entryPath)).absolutePath());
        // The first entry whose pin state can't be set ends the loop with an error. The
        // placeholders stay in place, and later entries keep the state they were created with.
        if (!setPinState(entryPath, defaultPinStateIn(folder), ItemOnly)) {
            return QStringLiteral("Couldn't set the default inherit pin state");
        }
    }
    return {};
}

// Adds a hint to an error text if a part of the path begins with '#', and returns the text
// unchanged otherwise. "C:\sync\#a\b.txt" has the part "#a" and gets the hint; "C:\sync\a#b.txt"
// doesn't.
QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &errorMessage)
{
    QString forwardPath = QDir::fromNativeSeparators(path);
    // fromNativeSeparators converts backslashes only where they are the native separator; the
    // replacement makes the result the same on each platform.
    forwardPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!forwardPath.contains(QStringLiteral("/#"))) {
        return errorMessage;
    }
    for (const auto &part : forwardPath.split(QLatin1Char('/'), Qt::KeepEmptyParts)) {
        if (part.startsWith(QLatin1Char('#'))) {
            qCInfo(lcCfApiWrapper).nospace() << "Failed to create/update a placeholder for path \"" << path << "\" that has a leading '#'.";
            return errorMessage + QStringLiteral(": ") + QObject::tr("Paths beginning with '#' character are not supported in VFS mode.");
        }
    }
    return errorMessage;
}

// Turns an existing file or folder into a placeholder that is marked in sync, then sets its pin
// state. If it replaces another item, that item's pin state is carried over, so a folder or file
// pinned by the user stays pinned.
Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const SyncFileItem &item,
                                                                      const QString &replacesPath)
{
    // The identity of a converted file is its id as UTF-16 text with terminator.
    const std::u16string identity = QString::fromUtf8(item._fileId).toStdU16String();
    // Counts bytes, not characters, and includes the terminator: the id "12" has 2 characters and
    // gives (2 + 1) * 2 = 6.
    quint64 identityBytes = (identity.size() + 1) * sizeof(char16_t);
    const DWORD identityLength = Utility::convertSizeToDWORD(identityBytes);

    CF_CONVERT_FLAGS flags = CF_CONVERT_FLAG_MARK_IN_SYNC;
    // A plain directory is converted as always full and won't be asked for its entries, while a
    // virtual one is left to be populated when it is opened.
    if (item._type == ItemTypeDirectory) {
        flags |= CF_CONVERT_FLAG_ALWAYS_FULL;
    } else if (item._type == ItemTypeVirtualDirectory) {
        flags |= CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION;
    }

    HRESULT result = S_OK;
    {
        // The inner block closes the handle before setPinState opens the same path again.
        const auto handle = handleForPath(path);
        result = CfConvertToPlaceholder(handle.get(), identity.c_str(), identityLength, flags, nullptr, nullptr);
    }
    if (result != S_OK) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't convert to placeholder"));
        qCWarning(lcCfApiWrapper) << error << path << ":" << platformErrorText(result);
        return error;
    }

    // Empty info, because nothing is replaced or the replaced path is no placeholder, leads to
    // Inherited.
    const auto replaced = replacesPath.isEmpty() ? PlaceHolderInfo() : findPlaceholderInfo(replacesPath);
    const PinState state = replaced ? pinStateFromCloudPinState(replaced->PinState) : PinState::Inherited;
    return setPinState(path, state, ItemOnly);
}

// Common body of the two update functions below. It reads the pin state, updates the placeholder
// and puts the pin state back. The path must be a placeholder already; otherwise the caller gets
// an error and has to convert it first.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderState(const QString &path, const SyncFileItem &item,
                                                                        const QString &replacesPath, CfApiUpdateMetadataType type)
{
    // The time is checked only where it will be written; marking in sync passes no metadata and
    // works with any time.
    if (type == MetadataAndInSync && item._modtime <= 0) {
        return invalidModtimeText.arg(path).arg(item._modtime);
    }
    // When one item takes the place of another, the old path is asked, so that its pin state moves
    // on to the new one.
    const auto info = findPlaceholderInfo(replacesPath.isEmpty() ? path : replacesPath);
    if (!info) {
        return QStringLiteral("Can't update non existing placeholder info");
    }
    const PinState previousPinState = pinStateFromCloudPinState(info->PinState);

    CF_FS_METADATA metadata {};
    fillTimes(item._modtime, &metadata.BasicInfo);
    // A value of 0 tells the system to leave the attributes as they are.
    metadata.BasicInfo.FileAttributes = 0;
    metadata.FileSize.QuadPart = item._size;

    qCInfo(lcCfApiWrapper) << "updatePlaceholderState" << path << item._modtime;
    // Marks the item in sync, and lets a folder ask for its entries on demand unless it is
    // encrypted. Files and encrypted folders get only the mark.
    const CF_UPDATE_FLAGS flags = item.isDirectory() && !item.isEncrypted()
        ? CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION
        : CF_UPDATE_FLAG_MARK_IN_SYNC;
    HRESULT result = S_OK;
    {
        const auto handle = handleForPath(path);
        // A null metadata pointer leaves size and times untouched, which is the whole difference
        // between the two update types. The identity is replaced in both cases, so the current
        // file id has to be in the item.
        result = CfUpdatePlaceholder(handle.get(), type == MetadataAndInSync ? &metadata : nullptr, item._fileId.constData(),
                                     DWORD(item._fileId.size()), nullptr, 0, flags, nullptr, nullptr);
    }
    // Callers take Ok to mean updated.
    if (result != S_OK) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << error << path << ":" << platformErrorText(result);
        return error;
    }
    if (!setPinState(path, previousPinState, ItemOnly)) {
        return QStringLiteral("Couldn't restore pin state");
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

// Writes the item's size and times and marks it in sync; an item time of zero or less is an error.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(const QString &path, const SyncFileItem &item,
                                                                       const QString &replacesPath)
{
    return updatePlaceholderState(path, item, replacesPath, MetadataAndInSync);
}

// Leaves size and times alone, and changes only the file identity and the in-sync mark.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &path, const SyncFileItem &item,
                                                                             const QString &replacesPath)
{
    return updatePlaceholderState(path, item, replacesPath, MarkInSyncOnly);
}

// Removes a file's local data and keeps a placeholder. An ordinary file is converted and
// dehydrated in one call; an existing placeholder is updated with the new size and time as well.
// knownSize is the size of the data as last synced, and a negative value means that it equals
// size.
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size,
                                                                      const QByteArray &fileId, qint64 knownSize)
{
    if (modtime <= 0) {
        return invalidModtimeText.arg(path).arg(modtime);
    }
    // This way needs no size or time: the conversion keeps those of the file on disk. The pin
    // state is left alone here too.
    if (!findPlaceholderInfo(path)) {
        HRESULT result = S_OK;
        {
            const auto handle = handleForPath(path);
            result = CfConvertToPlaceholder(handle.get(), fileId.constData(), DWORD(fileId.size()),
                                            CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_DEHYDRATE, nullptr, nullptr);
        }
        if (result != S_OK) {
            const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't convert to placeholder"));
            qCWarning(lcCfApiWrapper) << error << path << ":" << platformErrorText(result);
            return error;
        }
        return Vfs::ConvertToPlaceholderResult::Ok;
    }

    // The wish to keep the file local is withdrawn before its data goes, since a pinned file is
    // one the system is told to hold.
    setPinState(path, PinState::OnlineOnly, ItemOnly);
    // The data as last synced goes (a file grown since is not covered, and the system refuses
    // it), and the placeholder takes the size and time given: those of a version the server
    // has changed meanwhile, which may be smaller.
    CF_FS_METADATA metadata {};
    fillTimes(modtime, &metadata.BasicInfo);
    metadata.FileSize.QuadPart = size;
    CF_FILE_RANGE range {};
    range.StartingOffset.QuadPart = 0;
    // A file synced with 5000 bytes whose server version now has 3000 is called with size 3000 and
    // knownSize 5000: the range covers all 5000 local bytes, and the placeholder then shows 3000.
    // With knownSize -1 both are 3000.
    range.Length.QuadPart = knownSize < 0 ? size : knownSize;
    HRESULT result = S_OK;
    {
        const auto handle = handleForPath(path);
        result = CfUpdatePlaceholder(handle.get(), &metadata, fileId.constData(), DWORD(fileId.size()), &range, 1,
                                     CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr, nullptr);
    }
    if (result != S_OK) {
        const QString error = createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << error << path << ":" << platformErrorText(result);
        return error;
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

// Sets the pin state of the item, its subtree or both, as the mode says. The functions above call
// it after closing their own handle, because it opens the path itself.
Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(const QString &path, PinState state, SetPinRecurseMode mode)
{
    HRESULT result = S_OK;
    {
        const auto handle = handleForPath(path);
        result = CfSetPinState(handle.get(), cloudPinStateFromPinState(state), cloudPinFlagsFromRecurseMode(mode), nullptr);
    }
    if (result != S_OK) {
        qCWarning(lcCfApiWrapper) << "Couldn't set pin state" << state << "for" << path << "with recurse mode" << mode << ":"
                                  << platformErrorText(result);
        return QStringLiteral("Couldn't set pin state");
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

// Used for paths of any kind: one without placeholder info has no in-sync state that could be out
// of date and counts as in sync. That includes missing paths.
bool isPlaceHolderInSync(const QString &path)
{
    const auto info = findPlaceholderInfo(path);
    if (!info) {
        return true;
    }
    return info->InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
}

// Reads the sparse attribute, which is taken here as the sign of a file whose data isn't all on
// the disk.
bool isSparseFile(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(wide(path));
    // A file whose attributes cannot be read is not dehydrated.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    return attributes & FILE_ATTRIBUTE_SPARSE_FILE;
}

// ---- answers to the system's requests ----

bool cfApiSendTransferInfo(const CF_CONNECTION_KEY &connectionKey, const CF_TRANSFER_KEY &transferKey, NTSTATUS status, const void *buffer,
                           qint64 offset, qint64 length, qint64 totalLength)
{
    // Hands one block, or a failure without data, to the system. The return value speaks only for
    // the transfer; trouble with the progress report is logged and changes nothing. DataForwarder
    // uses it to notice refused blocks.
    CF_OPERATION_INFO opInfo {};
    opInfo.StructSize = sizeof(opInfo);
    opInfo.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    opInfo.ConnectionKey = connectionKey;
    opInfo.TransferKey = transferKey;
    CF_OPERATION_PARAMETERS opParams {};
    opParams.ParamSize = sizeof(opParams);
    opParams.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
    opParams.TransferData.CompletionStatus = status;
    opParams.TransferData.Buffer = buffer;
    opParams.TransferData.Offset.QuadPart = offset;
    opParams.TransferData.Length.QuadPart = length;

    HRESULT result = CfExecute(&opInfo, &opParams);
    // Kept in its own variable because result is reused for the progress call below, whose outcome
    // must not hide a refused block.
    const bool taken = SUCCEEDED(result);
    if (!taken) {
        qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey, 16) << ":" << result << platformErrorText(result);
    }
    // The block that reaches the end of the file needs no progress report. In a file of 10000
    // bytes that is the one at offset 8192 with 1808 bytes, since 8192 + 1808 = 10000.
    if (offset + length == totalLength) {
        return taken;
    }
    LARGE_INTEGER total;
    total.QuadPart = totalLength;
    LARGE_INTEGER completed;
    completed.QuadPart = offset;
    result = CfReportProviderProgress(connectionKey, transferKey, total, completed);
    if (FAILED(result)) {
        qCCritical(lcCfApiWrapper) << "Couldn't report provider progress" << QString::number(transferKey, 16) << ":" << result
                                   << platformErrorText(result);
    }
    return taken;
}

// Answers a request for folder entries and notes in each entry whether its placeholder was
// created. The fetch callback passes these outcomes on to finalizeNewPlaceholders. For a failure
// it is called with an empty list and a failing status.
void cfApiSendPlaceholdersTransferInfo(const CF_CONNECTION_KEY &connectionKey, const CF_TRANSFER_KEY &transferKey, NTSTATUS status,
                                       QList<PlaceholderCreateInfo> &entries, qint64 count, qint64 totalCount, const QString &serverPath)
{
    Q_UNUSED(serverPath)
    // Names and records live until the call returns; ids stay in the entries.
    std::vector<std::u16string> names;
    // The reservation is needed for correctness, not just speed: the records point into these
    // strings, and a growing vector would move short strings, whose text lies inside the object,
    // and leave the pointers dangling.
    names.reserve(size_t(entries.size()));
    std::vector<CF_PLACEHOLDER_CREATE_INFO> records;
    records.reserve(size_t(entries.size()));
    for (const auto &entry : std::as_const(entries)) {
        const RemoteInfo &remote = entry.remoteInfo;
        qCInfo(lcCfApiWrapper) << entry.name << "fileId:" << remote.fileId << "fileSize:" << remote.size << "fileMtime:" << remote.modtime
                               << "fileResourceType:" << (remote.isDirectory ? "folder" : "file");
        names.push_back(entry.name.toStdU16String());
        records.push_back(creationRecord(names.back().c_str(), remote.modtime, remote.size, remote.fileId, remote.isDirectory));
    }

    CF_OPERATION_INFO opInfo {};
    opInfo.StructSize = sizeof(opInfo);
    opInfo.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    opInfo.ConnectionKey = connectionKey;
    opInfo.TransferKey = transferKey;
    CF_OPERATION_PARAMETERS opParams {};
    opParams.ParamSize = sizeof(opParams);
    // Tells the system that a successful answer holds the folder's complete contents, so that it
    // won't ask for this folder again. A partial list sent as a success would therefore stay
    // partial.
    opParams.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    opParams.TransferPlaceholders.CompletionStatus = status;
    // With no entries the array pointer and the counts stay zero from the initialisation above,
    // which is the answer for an empty folder or a failure.
    if (!entries.isEmpty()) {
        opParams.TransferPlaceholders.PlaceholderArray = records.data();
        opParams.TransferPlaceholders.PlaceholderCount = DWORD(count);
        opParams.TransferPlaceholders.EntriesProcessed = DWORD(count);
        opParams.TransferPlaceholders.PlaceholderTotalCount.QuadPart = totalCount;
    }

    const HRESULT result = CfExecute(&opInfo, &opParams);
    // When the call fails as a whole, the results in the single records say nothing, so each entry
    // is marked as not created.
    if (FAILED(result)) {
        qCCritical(lcCfApiWrapper).nospace() << "Couldn't send transfer info, consider placeholders to be invalid" << " transferKey="
                                             << QString::number(transferKey, 16) << " cfExecuteresult=" << result
                                             << " errorMessage=" << platformErrorText(result);
        for (auto &entry : entries) {
            entry.outcome = PlaceholderCreateInfo::NotCreated;
        }
        return;
    }
    // Entries and records were filled in the same order, so index i means the same item in both.
    // One entry can fail while the others succeed.
    for (qsizetype i = 0; i < entries.size(); ++i) {
        entries[i].outcome = records[size_t(i)].Result == S_OK ? PlaceholderCreateInfo::Created : PlaceholderCreateInfo::NotCreated;
    }
    qCInfo(lcCfApiWrapper) << "number of processes entries:" << opParams.TransferPlaceholders.EntriesProcessed;
}

}
