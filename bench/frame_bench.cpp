// The frame path of the camera transform (ProcessInput, the METransformHaveOutput event
// pulled from the transform's generator, ProcessOutput) over the simulated camera, with one
// and with four streams, beside a bare handoff of the same pointers between two threads
// (a mutex, a deque and a condition variable), with the heap allocations per frame
// ("allocs/frame"). The event the platform creates per frame is the only allocation the
// transform's path should show: BM_PlatformEventOnly gives that cost alone.
//
// Allocations are counted by replacing the C library's allocator entry points in this
// binary only. Sanitizer builds keep their own allocator and report no count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hvxsim/camera.h"
#include "mfapi.h"
#include "vendor/QvDMFTIL.h"
#include "wrl/client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HVX_BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HVX_BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef HVX_BENCH_COUNTS_ALLOCATIONS
#define HVX_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

#if HVX_BENCH_COUNTS_ALLOCATIONS
static void CountAllocation() {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
    CountAllocation();
    *p = __libc_memalign(alignment, size);
    return *p != nullptr ? 0 : ENOMEM;
}
void free(void* p) {
    __libc_free(p);
}
}
#endif

namespace {

using Microsoft::WRL::ComPtr;

// Reports allocations per iteration for the loop that runs between construction and
// destruction.
class AllocationCounter {
  public:
    explicit AllocationCounter(benchmark::State& state)
        : state_(state), start_(g_allocations.load(std::memory_order_relaxed)) {}
    ~AllocationCounter() {
        if (HVX_BENCH_COUNTS_ALLOCATIONS) {
            const double made =
                static_cast<double>(g_allocations.load(std::memory_order_relaxed) - start_);
            state_.counters["allocs/frame"] =
                benchmark::Counter(made, benchmark::Counter::kAvgIterations);
        }
    }

  private:
    benchmark::State& state_;
    const uint64_t start_;
};

// Turns the allocations per iteration into allocations per frame.
void PerFrame(benchmark::State& state, DWORD streams) {
    if (HVX_BENCH_COUNTS_ALLOCATIONS) {
        const double perIteration = state.counters["allocs/frame"].value;
        state.counters["allocs/frame"] =
            benchmark::Counter(perIteration / streams, benchmark::Counter::kAvgIterations);
    }
}

// The vendor transform over a simulated camera, every output negotiated to Run and the
// transform streaming; the pipeline's answers are given from this thread while a helper
// thread waits in SetOutputStreamState.
class BenchTransform : public CQvDMFTIL {
  public:
    HRESULT Build(hvx::sim::Camera* camera, DWORD streams) {
        ComPtr<IMFDeviceTransform> source;
        HRESULT hr = camera->GetSource(IID_IMFDeviceTransform,
                                       reinterpret_cast<void**>(source.GetAddressOf()));
        if (FAILED(hr)) {
            return hr;
        }
        m_spSourceMft = source;
        if (FAILED(hr = source.As(&m_spIkscontrol)) || FAILED(hr = CreateStreamPins())) {
            return hr;
        }
        for (DWORD output = 0; output < streams; ++output) {
            if (FAILED(hr = RunOutput(source.Get(), output))) {
                return hr;
            }
        }
        InterlockedExchange(&m_lStreamingState, DeviceStreamState_Run);
        return S_OK;
    }

  private:
    HRESULT RunOutput(IMFDeviceTransform* source, DWORD output) {
        ComPtr<IMFMediaType> type;
        HRESULT hr = GetOutputAvailableType(output, 0, &type);
        if (FAILED(hr)) {
            return hr;
        }
        HRESULT changed = E_FAIL;
        std::thread negotiator(
            [&] { changed = SetOutputStreamState(output, type.Get(), DeviceStreamState_Run, 0); });
        // The request, then MEDeviceStreamCreated once the answer is in.
        for (bool answered = false; SUCCEEDED(hr);) {
            ComPtr<IMFMediaEvent> event;
            hr = GetEvent(0, &event);
            MediaEventType met = MEUnknown;
            if (SUCCEEDED(hr)) {
                event->GetType(&met);
            }
            if (met == METransformInputStreamStateChanged && !answered) {
                UINT32 input = 0;
                event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &input);
                DeviceStreamState state = DeviceStreamState_Stop;
                ComPtr<IMFMediaType> preferred;
                GetInputStreamPreferredState(input, &state, &preferred);
                source->SetOutputStreamState(input, preferred.Get(), state, 0);
                SetInputStreamState(input, preferred.Get(), state, 0);
                answered = true;
            } else if (met == MEUnknown) {
                break;
            }
        }
        negotiator.join();
        return FAILED(hr) ? hr : changed;
    }
};

hvx::sim::CameraProfile StreamsProfile(DWORD streams) {
    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    hvx::sim::StreamProfile first = profile.streams.at(0);
    profile.streams.clear();
    for (DWORD id = 0; id < streams; ++id) {
        first.id = id;
        profile.streams.push_back(first);
    }
    return profile;
}

// One transform with `streams` running streams and one sample (with a time) per stream.
struct Rig {
    explicit Rig(DWORD streams) {
        if (FAILED(hvx::sim::Camera::Create(StreamsProfile(streams), &camera))) {
            return;
        }
        transform.Attach(new BenchTransform());
        transform->AddRef();
        if (FAILED(transform->Build(camera.get(), streams))) {
            transform.Reset();
            return;
        }
        samples.resize(streams);
        for (ComPtr<IMFSample>& sample : samples) {
            MFCreateSample(&sample);
            sample->SetSampleTime(1);
        }
    }
    ~Rig() {
        if (transform != nullptr) {
            transform->Shutdown();
        }
    }
    std::unique_ptr<hvx::sim::Camera> camera;
    ComPtr<BenchTransform> transform;
    std::vector<ComPtr<IMFSample>> samples;
};

// ProcessInput, the event, ProcessOutput for every stream in turn, on one thread.
void BM_TransformFramePath(benchmark::State& state) {
    const DWORD streams = static_cast<DWORD>(state.range(0));
    Rig rig(streams);
    if (rig.transform == nullptr) {
        state.SkipWithError("the transform could not be built");
        return;
    }
    BenchTransform* transform = rig.transform.Get();
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            for (DWORD s = 0; s < streams; ++s) {
                IMFSample* sample = rig.samples[s].Get();
                sample->AddRef();
                transform->ProcessInput(s, sample, 0);
                IMFMediaEvent* event = nullptr;
                transform->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
                event->Release();
                MFT_OUTPUT_DATA_BUFFER buffer = {};
                buffer.dwStreamID = s;
                DWORD status = 0;
                transform->ProcessOutput(0, 1, &buffer, &status);
                buffer.pSample->Release();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * streams);
    PerFrame(state, streams);
}
BENCHMARK(BM_TransformFramePath)->Arg(1)->Arg(4);

// The same frames between two threads: the pipeline's source side calls ProcessInput and
// waits until its consumer side, woken by METransformHaveOutput, has taken them out.
void BM_TransformHandoff(benchmark::State& state) {
    const DWORD streams = static_cast<DWORD>(state.range(0));
    Rig rig(streams);
    if (rig.transform == nullptr) {
        state.SkipWithError("the transform could not be built");
        return;
    }
    BenchTransform* transform = rig.transform.Get();
    std::mutex mutex;
    std::condition_variable taken;
    uint64_t consumed = 0;
    std::thread consumer([&] {
        std::vector<MFT_OUTPUT_DATA_BUFFER> buffers(streams);
        for (;;) {
            IMFMediaEvent* event = nullptr;
            if (FAILED(transform->GetEvent(0, &event))) {
                return;  // shut down
            }
            event->Release();
            for (DWORD s = 0; s < streams; ++s) {
                buffers[s] = {};
                buffers[s].dwStreamID = s;
            }
            DWORD status = 0;
            transform->ProcessOutput(0, streams, buffers.data(), &status);
            uint64_t got = 0;
            for (MFT_OUTPUT_DATA_BUFFER& buffer : buffers) {
                if (buffer.pSample != nullptr) {
                    buffer.pSample->Release();
                    ++got;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            consumed += got;
            taken.notify_one();
        }
    });
    uint64_t produced = 0;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            for (DWORD s = 0; s < streams; ++s) {
                IMFSample* sample = rig.samples[s].Get();
                sample->AddRef();
                transform->ProcessInput(s, sample, 0);
            }
            produced += streams;
            std::unique_lock<std::mutex> lock(mutex);
            taken.wait(lock, [&] { return consumed >= produced; });
        }
    }
    transform->Shutdown();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * streams);
    PerFrame(state, streams);
}
BENCHMARK(BM_TransformHandoff)->Arg(1)->Arg(4);

// The bare handoff: the same pointers through a mutex, a deque and a condition variable,
// the producer waiting until the consumer has taken them.
void BM_BareHandoff(benchmark::State& state) {
    const DWORD streams = static_cast<DWORD>(state.range(0));
    std::vector<ComPtr<IMFSample>> samples(streams);
    for (ComPtr<IMFSample>& sample : samples) {
        MFCreateSample(&sample);
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable taken;
    std::deque<IMFSample*> queue;
    uint64_t consumed = 0;
    bool done = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            while (!queue.empty()) {
                benchmark::DoNotOptimize(queue.front());
                queue.pop_front();
                ++consumed;
            }
            taken.notify_one();
        }
    });
    uint64_t produced = 0;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            std::unique_lock<std::mutex> lock(mutex);
            for (DWORD s = 0; s < streams; ++s) {
                queue.push_back(samples[s].Get());
            }
            produced += streams;
            ready.notify_one();
            taken.wait(lock, [&] { return consumed >= produced; });
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ready.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * streams);
    PerFrame(state, streams);
}
BENCHMARK(BM_BareHandoff)->Arg(1)->Arg(4);

// What the platform costs per frame on its own: one METransformHaveOutput queued and
// pulled.
void BM_PlatformEventOnly(benchmark::State& state) {
    ComPtr<IMFMediaEventQueue> queue;
    MFCreateEventQueue(queue.GetAddressOf());
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
            IMFMediaEvent* event = nullptr;
            queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
            event->Release();
        }
    }
    queue->Shutdown();
}
BENCHMARK(BM_PlatformEventOnly);

}  // namespace
