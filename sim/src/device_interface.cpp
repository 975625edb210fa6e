// The camera's device interface key (see hvxsim/device_interface.h). Windows API and the
// standard library only: the same source builds for Windows.
#include "hvxsim/device_interface.h"

#include <string_view>

#include <objbase.h>
#include <windows.h>

namespace hvx::sim {

// Maps a camera's symbolic link to the registry key of its device interface, and stores the
// camera's device MFT CLSID there. The write function first asks the mapping function for the key
// path, then creates or opens that key and sets, removes or keeps the value. A link that does not
// parse yields no path, and the write then succeeds without touching the registry.
std::optional<std::wstring> DeviceInterfaceKey(const std::wstring& symbolic_link) {
    constexpr std::wstring_view kPrefix = L"\\\\?\\";
    if (symbolic_link.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::nullopt;
    }
    const size_t slash = symbolic_link.find(L'\\', kPrefix.size());
    const std::wstring base = symbolic_link.substr(
        kPrefix.size(), slash == std::wstring::npos ? std::wstring::npos : slash - kPrefix.size());
    const std::wstring reference =
        slash == std::wstring::npos ? std::wstring() : symbolic_link.substr(slash + 1);
    if (reference.find(L'\\') != std::wstring::npos) {
        return std::nullopt;  // a reference string holds no path separator
    }
    // The base holds several # separators; the interface class GUID follows the last one.
    const size_t hash = base.rfind(L'#');
    if (hash == std::wstring::npos) {
        return std::nullopt;
    }
    const std::wstring interface_class = base.substr(hash + 1);
    CLSID parsed{};
    // The length test comes first, so front() never sees an empty string. The brace test matters
    // because CLSIDFromString also accepts ProgIDs.
    if (interface_class.size() != kClsidChars - 1 || interface_class.front() != L'{' ||
        FAILED(CLSIDFromString(interface_class.c_str(), &parsed))) {
        return std::nullopt;
    }
    return std::wstring(kDeviceClassesKey) + L"\\" + interface_class + L"\\##?#" + base + L"\\#" +
           reference + L"\\Device Parameters";
}

LSTATUS WriteDeviceInterface(const CameraProfile& camera) noexcept {
    try {
        const std::optional<std::wstring> path = DeviceInterfaceKey(camera.device_path);
        if (!path) {
            return ERROR_SUCCESS;
        }
        HKEY key = nullptr;
        LSTATUS status =
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (camera.device_mft_installed) {
            // The installation's value stays.
        } else if (camera.device_mft_clsid) {
            WCHAR text[kClsidChars] = {};
            StringFromGUID2(*camera.device_mft_clsid, text, kClsidChars);
            // The size is in bytes and counts the terminating null, as REG_SZ data needs.
            status = RegSetValueExW(key, kDeviceMftClsidValue, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(text), sizeof(text));
        } else {
            status = RegDeleteValueW(key, kDeviceMftClsidValue);
            // A value already absent is the wanted result, so repeated calls succeed.
            if (status == ERROR_FILE_NOT_FOUND) {
                status = ERROR_SUCCESS;
            }
        }
        RegCloseKey(key);
        return status;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace hvx::sim
