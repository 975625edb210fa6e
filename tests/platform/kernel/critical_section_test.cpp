// Critical sections on one thread: recursion and spin counts.
#include <gtest/gtest.h>

#include "hvx/kernel.h"

namespace {

TEST(CriticalSectionTest, OwnerMayEnterAgain) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_EQ(section.RecursionCount, 3);
    EXPECT_EQ(section.OwningThreadId, GetCurrentThreadId());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.OwningThreadId, GetCurrentThreadId());
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.OwningThreadId, 0u);
    EXPECT_EQ(section.LockWord, 0);
    // A stray leave after the last one changes nothing.
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.RecursionCount, 0);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, InitialisersKeepTheSpinCount) {
    CRITICAL_SECTION section;
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EXPECT_EQ(SetCriticalSectionSpinCount(&section, 10), 4000u);
    EXPECT_EQ(SetCriticalSectionSpinCount(&section, 0), 10u);
    DeleteCriticalSection(&section);
    EXPECT_TRUE(InitializeCriticalSectionEx(&section, 25, CRITICAL_SECTION_NO_DEBUG_INFO));
    EXPECT_EQ(SetCriticalSectionSpinCount(&section, 0), 25u);
    EnterCriticalSection(&section);  // a zero spin count still works
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

}  // namespace
