// The module loaded from its file as the pipeline's loader loads it, with its four entry
// points, for the Windows test programs.
#pragma once

#include <windows.h>

#include <objbase.h>

#include "module_path.h"

namespace wintest {

// Whether this process runs under Wine, whose answers the tests name where they differ
// from Windows' documented ones.
inline bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the module is mapped into this process (by us or by COM).
inline bool ModuleLoaded() { return GetModuleHandleW(TestModulePath()) != nullptr; }

// The module loaded as the pipeline's loader would, with its four entry points.
class LoadedModule {
  public:
    LoadedModule() : handle_(LoadLibraryW(TestModulePath())) {
        if (handle_ == nullptr) {
            return;
        }
        getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(
            reinterpret_cast<void*>(GetProcAddress(handle_, "DllGetClassObject")));
        canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(
            reinterpret_cast<void*>(GetProcAddress(handle_, "DllCanUnloadNow")));
        registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(handle_, "DllRegisterServer")));
        unregisterServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(handle_, "DllUnregisterServer")));
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule() { Free(); }

    bool Complete() const {
        return handle_ != nullptr && getClassObject != nullptr && canUnloadNow != nullptr &&
               registerServer != nullptr && unregisterServer != nullptr;
    }
    bool Free() {
        const HMODULE handle = handle_;
        handle_ = nullptr;
        return handle == nullptr || FreeLibrary(handle);
    }

    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
    HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
    HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;

  private:
    HMODULE handle_;
};

}  // namespace wintest
