// The simulated machine: writes a MachineProfile into the registry through the platform's
// registry API, so that the module reads the BIOS strings, the Windows build, the OEM
// privacy setting and the privacy-shutter values of that machine.
#pragma once

#include <string>

#include "hvxsim/profile.h"

namespace hvx::sim {

// The machine registry locations a MachineProfile sets (under HKEY_LOCAL_MACHINE).
inline constexpr const wchar_t* kBiosKey = L"HARDWARE\\DESCRIPTION\\SYSTEM\\BIOS";
inline constexpr const wchar_t* kCurrentVersionKey =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const wchar_t* kOemCameraKey = L"SOFTWARE\\FCCL\\CameraModuleSetting";
inline constexpr const wchar_t* kDisplayEnumKey = L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY";
inline constexpr const wchar_t* kCameraEnumKey = L"SYSTEM\\CurrentControlSet\\Enum\\Camera";

// Writes the machine into the registry in use, in one transaction: "BIOSVendor" and
// "BIOSVersion" (REG_SZ) under kBiosKey; "CurrentMajorVersionNumber",
// "CurrentMinorVersionNumber" (REG_DWORD) and "CurrentBuildNumber" (REG_SZ) under
// kCurrentVersionKey; "PrivacyMode" (REG_DWORD, or REG_BINARY for a binary MachineWord)
// under kOemCameraKey; "PrivacyShutter" (likewise) under kDisplayEnumKey and kCameraEnumKey. A value the profile leaves unset is
// deleted, so the registry describes exactly this machine. Returns the registry error
// (ERROR_ACCESS_DENIED for a read-only machine hive); on error nothing is changed.
LSTATUS WriteMachine(const MachineProfile& machine) noexcept;

// Points the platform's registry at `folder` (hvx::SetRegistryDirectory, which closes the
// keys open until then) and writes the machine there.
LSTATUS ApplyMachine(const MachineProfile& machine, const std::string& folder) noexcept;

}  // namespace hvx::sim
