// Failing the C++ heap on purpose: a test executable that links this replaces the global
// operator new, so that a test can make the n-th allocation of the calling thread (or of all
// threads together) fail, as it would when memory runs out, and walk the module's
// container-growth and object-allocation paths.
#pragma once

#include <cstdint>
#include <functional>

#include "fault_loop.h"

namespace hvx_test {

// Makes the `nth` allocation of this thread from now (1: the very next one) fail, and
// every later one too when `persistent`. Counted as the platform layer's fault plans count:
// with `this_thread_only` false, the allocations of every thread take one count (a thread
// with a failure of its own armed counts only that one).
void FailAllocation(uint64_t nth, bool persistent = false, bool this_thread_only = true);
// Disarms (this thread's failure and the one of all threads); returns whether an allocation
// was failed since FailAllocation.
bool StopFailingAllocations();

// Arms for the lifetime of a scope.
class ScopedAllocationFailure {
  public:
    explicit ScopedAllocationFailure(uint64_t nth, bool persistent = false,
                                     bool this_thread_only = true) {
        FailAllocation(nth, persistent, this_thread_only);
    }
    ~ScopedAllocationFailure() { StopFailingAllocations(); }
    bool Fired() { return fired_ = fired_ || StopFailingAllocations(); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

  private:
    bool fired_ = false;
};

// The C++ heap for fault loops: by default of the thread that runs the operation only, else
// of every thread (the work queue's, the camera's, ...) while the operation runs.
class HeapFaults final : public FaultInjector {
  public:
    explicit HeapFaults(bool this_thread_only = true) : this_thread_only_(this_thread_only) {}

    bool RunArmed(uint64_t nth, bool persistent,
                  const std::function<void()>& operation) const override {
        ScopedAllocationFailure failure(nth, persistent, this_thread_only_);
        operation();
        return failure.Fired();
    }

  private:
    bool this_thread_only_;
};

}  // namespace hvx_test
