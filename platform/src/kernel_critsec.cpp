// Critical sections: a futex lock with owner and recursion count, all inside the struct
// the caller embeds. The uncontended path is one compare-and-swap to enter and one
// exchange to leave; the kernel is entered only when a thread has to sleep or be woken.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "hvx/kernel.h"
#include "kernel_internal.h"

namespace hvx::internal {
namespace {

constexpr LONG kFree = 0;
constexpr LONG kOwned = 1;
constexpr LONG kOwnedWithSleepers = 2;

// Spins when InitializeCriticalSection gives no count: a short spin saves a sleep when
// the owner is about to leave, as it usually is on the frame path.
constexpr DWORD kDefaultSpinCount = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::atomic_ref<LONG> LockWord(LPCRITICAL_SECTION section) {
    return std::atomic_ref<LONG>(section->LockWord);
}
std::atomic_ref<DWORD> Owner(LPCRITICAL_SECTION section) {
    return std::atomic_ref<DWORD>(section->OwningThreadId);
}
std::atomic_ref<DWORD> Spins(LPCRITICAL_SECTION section) {
    return std::atomic_ref<DWORD>(section->SpinCount);
}

void FutexWait(LONG* word, LONG expected) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

[[gnu::noinline]] void FutexWakeOne(LONG* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool TryAcquire(std::atomic_ref<LONG> word) {
    LONG expected = kFree;
    return word.compare_exchange_strong(expected, kOwned, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

// Spins for the section's count, then sleeps until the lock is handed over. A thread that
// has slept marks the word as having sleepers, so the leaving owner knows to wake one.
// Out of line (as is the wake), so that the uncontended paths stay short.
[[gnu::noinline]] void AcquireContended(LPCRITICAL_SECTION section) {
    std::atomic_ref<LONG> word = LockWord(section);
    const DWORD spins = Spins(section).load(std::memory_order_relaxed);
    for (DWORD i = 0; i < spins; ++i) {
        if (word.load(std::memory_order_relaxed) == kFree && TryAcquire(word)) {
            return;
        }
        CpuRelax();
    }
    while (word.exchange(kOwnedWithSleepers, std::memory_order_acquire) != kFree) {
        FutexWait(&section->LockWord, kOwnedWithSleepers);
    }
}

void Initialize(LPCRITICAL_SECTION section, DWORD spin_count) {
    section->LockWord = kFree;
    section->RecursionCount = 0;
    section->OwningThreadId = 0;
    section->SpinCount = spin_count;
    section->Reserved[0] = nullptr;
    section->Reserved[1] = nullptr;
}

}  // namespace
}  // namespace hvx::internal

using namespace hvx::internal;

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    Initialize(section, kDefaultSpinCount);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
    Initialize(section, spin_count);
    return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD) {
    Initialize(section, spin_count);
    return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
    return Spins(section).exchange(spin_count, std::memory_order_relaxed);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    const DWORD me = CurrentThreadId();
    if (Owner(section).load(std::memory_order_relaxed) == me) {
        ++section->RecursionCount;
        return;
    }
    if (!TryAcquire(LockWord(section))) {
        AcquireContended(section);
    }
    Owner(section).store(me, std::memory_order_relaxed);
    section->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    const DWORD me = CurrentThreadId();
    if (Owner(section).load(std::memory_order_relaxed) == me) {
        ++section->RecursionCount;
        return TRUE;
    }
    if (!TryAcquire(LockWord(section))) {
        return FALSE;
    }
    Owner(section).store(me, std::memory_order_relaxed);
    section->RecursionCount = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    // A thread that has not cached its id yet has entered no section: nothing to ask the
    // kernel for.
    const DWORD me = t_thread_id;
    if (me == 0 || Owner(section).load(std::memory_order_relaxed) != me) {
        return;
    }
    if (--section->RecursionCount > 0) {
        return;
    }
    Owner(section).store(0, std::memory_order_relaxed);
    if (LockWord(section).exchange(kFree, std::memory_order_release) == kOwnedWithSleepers) {
        FutexWakeOne(&section->LockWord);
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    Initialize(section, 0);
}
