// What the vendor transform changes in the pipeline's traffic after initialisation:
// property and event interception, messages, the stream-stop record and shutdown.
#include <dxva2api.h>
#include <ksmedia.h>

#include <string>

#include "controller/basecontroller.h"
#include "diag/autolock.h"
#include "diag/ksnames.h"
#include "diag/multipinmftutils.h"
#include "settings/registrystore.h"
#include "vendor/QvDMFTIL.h"
#include "vendor/subscribers.h"

using Microsoft::WRL::ComPtr;

namespace {

// Main subscriber of a subscriber class (bits 32 to 39) whose stream stops are recorded.
constexpr DWORD kStreamRecordingSubscriber = 3;

// "Stream" value written when a running stream of such a device is stopped.
constexpr DWORD kStreamStateStopped = 0;

// "EXT_FACEAUTHMODE" value saved at the end of streaming: face authentication disabled.
constexpr ULONGLONG kFaceAuthModeAtStreamEnd = KSCAMERA_EXTENDEDPROP_FACEAUTH_MODE_DISABLED;

bool IsCameraPrivacy(const KSIDENTIFIER& request) {
    return IsEqualGUID(request.Set, PROPSETID_VIDCAP_CAMERACONTROL) &&
           request.Id == KSPROPERTY_CAMERACONTROL_PRIVACY;
}

// The name of a property set for a trace: the GUID table's name, else the braced text,
// which `storage` keeps. Allocates only for the text, and never throws.
const char* KsSetName(REFGUID set, std::string* storage) noexcept {
    const char* name = GetGUIDName(set);
    if (name != nullptr) {
        return name;
    }
    *storage = GuidToString(set);
    return storage->c_str();
}

void TraceKsRequest(const char* what, const KSIDENTIFIER& request) noexcept {
    if (!dmft::TraceEnabled(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs)) {
        return;
    }
    std::string storage;
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs,
               "%s set=%s id=%s(%u) flags=%s(0x%08X)\n", what, KsSetName(request.Set, &storage),
               KsPropertyIdName(request.Set, request.Id), static_cast<unsigned>(request.Id),
               KsFlagsName(request.Flags), static_cast<unsigned>(request.Flags));
}

void TraceKsResult(const char* what, const KSIDENTIFIER& request, HRESULT hr,
                   ULONG bytes) noexcept {
    if (!dmft::TraceEnabled(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs)) {
        return;
    }
    std::string storage;
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagKs, "%s set=%s id=%s hr=0x%08X bytes=%u\n",
               what, KsSetName(request.Set, &storage), KsPropertyIdName(request.Set, request.Id),
               static_cast<unsigned>(hr), static_cast<unsigned>(bytes));
}

// S_OK when `manager` is a Direct3D 9 or a DXGI device manager, else the failed query's status.
HRESULT QueryDeviceManager(IUnknown* manager) {
    ComPtr<IDirect3DDeviceManager9> d3d9;
    HRESULT hr = manager->QueryInterface(IID_IDirect3DDeviceManager9,
                                         reinterpret_cast<void**>(d3d9.GetAddressOf()));
    if (FAILED(hr)) {
        ComPtr<IMFDXGIDeviceManager> dxgi;
        hr = manager->QueryInterface(IID_IMFDXGIDeviceManager,
                                     reinterpret_cast<void**>(dxgi.GetAddressOf()));
    }
    return hr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// IKsControl

HRESULT CQvDMFTIL::KsProperty(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData,
                              ULONG DataLength, ULONG* BytesReturned) noexcept {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::KsProperty");
    IR_RETURN_HR_IF_NULL(E_INVALIDARG, Property);
    IR_RETURN_HR_IF_NULL(E_INVALIDARG, BytesReturned);
    // A descriptor shorter than its structure is never read here: it goes to the source as
    // given, which answers it.
    const KSPROPERTY* request = PropertyLength >= sizeof(KSPROPERTY) ? Property : nullptr;
    if (request != nullptr) {
        TraceKsRequest("KsProperty", *request);
    }

    const HRESULT answered =
        OfferToController(Property, PropertyLength, PropertyData, DataLength, BytesReturned);
    if (answered != kControllerNotHandled) {
        if (request != nullptr) {
            TraceKsResult("KsProperty controller", *request, answered, *BytesReturned);
        }
        return answered;
    }

    const ComPtr<IKsControl> source = SourceKsControl();
    IR_RETURN_HR_IF_NULL(E_UNEXPECTED, source.Get());
    HRESULT hr =
        source->KsProperty(Property, PropertyLength, PropertyData, DataLength, BytesReturned);
    IR_RETURN_IF_FAILED(hr);
    if (request == nullptr) {
        return hr;
    }
    // The source's data stays in the caller's buffer; only the answer hides the control.
    if (IsCameraPrivacy(*request) && (request->Flags & KSPROPERTY_TYPE_GET) != 0 &&
        RefusesPrivacyControl()) {
        hr = kPrivacyRefused;
    }
    TraceKsResult("KsProperty", *request, hr, *BytesReturned);
    return hr;
}

HRESULT CQvDMFTIL::OfferToController(PKSPROPERTY Property, ULONG PropertyLength,
                                     LPVOID PropertyData, ULONG DataLength,
                                     ULONG* BytesReturned) noexcept {
    CSharedLock guard(&m_ksGuard);
    if (m_pController == nullptr) {
        return kControllerNotHandled;
    }
    return m_pController->KsProperty(Property, PropertyLength, PropertyData, DataLength,
                                     BytesReturned);
}

HRESULT CQvDMFTIL::KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                           ULONG* BytesReturned) noexcept {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::KsEvent");
    // As for properties: a descriptor shorter than its structure is forwarded unread.
    if (Event != nullptr && EventLength >= sizeof(KSEVENT)) {
        TraceKsRequest("KsEvent", *Event);
        if (IsCameraPrivacy(*Event) && (Event->Flags & KSEVENT_TYPE_ENABLE) != 0 &&
            RefusesPrivacyControl()) {
            return kPrivacyRefused;
        }
    }
    const ComPtr<IKsControl> source = SourceKsControl();
    IR_RETURN_HR_IF_NULL(E_UNEXPECTED, source.Get());
    const HRESULT hr = source->KsEvent(Event, EventLength, EventData, DataLength, BytesReturned);
    // A caller may pass no bytes-returned pointer (disabling an event needs none).
    const ULONG bytes = BytesReturned != nullptr ? *BytesReturned : 0;
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<IR> KsEvent passthrough returned 0x%08X, pvPropertyData=0x%p, ulDataLength=%d, "
               "ulBytesReturned=%d\n",
               static_cast<unsigned>(hr), EventData, static_cast<int>(DataLength),
               static_cast<int>(bytes));
    return hr;
}

// ---------------------------------------------------------------------------------------
// Messages

HRESULT CQvDMFTIL::ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::ProcessMessage");
    TraceMftMessage(eMessage);
    switch (eMessage) {
        case MFT_MESSAGE_COMMAND_FLUSH:
            FlushAllOutputPins();
            return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            return TakeD3DManager(reinterpret_cast<IUnknown*>(ulParam));
        case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
            SetStreamingState(DeviceStreamState_Run);
            // The custom streams follow the pipeline's streaming; they never fail it.
            (void)NotifyCustomInputStreams(DeviceStreamState_Run);
            return S_OK;
        case MFT_MESSAGE_NOTIFY_END_STREAMING:
            DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                       "MFT_MESSAGE_NOTIFY_END_STREAMING received\n");
            SetStreamingState(DeviceStreamState_Stop);
            SaveFaceAuthMode();
            (void)NotifyCustomInputStreams(DeviceStreamState_Stop);
            return S_OK;
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
            SetStreamingState(DeviceStreamState_Stop);
            return S_OK;
        default:
            return S_OK;
    }
}

BaseController* CQvDMFTIL::TakeController() noexcept {
    CAutoLock guard(&m_ksGuard);
    BaseController* controller = m_pController;
    m_pController = nullptr;
    return controller;
}

void CQvDMFTIL::SetStreamingState(DeviceStreamState state) {
    CAutoLock lock(&m_csLock);
    InterlockedExchange(&m_lStreamingState, state);
}

void CQvDMFTIL::SaveFaceAuthMode() {
    CAutoLock lock(&m_csLock);
    WriterRegistryQWord(m_hSaveKey, L"EXT_FACEAUTHMODE", kFaceAuthModeAtStreamEnd);
    if (m_hSiblingSaveKey != nullptr) {
        WriterRegistryQWord(m_hSiblingSaveKey, L"EXT_FACEAUTHMODE", kFaceAuthModeAtStreamEnd);
    }
}

HRESULT CQvDMFTIL::TakeD3DManager(IUnknown* manager) {
    CAutoLock lock(&m_csLock);
    HRESULT hr = S_OK;
    if (manager == nullptr) {
        m_spDxManager.Reset();
    } else {
        hr = QueryDeviceManager(manager);
        if (SUCCEEDED(hr) && manager != m_spDxManager.Get()) {
            m_spDxManager = manager;
        }
    }
    // Every pin gets the manager the transform keeps, also after a refused object.
    for (const ComPtr<CInPin>& pin : m_vInputPins) {
        pin->SetD3DManager(m_spDxManager.Get());
    }
    for (const ComPtr<COutPin>& pin : m_vOutputPins) {
        pin->SetD3DManager(m_spDxManager.Get());
    }
    return hr;
}

// ---------------------------------------------------------------------------------------
// Stream changes

HRESULT CQvDMFTIL::ChangeMediaTypeEx(ULONG outputStreamId, IMFMediaType* pMediaType,
                                     DeviceStreamState requestedState) {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::ChangeMediaTypeEx");
    return CMultipinMft::ChangeMediaTypeEx(outputStreamId, pMediaType, requestedState);
}

void CQvDMFTIL::OnInputStreamChange(DeviceStreamState oldOutputState,
                                    DeviceStreamState requestedState) {
    if (oldOutputState == DeviceStreamState_Run && requestedState == DeviceStreamState_Stop &&
        MainSubscriber(m_qwSubscriberClass) == kStreamRecordingSubscriber) {
        UpdateStreamStateForRegistry(kStreamStateStopped);
    }
}

void CQvDMFTIL::UpdateStreamStateForRegistry(DWORD state) {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::UpdateStreamStateForRegistry");
    // The record holds the state as a 16-bit number.
    WriterRegistryWord(m_hSaveKey, L"Stream", static_cast<WORD>(state));
}

// ---------------------------------------------------------------------------------------
// IMFShutdown

HRESULT CQvDMFTIL::Shutdown() {
    DMFT_TRACE_FUNCTION("CQvDMFTIL::Shutdown");
    CAutoLock lock(&m_csLock);
    // Input pins first: that also wakes a thread waiting for the pipeline's answer.
    ShutdownPins();
    delete TakeController();
    return CMediaEventGenerator::Shutdown();
}
