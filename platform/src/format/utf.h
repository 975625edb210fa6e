// Per-character conversions between the host's wchar_t (UTF-32) and UTF-8, for the formatter
// and the trace records: one character at a time, without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "core/utf8.h"

namespace hvx {

// One wide character in the output's width: UTF-8 for narrow output.
template <class C>
size_t EncodeFromWide(wchar_t wc, C* units) {
    if constexpr (sizeof(C) == 1) {
        return utf8::Encode(static_cast<uint32_t>(wc), units);
    } else {
        units[0] = wc;
        return 1;
    }
}

// One narrow character (a byte) in the output's width; a byte that is no character of its
// own in UTF-8 becomes U+FFFD in wide output.
template <class C>
size_t EncodeFromNarrowByte(char c, C* units) {
    if constexpr (sizeof(C) == 1) {
        units[0] = c;
    } else {
        const auto b = static_cast<uint8_t>(c);
        units[0] = static_cast<C>(b < 0x80 ? b : utf8::kReplacementCharacter);
    }
    return 1;
}

// Narrow (UTF-8) text read character by character.
struct NarrowSource {
    using Unit = char;
    const char* text;

    explicit NarrowSource(const char* t) : text(t) {}
    size_t Length(size_t limit) const { return strnlen(text, limit); }

    // The next character in wide output units (0 at the end).
    template <class C>
    size_t Next(C* units) {
        static_assert(sizeof(C) == sizeof(wchar_t));
        if (*text == '\0') {
            return 0;
        }
        // An invalid byte is replaced on its own; the text ends at its NUL, not at a bound.
        const utf8::Decoded decoded = utf8::Decode(text, SIZE_MAX);
        units[0] = static_cast<C>(decoded.valid ? decoded.code_point : utf8::kReplacementCharacter);
        text += decoded.valid ? decoded.length : 1;
        return 1;
    }
};

// Wide text read character by character.
struct WideSource {
    using Unit = wchar_t;
    const wchar_t* text;

    explicit WideSource(const wchar_t* t) : text(t) {}
    size_t Length(size_t limit) const { return wcsnlen(text, limit); }

    // The next character in narrow (UTF-8) output units (0 at the end).
    template <class C>
    size_t Next(C* units) {
        static_assert(sizeof(C) == 1);
        if (*text == L'\0') {
            return 0;
        }
        return utf8::Encode(static_cast<uint32_t>(*text++), units);
    }
};

}  // namespace hvx
