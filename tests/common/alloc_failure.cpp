#include "alloc_failure.h"

#include <cstdlib>
#include <new>

namespace {

// The armed failure of this thread: the nth allocation since arming fails (0: disarmed),
// and every later one when persistent.
thread_local uint64_t t_nth = 0;
thread_local bool t_persistent = false;
thread_local uint64_t t_seen = 0;
thread_local bool t_fired = false;

void* Allocate(std::size_t size) noexcept {
    if (t_nth != 0) {
        ++t_seen;
        if (t_seen == t_nth || (t_persistent && t_seen > t_nth)) {
            t_fired = true;
            return nullptr;
        }
    }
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

void FailAllocation(uint64_t nth, bool persistent) {
    t_fired = false;
    t_seen = 0;
    t_persistent = persistent;
    t_nth = nth;
}

bool StopFailingAllocations() {
    t_nth = 0;
    const bool fired = t_fired;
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
