// The worker's wait for its next step over a seam that can refuse any system call:
// which way it waits, what it gives back on every way out, a stop ending it at once, and
// the steps it keeps.  The same cases run natively and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BaseThread.h"
#include "KelErrCapture.h"
#include "LouthTestSupport.h"
#include "PollRhythm.h"
#include "PollWait.h"

using namespace louthtest;

namespace {

std::int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The ways the seam can be set, each with the way the wait should take.
struct Setting
{
    const char* name;
    bool refuseTimer, refuseSet, refusePeriod;
    PollWait::Way way;
};

const Setting kWays[] = {
    {"the timer taken", false, false, false, PollWait::HighResolutionTimer},
    {"the flag refused: the resolution raised", true, false, false, PollWait::RaisedPeriod},
    {"the flag refused, the resolution refused too", true, false, true, PollWait::PlainWait},
};

void Apply(const Setting& s, CountingWaitApi& api)
{
    api.refuseTimer = s.refuseTimer;
    api.refuseSet = s.refuseSet;
    api.refusePeriod = s.refusePeriod;
}

class PollWaitTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(nullptr, stop); }
    void TearDown() override { CloseHandle(stop); }
    KelErrCapture log;
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

} // namespace

// Whatever the system refuses, and however the waits end, what the set-up took is given
// back when the wait goes, and only that: a timer closed once, a raised resolution ended
// once, a refused one never.
TEST_F(PollWaitTest, EveryWaySetsUpAndGivesBack)
{
    struct Case
    {
        Setting setting;
        int failWaitAt;
        unsigned results[2];   // of two waits of 2 ms
        int timers, sets, begins, ends;
    };
    const unsigned T = BaseThread::WaitTimedOut, S = BaseThread::WaitStopped;
    const Case cases[] = {
        {kWays[0], 0, {T, T}, 1, 2, 0, 0},
        {kWays[1], 0, {T, T}, 0, 0, 1, 1},
        {kWays[2], 0, {T, T}, 0, 0, 1, 0},
        {{"the timer made, setting it refused", false, true, false, PollWait::RaisedPeriod}, 0, {T, T}, 1, 1, 1, 1},
        {{"the timer made, setting it refused, the resolution refused", false, true, true, PollWait::PlainWait},
         0, {T, T}, 1, 1, 1, 0},
        {{"the timer taken, its wait fails", false, false, false, PollWait::HighResolutionTimer}, 1, {S, T}, 1, 2, 0, 0},
        {{"the flag refused, the wait fails", true, false, false, PollWait::RaisedPeriod}, 1, {S, T}, 0, 0, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.setting.name);
        CountingWaitApi api;
        Apply(c.setting, api);
        api.failWaitAt = c.failWaitAt;
        {
            PollWait wait(stop, api);
            EXPECT_EQ(c.results[0], wait.Wait(2000));
            EXPECT_EQ(c.results[1], wait.Wait(2000));
            EXPECT_EQ(c.setting.way, wait.Current());
            // While the wait lives, the raised resolution stays and the timer (if any) open.
            EXPECT_EQ(0, api.ends.load());
            EXPECT_EQ(c.setting.way == PollWait::HighResolutionTimer ? 0 : c.timers, api.timersClosed.load());
        }
        // A station's trace says when the wait is not exact: one line per fall-back step.
        const size_t fellBack = c.setting.refuseTimer || c.setting.refuseSet;
        EXPECT_EQ(fellBack + (c.setting.way == PollWait::PlainWait), log.Lines().size());
        log.Clear();
        EXPECT_EQ(c.timers, api.timersMade.load());
        EXPECT_EQ(c.timers, api.timersClosed.load());
        EXPECT_EQ(c.sets, api.sets.load());
        EXPECT_EQ(c.begins, api.begins.load());
        EXPECT_EQ(c.ends, api.ends.load());
        EXPECT_EQ(api.raised.load(), api.ends.load());
        // On the timer two handles, the stop first; otherwise the stop alone, in whole ms.
        for (const CountingWaitApi::Asked& a : api.Waits())
        {
            if (c.setting.way == PollWait::HighResolutionTimer)
                EXPECT_EQ(2u, a.count);
            else
                EXPECT_EQ((std::vector<DWORD>{1, 2}), (std::vector<DWORD>{a.count, a.timeoutMs}));
        }
    }
}

// A stop ends a long wait at once on every way, one made before the wait too; each stop
// ends one wait only, and a step due at once still sees a pending stop.
TEST_F(PollWaitTest, AStopEndsTheWaitAtOnce)
{
    for (const Setting& s : kWays)
    {
        SCOPED_TRACE(s.name);
        CountingWaitApi api;
        Apply(s, api);
        PollWait wait(stop, api);
        ASSERT_EQ(s.way, wait.Current());

        const std::int64_t t0 = NowUs();
        std::thread stopper([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            SetEvent(stop);
        });
        EXPECT_EQ(BaseThread::WaitStopped, wait.Wait(60000000));
        stopper.join();
        EXPECT_LT(NowUs() - t0, 5000000) << "the stop did not end the 60 s wait";

        SetEvent(stop);
        const std::int64_t t1 = NowUs();
        EXPECT_EQ(BaseThread::WaitStopped, wait.Wait(60000000));
        EXPECT_LT(NowUs() - t1, 5000000);
        EXPECT_EQ(BaseThread::WaitTimedOut, wait.Wait(20000));

        SetEvent(stop);
        EXPECT_EQ(BaseThread::WaitStopped, wait.Wait(0));
        EXPECT_EQ(BaseThread::WaitTimedOut, wait.Wait(0));
    }
}

// Driven by the worker's rhythm, every way keeps the 33 ms steps: over 14 steps the
// polls come 33 ms apart on average, and no wait is asked for more than a step and the
// part of a millisecond that a wait in whole milliseconds leaves.
TEST_F(PollWaitTest, StepsKeepTheirInterval)
{
    for (const Setting& s : kWays)
    {
        SCOPED_TRACE(s.name);
        CountingWaitApi api;
        Apply(s, api);
        PollWait wait(stop, api);
        PollRhythm rhythm(33);
        std::vector<std::int64_t> woke;
        for (int i = 0; i < 16; ++i)
        {
            const std::int64_t askedUs = rhythm.NextWaitUs(NowUs());
            EXPECT_LE(askedUs, 34000);   // a step, and the millisecond an early wake left
            ASSERT_EQ(BaseThread::WaitTimedOut, wait.Wait(askedUs, rhythm.IntervalMs(), rhythm.Continues()));
            woke.push_back(NowUs());
        }
        // From the second step: a late first wake would shorten the mean.
        const double meanMs = double(woke.back() - woke[1]) / 14.0 / 1000.0;
        EXPECT_GE(meanMs, 32.0);
        EXPECT_LE(meanMs, 35.0);
    }
}

// On the timer, steps that follow each other are the periods of one periodic setting:
// the timer is set when the steps start and again only when they start afresh (a poll
// that ran a whole interval past its next step), and a poll that ran past its next step
// by less gets that step at once and the steps after it on the same grid.
TEST_F(PollWaitTest, TheTimerIsSetOnlyWhenTheStepsStart)
{
    struct Case
    {
        const char* name;
        int slowPollMs;   // how long the poll after the fifth step takes (0: no time)
        int sets;
        bool nextAtOnce;  // the step after the slow poll comes without a wait
    };
    const Case cases[] = {
        {"steps that follow each other", 0, 1, false},
        {"a poll past its next step by less than an interval", 40, 1, true},
        {"a poll past its next step by more than an interval", 80, 2, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingWaitApi api;
        PollWait wait(stop, api);
        ASSERT_EQ(PollWait::HighResolutionTimer, wait.Current());
        PollRhythm rhythm(33);
        std::vector<std::int64_t> woke;
        for (int i = 0; i < 12; ++i)
        {
            const std::int64_t askedUs = rhythm.NextWaitUs(NowUs());
            const std::int64_t before = NowUs();
            ASSERT_EQ(BaseThread::WaitTimedOut, wait.Wait(askedUs, rhythm.IntervalMs(), rhythm.Continues()));
            woke.push_back(NowUs());
            if (i == 6 && c.slowPollMs > 0)
            {
                EXPECT_EQ(c.nextAtOnce, askedUs == 0);
                if (c.nextAtOnce)
                {
                    EXPECT_LT(woke.back() - before, 5000) << "the step was due at once";
                }
                else
                {
                    EXPECT_GE(woke.back() - before, 30000) << "a fresh start waits its whole step";
                }
            }
            if (i == 5 && c.slowPollMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.slowPollMs));
        }
        EXPECT_EQ(c.sets, api.sets.load());
        EXPECT_EQ(33, api.lastPeriodMs.load());
        // The last steps keep the grid they are on: 33 ms apart on average.
        const double meanMs = double(woke.back() - woke[8]) / 3.0 / 1000.0;
        EXPECT_GE(meanMs, 32.0);
        EXPECT_LE(meanMs, 35.0);
    }
}
