// The frame path of the camera transform (ProcessInput, the METransformHaveOutput event,
// ProcessOutput) over the simulated camera, each case beside a bare handoff of the same
// sample pointers in the same binary: a mutex, a deque and a condition variable, plus a heap
// event per frame in a second such queue, as the transform's event queue has. Each paired
// case reports the transform's time per frame, the bare handoff's ("bare ns"), their ratio
// and the heap allocations per frame of the transform's path ("allocs/frame").
//
// - BM_FramePath: one thread, the event pulled without waiting, 1 and 4 streams.
// - BM_ProducerAhead: the producer ahead of the consumer by 1,000, 100,000 and 1,000,000
//   frames, each on its own thread: the queue's cost must not grow with its depth. Camera
//   pipelines pin their threads, so each depth runs unpinned ("cpus:0"), with producer and
//   consumer each pinned to its own CPU ("cpus:1") and with both pinned to one CPU
//   ("cpus:2"), on the first CPUs the process may use.
// - BM_OneFrameAtATime: the consumer woken for each frame, as between camera frames; the
//   time is the round trip from ProcessInput to the producer knowing the frame was taken.
//
// Each paired case also reports the context switches per frame of the whole process on
// either path ("switches/frame", "bare switches/frame"): on two threads they, more than
// the instructions, set the time.
//
// Allocations are counted by replacing the C library's allocator entry points in this
// binary only. Sanitizer builds keep their own allocator and report no count.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "alloc_counter.h"
#include "frame_rig.h"

namespace {

using hvx::bench::AllocationsSoFar;
using hvx::bench::CountsAllocations;
using hvx::bench::Rig;
using Microsoft::WRL::ComPtr;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Context switches of the process so far, voluntary and not.
long SwitchesSoFar() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Frames through the transform's first stream.
class TransformPath {
  public:
    explicit TransformPath(Rig& rig)
        : transform_(rig.transform.Get()), sample_(rig.samples[0].Get()) {}

    void Produce() {
        sample_->AddRef();  // ProcessInput takes the caller's reference
        transform_->ProcessInput(0, sample_, 0);
    }
    // Waits for METransformHaveOutput.
    void WaitEvent() { PullEvent(0); }
    void TakeEvent() { PullEvent(MF_EVENT_FLAG_NO_WAIT); }
    void Take() {
        MFT_OUTPUT_DATA_BUFFER buffer = {};
        DWORD status = 0;
        transform_->ProcessOutput(0, 1, &buffer, &status);
        benchmark::DoNotOptimize(buffer.pSample);
        buffer.pSample->Release();
    }

  private:
    void PullEvent(DWORD flags) {
        IMFMediaEvent* event = nullptr;
        transform_->GetEvent(flags, &event);
        benchmark::DoNotOptimize(event);
        event->Release();
    }

    hvx::bench::BenchTransform* transform_;
    IMFSample* sample_;
};

// The same pointers through a mutex, a deque and a condition variable, with a heap event
// per frame through a second such queue.
class BarePath {
  public:
    explicit BarePath(Rig& rig) : sample_(rig.samples[0].Get()) {}

    void Produce() {
        {
            std::lock_guard<std::mutex> lock(sample_mutex_);
            samples_.push_back(sample_);
        }
        auto* event = new Event{METransformHaveOutput, S_OK};
        {
            std::lock_guard<std::mutex> lock(event_mutex_);
            events_.push_back(event);
        }
        event_ready_.notify_one();
    }
    void WaitEvent() {
        std::unique_lock<std::mutex> lock(event_mutex_);
        event_ready_.wait(lock, [&] { return !events_.empty(); });
        PopEvent(lock);
    }
    void TakeEvent() {
        std::unique_lock<std::mutex> lock(event_mutex_);
        PopEvent(lock);
    }
    void Take() {
        std::lock_guard<std::mutex> lock(sample_mutex_);
        benchmark::DoNotOptimize(samples_.front());
        samples_.pop_front();
    }

  private:
    struct Event {
        MediaEventType type;
        HRESULT status;
    };
    void PopEvent(std::unique_lock<std::mutex>& lock) {
        Event* event = events_.front();
        events_.pop_front();
        lock.unlock();
        benchmark::DoNotOptimize(event->type);
        delete event;
    }

    IMFSample* sample_;
    std::mutex sample_mutex_;
    std::deque<IMFSample*> samples_;
    std::mutex event_mutex_;
    std::condition_variable event_ready_;
    std::deque<Event*> events_;
};

// Runs `measure(path, frames)` (seconds per frame) for the transform and the bare handoff
// alternately, `frames` per iteration, and reports both per frame (the transform's as the
// time), their ratio and the transform's allocations per frame. `prepare` and `finish` run
// on each path outside the timing.
template <class Measure, class Prepare, class Finish>
void Paired(benchmark::State& state, size_t frames, Measure measure, Prepare prepare,
            Finish finish) {
    Rig rig(1);
    if (rig.transform == nullptr) {
        state.SkipWithError("the transform could not be built");
        return;
    }
    TransformPath transform(rig);
    BarePath bare(rig);
    prepare(transform);
    prepare(bare);
    double transformSeconds = 0;
    double bareSeconds = 0;
    uint64_t allocations = 0;
    long transformSwitches = 0;
    long bareSwitches = 0;
    for (auto _ : state) {
        const uint64_t before = AllocationsSoFar();
        const long switchesBefore = SwitchesSoFar();
        const double perFrame = measure(transform, frames);
        const long switchesBetween = SwitchesSoFar();
        allocations += AllocationsSoFar() - before;
        transformSeconds += perFrame;
        bareSeconds += measure(bare, frames);
        transformSwitches += switchesBetween - switchesBefore;
        bareSwitches += SwitchesSoFar() - switchesBetween;
        state.SetIterationTime(perFrame);  // the time column shows the time per frame
    }
    finish(transform);
    finish(bare);
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["bare ns"] = bareSeconds / iterations * 1e9;
    state.counters["ratio"] = transformSeconds / bareSeconds;
    const double allFrames = iterations * static_cast<double>(frames);
    state.counters["switches/frame"] = static_cast<double>(transformSwitches) / allFrames;
    state.counters["bare switches/frame"] = static_cast<double>(bareSwitches) / allFrames;
    if (CountsAllocations()) {
        state.counters["allocs/frame"] = static_cast<double>(allocations) / allFrames;
    }
}

// One thread: ProcessInput, the event without waiting, ProcessOutput.
void BM_FramePath(benchmark::State& state) {
    constexpr size_t kFrames = 10000;
    auto measure = [](auto& path, size_t frames) {
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < frames; ++i) {
            path.Produce();
            path.TakeEvent();
            path.Take();
        }
        return Seconds(Clock::now() - start) / static_cast<double>(frames);
    };
    Paired(
        state, kFrames, measure, [](auto&) {}, [](auto&) {});
}
BENCHMARK(BM_FramePath)->Iterations(50)->UseManualTime()->Unit(benchmark::kNanosecond);

// The same on every stream of a four-stream transform in turn (no bare pair: the cost per
// frame must be flat in the number of streams).
void BM_FramePathStreams(benchmark::State& state) {
    const DWORD streams = static_cast<DWORD>(state.range(0));
    Rig rig(streams);
    if (rig.transform == nullptr) {
        state.SkipWithError("the transform could not be built");
        return;
    }
    hvx::bench::BenchTransform* transform = rig.transform.Get();
    const uint64_t before = AllocationsSoFar();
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
    const auto frames = static_cast<double>(state.iterations() * streams);
    state.SetItemsProcessed(state.iterations() * streams);
    if (CountsAllocations()) {
        state.counters["allocs/frame"] = static_cast<double>(AllocationsSoFar() - before) / frames;
    }
}
BENCHMARK(BM_FramePathStreams)->Arg(1)->Arg(4);

// Where a two-thread case runs its threads.
enum class Placement { kUnpinned = 0, kEachOwnCpu = 1, kBothOneCpu = 2 };

// The CPUs the calling thread may use, the first CPU of which the case's threads go to (a
// negative CPU: not pinned), and the pinning of a thread to one of them.
class Pinning {
  public:
    // False when the machine lacks the CPUs for `placement`.
    bool Choose(Placement placement) {
        CPU_ZERO(&allowed_);
        if (sched_getaffinity(0, sizeof(allowed_), &allowed_) != 0) {
            return false;
        }
        int found[2] = {-1, -1};
        int count = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && count < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed_)) {
                found[count++] = cpu;
            }
        }
        switch (placement) {
            case Placement::kUnpinned:
                return true;
            case Placement::kEachOwnCpu:
                consumer_ = found[0];
                producer_ = found[1];
                return count == 2;
            case Placement::kBothOneCpu:
                consumer_ = producer_ = found[0];
                return count >= 1;
        }
        return false;
    }
    void PinConsumer() const { Pin(consumer_); }
    void PinProducer() const { Pin(producer_); }
    // Gives the calling thread back every CPU it was allowed.
    void Unpin() const { pthread_setaffinity_np(pthread_self(), sizeof(allowed_), &allowed_); }

  private:
    static void Pin(int cpu) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
        }
    }

    cpu_set_t allowed_;
    int consumer_ = -1;
    int producer_ = -1;
};

// The producer ahead by `depth` frames, producer and consumer each on a thread placed as
// the second argument says: the queue holds `depth` frames throughout the timed frames.
void BM_ProducerAhead(benchmark::State& state) {
    const auto depth = static_cast<size_t>(state.range(0));
    Pinning pinning;
    if (!pinning.Choose(static_cast<Placement>(state.range(1)))) {
        state.SkipWithError("the machine lacks the CPUs for this placement");
        return;
    }
    constexpr size_t kFrames = 10000;
    auto measure = [&pinning](auto& path, size_t frames) {
        pinning.PinConsumer();
        const Clock::time_point start = Clock::now();
        std::thread producer([&] {
            pinning.PinProducer();
            for (size_t i = 0; i < frames; ++i) {
                path.Produce();
            }
        });
        for (size_t i = 0; i < frames; ++i) {
            path.WaitEvent();
            path.Take();
        }
        producer.join();
        const double perFrame = Seconds(Clock::now() - start) / static_cast<double>(frames);
        pinning.Unpin();
        return perFrame;
    };
    // As deep as the timed frames take the queue (a producer can get kFrames ahead of the
    // depth), so that the counts show steady streaming, not the first visit of a depth.
    auto fill = [depth](auto& path) {
        for (size_t i = 0; i < depth + kFrames; ++i) {
            path.Produce();
        }
        for (size_t i = 0; i < kFrames; ++i) {
            path.TakeEvent();
            path.Take();
        }
    };
    auto drain = [depth](auto& path) {
        for (size_t i = 0; i < depth; ++i) {
            path.TakeEvent();
            path.Take();
        }
    };
    Paired(state, kFrames, measure, fill, drain);
}
BENCHMARK(BM_ProducerAhead)
    ->ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}})
    ->ArgNames({"depth", "cpus"})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);

// One frame at a time: the producer waits until the consumer, woken by the event, has taken
// the frame out. The time is the round trip.
void BM_OneFrameAtATime(benchmark::State& state) {
    constexpr size_t kFrames = 5000;
    auto measure = [](auto& path, size_t frames) {
        std::mutex mutex;
        std::condition_variable taken;
        size_t consumed = 0;
        const Clock::time_point start = Clock::now();
        std::thread consumer([&] {
            for (size_t i = 0; i < frames; ++i) {
                path.WaitEvent();
                path.Take();
                std::lock_guard<std::mutex> lock(mutex);
                ++consumed;
                taken.notify_one();
            }
        });
        for (size_t i = 0; i < frames; ++i) {
            path.Produce();
            std::unique_lock<std::mutex> lock(mutex);
            taken.wait(lock, [&] { return consumed > i; });
        }
        consumer.join();
        return Seconds(Clock::now() - start) / static_cast<double>(frames);
    };
    Paired(
        state, kFrames, measure, [](auto&) {}, [](auto&) {});
}
BENCHMARK(BM_OneFrameAtATime)->Iterations(10)->UseManualTime()->Unit(benchmark::kNanosecond);

// What the platform costs per frame on its own: one METransformHaveOutput queued and
// pulled.
void BM_PlatformEventOnly(benchmark::State& state) {
    ComPtr<IMFMediaEventQueue> queue;
    MFCreateEventQueue(queue.GetAddressOf());
    const uint64_t before = AllocationsSoFar();
    for (auto _ : state) {
        queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        IMFMediaEvent* event = nullptr;
        queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        event->Release();
    }
    if (CountsAllocations()) {
        state.counters["allocs/frame"] = static_cast<double>(AllocationsSoFar() - before) /
                                         static_cast<double>(state.iterations());
    }
    queue->Shutdown();
}
BENCHMARK(BM_PlatformEventOnly);

}  // namespace
