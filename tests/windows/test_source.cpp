/*
 * Plays the capture device beneath a device transform: a source with no inputs and one NV12 output
 * stream that answers questions about itself but delivers no samples. Create builds it with one
 * attribute store for the source and one for the stream; CreateInitializeAttributes then packs a
 * pointer to the source and its symbolic link for the transform under test. The transform reaches
 * the source's methods through that pointer, and the type and state it sets with
 * SetOutputStreamState are what the later getters return. Kernel-streaming requests are refused,
 * but those made to the source itself are counted. Objects start with one reference, owned by
 * whoever called Create.
 */
#include "test_source.h"

#include <mferror.h>

#include <new>

namespace wintest {
namespace {

using Microsoft::WRL::ComPtr;

// A kernel-streaming request for a set the device does not know.
const HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);

// A stream's attribute store: the platform's own store, plus the stream's IKsControl, which
// a device transform reaches by querying the store.
class StreamAttributes final : public IMFAttributes, public IKsControl {
  public:
    // Builds the wrapper first and the platform store inside it second. `out` stays null unless
    // all steps succeed, so a caller never sees a wrapper without its store.
    static HRESULT Create(IMFAttributes** out) {
        *out = nullptr;
        StreamAttributes* store = new (std::nothrow) StreamAttributes();
        if (store == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The 4 is only the space reserved at the start, not a limit; three attributes are set
        // below. Each later step runs only if the previous ones succeeded, so `hr` keeps the first
        // error.
        HRESULT hr = MFCreateAttributes(&store->store_, 4);
        if (SUCCEEDED(hr)) {
            hr = store->store_->SetGUID(kMF_DEVICESTREAM_STREAM_CATEGORY, kPINNAME_VIDEO_CAPTURE);
        }
        if (SUCCEEDED(hr)) {
            hr = store->store_->SetUINT32(kMF_DEVICESTREAM_STREAM_ID, kSourceStreamId);
        }
        if (SUCCEEDED(hr)) {
            hr = store->store_->SetUINT32(kMF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES,
                                          kMFFrameSourceTypes_Color);
        }
        if (FAILED(hr)) {
            // Drops the one reference the object was born with, which deletes it together with any
            // platform store already made.
            store->Release();
            return hr;
        }
        *out = store;
        return S_OK;
    }

    // Both bases bring their own IUnknown, so kIUnknown is always answered with the IMFAttributes
    // one: COM compares that pointer to tell whether two interfaces belong to one object. The
    // casts matter, because each base has its own address within the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == kIUnknown || riid == kIMFAttributes) {
            *ppv = static_cast<IMFAttributes*>(this);
        } else if (riid == kIKsControl) {
            *ppv = static_cast<IKsControl*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the member no longer exists after `delete
        // this`.
        const ULONG refs = --refs_;
        if (refs == 0) {
            delete this;
        }
        return refs;
    }

// Passes a call on to the platform store with its arguments and result unchanged. There is no null
// check, since Create hands out no object without a store. The macro is undefined again after the
// last IMFAttributes method.
#define FORWARD(call) return store_->call
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID key, PROPVARIANT* value) override {
        FORWARD(GetItem(key, value));
    }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override {
        FORWARD(GetItemType(key, type));
    }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID key, REFPROPVARIANT value,
                                          BOOL* result) override {
        FORWARD(CompareItem(key, value, result));
    }
    // Compares the wrapped store's items with `theirs`; the wrapper and its IKsControl play no
    // part in the result.
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                                      BOOL* result) override {
        FORWARD(Compare(theirs, type, result));
    }
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID key, UINT32* value) override {
        FORWARD(GetUINT32(key, value));
    }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID key, UINT64* value) override {
        FORWARD(GetUINT64(key, value));
    }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID key, double* value) override {
        FORWARD(GetDouble(key, value));
    }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID key, GUID* value) override {
        FORWARD(GetGUID(key, value));
    }
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID key, UINT32* length) override {
        FORWARD(GetStringLength(key, length));
    }
    HRESULT STDMETHODCALLTYPE GetString(REFGUID key, LPWSTR value, UINT32 size,
                                        UINT32* length) override {
        FORWARD(GetString(key, value, size, length));
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value,
                                                 UINT32* length) override {
        FORWARD(GetAllocatedString(key, value, length));
    }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID key, UINT32* size) override {
        FORWARD(GetBlobSize(key, size));
    }
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID key, UINT8* buffer, UINT32 size,
                                      UINT32* blobSize) override {
        FORWARD(GetBlob(key, buffer, size, blobSize));
    }
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID key, UINT8** buffer,
                                               UINT32* size) override {
        FORWARD(GetAllocatedBlob(key, buffer, size));
    }
    // Finds only objects stored under a key. The stream's IKsControl is no stored item and is
    // reached through QueryInterface instead.
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override {
        FORWARD(GetUnknown(key, riid, ppv));
    }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID key, REFPROPVARIANT value) override {
        FORWARD(SetItem(key, value));
    }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID key) override { FORWARD(DeleteItem(key)); }
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override { FORWARD(DeleteAllItems()); }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID key, UINT32 value) override {
        FORWARD(SetUINT32(key, value));
    }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID key, UINT64 value) override {
        FORWARD(SetUINT64(key, value));
    }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID key, double value) override {
        FORWARD(SetDouble(key, value));
    }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID key, REFGUID value) override {
        FORWARD(SetGUID(key, value));
    }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
        FORWARD(SetString(key, value));
    }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
        FORWARD(SetBlob(key, buffer, size));
    }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID key, IUnknown* value) override {
        FORWARD(SetUnknown(key, value));
    }
    HRESULT STDMETHODCALLTYPE LockStore() override { FORWARD(LockStore()); }
    HRESULT STDMETHODCALLTYPE UnlockStore() override { FORWARD(UnlockStore()); }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* count) override { FORWARD(GetCount(count)); }
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 index, GUID* key,
                                             PROPVARIANT* value) override {
        FORWARD(GetItemByIndex(index, key, value));
    }
    // Copies the items only. The destination does not gain the stream's IKsControl, so a transform
    // has to query this object and not a copy.
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* dest) override {
        FORWARD(CopyAllItems(dest));
    }
#undef FORWARD

    // Refuses any request without looking at it and leaves the returned-size argument unwritten.
    // Unlike the methods of the same names in TestSource, these three count nothing.
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG,
                                         ULONG*) noexcept override {
        return kSetNotFound;
    }
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) noexcept override {
        return kSetNotFound;
    }
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) noexcept override {
        return kSetNotFound;
    }

  private:
    StreamAttributes() = default;
    // Private, so the object can be neither placed on the stack nor deleted from outside:
    // Release() is its one way out, as Create is its one way in.
    ~StreamAttributes() = default;

    // Starts at 1, the reference Create passes to its caller, so Create needs no AddRef of its
    // own.
    std::atomic<ULONG> refs_{1};
    ComPtr<IMFAttributes> store_;
};

// Hands out `object` as `ppv` with a new reference.
template <typename T>
HRESULT Hand(T* object, void** ppv) {
    // The caller must cast to the wanted interface first: `ppv` receives the address of exactly
    // that base, and a plain `this` would store the address of the whole object under the wrong
    // interface.
    object->AddRef();
    *ppv = object;
    return S_OK;
}

}  // namespace

// Makes a new type object on each call, so a caller that alters its type does not affect
// another's. On failure `out` stays null and the ComPtr releases the half-filled type.
HRESULT CreateStreamType(IMFMediaType** out) {
    *out = nullptr;
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    }
    if (SUCCEEDED(hr)) {
        hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    }
    if (SUCCEEDED(hr)) {
        // Media Foundation packs the size into one value, width in the upper 32 bits and height in
        // the lower. The width is widened to 64 bits first, because shifting a 32-bit value by 32
        // is undefined.
        hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{kFrameWidth} << 32) | kFrameHeight);
    }
    if (SUCCEEDED(hr)) {
        // Packed the same way, numerator above denominator: 30/1 becomes 0x0000001E00000001.
        hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{30} << 32) | 1);
    }
    if (SUCCEEDED(hr)) {
        hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    }
    if (SUCCEEDED(hr)) {
        *out = type.Detach();
    }
    return hr;
}

HRESULT TestSource::Create(TestSource** out) {
    *out = nullptr;
    // The new source holds one reference, which passes to the caller on success. On failure the
    // Release() below uses it up and deletes the source with whatever stores it already has.
    TestSource* source = new (std::nothrow) TestSource();
    if (source == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = MFCreateAttributes(&source->attributes_, 1);
    if (SUCCEEDED(hr)) {
        // The stream gets the wrapper with IKsControl, while the source's own attributes_ is a
        // plain platform store that starts empty.
        hr = StreamAttributes::Create(&source->stream_);
    }
    if (FAILED(hr)) {
        source->Release();
        return hr;
    }
    *out = source;
    return S_OK;
}

// Builds the attributes a transform is initialised with. The store takes a reference on this
// source, so the source lives at least as long as the store; the source keeps no pointer back, so
// no cycle arises.
HRESULT TestSource::CreateInitializeAttributes(IMFAttributes** out) {
    *out = nullptr;
    ComPtr<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(&attributes, 2);
    if (SUCCEEDED(hr)) {
        // The source has several interface bases, each with an IUnknown, so the cast picks one. It
        // is the same base that QueryInterface returns for kIUnknown, and the receiver can query
        // it for IKsControl.
        hr = attributes->SetUnknown(kMF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL,
                                    static_cast<IMFDeviceTransform*>(this));
    }
    if (SUCCEEDED(hr)) {
        hr = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                   kSourceSymbolicLink);
    }
    if (SUCCEEDED(hr)) {
        *out = attributes.Detach();
    }
    return hr;
}

// Answers kIUnknown with the IMFDeviceTransform base every time, so that the object keeps one
// identity. IMFTransform and IKsControl are separate bases with addresses of their own. An unknown
// interface sets the result to null and adds no reference.
HRESULT TestSource::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == kIUnknown || riid == kIMFDeviceTransform) {
        return Hand(static_cast<IMFDeviceTransform*>(this), ppv);
    }
    if (riid == kIMFTransform) {
        return Hand(static_cast<IMFTransform*>(this), ppv);
    }
    if (riid == kIKsControl) {
        return Hand(static_cast<IKsControl*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG TestSource::AddRef() {
    return ++refs_;
}

ULONG TestSource::Release() {
    const ULONG refs = --refs_;
    if (refs == 0) {
        delete this;
    }
    return refs;
}

// Accepts any attributes, even null, and ignores them: Create has already made all that the source
// needs.
HRESULT TestSource::InitializeTransform(IMFAttributes*) {
    return S_OK;
}

// A null `type` is tolerated here, since the answer is an error either way; a given pointer is
// cleared so that the caller holds no stale value.
HRESULT TestSource::GetInputAvailableType(DWORD, DWORD, IMFMediaType** type) {
    if (type != nullptr) {
        *type = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;  // a source has no input streams
}

HRESULT TestSource::GetInputCurrentType(DWORD id, IMFMediaType** type) {
    return GetInputAvailableType(id, 0, type);
}

HRESULT TestSource::GetInputStreamAttributes(DWORD, IMFAttributes** attributes) {
    if (attributes != nullptr) {
        *attributes = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;
}

// Checks the pointer, then the stream, then the index. The stream has a single type: index 0
// returns it, and index 1 ends a caller's enumeration with MF_E_NO_MORE_TYPES.
HRESULT TestSource::GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    *type = nullptr;
    if (id != kSourceStreamId) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    if (index > 0) {
        return MF_E_NO_MORE_TYPES;
    }
    return CreateStreamType(type);
}

// Before SetOutputStreamState has supplied a type there is none to return, and the answer is
// MF_E_TRANSFORM_TYPE_NOT_SET. Afterwards the caller gets a new reference to that very object, not
// a copy of it.
HRESULT TestSource::GetOutputCurrentType(DWORD id, IMFMediaType** type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    *type = nullptr;
    if (id != kSourceStreamId) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    if (current_ == nullptr) {
        return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    return current_.CopyTo(type);
}

HRESULT TestSource::GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (attributes == nullptr) {
        return E_POINTER;
    }
    *attributes = nullptr;
    if (id != kSourceStreamId) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    // Returns the one store shared by all callers, so an attribute set by one is seen by the
    // others.
    return stream_.CopyTo(attributes);
}

HRESULT TestSource::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    if (inputs == nullptr || outputs == nullptr) {
        return E_POINTER;
    }
    *inputs = 0;
    *outputs = 1;
    return S_OK;
}

// The input arguments are ignored, as there are no input streams. The size is checked before the
// pointer, so a size of 0 gives MF_E_BUFFERTOOSMALL even with a null array.
HRESULT TestSource::GetStreamIDs(DWORD, DWORD*, DWORD outputSize, DWORD* outputIds) {
    if (outputSize < 1) {
        return MF_E_BUFFERTOOSMALL;
    }
    if (outputIds == nullptr) {
        return E_POINTER;
    }
    outputIds[0] = kSourceStreamId;
    return S_OK;
}

HRESULT TestSource::ProcessEvent(DWORD, IMFMediaEvent*) {
    return E_NOTIMPL;
}

HRESULT TestSource::ProcessInput(DWORD, IMFSample*, DWORD) {
    return E_NOTIMPL;
}

// Accepts each message without acting on it, so a transform that passes messages down to its
// source sees them succeed.
HRESULT TestSource::ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) {
    return S_OK;
}

HRESULT TestSource::ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) {
    return E_NOTIMPL;
}

HRESULT TestSource::SetInputStreamState(DWORD, IMFMediaType*, DeviceStreamState, DWORD) {
    return MF_E_INVALIDSTREAMNUMBER;
}

HRESULT TestSource::GetInputStreamState(DWORD, DeviceStreamState*) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// Takes type and state as given: the type is not compared with the one the stream offers, and the
// flags are ignored. A null type clears the current one, after which GetOutputCurrentType again
// reports that none is set.
HRESULT TestSource::SetOutputStreamState(DWORD id, IMFMediaType* type, DeviceStreamState state,
                                         DWORD) {
    if (id != kSourceStreamId) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    current_ = type;
    state_.store(state);
    return S_OK;
}

// Returns the state last stored by SetOutputStreamState. The pointer is checked before the stream
// id, so a null pointer with a wrong id gives E_POINTER.
HRESULT TestSource::GetOutputStreamState(DWORD id, DeviceStreamState* state) {
    if (state == nullptr) {
        return E_POINTER;
    }
    if (id != kSourceStreamId) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    *state = state_.load();
    return S_OK;
}

HRESULT TestSource::GetInputStreamPreferredState(DWORD, DeviceStreamState*, IMFMediaType**) {
    return MF_E_INVALIDSTREAMNUMBER;
}

HRESULT TestSource::FlushInputStream(DWORD, DWORD) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// Succeeds at once for any stream id, since the source queues no samples that would have to be
// dropped.
HRESULT TestSource::FlushOutputStream(DWORD, DWORD) {
    return S_OK;
}

// Minimum and maximum are equal, none for input and one for output, so the stream count is fixed.
// AddInputStreams and DeleteInputStream accordingly answer E_NOTIMPL.
HRESULT TestSource::GetStreamLimits(DWORD* inputMin, DWORD* inputMax, DWORD* outputMin,
                                    DWORD* outputMax) {
    if (inputMin == nullptr || inputMax == nullptr || outputMin == nullptr ||
        outputMax == nullptr) {
        return E_POINTER;
    }
    *inputMin = *inputMax = 0;
    *outputMin = *outputMax = 1;
    return S_OK;
}

HRESULT TestSource::GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) {
    return MF_E_INVALIDSTREAMNUMBER;
}

HRESULT TestSource::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) {
    return E_NOTIMPL;
}

// Returns the store of the source as a whole; the stream's attributes come from
// GetOutputStreamAttributes.
HRESULT TestSource::GetAttributes(IMFAttributes** attributes) {
    if (attributes == nullptr) {
        return E_POINTER;
    }
    return attributes_.CopyTo(attributes);
}

HRESULT TestSource::DeleteInputStream(DWORD) {
    return E_NOTIMPL;
}

HRESULT TestSource::AddInputStreams(DWORD, DWORD*) {
    return E_NOTIMPL;
}

HRESULT TestSource::SetInputType(DWORD, IMFMediaType*, DWORD) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// The output type is not set here but together with the stream state, in SetOutputStreamState.
HRESULT TestSource::SetOutputType(DWORD, IMFMediaType*, DWORD) {
    return E_NOTIMPL;
}

HRESULT TestSource::GetInputStatus(DWORD, DWORD*) {
    return MF_E_INVALIDSTREAMNUMBER;
}

HRESULT TestSource::GetOutputStatus(DWORD*) {
    return E_NOTIMPL;
}

HRESULT TestSource::SetOutputBounds(LONGLONG, LONGLONG) {
    return E_NOTIMPL;
}

// The request is counted before it is refused, so the count shows what reached the source although
// each answer is the same error. Properties, methods and events share one counter: one request of
// each kind makes 3.
HRESULT TestSource::KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    ++ksRequests_;
    return kSetNotFound;
}

HRESULT TestSource::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    ++ksRequests_;
    return kSetNotFound;
}

HRESULT TestSource::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) noexcept {
    ++ksRequests_;
    return kSetNotFound;
}

}  // namespace wintest
