// BareWinsock.h : the bare blocking Winsock calls the Windows bench programs measure the
// library against: an address, whole sends and reads, and a LouthSim connection opened
// with its hello, nothing of APILIB32's own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bare {

inline bool Resolve(const std::string& hostPort, sockaddr_in& to)
{
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)std::atoi(hostPort.c_str() + colon + 1));
    return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &to.sin_addr) == 1;
}

inline bool SendAll(SOCKET s, const unsigned char* p, int n)
{
    for (int k; n > 0; p += k, n -= k)
        if ((k = send(s, reinterpret_cast<const char*>(p), n, 0)) <= 0)
            return false;
    return true;
}

inline bool RecvAll(SOCKET s, unsigned char* p, int n)
{
    for (int k; n > 0; p += k, n -= k)
        if ((k = recv(s, reinterpret_cast<char*>(p), n, 0)) <= 0)
            return false;
    return true;
}

// Connected with Nagle's algorithm off, as the library's sockets are; INVALID_SOCKET when not.
inline SOCKET ConnectTo(const sockaddr_in& to)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// A frame as LouthSim reads it: 32-bit little-endian length, op, status, payload.
inline std::vector<unsigned char> Frame(unsigned char op, const std::string& payload)
{
    std::vector<unsigned char> f(6 + payload.size());
    const std::uint32_t length = (std::uint32_t)(payload.size() + 2);
    for (int i = 0; i < 4; ++i)
        f[i] = (unsigned char)(length >> (8 * i));
    f[4] = op;
    f[5] = 0;
    std::memcpy(f.data() + 6, payload.data(), payload.size());
    return f;
}

// Connected to a LouthSim with its hello (protocol 1) answered; INVALID_SOCKET when not.
inline SOCKET OpenFrames(const sockaddr_in& to, const std::string& client)
{
    SOCKET s = ConnectTo(to);
    if (s == INVALID_SOCKET)
        return s;
    const std::vector<unsigned char> f = Frame(1, std::string("\x01\x00", 2) + client);
    unsigned char head[4];
    if (!SendAll(s, f.data(), (int)f.size()) || !RecvAll(s, head, 4))
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    std::vector<unsigned char> rest(head[0] | (head[1] << 8));
    if (rest.size() < 2 || rest.size() > 64 || !RecvAll(s, rest.data(), (int)rest.size()) || rest[0] != 1)
    {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace bare
