/*
 * Reports success for any path and leaves the last error untouched.
 */
#include "platform/libloaderapi.h"

BOOL SetDllDirectoryW(LPCWSTR pathName)
{
    (void)pathName;
    return TRUE;
}
