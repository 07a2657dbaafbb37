// The web rundown's server over real loopback connections: what it serves and with
// which headers, the event stream, what it refuses, and that a client that does not
// read is dropped while the others and the publisher go on.
#include "MonitorHttp.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::unique_ptr<MonitorHttpServer> StartServer(MonitorHttpOptions o = MonitorHttpOptions())
{
    std::string error;
    auto s = MonitorHttpServer::Start(o, error);
    EXPECT_TRUE(s) << error;
    return s;
}

struct Client {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    beast::flat_buffer buffer;

    explicit Client(unsigned short port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

    http::response<http::string_body> Request(http::verb verb, const std::string& target)
    {
        http::request<http::empty_body> req(verb, target, 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(socket, req);
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }

    // Reads the stream until text holds what is wanted, or the peer closes.
    std::string ReadUntil(std::string& text, const std::string& wanted)
    {
        char chunk[4096];
        beast::error_code ec;
        while (text.find(wanted) == std::string::npos) {
            size_t n = socket.read_some(asio::buffer(chunk), ec);
            if (ec)
                break;
            text.append(chunk, n);
        }
        return text;
    }
};

template <class Pred>
bool WaitFor(Pred pred, int seconds = 30)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string Header(const http::response<http::string_body>& res, const char* name)
{
    auto it = res.find(name);
    return it == res.end() ? std::string() : std::string(it->value());
}

} // namespace

TEST(MonitorHttp, ServesThePageItsScriptAndTheStateWithAStrictPolicy)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    ASSERT_NE(server->Port(), 0);
    server->SetState("{\"channels\":[]}");
    Client c(server->Port());

    const struct {
        const char* target;
        unsigned status;
        const char* type;
        const std::string* body;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8", &MonitorPageHtml()},
        {"/app.js", 200, "text/javascript; charset=utf-8", &MonitorPageScript()},
        {"/app.css", 200, "text/css; charset=utf-8", &MonitorPageStyle()},
        {"/?reload=1", 200, "text/html; charset=utf-8", &MonitorPageHtml()},
        {"/nothing-here", 404, "text/plain; charset=utf-8", nullptr},
        {"/../etc/passwd", 404, "text/plain; charset=utf-8", nullptr},
    };
    // One connection, kept alive across the requests.
    for (const auto& k : cases) {
        auto res = c.Request(http::verb::get, k.target);
        EXPECT_EQ(res.result_int(), k.status) << k.target;
        EXPECT_EQ(Header(res, "Content-Type"), k.type) << k.target;
        if (k.body) {
            EXPECT_EQ(res.body(), *k.body) << k.target;
        }
        const std::string csp = Header(res, "Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << k.target;
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << k.target;
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << k.target;
        EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
    }
    auto state = c.Request(http::verb::get, "/api/state");
    EXPECT_EQ(state.result_int(), 200u);
    EXPECT_EQ(Header(state, "Content-Type"), "application/json");
    EXPECT_EQ(state.body(), "{\"channels\":[]}\n");
    server->SetState("{\"channels\":[1]}");
    EXPECT_EQ(c.Request(http::verb::get, "/api/state").body(), "{\"channels\":[1]}\n");

    // The page runs no inline script: its one script comes from the server.
    const std::string& page = MonitorPageHtml();
    EXPECT_NE(page.find("<script src=\"/app.js\""), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(MonitorPageScript().find("innerHTML"), std::string::npos);
}

TEST(MonitorHttp, OnlyGetIsServedAndBadRequestsAreAnswered)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    for (http::verb v : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::head}) {
        Client c(server->Port());
        http::request<http::string_body> req(v, "/api/state", 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(c.socket, req);
        http::response_parser<http::string_body> p;
        if (v == http::verb::head)
            p.skip(true);
        http::read(c.socket, c.buffer, p);
        EXPECT_EQ(p.get().result_int(), 405u) << v;
        EXPECT_EQ(Header(p.get(), "Allow"), "GET");
    }
    {
        // A header past its limit: refused, and the connection closed.
        Client c(server->Port());
        std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
        beast::error_code ec;
        asio::write(c.socket, asio::buffer(big), ec);
        http::response<http::string_body> res;
        http::read(c.socket, c.buffer, res, ec);
        EXPECT_EQ(res.result_int(), 400u);
    }
    {
        Client c(server->Port());
        std::string junk = "\x01\x02 nonsense\r\n\r\n";
        asio::write(c.socket, asio::buffer(junk));
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(c.socket, c.buffer, res, ec);
        EXPECT_EQ(res.result_int(), 400u);
    }
    // The server still serves after all that.
    Client c(server->Port());
    EXPECT_EQ(c.Request(http::verb::get, "/").result_int(), 200u);
}

TEST(MonitorHttp, TheStreamCarriesEachPublishedObjectInOrder)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client c(server->Port());
    std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(c.socket, asio::buffer(req));
    std::string text;
    c.ReadUntil(text, "retry: 1000\n\n");
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << text;

    // The client counts once the server took it: publish until the first arrives.
    ASSERT_TRUE(WaitFor([&] {
        server->Publish("{\"n\":0}");
        char chunk[256];
        c.socket.non_blocking(true);
        beast::error_code ec;
        size_t n = c.socket.read_some(asio::buffer(chunk), ec);
        c.socket.non_blocking(false);
        if (!ec)
            text.append(chunk, n);
        return text.find("data: {\"n\":0}\n\n") != std::string::npos;
    }));
    text.clear();
    for (int i = 1; i <= 50; ++i)
        server->Publish("{\"n\":" + std::to_string(i) + "}");
    c.ReadUntil(text, "data: {\"n\":50}\n\n");
    size_t at = 0;
    for (int i = 1; i <= 50; ++i) {
        const std::string want = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        const size_t pos = text.find(want, at);
        ASSERT_NE(pos, std::string::npos) << i;
        at = pos + want.size();
    }
    EXPECT_EQ(server->Dropped(), 0u);
}

TEST(MonitorHttp, AClientThatDoesNotReadIsDroppedAndTheOthersGoOn)
{
    MonitorHttpOptions o;
    // Room for the few messages the reading client may be behind (the server pops a
    // message only when its write's completion has run); the other one overflows it.
    o.maxQueuedBytes = 256 * 1024;
    o.writeTimeoutSeconds = 600;   // here only the queue's bound drops a client
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    Client slow(server->Port()), good(server->Port());
    asio::write(slow.socket, asio::buffer(req));
    asio::write(good.socket, asio::buffer(req));
    std::string slowText, goodText;
    slow.ReadUntil(slowText, "retry: 1000\n\n");
    good.ReadUntil(goodText, "retry: 1000\n\n");

    std::atomic<size_t> goodBytes{0};
    std::thread reader([&] {
        char chunk[65536];
        beast::error_code ec;
        for (;;) {
            size_t n = good.socket.read_some(asio::buffer(chunk), ec);
            if (ec)
                break;
            goodBytes += n;
        }
    });
    // Far more than the slow client's socket buffers and its queue hold together. The
    // reading client is let catch up after each message, so only the other one falls behind.
    const std::string big = "{\"pad\":\"" + std::string(16 * 1024, 'x') + "\"}";
    const size_t count = 2000, each = big.size() + 8;
    size_t sent = 0;
    for (; sent < count; ++sent) {
        server->Publish(big);
        if (!WaitFor([&] { return goodBytes.load() + 2 * each >= (sent + 1) * each; }, 120))
            break;
    }
    EXPECT_EQ(sent, count) << "the reading client stopped getting messages; dropped: " << server->Dropped();
    EXPECT_TRUE(WaitFor([&] { return server->Dropped() >= 1; }));
    EXPECT_TRUE(WaitFor([&] { return goodBytes.load() >= count * each; })) << goodBytes.load() << " of " << count * each;
    EXPECT_EQ(server->Dropped(), 1u);
    server->Stop();   // closes the reading client's connection: its reader ends
    reader.join();
}

TEST(MonitorHttp, AClientWhoseWritesStallIsDroppedAfterTheTimeout)
{
    MonitorHttpOptions o;
    o.maxQueuedBytes = 256u << 20;   // here only the time drops it
    o.writeTimeoutSeconds = 1;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    Client slow(server->Port());
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(slow.socket, asio::buffer(req));
    std::string text;
    slow.ReadUntil(text, "retry: 1000\n\n");
    const std::string big = "{\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
    for (int i = 0; i < 600; ++i)   // about 40 MB: past what the socket buffers take
        server->Publish(big);
    EXPECT_TRUE(WaitFor([&] { return server->Dropped() >= 1; }));
    EXPECT_EQ(server->Dropped(), 1u);
}

TEST(MonitorHttp, ConnectionsBeyondTheLimitAreTurnedAway)
{
    MonitorHttpOptions o;
    o.maxClients = 2;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    Client a(server->Port()), b(server->Port());
    EXPECT_EQ(a.Request(http::verb::get, "/api/state").result_int(), 200u);
    EXPECT_EQ(b.Request(http::verb::get, "/api/state").result_int(), 200u);
    {
        Client c(server->Port());
        http::response<http::string_body> res;
        beast::error_code ec;
        http::read(c.socket, c.buffer, res, ec);
        EXPECT_EQ(res.result_int(), 503u);
    }
    // A place comes free when a client goes.
    a.socket.close();
    EXPECT_TRUE(WaitFor([&] {
        Client c(server->Port());
        return c.Request(http::verb::get, "/api/state").result_int() == 200u;
    }));
}

TEST(MonitorHttp, AnAddressInUseIsToldAndNothingRuns)
{
    auto first = StartServer();
    ASSERT_TRUE(first);
    MonitorHttpOptions o;
    o.port = first->Port();
    std::string error;
    auto second = MonitorHttpServer::Start(o, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first->Port())), std::string::npos) << error;
}

TEST(MonitorHttpThreads, PublishingFromSeveralThreadsWhileClientsComeAndGo)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    server->SetState("{\"i\":-1}");
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t)
        publishers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                server->Publish("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
                server->SetState("{\"i\":" + std::to_string(i) + "}");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (int round = 0; round < 20; ++round) {
        Client c(server->Port());
        if (round % 2) {
            std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
            asio::write(c.socket, asio::buffer(req));
            std::string text;
            c.ReadUntil(text, "data: ");
            EXPECT_NE(text.find("data: {\"t\":"), std::string::npos);
        } else {
            EXPECT_EQ(c.Request(http::verb::get, "/api/state").body().rfind("{\"i\":", 0), 0u);
        }
    }
    stop = true;
    for (auto& t : publishers)
        t.join();
    server->Stop();
}
