/*
 * Replaces the global operator new and delete so that a test can make a chosen allocation fail.
 * FailAllocation arms the failure, the new operators go through Allocate, which counts and gives
 * null when the turn comes, and StopFailingAllocations disarms it and tells whether it fired.
 * While a thread has its own failure armed, its allocations leave the shared count alone.
 */
#include "alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The armed failure of this thread: the nth allocation since arming fails (0: disarmed),
// and every later one when persistent.
thread_local uint64_t t_nth = 0;
thread_local bool t_persistent = false;
thread_local uint64_t t_seen = 0;
thread_local bool t_fired = false;

// The armed failure counted on every thread: one count that all threads' allocations take.
std::atomic<uint64_t> g_nth{0};
std::atomic<bool> g_persistent{false};
std::atomic<uint64_t> g_seen{0};
std::atomic<bool> g_fired{false};

bool FailForAllThreads() noexcept {
    const uint64_t nth = g_nth.load(std::memory_order_acquire);
    if (nth == 0) {
        return false;
    }
    // Each allocation draws its own number, so just one can equal nth. With nth 3 the third fails;
    // if persistent, the fourth and later fail too.
    const uint64_t seen = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (seen == nth || (seen > nth && g_persistent.load(std::memory_order_relaxed))) {
        g_fired.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void* Allocate(std::size_t size) noexcept {
    if (t_nth != 0) {
        ++t_seen;
        if (t_seen == t_nth || (t_persistent && t_seen > t_nth)) {
            t_fired = true;
            return nullptr;
        }
    } else if (g_nth.load(std::memory_order_relaxed) != 0 && FailForAllThreads()) [[unlikely]] {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    return std::malloc(size != 0 ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

namespace hvx_test {

void FailAllocation(uint64_t nth, bool persistent, bool this_thread_only) {
    StopFailingAllocations();
    if (!this_thread_only) {
        g_seen.store(0, std::memory_order_relaxed);
        g_persistent.store(persistent, std::memory_order_relaxed);
        // Stored last, with release: a thread whose acquire load sees this nth also sees the reset
        // count and the persistent flag.
        g_nth.store(nth, std::memory_order_release);
        return;
    }
    t_seen = 0;
    t_persistent = persistent;
    t_nth = nth;
}

bool StopFailingAllocations() {
    t_nth = 0;
    g_nth.store(0, std::memory_order_release);
    const bool fired = t_fired || g_fired.exchange(false, std::memory_order_relaxed);
    t_fired = false;
    return fired;
}

}  // namespace hvx_test

void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
