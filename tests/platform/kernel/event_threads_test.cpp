// Events with threads meeting on them: who is released by a set, and waits that outlive
// their handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

namespace {

using hvx::kernel_testing::PendingWaits;
using hvx::testing::ScopedHandle;
using hvx::testing::UniqueName;
using hvx::testing::WaitUntil;

// Threads that each wait once on an event and count how many have been released.
class Waiters {
  public:
    // The results are sized before any thread starts, so each thread writes its own element and
    // the vector never reallocates under them. The threads use this object and the event handle,
    // so in the tests the event is declared first and closes only after the waiters are joined.
    Waiters(HANDLE event, int count, DWORD timeout = INFINITE) : results_(count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, event, i, timeout] {
                results_[i] = WaitForSingleObject(event, timeout);
                // Counted after the result is stored, so a released waiter already has its result
                // in place.
                released_.fetch_add(1);
            });
        }
    }
    // Destroying a std::thread that is still joinable ends the process, so the join must come
    // before the members go. It also means an infinite wait has to be released before the object
    // leaves scope.
    ~Waiters() { Join(); }

    void Join() {
        for (auto& t : threads_) {
            // Tests call Join themselves and the destructor calls it again; the check makes the
            // second call do nothing.
            if (t.joinable()) {
                t.join();
            }
        }
    }
    int released() const { return released_.load(); }
    // The elements are plain values, so the tests read them after Join.
    const std::vector<DWORD>& results() const { return results_; }

  private:
    std::vector<DWORD> results_;
    std::atomic<int> released_{0};
    std::vector<std::thread> threads_;
};

TEST(EventThreadsTest, AutoResetReleasesOneWaiterPerSet) {
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    constexpr int kWaiters = 4;
    Waiters waiters(event.get(), kWaiters);
    // All four waits must be queued before the first set; otherwise a set could find fewer waiters
    // than the counts below assume.
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(event.get()) == kWaiters; }));
    for (int set = 1; set <= kWaiters; ++set) {
        SCOPED_TRACE(set);
        ASSERT_TRUE(SetEvent(event.get()));
        // Waiting for at least this many lets a surplus release end the wait at once, and the
        // exact comparison below then reports it. After the first set, one waiter is released and
        // three are pending.
        ASSERT_TRUE(WaitUntil([&] { return waiters.released() >= set; }));
        EXPECT_EQ(waiters.released(), set);
        EXPECT_EQ(PendingWaits(event.get()), uint32_t(kWaiters - set));
    }
    waiters.Join();
    for (DWORD result : waiters.results()) {
        EXPECT_EQ(result, WAIT_OBJECT_0);
    }
    // Every set went to a waiter: none is left for the next one.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Sets on an auto-reset event do not add up, so two in a row release two waiters only if each set
// hands its signal straight to a queued wait. If the first merely marked the event, the second
// would be lost.
TEST(EventThreadsTest, AutoResetSetsInQuickSuccessionReleaseOneEach) {
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Waiters waiters(event.get(), 3);
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(event.get()) == 3; }));
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_TRUE(WaitUntil([&] { return waiters.released() >= 2; }));
    EXPECT_EQ(PendingWaits(event.get()), 1u);
    // One waiter is still blocked, yet a poll from this thread must not find a leftover signal.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event.get()));
    waiters.Join();
    EXPECT_EQ(waiters.released(), 3);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(EventThreadsTest, ManualResetReleasesEveryWaiterEvenWhenResetAtOnce) {
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    constexpr int kWaiters = 4;
    Waiters waiters(event.get(), kWaiters);
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(event.get()) == kWaiters; }));
    ASSERT_TRUE(SetEvent(event.get()));
    // The woken threads may not have run yet when the reset comes. They must still succeed, so a
    // release has to be decided by the set, not by looking at the state again on waking.
    ASSERT_TRUE(ResetEvent(event.get()));
    waiters.Join();
    for (DWORD result : waiters.results()) {
        EXPECT_EQ(result, WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

// Both modes are tried with a single waiter, and the set comes from a third thread instead of the
// one that made the event.
TEST(EventThreadsTest, InfiniteWaitReturnsWhenAnotherThreadSets) {
    for (BOOL manual_reset : {FALSE, TRUE}) {
        SCOPED_TRACE(manual_reset ? "manual" : "auto");
        ScopedHandle event(CreateEventW(nullptr, manual_reset, FALSE, nullptr));
        Waiters waiter(event.get(), 1);
        ASSERT_TRUE(WaitUntil([&] { return PendingWaits(event.get()) == 1; }));
        std::thread([&] { SetEvent(event.get()); }).join();
        waiter.Join();
        EXPECT_EQ(waiter.results()[0], WAIT_OBJECT_0);
    }
}

TEST(EventThreadsTest, WaitOutlivesItsClosedHandle) {
    // Another handle of a named event can still set it.
    const std::wstring name = UniqueName("event");
    // A plain HANDLE, because it is closed while the wait is still running. The second create
    // opens the same event, which keeps a way to set it.
    HANDLE waited = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ScopedHandle other(CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
    Waiters waiter(waited, 1);
    // The handle must still be open for this query, so the wait is confirmed as queued before the
    // close.
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(waited) == 1; }));
    EXPECT_TRUE(CloseHandle(waited));
    EXPECT_TRUE(SetEvent(other.get()));
    waiter.Join();
    EXPECT_EQ(waiter.results()[0], WAIT_OBJECT_0);

    // An unnamed event whose only handle is closed: the wait runs out normally (should
    // the wait end before the handle is closed, the result is the same).
    HANDLE lone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // With no handle left to set the event, only the 50 ms limit can end this wait.
    Waiters timed(lone, 1, 50);
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(lone) == 1 || timed.released() == 1; }));
    EXPECT_TRUE(CloseHandle(lone));
    timed.Join();
    EXPECT_EQ(timed.results()[0], WAIT_TIMEOUT);
}

}  // namespace
