// LouthSim : a simulator of the Louth automation system for APILIB32.
//   LouthSim [--listen host:port] [--control-port n|none] [--scenario file]
//            [--clock real|fixed|accelerated] [--factor f] [--start-time "[YYYY-MM-DD] HH:MM:SS.FF"]
//            [--check]
// Commands come on stdin and on the control port, one per line; "help" lists them.
#include "LouthNet.h"
#include "SimModel.h"
#include "SimServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace louthsim;

namespace {

// Runs the simulator as a console program. The command line settles the scenario, clock and ports,
// each mistake ending the program with a message before a socket is opened. After that one
// Simulator holds the state, and two sources feed it commands through execute: a detached thread
// reading stdin, and the SimServer's control port. The main thread only waits for quitRequested,
// then stops the server while the Simulator still exists, since the server's threads work on it by
// reference.
const char kUsage[] =
    "usage: LouthSim [--listen host:port] [--control-port n|none] [--scenario file]\n"
    "                [--clock real|fixed|accelerated] [--factor f]\n"
    "                [--start-time \"[YYYY-MM-DD] HH:MM:SS.FF\"] [--check] | --help | --version\n";

// The numbers quoted in this text are not tied to the code: the factor's default of 10 and limit
// of 10000, the control port's data port + 1 and the exit codes are set in main and usage, so a
// change there must be made here too.
const char kHelp[] =
    "LouthSim: a simulator of the Louth automation system, for APILIB32 and the component.\n"
    "options:\n"
    "  --listen host:port     where the automation system is served (default 127.0.0.1:3811;\n"
    "                         port 0 picks a free one)\n"
    "  --control-port n|none  the control port, one command a line (default: the data port + 1)\n"
    "  --scenario file        lists, events and clock to start with (default: every list absent)\n"
    "  --clock real|fixed|accelerated  how the system clock runs (default: the scenario's, else real)\n"
    "  --factor f             speed of the accelerated clock, 0 < f <= 10000 (default 10)\n"
    "  --start-time T         the clock at start, \"[YYYY-MM-DD] HH:MM:SS.FF\" (default: the\n"
    "                         scenario's start, else the machine's local time); a time alone\n"
    "                         keeps the scenario's (or today's) date\n"
    "  --check                read the scenario and exit: 0, or 2 with the bad line\n"
    "  --help, --version      this text; the version\n"
    "commands (stdin or the control port; each answers \"ok ...\" or \"error: ...\"):\n"
    "  show | show <list>                               clock, mode and lists; one list's events\n"
    "  list <n> present|absent                          the list's state\n"
    "  add <n> <id> <onair> <duration> \"<title>\" [key=value ...] [at=<pos>]   a new event\n"
    "  change <n> <id|#pos> key=value ...               keys id title onair duration seg type\n"
    "                                                   status kind ext1 ext2 ext3\n"
    "  remove <n> <id|#pos> | move <n> <id|#pos> <pos>  positions count from 1\n"
    "  status <n> <id|#pos> <word>                      pending standby running running8 done\n"
    "                                                   skipped notplayed, or a number (0x0242)\n"
    "  clock | clock set [YYYY-MM-DD] HH:MM:SS.FF | clock advance [-]HH:MM:SS.FF\n"
    "  clock real|fixed|accelerated <f>                 how the clock runs from its value now\n"
    "  run on|off                                       events go running and done by the clock\n"
    "  fail status on|off                               status reads are refused\n"
    "  drop                                             ends every data connection at once\n"
    "  stall on|off                                     requests are taken and never answered\n"
    "  reply [status|events|all] normal|short|oversize|broken   malformed replies\n"
    "  delay status|events|all MS                       each answer of the kind held MS ms\n"
    "                                                   (0 to 5000; delay all 0 ends it)\n"
    "  quit                                             ends the simulator\n"
    "exit codes: 0 done, 1 cannot listen, 2 bad command line or scenario\n";

// Hands back the exit code as well as printing, so main can leave with "return usage(...)". The
// text goes to stderr, which keeps stdout free for the listening line and the answers.
int usage(const std::string& why)
{
    std::fprintf(stderr, "LouthSim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The reason without the "line 1: " a one-line text gets from the scenario parser.
std::string WithoutLine(const std::string& error)
{
    return error.compare(0, 8, "line 1: ") == 0 ? error.substr(8) : error;
}

} // namespace

int main(int argc, char** argv)
{
    // The string options use the empty string for "not given", and the later steps test for that
    // before they override a default.
    std::string listen = "127.0.0.1:" + std::to_string(louthnet::kDefaultPort);
    std::string controlArg;
    std::string scenarioPath;
    std::string clockArg;
    std::string startArg;
    double factor = 10.0;
    bool check = false;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. With nothing left it returns false and leaves out as it was.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        // The bodies are empty because the condition itself stores the value. When value fails, no
        // other name matches and the chain runs on to the "needs a value" branch, which therefore
        // has to stay after these.
        if (arg == "--listen" && value(listen)) {
        } else if (arg == "--control-port" && value(controlArg)) {
        } else if (arg == "--scenario" && value(scenarioPath)) {
        } else if (arg == "--clock" && value(clockArg)) {
        } else if (arg == "--start-time" && value(startArg)) {
        } else if (arg == "--factor" && value(v)) {
            // atof gives 0 for text that is no number, which the range test refuses. The test is
            // written as a negated "in range" so that a NaN, for which both comparisons are false,
            // is refused too.
            factor = std::atof(v.c_str());
            if (!(factor > 0 && factor <= 10000))
                return usage("bad --factor " + v + " (a number above 0, at most 10000)");
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
#ifdef _WIN32
            std::printf("LouthSim %s (Windows build)\n", KEL_VERSION);
#else
            std::printf("LouthSim %s (native build)\n", KEL_VERSION);
#endif
            return 0;
        } else if (arg == "--listen" || arg == "--control-port" || arg == "--scenario" || arg == "--clock" ||
                   arg == "--start-time" || arg == "--factor") {
            return usage(arg + " needs a value");
        } else {
            return usage("unknown option " + arg);
        }
    }

    Scenario scenario;
    if (!scenarioPath.empty()) {
        // Opened as binary so the parser gets the bytes as they are in the file, without the line
        // end translation of text mode on Windows.
        std::ifstream in(scenarioPath, std::ios::binary);
        struct stat st;
        // On some platforms a folder opens as a stream without error and then reads as empty,
        // which would pass for an empty scenario, so it is tested for separately.
        const bool folder = stat(scenarioPath.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
        if (!in || folder) {
            const int e = errno;
            std::fprintf(stderr, "LouthSim: cannot read the scenario %s: %s\n", scenarioPath.c_str(),
                         folder ? "it is a folder" : std::strerror(e));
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
    // By now a bad scenario has returned 2, and no Simulator or socket has been made.
    if (check) {
        std::printf("ok scenario %s\n", scenarioPath.c_str());
        return 0;
    }

    // -1 stands for no --clock on the command line; a named mode replaces it with the ClockMode
    // value.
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
        // A text without '-' is taken as a time alone and gets 2000-01-01 in front, as the line
        // needs a date: "10:00:00.00" is parsed as "start 2000-01-01 10:00:00.00". That date is
        // thrown away again below.
        ScenarioResult r = parseScenario(line.data(), line.size());
        if (!r.ok)
            return usage("bad --start-time '" + startArg + "': " + WithoutLine(r.error) +
                         " (give \"[YYYY-MM-DD] HH:MM:SS.FF\")");
        start = r.scenario.start;
        if (startArg.find('-') == std::string::npos) {
            // A time alone keeps the scenario's (or today's) date.
            Simulator probe(scenario);
            // The integer division cuts the probe's clock down to the start of its day, and the
            // remainder keeps only the time of day from start. With D frames in a day, a probe at
            // 5D+7 and a start of 3D+40 give 5D+40.
            start = probe.now() / kFramesPerDay * kFramesPerDay + start % kFramesPerDay;
        }
    }

    std::string host;
    std::uint16_t port = 0;
    if (!louthnet::parseHostPort(listen, host, port, louthnet::kDefaultPort))
        return usage("bad --listen " + listen);
    // Data port 3811 gives control port 3812. With data port 0 the control port is 0 as well, so
    // each gets a free port of its own rather than port 1.
    int controlPort = port == 0 ? 0 : port + 1;
    if (controlArg == "none")
        controlPort = -1;
    else if (!controlArg.empty()) {
        // end shows where the number stopped, so "38x" is refused for the x left over. Negative
        // numbers are refused too, which leaves "none" as the one way to reach -1, the value that
        // start takes as no control port.
        char* end = nullptr;
        long p = std::strtol(controlArg.c_str(), &end, 10);
        if (!end || *end || p < 0 || p > 65535)
            return usage("bad --control-port " + controlArg);
        controlPort = static_cast<int>(p);
    }

    // The Simulator is declared before the server that refers to it, so it is destroyed after it.
    // Keep this order.
    Simulator sim(scenario, start, clockMode, factor);
    SimServer server(sim);
    std::string error;
    if (!server.start(host, port, controlPort, error)) {
        std::fprintf(stderr, "LouthSim: %s\n", error.c_str());
        return 1;
    }
    // Prints the ports the server reports, not the ones asked for, because a request for port 0 is
    // only settled once start has bound the socket.
    std::printf("LouthSim listening on %s:%u", host.c_str(), unsigned(server.dataPort()));
    if (controlPort >= 0)
        std::printf(", control port %u", unsigned(server.controlPort()));
    std::printf("; clock %s\n", formatDateTime(sim.now()).c_str());
    // When stdout is a pipe it is buffered in blocks, so without the flush a program waiting for
    // this line to learn the ports might not see it.
    std::fflush(stdout);

    // stdin on a thread of its own, so "quit" on the control port ends the program even
    // while stdin waits; without stdin (closed or at its end) the control port still
    // serves until "quit".
    static std::atomic<bool> answering{false};
    // Detached because getline can block for as long as stdin stays open, and a join would then
    // keep the program from ending.
    std::thread([&sim] {
        std::string line;
        while (!sim.quitRequested() && std::getline(std::cin, line)) {
            // Raised before execute, so when the command is "quit" the main thread finds the flag
            // already up and gives the answer time to be printed.
            answering = true;
            std::string answer = sim.execute(line);
            if (!answer.empty()) {
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
            answering = false;
        }
    }).detach();
    // The flag can be raised from the stdin thread or a control connection; polling notices it
    // within about 50 ms.
    while (!sim.quitRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Let a "quit" typed on stdin print its answer before the program ends.
    for (int i = 0; i < 20 && answering; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above is at most 20 times 50 ms, one second, so a stuck output cannot hold up the
    // end. stop joins the server's threads, after which none of them can touch sim.
    server.stop();
    return 0;
}
