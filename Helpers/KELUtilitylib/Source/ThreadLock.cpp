// ThreadLock.cpp : critical-section wrapper.
#include "ThreadLock.h"

ThreadLock::ThreadLock() : m_held(false)
{
    InitializeCriticalSection(&m_section);
}

ThreadLock::~ThreadLock()
{
    if (m_held) {
        m_held = false;
        LeaveCriticalSection(&m_section);
    }
    DeleteCriticalSection(&m_section);
}

void ThreadLock::lock()
{
    EnterCriticalSection(&m_section);
    if (!m_held)
        m_held = true;
}

// Only the holder calls unlock; on a lock that is not held it does nothing.
void ThreadLock::unlock()
{
    if (m_held) {
        m_held = false;
        LeaveCriticalSection(&m_section);
    }
}
