// Platform start-up and shut-down, the clock and the live-object count.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/locks.h"
#include "hvx/media.h"
#include "media/object.h"
#include "media/workqueue.h"
#include "mfapi.h"

namespace hvx::media {

constinit thread_local LiveCount* t_live_count [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

internal::Mutex g_startup_mutex;
int g_startup_count GUARDED_BY(g_startup_mutex) = 0;

// Every thread's live-object count: the slots, what exited threads left, and the counts
// of threads that have no slot (none could be made, or the thread is exiting). Never
// destroyed: objects may be counted by other static destructors.
class LiveCounts {
  public:
    static LiveCounts& Get() noexcept {
        // In static storage, not the heap: the first count must not fail for want of it.
        alignas(LiveCounts) static unsigned char storage[sizeof(LiveCounts)];
        static LiveCounts* counts = new (storage) LiveCounts;
        return *counts;
    }

    void Adjust(int64_t delta) noexcept {
        if (!t_live_exited) {
            internal::LockGuard lock(mutex_);
            if (LiveCount* slot = TakeSlotLocked()) {
                // Counted when the thread exits (the key's value must not be null for that).
                if (pthread_setspecific(exit_key_, slot) == 0) {
                    slot->count.store(delta, std::memory_order_relaxed);
                    t_live_count = slot;
                    return;
                }
                slot->in_use = false;
            }
        }
        shared_.fetch_add(delta, std::memory_order_relaxed);
    }

    int64_t Sum() noexcept {
        internal::LockGuard lock(mutex_);
        int64_t sum = shared_.load(std::memory_order_relaxed);
        for (LiveCount* slot = slots_; slot != nullptr; slot = slot->next) {
            sum += slot->count.load(std::memory_order_relaxed);
        }
        return sum;
    }

  private:
    LiveCounts() noexcept { pthread_key_create(&exit_key_, &ThreadExited); }

    // A free slot (of an exited thread) or a new one; null when none can be made.
    LiveCount* TakeSlotLocked() noexcept REQUIRES(mutex_) {
        LiveCount* slot = slots_;
        while (slot != nullptr && slot->in_use) {
            slot = slot->next;
        }
        if (slot == nullptr) {
            slot = new (std::nothrow) LiveCount;
            if (slot == nullptr) {
                return nullptr;
            }
            slot->next = std::exchange(slots_, slot);
        }
        slot->in_use = true;
        return slot;
    }

    // The thread's count stays in the sum; its slot goes to the next new thread.
    static void ThreadExited(void* value) noexcept {
        auto* slot = static_cast<LiveCount*>(value);
        LiveCounts& counts = Get();
        internal::LockGuard lock(counts.mutex_);
        counts.shared_.fetch_add(slot->count.exchange(0, std::memory_order_relaxed),
                                 std::memory_order_relaxed);
        slot->in_use = false;
        t_live_count = nullptr;
        t_live_exited = true;  // what it counts from now on goes to the shared count
    }

    static constinit thread_local bool t_live_exited;

    // Also guards the slots' in_use.
    internal::Mutex mutex_;
    pthread_key_t exit_key_{};
    LiveCount* slots_ GUARDED_BY(mutex_) = nullptr;
    std::atomic<int64_t> shared_{0};
};

constinit thread_local bool LiveCounts::t_live_exited = false;

}  // namespace

void AdjustLiveCountSlow(int64_t delta) noexcept {
    LiveCounts::Get().Adjust(delta);
}

}  // namespace hvx::media

namespace hvx {

int64_t MediaObjectsAlive() noexcept {
    return media::LiveCounts::Get().Sum();
}

int MediaWorkQueueThreads() noexcept {
    return media::WorkQueueThreadCount();
}

}  // namespace hvx

extern "C" HVX_API HRESULT MFStartup(ULONG Version, DWORD dwFlags) {
    const ULONG sdk = Version >> 16;
    const ULONG api = Version & 0xFFFF;
    if (sdk == 0 || sdk > MF_SDK_VERSION || api != MF_API_VERSION) {
        return MF_E_BAD_STARTUP_VERSION;
    }
    hvx::internal::LockGuard guard(hvx::media::g_startup_mutex);
    ++hvx::media::g_startup_count;
    return S_OK;
}

extern "C" HVX_API HRESULT MFShutdown() {
    {
        hvx::internal::LockGuard guard(hvx::media::g_startup_mutex);
        if (hvx::media::g_startup_count > 0) {
            --hvx::media::g_startup_count;
        }
        if (hvx::media::g_startup_count > 0) {
            return S_OK;
        }
    }
    hvx::media::StopWorkQueue();
    return S_OK;
}

extern "C" HVX_API MFTIME MFGetSystemTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<MFTIME>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}
