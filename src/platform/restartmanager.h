#pragma once
// The Restart Manager: which processes use a file. A session registers files;
// the list names every process that has one of them open (from /proc/*/fd,
// the calling process included).

#include "platform/wintypes.h"

#define CCH_RM_SESSION_KEY 32
#define CCH_RM_MAX_APP_NAME 255
#define CCH_RM_MAX_SVC_NAME 63
#define RM_INVALID_SESSION -1

struct RM_UNIQUE_PROCESS
{
    DWORD dwProcessId;
    FILETIME ProcessStartTime;
};

enum RM_APP_TYPE { RmUnknownApp = 0, RmMainWindow = 1, RmOtherWindow = 2, RmService = 3, RmExplorer = 4, RmConsole = 5, RmCritical = 1000 };

struct RM_PROCESS_INFO
{
    RM_UNIQUE_PROCESS Process;
    WCHAR strAppName[CCH_RM_MAX_APP_NAME + 1];
    WCHAR strServiceShortName[CCH_RM_MAX_SVC_NAME + 1];
    RM_APP_TYPE ApplicationType;
    ULONG AppStatus;
    DWORD TSSessionId;
    BOOL bRestartable;
};

DWORD RmStartSession(DWORD *sessionHandle, DWORD sessionFlags, WCHAR sessionKey[]);
DWORD RmRegisterResources(DWORD sessionHandle, unsigned int nFiles, LPCWSTR fileNames[], unsigned int nApplications,
                          RM_UNIQUE_PROCESS *applications, unsigned int nServices, LPCWSTR serviceNames[]);
// needed receives the number of entries; with *count too small (or no array)
// the answer is ERROR_MORE_DATA.
DWORD RmGetList(DWORD sessionHandle, unsigned int *procInfoNeeded, unsigned int *procInfo, RM_PROCESS_INFO *affectedApps,
                LPDWORD rebootReasons);
DWORD RmEndSession(DWORD sessionHandle);
