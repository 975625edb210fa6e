// Failing the C++ heap on purpose: this test executable replaces the global operator new,
// so that a test can make the n-th allocation of the calling thread fail, as it would when
// memory runs out, and walk the module's container-growth and object-allocation paths.
#pragma once

#include <cstdint>

namespace dmft_test {

// Makes the `nth` allocation of this thread from now (0: the very next one) fail once.
void FailAllocation(uint64_t nth);
// Disarms; returns whether an allocation was failed since FailAllocation.
bool StopFailingAllocations();

// Arms for the lifetime of a scope.
class ScopedAllocationFailure {
  public:
    explicit ScopedAllocationFailure(uint64_t nth) { FailAllocation(nth); }
    ~ScopedAllocationFailure() { StopFailingAllocations(); }
    bool Fired() { return fired_ = fired_ || StopFailingAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

  private:
    bool fired_ = false;
};

}  // namespace dmft_test
