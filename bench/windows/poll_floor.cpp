// poll_floor: the least a status poll can cost in the build it runs in, as a measuring
// stick for the monitor's share: one thread per LouthSim at the worker's 33 ms rhythm,
// each waiting on a periodic waitable timer and then sending the 6-byte status ask and
// reading the 954-byte answer with bare blocking Winsock calls, nothing else.  Under Wine
// each of those is a trip through the wineserver, so its CPU (and its wineserver's) is
// the floor any poller over Winsock pays there.
//   poll_floor host:port[,host:port...] [seconds]
// Prints the polls made and the process's CPU share over the run (percent of one core).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BareWinsock.h"

namespace {

using bare::RecvAll;
using bare::Resolve;
using bare::SendAll;

constexpr int kAnswer = 954;   // length, op, status, then the status payload

double CpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto s = [](const FILETIME& f) { return double((ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7; };
    return s(kernel) + s(user);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: poll_floor host:port[,host:port...] [seconds]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 3;
    std::vector<sockaddr_in> targets;
    for (std::string list = argv[1]; !list.empty();)
    {
        const std::size_t comma = list.find(',');
        sockaddr_in to;
        if (!Resolve(list.substr(0, comma), to))
        {
            std::fprintf(stderr, "poll_floor: not host:port: %s\n", list.substr(0, comma).c_str());
            return 2;
        }
        targets.push_back(to);
        list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> polls{0}, failures{0};
    std::vector<std::thread> threads;
    for (const sockaddr_in& to : targets)
        threads.emplace_back([&, to] {
            SOCKET s = bare::OpenFrames(to, "floor!");
            HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x2 /* high resolution */, TIMER_ALL_ACCESS);
            if (!timer)
                timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
            LARGE_INTEGER due;
            due.QuadPart = -33 * 10000;
            if (s == INVALID_SOCKET || !timer || !SetWaitableTimer(timer, &due, 33, nullptr, nullptr, FALSE))
            {
                ++failures;
                return;
            }
            const unsigned char ask[6] = {2, 0, 0, 0, 2, 0};
            static thread_local unsigned char answer[kAnswer];
            while (!stop)
            {
                WaitForSingleObject(timer, 1000);
                if (!SendAll(s, ask, sizeof ask) || !RecvAll(s, answer, kAnswer))
                {
                    ++failures;
                    break;
                }
                ++polls;
            }
            CloseHandle(timer);
            closesocket(s);
        });
    Sleep(2000);   // every thread connected and on its rhythm
    const long p0 = polls;
    const double c0 = CpuSeconds();
    const ULONGLONG t0 = GetTickCount64();
    Sleep(static_cast<DWORD>(seconds * 1000));
    const double span = double(GetTickCount64() - t0) / 1000.0;
    const double cpu = 100.0 * (CpuSeconds() - c0) / span;
    const long made = polls - p0;
    stop = true;
    for (std::thread& t : threads)
        t.join();
    std::printf("poll_floor: %zu systems, %ld polls in %.1f s (%.1f a second), %ld failed; cpu %.2f %% of a core\n",
                targets.size(), made, span, double(made) / span, failures.load(), cpu);
    return failures ? 1 : 0;
}
