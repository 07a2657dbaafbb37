// MonitorHttp.cpp : the web rundown's server over Boost.Beast and Boost.Asio.
// Beast compiles slowly, so it lives in this one file.
#include "MonitorHttp.h"
#include "MonitorTypes.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves the rundown page, its current state as JSON and a stream of live messages over HTTP. A
// Server runs one io thread that accepts connections, and the Session handlers run there, so
// queues and session lists need no lock. Callers reach in through SetState, which swaps a locked
// pointer, and through Publish and Stop, which post work to that thread. A Session answers
// requests in turn until one for /api/events makes it a stream. Pending handlers keep a session
// alive; the server's lists hold only weak pointers.
bool ParseHttpAddress(const std::string& text, MonitorHttpOptions& out, std::string& error)
{
    std::string host = "127.0.0.1";
    std::string port = text;
    // The last colon splits, so "[::1]:8080" gives the host ::1 once the brackets are off and the
    // port 8080; "8080" alone keeps the loopback address.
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
    // *end catches text after the digits, as in "80x", and errno a number too large for long. Port
    // 0 is allowed and lets the system choose one.
    if (port.empty() || !end || *end || errno || n < 0 || n > 65535 || host.empty() || ec) {
        error = "--http takes [ADDRESS:]PORT with a numeric address and a port 0 to 65535, not '" + text + "'";
        return false;
    }
    out.address = host;
    out.port = static_cast<unsigned short>(n);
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

// Read sets this anew for each request, so it also limits how long a kept-alive connection may sit
// idle.
const auto kRequestTimeout = std::chrono::seconds(30);

class Server;

// Has to be created by make_shared, because Start and Refuse take a shared pointer to the session
// for their handlers.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Server& server);
    ~Session();
    void Start() { Read(); }
    void Refuse();
    // Queues one stream message; false when the client is too far behind.
    bool Push(const std::shared_ptr<const std::string>& message);
    void Close();
    // Leaves the server's stream list (once).
    void Unregister();

private:
    void Read();
    void OnRead(beast::error_code ec);
    void Reply(http::status status, const std::string& type, const std::string& body, bool keepAlive);
    void StartStream();
    void WriteNext();
    void WatchPeer();

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    // A parser serves one message only; the optional lets Read build a new one in place for each
    // request.
    std::optional<http::request_parser<http::empty_body>> m_parser;
    Server& m_server;
    bool m_streaming = false;
    // True while a stream write is under way; at most one may be, or the bytes of two messages
    // could mix.
    bool m_writing = false;
    bool m_closed = false;
    bool m_registered = false;   // in the server's stream list
    // The stream's own write deadline: it drops the client when it passes, however the
    // socket layer then ends the write (under Wine a closed socket may never end it).
    asio::steady_timer m_writeTimer;
    // Raised when a stream write starts and again when it ends, so a deadline can tell whether its
    // own write is still the current one.
    unsigned long m_writeSeq = 0;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    // The bytes in m_queue, including the message being written until its write completes.
    size_t m_queued = 0;
    // A member, because the read in WatchPeer stays pending after that function returns; the
    // content is never looked at.
    char m_peek[64];
};

class Server final : public MonitorHttpServer {
public:
    explicit Server(const MonitorHttpOptions& o) : m_options(o), m_acceptor(m_ioc) {}
    ~Server() override { Stop(); }

    bool Open(std::string& error)
    {
        // Each step below runs only while ec is clear, so the first failure skips the rest and is
        // the one reported.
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
        // Read back from the socket, since a configured port of 0 gets its real number only at
        // bind.
        m_port = m_acceptor.local_endpoint().port();
        // OnRead dereferences the state without a null check, so a document must be in place
        // before the first request.
        SetState("{}");
        // The accept has to be pending before the thread starts, since run() returns as soon as
        // the context has no work.
        Accept();
        m_thread = std::thread([this] { m_ioc.run(); });
        return true;
    }

    void SetState(std::string json) override
    {
        // The document is built outside the lock, and a reply that already took the old one keeps
        // it alive through its own pointer.
        auto doc = std::make_shared<const std::string>(std::move(json));
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_state = std::move(doc);
    }

    std::shared_ptr<const std::string> State()
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        return m_state;
    }

    void Publish(std::string json) override
    {
        if (m_streamCount.load() == 0)
            return;   // nobody listens: no copy, no hand-over
        // One copy is shared by all streams. The blank line ends the event, so json must hold no
        // line break of its own.
        auto message = std::make_shared<const std::string>("data: " + json + "\n\n");
        asio::post(m_ioc, [this, message] {
            // Slow clients are collected first, because Unregister erases from m_streams and would
            // break the loop above it.
            std::vector<std::shared_ptr<Session>> slow;
            for (auto& w : m_streams) {
                auto s = w.lock();
                if (s && !s->Push(message))
                    slow.push_back(s);
            }
            for (auto& s : slow) {
                CountDropped();
                s->Unregister();
                s->Close();
            }
        });
    }

    unsigned short Port() const override { return m_port; }
    unsigned long Dropped() const override { return m_dropped.load(); }

    void Stop() override
    {
        // There is no thread when Open failed or Stop already ran, so the destructor may call this
        // again. It must not be called on the io thread, which would then join itself.
        if (!m_thread.joinable())
            return;
        asio::post(m_ioc, [this] {
            boost::system::error_code ec;
            m_acceptor.close(ec);
            for (auto& w : m_all)
                if (auto s = w.lock())
                    s->Close();
            m_all.clear();
            m_streams.clear();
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
    }
    void RemoveStream(Session* s)
    {
        // Called through Unregister while the session is still alive, so lock() yields the pointer
        // to compare with.
        for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
            auto p = it->lock();
            if (p.get() == s) {
                m_streams.erase(it);
                m_streamCount.store(static_cast<int>(m_streams.size()));
                return;
            }
        }
    }
    const MonitorHttpOptions& Options() const { return m_options; }
    std::chrono::seconds WriteTimeout() const { return std::chrono::seconds(m_options.writeTimeoutSeconds); }
    void CountDropped() { ++m_dropped; }
    // Counts the Session objects alive, refused ones included. It has to stay declared before
    // m_ioc: members are destroyed in reverse order, and sessions destroyed with the context still
    // lower it.
    std::atomic<size_t> m_sessions{0};

private:
    void Accept()
    {
        m_acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the chain here. Other errors fall through to the next
            // Accept, so one failed connection does not stop the service.
            if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
                return;
            if (!ec) {
                // Taken before the new session raises the count: with a limit of 2 and two
                // sessions alive, the third is refused.
                const bool full = m_sessions.load() >= m_options.maxClients;
                auto s = std::make_shared<Session>(std::move(socket), *this);
                // Forget sessions that ended, so the list stays as long as the live ones.
                for (auto it = m_all.begin(); it != m_all.end();)
                    it = it->expired() ? m_all.erase(it) : std::next(it);
                m_all.push_back(s);
                if (full)
                    s->Refuse();
                else
                    s->Start();
            }
            Accept();
        });
    }

    MonitorHttpOptions m_options;
    asio::io_context m_ioc{1};
    tcp::acceptor m_acceptor;
    std::list<std::weak_ptr<Session>> m_all;       // io thread only
    std::list<std::weak_ptr<Session>> m_streams;   // io thread only
    // Mirrors the size of m_streams so that Publish can read it from another thread without
    // touching the list.
    std::atomic<int> m_streamCount{0};
    std::atomic<unsigned long> m_dropped{0};
    std::mutex m_stateLock;
    std::shared_ptr<const std::string> m_state;   // guarded by m_stateLock
    unsigned short m_port = 0;
    std::thread m_thread;
};

Session::Session(tcp::socket socket, Server& server)
    : m_stream(std::move(socket)), m_server(server), m_writeTimer(m_stream.get_executor())
{
    ++m_server.m_sessions;
}

Session::~Session()
{
    --m_server.m_sessions;
}

void Session::Close()
{
    // Several paths may close the same session, such as a failed write and the peer's closing;
    // only the first acts.
    if (m_closed)
        return;
    m_closed = true;
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    m_stream.socket().close(ec);
}

void Session::Unregister()
{
    // The flag drops first, so the write deadline, the peer watch and Publish may each call this
    // without searching the list twice.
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
    // Content-Length 17 counts "too many clients" and its newline, and must change with the text.
    auto text = std::make_shared<std::string>(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n"
        "Connection: close\r\nRetry-After: 5\r\n\r\ntoo many clients\n");
    m_stream.expires_after(m_server.WriteTimeout());
    // The handler holds text because the write reads from it. It shuts the socket itself, as Close
    // would return at once with m_closed already set.
    asio::async_write(m_stream, asio::buffer(*text), [self, text](beast::error_code, size_t) {
        beast::error_code ec;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->m_stream.socket().close(ec);
    });
}

void Session::Read()
{
    m_parser.emplace();
    // The header may take 8 KiB and a body nothing, which bounds what one client can make the
    // server hold.
    m_parser->header_limit(8 * 1024);
    m_parser->body_limit(0);
    m_stream.expires_after(kRequestTimeout);
    auto self = shared_from_this();
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
}

void Session::Reply(http::status status, const std::string& type, const std::string& body, bool keepAlive)
{
    // 11 stands for HTTP/1.1. The response is shared with the handler because the write reads from
    // it after this function returns.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "PlaylistMonitor");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("Content-Security-Policy", kPolicy);
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    if (status == http::status::method_not_allowed)
        res->set(http::field::allow, "GET");
    res->keep_alive(keepAlive);
    res->body() = body;
    // Sets Content-Length from the body, so it has to follow the assignment above.
    res->prepare_payload();
    m_stream.expires_after(m_server.WriteTimeout());
    auto self = shared_from_this();
    http::async_write(m_stream, *res, [self, res](beast::error_code ec, size_t) {
        if (ec || !res->keep_alive()) {
            self->Close();
            return;
        }
        // The next request is read only after this answer is out, so answers keep the order of the
        // requests.
        self->Read();
    });
}

void Session::OnRead(beast::error_code ec)
{
    if (ec) {
        // A request the parser refuses (too long, malformed) gets an answer; a closed
        // or silent connection is simply closed.
        const bool parser = ec.category() == http::make_error_code(http::error::bad_target).category();
        // These two mean that the client hung up, between requests or within one, so there is
        // nobody to answer.
        if (parser && ec != http::error::end_of_stream && ec != http::error::partial_message)
            Reply(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", false);
        else
            Close();
        return;
    }
    // Refers into m_parser and is valid only until the next Read replaces it.
    const auto& req = m_parser->get();
    const bool keepAlive = req.keep_alive();
    if (req.method() != http::verb::get) {
        Reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "only GET\n", keepAlive);
        return;
    }
    std::string target(req.target());
    // The query is dropped before the comparison: "/app.js?v=2" is served as "/app.js".
    const size_t q = target.find('?');
    if (q != std::string::npos)
        target.resize(q);
    if (target == "/" || target == "/index.html")
        Reply(http::status::ok, "text/html; charset=utf-8", MonitorPageHtml(), keepAlive);
    else if (target == "/app.js")
        Reply(http::status::ok, "text/javascript; charset=utf-8", MonitorPageScript(), keepAlive);
    else if (target == "/app.css")
        Reply(http::status::ok, "text/css; charset=utf-8", MonitorPageStyle(), keepAlive);
    else if (target == "/api/state")
        Reply(http::status::ok, "application/json", *m_server.State() + "\n", keepAlive);
    else if (target == "/api/events")
        StartStream();
    else
        Reply(http::status::not_found, "text/plain; charset=utf-8", "not found\n", keepAlive);
}

void Session::StartStream()
{
    // The stream runs until the client goes: the answer has no length and closes the
    // connection at its end.
    m_streaming = true;
    // The head goes through the queue like any message and is first in it, so no event can precede
    // the status line. The retry field asks the client to wait 1000 ms before it reconnects.
    auto head = std::make_shared<const std::string>(
        std::string("HTTP/1.1 200 OK\r\nServer: PlaylistMonitor\r\nContent-Type: text/event-stream\r\n"
                    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: ") +
        kPolicy + "\r\nConnection: close\r\n\r\nretry: 1000\n\n");
    m_queue.push_back(head);
    m_queued += head->size();
    m_server.AddStream(shared_from_this());
    m_registered = true;
    // A stream may be quiet for long, so the read deadline is lifted; m_writeTimer bounds each
    // write instead.
    m_stream.expires_never();
    WatchPeer();
    WriteNext();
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

bool Session::Push(const std::shared_ptr<const std::string>& message)
{
    // A closed session reports success so that Publish does not count it as a slow client.
    if (m_closed)
        return true;
    // With a limit of 100 bytes and 80 queued, a message of 30 is refused whole; Publish then
    // drops the client rather than leave a gap in its stream.
    if (m_queued + message->size() > m_server.Options().maxQueuedBytes)
        return false;
    m_queue.push_back(message);
    m_queued += message->size();
    // A write under way goes on to the next queued message when it ends, so only an idle stream is
    // started here.
    if (!m_writing)
        WriteNext();
    return true;
}

void Session::WriteNext()
{
    if (m_closed || m_queue.empty()) {
        m_writing = false;
        return;
    }
    m_writing = true;
    auto message = m_queue.front();
    auto self = shared_from_this();
    const unsigned long seq = ++m_writeSeq;
    m_writeTimer.expires_after(m_server.WriteTimeout());
    m_writeTimer.async_wait([self, seq](beast::error_code ec) {
        // Cancelling cannot recall a wait that has already expired and is queued to run; its ec is
        // clear, and the sequence number shows that it is out of date.
        if (ec || seq != self->m_writeSeq || !self->m_writing || self->m_closed)
            return;
        self->m_server.CountDropped();
        self->Unregister();
        self->Close();
    });
    // Writes straight to the socket, so the timer above is the only deadline. The captured message
    // keeps the buffer alive until the write ends.
    asio::async_write(m_stream.socket(), asio::buffer(*message), [self, message](beast::error_code ec, size_t) {
        ++self->m_writeSeq;   // the deadline of this write no longer applies
        self->m_writeTimer.cancel();
        if (ec) {
            self->Unregister();
            self->Close();
            self->m_writing = false;
            return;
        }
        // Released only after the write, so bytes in flight count against the limit in Push.
        self->m_queued -= message->size();
        self->m_queue.pop_front();
        self->WriteNext();
    });
}

} // namespace

std::unique_ptr<MonitorHttpServer> MonitorHttpServer::Start(const MonitorHttpOptions& options, std::string& error)
{
    // Setting up the context or starting the thread may throw; the caller gets a null pointer and
    // a message instead.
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
