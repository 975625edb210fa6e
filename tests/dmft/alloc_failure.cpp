/*
 * Replaces the global operator new and delete with versions built on malloc and free, so a chosen
 * allocation can be made to fail. Each form of new goes through Allocate, which consults a
 * per-thread countdown; arming, failing and disarming therefore concern the calling thread alone.
 */
#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations of this thread still to go before the failing one; -1 when disarmed.
thread_local int64_t t_countdown = -1;
thread_local bool t_fired = false;

void* Allocate(std::size_t size) noexcept {
    if (t_countdown >= 0) {
        if (t_countdown == 0) {
            // Disarming here makes the failure happen once: the next allocation succeeds.
            t_countdown = -1;
            t_fired = true;
            return nullptr;
        }
        --t_countdown;
    }
    // malloc(0) may return null, which callers would take for exhausted memory.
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

namespace dmft_test {

void FailAllocation(uint64_t nth) {
    t_fired = false;
    // With nth = 2, two allocations pass (2, 1, 0) and the third fails.
    t_countdown = static_cast<int64_t>(nth);
}

bool StopFailingAllocations() {
    t_countdown = -1;
    const bool fired = t_fired;
    // A second call in a row returns false.
    t_fired = false;
    return fired;
}

}  // namespace dmft_test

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
