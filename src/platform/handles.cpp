/*
 * Keeps a process-wide set of live kernel objects, where an object's address serves as its handle.
 * makeHandle takes ownership and enters the address; lookupHandle and CloseHandle search the set
 * for a handle's value before they use it as an object. One mutex guards the set, and an object
 * leaves it before being destroyed, so no lookup finds one that is going away.
 */
#include "platform/handleapi.h"
#include "platform/winerror.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace {
std::mutex &registryMutex()
{
    static std::mutex m;
    return m;
}
// Every live handle, so CloseHandle can refuse what it did not hand out.
std::unordered_set<platform::KernelObject *> &liveHandles()
{
    static std::unordered_set<platform::KernelObject *> set;
    return set;
}
}

namespace platform {

KernelObject::~KernelObject() = default;

HANDLE makeHandle(std::unique_ptr<KernelObject> object)
{
    std::lock_guard lock(registryMutex());
    auto *raw = object.release();
    liveHandles().insert(raw);
    return static_cast<HANDLE>(raw);
}

// The lock ends with the call, so the caller must keep the handle open while it uses the returned
// object.
KernelObject *lookupHandle(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    std::lock_guard lock(registryMutex());
    auto it = liveHandles().find(static_cast<KernelObject *>(handle));
    return it == liveHandles().end() ? nullptr : *it;
}

long openHandleCount()
{
    std::lock_guard lock(registryMutex());
    return static_cast<long>(liveHandles().size());
}

}

BOOL CloseHandle(HANDLE handle)
{
    platform::KernelObject *object = nullptr;
    {
        std::lock_guard lock(registryMutex());
        auto it = liveHandles().find(static_cast<platform::KernelObject *>(handle));
        if (handle == INVALID_HANDLE_VALUE || it == liveHandles().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = *it;
        liveHandles().erase(it);
    }
    // Runs after the lock is released: a destructor that closes another handle would otherwise
    // block on this non-recursive mutex.
    delete object;
    return TRUE;
}
