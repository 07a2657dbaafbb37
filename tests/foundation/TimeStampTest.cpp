// TimeStamp arithmetic and the day-number conversions.
#include <gtest/gtest.h>

#include "TimeStamp.h"

namespace {

struct Parts {
    int32_t dayNumber, hour, minute, second, frame;
};

void expectParts(const Parts& want, const TimeStamp& got)
{
    EXPECT_EQ(want.dayNumber, got.dayNumber());
    EXPECT_EQ(want.hour, got.hour());
    EXPECT_EQ(want.minute, got.minute());
    EXPECT_EQ(want.second, got.second());
    EXPECT_EQ(want.frame, got.frame());
}

TimeStamp onDay(int32_t dayNumber, int32_t h, int32_t m, int32_t s, int32_t f, int32_t fps = 30)
{
    TimeStamp t(h, m, s, f, fps);
    TimeStamp days(fps);
    days += TimeStamp(24 * dayNumber, 0, 0, 0, fps);
    t += days;
    return t;
}

} // namespace

TEST(TimeStamp, NormalizeCarriesBothWays)
{
    struct Case {
        int32_t h, m, s, f;
        Parts want;
    };
    const Case cases[] = {
        {0, 0, 0, 30, {0, 0, 0, 1, 0}},
        {0, 0, 0, -1, {-1, 23, 59, 59, 29}},
        {0, 0, 0, 29, {0, 0, 0, 0, 29}},
        {0, 0, 0, -30, {-1, 23, 59, 59, 0}},
        {0, 0, 0, -31, {-1, 23, 59, 58, 29}},
        {0, 0, 60, 0, {0, 0, 1, 0, 0}},
        {0, 0, -61, 0, {-1, 23, 58, 59, 0}},
        {0, 59, 59, 30, {0, 1, 0, 0, 0}},
        {23, 59, 59, 30, {1, 0, 0, 0, 0}},
        {24, 0, 0, 0, {1, 0, 0, 0, 0}},
        {49, 0, 0, 0, {2, 1, 0, 0, 0}},
        {-48, 0, 0, 0, {-2, 0, 0, 0, 0}},
        {0, 0, 0, 30 * 3600 * 24 * 3 + 1, {3, 0, 0, 0, 1}},
        {1, -60, 0, 0, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s << "." << c.f);
        expectParts(c.want, TimeStamp(c.h, c.m, c.s, c.f, 30));
    }
}

TEST(TimeStamp, AdditionAndSubtractionCarryAcrossDays)
{
    TimeStamp early(0, 1, 0, 0, 30);
    expectParts({-1, 23, 59, 0, 0}, early - TimeStamp(0, 2, 0, 0, 30));
    expectParts({0, 0, 1, 0, 0}, early); // operator- leaves its operand alone

    TimeStamp late = onDay(2453064, 23, 59, 59, 29);
    late += TimeStamp(0, 0, 0, 1, 30);
    expectParts({2453065, 0, 0, 0, 0}, late);

    TimeStamp shifted = onDay(2453064, 10, 0, 0, 0);
    shifted += TimeStamp(24, 0, 0, 0, 30); // the 24-hour shift
    expectParts({2453065, 10, 0, 0, 0}, shifted);

    TimeStamp back = onDay(2453065, 0, 0, 0, 0);
    back -= TimeStamp(0, 0, 0, 1, 30);
    expectParts({2453064, 23, 59, 59, 29}, back);
}

TEST(TimeStamp, ArithmeticKeepsTheTargetsRate)
{
    TimeStamp t(0, 0, 0, 20, 30);
    t += TimeStamp(0, 0, 0, 20, 25); // frames are added as numbers, carried at 30
    EXPECT_EQ(30, t.framesPerSecond());
    expectParts({0, 0, 0, 1, 10}, t);
}

TEST(TimeStamp, DateConstructor)
{
    TimeStamp leap(2, 29, 2004, 12, 30, 15, 10, 30);
    expectParts({2453065, 12, 30, 15, 10}, leap);
    EXPECT_EQ(2004, leap.year());
    EXPECT_EQ(2, leap.month());
    EXPECT_EQ(29, leap.day());

    const int32_t noDate[][3] = {{0, 29, 2004}, {2, 0, 2004}, {2, 29, 0}};
    for (const auto& d : noDate) {
        SCOPED_TRACE(testing::Message() << d[0] << "/" << d[1] << "/" << d[2]);
        EXPECT_EQ(0, TimeStamp(d[0], d[1], d[2], 1, 2, 3, 4, 30).dayNumber());
    }

    // The time parts carry into the date.
    expectParts({2453066, 0, 0, 0, 5}, TimeStamp(2, 29, 2004, 24, 0, 0, 5, 30));
}

TEST(TimeStamp, JulianDayAndCalendarDateRoundTrip)
{
    struct Case {
        int32_t year, month, day, dayNumber;
    };
    const Case cases[] = {
        {1900, 1, 1, 2415021},
        {2000, 1, 1, 2451545},
        {2004, 2, 29, 2453065},
        {2000, 2, 29, 2451604},
        {1900, 3, 1, 2415080},     // 1900 is not a Gregorian leap year
        {1900, 2, 28, 2415079},
        {2300, 3, 1, 2561177},     // another day whose century term is a whole number
        {1582, 10, 15, 2299161},   // first Gregorian day
        {1582, 10, 4, 2299160},    // last Julian day, the day before
        {1500, 3, 1, 2268993},     // Julian calendar: 1500 is a leap year there
        {1, 1, 1, 1721424},
        {-1, 12, 31, 1721423},     // 31 December 1 BC
        {-1, 1, 1, 1721058},
        {-4713, 1, 1, 0},
        {-4713, 1, 2, 1},
        {2038, 1, 19, 2465443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        EXPECT_EQ(c.dayNumber, julianDay(c.year, c.month, c.day));
        int32_t y = 0, m = 0, d = 0;
        calendarDate(c.dayNumber, y, m, d);
        EXPECT_EQ(c.year, y);
        EXPECT_EQ(c.month, m);
        EXPECT_EQ(c.day, d);
    }
}

TEST(TimeStamp, DayNumbersRoundTripAcrossTheCalendars)
{
    // Every day from 1 January 4713 BC to AD 2900 turns into a valid date and back
    // into the same number, and consecutive days give consecutive dates.
    int32_t prevY = -4714, prevM = 12, prevD = 31;
    for (int32_t n = 0; n < 2780000; ++n) {
        int32_t y, m, d;
        calendarDate(n, y, m, d);
        ASSERT_EQ(n, julianDay(y, m, d)) << y << "-" << m << "-" << d;
        ASSERT_NE(0, y);
        ASSERT_TRUE(m >= 1 && m <= 12 && d >= 1 && d <= 31) << n;
        bool nextDay = (y == prevY && m == prevM && d == prevD + 1)
            || (y == prevY && m == prevM + 1 && d == 1)
            || (m == 1 && d == 1 && prevM == 12 && (y == prevY + 1 || (prevY == -1 && y == 1)))
            || (n == 2299161 && y == 1582 && m == 10 && d == 15); // the calendar switch
        ASSERT_TRUE(nextDay) << n << ": " << prevY << "-" << prevM << "-" << prevD
                             << " then " << y << "-" << m << "-" << d;
        prevY = y;
        prevM = m;
        prevD = d;
    }
}

TEST(TimeStamp, JulianDayQuirks)
{
    EXPECT_EQ(julianDay(-1, 1, 1), julianDay(0, 1, 1)); // year 0 is read like 1 BC
    EXPECT_EQ(julianDay(2001, 1, 1), julianDay(2000, 13, 1)); // counted on arithmetically
    EXPECT_EQ(julianDay(2000, 2, 1), julianDay(2000, 1, 32));
    // Out-of-range input gives some number rather than failing.
    (void)julianDay(INT32_MAX, INT32_MAX, INT32_MAX);
    (void)julianDay(INT32_MIN, INT32_MIN, INT32_MIN);
    int32_t y, m, d;
    calendarDate(INT32_MAX, y, m, d);
    calendarDate(INT32_MIN, y, m, d);
}

TEST(TimeStamp, OrderingAndEquality)
{
    TimeStamp a = onDay(10, 0, 0, 0, 0);
    TimeStamp b = onDay(9, 23, 59, 59, 29);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(b <= a);
    EXPECT_FALSE(a <= b);

    struct Case {
        Parts lower, higher;
    };
    const Case cases[] = {
        {{0, 1, 59, 59, 29}, {0, 2, 0, 0, 0}},
        {{0, 1, 1, 59, 29}, {0, 1, 2, 0, 0}},
        {{0, 1, 1, 1, 29}, {0, 1, 1, 2, 0}},
        {{0, 1, 1, 1, 1}, {0, 1, 1, 1, 2}},
        {{-1, 23, 0, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        TimeStamp lo = onDay(c.lower.dayNumber, c.lower.hour, c.lower.minute, c.lower.second, c.lower.frame);
        TimeStamp hi = onDay(c.higher.dayNumber, c.higher.hour, c.higher.minute, c.higher.second, c.higher.frame);
        EXPECT_TRUE(lo < hi);
        EXPECT_FALSE(hi < lo);
        EXPECT_TRUE(hi > lo);
        EXPECT_FALSE(lo == hi);
    }

    TimeStamp at30(1, 2, 3, 4, 30);
    TimeStamp at25(1, 2, 3, 4, 25);
    EXPECT_TRUE(at30 == at25); // the rate is never compared
    EXPECT_FALSE(at30 < at25);
    EXPECT_FALSE(at30 > at25);
    EXPECT_TRUE(at30 <= at25);
}

TEST(TimeStamp, AssignmentKeepsTheTargetsRateCopyKeepsTheSource)
{
    TimeStamp source = onDay(5, 1, 2, 3, 24, 25);
    TimeStamp target(30);
    target = source;
    EXPECT_EQ(30, target.framesPerSecond());
    expectParts({5, 1, 2, 3, 24}, target);

    TimeStamp copy(source);
    EXPECT_EQ(25, copy.framesPerSecond());
    expectParts({5, 1, 2, 3, 24}, copy);

    TimeStamp zero;
    EXPECT_EQ(30, zero.framesPerSecond());
    expectParts({0, 0, 0, 0, 0}, zero);
}

TEST(TimeStamp, NonPositiveRateDoesNotDivideByZero)
{
    TimeStamp t(0, 0, 70, 5, 0);
    expectParts({0, 0, 1, 10, 5}, t);
}

// OnDay places a time on a day given by its number exactly as the date constructor does
// for that day's date, carrying out-of-range parts the same way.
TEST(TimeStamp, OnDayEqualsTheDateConstructor)
{
    struct Case { int32_t month, day, year, hour, minute, second, frame; };
    const Case cases[] = {
        {11, 14, 2002, 12, 0, 0, 0},
        {2, 29, 2004, 23, 59, 59, 29},
        {2, 29, 2004, 23, 59, 59, 30},    // the frame carries into the next day
        {12, 31, 1999, 25, 0, 0, 0},      // hours past midnight
        {1, 1, 1900, 0, -1, 0, 0},        // a negative part borrows from the day before
        {10, 15, 1582, 165, 165, 165, 165},   // BCD bytes with nibbles above 9
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour);
        TimeStamp byDate(c.month, c.day, c.year, c.hour, c.minute, c.second, c.frame, 30);
        TimeStamp byDay = TimeStamp::OnDay(julianDay(c.year, c.month, c.day), c.hour, c.minute, c.second,
                                           c.frame, 30);
        expectParts({byDate.dayNumber(), byDate.hour(), byDate.minute(), byDate.second(), byDate.frame()}, byDay);
        EXPECT_EQ(30, byDay.framesPerSecond());
    }
    // A rate of 0 carries no frames, as normalize does.
    expectParts({5, 0, 0, 0, 99}, TimeStamp::OnDay(5, 0, 0, 0, 99, 0));
}
