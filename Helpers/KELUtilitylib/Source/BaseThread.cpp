// BaseThread.cpp : worker-thread base over a Win32 event and _beginthreadex.
#include "BaseThread.h"

#include <process.h>

BaseThread::BaseThread(uint32_t startLimit)
    : m_threadId(0),
      m_startLimit(startLimit),
      m_startCount(0),
      m_stopEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_thread(nullptr),
      m_started(0)
{
    m_lock.lock();
    m_started = 0;
    m_lock.unlock();
}

BaseThread::~BaseThread()
{
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
    if (m_thread)
        CloseHandle(m_thread);
}

unsigned BaseThread::start()
{
    m_lock.lock();
    m_started = 1;
    m_lock.unlock();

    if (m_startCount >= m_startLimit)
        return StartRefused;
    ++m_startCount;

    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, &BaseThread::threadEntry, this, 0, &id);
    if (handle == 0)
        return StartFailed;
    m_threadId = id;
    // The new thread's handle replaces the recorded one; the previous handle is
    // closed here so that restarting does not leak it.
    if (m_thread)
        CloseHandle(m_thread);
    m_thread = reinterpret_cast<HANDLE>(handle);
    return StartOk;
}

unsigned BaseThread::wait(unsigned timeoutMs)
{
    DWORD result = WaitForSingleObject(m_stopEvent, timeoutMs);
    return result == WAIT_TIMEOUT ? WaitTimedOut : WaitStopped;
}

unsigned BaseThread::stop()
{
    SetEvent(m_stopEvent);
    return StopOk;
}

unsigned BaseThread::joinThread(unsigned timeoutMs)
{
    m_lock.lock();
    HANDLE thread = m_thread;
    m_lock.unlock();
    if (!thread)
        return WAIT_OBJECT_0;
    return (unsigned)WaitForSingleObject(thread, timeoutMs);
}

HANDLE BaseThread::detachThread()
{
    m_lock.lock();
    HANDLE thread = m_thread;
    m_thread = nullptr;
    m_lock.unlock();
    return thread;
}

// No exception may leave a thread's entry function: a worker that throws simply
// ends, with exit code 0 like any other.
unsigned __stdcall BaseThread::threadEntry(void* self)
{
    try {
        static_cast<BaseThread*>(self)->run();
    } catch (...) {
    }
    return 0;
}
