// The cost of the module's message formatting and of trace calls, on and off.
#include <benchmark/benchmark.h>
#include <evntrace.h>
#include <winerror.h>

#include <cstdio>
#include <cwchar>
#include <iterator>

#include "hvx/format.h"
#include "hvx/trace_control.h"

namespace {

// One identity for registering the provider and for enabling or disabling it; the calls must name
// the same GUID to reach BenchProvider's callback.
constexpr GUID kBenchGuid = hvx::MakeGuid("{9F04C2E7-1B5A-4D38-A6E1-2C7D8B390F15}");

void BM_FormatNarrowFailureMessage(benchmark::State& state) {
    char buffer[1024];
    for (auto _ : state) {
        const int n = hvx::Format(buffer, sizeof(buffer), "<IR> %s %d: failed error hr = 0x%08X\n",
                                  "multipinmft.cpp", 1234, 0x80070057u);
        // Both the length and the text are marked as used, so that the compiler cannot drop the
        // formatting as dead work.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatNarrowFailureMessage);

// The host's printf on the same text, for scale (the format is the host's here).
void BM_HostSnprintfFailureMessage(benchmark::State& state) {
    char buffer[1024];
    for (auto _ : state) {
        const int n =
            std::snprintf(buffer, sizeof(buffer), "<IR> %s %d: failed error hr = 0x%08X\n",
                          "multipinmft.cpp", 1234, 0x80070057u);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_HostSnprintfFailureMessage);

// A camera's device path, longer than most arguments.
constexpr const wchar_t* kDevicePath =
    L"\\\\?\\usb#vid_04f2&pid_b7e0&mi_00#6&2f0e1c5&0&0000#{e5323777-f976-4f5b-9b55-"
    L"b94699c46e44}\\global";

void BM_FormatWideDevicePath(benchmark::State& state) {
    wchar_t buffer[256];
    for (auto _ : state) {
        // The capacity is in characters, not bytes: std::size gives 256, where sizeof would give
        // 1024 with a four-byte wchar_t.
        const int n = hvx::Format(buffer, std::size(buffer), L"<DMFT> dev_path=%s\n", kDevicePath);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatWideDevicePath);

// The host's counterpart of BM_FormatWideDevicePath. The host needs %ls for a wide argument, where
// the module's wide format takes it with plain %s.
void BM_HostSwprintfDevicePath(benchmark::State& state) {
    wchar_t buffer[256];
    for (auto _ : state) {
        const int n =
            std::swprintf(buffer, std::size(buffer), L"<DMFT> dev_path=%ls\n", kDevicePath);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_HostSwprintfDevicePath);

// Several conversions in one wide format: hex, a 64-bit integer, a narrow string through %S and a
// rounded double. The integer needs more than 32 bits: 0x2A00000003 is 180388626435, while its low
// half alone would print as 3.
void BM_FormatWideMixed(benchmark::State& state) {
    wchar_t buffer[256];
    for (auto _ : state) {
        const int n =
            hvx::Format(buffer, std::size(buffer), L"<DMFT> vid : 0x%x pid : 0x%x ,%I64u %S %.2f\n",
                        0x04F2u, 0xB7E0u, uint64_t{0x0000002A00000003}, "narrow", 12.345);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatWideMixed);

// A provider's trace macro when the provider is not enabled: the check of its cached
// enable state is all that runs.
struct ProviderState {
    TRACEHANDLE logger = 0;
    UCHAR level = 0;
    ULONG flags = 0;
};

void BM_TraceOffProviderCheck(benchmark::State& state) {
    ProviderState provider;
    // Hides the zero values from the compiler, which could otherwise settle the check below at
    // compile time and leave an empty loop.
    benchmark::DoNotOptimize(provider);
    for (auto _ : state) {
        // Level 0 is below TRACE_LEVEL_ERROR (2), so the first comparison already fails and
        // neither the flags test nor the body runs.
        if (provider.level >= TRACE_LEVEL_ERROR && (provider.flags & 0x20) != 0) {
            char buffer[1024];
            hvx::Format(buffer, sizeof(buffer), "<IR> %s %d\n", "file.cpp", 1);
            TraceMessage(provider.logger, 0, nullptr, hvx::TraceMessageNumber(2, 0x20), buffer,
                         sizeof(buffer), nullptr);
        }
        // Memory counts as changed after this, so the enable state is loaded again for the next
        // iteration instead of being tested once before the loop.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TraceOffProviderCheck);

// Registers a provider for the benchmark's lifetime and keeps its logger handle.
class BenchProvider {
  public:
    // Passes this as the context that Control gets back, so the object must stay at one address
    // while registered. The handle stored in registration_ is what the destructor needs to
    // unregister.
    BenchProvider() {
        RegisterTraceGuidsW(&Control, this, &kBenchGuid, 0, nullptr, nullptr, nullptr,
                            &registration_);
    }
    ~BenchProvider() { UnregisterTraceGuids(registration_); }
    TRACEHANDLE logger() const { return logger_; }

  private:
    // Static because the API takes a plain function pointer; the object comes back through
    // context. Requests other than enable leave logger_ as it was, so a disable does not clear the
    // handle.
    static ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
        auto* self = static_cast<BenchProvider*>(context);
        if (code == WMI_ENABLE_EVENTS) {
            self->logger_ = GetTraceLoggerHandle(buffer);
        }
        return ERROR_SUCCESS;
    }
    TRACEHANDLE registration_ = 0;
    // Zero until an enable request delivers a session's handle.
    TRACEHANDLE logger_ = 0;
};

// TraceMessage on a session that has ended: refused before anything is read.
void BM_TraceMessageDisabledSession(benchmark::State& state) {
    BenchProvider provider;
    hvx::EnableTraceProvider(kBenchGuid, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
    // Must be read after the enable, which delivers the handle, and is kept across the disable so
    // that the loop passes the handle of an ended session.
    const TRACEHANDLE stale = provider.logger();
    hvx::DisableTraceProvider(kBenchGuid);
    const char text[] = "never formatted";
    for (auto _ : state) {
        benchmark::DoNotOptimize(TraceMessage(stale, 0, nullptr, hvx::TraceMessageNumber(4, 0x1),
                                              text, sizeof(text), nullptr));
    }
}
BENCHMARK(BM_TraceMessageDisabledSession);

// TraceMessage with a record above the session's level: dropped before formatting.
void BM_TraceMessageFilteredOut(benchmark::State& state) {
    BenchProvider provider;
    // The records below have level 5 against a session level of 2, while their flag 0x1 matches,
    // so the level alone rejects them.
    hvx::EnableTraceProvider(kBenchGuid, TRACE_LEVEL_ERROR, 0x1);
    const char text[] = "never formatted";
    for (auto _ : state) {
        benchmark::DoNotOptimize(TraceMessage(provider.logger(), 0, nullptr,
                                              hvx::TraceMessageNumber(5, 0x1), text, sizeof(text),
                                              nullptr));
    }
}
BENCHMARK(BM_TraceMessageFilteredOut);

// A written record (its line built, then discarded by the output).
void BM_TraceMessageWritten(benchmark::State& state) {
    BenchProvider provider;
    // Level 2 is within verbose (5) and flag 0x1 is enabled, so the record passes both filters.
    hvx::EnableTraceProvider(kBenchGuid, TRACE_LEVEL_VERBOSE, 0x1);
    hvx::SetTraceOutput(hvx::TraceOutput::kNone);
    char message[1024] = "<IR> multipinmft.cpp 1234: failed error hr = 0x80070057\n";
    for (auto _ : state) {
        // The data is a pointer and size pair, with a null pointer ending the list.
        // sizeof(message) passes all 1024 bytes of the array, not just the text's length.
        benchmark::DoNotOptimize(TraceMessage(provider.logger(), 0, nullptr,
                                              hvx::TraceMessageNumber(2, 0x1), message,
                                              sizeof(message), nullptr));
    }
    // The output setting outlives this function, so stderr is put back for whatever runs next.
    hvx::SetTraceOutput(hvx::TraceOutput::kStderr);
}
BENCHMARK(BM_TraceMessageWritten);

}  // namespace
