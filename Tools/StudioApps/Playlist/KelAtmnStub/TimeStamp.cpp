// TimeStamp.cpp : time stamp arithmetic and the day-number conversions.
//
// The conversions follow the classic astronomical formulas in double arithmetic,
// every fraction truncated toward zero.  Intermediate integers are 64-bit so that
// any input, however far out of range, gives a result instead of overflowing.
#include "TimeStamp.h"

namespace {

// Rounds a product to a true double.  The 32-bit x87 unit otherwise keeps 80-bit
// intermediates, and at the day numbers where a product lands on a whole number
// in double arithmetic (1 March 1900 is one) the extended value falls just short
// and truncates to the wrong date.
double asDouble(double x)
{
    volatile double rounded = x;
    return rounded;
}

int64_t truncToward0(double x)
{
    // Values beyond 64 bits cannot come from 32-bit inputs; clamp for safety.
    if (x >= 9.2e18)
        return INT64_MAX;
    if (x <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(x);
}

int32_t narrow(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Floor-divides part by base: part ends in 0..base-1, the quotient is carried.
void carry(int32_t& part, int32_t& next, int32_t base)
{
    // Most parts are already in range: nothing to carry, and no 64-bit division
    // (a library call in the 32-bit build).
    if (part >= 0 && part < base)
        return;
    int64_t q = static_cast<int64_t>(part) / base;
    int64_t r = static_cast<int64_t>(part) % base;
    if (r < 0) {
        r += base;
        q -= 1;
    }
    part = static_cast<int32_t>(r);
    next = narrow(static_cast<int64_t>(next) + q);
}

} // namespace

int32_t julianDay(int32_t year, int32_t month, int32_t day)
{
    int64_t y = year;
    if (y < 0)
        y += 1;
    double c = (y <= 0) ? 0.75 : 0.0;
    int64_t m = month;
    if (m <= 2) {
        y -= 1;
        m += 12;
    }
    int64_t b = 0;
    if (m * 100.0 + y * 10000.0 + day >= 15821015.0) {
        int64_t a = y / 100;
        b = 2 - a + a / 4;
    }
    int64_t n = truncToward0(asDouble(30.6001 * static_cast<double>(m + 1)))
              - truncToward0(asDouble(c - 365.25 * static_cast<double>(y)))
              + b + day + 1720995;
    return narrow(n);
}

void calendarDate(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day)
{
    int64_t n = dayNumber;
    int64_t a = n;
    if (n >= 2299161) {
        int64_t alpha = truncToward0(asDouble((n - 1867216.25) * 2.7379070069885075e-05));
        a = n + 1 + alpha - alpha / 4;
    }
    int64_t b = a + 1524;
    int64_t c = truncToward0(asDouble(asDouble(b - 122.1) * 0.0027378507871321013));
    int64_t d = truncToward0(asDouble(c * 365.25));
    int64_t e = truncToward0(asDouble((b - d) * 0.03267963176590926));
    int64_t dd = b - d - truncToward0(asDouble(e * 30.6001));
    int64_t mm = (e < 13.5) ? e - 1 : e - 13;
    int64_t yy = (mm > 2.5) ? c - 4716 : c - 4715;
    if (yy < 1)
        yy -= 1;
    year = narrow(yy);
    month = narrow(mm);
    day = narrow(dd);
}

int32_t calendarDayNumber(int32_t year, int32_t month, int32_t day)
{
    return (month && day && year) ? julianDay(year, month, day) : 0;
}

int32_t calendarDayNumber(int32_t dayNumber)
{
    int32_t year, month, day;
    calendarDate(dayNumber, year, month, day);
    return calendarDayNumber(year, month, day);
}

TimeStamp::TimeStamp(int32_t framesPerSecond)
    : m_hour(0), m_minute(0), m_second(0), m_frame(0), m_dayNumber(0),
      m_framesPerSecond(framesPerSecond)
{
}

TimeStamp::TimeStamp(int32_t month, int32_t day, int32_t year,
                     int32_t hour, int32_t minute, int32_t second, int32_t frame,
                     int32_t framesPerSecond)
    : m_hour(hour), m_minute(minute), m_second(second), m_frame(frame),
      m_dayNumber(calendarDayNumber(year, month, day)),
      m_framesPerSecond(framesPerSecond)
{
    normalize();
}

TimeStamp::TimeStamp(int32_t hour, int32_t minute, int32_t second, int32_t frame,
                     int32_t framesPerSecond)
    : m_hour(hour), m_minute(minute), m_second(second), m_frame(frame), m_dayNumber(0),
      m_framesPerSecond(framesPerSecond)
{
    normalize();
}

TimeStamp& TimeStamp::operator+=(const TimeStamp& other)
{
    m_frame = narrow(static_cast<int64_t>(m_frame) + other.m_frame);
    m_second = narrow(static_cast<int64_t>(m_second) + other.m_second);
    m_minute = narrow(static_cast<int64_t>(m_minute) + other.m_minute);
    m_hour = narrow(static_cast<int64_t>(m_hour) + other.m_hour);
    m_dayNumber = narrow(static_cast<int64_t>(m_dayNumber) + other.m_dayNumber);
    normalize();
    return *this;
}

TimeStamp& TimeStamp::operator-=(const TimeStamp& other)
{
    m_frame = narrow(static_cast<int64_t>(m_frame) - other.m_frame);
    m_second = narrow(static_cast<int64_t>(m_second) - other.m_second);
    m_minute = narrow(static_cast<int64_t>(m_minute) - other.m_minute);
    m_hour = narrow(static_cast<int64_t>(m_hour) - other.m_hour);
    m_dayNumber = narrow(static_cast<int64_t>(m_dayNumber) - other.m_dayNumber);
    normalize();
    return *this;
}

TimeStamp TimeStamp::operator-(const TimeStamp& other) const
{
    TimeStamp result(*this);
    result -= other;
    return result;
}

bool TimeStamp::operator<(const TimeStamp& other) const
{
    if (m_dayNumber != other.m_dayNumber)
        return m_dayNumber < other.m_dayNumber;
    if (m_hour != other.m_hour)
        return m_hour < other.m_hour;
    if (m_minute != other.m_minute)
        return m_minute < other.m_minute;
    if (m_second != other.m_second)
        return m_second < other.m_second;
    return m_frame < other.m_frame;
}

bool TimeStamp::operator==(const TimeStamp& other) const
{
    return m_dayNumber == other.m_dayNumber && m_hour == other.m_hour
        && m_minute == other.m_minute && m_second == other.m_second
        && m_frame == other.m_frame;
}

bool TimeStamp::operator<=(const TimeStamp& other) const
{
    return *this == other || *this < other;
}

bool TimeStamp::operator>(const TimeStamp& other) const
{
    return !(*this <= other);
}

int32_t TimeStamp::year() const
{
    int32_t y, m, d;
    calendarDate(m_dayNumber, y, m, d);
    return y;
}

int32_t TimeStamp::month() const
{
    int32_t y, m, d;
    calendarDate(m_dayNumber, y, m, d);
    return m;
}

int32_t TimeStamp::day() const
{
    int32_t y, m, d;
    calendarDate(m_dayNumber, y, m, d);
    return d;
}

// A frame rate that is not positive is outside the data model; frames are then
// left as they are instead of dividing by zero.
void TimeStamp::normalize()
{
    if (m_framesPerSecond > 0)
        carry(m_frame, m_second, m_framesPerSecond);
    carry(m_second, m_minute, 60);
    carry(m_minute, m_hour, 60);
    carry(m_hour, m_dayNumber, 24);
}
