// The media object interfaces: attribute stores, media types, buffers and samples,
// asynchronous callbacks and results, media events and event queues.
//
// Declared in the platform's slot order with its signatures, so that objects of either
// side can be handed across. Implementations are created with the functions of mfapi.h.
#pragma once

#include "hvx/guids.h"
#include "hvx/wintypes.h"
#include "mferror.h"
#include "propidl.h"
#include "unknwn.h"
#include "winerror.h"

// A time or duration in 100-nanosecond units.
typedef LONGLONG MFTIME;

// ---------------------------------------------------------------------------------------
// Attribute stores

// The value types an attribute store keeps, named by their PROPVARIANT type tags.
typedef enum _MF_ATTRIBUTE_TYPE {
    MF_ATTRIBUTE_UINT32 = VT_UI4,
    MF_ATTRIBUTE_UINT64 = VT_UI8,
    MF_ATTRIBUTE_DOUBLE = VT_R8,
    MF_ATTRIBUTE_GUID = VT_CLSID,
    MF_ATTRIBUTE_STRING = VT_LPWSTR,
    MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
    MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
} MF_ATTRIBUTE_TYPE;

// Which items IMFAttributes::Compare compares.
typedef enum _MF_ATTRIBUTES_MATCH_TYPE {
    MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,     // every item of ours is in theirs, equal
    MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,   // every item of theirs is in ours, equal
    MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,     // the same items with the same values
    MF_ATTRIBUTES_MATCH_INTERSECTION = 3,  // keys present in both have equal values
    MF_ATTRIBUTES_MATCH_SMALLER = 4,       // the smaller store's items are in the other
} MF_ATTRIBUTES_MATCH_TYPE;

// A set of (GUID key, typed value) items in insertion order. Every method is safe to
// call from several threads; LockStore/UnlockStore group calls into one atomic step.
//
// Common errors: MF_E_ATTRIBUTENOTFOUND for a missing key, MF_E_INVALIDTYPE when the
// item holds another type, E_POINTER for a required null pointer.
struct DECLSPEC_NOVTABLE IMFAttributes : public IUnknown {
    // Copies the item's value into *pValue (free it with PropVariantClear); with a null
    // pValue only tests whether the key is present.
    virtual HRESULT STDMETHODCALLTYPE GetItem(REFGUID guidKey, PROPVARIANT* pValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemType(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) = 0;
    // *pbResult = whether the key holds a value of Value's type equal to it (S_OK either
    // way; a missing key compares unequal).
    virtual HRESULT STDMETHODCALLTYPE CompareItem(REFGUID guidKey, REFPROPVARIANT Value,
                                                  BOOL* pbResult) = 0;
    // Compares this store with pTheirs as MatchType says; E_INVALIDARG for another type,
    // and *pbResult is then left as it was.
    virtual HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* pTheirs,
                                              MF_ATTRIBUTES_MATCH_TYPE MatchType,
                                              BOOL* pbResult) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID guidKey, UINT32* punValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID guidKey, UINT64* punValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDouble(REFGUID guidKey, double* pfValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGUID(REFGUID guidKey, GUID* pguidValue) = 0;
    // Length of a string value in characters, without the terminator.
    virtual HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID guidKey, UINT32* pcchLength) = 0;
    // Copies a string value with its terminator into pwszValue of cchBufSize characters
    // (the terminator counts); HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does
    // not fit. *pcchLength (optional) receives the length without terminator, also when
    // it does not fit.
    virtual HRESULT STDMETHODCALLTYPE GetString(REFGUID guidKey, LPWSTR pwszValue,
                                                UINT32 cchBufSize, UINT32* pcchLength) = 0;
    // A copy of a string value in CoTaskMemAlloc memory (the caller frees it with
    // CoTaskMemFree) and its length without terminator.
    virtual HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID guidKey, LPWSTR* ppwszValue,
                                                         UINT32* pcchLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID guidKey, UINT32* pcbBlobSize) = 0;
    // Copies a byte-array value into pBuf of cbBufSize bytes;
    // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit. *pcbBlobSize
    // (optional) receives the value's size either way.
    virtual HRESULT STDMETHODCALLTYPE GetBlob(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize,
                                              UINT32* pcbBlobSize) = 0;
    // A copy of a byte-array value in CoTaskMemAlloc memory.
    virtual HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID guidKey, UINT8** ppBuf,
                                                       UINT32* pcbSize) = 0;
    // Queries an object value for riid.
    virtual HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID guidKey, REFIID riid, LPVOID* ppv) = 0;
    // Sets a copy of Value; MF_E_INVALIDTYPE for a type that is not an MF_ATTRIBUTE_TYPE.
    virtual HRESULT STDMETHODCALLTYPE SetItem(REFGUID guidKey, REFPROPVARIANT Value) = 0;
    // Removes the key (S_OK also when it was absent).
    virtual HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID guidKey) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAllItems() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID guidKey, UINT32 unValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID guidKey, UINT64 unValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDouble(REFGUID guidKey, double fValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guidKey, REFGUID guidValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetString(REFGUID guidKey, LPCWSTR wszValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBlob(REFGUID guidKey, const UINT8* pBuf,
                                              UINT32 cbBufSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID guidKey, IUnknown* pUnknown) = 0;
    // Takes the store's lock (recursively); other threads' calls wait until UnlockStore.
    virtual HRESULT STDMETHODCALLTYPE LockStore() = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockStore() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcItems) = 0;
    // The item at unIndex in insertion order; E_INVALIDARG past the end. pValue may be
    // null.
    virtual HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 unIndex, GUID* pguidKey,
                                                     PROPVARIANT* pValue) = 0;
    // Replaces every item of pDest with a copy of this store's items.
    virtual HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* pDest) = 0;
};
HVX_INTERFACE_ID(IMFAttributes, IID_IMFAttributes);

// ---------------------------------------------------------------------------------------
// Buffers and samples

// A block of memory with a maximum and a current (valid data) length.
struct DECLSPEC_NOVTABLE IMFMediaBuffer : public IUnknown {
    // Gives access to the memory until Unlock; pcbMaxLength and pcbCurrentLength optional.
    virtual HRESULT STDMETHODCALLTYPE Lock(BYTE** ppbBuffer, DWORD* pcbMaxLength,
                                           DWORD* pcbCurrentLength) = 0;
    // Ends one Lock; MF_E_INVALIDREQUEST when there is none to end.
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* pcbCurrentLength) = 0;
    // E_INVALIDARG above the maximum length.
    virtual HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD cbCurrentLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pcbMaxLength) = 0;
};
HVX_INTERFACE_ID(IMFMediaBuffer, IID_IMFMediaBuffer);

// A unit of media data: attributes, a time, a duration, flags and a list of buffers.
// Times are in 100-nanosecond units.
struct DECLSPEC_NOVTABLE IMFSample : public IMFAttributes {
    // Reserved: always zero; a nonzero value is E_INVALIDARG.
    virtual HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* pdwSampleFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD dwSampleFlags) = 0;
    // MF_E_NO_SAMPLE_TIMESTAMP when no time was set.
    virtual HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* phnsSampleTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG hnsSampleTime) = 0;
    // MF_E_NO_SAMPLE_DURATION when no duration was set.
    virtual HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* phnsSampleDuration) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG hnsSampleDuration) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* pdwBufferCount) = 0;
    // E_INVALIDARG for an index past the end.
    virtual HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD dwIndex,
                                                       IMFMediaBuffer** ppBuffer) = 0;
    // Merges the buffers into one (copying when there are several) and returns it;
    // E_UNEXPECTED when the sample has no buffer.
    virtual HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** ppBuffer) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* pBuffer) = 0;  // null: E_INVALIDARG
    virtual HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD dwIndex) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveAllBuffers() = 0;
    // Sum of the buffers' current lengths.
    virtual HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* pcbTotalLength) = 0;
    // Copies the buffers' data, in order, into pBuffer and sets its current length;
    // MF_E_BUFFERTOOSMALL when it cannot hold them.
    virtual HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* pBuffer) = 0;
};
HVX_INTERFACE_ID(IMFSample, IID_IMFSample);

// ---------------------------------------------------------------------------------------
// Media types

#define MF_MEDIATYPE_EQUAL_MAJOR_TYPES 0x00000001
#define MF_MEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define MF_MEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

// An attribute store that describes a format (MF_MT_MAJOR_TYPE, MF_MT_SUBTYPE, ...).
struct DECLSPEC_NOVTABLE IMFMediaType : public IMFAttributes {
    // MF_E_ATTRIBUTENOTFOUND when no major type is set.
    virtual HRESULT STDMETHODCALLTYPE GetMajorType(GUID* pguidMajorType) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;
    // Sets the MF_MEDIATYPE_EQUAL_* flags that hold; S_OK when all four hold, else
    // S_FALSE; E_INVALIDARG (flags 0) when either type has no major type.
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IMFMediaType* pIMediaType, DWORD* pdwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRepresentation(GUID guidRepresentation,
                                                        LPVOID* ppvRepresentation) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeRepresentation(GUID guidRepresentation,
                                                         LPVOID pvRepresentation) = 0;
};
HVX_INTERFACE_ID(IMFMediaType, IID_IMFMediaType);

// ---------------------------------------------------------------------------------------
// Asynchronous callbacks

struct IMFAsyncCallback;

// The state of one asynchronous operation, handed to the callback's Invoke.
struct DECLSPEC_NOVTABLE IMFAsyncResult : public IUnknown {
    // The caller's state object (a new reference); E_POINTER when there is none.
    virtual HRESULT STDMETHODCALLTYPE GetState(IUnknown** ppunkState) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(HRESULT hrStatus) = 0;
    // The operation's object (a new reference); E_POINTER when there is none.
    virtual HRESULT STDMETHODCALLTYPE GetObject(IUnknown** ppObject) = 0;
    virtual IUnknown* STDMETHODCALLTYPE GetStateNoAddRef() = 0;
};
HVX_INTERFACE_ID(IMFAsyncResult, IID_IMFAsyncResult);

// Implemented by the caller of an asynchronous operation.
struct DECLSPEC_NOVTABLE IMFAsyncCallback : public IUnknown {
    // Flags (MFASYNC_*) and the work queue to run Invoke on; E_NOTIMPL means defaults.
    virtual HRESULT STDMETHODCALLTYPE GetParameters(DWORD* pdwFlags, DWORD* pdwQueue) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pAsyncResult) = 0;
};
HVX_INTERFACE_ID(IMFAsyncCallback, IID_IMFAsyncCallback);

#define MFASYNC_FAST_IO_PROCESSING_CALLBACK 0x00000001
#define MFASYNC_SIGNAL_CALLBACK 0x00000002
#define MFASYNC_BLOCKING_CALLBACK 0x00000004
#define MFASYNC_REPLY_CALLBACK 0x00000008
#define MFASYNC_LOCALIZE_REMOTE_CALLBACK 0x00000010

#define MFASYNC_CALLBACK_QUEUE_UNDEFINED 0x00000000
#define MFASYNC_CALLBACK_QUEUE_STANDARD 0x00000001
#define MFASYNC_CALLBACK_QUEUE_RT 0x00000002
#define MFASYNC_CALLBACK_QUEUE_IO 0x00000003
#define MFASYNC_CALLBACK_QUEUE_TIMER 0x00000004
#define MFASYNC_CALLBACK_QUEUE_MULTITHREADED 0x00000005
#define MFASYNC_CALLBACK_QUEUE_LONG_FUNCTION 0x00000007
#define MFASYNC_CALLBACK_QUEUE_PRIVATE_MASK 0xFFFF0000
#define MFASYNC_CALLBACK_QUEUE_ALL 0xFFFFFFFF

// ---------------------------------------------------------------------------------------
// Media events

typedef DWORD MediaEventType;

enum {
    MEUnknown = 0,
    MEError = 1,
    MEExtendedType = 2,
    MENonFatalError = 3,
    MEGenericV1Anchor = MENonFatalError,
    MESessionUnknown = 100,
    MESourceUnknown = 200,
    MESourceStarted = 201,
    MEStreamStarted = 202,
    MESourceStopped = 207,
    MEStreamStopped = 208,
    MEEndOfStream = 212,
    MEMediaSample = 213,
    MEStreamFormatChanged = 216,
    MESinkUnknown = 300,
    METrustUnknown = 400,
    MEWMDRMLicenseBackupCompleted = 500,
    METransformUnknown = 600,
    METransformNeedInput = 601,
    METransformHaveOutput = 602,
    METransformDrainComplete = 603,
    METransformMarker = 604,
    METransformInputStreamStateChanged = 605,
    MEByteStreamCharacteristicsChanged = 700,
    MEVideoCaptureDeviceRemoved = 800,
    MEVideoCaptureDevicePreempted = 801,
    MEStreamSinkFormatInvalidated = 802,
    MEEncodingParameters = 803,
    MEContentProtectionMetadata = 900,
    MEDeviceThermalStateChanged = 950,
    MEReservedMax = 10000,
};

// An event: its type, an extended type GUID, a status, a value and attributes.
struct DECLSPEC_NOVTABLE IMFMediaEvent : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE GetType(MediaEventType* pmet) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetExtendedType(GUID* pguidExtendedType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* phrStatus) = 0;
    // A copy of the value (VT_EMPTY when there is none); free it with PropVariantClear.
    virtual HRESULT STDMETHODCALLTYPE GetValue(PROPVARIANT* pvValue) = 0;
};
HVX_INTERFACE_ID(IMFMediaEvent, IID_IMFMediaEvent);

// GetEvent: fail with MF_E_NO_EVENTS_AVAILABLE instead of waiting.
#define MF_EVENT_FLAG_NO_WAIT 0x00000001

// An object that raises events for one subscriber, synchronously or through callbacks.
struct DECLSPEC_NOVTABLE IMFMediaEventGenerator : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                                    IUnknown* punkState) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult,
                                                  IMFMediaEvent** ppEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType met, REFGUID guidExtendedType,
                                                 HRESULT hrStatus, const PROPVARIANT* pvValue) = 0;
};
HVX_INTERFACE_ID(IMFMediaEventGenerator, IID_IMFMediaEventGenerator);

// The queue behind an event generator (MFCreateEventQueue).
//
// GetEvent blocks until an event is queued or the queue is shut down (MF_E_SHUTDOWN);
// with MF_EVENT_FLAG_NO_WAIT an empty queue gives MF_E_NO_EVENTS_AVAILABLE; while a
// BeginGetEvent is pending it gives MF_E_MULTIPLE_SUBSCRIBERS. BeginGetEvent asks for the
// next event through pCallback's Invoke on a work-queue thread, where EndGetEvent
// collects it. A second BeginGetEvent before EndGetEvent: MF_S_MULTIPLE_BEGIN for the same
// callback and state, MF_E_MULTIPLE_BEGIN for the same callback with another state,
// MF_E_MULTIPLE_SUBSCRIBERS for another callback. After Shutdown every method answers
// MF_E_SHUTDOWN and the queued events are gone.
struct DECLSPEC_NOVTABLE IMFMediaEventQueue : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetEvent(DWORD dwFlags, IMFMediaEvent** ppEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* pCallback,
                                                    IUnknown* punkState) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* pResult,
                                                  IMFMediaEvent** ppEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueueEvent(IMFMediaEvent* pEvent) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueueEventParamVar(MediaEventType met,
                                                         REFGUID guidExtendedType, HRESULT hrStatus,
                                                         const PROPVARIANT* pvValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueueEventParamUnk(MediaEventType met,
                                                         REFGUID guidExtendedType, HRESULT hrStatus,
                                                         IUnknown* pUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};
HVX_INTERFACE_ID(IMFMediaEventQueue, IID_IMFMediaEventQueue);

// ---------------------------------------------------------------------------------------
// Declared only: no implementation exists in this layer.

struct IMFCollection;

// The DXGI device manager interface, declared so that callers can ask an object for it.
struct DECLSPEC_NOVTABLE IMFDXGIDeviceManager : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE hDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE hDevice, REFIID riid,
                                                      void** ppService) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockDevice(HANDLE hDevice, REFIID riid, void** ppUnkDevice,
                                                 BOOL fBlock) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* phDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResetDevice(IUnknown* pUnkDevice, UINT resetToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE TestDevice(HANDLE hDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE hDevice, BOOL fSaveState) = 0;
};
HVX_INTERFACE_ID(IMFDXGIDeviceManager, IID_IMFDXGIDeviceManager);
