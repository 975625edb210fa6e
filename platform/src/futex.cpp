// The out-of-line parts of the futex locks and waits (futex.h).
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace hvx::internal {

void FutexWait(const void* word, int32_t expected) noexcept {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(const void* word, int32_t count) noexcept {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void LockWordContended(int32_t* address, uint32_t spins) noexcept {
    std::atomic_ref<int32_t> word(*address);
    for (uint32_t i = 0; i < spins; ++i) {
        if (word.load(std::memory_order_relaxed) == kLockFree && TryLockWord(address)) {
            return;
        }
        CpuRelax();
    }
    while (word.exchange(kLockHeldWithSleepers, std::memory_order_acquire) != kLockFree) {
        FutexWait(address, kLockHeldWithSleepers);
    }
}

}  // namespace hvx::internal
