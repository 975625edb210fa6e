// The platform's management-instrumentation request codes and data-block header, as event
// trace providers see them in their control callback.
#pragma once

#include "hvx/wintypes.h"

typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;

// What a controller asks of a provider's control callback.
typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10,
} WMIDPREQUESTCODE;

// The header of every data block a controller hands a provider. For an enable or disable
// request the logger handle of the enabling session travels in HistoricalContext
// (GetTraceLoggerHandle reads it).
typedef struct _WNODE_HEADER {
    ULONG BufferSize;  // bytes of the whole block, this header included
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;  // the provider's control GUID
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

// Flags of WNODE_HEADER.
#define WNODE_FLAG_TRACED_GUID 0x00020000
