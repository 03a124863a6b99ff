#pragma once
// Process memory counters. The working set is the resident set of the process
// (/proc/<pid>/statm); the peak is VmHWM of /proc/<pid>/status.

#include "platform/wintypes.h"

struct PROCESS_MEMORY_COUNTERS
{
    DWORD cb;
    DWORD PageFaultCount;
    SIZE_T PeakWorkingSetSize;
    SIZE_T WorkingSetSize;
    SIZE_T QuotaPeakPagedPoolUsage;
    SIZE_T QuotaPagedPoolUsage;
    SIZE_T QuotaPeakNonPagedPoolUsage;
    SIZE_T QuotaNonPagedPoolUsage;
    SIZE_T PagefileUsage;
    SIZE_T PeakPagefileUsage;
};
typedef PROCESS_MEMORY_COUNTERS *PPROCESS_MEMORY_COUNTERS;

// The pseudo handle of the calling process.
HANDLE GetCurrentProcess();
// Only the calling process (its pseudo handle or its own id as a handle) can be
// asked; cb must be at least the size of the structure.
BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);
