// MonitorHttp.cpp : the web rundown's server over Boost.Beast and Boost.Asio.
// Beast compiles slowly, so it lives in this one file.
#include "MonitorHttp.h"
#include "MonitorTypes.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <sys/resource.h>
#endif
#include <cstdint>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool ParseHttpAddress(const std::string& text, MonitorHttpOptions& out, std::string& error)
{
    std::string host = "127.0.0.1";
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(port.c_str(), &end, 10);
    boost::system::error_code ec;
    if (!host.empty())
        asio::ip::make_address(host, ec);
    if (port.empty() || !end || *end || errno || n < 0 || n > 65535 || host.empty() || ec) {
        error = "--http takes [ADDRESS:]PORT with a numeric address and a port 0 to 65535, not '" + text + "'";
        return false;
    }
    out.address = host;
    out.port = static_cast<unsigned short>(n);
    return true;
}

bool ParseHttpHostName(const std::string& text, std::string& out, std::string& error)
{
    bool ok = !text.empty() && text.size() <= 253 && text.front() != '.' && text.front() != '-';
    for (char c : text)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
    if (!ok) {
        error = "--http-host takes a host name (letters, digits, '-' and '.'), not '" + text + "'";
        return false;
    }
    out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
}

namespace {

// A socket error in words: MinGW's runtime under Wine has no text for Winsock codes.
std::string SocketErrorText(const boost::system::error_code& ec)
{
#ifdef _WIN32
    const std::string known = WinsockErrorText(ec.value());
    if (!known.empty())
        return known;
#endif
    return ec.message();
}

// Only the page's own script and style; nothing inline, nothing from elsewhere.
const char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An address as a Host header names it: IPv6 in brackets.
std::string HostForm(const asio::ip::address& a)
{
    if (a.is_v6()) {
        const auto v6 = a.to_v6();
        if (v6.is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        return "[" + Lower(v6.to_string()) + "]";
    }
    return a.to_string();
}

// The name part of a Host header ("name", "name:port", "[v6]:port"), lower case; "" when
// the header is not of that form. badPort: a port is given that is not 1 to 65535.
std::string HostName(std::string_view host, bool* badPort = nullptr)
{
    std::string name;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos)
            return std::string();
        name = std::string(host.substr(0, close + 1));
        rest = host.substr(close + 1);
    } else {
        const size_t colon = host.find(':');
        name = std::string(host.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    if (!rest.empty()) {
        bool digits = rest.front() == ':' && rest.size() >= 2 && rest.size() <= 6;
        for (char c : rest.substr(1))
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        const long port = digits ? std::strtol(std::string(rest.substr(1)).c_str(), nullptr, 10) : 0;
        if (port < 1 || port > 65535) {
            if (badPort)
                *badPort = true;
            return std::string();
        }
    }
    if (!name.empty() && name.back() == '.')
        name.pop_back();   // "localhost." is localhost
    return Lower(name);
}

// The codings a request may name in Transfer-Encoding: only chunked, the one HTTP/1.1
// requires of a server; any other is not implemented here.
bool KnownTransferEncoding(std::string_view value)
{
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view token = value.substr(at, comma - at);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (!token.empty() && Lower(std::string(token)) != "chunked")
            return false;
        at = comma + 1;
    }
    return true;
}

// What a parsed request head is answered; the server and AnswerHttpHead alike.
HttpHeadAnswer Decide(const http::request<http::empty_body>& req, const std::set<std::string>& hosts,
                      const std::string& localHost)
{
    HttpHeadAnswer a;
    // One Host, naming this server: two would leave open which one a proxy on the way took.
    const size_t hostCount = req.count(http::field::host);
    bool badPort = false;
    const std::string name = hostCount == 1 ? HostName(req.find(http::field::host)->value(), &badPort) : std::string();
    if (hostCount > 1 || badPort) {
        a.status = 400;
        return a;
    }
    // A name that is not ours is a page elsewhere reaching us through its own DNS
    // (rebinding): it gets nothing of the picture.
    if (name.empty() || (!hosts.count(name) && name != localHost)) {
        a.status = 421;
        return a;
    }
    const auto te = req.find(http::field::transfer_encoding);
    if (te != req.end() && !KnownTransferEncoding(te->value())) {
        a.status = 501;
        return a;
    }
    if (req.method() != http::verb::get) {
        a.status = 405;
        return a;
    }
    std::string target(req.target());
    const size_t q = target.find('?');
    if (q != std::string::npos)
        target.resize(q);
    if (target == "/index.html")
        target = "/";
    if (target == "/" || target == "/app.js" || target == "/app.css" || target == "/api/state" ||
        target == "/api/events") {
        a.status = 200;
        a.route = target;
    } else {
        // Not one of the page's own paths: the server may still serve it for another output.
        a.status = 404;
        a.route = target;
    }
    return a;
}

std::set<std::string> ServedNames(const std::vector<std::string>& extra)
{
    std::set<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
    for (const std::string& n : extra)
        hosts.insert(HostName(n));
    return hosts;
}

// A parser refusal as the answer it gets: a coding we do not know is not implemented,
// anything else is a bad request.
int ParseRefusal(const beast::error_code& ec)
{
    return ec == http::error::bad_transfer_encoding ? 501 : 400;
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server);
    ~Session();
    void Start() { Read(true); }
    void Refuse();
    // Queues one stream message; false when the client is too far behind.
    bool Push(const std::shared_ptr<const std::string>& message);
    // The whole picture as this stream's first "event: state"; false when too far behind.
    bool PushState(const std::shared_ptr<const std::string>& message);
    // Answers a waiting /api/state request (once).
    void AnswerState(const std::shared_ptr<const std::string>& doc);
    void Close();
    // Leaves the server's stream list (once).
    void Unregister();
    // Waiting for a request (between requests or its head still coming): may be closed
    // to make room for a new client.
    bool Idle() const { return m_idle && !m_closed; }
    Clock::time_point IdleSince() const { return m_idleSince; }
    // A stream client that has not had the whole picture yet.
    bool NeedsState() const { return m_needsState; }

private:
    void Read(bool first);
    void OnRead(beast::error_code ec);
    void Route(const http::request<http::empty_body>& req, bool keepAlive);
    void Reply(http::status status, const std::string& type, const std::string& body, bool keepAlive);
    void WaitForState(bool keepAlive);
    void StartStream();
    void WriteNext();
    void WatchPeer();

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    Server& m_server;
    bool m_streaming = false;
    bool m_writing = false;
    bool m_closed = false;
    bool m_registered = false;   // in the server's stream list
    bool m_needsState = false;
    bool m_idle = false;
    bool m_waitingState = false; // an /api/state request waits for the picture
    bool m_stateKeepAlive = false;
    Clock::time_point m_idleSince;
    // The stream's own write deadline: it drops the client when it passes, however the
    // socket layer then ends the write (under Wine a closed socket may never end it).
    asio::steady_timer m_writeTimer;
    asio::steady_timer m_stateTimer;
    unsigned long m_writeSeq = 0;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    size_t m_queued = 0;
    // The picture whole while it waits in the queue: it may be larger than the bound
    // itself (hundreds of lists of full length), so the bound holds beyond it.
    const std::string* m_stateQueued = nullptr;
    size_t m_stateBytes = 0;
    Clock::time_point m_drainedAt;   // the queue was last empty
    char m_peek[64];
};

class Server final : public MonitorHttpServer {
public:
    explicit Server(const MonitorHttpOptions& o)
        : m_options(o), m_hosts(ServedNames(o.hostNames)), m_acceptor(m_ioc), m_acceptTimer(m_ioc),
          m_recoveryTimer(m_ioc)
    {
    }
    ~Server() override { Stop(); }

    bool Open(std::string& error)
    {
        boost::system::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address(m_options.address, ec), m_options.port);
        if (!ec)
            m_acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
        // A restarted monitor binds again at once. (On Windows the option would let a
        // second program take a port in use, so it stays off there.)
        if (!ec)
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
        if (!ec)
            m_acceptor.bind(ep, ec);
        if (!ec)
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = "cannot serve the web rundown on " + m_options.address + ":" + std::to_string(m_options.port) +
                    ": " + SocketErrorText(ec);
            return false;
        }
        if (!ep.address().is_unspecified())
            m_hosts.insert(HostForm(ep.address()));
        m_port = m_acceptor.local_endpoint().port();
        m_state = std::make_shared<const std::string>("{}");
        Accept();
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    bool TakeStateWanted() override { return m_wanted.exchange(false); }
    bool Subscribed() const override { return m_streamCount.load() > 0; }

    void SetState(std::string json) override
    {
        auto doc = std::make_shared<const std::string>(std::move(json));
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            m_state = doc;
        }
        // Handed over only when a request or a new stream client waits for it, after what
        // was published before it.
        if (m_needing.load() > 0)
            Hand(Handed{doc, std::string(), false});
    }

    std::shared_ptr<const std::string> State()
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        return m_state;
    }

    void PublishPatch(std::string json) override
    {
        if (m_streamCount.load() == 0)
            return;
        Hand(Handed{nullptr, "event: patch\ndata: " + json + "\n\n", false});
    }

    void Publish(std::string json) override
    {
        if (m_streamCount.load() == 0)
            return;   // nobody listens: no copy, no hand-over
        Hand(Handed{nullptr, "data: " + json + "\n\n", true});
    }

    unsigned short Port() const override { return m_port; }
    unsigned long Dropped() const override { return m_dropped.load(); }

    void Stop() override
    {
        if (!m_thread.joinable())
            return;
        asio::post(m_ioc, [this] {
            boost::system::error_code ec;
            m_acceptor.close(ec);
            m_acceptTimer.cancel();
            m_recoveryTimer.cancel();
            for (auto& w : m_all)
                if (auto s = w.lock())
                    s->Close();
            m_all.clear();
            m_streams.clear();
            m_stateWaiters.clear();
            m_streamCount.store(0);
            // What is still pending is destroyed with the context, unrun.
            m_ioc.stop();
        });
        m_thread.join();
    }

    // io thread only
    void AddStream(const std::shared_ptr<Session>& s)
    {
        m_streams.push_back(s);
        m_streamCount.store(static_cast<int>(m_streams.size()));
        if (!m_options.wantState) {
            if (!s->PushState(StateEvent(State())))
                DropSlow(s);
            return;
        }
        ++m_needing;
        try {
            AskForState();
        } catch (const std::exception& e) {
            // The stream is open already: it gets the picture the next time one is built.
            Log(std::string("web rundown: asking for the picture failed: ") + e.what());
        }
    }
    void RemoveStream(Session* s)
    {
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            auto p = it->lock();
            if (p.get() == s) {
                m_streams.erase(it);
                m_streamCount.store(static_cast<int>(m_streams.size()));
                return;
            }
        }
    }
    // An /api/state request: answered with the next picture, or at once without a monitor to ask.
    bool AddStateWaiter(const std::shared_ptr<Session>& s)
    {
        if (!m_options.wantState)
            return false;
        ++m_needing;
        AskForState();
        m_stateWaiters.push_back(s);
        return true;
    }
    HttpHeadAnswer Answer(const http::request<http::empty_body>& req, const tcp::socket& socket) const
    {
        // The address the client reached us at (a server bound to every interface).
        boost::system::error_code ec;
        const tcp::endpoint local = socket.local_endpoint(ec);
        return Decide(req, m_hosts, ec ? std::string() : HostForm(local.address()));
    }
    // A new stream has no place when the streams hold every one of theirs, or when it
    // would leave fewer descriptors free than the page, the API and the monitor's own
    // work keep (read each time: the limit may be lowered while the server runs).
    bool StreamsFull() const
    {
        return m_streams.size() >= std::max<size_t>(1, m_options.maxStreams) || FreeDescriptors() < kKeptDescriptors;
    }
    void Log(const std::string& line)
    {
        try {
            if (m_options.log)
                m_options.log(line);
            else {
                std::fprintf(stderr, "PlaylistMonitor: %s\n", line.c_str());
                std::fflush(stderr);
            }
        } catch (...) {
        }
    }
    const MonitorHttpOptions& Options() const { return m_options; }
    std::chrono::seconds WriteTimeout() const { return std::chrono::seconds(m_options.writeTimeoutSeconds); }
    void CountDropped() { ++m_dropped; }
    std::atomic<size_t> m_sessions{0};

private:
    // An exception that escapes a handler ends that handler's work, never the server:
    // the loop goes on with the others.
    void Run()
    {
        for (;;) {
            try {
                m_ioc.run();
                return;
            } catch (const std::exception& e) {
                Log(std::string("web rundown: ") + e.what() + "; serving on");
            } catch (...) {
                Log("web rundown: an unknown failure; serving on");
            }
        }
    }

    void AskForState()
    {
        m_wanted.store(true);
        m_options.wantState();
    }

    static std::shared_ptr<const std::string> StateEvent(const std::shared_ptr<const std::string>& doc)
    {
        return std::make_shared<const std::string>("event: state\ndata: " + *doc + "\n\n");
    }

    void DeliverState(const std::shared_ptr<const std::string>& doc)
    {
        m_needing.store(0);   // every one waiting is served now (this thread alone adds them)
        std::vector<std::weak_ptr<Session>> waiters;
        waiters.swap(m_stateWaiters);
        for (auto& w : waiters)
            if (auto s = w.lock())
                s->AnswerState(doc);
        std::shared_ptr<const std::string> event;
        std::vector<std::shared_ptr<Session>> slow;
        for (auto& w : m_streams) {
            auto s = w.lock();
            if (!s || !s->NeedsState())
                continue;
            if (!event)
                event = StateEvent(doc);
            if (!s->PushState(event))
                slow.push_back(s);
        }
        for (auto& s : slow)
            DropSlow(s);
    }

    // What the loop publishes goes to this thread in order, one hand-over for a burst (a
    // fleet's thousands of notices a second): notices in a row become one message, one
    // write to each client rather than one each.
    struct Handed {
        std::shared_ptr<const std::string> state;   // the picture for those waiting, or
        std::string message;                        // a stream message
        bool toAll = false;                         // a notice (every client), not a patch
    };
    void Hand(Handed h)
    {
        bool post;
        {
            std::lock_guard<std::mutex> lock(m_handLock);
            post = m_handed.empty();
            Handed* last = m_handed.empty() ? nullptr : &m_handed.back();
            if (h.toAll && last && last->toAll && last->message.size() < kJoinedBytes)
                last->message += h.message;
            else
                m_handed.push_back(std::move(h));
        }
        if (post)
            asio::post(m_ioc, [this] { DeliverHanded(); });
    }

    // io thread only
    void DeliverHanded()
    {
        std::vector<Handed> handed;
        {
            std::lock_guard<std::mutex> lock(m_handLock);
            handed.swap(m_handed);
        }
        for (Handed& h : handed) {
            if (h.state)
                DeliverState(h.state);
            else
                PushAll(std::make_shared<const std::string>(std::move(h.message)), h.toAll);
        }
    }

    // Notices go to every stream client; changes only to those that have the picture
    // they change.
    void PushAll(const std::shared_ptr<const std::string>& message, bool toAll)
    {
        std::vector<std::shared_ptr<Session>> slow;
        for (auto& w : m_streams) {
            auto s = w.lock();
            if (s && (toAll || !s->NeedsState()) && !s->Push(message))
                slow.push_back(s);
        }
        for (auto& s : slow)
            DropSlow(s);
    }

    void DropSlow(const std::shared_ptr<Session>& s)
    {
        CountDropped();
        s->Unregister();
        s->Close();
    }

    // Closes the connection that has waited longest for a request; false when none waits.
    bool CloseOldestIdle()
    {
        std::shared_ptr<Session> oldest;
        for (auto& w : m_all) {
            auto s = w.lock();
            if (s && s->Idle() && (!oldest || s->IdleSince() < oldest->IdleSince()))
                oldest = s;
        }
        if (!oldest)
            return false;
        oldest->Close();
        return true;
    }

    void CloseOldestStream()
    {
        for (auto& w : m_streams)
            if (auto s = w.lock()) {
                DropSlow(s);
                return;
            }
    }

    // Descriptors kept free of streams: page and API requests, the systems' and the
    // broker's connections, the log files.
    static const size_t kKeptDescriptors = 16;

    // How many more descriptors the process may open (a large number where it cannot tell).
    static size_t FreeDescriptors()
    {
#ifndef _WIN32
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
            return SIZE_MAX;
        size_t open = 0;
#ifdef __linux__
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d))
                ++open;
            closedir(d);
            open = open > 3 ? open - 3 : 0;   // ".", ".." and the folder's own descriptor
        } else
#endif
        {
            open = static_cast<size_t>(rl.rlim_cur) / 2;   // cannot count: keep half
        }
        return static_cast<size_t>(rl.rlim_cur) > open ? static_cast<size_t>(rl.rlim_cur) - open : 0;
#else
        return SIZE_MAX;   // sockets are handles without a small per-process limit
#endif
    }

    void Accept()
    {
        m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
                return;
            if (ec) {
                AcceptFailed(ec);
                return;
            }
            try {
                Admit(std::move(socket));
            } catch (const std::exception& e) {
                Log(std::string("web rundown: a connection could not be taken on: ") + e.what());
            }
            Accept();
        });
    }

    // Descriptors or memory ran out: a pause before the next attempt (the pending
    // connection would fail again at once), growing to a second while the failures go
    // on (until they have stopped for a while), and the longest-idle connection closed to
    // free what it holds.
    void AcceptFailed(const beast::error_code& ec)
    {
        m_lastAcceptFailure = Clock::now();
        if (m_acceptFailures++ == 0) {
            Log("web rundown: cannot accept a connection (" + ec.message() + "); trying again with pauses");
            WatchAcceptRecovery();
        }
        // Nothing idle to close: the oldest stream gives way (its browser reconnects and
        // gets the picture anew), so streams cannot hold every descriptor.
        if (!CloseOldestIdle())
            CloseOldestStream();
        m_backoff = std::min(std::chrono::milliseconds(1000),
                             m_backoff.count() ? m_backoff * 2 : std::chrono::milliseconds(10));
        m_acceptTimer.expires_after(m_backoff);
        m_acceptTimer.async_wait([this](beast::error_code e) {
            if (!e && m_acceptor.is_open())
                Accept();
        });
    }

    // One line when the failures began and one when none came for two seconds, however
    // many accepts succeed and fail in between while descriptors are short.
    void WatchAcceptRecovery()
    {
        m_recoveryTimer.expires_after(std::chrono::seconds(2));
        m_recoveryTimer.async_wait([this](beast::error_code e) {
            if (e || !m_acceptor.is_open())
                return;
            if (Clock::now() - m_lastAcceptFailure < std::chrono::seconds(2)) {
                WatchAcceptRecovery();
                return;
            }
            Log("web rundown: accepting connections again after " + std::to_string(m_acceptFailures) +
                " failed attempts");
            m_acceptFailures = 0;
            m_backoff = std::chrono::milliseconds(0);
        });
    }

    void Admit(tcp::socket socket)
    {
        // Forget sessions that ended, so the list stays as long as the live ones.
        for (auto it = m_all.begin(); it != m_all.end();)
            it = it->expired() ? m_all.erase(it) : std::next(it);
        auto s = std::make_shared<Session>(std::move(socket), *this);
        m_all.push_back(s);
        // Over the limit, a connection that only waits gives way: idle or slow sockets
        // cannot lock a new client out. Only live streams and requests being answered hold a place.
        const size_t requests = m_sessions.load() - std::min(m_sessions.load(), m_streams.size());
        if (requests > m_options.maxClients && !CloseOldestIdle())
            s->Refuse();
        else
            s->Start();
    }

    MonitorHttpOptions m_options;
    std::set<std::string> m_hosts;                 // names Host may carry
    asio::io_context m_ioc{1};
    tcp::acceptor m_acceptor;
    asio::steady_timer m_acceptTimer;
    asio::steady_timer m_recoveryTimer;
    unsigned long m_acceptFailures = 0;            // io thread only
    Clock::time_point m_lastAcceptFailure;         // io thread only
    std::chrono::milliseconds m_backoff{0};        // io thread only
    std::list<std::weak_ptr<Session>> m_all;       // io thread only
    std::list<std::weak_ptr<Session>> m_streams;   // io thread only
    std::vector<std::weak_ptr<Session>> m_stateWaiters;   // io thread only
    std::atomic<int> m_streamCount{0};
    std::atomic<bool> m_wanted{false};
    std::atomic<int> m_needing{0};   // requests and stream clients waiting for the picture
    std::atomic<unsigned long> m_dropped{0};
    std::mutex m_stateLock;
    std::mutex m_handLock;
    std::vector<Handed> m_handed;                         // to push, in order; guarded by m_handLock
    static const size_t kJoinedBytes = 64u << 10;         // notices joined into one message up to this
    std::shared_ptr<const std::string> m_state;   // guarded by m_stateLock
    unsigned short m_port = 0;
    std::thread m_thread;
};

Session::Session(tcp::socket socket, Server& server)
    : m_stream(std::move(socket)), m_server(server), m_writeTimer(m_stream.get_executor()),
      m_stateTimer(m_stream.get_executor())
{
    ++m_server.m_sessions;
}

Session::~Session()
{
    --m_server.m_sessions;
}

void Session::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_waitingState = false;
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.socket().close(ec);
    m_stateTimer.cancel();
}

void Session::Unregister()
{
    if (m_registered) {
        m_registered = false;
        m_server.RemoveStream(this);
    }
}

void Session::Refuse()
{
    // Over the limit: answered at once and closed, without reading the request.
    m_closed = true;
    auto self = shared_from_this();
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
        "Connection: close\r\nRetry-After: 5\r\n\r\ntoo many clients\n");
    m_stream.expires_after(m_server.WriteTimeout());
    asio::async_write(m_stream, asio::buffer(*text), [self, text](beast::error_code, size_t) {
        beast::error_code ec;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->m_stream.socket().close(ec);
    });
}

void Session::Read(bool first)
{
    m_parser.emplace();
    m_parser->header_limit(8 * 1024);
    m_parser->body_limit(0);
    // A new connection gets a short time for its request head; a kept-alive one a
    // bounded wait for the next. Either way it may be closed earlier to make room.
    const auto& o = m_server.Options();
    m_stream.expires_after(std::chrono::seconds(first ? o.headerTimeoutSeconds : o.idleTimeoutSeconds));
    m_idle = true;
    m_idleSince = Clock::now();
    auto self = shared_from_this();
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void Session::Reply(http::status status, const std::string& type, const std::string& body, bool keepAlive)
{
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "PlaylistMonitor");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("Content-Security-Policy", kPolicy);
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    if (status == http::status::method_not_allowed)
        res->set(http::field::allow, "GET");
    if (status == http::status::service_unavailable)
        res->set(http::field::retry_after, "5");
    res->keep_alive(keepAlive);
    res->body() = body;
    res->prepare_payload();
    m_stream.expires_after(m_server.WriteTimeout());
    auto self = shared_from_this();
    http::async_write(m_stream, *res, [self, res](beast::error_code ec, size_t) {
        if (ec || !res->keep_alive()) {
            self->Close();
            return;
        }
        self->Read(false);
    });
}

void Session::OnRead(beast::error_code ec)
{
    m_idle = false;
    if (m_closed)
        return;
    if (ec) {
        // A request the parser refuses (too long, malformed) gets an answer; a closed
        // or silent connection is simply closed.
        const bool parser = ec.category() == http::make_error_code(http::error::bad_target).category();
        if (parser && ec != http::error::end_of_stream && ec != http::error::partial_message) {
            if (ParseRefusal(ec) == 501)
                Reply(http::status::not_implemented, "text/plain; charset=utf-8", "transfer coding not implemented\n", false);
            else
                Reply(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", false);
        } else
            Close();
        return;
    }
    const auto& req = m_parser->get();
    const bool keepAlive = req.keep_alive();
    try {
        Route(req, keepAlive);
    } catch (const std::exception& e) {
        // This request fails alone: a 500 and a line; the server and the monitor go on.
        m_waitingState = false;
        m_server.Log("web rundown: GET " + std::string(req.target()) + " failed (" + e.what() + "); answered 500");
        Reply(http::status::internal_server_error, "text/plain; charset=utf-8", "internal error\n", false);
    }
}

void Session::Route(const http::request<http::empty_body>& req, bool keepAlive)
{
    const HttpHeadAnswer a = m_server.Answer(req, m_stream.socket());
    const char* const text = "text/plain; charset=utf-8";
    switch (a.status) {
    case 400:
        Reply(http::status::bad_request, text, "bad request\n", false);
        return;
    case 421:
        Reply(http::status::misdirected_request, text, "this server answers only to its own names\n", false);
        return;
    case 501:
        Reply(http::status::not_implemented, text, "transfer coding not implemented\n", false);
        return;
    case 405:
        Reply(http::status::method_not_allowed, text, "only GET\n", keepAlive);
        return;
    case 404:
        // A path of another output's (the metrics), past the same Host check.
        if (std::string type, body; m_server.Options().more && m_server.Options().more(a.route, type, body))
            Reply(http::status::ok, type, body, keepAlive);
        else
            Reply(http::status::not_found, text, "not found\n", keepAlive);
        return;
    default:
        break;
    }
    if (a.route == "/")
        Reply(http::status::ok, "text/html; charset=utf-8", MonitorPageHtml(), keepAlive);
    else if (a.route == "/app.js")
        Reply(http::status::ok, "text/javascript; charset=utf-8", MonitorPageScript(), keepAlive);
    else if (a.route == "/app.css")
        Reply(http::status::ok, "text/css; charset=utf-8", MonitorPageStyle(), keepAlive);
    else if (a.route == "/api/state")
        WaitForState(keepAlive);
    else if (m_server.StreamsFull())
        Reply(http::status::service_unavailable, text, "too many streams\n", false);
    else
        StartStream();
}

void Session::WaitForState(bool keepAlive)
{
    m_stateKeepAlive = keepAlive;
    m_waitingState = true;
    if (!m_server.AddStateWaiter(shared_from_this())) {
        AnswerState(m_server.State());
        return;
    }
    // A monitor that does not answer in time: the picture it set last.
    m_stateTimer.expires_after(std::chrono::milliseconds(m_server.Options().stateWaitMs));
    auto self = shared_from_this();
    m_stateTimer.async_wait([self](beast::error_code ec) {
        if (!ec)
            self->AnswerState(self->m_server.State());
    });
}

void Session::AnswerState(const std::shared_ptr<const std::string>& doc)
{
    if (!m_waitingState || m_closed)
        return;
    m_waitingState = false;
    m_stateTimer.cancel();
    Reply(http::status::ok, "application/json", *doc + "\n", m_stateKeepAlive);
}

void Session::StartStream()
{
    // The stream runs until the client goes: the answer has no length and closes the
    // connection at its end.
    m_streaming = true;
    auto head = std::make_shared<const std::string>(
        std::string("HTTP/1.1 200 OK\r\nServer: PlaylistMonitor\r\nContent-Type: text/event-stream\r\n"
                    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ") +
        kPolicy + "\r\nConnection: close\r\n\r\nretry: 1000\n\n");
    m_queue.push_back(head);
    m_queued += head->size();
    m_drainedAt = Clock::now();
    m_registered = true;
    m_needsState = true;
    m_stream.expires_never();
    WatchPeer();
    WriteNext();
    m_server.AddStream(shared_from_this());
}

void Session::WatchPeer()
{
    // Anything the client sends now, or its closing, ends the stream.
    auto self = shared_from_this();
    m_stream.socket().async_read_some(asio::buffer(m_peek), [self](beast::error_code, size_t) {
        self->Unregister();
        self->Close();
    });
}

bool Session::PushState(const std::shared_ptr<const std::string>& message)
{
    m_needsState = false;
    if (m_closed)
        return true;
    // Taken whatever its size: a client holds at most its picture and the bound's worth
    // of messages behind it.
    m_stateQueued = message.get();
    m_stateBytes = message->size();
    if (Push(message))
        return true;
    m_stateQueued = nullptr;
    m_stateBytes = 0;
    return false;
}

bool Session::Push(const std::shared_ptr<const std::string>& message)
{
    if (m_closed)
        return true;
    // A client that holds too much, or has not taken what it holds for a while, has
    // stopped reading: it is closed (a browser reconnects and gets the picture anew).
    if (m_queued + message->size() > m_server.Options().maxQueuedBytes + m_stateBytes)
        return false;
    if (m_queued > 0 && Clock::now() - m_drainedAt > std::chrono::seconds(m_server.Options().drainSeconds))
        return false;
    m_queue.push_back(message);
    m_queued += message->size();
    if (!m_writing)
        WriteNext();
    return true;
}

void Session::WriteNext()
{
    if (m_closed || m_queue.empty()) {
        m_writing = false;
        m_drainedAt = Clock::now();
        return;
    }
    m_writing = true;
    auto message = m_queue.front();
    auto self = shared_from_this();
    const unsigned long seq = ++m_writeSeq;
    m_writeTimer.expires_after(m_server.WriteTimeout());
    m_writeTimer.async_wait([self, seq](beast::error_code ec) {
        if (ec || seq != self->m_writeSeq || !self->m_writing || self->m_closed)
            return;
        self->m_server.CountDropped();
        self->Unregister();
        self->Close();
    });
    asio::async_write(m_stream.socket(), asio::buffer(*message), [self, message](beast::error_code ec, size_t) {
        ++self->m_writeSeq;   // the deadline of this write no longer applies
        self->m_writeTimer.cancel();
        if (ec) {
            self->Unregister();
            self->Close();
            self->m_writing = false;
            return;
        }
        self->m_queued -= message->size();
        self->m_queue.pop_front();
        if (message.get() == self->m_stateQueued) {
            self->m_stateQueued = nullptr;
            self->m_stateBytes = 0;
        }
        self->WriteNext();
    });
}

} // namespace

std::unique_ptr<MonitorHttpServer> MonitorHttpServer::Start(const MonitorHttpOptions& options, std::string& error)
{
    try {
        auto server = std::make_unique<Server>(options);
        if (!server->Open(error))
            return nullptr;
        return server;
    } catch (const std::exception& e) {
        error = std::string("cannot start the web rundown: ") + e.what();
        return nullptr;
    }
}

HttpHeadAnswer AnswerHttpHead(const std::string& head, const std::vector<std::string>& hostNames,
                              const std::string& localAddress)
{
    HttpHeadAnswer a;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(0);
    parser.eager(false);
    beast::error_code ec;
    size_t at = 0;
    while (at < head.size() && !parser.is_header_done()) {
        const size_t used = parser.put(asio::buffer(head.data() + at, head.size() - at), ec);
        if (ec == http::error::need_more) {
            ec = {};
            if (used == 0)
                break;
        }
        if (ec) {
            a.status = ParseRefusal(ec);
            return a;
        }
        at += used;
        if (used == 0)
            break;
    }
    if (!parser.is_header_done())
        return a;
    boost::system::error_code aec;
    const asio::ip::address local = asio::ip::make_address(localAddress, aec);
    return Decide(parser.get(), ServedNames(hostNames), aec ? std::string() : HostForm(local));
}
