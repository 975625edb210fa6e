// Costs of the media objects on the paths a camera pipeline takes for every frame or
// negotiation step, with the heap allocations each operation makes ("allocs/op").
//
// Allocations are counted by replacing the C library's allocator entry points in this
// binary only (the layer's operator new and CoTaskMemAlloc both end in them). Sanitizer
// builds keep their own allocator and report no count.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

#include "mfapi.h"
#include "wrl/client.h"

namespace {

using hvx::bench::AllocationCounter;
using Microsoft::WRL::ComPtr;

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
    AllocationCounter counter(state, "allocs/op");
    for (auto _ : state) {
        attributes->SetUINT32(key, ++value);
    }
}
BENCHMARK(BM_AttributesSetUINT32);

void BM_AttributesGetUINT32(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    AllocationCounter counter(state, "allocs/op");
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
    AllocationCounter counter(state, "allocs/op");
    for (auto _ : state) {
        attributes->SetGUID(key, MFVideoFormat_NV12);
    }
}
BENCHMARK(BM_AttributesSetGUID);

void BM_AttributesGetGUID(benchmark::State& state) {
    GUID key;
    ComPtr<IMFAttributes> attributes = TenItemStore(&key);
    attributes->SetGUID(key, MFVideoFormat_NV12);
    AllocationCounter counter(state, "allocs/op");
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
    AllocationCounter counter(state, "allocs/op");
    for (auto _ : state) {
        queue->QueueEventParamVar(METransformHaveOutput, GUID_NULL, S_OK, nullptr);
        IMFMediaEvent* event = nullptr;
        queue->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        event->Release();
    }
    queue->Shutdown();
}
BENCHMARK(BM_QueueAndGetEvent);

// One event's life alone: made, read by its puller, released.
void BM_MediaEventCreateRelease(benchmark::State& state) {
    AllocationCounter counter(state, "allocs/op");
    for (auto _ : state) {
        IMFMediaEvent* event = nullptr;
        MFCreateMediaEvent(METransformHaveOutput, GUID_NULL, S_OK, nullptr, &event);
        MediaEventType type = MEUnknown;
        event->GetType(&type);
        benchmark::DoNotOptimize(type);
        event->Release();
    }
}
BENCHMARK(BM_MediaEventCreateRelease);

// Per-frame attribute calls on a sample that carries a few: a stamp set, a flag read.
void BM_SampleAttributesPerFrame(benchmark::State& state) {
    GUID stamp_key = MF_MT_FRAME_SIZE;
    stamp_key.Data1 ^= 0x5A5A5A5Au;  // a key of the caller's own
    ComPtr<IMFSample> sample;
    MFCreateSample(sample.GetAddressOf());
    sample->SetUINT32(MFSampleExtension_Discontinuity, 0);
    sample->SetUINT64(stamp_key, 0);
    AllocationCounter counter(state, "allocs/op");
    UINT64 stamp = 0;
    for (auto _ : state) {
        sample->SetUINT64(stamp_key, ++stamp);
        UINT32 discontinuity = 1;
        sample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity);
        benchmark::DoNotOptimize(discontinuity);
    }
}
BENCHMARK(BM_SampleAttributesPerFrame);

void BM_CreateSample(benchmark::State& state) {
    AllocationCounter counter(state, "allocs/op");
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
    AllocationCounter counter(state, "allocs/op");
    for (auto _ : state) {
        DWORD flags = 0;
        ours->IsEqual(theirs.Get(), &flags);
        benchmark::DoNotOptimize(flags);
    }
}
BENCHMARK(BM_MediaTypeIsEqual);

}  // namespace
