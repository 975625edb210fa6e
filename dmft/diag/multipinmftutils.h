// Diagnostic naming helpers (GUID names, transform messages), together with the trace and
// failure-reporting facilities they write through.
#pragma once

#include <mftransform.h>
#include <windows.h>

#include <span>
#include <string>

#include "diag/dmfttrace.h"
#include "diag/failure.h"

// One row of the GUID name table.
struct GuidNameEntry {
    const GUID* guid;
    const char* name;
};

// The GUID name table in comparison order: 69 media-type attribute keys, 9 major types,
// 46 video subtypes and 14 audio subtypes, 138 rows.
std::span<const GuidNameEntry> GetGUIDNameTable() noexcept;

// The table's name of `guid` (compared row by row, the first equal row answers), or null
// when the GUID is not in the table.
const char* GetGUIDName(REFGUID guid) noexcept;

// The braced upper-case text of `guid` ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38
// characters); an empty string when the conversion cannot be done (out of memory).
std::string GuidToString(REFGUID guid) noexcept;

// Writes one record naming a transform message: information level (flag 0x01) for the
// flush, drain, Direct3D manager, drop-samples, tick, begin-streaming, end-of-stream and
// start-of-stream messages, verbose level with flag 0x04 for the marker; nothing for any
// other message, end of streaming included.
void TraceMftMessage(MFT_MESSAGE_TYPE eMessage) noexcept;
