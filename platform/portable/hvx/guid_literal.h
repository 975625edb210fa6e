// GUID literals written once, in the registry form that documents them, and parsed at
// compile time: `constexpr GUID kClass = hvx::MakeGuid("5E0C7A21-...")`. Needs GUID
// declared first (the layer's wintypes.h, or the platform's own headers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx {

constexpr uint32_t HexDigit(char c) {
    return (c >= '0' && c <= '9')   ? uint32_t(c - '0')
           : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
           : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                                    : throw "bad hex digit in GUID literal";
}

constexpr uint32_t HexField(const char* s, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        v = (v << 4) | HexDigit(s[i]);
    }
    return v;
}

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional) at compile time, so
// that every GUID of the layer is written once, in the registry form that documents it.
template <size_t N>
consteval GUID MakeGuid(const char (&text)[N]) {
    const char* s = text;
    if constexpr (N == 39) {
        ++s;  // braced form
    } else {
        static_assert(N == 37, "GUID literal must be 36 characters, or 38 with braces");
    }
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
        throw "bad GUID literal";
    }
    GUID g{};
    g.Data1 = HexField(s, 8);
    g.Data2 = static_cast<uint16_t>(HexField(s + 9, 4));
    g.Data3 = static_cast<uint16_t>(HexField(s + 14, 4));
    g.Data4[0] = static_cast<uint8_t>(HexField(s + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(HexField(s + 21, 2));
    for (int i = 0; i < 6; ++i) {
        g.Data4[2 + i] = static_cast<uint8_t>(HexField(s + 24 + 2 * i, 2));
    }
    return g;
}

}  // namespace hvx
