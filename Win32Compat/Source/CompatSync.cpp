// CompatSync.cpp : threads and synchronisation of the Win32 subset: the last error,
// events and waits, critical sections, threads and their ids, sleeps and ticks.
#include "CompatInternal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <new>

#include <unistd.h>

using namespace kelcompat;

namespace {

// One value per thread, so a failure in one thread cannot overwrite the code another is about to
// read.
thread_local DWORD t_lastError = 0;

// Absolute CLOCK_MONOTONIC deadline for a wait of ms milliseconds.
timespec deadlineAfter(DWORD ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second. With 700000000 ns on the clock and ms
    // 1500, the sum is 1200000000 ns, which becomes two seconds more and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L)
    {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// A mutex and a monotonic condition variable: the base of events and threads.
struct Waitable : HandleObject
{
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    explicit Waitable(Kind k) : HandleObject(k)
    {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // The clock must be the one deadlineAfter reads. With the default realtime clock, the
        // deadlines passed to pthread_cond_timedwait would be compared with an unrelated time.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    // No thread may still be blocked in wait when this runs, since destroying a condition variable
    // or mutex in use is undefined.
    ~Waitable() override
    {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }

    // Called with the mutex held: is the object signalled?  If so, consume it.
    virtual bool tryAcquireLocked() = 0;

    // Tests the object under its mutex and sleeps on the condition until the test succeeds or the
    // time runs out. The derived class decides through tryAcquireLocked what signalled means and
    // whether a successful wait uses it up, so that call must not be repeated after it has
    // returned true.
    DWORD wait(DWORD ms)
    {
        pthread_mutex_lock(&mutex);
        DWORD result = WAIT_OBJECT_0;
        if (!tryAcquireLocked())
        {
            if (ms == 0)
                result = WAIT_TIMEOUT;
            else if (ms == INFINITE)
            {
                // The test is repeated after each wake-up, because a condition variable can wake
                // without a signal and another waiter may have consumed an auto-reset event first.
                while (!tryAcquireLocked())
                    pthread_cond_wait(&cond, &mutex);
            }
            else
            {
                // Computed once, before the loop, so that early wake-ups do not lengthen the total
                // wait.
                const timespec deadline = deadlineAfter(ms);
                for (;;)
                {
                    if (tryAcquireLocked())
                        break;
                    if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT)
                    {
                        // A signal that raced with the time-out still counts.
                        result = tryAcquireLocked() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
                        break;
                    }
                }
            }
        }
        pthread_mutex_unlock(&mutex);
        return result;
    }
};

struct Event : Waitable
{
    bool manualReset;
    // Read and written under the mutex once the event is shared. It stays set when nobody is
    // waiting, so a later wait succeeds at once.
    bool signalled;
    Event(bool manual, bool initial) : Waitable(Kind::Event), manualReset(manual), signalled(initial) {}

    bool tryAcquireLocked() override
    {
        if (!signalled)
            return false;
        if (!manualReset)
            signalled = false;  // an auto-reset event releases exactly one waiter
        return true;
    }
};

// Shared by the thread's handle and the running thread; the last to let go frees it.
struct Thread : Waitable
{
    // Starts at two: one reference for the handle given to the caller, one for the running thread.
    std::atomic<int> refs{2};
    bool finished = false;
    // GetExitCodeThread reports this value until finish replaces it.
    DWORD exitCode = STILL_ACTIVE;
    DWORD id = 0;
    unsigned(__stdcall* start)(void*) = nullptr;
    void* arg = nullptr;

    Thread() : Waitable(Kind::Thread) {}

    // Nothing is consumed here and finished is never cleared, so any number of waits on an ended
    // thread succeed.
    bool tryAcquireLocked() override { return finished; }

    void finish(DWORD code)
    {
        pthread_mutex_lock(&mutex);
        // The first exit code is kept; a second call would leave it unchanged.
        if (!finished)
        {
            finished = true;
            exitCode = code;
        }
        // Broadcast, not signal, because the end of a thread releases all its waiters.
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
    }

    void unref()
    {
        // fetch_sub returns the value before the subtraction, so 1 means that this was the last
        // reference. If the handle is closed first, the count goes from 2 to 1 and the thread's
        // own unref deletes the object. The acquire-release order makes the other owner's writes
        // visible before the delete.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

std::atomic<DWORD> g_nextThreadId{0};
thread_local DWORD t_threadId = 0;
// Null in threads that _beginthreadex did not start; _endthreadex relies on that to know whether
// there is an object to finish.
thread_local Thread* t_currentThread = nullptr;

// The first call returns (0 + 1) * 4 = 4, the next 8. Relaxed order is enough, since the counter
// guards no other data.
DWORD newThreadId()
{
    // Like Win32, ids are non-zero multiples of 4.
    return (g_nextThreadId.fetch_add(1, std::memory_order_relaxed) + 1) * 4;
}

}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD code) { t_lastError = code; }

// ---- Events and waits ----
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR)
{
    // Names are not shared between processes here: every event is a fresh one.
    Event* e = new (std::nothrow) Event(manualReset != FALSE, initialState != FALSE);
    if (e == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return e;
}

static Event* asEvent(HANDLE h)
{
    HandleObject* o = asObject(h);
    return o != nullptr && o->kind == Kind::Event ? static_cast<Event*>(o) : nullptr;
}

BOOL WINAPI SetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (e == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The flag changes under the mutex, so a waiter cannot test it, miss this signal and then go
    // to sleep.
    pthread_mutex_lock(&e->mutex);
    e->signalled = true;
    // Manual: everyone waiting goes; auto: the first waiter to look consumes it.
    if (e->manualReset)
        pthread_cond_broadcast(&e->cond);
    else
        pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h)
{
    Event* e = asEvent(h);
    if (e == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pthread_mutex_lock(&e->mutex);
    // There is nobody to wake: clearing the flag cannot release a waiter.
    e->signalled = false;
    pthread_mutex_unlock(&e->mutex);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms)
{
    HandleObject* o = asObject(h);
    // A Find is a HandleObject but not a Waitable, so its kind has to be refused before the cast
    // below.
    if (o == nullptr || (o->kind != Kind::Event && o->kind != Kind::Thread))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return static_cast<Waitable*>(o)->wait(ms);
}

BOOL WINAPI CloseHandle(HANDLE h)
{
    HandleObject* o = asObject(h);
    if (o == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A thread is released by count because it may still be using its object. Other kinds are
    // deleted directly, through the virtual destructor of HandleObject.
    if (o->kind == Kind::Thread)
        static_cast<Thread*>(o)->unref();  // the thread runs on if it has not ended
    else
        delete o;
    return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode)
{
    HandleObject* o = asObject(h);
    if (o == nullptr || o->kind != Kind::Thread || exitCode == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Thread* t = static_cast<Thread*>(o);
    // Pairs with the lock in finish, which may be storing the code at the same moment.
    pthread_mutex_lock(&t->mutex);
    *exitCode = t->exitCode;
    pthread_mutex_unlock(&t->mutex);
    return TRUE;
}

// ---- Critical sections ----
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Win32 lets the owning thread enter a section again. With a default mutex the second entry
    // could block the thread on itself. Two entries need two leaves before another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->kelcompatMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->kelcompatMutex); }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->kelcompatMutex); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs)
{
    // A section held by another thread gives FALSE at once. For the owner it succeeds and counts
    // as one more entry to leave.
    return pthread_mutex_trylock(&cs->kelcompatMutex) == 0 ? TRUE : FALSE;
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->kelcompatMutex); }

// ---- Time and identity ----
void WINAPI Sleep(DWORD ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // When a signal interrupts nanosleep, it stores the time left in ts, so the next round sleeps
    // for the remainder and not for the whole period again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

DWORD WINAPI GetCurrentThreadId(void)
{
    // Threads begun by _beginthreadex already have their id from the trampoline. Others, such as
    // the main thread, get one on their first call and keep it.
    if (t_threadId == 0)
        t_threadId = newThreadId();
    return t_threadId;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

ULONGLONG WINAPI GetTickCount64(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

// Keeps the low 32 bits, so the value wraps to zero after 2^32 ms, about 49.7 days. Unsigned
// subtraction of two readings still gives the right interval across one wrap.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

// ---- Threads ----
static void* threadTrampoline(void* p)
{
    Thread* t = static_cast<Thread*>(p);
    // Takes over the id chosen by the creator, so GetCurrentThreadId agrees with the value stored
    // through threadId.
    t_threadId = t->id;
    t_currentThread = t;
    // This call may not return: _endthreadex ends the thread from inside it and does the finishing
    // and the unref itself.
    const unsigned code = t->start(t->arg);
    t->finish(code);
    t_currentThread = nullptr;
    // Must be the last use of t, which is freed here if the handle has already been closed.
    t->unref();
    return nullptr;
}

uintptr_t __cdecl _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* start)(void*), void* arg,
                                 unsigned initFlag, unsigned* threadId)
{
    // A suspended start is refused rather than ignored, as the thread would otherwise run before
    // the caller expects it.
    if (start == nullptr || (initFlag & CREATE_SUSPENDED) != 0)
    {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Thread* t = new (std::nothrow) Thread();
    if (t == nullptr)
    {
        errno = ENOMEM;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    t->start = start;
    t->arg = arg;
    t->id = newThreadId();
    // Written before the thread can run, as the caller may read it at once.
    if (threadId != nullptr)
        *threadId = t->id;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, because nothing joins these threads. Waiting for the end goes through the
    // condition in Thread, and the system reclaims the thread by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Zero leaves the default size. Smaller requests are raised to PTHREAD_STACK_MIN, below which
    // the attribute call would fail.
    if (stackSize != 0)
        pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, threadTrampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0)
    {
        // No thread exists to drop the second reference, so the object is deleted directly instead
        // of through unref.
        delete t;
        errno = rc;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The result is a handle for WaitForSingleObject, GetExitCodeThread and CloseHandle. The
    // caller owns one reference and gives it back with CloseHandle.
    return reinterpret_cast<uintptr_t>(static_cast<HANDLE>(t));
}

void __cdecl _endthreadex(unsigned retval)
{
    Thread* t = t_currentThread;
    if (t != nullptr)
    {
        t_currentThread = nullptr;
        // The exit code is published before the reference is dropped, since unref may free t.
        t->finish(retval);
        t->unref();
    }
    // Does not return, so the end of threadTrampoline is skipped and the thread's reference is
    // dropped once.
    pthread_exit(nullptr);
}

}  // extern "C"
