// PlaylistMonitor : a host of the KelAtmnStub component that shows the playlists live.
// The options name an input (the component channels: a Louth or a Tarvo object per
// automation system; or --fleet: every monitor on a broker) and the outputs (the
// terminal view or --events, --http, --mqtt, --as-run, --log); main puts them together
// round one picture and runs the loop until Ctrl-C or the end of --duration. --config
// reads the options from a file; --service runs the same under the service control manager.
#include "AsRunOutput.h"
#include "ComponentInput.h"
#include "EventLogOutput.h"
#include "EventsOutput.h"
#include "FleetInput.h"
#include "MetricsOutput.h"
#include "MonitorConfig.h"
#include "MonitorHost.h"
#include "MonitorLogs.h"
#include "MonitorLoop.h"
#include "MonitorOptions.h"
#include "MonitorService.h"
#include "MqttOutput.h"
#include "ServiceLogOutput.h"
#include "TerminalOutput.h"
#include "WebOutput.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "PlaylistMonitor: %s\n", message.c_str());
    std::fflush(stderr);
    return code;
}

// What the options name, checked before anything starts: a server that cannot be is a
// bad command line (or parameter file), not a link failure; a Tarvo folder must be there.
bool CheckChannels(const MonitorOptions& options, std::vector<MonitorChannelSpec>& specs, std::string& error)
{
    if (!ResolveMonitorChannels(options, specs, error))
        return false;
    const bool fromFile = !options.paramsFile.empty();
    for (MonitorChannelSpec& spec : specs) {
        MonitorParams& params = spec.params;
        if (params.cls == MonitorClass::Tarvo) {
            const std::string folder = HostComponentPath(params.importPath);
            if (!HostFolderExists(folder)) {
                error = "the import folder " + params.importPath +
                        (HostFileExists(folder) ? " is a file, not a folder" : " does not exist");
                return false;
            }
            if (!fromFile)
                params.xml = TarvoParamsXml(folder);
            params.importPath = folder;
            continue;
        }
        const std::string where = fromFile                        ? "the parameter file " + options.paramsFile + ": "
                                  : !options.channelsFile.empty() ? "channel " + spec.label + ": "
                                                                  : "bad command line: ";
        std::string host, why;
        int port = 0;
        if (!SplitServer(params.server, host, port, why)) {
            error = where + why;
            return false;
        }
        if (!HostResolves(host, why)) {
            error = where + "the host '" + host + "' does not resolve (" + why + ")";
            return false;
        }
    }
    return true;
}

// service: the service's logs take every line too.
int Run(const MonitorOptions& options, bool service)
{
    std::string error;
    const bool fleet = !options.fleet.empty();
    std::vector<MonitorChannelSpec> specs;
    if (!fleet && !CheckChannels(options, specs, error))
        return Fail(kExitUsage, error);
    std::unique_ptr<EventLogOutput> log;
    if (!options.logFile.empty() && !(log = EventLogOutput::Open(options.logFile)))
        return Fail(kExitUsage, "cannot write the log file " + options.logFile);
    if (!fleet && !HostSetTrace(options.traceFile, error))
        return Fail(kExitUsage, error);

    // One wake event for every input: the loop sleeps on it alone.
    struct Wake {
        HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ~Wake() { if (h) CloseHandle(h); }
    } wake;
    if (!wake.h)
        return Fail(kExitComponent, "cannot create an event");

    std::string zoneName;
    const DWORD start = GetTickCount() ? GetTickCount() : 1;
    MonitorPicture picture(start, HostLocalOffset(zoneName), specs.size() > 1);
    MonitorLoopParts parts;
    parts.picture = &picture;
    parts.wake = wake.h;
    parts.duration = options.duration;
    auto failed = [&](int code, const std::string& message) {
        picture.Clear();
        return Fail(code, message);
    };

    // /metrics is served by the web rundown's server.
    std::unique_ptr<MetricsOutput> metrics;
    std::unique_ptr<WebOutput> web;
    if (!options.http.empty()) {
        metrics = std::make_unique<MetricsOutput>(options.mqttId.empty() ? MqttDefaultMonitorName() : options.mqttId);
        if (!(web = WebOutput::Start(options, wake.h, error, metrics->Handler())))
            return Fail(kExitUsage, error);
    }
    std::unique_ptr<MqttOutput> mqtt;
    if (!options.mqtt.empty()) {
        std::vector<std::string> labels;
        for (const MonitorChannelSpec& s : specs)
            labels.push_back(s.label);
        std::unique_ptr<MonitorMqttPublisher> publisher = StartMonitorMqtt(options, labels, WallNowMs(), error);
        if (!publisher)
            return Fail(kExitUsage, error);
        mqtt = std::make_unique<MqttOutput>(std::move(publisher));
    }

    HostInstallStopHandler();
    int code = 0;
    AutomationClock first;
    if (fleet) {
        std::unique_ptr<FleetInput> in = FleetInput::Start(options, wake.h, code, error);
        if (!in)
            return Fail(code, error);
        parts.inputs.push_back(std::move(in));
    } else {
        std::unique_ptr<ComponentInput> in = ComponentInput::Start(options, std::move(specs), picture, wake.h, code, error);
        if (!in)
            return failed(code, error);
        first = in->FirstClock();
        parts.inputs.push_back(std::move(in));
    }

    std::unique_ptr<AsRunOutput> asRun;
    if (!options.asRun.empty()) {
        std::vector<std::string> labels;
        for (size_t ch = 0; ch < picture.Size(); ++ch)
            labels.push_back(picture.At(ch).label);
        // Opened now, so that a file that cannot be written is told before the watch starts.
        asRun = AsRunOutput::Open(options.asRun, first.known ? FormatDate(first.date) : std::string(), labels, error);
        if (!asRun)
            return failed(kExitUsage, error);
    }

    // The outputs, one line each; the event log last, as it takes the others' reports.
    if (metrics)
        metrics->CountAsRun(asRun.get());
    if (asRun)
        parts.outputs.push_back(std::move(asRun));
    if (mqtt)
        parts.outputs.push_back(std::move(mqtt));
    if (options.events)
        parts.outputs.push_back(std::make_unique<EventsOutput>());
    else
        parts.outputs.push_back(std::make_unique<TerminalOutput>(options));
    if (web)
        parts.outputs.push_back(std::move(web));
    if (metrics)
        parts.outputs.push_back(std::move(metrics));
    if (log)
        parts.outputs.push_back(std::move(log));
    if (service)
        parts.outputs.push_back(std::make_unique<ServiceLogOutput>());
    return RunMonitorLoop(parts);
}

// The monitor with its options read: the component's host set up around the watch.
int RunMonitor(const MonitorOptions& options, bool service)
{
    std::string error;
    if (!HostInit(error))
        return Fail(kExitComponent, error);
    int rc;
    try {
        rc = Run(options, service);
    } catch (...) {
        rc = Fail(kExitComponent, "out of memory");
    }
    HostUninit();
    HostEndTrace();
    return rc;
}

// --service: the service's configuration file (the options after --service over it),
// its folder the one relative paths in it start from, its logs in the folder's logs.
int RunService(int argc, char** argv)
{
    return RunMonitorService([&](const std::function<void()>& running) {
        const std::string folder = MonitorServiceFolder();
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::path(folder), ec);
        std::string error;
        if (!OpenMonitorLogs(folder + "\\logs", kMonitorServiceName, error))
            MonitorLogReport(SystemLogType::Error, kLogNoLogFolder, error);
        std::vector<std::string> args{argv[0], "--config", folder + "\\monitor.toml"};
        for (int i = 2; i < argc; ++i)
            args.push_back(argv[i]);
        std::vector<const char*> av;
        for (const std::string& a : args)
            av.push_back(a.c_str());
        MonitorOptions options;
        if (!ParseMonitorCommandLine(static_cast<int>(av.size()), av.data(), options, error)) {
            MonitorLogReport(SystemLogType::Error, kLogConfigRefused, "the configuration is refused: " + error);
            CloseMonitorLogs();
            return static_cast<int>(kExitUsage);
        }
        running();
        MonitorLogReport(SystemLogType::Information, kLogStarted, "started with " + options.configFile);
        int rc = RunMonitor(options, true);
        // Stopped while it waited for its automation system: a stop like any other.
        if (rc == kExitConnect && options.wait && HostStopRequested())
            rc = kExitOk;
        MonitorLogReport(rc == kExitOk ? SystemLogType::Information : SystemLogType::Error, kLogStopped,
                         "stopped (status " + std::to_string(rc) + ")");
        CloseMonitorLogs();
        return rc;
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--service") == 0)
        return RunService(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--service-setup") == 0)
        return QuoteMonitorServicePath();
    MonitorOptions options;
    std::string error;
    if (!ParseMonitorCommandLine(argc, argv, options, error)) {
        // One line, so the reason is not scrolled away by the usage.
        std::fprintf(stderr, "PlaylistMonitor: %s (try --help)\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(MonitorUsage(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::printf("%s\n", MonitorVersion().c_str());
        return kExitOk;
    }
    return RunMonitor(options, false);
}
