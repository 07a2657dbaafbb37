// TarvoPlaylistEntry.h : one event of a schedule file, made from one line.
//
// A schedule line holds eight white-space separated fields:
//   identifier  type  hh:mm:ss  segment  mm:ss  title1 title2 title3
// The on-air time is local time of the day the line is parsed; the entry keeps
// it in UTC.  The status is the only value that changes after parsing: the
// status cycle writes it on the worker thread while the host may read it, so it
// is one 32-bit value stored and loaded atomically.
#pragma once

#include <cstddef>

#include "KelAtmnEntry.h"
#include "TarvoClock.h"
#include "TarvoLine.h"

// What every line of one load is placed by: the clock's local date and the zone's
// bias in effect as the load starts (the conversion applies the bias of now, not of
// the event's date).  Read once per load, since the zone can change only between
// loads, instead of a look-up of the zone for every line.
struct TarvoLoadTime
{
    explicit TarvoLoadTime(const TarvoClock& clock);
    SYSTEMTIME localNow;
    LONGLONG localMinusUtc;  // 100 ns ticks
    bool ok;                 // false when the clock's moment does not convert
};

class TarvoPlaylistEntry : public KelAtmnEntry
{
public:
    TarvoPlaylistEntry();
    ~TarvoPlaylistEntry() override;

    // Fills the entry from one schedule line; false when the line is not an
    // event.  The on-air time is placed on today's local date as the clock gives it.
    bool ParseLine(const String& line);
    bool ParseLine(const String& line, const TarvoClock& clock);
    bool ParseLine(const String& line, const TarvoLoadTime& at);
    // The first character of the type is C, M or P (upper case).
    bool IsValidType() const;
    // The type is exactly "P".
    bool IsPrimary() const;
    // -1 before the on-air window, 0 inside it, 1 at or after its end; the moment is UTC.
    LONG AirState(const SYSTEMTIME& utcMoment) const;

    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* pSegNum) override;
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override;
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) override;
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* pDate) override;

    // Written by the status cycle only.
    void SetStatus(__TR_Status status);
    __TR_Status Status() const;
    LONG Segment() const { return m_segment; }
    const String& Type() const { return m_type; }
    const SYSTEMTIME& OnAir() const { return m_onAir; }
    const __TR_TimeCode& Duration() const { return m_duration; }

private:
    String m_type;
    SYSTEMTIME m_onAir;
    __TR_TimeCode m_duration;
    LONG m_segment;
    volatile LONG m_status;
};
