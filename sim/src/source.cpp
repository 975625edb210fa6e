// The simulated camera's source device transform and stream stores.
#include "source.h"

#include <atomic>
#include <new>

#include "hvx/guids.h"
#include "mfapi.h"

namespace hvx::sim {
namespace detail {
namespace {
// Signed count behind LiveSimObjects. It sits in an unnamed namespace, so code in other
// translation units can reach it only through the functions below.
std::atomic<int64_t> g_live{0};
}  // namespace

// Relaxed ordering is enough because only the total matters: concurrent increments and decrements
// are never lost, but the count publishes no other memory. Two creations and one destruction, on
// whatever threads, add up to 1. Each creation needs exactly one matching CountObjectDestroyed, or
// the count drifts.
void CountObjectCreated() noexcept {
    g_live.fetch_add(1, std::memory_order_relaxed);
}
void CountObjectDestroyed() noexcept {
    g_live.fetch_sub(1, std::memory_order_relaxed);
}
}  // namespace detail

// Gives a snapshot that may be stale by the time it is returned if other threads are creating or
// destroying objects. It is an exact figure only once those threads have been joined or otherwise
// synchronized with.
int64_t LiveSimObjects() noexcept {
    return detail::g_live.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// StreamStore

HRESULT StreamStore::Create(std::shared_ptr<Device> device, const StreamProfile& stream,
                            StreamStore** out) noexcept {
    *out = nullptr;
    // The function is noexcept, so a throwing new would end the process; the nothrow form turns
    // exhaustion into E_OUTOFMEMORY instead.
    StreamStore* store = new (std::nothrow) StreamStore(std::move(device), stream.id);
    if (store == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The 4 is an initial capacity, matching the most that is set below: category, id and the two
    // optional entries. From here on each step runs only while hr is a success, so the first
    // failure is the one returned.
    HRESULT hr = MFCreateAttributes(&store->store_, 4);
    if (SUCCEEDED(hr)) {
        hr = store->store_->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, stream.category);
    }
    if (SUCCEEDED(hr)) {
        hr = store->store_->SetUINT32(MF_DEVICESTREAM_STREAM_ID, stream.id);
    }
    // The optional entries are left out altogether when the profile has no value, so a reader gets
    // an attribute-not-found error for them and not a zero or an empty GUID.
    if (SUCCEEDED(hr) && stream.frame_source_types) {
        hr = store->store_->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES,
                                      *stream.frame_source_types);
    }
    if (SUCCEEDED(hr) && stream.plugin_clsid) {
        hr = store->store_->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, *stream.plugin_clsid);
    }
    // Nothing has been published yet, as *out is still null. Release lets the destructor free
    // whatever was built, including the case where store_ was never created.
    if (FAILED(hr)) {
        store->Release();
        return hr;
    }
    *out = store;
    return S_OK;
}

// The null check matters for a store whose MFCreateAttributes call failed in Create; that object
// is destroyed without an inner store.
StreamStore::~StreamStore() {
    if (store_ != nullptr) {
        store_->Release();
    }
}

STDMETHODIMP StreamStore::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // IMFAttributes and IKsControl each carry their own IUnknown base, so a cast has to pick one.
    // IUnknown must always go through the same base, because COM clients compare IUnknown pointers
    // to tell whether two interfaces belong to one object.
    if (riid == IID_IUnknown || riid == IID_IMFAttributes) {
        return detail::Hand(static_cast<IMFAttributes*>(this), ppv);
    }
    if (riid == IID_IKsControl) {
        return detail::Hand(static_cast<IKsControl*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// This and the other IMFAttributes methods pass straight to store_ with no checks of their own, so
// results for missing keys, wrong types or bad pointers are those of the Media Foundation store.
// They rely on store_ being non-null, which holds for every object that Create hands out.
STDMETHODIMP StreamStore::GetItem(REFGUID key, PROPVARIANT* value) {
    return store_->GetItem(key, value);
}
STDMETHODIMP StreamStore::GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) {
    return store_->GetItemType(key, type);
}
STDMETHODIMP StreamStore::CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) {
    return store_->CompareItem(key, value, result);
}
STDMETHODIMP StreamStore::Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                                  BOOL* result) {
    return store_->Compare(theirs, type, result);
}
STDMETHODIMP StreamStore::GetUINT32(REFGUID key, UINT32* value) {
    return store_->GetUINT32(key, value);
}
STDMETHODIMP StreamStore::GetUINT64(REFGUID key, UINT64* value) {
    return store_->GetUINT64(key, value);
}
STDMETHODIMP StreamStore::GetDouble(REFGUID key, double* value) {
    return store_->GetDouble(key, value);
}
STDMETHODIMP StreamStore::GetGUID(REFGUID key, GUID* value) {
    return store_->GetGUID(key, value);
}
STDMETHODIMP StreamStore::GetStringLength(REFGUID key, UINT32* length) {
    return store_->GetStringLength(key, length);
}
STDMETHODIMP StreamStore::GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) {
    return store_->GetString(key, value, size, length);
}
// The string is allocated by the inner store, and the caller frees it with CoTaskMemFree.
// GetAllocatedBlob below follows the same rule.
STDMETHODIMP StreamStore::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
    return store_->GetAllocatedString(key, value, length);
}
STDMETHODIMP StreamStore::GetBlobSize(REFGUID key, UINT32* size) {
    return store_->GetBlobSize(key, size);
}
STDMETHODIMP StreamStore::GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) {
    return store_->GetBlob(key, buffer, size, blob_size);
}
STDMETHODIMP StreamStore::GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) {
    return store_->GetAllocatedBlob(key, buffer, size);
}
STDMETHODIMP StreamStore::GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) {
    return store_->GetUnknown(key, riid, ppv);
}
STDMETHODIMP StreamStore::SetItem(REFGUID key, REFPROPVARIANT value) {
    return store_->SetItem(key, value);
}
STDMETHODIMP StreamStore::DeleteItem(REFGUID key) {
    return store_->DeleteItem(key);
}
// This also removes the category, id and optional entries that Create wrote, and nothing here puts
// them back. KS requests keep their target, since they use stream_id_ and not the attribute.
STDMETHODIMP StreamStore::DeleteAllItems() {
    return store_->DeleteAllItems();
}
// Overwriting MF_DEVICESTREAM_STREAM_ID through here changes only what attribute readers see;
// stream_id_, which routes the KS calls, stays as it was.
STDMETHODIMP StreamStore::SetUINT32(REFGUID key, UINT32 value) {
    return store_->SetUINT32(key, value);
}
STDMETHODIMP StreamStore::SetUINT64(REFGUID key, UINT64 value) {
    return store_->SetUINT64(key, value);
}
STDMETHODIMP StreamStore::SetDouble(REFGUID key, double value) {
    return store_->SetDouble(key, value);
}
STDMETHODIMP StreamStore::SetGUID(REFGUID key, REFGUID value) {
    return store_->SetGUID(key, value);
}
STDMETHODIMP StreamStore::SetString(REFGUID key, LPCWSTR value) {
    return store_->SetString(key, value);
}
STDMETHODIMP StreamStore::SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) {
    return store_->SetBlob(key, buffer, size);
}
STDMETHODIMP StreamStore::SetUnknown(REFGUID key, IUnknown* value) {
    return store_->SetUnknown(key, value);
}
// Takes the inner store's own lock, which is the one the forwarded calls use, so the wrapper needs
// no second lock. Each LockStore must be paired with an UnlockStore.
STDMETHODIMP StreamStore::LockStore() {
    return store_->LockStore();
}
STDMETHODIMP StreamStore::UnlockStore() {
    return store_->UnlockStore();
}
STDMETHODIMP StreamStore::GetCount(UINT32* count) {
    return store_->GetCount(count);
}
STDMETHODIMP StreamStore::GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) {
    return store_->GetItemByIndex(index, key, value);
}
STDMETHODIMP StreamStore::CopyAllItems(IMFAttributes* dest) {
    return store_->CopyAllItems(dest);
}

// The three KS entry points add stream_id_ and hand the request to the shared device.
// SourceTransform calls the same device methods with kFilter, so that first argument is what
// separates a request on one stream from a request on the whole source.
STDMETHODIMP StreamStore::KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                                     ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsProperty(stream_id_, property, property_length, data, data_length,
                               bytes_returned);
}
STDMETHODIMP StreamStore::KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data,
                                   ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsMethod(stream_id_, method, method_length, data, data_length, bytes_returned);
}
STDMETHODIMP StreamStore::KsEvent(PKSEVENT event, ULONG event_length, LPVOID data,
                                  ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsEvent(stream_id_, event, event_length, data, data_length, bytes_returned);
}

// ---------------------------------------------------------------------------------------
// SourceTransform

HRESULT SourceTransform::Create(std::shared_ptr<Device> device, SourceTransform** out) noexcept {
    *out = nullptr;
    // The device parameter is moved from here, so the rest of the function has to reach the device
    // through source->device_.
    SourceTransform* source = new (std::nothrow) SourceTransform(std::move(device));
    if (source == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    // reserve is the one call here that is expected to throw. Catching it keeps the exception
    // inside this noexcept function, and having the room beforehand means the later push_back
    // cannot fail and leak a store that was just created.
    try {
        source->stores_.reserve(source->device_->profile().streams.size());
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    // Stores are appended in profile order, one per stream, and FindStore depends on stores_[i]
    // belonging to streams[i]. After a failure the remaining passes do nothing. With three streams
    // and a failure on the second, stores_ holds one entry and the cleanup below releases it.
    for (const StreamProfile& stream : source->device_->profile().streams) {
        StreamStore* store = nullptr;
        if (SUCCEEDED(hr)) {
            // The shared_ptr is passed by value, so each store is given its own share of the
            // device and does not borrow the transform's.
            hr = StreamStore::Create(source->device_, stream, &store);
        }
        if (SUCCEEDED(hr)) {
            source->stores_.push_back(store);  // reserved: cannot throw
        }
    }
    if (SUCCEEDED(hr)) {
        // The attribute store is created even when the profile has no hardware URL, so
        // GetAttributes on a finished source has an object to give out, possibly an empty one.
        hr = MFCreateAttributes(&source->attributes_, 1);
    }
    const auto& url = source->device_->profile().hardware_url;
    if (SUCCEEDED(hr) && url) {
        hr = source->attributes_->SetString(MFT_ENUM_HARDWARE_URL_Attribute, url->c_str());
    }
    // One Release covers each stage of failure, as the destructor accepts a partly filled stores_
    // and a null attributes_.
    if (FAILED(hr)) {
        source->Release();
        return hr;
    }
    *out = source;
    return S_OK;
}

// Stores are released and not deleted: they are reference counted, and a client that obtained one
// from GetOutputStreamAttributes may still hold it after the source is gone.
SourceTransform::~SourceTransform() {
    for (StreamStore* store : stores_) {
        store->Release();
    }
    if (attributes_ != nullptr) {
        attributes_->Release();
    }
}

STDMETHODIMP SourceTransform::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // Three interface bases each lead to IUnknown, and the IMFDeviceTransform one is the fixed
    // identity. Changing the cast for IUnknown alone is harmless only if every IUnknown query
    // still gives the same pointer.
    if (riid == IID_IUnknown || riid == IID_IMFDeviceTransform) {
        return detail::Hand(static_cast<IMFDeviceTransform*>(this), ppv);
    }
    if (riid == IID_IMFTransform) {
        return detail::Hand(static_cast<IMFTransform*>(this), ppv);
    }
    if (riid == IID_IKsControl) {
        return detail::Hand(static_cast<IKsControl*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Searches the profile for the id and uses the position found as the index into stores_, which
// works because Create fills both in the same order. Ids need not be dense: with ids 3 and 7, id 7
// gives stores_[1]. If an id occurs twice, the first wins. The pointer returned is borrowed, with
// no reference added.
StreamStore* SourceTransform::FindStore(DWORD id) const noexcept {
    const auto& streams = device_->profile().streams;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].id == id) {
            return stores_[i];
        }
    }
    return nullptr;
}

STDMETHODIMP SourceTransform::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    if (inputs == nullptr || outputs == nullptr) {
        return E_POINTER;
    }
    *inputs = 0;
    *outputs = static_cast<DWORD>(stores_.size());
    return S_OK;
}

STDMETHODIMP SourceTransform::GetStreamIDs(DWORD input_size, DWORD* input_ids, DWORD output_size,
                                           DWORD* output_ids) {
    const auto& streams = device_->profile().streams;
    // Size is checked before the pointer, so a call with size 0 and a null array on a two-stream
    // source returns MF_E_BUFFERTOOSMALL and not E_POINTER. A source without streams accepts a
    // null array. The input arguments are ignored, as there are no inputs to list.
    if (output_size < streams.size()) {
        return MF_E_BUFFERTOOSMALL;
    }
    if (output_ids == nullptr && !streams.empty()) {
        return E_POINTER;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        output_ids[i] = streams[i].id;
    }
    return S_OK;
}

STDMETHODIMP SourceTransform::GetInputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (attributes != nullptr) {
        *attributes = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;  // a source has no input streams
}

STDMETHODIMP SourceTransform::GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) {
    if (attributes == nullptr) {
        return E_POINTER;
    }
    *attributes = nullptr;
    StreamStore* store = FindStore(id);
    if (store == nullptr) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    // The device can make this query fail for a stream that does exist. The test comes after the
    // id lookup, so an unknown id is still reported as MF_E_INVALIDSTREAMNUMBER, and on either
    // failure the caller's pointer is already null.
    const HRESULT fault = device_->StreamAttributesFault(id);
    if (FAILED(fault)) {
        return fault;
    }
    return detail::Hand(static_cast<IMFAttributes*>(store), reinterpret_cast<void**>(attributes));
}

// Input queries that return an interface clear the out pointer before failing, so a caller that
// ignores the result does not use a stale pointer. A null out pointer is tolerated and gives the
// same error.
STDMETHODIMP SourceTransform::GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    if (type != nullptr) {
        *type = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) {
    return device_->AvailableType(id, index, type);
}

STDMETHODIMP SourceTransform::GetInputCurrentType(DWORD id, IMFMediaType** type) {
    if (type != nullptr) {
        *type = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::GetOutputCurrentType(DWORD id, IMFMediaType** type) {
    return device_->CurrentType(id, type);
}

STDMETHODIMP SourceTransform::ProcessEvent(DWORD id, IMFMediaEvent* event) {
    return E_NOTIMPL;
}

// Every message is accepted and has no effect; stream starts and stops go through
// SetOutputStreamState.
STDMETHODIMP SourceTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
    return S_OK;
}

STDMETHODIMP SourceTransform::ProcessInput(DWORD id, IMFSample* sample, DWORD flags) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// Fills each slot with the next frame of its stream; on a failure no slot keeps a sample.
STDMETHODIMP SourceTransform::ProcessOutput(DWORD flags, DWORD count,
                                            MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
    if (buffers == nullptr || status == nullptr || count == 0) {
        return E_INVALIDARG;
    }
    *status = 0;
    // All slots are checked before any frame is requested, so a bad slot costs no frame. It also
    // guarantees that every pSample starts null, which the cleanup below relies on.
    for (DWORD i = 0; i < count; ++i) {
        if (buffers[i].pSample != nullptr) {
            return E_INVALIDARG;  // the source provides the samples
        }
    }
    HRESULT hr = S_OK;
    // Stops at the first failure. Slots after the failing one keep their old dwStatus and a null
    // pSample.
    for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i) {
        buffers[i].dwStatus = 0;
        hr = device_->NextFrame(buffers[i].dwStreamID, &buffers[i].pSample);
    }
    if (FAILED(hr)) {
        // Any sample found here was produced by this call, so releasing it cannot take one of the
        // caller's. If slot 0 was filled and slot 1 failed, slot 0's frame is dropped and both
        // slots end up null.
        for (DWORD i = 0; i < count; ++i) {
            if (buffers[i].pSample != nullptr) {
                buffers[i].pSample->Release();
                buffers[i].pSample = nullptr;
            }
        }
    }
    return hr;
}

STDMETHODIMP SourceTransform::InitializeTransform(IMFAttributes* attributes) {
    return E_NOTIMPL;
}

STDMETHODIMP SourceTransform::SetInputStreamState(DWORD id, IMFMediaType* type,
                                                  DeviceStreamState state, DWORD flags) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// The state is not written on this path, so callers must look at the result before reading it.
STDMETHODIMP SourceTransform::GetInputStreamState(DWORD id, DeviceStreamState* state) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// The media type and the state travel to the device in one call, and the device's answer is
// returned unchanged. The flags are not used.
STDMETHODIMP SourceTransform::SetOutputStreamState(DWORD id, IMFMediaType* type,
                                                   DeviceStreamState state, DWORD flags) {
    return device_->SetStreamState(id, type, state);
}

STDMETHODIMP SourceTransform::GetOutputStreamState(DWORD id, DeviceStreamState* state) {
    if (state == nullptr) {
        return E_POINTER;
    }
    // Only the state is asked for here, so the device's last argument is passed as null.
    return device_->GetStreamState(id, state, nullptr);
}

STDMETHODIMP SourceTransform::GetInputStreamPreferredState(DWORD id, DeviceStreamState* state,
                                                           IMFMediaType** type) {
    if (type != nullptr) {
        *type = nullptr;
    }
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::FlushInputStream(DWORD id, DWORD flags) {
    return MF_E_INVALIDSTREAMNUMBER;
}

// There is nothing to discard at this level, so a flush only confirms that the stream exists.
STDMETHODIMP SourceTransform::FlushOutputStream(DWORD id, DWORD flags) {
    return device_->HasStream(id) ? S_OK : MF_E_INVALIDSTREAMNUMBER;
}

// Minimum and maximum are equal because the set of streams is fixed once Create has finished;
// AddInputStreams and DeleteInputStream are not implemented.
STDMETHODIMP SourceTransform::GetStreamLimits(DWORD* input_min, DWORD* input_max, DWORD* output_min,
                                              DWORD* output_max) {
    if (input_min == nullptr || input_max == nullptr || output_min == nullptr ||
        output_max == nullptr) {
        return E_POINTER;
    }
    *input_min = *input_max = 0;
    *output_min = *output_max = static_cast<DWORD>(stores_.size());
    return S_OK;
}

STDMETHODIMP SourceTransform::GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) {
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    DWORD bytes = 0;
    HRESULT hr = device_->CurrentFrameBytes(id, &bytes);
    // A stream with no type chosen yet is not an error here: the flags are still reported, with a
    // size of 0. Other failures, such as those for a bad id, are returned and leave info
    // untouched.
    if (hr == MF_E_TRANSFORM_TYPE_NOT_SET) {
        bytes = 0;
        hr = S_OK;
    }
    if (SUCCEEDED(hr)) {
        // PROVIDES_SAMPLES tells the caller not to allocate output samples, which agrees with
        // ProcessOutput rejecting any slot whose pSample is already set.
        info->dwFlags = MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_WHOLE_SAMPLES |
                        MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE;
        info->cbSize = bytes;
        info->cbAlignment = 0;
    }
    return hr;
}

STDMETHODIMP SourceTransform::GetAttributes(IMFAttributes** attributes) {
    if (attributes == nullptr) {
        return E_POINTER;
    }
    return detail::Hand(attributes_, reinterpret_cast<void**>(attributes));
}

STDMETHODIMP SourceTransform::DeleteInputStream(DWORD id) {
    return E_NOTIMPL;
}

STDMETHODIMP SourceTransform::AddInputStreams(DWORD count, DWORD* ids) {
    return E_NOTIMPL;
}

STDMETHODIMP SourceTransform::SetInputType(DWORD id, IMFMediaType* type, DWORD flags) {
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) {
    return E_NOTIMPL;  // device sources take their types with SetOutputStreamState
}

STDMETHODIMP SourceTransform::GetInputStatus(DWORD id, DWORD* flags) {
    return MF_E_INVALIDSTREAMNUMBER;
}

STDMETHODIMP SourceTransform::GetOutputStatus(DWORD* flags) {
    return E_NOTIMPL;
}

STDMETHODIMP SourceTransform::SetOutputBounds(LONGLONG lower, LONGLONG upper) {
    return E_NOTIMPL;
}

// kFilter stands in the place where StreamStore passes its stream id, so the device handles this
// as a request on the source as a whole. KsMethod and KsEvent below do the same.
STDMETHODIMP SourceTransform::KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                                         ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsProperty(kFilter, property, property_length, data, data_length,
                               bytes_returned);
}

STDMETHODIMP SourceTransform::KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data,
                                       ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsMethod(kFilter, method, method_length, data, data_length, bytes_returned);
}

STDMETHODIMP SourceTransform::KsEvent(PKSEVENT event, ULONG event_length, LPVOID data,
                                      ULONG data_length, ULONG* bytes_returned) noexcept {
    return device_->KsEvent(kFilter, event, event_length, data, data_length, bytes_returned);
}

}  // namespace hvx::sim
