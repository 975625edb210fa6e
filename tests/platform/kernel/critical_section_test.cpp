// Critical sections on one thread: recursion, spin counts and how long a contended lock
// spins, the owner across fork.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "hvx/kernel.h"
#include "kernel/futex.h"
#include "kernel/testing.h"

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

// The forking thread's id is cached; the child runs on a new one. A section the parent
// held at the fork stays the parent's in the child, and the child owns what it enters.
// A spin that ends in a sleep halves the next one, down to a floor; one that ends in the
// lock gives the full count back; a process with one CPU never spins.
TEST(SpinPolicyTest, BacksOffAfterSleepsAndRecoversOnAnAcquiredSpin) {
    using hvx::internal::SpinPolicy;
    struct Case {
        const char* what;
        uint32_t requested;
        uint32_t process_cpus;
        int sleeps;  // spins that ended in a sleep, before the one asked about
        bool then_acquired;
        uint32_t spins;
    };
    constexpr uint32_t kFloor = 2000 >> SpinPolicy::kMaxBackoff;
    for (const Case& c : {
             Case{"fresh thread", 2000, 15, 0, false, 2000},
             Case{"process of unknown CPUs", 2000, 0, 0, false, 2000},
             Case{"process of one CPU", 2000, 1, 0, false, 0},
             Case{"no spin count", 0, 15, 0, false, 0},
             Case{"one sleep", 2000, 15, 1, false, 1000},
             Case{"three sleeps", 2000, 2, 3, false, 250},
             Case{"sleeps beyond the floor", 2000, 15, 20, false, kFloor},
             Case{"a small count keeps one spin", 4, 15, 20, false, 1},
             Case{"sleeps, then an acquired spin", 2000, 15, 20, true, 2000},
         }) {
        SCOPED_TRACE(c.what);
        SpinPolicy policy;
        for (int i = 0; i < c.sleeps; ++i) {
            policy.Spun(false);
        }
        if (c.then_acquired) {
            policy.Spun(true);
        }
        EXPECT_EQ(policy.Spins(c.requested, c.process_cpus), c.spins);
    }
}

// A thread pinned to one CPU of a process that may use more still spins for the full
// count: camera pipelines pin each thread to its own core, where the holder runs beside it.
TEST(SpinPolicyTest, APinnedThreadOfAManyCpuProcessSpins) {
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    if (CPU_COUNT(&cpus) < 2) {
        GTEST_SKIP() << "the process may use one CPU only";
    }
    uint32_t spins = 0;
    bool pinned = false;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned = sched_setaffinity(0, sizeof(one), &one) == 0;
        spins = hvx::kernel_testing::ContendedSpins(2000);
    }).join();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(spins, 2000u);
}

TEST(CriticalSectionTest, ForkedChildOwnsByItsOwnId) {
    CRITICAL_SECTION held;
    CRITICAL_SECTION fresh;
    InitializeCriticalSection(&held);
    InitializeCriticalSection(&fresh);
    EnterCriticalSection(&held);
    const DWORD parent = GetCurrentThreadId();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const DWORD me = GetCurrentThreadId();
        int failures = 0;
        failures |= me != static_cast<DWORD>(syscall(SYS_gettid)) ? 1 : 0;
        failures |= me == parent ? 2 : 0;
        failures |= TryEnterCriticalSection(&held) ? 4 : 0;
        LeaveCriticalSection(&held);  // not the owner here: ignored
        failures |= held.OwningThreadId != parent || held.RecursionCount != 1 ? 8 : 0;
        EnterCriticalSection(&fresh);
        failures |= fresh.OwningThreadId != me ? 16 : 0;
        LeaveCriticalSection(&fresh);
        failures |= fresh.OwningThreadId != 0 || fresh.LockWord != 0 ? 32 : 0;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits in the child";
    LeaveCriticalSection(&held);
    EXPECT_EQ(held.OwningThreadId, 0u);
    DeleteCriticalSection(&fresh);
    DeleteCriticalSection(&held);
}

}  // namespace
