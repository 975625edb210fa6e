// Construction, destruction and initialisation of the vendor transform: the source and its
// extension units, the device path and the ids parsed from it, the registry store, the
// firmware query, the stream controller and the pins.
#include "vendor/QvDMFTIL.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "controller/basecontroller.h"
#include "diag/autolock.h"
#include "diag/multipinmftutils.h"
#include "settings/registrystore.h"
#include "xu/extunit.h"
#include "xu/vendorcmd.h"

using Microsoft::WRL::ComPtr;

namespace {

// Characters the hardware URL may fill in the path buffer, terminator included.
constexpr UINT32 kHardwareUrlChars = 256;

// Interface class GUIDs that end a camera's device path, lower case.
constexpr WCHAR kVideoCameraCategory[] = L"{e5323777-f976-4f5b-9b55-b94699c46e44}";
constexpr WCHAR kSensorCameraCategory[] = L"{24e552d7-6523-47f7-a647-d3465bf1f5ca}";

// Longest id field after "VID_" / "PID_".
constexpr size_t kIdFieldChars = 4;

// The first occurrence of `tag` (upper case, 4 characters) in `text`, ignoring case; null
// when absent.
const WCHAR* FindTagIgnoringCase(const WCHAR* text, const WCHAR* tag) noexcept {
    const size_t tagLength = std::wcslen(tag);
    for (const WCHAR* at = text; *at != L'\0'; ++at) {
        size_t matched = 0;
        while (matched < tagLength && at[matched] != L'\0' &&
               static_cast<WCHAR>(std::towupper(at[matched])) == tag[matched]) {
            ++matched;
        }
        if (matched == tagLength) {
            return at;
        }
    }
    return nullptr;
}

enum class IdParse { kOk, kNoDigits, kOutOfRange };

// Parses up to four characters at `field` as an unsigned hexadecimal number, stopping at
// the first character that is not part of it.
IdParse ParseIdField(const WCHAR* field, WORD* value) noexcept {
    WCHAR digits[kIdFieldChars + 1] = {};
    for (size_t i = 0; i < kIdFieldChars && field[i] != L'\0'; ++i) {
        digits[i] = static_cast<WCHAR>(std::towupper(field[i]));
    }
    WCHAR* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::wcstoul(digits, &end, 16);
    if (end == digits) {
        return IdParse::kNoDigits;
    }
    if (errno == ERANGE || parsed > 0xFFFF) {
        return IdParse::kOutOfRange;
    }
    *value = static_cast<WORD>(parsed);
    return IdParse::kOk;
}

void LowerCase(WCHAR* text, size_t chars) noexcept {
    for (size_t i = 0; i < chars && text[i] != L'\0'; ++i) {
        text[i] = static_cast<WCHAR>(std::towlower(text[i]));
    }
}

// Keeps the transform referenced while the pin factory works on it.
struct TransformHolder {
    ComPtr<CQvDMFTIL> transform;
};

}  // namespace

struct CQvDMFTIL::InitContext {
    ComPtr<IUnknown> sourceObject;
    ComPtr<IMFTransform> sourceTransform;
    ComPtr<IMFAttributes> sourceAttributes;
    DWORD sourceInputs = 0;
    DWORD sourceOutputs = 0;
    WCHAR path[kDevicePathChars] = {};
    HRESULT pathStatus = S_OK;
    // The symbolic link did not fit the path buffer: the store is named from what was kept.
    bool pathCut = false;
};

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
    // A plug-in's request must not reach a vendor part that is going away.
    DetachPluginConnectionPoint();
    // Shutdown destroys the controller; a transform released without it must not leak it.
    // (The base unlinks the pins.)
    delete m_pController;
    m_pController = nullptr;
    m_spSourceMft = nullptr;
    delete m_pVendorXu;
    m_pVendorXu = nullptr;
    delete m_pExtendedXu;
    m_pExtendedXu = nullptr;
    delete m_pAcerXu;
    m_pAcerXu = nullptr;
    m_pwszDevicePath.reset();
    CloseSaveKeys();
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

void CQvDMFTIL::CloseSaveKeys() noexcept {
    if (m_hSaveKey != nullptr) {
        RegCloseKey(m_hSaveKey);
        m_hSaveKey = nullptr;
    }
    if (m_hSiblingSaveKey != nullptr) {
        RegCloseKey(m_hSiblingSaveKey);
        m_hSiblingSaveKey = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// InitializeTransform

HRESULT CQvDMFTIL::InitializeTransform(IMFAttributes* pAttributes) {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::InitializeTransform");
    if (IsEventGeneratorShutdown()) {
        return ShutdownRefusal();
    }
    // A second set of pins beside the first, with the same stream ids, would leave the
    // pipeline's streams wired to pins it no longer reaches.
    if (InterlockedCompareExchange(&m_lInitState, kInitializing, kNotInitialized) !=
        kNotInitialized) {
        DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError,
                   "<DMFT> InitializeTransform: the transform is initialised already\n");
        return MF_E_INVALIDREQUEST;
    }
    // The whole run holds the transform lock: a Shutdown meanwhile (the device removed during
    // start-up) waits for it rather than destroying what it builds, and what it writes
    // reaches the other entry points under their lock. After Shutdown nothing is built.
    CAutoLock lock(&m_csLock);
    if (IsEventGeneratorShutdown()) {
        InterlockedExchange(&m_lInitState, kNotInitialized);
        return ShutdownRefusal();
    }
    DiscardFailedAttempt();
    std::unique_ptr<TransformHolder> holder(new (std::nothrow) TransformHolder);
    HRESULT hr = S_OK;
    {
        InitContext context;
        if (holder == nullptr) {
            hr = IR_LOG_NULL(E_OUTOFMEMORY);
        } else {
            holder->transform = this;
            hr = RunInitialization(pAttributes, &context);
        }
        if (FAILED(hr)) {
            DropPinsAndSource();
        }
    }  // the local references go here; the holder's reference last
    holder.reset();
    InterlockedExchange(&m_lInitState, SUCCEEDED(hr) ? kInitialized : kNotInitialized);
    return hr;
}

HRESULT CQvDMFTIL::ShutdownRefusal() noexcept {
    DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError,
               "<DMFT> InitializeTransform: the transform is shut down\n");
    return MF_E_SHUTDOWN;
}

HRESULT CQvDMFTIL::RunInitialization(IMFAttributes* pAttributes, InitContext* context) {
    IR_RETURN_HR_IF_NULL(E_INVALIDARG, pAttributes);
    IR_RETURN_IF_FAILED(AttachSource(pAttributes, context));
    CheckHLKRunning();
    CheckARMHLKRunning();
    CreateExtensionUnits();
    IR_RETURN_IF_FAILED(AttachSourceTransform(context));
    IR_RETURN_IF_FAILED(ReadDevicePath(pAttributes, context));
    IR_RETURN_IF_FAILED(CopyDevicePath(*context));
    OpenSaveKeys(context);
    (void)GetFWInfo_VendorCmd();
    EvaluateBiosPolicy();
    // Without a device path there is nothing to build the controller on: the read's
    // failure ends initialisation.
    IR_RETURN_IF_FAILED(context->pathStatus);
    TraceDeviceCategory(context);
    IR_RETURN_IF_FAILED(CreateController(*context));
    IR_RETURN_IF_FAILED(CreatePins(*context));
    LookupSubscriberClass(m_dwVID, m_dwPID);
    SetLenovoTSPMode();
    return S_OK;
}

HRESULT CQvDMFTIL::AttachSource(IMFAttributes* pAttributes, InitContext* context) {
    IR_RETURN_IF_FAILED(pAttributes->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                                IID_IUnknown, &context->sourceObject));
    IR_RETURN_HR_IF_NULL(E_UNEXPECTED, context->sourceObject);
    m_spSourceMft = nullptr;
    IR_RETURN_IF_FAILED(context->sourceObject.As(&m_spSourceMft));
    ComPtr<IKsControl> ksControl;
    const HRESULT queried = m_spSourceMft.As(&ksControl);
    SetSourceKsControl(ksControl.Get());
    IR_RETURN_IF_FAILED(queried);
    IR_RETURN_IF_FAILED(
        m_spSourceMft->GetStreamCount(&context->sourceInputs, &context->sourceOutputs));
    if (SourceKsControl() == nullptr) {
        DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError, "<IR> m_spIkscontrol is NULL!\n");
        return E_UNEXPECTED;
    }
    return S_OK;
}

void CQvDMFTIL::CreateExtensionUnits() {
    // An existing unit is kept: a second initialisation must not pull the extended unit
    // from under the controller that points to it.
    const ComPtr<IKsControl> ksControl = SourceKsControl();
    if (m_pVendorXu == nullptr) {
        HRESULT status = E_OUTOFMEMORY;
        m_pVendorXu = new (std::nothrow) ExtUnitBase(ksControl.Get(), kVendorXuGuid, &status);
        if (status != S_OK) {
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                       "endor cmd is not exist 0x%08X !", static_cast<unsigned>(status));
            delete m_pVendorXu;
            m_pVendorXu = new (std::nothrow) ExtUnitDummy(kVendorXuGuid);
        }
    }
    if (m_pExtendedXu == nullptr) {
        HRESULT status = E_OUTOFMEMORY;
        m_pExtendedXu = new (std::nothrow) ExtUnitBase(ksControl.Get(), kExtendedXuGuid, &status);
        if (status != S_OK) {
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                       "Extended is not exist  0x%08X !", static_cast<unsigned>(status));
            delete m_pExtendedXu;
            m_pExtendedXu = new (std::nothrow) ExtUnitDummy(kExtendedXuGuid);
        }
    }
}

HRESULT CQvDMFTIL::AttachSourceTransform(InitContext* context) {
    IR_RETURN_IF_FAILED(context->sourceObject.As(&context->sourceTransform));
    ComPtr<IKsControl> ksControl;
    IR_RETURN_IF_FAILED(context->sourceTransform.As(&ksControl));
    SetSourceKsControl(ksControl.Get());
    IR_RETURN_IF_FAILED(context->sourceTransform->GetAttributes(&context->sourceAttributes));
    IR_RETURN_HR_IF_NULL(E_UNEXPECTED, context->sourceAttributes);
    context->sourceObject = nullptr;
    return S_OK;
}

HRESULT CQvDMFTIL::ReadDevicePath(IMFAttributes* pAttributes, InitContext* context) {
    UINT32 length = 0;
    if (SUCCEEDED(pAttributes->GetStringLength(
            MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &length))) {
        m_pwszSymbolicLink.reset(new (std::nothrow) WCHAR[static_cast<size_t>(length) + 1]());
        IR_RETURN_HR_IF_NULL(E_OUTOFMEMORY, m_pwszSymbolicLink);
        IR_RETURN_IF_FAILED(
            pAttributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                   m_pwszSymbolicLink.get(), length + 1, &length));
        DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"Symbolic link=%s\n",
                     m_pwszSymbolicLink.get());
        ParseVidPid(m_pwszSymbolicLink.get(), &m_dwVID, &m_dwPID);
        // The ids come from the whole link; the path buffer keeps what fits, terminated.
        size_t copied = length;
        if (copied > kDevicePathChars - 1) {
            copied = kDevicePathChars - 1;
            context->pathCut = true;
        }
        std::wmemcpy(context->path, m_pwszSymbolicLink.get(), copied);
        context->path[copied] = L'\0';
        context->pathStatus = S_OK;
        return S_OK;
    }
    UINT32 urlLength = 0;
    context->pathStatus = context->sourceAttributes->GetString(
        MFT_ENUM_HARDWARE_URL_Attribute, context->path, kHardwareUrlChars, &urlLength);
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "cchLength : %d \n",
               static_cast<int>(urlLength));
    if (SUCCEEDED(context->pathStatus)) {
        ParseDeviceIds();
    } else {
        context->path[0] = L'\0';  // a failed read leaves no partial text behind
    }
    return S_OK;
}

HRESULT CQvDMFTIL::CopyDevicePath(const InitContext& context) {
    if (m_pwszDevicePath == nullptr) {
        m_pwszDevicePath.reset(new (std::nothrow) WCHAR[kDevicePathChars]);
        IR_RETURN_HR_IF_NULL(E_OUTOFMEMORY, m_pwszDevicePath);
        std::wmemcpy(m_pwszDevicePath.get(), context.path, kDevicePathChars);
    }
    return S_OK;
}

void CQvDMFTIL::OpenSaveKeys(InitContext* context) {
    // The controller opens its keys from this same cut path: both name the store alike,
    // and neither opens one when the cut falls before the third '#'.
    if (context->pathCut) {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                   "<DMFT> Device path longer than %d characters, store named from its start\n",
                   static_cast<int>(kDevicePathChars - 1));
    }
    CloseSaveKeys();  // a second initialisation opens them afresh
    (void)InitSoftwareKey(context->path, &m_hSaveKey, &m_hSiblingSaveKey);
}

void CQvDMFTIL::TraceDeviceCategory(InitContext* context) {
    LowerCase(context->path, kDevicePathChars);
    DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"dev_path=%s\n", context->path);
    if (std::wcsstr(context->path, kVideoCameraCategory) != nullptr) {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "KSCATEGORY_VIDEO_CAMERA\n");
    } else if (std::wcsstr(context->path, kSensorCameraCategory) != nullptr) {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "KSCATEGORY_SENSOR_CAMERA\n");
    } else {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "Error KSCATEGORY\n");
    }
}

HRESULT CQvDMFTIL::CreateController(const InitContext& context) {
    BaseController* controller = new (std::nothrow) BaseController(
        m_spSourceMft.Get(), m_pwszDevicePath.get(), context.sourceAttributes.Get(), m_pExtendedXu);
    IR_RETURN_HR_IF_NULL(E_OUTOFMEMORY, controller);
    // Set up before requests can reach it.
    controller->SetDeviceInfo(m_qwSubscriberClass, m_dwVID, m_dwPID, m_dwICVid, m_dwICPid,
                              m_settingsBlock);
    ReplaceController(controller);
    return S_OK;
}

void CQvDMFTIL::ReplaceController(BaseController* controller) noexcept {
    BaseController* previous = nullptr;
    {
        CAutoLock guard(&m_ksGuard);
        previous = m_pController;
        m_pController = controller;
    }
    delete previous;
}

void CQvDMFTIL::DiscardFailedAttempt() {
    // The controller first: it points to the extended unit.
    ReplaceController(nullptr);
    delete m_pVendorXu;
    m_pVendorXu = nullptr;
    delete m_pExtendedXu;
    m_pExtendedXu = nullptr;
    delete m_pAcerXu;
    m_pAcerXu = nullptr;
    m_pwszDevicePath.reset();
    CloseSaveKeys();
}

HRESULT CQvDMFTIL::CreatePins(const InitContext& context) {
    CAutoLock lock(&m_csLock);
    if (context.sourceInputs == 0 && context.sourceOutputs == 0) {
        m_dwInputStreamCount = static_cast<DWORD>(m_vInputPins.size());
        m_dwOutputStreamCount = static_cast<DWORD>(m_vOutputPins.size());
        return S_OK;
    }
    return CreateStreamPins();
}

void CQvDMFTIL::DropPinsAndSource() {
    CAutoLock lock(&m_csLock);
    // The pins refer to the source and to the transform (plug-in connection points): cut
    // those links first, then drop the pins with everything that described them.
    ShutdownPins();
    m_vInputPins.clear();
    m_vOutputPins.clear();
    m_mapOutToIn.clear();
    m_dwCustomPinCount = 0;
    m_dwInputStreamCount = 0;
    m_dwOutputStreamCount = 0;
    m_spSourceMft = nullptr;
    SetSourceKsControl(nullptr);
}

// ---------------------------------------------------------------------------------------
// Device ids

void CQvDMFTIL::ParseVidPid(const WCHAR* devicePath, WORD* vid, WORD* pid) {
    DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"<DMFT> dev_path=%s\n", devicePath);
    if (devicePath == nullptr || vid == nullptr || pid == nullptr) {
        return;
    }
    const WCHAR* vidTag = FindTagIgnoringCase(devicePath, L"VID_");
    const WCHAR* pidTag = FindTagIgnoringCase(devicePath, L"PID_");
    if (vidTag != nullptr && pidTag != nullptr) {
        const WCHAR* const fields[] = {vidTag + 4, pidTag + 4};
        WORD* const outputs[] = {vid, pid};
        for (size_t i = 0; i < 2; ++i) {
            const IdParse result = ParseIdField(fields[i], outputs[i]);
            if (result == IdParse::kNoDigits) {
                DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                           "Invalid format for VID or PID.\n");
                return;
            }
            if (result == IdParse::kOutOfRange) {
                DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                           "VID or PID value out of range.\n");
                return;
            }
        }
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "<DMFT> VID:0x%X, PID:0x%X", *vid,
               *pid);
}

void CQvDMFTIL::ParseDeviceIds() {
    if (m_pwszSymbolicLink != nullptr) {
        ParseVidPid(m_pwszSymbolicLink.get(), &m_dwVID, &m_dwPID);
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "m_dwVID:%#04X, m_dwPID:%#04X", m_dwVID,
               m_dwPID);
}

HRESULT CQvDMFTIL::GetFWInfo_VendorCmd() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::GetFWInfo_VendorCmd");
    if (m_pVendorXu == nullptr) {
        return E_NOTIMPL;
    }
    DeviceStatusInfo info;
    const HRESULT hr = QueryDeviceStatus(m_pVendorXu, m_hExtUnitMutex, &info);
    if (SUCCEEDED(hr)) {
        m_dwICVid = info.icVid;
        m_dwICPid = info.icPid;
        m_wFirmwareRevision = info.fwRevision;
        m_wFirmwareRevision2 = info.fwRevision2;
    }
    return hr;
}
