// Initialisation of the vendor transform when memory or platform objects run out, in the
// manner of SQLite: the n-th C++ allocation, then the n-th platform allocation or object
// creation, fails (alone, then with every later one) for n = 1, 2, ... until initialisation
// runs through untouched. Every run must end with S_OK or E_OUTOFMEMORY, a failed one with
// no pins and no source, and the transform must shut down and go away leaving nothing of the
// module, the platform's media objects or the camera alive.
#include <gtest/gtest.h>

#include <functional>

#include "alloc_failure.h"
#include "fault_loop.h"
#include "vendor_test_support.h"

namespace {

using dmft_test::TestTransform;
using dmft_test::VendorTest;
using Microsoft::WRL::ComPtr;

struct Scenario {
    const char* name;
    std::function<void(hvx::sim::CameraProfile*, hvx::sim::MachineProfile*)> setUp;
};

// Two colour streams and a custom one on a Lenovo whose BIOS picks a mode: the TSP mode
// push. And an Acer camera with its unit and a display shutter: the Acer push.
const Scenario kScenarios[] = {
    {"streams and TSP mode",
     [](hvx::sim::CameraProfile* camera, hvx::sim::MachineProfile* machine) {
         *camera = dmft_test::TwoColourStreams();
         hvx::sim::StreamProfile custom = camera->streams[0];
         custom.id = 5;
         custom.category = CUSTOM_STREAM_CATEGORY;
         camera->streams.push_back(custom);
         machine->bios_vendor = L"LENOVO";
         machine->bios_version = L"N2CET50W";
     }},
    {"Acer camera",
     [](hvx::sim::CameraProfile* camera, hvx::sim::MachineProfile* machine) {
         camera->vid = 0x04F2;
         camera->pid = 0xB8A1;
         camera->device_path = hvx::sim::UsbDevicePath(camera->vid, camera->pid);
         camera->units.push_back(dmft_test::AcerShutterUnit());
         machine->display_privacy_shutter = 2;
     }},
};

class InitFaultTest : public VendorTest {
  protected:
    // Runs initialisation with each failure of `injector` in turn until a run where nothing
    // failed; checks each run's outcome and clean-up, for every scenario.
    void Walk(const hvx_test::FaultInjector& injector) {
        for (const Scenario& scenario : kScenarios) {
            SCOPED_TRACE(scenario.name);
            FreshRegistry();
            camera_profile_ = hvx::sim::DefaultCameraProfile();
            machine_ = hvx::sim::DefaultMachineProfile();
            scenario.setUp(&camera_profile_, &machine_);
            WalkScenario(injector);
            Release();
            if (HasFailure()) {
                return;
            }
        }
    }

  private:
    void WalkScenario(const hvx_test::FaultInjector& injector) {
        Prepare();
        ASSERT_FALSE(HasFatalFailure());
        transform_.Reset();
        const int64_t mediaObjects = hvx::MediaObjectsAlive();
        const int64_t simObjects = hvx::sim::LiveSimObjects();
        int failedRuns[2] = {0, 0};  // transient, persistent
        const hvx_test::FaultLoopResult result =
            hvx_test::ForEachFault(injector, [&](hvx_test::FaultRun& run) {
                ComPtr<TestTransform> transform(new TestTransform());
                const HRESULT hr = run.Armed(
                    [&] { return transform->InitializeTransform(source_attributes_.Get()); });
                if (!run.fired()) {
                    EXPECT_EQ(hr, S_OK);
                    EXPECT_EQ(transform->InputPinCount(), camera_profile_.streams.size());
                } else if (hr != S_OK) {
                    ++failedRuns[run.persistent()];
                    EXPECT_EQ(hr, E_OUTOFMEMORY);
                    dmft_test::ExpectNothingBuilt(transform.Get());
                }
                EXPECT_EQ(transform->Shutdown(), S_OK);
                transform.Reset();
                EXPECT_EQ(dmft::LiveObjectCount(), 0);
                EXPECT_EQ(hvx::MediaObjectsAlive(), mediaObjects);
                EXPECT_EQ(hvx::sim::LiveSimObjects(), simObjects);
            });
        if (HasFailure()) {
            return;
        }
        // Some failures ended initialisation, in both passes.
        EXPECT_GT(failedRuns[0], 0);
        EXPECT_GT(failedRuns[1], 0);
        EXPECT_GE(result.transient_faults, 10u);
        EXPECT_GE(result.persistent_faults, 10u);
    }
};

TEST_F(InitFaultTest, EveryAllocationFailure) {
    Walk(hvx_test::HeapFaults());
}

TEST_F(InitFaultTest, EveryPlatformAllocationAndCreationFailure) {
    Walk(hvx_test::PlatformFaults());
}

}  // namespace
