// The text line of one trace record, and the MessageNumber format it is decoded from, in
// plain C++ so that both the layer's trace controller (Linux) and the Windows decoder
// (tools/hvxtrace) write the same lines:
//
//   2024-05-06T07:08:09.123456Z 4242 4243 ERROR 0x00000020 <IR> QvDMFTIL.cpp 812: failed
//
// The MessageNumber: bits 0-3 the level, bits 4-9 the flag's bit number plus one (0: no
// flag), bit 10 set for wide (UTF-16) text, bits 11-15 reserved (0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hvx::trace_line {

inline constexpr uint16_t kLevelMask = 0x000F;
inline constexpr unsigned kFlagShift = 4;
inline constexpr uint16_t kFlagMask = 0x03F0;
inline constexpr uint16_t kWideBit = 0x0400;
inline constexpr uint16_t kReservedBits = 0xF800;

// The most text bytes (UTF-8) one line carries.
inline constexpr size_t kMaxText = 8000;

struct MessageNumber {
    uint8_t level = 0;
    uint32_t flag = 0;  // the single flag bit, 0 for none
    bool wide = false;
    bool valid = false;  // reserved bits clear and the flag within 32 bits
};

constexpr MessageNumber DecodeMessageNumber(uint16_t number) {
    const unsigned flag_number = (number & kFlagMask) >> kFlagShift;
    MessageNumber decoded;
    decoded.level = static_cast<uint8_t>(number & kLevelMask);
    decoded.wide = (number & kWideBit) != 0;
    decoded.valid = (number & kReservedBits) == 0 && flag_number <= 32;
    decoded.flag = flag_number == 0 || flag_number > 32 ? 0 : uint32_t{1} << (flag_number - 1);
    return decoded;
}

// "NONE" ... "VERBOSE", "LEVELn" beyond 5.
inline void AppendLevel(std::string& out, unsigned level) {
    static constexpr const char* kNames[] = {"NONE",    "CRITICAL", "ERROR",
                                             "WARNING", "INFO",     "VERBOSE"};
    if (level < 6) {
        out += kNames[level];
    } else {
        out += "LEVEL";
        out += std::to_string(level);
    }
}

// "0x" and eight upper-case hexadecimal digits.
inline void AppendFlag(std::string& out, uint32_t flag) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        out += kDigits[(flag >> shift) & 0xF];
    }
}

// A UTC time to the microsecond.
struct Time {
    unsigned year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    unsigned microsecond = 0;
};

inline void AppendPadded(std::string& out, unsigned value, int digits) {
    char text[10];
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(text, static_cast<size_t>(digits));
}

// "2024-05-06T07:08:09.123456Z".
inline void AppendTime(std::string& out, const Time& t) {
    AppendPadded(out, t.year, 4);
    out += '-';
    AppendPadded(out, t.month, 2);
    out += '-';
    AppendPadded(out, t.day, 2);
    out += 'T';
    AppendPadded(out, t.hour, 2);
    out += ':';
    AppendPadded(out, t.minute, 2);
    out += ':';
    AppendPadded(out, t.second, 2);
    out += '.';
    AppendPadded(out, t.microsecond, 6);
    out += 'Z';
}

// Narrow text: its bytes up to the first NUL, as they are (UTF-8), cut to kMaxText bytes
// without splitting a character.
inline std::string NarrowText(std::string_view bytes) {
    size_t n = bytes.find('\0');
    if (n == std::string_view::npos) {
        n = bytes.size();
    }
    if (n > kMaxText) {
        n = kMaxText;
        while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    return std::string(bytes.substr(0, n));
}

inline void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline size_t Utf8Length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp < 0x10000 || cp > 0x10FFFF) ? 3 : 4;
}

// Wide text: UTF-16LE code units up to the first NUL (an odd last byte is ignored), as
// UTF-8; an unpaired surrogate becomes U+FFFD. Cut before the first character that would
// take the text beyond kMaxText bytes.
inline std::string WideText(std::string_view bytes) {
    std::string out;
    const auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = unit(i);
        if (cp == 0) {
            break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
            const uint32_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (out.size() + Utf8Length(cp) > kMaxText) {
            break;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

// Keeps a record on one line: trailing line ends go, other control characters (tab
// aside) become spaces.
inline void CleanText(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            c = ' ';
        }
    }
}

// The whole line (no line end) of a record whose payload is `payload`, the MessageNumber's
// text width deciding how it is read.
inline std::string FormatLine(const Time& time, uint32_t process_id, uint32_t thread_id,
                              const MessageNumber& number, std::string_view payload) {
    std::string line;
    AppendTime(line, time);
    line += ' ';
    line += std::to_string(process_id);
    line += ' ';
    line += std::to_string(thread_id);
    line += ' ';
    AppendLevel(line, number.level);
    line += ' ';
    AppendFlag(line, number.flag);
    line += ' ';
    std::string text = number.wide ? WideText(payload) : NarrowText(payload);
    CleanText(text);
    line += text;
    return line;
}

}  // namespace hvx::trace_line
