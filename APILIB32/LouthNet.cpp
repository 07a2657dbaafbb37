// LouthNet.cpp : sockets for APILIB32 and LouthSim.  No call waits longer than its
// caller's deadline: it waits in poll, or in a read whose receive time-out ends by then.
#include "LouthNet.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#ifdef _WIN32
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <cerrno>
#  include <fcntl.h>
#  include <netdb.h>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace louthnet {

#ifdef _WIN32
const Socket kInvalidSocket = static_cast<Socket>(INVALID_SOCKET);
namespace {
using PollFd = WSAPOLLFD;
int pollOne(PollFd* p, int timeoutMs) { return WSAPoll(p, 1, timeoutMs); }
bool wouldBlock()
{
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
}
bool setNonBlocking(Socket s)
{
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}
constexpr int kSendFlags = 0;
constexpr int kRecvFlags = 0;
constexpr int kSendWaitMs = 100;
// A client socket is made blocking, so that the wait for an answer is the read itself:
// under Wine a poll costs several trips through the wineserver, a waiting read one, and
// so does every setsockopt.  A Winsock receive that timed out leaves the link in doubt,
// so that read may only end where the call does: its receive time-out is the time left
// to the call's deadline, set again only when that differs from the value the socket
// has (its owner keeps it, see readAnswer).  A call's first read comes a send after its
// start, so the time left, counted from a deadline kept to the microsecond and rounded
// down, is nearly always the same whole number of milliseconds (one short of the call
// limit): counted on the millisecond clock it would be one more or one less as the
// call's start fell early or late in a millisecond, and the time-out set again and
// again.  connectTo sets it to the library's call limit.  Winsock has no per-call "do not wait",
// so every other read on it polls first (see recvSome); its sends are small frames sent
// only after the last answer came, into an empty send buffer, bounded by kSendWaitMs.
constexpr int kWaitingRecvMs = 250;
bool setRecvTimeout(Socket s, int ms)
{
    DWORD value = static_cast<DWORD>(ms);
    return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}
// Whether the first read may wait itself for up to left (> 0) milliseconds, the
// socket's receive time-out made exactly that.
bool armWaitingRecv(Socket s, int& armedMs, int left)
{
    if (armedMs != left) {
        if (!setRecvTimeout(s, left)) {
            armedMs = -1;   // unknown now: set again by the next waiting read
            return false;
        }
        armedMs = left;
    }
    return true;
}
void allowWaitingRecv(Socket s) { makeWaiting(s, kWaitingRecvMs, kSendWaitMs); }
bool timedOut()
{
    int e = WSAGetLastError();
    return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK || e == WSAEINTR;
}
// Why the last socket call failed, in words.
std::string lastErrorText()
{
    switch (WSAGetLastError()) {
    case WSAEADDRINUSE: return "the address is in use (is another program listening there?)";
    case WSAEACCES: return "permission denied";
    case WSAEADDRNOTAVAIL: return "the address is not one of this machine's";
    default: return "socket error " + std::to_string(WSAGetLastError());
    }
}
} // namespace
#else
const Socket kInvalidSocket = -1;
namespace {
constexpr int kWaitingRecvMs = 100;
bool timedOut() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
using PollFd = pollfd;
int pollOne(PollFd* p, int timeoutMs) { return ::poll(p, 1, timeoutMs); }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR; }
bool setNonBlocking(Socket s)
{
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
// A vanished peer must not raise SIGPIPE; no call waits unless asked to (see below).
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
constexpr int kRecvFlags = MSG_DONTWAIT;
// A client socket is left blocking with a receive time-out, so that the wait for an
// answer is the read itself (one system call, not a poll and then a read); every other
// call says MSG_DONTWAIT, so nothing else ever waits.  A read that timed out leaves the
// link sound here, so the time-out is set once and the wait goes on in a poll up to the
// deadline; the read waits itself only when the deadline leaves that much.
void allowWaitingRecv(Socket s) { makeWaiting(s, kWaitingRecvMs, 0); }
bool armWaitingRecv(Socket, int& armedMs, int left) { return left >= armedMs; }
std::string lastErrorText()
{
    if (errno == EADDRINUSE)
        return "the address is in use (is another program listening there?)";
    return std::strerror(errno);
}
} // namespace
#endif

namespace {
void setNoDelay(Socket s)
{
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int remaining(std::int64_t deadline)
{
    std::int64_t left = deadline - nowMs();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool waitFor(Socket s, short events, int timeoutMs)
{
    PollFd p{};
    p.fd = s;
    p.events = events;
    int r = pollOne(&p, timeoutMs);
    return r > 0;
}

bool resolve(const std::string& host, std::uint16_t port, sockaddr_in& addr, std::string& error)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (host.empty() || host == "*" || host == "0.0.0.0") {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        error = "unknown host " + host;
        return false;
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}
} // namespace

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool startup()
{
#ifdef _WIN32
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
#else
    return true;
#endif
}

void closeSocket(Socket s)
{
    if (s == kInvalidSocket)
        return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(s));
#else
    ::close(s);
#endif
}

void shutdownSocket(Socket s)
{
    if (s == kInvalidSocket)
        return;
#ifdef _WIN32
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
#else
    shutdown(s, SHUT_RDWR);
#endif
}

bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port,
                   std::uint16_t defaultPort)
{
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        port = defaultPort;
    } else {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5)
            return false;
        unsigned long value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value > 65535)
            return false;
        port = static_cast<std::uint16_t>(value);
    }
    return !host.empty();
}

// The socket library started, host:port resolved into addr, and a TCP socket made.
static Socket newSocket(const std::string& host, std::uint16_t port, sockaddr_in& addr, std::string& error)
{
    if (!startup()) {
        error = "socket library unavailable";
        return kInvalidSocket;
    }
    if (!resolve(host, port, addr, error))
        return kInvalidSocket;
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kInvalidSocket)
        error = "cannot create a socket";
    return s;
}

Socket connectTo(const std::string& host, std::uint16_t port, int timeoutMs, std::string& error,
                 int* recvTimeoutMs)
{
    sockaddr_in addr;
    Socket s = newSocket(host, port, addr, error);
    if (s == kInvalidSocket)
        return kInvalidSocket;
    if (!setNonBlocking(s)) {
        closeSocket(s);
        error = "cannot make the socket non-blocking";
        return kInvalidSocket;
    }
    setNoDelay(s);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (!wouldBlock() || !waitFor(s, POLLOUT, timeoutMs)) {
            closeSocket(s);
            error = "cannot connect to " + host + ":" + std::to_string(port);
            return kInvalidSocket;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
        if (soError != 0) {
            closeSocket(s);
            error = "connection to " + host + ":" + std::to_string(port) + " refused";
            return kInvalidSocket;
        }
    }
    allowWaitingRecv(s);
    if (recvTimeoutMs)
        *recvTimeoutMs = kWaitingRecvMs;
    return s;
}

Socket listenOn(const std::string& host, std::uint16_t port, std::uint16_t& boundPort,
                std::string& error)
{
    sockaddr_in addr;
    Socket s = newSocket(host, port, addr, error);
    if (s == kInvalidSocket)
        return kInvalidSocket;
#ifndef _WIN32
    // A restarted simulator takes its port back at once (TIME_WAIT of old links).
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + lastErrorText();
        closeSocket(s);
        return kInvalidSocket;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    boundPort = ntohs(bound.sin_port);
    setNonBlocking(s);
    return s;
}

Socket acceptClient(Socket listener, int timeoutMs)
{
    if (!waitFor(listener, POLLIN, timeoutMs))
        return kInvalidSocket;
    Socket c = accept(listener, nullptr, nullptr);
    if (c == kInvalidSocket)
        return kInvalidSocket;
    setNonBlocking(c);
    setNoDelay(c);
    return c;
}

bool waitReadable(Socket s, int timeoutMs) { return waitFor(s, POLLIN, timeoutMs); }

Io sendAll(Socket s, const void* data, std::size_t size, std::int64_t deadline)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        int n = send(s, p, static_cast<int>(size), kSendFlags);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && wouldBlock()) {
            int left = remaining(deadline);
            if (left == 0 || !waitFor(s, POLLOUT, left))
                return Io::Timeout;
            continue;
        }
        return Io::Error;
    }
    return Io::Ok;
}

// With recvTimeoutMs (the socket's receive time-out, kept by its owner) the first read
// may itself wait for the bytes, up to the deadline and no further.
Io recvSome(Socket s, void* data, std::size_t min, std::size_t max, std::size_t& got, std::int64_t deadline,
            int* recvTimeoutMs, std::int64_t deadlineUs)
{
    char* p = static_cast<char*>(data);
    got = 0;
    while (got < min) {
        int flags = kRecvFlags;
        const int left = remaining(deadline);
        int waitMs = left;
        if (recvTimeoutMs && deadlineUs) {
            const std::int64_t leftUs = deadlineUs - nowUs();
            waitMs = leftUs <= 0 ? 0 : static_cast<int>(leftUs / 1000);
        }
        const bool waited = recvTimeoutMs && got == 0 && waitMs > 0 && armWaitingRecv(s, *recvTimeoutMs, waitMs);
        recvTimeoutMs = nullptr;
#ifdef _WIN32
        // A blocking socket: a read that does not wait itself must find its bytes after a poll.
        if (!waited && !waitFor(s, POLLIN, left))
            return Io::Timeout;
#else
        if (waited)
            flags &= ~MSG_DONTWAIT;
#endif
        int n = recv(s, p + got, static_cast<int>(max - got), flags);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return Io::Closed;
#ifdef _WIN32
        if (waited && WSAGetLastError() == WSAETIMEDOUT)
            return Io::Timeout;   // at the deadline
#endif
        if (wouldBlock()) {
            int rest = remaining(deadline);
            if (rest == 0 || !waitFor(s, POLLIN, rest))
                return Io::Timeout;
            continue;
        }
        return Io::Error;
    }
    return Io::Ok;
}

bool makeWaiting(Socket s, int recvTimeoutMs, int sendTimeoutMs)
{
#ifdef _WIN32
    DWORD rcv = static_cast<DWORD>(recvTimeoutMs), snd = static_cast<DWORD>(sendTimeoutMs);
    u_long off = 0;
    return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv),
                      sizeof rcv) == 0 &&
           setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&snd),
                      sizeof snd) == 0 &&
           ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &off) == 0;
#else
    (void)sendTimeoutMs;   // sends here never wait (MSG_DONTWAIT) but poll up to their deadline
    timeval tv{};
    tv.tv_sec = recvTimeoutMs / 1000;
    tv.tv_usec = (recvTimeoutMs % 1000) * 1000;
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
#endif
}

Io recvWaiting(Socket s, void* data, std::size_t max, std::size_t& got)
{
    got = 0;
    int n = recv(s, static_cast<char*>(data), static_cast<int>(max), 0);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Io::Ok;
    }
    if (n == 0)
        return Io::Closed;
    return timedOut() ? Io::Timeout : Io::Error;
}

Io recvAll(Socket s, void* data, std::size_t size, std::int64_t deadline)
{
    std::size_t got = 0;
    return recvSome(s, data, size, size, got, deadline);
}

Io writeFrame(Socket s, std::uint8_t op, std::uint8_t status, const void* payload,
              std::size_t size, std::int64_t deadline)
{
    if (size > kMaxFrame - 2)
        return Io::BadFrame;
    // One send per frame keeps a poll to one segment each way; requests and status
    // asks are small enough to go out of a stack buffer, without a heap block per frame.
    std::uint8_t small[64];
    std::vector<std::uint8_t> large;
    std::uint8_t* frame = small;
    if (6 + size > sizeof small) {
        large.resize(6 + size);
        frame = large.data();
    }
    putU32(frame, static_cast<std::uint32_t>(size + 2));
    frame[4] = op;
    frame[5] = status;
    if (size)
        std::memcpy(frame + 6, payload, size);
    return sendAll(s, frame, 6 + size, deadline);
}

Io readFrame(Socket s, std::uint8_t& op, std::uint8_t& status, std::vector<std::uint8_t>& payload,
             std::int64_t deadline)
{
    // The length first (a broken one is refused before anything else is waited for),
    // and op and status with it when they came in the same segment, as they do.
    std::uint8_t head[6];
    std::size_t got = 0;
    Io r = recvSome(s, head, 4, 6, got, deadline);
    if (r != Io::Ok)
        return r;
    std::uint32_t length = getU32(head);
    if (length < 2 || length > kMaxFrame)
        return Io::BadFrame;
    if (got < 6) {
        r = recvAll(s, head + got, 6 - got, deadline);
        if (r != Io::Ok)
            return r;
    }
    op = head[4];
    status = head[5];
    payload.resize(length - 2);
    if (payload.empty())
        return Io::Ok;
    return recvAll(s, payload.data(), payload.size(), deadline);
}

Io readAnswer(Socket s, std::uint8_t& op, std::uint8_t& status, std::vector<std::uint8_t>& payload,
              std::int64_t deadline, int* recvTimeoutMs, std::int64_t deadlineUs)
{
    // Room for the largest answer of the protocol in use (an event buffer and its head);
    // a longer frame is read on below.
    constexpr std::size_t kFirstRead = 6 + 4584;
    if (payload.size() < kFirstRead)
        payload.resize(kFirstRead);
    std::size_t got = 0;
    Io r = recvSome(s, payload.data(), 4, kFirstRead, got, deadline, recvTimeoutMs, deadlineUs);
    if (r != Io::Ok)
        return r;
    std::uint32_t length = getU32(payload.data());
    if (length < 2 || length > kMaxFrame)
        return Io::BadFrame;
    const std::size_t total = 4 + static_cast<std::size_t>(length);
    if (got > total)
        return Io::BadFrame;
    if (got < total) {
        if (payload.size() < total)
            payload.resize(total);
        r = recvAll(s, payload.data() + got, total - got, deadline);
        if (r != Io::Ok)
            return r;
    }
    op = payload[4];
    status = payload[5];
    std::memmove(payload.data(), payload.data() + 6, total - 6);
    payload.resize(total - 6);
    return Io::Ok;
}

} // namespace louthnet
