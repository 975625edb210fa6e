// The subscriber class of a camera module: which customer program the module belongs to
// (main subscriber) and its variant (subclass). The class decides, among other things,
// whether stream stops are recorded in the registry. The table is device data generated at
// build time from vendor/subscribers.csv (see docs/module.md for its format).
#pragma once

#include <windows.h>

// One row of the subscriber table.
struct SubscriberRow {
    WORD vid;
    WORD pid;
    DWORD reserved;             // always 0
    ULONGLONG subscriberClass;  // main subscriber in bits 32 to 39, subclass in bits 0 to 31
};

// The class of a module that is not in the table: main subscriber 0, subclass 1.
inline constexpr ULONGLONG kDefaultSubscriberClass = 1;

// Returns the class of the first table row whose vendor and product ids equal `vid` and
// `pid`, or kDefaultSubscriberClass when no row has both. Ids above 0xFFFF match no row.
ULONGLONG FindSubscriberClass(DWORD vid, DWORD pid);

// The main subscriber (bits 32 to 39) of a class.
constexpr DWORD MainSubscriber(ULONGLONG subscriberClass) {
    return static_cast<DWORD>((subscriberClass >> 32) & 0xFF);
}

// The subclass (bits 0 to 31) of a class.
constexpr DWORD SubscriberSubclass(ULONGLONG subscriberClass) {
    return static_cast<DWORD>(subscriberClass & 0xFFFFFFFF);
}
