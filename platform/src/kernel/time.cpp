// Thread and process ids, sleeping and the clocks.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "hvx/kernel.h"
#include "kernel/futex.h"
#include "kernel/names.h"

namespace hvx::internal {

namespace {

// A forked child runs on a new thread id: forget the parent's.
void ForgetThreadIdInChild() {
    t_locks.thread_id = kUnknownThreadId;
}

// The variable exists so that its initialiser registers the handler during static initialisation.
// Only the child handler is given, as the parent's id does not change.
[[maybe_unused]] const int g_atfork_registered =
    pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

// Seconds from 1601-01-01 (the file-time epoch) to 1970-01-01 (the Unix epoch).
constexpr uint64_t kFileTimeEpochOffsetSeconds = 11644473600ull;
// File times and the performance counter both count in units of 100 ns.
constexpr uint64_t kHundredNanosecondsPerSecond = 10000000ull;

timespec Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts;
}

// Rounds down: 5 s and 1999999 ns give 5001.
uint64_t Milliseconds(const timespec& ts) {
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void ToSystemTime(const struct tm& fields, long nanoseconds, LPSYSTEMTIME out) {
    // struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
    // months from 1. Both number weekdays from Sunday as 0.
    out->wYear = static_cast<WORD>(fields.tm_year + 1900);
    out->wMonth = static_cast<WORD>(fields.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(fields.tm_wday);
    out->wDay = static_cast<WORD>(fields.tm_mday);
    out->wHour = static_cast<WORD>(fields.tm_hour);
    out->wMinute = static_cast<WORD>(fields.tm_min);
    out->wSecond = static_cast<WORD>(fields.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

}  // namespace

// Asks the kernel and refills the per-thread cache that the fork handler resets.
DWORD FetchThreadId() noexcept {
    t_locks.thread_id = static_cast<DWORD>(syscall(SYS_gettid));
    return t_locks.thread_id;
}

}  // namespace hvx::internal

using namespace hvx::internal;

DWORD GetCurrentThreadId() {
    return CurrentThreadId();
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

HANDLE GetCurrentProcess() {
    // A constant pseudo-handle, not an opened one; TerminateProcess accepts this value alone.
    return INVALID_HANDLE_VALUE;
}

void Sleep(DWORD milliseconds) {
    // Comes before every branch, as the INFINITE one does not return.
    hvx::internal::FlushHeldWake();
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // pause returns after a signal handler has run, so it is called again.
        for (;;) {
            pause();
        }
    }
    // An absolute deadline lets an interrupted sleep resume without growing longer.
    timespec until = Now(CLOCK_MONOTONIC);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += long(milliseconds % 1000) * 1000000;
    // clock_nanosleep rejects tv_nsec of a full second or more. 900 ms plus 250 ms becomes one
    // more second and 150 ms; both parts are under a second, so one carry is enough.
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    // The error is the return value here, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days.
DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

ULONGLONG GetTickCount64() {
    // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC leaves out.
    return Milliseconds(Now(CLOCK_BOOTTIME));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    const timespec ts = Now(CLOCK_MONOTONIC);
    // Must stay in the unit QueryPerformanceFrequency reports: 2 s and 350 ns give 20000003.
    count->QuadPart =
        LONGLONG(ts.tv_sec) * LONGLONG(kHundredNanosecondsPerSecond) + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = LONGLONG(kHundredNanosecondsPerSecond);
    return TRUE;
}

void GetSystemTime(LPSYSTEMTIME time) {
    const timespec ts = Now(CLOCK_REALTIME);
    struct tm fields;
    gmtime_r(&ts.tv_sec, &fields);
    ToSystemTime(fields, ts.tv_nsec, time);
}

void GetLocalTime(LPSYSTEMTIME time) {
    const timespec ts = Now(CLOCK_REALTIME);
    struct tm fields;
    localtime_r(&ts.tv_sec, &fields);
    ToSystemTime(fields, ts.tv_nsec, time);
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
    const timespec ts = Now(CLOCK_REALTIME);
    // The Unix epoch itself gives 116444736000000000 ticks, too large for 32 bits, hence the two
    // halves below.
    const uint64_t ticks =
        (uint64_t(ts.tv_sec) + kFileTimeEpochOffsetSeconds) * kHundredNanosecondsPerSecond +
        uint64_t(ts.tv_nsec) / 100;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
