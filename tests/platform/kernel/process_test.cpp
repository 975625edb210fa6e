// Debugger output and the ways of ending a process, observed from outside in the helper.
#include <gtest/gtest.h>

#include "kernel_test_util.h"

namespace {

using hvx::testing::Child;

// Runs a helper process in a chosen mode and judges it from outside by its output and its wait
// status. Each test reads all output first, then waits. The constant is the exit code on which the
// tracing test is skipped.
constexpr int kPtraceUnavailable = 77;

TEST(ProcessTest, DebuggerOutputOnlyWhileTraced) {
    Child child({"debug-output"}, /*capture_stderr=*/true);
    const std::string output = child.ReadAll();
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kPtraceUnavailable) {
        GTEST_SKIP() << "ptrace is not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output, "traced narrow\ntraced wide \xC3\xA9\n");
}

TEST(ProcessTest, EndingTheProcess) {
    // The codes 7 and 5 are handed to the helper and must come back as its status. Only "exit"
    // runs the atexit handler and the destructor; the other two end without them.
    const struct {
        const char* how;
        int signal;  // 0: ends with `exit_code`
        int exit_code;
        const char* output;
    } cases[] = {
        {"failfast", SIGABRT, 0, "ending\nhvx: fail-fast exception raised; ending the process\n"},
        {"terminate", 0, 7, "ending\n"},
        {"exit", 0, 5, "ending\natexit ran\ndestructor ran\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Child child({"end", c.how, std::to_string(c.exit_code)}, /*capture_stderr=*/true);
        const std::string output = child.ReadAll();
        const int status = child.Wait();
        if (c.signal != 0) {
            // WTERMSIG has a meaning only once WIFSIGNALED holds.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
        }
        EXPECT_EQ(output, c.output);
    }
}

}  // namespace
