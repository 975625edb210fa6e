/*
 * Feeds tables of strings to hvx::ParseTraceSetting: accepted ones must yield the right level,
 * flags and file, while refused ones must return false and leave the caller's level and file as
 * they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "hvx/trace_control.h"

namespace {

TEST(TraceSettingTest, AcceptedValues) {
    // A leading zero does not mean octal: "010" is 10. Blanks around a field are dropped but those
    // inside a file name stay, and after the second comma further commas belong to the name. Level
    // names ignore case.
    const struct {
        const char* text;
        UCHAR level;
        ULONG flags;
        std::string file;
    } cases[] = {
        {"4,0x21", 4, 0x21, ""},
        {"0,0", 0, 0, ""},
        {"5,255,/tmp/trace.log", 5, 255, "/tmp/trace.log"},
        {"verbose,0xFFFFFFFF", 5, 0xFFFFFFFF, ""},
        {" INFO , 0X10 , /tmp/a b ", 4, 0x10, "/tmp/a b"},
        {"information,1", 4, 1, ""},
        {"Warning,1", 3, 1, ""},
        {"error,4294967295", 2, 4294967295u, ""},
        {"critical,2", 1, 2, ""},
        {"fatal,2", 1, 2, ""},
        {"none,2", 0, 2, ""},
        {"3,010", 3, 10, ""},
        {"2,1,name,with,commas", 2, 1, "name,with,commas"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        hvx::TraceSetting setting;
        ASSERT_TRUE(hvx::ParseTraceSetting(c.text, &setting));
        EXPECT_EQ(setting.level, c.level);
        EXPECT_EQ(setting.flags, c.flags);
        EXPECT_EQ(setting.file, c.file);
    }
}

TEST(TraceSettingTest, MalformedValues) {
    // 4294967296 is 2^32, one more than 32 flag bits can hold. A second comma demands a file name,
    // so "4,1," and "4,1,   " are refused while "4,1" would be accepted.
    const char* const cases[] = {
        "",       "4",          "6,1",          "-1,1",          "4,",   "4,abc",   "4,0x",
        "4,0x1g", "4,-1",       "4,4294967296", "4,0x100000000", "4,1,", "4,1,   ", "loud,1",
        ",1",     "verbose1,1", "4 4,1",        "4,1 1",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Starts with values no case would produce, so a partial write shows.
        hvx::TraceSetting setting{9, 9, "unchanged"};
        EXPECT_FALSE(hvx::ParseTraceSetting(text, &setting));
        EXPECT_EQ(setting.level, 9);
        EXPECT_EQ(setting.file, "unchanged");
    }
    EXPECT_FALSE(hvx::ParseTraceSetting("4,1", nullptr));
}

}  // namespace
