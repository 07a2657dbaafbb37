// Events, waits, threads, critical sections and interlocked operations.
// Portable: the Windows build runs the same cases against Wine.
#include <windows.h>
#include <mmsystem.h>
#include <process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

// Generous bound for "this must happen": a broken wait fails the test instead of hanging it.
constexpr DWORD kBound = 10000;

// One row of the table below. Each row pairs a kind of event with what repeated waits on it must
// return, since a wait on an auto-reset event also changes its state.
struct EventCase
{
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    // Results of three zero time-out waits in a row.
    DWORD waits[3];
};

// Three waits in a row tell the kinds apart. A set auto-reset event satisfies one wait and then
// times out, while a set manual-reset event satisfies all three. A zero time-out only polls, so no
// case can block.
TEST(CompatEvent, InitialStateAndResetKind)
{
    const EventCase cases[] = {
        {"auto, set", FALSE, TRUE, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"auto, clear", FALSE, FALSE, {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"manual, set", TRUE, TRUE, {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {"manual, clear", TRUE, FALSE, {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}},
    };
    for (const EventCase& c : cases)
    {
        // Adds the row's name to a failure message, as the checks share the same lines for all
        // rows.
        SCOPED_TRACE(c.name);
        HANDLE e = CreateEvent(nullptr, c.manualReset, c.initialState, nullptr);
        ASSERT_NE(e, nullptr);
        for (DWORD expected : c.waits)
            EXPECT_EQ(WaitForSingleObject(e, 0), expected);
        EXPECT_TRUE(CloseHandle(e));
    }
}

TEST(CompatEvent, SetAndResetOnEachKind)
{
    HANDLE autoEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE manualEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manualEvent, nullptr);

    // Setting twice is still one signal: the first wait consumes it.
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(SetEvent(autoEvent));
    // INFINITE returns at once here because the signal is already pending. The poll after it shows
    // that the two sets did not add up to two signals.
    EXPECT_EQ(WaitForSingleObject(autoEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);

    // A reset withdraws a pending signal.
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(ResetEvent(autoEvent));
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(SetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 10), WAIT_OBJECT_0);
    // A second wait without another SetEvent succeeds because a manual-reset event is not consumed
    // by waiting. Only the ResetEvent below clears it.
    EXPECT_EQ(WaitForSingleObject(manualEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    CloseHandle(autoEvent);
    CloseHandle(manualEvent);
}

TEST(CompatEvent, TimedWaitLastsAtLeastItsTimeOut)
{
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // Tick counts are unsigned, so the difference taken below stays right even if the counter
    // wraps to zero between the two readings.
    const DWORD before = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(e, 60), WAIT_TIMEOUT);
    // Only a lower bound; tick resolution on Windows is about 16 ms.
    EXPECT_GE(GetTickCount() - before, 40u);
    CloseHandle(e);
}

TEST(CompatEvent, BadHandlesFail)
{
    // Clears the thread's last error first, so the code checked afterwards must come from the
    // failing call and not from an earlier one.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_FALSE(ResetEvent(nullptr));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- Waitable timers ----

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Milliseconds passed since t0, with fractions. The steady clock is not moved by changes to the
// system time, so the bounds checked with it hold even if the wall clock is set.
double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Due relative (negative, in 100 ns) or absolute (a UTC FILETIME) from now.
BOOL setDueIn(HANDLE timer, LONGLONG ms, bool absolute = false)
{
    LARGE_INTEGER due;
    // Timer due times count in units of 100 ns, 10000 to the millisecond, and a negative value
    // means relative: 40 ms becomes -400000. For ms = 0 the value is 0, which is not negative and
    // so reads as an absolute time long past, making the timer due at once.
    due.QuadPart = -ms * 10000;
    if (absolute)
    {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Joins the two 32-bit halves into one 64-bit count of 100 ns units. The high half must be
        // widened before the shift, since shifting a 32-bit value by 32 is undefined. Adding ms *
        // 10000 gives a positive, hence absolute, due time.
        due.QuadPart = ((LONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime) + ms * 10000;
    }
    // A period of 0 makes the timer come due once. Setting a timer that is already set replaces
    // its earlier due time, which the tests use to arm the same timer repeatedly.
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
}

// One row per way of creating and setting a timer. Without the manual-reset flag a timer acts like
// an auto-reset event, so one wait consumes its signal.
struct TimerCase
{
    const char* name;
    DWORD flags;
    bool absolute;
    // Results of three zero time-out waits once it is due.
    DWORD afterDue[3];
};

// Takes each timer through its states: never set, set but not due, due, set again while pending or
// signalled, and due at once.
TEST(CompatTimer, SignalledOnceDueByItsKind)
{
    const TimerCase cases[] = {
        {"auto, relative", 0, false, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"auto, high resolution", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, false, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"auto, absolute", 0, true, {WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}},
        {"manual", CREATE_WAITABLE_TIMER_MANUAL_RESET, false, {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
    };
    for (const TimerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, c.flags, TIMER_ALL_ACCESS);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT) << "never set";
        // Read before the timer is set, so the measured time covers the whole delay.
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(setDueIn(t, 40, c.absolute));
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT) << "not due yet";
        EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
        EXPECT_GE(msSince(t0), 39.0);
        EXPECT_LT(msSince(t0), double(kBound));
        for (int i = 1; i < 3; ++i)   // the wait above was the first
            EXPECT_EQ(WaitForSingleObject(t, 0), c.afterDue[i]);
        // Set again: not signalled until due anew.
        ASSERT_TRUE(setDueIn(t, 10000));
        // The manual timer was still signalled before it was set again, so a time-out here shows
        // that setting it also clears the old signal.
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
        // Replaces the 10 s due time set just above, so the test does not have to wait for it.
        ASSERT_TRUE(setDueIn(t, 0));
        // These waits allow 20 ms each, giving the timer a moment to become signalled. For an
        // auto-reset timer the second and third waits run to their time-out.
        for (DWORD expected : c.afterDue)
            EXPECT_EQ(WaitForSingleObject(t, 20), expected);
        EXPECT_TRUE(CloseHandle(t));
    }
}

// A periodic timer comes due at every period from its first due moment without being
// set again; periods that pass unwaited signal once, not once each; set again without
// a period it is due once.
TEST(CompatTimer, APeriodicTimerKeepsItsStepsAndSignalsMissedOnesOnce)
{
    for (DWORD flags : {DWORD(0), DWORD(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)})
    {
        SCOPED_TRACE(flags ? "high resolution" : "plain");
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
        ASSERT_NE(t, nullptr);
        LARGE_INTEGER due;
        // The due time is in 100 ns units, so this is 20 ms from now, while the period passed to
        // SetWaitableTimer is in milliseconds.
        due.QuadPart = -20 * 10000;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(SetWaitableTimer(t, &due, 20, nullptr, nullptr, FALSE));
        for (int i = 1; i <= 5; ++i)
            ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0) << "step " << i;
        // Five steps of 20 ms from the start, not five waits of 20 ms after each wake.
        EXPECT_GE(msSince(t0), 99.0);
        // The fifth step is due at 100 ms. The upper bound is wide to allow for a busy machine.
        EXPECT_LT(msSince(t0), 100.0 + 1000.0);

        // The fifth step fell at about 100 ms, so this sleep ends near 170 ms. The steps at 120,
        // 140 and 160 ms have passed by then and the next is due at 180 ms.
        Sleep(70);   // three steps pass unwaited
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT) << "the missed steps signal once";
        EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0) << "and the steps go on";

        due.QuadPart = -10 * 10000;
        ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
        // 60 ms spans three of the old 20 ms periods, so a period left over from the earlier
        // setting would show up here as a signal.
        EXPECT_EQ(WaitForSingleObject(t, 60), WAIT_TIMEOUT) << "once, without a period";
        EXPECT_TRUE(CloseHandle(t));
    }
}

// Thread function that sets the event it is given. The delay gives the starting thread time to
// enter its wait, so that the signal ends a wait in progress.
unsigned __stdcall setAfter30ms(void* event)
{
    Sleep(30);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

// An event and a timer waited on together, as a worker waits for a stop or its step.
TEST(CompatTimer, WaitOnAnEventAndATimer)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(t, nullptr);
    // The order matters: the result is WAIT_OBJECT_0 plus the index of the handle that ended the
    // wait, so 0 stands for the event and 1 for the timer. If both are signalled the event wins.
    const HANDLE both[2] = {e, t};

    // Neither: the time-out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30), WAIT_TIMEOUT);
    EXPECT_GE(msSince(t0), 25.0);

    // The timer comes due first.
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(setDueIn(t, 33));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0 + 1);
    EXPECT_GE(msSince(t0), 32.0);
    EXPECT_LT(msSince(t0), 1000.0);

    // The event set by another thread ends a wait for a timer due much later, at once.
    ASSERT_TRUE(setDueIn(t, 60000));
    t0 = std::chrono::steady_clock::now();
    HANDLE setter = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, setAfter30ms, e, 0, nullptr));
    ASSERT_NE(setter, nullptr);
    // The timer is 60 s away and the wait is bounded at 10 s, so success here can only come from
    // the event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0);
    EXPECT_LT(msSince(t0), 5000.0);
    // Lets the setter thread finish before the event is used again and finally closed.
    WaitForSingleObject(setter, kBound);
    CloseHandle(setter);

    // Both signalled: the lower index, and the other stays signalled.
    ASSERT_TRUE(setDueIn(t, 0));
    // Lets the timer become signalled before the event is set, so that the next wait finds both
    // ready.
    Sleep(5);
    SetEvent(e);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, kBound), WAIT_OBJECT_0 + 1);
    // Both handles are auto-reset and each of the two waits above consumed one signal, so nothing
    // is left.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);

    SetLastError(0);
    // One bad handle fails the whole call, even though the other one is valid.
    const HANDLE bad[2] = {e, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(t);
    CloseHandle(e);
}

// What a module looks up at run time rather than importing: the timer from kernel32,
// the timer resolution from winmm in the system folder.
TEST(CompatTimer, LookedUpInTheSystemModules)
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(GetProcAddress(kernel, "CreateWaitableTimerExW"), nullptr);
    // The counterpart of the check above: a name that is not exported must give null, not some
    // placeholder address.
    EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunctionAnywhere"), nullptr);

    char folder[MAX_PATH];
    const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, UINT(MAX_PATH));
    // On success the length leaves out the terminating null, but the size asked for includes it. A
    // folder of 19 characters returns 19 when it fits and 20 when the buffer is too small.
    EXPECT_EQ(GetSystemDirectoryA(folder, 1), n + 1) << "too small a buffer: the size needed";
    HMODULE winmm = LoadLibraryA((std::string(folder) + "\\winmm.dll").c_str());
    ASSERT_NE(winmm, nullptr);
    typedef UINT(WINAPI * PeriodFn)(UINT);
    // Casting by way of void (*)() keeps GCC's warning about incompatible function types quiet.
    // The final type must match the real signature and calling convention.
    PeriodFn begin = reinterpret_cast<PeriodFn>(reinterpret_cast<void (*)()>(GetProcAddress(winmm, "timeBeginPeriod")));
    PeriodFn end = reinterpret_cast<PeriodFn>(reinterpret_cast<void (*)()>(GetProcAddress(winmm, "timeEndPeriod")));
    ASSERT_NE(begin, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(begin(1), UINT(TIMERR_NOERROR));
    // Each successful timeBeginPeriod needs a timeEndPeriod with the same value, or the requested
    // resolution stays in force.
    EXPECT_EQ(end(1), UINT(TIMERR_NOERROR));
    EXPECT_EQ(begin(0), UINT(TIMERR_NOCANDO));
    // The library was loaded by its full path, yet it must also be found by its bare name and be
    // the same module.
    EXPECT_EQ(GetModuleHandleA("winmm.dll"), winmm);
    EXPECT_TRUE(FreeLibrary(winmm));
}

// ---- Threads ----

struct Waiter
{
    HANDLE event;
    std::atomic<int>* woken;
};

// Blocks until the event is signalled, then counts itself. The count is raised before the thread
// ends, so whoever has waited on the thread handle sees it included. The exit code is 42 only if
// the wait succeeded.
unsigned __stdcall waitThenCount(void* p)
{
    Waiter* w = static_cast<Waiter*>(p);
    const DWORD r = WaitForSingleObject(w->event, INFINITE);
    w->woken->fetch_add(1);
    return r == WAIT_OBJECT_0 ? 42u : 1u;
}

// Starts fn(arg) on a new thread and returns its handle, which the caller must close, or null on
// failure. The argument is passed as a bare pointer, so it must stay alive while the thread uses
// it.
HANDLE startThread(unsigned(__stdcall* fn)(void*), void* arg, unsigned* id = nullptr)
{
    unsigned ignored = 0;
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, arg, 0, id ? id : &ignored));
}

TEST(CompatThread, WaitOnThreadHandleEndsWithTheThread)
{
    std::atomic<int> woken{0};
    Waiter w{CreateEvent(nullptr, FALSE, FALSE, nullptr), &woken};
    HANDLE t = startThread(waitThenCount, &w);
    ASSERT_NE(t, nullptr);

    // Still blocked on the event: the thread handle is not signalled.
    EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    // Until a thread ends, its exit code reads as STILL_ACTIVE, which is 259. A thread function
    // should therefore not return that value itself.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    SetEvent(w.event);
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(CloseHandle(t));
    CloseHandle(w.event);
}

// Two threads block on one auto-reset event. Each SetEvent must let exactly one of them through,
// and either may be the first.
TEST(CompatThread, AutoResetReleasesOneWaiterPerSignal)
{
    std::atomic<int> woken{0};
    Waiter w{CreateEvent(nullptr, FALSE, FALSE, nullptr), &woken};
    HANDLE a = startThread(waitThenCount, &w);
    HANDLE b = startThread(waitThenCount, &w);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    SetEvent(w.event);
    HANDLE first = nullptr;
    HANDLE second = nullptr;
    // Whichever thread the signal released ends; the other stays blocked.
    for (DWORD waited = 0; first == nullptr && waited < kBound; waited += 10)
    {
        // The 10 ms wait on one thread paces the loop while the other is only polled, so each
        // round adds about 10 ms to the time waited.
        if (WaitForSingleObject(a, 10) == WAIT_OBJECT_0)
        {
            first = a;
            second = b;
        }
        else if (WaitForSingleObject(b, 0) == WAIT_OBJECT_0)
        {
            first = b;
            second = a;
        }
    }
    ASSERT_NE(first, nullptr) << "no waiter was released";
    EXPECT_EQ(WaitForSingleObject(second, 50), WAIT_TIMEOUT);
    EXPECT_EQ(woken.load(), 1);
    // The event was consumed by the waiter that saw it.
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);

    SetEvent(w.event);
    EXPECT_EQ(WaitForSingleObject(second, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(woken.load(), 2);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(w.event);
}

// The threads need not have reached their wait when the event is set. It stays signalled, so a
// late one passes straight through.
TEST(CompatThread, ManualResetReleasesEveryWaiter)
{
    std::atomic<int> woken{0};
    Waiter w{CreateEvent(nullptr, TRUE, FALSE, nullptr), &woken};
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(startThread(waitThenCount, &w));
    SetEvent(w.event);
    for (HANDLE t : threads)
    {
        EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(woken.load(), 4);
    // Still set: a manual event stays signalled until reset.
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
    CloseHandle(w.event);
}

struct IdProbe
{
    DWORD seenInside = 0;
};

unsigned __stdcall recordId(void* p)
{
    static_cast<IdProbe*>(p)->seenInside = GetCurrentThreadId();
    return 0;
}

TEST(CompatThread, IdOutParameterMatchesTheThreadsOwnId)
{
    IdProbe probe;
    unsigned id = 0;
    HANDLE t = startThread(recordId, &probe, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // The thread must have ended before its record is read, so a failed wait stops the test here.
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(probe.seenInside, static_cast<DWORD>(id));
    EXPECT_NE(probe.seenInside, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    CloseHandle(t);
}

// _endthreadex ends the calling thread inside the call and makes 7 its exit code. The write after
// it would reveal a call that returned.
unsigned __stdcall endEarly(void* p)
{
    _endthreadex(7);
    *static_cast<int*>(p) = 1;  // never reached
    return 0;
}

TEST(CompatThread, EndThreadExSetsTheExitCode)
{
    int reached = 0;
    HANDLE t = startThread(endEarly, &reached);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(reached, 0);
    CloseHandle(t);
}

// A pair of events that lets a test hold a thread back and then hear from it without using its
// thread handle.
struct Signaller
{
    HANDLE go;
    HANDLE done;
};

unsigned __stdcall signalWhenTold(void* p)
{
    Signaller* s = static_cast<Signaller*>(p);
    WaitForSingleObject(s->go, INFINITE);
    SetEvent(s->done);
    return 0;
}

TEST(CompatThread, ClosingTheHandleLeavesTheThreadRunning)
{
    Signaller s{CreateEvent(nullptr, FALSE, FALSE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    HANDLE t = startThread(signalWhenTold, &s);
    ASSERT_NE(t, nullptr);
    // The thread cannot get past its wait on go yet, so the handle is closed while it is still
    // running. With the handle gone, the done event is the only sign that it carried on.
    EXPECT_TRUE(CloseHandle(t));
    SetEvent(s.go);
    EXPECT_EQ(WaitForSingleObject(s.done, kBound), WAIT_OBJECT_0);
    CloseHandle(s.go);
    CloseHandle(s.done);
}

// ---- Critical sections ----

struct TryProbe
{
    CRITICAL_SECTION* cs;
    BOOL got = FALSE;
};

// Tries to enter without blocking and records the outcome. It leaves again only after a successful
// entry, since a thread may leave only a section it owns.
unsigned __stdcall tryFromOtherThread(void* p)
{
    TryProbe* probe = static_cast<TryProbe*>(p);
    probe->got = TryEnterCriticalSection(probe->cs);
    if (probe->got)
        LeaveCriticalSection(probe->cs);
    return 0;
}

// Asks from a fresh thread because the section is recursive: the owner's own attempt would succeed
// and prove nothing. The result is read after the wait for that thread.
BOOL otherThreadCanEnter(CRITICAL_SECTION* cs)
{
    TryProbe probe;
    probe.cs = cs;
    HANDLE t = startThread(tryFromOtherThread, &probe);
    WaitForSingleObject(t, kBound);
    CloseHandle(t);
    return probe.got;
}

TEST(CompatCriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EXPECT_TRUE(otherThreadCanEnter(&cs));

    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner may enter again
    // A successful try counts as an entry too. The section is now held three times and takes three
    // leaves to free.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_FALSE(otherThreadCanEnter(&cs));

    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(otherThreadCanEnter(&cs)) << "still held once";
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(otherThreadCanEnter(&cs));
    DeleteCriticalSection(&cs);
}

// ---- Interlocked operations ----

struct Counter
{
    LONG volatile value = 0;
    CRITICAL_SECTION cs;
    LONG guarded = 0;
};

// Each round adds two and takes away one from value, so it rises by 1, as guarded does. After
// 20000 rounds both have grown by 20000 per thread.
unsigned __stdcall hammer(void* p)
{
    Counter* c = static_cast<Counter*>(p);
    for (int i = 0; i < 20000; ++i)
    {
        InterlockedIncrement(&c->value);
        InterlockedDecrement(&c->value);
        InterlockedIncrement(&c->value);
        EnterCriticalSection(&c->cs);
        // A plain read, add and write, which could lose counts between threads. It stays exact
        // only while the section really excludes the others.
        ++c->guarded;
        LeaveCriticalSection(&c->cs);
    }
    return 0;
}

TEST(CompatInterlocked, CountsStayExactUnderContention)
{
    Counter c;
    InitializeCriticalSection(&c.cs);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(startThread(hammer, &c));
    for (HANDLE t : threads)
    {
        EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    // 4 threads times 20000 rounds. A lost update in either total would leave it off this number.
    EXPECT_EQ(c.value, 80000);
    EXPECT_EQ(c.guarded, 80000);
    // Allowed only once no thread can still use the section, hence after the waits above.
    DeleteCriticalSection(&c.cs);
}

TEST(CompatInterlocked, ResultsFollowWin32)
{
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);      // the new value
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);     // the old value
    // The arguments are the target, the new value and then the expected one. 9 is not 8, so
    // nothing is written. In both cases the old value is returned, so comparing it with the
    // expected one tells whether the swap took place.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged, old value
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);  // match: swapped, old value
    EXPECT_EQ(v, 1);
    // The lowest 32-bit value, -2147483648. One less wraps round to 2147483647.
    LONG volatile low = static_cast<LONG>(0x80000000u);
    EXPECT_EQ(InterlockedDecrement(&low), 0x7FFFFFFF);  // 32-bit wrap
}

}  // namespace
