// Critical sections on one thread: recursion, spin counts, the owner across fork.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The forking thread's id is cached; the child runs on a new one. A section the parent
// held at the fork stays the parent's in the child, and the child owns what it enters.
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
