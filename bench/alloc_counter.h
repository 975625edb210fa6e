// Heap allocations per benchmark iteration, counted by the hook of alloc_hook.h.
#pragma once

#include <benchmark/benchmark.h>

#include "alloc_hook.h"

namespace hvx::bench {

// Reports, under `name`, the allocations per iteration of the loop that runs between
// construction and destruction.
class AllocationCounter {
  public:
    AllocationCounter(benchmark::State& state, const char* name)
        : state_(state), name_(name), start_(AllocationsSoFar()) {}
    ~AllocationCounter() {
        if (CountsAllocations()) {
            const auto made = static_cast<double>(AllocationsSoFar() - start_);
            state_.counters[name_] = benchmark::Counter(made, benchmark::Counter::kAvgIterations);
        }
    }
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

  private:
    benchmark::State& state_;
    const char* name_;
    const uint64_t start_;
};

}  // namespace hvx::bench
