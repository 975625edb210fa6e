// The fault loop itself, through both injectors: which call fails in each run of each pass,
// where a pass ends, and that a loop that cannot end, or a run that never arms, fails the
// test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "fault_loop.h"

namespace {

using hvx_test::FaultRun;
using hvx_test::ForEachFault;

// One allocation of the injector's kind; whether it was granted.
bool PlatformAllocation() {
    return !hvx::ShouldInjectFault(hvx::FaultKind::kAllocation);
}
bool HeapAllocation() {
    int* value = new (std::nothrow) int(7);
    delete value;
    return value != nullptr;
}

struct Injection {
    const char* name;
    const hvx_test::FaultInjector& injector;
    bool (*allocate)();
};

const hvx_test::PlatformFaults kPlatform;
const hvx_test::HeapFaults kHeap;
const Injection kInjections[] = {
    {"platform", kPlatform, PlatformAllocation},
    {"heap", kHeap, HeapAllocation},
};

// Three allocations in a row: which were granted.
std::array<bool, 3> ThreeAllocations(bool (*allocate)()) {
    std::array<bool, 3> granted{};
    for (bool& g : granted) {
        g = allocate();
    }
    return granted;
}

// "." for a granted allocation, "x" for a failed one.
std::string Pattern(const std::array<bool, 3>& granted) {
    std::string pattern;
    for (const bool g : granted) {
        pattern += g ? '.' : 'x';
    }
    return pattern;
}

TEST(FaultLoopTest, FailsTheNthCallAloneThenWithEveryLaterOne) {
    for (const Injection& injection : kInjections) {
        SCOPED_TRACE(injection.name);
        std::vector<std::string> runs;
        const hvx_test::FaultLoopResult result =
            ForEachFault(injection.injector, [&](FaultRun& run) {
                const std::string pattern =
                    Pattern(run.Armed([&] { return ThreeAllocations(injection.allocate); }));
                EXPECT_EQ(run.fired(), pattern.find('x') != std::string::npos) << pattern;
                runs.push_back(std::to_string(run.n()) + (run.persistent() ? "p " : "t ") +
                               pattern);
            });
        const std::vector<std::string> expected = {"1t x..", "2t .x.", "3t ..x", "4t ...",
                                                   "1p xxx", "2p .xx", "3p ..x", "4p ..."};
        EXPECT_EQ(runs, expected);
        EXPECT_EQ(result.transient_faults, 3u);
        EXPECT_EQ(result.persistent_faults, 3u);
        // Outside the armed operation nothing fails.
        EXPECT_EQ(Pattern(ThreeAllocations(injection.allocate)), "...");
    }
}

// Counted on every thread, the calls of another thread fail as well; with a stride the loop
// takes every stride-th call.
TEST(FaultLoopTest, CountsTheCallsOfEveryThreadWhenAskedAndStrides) {
    const hvx_test::PlatformFaults platform(hvx::FaultKind::kAny, false);
    const hvx_test::HeapFaults heap(false);
    const Injection injections[] = {
        {"platform", platform, PlatformAllocation},
        {"heap", heap, HeapAllocation},
    };
    for (const Injection& injection : injections) {
        SCOPED_TRACE(injection.name);
        std::vector<std::string> runs;
        ForEachFault(
            injection.injector,
            [&](FaultRun& run) {
                // The other thread is started before the fault is armed (starting one
                // allocates) and makes its calls once told to.
                std::mutex mutex;
                std::condition_variable changed;
                bool go = false;
                bool done = false;
                std::array<bool, 3> granted{};
                std::thread other([&] {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return go; });
                    granted = ThreeAllocations(injection.allocate);
                    done = true;
                    changed.notify_all();
                });
                run.Armed([&] {
                    std::unique_lock<std::mutex> lock(mutex);
                    go = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return done; });
                });
                other.join();
                runs.push_back(std::to_string(run.n()) + (run.persistent() ? "p " : "t ") +
                               Pattern(granted));
            },
            hvx_test::kMaxFaultRuns, 2);
        const std::vector<std::string> expected = {"1t x..", "3t ..x", "5t ...",
                                                   "1p xxx", "3p ..x", "5p ..."};
        EXPECT_EQ(runs, expected);
    }
}

TEST(FaultLoopTest, ALoopThatCannotEndOrARunThatNeverArmsFailsTheTest) {
    int runs = 0;
    // Every run allocates once more than its n: the fault always fires.
    EXPECT_NONFATAL_FAILURE(ForEachFault(
                                kHeap,
                                [&](FaultRun& run) {
                                    ++runs;
                                    run.Armed([&] {
                                        for (uint64_t i = 0; i <= run.n(); ++i) {
                                            HeapAllocation();
                                        }
                                    });
                                },
                                5),
                            "no run without the fault firing within 5 runs");
    EXPECT_EQ(runs, 5) << "a runaway transient pass ends the loop";

    runs = 0;
    EXPECT_NONFATAL_FAILURE(ForEachFault(kHeap, [&](FaultRun&) { ++runs; }),
                            "the run never armed its fault");
    EXPECT_EQ(runs, 1);
}

}  // namespace
