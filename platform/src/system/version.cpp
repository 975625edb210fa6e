// GetVersionExW: the version the machine hive describes.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "hvx/system.h"
#include "winreg.h"

namespace {

// A current Windows 11 build, for values the hive does not hold.
constexpr DWORD kDefaultMajor = 10;
constexpr DWORD kDefaultMinor = 0;
constexpr DWORD kDefaultBuild = 26100;

// Starts out with the defaults, and ReadVersion overwrites only the fields it could read, so each
// value falls back by itself.
struct Version {
    DWORD major = kDefaultMajor;
    DWORD minor = kDefaultMinor;
    DWORD build = kDefaultBuild;
    std::wstring service_pack;
};

// Leaves *value alone unless the key holds a REG_DWORD of exactly four bytes; ReadVersion relies
// on this to keep its defaults.
bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(data)) {
        return false;
    }
    *value = data;
    return true;
}

// Like ReadDword, changes *value only on success. The zeroed buffer keeps its last unit out of the
// query's reach, so the text ends there even if the stored data has no terminator.
bool ReadString(HKEY key, const wchar_t* name, std::wstring* value) {
    WCHAR buffer[256] = {};
    DWORD type = 0;
    DWORD size = sizeof(buffer) - sizeof(WCHAR);  // room for a terminator of our own
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    *value = buffer;
    return true;
}

// A decimal number making up all of text (at most nine digits).
bool ParseNumber(std::wstring_view text, DWORD* value) {
    // Nine digits reach at most 999,999,999, which fits a DWORD, so the loop needs no overflow
    // check.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    DWORD number = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        number = number * 10 + static_cast<DWORD>(c - L'0');
    }
    *value = number;
    return true;
}

// Closes the key on every way out of ReadVersion, including a std::bad_alloc thrown while a string
// is copied.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() { RegCloseKey(key); }
};

Version ReadVersion() {
    Version version;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return version;
    }
    // Made only after the open succeeded, so there is always a real key to close.
    const KeyCloser closer{key};
    std::wstring text;
    if (!ReadDword(key, L"CurrentMajorVersionNumber", &version.major)) {
        // Systems before Windows 10 keep "major.minor" as text only.
        if (ReadString(key, L"CurrentVersion", &text)) {
            // Both halves are parsed into locals first, so the pair changes together or not at
            // all: "6.1" gives 6 and 1, while "6.x" leaves 10 and 0.
            const size_t dot = text.find(L'.');
            DWORD major = 0;
            DWORD minor = 0;
            if (dot != std::wstring::npos &&
                ParseNumber(std::wstring_view(text).substr(0, dot), &major) &&
                ParseNumber(std::wstring_view(text).substr(dot + 1), &minor)) {
                version.major = major;
                version.minor = minor;
            }
        }
    } else {
        // Read only beside a numeric major version, so that the two come from the same source; if
        // it is absent, the minor version stays 0.
        ReadDword(key, L"CurrentMinorVersionNumber", &version.minor);
    }
    // The build number is stored as text; if it is missing or not purely digits, the default build
    // stays.
    if (ReadString(key, L"CurrentBuildNumber", &text)) {
        ParseNumber(text, &version.build);
    }
    ReadString(key, L"CSDVersion", &version.service_pack);
    return version;
}

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller states by this size which of the two structures it passed; any other size is
    // refused before anything is written.
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    const bool extended = size == sizeof(OSVERSIONINFOEXW);
    if (size != sizeof(OSVERSIONINFOW) && !extended) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Version version;
    try {
        // If this throws, the assignment has not taken place, so version still holds all its
        // defaults and no partly read mix.
        version = ReadVersion();
    } catch (const std::bad_alloc&) {
        // Without memory for the hive's text, the defaults stand.
    }
    // Clears everything but the size field. This supplies the terminator of szCSDVersion and
    // zeroes the extended fields that are not set below.
    std::memset(reinterpret_cast<BYTE*>(lpVersionInformation) + sizeof(DWORD), 0,
                size - sizeof(DWORD));
    lpVersionInformation->dwMajorVersion = version.major;
    lpVersionInformation->dwMinorVersion = version.minor;
    lpVersionInformation->dwBuildNumber = version.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // One unit is held back for that terminator, so a longer service pack text is cut short.
    const size_t csd_chars = std::min<size_t>(version.service_pack.size(),
                                              std::size(lpVersionInformation->szCSDVersion) - 1);
    std::copy_n(version.service_pack.data(), csd_chars, lpVersionInformation->szCSDVersion);
    if (extended) {
        // The extended structure begins with the same fields as the plain one, so the values
        // already stored stay valid through this pointer.
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(lpVersionInformation);
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
    }
    return TRUE;
}
