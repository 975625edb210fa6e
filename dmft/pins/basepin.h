// Pins: one object per stream of the transform.
//
// CBasePin holds what input and output pins share: the stream id, the attribute store the
// pipeline sees as the stream's attributes, the offered media types, the current media
// type, the stream state and the device's kernel-streaming control for the stream. CInPin
// (and its variant CCustomPin) stands for a stream of the source transform, COutPin for a
// stream the transform exposes.
//
// What exists here is what the transform core builds on: identity, attributes, the media
// type list, state, the bridge between an input and an output pin (ConnectPin,
// CreateQueue). Sample flow, the input-stream change protocol and the pin factory arrive
// with the pin subsystem; those operations answer E_NOTIMPL until then.
//
// Locking: a pin's own m_lock guards its media type list, current type, device manager
// and the members of the derived classes. It is taken after the transform lock.
#pragma once

#include <ksproxy.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include <vector>

#include "diag/liveobjects.h"

class CMultipinMft;
class CPinQueue;

class CBasePin : public IMFAttributes, public IKsControl {
  public:
    // IUnknown, shared by both faces. IID_IUnknown and IID_IMFAttributes give the
    // attribute face, IID_IKsControl the control face; E_POINTER for a null ppv,
    // E_NOINTERFACE (with *ppv null) otherwise.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMFAttributes: every operation forwards to the pin's attribute store.
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID guidKey, PROPVARIANT* pValue) override;
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) override;
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID guidKey, REFPROPVARIANT Value,
                                          BOOL* pbResult) override;
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE MatchType,
                                      BOOL* pbResult) override;
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID guidKey, UINT32* punValue) override;
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID guidKey, UINT64* punValue) override;
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID guidKey, double* pfValue) override;
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID guidKey, GUID* pguidValue) override;
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID guidKey, UINT32* pcchLength) override;
    HRESULT STDMETHODCALLTYPE GetString(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize,
                                        UINT32* pcchLength) override;
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID guidKey, LPWSTR* ppwszValue,
                                                 UINT32* pcchLength) override;
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID guidKey, UINT32* pcbBlobSize) override;
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize,
                                      UINT32* pcbBlobSize) override;
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID guidKey, UINT8** ppBuf,
                                               UINT32* pcbSize) override;
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID guidKey, REFIID riid, LPVOID* ppv) override;
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID guidKey, REFPROPVARIANT Value) override;
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID guidKey) override;
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override;
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID guidKey, UINT32 unValue) override;
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID guidKey, UINT64 unValue) override;
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID guidKey, double fValue) override;
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guidKey, REFGUID guidValue) override;
    HRESULT STDMETHODCALLTYPE SetString(REFGUID guidKey, LPCWSTR wszValue) override;
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID guidKey, const UINT8* pBuf,
                                      UINT32 cbBufSize) override;
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID guidKey, IUnknown* pUnknown) override;
    HRESULT STDMETHODCALLTYPE LockStore() override;
    HRESULT STDMETHODCALLTYPE UnlockStore() override;
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcItems) override;
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 unIndex, GUID* pguidKey,
                                             PROPVARIANT* pValue) override;
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* pDest) override;

    // IKsControl: KsProperty forwards to the stream's control (E_NOTIMPL without one);
    // KsMethod and KsEvent answer S_OK and do nothing.
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                         LPVOID PropertyData, ULONG DataLength,
                                         ULONG* BytesReturned) override;
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                                       ULONG DataLength, ULONG* BytesReturned) override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                      ULONG DataLength, ULONG* BytesReturned) override;

    virtual ~CBasePin();

    // The stream state (an atomic read).
    virtual DeviceStreamState GetState();
    // Stores `newState` atomically and returns the state it replaced.
    virtual DeviceStreamState SetState(DeviceStreamState newState);
    // S_OK; output pins flush their queue.
    virtual HRESULT FlushQueue();
    // The pin's own attribute face, with a reference.
    virtual HRESULT GetAttributes(IMFAttributes** ppAttributes);
    // Appends `pType` (a reference of its own, no duplicate check) and reports its index
    // through `pIndex` when that is not null. E_INVALIDARG for a null type; a list that
    // cannot grow gives E_OUTOFMEMORY (or MF_E_INVALIDINDEX, E_UNEXPECTED) and is unchanged.
    virtual HRESULT AddMediaType(DWORD* pIndex, IMFMediaType* pType);
    // Arrives with the pin subsystem; answers FALSE (a failed lookup) until then.
    virtual BOOL IsMediaTypeSupported(IMFMediaType* pType, IMFMediaType** ppMatched);

    // A new copy of the index-th offered type: E_INVALIDARG for a null out pointer,
    // MF_E_NO_MORE_TYPES past the end (with *ppType null), the creation or copy failure.
    HRESULT GetMediaTypeAt(DWORD index, IMFMediaType** ppType);
    // Keeps the work queue id; no pin posts work items.
    void SetWorkQueue(DWORD queueId);
    // Replaces the kept Direct3D device manager (null clears it).
    void SetD3DManager(IUnknown* pManager);

    DWORD GetStreamId() const { return m_streamId; }
    CMultipinMft* GetParent() const { return m_pParent; }
    // The current media type with a reference, or null.
    HRESULT GetCurrentMediaType(IMFMediaType** ppType);

  protected:
    CBasePin(DWORD streamId, CMultipinMft* parent) noexcept;

    std::vector<Microsoft::WRL::ComPtr<IMFMediaType>> m_mediaTypeList;
    Microsoft::WRL::ComPtr<IMFAttributes> m_spAttributes;
    Microsoft::WRL::ComPtr<IKsControl> m_spKsControl;
    LONG m_state = DeviceStreamState_Stop;
    Microsoft::WRL::ComPtr<IUnknown> m_spDeviceManager;
    DWORD m_workQueueId = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;
    DWORD m_streamId;
    CRITICAL_SECTION m_lock;
    Microsoft::WRL::ComPtr<IMFMediaType> m_spCurrentMediaType;
    CMultipinMft* m_pParent;
    LONG m_refCount = 0;

  private:
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};

// A stream the transform exposes to the pipeline.
class COutPin : public CBasePin {
  public:
    // Creates the pin's attribute store with MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE = 1, the
    // hardware URL "Vevove_DodiveRizadavazEzi" and MF_TRANSFORM_ASYNC = 1; `pKsControl` is
    // the control of the input stream behind it (a reference is kept).
    COutPin(DWORD streamId, CMultipinMft* parent, IKsControl* pKsControl,
            MFSampleAllocatorUsage allocatorUsage) noexcept;
    ~COutPin() override;

    // Sample path and media-type change: arrive with the output pins (E_NOTIMPL until then).
    virtual HRESULT AddSample(IMFSample* pSample, CBasePin* pInputPin);
    virtual HRESULT ChangeMediaTypeFromInpin(IMFMediaType* pInputType, IMFMediaType* pOutputType,
                                             DeviceStreamState newState);

    // Gives the pin its sample queue for the input stream `queueStreamId`. E_UNEXPECTED
    // when it has one already (the existing queue stays), E_OUTOFMEMORY.
    HRESULT CreateQueue(DWORD queueStreamId);

    MFSampleAllocatorUsage GetAllocatorUsage() const { return m_allocatorUsage; }
    bool HasQueue();

  protected:
    CPinQueue* m_pQueue = nullptr;
    LONG m_discontinuityPending = 0;
    MFSampleAllocatorUsage m_allocatorUsage;
    Microsoft::WRL::ComPtr<IMFVideoSampleAllocator> m_spAllocator;
};

// A stream of the source transform that the transform consumes.
class CInPin : public CBasePin {
  public:
    // `pAttributes` is the source stream's attribute store; it becomes the pin's own.
    CInPin(IMFAttributes* pAttributes, DWORD streamId, CMultipinMft* parent) noexcept;
    ~CInPin() override;

    // Binding to the source transform and the sample path arrive with the input pins
    // (E_NOTIMPL until then).
    virtual HRESULT Init(IMFDeviceTransform* pSource);
    // Makes `pOutputPin` (an output pin) the pin this one feeds; null, the current pin or
    // a pin that is not an output pin changes nothing.
    virtual void ConnectPin(CBasePin* pOutputPin);
    virtual HRESULT SendSample(IMFSample* pSample);
    // Drops the references to the source transform and the connected output pin.
    virtual void ShutdownPin();

    // The output pin this one feeds, with a reference, or null.
    HRESULT GetConnectedPin(COutPin** ppOutputPin);

  protected:
    Microsoft::WRL::ComPtr<IMFDeviceTransform> m_spSourceTransform;
    GUID m_streamCategory = {};
    Microsoft::WRL::ComPtr<COutPin> m_spConnectedPin;
    LONG m_preferredState = DeviceStreamState_Stop;
    Microsoft::WRL::ComPtr<IMFMediaType> m_spPreferredMediaType;
    HANDLE m_hStateChangeEvent = nullptr;
};

// An input stream of the custom category: never bridged to an output. Its own state
// handling arrives with the input pins.
class CCustomPin : public CInPin {
  public:
    using CInPin::CInPin;
};
