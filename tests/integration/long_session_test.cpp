// Ten seconds of two streams at 30 frames per second through dmft-session and the loaded
// module, in real time: no frame is lost. The latency figures are measured and shown, not
// asserted.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "process_runner.h"

namespace {

TEST(LongSessionTest, TwoStreamsForTenSecondsLoseNoFrame) {
    const dmft_test::ProcessResult result = dmft_test::RunProcess(
        {DMFT_SESSION_PATH, "--profile", HVX_TEST_DATA "/two-capture-streams.json", "--seconds",
         "10", "--json"},
        {});
    // With exceptions turned off by the last argument, output that is not JSON gives a discarded
    // value, so the next check can fail with the raw text instead of a throw.
    const nlohmann::json report = nlohmann::json::parse(result.output, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(report["result"]["ok"], true);
    // Fatal, because the loop below would pass without checking anything if the list were empty.
    ASSERT_EQ(report["streams"].size(), 2u);
    for (const nlohmann::json& stream : report["streams"]) {
        SCOPED_TRACE(stream.dump());
        EXPECT_EQ(stream["state"], "Run");
        // 10 s at 30 frames per second is 300 frames, due at 0, 1/30, ... 299/30 s; a frame due at
        // exactly 10 s would make it 301.
        EXPECT_EQ(stream["delivered"], 300);
        EXPECT_EQ(stream["received"], 300);
        EXPECT_EQ(stream["dropped"], 0);
        EXPECT_EQ(stream["missed"], 0);
        EXPECT_EQ(stream["out_of_order"], 0);
        EXPECT_EQ(stream["latency_us"]["count"], 300);
        // The id keeps the keys apart, as in "stream0_latency_median_us"; a repeated key would
        // overwrite the first stream's figure.
        const std::string name = "stream" + std::to_string(stream["output_id"].get<int>());
        testing::Test::RecordProperty(name + "_latency_median_us",
                                      std::to_string(stream["latency_us"]["median"].get<double>()));
        testing::Test::RecordProperty(name + "_latency_p99_us",
                                      std::to_string(stream["latency_us"]["p99"].get<double>()));
        std::cout << name << ": added latency median " << stream["latency_us"]["median"]
                  << " us, 99th percentile " << stream["latency_us"]["p99"] << " us\n";
    }
    EXPECT_TRUE(report["error_events"].empty());
    // An event name absent from the report counts as 0.
    EXPECT_EQ(report["events"].value("MEError", 0), 0);
    EXPECT_EQ(report["module"]["unloaded"], true);
}

}  // namespace
