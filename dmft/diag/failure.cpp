/*
 * Numbers each reported failure, passes it to a single process-wide callback slot and returns the
 * status unchanged, so a check can report and return in one expression. ModuleFailureCallback has
 * the signature for that slot and writes to the trace and the debugger. The vendor checks use
 * neither the count nor the slot and trace directly.
 */
#include "diag/failure.h"

#include <atomic>

#include <strsafe.h>

#include "diag/dmfttrace.h"
#include "diag/interlockedread.h"
#include "diag/liveobjects.h"

namespace dmft {
namespace {

std::atomic<FailureCallback> g_failureCallback{nullptr};
LONG g_failureCount = 0;

}  // namespace

void InstallFailureCallback(FailureCallback callback) noexcept {
    FailureCallback expected = nullptr;
    // The exchange succeeds only on an empty slot. Otherwise it loads the occupant into expected,
    // which lets the second test accept a repeated install.
    if (g_failureCallback.compare_exchange_strong(expected, callback) || expected == callback) {
        return;
    }
    RaiseFailFastException(nullptr, nullptr, FAIL_FAST_GENERATE_EXCEPTION_ADDRESS);
}

void RemoveFailureCallback(FailureCallback callback) noexcept {
    FailureCallback expected = callback;
    // A mismatch leaves the slot untouched, so another party's callback stays installed.
    g_failureCallback.compare_exchange_strong(expected, nullptr);
}

HRESULT ReportFailure(HRESULT hr, const char* file, int line, const char* function) noexcept {
    const LONG count = InterlockedIncrement(&g_failureCount);
    // One load into a local keeps a concurrent removal from nulling the pointer between test and
    // call.
    const FailureCallback callback = g_failureCallback.load();
    if (callback != nullptr) {
        callback(FailureInfo{hr, file, line, function, count});
    }
    return hr;
}

LONG FailureCount() noexcept {
    return InterlockedRead(&g_failureCount);
}

void ModuleFailureCallback(const FailureInfo& failure) noexcept {
    const bool traced = TraceEnabled(kTraceLevelError, kTraceFlagResult);
    const bool debugged = IsDebuggerPresent() != FALSE;
    if (!traced && !debugged) {
        return;
    }
    CountFormattedMessage();
    char text[kTraceMessageBytes] = {};
    (void)StringCchPrintfA(text, ARRAYSIZE(text), "%s %d %s: failure #%ld, hr = 0x%08X\n",
                           FileBaseName(failure.file), failure.line,
                           failure.function != nullptr ? failure.function : "", failure.count,
                           static_cast<unsigned>(failure.hr));
    if (traced) {
        // The finished text is not formatted again, so a percent sign in a file name stays
        // literal.
        TraceText(kTraceLevelError, kTraceFlagResult, text);
    }
    if (debugged) {
        OutputDebugStringA(text);
    }
}

HRESULT TraceFailedCheck(HRESULT hr, const char* file, int line) noexcept {
    DMFT_TRACE(kTraceLevelError, kTraceFlagError, "<IR> %s %d: failed error hr = 0x%08X\n",
               FileBaseName(file), line, static_cast<unsigned>(hr));
    return hr;
}

HRESULT TraceNullCheck(HRESULT hr, const char* file, int line) noexcept {
    DMFT_TRACE(kTraceLevelError, kTraceFlagError, "<IR> %s %d: nullptr error hr = 0x%08X\n",
               FileBaseName(file), line, static_cast<unsigned>(hr));
    return hr;
}

}  // namespace dmft
