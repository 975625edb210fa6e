// The simulated camera pipeline (see hvxsim/pipeline.h).
#include "hvxsim/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <ksmedia.h>
#include <ksproxy.h>
#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "frame_clock.h"
#include "hvx/text.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/offer.h"
#include "pipeline_format.h"
#include "profile_check.h"

namespace hvx::sim {
namespace {

using Microsoft::WRL::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr auto kHangGuard = std::chrono::seconds(30);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

struct EventNameRow {
    MediaEventType type;
    const char* name;
};
constexpr EventNameRow kEventNames[] = {
    {MEError, "MEError"},
    {METransformHaveOutput, "METransformHaveOutput"},
    {METransformInputStreamStateChanged, "METransformInputStreamStateChanged"},
};

std::string EventName(MediaEventType type, const GUID& extended) {
    if (type == MEUnknown && extended == MEDeviceStreamCreated) {
        return "MEDeviceStreamCreated";
    }
    for (const EventNameRow& row : kEventNames) {
        if (row.type == type) {
            return row.name;
        }
    }
    return "event " + std::to_string(type);
}

// A frame handed to ProcessInput and not yet seen again.
struct Pending {
    IMFSample* sample;  // identity only; never dereferenced
    Clock::time_point sent;
    uint64_t sequence;
};

struct StreamRun {
    StreamReport report;
    bool output_running = false;
    bool source_running = false;
    std::deque<Pending> pending;
    std::vector<int64_t> latencies_ns;
    std::vector<FrameTime> times;  // of the frames received in order
    ComPtr<IMFSample> last;
    uint64_t sequence = 0;  // frames received so far
};

std::vector<uint8_t> FrameBytes(IMFSample* sample);

// Everything the pipeline's threads share: the delivering thread and the work-queue
// callback that pulls the transform's events.
class SessionState {
  public:
    SessionState(IMFDeviceTransform* transform, IMFDeviceTransform* source,
                 const SessionOptions& options)
        : transform_(transform),
          source_(source),
          keep_last_(options.keep_last_frames),
          frame_every_(options.on_frame ? options.frame_every : 0),
          on_frame_(options.on_frame) {}

    std::mutex mutex;
    std::vector<StreamRun> streams;  // fixed before the callback starts
    Clock::time_point frames_start;  // set, under the lock, before the first frame
    std::vector<DWORD> output_ids;   // fixed before the callback starts

    StreamRun* ByInput(DWORD id) {
        for (StreamRun& run : streams) {
            if (run.report.input_id == id) {
                return &run;
            }
        }
        return nullptr;
    }
    StreamRun* ByOutput(DWORD id) {
        for (StreamRun& run : streams) {
            if (run.report.output_id == id) {
                return &run;
            }
        }
        return nullptr;
    }

    void Handle(IMFMediaEvent* event) {
        MediaEventType type = MEUnknown;
        GUID extended = GUID_NULL;
        HRESULT status = S_OK;
        (void)event->GetType(&type);
        (void)event->GetExtendedType(&extended);
        (void)event->GetStatus(&status);
        Count(type, extended, status);
        if (type == METransformInputStreamStateChanged) {
            UINT32 stream = 0;
            if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream))) {
                Answer(stream);
            }
        } else if (type == METransformHaveOutput) {
            PullOutput();
        }
    }

    // Without a device transform: the application receives the frame the source handed out.
    void ReceiveFromSource(DWORD id, const ComPtr<IMFSample>& sample) {
        Receive(id, sample, Clock::now());
    }

    // Called when the pipeline can no longer pull the transform's events or answer its
    // requests: a thread of the session may wait for an answer that would never come, so
    // the transform is shut down at once (which ends such a wait), and the session fails
    // with the first such step and status.
    void Abandon(const char* step, HRESULT status) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (abandoned_.load(std::memory_order_relaxed)) {
                return;
            }
            abandoned_step_ = step;
            abandoned_status_ = status;
            abandoned_.store(true, std::memory_order_release);
        }
        (void)ShutDownTransform();
    }
    bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    // The step and status that abandoned the session; only once Abandoned().
    const char* AbandonedStep() {
        std::lock_guard<std::mutex> lock(mutex);
        return abandoned_step_;
    }
    HRESULT AbandonedStatus() {
        std::lock_guard<std::mutex> lock(mutex);
        return abandoned_status_;
    }

    // Shuts the transform down once, from whichever thread comes first (the session's at its
    // end, or the pump's when it gives up); a later call waits for the first and answers
    // S_OK. The transform is shut down without a session lock held.
    HRESULT ShutDownTransform() {
        const std::lock_guard<std::mutex> lock(shutdown_mutex_);
        if (shut_down_ || transform_ == nullptr) {
            return S_OK;
        }
        shut_down_ = true;
        ComPtr<IMFShutdown> shutdown;
        HRESULT hr = transform_->QueryInterface(IID_PPV_ARGS(&shutdown));
        if (SUCCEEDED(hr)) {
            hr = shutdown->Shutdown();
        }
        return hr;
    }

    void Finish(SessionReport* report) {
        std::lock_guard<std::mutex> lock(mutex);
        report->events.clear();
        for (const SeenEvents& seen : events_) {
            report->events.push_back({EventName(seen.type, seen.extended), seen.count});
        }
        report->error_events = errors_;
        report->answer_failures = answer_failures_;
        report->lost_records = lost_records_;
    }

  private:
    // Counts by type and extended type; named only for the report, so that counting a
    // frame's event allocates nothing.
    void Count(MediaEventType type, const GUID& extended, HRESULT status) {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            if (type == MEError) {
                errors_.push_back(status);
            }
            for (SeenEvents& seen : events_) {
                if (seen.type == type && seen.extended == extended) {
                    ++seen.count;
                    return;
                }
            }
            events_.push_back({type, extended, 1});
        } catch (const std::bad_alloc&) {
            ++lost_records_;  // the event itself is still answered
        }
    }

    // The pipeline's answer to an input-stream change request: the preferred state and
    // type go to the camera's stream first, so that frames flow once the input runs, then
    // to the transform. The transform waits for this answer, so it is given even when the
    // camera refuses (and the refusal is counted); a transform that cannot be answered
    // would wait for ever, so that abandons the session.
    void Answer(DWORD stream) {
        DeviceStreamState state = DeviceStreamState_Stop;
        ComPtr<IMFMediaType> type;
        HRESULT hr = transform_->GetInputStreamPreferredState(stream, &state, &type);
        if (FAILED(hr)) {
            Abandon("GetInputStreamPreferredState", hr);
            return;
        }
        const DeviceStreamState source_state =
            state == DeviceStreamState_Disabled ? DeviceStreamState_Stop : state;
        const HRESULT source_hr =
            source_->SetOutputStreamState(stream, type.Get(), source_state, 0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (FAILED(source_hr)) {
                ++answer_failures_;
            }
            if (StreamRun* run = ByInput(stream)) {
                run->report.input_state = state;
                if (FAILED(source_hr)) {
                    run->report.source_refusal = source_hr;
                }
                run->source_running = SUCCEEDED(source_hr) && state == DeviceStreamState_Run;
                if (type != nullptr && !run->report.output_id) {
                    run->report.has_format = ReadFormat(type.Get(), &run->report.format);
                }
            }
        }
        hr = transform_->SetInputStreamState(stream, type.Get(), state, 0);
        if (FAILED(hr)) {
            Abandon("SetInputStreamState", hr);
        }
    }

    // One METransformHaveOutput: the event does not name its stream, so every output
    // stream is asked; each call hands out at most one frame per stream.
    void PullOutput() {
        const DWORD count = static_cast<DWORD>(output_ids.size());
        MFT_OUTPUT_DATA_BUFFER buffers[8] = {};
        const DWORD asked = std::min<DWORD>(count, 8);
        for (DWORD i = 0; i < asked; ++i) {
            buffers[i].dwStreamID = output_ids[i];
        }
        DWORD status = 0;
        (void)transform_->ProcessOutput(0, asked, buffers, &status);
        const Clock::time_point now = Clock::now();
        for (DWORD i = 0; i < asked; ++i) {
            ComPtr<IMFSample> sample;
            // Takes the reference handed out (MinGW-w64's ComPtr::Attach would add one).
            *sample.GetAddressOf() = buffers[i].pSample;
            if (buffers[i].pEvents != nullptr) {
                // Declared only by the platform layer; every collection is an IUnknown.
                reinterpret_cast<IUnknown*>(buffers[i].pEvents)->Release();
            }
            if (sample != nullptr) {
                Receive(buffers[i].dwStreamID, sample, now);
            }
        }
    }

    void Receive(DWORD output_id, const ComPtr<IMFSample>& sample, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex);
        StreamRun* run = ByOutput(output_id);
        if (run == nullptr) {
            return;
        }
        if (!run->pending.empty() && run->pending.front().sample == sample.Get()) {
            LONGLONG sample_time = -1;
            if (FAILED(sample->GetSampleTime(&sample_time))) {
                sample_time = -1;
            }
            try {
                run->latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                now - run->pending.front().sent)
                                                .count());
                run->times.push_back(
                    {run->pending.front().sequence, sample_time,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now - frames_start)
                         .count()});
            } catch (const std::bad_alloc&) {
                ++lost_records_;
            }
            run->pending.pop_front();
            ++run->report.received;
        } else {
            ++run->report.mismatched;
            auto found = std::find_if(run->pending.begin(), run->pending.end(),
                                      [&](const Pending& p) { return p.sample == sample.Get(); });
            if (found != run->pending.end()) {
                run->pending.erase(found);
            }
        }
        if (keep_last_) {
            run->last = sample;
        }
        const uint64_t sequence = run->sequence++;
        if (frame_every_ != 0 && sequence % frame_every_ == 0) {
            try {
                on_frame_(output_id, sequence, run->report.format, FrameBytes(sample.Get()));
            } catch (const std::bad_alloc&) {
                ++lost_records_;
            }
        }
    }

    IMFDeviceTransform* transform_;
    IMFDeviceTransform* source_;
    const bool keep_last_;
    const uint64_t frame_every_;
    // A copy: a callback still running after the session gave up on it keeps what it calls.
    const std::function<void(uint32_t, uint64_t, const MediaFormat&, std::vector<uint8_t>)>
        on_frame_;
    struct SeenEvents {
        MediaEventType type;
        GUID extended;
        uint64_t count;
    };
    std::vector<SeenEvents> events_;
    std::vector<HRESULT> errors_;
    uint64_t answer_failures_ = 0;  // refused by the camera
    uint64_t lost_records_ = 0;     // bookkeeping the pipeline had no memory for
    std::atomic<bool> abandoned_{false};
    const char* abandoned_step_ = "";
    HRESULT abandoned_status_ = S_OK;
    std::mutex shutdown_mutex_;
    bool shut_down_ = false;
};

// Pulls the transform's events one at a time with BeginGetEvent, on the platform's work
// queue, until the event generator shuts down or the session closes the pump. A pump that
// cannot go on while the transform is alive (the next request refused, an event that cannot
// be taken) abandons the session: nobody else would pull the events the transform waits on.
class EventPump final : public IMFAsyncCallback {
  public:
    EventPump(IMFMediaEventGenerator* generator, SessionState* state)
        : generator_(generator), state_(state) {}

    HRESULT Start() { return generator_->BeginGetEvent(this, nullptr); }
    // After the generator's shut-down: waits (hang guard) for a callback that runs to its end,
    // and makes any later one return at once without touching the generator or the session.
    // The pump cannot wait for a last callback instead: a queue that shuts down need not call
    // a waiting subscriber back (Wine's keeps the request until the queue itself goes).
    bool Close() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!idle_.wait_for(lock, kHangGuard, [&] { return running_ == 0; })) {
            return false;
        }
        closed_ = true;
        return true;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IMFAsyncCallback) {
            *ppv = static_cast<IMFAsyncCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                return S_OK;
            }
            ++running_;
        }
        ComPtr<IMFMediaEvent> event;
        HRESULT hr = generator_->EndGetEvent(result, &event);
        if (SUCCEEDED(hr)) {
            state_->Handle(event.Get());
            hr = generator_->BeginGetEvent(this, nullptr);
        }
        const bool again = SUCCEEDED(hr);
        if (!again && hr != MF_E_SHUTDOWN) {  // shut down: the session's end
            state_->Abandon("event pump", hr);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        closed_ = closed_ || !again;
        idle_.notify_all();
        return S_OK;
    }

  private:
    IMFMediaEventGenerator* generator_;
    SessionState* state_;
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;  // callbacks at work (the next may start before this one ends)
    bool closed_ = false;
};

std::wstring ClassKeyPath(const CLSID& clsid_value) {
    WCHAR clsid[40] = {};
    StringFromGUID2(clsid_value, clsid, 40);
    return std::wstring(L"Software\\Classes\\CLSID\\") + clsid + L"\\InProcServer32";
}

// The module path the machine hive registers for the class, or empty.
std::wstring RegisteredModule(const CLSID& clsid) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ClassKeyPath(clsid).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    WCHAR path[1024] = {};
    DWORD size = sizeof(path) - sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? path
                                                                                : std::wstring();
}

// The device transform the camera's device interface names in "CameraDeviceMftClsid", read
// as the camera pipeline reads it: *clsid stays unset when the key or the value is absent
// (the camera has no device transform). A value that is not a REG_SZ fails with
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA), a string that is not a CLSID with
// CLSIDFromString's answer, any other registry error with its status.
HRESULT ReadDeviceMftClsid(const std::wstring& symbolic_link, std::optional<CLSID>* clsid) {
    clsid->reset();
    const std::optional<std::wstring> path = DeviceInterfaceKey(symbolic_link);
    if (!path) {
        return S_OK;  // a device path without a device interface has no key
    }
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path->c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        return S_OK;
    }
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    // A braced CLSID and its terminator, and room for one character more: a string that
    // fills it is too long to be a CLSID.
    WCHAR text[kClsidChars + 1] = {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    status = RegQueryValueExW(key, kDeviceMftClsidValue, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && type != REG_SZ) {
        status = ERROR_INVALID_DATA;
    } else if (status == ERROR_SUCCESS && size >= sizeof(text)) {
        status = ERROR_MORE_DATA;
    } else if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, kDeviceMftClsidValue, nullptr, &type,
                                  reinterpret_cast<BYTE*>(text), &size);
    }
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) {
        return S_OK;
    }
    if (status == ERROR_MORE_DATA) {
        return CO_E_CLASSSTRING;  // too long to be a CLSID
    }
    if (status != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(status);
    }
    if (type != REG_SZ) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);  // rewritten between the two reads
    }
    CLSID parsed{};
    const HRESULT hr = CLSIDFromString(text, &parsed);
    if (FAILED(hr)) {
        return hr;
    }
    *clsid = parsed;
    return S_OK;
}

// Registers the module through its own DllRegisterServer, loaded by the platform's loader.
HRESULT RegisterModule(const std::wstring& module_path) {
    if (module_path.empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    const HMODULE module = LoadLibraryW(module_path.c_str());
    if (module == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    using RegisterServer = HRESULT(STDAPICALLTYPE*)();
    auto register_server =
        reinterpret_cast<RegisterServer>(GetProcAddress(module, "DllRegisterServer"));
    const HRESULT hr = register_server != nullptr ? register_server() : CO_E_ERRORINDLL;
    FreeLibrary(module);
    return hr;
}

LatencyFigures Figures(std::vector<int64_t> samples) {
    LatencyFigures figures;
    figures.count = samples.size();
    if (samples.empty()) {
        return figures;
    }
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const double median_ns = n % 2 == 1 ? static_cast<double>(samples[n / 2])
                                        : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    const size_t p99 = std::min(n - 1, static_cast<size_t>((n * 99 + 99) / 100) - 1);
    figures.median_us = median_ns / 1000.0;
    figures.p99_us = static_cast<double>(samples[p99]) / 1000.0;
    figures.max_us = static_cast<double>(samples.back()) / 1000.0;
    return figures;
}

// Frames per second from the first arrival to the last; 0 before two arrivals. Constant
// time, so that the progress line can ask it under the session's lock.
double MeasuredFps(const std::vector<FrameTime>& times) {
    if (times.size() < 2) {
        return 0;
    }
    const double span_ns = static_cast<double>(times.back().arrival_ns - times.front().arrival_ns);
    return span_ns > 0 ? static_cast<double>(times.size() - 1) * 1e9 / span_ns : 0;
}

}  // namespace

FrameRate MeasureRate(const std::vector<FrameTime>& times) {
    FrameRate rate;
    rate.fps = MeasuredFps(times);
    if (rate.fps == 0) {
        return rate;
    }
    const double intervals = static_cast<double>(times.size() - 1);
    const double mean_ns =
        static_cast<double>(times.back().arrival_ns - times.front().arrival_ns) / intervals;
    double squares = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const double deviation =
            static_cast<double>(times[i].arrival_ns - times[i - 1].arrival_ns) - mean_ns;
        squares += deviation * deviation;
    }
    rate.jitter_us = std::sqrt(squares / intervals) / 1000.0;
    return rate;
}

namespace {

std::vector<uint8_t> FrameBytes(IMFSample* sample) {
    std::vector<uint8_t> bytes;
    ComPtr<IMFMediaBuffer> buffer;
    if (sample == nullptr || FAILED(sample->GetBufferByIndex(0, &buffer))) {
        return bytes;
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
        bytes.assign(data, data + length);
        buffer->Unlock();
    }
    return bytes;
}

// One camera-control request through the transform's IKsControl.
SentRequest CameraControl(IKsControl* control, const char* what, ULONG id, ULONG flags,
                          LONG value) {
    KSPROPERTY_CAMERACONTROL_S request = {};
    request.Property.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    request.Property.Id = id;
    request.Property.Flags = flags;
    KSPROPERTY_CAMERACONTROL_S data = request;
    data.Value = value;
    data.Flags = KSPROPERTY_CAMERACONTROL_FLAGS_MANUAL;
    ULONG bytes = 0;
    SentRequest sent;
    sent.what = what;
    sent.status =
        control->KsProperty(&request.Property, sizeof(request), &data, sizeof(data), &bytes);
    sent.bytes_returned = bytes;
    if (flags == KSPROPERTY_TYPE_SET || SUCCEEDED(sent.status)) {
        sent.value = data.Value;
    }
    return sent;
}

// Some of an application's property traffic: the privacy control read and written, the
// zoom read, and one method (the camera's first, else one of the camera-control set).
void SendPropertyTraffic(IKsControl* control, const CameraProfile& camera,
                         std::vector<SentRequest>* sent) {
    sent->push_back(CameraControl(control, "privacy get", KSPROPERTY_CAMERACONTROL_PRIVACY,
                                  KSPROPERTY_TYPE_GET, 0));
    sent->push_back(CameraControl(control, "privacy set", KSPROPERTY_CAMERACONTROL_PRIVACY,
                                  KSPROPERTY_TYPE_SET, 0));
    sent->push_back(
        CameraControl(control, "zoom get", KSPROPERTY_CAMERACONTROL_ZOOM, KSPROPERTY_TYPE_GET, 0));
    const bool has_zoom =
        std::any_of(camera.camera_controls.begin(), camera.camera_controls.end(),
                    [](const RangedControl& c) { return c.id == KSPROPERTY_CAMERACONTROL_ZOOM; });
    if (!has_zoom) {
        sent->back().expected_refusal = "the camera has no zoom control";
    }
    KSMETHOD method = {};
    method.Set = camera.methods.empty() ? PROPSETID_VIDCAP_CAMERACONTROL : camera.methods[0].set;
    method.Id = camera.methods.empty() ? 0 : camera.methods[0].id;
    method.Flags = KSMETHOD_TYPE_SEND;
    uint8_t data[8] = {};
    ULONG bytes = 0;
    SentRequest call;
    call.what = "method";
    if (camera.methods.empty()) {  // sent all the same, to see the refusal come back
        call.expected_refusal = "the camera has no such method";
    }
    call.status = control->KsMethod(&method, sizeof(method), data, sizeof(data), &bytes);
    call.bytes_returned = bytes;
    sent->push_back(call);
}

// The session's steps; each records its failure in the report.
// The pipeline's thread joins the process's multithreaded apartment and starts Media
// Foundation for the session, as the camera pipeline's own threads have: on Windows a
// thread outside COM cannot activate a class, and the work queues need MFStartup.
class PlatformScope {
  public:
    PlatformScope() {
        status_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(status_)) {
            step_ = "CoInitializeEx";
            return;
        }
        com_ = true;
        status_ = MFStartup(MF_VERSION, MFSTARTUP_FULL);
        if (FAILED(status_)) {
            step_ = "MFStartup";
            return;
        }
        media_ = true;
    }
    ~PlatformScope() {
        if (media_) {
            MFShutdown();
        }
        if (com_) {
            CoUninitialize();
        }
    }
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;

    HRESULT status() const { return status_; }
    const char* step() const { return step_; }

  private:
    HRESULT status_ = S_OK;
    const char* step_ = "";
    bool com_ = false;
    bool media_ = false;
};

class Session {
  public:
    Session(Camera* camera, const SessionOptions& options, SessionReport* report)
        : camera_(camera), options_(options), report_(report) {}

    // The steps in order; whatever happened, the transform is shut down and released.
    HRESULT Run() {
        try {
            if (options_.offer != nullptr) {
                if (options_.offer_from_source) {
                    (void)(Attach() && ReadCameraOffer(source_.Get()));
                } else if (Activate()) {
                    (void)(report_->without_transform
                               ? ReadCameraOffer(source_.Get())
                               : Initialize() && ReadCameraOffer(transform_.Get()));
                }
            } else if (Activate() &&
                       (report_->without_transform
                            ? OpenSourceStreams()
                            : Initialize() && BuildStreams() && StartPump() && Negotiate() &&
                                  BeginStreaming() && NotAbandoned())) {
                SendPropertyTraffic(ks_control_.Get(), camera_->profile(), &report_->requests);
                Deliver();
            }
        } catch (const std::bad_alloc&) {
            Fail("session", E_OUTOFMEMORY);
        } catch (...) {  // a thread or lock the standard library could not provide
            Fail("session", E_UNEXPECTED);
        }
        TearDown();
        return report_->status;
    }

  private:
    // The first failure is reported; once the pipeline abandoned the session, its reason is
    // the first (what fails after it fails because the transform was shut down).
    bool Fail(const char* step, HRESULT hr) {
        if (state_ != nullptr && state_->Abandoned()) {
            step = state_->AbandonedStep();
            hr = state_->AbandonedStatus();
        }
        if (report_->failed_step.empty()) {
            report_->failed_step = step;
            report_->status = hr;
        }
        return false;
    }

    bool Activate() {
        if (options_.create_transform) {
            const HRESULT hr = options_.create_transform(transform_.ReleaseAndGetAddressOf());
            return (SUCCEEDED(hr) && transform_ != nullptr) ? Attach()
                                                            : Fail("CoCreateInstance", hr);
        }
        // The real pipeline's way to the transform: the camera's device interface names it.
        HRESULT hr = ReadDeviceMftClsid(camera_->profile().device_path, &report_->device_mft_clsid);
        if (FAILED(hr)) {
            return Fail("CameraDeviceMftClsid", hr);
        }
        if (!report_->device_mft_clsid) {
            report_->without_transform = true;
            return Attach();
        }
        const CLSID clsid = *report_->device_mft_clsid;
        if (clsid == kTransformClass && RegisteredModule(clsid).empty()) {
            hr = RegisterModule(options_.module_path);
            if (FAILED(hr)) {
                return Fail("DllRegisterServer", hr);
            }
            report_->registered = true;
        }
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&transform_));
        if (FAILED(hr)) {
            return Fail("CoCreateInstance", hr);
        }
        report_->activated = true;
        module_path_ = RegisteredModule(clsid);
        std::error_code ignored;
        const std::filesystem::path canonical =
            std::filesystem::canonical(hvx::WideToUtf8(module_path_), ignored);
        if (!canonical.empty()) {
            module_path_ = hvx::Utf8ToWide(canonical.string());
        }
        if (const HMODULE module = GetModuleHandleW(module_path_.c_str())) {
            can_unload_now_ =
                reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
        }
        return Attach();
    }

    // The camera's source and the state the pipeline's threads share.
    bool Attach() {
        const HRESULT hr = camera_->GetSource(IID_IMFDeviceTransform,
                                              reinterpret_cast<void**>(source_.GetAddressOf()));
        if (FAILED(hr)) {
            return Fail("camera source", hr);
        }
        state_ = std::make_unique<SessionState>(transform_.Get(), source_.Get(), options_);
        return true;
    }

    bool Initialize() {
        ComPtr<IMFAttributes> attributes;
        HRESULT hr = camera_->GetSourceAttributes(&attributes);
        if (SUCCEEDED(hr)) {
            hr = transform_->InitializeTransform(attributes.Get());
        }
        return SUCCEEDED(hr) || Fail("InitializeTransform", hr);
    }

    // What the applications are offered, through the transform or from the source.
    bool ReadCameraOffer(IMFDeviceTransform* device) {
        ComPtr<IKsControl> control;
        HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&control));
        if (SUCCEEDED(hr)) {
            options_.offer->through_transform = device == transform_.Get();
            hr = ReadOffer(device, control.Get(), camera_->profile(), options_.offer);
        }
        return SUCCEEDED(hr) || Fail("offer", hr);
    }

    bool BuildStreams() {
        DWORD inputs = 0;
        DWORD outputs = 0;
        HRESULT hr = transform_->GetStreamCount(&inputs, &outputs);
        std::vector<DWORD> input_ids(inputs);
        std::vector<DWORD> output_ids(outputs);
        if (SUCCEEDED(hr)) {
            hr = transform_->GetStreamIDs(inputs, input_ids.data(), outputs, output_ids.data());
        }
        if (FAILED(hr)) {
            return Fail("GetStreamIDs", hr);
        }
        if (outputs > kMaxOutputStreams) {
            return Fail("GetStreamCount", E_UNEXPECTED);
        }
        for (DWORD id : input_ids) {
            StreamRun run;
            run.report.input_id = id;
            ComPtr<IMFAttributes> store;
            if (SUCCEEDED(transform_->GetInputStreamAttributes(id, &store))) {
                (void)store->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &run.report.category);
            }
            state_->streams.push_back(std::move(run));
        }
        ComPtr<IMFSampleAllocatorControl> allocators;
        (void)transform_.As(&allocators);
        for (DWORD id : output_ids) {
            DWORD input = 0;
            MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
            if (allocators == nullptr ||
                FAILED(allocators->GetAllocatorUsage(id, &input, &usage))) {
                input = id;  // the transform does not say: assume the same number
            }
            if (StreamRun* run = state_->ByInput(input)) {
                run->report.output_id = id;
            }
        }
        state_->output_ids = output_ids;
        hr = transform_.As(&generator_);
        if (SUCCEEDED(hr)) {
            hr = transform_.As(&ks_control_);
        }
        return SUCCEEDED(hr) || Fail("QueryInterface", hr);
    }

    bool StartPump() {
        *pump_.ReleaseAndGetAddressOf() =
            new (std::nothrow) EventPump(generator_.Get(), state_.get());
        if (pump_ == nullptr) {
            return Fail("BeginGetEvent", E_OUTOFMEMORY);
        }
        const HRESULT hr = pump_->Start();
        if (FAILED(hr)) {
            (void)pump_->Close();
        }
        return SUCCEEDED(hr) || Fail("BeginGetEvent", hr);
    }

    // Whether the pipeline still pulls and answers the transform's events; else the session
    // fails with the reason.
    bool NotAbandoned() { return state_ == nullptr || !state_->Abandoned() || Fail("", S_OK); }

    // Picks the requested type when the stream offers it, else its first; a type asked for
    // this stream alone must be offered.
    HRESULT ChooseType(IMFDeviceTransform* offering, DWORD output_id,
                       ComPtr<IMFMediaType>* chosen) {
        const auto choice = std::find_if(
            options_.stream_choices.begin(), options_.stream_choices.end(),
            [&](const SessionOptions::StreamChoice& c) { return c.output_id == output_id; });
        const bool required = choice != options_.stream_choices.end();
        const StreamTypeRequest& request = required ? choice->request : options_.stream_type;
        for (DWORD index = 0;; ++index) {
            ComPtr<IMFMediaType> type;
            const HRESULT hr = offering->GetOutputAvailableType(output_id, index, &type);
            if (hr == MF_E_NO_MORE_TYPES && required) {
                return MF_E_INVALIDMEDIATYPE;
            }
            if (hr == MF_E_NO_MORE_TYPES) {
                return *chosen != nullptr ? S_OK : MF_E_NO_MORE_TYPES;
            }
            if (FAILED(hr)) {
                return hr;
            }
            MediaFormat format;
            const bool wanted =
                !request.empty() && ReadFormat(type.Get(), &format) && request.Matches(format);
            if (*chosen == nullptr || wanted) {
                *chosen = type;
            }
            if (wanted) {
                return S_OK;
            }
        }
    }

    bool Negotiate() {
        for (DWORD id : state_->output_ids) {
            ComPtr<IMFMediaType> type;
            HRESULT hr = ChooseType(transform_.Get(), id, &type);
            if (FAILED(hr)) {
                return Fail("GetOutputAvailableType", hr);
            }
            hr = transform_->SetOutputStreamState(id, type.Get(), DeviceStreamState_Run, 0);
            if (FAILED(hr)) {
                return Fail("SetOutputStreamState", hr);
            }
            DeviceStreamState state = DeviceStreamState_Stop;
            (void)transform_->GetOutputStreamState(id, &state);
            ComPtr<IMFMediaType> current;
            (void)transform_->GetOutputCurrentType(id, &current);
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (StreamRun* run = state_->ByOutput(id)) {
                run->report.output_state = state;
                run->output_running = state == DeviceStreamState_Run;
                run->report.has_format = ReadFormat(current.Get(), &run->report.format);
            }
        }
        return true;
    }

    // Without a device transform the applications read the source's own streams: each one
    // that offers a type and is not custom runs with the wanted type or its first. A custom
    // stream stays stopped, as nothing that understands it is loaded. Property requests go
    // to the source itself.
    bool OpenSourceStreams() {
        HRESULT hr = camera_->GetSource(IID_IKsControl,
                                        reinterpret_cast<void**>(ks_control_.GetAddressOf()));
        if (FAILED(hr)) {
            return Fail("camera source", hr);
        }
        DWORD inputs = 0;
        DWORD outputs = 0;
        hr = source_->GetStreamCount(&inputs, &outputs);
        std::vector<DWORD> ids(outputs);
        if (SUCCEEDED(hr)) {
            hr = source_->GetStreamIDs(0, nullptr, outputs, ids.data());
        }
        if (FAILED(hr)) {
            return Fail("GetStreamIDs", hr);
        }
        for (DWORD id : ids) {
            StreamRun run;
            run.report.input_id = id;
            ComPtr<IMFAttributes> store;
            hr = source_->GetOutputStreamAttributes(id, &store);
            if (SUCCEEDED(hr)) {
                hr = store->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &run.report.category);
            }
            if (FAILED(hr)) {
                return Fail("GetOutputStreamAttributes", hr);
            }
            ComPtr<IMFMediaType> type;
            hr = run.report.category == CUSTOM_STREAM_CATEGORY
                     ? MF_E_NO_MORE_TYPES
                     : ChooseType(source_.Get(), id, &type);
            if (FAILED(hr) && hr != MF_E_NO_MORE_TYPES) {
                return Fail("GetOutputAvailableType", hr);
            }
            if (SUCCEEDED(hr)) {
                hr = source_->SetOutputStreamState(id, type.Get(), DeviceStreamState_Run, 0);
                if (FAILED(hr)) {
                    return Fail("SetOutputStreamState", hr);
                }
                run.report.output_id = id;
                run.report.output_state = DeviceStreamState_Run;
                run.report.input_state = DeviceStreamState_Run;
                run.report.has_format = ReadFormat(type.Get(), &run.report.format);
                run.output_running = true;
                run.source_running = true;
            }
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->streams.push_back(std::move(run));
        }
        return true;
    }

    bool BeginStreaming() {
        const HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        streaming_ = SUCCEEDED(hr);
        return streaming_ || Fail("MFT_MESSAGE_NOTIFY_BEGIN_STREAMING", hr);
    }

    // One stream's frame clock: frame k is due k frame times after the start, computed
    // exactly so that ten seconds at 30 frames per second are 300 frames, not 301.
    struct Feed {
        StreamRun* run;
        uint32_t fps_numerator;
        uint32_t fps_denominator;
        Clock::time_point start;
        Clock::time_point next;
        uint64_t index = 0;
        bool done = false;

        void Advance() {
            ++index;
            next = start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                               FrameDueNanoseconds(index, fps_numerator, fps_denominator)));
        }
    };

    std::vector<Feed> Feeds(Clock::time_point start) {
        std::vector<Feed> feeds;
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (StreamRun& run : state_->streams) {
            DeviceStreamState state = DeviceStreamState_Stop;
            MediaFormat format;
            const bool known =
                SUCCEEDED(camera_->GetStreamState(run.report.input_id, &state, &format));
            run.report.source_state = known ? state : DeviceStreamState_Stop;
            if (!run.source_running || !known || format.fps_numerator == 0) {
                continue;
            }
            feeds.push_back({&run, format.fps_numerator, format.fps_denominator, start, start});
        }
        return feeds;
    }

    // Frames of every running stream at its rate, in time order, from this thread.
    void Deliver() {
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->frames_start = start;
        }
        std::vector<Feed> feeds = Feeds(start);
        const auto planned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options_.seconds));
        Clock::time_point next_progress = start + kProgressEvery;
        for (;;) {
            Feed* feed = nullptr;
            for (Feed& candidate : feeds) {
                if (!candidate.done && (feed == nullptr || candidate.next < feed->next)) {
                    feed = &candidate;
                }
            }
            if (feed == nullptr || state_->Abandoned()) {
                break;
            }
            const uint64_t sent = feed->run->report.delivered + feed->run->report.missed;
            if (options_.frames > 0 ? sent >= options_.frames : feed->next - start >= planned) {
                feed->done = true;
                continue;
            }
            std::this_thread::sleep_until(feed->next);
            DeliverOne(feed->run);
            feed->Advance();
            const Clock::time_point now = Clock::now();
            if (options_.progress && now >= next_progress) {
                options_.progress(Progress(std::chrono::duration<double>(now - start).count()));
                next_progress = now + kProgressEvery;
            }
        }
        report_->seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Drain();
    }

    SessionProgress Progress(double elapsed) {
        SessionProgress progress;
        progress.elapsed = elapsed;
        progress.planned = options_.frames > 0 ? 0.0 : options_.seconds;
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const StreamRun& run : state_->streams) {
            if (run.output_running && run.report.output_id) {
                progress.streams.push_back(
                    {*run.report.output_id, run.report.received, MeasuredFps(run.times)});
            }
        }
        return progress;
    }

    void DeliverOne(StreamRun* run) {
        const DWORD id = run->report.input_id;
        ComPtr<IMFSample> sample;
        if (FAILED(camera_->NextFrame(id, &sample))) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++run->report.missed;
            return;
        }
        IMFSample* identity = sample.Get();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++run->report.delivered;
            if (run->output_running) {
                run->pending.push_back({identity, Clock::now(), run->report.delivered});
            }
        }
        if (report_->without_transform) {
            state_->ReceiveFromSource(id, sample);  // the application has the source's frame
            return;
        }
        // One reference goes with the call; the transform gives it back.
        const HRESULT hr = transform_->ProcessInput(id, sample.Detach(), 0);
        if (FAILED(hr)) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (run->report.first_input_error == S_OK) {
                run->report.first_input_error = hr;
            }
            auto found = std::find_if(run->pending.begin(), run->pending.end(),
                                      [&](const Pending& p) { return p.sample == identity; });
            if (found != run->pending.end()) {
                run->pending.erase(found);
                ++run->report.dropped;
            }
        }
    }

    // Waits (bounded) for the frames still on their way; what never comes is dropped.
    void Drain() {
        const Clock::time_point give_up = Clock::now() + options_.drain_limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                bool empty = true;
                for (StreamRun& run : state_->streams) {
                    empty = empty && run.pending.empty();
                }
                // Frames still on their way once the pump gave up never come.
                if (empty || Clock::now() >= give_up || state_->Abandoned()) {
                    for (StreamRun& run : state_->streams) {
                        run.report.dropped += run.pending.size();
                        run.pending.clear();
                    }
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void TearDown() {
        if (transform_ != nullptr) {
            // A transform the pipeline abandoned is shut down already.
            if (streaming_ && (state_ == nullptr || !state_->Abandoned())) {
                const HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
                if (FAILED(hr)) {
                    Fail("MFT_MESSAGE_NOTIFY_END_STREAMING", hr);
                }
            }
            HRESULT hr = S_OK;
            if (state_ != nullptr) {
                hr = state_->ShutDownTransform();
            } else {
                ComPtr<IMFShutdown> shutdown;
                hr = transform_.As(&shutdown);
                if (SUCCEEDED(hr)) {
                    hr = shutdown->Shutdown();
                }
            }
            if (FAILED(hr)) {
                Fail("Shutdown", hr);
            }
        }
        const bool closed = pump_ == nullptr || pump_->Close();
        (void)NotAbandoned();  // the pump may have given up during the end of streaming
        if (!closed) {
            // A callback still runs: what it uses stays alive (and the module loaded) rather
            // than be freed under it.
            Fail("event pump", E_UNEXPECTED);
            (void)state_.release();
            (void)pump_.Detach();
            (void)generator_.Detach();
            (void)transform_.Detach();
            (void)source_.Detach();
            return;
        }
        if (state_ != nullptr) {
            try {
                Collect();
            } catch (const std::bad_alloc&) {
                Fail("report", E_OUTOFMEMORY);
            }
        }
        if (report_->without_transform && state_ != nullptr) {
            StopSourceStreams();
        }
        pump_.Reset();
        ks_control_.Reset();
        generator_.Reset();
        source_.Reset();
        if (transform_ != nullptr) {
            transform_.Reset();
            if (options_.create_transform) {
                return;
            }
            if (can_unload_now_ != nullptr) {
                report_->can_unload_now = can_unload_now_();
            }
            // No unload delay: CoFreeUnusedLibraries would keep a free-threaded module
            // loaded for the platform's default delay (ten minutes) after it agreed to go.
            CoFreeUnusedLibrariesEx(0, 0);
            report_->unloaded = GetModuleHandleW(module_path_.c_str()) == nullptr;
        }
    }

    // The applications close the source's streams they ran.
    void StopSourceStreams() {
        for (StreamRun& run : state_->streams) {
            if (run.source_running) {
                (void)source_->SetOutputStreamState(run.report.input_id, nullptr,
                                                    DeviceStreamState_Stop, 0);
                run.source_running = false;
            }
        }
    }

    void Collect() {
        state_->Finish(report_);
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (StreamRun& run : state_->streams) {
            if (!report_->without_transform) {  // no transform, no latency it added
                run.report.latency = Figures(std::move(run.latencies_ns));
            }
            run.report.rate = MeasureRate(run.times);
            if (options_.keep_frame_times) {
                run.report.frame_times = std::move(run.times);
            }
            if (run.last != nullptr) {
                run.report.last_frame = FrameBytes(run.last.Get());
                run.last.Reset();
            }
            report_->streams.push_back(run.report);
        }
    }

    Camera* camera_;
    const SessionOptions& options_;
    SessionReport* report_;
    ComPtr<IMFDeviceTransform> transform_;
    ComPtr<IMFDeviceTransform> source_;
    ComPtr<IMFMediaEventGenerator> generator_;
    ComPtr<IKsControl> ks_control_;
    ComPtr<EventPump> pump_;
    std::unique_ptr<SessionState> state_;
    std::wstring module_path_;
    LPFNCANUNLOADNOW can_unload_now_ = nullptr;
    bool streaming_ = false;
};

}  // namespace

HRESULT RunSession(Camera* camera, const SessionOptions& options, SessionReport* report) noexcept {
    if (camera == nullptr || report == nullptr) {
        return E_POINTER;
    }
    *report = SessionReport();
    try {
        const PlatformScope platform;
        if (FAILED(platform.status())) {
            report->failed_step = platform.step();
            report->status = platform.status();
            return report->status;
        }
        return Session(camera, options, report).Run();
    } catch (const std::bad_alloc&) {
        report->failed_step = "session";
        report->status = E_OUTOFMEMORY;
    } catch (...) {  // a thread or lock the standard library could not provide
        report->failed_step = "session";
        report->status = E_UNEXPECTED;
    }
    return report->status;
}

}  // namespace hvx::sim
