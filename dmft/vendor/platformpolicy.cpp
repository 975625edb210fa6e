// Platform and OEM policy of the vendor transform: the HLK probes, the BIOS read, the TSP
// mode, the subscriber class and the privacy values.
#include <cwctype>
#include <new>

#include "controller/basecontroller.h"
#include "diag/autolock.h"
#include "diag/multipinmftutils.h"
#include "settings/registrystore.h"
#include "vendor/QvDMFTIL.h"
#include "vendor/policytables.h"
#include "vendor/subscribers.h"
#include "xu/extunit.h"

namespace {

// Characters of each BIOS string buffer, terminator included (520 bytes).
constexpr size_t kBiosStringChars = 260;

// Builds up to this one run without the platform privacy feature.
constexpr DWORD kLastBuildWithoutPrivacy = 16299;

// The one camera whose privacy feature is on whatever the BIOS says.
constexpr WORD kEcpDeviceVid = 0x174F;
constexpr WORD kEcpDevicePid = 0x1814;

// Control of the extended unit that takes the TSP mode, and of the Acer unit that takes
// the shutter value.
constexpr ULONG kTspModeControl = 25;
constexpr ULONG kAcerShutterControl = 2;

constexpr WCHAR kBiosKey[] = L"HARDWARE\\DESCRIPTION\\SYSTEM\\BIOS";
constexpr WCHAR kOemCameraKey[] = L"SOFTWARE\\FCCL\\CameraModuleSetting";
constexpr WCHAR kDisplayEnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\DISPLAY";
constexpr WCHAR kCameraEnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\Camera";

// The OEM "PrivacyMode" values that select modes 5 and 6.
struct OemModeRow {
    DWORD setting;
    DWORD tspMode;
};
constexpr OemModeRow kOemModes[] = {{3, 5}, {4, 6}};

// Modes the camera knows under another number.
struct ModeAlias {
    DWORD mode;
    DWORD written;
};
constexpr ModeAlias kWrittenModes[] = {{5, 3}, {6, 4}};

// A search handle closed on every exit.
class FindHandle {
  public:
    explicit FindHandle(HANDLE handle) noexcept : m_handle(handle) {}
    ~FindHandle() {
        if (valid()) {
            FindClose(m_handle);
        }
    }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    bool valid() const noexcept { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return m_handle; }

  private:
    HANDLE m_handle;
};

// A machine key opened for reading, closed on every exit; null when it did not open.
class ReadKey {
  public:
    explicit ReadKey(const WCHAR* path) noexcept {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &m_key) != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~ReadKey() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    HKEY get() const noexcept { return m_key; }

  private:
    HKEY m_key = nullptr;
};

bool IsDotEntry(const WCHAR* name) noexcept {
    return (name[0] == L'.' && name[1] == L'\0') ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Logs every entry of `pattern` but "." and ".."; `folder` names it when nothing is there.
void ListJobFolder(const WCHAR* pattern, const WCHAR* folder) noexcept {
    WIN32_FIND_DATAW entry = {};
    FindHandle search(FindFirstFileW(pattern, &entry));
    if (!search.valid()) {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "Path not found: [%ws]\n", folder);
        return;
    }
    do {
        if (IsDotEntry(entry.cFileName)) {
            continue;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "Find Directory: %ws\n",
                       entry.cFileName);
        } else {
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "Find File: %ws\n",
                       entry.cFileName);
        }
    } while (FindNextFileW(search.get(), &entry));
}

// Reads the string value `name` of `key` into `buffer` (kBiosStringChars characters),
// always terminated; a failed read leaves it empty.
void ReadBiosString(HKEY key, const WCHAR* name, WCHAR* buffer) noexcept {
    DWORD type = 0;
    DWORD bytes = kBiosStringChars * sizeof(WCHAR);
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (status != ERROR_SUCCESS) {
        buffer[0] = L'\0';
        DMFT_TRACE_W(dmft::kTraceLevelError, dmft::kTraceFlagError,
                     L"<DMFT> Read BIOS value %s fail, error %d\n", name, static_cast<int>(status));
        return;
    }
    // The value need not end with a terminator; the last character is kept for one.
    size_t chars = bytes / sizeof(WCHAR);
    if (chars > kBiosStringChars - 1) {
        chars = kBiosStringChars - 1;
    }
    buffer[chars] = L'\0';
}

void UpperCase(WCHAR* text) noexcept {
    for (; *text != L'\0'; ++text) {
        *text = static_cast<WCHAR>(std::towupper(*text));
    }
}

DWORD ValidatePrivacyMode(BOOL found, DWORD stored) noexcept {
    if (!found) {
        return 2;
    }
    return (stored >= 1 && stored <= 3) ? stored : 0;
}

// The OS build, or 0 when it cannot be read.
DWORD OsBuildNumber() noexcept {
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
        return 0;
    }
    return version.dwBuildNumber;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Diagnostic probes

void CQvDMFTIL::CheckHLKRunning() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::CheckHLKRunning");
    ListJobFolder(L"C:\\HLK\\JobsWorkingDir\\JobRuns\\*.*", L"C:\\HLK\\JobsWorkingDir\\JobRuns");
}

void CQvDMFTIL::CheckARMHLKRunning() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::CheckARMHLKRunning");
    ListJobFolder(L"C:\\Data\\Test\\Bin\\WTT\\JobsWorkingDir\\JobRuns\\*.*",
                  L"C:\\Data\\Test\\Bin\\WTT\\JobsWorkingDir\\JobRuns");
}

// ---------------------------------------------------------------------------------------
// Platform policy

void CQvDMFTIL::EvaluateBiosPolicy() {
    WCHAR vendor[kBiosStringChars] = {};
    WCHAR version[kBiosStringChars] = {};
    ReadKey bios(kBiosKey);
    if (bios.get() != nullptr) {
        ReadBiosString(bios.get(), L"BIOSVendor", vendor);
        ReadBiosString(bios.get(), L"BIOSVersion", version);
    }
    EvaluatePlatformPolicy(vendor, version);
}

void CQvDMFTIL::EvaluatePlatformPolicy(WCHAR* vendor, WCHAR* version) {
    m_dwTspMode = 1;
    m_bEcpSupported = FALSE;
    m_bEcpSupported2 = FALSE;
    if (ApplyPrivacyDebugOverride()) {
        return;
    }
    if (OsBuildNumber() <= kLastBuildWithoutPrivacy) {
        return;
    }
    InitPrivacyValues();
    if (vendor != nullptr) {
        UpperCase(vendor);
    }
    if (IsUsbIdOnList(kTspModeDevices, m_dwVID, m_dwPID)) {
        m_dwTspMode = 4;
    }
    if (BiosVendorEquals(vendor, kBiosVendorLenovo)) {
        for (const BiosPrefixList& list : kLenovoBiosLists) {
            ApplyBiosList(list, version);
        }
    }
    if (BiosVendorEquals(vendor, kBiosVendorNec)) {
        ApplyBiosList(kNecBiosList, version);
    }
    if (BiosVendorEquals(vendor, kBiosVendorMedion)) {
        ApplyBiosList(kMedionBiosList, version);
    }
    ApplyOemPrivacyMode();
    DiscoverPrivacyShutter();
    PublishPrivacyStatus();
}

void CQvDMFTIL::ApplyBiosList(const BiosPrefixList& list, const WCHAR* version) {
    if (!BiosListMatches(list, version)) {
        return;
    }
    m_dwTspMode = list.tspMode;
    switch (list.ecp) {
        case EcpEffect::kNone:
            break;
        case EcpEffect::kSetEcp:
            m_bEcpSupported = TRUE;
            break;
        case EcpEffect::kSetEcp2:
            m_bEcpSupported2 = TRUE;
            break;
        case EcpEffect::kClearEcp:
            m_bEcpSupported = FALSE;
            break;
    }
}

void CQvDMFTIL::ApplyOemPrivacyMode() {
    ReadKey oem(kOemCameraKey);
    if (oem.get() == nullptr) {
        return;
    }
    DWORD setting = 1;
    ReadRegistryWord(oem.get(), L"PrivacyMode", &setting);
    for (const OemModeRow& row : kOemModes) {
        if (row.setting == setting) {
            m_dwTspMode = row.tspMode;
        }
    }
}

void CQvDMFTIL::LookupSubscriberClass(WORD vid, WORD pid) {
    m_qwSubscriberClass = FindSubscriberClass(vid, pid);
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<DMFT> vid : 0x%x pid : 0x%x ,%I64u \n", vid, pid, m_qwSubscriberClass);
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<DMFT> MAIN_SUBSCRIBER : 0x%x SUBSCRIBER_SUBCLASS : 0x%x  \n",
               MainSubscriber(m_qwSubscriberClass), SubscriberSubclass(m_qwSubscriberClass));
    CheckPrivacyCapableDevice();
}

void CQvDMFTIL::SetLenovoTSPMode() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::SetLenovoTSPMode");
    if (m_pAcerXu != nullptr) {
        (void)m_pAcerXu->SetControlValue(kAcerShutterControl, m_dwPrivacyShutterValue);
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                   "<DMFT> Set Acer PrivacySutter value %d\n",
                   static_cast<int>(m_dwPrivacyShutterValue));
        return;
    }
    // The unit is the transform's; the controller only names it.
    ExtUnitBase* unit = nullptr;
    {
        CSharedLock guard(&m_ksGuard);
        unit = m_pController != nullptr ? m_pController->ExtUnit() : nullptr;
    }
    if (unit == nullptr) {
        return;
    }
    DWORD written = m_dwTspMode;
    for (const ModeAlias& alias : kWrittenModes) {
        if (alias.mode == m_dwTspMode) {
            written = alias.written;
        }
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "<DMFT> Set TSP mode %d\n",
               static_cast<int>(written));
    (void)unit->SetControlValue(kTspModeControl, written);
}

// ---------------------------------------------------------------------------------------
// Privacy

bool CQvDMFTIL::ApplyPrivacyDebugOverride() {
    DWORD newMode = 0;
    DWORD debug = 0;
    ReadRegistryWord(m_hSaveKey, L"DebugECPNewMode", &newMode);
    ReadRegistryWord(m_hSaveKey, L"DebugECP", &debug);
    if (debug != 1 && newMode != 1) {
        return false;
    }
    WriterRegistryWord(m_hSaveKey, L"PrivacyStatus", 0);
    WriteValidatedPrivacyMode();
    if (newMode != 1) {
        WriterRegistryWord(m_hSaveKey, L"PrivacyMode", 2);
        WriterRegistryWord(m_hSaveKey, L"PrivacyState", 0);
    }
    m_bEcpSupported = TRUE;
    WriterRegistryWord(m_hSaveKey, L"PrivacyStatus", 1);
    return true;
}

void CQvDMFTIL::WriteValidatedPrivacyMode() {
    DWORD stored = 0;
    const BOOL found = ReadRegistryWord(m_hSaveKey, L"PrivacyMode", &stored);
    const DWORD mode = ValidatePrivacyMode(found, stored);
    WriterRegistryWord(m_hSaveKey, L"PrivacyMode", mode);
    WriterRegistryWord(m_hSaveKey, L"PrivacyState", mode == 3 ? 1 : 0);
}

void CQvDMFTIL::InitPrivacyValues() {
    WriterRegistryWord(m_hSaveKey, L"PrivacyStatus", 0);
    WriteValidatedPrivacyMode();
}

void CQvDMFTIL::ApplyShutterValue(DWORD value) {
    if (value == 1 || value == 2) {
        CAutoLock guard(&m_ksGuard);
        m_bPrivacyShutterPresent = TRUE;
        m_dwPrivacyShutterValue = value;
    }
}

void CQvDMFTIL::DiscoverPrivacyShutter() {
    {
        ReadKey display(kDisplayEnumKey);
        if (display.get() != nullptr) {
            DWORD value = 0;
            ReadRegistryWord(display.get(), L"PrivacyShutter", &value);
            ApplyShutterValue(value);
        }
    }
    ReadKey camera(kCameraEnumKey);
    DWORD value = 0;
    if (camera.get() != nullptr && ReadRegistryWord(camera.get(), L"PrivacyShutter", &value)) {
        // The camera's own entry replaces what the display reported.
        {
            CAutoLock guard(&m_ksGuard);
            m_bPrivacyShutterPresent = FALSE;
        }
        m_dwPrivacyShutterValue = 0;
        ApplyShutterValue(value);
    }
}

void CQvDMFTIL::PublishPrivacyStatus() {
    if (m_dwVID == kEcpDeviceVid && m_dwPID == kEcpDevicePid) {
        m_bEcpSupported = TRUE;
    }
    if (m_bEcpSupported || m_bEcpSupported2) {
        WriterRegistryWord(m_hSaveKey, L"PrivacyStatus", 1);
    }
}

void CQvDMFTIL::CheckPrivacyCapableDevice() {
    if (!IsUsbIdOnList(kPrivacyCapableDevices, m_dwVID, m_dwPID)) {
        return;
    }
    {
        CAutoLock guard(&m_ksGuard);
        m_bPrivacyCapableDevice = TRUE;
        m_dwTspMode = m_bPrivacyShutterPresent ? 3 : 1;
    }
    if (IsUsbIdOnList(kAcerExtUnitDevices, m_dwVID, m_dwPID)) {
        PrepareAcerExtUnit();
    }
}

void CQvDMFTIL::PrepareAcerExtUnit() {
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<DMFT>  Prepare to get ACER externsion control !");
    if (m_pAcerXu == nullptr) {
        HRESULT status = E_OUTOFMEMORY;
        m_pAcerXu = new (std::nothrow) ExtUnitBase(SourceKsControl().Get(), kAcerXuGuid, &status);
        if (status != S_OK) {
            // The two bytes after "ACER" are an ideographic space in code page 950.
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                       "<DMFT>  ACER\xA1@Extended is not exist  0x%08X !",
                       static_cast<unsigned>(status));
            delete m_pAcerXu;
            m_pAcerXu = nullptr;
            return;
        }
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "<DMFT> ACER\xA1@Extended is exist!");
}
