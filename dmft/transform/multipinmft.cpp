#include "transform/multipinmft.h"

#include <algorithm>

#include "diag/multipinmftutils.h"
#include "transform/autolock.h"
#include "transform/growth.h"

using Microsoft::WRL::ComPtr;

namespace {

// The hardware URL the transform's own attribute store carries.
constexpr WCHAR kTransformHardwareUrl[] = L"VuduvaZavevEdiRid";

// The transform's attribute store with its four settings, in this order.
HRESULT BuildTransformAttributes(ComPtr<IMFAttributes>* attributes) {
    ComPtr<IMFAttributes> store;
    RETURN_IF_FAILED(MFCreateAttributes(&store, 0));
    RETURN_IF_FAILED(store->SetUINT32(MF_TRANSFORM_ASYNC, TRUE));
    RETURN_IF_FAILED(store->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE));
    RETURN_IF_FAILED(store->SetUINT32(MF_SA_D3D_AWARE, TRUE));
    RETURN_IF_FAILED(store->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kTransformHardwareUrl));
    *attributes = std::move(store);
    return S_OK;
}

template <class Pin>
Pin* FindPin(const std::vector<ComPtr<Pin>>& pins, DWORD streamId) {
    for (const ComPtr<Pin>& pin : pins) {
        if (pin->GetStreamId() == streamId) {
            return pin.Get();
        }
    }
    return nullptr;
}

template <class Pin>
HRESULT AppendPin(std::vector<ComPtr<Pin>>* pins, Pin* pin) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pin);
    RETURN_IF_FAILED(CatchGrowthFailure([&] { pins->emplace_back(pin); }));
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

CMultipinMft::CMultipinMft() noexcept : m_transformView(this) {
    DMFT_TRACE_FUNCTION("CMultipinMft::CMultipinMft");
    InitializeCriticalSection(&m_csLock);
    (void)BuildTransformAttributes(&m_spMftAttributes);
}

CMultipinMft::~CMultipinMft() {
    DMFT_TRACE_FUNCTION("CMultipinMft::~CMultipinMft");
    m_vInputPins.clear();
    m_vOutputPins.clear();
    m_pwszSymbolicLink.reset();
    m_spSourceMft = nullptr;
    m_mapOutToIn.clear();
    m_spMftAttributes = nullptr;
    m_spIkscontrol = nullptr;
    m_spDxManager = nullptr;
    DeleteCriticalSection(&m_csLock);
    // The module count goes with the CDMFTModuleLifeTimeManager base, then the event
    // generator base shuts its queue down if Shutdown never ran.
}

// ---------------------------------------------------------------------------------------
// IUnknown

HRESULT CMultipinMft::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (riid == IID_IMFDeviceTransform || riid == IID_IUnknown) {
        *ppv = static_cast<IMFDeviceTransform*>(this);
    } else if (riid == IID_IMFMediaEventGenerator) {
        *ppv = static_cast<IMFMediaEventGenerator*>(this);
    } else if (riid == IID_IMFShutdown) {
        *ppv = static_cast<IMFShutdown*>(this);
    } else if (riid == IID_IMFTransform) {
        *ppv = static_cast<IMFTransform*>(&m_transformView);
    } else if (riid == IID_IKsControl) {
        *ppv = static_cast<IKsControl*>(this);
    } else if (riid == IID_IMFRealTimeClientEx) {
        *ppv = static_cast<IMFRealTimeClientEx*>(this);
    } else if (riid == IID_IMFSampleAllocatorControl) {
        *ppv = static_cast<IMFSampleAllocatorControl*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CMultipinMft::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG CMultipinMft::Release() {
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}

// ---------------------------------------------------------------------------------------
// IMFDeviceTransform

HRESULT CMultipinMft::InitializeTransform(IMFAttributes*) {
    // Supplied by the vendor class.
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetStreamCount(DWORD* pcInputStreams, DWORD* pcOutputStreams) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF(E_INVALIDARG, pcInputStreams == nullptr || pcOutputStreams == nullptr);
    *pcInputStreams = m_dwInputStreamCount;
    *pcOutputStreams = m_dwOutputStreamCount;
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "GetStreamCount: input=%lu, output=%lu\n", m_dwInputStreamCount,
               m_dwOutputStreamCount);
    return S_OK;
}

HRESULT CMultipinMft::GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                   DWORD dwOutputIDArraySize, DWORD* pdwOutputIDs) {
    CAutoLock lock(&m_csLock);
    // A short array would leave the caller with a partial list it cannot tell from the
    // whole one, so either array being short is refused.
    RETURN_HR_IF(MF_E_BUFFERTOOSMALL, dwInputIDArraySize < m_dwInputStreamCount ||
                                          dwOutputIDArraySize < m_dwOutputStreamCount);
    if (dwInputIDArraySize != 0) {
        RETURN_HR_IF_NULL(E_POINTER, pdwInputIDs);
        const size_t count = std::min<size_t>(m_dwInputStreamCount, m_vInputPins.size());
        for (size_t i = 0; i < count; ++i) {
            pdwInputIDs[i] = m_vInputPins[i]->GetStreamId();
        }
    }
    if (dwOutputIDArraySize != 0) {
        RETURN_HR_IF_NULL(E_POINTER, pdwOutputIDs);
        const size_t count = std::min<size_t>(m_dwOutputStreamCount, m_vOutputPins.size());
        for (size_t i = 0; i < count; ++i) {
            pdwOutputIDs[i] = m_vOutputPins[i]->GetStreamId();
        }
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "GetStreamIDs: input=%lu, output=%lu\n", m_dwInputStreamCount,
               m_dwOutputStreamCount);
    return S_OK;
}

HRESULT CMultipinMft::ProcessEvent(DWORD, IMFMediaEvent*) {
    return S_OK;
}

// The stream-addressed operations below belong to the pins and arrive with them.

HRESULT CMultipinMft::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetInputCurrentType(DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetInputStreamAttributes(DWORD, IMFAttributes**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetOutputCurrentType(DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetOutputStreamAttributes(DWORD, IMFAttributes**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::ProcessInput(DWORD, IMFSample*, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetInputStreamState(DWORD, DeviceStreamState*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::SetOutputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetOutputStreamState(DWORD, DeviceStreamState*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::FlushInputStream(DWORD, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::FlushOutputStream(DWORD, DWORD) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::ChangeMediaTypeEx(ULONG, IMFMediaType*, DeviceStreamState) {
    // Supplied by the vendor class.
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// IMFShutdown

HRESULT CMultipinMft::Shutdown() {
    return CMediaEventGenerator::Shutdown();
}

HRESULT CMultipinMft::GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pStatus);
    if (!IsEventGeneratorShutdown()) {
        return MF_E_INVALIDREQUEST;
    }
    *pStatus = MFSHUTDOWN_COMPLETED;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// IMFRealTimeClientEx, IKsControl, IMFSampleAllocatorControl: arrive with the pins and the
// kernel-streaming pass-through.

HRESULT CMultipinMft::RegisterThreadsEx(DWORD*, LPCWSTR, LONG) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::UnregisterThreads() {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::SetWorkQueueEx(DWORD, LONG) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::SetDefaultAllocator(DWORD, IUnknown*) {
    return E_NOTIMPL;
}

HRESULT CMultipinMft::GetAllocatorUsage(DWORD, DWORD*, MFSampleAllocatorUsage*) {
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// IMFTransform

HRESULT CMultipinMft::GetAttributes(IMFAttributes** ppAttributes) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppAttributes);
    *ppAttributes = nullptr;
    RETURN_HR_IF_NULL(E_OUTOFMEMORY, m_spMftAttributes);
    return m_spMftAttributes.CopyTo(ppAttributes);
}

HRESULT CMultipinMft::CTransformView::QueryInterface(REFIID riid, void** ppv) {
    return m_pOuter->QueryInterface(riid, ppv);
}
ULONG CMultipinMft::CTransformView::AddRef() {
    return m_pOuter->AddRef();
}
ULONG CMultipinMft::CTransformView::Release() {
    return m_pOuter->Release();
}

HRESULT CMultipinMft::CTransformView::GetStreamCount(DWORD* pcInputStreams,
                                                     DWORD* pcOutputStreams) {
    return m_pOuter->GetStreamCount(pcInputStreams, pcOutputStreams);
}
HRESULT CMultipinMft::CTransformView::GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                                   DWORD dwOutputIDArraySize, DWORD* pdwOutputIDs) {
    return m_pOuter->GetStreamIDs(dwInputIDArraySize, pdwInputIDs, dwOutputIDArraySize,
                                  pdwOutputIDs);
}
HRESULT CMultipinMft::CTransformView::GetAttributes(IMFAttributes** pAttributes) {
    return m_pOuter->GetAttributes(pAttributes);
}
HRESULT CMultipinMft::CTransformView::GetInputStreamAttributes(DWORD dwInputStreamID,
                                                               IMFAttributes** pAttributes) {
    return m_pOuter->GetInputStreamAttributes(dwInputStreamID, pAttributes);
}
HRESULT CMultipinMft::CTransformView::GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                                IMFAttributes** pAttributes) {
    return m_pOuter->GetOutputStreamAttributes(dwOutputStreamID, pAttributes);
}
HRESULT CMultipinMft::CTransformView::GetInputAvailableType(DWORD dwInputStreamID,
                                                            DWORD dwTypeIndex,
                                                            IMFMediaType** ppType) {
    return m_pOuter->GetInputAvailableType(dwInputStreamID, dwTypeIndex, ppType);
}
HRESULT CMultipinMft::CTransformView::GetOutputAvailableType(DWORD dwOutputStreamID,
                                                             DWORD dwTypeIndex,
                                                             IMFMediaType** ppType) {
    return m_pOuter->GetOutputAvailableType(dwOutputStreamID, dwTypeIndex, ppType);
}
HRESULT CMultipinMft::CTransformView::GetOutputCurrentType(DWORD dwOutputStreamID,
                                                           IMFMediaType** ppType) {
    return m_pOuter->GetOutputCurrentType(dwOutputStreamID, ppType);
}
HRESULT CMultipinMft::CTransformView::ProcessEvent(DWORD, IMFMediaEvent*) {
    return S_OK;
}

// The classic transform's own stream management and sample path are not offered: the
// pipeline drives the device transform face.
HRESULT CMultipinMft::CTransformView::GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::DeleteInputStream(DWORD) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::AddInputStreams(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::SetInputType(DWORD, IMFMediaType*, DWORD) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::SetOutputType(DWORD, IMFMediaType*, DWORD) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::GetInputCurrentType(DWORD, IMFMediaType**) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::GetInputStatus(DWORD, DWORD*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::GetOutputStatus(DWORD*) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::SetOutputBounds(LONGLONG, LONGLONG) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::ProcessInput(DWORD, IMFSample*, DWORD) {
    return E_NOTIMPL;
}
HRESULT CMultipinMft::CTransformView::ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) {
    return E_NOTIMPL;
}

// ---------------------------------------------------------------------------------------
// Pin lists

CInPin* CMultipinMft::FindInputPin(DWORD streamId) {
    return FindPin(m_vInputPins, streamId);
}

COutPin* CMultipinMft::FindOutputPin(DWORD streamId) {
    return FindPin(m_vOutputPins, streamId);
}

HRESULT CMultipinMft::AppendInputPin(CInPin* pin) {
    return AppendPin(&m_vInputPins, pin);
}

HRESULT CMultipinMft::AppendOutputPin(COutPin* pin) {
    return AppendPin(&m_vOutputPins, pin);
}

HRESULT CMultipinMft::GetInputStreamIdForOutput(DWORD outputStreamId, DWORD* pInputStreamId) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pInputStreamId);
    const auto entry = m_mapOutToIn.find(outputStreamId);
    RETURN_HR_IF(MF_E_INVALIDSTREAMNUMBER, entry == m_mapOutToIn.end());
    *pInputStreamId = entry->second;
    return S_OK;
}

HRESULT CMultipinMft::BridgeInputPinOutputPin(CInPin* inPin, COutPin* outPin) {
    RETURN_HR_IF(E_INVALIDARG, inPin == nullptr || outPin == nullptr);
    DWORD added = 0;
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> type;
        const HRESULT copied = inPin->GetMediaTypeAt(index, &type);
        if (copied == MF_E_NO_MORE_TYPES) {
            break;
        }
        // Any other failure (no memory for the copy) is not the end of the list: taking
        // it as such would drop types, or the whole stream, without a word.
        RETURN_IF_FAILED(copied);
        GUID subtype = GUID_NULL;
        RETURN_IF_FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype));
        const HRESULT hr = outPin->AddMediaType(nullptr, type.Get());
        RETURN_IF_FAILED(hr);
        if (hr == S_OK) {
            ++added;
        }
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "Bridge input %lu -> output %lu: type %lu %s\n", inPin->GetStreamId(),
                   outPin->GetStreamId(), index,
                   GetGUIDName(subtype) != nullptr ? GetGUIDName(subtype) : "(unnamed)");
    }
    if (added == 0) {
        // Not a failure: this stream gets no output.
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "Bridge input %lu: no media type, no output\n", inPin->GetStreamId());
        return MF_E_INVALID_STREAM_DATA;
    }
    RETURN_IF_FAILED(outPin->CreateQueue(inPin->GetStreamId()));
    // The map entry goes first: connecting cannot fail, so a failed bridge never leaves
    // the input pin feeding an output pin that the caller then drops.
    RETURN_IF_FAILED(CatchGrowthFailure(
        [&] { m_mapOutToIn.try_emplace(outPin->GetStreamId(), inPin->GetStreamId()); }));
    inPin->ConnectPin(outPin);
    return S_OK;
}
