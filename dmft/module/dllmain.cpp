/*
 * Connects the module to the loader and to COM. A client's request goes from DllGetClassObject
 * through kClassObjects to a CClassFactory, whose CreateInstance calls the creator stored in the
 * matching row, here CreateTransformInstance. Factories and LockServer calls raise g_lServerLocks,
 * and DllCanUnloadNow weighs it together with g_lModuleObjects to decide whether the module may
 * go.
 */
#include "module/dllmain.h"

#include "diag/interlockedread.h"
#include "diag/multipinmftutils.h"
#include "vendor/QvDMFTIL.h"

HMODULE g_hModule = nullptr;
LONG g_lServerLocks = 0;

namespace {

// The module's creatable classes.
struct ClassObjectEntry {
    const CLSID* clsid;
    PFN_CREATE_INSTANCE create;
};

constexpr ClassObjectEntry kClassObjects[] = {
    {&CLSID_QvDMFTIL, CreateTransformInstance},
};

}  // namespace

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            g_hModule = hinstDLL;
            // Nothing here is done per thread, so the loader is told to skip thread attach and
            // detach calls.
            DisableThreadLibraryCalls(hinstDLL);
            // Without a provider tracing simply stays off.
            (void)dmft::RegisterTraceProvider();
            dmft::InstallFailureCallback(dmft::ModuleFailureCallback);
            break;
        // Undoes the attach steps in reverse order, the callback before the provider.
        case DLL_PROCESS_DETACH:
            dmft::RemoveFailureCallback(dmft::ModuleFailureCallback);
            dmft::UnregisterTraceProvider();
            break;
        default:
            break;
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    *ppv = nullptr;
    for (const ClassObjectEntry& entry : kClassObjects) {
        if (*entry.clsid != rclsid) {
            continue;
        }
        CClassFactory* factory = new (std::nothrow) CClassFactory(entry.create);
        RETURN_IF_NULL_ALLOC(factory);
        // A successful query takes the count from 1 to 2, and the Release below brings it back to
        // 1, the caller's reference.
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        factory->Release();  // the construction reference; a failed query destroys it
        RETURN_HR(hr);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    // Local copies make the trace show the very values that decided the answer.
    const LONG locks = InterlockedRead(&g_lServerLocks);
    const LONG objects = InterlockedRead(&g_lModuleObjects);
    const HRESULT hr = (locks == 0 && objects == 0) ? S_OK : S_FALSE;
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "DllCanUnloadNow: server locks %ld, objects %ld: 0x%08X\n", locks, objects,
               static_cast<unsigned>(hr));
    return hr;
}

// Unlike the factory, a new transform starts at count 0, so there is no construction reference to
// release after a successful query.
HRESULT CreateTransformInstance(REFIID riid, void** ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    *ppv = nullptr;
    CQvDMFTIL* transform = new (std::nothrow) CQvDMFTIL();
    RETURN_IF_NULL_ALLOC(transform);
    const HRESULT hr = transform->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
        delete transform;  // its count never left 0
        RETURN_HR(hr);
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "CreateTransformInstance: 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
}

// ---------------------------------------------------------------------------------------
// CClassFactory

CClassFactory::CClassFactory(PFN_CREATE_INSTANCE pfnCreate) noexcept : m_pfnCreate(pfnCreate) {
    InterlockedIncrement(&g_lServerLocks);
}

CClassFactory::~CClassFactory() {
    InterlockedDecrement(&g_lServerLocks);
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG CClassFactory::Release() {
    // The count is kept in a local because the members are gone after the delete.
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}

// A null ppv passes through to the creator, and CreateTransformInstance answers it with E_POINTER;
// with an outer object the aggregation error comes first.
HRESULT CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (ppv != nullptr) {
        *ppv = nullptr;
    }
    RETURN_HR_IF(CLASS_E_NOAGGREGATION, pUnkOuter != nullptr);
    return m_pfnCreate(riid, ppv);
}

// Shares its counter with live factories: one factory and one TRUE give 2, and both must go before
// it reads 0.
HRESULT CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        InterlockedIncrement(&g_lServerLocks);
    } else {
        InterlockedDecrement(&g_lServerLocks);
    }
    return S_OK;
}
