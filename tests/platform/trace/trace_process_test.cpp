// HVX_TRACE in a process of its own: the child helper registers a provider and writes a
// fixed set of records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// POSIX has programs declare this variable themselves.
extern char** environ;

namespace {

// An exit_code of -1 means that the helper did not start or was ended by a signal; real exit codes
// are 0 to 255.
struct ChildRun {
    pid_t pid = -1;
    int exit_code = -1;
    std::string stdout_text;
    std::string stderr_text;
};

// The fields of one matched output line, all kept as text, so that the padding and the 0x prefix
// of the flag are compared too.
struct Line {
    std::string process;
    std::string thread;
    std::string level;
    std::string flag;
    std::string text;
};

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TraceProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/hvx-trace-child-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the helper with HVX_TRACE set to `setting` (unset when empty).
    ChildRun Run(const std::optional<std::string>& setting) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // An HVX_TRACE inherited from the test run is dropped, or it would override the case
            // under test. The ten characters include the equals sign, so variables whose names
            // merely begin the same way are kept.
            if (std::strncmp(*e, "HVX_TRACE=", 10) != 0) {
                env.emplace_back(*e);
            }
        }
        if (setting) {
            env.push_back("HVX_TRACE=" + *setting);
        }
        // The pointers are taken only once env is complete: a later push_back could move the
        // strings and leave these pointers dangling. env must stay alive until the spawn.
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        // posix_spawn finds the end of the environment by this null entry.
        envp.push_back(nullptr);

        const auto out = dir_ / "child.stdout";
        const auto err = dir_ / "child.stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both streams go to files, not pipes, so a helper with much output cannot block on a full
        // pipe while this process only waits.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char path[] = HVX_TRACE_CHILD;
        char* argv[] = {path, nullptr};
        ChildRun run;
        const int spawned = posix_spawn(&run.pid, path, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // An ASSERT returns without a value and so cannot be used in this function; the failure is
        // noted here and the early return follows by hand.
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) {
            return run;
        }
        // A helper that hangs is killed after a minute, so a hang fails instead of stalling.
        int status = 0;
        pid_t ended = 0;
        for (int tenths = 0; tenths < 600 && ended == 0; ++tenths) {
            // With WNOHANG the result is 0 while the helper runs and its pid once it has ended. An
            // error gives -1, which also leaves the loop and is caught by the comparison with
            // run.pid below.
            ended = waitpid(run.pid, &status, WNOHANG);
            if (ended == 0) {
                usleep(100000);
            }
        }
        if (ended == 0) {
            ADD_FAILURE() << "the helper hung";
            kill(run.pid, SIGKILL);
            // The blocking wait after SIGKILL collects the process, so no zombie stays behind. The
            // status then shows a signal, and exit_code becomes -1.
            ended = waitpid(run.pid, &status, 0);
        }
        EXPECT_EQ(ended, run.pid);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after the helper has ended, when its output is complete.
        run.stdout_text = Read(out);
        run.stderr_text = Read(err);
        return run;
    }

    // A line that does not fit the form fails the test but is still added, with empty fields, so
    // the number of entries equals the number of lines.
    static std::vector<Line> Parse(const std::string& text) {
        static const std::regex form(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\d+) (\d+) ([A-Z]+) (0x[0-9A-F]{8}) (.*))");
        std::vector<Line> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(l, m, form)) << l;
            lines.push_back({m[1].str(), m[2].str(), m[3].str(), m[4].str(), m[5].str()});
        }
        return lines;
    }

    // The records of the helper's main thread, as level, flag and text.
    static void ExpectRecords(const std::string& text, pid_t pid,
                              const std::vector<std::vector<std::string>>& expected) {
        const auto lines = Parse(text);
        // A wrong count ends this function only, not the calling test; it keeps the indexing of
        // both lists below in range.
        ASSERT_EQ(lines.size(), expected.size()) << text;
        for (size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(lines[i].process, std::to_string(pid));
            EXPECT_EQ(lines[i].thread, std::to_string(pid));  // the main thread
            // The extra parentheses keep the commas inside the braces from being taken as
            // separators of macro arguments.
            EXPECT_EQ((std::vector<std::string>{lines[i].level, lines[i].flag, lines[i].text}),
                      expected[i]);
        }
    }

    std::filesystem::path dir_;
};

// 0x21 is 0x20 | 0x01. Of the six records the verbose one is dropped because 5 is above level 4,
// and the "ks record" because its flag 0x40 is not in the mask. The helper still exits 0, since
// dropped records are answered with success.
TEST_F(TraceProcessTest, EnvironmentEnablesTheProviderAndWritesTheFile) {
    const auto file = dir_ / "trace.log";
    const ChildRun run = Run("4,0x21," + file.string());
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.stderr_text, "");
    ExpectRecords(
        Read(file), run.pid,
        {
            {"NONE", "0x00000000", "enabled during registration: 1 time(s), level=4 flags=0x21"},
            {"ERROR", "0x00000020", "error record"},
            {"INFO", "0x00000001", "wide record \xC3\xA9\xE2\x82\xAC"},
            {"ERROR", "0x00000020", "<IR> child.cpp 7: failed error hr = 0x80070057"},
        });
}

// Level 5 with all flags lets all six records through, so this is the full list in the order in
// which the helper writes them.
TEST_F(TraceProcessTest, WithoutAFileRecordsGoToStderr) {
    const ChildRun run = Run("verbose,0xFFFFFFFF");
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    ExpectRecords(run.stderr_text, run.pid,
                  {
                      {"NONE", "0x00000000",
                       "enabled during registration: 1 time(s), level=5 flags=0xFFFFFFFF"},
                      {"ERROR", "0x00000020", "error record"},
                      {"INFO", "0x00000001", "wide record \xC3\xA9\xE2\x82\xAC"},
                      {"VERBOSE", "0x00000001", "verbose record"},
                      {"INFO", "0x00000040", "ks record"},
                      {"ERROR", "0x00000020", "<IR> child.cpp 7: failed error hr = 0x80070057"},
                  });
}

TEST_F(TraceProcessTest, UnsetMeansNoTracing) {
    const ChildRun run = Run(std::nullopt);
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.stderr_text, "");
    // Every call answered ERROR_INVALID_HANDLE (the helper checks), and nothing was written.
    EXPECT_EQ(run.stdout_text, "");
}

// "loud" names no level. The whole value is then ignored, not just the level: the helper runs as
// if untraced, and the file named in it is not created.
TEST_F(TraceProcessTest, MalformedValueIsIgnoredWithOneLine) {
    const auto file = dir_ / "trace.log";
    const ChildRun run = Run("loud,0x21," + file.string());
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.stderr_text,
              "hvx trace: ignoring malformed HVX_TRACE (expected LEVEL,FLAGS[,FILE])\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TraceProcessTest, UnopenableFileFallsBackToStderr) {
    const auto file = dir_ / "missing-dir" / "trace.log";
    // Level 2 with flag 0x20 drops the wide, verbose and "ks" records by their level, which leaves
    // three.
    const ChildRun run = Run("error,0x20," + file.string());
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    const std::string notice =
        "hvx trace: cannot open HVX_TRACE file: No such file or directory; writing to stderr\n";
    // Has to be an ASSERT: with stderr shorter than the notice, the substr from notice.size()
    // below would throw.
    ASSERT_EQ(run.stderr_text.substr(0, notice.size()), notice);
    ExpectRecords(
        run.stderr_text.substr(notice.size()), run.pid,
        {
            {"NONE", "0x00000000", "enabled during registration: 1 time(s), level=2 flags=0x20"},
            {"ERROR", "0x00000020", "error record"},
            {"ERROR", "0x00000020", "<IR> child.cpp 7: failed error hr = 0x80070057"},
        });
}

// Files the trace must not write to: each is refused with one line on stderr, and the records
// go to stderr instead; nothing is written where the path leads.
struct RefusedFile {
    // Becomes the last part of the test's name, so it may hold only letters and digits and must be
    // unique among the values.
    const char* label;
    // Stands word for word between the fixed start and end of the notice on stderr.
    const char* reason;
    // Makes what stands at `path` in `dir`.
    void (*make)(const std::filesystem::path& dir, const std::filesystem::path& path);
    // What must hold afterwards.
    void (*check)(const std::filesystem::path& dir);
};

class RefusedTraceFileTest : public TraceProcessTest,
                             public ::testing::WithParamInterface<RefusedFile> {};

// The order matters: make sets up the obstacle before the helper starts, and check looks at it
// after the helper has ended. An ASSERT inside make leaves only make, so the test goes on after
// it.
TEST_P(RefusedTraceFileTest, RecordsGoToStderrInstead) {
    const RefusedFile& c = GetParam();
    const auto file = dir_ / "trace.log";
    c.make(dir_, file);
    const ChildRun run = Run("error,0x20," + file.string());
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    const std::string notice =
        std::string("hvx trace: cannot open HVX_TRACE file: ") + c.reason + "; writing to stderr\n";
    ASSERT_EQ(run.stderr_text.substr(0, notice.size()), notice);
    // The first record, "error record" and the message buffer pass level 2 with flag 0x20.
    EXPECT_EQ(Parse(run.stderr_text.substr(notice.size())).size(), 3u);
    c.check(dir_);
}

// The lambdas capture nothing and so convert to the plain function pointers of RefusedFile, which
// also settle their auto parameter types.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedTraceFileTest,
    ::testing::Values(
        // A FIFO that nobody reads would block the open for ever.
        RefusedFile{
            "FifoWithoutReader", "not a regular file",
            [](const auto&, const auto& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
            [](const auto& dir) { EXPECT_TRUE(std::filesystem::is_fifo(dir / "trace.log")); }},
        // A link is not followed: its target stays as it was.
        RefusedFile{"SymbolicLinkToAFile", "it is a symbolic link",
                    [](const auto& dir, const auto& path) {
                        // The temporary stream is closed at the end of this statement, so the text
                        // is in the file before the helper starts.
                        std::ofstream(dir / "target") << "untouched\n";
                        std::filesystem::create_symlink(dir / "target", path);
                    },
                    [](const auto& dir) { EXPECT_EQ(Read(dir / "target"), "untouched\n"); }},
        RefusedFile{"DanglingSymbolicLink", "it is a symbolic link",
                    [](const auto& dir, const auto& path) {
                        // The target does not exist. An open that followed the link and created
                        // the file would make it, and the check below would find it.
                        std::filesystem::create_symlink(dir / "made-through-the-link", path);
                    },
                    [](const auto& dir) {
                        EXPECT_FALSE(std::filesystem::exists(dir / "made-through-the-link"));
                    }}),
    [](const auto& info) { return std::string(info.param.label); });

// A new trace file is the user's alone, whatever the umask lets through.
TEST_F(TraceProcessTest, NewFileIsOwnerOnly) {
    const auto file = dir_ / "trace.log";
    // The helper inherits the umask, and 0 masks nothing. Under a umask of 077 a file requested
    // with 0666 would also end up as 0600 and the test would pass wrongly. The old value is put
    // back straight after the run because the umask belongs to the whole process.
    const mode_t umask_before = umask(0);
    const ChildRun run = Run("error,0x20," + file.string());
    umask(umask_before);
    EXPECT_EQ(run.exit_code, 0) << run.stdout_text;
    EXPECT_EQ(run.stderr_text, "");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, and leaves out
    // the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Parse(Read(file)).size(), 3u);
}

}  // namespace
