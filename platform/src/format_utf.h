// Per-character conversions between the host's wchar_t (UTF-32) and UTF-8, for the formatter
// and the trace records: one character at a time, without allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace hvx {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Writes the UTF-8 form of a code point (1 to 4 bytes); a surrogate or a value beyond
// U+10FFFF becomes U+FFFD.
inline size_t EncodeUtf8(uint32_t cp, char* out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacementCharacter;
    }
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one character of NUL-terminated UTF-8 at `text`, never reading past a NUL.
// Sets `*consumed` to the bytes used (1 for an invalid byte, which gives U+FFFD).
inline uint32_t DecodeUtf8(const char* text, size_t* consumed) {
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    const auto b0 = static_cast<uint8_t>(text[0]);
    const int extra = b0 < 0x80           ? 0
                      : (b0 >> 5) == 0x6  ? 1
                      : (b0 >> 4) == 0xE  ? 2
                      : (b0 >> 3) == 0x1E ? 3
                                          : -1;
    *consumed = 1;
    if (extra < 0) {
        return kReplacementCharacter;
    }
    uint32_t cp = b0 & (0x7Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<uint8_t>(text[k]);  // a NUL fails the test and stops here
        if ((b & 0xC0) != 0x80) {
            return kReplacementCharacter;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacementCharacter;
    }
    *consumed = static_cast<size_t>(extra) + 1;
    return cp;
}

// One wide character in the output's width: UTF-8 for narrow output.
template <class C>
size_t EncodeFromWide(wchar_t wc, C* units) {
    if constexpr (sizeof(C) == 1) {
        return EncodeUtf8(static_cast<uint32_t>(wc), units);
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
        units[0] = static_cast<C>(b < 0x80 ? b : kReplacementCharacter);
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
        size_t consumed;
        units[0] = static_cast<C>(DecodeUtf8(text, &consumed));
        text += consumed;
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
        return EncodeUtf8(static_cast<uint32_t>(*text++), units);
    }
};

}  // namespace hvx
