// Critical sections: a futex lock with owner and recursion count, all inside the struct
// the caller embeds. The uncontended path is one compare-and-swap to enter and one
// exchange to leave (inline in critical_section.h); the kernel is entered only when a
// thread has to sleep or be woken.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "critical_section.h"
#include "hvx/kernel.h"

namespace hvx::internal {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::atomic_ref<DWORD> Spins(LPCRITICAL_SECTION section) {
    return std::atomic_ref<DWORD>(section->SpinCount);
}

void FutexWait(LONG* word, LONG expected) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

}  // namespace

// A thread that has slept marks the word as having sleepers, so the leaving owner knows
// to wake one.
void AcquireContended(LPCRITICAL_SECTION section) noexcept {
    std::atomic_ref<LONG> word = LockWord(section);
    const DWORD spins = Spins(section).load(std::memory_order_relaxed);
    for (DWORD i = 0; i < spins; ++i) {
        if (word.load(std::memory_order_relaxed) == kSectionFree && TryAcquire(section)) {
            return;
        }
        CpuRelax();
    }
    while (word.exchange(kSectionOwnedWithSleepers, std::memory_order_acquire) != kSectionFree) {
        FutexWait(&section->LockWord, kSectionOwnedWithSleepers);
    }
}

void WakeOneSleeper(LPCRITICAL_SECTION section) noexcept {
    syscall(SYS_futex, &section->LockWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void InitializeSection(LPCRITICAL_SECTION section, DWORD spin_count) noexcept {
    section->LockWord = kSectionFree;
    section->RecursionCount = 0;
    section->OwningThreadId = 0;
    section->SpinCount = spin_count;
    section->Reserved[0] = nullptr;
    section->Reserved[1] = nullptr;
}

}  // namespace hvx::internal

using namespace hvx::internal;

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    InitializeSection(section, kDefaultSpinCount);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
    InitializeSection(section, spin_count);
    return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spin_count, DWORD) {
    InitializeSection(section, spin_count);
    return TRUE;
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION section, DWORD spin_count) {
    return Spins(section).exchange(spin_count, std::memory_order_relaxed);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    EnterSection(section);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    const DWORD me = CurrentThreadId();
    if (Owner(section).load(std::memory_order_relaxed) == me) {
        ++section->RecursionCount;
        return TRUE;
    }
    if (!TryAcquire(section)) {
        return FALSE;
    }
    Owner(section).store(me, std::memory_order_relaxed);
    section->RecursionCount = 1;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    LeaveSection(section);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    InitializeSection(section, 0);
}
