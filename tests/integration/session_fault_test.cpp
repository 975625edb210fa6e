// Whole camera sessions through the loaded module while memory runs out: the n-th platform
// allocation or object creation of the session's own thread fails, or the n-th allocation
// from its C++ heap (this executable replaces operator new, and the loaded module's
// allocations come to it too), alone and then with every later one, for n = 1, 2, ...
// until a session runs through untouched. Every session must end (a watchdog fails the test
// instead of hanging it), report a status, shut the transform down, release it and unload
// the module, and leave no object of the camera or the platform behind. The same for a
// camera without a device transform, whose frames go straight to the application. This
// executable does not link the module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "alloc_failure.h"
#include "fault_loop.h"
#include "hvx/fault.h"
#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/camera.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/machine.h"
#include "hvxsim/pipeline.h"

namespace {

namespace fs = std::filesystem;

// A session of a few frames takes milliseconds; this only turns a hang into a failure.
constexpr auto kSessionLimit = std::chrono::seconds(60);

// The platform's work queue releases the result of the pipeline's last event callback just
// after that callback returned, which may be after the session ended: whether nothing is
// left is known once the count stops at the baseline, or never.
bool MediaObjectsSettleAt(int64_t baseline) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hvx::MediaObjectsAlive() != baseline) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << hvx::MediaObjectsAlive() << " media objects alive, " << baseline
                          << " before";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// With the module as the camera's device transform (true), or without one.
class SessionFaultTest : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dmft-session-fault-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        profile_ = hvx::sim::DefaultProfile();
        if (!GetParam()) {
            profile_.camera.device_mft_clsid.reset();
        }
        ASSERT_EQ(hvx::sim::ApplyMachine(profile_.machine, folder_),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        ASSERT_EQ(hvx::sim::WriteDeviceInterface(profile_.camera),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
    }
    void TearDown() override {
        hvx::DisarmFault();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
        hvx::SetRegistryDirectory("");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // One session of three frames, its run armed on the session's thread.
    hvx::sim::SessionReport Run(hvx_test::FaultRun& run) {
        std::unique_ptr<hvx::sim::Camera> camera;
        EXPECT_EQ(hvx::sim::Camera::Create(profile_.camera, &camera), S_OK);
        hvx::sim::SessionOptions options;
        options.module_path = hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
        options.frames = 3;
        hvx::sim::SessionReport report;
        auto session = std::async(std::launch::async, [&] {
            run.Armed([&] { (void)hvx::sim::RunSession(camera.get(), options, &report); });
        });
        if (session.wait_for(kSessionLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::_Exit(EXIT_FAILURE);  // a hung thread cannot be joined
        }
        session.get();
        return report;
    }

    // Runs sessions with each failure of `injector` in turn until one runs through without a
    // failure; each must end cleanly.
    void FailEachInTurn(const hvx_test::FaultInjector& injector) {
        const int64_t mediaObjects = hvx::MediaObjectsAlive();
        uint64_t failedSessions[2] = {0, 0};  // transient, persistent
        hvx_test::ForEachFault(injector, [&](hvx_test::FaultRun& run) {
            const hvx::sim::SessionReport report = Run(run);
            if (!run.fired()) {
                EXPECT_EQ(report.failed_step, "");
                EXPECT_EQ(report.status, S_OK);
            } else if (report.status != S_OK) {
                ++failedSessions[run.persistent()];
                EXPECT_NE(report.failed_step, "");
            }
            // Whatever failed, nothing of the module stays: it agreed to go and went, unless
            // the failure kept it from being loaded at all.
            if (report.can_unload_now != E_FAIL) {
                EXPECT_EQ(report.can_unload_now, S_OK);
                EXPECT_TRUE(report.unloaded);
            }
            // A failure never passes for a camera without a device transform, and no module
            // is loaded for one.
            if (GetParam()) {
                EXPECT_FALSE(report.without_transform);
            } else {
                EXPECT_FALSE(report.activated);
                EXPECT_TRUE(report.without_transform || report.status != S_OK);
            }
            EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
            EXPECT_TRUE(MediaObjectsSettleAt(mediaObjects));
        });
        EXPECT_GT(failedSessions[0], 0u) << "no transient failure ever ended a session early";
        EXPECT_GT(failedSessions[1], 0u) << "no persistent failure ever ended a session early";
    }

    std::string folder_;
    hvx::sim::Profile profile_;
};

TEST_P(SessionFaultTest, EveryPlatformFailureEndsTheSessionCleanly) {
    FailEachInTurn(hvx_test::PlatformFaults());
}

TEST_P(SessionFaultTest, EveryHeapFailureEndsTheSessionCleanly) {
    FailEachInTurn(hvx_test::HeapFaults());
}

INSTANTIATE_TEST_SUITE_P(DeviceTransform, SessionFaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "module" : "none");
                         });

}  // namespace
