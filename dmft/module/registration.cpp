// Self-registration: the in-process server keys of the module's class.
#include <cwchar>

#include <objbase.h>
#include <strsafe.h>

#include "diag/multipinmftutils.h"
#include "module/dllmain.h"
#include "vendor/QvDMFTIL.h"

namespace {

constexpr WCHAR kFriendlyName[] = L"QvDMFTIL";
constexpr WCHAR kThreadingModel[] = L"Both";
constexpr WCHAR kInProcServerKey[] = L"InProcServer32";
constexpr WCHAR kThreadingModelValue[] = L"ThreadingModel";

// Buffers of the key path and the module path, in characters.
constexpr DWORD kPathChars = MAX_PATH;

// An open registry key, closed exactly once.
class CRegKey {
  public:
    CRegKey() = default;
    ~CRegKey() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    HKEY Get() const { return m_key; }
    HKEY* Receive() { return &m_key; }

  private:
    HKEY m_key = nullptr;
};

// 0x80070000 | e for a Win32 error e; a success code stays a success.
HRESULT StatusFromError(LONG error) {
    return HRESULT_FROM_WIN32(error);
}

// "Software\\Classes\\CLSID\\{...}" for `clsid`.
HRESULT FormatClassKeyPath(REFCLSID clsid, WCHAR (&path)[kPathChars]) {
    WCHAR clsidText[CHARS_IN_GUID] = {};
    RETURN_HR_IF(E_UNEXPECTED, StringFromGUID2(clsid, clsidText, ARRAYSIZE(clsidText)) == 0);
    RETURN_IF_FAILED(
        StringCchPrintfW(path, ARRAYSIZE(path), L"Software\\Classes\\CLSID\\%ls", clsidText));
    return S_OK;
}

// Writes `data` (with its terminator) as the REG_SZ value `valueName` of `key`.
HRESULT SetStringValue(HKEY key, LPCWSTR valueName, LPCWSTR data) {
    const DWORD bytes = static_cast<DWORD>((wcslen(data) + 1) * sizeof(WCHAR));
    RETURN_IF_FAILED(StatusFromError(
        RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), bytes)));
    return S_OK;
}

// Creates (or opens) `subkey` below `parent` and writes one string value into it.
HRESULT SetSubkeyStringValue(HKEY parent, LPCWSTR subkey, LPCWSTR valueName, LPCWSTR data) {
    CRegKey key;
    RETURN_IF_FAILED(
        StatusFromError(RegCreateKeyExW(parent, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_ALL_ACCESS, nullptr, key.Receive(), nullptr)));
    RETURN_IF_FAILED(SetStringValue(key.Get(), valueName, data));
    return S_OK;
}

// The module's full path. The result of the call decides, not a last-error value left by
// some earlier call; a path cut to fit the buffer is refused rather than registered.
HRESULT GetModulePath(HMODULE hModule, WCHAR (&path)[kPathChars]) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(hModule, path, ARRAYSIZE(path));
    if (length == 0) {
        const DWORD error = GetLastError();
        RETURN_HR(error != ERROR_SUCCESS ? StatusFromError(static_cast<LONG>(error))
                                         : E_UNEXPECTED);
    }
    RETURN_HR_IF(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), length >= ARRAYSIZE(path));
    return S_OK;
}

}  // namespace

HRESULT RegisterObject(HMODULE hModule, REFCLSID clsid, LPCWSTR friendlyName,
                       LPCWSTR threadingModel) {
    DMFT_TRACE_FUNCTION("RegisterObject");
    // The handle is set at process attach, before any export can run. Without it the
    // path below would be the host's, not the module's.
    RETURN_HR_IF_NULL(E_UNEXPECTED, hModule);
    RETURN_HR_IF(E_INVALIDARG, friendlyName == nullptr || threadingModel == nullptr);

    WCHAR keyPath[kPathChars] = {};
    RETURN_IF_FAILED(FormatClassKeyPath(clsid, keyPath));

    CRegKey classKey;
    RETURN_IF_FAILED(StatusFromError(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr,
                                                     REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                     nullptr, classKey.Receive(), nullptr)));
    RETURN_IF_FAILED(SetStringValue(classKey.Get(), nullptr, friendlyName));

    WCHAR modulePath[kPathChars] = {};
    RETURN_IF_FAILED(GetModulePath(hModule, modulePath));
    RETURN_IF_FAILED(SetSubkeyStringValue(classKey.Get(), kInProcServerKey, nullptr, modulePath));
    RETURN_IF_FAILED(SetSubkeyStringValue(classKey.Get(), kInProcServerKey, kThreadingModelValue,
                                          threadingModel));
    return S_OK;
}

HRESULT UnregisterObject(REFCLSID clsid) {
    DMFT_TRACE_FUNCTION("UnregisterObject");
    WCHAR keyPath[kPathChars] = {};
    if (SUCCEEDED(FormatClassKeyPath(clsid, keyPath))) {
        // A class that is not registered, or a key that cannot be deleted, is not an error
        // of unregistration.
        (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath);
    }
    return S_OK;
}

HRESULT STDAPICALLTYPE DllRegisterServer() {
    return RegisterObject(g_hModule, CLSID_QvDMFTIL, kFriendlyName, kThreadingModel);
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return UnregisterObject(CLSID_QvDMFTIL);
}
