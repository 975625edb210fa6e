// The out-of-line parts of the futex locks and waits (kernel/futex.h).
#include "kernel/futex.h"

#include "kernel/testing.h"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <utility>

namespace hvx::internal {

constinit SleeperSlot g_lock_sleepers[kSleeperSlots];

// No thread's kernel id (as kUnknownThreadId) until the thread first asks.
constinit thread_local ThreadLocks t_locks
    [[gnu::tls_model("initial-exec")]] = {0xFFFFFFFF, kNoHeldWake, nullptr};

namespace {

// The CPUs the process may use, counted when the layer loads (with the program, so on
// its first thread, whose affinity its later threads inherit) and again in a forked child;
// 0 when not known.
constinit uint32_t g_process_cpus = 0;
constinit thread_local SpinPolicy t_spin_policy [[gnu::tls_model("initial-exec")]];

uint32_t CountProcessCpus() noexcept {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
        return static_cast<uint32_t>(CPU_COUNT(&cpus));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 0;
}

// Whether the process may use membarrier's expedited barrier: registered for when the
// layer loads, and again in a forked child (a new process).
constinit bool g_barriers = false;

bool RegisterForBarriers() noexcept {
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void RegisterInChild() noexcept {
    g_barriers = RegisterForBarriers();
    g_process_cpus = CountProcessCpus();
}

[[gnu::constructor(101)]] void RegisterAtLoad() noexcept {
    g_process_cpus = CountProcessCpus();
    g_barriers = RegisterForBarriers() && pthread_atfork(nullptr, nullptr, RegisterInChild) == 0;
}

// Every other running thread of the process passes a full memory barrier before this
// returns; false when it could not be made sure of.
bool ProcessWideBarrier() noexcept {
    return g_barriers && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

void ReleaseHeldWake() noexcept {
    // The word may belong to a condition destroyed since: a wake there finds nobody, or
    // gives a futex user a spurious wake, which every one of them allows for.
    const void* word = std::exchange(t_locks.held_wake, nullptr);
    t_locks.depth += kNoHeldWake;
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
    spins = t_spin_policy.Spins(spins, g_process_cpus);
    if (spins > 0) {
        for (uint32_t i = 0; i < spins; ++i) {
            if (word.load(std::memory_order_relaxed) == kLockFree && TryLockWord(address)) {
                t_spin_policy.Spun(true);
                return;
            }
            CpuRelax();
        }
        t_spin_policy.Spun(false);
    }
    // See UnlockWordQuietly: counted, then the barrier, then the word looked at again.
    std::atomic<int32_t>& sleepers = SleepersOn(address);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const bool barrier = ProcessWideBarrier();
    while (!TryLockWord(address)) {
        if (barrier) {
            FutexWait(address, kLockHeld);
        } else {
            FutexWaitFor(address, kLockHeld, kUnbarrieredRecheckNanoseconds);
        }
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace hvx::internal

uint32_t hvx::kernel_testing::ContendedSpins(uint32_t requested) {
    using namespace hvx::internal;
    return t_spin_policy.Spins(requested, g_process_cpus);
}
