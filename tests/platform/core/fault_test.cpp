/*
 * Exercises the fault injector by asking it directly whether a call should fail. A ScopedFault
 * arms one plan, matching calls are counted against nth, and the end of the scope disarms it.
 * Because the plan is shared by the process, each test arms its own.
 */
#include "hvx/fault.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using hvx::FaultKind;

TEST(FaultTest, NothingFailsWhenDisarmed) {
    hvx::DisarmFault();
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kAllocation));
    }
}

TEST(FaultTest, FailsOnlyTheNthMatchingCall) {
    hvx::ScopedFault fault({.kind = FaultKind::kObjectCreation, .nth = 3});
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kAllocation));  // other kind: not counted
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kObjectCreation));
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kObjectCreation));
    EXPECT_FALSE(hvx::FaultFired());
    EXPECT_TRUE(hvx::ShouldInjectFault(FaultKind::kObjectCreation));
    EXPECT_TRUE(hvx::FaultFired());
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kObjectCreation));
    // Three calls up to the failure plus the one after it; the allocation query of the other kind
    // is left out.
    EXPECT_EQ(hvx::FaultCallsSeen(), 4u);
}

TEST(FaultTest, PersistentKeepsFailing) {
    hvx::ScopedFault fault({.kind = FaultKind::kAny, .nth = 2, .persistent = true});
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kAllocation));
    EXPECT_TRUE(hvx::ShouldInjectFault(FaultKind::kObjectCreation));
    EXPECT_TRUE(hvx::ShouldInjectFault(FaultKind::kAllocation));
}

TEST(FaultTest, ThisThreadOnlyIgnoresOtherThreads) {
    hvx::ScopedFault fault({.kind = FaultKind::kAny, .nth = 1, .this_thread_only = true});
    // Starts true so that the expectation fails if the thread never stores its answer.
    bool other_failed = true;
    std::thread([&] { other_failed = hvx::ShouldInjectFault(FaultKind::kAllocation); }).join();
    EXPECT_FALSE(other_failed);
    EXPECT_EQ(hvx::FaultCallsSeen(), 0u);
    EXPECT_TRUE(hvx::ShouldInjectFault(FaultKind::kAllocation));
}

TEST(FaultTest, ScopeEndDisarms) {
    {
        hvx::ScopedFault fault({.kind = FaultKind::kAny, .nth = 1, .persistent = true});
    }
    EXPECT_FALSE(hvx::ShouldInjectFault(FaultKind::kAllocation));
}

}  // namespace
