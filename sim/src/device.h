// The simulated camera device behind the source's COM objects: the kernel-streaming filter
// (topology, extension units, camera controls, events, methods), the firmware, the streams
// with their frame pools, the request log and the fault rules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "firmware.h"
#include "frame_pool.h"
#include "hvxsim/camera.h"
#include "hvxsim/profile.h"
#include "ks.h"
#include "mfobjects.h"
#include "mftransform.h"

namespace hvx::sim {

// The stream id of requests made on the filter rather than on a stream.
inline constexpr int64_t kFilter = -1;

class Device {
  public:
    // Errors: those of Firmware::Create, E_OUTOFMEMORY.
    static HRESULT Create(const CameraProfile& profile, std::shared_ptr<Device>* out) noexcept;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const CameraProfile& profile() const noexcept { return profile_; }

    // IKsControl of the filter (stream kFilter) or of a stream, answered as a camera driver
    // answers: see docs/simulated-world.md for every status.
    HRESULT KsProperty(int64_t stream, KSPROPERTY* property, ULONG property_length, void* data,
                       ULONG data_length, ULONG* bytes_returned) noexcept;
    HRESULT KsMethod(int64_t stream, KSMETHOD* method, ULONG method_length, void* data,
                     ULONG data_length, ULONG* bytes_returned) noexcept;
    HRESULT KsEvent(int64_t stream, KSEVENT* event, ULONG event_length, void* data,
                    ULONG data_length, ULONG* bytes_returned) noexcept;

    // Streams, by the profile's stream id.
    bool HasStream(DWORD id) const noexcept;
    // The status an armed fault rule gives the request for stream `id`'s attribute store,
    // or S_OK. Not logged.
    HRESULT StreamAttributesFault(DWORD id) noexcept;
    HRESULT AvailableType(DWORD id, DWORD index, IMFMediaType** out) const noexcept;
    HRESULT CurrentType(DWORD id, IMFMediaType** out) noexcept;
    HRESULT SetStreamState(DWORD id, IMFMediaType* type, DeviceStreamState state) noexcept;
    HRESULT GetStreamState(DWORD id, DeviceStreamState* state, MediaFormat* format) noexcept;
    HRESULT CurrentFrameBytes(DWORD id, DWORD* bytes) noexcept;
    HRESULT NextFrame(DWORD id, IMFSample** out) noexcept;
    FrameStats GetFrameStats(DWORD id) noexcept;

    std::vector<LogEntry> Log();
    void ClearLog() noexcept;
    std::vector<std::vector<uint8_t>> ControlWrites(const GUID& set, uint32_t id);
    void InjectFault(const FaultRule& rule);
    void ClearFaults() noexcept;

    HRESULT GetUnitControl(const GUID& unit, uint32_t id, std::vector<uint8_t>* value);
    HRESULT GetRangedValue(const GUID& set, uint32_t id, int32_t* value) noexcept;
    HRESULT SetRangedValue(const GUID& set, uint32_t id, int32_t value) noexcept;
    size_t EnabledEventCount() noexcept;
    FirmwareStats GetFirmwareStats() noexcept;
    void ResetFirmwareStats() noexcept;

  private:
    struct Request;
    // The log entry of a property or method request, with the descriptor's bytes.
    static LogEntry EntryFor(const Request& request, const void* descriptor, ULONG length,
                             ULONG data_length);
    struct UnitState {
        const ExtensionUnit* unit = nullptr;
        std::vector<uint8_t> descriptor;           // the unit information, from the GUID on
        std::vector<std::vector<uint8_t>> values;  // per control, in the unit's order
        bool serves_firmware = false;
    };
    struct ArmedFault {
        FaultRule rule;
        uint64_t seen = 0;
    };
    struct Registration {
        GUID set{};
        uint32_t id = 0;
        const void* address = nullptr;  // the caller's KSEVENTDATA
        HANDLE handle = nullptr;
        bool one_shot = false;
    };
    struct Stream {
        explicit Stream(const StreamProfile* p) : profile(p), pool(p->buffers) {}
        const StreamProfile* profile;
        std::mutex mutex;
        DeviceStreamState state = DeviceStreamState_Stop;
        int current = -1;  // index of the current type
        uint64_t frame_index = 0;
        FramePool pool;
        FrameStats stats;
    };

    explicit Device(const CameraProfile& profile);
    HRESULT Build() noexcept;

    Stream* FindStream(DWORD id) noexcept;
    const Stream* FindStream(DWORD id) const noexcept;
    std::optional<HRESULT> ConsumeFault(const Request& request) noexcept;
    void Append(LogEntry&& entry) noexcept;

    HRESULT DispatchProperty(const Request& request, uint8_t* data, ULONG data_length,
                             ULONG* returned) noexcept;
    HRESULT NodeProperty(const Request& request, uint8_t* data, ULONG data_length,
                         ULONG* returned) noexcept;
    HRESULT UnitControlProperty(const Request& request, UnitState& unit, size_t index,
                                uint8_t* data, ULONG data_length, ULONG* returned) noexcept;
    HRESULT RangedProperty(const Request& request, const KSPROPERTY* property,
                           std::vector<RangedControl>& controls, uint8_t* data, ULONG data_length,
                           ULONG* returned) noexcept;
    std::vector<RangedControl>* RangedSet(const GUID& set) noexcept;
    RangedControl* FindRanged(const GUID& set, uint32_t id) noexcept;
    HRESULT EventTarget(const GUID& set, uint32_t id) noexcept;
    void SignalEvents(const GUID& set, uint32_t id) noexcept;

    const CameraProfile profile_;
    std::mutex mutex_;  // everything below but the streams' own state
    std::vector<UnitState> units_;
    std::vector<RangedControl> camera_controls_;
    std::vector<RangedControl> video_procamp_;
    std::vector<Registration> registrations_;
    std::vector<ArmedFault> faults_;
    std::vector<LogEntry> log_;
    uint64_t sequence_ = 0;
    std::unique_ptr<Firmware> firmware_;
    std::vector<std::unique_ptr<Stream>> streams_;
};

// A media type for a profile format (video, subtype, size, rate, stride, sample size).
HRESULT CreateMediaType(const MediaFormat& format, IMFMediaType** out) noexcept;

}  // namespace hvx::sim
