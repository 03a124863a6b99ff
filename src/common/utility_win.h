#pragma once
// Owning wrappers for Windows resources and the text form of Windows errors.

#include "common/lodixlib.h"
#include "platform/handleapi.h"
#include "platform/winbase.h"

#include <QtCore/QString>

#include <functional>

namespace FRW::Utility {

// Owns one kernel handle; movable, not copyable.
class LODIX_EXPORT Handle
{
public:
    Handle() = default;
    explicit Handle(HANDLE handle);
    Handle(HANDLE handle, std::function<void(HANDLE)> &&closer);
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept;
    // Exchanges both sides: the former handle of this object is closed with the source.
    Handle &operator=(Handle &&other) noexcept;
    ~Handle();

    void close();

    HANDLE &handle() { return _handle; }
    operator void *() const { return _handle; }
    explicit operator bool() const { return _handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE _handle = INVALID_HANDLE_VALUE;
    std::function<void(HANDLE)> _closer;
};

// For owning pointers of handles.
struct LODIX_EXPORT HandleDeleter
{
    void operator()(HANDLE handle) const
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// For memory that system functions allocate on behalf of the caller.
struct LODIX_EXPORT LocalFreeDeleter
{
    void operator()(void *memory) const
    {
        if (memory)
            LocalFree(memory);
    }
};

// "WindowsError: <code in hex, signed 32-bit>: <system text>"; always a text.
LODIX_EXPORT QString formatWinError(long errorCode);

}
