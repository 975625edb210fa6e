// Fault injection: makes the layer's allocations and object creations fail on demand,
// so that tests can walk every out-of-memory path for real (fail the 1st, the 2nd, ...
// call until the operation under test succeeds).
//
// Every site in the layer that allocates or creates an object asks ShouldInjectFault()
// first and, when told to, fails exactly as a real allocation failure would
// (E_OUTOFMEMORY, a null handle with ERROR_NOT_ENOUGH_MEMORY, ...), leaving nothing behind.
#pragma once

#include <cstdint>

#include "hvx/wintypes.h"

namespace hvx {

enum class FaultKind : uint32_t {
    kAllocation = 1u << 0,      // CoTaskMemAlloc and the layer's own buffers
    kObjectCreation = 1u << 1,  // COM objects and kernel objects the layer hands out
    kAny = kAllocation | kObjectCreation,
};

struct FaultPlan {
    FaultKind kind = FaultKind::kAny;
    // The n-th matching call after arming fails (1 = the very next one).
    uint64_t nth = 1;
    // Keep failing every matching call after the n-th (a persistent out-of-memory state).
    bool persistent = false;
    // Count only calls made on the arming thread (other threads, such as a work queue,
    // then neither consume the count nor fail).
    bool this_thread_only = false;
};

// Arms one plan, replacing any earlier one, and resets the counters.
HVX_API void ArmFault(const FaultPlan& plan) noexcept;
// Disarms; later calls succeed.
HVX_API void DisarmFault() noexcept;
// Matching calls seen since arming.
HVX_API uint64_t FaultCallsSeen() noexcept;
// Whether the armed plan has made at least one call fail.
HVX_API bool FaultFired() noexcept;

// Asked by every allocation and creation site of the layer. Cheap when nothing is armed.
HVX_API bool ShouldInjectFault(FaultKind kind) noexcept;

// Arms a plan for the lifetime of the scope.
class ScopedFault {
public:
    explicit ScopedFault(const FaultPlan& plan) noexcept { ArmFault(plan); }
    ~ScopedFault() { DisarmFault(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace hvx
