// Two processes that share one simulated device (its firmware state in a shared file) run
// status queries at the same time, after a third process that held the exchange mutex in
// the middle of an exchange was killed: the firmware sees no interleaved exchange and
// nobody is blocked by the dead holder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hvxsim/camera.h"

extern char** environ;

namespace {

constexpr int kQueriesPerProcess = 500;

// A child process of the helper; its standard output is a pipe when asked.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child Spawn(const std::vector<std::string>& arguments, bool pipeOutput) {
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Child child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipeOutput) {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOutput) {
        close(fds[1]);
        child.output = fds[0];
    }
    return child;
}

// The child's exit code; -1 when it did not exit normally.
int Wait(const Child& child) {
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child.output >= 0) {
        close(child.output);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the child's output up to its first line.
std::string ReadLine(const Child& child) {
    std::string line;
    char c = 0;
    while (read(child.output, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

class TwoProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path() / "xu-2p-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        state_ = folder_ + "/firmware.state";
        mutex_name_ = "QvDMFT_Sync_ExtUnitCmd_2p_" + std::to_string(getpid());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string folder_;
    std::string state_;
    std::string mutex_name_;
};

TEST_F(TwoProcessTest, ConcurrentQueriesNeverInterleaveAndSurviveAKilledHolder) {
    Child holder = Spawn({XU_STATUS_HELPER, "hold", state_, mutex_name_}, true);
    ASSERT_EQ(ReadLine(holder), "held");

    const std::string count = std::to_string(kQueriesPerProcess);
    Child first = Spawn({XU_STATUS_HELPER, "run", state_, mutex_name_, count}, false);
    Child second = Spawn({XU_STATUS_HELPER, "run", state_, mutex_name_, count}, false);
    // Both wait on the holder, which dies mid-exchange.
    ASSERT_EQ(kill(holder.pid, SIGKILL), 0);
    EXPECT_EQ(Wait(holder), -1);
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(Wait(second), 0);

    hvx::sim::CameraProfile profile = hvx::sim::DefaultCameraProfile();
    profile.firmware.shared_state = state_;
    std::unique_ptr<hvx::sim::Camera> camera;
    ASSERT_EQ(hvx::sim::Camera::Create(profile, &camera), S_OK);
    const hvx::sim::FirmwareStats stats = camera->GetFirmwareStats();
    EXPECT_EQ(stats.interleaved, 0u);
    EXPECT_EQ(stats.commands, 1u + 2u * 2u * kQueriesPerProcess);
    EXPECT_EQ(stats.reads, 2u * 2u * kQueriesPerProcess);
    EXPECT_EQ(stats.restores, 0u);
}

}  // namespace
