// ThreadLock.h : wrapper of a Win32 critical section.
//
// Not a counting lock: the holder must not lock again before unlock, and only the
// holder calls unlock.  Destroying a held lock releases it first.
#pragma once

#include <windows.h>

class ThreadLock
{
public:
    ThreadLock();
    virtual ~ThreadLock();

    void lock();
    void unlock();

private:
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

    bool m_held;
    CRITICAL_SECTION m_section;
};
