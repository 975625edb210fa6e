// Checks of the registration keys, shared by the in-process and the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace dmft_test {

inline constexpr WCHAR kClassKey[] =
    L"Software\\Classes\\CLSID\\{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}";
inline constexpr WCHAR kServerKey[] =
    L"Software\\Classes\\CLSID\\{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}\\InProcServer32";

// Whether HKLM\`path` exists.
inline bool MachineKeyExists(const WCHAR* path) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (key != nullptr) {
        RegCloseKey(key);
    }
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
    return status == ERROR_SUCCESS;
}

// Expects HKLM\`path` to hold the value `name` (null: the default value) as REG_SZ with
// exactly the characters of `expected` and one terminator, and nothing else.
inline void ExpectStringValue(const WCHAR* path, const WCHAR* name, const std::wstring& expected) {
    SCOPED_TRACE(testing::Message() << "value " << (name != nullptr ? name : L"(default)"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(bytes, (expected.size() + 1) * sizeof(WCHAR));
    std::vector<WCHAR> data(bytes / sizeof(WCHAR) + 1, L'#');
    DWORD read = bytes;
    EXPECT_EQ(
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &read),
        ERROR_SUCCESS);
    EXPECT_EQ(read, bytes);
    const std::wstring expectedWithTerminator = expected + L'\0';
    EXPECT_EQ(std::wstring(data.data(), read / sizeof(WCHAR)), expectedWithTerminator);
    RegCloseKey(key);
}

// Expects the number of values and subkeys of HKLM\`path`.
inline void ExpectKeyShape(const WCHAR* path, DWORD values, DWORD subkeys) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD valueCount = 0;
    DWORD subkeyCount = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr,
                               &valueCount, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(valueCount, values);
    EXPECT_EQ(subkeyCount, subkeys);
    RegCloseKey(key);
}

// Expects exactly the keys and values registration writes, with `modulePath` as server.
inline void ExpectRegistered(const std::wstring& modulePath) {
    ExpectKeyShape(kClassKey, 1, 1);
    ExpectStringValue(kClassKey, nullptr, L"QvDMFTIL");
    ExpectKeyShape(kServerKey, 2, 0);
    ExpectStringValue(kServerKey, nullptr, modulePath);
    ExpectStringValue(kServerKey, L"ThreadingModel", L"Both");
}

}  // namespace dmft_test
