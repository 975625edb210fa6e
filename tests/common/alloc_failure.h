// Failing the C++ heap on purpose: a test executable that links this replaces the global
// operator new, so that a test can make the n-th allocation of the calling thread fail, as
// it would when memory runs out, and walk the module's container-growth and
// object-allocation paths.
#pragma once

#include <cstdint>
#include <functional>

#include "fault_loop.h"

namespace hvx_test {

// Makes the `nth` allocation of this thread from now (1: the very next one) fail, and
// every later one too when `persistent`. Counted as the platform layer's fault plans count.
void FailAllocation(uint64_t nth, bool persistent = false);
// Disarms; returns whether an allocation was failed since FailAllocation.
bool StopFailingAllocations();

// Arms for the lifetime of a scope.
class ScopedAllocationFailure {
  public:
    explicit ScopedAllocationFailure(uint64_t nth, bool persistent = false) {
        FailAllocation(nth, persistent);
    }
    ~ScopedAllocationFailure() { StopFailingAllocations(); }
    bool Fired() { return fired_ = fired_ || StopFailingAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

  private:
    bool fired_ = false;
};

// The C++ heap of the thread that runs the operation, for fault loops.
class HeapFaults final : public FaultInjector {
  public:
    bool RunArmed(uint64_t nth, bool persistent,
                  const std::function<void()>& operation) const override {
        ScopedAllocationFailure failure(nth, persistent);
        operation();
        return failure.Fired();
    }
};

}  // namespace hvx_test
