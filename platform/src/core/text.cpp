/*
 * Converts between wide strings holding one code point per wchar_t and either UTF-16 little-endian
 * bytes or UTF-8. The UTF-16 pair splits and joins surrogates itself, while the UTF-8 pair leaves
 * validity to utf8::Encode and utf8::Decode. UTF-16 passes lone surrogates through, whereas UTF-8
 * replaces them with U+FFFD.
 */
#include "hvx/text.h"

#include "core/utf8.h"

namespace hvx {
namespace {

void PutUtf16(std::string& out, uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

void PutUtf8(std::string& out, uint32_t cp) {
    char bytes[utf8::kMaxUnits];
    out.append(bytes, utf8::Encode(cp, bytes));
}

}  // namespace

std::string WideToUtf16Bytes(std::wstring_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (wchar_t wc : text) {
        const auto cp = static_cast<uint32_t>(wc);
        // U+1F600 gives v = 0xF600, hence the units D83D and DE00, stored as the bytes 3D D8 00
        // DE.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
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
    // Rounds down, so an odd last byte is ignored.
    const size_t units = bytes.size() / 2;
    auto unit_at = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i])) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < units; ++i) {
        const uint32_t u = unit_at(i);
        // A high surrogate joins only with a low one right after it; otherwise it is pushed alone
        // and the next unit is examined on its own.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const uint32_t low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(
                    static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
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
    // A lower bound: non-ASCII characters take more bytes and let the string grow.
    out.reserve(text.size());
    for (wchar_t wc : text) {
        PutUtf8(out, static_cast<uint32_t>(wc));
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Each byte of an invalid sequence is replaced on its own.
        const utf8::Decoded decoded = utf8::Decode(text.data() + i, text.size() - i);
        out.push_back(
            static_cast<wchar_t>(decoded.valid ? decoded.code_point : utf8::kReplacementCharacter));
        i += decoded.valid ? decoded.length : 1;
    }
    return out;
}

}  // namespace hvx
