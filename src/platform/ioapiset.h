#pragma once
// Overlapped (asynchronous) requests: their state block, their result and
// cancelling them. The layer completes a request from a thread of its own:
// it stores the status and byte count in the block, then signals its event.

#include "platform/wintypes.h"

struct OVERLAPPED
{
    ULONG_PTR Internal; // the request's status: STATUS_PENDING, else a Windows error code (0 for success)
    ULONG_PTR InternalHigh; // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        void *Pointer;
    } u;
    HANDLE hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;

#define STATUS_PENDING 0x00000103u

// The result of an overlapped request on the handle. Without wait a request
// still running fails with ERROR_IO_INCOMPLETE; a request that ended with an
// error fails with that error as the last error.
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

// Ends every request of this thread's handle: a pending one completes with
// ERROR_OPERATION_ABORTED. Call it before closing a handle with requests.
BOOL CancelIo(HANDLE handle);
