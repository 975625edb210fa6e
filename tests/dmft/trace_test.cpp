// The module's trace provider, its records and the failure-reporting facility.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>
#include <wrl/client.h>

#include "diag/liveobjects.h"
#include "diag/multipinmftutils.h"
#include "dmft_test_support.h"
#include "hvx/trace_control.h"
#include "transform_test_support.h"

namespace {

using dmft_test::ModuleTest;
using dmft_test::TraceSession;

using TraceProviderTest = ModuleTest;

// Walks the provider through one whole cycle: enabled, sent requests it must refuse, then
// disabled. The enable state is read back after each stage, so a request that changed it as a side
// effect would show.
TEST_F(TraceProviderTest, ControlCallbackAnswersEnableDisableAndNothingElse) {
    EXPECT_EQ(hvx::EnableTraceProvider(dmft::kTraceControlGuid, TRACE_LEVEL_VERBOSE, 0x30),
              static_cast<ULONG>(ERROR_SUCCESS));
    // The mask 0x30 holds the error flag's bit but not the information flag's. Both queries use
    // the same level, so the mask alone makes their answers differ.
    EXPECT_TRUE(dmft::TraceEnabled(dmft::kTraceLevelError, dmft::kTraceFlagError));
    EXPECT_FALSE(dmft::TraceEnabled(dmft::kTraceLevelError, dmft::kTraceFlagInfo));
    for (WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_ITEM,
                                  WMI_ENABLE_COLLECTION, WMI_REGINFO, WMI_CAPTURE_STATE}) {
        SCOPED_TRACE(testing::Message() << "request " << code);
        EXPECT_EQ(hvx::SendTraceRequest(dmft::kTraceControlGuid, code),
                  static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    }
    // Other requests leave the enable state alone.
    EXPECT_TRUE(dmft::TraceEnabled(dmft::kTraceLevelError, dmft::kTraceFlagError));
    EXPECT_EQ(hvx::DisableTraceProvider(dmft::kTraceControlGuid),
              static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_FALSE(dmft::TraceEnabled(dmft::kTraceLevelError, dmft::kTraceFlagError));
}

// Tracing is first switched on with a wide mask, so the final check shows that the refused request
// turned it off, not merely that it was off from the start.
TEST_F(TraceProviderTest, EnableRequestWithoutLoggerLeavesTracingOff) {
    EXPECT_EQ(hvx::EnableTraceProvider(dmft::kTraceControlGuid, TRACE_LEVEL_VERBOSE, 0xFF),
              static_cast<ULONG>(ERROR_SUCCESS));
    ULONG size = 0;
    // Called directly rather than through the hvx helpers, because the request has to arrive with
    // a null buffer and a size of zero. The callback must both return the error and clear the
    // earlier enable state.
    EXPECT_EQ(dmft::TraceControlCallback(WMI_ENABLE_EVENTS, nullptr, &size, nullptr),
              static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(dmft::TraceEnabled(dmft::kTraceLevelError, 0xFF));
}

TEST_F(TraceProviderTest, RecordNeedsItsFlagAndLevel) {
    // One row is one session paired with one record. The record is written only if its flag is in
    // the session's mask and its level is not above the session's level.
    struct Case {
        const char* name;
        UCHAR enableLevel;
        ULONG enableFlags;
        UCHAR recordLevel;
        ULONG recordFlag;
        bool written;
    };
    // The mask rows leave out exactly one needed bit: 0x5F lacks 0x20, and 0x6F lacks 0x10. The
    // verbose rows show that a kTraceLevelVerbose record passes at TRACE_LEVEL_INFORMATION but not
    // at TRACE_LEVEL_WARNING, so raising that constant would break them.
    const Case cases[] = {
        {"error below its level", TRACE_LEVEL_CRITICAL, 0xFF, dmft::kTraceLevelError, 0x20, false},
        {"error at its level", TRACE_LEVEL_ERROR, 0x20, dmft::kTraceLevelError, 0x20, true},
        {"error without its flag", TRACE_LEVEL_VERBOSE, 0x5F, dmft::kTraceLevelError, 0x20, false},
        {"error at every level", TRACE_LEVEL_VERBOSE, 0xFF, dmft::kTraceLevelError, 0x20, true},
        {"information at warning level", TRACE_LEVEL_WARNING, 0x01, dmft::kTraceLevelInfo, 0x01,
         false},
        {"information at its level", TRACE_LEVEL_INFORMATION, 0x01, dmft::kTraceLevelInfo, 0x01,
         true},
        {"information without its flag", TRACE_LEVEL_VERBOSE, 0x20, dmft::kTraceLevelInfo, 0x01,
         false},
        {"verbose at warning level", TRACE_LEVEL_WARNING, 0x04, dmft::kTraceLevelVerbose, 0x04,
         false},
        {"verbose at information level", TRACE_LEVEL_INFORMATION, 0x04, dmft::kTraceLevelVerbose,
         0x04, true},
        {"kernel streaming", TRACE_LEVEL_VERBOSE, 0x40, dmft::kTraceLevelVerbose, 0x40, true},
        {"function scope without its flag", TRACE_LEVEL_VERBOSE, 0x6F, dmft::kTraceLevelVerbose,
         0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A session for each row keeps one row's level, mask and records from reaching the next.
        TraceSession session(c.enableLevel, c.enableFlags);
        DMFT_TRACE(c.recordLevel, c.recordFlag, "record %d of %s\n", 7, "case");
        const std::vector<hvx::TraceRecord> records = session.Take();
        // The fatal form is needed because records[0] is read below. It also ends the test at the
        // first row with a wrong count.
        ASSERT_EQ(records.size(), c.written ? 1u : 0u);
        if (c.written) {
            // The format ends in a newline that the stored text does not have.
            EXPECT_EQ(records[0].text, "record 7 of case");
            EXPECT_EQ(records[0].level, c.recordLevel);
            EXPECT_EQ(records[0].flags, c.recordFlag);
        }
    }
}

int g_argumentEvaluations = 0;
// Used as a trace argument so that its side effect reveals whether the macro evaluated its
// arguments at all.
const char* CountedArgument() {
    ++g_argumentEvaluations;
    return "counted";
}

TEST_F(TraceProviderTest, NothingIsFormattedWhileTheRecordIsNotWanted) {
    g_argumentEvaluations = 0;
    // The formatted-message count runs on across tests, so it is compared with this starting value
    // and not with zero.
    const LONG formattedBefore = dmft::FormattedMessageCount();
    DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError, "off %s\n", CountedArgument());
    DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"off %S\n", CountedArgument());
    { DMFT_TRACE_FUNCTION("Off::Scope"); }
    (void)LOG_HR(E_FAIL);
    (void)IR_LOG_IF_FAILED(E_FAIL);
    {
        TraceSession session(TRACE_LEVEL_VERBOSE, 0x01);  // on, but for other records
        DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError, "off %s\n", CountedArgument());
        EXPECT_TRUE(session.Take().empty());
    }
    // Covers both ways of being unwanted: no session at all, and a session whose mask 0x01 lacks
    // the error flag. An argument with side effects therefore must not be relied on inside a trace
    // macro.
    EXPECT_EQ(g_argumentEvaluations, 0);
    EXPECT_EQ(dmft::FormattedMessageCount(), formattedBefore);

    // The counterpart with a wanted record: it shows that both counters do move, by exactly one,
    // so the zeros above mean something.
    TraceSession session(TRACE_LEVEL_ERROR, 0x20);
    DMFT_TRACE(dmft::kTraceLevelError, dmft::kTraceFlagError, "on %s\n", CountedArgument());
    EXPECT_EQ(g_argumentEvaluations, 1);
    EXPECT_EQ(dmft::FormattedMessageCount(), formattedBefore + 1);
    const std::vector<hvx::TraceRecord> records = session.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "on counted");
}

// In the narrow macro %s takes a narrow string and %S a wide one; in the wide macro it is the
// other way round. Swapping the specifiers would make the formatter read a string of the wrong
// character width.
TEST_F(TraceProviderTest, MessagesUseThePlatformDialectAndAreCut) {
    TraceSession session(TRACE_LEVEL_INFORMATION, 0x01);
    const std::string longNarrow(2000, 'n');
    const std::wstring longWide(300, L'w');
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "%s", longNarrow.c_str());
    DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"%s", longWide.c_str());
    DMFT_TRACE(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, "narrow %S and %d\n", L"wide", -3);
    DMFT_TRACE_W(dmft::kTraceLevelInfo, dmft::kTraceFlagInfo, L"wide %s, narrow %S, 0x%08X\n",
                 L"w\u00e9", "n", 0xBEEFu);
    const std::vector<hvx::TraceRecord> records = session.Take();
    ASSERT_EQ(records.size(), 4u);
    // The two macros cut at different lengths: 2000 narrow characters come back as 1023, and 300
    // wide ones as 254. An overlong message is shortened, not dropped.
    EXPECT_EQ(records[0].text, std::string(1023, 'n'));
    EXPECT_EQ(records[1].text, std::string(254, 'w'));
    EXPECT_EQ(records[2].text, "narrow wide and -3");
    // Wide text is read back as UTF-8, so the single character U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(records[3].text, "wide w\xc3\xa9, narrow n, 0x0000BEEF");
}

// The body holds nothing but the macro, so the entry and exit records follow each other directly,
// the second one written when the scope ends.
void TracedScope() {
    DMFT_TRACE_FUNCTION("Probe::TracedScope");
}

TEST_F(TraceProviderTest, FunctionScopeEntryAndExit) {
    TraceSession session(TRACE_LEVEL_INFORMATION, 0x10);
    TracedScope();
    const std::vector<hvx::TraceRecord> records = session.Take();
    ASSERT_EQ(records.size(), 2u);
    const std::string thread = std::to_string(GetCurrentThreadId());
    // The thread id is known and matched literally, while the time is matched only by its shape.
    // The exit record also carries a tick count, which may be any number of digits.
    EXPECT_TRUE(std::regex_match(
        records[0].text,
        std::regex("Probe::TracedScope enter: thread " + thread + ", \\d\\d:\\d\\d\\.\\d\\d\\d")))
        << records[0].text;
    EXPECT_TRUE(
        std::regex_match(records[1].text, std::regex("Probe::TracedScope exit: thread " + thread +
                                                     ", \\d\\d:\\d\\d\\.\\d\\d\\d, \\d+ ticks")))
        << records[1].text;
    for (const hvx::TraceRecord& record : records) {
        EXPECT_EQ(record.flags, 0x10u);
        EXPECT_EQ(record.level, TRACE_LEVEL_INFORMATION);
        EXPECT_EQ(record.thread_id, GetCurrentThreadId());
    }
}

TEST_F(TraceProviderTest, TransformLifeIsTracedByName) {
    TraceSession session(TRACE_LEVEL_VERBOSE, 0x10);
    // The transform is created and released in one statement, so the session sees its whole life.
    dmft_test::MakeTransform().Reset();
    std::vector<std::string> texts;
    for (const hvx::TraceRecord& record : session.Take()) {
        // Cuts off the thread and time, which vary from run to run: "CQvDMFTIL::CQvDMFTIL enter:
        // thread 12, ..." keeps only what precedes the colon and space. The double colon does not
        // match because no space follows it.
        texts.push_back(record.text.substr(0, record.text.find(": ")));
    }
    // The base class is built first and destroyed last. The comparison is exact, so another traced
    // scope entered while building or destroying the transform has to be added here in its place.
    const std::vector<std::string> expected = {
        "CMultipinMft::CMultipinMft enter",  "CMultipinMft::CMultipinMft exit",
        "CQvDMFTIL::CQvDMFTIL enter",        "CQvDMFTIL::CQvDMFTIL exit",
        "CQvDMFTIL::~CQvDMFTIL enter",       "CQvDMFTIL::~CQvDMFTIL exit",
        "CMultipinMft::~CMultipinMft enter", "CMultipinMft::~CMultipinMft exit",
    };
    EXPECT_EQ(texts, expected);
}

// ---- failure reporting

int g_evaluations = 0;
// Counts how often a macro evaluates its argument; a macro that named it twice would repeat the
// call's side effects.
HRESULT Evaluated(HRESULT hr) {
    ++g_evaluations;
    return hr;
}

int g_failureLine = 0;
HRESULT FailingStep(HRESULT hr) {
    // Records the line of the check below for comparison with the trace text, so the two lines
    // must stay adjacent.
    g_failureLine = __LINE__ + 1;
    RETURN_IF_FAILED(Evaluated(hr));
    // S_FALSE tells a run that got past the check from one that returned early with the value
    // passed in.
    return S_FALSE;
}

using FailureReportTest = ModuleTest;

TEST_F(FailureReportTest, FailureIsCountedAndTracedWithItsPlace) {
    TraceSession session(TRACE_LEVEL_ERROR, 0x04);
    g_evaluations = 0;
    const LONG before = dmft::FailureCount();
    EXPECT_EQ(FailingStep(E_ACCESSDENIED), E_ACCESSDENIED);
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_EQ(dmft::FailureCount(), before + 1);
    const std::vector<hvx::TraceRecord> records = session.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(records[0].flags, 0x04u);
    // The failure number in the text is the running count after this failure: if the count was 6
    // before, the record says "failure #7". The place is given as bare file name, line and
    // function.
    EXPECT_EQ(records[0].text, "trace_test.cpp " + std::to_string(g_failureLine) +
                                   " FailingStep: failure #" + std::to_string(before + 1) +
                                   ", hr = 0x80070005");
}

TEST_F(FailureReportTest, SuccessIsNeitherCountedNorTraced) {
    TraceSession session(TRACE_LEVEL_VERBOSE, 0xFF);
    g_evaluations = 0;
    const LONG before = dmft::FailureCount();
    EXPECT_EQ(FailingStep(S_OK), S_FALSE);
    EXPECT_EQ(FailingStep(S_FALSE), S_FALSE);  // a success code that is not S_OK
    EXPECT_EQ(g_evaluations, 2);
    EXPECT_EQ(dmft::FailureCount(), before);
    EXPECT_TRUE(session.Take().empty());
}

HRESULT GuardedStep(bool check, HRESULT hr, bool* elseTaken) {
    // The check is one statement: the else belongs to the if written here.
    if (check)
        RETURN_IF_FAILED(Evaluated(hr));
    else
        *elseTaken = true;
    return S_OK;
}

TEST_F(FailureReportTest, ChecksAreSingleStatementsEvaluatingOnce) {
    g_evaluations = 0;
    bool elseTaken = false;
    EXPECT_EQ(GuardedStep(true, E_FAIL, &elseTaken), E_FAIL);
    EXPECT_FALSE(elseTaken);
    // This is the call that would expose a macro expanding to a bare if: the else would attach to
    // it, and a successful hr would then set elseTaken.
    EXPECT_EQ(GuardedStep(true, S_OK, &elseTaken), S_OK);
    EXPECT_FALSE(elseTaken);
    EXPECT_EQ(GuardedStep(false, E_FAIL, &elseTaken), S_OK);
    EXPECT_TRUE(elseTaken);
    // Two, not three: with check false the macro is never reached, so its argument is not
    // evaluated.
    EXPECT_EQ(g_evaluations, 2);

    const LONG before = dmft::FailureCount();
    // Unlike the returning checks, this one is an expression that yields the hr, and execution
    // goes on. Only E_POINTER adds to the failure count, since S_FALSE is a success code.
    EXPECT_EQ(LOG_IF_FAILED(Evaluated(E_POINTER)), E_POINTER);
    EXPECT_EQ(LOG_IF_FAILED(Evaluated(S_FALSE)), S_FALSE);
    EXPECT_EQ(g_evaluations, 4);
    EXPECT_EQ(dmft::FailureCount(), before + 1);
}

HRESULT ReturnIfNull(const void* pointer) {
    RETURN_HR_IF_NULL(E_POINTER, pointer);
    // The address of g_evaluations merely serves as a recognisable non-null pointer to trigger the
    // second check.
    RETURN_HR_IF(E_INVALIDARG, pointer == &g_evaluations);
    return S_OK;
}

TEST_F(FailureReportTest, ConditionChecks) {
    const LONG before = dmft::FailureCount();
    EXPECT_EQ(ReturnIfNull(nullptr), E_POINTER);
    EXPECT_EQ(ReturnIfNull(&g_evaluations), E_INVALIDARG);
    EXPECT_EQ(ReturnIfNull(&before), S_OK);
    EXPECT_EQ(dmft::FailureCount(), before + 2);
}

TEST_F(FailureReportTest, WithoutACallbackFailuresAreOnlyCounted) {
    TraceSession session(TRACE_LEVEL_ERROR, 0x04);
    // Counting does not depend on the callback, but the trace record does: with it removed, the
    // count still rises and the session stays empty.
    dmft::RemoveFailureCallback(dmft::ModuleFailureCallback);
    const LONG before = dmft::FailureCount();
    (void)LOG_HR(E_FAIL);
    EXPECT_EQ(dmft::FailureCount(), before + 1);
    EXPECT_TRUE(session.Take().empty());
    // The same callback again, twice: harmless.
    dmft::InstallFailureCallback(dmft::ModuleFailureCallback);
    dmft::InstallFailureCallback(dmft::ModuleFailureCallback);
    (void)LOG_HR(E_FAIL);
    // One record for one failure shows that installing the callback twice does not report twice.
    EXPECT_EQ(session.Take().size(), 1u);
}

void OtherCallback(const dmft::FailureInfo&) noexcept {}

TEST_F(FailureReportTest, ASecondDifferentCallbackEndsTheProcess) {
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dmft::InstallFailureCallback(OtherCallback), testing::KilledBySignal(SIGABRT), "");
}

// ---- vendor checks

int g_vendorLine = 0;
HRESULT VendorStep(HRESULT hr) {
    g_vendorLine = __LINE__ + 1;
    IR_RETURN_IF_FAILED(hr);
    return S_OK;
}

HRESULT VendorPointerStep(const void* pointer) {
    g_vendorLine = __LINE__ + 1;
    IR_RETURN_HR_IF_NULL(E_INVALIDARG, pointer);
    return S_OK;
}

TEST_F(FailureReportTest, VendorChecksWriteTheirMessages) {
    TraceSession session(TRACE_LEVEL_ERROR, 0x20);
    EXPECT_EQ(VendorStep(E_FAIL), E_FAIL);
    // Copied at once because the next vendor step overwrites g_vendorLine.
    const int failedLine = g_vendorLine;
    EXPECT_EQ(VendorStep(S_FALSE), S_OK);
    EXPECT_EQ(VendorPointerStep(nullptr), E_INVALIDARG);
    const int nullLine = g_vendorLine;
    EXPECT_EQ(VendorPointerStep(&failedLine), S_OK);
    EXPECT_EQ(IR_LOG_IF_FAILED(E_NOTIMPL), E_NOTIMPL);
    // Refers to the IR_LOG_IF_FAILED line directly above, so nothing may be inserted between them.
    const int logLine = __LINE__ - 1;
    const std::vector<hvx::TraceRecord> records = session.Take();
    // Five checks ran but only three failed; S_FALSE and the non-null pointer leave no record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "<IR> trace_test.cpp " + std::to_string(failedLine) +
                                   ": failed error hr = 0x80004005");
    EXPECT_EQ(records[1].text, "<IR> trace_test.cpp " + std::to_string(nullLine) +
                                   ": nullptr error hr = 0x80070057");
    EXPECT_EQ(records[2].text,
              "<IR> trace_test.cpp " + std::to_string(logLine) + ": failed error hr = 0x80004001");
    for (const hvx::TraceRecord& record : records) {
        EXPECT_EQ(record.level, TRACE_LEVEL_ERROR);
        EXPECT_EQ(record.flags, 0x20u);
    }
}

}  // namespace
