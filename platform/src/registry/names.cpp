/*
 * Builds the two forms of a registry name and cuts key paths into such names. SplitKeyPath passes
 * each piece between backslashes to MakeStoredName, which keeps the spelling and runs every UTF-16
 * unit through FoldUnit for the comparison form. Folding works on fixed code point ranges, so no
 * locale is consulted.
 */
#include "registry/names.h"

#include "hvx/text.h"
#include "winerror.h"

namespace hvx::registry {
namespace {

// Latin Extended-A alternates upper and lower case letters; these ranges start with an upper
// case letter on an even or odd code point. U+0130/U+0131 (dotted and dotless i) and U+0138,
// U+0149 (no upper case) are left alone.
constexpr bool IsLatinExtendedALower(uint16_t u) {
    if ((u >= 0x0100 && u <= 0x012F) || (u >= 0x0132 && u <= 0x0137) ||
        (u >= 0x014A && u <= 0x0177)) {
        // Odd is lower case here: U+0101 folds to U+0100.
        return (u & 1) == 1;
    }
    if ((u >= 0x0139 && u <= 0x0148) || (u >= 0x0179 && u <= 0x017E)) {
        // Even is lower case here: U+013A folds to U+0139.
        return (u & 1) == 0;
    }
    return false;
}

}  // namespace

uint16_t FoldUnit(uint16_t u) {
    if (u < 0x80) {
        return (u >= 'a' && u <= 'z') ? static_cast<uint16_t>(u - 0x20) : u;
    }
    // U+00F7 is the division sign; subtracting 0x20 would turn it into the multiplication sign
    // U+00D7.
    if (u >= 0x00E0 && u <= 0x00FE && u != 0x00F7) {
        return static_cast<uint16_t>(u - 0x20);
    }
    if (u == 0x00FF) {
        return 0x0178;
    }
    if (IsLatinExtendedALower(u)) {
        return static_cast<uint16_t>(u - 1);
    }
    // Must come before the range below, which would give U+03A2 instead of capital sigma.
    if (u == 0x03C2) {  // final sigma
        return 0x03A3;
    }
    if (u >= 0x03B1 && u <= 0x03C9) {
        return static_cast<uint16_t>(u - 0x20);
    }
    if (u >= 0x0430 && u <= 0x044F) {
        return static_cast<uint16_t>(u - 0x20);
    }
    if (u >= 0x0450 && u <= 0x045F) {
        return static_cast<uint16_t>(u - 0x50);
    }
    return u;
}

StoredName MakeStoredName(std::wstring_view name) {
    StoredName stored;
    stored.utf16 = WideToUtf16Bytes(name);
    stored.folded.resize(stored.utf16.size());
    for (size_t i = 0; i + 1 < stored.utf16.size(); i += 2) {
        const auto unit = static_cast<uint16_t>(static_cast<uint8_t>(stored.utf16[i]) |
                                                (static_cast<uint8_t>(stored.utf16[i + 1]) << 8));
        const uint16_t folded = FoldUnit(unit);
        // High byte first, so that plain byte comparison follows unit values: U+00FF is 00 FF and
        // sorts before U+0100 as 01 00, which low byte first would reverse.
        stored.folded[i] = static_cast<char>(folded >> 8);
        stored.folded[i + 1] = static_cast<char>(folded & 0xFF);
    }
    return stored;
}

LSTATUS SplitKeyPath(const WCHAR* path, std::vector<StoredName>* names) {
    names->clear();
    if (path == nullptr || path[0] == L'\0') {
        return ERROR_SUCCESS;
    }
    if (path[0] == L'\\') {
        return ERROR_BAD_PATHNAME;
    }
    const std::wstring_view all(path);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(L'\\', start);
        if (end == std::wstring_view::npos) {
            end = all.size();
        }
        if (end > start) {
            StoredName name = MakeStoredName(all.substr(start, end - start));
            // Measured after conversion, because a character beyond U+FFFF takes two units.
            if (name.units() > kMaxKeyNameUnits) {
                // Drops the names already split, so a failed call leaves no partial path.
                names->clear();
                return ERROR_INVALID_PARAMETER;
            }
            names->push_back(std::move(name));
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

}  // namespace hvx::registry
