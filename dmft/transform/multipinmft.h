// The multi-pin device transform.
//
// CMultipinMft is the COM object the camera pipeline talks to through seven interfaces
// with one reference count: IMFDeviceTransform (the identity), IMFTransform,
// IMFShutdown, IMFMediaEventGenerator, IMFRealTimeClientEx, IKsControl and
// IMFSampleAllocatorControl. It owns one input pin per stream of the source transform,
// one output pin per stream it exposes, the map from each output stream to the input
// stream feeding it, the transform lock and its event generator. The vendor class
// CQvDMFTIL derives from it.
//
// Locking: m_csLock, the transform lock (recursive), serialises every stream, sample and
// message operation and guards the pin lists, the output-to-input map, the stream counts,
// the streaming state, the Direct3D manager and the work queue (GUARDED_BY below); the
// functions that expect their caller to hold it say REQUIRES(m_csLock). The lock order is
// transform lock, input pin lock, output pin lock, event generator lock. m_ksGuard, a
// reader/writer lock, guards the source's IKsControl (and the vendor's stream controller)
// for the kernel-streaming requests, which take no transform lock.
//
// A thread that waits for the pipeline's answer to an input-stream change never holds the
// transform lock while it waits; shutting the input pins down ends such a wait with
// MF_E_SHUTDOWN.
#pragma once

#include <ksproxy.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>
#include <wrl/client.h>

#include <map>
#include <memory>
#include <vector>

#include "diag/autolock.h"
#include "diag/liveobjects.h"
#include "diag/threadsafety.h"
#include "pins/basepin.h"
#include "transform/mediaeventgenerator.h"
#include "transform/modulelifetime.h"

class CMultipinMft : public IMFDeviceTransform,
                     public IMFShutdown,
                     public CMediaEventGenerator,
                     public IMFRealTimeClientEx,
                     public IKsControl,
                     public IMFSampleAllocatorControl,
                     public CDMFTModuleLifeTimeManager {
  public:
    // IUnknown, shared by every interface. IID_IUnknown and IID_IMFDeviceTransform give
    // the same pointer. E_POINTER for a null ppv; E_NOINTERFACE (with *ppv null) for an
    // interface the object does not have.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    // The last Release destroys the object.
    ULONG STDMETHODCALLTYPE Release() override;

    // IMFDeviceTransform.
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* pAttributes) override;
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex,
                                                    IMFMediaType** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamID,
                                                  IMFMediaType** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD dwInputStreamID,
                                                       IMFAttributes** ppAttributes) override;
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex,
                                                     IMFMediaType** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamID,
                                                   IMFMediaType** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                        IMFAttributes** ppAttributes) override;
    // The input and output stream counts. E_INVALIDARG for a null pointer.
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                             DWORD* pcOutputStreams) override;
    // The stream ids of the input and output pins, in list order. MF_E_BUFFERTOOSMALL
    // (nothing written) when either array is shorter than its stream count; E_POINTER
    // for a null array of non-zero size.
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                           DWORD dwOutputIDArraySize, DWORD* pdwOutputIDs) override;
    // S_OK; the event is ignored.
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD dwInputStreamID, IMFMediaEvent* pEvent) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                           DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage, ULONG_PTR ulParam) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                            MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                            DWORD* pdwStatus) override;
    HRESULT STDMETHODCALLTYPE SetInputStreamState(DWORD dwStreamID, IMFMediaType* pMediaType,
                                                  DeviceStreamState value, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamState(DWORD dwStreamID,
                                                  DeviceStreamState* value) override;
    HRESULT STDMETHODCALLTYPE SetOutputStreamState(DWORD dwStreamID, IMFMediaType* pMediaType,
                                                   DeviceStreamState value, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamState(DWORD dwStreamID,
                                                   DeviceStreamState* value) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD dwStreamID,
                                                           DeviceStreamState* value,
                                                           IMFMediaType** ppMediaType) override;
    HRESULT STDMETHODCALLTYPE FlushInputStream(DWORD dwStreamIndex, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE FlushOutputStream(DWORD dwStreamIndex, DWORD dwFlags) override;

    // The per-output state and media-type change that SetOutputStreamState runs, with the
    // transform lock held once (not recursively) by the caller: disables and flushes the
    // pair of pins, asks the pipeline to change the input stream and waits for the answer
    // with the lock released, then gives the output pin the new type and state (an output that was
    // Disabled stays Disabled) and queues MEDeviceStreamCreated. Nothing is asked when the
    // state and the type do not change. Errors: E_INVALIDARG (no such output),
    // MF_E_INVALIDMEDIATYPE (a type the output does not offer), MF_E_INVALIDSTREAMNUMBER
    // (output not mapped), MF_E_SHUTDOWN (the transform was shut down during the wait),
    // the output pin's or the event queue's failure; after a failure past the request both
    // pins stay Disabled.
    virtual HRESULT ChangeMediaTypeEx(ULONG outputStreamId, IMFMediaType* pMediaType,
                                      DeviceStreamState requestedState) REQUIRES(m_csLock);

    // IMFShutdown. Shutdown here shuts the event generator down; the vendor class
    // overrides it with the full order.
    HRESULT STDMETHODCALLTYPE Shutdown() override;
    // MF_E_INVALIDREQUEST before Shutdown; after it S_OK and MFSHUTDOWN_COMPLETED.
    // E_INVALIDARG for a null pointer.
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* pStatus) override;

    // IMFRealTimeClientEx.
    HRESULT STDMETHODCALLTYPE RegisterThreadsEx(DWORD* pdwTaskIndex, LPCWSTR wszClassName,
                                                LONG lBasePriority) override;
    HRESULT STDMETHODCALLTYPE UnregisterThreads() override;
    HRESULT STDMETHODCALLTYPE SetWorkQueueEx(DWORD dwMultithreadedWorkQueueId,
                                             LONG lWorkItemBasePriority) override;

    // IKsControl.
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY Property, ULONG PropertyLength,
                                         LPVOID PropertyData, ULONG DataLength,
                                         ULONG* BytesReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData,
                                       ULONG DataLength, ULONG* BytesReturned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData,
                                      ULONG DataLength, ULONG* BytesReturned) noexcept override;

    // IMFSampleAllocatorControl.
    HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD dwOutputStreamID,
                                                  IUnknown* pAllocator) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD dwOutputStreamID, DWORD* pdwInputStreamID,
                                                MFSampleAllocatorUsage* peUsage) override;

    // IMFTransform::GetAttributes: a new reference to the transform's own attribute store
    // (MF_TRANSFORM_ASYNC, MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, MF_SA_D3D_AWARE = 1 and the
    // hardware URL "VuduvaZavevEdiRid"). E_INVALIDARG for a null pointer; E_OUTOFMEMORY
    // when the store could not be built at construction.
    HRESULT GetAttributes(IMFAttributes** ppAttributes);

    // ---- pin lists (none of these takes the transform lock)

    // The first input / output pin with stream id `streamId`, or null. No reference is
    // added; a caller that keeps the pin beyond the lock adds one.
    CInPin* FindInputPin(DWORD streamId) REQUIRES(m_csLock);
    COutPin* FindOutputPin(DWORD streamId) REQUIRES(m_csLock);

    // Adds a reference to `pin` at the end of the list. E_INVALIDARG for null; a list that
    // cannot grow gives E_OUTOFMEMORY (MF_E_INVALIDINDEX, E_UNEXPECTED) and is unchanged.
    HRESULT AppendInputPin(CInPin* pin) REQUIRES(m_csLock);
    HRESULT AppendOutputPin(COutPin* pin) REQUIRES(m_csLock);

    // The input stream feeding output stream `outputStreamId`: MF_E_INVALIDSTREAMNUMBER
    // when it is not mapped, E_INVALIDARG for a null out pointer.
    HRESULT GetInputStreamIdForOutput(DWORD outputStreamId, DWORD* pInputStreamId)
        REQUIRES(m_csLock);

    // The pin factory. Creates an input pin (a CCustomPin for the custom stream category,
    // with `*pIsCustom` = TRUE, else a CInPin) on the source stream `streamId`'s attributes,
    // or (`isOutput`) an output pin `outputStreamId` on the input pin `streamId`, carrying
    // that stream's category, frame-source types and extension plug-in. The new pin has one
    // reference. Errors: E_INVALIDARG for a null argument or (output) no input pin
    // `streamId`; the source's or the attribute store's failure; E_OUTOFMEMORY. The caller
    // initialises (input) or bridges (output) the pin.
    static HRESULT CreatePin(CMultipinMft* pTransform, DWORD streamId, DWORD outputStreamId,
                             BOOL isOutput, CBasePin** ppPin, BOOL* pIsCustom)
        REQUIRES(pTransform->m_csLock);

    // Makes `outPin` the output fed by `inPin`: copies every media type `inPin` offers to
    // `outPin`, gives `outPin` its queue for `inPin`'s stream, connects the pair and maps
    // the output id to the input id (an output id already mapped keeps its first mapping).
    // MF_E_INVALID_STREAM_DATA when no type was added: the caller then creates no output
    // for this stream. E_INVALIDARG for a null pin; otherwise the first failure, after
    // which the input pin is not connected and the output id not mapped.
    HRESULT BridgeInputPinOutputPin(CInPin* inPin, COutPin* outPin) REQUIRES(m_csLock);

    // ---- streams and samples (internal)

    // The source transform with a reference. E_UNEXPECTED before initialisation set it.
    HRESULT GetSourceTransform(IMFDeviceTransform** ppSource);

    // What the extension plug-ins of the output streams get as their connection point: an
    // IKsControl that forwards to this transform while it lives and holds no reference to
    // it, so a plug-in can never keep the transform alive. Created on first use; null when
    // out of memory.
    IKsControl* PluginConnectionPoint();

    // Queues an event of type `met` (extended type `guidExtendedType`, status S_OK) whose
    // MF_EVENT_MFT_INPUT_STREAM_ID is `streamId`. The first failure (MF_E_SHUTDOWN after
    // shutdown) is returned.
    HRESULT QueueStreamEvent(MediaEventType met, REFGUID guidExtendedType, DWORD streamId);

    // Starts (Run) or stops (any other state) every custom input stream through the
    // pipeline, one request and answer at a time. Not under the transform lock: the answers
    // take it. S_OK without custom pins; else the first failed request.
    HRESULT NotifyCustomInputStreams(DeviceStreamState state) EXCLUDES(m_csLock);

    // Empties every output pin's queue, each pin disabled meanwhile and then put back into
    // its state (MFT_MESSAGE_COMMAND_FLUSH).
    void FlushAllOutputPins();

  protected:
    // Builds the pins over the source transform (m_spSourceMft, which the caller set): one
    // input pin per source stream through the pin factory, each initialised on the source,
    // then an output pin for every input pin that is not custom and offers a media type,
    // bridged to it and numbered 0, 1, 2, ... Updates the stream counts and the custom pin
    // count. Errors: E_UNEXPECTED without a source, the source's failure, the pin
    // factory's, Init's or the bridge's, E_OUTOFMEMORY; the pins already built stay listed
    // (the caller drops them on failure).
    HRESULT CreateStreamPins() REQUIRES(m_csLock);

    // Shutdown's part for the pins: every input pin drops its source and output pin and
    // wakes a waiting thread; every output pin loses its extension plug-in connection
    // point (which refers back to the transform).
    void ShutdownPins() REQUIRES(m_csLock);

    // Called by ChangeMediaTypeEx once it knows that the input stream must change, before
    // the request is posted; the vendor class records stream stops here. Does nothing.
    virtual void OnInputStreamChange(DeviceStreamState oldOutputState,
                                     DeviceStreamState requestedState);

    // The source's IKsControl, with a reference. Kernel-streaming requests take no transform
    // lock, so they take the control under m_ksGuard (shared); whoever changes it
    // (initialisation) does so through SetSourceKsControl, which holds it exclusively.
    Microsoft::WRL::ComPtr<IKsControl> SourceKsControl() const EXCLUDES(m_ksGuard);
    void SetSourceKsControl(IKsControl* control) EXCLUDES(m_ksGuard);

    // Cuts the plug-ins' connection point off this transform, waiting for a call through it
    // that is in progress. A destructor calls it first, before any part of the transform
    // goes; calling it again does nothing.
    void DetachPluginConnectionPoint() noexcept;

  private:
    // CreateStreamPins' steps: the input pin of source stream `streamId`; the output pin
    // (number *pNext, which then advances) for `inPin` unless it is custom or offers no type.
    HRESULT CreateInputStreamPin(DWORD streamId) REQUIRES(m_csLock);
    HRESULT CreateOutputStreamPin(CInPin* inPin, DWORD* pNext) REQUIRES(m_csLock);

  protected:
    // Cannot fail: a failure to build the attribute store is only traced (GetAttributes
    // then answers E_OUTOFMEMORY).
    CMultipinMft() noexcept;

  public:
    ~CMultipinMft() override;

  protected:
    DWORD m_dwInputStreamCount GUARDED_BY(m_csLock) = 0;
    DWORD m_dwOutputStreamCount GUARDED_BY(m_csLock) = 0;
    DWORD m_dwCustomPinCount GUARDED_BY(m_csLock) = 0;
    // Written under the transform lock, and read and written atomically.
    LONG m_lStreamingState GUARDED_BY(m_csLock) = DeviceStreamState_Stop;
    std::vector<Microsoft::WRL::ComPtr<COutPin>> m_vOutputPins GUARDED_BY(m_csLock);
    std::vector<Microsoft::WRL::ComPtr<CInPin>> m_vInputPins GUARDED_BY(m_csLock);
    LONG m_lRefCount = 0;
    CCriticalSection m_csLock ACQUIRED_BEFORE(m_csGenerator);
    Microsoft::WRL::ComPtr<IUnknown> m_spDxManager GUARDED_BY(m_csLock);
    Microsoft::WRL::ComPtr<IMFDeviceTransform> m_spSourceMft;
    DWORD m_dwWorkQueueId GUARDED_BY(m_csLock) = MFASYNC_CALLBACK_QUEUE_MULTITHREADED;
    LONG m_lWorkQueuePriority GUARDED_BY(m_csLock) = 0;
    Microsoft::WRL::ComPtr<IKsControl> m_spIkscontrol GUARDED_BY(m_ksGuard);
    // Guards m_spIkscontrol (and the vendor's stream controller) against requests that run
    // without the transform lock.
    mutable CSharedMutex m_ksGuard;
    Microsoft::WRL::ComPtr<IMFAttributes> m_spMftAttributes;
    std::map<DWORD, DWORD> m_mapOutToIn GUARDED_BY(m_csLock);
    std::unique_ptr<WCHAR[]> m_pwszSymbolicLink;

  private:
    class CPluginConnectionPoint;
    // Detached (and released) by the destructor; plug-ins may hold it longer.
    CPluginConnectionPoint* m_pConnectionPoint = nullptr;

    // The IMFTransform face. It lives inside the transform rather than among its bases
    // because several of its operations (GetInputCurrentType, ProcessMessage, ProcessInput,
    // ProcessOutput) share names and signatures with IMFDeviceTransform operations that must
    // answer differently, and a derived class's override would otherwise replace both.
    // Its IUnknown is the transform's.
    class CTransformView final : public IMFTransform {
      public:
        explicit CTransformView(CMultipinMft* outer) noexcept : m_pOuter(outer) {}

        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;

        HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* pdwInputMinimum, DWORD* pdwInputMaximum,
                                                  DWORD* pdwOutputMinimum,
                                                  DWORD* pdwOutputMaximum) override;
        HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcInputStreams,
                                                 DWORD* pcOutputStreams) override;
        HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD dwInputIDArraySize, DWORD* pdwInputIDs,
                                               DWORD dwOutputIDArraySize,
                                               DWORD* pdwOutputIDs) override;
        HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD dwInputStreamID,
                                                     MFT_INPUT_STREAM_INFO* pStreamInfo) override;
        HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD dwOutputStreamID,
                                                      MFT_OUTPUT_STREAM_INFO* pStreamInfo) override;
        HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** pAttributes) override;
        HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD dwInputStreamID,
                                                           IMFAttributes** pAttributes) override;
        HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD dwOutputStreamID,
                                                            IMFAttributes** pAttributes) override;
        HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD dwStreamID) override;
        HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD cStreams, DWORD* adwStreamIDs) override;
        HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD dwInputStreamID, DWORD dwTypeIndex,
                                                        IMFMediaType** ppType) override;
        HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD dwOutputStreamID, DWORD dwTypeIndex,
                                                         IMFMediaType** ppType) override;
        HRESULT STDMETHODCALLTYPE SetInputType(DWORD dwInputStreamID, IMFMediaType* pType,
                                               DWORD dwFlags) override;
        HRESULT STDMETHODCALLTYPE SetOutputType(DWORD dwOutputStreamID, IMFMediaType* pType,
                                                DWORD dwFlags) override;
        HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD dwInputStreamID,
                                                      IMFMediaType** ppType) override;
        HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD dwOutputStreamID,
                                                       IMFMediaType** ppType) override;
        HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD dwInputStreamID, DWORD* pdwFlags) override;
        HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* pdwFlags) override;
        HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG hnsLowerBound,
                                                  LONGLONG hnsUpperBound) override;
        HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD dwInputStreamID,
                                               IMFMediaEvent* pEvent) override;
        HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE eMessage,
                                                 ULONG_PTR ulParam) override;
        HRESULT STDMETHODCALLTYPE ProcessInput(DWORD dwInputStreamID, IMFSample* pSample,
                                               DWORD dwFlags) override;
        HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD dwFlags, DWORD cOutputBufferCount,
                                                MFT_OUTPUT_DATA_BUFFER* pOutputSamples,
                                                DWORD* pdwStatus) override;

      private:
        CMultipinMft* const m_pOuter;
    };

    CTransformView m_transformView;
    [[no_unique_address]] [[maybe_unused]] dmft::CLiveObject m_liveObject;
};
