// Initialisation of the vendor transform when memory or platform objects run out, in the
// manner of SQLite: the n-th C++ allocation, then the n-th platform allocation or object
// creation, fails for n = 0, 1, 2, ... until initialisation runs through untouched. Every
// run must end with S_OK or E_OUTOFMEMORY, a failed one with no pins and no source, and the
// transform must shut down and go away leaving nothing of the module, the platform's media
// objects or the camera alive.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "alloc_failure.h"
#include "hvx/fault.h"
#include "vendor_test_support.h"

namespace {

using dmft_test::VendorTest;
using dmft_test::TestTransform;
using Microsoft::WRL::ComPtr;

// Enough to walk every allocation of one initialisation with room to spare; reaching it
// means the loop never got to a run without a failure.
constexpr uint64_t kMaxRuns = 5000;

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
    // Runs initialisation under `arm` (which arms a failure for run n and reports whether
    // it fired) until a run where nothing failed; checks each run's outcome and clean-up.
    void Walk(const std::function<HRESULT(uint64_t, TestTransform*, bool*)>& run) {
        Prepare();
        ASSERT_FALSE(HasFatalFailure());
        transform_.Reset();
        const int64_t mediaObjects = hvx::MediaObjectsAlive();
        const int64_t simObjects = hvx::sim::LiveSimObjects();
        bool fired = true;
        int failedRuns = 0;
        uint64_t n = 0;
        for (; fired && n < kMaxRuns; ++n) {
            SCOPED_TRACE(n);
            ComPtr<TestTransform> transform(new TestTransform());
            const HRESULT hr = run(n, transform.Get(), &fired);
            if (!fired) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(transform->InputPinCount(), camera_profile_.streams.size());
            } else if (hr != S_OK) {
                ++failedRuns;
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_EQ(transform->InputPinCount(), 0u);
                EXPECT_EQ(transform->OutputPinCount(), 0u);
                EXPECT_FALSE(transform->HasSource());
                DWORD inputs = 9;
                DWORD outputs = 9;
                EXPECT_EQ(transform->GetStreamCount(&inputs, &outputs), S_OK);
                EXPECT_EQ(inputs + outputs, 0u);
            }
            EXPECT_EQ(transform->Shutdown(), S_OK);
            transform.Reset();
            EXPECT_EQ(dmft::LiveObjectCount(), 0);
            EXPECT_EQ(hvx::MediaObjectsAlive(), mediaObjects);
            EXPECT_EQ(hvx::sim::LiveSimObjects(), simObjects);
            if (HasFailure()) {
                return;  // one broken run says enough
            }
        }
        EXPECT_FALSE(fired);
        EXPECT_GT(failedRuns, 0);  // some failures ended initialisation
        EXPECT_GT(n, 10u);
    }
};

TEST_F(InitFaultTest, EveryAllocationFailure) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        FreshRegistry();
        camera_profile_ = hvx::sim::DefaultCameraProfile();
        machine_ = hvx::sim::DefaultMachineProfile();
        scenario.setUp(&camera_profile_, &machine_);
        Walk([&](uint64_t n, TestTransform* transform, bool* fired) {
            dmft_test::ScopedAllocationFailure failure(n);
            const HRESULT hr = transform->InitializeTransform(source_attributes_.Get());
            *fired = failure.Fired();
            return hr;
        });
        Release();
    }
}

TEST_F(InitFaultTest, EveryPlatformAllocationAndCreationFailure) {
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        FreshRegistry();
        camera_profile_ = hvx::sim::DefaultCameraProfile();
        machine_ = hvx::sim::DefaultMachineProfile();
        scenario.setUp(&camera_profile_, &machine_);
        Walk([&](uint64_t n, TestTransform* transform, bool* fired) {
            hvx::FaultPlan plan;
            plan.nth = n + 1;
            plan.this_thread_only = true;
            hvx::ScopedFault fault(plan);
            const HRESULT hr = transform->InitializeTransform(source_attributes_.Get());
            *fired = hvx::FaultFired();
            return hr;
        });
        Release();
    }
}

}  // namespace
