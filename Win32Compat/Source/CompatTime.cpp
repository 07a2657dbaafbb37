// CompatTime.cpp : system and local time, FILETIME and SYSTEMTIME and the clock seam
// the tests drive.
#include "CompatInternal.h"

#include <mmsystem.h>

#include <atomic>
#include <ctime>

using namespace kelcompat;

namespace {

// ---------------------------------------------------------------------------
// Time helpers
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;
constexpr ULONGLONG kTicksPerMs = 10000ULL;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;

// Null means the real clock. It is atomic because one thread may set it while others are reading
// the time.
std::atomic<kelcompat_clock_fn> g_clock{nullptr};

ULONGLONG fromFileTime(const FILETIME* ft)
{
    // The high half is widened before the shift; a 32-bit value shifted by 32 would be undefined.
    return (static_cast<ULONGLONG>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

}  // namespace

namespace kelcompat {

void toFileTime(ULONGLONG ticks, FILETIME* ft)
{
    ft->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

ULONGLONG ticksFromTimespec(const timespec& ts)
{
    // The epoch shift is added in seconds, before scaling. 1970-01-01 with 250 ns gives
    // 116444736000000000 + 2 ticks: the part below 100 ns is dropped.
    return static_cast<ULONGLONG>(ts.tv_sec + kEpochDifferenceSeconds) * kTicksPerSecond +
           static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

}  // namespace kelcompat

namespace {

ULONGLONG nowTicks()
{
    // A set clock returns FILETIME ticks directly. The current time is read through here
    // throughout this file, so a set clock also moves local time, the zone offset and the absolute
    // due times of SetWaitableTimer; the waits themselves run on CLOCK_MONOTONIC.
    if (kelcompat_clock_fn clock = g_clock.load())
        return clock();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ticksFromTimespec(ts);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so that a leap day falls at the end: January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31,
    // May gives 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01 era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days so that the last day of a cycle stays in its own
    // year: doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Again March is 0, so 10 and 11 are January and February, which move on to the next calendar
    // year below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the table unchecked.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifferenceDays = 134774;

void ticksToSystemTime(ULONGLONG ticks, SYSTEMTIME* st)
{
    // Ticks below a millisecond are dropped, so a round trip through SYSTEMTIME can lose up to
    // 9999 ticks.
    const ULONGLONG totalMs = ticks / kTicksPerMs;
    const ULONGLONG totalSeconds = totalMs / 1000;
    const int64_t days1601 = static_cast<int64_t>(totalSeconds / 86400);
    const unsigned secOfDay = static_cast<unsigned>(totalSeconds % 86400);
    int64_t y;
    unsigned m, d;
    // civilFromDays counts from 1970, so tick 0 goes in as day -134774 and comes out as
    // 1601-01-01.
    civilFromDays(days1601 - kEpochDifferenceDays, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // 1601-01-01 was a Monday.
    st->wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);
    st->wHour = static_cast<WORD>(secOfDay / 3600);
    st->wMinute = static_cast<WORD>(secOfDay / 60 % 60);
    st->wSecond = static_cast<WORD>(secOfDay % 60);
    st->wMilliseconds = static_cast<WORD>(totalMs % 1000);
}

// The zone's current offset from UTC in seconds (east positive), per TZ.
long currentUtcOffsetSeconds()
{
    // Picks up a change of TZ made while running, which localtime_r alone need not notice.
    tzset();
    time_t now = static_cast<time_t>(nowTicks() / kTicksPerSecond - kEpochDifferenceSeconds);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    // Includes daylight saving time if it is in force now.
    return local.tm_gmtoff;
}

}  // namespace

extern "C" {

// ---- Times ----
void kelcompat_set_clock(kelcompat_clock_fn clock) { g_clock.store(clock); }

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) { toFileTime(nowTicks(), ft); }

void WINAPI GetSystemTime(LPSYSTEMTIME st) { ticksToSystemTime(nowTicks(), st); }

void WINAPI GetLocalTime(LPSYSTEMTIME st)
{
    tzset();
    // Read once, so that the seconds and the milliseconds come from the same moment.
    const ULONGLONG ticks = nowTicks();
    const time_t seconds = static_cast<time_t>(ticks / kTicksPerSecond) - static_cast<time_t>(kEpochDifferenceSeconds);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
    {
        // If the zone conversion fails, the caller gets UTC rather than an unfilled structure.
        ticksToSystemTime(ticks, st);
        return;
    }
    st->wYear = static_cast<WORD>(local.tm_year + 1900);
    st->wMonth = static_cast<WORD>(local.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    st->wDay = static_cast<WORD>(local.tm_mday);
    st->wHour = static_cast<WORD>(local.tm_hour);
    st->wMinute = static_cast<WORD>(local.tm_min);
    // tm_sec can be 60 in a leap second, a value SystemTimeToFileTime would refuse.
    st->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    st->wMilliseconds = static_cast<WORD>(ticks / kTicksPerMs % 1000);
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft)
{
    // The order matters: the month is checked before daysInMonth uses it as an index. On failure
    // ft is left untouched.
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > daysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The day of the week is ignored, as on Windows.
    const int64_t days = daysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochDifferenceDays;
    const ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400ULL + st->wHour * 3600ULL + st->wMinute * 60ULL +
                              st->wSecond;
    toFileTime(seconds * kTicksPerSecond + st->wMilliseconds * kTicksPerMs, ft);
    return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st)
{
    // Values with the top bit set, negative as a signed 64-bit number, are refused.
    if (ft == nullptr || st == nullptr || (ft->dwHighDateTime & 0x80000000u) != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ticksToSystemTime(fromFileTime(ft), st);
    return TRUE;
}

// Both directions apply the zone's offset of now, not of the given date, as Windows does.
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local)
{
    if (ft == nullptr || local == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t offset = static_cast<int64_t>(currentUtcOffsetSeconds()) * static_cast<int64_t>(kTicksPerSecond);
    // Added as signed numbers, so that zones west of UTC move the time back. One hour east is 3600
    // s, or 36000000000 ticks.
    toFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(fromFileTime(ft)) + offset), local);
    return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft)
{
    if (ft == nullptr || local == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Undoes FileTimeToLocalFileTime only while the offset stays the same; a daylight saving
    // change between the two calls leaves a difference.
    const int64_t offset = static_cast<int64_t>(currentUtcOffsetSeconds()) * static_cast<int64_t>(kTicksPerSecond);
    toFileTime(static_cast<ULONGLONG>(static_cast<int64_t>(fromFileTime(local)) - offset), ft);
    return TRUE;
}

LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    const ULONGLONG x = fromFileTime(a);
    const ULONGLONG y = fromFileTime(b);
    // Compared rather than subtracted, as a 64-bit difference would not fit a LONG.
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // extern "C"

// ---- Timer resolution: waits here are exact already ----
extern "C" MMRESULT WINAPI timeBeginPeriod(UINT period) { return period >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }
// No state is kept, so calls need not be paired with timeBeginPeriod; only a period of 0 is
// refused.
extern "C" MMRESULT WINAPI timeEndPeriod(UINT period) { return period >= 1 ? TIMERR_NOERROR : TIMERR_NOCANDO; }
