// Whole camera sessions through the loaded module while memory runs out: the n-th platform
// allocation or object creation fails, or the n-th allocation from the C++ heap (this
// executable replaces operator new, and the loaded module's allocations come to it too),
// alone and then with every later one, for n = 1, 2, ... until a session runs through
// untouched. First counted on the session's own thread (deterministic, walked call by call),
// then on every thread at once, the platform work queue's, the camera's and the pump's, for
// every example profile: there the threads race, so that which call is the n-th differs from
// run to run, and each run must hold whatever failed. Every session must end (a watchdog
// fails the test instead of hanging it), report a status, shut the transform down, release
// it and unload the module, and leave no object of the camera or the platform behind. The
// same for a camera without a device transform, whose frames go straight to the
// application. This executable does not link the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "hvxsim/profile.h"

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

// Sessions of one profile with faults injected, and what each must leave behind.
class SessionFaults {
  protected:
    void Prepare(const hvx::sim::Profile& profile) {
        std::string pattern = (fs::temp_directory_path() / "dmft-session-fault-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        profile_ = profile;
        ASSERT_EQ(hvx::sim::ApplyMachine(profile_.machine, folder_),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
        ASSERT_EQ(hvx::sim::WriteDeviceInterface(profile_.camera),
                  static_cast<LSTATUS>(ERROR_SUCCESS));
    }
    void CleanUp() {
        hvx::DisarmFault();
        EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
        hvx::SetRegistryDirectory("");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // One session of three frames, its run armed.
    hvx::sim::SessionReport Run(hvx_test::FaultRun& run) {
        std::unique_ptr<hvx::sim::Camera> camera;
        EXPECT_EQ(hvx::sim::Camera::Create(profile_.camera, &camera), S_OK);
        hvx::sim::SessionOptions options;
        options.module_path = hvx::Utf8ToWide(QVDMFT_MODULE_PATH);
        options.frames = 3;
        // A failure may lose a frame in the transform (or the event that announces it): the
        // pipeline then waits for it until the drain limit, in vain.
        options.drain_limit = std::chrono::milliseconds(100);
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

    // Runs sessions with each failure of `injector` in turn (every `stride`-th) until one
    // runs through without a failure; each must end cleanly. Answers how many sessions a
    // transient and a persistent failure ended early.
    std::pair<uint64_t, uint64_t> FailEachInTurn(const hvx_test::FaultInjector& injector,
                                                 uint64_t stride = 1) {
        const int64_t mediaObjects = hvx::MediaObjectsAlive();
        const bool with_transform = profile_.camera.device_mft_clsid.has_value();
        uint64_t failedSessions[2] = {0, 0};  // transient, persistent
        hvx_test::ForEachFault(
            injector,
            [&](hvx_test::FaultRun& run) {
                const hvx::sim::SessionReport report = Run(run);
                if (!run.fired()) {
                    EXPECT_EQ(report.failed_step, "");
                    EXPECT_EQ(report.status, S_OK);
                } else if (report.status != S_OK) {
                    ++failedSessions[run.persistent()];
                    EXPECT_NE(report.failed_step, "");
                }
                // Whatever failed, nothing of the module stays: it agreed to go and went,
                // unless the failure kept it from being loaded at all.
                if (report.can_unload_now != E_FAIL) {
                    EXPECT_EQ(report.can_unload_now, S_OK);
                    EXPECT_TRUE(report.unloaded);
                }
                // A failure never passes for a camera without a device transform, and no
                // module is loaded for one.
                if (with_transform) {
                    EXPECT_FALSE(report.without_transform);
                } else {
                    EXPECT_FALSE(report.activated);
                    EXPECT_TRUE(report.without_transform || report.status != S_OK);
                }
                EXPECT_EQ(hvx::sim::LiveSimObjects(), 0);
                EXPECT_TRUE(MediaObjectsSettleAt(mediaObjects));
            },
            hvx_test::kMaxFaultRuns, stride);
        return {failedSessions[0], failedSessions[1]};
    }

    std::string folder_;
    hvx::sim::Profile profile_;
};

// The built-in camera, counted on the session's thread: with the module as the camera's
// device transform (true), or without one.
class SessionFaultTest : public SessionFaults, public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        hvx::sim::Profile profile = hvx::sim::DefaultProfile();
        if (!GetParam()) {
            profile.camera.device_mft_clsid.reset();
        }
        Prepare(profile);
    }
    void TearDown() override { CleanUp(); }

    void FailEachInTurnEndingSessions(const hvx_test::FaultInjector& injector) {
        const auto [transient, persistent] = FailEachInTurn(injector);
        EXPECT_GT(transient, 0u) << "no transient failure ever ended a session early";
        EXPECT_GT(persistent, 0u) << "no persistent failure ever ended a session early";
    }
};

TEST_P(SessionFaultTest, EveryPlatformFailureEndsTheSessionCleanly) {
    FailEachInTurnEndingSessions(hvx_test::PlatformFaults());
}

TEST_P(SessionFaultTest, EveryHeapFailureEndsTheSessionCleanly) {
    FailEachInTurnEndingSessions(hvx_test::HeapFaults());
}

INSTANTIATE_TEST_SUITE_P(DeviceTransform, SessionFaultTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "module" : "none");
                         });

// The example profiles by file name (empty: the built-in camera).
std::vector<std::string> ExampleProfiles() {
    std::vector<std::string> files = {""};
    for (const auto& entry : fs::directory_iterator(HVX_SIM_PROFILE_DIR)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path().filename().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Counted on every thread a run takes a failure on whichever thread comes to the n-th call;
// a session's threads make far more calls than its own thread alone, so that by default
// only every n-th is taken: HVX_SESSION_FAULT_STRIDE sets the stride (1: every call).
uint64_t EveryThreadStride(uint64_t default_stride) {
    const char* text = std::getenv("HVX_SESSION_FAULT_STRIDE");
    const uint64_t stride = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return stride > 0 ? stride : default_stride;
}

class SessionFaultEveryThreadTest : public SessionFaults,
                                    public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        hvx::sim::Profile profile = hvx::sim::DefaultProfile();
        if (!GetParam().empty()) {
            hvx::sim::ProfileError error;
            ASSERT_EQ(hvx::sim::LoadProfile(std::string(HVX_SIM_PROFILE_DIR) + "/" + GetParam(),
                                            &profile, &error),
                      S_OK)
                << error.Message();
        }
        Prepare(profile);
    }
    void TearDown() override { CleanUp(); }
};

TEST_P(SessionFaultEveryThreadTest, EveryPlatformFailureOfAnyThreadEndsTheSessionCleanly) {
    FailEachInTurn(hvx_test::PlatformFaults(hvx::FaultKind::kAny, false), EveryThreadStride(2));
}

TEST_P(SessionFaultEveryThreadTest, EveryHeapFailureOfAnyThreadEndsTheSessionCleanly) {
    FailEachInTurn(hvx_test::HeapFaults(false), EveryThreadStride(5));
}

INSTANTIATE_TEST_SUITE_P(ExampleProfiles, SessionFaultEveryThreadTest,
                         testing::ValuesIn(ExampleProfiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             if (info.param.empty()) {
                                 return std::string("builtin_default");
                             }
                             std::string name = fs::path(info.param).stem().string();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
