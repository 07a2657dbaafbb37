// PollWait.h : the Louth worker's wait for its next poll step, exact where Windows
// offers it.
//
// A plain time-out on the stop event ends on the system timer's tick (15.6 ms by
// default on Windows), so a 33 ms step would last 31 to 47 ms.  The wait therefore uses
// a high-resolution waitable timer, waited on together with the stop event; where the
// system refuses that timer (before Windows 10 1803, or where CreateWaitableTimerExW is
// missing) it waits on the stop event alone with the timer resolution raised to 1 ms
// for as long as the wait object lives.  Every platform call goes through a
// PollWaitApi, so that tests can refuse any of them and count what was done and undone.
#pragma once

#include <windows.h>

#include <cstdint>

class PollWaitApi
{
public:
    virtual ~PollWaitApi() {}

    // CreateWaitableTimerExW with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, the function
    // looked up in kernel32 at run time: null where it or the flag is refused.
    virtual HANDLE CreateHighResolutionTimer() = 0;
    // SetWaitableTimer, due dueUs microseconds from now and then every periodMs
    // milliseconds (0: once).
    virtual BOOL SetTimer(HANDLE timer, std::int64_t dueUs, LONG periodMs) = 0;
    virtual BOOL CloseTimer(HANDLE timer) = 0;
    // WaitForMultipleObjects for any one of the handles (WaitForSingleObject for one).
    virtual DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) = 0;
    // timeBeginPeriod and timeEndPeriod, winmm loaded at run time from the system
    // folder: TIMERR_NOERROR (0) when done.  An end is made only after a begin that
    // succeeded.
    virtual UINT BeginPeriod(UINT periodMs) = 0;
    virtual UINT EndPeriod(UINT periodMs) = 0;
};

// The system's calls; one object for the whole module.
PollWaitApi& PollWaitDefaultApi();

class PollWait
{
public:
    enum Way
    {
        HighResolutionTimer,   // the timer and the stop event
        RaisedPeriod,          // the stop event alone, the resolution at 1 ms
        PlainWait              // the stop event alone: the resolution could not be raised
    };

    // Sets the wait up: the timer, or failing it the raised resolution.
    PollWait(HANDLE stopEvent, PollWaitApi& api);
    // Undoes what the set-up and any later fall-back did.
    ~PollWait();

    // Waits waitUs microseconds for the next step.  BaseThread's results:
    // WaitTimedOut when the step came, WaitStopped on a stop or a failed wait.  A timer
    // that cannot be set is given up for the raised resolution, and the wait goes on.
    unsigned Wait(std::int64_t waitUs);
    // The same for a step of steps periodMs apart.  On the timer, the first step and
    // every fresh start (continues false) set it periodic, due in waitUs; a step that
    // continues the steps is the timer's own next period, waited for without setting
    // it again (under Wine every setting is a trip through the wineserver).  A step due
    // at once that continues them takes the period the timer has marked already.
    unsigned Wait(std::int64_t waitUs, unsigned periodMs, bool continues);

    Way Current() const { return m_way; }

private:
    PollWait(const PollWait&) = delete;
    PollWait& operator=(const PollWait&) = delete;

    void FallBack();

    PollWaitApi& m_api;
    HANDLE m_stop;
    HANDLE m_timer;
    bool m_periodic;   // the timer runs periodic, set by a Wait that started the steps
    bool m_periodRaised;
    Way m_way;
};
