// Replays the saved fuzz inputs (and what the fuzzer found) through the same checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "text_input_check.h"

namespace {

TEST(TextInputReplayTest, SavedInputsPassTheChecks) {
    // Set before the first replay, because the drive path check searches for files below this
    // root.
    hvx::SetDriveRoot("/nonexistent/hvx-replay-drives");
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HVX_TEXT_CORPUS)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(file),
                                        std::istreambuf_iterator<char>()};
        // An empty file is a valid input too: the check returns before it reads the first byte.
        EXPECT_EQ(hvx_test::CheckTextInput(data.data(), data.size()), "");
        ++replayed;
    }
    hvx::SetDriveRoot("");
    // Keeps a nearly empty corpus folder from passing unnoticed.
    EXPECT_GE(replayed, 6);
}

}  // namespace
