#include "pins/basepin.h"

#include "diag/multipinmftutils.h"
#include "pins/multipinmfthelpers.h"
#include "transform/autolock.h"
#include "transform/growth.h"

using Microsoft::WRL::ComPtr;

namespace {

// The hardware URL every output pin's attribute store carries.
constexpr WCHAR kOutputPinHardwareUrl[] = L"Vevove_DodiveRizadavazEzi";

// The three items every output pin's store starts with, in this order.
HRESULT WriteOutputPinAttributes(IMFAttributes* attributes) {
    RETURN_IF_FAILED(attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE));
    RETURN_IF_FAILED(attributes->SetString(MFT_ENUM_HARDWARE_URL_Attribute, kOutputPinHardwareUrl));
    RETURN_IF_FAILED(attributes->SetUINT32(MF_TRANSFORM_ASYNC, TRUE));
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CBasePin

CBasePin::CBasePin(DWORD streamId, CMultipinMft* parent) noexcept
    : m_streamId(streamId), m_pParent(parent) {
    InitializeCriticalSection(&m_lock);
}

CBasePin::~CBasePin() {
    DeleteCriticalSection(&m_lock);
}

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

ULONG CBasePin::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_refCount));
}

ULONG CBasePin::Release() {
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
                             ULONG DataLength, ULONG* BytesReturned) {
    if (m_spKsControl == nullptr) {
        return E_NOTIMPL;
    }
    return m_spKsControl->KsProperty(Property, PropertyLength, PropertyData, DataLength,
                                     BytesReturned);
}

HRESULT CBasePin::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) {
    return S_OK;
}

HRESULT CBasePin::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) {
    return S_OK;
}

DeviceStreamState CBasePin::GetState() {
    return static_cast<DeviceStreamState>(InterlockedCompareExchange(&m_state, 0, 0));
}

DeviceStreamState CBasePin::SetState(DeviceStreamState newState) {
    return static_cast<DeviceStreamState>(InterlockedExchange(&m_state, newState));
}

HRESULT CBasePin::FlushQueue() {
    return S_OK;
}

HRESULT CBasePin::GetAttributes(IMFAttributes** ppAttributes) {
    return QueryInterface(IID_IMFAttributes, reinterpret_cast<void**>(ppAttributes));
}

HRESULT CBasePin::AddMediaType(DWORD* pIndex, IMFMediaType* pType) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_INVALIDARG, pType);
    RETURN_IF_FAILED(CatchGrowthFailure([&] { m_mediaTypeList.emplace_back(pType); }));
    if (pIndex != nullptr) {
        *pIndex = static_cast<DWORD>(m_mediaTypeList.size() - 1);
    }
    return S_OK;
}

BOOL CBasePin::IsMediaTypeSupported(IMFMediaType* pType, IMFMediaType** ppMatched) {
    // The type lookup arrives with the pin subsystem; until then no lookup succeeds.
    if (ppMatched != nullptr) {
        *ppMatched = nullptr;
    }
    return FALSE;
}

HRESULT CBasePin::GetMediaTypeAt(DWORD index, IMFMediaType** ppType) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_INVALIDARG, ppType);
    *ppType = nullptr;
    if (index >= m_mediaTypeList.size()) {
        return MF_E_NO_MORE_TYPES;
    }
    ComPtr<IMFMediaType> copy;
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
    return m_spCurrentMediaType.CopyTo(ppType);
}

// ---------------------------------------------------------------------------------------
// COutPin

COutPin::COutPin(DWORD streamId, CMultipinMft* parent, IKsControl* pKsControl,
                 MFSampleAllocatorUsage allocatorUsage) noexcept
    : CBasePin(streamId, parent), m_allocatorUsage(allocatorUsage) {
    m_spKsControl = pKsControl;
    // A store that could not be written is kept as far as it got: the pin still exists,
    // and whoever creates it can see the missing attributes.
    if (SUCCEEDED(LOG_IF_FAILED(MFCreateAttributes(&m_spAttributes, 3)))) {
        (void)WriteOutputPinAttributes(m_spAttributes.Get());
    }
}

COutPin::~COutPin() {
    if (m_pQueue != nullptr) {
        m_pQueue->Release();
        m_pQueue = nullptr;
    }
}

HRESULT COutPin::AddSample(IMFSample*, CBasePin*) {
    // The sample path arrives with the output pins.
    return E_NOTIMPL;
}

HRESULT COutPin::ChangeMediaTypeFromInpin(IMFMediaType*, IMFMediaType*, DeviceStreamState) {
    // Media-type changes arrive with the output pins.
    return E_NOTIMPL;
}

HRESULT COutPin::CreateQueue(DWORD queueStreamId) {
    CAutoLock lock(&m_lock);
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
    m_spAttributes = pAttributes;
}

CInPin::~CInPin() {
    if (m_hStateChangeEvent != nullptr) {
        CloseHandle(m_hStateChangeEvent);
        m_hStateChangeEvent = nullptr;
    }
}

HRESULT CInPin::Init(IMFDeviceTransform*) {
    // Binding to the source transform arrives with the input pins.
    return E_NOTIMPL;
}

void CInPin::ConnectPin(CBasePin* pOutputPin) {
    CAutoLock lock(&m_lock);
    COutPin* outputPin = dynamic_cast<COutPin*>(pOutputPin);
    if (outputPin != nullptr && outputPin != m_spConnectedPin.Get()) {
        m_spConnectedPin = outputPin;
    }
}

HRESULT CInPin::SendSample(IMFSample*) {
    // The sample path arrives with the input pins.
    return E_NOTIMPL;
}

void CInPin::ShutdownPin() {
    CAutoLock lock(&m_lock);
    m_spSourceTransform = nullptr;
    m_spConnectedPin = nullptr;
}

HRESULT CInPin::GetConnectedPin(COutPin** ppOutputPin) {
    CAutoLock lock(&m_lock);
    RETURN_HR_IF_NULL(E_POINTER, ppOutputPin);
    return m_spConnectedPin.CopyTo(ppOutputPin);
}
