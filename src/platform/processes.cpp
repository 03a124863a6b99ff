// Processes and the Restart Manager on /proc.
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/restartmanager.h"
#include "platform/unicode_p.h"
#include "platform/winerror.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The start of a process as a file time, or false when it is gone.
bool processStartTime(DWORD pid, FILETIME *out)
{
    // The second half of /proc/<pid>/stat is read here. A file that cannot be opened fails in
    // getline, which is how a process that has ended gives false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    // Counting starts at 3 because the pid and the command name are fields 1 and 2, so the first
    // word after ')' is field 3. Field 22 is the start time in clock ticks since boot.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The boot time in seconds since the epoch is read once per process, on the first call. It
    // stays 0 when no "btime" entry is found.
    static const long long bootTime = [] {
        std::ifstream procStat("/proc/stat");
        std::string key;
        long long value = 0;
        while (procStat >> key) {
            if (key == "btime") {
                procStat >> value;
                break;
            }
        }
        return value;
    }();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // Boot time and ticks are added in nanoseconds. With 100 ticks per second a tick is 10,000,000
    // ns, so 250 ticks after a boot at second 1700000000 give 1700000002.5 s.
    const int64_t ns = bootTime * 1000000000LL + int64_t(startTicks) * (1000000000LL / ticksPerSecond);
    *out = platform::fileTimeFromUnixNanoseconds(ns);
    return true;
}

// The object behind a process handle keeps the id alone, so each query goes to /proc again and
// reports the state at that moment.
struct ProcessObject : platform::KernelObject
{
    DWORD pid = 0;
};

struct Session
{
    std::vector<std::string> files;
};

// Guards the session map and nextSession. sessions() takes no lock itself, so its callers must
// hold this one.
std::mutex sessionsMutex;
std::map<DWORD, Session> &sessions()
{
    static std::map<DWORD, Session> m;
    return m;
}
DWORD nextSession = 1;

// Resolves symbolic links and relative parts, because RmGetList compares paths as plain text with
// the resolved targets in /proc/<pid>/fd. A path that cannot be resolved, such as one that does
// not exist, is kept as given.
std::string canonical(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}

DWORD GetCurrentProcessId()
{
    return DWORD(getpid());
}

HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId)
{
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(processId);
    // The folder in /proc exists as long as the process does, so this is the test for a valid id.
    // The access rights asked for play no part.
    if (stat(dir.c_str(), &st) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_unique<ProcessObject>();
    object->pid = processId;
    return platform::makeHandle(std::move(object));
}

BOOL GetProcessTimes(HANDLE process, FILETIME *creationTime, FILETIME *exitTime, FILETIME *kernelTime, FILETIME *userTime)
{
    auto *object = platform::handleObject<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    FILETIME start;
    // A process that ended after OpenProcess is noticed here, and then none of the output times is
    // written.
    if (!processStartTime(object->pid, &start)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (creationTime)
        *creationTime = start;
    for (FILETIME *t : {exitTime, kernelTime, userTime}) {
        if (t)
            *t = FILETIME {0, 0};
    }
    return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD /*flags*/, LPWSTR exeName, LPDWORD size)
{
    auto *object = platform::handleObject<ProcessObject>(process);
    if (!object || !exeName || !size) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating NUL, so the path is taken by its length n from here on.
    const ssize_t n = readlink(("/proc/" + std::to_string(object->pid) + "/exe").c_str(), buffer, PATH_MAX);
    if (n <= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::u16string path = platform::wideFromUtf8(std::string_view(buffer, size_t(n)));
    // Sizes count UTF-16 units, and the NUL needs room too: a path of 10 units needs *size of at
    // least 11 and returns 10. When the buffer is too small, *size is left unchanged.
    if (path.size() + 1 > *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(path.begin(), path.end(), exeName);
    exeName[path.size()] = 0;
    *size = DWORD(path.size());
    return TRUE;
}

LONG CompareFileTime(const FILETIME *a, const FILETIME *b)
{
    // The halves are joined to one unsigned 64-bit number, so the high part decides first: high 1,
    // low 0 is later than high 0, low 0xFFFFFFFF.
    const uint64_t x = (uint64_t(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    const uint64_t y = (uint64_t(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}

DWORD RmStartSession(DWORD *sessionHandle, DWORD sessionFlags, WCHAR sessionKey[])
{
    if (!sessionHandle || !sessionKey || sessionFlags != 0)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(sessionsMutex);
    const DWORD id = nextSession++;
    sessions()[id] = Session {};
    // The key joins process id and session id, so process 4321 with session 2 gives "4321-2". The
    // characters are all ASCII, which lets the loop below widen them one by one. The caller's
    // buffer must hold CCH_RM_SESSION_KEY characters and the NUL.
    const std::string key = std::to_string(getpid()) + "-" + std::to_string(id);
    for (size_t i = 0; i < key.size() && i < CCH_RM_SESSION_KEY; ++i)
        sessionKey[i] = char16_t(key[i]);
    sessionKey[std::min<size_t>(key.size(), CCH_RM_SESSION_KEY)] = 0;
    *sessionHandle = id;
    return ERROR_SUCCESS;
}

DWORD RmRegisterResources(DWORD sessionHandle, unsigned int nFiles, LPCWSTR fileNames[], unsigned int /*nApplications*/,
                          RM_UNIQUE_PROCESS * /*applications*/, unsigned int /*nServices*/, LPCWSTR /*serviceNames*/[])
{
    std::lock_guard lock(sessionsMutex);
    auto it = sessions().find(sessionHandle);
    if (it == sessions().end())
        return ERROR_INVALID_HANDLE;
    if (nFiles && !fileNames)
        return ERROR_INVALID_PARAMETER;
    // Files add up over several calls for one session. Each path is resolved once, at
    // registration.
    for (unsigned int i = 0; i < nFiles; ++i)
        it->second.files.push_back(canonical(platform::toPosixPath(fileNames[i])));
    return ERROR_SUCCESS;
}

DWORD RmGetList(DWORD sessionHandle, unsigned int *procInfoNeeded, unsigned int *procInfo, RM_PROCESS_INFO *affectedApps,
                LPDWORD rebootReasons)
{
    if (!procInfoNeeded || !procInfo)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> files;
    {
        // The list is copied so that the lock is not held during the slow walk through /proc, and
        // other sessions can go on meanwhile.
        std::lock_guard lock(sessionsMutex);
        auto it = sessions().find(sessionHandle);
        if (it == sessions().end())
            return ERROR_INVALID_HANDLE;
        files = it->second.files;
    }
    std::vector<RM_PROCESS_INFO> found;
    if (DIR *proc = opendir("/proc")) {
        while (struct dirent *entry = readdir(proc)) {
            char *end = nullptr;
            const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
            // Only names that are numbers throughout are processes: for "self" or "meminfo" the
            // parse stops at a letter and *end is not NUL.
            if (!end || *end || pid == 0)
                continue;
            const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
            // The descriptors of a process can be out of reach, for lack of rights or because it
            // has just ended. Such a process is passed over and does not fail the call.
            DIR *fds = opendir(fdDir.c_str());
            if (!fds)
                continue;
            bool uses = false;
            while (struct dirent *fd = readdir(fds)) {
                if (fd->d_name[0] == '.')
                    continue;
                char target[PATH_MAX + 1];
                const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, PATH_MAX);
                if (n <= 0)
                    continue;
                const std::string open(target, size_t(n));
                for (const auto &file : files) {
                    // An exact text match against the resolved names. Descriptors of sockets and
                    // pipes have targets such as "socket:[123]" instead of a file path.
                    if (open == file) {
                        uses = true;
                        break;
                    }
                }
                if (uses)
                    break;
            }
            closedir(fds);
            if (!uses)
                continue;
            RM_PROCESS_INFO info = {};
            info.Process.dwProcessId = DWORD(pid);
            // A process that ended during the scan has no start time any more and is left out.
            if (!processStartTime(DWORD(pid), &info.Process.ProcessStartTime))
                continue;
            std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            const std::u16string wname = platform::wideFromUtf8(name);
            // The copy writes no terminating NUL; it relies on info having been zeroed above.
            // Longer names are cut.
            std::copy(wname.begin(), wname.begin() + std::min<size_t>(wname.size(), CCH_RM_MAX_APP_NAME), info.strAppName);
            info.ApplicationType = RmConsole;
            found.push_back(info);
        }
        closedir(proc);
    }
    if (rebootReasons)
        *rebootReasons = 0;
    *procInfoNeeded = static_cast<unsigned int>(found.size());
    // The needed count is already stored, so a caller can ask with *procInfo 0 first and then come
    // back with room. With two processes found and room for one, nothing is copied and the result
    // is ERROR_MORE_DATA. The number can differ at the next call, as /proc is scanned anew.
    if (found.size() > *procInfo || (!affectedApps && !found.empty())) {
        return ERROR_MORE_DATA;
    }
    std::copy(found.begin(), found.end(), affectedApps);
    *procInfo = static_cast<unsigned int>(found.size());
    return ERROR_SUCCESS;
}

DWORD RmEndSession(DWORD sessionHandle)
{
    std::lock_guard lock(sessionsMutex);
    // erase gives 0 for an unknown id, so ending a session twice reports ERROR_INVALID_HANDLE the
    // second time.
    return sessions().erase(sessionHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
