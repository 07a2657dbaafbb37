// PollWait.cpp : the worker's wait for its next poll step, and the system's calls it
// makes.  The same code runs in every build: natively the Win32 subset supplies the
// timer, the waits and the two system modules looked up here.
#include "PollWait.h"

#include <mmsystem.h>

#include "BaseThread.h"
#include "KelErr.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// How long past its due moment a timer's wait is given before it counts as the step
// anyway: a timer that never fires still lets the worker poll once a second.
const DWORD TimerGraceMs = 1000;

typedef HANDLE(WINAPI* CreateTimerExFn)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
typedef UINT(WINAPI* PeriodFn)(UINT);

template <typename F>
F Resolve(HMODULE module, const char* name)
{
    return module ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
}

// winmm from the system folder only: a copy planted beside the host never loads.
HMODULE LoadWinmm()
{
    char path[MAX_PATH + 16];
    const UINT n = GetSystemDirectoryA(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return nullptr;
    lstrcpynA(path + n, "\\winmm.dll", 16);
    return LoadLibraryA(path);
}

class SystemPollWaitApi : public PollWaitApi
{
public:
    HANDLE CreateHighResolutionTimer() override
    {
        // Looked up rather than imported: the module still loads where it is missing.
        CreateTimerExFn create = Resolve<CreateTimerExFn>(GetModuleHandleA("kernel32.dll"), "CreateWaitableTimerExW");
        if (!create)
        {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return create(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    }

    BOOL SetTimer(HANDLE timer, std::int64_t dueUs, LONG periodMs) override
    {
        LARGE_INTEGER due;
        due.QuadPart = -dueUs * 10;   // relative, in 100 ns units
        return SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE);
    }

    BOOL CloseTimer(HANDLE timer) override { return CloseHandle(timer); }

    DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) override
    {
        return count == 1 ? WaitForSingleObject(handles[0], timeoutMs)
                          : WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    }

    // Each successful begin keeps one load of winmm, which its end gives back.
    UINT BeginPeriod(UINT periodMs) override
    {
        HMODULE winmm = LoadWinmm();
        PeriodFn begin = Resolve<PeriodFn>(winmm, "timeBeginPeriod");
        const UINT result = begin ? begin(periodMs) : UINT(TIMERR_NOCANDO);
        if (result != TIMERR_NOERROR && winmm)
            FreeLibrary(winmm);
        return result;
    }

    UINT EndPeriod(UINT periodMs) override
    {
        HMODULE winmm = GetModuleHandleA("winmm.dll");
        PeriodFn end = Resolve<PeriodFn>(winmm, "timeEndPeriod");
        if (!end)
            return TIMERR_NOCANDO;
        const UINT result = end(periodMs);
        FreeLibrary(winmm);
        return result;
    }
};

} // namespace

PollWaitApi& PollWaitDefaultApi()
{
    static SystemPollWaitApi api;
    return api;
}

PollWait::PollWait(HANDLE stopEvent, PollWaitApi& api)
    : m_api(api), m_stop(stopEvent), m_timer(nullptr), m_periodic(false), m_periodRaised(false),
      m_way(HighResolutionTimer)
{
    m_timer = m_api.CreateHighResolutionTimer();
    if (!m_timer)
    {
        KEL_TRACE("Louth worker: no high-resolution timer (error %lu)", (unsigned long)GetLastError());
        FallBack();
    }
}

PollWait::~PollWait()
{
    if (m_timer)
        m_api.CloseTimer(m_timer);
    if (m_periodRaised)
        m_api.EndPeriod(1);
}

void PollWait::FallBack()
{
    if (m_timer)
    {
        m_api.CloseTimer(m_timer);
        m_timer = nullptr;
    }
    m_periodRaised = m_api.BeginPeriod(1) == TIMERR_NOERROR;
    m_way = m_periodRaised ? RaisedPeriod : PlainWait;
    if (!m_periodRaised)
        KEL_TRACE("Louth worker: the timer resolution could not be raised; steps follow the system tick");
}

unsigned PollWait::Wait(std::int64_t waitUs)
{
    return Wait(waitUs, 0, false);
}

unsigned PollWait::Wait(std::int64_t waitUs, unsigned periodMs, bool continues)
{
    if (waitUs < 0)
        waitUs = 0;
    if (m_timer && periodMs > 0 && continues && m_periodic)
    {
        // The timer's next period is this step: due in waitUs, or marked already when
        // the step is due at once (a poll that ran past it).
        const HANDLE both[2] = {m_stop, m_timer};
        const DWORD r = m_api.WaitForAny(2, both, DWORD(waitUs / 1000) + TimerGraceMs);
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT)
            return BaseThread::WaitTimedOut;
        return BaseThread::WaitStopped;
    }
    if (m_timer && (waitUs > 0 || periodMs > 0))
    {
        // A fresh start of periodic steps due at once comes due a microsecond from now,
        // so that the timer marks this step too and its periods follow from here.
        const std::int64_t dueUs = waitUs > 0 ? waitUs : 1;
        // A period that came due unwaited before this fresh start is taken first: Wine
        // keeps a synchronization timer's mark across a new setting (Windows clears it),
        // and it would end the first wait of the new steps at once.
        if (m_periodic)
            m_api.WaitForAny(1, &m_timer, 0);
        m_periodic = false;
        if (m_api.SetTimer(m_timer, dueUs, LONG(periodMs)))
        {
            m_periodic = periodMs > 0;
            const HANDLE both[2] = {m_stop, m_timer};   // a stop and a step at once: the stop
            const DWORD r = m_api.WaitForAny(2, both, DWORD(waitUs / 1000) + TimerGraceMs);
            if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT)
                return BaseThread::WaitTimedOut;
            return BaseThread::WaitStopped;
        }
        KEL_TRACE("Louth worker: the high-resolution timer could not be set (error %lu)",
                  (unsigned long)GetLastError());
        FallBack();
    }
    // Whole milliseconds, rounded down: an early wake by less than a millisecond keeps
    // the step, a late one would lengthen it.
    const DWORD r = m_api.WaitForAny(1, &m_stop, DWORD(waitUs / 1000));
    return r == WAIT_TIMEOUT ? BaseThread::WaitTimedOut : BaseThread::WaitStopped;
}
