// Named mutexes across processes, against the helper process: exclusion, existence,
// abandonment by a killed holder, and a creator killed while setting the mutex up.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <thread>

#include "kernel_test_util.h"

namespace {

using hvx::WideToUtf8;
using hvx::kernel_testing::PendingWaits;
using hvx::testing::Child;
using hvx::testing::kHangGuardMs;
using hvx::testing::ScopedHandle;
using hvx::testing::SharedMemoryCleanup;
using hvx::testing::SharedMemoryExists;
using hvx::testing::UniqueName;
using hvx::testing::WaitUntil;

// Checks named mutexes from two sides: the test process calls the API directly while a helper
// started through Child plays the role named by its first argument, such as contend, hold or
// die-in-init. Lines read from the helper and its wait status put the steps of both processes in
// order. Each test declares its SharedMemoryCleanup before any handle, so the handles close first
// when the scope unwinds. kUntouched goes into the last-error slot before a call, so a later
// ERROR_SUCCESS must have been written after that point.
constexpr DWORD kUntouched = 0xDEADu;

// The fields are plain integers laid over a mapped file, and the test reaches them through
// std::atomic_ref. ftruncate fills a new file with zeros, so they start at 0 without further
// set-up.
struct SharedCounter {
    int32_t inside;
    int32_t counter;
    int32_t overlaps;
};

// A counter in a temporary file that both processes map.
class SharedCounterFile {
  public:
    SharedCounterFile() {
        char pattern[] = "/tmp/hvx-kernel-counter-XXXXXX";
        const int fd = mkstemp(pattern);
        // mkstemp makes an empty file, and touching a mapping beyond the end of its file raises
        // SIGBUS, so it is sized before mmap.
        if (fd < 0 || ftruncate(fd, sizeof(SharedCounter)) != 0) {
            ADD_FAILURE() << "cannot make the counter file";
            return;
        }
        path_ = pattern;
        void* map = mmap(nullptr, sizeof(SharedCounter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        // mmap reports failure as MAP_FAILED, not null. Turning it into null gives get() a single
        // failure value to test.
        counter_ = map == MAP_FAILED ? nullptr : static_cast<SharedCounter*>(map);
    }
    ~SharedCounterFile() {
        if (counter_ != nullptr) {
            munmap(counter_, sizeof(SharedCounter));
        }
        unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    SharedCounter* get() const { return counter_; }

  private:
    std::string path_;
    SharedCounter* counter_ = nullptr;
};

// WEXITSTATUS lies in 0 to 255, so -1 can't be confused with a real exit code when the helper died
// by a signal.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MutexProcessTest, TwoProcessesNeverOverlapInside) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    SharedCounterFile file;
    ASSERT_NE(file.get(), nullptr);
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_NE(mutex.get(), nullptr);

    constexpr int kIterations = 3000;
    Child child({"contend", WideToUtf8(name), file.path(), std::to_string(kIterations)});
    ASSERT_TRUE(child.started());
    std::atomic_ref<int32_t> inside(file.get()->inside);
    std::atomic_ref<int32_t> counter(file.get()->counter);
    std::atomic_ref<int32_t> overlaps(file.get()->overlaps);
    for (int i = 0; i < kIterations; ++i) {
        ASSERT_EQ(WaitForSingleObject(mutex.get(), kHangGuardMs), WAIT_OBJECT_0);
        // The exchange returns the old value: anything but 0 means another party had entered and
        // not yet stored 0 again.
        if (inside.exchange(1) != 0) {
            overlaps.fetch_add(1);
        }
        // Load and store are kept apart, with a yield between, so that the mutex alone prevents
        // lost updates. If both processes read 10, both store 11 and one step is missing from the
        // total.
        const int32_t value = counter.load(std::memory_order_relaxed);
        sched_yield();
        counter.store(value + 1, std::memory_order_relaxed);
        inside.store(0);
        ASSERT_TRUE(ReleaseMutex(mutex.get()));
    }
    // The helper must have finished before the totals are read. With 3000 rounds on each side the
    // counter has to reach 6000.
    EXPECT_EQ(ExitCode(child.Wait()), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter.load(), 2 * kIterations);
}

TEST(MutexProcessTest, ExistenceAndOwnershipAreSeenByTheOtherProcess) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    // Each call runs a new helper and waits for its end, so the handles it had open are gone
    // before the next check.
    auto probe = [&] {
        Child child({"probe", WideToUtf8(name)});
        const std::string line = child.ReadLine();
        EXPECT_EQ(ExitCode(child.Wait()), 0);
        return line;
    };
    // Helper's view: "<error after CreateMutexW> <result of a poll>".
    EXPECT_EQ(probe(), "0 0");  // created by the helper, gone with it
    EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));

    ScopedHandle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    // 183 is ERROR_ALREADY_EXISTS and 258 is WAIT_TIMEOUT.
    EXPECT_EQ(probe(), "183 258");  // exists, owned by this process
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(probe(), "183 0");
    // Closed here rather than at scope end, because the next check expects the last close to
    // remove the shared object.
    mutex.reset();
    EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));
}

TEST(MutexProcessTest, KilledHolderLeavesItAbandonedToTheNextWaiter) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    Child child({"hold", WideToUtf8(name), "2"});
    // Blocks until the helper reports ownership. Polling earlier could take the mutex before the
    // helper does.
    ASSERT_EQ(child.ReadLine(), "held");
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);

    // A thread of ours is already waiting when the holder dies.
    DWORD result = WAIT_FAILED;
    // Ownership belongs to a thread, so the releases that follow the wait have to run in this same
    // thread.
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex.get(), kHangGuardMs);
        if (result == WAIT_ABANDONED) {
            EXPECT_TRUE(ReleaseMutex(mutex.get()));
            SetLastError(kUntouched);
            EXPECT_FALSE(ReleaseMutex(mutex.get()));  // the holder's depth is gone
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
        }
    });
    // The kill must come after the wait is pending, or this would only repeat the case of a waiter
    // that arrives later.
    ASSERT_TRUE(WaitUntil([&] { return PendingWaits(mutex.get()) == 1; }));
    child.Kill(SIGKILL);
    const int status = child.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    waiter.join();
    EXPECT_EQ(result, WAIT_ABANDONED);

    // Abandonment is reported once: after the waiter's release, the next wait is an ordinary
    // success.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(MutexProcessTest, KilledHolderLeavesItAbandonedToALaterWaiter) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
    {
        Child child({"hold", WideToUtf8(name), "1"});
        ASSERT_EQ(child.ReadLine(), "held");
        child.Kill(SIGKILL);
        // Reaping the helper first makes sure it has ended, since the poll below has a zero
        // timeout and gives it no time to die.
        child.Wait();
    }
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

// As on the platform, a mutex ends with the last handle to it, also when the process that
// had it open ends without closing it: the name then makes a new mutex.
TEST(MutexProcessTest, MutexEndsWithTheLastProcessThatHadItOpen) {
    // The empty second argument is a slot that the loop fills with the mutex name, which differs
    // per case.
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool kill;
    } cases[] = {
        {"killed while holding it", {"hold", "", "1"}, true},
        {"exited without closing it", {"leave", ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = UniqueName(c.name);
        SharedMemoryCleanup cleanup(name);
        std::vector<std::string> args = c.args;
        args[1] = WideToUtf8(name);
        Child child(args);
        if (c.kill) {
            ASSERT_EQ(child.ReadLine(), "held");
            child.Kill(SIGKILL);
        }
        child.Wait();
        // The shared object outlives its process here, so the checks below show that its mere
        // presence doesn't count as an existing mutex.
        ASSERT_TRUE(SharedMemoryExists(cleanup.shm_name()));  // left behind

        SetLastError(kUntouched);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        SetLastError(kUntouched);
        ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        // WAIT_OBJECT_0 rather than WAIT_ABANDONED shows that the new mutex inherits nothing from
        // the dead holder.
        EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
        mutex.reset();
        EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));
    }
}

TEST(MutexProcessTest, CreatorKilledDuringSetUpDoesNotWedgeOthers) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    Child child({"die-in-init", WideToUtf8(name)});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // It died holding the set-up lock, with the object made but not marked ready.
    ASSERT_TRUE(SharedMemoryExists(cleanup.shm_name()));

    SetLastError(kUntouched);
    // Opening treats the half-made object as absent; it is the create call below that completes
    // the set-up.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    SetLastError(kUntouched);
    // Initial ownership is granted only for a new mutex, so the successful release below also
    // proves that this call was the creator.
    ScopedHandle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(mutex.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // set up afresh, owned by us
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    mutex.reset();
    EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));
}

}  // namespace
