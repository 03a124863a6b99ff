/*
 * Two kinds of result are defined here: plain Win32 codes, kept as the thread's last error, and
 * HRESULTs, which carry success or failure in their sign. HRESULT_FROM_WIN32 leads from the first
 * to the second, and HRESULT_CODE gets the low 16 bits back. Failures of POSIX calls enter through
 * the errno functions at the end, which turn errno into a Win32 code. The numbers are those of
 * Windows and must not be changed.
 */
#pragma once
// Windows error codes and the thread's last-error value.
// The platform layer reports failures with these codes so that callers keep
// the Windows error handling they were written for.

#include "platform/wintypes.h"

#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
// Stands for the "invalid drive" error (15).
#define ERROR_INVALID_VUDAV 15L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
// A full disk has two codes, this one and ERROR_DISK_FULL, so a caller that handles that case has
// to test for both.
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NOT_LOCKED 158L
// The same value under a second name; a switch cannot have a case for each.
#define ERROR_NOT_LOCKED_RANGE ERROR_NOT_LOCKED
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
// 258 is also the value of WAIT_TIMEOUT (0x102). ERROR_TIMEOUT below is a different code.
#define ERROR_WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_A_REPARSE_POINT 4390L
// The cloud filter's errors.
#define ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING 362L
// Wrapped as an HRESULT, 376 (0x178) becomes 0x80070178.
#define ERROR_NOT_A_CLOUD_FILE 376L
#define ERROR_CLOUD_FILE_NOT_IN_SYNC 377L
#define ERROR_CLOUD_FILE_ALREADY_CONNECTED 378L
#define ERROR_CLOUD_FILE_NOT_SUPPORTED 379L
#define ERROR_CLOUD_FILE_INVALID_REQUEST 380L
#define ERROR_CLOUD_FILE_UNSUCCESSFUL 389L
#define ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT 390L
#define ERROR_CLOUD_FILE_IN_USE 391L
#define ERROR_CLOUD_FILE_PINNED 392L
#define ERROR_CLOUD_FILE_REQUEST_ABORTED 393L
#define ERROR_CLOUD_FILE_ACCESS_DENIED 395L
#define ERROR_CLOUD_FILE_REQUEST_CANCELED 398L
#define ERROR_NOT_A_CLOUD_SYNC_ROOT 405L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_NOTIFY_ENUM_DIR 1022L
// From here on the list is not in numerical order, so search for a number before adding it.
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_KEY_HAS_CHILDREN 1020L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CANT_ACCESS_FILE 1920L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_INVALID_OWNER 1307L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_INVALID_ACL 1336L
#define ERROR_INVALID_SID 1337L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#define ERROR_TIMEOUT 1460L

// The severity is the top bit of an HRESULT, which is why failures are negative.
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_WIN32 7
#define FACILITY_ITF 4

// The cast matters: where long has 64 bits, 0x80004005L is a positive number until it is narrowed
// to an HRESULT.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask also removes the sign bits that shifting a negative value brings in: 0x80070005 gives
// 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// The parts are shifted as unsigned values because a severity of 1 lands in the sign bit. Severity
// 1, facility 7 and code 5 give 0x80070005.
#define MAKE_HRESULT(sev, fac, code) \
    static_cast<HRESULT>((static_cast<uint32_t>(sev) << 31) | (static_cast<uint32_t>(fac) << 16) | static_cast<uint32_t>(code))

// Zero stays S_OK, and a negative value is taken to be an HRESULT already and passes unchanged, so
// converting twice does no harm. A positive code keeps its low 16 bits: 32 becomes 0x80070020.
constexpr HRESULT HRESULT_FROM_WIN32(long x)
{
    return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                        : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

#define S_OK static_cast<HRESULT>(0L)
// S_FALSE passes SUCCEEDED, so a comparison with S_OK is a stricter test than SUCCEEDED.
#define S_FALSE static_cast<HRESULT>(1L)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001L)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002L)
#define E_POINTER static_cast<HRESULT>(0x80004003L)
#define E_ABORT static_cast<HRESULT>(0x80004004L)
#define E_FAIL static_cast<HRESULT>(0x80004005L)
#define E_UNEXPECTED static_cast<HRESULT>(0x8000FFFFL)
// This value and the three below equal HRESULT_FROM_WIN32 of codes 5, 6, 14 and 87.
// ERROR_NOT_ENOUGH_MEMORY (8) therefore does not convert to E_OUTOFMEMORY.
#define E_ACCESSDENIED static_cast<HRESULT>(0x80070005L)
#define E_HANDLE static_cast<HRESULT>(0x80070006L)
#define E_OUTOFMEMORY static_cast<HRESULT>(0x8007000EL)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057L)

// Meaningful only right after a call that reported failure: a successful one may leave an older
// value in place, as SetEvent does.
DWORD GetLastError();
void SetLastError(DWORD error);

namespace platform {
// The Windows error code that stands for a POSIX errno value.
DWORD winErrorFromErrno(int err);
// Sets the thread's last error from errno and returns it.
DWORD setLastErrorFromErrno(int err);
}
