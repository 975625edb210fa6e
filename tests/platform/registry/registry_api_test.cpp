// The Win32 registry functions against a fresh hive folder: error codes, names, value bytes,
// enumeration, deletion, read-only hives, the BIOS key, fault injection and transactions.
#include <clocale>
#include <functional>

#include "fault_loop.h"
#include "hvx/fault.h"
#include "registry_fixture.h"

namespace {

using hvx_test::BytesOf;
using hvx_test::Key;
using hvx_test::ReadStoredValue;
using hvx_test::WideBytes;

// Adds nothing to the shared fixture but gives these tests a suite name of their own. BiosKeyTest
// below derives from it in turn.
class RegistryApiTest : public hvx_test::RegistryFixture {};

// One row of a status table. The call is stored as a function so that it runs inside the loop of
// ExpectStatuses, under the trace of its own row, and not while the table is being built.
struct StatusCase {
    const char* name;
    // The lambdas in the tables capture the test's locals by reference, so a table has to be run
    // while those locals live. Passing it straight to ExpectStatuses keeps to that.
    std::function<LSTATUS()> call;
    LSTATUS expected;
};

// Runs the rows strictly in the order given, and a mismatch does not stop the rows after it. Calls
// with side effects therefore act on later rows, so adding or moving a row can change what others
// see.
void ExpectStatuses(const std::vector<StatusCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
}

// Starts from a key with exactly one subkey (Child) and one value (Present), because the rows that
// enumerate past the end count on those numbers.
TEST_F(RegistryApiTest, ErrorCodes) {
    Key app = CreateKey(HKEY_CURRENT_USER, L"Software\\App");
    Key child = CreateKey(app, L"Child");
    ASSERT_EQ(SetDword(app, L"Present", 1), ERROR_SUCCESS);
    // This handle and the next one lead to the same key with different rights. The rows that use
    // them show that access is checked against the handle, not against the key, which the handle
    // in app can still write.
    Key read_only_handle;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\App", 0, KEY_READ, read_only_handle.put()),
        ERROR_SUCCESS);
    Key write_only_handle;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\App", 0, KEY_SET_VALUE,
                            write_only_handle.put()),
              ERROR_SUCCESS);
    // A raw HKEY instead of a Key, since the test needs the number after the handle is closed. The
    // table then uses it for a query and for a second close, and both must be refused as invalid.
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExW(app, nullptr, 0, KEY_READ, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // Made up here instead of being returned by an open, so the functions have to recognise it as
    // unknown without following it as a pointer.
    const HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0xDEAD0));
    // The four names sit on both sides of the two length limits: 255 characters pass for a key and
    // 256 do not, 16383 pass for a value and 16384 do not.
    const std::wstring name_255(255, L'k');
    const std::wstring name_256(256, L'k');
    const std::wstring value_16383(16383, L'v');
    const std::wstring value_16384(16384, L'v');
    const DWORD four = 4;

    // Opens for reading and closes again at once, so a row that succeeds leaves no handle behind
    // and hands back just the status.
    auto open = [](HKEY root, const wchar_t* path) {
        // Starts as a non-null pattern so that the check for null after a failure proves that the
        // call cleared the output. A null start would pass even if the call left it untouched.
        HKEY out = reinterpret_cast<HKEY>(1);
        const LSTATUS status = RegOpenKeyExW(root, path, 0, KEY_READ, &out);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        return status;
    };
    // Creates with full access and closes the handle again. The key itself stays, which the
    // listing after the table relies on for the 255-character name.
    auto create = [](HKEY root, const std::wstring& path, DWORD options = 0) {
        HKEY out = nullptr;
        const LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, options,
                                               KEY_ALL_ACCESS, nullptr, &out, nullptr);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(out);
        }
        return status;
    };
    // Passes a size but no buffer, so a value that exists gives ERROR_SUCCESS whatever its length,
    // and no row fails with ERROR_MORE_DATA by accident.
    auto query = [](HKEY key, const wchar_t* name) {
        DWORD size = 0;
        return RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size);
    };
    // 256 characters hold the longest key name of 255 plus its terminator, so a short buffer
    // cannot stand in for the status under test.
    auto enum_key = [](HKEY key, DWORD index) {
        WCHAR name[256];
        DWORD count = 256;
        return RegEnumKeyExW(key, index, name, &count, nullptr, nullptr, nullptr, nullptr);
    };
    // This buffer could not take the 16383-character value name that a later row stores. The row
    // that uses it runs earlier and asks for index 1, where there is no value yet.
    auto enum_value = [](HKEY key, DWORD index) {
        WCHAR name[256];
        DWORD count = 256;
        return RegEnumValueW(key, index, name, &count, nullptr, nullptr, nullptr, nullptr);
    };

    // Order matters in this table. The two rows that enumerate index 1 expect ERROR_NO_MORE_ITEMS
    // because app still has one subkey and one value at that point. Further down, the
    // 255-character key and the 16383-character value are really created, and index 1 would then
    // exist.
    ExpectStatuses({
        {"open missing key", [&] { return open(HKEY_CURRENT_USER, L"Software\\Missing"); },
         ERROR_FILE_NOT_FOUND},
        {"open below missing key", [&] { return open(app, L"Missing\\Deeper"); },
         ERROR_FILE_NOT_FOUND},
        {"query missing value", [&] { return query(app, L"Absent"); }, ERROR_FILE_NOT_FOUND},
        {"delete missing value", [&] { return RegDeleteValueW(app, L"Absent"); },
         ERROR_FILE_NOT_FOUND},
        {"delete missing key", [&] { return RegDeleteKeyW(app, L"Absent"); }, ERROR_FILE_NOT_FOUND},
        {"delete missing tree", [&] { return RegDeleteTreeW(app, L"Absent"); },
         ERROR_FILE_NOT_FOUND},
        {"enum keys past end", [&] { return enum_key(app, 1); }, ERROR_NO_MORE_ITEMS},
        {"enum values past end", [&] { return enum_value(app, 1); }, ERROR_NO_MORE_ITEMS},
        {"bogus handle query", [&] { return query(bogus, L"x"); }, ERROR_INVALID_HANDLE},
        {"bogus handle open", [&] { return open(bogus, L"x"); }, ERROR_INVALID_HANDLE},
        {"bogus handle close", [&] { return RegCloseKey(bogus); }, ERROR_INVALID_HANDLE},
        {"null handle", [&] { return query(nullptr, L"x"); }, ERROR_INVALID_HANDLE},
        {"closed handle", [&] { return query(closed, L"x"); }, ERROR_INVALID_HANDLE},
        {"closed twice", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
        {"performance data is no hive", [&] { return open(HKEY_PERFORMANCE_DATA, nullptr); },
         ERROR_INVALID_HANDLE},
        {"dyn data is no hive", [&] { return open(HKEY_DYN_DATA, L"x"); }, ERROR_INVALID_HANDLE},
        {"close predefined", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
        {"leading backslash open", [&] { return open(HKEY_CURRENT_USER, L"\\Software"); },
         ERROR_BAD_PATHNAME},
        {"leading backslash create", [&] { return create(HKEY_CURRENT_USER, L"\\Software"); },
         ERROR_BAD_PATHNAME},
        {"key name of 256", [&] { return create(app, name_256); }, ERROR_INVALID_PARAMETER},
        {"open name of 256", [&] { return open(app, name_256.c_str()); }, ERROR_INVALID_PARAMETER},
        {"key name of 255", [&] { return create(app, name_255); }, ERROR_SUCCESS},
        {"value name of 16384",
         [&] {
             // The data is a well-formed DWORD of 4 bytes, as in the row after it, so the length
             // of the name is the one thing that can cause the refusal.
             return RegSetValueExW(app, value_16384.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&four), 4);
         },
         ERROR_INVALID_PARAMETER},
        {"value name of 16383",
         [&] {
             return RegSetValueExW(app, value_16383.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&four), 4);
         },
         ERROR_SUCCESS},
        {"delete key with subkeys",
         [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\App"); }, ERROR_ACCESS_DENIED},
        {"delete key null name", [&] { return RegDeleteKeyW(app, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"delete hive root", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, L""); },
         ERROR_ACCESS_DENIED},
        {"set null data with size",
         [&] { return RegSetValueExW(app, L"x", 0, REG_BINARY, nullptr, 4); }, ERROR_NOACCESS},
        {"query data without size",
         [&] {
             // A buffer without a size pointer gives the function no way to know how much it may
             // write, so it must refuse although the value exists and would fit.
             BYTE buffer[4];
             return RegQueryValueExW(app, L"Present", nullptr, nullptr, buffer, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"query with reserved",
         [&] {
             // The reserved argument must be null. A pointer to a zero is still refused, because
             // the pointer counts and not what it points to.
             DWORD reserved = 0;
             return RegQueryValueExW(app, L"Present", &reserved, nullptr, nullptr, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"open without out pointer",
         [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"set on read handle", [&] { return SetDword(read_only_handle, L"x", 1); },
         ERROR_ACCESS_DENIED},
        {"delete value on read handle",
         [&] { return RegDeleteValueW(read_only_handle, L"Present"); }, ERROR_ACCESS_DENIED},
        {"query on write handle", [&] { return query(write_only_handle, L"Present"); },
         ERROR_ACCESS_DENIED},
        {"enum keys on write handle", [&] { return enum_key(write_only_handle, 0); },
         ERROR_ACCESS_DENIED},
        {"query on read handle", [&] { return query(read_only_handle, L"Present"); },
         ERROR_SUCCESS},
        {"symbolic link", [&] { return create(app, L"Link", REG_OPTION_CREATE_LINK); },
         ERROR_NOT_SUPPORTED},
    });
    // The refused names left nothing behind.
    EXPECT_EQ(SubkeyNames(app), (std::vector<std::wstring>{L"Child", name_255}));
    // The name x was used by the write with null data and by the write through the read-only
    // handle. Together with the overlong name, this shows that a refused write stores no value,
    // not even an empty one.
    EXPECT_EQ(Query(app, value_16384.c_str()).status, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(app, L"x").status, ERROR_FILE_NOT_FOUND);
}

// A null subkey and an empty one both mean the key of the handle itself. The result has to be a
// second handle with its own lifetime, so closing one leaves the other usable.
TEST_F(RegistryApiTest, EmptySubkeyOpensTheSameKeyAnew) {
    Key app = CreateKey(HKEY_CURRENT_USER, L"App");
    ASSERT_EQ(SetDword(app, L"v", 7), ERROR_SUCCESS);
    // The cast gives both elements the type const wchar_t*. Without it the list would mix
    // nullptr_t with an array and the loop could not deduce an element type.
    for (const wchar_t* subkey : {static_cast<const wchar_t*>(nullptr), L""}) {
        SCOPED_TRACE(subkey == nullptr ? "null" : "empty");
        Key again;
        ASSERT_EQ(RegOpenKeyExW(app, subkey, 0, KEY_READ, again.put()), ERROR_SUCCESS);
        EXPECT_NE(again.get(), app.get());
        EXPECT_EQ(Query(again, L"v").data, BytesOf(DWORD{7}));
    }
    // Repeated and trailing separators separate like one.
    Key deep = CreateKey(HKEY_CURRENT_USER, L"App\\\\Deep\\");
    // The path above has a doubled and a trailing separator. Had either produced a key with an
    // empty name, Deep would not open directly below App and the listing would hold something
    // other than the single name Deep.
    Key same;
    EXPECT_EQ(RegOpenKeyExW(app, L"Deep", 0, KEY_READ, same.put()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(app), std::vector<std::wstring>{L"Deep"});
}

// The first call makes three levels at once and reports a new key. The second asks for the same
// path in lower case and must find the existing key, so the disposition also shows that no second
// A, B or C was made.
TEST_F(RegistryApiTest, CreateReportsDisposition) {
    DWORD disposition = 0;
    Key key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"A\\B\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"a\\b\\c", 0, nullptr, 0, KEY_READ, nullptr,
                              key.put(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
}

TEST_F(RegistryApiTest, NamesAreCaseInsensitiveAndCasePreserving) {
    // Folding must not depend on the C library's locale: the "C" locale folds only ASCII.
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    // The earlier name was copied into a std::string because a later setlocale call may overwrite
    // the buffer the first one returned. The end of the test uses the copy to restore the locale
    // for the tests after it.
    std::setlocale(LC_ALL, "C");
    // Two spellings and whether they name the same key. The rows with same set to false guard
    // against folding or matching too much.
    struct NameCase {
        const char* name;
        const wchar_t* created;
        const wchar_t* looked_up;
        bool same;
    };
    // U+00FF has its capital at U+0178, outside Latin-1, so folding by a fixed offset of 0x20
    // misses it. The same offset would wrongly join U+00F7 and U+00D7, which are signs and not
    // letters. The underscore and percent rows would match if names were compared with SQL's LIKE,
    // where both are wildcards.
    const NameCase cases[] = {
        {"ascii", L"MixedCase", L"mIXEDcASE", true},
        {"latin-1", L"\u00C9t\u00E9 \u00D1and\u00FA", L"\u00E9T\u00C9 \u00F1AND\u00DA", true},
        {"y diaeresis", L"\u00FF", L"\u0178", true},
        {"latin extended-a", L"\u0141\u00F3d\u017A", L"\u0142\u00D3D\u0179", true},
        {"greek", L"\u03A3\u03BF\u03C6\u03B9\u03B1", L"\u03C3\u039F\u03A6\u0399\u0391", true},
        {"cyrillic", L"\u041A\u043B\u044E\u0447\u0451", L"\u043A\u041B\u042E\u0427\u0401", true},
        {"underscore is no wildcard", L"a_c", L"abc", false},
        {"percent is no wildcard", L"a%", L"ab", false},
        {"division sign is no letter", L"\u00F7", L"\u00D7", false},
    };
    Key parent = CreateKey(HKEY_CURRENT_USER, L"Names");
    // Each row checks keys and values under one parent: create with the first spelling, look up
    // with the second, write with the second, then count which spellings are listed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Key created = CreateKey(parent, c.created);
        Key found;
        EXPECT_EQ(RegOpenKeyExW(parent, c.looked_up, 0, KEY_READ, found.put()),
                  c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(SetDword(parent, c.created, 1), ERROR_SUCCESS);
        EXPECT_EQ(Query(parent, c.looked_up).status, c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        // Writing under the other spelling replaces the value and keeps the first spelling.
        ASSERT_EQ(SetDword(parent, c.looked_up, 2), ERROR_SUCCESS);
        // If the spellings are the same name, the second write replaced the 1 with 2. If they
        // differ, it made a second value and the first still holds 1.
        EXPECT_EQ(Query(parent, c.created).data, BytesOf(DWORD{c.same ? 2u : 1u}));
        const auto names = ValueNames(parent);
        // The first spelling is listed once in either case. The second appears once as a value of
        // its own when the names differ, and not at all when they are the same, since overwriting
        // must not rename the value.
        EXPECT_EQ(std::count(names.begin(), names.end(), c.created), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), c.looked_up), c.same ? 0 : 1);
        const auto keys = SubkeyNames(parent);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), c.created), 1);
        // Empties the parent but keeps it and its handle, so the next row begins without names
        // that could add to its counts.
        RegDeleteTreeW(parent, nullptr);
    }
    std::setlocale(LC_ALL, saved_locale.c_str());
}

TEST_F(RegistryApiTest, ValuesKeepTypeAndExactBytes) {
    // Holds three byte images because strings change form on the way: the caller's wchar_t has 32
    // bits here, while the hive file holds UTF-16LE. For non-string types the three are equal.
    struct ValueCase {
        const char* name;
        DWORD type;
        std::string written;  // caller bytes
        std::string stored;   // bytes in the hive file
        std::string read;     // caller bytes read back
    };
    // One 32-bit unit outside the basic plane. In UTF-16 it becomes the pair D83D DE00, stored as
    // 3D D8 00 DE, so with the terminator the file holds 6 bytes while the caller writes and reads
    // 8.
    const std::wstring astral(1, static_cast<wchar_t>(0x1F600));
    // The length is given because the text contains zero bytes, at which the plain constructor
    // would stop. Four units, the letters abc and the terminator, make 8 bytes.
    const std::string abc_utf16("a\0b\0c\0\0\0", 8);
    // Six UTF-16 units: a, zero, b, c, zero, and the zero that ends the list. That makes 12 bytes
    // in the file for the 24 the caller passes.
    const std::string multi_utf16("a\0\0\0b\0c\0\0\0\0\0", 12);
    // Types that are not strings keep their bytes whatever the length, so a REG_DWORD of 2 bytes
    // stays 2 bytes. Strings are converted but neither gain nor lose a terminator. In the
    // partial-unit row the caller passes 9 bytes: two whole units are kept and the odd byte is
    // dropped.
    const ValueCase cases[] = {
        {"none empty", REG_NONE, "", "", ""},
        {"none bytes", REG_NONE, std::string("\x00\x01", 2), std::string("\x00\x01", 2),
         std::string("\x00\x01", 2)},
        {"binary", REG_BINARY, std::string("\xFF\x00\x7F", 3), std::string("\xFF\x00\x7F", 3),
         std::string("\xFF\x00\x7F", 3)},
        {"dword", REG_DWORD, BytesOf(DWORD{0x12345678}), "\x78\x56\x34\x12",
         BytesOf(DWORD{0x12345678})},
        {"dword short", REG_DWORD, "\x01\x02", "\x01\x02", "\x01\x02"},
        {"dword big endian", REG_DWORD_BIG_ENDIAN, "\x12\x34\x56\x78", "\x12\x34\x56\x78",
         "\x12\x34\x56\x78"},
        {"qword", REG_QWORD, BytesOf(QWORD{0x0102030405060708}), "\x08\x07\x06\x05\x04\x03\x02\x01",
         BytesOf(QWORD{0x0102030405060708})},
        {"link is raw", REG_LINK, "\x41\x00", "\x41\x00", "\x41\x00"},
        {"custom type", 0x12345, "xyz", "xyz", "xyz"},
        {"sz", REG_SZ, WideBytes(std::wstring(L"abc", 4)), abc_utf16,
         WideBytes(std::wstring(L"abc", 4))},
        {"sz without terminator", REG_SZ, WideBytes(L"abc"), std::string("a\0b\0c\0", 6),
         WideBytes(L"abc")},
        {"sz empty", REG_SZ, "", "", ""},
        {"sz astral", REG_SZ, WideBytes(astral + L'\0'), std::string("\x3D\xD8\x00\xDE\0\0", 6),
         WideBytes(astral + L'\0')},
        {"sz partial unit dropped", REG_SZ, WideBytes(L"ab") + "\x01", std::string("a\0b\0", 4),
         WideBytes(L"ab")},
        {"expand sz", REG_EXPAND_SZ, WideBytes(std::wstring(L"abc", 4)), abc_utf16,
         WideBytes(std::wstring(L"abc", 4))},
        {"multi sz", REG_MULTI_SZ, WideBytes(std::wstring(L"a\0bc\0\0", 6)), multi_utf16,
         WideBytes(std::wstring(L"a\0bc\0\0", 6))},
    };
    Key key = CreateKey(HKEY_CURRENT_USER, L"Types");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The label doubles as the value name, so each row has a value of its own and the lookup
        // in the file below finds the right one.
        const std::wstring name = hvx::Utf8ToWide(c.name);
        ASSERT_EQ(SetValue(key, name.c_str(), c.type, c.written), ERROR_SUCCESS);
        DWORD type = 0;
        DWORD size = 0;
        ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        // The size is that of the form the caller gets, not of the stored one: abc with its
        // terminator takes 8 bytes in the file but is reported as 16.
        EXPECT_EQ(size, c.read.size());
        const auto read = Query(key, name.c_str());
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.read);
        // Looks at the bytes in the hive file too, because a conversion that was wrong in the same
        // way on writing and on reading would still pass the check above.
        const auto stored = ReadStoredValue(HiveFile("HKCU.sqlite"), name);
        EXPECT_TRUE(stored.found);
        EXPECT_EQ(stored.type, c.type);
        EXPECT_EQ(stored.data, c.stored);
    }
}

// Covers a query for the type alone, a buffer one byte short, a buffer with room to spare, and the
// same two shortages in enumeration.
TEST_F(RegistryApiTest, SizeQueriesAndShortBuffers) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Sizes");
    ASSERT_EQ(SetString(key, L"s", L"hello"), ERROR_SUCCESS);
    // Five letters and the terminator, 6 units of 4 bytes, so 24 bytes.
    const DWORD needed = 6 * sizeof(WCHAR);

    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"s", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);

    // Filled with a pattern so that bytes written by a call that fails, or written past the end of
    // the value, show up in the comparisons.
    std::string buffer(needed, '\x5A');
    DWORD size = needed - 1;
    // Cleared because the query before it left REG_SZ here. The check below then proves that the
    // type is reported even when the data does not fit.
    type = 0;
    EXPECT_EQ(
        RegQueryValueExW(key, L"s", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(buffer, std::string(needed, '\x5A'));  // nothing copied

    // Offers 32 bytes for a value of 24. The call must lower the size to what it wrote and leave
    // the last 8 bytes as they were.
    size = needed + 8;
    buffer.assign(needed + 8, '\x5A');
    EXPECT_EQ(RegQueryValueExW(key, L"s", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
                               &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer.substr(0, needed), WideBytes(std::wstring(L"hello", 6)));
    EXPECT_EQ(buffer.substr(needed), std::string(8, '\x5A'));

    // The default value: null and empty names are the same value.
    ASSERT_EQ(SetDword(key, nullptr, 9), ERROR_SUCCESS);
    EXPECT_EQ(Query(key, L"").data, BytesOf(DWORD{9}));
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"s", L""}));

    // RegEnumValueW reports short name and data buffers the same way.
    WCHAR name[2];
    // The name s needs 2 characters with its terminator, so a count of 1 fails on the name alone.
    // No data is asked for in this call.
    DWORD name_count = 1;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &name_count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // Now the name fits, and the failure has to come from the data: 3 bytes offered where 24 are
    // needed. The size must then report 24, as it does for a query.
    name_count = 2;
    size = 3;
    BYTE small[3];
    EXPECT_EQ(RegEnumValueW(key, 0, name, &name_count, nullptr, &type, small, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
}

// Subkeys and values are listed by different rules: subkeys sorted by name, values in the order
// they were first set.
TEST_F(RegistryApiTest, EnumerationOrder) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Order");
    // Created out of order so that the sorting shows. The underscore is 0x5F, after Z (0x5A) but
    // before a (0x61), so its place at the end tells folding to upper case from folding to lower
    // case.
    for (const wchar_t* name : {L"b", L"_x", L"C", L"a1", L"A"}) {
        CreateKey(key, name);
    }
    // Subkeys sort by their upper-cased names ('_' comes after the letters).
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::wstring>{L"A", L"a1", L"b", L"C", L"_x"}));

    for (const wchar_t* name : {L"z", L"m", L"a"}) {
        ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetDword(key, L"Z", 2), ERROR_SUCCESS);  // overwrite keeps its place
    ASSERT_EQ(RegDeleteValueW(key, L"m"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, L"m", 3), ERROR_SUCCESS);  // deleted and set again: at the end
    // The values were set as z, m, a. Setting Z overwrote z in place, and m was deleted and added
    // again, which leaves z, a, m with the first spelling of z.
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"z", L"a", L"m"}));

    WCHAR name[2];
    DWORD count = 2;
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);  // "a1" needs 3
}

// The maxima are taken separately: the longest value name and the largest data belong to two
// different values here.
TEST_F(RegistryApiTest, QueryInfoKeyReportsCountsAndBounds) {
    Key key;
    // A writable array, because the class parameter of RegCreateKeyExW is not a pointer to const.
    WCHAR class_name[] = L"MyClass";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Info", 0, class_name, 0, KEY_ALL_ACCESS, nullptr,
                              key.put(), nullptr),
              ERROR_SUCCESS);
    CreateKey(key, L"Sub");
    CreateKey(key, L"LongerSub");
    ASSERT_EQ(SetString(key, L"Name", L"twelve chars"), ERROR_SUCCESS);
    // This value has the longest name, 11 characters, but not the largest data. Its 30 bytes lose
    // to the 12 characters and terminator of the other value, which come to 52 bytes for the
    // caller. In the stored UTF-16 form that string would be 26 bytes, so the maximum must be
    // taken after widening.
    ASSERT_EQ(SetValue(key, L"LongestName", REG_BINARY, std::string(30, '\1')), ERROR_SUCCESS);

    DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_value = 0;
    // The security length starts at 1 so that the check for 0 proves the call wrote it.
    DWORD class_count = 0, security = 1;
    FILETIME written{};
    // A null class buffer with a count asks for the length alone. It comes back as 7 for MyClass,
    // so the terminator is not counted, and neither is it in the name lengths.
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, &class_count, nullptr, &subkeys, &max_subkey, nullptr,
                               &values, &max_value_name, &max_value, &security, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(class_count, 7u);
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(max_subkey, 9u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(max_value_name, 11u);
    EXPECT_EQ(max_value, 13 * sizeof(WCHAR));  // the string, widened, beats 30 bytes
    EXPECT_EQ(security, 0u);
    // A FILETIME counts steps of 100 ns from 1601, so a present-day time has a high half other
    // than zero, while a field left unset would still be zero.
    EXPECT_NE(written.dwHighDateTime, 0u);

    // Exactly 7 characters and the terminator. The count passed in includes the terminator and the
    // one returned does not, which the comparison below relies on.
    WCHAR buffer[8];
    DWORD count = 8;
    ASSERT_EQ(RegQueryInfoKeyW(key, buffer, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer, count), L"MyClass");
}

// Sets the two forms of RegDeleteTreeW side by side: a null subkey clears the key and keeps it, a
// named subkey is removed together with what lies below it.
TEST_F(RegistryApiTest, DeleteTree) {
    Key top = CreateKey(HKEY_CURRENT_USER, L"Top");
    ASSERT_EQ(SetDword(top, L"TopValue", 1), ERROR_SUCCESS);
    // The first path goes four levels down and the second branches off below A, so the deletion
    // must follow both depth and siblings.
    for (const wchar_t* path : {L"A\\B\\C\\D", L"A\\B2", L"E"}) {
        Key k = CreateKey(top, path);
        ASSERT_EQ(SetDword(k, L"v", 1), ERROR_SUCCESS);
    }
    // A null subkey empties the key and keeps it.
    ASSERT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(top).empty());
    EXPECT_TRUE(ValueNames(top).empty());
    EXPECT_EQ(SetDword(top, L"still there", 1), ERROR_SUCCESS);

    Key again = CreateKey(top, L"A\\B\\C");
    ASSERT_EQ(SetDword(again, L"v", 1), ERROR_SUCCESS);
    // Addresses the tree from the root and in lower case, though it was made through the handle
    // top in upper case. A itself must disappear, while the value directly in Top survives.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"top\\a"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(top, L"A", 0, KEY_READ, gone.put()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ValueNames(top), std::vector<std::wstring>{L"still there"});

    // RegDeleteKeyW removes a leaf with its values.
    Key leaf = CreateKey(top, L"Leaf");
    ASSERT_EQ(SetDword(leaf, L"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(top, L"LEAF"), ERROR_SUCCESS);
    EXPECT_TRUE(SubkeyNames(top).empty());
    // The lookup names no key, so it covers the whole file. The test stored a value v under
    // several keys, all deleted by now, so a hit would mean that rows of a deleted key were left
    // behind.
    EXPECT_FALSE(ReadStoredValue(HiveFile("HKCU.sqlite"), L"v").found);
}

// A handle stands for the key it was opened on, not for its path. Once that key is deleted, calls
// through the handle fail with ERROR_KEY_DELETED even though the same path exists again.
TEST_F(RegistryApiTest, HandlesOfDeletedKeys) {
    Key victim = CreateKey(HKEY_CURRENT_USER, L"Parent\\Victim");
    ASSERT_EQ(SetDword(victim, L"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Parent"), ERROR_SUCCESS);
    // A key of the same name created since is another key.
    Key reborn = CreateKey(HKEY_CURRENT_USER, L"Parent\\Victim");

    DWORD size = 0;
    WCHAR name[16];
    DWORD count = 16;
    HKEY sub = nullptr;
    // The rows cover reading, writing, enumerating, creating below and opening anew, since each
    // function has to notice the deletion for itself.
    ExpectStatuses({
        {"query", [&] { return RegQueryValueExW(victim, L"v", nullptr, nullptr, nullptr, &size); },
         ERROR_KEY_DELETED},
        {"set", [&] { return SetDword(victim, L"v", 2); }, ERROR_KEY_DELETED},
        {"delete value", [&] { return RegDeleteValueW(victim, L"v"); }, ERROR_KEY_DELETED},
        {"enum keys",
         [&] { return RegEnumKeyExW(victim, 0, name, &count, nullptr, nullptr, nullptr, nullptr); },
         ERROR_KEY_DELETED},
        {"enum values",
         [&] { return RegEnumValueW(victim, 0, name, &count, nullptr, nullptr, nullptr, nullptr); },
         ERROR_KEY_DELETED},
        {"info",
         [&] {
             return RegQueryInfoKeyW(victim, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_KEY_DELETED},
        {"create below",
         [&] {
             return RegCreateKeyExW(victim, L"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub,
                                    nullptr);
         },
         ERROR_KEY_DELETED},
        {"open anew", [&] { return RegOpenKeyExW(victim, nullptr, 0, KEY_READ, &sub); },
         ERROR_KEY_DELETED},
        {"delete tree", [&] { return RegDeleteTreeW(victim, nullptr); }, ERROR_KEY_DELETED},
    });
    // Had the set or the create through the old handle been resolved by path, the value or the
    // subkey would have landed here.
    EXPECT_TRUE(ValueNames(reborn).empty());
    EXPECT_TRUE(SubkeyNames(reborn).empty());
}

// Prepares the key while the hive is still writable, switches it to read-only, and then checks
// both the status of each call and that the bytes on disk do not change.
TEST_F(RegistryApiTest, ReadOnlyHiveRefusesEveryWrite) {
    {
        Key app = CreateKey(HKEY_CURRENT_USER, L"App");
        ASSERT_EQ(SetDword(app, L"Kept", 1), ERROR_SUCCESS);
        CreateKey(app, L"Sub");
    }
    hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, true);
    EXPECT_TRUE(hvx::IsHiveReadOnly(hvx::RegistryHive::kCurrentUser));
    Key app;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"App", 0, KEY_READ, app.put()), ERROR_SUCCESS);
    ASSERT_EQ(Query(app, L"Kept").data, BytesOf(DWORD{1}));
    const std::string file = HiveFile("HKCU.sqlite");
    // Includes the -wal file because SQLite in write-ahead mode puts changes there first, so the
    // main file alone could look unchanged after a write.
    const std::string before = hvx_test::ReadFile(file) + hvx_test::ReadFile(file + "-wal");

    auto open = [](const wchar_t* path, REGSAM sam) {
        HKEY key = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, sam, &key);
        if (key != nullptr) {
            RegCloseKey(key);
        }
        return status;
    };
    // Like open above, but through RegCreateKeyExW, whose result on a read-only hive depends on
    // whether the key exists and on the rights asked for.
    auto create = [](const wchar_t* path, REGSAM sam) {
        HKEY key = nullptr;
        const LSTATUS status =
            RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, sam, nullptr, &key, nullptr);
        if (key != nullptr) {
            RegCloseKey(key);
        }
        return status;
    };
    // Kept lies in App and not in the root, so the delete-value row shows that the refusal comes
    // before the lookup; otherwise it would be ERROR_FILE_NOT_FOUND. Creating an existing key for
    // reading succeeds because nothing has to be written, and asking for the maximum allowed
    // succeeds because it names no particular write right.
    ExpectStatuses({
        {"set value on root", [&] { return SetDword(HKEY_CURRENT_USER, L"New", 1); },
         ERROR_ACCESS_DENIED},
        {"delete value", [&] { return RegDeleteValueW(HKEY_CURRENT_USER, L"Kept"); },
         ERROR_ACCESS_DENIED},
        {"create new key for reading", [&] { return create(L"App\\New", KEY_READ); },
         ERROR_ACCESS_DENIED},
        {"create existing key for writing", [&] { return create(L"App", KEY_WRITE); },
         ERROR_ACCESS_DENIED},
        {"open for setting values", [&] { return open(L"App", KEY_SET_VALUE); },
         ERROR_ACCESS_DENIED},
        {"open with all access", [&] { return open(L"App", KEY_ALL_ACCESS); }, ERROR_ACCESS_DENIED},
        {"delete key", [&] { return RegDeleteKeyW(HKEY_CURRENT_USER, L"App\\Sub"); },
         ERROR_ACCESS_DENIED},
        {"delete tree", [&] { return RegDeleteTreeW(HKEY_CURRENT_USER, L"App"); },
         ERROR_ACCESS_DENIED},
        {"transaction", [&] { return hvx::BeginRegistryTransaction(HKEY_CURRENT_USER); },
         ERROR_ACCESS_DENIED},
        {"create existing key for reading", [&] { return create(L"App", KEY_READ); },
         ERROR_SUCCESS},
        {"open with maximum allowed", [&] { return open(L"App", 0x02000000); }, ERROR_SUCCESS},
    });
    EXPECT_EQ(hvx_test::ReadFile(file) + hvx_test::ReadFile(file + "-wal"), before);
    EXPECT_EQ(SubkeyNames(app), std::vector<std::wstring>{L"Sub"});

    // The other hive still writes, and the hive writes again once writable.
    Key machine = CreateKey(HKEY_LOCAL_MACHINE, L"Software");
    EXPECT_EQ(SetDword(machine, L"v", 1), ERROR_SUCCESS);
    // The flag belongs to one hive and can be changed while the hive is in use, with no need to
    // open the folder again.
    hvx::SetHiveReadOnly(hvx::RegistryHive::kCurrentUser, false);
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"New", 1), ERROR_SUCCESS);
}

// Opening a missing key is simply not found, but creating it, even for reading, would mean a write
// and is denied. The BIOS key opens all the same, since it does not depend on a hive file.
TEST_F(RegistryApiTest, ReadOnlyHiveWithoutFileReadsEmpty) {
    hvx::SetHiveReadOnly(hvx::RegistryHive::kLocalMachine, true);
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, key.put()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, nullptr, 0, KEY_READ, nullptr,
                              key.put(), nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\SYSTEM\\BIOS", 0, KEY_READ,
                            key.put()),
              ERROR_SUCCESS);
    // None of the calls above, the refused create included, may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKLM.sqlite")));
}

// Reading a hive that has no file yet creates neither the file nor its folder; the first
// write does.
TEST_F(RegistryApiTest, ReadingAMissingHiveCreatesNothing) {
    // The rest of the test means something only if the fixture has not made the folder beforehand.
    ASSERT_FALSE(std::filesystem::exists(registry_dir_));
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, L"v").status, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER).empty());
    EXPECT_TRUE(ValueNames(HKEY_LOCAL_MACHINE).empty());
    Key root;  // opening the root with write rights writes nothing yet
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_ALL_ACCESS, root.put()),
              ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(registry_dir_));

    // The handle was opened before there was a file and must stay good once this write creates the
    // folder and the database.
    EXPECT_EQ(SetDword(root, L"v", 7), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(HiveFile("HKCU.sqlite")));
    EXPECT_EQ(Query(HKEY_CURRENT_USER, L"v").data, BytesOf(DWORD{7}));
    // Each hive has its own file, so the write to the current user's hive must not bring the
    // machine's file into being. Creating a key there, without setting a value, does.
    EXPECT_FALSE(std::filesystem::exists(HiveFile("HKLM.sqlite")));
    Key created = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Made");
    EXPECT_TRUE(std::filesystem::exists(HiveFile("HKLM.sqlite")));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Made", 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
}

// Keys stand at most 512 levels below a hive's root; creating deeper is refused and writes
// nothing, whether the path crosses the limit in one call or starts at the deepest key.
TEST_F(RegistryApiTest, KeysDeeperThan512LevelsAreRefused) {
    // Builds a path of one-letter keys joined by backslashes: 0 gives an empty path, 3 gives
    // d\d\d. Short names keep a limit on name length out of the result.
    auto path = [](int levels) {
        std::wstring p;
        for (int i = 0; i < levels; ++i) {
            p += i == 0 ? L"d" : L"\\d";
        }
        return p;
    };
    struct Case {
        const char* label;
        int from;    // levels of the key the call starts at (made beforehand)
        int levels;  // levels the call asks for below it
        LSTATUS expected;
    };
    // What counts is the total depth: 500 + 12 = 512 is accepted and 500 + 20 = 520 is refused,
    // although the first 12 of those 20 levels would still have been within the limit.
    const Case cases[] = {
        {"512 levels in one call", 0, 512, ERROR_SUCCESS},
        {"513 levels in one call", 0, 513, ERROR_INVALID_PARAMETER},
        {"one level below the deepest key", 512, 1, ERROR_INVALID_PARAMETER},
        {"crossing the limit from below", 500, 20, ERROR_INVALID_PARAMETER},
        {"down to the limit from below", 500, 12, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the root first. The rows use the same names, so keys left from one row would turn
        // a creation in the next into an open and spoil the disposition.
        EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
        // An empty path opens the root itself.
        Key start = CreateKey(HKEY_CURRENT_USER, path(c.from).c_str());
        Key made;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExW(start, path(c.levels).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, made.put(), &disposition),
                  c.expected);
        Key probe;
        // Looks for the first level the call itself had to add. In the 500 + 20 row that is level
        // 501, which is allowed by depth, so finding it would mean that the call had stored part
        // of its path before it failed.
        const LSTATUS first_new = RegOpenKeyExW(HKEY_CURRENT_USER, path(c.from + 1).c_str(), 0,
                                                KEY_READ, probe.put());
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
            EXPECT_EQ(first_new, ERROR_SUCCESS);
        } else {
            EXPECT_EQ(made.get(), nullptr);
            EXPECT_EQ(first_new, ERROR_FILE_NOT_FOUND);  // nothing of the call was kept
        }
    }
}

// Tests the BIOS key of the machine hive, whose values are put together from the DMI files and
// from what the hive stores. A test that does not call FakeDmi sees no DMI values.
class BiosKeyTest : public RegistryApiTest {
  protected:
    static constexpr const wchar_t* kBios = L"HARDWARE\\DESCRIPTION\\SYSTEM\\BIOS";
    // Writes two of the DMI files into the folder the fixture provides. The line breaks at the end
    // belong to the files and must not appear in the registry values, which the comparisons below
    // check.
    void FakeDmi() {
        hvx_test::WriteFile(dmi_dir_ + "/bios_vendor", "Halvex Systems\n");
        hvx_test::WriteFile(dmi_dir_ + "/bios_version", "R1.20\n");
    }
    // The bytes a caller reads for a REG_SZ value, terminator included.
    static std::string Sz(const std::wstring& text) { return WideBytes(text + L'\0'); }
};

// Here the hive stores nothing, so the key, its values and the keys above it all come from the DMI
// side. The path and one value name are given in lower case to show that the usual folding applies
// here too.
TEST_F(BiosKeyTest, ShowsDmiWhenTheHiveLacksTheKey) {
    FakeDmi();
    Key bios;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"hardware\\description\\system\\bios", 0, KEY_READ,
                            bios.put()),
              ERROR_SUCCESS);
    const auto vendor = Query(bios, L"BIOSVendor");
    EXPECT_EQ(vendor.status, ERROR_SUCCESS);
    EXPECT_EQ(vendor.type, REG_SZ);
    EXPECT_EQ(vendor.data, Sz(L"Halvex Systems"));
    EXPECT_EQ(Query(bios, L"biosversion").data, Sz(L"R1.20"));
    // One value for each of the two files written. A DMI file that is missing gives no value, not
    // an empty one, and the count below has to agree.
    EXPECT_EQ(ValueNames(bios), (std::vector<std::wstring>{L"BIOSVendor", L"BIOSVersion"}));
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(bios, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 2u);
    // The path shows in enumerations even though the hive holds none of it.
    EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::wstring>{L"HARDWARE"});
    Key hardware;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE", 0, KEY_READ, hardware.put()),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(hardware), std::vector<std::wstring>{L"DESCRIPTION"});
    Key other;
    // Being shown without being stored does not make a key accept arbitrary children: an unknown
    // name below HARDWARE is still not found.
    EXPECT_EQ(RegOpenKeyExW(hardware, L"Other", 0, KEY_READ, other.put()), ERROR_FILE_NOT_FOUND);
    // The key is not in the hive, so there is nothing to delete, yet the answer is access denied
    // and not that the key is missing.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBios), ERROR_ACCESS_DENIED);
    // The current user's hive has no such key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kBios, 0, KEY_READ, bios.put()),
              ERROR_FILE_NOT_FOUND);
}

// The two sources are merged value by value: a stored value hides the DMI value of the same name,
// and the other DMI values stay visible.
TEST_F(BiosKeyTest, HiveValuesWin) {
    FakeDmi();
    {
        Key sim = CreateKey(HKEY_LOCAL_MACHINE, kBios);
        // Spelled differently from the DMI name on purpose. It must hide BIOSVendor although the
        // case differs, and the enumeration below must show the stored spelling.
        ASSERT_EQ(SetString(sim, L"BIOSVENDOR", L"Simulated Vendor"), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(sim, L"Other", 5), ERROR_SUCCESS);
        Key sibling = CreateKey(HKEY_LOCAL_MACHINE, L"HARDWARE\\Alpha");
    }
    Key bios;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBios, 0, KEY_READ, bios.put()), ERROR_SUCCESS);
    EXPECT_EQ(Query(bios, L"BIOSVendor").data, Sz(L"Simulated Vendor"));
    EXPECT_EQ(Query(bios, L"BIOSVersion").data, Sz(L"R1.20"));
    // Stored values come first, in the order they were set, followed by the DMI values that no
    // stored one hides. A vendor listed twice would mean the names were compared with their case.
    EXPECT_EQ(ValueNames(bios),
              (std::vector<std::wstring>{L"BIOSVENDOR", L"Other", L"BIOSVersion"}));
    Key hardware;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE", 0, KEY_READ, hardware.put()),
              ERROR_SUCCESS);
    // Creating the BIOS path also stored DESCRIPTION, which is shown for the DMI side as well. It
    // must be listed once and sorted together with Alpha.
    EXPECT_EQ(SubkeyNames(hardware), (std::vector<std::wstring>{L"Alpha", L"DESCRIPTION"}));
}

// Works without DMI files, so the key is visible but empty, and whatever is read back must come
// from the hive.
TEST_F(BiosKeyTest, WritingThroughAnOpenedPathStoresIt) {
    Key bios;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBios, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              bios.put(), nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Query(bios, L"BIOSVendor").status, ERROR_FILE_NOT_FOUND);  // no DMI, no value
    ASSERT_EQ(SetString(bios, L"BIOSVersion", L"SIM 9"), ERROR_SUCCESS);
    Key again;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBios, 0, KEY_READ, again.put()), ERROR_SUCCESS);
    EXPECT_EQ(Query(again, L"BIOSVersion").data, Sz(L"SIM 9"));
    // Five characters and the terminator in UTF-16LE, 12 bytes. This proves that the write reached
    // the hive file and created the path there.
    EXPECT_EQ(ReadStoredValue(HiveFile("HKLM.sqlite"), L"BIOSVersion").data,
              std::string("S\0I\0M\0 \0009\0\0\0", 12));
    // Deleting the stored path leaves the key visible, again without values.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"HARDWARE"), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBios, 0, KEY_READ, again.put()), ERROR_SUCCESS);
    EXPECT_TRUE(ValueNames(again).empty());
}

// Makes the allocation of objects fail during a create and an open. Both must report
// ERROR_NOT_ENOUGH_MEMORY, set the output to null and leave no part of the path stored.
TEST_F(RegistryApiTest, OpeningFailsCleanlyWhenHandleAllocationFails) {
    const hvx_test::PlatformFaults creations(hvx::FaultKind::kObjectCreation, false);
    hvx_test::ForEachFault(creations, [&](hvx_test::FaultRun& run) {
        // Each run starts without the key (the last run of a pass made it).
        const LSTATUS removed = RegDeleteTreeW(HKEY_CURRENT_USER, L"Faulty");
        // Both results are fine: the key exists after a run that succeeded and is absent after one
        // where the fault struck.
        ASSERT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
        HKEY key = reinterpret_cast<HKEY>(1);
        DWORD disposition = 0;
        // Only the create goes through Armed. The clean-up before it and the probe after it stay
        // outside, so they can be trusted to show the true state.
        const LSTATUS status = run.Armed([&] {
            return RegCreateKeyExW(HKEY_CURRENT_USER, L"Faulty\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, &disposition);
        });
        // A run in which the fault did not strike must succeed in full. It closes the handle but
        // leaves the key stored, which the open after the loop needs.
        if (!run.fired()) {
            ASSERT_EQ(status, ERROR_SUCCESS);
            EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            return;
        }
        EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(key, nullptr);
        // Probes the parent and not the key itself, because a create that stopped halfway could
        // have left Faulty behind without Key.
        Key probe;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Faulty", 0, KEY_READ, probe.put()),
                  ERROR_FILE_NOT_FOUND);
    });
    // The key exists from the last run of the loop, so the failure of this open can only come from
    // the fault and not from a missing path.
    hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Faulty\\Key", 0, KEY_READ, &key),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(key, nullptr);
}

// Descriptors of this process open on `path` (or its -wal / -shm files).
int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    std::error_code error;
    // Each entry in this folder is a symbolic link to what the descriptor has open. The error code
    // overloads keep a descriptor that cannot be read from throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // A comparison of the beginning, not of the whole: rfind with position 0 matches only at
        // the start, so the path followed by -wal or -shm counts as well.
        if (!error && target.rfind(path, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// A hive whose connection cannot be taken into use must close it: no descriptor, no memory
// (LeakSanitizer checks the latter under the asan preset) stays behind.
TEST_F(RegistryApiTest, HiveThatCannotBeOpenedLeavesNoConnectionBehind) {
    // The two ways an opening can fail: after SQLite has opened the file, when the hive object
    // cannot be made, and in SQLite itself.
    struct Case {
        const char* label;
        bool inject_fault;      // the hive object cannot be made
        bool file_is_a_folder;  // SQLite cannot open the file
    };
    for (const Case& c : {Case{"object cannot be made", true, false},
                          Case{"file cannot be opened", false, true}}) {
        SCOPED_TRACE(c.label);
        const std::string file = HiveFile("HKCU.sqlite");
        std::error_code ignored;
        std::filesystem::remove_all(file, ignored);
        if (c.file_is_a_folder) {
            std::filesystem::create_directories(file);
        } else {
            // Creates a real database, so that in this row the file opens properly and the failure
            // comes from the object creation alone.
            EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"v", 1), ERROR_SUCCESS);
        }
        hvx::SetRegistryDirectory(registry_dir_);  // closes the hive: the next use opens it
        // The starting point has to be zero, or the same check after the failure could not tell a
        // leaked descriptor from one that was open before.
        ASSERT_EQ(OpenDescriptorsOf(file), 0);
        DWORD size = 0;
        LSTATUS status;
        {
            // With 1 the first object creation fails. The million is a position this short query
            // does not reach, so the other row runs without a fault, and FaultFired confirms both.
            hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation,
                                    .nth = c.inject_fault ? 1u : 1000000u});
            status = RegQueryValueExW(HKEY_CURRENT_USER, L"v", nullptr, nullptr, nullptr, &size);
            EXPECT_EQ(hvx::FaultFired(), c.inject_fault);
        }
        if (c.inject_fault) {
            EXPECT_EQ(status, ERROR_NOT_ENOUGH_MEMORY);
        } else {
            // Leaves open which error an unusable file gives; it just must not be a success.
            EXPECT_NE(status, ERROR_SUCCESS);
        }
        EXPECT_EQ(OpenDescriptorsOf(file), 0);
        if (c.inject_fault) {  // and the hive opens once memory is back
            EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, L"v", nullptr, nullptr, nullptr, &size),
                      ERROR_SUCCESS);
        }
        // Closes the hive again so that the next row can replace the file with a folder.
        hvx::SetRegistryDirectory(registry_dir_);
    }
}

// A volatile key is stored in the hive file along with a mark of the boot it was made in, and is
// dropped when the hive is next opened under another boot.
TEST_F(RegistryApiTest, VolatileKeysBelongToThisBoot) {
    Key fleeting;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Fleeting", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, fleeting.put(), nullptr),
              ERROR_SUCCESS);
    HKEY child = nullptr;
    // A lasting key below a volatile one would lose its parent at the next boot, so the create is
    // refused.
    EXPECT_EQ(RegCreateKeyExW(fleeting, L"Lasting", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    Key volatile_child;
    ASSERT_EQ(RegCreateKeyExW(fleeting, L"AlsoFleeting", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, volatile_child.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(volatile_child, L"v", 1), ERROR_SUCCESS);
    CreateKey(HKEY_CURRENT_USER, L"Lasting");
    // Closes both handles before the registry folder is changed, since handles do not stay valid
    // across that change.
    fleeting.Reset();
    volatile_child.Reset();

    // Pretend the keys were made during an earlier boot, and open the hive again.
    hvx::SetRegistryDirectory(root_);
    // The registry was just pointed at another folder, so the hive's own connection is closed and
    // the database can be edited from outside. Pointing it back afterwards makes the next use read
    // the file anew.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(HiveFile("HKCU.sqlite").c_str(), &db), SQLITE_OK);
    // Lasting keys have NULL in this column and are left alone, so the edit affects just the two
    // volatile keys.
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE keys SET volatile_boot = 'earlier' "
                           "WHERE volatile_boot IS NOT NULL",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    hvx::SetRegistryDirectory(registry_dir_);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER), std::vector<std::wstring>{L"Lasting"});
    // The value belonged to the volatile child. Its absence from the file shows that the keys were
    // really deleted with their values and not merely hidden from the listing.
    EXPECT_FALSE(ReadStoredValue(HiveFile("HKCU.sqlite"), L"v").found);
}

// A handle belongs to the folder that was current when it was opened. After a switch it must be
// refused as invalid and not write to a key in the new folder.
TEST_F(RegistryApiTest, HandlesFromAnEarlierFolderAreInvalid) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"App");
    hvx::SetRegistryDirectory(root_ + "/elsewhere");
    EXPECT_EQ(SetDword(key, L"v", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(hvx::RegistryDirectory(), root_ + "/elsewhere");
    // RegCloseKey still frees it (Key's destructor checks).
}

// The RegistryTransaction object begins the transaction when it is constructed, and leaving its
// scope without Commit undoes the writes. The first block takes that way out, the second commits.
TEST_F(RegistryApiTest, TransactionsCommitOrRollBackAsOne) {
    Key key = CreateKey(HKEY_CURRENT_USER, L"Batch");
    {
        hvx::RegistryTransaction txn(HKEY_CURRENT_USER);
        ASSERT_EQ(txn.status(), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(key, L"rolled back", 1), ERROR_SUCCESS);
        // Declared after the transaction, so this handle is closed before the rollback removes its
        // key.
        Key sub = CreateKey(key, L"RolledBackKey");
        EXPECT_EQ(Query(key, L"rolled back").status, ERROR_SUCCESS);  // visible inside
    }
    EXPECT_EQ(Query(key, L"rolled back").status, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(SubkeyNames(key).empty());
    {
        hvx::RegistryTransaction txn(HKEY_CURRENT_USER);
        ASSERT_EQ(SetDword(key, L"first", 1), ERROR_SUCCESS);
        {
            // A nested transaction. Leaving it without Commit undoes its own write and nothing of
            // the outer one, which carries on and commits later.
            hvx::RegistryTransaction inner(HKEY_CURRENT_USER);
            ASSERT_EQ(SetDword(key, L"inner dropped", 1), ERROR_SUCCESS);
        }
        // A failing operation inside leaves the transaction's other writes alone.
        EXPECT_EQ(RegDeleteValueW(key, L"absent"), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(SetDword(key, L"second", 2), ERROR_SUCCESS);
        // Another connection sees nothing before the commit.
        EXPECT_FALSE(ReadStoredValue(HiveFile("HKCU.sqlite"), L"first").found);
        EXPECT_EQ(txn.Commit(), ERROR_SUCCESS);
    }
    // The commit kept the two writes of the outer transaction in order, without the one the inner
    // transaction dropped.
    EXPECT_EQ(ValueNames(key), (std::vector<std::wstring>{L"first", L"second"}));
    EXPECT_TRUE(ReadStoredValue(HiveFile("HKCU.sqlite"), L"second").found);
    // Commit has already ended the transaction, so there is none left to end and the call is
    // refused.
    EXPECT_EQ(hvx::EndRegistryTransaction(HKEY_CURRENT_USER, true), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(hvx::BeginRegistryTransaction(HKEY_PERFORMANCE_DATA), ERROR_INVALID_HANDLE);
}

}  // namespace
