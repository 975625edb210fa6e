// Handles: what CloseHandle, waits and object operations say about handles that are not
// open or designate another kind of object.
#include <gtest/gtest.h>

#include "kernel_test_util.h"

namespace {

using hvx::testing::ScopedHandle;

// Checks that handle calls refuse values that are not open or belong to another kind of object,
// and that a refusal has no side effect on real objects. Refused operations return FALSE, or
// WAIT_FAILED for a wait, and set ERROR_INVALID_HANDLE. The last error is preset to kUntouched
// before such calls, so the check proves that this very call wrote it. The last test compares
// process and thread ids with those of the operating system.
constexpr DWORD kUntouched = 0xDEADu;

TEST(HandleTest, HandlesThatAreNotOpenAreRejected) {
    // This value was valid once. The test creates nothing after closing it, so the value cannot
    // have been handed out again by the time it is used.
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Its address is a plausible non-null pointer that no create call has returned.
    int not_an_object = 0;
    const struct {
        const char* name;
        HANDLE handle;
    } cases[] = {
        {"null", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"current process pseudo handle", GetCurrentProcess()},
        {"already closed", closed},
        {"never handed out", &not_an_object},
    };
    // Each value goes through close, wait, set and release, so a lookup that skips the check in
    // just one of them is noticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(kUntouched);
        EXPECT_EQ(CloseHandle(c.handle), FALSE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(kUntouched);
        EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(kUntouched);
        EXPECT_EQ(SetEvent(c.handle), FALSE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(kUntouched);
        EXPECT_EQ(ReleaseMutex(c.handle), FALSE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

TEST(HandleTest, OperationsOfAnotherKindAreRejected) {
    // The event starts unset and the mutex unowned, so the two polls at the end would reveal an
    // operation that took effect in spite of its error.
    ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_NE(event.get(), nullptr);
    ASSERT_NE(mutex.get(), nullptr);
    const struct {
        const char* name;
        // The three functions share this signature, which lets one loop run them all.
        BOOL (*operation)(HANDLE);
        HANDLE handle;
    } cases[] = {
        {"SetEvent on a mutex", SetEvent, mutex.get()},
        {"ResetEvent on a mutex", ResetEvent, mutex.get()},
        {"ReleaseMutex on an event", ReleaseMutex, event.get()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(kUntouched);
        EXPECT_EQ(c.operation(c.handle), FALSE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    // Nothing happened to either object.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    // A successful poll of a mutex also takes ownership, hence the release that follows.
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(HandleTest, EachHandleOfANamedObjectClosesOnce) {
    const std::wstring name = hvx::testing::UniqueName("event");
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two creates of one name give two handle values for one object, so closing the first
    // invalidates that value and leaves the second usable.
    EXPECT_NE(first, second);
    EXPECT_TRUE(CloseHandle(first));
    SetLastError(kUntouched);
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The other handle still works.
    EXPECT_TRUE(SetEvent(second));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(second));
}

TEST(HandleTest, TerminateProcessRejectsOtherHandles) {
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Neither value is the current-process pseudo handle. If one were accepted as such, the test
    // process itself would end with exit code 3.
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), event.get()}) {
        SetLastError(kUntouched);
        EXPECT_EQ(TerminateProcess(handle, 3), FALSE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

TEST(HandleTest, ProcessAndThreadIds) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    const DWORD main_id = GetCurrentThreadId();
    EXPECT_EQ(main_id, static_cast<DWORD>(gettid()));
    // The two variables start out different, so the comparison below fails if the thread never
    // writes them.
    DWORD other_id = 0;
    DWORD other_gettid = 1;
    std::thread([&] {
        other_id = GetCurrentThreadId();
        other_gettid = static_cast<DWORD>(gettid());
    }).join();
    EXPECT_EQ(other_id, other_gettid);
    // The main thread is still alive, so the system cannot have given its id to the new thread.
    // Equal ids would mean one thread's id was reused for another.
    EXPECT_NE(other_id, main_id);
}

}  // namespace
