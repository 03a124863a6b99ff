/*
 * Version queries are answered from three atomics that a test can set, with major 0 meaning that
 * no version is set and everything reads as 0. The comparison goes through RtlGetVersion and
 * ignores the service pack.
 */
#include "platform/versionhelpers.h"

#include <atomic>

namespace {
std::atomic<ULONG> testMajor{0}, testMinor{0}, testBuild{0};
}

LONG RtlGetVersion(RTL_OSVERSIONINFOW *info)
{
    if (!info)
        return LONG(0xC000000DL); // STATUS_INVALID_PARAMETER
    info->dwMajorVersion = testMajor.load();
    info->dwMinorVersion = testMajor.load() ? testMinor.load() : 0;
    info->dwBuildNumber = testMajor.load() ? testBuild.load() : 0;
    info->dwPlatformId = 2; // VER_PLATFORM_WIN32_NT
    return 0;
}

BOOL IsWindowsVersionOrGreater(WORD major, WORD minor, WORD)
{
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    RtlGetVersion(&info);
    // Differing majors decide alone: 10.0 is greater than 6.1 although its minor is lower.
    if (info.dwMajorVersion != major)
        return info.dwMajorVersion > major;
    return info.dwMinorVersion >= minor;
}

namespace platform {
void setWindowsVersionForTesting(ULONG major, ULONG minor, ULONG build)
{
    // Major is stored last because it switches the other two on: going from 0 to 10, a reader that
    // sees 10 also finds the new minor and build.
    testMinor = minor;
    testBuild = build;
    testMajor = major;
}
}
