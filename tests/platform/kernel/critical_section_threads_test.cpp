// Critical sections with threads meeting on them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hvx/kernel.h"

namespace {

class CriticalSectionThreadsTest : public testing::Test {
  protected:
    void SetUp() override { InitializeCriticalSectionAndSpinCount(&section_, spin_count_); }
    void TearDown() override { DeleteCriticalSection(&section_); }

    DWORD spin_count_ = 0;
    CRITICAL_SECTION section_;
};

TEST_F(CriticalSectionThreadsTest, ExcludesUnderContentionAndNests) {
    for (DWORD spins : {0u, 4000u}) {
        SCOPED_TRACE(testing::Message() << "spin count " << spins);
        SetCriticalSectionSpinCount(&section_, spins);
        constexpr int kThreads = 4;
        constexpr int kIterations = 50000;
        long counter = 0;  // deliberately plain: only the section protects it
        int inside = 0;
        int overlaps = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kIterations; ++i) {
                    EnterCriticalSection(&section_);
                    EnterCriticalSection(&section_);  // nested entry by the owner
                    overlaps += inside++ != 0;
                    ++counter;
                    --inside;
                    LeaveCriticalSection(&section_);
                    LeaveCriticalSection(&section_);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(overlaps, 0);
        EXPECT_EQ(counter, long(kThreads) * kIterations);
        EXPECT_EQ(section_.LockWord, 0);
    }
}

TEST_F(CriticalSectionThreadsTest, OtherThreadsWaitForTheOwner) {
    EnterCriticalSection(&section_);
    EnterCriticalSection(&section_);
    BOOL entered = TRUE;
    std::thread([&] {
        LeaveCriticalSection(&section_);  // not the owner: ignored
        entered = TryEnterCriticalSection(&section_);
    }).join();
    EXPECT_FALSE(entered);
    EXPECT_EQ(section_.RecursionCount, 2);

    // A thread blocked in Enter gets the section once the owner has left every level.
    bool entered_blocking = false;
    std::thread blocked([&] {
        EnterCriticalSection(&section_);
        entered_blocking = true;
        LeaveCriticalSection(&section_);
    });
    LeaveCriticalSection(&section_);
    LeaveCriticalSection(&section_);
    blocked.join();
    EXPECT_TRUE(entered_blocking);
    EXPECT_TRUE(TryEnterCriticalSection(&section_));
    LeaveCriticalSection(&section_);
}

// A thread's first call into the layer is a stray leave of a free section: it must not
// take the free owner slot (0) for its own not yet known id.
TEST_F(CriticalSectionThreadsTest, StrayLeaveOfAFreeSectionByANewThreadChangesNothing) {
    std::thread([&] { LeaveCriticalSection(&section_); }).join();
    EXPECT_EQ(section_.RecursionCount, 0);
    EXPECT_EQ(section_.OwningThreadId, 0u);
    EXPECT_EQ(section_.LockWord, 0);
    EXPECT_TRUE(TryEnterCriticalSection(&section_));
    EXPECT_EQ(section_.RecursionCount, 1);
    LeaveCriticalSection(&section_);
}

}  // namespace
