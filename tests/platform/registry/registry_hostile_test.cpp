// Names that look like SQL, quotes, wildcards and unusual characters are stored literally and
// never change what the hive's statements do; over-long names are refused without a trace.
// A damaged hive file fails every operation on it, and the registry counts those failures.
#include "registry_fixture.h"

namespace {

using hvx_test::BytesOf;
using hvx_test::Key;

class RegistryHostileNameTest : public hvx_test::RegistryFixture {};

const std::vector<std::wstring>& HostileNames() {
    static const std::vector<std::wstring> names = {
        L"it's",
        L"\"double\"",
        L"'; DROP TABLE keys; --",
        L"'); DELETE FROM vals; --",
        L"x' OR '1'='1",
        L"%",
        L"_",
        L"a%b",
        L"a_b",
        L"*",
        L"?",
        L"NULL",
        L"tab\there",
        L"line\nbreak",
        L"\u65E5\u672C\u8A9E",
        std::wstring(L"emoji ") + static_cast<wchar_t>(0x1F600),
        L" leading and trailing ",
    };
    return names;
}

TEST_F(RegistryHostileNameTest, KeyAndValueNamesAreStoredLiterally) {
    Key parent = CreateKey(HKEY_CURRENT_USER, L"Hostile");
    const auto& names = HostileNames();
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        Key key = CreateKey(parent, names[i].c_str());
        ASSERT_EQ(SetDword(key, names[i].c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(parent, names[i].c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
    }
    // Every name is found as itself, with its own data, and nothing else was touched.
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Query(parent, names[i].c_str()).data, BytesOf(static_cast<DWORD>(i)));
        Key key;
        ASSERT_EQ(RegOpenKeyExW(parent, names[i].c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key), std::vector<std::wstring>{names[i]});
        EXPECT_EQ(Query(key, names[i].c_str()).data, BytesOf(static_cast<DWORD>(i)));
    }
    EXPECT_EQ(ValueNames(parent), names);
    EXPECT_EQ(SubkeyNames(parent).size(), names.size());
    // Wildcard look-alikes match nothing else.
    EXPECT_EQ(Query(parent, L"aXb").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(parent, L"anything").status, ERROR_FILE_NOT_FOUND);
    // Deleting one of them deletes exactly that one.
    ASSERT_EQ(RegDeleteValueW(parent, L"%"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(parent, L"'; DROP TABLE keys; --"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(parent).size(), names.size() - 1);
    EXPECT_EQ(SubkeyNames(parent).size(), names.size() - 1);
}

TEST_F(RegistryHostileNameTest, BackslashesAreOrdinaryInValueNames) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Slashes");
    ASSERT_EQ(SetDword(key, L"a\\b", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"\\", 2), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"a\\b", L"\\"}));
    EXPECT_EQ(Query(key, L"A\\B").data, BytesOf(DWORD{1}));
    EXPECT_TRUE(SubkeyNames(key).empty());  // no key "a" appeared
}

TEST_F(RegistryHostileNameTest, OverLongNamesAreRefusedWithoutATrace) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Long");
    // Counted in UTF-16 units: 128 astral characters are 256 units.
    const std::wstring astral_key(128, static_cast<wchar_t>(0x1F600));
    const std::wstring long_path = L"ok\\" + std::wstring(300, L'x') + L"\\deeper";
    const std::wstring long_value(20000, L'\'');
    HKEY out = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, astral_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(key, long_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SetDword(key, long_value.c_str(), 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Query(key, long_value.c_str()).status, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(SubkeyNames(key).empty());  // not even "ok"
    EXPECT_TRUE(ValueNames(key).empty());
}

// A hive file that is not a hive: every operation fails and is counted against that hive
// alone; what callers cause themselves is not a failure of the hive.
TEST_F(RegistryHostileNameTest, ADamagedHiveCountsItsFailures) {
    Key machine = CreateKey(HKEY_LOCAL_MACHINE, L"Fine");
    EXPECT_EQ(SetDword(machine, L"v", 1), ERROR_SUCCESS);
    HKEY out = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Missing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    EXPECT_EQ(SetDword(machine, L"v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(hvx::GetHiveFailures(hvx::RegistryHive::kLocalMachine).count, 0u);

    hvx_test::WriteFile(HiveFile("HKCU.sqlite"), std::string(8192, 'x'));
    const LSTATUS created =
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Store", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                        nullptr);
    EXPECT_EQ(created, ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Store", 0, KEY_READ, &out), created);
    const hvx::HiveFailures user = hvx::GetHiveFailures(hvx::RegistryHive::kCurrentUser);
    EXPECT_EQ(user.count, 2u);
    EXPECT_EQ(user.first, created);
    EXPECT_EQ(hvx::GetHiveFailures(hvx::RegistryHive::kLocalMachine).count, 0u);

    // Another folder starts a fresh count.
    hvx::SetRegistryDirectory(HiveFile("elsewhere"));
    EXPECT_EQ(hvx::GetHiveFailures(hvx::RegistryHive::kCurrentUser).count, 0u);
}

}  // namespace
