// PlaylistMonitor : a host of the KelAtmnStub component that shows the playlists live.
// It creates a Louth or a Tarvo object, connects it, registers its sink and draws a
// table per playlist as notifications arrive (or, with --events, prints one JSON line
// per notification); Ctrl-C or the end of --duration disconnects and prints a summary.
#include "MonitorHost.h"
#include "MonitorModel.h"
#include "MonitorOptions.h"
#include "MonitorSink.h"

#include <cstdio>
#include <string>

namespace {

std::string Hex(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<unsigned int>(hr)));
    return buf;
}

int Fail(int code, const std::string& message)
{
    std::fprintf(stderr, "PlaylistMonitor: %s\n", message.c_str());
    std::fflush(stderr);
    return code;
}

std::string ConnectFailure(HRESULT hr, const MonitorParams& p)
{
    const std::string server = p.server.empty() ? "(no server given)" : p.server;
    if (hr == KEL_E_LOUTH_CONNECT)
        return "cannot reach the Louth automation system at " + server + " (KEL_E_LOUTH_CONNECT, " + Hex(hr) +
               "); is LouthSim or the automation server running there?";
    if (hr == KEL_E_LOUTH_STATUS)
        return "connected to the Louth automation system at " + server +
               " but the first status read failed (KEL_E_LOUTH_STATUS, " + Hex(hr) + ")";
    return "Connect failed with " + Hex(hr);
}

std::string ClockText(IKelAtmn* atmn, MonitorClass cls)
{
    __TR_Date d = {0, 0, 0};
    __TR_TimeCode t = {0, 0, 0, 0};
    if (atmn->GetSystemTime(&d, &t) < 0)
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

int Run(const MonitorOptions& options)
{
    std::string error;
    if (!HostSetTrace(options.traceFile, error))
        return Fail(kExitUsage, error);
    MonitorParams params;
    if (!ResolveMonitorParams(options, params, error))
        return Fail(kExitUsage, error);

    if (params.cls == MonitorClass::Tarvo) {
        const std::string folder = HostComponentPath(params.importPath);
        if (!HostFolderExists(folder))
            return Fail(kExitUsage, "the import folder " + params.importPath + " does not exist");
        if (options.paramsFile.empty())
            params.xml = TarvoParamsXml(folder);
        params.importPath = folder;
    }

    std::string note;
    ComRef<IKelAtmn> atmn;
    HRESULT hr = HostCreate(params.cls, options, atmn.put(), note, error);
    if (!note.empty())
        std::fprintf(stderr, "PlaylistMonitor: %s", note.c_str());
    if (FAILED(hr) || !atmn)
        return Fail(kExitComponent, error.empty() ? "cannot create the component: " + Hex(hr) : error);

    BSTR xml = BstrFromText(params.xml);
    if (!xml)
        return Fail(kExitComponent, "out of memory");
    hr = atmn->Connect(xml);
    SysFreeString(xml);
    if (hr < 0) {
        if (hr == KEL_E_LOUTH_STATUS)
            atmn->Disconnect();   // the vendor link stays open after a failed first read
        return Fail(kExitConnect, ConnectFailure(hr, params));
    }

    MonitorSink* sink = MonitorSink::Create();
    if (!sink) {
        atmn->Disconnect();
        return Fail(kExitComponent, "out of memory");
    }
    ComRef<IKelEventSink> sinkRef = ComRef<IKelEventSink>::adopt(sink);
    ComRef<IKelEventSource> source;
    hr = atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(source.put()));
    if (FAILED(hr) || !source) {
        atmn->Disconnect();
        return Fail(kExitComponent, "the object offers no IKelEventSource: " + Hex(hr));
    }

    const bool tarvo = params.cls == MonitorClass::Tarvo;
    MonitorHeader header;
    header.source = tarvo ? "Tarvo, import folder " + params.importPath : "Louth at " + params.server;
    header.duration = options.duration;
    if (options.events)
        HostWrite(JsonMarkerLine(0, "Connected", tarvo ? "Tarvo" : "Louth", tarvo ? params.importPath : params.server) + "\n");

    HostInstallStopHandler();
    hr = source->AdviseSink(sink);
    if (hr < 0) {
        atmn->Disconnect();
        return Fail(kExitComponent, "AdviseSink failed: " + Hex(hr));
    }

    MonitorModel model;
    TableOutput table(!options.events && HostTerminalOutput());
    const bool terminal = !options.events && HostTerminalOutput();
    const unsigned long start = HostTicks();
    unsigned long lastDraw = 0;
    bool dirty = true;
    std::string lastClock;
    auto elapsed = [&] { return static_cast<double>(HostTicks() - start) / 1000.0; };
    auto drain = [&] {
        for (const MonitorEvent& e : sink->Take()) {
            model.Apply(e);
            if (options.events)
                HostWrite(JsonEventLine(e) + "\n");
            dirty = true;
        }
    };

    for (;;) {
        WaitForSingleObject(sink->Signal(), 200);
        drain();
        const double now = elapsed();
        if (HostStopRequested() || (options.duration > 0 && now >= options.duration))
            break;
        if (options.events)
            continue;
        const unsigned long ticks = HostTicks() - start;
        // A terminal is redrawn for every change and each second for the clock; a log
        // gets a block at most once a second, only when something changed.
        const bool due = ticks - lastDraw >= 1000 || lastDraw == 0;
        if ((terminal && (dirty || due)) || (!terminal && dirty && due)) {
            header.clock = ClockText(atmn.get(), params.cls);
            header.elapsed = now;
            if (terminal || dirty) {
                table.Draw(RenderTable(model, header));
                lastDraw = ticks ? ticks : 1;
                dirty = false;
            }
        }
    }

    // A log gets the last picture before the playlists close.
    if (!options.events && !terminal && dirty) {
        header.clock = ClockText(atmn.get(), params.cls);
        header.elapsed = elapsed();
        table.Draw(RenderTable(model, header));
    }
    // Disconnect sends the closing notices on this thread; they are counted too.
    atmn->Disconnect();
    drain();
    source->Unadvise(sink);
    const double seen = elapsed();
    if (options.events) {
        HostWrite(JsonMarkerLine(seen, "Disconnected") + "\n");
        HostWrite(JsonSummaryLine(model, seen) + "\n");
        std::fputs(RenderSummary(model, seen).c_str(), stderr);
    } else {
        HostWrite(RenderSummary(model, seen));
    }
    model.Clear();
    source.reset();
    atmn.reset();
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
