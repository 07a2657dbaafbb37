// poll_time: where a poll period of the Louth worker goes, measured in the build it runs
// in (the Windows build under Wine, or natively).  Connects to a LouthSim with APILIB32,
// then does what the worker does: waits with the worker's PollWait on an event that is
// never set until the next 33 ms step (PollRhythm), then makes the status poll (ordinals
// 5, 5, 6); every 10th period also one event exchange (2, 3), as for a changed list.
// Prints median, p99 and max in microseconds of the wait's overshoot past the time
// asked, of the poll's start past its step, of each vendor call, and of the whole period.
//   poll_time host:port [periods] [timer|period|plain]
// timer (the default) is the worker's wait as the system allows it; period makes it take
// its fall-back (the system's timer refused, the resolution raised to 1 ms); plain is a
// bare time-out on the event in whole milliseconds, without PollWait.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "APILIB32.h"
#include "PollRhythm.h"
#include "PollWait.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

void Report(const char* what, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)us.size()))]; };
    std::printf("%-34s n=%5zu  median %9.1f us  p99 %9.1f us  max %9.1f us\n", what, us.size(), at(0.5),
                at(0.99), us.back());
}

// The system's calls, but no high-resolution timer: the wait's fall-back.
class NoTimerApi : public PollWaitApi
{
public:
    HANDLE CreateHighResolutionTimer() override
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    BOOL SetTimer(HANDLE timer, std::int64_t dueUs, LONG periodMs) override
    {
        return system.SetTimer(timer, dueUs, periodMs);
    }
    BOOL CloseTimer(HANDLE timer) override { return system.CloseTimer(timer); }
    DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD ms) override
    {
        return system.WaitForAny(count, handles, ms);
    }
    UINT BeginPeriod(UINT ms) override { return system.BeginPeriod(ms); }
    UINT EndPeriod(UINT ms) override { return system.EndPeriod(ms); }

private:
    PollWaitApi& system = PollWaitDefaultApi();
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: poll_time host:port [periods] [timer|period|plain]\n");
        return 2;
    }
    const int periods = argc > 2 ? std::atoi(argv[2]) : 600;
    const std::string mode = argc > 3 ? argv[3] : "timer";
    if (mode != "timer" && mode != "period" && mode != "plain")
    {
        std::fprintf(stderr, "poll_time: the wait is timer, period or plain, not %s\n", mode.c_str());
        return 2;
    }
    char errorText[LOUTH_ERROR_TEXT_SIZE] = {};
    unsigned char h = LouthConnect(argv[1], "poll_time", errorText, 2, 0);
    if (!h)
    {
        std::fprintf(stderr, "LouthConnect: %s\n", errorText);
        return 3;
    }
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
    static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    static unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
    static unsigned char reply[LOUTH_MESSAGE_SIZE];
    std::vector<double> overshoot, late, first, second, result, poll, send, receive, period;
    // Set up before the clock starts: the fall-back loads winmm.
    NoTimerApi noTimer;
    PollWait pause(never, mode == "period" ? static_cast<PollWaitApi&>(noTimer) : PollWaitDefaultApi());
    static const char* const ways[] = {"high-resolution timer", "resolution raised to 1 ms", "plain time-out"};
    std::printf("wait: %s\n", mode == "plain" ? "plain time-out, without PollWait" : ways[pause.Current()]);
    const bool exact = mode != "plain" && pause.Current() == PollWait::HighResolutionTimer;
    int failures = 0;
    const Clock::time_point origin = Clock::now();
    Clock::time_point last = origin;
    PollRhythm rhythm(33);
    for (int i = 0; i < periods; ++i)
    {
        const Clock::time_point w0 = Clock::now();
        const std::int64_t waitUs = rhythm.NextWaitUs((std::int64_t)Micros(origin, w0));
        // The time the wait is asked for: microseconds on the timer, else whole milliseconds.
        const double askedUs = exact ? (double)waitUs : 1000.0 * (double)(waitUs / 1000);
        if (mode == "plain")
            WaitForSingleObject(never, (DWORD)(waitUs / 1000));
        else
            pause.Wait(waitUs, rhythm.IntervalMs(), rhythm.Continues());
        const Clock::time_point t0 = Clock::now();
        failures += LouthReadStatus(h, -1, system) != LOUTH_OK;
        const Clock::time_point t1 = Clock::now();
        failures += LouthReadStatus(h, 0, lists) != LOUTH_OK;
        const Clock::time_point t2 = Clock::now();
        failures += LouthStatusResult(h) != LOUTH_STATUS_OK;
        const Clock::time_point t3 = Clock::now();
        if (i % 10 == 0)
        {
            failures += LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE) != LOUTH_OK;
            const Clock::time_point t4 = Clock::now();
            int32_t length = LOUTH_MESSAGE_SIZE;
            failures += LouthReceiveReply(h, reply, &length) != LOUTH_OK;
            send.push_back(Micros(t3, t4));
            receive.push_back(Micros(t4, Clock::now()));
        }
        if (i > 0)
            period.push_back(Micros(last, t0));
        last = t0;
        overshoot.push_back(Micros(w0, t0) - askedUs);
        late.push_back(Micros(origin, t0) - 33000.0 * (i + 1));
        first.push_back(Micros(t0, t1));
        second.push_back(Micros(t1, t2));
        result.push_back(Micros(t2, t3));
        poll.push_back(Micros(t0, t3));
    }
    LouthClose(h);
    CloseHandle(never);
    Report("wait past the time asked", overshoot);
    Report("poll start past its 33 ms step", late);
    Report("ordinal 5, system status", first);
    Report("ordinal 5, list status", second);
    Report("ordinal 6, result", result);
    Report("status poll (5, 5, 6)", poll);
    Report("ordinal 2, event request", send);
    Report("ordinal 3, event reply", receive);
    Report("period (wait start to wait start)", period);
    std::printf("failed calls: %d\n", failures);
    return failures ? 1 : 0;
}
