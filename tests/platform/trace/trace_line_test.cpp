// The controller's record lines and the shared rule of hvx/trace_line.h, which the Windows
// decoder (hvxtrace) writes its lines by, agree: the same record gives the same line. The
// controller reads wide text as the host's wchar_t, the decoder as the UTF-16 of a Windows
// record: each gets the same text in its own form.
#include <evntrace.h>
#include <winerror.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hvx/text.h"
#include "hvx/trace_control.h"
#include "hvx/trace_line.h"
#include "trace_test_provider.h"

namespace {

using hvx_test::kProviderGuid;
using hvx_test::TestProvider;

// The message flags and GUID of the module's records; the controller takes them unchanged.
constexpr ULONG kModuleMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID |
                                      TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
constexpr GUID kMessageGuid = hvx::MakeGuid("{3E6BFC4F-152D-4097-AFF7-A35A356AE079}");

struct Case {
    const char* name;
    UCHAR level;
    ULONG flag;
    bool wide;
    std::wstring text;  // narrow cases: code points below 0x100 stand for their bytes
};

// Keeps the low byte of each wchar_t, so the narrow case L"\xC3\xBC" becomes the two bytes C3 BC,
// the UTF-8 form of U+00FC.
std::string Narrow(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes += static_cast<char>(c);
    }
    return bytes;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // The level takes the low four bits of a message number, so 15 is the largest that fits; 9 and
    // 15 check levels that have no name of their own.
    for (UCHAR level : {0, 1, 2, 3, 4, 5, 9, 15}) {
        cases.push_back({"level", level, 0x20, false, L"level text\n"});
    }
    // The number holds the position of the flag, not its mask: 0x01 gives 1, 0x20 gives 6,
    // 0x80000000 gives 32, and no flag gives 0. Both ends of that range are here.
    for (ULONG flag : {0x01UL, 0x04UL, 0x10UL, 0x20UL, 0x40UL, 0x0UL, 0x80000000UL}) {
        cases.push_back({"flag, narrow", 4, flag, false, L"flag text"});
        cases.push_back({"flag, wide", 2, flag, true, L"flag text\n"});
    }
    const std::wstring surrogate_a = std::wstring(L"a") + wchar_t(0xDC00) + L"b";
    // Text is cut at 8000 UTF-8 bytes without splitting a character. 7999 letters and a two-byte
    // character keep 7999 bytes; 3000 euro signs of three bytes each keep 2666 of them, 7998
    // bytes. Literals are broken after a hex escape because a following letter such as "c" or "e"
    // would be read as another hex digit.
    cases.insert(cases.end(),
                 {
                     {"narrow, empty", 4, 0x1, false, L""},
                     {"narrow, line ends and controls", 4, 0x1, false,
                      L"a\tb\x01"
                      L"c\r\nd\x7F"
                      L"e\r\n\n"},
                     {"narrow UTF-8 bytes", 4, 0x1, false,
                      L"Gr\xC3\xBC\xC3\x9F"
                      L"e"},
                     {"narrow beyond 8000 bytes", 4, 0x1, false, std::wstring(9000, L'a')},
                     {"narrow cut before a split character", 4, 0x1, false,
                      std::wstring(7999, L'a') + L"\xC3\xBC"
                                                 L"tail"},
                     {"wide, empty", 4, 0x1, true, L""},
                     {"wide non-ASCII", 4, 0x1, true, L"Kamera \u00FC \u20AC \U0001F600 \u0416\n"},
                     {"wide, controls", 4, 0x1, true,
                      L"a\x01"
                      L"b\tc\r\n"},
                     {"wide, unpaired surrogate", 4, 0x1, true, surrogate_a},
                     {"wide beyond 8000 bytes", 4, 0x1, true, std::wstring(5000, L'\u00E9')},
                     {"wide cut before a character that does not fit", 4, 0x1, true,
                      std::wstring(3000, L'\u20AC')},
                 });
    return cases;
}

class TraceLineTest : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT as well, so a capture cannot reach into the next test.
    void TearDown() override { hvx::StopTraceCapture(); }
};

TEST_F(TraceLineTest, ControllerAndSharedRuleWriteTheSameLine) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
    // The highest level and all flag bits let every case through. A filtered case would shift the
    // records against the cases, which are paired by index below.
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, 0xFF, 0xFFFFFFFF),
              static_cast<ULONG>(ERROR_SUCCESS));
    const std::vector<Case> cases = Cases();
    hvx::ScopedTraceCapture capture;
    for (const Case& c : cases) {
        const USHORT number = hvx::TraceMessageNumber(
            c.level, c.flag, c.wide ? hvx::TraceText::kWide : hvx::TraceText::kNarrow);
        const std::string narrow = Narrow(c.text);
        const ULONG result =
            c.wide ? TraceMessage(provider.logger(), kModuleMessageFlags, &kMessageGuid, number,
                                  c.text.data(), c.text.size() * sizeof(wchar_t), nullptr)
                   : TraceMessage(provider.logger(), kModuleMessageFlags, &kMessageGuid, number,
                                  narrow.data(), narrow.size(), nullptr);
        ASSERT_EQ(result, static_cast<ULONG>(ERROR_SUCCESS)) << c.name;
    }
    const std::vector<hvx::TraceRecord> records = capture.Take();
    // Has to be an ASSERT: the loop below indexes records by the position of the case.
    ASSERT_EQ(records.size(), cases.size());
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << c.name << " (level " << int(c.level) << ", flag 0x"
                                        << std::hex << c.flag << ")");
        const USHORT number = hvx::TraceMessageNumber(
            c.level, c.flag, c.wide ? hvx::TraceText::kWide : hvx::TraceText::kNarrow);
        const hvx::trace_line::MessageNumber decoded = hvx::trace_line::DecodeMessageNumber(number);
        EXPECT_TRUE(decoded.valid);
        EXPECT_EQ(decoded.level, records[i].level);
        EXPECT_EQ(decoded.flag, records[i].flags);
        EXPECT_EQ(decoded.wide, c.wide);

        // The decoder gets the bytes that a Windows record would hold. U+1F600, for example, is
        // one wchar_t where that type has four bytes, but a surrogate pair of four bytes in
        // UTF-16.
        const std::string payload = c.wide ? hvx::WideToUtf16Bytes(c.text) : Narrow(c.text);
        // The empty braces give a default time, so the two lines can agree only from the first
        // space on.
        const std::string shared = hvx::trace_line::FormatLine(
            {}, records[i].process_id, records[i].thread_id, decoded, payload);
        const std::string& line = records[i].line;
        // The pattern ends with the space after the time, so once it matches, the search for the
        // first space in the controller's line is sure to succeed.
        ASSERT_TRUE(std::regex_search(line, time)) << line.substr(0, 40);
        // The time aside (the controller's is now, the rule's is the record's own).
        EXPECT_EQ(line.substr(line.find(' ')), shared.substr(shared.find(' ')));
    }
}

// Bits 0 to 3 hold the level, bits 4 to 9 the flag position and bit 10 marks wide text. 0x0800 and
// 0x8004 set bits above these. 33 << 4 is 0x0210, one position past the last flag; 32 << 4 is
// 0x0200, flag 0x80000000 with level 0, and is valid.
TEST(TraceLineRuleTest, MessageNumbersOutsideTheFormatAreNotValid) {
    EXPECT_FALSE(hvx::trace_line::DecodeMessageNumber(0x0800).valid);
    EXPECT_FALSE(hvx::trace_line::DecodeMessageNumber(0x8004).valid);
    EXPECT_FALSE(hvx::trace_line::DecodeMessageNumber(33 << 4).valid);
    EXPECT_TRUE(hvx::trace_line::DecodeMessageNumber(32 << 4).valid);
    // What the controller refuses, the rule calls invalid.
    TestProvider provider;
    ASSERT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
    // Without a live session the calls below would be refused for their handle, with
    // ERROR_INVALID_HANDLE, and the number would not be what is tested.
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, 0xFF, 0xFFFFFFFF),
              static_cast<ULONG>(ERROR_SUCCESS));
    for (USHORT number : {USHORT{0x0800}, USHORT{0x8004}, USHORT{33 << 4}}) {
        EXPECT_EQ(TraceMessage(provider.logger(), 0, nullptr, number, "x", size_t{1}, nullptr),
                  static_cast<ULONG>(ERROR_INVALID_PARAMETER))
            << number;
    }
}

}  // namespace
