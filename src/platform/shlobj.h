#pragma once
// Known folders, the taskbar and the user name.
//
// Known folders live in the program's data folder (programdata.h):
// FOLDERID_Links is "<data folder>/Links" (created on first request). The taskbar is a recorder: SHAppBarMessage
// notes each message and answers ABM_GETTASKBARPOS with the rectangle a test
// set (by default the call fails).

#include "platform/wintypes.h"

#include <algorithm>
#include <string>
#include <vector>

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID &a, const GUID &b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3
        && std::equal(a.Data4, a.Data4 + 8, b.Data4);
}
typedef GUID KNOWNFOLDERID;
typedef const KNOWNFOLDERID &REFKNOWNFOLDERID;

// {BFB9D5E0-C6A9-404C-B2B2-AE6DB6AF4968}
inline constexpr KNOWNFOLDERID FOLDERID_Links = {0xbfb9d5e0, 0xc6a9, 0x404c, {0xb2, 0xb2, 0xae, 0x6d, 0xb6, 0xaf, 0x49, 0x68}};

// The path is allocated for the caller, who frees it with CoTaskMemFree (also
// on failure, where it is set to nullptr).
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, LPWSTR *path);
void CoTaskMemFree(LPVOID memory);

struct RECT
{
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct APPBARDATA
{
    DWORD cbSize;
    HANDLE hWnd;
    unsigned int uCallbackMessage;
    unsigned int uEdge;
    RECT rc;
    LONG_PTR lParam;
};
typedef APPBARDATA *PAPPBARDATA;

#define ABM_NEW 0x00000000
#define ABM_REMOVE 0x00000001
#define ABM_QUERYPOS 0x00000002
#define ABM_SETPOS 0x00000003
#define ABM_GETSTATE 0x00000004
#define ABM_GETTASKBARPOS 0x00000005
#define ABE_LEFT 0
#define ABE_TOP 1
#define ABE_RIGHT 2
#define ABE_BOTTOM 3

ULONG_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data);

namespace platform {
// Tests: the answer to ABM_GETTASKBARPOS (available false: the call fails).
void setTaskbarPosition(bool available, const RECT &rect, unsigned int edge);
// The messages SHAppBarMessage received, oldest first.
std::vector<DWORD> appBarMessages();
void clearAppBarMessages();
}

// Shell change notifications are recorded: SHChangeNotify notes the event,
// the flags and, for SHCNF_PATHW items, the paths; nothing else happens.
#define SHCNE_DRIVEADD 0x00000100L
#define SHCNF_PATHW 0x0005
void SHChangeNotify(LONG eventId, unsigned int flags, LPCVOID item1, LPCVOID item2);

namespace platform {
struct ShellChangeNotification
{
    LONG eventId;
    unsigned int flags;
    std::u16string item1; // SHCNF_PATHW items only; empty when absent
    std::u16string item2;
};
std::vector<ShellChangeNotification> shellChangeNotifications();
void clearShellChangeNotifications();
}
