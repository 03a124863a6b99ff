// ReadDirectoryChangesW on inotify: one watching thread per folder handle.
#include "platform/dirchanges.h"
#include "platform/filehandle_p.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/unicode_p.h"
#include "platform/winerror.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<long> watchLimit{0};

// How long the watch thread lets events gather while no request is in flight.
constexpr int gatherMs = 20;

constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

struct Record
{
    DWORD action;
    std::u16string name;

    size_t size() const { return (offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(WCHAR) + 3) & ~size_t(3); }
};

// The watching of one folder handle, from its first request to CancelIo.
struct Watch
{
    std::mutex mutex;
    int inotifyFd = -1;
    int cancelFd = -1;
    std::string root; // no trailing '/'
    ino_t rootInode = 0;
    std::string rootName; // the root's name in its parent, which is watched for the root's removal
    int parentWd = -1;
    bool subtree = true;
    DWORD filter = 0;
    std::map<int, std::string> folders; // watch descriptor -> path relative to the root ("" for the root)
    std::deque<Record> queue;
    size_t queuedBytes = 0;
    DWORD capacity = 0; // the buffer size of the last request: what the system keeps between requests
    bool lost = false;
    bool rootGone = false;
    // The request in flight.
    OVERLAPPED *overlapped = nullptr;
    char *buffer = nullptr;
    DWORD bufferLength = 0;
    std::thread thread;

    ~Watch()
    {
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        if (cancelFd >= 0)
            ::close(cancelFd);
    }

    void add(DWORD action, const std::string &relative)
    {
        if (lost)
            return;
        Record record{action, platform::wideFromUtf8(relative)};
        // A file written in many pieces is one change, as the system reports it.
        if (action == FILE_ACTION_MODIFIED && !queue.empty() && queue.back().action == action && queue.back().name == record.name)
            return;
        queuedBytes += record.size();
        queue.push_back(std::move(record));
        if (capacity && queuedBytes > capacity)
            loseAll();
    }

    void loseAll()
    {
        lost = true;
        queue.clear();
        queuedBytes = 0;
    }

    // Watches the folder and, with subtree, every folder below it; with
    // report, every entry found below a folder that appeared is reported as
    // added (it may have been filled before its watch was in place).
    void watchTree(const std::string &relative, bool report)
    {
        const std::string absolute = relative.empty() ? root : root + '/' + relative;
        const long limit = watchLimit.load();
        if (limit > 0 && static_cast<long>(folders.size()) >= limit) {
            loseAll();
            return;
        }
        const int wd = ::inotify_add_watch(inotifyFd, absolute.c_str(), watchMask);
        if (wd < 0) {
            if (errno == ENOSPC)
                loseAll(); // out of watches: changes below would go unseen
            return;
        }
        folders[wd] = relative;
        // A root reached beneath a sync root's mount ("/proc/self/fd/N/.")
        // names itself as its parent. One inode has one watch: the parent's
        // would take every event in the root for the parent's and lose them.
        if (wd == parentWd)
            parentWd = -1;
        if (!subtree)
            return;
        DIR *dir = ::opendir(absolute.c_str());
        if (!dir)
            return;
        while (const dirent *entry = ::readdir(dir)) {
            if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
                continue;
            const std::string child = relative.empty() ? std::string(entry->d_name) : relative + '/' + entry->d_name;
            struct stat st;
            if (::lstat((root + '/' + child).c_str(), &st) != 0)
                continue;
            if (report)
                add(FILE_ACTION_ADDED, child);
            if (S_ISDIR(st.st_mode)) // a symbolic link is no folder here: never followed
                watchTree(child, report);
        }
        ::closedir(dir);
    }

    void unwatchTree(const std::string &relative)
    {
        const std::string prefix = relative + '/';
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool wanted(uint32_t mask) const
    {
        const bool isDir = mask & IN_ISDIR;
        if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
            return filter & (isDir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
        if (mask & (IN_MODIFY | IN_CLOSE_WRITE))
            return filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
        if (mask & IN_ATTRIB)
            return filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE);
        return false;
    }

    void translate(const inotify_event &event)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            loseAll();
            return;
        }
        if (event.wd == parentWd) {
            // The open handle keeps a deleted root's inode alive: its removal
            // shows only in its parent.
            struct stat st;
            if (event.len && rootName == event.name && (::stat(root.c_str(), &st) != 0 || st.st_ino != rootInode))
                rootGone = true;
            return;
        }
        const auto folder = folders.find(event.wd);
        if (folder == folders.end())
            return;
        if (event.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        if (!event.len) {
            if (folder->second.empty() && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
                rootGone = true;
            return;
        }
        const std::string name = folder->second.empty() ? std::string(event.name) : folder->second + '/' + event.name;
        const bool isDir = event.mask & IN_ISDIR;
        if (isDir && subtree && (event.mask & IN_MOVED_FROM))
            unwatchTree(name);
        if (wanted(event.mask)) {
            DWORD action = FILE_ACTION_MODIFIED;
            if (event.mask & IN_CREATE)
                action = FILE_ACTION_ADDED;
            else if (event.mask & IN_DELETE)
                action = FILE_ACTION_REMOVED;
            else if (event.mask & IN_MOVED_FROM)
                action = FILE_ACTION_RENAMED_OLD_NAME;
            else if (event.mask & IN_MOVED_TO)
                action = FILE_ACTION_RENAMED_NEW_NAME;
            add(action, name);
        }
        // What lands in a new folder before its watch is in place is reported from a scan.
        if (isDir && subtree && (event.mask & (IN_CREATE | IN_MOVED_TO)))
            watchTree(name, true);
    }

    // Hands what was collected to the request in flight, if any. Caller holds the mutex.
    void completeIfDue()
    {
        if (!overlapped || (queue.empty() && !lost && !rootGone))
            return;
        DWORD status = ERROR_SUCCESS;
        DWORD bytes = 0;
        if (lost || queuedBytes > bufferLength) {
            status = ERROR_NOTIFY_ENUM_DIR;
        } else if (!queue.empty()) {
            FILE_NOTIFY_INFORMATION *last = nullptr;
            for (const Record &record : queue) {
                auto *info = reinterpret_cast<FILE_NOTIFY_INFORMATION *>(buffer + bytes);
                info->NextEntryOffset = 0;
                info->Action = record.action;
                info->FileNameLength = static_cast<DWORD>(record.name.size() * sizeof(WCHAR));
                memcpy(info->FileName, record.name.data(), info->FileNameLength);
                if (last)
                    last->NextEntryOffset = static_cast<DWORD>(reinterpret_cast<char *>(info) - reinterpret_cast<char *>(last));
                last = info;
                bytes += static_cast<DWORD>(record.size());
            }
        } else {
            status = ERROR_ACCESS_DENIED; // the folder is gone
        }
        queue.clear();
        queuedBytes = 0;
        lost = false;
        finish(status, bytes);
    }

    void finish(DWORD status, DWORD bytes)
    {
        OVERLAPPED *done = overlapped;
        overlapped = nullptr;
        done->InternalHigh = bytes;
        done->Internal = status;
        if (done->hEvent)
            SetEvent(done->hEvent);
    }

    // Translates every event the kernel holds now (the descriptor does not
    // block). Reading under the mutex keeps the events in order between the
    // watch thread and a new request. Caller holds the mutex.
    void drain()
    {
        alignas(inotify_event) static thread_local char events[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(inotifyFd, events, sizeof events);
            if (length <= 0)
                return;
            for (ssize_t offset = 0; offset < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + offset);
                translate(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void run()
    {
        for (;;) {
            pollfd fds[2] = {{cancelFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            bool requestWaits = false;
            {
                std::lock_guard lock(mutex);
                drain();
                completeIfDue();
                requestWaits = overlapped != nullptr;
            }
            // With no request in flight, the next events wait in the kernel's
            // queue, which a request reads at once: they are gathered for a
            // moment instead of a wake-up for each (a download of thousands
            // of files makes several per file). A request that comes in this
            // pause and finds none gets the next event at most the pause late.
            if (!requestWaits) {
                pollfd cancel = {cancelFd, POLLIN, 0};
                if (::poll(&cancel, 1, gatherMs) > 0)
                    return;
            }
        }
    }
};

std::mutex watchesMutex;
std::map<HANDLE, std::shared_ptr<Watch>> &watches()
{
    static std::map<HANDLE, std::shared_ptr<Watch>> map;
    return map;
}

std::shared_ptr<Watch> findWatch(HANDLE handle)
{
    std::lock_guard lock(watchesMutex);
    const auto it = watches().find(handle);
    return it == watches().end() ? nullptr : it->second;
}

std::shared_ptr<Watch> startWatch(HANDLE directory, const std::string &root, bool subtree, DWORD filter)
{
    auto watch = std::make_shared<Watch>();
    watch->root = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    watch->subtree = subtree;
    watch->filter = filter;
    watch->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (watch->inotifyFd < 0 || watch->cancelFd < 0) {
        platform::setLastErrorFromErrno(errno);
        return nullptr;
    }
    struct stat st;
    if (::stat(watch->root.c_str(), &st) == 0)
        watch->rootInode = st.st_ino;
    const auto slash = watch->root.find_last_of('/');
    if (slash != std::string::npos && slash + 1 < watch->root.size()) {
        watch->rootName = watch->root.substr(slash + 1);
        const std::string parent = slash == 0 ? std::string("/") : watch->root.substr(0, slash);
        watch->parentWd = ::inotify_add_watch(watch->inotifyFd, parent.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
    }
    watch->watchTree(std::string(), false);
    if (watch->folders.empty() && !watch->lost) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    watch->thread = std::thread([w = watch.get()] { w->run(); });
    std::lock_guard lock(watchesMutex);
    watches()[directory] = watch;
    return watch;
}

}

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree, DWORD notifyFilter,
                           LPDWORD, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    if (!overlapped || completionRoutine || !buffer || bufferLength < sizeof(FILE_NOTIFY_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string root = platform::pathOfFileHandle(directory);
    struct stat st;
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A folder deleted under its open handle refuses further requests.
        SetLastError(root.empty() ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto watch = findWatch(directory);
    if (!watch)
        watch = startWatch(directory, root, watchSubtree, notifyFilter);
    if (!watch)
        return FALSE;
    std::lock_guard lock(watch->mutex);
    if (watch->overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    watch->overlapped = overlapped;
    watch->buffer = static_cast<char *>(buffer);
    watch->bufferLength = bufferLength;
    watch->capacity = bufferLength;
    // Changes made before this call count for it even when the watch thread
    // has not read them yet.
    watch->drain();
    watch->completeIfDue();
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto watch = findWatch(handle);
    for (;;) {
        DWORD status = 0;
        DWORD bytes = 0;
        {
            std::unique_lock<std::mutex> lock;
            if (watch)
                lock = std::unique_lock(watch->mutex);
            status = static_cast<DWORD>(overlapped->Internal);
            bytes = static_cast<DWORD>(overlapped->InternalHigh);
        }
        if (status == STATUS_PENDING) {
            if (!wait || !overlapped->hEvent) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED)
                return FALSE;
            continue;
        }
        if (bytesTransferred)
            *bytesTransferred = bytes;
        if (status != ERROR_SUCCESS) {
            SetLastError(status);
            return FALSE;
        }
        return TRUE;
    }
}

BOOL CancelIo(HANDLE handle)
{
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(watchesMutex);
        const auto it = watches().find(handle);
        if (it == watches().end())
            return TRUE;
        watch = it->second;
        watches().erase(it);
    }
    const uint64_t one = 1;
    (void)!::write(watch->cancelFd, &one, sizeof one);
    if (watch->thread.joinable())
        watch->thread.join();
    std::lock_guard lock(watch->mutex);
    if (watch->overlapped)
        watch->finish(ERROR_OPERATION_ABORTED, 0);
    return TRUE;
}

namespace platform {

void setChangeNotificationWatchLimit(long limit)
{
    watchLimit.store(limit);
}

}
