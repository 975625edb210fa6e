// Reading a value that other threads change with Interlocked operations: the module's one
// way to do it.
//
// InterlockedCompareExchange(value, 0, 0) also reads atomically, but it is a locked write to
// the value's cache line on every read, and the frame path reads four such values per frame.
// A load with acquire order costs a plain move on x86 and still orders what follows it after
// the read, which is all a reader of a state, a flag or a counter needs. It is the same load
// on both builds: the Linux layer's Interlocked operations are compiler atomics on the same
// aligned LONG, and the Windows ones are locked instructions, whose results an aligned load
// always sees whole.
#pragma once

#include <windows.h>

#include <atomic>

// The value, as the Interlocked writes of other threads left it.
inline LONG InterlockedRead(LONG* value) noexcept {
    return std::atomic_ref<LONG>(*value).load(std::memory_order_acquire);
}
