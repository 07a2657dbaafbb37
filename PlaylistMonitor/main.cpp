// PlaylistMonitor : a host of the KelAtmnStub component that shows the playlists live.
// It creates a Louth or a Tarvo object, connects it, registers its sink and draws a
// table per playlist as notifications arrive (or, with --events, prints one JSON line
// per notification); Ctrl-C or the end of --duration disconnects and prints a summary.
#include "MonitorAsRun.h"
#include "MonitorChannels.h"
#include "MonitorHost.h"
#include "MonitorHttp.h"
#include "MonitorModel.h"
#include "MonitorState.h"
#include "MonitorOptions.h"
#include "MonitorSink.h"

#include <cstdio>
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

std::string ClockText(MonitorChannel& channel, MonitorClass cls)
{
    __TR_Date d = {0, 0, 0};
    __TR_TimeCode t = {0, 0, 0, 0};
    if (!channel.ReadClock(d, t))
        return std::string();
    return FormatDate(d) + " " + FormatTimeCode(t) + (cls == MonitorClass::Tarvo ? " UTC" : "");
}

// Draws the table: in place on a terminal, as appended blocks elsewhere.
class TableOutput {
public:
    explicit TableOutput(bool terminal) : m_terminal(terminal) {}
    void Draw(const std::string& table)
    {
        if (!m_terminal) {
            HostWrite(table + "----\n");
            return;
        }
        std::string out = m_first ? "\x1b[2J\x1b[H" : "\x1b[H";
        m_first = false;
        size_t start = 0;
        while (start < table.size()) {
            size_t end = table.find('\n', start);
            if (end == std::string::npos)
                end = table.size();
            out.append(table, start, end - start);
            out += "\x1b[K\n";   // clears what a longer earlier line left
            start = end + 1;
        }
        out += "\x1b[J";
        HostWrite(out);
    }

private:
    bool m_terminal;
    bool m_first = true;
};

// What the monitor keeps of one channel besides its component: the model of its lists.
struct ChannelState {
    ChannelState(MonitorChannelSpec spec, HANDLE wake) : channel(std::move(spec), wake) {}
    MonitorChannel channel;
    MonitorModel model;
    std::string clock;
};

std::string ChannelSource(const MonitorChannelSpec& spec)
{
    return spec.params.cls == MonitorClass::Tarvo ? spec.params.importPath : spec.params.server;
}

AsRunClock AsRunClockOf(MonitorChannel& channel)
{
    AsRunClock c;
    c.known = channel.ReadClock(c.date, c.time);
    return c;
}

int Run(const MonitorOptions& options)
{
    std::string error;
    if (!HostSetTrace(options.traceFile, error))
        return Fail(kExitUsage, error);
    std::vector<MonitorChannelSpec> specs;
    if (!ResolveMonitorChannels(options, specs, error))
        return Fail(kExitUsage, error);
    const bool several = specs.size() > 1;

    for (MonitorChannelSpec& spec : specs) {
        MonitorParams& params = spec.params;
        if (params.cls != MonitorClass::Tarvo)
            continue;
        const std::string folder = HostComponentPath(params.importPath);
        if (!HostFolderExists(folder))
            return Fail(kExitUsage, "the import folder " + params.importPath + " does not exist");
        if (options.paramsFile.empty())
            params.xml = TarvoParamsXml(folder);
        params.importPath = folder;
    }

    std::unique_ptr<MonitorHttpServer> http;
    if (!options.http.empty()) {
        MonitorHttpOptions ho;
        if (!ParseHttpAddress(options.http, ho, error))
            return Fail(kExitUsage, error);
        http = MonitorHttpServer::Start(ho, error);
        if (!http)
            return Fail(kExitUsage, error);
        const bool v6 = ho.address.find(':') != std::string::npos;
        std::fprintf(stderr, "PlaylistMonitor: web rundown at http://%s%s%s:%u/\n", v6 ? "[" : "", ho.address.c_str(),
                     v6 ? "]" : "", static_cast<unsigned>(http->Port()));
        std::fflush(stderr);
    }

    // One wake event for every channel's sink: the main thread sleeps on it alone.
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake)
        return Fail(kExitComponent, "cannot create an event");
    std::vector<std::unique_ptr<ChannelState>> channels;
    auto closeAll = [&] {
        channels.clear();
        CloseHandle(wake);
    };
    for (MonitorChannelSpec& spec : specs)
        channels.push_back(std::make_unique<ChannelState>(std::move(spec), wake));

    HostInstallStopHandler();
    for (auto& c : channels) {
        std::string note;
        int code = 0;
        const bool ok = c->channel.Open(options, note, error, code);
        if (!note.empty())
            std::fprintf(stderr, "PlaylistMonitor: %s", note.c_str());
        if (!ok) {
            // One system that cannot be reached does not stop the watch of the others.
            if (!several) {
                closeAll();
                return Fail(code, error);
            }
            std::fprintf(stderr, "PlaylistMonitor: %s: %s; trying again every 5 s\n", c->channel.Spec().label.c_str(),
                         error.c_str());
            std::fflush(stderr);
            continue;
        }
        if (options.events) {
            const MonitorChannelSpec& spec = c->channel.Spec();
            const bool tarvo = spec.params.cls == MonitorClass::Tarvo;
            HostWrite(JsonMarkerLine(0, "Connected", tarvo ? "Tarvo" : "Louth", ChannelSource(spec)) + "\n");
        }
    }

    std::unique_ptr<AsRunLog> asRunLog;
    std::unique_ptr<AsRunTracker> asRun;
    if (!options.asRun.empty()) {
        asRunLog = std::make_unique<AsRunLog>(options.asRun);
        AsRunClock first;
        for (auto& c : channels)
            if (!first.known && c->channel.IsOpen())
                first = AsRunClockOf(c->channel);
        if (!asRunLog->Check(first.known ? FormatDate(first.date) : std::string(), error)) {
            closeAll();
            return Fail(kExitUsage, error);
        }
        asRun = std::make_unique<AsRunTracker>(*asRunLog);
    }

    const bool terminal = !options.events && HostTerminalOutput();
    TableOutput table(terminal);
    const unsigned long start = HostTicks();
    unsigned long lastDraw = 0, lastState = 0;
    bool dirty = true, stateDirty = true;
    std::string asRunError;
    auto elapsed = [&] { return static_cast<double>(HostTicks() - start) / 1000.0; };
    auto readClocks = [&] {
        for (auto& c : channels)
            c->clock = c->channel.IsOpen() ? ClockText(c->channel, c->channel.Spec().params.cls) : std::string();
    };
    auto apply = [&](ChannelState& c, std::deque<MonitorEvent> events) {
        if (events.empty())
            return;
        // The clock of this reading dates what went on and off air in it.
        const AsRunClock now = asRun ? AsRunClockOf(c.channel) : AsRunClock();
        for (const MonitorEvent& e : events) {
            c.model.Apply(e);
            std::string line;
            if (options.events || http) {
                line = JsonEventLine(e);
                if (several)
                    line.insert(line.size() - 1, ",\"channel\":" + JsonString(c.channel.Spec().label));
            }
            if (options.events)
                HostWrite(line + "\n");
            if (http)
                http->Publish(line);
            if (asRun && e.kind != MonitorKind::SinkError) {
                auto it = c.model.Playlists().find(e.playlistId);
                if (it != c.model.Playlists().end())
                    asRun->Update(c.channel.Spec().label, it->second, now);
            }
        }
        dirty = stateDirty = true;
    };
    auto publishState = [&] {
        if (!http)
            return;
        std::vector<MonitorChannelView> views;
        for (auto& c : channels) {
            MonitorChannelView v;
            const MonitorChannelSpec& spec = c->channel.Spec();
            v.label = spec.label;
            v.cls = spec.params.cls == MonitorClass::Tarvo ? "Tarvo" : "Louth";
            v.source = ChannelSource(spec);
            v.model = &c->model;
            v.connected = c->channel.IsOpen();
            v.problem = c->channel.Problem();
            v.clock = c->clock;
            views.push_back(std::move(v));
        }
        http->SetState(StateJson(views));
    };
    auto render = [&] {
        std::string text;
        for (auto& c : channels) {
            MonitorHeader header;
            const MonitorChannelSpec& spec = c->channel.Spec();
            header.source = spec.params.cls == MonitorClass::Tarvo ? "Tarvo, import folder " + spec.params.importPath
                                                                   : "Louth at " + spec.params.server;
            if (several)
                header.source = spec.label + " - " + header.source + (c->channel.IsOpen() ? "" : " (not connected)");
            header.duration = options.duration;
            header.clock = c->clock;
            header.elapsed = elapsed();
            text += RenderTable(c->model, header);
            if (several)
                text += "\n";
        }
        return text;
    };

    for (;;) {
        WaitForSingleObject(wake, 200);
        for (auto& c : channels)
            apply(*c, c->channel.Take());
        const double now = elapsed();
        if (HostStopRequested() || (options.duration > 0 && now >= options.duration))
            break;
        const unsigned long ticks = HostTicks() - start;
        // A channel that could not connect is tried again every 5 s.
        for (auto& c : channels) {
            if (c->channel.IsOpen() || HostTicks() - c->channel.LastTry() < 5000)
                continue;
            std::string note;
            int code = 0;
            if (c->channel.Open(options, note, error, code)) {
                std::fprintf(stderr, "PlaylistMonitor: %s: connected\n", c->channel.Spec().label.c_str());
                std::fflush(stderr);
                stateDirty = true;
            }
        }
        if (asRun && asRun->Error() != asRunError) {
            asRunError = asRun->Error();
            std::fprintf(stderr, "PlaylistMonitor: %s\n", asRunError.c_str());
            std::fflush(stderr);
        }
        // The page's picture: at once after a change, and each second for the clocks.
        if (http && (stateDirty || ticks - lastState >= 1000)) {
            readClocks();
            publishState();
            lastState = ticks;
            stateDirty = false;
        }
        if (options.events)
            continue;
        // A terminal is redrawn for every change and each second for the clock; a log
        // gets a block at most once a second, only when something changed.
        const bool due = ticks - lastDraw >= 1000 || lastDraw == 0;
        if ((terminal && (dirty || due)) || (!terminal && dirty && due)) {
            readClocks();
            table.Draw(render());
            lastDraw = ticks ? ticks : 1;
            dirty = false;
        }
    }

    // A log gets the last picture before the playlists close.
    if (!options.events && !terminal && dirty) {
        readClocks();
        table.Draw(render());
    }
    // Disconnect sends the closing notices on this thread; they are counted too. What
    // is still on air when the watch ends is logged as stopped then.
    for (auto& c : channels) {
        const AsRunClock last = asRun ? AsRunClockOf(c->channel) : AsRunClock();
        if (asRun)
            asRun->EndChannel(c->channel.Spec().label, last, "stopped");
        std::deque<MonitorEvent> closing = c->channel.Close();
        for (const MonitorEvent& e : closing) {
            c->model.Apply(e);
            if (options.events) {
                std::string line = JsonEventLine(e);
                if (several)
                    line.insert(line.size() - 1, ",\"channel\":" + JsonString(c->channel.Spec().label));
                HostWrite(line + "\n");
            }
        }
    }
    const double seen = elapsed();
    if (options.events) {
        HostWrite(JsonMarkerLine(seen, "Disconnected") + "\n");
        for (auto& c : channels)
            HostWrite(JsonSummaryLine(c->model, seen) + "\n");
        for (auto& c : channels)
            std::fputs(RenderSummary(c->model, seen).c_str(), stderr);
    } else {
        for (auto& c : channels)
            HostWrite(RenderSummary(c->model, seen));
    }
    if (http)
        http->Stop();
    for (auto& c : channels)
        c->model.Clear();
    closeAll();
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    MonitorOptions options;
    std::string error;
    if (!ParseMonitorOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "PlaylistMonitor: %s\n%s", error.c_str(), MonitorUsage());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(MonitorUsage(), stdout);
        return kExitOk;
    }
    if (!HostInit(error))
        return Fail(kExitComponent, error);
    int rc;
    try {
        rc = Run(options);
    } catch (...) {
        rc = Fail(kExitComponent, "out of memory");
    }
    HostUninit();
    return rc;
}
