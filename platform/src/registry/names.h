// Key and value names as the registry keeps them: UTF-16LE as first written, plus a
// case-folded form for comparisons and the subkey order, and subkey paths split into names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hvx/wintypes.h"

namespace hvx::registry {

// The platform's limits, in UTF-16 units.
inline constexpr size_t kMaxKeyNameUnits = 255;
inline constexpr size_t kMaxValueNameUnits = 16383;

struct StoredName {
    std::string utf16;   // UTF-16LE, the spelling kept
    std::string folded;  // upper-cased, UTF-16BE: byte order equals the platform's name order

    size_t units() const { return utf16.size() / 2; }
};

// Upper-cases one UTF-16 unit the same way on every machine, whatever the C library's locale:
// ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic letters.
uint16_t FoldUnit(uint16_t unit);

// The stored form of `name`. Throws std::bad_alloc.
StoredName MakeStoredName(std::wstring_view name);

// Splits a subkey path into key names: null or empty gives none; consecutive and trailing
// backslashes separate like one. Errors: ERROR_BAD_PATHNAME when the path starts with a
// backslash, ERROR_INVALID_PARAMETER when a name is longer than kMaxKeyNameUnits.
// Throws std::bad_alloc.
LSTATUS SplitKeyPath(const WCHAR* path, std::vector<StoredName>* names);

}  // namespace hvx::registry
