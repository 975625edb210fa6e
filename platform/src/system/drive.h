// Drive paths ("C:\\dir\\name") and their place under the drive root folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hvx/wintypes.h"

namespace hvx::internal {

struct DrivePath {
    wchar_t drive = L'C';                  // upper case
    std::vector<std::wstring> components;  // after "." and ".." (clamped at the root)
    bool trailing_separator = false;       // the text ended with '\\' or '/'
};

// Parses and normalises a drive path. ERROR_PATH_NOT_FOUND when the text is not an
// absolute drive path; ERROR_SUCCESS otherwise (names are checked by the callers).
DWORD ParseDrivePath(std::wstring_view text, DrivePath* path);

// Whether a component holds a character no name may hold (<>:"| and controls);
// wildcards ('*', '?') are checked separately since a last component may hold them.
bool HasInvalidNameCharacter(std::wstring_view component);
bool HasWildcard(std::wstring_view component);

// The host folder of the drive and its first `count` components, each matched exactly or
// else case-insensitively. ERROR_PATH_NOT_FOUND when one is missing or not a folder.
DWORD ResolveFolder(const DrivePath& path, size_t count, std::string* host);

// The entry of folder `host` named `name`: the exact name if present, else one equal
// ignoring case (the first in byte order), else empty.
std::string FindEntryIgnoringCase(const std::string& host, std::wstring_view name,
                                  bool folders_only);

}  // namespace hvx::internal
