// Clocks and sleeping. Each reading is checked against the system clock read just before
// and just after it, so no check depends on how fast the machine is.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "hvx/kernel.h"

namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ull;

uint64_t FileTimeTicks(const FILETIME& ft) {
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// The precise wall clock, whole seconds (time() may lag it, reading a coarser clock).
time_t Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

bool SameFields(const SYSTEMTIME& st, const struct tm& tm) {
    return st.wYear == tm.tm_year + 1900 && st.wMonth == tm.tm_mon + 1 &&
           st.wDayOfWeek == tm.tm_wday && st.wDay == tm.tm_mday && st.wHour == tm.tm_hour &&
           st.wMinute == tm.tm_min && st.wSecond == tm.tm_sec;
}

TEST(TimeTest, PerformanceCounterRunsAtTenMegahertz) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);

    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_GE(after.QuadPart - before.QuadPart, 20 * 10000);  // Sleep never ends early
}

TEST(TimeTest, TickCountsAgreeAndAdvance) {
    const ULONGLONG before = GetTickCount64();
    const DWORD narrow = GetTickCount();
    const ULONGLONG after = GetTickCount64();
    // The low 32 bits of a reading between the two (modular, so a wrap passes too).
    EXPECT_LE(DWORD(narrow - DWORD(before)), DWORD(after - before));
    Sleep(20);
    EXPECT_GE(GetTickCount64() - after, 20u);
}

TEST(TimeTest, SystemTimeIsUtcSince1601) {
    const time_t before = Now();
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    const time_t after = Now();

    const uint64_t seconds = FileTimeTicks(ft) / 10000000 - kSecondsFrom1601To1970;
    EXPECT_GE(seconds, uint64_t(before));
    EXPECT_LE(seconds, uint64_t(after));

    struct tm tm_before;
    struct tm tm_after;
    gmtime_r(&before, &tm_before);
    gmtime_r(&after, &tm_after);
    EXPECT_TRUE(SameFields(st, tm_before) || SameFields(st, tm_after));
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(TimeTest, LocalTimeFollowsTheTimeZone) {
    const time_t before = Now();
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const time_t after = Now();
    struct tm tm_before;
    struct tm tm_after;
    localtime_r(&before, &tm_before);
    localtime_r(&after, &tm_after);
    EXPECT_TRUE(SameFields(st, tm_before) || SameFields(st, tm_after));
}

}  // namespace
