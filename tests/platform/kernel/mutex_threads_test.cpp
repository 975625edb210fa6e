// Mutexes with threads meeting on them: exclusion, ownership by thread, abandonment by a
// thread that ends holding the mutex, and waits that outlive their handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_util.h"

namespace {

using hvx::kernel_testing::PendingWaits;
using hvx::testing::ScopedHandle;
using hvx::testing::SharedMemoryCleanup;
using hvx::testing::UniqueName;
using hvx::testing::WaitUntil;

// Runs mutexes between threads of one process, with the parameterized tests covering both unnamed
// and named ones. Worker threads record results in locals captured by reference, and the main
// thread reads them after join. Where a thread has to be blocked first, the test polls
// PendingWaits before its next step. kUntouched is stored as the last error so that a stale code
// can't pass for the expected one.
constexpr DWORD kUntouched = 0xDEADu;

// Each test runs on an unnamed and on a named mutex.
class MutexThreadsTest : public testing::TestWithParam<bool> {
  protected:
    HANDLE Create() { return CreateMutexW(nullptr, FALSE, GetParam() ? name_.c_str() : nullptr); }

    const std::wstring name_ = UniqueName("mutex");
    // Initialized from name_, so it has to be declared after it.
    SharedMemoryCleanup cleanup_{name_};
};

INSTANTIATE_TEST_SUITE_P(Kinds, MutexThreadsTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(MutexThreadsTest, OnlyTheOwningThreadMayRelease) {
    ScopedHandle mutex(Create());
    // Two waits by the owner give a depth of 2, so the mutex becomes free only after the second
    // release below.
    ASSERT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);

    struct Outcome {
        BOOL released;
        DWORD release_error;
        DWORD poll;
        DWORD timed;
    };
    // Tries a release, a poll and a short timed wait from a new thread. The last error is kept per
    // thread, so it is read there, before the waits can change it.
    auto from_other_thread = [&] {
        Outcome o{};
        std::thread([&] {
            SetLastError(kUntouched);
            o.released = ReleaseMutex(mutex.get());
            o.release_error = GetLastError();
            o.poll = WaitForSingleObject(mutex.get(), 0);
            o.timed = WaitForSingleObject(mutex.get(), 20);
            // Each successful wait needs its own release. On a free mutex both succeed, reaching
            // depth 2, and a missed release would leave it abandoned when the thread ends.
            if (o.poll == WAIT_OBJECT_0) {
                ReleaseMutex(mutex.get());
            }
            if (o.timed == WAIT_OBJECT_0) {
                ReleaseMutex(mutex.get());
            }
        }).join();
        return o;
    };

    Outcome held = from_other_thread();
    EXPECT_EQ(held.released, FALSE);
    EXPECT_EQ(held.release_error, DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(held.poll, WAIT_TIMEOUT);
    EXPECT_EQ(held.timed, WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    Outcome still_held = from_other_thread();  // one level of two released
    EXPECT_EQ(still_held.poll, WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    Outcome free = from_other_thread();
    // Release fails even though the mutex is free: the caller must own it, not merely find it
    // unowned.
    EXPECT_EQ(free.released, FALSE);
    EXPECT_EQ(free.release_error, DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(free.poll, WAIT_OBJECT_0);
    EXPECT_EQ(free.timed, WAIT_OBJECT_0);
}

TEST_P(MutexThreadsTest, ThreadEndingWhileOwningAbandonsIt) {
    // Depth 3 shows that abandonment drops every level at once: the next owner still needs just
    // one release.
    for (int depth : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "held " << depth << " times");
        ScopedHandle mutex(Create());
        std::thread([&] {
            for (int i = 0; i < depth; ++i) {
                EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);
            }
        }).join();
        // The next waiter gets it, told that it was abandoned, and owns it once.
        EXPECT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
        SetLastError(kUntouched);
        EXPECT_FALSE(ReleaseMutex(mutex.get()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
        // From then on it is an ordinary mutex again.
        EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
    }
}

TEST_P(MutexThreadsTest, ExcludesUnderContention) {
    ScopedHandle mutex(Create());
    constexpr int kThreads = 4;
    constexpr int kIterations = 2000;
    int counter = 0;  // deliberately plain: only the mutex protects it
    int inside = 0;
    // Atomic, unlike the other two, because it is written precisely when exclusion has failed and
    // several threads may be inside.
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                ASSERT_EQ(WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0);
                // The old value is 0 when the thread is alone; a second thread entering before the
                // decrement would see 1.
                if (inside++ != 0) {
                    overlaps.fetch_add(1);
                }
                ++counter;
                --inside;
                ASSERT_TRUE(ReleaseMutex(mutex.get()));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    // Four threads with 2000 rounds each must give 8000; a smaller number means lost increments.
    EXPECT_EQ(counter, kThreads * kIterations);
}

TEST(MutexWaitTest, WaitOutlivesItsClosedHandle) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    ScopedHandle owner_handle(CreateMutexW(nullptr, TRUE, name.c_str()));
    // Three handles to one mutex: one owns it, one is closed during the wait, and waiter_handle
    // stays open so that the waiter can still release.
    HANDLE waited = CreateMutexW(nullptr, FALSE, name.c_str());
    ScopedHandle waiter_handle(CreateMutexW(nullptr, FALSE, name.c_str()));
    DWORD result = WAIT_FAILED;
    BOOL released = FALSE;
    std::thread waiter([&] {
        result = WaitForSingleObject(waited, INFINITE);
        released = ReleaseMutex(waiter_handle.get());
    });
    // The wait must be pending before its handle is closed, or the thread would start waiting on a
    // closed handle. It is counted through another handle to the same mutex.
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(owner_handle.get()) == 1; }));
    EXPECT_TRUE(CloseHandle(waited));
    // Released only after the close, so the wait is satisfied when its own handle no longer
    // exists.
    EXPECT_TRUE(ReleaseMutex(owner_handle.get()));
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_TRUE(released);
}

}  // namespace
