/*
 * Runs the provider calls and the hvx controller functions against each other in one process, and
 * checks their answers, the requests that reach the callback and the records that come out. A
 * usual test registers a TestProvider, enables its GUID, writes through the logger handle received
 * by the callback and compares what a ScopedTraceCapture took. The capture has to begin before the
 * writes. Registrations, capture and output are shared by the whole process, so the fixture's
 * TearDown resets the last two and checks that no registration is left. HVX_TRACE must be unset,
 * since it would enable providers as they register.
 */
#include <evntrace.h>
#include <unistd.h>
#include <winerror.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hvx/fault.h"
#include "hvx/lasterror.h"
#include "hvx/trace_control.h"
#include "trace_test_provider.h"

namespace {

using hvx_test::kOtherGuid;
using hvx_test::kProviderGuid;
using hvx_test::TestProvider;

// All bits set: what GetTraceLoggerHandle returns on failure. It must never be accepted as a
// handle.
constexpr TRACEHANDLE kInvalidTraceHandle = static_cast<TRACEHANDLE>(-1);

// Every test leaves the controller as it found it: no registration, no capture, stderr.
class TraceTest : public ::testing::Test {
  protected:
    // The locals of a test body are destroyed before this runs, so a TestProvider declared there
    // is already gone when the list is checked.
    void TearDown() override {
        hvx::StopTraceCapture();
        hvx::SetTraceOutput(hvx::TraceOutput::kStderr);
        EXPECT_TRUE(hvx::ListTraceProviders().empty()) << "a registration outlived its test";
    }
};

// Keeps the order of the records, so comparing the result checks the sequence as well as the
// texts.
std::vector<std::string> Texts(const std::vector<hvx::TraceRecord>& records) {
    std::vector<std::string> texts;
    for (const auto& r : records) {
        texts.push_back(r.text);
    }
    return texts;
}

TEST(TraceMessageNumberTest, FollowsTheConvention) {
    // Level 2 fills the low four bits. Flag 0x20 is the sixth flag, and 6 << 4 is 0x60, together
    // 0x62. The static_assert also requires the function to work at compile time.
    static_assert(hvx::TraceMessageNumber(TRACE_LEVEL_ERROR, 0x20) == 0x0062);
    // Wide text adds 0x0400: with flag position 1 and level 4 that makes 0x0414. The top flag has
    // position 32, so 0x0200 plus level 5 is 0x0205. Level 16 needs a fifth bit and 0x3 holds two
    // flags; neither can be encoded, and both give the invalid number.
    const struct {
        const char* name;
        UCHAR level;
        ULONG flag;
        hvx::TraceText text;
        USHORT expected;
    } cases[] = {
        {"no level, no flag", 0, 0, hvx::TraceText::kNarrow, 0x0000},
        {"error 0x20", 2, 0x20, hvx::TraceText::kNarrow, 0x0062},
        {"info 0x01 wide", 4, 0x01, hvx::TraceText::kWide, 0x0414},
        {"verbose top flag", 5, 0x80000000, hvx::TraceText::kNarrow, 0x0205},
        {"level 15", 15, 0x4, hvx::TraceText::kNarrow, 0x003F},
        {"level beyond 15", 16, 0x1, hvx::TraceText::kNarrow, hvx::kInvalidTraceMessageNumber},
        {"two flags", 4, 0x3, hvx::TraceText::kNarrow, hvx::kInvalidTraceMessageNumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hvx::TraceMessageNumber(c.level, c.flag, c.text), c.expected);
    }
}

TEST_F(TraceTest, EnableAndDisableReachTheCallback) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    // An enable during registration would already be in the list and put all the counts below off
    // by one.
    EXPECT_TRUE(provider.requests().empty()) << "HVX_TRACE must be unset for this test";

    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_WARNING, 0x21), ERROR_SUCCESS);
    // The variable holds a copy, so it is fetched again after the disable below.
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(requests[0].size, sizeof(WNODE_HEADER));
    EXPECT_EQ(requests[0].guid, kProviderGuid);
    // The handle the callback decoded is the link between both sides: the same value is expected
    // in the request, in the level and flags queries and in the controller's list.
    const TRACEHANDLE logger = provider.logger();
    EXPECT_EQ(requests[0].logger, logger);
    EXPECT_EQ(GetTraceEnableLevel(logger), TRACE_LEVEL_WARNING);
    EXPECT_EQ(GetTraceEnableFlags(logger), 0x21u);

    const auto list = hvx::ListTraceProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].control_guid, kProviderGuid);
    EXPECT_EQ(list[0].registration, provider.registration());
    EXPECT_TRUE(list[0].enabled);
    EXPECT_EQ(list[0].level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(list[0].flags, 0x21u);
    EXPECT_EQ(list[0].logger, logger);

    ASSERT_EQ(hvx::DisableTraceProvider(kProviderGuid), ERROR_SUCCESS);
    requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].code, WMI_DISABLE_EVENTS);
    // The disable request still names the session that is ending, although that handle no longer
    // takes records.
    EXPECT_EQ(requests[1].logger, logger);
    EXPECT_FALSE(hvx::ListTraceProviders()[0].enabled);
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "x"), ERROR_INVALID_HANDLE);
    // Uses the saved handle directly, so the session itself must refuse it, whatever the provider
    // now holds.
    EXPECT_EQ(TraceMessage(logger, 0, nullptr, 0, "x", size_t{1}, nullptr), ERROR_INVALID_HANDLE);

    // A disabled provider gets no second disable.
    EXPECT_EQ(hvx::DisableTraceProvider(kProviderGuid), ERROR_SUCCESS);
    EXPECT_EQ(provider.requests().size(), 2u);

    // Enabling again opens a new session: the old handle stays stale.
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_VERBOSE, 0x1), ERROR_SUCCESS);
    EXPECT_NE(provider.logger(), logger);
    EXPECT_EQ(GetTraceEnableLevel(provider.logger()), TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(TraceMessage(logger, 0, nullptr, 0, "x", size_t{1}, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(provider.Unregister(), ERROR_SUCCESS);
}

// A second enable reaches the callback as another enable with no disable between: two requests in
// all. The provider has to take the new handle from it, because the first one is refused from then
// on.
TEST_F(TraceTest, ReEnablingAnEnabledProviderReplacesItsSession) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x4), ERROR_SUCCESS);
    const TRACEHANDLE first = provider.logger();
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_INFORMATION, 0x5), ERROR_SUCCESS);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(GetTraceEnableFlags(provider.logger()), 0x5u);
    EXPECT_EQ(TraceMessage(first, 0, nullptr, 0, "x", size_t{1}, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(TraceTest, OtherRequestCodesReachTheCallbackAsSent) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_INFORMATION, 0x1), ERROR_SUCCESS);
    const TRACEHANDLE logger = provider.logger();
    // Each code is sent twice. Without a buffer the callback gets a WNODE_HEADER carrying the
    // current session's handle; with a buffer it gets the caller's own pointer and size.
    const WMIDPREQUESTCODE codes[] = {
        WMI_GET_ALL_DATA,    WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_INSTANCE,
        WMI_SET_SINGLE_ITEM, WMI_ENABLE_COLLECTION,   WMI_DISABLE_COLLECTION,
        WMI_REGINFO,         WMI_EXECUTE_METHOD,      WMI_CAPTURE_STATE};
    for (const WMIDPREQUESTCODE code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        // Taken in each round, so the two new requests are found at before and before + 1 whatever
        // earlier rounds added.
        const size_t before = provider.requests().size();
        // The callback's answer must come back unchanged from SendTraceRequest; a refusal and a
        // success are both tried, so a fixed answer would be noticed.
        provider.set_answer(ERROR_INVALID_PARAMETER);
        EXPECT_EQ(hvx::SendTraceRequest(kProviderGuid, code), ERROR_INVALID_PARAMETER);
        provider.set_answer(ERROR_SUCCESS);
        char data[32] = {};
        ULONG size = sizeof(data);
        EXPECT_EQ(hvx::SendTraceRequest(kProviderGuid, code, &size, data), ERROR_SUCCESS);
        const auto requests = provider.requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].code, code);
        EXPECT_EQ(requests[before].size, sizeof(WNODE_HEADER));
        EXPECT_EQ(requests[before].logger, logger);
        EXPECT_EQ(requests[before + 1].code, code);
        EXPECT_EQ(requests[before + 1].buffer, data);
        EXPECT_EQ(requests[before + 1].size, sizeof(data));
    }
    // Enable and disable have their own functions; other requests leave the session alone.
    const size_t before = provider.requests().size();
    // Refused before any callback runs, as the unchanged request count below shows.
    EXPECT_EQ(hvx::SendTraceRequest(kProviderGuid, WMI_ENABLE_EVENTS), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hvx::SendTraceRequest(kProviderGuid, WMI_DISABLE_EVENTS), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(provider.requests().size(), before);
    EXPECT_EQ(provider.logger(), logger);
    EXPECT_EQ(hvx::SendTraceRequest(kOtherGuid, WMI_GET_ALL_DATA), ERROR_WMI_GUID_NOT_FOUND);
}

TEST_F(TraceTest, ControllerAnswersForUnknownGuids) {
    EXPECT_EQ(hvx::EnableTraceProvider(kOtherGuid, 4, 1), ERROR_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(hvx::DisableTraceProvider(kOtherGuid), ERROR_WMI_GUID_NOT_FOUND);
}

TEST_F(TraceTest, EnableAnswersWhatTheCallbacksAnswer) {
    TestProvider first;
    TestProvider second;
    ASSERT_EQ(first.Register(), ERROR_SUCCESS);
    ASSERT_EQ(second.Register(), ERROR_SUCCESS);
    // Only one of the two callbacks refuses, yet the whole call answers with its error. The
    // refusal does not undo anything: the second provider's session is live with flags 0x2.
    second.set_answer(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x2),
              ERROR_INVALID_PARAMETER);
    // Both registrations of the GUID were enabled, each with a session of its own.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_NE(first.logger(), second.logger());
    EXPECT_EQ(GetTraceEnableFlags(second.logger()), 0x2u);
}

// A record passes when its level is not above the enabled one and its flag is 0 or in the mask.
// With level 3 and mask 0x21, level 4 is dropped, and so is flag 0x04, since 0x04 & 0x21 is 0.
// Flag 0 skips only the mask test: critical passes without a flag, verbose does not.
TEST_F(TraceTest, RecordsAreFilteredByLevelAndFlag) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_WARNING, 0x21), ERROR_SUCCESS);
    hvx::ScopedTraceCapture capture;
    const struct {
        const char* text;
        UCHAR level;
        ULONG flag;
        bool written;
    } cases[] = {
        {"error flag 0x20", TRACE_LEVEL_ERROR, 0x20, true},
        {"warning flag 0x01", TRACE_LEVEL_WARNING, 0x01, true},
        {"information is above warning", TRACE_LEVEL_INFORMATION, 0x01, false},
        {"flag 0x04 not enabled", TRACE_LEVEL_ERROR, 0x04, false},
        {"no level, no flag", TRACE_LEVEL_NONE, 0, true},
        {"critical, no flag", TRACE_LEVEL_CRITICAL, 0, true},
        {"verbose, no flag", TRACE_LEVEL_VERBOSE, 0, false},
        {"top flag", TRACE_LEVEL_ERROR, 0x80000000, false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Dropped records are answered with success too, so the answer cannot tell what was
        // written; only the capture can.
        EXPECT_EQ(provider.Trace(c.level, c.flag, c.text), ERROR_SUCCESS);
        if (c.written) {
            expected.push_back(c.text);
        }
    }
    const auto records = capture.Take();
    EXPECT_EQ(Texts(records), expected);
    // Guards the indexing below; four of the eight cases are marked as written.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(records[0].flags, 0x20u);
    EXPECT_EQ(records[1].level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(records[1].flags, 0x01u);
}

TEST_F(TraceTest, RecordLineCarriesTimeProcessThreadLevelFlagAndText) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF),
              ERROR_SUCCESS);
    hvx::ScopedTraceCapture capture;
    // The line end at the end of the text is removed: the record text is "hello", and the captured
    // line has none either.
    ASSERT_EQ(provider.Trace(TRACE_LEVEL_INFORMATION, 0x1, "hello\r\n"), ERROR_SUCCESS);
    const auto records = capture.Take();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.process_id, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(r.thread_id, static_cast<uint32_t>(gettid()));
    EXPECT_EQ(r.text, "hello");
    const std::regex form(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\d+) (\d+) INFO 0x00000001 hello)");
    std::smatch m;
    // regex_match has to cover the whole line, so anything before the time or after the text
    // fails.
    ASSERT_TRUE(std::regex_match(r.line, m, form)) << r.line;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
    EXPECT_EQ(m[2].str(), std::to_string(gettid()));
}

TEST_F(TraceTest, RecordTextFromArguments) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_VERBOSE, 0x1), ERROR_SUCCESS);
    const TRACEHANDLE logger = provider.logger();
    const USHORT narrow = hvx::TraceMessageNumber(TRACE_LEVEL_INFORMATION, 0x1);
    const USHORT wide =
        hvx::TraceMessageNumber(TRACE_LEVEL_INFORMATION, 0x1, hvx::TraceText::kWide);
    // The arrays are larger than their texts and the rest is zero. They are passed at full size,
    // and the text has to end at the first NUL.
    char zero_filled[1024] = "<IR> module.cpp 12: failed error hr = 0x80004005\n";
    wchar_t wide_filled[256] = L"dev_path=\\\\?\\usb#vid_04f2 \u00E9\u20AC";
    const wchar_t odd[] = L"abc";

    // Has to stand before the table, because the TraceMessage calls are made while the table is
    // being initialised.
    hvx::ScopedTraceCapture capture;
    // The elements of a braced list are evaluated in order, so record i belongs to case i. In the
    // joined pairs, "abcXYZ" is ended by its size of 3 and "def\0ghi" by its NUL before its size
    // of 7. The wide size is two characters and three bytes; the incomplete third character is
    // left out.
    const struct {
        const char* name;
        ULONG result;
        std::string text;
    } cases[] = {
        {"zero-filled narrow buffer",
         TraceMessage(logger, 0, nullptr, narrow, zero_filled, sizeof(zero_filled), nullptr),
         "<IR> module.cpp 12: failed error hr = 0x80004005"},
        {"zero-filled wide buffer",
         TraceMessage(logger, 0, nullptr, wide, wide_filled, sizeof(wide_filled), nullptr),
         "dev_path=\\\\?\\usb#vid_04f2 \xC3\xA9\xE2\x82\xAC"},
        {"pairs are joined, each to its size or NUL",
         TraceMessage(logger, 0, nullptr, narrow, "abcXYZ", size_t{3}, "def\0ghi", size_t{7},
                      nullptr),
         "abcdef"},
        {"wide size counts whole characters",
         TraceMessage(logger, 0, nullptr, wide, odd, 2 * sizeof(wchar_t) + 3, nullptr), "ab"},
        {"control characters become spaces",
         TraceMessage(logger, 0, nullptr, narrow, "a\nb\tc\x1b[0m\r\n", size_t{13}, nullptr),
         "a b\tc [0m"},
        {"no arguments", TraceMessage(logger, 0, nullptr, narrow, nullptr), ""},
        {"all message flags",
         TraceMessage(logger, 0x3F, &kProviderGuid, narrow, "f", size_t{1}, nullptr), "f"},
    };
    const auto records = capture.Take();
    // A missing record would pair the later cases with the wrong texts, so nothing is compared
    // unless the counts agree.
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].result, ERROR_SUCCESS);
        EXPECT_EQ(records[i].text, cases[i].text);
    }
}

TEST_F(TraceTest, LongTextIsCutOnACharacterBoundary) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_VERBOSE, 0x1), ERROR_SUCCESS);
    const std::string narrow(10000, 'a');
    const std::string euro_narrow = "a" + std::string(3000 * 3, 'x');
    // Three UTF-8 bytes for each euro sign make 9000 bytes, which is over the limit of 8000,
    // although there are only 3000 characters.
    std::wstring euros(3000, L'\u20AC');
    hvx::ScopedTraceCapture capture;
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, narrow.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(TraceMessage(provider.logger(), 0, nullptr,
                           hvx::TraceMessageNumber(TRACE_LEVEL_ERROR, 0x1, hvx::TraceText::kWide),
                           euros.c_str(), euros.size() * sizeof(wchar_t), nullptr),
              ERROR_SUCCESS);
    std::string euro_utf8;
    for (int i = 0; i < 3000; ++i) {
        euro_utf8 += "\xE2\x82\xAC";
    }
    // A narrow text whose cut falls inside a character.
    std::string split = std::string(7999, 'b') + "\xC3\xA9";
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, split.c_str()), ERROR_SUCCESS);
    const auto records = capture.Take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, std::string(8000, 'a'));
    // 2666 euro signs take 7998 bytes; one more would take 8001, so the cut comes two bytes before
    // the limit.
    EXPECT_EQ(records[1].text, euro_utf8.substr(0, 7998));
    // The text has 8001 bytes, and byte 8000 is the first half of the last character. That half is
    // dropped as well, leaving 7999.
    EXPECT_EQ(records[2].text, std::string(7999, 'b'));
}

TEST_F(TraceTest, RefusedCalls) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_VERBOSE, 0x1), ERROR_SUCCESS);
    const TRACEHANDLE logger = provider.logger();
    hvx::ScopedTraceCapture capture;
    // Each row has one thing wrong, so the answer shows which check refused it: the first four
    // rows fail on the handle, the rest on the message flags or number. Two handles differ from
    // the live one in a single high bit and must still be refused. 0x0210 is flag position 33.
    const struct {
        const char* name;
        TRACEHANDLE handle;
        ULONG message_flags;
        USHORT number;
        ULONG expected;
    } cases[] = {
        {"zero handle", 0, 0, 0, ERROR_INVALID_HANDLE},
        {"invalid handle value", kInvalidTraceHandle, 0, 0, ERROR_INVALID_HANDLE},
        {"made-up handle", logger + (TRACEHANDLE{1} << 40), 0, 0, ERROR_INVALID_HANDLE},
        {"handle with other level", logger ^ (TRACEHANDLE{1} << 32), 0, 0, ERROR_INVALID_HANDLE},
        {"unknown message flag", logger, 0x40, 0, ERROR_INVALID_PARAMETER},
        {"reserved number bits", logger, 0, 0x0800, ERROR_INVALID_PARAMETER},
        {"flag number beyond 32", logger, 0, 0x0210, ERROR_INVALID_PARAMETER},
        {"invalid number", logger, 0, hvx::kInvalidTraceMessageNumber, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            TraceMessage(c.handle, c.message_flags, nullptr, c.number, "x", size_t{1}, nullptr),
            c.expected);
    }
    // The session takes level 0 without a flag, so an accepted call with number 0 would have left
    // a record here.
    EXPECT_TRUE(capture.Take().empty());
}

TEST_F(TraceTest, HandleDecodingAndItsErrors) {
    // The last error is cleared before each call, so that a value left by an earlier one cannot
    // satisfy the check.
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), kInvalidTraceHandle);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A zeroed header is readable but names no session, so the error is about the handle; a null
    // pointer is a bad parameter instead.
    WNODE_HEADER header{};
    SetLastError(0);
    EXPECT_EQ(GetTraceLoggerHandle(&header), kInvalidTraceHandle);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    const TRACEHANDLE not_handles[] = {0, kInvalidTraceHandle, 0x000000FFFFFFFFFF};
    for (const TRACEHANDLE h : not_handles) {
        SCOPED_TRACE(h);
        SetLastError(0);
        // 0 is also a valid enabled level, so only the last error tells a failure from a real
        // answer. The same holds for flags of 0.
        EXPECT_EQ(GetTraceEnableLevel(h), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(GetTraceEnableFlags(h), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

// Answers success to every request, for registrations whose callback plays no part in the test.
ULONG WINAPI IgnoreRequests(WMIDPREQUESTCODE, PVOID, ULONG*, PVOID) {
    return ERROR_SUCCESS;
}

TEST_F(TraceTest, RegistrationErrors) {
    TRACE_GUID_REGISTRATION reg{&kProviderGuid, nullptr};
    // A marker value: a refused registration must leave the caller's handle as it was.
    TRACEHANDLE handle = 77;
    // Each row leaves out one argument and is otherwise complete. A null array is wrong only with
    // a count above 0; the registration with count 0 further down succeeds.
    const struct {
        const char* name;
        WMIDPREQUEST callback;
        LPCGUID guid;
        ULONG count;
        PTRACE_GUID_REGISTRATION regs;
        PTRACEHANDLE out;
    } cases[] = {
        {"no callback", nullptr, &kProviderGuid, 1, &reg, &handle},
        {"no control guid", &IgnoreRequests, nullptr, 1, &reg, &handle},
        {"no handle", &IgnoreRequests, &kProviderGuid, 1, &reg, nullptr},
        {"count without array", &IgnoreRequests, &kProviderGuid, 1, nullptr, &handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RegisterTraceGuidsW(c.callback, nullptr, c.guid, c.count, c.regs, nullptr,
                                      nullptr, c.out),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(handle, 77u);
    }
    EXPECT_EQ(UnregisterTraceGuids(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(UnregisterTraceGuids(kInvalidTraceHandle), ERROR_INVALID_HANDLE);

    // Without trace GUID entries.
    ASSERT_EQ(RegisterTraceGuidsW(&IgnoreRequests, nullptr, &kProviderGuid, 0, nullptr, nullptr,
                                  nullptr, &handle),
              ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    // The first call used up the handle; a second one must be refused, not ignored.
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_HANDLE);
}

TEST_F(TraceTest, RegistrationFailsAsOutOfMemoryLeavingNothing) {
    TestProvider provider;
    {
        // The inner block ends the fault before the second Register below, which has to succeed.
        hvx::ScopedFault fault({hvx::FaultKind::kAllocation, 1, false, true});
        EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY));
        // Shows that the error came from the injected failure and not from some other cause.
        EXPECT_TRUE(hvx::FaultFired());
    }
    EXPECT_TRUE(hvx::ListTraceProviders().empty());
    EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, 4, 1), ERROR_WMI_GUID_NOT_FOUND);
    // The same TestProvider registers after the failure, so the failed attempt left neither it nor
    // the controller in a state that blocks a retry.
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
}

TEST_F(TraceTest, ManyRegistrationsNeverReuseAHandle) {
    // Both sets outlive the loop: insert reports false as soon as a value from an earlier round
    // comes back. 2000 rounds are far more than the 256 sessions that can be live at once, so
    // slots are used again while handles must not be.
    std::set<TRACEHANDLE> registrations;
    std::set<TRACEHANDLE> loggers;
    TRACEHANDLE previous_logger = 0;
    for (int i = 0; i < 2000; ++i) {
        TestProvider provider;
        ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
        ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x4), ERROR_SUCCESS);
        EXPECT_TRUE(registrations.insert(provider.registration()).second);
        EXPECT_TRUE(loggers.insert(provider.logger()).second);
        // Flag 0x8 is not in the mask 0x4. The call proves the handle live without writing a line,
        // which matters because no capture is running.
        EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x8, "filtered"), ERROR_SUCCESS);
        if (previous_logger != 0) {
            // The handle of the round before must stay refused even though a new session has been
            // opened since.
            ASSERT_EQ(TraceMessage(previous_logger, 0, nullptr, 0, "x", size_t{1}, nullptr),
                      ERROR_INVALID_HANDLE);
        }
        previous_logger = provider.logger();
        // Kept apart so that the second unregister below tries the very value that was just
        // released.
        const TRACEHANDLE registration = provider.registration();
        ASSERT_EQ(provider.Unregister(), ERROR_SUCCESS);
        // Unregistering ends the session without a disable request.
        EXPECT_EQ(provider.requests().size(), 1u);
        EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(TraceMessage(previous_logger, 0, nullptr, 0, "x", size_t{1}, nullptr),
              ERROR_INVALID_HANDLE);
}

// All 257 providers share one GUID, so a single enable asks for 257 sessions, one more than there
// are.
TEST_F(TraceTest, SessionsRunOutAt256) {
    // Held by pointer, so the providers keep their addresses when the vector grows.
    std::vector<std::unique_ptr<TestProvider>> providers;
    for (int i = 0; i < 257; ++i) {
        providers.push_back(std::make_unique<TestProvider>());
        ASSERT_EQ(providers.back()->Register(), ERROR_SUCCESS);
    }
    // The shortage is reported but does not undo the sessions already opened: 256 providers keep a
    // handle, as counted below.
    EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x1),
              static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY));
    size_t enabled = 0;
    for (const auto& p : providers) {
        enabled += p->logger() != 0 ? 1 : 0;
    }
    EXPECT_EQ(enabled, 256u);
    // Ending one session frees its slot.
    ASSERT_EQ(providers.front()->Unregister(), ERROR_SUCCESS);
    // 256 registrations remain, and each needs a session again, so this succeeds only if the limit
    // is met exactly.
    EXPECT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x1), ERROR_SUCCESS);
}

TEST_F(TraceTest, CallbackMayUnregisterItsOwnProvider) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    // Acts only on the disable, because the enable comes first and must leave the provider
    // registered. The unregister then runs inside DisableTraceProvider, so a controller that kept
    // a non-recursive lock during the callback, and needed it to unregister, would hang here.
    provider.set_hook([&](WMIDPREQUESTCODE code) {
        if (code == WMI_DISABLE_EVENTS) {
            EXPECT_EQ(provider.Unregister(), ERROR_SUCCESS);
        }
    });
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_ERROR, 0x1), ERROR_SUCCESS);
    ASSERT_EQ(hvx::DisableTraceProvider(kProviderGuid), ERROR_SUCCESS);
    // The provider object is still alive, so the list can be empty only if the hook ran and its
    // unregister took effect.
    EXPECT_TRUE(hvx::ListTraceProviders().empty());
}

class TraceOutputTest : public TraceTest {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/hvx-trace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The output goes back to stderr first, so the directory is not removed while a file in it
        // is still the trace output.
        TraceTest::TearDown();
        std::filesystem::remove_all(dir_);
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Used for everything these tests create, and removed with its contents after each test.
    std::filesystem::path dir_;
};

TEST_F(TraceOutputTest, RecordsGoToTheChosenOutput) {
    TestProvider provider;
    ASSERT_EQ(provider.Register(), ERROR_SUCCESS);
    ASSERT_EQ(hvx::EnableTraceProvider(kProviderGuid, TRACE_LEVEL_INFORMATION, 0x1), ERROR_SUCCESS);
    const auto file = dir_ / "trace.log";
    ASSERT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, file.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "first"), ERROR_SUCCESS);
    // Level 5 is above the enabled 4, so this must succeed without adding a line to the file.
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_VERBOSE, 0x1, "filtered"), ERROR_SUCCESS);
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_INFORMATION, 0x1, "second\n"), ERROR_SUCCESS);
    {
        hvx::ScopedTraceCapture capture;  // captured records do not reach the output
        EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "captured"), ERROR_SUCCESS);
        EXPECT_EQ(capture.Take().size(), 1u);
    }
    ASSERT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kNone), ERROR_SUCCESS);
    // With no output chosen a record still counts as written; the caller gets success and the text
    // is discarded.
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "nowhere"), ERROR_SUCCESS);

    // Allows only "first" and "second" as text, so a filtered, captured or discarded record in the
    // file would fail the match.
    const std::regex line(R"(\S+Z \d+ \d+ (ERROR|INFO) 0x00000001 (first|second))");
    std::istringstream lines(Read(file));
    std::vector<std::string> texts;
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        texts.push_back(m[2].str());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));

    // A second file is appended to, never truncated.
    const auto kept = dir_ / "kept.log";
    std::ofstream(kept) << "earlier\n";
    ASSERT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, kept.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(provider.Trace(TRACE_LEVEL_ERROR, 0x1, "later"), ERROR_SUCCESS);
    // The file is still the trace output at this point, so a record has to be in it by the time
    // the call returns, without waiting for a close.
    EXPECT_EQ(Read(kept).substr(0, 8), "earlier\n");
    EXPECT_NE(Read(kept).find(" later\n"), std::string::npos);
}

TEST_F(TraceOutputTest, OutputErrors) {
    // A file output needs a name; null and empty are refused alike.
    EXPECT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, ""), ERROR_INVALID_PARAMETER);
    const auto missing = dir_ / "no-such-dir" / "trace.log";
    EXPECT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, missing.c_str()), ERROR_PATH_NOT_FOUND);
    // The path exists but is a directory. That gives a different error from the missing parent
    // directory above.
    EXPECT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, dir_.c_str()), ERROR_GEN_FAILURE);
    // Never through a final symbolic link (FIFOs: trace_process_test, where a hang is bounded).
    const auto target = dir_ / "target.log";
    std::ofstream(target) << "untouched\n";
    const auto link = dir_ / "link.log";
    std::filesystem::create_symlink(target, link);
    // The refusal must come before anything is written: the target keeps its text, which is
    // checked next.
    EXPECT_EQ(hvx::SetTraceOutput(hvx::TraceOutput::kFile, link.c_str()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read(target), "untouched\n");
}

}  // namespace
