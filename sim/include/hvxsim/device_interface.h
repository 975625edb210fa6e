// The camera's device interface key, as the platform keeps it below
// HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses, and its value "CameraDeviceMftClsid"
// that names the camera's device transform. The camera's installation writes it (here:
// WriteDeviceInterface, from the camera's profile); the camera pipeline reads it to find the
// transform it loads between the camera's source and the applications.
#pragma once

#include <optional>
#include <string>

#include "hvxsim/profile.h"
#include "winreg.h"

namespace hvx::sim {

inline constexpr const wchar_t* kDeviceClassesKey =
    L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
// REG_SZ: the device transform's CLSID in braces.
inline constexpr const wchar_t* kDeviceMftClsidValue = L"CameraDeviceMftClsid";
// Characters of a braced CLSID with its terminator.
inline constexpr int kClsidChars = 39;

// The device interface key (below HKEY_LOCAL_MACHINE) of a symbolic link
// \\?\<instance>#{class}[\<reference>], {class} being the interface class:
//   kDeviceClassesKey\{class}\##?#<instance>#{class}\#<reference>\Device Parameters
// with everything as the link writes it (an absent reference string leaves "#" alone). Nothing for
// a link that does not start with \\?\, that has more than one backslash after it, or whose last
// '#' part is not a braced GUID.
std::optional<std::wstring> DeviceInterfaceKey(const std::wstring& symbolic_link);

// Writes the camera's device interface key into the registry in use: "CameraDeviceMftClsid"
// (REG_SZ, the braced CLSID) when the camera names a device transform, deleted when it names
// none, left as it is when the camera's installation wrote it (device_mft_installed). A device path
// without a device interface key (see DeviceInterfaceKey) writes nothing. Returns the registry
// error (ERROR_ACCESS_DENIED for a read-only machine hive).
LSTATUS WriteDeviceInterface(const CameraProfile& camera) noexcept;

}  // namespace hvx::sim
