// MonitorHttp.h : the web rundown's server: one page, the picture as JSON and the live
// stream of notifications and changes, served on a thread of its own.
//
// The monitor's main thread hands it finished texts (SetState, PublishPatch, Publish);
// none of them waits on a client. The picture is built only when someone needs it: an
// /api/state request or a stream client that has not had it whole asks for it
// (wantState, then TakeStateWanted on the main thread). Each stream client has a bounded
// queue: a client that does not keep up is dropped, so no client can slow the monitor or
// grow its memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MonitorHttpOptions {
    std::string address = "127.0.0.1";   // loopback unless an address is given
    unsigned short port = 0;              // 0: the system picks one (Port() tells)
    // Names a request's Host may carry besides the bound address, the address the
    // connection came in on, localhost, 127.0.0.1 and [::1] (--http-host).
    std::vector<std::string> hostNames;
    // Places for the page and the API apart from the streams', so that streams, stuck or
    // not, never take a page's place.
    size_t maxClients = 160;              // page and API connections at once; past it an idle one makes room, or 503
    size_t maxStreams = 160;              // /api/events clients at once (fewer under a low descriptor limit); past it 503
    size_t maxQueuedBytes = 256 << 10;    // per stream client, before it is closed
    unsigned drainSeconds = 10;           // a stream whose queue has not drained for this long is closed
    unsigned writeTimeoutSeconds = 10;    // a write that takes longer drops the client
    unsigned headerTimeoutSeconds = 5;    // a new connection's request head must be in by then
    unsigned idleTimeoutSeconds = 15;     // a kept-alive connection waits this long for its next request
    unsigned stateWaitMs = 2000;          // an /api/state request waits this long for a fresh picture
    // Called on the server's thread when someone needs the whole picture (wake the main
    // thread). Without it, the picture set last is served as it stands.
    std::function<void()> wantState;
    // Other GET targets the monitor answers (/metrics), on the server's thread, after
    // the Host check: true with the body and its content type; false: not found.
    std::function<bool(const std::string& target, std::string& type, std::string& body)> more;
    // A line about the server's own trouble (accept failures, a failed request); stderr without it.
    std::function<void(const std::string&)> log;
};

// "[ADDR:]PORT" as --http takes it; false with a message in error.
bool ParseHttpAddress(const std::string& text, MonitorHttpOptions& out, std::string& error);
// A name for --http-host (letters, digits, '-' and '.'); false with a message in error.
bool ParseHttpHostName(const std::string& text, std::string& out, std::string& error);

// How the server answers one request head as it comes off a connection (the bytes up to
// its blank line), before anything of the picture: parsed as the server parses it, then
// the Host against the names served (hostNames and localAddress, the address the
// connection came in on, besides the loopback names), the method and the path.
struct HttpHeadAnswer {
    int status = 0;       // 0: not a whole head yet; else 200 or the refusal's code
    std::string route;    // with 200: the path served ("/", "/app.js", "/app.css", "/api/state", "/api/events");
                          // with 404: the path asked for, which another output may serve
};
HttpHeadAnswer AnswerHttpHead(const std::string& head, const std::vector<std::string>& hostNames,
                              const std::string& localAddress);

class MonitorHttpServer {
public:
    // Binds and starts serving; null with a message in error when the address
    // cannot be bound.
    static std::unique_ptr<MonitorHttpServer> Start(const MonitorHttpOptions& options, std::string& error);
    virtual ~MonitorHttpServer() = default;

    // True (once per asking) when a request or a joining stream client waits for the
    // whole picture: the main thread then builds it and calls SetState.
    virtual bool TakeStateWanted() = 0;
    // True while a stream client is subscribed: changes are worth building and sending.
    virtual bool Subscribed() const = 0;
    // The whole picture (any thread): answers the waiting /api/state requests and goes as
    // "event: state" to the stream clients that have not had it yet.
    virtual void SetState(std::string json) = 0;
    // What changed in the picture since the last SetState or PublishPatch, as
    // "event: patch" to the stream clients that have had it whole (any thread, never waits).
    virtual void PublishPatch(std::string json) = 0;
    // One notice object for every stream client, as a plain "data:" message (any thread, never waits).
    virtual void Publish(std::string json) = 0;
    virtual unsigned short Port() const = 0;
    // Clients dropped for not keeping up (queue full or a write timed out), since the start.
    virtual unsigned long Dropped() const = 0;
    // Closes every connection and ends the thread; the destructor does it too.
    virtual void Stop() = 0;
};

// The page, its script and its style, served from the binary.
const std::string& MonitorPageHtml();
const std::string& MonitorPageScript();
const std::string& MonitorPageStyle();
