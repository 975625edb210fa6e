// hvxtrace's decoding of one record, on EVENT_RECORDs laid out as the trace consumer hands
// over the module's TraceMessage records: the TraceMessage flag in the header, the message
// GUID as the provider, the MessageNumber as the event id, the process and thread of the
// record's system information, its time stamp as a FILETIME, and the payload (the text
// argument's bytes) as the user data. Wine's consumer answers no file or session, so the
// records are made here.
#include <gtest/gtest.h>

#include <windows.h>

#include <evntcons.h>
#include <evntrace.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diag/dmfttrace.h"
#include "record_format.h"

namespace {

// 2024-05-06T07:08:09.123456Z.
constexpr int64_t kStamp = 133594528891234560;
// Goes with kStamp above and with the process and thread ids that Record's constructor sets, so a
// change to one needs the others changed too. The ticks' last digit is zero, so six decimals show
// the stamp in full. The final space parts the thread from the level that starts each expected
// text.
constexpr char kLinePrefix[] = "2024-05-06T07:08:09.123456Z 4242 4243 ";

// The documented MessageNumber: level in bits 0-3, the flag's bit number plus one in bits
// 4-9, bit 10 for wide text.
constexpr USHORT Number(unsigned level, unsigned flagBit, bool wide) {
    // For example, Number(2, 6, true) is 0x002 | 0x060 | 0x400 = 0x462, the literal number among
    // the line cases. Flag number 6 means bit 5, hence 0x00000020, and 0 means no flag at all.
    // Nothing is masked here: a level above 15 would run into the flag's bits.
    return static_cast<USHORT>(level | (flagBit << 4) | (wide ? 0x400u : 0u));
}

// The text's UTF-16 code units as raw bytes, without a terminator, so L"w" gives two bytes. As the
// result is a byte string, a case can append a single byte to end the payload in the middle of a
// code unit.
std::string Utf16(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// A buffer of `size` zero bytes that starts with `text`, as the module's message buffers.
std::string ZeroFilled(std::string text, size_t size) {
    // The size counts bytes for wide text too: 1024 bytes hold 512 code units. A text longer than
    // `size` would be cut, so callers pick a size above their text's length.
    text.resize(size, '\0');
    return text;
}

// The record points into its own `payload`, so a Record has to stay in place and outlive each use
// of `record`. The UserData of a copy would still point to the first object's bytes.
struct Record {
    EVENT_RECORD record = {};
    std::string payload;

    // The defaults make a record that the decoder accepts. The rejection cases override the
    // provider, the flags or the number.
    Record(USHORT number, std::string data, GUID provider = hvxtrace::kModuleMessageGuid,
           USHORT flags = EVENT_HEADER_FLAG_TRACE_MESSAGE | EVENT_HEADER_FLAG_64_BIT_HEADER)
        : payload(std::move(data)) {
        record.EventHeader.Size = sizeof(EVENT_HEADER);
        record.EventHeader.Flags = flags;
        record.EventHeader.ProcessId = 4242;
        record.EventHeader.ThreadId = 4243;
        record.EventHeader.TimeStamp.QuadPart = kStamp;
        record.EventHeader.ProviderId = provider;
        record.EventHeader.EventDescriptor.Id = number;
        // The length field has 16 bits, so a payload must stay below 65536 bytes. The longest one
        // here is 5000 wide characters, or 10000 bytes.
        record.UserDataLength = static_cast<USHORT>(payload.size());
        // Taken from the member only after the move, because moving a short string can change
        // where its bytes lie. An empty payload becomes a null pointer with length 0, so the
        // "empty" cases also check that the decoder copes with null user data.
        record.UserData = payload.empty() ? nullptr : payload.data();
    }
};

struct LineCase {
    const char* name;
    USHORT number;
    std::string payload;
    std::string expected;  // after the time, process and thread
};

std::vector<LineCase> LineCases() {
    const std::string eightThousand(8000, 'a');
    std::vector<LineCase> cases = {
        // Each level, as the Linux trace names it.
        {"level none", Number(0, 6, false), "any level", "NONE 0x00000020 any level"},
        {"level critical", Number(1, 6, false), "critical", "CRITICAL 0x00000020 critical"},
        {"level error", Number(2, 6, false), "error", "ERROR 0x00000020 error"},
        {"level warning", Number(3, 6, false), "warning", "WARNING 0x00000020 warning"},
        {"level information", Number(4, 6, false), "info", "INFO 0x00000020 info"},
        {"level verbose", Number(5, 6, false), "verbose", "VERBOSE 0x00000020 verbose"},
        {"level beyond verbose", Number(15, 6, false), "odd", "LEVEL15 0x00000020 odd"},
        // Each flag of the module, none, and the highest bit.
        {"flag information", Number(4, 1, false), "x", "INFO 0x00000001 x"},
        {"flag results", Number(2, 3, false), "x", "ERROR 0x00000004 x"},
        {"flag functions", Number(4, 5, false), "x", "INFO 0x00000010 x"},
        {"flag errors", Number(2, 6, false), "x", "ERROR 0x00000020 x"},
        {"flag kernel streaming", Number(4, 7, false), "x", "INFO 0x00000040 x"},
        {"no flag", Number(4, 0, false), "x", "INFO 0x00000000 x"},
        {"flag bit 31", Number(4, 32, false), "x", "INFO 0x80000000 x"},
        {"literal number: error, 0x20, wide", 0x0462, Utf16(L"w"), "ERROR 0x00000020 w"},
        // Narrow texts: a zero-filled message buffer, a final line end or none, empty.
        {"narrow in a message buffer", Number(2, 6, false),
         ZeroFilled("<IR> QvDMFTIL.cpp 812: failed error hr = 0x80070057\n", 1024),
         "ERROR 0x00000020 <IR> QvDMFTIL.cpp 812: failed error hr = 0x80070057"},
        {"narrow without final line end", Number(4, 1, false), "Width:640",
         "INFO 0x00000001 Width:640"},
        {"narrow, line ends dropped", Number(4, 1, false), "done\r\n\n", "INFO 0x00000001 done"},
        {"narrow, empty", Number(4, 1, false), "", "INFO 0x00000001 "},
        {"narrow, only NULs", Number(4, 1, false), std::string(16, '\0'), "INFO 0x00000001 "},
        {"narrow, control characters become spaces", Number(4, 1, false),
         "a\tb\x01"
         "c\r\nd\x7F"
         "e\n",
         "INFO 0x00000001 a\tb c  d e"},
        {"narrow UTF-8 passes through", Number(4, 1, false),
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "INFO 0x00000001 Gr\xC3\xBC\xC3\x9F"
         "e"},
        // Wide texts, as UTF-8.
        {"wide in a message buffer", Number(4, 1, true),
         ZeroFilled(Utf16(L"dev_path=\\\\?\\usb#vid_046d&pid_0825\n"), 1024),
         "INFO 0x00000001 dev_path=\\\\?\\usb#vid_046d&pid_0825"},
        {"wide non-ASCII", Number(4, 1, true), Utf16(L"Kamera \u00FC \u20AC \U0001F600 \u0416"),
         "INFO 0x00000001 Kamera \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\x96"},
        {"wide without final line end", Number(2, 6, true), Utf16(L"no end"),
         "ERROR 0x00000020 no end"},
        {"wide, empty", Number(2, 6, true), "", "ERROR 0x00000020 "},
        {"wide, control characters become spaces", Number(2, 6, true),
         Utf16(L"a\x01"
               L"b\tc\r\n"),
         "ERROR 0x00000020 a b\tc"},
        {"wide, unpaired low surrogate", Number(4, 1, true),
         Utf16(std::wstring(L"a") + wchar_t(0xDC00) + L"b"),
         "INFO 0x00000001 a\xEF\xBF\xBD"
         "b"},
        {"wide, cut inside a surrogate pair", Number(4, 1, true),
         Utf16(std::wstring(L"a") + wchar_t(0xD83D)), "INFO 0x00000001 a\xEF\xBF\xBD"},
        {"wide, cut inside a code unit", Number(4, 1, true), Utf16(L"ab") + "c",
         "INFO 0x00000001 ab"},
        // Oversized payloads: cut at 8000 bytes, never inside a character.
        {"narrow beyond 8000 bytes", Number(4, 1, false), std::string(9000, 'a'),
         "INFO 0x00000001 " + eightThousand},
        {"narrow cut before a split character", Number(4, 1, false),
         std::string(7999, 'a') + "\xC3\xBC" + "tail", "INFO 0x00000001 " + std::string(7999, 'a')},
        {"wide beyond 8000 bytes", Number(4, 1, true), Utf16(std::wstring(5000, L'\u00E9')),
         "INFO 0x00000001 " +
             [] {
                 // The input's 10000 bytes are 5000 code units. Each becomes two bytes of UTF-8,
                 // so exactly 4000 characters fill the 8000 bytes.
                 std::string s;
                 for (int i = 0; i < 4000; ++i) {
                     s += "\xC3\xA9";
                 }
                 return s;
             }()},
        {"wide cut before a character that does not fit", Number(4, 1, true),
         Utf16(std::wstring(3000, L'\u20AC')),
         "INFO 0x00000001 " +
             [] {
                 // This input has only 6000 bytes but would grow to 9000 as UTF-8, which shows
                 // that the limit applies to the converted text. 2666 characters of three bytes
                 // make 7998, and one more would reach 8001.
                 std::string s;
                 for (int i = 0; i < 2666; ++i) {
                     s += "\xE2\x82\xAC";
                 }
                 return s;
             }()},
    };
    return cases;
}

// A failed ASSERT ends the whole test, so later cases do not run; the scoped trace names the case
// that stopped it. The has_value check has to come before the optional is dereferenced.
TEST(TraceDecoder, RecordsBecomeTheLinuxTraceLines) {
    for (const LineCase& c : LineCases()) {
        SCOPED_TRACE(c.name);
        Record r(c.number, c.payload);
        ASSERT_TRUE(hvxtrace::IsModuleRecord(r.record));
        const auto line = hvxtrace::FormatRecord(r.record);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, kLinePrefix + c.expected);
    }
}

// Each case has one property that rules the record out. Both functions are checked, since
// FormatRecord has to refuse such a record itself and not rely on its caller having asked
// IsModuleRecord first.
TEST(TraceDecoder, OtherRecordsAreNotTheModules) {
    struct Case {
        const char* name;
        GUID provider;
        USHORT flags;
        USHORT number;
    };
    // Flag number 33 still fits bits 4-9 (33 << 4 is 0x210), but it would mean bit 32, which a
    // 32-bit flag mask does not have. Number 32, for bit 31, is the highest that the line cases
    // accept.
    const Case cases[] = {
        {"another provider's message GUID", hvxtrace::kModuleControlGuid,
         EVENT_HEADER_FLAG_TRACE_MESSAGE, Number(4, 1, false)},
        {"no message GUID", GUID{}, EVENT_HEADER_FLAG_TRACE_MESSAGE, Number(4, 1, false)},
        {"not a TraceMessage record", hvxtrace::kModuleMessageGuid, EVENT_HEADER_FLAG_64_BIT_HEADER,
         Number(4, 1, false)},
        {"reserved bit 11", hvxtrace::kModuleMessageGuid, EVENT_HEADER_FLAG_TRACE_MESSAGE,
         static_cast<USHORT>(Number(4, 1, false) | 0x0800)},
        {"reserved bit 15", hvxtrace::kModuleMessageGuid, EVENT_HEADER_FLAG_TRACE_MESSAGE,
         static_cast<USHORT>(Number(4, 1, false) | 0x8000)},
        {"flag number beyond 32", hvxtrace::kModuleMessageGuid, EVENT_HEADER_FLAG_TRACE_MESSAGE,
         Number(4, 33, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record r(c.number, "text", c.provider, c.flags);
        EXPECT_FALSE(hvxtrace::IsModuleRecord(r.record));
        EXPECT_FALSE(hvxtrace::FormatRecord(r.record).has_value());
    }
}

TEST(TraceDecoder, ProcessThreadAndTimeComeFromTheHeader) {
    Record r(Number(2, 3, false), "x");
    // The highest id has to print as unsigned, 4294967295 and not -1.
    r.record.EventHeader.ProcessId = 0xFFFFFFFF;
    r.record.EventHeader.ThreadId = 0;
    // One microsecond before 1 March 2024, on a leap day: rounding up anywhere would change every
    // field from the second to the month.
    r.record.EventHeader.TimeStamp.QuadPart = 133537247999999990;
    // With value_or, a refused record shows up as a text mismatch instead of an access to an empty
    // optional.
    EXPECT_EQ(hvxtrace::FormatRecord(r.record).value_or(""),
              "2024-02-29T23:59:59.999999Z 4294967295 0 ERROR 0x00000004 x");
}

// Runs the conversion and the formatting together, so a wrong text can come from either one.
std::string TimeText(int64_t ticks) {
    std::string out;
    hvx::trace_line::AppendTime(out, hvxtrace::TimeFromFileTime(ticks));
    return out;
}

TEST(TraceDecoder, FileTimesAsUtc) {
    // FILETIME counts steps of 100 ns from the start of 1601, so zero is the earliest time tried.
    // The second value is the distance to the Unix epoch. The last one follows 28 February 2100
    // directly, as 2100 is no leap year, and its final 10 ticks are one microsecond.
    EXPECT_EQ(TimeText(0), "1601-01-01T00:00:00.000000Z");
    EXPECT_EQ(TimeText(116444736000000000), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(TimeText(kStamp), "2024-05-06T07:08:09.123456Z");
    EXPECT_EQ(TimeText(157520160000000010), "2100-03-01T00:00:00.000001Z");
}

// Uses the system's own calendar as the reference for about 30,000 times. The step is not a whole
// number of hours, so minutes, seconds and fractions vary along with the dates.
TEST(TraceDecoder, FileTimesAgreeWithTheSystemsConversion) {
    // Every 37 hours and a bit from 1980 to 2110: month and year ends, leap days, 2100.
    for (int64_t ticks = 119600064000000000; ticks < 160000000000000000;
         ticks += 1'332'123'456'789LL) {
        FILETIME ft;
        // FILETIME holds the count as two 32-bit halves: the cast keeps the low one and the shift
        // below brings down the high one.
        ft.dwLowDateTime = static_cast<DWORD>(ticks);
        ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        const hvx::trace_line::Time t = hvxtrace::TimeFromFileTime(ticks);
        SCOPED_TRACE(TimeText(ticks));
        ASSERT_EQ(t.year, st.wYear);
        ASSERT_EQ(t.month, st.wMonth);
        ASSERT_EQ(t.day, st.wDay);
        ASSERT_EQ(t.hour, st.wHour);
        ASSERT_EQ(t.minute, st.wMinute);
        ASSERT_EQ(t.second, st.wSecond);
        // SYSTEMTIME stops at milliseconds, so the last three digits are dropped before comparing:
        // 123456 becomes 123. The fixed texts in the tests above cover those digits.
        ASSERT_EQ(t.microsecond / 1000, st.wMilliseconds);
    }
}

// The records above are built with hvxtrace's own GUID, so they would still pass if the module's
// differed. This comparison ties the two sets of constants together.
TEST(TraceDecoder, KnowsTheModulesGuids) {
    EXPECT_TRUE(IsEqualGUID(hvxtrace::kModuleControlGuid, dmft::kTraceControlGuid));
    EXPECT_TRUE(IsEqualGUID(hvxtrace::kModuleMessageGuid, dmft::kTraceMessageGuid));
}

// Wine's trace consumer is a stub, and Windows refuses a missing file: either way hvxtrace
// learns of it from OpenTraceW's handle and last error, which it reports.
TEST(TraceDecoder, OpenTraceRefusesAFileItCannotRead) {
    EVENT_TRACE_LOGFILEW logfile = {};
    // A named string, because LogFileName takes a pointer to writable characters, which must stay
    // valid during the call.
    std::wstring name = L"C:\\no such folder\\none.etl";
    logfile.LogFileName = name.data();
    // Selects the EVENT_RECORD form of the callback, the one set on the next line. Its body can be
    // empty because the test never calls ProcessTrace, so no record is delivered.
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = [](PEVENT_RECORD) {};
    const TRACEHANDLE handle = OpenTraceW(&logfile);
    EXPECT_EQ(handle, INVALID_PROCESSTRACE_HANDLE);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
