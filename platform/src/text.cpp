/*
 * Converts between wide strings, UTF-8 and UTF-16 kept as raw little-endian bytes, with one
 * wchar_t holding a whole code point. The encoders walk the wide text and append through PutUtf8
 * or PutUtf16; the decoders scan by index, because one character may take several bytes. Nothing
 * here reports an error: malformed UTF-8 turns into U+FFFD, while the UTF-16 directions pass lone
 * surrogates through unchanged.
 */
#include "hvx/text.h"

namespace hvx {
namespace {

// Low byte first, so the unit 0xD83D is stored as 3D D8.
void PutUtf16(std::string& out, uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void PutUtf8(std::string& out, uint32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; they are written as U+FFFD, the
    // bytes EF BF BD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string WideToUtf16Bytes(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t wc : text) {
        const auto cp = static_cast<uint32_t>(wc);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // U+1F600 leaves v = 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200
            // give DE00.
            const uint32_t v = cp - 0x10000;
            PutUtf16(out, 0xD800 | (v >> 10));
            PutUtf16(out, 0xDC00 | (v & 0x3FF));
        } else {
            PutUtf16(out, cp & 0xFFFF);
        }
    }
    return out;
}

std::wstring Utf16BytesToWide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    // Rounds down, so an odd last byte is dropped and unit_at never reads past the end.
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i])) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        PutUtf8(out, static_cast<uint32_t>(wc));
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    // The smallest code point for each count of continuation bytes; it refuses overlong forms,
    // such as C0 80, which decodes to 0 where at least 0x80 is required.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        const int extra = b0 < 0x80           ? 0
                          : (b0 >> 5) == 0x6  ? 1
                          : (b0 >> 4) == 0xE  ? 2
                          : (b0 >> 3) == 0x1E ? 3
                                              : -1;
        bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        // E2 82 AC: the lead byte gives 2, then 0x82, then 0x20AC.
        uint32_t cp = ok ? (b0 & (0x7Fu >> extra)) : 0;
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Testing `ok` first keeps an `extra` of -1 from indexing kMin.
        if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\uFFFD');
            // Skips one byte only, so that a valid character right after a broken lead byte is
            // still decoded.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace hvx
