// Replays the saved inputs of the fuzz targets (corpus/xu_info_fuzz, corpus/settings_path_fuzz) in
// every build, sanitizers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "xu_fuzz_bodies.h"

namespace {

// Feeds each file of a corpus folder, read whole as binary, to one fuzz body and returns how many
// were run. A body aborts the process on a broken promise, so a returned count means that every
// input passed.
size_t ReplayFolder(const char* folder, void (*body)(const uint8_t*, size_t)) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++files;
    }
    return files;
}

TEST(XuFuzzCorpus, UnitInformationInputs) {
    // The minimum count keeps a folder that has lost its inputs from passing with nothing
    // replayed.
    EXPECT_GE(ReplayFolder(XU_FUZZ_CORPUS "/xu_info_fuzz", xu_fuzz::UnitInformation), 6u);
}

TEST(XuFuzzCorpus, DevicePathInputs) {
    EXPECT_GE(ReplayFolder(XU_FUZZ_CORPUS "/settings_path_fuzz", xu_fuzz::DevicePath), 6u);
}

}  // namespace
