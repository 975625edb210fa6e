// A module for `hvxreg regsvr`: registering writes HKCU\RegSvrTest "Registered" = 1,
// unregistering deletes the key; HVX_TEST_REGSVR_FAIL makes both answer E_FAIL.
#include <cstdlib>

#include "windows.h"

namespace {

// Gives a registration tool two exported entry points whose effect shows in the registry and whose
// failure can be forced. Both look at the environment on each call before they touch the registry,
// so a forced failure leaves the key as it was. Otherwise they pass the registry call's status on
// as an HRESULT, where ERROR_SUCCESS becomes S_OK.
bool Failing() {
    return std::getenv("HVX_TEST_REGSVR_FAIL") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

STDAPI __attribute__((visibility("default"))) DllRegisterServer() {
    if (Failing()) {
        return E_FAIL;
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, L"RegSvrTest", 0, nullptr, 0, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    const DWORD one = 1;
    status = RegSetValueExW(key, L"Registered", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                            sizeof(one));
    // Closed before the status is returned, so a failed write does not leak the key.
    RegCloseKey(key);
    return HRESULT_FROM_WIN32(status);
}

STDAPI __attribute__((visibility("default"))) DllUnregisterServer() {
    if (Failing()) {
        return E_FAIL;
    }
    return HRESULT_FROM_WIN32(RegDeleteTreeW(HKEY_CURRENT_USER, L"RegSvrTest"));
}
