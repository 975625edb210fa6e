// hvxreg as a user runs it: every value type through export and import, the .reg format and
// query output exactly, and bad command lines and bad files refused with one line on stderr
// and nothing written. Also replays the fuzz corpus through the .reg parser.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>

#include <algorithm>
#include <sstream>

#include "regfile_roundtrip.h"
#include "registry_fixture.h"
#include "subprocess.h"

namespace {

using hvx_test::BytesOf;
using hvx_test::Key;
using hvx_test::WideBytes;

// Runs hvxreg as a child process and compares its exit code, its exact output and the state of the
// registry. A typical test fills the registry through the in-process API, takes a Snapshot, calls
// Run with a command line, and then compares a second Snapshot or a file the tool wrote. This
// works because the test and the tool use the same registry folder, which Run passes in the
// environment. Tests that need another folder must switch both sides. Run also feeds answers to
// the tool's questions through stdin.
class HvxregTest : public hvx_test::RegistryFixture {
  protected:
    struct Result {
        // An exited process reports 0 to 255, so -1 cannot be mistaken for a real result.
        int exit_code = -1;
        std::string out;
        std::string err;
    };

    // Runs hvxreg on the test's registry folder (unless `env` names another), under a data
    // limit (RLIMIT_DATA, in KiB) when one is given.
    Result Run(std::vector<std::string> args, const std::string& input = "",
               std::map<std::string, std::string> env = {}, size_t data_limit_kib = 0) {
        // The tool's path goes in front of its arguments first, so that the shell wrapper below
        // can be put in front of both.
        args.insert(args.begin(), HVXREG_PATH);
        // In the wrapper the last "sh" becomes $0, so "$@" is exactly the tool and its arguments
        // with no second round of quoting. With exec no shell stays in between, and the exit code
        // is the tool's own.
        if (data_limit_kib != 0) {
            // The shell takes the limit and becomes the tool, which keeps it.
            args.insert(args.begin(),
                        {"/bin/sh", "-c",
                         "ulimit -d " + std::to_string(data_limit_kib) + " && exec \"$@\"", "sh"});
        }
        // Emplace leaves an existing entry alone, which is how a caller's own folder wins over the
        // fixture's.
        env.emplace("HVX_REGISTRY_DIR", registry_dir_);
        const std::string err_file = root_ + "/hvxreg.err";
        Result result;
        {
            hvx_test::Subprocess tool(args, env, {"HVX_REGISTRY_READONLY"}, err_file);
            EXPECT_TRUE(tool.started());
            // The whole input is written and stdin closed before any output is read, so a tool
            // that asks more questions than there are answers sees the end of input and does not
            // wait.
            tool.Write(input);
            tool.CloseStdin();
            // The output is drained before the wait, since a child blocked on a full pipe would
            // never exit. The tests with megabytes of output depend on this order.
            result.out = tool.ReadAll();
            result.exit_code = tool.Wait();
        }
        result.err = hvx_test::ReadFile(err_file);
        return result;
    }

    // Names a file directly in the test's root folder, where Run also puts the stderr file. Tests
    // that list this folder count on both.
    std::string File(const char* name) const { return root_ + "/" + name; }

    // Everything below `key`: paths, value names, types and bytes, in enumeration order.
    static void Dump(HKEY key, const std::wstring& path, std::ostringstream* out) {
        *out << hvx::WideToUtf8(path) << "\n";
        // The order of enumeration is part of the dump, so two registries with the same values in
        // a different order do not compare equal.
        for (const auto& name : ValueNames(key)) {
            const auto value = Query(key, name.c_str());
            *out << "  " << hvx::WideToUtf8(name) << " " << value.type << " "
                 << testing::PrintToString(value.data) << "\n";
        }
        for (const auto& name : SubkeyNames(key)) {
            Key child;
            // Dump is void so that ASSERT can be used; a failure ends this level only, and the
            // callers above go on with their next key.
            ASSERT_EQ(RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, child.put()), ERROR_SUCCESS);
            // The child stays open until its whole subtree is written, so a tree 512 levels deep
            // holds a chain of open keys here.
            Dump(child, path + L"\\" + name, out);
        }
    }
    // Puts the user and the machine hive into one string, so that a single comparison covers
    // paths, names, types and bytes of both. It reads through the in-process API, hence from the
    // folder this process is set to.
    static std::string Snapshot() {
        std::ostringstream out;
        Dump(HKEY_CURRENT_USER, L"HKCU", &out);
        Dump(HKEY_LOCAL_MACHINE, L"HKLM", &out);
        return out.str();
    }

    // One newline in all, and that one at the end: this refuses an empty message, a missing line
    // end and any second line.
    static void ExpectOneLine(const std::string& err) {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.back(), '\n');
    }
};

// UTF-8 text with LF line ends as the platform's tool writes it: UTF-16LE after a BOM, CRLF.
std::string Utf16Crlf(const std::string& text) {
    // Each LF is widened to CR LF before the conversion. "a\n" becomes FF FE 61 00 0D 00 0A 00.
    // The input must not hold CRs before its LFs, or they would be doubled.
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return "\xFF\xFE" + hvx::WideToUtf16Bytes(hvx::Utf8ToWide(crlf));
}

struct TypedValue {
    const wchar_t* name;
    DWORD type;
    // A std::string used as a byte container, NULs included.
    std::string bytes;  // caller bytes
};

// Every type, and the data shapes the format writes in its different forms.
std::vector<TypedValue> EveryType() {
    // The lengths given to std::wstring count the terminators: "default" has 7 characters and is
    // stored as 8, and the multi-string is 3 + 1 + 3 + 1 + 1 = 9. Without a count the string would
    // end at its first NUL. "open" is left without a terminator on purpose.
    return {
        {L"sz", REG_SZ, WideBytes(std::wstring(L"plain \"quoted\" C:\\dir\\", 23))},
        {L"", REG_SZ, WideBytes(std::wstring(L"default", 8))},
        {L"sz empty", REG_SZ, WideBytes(std::wstring(1, L'\0'))},
        {L"sz unicode", REG_SZ,
         WideBytes(std::wstring(L"\u00E9t\u00E9 \u65E5\u672C ") + static_cast<wchar_t>(0x1F600) +
                   L'\0')},
        {L"sz no terminator", REG_SZ, WideBytes(L"open")},
        {L"sz line break", REG_SZ, WideBytes(std::wstring(L"two\r\nlines", 11))},
        {L"sz inner nul", REG_SZ, WideBytes(std::wstring(L"a\0b", 4))},
        {L"expand", REG_EXPAND_SZ, WideBytes(std::wstring(L"%HOME%\\x", 9))},
        {L"multi", REG_MULTI_SZ, WideBytes(std::wstring(L"one\0two\0\0", 9))},
        {L"dword", REG_DWORD, BytesOf(DWORD{0x12345678})},
        {L"dword short", REG_DWORD, "\x01\x02"},
        {L"big endian", REG_DWORD_BIG_ENDIAN, "\x12\x34\x56\x78"},
        {L"qword", REG_QWORD, BytesOf(QWORD{0x0102030405060708})},
        {L"binary", REG_BINARY, std::string("\x00\xFF\x10", 3)},
        {L"binary long", REG_BINARY, std::string(100, '\xA5')},
        {L"binary empty", REG_BINARY, ""},
        {L"none", REG_NONE, ""},
        {L"link", REG_LINK, "\x41\x00"},
        {L"custom", 0x20000, "xyz"},
        {L"name \"with\" quotes\\and\\backslashes", REG_DWORD, BytesOf(DWORD{1})},
    };
}

TEST_F(HvxregTest, EveryValueTypeSurvivesExportAndImport) {
    // The subkeys carry what could upset a section header: a closing bracket inside the name,
    // spaces at both ends, and characters outside ASCII with a further level below.
    for (const wchar_t* path : {L"RoundTrip", L"RoundTrip\\Sub]key", L"RoundTrip\\ spaced ",
                                L"RoundTrip\\\u65E5\u672C\\deeper"}) {
        Key key = CreateKey(HKEY_CURRENT_USER, path);
        for (const auto& v : EveryType()) {
            ASSERT_EQ(SetValue(key, v.name, v.type, v.bytes), ERROR_SUCCESS);
        }
    }
    const std::string before = Snapshot();
    const std::string file = File("export.reg");
    auto exported = Run({"export", "HKCU\\RoundTrip", file, "--utf8"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const std::string text = hvx_test::ReadFile(file);
    // The default form is the same text as the platform's tool writes it.
    const std::string utf16_file = File("export16.reg");
    auto exported16 = Run({"export", "HKCU\\RoundTrip", utf16_file});
    ASSERT_EQ(exported16.exit_code, 0) << exported16.err;
    EXPECT_TRUE(hvx_test::ReadFile(utf16_file) == Utf16Crlf(text));
    // Most fragments begin and end with a line break, so they match whole lines. A string without
    // terminator and a DWORD of two bytes fall back to hex with the type number, because the
    // quoted and dword: forms could not express the difference. The QWORD shows its bytes from the
    // lowest up.
    for (const char* line : {
             "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\RoundTrip]\n",
             "\n\"sz\"=\"plain \\\"quoted\\\" C:\\\\dir\\\\\"\n",
             "\n@=\"default\"\n",
             "\n\"sz no terminator\"=hex(1):6f,00,70,00,65,00,6e,00\n",
             "\n\"dword\"=dword:12345678\n",
             "\n\"dword short\"=hex(4):01,02\n",
             "\n\"qword\"=hex(b):08,07,06,05,04,03,02,01\n",
             "\n\"multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n",
             "\n\"none\"=hex(0):\n",
             "\n\"custom\"=hex(20000):78,79,7a\n",
             "\n\"name \\\"with\\\" quotes\\\\and\\\\backslashes\"=dword:00000001\n",
             "\n[HKEY_CURRENT_USER\\RoundTrip\\Sub]key]\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // Back from UTF-8 with LF, and from UTF-16LE with BOM and CRLF.
    for (const std::string& source : {file, utf16_file}) {
        SCOPED_TRACE(source);
        // The tree is removed before each import; otherwise an import that did nothing would still
        // match the first snapshot.
        ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"RoundTrip"), ERROR_SUCCESS);
        auto imported = Run({"import", source});
        ASSERT_EQ(imported.exit_code, 0) << imported.err;
        EXPECT_EQ(imported.err, "");
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(HvxregTest, ExportWritesTheRegFormat) {
    {
        Key key = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Halvex");
        ASSERT_EQ(SetString(key, L"Name", L"Cam"), ERROR_SUCCESS);
        ASSERT_EQ(SetValue(key, L"Blob", REG_BINARY, std::string(30, '\x01')), ERROR_SUCCESS);
        // An empty subkey must get its own header line, or it would be lost in an import.
        Key sub = CreateKey(key, L"Empty");
    }
    // The 30 bytes break after 22, which makes a line of 78 characters with the backslash: 11 for
    // the name and prefix, 66 for the bytes, 1 for the backslash. The other 8 follow after two
    // spaces. The keys given on the command line keep the case typed there, while Empty keeps its
    // stored case.
    const std::string expected =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\software\\halvex]\n"
        "\"Name\"=\"Cam\"\n"
        "\"Blob\"=hex:01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,01,\\\n"
        "  01,01,01,01,01,01,01,01\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\software\\halvex\\Empty]\n"
        "\n";
    for (const bool utf8 : {false, true}) {
        SCOPED_TRACE(utf8 ? "--utf8" : "UTF-16");
        std::vector<std::string> args = {"export", "HKEY_LOCAL_MACHINE\\software\\halvex",
                                         File("m.reg"), "/y"};
        if (utf8) {
            args.push_back("--utf8");
        }
        auto result = Run(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "The operation completed successfully.\n");
        // Both rounds write to the same file; /y lets the second replace the first.
        EXPECT_EQ(hvx_test::ReadFile(File("m.reg")), utf8 ? expected : Utf16Crlf(expected));
    }
    // An existing file is replaced only with /y (or a yes on the terminal).
    auto refused = Run({"export", "HKLM\\Software", File("m.reg")}, "no\n");
    EXPECT_EQ(refused.exit_code, 1);
    auto replaced = Run({"export", "HKLM\\Software", File("m.reg"), "/y", "--utf8"});
    EXPECT_EQ(replaced.exit_code, 0);
    // This header cannot come from the earlier export, whose path was typed in lower case and went
    // one key deeper, so it proves that the file was replaced.
    EXPECT_NE(hvx_test::ReadFile(File("m.reg")).find("[HKEY_LOCAL_MACHINE\\Software]\n"),
              std::string::npos);
}

// The temporary file the export writes first takes a name of its own, so that any name the
// file system takes works; a longer one fails with the system's reason, and nothing is left.
TEST_F(HvxregTest, ExportTakesEveryNameTheFileSystemTakes) {
    {
        Key key = CreateKey(HKEY_CURRENT_USER, L"Software\\Export");
        ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
    }
    // 250 characters fit the usual limit of 255 with only five to spare, so a temporary name made
    // by adding a longer suffix to this one would not fit.
    const std::string longest = File(std::string(250, 'n').c_str());
    auto written = Run({"export", "HKCU\\Software\\Export", longest, "--utf8"});
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_NE(hvx_test::ReadFile(longest).find("\"v\"=dword:00000001\n"), std::string::npos);

    // One character over the limit. The reason in the message is the system's text for
    // ENAMETOOLONG.
    const std::string too_long = File(std::string(NAME_MAX + 1, 'x').c_str());
    auto refused = Run({"export", "HKCU\\Software\\Export", too_long});
    EXPECT_EQ(refused.exit_code, 1);
    ExpectOneLine(refused.err);
    EXPECT_EQ(refused.err, "ERROR: cannot write " + too_long + ": File name too long\n");

    // Collects each entry that is not a directory. The list is sorted because the iterator gives
    // no order; the stderr file from Run and the successful export are all that may remain.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        if (!entry.is_directory()) {
            left.push_back(entry.path().string());
        }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({File("hvxreg.err"), longest}));
}

// A rename over the file would turn a device, a FIFO or a link into a text file: export
// refuses whatever is not a regular file, even with /y, and leaves it as it was.
TEST_F(HvxregTest, ExportRefusesWhatIsNotARegularFile) {
    {
        Key key = CreateKey(HKEY_CURRENT_USER, L"Software\\Export");
        ASSERT_EQ(SetDword(key, L"v", 1), ERROR_SUCCESS);
    }
    // The file behind the first symbolic link. Its text is checked at the end, which shows that
    // export did not write through the link.
    const std::string target = File("target.txt");
    hvx_test::WriteFile(target, "untouched");
    struct Node {
        const char* name;
        std::function<bool(const std::string&)> make;
        mode_t type;
        const char* kind;
    };
    // The dangling link matters because a check that follows links would find nothing there and
    // take the path for a new file.
    const Node nodes[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO,
         "a FIFO"},
        {"link", [&](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; },
         S_IFLNK, "a symbolic link"},
        {"dangling", [&](const std::string& p) { return symlink("nowhere", p.c_str()) == 0; },
         S_IFLNK, "a symbolic link"},
        {"dir", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, S_IFDIR,
         "a directory"},
        // A null device of our own: a faulty export replaces this one, not the system's.
        {"null",
         [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         S_IFCHR, "a device"},
    };
    for (const Node& node : nodes) {
        SCOPED_TRACE(node.name);
        const std::string path = File(node.name);
        if (!node.make(path)) {
            // Making a device node needs a privilege, so that one row may be skipped. If any other
            // node cannot be made, the test stops with the reason from errno.
            ASSERT_EQ(node.type, S_IFCHR) << std::strerror(errno);
            continue;  // no right to make device nodes here
        }
        auto result = Run({"export", "HKCU\\Software\\Export", path, "/y"});
        EXPECT_EQ(result.exit_code, 1);
        ExpectOneLine(result.err);
        EXPECT_EQ(result.err, "ERROR: cannot write " + path + ": it is " + node.kind +
                                  "; export writes only to a regular file or a new one\n");
        struct stat st = {};
        // lstat looks at the link itself. stat would report the type of the target, and would fail
        // on the dangling link.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, node.type);
    }
    EXPECT_EQ(hvx_test::ReadFile(target), "untouched");
    // No temporary file was left beside them.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    }
}

// Sanitizer runtimes reserve far more memory than a data limit allows, so there the trees
// below are walked without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Creates `count` keys named `name`, each below the one before, from `parent`; returns the
// last one.
hvx_test::Key CreateChain(HKEY parent, const std::wstring& name, int count) {
    // Each key is created relative to the one before, so no full path is ever passed, and the
    // older handle is closed by the move. However long the chain, at most two of its handles are
    // open at once. A count of 0 returns an empty key.
    Key last;
    for (int i = 0; i < count; ++i) {
        Key next;
        EXPECT_EQ(RegCreateKeyExW(i == 0 ? parent : last.get(), name.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, next.put(), nullptr),
                  ERROR_SUCCESS);
        last = std::move(next);
    }
    return last;
}

// query /s and export write each key as they reach it. A tree 512 levels deep with names of
// 255 characters and 100 keys at the bottom is some 46 MB of either, while the tool runs
// under a 32 MiB data limit: holding the whole output (or every pending path) in memory
// fails, one key at a time does not.
TEST_F(HvxregTest, QueryAndExportOfAHugeTreeStream) {
    // 255 characters is the longest key name the import accepts, as the table of bad files shows
    // with 256.
    const std::wstring name(255, L'a');
    constexpr int kLeaves = 100;
    std::wstring path = L"HKEY_CURRENT_USER\\Deep";
    {
        Key top = CreateKey(HKEY_CURRENT_USER, L"Deep");
        Key bottom = CreateChain(top, name, 510);  // levels 2 to 511
        for (int i = 0; i < kLeaves; ++i) {
            wchar_t leaf[16];
            // The zero padding makes the order of creation and the order by name the same, so the
            // expected text holds for either order of enumeration.
            std::swprintf(leaf, 16, L"leaf%03d", i);
            Key key = CreateKey(bottom, leaf);  // level 512
            ASSERT_EQ(SetDword(key, L"v", static_cast<DWORD>(i)), ERROR_SUCCESS);
        }
    }
    std::string query = "\nHKEY_CURRENT_USER\\Deep\n";
    std::string exported = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Deep]\n";
    // The path grows by 256 characters a level, from 22 to 130,582 at level 511. The chain's
    // header lines add up to about 33 MB and the 100 leaves, each with the full path, to about 13
    // MB.
    for (int level = 2; level <= 511; ++level) {
        path += L"\\" + name;
        const std::string key = hvx::WideToUtf8(path);
        query += "\n" + key + "\n";
        exported += "\n[" + key + "]\n";
    }
    const std::string bottom = hvx::WideToUtf8(path);
    for (int i = 0; i < kLeaves; ++i) {
        char leaf[96];
        std::snprintf(leaf, sizeof(leaf), "\\leaf%03d", i);
        char value[64];
        std::snprintf(value, sizeof(value), "    v    REG_DWORD    0x%x\n", i);
        query += "\n" + bottom + leaf + "\n" + value;
        std::snprintf(value, sizeof(value), "\"v\"=dword:%08x\n", i);
        exported += "\n[" + bottom + leaf + "]\n" + value;
    }
    // Guards the point of the test: the expected output must be well above the 32 MiB the tool may
    // use, or a tool that keeps it all in memory could pass.
    ASSERT_GT(query.size(), size_t{40} << 20);
    const size_t limit_kib = kSanitized ? 0 : 32 * 1024;

    auto listed = Run({"query", "HKCU\\Deep", "/s"}, "", {}, limit_kib);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // The sizes are compared first, so that a failure prints two numbers that say something.
    EXPECT_EQ(listed.out.size(), query.size());
    EXPECT_TRUE(listed.out == query);  // not printed: megabytes

    const std::string file = File("deep.reg");
    // Export closes the file with a blank line after the last key; query /s does not.
    exported += "\n";
    auto written = Run({"export", "HKCU\\Deep", file, "--utf8"}, "", {}, limit_kib);
    EXPECT_EQ(written.exit_code, 0) << written.err;
    EXPECT_EQ(written.err, "");
    const std::string text = hvx_test::ReadFile(file);
    EXPECT_EQ(text.size(), exported.size());
    EXPECT_TRUE(text == exported);
}

// A tree as deep as the registry allows, with values at several depths and keys beside the
// chain, comes back whole from export and import into a fresh registry; a file one level
// deeper is refused at its line and changes nothing.
TEST_F(HvxregTest, DeepTreeSurvivesExportAndImport) {
    {
        Key top = CreateKey(HKEY_CURRENT_USER, L"Deep");
        // Level 2, as Deep itself counts as level 1.
        Key level = CreateChain(top, L"k", 1);
        for (int depth = 2; depth < 512; ++depth) {
            // Holds at depths 100, 200, 300, 400 and 500. There the chain key gets every value
            // type and a sibling subtree, so the tool has to return to keys beside the chain after
            // walking the deep part.
            if (depth % 100 == 0) {
                Key side = CreateKey(level, L"side");
                ASSERT_EQ(SetDword(side, L"depth", static_cast<DWORD>(depth)), ERROR_SUCCESS);
                for (const auto& v : EveryType()) {
                    ASSERT_EQ(SetValue(level, v.name, v.type, v.bytes), ERROR_SUCCESS);
                }
            }
            // Each pass makes the key at depth + 1, so the last one, with depth 511, makes level
            // 512.
            level = CreateChain(level, L"k", 1);
        }
        for (const auto& v : EveryType()) {  // at level 512
            ASSERT_EQ(SetValue(level, v.name, v.type, v.bytes), ERROR_SUCCESS);
        }
    }
    const std::string before = Snapshot();
    // Deep plus 511 times \k is level 512. The assertion below makes sure that the tree really
    // reaches the limit before the round trip is judged.
    std::string deepest = "HKCU\\Deep";
    for (int depth = 2; depth <= 512; ++depth) {
        deepest += "\\k";
    }
    ASSERT_NE(before.find(deepest + "\n"), std::string::npos);
    const std::string file = File("deep.reg");
    auto exported = Run({"export", "HKCU\\Deep", file});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;

    const std::string fresh = root_ + "/fresh";
    auto imported = Run({"import", file}, "", {{"HVX_REGISTRY_DIR", fresh}});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    // Moves the test process to the folder the tool imported into; without it Snapshot would read
    // the original registry again and match whatever the import did.
    hvx::SetRegistryDirectory(fresh);
    EXPECT_EQ(Snapshot(), before);

    // The file is valid as text, which its ok- prefix states and the corpus test checks. The
    // refusal comes from the registry's depth limit at import time, hence error 87 and not a
    // parser message.
    const std::string deeper = std::string(HVX_REGFILE_CORPUS) + "/ok-key-513-levels-deep.reg";
    auto refused = Run({"import", deeper}, "", {{"HVX_REGISTRY_DIR", fresh}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "ERROR: " + deeper + ":3: invalid parameter (a name too long?) (error 87)\n");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(HvxregTest, ImportAppliesDeletionsContinuationsAndComments) {
    {
        // The key to be deleted has a subkey, so the deletion in the file must take the whole
        // tree.
        Key old = CreateKey(HKEY_CURRENT_USER, L"Old\\Child");
        Key keep = CreateKey(HKEY_CURRENT_USER, L"Keep");
        ASSERT_EQ(SetDword(keep, L"gone", 1), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(keep, L"stays", 2), ERROR_SUCCESS);
    }
    // Packs the lenient forms into one file: a UTF-8 BOM, CRLF, a short root name, spaces around
    // the equals sign and the bytes, mixed case, a last byte of one digit and a short dword.
    // Deleting a key or a value that does not exist is no error.
    hvx_test::WriteFile(File("in.reg"),
                        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
                        "; comment\r\n"
                        "[-HKEY_CURRENT_USER\\Old]\r\n"
                        "[-HKEY_CURRENT_USER\\NeverExisted]\r\n"
                        "[HKCU\\Keep]\r\n"
                        "\"gone\"=-\r\n"
                        "\"missing\"=-\r\n"
                        "  \"hex\" = hex(3): 0a , 0B,\\\r\n"
                        "      c\r\n"
                        "\"d\"=dword:ff\r\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n");
    auto result = Run({"import", File("in.reg")});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Old", 0, KEY_READ, gone.put()),
              ERROR_FILE_NOT_FOUND);
    Key keep;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Keep", 0, KEY_READ, keep.put()), ERROR_SUCCESS);
    // The value that was there stays first and the new ones follow in the order of the file.
    EXPECT_EQ(ValueNames(keep), (std::vector<std::wstring>{L"stays", L"hex", L"d"}));
    // "0a , 0B," and the continued "c" give the bytes 0A 0B 0C; a single digit is a whole byte.
    EXPECT_EQ(Query(keep, L"hex").data, "\x0a\x0b\x0c");
    EXPECT_EQ(Query(keep, L"hex").type, REG_BINARY);
    EXPECT_EQ(Query(keep, L"d").data, BytesOf(DWORD{0xFF}));
    Key created;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\New", 0, KEY_READ, created.put()),
              ERROR_SUCCESS);
}

// UTF-16LE text with BOM: `before`, an unpaired high surrogate, `after`.
std::string Utf16File(const std::string& before, const std::string& after) {
    // The surrogate D800 is spliced in as bytes because UTF-8 text cannot carry it. Its low byte
    // is 00, so the literal needs the explicit length of 2.
    return "\xFF\xFE" + hvx::WideToUtf16Bytes(hvx::Utf8ToWide(before)) +
           std::string("\x00\xD8", 2) + hvx::WideToUtf16Bytes(hvx::Utf8ToWide(after));
}

TEST_F(HvxregTest, BadImportFilesChangeNothing) {
    struct BadFile {
        const char* name;
        std::string body;
        int line;
        const char* reason;
    };
    const std::string header = "Windows Registry Editor Version 5.00\n";
    // A valid section placed before the mistake. An import that applied lines as it read them
    // would leave this key behind, and the snapshot comparison would catch it.
    const std::string good = "[HKEY_CURRENT_USER\\Import]\n\"ok\"=dword:00000001\n";  // lines 2-3
    const BadFile cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\Import]\n", 1, "missing header"},
        {"regedit4", "REGEDIT4\n" + good, 1, "REGEDIT4 files are not supported"},
        {"value first", header + "\"a\"=dword:1\n" + good, 2, "value outside a key section"},
        {"unknown root", header + good + "[HKEY_NOWHERE\\A]\n", 4, "unknown root key"},
        {"delete root", header + good + "[-HKEY_CURRENT_USER]\n", 4, "a root key cannot"},
        {"empty key name", header + good + "[HKCU\\a\\\\b]\n", 4, "empty key name"},
        {"long key name", header + good + "[HKCU\\" + std::string(256, 'k') + "]\n", 4,
         "key name longer than 255"},
        {"long value name", header + good + "\"" + std::string(16384, 'v') + "\"=dword:1\n", 4,
         "value name longer than 16383"},
        {"no closing bracket", header + good + "[HKCU\\A\n", 4, "without closing ]"},
        {"dword too long", header + good + "\"a\"=dword:123456789\n", 4, "bad dword"},
        {"dword not hex", header + good + "\"a\"=dword:12g4\n", 4, "bad dword"},
        {"dword empty", header + good + "\"a\"=dword:\n", 4, "bad dword"},
        {"bad hex byte", header + good + "\"a\"=hex:01,zz\n", 4, "bad hex data"},
        {"three digit byte", header + good + "\"a\"=hex:123\n", 4, "bad hex data"},
        {"missing comma", header + good + "\"a\"=hex:01 02\n", 4, "expected a comma"},
        {"bad hex type", header + good + "\"a\"=hex(123456789):00\n", 4, "bad hex(type)"},
        {"odd string hex", header + good + "\"a\"=hex(2):41,00,42\n", 4, "whole UTF-16 units"},
        {"no colon", header + good + "\"a\"=hex(2)41\n", 4, "expected : after hex"},
        {"unterminated name", header + good + "\"a=\"b\"\n", 4, "expected ="},
        {"unterminated data", header + good + "\"a\"=\"b\n", 4, "missing closing quote"},
        {"unknown escape", header + good + "\"a\"=\"b\\n\"\n", 4, "unknown escape"},
        {"text after data", header + good + "\"a\"=\"b\" c\n", 4, "unexpected text after"},
        {"unknown data", header + good + "\"a\"=word:1\n", 4, "unknown value data"},
        {"missing equals", header + good + "\"a\" dword:1\n", 4, "expected ="},
        {"stray text", header + good + "stray\n", 4, "unexpected text"},
        {"value under deletion", header + good + "[-HKCU\\X]\n\"a\"=dword:1\n", 5,
         "deletes the key"},
        {"continuation at end", header + good + "\"a\"=hex:01,\\\n", 4, "past the end of the file"},
        {"invalid utf-8", header + good + "\"a\"=\"\xC3\x28\"\n", 4, "neither UTF-8"},
        {"nul byte", header + good + std::string("\"a\"=\"\0\"\n", 7), 4, "NUL character"},
        {"odd utf-16", "\xFF\xFE\x41", 1, "odd number of bytes"},
        // Names export could not write back.
        {"cr in key name", header + good + "[HKCU\\a\rb]\n", 4, "key name with a carriage return"},
        {"cr in value name", header + good + "\"a\rb\"=dword:1\n", 4,
         "value name with a carriage return"},
        {"cr in deleted value name", header + good + "\"a\rb\"=-\n", 4,
         "value name with a carriage return"},
        {"surrogate in key name", Utf16File(header + good + "[HKCU\\a", "]\n"), 4,
         "key name with an unpaired surrogate"},
        {"surrogate in value name", Utf16File(header + good + "\"a", "\"=dword:1\n"), 4,
         "value name with an unpaired surrogate"},
    };
    const std::string before = Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = File("bad.reg");
        hvx_test::WriteFile(file, c.body);
        auto result = Run({"import", file});
        EXPECT_EQ(result.exit_code, 1);
        ExpectOneLine(result.err);
        const std::string prefix = "ERROR: " + file + ":" + std::to_string(c.line) + ": ";
        // The file name and line number must match exactly; of the reason only a telling part is
        // compared.
        EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(Snapshot(), before);
    }
}

// Import reads a regular file of at most 64 MiB: a directory, a device without end and a FIFO
// without writer are refused at once, as is a larger file, each with one line, nothing changed.
TEST_F(HvxregTest, ImportReadsOnlyARegularFileOfBoundedSize) {
    const std::string fifo = File("fifo.reg");
    // Nothing ever opens the writing end, so a plain blocking open in the tool would hang the
    // test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = File("folder.reg");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Sparse: a valid start, then one byte over the limit in all.
    const std::string big = File("big.reg");
    hvx_test::WriteFile(big, "Windows Registry Editor Version 5.00\n[HKCU\\Big]\n");
    // 64 MiB is 67,108,864 bytes and the file gets one more. Extending it this way takes almost no
    // disk space, and the valid start rules out a refusal for a missing header.
    ASSERT_EQ(truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
    struct Case {
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {folder, "it is a directory; import reads only a regular file"},
        {"/dev/zero", "it is a device; import reads only a regular file"},
        {fifo, "it is a FIFO; import reads only a regular file"},
        {big, "larger than 64 MiB, the most import reads"},
    };
    const std::string before = Snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto result = Run({"import", c.file});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "ERROR: cannot read " + c.file + ": " + c.reason + "\n");
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(HvxregTest, ImportIntoReadOnlyHiveChangesNothing) {
    hvx_test::WriteFile(File("ok.reg"),
                        "Windows Registry Editor Version 5.00\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\A]\n\"a\"=dword:1\n"
                        "[HKEY_CURRENT_USER\\Software\\B]\n\"b\"=dword:2\n");
    const std::string before = Snapshot();
    auto result = Run({"import", File("ok.reg")}, "", {{"HVX_REGISTRY_READONLY", "HKCU"}});
    EXPECT_EQ(result.exit_code, 1);
    ExpectOneLine(result.err);
    EXPECT_EQ(result.err, "ERROR: " + File("ok.reg") +
                              ":4: cannot write to HKEY_CURRENT_USER: access denied (a read-only "
                              "hive, or a key with subkeys) (error 5)\n");
    EXPECT_EQ(Snapshot(), before);  // not even the machine hive's part
}

TEST_F(HvxregTest, BadCommandsChangeNothing) {
    {
        // The rows that ask for a missing value, delete without /f or overwrite need a key that
        // exists. The overwrite row names the value V, which is the same value as v because
        // registry names ignore case.
        Key existing = CreateKey(HKEY_CURRENT_USER, L"Existing");
        ASSERT_EQ(SetDword(existing, L"v", 1), ERROR_SUCCESS);
    }
    struct BadCommand {
        const char* name;
        std::vector<std::string> args;
        const char* message;
        // The default lets a row leave out its environment.
        std::map<std::string, std::string> env = {};
    };
    // reg's own words.
    const char* kNotFound =
        "ERROR: The system was unable to find the specified registry key or value.\n";
    // The overflow rows use the first number that does not fit: 4294967296 is 2 to the 32nd and
    // 18446744073709551616 is 2 to the 64th. In the multi-string row the two separators in a row
    // would make an empty item, which in REG_MULTI_SZ marks the end of the list.
    const BadCommand cases[] = {
        {"no command", {}, "usage:"},
        {"unknown command", {"frobnicate"}, "unknown command frobnicate"},
        {"unknown hive", {"add", "HKXX\\X", "/v", "a", "/d", "1"}, "unknown root key \"HKXX\""},
        {"a user not on this machine",
         {"add", "HKU\\S-1-5-18\\X", "/v", "a", "/d", "1"},
         "cannot write HKEY_USERS\\S-1-5-18\\X: access denied"},
        {"empty key name", {"add", "HKCU\\A\\\\B"}, "empty key name"},
        {"unknown type",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_FOO", "/d", "1"},
         "unknown type REG_FOO"},
        {"dword garbage",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_DWORD", "/d", "12x"},
         "REG_DWORD data must be"},
        {"dword overflow",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
         "REG_DWORD data must be"},
        {"dword hex overflow",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_DWORD", "/d", "0x100000000"},
         "REG_DWORD data must be"},
        {"dword negative",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_DWORD", "/d", "-1"},
         "REG_DWORD data must be"},
        {"dword missing",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_DWORD"},
         "REG_DWORD data must be"},
        {"qword overflow",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_QWORD", "/d", "18446744073709551616"},
         "REG_QWORD data must be"},
        {"binary odd",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_BINARY", "/d", "ABC"},
         "REG_BINARY data must be pairs of hex digits"},
        {"binary not hex",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_BINARY", "/d", "zz"},
         "REG_BINARY data must be pairs of hex digits"},
        {"multi empty item",
         {"add", "HKCU\\X", "/v", "a", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
         "cannot hold an empty string"},
        {"v and ve", {"add", "HKCU\\X", "/v", "a", "/ve"}, "/v and /ve cannot be used together"},
        {"option twice", {"add", "HKCU\\X", "/v", "a", "/v", "b"}, "given twice"},
        {"option without value", {"add", "HKCU\\X", "/v"}, "needs a value"},
        {"unknown dash option", {"query", "HKCU\\X", "-x"}, "unknown option -x"},
        {"extra argument", {"query", "HKCU\\Existing", "/x"}, "unexpected argument /x"},
        {"missing key", {"query"}, "query needs KEY"},
        {"query missing key", {"query", "HKCU\\Missing"}, kNotFound},
        {"query missing value", {"query", "HKCU\\Existing", "/v", "nope"}, kNotFound},
        {"delete missing key", {"delete", "HKCU\\Missing", "/f"}, kNotFound},
        {"delete missing value", {"delete", "HKCU\\Existing", "/v", "nope", "/f"}, kNotFound},
        {"delete root", {"delete", "HKCU", "/f"}, "a root key cannot be deleted"},
        {"delete unconfirmed", {"delete", "HKCU\\Existing"}, "operation cancelled"},
        {"overwrite unconfirmed",
         {"add", "HKCU\\Existing", "/v", "V", "/d", "x"},
         "operation cancelled"},
        {"export missing key", {"export", "HKCU\\Missing", "/dev/null"}, kNotFound},
        {"import missing file", {"import", "/nonexistent/file.reg"}, "cannot read"},
        {"read-only hive",
         {"add", "HKCU\\New", "/v", "a", "/d", "1"},
         "error 5",
         {{"HVX_REGISTRY_READONLY", "HKCU"}}},
    };
    const std::string before = Snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer "n" is offered to every command. It cancels the delete and the overwrite
        // without /f; where an answer is not asked for it has no effect on the result.
        auto result = Run(c.args, "n\n", c.env);
        EXPECT_EQ(result.exit_code, 1);
        // The row without a command prints the usage, so it is left out of the one-line rule and
        // the prefix check.
        if (!c.args.empty()) {
            ExpectOneLine(result.err);
            // Failures start as reg's do; a cancelled question is no failure of the registry.
            const bool cancelled = result.err == "hvxreg: operation cancelled\n";
            EXPECT_TRUE(cancelled || result.err.rfind("ERROR: ", 0) == 0) << result.err;
        }
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(Snapshot(), before);
    }
}

// Each command's /? prints that command's help, not the general usage, and changes nothing.
TEST_F(HvxregTest, EachCommandHasItsOwnHelp) {
    // Each help must start with the command's own synopsis; what follows after the first line is
    // not compared.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"query", "hvxreg query KEY [/v NAME | /ve] [/s]\n"},
        {"add", "hvxreg add KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"},
        {"delete", "hvxreg delete KEY [/v NAME | /ve | /va] [/f]\n"},
        {"export", "hvxreg export KEY FILE [/y] [--utf8]\n"},
        {"import", "hvxreg import FILE\n"},
        {"regsvr", "hvxreg regsvr MODULE [/u]\n"},
    };
    for (const auto& [command, first_line] : cases) {
        for (const char* word : {"/?", "-?"}) {
            SCOPED_TRACE(command + " " + word);
            auto result = Run({command, word});
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out.substr(0, first_line.size()), first_line) << result.out;
            EXPECT_EQ(result.out.find("usage:"), std::string::npos) << result.out;
        }
    }
    // Asking for help must not even create the registry folder, which opening a hive for writing
    // would do.
    EXPECT_FALSE(std::filesystem::exists(registry_dir_));
}

TEST_F(HvxregTest, AddStoresEachTypeAndQueryShowsIt) {
    struct AddCase {
        std::vector<std::string> args;
        const wchar_t* name;
        DWORD type;
        std::string bytes;  // caller bytes read back
    };
    // Without /t the type is REG_SZ, and type names may be in lower case. The separator in
    // multi-string data is the two typed characters backslash and zero unless /s names another:
    // a\0bc is stored as a, NUL, b, c, NUL, NUL, which is 6 units.
    const AddCase cases[] = {
        {{"/v", "s", "/d", "text \u00E9"},
         L"s",
         REG_SZ,
         WideBytes(std::wstring(L"text \u00E9", 7))},
        {{"/ve", "/d", "default"}, L"", REG_SZ, WideBytes(std::wstring(L"default", 8))},
        {{"/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"},
         L"e",
         REG_EXPAND_SZ,
         WideBytes(std::wstring(L"%HOME%", 7))},
        {{"/v", "m", "/t", "REG_MULTI_SZ", "/d", "a\\0bc"},
         L"m",
         REG_MULTI_SZ,
         WideBytes(std::wstring(L"a\0bc\0\0", 6))},
        {{"/v", "m2", "/t", "REG_MULTI_SZ", "/s", "|", "/d", "x|y"},
         L"m2",
         REG_MULTI_SZ,
         WideBytes(std::wstring(L"x\0y\0\0", 5))},
        {{"/v", "d", "/t", "reg_dword", "/d", "4294967295"},
         L"d",
         REG_DWORD,
         BytesOf(DWORD{0xFFFFFFFF})},
        {{"/v", "dx", "/t", "REG_DWORD", "/d", "0x1A"}, L"dx", REG_DWORD, BytesOf(DWORD{26})},
        {{"/v", "q", "/t", "REG_QWORD", "/d", "0x0102030405060708"},
         L"q",
         REG_QWORD,
         BytesOf(QWORD{0x0102030405060708})},
        {{"/v", "b", "/t", "REG_BINARY", "/d", "00ff7F"},
         L"b",
         REG_BINARY,
         std::string("\x00\xFF\x7F", 3)},
        {{"/v", "n", "/t", "REG_NONE"}, L"n", REG_NONE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hvx::WideToUtf8(c.name));
        // All rows write to the same key, and the query below expects their values in this order.
        std::vector<std::string> args = {"add", "HKLM\\Software\\Tool"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = Run(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        Key key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tool", 0, KEY_READ, key.put()),
                  ERROR_SUCCESS);
        const auto value = Query(key, c.name);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.bytes);
    }
    ASSERT_EQ(Run({"add", "HKLM\\Software\\Tool\\Sub", "/v", "x", "/t", "REG_DWORD", "/d", "1"})
                  .exit_code,
              0);
    // /f overwrites without asking.
    ASSERT_EQ(Run({"add", "HKLM\\Software\\Tool", "/v", "d", "/t", "REG_DWORD", "/d", "7", "/f"})
                  .exit_code,
              0);

    // The value d was overwritten with 7 but keeps its place between m2 and dx. Numbers are shown
    // in hex without leading zeros, binary data in upper case whatever was typed, and a value
    // without data ends after its separator spaces.
    const std::string values =
        "    s    REG_SZ    text \u00E9\n"
        "    (Default)    REG_SZ    default\n"
        "    e    REG_EXPAND_SZ    %HOME%\n"
        "    m    REG_MULTI_SZ    a\\0bc\n"
        "    m2    REG_MULTI_SZ    x\\0y\n"
        "    d    REG_DWORD    0x7\n"
        "    dx    REG_DWORD    0x1a\n"
        "    q    REG_QWORD    0x102030405060708\n"
        "    b    REG_BINARY    00FF7F\n"
        "    n    REG_NONE    \n";
    // Without /s a subkey is only named; the next query adds /s and also gets its values.
    EXPECT_EQ(Run({"query", "HKLM\\Software\\Tool"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Tool\n" + values +
                  "\nHKEY_LOCAL_MACHINE\\Software\\Tool\\Sub\n");
    EXPECT_EQ(Run({"query", "HKEY_LOCAL_MACHINE\\Software\\Tool", "/s"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Tool\n" + values +
                  "\nHKEY_LOCAL_MACHINE\\Software\\Tool\\Sub\n"
                  "    x    REG_DWORD    0x1\n");
    // A query for one value leaves out the subkeys and ends with an extra blank line.
    EXPECT_EQ(Run({"query", "HKLM\\Software\\Tool", "/v", "b"}).out,
              "\nHKEY_LOCAL_MACHINE\\Software\\Tool\n    b    REG_BINARY    00FF7F\n\n");

    // Deleting: one value, all values, the key.
    EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "/v", "s"}, "yes\n").exit_code, 0);
    // /ve means the value without a name, which the query shows as (Default).
    EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "/ve", "/f"}).exit_code, 0);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tool", 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    // Ten values were added, and s and the default one are gone.
    EXPECT_EQ(ValueNames(key).size(), 8u);
    EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "/va", "/f"}).exit_code, 0);
    EXPECT_TRUE(ValueNames(key).empty());
    // /va removes the values and leaves the subkeys alone. Deleting the key itself then succeeds
    // although Sub still exists.
    EXPECT_EQ(SubkeyNames(key), std::vector<std::wstring>{L"Sub"});
    EXPECT_EQ(Run({"delete", "HKLM\\Software\\Tool", "/f"}).exit_code, 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tool", 0, KEY_READ, gone.put()),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(HvxregTest, ClassesUsersAndConfigRootsWorkAsRegs) {
    {
        // The same class key exists in both hives: the user's default value must hide the
        // machine's, while Kind, which only the machine has, must show through in the merged view.
        Key machine = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.cam");
        ASSERT_EQ(SetString(machine, nullptr, L"machine"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(machine, L"Kind", L"video"), ERROR_SUCCESS);
        Key user = CreateKey(HKEY_CURRENT_USER, L"Software\\Classes\\.cam");
        ASSERT_EQ(SetString(user, nullptr, L"user"), ERROR_SUCCESS);
    }
    EXPECT_EQ(Run({"query", "HKCR\\.cam"}).out,
              "\nHKEY_CLASSES_ROOT\\.cam\n"
              "    (Default)    REG_SZ    user\n"
              "    Kind    REG_SZ    video\n");
    // A new key under the classes root is the machine's; one the user has stays the user's.
    ASSERT_EQ(Run({"add", "HKCR\\.new", "/v", "a", "/d", "1"}).exit_code, 0);
    EXPECT_EQ(Run({"query", "HKLM\\Software\\Classes\\.new", "/v", "a"}).exit_code, 0);
    ASSERT_EQ(Run({"add", "HKEY_CLASSES_ROOT\\.cam", "/v", "b", "/d", "2"}).exit_code, 0);
    EXPECT_EQ(Run({"query", "HKCU\\Software\\Classes\\.cam", "/v", "b"}).exit_code, 0);
    // The failed lookup is the second half of the check: the value went to the user's key and was
    // not written to the machine's as well.
    EXPECT_EQ(Run({"query", "HKLM\\Software\\Classes\\.cam", "/v", "b"}).exit_code, 1);

    const std::string file = File("classes.reg");
    ASSERT_EQ(Run({"export", "HKCR\\.cam", file, "--utf8"}).exit_code, 0);
    // The merged view lists the user's values first, then those the machine adds. The machine's
    // own default value does not appear.
    EXPECT_EQ(hvx_test::ReadFile(file),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CLASSES_ROOT\\.cam]\n"
              "@=\"user\"\n"
              "\"b\"=\"2\"\n"
              "\"Kind\"=\"video\"\n\n");
    // A registration file for the classes root lands in the machine's classes.
    ASSERT_EQ(Run({"import", std::string(HVX_REGFILE_CORPUS) + "/ok-classes-root.reg"}).exit_code,
              0);
    // The new key is looked up through its real place in the machine hive, not through the classes
    // root, to show where the import put it.
    EXPECT_EQ(Run({"query",
                   "HKLM\\Software\\Classes\\CLSID\\{5E0C7A21-94D3-4B6F-A18E-3C62D0F4B917}", "/ve"})
                  .exit_code,
              0);

    const std::string sid = hvx::WideToUtf8(hvx::CurrentUserSid());
    // The current user's SID below HKEY_USERS is another way to HKEY_CURRENT_USER, so a value
    // written through one path is read back through the other. Data given without /t is stored as
    // a string, so 1 is shown as REG_SZ.
    ASSERT_EQ(Run({"add", "HKU\\" + sid + "\\Software\\Tool", "/v", "x", "/d", "1"}).exit_code, 0);
    EXPECT_EQ(Run({"query", "HKCU\\Software\\Tool"}).out,
              "\nHKEY_CURRENT_USER\\Software\\Tool\n    x    REG_SZ    1\n");
    EXPECT_EQ(Run({"query", "HKU"}).out,
              "\nHKEY_USERS\n\nHKEY_USERS\\.DEFAULT\nHKEY_USERS\\" + sid + "\n");
    ASSERT_EQ(Run({"add", "HKU\\.DEFAULT\\Software\\Tool", "/v", "y", "/d", "2"}).exit_code, 0);
    // .DEFAULT is a separate tree; a value put there must not show up for the current user.
    EXPECT_EQ(Run({"query", "HKCU\\Software\\Tool", "/v", "y"}).exit_code, 1);

    ASSERT_EQ(Run({"add", "hkcc\\System", "/v", "z", "/t", "REG_DWORD", "/d", "3"}).exit_code, 0);
    // HKEY_CURRENT_CONFIG is a view into the machine hive, so the value is read back from its full
    // path there. The root name also worked in lower case.
    EXPECT_EQ(Run({"query", "HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System",
                   "/v", "z"})
                  .out,
              "\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware "
              "Profiles\\Current\\System\n    z    REG_DWORD    0x3\n\n");
    EXPECT_EQ(Run({"delete", "HKCC\\System", "/f"}).exit_code, 0);
    EXPECT_EQ(Run({"query", "HKCC\\System"}).exit_code, 1);
}

TEST_F(HvxregTest, QueryOfAMissingRegistryFolderCreatesNothing) {
    // A precondition: if the folder existed already, the check after the queries would prove
    // nothing.
    ASSERT_FALSE(std::filesystem::exists(registry_dir_));
    auto missing = Run({"query", "HKCU\\Software\\Halvex", "/s"});
    EXPECT_EQ(missing.exit_code, 1);
    ExpectOneLine(missing.err);
    // A root key exists even with no hive on disk, so listing it succeeds, while a key below a
    // root is reported as missing.
    EXPECT_EQ(Run({"query", "HKLM", "/s"}).exit_code, 0);
    EXPECT_EQ(Run({"export", "HKCU\\Software", File("out.reg"), "/y"}).exit_code, 1);
    EXPECT_FALSE(std::filesystem::exists(registry_dir_));

    EXPECT_EQ(Run({"add", "HKCU\\Software\\Halvex", "/v", "x", "/d", "1"}).exit_code, 0);
    // The first write creates the folder and the hive file.
    EXPECT_TRUE(std::filesystem::exists(HiveFile("HKCU.sqlite")));
    EXPECT_EQ(Run({"query", "HKCU\\Software\\Halvex", "/v", "x"}).exit_code, 0);
}

// A read-only hive in a folder the reader cannot write (no -shm beside a WAL hive can be
// made there) still reads. Root ignores permissions, so as root the reader is uid 65534.
TEST_F(HvxregTest, ReadOnlyHiveReadsInAFolderTheUserCannotWrite) {
    // mkdtemp replaces the X characters in place, so this string has to be modifiable.
    std::string folder = "/tmp/hvxreg-ro-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            // Without write permission on the folder its files cannot be removed, so the mode is
            // restored first. As a destructor this also runs when an assertion or the skip below
            // leaves the test early.
            chmod(folder.c_str(), 0700);
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{folder};
    hvx::SetRegistryDirectory(folder);
    {
        Key key = CreateKey(HKEY_LOCAL_MACHINE, L"Software\\Shared");
        ASSERT_EQ(SetString(key, L"Name", L"kept"), ERROR_SUCCESS);
    }
    hvx::SetRegistryDirectory(registry_dir_);  // the last connection closes the hive
    ASSERT_EQ(chmod((folder + "/HKLM.sqlite").c_str(), 0644), 0);
    // mkdtemp makes the folder for its owner alone. 0555 lets other users enter and read, and
    // keeps everyone but root from creating files in it.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);

    const bool as_root = geteuid() == 0;
    int out[2];
    // The close-on-exec flag closes both original descriptors when the tool starts. The dup2
    // copies in the child do not inherit the flag, so stdout and stderr stay open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // The user id goes last: once it is no longer 0, the process has lost the right to change
        // its groups.
        if (as_root && (setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
                        setresuid(65534, 65534, 65534) != 0)) {
            // _exit skips the exit handlers and buffered output copied from the test process. 77
            // means that the switch of user failed and becomes a skip below; 78 means that the
            // tool could not be started and fails the test.
            _exit(77);
        }
        setenv("HVX_REGISTRY_DIR", folder.c_str(), 1);
        setenv("HVX_REGISTRY_READONLY", "HKLM,HKCU", 1);
        execl(HVXREG_PATH, HVXREG_PATH, "query", "HKLM\\Software\\Shared", "/v", "Name",
              static_cast<char*>(nullptr));
        _exit(78);
    }
    // The parent must give up its copy of the writing end, or the read loop below would never see
    // the end of the output.
    close(out[1]);
    std::string said;
    char buffer[512];
    // Reads to the end before waitpid, so the child cannot block on a full pipe. Any message from
    // the tool is kept for the failure text.
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        said.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find("Name    REG_SZ    kept"), std::string::npos) << said;
    // Nothing was made beside the hive.
    EXPECT_FALSE(std::filesystem::exists(folder + "/HKLM.sqlite-shm"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/HKCU.sqlite"));
}

TEST(RegFileCorpusTest, SavedInputsReplayThroughTheParser) {
    DIR* dir = opendir(HVX_REGFILE_CORPUS);
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Skips the entries for the folder itself and its parent as well as hidden files.
        if (name[0] == '.') {
            continue;
        }
        SCOPED_TRACE(name);
        ++files;
        const auto result = hvx_test::ParseAndRoundTrip(
            hvx_test::ReadFile(std::string(HVX_REGFILE_CORPUS) + "/" + name));
        // Asked of every file, including those that do not parse. Only the ok- and bad- prefixes
        // add a demand on the parse result, so inputs with other names may go either way.
        EXPECT_TRUE(result.stable);
        // Saved seeds say in their names whether they are valid files.
        if (name.rfind("ok-", 0) == 0) {
            EXPECT_TRUE(result.parsed);
        } else if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(result.parsed);
        }
    }
    closedir(dir);
    // Keeps the test from passing on an empty or wrong folder, where the loop would check nothing.
    EXPECT_GE(files, 3);
}

}  // namespace
