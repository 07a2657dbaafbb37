// SYSTEMTIME / FILETIME conversions.  The calendar cases are portable (the
// Windows build runs them against Wine); the time zone cases are native only,
// since they switch zones with setenv("TZ") and drive the clock seam.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG ticksOf(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// The inverse of ticksOf: 0x100000000 splits into a high half of 1 and a low half of 0.
FILETIME fileTimeOf(ULONGLONG ticks)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// Builds a SYSTEMTIME without checking any field, so the rejection test can use it for impossible
// dates as well. The day of the week stays 0 whatever the date is.
SYSTEMTIME makeTime(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    SYSTEMTIME st = {};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// A FILETIME tick is 100 nanoseconds, so an hour has 3600 * 10,000,000 ticks.
constexpr ULONGLONG kTicksPerHour = 36000000000ULL;

// The weekday is kept apart from st because makeTime leaves it at 0; it is only expected in the
// result of the conversion back.
struct KnownTime
{
    SYSTEMTIME st;
    ULONGLONG ticks;
    WORD dayOfWeek;
};

TEST(CompatTime, KnownDatesBothWays)
{
    // Ticks count from the start of 1601, hence 0 in the first row. The second row is 134774 days
    // of 864,000,000,000 ticks each. In the third, the 500 milliseconds appear as the final
    // 5,000,000 ticks. Weekdays run from 0 for Sunday, so 1 January 1970, a Thursday, is 4.
    const KnownTime cases[] = {
        {makeTime(1601, 1, 1), 0ULL, 1},
        {makeTime(1970, 1, 1), 116444736000000000ULL, 4},
        {makeTime(2000, 2, 29, 12, 0, 0, 500), 125962992005000000ULL, 2},
        {makeTime(2024, 7, 1, 10, 0, 0, 250), 133643016002500000ULL, 1},
        {makeTime(2021, 6, 15, 12, 34, 56, 789), 132682340967890000ULL, 2},
    };
    for (const KnownTime& c : cases)
    {
        SCOPED_TRACE(c.ticks);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(ticksOf(ft), c.ticks);

        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
    }
}

TEST(CompatTime, SystemTimeToFileTimeRejectsOutOfRangeFields)
{
    struct Case
    {
        const char* what;
        SYSTEMTIME st;
        // Windows refuses 29 February of a common year; Wine (which runs the
        // Windows build's tests) lets it through, so that build skips those.
        bool wineAccepts;
    };
    // Each row breaks one rule and is otherwise valid, so a rejection points at that rule. 1900 is
    // a common year because a century year is a leap year only when divisible by 400. The last row
    // is a real date, but it lies one day before the first that a FILETIME can hold.
    const Case bad[] = {
        {"month 0", makeTime(2024, 0, 1), false},
        {"month 13", makeTime(2024, 13, 1), false},
        {"day 0", makeTime(2024, 1, 0), false},
        {"Jan 32", makeTime(2024, 1, 32), false},
        {"Apr 31", makeTime(2024, 4, 31), false},
        {"Feb 29 of a common year", makeTime(2023, 2, 29), true},
        {"Feb 29 1900", makeTime(1900, 2, 29), true},
        {"Feb 30 of a leap year", makeTime(2024, 2, 30), false},
        {"hour 24", makeTime(2024, 1, 1, 24), false},
        {"minute 60", makeTime(2024, 1, 1, 0, 60), false},
        {"second 60", makeTime(2024, 1, 1, 0, 0, 60), false},
        {"ms 1000", makeTime(2024, 1, 1, 0, 0, 0, 1000), false},
        {"year 1600", makeTime(1600, 12, 31), false},
    };
    for (const Case& c : bad)
    {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.wineAccepts)
            continue;
#endif
        FILETIME ft = fileTimeOf(12345);
        // Cleared for every row, so an error left by the previous one can't satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The day of the week is not checked.
    SYSTEMTIME st = makeTime(2000, 2, 29);
    // 29 February 2000 was a Tuesday, which is 2; the 6 is wrong on purpose and must not cause a
    // failure.
    st.wDayOfWeek = 6;
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
}

TEST(CompatTime, FileTimeToSystemTimeRejectsNegativeValues)
{
    // Only the top bit is set, which makes the value negative when it is read as a signed 64-bit
    // number.
    const FILETIME ft = fileTimeOf(0x8000000000000000ULL);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
}

TEST(CompatTime, CompareFileTimeOrders)
{
    // The low half of b is 0 and smaller than the 100 in a, while its high half is larger. A
    // comparison that looked at the low halves first would order them the wrong way round.
    const FILETIME a = fileTimeOf(100), b = fileTimeOf(0x100000000ULL), c = fileTimeOf(100);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &c), 0);
}

TEST(CompatTime, SystemClockReadingsAgree)
{
    // The SYSTEMTIME is read first and holds whole milliseconds only, so the later FILETIME
    // reading can't be smaller unless the clock is set back in between. The upper limit of 60
    // seconds leaves room for a slow machine.
    SYSTEMTIME st;
    GetSystemTime(&st);
    FILETIME fromSystem, now;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fromSystem));
    GetSystemTimeAsFileTime(&now);
    EXPECT_GE(ticksOf(now), ticksOf(fromSystem));
    EXPECT_LT(ticksOf(now) - ticksOf(fromSystem), 60 * 10000000ULL);
    EXPECT_GE(st.wYear, 2020);
}

#ifndef _WIN32
// ---- Time zones, with the clock held still ----

ULONGLONG g_fakeNow = 0;
// Installed as the clock by the fixture. It returns UTC as FILETIME ticks, the unit in which now()
// stores it, and stands still until now() is called again.
ULONGLONG fakeClock() { return g_fakeNow; }

// The TZ variable and the installed clock belong to the whole process, so this fixture saves the
// zone and puts both back after each test. A test picks its zone with zone() and its moment with
// now() before it reads any time.
class CompatZone : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The text is copied into savedTz_ below, because the pointer from getenv may no longer be
        // valid once setenv changes the variable.
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_)
            savedTz_ = tz;
        kelcompat_set_clock(fakeClock);
    }
    void TearDown() override
    {
        kelcompat_set_clock(nullptr);
        // An unset TZ and an empty one mean different things to the C library, so the flag decides
        // between restoring the old text and removing the variable.
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        // Makes the C library read the changed variable; setting it alone need not affect
        // conversions that follow.
        tzset();
    }
    static void now(const SYSTEMTIME& utc)
    {
        FILETIME ft;
        // ASSERT_TRUE is possible here because the function returns void. On failure it leaves the
        // function early and g_fakeNow keeps its old value.
        ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
        g_fakeNow = ticksOf(ft);
    }
    static LONGLONG localMinusUtc(const SYSTEMTIME& utc)
    {
        FILETIME ft, local;
        EXPECT_TRUE(SystemTimeToFileTime(&utc, &ft));
        EXPECT_TRUE(FileTimeToLocalFileTime(&ft, &local));
        FILETIME back;
        EXPECT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(ticksOf(back), ticksOf(ft)) << "the two conversions are inverse";
        // The unsigned difference wraps for a zone behind UTC, and the cast turns it into the
        // negative offset. For a zone two hours ahead the result is 72,000,000,000 ticks.
        return static_cast<LONGLONG>(ticksOf(local) - ticksOf(ft));
    }

    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(CompatZone, UtcHasNoOffset)
{
    zone("UTC");
    // The fixed moment is a Monday, which gives the weekday 1 expected below, and its 250
    // milliseconds must come through GetLocalTime unchanged.
    now(makeTime(2024, 7, 1, 10, 0, 0, 250));
    EXPECT_EQ(localMinusUtc(makeTime(2024, 1, 15, 10)), 0);

    SYSTEMTIME local, utc;
    GetLocalTime(&local);
    GetSystemTime(&utc);
    EXPECT_EQ(local.wHour, 10);
    EXPECT_EQ(utc.wHour, 10);
    EXPECT_EQ(local.wMilliseconds, 250);
    EXPECT_EQ(local.wDayOfWeek, 1);
}

// The conversions apply the offset in force at the current moment, not the one that belonged to
// the date being converted. Each date is therefore converted twice, with the clock set first to
// winter and then to summer, and the result must follow the clock.
TEST_F(CompatZone, HelsinkiUsesTheCurrentOffsetForEveryDate)
{
    zone("Europe/Helsinki");
    const SYSTEMTIME winter = makeTime(2024, 1, 15, 10);
    const SYSTEMTIME summer = makeTime(2024, 7, 1, 10);

    // In winter (EET, +2) both dates shift by two hours, as on Windows.
    now(winter);
    EXPECT_EQ(localMinusUtc(winter), 2 * static_cast<LONGLONG>(kTicksPerHour));
    EXPECT_EQ(localMinusUtc(summer), 2 * static_cast<LONGLONG>(kTicksPerHour));

    // In summer (EEST, +3) both shift by three.
    now(summer);
    EXPECT_EQ(localMinusUtc(winter), 3 * static_cast<LONGLONG>(kTicksPerHour));
    EXPECT_EQ(localMinusUtc(summer), 3 * static_cast<LONGLONG>(kTicksPerHour));
}

TEST_F(CompatZone, HelsinkiLocalTimeAcrossMidnight)
{
    zone("Europe/Helsinki");
    // 22:30:15.125 UTC on Sunday 2024-06-30 is 01:30:15.125 on Monday, local.
    now(makeTime(2024, 6, 30, 22, 30, 15, 125));
    SYSTEMTIME local;
    // Summer time adds three hours: 22:30 becomes 25:30, which is 01:30 on the next day. The carry
    // has to reach the day, the month and the weekday, and all of them are checked.
    GetLocalTime(&local);
    EXPECT_EQ(local.wYear, 2024);
    EXPECT_EQ(local.wMonth, 7);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wDayOfWeek, 1);
    EXPECT_EQ(local.wHour, 1);
    EXPECT_EQ(local.wMinute, 30);
    EXPECT_EQ(local.wSecond, 15);
    EXPECT_EQ(local.wMilliseconds, 125);

    SYSTEMTIME utc;
    // Read at the same held moment, the UTC reading must ignore the zone and stay on Sunday the
    // 30th, with weekday 0.
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wDay, 30);
    EXPECT_EQ(utc.wDayOfWeek, 0);
    EXPECT_EQ(utc.wHour, 22);
}
#endif

}  // namespace
