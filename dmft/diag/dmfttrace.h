// The module's event-trace provider and the macros that write its records.
//
// One provider per process, registered at process attach with the control GUID
// {7B41E0C5-2D98-4F3A-9C16-58E2A7D04B93}. A trace controller enables it with a level and a
// set of flags; a record is written only when the provider is enabled with the record's
// flag and at least the record's level (error records need level 2, information and
// verbose records level 4). That check comes before any argument is evaluated or any text
// is formatted, so a disabled trace costs two relaxed loads and a comparison.
//
// Messages are printf-style in the platform's dialect (in a narrow format `%S` is wide
// text, in a wide one `%s` is) and are formatted into a zero-filled buffer of 1024 bytes;
// a wide message is cut at 254 characters. The format is always a string literal (the
// macros refuse anything else at compile time); outside data is only ever an argument.
//
//   DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "Width:%d\n", width);
//   DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"dev_path=%s\n", path);
//   DMFT_TRACE_FUNCTION("CQvDMFTIL::InitializeTransform");
#pragma once

#include <evntrace.h>
#include <windows.h>

#include <atomic>
#include <cstddef>

namespace dmft {

// Control GUID of the module's trace provider.
inline constexpr GUID kTraceControlGuid = {
    0x7B41E0C5, 0x2D98, 0x4F3A, {0x9C, 0x16, 0x58, 0xE2, 0xA7, 0xD0, 0x4B, 0x93}};

// Message GUID of every record the module writes, {3E6BFC4F-152D-4097-AFF7-A35A356AE079}:
// a session may hold other providers' TraceMessage records too, and a decoder (hvxtrace,
// or a format file for Windows' own formatter) picks the module's by this GUID.
inline constexpr GUID kTraceMessageGuid = {
    0x3E6BFC4F, 0x152D, 0x4097, {0xAF, 0xF7, 0xA3, 0x5A, 0x35, 0x6A, 0xE0, 0x79}};

// The provider's flags: which kind of record.
inline constexpr ULONG kTraceFlagInfo = 0x01;      // information messages of the vendor code
inline constexpr ULONG kTraceFlagResult = 0x04;    // framework results and failure reports
inline constexpr ULONG kTraceFlagFunction = 0x10;  // function entry and exit
inline constexpr ULONG kTraceFlagError = 0x20;     // error messages of the vendor code
inline constexpr ULONG kTraceFlagKs = 0x40;        // kernel-streaming property and event traces

// Record levels. Verbose records are written under the same enable level as information
// records (4), so they carry that level.
inline constexpr UCHAR kTraceLevelError = TRACE_LEVEL_ERROR;
inline constexpr UCHAR kTraceLevelInfo = TRACE_LEVEL_INFORMATION;
inline constexpr UCHAR kTraceLevelVerbose = TRACE_LEVEL_INFORMATION;

// Size of a message buffer, and the longest wide message it carries.
inline constexpr size_t kTraceMessageBytes = 1024;
inline constexpr size_t kTraceMessageMaxWideChars = 254;

namespace trace_detail {

// What the enabling controller handed the provider; all zero while it is disabled.
extern std::atomic<TRACEHANDLE> g_logger;
extern std::atomic<UCHAR> g_level;
extern std::atomic<ULONG> g_flags;

}  // namespace trace_detail

// Whether a record of `level` and `flag` would be written now.
inline bool TraceEnabled(UCHAR level, ULONG flag) noexcept {
    return (trace_detail::g_flags.load(std::memory_order_relaxed) & flag) != 0 &&
           trace_detail::g_level.load(std::memory_order_relaxed) >= level;
}

// Formats one message and writes it as a record. Callers check TraceEnabled first (the
// macros below do); formatting failures write whatever text was produced.
void TraceFormat(UCHAR level, ULONG flag, const char* format, ...) noexcept;
void TraceFormat(UCHAR level, ULONG flag, const wchar_t* format, ...) noexcept;

// Writes `text` (at most kTraceMessageBytes - 1 bytes of it) as a record, without
// formatting. For texts already built, such as failure reports.
void TraceText(UCHAR level, ULONG flag, const char* text) noexcept;

// Registers the provider (process attach). Returns the registration's error code; while
// the provider is not registered, or not enabled, nothing is written. Registering again
// while registered does nothing and answers ERROR_SUCCESS.
ULONG RegisterTraceProvider() noexcept;

// Unregisters the provider (process detach) and forgets its enable state.
void UnregisterTraceProvider() noexcept;

bool TraceProviderRegistered() noexcept;

// The provider's control callback. An enable request records the logger handle, level
// and flags of the enabling controller; a disable request clears them; any other request
// answers ERROR_INVALID_PARAMETER. An enable request without a valid logger handle clears
// the state and answers the error GetTraceLoggerHandle reported.
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                  PVOID buffer);

// The last path component of a source file name, for messages.
const char* FileBaseName(const char* path) noexcept;

// Writes entry and exit records (flag 0x10, verbose) for the scope it lives in: on entry
// the thread id, the local minute, second and millisecond and the function name; on exit
// the same and the elapsed clock ticks (100 ns). Writes nothing when tracing of function
// scopes is off at entry.
class CFunctionScopeTracer {
  public:
    // Inline so that the frame path pays one flag test and one store when function
    // tracing is off: the name and the start are only kept by Enter.
    explicit CFunctionScopeTracer(const char* name) noexcept {
        if (TraceEnabled(kTraceLevelVerbose, kTraceFlagFunction)) [[unlikely]] {
            Enter(name);
        }
    }
    ~CFunctionScopeTracer() {
        if (m_active) {
            Exit();
        }
    }
    CFunctionScopeTracer(const CFunctionScopeTracer&) = delete;
    CFunctionScopeTracer& operator=(const CFunctionScopeTracer&) = delete;

  private:
    void Enter(const char* name) noexcept;
    void Exit() noexcept;

    bool m_active = false;
    const char* m_name;  // set, with m_start, only while m_active
    LONGLONG m_start;
};

}  // namespace dmft

// Writes a printf-style record when the provider wants it; the arguments are evaluated
// only then. `format` must be a string literal.
#define DMFT_TRACE(level, flag, format, ...)                                            \
    do {                                                                                \
        if (::dmft::TraceEnabled((level), (flag))) {                                    \
            ::dmft::TraceFormat((level), (flag), "" format __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                               \
    } while (0)

// The same for a wide format (L"...").
#define DMFT_TRACE_W(level, flag, format, ...)                                           \
    do {                                                                                 \
        if (::dmft::TraceEnabled((level), (flag))) {                                     \
            ::dmft::TraceFormat((level), (flag), L"" format __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                \
    } while (0)

// Traces entry and exit of the enclosing scope under `name` (a string literal).
#define DMFT_TRACE_FUNCTION(name) ::dmft::CFunctionScopeTracer dmftFunctionScope_("" name)
