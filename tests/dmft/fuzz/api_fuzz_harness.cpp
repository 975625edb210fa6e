/*
 * Runs fuzz programs, lists of calls spread over several threads, against one transform fed by a
 * simulated camera, and returns a list of faults. Decode turns bytes into a Program, and Run
 * records its text for crash reports and hands it to a RunState. Execute builds the camera and
 * transform, starts one Worker per thread, optionally an answering thread, and a Watchdog that
 * aborts a stuck run. Workers share the transform and a few atomic counters, from which Execute
 * decides when a Shutdown must end waits. After the joins it checks the shut-down transform, drops
 * the last reference and compares object counts. PrepareProcess has to come before the first Run.
 */
#include "api_fuzz_harness.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <ks.h>
#include <ksmedia.h>
#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "com_double.h"
#include "diag/liveobjects.h"
#include "diag/multipinmftutils.h"
#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/system.h"
#include "hvx/trace_control.h"
#include "hvxsim/camera.h"
#include "module/dllmain.h"
#include "vendor/QvDMFTIL.h"

// Weak, so the address is null when no sanitizer runtime is linked; ReportProgramOnFatalError
// tests it before calling.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

using Microsoft::WRL::ComPtr;

namespace dmft_fuzz {
namespace {

// Indexed by OpKind, so the order must follow the enumeration. The assertion below catches a
// missing name but not two swapped ones.
constexpr const char* kOpNames[] = {
    "Initialize",    "StreamCount",        "StreamIds",        "GetOutputState", "SetOutputState",
    "GetInputState", "SetInputState",      "PreferredState",   "ProcessInput",   "ProcessOutput",
    "FlushInput",    "FlushOutput",        "KsProperty",       "KsMethod",       "KsEvent",
    "Message",       "GetEvent",           "BeginGetEvent",    "QueueEvent",     "Shutdown",
    "Release",       "TypesAndAttributes", "AllocatorAndQueue"};
static_assert(std::size(kOpNames) == static_cast<size_t>(OpKind::kCount));

// Stream ids the operations address: the cameras' streams and one that none has.
constexpr DWORD kStreamIds[] = {0, 1, 2, 7};

// The messages, and one no header names.
constexpr uint32_t kMessages[] = {
    MFT_MESSAGE_COMMAND_FLUSH,          MFT_MESSAGE_COMMAND_DRAIN,
    MFT_MESSAGE_SET_D3D_MANAGER,        MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
    MFT_MESSAGE_NOTIFY_END_STREAMING,   MFT_MESSAGE_NOTIFY_END_OF_STREAM,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM, MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES,
    MFT_MESSAGE_COMMAND_MARKER,         0x00012345};

// {3C5E4D21-8A6B-4F0E-9D17-2B4C6A8E0F13}: a property set no device has.
constexpr GUID kUnknownSet = {
    0x3C5E4D21, 0x8A6B, 0x4F0E, {0x9D, 0x17, 0x2B, 0x4C, 0x6A, 0x8E, 0x0F, 0x13}};

// Folds any byte into the table: 5 gives index 1 and stream 1, while 7 gives index 3 and stream 7,
// which no camera has.
DWORD StreamId(uint8_t stream) {
    return kStreamIds[stream % std::size(kStreamIds)];
}

// A state byte: the four stream states (values outside them are tested on their own; as
// the enumeration's value they are not representable).
DeviceStreamState State(uint8_t value) {
    return static_cast<DeviceStreamState>(value % 4);
}

// ---------------------------------------------------------------------------------------
// The program that is running, for the fatal-error and hang reports (written before each
// run, read from signal handlers).

std::mutex g_describeMutex;
std::string g_current;
// A fixed copy of g_current, because a signal handler can neither take the mutex nor rely on a
// std::string that may be changing.
char g_currentText[16384];
std::atomic<size_t> g_currentLength{0};

// Text beyond 16383 bytes is cut. The length is stored after the bytes are copied, and readers
// print only as many bytes as it says.
void SetCurrentProgram(const Program& program, const std::string& name) {
    std::lock_guard<std::mutex> lock(g_describeMutex);
    g_current = name + "\n" + Describe(program);
    const size_t length = std::min(g_current.size(), sizeof(g_currentText) - 1);
    std::memcpy(g_currentText, g_current.data(), length);
    g_currentLength.store(length);
}

// Keeps to write() on fixed buffers, with no allocation, lock or stdio, because it also runs
// inside signal handlers. The results are dropped since nothing useful can be done about a failed
// write here.
void WriteCurrentProgram() {
    static const char header[] = "\n=== API fuzz program running ===\n";
    (void)!write(2, header, sizeof(header) - 1);
    (void)!write(2, g_currentText, g_currentLength.load());
}

// Prints the program, then puts the default action back before raising the signal again, so that
// the process still dies by the original signal instead of entering this handler a second time.
void FatalSignal(int signal) {
    WriteCurrentProgram();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Runs on the thread that pthread_kill picked, so backtrace sees that thread's stack, up to 64
// frames. backtrace_symbols_fd writes straight to the descriptor and, unlike backtrace_symbols,
// does not allocate the result, which matters if the thread hangs inside the allocator.
void BacktraceSignal(int) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    char line[64];
    const int length =
        std::snprintf(line, sizeof(line), "--- thread %d ---\n", static_cast<int>(gettid()));
    (void)!write(2, line, static_cast<size_t>(length));
    backtrace_symbols_fd(frames, count, 2);
}

// Each Watchdog reads this when its thread begins to wait, so a change applies to later runs and
// not to one already being timed.
unsigned g_hangSeconds = 60;

// ---------------------------------------------------------------------------------------
// The watchdog: a run that does not end in time is a hang, reported with every thread's
// stack (gdb when it may attach, then each thread's own backtrace) and the program.

class Watchdog {
  public:
    // The thread starts in the body rather than in the initialiser list, so that the mutex, the
    // condition and done_ are all constructed before Watch touches them.
    Watchdog(std::vector<pthread_t> threads, const std::function<std::string()>& where)
        : threads_(std::move(threads)), where_(where) {
        thread_ = std::thread([this] { Watch(); });
    }
    // done_ changes under the mutex; otherwise Watch could test it, miss the notification and
    // sleep out the full time. If the time has already run out, Watch holds the mutex while it
    // reports, so this destructor blocks and the run cannot slip away before the abort.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void AddThread(pthread_t thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(thread);
    }

  private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate's value, so false means the time passed with done_ still
        // unset. Spurious wake-ups only test it again.
        if (changed_.wait_for(lock, std::chrono::seconds(g_hangSeconds), [&] { return done_; })) {
            return;
        }
        std::fprintf(stderr, "\n=== API fuzz: no progress for %u s, a hang ===\n%s\n",
                     g_hangSeconds, where_().c_str());
        // The program goes out before gdb is tried, so it is on record even if the steps after it
        // get stuck.
        WriteCurrentProgram();
        DumpWithGdb();
        struct sigaction action = {};
        action.sa_handler = BacktraceSignal;
        // The handler is installed only now, when the process is about to abort; until then
        // SIGUSR2 keeps its usual action.
        sigaction(SIGUSR2, &action, nullptr);
        for (pthread_t thread : threads_) {
            pthread_kill(thread, SIGUSR2);
            // The threads are signalled one by one with a pause, so that their stacks do not mix
            // in the output. Four workers and an answering thread take about a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::fflush(stderr);
        std::abort();
    }

    static void DumpWithGdb() {
        // Where the kernel lets only ancestors trace a process, the gdb child could not attach to
        // its own parent without this permission.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string pid = std::to_string(getpid());
        const pid_t child = fork();
        if (child == 0) {
            // Sends gdb's standard output to stderr, where the rest of the report goes.
            dup2(2, 1);
            execlp("gdb", "gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt",
                   static_cast<char*>(nullptr));
            // Reached only if gdb could not be started. _exit skips the exit handlers and the
            // stdio flush that belong to the parent and were copied by fork.
            _exit(127);
        }
        if (child < 0) {
            return;
        }
        // Polls with WNOHANG, 1200 times 100 ms, so a gdb that gets stuck itself cannot keep the
        // report from finishing.
        for (int waited = 0; waited < 1200; ++waited) {  // two minutes at most
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The second waitpid may block, because a killed child ends soon; it also keeps the child
        // from staying a zombie.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    std::vector<pthread_t> threads_;
    std::function<std::string()> where_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    // Declared last, after everything its function uses.
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// The cameras

hvx::sim::CameraProfile CameraFor(uint8_t camera) {
    // Builds one of three cameras: a colour stream alone, colour and custom, or colour, preview
    // and custom. The ids equal the positions in the list, so of the addressed ids 1 exists on the
    // last two cameras and 2 only on the third.
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile colour = profile.streams[0];
    colour.id = 0;
    hvx::sim::StreamProfile custom;
    custom.category = CUSTOM_STREAM_CATEGORY;
    custom.frame_source_types = 0x80;
    // The custom stream differs from colour in more than its category: its samples carry no times
    // and it offers a single type, so type indexes above 0 run past its list.
    custom.sample_times = false;
    custom.buffers = 4;
    custom.types = {{MFVideoFormat_YUY2, 320, 240, 15, 1}};
    switch (camera % 3) {
        case 0:
            profile.streams = {colour};
            break;
        case 1:
            custom.id = 1;
            profile.streams = {colour, custom};
            break;
        default: {
            hvx::sim::StreamProfile second = colour;
            second.id = 1;
            second.category = PINNAME_VIDEO_PREVIEW;
            custom.id = 2;
            profile.streams = {colour, second, custom};
            break;
        }
    }
    return profile;
}

// ---------------------------------------------------------------------------------------
// One run

class RunState;

// Answers the events that a BeginGetEvent hands over; keeps the transform referenced per
// pending request.
class EventCallback final : public dmft_test::ComDouble<IMFAsyncCallback> {
  public:
    explicit EventCallback(RunState* run) : ComDouble(&IID_IMFAsyncCallback, 1), run_(run) {}
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override;

  private:
    // Not owning. Execute waits until no request is pending before it returns, so Invoke does not
    // meet a RunState that is gone.
    RunState* run_;
};

// Holds everything one program shares between its threads. The camera, attributes, transform and
// callback are set before a thread starts and stay unchanged until all have ended, so they are
// read without a lock; the counters are atomic, and the fault list has its own mutex.
class RunState {
  public:
    explicit RunState(const Program& program) : program_(program) {}

    std::vector<std::string> Execute();

    // The pipeline's answer to an input-stream change request in `event`, if it is one.
    void Answer(IMFMediaEvent* event) {
        // Called from the answering thread, from Invoke and from workers that pull events
        // themselves, so several answers may run at once.
        MediaEventType type = MEUnknown;
        if (event == nullptr || FAILED(event->GetType(&type)) ||
            type != METransformInputStreamStateChanged) {
            return;
        }
        UINT32 stream = 0;
        if (FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream))) {
            return;  // a hostile QueueEvent of the same type carries none
        }
        DeviceStreamState state = DeviceStreamState_Stop;
        ComPtr<IMFMediaType> type_;
        // Hands the transform's own preferred state and type back to it, which grants the change
        // it asked for. If the preference cannot be read, no answer is sent.
        if (SUCCEEDED(transform_->GetInputStreamPreferredState(stream, &state, &type_))) {
            (void)transform_->SetInputStreamState(stream, type_.Get(), state, 0);
        }
    }

    void EndRequest() {
        // The count drops and the notification goes out under the mutex. Execute needs that mutex
        // to see zero, so it cannot destroy the condition variable while this call still uses it.
        std::lock_guard<std::mutex> lock(requestMutex_);
        pending_.fetch_sub(1);
        requestEnded_.notify_all();
    }

    // Lent without a reference; good until Execute resets transform_, which happens after the last
    // callback has finished with it.
    CQvDMFTIL* transform() { return transform_.Get(); }

  private:
    void Worker(size_t index);
    void AnsweringThread();
    void Perform(size_t thread, const Op& op);
    void Fault(const std::string& text) {
        std::lock_guard<std::mutex> lock(faultMutex_);
        faults_.push_back(text);
    }
    // Records a fault and lets the run go on, so one program can report several. The text names
    // the raw operation bytes, as Describe does, and snprintf cuts it at 159 characters.
    void Expect(bool ok, size_t thread, const Op& op, const char* what, HRESULT hr) {
        if (!ok) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "thread %zu %s(stream %u, variant %u, value %u): %s, hr = 0x%08X", thread,
                          kOpNames[static_cast<size_t>(op.kind)], op.stream, op.variant, op.value,
                          what, static_cast<unsigned>(hr));
            Fault(text);
        }
    }
    void CheckAfterShutdown();
    std::string Where();

    // A reference, so the caller's Program has to outlive this object; in Run it does.
    const Program& program_;
    std::unique_ptr<hvx::sim::Camera> camera_;
    ComPtr<IMFAttributes> sourceAttributes_;
    ComPtr<CQvDMFTIL> transform_;
    EventCallback* callback_ = nullptr;
    HANDLE ksEvent_ = nullptr;

    std::atomic<bool> shutDown_{false};  // a Shutdown has returned
    std::atomic<bool> dropped_{false};   // an event was pulled and left unanswered
    // Workers that have gone through all their operations. Each adds one, so Execute can compare
    // it with the number of threads.
    std::atomic<size_t> finished_{0};
    std::atomic<size_t> parked_{0};  // threads inside a call that may wait for an answer
    std::atomic<int> pending_{0};    // BeginGetEvent requests not yet called back
    std::mutex requestMutex_;
    std::condition_variable requestEnded_;
    // The operation each worker is in, counted from 0, or -1 once it is done; only Where reads it.
    // Sized at construction because atomics cannot be moved, so the vector could not grow later.
    std::vector<std::atomic<int>> position_ = std::vector<std::atomic<int>>(kMaxThreads);
    std::mutex faultMutex_;
    std::vector<std::string> faults_;
};

// The order matters: the event is answered while the request's reference still holds the
// transform, then the reference goes, and only then is the request counted as ended. Ending it
// first would let Execute take the final reference count with this one still included. A failed
// EndGetEvent, as after Shutdown, skips only the answer.
HRESULT EventCallback::Invoke(IMFAsyncResult* result) {
    ComPtr<IMFMediaEvent> event;
    if (SUCCEEDED(run_->transform()->EndGetEvent(result, &event))) {
        run_->Answer(event.Get());
    }
    run_->transform()->Release();  // the reference the request took
    run_->EndRequest();
    return S_OK;
}

// Runs on the watchdog's thread while the workers may still be moving, so it reads only atomics
// and the unchanging program.
std::string RunState::Where() {
    std::ostringstream out;
    for (size_t i = 0; i < program_.threads.size(); ++i) {
        const int at = position_[i].load();
        out << "thread " << i << ": ";
        if (at < 0) {
            out << "done";
        } else {
            out << "in op " << at << " ("
                << kOpNames[static_cast<size_t>(program_.threads[i][static_cast<size_t>(at)].kind)]
                << ")";
        }
        out << "\n";
    }
    out << "pending BeginGetEvent requests: " << pending_.load() << "\n";
    return out.str();
}

std::vector<std::string> RunState::Execute() {
    // Both baselines are taken before anything is built, so objects that existed earlier are not
    // held against this run. The simulator's and the module's own counts are instead expected to
    // be exactly zero at the end.
    const LONG liveBefore = dmft::LiveObjectCount();
    const int64_t mediaBefore = hvx::MediaObjectsAlive();
    if (FAILED(hvx::sim::Camera::Create(CameraFor(program_.camera), &camera_)) ||
        FAILED(camera_->GetSourceAttributes(&sourceAttributes_))) {
        return {"the simulated camera could not be built"};
    }
    // An auto-reset event, initially not signalled. KsEvent operations pass it as their
    // notification handle; nothing here waits on it.
    ksEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The ComPtr adds a reference of its own, and the check after Reset expects none to be left,
    // so this relies on the constructor starting the count at zero.
    transform_ = new CQvDMFTIL();
    callback_ = new EventCallback(this);
    {
        std::vector<std::thread> threads;
        std::vector<pthread_t> handles;
        threads.reserve(program_.threads.size() + 1);
        for (size_t i = 0; i < program_.threads.size(); ++i) {
            position_[i] = 0;
            threads.emplace_back([this, i] { Worker(i); });
            handles.push_back(threads.back().native_handle());
        }
        std::thread answering;
        if (program_.answerer) {
            answering = std::thread([this] { AnsweringThread(); });
            handles.push_back(answering.native_handle());
        }
        // Created after the threads and destroyed at the end of this block, so the one time limit
        // covers the whole run: the operations, the joins, the checks after Shutdown and the wait
        // for callbacks.
        Watchdog watchdog(handles, [this] { return Where(); });
        // Without an answering thread, or with an event dropped, a request may stay
        // unanswered: once every thread has finished or sits in a call that may wait,
        // Shutdown ends the waits.
        const size_t workers = program_.threads.size();
        while (finished_.load() < workers) {
            // With three workers, one finished and two parked, 1 + 2 reaches 3 and Shutdown is
            // called. Parked means inside a call that may wait, not that it does wait, so the
            // Shutdown can also come while such a call would have returned by itself.
            if ((!program_.answerer || dropped_.load()) && !shutDown_.load() &&
                finished_.load() + parked_.load() >= workers) {
                (void)transform_->Shutdown();
                shutDown_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Must come before the join below: its Shutdown makes GetEvent return MF_E_SHUTDOWN, the
        // only way out of AnsweringThread.
        CheckAfterShutdown();
        if (answering.joinable()) {
            answering.join();
        }
        // Callbacks may still be running on threads that were not joined here. Each holds a
        // transform reference and uses this object, so both must stay until the count is zero.
        std::unique_lock<std::mutex> lock(requestMutex_);
        requestEnded_.wait(lock, [&] { return pending_.load() == 0; });
    }
    callback_->Release();
    // Reset returns the count that remains. The answering thread's reference and those of the
    // requests are gone by now, so anything above zero is a leak.
    const ULONG left = transform_.Reset();
    if (left != 0) {
        Fault("the transform kept " + std::to_string(left) + " references after the last Release");
    }
    // The camera and its attributes are released before the counts below are read, or they would
    // show up as objects left alive.
    camera_.reset();
    sourceAttributes_.Reset();
    CloseHandle(ksEvent_);
    if (dmft::LiveObjectCount() != liveBefore) {
        Fault("module objects alive after the last Release: " +
              std::to_string(dmft::LiveObjectCount() - liveBefore));
    }
    if (hvx::sim::LiveSimObjects() != 0) {
        Fault("simulated camera objects alive: " + std::to_string(hvx::sim::LiveSimObjects()));
    }
    if (g_lModuleObjects != 0) {
        Fault("module object count " + std::to_string(g_lModuleObjects));
    }
    MFShutdown();  // lets queued work items go
    // Read after MFShutdown, because queued work items can still hold media objects until then.
    if (hvx::MediaObjectsAlive() != mediaBefore) {
        Fault("media objects alive: " + std::to_string(hvx::MediaObjectsAlive() - mediaBefore));
    }
    return faults_;
}

// What a shut-down transform answers.
void RunState::CheckAfterShutdown() {
    // S_OK if the program never shut the transform down, MF_E_SHUTDOWN if it did; from the second
    // call on only the latter is right.
    const HRESULT first = transform_->Shutdown();
    shutDown_ = true;
    // Only fills the fault text, so these faults read as a Shutdown on thread 0, whichever call is
    // being checked.
    const Op none{OpKind::kShutdown, 0, 0, 0};
    Expect(first == S_OK || first == MF_E_SHUTDOWN, 0, none, "final Shutdown", first);
    HRESULT hr = transform_->Shutdown();
    Expect(hr == MF_E_SHUTDOWN, 0, none, "second Shutdown", hr);
    MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
    hr = transform_->GetShutdownStatus(&status);
    Expect(hr == S_OK && status == MFSHUTDOWN_COMPLETED, 0, none, "GetShutdownStatus", hr);
    ComPtr<IMFMediaEvent> event;
    hr = transform_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    Expect(hr == MF_E_SHUTDOWN, 0, none, "GetEvent after Shutdown", hr);
    hr = transform_->BeginGetEvent(callback_, nullptr);
    Expect(hr == MF_E_SHUTDOWN, 0, none, "BeginGetEvent after Shutdown", hr);
    hr = transform_->QueueEvent(MEUnknown, GUID_NULL, S_OK, nullptr);
    Expect(hr == MF_E_SHUTDOWN, 0, none, "QueueEvent after Shutdown", hr);
    hr = transform_->InitializeTransform(sourceAttributes_.Get());
    Expect(hr == MF_E_SHUTDOWN, 0, none, "InitializeTransform after Shutdown", hr);
    // A change would have to ask the pipeline, which hears nothing any more.
    DWORD inputs = 0;
    // Stays 0 when no Initialize succeeded. Stream 0 is then unknown and the call below has to
    // answer E_INVALIDARG; with streams present the same call has to answer MF_E_SHUTDOWN.
    DWORD outputs = 0;
    (void)transform_->GetStreamCount(&inputs, &outputs);
    hr = transform_->SetOutputStreamState(0, nullptr, DeviceStreamState_Run, 0);
    Expect(outputs == 0 ? hr == E_INVALIDARG : hr == MF_E_SHUTDOWN, 0, none,
           "SetOutputStreamState after Shutdown", hr);
    hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    Expect(hr == S_OK, 0, none, "begin streaming after Shutdown", hr);
    hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    Expect(hr == S_OK, 0, none, "end streaming after Shutdown", hr);
}

void RunState::AnsweringThread() {
    // A reference of its own for the life of the thread. It has to be gone before Execute counts,
    // which the join ensures.
    ComPtr<CQvDMFTIL> transform = transform_;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        // Flags of 0 make this wait for an event, so the thread sleeps until there is something to
        // answer or Shutdown ends the wait.
        const HRESULT hr = transform->GetEvent(0, &event);
        if (hr == MF_E_SHUTDOWN) {
            return;
        }
        if (FAILED(hr)) {
            // A BeginGetEvent of another thread is pending: its callback answers meanwhile.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        Answer(event.Get());
    }
}

void RunState::Worker(size_t index) {
    const std::vector<Op>& ops = program_.threads[index];
    for (size_t i = 0; i < ops.size(); ++i) {
        // Set before the call, so that a hang report names the operation that is stuck rather than
        // the one before it.
        position_[index] = static_cast<int>(i);
        Perform(index, ops[i]);
    }
    position_[index] = -1;
    finished_.fetch_add(1);
}

// Performs one operation. The variant and value bytes are folded by modulo into valid and invalid
// argument forms. Results cast to void are exercised but not judged; the others are checked where
// the answer is fixed however the threads interleave.
void RunState::Perform(size_t thread, const Op& op) {
    CQvDMFTIL* const t = transform_.Get();
    const DWORD stream = StreamId(op.stream);
    // Read before the call. The flag never goes back, so true means a Shutdown had returned before
    // this call began and MF_E_SHUTDOWN can be demanded. False proves nothing, since another
    // thread may shut down during the call.
    const bool wasShutDown = shutDown_.load();
    HRESULT hr = S_OK;
    switch (op.kind) {
        case OpKind::kInitialize: {
            ComPtr<IMFAttributes> empty;
            IMFAttributes* attributes = sourceAttributes_.Get();
            // Remainder 1 passes null and 2 an empty attribute store; 0 and 3 pass the camera's
            // own attributes.
            if (op.variant % 4 == 1) {
                attributes = nullptr;
            } else if (op.variant % 4 == 2 && SUCCEEDED(MFCreateAttributes(&empty, 1))) {
                attributes = empty.Get();
            }
            hr = t->InitializeTransform(attributes);
            if (wasShutDown) {
                Expect(hr == MF_E_SHUTDOWN, thread, op, "initialised after Shutdown", hr);
            }
            break;
        }
        case OpKind::kStreamCount: {
            DWORD inputs = 0;
            DWORD outputs = 0;
            const bool bad = op.variant % 3 == 0;
            hr = t->GetStreamCount(bad ? nullptr : &inputs, &outputs);
            Expect(bad ? hr == E_INVALIDARG : hr == S_OK, thread, op, "GetStreamCount", hr);
            break;
        }
        case OpKind::kStreamIds: {
            DWORD inputs[4] = {};
            DWORD outputs[4] = {};
            // The value, 0 to 63, holds both sizes: 13 gives 13 % 5 = 3 inputs and 13 / 5 = 2
            // outputs. Neither exceeds 4, the length of the arrays.
            const DWORD inputSize = op.value % 5;
            const DWORD outputSize = (op.value / 5) % 5;
            (void)t->GetStreamIDs(inputSize, op.variant % 4 == 0 ? nullptr : inputs, outputSize,
                                  op.variant % 4 == 1 ? nullptr : outputs);
            break;
        }
        case OpKind::kGetOutputState: {
            DeviceStreamState state = DeviceStreamState_Stop;
            (void)t->GetOutputStreamState(stream, op.variant % 5 == 0 ? nullptr : &state);
            break;
        }
        case OpKind::kSetOutputState: {
            ComPtr<IMFMediaType> type;
            // Remainder 1 asks for a type the transform offers, 2 for a video type with a subtype
            // that is only a made-up GUID; otherwise the type is null.
            if (op.variant % 4 == 1) {
                (void)t->GetOutputAvailableType(stream, op.value % 3, &type);
            } else if (op.variant % 4 == 2 && SUCCEEDED(MFCreateMediaType(&type))) {
                (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
                (void)type->SetGUID(MF_MT_SUBTYPE, kUnknownSet);
            }
            // The call can wait for the pipeline's answer. Counting it as parked lets Execute see
            // that nobody is left to give one; both steps must enclose the call exactly, or
            // Execute misjudges when to shut down.
            parked_.fetch_add(1);
            hr = t->SetOutputStreamState(stream, type.Get(), State(op.value), 0);
            parked_.fetch_sub(1);
            break;
        }
        case OpKind::kGetInputState: {
            DeviceStreamState state = DeviceStreamState_Stop;
            (void)t->GetInputStreamState(stream, op.variant % 5 == 0 ? nullptr : &state);
            break;
        }
        case OpKind::kSetInputState: {
            // An answer nobody asked for, or one with the preferred type.
            DeviceStreamState state = State(op.value);
            ComPtr<IMFMediaType> type;
            if (op.variant % 2 == 0) {
                (void)t->GetInputStreamPreferredState(stream, &state, &type);
            }
            (void)t->SetInputStreamState(stream, type.Get(), state, 0);
            break;
        }
        case OpKind::kPreferredState: {
            DeviceStreamState state = DeviceStreamState_Stop;
            ComPtr<IMFMediaType> type;
            (void)t->GetInputStreamPreferredState(
                stream, op.variant % 3 == 0 ? nullptr : &state,
                op.variant % 3 == 1 ? nullptr : type.GetAddressOf());
            break;
        }
        case OpKind::kProcessInput: {
            // A plain pointer, not a ComPtr: ProcessInput takes over the reference, and a ComPtr
            // would release it a second time. It stays null when the variant is a multiple of 4.
            IMFSample* sample = nullptr;
            if (op.variant % 4 != 0) {
                (void)MFCreateSample(&sample);
            }
            (void)t->ProcessInput(stream, sample, 0);  // takes the caller's reference
            break;
        }
        case OpKind::kProcessOutput: {
            MFT_OUTPUT_DATA_BUFFER buffer = {};
            buffer.dwStreamID = stream;
            DWORD status = 0;
            // Multiples of 5 pass two buffers, both naming the same stream.
            const DWORD count = op.variant % 5 == 0 ? 2 : 1;
            MFT_OUTPUT_DATA_BUFFER buffers[2] = {buffer, buffer};
            (void)t->ProcessOutput(0, count, op.variant % 7 == 1 ? nullptr : buffers,
                                   op.variant % 7 == 2 ? nullptr : &status);
            // Samples put into the buffers belong to the caller and would otherwise count as media
            // objects left alive. Both entries are checked even when one was passed, since an
            // unused one stays null.
            for (MFT_OUTPUT_DATA_BUFFER& out : buffers) {
                if (out.pSample != nullptr) {
                    out.pSample->Release();
                }
            }
            break;
        }
        case OpKind::kFlushInput:
            (void)t->FlushInputStream(stream, 0);
            break;
        case OpKind::kFlushOutput:
            (void)t->FlushOutputStream(stream, 0);
            break;
        case OpKind::kKsProperty: {
            KSPROPERTY_CAMERACONTROL_S request = {};
            request.Property.Set =
                op.variant % 8 == 3 ? kUnknownSet : PROPSETID_VIDCAP_CAMERACONTROL;
            request.Property.Id = op.value % 2 == 0 ? KSPROPERTY_CAMERACONTROL_PRIVACY
                                                    : KSPROPERTY_CAMERACONTROL_ZOOM;
            request.Property.Flags =
                op.variant % 8 == 2 ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
            KSPROPERTY_CAMERACONTROL_S data = {};
            ULONG returned = 0;
            // Forms 0 and 1 are well-formed reads, 2 writes, 3 names the unknown set, 4 has no
            // descriptor, 5 claims a descriptor of 4 bytes, 6 has nowhere to return the size and 7
            // has no data buffer.
            const uint8_t form = op.variant % 8;
            PKSPROPERTY property = form == 4 ? nullptr : &request.Property;
            const ULONG length = form == 5 ? 4 : sizeof(request);
            ULONG* bytes = form == 6 ? nullptr : &returned;
            const ULONG dataLength = form == 7 ? 0 : sizeof(data);
            hr = t->KsProperty(property, length, form == 7 ? nullptr : &data, dataLength, bytes);
            // Only forms 4 and 6 have one right answer in every state of the transform; the other
            // results are left unjudged.
            if (property == nullptr || bytes == nullptr) {
                Expect(hr == E_INVALIDARG, thread, op, "KsProperty without a descriptor", hr);
            }
            break;
        }
        case OpKind::kKsMethod: {
            KSMETHOD method = {};
            method.Set = op.variant % 2 == 0 ? kUnknownSet : PROPSETID_VIDCAP_CAMERACONTROL;
            method.Id = op.value;
            method.Flags = KSMETHOD_TYPE_SEND;
            BYTE data[16] = {};
            ULONG returned = 0;
            // Shares its lowest bit with the choice of set above, so the well-formed call (0) and
            // the 2-byte length (2) go with the unknown set, and the null method (1) and null size
            // (3) with the camera-control set.
            const uint8_t form = op.variant % 4;
            (void)t->KsMethod(form == 1 ? nullptr : &method, form == 2 ? 2 : sizeof(method), data,
                              sizeof(data), form == 3 ? nullptr : &returned);
            break;
        }
        case OpKind::kKsEvent: {
            KSEVENT event = {};
            event.Set = op.variant % 6 == 3 ? kUnknownSet : PROPSETID_VIDCAP_CAMERACONTROL;
            event.Id = KSPROPERTY_CAMERACONTROL_PRIVACY;
            event.Flags = KSEVENT_TYPE_ENABLE;
            KSEVENTDATA data = {};
            data.NotificationType = KSEVENTF_EVENT_HANDLE;
            data.EventHandle.Event = ksEvent_;
            ULONG returned = 0;
            // Form 0 is a complete enable request and 1 a disable; 2 gives a length of 3 bytes, 3
            // names the unknown set, 4 passes no data and 5 has nowhere to return the size.
            const uint8_t form = op.variant % 6;
            if (form == 1) {  // disable what the data names
                hr = t->KsEvent(nullptr, 0, &data, sizeof(data), &returned);
            } else {
                hr = t->KsEvent(&event, form == 2 ? 3 : sizeof(event), form == 4 ? nullptr : &data,
                                form == 4 ? 0 : sizeof(data), form == 5 ? nullptr : &returned);
            }
            break;
        }
        case OpKind::kMessage: {
            // Any 32-bit number may come from a caller; it is read as the number it is.
            const uint32_t number = kMessages[op.variant % std::size(kMessages)];
            MFT_MESSAGE_TYPE message;
            std::memcpy(&message, &number, sizeof(message));
            ComPtr<IMFAttributes> notAManager;
            ULONG_PTR param = op.value;
            if (number == MFT_MESSAGE_SET_D3D_MANAGER) {
                // For this message the parameter is a pointer, so the raw value must not be sent.
                // It is null, or for odd values a real COM object that is no device manager, kept
                // alive by notAManager during the call.
                param = 0;
                if (op.value % 2 == 1 && SUCCEEDED(MFCreateAttributes(&notAManager, 1))) {
                    param = reinterpret_cast<ULONG_PTR>(notAManager.Get());
                }
            }
            parked_.fetch_add(1);  // starting or stopping custom streams asks the pipeline
            hr = t->ProcessMessage(message, param);
            parked_.fetch_sub(1);
            // A manager may be refused. Every other message has to succeed in any state, before
            // Initialize, after Shutdown and for the unnamed number too.
            if (number != MFT_MESSAGE_SET_D3D_MANAGER) {
                Expect(hr == S_OK, thread, op, "ProcessMessage", hr);
            }
            break;
        }
        case OpKind::kGetEvent: {
            ComPtr<IMFMediaEvent> event;
            hr = t->GetEvent(MF_EVENT_FLAG_NO_WAIT,
                             op.variant % 9 == 0 ? nullptr : event.GetAddressOf());
            // Left out when the event pointer is null, as the call may then be refused for that
            // reason instead.
            if (wasShutDown && op.variant % 9 != 0) {
                Expect(hr == MF_E_SHUTDOWN, thread, op, "GetEvent after Shutdown", hr);
            }
            // Whoever pulls a change request answers it, as the pipeline would; or drops it,
            // and then only Shutdown ends that wait.
            if (SUCCEEDED(hr)) {
                if (op.variant % 3 != 1) {
                    Answer(event.Get());
                } else {
                    // Variant 4, for example, drops the event, since 4 % 3 is 1. The flag is set
                    // for any event, change request or not, and lets Execute call Shutdown even
                    // though an answering thread exists.
                    dropped_ = true;
                }
            }
            break;
        }
        case OpKind::kBeginGetEvent: {
            // The reference and the count are taken before the call, because the callback may run
            // on another thread before BeginGetEvent returns.
            t->AddRef();  // held until the callback
            pending_.fetch_add(1);
            hr = t->BeginGetEvent(callback_, nullptr);
            // A refused request gets no callback, so both are undone here. No notification is
            // needed: Execute starts waiting on the count only after the workers are joined.
            if (hr != S_OK) {
                pending_.fetch_sub(1);
                t->Release();
            }
            if (wasShutDown) {
                Expect(hr == MF_E_SHUTDOWN, thread, op, "BeginGetEvent after Shutdown", hr);
            }
            break;
        }
        case OpKind::kQueueEvent: {
            // Odd variants queue an event that looks like a change request but carries no stream
            // id, so whoever pulls it must cope with that.
            const MediaEventType type =
                op.variant % 2 == 0 ? MEUnknown : METransformInputStreamStateChanged;
            hr = t->QueueEvent(type, GUID_NULL, S_OK, nullptr);
            if (wasShutDown) {
                Expect(hr == MF_E_SHUTDOWN, thread, op, "QueueEvent after Shutdown", hr);
            }
            break;
        }
        case OpKind::kShutdown:
            hr = t->Shutdown();
            Expect(hr == S_OK || hr == MF_E_SHUTDOWN, thread, op, "Shutdown", hr);
            if (wasShutDown) {
                Expect(hr == MF_E_SHUTDOWN, thread, op, "second Shutdown", hr);
            }
            // Set after the call has returned. Any earlier, another thread could read it and
            // demand MF_E_SHUTDOWN from a transform still open.
            shutDown_ = true;
            break;
        case OpKind::kRelease: {
            static const IID* const kInterfaces[] = {
                &IID_IMFDeviceTransform,        &IID_IMFTransform, &IID_IMFShutdown,
                &IID_IMFMediaEventGenerator,    &IID_IKsControl,   &IID_IMFRealTimeClientEx,
                &IID_IMFSampleAllocatorControl, &IID_IUnknown};
            ComPtr<IUnknown> face;
            hr = t->QueryInterface(*kInterfaces[op.variant % std::size(kInterfaces)],
                                   reinterpret_cast<void**>(face.GetAddressOf()));
            // Each interface must be available at all times, even before Initialize and after
            // Shutdown.
            Expect(hr == S_OK, thread, op, "QueryInterface", hr);
            break;  // the reference goes here
        }
        case OpKind::kTypesAndAttributes: {
            ComPtr<IMFMediaType> type;
            ComPtr<IMFAttributes> attributes;
            switch (op.variant % 5) {
                case 0:
                    (void)t->GetOutputAvailableType(stream, op.value % 4, &type);
                    break;
                case 1:
                    (void)t->GetInputAvailableType(stream, op.value % 4, &type);
                    break;
                case 2:
                    (void)t->GetOutputCurrentType(stream, &type);
                    break;
                case 3:
                    (void)t->GetOutputStreamAttributes(stream, &attributes);
                    break;
                default:
                    (void)t->GetInputStreamAttributes(stream, &attributes);
                    break;
            }
            break;
        }
        case OpKind::kAllocatorAndQueue: {
            DWORD input = 0;
            MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
            switch (op.variant % 4) {
                case 0:
                    (void)t->GetAllocatorUsage(stream, &input, &usage);
                    break;
                case 1:
                    (void)t->SetWorkQueueEx(op.value, 0);
                    break;
                case 2: {
                    MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
                    hr = t->GetShutdownStatus(&status);
                    if (wasShutDown) {
                        Expect(hr == S_OK && status == MFSHUTDOWN_COMPLETED, thread, op,
                               "GetShutdownStatus after Shutdown", hr);
                    }
                    break;
                }
                default:
                    (void)t->SetDefaultAllocator(stream, nullptr);
                    break;
            }
            break;
        }
        // Decode takes the kind modulo kCount, so this value does not come from it; the case lets
        // the switch name every enumerator.
        case OpKind::kCount:
            break;
    }
}

// ---------------------------------------------------------------------------------------
// Process set-up

struct ProcessFolders {
    std::string registry;
    std::string drive;
    // Runs at normal process exit, as the only instance is static; after an abort the folders stay
    // behind. The error_code overloads keep a failed removal from throwing out of the destructor.
    ~ProcessFolders() {
        std::error_code ignored;
        std::filesystem::remove_all(registry, ignored);
        std::filesystem::remove_all(drive, ignored);
    }
};

std::string MakeFolder(const char* name) {
    // mkdtemp replaces the six X at the end of the name in place, so the string has to be writable
    // and afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / name).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

}  // namespace

// The first byte sets up the run. 0x51 is 81: 81 % 3 = 0 gives 2 threads, bit 0x10 turns the
// answering thread off, and 81 >> 5 = 2 picks the third camera. Empty input counts as a zero byte:
// two idle threads, an answering thread and the first camera.
Program Decode(const uint8_t* data, size_t size) {
    Program program;
    const uint8_t head = size > 0 ? data[0] : 0;
    const size_t threads = 2 + head % 3;
    program.answerer = (head & 0x10) == 0;
    program.camera = static_cast<uint8_t>((head >> 5) % 3);
    program.threads.resize(threads);
    // Each operation takes four bytes: thread, kind, then two packed bytes. One to three bytes
    // left at the end are ignored.
    for (size_t at = 1; at + 4 <= size; at += 4) {
        std::vector<Op>& ops = program.threads[data[at] % threads];
        // A full thread drops its further operations, but reading goes on, as later records may be
        // for other threads.
        if (ops.size() >= kMaxOpsPerThread) {
            continue;
        }
        Op op;
        op.kind = static_cast<OpKind>(data[at + 1] % static_cast<uint8_t>(OpKind::kCount));
        op.stream = data[at + 2] & 0x0F;
        op.variant = data[at + 3] & 0x3F;
        // Six bits from two bytes: the low four are the upper half of the third byte, the high two
        // the top of the fourth. Bytes 0x25 and 0x43 give stream 5, variant 3 and value 2 + 16 =
        // 18.
        op.value = static_cast<uint8_t>((data[at + 2] >> 4) | ((data[at + 3] >> 6) << 4));
        ops.push_back(op);
    }
    return program;
}

std::vector<uint8_t> Encode(const Program& program) {
    const size_t threads = program.threads.size();
    uint8_t head = static_cast<uint8_t>((threads - 2) % 3);
    head |= program.answerer ? 0 : 0x10;
    head |= static_cast<uint8_t>((program.camera % 3) << 5);
    std::vector<uint8_t> bytes = {head};
    for (size_t i = 0; i < threads; ++i) {
        for (const Op& op : program.threads[i]) {
            // Records come out grouped by thread. Only the order within a thread has meaning, so
            // nothing is lost by that.
            bytes.push_back(static_cast<uint8_t>(i));
            bytes.push_back(static_cast<uint8_t>(op.kind));
            // Packs an operation the way Decode unpacks it: stream 5, variant 3 and value 18
            // become 0x25 and 0x43. Bits above the field widths are cut off.
            bytes.push_back(static_cast<uint8_t>((op.stream & 0x0F) | ((op.value & 0x0F) << 4)));
            bytes.push_back(static_cast<uint8_t>((op.variant & 0x3F) | ((op.value >> 4) << 6)));
        }
    }
    return bytes;
}

// Uses the engine's raw output and no library distribution. The standard fixes that output, so a
// seed gives the same program with every standard library.
Program Generate(uint64_t seed) {
    std::mt19937_64 random(seed);
    // One set-up byte and 8 to 103 operations, so 33 to 413 bytes.
    std::vector<uint8_t> bytes(1 + 4 * (8 + random() % 96));
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    // Most programs initialise early, as the pipeline does; the rest meet whatever comes.
    if (random() % 4 != 0 && bytes.size() >= 5) {
        // In three of four programs the first record becomes an Initialize on thread 0, with a
        // variant of 0 so that it gets the camera's real attributes. Byte 3 stays random, as
        // Initialize uses neither stream nor value.
        bytes[1] = 0;
        bytes[2] = static_cast<uint8_t>(OpKind::kInitialize);
        bytes[4] = 0;
    }
    return Decode(bytes.data(), bytes.size());
}

std::string Describe(const Program& program) {
    std::ostringstream out;
    out << "camera " << static_cast<int>(program.camera) << ", "
        << (program.answerer ? "an answering thread" : "no answering thread") << ", "
        << program.threads.size() << " threads\n";
    for (size_t i = 0; i < program.threads.size(); ++i) {
        out << "  thread " << i << ":";
        for (const Op& op : program.threads[i]) {
            // Prints stream, variant and value as decoded, before Perform folds them:
            // ProcessOutput(5,3,18) addresses stream id 1. The casts to int are needed because a
            // uint8_t would print as a character.
            out << " " << kOpNames[static_cast<size_t>(op.kind)] << "("
                << static_cast<int>(op.stream) << "," << static_cast<int>(op.variant) << ","
                << static_cast<int>(op.value) << ")";
        }
        out << "\n";
    }
    return out.str();
}

std::vector<std::string> Run(const Program& program, const std::string& name) {
    // Recorded first, so that a crash while the camera or transform is being built already names
    // this program. Runs must not overlap: there is one recorded text, and the object counts cover
    // the whole process.
    SetCurrentProgram(program, name);
    RunState run(program);
    return run.Execute();
}

void PrepareProcess() {
    // Static, so later calls reuse the same folders, and they are removed when the process exits.
    static ProcessFolders folders{MakeFolder("dmft-apifuzz-reg-XXXXXX"),
                                  MakeFolder("dmft-apifuzz-drive-XXXXXX")};
    hvx::SetRegistryDirectory(folders.registry);
    hvx::SetDriveRoot(folders.drive);
    // Static as well, so the module is attached once however often this is called. It comes after
    // the folders are set, so attaching already finds them in place.
    static const bool attached = DllMain(GetModuleHandleW(nullptr), DLL_PROCESS_ATTACH, nullptr);
    (void)attached;
    hvx::DisableTraceProvider(dmft::kTraceControlGuid);
}

void ReportProgramOnFatalError() {
    // With a sanitizer the text is added through its own callback; installing handlers here would
    // replace the sanitizer's and lose its report.
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(WriteCurrentProgram);
        return;
    }
    for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        ::signal(fatal, FatalSignal);
    }
}

// The environment variable wins over the argument. Unset, empty, zero or not starting with a
// number all read as 0 and leave the fallback: "20" gives 20 seconds, "abc" gives the caller's
// value.
void SetHangSeconds(unsigned fallback) {
    const char* text = std::getenv("HVX_API_FUZZ_HANG_SECONDS");
    const unsigned seconds =
        text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
    g_hangSeconds = seconds != 0 ? seconds : fallback;
}

}  // namespace dmft_fuzz
