// The per-device store in the current user's registry: the two HvxSaveProperty keys of a
// camera interface and of its sibling interface, typed value helpers, and the table of
// saved-property value names.
//
//   HKEY own = nullptr, sibling = nullptr;
//   InitSoftwareKey(devicePath, &own, &sibling);    // upper-cases devicePath in place
//   DWORD mode = 2;                                  // the default stays on any failure
//   ReadRegistryWord(own, L"PrivacyMode", &mode);
//   WriterRegistryQWord(sibling, L"EXT_FACEAUTHMODE", 1);
//   RegCloseKey(own); RegCloseKey(sibling);          // when set
//
// The key of an interface, under HKEY_CURRENT_USER:
//   SOFTWARE\Halvex\DMFT\<VidPid>\<InstanceId>\Device Parameters\HvxSaveProperty
// None of these operations returns a status: failures are only logged and callers fall
// back to their defaults.
#pragma once

#include <windows.h>

// Characters of a device path buffer, terminator included.
inline constexpr size_t kDevicePathChars = 260;
// Characters of the VidPid part ("VID_vvvv&PID_pppp&MI_nn") and of its interface digit.
inline constexpr size_t kVidPidChars = 23;
inline constexpr size_t kVidPidInterfaceDigit = 22;
// Longest instance id taken from a path.
inline constexpr size_t kInstanceIdMaxChars = 259;

// The registry names derived from a device path.
struct SaveKeyNames {
    WCHAR vidPid[kVidPidChars + 1];
    WCHAR vidPid2[kVidPidChars + 1];
    WCHAR instanceId[kInstanceIdMaxChars + 1];
    WCHAR instanceId2[kInstanceIdMaxChars + 1];
};

// Why a device path yields no key names.
enum class SaveKeyPathError {
    kNone,
    kNoVid,             // no "VID_" in the path
    kTooFewSeparators,  // fewer than three '#'
    kEmptyInstance,     // nothing between the second and third '#'
    kLongInstance,      // more than 259 characters there
    kBackslash,         // a backslash in a name would create keys elsewhere
};

// Derives the key names from `path` (already upper case), reading at most `length`
// characters and nothing past a terminator. VidPid is the (up to) 23 characters after the
// first '#', whatever they hold (a path without "&MI_nn" gives "VID_vvvv&PID_pppp#" and the
// start of the instance), InstanceId the characters between the second and third '#'; the
// sibling names replace VidPid's character 22 (when it has one) and InstanceId's last
// character by '2' when that last character is '0', else by '0'. Names are non-empty and
// free of backslashes.
SaveKeyPathError DeriveSaveKeyNames(const WCHAR* path, size_t length, SaveKeyNames* names) noexcept;

// Opens (creating when absent) the own and sibling HvxSaveProperty keys of the device
// interface `devicePath` (a terminated string in a buffer of at most 260 characters; read
// no further) with KEY_ALL_ACCESS. Upper-cases the path in place (a to z). Returns true
// when the own key was opened into `*saveKey`; the sibling key may still be null. A path
// without "VID_", or one that yields no key names (see SaveKeyPathError), opens nothing,
// logs why and returns false. Intermediate keys are closed again.
bool InitSoftwareKey(WCHAR* devicePath, HKEY* saveKey, HKEY* siblingSaveKey) noexcept;

// Reads the value `name` of `key` as a little-endian number of 1 to 4 bytes, whatever its
// type (REG_DWORD, REG_BINARY, ...), zero-extended: returns 1 and stores it in `*value`;
// returns 0 and leaves `*value` as it was for a null key, name or output, a missing value,
// a text value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_LINK), an empty one or one of
// more than 4 bytes.
BOOL ReadRegistryWord(HKEY key, LPCWSTR name, DWORD* value) noexcept;

// Writes `value` as a 4-byte REG_DWORD; nothing (and no log) for a null key or name.
void WriterRegistryWord(HKEY key, LPCWSTR name, DWORD value) noexcept;

// Writes `value` as an 8-byte REG_QWORD; nothing (and no log) for a null key or name.
void WriterRegistryQWord(HKEY key, LPCWSTR name, ULONGLONG value) noexcept;

// The saved-property value names: one slot of 50 characters per kernel-streaming property
// id of PROPSETID_VIDCAP_CAMERACONTROL (32), PROPSETID_VIDCAP_VIDEOPROCAMP (32) and
// KSPROPERTYSETID_ExtendedCameraControl (36); empty slots hold an empty name.
inline constexpr size_t kSavedPropertyNameChars = 50;
inline constexpr size_t kCameraControlSlots = 32;
inline constexpr size_t kVideoProcAmpSlots = 32;
inline constexpr size_t kExtendedControlSlots = 36;

// The value name for property `id` of `set`, or null when the set is none of the three,
// the id is past its table or the slot is empty.
const WCHAR* SavedPropertyName(REFGUID set, ULONG id) noexcept;
