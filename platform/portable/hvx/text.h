// Text conversions at the edges of the process: the host's wchar_t (UTF-32 here), the
// registry's UTF-16LE bytes, and UTF-8 for files, terminals and the narrow code page.
//
// Conversions are lossless for valid text; an unpaired surrogate or an invalid code point
// is carried through as its code unit value (wide <-> UTF-16) or as U+FFFD (to UTF-8).
#pragma once

#include <string>
#include <string_view>

#include "hvx/wintypes.h"

namespace hvx {

// wchar_t text -> UTF-16LE bytes (no terminator is added).
HVX_API std::string WideToUtf16Bytes(std::wstring_view text);
// UTF-16LE bytes -> wchar_t text; an odd trailing byte is ignored.
HVX_API std::wstring Utf16BytesToWide(std::string_view bytes);
HVX_API std::string WideToUtf8(std::wstring_view text);
HVX_API std::wstring Utf8ToWide(std::string_view text);

}  // namespace hvx
