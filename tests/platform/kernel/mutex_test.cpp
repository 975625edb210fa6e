// Mutexes on one thread: ownership counts, names, existence and creation faults.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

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

// Objects under a mutex's name that are not ours to lock, each held under flock by someone
// else: opening the name must refuse them at once instead of waiting for that flock.
struct PlantedObject {
    const char* label;
    mode_t mode;
    bool fifo;  // else a regular file
    off_t size;
    DWORD error;
};

class PlantedObjectTest : public testing::TestWithParam<PlantedObject> {};

// Runs `open` on another thread; if it has not answered within the hang guard, `unblock`
// lets it go before the test fails, so a regression fails instead of hanging.
HANDLE OpenBounded(const std::function<HANDLE()>& open, const std::function<void()>& unblock,
                   DWORD* error) {
    auto answer = std::async(std::launch::async, [&] {
        HANDLE handle = open();
        *error = GetLastError();
        return handle;
    });
    if (answer.wait_for(hvx::testing::kHangGuard) != std::future_status::ready) {
        unblock();
        ADD_FAILURE() << "opening the name waited on a lock held by the object's planter";
    }
    return answer.get();
}

TEST_P(PlantedObjectTest, RefusedAtOnceWhileItsLockIsHeld) {
    const PlantedObject& c = GetParam();
    const std::wstring name = UniqueName("planted");
    SharedMemoryCleanup cleanup(name);
    const std::string path = "/dev/shm" + cleanup.shm_name();
    if (c.fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), c.mode), 0);
    } else {
        const int fd = shm_open(cleanup.shm_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);  // past the umask
    // A description of its own, so the lock excludes the layer's even in this process.
    int holder = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    auto unblock = [&] {
        close(holder);
        holder = -1;
    };

    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "CreateMutexW" : "OpenMutexW");
        testing::internal::CaptureStderr();
        DWORD error = kUntouched;
        HANDLE handle = OpenBounded(
            [&] {
                return create ? CreateMutexW(nullptr, FALSE, name.c_str())
                              : OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
            },
            unblock, &error);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(handle, nullptr);
        if (handle != nullptr) {
            CloseHandle(handle);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_NE(said.find(cleanup.shm_name()), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    if (holder >= 0) {
        close(holder);
    }
    if (c.fifo) {
        unlink(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Objects, PlantedObjectTest,
    testing::Values(
        PlantedObject{"WrongSize", 0600, false, 3, ERROR_INVALID_HANDLE},
        PlantedObject{"WritableByOthers", 0666, false, 0, ERROR_ACCESS_DENIED},
        PlantedObject{"WritableByGroup", 0620, false, 0, ERROR_ACCESS_DENIED},
        PlantedObject{"NotARegularFile", 0600, true, 0, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.label); });

// Another user plants an object under our name and holds its flock: our CreateMutexW must
// refuse it at once. Needs root, to become that user in a child process.
TEST(NamedMutexTest, ObjectPlantedAndLockedByAnotherUserIsRefusedAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child process as another user (uid 65534)";
    }
    const std::wstring name = UniqueName("planted");
    SharedMemoryCleanup cleanup(name);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        char status = 'n';
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
            const int fd =
                shm_open(cleanup.shm_name().c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            status = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        }
        (void)!write(ready[1], &status, 1);
        char done;
        (void)!read(release[0], &done, 1);  // hold the lock until the parent is done
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    pollfd pfd{ready[0], POLLIN, 0};
    char status = 'n';
    ASSERT_EQ(poll(&pfd, 1, hvx::testing::kHangGuardMs), 1);
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    close(ready[0]);
    auto finish_child = [&] {
        if (release[1] >= 0) {
            close(release[1]);
            release[1] = -1;
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    };
    if (status != 'y') {
        finish_child();
        GTEST_SKIP() << "this machine cannot run a process as uid 65534 creating in /dev/shm";
    }

    DWORD error = kUntouched;
    HANDLE handle = OpenBounded([&] { return CreateMutexW(nullptr, FALSE, name.c_str()); },
                                finish_child, &error);
    finish_child();
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        CloseHandle(handle);
    }
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

}  // namespace
