// The module's entry points, its class factory and the module-wide counters.
//
// The module is an in-process COM server with one creatable class, the device transform
// CQvDMFTIL. It exports DllMain, DllGetClassObject, DllCanUnloadNow, DllRegisterServer
// and DllUnregisterServer, and nothing else.
//
// Unloading: DllCanUnloadNow answers S_OK only while no class factory, no LockServer(TRUE)
// and no transform exists. g_lServerLocks counts the first two, g_lModuleObjects the
// transforms (through CDMFTModuleLifeTimeManager, a base of every transform, in
// transform/modulelifetime.h).
#pragma once

#include <unknwn.h>
#include <windows.h>

#include "diag/liveobjects.h"
#include "transform/modulelifetime.h"

// The module definition file names the exports of a PE image; an ELF module exports what
// carries default visibility, everything else of it being hidden. Compilers that do not
// know the attribute ignore it.
#define QVDMFT_EXPORT [[gnu::visibility("default")]]

// The module's own handle, stored at process attach; self-registration reads its path.
extern HMODULE g_hModule;
// Live class factories plus outstanding LockServer(TRUE) calls (interlocked).
extern LONG g_lServerLocks;

extern "C" {

// Process attach: keeps the module handle, registers the trace provider and installs the
// failure-report callback. Process detach: removes the callback and unregisters the
// provider. Always TRUE.
QVDMFT_EXPORT BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD reason, LPVOID reserved);

// The class factory for `rclsid` as `riid`. CLASS_E_CLASSNOTAVAILABLE for another class,
// E_NOINTERFACE for an interface other than IUnknown/IClassFactory, E_OUTOFMEMORY,
// E_POINTER for a null ppv; *ppv is null on every failure.
QVDMFT_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

// S_OK when no factory, lock or transform exists, else S_FALSE.
QVDMFT_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();

// Writes the class's in-process server keys under HKEY_LOCAL_MACHINE
// "Software\\Classes\\CLSID\\{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}": default value
// "QvDMFTIL", "InProcServer32" default value the module's path and "ThreadingModel" "Both".
// The first failure is returned (a Win32 error e as 0x80070000 | e, e.g. 0x80070005 for a
// read-only machine hive); values written before it stay.
QVDMFT_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer();

// Deletes the class's key tree. Always S_OK.
QVDMFT_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer();

}  // extern "C"

// A class's creator: creates an object and queries it for `riid`.
using PFN_CREATE_INSTANCE = HRESULT (*)(REFIID riid, void** ppv);

// Creates a CQvDMFTIL and queries it for `riid`. E_POINTER for a null ppv (nothing is
// created), E_OUTOFMEMORY, or the query's failure (the object is destroyed again).
HRESULT CreateTransformInstance(REFIID riid, void** ppv);

// The class factory DllGetClassObject hands out. It counts in g_lServerLocks while it
// exists. Aggregation is not supported.
class CClassFactory final : public IClassFactory {
  public:
    // A factory with one reference, counted in g_lServerLocks.
    explicit CClassFactory(PFN_CREATE_INSTANCE pfnCreate) noexcept;

    // IID_IUnknown and IID_IClassFactory; E_NOINTERFACE (with *ppv null) otherwise,
    // E_POINTER for a null ppv.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // CLASS_E_NOAGGREGATION for an outer object, else the creator's answer.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    // Counts (TRUE) or uncounts (FALSE) a lock in g_lServerLocks. Always S_OK.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

  private:
    ~CClassFactory();

    LONG m_lRefCount = 1;
    PFN_CREATE_INSTANCE m_pfnCreate;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

// Self-registration of one class: writes the CLSID key with `friendlyName`, its
// "InProcServer32" subkey with the path of `hModule` and `threadingModel`. Errors as
// DllRegisterServer; E_UNEXPECTED without a module handle; a path that does not fit in
// MAX_PATH characters is refused (0x8007007A) rather than registered cut.
HRESULT RegisterObject(HMODULE hModule, REFCLSID clsid, LPCWSTR friendlyName,
                       LPCWSTR threadingModel);

// Deletes the CLSID key tree of `clsid`. Always S_OK.
HRESULT UnregisterObject(REFCLSID clsid);
