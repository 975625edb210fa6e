// FindFirstFileW over a temporary drive root: wildcards, dot entries, case, clamping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hvx/fault.h"
#include "hvx/system.h"
#include "hvx/text.h"

namespace fs = std::filesystem;

namespace {

// Checks the Win32 file search and the mapping of drive paths against a small folder tree built on
// the host. The fixture creates the tree under a temporary folder, points the drive root at it and
// removes both afterwards. List runs a whole search and returns either its names or its error, and
// Join turns the names into one string, so the tables can state content and order together. Tests
// of single entries, handles and injected failures call the search functions directly.
struct Listing {
    DWORD error = ERROR_SUCCESS;
    std::vector<std::wstring> names;
};

// FindFirstFileW already delivers the first match, so the loop stores a name before it asks for
// the next. If the search cannot start, `names` stays empty and `error` holds the reason.
Listing List(const std::wstring& pattern) {
    Listing listing;
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        listing.error = GetLastError();
        return listing;
    }
    do {
        listing.names.emplace_back(data.cFileName);
    } while (FindNextFileW(search, &data));
    // FindNextFileW returns false both at the end and on failure; only this code says that the
    // listing is complete.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
    return listing;
}

// The separator goes in front of each name but the first, so "." and ".." give ".|..".
std::string Join(const std::vector<std::wstring>& names) {
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : "|") + hvx::WideToUtf8(name);
    }
    return text;
}

class FindFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        base_ = fs::temp_directory_path() /
                ("hvx_find_" + std::to_string(getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        // The drive root lies one level below base_, which leaves room for a file outside it that
        // no drive path may reach.
        root_ = base_ / "drives";
        const fs::path tests = root_ / "C" / "HLK" / "Tests";
        fs::create_directories(tests / "sub");
        Write(tests / "a.txt", "12345");
        // The upper-case name tests the order as well as the matching: B.TXT is expected after
        // a.txt, while plain byte order would put it first.
        Write(tests / "B.TXT", "");
        Write(tests / "readme", "r");
        Write(tests / "a.b.txt", "ab");
        Write(tests / "ro.txt", "read only");
        // Without write permission the file must be reported with FILE_ATTRIBUTE_READONLY.
        fs::permissions(tests / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
        Write(root_ / "C" / "top.txt", "top");
        // Two folders that differ only in case need a case-sensitive host file system. Each holds
        // a differently named file, so a listing shows which one was opened.
        fs::create_directories(root_ / "C" / "Dup");
        fs::create_directories(root_ / "C" / "DUP");
        Write(root_ / "C" / "Dup" / "lower", "");
        Write(root_ / "C" / "DUP" / "upper", "");
        Write(base_ / "secret.txt", "outside the drive root");
        hvx::SetDriveRoot(root_.string());
    }

    void TearDown() override {
        hvx::SetDriveRoot("");
        fs::remove_all(base_);
    }

    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the test goes on.
    static void Write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }

    fs::path base_;
    fs::path root_;
};

// Besides wildcards, the table fixes how paths resolve. Case is ignored, but an exact spelling
// wins: C:\Dup opens Dup, while C:\dup, which matches neither exactly, opens DUP. A ".." at the
// top of the drive stays there, and repeated or forward slashes are accepted. The drive's top
// folder lists no dot entries, and a pattern without wildcards yields the entry itself.
TEST_F(FindFileTest, PatternsAndPaths) {
    struct Case {
        const wchar_t* pattern;
        const char* names;  // '|'-separated, in listing order
    };
    const Case cases[] = {
        {L"C:\\HLK\\Tests\\*", ".|..|a.b.txt|a.txt|B.TXT|readme|ro.txt|sub"},
        {L"C:\\HLK\\Tests\\*.*", ".|..|a.b.txt|a.txt|B.TXT|readme|ro.txt|sub"},
        {L"C:\\HLK\\Tests\\*.txt", "a.b.txt|a.txt|B.TXT|ro.txt"},
        {L"C:\\HLK\\Tests\\*.TXT", "a.b.txt|a.txt|B.TXT|ro.txt"},
        {L"C:\\HLK\\Tests\\*.", ".|..|readme|sub"},
        {L"C:\\HLK\\Tests\\?.txt", "a.txt|B.TXT"},
        {L"C:\\HLK\\Tests\\a?.txt", "a.txt"},
        {L"C:\\HLK\\Tests\\??????", "readme|sub"},
        {L"C:\\HLK\\Tests\\*.t?t", "a.b.txt|a.txt|B.TXT|ro.txt"},
        {L"C:\\HLK\\Tests\\a.*", "a.b.txt|a.txt"},
        {L"C:\\HLK\\Tests\\readme.*", "readme"},
        {L"C:\\HLK\\Tests\\A.TXT", "a.txt"},
        {L"c:/hlk/TESTS/Sub", "sub"},
        {L"C:\\HLK\\Tests\\sub\\*", ".|.."},
        {L"C:\\HLK\\Tests\\.\\sub\\..\\r*", "readme|ro.txt"},
        {L"C:\\*", "DUP|Dup|HLK|top.txt"},
        {L"C:\\HLK\\Tests", "Tests"},
        {L"C:\\HLK\\Tests\\sub\\..", "Tests"},
        {L"C:\\Dup\\*", ".|..|lower"},
        {L"C:\\dup\\*", ".|..|upper"},
        {L"C:\\HLK\\Tests\\..\\..\\..\\..\\top.txt", "top.txt"},
        {L"C:\\..\\..\\*", "DUP|Dup|HLK|top.txt"},
        {L"C:\\\\HLK\\\\\\Tests\\\\readme", "readme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hvx::WideToUtf8(c.pattern));
        const Listing listing = List(c.pattern);
        EXPECT_EQ(listing.error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(Join(listing.names), c.names);
    }
}

// The error tells which part of the path was wrong, and a failed search must deliver no names.
TEST_F(FindFileTest, Errors) {
    struct Case {
        const wchar_t* pattern;
        DWORD error;
    };
    // A missing last part gives ERROR_FILE_NOT_FOUND, and a missing folder, or a file used as one,
    // gives ERROR_PATH_NOT_FOUND. A wildcard in a folder part or a forbidden character gives
    // ERROR_INVALID_NAME. Climbing is clamped first: C:\..\..\secret.txt becomes C:\secret.txt,
    // which is not there, and C:\HLK\..\..\drives\C\top.txt fails at the folder "drives", looked
    // up inside C.
    const Case cases[] = {
        {L"C:\\HLK\\Tests\\nothing*", ERROR_FILE_NOT_FOUND},
        {L"C:\\HLK\\Tests\\", ERROR_FILE_NOT_FOUND},
        {L"C:\\", ERROR_FILE_NOT_FOUND},
        {L"C:\\..\\..\\secret.txt", ERROR_FILE_NOT_FOUND},
        {L"C:\\HLK\\Missing\\*", ERROR_PATH_NOT_FOUND},
        {L"C:\\HLK\\Missing\\", ERROR_PATH_NOT_FOUND},
        {L"C:\\HLK\\Tests\\a.txt\\*", ERROR_PATH_NOT_FOUND},
        {L"C:\\HLK\\..\\..\\drives\\C\\top.txt", ERROR_PATH_NOT_FOUND},
        {L"D:\\*", ERROR_PATH_NOT_FOUND},
        {L"HLK\\*", ERROR_PATH_NOT_FOUND},
        {L"\\HLK\\*", ERROR_PATH_NOT_FOUND},
        {L"C:HLK", ERROR_PATH_NOT_FOUND},
        {L"\\\\server\\share\\*", ERROR_PATH_NOT_FOUND},
        {L"\\\\?\\C:\\HLK\\*", ERROR_PATH_NOT_FOUND},
        {L"1:\\*", ERROR_PATH_NOT_FOUND},
        {L"", ERROR_PATH_NOT_FOUND},
        {L"C:\\HLK\\*\\a.txt", ERROR_INVALID_NAME},
        {L"C:\\HL?\\Tests\\*", ERROR_INVALID_NAME},
        {L"C:\\HLK\\Tests\\a|b", ERROR_INVALID_NAME},
        {L"C:\\HLK\\Tests\\a<b", ERROR_INVALID_NAME},
        {L"C:\\HLK\\Tests\\a:stream", ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hvx::WideToUtf8(c.pattern));
        const Listing listing = List(c.pattern);
        EXPECT_EQ(listing.error, c.error);
        EXPECT_TRUE(listing.names.empty());
    }
    WIN32_FIND_DATAW data;
    // The last error is cleared first, so that a code left by an earlier call cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(L"C:\\*", nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FindFileTest, EntryDescriptions) {
    const fs::path tests = root_ / "C" / "HLK" / "Tests";
    // 2020-01-02 03:04:05.5 UTC as a FILETIME: 100 ns ticks since 1601.
    const timespec when[2] = {{1577934245, 500000000}, {1577934245, 500000000}};
    // Sets the access time and the write time together, so both can be compared with one value.
    ASSERT_EQ(utimensat(AT_FDCWD, (tests / "a.txt").c_str(), when, 0), 0);
    // 11644473600 is the number of seconds from 1601 to 1970, and half a second is 5000000 ticks.
    // The sum is 13222407845 seconds, which makes 132224078455000000 ticks.
    constexpr uint64_t kTicks = (1577934245ull + 11644473600ull) * 10000000ull + 5000000ull;
    // 5 * 2^30 + 7 bytes is 2^32 + 2^30 + 7, so the high word is 1 and the low word 2^30 + 7.
    fs::resize_file(tests / "B.TXT", (5ull << 30) + 7);  // sparse: needs the high size word

    struct Expected {
        const wchar_t* name;
        DWORD attributes;
        DWORD size_high;
        DWORD size_low;
    };
    // The rows stand in listing order, since the loop below compares them one by one with what the
    // search delivers. Folders are expected with size 0, whatever the host reports for them.
    const Expected expected[] = {
        {L".", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {L"..", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {L"a.b.txt", FILE_ATTRIBUTE_ARCHIVE, 0, 2},
        {L"a.txt", FILE_ATTRIBUTE_ARCHIVE, 0, 5},
        {L"B.TXT", FILE_ATTRIBUTE_ARCHIVE, 1, (1u << 30) + 7},
        {L"readme", FILE_ATTRIBUTE_ARCHIVE, 0, 1},
        {L"ro.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0, 9},
        {L"sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
    };
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(L"C:\\HLK\\Tests\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // `data` holds the current entry on entering each round, so it is checked before FindNextFileW
    // overwrites it.
    for (const Expected& e : expected) {
        SCOPED_TRACE(hvx::WideToUtf8(e.name));
        EXPECT_EQ(std::wstring(data.cFileName), e.name);
        EXPECT_EQ(data.dwFileAttributes, e.attributes);
        EXPECT_EQ(data.nFileSizeHigh, e.size_high);
        EXPECT_EQ(data.nFileSizeLow, e.size_low);
        EXPECT_EQ(data.cAlternateFileName[0], L'\0');
        if (std::wstring_view(e.name) == L"a.txt") {
            // A FILETIME is split into two 32-bit halves: the cast keeps the low one and the shift
            // brings down the high one.
            EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, static_cast<DWORD>(kTicks));
            EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, static_cast<DWORD>(kTicks >> 32));
            EXPECT_EQ(data.ftLastAccessTime.dwLowDateTime, static_cast<DWORD>(kTicks));
        }
        const bool more = FindNextFileW(search, &data);
        // "sub" is the last row, so the search must end exactly there; a missing or additional
        // entry fails the test.
        EXPECT_EQ(more, std::wstring_view(e.name) != L"sub");
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    // A search that has ended stays ended but open: asking again gives the same error, and
    // FindClose still succeeds.
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));
}

TEST_F(FindFileTest, ClosedAndForeignHandles) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(L"C:\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(search));
    int not_a_search = 0;
    // A handle already closed, the two usual invalid values, and a readable address that never was
    // a search. Each must be refused by both functions.
    const HANDLE bad[] = {search, INVALID_HANDLE_VALUE, nullptr, &not_a_search};
    for (HANDLE handle : bad) {
        SCOPED_TRACE(testing::Message() << handle);
        SetLastError(0);
        EXPECT_FALSE(FindNextFileW(handle, &data));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(FindClose(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST_F(FindFileTest, SearchHandleCreationFailure) {
    WIN32_FIND_DATAW data;
    {
        // Makes the first object creation in this block fail. FaultFired then proves that the
        // error came from the injected fault, and the search after the block must work again.
        hvx::ScopedFault fault({.kind = hvx::FaultKind::kObjectCreation, .nth = 1});
        SetLastError(0);
        EXPECT_EQ(FindFirstFileW(L"C:\\HLK\\Tests\\*", &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_TRUE(hvx::FaultFired());
    }
    HANDLE search = FindFirstFileW(L"C:\\HLK\\Tests\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindClose(search));
}

TEST_F(FindFileTest, MapDrivePath) {
    const std::string tests = (root_ / "C" / "HLK" / "Tests").string();
    // Parts that exist take their spelling on disk, so A.TXT becomes a.txt.
    EXPECT_EQ(hvx::MapDrivePath(L"c:\\hlk\\tests\\A.TXT"), tests + "/a.txt");
    // Only HLK exists here. It is resolved, and the missing rest is kept as given, so a path can
    // be mapped before its file is created.
    EXPECT_EQ(hvx::MapDrivePath(L"C:\\HLK\\new\\file"),
              (root_ / "C" / "HLK").string() + "/new/file");
    EXPECT_EQ(hvx::MapDrivePath(L"C:\\..\\..\\secret.txt"), (root_ / "C").string() + "/secret.txt");
    // A path without a drive and a wildcard in a folder part have no host path, which is told by
    // nullopt and not by a fallback.
    EXPECT_EQ(hvx::MapDrivePath(L"relative\\path"), std::nullopt);
    EXPECT_EQ(hvx::MapDrivePath(L"C:\\*\\x"), std::nullopt);
}

// Checks the sources of the drive root in order of precedence by taking away the stronger one at
// each step.
TEST(DriveRootTest, OverrideThenEnvironmentThenXdgDefault) {
    const char* saved_root = std::getenv("HVX_DRIVE_ROOT");
    // Copied, because the setenv calls below may invalidate the text getenv points to. The pointer
    // is later only compared with null.
    const std::string saved = saved_root != nullptr ? saved_root : "";
    const char* saved_state_env = std::getenv("XDG_STATE_HOME");
    const std::string saved_state = saved_state_env != nullptr ? saved_state_env : "";

    // Both sources are set at once, so the next check shows that the call wins over the
    // environment.
    setenv("HVX_DRIVE_ROOT", "/from/environment", 1);
    hvx::SetDriveRoot("/from/call");
    EXPECT_EQ(hvx::DriveRoot(), "/from/call");
    hvx::SetDriveRoot("");
    EXPECT_EQ(hvx::DriveRoot(), "/from/environment");
    unsetenv("HVX_DRIVE_ROOT");
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(hvx::DriveRoot(), "/state/hvx/drives");

    // A variable that was absent before is removed again; writing back the copy would leave it
    // defined for later tests.
    saved_root != nullptr ? setenv("HVX_DRIVE_ROOT", saved.c_str(), 1) : unsetenv("HVX_DRIVE_ROOT");
    saved_state_env != nullptr ? setenv("XDG_STATE_HOME", saved_state.c_str(), 1)
                               : unsetenv("XDG_STATE_HOME");
}

}  // namespace
