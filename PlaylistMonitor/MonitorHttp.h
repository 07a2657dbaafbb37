// MonitorHttp.h : the web rundown's server: one page, the picture as JSON and the live
// stream of notifications, served on a thread of its own.
//
// The monitor's main thread hands it finished texts (SetState, Publish); neither call
// waits on a client. Each stream client has a bounded queue: a client that does not
// keep up is dropped, so no client can slow the monitor or grow its memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct MonitorHttpOptions {
    std::string address = "127.0.0.1";   // loopback unless an address is given
    unsigned short port = 0;              // 0: the system picks one (Port() tells)
    size_t maxClients = 64;               // connections at once; more are answered 503
    size_t maxQueuedBytes = 4 << 20;      // per stream client, before it is dropped
    unsigned writeTimeoutSeconds = 10;    // a write that takes longer drops the client
};

// "[ADDR:]PORT" as --http takes it; false with a message in error.
bool ParseHttpAddress(const std::string& text, MonitorHttpOptions& out, std::string& error);

class MonitorHttpServer {
public:
    // Binds and starts serving; null with a message in error when the address
    // cannot be bound.
    static std::unique_ptr<MonitorHttpServer> Start(const MonitorHttpOptions& options, std::string& error);
    virtual ~MonitorHttpServer() = default;

    // The document /api/state serves from now on (any thread).
    virtual void SetState(std::string json) = 0;
    // One JSON object for every client of /api/events (any thread, never waits).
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
