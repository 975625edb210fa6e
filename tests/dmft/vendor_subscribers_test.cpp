// The subscriber table generated from vendor/subscribers.csv, its lookup, and the
// generator's refusals of tables the lookup could not use as intended.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vendor/subscribers.h"
#include "vendor/subscribertable.h"

namespace {

// Replaces every run of white space by one space.
std::string CollapseSpaces(const std::string& text) {
    std::string out;
    // The last character written tells whether a run already has its space, so "a \r\n b" gives "a
    // b". Nothing is trimmed: a run at the start or end still leaves one space.
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
        if (!space) {
            out += c;
        } else if (out.empty() || out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

TEST(VendorSubscriberTest, KnownPairsAndTheDefault) {
    struct Case {
        // The ids are DWORDs so that a row can hold 0x104F2, whose low 16 bits are a listed VID.
        // Cutting it down before the comparison would turn a miss into a hit.
        DWORD vid;
        DWORD pid;
        ULONGLONG cls;
        DWORD main;
        DWORD subclass;
    };
    // A class holds the main subscriber above bit 31 and the subclass in the low 32 bits:
    // 0x200000014 splits into 2 and 0x14. A pair without a row gets class 1, which reads as main 0
    // and subclass 1.
    const Case cases[] = {
        {0x04F2, 0xB6CB, 0x300000001, 3, 1},
        {0x04F2, 0xB7AA, 0x300000001, 3, 1},
        {0x30C9, 0x00DB, 0x300000001, 3, 1},
        {0x04F2, 0xB61C, 0x200000001, 2, 1},
        {0x05C8, 0x022C, 0x200000014, 2, 0x14},
        {0x13D3, 0x56B1, 0x200000001, 2, 1},
        {0x04F2, 0xB6CC, 1, 0, 1},   // not in the table
        {0xB6CB, 0x04F2, 1, 0, 1},   // ids swapped
        {0x104F2, 0xB6CB, 1, 0, 1},  // not cut to 16 bits
        {0x04F2, 0x1B6CB, 1, 0, 1},
        {0, 0, 1, 0, 1},
    };
    // The first six cases are the six rows of the table, so a row added to the CSV fails here
    // until this count is raised and the row gets a case of its own.
    EXPECT_EQ(kSubscriberTable.size(), 6u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        const ULONGLONG cls = FindSubscriberClass(c.vid, c.pid);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(MainSubscriber(cls), c.main);
        EXPECT_EQ(SubscriberSubclass(cls), c.subclass);
    }
    for (const SubscriberRow& row : kSubscriberTable)
        EXPECT_EQ(row.reserved, 0u);
}

TEST(VendorSubscriberTest, ClassFields) {
    // Each value fills one field and leaves the other zero, so a shift or mask that let bits cross
    // from one half into the other would show.
    EXPECT_EQ(MainSubscriber(0xFF00000000ULL), 0xFFu);
    EXPECT_EQ(SubscriberSubclass(0xFF00000000ULL), 0u);
    EXPECT_EQ(MainSubscriber(0xFFFFFFFFULL), 0u);
    EXPECT_EQ(SubscriberSubclass(0xFFFFFFFFULL), 0xFFFFFFFFu);
}

// Runs the generator on CSV text in a scratch folder.
class SubscriberGeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/hvx_subscribers_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    struct Result {
        int exitCode;
        std::string output;
    };

    // Writes the CSV in binary, so that "\r\n" reaches the generator unchanged, then runs the
    // generator as a CMake script. An exit code of -1 means that the command could not be started
    // or did not end normally.
    Result Generate(const std::string& csv) {
        { std::ofstream(dir_ / "in.csv", std::ios::binary) << csv; }
        // The -D definitions stand before -P because CMake needs them set before it runs the
        // script. The quotes keep paths with spaces whole, and 2>&1 is needed because popen reads
        // standard output only while CMake reports errors on standard error.
        const std::string command =
            std::string("'") + CMAKE_COMMAND + "' '-DIN=" + (dir_ / "in.csv").string() +
            "' '-DOUT=" + OutPath() + "' -P '" + SUBSCRIBER_GENERATOR + "' 2>&1";
        Result result{-1, ""};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return result;
        char buffer[256];
        // A line longer than 255 characters arrives in several pieces, which the appending joins
        // again.
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            result.output += buffer;
        // pclose returns a wait status, not the exit code, and WEXITSTATUS has a meaning only when
        // WIFEXITED holds.
        const int status = pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // CMake wraps its messages: compare with single spaces.
        result.output = CollapseSpaces(result.output);
        return result;
    }

    std::string OutPath() const { return (dir_ / "out.h").string(); }

    std::string Generated() const {
        std::ifstream in(OutPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
};

TEST_F(SubscriberGeneratorTest, RefusesBadTables) {
    struct Case {
        const char* what;
        std::string csv;
        std::string message;
    };
    const std::string header = "VID,PID,class\n";
    const Case cases[] = {
        {"duplicate", header + "0x04F2,0xB6CB,0x300000001\n0x04F2,0xB6CB,0x200000001\n",
         "in.csv:3: duplicate VID/PID pair 0x04F2/0xB6CB (first at line 2)"},
        {"duplicate written otherwise", header + "0x04F2,0xB6CB,0x1\n0x4f2,0xb6cb,0x1\n",
         "in.csv:3: duplicate VID/PID pair 0x04F2/0xB6CB"},
        {"bit 40", header + "0x04F2,0xB6CB,0x10000000001\n",
         "in.csv:2: class 0x10000000001 has bits set above bit 39"},
        {"bit 63", header + "0x04F2,0xB6CB,0x8000000000000001\n", "has bits set above bit 39"},
        {"65 bits", header + "0x04F2,0xB6CB,0x10000000000000001\n", "has bits set above bit 39"},
        {"wide VID", header + "0x104F2,0xB6CB,0x1\n",
         "in.csv:2: VID 0x104F2 does not fit in 16 bits"},
        {"wide PID", header + "0x04F2,0x1B6CB,0x1\n", "PID 0x1B6CB does not fit in 16 bits"},
        {"no prefix", header + "04F2,0xB6CB,0x1\n", "VID '04F2' is not a hexadecimal number"},
        {"decimal class", header + "0x04F2,0xB6CB,12884901889\n",
         "class '12884901889' is not a hexadecimal number"},
        {"empty class", header + "0x04F2,0xB6CB,\n", "class '' is not a hexadecimal number"},
        {"four columns", header + "0x04F2,0xB6CB,0x1,0x0\n",
         "in.csv:2: expected 3 columns (VID,PID,class), found 4"},
        {"no header", "0x04F2,0xB6CB,0x1\n",
         "in.csv:1: the first line must be the header VID,PID,class"},
        {"empty file", "", "no header line VID,PID,class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so a header left by an earlier case would otherwise be taken
        // for output of this one.
        std::filesystem::remove(OutPath());
        const Result result = Generate(c.csv);
        EXPECT_NE(result.exitCode, 0);
        // An exit code of -1 also differs from 0, so it is the message that tells a refusal from a
        // generator that never ran.
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(OutPath()));
    }
}

TEST_F(SubscriberGeneratorTest, WritesRowsNormalised) {
    // The input has a comment and a blank line before the header, CRLF endings and padded fields.
    // Ids come out as four upper-case digits and classes as sixteen, so 0x4f2 becomes 0x04F2.
    // 0xFFFFFFFFFF sets bits 0 to 39 and is the largest class accepted.
    const Result result = Generate(
        "# comment\r\n\r\nVID,PID,class\r\n 0x4f2 , 0xb6cb , 0x0000000300000001 \r\n"
        "0x05C8,0x022C,0xFFFFFFFFFF\r\n0x0001,0x0002,0x0\r\n");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const std::string text = Generated();
    EXPECT_NE(text.find("std::array<SubscriberRow, 3> kSubscriberTable = {{\n"
                        "    {0x04F2, 0xB6CB, 0, 0x0000000300000001ULL},\n"
                        "    {0x05C8, 0x022C, 0, 0x000000FFFFFFFFFFULL},\n"
                        "    {0x0001, 0x0002, 0, 0x0000000000000000ULL},\n"
                        "}};\n"),
              std::string::npos)
        << text;
}

}  // namespace
