// BaseThread and ThreadLock: pacing, stopping, the start limit.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "BaseThread.h"
#include "ThreadLock.h"

namespace {

// Waits on a Win32 event with a generous bound, so a fault fails the test
// instead of hanging it.
const DWORD kBound = 30000;

// A worker following the owners' protocol: wait with the interval, one round of
// work per time-out, then signal the completion event on a stop.
class PacedWorker : public BaseThread
{
public:
    explicit PacedWorker(uint32_t limit, unsigned interval = 1)
        : BaseThread(limit), m_interval(interval),
          m_done(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~PacedWorker() override { CloseHandle(m_done); }

    void run() override
    {
        runs.fetch_add(1);
        while (wait(m_interval) != 0)
            rounds.fetch_add(1);
        SetEvent(m_done);
    }

    bool finished(DWORD bound = kBound) { return WaitForSingleObject(m_done, bound) == WAIT_OBJECT_0; }
    unsigned join(unsigned bound = kBound) { return joinThread(bound); }
    void rearm() { ResetEvent(m_done); }

    std::atomic<int> runs{0};
    std::atomic<int> rounds{0};

private:
    unsigned m_interval;
    HANDLE m_done;
};

// A worker whose body throws: the exception must not leave the thread.  The
// guard's destructor runs only while a handler unwinds the stack (an uncaught
// exception terminates the process without unwinding).
class ThrowingWorker : public BaseThread
{
public:
    ThrowingWorker() : BaseThread(0xFFFFFFFFu), m_unwound(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ThrowingWorker() override { CloseHandle(m_unwound); }
    void run() override
    {
        struct Guard {
            HANDLE event;
            ~Guard() { SetEvent(event); }
        } guard{m_unwound};
        throw std::runtime_error("worker failure");
    }
    HANDLE m_unwound;
};

} // namespace

TEST(BaseThread, WaitReportsTimeOutAndPendingStop)
{
    PacedWorker worker(1);
    EXPECT_EQ(3u, worker.wait(0));
    EXPECT_EQ(0u, worker.stop());
    EXPECT_EQ(0u, worker.wait(0));  // the pending stop, consumed
    EXPECT_EQ(3u, worker.wait(0));  // auto-reset: nothing pending now
    EXPECT_EQ(3u, worker.wait(20)); // the full time-out again
}

TEST(BaseThread, OneStopEndsExactlyOneWait)
{
    PacedWorker worker(1);
    worker.stop();
    worker.stop(); // an auto-reset event stays signalled once, not twice
    EXPECT_EQ(0u, worker.wait(10000));
    EXPECT_EQ(3u, worker.wait(0));
}

TEST(BaseThread, WorkerPacesUntilStoppedAndSignalsCompletion)
{
    PacedWorker worker(0xFFFFFFFFu);
    ASSERT_EQ(0u, worker.start());
    // Let the worker do at least a few rounds before stopping it; the bound only
    // guards against a hang.
    for (DWORD waited = 0; worker.rounds.load() < 3 && waited < kBound; waited += 5)
        Sleep(5);
    EXPECT_GE(worker.rounds.load(), 3);
    worker.stop();
    ASSERT_TRUE(worker.finished());
    EXPECT_EQ(1, worker.runs.load());
}

TEST(BaseThread, JoinWaitsForTheThreadItself)
{
    PacedWorker idle(1);
    EXPECT_EQ((unsigned)WAIT_OBJECT_0, idle.join(0));   // never started: nothing to wait for

    PacedWorker worker(0xFFFFFFFFu, 1000);
    ASSERT_EQ(0u, worker.start());
    EXPECT_EQ((unsigned)WAIT_TIMEOUT, worker.join(0));  // still waiting in run()
    worker.stop();
    ASSERT_TRUE(worker.finished());
    EXPECT_EQ((unsigned)WAIT_OBJECT_0, worker.join());
}

TEST(BaseThread, StopBeforeTheWorkerWaitsEndsItsFirstWait)
{
    PacedWorker worker(0xFFFFFFFFu, 0xFFFFFFFFu); // INFINITE interval
    worker.stop();
    ASSERT_EQ(0u, worker.start());
    ASSERT_TRUE(worker.finished());
    EXPECT_EQ(0, worker.rounds.load());
}

TEST(BaseThread, StartLimitRefusesFurtherThreads)
{
    PacedWorker worker(1, 0xFFFFFFFFu);
    ASSERT_EQ(0u, worker.start());
    worker.stop();
    ASSERT_TRUE(worker.finished());

    worker.rearm();
    EXPECT_EQ(4u, worker.start());
    EXPECT_FALSE(worker.finished(50)); // no second worker ran
    EXPECT_EQ(1, worker.runs.load());
}

TEST(BaseThread, ZeroStartLimitNeverStarts)
{
    PacedWorker worker(0);
    EXPECT_EQ(4u, worker.start());
    EXPECT_EQ(0, worker.runs.load());
}

TEST(BaseThread, RestartAfterAWorkerEndedRunsAgain)
{
    PacedWorker worker(2, 0xFFFFFFFFu);
    for (int i = 1; i <= 2; ++i) {
        worker.rearm();
        ASSERT_EQ(0u, worker.start());
        worker.stop();
        ASSERT_TRUE(worker.finished());
        EXPECT_EQ(i, worker.runs.load());
    }
    EXPECT_EQ(4u, worker.start());
}

TEST(BaseThread, ExceptionInRunEndsOnlyTheWorker)
{
    ThrowingWorker worker;
    ASSERT_EQ(0u, worker.start());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker.m_unwound, kBound));
}

TEST(BaseThread, DestroyWithoutStart)
{
    PacedWorker* worker = new PacedWorker(1);
    delete worker; // closes the stop event only
    SUCCEED();
}

TEST(ThreadLock, UnlockWithoutLockDoesNothing)
{
    ThreadLock lock;
    lock.unlock();
    lock.lock();
    lock.unlock();
    lock.unlock();
    lock.lock(); // still usable
    lock.unlock();
}

TEST(ThreadLock, ExcludesOtherThreads)
{
    struct Shared {
        ThreadLock lock;
        int counter = 0;
    } shared;
    class Adder : public BaseThread
    {
    public:
        Adder(Shared& s) : BaseThread(1), m_shared(s), m_done(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
        ~Adder() override { CloseHandle(m_done); }
        void run() override
        {
            for (int i = 0; i < 10000; ++i) {
                m_shared.lock.lock();
                ++m_shared.counter;
                m_shared.lock.unlock();
            }
            SetEvent(m_done);
        }
        Shared& m_shared;
        HANDLE m_done;
    };
    Adder a(shared), b(shared);
    ASSERT_EQ(0u, a.start());
    ASSERT_EQ(0u, b.start());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.m_done, kBound));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(b.m_done, kBound));
    EXPECT_EQ(20000, shared.counter);
}

TEST(ThreadLock, DestroyingAHeldLockReleasesIt)
{
    // Under the sanitizers and Wine a critical section deleted while held is a
    // leak or an error; the destructor leaves it first.
    ThreadLock* lock = new ThreadLock;
    lock->lock();
    delete lock;
    SUCCEED();
}
