#pragma once
// Event objects and waiting on them. An event is an eventfd: signalled while
// its counter is above zero, so a wait is a poll() for readability.

#include "platform/wintypes.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

struct SECURITY_ATTRIBUTES;

// Unnamed events only (name must be null); a manual-reset event stays
// signalled until ResetEvent, an auto-reset one wakes one wait and resets.
HANDLE CreateEventW(SECURITY_ATTRIBUTES *attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until one of the events is signalled (waitAll must be FALSE) and
// returns WAIT_OBJECT_0 plus the lowest such index, WAIT_TIMEOUT after
// milliseconds (INFINITE waits for ever), or WAIT_FAILED with the last error
// set (a handle that is no event of this layer: ERROR_INVALID_HANDLE).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
