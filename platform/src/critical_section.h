// The calling thread's id and the uncontended paths of a critical section, inline for the
// layer's own locks (the attribute stores lock one per call). The rest is out of line in
// kernel_critsec.cpp.
#pragma once

#include <atomic>

#include "futex.h"
#include "hvx/kernel.h"

namespace hvx::internal {

// No thread's kernel id (Linux ids stay below 2^22), and never a section's owner.
inline constexpr DWORD kUnknownThreadId = 0xFFFFFFFF;

// The calling thread's kernel id, cached per thread (and forgotten in a forked child);
// kUnknownThreadId until the thread first asks. Initial-exec: the layer is always loaded with the
// program (a module that LoadLibraryW opens finds it already there), so the id is one
// load off the thread pointer instead of a __tls_get_addr call, twice per critical
// section pair. Only the layer itself may define such a variable, never a loaded module.
extern constinit thread_local DWORD t_thread_id [[gnu::tls_model("initial-exec")]];

// Asks the kernel for the calling thread's id and caches it.
DWORD FetchThreadId() noexcept;

inline DWORD CurrentThreadId() noexcept {
    const DWORD id = t_thread_id;
    return id != kUnknownThreadId ? id : FetchThreadId();
}

// Spins when no count is given: a short spin saves a sleep when the owner is about to
// leave, as it usually is on the frame path.
inline constexpr DWORD kDefaultSpinCount = 64;

inline std::atomic_ref<DWORD> Owner(LPCRITICAL_SECTION section) noexcept {
    return std::atomic_ref<DWORD>(section->OwningThreadId);
}

void InitializeSection(LPCRITICAL_SECTION section, DWORD spin_count) noexcept;
// Spins for the section's count, then sleeps until the lock is handed over.
void AcquireContended(LPCRITICAL_SECTION section) noexcept;

inline bool TryAcquire(LPCRITICAL_SECTION section) noexcept {
    return TryLockWord(&section->LockWord);
}

// The rest of EnterSection: the calling thread may not know its id yet, may own the
// section already, or another thread holds it.
void EnterSectionSlow(LPCRITICAL_SECTION section) noexcept;

// The uncontended first entry is the fast path: an owner re-entering fails the
// compare-and-swap and finds itself the owner out of line.
inline void EnterSection(LPCRITICAL_SECTION section) noexcept {
    const DWORD me = t_thread_id;
    if (me != kUnknownThreadId && TryAcquire(section)) [[likely]] {
        Owner(section).store(me, std::memory_order_relaxed);
        section->RecursionCount = 1;
        ++t_sections_held;
        return;
    }
    EnterSectionSlow(section);
}

// False, with nothing changed, when the calling thread does not own the section.
inline bool LeaveSection(LPCRITICAL_SECTION section) noexcept {
    // A thread that has not cached its id yet has entered no section: kUnknownThreadId
    // owns none, so there is nothing to ask the kernel for.
    if (Owner(section).load(std::memory_order_relaxed) != t_thread_id) {
        return false;
    }
    if (--section->RecursionCount > 0) {
        return true;
    }
    Owner(section).store(0, std::memory_order_relaxed);
    UnlockWord(&section->LockWord);
    if (--t_sections_held == 0) {
        FlushHeldWake();  // after the unlock: the woken thread may want this section
    }
    return true;
}

}  // namespace hvx::internal
