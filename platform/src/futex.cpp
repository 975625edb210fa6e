// The out-of-line parts of the futex locks and waits (futex.h).
#include "futex.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <utility>

namespace hvx::internal {

constinit thread_local uint32_t t_sections_held [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local const void* t_held_wake [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

// Spinning only pays while the holder runs on another CPU. On a single CPU (Windows then
// ignores spin counts) it burns the time slice that the holder needs to let go. The
// thread's affinity is read at its first contention and again every kRecountEvery: it
// may change while the process runs.
constexpr uint32_t kRecountEvery = 1024;

constinit thread_local uint32_t t_contentions [[gnu::tls_model("initial-exec")]] = 0;
constinit thread_local bool t_one_cpu [[gnu::tls_model("initial-exec")]] = false;

bool OnlyOneCpu() noexcept {
    if (t_contentions++ % kRecountEvery == 0) {
        cpu_set_t cpus;
        t_one_cpu = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) == 1;
    }
    return t_one_cpu;
}

}  // namespace

void ReleaseHeldWake() noexcept {
    // The word may belong to a condition destroyed since: a wake there finds nobody, or
    // gives a futex user a spurious wake, which every one of them allows for.
    const void* word = std::exchange(t_held_wake, nullptr);
    FutexWake(word, 1);
}

void FutexWait(const void* word, int32_t expected) noexcept {
    FlushHeldWake();
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWaitFor(const void* word, int32_t expected, int64_t nanoseconds) noexcept {
    FlushHeldWake();
    const timespec timeout = {static_cast<time_t>(nanoseconds / 1'000'000'000),
                              static_cast<long>(nanoseconds % 1'000'000'000)};
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void FutexWake(const void* word, int32_t count) noexcept {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void LockWordContended(int32_t* address, uint32_t spins) noexcept {
    std::atomic_ref<int32_t> word(*address);
    if (spins > 0 && OnlyOneCpu()) {
        spins = 0;
    }
    for (uint32_t i = 0; i < spins; ++i) {
        if (word.load(std::memory_order_relaxed) == kLockFree && TryLockWord(address)) {
            return;
        }
        CpuRelax();
    }
    while (word.exchange(kLockHeldWithSleepers, std::memory_order_acquire) != kLockFree) {
        FutexWait(address, kLockHeldWithSleepers);
    }
}

}  // namespace hvx::internal
