// HVX_TRACE: "LEVEL,FLAGS[,FILE]".
#include <cctype>
#include <cstdint>
#include <string_view>

#include "hvx/trace_control.h"

namespace hvx {
namespace {

struct LevelName {
    std::string_view name;
    UCHAR level;
};

// The names must be lower case, because EqualsIgnoringCase folds only its first argument.
constexpr LevelName kLevelNames[] = {
    {"none", TRACE_LEVEL_NONE},        {"critical", TRACE_LEVEL_CRITICAL},
    {"fatal", TRACE_LEVEL_FATAL},      {"error", TRACE_LEVEL_ERROR},
    {"warning", TRACE_LEVEL_WARNING},  {"information", TRACE_LEVEL_INFORMATION},
    {"info", TRACE_LEVEL_INFORMATION}, {"verbose", TRACE_LEVEL_VERBOSE},
};

std::string_view Trim(std::string_view text) {
    // The cast matters: isspace is undefined for the negative values that bytes from 0x80 up have
    // where char is signed.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// `b` must already be lower case; only `a` is folded.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) {
            return false;
        }
    }
    return true;
}

int DigitValue(char c, unsigned base) {
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 99;
    // The 99 for other characters lies above both bases, so they give -1, as does 'a' in base 10.
    return v < static_cast<int>(base) ? v : -1;
}

// A decimal or 0x-hexadecimal number up to `max`.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t* value) {
    unsigned base = 10;
    // "0x" without digits is not taken as a prefix; it is read as decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        const int digit = DigitValue(c, base);
        if (digit < 0) {
            return false;
        }
        v = v * base + static_cast<unsigned>(digit);
        // Checked after each digit, so v never exceeds `max` before the next multiplication and
        // cannot overflow 64 bits. With a `max` of UINT32_MAX, 4294967296 is refused at its last
        // digit.
        if (v > max) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Tries a number first, then the names. A number above TRACE_LEVEL_VERBOSE matches no name and
// fails.
bool ParseLevel(std::string_view text, UCHAR* level) {
    uint32_t number = 0;
    if (ParseNumber(text, TRACE_LEVEL_VERBOSE, &number)) {
        *level = static_cast<UCHAR>(number);
        return true;
    }
    for (const auto& entry : kLevelNames) {
        if (EqualsIgnoringCase(text, entry.name)) {
            *level = entry.level;
            return true;
        }
    }
    return false;
}

}  // namespace

// Parses into a local and assigns `setting` only at the end, so a failure leaves it unchanged.
// "info, 0x3" gives the information level, flags 3 and no file.
bool ParseTraceSetting(std::string_view text, TraceSetting* setting) {
    if (setting == nullptr) {
        return false;
    }
    const size_t first = text.find(',');
    if (first == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = text.substr(first + 1);
    const size_t second = rest.find(',');
    TraceSetting parsed;
    uint32_t flags = 0;
    if (!ParseLevel(Trim(text.substr(0, first)), &parsed.level) ||
        !ParseNumber(Trim(rest.substr(0, second)), UINT32_MAX, &flags)) {
        return false;
    }
    parsed.flags = flags;
    if (second != std::string_view::npos) {
        // Only the first two commas separate fields, so "5,1,a,b" names the file "a,b". A second
        // comma with nothing after it is an error, not a missing file.
        const std::string_view file = Trim(rest.substr(second + 1));
        if (file.empty()) {
            return false;
        }
        try {
            parsed.file.assign(file);
        } catch (...) {
            return false;
        }
    }
    *setting = std::move(parsed);
    return true;
}

}  // namespace hvx
