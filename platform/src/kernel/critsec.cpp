// Critical sections: a futex lock with owner and recursion count, all inside the struct
// the caller embeds. The uncontended path is one compare-and-swap to enter and a plain
// store to leave (inline in kernel/critsec.h; see kernel/futex.h); the kernel is entered only
// when a thread has to sleep or be woken.
#include <atomic>

#include "hvx/kernel.h"
#include "kernel/critsec.h"

namespace hvx::internal {
namespace {

std::atomic_ref<DWORD> Spins(LPCRITICAL_SECTION section) {
    return std::atomic_ref<DWORD>(section->SpinCount);
}

}  // namespace

void AcquireContended(LPCRITICAL_SECTION section) noexcept {
    LockWordContended(&section->LockWord, Spins(section).load(std::memory_order_relaxed));
}

void EnterSectionSlow(LPCRITICAL_SECTION section) noexcept {
    const DWORD me = CurrentThreadId();
    if (Owner(section).load(std::memory_order_relaxed) == me) {
        ++section->RecursionCount;
        return;
    }
    if (!TryAcquire(section)) {
        AcquireContended(section);
    }
    Owner(section).store(me, std::memory_order_relaxed);
    section->RecursionCount = 1;
    ++t_locks.depth;
}

bool LeaveSectionSlow(LPCRITICAL_SECTION section) noexcept {
    if (Owner(section).load(std::memory_order_relaxed) != t_locks.thread_id) {
        return false;
    }
    if (--section->RecursionCount <= 0) {
        ReleaseSection(section);
    }
    return true;
}

void LeaveWakes(int32_t* word, bool sleeper) noexcept {
    if (sleeper) {
        FutexWake(word, 1);
    }
    if (t_locks.depth == 0) {
        ReleaseHeldWake();
    }
}

void InitializeSection(LPCRITICAL_SECTION section, DWORD spin_count) noexcept {
    section->LockWord = kLockFree;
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
    ++t_locks.depth;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    LeaveSection(section);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    // Deleting a section its thread still holds is a fault of the caller's, but the thread
    // holds one section fewer all the same.
    if (section->RecursionCount > 0 &&
        Owner(section).load(std::memory_order_relaxed) == t_locks.thread_id &&
        --t_locks.depth == 0) {
        ReleaseHeldWake();
    }
    InitializeSection(section, 0);
}
