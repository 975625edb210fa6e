// Heap allocations per benchmark iteration. alloc_counter.cpp replaces the C library's
// allocator entry points of the benchmark binary that links it, counting every call;
// sanitizer builds keep their own allocator and report no count.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace hvx::bench {

// Whether this build counts allocations at all.
bool CountsAllocations() noexcept;
// Allocations made in the process so far.
uint64_t AllocationsSoFar() noexcept;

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
