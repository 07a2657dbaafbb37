// SimServer.h : the simulator's two TCP ports: the data port speaking the frames of
// APILIB32, and the control port taking command lines.
#ifndef LOUTHSIM_SIMSERVER_H
#define LOUTHSIM_SIMSERVER_H

#include "LouthNet.h"
#include "SimModel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace louthsim {

class SimServer
{
public:
    explicit SimServer(Simulator& sim);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // controlPort < 0: no control port.  Port 0 picks a free one (see the getters).
    bool start(const std::string& host, int dataPort, int controlPort, std::string& error);
    void stop();
    std::uint16_t dataPort() const { return dataPort_; }
    std::uint16_t controlPort() const { return controlPort_; }
    // Ends every data connection now; returns how many there were.
    int dropAll();
    // Data connections still open.
    int connectionCount();

private:
    struct Conn
    {
        louthnet::Socket sock = louthnet::kInvalidSocket;
        std::thread thread;
        bool control = false;
        std::atomic<bool> done{false};
        std::atomic<bool> dropped{false};
    };
    void acceptLoop(louthnet::Socket listener, bool control);
    void serveData(Conn& c);
    void serveControl(Conn& c);
    bool holdAnswer(Conn& c, std::chrono::steady_clock::time_point arrived, bool events);
    void reap(bool all);
    static void wakeListener(const std::string& host, std::uint16_t port);

    Simulator& sim_;
    std::atomic<bool> stop_{false};
    louthnet::Socket dataListener_ = louthnet::kInvalidSocket;
    louthnet::Socket controlListener_ = louthnet::kInvalidSocket;
    std::string host_;
    std::uint16_t dataPort_ = 0;
    std::uint16_t controlPort_ = 0;
    std::thread dataAccept_, controlAccept_;
    std::mutex connsLock_;
    std::vector<std::unique_ptr<Conn>> conns_;
    bool started_ = false;
};

} // namespace louthsim

#endif
