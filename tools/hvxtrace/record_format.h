// The module's trace records as the system's trace consumer hands them over (EVENT_RECORD,
// through OpenTraceW's EventRecordCallback), turned into the lines of the Linux trace.
#pragma once

#include <windows.h>

#include <evntcons.h>
#include <evntrace.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hvx/guid_literal.h"
#include "hvx/trace_line.h"

namespace hvxtrace {

// The module's provider (what a session enables) and the message GUID its records carry
// (what picks them out of a session that other providers write to as well).
inline constexpr GUID kModuleControlGuid = hvx::MakeGuid("{7B41E0C5-2D98-4F3A-9C16-58E2A7D04B93}");
inline constexpr GUID kModuleMessageGuid = hvx::MakeGuid("{3E6BFC4F-152D-4097-AFF7-A35A356AE079}");

// A FILETIME (100 ns since 1601-01-01, UTC) as the line's time.
hvx::trace_line::Time TimeFromFileTime(int64_t ticks);

// Whether the record is one the module wrote: a TraceMessage record with the module's
// message GUID and a MessageNumber of its format.
bool IsModuleRecord(const EVENT_RECORD& record);

// The record's line (no line end), or nothing when it is not the module's. The header's
// time stamp is read as a FILETIME, as the consumer delivers it without
// PROCESS_TRACE_MODE_RAW_TIMESTAMP; the payload is one text up to its first NUL.
std::optional<std::string> FormatRecord(const EVENT_RECORD& record);

}  // namespace hvxtrace
