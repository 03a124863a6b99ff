#pragma once
// Kernel handles. A HANDLE of the platform layer points to a kernel object
// that the layer created (an open file, a search, an event ...); CloseHandle
// destroys it, which frees what it holds.

#include "platform/wintypes.h"

#include <memory>

BOOL CloseHandle(HANDLE handle);

namespace platform {

class KernelObject
{
public:
    virtual ~KernelObject();
};

// Hands an object out as a handle; the caller closes it with CloseHandle.
HANDLE makeHandle(std::unique_ptr<KernelObject> object);

// The object behind a handle of this layer, or nullptr when it is no such
// handle or of another kind.
KernelObject *lookupHandle(HANDLE handle);

template<typename T>
T *handleObject(HANDLE handle)
{
    return dynamic_cast<T *>(lookupHandle(handle));
}

// Number of handles of this layer that are open now (for leak checks in tests).
long openHandleCount();

}
