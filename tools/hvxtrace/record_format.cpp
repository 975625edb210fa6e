/*
 * Turns one trace record into one line of text. A record that fails the module test yields
 * nothing, which lets a caller count it as foreign; otherwise its time stamp, ids, decoded message
 * number and payload go to the shared line formatter. No state is kept between records.
 */
#include "record_format.h"

#include <string_view>

namespace hvxtrace {
namespace {

// Ticks are 100 ns, so a remainder of 2,345,678 by this divisor gives 234,567 microseconds, the
// last digit dropped.
constexpr int64_t kTicksPerSecond = 10'000'000;

}  // namespace

hvx::trace_line::Time TimeFromFileTime(int64_t ticks) {
    // A negative count would set the top bit, which FileTimeToSystemTime rejects, and make the
    // remainder below negative; it becomes the start of 1601 instead.
    if (ticks < 0) {
        ticks = 0;
    }
    const auto unsigned_ticks = static_cast<uint64_t>(ticks);
    const FILETIME file_time = {static_cast<DWORD>(unsigned_ticks),
                                static_cast<DWORD>(unsigned_ticks >> 32)};
    SYSTEMTIME civil = {};
    (void)FileTimeToSystemTime(&file_time, &civil);  // any time below 2^63 ticks converts
    hvx::trace_line::Time t;
    t.year = civil.wYear;
    t.month = civil.wMonth;
    t.day = civil.wDay;
    t.hour = civil.wHour;
    t.minute = civil.wMinute;
    t.second = civil.wSecond;
    // SYSTEMTIME stops at milliseconds; the line shows microseconds.
    t.microsecond = static_cast<unsigned>((ticks % kTicksPerSecond) / 10);
    return t;
}

bool IsModuleRecord(const EVENT_RECORD& record) {
    const EVENT_HEADER& header = record.EventHeader;
    return (header.Flags & EVENT_HEADER_FLAG_TRACE_MESSAGE) != 0 &&
           IsEqualGUID(header.ProviderId, kModuleMessageGuid) &&
           hvx::trace_line::DecodeMessageNumber(header.EventDescriptor.Id).valid;
}

std::optional<std::string> FormatRecord(const EVENT_RECORD& record) {
    if (!IsModuleRecord(record)) {
        return std::nullopt;
    }
    const EVENT_HEADER& header = record.EventHeader;
    // The view borrows the record's buffer and is bounded by UserDataLength, so the payload needs
    // no terminating NUL.
    const std::string_view payload =
        record.UserData == nullptr
            ? std::string_view()
            : std::string_view(static_cast<const char*>(record.UserData), record.UserDataLength);
    return hvx::trace_line::FormatLine(
        TimeFromFileTime(header.TimeStamp.QuadPart), header.ProcessId, header.ThreadId,
        hvx::trace_line::DecodeMessageNumber(header.EventDescriptor.Id), payload);
}

}  // namespace hvxtrace
