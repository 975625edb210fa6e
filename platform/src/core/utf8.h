// One character of UTF-8 at a time, for every conversion of the layer (hvx/text.h, the
// formatter and trace records, the code page functions). Callers choose how to replace what
// is invalid; these functions only say where a character ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvx::utf8 {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;
inline constexpr size_t kMaxUnits = 4;

// Writes the UTF-8 form of `cp` (1 to 4 bytes) to `out` and returns the byte count; a
// surrogate or a value beyond U+10FFFF is written as U+FFFD.
inline size_t Encode(uint32_t cp, char* out) {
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

struct Decoded {
    uint32_t code_point;  // meaningful only when `valid`
    size_t length;        // bytes of the character, or of the maximal invalid subpart (>= 1)
    bool valid;
};

// Decodes the character at the start of `text`, of which `available` bytes (at least one)
// may be read. A byte is read only once those before it fit a well-formed sequence, so
// NUL-terminated text may be passed with `available` = SIZE_MAX: the NUL ends any
// sequence. Only well-formed UTF-8 is valid (no overlong forms, surrogates or values
// beyond U+10FFFF); for anything else `length` covers the maximal subpart of an
// ill-formed sequence, the unit the Unicode standard recommends replacing as one.
inline Decoded Decode(const char* text, size_t available) {
    const auto lead = static_cast<uint8_t>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    size_t extra = 0;
    uint8_t low = 0x80;  // bounds of the second byte; later ones are always 80..BF
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }
    uint32_t cp = lead & (0x3Fu >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if (k >= available) {
            return {0, k, false};
        }
        const auto b = static_cast<uint8_t>(text[k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) {
            return {0, k, false};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, extra + 1, true};
}

}  // namespace hvx::utf8
