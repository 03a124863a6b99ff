// Known folders, the taskbar recorder and the user name.
#include "platform/shlobj.h"
#include "platform/programdata.h"
#include "platform/unicode_p.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Answers a few Windows shell calls from Linux data: the Links folder comes from the program's
// data folder and the user name from the password database. The taskbar is simulated:
// setTaskbarPosition supplies what SHAppBarMessage reports, and messages sent are recorded for
// appBarMessages to return. This mutex guards that taskbar state and the message list.
std::mutex taskbarMutex;
bool taskbarAvailable = false;
RECT taskbarRect = {0, 0, 0, 0};
unsigned int taskbarEdge = ABE_BOTTOM;
// Returns a bare reference, so callers hold taskbarMutex for as long as they use it.
std::vector<DWORD> &messages()
{
    static std::vector<DWORD> m;
    return m;
}
}

// Knows FOLDERID_Links and no other folder. On success the string comes from malloc and is the
// caller's to release with CoTaskMemFree; on later failures *path stays null.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD /*flags*/, HANDLE /*token*/, LPWSTR *path)
{
    if (!path)
        return E_INVALIDARG;
    *path = nullptr;
    if (!(id == FOLDERID_Links))
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Nothing reads such links on Linux: they stay among the program's own
    // records, out of the user's home.
    const QString data = platform::programDataFolder();
    if (data.isEmpty() || !QDir().mkpath(data))
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    const std::string links = QFile::encodeName(data).toStdString() + "/Links";
    if (mkdir(links.c_str(), 0700) != 0 && errno != EEXIST)
        return HRESULT_FROM_WIN32(platform::winErrorFromErrno(errno));
    std::u16string wide = platform::wideFromUtf8(links);
    // Callers expect Windows separators, so /data/Links is returned as \data\Links.
    for (auto &c : wide) {
        if (c == u'/')
            c = u'\\';
    }
    auto *out = static_cast<LPWSTR>(std::malloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!out)
        return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = 0;
    *path = out;
    return S_OK;
}

void CoTaskMemFree(LPVOID memory)
{
    std::free(memory);
}

ULONG_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data)
{
    std::lock_guard lock(taskbarMutex);
    // Recorded before any check, so requests that fail are listed too.
    messages().push_back(message);
    if (message == ABM_GETTASKBARPOS) {
        if (!taskbarAvailable || !data || data->cbSize < sizeof(APPBARDATA))
            return FALSE;
        data->rc = taskbarRect;
        data->uEdge = taskbarEdge;
        return TRUE;
    }
    return FALSE;
}

namespace platform {
void setTaskbarPosition(bool available, const RECT &rect, unsigned int edge)
{
    std::lock_guard lock(taskbarMutex);
    taskbarAvailable = available;
    taskbarRect = rect;
    taskbarEdge = edge;
}

// Returns a copy made under the lock, which the caller can read while further messages arrive.
std::vector<DWORD> appBarMessages()
{
    std::lock_guard lock(taskbarMutex);
    return messages();
}

void clearAppBarMessages()
{
    std::lock_guard lock(taskbarMutex);
    messages().clear();
}
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const passwd *pw = getpwuid(geteuid());
    if (!pw || !pw->pw_name) {
        SetLastError(ERROR_NONE_MAPPED);
        return FALSE;
    }
    const std::u16string name = platform::wideFromUtf8(pw->pw_name);
    // Sizes count WCHARs including the terminator: "root" needs 5, and a smaller or missing buffer
    // gets that number back in *size.
    if (!buffer || *size < name.size() + 1) {
        *size = DWORD(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *size = DWORD(name.size() + 1);
    return TRUE;
}
