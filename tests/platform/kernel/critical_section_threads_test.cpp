// Critical sections with threads meeting on them.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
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

// Restricts the calling thread to the first CPU it may use now.
bool KeepToOneCpu() {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
        return false;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_ZERO(&cpus);
            CPU_SET(cpu, &cpus);
            return sched_setaffinity(0, sizeof(cpus), &cpus) == 0;
        }
    }
    return false;
}

// Threads kept to one CPU share it with the owner, so their spins end in sleeps and the
// spin policy backs off: the path where most of a spin count is not spun.
TEST_F(CriticalSectionThreadsTest, ExcludesUnderContentionAndNests) {
    struct Case {
        DWORD spins;
        bool one_cpu;
    };
    for (const Case& c : {Case{0, false}, Case{4000, false}, Case{4000, true}}) {
        SCOPED_TRACE(testing::Message() << "spin count " << c.spins << ", one CPU " << c.one_cpu);
        SetCriticalSectionSpinCount(&section_, c.spins);
        constexpr int kThreads = 4;
        constexpr int kIterations = 50000;
        long counter = 0;  // deliberately plain: only the section protects it
        int inside = 0;
        int overlaps = 0;
        std::atomic<int> unpinned{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                if (c.one_cpu && !KeepToOneCpu()) {
                    ++unpinned;
                }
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
        EXPECT_EQ(unpinned.load(), 0);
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

// The thread waiting for a section may free it as soon as it has entered and left it (the
// last user of an object destroys the object's lock): the thread that left first must not
// touch the section after letting it go. AddressSanitizer sees a late touch in the runs
// where the next owner frees it first, which is a race: the rounds make it likelier.
TEST(CriticalSectionHandoverTest, NextOwnerMayFreeTheSectionAtOnce) {
    for (int round = 0; round < 2000; ++round) {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSectionAndSpinCount(section, round % 2 == 0 ? 0 : 4000);
        EnterCriticalSection(section);
        std::atomic<bool> started{false};
        std::thread next([section, &started] {
            started = true;
            EnterCriticalSection(section);
            LeaveCriticalSection(section);
            DeleteCriticalSection(section);
            delete section;
        });
        while (!started) {
            std::this_thread::yield();
        }
        LeaveCriticalSection(section);
        next.join();
    }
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
