// The Cloud Files API, system side: connections, the requests raised to a
// provider with their callbacks on threads of their own, and the provider's
// answers (transfers of data and of placeholders, progress).
#include "platform/cfapi.h"
#include "platform/cfdriver.h"
#include "platform/cloudfiles_p.h"
#include "platform/winerror.h"

#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::cloud::fromWin32;
using platform::cloud::withoutTrailingSlash;

using platform::cloud::Connection;
using platform::cloud::Outcome;

// The character after the prefix must be a slash, so with root "/home/a/Sync" the path
// "/home/a/Sync/x" is below it but "/home/a/Sync2/x" is not, though both begin with the root's
// text. The size test comes first and keeps path[root.size()] inside the string.
bool isAtOrBelow(const std::string &path, const std::string &root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::u16string wide(const std::string &text)
{
    return QString::fromStdString(text).toStdU16String();
}

// ---- connections ----

std::mutex connectionsMutex;
// Read and changed only with connectionsMutex held. The pointers are shared, so a connection taken
// out of the map lives on for the requests and callback threads that still hold it.
std::map<LONGLONG, std::shared_ptr<Connection>> &connections()
{
    static std::map<LONGLONG, std::shared_ptr<Connection>> m;
    return m;
}
// A key is not handed out twice, so the key of an ended connection finds nothing in the map
// instead of a later connection.
std::atomic<LONGLONG> nextConnectionKey {0x10000};

// ---- requests ----

struct Request
{
    CF_TRANSFER_KEY key = 0;
    // Keeps the connection alive until the request is dropped, even when the root is disconnected
    // meanwhile.
    std::shared_ptr<const Connection> connection;
    platform::cloud::RequestArgs args;
    std::string storagePath;
    // The file the request came for: data goes to it alone. A file that took its name
    // while the first was moved away during the request is another one.
    dev_t device = 0;
    ino_t inode = 0;
    // Taken once when the request is raised. Blocks are checked against this size, not against
    // what the file has become since; it is 0 for a folder.
    int64_t fileSize = 0;
    struct timespec times[2] = {}; // of the file when the request came
    // Filled by transferData and read by coversWholeFile, which relies on the map's order by
    // offset.
    std::map<int64_t, int64_t> received; // offset -> end
    platform::cloud::RequestRecord record;
    std::vector<platform::cloud::Listener> listeners;
};

// Guards the map and the changing parts of each request: outcome, record, received blocks,
// listeners. CfExecute holds it while it writes to disk, so the answers to all requests are worked
// through one at a time; only the listeners run without it.
std::mutex requestsMutex;
std::condition_variable requestsChanged;
// A request stays here after it has ended. Its record can then still be read, and an answer that
// comes late is told that the request was aborted instead of that its key is unknown.
std::map<CF_TRANSFER_KEY, std::shared_ptr<Request>> &requests()
{
    static std::map<CF_TRANSFER_KEY, std::shared_ptr<Request>> m;
    return m;
}
// Transfer keys are unique on the whole system, not only in this process:
// providers name per-request sockets after them.
std::atomic<CF_TRANSFER_KEY> nextTransferKey {(CF_TRANSFER_KEY(getpid()) << 24) | 0x1};

// The caller holds requestsMutex. The pointer returned keeps the request alive when the caller
// lets go of the lock for a while, as endRequest does.
std::shared_ptr<Request> findRequest(CF_TRANSFER_KEY key)
{
    auto it = requests().find(key);
    return it == requests().end() ? nullptr : it->second;
}

// Ends a pending request; the listeners hear it after the lock is gone.
void endRequest(std::unique_lock<std::mutex> &lock, Request &request, Outcome outcome)
{
    // The first outcome stands: a later call changes nothing and calls no listener a second time.
    // Callers rely on this and call without checking first.
    if (request.record.outcome != Outcome::Pending)
        return;
    request.record.outcome = outcome;
    auto listeners = std::move(request.listeners);
    request.listeners.clear();
    requestsChanged.notify_all();
    lock.unlock();
    for (const auto &listener : listeners)
        listener(request.key, outcome);
    // The caller gets its lock back as it was, but other threads may have changed the request in
    // between, so nothing read before the call may be taken for granted after it.
    lock.lock();
}

// The first entry of the type wins. With nullptr raiseRequest raises no request and notifyProvider
// stays silent.
CF_CALLBACK callbackOf(const Connection &connection, CF_CALLBACK_TYPE type)
{
    for (const auto &entry : connection.callbacks) {
        if (entry.Type == type)
            return entry.Callback;
    }
    return nullptr;
}

// Calls the provider's callback on a thread of its own, with information and
// parameters that live as long as the call.
void callOnOwnThread(CF_CALLBACK callback, const std::shared_ptr<const Connection> &connection, const platform::cloud::RequestArgs &args,
                     CF_TRANSFER_KEY key, int64_t fileSize, std::function<void()> afterwards)
{
    // Everything is captured by value because the thread is detached and may outlive the caller.
    // The shared pointer keeps the connection alive for the length of the call.
    std::thread([callback, connection, args, key, fileSize, afterwards = std::move(afterwards)] {
        // These strings own the memory that the structures below point into, so they must stay in
        // scope until the callback has returned.
        const std::u16string path = wide(args.path);
        const std::u16string pattern = args.pattern;
        const std::u16string applicationId = args.applicationId;
        // Zeroed first, so that a failed stat gives the provider a root id of 0 and not a random
        // one.
        struct stat rootSt {};
        stat(connection->root.c_str(), &rootSt);

        CF_PROCESS_INFO process {};
        process.StructSize = sizeof(process);
        process.ProcessId = args.processId;
        process.ApplicationId = applicationId.c_str();
        process.ImagePath = applicationId.c_str();

        CF_CALLBACK_INFO info {};
        info.StructSize = sizeof(info);
        info.ConnectionKey.Internal = connection->key;
        info.CallbackContext = const_cast<LPVOID>(connection->context);
        info.VolumeGuidName = u"";
        info.VolumeDosName = u"";
        info.SyncRootFileId.QuadPart = LONGLONG(rootSt.st_ino);
        info.FileSize.QuadPart = fileSize;
        info.NormalizedPath = path.c_str();
        info.TransferKey = key;
        info.ProcessInfo = args.withProcessInfo ? &process : nullptr;

        CF_CALLBACK_PARAMETERS parameters {};
        parameters.ParamSize = sizeof(parameters);
        // Only these types carry parameters of their own; for the others the provider gets the
        // zeroed structure. A cancel repeats the range of the fetch it ends, since cancelRequest
        // copies the arguments.
        switch (args.type) {
        case CF_CALLBACK_TYPE_FETCH_DATA:
            parameters.FetchData.RequiredFileOffset.QuadPart = args.offset;
            parameters.FetchData.RequiredLength.QuadPart = args.length;
            break;
        case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA:
            parameters.Cancel.FetchData.FileOffset.QuadPart = args.offset;
            parameters.Cancel.FetchData.Length.QuadPart = args.length;
            break;
        case CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS:
            // The provider sees a null pattern, not an empty string, when none was given.
            parameters.FetchPlaceholders.Pattern = pattern.empty() ? nullptr : pattern.c_str();
            break;
        default:
            break;
        }
        callback(&info, &parameters);
        // Set for raised requests, where it settles what the provider left unanswered; empty for
        // mere notifications.
        if (afterwards)
            afterwards();
    }).detach();
}

bool coversWholeFile(const std::map<int64_t, int64_t> &received, int64_t size);

// Whether the file at the request's path is still the one it came for.
bool isRequestedFile(const Request &request, const struct stat &st)
{
    // An inode number is unique only within its device, so both have to match.
    return st.st_dev == request.device && st.st_ino == request.inode;
}

bool requestedFileIsThere(const Request &request)
{
    struct stat st {};
    if (stat(request.storagePath.c_str(), &st) != 0)
        return false;
    if (!isRequestedFile(request, st)) {
        // transferData builds its result from errno, so a file that was replaced must leave a code
        // behind just as a failed stat does.
        errno = ENOENT;
        return false;
    }
    return true;
}

// The provider's callback returned: a request it did not answer has failed,
// but an empty file needs no data at all.
void callbackReturned(CF_TRANSFER_KEY key)
{
    std::unique_lock lock(requestsMutex);
    auto request = findRequest(key);
    if (!request)
        return;
    request->record.callbackReturned = true;
    // An empty file can only be completed here: transferData refuses a block of length 0, so the
    // provider has no way to answer for it.
    if (request->record.outcome == Outcome::Pending && request->args.type == CF_CALLBACK_TYPE_FETCH_DATA && request->fileSize == 0
        && requestedFileIsThere(*request) && platform::cloud::finishHydration(request->storagePath, request->times)) {
        endRequest(lock, *request, Outcome::Completed);
    }
    // Does nothing if the request has an outcome by now, including the one given just above. A
    // request still pending fails here, so a provider has to answer before its callback returns; a
    // CfExecute after that gets ERROR_CLOUD_FILE_REQUEST_ABORTED.
    endRequest(lock, *request, Outcome::Failed);
    requestsChanged.notify_all();
}

// Writes a block of a file's data; the file has no permission bits while it
// is dehydrated, its owner gives himself the right to write. Only into the
// file the request came for: as the system's transfer is bound to the file, not
// its name, a file moved away takes no data to whatever now has its name (a
// file a program made there got the placeholder's bytes over its own).
bool writeBlock(const Request &request, const void *data, int64_t offset, int64_t length)
{
    const std::string &path = request.storagePath;
    // Before the write bit is given too: another file's bits are not the request's to change.
    if (!requestedFileIsThere(request))
        return false;
    // O_NOFOLLOW makes the open fail if the name is now a symbolic link, which would lead the data
    // to another file.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only a refusal for lack of rights is worth a second try. The chmod sets the mode to the
    // owner's write bit alone, which is all this open needs.
    if (fd < 0 && errno == EACCES && chmod(path.c_str(), S_IWUSR) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The name may have passed to another file between the check above and the open. The
    // descriptor can no longer change its file, so this check is the one that binds the write.
    if (fstat(fd, &st) != 0 || !isRequestedFile(request, st)) {
        ::close(fd);
        // Set after the close, which could change errno itself.
        errno = ENOENT;
        return false;
    }
    const char *bytes = static_cast<const char *>(data);
    bool ok = true;
    // pwrite may take less than it was given, so the loop goes on from where it stopped. A return
    // of 0 also ends it, or it could turn for ever.
    for (int64_t done = 0; done < length;) {
        const ssize_t n = pwrite(fd, bytes + done, size_t(length - done), off_t(offset + done));
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    ::close(fd);
    return ok;
}

// Walks the blocks by rising offset and stretches the covered range from 0. For a size of 10000,
// the blocks 0-4096 and 8192-10000 fail at the second, because 8192 lies beyond 4096; once
// 4096-8192 is there too, the range reaches 10000. Blocks may overlap and may arrive in any order.
bool coversWholeFile(const std::map<int64_t, int64_t> &received, int64_t size)
{
    int64_t covered = 0;
    for (const auto &[start, end] : received) {
        if (start > covered)
            return false;
        covered = std::max(covered, end);
    }
    return covered >= size;
}

// Called with the lock held and the request pending. A block that is refused or cannot be written
// returns an error but leaves the request pending, so the provider may send it again until its
// callback returns.
HRESULT transferData(std::unique_lock<std::mutex> &lock, Request &request, CF_OPERATION_PARAMETERS &params, platform::cloud::Operation &op)
{
    const auto &transfer = params.TransferData;
    if (request.args.type != CF_CALLBACK_TYPE_FETCH_DATA)
        return E_INVALIDARG;
    // The provider reports its own failure: the request fails, but the call that said so
    // succeeded.
    if (transfer.CompletionStatus != STATUS_SUCCESS) {
        endRequest(lock, request, Outcome::Failed);
        return S_OK;
    }
    // In a file of 10000 bytes the blocks 0+4096, 4096+4096 and 8192+1808 pass. 8192+1000 is
    // refused, since it ends at 9192, neither a whole unit nor the end of the file.
    const int64_t end = op.offset + op.length;
    // Blocks start at 4096-byte units and are whole units but for the last.
    if (!transfer.Buffer || op.offset < 0 || op.length <= 0 || end > request.fileSize || op.offset % 4096 != 0
        || (op.length % 4096 != 0 && end != request.fileSize))
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    // Copied before the write, so the record shows what the provider sent even if the write then
    // fails.
    if (request.args.keepsData)
        op.data.assign(static_cast<const char *>(transfer.Buffer), size_t(op.length));
    if (!writeBlock(request, transfer.Buffer, op.offset, op.length))
        return HRESULT_FROM_WIN32(long(platform::winErrorFromErrno(errno)));
    // A new offset starts at 0 in the map. The larger end is kept, so sending 0+4096 after 0+8192
    // does not shrink what counts as received.
    request.received[op.offset] = std::max(request.received[op.offset], end);
    if (coversWholeFile(request.received, request.fileSize)) {
        // The file is finished before the request completes, so a listener that hears Completed
        // finds it ready.
        if (!platform::cloud::finishHydration(request.storagePath, request.times)) {
            endRequest(lock, request, Outcome::Failed);
            return HRESULT_FROM_WIN32(long(platform::winErrorFromErrno(errno)));
        }
        endRequest(lock, request, Outcome::Completed);
    }
    return S_OK;
}

HRESULT transferPlaceholders(std::unique_lock<std::mutex> &lock, Request &request, CF_OPERATION_PARAMETERS &params,
                             platform::cloud::Operation &op)
{
    auto &transfer = params.TransferPlaceholders;
    if (request.args.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS || (transfer.PlaceholderCount > 0 && !transfer.PlaceholderArray))
        return E_INVALIDARG;
    // Reset before anything can fail, so the provider does not read an old count after an error.
    transfer.EntriesProcessed = 0;
    if (transfer.CompletionStatus != STATUS_SUCCESS) {
        // The folder stays to be populated.
        endRequest(lock, request, Outcome::Failed);
        return S_OK;
    }
    const int folderFd = ::open(request.storagePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return HRESULT_FROM_WIN32(long(platform::winErrorFromErrno(errno)));
    for (DWORD i = 0; i < transfer.PlaceholderCount; ++i) {
        CF_PLACEHOLDER_CREATE_INFO &entry = transfer.PlaceholderArray[i];
        // An entry that fails does not stop the others, and the call still returns S_OK. The
        // provider learns of it only from the entry's own Result.
        entry.Result = platform::cloud::createPlaceholder(folderFd, request.storagePath, entry);
        // A missing name is recorded as an empty string, which keeps names and results in step
        // index by index.
        op.names.push_back(entry.RelativeFileName ? std::u16string(entry.RelativeFileName) : std::u16string());
        op.results.push_back(entry.Result);
        ++transfer.EntriesProcessed;
    }
    ::close(folderFd);
    if (transfer.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION) {
        platform::cloud::PlaceholderState state;
        if (platform::cloud::readState(request.storagePath, &state)) {
            state.onDemandPopulation = false;
            platform::cloud::writeState(request.storagePath, state);
        }
    }
    // One successful call ends the request, whatever total count the provider announced. All
    // placeholders must come in that call, since a second one is refused as too late.
    endRequest(lock, request, Outcome::Completed);
    return S_OK;
}

}

// ---- connections ----------------------------------------------------------------

namespace platform::cloud {

// The map is ordered by key, so if roots lie within each other the one connected first is found.
// nullptr means that no connected root holds the path.
std::shared_ptr<const Connection> connectionFor(const std::string &path)
{
    std::lock_guard lock(connectionsMutex);
    for (const auto &[key, connection] : connections()) {
        if (isAtOrBelow(path, connection->root))
            return connection;
    }
    return nullptr;
}

std::shared_ptr<const Connection> connectionByKey(LONGLONG key)
{
    std::lock_guard lock(connectionsMutex);
    auto it = connections().find(key);
    return it == connections().end() ? nullptr : it->second;
}

// The root is compared as text and must be spelled as CfConnectSyncRoot stored it, without a
// trailing slash.
void disconnectRoot(const std::string &root)
{
    // Collected under the lock and unmounted after it, so that threads looking up a connection do
    // not wait for an unmount.
    std::vector<std::shared_ptr<Mount>> mounts;
    {
        std::lock_guard lock(connectionsMutex);
        for (auto it = connections().begin(); it != connections().end();) {
            if (it->second->root == root) {
                if (it->second->mount)
                    mounts.push_back(it->second->mount);
                it = connections().erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &mount : mounts)
        unmountSyncRoot(mount);
}

// With a mount, files are reached through the descriptor of the storage below it. For root
// "/home/a/Sync" and descriptor 7, "/home/a/Sync/d/f" becomes "/proc/self/fd/7/./d/f". The "/."
// makes the root itself name the folder and not the link in /proc. Such a path holds only in this
// process and while the descriptor is open.
std::string storagePathOf(const Connection &connection, const std::string &path)
{
    if (!connection.mount || !isAtOrBelow(path, connection.root))
        return path;
    return "/proc/self/fd/" + std::to_string(storageFdOf(*connection.mount)) + "/." + path.substr(connection.root.size());
}

// ---- requests ----

CF_TRANSFER_KEY raiseRequest(const std::shared_ptr<const Connection> &connection, const RequestArgs &args, Listener listener)
{
    // Without a connection or a fitting callback the result is 0, no request exists and the
    // listener is never called.
    const CF_CALLBACK callback = connection ? callbackOf(*connection, args.type) : nullptr;
    if (!callback)
        return 0;
    auto request = std::make_shared<Request>();
    // The process id sits above the low 24 bits: process 1000 starts at 1000 * 16777216 + 1 =
    // 16777216001. 0 is left free to mean "no request".
    request->key = nextTransferKey++;
    request->connection = connection;
    request->args = args;
    request->storagePath = storagePathOf(*connection, args.path);
    struct stat st {};
    if (stat(request->storagePath.c_str(), &st) == 0) {
        request->device = st.st_dev;
        request->inode = st.st_ino;
        request->fileSize = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
        request->times[0] = st.st_atim;
        request->times[1] = st.st_mtim;
    }
    if (listener)
        request->listeners.push_back(std::move(listener));
    {
        std::lock_guard lock(requestsMutex);
        // Entered before the thread starts, because the callback may call CfExecute with this key
        // at once.
        requests()[request->key] = request;
    }
    const CF_TRANSFER_KEY key = request->key;
    callOnOwnThread(callback, connection, args, key, request->fileSize, [key] { callbackReturned(key); });
    return key;
}

void cancelRequest(CF_TRANSFER_KEY key, DWORD processId)
{
    std::unique_lock lock(requestsMutex);
    auto request = findRequest(key);
    if (!request || request->record.outcome != Outcome::Pending)
        return;
    // Copied while the lock is held. The provider is told of the cancel with the request's path
    // and range, but with the process id given here.
    RequestArgs args = request->args;
    args.type = CF_CALLBACK_TYPE_CANCEL_FETCH_DATA;
    args.processId = processId;
    const auto connection = request->connection;
    // The outcome is set before the provider hears of it, so any data it still sends is refused
    // from this moment on.
    endRequest(lock, *request, Outcome::Cancelled);
    lock.unlock();
    notifyProvider(connection, args, key);
}

void notifyProvider(const std::shared_ptr<const Connection> &connection, const RequestArgs &args, CF_TRANSFER_KEY key)
{
    const CF_CALLBACK callback = connection ? callbackOf(*connection, args.type) : nullptr;
    // The key of a cancelled request is passed on so that the provider can match the two. With 0 a
    // fresh key is drawn that has no request behind it, and CfExecute would reject it.
    if (callback)
        callOnOwnThread(callback, connection, args, key ? key : nextTransferKey++, 0, {});
}

// Returns a copy, which can be read without the lock. An unknown key gives a default record, so
// callers cannot tell it from a request without any history.
RequestRecord recordOf(CF_TRANSFER_KEY key)
{
    std::lock_guard lock(requestsMutex);
    auto request = findRequest(key);
    return request ? request->record : RequestRecord();
}

}

// ---- the calls ------------------------------------------------------------------

HRESULT CfConnectSyncRoot(LPCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION *callbackTable, LPCVOID callbackContext,
                          CF_CONNECT_FLAGS connectFlags, CF_CONNECTION_KEY *connectionKey)
{
    if (!syncRootPath || !callbackTable || !connectionKey)
        return E_INVALIDARG;
    const std::string root = withoutTrailingSlash(platform::toVisiblePosixPath(syncRootPath));
    platform::cloud::clearStaleMount(root);
    // With a size of 0 the call only asks whether the attribute is there. A folder without it is
    // not a sync root.
    if (lgetxattr(platform::toPosixPath(syncRootPath).c_str(), "user.halvik.cf.syncroot", nullptr, 0) < 0)
        return fromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
    auto connection = std::make_shared<Connection>();
    connection->root = root;
    connection->context = callbackContext;
    connection->flags = connectFlags;
    connection->providerProcess = getpid();
    // The table has no length: it must end with an entry of CF_CALLBACK_TYPE_NONE. The entries are
    // copied, so it need not outlive this call.
    for (const CF_CALLBACK_REGISTRATION *entry = callbackTable; entry->Type != CF_CALLBACK_TYPE_NONE; ++entry)
        connection->callbacks.push_back(*entry);
    {
        std::lock_guard lock(connectionsMutex);
        for (const auto &[key, existing] : connections()) {
            if (existing->root == root)
                return fromWin32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
        }
        connection->key = nextConnectionKey++;
    }
    if (platform::cloud::mountWanted()) {
        int error = 0;
        connection->mount = platform::cloud::mountSyncRoot(root, connection, &error);
        if (!connection->mount)
            return HRESULT_FROM_WIN32(long(platform::winErrorFromErrno(error)));
    }
    {
        std::lock_guard lock(connectionsMutex);
        // Entered only once the mount stands, so a failed mount leaves no connection behind.
        connections()[connection->key] = connection;
    }
    connectionKey->Internal = connection->key;
    return S_OK;
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionsMutex);
        auto it = connections().find(connectionKey.Internal);
        if (it == connections().end())
            return E_INVALIDARG;
        connection = it->second;
        // Taken out before the unmount, so no new request finds the connection and a second call
        // with the same key gets E_INVALIDARG.
        connections().erase(it);
    }
    if (connection->mount)
        platform::cloud::unmountSyncRoot(connection->mount);
    return S_OK;
}

HRESULT CfExecute(const CF_OPERATION_INFO *opInfo, CF_OPERATION_PARAMETERS *opParams)
{
    if (!opInfo || !opParams)
        return E_INVALIDARG;
    std::unique_lock lock(requestsMutex);
    auto request = findRequest(opInfo->TransferKey);
    // Both keys must belong together: a transfer key is of no use with the key of another
    // connection.
    if (!request || request->connection->key != opInfo->ConnectionKey.Internal)
        return E_INVALIDARG;
    platform::cloud::Operation op;
    op.type = opInfo->Type;
    if (opInfo->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
        op.status = opParams->TransferData.CompletionStatus;
        op.offset = opParams->TransferData.Offset.QuadPart;
        op.length = opParams->TransferData.Length.QuadPart;
    } else if (opInfo->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
        op.status = opParams->TransferPlaceholders.CompletionStatus;
        op.flags = opParams->TransferPlaceholders.Flags;
        // For placeholders the length is their count, not a number of bytes.
        op.length = opParams->TransferPlaceholders.PlaceholderCount;
        op.totalCount = opParams->TransferPlaceholders.PlaceholderTotalCount.QuadPart;
    }
    if (request->record.outcome != Outcome::Pending) {
        // The program is gone or the request ended: too late.
        op.result = fromWin32(ERROR_CLOUD_FILE_REQUEST_ABORTED);
    } else if (opInfo->Type == CF_OPERATION_TYPE_TRANSFER_DATA) {
        op.result = transferData(lock, *request, *opParams, op);
    } else if (opInfo->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
        op.result = transferPlaceholders(lock, *request, *opParams, op);
    } else {
        op.result = fromWin32(ERROR_NOT_SUPPORTED);
    }
    // Read before the operation is moved into the record. The record grows only now, so a listener
    // called by endRequest runs before this operation is in it.
    const HRESULT result = op.result;
    request->record.operations.push_back(std::move(op));
    requestsChanged.notify_all();
    return result;
}

HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, LARGE_INTEGER providerProgressTotal,
                                 LARGE_INTEGER providerProgressCompleted)
{
    std::lock_guard lock(requestsMutex);
    auto request = findRequest(transferKey);
    if (!request || request->connection->key != connectionKey.Internal)
        return E_INVALIDARG;
    // Kept in the order of arrival as total and completed. The outcome is not checked, so a report
    // for an ended request is recorded too.
    request->record.progress.emplace_back(providerProgressTotal.QuadPart, providerProgressCompleted.QuadPart);
    return S_OK;
}

// ---- the driver -----------------------------------------------------------------

namespace platform {

namespace {
// Takes the arguments by value, since it fills in the path. No listener is given: the driver reads
// the result later from the record. The key is 0 if no connection covers the path.
CF_TRANSFER_KEY raiseFor(const QString &path, cloud::RequestArgs args)
{
    args.path = withoutTrailingSlash(path.toStdString());
    return cloud::raiseRequest(cloud::connectionFor(args.path), args);
}
}

CF_TRANSFER_KEY CloudFilesDriver::fetchData(const QString &path, qint64 offset, qint64 length, DWORD processId, bool withProcessInfo)
{
    cloud::RequestArgs args;
    args.type = CF_CALLBACK_TYPE_FETCH_DATA;
    args.offset = offset;
    args.length = length;
    args.processId = processId;
    args.withProcessInfo = withProcessInfo;
    args.applicationId = u"driver";
    // Keeps a copy of each block, which transfers() hands out as its data.
    args.keepsData = true;
    return raiseFor(path, args);
}

CF_TRANSFER_KEY CloudFilesDriver::fetchPlaceholders(const QString &folder, DWORD processId, const QString &pattern)
{
    cloud::RequestArgs args;
    args.type = CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS;
    args.processId = processId;
    args.pattern = pattern.toStdU16String();
    args.applicationId = u"driver";
    return raiseFor(folder, args);
}

void CloudFilesDriver::cancelFetchData(CF_TRANSFER_KEY key, DWORD processId)
{
    cloud::cancelRequest(key, processId);
}

bool CloudFilesDriver::notify(CF_CALLBACK_TYPE type, const QString &path, DWORD processId, bool withProcessInfo)
{
    cloud::RequestArgs args;
    args.type = type;
    args.path = withoutTrailingSlash(path.toStdString());
    args.processId = processId;
    args.withProcessInfo = withProcessInfo;
    args.applicationId = u"driver";
    const auto connection = cloud::connectionFor(args.path);
    if (!connection)
        return false;
    // The result tells only that a connection covers the path; it is true even if the provider
    // registered no callback for this type.
    cloud::notifyProvider(connection, args);
    return true;
}

// Keys only rise within the process, so the greatest one is the newest request. Ended requests
// count as well, and 0 means there was none.
CF_TRANSFER_KEY CloudFilesDriver::lastRequest(const QString &path, CF_CALLBACK_TYPE type)
{
    const std::string wanted = withoutTrailingSlash(path.toStdString());
    std::lock_guard lock(requestsMutex);
    CF_TRANSFER_KEY last = 0;
    for (const auto &[key, request] : requests()) {
        if (request->args.path == wanted && request->args.type == type)
            last = std::max(last, key);
    }
    return last;
}

// Counts all requests ever raised for exactly this path and type, whether pending or ended.
int CloudFilesDriver::requestCount(const QString &path, CF_CALLBACK_TYPE type)
{
    const std::string wanted = withoutTrailingSlash(path.toStdString());
    std::lock_guard lock(requestsMutex);
    return int(std::count_if(requests().begin(), requests().end(), [&](const auto &entry) {
        return entry.second->args.path == wanted && entry.second->args.type == type;
    }));
}

DWORD CloudFilesDriver::processOf(CF_TRANSFER_KEY key)
{
    std::lock_guard lock(requestsMutex);
    auto request = findRequest(key);
    return request ? request->args.processId : 0;
}

bool CloudFilesDriver::callbackReturned(CF_TRANSFER_KEY key)
{
    return cloud::recordOf(key).callbackReturned;
}

CloudFilesDriver::Outcome CloudFilesDriver::outcome(CF_TRANSFER_KEY key)
{
    // Converted by number, so the two enumerations must keep the same values.
    return Outcome(int(cloud::recordOf(key).outcome));
}

QList<CloudFilesDriver::Transfer> CloudFilesDriver::transfers(CF_TRANSFER_KEY key)
{
    QList<Transfer> out;
    // The loop works on a copy of the record, which lives until the loop ends; operations that
    // arrive meanwhile are not in it.
    for (const auto &op : cloud::recordOf(key).operations) {
        Transfer t;
        t.type = op.type;
        t.status = op.status;
        t.offset = op.offset;
        t.length = op.length;
        t.data = QByteArray::fromStdString(op.data);
        t.flags = op.flags;
        t.totalCount = op.totalCount;
        for (const auto &name : op.names)
            t.names << QString::fromStdU16String(name);
        for (const auto result : op.results)
            t.results << result;
        t.result = op.result;
        out << t;
    }
    return out;
}

QList<CloudFilesDriver::Progress> CloudFilesDriver::progress(CF_TRANSFER_KEY key)
{
    QList<Progress> out;
    for (const auto &[total, completed] : cloud::recordOf(key).progress)
        out << Progress {total, completed};
    return out;
}

}
