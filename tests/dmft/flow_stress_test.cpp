// Four threads on one transform at once: frames in, frames out, output state changes
// (each answered by the pipeline's own thread) and output flushes. Bounded iterations; the
// checks are that everything finishes, that every sample reference comes back, and, under
// ThreadSanitizer, that no race is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "dmft_test_support.h"
#include "flow_pipeline.h"
#include "hvxsim/camera.h"

namespace {

using dmft_test::CameraTransform;
using dmft_test::FakePipeline;
using dmft_test::ModuleTest;
using dmft_test::RefCount;
using Microsoft::WRL::ComPtr;

constexpr int kFrames = 40000;
constexpr int kPulls = 40000;
constexpr int kStateChanges = 300;
constexpr int kFlushes = 3000;
constexpr int kSamples = 32;

class FlowStressTest : public ModuleTest {};

TEST_F(FlowStressTest, FourThreadsAtOnceLoseNothing) {
    std::unique_ptr<hvx::sim::Camera> camera;
    ASSERT_EQ(hvx::sim::Camera::Create(hvx::sim::DefaultCameraProfile(), &camera), S_OK);
    ComPtr<IMFDeviceTransform> source;
    ASSERT_EQ(
        camera->GetSource(IID_IMFDeviceTransform, reinterpret_cast<void**>(source.GetAddressOf())),
        S_OK);
    ComPtr<CameraTransform> transform(new CameraTransform());
    ASSERT_EQ(transform->AttachAndBuildPins(camera.get()), S_OK);
    DWORD inputId = 0;
    ASSERT_EQ(transform->GetInputStreamIdForOutput(0, &inputId), S_OK);
    auto pipeline = std::make_unique<FakePipeline>(transform.Get(), source.Get(), true, false);

    std::vector<ComPtr<IMFMediaType>> types(2);
    for (DWORD i = 0; i < 2; ++i) {
        ASSERT_EQ(transform->GetOutputAvailableType(0, i, &types[i]), S_OK);
    }
    ASSERT_EQ(transform->SetOutputStreamState(0, types[0].Get(), DeviceStreamState_Run, 0), S_OK);
    transform->SetStreaming(DeviceStreamState_Run);

    std::vector<ComPtr<IMFSample>> samples(kSamples);
    for (ComPtr<IMFSample>& sample : samples) {
        ASSERT_EQ(MFCreateSample(&sample), S_OK);
    }

    std::atomic<int> failures{0};
    auto expect = [&](bool ok) {
        if (!ok) {
            failures.fetch_add(1);
        }
    };
    std::thread input([&] {
        for (int i = 0; i < kFrames; ++i) {
            IMFSample* sample = samples[i % kSamples].Get();
            sample->AddRef();
            expect(transform->ProcessInput(inputId, sample, 0) == S_OK);
            // The transform lock need not be fair: tight loops let the others in.
            std::this_thread::yield();
        }
    });
    std::thread output([&] {
        for (int i = 0; i < kPulls; ++i) {
            MFT_OUTPUT_DATA_BUFFER buffer = {};
            DWORD status = 0;
            expect(transform->ProcessOutput(0, 1, &buffer, &status) == S_OK);
            if (buffer.pSample != nullptr) {
                buffer.pSample->Release();
            }
            std::this_thread::yield();
        }
    });
    std::thread negotiator([&] {
        for (int i = 0; i < kStateChanges; ++i) {
            expect(transform->SetOutputStreamState(0, types[i % 2].Get(), DeviceStreamState_Run,
                                                   0) == S_OK);
        }
    });
    std::thread flusher([&] {
        for (int i = 0; i < kFlushes; ++i) {
            expect(transform->FlushOutputStream(0, 0) == S_OK);
            std::this_thread::yield();
        }
    });
    input.join();
    output.join();
    negotiator.join();
    flusher.join();
    EXPECT_EQ(failures.load(), 0);

    // What is still queued goes with the flush; then ours is the only reference left.
    transform->FlushAllOutputPins();
    for (const ComPtr<IMFSample>& sample : samples) {
        EXPECT_EQ(RefCount(sample.Get()), 1u);
    }
    EXPECT_EQ(pipeline->EventsOf(MEError).size(), 0u);
    EXPECT_EQ(transform->Shutdown(), S_OK);
    pipeline.reset();
    transform.Reset();
    source.Reset();
    camera.reset();
}

}  // namespace
