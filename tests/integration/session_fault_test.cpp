// Whole camera sessions through the loaded module while memory runs out: the n-th platform
// allocation or object creation of the session's own thread fails, or the n-th allocation
// from its C++ heap (this executable replaces operator new, and the loaded module's
// allocations come to it too), for n = 1, 2, ... until a session runs through untouched. Every session must end (a watchdog
// fails the test instead of hanging it), report a status, shut the transform down, release
// it and unload the module, and leave no object of the camera or the platform behind. The
// same for a camera without a device transform, whose frames go straight to the application.
// This executable does not link the module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "hvx/fault.h"
#include "hvx/media.h"
#include "hvx/registry.h"
#include "hvx/text.h"
#include "hvxsim/camera.h"
#include "hvxsim/device_interface.h"
#include "hvxsim/machine.h"
#include "hvxsim/pipeline.h"
#include "alloc_failure.h"

namespace {

namespace fs = std::filesystem;

// Far above the platform calls of one short session; reaching it means no run ever went
// through without a failure.
constexpr uint64_t kMaxRuns = 4000;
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

    // One session of three frames with `arm` arming a failure on the session's thread; it
    // returns whether the failure happened.
    template <class Arm>
    hvx::sim::SessionReport Run(Arm&& arm, bool* fired) {
        std::unique_ptr<hvx::sim::Camera> camera;
        EXPECT_EQ(hvx::sim::Camera::Create(profile_.camera, &camera), S_OK);
        hvx::sim::SessionOptions options;
        options.module_path = hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
        options.frames = 3;
        hvx::sim::SessionReport report;
        auto session = std::async(std::launch::async, [&] {
            return arm([&] { (void)hvx::sim::RunSession(camera.get(), options, &report); });
        });
        if (session.wait_for(kSessionLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::_Exit(EXIT_FAILURE);  // a hung thread cannot be joined
        }
        *fired = session.get();
        return report;
    }

    // Runs sessions with the n-th failure armed by `arm(n, session)` for n = 1, 2, ... until
    // one runs through without a failure; each must end cleanly.
    template <class ArmNth>
    void FailEachInTurn(ArmNth&& arm_nth) {
        const int64_t mediaObjects = hvx::MediaObjectsAlive();
        bool fired = true;
        uint64_t failedSessions = 0;
        uint64_t n = 1;
        for (; fired && n < kMaxRuns; ++n) {
            SCOPED_TRACE(testing::Message() << "call " << n << " fails");
            const hvx::sim::SessionReport report =
                Run([&](auto&& session) { return arm_nth(n, session); }, &fired);
            if (!fired) {
                EXPECT_EQ(report.failed_step, "");
                EXPECT_EQ(report.status, S_OK);
            } else if (report.status != S_OK) {
                ++failedSessions;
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
            if (HasFailure()) {
                break;  // one run's report is enough to go on
            }
        }
        EXPECT_FALSE(fired) << "no session ran through within " << kMaxRuns << " runs";
        EXPECT_GT(failedSessions, 0u) << "no failure ever ended a session early";
    }

    std::string folder_;
    hvx::sim::Profile profile_;
};

TEST_P(SessionFaultTest, EveryPlatformFailureEndsTheSessionCleanly) {
    FailEachInTurn([](uint64_t n, auto&& session) {
        hvx::FaultPlan plan;
        plan.kind = hvx::FaultKind::kAny;
        plan.nth = n;
        plan.this_thread_only = true;
        hvx::ScopedFault fault(plan);
        session();
        return hvx::FaultFired();
    });
}

TEST_P(SessionFaultTest, EveryHeapFailureEndsTheSessionCleanly) {
    FailEachInTurn([](uint64_t n, auto&& session) {
        dmft_test::ScopedAllocationFailure failure(n - 1);
        session();
        return failure.Fired();
    });
}

INSTANTIATE_TEST_SUITE_P(DeviceTransform, SessionFaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "module" : "none");
                         });

}  // namespace
