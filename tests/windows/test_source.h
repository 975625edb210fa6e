// A small camera source for the Windows tests: a source device transform with one video
// stream, built on the platform's own Media Foundation objects (attribute stores, media
// types), as the camera pipeline would hand it to a device transform.
//
// It answers every kernel-streaming request with "set not found", as a camera without
// extension units does, so the module falls back to its dummy units.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mftransform.h>
#include <ks.h>
#include <ksproxy.h>
#include <wrl/client.h>

#include <atomic>

#include "device_transform.h"

namespace wintest {

// Identifiers of the device-stream contract, with the platform's values.
constexpr GUID kMF_DEVICESTREAM_STREAM_CATEGORY = {
    0x2939E7B8, 0xA62E, 0x4579, {0xB6, 0x74, 0xD4, 0x07, 0x3D, 0xFA, 0xBB, 0xBA}};
constexpr GUID kMF_DEVICESTREAM_STREAM_ID = {
    0x11BD5120, 0xD124, 0x446B, {0x88, 0xE6, 0x17, 0x06, 0x02, 0x57, 0xFF, 0xF9}};
constexpr GUID kMF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {
    0x17145FD1, 0x1B2B, 0x423C, {0x80, 0x01, 0x2B, 0x68, 0x33, 0xED, 0x35, 0x88}};
constexpr GUID kMF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL = {
    0x6A2C4FA6, 0xD179, 0x41CD, {0x95, 0x23, 0x82, 0x23, 0x71, 0xEA, 0x40, 0xE5}};
constexpr GUID kMEDeviceStreamCreated = {
    0x0252A1CF, 0x3540, 0x43B4, {0x91, 0x64, 0xD7, 0x2E, 0xB4, 0x05, 0xFA, 0x40}};
constexpr GUID kPINNAME_VIDEO_CAPTURE = {
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
constexpr UINT32 kMFFrameSourceTypes_Color = 0x0001;

// The source's one stream: its id, and the type it offers (NV12, 640 × 480, 30 frames/s).
inline constexpr DWORD kSourceStreamId = 0;
inline constexpr UINT32 kFrameWidth = 640;
inline constexpr UINT32 kFrameHeight = 480;

// The device path the source reports; its USB ids are 046D:0825.
inline constexpr const wchar_t* kSourceSymbolicLink =
    L"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1a2b3c4d&0&0000#"
    L"{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";

// The NV12 type of the stream.
HRESULT CreateStreamType(IMFMediaType** type);

class TestSource final : public IMFDeviceTransform, public IMFTransform, public IKsControl {
  public:
    // A source with one reference.
    static HRESULT Create(TestSource** source);

    // The attribute store to give InitializeTransform: the source as its connected filter,
    // and the device path.
    HRESULT CreateInitializeAttributes(IMFAttributes** attributes);

    // What the pipeline set on the source's stream.
    DeviceStreamState StreamState() const { return state_.load(); }
    ULONG KsRequests() const { return ksRequests_.load(); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IMFDeviceTransform and the operations it shares with IMFTransform.
    HRESULT STDMETHODCALLTYPE InitializeTransform(IMFAttributes* attributes) override;
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD id, DWORD index,
                                                    IMFMediaType** type) override;
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD id, IMFMediaType** type) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD id,
                                                       IMFAttributes** attributes) override;
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index,
                                                     IMFMediaType** type) override;
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD id, IMFMediaType** type) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD id,
                                                        IMFAttributes** attributes) override;
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD inputSize, DWORD* inputIds, DWORD outputSize,
                                           DWORD* outputIds) override;
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD id, IMFMediaEvent* event) override;
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample* sample, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count,
                                            MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override;
    HRESULT STDMETHODCALLTYPE SetInputStreamState(DWORD id, IMFMediaType* type,
                                                  DeviceStreamState state, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamState(DWORD id, DeviceStreamState* state) override;
    HRESULT STDMETHODCALLTYPE SetOutputStreamState(DWORD id, IMFMediaType* type,
                                                   DeviceStreamState state, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamState(DWORD id, DeviceStreamState* state) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamPreferredState(DWORD id, DeviceStreamState* state,
                                                           IMFMediaType** type) override;
    HRESULT STDMETHODCALLTYPE FlushInputStream(DWORD id, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE FlushOutputStream(DWORD id, DWORD flags) override;

    // The rest of IMFTransform.
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD* inputMin, DWORD* inputMax, DWORD* outputMin,
                                              DWORD* outputMax) override;
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO* info) override;
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override;
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD id) override;
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD count, DWORD* ids) override;
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType* type, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD id, DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG lower, LONGLONG upper) override;

    // IKsControl: no property, method or event set is known.
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data,
                                         ULONG dataLength, ULONG* returned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD method, ULONG methodLength, LPVOID data,
                                       ULONG dataLength, ULONG* returned) noexcept override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT event, ULONG eventLength, LPVOID data,
                                      ULONG dataLength, ULONG* returned) noexcept override;

  private:
    TestSource() = default;
    ~TestSource() = default;

    std::atomic<ULONG> refs_{1};
    std::atomic<DeviceStreamState> state_{DeviceStreamState_Stop};
    std::atomic<ULONG> ksRequests_{0};
    Microsoft::WRL::ComPtr<IMFAttributes> attributes_;
    Microsoft::WRL::ComPtr<IMFAttributes> stream_;  // the stream's store (with IKsControl)
    Microsoft::WRL::ComPtr<IMFMediaType> current_;
};

}  // namespace wintest
