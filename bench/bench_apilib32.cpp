// bench_apilib32: APILIB32 against an in-process LouthSim on loopback, on Google
// Benchmark.
//   BM_StatusPoll     one status poll as the worker makes it (ordinals 5, 5, 6);
//   BM_EventExchange  one event request and reply (ordinals 2, 3) for list 1 of the
//                     sample hour.
// Each iteration checks the library's answers.  A status poll's time adds to every
// 33 ms poll period of the worker.
#include <benchmark/benchmark.h>

#include "APILIB32.h"
#include "SimModel.h"
#include "SimServer.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// The simulator with the sample hour and one connection to it, shared by the benchmarks.
struct Link
{
    std::unique_ptr<louthsim::Simulator> sim;
    std::unique_ptr<louthsim::SimServer> server;
    unsigned char handle = 0;
    std::string error;

    Link()
    {
        std::ifstream in(LOUTHSIM_SCENARIO_DIR "/sample-hour.scn", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        louthsim::ScenarioResult sc = louthsim::parseScenario(text.data(), text.size());
        if (!sc.ok)
        {
            error = "sample scenario: " + sc.error;
            return;
        }
        sim.reset(new louthsim::Simulator(sc.scenario));
        server.reset(new louthsim::SimServer(*sim));
        if (!server->start("127.0.0.1", 0, -1, error))
            return;
        std::string address = "127.0.0.1:" + std::to_string(server->dataPort());
        char errorText[LOUTH_ERROR_TEXT_SIZE] = {};
        handle = LouthConnect(address.c_str(), "bench", errorText, 2, 0);
        if (!handle)
            error = std::string("LouthConnect: ") + errorText;
    }
    ~Link()
    {
        if (handle)
            LouthClose(handle);
        if (server)
            server->stop();
    }
};

Link& SharedLink()
{
    static Link link;
    return link;
}

void BM_StatusPoll(benchmark::State& state)
{
    Link& link = SharedLink();
    if (!link.handle)
    {
        state.SkipWithError(link.error.c_str());
        return;
    }
    static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
    static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    for (auto _ : state)
    {
        int32_t a = LouthReadStatus(link.handle, -1, system);
        int32_t b = LouthReadStatus(link.handle, 0, lists);
        unsigned char r = LouthStatusResult(link.handle);
        if (a != LOUTH_OK || b != LOUTH_OK || r != LOUTH_STATUS_OK)
        {
            state.SkipWithError("a status call failed");
            break;
        }
    }
    state.SetLabel("adds to every 33 ms poll period");
}

void BM_EventExchange(benchmark::State& state)
{
    Link& link = SharedLink();
    if (!link.handle)
    {
        state.SkipWithError(link.error.c_str());
        return;
    }
    static unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
    static unsigned char reply[LOUTH_MESSAGE_SIZE];
    int32_t bytes = 0;
    for (auto _ : state)
    {
        int32_t s = LouthSendRequest(link.handle, request, LOUTH_MESSAGE_SIZE);
        int32_t length = LOUTH_MESSAGE_SIZE;
        int32_t r = LouthReceiveReply(link.handle, reply, &length);
        if (s != LOUTH_OK || r != LOUTH_OK || length < 8)
        {
            state.SkipWithError("the event exchange failed");
            break;
        }
        bytes = length;
    }
    state.counters["reply_bytes"] = bytes;
    state.SetLabel("once per changed list");
}

} // namespace

BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_EventExchange)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);

BENCHMARK_MAIN();
