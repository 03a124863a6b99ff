#pragma once
// The DLL search path. Libraries here are found by the dynamic loader's own
// rules (RUNPATH, LD_LIBRARY_PATH), never in the current folder, so there is
// nothing to remove: the call succeeds and changes nothing.

#include "platform/wintypes.h"

BOOL SetDllDirectoryW(LPCWSTR pathName);
