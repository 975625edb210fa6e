// A host process for the trace tests: loads the module given as its argument, creates a
// transform, asks once for an interface the class does not have, releases everything and
// unloads the module. Tracing comes from HVX_TRACE, as for any process.
#include <cstdio>
#include <string>

#include <mftransform.h>
#include <windows.h>

#include "hvx/text.h"

namespace {

constexpr CLSID kTransformClass = {
    0x5E0C7A21, 0x94D3, 0x4B6F, {0xA1, 0x8E, 0x3C, 0x62, 0xD0, 0xF4, 0xB9, 0x17}};

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "trace host: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    const HMODULE module = LoadLibraryW(hvx::Utf8ToWide(argv[1]).c_str());
    if (module == nullptr) {
        return Fail("LoadLibraryW", HRESULT_FROM_WIN32(GetLastError()));
    }
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnloadNow =
        reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
    if (getClassObject == nullptr || canUnloadNow == nullptr) {
        return Fail("GetProcAddress", HRESULT_FROM_WIN32(GetLastError()));
    }
    IClassFactory* factory = nullptr;
    HRESULT hr =
        getClassObject(kTransformClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return Fail("DllGetClassObject", hr);
    }
    IMFDeviceTransform* transform = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IMFDeviceTransform,
                                 reinterpret_cast<void**>(&transform));
    if (FAILED(hr)) {
        return Fail("CreateInstance", hr);
    }
    void* missing = nullptr;
    hr = factory->CreateInstance(nullptr, IID_IClassFactory, &missing);
    if (hr != E_NOINTERFACE) {
        return Fail("CreateInstance of a missing interface", hr);
    }
    transform->Release();
    factory->Release();
    hr = canUnloadNow();
    if (hr != S_OK) {
        return Fail("DllCanUnloadNow", hr);
    }
    FreeLibrary(module);
    return 0;
}
