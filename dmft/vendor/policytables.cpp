#include "vendor/policytables.h"

namespace {

// ASCII-only upper-casing: the codes and vendor names are ASCII, and a non-ASCII character
// of the BIOS string must not fold onto one of them.
constexpr WCHAR AsciiUpper(WCHAR c) {
    return (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : c;
}

constexpr bool SameIgnoringCase(WCHAR w, char c) {
    return AsciiUpper(w) == AsciiUpper(static_cast<WCHAR>(static_cast<unsigned char>(c)));
}

}  // namespace

bool IsUsbIdOnList(std::span<const UsbIdEntry> list, DWORD vid, DWORD pid) {
    for (const UsbIdEntry& entry : list) {
        if (vid == entry.vid && pid >= entry.firstPid && pid <= entry.lastPid)
            return true;
    }
    return false;
}

bool BiosVersionHasPrefix(const WCHAR* version, const char* code) {
    if (version == nullptr || code == nullptr || code[0] == '\0')
        return false;
    for (size_t i = 0; code[i] != '\0'; ++i) {
        // A terminator in the version differs from every code character, so the loop stops
        // there and never reads past a shorter version.
        if (!SameIgnoringCase(version[i], code[i]))
            return false;
    }
    return true;
}

bool BiosListMatches(const BiosPrefixList& list, const WCHAR* version) {
    for (const char* code : list.codes) {
        if (BiosVersionHasPrefix(version, code))
            return true;
    }
    return false;
}

bool BiosVendorEquals(const WCHAR* vendor, const char* name) {
    if (vendor == nullptr || name == nullptr)
        return false;
    size_t i = 0;
    for (; name[i] != '\0'; ++i) {
        if (!SameIgnoringCase(vendor[i], name[i]))
            return false;
    }
    return vendor[i] == L'\0';
}
