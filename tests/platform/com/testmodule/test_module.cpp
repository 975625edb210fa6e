// A small in-process server for the loader and activation tests: counts its entry-point
// calls through the hooks library and serves one counting class.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string>

#include "objbase.h"
#include "test_hooks.h"
#include "test_module.h"
#include "windows.h"

namespace {

// Set at attach and read by DllRegisterServer, which needs the module's own handle to find its
// path.
HMODULE g_module = nullptr;
std::atomic<LONG> g_objects{0};  // counters and factories alive
// Raised and lowered by LockServer; together with g_objects it decides DllCanUnloadNow.
std::atomic<LONG> g_locks{0};
void* g_attach_block = nullptr;  // freed at detach: a leak if detach is missed

// IUnknown for an object of this module with one interface: counted in g_objects while it
// lives, deleted at its last Release.
template <class Interface>
class ModuleObject : public Interface {
  public:
    ModuleObject() { ++g_objects; }
    virtual ~ModuleObject() { --g_objects; }

    // Success hands out a new reference; an unknown interface nulls the output, so the caller
    // never keeps a stale pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == __uuidof(Interface)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because refs_ is gone once the object has deleted itself.
        const ULONG refs = --refs_;
        if (refs == 0) {
            delete this;
        }
        return refs;
    }

  private:
    // Starts at 1, the reference of whoever called new; the creator must give it up with Release.
    std::atomic<ULONG> refs_{1};
};

class Counter final : public ModuleObject<ITestCounter> {
  public:
    LONG STDMETHODCALLTYPE Increment() override { return ++value_; }
    // Factories count as well: with one factory held and one counter alive this returns 2.
    LONG STDMETHODCALLTYPE LiveObjects() override { return g_objects; }

  private:
    LONG value_ = 0;
};

class Factory final : public ModuleObject<IClassFactory> {
  public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        // The nothrow form turns a failed allocation into E_OUTOFMEMORY instead of an exception
        // crossing the COM boundary.
        auto* counter = new (std::nothrow) Counter;
        if (counter == nullptr) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = counter->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful query the count goes from 2 to 1 and
        // the caller owns the object; after a failed one it goes from 1 to 0 and the counter is
        // deleted.
        counter->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

}  // namespace

// Records each notification in the hooks library, whose counts outlive this module's unloading.
extern "C" HVX_API BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    TestModuleHooks* hooks = HvxTestModuleHooks();
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            ++hooks->attach_calls;
            hooks->last_instance = instance;
            g_module = instance;
            // With thread notifications switched off, the default case below should not run.
            hooks->disable_thread_calls_result = DisableThreadLibraryCalls(instance);
            g_attach_block = std::malloc(64);
            // Answering FALSE at attach makes the load fail, which a test requests through the
            // hooks before loading.
            return hooks->attach_result.load();
        case DLL_PROCESS_DETACH:
            ++hooks->detach_calls;
            // A non-null reserved value at detach means the process is ending; an unload through
            // FreeLibrary passes null.
            if (reserved != nullptr) {
                ++hooks->exit_detach_calls;
                if (hooks->report_exit_detach) {
                    std::fprintf(stderr, "exit detach\n");
                }
            }
            std::free(g_attach_block);
            g_attach_block = nullptr;
            return TRUE;
        default:
            ++hooks->other_calls;
            return TRUE;
    }
}

extern "C" HVX_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (rclsid != CLSID_TestCounter) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    auto* factory = new (std::nothrow) Factory;
    if (factory == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    // Same hand-over as in CreateInstance: a failed query leaves this as the last reference and
    // frees the factory.
    factory->Release();
    return hr;
}

extern "C" HVX_API HRESULT DllCanUnloadNow() {
    // A factory still held by a client blocks unloading just as a counter or a server lock does.
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

namespace {

std::wstring ClassKey() {
    WCHAR clsid[CHARS_IN_GUID];
    StringFromGUID2(CLSID_TestCounter, clsid, CHARS_IN_GUID);
    return std::wstring(L"Software\\Classes\\CLSID\\") + clsid;
}

LSTATUS SetString(HKEY key, LPCWSTR name, const std::wstring& value) {
    // The size is in bytes and includes the terminator: L"Both" is stored as 5 characters times
    // sizeof(WCHAR).
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

extern "C" HVX_API HRESULT DllRegisterServer() {
    WCHAR path[4096];
    const DWORD length = GetModuleFileNameW(g_module, path, 4096);
    // 0 is failure, and a length equal to the buffer size means the path was truncated;
    // registering a cut path would point to the wrong file.
    if (length == 0 || length == 4096) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (ClassKey() + L"\\InProcServer32").c_str(),
                                     0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    // A null name writes the key's default value, where COM looks for the server's path.
    status = SetString(key, nullptr, path);
    if (status == ERROR_SUCCESS) {
        status = SetString(key, L"ThreadingModel", L"Both");
    }
    // Reached whether or not the writes worked, so the key is closed on both paths; status still
    // holds the first error.
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
}

extern "C" HVX_API HRESULT DllUnregisterServer() {
    const LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey().c_str());
    // A missing key counts as done, so unregistering twice succeeds.
    return status == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(status);
}
