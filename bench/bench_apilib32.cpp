// bench_apilib32: APILIB32 against an in-process LouthSim on loopback.
// Prints median and p99 in microseconds of one status poll (ordinals 5, 5, 6) and of
// one event request and reply (ordinals 2, 3) for a list of the sample hour.
//   bench_apilib32 [polls] [exchanges]
#include "APILIB32.h"
#include "SimModel.h"
#include "SimServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double>& us)
{
    std::sort(us.begin(), us.end());
    auto pick = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    std::printf("%-34s n=%zu  median %7.1f us  p99 %7.1f us  max %8.1f us\n", what, us.size(), pick(0.5),
                pick(0.99), us.back());
}

} // namespace

int main(int argc, char** argv)
{
    int polls = argc > 1 ? std::atoi(argv[1]) : 20000;
    int exchanges = argc > 2 ? std::atoi(argv[2]) : 5000;

    std::ifstream in(LOUTHSIM_SCENARIO_DIR "/sample-hour.scn", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    louthsim::ScenarioResult sc = louthsim::parseScenario(text.data(), text.size());
    if (!sc.ok) {
        std::fprintf(stderr, "sample scenario: %s\n", sc.error.c_str());
        return 1;
    }
    louthsim::Simulator sim(sc.scenario);
    louthsim::SimServer server(sim);
    std::string error;
    if (!server.start("127.0.0.1", 0, -1, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string address = "127.0.0.1:" + std::to_string(server.dataPort());
    char errorText[LOUTH_ERROR_TEXT_SIZE] = {};
    unsigned char h = LouthConnect(address.c_str(), "bench", errorText, 2, 0);
    if (!h) {
        std::fprintf(stderr, "LouthConnect: %s\n", errorText);
        return 1;
    }

    static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
    static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    static unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
    static unsigned char reply[LOUTH_MESSAGE_SIZE];

    std::vector<double> pollUs, eventUs;
    int failures = 0;
    for (int i = 0; i < polls + 200; ++i) {
        auto t0 = Clock::now();
        LouthReadStatus(h, -1, system);
        LouthReadStatus(h, 0, lists);
        unsigned char r = LouthStatusResult(h);
        auto t1 = Clock::now();
        failures += r != LOUTH_STATUS_OK;
        if (i >= 200)   // the first ones warm caches and the simulator's thread
            pollUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    int32_t bytes = 0;
    for (int i = 0; i < exchanges + 50; ++i) {
        auto t0 = Clock::now();
        LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE);
        int32_t length = LOUTH_MESSAGE_SIZE;
        int32_t r = LouthReceiveReply(h, reply, &length);
        auto t1 = Clock::now();
        failures += r != LOUTH_OK;
        bytes = length;
        if (i >= 50)
            eventUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    LouthClose(h);
    server.stop();

    report("status poll (ordinals 5, 5, 6)", pollUs);
    char label[64];
    std::snprintf(label, sizeof label, "event exchange (2, 3), %d bytes", static_cast<int>(bytes));
    report(label, eventUs);
    std::printf("poll interval 33000 us: a poll's p99 is %.2f%% of it; failed calls: %d\n",
                pollUs[static_cast<std::size_t>(0.99 * pollUs.size())] / 330.0, failures);
    return failures ? 1 : 0;
}
