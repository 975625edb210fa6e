#include "vendor/QvDMFTIL.h"

#include <cstring>

#include "diag/multipinmftutils.h"
#include "transform/autolock.h"

CQvDMFTIL::CQvDMFTIL() noexcept {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::CQvDMFTIL");
    m_dwVID = 0;
    m_dwPID = 0;
    m_wFirmwareRevision = 0;
    m_wFirmwareRevision2 = 0;
    m_dwICVid = 0;
    m_dwICPid = 0;
    m_pController = nullptr;
    m_pVendorXu = nullptr;
    m_pExtendedXu = nullptr;
    m_pAcerXu = nullptr;
    m_hSaveKey = nullptr;
    m_hSiblingSaveKey = nullptr;
    m_qwSubscriberClass = 0;

    // Shared by every transform that opens the name, in any process.
    m_hExtUnitMutex = CreateMutexW(nullptr, FALSE, kExtUnitMutexName);

    m_dwTspMode = 0;
    m_bEcpSupported = FALSE;
    m_bEcpSupported2 = FALSE;
    m_bPrivacyShutterPresent = FALSE;
    m_dwPrivacyShutterValue = 0;
    m_bPrivacyCapableDevice = FALSE;

    TraceWindowsVersion();
    std::memset(m_settingsBlock, 0, sizeof(m_settingsBlock));
}

CQvDMFTIL::~CQvDMFTIL() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::~CQvDMFTIL");
    m_spSourceMft = nullptr;
    m_pwszDevicePath.reset();
    if (m_hSaveKey != nullptr) {
        RegCloseKey(m_hSaveKey);
        m_hSaveKey = nullptr;
    }
    if (m_hSiblingSaveKey != nullptr) {
        RegCloseKey(m_hSiblingSaveKey);
        m_hSiblingSaveKey = nullptr;
    }
    if (m_hExtUnitMutex != nullptr) {
        CloseHandle(m_hExtUnitMutex);
        m_hExtUnitMutex = nullptr;
    }
}

void CQvDMFTIL::TraceWindowsVersion() noexcept {
    if (!dmft::TraceEnabled(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo)) {
        return;  // the version is read only to be traced
    }
    OSVERSIONINFOEXW extended = {};
    extended.dwOSVersionInfoSize = sizeof(extended);
    OSVERSIONINFOW* version = reinterpret_cast<OSVERSIONINFOW*>(&extended);
    if (!GetVersionExW(version)) {
        *version = {};
        version->dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(version)) {
            return;
        }
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "Current windows version is %d.%d.%d.%d.\n", version->dwMajorVersion,
               version->dwMinorVersion, version->dwBuildNumber, version->dwPlatformId);
}

HRESULT CQvDMFTIL::InitializeTransform(IMFAttributes*) {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::InitializeTransform");
    // Arrives with the vendor initialisation.
    return E_NOTIMPL;
}

void CQvDMFTIL::ParseVidPid(const WCHAR*, WORD*, WORD*) {}

HRESULT CQvDMFTIL::GetFWInfo_VendorCmd() {
    return E_NOTIMPL;
}
