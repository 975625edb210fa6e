// The calling thread's id and the uncontended paths of a critical section, inline for the
// layer's own locks (the attribute stores lock one per call). The rest is out of line in
// kernel/critsec.cpp.
#pragma once

#include <atomic>

#include "hvx/kernel.h"
#include "kernel/futex.h"

namespace hvx::internal {

// No thread's kernel id (Linux ids stay below 2^22), and never a section's owner.
inline constexpr DWORD kUnknownThreadId = 0xFFFFFFFF;

// The calling thread's kernel id is cached in t_locks.thread_id (kernel/futex.h), forgotten in a
// forked child; kUnknownThreadId until the thread first asks. Initial-exec: the layer is
// always loaded with the program (a module that LoadLibraryW opens finds it already
// there), so the id is one load off the thread pointer instead of a __tls_get_addr call.
static_assert(sizeof(DWORD) == sizeof(ThreadLocks::thread_id));

// Asks the kernel for the calling thread's id and caches it.
DWORD FetchThreadId() noexcept;

inline DWORD CurrentThreadId() noexcept {
    const DWORD id = t_locks.thread_id;
    return id != kUnknownThreadId ? id : FetchThreadId();
}

// Spins when no count is given: a spin saves a sleep when the owner is about to leave, as
// it usually is on the frame path, and going to sleep costs a process-wide barrier where
// sections are left with a plain store (kernel/futex.h). Of the order of the spin count Windows'
// own heap uses (about 4,000).
inline constexpr DWORD kDefaultSpinCount = 2000;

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
    const DWORD me = t_locks.thread_id;
    if (me != kUnknownThreadId && TryAcquire(section)) [[likely]] {
        Owner(section).store(me, std::memory_order_relaxed);
        section->RecursionCount = 1;
        ++t_locks.depth;
        return;
    }
    EnterSectionSlow(section);
}

// The rest of LeaveSection: a recursive entry, or a caller that does not own the section.
[[gnu::noinline]] bool LeaveSectionSlow(LPCRITICAL_SECTION section) noexcept;

// The wakes that leaving a section may owe, after its word was freed: a sleeper on the
// section, and the thread's held-back wake when it holds no section any more (the woken
// thread may want this very section, so not before).
[[gnu::noinline]] void LeaveWakes(int32_t* word, bool sleeper) noexcept;

// Frees a section its thread entered once: what LeaveSection does last.
inline void ReleaseSection(LPCRITICAL_SECTION section) noexcept {
    section->RecursionCount = 0;
    Owner(section).store(0, std::memory_order_relaxed);
    const bool sleeper = UnlockWordQuietly(&section->LockWord);
    if (--t_locks.depth == 0 || sleeper) [[unlikely]] {
        LeaveWakes(&section->LockWord, sleeper);
    }
}

// False, with nothing changed, when the calling thread does not own the section. The
// last leave of a single entry is the fast path; the rest is out of line.
inline bool LeaveSection(LPCRITICAL_SECTION section) noexcept {
    // A thread that has not cached its id yet has entered no section: kUnknownThreadId
    // owns none, so there is nothing to ask the kernel for.
    if (Owner(section).load(std::memory_order_relaxed) != t_locks.thread_id ||
        section->RecursionCount != 1) [[unlikely]] {
        return LeaveSectionSlow(section);
    }
    ReleaseSection(section);
    return true;
}

}  // namespace hvx::internal
