// exchange_time: the library's status poll beside the bare round trip it rests on,
// measured in one run in the build it runs in (the Windows build under Wine, mostly).
// Each exchange comes after a 33 ms wait, as the worker's poll does (back to back they
// would find every thread and cache warm and measure something the product never
// does); against the LouthSim at host:port, in turn, so that all three see the same
// machine:
//   poll    the status poll through APILIB32 (ordinals 5, 5, 6);
//   frames  the same status frame (6 bytes out, the 954-byte answer back) sent and read
//           with bare blocking Winsock calls on a connection of its own to that LouthSim;
//   echo    a bare request and reply of those sizes against a trivial echo on a thread
//           of this program (what any Winsock round trip of this size costs here).
// Prints median, p99 and max in microseconds of each and the poll's ratio to each bare
// one beside the goal (poll <= 1.3x the bare exchange).
//   exchange_time host:port [rounds] [gap-ms]     (each round one of each, about 0.1 s)
// A gap of 0 runs them back to back, which shows what the library's own calls add.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "APILIB32.h"
#include "BareWinsock.h"

namespace {

using bare::ConnectTo;
using bare::Frame;
using bare::RecvAll;
using bare::Resolve;
using bare::SendAll;
using Clock = std::chrono::steady_clock;

constexpr int kRequest = 6;                                                          // length, op, status
constexpr int kAnswer = 6 + LOUTH_SYSTEM_STATUS_SIZE + LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE;   // 954
constexpr double kGoal = 1.3;

double Micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

struct Figures
{
    double median, p99, max;
};

Figures Summary(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)us.size()))]; };
    return {at(0.5), at(0.99), us.back()};
}

void Print(const char* what, const Figures& f, size_t n)
{
    std::printf("%-58s n=%5zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, n, f.median, f.p99, f.max);
}

// A trivial echo: for every 6 bytes that arrive, 954 go back.
class Echo
{
public:
    bool Start(sockaddr_in& at)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        std::memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof at;
        if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            listen(m_listener, 1) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return false;
        m_thread = std::thread([this] {
            SOCKET c = accept(m_listener, nullptr, nullptr);
            if (c == INVALID_SOCKET)
                return;
            BOOL on = TRUE;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            unsigned char in[kRequest];
            static unsigned char out[kAnswer];
            while (RecvAll(c, in, kRequest) && SendAll(c, out, kAnswer))
            {
            }
            closesocket(c);
        });
        return true;
    }
    ~Echo()
    {
        closesocket(m_listener);
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    SOCKET m_listener = INVALID_SOCKET;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: exchange_time host:port [rounds] [gap-ms]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
    const DWORD gapMs = argc > 3 ? (DWORD)std::max(0, std::atoi(argv[3])) : 33;
    WSADATA wsa;
    sockaddr_in sim;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0 || !Resolve(argv[1], sim))
    {
        std::fprintf(stderr, "exchange_time: bad address %s (host:port)\n", argv[1]);
        return 2;
    }
    char errorText[LOUTH_ERROR_TEXT_SIZE] = {};
    unsigned char h = LouthConnect(argv[1], "exchange_time", errorText, 2, 0);
    if (!h)
    {
        std::fprintf(stderr, "LouthConnect: %s\n", errorText);
        return 3;
    }
    SOCKET frames = bare::OpenFrames(sim, "exchange_time");
    sockaddr_in echoAt;
    Echo echo;
    SOCKET echoLink = echo.Start(echoAt) ? ConnectTo(echoAt) : INVALID_SOCKET;
    if (frames == INVALID_SOCKET || echoLink == INVALID_SOCKET)
    {
        std::fprintf(stderr, "exchange_time: no bare connection (frames %s, echo %s)\n",
                     frames == INVALID_SOCKET ? "failed" : "ok", echoLink == INVALID_SOCKET ? "failed" : "ok");
        return 3;
    }

    static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
    static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    static unsigned char answer[kAnswer];
    const std::vector<unsigned char> ask = Frame(2, std::string());
    std::vector<double> poll, bare, echoed;
    int failures = 0;
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int done = 0; done < rounds && failures == 0; ++done)
    {
        {
            WaitForSingleObject(never, gapMs);
            const Clock::time_point t0 = Clock::now();
            failures += LouthReadStatus(h, -1, system) != LOUTH_OK;
            failures += LouthReadStatus(h, 0, lists) != LOUTH_OK;
            failures += LouthStatusResult(h) != LOUTH_STATUS_OK;
            poll.push_back(Micros(t0, Clock::now()));
        }
        {
            WaitForSingleObject(never, gapMs);
            const Clock::time_point t0 = Clock::now();
            failures += !SendAll(frames, ask.data(), kRequest) || !RecvAll(frames, answer, kAnswer);
            bare.push_back(Micros(t0, Clock::now()));
            // The answer must be the status frame whole (length 950, op status, ok).
            failures += answer[0] != ((kAnswer - 4) & 0xff) || answer[1] != ((kAnswer - 4) >> 8) || answer[4] != 2 ||
                        answer[5] != 0;
        }
        {
            WaitForSingleObject(never, gapMs);
            const Clock::time_point t0 = Clock::now();
            failures += !SendAll(echoLink, ask.data(), kRequest) || !RecvAll(echoLink, answer, kAnswer);
            echoed.push_back(Micros(t0, Clock::now()));
        }
    }
    CloseHandle(never);
    LouthClose(h);
    closesocket(frames);
    closesocket(echoLink);
    if (failures)
    {
        std::printf("failed exchanges: %d\n", failures);
        return 1;
    }
    const Figures p = Summary(poll), b = Summary(bare), e = Summary(echoed);
    Print("status poll through APILIB32 (5, 5, 6)", p, poll.size());
    Print("bare Winsock status frame to the same LouthSim (6 / 954 B)", b, bare.size());
    Print("bare Winsock round trip to an echo thread (6 / 954 B)", e, echoed.size());
    std::printf("poll / bare frames: %.2fx median (goal <= %.1fx)\n", p.median / b.median, kGoal);
    std::printf("poll / echo:        %.2fx median\n", p.median / e.median);
    return 0;
}
