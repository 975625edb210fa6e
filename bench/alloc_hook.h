// alloc_counter.cpp replaces the C library's allocator entry points of the program that
// links it, counting every call; sanitizer builds keep their own allocator and count
// nothing. Free of Google Benchmark, so that tests can count with it too.
#pragma once

#include <cstdint>

namespace hvx::bench {

// Whether this build counts allocations at all.
bool CountsAllocations() noexcept;
// Allocations made in the process so far.
uint64_t AllocationsSoFar() noexcept;

}  // namespace hvx::bench
