// The platform C runtime's printf dialect, for the module's message texts.
//
// Message texts are written for the platform's runtime, where the meaning of `%s` and `%S`
// follows the width of the format rather than the C standard. Never hand such a format to
// the host's printf family: format it here.
//
// Dialect:
//   - In a narrow (`char`) format `%s`/`%c` take narrow text and `%S`/`%C` wide text; in a wide
//     (`wchar_t`) format `%s`/`%c` are wide and `%S`/`%C` narrow. `%hs %hS %hc %hC` are narrow
//     everywhere, `%ls %lS %ws %wS %lc %lC %wc %wC` wide everywhere.
//   - Wide text written into a narrow buffer is encoded as UTF-8; narrow text written into a
//     wide buffer is decoded from UTF-8 (an invalid byte becomes U+FFFD). A character is never
//     split: precision, width and cutting count output code units and stop before a character
//     that does not fit whole.
//   - A null string argument prints "(null)" (precision applies to it).
//   - Integers `d i u o x X` with `hh h l ll I I32 I64 z j t`. `l` is 32-bit, as LONG and DWORD
//     are on the platform; `I`, `z`, `j`, `t` are 64-bit here.
//   - Floating `f F e E g G a A` with `l` (ignored) or `L` (long double, printed as the double
//     it is on the platform). The exponent has at least two digits; `%a` without precision
//     prints 13 hexadecimal digits; infinities and NaNs print as "inf"/"nan" (upper case for
//     the upper-case conversions), with their sign.
//   - `%p`: 16 upper-case hexadecimal digits, zero-padded, no prefix (`%#p` adds "0X").
//   - Flags `- + space # 0`, width and precision, both also as `*` (a negative width means
//     left-justified, a negative precision none). The `0` flag pads strings and characters
//     with zeros too, as the platform does.
//   - `%%` prints a percent sign.
//
// Refused, ending the output there and returning kFormatInvalid:
//   - `%n` in every form: it would write through an argument pointer. Nothing is written
//     for it.
//   - a conversion the dialect lacks (`%y`, `%Z`, ...), a length modifier that does not
//     belong to its conversion (`%hf`, `%wd`, `%lp`), a `%` ending the format, a width or
//     precision beyond INT_MAX.
//
// No heap allocation takes place.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "hvx/wintypes.h"

namespace hvx {

// FormatV's answer when the text did not fit (the buffer holds the cut text).
inline constexpr int kFormatCut = -1;
// FormatV's answer for a refused format (the buffer holds the text before the fault).
inline constexpr int kFormatInvalid = -2;

// Formats `format` with `args` into `buffer`, which holds `count` characters including the
// terminator. Returns the number of characters written without the terminator; kFormatCut
// when the text was cut to count - 1 characters; kFormatInvalid for a refused format, a null
// format, or a null buffer with a non-zero count. The buffer is always terminated and never
// written past `count`; a count of 0 writes nothing and answers kFormatCut. Texts longer
// than INT_MAX characters are cut there.
HVX_API int FormatV(char* buffer, size_t count, const char* format, va_list args) noexcept;
HVX_API int FormatV(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) noexcept;

// FormatV with the arguments given in place.
HVX_API int Format(char* buffer, size_t count, const char* format, ...) noexcept;
HVX_API int Format(wchar_t* buffer, size_t count, const wchar_t* format, ...) noexcept;

}  // namespace hvx
