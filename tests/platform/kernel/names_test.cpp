// Object names: checks, the shared namespace of events and mutexes, and the mapping of
// mutex names onto shared-memory names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "kernel_test_util.h"

namespace {

using hvx::testing::ScopedHandle;
using hvx::testing::SharedMemoryCleanup;
using hvx::testing::SharedMemoryExists;
using hvx::testing::UniqueName;

// Checks which object names are refused, how events and mutexes share one set of names, and how a
// mutex name becomes a shared-memory name. Most tests walk a table of cases, calling the creators,
// the mapping function or both with each name. The last test joins the two sides: it creates real
// mutexes and looks for their files under /dev/shm. The constant is put into the last error before
// a call, so a value left by an earlier call can't satisfy a check.
constexpr DWORD kUntouched = 0xDEADu;

// The effective user id is part of the expected name: for user 1000 the prefix is
// "/hvx-mutex.1000.".
std::string UserPrefix() {
    return "/hvx-mutex." + std::to_string(geteuid()) + ".";
}

TEST(NamesTest, BadNamesAreRefusedByEveryCreator) {
    // MAX_PATH is 260, so this name has 261 characters. A name of exactly MAX_PATH characters is
    // accepted, as the long variants in the last test show.
    const std::wstring too_long(MAX_PATH + 1, L'x');
    const struct {
        const char* name;
        std::wstring object_name;
        DWORD error;
    } cases[] = {
        {"longer than MAX_PATH", too_long, ERROR_FILENAME_EXCED_RANGE},
        {"prefix only", L"Global\\", ERROR_INVALID_NAME},
        {"other namespace", L"Session\\1\\x", ERROR_PATH_NOT_FOUND},
        {"backslash after prefix", L"Local\\a\\b", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(kUntouched);
        EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, c.object_name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(kUntouched);
        EXPECT_EQ(CreateMutexW(nullptr, FALSE, c.object_name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(hvx::kernel_testing::NamedMutexSharedMemoryName(c.object_name.c_str()), "");
    }
}

TEST(NamesTest, EventsAndMutexesShareOneNamespace) {
    const std::wstring event_name = UniqueName("event");
    const std::wstring mutex_name = UniqueName("mutex");
    SharedMemoryCleanup cleanup(mutex_name);
    ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, event_name.c_str()));
    // Both objects must stay open through the loop, because a name is looked up among the live
    // ones. With the objects closed, the opens would find nothing and the creations would succeed.
    ScopedHandle mutex(CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    ASSERT_NE(event.get(), nullptr);
    ASSERT_NE(mutex.get(), nullptr);
    const struct {
        const char* name;
        std::function<HANDLE()> create;
    } cases[] = {
        {"mutex named like an event",
         [&] { return CreateMutexW(nullptr, FALSE, event_name.c_str()); }},
        {"mutex opened by an event's name",
         [&] { return OpenMutexW(SYNCHRONIZE, FALSE, event_name.c_str()); }},
        {"event named like a mutex",
         [&] { return CreateEventW(nullptr, FALSE, FALSE, mutex_name.c_str()); }},
        {"event opened by a mutex's name",
         [&] { return OpenEventW(SYNCHRONIZE, FALSE, mutex_name.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(kUntouched);
        EXPECT_EQ(c.create(), nullptr);
        // The name exists but belongs to the other type, which is a different answer from
        // ERROR_FILE_NOT_FOUND for a name that nobody holds.
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

// Letters, digits, '_', '.' and '-' stay as they are in these cases. Other characters up to 0xFF
// become '%' and two hex digits, higher ones "%u" and eight. The code point is escaped, not its
// UTF-8 bytes: U+00E9 gives "%E9", not "%C3%A9". Escaping '%' itself keeps "a/b" and "a%2Fb"
// apart.
TEST(NamesTest, MutexNamesMapToEscapedSharedMemoryNames) {
    const struct {
        const char* name;
        std::wstring mutex_name;
        std::string encoded;
    } cases[] = {
        {"plain", L"QvDMFT_Sync_ExtUnitCmd", "QvDMFT_Sync_ExtUnitCmd"},
        {"prefix removed", L"Global\\a.b-c", "a.b-c"},
        {"slash", L"a/b", "a%2Fb"},
        {"escape character itself", L"a%2Fb", "a%252Fb"},
        {"parent directory", L"../x", "..%2Fx"},
        {"space and colon", L"a b:", "a%20b%3A"},
        {"latin-1", L"\u00E9", "%E9"},
        {"bmp", L"\u4E2D", "%u00004E2D"},
        {"astral", std::wstring(1, static_cast<wchar_t>(0x1F600)), "%u0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx::kernel_testing::NamedMutexSharedMemoryName(c.mutex_name.c_str()),
                  UserPrefix() + c.encoded);
    }
}

TEST(NamesTest, LongMutexNamesAreHashed) {
    EXPECT_EQ(hvx::kernel_testing::Sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hvx::kernel_testing::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes, the padding byte and the 8-byte length make 65, one more than a 64-byte
    // block holds, so this input exercises a second block.
    EXPECT_EQ(
        hvx::kernel_testing::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    const std::wstring at_limit(200, L'a');
    EXPECT_EQ(hvx::kernel_testing::NamedMutexSharedMemoryName(at_limit.c_str()),
              UserPrefix() + std::string(200, 'a'));
    // One character past the limit, the readable name gives way to '#' and 64 hex digits. An 'a'
    // is not escaped, so the length is the same before and after encoding.
    const std::wstring over_limit(201, L'a');
    EXPECT_EQ(hvx::kernel_testing::NamedMutexSharedMemoryName(over_limit.c_str()),
              UserPrefix() + "#" + hvx::kernel_testing::Sha256Hex(std::string(201, 'a')));
}

// Names that a careless mapping would confuse, or turn into paths, each get a mutex of
// their own inside the shared-memory folder.
TEST(NamesTest, DistinctNamesAreDistinctMutexesInsideTheShmFolder) {
    const std::wstring base = UniqueName("");
    // Taken as a path from /dev/shm, this name would lead to /dev/, where the stat after the loop
    // checks that nothing was made.
    const std::wstring escape_name = L"../" + base + L"escape";
    // The short variants would collide if '/' were replaced by '_' or '.', or if '%' were left
    // unescaped. The last two fill MAX_PATH or end in another character at that same length, so
    // cutting long names short would merge them.
    const std::wstring variants[] = {
        base + L"a/b",
        base + L"a%2Fb",
        base + L"a_b",
        base + L"a.b",
        escape_name,
        base + L"/",
        base + L"%",
        base + L"\u00E9",
        base + std::wstring(1, static_cast<wchar_t>(0x1F600)),
        base + std::wstring(MAX_PATH - base.size(), L'\u4E2D'),
        base + std::wstring(MAX_PATH - base.size() - 1, L'\u4E2D') + L"x",
    };
    std::set<std::string> shm_names;
    std::vector<std::unique_ptr<SharedMemoryCleanup>> cleanups;
    std::vector<std::unique_ptr<ScopedHandle>> handles;
    for (const auto& name : variants) {
        SCOPED_TRACE(hvx::WideToUtf8(name));
        cleanups.push_back(std::make_unique<SharedMemoryCleanup>(name));
        const std::string& shm_name = cleanups.back()->shm_name();
        EXPECT_TRUE(shm_names.insert(shm_name).second) << shm_name;
        // The last slash is also the first character, so the name can't point into a subfolder.
        EXPECT_EQ(shm_name.rfind('/'), 0u) << shm_name;
        // The leading slash is not part of the file name, hence the minus one.
        EXPECT_LE(shm_name.size() - 1, size_t(NAME_MAX));

        SetLastError(kUntouched);
        // The handles are kept until the end, so a later variant that mapped onto an earlier mutex
        // would report that it already exists.
        handles.push_back(
            std::make_unique<ScopedHandle>(CreateMutexW(nullptr, TRUE, name.c_str())));
        ASSERT_NE(handles.back()->get(), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // no other variant made it
        struct stat st;
        EXPECT_EQ(stat(("/dev/shm" + shm_name).c_str(), &st), 0);
    }
    struct stat st;
    EXPECT_NE(stat(("/dev/" + hvx::WideToUtf8(base) + "escape").c_str(), &st), 0);
    for (auto& handle : handles) {
        // Each mutex was created owned by this thread, and releasing it succeeds only for the
        // owner.
        EXPECT_TRUE(ReleaseMutex(handle->get()));
    }
}

}  // namespace
