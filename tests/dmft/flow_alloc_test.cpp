// Out of memory in the middle of a stream change, over the simulated camera with the
// pipeline answering from its own thread: whichever allocation fails, the change ends at
// once, and the next change brings the stream back.
#include <gtest/gtest.h>

#include <memory>

#include <mfapi.h>
#include <windows.h>
#include <wrl/client.h>

#include "alloc_failure.h"
#include "dmft_test_support.h"
#include "flow_pipeline.h"
#include "hvxsim/camera.h"

namespace {

using dmft_test::CameraTransform;
using dmft_test::FakePipeline;
using dmft_test::ModuleTest;
using Microsoft::WRL::ComPtr;

constexpr DWORD kOutput = 0;

// One transform over the built-in camera, its pipeline answering every request.
struct Session {
    std::unique_ptr<hvx::sim::Camera> camera;
    ComPtr<IMFDeviceTransform> source;
    ComPtr<CameraTransform> transform;
    std::unique_ptr<FakePipeline> pipeline;

    void Build() {
        ASSERT_EQ(hvx::sim::Camera::Create(hvx::sim::DefaultCameraProfile(), &camera), S_OK);
        ASSERT_EQ(camera->GetSource(IID_IMFDeviceTransform,
                                    reinterpret_cast<void**>(source.GetAddressOf())),
                  S_OK);
        transform.Attach(new CameraTransform());
        transform->AddRef();
        ASSERT_EQ(transform->AttachAndBuildPins(camera.get()), S_OK);
        pipeline = std::make_unique<FakePipeline>(transform.Get(), source.Get(), true, false);
    }
    ~Session() {
        if (transform != nullptr) {
            EXPECT_EQ(transform->Shutdown(), S_OK);
        }
        pipeline.reset();
    }
    DeviceStreamState OutputState() {
        DeviceStreamState state = DeviceStreamState_Stop;
        EXPECT_EQ(transform->GetOutputStreamState(kOutput, &state), S_OK);
        return state;
    }
};

using FlowAllocationTest = ModuleTest;

TEST_F(FlowAllocationTest, AnOutputLeftDisabledByAFailedChangeRecoversWithTheNextOne) {
    bool leftDisabled[2] = {false, false};  // by a transient, by a persistent failure
    hvx_test::ForEachFault(hvx_test::HeapFaults(), [&](hvx_test::FaultRun& run) {
        Session session;
        ASSERT_NO_FATAL_FAILURE(session.Build());
        ComPtr<IMFMediaType> type;
        ASSERT_EQ(session.transform->GetOutputAvailableType(kOutput, 0, &type), S_OK);
        session.transform->hook_calls.reserve(4);  // the test's own record never fails
        const HRESULT hr = run.Armed([&] {
            return session.transform->SetOutputStreamState(kOutput, type.Get(),
                                                           DeviceStreamState_Run, 0);
        });
        if (!run.fired()) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(session.OutputState(), DeviceStreamState_Run);
            return;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        const DeviceStreamState after = session.OutputState();
        // The request never reached the pipeline (nothing changed), the change failed half-way
        // (the output is left disabled), or only its announcement failed (it runs).
        EXPECT_TRUE(after == DeviceStreamState_Stop || after == DeviceStreamState_Disabled ||
                    after == DeviceStreamState_Run)
            << after;
        leftDisabled[run.persistent()] |= after == DeviceStreamState_Disabled;
        EXPECT_EQ(
            session.transform->SetOutputStreamState(kOutput, type.Get(), DeviceStreamState_Run, 0),
            S_OK);
        EXPECT_EQ(session.OutputState(), DeviceStreamState_Run);
    });
    EXPECT_TRUE(leftDisabled[0]) << "no transient failure left the output disabled: the case is "
                                    "not reached";
    EXPECT_TRUE(leftDisabled[1]) << "no persistent failure left the output disabled";
}

}  // namespace
