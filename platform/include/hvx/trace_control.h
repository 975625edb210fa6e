// The layer's trace controller: the stand-in for the platform's trace sessions. One per
// process, thread-safe.
//
// From the environment: HVX_TRACE=LEVEL,FLAGS[,FILE] enables every provider as it registers
// (LEVEL 0-5 or a name: none, critical/fatal, error, warning, information/info, verbose;
// FLAGS decimal or 0x-hexadecimal; FILE the output, appended to, else stderr). Unset, tracing
// is off. A malformed value is ignored with one line on stderr.
//
// From code (tests): enable and disable providers, send them other requests, capture the
// records in memory, choose where records go.
//
// A record is one line:
//   2024-05-06T07:08:09.123456Z 4242 4243 INFO 0x00000001 the text
// time (UTC, microseconds), process id, thread id, level name (NONE CRITICAL ERROR WARNING
// INFO VERBOSE, else LEVELn), the record's flag, text. Trailing CR/LF of the text are
// dropped and other control characters (TAB aside) become spaces, so a record stays one line.
// The text of one record is cut at 8000 bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <evntrace.h>

#include "hvx/wintypes.h"

namespace hvx {

// A parsed HVX_TRACE value.
struct TraceSetting {
    UCHAR level = 0;
    ULONG flags = 0;
    std::string file;  // empty: stderr
};

// Parses "LEVEL,FLAGS[,FILE]": LEVEL 0-5 or a level name (any case), FLAGS a 32-bit number,
// decimal or 0x-hexadecimal, FILE the rest of the text after the second comma, not empty.
// Spaces around each field are ignored. False for a malformed text.
HVX_API bool ParseTraceSetting(std::string_view text, TraceSetting* setting);

struct TraceProviderInfo {
    GUID control_guid;
    TRACEHANDLE registration;
    bool enabled;
    UCHAR level;         // when enabled
    ULONG flags;         // when enabled
    TRACEHANDLE logger;  // the current session's handle, 0 when not enabled
};

// Every registration, in registration order.
HVX_API std::vector<TraceProviderInfo> ListTraceProviders();

// Enables every registration of `control_guid` with a new session of `level` and `flags`
// (an earlier session of it ends, its handle becoming stale): calls each callback with
// WMI_ENABLE_EVENTS. Returns the first callback answer that is not ERROR_SUCCESS, else
// ERROR_SUCCESS; ERROR_WMI_GUID_NOT_FOUND when nothing is registered with the GUID;
// ERROR_NOT_ENOUGH_MEMORY when 256 sessions are already live.
HVX_API ULONG EnableTraceProvider(const GUID& control_guid, UCHAR level, ULONG flags);

// Ends the sessions of every registration of `control_guid` (WMI_DISABLE_EVENTS to those
// that were enabled). Answers as EnableTraceProvider.
HVX_API ULONG DisableTraceProvider(const GUID& control_guid);

// Sends any other request to the callbacks of `control_guid` and answers as
// EnableTraceProvider. With a null `buffer` the callback gets a WNODE_HEADER of the
// provider (its current logger handle in HistoricalContext) and its size. Enable and
// disable requests go through the functions above: ERROR_INVALID_PARAMETER here.
HVX_API ULONG SendTraceRequest(const GUID& control_guid, WMIDPREQUESTCODE code,
                               ULONG* buffer_size = nullptr, void* buffer = nullptr);

enum class TraceOutput { kNone, kStderr, kFile };

// Where records go while no capture runs. kFile appends to the regular file `path`, created
// 0600 (opened at once, never through a final symbolic link and never blocking:
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (also for a link) or ERROR_GEN_FAILURE (also for
// a FIFO or device) when it cannot be, the output then unchanged; ERROR_INVALID_PARAMETER
// without a path). Initially stderr, or the HVX_TRACE file.
HVX_API ULONG SetTraceOutput(TraceOutput output, const char* path = nullptr);

struct TraceRecord {
    uint32_t process_id;
    uint32_t thread_id;
    UCHAR level;
    ULONG flags;
    std::string text;  // UTF-8, as in the line
    std::string line;  // the record line, without its newline
};

// While a capture runs, records are kept in memory instead of going to the output. The
// capture is test instrumentation: its storage takes no part in fault injection.
HVX_API void StartTraceCapture();  // discards anything captured earlier
HVX_API void StopTraceCapture();
HVX_API std::vector<TraceRecord> TakeTraceCapture();  // and keeps capturing

// Captures for the lifetime of the scope.
class ScopedTraceCapture {
  public:
    ScopedTraceCapture() { StartTraceCapture(); }
    ~ScopedTraceCapture() { StopTraceCapture(); }
    ScopedTraceCapture(const ScopedTraceCapture&) = delete;
    ScopedTraceCapture& operator=(const ScopedTraceCapture&) = delete;

    std::vector<TraceRecord> Take() { return TakeTraceCapture(); }
};

// The message format the controller decodes (the platform leaves a record's number to the
// provider's format files, which a decoder reads; providers here number their records so
// that the number itself describes the record):
//   bits 0-3    the record's level (TRACE_LEVEL_*; 0 passes at every enabled level)
//   bits 4-9    the record's flag: 0 none (passes whatever flags are enabled), n the single
//               flag bit 1 << (n - 1)
//   bit  10     the text arguments are wide (WCHAR), else narrow (UTF-8)
//   bits 11-15  reserved, zero
// The controller writes a record when the session's level is at least the record's level
// and the session's flags include the record's flag.
enum class TraceText : USHORT { kNarrow = 0, kWide = 1 };

// What TraceMessageNumber answers for arguments outside the convention (reserved bits set,
// so TraceMessage refuses it with ERROR_INVALID_PARAMETER).
inline constexpr USHORT kInvalidTraceMessageNumber = 0xFFFF;

// Builds the MessageNumber of a record: a level of 0 to 15 and no flag or a single flag bit.
constexpr USHORT TraceMessageNumber(UCHAR level, ULONG flag,
                                    TraceText text = TraceText::kNarrow) noexcept {
    if (level > 15 || (flag & (flag - 1)) != 0) {
        return kInvalidTraceMessageNumber;
    }
    const unsigned flag_number = flag == 0 ? 0u : static_cast<unsigned>(std::countr_zero(flag)) + 1;
    return static_cast<USHORT>(level | (flag_number << 4) |
                               (text == TraceText::kWide ? 1u << 10 : 0u));
}


}  // namespace hvx
