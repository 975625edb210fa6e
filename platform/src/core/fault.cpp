/*
 * Decides whether a call should fail on purpose, following one process-wide plan. ArmFault stores
 * the plan, the arming thread and fresh counters under g_mutex, then raises an atomic flag.
 * ShouldInjectFault reads that flag without the lock and takes the mutex only when it is set, to
 * match and count the call. The counters outlive DisarmFault, so results can be read afterwards,
 * until the next ArmFault resets them.
 */
#include "hvx/fault.h"

#include <atomic>
#include <thread>

#include "core/fault.h"
#include "core/locks.h"

namespace hvx {

constinit std::atomic<bool> internal::g_fault_armed{false};

namespace {

internal::Mutex g_mutex;
FaultPlan g_plan GUARDED_BY(g_mutex);
std::thread::id g_owner GUARDED_BY(g_mutex);
uint64_t g_seen GUARDED_BY(g_mutex) = 0;
bool g_fired GUARDED_BY(g_mutex) = false;

}  // namespace

void ArmFault(const FaultPlan& plan) noexcept {
    internal::LockGuard lock(g_mutex);
    g_plan = plan;
    g_owner = std::this_thread::get_id();
    g_seen = 0;
    g_fired = false;
    internal::g_fault_armed.store(true, std::memory_order_release);
}

void DisarmFault() noexcept {
    internal::LockGuard lock(g_mutex);
    internal::g_fault_armed.store(false, std::memory_order_release);
}

uint64_t FaultCallsSeen() noexcept {
    internal::LockGuard lock(g_mutex);
    return g_seen;
}

bool FaultFired() noexcept {
    internal::LockGuard lock(g_mutex);
    return g_fired;
}

namespace {

// ShouldInjectFault once a plan is armed.
[[gnu::noinline]] bool ShouldInjectArmed(FaultKind kind) noexcept {
    internal::LockGuard lock(g_mutex);
    // Checked again under the lock, as DisarmFault may have run since the caller's unlocked load.
    if (!internal::g_fault_armed.load(std::memory_order_relaxed)) {
        return false;
    }
    if ((static_cast<uint32_t>(g_plan.kind) & static_cast<uint32_t>(kind)) == 0) {
        return false;
    }
    if (g_plan.this_thread_only && std::this_thread::get_id() != g_owner) {
        return false;
    }
    ++g_seen;
    // With nth = 3, matching calls 1 and 2 pass and call 3 fails; call 4 and later fail only when
    // persistent.
    const bool fail = g_seen == g_plan.nth || (g_plan.persistent && g_seen > g_plan.nth);
    g_fired = g_fired || fail;
    return fail;
}

}  // namespace

bool ShouldInjectFault(FaultKind kind) noexcept {
    // Asked by every creation on the frame path: one load when nothing is armed.
    if (!internal::g_fault_armed.load(std::memory_order_acquire)) [[likely]] {
        return false;
    }
    return ShouldInjectArmed(kind);
}

}  // namespace hvx
