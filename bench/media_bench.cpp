// Costs of the media objects on the paths a camera pipeline takes for every frame or
// negotiation step, with the heap allocations each operation makes ("allocs/op").
//
// Allocations are counted by replacing the C library's allocator entry points in this
// binary only (the layer's operator new and CoTaskMemAlloc both end in them). Sanitizer
// builds keep their own allocator and report no count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "mfapi.h"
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
            state_.counters["allocs/op"] =
                benchmark::Counter(made, benchmark::Counter::kAvgIterations);
        }
    }

  private:
    benchmark::State& state_;
    const uint64_t start_;
};

// A store shaped like a video media type: ten items, the one used last.
ComPtr<IMFAttributes> TenItemStore(GUID* last_key) {
    ComPtr<IMFAttributes> attributes;
    MFCreateAttributes(attributes.GetAddressOf(), 10);
    for (uint32_t i = 0; i < 10; ++i) {
        GUID key = MF_MT_FRAME_SIZE;
        key.Data1 += i;
        attributes->SetUINT32(key, i);
        *last_key = key;
    }
    return attributes;
}

void BM_AttributesSetUINT32(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    UINT32 value = 0;
    AllocationCounter counter(state);
    for (auto _ : state) {
        attributes->SetUINT32(key, ++value);
    }
}
BENCHMARK(BM_AttributesSetUINT32);

void BM_AttributesGetUINT32(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    AllocationCounter counter(state);
    for (auto _ : state) {
        UINT32 value = 0;
        attributes->GetUINT32(key, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_AttributesGetUINT32);

void BM_AttributesSetGUID(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    AllocationCounter counter(state);
    for (auto _ : state) {
        attributes->SetGUID(key, MFVideoFormat_NV12);
    }
}
BENCHMARK(BM_AttributesSetGUID);

void BM_AttributesGetGUID(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    attributes->SetGUID(key, MFVideoFormat_NV12);
    AllocationCounter counter(state);
    for (auto _ : state) {
        GUID value;
        attributes->GetGUID(key, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_AttributesGetGUID);

// What a transform does per frame: queue METransformHaveOutput; the pipeline pulls it.
void BM_QueueAndGetEvent(benchmark::State& state) {
    ComPtr<IMFMediaEventQueue> queue;
    MFCreateEventQueue(queue.GetAddressOf());
    AllocationCounter counter(state);
    for (auto _ : state) {
        queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        IMFMediaEvent* event = nullptr;
        queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        event->Release();
    }
    queue->Shutdown();
}
BENCHMARK(BM_QueueAndGetEvent);

void BM_CreateSample(benchmark::State& state) {
    AllocationCounter counter(state);
    for (auto _ : state) {
        IMFSample* sample = nullptr;
        MFCreateSample(&sample);
        sample->SetSampleTime(MFGetSystemTime());
        sample->Release();
    }
}
BENCHMARK(BM_CreateSample);

// A negotiation step: is the requested type the current one?
void BM_MediaTypeIsEqual(benchmark::State& state) {
    ComPtr<IMFMediaType> ours;
    ComPtr<IMFMediaType> theirs;
    for (auto* slot : {ours.GetAddressOf(), theirs.GetAddressOf()}) {
        MFCreateMediaType(slot);
        (*slot)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        (*slot)->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        MFSetAttributeSize(*slot, MF_MT_FRAME_SIZE, 1280, 720);
        MFSetAttributeRatio(*slot, MF_MT_FRAME_RATE, 30, 1);
        (*slot)->SetUINT32(MF_MT_INTERLACE_MODE, 2);
    }
    AllocationCounter counter(state);
    for (auto _ : state) {
        DWORD flags = 0;
        ours->IsEqual(theirs.Get(), &flags);
        benchmark::DoNotOptimize(flags);
    }
}
BENCHMARK(BM_MediaTypeIsEqual);

}  // namespace


