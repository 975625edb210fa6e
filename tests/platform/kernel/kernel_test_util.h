// Helpers shared by the kernel-object tests: unique names, shared-memory checks, waiting
// for a condition with a hang guard, and spawning the helper process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hvx/kernel.h"
#include "hvx/lasterror.h"
#include "hvx/text.h"
#include "kernel/testing.h"
#include "winerror.h"

extern char** environ;

namespace hvx::testing {

// Generous bound on anything that should happen promptly; reaching it means a hang.
inline constexpr std::chrono::seconds kHangGuard{60};
inline constexpr DWORD kHangGuardMs = 60000;

// A mutex or event name no other test or parallel test run uses: the process id, the
// running test's name and a tag.
inline std::wstring UniqueName(const char* tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "hvx-test-" + std::to_string(getpid()) + "-" + info->test_suite_name() +
                       "." + info->name() + "-" + tag;
    for (char& c : name) {
        if (c == '/') {
            c = '_';  // parameterised test names
        }
    }
    return Utf8ToWide(name);
}

inline bool SharedMemoryExists(const std::string& shm_name) {
    const int fd = shm_open(shm_name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Removes the shared-memory object behind a mutex name when the test ends, whatever it
// left behind (a killed helper keeps it attached).
class SharedMemoryCleanup {
  public:
    explicit SharedMemoryCleanup(const std::wstring& mutex_name)
        : shm_name_(kernel_testing::NamedMutexSharedMemoryName(mutex_name.c_str())) {}
    ~SharedMemoryCleanup() { shm_unlink(shm_name_.c_str()); }
    const std::string& shm_name() const { return shm_name_; }

  private:
    std::string shm_name_;
};

// Polls `condition` until it holds; false if the hang guard passes first.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Closes a handle at the end of a scope.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

  private:
    HANDLE handle_;
};

// The helper executable, started with posix_spawn, its standard output on a pipe.
class Child {
  public:
    // Starts the helper with `args`; the pipe also receives its standard error when
    // `capture_stderr`.
    explicit Child(const std::vector<std::string>& args, bool capture_stderr = false) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (capture_stderr) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        }
        std::vector<std::string> argv_strings = {HVX_KERNEL_HELPER};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, HVX_KERNEL_HELPER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            ADD_FAILURE() << "posix_spawn failed: " << rc;
            pid_ = -1;
        }
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line of output without its newline; empty on end of output or hang guard.
    std::string ReadLine() {
        std::string line;
        char c;
        while (ReadByte(&c) && c != '\n') {
            line.push_back(c);
        }
        return line;
    }

    // Everything up to the end of output.
    std::string ReadAll() {
        std::string all;
        char c;
        while (ReadByte(&c)) {
            all.push_back(c);
        }
        return all;
    }

    void Kill(int signal) { kill(pid_, signal); }

    // Waits for the helper to end (killing it after the hang guard); returns the
    // waitpid status.
    int Wait() {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "helper " << pid_ << " hangs; killing it";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reaped_ = true;
        return status;
    }

  private:
    bool ReadByte(char* c) {
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(kHangGuardMs));
        if (ready <= 0) {
            ADD_FAILURE() << "no output from helper within the hang guard";
            return false;
        }
        return read(out_, c, 1) == 1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
};

}  // namespace hvx::testing
