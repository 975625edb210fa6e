/*
 * Counts heap allocations by standing in for the C library's malloc family, so that a caller can
 * subtract two readings of one process-wide counter. Each allocating wrapper adds one and forwards
 * to a __libc_ entry point, which keeps it from calling itself. Frees pass through uncounted, so
 * the total is of calls made, not of live blocks. Sanitizer builds compile the wrappers out and
 * the total stays at zero.
 */
#include "alloc_hook.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HVX_BENCH_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HVX_BENCH_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef HVX_BENCH_COUNTS_ALLOCATIONS
#define HVX_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

#if HVX_BENCH_COUNTS_ALLOCATIONS
static void CountAllocation() {
    // Relaxed order is enough, since only the sum matters; the atomic add keeps concurrent threads
    // from losing counts.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) {
    CountAllocation();
    *p = __libc_memalign(alignment, size);
    // The failure is handed back as the return value, as posix_memalign's contract has it, not
    // through errno.
    return *p != nullptr ? 0 : ENOMEM;
}
void free(void* p) {
    __libc_free(p);
}
}
#endif

namespace hvx::bench {

bool CountsAllocations() noexcept {
    return HVX_BENCH_COUNTS_ALLOCATIONS != 0;
}
uint64_t AllocationsSoFar() noexcept {
    return g_allocations.load(std::memory_order_relaxed);
}

}  // namespace hvx::bench
