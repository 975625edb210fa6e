#include "diag/dmfttrace.h"

#include <bit>
#include <cstdarg>
#include <cstring>

#include <strsafe.h>

#include "diag/liveobjects.h"

namespace dmft {
namespace trace_detail {

std::atomic<TRACEHANDLE> g_logger{0};
std::atomic<UCHAR> g_level{0};
std::atomic<ULONG> g_flags{0};

}  // namespace trace_detail

namespace {

using trace_detail::g_flags;
using trace_detail::g_level;
using trace_detail::g_logger;

// Registration handle, kept for process detach. Only DllMain touches it, and the loader
// serialises DllMain.
TRACEHANDLE g_registration = 0;
bool g_registered = false;

// The message GUID names the records as the module's; the system information gives the
// decoded line its process and thread, as on Linux.
constexpr ULONG kMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

void ClearEnableState() noexcept {
    // The flags go first: with them at zero no writer starts on a half-cleared state.
    g_flags.store(0, std::memory_order_relaxed);
    g_level.store(0, std::memory_order_relaxed);
    g_logger.store(0, std::memory_order_relaxed);
}

// The module's message format: a record's MessageNumber says what a decoder needs to read
// it, since the module ships no format file. Bits 0-3 hold the level, bits 4-9 the flag's
// bit number plus one (0: no flag), bit 10 is set for wide text. The platform passes the
// number through untouched.
USHORT RecordMessageNumber(UCHAR level, ULONG flag, bool wide) noexcept {
    const unsigned flagNumber = flag == 0 ? 0u : static_cast<unsigned>(std::countr_zero(flag)) + 1;
    return static_cast<USHORT>((level & 0x0Fu) | (flagNumber << 4) | (wide ? 1u << 10 : 0u));
}

void WriteRecord(UCHAR level, ULONG flag, const void* text, size_t bytes, bool wide) noexcept {
    const TRACEHANDLE logger = g_logger.load(std::memory_order_relaxed);
    if (logger == 0) {
        return;
    }
    // A stale logger (the session ended meanwhile) is refused by TraceMessage; a record is
    // then lost, which is what a disabled trace means.
    TraceMessage(logger, kMessageFlags, &kTraceMessageGuid, RecordMessageNumber(level, flag, wide),
                 const_cast<void*>(text), bytes, static_cast<void*>(nullptr));
}

}  // namespace

void TraceFormat(UCHAR level, ULONG flag, const char* format, ...) noexcept {
    CountFormattedMessage();
    char text[kTraceMessageBytes] = {};
    va_list args;
    va_start(args, format);
    // A cut or refused text still goes out as far as it was formatted.
    (void)StringCchVPrintfA(text, ARRAYSIZE(text), format, args);
    va_end(args);
    WriteRecord(level, flag, text, sizeof(text), false);
}

void TraceFormat(UCHAR level, ULONG flag, const wchar_t* format, ...) noexcept {
    CountFormattedMessage();
    WCHAR text[kTraceMessageBytes / sizeof(WCHAR)] = {};
    va_list args;
    va_start(args, format);
    (void)StringCchVPrintfW(text, kTraceMessageMaxWideChars + 1, format, args);
    va_end(args);
    WriteRecord(level, flag, text, sizeof(text), true);
}

void TraceText(UCHAR level, ULONG flag, const char* text) noexcept {
    if (text == nullptr) {
        return;
    }
    WriteRecord(level, flag, text, strnlen(text, kTraceMessageBytes - 1), false);
}

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                  PVOID buffer) {
    switch (requestCode) {
        case WMI_ENABLE_EVENTS: {
            const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
            if (logger == static_cast<TRACEHANDLE>(-1)) {
                const ULONG error = static_cast<ULONG>(GetLastError());
                ClearEnableState();
                return error != ERROR_SUCCESS ? error : ERROR_INVALID_PARAMETER;
            }
            // The logger goes first and the flags last, so that a writer that sees the new
            // flags also finds the new session.
            g_logger.store(logger, std::memory_order_relaxed);
            g_level.store(GetTraceEnableLevel(logger), std::memory_order_relaxed);
            g_flags.store(GetTraceEnableFlags(logger), std::memory_order_relaxed);
            return ERROR_SUCCESS;
        }
        case WMI_DISABLE_EVENTS:
            ClearEnableState();
            return ERROR_SUCCESS;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

ULONG RegisterTraceProvider() noexcept {
    if (g_registered) {
        return ERROR_SUCCESS;
    }
    TRACE_GUID_REGISTRATION registration = {&kTraceControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    const ULONG error = RegisterTraceGuidsW(TraceControlCallback, nullptr, &kTraceControlGuid, 1,
                                            &registration, nullptr, nullptr, &handle);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    g_registration = handle;
    g_registered = true;
    return ERROR_SUCCESS;
}

void UnregisterTraceProvider() noexcept {
    if (g_registered) {
        UnregisterTraceGuids(g_registration);
        g_registration = 0;
        g_registered = false;
    }
    ClearEnableState();
}

bool TraceProviderRegistered() noexcept {
    return g_registered;
}

const char* FileBaseName(const char* path) noexcept {
    if (path == nullptr) {
        return "";
    }
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

void CFunctionScopeTracer::Enter(const char* name) noexcept {
    m_active = true;
    m_name = name;
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    m_start = counter.QuadPart;
    TraceFormat(kTraceLevelVerbose, kTraceFlagFunction, "%s enter: thread %lu, %02u:%02u.%03u\n",
                m_name, GetCurrentThreadId(), now.wMinute, now.wSecond, now.wMilliseconds);
}

void CFunctionScopeTracer::Exit() noexcept {
    if (!TraceEnabled(kTraceLevelVerbose, kTraceFlagFunction)) {
        return;
    }
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    TraceFormat(kTraceLevelVerbose, kTraceFlagFunction,
                "%s exit: thread %lu, %02u:%02u.%03u, %I64d ticks\n", m_name, GetCurrentThreadId(),
                now.wMinute, now.wSecond, now.wMilliseconds, counter.QuadPart - m_start);
}

}  // namespace dmft
