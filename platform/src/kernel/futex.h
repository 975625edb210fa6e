// The layer's own locks and waits on futex words: no allocation to make one, one locked
// operation to take an uncontended lock and none to release it, the kernel entered only to
// sleep or to wake a sleeper. The words are only ever touched through atomics, so ThreadSanitizer
// sees the ordering through them (it does not model the futex system call itself).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/thread_annotations.h"

namespace hvx::internal {

inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A wake that the calling thread holds back while it holds a critical section.
//
// A thread that wakes a sleeper while it holds a critical section (the transform queueing
// an event under its lock, say) would have the woken thread, often run at once on the
// same CPU, find that section still held and sleep again: one context switch more for
// every item. So a condition woken inside a section is woken when the thread leaves its
// last one, or before it sleeps in any of the layer's waits, whichever comes first; a
// waiter that may be woken this way also wakes on its own now and then
// (kHeldWakeRecheckNanoseconds), so that a thread that waits inside its section by other means
// still lets it run. One wake is held at a time: holding a second one wakes the first.
//
// What the locks keep per thread, in one initial-exec thread-local (one look-up reaches all
// of it; the layer is always loaded with the program, and only it defines such variables).
struct ThreadLocks {
    // The thread's kernel id, cached at its first need (kernel/critsec.h).
    uint32_t thread_id;
    // The critical sections the thread holds (a recursive entry counts once), plus
    // kNoHeldWake while it holds back no wake. Leaving a section brings it to zero exactly
    // when the thread leaves its last section with a wake held back, so leaving tests one
    // word for both.
    uint32_t depth;
    // The futex word of the held-back wake, or null.
    const void* held_wake;
};
extern constinit thread_local ThreadLocks t_locks [[gnu::tls_model("initial-exec")]];

// In t_locks.depth while held_wake is null. Nobody holds 2^31 sections.
inline constexpr uint32_t kNoHeldWake = 0x8000'0000;

inline uint32_t SectionsHeld() noexcept {
    return t_locks.depth & ~kNoHeldWake;
}

// Wakes the held-back wake's one sleeper.
void ReleaseHeldWake() noexcept;

inline void FlushHeldWake() noexcept {
    if (t_locks.held_wake != nullptr) [[unlikely]] {
        ReleaseHeldWake();
    }
}

// The longest a waiter whose wake may be held back sleeps before it looks again.
inline constexpr int64_t kHeldWakeRecheckNanoseconds = 20'000'000;

// Sleeps while *word holds expected; returns at once when it does not, and may return
// spuriously. Gives a held-back wake first.
void FutexWait(const void* word, int32_t expected) noexcept;
// As FutexWait, for at most nanoseconds.
void FutexWaitFor(const void* word, int32_t expected, int64_t nanoseconds) noexcept;
// Wakes up to count threads sleeping on word.
void FutexWake(const void* word, int32_t count) noexcept;

// The states of a lock word.
inline constexpr int32_t kLockFree = 0;
inline constexpr int32_t kLockHeld = 1;

// Releasing a lock with a plain store.
//
// A lock is taken with a compare-and-swap; releasing it with an exchange, to learn whether
// someone sleeps on it, would be a second locked operation, and the frame path takes and
// releases ten locks per frame. So a lock is released with a plain store, after which the
// releasing thread reads the number of sleepers. A thread about to sleep first counts
// itself, then makes every other thread of the process pass a memory barrier (membarrier),
// then looks at the word again: either the releasing thread sees the sleeper, or the
// sleeper sees the lock free. Where the kernel has no such barrier, a sleeper also looks
// again every kUnbarrieredRecheckNanoseconds, so a wake missed there costs at most that.
// The counts live in a fixed table indexed by the word's address, never in the lock, so
// that a thread that has just released a lock never reads memory that its next owner may
// have freed; locks that share an entry only get a spurious wake.
inline constexpr uintptr_t kSleeperSlots = 64;
struct alignas(64) SleeperSlot {
    std::atomic<int32_t> sleepers{0};
};
extern constinit SleeperSlot g_lock_sleepers[kSleeperSlots];
inline constexpr int64_t kUnbarrieredRecheckNanoseconds = 1'000'000;

inline std::atomic<int32_t>& SleepersOn(const int32_t* word) noexcept {
    return g_lock_sleepers[(reinterpret_cast<uintptr_t>(word) >> 3) % kSleeperSlots].sleepers;
}

inline bool TryLockWord(int32_t* word) noexcept {
    int32_t expected = kLockFree;
    return std::atomic_ref<int32_t>(*word).compare_exchange_strong(
        expected, kLockHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

// How long a thread that finds a lock held spins before it sleeps.
//
// Spinning only pays while the holder runs on another CPU; spinning while it waits for the
// spinner's own CPU, or has been preempted, burns the time slice the holder needs to let
// go. A process that may use one CPU only never spins (Windows ignores spin counts on a
// machine with one processor). Otherwise each thread spins for the full count while its
// spins end in the lock, and halves the count after each spin that ends in a sleep, down
// to 1/2^kMaxBackoff of it: a thread that shares its one CPU with the holder, or whose
// holder is preempted under load, soon spins little, and one spin that gets the lock
// brings the full count back. The thread's own affinity does not decide: a camera
// pipeline pins each of its threads to a core of its own, where spinning pays most.
class SpinPolicy {
  public:
    static constexpr uint32_t kMaxBackoff = 6;

    // The spins for a lock asking for `requested`, in a process that may use
    // `process_cpus` CPUs (0: not known, taken as more than one).
    uint32_t Spins(uint32_t requested, uint32_t process_cpus) const noexcept {
        if (requested == 0 || process_cpus == 1) {
            return 0;
        }
        const uint32_t spins = requested >> backoff_;
        return spins > 0 ? spins : 1;
    }
    // Whether the last spin ended in the lock.
    void Spun(bool acquired) noexcept {
        if (acquired) {
            backoff_ = 0;
        } else if (backoff_ < kMaxBackoff) {
            ++backoff_;
        }
    }

  private:
    uint32_t backoff_ = 0;
};

// Tries as many times as SpinPolicy gives for `spins`, then sleeps until the word is free
// and taken.
void LockWordContended(int32_t* word, uint32_t spins) noexcept;

// Frees the word; true when a thread may sleep on it, which the caller then wakes with
// FutexWake(word, 1).
[[nodiscard]] inline bool UnlockWordQuietly(int32_t* word) noexcept {
    std::atomic_ref<int32_t>(*word).store(kLockFree, std::memory_order_release);
    // The processor may still read the count before the store is seen: a sleeper's
    // barrier covers that. Only the compiler must keep the order.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return SleepersOn(word).load(std::memory_order_relaxed) != 0;
}

// Frees the word; wakes a sleeper if there may be one.
inline void UnlockWord(int32_t* word) noexcept {
    if (UnlockWordQuietly(word)) [[unlikely]] {
        FutexWake(word, 1);
    }
}

// A plain (not recursive) lock; lock() and unlock() make it fit LockGuard (core/locks.h).
class CAPABILITY("mutex") FutexLock {
  public:
    // Long enough to outlast a frame's trip through the transform on another CPU: with
    // the release a plain store, going to sleep costs a process-wide barrier.
    static constexpr uint32_t kSpins = 2000;

    void lock() noexcept ACQUIRE() {
        if (!TryLockWord(&word_)) {
            LockWordContended(&word_, kSpins);
        }
    }
    void unlock() noexcept RELEASE() { UnlockWord(&word_); }

  private:
    alignas(std::atomic_ref<int32_t>::required_alignment) int32_t word_ = kLockFree;
};

// Waiting under a FutexLock for a condition that it guards. A waiter reads the sequence
// word under the lock and sleeps only while the word still holds what it read, so a
// signal given under the lock between its unlocking and its sleeping is never missed.
// Waiters count themselves under the lock, so a signal with nobody waiting costs nothing.
// The counts are guarded by that lock, which every call but the wakes is given (and which
// the analysis checks is held); the condition does not keep it.
class FutexCondition {
  public:
    // Returns with lock held again, after a signal or spuriously.
    void Wait(FutexLock& lock) noexcept REQUIRES(lock) { WaitFor(lock, -1); }
    // As Wait, returning after at most nanoseconds (when not negative).
    void WaitFor(FutexLock& lock, int64_t nanoseconds) noexcept REQUIRES(lock) {
        const int32_t seen = Sequence().load(std::memory_order_relaxed);
        ++waiters_;
        lock.unlock();
        if (nanoseconds < 0) {
            FutexWait(&sequence_, seen);
        } else {
            FutexWaitFor(&sequence_, seen, nanoseconds);
        }
        lock.lock();
        --waiters_;
        if (signalled_ > 0) {
            --signalled_;
        }
    }

    bool HasWaiters([[maybe_unused]] const FutexLock& lock) const noexcept REQUIRES(lock) {
        return waiters_ > 0;
    }

    // True when a waiter has not been signalled yet: the caller then wakes one with WakeOne,
    // preferably after unlocking, so that it does not wake to a lock still held. A producer
    // that runs while its consumer has been woken but not yet scheduled (one CPU) thus makes
    // one wake, not one per item.
    bool Signal([[maybe_unused]] const FutexLock& lock) noexcept REQUIRES(lock) {
        if (waiters_ <= signalled_) {
            return false;
        }
        ++signalled_;
        Sequence().fetch_add(1, std::memory_order_release);
        return true;
    }
    // As Signal, for every waiter; the caller wakes them with WakeAll.
    bool SignalAll([[maybe_unused]] const FutexLock& lock) noexcept REQUIRES(lock) {
        if (waiters_ == 0) {
            return false;
        }
        signalled_ = waiters_;
        Sequence().fetch_add(1, std::memory_order_release);
        return true;
    }
    void WakeOne() noexcept { FutexWake(&sequence_, 1); }
    // As WakeOne, held back while the calling thread holds a critical section (see
    // t_locks.held_wake): only for waiters that wait with WaitFor(kHeldWakeRecheckNanoseconds).
    void WakeOneAfterSections() noexcept {
        if (SectionsHeld() == 0) {
            WakeOne();
            return;
        }
        if (t_locks.held_wake == &sequence_) {
            return;
        }
        FlushHeldWake();
        t_locks.held_wake = &sequence_;
        t_locks.depth -= kNoHeldWake;
    }
    void WakeAll() noexcept { FutexWake(&sequence_, INT32_MAX); }

  private:
    std::atomic_ref<int32_t> Sequence() noexcept { return std::atomic_ref<int32_t>(sequence_); }

    // Wraps around; only ever compared for equality.
    alignas(std::atomic_ref<int32_t>::required_alignment) int32_t sequence_ = 0;
    int32_t waiters_ = 0;
    int32_t signalled_ = 0;  // waiters signalled but not yet back
};

}  // namespace hvx::internal
