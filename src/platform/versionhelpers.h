#pragma once
// The running Windows version (RtlGetVersion) and the version checks built on
// it. Every branch on the Windows version asks here, so that a test that sets
// the version moves all of them together. A host that is not Windows reports
// version 0.0, older than every Windows release.

#include "platform/wintypes.h"

struct RTL_OSVERSIONINFOW
{
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
};

// Fills major, minor and build; always succeeds (STATUS_SUCCESS, 0).
LONG RtlGetVersion(RTL_OSVERSIONINFOW *info);

BOOL IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor);
inline BOOL IsWindows10OrGreater()
{
    return IsWindowsVersionOrGreater(10, 0, 0);
}

namespace platform {
// Makes RtlGetVersion report this version (major 0 restores the host's).
void setWindowsVersionForTesting(ULONG major, ULONG minor, ULONG build);
}
