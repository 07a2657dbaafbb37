// SimFixture.h : a LouthSim running inside the test on a free loopback port, and the
// calls of a status poll as the module makes them.
#ifndef TESTS_LOUTHSIM_SIMFIXTURE_H
#define TESTS_LOUTHSIM_SIMFIXTURE_H

#include "APILIB32.h"
#include "SimModel.h"
#include "SimServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

inline louthsim::Scenario scenarioOf(const std::string& text)
{
    louthsim::ScenarioResult r = louthsim::parseScenario(text.data(), text.size());
    EXPECT_TRUE(r.ok) << r.error;
    return r.scenario;
}

// Waits for cond with a generous bound; never a fixed sleep that must be long enough.
inline bool eventually(const std::function<bool()>& cond, int boundMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

struct Poll
{
    unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
    unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    unsigned char result = 0xFF;
    const unsigned char* list(int n) const { return lists + (n - 1) * LOUTH_LIST_STATUS_SIZE; }
};

inline Poll poll(int handle)
{
    Poll p;
    std::memset(p.system, 0xCC, sizeof p.system);
    std::memset(p.lists, 0xCC, sizeof p.lists);
    LouthReadStatus(handle, -1, p.system);
    LouthReadStatus(handle, 0, p.lists);
    p.result = LouthStatusResult(handle);
    return p;
}

class SimFixture : public ::testing::Test
{
protected:
    // Fixed clock, so every record is known to the frame.
    void startSim(const std::string& scenario, int port = 0)
    {
        sim_ = std::make_unique<louthsim::Simulator>(scenarioOf(scenario), -1,
                                                     static_cast<int>(louthsim::ClockMode::Fixed));
        server_ = std::make_unique<louthsim::SimServer>(*sim_);
        std::string error;
        ASSERT_TRUE(server_->start("127.0.0.1", port, -1, error)) << error;
        port_ = server_->dataPort();
    }
    void stopSim()
    {
        if (server_)
            server_->stop();
        server_.reset();
        sim_.reset();
    }
    void TearDown() override
    {
        for (unsigned char h : handles_)
            LouthClose(h);
        stopSim();
    }

    std::string cmd(const std::string& line) { return sim_->execute(line); }
    void ok(const std::string& line)
    {
        std::string answer = cmd(line);
        ASSERT_EQ(answer.rfind("ok", 0), 0u) << line << " -> " << answer;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    unsigned char connect()
    {
        char error[LOUTH_ERROR_TEXT_SIZE] = {};
        unsigned char h = 0;
        // LouthConnect gives up after its 1 s bound; on a machine busy starting a
        // fresh Wine prefix the in-process simulator can miss that once, which is not
        // what these tests are about: try a few times.
        for (int attempt = 0; attempt < 5 && !h; ++attempt)
            h = LouthConnect(address().c_str(), "test", error, 2, 0);
        EXPECT_NE(h, 0) << error;
        if (h)
            handles_.push_back(h);
        return h;
    }

    // Ordinals 2 and 3 as the module sends them; returns the bytes received.
    int32_t events(int handle, int list, std::vector<unsigned char>& buf, int32_t* result3 = nullptr)
    {
        unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, static_cast<unsigned char>(list), 0, 0, 0, 44, 0};
        buf.assign(LOUTH_MESSAGE_SIZE, 0xCC);
        LouthSendRequest(handle, request, LOUTH_MESSAGE_SIZE);
        int32_t length = LOUTH_MESSAGE_SIZE;
        int32_t r = LouthReceiveReply(handle, buf.data(), &length);
        if (result3)
            *result3 = r;
        return length;
    }

    std::unique_ptr<louthsim::Simulator> sim_;
    std::unique_ptr<louthsim::SimServer> server_;
    std::uint16_t port_ = 0;
    std::vector<unsigned char> handles_;
};

} // namespace simtest

#endif
