// GetVersionExW: the machine hive's version, the default, and the size rules.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "hvx/registry.h"
#include "hvx/system.h"
#include "winreg.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class VersionTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() /
                  ("hvx_version_" + std::to_string(getpid()) + "_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an aborted run with the same process id would bring old values into the
        // test.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        hvx::SetRegistryDirectory(folder_.string());
    }
    void TearDown() override {
        // The registry is pointed away from the folder before the folder is deleted.
        hvx::SetRegistryDirectory("");
        fs::remove_all(folder_);
    }

    static void SetDword(const wchar_t* name, DWORD value) {
        Set(name, REG_DWORD, &value, sizeof(value));
    }
    static void SetString(const wchar_t* name, const std::wstring& value) {
        // The registry takes the size in bytes, terminator included: L"6.3" counts as 4
        // characters, which is 16 bytes where WCHAR has 4.
        Set(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    }
    // Opens the key, or creates it on the first write of a test. The ASSERT leaves only this
    // function, so the calling test goes on after a failure.
    static void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static OSVERSIONINFOEXW Query() {
        OSVERSIONINFOEXW info;
        // The fill pattern makes a field that the call leaves unwritten stand out, where zero
        // could pass for a real value.
        std::memset(&info, 0xCC, sizeof(info));
        // Must follow the fill, because the size tells GetVersionExW which of the two structures
        // it was given.
        info.dwOSVersionInfoSize = sizeof(info);
        EXPECT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
        return info;
    }

    fs::path folder_;
};

TEST_F(VersionTest, DefaultIsACurrentWindowsInBothForms) {
    // Nothing has been written to the fresh registry folder, so these values are the built-in
    // default.
    const OSVERSIONINFOEXW ex = Query();
    EXPECT_EQ(ex.dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 26100u);
    EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(std::wstring(ex.szCSDVersion), L"");
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wServicePackMinor, 0);
    EXPECT_EQ(ex.wSuiteMask, VER_SUITE_SINGLEUSERTS);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(ex.wReserved, 0);

    // The short form: nothing past its end is written.
    OSVERSIONINFOEXW buffer;
    // The memory is a whole long structure, but the size names the short one. The fields after the
    // short form must keep the pattern: 0xCCCC in a 16-bit field, 0xCC in a byte.
    std::memset(&buffer, 0xCC, sizeof(buffer));
    buffer.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&buffer)));
    EXPECT_EQ(buffer.dwMajorVersion, 10u);
    EXPECT_EQ(buffer.dwBuildNumber, 26100u);
    EXPECT_EQ(buffer.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(buffer.wServicePackMajor, 0xCCCC);
    EXPECT_EQ(buffer.wProductType, 0xCC);
}

TEST_F(VersionTest, HiveValues) {
    struct Case {
        const char* label;
        std::function<void()> write;
        DWORD major, minor, build;
        const wchar_t* service_pack;
    };
    // The cases share one hive and depend on their order. The second writes only the service pack
    // and still expects build 22631 from the first.
    const Case cases[] = {
        {"windows 11 23H2",
         [] {
             SetDword(L"CurrentMajorVersionNumber", 10);
             SetDword(L"CurrentMinorVersionNumber", 0);
             SetString(L"CurrentBuildNumber", L"22631");
         },
         10, 0, 22631, L""},
        {"with a service pack", [] { SetString(L"CSDVersion", L"Service Pack 1"); }, 10, 0, 22631,
         L"Service Pack 1"},
        {"windows 8.1: text version only",
         [] {
             // The numeric values from the first case must go, so that the version is taken from
             // the text "6.3". Removing CSDVersion makes the service pack empty again.
             HKEY key = nullptr;
             ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_ALL_ACCESS, &key),
                       ERROR_SUCCESS);
             RegDeleteValueW(key, L"CurrentMajorVersionNumber");
             RegDeleteValueW(key, L"CurrentMinorVersionNumber");
             RegDeleteValueW(key, L"CSDVersion");
             RegCloseKey(key);
             SetString(L"CurrentVersion", L"6.3");
             SetString(L"CurrentBuildNumber", L"9600");
         },
         6, 3, 9600, L""},
        {"malformed values fall back",
         [] {
             // The numeric version is still absent, so the text is all there is to parse. "9600a"
             // is refused as a whole, not read as 9600, and the default build 26100 returns.
             SetString(L"CurrentVersion", L"six.three");
             SetString(L"CurrentBuildNumber", L"9600a");
         },
         10, 0, 26100, L""},
        {"wrongly typed values fall back",
         [] {
             // Each value has the other's type: text where a DWORD is expected, and a DWORD where
             // text is expected. Neither is converted, and CurrentVersion still holds the
             // malformed text, so the default applies.
             SetString(L"CurrentMajorVersionNumber", L"11");
             SetDword(L"CurrentBuildNumber", 30000);
         },
         10, 0, 26100, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.write();
        const OSVERSIONINFOEXW info = Query();
        EXPECT_EQ(info.dwMajorVersion, c.major);
        EXPECT_EQ(info.dwMinorVersion, c.minor);
        EXPECT_EQ(info.dwBuildNumber, c.build);
        EXPECT_EQ(std::wstring(info.szCSDVersion), c.service_pack);
    }
}

TEST_F(VersionTest, SizeMustNameOneOfTheStructures) {
    // The size must match exactly; one byte less or more than the short form is refused. 276 is
    // five DWORDs and 128 two-byte characters, 20 + 256, and the long form adds 8.
    const DWORD sizes[] = {0,
                           sizeof(OSVERSIONINFOW) - 1,
                           sizeof(OSVERSIONINFOW) + 1,
                           276,  // the short form's size where WCHAR is 2 bytes
                           284,  // the long form's size where WCHAR is 2 bytes
                           sizeof(OSVERSIONINFOEXW) + 4};
    for (DWORD size : sizes) {
        SCOPED_TRACE(size);
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The structure began as zeros, so this shows that the refused call did not fill in the
        // version.
        EXPECT_EQ(info.dwMajorVersion, 0u);
    }
    // A null pointer has an error of its own, distinct from that of a wrong size.
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
