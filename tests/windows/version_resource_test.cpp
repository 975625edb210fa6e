// The module's version resource as Windows' version library reads it (version.dll; Wine's
// own under Wine): the fixed part, the translation and the strings of the US English,
// Unicode block, against the version the build gives this program (the project's, which the
// INF's DriverVer carries too).
//
//   windows_version_resource_test [gtest flags] [--expected-version=A.B.C.D]
//
// The argument replaces the build's version, so that a check of a driver package can hold
// the DLL to the version its INF names.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_path.h"

#ifndef HVX_EXPECTED_VERSION
#error "HVX_EXPECTED_VERSION (the project's version, A.B.C.D) must be defined by the build"
#endif

namespace {

std::string g_expectedVersion = HVX_EXPECTED_VERSION;

// A version's four numbers; none if the text is not exactly four numbers of 0 to 65535.
std::optional<std::array<WORD, 4>> ParseVersion(const std::string& text) {
    std::array<WORD, 4> parts{};
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') {
                return std::nullopt;
            }
            ++at;
        }
        unsigned long value = 0;
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
            value = value * 10 + static_cast<unsigned long>(text[at] - '0');
            ++at;
        }
        if (at == start || value > 0xFFFF) {
            return std::nullopt;
        }
        parts[i] = static_cast<WORD>(value);
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return parts;
}

TEST(VersionText, ParsesOnlyFourNumbers) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"0.1.0.0", true},    {"65535.0.0.65535", true}, {"0.1.0", false},
        {"0.1.0.0.0", false}, {"0.1.0.65536", false},    {"0.1..0", false},
        {"0.1.0.0 ", false},  {"a.1.0.0", false},        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseVersion(c.text).has_value(), c.valid) << "'" << c.text << "'";
    }
    EXPECT_EQ(ParseVersion("12.3.456.7"), (std::array<WORD, 4>{12, 3, 456, 7}));
}

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

class VersionResourceTest : public testing::Test {
  protected:
    void SetUp() override {
        const auto expected = ParseVersion(g_expectedVersion);
        ASSERT_TRUE(expected.has_value())
            << "expected version '" << g_expectedVersion << "' is not four numbers";
        expected_ = *expected;

        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(TestModulePath(), &ignored);
        ASSERT_NE(size, 0u) << "GetFileVersionInfoSizeW: " << GetLastError();
        info_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(TestModulePath(), 0, size, info_.data()))
            << "GetFileVersionInfoW: " << GetLastError();
    }

    // The value at path and its length as VerQueryValueW reports it (bytes for binary
    // values, characters for strings).
    const void* Query(const std::wstring& path, UINT* length) {
        void* value = nullptr;
        *length = 0;
        if (!VerQueryValueW(info_.data(), path.c_str(), &value, length)) {
            return nullptr;
        }
        return value;
    }

    std::optional<std::wstring> QueryString(const std::wstring& name) {
        UINT length = 0;
        const auto* text =
            static_cast<const wchar_t*>(Query(L"\\StringFileInfo\\040904B0\\" + name, &length));
        if (text == nullptr) {
            return std::nullopt;
        }
        return std::wstring(text, wcsnlen(text, length));
    }

    std::array<WORD, 4> expected_{};
    std::vector<BYTE> info_;
};

TEST_F(VersionResourceTest, FixedInfoCarriesTheVersionOfADll) {
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(Query(L"\\", &length));
    ASSERT_NE(fixed, nullptr) << "no VS_FIXEDFILEINFO";
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));

    const DWORD high = static_cast<DWORD>(expected_[0]) << 16 | expected_[1];
    const DWORD low = static_cast<DWORD>(expected_[2]) << 16 | expected_[3];
    struct Field {
        const char* name;
        DWORD actual;
        DWORD expected;
    };
    const Field fields[] = {
        {"dwSignature", fixed->dwSignature, 0xFEEF04BD},
        {"dwStrucVersion", fixed->dwStrucVersion, 0x00010000},
        {"dwFileVersionMS", fixed->dwFileVersionMS, high},
        {"dwFileVersionLS", fixed->dwFileVersionLS, low},
        {"dwProductVersionMS", fixed->dwProductVersionMS, high},
        {"dwProductVersionLS", fixed->dwProductVersionLS, low},
        {"dwFileFlagsMask", fixed->dwFileFlagsMask, 0x3F},  // every VS_FF_ flag
        {"dwFileOS", fixed->dwFileOS, 0x00040004},          // VOS_NT_WINDOWS32
        {"dwFileType", fixed->dwFileType, 2},               // VFT_DLL
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.actual, f.expected)
            << f.name << ": 0x" << std::hex << f.actual << ", expected 0x" << f.expected
            << " (version " << g_expectedVersion << ")";
    }
}

TEST_F(VersionResourceTest, TranslationIsUsEnglishUnicode) {
    UINT length = 0;
    const auto* pairs = static_cast<const WORD*>(Query(L"\\VarFileInfo\\Translation", &length));
    ASSERT_NE(pairs, nullptr) << "no \\VarFileInfo\\Translation";
    // One language and code page pair, naming the one string block.
    ASSERT_EQ(length, 2 * sizeof(WORD));
    EXPECT_EQ(pairs[0], 0x0409);  // US English
    EXPECT_EQ(pairs[1], 1200);    // UTF-16LE
    wchar_t block[9];
    swprintf(block, 9, L"%04X%04X", pairs[0], pairs[1]);
    EXPECT_STREQ(block, L"040904B0");
}

TEST_F(VersionResourceTest, StringsNameTheProductAndItsVersion) {
    const std::wstring version = Widen(g_expectedVersion);
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", L"Halvex"},
        {L"FileDescription", L"Halvex camera device transform"},
        {L"FileVersion", version},
        {L"InternalName", L"QvDMFTIL.dll"},
        {L"LegalCopyright", L"Copyright (C) Halvex. All rights reserved."},
        {L"OriginalFilename", L"QvDMFTIL.dll"},
        {L"ProductName", L"Halvex camera driver"},
        {L"ProductVersion", version},
    };
    for (const auto& [name, expected] : strings) {
        const auto actual = QueryString(name);
        if (!actual) {
            ADD_FAILURE() << "no string " << Narrow(name);
            continue;
        }
        EXPECT_EQ(Narrow(*actual), Narrow(expected)) << Narrow(name);
    }
}

// The reading is not vacuous: a program without a version resource has none to read.
TEST(VersionResource, ProgramWithoutOneAnswersNone) {
    std::wstring self(MAX_PATH, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    ASSERT_FALSE(self.empty());
    DWORD ignored = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(self.c_str(), &ignored), 0u);
}

}  // namespace

// GoogleTest's own main with one more argument: --expected-version=A.B.C.D.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kOption = "--expected-version=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, kOption.size()) == kOption) {
            g_expectedVersion = arg.substr(kOption.size());
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
