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
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A failed start is only recorded here, with the server's own error text, and the null pointer is
// still returned. Callers therefore check the result with ASSERT_TRUE before they use it.
std::unique_ptr<MonitorHttpServer> StartServer(MonitorHttpOptions o = MonitorHttpOptions())
{
    std::string error;
    auto s = MonitorHttpServer::Start(o, error);
    EXPECT_TRUE(s) << error;
    return s;
}

// One blocking client connection. Only synchronous calls are made on the socket, so nothing has to
// run the io_context. It is declared before the socket because the socket is built from it and
// must be destroyed first.
struct Client {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    // Kept between requests because http::read may take in bytes beyond the message it returns.
    // ReadUntil reads the socket directly and does not look in here, so one client uses either
    // Request or ReadUntil.
    beast::flat_buffer buffer;

    // Throws if the connection is refused, which fails the running test at once.
    explicit Client(unsigned short port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }

    // Sends one request and blocks for its whole answer; errors are thrown. Version 11 is
    // HTTP/1.1, where the connection stays open by default, so the same client can ask again.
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
        // The search covers everything gathered so far, so text that already holds the wanted
        // string returns without a read. Callers clear the text when they wait for a second
        // occurrence. There is no time limit: the loop blocks while the peer stays open and
        // silent.
        while (text.find(wanted) == std::string::npos) {
            size_t n = socket.read_some(asio::buffer(chunk), ec);
            // A close or an error ends the loop without failing anything, so the caller has to
            // check the text it gets back.
            if (ec)
                break;
            text.append(chunk, n);
        }
        return text;
    }
};

// Polls the predicate on the calling thread every 10 ms. It is tested before the clock, so it runs
// at least once, and it may run many times, which matters where it publishes or connects. A
// predicate that blocks stretches the limit.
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

// A missing header gives an empty string, so a comparison with the expected value fails instead of
// dereferencing the end iterator. The lookup ignores the case of the name.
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

    // A null body means that only the status and headers are compared. The targets are sent as
    // written, so the path with dots reaches the server without being normalised by the client.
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
        // An answer that closed the connection would make the next Request throw, so the loop also
        // proves that a 404 leaves the connection usable.
        auto res = c.Request(http::verb::get, k.target);
        EXPECT_EQ(res.result_int(), k.status) << k.target;
        EXPECT_EQ(Header(res, "Content-Type"), k.type) << k.target;
        if (k.body) {
            EXPECT_EQ(res.body(), *k.body) << k.target;
        }
        const std::string csp = Header(res, "Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << k.target;
        EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << k.target;
        // Matches both 'unsafe-inline' and 'unsafe-eval', whichever directive they stand in.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << k.target;
        EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff");
    }
    auto state = c.Request(http::verb::get, "/api/state");
    EXPECT_EQ(state.result_int(), 200u);
    EXPECT_EQ(Header(state, "Content-Type"), "application/json");
    // The body is the text given to SetState plus one newline that the server adds. The second
    // SetState below must replace the first, with no caching in between.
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
    // Each method gets a connection of its own, so the answer to one cannot be affected by what an
    // earlier refusal did to the connection.
    for (http::verb v : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::head}) {
        Client c(server->Port());
        http::request<http::string_body> req(v, "/api/state", 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(c.socket, req);
        http::response_parser<http::string_body> p;
        // An answer to HEAD has no body even if its headers give a length. Without skip the parser
        // would wait for bytes that never come.
        if (v == http::verb::head)
            p.skip(true);
        http::read(c.socket, c.buffer, p);
        EXPECT_EQ(p.get().result_int(), 405u) << v;
        EXPECT_EQ(Header(p.get(), "Allow"), "GET");
    }
    {
        // A header past its limit: refused, and the connection closed.
        Client c(server->Port());
        // The 20000 byte value alone is meant to exceed the limit on a request head; the rest of
        // the request is well formed, so the size is the only ground for refusal.
        std::string big = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
        beast::error_code ec;
        // The error code overload is used because the server may answer and close while the
        // request is still being written, and that must not throw.
        asio::write(c.socket, asio::buffer(big), ec);
        http::response<http::string_body> res;
        http::read(c.socket, c.buffer, res, ec);
        // The read's error code is not looked at: a read that failed leaves the response as
        // constructed, whose status is 200, so this check fails in that case too.
        EXPECT_EQ(res.result_int(), 400u);
    }
    {
        Client c(server->Port());
        // Control bytes where the method should be: the parser has to reject the first line before
        // any routing takes place.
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
    std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(c.socket, asio::buffer(req));
    std::string text;
    // The retry field is the first block of the stream, so its arrival shows that the response
    // head and the start of the stream are both in the text.
    c.ReadUntil(text, "retry: 1000\n\n");
    // rfind with position 0 can match only at the very start, so this reads as "starts with".
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << text;

    // The client counts once the server took it: publish until the first arrives.
    ASSERT_TRUE(WaitFor([&] {
        // Each turn publishes again, so the client may get this message several times. That is
        // harmless, because the numbered messages checked later start at 1.
        server->Publish("{\"n\":0}");
        char chunk[256];
        // Without this the read would block when nothing has arrived yet, and the predicate could
        // not publish again. With it an empty socket gives an error, which is taken as "nothing
        // yet".
        c.socket.non_blocking(true);
        beast::error_code ec;
        size_t n = c.socket.read_some(asio::buffer(chunk), ec);
        // Back to blocking, as ReadUntil treats any error, including "would block", as the end of
        // the stream.
        c.socket.non_blocking(false);
        if (!ec)
            text.append(chunk, n);
        return text.find("data: {\"n\":0}\n\n") != std::string::npos;
    }));
    // Copies of message 0 still under way may land in the cleared text; the search below passes
    // over them.
    text.clear();
    for (int i = 1; i <= 50; ++i)
        server->Publish("{\"n\":" + std::to_string(i) + "}");
    c.ReadUntil(text, "data: {\"n\":50}\n\n");
    // The search for each message starts where the one before it ended, so a message out of order
    // is not found. The closing brace is part of what is sought, so 1 does not match inside 10.
    size_t at = 0;
    for (int i = 1; i <= 50; ++i) {
        const std::string want = "data: {\"n\":" + std::to_string(i) + "}\n\n";
        const size_t pos = text.find(want, at);
        ASSERT_NE(pos, std::string::npos) << i;
        at = pos + want.size();
    }
    // Fifty small messages in a burst must not count as a client falling behind.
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
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Client slow(server->Port()), good(server->Port());
    asio::write(slow.socket, asio::buffer(req));
    asio::write(good.socket, asio::buffer(req));
    std::string slowText, goodText;
    slow.ReadUntil(slowText, "retry: 1000\n\n");
    good.ReadUntil(goodText, "retry: 1000\n\n");

    // Written by the reader thread and polled by this one, hence atomic. It counts raw bytes of
    // the stream, not messages.
    std::atomic<size_t> goodBytes{0};
    std::thread reader([&] {
        char chunk[65536];
        beast::error_code ec;
        // Runs until the connection is closed, which here is done by the Stop at the end of the
        // test.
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
    // The 8 bytes are the event framing: 6 for "data: " and 2 for the blank line's newlines. The
    // object is 16384 + 10 = 16394 bytes, so each message is 16402 on the wire, 2000 of them are
    // about 32.8 MB, and the queue's 262144 bytes hold 15.
    const size_t count = 2000, each = big.size() + 8;
    size_t sent = 0;
    for (; sent < count; ++sent) {
        server->Publish(big);
        // Lets the reader lag by two messages at most. After the tenth (sent is 9) it must have
        // eight, 131216 bytes. The allowance is added on the left because subtracting it on the
        // right would wrap below zero for the first message.
        if (!WaitFor([&] { return goodBytes.load() + 2 * each >= (sent + 1) * each; }, 120))
            break;
    }
    // The two are equal only if the loop never broke off, that is, if the reader kept up through
    // every message.
    EXPECT_EQ(sent, count) << "the reading client stopped getting messages; dropped: " << server->Dropped();
    EXPECT_TRUE(WaitFor([&] { return server->Dropped() >= 1; }));
    EXPECT_TRUE(WaitFor([&] { return goodBytes.load() >= count * each; })) << goodBytes.load() << " of " << count * each;
    // Exactly one: the slow client is counted once and the reading client not at all.
    EXPECT_EQ(server->Dropped(), 1u);
    // Must come before the join. The reader sits in a blocking read, and joining first would wait
    // for ever.
    server->Stop();   // closes the reading client's connection: its reader ends
    reader.join();
}

TEST(MonitorHttp, AClientWhoseWritesStallIsDroppedAfterTheTimeout)
{
    MonitorHttpOptions o;
    // 268435456 bytes, against 600 messages of 65554 bytes, about 39 MB in all, so the bound on
    // the queue cannot be reached.
    o.maxQueuedBytes = 256u << 20;   // here only the time drops it
    o.writeTimeoutSeconds = 1;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    Client slow(server->Port());
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(slow.socket, asio::buffer(req));
    std::string text;
    slow.ReadUntil(text, "retry: 1000\n\n");
    const std::string big = "{\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
    for (int i = 0; i < 600; ++i)   // about 40 MB: past what the socket buffers take
        server->Publish(big);
    // The client is still connected and simply never reads, so its socket buffers fill and a write
    // stays pending past the one second allowed.
    EXPECT_TRUE(WaitFor([&] { return server->Dropped() >= 1; }));
    EXPECT_EQ(server->Dropped(), 1u);
}

TEST(MonitorHttp, StreamsBeyondTheirLimitAreTurnedAwayAndTheyNeverTakeAPagesPlace)
{
    MonitorHttpOptions o;
    // Streams and other requests have separate limits. Both are set to 2 so that full streams
    // would show at once if they took places from the page.
    o.maxStreams = 2;
    o.maxClients = 2;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    // Each call opens a connection and closes it on return, so the calls do not hold places
    // against one another.
    auto get = [&](const char* target) {
        Client c(server->Port());
        beast::error_code ec;
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(c.socket, req, ec);
        http::response<http::string_body> res;
        http::read(c.socket, c.buffer, res, ec);
        // Gives 0 on a failed exchange. The default status of an unread response is 200 and would
        // otherwise pass for success.
        return ec ? 0u : res.result_int();
    };
    // Two stream clients hold the streams' places.
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Held by pointer so that it can be closed in the middle of the test, while b keeps its place
    // to the end.
    auto a = std::make_unique<Client>(server->Port());
    Client b(server->Port());
    std::string text;
    asio::write(a->socket, asio::buffer(req));
    a->ReadUntil(text, "retry: 1000\n\n");
    // Without this the second ReadUntil would find the first client's retry line and return before
    // b had been given its place.
    text.clear();
    asio::write(b.socket, asio::buffer(req));
    b.ReadUntil(text, "retry: 1000\n\n");
    EXPECT_EQ(get("/api/events"), 503u);
    // The page and the API have places of their own.
    EXPECT_EQ(get("/"), 200u);
    EXPECT_EQ(get("/api/state"), 200u);
    // A stream's place comes free when a client goes.
    a.reset();
    // The server learns of the closed connection in its own time, so early tries may still be
    // turned away. Each try closes its client again when the predicate returns.
    EXPECT_TRUE(WaitFor([&] {
        Client c(server->Port());
        beast::error_code ec;
        asio::write(c.socket, asio::buffer(req), ec);
        std::string head;
        // Reads no further than the status line, which is enough to tell 200 from a refusal and
        // does not wait on an open stream.
        c.ReadUntil(head, "\r\n");
        return head.rfind("HTTP/1.1 200", 0) == 0;
    }));
}

TEST(MonitorHttp, APageIsServedAtOnceBesideStreamClientsThatNeverRead)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    server->SetState("{\"picture\":1}");
    asio::io_context ioc;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server->Port());
    // More stream clients than there are places, none of which reads a byte.
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Keeps every socket open until the test ends; a socket destroyed earlier would give its place
    // back.
    std::vector<std::unique_ptr<tcp::socket>> stuck;
    for (int i = 0; i < 200; ++i) {
        stuck.push_back(std::make_unique<tcp::socket>(ioc));
        stuck.back()->connect(ep);
        asio::write(*stuck.back(), asio::buffer(req));
    }
    // Gives the server time to take in the connections and their requests, so that the page is
    // asked for while the streams really are in the way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* target : {"/", "/api/state"}) {
        // The clock starts before the client connects, so a delay in accepting the connection
        // counts as well as one in answering.
        const auto t0 = std::chrono::steady_clock::now();
        Client fresh(server->Port());
        auto res = fresh.Request(http::verb::get, target);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("GET %s beside 200 stream clients that never read answered in %.3f s\n", target, took);
        EXPECT_EQ(res.result_int(), 200u) << target;
        EXPECT_LT(took, 1.0) << target;
    }
}

TEST(MonitorHttp, AStreamWhoseQueueDoesNotDrainIsClosed)
{
    MonitorHttpOptions o;
    o.drainSeconds = 1;
    // 67108864 bytes, while the whole loop queues at most 200 messages of 65554 bytes, about 13
    // MB.
    o.maxQueuedBytes = 64u << 20;   // here only the time closes it
    o.writeTimeoutSeconds = 600;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    Client slow(server->Port());
    asio::write(slow.socket, asio::buffer(std::string("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    std::string text;
    slow.ReadUntil(text, "retry: 1000\n\n");
    // Past what the socket buffers take, then a message a little later each time.
    const std::string big = "{\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
    // The first hundred messages go out without a pause, about 6.5 MB, to fill the socket buffers.
    // The other hundred are 50 ms apart, 5 seconds in all, so the queue stays filled well past the
    // one second limit. The loop ends early once the client is dropped.
    for (int i = 0; i < 200 && server->Dropped() == 0; ++i) {
        server->Publish(big);
        if (i >= 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(WaitFor([&] { return server->Dropped() >= 1; }, 20));
}

TEST(MonitorHttp, AnAddressInUseIsToldAndNothingRuns)
{
    auto first = StartServer();
    ASSERT_TRUE(first);
    MonitorHttpOptions o;
    // The first server stays alive to the end of the test and so keeps holding this port.
    o.port = first->Port();
    std::string error;
    auto second = MonitorHttpServer::Start(o, error);
    EXPECT_FALSE(second);
    // The message has to name the address and port, so that whoever started the program can see
    // which one is taken.
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first->Port())), std::string::npos) << error;
}

TEST(MonitorHttpThreads, PublishingFromSeveralThreadsWhileClientsComeAndGo)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    // Set before the publishers start, so that a state request in the first round finds an object
    // beginning with "i" even if no publisher has run yet.
    server->SetState("{\"i\":-1}");
    std::atomic<bool> stop{false};
    // Only EXPECT is used between here and the joins. An ASSERT would return early, and destroying
    // a thread that has not been joined ends the process.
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
        // Odd rounds join the stream and leave after the first message, even rounds ask for the
        // state. Either way the client is closed at the end of the round while the publishers
        // carry on.
        if (round % 2) {
            std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            asio::write(c.socket, asio::buffer(req));
            std::string text;
            // The publishers never pause for long, so a message is bound to follow soon after the
            // client is taken on.
            c.ReadUntil(text, "data: {\"t\":");
            EXPECT_NE(text.find("data: {\"t\":"), std::string::npos) << text;
        } else {
            EXPECT_EQ(c.Request(http::verb::get, "/api/state").body().rfind("{\"i\":", 0), 0u);
        }
    }
    // The publishers are stopped and joined before the server, so none of them calls into a server
    // that is shutting down.
    stop = true;
    for (auto& t : publishers)
        t.join();
    server->Stop();
}

namespace {

// One request with the head as given (its Host line among it, or none), on a new connection.
http::response<http::string_body> RawRequest(unsigned short port, const std::string& head)
{
    // The head goes out byte for byte, which lets callers send doubled, empty or malformed Host
    // lines. It must end in a blank line, or the server goes on waiting for the rest.
    Client c(port);
    beast::error_code ec;
    asio::write(c.socket, asio::buffer(head), ec);
    http::response<http::string_body> res;
    http::read(c.socket, c.buffer, res, ec);
    return res;
}

} // namespace

TEST(MonitorHttp, OnlyRequestsNamingThisServerAreAnswered)
{
    MonitorHttpOptions o;
    // Given in mixed case, while the cases below ask in all lower and all upper case: host names
    // compare without regard to case.
    o.hostNames = {"Studio-7.example"};
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    server->SetState("{\"title\":\"PICTURE\"}");
    const std::string port = std::to_string(server->Port());
    // PORT stands for the port the server really got, filled in by the loop. An empty string sends
    // a Host header with no value, which is a different case from sending no header.
    const struct {
        const char* hostLine;   // nullptr: no Host header at all
        unsigned status;
    } cases[] = {
        {"127.0.0.1", 200},
        {"127.0.0.1:PORT", 200},
        {"localhost:PORT", 200},
        {"LocalHost", 200},
        {"localhost.:PORT", 200},
        {"[::1]:PORT", 200},
        {"studio-7.example:PORT", 200},
        {"STUDIO-7.EXAMPLE", 200},
        // A page elsewhere whose name now resolves to this machine.
        {"attacker.example:PORT", 421},
        {"attacker.example", 421},
        {"localhost.attacker.example", 421},
        {"127.0.0.1.attacker.example", 421},
        {"studio-7.example.attacker.example", 421},
        {"127.0.0.2", 421},
        // A port that is not 1 to 65535 is no name of anyone's.
        {"127.0.0.1:PORT:PORT", 400},
        {"127.0.0.1:http", 400},
        {"localhost:0", 400},
        {"localhost:65536", 400},
        {"localhost:99999", 400},
        {"[::1]:", 400},
        {"localhost:", 400},
        {"[::1", 421},
        {"", 421},
        {nullptr, 421},
    };
    for (const auto& k : cases) {
        std::string head = "GET /api/state HTTP/1.1\r\n";
        std::string label = "(no Host)";
        if (k.hostLine) {
            label = k.hostLine;
            for (size_t at; (at = label.find("PORT")) != std::string::npos;)
                label.replace(at, 4, port);
            head += "Host: " + label + "\r\n";
        }
        head += "\r\n";
        auto res = RawRequest(server->Port(), head);
        EXPECT_EQ(res.result_int(), k.status) << label;
        if (k.status == 200) {
            EXPECT_EQ(res.body(), "{\"title\":\"PICTURE\"}\n") << label;
        } else {
            // A refusal must not carry any of the state in its body, whatever its status.
            EXPECT_EQ(res.body().find("PICTURE"), std::string::npos) << label;
        }
        // Checked outside the branches because refusals carry the protective headers too.
        EXPECT_EQ(Header(res, "X-Content-Type-Options"), "nosniff") << label;
        EXPECT_NE(Header(res, "Content-Security-Policy").find("default-src 'none'"), std::string::npos) << label;
    }
    // The page and the stream are behind the same check.
    EXPECT_EQ(RawRequest(server->Port(), "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n").result_int(), 421u);
    auto stream = RawRequest(server->Port(), "GET /api/events HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    EXPECT_EQ(stream.result_int(), 421u);
    EXPECT_EQ(stream.body().find("PICTURE"), std::string::npos);
}

TEST(MonitorHttp, RequestHeadsTheServerRefusesAndWhy)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    server->SetState("{}");
    // Each head is judged twice, once over a connection and once by AnswerHttpHead alone, so the
    // two cannot drift apart unnoticed.
    const struct {
        const char* head;
        int status;
    } cases[] = {
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        // Two Host headers, whichever comes first: a proxy on the way may have taken the other.
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
        {"GET /api/state HTTP/1.1\r\nHost: attacker.example\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:70000\r\n\r\n", 400},
        // A transfer coding the server does not know.
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200},
        {"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
        {"GET / HTTP/1.1\r\nHost: 10.9.9.9\r\n\r\n", 421},
        {"GET / HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", 421},   // served only where the connection came in
        {"GET /\x01 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(static_cast<int>(RawRequest(server->Port(), k.head).result_int()), k.status) << k.head;
        // As the fuzz target and the server decide it from the head alone (the
        // connection came in on 10.1.2.3 here).
        const std::string head(k.head);
        // The 4 keeps the blank line that ends the head. What follows it, such as the empty
        // chunked body "0\r\n\r\n", is cut off, because the function decides from the head only.
        const HttpHeadAnswer a = AnswerHttpHead(head.substr(0, head.find("\r\n\r\n") + 4), {}, "10.1.2.3");
        const int expected = std::string(k.head).find("10.1.2.3") != std::string::npos ? 200 : k.status;
        EXPECT_EQ(a.status, expected) << k.head;
    }
    // Status 0 stands for a head that is not complete yet: there is nothing to answer.
    EXPECT_EQ(AnswerHttpHead("GET / HTTP/1.1\r\nHost: local", {}, "").status, 0);
    // The route comes without its query. The port in Host need not be the server's own, as only
    // the name is matched.
    EXPECT_EQ(AnswerHttpHead("GET /app.js?v=1 HTTP/1.1\r\nHost: studio:80\r\n\r\n", {"studio"}, "").route, "/app.js");
}

TEST(MonitorHttp, AStreamClientGetsThePictureOnceThenItsChangesAndTheNotices)
{
    MonitorHttpOptions o;
    // Declared before the server, and so destroyed after it, because the callback holds a
    // reference to it.
    std::atomic<int> asked{0};
    o.wantState = [&] { ++asked; };
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->Subscribed());
    EXPECT_FALSE(server->TakeStateWanted());
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Client first(server->Port());
    asio::write(first.socket, asio::buffer(req));
    std::string text;
    first.ReadUntil(text, "retry: 1000\n\n");
    // A joining stream client makes the server ask for a picture. Waiting for the ask makes sure
    // that the client is on the books before anything is published.
    ASSERT_TRUE(WaitFor([&] { return asked.load() == 1; }));
    EXPECT_TRUE(server->Subscribed());
    EXPECT_TRUE(server->TakeStateWanted());
    EXPECT_FALSE(server->TakeStateWanted());   // asked once, taken once

    // Changes before the client has the picture are not for it; the picture is.
    server->PublishPatch("{\"v\":0}");
    server->SetState("{\"v\":1}");
    server->PublishPatch("{\"v\":2}");
    // Published last on purpose. The stream keeps its order, so once this has arrived anything
    // sent earlier has arrived too, and the missing "v":0 is known to be withheld and not just
    // late.
    server->Publish("{\"event\":\"EntryAdded\"}");
    first.ReadUntil(text, "data: {\"event\":\"EntryAdded\"}\n\n");
    EXPECT_EQ(text.find("{\"v\":0}"), std::string::npos) << text;
    const size_t state = text.find("event: state\ndata: {\"v\":1}\n\n");
    const size_t patch = text.find("event: patch\ndata: {\"v\":2}\n\n");
    ASSERT_NE(state, std::string::npos) << text;
    ASSERT_NE(patch, std::string::npos) << text;
    // A patch applies to a picture the client already has, so the picture has to come first.
    EXPECT_LT(state, patch);

    // A client that joins later gets the picture as it is then, not the changes before it.
    Client second(server->Port());
    asio::write(second.socket, asio::buffer(req));
    std::string later;
    second.ReadUntil(later, "retry: 1000\n\n");
    // The first client has had its picture, so only the second one's arrival can raise the count
    // to 2.
    ASSERT_TRUE(WaitFor([&] { return asked.load() == 2; }));
    EXPECT_TRUE(server->TakeStateWanted());
    server->SetState("{\"v\":3}");
    // Goes to both clients, and is the last message of each, so the checks below can tell what is
    // absent.
    server->PublishPatch("{\"v\":4}");
    second.ReadUntil(later, "{\"v\":4}\n\n");
    EXPECT_EQ(later.find("{\"v\":2}"), std::string::npos) << later;
    EXPECT_NE(later.find("event: state\ndata: {\"v\":3}\n\n"), std::string::npos) << later;
    // The first client had its picture: it gets the change, not the picture again.
    first.ReadUntil(text, "{\"v\":4}\n\n");
    EXPECT_EQ(text.find("{\"v\":3}"), std::string::npos) << text;
}

TEST(MonitorHttp, APictureLargerThanTheQueuesBoundIsStreamedWholeAndTheClientStays)
{
    // Sixteen systems of sixteen full lists make a picture of megabytes; the bound is for
    // a client that stops reading, not for the picture every client gets first.
    MonitorHttpOptions o;
    // The picture made below is 1048586 bytes, about sixteen times this bound.
    o.maxQueuedBytes = 64 * 1024;
    // Does nothing when asked: the test itself polls TakeStateWanted and then supplies the
    // picture.
    o.wantState = [] {};
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Client c(server->Port());
    asio::write(c.socket, asio::buffer(req));
    std::string text;
    c.ReadUntil(text, "retry: 1000\n\n");
    ASSERT_TRUE(WaitFor([&] { return server->TakeStateWanted(); }));
    const std::string picture = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";
    server->SetState(picture);
    // Follows at once, probably while the picture is still being written, so it has to wait behind
    // it without the client being dropped for the size of the queue.
    server->PublishPatch("{\"v\":1}");
    c.ReadUntil(text, "event: patch\ndata: {\"v\":1}\n\n");
    // Prints only the size on failure, since the text is over a megabyte.
    EXPECT_NE(text.find("event: state\ndata: " + picture + "\n\n"), std::string::npos) << text.size();
    // The picture written, the bound holds for what follows, and the client stays.
    server->Publish("{\"event\":\"EntryChanged\"}");
    c.ReadUntil(text, "data: {\"event\":\"EntryChanged\"}\n\n");
    EXPECT_NE(text.find("data: {\"event\":\"EntryChanged\"}\n\n"), std::string::npos);
    EXPECT_EQ(server->Dropped(), 0u);
    EXPECT_TRUE(server->Subscribed());
}

TEST(MonitorHttp, AStateRequestWaitsForTheNextPictureAndFailsAloneWhenAskingThrows)
{
    MonitorHttpOptions o;
    std::vector<std::string> lines;
    // The log callback may run on a thread of the server while the test reads the lines, so both
    // sides take this lock.
    std::mutex linesLock;
    o.log = [&](const std::string& l) {
        std::lock_guard<std::mutex> lock(linesLock);
        lines.push_back(l);
    };
    std::atomic<bool> fail{false};
    // The callback has to exist before the server does, so it reaches the server through this
    // pointer, which is set before the first client connects.
    MonitorHttpServer* self = nullptr;
    std::atomic<int> version{0};
    // The monitor answers an ask with a fresh picture, as the main thread does.
    o.wantState = [&] {
        // Thrown before the version is raised, so a failed ask uses up no number: after answers 1
        // and 2 the next good one is 3.
        if (fail)
            throw std::runtime_error("no picture to be had");
        // SetState is called from within the server's own callback, so the server must not call
        // wantState while holding a lock that SetState needs.
        self->SetState("{\"v\":" + std::to_string(++version) + "}");
    };
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    self = server.get();
    Client c(server->Port());
    EXPECT_EQ(c.Request(http::verb::get, "/api/state").body(), "{\"v\":1}\n");
    EXPECT_EQ(c.Request(http::verb::get, "/api/state").body(), "{\"v\":2}\n");

    fail = true;
    auto res = c.Request(http::verb::get, "/api/state");
    EXPECT_EQ(res.result_int(), 500u);
    // The last good picture must not be passed off as a fresh one when asking for a new one
    // failed.
    EXPECT_EQ(res.body().find("{\"v\""), std::string::npos);
    {
        // Locked only for this block, so that the requests after it cannot be held up by a
        // callback waiting to log.
        std::lock_guard<std::mutex> lock(linesLock);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("GET /api/state failed (no picture to be had)"), std::string::npos) << lines[0];
    }
    // The server goes on: the page, and the picture once it can be had again.
    fail = false;
    Client d(server->Port());
    EXPECT_EQ(d.Request(http::verb::get, "/").result_int(), 200u);
    EXPECT_EQ(d.Request(http::verb::get, "/api/state").body(), "{\"v\":3}\n");
}

TEST(MonitorHttp, IdleAndSlowConnectionsDoNotLockOutANewClient)
{
    auto server = StartServer();
    ASSERT_TRUE(server);
    asio::io_context ioc;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server->Port());
    // 300 connections that say nothing, and some that start a request and stall.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(ioc));
        idle.back()->connect(ep);
        // Every tenth connection, 30 of the 300, stops in the middle of its Host header; the other
        // 270 send nothing.
        if (i % 10 == 0)
            asio::write(*idle.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
    }
    const auto t0 = std::chrono::steady_clock::now();
    Client fresh(server->Port());
    auto res = fresh.Request(http::verb::get, "/");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("GET / beside 300 idle connections answered in %.3f s\n", took);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_LT(took, 1.0);
}

TEST(MonitorHttp, ARequestHeadThatDoesNotCompleteIsCutAtItsDeadline)
{
    MonitorHttpOptions o;
    // Two limits are set to one second: this one for a head that is begun or awaited, the next for
    // a connection that sits idle between requests.
    o.headerTimeoutSeconds = 1;
    o.idleTimeoutSeconds = 1;
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    const struct {
        const char* name;
        const char* sent;
    } cases[] = {
        {"silent", ""},
        {"half a head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"kept alive, then silent", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const auto& k : cases) {
        Client c(server->Port());
        asio::write(c.socket, asio::buffer(std::string(k.sent)));
        const auto t0 = std::chrono::steady_clock::now();
        std::string all;
        // The wanted text never occurs in an answer, so only the server's close ends this read. A
        // server that kept the connection open would hang the test here.
        c.ReadUntil(all, "\n\n-never-");   // reads until the server closes
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Loose on purpose: the limits are one second, and the rest allows for a busy machine.
        EXPECT_LT(took, 10.0) << k.name;
        // Only the case that sent a complete head is owed an answer before the close.
        if (std::string(k.sent).find("\r\n\r\n") != std::string::npos) {
            EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << k.name;
        }
    }
}

#ifndef _WIN32
TEST(MonitorHttp, DescriptorsRunningOutPauseAcceptingUntilTheyComeBack)
{
    MonitorHttpOptions o;
    std::vector<std::string> lines;
    std::mutex linesLock;
    o.log = [&](const std::string& l) {
        std::lock_guard<std::mutex> lock(linesLock);
        lines.push_back(l);
    };
    auto server = StartServer(o);
    ASSERT_TRUE(server);
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    // Twenty descriptors left to this process, then 80 connections: the clients (plain
    // sockets, as another program's) take what is left and the server's accept fails for
    // want of one.
    int top = 0;
    // Finds one past the highest open descriptor: with 0, 1, 2 and 7 open, top is 8. F_GETFD fails
    // on a number that is not open.
    for (int fd = 0; fd < 65536; ++fd)
        top = fcntl(fd, F_GETFD) != -1 ? fd + 1 : top;
    rlimit tight = was;
    // The limit bounds the highest descriptor number, not how many are open, so gaps below top
    // could still be used. The fillers below plug them.
    tight.rlim_cur = static_cast<rlim_t>(top + 20);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    // Takes descriptors until none is left; closing 20 of them then leaves a known number free,
    // whatever gaps there were.
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    for (int i = 0; i < 20 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    std::vector<int> clients;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 80; ++i) {
        // Clients and server share the process and so the same table of descriptors. Once it is
        // full this fails and the turn is skipped.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            continue;
        // The kernel completes a connection into the listen queue before the server accepts it, so
        // this can succeed while accept is failing.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            clients.push_back(fd);
        else
            ::close(fd);
    }
    // Meanwhile the server neither spins nor ends.
    rusage r0{}, r1{};
    // Counts the processor time of all threads of the process. This thread sleeps in between, so
    // what is measured is nearly all the server's.
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    getrusage(RUSAGE_SELF, &r1);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = seconds(r1.ru_utime) + seconds(r1.ru_stime) - seconds(r0.ru_utime) - seconds(r0.ru_stime);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The descriptors and the old limit are given back before the results are checked, so that a
    // failed check does not leave later tests short of them.
    for (int fd : clients)
        ::close(fd);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    std::printf("%zu connections with 20 descriptors free: %.0f %% of a core while they ran out\n", clients.size(),
                100 * cpu / wall);
    // Over about 1.5 seconds this allows 0.75 seconds of processor time; a loop retrying accept
    // without a pause would use close to a full core.
    EXPECT_LT(cpu / wall, 0.5);

    // Descriptors back: a new client is served within the longest pause.
    ASSERT_TRUE(WaitFor([&] {
        Client c(server->Port());
        beast::error_code ec;
        http::request<http::empty_body> get(http::verb::get, "/", 11);
        get.set(http::field::host, "127.0.0.1");
        http::write(c.socket, get, ec);
        http::response<http::string_body> res;
        http::read(c.socket, c.buffer, res, ec);
        return !ec && res.result_int() == 200u;
    }, 10));
    // One line as the failures begin and one once they have stopped, however many there were.
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(linesLock);
        return lines.size() >= 2;
    }, 10));
    // Held to the end of the test. As the last local it is released first, before the server is
    // destroyed, so a line logged during shutdown cannot wait on it for ever.
    std::lock_guard<std::mutex> lock(linesLock);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines.front().find("cannot accept a connection"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("accepting connections again after "), std::string::npos) << lines.back();
}
#endif

TEST(MonitorHttp, HostNamesForTheCommandLineAreNamesOnly)
{
    // Accepted names come back in lower case. A port, a space, a leading dash or dot and a line
    // break are each refused, the last because it could otherwise end a header line early.
    const struct {
        const char* text;
        const char* name;   // nullptr: refused
    } cases[] = {
        {"studio.example", "studio.example"},
        {"Gallery-2", "gallery-2"},
        {"10.1.2.3", "10.1.2.3"},
        {"", nullptr},
        {"evil.example:80", nullptr},
        {"a b", nullptr},
        {"-x", nullptr},
        {".x", nullptr},
        {"name\r\nX-Injected: 1", nullptr},
    };
    for (const auto& k : cases) {
        std::string out, error;
        const bool ok = ParseHttpHostName(k.text, out, error);
        EXPECT_EQ(ok, k.name != nullptr) << k.text;
        if (k.name) {
            EXPECT_EQ(out, k.name);
        } else {
            EXPECT_NE(error.find("--http-host takes a host name"), std::string::npos) << error;
        }
    }
    // One character more than the 253 that a DNS name may have in text form.
    const std::string long_(254, 'a');
    std::string out, error;
    EXPECT_FALSE(ParseHttpHostName(long_, out, error));
}
