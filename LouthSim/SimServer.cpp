// SimServer.cpp : one thread per listener and per connection.  Stop and drop end the
// waits themselves (a connection's socket is shut down, a listener gets a connection
// of its own), so the waits can be long: under Wine each wait that times out costs
// several trips through the wineserver, which the client of the simulator shares.
#include "SimServer.h"

#include <algorithm>
#include <chrono>

namespace louthsim {

using namespace louthnet;

namespace {
constexpr int kSliceMs = 1000;   // only a safety net: stop and drop wake the waits
constexpr std::int64_t kFrameTimeoutMs = 5000;
} // namespace

SimServer::SimServer(Simulator& sim) : sim_(sim) {}

SimServer::~SimServer() { stop(); }

bool SimServer::start(const std::string& host, int dataPort, int controlPort, std::string& error)
{
    if (started_) {
        error = "already started";
        return false;
    }
    dataListener_ = listenOn(host, static_cast<std::uint16_t>(dataPort), dataPort_, error);
    if (dataListener_ == kInvalidSocket)
        return false;
    if (controlPort >= 0) {
        controlListener_ = listenOn(host, static_cast<std::uint16_t>(controlPort), controlPort_, error);
        if (controlListener_ == kInvalidSocket) {
            closeSocket(dataListener_);
            dataListener_ = kInvalidSocket;
            return false;
        }
    }
    stop_ = false;
    started_ = true;
    host_ = host;
    sim_.setDropHook([this] { return dropAll(); });
    dataAccept_ = std::thread([this] { acceptLoop(dataListener_, false); });
    if (controlListener_ != kInvalidSocket)
        controlAccept_ = std::thread([this] { acceptLoop(controlListener_, true); });
    return true;
}

void SimServer::stop()
{
    if (!started_)
        return;
    sim_.setDropHook(nullptr);
    stop_ = true;
    wakeListener(host_, dataPort_);
    if (controlListener_ != kInvalidSocket)
        wakeListener(host_, controlPort_);
    if (dataAccept_.joinable())
        dataAccept_.join();
    if (controlAccept_.joinable())
        controlAccept_.join();
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        for (auto& c : conns_)
            shutdownSocket(c->sock);
    }
    reap(true);
    closeSocket(dataListener_);
    closeSocket(controlListener_);
    dataListener_ = controlListener_ = kInvalidSocket;
    started_ = false;
}

int SimServer::dropAll()
{
    std::lock_guard<std::mutex> guard(connsLock_);
    int n = 0;
    for (auto& c : conns_)
        if (!c->done && !c->control && c->sock != kInvalidSocket) {
            c->dropped = true;
            shutdownSocket(c->sock);
            ++n;
        }
    return n;
}

int SimServer::connectionCount()
{
    std::lock_guard<std::mutex> guard(connsLock_);
    int n = 0;
    for (auto& c : conns_)
        n += (c->done || c->control) ? 0 : 1;
    return n;
}

void SimServer::reap(bool all)
{
    std::vector<std::unique_ptr<Conn>> finished;
    {
        std::lock_guard<std::mutex> guard(connsLock_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable())
            c->thread.join();
        closeSocket(c->sock);
    }
}

// A connection to our own listener, made and dropped, so its accept loop sees stop_.
void SimServer::wakeListener(const std::string& host, std::uint16_t port)
{
    const bool any = host.empty() || host == "*" || host == "0.0.0.0";
    std::string error;
    closeSocket(connectTo(any ? "127.0.0.1" : host, port, 200, error));
}

void SimServer::acceptLoop(Socket listener, bool control)
{
    while (!stop_) {
        reap(false);
        Socket s = acceptClient(listener, kSliceMs);
        if (s == kInvalidSocket)
            continue;
        if (stop_) {
            closeSocket(s);
            break;
        }
        auto conn = std::make_unique<Conn>();
        conn->sock = s;
        conn->control = control;
        Conn* c = conn.get();
        std::lock_guard<std::mutex> guard(connsLock_);
        conns_.push_back(std::move(conn));
        c->thread = std::thread([this, c, control] {
            if (control)
                serveControl(*c);
            else
                serveData(*c);
            c->done = true;
        });
    }
}

void SimServer::serveData(Conn& c)
{
    // The socket's reads wait for the next request themselves (up to a slice): under Wine
    // a poll and then a read cost twice the trips through the wineserver of one read.
    // Whatever arrives is kept in held and taken a frame at a time.
    makeWaiting(c.sock, kSliceMs, static_cast<int>(kFrameTimeoutMs));
    std::vector<std::uint8_t> held, in, out;
    std::uint8_t chunk[4096];
    std::int64_t frameDeadline = 0;   // for the rest of a frame once its first bytes came
    while (!stop_ && !sim_.quitRequested()) {
        std::size_t frameSize = 0;
        if (held.size() >= 4) {
            std::uint32_t length = getU32(held.data());
            if (length < 2 || length > kMaxFrame)
                return;
            if (held.size() >= 4 + static_cast<std::size_t>(length))
                frameSize = 4 + static_cast<std::size_t>(length);
        }
        if (frameSize == 0) {
            if (!held.empty() && nowMs() > frameDeadline)
                return;
            std::size_t got = 0;
            Io r = recvWaiting(c.sock, chunk, sizeof chunk, got);
            if (r == Io::Timeout)
                continue;
            if (r != Io::Ok)
                return;
            if (held.empty())
                frameDeadline = nowMs() + kFrameTimeoutMs;
            held.insert(held.end(), chunk, chunk + got);
            continue;
        }
        const auto arrived = std::chrono::steady_clock::now();
        const std::uint8_t op = held[4];   // the request's status byte means nothing
        in.assign(held.begin() + 6, held.begin() + static_cast<std::ptrdiff_t>(frameSize));
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(frameSize));
        frameDeadline = nowMs() + kFrameTimeoutMs;
        // A stalled system takes the request and never answers (until unstalled or dropped).
        while (sim_.stalled() && !stop_ && !c.dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.dropped || stop_)
            return;
        ReplyShape shape = ReplyShape::Normal;
        std::uint8_t replyStatus = kStatusOk;
        switch (op) {
        case kOpHello:
            out.assign(4, 0);
            putU32(out.data(), 1);
            break;
        case kOpStatus:
            replyStatus = sim_.statusReply(out, shape) ? kStatusOk : kStatusRefused;
            break;
        case kOpEvents:
            replyStatus = sim_.eventsReply(in.data(), in.size(), out, shape);
            break;
        case kOpBye:
            return;
        default:
            out.clear();
            replyStatus = kStatusBadInput;
            break;
        }
        if ((op == kOpStatus || op == kOpEvents) && !holdAnswer(c, arrived, op == kOpEvents))
            return;
        if (shape == ReplyShape::Broken) {
            // A length no frame may have: the client must drop the link.
            std::uint8_t bogus[6] = {0xFF, 0xFF, 0xFF, 0x7F, op, 0};
            sendAll(c.sock, bogus, sizeof bogus, nowMs() + kFrameTimeoutMs);
            continue;
        }
        if (writeFrame(c.sock, op, replyStatus, out.data(), out.size(), nowMs() + kFrameTimeoutMs) != Io::Ok)
            return;
    }
}

// A slow system: the answer leaves its delay after the request came.  Only this
// connection's thread waits, so other clients are served meanwhile; the delay is read
// again every slice, so "delay all 0" lets a held answer go at once, and drop and stop
// end the hold (false: the connection ends).
bool SimServer::holdAnswer(Conn& c, std::chrono::steady_clock::time_point arrived, bool events)
{
    using namespace std::chrono;
    for (;;) {
        if (c.dropped || stop_)
            return false;
        const steady_clock::time_point until = arrived + milliseconds(sim_.replyDelayMs(events));
        const steady_clock::time_point now = steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(10)));
    }
}

void SimServer::serveControl(Conn& c)
{
    std::string pending;
    char buf[512];
    makeWaiting(c.sock, kSliceMs, static_cast<int>(kFrameTimeoutMs));
    while (!stop_ && !sim_.quitRequested()) {
        // Whatever has arrived, in one waiting read: under Wine every read is a trip
        // through the wineserver, so a line taken byte by byte would be late by its length.
        std::size_t got = 0;
        Io r = recvWaiting(c.sock, buf, sizeof buf, got);
        if (r == Io::Timeout)
            continue;
        if (r != Io::Ok)
            return;
        pending.append(buf, got);
        if (pending.size() > 65536)
            return;   // no line is that long
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::string answer = sim_.execute(line);
            if (answer.empty())
                continue;
            answer += '\n';
            if (sendAll(c.sock, answer.data(), answer.size(), nowMs() + kFrameTimeoutMs) != Io::Ok)
                return;
        }
    }
}

} // namespace louthsim
