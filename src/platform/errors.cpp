/*
 * Keeps the calling thread's last error, translates errno values into Windows error codes and
 * turns codes into English text. Code that fails in a system call passes its errno to
 * setLastErrorFromErrno, which stores the translated code; GetLastError reads it back on the same
 * thread, and FormatMessageW finds its text in a fixed table. The message may be returned in
 * memory from LocalAlloc, which belongs to the caller until it goes to LocalFree.
 */
#include "platform/winerror.h"
#include "platform/unicode_p.h"
#include "platform/winbase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {
// One value per thread, so a failure on one thread never overwrites the code another is about to
// read. A new thread starts with ERROR_SUCCESS.
thread_local DWORD lastError = ERROR_SUCCESS;

// The system message table: the text of each error code the platform layer
// or the client can meet.
const std::unordered_map<DWORD, const char *> &messageTable()
{
    // Built on the first lookup and constant afterwards, so threads can read it without a lock.
    // The texts have no line end, since FormatMessageW appends it. The E_ codes are cast because
    // the keys are unsigned DWORDs; lookupMessage receives its code in that same form.
    static const std::unordered_map<DWORD, const char *> table = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {ERROR_INVALID_VUDAV, "The system cannot find the drive specified."},
        {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
        {ERROR_NO_MORE_FILES, "There are no more files."},
        {ERROR_WRITE_PROTECT, "The media is write protected."},
        {ERROR_NOT_READY, "The device is not ready."},
        {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
        {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file."},
        {ERROR_HANDLE_EOF, "Reached the end of the file."},
        {ERROR_HANDLE_DISK_FULL, "The disk is full."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_BROKEN_PIPE, "The pipe has been ended."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
        {ERROR_BUSY, "The requested resource is in use."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_DIRECTORY, "The directory name is invalid."},
        {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
        {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
        {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
        {ERROR_NOACCESS, "Invalid access to memory location."},
        {ERROR_INVALID_FLAGS, "Invalid flags."},
        {ERROR_BADKEY, "Configuration registry key is invalid."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_NOTIFY_ENUM_DIR, "A notify change request is being completed and the information is not being returned in the caller's buffer."},
        {ERROR_NOT_FOUND, "Element not found."},
        {ERROR_NOT_LOCKED, "The segment is already unlocked."},
        {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_KEY_HAS_CHILDREN, "Cannot create a symbolic link in a registry key that already has subkeys or values."},
        {ERROR_INVALID_ACL, "The access control list (ACL) structure is invalid."},
        {ERROR_INVALID_SID, "The security ID structure is invalid."},
        {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid."},
        {ERROR_ALLOTTED_SPACE_EXCEEDED, "No more memory is available for security information updates."},
        {ERROR_INVALID_OWNER, "This security ID may not be assigned as the owner of this object."},
        {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
        {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
        {ERROR_CANT_ACCESS_FILE, "The file cannot be accessed by the system."},
        {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
        {ERROR_NOT_A_REPARSE_POINT, "The file or directory is not a reparse point."},
        {ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING, "The cloud file provider is not running."},
        {ERROR_NOT_A_CLOUD_FILE, "The file is not a cloud file."},
        {ERROR_CLOUD_FILE_NOT_IN_SYNC, "The file is not in sync with the cloud."},
        {ERROR_CLOUD_FILE_ALREADY_CONNECTED, "The cloud sync root is already connected with another cloud sync provider."},
        {ERROR_CLOUD_FILE_NOT_SUPPORTED, "The operation is not supported by the cloud sync provider."},
        {ERROR_CLOUD_FILE_INVALID_REQUEST, "The cloud operation is invalid."},
        {ERROR_CLOUD_FILE_UNSUCCESSFUL, "The cloud operation was unsuccessful."},
        {ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT, "The operation is only supported on files under a cloud sync root."},
        {ERROR_CLOUD_FILE_IN_USE, "The operation cannot be performed on cloud files in use."},
        {ERROR_CLOUD_FILE_PINNED, "The operation cannot be performed on pinned cloud files."},
        {ERROR_CLOUD_FILE_REQUEST_ABORTED, "The cloud operation was aborted."},
        {ERROR_CLOUD_FILE_ACCESS_DENIED, "Access to the cloud file is denied."},
        {ERROR_CLOUD_FILE_REQUEST_CANCELED, "The cloud operation was canceled by user."},
        {ERROR_NOT_A_CLOUD_SYNC_ROOT, "The folder is not a cloud sync root."},
        {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
        {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
        {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
        {static_cast<DWORD>(E_ABORT), "Operation aborted"},
        {static_cast<DWORD>(E_FAIL), "Unspecified error"},
        {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
    };
    return table;
}

// Tries the code as it stands first, so that the E_ values find their own entries, and only then
// looks for a wrapped Win32 error. The result points to a string literal and must not be freed.
const char *lookupMessage(DWORD code)
{
    const auto &table = messageTable();
    auto it = table.find(code);
    if (it != table.end())
        return it->second;
    // HRESULTs that wrap a Win32 error read like that error.
    const auto hr = static_cast<HRESULT>(code);
    // 0x80070005, for example, is a failure with the Win32 facility; its low 16 bits give 5,
    // ERROR_ACCESS_DENIED, and so the text "Access is denied." Failures of other facilities are
    // not unwrapped, because their low bits don't hold Win32 codes.
    if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        it = table.find(static_cast<DWORD>(HRESULT_CODE(hr)));
        if (it != table.end())
            return it->second;
    }
    // FormatMessageW turns this null into ERROR_MR_MID_NOT_FOUND.
    return nullptr;
}
}

DWORD GetLastError()
{
    return lastError;
}

// Also called with ERROR_SUCCESS to clear an older code, where a caller has to tell a clean result
// from a stale error.
void SetLastError(DWORD error)
{
    lastError = error;
}

namespace platform {

// Several errno values share one code, so the translation can't be reversed: EACCES, EPERM and
// EISDIR all become ERROR_ACCESS_DENIED.
DWORD winErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    // ENOENT doesn't tell a missing file from a missing parent folder, so both give
    // ERROR_FILE_NOT_FOUND; ERROR_PATH_NOT_FOUND comes only from ENOTDIR, when a component of the
    // path is not a folder.
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY: return ERROR_BUSY;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both, and a separate
    // label for it would not compile.
    case EAGAIN: return ERROR_SHARING_VIOLATION;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENODATA: return ERROR_NOT_FOUND;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ: return ERROR_INVALID_NAME;
    // An errno without a case still ends up as an error, never as ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
    }
}

// Takes the errno as an argument, so the caller can save it before cleanup calls change it.
// Passing 0 stores ERROR_SUCCESS. The stored code is also returned, for callers that hand it on
// directly.
DWORD setLastErrorFromErrno(int err)
{
    const DWORD code = winErrorFromErrno(err);
    SetLastError(code);
    return code;
}

}

// Returns the length in UTF-16 units without the terminating zero, or 0 with the last error set.
// Only the system table is supported; source, language and arguments are ignored, so no inserts
// are expanded.
DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPWSTR buffer, DWORD size,
                     va_list * /*arguments*/)
{
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char *text = lookupMessage(messageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    std::u16string message = platform::wideFromUtf8(text);
    // System messages end with a line break on Windows too, so callers that want the bare sentence
    // have to trim it.
    message += u"\r\n";

    // Counts the line break but not the terminating zero, which is why the checks and the
    // allocation below use length + 1. "The handle is invalid." has 22 units, so length is 24 and
    // the buffer must hold 25.
    const auto length = static_cast<DWORD>(message.size());
    WCHAR *target = nullptr;
    // With this flag buffer is really the address of a pointer, which receives the new block; size
    // is not looked at. The caller releases the block with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        target = static_cast<WCHAR *>(LocalAlloc(LMEM_FIXED, (length + 1) * sizeof(WCHAR)));
        if (!target) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *reinterpret_cast<LPWSTR *>(buffer) = target;
    } else {
        // size counts WCHARs, not bytes. A buffer that is too small is left untouched rather than
        // given a cut-off text.
        if (size < length + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        target = buffer;
    }
    std::memcpy(target, message.data(), length * sizeof(WCHAR));
    // Needed in both cases: the copy above leaves out the zero, and LMEM_FIXED memory is not
    // cleared.
    target[length] = 0;
    return length;
}

// A request for 0 bytes is raised to 1, because malloc(0) may return null, which would look like a
// failure here. Only LMEM_ZEROINIT has an effect; without it the contents are undefined.
HLOCAL LocalAlloc(unsigned int flags, SIZE_T bytes)
{
    void *memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

// Takes only blocks from LocalAlloc, since it hands them straight to free; null is allowed and
// does nothing. The null result means success, so a caller can assign it back to its pointer.
HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
