// What the fuzz target and the corpus replay check on any input to the parsers of outside
// text: UTF-8 decoding, GUID text and drive paths. The first byte picks the parser; the
// rest is the input (UTF-8 bytes, or little-endian 16-bit units for wide text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hvx/system.h"
#include "objbase.h"

namespace hvx_test {

inline std::wstring WideUnits(const uint8_t* data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const wchar_t unit = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

// UTF-8 -> wide: the size query and the conversion agree; valid input round-trips exactly.
inline std::string CheckUtf8(const uint8_t* data, size_t size) {
    if (size == 0) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);
    const int needed = MultiByteToWideChar(CP_UTF8, 0, bytes, length, nullptr, 0);
    if (needed <= 0 || needed > length) {
        return "bad size query";
    }
    std::vector<wchar_t> wide(static_cast<size_t>(needed));
    if (MultiByteToWideChar(CP_UTF8, 0, bytes, length, wide.data(), needed) != needed) {
        return "conversion disagrees with the size query";
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0) == 0) {
        return {};  // invalid input: replaced, nothing more to compare
    }
    const int back =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), needed, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(back), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), needed, narrow.data(), back, nullptr, nullptr);
    return narrow == std::string(bytes, size) ? std::string() : "valid UTF-8 did not round-trip";
}

// GUID text: whatever parses prints back as the same text in upper case.
inline std::string CheckGuidText(const uint8_t* data, size_t size) {
    const std::wstring text = WideUnits(data, size);
    CLSID clsid{};
    const HRESULT hr = CLSIDFromString(text.c_str(), &clsid);
    if (hr == CO_E_CLASSSTRING) {
        return clsid == GUID_NULL ? std::string() : "failure left a value";
    }
    if (hr != S_OK) {
        return "unexpected status";
    }
    WCHAR printed[CHARS_IN_GUID];
    StringFromGUID2(clsid, printed, CHARS_IN_GUID);
    std::wstring upper = text;
    for (wchar_t& c : upper) {
        c = (c >= L'a' && c <= L'f') ? static_cast<wchar_t>(c - 32) : c;
    }
    return upper == printed ? std::string() : "parsed text does not print back";
}

// Drive paths: a mapped path never climbs out of the drive root.
inline std::string CheckDrivePath(const uint8_t* data, size_t size) {
    const std::wstring text = WideUnits(data, size);
    const auto mapped = hvx::MapDrivePath(text);
    if (!mapped) {
        return {};
    }
    const std::string root = hvx::DriveRoot() + "/";
    if (mapped->compare(0, root.size(), root) != 0) {
        return "mapped outside the drive root";
    }
    size_t start = root.size();
    while (start <= mapped->size()) {
        size_t end = mapped->find('/', start);
        end = end == std::string::npos ? mapped->size() : end;
        const std::string component = mapped->substr(start, end - start);
        if (component == ".." || component == "." || (component.empty() && end != mapped->size())) {
            return "mapped path has a relative or empty component";
        }
        start = end + 1;
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(text.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    return {};
}

inline std::string CheckTextInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return {};
    }
    switch (data[0] % 3) {
        case 0:
            return CheckUtf8(data + 1, size - 1);
        case 1:
            return CheckGuidText(data + 1, size - 1);
        default:
            return CheckDrivePath(data + 1, size - 1);
    }
}

}  // namespace hvx_test
