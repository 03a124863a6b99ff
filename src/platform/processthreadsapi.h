#pragma once
// Processes: opening one by id, its times and its image path (from /proc).

#include "platform/wintypes.h"

#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_NAME_NATIVE 0x00000001

DWORD GetCurrentProcessId();
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The creation time is the process start as the kernel records it; exit,
// kernel and user times are zero/the CPU times so far.
BOOL GetProcessTimes(HANDLE process, FILETIME *creationTime, FILETIME *exitTime, FILETIME *kernelTime, FILETIME *userTime);
// The executable's path; size is in characters, in: buffer size, out: length
// without the terminating NUL. A buffer too small gives ERROR_INSUFFICIENT_BUFFER.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, LPDWORD size);
LONG CompareFileTime(const FILETIME *fileTime1, const FILETIME *fileTime2);
