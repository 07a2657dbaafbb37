// LouthSim : a simulator of the Louth automation system for APILIB32.
//   LouthSim [--listen host:port] [--control-port n|none] [--scenario file]
//            [--clock real|fixed|accelerated] [--factor f] [--start-time "[YYYY-MM-DD] HH:MM:SS.FF"]
//            [--check]
// Commands come on stdin and on the control port, one per line; "help" lists them.
#include "LouthNet.h"
#include "SimModel.h"
#include "SimServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

using namespace louthsim;

namespace {

int usage(const std::string& why)
{
    std::fprintf(stderr,
                 "LouthSim: %s\n"
                 "usage: LouthSim [--listen host:port] [--control-port n|none] [--scenario file]\n"
                 "                [--clock real|fixed|accelerated] [--factor f]\n"
                 "                [--start-time \"[YYYY-MM-DD] HH:MM:SS.FF\"] [--check]\n",
                 why.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string listen = "127.0.0.1:" + std::to_string(louthnet::kDefaultPort);
    std::string controlArg;
    std::string scenarioPath;
    std::string clockArg;
    std::string startArg;
    double factor = 10.0;
    bool check = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--listen" && value(listen)) {
        } else if (arg == "--control-port" && value(controlArg)) {
        } else if (arg == "--scenario" && value(scenarioPath)) {
        } else if (arg == "--clock" && value(clockArg)) {
        } else if (arg == "--start-time" && value(startArg)) {
        } else if (arg == "--factor" && value(v)) {
            factor = std::atof(v.c_str());
            if (!(factor > 0 && factor <= 10000))
                return usage("bad --factor " + v);
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--help" || arg == "-h") {
            usage("a simulator of the Louth automation system");
            return 0;
        } else {
            return usage("bad argument " + arg);
        }
    }

    Scenario scenario;
    if (!scenarioPath.empty()) {
        std::ifstream in(scenarioPath, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "LouthSim: cannot read %s\n", scenarioPath.c_str());
            return 2;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ScenarioResult r = parseScenario(text.data(), text.size());
        if (!r.ok) {
            std::fprintf(stderr, "LouthSim: %s: %s\n", scenarioPath.c_str(), r.error.c_str());
            return 2;
        }
        scenario = r.scenario;
    }
    if (check) {
        std::printf("ok scenario %s\n", scenarioPath.c_str());
        return 0;
    }

    int clockMode = -1;
    if (clockArg == "real")
        clockMode = static_cast<int>(ClockMode::Real);
    else if (clockArg == "fixed")
        clockMode = static_cast<int>(ClockMode::Fixed);
    else if (clockArg == "accelerated")
        clockMode = static_cast<int>(ClockMode::Accelerated);
    else if (!clockArg.empty())
        return usage("bad --clock " + clockArg);

    std::int64_t start = -1;
    if (!startArg.empty()) {
        // The scenario grammar reads it, so both accept the same texts.
        std::string line = "start " + (startArg.find('-') == std::string::npos ? "2000-01-01 " + startArg : startArg);
        ScenarioResult r = parseScenario(line.data(), line.size());
        if (!r.ok)
            return usage("bad --start-time " + startArg);
        start = r.scenario.start;
        if (startArg.find('-') == std::string::npos) {
            // A time alone keeps the scenario's (or today's) date.
            Simulator probe(scenario);
            start = probe.now() / kFramesPerDay * kFramesPerDay + start % kFramesPerDay;
        }
    }

    std::string host;
    std::uint16_t port = 0;
    if (!louthnet::parseHostPort(listen, host, port, louthnet::kDefaultPort))
        return usage("bad --listen " + listen);
    int controlPort = port == 0 ? 0 : port + 1;
    if (controlArg == "none")
        controlPort = -1;
    else if (!controlArg.empty()) {
        char* end = nullptr;
        long p = std::strtol(controlArg.c_str(), &end, 10);
        if (!end || *end || p < 0 || p > 65535)
            return usage("bad --control-port " + controlArg);
        controlPort = static_cast<int>(p);
    }

    Simulator sim(scenario, start, clockMode, factor);
    SimServer server(sim);
    std::string error;
    if (!server.start(host, port, controlPort, error)) {
        std::fprintf(stderr, "LouthSim: %s\n", error.c_str());
        return 1;
    }
    std::printf("LouthSim listening on %s:%u", host.c_str(), unsigned(server.dataPort()));
    if (controlPort >= 0)
        std::printf(", control port %u", unsigned(server.controlPort()));
    std::printf("; clock %s\n", formatDateTime(sim.now()).c_str());
    std::fflush(stdout);

    // stdin on a thread of its own, so "quit" on the control port ends the program even
    // while stdin waits; without stdin (closed or at its end) the control port still
    // serves until "quit".
    static std::atomic<bool> answering{false};
    std::thread([&sim] {
        std::string line;
        while (!sim.quitRequested() && std::getline(std::cin, line)) {
            answering = true;
            std::string answer = sim.execute(line);
            if (!answer.empty()) {
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
            answering = false;
        }
    }).detach();
    while (!sim.quitRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Let a "quit" typed on stdin print its answer before the program ends.
    for (int i = 0; i < 20 && answering; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    return 0;
}
