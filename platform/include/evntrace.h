// Event trace providers: registration, the enable state a controller hands over, and message
// records.
//
// A provider registers a control callback with RegisterTraceGuidsW. The layer's trace
// controller (hvx/trace_control.h; from the environment: HVX_TRACE) enables it by calling
// the callback with WMI_ENABLE_EVENTS and a WNODE_HEADER that carries the session's logger
// handle; GetTraceLoggerHandle takes the handle from the header, GetTraceEnableLevel and
// GetTraceEnableFlags decode the session's level and flags from it (plain bit reads, cheap
// enough for every trace call site). WMI_DISABLE_EVENTS ends the session: its handle is stale
// from then on and TraceMessage refuses it.
//
// TraceMessage writes one record to the session. The platform carries no level or flags in a
// message: a decoder takes them from the provider's message format. The layer's controller
// is such a decoder for one format, in which the MessageNumber describes the record (see
// hvx::TraceMessageNumber in hvx/trace_control.h).
#pragma once

#include <cstdarg>

#include "hvx/wintypes.h"
#include "wmistr.h"

typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

// A provider's control callback: answers a controller's request (enable, disable, ...).
typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                    ULONG* BufferSize, PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;      // an event class GUID of the provider
    HANDLE RegHandle;  // filled in by RegisterTraceGuidsW
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// MessageFlags of TraceMessage: what the platform prefixes to a record's data. Accepted and
// checked; a record line here always carries time, process and thread.
#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_PERFORMANCE_TIMESTAMP 16
#define TRACE_MESSAGE_SYSTEMINFO 32

extern "C" {

// Registers a provider whose control GUID is `ControlGuid` and whose callback is
// `RequestAddress` (called with `RequestContext`). Fills `TraceGuidReg[i].RegHandle` and
// `*RegistrationHandle`. When HVX_TRACE is set the callback is enabled before this returns.
// MofImagePath and MofResourceName are ignored. Errors: ERROR_INVALID_PARAMETER for a null
// callback, control GUID or handle pointer, or a null TraceGuidReg with a non-zero count;
// ERROR_NOT_ENOUGH_MEMORY.
HVX_API ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                         LPCGUID ControlGuid, ULONG GuidCount,
                                         PTRACE_GUID_REGISTRATION TraceGuidReg,
                                         LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                         PTRACEHANDLE RegistrationHandle);

// Removes a registration. Its session ends (its logger handle becomes stale) without a
// disable request; when this returns, the callback is not running on another thread and is
// never called again. ERROR_INVALID_HANDLE for a handle that is not registered.
HVX_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);

// The logger handle in the WNODE_HEADER a control callback received. Returns
// INVALID_HANDLE_VALUE (all bits set) with last error ERROR_INVALID_PARAMETER for a null
// buffer, ERROR_INVALID_HANDLE when the header carries no logger handle.
HVX_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);

// The level and flags a session was enabled with, decoded from its logger handle. For a
// value that is no logger handle: 0, with last error ERROR_INVALID_HANDLE. A stale handle
// still decodes; TraceMessage is what refuses it.
HVX_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
HVX_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);

// Writes one record to the session of `LoggerHandle`. The variadic arguments are
// (PVOID data, size_t bytes) pairs ended by a null pointer; they make up the record's text,
// narrow (UTF-8) or wide as the MessageNumber says, each ending at its first NUL. A record
// whose level or flag the session did not enable is dropped (ERROR_SUCCESS) before anything
// is formatted. MessageGuid may be null. Errors: ERROR_INVALID_HANDLE for a handle whose
// session has ended or never existed; ERROR_INVALID_PARAMETER for unknown MessageFlags or a
// MessageNumber with reserved bits set.
HVX_API ULONG __cdecl TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                   LPCGUID MessageGuid, USHORT MessageNumber, ...);
HVX_API ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags,
                                    LPCGUID MessageGuid, USHORT MessageNumber,
                                    va_list MessageArgList);

}  // extern "C"

#ifdef UNICODE
#define RegisterTraceGuids RegisterTraceGuidsW
#endif
