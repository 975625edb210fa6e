// Reading a value that other threads change with Interlocked operations.
#pragma once

#include <windows.h>

#include <atomic>

// The value, as the last Interlocked write left it: a plain load with acquire order, where
// InterlockedCompareExchange(value, 0, 0) is a locked write on every read (four per frame).
inline LONG InterlockedRead(LONG* value) noexcept {
    return std::atomic_ref<LONG>(*value).load(std::memory_order_acquire);
}
