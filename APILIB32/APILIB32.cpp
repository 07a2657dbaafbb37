// APILIB32.cpp : the client library of the Louth automation system, talking to
// LouthSim (or a system speaking the same frames) over TCP.
#include "APILIB32.h"
#include "LouthNet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace {

using namespace louthnet;

constexpr std::size_t kListTableSize = LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE;
constexpr std::size_t kStatusPayload = LOUTH_SYSTEM_STATUS_SIZE + kListTableSize;
constexpr std::size_t kRequestSize = 8;

// One connection.  Calls on one handle are serialised by its mutex; the table
// holds shared ownership so LouthClose cannot pull a link from under a running call.
struct Link
{
    std::mutex lock;
    std::string host;
    std::uint16_t port = 0;
    std::string client;
    Socket sock = kInvalidSocket;
    int recvTimeoutMs = 0;             // the socket's receive time-out as last set
    std::uint32_t generation = 0;      // grows with every (re)connect
    std::int64_t lastAttempt = 0;
    bool everConnected = false;

    // The reading of the current poll (ordinal 5 with -1, then 0, then 6).
    std::uint8_t system[LOUTH_SYSTEM_STATUS_SIZE] = {};
    std::uint8_t lists[kListTableSize] = {};
    std::uint8_t fetchResult = LOUTH_STATUS_LINK_DOWN;
    std::uint32_t fetchGeneration = 0;
    bool sawSystem = false;
    bool sawLists = false;

    // First change byte as last handed out, and the shift applied to make it move
    // after a reconnect.
    std::uint8_t lastFirstChange[LOUTH_LIST_COUNT] = {};
    std::uint8_t changeShift[LOUTH_LIST_COUNT] = {};
    bool shiftPending = false;

    std::vector<std::uint8_t> reply;
    int32_t replyResult = LOUTH_E_NO_REPLY;

    std::vector<std::uint8_t> scratch;
};

std::mutex g_tableLock;
std::shared_ptr<Link> g_links[256];
unsigned g_nextHandle = 1;

std::shared_ptr<Link> findLink(int32_t handle)
{
    if (handle <= 0 || handle > 255)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_tableLock);
    return g_links[handle];
}

void dropLink(Link& link)
{
    closeSocket(link.sock);
    link.sock = kInvalidSocket;
    link.reply.clear();
    link.replyResult = LOUTH_E_NO_REPLY;
}

// Handshake on a fresh socket; false (socket closed) when the peer does not answer.
// Its answer is polled for up to the whole connect deadline, which is longer than the
// socket's own receive time-out that a waiting read would end at.
bool hello(Link& link, Socket s, std::int64_t deadline, std::string& error)
{
    std::vector<std::uint8_t> payload(2 + link.client.size());
    putU16(payload.data(), kProtocolVersion);
    std::memcpy(payload.data() + 2, link.client.data(), link.client.size());
    std::uint8_t op = 0, status = 0;
    if (writeFrame(s, kOpHello, kStatusOk, payload.data(), payload.size(), deadline) != Io::Ok ||
        readAnswer(s, op, status, link.scratch, deadline) != Io::Ok) {
        error = "no answer from the automation system";
        return false;
    }
    if (op != kOpHello || status != kStatusOk) {
        error = "the automation system refused the connection";
        return false;
    }
    return true;
}

bool openLink(Link& link, std::int64_t deadline, int connectTimeout, std::string& error)
{
    int recvTimeoutMs = 0;
    Socket s = connectTo(link.host, link.port, connectTimeout, error, &recvTimeoutMs);
    if (s == kInvalidSocket)
        return false;
    if (!hello(link, s, deadline, error)) {
        closeSocket(s);
        return false;
    }
    link.sock = s;
    link.recvTimeoutMs = recvTimeoutMs;
    ++link.generation;
    if (link.everConnected)
        link.shiftPending = true;
    link.everConnected = true;
    return true;
}

// Connected on return, or false; reconnects at most once per interval.
bool ensureLink(Link& link, std::int64_t deadline)
{
    if (link.sock != kInvalidSocket)
        return true;
    std::int64_t now = nowMs();
    if (link.lastAttempt != 0 && now - link.lastAttempt < LOUTH_RECONNECT_INTERVAL_MS)
        return false;
    link.lastAttempt = now;
    std::string error;
    int connectTimeout = static_cast<int>(std::max<std::int64_t>(0, (deadline - now) / 2));
    return openLink(link, deadline, connectTimeout, error);
}

// The call's deadline, to the microsecond, LOUTH_CALL_TIMEOUT_MS from now.
std::int64_t callDeadlineUs()
{
    return nowUs() + std::int64_t(LOUTH_CALL_TIMEOUT_MS) * 1000;
}

// One request and its answer by deadlineUs (nowUs's clock); a broken link is dropped.
// Returns an ordinal result.
int32_t exchange(Link& link, std::uint8_t op, const void* payload, std::size_t size,
                 std::uint8_t& status, std::int64_t deadlineUs)
{
    const std::int64_t deadline = deadlineUs / 1000;   // on nowMs's clock
    if (!ensureLink(link, deadline))
        return LOUTH_E_LINK;
    std::uint8_t replyOp = 0;
    if (writeFrame(link.sock, op, kStatusOk, payload, size, deadline) != Io::Ok) {
        dropLink(link);
        return LOUTH_E_LINK;
    }
    // The answer is not back yet when send returns, so the read waits for it (one call,
    // not a poll and a read), until the call's deadline.
    if (readAnswer(link.sock, replyOp, status, link.scratch, deadline, &link.recvTimeoutMs, deadlineUs) != Io::Ok) {
        dropLink(link);
        return LOUTH_E_LINK;
    }
    if (replyOp != op) {
        // Out of step with the peer: start afresh rather than pair wrong answers.
        dropLink(link);
        return LOUTH_E_BAD_REPLY;
    }
    return LOUTH_OK;
}

void fetchStatus(Link& link)
{
    std::uint8_t status = 0;
    int32_t r = exchange(link, kOpStatus, nullptr, 0, status, callDeadlineUs());
    link.fetchGeneration = link.generation;
    if (r == LOUTH_E_LINK)
        link.fetchResult = LOUTH_STATUS_LINK_DOWN;
    else if (r != LOUTH_OK)
        link.fetchResult = LOUTH_STATUS_BAD_REPLY;
    else if (status != kStatusOk)
        link.fetchResult = LOUTH_STATUS_REFUSED;
    else if (link.scratch.size() != kStatusPayload)
        link.fetchResult = LOUTH_STATUS_BAD_REPLY;
    else
        link.fetchResult = LOUTH_STATUS_OK;

    if (link.fetchResult != LOUTH_STATUS_OK) {
        std::memset(link.system, 0, sizeof link.system);
        std::memset(link.lists, 0, sizeof link.lists);
        return;
    }
    std::memcpy(link.system, link.scratch.data(), LOUTH_SYSTEM_STATUS_SIZE);
    std::memcpy(link.lists, link.scratch.data() + LOUTH_SYSTEM_STATUS_SIZE, kListTableSize);
    for (int i = 0; i < LOUTH_LIST_COUNT; ++i) {
        std::uint8_t& first = link.lists[i * LOUTH_LIST_STATUS_SIZE + 1];
        if (link.shiftPending &&
            static_cast<std::uint8_t>(first + link.changeShift[i]) == link.lastFirstChange[i])
            ++link.changeShift[i];
        first = static_cast<std::uint8_t>(first + link.changeShift[i]);
        link.lastFirstChange[i] = first;
    }
    link.shiftPending = false;
}

void writeError(char* errorText, const std::string& text)
{
    if (errorText)
        std::snprintf(errorText, LOUTH_ERROR_TEXT_SIZE, "%s", text.c_str());
}

} // namespace

extern "C" {

LOUTH_API unsigned char LOUTH_CALL LouthConnect(const char* server, const char* client,
                                                   char* errorText, int32_t mode, int32_t flags)
{
    try {
        if (errorText)
            errorText[0] = '\0';
        if (!server) {
            writeError(errorText, "no server name");
            return 0;
        }
        auto link = std::make_shared<Link>();
        if (!parseHostPort(server, link->host, link->port, LOUTH_DEFAULT_PORT)) {
            writeError(errorText, std::string("bad server name \"") + server + "\" (host[:port])");
            return 0;
        }
        link->client = client ? client : "";
        if (link->client.size() > 255)
            link->client.resize(255);
        std::string error;
        std::int64_t deadline = nowMs() + LOUTH_CONNECT_TIMEOUT_MS;
        if (!openLink(*link, deadline, LOUTH_CONNECT_TIMEOUT_MS / 2, error)) {
            writeError(errorText, error);
            return 0;
        }
        std::lock_guard<std::mutex> guard(g_tableLock);
        for (unsigned tries = 0; tries < 255; ++tries) {
            unsigned h = g_nextHandle;
            g_nextHandle = g_nextHandle % 255 + 1;   // rotate, so a closed handle is not reused at once
            if (!g_links[h]) {
                g_links[h] = link;
                return static_cast<unsigned char>(h);
            }
        }
        dropLink(*link);
        writeError(errorText, "too many connections");
        return 0;
    } catch (...) {
        writeError(errorText, "out of memory");
        return 0;
    }
}

LOUTH_API int32_t LOUTH_CALL LouthSendRequest(int32_t handle, unsigned char* request, int32_t size)
{
    try {
        auto link = findLink(handle);
        if (!link)
            return LOUTH_E_HANDLE;
        std::lock_guard<std::mutex> guard(link->lock);
        link->reply.clear();
        link->replyResult = LOUTH_E_NO_REPLY;
        if (!request || size < static_cast<int32_t>(kRequestSize))
            return LOUTH_E_ARGUMENT;
        std::uint8_t status = 0;
        int32_t r = exchange(*link, kOpEvents, request, kRequestSize, status, callDeadlineUs());
        if (r == LOUTH_OK && status != kStatusOk)
            r = LOUTH_E_REFUSED;
        else if (r == LOUTH_OK && link->scratch.size() > LOUTH_MESSAGE_SIZE)
            r = LOUTH_E_TOO_LONG;
        else if (r == LOUTH_OK && link->scratch.size() < 8)
            r = LOUTH_E_BAD_REPLY;   // not even the head of an event buffer
        if (r == LOUTH_OK)
            link->reply.swap(link->scratch);
        link->replyResult = r;
        return r;
    } catch (...) {
        return LOUTH_E_LINK;
    }
}

LOUTH_API int32_t LOUTH_CALL LouthReceiveReply(int32_t handle, unsigned char* reply, int32_t* length)
{
    auto link = findLink(handle);
    if (!link) {
        if (length)
            *length = 0;
        return LOUTH_E_HANDLE;
    }
    std::lock_guard<std::mutex> guard(link->lock);
    if (!reply || !length)
        return LOUTH_E_ARGUMENT;
    int32_t capacity = *length;
    *length = 0;
    int32_t r = link->replyResult;
    link->replyResult = LOUTH_E_NO_REPLY;   // each reply is handed out once
    if (r != LOUTH_OK)
        return r;
    if (capacity < 0 || link->reply.size() > static_cast<std::size_t>(capacity))
        return LOUTH_E_TOO_LONG;
    std::size_t size = link->reply.size();
    std::memcpy(reply, link->reply.data(), size);
    std::size_t clearTo = std::min<std::size_t>(static_cast<std::size_t>(capacity), LOUTH_MESSAGE_SIZE);
    if (clearTo > size)
        std::memset(reply + size, 0, clearTo - size);
    *length = static_cast<int32_t>(size);
    link->reply.clear();
    return LOUTH_OK;
}

LOUTH_API int32_t LOUTH_CALL LouthClose(int32_t handle)
{
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        if (handle <= 0 || handle > 255 || !g_links[handle])
            return LOUTH_E_HANDLE;
        link.swap(g_links[handle]);
    }
    std::lock_guard<std::mutex> guard(link->lock);
    if (link->sock != kInvalidSocket) {
        // Best effort, never waiting: the peer learns the link ended on purpose.
        writeFrame(link->sock, kOpBye, kStatusOk, nullptr, 0, nowMs());
        dropLink(*link);
    }
    return LOUTH_OK;
}

LOUTH_API int32_t LOUTH_CALL LouthReadStatus(int32_t handle, int32_t selector, unsigned char* destination)
{
    try {
        auto link = findLink(handle);
        if (!link)
            return LOUTH_E_HANDLE;
        std::lock_guard<std::mutex> guard(link->lock);
        if (!destination || (selector != -1 && selector != 0))
            return LOUTH_E_ARGUMENT;
        if (selector == -1) {
            fetchStatus(*link);
            link->sawSystem = true;
            link->sawLists = false;
            std::memcpy(destination, link->system, LOUTH_SYSTEM_STATUS_SIZE);
        } else {
            if (!link->sawSystem)
                fetchStatus(*link);   // a list read on its own makes its own reading
            link->sawLists = true;
            std::memcpy(destination, link->lists, kListTableSize);
        }
        switch (link->fetchResult) {
        case LOUTH_STATUS_OK: return LOUTH_OK;
        case LOUTH_STATUS_REFUSED: return LOUTH_E_REFUSED;
        case LOUTH_STATUS_BAD_REPLY: return LOUTH_E_BAD_REPLY;
        default: return LOUTH_E_LINK;
        }
    } catch (...) {
        return LOUTH_E_LINK;
    }
}

LOUTH_API unsigned char LOUTH_CALL LouthStatusResult(int32_t handle)
{
    auto link = findLink(handle);
    if (!link)
        return LOUTH_STATUS_LINK_DOWN;
    std::lock_guard<std::mutex> guard(link->lock);
    unsigned char result = link->fetchResult;
    if (!link->sawSystem || !link->sawLists)
        result = LOUTH_STATUS_INCOMPLETE;
    else if (result == LOUTH_STATUS_OK &&
             (link->sock == kInvalidSocket || link->fetchGeneration != link->generation))
        result = LOUTH_STATUS_LINK_DOWN;
    link->sawSystem = false;
    link->sawLists = false;
    return result;
}

} // extern "C"
