// LouthNet.h : the socket layer shared by APILIB32 and LouthSim, and the
// length-prefixed frames they exchange.  One copy of the socket code, with small
// shims where Winsock and POSIX differ.
#ifndef LOUTHNET_H
#define LOUTHNET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace louthnet {

#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif
extern const Socket kInvalidSocket;

// Default data port of the simulator (and of LouthConnect when no port is given).
constexpr std::uint16_t kDefaultPort = 3811;

// Frame: 32-bit little-endian length N, then N bytes: op, status, payload.
// N counts op and status; a frame outside [2, kMaxFrame] is a broken stream.
constexpr std::uint32_t kMaxFrame = 65536;
enum Op : std::uint8_t
{
    kOpHello  = 1,   // c->s: 16-bit protocol version, client name; s->c: 32-bit server instance
    kOpStatus = 2,   // s->c: system status record then the list status table
    kOpEvents = 3,   // c->s: the 8-byte event request; s->c: the event buffer
    kOpBye    = 4,   // c->s, no answer
};
enum Status : std::uint8_t
{
    kStatusOk       = 0,
    kStatusRefused  = 1,   // the system answered but would not serve the request
    kStatusBadInput = 2,   // the request was malformed
};
constexpr std::uint16_t kProtocolVersion = 1;

enum class Io { Ok, Closed, Timeout, Error, BadFrame };

// Monotonic milliseconds, and the same clock in microseconds.
std::int64_t nowMs();
std::int64_t nowUs();

// Winsock needs one WSAStartup before the first socket call; done lazily, once.
bool startup();

void closeSocket(Socket s);
// Ends both directions, so the peer sees the end of the stream at once.
void shutdownSocket(Socket s);

// Splits "host[:port]"; an empty host is refused.
bool parseHostPort(const std::string& text, std::string& host, std::uint16_t& port,
                   std::uint16_t defaultPort);

// Non-blocking connect bounded by timeoutMs.  The socket returned has TCP_NODELAY set
// and never makes a call of this file wait beyond its deadline (it is left blocking
// with a receive time-out, for readAnswer's waiting read, whose value goes to
// recvTimeoutMs; every other call here does not wait).
Socket connectTo(const std::string& host, std::uint16_t port, int timeoutMs, std::string& error,
                 int* recvTimeoutMs = nullptr);

// Listening socket on host:port (0 = any free port); boundPort receives the port.
Socket listenOn(const std::string& host, std::uint16_t port, std::uint16_t& boundPort,
                std::string& error);
// Waits at most timeoutMs for a client; kInvalidSocket when none came.
Socket acceptClient(Socket listener, int timeoutMs);

// Waits until s is readable (or has an error/end) for at most timeoutMs.
bool waitReadable(Socket s, int timeoutMs);

// Whole buffers, bounded by an absolute deadline of nowMs().
Io sendAll(Socket s, const void* data, std::size_t size, std::int64_t deadline);
Io recvAll(Socket s, void* data, std::size_t size, std::int64_t deadline);
// At least min and at most max bytes (got tells how many): one call takes whatever has
// arrived, so a frame head or a command line that came whole is read whole.  With
// recvTimeoutMs and deadlineUs, see readAnswer.
Io recvSome(Socket s, void* data, std::size_t min, std::size_t max, std::size_t& got, std::int64_t deadline,
            int* recvTimeoutMs = nullptr, std::int64_t deadlineUs = 0);

// For a peer that waits for its requests in the read itself (LouthSim's connections):
// the socket made blocking with these time-outs for its reads and (Winsock) its sends.
bool makeWaiting(Socket s, int recvTimeoutMs, int sendTimeoutMs);
// One read of whatever comes, waiting up to the socket's receive time-out: Ok with got
// bytes, Timeout when nothing came, Closed at the peer's end.
Io recvWaiting(Socket s, void* data, std::size_t max, std::size_t& got);

// One frame each way.  readFrame leaves the payload (after op and status) in payload.
Io writeFrame(Socket s, std::uint8_t op, std::uint8_t status, const void* payload,
              std::size_t size, std::int64_t deadline);
Io readFrame(Socket s, std::uint8_t& op, std::uint8_t& status, std::vector<std::uint8_t>& payload,
             std::int64_t deadline);
// readFrame for a client whose peer sends nothing but the answer to its one request:
// whatever has arrived is taken in one read, the frame's head with its payload.  Bytes
// beyond the frame cannot belong to anything, so they make it a BadFrame.  With
// recvTimeoutMs, the receive time-out that a socket of connectTo has now (as connectTo
// or the last such call left it, kept by the socket's owner), the first read waits for
// the answer itself instead of finding nothing and polling; it still ends at the
// deadline, neither before nor after.  deadlineUs, when given, is that deadline to the
// microsecond (deadline its nowMs form): the read's wait is then the whole milliseconds
// left to it, which stay the same from one call to the next however the call's start
// falls between two ticks of the millisecond clock.
Io readAnswer(Socket s, std::uint8_t& op, std::uint8_t& status, std::vector<std::uint8_t>& payload,
              std::int64_t deadline, int* recvTimeoutMs = nullptr, std::int64_t deadlineUs = 0);

inline void putU16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t getU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t getU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

} // namespace louthnet

#endif
