// BaseThread.h : worker-thread base class.
//
// A derived class supplies run(), the worker body.  The worker paces itself with
// wait(interval): 3 when the interval passed, 0 when stop() was called (or the wait
// failed), upon which run() signals its owner's completion event and returns.  The
// stop event resets itself, so one stop() ends exactly one pending or future wait.
// The destructor neither stops nor joins the worker: the owner stops it and waits
// for run() to end before destroying the object.
#pragma once

#include <windows.h>
#include <cstdint>

#include "ThreadLock.h"

class BaseThread
{
public:
    // Results of start, wait and stop.
    enum
    {
        StartOk = 0,
        StartFailed = 1,
        StartRefused = 4,
        WaitStopped = 0,
        WaitTimedOut = 3,
        StopOk = 0
    };

    explicit BaseThread(uint32_t startLimit);
    virtual ~BaseThread();

    // 0 when a worker was started, 4 when the start limit is reached (no thread
    // made), 1 when the thread could not be created.
    virtual unsigned start();
    // 3 when timeoutMs passed without a stop, 0 on a stop or a failed wait.
    virtual unsigned wait(unsigned timeoutMs);
    // Signals the stop event; always 0.
    virtual unsigned stop();
    virtual void run() = 0;

protected:
    uint32_t threadId() const { return m_threadId; }
    // The stop event, for a worker that waits on it together with other objects
    // (null when it could not be created: such a wait fails, which counts as a stop).
    HANDLE stopEvent() const { return m_stopEvent; }
    // Waits until the last started thread has ended, not only its run(): after its
    // completion signal a worker still returns through code of this module, which
    // must not be unloaded under it.  WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_OBJECT_0
    // at once when no thread was ever started.
    unsigned joinThread(unsigned timeoutMs);
    // Hands the last started thread's handle to the caller (null when none); the
    // destructor then closes none.  For a worker that destroys its own object and
    // leaves someone else to see its thread end.
    HANDLE detachThread();

private:
    BaseThread(const BaseThread&) = delete;
    BaseThread& operator=(const BaseThread&) = delete;

    static unsigned __stdcall threadEntry(void* self);

    uint32_t m_threadId;
    uint32_t m_startLimit;
    uint32_t m_startCount;
    ThreadLock m_lock;
    HANDLE m_stopEvent;
    HANDLE m_thread;
    int32_t m_started;
};
