// Platform start-up and shut-down, the clock and the live-object count.
#include <time.h>

#include <atomic>
#include <mutex>

#include "hvx/media.h"
#include "media_object.h"
#include "mfapi.h"
#include "workqueue.h"

namespace hvx::media {

// Counts start-ups so that the work queue stops only when the count is back at zero, and supplies
// the system clock and the live-object count.
constinit std::atomic<int64_t> g_live_objects{0};

namespace {

std::mutex g_startup_mutex;
int g_startup_count = 0;

}  // namespace

}  // namespace hvx::media

namespace hvx {

int64_t MediaObjectsAlive() noexcept {
    return media::g_live_objects.load(std::memory_order_relaxed);
}

int MediaWorkQueueThreads() noexcept {
    return media::WorkQueueThreadCount();
}

}  // namespace hvx

extern "C" HVX_API HRESULT MFStartup(ULONG Version, DWORD dwFlags) {
    const ULONG sdk = Version >> 16;
    const ULONG api = Version & 0xFFFF;
    // 0x00020070 splits into sdk 2 and api 0x70; older nonzero sdk values pass, the api must match
    // exactly.
    if (sdk == 0 || sdk > MF_SDK_VERSION || api != MF_API_VERSION) {
        return MF_E_BAD_STARTUP_VERSION;
    }
    std::lock_guard<std::mutex> guard(hvx::media::g_startup_mutex);
    ++hvx::media::g_startup_count;
    return S_OK;
}

extern "C" HVX_API HRESULT MFShutdown() {
    {
        std::lock_guard<std::mutex> guard(hvx::media::g_startup_mutex);
        if (hvx::media::g_startup_count > 0) {
            --hvx::media::g_startup_count;
        }
        if (hvx::media::g_startup_count > 0) {
            return S_OK;
        }
    }
    // Runs after the mutex is released: stopping waits for callbacks, and one that calls MFStartup
    // would otherwise deadlock.
    hvx::media::StopWorkQueue();
    return S_OK;
}

extern "C" HVX_API MFTIME MFGetSystemTime() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // In 100 ns units: 2 s and 500 ns give 20,000,005.
    return static_cast<MFTIME>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}
