#pragma once
// COM as the client uses it: per-thread initialisation and the creation of the
// few system objects it asks for (the Network List Manager, see netlistmgr.h).
// Objects are reference counted; Release deletes the object at zero.

#include "platform/shlobj.h" // GUID
#include "platform/winerror.h"
#include "platform/wintypes.h"

typedef GUID CLSID;
typedef GUID IID;
typedef const CLSID &REFCLSID;
typedef const IID &REFIID;

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106L)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154L)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0L)

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

typedef short VARIANT_BOOL;
#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown
{
    virtual HRESULT QueryInterface(REFIID riid, void **object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// S_OK the first time on a thread, S_FALSE when the thread was initialised
// before in the same mode, RPC_E_CHANGED_MODE in another mode. Every
// successful call needs one CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
// REGDB_E_CLASSNOTREG for classes this system does not provide,
// CO_E_NOTINITIALIZED on a thread without COM.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD clsContext, REFIID iid, LPVOID *object);
