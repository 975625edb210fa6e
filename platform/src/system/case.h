// Case-insensitive comparison of names, as the platform's file system and loader compare
// them: each character mapped to upper case (simple, one-to-one mappings).
#pragma once

#include <string_view>

namespace hvx::internal {

wchar_t UpperCase(wchar_t c);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);
// Orders names as a case-insensitive directory does: by their upper-case forms.
bool LessIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace hvx::internal
