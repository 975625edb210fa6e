// The layer's own check for an armed fault plan, inline for creation sites on the frame
// path: one load, and no call, when nothing is armed.
#pragma once

#include <atomic>

#include "hvx/fault.h"

namespace hvx::internal {

extern constinit std::atomic<bool> g_fault_armed;

inline bool ShouldInjectFaultInline(FaultKind kind) noexcept {
    return g_fault_armed.load(std::memory_order_acquire) && ShouldInjectFault(kind);
}

}  // namespace hvx::internal
