// A process with one trace provider, for the tests of HVX_TRACE: registers, writes a fixed
// set of records, unregisters. Exits 0 when every call answered as the enable state says,
// else 1 with the reason on stdout.
#include <evntrace.h>

#include <winerror.h>
#include "hvx/trace_control.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hvx/format.h"

namespace {

constexpr GUID kChildGuid = hvx::MakeGuid("{3C9A1F52-7E0B-4D6C-8A21-5B4F9E07C3D8}");

// Zero while no session is enabled. Control stores the handle on enable and clears it on disable;
// Narrow reads it afresh for each record.
std::atomic<TRACEHANDLE> g_logger{0};
std::atomic<bool> g_registering{false};
std::atomic<int> g_enabled_during_registration{0};

ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer) {
    if (code == WMI_ENABLE_EVENTS) {
        g_logger = GetTraceLoggerHandle(buffer);
        // Counts an enable only when it arrives while main is still inside RegisterTraceGuidsW,
        // which is how the HVX_TRACE setting reaches a provider.
        if (g_registering) {
            ++g_enabled_during_registration;
        }
        return ERROR_SUCCESS;
    }
    if (code == WMI_DISABLE_EVENTS) {
        g_logger = 0;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

int g_failures = 0;

// A mismatch is printed and counted but does not stop the run, so one run reports every wrong
// answer.
void Expect(ULONG got, ULONG want, const char* what) {
    if (got != want) {
        std::printf("%s: answered %u, expected %u\n", what, got, want);
        ++g_failures;
    }
}

ULONG Narrow(UCHAR level, ULONG flag, const char* text) {
    // The size takes in the terminating NUL: "ks record" is sent as 10 bytes.
    return TraceMessage(g_logger, 0, nullptr, hvx::TraceMessageNumber(level, flag), text,
                        std::strlen(text) + 1, nullptr);
}

}  // namespace

int main() {
    TRACE_GUID_REGISTRATION reg{&kChildGuid, nullptr};
    TRACEHANDLE registration = 0;
    g_registering = true;
    Expect(RegisterTraceGuidsW(&Control, nullptr, &kChildGuid, 1, &reg, nullptr, nullptr,
                               &registration),
           ERROR_SUCCESS, "RegisterTraceGuidsW");
    g_registering = false;

    const TRACEHANDLE logger = g_logger;
    // One expected answer serves all the writes below, including those that the level or flags
    // filter out: an enabled session answers ERROR_SUCCESS for a dropped record too.
    const ULONG live = logger != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    if (logger != 0) {
        char text[128];
        hvx::Format(text, sizeof(text),
                    "enabled during registration: %d time(s), level=%u flags=0x%X",
                    g_enabled_during_registration.load(), GetTraceEnableLevel(logger),
                    GetTraceEnableFlags(logger));
        // Level NONE with flag 0 passes the filter of any enabled session, so this record appears
        // even under "error,0x20".
        Expect(Narrow(TRACE_LEVEL_NONE, 0, text), ERROR_SUCCESS, "first record");
    }
    Expect(Narrow(TRACE_LEVEL_ERROR, 0x20, "error record"), live, "error record");
    const wchar_t wide[] = L"wide record \u00E9\u20AC";
    Expect(
        TraceMessage(logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_TIMESTAMP, &kChildGuid,
                     hvx::TraceMessageNumber(TRACE_LEVEL_INFORMATION, 0x01, hvx::TraceText::kWide),
                     wide, sizeof(wide), nullptr),
        live, "wide record");
    Expect(Narrow(TRACE_LEVEL_VERBOSE, 0x01, "verbose record"), live, "verbose record");
    Expect(Narrow(TRACE_LEVEL_INFORMATION, 0x40, "ks record"), live, "ks record");
    // As the module writes its messages: a zero-filled 1024-byte buffer.
    char message[1024] = {};
    hvx::Format(message, sizeof(message), "<IR> %s %d: failed error hr = 0x%08X\n", "child.cpp", 7,
                0x80070057u);
    // All 1024 bytes are passed; the record text ends at the first NUL.
    Expect(TraceMessage(logger, 0, nullptr, hvx::TraceMessageNumber(TRACE_LEVEL_ERROR, 0x20),
                        message, sizeof(message), nullptr),
           live, "message buffer");

    Expect(UnregisterTraceGuids(registration), ERROR_SUCCESS, "UnregisterTraceGuids");
    // Unregistering sends no disable request, so g_logger may still hold the old handle here.
    // Stale or zero, it must be refused.
    Expect(Narrow(TRACE_LEVEL_ERROR, 0x20, "after unregister"), ERROR_INVALID_HANDLE,
           "after unregister");
    return g_failures == 0 ? 0 : 1;
}
