// Pins: one object per stream of the transform.
//
// CBasePin holds what input and output pins share: the stream id, the attribute store the
// pipeline sees as the stream's attributes, the offered media types, the current media
// type, the stream state and the device's kernel-streaming control for the stream. CInPin
// (and its variant CCustomPin) stands for a stream of the source transform, COutPin for a
// stream the transform exposes.
//
// Input pins negotiate their stream's state with the pipeline: the transform stores a
// preferred state and type (SetPreferred), asks the pipeline to change the stream
// (METransformInputStreamStateChanged) and waits on the pin (WaitForStateChange) until
// the pipeline answers with SetInputStreamState. Samples go input pin -> connected output
// pin -> the output pin's queue and chain -> the pipeline's ProcessOutput.
//
// Locking: a pin's own m_lock guards its media type list, current type and device manager,
// an output pin's queue and allocator, and an input pin's source, category, connected pin,
// preferred type and state-change event (GUARDED_BY below). Lock order: transform lock,
// input pin lock, output pin lock, event generator lock: an input pin hands its sample to
// its output pin under its own lock, and an output pin queues events under its own. States,
// the preferred state, the discontinuity and shutdown flags are read and written atomically
// and take no lock.
#pragma once

#include <ksproxy.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include <vector>

#include "diag/autolock.h"
#include "diag/liveobjects.h"
#include "diag/threadsafety.h"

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
                                         ULONG* BytesReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                                       ULONG DataLength, ULONG* BytesReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                      ULONG DataLength, ULONG* BytesReturned) noexcept override;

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
    // Looks for a listed type equal to `pType` (only user data may differ). TRUE when the
    // lookup worked, matched or not: `*ppMatched` (when asked) then holds a copy of the
    // listed type that matched, or null. FALSE when `pType` is null or the lookup or the
    // copy failed.
    virtual BOOL IsMediaTypeSupported(IMFMediaType* pType, IMFMediaType** ppMatched);
    // The same lookup with its status: S_OK whether or not a type matched; E_INVALIDARG for
    // a null type or one without a major type; the failure of the comparison or the copy
    // (E_OUTOFMEMORY) otherwise.
    HRESULT FindMediaType(IMFMediaType* pType, IMFMediaType** ppMatched);

    // A new copy of the index-th offered type: E_INVALIDARG for a null out pointer,
    // MF_E_NO_MORE_TYPES past the end (with *ppType null), the creation or copy failure.
    HRESULT GetMediaTypeAt(DWORD index, IMFMediaType** ppType);
    // Keeps the work queue id; no pin posts work items.
    void SetWorkQueue(DWORD queueId);
    // Replaces the kept Direct3D device manager (null clears it).
    void SetD3DManager(IUnknown* pManager);

    DWORD GetStreamId() const { return m_streamId; }
    DWORD GetWorkQueue() const { return m_workQueueId; }
    CMultipinMft* GetParent() const { return m_pParent; }
    // The current media type with a reference, or null.
    HRESULT GetCurrentMediaType(IMFMediaType** ppType);

  protected:
    CBasePin(DWORD streamId, CMultipinMft* parent) noexcept;

    std::vector<Microsoft::WRL::ComPtr<IMFMediaType>> m_mediaTypeList GUARDED_BY(m_lock);
    Microsoft::WRL::ComPtr<IMFAttributes> m_spAttributes;
    Microsoft::WRL::ComPtr<IKsControl> m_spKsControl;
    LONG m_state = DeviceStreamState_Stop;
    Microsoft::WRL::ComPtr<IUnknown> m_spDeviceManager GUARDED_BY(m_lock);
    DWORD m_workQueueId = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;
    DWORD m_streamId;
    CCriticalSection m_lock;
    Microsoft::WRL::ComPtr<IMFMediaType> m_spCurrentMediaType GUARDED_BY(m_lock);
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

    // Takes a sample from `pInputPin`. Stored through the queue's chain while the pin
    // runs, dropped (S_OK) otherwise. A null sample or a failure to store becomes one
    // MEError event on the transform's queue; the answer is then the status of posting
    // that event (S_OK when it was posted).
    virtual HRESULT AddSample(IMFSample* pSample, CBasePin* pInputPin);
    // Disables the pin, flushes its queue, gives the queue a new chain, then takes
    // `pOutputType` as its current type and `newState` as its state. E_UNEXPECTED without
    // a queue; a failed rebuild (E_OUTOFMEMORY) leaves the pin disabled with its old type.
    // `pInputType` is not used.
    virtual HRESULT ChangeMediaTypeFromInpin(IMFMediaType* pInputType, IMFMediaType* pOutputType,
                                             DeviceStreamState newState);
    // Stops the chain and releases every queued sample; S_OK.
    HRESULT FlushQueue() override;

    // Hands out the oldest queued sample through `pBuffer->pSample` (stamped with the
    // system time when it has none, marked as a discontinuity when one is pending). S_OK
    // with the buffer untouched when the pin is not running; MF_E_INVALID_STREAM_STATE
    // without a queue; MF_E_TRANSFORM_NEED_MORE_INPUT when nothing is queued. `dwFlags`
    // and `pdwStatus` are not used.
    HRESULT ProcessOutput(DWORD dwFlags, MFT_OUTPUT_DATA_BUFFER* pBuffer, DWORD* pdwStatus);
    // Replaces the kept sample allocator (null clears it).
    void SetAllocator(IMFVideoSampleAllocator* pAllocator);
    // Marks (or unmarks) the next sample handed out as a discontinuity.
    void SetDiscontinuity(BOOL flag);

    // Gives the pin its sample queue for the input stream `queueStreamId`. E_UNEXPECTED
    // when it has one already (the existing queue stays), E_OUTOFMEMORY.
    HRESULT CreateQueue(DWORD queueStreamId);

    MFSampleAllocatorUsage GetAllocatorUsage() const { return m_allocatorUsage; }
    bool HasQueue();
    // Samples waiting in the queue (0 without a queue); for tests and traces.
    size_t GetQueuedSampleCount();
    // The kept allocator with a reference, or null.
    HRESULT GetAllocator(IMFVideoSampleAllocator** ppAllocator);

    // How building the pin's own attribute store went at construction: S_OK, or the
    // failure (E_OUTOFMEMORY) that left it missing or incomplete.
    HRESULT GetStoreStatus() const { return m_hrStore; }

    // The pipeline asked for this output to be disabled: it stays disabled from then on,
    // unlike an output the transform disabled because a change failed. Read and set under
    // the transform lock.
    void MarkDisabledByPipeline() { m_bDisabledByPipeline = true; }
    bool IsDisabledByPipeline() const { return m_bDisabledByPipeline; }

  protected:
    // Traces the input pin's frame size and rate; the caller checks that the record is on.
    void TraceInputFormat(CBasePin* pInputPin);

    CPinQueue* m_pQueue GUARDED_BY(m_lock) = nullptr;
    LONG m_discontinuityPending = 0;
    MFSampleAllocatorUsage m_allocatorUsage;
    Microsoft::WRL::ComPtr<IMFVideoSampleAllocator> m_spAllocator GUARDED_BY(m_lock);
    HRESULT m_hrStore = S_OK;
    bool m_bDisabledByPipeline = false;
};

// A stream of the source transform that the transform consumes.
class CInPin : public CBasePin {
  public:
    // `pAttributes` is the source stream's attribute store; it becomes the pin's own.
    CInPin(IMFAttributes* pAttributes, DWORD streamId, CMultipinMft* parent) noexcept;
    ~CInPin() override;

    // Binds the pin to `pSource`: reads the stream category, takes the stream's
    // IKsControl from its attribute store, creates the state-change event and lists the
    // source's media types for the stream. E_INVALIDARG for a null source; on any failure
    // the pin is left without source, event and category (types already listed stay).
    virtual HRESULT Init(IMFDeviceTransform* pSource);
    // Makes `pOutputPin` (an output pin) the pin this one feeds; null, the current pin or
    // a pin that is not an output pin changes nothing.
    virtual void ConnectPin(CBasePin* pOutputPin);
    // Passes `pSample` to the connected output pin while the pin runs; otherwise (and for
    // a null sample or a pin never connected) drops it with S_OK.
    virtual HRESULT SendSample(IMFSample* pSample);
    // Drops the references to the source transform and the connected output pin, and
    // wakes a thread waiting for the pipeline's answer: that wait, and every later one,
    // fails with MF_E_SHUTDOWN.
    virtual void ShutdownPin();

    // Lists the source's media types for `streamId`, in the source's order.
    // MF_E_TRANSFORM_TYPE_NOT_SET without a source; S_OK when the source's list ended with
    // MF_E_NO_MORE_TYPES, else the status that ended it (types added before it stay).
    HRESULT GenerateMediaTypes(DWORD streamId);
    // The pipeline's answer: current type := `pType` (null clears it), state := `state`
    // (a custom pin records it as its preferred state and asks nothing: this call must not
    // wait), preferred type cleared, waiter woken. S_OK.
    HRESULT SetInputStreamState(IMFMediaType* pType, DeviceStreamState state);
    // Waits, without a time limit, until the pipeline has answered. The caller holds neither
    // this pin's lock nor the transform lock: the answer takes both. S_OK; MF_E_SHUTDOWN once the
    // pin is shut down; E_UNEXPECTED before Init; a failed wait as HRESULT_FROM_WIN32 of its error.
    HRESULT WaitForStateChange() EXCLUDES(m_lock);
    // The preferred state and type (with a reference, may be null) into each non-null out
    // pointer. S_OK.
    HRESULT GetPreferredState(DWORD* pState, IMFMediaType** ppType);
    // Stores the state and type the transform asks the pipeline for.
    void SetPreferred(DeviceStreamState state, IMFMediaType* pType);
    // The stream category Init read (GUID_NULL before Init or after a failed one).
    GUID GetStreamCategory();

    // The output pin this one feeds, with a reference, or null.
    HRESULT GetConnectedPin(COutPin** ppOutputPin);

  protected:
    HRESULT BindToSource(IMFDeviceTransform* pSource);

    Microsoft::WRL::ComPtr<IMFDeviceTransform> m_spSourceTransform GUARDED_BY(m_lock);
    GUID m_streamCategory GUARDED_BY(m_lock) = {};
    Microsoft::WRL::ComPtr<COutPin> m_spConnectedPin GUARDED_BY(m_lock);
    LONG m_preferredState = DeviceStreamState_Stop;
    Microsoft::WRL::ComPtr<IMFMediaType> m_spPreferredMediaType GUARDED_BY(m_lock);
    HANDLE m_hStateChangeEvent GUARDED_BY(m_lock) = nullptr;
    // Set by ShutdownPin: no answer from the pipeline is waited for any more.
    LONG m_bShutdown = FALSE;
};

// An input stream of the custom category: never bridged to an output. Its samples go
// nowhere, and a state change is a request to the pipeline rather than a state.
class CCustomPin : public CInPin {
  public:
    using CInPin::CInPin;

    // Asks the pipeline to put the stream into `newState` (with the first listed type for
    // Run) and waits for its answer; returns the state preferred before. A state already
    // preferred returns at once. The pin's own state stays Stop.
    DeviceStreamState SetState(DeviceStreamState newState) override;
    // S_OK; the sample is dropped.
    HRESULT SendSample(IMFSample* pSample) override;
};

// Sets *pIsCustom to TRUE when `pin` is a custom input pin: a CCustomPin, or a pin whose
// MF_DEVICESTREAM_STREAM_CATEGORY reads as CUSTOM_STREAM_CATEGORY; else FALSE. Returns
// S_OK, or E_INVALIDARG for a null pin or out pointer. The one test of a custom pin: the
// transform asks it of its input pin list, an input pin of itself.
HRESULT IsCustomInputPin(CBasePin* pin, BOOL* pIsCustom) noexcept;
