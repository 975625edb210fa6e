// GUIDs as text: the braced registry form, both ways.
#include <array>

#include "combaseapi.h"

namespace {

// Doubles as the index of the terminator, with the closing brace one place before it, so a full
// buffer holds 39 characters.
constexpr int kGuidChars = 38;  // without the terminator

// Offsets of the hex digit pairs in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", in the
// order of the GUID's bytes as the text shows them (Data1..Data3 big-endian first).
constexpr std::array<int, 16> kBytePositions = {1,  3,  5,  7,  10, 12, 15, 17,
                                                20, 22, 25, 27, 29, 31, 33, 35};
// Offsets count the opening brace: the first dash follows the brace and eight digits, at 9.
constexpr std::array<int, 4> kDashPositions = {9, 14, 19, 24};

// Shifts take the bytes by value, so the result doesn't depend on the host's byte order: Data1
// 0x5E0C7A21 gives 5E, 0C, 7A, 21. Data4 is already in text order.
std::array<uint8_t, 16> TextOrderBytes(const GUID& g) {
    return {static_cast<uint8_t>(g.Data1 >> 24),
            static_cast<uint8_t>(g.Data1 >> 16),
            static_cast<uint8_t>(g.Data1 >> 8),
            static_cast<uint8_t>(g.Data1),
            static_cast<uint8_t>(g.Data2 >> 8),
            static_cast<uint8_t>(g.Data2),
            static_cast<uint8_t>(g.Data3 >> 8),
            static_cast<uint8_t>(g.Data3),
            g.Data4[0],
            g.Data4[1],
            g.Data4[2],
            g.Data4[3],
            g.Data4[4],
            g.Data4[5],
            g.Data4[6],
            g.Data4[7]};
}

GUID FromTextOrderBytes(const std::array<uint8_t, 16>& b) {
    GUID g{};
    // Each byte is widened before shifting; as a promoted int, a byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    g.Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = b[8 + i];
    }
    return g;
}

// Writes 39 characters without checking for room; callers must guarantee the space.
void FormatGuid(const GUID& g, WCHAR* out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto bytes = TextOrderBytes(g);
    out[0] = L'{';
    for (int dash : kDashPositions) {
        out[dash] = L'-';
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The high nibble comes first: byte 0 of value 0x5E puts '5' at offset 1 and 'E' at offset
        // 2.
        out[kBytePositions[i]] = static_cast<WCHAR>(kHex[bytes[i] >> 4]);
        out[kBytePositions[i] + 1] = static_cast<WCHAR>(kHex[bytes[i] & 0xF]);
    }
    out[kGuidChars - 1] = L'}';
    out[kGuidChars] = L'\0';
}

// Returns -1 for a non-digit, which FitsAt tests for. ParseGuid converts digits only after every
// position has passed, so -1 never reaches its shift.
int HexValue(WCHAR c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Whether text[pos] is the character the braced form has there. Callers walk the
// positions in order and stop at the first mismatch, so the terminator (which matches
// nothing) ends the walk before anything past it is read.
bool FitsAt(const WCHAR* text, int pos) {
    const WCHAR c = text[pos];
    if (pos == 0) {
        return c == L'{';
    }
    if (pos == kGuidChars - 1) {
        return c == L'}';
    }
    for (int dash : kDashPositions) {
        if (pos == dash) {
            return c == L'-';
        }
    }
    return HexValue(c) >= 0;
}

// Checks the whole shape before converting, and writes the result only on success.
bool ParseGuid(const WCHAR* text, GUID* out) {
    for (int pos = 0; pos < kGuidChars; ++pos) {
        if (!FitsAt(text, pos)) {
            return false;
        }
    }
    // Reading index 38 is within the string because the 38 characters before it all matched;
    // anything but the terminator there is trailing text and is rejected.
    if (text[kGuidChars] != L'\0') {
        return false;
    }
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const WCHAR* digits = text + kBytePositions[i];
        bytes[i] = static_cast<uint8_t>((HexValue(digits[0]) << 4) | HexValue(digits[1]));
    }
    *out = FromTextOrderBytes(bytes);
    return true;
}

HRESULT ParseInto(LPCOLESTR text, GUID* out, HRESULT bad_text) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // Null text is not an error: it yields GUID_NULL and success, unlike malformed text, which
    // yields GUID_NULL with the caller's error code.
    if (text == nullptr) {
        *out = GUID_NULL;
        return S_OK;
    }
    if (!ParseGuid(text, out)) {
        *out = GUID_NULL;
        return bad_text;
    }
    return S_OK;
}

// On success the caller owns the string and releases it with CoTaskMemFree.
HRESULT AllocatedGuidString(const GUID& g, LPOLESTR* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(WCHAR)));
    if (*out == nullptr) {
        return E_OUTOFMEMORY;
    }
    FormatGuid(g, *out);
    return S_OK;
}

}  // namespace

// Returns the character count including the terminator, or 0 with the buffer untouched when it is
// null or too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (lpsz == nullptr || cchMax < CHARS_IN_GUID) {
        return 0;
    }
    FormatGuid(rguid, lpsz);
    return CHARS_IN_GUID;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return AllocatedGuidString(rclsid, lplpsz);
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return AllocatedGuidString(rclsid, lplpsz);
}

// Differs from IIDFromString only in the code for malformed text; a null destination gives
// E_INVALIDARG in both.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    return ParseInto(lpsz, pclsid, CO_E_CLASSSTRING);
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    return ParseInto(lpsz, lpiid, E_INVALIDARG);
}
