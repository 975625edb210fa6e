// Writes a simulated machine into the registry.
#include "hvxsim/machine.h"

#include <string>

#include "hvx/registry.h"
#include "winreg.h"

namespace hvx::sim {
namespace {

// An open key closed at the end of the scope.
class Key {
  public:
    Key() = default;
    ~Key() {
        // Null means that no key was opened, so there is nothing to close.
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    // A copy would hold the same handle and close it a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Opens the key if it exists and creates it otherwise. Call it once per object: a second call
    // would overwrite key_ without closing the first handle.
    LSTATUS Create(const wchar_t* path) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// The aim is that the value is absent, so a value that was never there counts as success. This
// lets a profile be written over a registry in whatever state an earlier one left it.
LSTATUS DeleteValue(HKEY key, const wchar_t* name) {
    const LSTATUS status = RegDeleteValueW(key, name);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// No text deletes the value, which differs from empty text: that is stored as a value holding just
// the terminator.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::optional<std::wstring>& text) {
    if (!text) {
        return DeleteValue(key, name);
    }
    // The size is in bytes and includes the terminator: "19045" is 6 characters, so 12 bytes with
    // a two-byte WCHAR.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                          static_cast<DWORD>((text->size() + 1) * sizeof(WCHAR)));
}

LSTATUS SetDword(HKEY key, const wchar_t* name, const std::optional<MachineWord>& word) {
    if (!word) {
        return DeleteValue(key, name);
    }
    // The shifts fix the byte order as little-endian whatever the host: 10 becomes 0A 00 00 00.
    // Both registry types get the same four bytes; only the type tag differs.
    const BYTE data[4] = {static_cast<BYTE>(word->value), static_cast<BYTE>(word->value >> 8),
                          static_cast<BYTE>(word->value >> 16),
                          static_cast<BYTE>(word->value >> 24)};
    return RegSetValueExW(key, name, 0, word->binary ? REG_BINARY : REG_DWORD, data,
                          sizeof(data));
}

// As in the other writers, the first failing status skips the remaining steps and is returned.
LSTATUS WriteBios(const MachineProfile& machine) {
    Key key;
    LSTATUS status = key.Create(kBiosKey);
    if (status == ERROR_SUCCESS) {
        status = SetText(key.get(), L"BIOSVendor", machine.bios_vendor);
    }
    if (status == ERROR_SUCCESS) {
        status = SetText(key.get(), L"BIOSVersion", machine.bios_version);
    }
    return status;
}

LSTATUS WriteOs(const MachineProfile& machine) {
    Key key;
    LSTATUS status = key.Create(kCurrentVersionKey);
    std::optional<MachineWord> major;
    std::optional<MachineWord> minor;
    std::optional<std::wstring> build;
    // Without an OS in the profile all three stay empty, so the setters below delete the values
    // instead of leaving those of an earlier machine.
    if (machine.os) {
        major = machine.os->major;
        minor = machine.os->minor;
        build = std::to_wstring(machine.os->build);
    }
    if (status == ERROR_SUCCESS) {
        status = SetDword(key.get(), L"CurrentMajorVersionNumber", major);
    }
    if (status == ERROR_SUCCESS) {
        status = SetDword(key.get(), L"CurrentMinorVersionNumber", minor);
    }
    if (status == ERROR_SUCCESS) {
        status = SetText(key.get(), L"CurrentBuildNumber", build);
    }
    return status;
}

// The key is created even when `value` is empty; only the value under it is then removed.
LSTATUS WriteDwordAt(const wchar_t* path, const wchar_t* name,
                     const std::optional<MachineWord>& value) {
    Key key;
    LSTATUS status = key.Create(path);
    if (status == ERROR_SUCCESS) {
        status = SetDword(key.get(), name, value);
    }
    return status;
}

}  // namespace

// Runs the writers in sequence inside one transaction and commits only if each of them succeeded.
// A failure at any step skips the commit and returns that step's status, while the transaction
// object is destroyed on the way out.
LSTATUS WriteMachine(const MachineProfile& machine) noexcept {
    try {
        hvx::RegistryTransaction transaction(HKEY_LOCAL_MACHINE);
        LSTATUS status = transaction.status();
        if (status == ERROR_SUCCESS) {
            status = WriteBios(machine);
        }
        if (status == ERROR_SUCCESS) {
            status = WriteOs(machine);
        }
        if (status == ERROR_SUCCESS) {
            status = WriteDwordAt(kOemCameraKey, L"PrivacyMode", machine.oem_privacy_mode);
        }
        if (status == ERROR_SUCCESS) {
            status =
                WriteDwordAt(kDisplayEnumKey, L"PrivacyShutter", machine.display_privacy_shutter);
        }
        if (status == ERROR_SUCCESS) {
            status =
                WriteDwordAt(kCameraEnumKey, L"PrivacyShutter", machine.camera_privacy_shutter);
        }
        if (status == ERROR_SUCCESS) {
            status = transaction.Commit();
        }
        return status;
    } catch (...) {
        // The function is noexcept, so an exception that got past this point would end the
        // process. Whatever was thrown is reported as lack of memory.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS ApplyMachine(const MachineProfile& machine, const std::string& folder) noexcept {
    try {
        // The directory must be chosen before WriteMachine opens its transaction, since the writes
        // are meant for that folder. If choosing it throws, nothing is written. The setting is not
        // put back afterwards.
        hvx::SetRegistryDirectory(folder);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return WriteMachine(machine);
}

}  // namespace hvx::sim
