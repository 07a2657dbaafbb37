// TimeStamp.h : broadcast time of day to the frame, with a Julian Day Number.
//
// A stamp made without a date is a plain length of time; its dayNumber then counts
// whole days of it.  normalize() carries every part into its range with floor
// division, in both directions.  Copied by value; owns nothing.
#pragma once

#include <cstdint>

// Julian Day Number of a date (dates before 15 October 1582 are Julian-calendar
// dates; year -1 is 1 BC and year 0 is read like -1).
int32_t julianDay(int32_t year, int32_t month, int32_t day);
// Date of a Julian Day Number (no year 0: 1 BC is -1).
void calendarDate(int32_t dayNumber, int32_t& year, int32_t& month, int32_t& day);
// The day number the calendar constructor gives a date: julianDay when all three parts
// are non-zero, else 0.  With one argument, the date is that of dayNumber.
int32_t calendarDayNumber(int32_t year, int32_t month, int32_t day);
int32_t calendarDayNumber(int32_t dayNumber);

class TimeStamp
{
public:
    // All parts 0.
    explicit TimeStamp(int32_t framesPerSecond = 30);
    // dayNumber = julianDay(year, month, day) when all three are non-zero, else 0.
    TimeStamp(int32_t month, int32_t day, int32_t year,
              int32_t hour, int32_t minute, int32_t second, int32_t frame,
              int32_t framesPerSecond);
    // A length of time: dayNumber 0 before normalizing.
    TimeStamp(int32_t hour, int32_t minute, int32_t second, int32_t frame,
              int32_t framesPerSecond);
    TimeStamp(const TimeStamp& other) = default;
    // The stamp of a time on the day with the given day number, normalized: what the
    // calendar constructor gives for that day's month, day and year, without converting
    // the date again (for callers that place many times on one day).
    static TimeStamp OnDay(int32_t dayNumber, int32_t hour, int32_t minute, int32_t second,
                           int32_t frame, int32_t framesPerSecond)
    {
        TimeStamp t(framesPerSecond);
        t.m_hour = hour;
        t.m_minute = minute;
        t.m_second = second;
        t.m_frame = frame;
        t.m_dayNumber = dayNumber;
        // Parts already in range (the usual case) need no carrying.
        if ((uint32_t)hour >= 24u || (uint32_t)minute >= 60u || (uint32_t)second >= 60u
            || framesPerSecond <= 0 || (uint32_t)frame >= (uint32_t)framesPerSecond)
            t.normalize();
        return t;
    }

    // Copies the parts and the day number; this stamp keeps its own frame rate.
    TimeStamp& operator=(const TimeStamp& other)
    {
        m_hour = other.m_hour;
        m_minute = other.m_minute;
        m_second = other.m_second;
        m_frame = other.m_frame;
        m_dayNumber = other.m_dayNumber;
        return *this;
    }
    // Field by field, then normalize; the rate stays this stamp's.
    TimeStamp& operator+=(const TimeStamp& other);
    TimeStamp& operator-=(const TimeStamp& other);
    TimeStamp operator-(const TimeStamp& other) const;

    // The frame rate is never compared.
    bool operator<(const TimeStamp& other) const;
    bool operator==(const TimeStamp& other) const;
    bool operator<=(const TimeStamp& other) const;
    bool operator>(const TimeStamp& other) const;

    int32_t hour() const { return m_hour; }
    int32_t minute() const { return m_minute; }
    int32_t second() const { return m_second; }
    int32_t frame() const { return m_frame; }
    int32_t dayNumber() const { return m_dayNumber; }
    int32_t framesPerSecond() const { return m_framesPerSecond; }
    int32_t year() const;
    int32_t month() const;
    int32_t day() const;

    void normalize();

private:
    int32_t m_hour;
    int32_t m_minute;
    int32_t m_second;
    int32_t m_frame;
    int32_t m_dayNumber;
    int32_t m_framesPerSecond;
};
