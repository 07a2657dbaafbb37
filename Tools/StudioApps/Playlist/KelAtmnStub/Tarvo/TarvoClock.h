// TarvoClock.h : the clock and pacing seam of the schedule import.
//
// The Tarvo object, its playlist and its loader read "now" only through a
// TarvoClock, so tests can place the computer's clock anywhere (a fixed or a
// stepping clock) while the product reads Win32 GetSystemTime / GetLocalTime.
// The pacing values are the product's; tests shorten the worker's wait through
// Tarvo::SetWaitInterval or drive passes directly with Tarvo::RunPass.
#pragma once

#include <windows.h>

class TarvoClock
{
public:
    virtual ~TarvoClock() {}
    // The current moment in UTC (Win32 GetSystemTime).
    virtual void UtcNow(SYSTEMTIME* now) const = 0;
    // The current moment in local time (Win32 GetLocalTime).
    virtual void LocalNow(SYSTEMTIME* now) const = 0;
};

// The computer's clock; one shared object that lives as long as the module.
const TarvoClock& TarvoSystemClock();

// The product's pacing and limits.
enum TarvoPacing
{
    TarvoWaitIntervalMs = 1000,  // one worker pass a second
    TarvoCheckPeriod = 61,       // the schedule file is looked at every 61st pass
    TarvoChunkLimit = 50,        // a load fills the playlist up to 50 entries
    TarvoPurgeThreshold = 10,    // finished entries gathered before a refill
    TarvoRefreshAfter = 30       // a refresh notice once the cycle count is above this
};
