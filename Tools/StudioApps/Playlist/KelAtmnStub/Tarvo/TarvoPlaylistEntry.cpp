/*
 * Turns one schedule line into an event with a UTC start and a duration, then tells whether a
 * given moment lies before, inside or after its window. The ParseLine overloads end in the one
 * taking a TarvoLoadTime, which supplies the local date and the zone's bias. AirState works only
 * from the start and duration stored there and leaves the status alone; the caller changes it
 * through SetStatus. The getters check their out pointer, then report the stored values.
 */
#include "TarvoPlaylistEntry.h"

#include <cstring>

namespace
{
// Joins the two 32-bit halves into one count of 100 ns ticks, so moments can be compared and added
// as integers. False when the fields form no valid date, such as month 0.
bool ToFileTime(const SYSTEMTIME& st, ULONGLONG* out)
{
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return false;
    *out = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return true;
}

const LONGLONG kTicksPerSecond = 10000000;
}

// The zeroed on-air time has month 0, which does not convert, so AirState gives -1 until a line is
// parsed. Segment -1 remains for entries that are not primary.
TarvoPlaylistEntry::TarvoPlaylistEntry() : m_segment(-1), m_status(Pending)
{
    std::memset(&m_onAir, 0, sizeof(m_onAir));
    std::memset(&m_duration, 0, sizeof(m_duration));
}

TarvoPlaylistEntry::~TarvoPlaylistEntry()
{
}

bool TarvoPlaylistEntry::ParseLine(const String& line)
{
    return ParseLine(line, TarvoSystemClock());
}

// The bias is the difference between one moment read as local and as UTC: at UTC+2 it is 7200 s,
// or 72000000000 ticks. If a conversion fails, ok stays false and ParseLine refuses each line
// placed by it.
TarvoLoadTime::TarvoLoadTime(const TarvoClock& clock) : localMinusUtc(0), ok(false)
{
    clock.LocalNow(&localNow);
    FILETIME localFt, utcFt;
    if (!SystemTimeToFileTime(&localNow, &localFt) || !LocalFileTimeToFileTime(&localFt, &utcFt))
        return;
    localMinusUtc = (LONGLONG)(((ULONGLONG)localFt.dwHighDateTime << 32) | localFt.dwLowDateTime) -
                    (LONGLONG)(((ULONGLONG)utcFt.dwHighDateTime << 32) | utcFt.dwLowDateTime);
    ok = true;
}

bool TarvoPlaylistEntry::ParseLine(const String& line, const TarvoClock& clock)
{
    return ParseLine(line, TarvoLoadTime(clock));
}

bool TarvoPlaylistEntry::ParseLine(const String& line, const TarvoLoadTime& at)
{
    TarvoLineFields f;
    const char* text = line;
    int hour = 0, minute = 0, second = 0;
    if (!TarvoReadEventLine(text, std::strlen(text), f, &hour, &minute, &second))
        return false;
    // From here on a false return leaves the identifier, type and title set, but the on-air time,
    // duration and segment as they were.
    m_idText = f.field[0];
    m_type = f.field[1];
    m_title.Format("%s %s %s", f.title[0], f.title[1], f.title[2]);
    if (!at.ok)
        return false;
    // Only the time of day is replaced; the date stays that of the load.
    SYSTEMTIME local = at.localNow;
    local.wHour = (WORD)hour;
    local.wMinute = (WORD)minute;
    local.wSecond = (WORD)second;
    local.wMilliseconds = 0;
    // Local to UTC by the bias in effect now, as the platform's conversion applies
    // it (Windows: the current bias, not that of the event's date).
    FILETIME localFt, utcFt;
    SYSTEMTIME utc;
    if (!SystemTimeToFileTime(&local, &localFt))
        return false;
    // Subtracting ticks carries across midnight: 01:30 local at UTC+2 becomes 23:30 UTC on the
    // previous day.
    const LONGLONG utcTicks =
        (LONGLONG)(((ULONGLONG)localFt.dwHighDateTime << 32) | localFt.dwLowDateTime) - at.localMinusUtc;
    // Must be tested while still signed; split into unsigned halves, a negative count would read
    // as a huge one.
    if (utcTicks < 0)
        return false;
    utcFt.dwLowDateTime = (DWORD)utcTicks;
    utcFt.dwHighDateTime = (DWORD)((ULONGLONG)utcTicks >> 32);
    if (!FileTimeToSystemTime(&utcFt, &utc))
        return false;
    m_onAir = utc;

    String duration(f.field[4]);
    m_duration.m_lHour = 0;
    // Minutes come from the first two characters and seconds from the last two, so "05:30" gives 5
    // and 30. Minutes above 59 are not carried into hours; AirState turns everything into seconds
    // anyway.
    m_duration.m_lMinute = duration.Left(2).ToInt();
    m_duration.m_lSecond = duration.Right(2).ToInt();
    m_duration.m_lFrame = 0;

    // Only the last two characters of the field count: "0112" gives segment 12.
    if (IsPrimary())
        m_segment = String(f.field[3]).Right(2).ToInt();
    return true;
}

bool TarvoPlaylistEntry::IsValidType() const
{
    const char c = m_type.Length() > 0 ? m_type.c_str()[0] : '\0';
    return c == 'C' || c == 'M' || c == 'P';
}

bool TarvoPlaylistEntry::IsPrimary() const
{
    return m_type.Compare("P") == 0;
}

// The window includes its start and excludes its end: an event at 12:00:00 lasting 01:30 gives 0
// from 12:00:00 and 1 from 12:01:30.
LONG TarvoPlaylistEntry::AirState(const SYSTEMTIME& utcMoment) const
{
    ULONGLONG moment = 0, onAir = 0;
    // An entry that was never placed (no valid on-air time) counts as not yet on air.
    if (!ToFileTime(utcMoment, &moment) || !ToFileTime(m_onAir, &onAir))
        return -1;
    if (moment < onAir)
        return -1;
    // The duration as a time span added to the start: every carry through
    // minutes, hours, days, months and years comes with the file-time arithmetic.
    LONGLONG span = ((LONGLONG)m_duration.m_lHour * 3600 + (LONGLONG)m_duration.m_lMinute * 60 +
                     (LONGLONG)m_duration.m_lSecond) * kTicksPerSecond;
    LONGLONG end = (LONGLONG)onAir + span;
    return (LONGLONG)moment >= end ? 1 : 0;
}

void TarvoPlaylistEntry::SetStatus(__TR_Status status)
{
    __atomic_store_n(&m_status, (LONG)status, __ATOMIC_SEQ_CST);
}

__TR_Status TarvoPlaylistEntry::Status() const
{
    return (__TR_Status)__atomic_load_n(&m_status, __ATOMIC_SEQ_CST);
}

HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetSegmentNumber(LONG* pSegNum)
{
    if (!pSegNum)
        return E_POINTER;
    *pSegNum = m_segment;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetStatus(__TR_Status* status)
{
    if (!status)
        return E_POINTER;
    *status = Status();
    return KEL_S_OK;
}

// A type that merely starts with P, such as "PX", passes IsValidType yet is reported as secondary.
HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetType(__TR_EventType* type)
{
    if (!type)
        return E_POINTER;
    *type = IsPrimary() ? PrimaryEvent : SecondaryEvent;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetOnAirTimeCode(__TR_TimeCode* pTime)
{
    if (!pTime)
        return E_POINTER;
    pTime->m_lHour = m_onAir.wHour;
    pTime->m_lMinute = m_onAir.wMinute;
    pTime->m_lSecond = m_onAir.wSecond;
    pTime->m_lFrame = 0;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetOnAirDuration(__TR_TimeCode* pTime)
{
    if (!pTime)
        return E_POINTER;
    *pTime = m_duration;
    return KEL_S_OK;
}

// This is the UTC date, which near midnight can differ from the local day the line was placed on.
HRESULT STDMETHODCALLTYPE TarvoPlaylistEntry::GetDateToAir(__TR_Date* pDate)
{
    if (!pDate)
        return E_POINTER;
    pDate->m_nYear = m_onAir.wYear;
    pDate->m_nMonth = m_onAir.wMonth;
    pDate->m_nDay = m_onAir.wDay;
    return KEL_S_OK;
}
