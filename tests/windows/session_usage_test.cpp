// dmft-session.exe's --help names only what the Windows build accepts.
#include <gtest/gtest.h>

#include <string>

#include "options.h"

namespace {

TEST(WindowsSessionUsage, NamesOnlyTheOptionsThisBuildAccepts) {
    const std::string usage = dmft_session::Usage();
    for (const char* option :
         {"--profile FILE", "--frames N", "--seconds S", "--stream-type TYPE", "--format S=TYPE",
          "--snapshot DIR", "--snapshot-every N", "--snapshot-format raw", "--json", "--list",
          "--list-formats", "--list-controls", "--no-transform", "--help"}) {
        SCOPED_TRACE(option);
        EXPECT_NE(usage.find(option), std::string::npos);
    }
    // The registry is the prefix's, the trace the platform's, and there is no PNG library.
    for (const char* option : {"--trace", "--registry", "png"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(usage.find(option), std::string::npos);
    }
}

}  // namespace
