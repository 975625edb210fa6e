// The simulated camera pipeline: runs one camera session against the camera transform
// module as the real pipeline does, in its order:
//
//   the class named by "CameraDeviceMftClsid" in the camera's device interface key
//   (hvxsim/device_interface.h) -> registration (DllRegisterServer through the loader, when
//   that class is the module's and the machine hive does not know it yet) ->
//   CoCreateInstance -> InitializeTransform(source attributes) ->
//   negotiation of every output stream (requested or first type, Run) while a work-queue
//   callback (BeginGetEvent) answers the transform's input-stream change requests ->
//   MFT_MESSAGE_NOTIFY_BEGIN_STREAMING -> property traffic through the transform's
//   IKsControl -> frames with ProcessInput at each stream's rate, output pulled on
//   METransformHaveOutput -> MFT_MESSAGE_NOTIFY_END_STREAMING -> Shutdown -> last
//   Release -> CoFreeUnusedLibraries, which must unload the module.
//
// A camera whose device interface names no device transform runs without one: the
// applications' streams are the source's own, frames go from the source straight to them.
//
//   hvx::sim::SessionOptions options;
//   options.module_path = L"/path/to/QvDMFTIL.so";
//   options.seconds = 3;
//   hvx::sim::SessionReport report;
//   HRESULT hr = hvx::sim::RunSession(camera.get(), options, &report);
//
// The registry in use (hvx::SetRegistryDirectory) must already hold the machine and the
// camera's device interface key (ApplyMachine, WriteDeviceInterface).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hvxsim/camera.h"
#include "hvxsim/profile.h"
#include "winreg.h"

namespace hvx::sim {

struct CameraOffer;

// A wish for the output type: each field that is set must match.
struct StreamTypeRequest {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::optional<GUID> subtype;
    std::optional<uint32_t> fps_numerator;
    std::optional<uint32_t> fps_denominator;

    bool Matches(const MediaFormat& format) const noexcept;
    bool empty() const noexcept { return !width && !subtype && !fps_numerator; }
};

// Parses "WxH", "NV12" / "YUY2" / "RGB32" and a rate ("30" or "30000/1001"), in any order,
// separated by commas or '@' (for example "640x480,NV12,30" or "1280x720@30"). False with
// `reason` for anything else.
bool ParseStreamTypeRequest(const std::string& text, StreamTypeRequest* out, std::string* reason);

// "NV12", "YUY2", "RGB32", or the GUID in registry form.
std::string SubtypeName(const GUID& subtype);

// How far a session got, while it runs.
struct StreamProgress {
    uint32_t output_id = 0;  // the source's stream id without a device transform
    uint64_t received = 0;
    double fps = 0;  // measured so far (0 before the second frame)
};
struct SessionProgress {
    double elapsed = 0;
    double planned = 0;                   // 0 when the session counts frames
    std::vector<StreamProgress> streams;  // output streams that run
};

struct SessionOptions {
    // The module to register when the camera names kTransformClass and the machine hive does
    // not know it.
    std::wstring module_path;
    // Frames per stream (0: run for `seconds`).
    uint64_t frames = 0;
    double seconds = 3.0;
    // The type wanted on every output stream that offers it; the others take their first.
    StreamTypeRequest stream_type;
    // Types wanted on single output streams, in place of stream_type there: a stream that
    // offers no type its wish matches fails the negotiation with MF_E_INVALIDMEDIATYPE.
    struct StreamChoice {
        uint32_t output_id = 0;
        StreamTypeRequest request;
    };
    std::vector<StreamChoice> stream_choices;
    // Called with a copy of every `frame_every`th frame each output stream receives (the 0th,
    // the Nth, ...), on the thread that receives it and under the session's lock, so it
    // should only take the bytes: the output stream, the frame's number on it (from 0), its
    // format and bytes.
    uint64_t frame_every = 0;
    std::function<void(uint32_t output_id, uint64_t sequence, const MediaFormat& format,
                       std::vector<uint8_t> bytes)>
        on_frame;
    // Called from the delivering thread about four times a second (see SessionProgress).
    std::function<void(const SessionProgress& progress)> progress;
    // Keep a copy of the last frame each output stream received (for snapshots).
    bool keep_last_frames = false;
    // Keep the times of every frame each output stream received (StreamReport::frame_times).
    bool keep_frame_times = false;
    // How long the pipeline waits, after the last frame, for frames still on their way;
    // what has not come by then is dropped. Far above any real delay; a test that loses
    // frames on purpose may wait less.
    std::chrono::milliseconds drain_limit{5000};
    // Set: the session only reads what the applications are offered (hvxsim/offer.h) into
    // *offer: it activates and initialises the transform as always, reads its streams' types
    // and controls, and shuts it down without streaming; a camera without a device
    // transform offers its source's. With offer_from_source it reads the source's even when
    // the camera names a transform, and loads no module.
    CameraOffer* offer = nullptr;
    bool offer_from_source = false;
    // Tests only: makes the transform instead of the device interface's class, registration
    // and COM activation; the session then neither reads the key, registers nor unloads
    // anything.
    std::function<HRESULT(IMFDeviceTransform** transform)> create_transform;
};

// Latency added between ProcessInput and ProcessOutput, in microseconds.
struct LatencyFigures {
    uint64_t count = 0;
    double median_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

// One frame an output stream received.
struct FrameTime {
    uint64_t sequence = 0;     // 1, 2, ...: its place among the frames delivered to the stream
    int64_t sample_time = -1;  // the sample's time (100 ns units); -1 when it has none
    int64_t arrival_ns = 0;    // when ProcessOutput handed it over, after the first delivery
};

// The rate the frames came at, from their arrival times.
struct FrameRate {
    double fps = 0;        // (received - 1) / (last arrival - first arrival); 0 below 2 frames
    double jitter_us = 0;  // standard deviation of the intervals between arrivals
};

FrameRate MeasureRate(const std::vector<FrameTime>& times);

struct StreamReport {
    uint32_t input_id = 0;
    std::optional<uint32_t> output_id;  // none for a stream without output (custom)
    GUID category{};
    bool has_format = false;  // the negotiated (output) or requested (custom input) format
    MediaFormat format;
    DeviceStreamState output_state = DeviceStreamState_Stop;  // as the transform reports it
    DeviceStreamState input_state = DeviceStreamState_Stop;   // the last answer given
    // The state the camera held for the stream when frames began (Stop when they never did).
    DeviceStreamState source_state = DeviceStreamState_Stop;
    HRESULT source_refusal = S_OK;  // the camera's status for the last change it refused
    uint64_t delivered = 0;         // ProcessInput calls
    uint64_t received = 0;          // samples out of ProcessOutput, matched in order
    uint64_t dropped = 0;           // delivered frames that never came out
    uint64_t missed = 0;            // frames the camera had no buffer for
    uint64_t mismatched = 0;        // samples out of order or never delivered
    HRESULT first_input_error = S_OK;
    LatencyFigures latency;
    FrameRate rate;
    std::vector<FrameTime> frame_times;  // in arrival order (keep_frame_times)
    std::vector<uint8_t> last_frame;     // bytes of the last received frame (keep_last_frames)
};

struct EventCount {
    std::string name;  // "METransformHaveOutput", "MEDeviceStreamCreated", ...
    uint64_t count = 0;
};

// One property, method or event request the pipeline sent through the transform.
struct SentRequest {
    std::string what;  // "privacy get", "privacy set", "zoom get", "method"
    HRESULT status = S_OK;
    uint32_t bytes_returned = 0;
    std::optional<int32_t> value;  // the control value read or written
    // Why the camera is expected to refuse it ("the camera has no such method"); empty when
    // the camera supports it.
    std::string expected_refusal;
};

struct SessionReport {
    // The step that failed ("" when none) and its status.
    std::string failed_step;
    HRESULT status = S_OK;
    bool registered = false;  // the session ran DllRegisterServer
    // The device transform the camera's device interface names ("CameraDeviceMftClsid");
    // unset when it names none, when the session failed before, or with create_transform.
    std::optional<CLSID> device_mft_clsid;
    // The device interface names no device transform: the applications read the source's own
    // streams (each frame received is the one the source handed out) and no module is loaded.
    bool without_transform = false;
    bool activated = false;  // CoCreateInstance made the transform: its module was loaded
    std::vector<StreamReport> streams;
    std::vector<EventCount> events;
    std::vector<HRESULT> error_events;  // statuses of MEError events
    uint64_t answer_failures = 0;       // change requests the source refused
    uint64_t lost_records = 0;          // counts or latencies lost for want of memory
    std::vector<SentRequest> requests;
    double seconds = 0;               // frame delivery time
    HRESULT can_unload_now = E_FAIL;  // DllCanUnloadNow after the last Release
    bool unloaded = false;            // CoFreeUnusedLibraries unloaded the module
};

// Runs one session over `camera`. Returns the status of the first failed step (also in
// report->status and report->failed_step); S_OK when the session ran to the end. The
// report is filled as far as the session got; the transform is always shut down, released
// and the module freed.
HRESULT RunSession(Camera* camera, const SessionOptions& options, SessionReport* report) noexcept;

// One registry value.
struct RegistryValue {
    std::wstring key;  // path below the root
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// Every value below root\path (parents first, in enumeration order). ERROR_FILE_NOT_FOUND
// when the key does not exist.
LSTATUS ReadRegistryTree(HKEY root, const std::wstring& path, std::vector<RegistryValue>* out);

// The camera transform's per-device store.
inline constexpr const wchar_t* kDeviceStoreKey = L"SOFTWARE\\Halvex\\DMFT";

// What the transform's policies did, as the camera and the registry show it.
struct PolicyOutcome {
    std::optional<uint32_t> tsp_mode;       // last write to control 25 of the extended unit
    std::optional<HRESULT> tsp_status;      // the camera's answer to that write
    std::optional<uint32_t> shutter_value;  // last write to control 2 of the OEM unit
    std::optional<HRESULT> shutter_status;
    std::optional<uint32_t> privacy_status;
    std::optional<uint32_t> privacy_mode;
    std::optional<uint32_t> privacy_state;
    std::optional<bool> privacy_hidden;  // the privacy GET answered 0x80070490
};

PolicyOutcome ReadPolicyOutcome(const Camera& camera, const std::vector<RegistryValue>& store,
                                const SessionReport& report);

// The device status block as the module read it with its vendor commands: the answers of
// the last status query whose every step the camera answered with success (the module
// discards the answers of a query with a failed step).
struct FirmwareAnswers {
    uint16_t chip_vid = 0;
    uint16_t chip_pid = 0;
    uint16_t revision = 0;
    uint16_t revision2 = 0;
};
std::optional<FirmwareAnswers> ReadFirmwareAnswers(const std::vector<LogEntry>& log);

// A negotiated output stream that handed no frame to the application, and why.
struct SilentStream {
    uint32_t input_id = 0;
    uint32_t output_id = 0;
    std::string reason;  // "the camera refused to start the stream with 0x80070005 (...)"
};
// Every such stream of a session whose steps all succeeded (a failed step says why itself).
std::vector<SilentStream> FindSilentStreams(const SessionReport& report);

// "Stop", "Pause", "Run", "Disabled".
const char* StreamStateName(DeviceStreamState state);

}  // namespace hvx::sim
