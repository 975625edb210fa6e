/*
 * Implements a device transform that stands between a source device transform and the capture
 * pipeline. CreateStreamPins makes an input pin for each source output and bridges it to an output
 * pin, unless it is custom or offers no media type; m_mapOutToIn records the pairs. Samples enter
 * through ProcessInput and leave through ProcessOutput. A change on an output asks the pipeline,
 * by event, to change the paired input, and waits for the answer with m_csLock released. Control
 * requests go to the source device without that lock.
 */
#include "transform/multipinmft.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "diag/autolock.h"
#include "diag/growth.h"
#include "diag/interlockedread.h"
#include "diag/multipinmftutils.h"
#include "pins/pinparent.h"

using Microsoft::WRL::ComPtr;

namespace {

// Whether `state` is one of the four stream states; a state outside them would be stored
// and reported back as given. A caller may pass any 32-bit number, which is no valid value
// of the enumeration: it is read as the number it is.
bool IsDeviceStreamState(const DeviceStreamState& state) noexcept {
    // The byte copy below needs both types to have the same size; a different underlying type
    // stops the build here instead of copying too little or too much.
    static_assert(sizeof(DeviceStreamState) == sizeof(UINT32));
    UINT32 number = 0;
    std::memcpy(&number, &state, sizeof(number));
    // The four states run from Stop (0) to Disabled (3), and the comparison is unsigned, so one
    // upper bound is enough: 4 is refused, and so is a caller's -1, which reads as 0xFFFFFFFF.
    return number <= static_cast<UINT32>(DeviceStreamState_Disabled);
}

// The verbose record of a stream operation's result. Failures found on the way are reported
// where they arise, at error level, and return early; what reaches this is the operation's
// answer. With the trace off it costs one flag test, inline (ProcessOutput makes one per
// frame); the record itself is out of line.
[[gnu::noinline, gnu::cold]] void WriteStreamResult(const char* operation, DWORD streamId,
                                                    HRESULT hr) noexcept {
    dmft::TraceFormat(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                      "%s: stream %lu, hr = 0x%08X\n", operation, streamId,
                      static_cast<unsigned>(hr));
}

// Hands `hr` back unchanged, so that a method can wrap the pin call in its return statement and
// leave its answer as it was.
inline HRESULT TraceStreamResult(const char* operation, DWORD streamId, HRESULT hr) noexcept {
    if (dmft::TraceEnabled(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult)) [[unlikely]] {
        WriteStreamResult(operation, streamId, hr);
    }
    return hr;
}

// The hardware URL the transform's own attribute store carries.
constexpr WCHAR kTransformHardwareUrl[] = L"VuduvaZavevEdiRid";

// The transform's attribute store with its four settings, in this order.
HRESULT BuildTransformAttributes(ComPtr<IMFAttributes>* attributes) {
    // The store is filled locally and handed over only after the last setting succeeded, so the
    // caller gets either a complete store or none.
    ComPtr<IMFAttributes> store;
    RETURN_IF_FAILED(MFCreateAttributes(&store, 0));
    // Marks the transform as asynchronous; the platform requires such a transform to declare
    // support for dynamic format changes too, which the next setting does.
    RETURN_IF_FAILED(store->SetUINT32(MF_TRANSFORM_ASYNC, TRUE));
    RETURN_IF_FAILED(store->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE));
    RETURN_IF_FAILED(store->SetUINT32(MF_SA_D3D_AWARE, TRUE));
    RETURN_IF_FAILED(store->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kTransformHardwareUrl));
    *attributes = std::move(store);
    return S_OK;
}

template <class Pin>
Pin* FindPin(const std::vector<ComPtr<Pin>>& pins, DWORD streamId) {
    // Linear search that takes the first pin with this id. The pointer returned carries no
    // reference of its own: it is good while the list keeps the pin, so callers hold m_csLock for
    // as long as they use it, or put it in a ComPtr first.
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
    // emplace_back builds a ComPtr from the raw pointer, which takes the list's own reference.
    // Growing the vector can throw, and CatchGrowthFailure turns that into a result, so no
    // exception leaves through the COM methods.
    RETURN_IF_FAILED(CatchGrowthFailure([&] { pins->emplace_back(pin); }));
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and destruction

CMultipinMft::CMultipinMft() noexcept : m_transformView(this) {
    DMFT_TRACE_FUNCTION("CMultipinMft::CMultipinMft");
    (void)BuildTransformAttributes(&m_spMftAttributes);
}

// The connection point handed to extension plug-ins. It refers to the transform without a
// reference (the transform's pins keep the plug-in's attributes, so a reference would be a
// cycle); the transform detaches it when it goes, after which it answers MF_E_SHUTDOWN. It
// counts as an object of the module, whose code it needs until its last release.
class CMultipinMft::CPluginConnectionPoint final : public IKsControl,
                                                   private CDMFTModuleLifeTimeManager {
  public:
    // Stores the bare pointer without a reference; from here until Detach, m_guard is what
    // protects its use.
    explicit CPluginConnectionPoint(CMultipinMft* transform) noexcept : m_pTransform(transform) {}

    // Waits for calls in progress, then forwards nothing more.
    void Detach() noexcept {
        // The exclusive hold waits until every forwarding call, each of which holds m_guard
        // shared, has returned. Once Detach is done no call through this object is still inside
        // the transform, so the transform may go on with its destruction.
        CAutoLock guard(&m_guard);
        m_pTransform = nullptr;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // Only these two interfaces are offered. A plug-in cannot reach the transform's other
        // interfaces from here, which also keeps it from obtaining a counted reference to the
        // transform.
        if (riid != IID_IUnknown && riid != IID_IKsControl) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IKsControl*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object may be gone when the return statement
        // runs.
        const LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0) {
            delete this;
        }
        return static_cast<ULONG>(count);
    }

    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                         LPVOID PropertyData, ULONG DataLength,
                                         ULONG* BytesReturned) noexcept override {
        // The shared hold lasts for the whole forwarded call and not just for the null test;
        // otherwise the transform could be destroyed between the test and the end of the call.
        // Several plug-in calls may run at once.
        CSharedLock guard(&m_guard);
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, m_pTransform);
        // Goes through the transform's virtual KsProperty rather than straight to the source
        // device, so a derived class that answers some properties itself answers them for plug-ins
        // too.
        return m_pTransform->KsProperty(Property, PropertyLength, PropertyData, DataLength,
                                        BytesReturned);
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                                       ULONG DataLength, ULONG* BytesReturned) noexcept override {
        CSharedLock guard(&m_guard);
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, m_pTransform);
        return m_pTransform->KsMethod(Method, MethodLength, MethodData, DataLength, BytesReturned);
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                      ULONG DataLength, ULONG* BytesReturned) noexcept override {
        CSharedLock guard(&m_guard);
        RETURN_HR_IF_NULL(MF_E_SHUTDOWN, m_pTransform);
        return m_pTransform->KsEvent(Event, EventLength, EventData, DataLength, BytesReturned);
    }

  private:
    // Private, so the object can be destroyed only by its own Release and not by the transform,
    // which may go first while a plug-in still holds a reference.
    ~CPluginConnectionPoint() = default;

    // A new object starts with the transform's reference, which DetachPluginConnectionPoint gives
    // back.
    LONG m_lRefCount = 1;
    CSharedMutex m_guard;
    CMultipinMft* m_pTransform GUARDED_BY(m_guard);
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

CMultipinMft::~CMultipinMft() {
    DMFT_TRACE_FUNCTION("CMultipinMft::~CMultipinMft");
    // Comes before any member is torn down: when it returns, no plug-in call is running in the
    // transform and later ones are answered with MF_E_SHUTDOWN.
    DetachPluginConnectionPoint();
    // Pins linked to each other and to the source keep one another alive: a transform
    // released without Shutdown unlinks them first.
    {
        CAutoLock lock(&m_csLock);
        // Has to run while the lists are still filled, since it walks them; after the clear calls
        // below there would be no way left to reach pins that keep each other alive.
        ShutdownPins();
    }
    m_vInputPins.clear();
    m_vOutputPins.clear();
    m_pwszSymbolicLink.reset();
    m_spSourceMft = nullptr;
    m_mapOutToIn.clear();
    m_spMftAttributes = nullptr;
    // Goes through the setter so that the pointer is cleared under m_ksGuard like every other
    // change to it here.
    SetSourceKsControl(nullptr);
    m_spDxManager = nullptr;
    // The transform lock goes with its member, the module count with the
    // CDMFTModuleLifeTimeManager base, then the event generator base shuts its queue down
    // if Shutdown never ran.
}

// ---------------------------------------------------------------------------------------
// IUnknown

HRESULT CMultipinMft::QueryInterface(REFIID riid, void** ppv) {
    // The output pointer is set to null before the interface is looked up, so a refused request
    // never leaves the caller with an old pointer. IUnknown is answered with the
    // IMFDeviceTransform face each time, because COM compares IUnknown pointers to tell whether
    // two interfaces belong to one object. IMFTransform is served by the member m_transformView:
    // it shares method signatures with the device transform but needs different answers, for
    // example E_NOTIMPL from ProcessInput, which one class could not give for both.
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
    // One count serves all the interfaces above, the view included, so it does not matter which
    // pointer the caller releases later.
    AddRef();
    return S_OK;
}

ULONG CMultipinMft::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

ULONG CMultipinMft::Release() {
    // As in the connection point, the result is kept in a local because `this` may not exist after
    // the delete.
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

// Reports the counts that CreateStreamPins stores at its end, not the current sizes of the lists.
// Both pointers are required, and nothing is written when either is null.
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

// Fills both id lists in list order. With three outputs and room for two, the call answers
// MF_E_BUFFERTOOSMALL and writes nothing, not even the input ids.
HRESULT CMultipinMft::GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                   DWORD dwOutputIDArraySize, DWORD* pdwOutputIDs) {
    CAutoLock lock(&m_csLock);
    // A short array would leave the caller with a partial list it cannot tell from the
    // whole one, so either array being short is refused.
    RETURN_HR_IF(MF_E_BUFFERTOOSMALL, dwInputIDArraySize < m_dwInputStreamCount ||
                                          dwOutputIDArraySize < m_dwOutputStreamCount);
    // After the test above, a size of zero means that this side has no streams, so a null array is
    // accepted here. With a size above zero the pointer is required even if there is no id to
    // store.
    if (dwInputIDArraySize != 0) {
        RETURN_HR_IF_NULL(E_POINTER, pdwInputIDs);
        // The smaller of the published count and the list size bounds the loop: the first is what
        // the array was checked against, the second is what can be indexed. Entries of a larger
        // array beyond it stay as the caller left them.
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

// Passes the index on to the pin, whose answer marks the end of its types (BridgeInputPinOutputPin
// relies on MF_E_NO_MORE_TYPES for this). An unknown stream leaves the caller's pointer null.
HRESULT CMultipinMft::GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex,
                                            IMFMediaType** ppMediaType) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppMediaType);
    *ppMediaType = nullptr;
    // The ComPtr takes a reference of its own, so the pin lives until this method returns whatever
    // happens to the list.
    ComPtr<CInPin> pin = FindInputPin(dwInputStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    return TraceStreamResult("GetInputAvailableType", dwInputStreamID,
                             pin->GetMediaTypeAt(dwTypeIndex, ppMediaType));
}

HRESULT CMultipinMft::GetInputCurrentType(DWORD, IMFMediaType** ppMediaType) {
    // The input side's type is the pipeline's business; the pointer is never left
    // undefined.
    if (ppMediaType != nullptr) {
        *ppMediaType = nullptr;
    }
    return S_OK;
}

HRESULT CMultipinMft::GetInputStreamAttributes(DWORD dwInputStreamID,
                                               IMFAttributes** ppAttributes) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppAttributes);
    *ppAttributes = nullptr;
    ComPtr<CInPin> pin = FindInputPin(dwInputStreamID);
    RETURN_HR_IF_NULL(E_INVALIDARG, pin);
    return TraceStreamResult("GetInputStreamAttributes", dwInputStreamID,
                             pin->GetAttributes(ppAttributes));
}

HRESULT CMultipinMft::GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex,
                                             IMFMediaType** ppMediaType) {
    CAutoLock lock(&m_csLock);
    // Here the stream is looked up before the pointer is checked, so a call with both an unknown
    // stream and a null pointer answers MF_E_INVALIDSTREAMNUMBER, while GetInputAvailableType
    // answers E_INVALIDARG.
    ComPtr<COutPin> pin = FindOutputPin(dwOutputStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppMediaType);
    *ppMediaType = nullptr;
    return TraceStreamResult("GetOutputAvailableType", dwOutputStreamID,
                             pin->GetMediaTypeAt(dwTypeIndex, ppMediaType));
}

HRESULT CMultipinMft::GetOutputCurrentType(DWORD dwOutputStreamID, IMFMediaType** ppMediaType) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppMediaType);
    *ppMediaType = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(dwOutputStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    RETURN_IF_FAILED(pin->GetCurrentMediaType(ppMediaType));
    // The pin may succeed with a null type, which means that none has been set yet; the caller
    // gets the platform's code for that state instead of a success without a type.
    RETURN_HR_IF_NULL(MF_E_TRANSFORM_TYPE_NOT_SET, *ppMediaType);
    return TraceStreamResult("GetOutputCurrentType", dwOutputStreamID, S_OK);
}

HRESULT CMultipinMft::GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                IMFAttributes** ppAttributes) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppAttributes);
    *ppAttributes = nullptr;
    ComPtr<COutPin> pin = FindOutputPin(dwOutputStreamID);
    RETURN_HR_IF_NULL(E_INVALIDARG, pin);
    return TraceStreamResult("GetOutputStreamAttributes", dwOutputStreamID,
                             pin->GetAttributes(ppAttributes));
}

// Has one exit on purpose. The caller's reference to the sample is released at the end on every
// path, so an early return for a failure would leak the sample. A sample that arrives while the
// transform is not in the Run state is dropped, and the answer is still S_OK.
HRESULT CMultipinMft::ProcessInput(DWORD dwInputStreamID, IMFSample* pSample, DWORD) {
    DMFT_TRACE_FUNCTION("CMultipinMft::ProcessInput");
    HRESULT hr = S_OK;
    {
        CAutoLock lock(&m_csLock);
        CInPin* pin = FindInputPin(dwInputStreamID);
        if (pin == nullptr) {
            hr = LOG_HR(MF_E_INVALIDSTREAMNUMBER);
        } else if (InterlockedRead(&m_lStreamingState) == DeviceStreamState_Run) {
            // The lock is held during the delivery, so a state change or flush, which also takes
            // m_csLock, cannot fall between the state test and the end of SendSample.
            hr = LOG_IF_FAILED(pin->SendSample(pSample));
        }
    }
    // The caller handed one reference over; the pins took their own for what they keep.
    if (pSample != nullptr) {
        pSample->Release();
    }
    return hr;
}

HRESULT CMultipinMft::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) {
    return E_NOTIMPL;
}

// Asks one output pin for each buffer. The stream id in a buffer, not its position, selects the
// pin, so the buffers may come in any order.
HRESULT CMultipinMft::ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                    MFT_OUTPUT_DATA_BUFFER* pOutputSamples, DWORD* pdwStatus) {
    DMFT_TRACE_FUNCTION("CMultipinMft::ProcessOutput");
    CAutoLock lock(&m_csLock);
    // More buffers than streams cannot be a valid request. A count of zero is accepted, even with
    // a null array, and answers S_OK with a cleared status.
    RETURN_HR_IF(E_INVALIDARG, cOutputBufferCount > m_dwOutputStreamCount);
    RETURN_HR_IF_NULL(E_INVALIDARG, pdwStatus);
    RETURN_HR_IF(E_INVALIDARG, cOutputBufferCount != 0 && pOutputSamples == nullptr);
    *pdwStatus = 0;
    for (DWORD i = 0; i < cOutputBufferCount; ++i) {
        COutPin* pin = FindOutputPin(pOutputSamples[i].dwStreamID);
        // An unknown id ends the call at that buffer; the buffers before it have already been
        // served by their pins.
        RETURN_HR_IF_NULL(E_INVALIDARG, pin);
        // A stream with nothing to hand out just gets no sample.
        (void)TraceStreamResult("ProcessOutput", pOutputSamples[i].dwStreamID,
                                pin->ProcessOutput(dwFlags, &pOutputSamples[i], pdwStatus));
    }
    return S_OK;
}

// The pipeline calls this as its answer to METransformInputStreamStateChanged, on a thread of its
// own. It needs m_csLock to reach the pin, which is why the methods that wait for the answer do so
// without holding that lock.
HRESULT CMultipinMft::SetInputStreamState(DWORD dwStreamID, IMFMediaType* pMediaType,
                                          DeviceStreamState value, DWORD) {
    // Needs no lock, since it looks only at the argument; a bad state is refused before the stream
    // id is even looked up.
    RETURN_HR_IF(E_INVALIDARG, !IsDeviceStreamState(value));
    CAutoLock lock(&m_csLock);
    ComPtr<CInPin> pin = FindInputPin(dwStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    return TraceStreamResult("SetInputStreamState", dwStreamID,
                             pin->SetInputStreamState(pMediaType, value));
}

HRESULT CMultipinMft::GetInputStreamState(DWORD dwStreamID, DeviceStreamState* value) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, value);
    CInPin* pin = FindInputPin(dwStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    *value = pin->GetState();
    return TraceStreamResult("GetInputStreamState", dwStreamID, S_OK);
}

// Does the whole change before it returns, so the calling thread can be blocked until the pipeline
// has answered for the paired input stream.
HRESULT CMultipinMft::SetOutputStreamState(DWORD dwStreamID, IMFMediaType* pMediaType,
                                           DeviceStreamState value, DWORD) {
    DMFT_TRACE_FUNCTION("CMultipinMft::SetOutputStreamState");
    RETURN_HR_IF(E_INVALIDARG, !IsDeviceStreamState(value));
    CAutoLock lock(&m_csLock);
    return TraceStreamResult("SetOutputStreamState", dwStreamID,
                             ChangeMediaTypeEx(dwStreamID, pMediaType, value));
}

HRESULT CMultipinMft::GetOutputStreamState(DWORD dwStreamID, DeviceStreamState* value) {
    DMFT_TRACE_FUNCTION("CMultipinMft::GetOutputStreamState");
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, value);
    COutPin* pin = FindOutputPin(dwStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    *value = pin->GetState();
    return TraceStreamResult("GetOutputStreamState", dwStreamID, S_OK);
}

// The first half of the pipeline's answer: after the state-changed event it asks here which state
// and type the input should take, the values given to SetPreferred, and then calls
// SetInputStreamState. The type pointer is required and the state pointer may be null.
HRESULT CMultipinMft::GetInputStreamPreferredState(DWORD dwStreamID, DeviceStreamState* value,
                                                   IMFMediaType** ppMediaType) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppMediaType);
    *ppMediaType = nullptr;
    ComPtr<CInPin> pin = FindInputPin(dwStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    // Used only if the pin succeeds without storing a state; a failure returns before `*value` is
    // touched.
    DWORD state = DeviceStreamState_Stop;
    RETURN_IF_FAILED(pin->GetPreferredState(&state, ppMediaType));
    if (value != nullptr) {
        *value = static_cast<DeviceStreamState>(state);
    }
    return TraceStreamResult("GetInputStreamPreferredState", dwStreamID, S_OK);
}

// Succeeds for any id, since no pin is looked up. Input queues are emptied in ChangeMediaTypeEx,
// as part of a stream change.
HRESULT CMultipinMft::FlushInputStream(DWORD dwStreamIndex, DWORD) {
    return TraceStreamResult("FlushInputStream", dwStreamIndex, S_OK);
}

HRESULT CMultipinMft::FlushOutputStream(DWORD dwStreamIndex, DWORD) {
    CAutoLock lock(&m_csLock);
    ComPtr<COutPin> pin = FindOutputPin(dwStreamIndex);
    RETURN_HR_IF_NULL(E_INVALIDARG, pin);
    // The pin is disabled while its queue is emptied, and the state it had comes back only after
    // the flush has succeeded. The lock is held from the first step to the last, so no other
    // locked method sees the temporary state.
    const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
    const HRESULT hr = pin->FlushQueue();
    if (FAILED(hr)) {
        return LOG_HR(hr);  // the pin stays disabled
    }
    (void)pin->SetState(previous);
    return TraceStreamResult("FlushOutputStream", dwStreamIndex, hr);
}

void CMultipinMft::FlushAllOutputPins() {
    CAutoLock lock(&m_csLock);
    // Unlike FlushOutputStream, this restores each pin's state even when its flush fails, so one
    // failing pin neither stops the loop nor stays disabled.
    const size_t count = m_vOutputPins.size();
    for (size_t i = 0; i < count; ++i) {
        ComPtr<COutPin> pin = m_vOutputPins[i];
        const DeviceStreamState previous = pin->SetState(DeviceStreamState_Disabled);
        (void)pin->FlushQueue();
        (void)pin->SetState(previous);
    }
}

// Carries out a change on one output: match the type, disable and flush both pins, ask the
// pipeline to change the input, wait, then apply the result to the output. The caller must hold
// m_csLock. The method gives it up during the wait, so anything the caller read under the lock
// before the call may have changed afterwards.
HRESULT CMultipinMft::ChangeMediaTypeEx(ULONG outputStreamId, IMFMediaType* pMediaType,
                                        DeviceStreamState requestedState) {
    // These counted pointers, here and for the input pin below, keep both pins alive during the
    // wait, when the lock no longer protects the lists.
    ComPtr<COutPin> outPin = FindOutputPin(outputStreamId);
    IR_RETURN_HR_IF_NULL(E_INVALIDARG, outPin.Get());
    ComPtr<IMFMediaType> matched;
    // A type that matches none the output offers is refused as well: running the stream
    // with it would hand the pipeline a type that was never negotiated with the source. A
    // lookup that ran out of memory says so instead.
    if (pMediaType != nullptr) {
        // Two results mean "no such type": E_INVALIDARG, and a success without a match. Both
        // become MF_E_INVALIDMEDIATYPE, and other failures are passed on unchanged. With no type
        // given `matched` stays null, and the request concerns the state alone.
        const HRESULT found = outPin->FindMediaType(pMediaType, &matched);
        if (found == E_INVALIDARG || (SUCCEEDED(found) && matched == nullptr)) {
            return IR_LOG_IF_FAILED(MF_E_INVALIDMEDIATYPE);
        }
        IR_RETURN_IF_FAILED(found);
    }
    DWORD inputStreamId = 0;
    // Everything that can refuse the request for a bad id or type comes before this point or just
    // after it, while neither pin has been touched; from the SetState calls on, an exit has to
    // care about the pins' states.
    IR_RETURN_IF_FAILED(GetInputStreamIdForOutput(outputStreamId, &inputStreamId));
    ComPtr<CInPin> inPin = FindInputPin(inputStreamId);
    IR_RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, inPin.Get());
    // The result may be ignored: an input without a current type leaves `inputType` null, and that
    // only rules out the shortcut further down.
    ComPtr<IMFMediaType> inputType;
    (void)inPin->GetCurrentMediaType(&inputType);

    // Both old states are kept for the two exits that undo the change, the shortcut for an
    // unchanged request and the failed event. The flush is not undone in either case, so queued
    // samples are gone even when nothing else changes.
    const DeviceStreamState oldInputState = inPin->SetState(DeviceStreamState_Disabled);
    const DeviceStreamState oldOutputState = outPin->SetState(DeviceStreamState_Disabled);
    (void)outPin->FlushQueue();
    (void)inPin->FlushQueue();

    // An output the pipeline disabled stays disabled whatever is asked. One that is disabled
    // only because an earlier change failed takes the request, so that it can recover.
    if (requestedState == DeviceStreamState_Disabled) {
        // This mark is what tells a stream disabled on request from one that is in the Disabled
        // state because a change stopped halfway. It is set before newState is worked out, so that
        // it already counts for this request.
        outPin->MarkDisabledByPipeline();
    }
    // For example, when the pipeline has disabled the output and Run is requested, newState is
    // Disabled, and the input pin is asked for Disabled as well. When the output is in the
    // Disabled state without the mark, the same request gives Run.
    const DeviceStreamState newState =
        outPin->IsDisabledByPipeline() ? DeviceStreamState_Disabled : requestedState;
    // The shortcut needs the same state and a type on both sides, so a request without a type
    // always goes through the pipeline.
    if (newState == oldOutputState && matched != nullptr && inputType != nullptr) {
        DWORD flags = 0;
        // Compared with S_OK and not tested with SUCCEEDED, because IsEqual answers S_FALSE, a
        // success code, for types that agree only in part.
        if (matched->IsEqual(inputType.Get(), &flags) == S_OK) {
            (void)inPin->SetState(oldInputState);
            (void)outPin->SetState(oldOutputState);
            return S_OK;
        }
    }
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<IR> Checking new mediatype for input pin %d\n", static_cast<int>(inputStreamId));
    // Gets the state as requested, which can differ from newState for an output that the pipeline
    // has disabled.
    OnInputStreamChange(oldOutputState, requestedState);

    // Must come before the event is queued: the pipeline may react at once on another thread and
    // ask for the preferred state and type.
    inPin->SetPreferred(newState, matched.Get());
    // Without the request the pipeline would never answer: the change fails at once and
    // the pins keep their states.
    const HRESULT requested =
        QueueStreamEvent(METransformInputStreamStateChanged, GUID_NULL, inputStreamId);
    // This happens, for instance, after Shutdown, when the generator refuses the event with
    // MF_E_SHUTDOWN.
    if (FAILED(requested)) {
        (void)inPin->SetState(oldInputState);
        (void)outPin->SetState(oldOutputState);
        return IR_LOG_IF_FAILED(requested);
    }
    // The pipeline's answer arrives on another thread and takes the transform lock.
    m_csLock.Leave();
    // The lock is taken back before the result is looked at, so the caller's scoped lock finds it
    // held on the failure path too. The old states are not put back after a failed wait.
    const HRESULT waited = inPin->WaitForStateChange();
    m_csLock.Enter();
    IR_RETURN_IF_FAILED(waited);

    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "<IR> ChangeMediaTypeFromInpin for output pin %d\n",
               static_cast<int>(outputStreamId));
    // The state from the transition table, not the raw request: a disabled output must
    // not come back to life through a change it was never meant to take.
    IR_RETURN_IF_FAILED(outPin->ChangeMediaTypeFromInpin(matched.Get(), pMediaType, newState));
    // MEDeviceStreamCreated travels as the extended type of an MEUnknown event and is queued only
    // after the output has taken its new type and state, so whoever reacts to it finds the stream
    // ready.
    IR_RETURN_IF_FAILED(QueueStreamEvent(MEUnknown, MEDeviceStreamCreated, outputStreamId));
    // The flush above broke the run of samples, so the output is told that what follows does not
    // continue what came before.
    outPin->SetDiscontinuity(TRUE);
    return S_OK;
}

// Does nothing here. ChangeMediaTypeEx calls it with the output's old state and the requested
// state, under m_csLock, after the flush and before the pipeline is asked.
void CMultipinMft::OnInputStreamChange(DeviceStreamState, DeviceStreamState) {}

HRESULT CMultipinMft::GetSourceTransform(IMFDeviceTransform** ppSource) {
    RETURN_HR_IF_NULL(E_POINTER, ppSource);
    *ppSource = nullptr;
    // Until a source transform has been set there is nothing to hand out; afterwards CopyTo adds
    // the reference that the caller must release.
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_spSourceMft);
    return m_spSourceMft.CopyTo(ppSource);
}

// Builds an event that carries one stream id and queues it. The id goes into the input stream
// attribute whatever kind of stream it names: ChangeMediaTypeEx passes an output id together with
// MEDeviceStreamCreated.
HRESULT CMultipinMft::QueueStreamEvent(MediaEventType met, REFGUID guidExtendedType,
                                       DWORD streamId) {
    ComPtr<IMFMediaEvent> event;
    RETURN_IF_FAILED(MFCreateMediaEvent(met, guidExtendedType, S_OK, nullptr, &event));
    RETURN_IF_FAILED(event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, streamId));
    // The qualified name binds the call to the generator's own overload for finished events,
    // without virtual dispatch.
    RETURN_IF_FAILED(CMediaEventGenerator::QueueEvent(event.Get()));
    return S_OK;
}

// A free function, so a caller needs only the declared name CMultipinMft and not the full class.
// The parent is used without a null test and must be a live transform.
HRESULT QueueParentEvent(CMultipinMft* parent, MediaEventType met, REFGUID guidExtendedType,
                         HRESULT hrStatus, const PROPVARIANT* pvValue) {
    return parent->QueueEvent(met, guidExtendedType, hrStatus, pvValue);
}

HRESULT QueueParentStreamEvent(CMultipinMft* parent, MediaEventType met, REFGUID guidExtendedType,
                               DWORD streamId) {
    return parent->QueueStreamEvent(met, guidExtendedType, streamId);
}

// Custom input pins have no output and so no entry in m_mapOutToIn, which means that
// ChangeMediaTypeEx never reaches them; their state is changed here instead, one pin after
// another. Call it without holding m_csLock, because the pipeline needs that lock to answer. The
// first failure ends the loop and leaves the remaining pins as they were.
HRESULT CMultipinMft::NotifyCustomInputStreams(DeviceStreamState state) {
    std::vector<ComPtr<CInPin>> customPins;
    {
        // The lock covers only the copying of the pin list. The counted pointers in the copy keep
        // the pins valid once it is released.
        CAutoLock lock(&m_csLock);
        if (m_dwCustomPinCount == 0) {
            return S_OK;
        }
        for (const ComPtr<CInPin>& pin : m_vInputPins) {
            BOOL isCustom = FALSE;
            // A pin whose kind cannot be determined is passed over instead of failing the call.
            if (SUCCEEDED(IsCustomInputPin(pin.Get(), &isCustom)) && isCustom) {
                RETURN_IF_FAILED(CatchGrowthFailure([&] { customPins.push_back(pin); }));
            }
        }
    }
    // Each request waits for the pipeline's answer, which takes the transform lock: the
    // lock is not held from here on.
    for (const ComPtr<CInPin>& pin : customPins) {
        ComPtr<IMFMediaType> type;
        // Only a stream that is to run needs a type, and it gets the first one the pin offers; for
        // other states the preferred type stays null.
        if (state == DeviceStreamState_Run) {
            RETURN_IF_FAILED(pin->GetMediaTypeAt(0, &type));
        }
        (void)pin->SetState(DeviceStreamState_Disabled);
        // As in ChangeMediaTypeEx, the preference has to be in place before the event invites the
        // pipeline to read it.
        pin->SetPreferred(state, type.Get());
        RETURN_IF_FAILED(
            QueueStreamEvent(METransformInputStreamStateChanged, GUID_NULL, pin->GetStreamId()));
        RETURN_IF_FAILED(pin->WaitForStateChange());
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// IMFShutdown

HRESULT CMultipinMft::Shutdown() {
    // Shuts down only the event generator. The pins are untouched here; the destructor unlinks
    // them through ShutdownPins.
    return CMediaEventGenerator::Shutdown();
}

HRESULT CMultipinMft::GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pStatus);
    // Shutdown finishes its work before it returns, so there is no "in progress" state to report:
    // either it has not run, and `*pStatus` is left alone, or it is complete.
    if (!IsEventGeneratorShutdown()) {
        return MF_E_INVALIDREQUEST;
    }
    *pStatus = MFSHUTDOWN_COMPLETED;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// IMFRealTimeClientEx, IKsControl, IMFSampleAllocatorControl

HRESULT CMultipinMft::RegisterThreadsEx(DWORD*, LPCWSTR, LONG) {
    return S_OK;
}

HRESULT CMultipinMft::UnregisterThreads() {
    return S_OK;
}

// Keeps both settings, but hands only the queue id to the pins, and only to those that exist at
// the time of the call.
HRESULT CMultipinMft::SetWorkQueueEx(DWORD dwMultithreadedWorkQueueId, LONG lWorkItemBasePriority) {
    CAutoLock lock(&m_csLock);
    m_dwWorkQueueId = dwMultithreadedWorkQueueId;
    m_lWorkQueuePriority = lWorkItemBasePriority;
    for (const ComPtr<CInPin>& pin : m_vInputPins) {
        pin->SetWorkQueue(dwMultithreadedWorkQueueId);
    }
    for (const ComPtr<COutPin>& pin : m_vOutputPins) {
        pin->SetWorkQueue(dwMultithreadedWorkQueueId);
    }
    return S_OK;
}

// Returns a counted copy made under the shared guard. The caller then uses the control with no
// lock held, and a SetSourceKsControl on another thread cannot free it in the middle of a request.
ComPtr<IKsControl> CMultipinMft::SourceKsControl() const {
    CSharedLock guard(&m_ksGuard);
    return m_spIkscontrol;
}

void CMultipinMft::SetSourceKsControl(IKsControl* control) {
    // Declared before the guard because locals are destroyed in reverse order. The last release of
    // the old control may run foreign code, which must not happen under the exclusive guard: code
    // that came back for the control would wait for itself.
    ComPtr<IKsControl> previous;  // released after the guard
    CAutoLock guard(&m_ksGuard);
    previous = std::move(m_spIkscontrol);
    m_spIkscontrol = control;
}

// Detaching comes before releasing, since the release may free the object, or may not if a plug-in
// still holds it; in that case it stays behind without a transform. A second call finds the null
// pointer and does nothing.
void CMultipinMft::DetachPluginConnectionPoint() noexcept {
    if (m_pConnectionPoint != nullptr) {
        m_pConnectionPoint->Detach();
        m_pConnectionPoint->Release();
        m_pConnectionPoint = nullptr;
    }
}

IKsControl* CMultipinMft::PluginConnectionPoint() {
    // Created on first use and kept, so later calls return the same object. The pointer is lent:
    // the reference from construction belongs to the transform, and a caller that keeps the
    // pointer must add one. The result is null when memory runs out.
    if (m_pConnectionPoint == nullptr) {
        m_pConnectionPoint = new (std::nothrow) CPluginConnectionPoint(this);
    }
    return m_pConnectionPoint;
}

// Requests the transform does not answer itself go to the device unchanged (descriptors
// included, which are never read here); the device is thread-safe, so no transform lock is
// taken.
HRESULT CMultipinMft::KsProperty(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData,
                                 ULONG DataLength, ULONG* BytesReturned) noexcept {
    const ComPtr<IKsControl> control = SourceKsControl();
    RETURN_HR_IF_NULL(E_UNEXPECTED, control);
    return control->KsProperty(Property, PropertyLength, PropertyData, DataLength, BytesReturned);
}

HRESULT CMultipinMft::KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                               ULONG DataLength, ULONG* BytesReturned) noexcept {
    const ComPtr<IKsControl> control = SourceKsControl();
    RETURN_HR_IF_NULL(E_UNEXPECTED, control);
    return control->KsMethod(Method, MethodLength, MethodData, DataLength, BytesReturned);
}

HRESULT CMultipinMft::KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                              ULONG* BytesReturned) noexcept {
    const ComPtr<IKsControl> control = SourceKsControl();
    RETURN_HR_IF_NULL(E_UNEXPECTED, control);
    return control->KsEvent(Event, EventLength, EventData, DataLength, BytesReturned);
}

// Accepts any object that offers IMFVideoSampleAllocator; others fail with the result of their
// QueryInterface, and the pin keeps the allocator it had.
HRESULT CMultipinMft::SetDefaultAllocator(DWORD dwOutputStreamID, IUnknown* pAllocator) {
    CAutoLock lock(&m_csLock);
    COutPin* pin = FindOutputPin(dwOutputStreamID);
    RETURN_HR_IF_NULL(E_INVALIDARG, pin);
    RETURN_HR_IF_NULL(E_INVALIDARG, pAllocator);
    ComPtr<IMFVideoSampleAllocator> allocator;
    RETURN_IF_FAILED(pAllocator->QueryInterface(
        IID_IMFVideoSampleAllocator, reinterpret_cast<void**>(allocator.GetAddressOf())));
    pin->SetAllocator(allocator.Get());
    return S_OK;
}

HRESULT CMultipinMft::GetAllocatorUsage(DWORD dwOutputStreamID, DWORD* pdwInputStreamID,
                                        MFSampleAllocatorUsage* peUsage) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, peUsage);
    COutPin* pin = FindOutputPin(dwOutputStreamID);
    RETURN_HR_IF_NULL(MF_E_INVALIDSTREAMNUMBER, pin);
    *peUsage = pin->GetAllocatorUsage();
    // Only a stream that passes on samples allocated elsewhere has to name the input they come
    // from, so pdwInputStreamID may be null in the other cases and is not written then.
    if (*peUsage == MFSampleAllocatorUsage_DoesNotAllocate) {
        RETURN_HR_IF_NULL(E_INVALIDARG, pdwInputStreamID);
        RETURN_IF_FAILED(GetInputStreamIdForOutput(dwOutputStreamID, pdwInputStreamID));
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Pin construction and shutdown

HRESULT CMultipinMft::CreateStreamPins() {
    // Mirrors the source: its outputs become this transform's inputs, and from those the outputs
    // are made. The source must be set first. A source without streams is accepted and gives two
    // counts of zero.
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_spSourceMft);
    DWORD sourceInputs = 0;
    DWORD sourceOutputs = 0;
    RETURN_IF_FAILED(m_spSourceMft->GetStreamCount(&sourceInputs, &sourceOutputs));
    if (sourceInputs != 0 || sourceOutputs != 0) {
        DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
                   "<IR> Source stream count: input=%d, output=%d\n",
                   static_cast<int>(sourceInputs), static_cast<int>(sourceOutputs));
        // The extra element gives an empty side a real array too, so neither pointer handed to
        // GetStreamIDs is null even when its count is zero.
        std::unique_ptr<DWORD[]> inputIds(new (std::nothrow) DWORD[sourceInputs + 1]);
        std::unique_ptr<DWORD[]> outputIds(new (std::nothrow) DWORD[sourceOutputs + 1]);
        RETURN_HR_IF(E_OUTOFMEMORY, inputIds == nullptr || outputIds == nullptr);
        RETURN_IF_FAILED(m_spSourceMft->GetStreamIDs(sourceInputs, inputIds.get(), sourceOutputs,
                                                     outputIds.get()));
        for (DWORD i = 0; i < sourceOutputs; ++i) {
            // Uses the ids the source gave its outputs, so an input pin has the same id as the
            // source stream that feeds it.
            RETURN_IF_FAILED(CreateInputStreamPin(outputIds[i]));
        }
        // Numbers the outputs that are kept. With three inputs of which the second is custom, the
        // first gets 0 and the third gets 1, without a gap.
        DWORD next = 0;
        for (size_t i = 0; i < m_vInputPins.size(); ++i) {
            RETURN_IF_FAILED(CreateOutputStreamPin(m_vInputPins[i].Get(), &next));
        }
    }
    // The counts are published only when all pins exist, and are taken from the lists because
    // there may be fewer outputs than inputs. A failure above leaves the counts unchanged.
    m_dwInputStreamCount = static_cast<DWORD>(m_vInputPins.size());
    m_dwOutputStreamCount = static_cast<DWORD>(m_vOutputPins.size());
    return S_OK;
}

HRESULT CMultipinMft::CreateInputStreamPin(DWORD streamId) {
    ComPtr<CBasePin> created;
    BOOL isCustom = FALSE;
    RETURN_IF_FAILED(CreatePin(this, streamId, 0, FALSE, &created, &isCustom));
    // CreatePin returns the base type; the FALSE passed to it asks for an input pin, which is what
    // makes this downcast valid. The new ComPtr adds its own reference beside the one in
    // `created`.
    ComPtr<CInPin> pin(static_cast<CInPin*>(created.Get()));
    if (isCustom) {
        ++m_dwCustomPinCount;
    }
    // The pin joins the list before Init runs, so if Init fails the destructor still finds it and
    // unlinks it through ShutdownPins.
    RETURN_IF_FAILED(AppendInputPin(pin.Get()));
    RETURN_IF_FAILED(pin->Init(m_spSourceMft.Get()));
    return S_OK;
}

HRESULT CMultipinMft::CreateOutputStreamPin(CInPin* inPin, DWORD* pNext) {
    BOOL isCustom = FALSE;
    // A custom input has no output side; NotifyCustomInputStreams drives it directly. If the test
    // itself fails, the pin is treated as an ordinary one.
    if (SUCCEEDED(IsCustomInputPin(inPin, &isCustom)) && isCustom) {
        return S_OK;
    }
    ComPtr<CBasePin> created;
    RETURN_IF_FAILED(CreatePin(this, inPin->GetStreamId(), *pNext, TRUE, &created, nullptr));
    ComPtr<COutPin> outPin(static_cast<COutPin*>(created.Get()));
    // The pin is bridged before it joins the list, so a stream without types never shows up as an
    // output; its pin is released when `outPin` goes out of scope, and its number goes to the next
    // stream.
    const HRESULT bridged = BridgeInputPinOutputPin(inPin, outPin.Get());
    if (bridged == MF_E_INVALID_STREAM_DATA) {
        return S_OK;  // this stream offers nothing: no output for it
    }
    RETURN_IF_FAILED(bridged);
    RETURN_IF_FAILED(AppendOutputPin(outPin.Get()));
    // Counts up only after the pin is in the list, which keeps the numbers of the outputs
    // consecutive.
    ++*pNext;
    return S_OK;
}

// The caller holds m_csLock. Input pins are shut down first; then each output drops its attribute
// for the plug-in connection point, and with it the reference that the attribute store held.
void CMultipinMft::ShutdownPins() {
    for (const ComPtr<CInPin>& pin : m_vInputPins) {
        pin->ShutdownPin();
    }
    for (const ComPtr<COutPin>& pin : m_vOutputPins) {
        (void)pin->DeleteItem(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT);
    }
}

// ---------------------------------------------------------------------------------------
// IMFTransform

HRESULT CMultipinMft::GetAttributes(IMFAttributes** ppAttributes) {
    CAutoLock lock(&m_csLock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppAttributes);
    *ppAttributes = nullptr;
    // The constructor cannot report a failure, so a store that could not be built shows up here,
    // as E_OUTOFMEMORY whatever the cause was.
    RETURN_HR_IF_NULL(E_OUTOFMEMORY, m_spMftAttributes);
    return m_spMftAttributes.CopyTo(ppAttributes);
}

// The view is a member of the transform and not an object of its own, so identity and lifetime are
// the outer object's: a query here gives the same IUnknown as one on the transform, and a
// reference to the view keeps the whole transform alive.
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
    // This and the other forwarding methods add nothing of their own; the outer method takes the
    // lock and checks the arguments.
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
// Differs from the device transform's method of the same name, which answers S_OK with a null
// type.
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

// Looks up the pair that BridgeInputPinOutputPin recorded. The two ids can differ, because outputs
// are numbered without gaps: an output numbered 1 may belong to input 2. `*pInputStreamId` is left
// alone when there is no entry.
HRESULT CMultipinMft::GetInputStreamIdForOutput(DWORD outputStreamId, DWORD* pInputStreamId) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pInputStreamId);
    const auto entry = m_mapOutToIn.find(outputStreamId);
    RETURN_HR_IF(MF_E_INVALIDSTREAMNUMBER, entry == m_mapOutToIn.end());
    *pInputStreamId = entry->second;
    return S_OK;
}

// Offers all of the input's types to the output, then sets up the queue, the map entry and the
// connection in that order. MF_E_INVALID_STREAM_DATA is reserved for an input with nothing to
// offer, and CreateOutputStreamPin takes it as "no output" instead of a failure.
HRESULT CMultipinMft::BridgeInputPinOutputPin(CInPin* inPin, COutPin* outPin) {
    RETURN_HR_IF(E_INVALIDARG, inPin == nullptr || outPin == nullptr);
    DWORD added = 0;
    // Has no upper bound of its own; the input pin ends it with MF_E_NO_MORE_TYPES.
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
        // Read for the trace below, but a type without a subtype fails the whole bridge.
        RETURN_IF_FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype));
        const HRESULT hr = outPin->AddMediaType(nullptr, type.Get());
        RETURN_IF_FAILED(hr);
        // Only S_OK counts as an added type. Any other success code means the output did not take
        // it, and if that holds for all types, the stream is treated as offering none.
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
        [&](std::map<DWORD, DWORD>& map) {
            // try_emplace leaves an existing entry for the same output id as it is.
            map.try_emplace(outPin->GetStreamId(), inPin->GetStreamId());
        },
        m_mapOutToIn));
    inPin->ConnectPin(outPin);
    return S_OK;
}
