// MonitorOptions.cpp : the command line.
#include "MonitorOptions.h"

#include "MonitorHttp.h"
#include "MonitorMqtt.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

// Turns the command line into a MonitorOptions in two steps. ParseMonitorArgs reads the words one
// by one and checks each value alone, and CheckMonitorOptions then judges the options together;
// ParseMonitorOptions runs the two in that order. They are separate so that options from more than
// one source can be merged before the combined check. Failures come back as false with one line in
// error, and nothing is printed here. The usage text and version line are returned as strings as
// well.
const char* MonitorUsage()
{
    return "usage: PlaylistMonitor --louth host:port [--list N]... [--client NAME] [--wait]\n"
           "       PlaylistMonitor --tarvo IMPORT_FOLDER [--utc]\n"
           "       PlaylistMonitor --params FILE.xml [--class louth|tarvo]\n"
           "       PlaylistMonitor --louth host:port --louth host:port ... | --channels FILE\n"
           "       PlaylistMonitor --config FILE.toml [option ...]\n"
           "       PlaylistMonitor --service [option ...]   (Windows: the service KelAtmnMonitor, run by\n"
           "                     the service control manager, reading %ProgramData%\\KelAtmn\\monitor.toml)\n"
           "       PlaylistMonitor --help | --version\n"
           "what to watch:\n"
           "  --louth host:port  a Louth automation system (LouthSim's default port is 3811)\n"
           "  --list N           Louth lists to ask for, 1 to 16, repeated or comma-separated\n"
           "                     (default: every list 1..16; the component keeps those present)\n"
           "  --client NAME      the client name given to the automation system (default PlaylistMonitor)\n"
           "  --tarvo FOLDER     a Tarvo import folder holding today's schedule file\n"
           "  --params FILE.xml  the XML given to Connect as it stands (a server or an importPath)\n"
           "  --class louth|tarvo  which object a parameter file is for (default: from its parameters)\n"
           "  --channels FILE    several Louth systems, one a line: a label, then host:port as the\n"
           "                     last word; --louth may also be given several times\n"
           "how:\n"
           "  --config FILE      read the options from a TOML file (PlaylistMonitor/README.md\n"
           "                     lists its keys); an option on the command line overrides it\n"
           "  --events           one JSON line per notification instead of the live view\n"
           "  --duration S       disconnect after S seconds (default 0: run until Ctrl-C)\n"
           "  --wait             retry Connect once a second until the automation system answers\n"
           "                     (default: a failed Connect ends the program with exit code 3)\n"
           "  --utc              Tarvo: show times in UTC as reported (default: local time, zone named)\n"
           "  --http [ADDR:]PORT serve the web rundown: the page, /api/state, /api/events, /metrics\n"
           "                     (default address 127.0.0.1; port 0 picks a free one)\n"
           "  --http-host NAME   a name the web rundown answers to besides its address,\n"
           "                     localhost, 127.0.0.1 and [::1]; repeated for more (default: none)\n"
           "  --as-run FILE      one CSV row per entry that went to air, written as it ends;\n"
           "                     %Y-%m-%d in FILE starts a file a day (default: no as-run log)\n"
           "  --log FILE         append one timestamped line per notification and link change\n"
           "                     (default: no log)\n"
           "  --trace FILE       the component's trace lines to FILE (- for stderr; default: none);\n"
           "                     the Windows build reads the module's debug output as debug viewers do\n"
           "  --size-file FILE   the terminal's size as `stty size` writes it (\"ROWS COLS\"), read at\n"
           "                     every redraw; under Wine the console is set to it (default: the\n"
           "                     console's own size)\n"
           "Windows build:\n"
           "  --register         register KelAtmnStub.dll (DllRegisterServer) before creating\n"
           "                     (default: only when its ProgID is not registered)\n"
           "  --no-registry      load KelAtmnStub.dll and ask DllGetClassObject, no registry\n"
           "  --dll PATH         the module to register or load (default: beside the program)\n"
           "facility (MQTT):\n"
           "  --mqtt HOST[:PORT] publish status, links, lists, notices and on-air tally to a broker\n"
           "                     (port 1883 by default; a broker that is away is retried)\n"
           "  --fleet HOST[:PORT] the fleet view: every monitor publishing to the broker, no channels\n"
           "  --mqtt-id NAME     this monitor's name on the broker (default: the computer's name)\n"
           "  --mqtt-user NAME   log in as NAME, with the password read from --mqtt-password-file FILE\n"
           "                     (its first line; a password is never taken on the command line)\n"
           "  --mqtt-keepalive S seconds of silence before the broker takes the monitor for gone\n"
           "                     (default 6: offline within 9 s; 5 to 3600)\n"
           "  --mqtt-cafile FILE TLS to the broker, its certificate checked against this CA\n"
           "  --mqtt-cert FILE --mqtt-key FILE  the monitor's own certificate, for a broker asking one\n"
           "exit codes: 0 done, 2 bad command line or parameter file, 3 connection failed,\n"
           "            4 component not available\n";
}

std::string MonitorVersion()
{
#ifdef _WIN32
    const char* build = "Windows build";
#else
    const char* build = "native build";
#endif
    return std::string("PlaylistMonitor ") + KEL_VERSION + " (" + build + ")";
}

namespace {

// Appends to lists, so a repeated --list adds to the earlier ones, and duplicates are kept. On a
// failure the numbers before the bad one stay in lists: "2,99" leaves 2 there.
bool ParseLists(const std::string& text, std::vector<int>& lists, std::string& error)
{
    std::stringstream in(text);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(item.c_str(), &end, 10);
        // *end is not zero when anything follows the number, so "3x" is refused, and errno catches
        // a number too large for a long. An empty item, as in "1,,3", is refused too.
        if (item.empty() || !end || *end || errno || n < 1 || n > 16) {
            error = "--list takes list numbers 1 to 16, not '" + text + "'";
            return false;
        }
        lists.push_back(static_cast<int>(n));
        any = true;
    }
    // Empty text gives no item at all and ends up here. The lists vector can't be asked instead,
    // as it may hold numbers from an earlier --list.
    if (!any) {
        error = "--list takes list numbers 1 to 16, not '" + text + "'";
        return false;
    }
    return true;
}

// Leaves out untouched when the text is refused; the caller writes the message.
bool ParseDuration(const std::string& text, double& out)
{
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    // Written as !(d >= 0) so that NaN, which fails every comparison, is refused along with
    // negative numbers. The upper limit is 31 days, 2678400 seconds, which also shuts out "inf".
    if (text.empty() || !end || *end || errno || !(d >= 0) || d > 31.0 * 24 * 3600)
        return false;
    out = d;
    return true;
}

} // namespace

// Writes over whatever o already holds. A repeated single-valued option keeps its last value,
// while --louth, --list and --http-host collect theirs. After a false, o holds the options read up
// to the bad one.
bool ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches the word after the option and moves i onto it, so the loop doesn't read it again
        // as an option. The word is taken as it stands, which lets "-" through for --trace; an
        // empty one is left to the option to judge.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        // Only sets a flag and reads on, so a bad option later on the line is still reported as an
        // error.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            o.help = true;
        } else if (arg == "--louth") {
            if (!value(v))
                return false;
            // A port left out is refused here rather than guessed: the simulator and a
            // real system listen on different ones.
            const size_t colon = v.rfind(':');
            // Searching from the right takes the last colon as the one before the port, as in
            // [::1]:3811. "host" and "host:" are both refused; whether the port is a number isn't
            // tested here.
            if (v.empty() || colon == std::string::npos || colon + 1 == v.size()) {
                error = "--louth needs host:port, not '" + v + "' (LouthSim's default port is 3811)";
                return false;
            }
            // server keeps the first address and servers all of them: --louth a:1 --louth b:2
            // gives server a:1 and two servers. CheckMonitorOptions looks at server to see whether
            // any was given.
            if (o.server.empty())
                o.server = v;
            o.servers.push_back(v);
            // The class set by an earlier option shows the conflict. The --tarvo branch has the
            // mirror of this test, so the pair is refused in either order.
            if (o.cls == MonitorClass::Tarvo) {
                error = "give either --louth or --tarvo, not both";
                return false;
            }
            o.cls = MonitorClass::Louth;
        } else if (arg == "--tarvo") {
            if (!value(o.importPath))
                return false;
            if (o.importPath.empty()) {
                error = "--tarvo needs an import folder";
                return false;
            }
            if (o.cls == MonitorClass::Louth) {
                error = "give either --louth or --tarvo, not both";
                return false;
            }
            o.cls = MonitorClass::Tarvo;
        } else if (arg == "--channels") {
            if (!value(o.channelsFile))
                return false;
            // Here too the class tells of an earlier --tarvo. Setting it to Louth below makes a
            // --tarvo that comes later fail in its own branch.
            if (o.cls == MonitorClass::Tarvo) {
                error = "--channels names Louth systems; it does not go with --tarvo";
                return false;
            }
            o.cls = MonitorClass::Louth;
        } else if (arg == "--http") {
            if (!value(o.http))
                return false;
            // Parsed only to refuse a bad address at once; the result is dropped and o.http keeps
            // the text as given.
            MonitorHttpOptions http;
            if (!ParseHttpAddress(o.http, http, error))
                return false;
        } else if (arg == "--http-host") {
            std::string name;
            // Whichever of the two calls fails has already set the error. What is stored is the
            // name ParseHttpHostName gives back, not the raw word.
            if (!value(v) || !ParseHttpHostName(v, name, error))
                return false;
            o.httpHosts.push_back(name);
        } else if (arg == "--as-run") {
            if (!value(o.asRun))
                return false;
            if (o.asRun.empty()) {
                error = "--as-run needs a file name";
                return false;
            }
        } else if (arg == "--list") {
            // A missing value and a bad number both end here, each with its own message already in
            // error.
            if (!value(v) || !ParseLists(v, o.lists, error))
                return false;
        } else if (arg == "--client") {
            if (!value(o.client))
                return false;
        } else if (arg == "--params") {
            if (!value(o.paramsFile))
                return false;
        } else if (arg == "--class") {
            if (!value(v))
                return false;
            // Just these two spellings of each name are taken, so "LOUTH" is refused.
            if (v == "louth" || v == "Louth")
                o.cls = MonitorClass::Louth;
            else if (v == "tarvo" || v == "Tarvo")
                o.cls = MonitorClass::Tarvo;
            else {
                error = "--class takes louth or tarvo, not '" + v + "'";
                return false;
            }
        } else if (arg == "--events") {
            o.events = true;
        } else if (arg == "--duration") {
            if (!value(v))
                return false;
            // ParseDuration doesn't say why it refused the text, so the message is made here from
            // the original word.
            if (!ParseDuration(v, o.duration)) {
                error = "--duration takes a number of seconds, not '" + v + "'";
                return false;
            }
        } else if (arg == "--register") {
            o.registerDll = true;
        } else if (arg == "--no-registry") {
            o.noRegistry = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--wait") {
            o.wait = true;
        } else if (arg == "--utc") {
            o.utc = true;
        } else if (arg == "--log") {
            if (!value(o.logFile))
                return false;
            if (o.logFile.empty()) {
                error = "--log needs a file name";
                return false;
            }
        } else if (arg == "--trace") {
            if (!value(o.traceFile))
                return false;
        } else if (arg == "--dll") {
            if (!value(o.dllPath))
                return false;
        } else if (arg.compare(0, 6, "--mqtt") == 0 || arg == "--fleet") {
            // Every word that begins with --mqtt comes here, misspelled ones included, so
            // ParseMqttOption decides which of them exist.
            if (!ParseMqttOption(arg, i, argc, argv, o, error))
                return false;
        } else if (arg == "--size-file") {
            if (!value(o.sizeFile))
                return false;
            if (o.sizeFile.empty()) {
                error = "--size-file needs a file name";
                return false;
            }
        } else {
            error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

// Expects options that are complete, from whatever source. The order of the tests matters, since
// some rely on what the earlier ones have ruled out.
bool CheckMonitorOptions(MonitorOptions& o, std::string& error)
{
    // Help and version need nothing to watch, so they pass before any rule could refuse them.
    if (o.help || o.version)
        return true;
    if (!CheckMqttOptions(o, error))
        return false;
    // A fleet view has no channels of its own, so none of the rules below applies to it. The MQTT
    // check has to come first, or it would be skipped for a fleet view.
    if (!o.fleet.empty())
        return true;
    // configChannels isn't tested here because ParseMonitorCommandLine fills it only when there is
    // no parameter file.
    if (!o.paramsFile.empty() && (!o.server.empty() || !o.importPath.empty() || !o.channelsFile.empty())) {
        error = "give either --params or --louth/--channels/--tarvo, not both";
        return false;
    }
    if (o.paramsFile.empty() && o.server.empty() && o.importPath.empty() && o.channelsFile.empty() &&
        o.configChannels.empty()) {
        error = "nothing to monitor: give --louth host:port, --channels FILE, --tarvo FOLDER or --params FILE";
        return false;
    }
    // The class is asked as well because Louth channels from a configuration file leave server and
    // channelsFile empty. What gets refused is a Tarvo system with lists, while a parameter file
    // passes on to the next test, which has a message of its own for it.
    if (!o.lists.empty() && o.server.empty() && o.channelsFile.empty() && o.paramsFile.empty() &&
        o.cls != MonitorClass::Louth) {
        error = "--list goes with --louth";
        return false;
    }
    if (!o.lists.empty() && !o.paramsFile.empty()) {
        error = "--list goes with --louth; a parameter file names its playlists itself";
        return false;
    }
    // One option registers the module and the other loads it without the registry, so together
    // they contradict each other.
    if (o.registerDll && o.noRegistry) {
        error = "give either --register or --no-registry";
        return false;
    }
    return true;
}

// The combined check runs only when every word was read without error, so error holds the first
// problem found.
bool ParseMonitorOptions(int argc, const char* const* argv, MonitorOptions& o, std::string& error)
{
    return ParseMonitorArgs(argc, argv, o, error) && CheckMonitorOptions(o, error);
}
