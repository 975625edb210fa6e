// A call that is meant to block, made on one thread while a test thread waits until the
// caller is there: the caller says Arrive() just before the call, and WaitUntilBlocked()
// answers once it has arrived and is then asleep in the kernel (the system shows the thread
// waiting), or once the call has returned without blocking, which the test then reports.
// Nothing is asked of the code under test, and the outcome a test checks does not depend on
// how long the waiter has been asleep. Linux: the thread's state is read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace hvx_test {

class BlockingCall {
  public:
    // On the thread that makes the call, just before it.
    void Arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        tid_ = gettid();
        arrived_.notify_all();
    }

    // Waits until the caller has arrived and then either sleeps or `returned()` holds; false
    // when neither happened within the hang guard.
    bool WaitUntilBlocked(const std::function<bool()>& returned) {
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        pid_t tid = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!arrived_.wait_until(lock, deadline, [&] { return tid_ != 0; })) {
                return false;
            }
            tid = tid_;
        }
        while (!Sleeping(tid) && !returned()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

  private:
    // Far above any real delay: it only turns a hang into a failure.
    static constexpr std::chrono::seconds kHangGuard{30};

    // Whether the thread `tid` of this process is asleep in the kernel (state S), as a thread
    // blocked on a lock, a condition or an event is.
    static bool Sleeping(pid_t tid) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the name may hold spaces and parentheses, the state follows
        // the last ')'.
        const size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    pid_t tid_ = 0;
};

}  // namespace hvx_test
