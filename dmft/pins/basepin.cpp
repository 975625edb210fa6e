/*
 * Builds the transform's per-stream pins: a shared base, an output side that queues samples and an
 * input side that feeds it. An input pin is bound by Init, joined to an output pin by ConnectPin,
 * and then passes samples through SendSample to COutPin::AddSample, which puts them in the queue
 * that ProcessOutput empties. That path moves samples only while the pin concerned is in the Run
 * state, and an output pin needs CreateQueue first. A custom pin instead turns SetState into a
 * request and blocks until SetInputStreamState or ShutdownPin signals the pin's event.
 */
#include "pins/basepin.h"

#include <new>

#include "diag/autolock.h"
#include "diag/growth.h"
#include "diag/interlockedread.h"
#include "diag/multipinmftutils.h"
#include "pins/multipinmfthelpers.h"
#include "pins/pinparent.h"

using Microsoft::WRL::ComPtr;

namespace {

// The hardware URL every output pin's attribute store carries.
constexpr WCHAR kOutputPinHardwareUrl[] = L"Vevove_DodiveRizadavazEzi";

// The three items every output pin's store starts with, in this order.
HRESULT WriteOutputPinAttributes(IMFAttributes* attributes) {
    // The first failing write ends the sequence, so a later item can be missing while earlier ones
    // are present. The constructor keeps the returned status for that reason.
    RETURN_IF_FAILED(attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE));
    RETURN_IF_FAILED(attributes->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kOutputPinHardwareUrl));
    RETURN_IF_FAILED(attributes->SetUINT32(MF_TRANSFORM_ASYNC, TRUE));
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(DWORD streamId, CMultipinMft* parent) noexcept
    : m_streamId(streamId), m_pParent(parent) {}

CBasePin::~CBasePin() = default;

// The two interfaces are separate base subobjects with different addresses, so the cast decides
// which pointer the caller gets. IUnknown is answered with the attribute face each time, because
// COM compares IUnknown pointers to tell whether two interfaces belong to one object.
HRESULT CBasePin::QueryInterface(REFIID riid, void** ppv) {
    RETURN_HR_IF_NULL(E_POINTER, ppv);
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) {
        *ppv = static_cast<IMFAttributes*>(this);
    } else if (riid == IID_IKsControl) {
        *ppv = static_cast<IKsControl*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// The count starts at 0, not 1: a new pin belongs to nobody until its first AddRef. Taking and
// dropping a temporary reference before an owner holds one would delete the pin.
ULONG CBasePin::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG CBasePin::Release() {
    // The result is kept in a local because m_refCount is gone once the pin has deleted itself.
    // The destructor is virtual, so the delete also runs the derived pin's cleanup of its queue or
    // event.
    const LONG count = InterlockedDecrement(&m_refCount);
    if (count == 0) {
        delete this;
    }
    return static_cast<ULONG>(count);
}

// The attribute face: every call goes to the store. A pin always has one once built; the
// check keeps a half-built pin from dereferencing null.
#define FORWARD_TO_STORE(call)       \
    if (m_spAttributes == nullptr) { \
        return E_UNEXPECTED;         \
    }                                \
    return m_spAttributes->call

HRESULT CBasePin::GetItem(REFGUID guidKey, PROPVARIANT* pValue) {
    FORWARD_TO_STORE(GetItem(guidKey, pValue));
}
HRESULT CBasePin::GetItemType(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) {
    FORWARD_TO_STORE(GetItemType(guidKey, pType));
}
HRESULT CBasePin::CompareItem(REFGUID guidKey, REFPROPVARIANT Value, BOOL* pbResult) {
    FORWARD_TO_STORE(CompareItem(guidKey, Value, pbResult));
}
HRESULT CBasePin::Compare(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE MatchType,
                          BOOL* pbResult) {
    FORWARD_TO_STORE(Compare(pTheirs, MatchType, pbResult));
}
HRESULT CBasePin::GetUINT32(REFGUID guidKey, UINT32* punValue) {
    FORWARD_TO_STORE(GetUINT32(guidKey, punValue));
}
HRESULT CBasePin::GetUINT64(REFGUID guidKey, UINT64* punValue) {
    FORWARD_TO_STORE(GetUINT64(guidKey, punValue));
}
HRESULT CBasePin::GetDouble(REFGUID guidKey, double* pfValue) {
    FORWARD_TO_STORE(GetDouble(guidKey, pfValue));
}
HRESULT CBasePin::GetGUID(REFGUID guidKey, GUID* pguidValue) {
    FORWARD_TO_STORE(GetGUID(guidKey, pguidValue));
}
HRESULT CBasePin::GetStringLength(REFGUID guidKey, UINT32* pcchLength) {
    FORWARD_TO_STORE(GetStringLength(guidKey, pcchLength));
}
HRESULT CBasePin::GetString(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize,
                            UINT32* pcchLength) {
    FORWARD_TO_STORE(GetString(guidKey, pwszValue, cchBufSize, pcchLength));
}
HRESULT CBasePin::GetAllocatedString(REFGUID guidKey, LPWSTR* ppwszValue, UINT32* pcchLength) {
    FORWARD_TO_STORE(GetAllocatedString(guidKey, ppwszValue, pcchLength));
}
HRESULT CBasePin::GetBlobSize(REFGUID guidKey, UINT32* pcbBlobSize) {
    FORWARD_TO_STORE(GetBlobSize(guidKey, pcbBlobSize));
}
HRESULT CBasePin::GetBlob(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize, UINT32* pcbBlobSize) {
    FORWARD_TO_STORE(GetBlob(guidKey, pBuf, cbBufSize, pcbBlobSize));
}
HRESULT CBasePin::GetAllocatedBlob(REFGUID guidKey, UINT8** ppBuf, UINT32* pcbSize) {
    FORWARD_TO_STORE(GetAllocatedBlob(guidKey, ppBuf, pcbSize));
}
HRESULT CBasePin::GetUnknown(REFGUID guidKey, REFIID riid, LPVOID* ppv) {
    FORWARD_TO_STORE(GetUnknown(guidKey, riid, ppv));
}
HRESULT CBasePin::SetItem(REFGUID guidKey, REFPROPVARIANT Value) {
    FORWARD_TO_STORE(SetItem(guidKey, Value));
}
HRESULT CBasePin::DeleteItem(REFGUID guidKey) {
    FORWARD_TO_STORE(DeleteItem(guidKey));
}
// On an input pin the store is the source stream's own object, taken over by the CInPin
// constructor. Emptying it therefore also removes the stream category that IsCustomInputPin looks
// up.
HRESULT CBasePin::DeleteAllItems() {
    FORWARD_TO_STORE(DeleteAllItems());
}
HRESULT CBasePin::SetUINT32(REFGUID guidKey, UINT32 unValue) {
    FORWARD_TO_STORE(SetUINT32(guidKey, unValue));
}
HRESULT CBasePin::SetUINT64(REFGUID guidKey, UINT64 unValue) {
    FORWARD_TO_STORE(SetUINT64(guidKey, unValue));
}
HRESULT CBasePin::SetDouble(REFGUID guidKey, double fValue) {
    FORWARD_TO_STORE(SetDouble(guidKey, fValue));
}
HRESULT CBasePin::SetGUID(REFGUID guidKey, REFGUID guidValue) {
    FORWARD_TO_STORE(SetGUID(guidKey, guidValue));
}
HRESULT CBasePin::SetString(REFGUID guidKey, LPCWSTR wszValue) {
    FORWARD_TO_STORE(SetString(guidKey, wszValue));
}
HRESULT CBasePin::SetBlob(REFGUID guidKey, const UINT8* pBuf, UINT32 cbBufSize) {
    FORWARD_TO_STORE(SetBlob(guidKey, pBuf, cbBufSize));
}
HRESULT CBasePin::SetUnknown(REFGUID guidKey, IUnknown* pUnknown) {
    FORWARD_TO_STORE(SetUnknown(guidKey, pUnknown));
}
// Locks the attribute store alone. The pin's m_lock is not taken, so the state, the media type
// list and the current type can still change meanwhile.
HRESULT CBasePin::LockStore() {
    FORWARD_TO_STORE(LockStore());
}
HRESULT CBasePin::UnlockStore() {
    FORWARD_TO_STORE(UnlockStore());
}
HRESULT CBasePin::GetCount(UINT32* pcItems) {
    FORWARD_TO_STORE(GetCount(pcItems));
}
HRESULT CBasePin::GetItemByIndex(UINT32 unIndex, GUID* pguidKey, PROPVARIANT* pValue) {
    FORWARD_TO_STORE(GetItemByIndex(unIndex, pguidKey, pValue));
}
HRESULT CBasePin::CopyAllItems(IMFAttributes* pDest) {
    FORWARD_TO_STORE(CopyAllItems(pDest));
}

#undef FORWARD_TO_STORE

HRESULT CBasePin::KsProperty(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData,
                             ULONG DataLength, ULONG* BytesReturned) noexcept {
    // The control is handed over at construction on an output pin, but an input pin has none until
    // BindToSource has obtained it from the attribute store.
    if (m_spKsControl == nullptr) {
        return E_NOTIMPL;
    }
    return m_spKsControl->KsProperty(Property, PropertyLength, PropertyData, DataLength,
                                     BytesReturned);
}

// BytesReturned is left unwritten here and in KsEvent, so a caller must not read a size from it
// after the S_OK.
HRESULT CBasePin::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    return S_OK;
}

HRESULT CBasePin::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    return S_OK;
}

DeviceStreamState CBasePin::GetState() {
    return static_cast<DeviceStreamState>(InterlockedRead(&m_state));
}

// The exchange makes storing the new state and learning the old one a single step, so two threads
// changing the state cannot both get the same replaced value by a race. CCustomPin overrides this
// with a call that blocks, so code holding a CBasePin pointer cannot assume it returns at once.
DeviceStreamState CBasePin::SetState(DeviceStreamState newState) {
    return static_cast<DeviceStreamState>(InterlockedExchange(&m_state, newState));
}

HRESULT CBasePin::FlushQueue() {
    return S_OK;
}

// Gives out the pin itself, not the inner store, so the caller's reference keeps the whole pin
// alive. A null out pointer is turned away by QueryInterface with E_POINTER.
HRESULT CBasePin::GetAttributes(IMFAttributes** ppAttributes) {
    return QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(ppAttributes));
}

HRESULT CBasePin::AddMediaType(DWORD* pIndex, IMFMediaType* pType) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_INVALIDARG, pType);
    // Growing the vector can throw. The wrapper turns that into a status, so no exception leaves
    // through a COM-style method, and the return comes before the index is written.
    RETURN_IF_FAILED(CatchGrowthFailure(
        [&](std::vector<ComPtr<IMFMediaType>>& list) { list.emplace_back(pType); },
        m_mediaTypeList));
    // The new entry is the last one: the first type added gives size 1 and index 0. The lock is
    // still held, so no other thread can have appended in between.
    if (pIndex != nullptr) {
        *pIndex = static_cast<DWORD>(m_mediaTypeList.size() - 1);
    }
    return S_OK;
}

BOOL CBasePin::IsMediaTypeSupported(IMFMediaType* pType, IMFMediaType** ppMatched) {
    return SUCCEEDED(FindMediaType(pType, ppMatched)) ? TRUE : FALSE;
}

HRESULT CBasePin::FindMediaType(IMFMediaType* pType, IMFMediaType** ppMatched) {
    CAutoLock lock(&m_lock);
    // Cleared before the first check that can fail, so a caller that asked for the match never
    // sees a stale pointer, whatever status comes back.
    if (ppMatched != nullptr) {
        *ppMatched = nullptr;
    }
    RETURN_HR_IF_NULL(E_INVALIDARG, pType);
    // Equal major type, subtype and format data: only user data may differ.
    constexpr DWORD kSameFormat = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                                  MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    IMFMediaType* matched = nullptr;
    for (const ComPtr<IMFMediaType>& listed : m_mediaTypeList) {
        DWORD flags = 0;
        // IsEqual gives S_OK for identical types and S_FALSE when some part differs, with the
        // flags naming the parts that are equal. A failed comparison ends the whole lookup; it
        // does not move on to the next listed type.
        const HRESULT hr = listed->IsEqual(pType, &flags);
        RETURN_IF_FAILED(hr);
        // The three wanted flags are 1, 2 and 4, so the mask is 7. A result of S_FALSE with flags
        // 7 differs in user data alone and matches; flags 3 means the format data differs, 3 is
        // not 7, and the search goes on. The first match in list order wins.
        if (hr == S_OK || (hr == S_FALSE && (flags & kSameFormat) == kSameFormat)) {
            matched = listed.Get();
            break;
        }
    }
    // The raw pointer in matched stays valid because the lock is held and the list keeps its
    // reference. The caller gets a copy, so editing it cannot alter the pin's list. Without an out
    // pointer, a match and a miss look alike to the caller.
    if (matched != nullptr && ppMatched != nullptr) {
        ComPtr<IMFMediaType> copy;
        RETURN_IF_FAILED(MFCreateMediaType(&copy));
        RETURN_IF_FAILED(matched->CopyAllItems(copy.Get()));
        *ppMatched = copy.Detach();
    }
    return S_OK;
}

HRESULT CBasePin::GetMediaTypeAt(DWORD index, IMFMediaType** ppType) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppType);
    *ppType = nullptr;
    if (index >= m_mediaTypeList.size()) {
        return MF_E_NO_MORE_TYPES;
    }
    ComPtr<IMFMediaType> copy;
    // The copy is built in a local and handed over at the end, so a failed copy is released here
    // and the caller's pointer stays null.
    RETURN_IF_FAILED(MFCreateMediaType(&copy));
    RETURN_IF_FAILED(m_mediaTypeList[index]->CopyAllItems(copy.Get()));
    *ppType = copy.Detach();
    return S_OK;
}

void CBasePin::SetWorkQueue(DWORD queueId) {
    m_workQueueId = queueId;
}

void CBasePin::SetD3DManager(IUnknown* pManager) {
    CAutoLock lock(&m_lock);
    m_spDeviceManager = pManager;
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult, "Pin %lu: Direct3D manager set\n",
               m_streamId);
}

HRESULT CBasePin::GetCurrentMediaType(IMFMediaType** ppType) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_POINTER, ppType);
    // Unlike GetMediaTypeAt, this hands out the stored object itself with an added reference, so a
    // caller that changes the type changes what the pin holds. With no current type the result is
    // S_OK and null.
    return m_spCurrentMediaType.CopyTo(ppType);
}

// ---------------------------------------------------------------------------------------
// COutPin

COutPin::COutPin(DWORD streamId, CMultipinMft* parent, IKsControl* pKsControl,
                 MFSampleAllocatorUsage allocatorUsage) noexcept
    : CBasePin(streamId, parent), m_allocatorUsage(allocatorUsage) {
    // Assigning to the ComPtr adds a reference, so the control lives at least as long as this pin.
    m_spKsControl = pKsControl;
    // A store that could not be written is kept as far as it got: the pin still exists,
    // and the pin factory refuses it with the status kept here.
    m_hrStore = LOG_IF_FAILED(MFCreateAttributes(&m_spAttributes, 3));
    // The items are written only into a store that was created. The status is then replaced by
    // that of the writes, so m_hrStore describes the last step reached.
    if (SUCCEEDED(m_hrStore)) {
        m_hrStore = WriteOutputPinAttributes(m_spAttributes.Get());
    }
}

COutPin::~COutPin() {
    if (m_pQueue != nullptr) {
        // The queue is held by a raw pointer and is given up through its own call, not with
        // delete. A pin that never had CreateQueue succeed has nothing to release.
        m_pQueue->ReleaseFromOwner();
        m_pQueue = nullptr;
    }
}

void COutPin::TraceInputFormat(CBasePin* pInputPin) {
    if (pInputPin == nullptr) {
        return;
    }
    // GetCurrentMediaType takes the input pin's lock while AddSample holds this pin's. Coming from
    // SendSample, the thread already owns the input pin's lock, so the lock order holds; a caller
    // that does not own it would take the two in reverse.
    ComPtr<IMFMediaType> type;
    (void)pInputPin->GetCurrentMediaType(&type);
    // A type without a size or rate prints zeros: the message is only a trace.
    UINT64 frameSize = 0;
    UINT64 frameRate = 0;
    if (type != nullptr) {
        (void)type->GetUINT64(MF_MT_FRAME_SIZE, &frameSize);
        (void)type->GetUINT64(MF_MT_FRAME_RATE, &frameRate);
    }
    // Both attributes pack two 32-bit numbers into 64 bits. A size of 1920 by 1080 has 1920 in the
    // high half and 1080 in the low half. A rate of 30/1 prints 30 and 1, the numerator and
    // denominator.
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo,
               "Width:%d, Height:%d, FrameMax:%d, FrameMin:%d", static_cast<int>(frameSize >> 32),
               static_cast<int>(frameSize & 0xFFFFFFFF), static_cast<int>(frameRate >> 32),
               static_cast<int>(frameRate & 0xFFFFFFFF));
}

HRESULT COutPin::AddSample(IMFSample* pSample, CBasePin* pInputPin) {
    DMFT_TRACE_FUNCTION("COutPin::AddSample");
    CAutoLock lock(&m_lock);
    // Starting from E_INVALIDARG sends a null sample straight to the error report below. The state
    // is tested only for a real sample, so a null one is reported even when the pin is not
    // running.
    HRESULT hr = E_INVALIDARG;
    if (pSample != nullptr) {
        if (GetState() != DeviceStreamState_Run) {
            return S_OK;
        }
        // Tested here: the frame path pays one flag test when the record is off.
        if (dmft::TraceEnabled(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo)) {
            TraceInputFormat(pInputPin);
        }
        hr = m_pQueue != nullptr ? m_pQueue->Insert(pSample) : E_UNEXPECTED;
        if (SUCCEEDED(hr)) {
            return hr;
        }
    }
    LOG_HR(hr);
    if (m_pParent == nullptr) {
        return hr;  // no event queue to tell
    }
    // The pipeline learns of the failure from the event, not from ProcessInput.
    return LOG_IF_FAILED(QueueParentEvent(m_pParent, MEError, GUID_NULL, hr, nullptr));
}

HRESULT COutPin::ChangeMediaTypeFromInpin(IMFMediaType*, IMFMediaType* pOutputType,
                                          DeviceStreamState newState) {
    // Held across the whole change, so AddSample and ProcessOutput cannot work on the queue
    // between the flush and the new chain. FlushQueue takes the same lock again on this thread, so
    // the lock has to be re-entrant.
    CAutoLock lock(&m_lock);
    (void)SetState(DeviceStreamState_Disabled);
    (void)FlushQueue();
    // From here on a return leaves the pin Disabled, and AddSample drops what arrives. The type
    // and the new state are stored only after the rebuild has worked, so the pin does not run with
    // a type its chain was not rebuilt for.
    RETURN_HR_IF_NULL(E_UNEXPECTED, m_pQueue);
    RETURN_IF_FAILED(m_pQueue->RebuildChain());
    m_spCurrentMediaType = pOutputType;
    (void)SetState(newState);
    return S_OK;
}

HRESULT COutPin::FlushQueue() {
    CAutoLock lock(&m_lock);
    if (m_pQueue != nullptr) {
        m_pQueue->Clear();
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult, "Output pin %lu flushed\n",
               m_streamId);
    return S_OK;
}

HRESULT COutPin::ProcessOutput(DWORD, MFT_OUTPUT_DATA_BUFFER* pBuffer, DWORD*) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_INVALIDARG, pBuffer);
    // This S_OK comes without a sample, so success alone does not tell the caller that pSample was
    // filled in.
    if (GetState() != DeviceStreamState_Run) {
        return S_OK;
    }
    RETURN_HR_IF_NULL(MF_E_INVALID_STREAM_STATE, m_pQueue);
    pBuffer->dwStatus = 0;
    ComPtr<IMFSample> sample;
    // Taken before the discontinuity flag is looked at: with an empty queue the method returns
    // here and the pending mark waits for the next sample that really goes out.
    const HRESULT hr = m_pQueue->Remove(&sample);
    if (FAILED(hr)) {
        // An empty queue is the normal "nothing yet"; not worth a failure report.
        if (hr != MF_E_TRANSFORM_NEED_MORE_INPUT) {
            LOG_HR(hr);
        }
        return hr;
    }
    LONGLONG time = 0;
    if (FAILED(sample->GetSampleTime(&time))) {
        (void)sample->SetSampleTime(MFGetSystemTime());
    }
    // Read first: the exchange, a locked write, only when a discontinuity is pending.
    if (InterlockedRead(&m_discontinuityPending) != FALSE &&
        InterlockedExchange(&m_discontinuityPending, FALSE) != FALSE) {
        (void)sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE);
    }
    // Detach passes the queue's former reference to the caller, who must release the sample.
    pBuffer->pSample = sample.Detach();
    pBuffer->dwStatus = 0;
    return S_OK;
}

void COutPin::SetAllocator(IMFVideoSampleAllocator* pAllocator) {
    CAutoLock lock(&m_lock);
    m_spAllocator = pAllocator;
}

HRESULT COutPin::GetAllocator(IMFVideoSampleAllocator** ppAllocator) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_POINTER, ppAllocator);
    return m_spAllocator.CopyTo(ppAllocator);
}

// The flag is a single mark, not a count: setting it twice before the next sample marks one
// sample. ProcessOutput clears it as it uses it, without needing the setter to take the pin's
// lock.
void COutPin::SetDiscontinuity(BOOL flag) {
    InterlockedExchange(&m_discontinuityPending, flag);
}

size_t COutPin::GetQueuedSampleCount() {
    CAutoLock lock(&m_lock);
    return m_pQueue != nullptr ? m_pQueue->GetSampleCount() : 0;
}

HRESULT COutPin::CreateQueue(DWORD queueStreamId) {
    CAutoLock lock(&m_lock);
    // A second queue would overwrite the raw pointer and lose the first one along with its
    // samples, so an existing queue is refused before anything is allocated.
    RETURN_HR_IF(E_UNEXPECTED, m_pQueue != nullptr);
    m_pQueue = new (std::nothrow) CPinQueue(queueStreamId, m_pParent);
    RETURN_IF_NULL_ALLOC(m_pQueue);
    return S_OK;
}

bool COutPin::HasQueue() {
    CAutoLock lock(&m_lock);
    return m_pQueue != nullptr;
}

// ---------------------------------------------------------------------------------------
// CInPin

CInPin::CInPin(IMFAttributes* pAttributes, DWORD streamId, CMultipinMft* parent) noexcept
    : CBasePin(streamId, parent) {
    // The pin shares the source stream's store and does not copy it, so attributes set through the
    // pin are seen by other users of that store.
    m_spAttributes = pAttributes;
}

CInPin::~CInPin() {
    if (m_hStateChangeEvent != nullptr) {
        CloseHandle(m_hStateChangeEvent);
        m_hStateChangeEvent = nullptr;
    }
}

HRESULT CInPin::Init(IMFDeviceTransform* pSource) {
    HRESULT hr = BindToSource(pSource);
    if (FAILED(hr)) {
        CAutoLock lock(&m_lock);
        // BindToSource has released the lock by now, so it is taken again to undo the partial
        // binding. Clearing the handle after closing it keeps the destructor from closing it twice
        // and lets a later Init create a new event.
        m_spSourceTransform = nullptr;
        if (m_hStateChangeEvent != nullptr) {
            CloseHandle(m_hStateChangeEvent);
            m_hStateChangeEvent = nullptr;
        }
        m_streamCategory = GUID_NULL;
    }
    return hr;
}

HRESULT CInPin::BindToSource(IMFDeviceTransform* pSource) {
    RETURN_HR_IF_NULL(E_INVALIDARG, pSource);
    {
        CAutoLock lock(&m_lock);
        // Stored before the other steps because GenerateMediaTypes reads the source from this
        // member. If a later step fails, Init drops it again.
        m_spSourceTransform = pSource;
        RETURN_HR_IF_NULL(E_UNEXPECTED, m_spAttributes);
        RETURN_IF_FAILED(
            m_spAttributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &m_streamCategory));
        // This asks the attribute store itself for IKsControl. A source stream whose store does
        // not offer that interface makes Init fail.
        RETURN_IF_FAILED(m_spAttributes.As(&m_spKsControl));
        if (m_hStateChangeEvent == nullptr) {
            // An auto-reset event, initially not signalled: one SetEvent lets one waiter through
            // and the event then resets itself, so the next request waits for its own signal.
            m_hStateChangeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            RETURN_HR_IF_NULL(E_OUTOFMEMORY, m_hStateChangeEvent);
        }
    }
    // Called after the block above has closed, so the pin's lock is not held while the source is
    // asked for its types.
    RETURN_IF_FAILED(GenerateMediaTypes(m_streamId));
    return S_OK;
}

HRESULT CInPin::GenerateMediaTypes(DWORD streamId) {
    ComPtr<IMFDeviceTransform> source;
    {
        CAutoLock lock(&m_lock);
        // A reference of its own keeps the source alive through the loop even if ShutdownPin
        // clears the member meanwhile, and lets the calls into the source run without the lock.
        source = m_spSourceTransform;
    }
    RETURN_HR_IF_NULL(MF_E_TRANSFORM_TYPE_NOT_SET, source);
    HRESULT hr = S_OK;
    // The index rises until the source stops answering S_OK. With three types, indexes 0 to 2 are
    // added, index 3 gives MF_E_NO_MORE_TYPES and the method returns S_OK. Types are appended, so
    // a second run lists them again after the first set.
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> type;
        hr = source->GetOutputAvailableType(streamId, index, &type);
        if (hr != S_OK) {
            break;
        }
        hr = AddMediaType(nullptr, type.Get());
        if (FAILED(hr)) {
            return hr;  // reported by AddMediaType
        }
    }
    if (hr == MF_E_NO_MORE_TYPES) {
        return S_OK;
    }
    // A success other than S_OK also ends the list; it is returned as it came.
    return SUCCEEDED(hr) ? hr : LOG_HR(hr);
}

void CInPin::ConnectPin(CBasePin* pOutputPin) {
    CAutoLock lock(&m_lock);
    COutPin* outputPin = dynamic_cast<COutPin*>(pOutputPin);
    // The cast gives null for a null pointer as well as for a pin of another kind, so one test
    // covers both. The stored reference keeps the output pin alive until it is replaced,
    // ShutdownPin clears it or this pin is destroyed.
    if (outputPin != nullptr && outputPin != m_spConnectedPin.Get()) {
        m_spConnectedPin = outputPin;
    }
}

HRESULT CInPin::SendSample(IMFSample* pSample) {
    CAutoLock lock(&m_lock);
    if (GetState() != DeviceStreamState_Run) {
        return S_OK;
    }
    if (pSample == nullptr) {
        DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
                   "Input pin %lu: null sample ignored\n", m_streamId);
        return S_OK;
    }
    // A running pin that was never connected (or was shut down) has nowhere to send to.
    if (m_spConnectedPin == nullptr) {
        return S_OK;
    }
    // The lock stays held during the call, so ShutdownPin cannot clear the connection midway.
    // AddSample reports a storing failure as an event, so a failed status here means that the
    // event could not be posted or that the output pin has no parent.
    return LOG_IF_FAILED(m_spConnectedPin->AddSample(pSample, this));
}

void CInPin::ShutdownPin() {
    CAutoLock lock(&m_lock);
    m_spSourceTransform = nullptr;
    m_spConnectedPin = nullptr;
    // A thread waiting for the pipeline's answer would otherwise wait forever: the
    // pipeline answers nothing after shutdown.
    InterlockedExchange(&m_bShutdown, TRUE);
    // The flag is set before the event, because a woken waiter reads it to tell shutdown from an
    // answer. The handle is not closed here, since a thread may still be waiting on it; the
    // destructor does that.
    if (m_hStateChangeEvent != nullptr) {
        SetEvent(m_hStateChangeEvent);
    }
}

HRESULT CInPin::SetInputStreamState(IMFMediaType* pType, DeviceStreamState state) {
    CAutoLock lock(&m_lock);
    m_spCurrentMediaType = pType;
    BOOL isCustom = FALSE;
    if (SUCCEEDED(IsCustomInputPin(this, &isCustom)) && isCustom) {
        // A custom pin's state is a request (CCustomPin::SetState): the answer to one must
        // not start another, which would wait here, under the transform's lock, for an
        // answer that cannot come. The answer is recorded as the preferred state.
        InterlockedExchange(&m_preferredState, state);
    } else {
        (void)SetState(state);
    }
    // The request counts as answered, so its type is dropped. The event comes last, so a woken
    // waiter finds the new type and state already stored.
    m_spPreferredMediaType = nullptr;
    if (m_hStateChangeEvent != nullptr) {
        SetEvent(m_hStateChangeEvent);
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "Input pin %lu: state %d set by the pipeline\n", m_streamId,
               static_cast<int>(state));
    return S_OK;
}

HRESULT CInPin::WaitForStateChange() {
    HANDLE event = nullptr;
    {
        CAutoLock lock(&m_lock);
        // Only the handle is fetched under the lock. Waiting with the lock held would block
        // SetInputStreamState and ShutdownPin, the two calls that signal the event.
        event = m_hStateChangeEvent;
    }
    RETURN_HR_IF(MF_E_SHUTDOWN, InterlockedRead(&m_bShutdown) != FALSE);
    RETURN_HR_IF_NULL(E_UNEXPECTED, event);
    HRESULT hr = S_OK;
    // The same event serves an answer and a shutdown, so the flag is read again after waking. S_OK
    // says that the pipeline answered, not which state it chose; that has to be read from the pin.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) {
        hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (InterlockedRead(&m_bShutdown) != FALSE) {
        hr = MF_E_SHUTDOWN;
        // Keep the event set for any other waiter of this pin.
        SetEvent(event);
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "Input pin %lu: wait for the pipeline's answer ended, hr = 0x%08X\n", m_streamId,
               static_cast<unsigned>(hr));
    return hr;
}

HRESULT CInPin::GetPreferredState(DWORD* pState, IMFMediaType** ppType) {
    CAutoLock lock(&m_lock);
    if (pState != nullptr) {
        *pState = static_cast<DWORD>(InterlockedRead(&m_preferredState));
    }
    if (ppType != nullptr) {
        *ppType = nullptr;
        RETURN_IF_FAILED(m_spPreferredMediaType.CopyTo(ppType));
    }
    return S_OK;
}

void CInPin::SetPreferred(DeviceStreamState state, IMFMediaType* pType) {
    CAutoLock lock(&m_lock);
    m_spPreferredMediaType = pType;
    InterlockedExchange(&m_preferredState, state);
}

// ---------------------------------------------------------------------------------------
// CCustomPin

DeviceStreamState CCustomPin::SetState(DeviceStreamState newState) {
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "Custom pin %lu: state %d requested\n", m_streamId, static_cast<int>(newState));
    // Exchanging first lets one of two threads with the same request go ahead. With Stop preferred
    // and both asking for Run, the first gets Stop back and sends the event, while the second gets
    // Run and returns without waiting.
    const auto previous =
        static_cast<DeviceStreamState>(InterlockedExchange(&m_preferredState, newState));
    if (previous == newState) {
        return previous;
    }
    // With no listed type the lookup fails, the pointer stays null, and Run is requested without a
    // preferred type. For other states no type is offered either.
    ComPtr<IMFMediaType> type;
    if (newState == DeviceStreamState_Run) {
        (void)GetMediaTypeAt(0, &type);
    }
    // Stored before the event is queued, so whoever handles the event can already read the state
    // and type through GetPreferredState.
    SetPreferred(newState, type.Get());
    HRESULT hr = m_pParent != nullptr
                     ? QueueParentStreamEvent(m_pParent, METransformInputStreamStateChanged,
                                              GUID_NULL, m_streamId)
                     : E_UNEXPECTED;
    // The wait has no time limit, so it is entered only when the event was queued; otherwise no
    // answer could be expected to end it. No pin lock is held at this point, as WaitForStateChange
    // requires.
    if (SUCCEEDED(hr)) {
        hr = LOG_IF_FAILED(WaitForStateChange());
    } else {
        LOG_HR(hr);
    }
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "Custom pin %lu: request ended, hr = 0x%08X\n", m_streamId,
               static_cast<unsigned>(hr));
    // The return value carries no status: a failed request or wait shows only in the log and
    // trace, and the caller gets the earlier preferred state either way.
    return previous;
}

HRESULT CCustomPin::SendSample(IMFSample* pSample) {
    DMFT_TRACE(dmft::kTraceLevelVerbose, dmft::kTraceFlagResult,
               "Custom pin %lu: sample %p dropped\n", m_streamId, static_cast<void*>(pSample));
    return S_OK;
}

HRESULT IsCustomInputPin(CBasePin* pin, BOOL* pIsCustom) noexcept {
    RETURN_HR_IF(E_INVALIDARG, pin == nullptr || pIsCustom == nullptr);
    // The class test settles it without touching the attributes. Otherwise the category is read
    // from the pin's store, and a missing or unreadable category counts as not custom. No pin lock
    // is taken, so SetInputStreamState can call this under its own.
    BOOL custom = dynamic_cast<CCustomPin*>(pin) != nullptr;
    if (!custom) {
        GUID category = GUID_NULL;
        custom = SUCCEEDED(pin->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category)) &&
                 category == CUSTOM_STREAM_CATEGORY;
    }
    *pIsCustom = custom;
    return S_OK;
}

GUID CInPin::GetStreamCategory() {
    CAutoLock lock(&m_lock);
    // A GUID is 16 bytes and cannot be read in one atomic step, so the lock keeps a caller from
    // seeing it half written during Init.
    return m_streamCategory;
}

HRESULT CInPin::GetConnectedPin(COutPin** ppOutputPin) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_POINTER, ppOutputPin);
    return m_spConnectedPin.CopyTo(ppOutputPin);
}
