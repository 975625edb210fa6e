/*
 * Opens, or creates, the per-user registry keys that hold a camera's saved property values, and
 * reads and writes values in them. InitSoftwareKey upper-cases the device path, has
 * DeriveSaveKeyNames cut two pairs of key names out of it, and walks two parallel chains of keys:
 * one for the device itself, which must succeed, and one for a sibling whose names differ in their
 * final digit, which may fail. The read and write functions work on a key handle and a value name
 * and do nothing when either is null. SavedPropertyName supplies such names from fixed tables
 * indexed by property id.
 */
#include "settings/registrystore.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "diag/dmfttrace.h"

namespace {

using dmft::kTraceFlagInfo;
using dmft::kTraceLevelInfo;

using SavedName = WCHAR[kSavedPropertyNameChars];

// The position in the table is the property id: id 3 gives CAMERA_ZOOM and id 30 gives
// NS_CAMERA_LED. Inserting or removing an entry shifts the ids behind it, and values already
// stored would then be looked up under another property's name.
constexpr SavedName kCameraControlNames[kCameraControlSlots] = {
    L"CAMERA_PAN",
    L"CAMERA_TILT",
    L"CAMERA_ROOL",
    L"CAMERA_ZOOM",
    L"CAMERA_EXPOSURE",
    L"CAMERA_IRIS",
    L"CAMERA_FOCUS",
    L"CAMERA_SCANMODE",
    L"CAMERA_PRIVACY",
    L"CAMERA_PANTILT",
    L"CAMERA_PAN_RELATIVE",
    L"CAMERA_TILT_RELATIVE",
    L"CAMERA_ROLL_RELATIVE",
    L"CAMERA_ZOOM_RELATIVE",
    L"CAMERA_EXPOSURE_RELATIVE",
    L"CAMERA_IRIS_RELATIVE",
    L"CAMERA_FOCUS_RELATIVE",
    L"CAMERA_PANTILT_RELATIVE",
    L"CAMERA_FOCAL_LENGTH",
    L"CAMERA_AUTO_EXPOSURE_PRIORITY",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"NS_CAMERA_LED",
    L"NS_CAMERA_DENOISE",
};

// Indexed by property id like the table above: id 13 gives PROC_POWERLINE, id 20 PROC_VLX_WB. The
// unnamed entries between them keep the later names at their ids and must stay.
constexpr SavedName kVideoProcAmpNames[kVideoProcAmpSlots] = {
    L"PROC_BRIGHTNESS",
    L"PROC_CONTRAST",
    L"PROC_HUE",
    L"PROC_SATURATION",
    L"PROC_SHARPNESS",
    L"PROC_GAMMA",
    L"PROC_COLORENABLE",
    L"PROC_WHITEBALANCE",
    L"PROC_BACKLIGHT",
    L"PROC_GAIN",
    L"PROC_MULTIPLIER",
    L"PROC_MULTIPLIER_LIMIT",
    L"PROC_COMPONENT",
    L"PROC_POWERLINE",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"PROC_VLX_WB",
    L"PROC_VLX_OD",
    L"NS_PROC_EFFECT",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
    L"",
};

// Four names to a row, so the id is 4 * row + column, both counted from 0: EXT_TORCHMODE, the
// first of the third row, is id 8. The assertion below ties the last entry to the id of the
// platform header.
constexpr SavedName kExtendedControlNames[kExtendedControlSlots] = {
    L"EXT_PHOTOMODE",  L"EXT_PHOTOFPS",      L"EXT_MAXFRAMERATE",  L"EXT_TRIGGER",
    L"EXT_WARMSTART",  L"EXT_MVP",           L"EXT_THUMB",         L"EXT_SCENMODE",
    L"EXT_TORCHMODE",  L"EXT_FLASHMODE",     L"EXT_OPHINT",        L"EXT_WB",
    L"EXT_EXPOSURE",   L"EXT_FOCUSMODE",     L"EXT_ISO",           L"EXT_FIELDOFVIEW",
    L"EXT_EVCOM",      L"EXT_ANGLEOFFSET",   L"EXT_METADATA",      L"EXT_FOCUSPRIORITY",
    L"EXT_FOCUSSTATE", L"EXT_ANGLEOFFSET",   L"EXT_ROICONFIGCAPS", L"EXT_PHOTOCONFIRMATION",
    L"EXT_ZOOM",       L"EXT_MCC",           L"EXT_ISOASV",        L"EXT_VIDEOSTABILIZATION",
    L"EXT_VFR",        L"EXT_FACEDETECTION", L"EXT_VIDEOHDR",      L"EXT_HISTOGRAM",
    L"EXT_OIS",        L"EXT_ADVANCEDPHOTO", L"EXT_PROFILE",       L"EXT_FACEAUTHMODE",
};
static_assert(KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE == 35,
              "the face-authentication mode is the last extended slot");

// A key handle closed at the end of its scope unless released to the caller.
class ScopedKey {
  public:
    ScopedKey() noexcept = default;
    ~ScopedKey() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    // Two owners of one handle would close it twice, so copying is ruled out.
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    HKEY get() const noexcept { return m_key; }
    // Gives direct access to the stored handle and does not close one already held, so an object
    // is to be filled once only.
    HKEY* put() noexcept { return &m_key; }
    HKEY release() noexcept {
        HKEY key = m_key;
        m_key = nullptr;
        return key;
    }

  private:
    HKEY m_key = nullptr;
};

// The keys of the chain, each with its own pair of messages.
enum class KeyStep {
    kHalvex,
    kDmft,
    kVidPid,
    kVidPid2,
    kInstanceId,
    kInstanceId2,
    kParameters,
    kParameters2,
    kSaveProperty,
    kSaveProperty2,
};

// There is no default case: a step added to KeyStep logs nothing until it gets a case here and in
// LogCreateFailed.
void LogCreating(KeyStep step) noexcept {
    switch (step) {
        case KeyStep::kHalvex:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key SOFTWARE\\Halvex \n");
            break;
        case KeyStep::kDmft:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key SOFTWARE\\Halvex\\DMFT \n");
            break;
        case KeyStep::kVidPid:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key VIDPID \n");
            break;
        case KeyStep::kVidPid2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key VIDPID2 \n");
            break;
        case KeyStep::kInstanceId:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key InstanceID \n");
            break;
        case KeyStep::kInstanceId2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create key InstanceID2 \n");
            break;
        case KeyStep::kParameters:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create Parameters \n");
            break;
        case KeyStep::kParameters2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create Parameters2 \n");
            break;
        case KeyStep::kSaveProperty:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create SaveProperty \n");
            break;
        case KeyStep::kSaveProperty2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "create SaveProperty2 \n");
            break;
    }
}

void LogCreateFailed(KeyStep step, LONG error) noexcept {
    switch (step) {
        case KeyStep::kHalvex:
        case KeyStep::kDmft:
            // The first two steps share this text; the message LogCreating wrote just before tells
            // which of them failed.
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create key SOFTWARE\\Halvex failed ,error code is %d  \n", error);
            break;
        case KeyStep::kVidPid:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create key VIDPID failed ,error code is %d  \n", error);
            break;
        case KeyStep::kVidPid2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create key VIDPID2 failed ,error code is %d  \n", error);
            break;
        case KeyStep::kInstanceId:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create key InstanceID failed ,error code is %d  \n", error);
            break;
        case KeyStep::kInstanceId2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create key InstanceID2 failed ,error code is %d  \n", error);
            break;
        case KeyStep::kParameters:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create Parameters failed ,error code is %d  \n", error);
            break;
        case KeyStep::kParameters2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create Parameters2 failed ,error code is %d  \n", error);
            break;
        case KeyStep::kSaveProperty:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create SaveProperty failed ,error code is %d  \n", error);
            break;
        case KeyStep::kSaveProperty2:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "create SaveProperty2 failed ,error code is %d  \n", error);
            break;
    }
}

// Opens `name` under `parent`, or creates it when the open fails. Null when both fail
// (always so under a null parent).
HKEY OpenOrCreateKey(HKEY parent, const WCHAR* name, KeyStep step) noexcept {
    HKEY key = nullptr;
    // Creating would also open an existing key. Opening first keeps the "create" message for the
    // times when the key could not simply be opened. Any failure of the open leads on to the
    // create, not just a missing key.
    if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        return key;
    }
    key = nullptr;
    LogCreating(step);
    // Non-volatile, so the key and the values under it outlast a restart. The call also creates
    // missing keys in the middle of a path, which is why one call is enough for SOFTWARE\Halvex.
    const LONG error = RegCreateKeyExW(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) {
        LogCreateFailed(step, error);
        return nullptr;
    }
    return key;
}

// The messages name InitSoftwareKey, the caller. It reports kNoVid from its own check; the other
// errors come from DeriveSaveKeyNames.
void LogPathError(SaveKeyPathError error) noexcept {
    switch (error) {
        case SaveKeyPathError::kNone:
            break;
        case SaveKeyPathError::kNoVid:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> InitSoftwareKey: no VID_ in the device path, no key opened\n");
            break;
        case SaveKeyPathError::kTooFewSeparators:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> InitSoftwareKey: fewer than three '#' in the device path, no key "
                       "opened\n");
            break;
        case SaveKeyPathError::kEmptyInstance:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> InitSoftwareKey: empty instance id, no key opened\n");
            break;
        case SaveKeyPathError::kLongInstance:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> InitSoftwareKey: instance id longer than %d characters, no key "
                       "opened\n",
                       static_cast<int>(kInstanceIdMaxChars));
            break;
        case SaveKeyPathError::kBackslash:
            DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo,
                       "<DMFT> InitSoftwareKey: backslash in a key name, no key opened\n");
            break;
    }
}

// The comparison is case-sensitive, so the path must be upper-cased first. The match may lie
// anywhere in the path.
bool ContainsVid(const WCHAR* path, size_t length) noexcept {
    static constexpr WCHAR kVid[] = L"VID_";
    // Written as i + 4 <= length because length - 4 would wrap for a path shorter than four
    // characters. With length 3 the loop does not run at all.
    for (size_t i = 0; i + 4 <= length; ++i) {
        if (std::wmemcmp(path + i, kVid, 4) == 0) {
            return true;
        }
    }
    return false;
}

// Index of the next '#' at or after `from`, or `length` when there is none.
size_t NextSeparator(const WCHAR* path, size_t length, size_t from) noexcept {
    while (from < length && path[from] != L'#') {
        ++from;
    }
    // A result equal to `length` can be passed on as a "not found" mark; a search starting there
    // returns it unchanged.
    return from;
}

// Characters before the terminator, at most `limit`: never reads past either.
size_t BoundedLength(const WCHAR* text, size_t limit) noexcept {
    size_t length = 0;
    while (length < limit && text[length] != L'\0') {
        ++length;
    }
    return length;
}

// Size cannot tell text from a number: the string "1" with its terminator takes four bytes,
// exactly as a DWORD does. The type has to decide.
bool IsTextType(DWORD type) noexcept {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
}

// The registry reads a backslash as a separator between keys, so a name containing one would open
// or create nested keys where the chain expects a single one.
bool HasBackslash(const WCHAR* text, size_t count) noexcept {
    return std::wmemchr(text, L'\\', count) != nullptr;
}

}  // namespace

// Splits the path at its first three '#'. For USB#VID_1234&PID_5678&MI_00#6&ABC&0&0000#{...} the
// names are VID_1234&PID_5678&MI_00 and 6&ABC&0&0000, and the sibling's are the same with MI_02
// and 0002 at their ends. The names are filled only when the result is kNone.
SaveKeyPathError DeriveSaveKeyNames(const WCHAR* path, size_t length,
                                    SaveKeyNames* names) noexcept {
    // The copies below write no terminators; the zeros set here end the strings. They also leave
    // all four names empty on every error return.
    std::memset(names, 0, sizeof(*names));
    if (path == nullptr) {
        return SaveKeyPathError::kTooFewSeparators;
    }
    length = BoundedLength(path, length);
    const size_t first = NextSeparator(path, length, 0);
    // A missing '#' turns this position and the next into `length`, so the one test of `third`
    // covers all three. For "AB#CD" the positions are 2, 5 and 5 with length 5, which is too few.
    const size_t second = first < length ? NextSeparator(path, length, first + 1) : length;
    const size_t third = second < length ? NextSeparator(path, length, second + 1) : length;
    if (third >= length) {
        return SaveKeyPathError::kTooFewSeparators;
    }
    // Up to 23 characters, across the second '#' when the first part is shorter (a camera
    // with a single interface has no "&MI_nn"): the store's key names have always been
    // these, and stored values live under them.
    const WCHAR* vidPid = path + first + 1;
    // The limit is the end of the path, not the second '#'. The subtraction cannot wrap, since
    // first < third < length at this point.
    const size_t vidPidChars = std::min(kVidPidChars, length - first - 1);
    const WCHAR* instance = path + second + 1;
    const size_t instanceChars = third - second - 1;
    // Two neighbouring '#' give zero characters. That has to return here, because the last
    // character is read further down at instanceChars - 1, which would wrap.
    if (instanceChars == 0) {
        return SaveKeyPathError::kEmptyInstance;
    }
    if (instanceChars > kInstanceIdMaxChars) {
        return SaveKeyPathError::kLongInstance;
    }
    // Tested over the exact ranges that are copied, so a VidPid running past the second '#' is
    // covered too.
    if (HasBackslash(vidPid, vidPidChars) || HasBackslash(instance, instanceChars)) {
        return SaveKeyPathError::kBackslash;
    }

    std::wmemcpy(names->vidPid, vidPid, vidPidChars);
    std::wmemcpy(names->instanceId, instance, instanceChars);
    std::wmemcpy(names->vidPid2, vidPid, vidPidChars);
    std::wmemcpy(names->instanceId2, instance, instanceChars);
    // MI_00 ending in 0 pairs with MI_02 ending in 2; anything else pairs with the 0s. A
    // VidPid cut short by the path's end has no interface digit to replace.
    const WCHAR sibling = instance[instanceChars - 1] == L'0' ? L'2' : L'0';
    if (vidPidChars > kVidPidInterfaceDigit) {
        names->vidPid2[kVidPidInterfaceDigit] = sibling;
    }
    // The last character of the instance id alone picks the digit for both sibling names, which
    // keeps the two in step. The id is not empty here, so there is always one to replace.
    names->instanceId2[instanceChars - 1] = sibling;
    return SaveKeyPathError::kNone;
}

// Returns true once the device's own save key is open. `devicePath` is changed in place and must
// be writable. The two handles come back without an owner, so closing them is up to the caller.
bool InitSoftwareKey(WCHAR* devicePath, HKEY* saveKey, HKEY* siblingSaveKey) noexcept {
    DMFT_TRACE_FUNCTION("InitSoftwareKey");
    if (saveKey == nullptr || siblingSaveKey == nullptr) {
        return false;
    }
    *saveKey = nullptr;
    *siblingSaveKey = nullptr;
    // Both outputs are null by now, so this and every later failure return leaves the caller with
    // null handles, not with old values.
    if (devicePath == nullptr) {
        return false;
    }
    // A path without a terminator within kDevicePathChars counts as exactly that long; nothing
    // beyond is read or changed.
    const size_t length = BoundedLength(devicePath, kDevicePathChars);
    // The copy is made only if the message will be shown, and before the upper-casing, so the
    // trace has the path as it was received. It is needed because the path may lack a terminator;
    // one that fills the whole limit loses its last character in the trace to make room for it.
    if (dmft::TraceEnabled(kTraceLevelInfo, kTraceFlagInfo)) {
        WCHAR shown[kDevicePathChars] = {};
        std::wmemcpy(shown, devicePath, length < kDevicePathChars ? length : kDevicePathChars - 1);
        DMFT_TRACE_W(kTraceLevelInfo, kTraceFlagInfo, L"<DMFT> dev_path=%s\n", shown);
    }
    // Has to come before ContainsVid, which knows only the upper-case "VID_", and before the names
    // are cut out. Only a to z are changed, independent of the locale; digits and separators stay.
    for (size_t i = 0; i < length; ++i) {
        if (devicePath[i] >= L'a' && devicePath[i] <= L'z') {
            devicePath[i] = static_cast<WCHAR>(devicePath[i] - L'a' + L'A');
        }
    }
    if (!ContainsVid(devicePath, length)) {
        LogPathError(SaveKeyPathError::kNoVid);
        return false;
    }
    SaveKeyNames names;
    const SaveKeyPathError error = DeriveSaveKeyNames(devicePath, length, &names);
    if (error != SaveKeyPathError::kNone) {
        LogPathError(error);
        return false;
    }
    DMFT_TRACE_W(kTraceLevelInfo, kTraceFlagInfo, L"wszVIDPID  = %s  \n", names.vidPid);
    DMFT_TRACE_W(kTraceLevelInfo, kTraceFlagInfo, L"wszVIDPID2 = %s  \n", names.vidPid2);

    // Closed on every return, and in reverse order of declaration, so a key goes before its
    // parent. The save keys are handed out after their parents close: an open registry handle does
    // not depend on the handle it was opened through.
    ScopedKey halvex, dmftKey, vidPid, vidPid2, instance, instance2, parameters, parameters2;
    *halvex.put() = OpenOrCreateKey(HKEY_CURRENT_USER, L"SOFTWARE\\Halvex", KeyStep::kHalvex);
    if (halvex.get() == nullptr) {
        return false;
    }
    *dmftKey.put() = OpenOrCreateKey(halvex.get(), L"DMFT", KeyStep::kDmft);
    if (dmftKey.get() == nullptr) {
        return false;
    }
    *vidPid.put() = OpenOrCreateKey(dmftKey.get(), names.vidPid, KeyStep::kVidPid);
    // Each key of the device's own chain is tested like this, since the next one can only be
    // opened beneath it. Keys created up to a failure stay in the registry and are found again by
    // the next call.
    if (vidPid.get() == nullptr) {
        return false;
    }
    *vidPid2.put() = OpenOrCreateKey(dmftKey.get(), names.vidPid2, KeyStep::kVidPid2);
    *instance.put() = OpenOrCreateKey(vidPid.get(), names.instanceId, KeyStep::kInstanceId);
    if (instance.get() == nullptr) {
        return false;
    }
    *instance2.put() = OpenOrCreateKey(vidPid2.get(), names.instanceId2, KeyStep::kInstanceId2);
    *parameters.put() = OpenOrCreateKey(instance.get(), L"Device Parameters", KeyStep::kParameters);
    if (parameters.get() == nullptr) {
        return false;
    }
    *parameters2.put() =
        OpenOrCreateKey(instance2.get(), L"Device Parameters", KeyStep::kParameters2);
    *saveKey = OpenOrCreateKey(parameters.get(), L"HvxSaveProperty", KeyStep::kSaveProperty);
    if (*saveKey == nullptr) {
        return false;
    }
    *siblingSaveKey =
        OpenOrCreateKey(parameters2.get(), L"HvxSaveProperty", KeyStep::kSaveProperty2);
    // True even when *siblingSaveKey is null. The sibling's chain is not tested on the way: a null
    // key serves as the next parent, OpenOrCreateKey answers null for it, and so the failure runs
    // down to the output. Callers must allow for a missing sibling key.
    return true;
}

// Returns 1 and sets *value on success. On 0 *value is untouched, so a default placed there
// beforehand survives.
BOOL ReadRegistryWord(HKEY key, LPCWSTR name, DWORD* value) noexcept {
    if (key == nullptr || name == nullptr || value == nullptr) {
        return 0;
    }
    BYTE data[sizeof(DWORD)] = {};
    DWORD type = REG_NONE;
    // Tells the query how much room there is. A longer value, such as the eight bytes
    // WriterRegistryQWord stores, fails with ERROR_MORE_DATA and is reported as not read.
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) {
        return 0;
    }
    // The stored type is otherwise ignored: OEM installers write numbers as 4-byte
    // REG_BINARY too. Text alone would be read as a number it never was (a "1" as 0x31).
    if (IsTextType(type) || size == 0) {
        // A value without data is refused as well; it would otherwise pass for a stored 0.
        return 0;
    }
    // Built from the bytes actually returned, lowest first, so shorter values work too: the two
    // bytes 34 12 give 0x1234. The cast comes before the shift because a byte of 0x80 or more
    // moved up by 24 bits would not fit a signed int.
    DWORD word = 0;
    for (DWORD i = 0; i < size; ++i) {
        word |= static_cast<DWORD>(data[i]) << (8 * i);
    }
    *value = word;
    DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "ReadRegistryWord %ls: %d\n", name, word);
    return 1;
}

// Has no result: a failed write shows up only in the trace, and a caller that must know has to
// read the value back.
void WriterRegistryWord(HKEY key, LPCWSTR name, DWORD value) noexcept {
    if (key == nullptr || name == nullptr) {
        return;
    }
    // Stores the DWORD's four bytes as they lie in memory, lowest first on Windows: 0x1234 becomes
    // 34 12 00 00, the order in which ReadRegistryWord puts them together again.
    const LONG error = RegSetValueExW(key, name, 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&value), sizeof(value));
    if (error == ERROR_SUCCESS) {
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "WriterRegistryWord %ls: %d\n", name, value);
    } else {
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "WriterRegistryWord %ls Fail, Error:%d\n", name,
                   error);
    }
}

// Follows WriterRegistryWord, with eight bytes and type REG_QWORD. Writing under a name that held
// a DWORD replaces both its type and its size, after which ReadRegistryWord no longer accepts it.
void WriterRegistryQWord(HKEY key, LPCWSTR name, ULONGLONG value) noexcept {
    if (key == nullptr || name == nullptr) {
        return;
    }
    const LONG error = RegSetValueExW(key, name, 0, REG_QWORD,
                                      reinterpret_cast<const BYTE*>(&value), sizeof(value));
    if (error == ERROR_SUCCESS) {
        // The message shows the value as %d: its low 32 bits, passed as such.
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "WriterRegistryQWord %ls: %d\n", name,
                   static_cast<LONG>(value));
    } else {
        DMFT_TRACE(kTraceLevelInfo, kTraceFlagInfo, "WriterRegistryQWord %ls Fail, Error:%d\n",
                   name, error);
    }
}

// Gives the registry value name for a property, or null if it has none. The pointer leads into a
// constant table, so it stays valid and must not be freed. A null result can go straight to the
// read and write functions, which then do nothing.
const WCHAR* SavedPropertyName(REFGUID set, ULONG id) noexcept {
    const SavedName* table = nullptr;
    size_t slots = 0;
    // An id has a meaning only within its set: id 0 is CAMERA_PAN here, PROC_BRIGHTNESS in the
    // next set and EXT_PHOTOMODE in the third. An unknown set leaves `table` null.
    if (IsEqualGUID(set, PROPSETID_VIDCAP_CAMERACONTROL)) {
        table = kCameraControlNames;
        slots = kCameraControlSlots;
    } else if (IsEqualGUID(set, PROPSETID_VIDCAP_VIDEOPROCAMP)) {
        table = kVideoProcAmpNames;
        slots = kVideoProcAmpSlots;
    } else if (IsEqualGUID(set, KSPROPERTYSETID_ExtendedCameraControl)) {
        table = kExtendedControlNames;
        slots = kExtendedControlSlots;
    }
    // The order of the tests matters: the table and the range of `id` are checked before table[id]
    // is read. An id whose entry holds no name gets the same answer as one beyond the table.
    if (table == nullptr || id >= slots || table[id][0] == L'\0') {
        return nullptr;
    }
    return table[id];
}
