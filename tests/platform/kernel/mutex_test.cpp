// Mutexes on one thread: ownership counts, names, existence and creation faults.
#include <gtest/gtest.h>

#include "hvx/fault.h"
#include "kernel_test_util.h"

namespace {

using hvx::testing::ScopedHandle;
using hvx::testing::SharedMemoryCleanup;
using hvx::testing::SharedMemoryExists;
using hvx::testing::UniqueName;

constexpr DWORD kUntouched = 0xDEADu;

// Each test runs on an unnamed and on a named mutex.
class MutexTest : public testing::TestWithParam<bool> {
  protected:
    bool named() const { return GetParam(); }

    HANDLE Create(BOOL initial_owner) {
        return CreateMutexW(nullptr, initial_owner, named() ? name_.c_str() : nullptr);
    }

    const std::wstring name_ = UniqueName("mutex");
    SharedMemoryCleanup cleanup_{name_};
};

INSTANTIATE_TEST_SUITE_P(Kinds, MutexTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(MutexTest, ReleasedOncePerSuccessfulWait) {
    SetLastError(kUntouched);
    ScopedHandle mutex(Create(FALSE));
    ASSERT_NE(mutex.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    SetLastError(kUntouched);
    EXPECT_FALSE(ReleaseMutex(mutex.get()));  // not owned yet
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    constexpr int kDepth = 3;
    for (int i = 0; i < kDepth; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(WaitForSingleObject(mutex.get(), i == 0 ? INFINITE : 0), WAIT_OBJECT_0);
    }
    for (int i = 0; i < kDepth; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ReleaseMutex(mutex.get()));
    }
    SetLastError(kUntouched);
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
}

TEST_P(MutexTest, InitialOwnerOwnsOnce) {
    ScopedHandle mutex(Create(TRUE));
    ASSERT_NE(mutex.get(), nullptr);
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
    SetLastError(kUntouched);
    EXPECT_FALSE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));
}

TEST_P(MutexTest, InjectedCreationFaultLeavesNothingBehind) {
    {
        hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
        SetLastError(kUntouched);
        EXPECT_EQ(Create(TRUE), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_TRUE(hvx::FaultFired());
    }
    EXPECT_FALSE(SharedMemoryExists(cleanup_.shm_name()));
    SetLastError(kUntouched);
    ScopedHandle mutex(Create(FALSE));
    ASSERT_NE(mutex.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
}

TEST(NamedMutexTest, SecondCreateOpensTheExistingMutex) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    ScopedHandle first(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_NE(first.get(), nullptr);
    EXPECT_TRUE(SharedMemoryExists(cleanup.shm_name()));

    // Asking for initial ownership of an existing mutex gives none.
    SetLastError(kUntouched);
    ScopedHandle second(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    SetLastError(kUntouched);
    EXPECT_FALSE(ReleaseMutex(second.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    // One mutex: ownership taken through one handle is released through the other.
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(second.get()));
    EXPECT_TRUE(ReleaseMutex(second.get()));
    EXPECT_FALSE(ReleaseMutex(first.get()));

    SetLastError(kUntouched);
    ScopedHandle narrow(CreateMutexA(nullptr, FALSE, hvx::WideToUtf8(name).c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        SCOPED_TRACE(hvx::WideToUtf8(prefix));
        SetLastError(kUntouched);
        ScopedHandle prefixed(CreateMutexW(nullptr, FALSE, (prefix + name).c_str()));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    }
}

TEST(NamedMutexTest, OpenMutexFindsOnlyExistingMutexes) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    SetLastError(kUntouched);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));

    SetLastError(kUntouched);
    EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    ScopedHandle created(CreateMutexW(nullptr, TRUE, name.c_str()));
    SetLastError(kUntouched);
    ScopedHandle opened(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(opened.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(ReleaseMutex(opened.get()));
}

TEST(NamedMutexTest, LastCloseRemovesTheSharedObject) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE second = CreateMutexW(nullptr, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(SharedMemoryExists(cleanup.shm_name()));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_FALSE(SharedMemoryExists(cleanup.shm_name()));

    SetLastError(kUntouched);
    ScopedHandle again(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_NE(again.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
}

TEST(NamedMutexTest, ObjectOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant an object owned by another user";
    }
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    const int fd = shm_open(cleanup.shm_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    close(fd);
    SetLastError(kUntouched);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST(NamedMutexTest, ObjectThatIsNotAMutexIsRefused) {
    const std::wstring name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(name);
    const int fd = shm_open(cleanup.shm_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 3), 0);
    close(fd);
    SetLastError(kUntouched);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
