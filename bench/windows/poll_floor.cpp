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

namespace {

constexpr int kAnswer = 954;   // length, op, status, then the status payload

bool Resolve(const std::string& hostPort, sockaddr_in& to)
{
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)std::atoi(hostPort.c_str() + colon + 1));
    return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &to.sin_addr) == 1;
}

bool SendAll(SOCKET s, const unsigned char* p, int n)
{
    for (int k; n > 0; p += k, n -= k)
        if ((k = send(s, reinterpret_cast<const char*>(p), n, 0)) <= 0)
            return false;
    return true;
}

bool RecvAll(SOCKET s, unsigned char* p, int n)
{
    for (int k; n > 0; p += k, n -= k)
        if ((k = recv(s, reinterpret_cast<char*>(p), n, 0)) <= 0)
            return false;
    return true;
}

// Connected, with the hello answered; INVALID_SOCKET when not.
SOCKET Open(const sockaddr_in& to)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    const unsigned char hello[] = {10, 0, 0, 0, 1, 0, 1, 0, 'f', 'l', 'o', 'o', 'r', '!'};
    unsigned char head[4], rest[64];
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || !SendAll(s, hello, sizeof hello) ||
        !RecvAll(s, head, 4) || head[0] < 2 || head[0] > sizeof rest || !RecvAll(s, rest, head[0]))
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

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
            SOCKET s = Open(to);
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
