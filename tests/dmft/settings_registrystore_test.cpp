// The per-device registry store: key names from device paths (well-formed, malformed and
// hostile), the key chain with its messages, typed reads and writes, and the saved-property
// names. Each test has a registry folder of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <ksmedia.h>

#include "dmft_test_support.h"
#include "process_runner.h"
#include "settings/registrystore.h"

namespace {

using dmft_test::ModuleTest;
using dmft_test::ScopedRegistryFolder;
using dmft_test::TraceSession;

// The instance id and the GUID are in lower case on purpose: the tests that open keys with this
// path expect upper-case names, so the conversion is exercised as well. The tail `\GLOBAL`
// contains a backslash, which does no harm here because it lies after the third '#', beyond both
// names taken from the path.
constexpr wchar_t kMi00Path[] =
    L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#{e5323777-f976-4f5b-9b55-"
    L"b94699c46e44}\\GLOBAL";
// The store of kMi00Path itself: the 23 characters from "VID_" on, then the text between the
// second and third '#', both in upper case, each as one key level below SOFTWARE\Halvex\DMFT.
constexpr wchar_t kOwnKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_00\\6&2BBE0B5E&0&0000\\Device "
    L"Parameters\\HvxSaveProperty";
// The store of the camera's other interface. It differs from kOwnKey in two characters, the last
// one of each derived name: MI_00 becomes MI_02 and 0000 becomes 0002.
constexpr wchar_t kSiblingKey[] =
    L"SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_02\\6&2BBE0B5E&0&0002\\Device "
    L"Parameters\\HvxSaveProperty";

// Checks the four names taken from a path: the vid/pid part and the instance id, and for each a
// second form in which one digit is replaced to name the sibling interface.
TEST(SaveKeyNames, DerivedFromWellFormedPaths) {
    struct Row {
        const wchar_t* path;
        const wchar_t* vidPid;
        const wchar_t* vidPid2;
        const wchar_t* instance;
        const wchar_t* instance2;
    };
    // In these rows the instance's last character selects the replacement digit for both second
    // names: '0' gives '2', anything else gives '0'. The vid/pid's own digit does not matter.
    // Instance 7&1&0005 thus turns MI_03 into MI_00, and instance "A" leaves MI_00 as MI_00, while
    // instance ...0000 turns MI_00 into MI_02. In the vid/pid the digit is written at index 22,
    // the last of the 23 characters.
    const Row rows[] = {
        {L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2BBE0B5E&0&0000#{X}", L"VID_1F3C&PID_7A31&MI_00",
         L"VID_1F3C&PID_7A31&MI_02", L"6&2BBE0B5E&0&0000", L"6&2BBE0B5E&0&0002"},
        {L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_02#6&2BBE0B5E&0&0002#{X}", L"VID_1F3C&PID_7A31&MI_02",
         L"VID_1F3C&PID_7A31&MI_00", L"6&2BBE0B5E&0&0002", L"6&2BBE0B5E&0&0000"},
        {L"USB#VID_1F3C&PID_7A31&MI_03#7&1&0005#", L"VID_1F3C&PID_7A31&MI_03",
         L"VID_1F3C&PID_7A31&MI_00", L"7&1&0005", L"7&1&0000"},
        // Longer first parts are cut at 23 characters.
        {L"USB#VID_1F3C&PID_7A31&MI_00&COL01#A#", L"VID_1F3C&PID_7A31&MI_00",
         L"VID_1F3C&PID_7A31&MI_00", L"A", L"0"},
        // A single-interface camera has no "&MI_nn": the 23 characters run on past the
        // second '#' into the instance, digit 22 included.
        {L"\\\\?\\USB#VID_04F2&PID_B6CB#6&3C4D5E6F&0&0000#{X}\\GLOBAL",
         L"VID_04F2&PID_B6CB#6&3C4", L"VID_04F2&PID_B6CB#6&3C2", L"6&3C4D5E6F&0&0000",
         L"6&3C4D5E6F&0&0002"},
        {L"USB#VID_04F2&PID_B6CB#5#{E5}", L"VID_04F2&PID_B6CB#5#{E5", L"VID_04F2&PID_B6CB#5#{E0",
         L"5", L"0"},
        // Shorter first parts stop at the path's end, which leaves no digit 22 to replace.
        {L"USB#VID_1#6&0000#", L"VID_1#6&0000#", L"VID_1#6&0000#", L"6&0000", L"6&0002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.path)));
        SaveKeyNames names;
        // The length passed is that of a full path buffer, longer than these literals, so the
        // terminator has to end the scan before the length does.
        ASSERT_EQ(DeriveSaveKeyNames(row.path, kDevicePathChars, &names), SaveKeyPathError::kNone);
        EXPECT_STREQ(names.vidPid, row.vidPid);
        EXPECT_STREQ(names.vidPid2, row.vidPid2);
        EXPECT_STREQ(names.instanceId, row.instance);
        EXPECT_STREQ(names.instanceId2, row.instance2);
    }
}

// Every row must be refused with its own reason, so that a caller can log why no key was opened,
// and must leave the names empty.
TEST(SaveKeyNames, MalformedAndHostilePathsYieldNone) {
    struct Row {
        const char* name;
        std::wstring path;
        SaveKeyPathError error;
    };
    // A backslash counts only where it would end up in a name. In the row with the short vid/pid,
    // "VID_1F3C&PID_7A31#6#" takes 20 characters, so the backslash of `\GLOBAL` is the 21st and
    // falls within the 23 that are copied. With a full "&MI_nn" the same tail lies outside and is
    // accepted. The 300-character instance makes the path longer than a device path buffer, so its
    // length has to be checked against the room for the name.
    const Row rows[] = {
        {"no separator", L"VID_1F3C&PID_7A31&MI_00", SaveKeyPathError::kTooFewSeparators},
        {"two separators", L"USB#VID_1F3C&PID_7A31&MI_00#6&2&0000",
         SaveKeyPathError::kTooFewSeparators},
        {"empty instance", L"USB#VID_1F3C&PID_7A31&MI_00##{X}", SaveKeyPathError::kEmptyInstance},
        {"short vid/pid at the end", L"USB#VID_1", SaveKeyPathError::kTooFewSeparators},
        {"backslash climbs out of the instance", L"USB#VID_1F3C&PID_7A31&MI_00#..\\..\\..\\RUN#",
         SaveKeyPathError::kBackslash},
        {"backslash in vid/pid", L"USB#VID_1F3C&PID\\7A31&MI_00#6&2&0000#",
         SaveKeyPathError::kBackslash},
        {"backslash within 23 characters of a short vid/pid",
         L"USB#VID_1F3C&PID_7A31#6#\\GLOBAL", SaveKeyPathError::kBackslash},
        {"instance is a backslash", L"USB#VID_1F3C&PID_7A31&MI_00#\\#",
         SaveKeyPathError::kBackslash},
        {"long instance", L"USB#VID_1F3C&PID_7A31&MI_00#" + std::wstring(300, L'A') + L"#",
         SaveKeyPathError::kLongInstance},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SaveKeyNames names;
        // The length includes the terminator here, unlike in the next test, where the text ends
        // without one.
        EXPECT_EQ(DeriveSaveKeyNames(row.path.c_str(), row.path.size() + 1, &names), row.error);
        // Empty names after a failure keep a caller that misses the error from building a key path
        // out of half a result.
        EXPECT_EQ(names.vidPid[0], L'\0');
        EXPECT_EQ(names.instanceId2[0], L'\0');
    }
}

TEST(SaveKeyNames, NothingIsReadPastTheGivenLength) {
    // An exact-size heap buffer without terminator: a read past its end is caught by the
    // address sanitizer.
    const std::wstring text = L"USB#VID_1F3C&PID_7A31&MI_00#6&2&0000#";
    // The text is 37 characters long and its third '#' is the last one, so a cut at 36 still has
    // only two separators and just the full length succeeds. Cuts 0 and 3 do not even contain
    // "VID_", yet the reason expected is the missing separators.
    for (size_t cut :
         {size_t{0}, size_t{3}, size_t{20}, size_t{30}, text.size() - 1, text.size()}) {
        SCOPED_TRACE(cut);
        // For cut 0 a block of one uninitialised character is allocated and passed with length 0,
        // so its content must not influence the result.
        std::unique_ptr<WCHAR[]> exact(new WCHAR[cut == 0 ? 1 : cut]);
        std::wmemcpy(exact.get(), text.data(), cut);
        SaveKeyNames names;
        const SaveKeyPathError expected =
            cut == text.size() ? SaveKeyPathError::kNone : SaveKeyPathError::kTooFewSeparators;
        EXPECT_EQ(DeriveSaveKeyNames(exact.get(), cut, &names), expected);
    }
}

// Fixture for the tests that touch the registry. GoogleTest builds a new object for each TEST_F,
// so no test sees keys or values that another one left behind.
class RegistryStoreTest : public ModuleTest {
  protected:
    // Whether `path` exists under HKEY_CURRENT_USER.
    static bool KeyExists(const wchar_t* path) {
        HKEY key = nullptr;
        // Any failure to open counts as absent, not only a missing key. A false result therefore
        // proves absence only where the key would otherwise be readable.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return true;
    }

    // Reduces the records to their texts in the order they were logged, so that a whole log can be
    // compared in one expectation, order and number of messages included.
    static std::vector<std::string> Texts(TraceSession& trace) {
        std::vector<std::string> texts;
        for (const auto& record : trace.Take()) {
            texts.push_back(record.text);
        }
        return texts;
    }

    // Lives as long as the fixture object, so it is in place before the test body starts and goes
    // away after it. Its path is also what a child process needs to see the same registry.
    ScopedRegistryFolder folder_;
};

TEST_F(RegistryStoreTest, OpensOwnAndSiblingKeysAndUpperCasesThePath) {
    // A writable buffer of full size is needed, since InitSoftwareKey upper-cases the path in
    // place.
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path, kMi00Path);
    HKEY own = nullptr;
    HKEY sibling = nullptr;
    std::vector<std::string> texts;
    {
        // The block ends this session before the second one below is started, and keeps the later
        // value write out of the log.
        TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
        EXPECT_TRUE(InitSoftwareKey(path, &own, &sibling));
        texts = Texts(trace);
    }
    ASSERT_NE(own, nullptr);
    ASSERT_NE(sibling, nullptr);
    EXPECT_STREQ(path,
                 L"\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2BBE0B5E&0&0000#{E5323777-F976-4F5B-9B55-"
                 L"B94699C46E44}\\GLOBAL");
    EXPECT_TRUE(KeyExists(kOwnKey));
    EXPECT_TRUE(KeyExists(kSiblingKey));
    // Thirteen messages: three about the path and the names, then ten for created keys. The path
    // is logged before it is upper-cased, hence the lower-case letters in the first line. Below
    // DMFT the two chains are built level by level in alternation, own key first, so a change in
    // the order of creation shows up here.
    const std::vector<std::string> expected = {
        "<DMFT> dev_path=\\\\?\\USB#VID_1F3C&PID_7A31&MI_00#6&2bbe0b5e&0&0000#{e5323777-f976-"
        "4f5b-9b55-b94699c46e44}\\GLOBAL",
        "wszVIDPID  = VID_1F3C&PID_7A31&MI_00  ",
        "wszVIDPID2 = VID_1F3C&PID_7A31&MI_02  ",
        "create key SOFTWARE\\Halvex ",
        "create key SOFTWARE\\Halvex\\DMFT ",
        "create key VIDPID ",
        "create key VIDPID2 ",
        "create key InstanceID ",
        "create key InstanceID2 ",
        "create Parameters ",
        "create Parameters2 ",
        "create SaveProperty ",
        "create SaveProperty2 ",
    };
    EXPECT_EQ(texts, expected);

    // The keys are the ones at those paths: a value written through one is read there.
    WriterRegistryWord(own, L"PrivacyMode", 3);
    HKEY check = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kOwnKey, 0, KEY_READ, &check), ERROR_SUCCESS);
    DWORD mode = 0;
    EXPECT_EQ(ReadRegistryWord(check, L"PrivacyMode", &mode), 1);
    EXPECT_EQ(mode, 3u);
    RegCloseKey(check);

    // A second time the keys exist: opened, nothing created.
    std::wcscpy(path, kMi00Path);
    HKEY own2 = nullptr;
    HKEY sibling2 = nullptr;
    {
        TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
        EXPECT_TRUE(InitSoftwareKey(path, &own2, &sibling2));
        // Only the three messages about the path and the names remain; each of the ten "create"
        // messages is logged only when a key is really new.
        EXPECT_EQ(Texts(trace).size(), 3u);
    }
    // The caller owns every handle it gets. The second call hands out handles of its own, so all
    // four have to be closed.
    for (HKEY key : {own, sibling, own2, sibling2}) {
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
}

TEST_F(RegistryStoreTest, PathsThatYieldNoNamesOpenNoKey) {
    struct Row {
        const wchar_t* path;
        const char* message;
    };
    // Each row fails for a different reason. In the last one the four ".." steps, if resolved as
    // in a file path, would cancel the vid/pid key, DMFT, Halvex and SOFTWARE, and so place EVIL
    // directly under HKEY_CURRENT_USER.
    const Row rows[] = {
        {L"\\\\?\\ROOT#IMAGE#0000#{X}",
         "<DMFT> InitSoftwareKey: no VID_ in the device path, no key opened"},
        {L"usb#vid_1f3c&pid_7a31&mi_00#6&2&0000",
         "<DMFT> InitSoftwareKey: fewer than three '#' in the device path, no key opened"},
        {L"USB#VID_1F3C&PID_7A31&MI_00##{X}",
         "<DMFT> InitSoftwareKey: empty instance id, no key opened"},
        {L"USB#VID_1F3C&PID_7A31&MI_00#..\\..\\..\\..\\EVIL#{X}",
         "<DMFT> InitSoftwareKey: backslash in a key name, no key opened"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        WCHAR path[kDevicePathChars] = {};
        std::wcscpy(path, row.path);
        // The handles start as a non-null dummy, so the null checks below prove that
        // InitSoftwareKey clears both outputs on failure instead of leaving them as they were.
        HKEY own = reinterpret_cast<HKEY>(1);
        HKEY sibling = reinterpret_cast<HKEY>(1);
        TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
        EXPECT_FALSE(InitSoftwareKey(path, &own, &sibling));
        EXPECT_EQ(own, nullptr);
        EXPECT_EQ(sibling, nullptr);
        const auto texts = Texts(trace);
        // The first message is the path itself, logged even when it is refused; the second gives
        // the reason.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], row.message);
        // The names are checked before any key is created, so a refused path does not even leave
        // the common top key behind.
        EXPECT_FALSE(KeyExists(L"SOFTWARE\\Halvex"));
        EXPECT_FALSE(KeyExists(L"EVIL"));
    }
}

// A camera with a single interface has no "&MI_nn" in its path; its store is still opened,
// under names that run on past the second '#'.
TEST_F(RegistryStoreTest, SingleInterfacePathOpensItsStore) {
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path,
                L"\\\\?\\USB#VID_04F2&PID_B6CB#6&3c4d5e6f&0&0000#{e5323777-f976-4f5b-9b55-"
                L"b94699c46e44}\\GLOBAL");
    HKEY own = nullptr;
    HKEY sibling = nullptr;
    EXPECT_TRUE(InitSoftwareKey(path, &own, &sibling));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(sibling, nullptr);
    // The 23 characters end at the "4" of "3c4". As the instance ends in '0', the sibling gets '2'
    // in that place and at the end of its instance, so the two stores have different parents as
    // well. The '#' simply becomes part of the key name.
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Halvex\\DMFT\\VID_04F2&PID_B6CB#6&3C4\\6&3C4D5E6F&0&0000\\"
                          L"Device Parameters\\HvxSaveProperty"));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Halvex\\DMFT\\VID_04F2&PID_B6CB#6&3C2\\6&3C4D5E6F&0&0002\\"
                          L"Device Parameters\\HvxSaveProperty"));
    RegCloseKey(own);
    RegCloseKey(sibling);
}

TEST_F(RegistryStoreTest, UnterminatedPathBufferIsReadNoFurtherThanItsSize) {
    // 260 characters without a terminator, in an exact heap block.
    std::unique_ptr<WCHAR[]> path(new WCHAR[kDevicePathChars]);
    // Filled with a lower-case letter rather than zeros: there is no terminator to stop at, and
    // upper-casing leaves a visible trace in the last element.
    std::wmemset(path.get(), L'x', kDevicePathChars);
    const std::wstring head = L"USB#VID_1F3C&PID_7A31&MI_00#6&2&0000#";
    // Copied without the terminator, which would otherwise end the path right after the third '#'.
    // These 37 characters already hold both names, so the call succeeds in spite of the filler.
    std::wmemcpy(path.get(), head.data(), head.size());
    HKEY own = nullptr;
    HKEY sibling = nullptr;
    EXPECT_TRUE(InitSoftwareKey(path.get(), &own, &sibling));
    EXPECT_EQ(path[kDevicePathChars - 1], L'X');  // upper-cased up to the end, no further
    RegCloseKey(own);
    RegCloseKey(sibling);
}

// Checks the rule for reading: one to four bytes of any type except the text types are accepted as
// a number, and in every other case the caller's variable is left alone.
TEST_F(RegistryStoreTest, ReadRegistryWordTakesNumbersOfAnyTypeButText) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvex\\T", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD seven = 7;
    const ULONGLONG big = 1;
    const WCHAR text[] = L"1";
    const WORD two = 0x0102;
    RegSetValueExW(key, L"Dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4);
    RegSetValueExW(key, L"Qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&big), 8);
    // One character without its terminator is no larger than a DWORD, so the size alone would let
    // the text values pass and only their type can be the reason for refusing them.
    RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 1 * sizeof(WCHAR));
    RegSetValueExW(key, L"Binary", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&seven), 4);
    // Two bytes, 02 01 in little-endian order, have to be read as 0x0102 with the upper half zero.
    RegSetValueExW(key, L"ShortDword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 2);
    RegSetValueExW(key, L"ShortBinary", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&two), 2);
    RegSetValueExW(key, L"LongBinary", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&big), 8);
    RegSetValueExW(key, L"EmptyBinary", 0, REG_BINARY, nullptr, 0);
    RegSetValueExW(key, L"None", 0, REG_NONE, reinterpret_cast<const BYTE*>(&seven), 4);
    RegSetValueExW(key, L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                   1 * sizeof(WCHAR));
    RegSetValueExW(key, L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text),
                   1 * sizeof(WCHAR));
    struct Row {
        HKEY key;
        const wchar_t* name;
        BOOL found;
        DWORD value;
    };
    // The 8-byte values hold 1, which would fit a DWORD, but they are refused for their size
    // instead of being cut down. The values without any bytes are refused too. Rows that are not
    // found expect 0xDEAD, the value the variable is preset to.
    const Row rows[] = {
        {key, L"Dword", 1, 7},
        {key, L"ShortDword", 1, 0x0102},
        {key, L"Binary", 1, 7},  // an OEM's setting may be stored so
        {key, L"ShortBinary", 1, 0x0102},
        {key, L"None", 1, 7},
        {key, L"Missing", 0, 0xDEAD},
        {key, L"Qword", 0, 0xDEAD},
        {key, L"LongBinary", 0, 0xDEAD},
        {key, L"EmptyBinary", 0, 0xDEAD},
        {key, L"Text", 0, 0xDEAD},
        {key, L"Expand", 0, 0xDEAD},
        {key, L"Multi", 0, 0xDEAD},
        {nullptr, L"Dword", 0, 0xDEAD},
        {key, nullptr, 0, 0xDEAD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name == nullptr ? "(null)"
                                         : testing::PrintToString(std::wstring(row.name)));
        DWORD value = 0xDEAD;
        EXPECT_EQ(ReadRegistryWord(row.key, row.name, &value), row.found);
        EXPECT_EQ(value, row.value);
    }
    // Started only after the loop, so the log holds the message of this single read.
    TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
    DWORD value = 0;
    ReadRegistryWord(key, L"Dword", &value);
    const auto records = trace.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "ReadRegistryWord Dword: 7");
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, WritesWithANullKeyWriteAndLogNothing) {
    // The mask takes in eight flags rather than only the informational one, so a message logged
    // under another of them would be noticed too.
    TraceSession trace(TRACE_LEVEL_INFORMATION, 0xFF);
    WriterRegistryWord(nullptr, L"Stream", 0);
    WriterRegistryQWord(nullptr, L"EXT_FACEAUTHMODE", 1);
    HKEY key = nullptr;
    // A null name needs a real key to go with it; otherwise the null key alone would explain why
    // nothing was written.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvex\\T", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    WriterRegistryWord(key, nullptr, 0);
    WriterRegistryQWord(key, nullptr, 1);
    EXPECT_TRUE(trace.Take().empty());
    // Preset to a value other than the expected one, so that the zero must come from the query.
    DWORD values = 99;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, WriteMessagesAndFailures) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Halvex\\T", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    TraceSession trace(TRACE_LEVEL_INFORMATION, dmft::kTraceFlagInfo);
    WriterRegistryWord(key, L"Stream", 0);
    // The value needs 33 bits. The message shows 1, its low 32 bits, whereas the registry must
    // receive all of it, which is checked at the end.
    WriterRegistryQWord(key, L"EXT_FACEAUTHMODE", 0x100000001ULL);
    // The key was opened with full access beforehand, so the failure comes from the write itself:
    // error 5 is ERROR_ACCESS_DENIED. The switch applies to the whole hive, not to this handle,
    // and is therefore turned off again right after the two writes.
    hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, true);
    WriterRegistryWord(key, L"Stream", 1);
    WriterRegistryQWord(key, L"EXT_FACEAUTHMODE", 1);
    hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, false);
    std::vector<std::string> texts;
    for (const auto& record : trace.Take()) {
        texts.push_back(record.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "WriterRegistryWord Stream: 0",
                         "WriterRegistryQWord EXT_FACEAUTHMODE: 1",
                         "WriterRegistryWord Stream Fail, Error:5",
                         "WriterRegistryQWord EXT_FACEAUTHMODE Fail, Error:5",
                     }));
    ULONGLONG stored = 0;
    DWORD type = 0;
    DWORD size = sizeof(stored);
    EXPECT_EQ(RegQueryValueExW(key, L"EXT_FACEAUTHMODE", nullptr, &type,
                               reinterpret_cast<BYTE*>(&stored), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_QWORD));
    EXPECT_EQ(size, 8u);
    // Still the first value and not the 1 of the refused write: a failed write leaves the stored
    // data unchanged, and the first one was not cut to 32 bits.
    EXPECT_EQ(stored, 0x100000001ULL);
    RegCloseKey(key);
}

TEST_F(RegistryStoreTest, ValuesWrittenAreReadByHvxregInAnotherProcess) {
    WCHAR path[kDevicePathChars] = {};
    std::wcscpy(path, kMi00Path);
    HKEY own = nullptr;
    HKEY sibling = nullptr;
    ASSERT_TRUE(InitSoftwareKey(path, &own, &sibling));
    WriterRegistryQWord(own, L"EXT_FACEAUTHMODE", 1);
    WriterRegistryQWord(sibling, L"EXT_FACEAUTHMODE", 1);
    WriterRegistryWord(own, L"PrivacyStatus", 1);
    RegCloseKey(own);
    RegCloseKey(sibling);

    const std::string ownKey =
        "HKCU\\SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_00\\6&2BBE0B5E&0&0000\\Device "
        "Parameters\\HvxSaveProperty";
    const std::string siblingKey =
        "HKCU\\SOFTWARE\\Halvex\\DMFT\\VID_1F3C&PID_7A31&MI_02\\6&2BBE0B5E&0&0002\\Device "
        "Parameters\\HvxSaveProperty";
    // Points the child at this test's registry folder. RunProcess drops an inherited variable of
    // the same name, so the child sees just this value.
    const std::map<std::string, std::string> env = {{"HVX_REGISTRY_DIR", folder_.path()}};
    struct Row {
        std::string key;
        std::string value;
        std::string shown;
    };
    const Row rows[] = {
        {ownKey, "EXT_FACEAUTHMODE", "EXT_FACEAUTHMODE    REG_QWORD    0x1"},
        {siblingKey, "EXT_FACEAUTHMODE", "EXT_FACEAUTHMODE    REG_QWORD    0x1"},
        {ownKey, "PrivacyStatus", "PrivacyStatus    REG_DWORD    0x1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key + " " + row.value);
        // The arguments reach the child as they are, with no shell between, so the '&', the
        // backslashes and the space in the key need no quoting. The program is not searched for in
        // PATH, so HVXREG_PATH has to be a usable path.
        const auto result =
            dmft_test::RunProcess({HVXREG_PATH, "query", row.key, "/v", row.value}, env);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // Searched for as a part of the output, since that also carries whatever else the tool
        // prints, standard error included. The type column shows that the two write functions
        // store different types.
        EXPECT_NE(result.output.find(row.shown), std::string::npos) << result.output;
    }
}

TEST(SavedPropertyNames, SlotsFollowThePropertyIds) {
    struct Row {
        GUID set;
        ULONG id;
        const wchar_t* name;  // null: no name
    };
    const GUID other = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // The ids are chosen at the edges of the named ranges: 19 has a name and 20 has none, 31 has
    // one and 32 has none, and likewise 22 and 23 in the second set. Extended ids 17 and 21 share
    // one name. The last row uses id 0, which is named in the camera control set, to show that the
    // set is compared as well as the id.
    const Row rows[] = {
        {PROPSETID_VIDCAP_CAMERACONTROL, 0, L"CAMERA_PAN"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 2, L"CAMERA_ROOL"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 19, L"CAMERA_AUTO_EXPOSURE_PRIORITY"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 20, nullptr},
        {PROPSETID_VIDCAP_CAMERACONTROL, 31, L"NS_CAMERA_DENOISE"},
        {PROPSETID_VIDCAP_CAMERACONTROL, 32, nullptr},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 13, L"PROC_POWERLINE"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 22, L"NS_PROC_EFFECT"},
        {PROPSETID_VIDCAP_VIDEOPROCAMP, 23, nullptr},
        {KSPROPERTYSETID_ExtendedCameraControl, 17, L"EXT_ANGLEOFFSET"},
        {KSPROPERTYSETID_ExtendedCameraControl, 21, L"EXT_ANGLEOFFSET"},
        {KSPROPERTYSETID_ExtendedCameraControl, KSPROPERTY_CAMERACONTROL_EXTENDED_FACEAUTH_MODE,
         L"EXT_FACEAUTHMODE"},
        {KSPROPERTYSETID_ExtendedCameraControl, 36, nullptr},
        {other, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const WCHAR* name = SavedPropertyName(row.set, row.id);
        if (row.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            // Compared character by character, because a value saved under one spelling is not
            // found under another.
            EXPECT_STREQ(name, row.name);
        }
    }
}

}  // namespace
