// The roots that are views of the hives: HKEY_CLASSES_ROOT (the user's classes over the
// machine's), HKEY_USERS (.DEFAULT and the user's security id) and HKEY_CURRENT_CONFIG (the
// machine's current hardware profile).
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>

#include "fault_loop.h"
#include "hvx/fault.h"
#include "registry_fixture.h"

namespace {

using hvx_test::Key;
using hvx_test::WideBytes;

// Works on the same keys through a view and through the hive beneath it, to check which hive
// answers a read and which one takes a write or a deletion. ClassesRootTest seeds both hives
// before each test, and its helpers turn the outcome of a read, errors included, into text that
// tables of cases can compare. EmptyRegistryTest adds no keys to the base fixture, for tests that
// need absent, damaged or freshly created hives. Tests change the hives as they go, so later
// checks depend on the steps before them.
constexpr const wchar_t* kMachineClasses = L"Software\\Classes";
// The path is the same in both hives; the root it is opened under tells the two apart.
constexpr const wchar_t* kUserClasses = L"Software\\Classes";

// Classes in both hives: ".txt" in both, "CLSID\{A}" the machine's only, "CLSID\{B}" the
// user's only.
class ClassesRootTest : public hvx_test::RegistryFixture {
  protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        // The default values differ, so a read shows which hive answered. OnlyMachine and OnlyUser
        // each exist on one side, which makes the tests cover merging value by value and not just
        // key by key.
        Key machine_txt = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.txt");
        ASSERT_EQ(SetString(machine_txt, nullptr, L"machine"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(machine_txt, L"OnlyMachine", L"m"), ERROR_SUCCESS);
        Key user_txt = CreateKey(HKEY_CURRENT_USER, L"Software\\Classes\\.txt");
        ASSERT_EQ(SetString(user_txt, nullptr, L"user"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(user_txt, L"OnlyUser", L"u"), ERROR_SUCCESS);
        // Neither key gets a value, so reading one gives "<2>" while a missing key gives "<no
        // key>". Creating them also creates their parent, so CLSID itself exists in both hives.
        Key a = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}");
        Key b = CreateKey(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{B}");
    }

    // Returns the string without its terminator, "<no key>" if the open fails for whatever reason,
    // or the query's status in angle brackets, such as "<2>" for ERROR_FILE_NOT_FOUND. Tests that
    // care about the exact open error call RegOpenKeyExW themselves.
    static std::wstring StringOf(HKEY root, const wchar_t* path, const wchar_t* name) {
        Key key;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
            return L"<no key>";
        }
        const Queried q = Query(key, name);
        if (q.status != ERROR_SUCCESS) {
            return L"<" + std::to_wstring(q.status) + L">";
        }
        // The data arrives as bytes, so its size is divided into characters first: "user" with its
        // terminator is 5 characters. The copy uses the rounded-down length and cannot run past
        // the data.
        std::wstring text(q.data.size() / sizeof(WCHAR), L'\0');
        std::memcpy(text.data(), q.data.data(), text.size() * sizeof(WCHAR));
        // Drops the last character, taken to be the terminator. Empty data is returned as it is,
        // since size() - 1 would wrap around.
        return text.empty() ? text : text.substr(0, text.size() - 1);
    }
    // Where a value written through HKEY_CLASSES_ROOT landed: "user", "machine" or "nowhere".
    static std::string WhereIs(const std::wstring& classes_path, const wchar_t* value) {
        const std::wstring user = std::wstring(kUserClasses) + L"\\" + classes_path;
        const std::wstring machine = std::wstring(kMachineClasses) + L"\\" + classes_path;
        // Reads go to the two hives directly, not through the merged view. The data must be
        // exactly "v", so a missing key or value, which StringOf reports in angle brackets, counts
        // as not there.
        const bool in_user = StringOf(HKEY_CURRENT_USER, user.c_str(), value) == L"v";
        const bool in_machine = StringOf(HKEY_LOCAL_MACHINE, machine.c_str(), value) == L"v";
        return in_user && in_machine ? "both"
               : in_user             ? "user"
               : in_machine          ? "machine"
                                     : "nowhere";
    }
};

TEST_F(ClassesRootTest, ReadsTheUsersClassesOverTheMachines) {
    struct Case {
        const wchar_t* path;
        const wchar_t* value;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L".txt", nullptr, L"user"},           // in both: the user's
        {L".txt", L"OnlyMachine", L"m"},       // the user's key lacks it: the machine's
        {L".txt", L"OnlyUser", L"u"},          // the user's alone
        {L".TXT", nullptr, L"user"},           // names stay case-insensitive
        {L"CLSID\\{A}", L"x", L"<2>"},         // the machine's key, no such value
        {L"CLSID\\{B}", L"x", L"<2>"},         // the user's key
        {L"CLSID\\{C}", nullptr, L"<no key>"}  // in neither
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hvx::WideToUtf8(c.path));
        EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, c.path, c.value), c.expected);
    }
    // StringOf gives "<no key>" for every failed open, so the exact error is checked here.
    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{C}", 0, KEY_READ, missing.put()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(ClassesRootTest, EnumeratesTheUnionOnce) {
    // Setup put {A} in the machine's hive alone; with a second one in the user's, the listing has
    // a duplicate to merge.
    Key user_clsid = CreateKey(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{A}");  // both now
    Key clsid;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, clsid.put()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(clsid), (std::vector<std::wstring>{L"{A}", L"{B}"}));
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), (std::vector<std::wstring>{L".txt", L"CLSID"}));

    Key txt;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".txt", 0, KEY_READ, txt.put()), ERROR_SUCCESS);
    // The user's values, then the machine's that the user's do not hide.
    EXPECT_EQ(ValueNames(txt), (std::vector<std::wstring>{L"", L"OnlyUser", L"OnlyMachine"}));
    // The outputs start at 9, which none of the expected results equals, so an output the call
    // left untouched would fail the checks.
    DWORD subkeys = 9, values = 9, max_name = 9, max_data = 9;
    ASSERT_EQ(RegQueryInfoKeyW(txt, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               &max_name, &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    // The default value exists in both hives but counts once, beside OnlyUser and OnlyMachine.
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(max_name, 11u);  // "OnlyMachine"
    // "user" and its terminator: the machine's longer default is hidden.
    EXPECT_EQ(max_data, 5u * sizeof(WCHAR));
    ASSERT_EQ(RegQueryInfoKeyW(clsid, nullptr, nullptr, nullptr, &subkeys, &max_name, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // {A} from both hives and {B} from the user's make 2, not 3.
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(max_name, 3u);
    EXPECT_EQ(values, 0u);
}

TEST_F(ClassesRootTest, WritesGoWhereWindowsPutsThem) {
    struct Case {
        const char* name;
        const wchar_t* path;  // created through HKEY_CLASSES_ROOT, value "w" = "v" set on it
        const char* expected;
    };
    // The first three cases open existing keys; the others create. A new key follows its nearest
    // existing ancestor, and where that ancestor is in both hives the user's wins. For
    // CLSID\{B}\X\Y neither X nor Y exists, so the user's {B} decides; for .new it is the root,
    // which belongs to the machine.
    const Case cases[] = {
        {"key in both: the user's", L".txt", "user"},
        {"the machine's key", L"CLSID\\{A}", "machine"},
        {"the user's key", L"CLSID\\{B}", "user"},
        {"new key at the root: the machine's", L".new", "machine"},
        {"new key below the machine's", L"CLSID\\{A}\\InprocServer32", "machine"},
        {"new key below the user's", L"CLSID\\{B}\\InprocServer32", "user"},
        {"new key below one in both", L".txt\\ShellNew", "user"},
        {"new path below the user's", L"CLSID\\{B}\\X\\Y", "user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Key key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetString(key, L"w", L"v"), ERROR_SUCCESS);
        // WhereIs checks the hive beneath, the next line that the view shows the same value again.
        EXPECT_EQ(WhereIs(c.path, L"w"), c.expected);
        EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, c.path, L"w"), L"v");
    }
    // Values at the root itself are the machine's.
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, L"w", L"v"), ERROR_SUCCESS);
    EXPECT_EQ(StringOf(HKEY_LOCAL_MACHINE, kMachineClasses, L"w"), L"v");
    EXPECT_EQ(StringOf(HKEY_CURRENT_USER, kUserClasses, L"w"), L"<2>");
}

TEST_F(ClassesRootTest, DeletingTheUsersEntryShowsTheMachines) {
    Key txt;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".txt", 0, KEY_ALL_ACCESS, txt.put()),
              ERROR_SUCCESS);
    // The handle came from a key in both hives, so the deletion takes the user's default value and
    // uncovers the machine's, which the next read returns.
    EXPECT_EQ(RegDeleteValueW(txt, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, L".txt", nullptr), L"machine");
    EXPECT_EQ(RegDeleteValueW(txt, L"OnlyMachine"), ERROR_FILE_NOT_FOUND);  // not the user's

    // Success here does not mean that the name is gone from the view: the user's copy is removed,
    // and the machine's .txt shows in its place.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L".txt"), ERROR_SUCCESS);
    EXPECT_EQ(StringOf(HKEY_CURRENT_USER, L"Software\\Classes\\.txt", nullptr), L"<no key>");
    EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, L".txt", nullptr), L"machine");
    // The handle's own key, the user's, is gone.
    EXPECT_EQ(SetString(txt, L"w", L"v"), ERROR_KEY_DELETED);

    // {A} exists in the machine's hive alone, so this deletion reaches that hive.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_SUCCESS);
    EXPECT_EQ(StringOf(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}", nullptr), L"<no key>");
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{C}"), ERROR_FILE_NOT_FOUND);
    // An empty name means the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID"), ERROR_SUCCESS);  // the user's
    // Both names are still listed because the machine's .txt and its CLSID key, now without {A},
    // were not touched.
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), (std::vector<std::wstring>{L".txt", L"CLSID"}));
}

TEST_F(ClassesRootTest, ReadOnlyMachineHiveRefusesWritesThatGoThere) {
    // Set after SetUp has written the machine's classes, which it could no longer do from here on.
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    Key key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_ACCESS_DENIED);
    // Values at the root go to the machine's hive, so this write is refused although the user's
    // hive is writable.
    EXPECT_EQ(SetString(HKEY_CLASSES_ROOT, L"w", L"v"), ERROR_ACCESS_DENIED);
    // The user's keys stay writable.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".txt", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SetString(key, L"w", L"v"), ERROR_SUCCESS);
    // Reading still works: "<2>" means the key was opened and just the value is absent.
    EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, L"CLSID\\{A}", L"x"), L"<2>");
}

TEST_F(ClassesRootTest, TransactionSpansBothHives) {
    {
        // One transaction on the view has to cover two hives: the write to .txt lands in the
        // user's, the one at the root in the machine's. Leaving the block without Commit must undo
        // both.
        hvx::RegistryTransaction txn(HKEY_CLASSES_ROOT);
        ASSERT_EQ(txn.status(), ERROR_SUCCESS);
        Key txt;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".txt", 0, KEY_ALL_ACCESS, txt.put()),
                  ERROR_SUCCESS);
        ASSERT_EQ(SetString(txt, L"w", L"v"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, L"w", L"v"), ERROR_SUCCESS);
    }  // rolled back
    EXPECT_EQ(WhereIs(L".txt", L"w"), "nowhere");
    EXPECT_EQ(StringOf(HKEY_LOCAL_MACHINE, kMachineClasses, L"w"), L"<2>");
    // The rollback has already ended the transaction, so there is none left to commit.
    EXPECT_EQ(hvx::EndRegistryTransaction(HKEY_CLASSES_ROOT, true), ERROR_INVALID_FUNCTION);
}

TEST_F(ClassesRootTest, CreatingFailsCleanlyWhenHandleAllocationFails) {
    const hvx_test::PlatformFaults creations(hvx::FaultKind::kObjectCreation, false);
    hvx_test::ForEachFault(creations, [&](hvx_test::FaultRun& run) {
        // Each run starts without the key. Not found is fine too: that is the state at the start
        // and after a run whose creation failed.
        const LSTATUS removed = RegDeleteTreeW(HKEY_CLASSES_ROOT, L".faulty");
        ASSERT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
        // A non-null marker, so that the null check below proves the call itself cleared the
        // output on failure.
        HKEY key = reinterpret_cast<HKEY>(1);
        // Just the call under test runs inside Armed; the clean-up before it and the checks after
        // it stay outside.
        const LSTATUS status = run.Armed([&] {
            return RegCreateKeyExW(HKEY_CLASSES_ROOT, L".faulty\\Key", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &key, nullptr);
        });
        // When no fault fired, the call must have succeeded and returned a real handle, which has
        // to be closed here.
        if (!run.fired()) {
            ASSERT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            return;
        }
        EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(key, nullptr);
        // Creating .faulty\Key makes two keys. Looking for the parent shows that a failure takes
        // back the intermediate one as well.
        EXPECT_EQ(StringOf(HKEY_CLASSES_ROOT, L".faulty", nullptr), L"<no key>");
    });
}

class EmptyRegistryTest : public hvx_test::RegistryFixture {};

// The machine's classes still show when the user's hive is damaged; what would change or hide a
// key of the user's fails with the hive's error, and the failures are counted for that hive.
TEST_F(EmptyRegistryTest, DamagedUserHiveLeavesTheMachinesClassesReadable) {
    {
        Key clsid = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{A}");
        ASSERT_EQ(SetString(clsid, nullptr, L"machine"), ERROR_SUCCESS);
    }
    // The directory is switched away before the file is overwritten and set again afterwards, so
    // the hive is opened anew and the damage is found.
    hvx::SetRegistryDirectory(std::string());
    // A run of 'x' lacks the header that starts every SQLite database, so the file cannot be read
    // as one.
    hvx_test::WriteFile(HiveFile("HKCU.sqlite"), std::string(8192, 'x'));
    hvx::SetRegistryDirectory(registry_dir_);

    Key clsid;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}", 0, KEY_READ, clsid.put()),
              ERROR_SUCCESS);
    // The stored string includes its terminator, so the expected bytes are the 7 letters of
    // "machine" and one null character.
    EXPECT_EQ(Query(clsid, nullptr).data, WideBytes(L"machine" + std::wstring(1, L'\0')));
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT), std::vector<std::wstring>{L"CLSID"});
    // The machine's key lacks this value, and whether the user's hive has it cannot be known. The
    // result is therefore the hive's error and not ERROR_FILE_NOT_FOUND, which would claim that
    // the value does not exist.
    EXPECT_EQ(Query(clsid, L"absent").status, ERROR_REGISTRY_CORRUPT);
    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{B}", 0, KEY_READ, missing.put()),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{B}", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, missing.put(), nullptr),
              ERROR_REGISTRY_CORRUPT);
    // Although {A} was created in the machine's hive alone, the deletion must not fall through to
    // it while the user's hive cannot be checked for a copy.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(Query(clsid, nullptr).status, ERROR_SUCCESS);  // the machine's key stays
    const hvx::HiveFailures user = hvx::GetHiveFailures(hvx::RegistryHive::kCurrentUser);
    // Several calls above fail on this hive; the test fixes the first error but not how many
    // failures are counted.
    EXPECT_GE(user.count, 1u);
    EXPECT_EQ(user.first, ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(hvx::GetHiveFailures(hvx::RegistryHive::kLocalMachine).count, 0u);
}

TEST_F(EmptyRegistryTest, ClassesRootOpensWithoutClassesAndReadingCreatesNothing) {
    Key root;
    // A null path opens the root itself, which works although no Software\Classes key exists in
    // either hive.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, root.put()), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(root).empty());
    EXPECT_EQ(Query(root, L"x").status, ERROR_FILE_NOT_FOUND);
    Key config;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_CONFIG, nullptr, 0, KEY_READ, config.put()),
              ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(config).empty());
    EXPECT_TRUE(ValueNames(config).empty());
    // The two entries, .DEFAULT and the user's id, are listed even with no hive file on disk.
    EXPECT_TRUE(SubkeyNames(HKEY_USERS).size() == 2);
    // These checks come after all the reads, so they show that none of them created a hive file.
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKLM.sqlite")));
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKCU.sqlite")));
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKU.DEFAULT.sqlite")));
}

TEST_F(EmptyRegistryTest, CurrentConfigIsTheCurrentHardwareProfile) {
    constexpr const wchar_t* kProfile = L"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
    // Nothing has created the profile yet; this first write through the view must make the whole
    // path in the machine's hive.
    ASSERT_EQ(SetDword(HKEY_CURRENT_CONFIG, L"Direct", 1), ERROR_SUCCESS);
    Key display;
    // This System lies below the profile key and is not the SYSTEM key at the top of the machine's
    // hive.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_CONFIG, L"System\\Display", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, display.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(display, L"Below", 2), ERROR_SUCCESS);

    Key profile;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfile, 0, KEY_READ, profile.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(profile), (std::vector<std::wstring>{L"Direct"}));
    EXPECT_EQ(SubkeyNames(profile), (std::vector<std::wstring>{L"System"}));
    EXPECT_EQ(Query(HKEY_CURRENT_CONFIG, L"Direct").data, hvx_test::BytesOf(DWORD{1}));
    // This removes the profile along with everything above it up to SYSTEM. The predefined root
    // then just reports the value as not found, while display, a handle to a key that existed,
    // reports ERROR_KEY_DELETED.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM"), ERROR_SUCCESS);
    EXPECT_EQ(Query(HKEY_CURRENT_CONFIG, L"Direct").status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(display, L"Below", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_CONFIG, L""), ERROR_ACCESS_DENIED);
}

TEST_F(EmptyRegistryTest, UsersHoldsTheUsersHiveAndDefault) {
    const std::wstring sid = hvx::CurrentUserSid();
    // rfind with position 0 can match at the start alone, so this tests for the prefix.
    EXPECT_EQ(sid.rfind(L"S-1-5-21-", 0), 0u);
    EXPECT_EQ(SubkeyNames(HKEY_USERS), (std::vector<std::wstring>{L".DEFAULT", sid}));

    // HKEY_USERS\<sid> is HKEY_CURRENT_USER, both ways.
    const std::wstring through_users = sid + L"\\Software\\Both";
    Key both = CreateKey(HKEY_USERS, through_users.c_str());
    ASSERT_EQ(SetDword(both, L"FromUsers", 1), ERROR_SUCCESS);
    Key user = CreateKey(HKEY_CURRENT_USER, L"Software\\Both");
    ASSERT_EQ(SetDword(user, L"FromUser", 2), ERROR_SUCCESS);
    // Both handles lead to one key, so the value written through the other root shows up here too,
    // in the order of writing.
    EXPECT_EQ(ValueNames(both), (std::vector<std::wstring>{L"FromUsers", L"FromUser"}));
    std::wstring lower = sid;
    // The id has a letter as well, its leading S, so the open below checks that the hive's name
    // ignores case and not just the path under it.
    std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
    Key again;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_USERS, (lower + L"\\software\\both").c_str(), 0, KEY_READ, again.put()),
        ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(again).size(), 2u);

    // .DEFAULT is a hive of its own.
    Key system = CreateKey(HKEY_USERS, L".DEFAULT\\Software\\Both");
    // The same path under the user's id already holds two values; finding none here shows that the
    // hives are separate.
    EXPECT_TRUE(ValueNames(system).empty());
    ASSERT_EQ(SetDword(system, L"System", 3), ERROR_SUCCESS);
    // The write to .DEFAULT must not appear in the user's key, which still has its two values.
    EXPECT_EQ(ValueNames(user).size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(HiveFile("HKU.DEFAULT.sqlite")));

    DWORD subkeys = 0, max_name = 0;
    ASSERT_EQ(RegQueryInfoKeyW(HKEY_USERS, nullptr, nullptr, nullptr, &subkeys, &max_name, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 2u);
    // The id is the longer name: its prefix alone has 9 characters, against 8 in ".DEFAULT".
    EXPECT_EQ(max_name, sid.size());

    Key out;
    // The calls run in order while the list is built, and the results are matched by position with
    // the expected codes below. A new entry needs its code at the same index.
    const std::vector<std::pair<const char*, LSTATUS>> statuses = {
        {"open another user", RegOpenKeyExW(HKEY_USERS, L"S-1-5-18", 0, KEY_READ, out.put())},
        {"create a user", RegCreateKeyExW(HKEY_USERS, L"Other", 0, nullptr, 0, KEY_ALL_ACCESS,
                                          nullptr, out.put(), nullptr)},
        {"value at the root", SetDword(HKEY_USERS, L"x", 1)},
        {"query at the root", Query(HKEY_USERS, L"x").status},
        {"delete a hive", RegDeleteKeyW(HKEY_USERS, L".DEFAULT")},
        {"delete the root", RegDeleteTreeW(HKEY_USERS, nullptr)},
    };
    // Looking for something absent gives not found, while trying to change the set of hives or the
    // root itself is denied.
    const LSTATUS expected[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED,
                                ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED};
    for (size_t i = 0; i < statuses.size(); ++i) {
        SCOPED_TRACE(statuses[i].first);
        EXPECT_EQ(statuses[i].second, expected[i]);
    }
    // Deleting through the user's id must also invalidate the handle opened through
    // HKEY_CURRENT_USER, since both name the same key.
    EXPECT_EQ(RegDeleteTreeW(HKEY_USERS, (sid + L"\\Software\\Both").c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Query(user, L"FromUser").status, ERROR_KEY_DELETED);
}

}  // namespace
