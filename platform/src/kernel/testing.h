// Hooks into the kernel objects for the layer's own tests; nothing else calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hvx/wintypes.h"

namespace hvx::kernel_testing {

// The POSIX shared-memory name (as shm_open takes it) behind the named mutex `name` of
// the calling user; empty when `name` is not a valid name.
HVX_API std::string NamedMutexSharedMemoryName(const wchar_t* name);

// Runs `hook` while a named mutex is being created, after its lock is set up and before
// it is marked ready for other processes; null removes the hook.
HVX_API void SetNamedMutexInitHook(void (*hook)());

// Threads inside a wait on the object of `handle` that it has not satisfied yet (for an
// event: threads blocked on it). Each of them holds its own reference to the object.
HVX_API uint32_t PendingWaits(HANDLE handle);

// SHA-256 of `data` in lowercase hex (the digest that shortens long mutex names).
HVX_API std::string Sha256Hex(std::string_view data);

// The spins the calling thread's next contended lock makes before it sleeps, for a lock
// that asks for `requested` (kernel/futex.h, SpinPolicy).
HVX_API uint32_t ContendedSpins(uint32_t requested);

}  // namespace hvx::kernel_testing
