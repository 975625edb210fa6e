#include "record_format.h"

#include <string_view>

namespace hvxtrace {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysTo1970 = 134'774;

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, hvx::trace_line::Time* t) {
    days += 719'468;  // from 0000-03-01
    const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const int64_t day_of_era = days - era * 146'097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    t->year = static_cast<unsigned>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
    t->month = static_cast<unsigned>(month);
    t->day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
}

}  // namespace

hvx::trace_line::Time TimeFromFileTime(int64_t ticks) {
    if (ticks < 0) {
        ticks = 0;
    }
    hvx::trace_line::Time t;
    const int64_t seconds = ticks / kTicksPerSecond;
    t.microsecond = static_cast<unsigned>((ticks % kTicksPerSecond) / 10);
    const int64_t second_of_day = seconds % kSecondsPerDay;
    t.hour = static_cast<unsigned>(second_of_day / 3600);
    t.minute = static_cast<unsigned>(second_of_day / 60 % 60);
    t.second = static_cast<unsigned>(second_of_day % 60);
    CivilFromDays(seconds / kSecondsPerDay - kDaysTo1970, &t);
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
    const std::string_view payload =
        record.UserData == nullptr
            ? std::string_view()
            : std::string_view(static_cast<const char*>(record.UserData), record.UserDataLength);
    return hvx::trace_line::FormatLine(
        TimeFromFileTime(header.TimeStamp.QuadPart), header.ProcessId, header.ThreadId,
        hvx::trace_line::DecodeMessageNumber(header.EventDescriptor.Id), payload);
}

}  // namespace hvxtrace
