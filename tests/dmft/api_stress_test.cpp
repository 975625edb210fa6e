// Several threads on the transform's public surface at once, over the simulated camera: a
// fixed set of seeds (among them those that found faults), a few random ones, and the saved
// inputs of the api_fuzz target. Run under AddressSanitizer and ThreadSanitizer by the
// presets; HVX_API_STRESS_SEEDS sets how many random seeds run (HVX_API_STRESS_SEED the
// first of them), for a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api_fuzz_harness.h"

namespace {

class ApiStressTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dmft_fuzz::PrepareProcess();
        dmft_fuzz::ReportProgramOnFatalError();
        dmft_fuzz::SetHangSeconds(120);
    }

    static void Check(const dmft_fuzz::Program& program, const std::string& name) {
        const std::vector<std::string> faults = dmft_fuzz::Run(program, name);
        if (!faults.empty()) {
            std::string text = name + "\n" + dmft_fuzz::Describe(program);
            for (const std::string& fault : faults) {
                text += "fault: " + fault + "\n";
            }
            ADD_FAILURE() << text;
        }
    }

    static uint64_t EnvNumber(const char* name, uint64_t fallback) {
        const char* text = std::getenv(name);
        return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
    }
};

// Seeds that found faults (21, 125, 233, 305, 404, 512: the end of streaming read the
// store keys while an initialisation on another thread opened them), and a spread of others.
constexpr uint64_t kSeeds[] = {21, 125, 233, 305, 404, 512, 1,  2,  3,  4,  5,  6,  7,  8,
                               9,  10,  11,  12,  13,  14,  15, 16, 17, 18, 19, 20, 22, 23};

TEST_F(ApiStressTest, FixedSeeds) {
    for (uint64_t seed : kSeeds) {
        Check(dmft_fuzz::Generate(seed), "seed " + std::to_string(seed));
    }
}

TEST_F(ApiStressTest, RandomSeeds) {
    const uint64_t count = EnvNumber("HVX_API_STRESS_SEEDS", 200);
    const uint64_t first = EnvNumber("HVX_API_STRESS_SEED", std::random_device()());
    std::printf("random seeds %llu to %llu (HVX_API_STRESS_SEED=%llu replays them)\n",
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + count - 1),
                static_cast<unsigned long long>(first));
    for (uint64_t seed = first; seed < first + count; ++seed) {
        Check(dmft_fuzz::Generate(seed), "seed " + std::to_string(seed));
    }
}

TEST_F(ApiStressTest, SavedFuzzInputs) {
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(API_FUZZ_CORPUS)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
        Check(dmft_fuzz::Decode(bytes.data(), bytes.size()), entry.path().filename().string());
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
