// KelWorkerRelease.h : the host's last Release made on an object's own worker thread,
// from inside one of its notifications.  The worker cannot wait for itself, so
// FinalRelease only keeps the frame's delete and asks the worker to stop; once the
// notification has returned and the worker has left its loop, the worker does the
// teardown a release on any other thread does and frees the object on its own thread.
//
//   run():           Enter(); loop; Leave(); if (Deferred()) { teardown; Finish(detachThread()); return; }
//   FinalRelease():  if (Defer(destroy)) { stop(); return false; }  then the usual teardown
#pragma once
#include <windows.h>

#include "KelComFrame.h"
#include "KelModuleLock.h"

class KelWorkerRelease
{
public:
    // The worker's own first and last steps.
    void Enter() { __atomic_store_n(&m_thread, (LONG)GetCurrentThreadId(), __ATOMIC_SEQ_CST); }
    void Leave() { __atomic_store_n(&m_thread, 0, __ATOMIC_SEQ_CST); }

    // True on the running worker's own thread (inside a notification).
    bool OnWorker() const { return (DWORD)__atomic_load_n(&m_thread, __ATOMIC_SEQ_CST) == GetCurrentThreadId(); }

    // From FinalRelease: on the worker, keeps destroy for Finish and says true; the
    // caller then stops the worker and tells the frame not to delete.
    bool Defer(const KelFrameDelete& destroy)
    {
        if (!OnWorker())
            return false;
        m_destroy = destroy;
        m_deferred = true;
        return true;
    }
    // Written and read on the worker thread only.
    bool Deferred() const { return m_deferred; }

    // The worker's end, after its teardown: the thread still returns through module
    // code after the object has gone, so the module stays locked until the thread
    // (its handle, given up by the caller) has ended.  The object, this member with
    // it, is gone when this returns.
    void Finish(HANDLE workerThread)
    {
        KelModuleHoldUntilEnded(workerThread);
        const KelFrameDelete destroy = m_destroy;
        destroy();
    }

private:
    volatile LONG m_thread = 0;   // id of the running worker, 0 when none; set by the worker
    bool m_deferred = false;
    KelFrameDelete m_destroy = {nullptr, nullptr};
};
