// Kernel objects on the frame path: critical sections, events and mutexes, uncontended
// and (critical sections) contended.
#include <benchmark/benchmark.h>

#include <string>

#include "hvx/kernel.h"
#include "hvx/text.h"

namespace {

// Global because the contended benchmark runs its function once per thread, and the threads must
// share one section.
CRITICAL_SECTION g_shared_section;

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

// The outer enter makes this thread the owner before timing starts, so the loop measures only
// re-entry: the depth goes from 1 to 2 and back, and the section is never released inside the
// loop.
void BM_CriticalSectionNestedEnterLeave(benchmark::State& state) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    for (auto _ : state) {
        EnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}
BENCHMARK(BM_CriticalSectionNestedEnterLeave);

// Every thread enters the one section: the contended path.
void BM_CriticalSectionContended(benchmark::State& state) {
    // One thread sets up for all. The library holds every thread at the start of the loop until
    // the others arrive, so none enters before this is done.
    if (state.thread_index() == 0) {
        InitializeCriticalSection(&g_shared_section);
    }
    for (auto _ : state) {
        EnterCriticalSection(&g_shared_section);
        benchmark::ClobberMemory();
        LeaveCriticalSection(&g_shared_section);
    }
    // The threads also meet at the end of the loop, so no thread is still inside when the section
    // is deleted.
    if (state.thread_index() == 0) {
        DeleteCriticalSection(&g_shared_section);
    }
}
// Wall time is used because a thread blocked on the section uses no CPU time; one thread gives the
// uncontended baseline.
BENCHMARK(BM_CriticalSectionContended)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_AutoResetEventSetWait(benchmark::State& state) {
    // Auto-reset and initially unset: each wait consumes the set before it, so the wait returns at
    // once and the next iteration starts from an unset event.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (auto _ : state) {
        SetEvent(event);
        benchmark::DoNotOptimize(WaitForSingleObject(event, INFINITE));
    }
    CloseHandle(event);
}
BENCHMARK(BM_AutoResetEventSetWait);

void BM_EventCreateClose(benchmark::State& state) {
    for (auto _ : state) {
        CloseHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
}
BENCHMARK(BM_EventCreateClose);

void BM_MutexWaitRelease(benchmark::State& state) {
    const bool named = state.range(0) != 0;
    // The process id keeps benchmark processes running side by side from opening the same named
    // mutex and contending for it.
    const std::wstring name = L"hvx-bench-" + std::to_wstring(GetCurrentProcessId());
    // Created unowned, so each wait takes ownership and the release after it gives it up fully.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, named ? name.c_str() : nullptr);
    for (auto _ : state) {
        WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    state.SetLabel(named ? "named" : "unnamed");
}
BENCHMARK(BM_MutexWaitRelease)->Arg(0)->Arg(1);

}  // namespace
