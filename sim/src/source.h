// The COM face of the simulated camera: the source device transform that the camera
// transform finds in MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, and the per-stream attribute
// stores that also answer for the stream's IKsControl.
#pragma once

#include <memory>
#include <vector>

#include "com_base.h"
#include "device.h"
#include "ksproxy.h"
#include "mftransform.h"

namespace hvx::sim {

// One stream's attribute store (category, frame-source types, plug-in CLSID, stream id)
// with the stream's IKsControl on the same object.
class StreamStore final : public detail::ComObject<IMFAttributes, IKsControl> {
  public:
    // Errors: E_OUTOFMEMORY, the store's errors.
    static HRESULT Create(std::shared_ptr<Device> device, const StreamProfile& stream,
                          StreamStore** out) noexcept;

    // IMFAttributes and IKsControl each carry their own IUnknown, so the object has two of them.
    // COM identity needs each query for IUnknown to yield the same pointer, whichever interface it
    // is made through.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // IMFAttributes: the inner store's answers.
    STDMETHODIMP GetItem(REFGUID key, PROPVARIANT* value) override;
    STDMETHODIMP GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) override;
    STDMETHODIMP CompareItem(REFGUID key, REFPROPVARIANT value, BOOL* result) override;
    STDMETHODIMP Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type,
                         BOOL* result) override;
    STDMETHODIMP GetUINT32(REFGUID key, UINT32* value) override;
    STDMETHODIMP GetUINT64(REFGUID key, UINT64* value) override;
    STDMETHODIMP GetDouble(REFGUID key, double* value) override;
    STDMETHODIMP GetGUID(REFGUID key, GUID* value) override;
    // The length leaves out the terminating null, while the size given to GetString counts it: a
    // string of 5 characters reports 5 and needs a buffer of 6.
    STDMETHODIMP GetStringLength(REFGUID key, UINT32* length) override;
    STDMETHODIMP GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) override;
    // The string comes back in memory that the caller frees with CoTaskMemFree; GetAllocatedBlob
    // follows the same rule.
    STDMETHODIMP GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
    STDMETHODIMP GetBlobSize(REFGUID key, UINT32* size) override;
    STDMETHODIMP GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blob_size) override;
    STDMETHODIMP GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) override;
    // The pointer comes back with a reference that the caller has to release.
    STDMETHODIMP GetUnknown(REFGUID key, REFIID riid, LPVOID* ppv) override;
    STDMETHODIMP SetItem(REFGUID key, REFPROPVARIANT value) override;
    STDMETHODIMP DeleteItem(REFGUID key) override;
    STDMETHODIMP DeleteAllItems() override;
    STDMETHODIMP SetUINT32(REFGUID key, UINT32 value) override;
    STDMETHODIMP SetUINT64(REFGUID key, UINT64 value) override;
    STDMETHODIMP SetDouble(REFGUID key, double value) override;
    STDMETHODIMP SetGUID(REFGUID key, REFGUID value) override;
    STDMETHODIMP SetString(REFGUID key, LPCWSTR value) override;
    STDMETHODIMP SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override;
    // An attribute store keeps a reference to each object put in it. Putting this object in its
    // own store would make a cycle, and neither count would reach zero until the item is deleted.
    STDMETHODIMP SetUnknown(REFGUID key, IUnknown* value) override;
    // Each LockStore needs its own UnlockStore; until then other threads wait when they use the
    // store.
    STDMETHODIMP LockStore() override;
    STDMETHODIMP UnlockStore() override;
    STDMETHODIMP GetCount(UINT32* count) override;
    // Valid indexes run from 0 to GetCount's answer less one. Another thread can add or delete
    // items between two calls, so a walk over the whole store belongs between LockStore and
    // UnlockStore.
    STDMETHODIMP GetItemByIndex(UINT32 index, GUID* key, PROPVARIANT* value) override;
    // Items already in dest are deleted first, so this replaces its contents and does not merge.
    STDMETHODIMP CopyAllItems(IMFAttributes* dest) override;

    // IKsControl: the stream's requests to the device.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                            ULONG data_length, ULONG* bytes_returned) noexcept override;
    // Because of noexcept, an exception that leaves one of the three IKsControl methods ends the
    // process instead of unwinding into the COM caller. A body that can throw has to turn the
    // exception into an HRESULT.
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data, ULONG data_length,
                          ULONG* bytes_returned) noexcept override;
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG event_length, LPVOID data, ULONG data_length,
                         ULONG* bytes_returned) noexcept override;

  private:
    // Private, so outside code obtains an object only through Create. The constructor can report
    // no error and leaves store_ null; the inner store has to be in place before the object is
    // handed out.
    StreamStore(std::shared_ptr<Device> device, uint32_t stream_id) noexcept
        : device_(std::move(device)), stream_id_(stream_id) {}
    // Private, so outside code can neither delete the object nor place it on the stack; its life
    // ends through the reference count.
    ~StreamStore() override;

    // Shared ownership: the device lives at least as long as this store, even if the caller of
    // Create drops its own pointer.
    std::shared_ptr<Device> device_;
    // Only the id is kept from the StreamProfile given to Create, so the object holds no reference
    // to the profile.
    uint32_t stream_id_;
    // A raw pointer releases nothing by itself: overwriting it without a Release would leak the
    // store.
    IMFAttributes* store_ = nullptr;  // one reference
};

// The source device transform.
class SourceTransform final
    : public detail::ComObject<IMFDeviceTransform, IMFTransform, IKsControl> {
  public:
    // Errors: E_OUTOFMEMORY, the stores' errors.
    static HRESULT Create(std::shared_ptr<Device> device, SourceTransform** out) noexcept;

    // Three bases bring three IUnknown parts, and one of them has to answer each query for
    // IUnknown. IMFDeviceTransform does not derive from IMFTransform, so each needs its own cast.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // Both transform interfaces.
    STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    // Both transform interfaces declare this method with the same parameters, so the one override
    // fills the slot in both and callers of either reach the same body. The sizes count array
    // elements, not bytes.
    STDMETHODIMP GetStreamIDs(DWORD input_size, DWORD* input_ids, DWORD output_size,
                              DWORD* output_ids) override;
    STDMETHODIMP GetInputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
    STDMETHODIMP GetOutputStreamAttributes(DWORD id, IMFAttributes** attributes) override;
    STDMETHODIMP GetInputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
    STDMETHODIMP GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType** type) override;
    STDMETHODIMP GetInputCurrentType(DWORD id, IMFMediaType** type) override;
    STDMETHODIMP GetOutputCurrentType(DWORD id, IMFMediaType** type) override;
    STDMETHODIMP ProcessEvent(DWORD id, IMFMediaEvent* event) override;
    // The parameter is pointer-sized because some messages, such as MFT_MESSAGE_SET_D3D_MANAGER,
    // pass an interface pointer in it.
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    STDMETHODIMP ProcessInput(DWORD id, IMFSample* sample, DWORD flags) override;
    STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                               DWORD* status) override;

    // IMFDeviceTransform.
    STDMETHODIMP InitializeTransform(IMFAttributes* attributes) override;
    STDMETHODIMP SetInputStreamState(DWORD id, IMFMediaType* type, DeviceStreamState state,
                                     DWORD flags) override;
    STDMETHODIMP GetInputStreamState(DWORD id, DeviceStreamState* state) override;
    STDMETHODIMP SetOutputStreamState(DWORD id, IMFMediaType* type, DeviceStreamState state,
                                      DWORD flags) override;
    STDMETHODIMP GetOutputStreamState(DWORD id, DeviceStreamState* state) override;
    STDMETHODIMP GetInputStreamPreferredState(DWORD id, DeviceStreamState* state,
                                              IMFMediaType** type) override;
    STDMETHODIMP FlushInputStream(DWORD id, DWORD flags) override;
    STDMETHODIMP FlushOutputStream(DWORD id, DWORD flags) override;

    // IMFTransform.
    STDMETHODIMP GetStreamLimits(DWORD* input_min, DWORD* input_max, DWORD* output_min,
                                 DWORD* output_max) override;
    STDMETHODIMP GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override;
    STDMETHODIMP GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override;
    STDMETHODIMP GetAttributes(IMFAttributes** attributes) override;
    STDMETHODIMP DeleteInputStream(DWORD id) override;
    STDMETHODIMP AddInputStreams(DWORD count, DWORD* ids) override;
    STDMETHODIMP SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    STDMETHODIMP SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    STDMETHODIMP GetInputStatus(DWORD id, DWORD* flags) override;
    STDMETHODIMP GetOutputStatus(DWORD* flags) override;
    STDMETHODIMP SetOutputBounds(LONGLONG lower, LONGLONG upper) override;

    // IKsControl: the filter's requests to the device.
    STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG property_length, LPVOID data,
                            ULONG data_length, ULONG* bytes_returned) noexcept override;
    // The signature matches StreamStore's, so nothing in the arguments tells a filter request from
    // a stream request: the object that the caller queried for IKsControl decides.
    STDMETHODIMP KsMethod(PKSMETHOD method, ULONG method_length, LPVOID data, ULONG data_length,
                          ULONG* bytes_returned) noexcept override;
    STDMETHODIMP KsEvent(PKSEVENT event, ULONG event_length, LPVOID data, ULONG data_length,
                         ULONG* bytes_returned) noexcept override;

  private:
    explicit SourceTransform(std::shared_ptr<Device> device) noexcept
        : device_(std::move(device)) {}
    // Neither the vector nor the raw pointer gives back references, so the ones held in stores_
    // and attributes_ have to be released here.
    ~SourceTransform() override;
    // There is no status and no exception, so the returned pointer is the only sign a caller gets
    // about an id.
    StreamStore* FindStore(DWORD id) const noexcept;

    // Each StreamStore has its own share of a device, so a store that a client keeps after this
    // transform is gone can still reach its device.
    std::shared_ptr<Device> device_;
    // Copying the vector or an element copies bare pointers and adds no reference.
    std::vector<StreamStore*> stores_;     // one reference each, in the profile's stream order
    IMFAttributes* attributes_ = nullptr;  // GetAttributes' store, one reference
};

}  // namespace hvx::sim
