// Mutexes on one thread: ownership counts, names, existence and creation faults.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <optional>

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
    testing::Values(PlantedObject{"WrongSize", 0600, false, 3, ERROR_INVALID_HANDLE},
                    PlantedObject{"WritableByOthers", 0666, false, 0, ERROR_ACCESS_DENIED},
                    PlantedObject{"WritableByGroup", 0620, false, 0, ERROR_ACCESS_DENIED},
                    PlantedObject{"NotARegularFile", 0600, true, 0, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.label); });

// A child process that creates the shared-memory object `shm_name` with `mode` (as user
// `uid` when one is given), takes its flock and keeps it until Release or the end of scope.
class FlockHolder {
  public:
    FlockHolder(const std::string& shm_name, mode_t mode, std::optional<uid_t> uid) {
        int ready[2];
        int release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(release[1]);
            char status = 'n';
            if (!uid || (setresgid(*uid, *uid, *uid) == 0 && setresuid(*uid, *uid, *uid) == 0)) {
                const int fd = shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
                status = fd >= 0 && fchmod(fd, mode) == 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            }
            (void)!write(ready[1], &status, 1);
            char done;
            (void)!read(release[0], &done, 1);  // hold the lock until the parent is done
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        pollfd pfd{ready[0], POLLIN, 0};
        char status = 'n';
        holding_ = child_ > 0 && poll(&pfd, 1, hvx::testing::kHangGuardMs) == 1 &&
                   read(ready[0], &status, 1) == 1 && status == 'y';
        close(ready[0]);
    }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;
    ~FlockHolder() { Release(); }

    bool holding() const { return holding_; }

    void Release() {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

  private:
    pid_t child_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

// Another user plants an object under our name and holds its flock: our CreateMutexW must
// refuse it at once. Needs root, to become that user in a child process.
TEST(NamedMutexTest, ObjectPlantedAndLockedByAnotherUserIsRefusedAtOnce) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child process as another user (uid 65534)";
    }
    const std::wstring name = UniqueName("planted");
    SharedMemoryCleanup cleanup(name);
    FlockHolder holder(cleanup.shm_name(), 0644, uid_t{65534});
    if (!holder.holding()) {
        GTEST_SKIP() << "this machine cannot run a process as uid 65534 creating in /dev/shm";
    }
    DWORD error = kUntouched;
    HANDLE handle = OpenBounded([&] { return CreateMutexW(nullptr, FALSE, name.c_str()); },
                                [&] { holder.Release(); }, &error);
    holder.Release();
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        CloseHandle(handle);
    }
    EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

// A process of our own user takes the flock of a mutex's object (as a creator does while
// setting it up) and keeps it: CreateMutexW gives up after its bounded wait with
// ERROR_TIMEOUT and one line on stderr, and works once the holder is gone.
TEST(NamedMutexTest, LockKeptByAProcessOfTheUserEndsInTimeout) {
    const std::wstring name = UniqueName("held");
    SharedMemoryCleanup cleanup(name);
    FlockHolder holder(cleanup.shm_name(), 0600, std::nullopt);
    ASSERT_TRUE(holder.holding());

    testing::internal::CaptureStderr();
    DWORD error = kUntouched;
    HANDLE handle = OpenBounded([&] { return CreateMutexW(nullptr, FALSE, name.c_str()); },
                                [&] { holder.Release(); }, &error);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, nullptr);
    if (handle != nullptr) {
        CloseHandle(handle);
    }
    EXPECT_EQ(error, DWORD(ERROR_TIMEOUT));
    EXPECT_NE(said.find(cleanup.shm_name()), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    holder.Release();  // its object stays, half set up: the next creator finishes it
    ScopedHandle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    EXPECT_NE(mutex.get(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

}  // namespace

namespace {

constexpr char kFullSharedMemoryTest[] = "NamedMutexTest.FullSharedMemoryFailsTheCreation";
constexpr char kInsideFullSharedMemory[] = "HVX_TEST_INSIDE_FULL_SHM";

// The unshare command that gives a child a mount namespace of its own: as root directly,
// else as the root of a new user namespace. Empty when neither is permitted here.
std::string PrivateMountNamespace() {
    const std::string direct = "unshare --mount --propagation private";
    const std::string as_user = "unshare --user --map-root-user --mount --propagation private";
    for (const std::string& command : {geteuid() == 0 ? direct : as_user, as_user}) {
        if (std::system((command + " true >/dev/null 2>&1").c_str()) == 0) {
            return command;
        }
    }
    return {};
}

// A name's creation on a /dev/shm with no room left: the object's pages cannot be reserved,
// so CreateMutexW answers ERROR_NOT_ENOUGH_MEMORY (never SIGBUS on touching the mapping)
// and leaves no object for the next opener. Runs this case again in a private mount
// namespace with a small full tmpfs over /dev/shm.
TEST(NamedMutexTest, FullSharedMemoryFailsTheCreation) {
    const std::wstring name = UniqueName("full");
    const std::string shm_name = hvx::kernel_testing::NamedMutexSharedMemoryName(name.c_str());
    if (std::getenv(kInsideFullSharedMemory) != nullptr) {
        testing::internal::CaptureStderr();
        SetLastError(kUntouched);
        EXPECT_EQ(CreateMutexW(nullptr, TRUE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("no room"), std::string::npos) << said;
        EXPECT_FALSE(SharedMemoryExists(shm_name));
        SetLastError(kUntouched);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

        ASSERT_EQ(unlink("/dev/shm/fill"), 0);  // room again: the name works
        ScopedHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
        EXPECT_NE(mutex.get(), nullptr);
        return;
    }
    const std::string unshare = PrivateMountNamespace();
    if (unshare.empty()) {
        GTEST_SKIP() << "this machine permits no private mount namespace (unshare --mount, "
                        "unshare --user --map-root-user --mount)";
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string command =
        unshare + " sh -c 'mount -t tmpfs -o size=16k tmpfs /dev/shm && " +
        "{ cat /dev/zero > /dev/shm/fill; } 2>/dev/null; " + kInsideFullSharedMemory +
        "=1 exec \"$0\" --gtest_filter=" + kFullSharedMemoryTest + "' '" + self + "' 2>&1";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string output;
    char chunk[4096];
    while (const size_t got = fread(chunk, 1, sizeof(chunk), run)) {
        output.append(chunk, got);
    }
    const int status = pclose(run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
