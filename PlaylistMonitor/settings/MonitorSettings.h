// MonitorSettings.h : what the command line asked for, as every piece of the monitor
// reads it; app/MonitorOptions parses it.
#pragma once
#include <string>
#include <vector>

enum class MonitorClass { None, Louth, Tarvo };

struct MonitorOptions {
    MonitorClass cls = MonitorClass::None;
    std::string paramsFile;       // --params
    std::string server;           // --louth host:port (the first one)
    std::vector<std::string> servers;   // every --louth, in order
    std::string channelsFile;     // --channels: labelled Louth systems, one a line
    std::string http;             // --http [ADDR:]PORT: the web rundown
    std::vector<std::string> httpHosts;   // --http-host NAME: more names the web rundown answers to
    std::string asRun;            // --as-run FILE: one CSV row per entry that went to air
    std::string client = "PlaylistMonitor";
    std::vector<int> lists;       // --list; none given: every list 1..16
    std::string importPath;       // --tarvo
    bool events = false;          // --events: JSON lines instead of the table
    double duration = 0;          // --duration seconds; 0 runs until Ctrl-C
    bool registerDll = false;     // --register (Windows)
    bool noRegistry = false;      // --no-registry (Windows): LoadLibrary + DllGetClassObject
    std::string dllPath;          // --dll (Windows)
    std::string traceFile;        // --trace: the component's trace lines
    std::string logFile;          // --log: one line per notification and link change, appended
    bool wait = false;            // --wait: retry Connect once a second until it succeeds
    bool utc = false;             // --utc: Tarvo's times as reported (UTC), not local
    bool help = false;
    bool version = false;
    // The facility (MonitorMqtt): publish to a broker, or show every monitor on one.
    std::string mqtt;             // --mqtt HOST[:PORT]
    std::string fleet;            // --fleet HOST[:PORT]: the fleet view instead of channels
    std::string mqttId;           // --mqtt-id NAME (default: the computer's name)
    std::string mqttUser;         // --mqtt-user NAME
    std::string mqttPasswordFile; // --mqtt-password-file FILE (never the password itself)
    int mqttKeepAlive = 6;        // --mqtt-keepalive S
    std::string mqttCaFile;       // --mqtt-cafile FILE: TLS, the broker's certificate checked against it
    std::string mqttCert;         // --mqtt-cert FILE, with --mqtt-key FILE: the monitor's own certificate
    std::string mqttKey;
    // The terminal view.
    std::string sizeFile;         // --size-file: the terminal's size, "ROWS COLS" as stty prints it
    // The configuration file's [[channel]] tables (MonitorConfig), used when the command
    // line names no channel.
    struct ConfigChannel {
        std::string label;
        std::string louth;        // host:port, or
        std::string tarvo;        // an import folder
        std::vector<int> lists;   // the channel's own lists; none: the monitor's
    };
    std::vector<ConfigChannel> configChannels;
    std::string configFile;       // --config FILE, as given
};

// Exit codes of the program.
enum {
    kExitOk = 0,
    kExitUsage = 2,        // bad option, unreadable or unparsable parameter file, missing folder
    kExitConnect = 3,      // Connect failed
    kExitComponent = 4,    // the component could not be created or registered
    kExitAsRun = 5,        // as-run rows were still unwritten when the watch ended
};
