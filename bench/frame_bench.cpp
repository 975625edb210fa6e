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

#include "alloc_counter.h"

#include <atomic>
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

namespace {

using hvx::bench::AllocationCounter;
using Microsoft::WRL::ComPtr;

// Turns the allocations per iteration into allocations per frame.
void PerFrame(benchmark::State& state, DWORD streams) {
    if (hvx::bench::CountsAllocations()) {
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
        AllocationCounter counter(state, "allocs/frame");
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
        AllocationCounter counter(state, "allocs/frame");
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
        AllocationCounter counter(state, "allocs/frame");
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
        AllocationCounter counter(state, "allocs/frame");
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
