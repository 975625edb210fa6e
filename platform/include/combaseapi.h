// The COM runtime: task memory, GUID text, library initialisation and activation of
// in-process servers.
#pragma once

#include <type_traits>

#include "hvx/guids.h"
#include "hvx/lasterror.h"
#include "hvx/wintypes.h"
#include "unknwn.h"
#include "winerror.h"
#include "wtypes.h"

// GUID_NULL under the names of the ids it stands for.
inline constexpr IID IID_NULL = GUID_NULL;
inline constexpr CLSID CLSID_NULL = GUID_NULL;

enum COINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

// Names the machine of a remote activation; in-process activation ignores it.
typedef struct _COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName;
    void* pAuthInfo;
    DWORD dwReserved2;
} COSERVERINFO;

// The exports of an in-process server that activation calls.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// Characters in the braced registry form of a GUID, terminator included.
#define CHARS_IN_GUID 39

extern "C" {

// Task memory: the allocator through which COM hands buffers between caller and callee.
// CoTaskMemAlloc returns null when out of memory (and under fault injection of
// hvx::FaultKind::kAllocation). CoTaskMemRealloc(null, cb) allocates, (pv, 0) frees and
// returns null; on failure pv stays valid. CoTaskMemFree(null) does nothing.
HVX_API LPVOID CoTaskMemAlloc(SIZE_T cb);
HVX_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
HVX_API void CoTaskMemFree(LPVOID pv);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex) and returns the count
// of characters written including the terminator (39), or 0 when lpsz is null or cchMax
// is less than 39.
HVX_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in a new CoTaskMem string that the caller frees with CoTaskMemFree.
// E_INVALIDARG for a null out pointer; E_OUTOFMEMORY (with *lplpsz null) when the
// allocation fails.
HVX_API HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HVX_API HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Parse exactly the braced form written above (hex digits in either case, nothing before
// or after it). Reading stops at the first character that does not fit, so a short
// string is never read past its terminator. A null string gives GUID_NULL and S_OK.
// Failure: CO_E_CLASSSTRING (CLSIDFromString) or E_INVALIDARG (IIDFromString), with the
// output set to GUID_NULL; E_INVALIDARG for a null output. Program ids are not supported.
HVX_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HVX_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

// Library initialisation, counted per thread: the first call on a thread answers S_OK,
// further calls S_FALSE, a call asking for the other threading model RPC_E_CHANGED_MODE
// (not counted). Every successful call is paired with CoUninitialize. Nothing in this
// layer requires initialisation: activation works on any thread.
HVX_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HVX_API HRESULT CoInitialize(LPVOID pvReserved);
HVX_API void CoUninitialize();

// Finds the in-process server of rclsid through the machine registry
// ("Software\\Classes\\CLSID\\{clsid}\\InProcServer32", default value = module path),
// loads it once (it stays loaded until CoFreeUnusedLibraries frees it) and asks its
// DllGetClassObject for riid. Errors: E_POINTER for a null ppv; REGDB_E_CLASSNOTREG when
// the class has no in-process server (or dwClsContext excludes CLSCTX_INPROC_SERVER);
// the loader's error as HRESULT_FROM_WIN32 when the module cannot be loaded (for example
// 0x8007007E for a missing file); CO_E_ERRORINDLL when it lacks DllGetClassObject; the
// module's own failures unchanged. *ppv is null on every failure.
HVX_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                 REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then IClassFactory::CreateInstance.
HVX_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                 REFIID riid, LPVOID* ppv);
// Frees every module loaded by activation whose DllCanUnloadNow answers S_OK (modules
// without that export stay loaded). The unload delay is not applied: a module is freed
// as soon as it agrees.
HVX_API void CoFreeUnusedLibraries();
HVX_API void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

}  // extern "C"

// IID_PPV_ARGS(&p): the interface id of *p and p as void**, for T** and &ComPtr<T>.
template <class T>
void** IID_PPV_ARGS_Helper(T** pp) {
    static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs a COM interface pointer");
    return reinterpret_cast<void**>(pp);
}
#define IID_PPV_ARGS(ppType)                                                \
    ::hvx::InterfaceId<std::remove_cvref_t<decltype(**(ppType))>>::value(), \
        IID_PPV_ARGS_Helper(ppType)
