// The simulated USB camera: a source device transform (IMFDeviceTransform, IMFTransform,
// IKsControl) over a kernel-streaming filter with extension units, the controller firmware,
// camera controls and frame streams, built from a CameraProfile.
//
//   std::unique_ptr<hvx::sim::Camera> camera;
//   HRESULT hr = hvx::sim::Camera::Create(hvx::sim::DefaultCameraProfile(), &camera);
//   ComPtr<IMFAttributes> source;
//   camera->GetSourceAttributes(&source);       // what InitializeTransform is given
//   ...                                         // the transform talks to the source
//   for (const auto& e : camera->Log()) ...     // what reached the device
//
// The device outlives the Camera object while anyone holds its COM objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hvxsim/profile.h"
#include "mferror.h"
#include "mfobjects.h"
#include "mftransform.h"

namespace hvx::sim {

class Device;
class SourceTransform;

// Every buffer of a stream is out.
inline constexpr HRESULT kSampleAllocatorEmpty = MF_E_SAMPLEALLOCATOR_EMPTY;

// One request the device received.
struct LogEntry {
    uint64_t sequence = 0;  // 1, 2, ... per camera
    RequestKind kind = RequestKind::kPropertyGet;
    int64_t stream = -1;  // -1: the filter; else the stream whose IKsControl or state it was
    GUID set{};
    uint32_t id = 0;
    uint32_t flags = 0;
    std::optional<uint32_t> node;   // node-addressed (topology) requests
    std::vector<uint8_t> request;   // the request structure's bytes (KSPROPERTY, KSP_NODE, ...)
    std::vector<uint8_t> data_in;   // the caller's data for SET, methods and event enables
    std::vector<uint8_t> data_out;  // the bytes the device returned in the caller's buffer
    uint32_t data_length = 0;       // the caller's buffer size
    uint32_t bytes_returned = 0;
    HRESULT status = S_OK;
    uint64_t requester = 0;  // process id << 32 | thread id (or a ScopedRequester's value)
    // kStreamState entries: the state asked for and the format (subtype GUID_NULL: none).
    DeviceStreamState state = DeviceStreamState_Stop;
    MediaFormat format;
};

// What the controller firmware saw.
struct FirmwareStats {
    uint64_t commands = 0;     // command records accepted
    uint64_t reads = 0;        // data reads answered
    uint64_t restores = 0;     // restore records
    uint64_t rejected = 0;     // records refused (unknown flag or opcode, bad address or length)
    uint64_t interleaved = 0;  // data reads whose last command another requester wrote
    uint64_t stray_reads = 0;  // data reads with no command since power-on, restore or rejection
};

// What one stream's frame pool did.
struct FrameStats {
    uint64_t frames = 0;           // frames handed out
    uint64_t samples_created = 0;  // IMFSample objects made (the rest were recycled)
    uint64_t buffers_created = 0;
};

// Who the firmware thinks is talking: process id << 32 | thread id by default. A scope can
// claim another identity for the calling thread, so that one thread can play two senders.
class ScopedRequester {
  public:
    explicit ScopedRequester(uint64_t requester) noexcept;
    ~ScopedRequester();
    ScopedRequester(const ScopedRequester&) = delete;
    ScopedRequester& operator=(const ScopedRequester&) = delete;

  private:
    uint64_t previous_;
    bool had_previous_;
};

// The calling thread's requester identity.
uint64_t CurrentRequester() noexcept;

class Camera {
  public:
    // Builds the device from `profile` (checked with ValidateCameraProfile). Errors:
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for an invalid profile, the error of opening
    // or mapping firmware.shared_state, E_OUTOFMEMORY.
    static HRESULT Create(const CameraProfile& profile, std::unique_ptr<Camera>* out) noexcept;
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraProfile& profile() const noexcept;

    // The source's attribute store as the pipeline hands it to InitializeTransform:
    // MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL (the source object) and, unless the profile
    // says otherwise, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK. A new reference.
    HRESULT GetSourceAttributes(IMFAttributes** out) const noexcept;
    // The source object for IMFDeviceTransform, IMFTransform, IKsControl or IUnknown.
    HRESULT GetSource(REFIID riid, void** out) const noexcept;

    // The next frame of a running stream (the same as the source's ProcessOutput): a
    // platform sample with one memory buffer holding the stream's test pattern. Errors:
    // MF_E_INVALIDSTREAMNUMBER, MF_E_INVALID_STREAM_STATE when the stream is not running,
    // kSampleAllocatorEmpty when all its buffers are out, an injected fault.
    HRESULT NextFrame(DWORD stream_id, IMFSample** out) noexcept;
    FrameStats GetFrameStats(DWORD stream_id) const noexcept;
    // The state and format the pipeline set on a stream (subtype GUID_NULL before any);
    // MF_E_INVALIDSTREAMNUMBER.
    HRESULT GetStreamState(DWORD stream_id, DeviceStreamState* state,
                           MediaFormat* format) const noexcept;

    // Everything the device received so far, oldest first.
    std::vector<LogEntry> Log() const;
    void ClearLog() noexcept;
    // The data of every SET request of a property (extension-unit controls are node-addressed
    // properties of the unit's GUID), in order, whatever their outcome.
    std::vector<std::vector<uint8_t>> ControlWrites(const GUID& set, uint32_t id) const;

    // Arms a fault rule (in addition to the profile's); ClearFaults disarms them all.
    void InjectFault(const FaultRule& rule);
    void ClearFaults() noexcept;

    // The device side of the controls, as the hardware sees them.
    // The current bytes of an extension-unit control (E_INVALIDARG: no such unit or control).
    HRESULT GetUnitControl(const GUID& unit, uint32_t id, std::vector<uint8_t>* value) const;
    // A camera control's value (PROPSETID_VIDCAP_CAMERACONTROL; ERROR_NOT_FOUND as a status).
    HRESULT GetCameraControl(uint32_t id, int32_t* value) const noexcept;
    // Changes a camera control as the hardware would (a privacy switch): events enabled for
    // it are signalled. The range is not checked.
    HRESULT SetCameraControl(uint32_t id, int32_t value) noexcept;
    // Events enabled now.
    size_t EnabledEventCount() const noexcept;

    FirmwareStats GetFirmwareStats() const noexcept;
    void ResetFirmwareStats() noexcept;

  private:
    Camera() = default;
    std::shared_ptr<Device> device_;
    SourceTransform* source_ = nullptr;    // one reference
    IMFAttributes* attributes_ = nullptr;  // one reference
};

// COM objects of the simulated world alive now (sources and stream stores), for tests that
// end by checking that everything was released.
int64_t LiveSimObjects() noexcept;

}  // namespace hvx::sim
