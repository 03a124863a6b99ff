#pragma once
// Inside the Cloud Files stand-in: the stored cloud state of placeholders,
// connections, the requests the system raises to a provider, and the mount
// that turns programs' accesses into such requests.

#include "platform/cfapi.h"
#include "platform/winerror.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <vector>

namespace platform::cloud {

inline HRESULT fromWin32(DWORD error)
{
    return HRESULT_FROM_WIN32(long(error));
}

// The path without its trailing slashes; "/" stays.
inline std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// ---- storage ----

// What "user.halvik.cf.state" holds. Present means: the entry is a placeholder.
struct PlaceholderState
{
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    bool inSync = false;
    // Files: the data is gone; size and times are kept.
    bool dehydrated = false;
    // Folders: their entries come from the provider when they are listed.
    bool onDemandPopulation = false;
    // The permission bits a dehydrated file gave up (it has none meanwhile).
    mode_t savedMode = 0;
};

// Entries are never followed when they are symbolic links.
bool readState(const std::string &path, PlaceholderState *state);
// The name of the extended attribute that holds the state.
const char *stateAttributeName();
// A descriptor's own link in /proc: the state is read through it.
bool isDescriptorLink(const std::string &path);
bool writeState(const std::string &path, const PlaceholderState &state);

// The attribute bits a placeholder shows: reparse point, sparse while
// dehydrated, pinned or unpinned.
DWORD attributesOf(const PlaceholderState &state);

// Creates one placeholder of a creation record in the folder open as
// folderFd (whose path is folder); the entry's own result.
HRESULT createPlaceholder(int folderFd, const std::string &folder, CF_PLACEHOLDER_CREATE_INFO &entry);

// Gives a dehydrated file its data back (the caller wrote all of it): its
// permission bits return and it is a full placeholder again, with the access
// and write times it had before (times).
bool finishHydration(const std::string &path, const struct timespec times[2]);

// A file that is no longer what the provider gave: its in-sync mark goes.
void markChanged(const std::string &path);

// ---- connections ----

struct Mount;

struct Connection
{
    LONGLONG key = 0;
    std::string root; // the sync root as programs see it
    std::vector<CF_CALLBACK_REGISTRATION> callbacks;
    LPCVOID context = nullptr;
    CF_CONNECT_FLAGS flags = 0;
    pid_t providerProcess = 0;
    std::shared_ptr<Mount> mount; // null when nothing serves programs' accesses
};

// The connection of the sync root at or above path (a path as programs see it).
std::shared_ptr<const Connection> connectionFor(const std::string &path);
std::shared_ptr<const Connection> connectionByKey(LONGLONG key);
// Ends the connections of a sync root that is unregistered.
void disconnectRoot(const std::string &root);

// Where the data of a path lies: below the folder under a mount, the path itself otherwise.
std::string storagePathOf(const Connection &connection, const std::string &path);

// ---- requests ----

enum class Outcome { Pending, Completed, Failed, Cancelled };

// What a provider did about one request, for the driver.
struct Operation
{
    CF_OPERATION_TYPE type = CF_OPERATION_TYPE_TRANSFER_DATA;
    NTSTATUS status = STATUS_SUCCESS;
    int64_t offset = 0;
    int64_t length = 0;
    std::string data;
    DWORD flags = 0;
    int64_t totalCount = 0;
    std::vector<std::u16string> names; // placeholders handed over
    std::vector<HRESULT> results;      // and what became of each
    HRESULT result = S_OK;
};

struct RequestRecord
{
    std::vector<Operation> operations;
    std::vector<std::pair<int64_t, int64_t>> progress; // (total, completed)
    bool callbackReturned = false;
    Outcome outcome = Outcome::Pending;
};

struct RequestArgs
{
    CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_FETCH_DATA;
    std::string path; // as programs see it
    int64_t offset = 0;
    int64_t length = 0;
    std::u16string pattern;
    bool withProcessInfo = true;
    DWORD processId = 0;
    std::u16string applicationId;
    // The driver's requests keep the bytes the provider transferred, for it to
    // report; a program's through the mount keep none (a hydrated file would
    // stay in memory for as long as the process lives).
    bool keepsData = false;
};

// Raises a fetch to the provider of the connection, its callback on a thread
// of its own. listener hears the outcome once (never on the caller's
// thread). 0 when the provider serves no such request.
using Listener = std::function<void(CF_TRANSFER_KEY, Outcome)>;
CF_TRANSFER_KEY raiseRequest(const std::shared_ptr<const Connection> &connection, const RequestArgs &args, Listener listener = {});
// The program gave up: the request ends and the provider hears of it.
void cancelRequest(CF_TRANSFER_KEY key, DWORD processId);
// Notifications (open and close completions, validation, cancelled
// population): the callback runs on a thread of its own, nothing is awaited.
void notifyProvider(const std::shared_ptr<const Connection> &connection, const RequestArgs &args, CF_TRANSFER_KEY key = 0);

RequestRecord recordOf(CF_TRANSFER_KEY key);

// ---- the mount ----

// Whether this process can mount sync roots (a usable FUSE device); found out once.
bool canMount();
// The trial mount of canMount goes on a folder in the temporary folder named after the
// trying process, so that a later trial can take away what a process killed mid-trial left.
inline constexpr const char *trialFolderPrefix = "halvik-mount-trial-";
// The process whose trial folder this name is; 0 when it names none.
pid_t trialFolderOwner(const std::string &name);
// Removes the trial folders in dir of processes that have ended (unmounting a mount left on
// one); never a folder that holds anything.
void removeOrphanedTrialFolders(const std::string &dir);
// Whether connecting mounts the sync root: where it can, unless
// HALVIK_CLOUD_FILES_MOUNT is "0" (tests that play the system with the driver).
bool mountWanted();
// Mounts the folder over itself (opened first, so its entries stay beneath);
// null on failure.
std::shared_ptr<Mount> mountSyncRoot(const std::string &root, const std::shared_ptr<const Connection> &connection, int *error);
void unmountSyncRoot(const std::shared_ptr<Mount> &mount);
// The folder beneath a mount, open (for storagePathOf).
int storageFdOf(const Mount &mount);
// A child process that aborts the FUSE connection of abortFile (its control
// file) once the calling thread ends, so that a process killed while a call of
// its own waits on its mount ends; 0 when none could be started.
pid_t watchMountConnection(const std::string &abortFile);
// Ends the watch before the thread it watches ends by itself.
void endMountWatch(pid_t watch);
// A mount of an earlier process that ended without unmounting is taken away.
void clearStaleMount(const std::string &root);
// Whether path lies on a mount of sync roots (of any process).
bool isOnSyncRootMount(const std::string &path);

}

namespace platform {
// A path below a sync root this process mounted, as the path beneath the
// mount; any other path unchanged.
std::string beneathSyncRootMount(std::string path);
}
