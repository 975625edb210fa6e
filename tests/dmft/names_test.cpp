// The diagnostic naming helpers: GUID names, GUID text and transform message records.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <objbase.h>
#include <windows.h>

#include "diag/multipinmftutils.h"
#include "dmft_test_support.h"

namespace {

using dmft_test::ModuleTest;
using dmft_test::TraceSession;

// One row of the facts file. The GUID stays GUID_NULL where the file gives MISSING in place of a
// value.
struct GuidFact {
    std::string name;
    GUID guid;
};

// The data rows of the platform's GUID facts, in file order.
std::vector<GuidFact> ReadGuidFacts() {
    // The path comes from the build. If the file cannot be opened, the expectation is recorded,
    // the loop reads nothing and an empty list goes back; the table test then stops at its size
    // check instead of indexing into it.
    std::ifstream file(DMFT_GUIDS_TSV);
    EXPECT_TRUE(file.is_open()) << DMFT_GUIDS_TSV;
    std::vector<GuidFact> facts;
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string text;
        std::getline(fields, name, '\t');
        std::getline(fields, text, '\t');
        GuidFact fact{name, GUID_NULL};
        if (text != "MISSING") {
            // Widening character by character is enough because GUID text is plain ASCII.
            const std::wstring wide(text.begin(), text.end());
            EXPECT_EQ(CLSIDFromString(wide.c_str(), &fact.guid), S_OK) << line;
        }
        // Rows marked MISSING are kept as well: the table test pairs rows by index, and dropping
        // one would shift all that follow.
        facts.push_back(fact);
    }
    return facts;
}

// Checks the table in both directions: by position, where name and GUID must equal the row of the
// same index in the file, and by lookup, where the GUID must lead back to that name. The lookup
// would also reveal two rows sharing a GUID under different names, since one of them would get the
// other's name.
TEST(GuidNameTest, TableMatchesThePlatformFactsRowByRow) {
    const std::vector<GuidFact> facts = ReadGuidFacts();
    const auto table = GetGUIDNameTable();
    ASSERT_EQ(table.size(), 138u);
    ASSERT_GE(facts.size(), table.size());
    for (size_t row = 0; row < table.size(); ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row << " " << facts[row].name);
        EXPECT_EQ(std::string(table[row].name), facts[row].name);
        EXPECT_EQ(*table[row].guid, facts[row].guid);
        const char* name = GetGUIDName(facts[row].guid);
        // A null name must stop the test here, because building a std::string from it is
        // undefined.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), facts[row].name);
    }
    // The rows after the table's are other GUIDs of the platform: none has a name here.
    for (size_t row = table.size(); row < facts.size(); ++row) {
        // A MISSING row carries no GUID to look up.
        if (facts[row].guid == GUID_NULL) {
            continue;
        }
        SCOPED_TRACE(facts[row].name);
        EXPECT_EQ(GetGUIDName(facts[row].guid), nullptr);
    }
}

TEST(GuidNameTest, PropertySetsHaveNoName) {
    // Shows that the lookup does find names, so the two null answers after it mean something.
    EXPECT_STREQ(GetGUIDName(MFVideoFormat_NV12), "MFVideoFormat_NV12");
    EXPECT_EQ(GetGUIDName(PROPSETID_VIDCAP_CAMERACONTROL), nullptr);
    EXPECT_EQ(GetGUIDName(GUID_NULL), nullptr);
}

TEST(GuidNameTest, GuidText) {
    const struct {
        GUID guid;
        const char* text;
    } cases[] = {
        {GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
        {PROPSETID_VIDCAP_CAMERACONTROL, "{C6E13370-30AC-11D0-A18C-00A0C9118956}"},
        {CUSTOM_STREAM_CATEGORY, "{888C4105-B328-4ED6-A3CA-2FF4C03A9F33}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = GuidToString(c.guid);
        // 32 hexadecimal digits, 4 hyphens and 2 braces make 38, with no terminator counted. The
        // third case pins upper-case digits, the first that leading zeros are written out.
        EXPECT_EQ(text.size(), 38u);
        EXPECT_EQ(text, c.text);
    }
}

using MessageTraceTest = ModuleTest;

// Each row sends one message and then collects what was traced. Known messages give exactly one
// record at level 4, the marker under another flag than the rest; the two notifications without a
// text and the unknown number 0x7777 must pass in silence.
TEST_F(MessageTraceTest, OneRecordPerKnownMessage) {
    struct Case {
        MFT_MESSAGE_TYPE message;
        const char* text;  // null: no record
        UCHAR level;
        ULONG flag;
    };
    const Case cases[] = {
        {MFT_MESSAGE_COMMAND_FLUSH, "ProcessMessage: MFT_MESSAGE_COMMAND_FLUSH", 4, 0x01},
        {MFT_MESSAGE_COMMAND_DRAIN, "ProcessMessage: MFT_MESSAGE_COMMAND_DRAIN", 4, 0x01},
        {MFT_MESSAGE_SET_D3D_MANAGER, "ProcessMessage: MFT_MESSAGE_SET_D3D_MANAGER", 4, 0x01},
        {MFT_MESSAGE_DROP_SAMPLES, "ProcessMessage: MFT_MESSAGE_DROP_SAMPLES", 4, 0x01},
        {MFT_MESSAGE_COMMAND_TICK, "ProcessMessage: MFT_MESSAGE_COMMAND_TICK", 4, 0x01},
        {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, "ProcessMessage: MFT_MESSAGE_NOTIFY_BEGIN_STREAMING",
         4, 0x01},
        {MFT_MESSAGE_NOTIFY_END_OF_STREAM, "ProcessMessage: MFT_MESSAGE_NOTIFY_END_OF_STREAM", 4,
         0x01},
        {MFT_MESSAGE_NOTIFY_START_OF_STREAM, "ProcessMessage: MFT_MESSAGE_NOTIFY_START_OF_STREAM",
         4, 0x01},
        {MFT_MESSAGE_COMMAND_MARKER, "ProcessMessage: MFT_MESSAGE_COMMAND_MARKER", 4, 0x04},
        {MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr, 0, 0},
        {MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES, nullptr, 0, 0},
        {static_cast<MFT_MESSAGE_TYPE>(0x7777), nullptr, 0, 0},
    };
    // The most verbose level and all flag bits let everything through, so an empty result below
    // means that no record was written, not that one was filtered out.
    TraceSession session(TRACE_LEVEL_VERBOSE, 0xFFFFFFFF);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "message 0x" << std::hex << c.message);
        TraceMftMessage(c.message);
        // Taken after each message, so that a record is charged to the row that caused it.
        const std::vector<hvx::TraceRecord> records = session.Take();
        if (c.text == nullptr) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // Stops before records[0] is read from an empty list.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].flags, c.flag);
    }
}

}  // namespace
