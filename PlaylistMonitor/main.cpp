// PlaylistMonitor : a host of the KelAtmnStub component that shows the playlists live.
// It creates a Louth or a Tarvo object, connects it, registers its sink and draws a
// view per playlist as notifications arrive (or, with --events, prints one JSON line
// per notification); Ctrl-C or the end of --duration disconnects and prints a summary.
#include "MonitorConsole.h"
#include "MonitorHost.h"
#include "MonitorJson.h"
#include "MonitorModel.h"
#include "MonitorOptions.h"
#include "MonitorScreen.h"
#include "MonitorSink.h"

#include <cstdio>
#include <fstream>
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

AutomationClock ReadClock(IKelAtmn* atmn)
{
    AutomationClock c;
    c.known = atmn->GetSystemTime(&c.date, &c.time) >= 0;
    return c;
}

// "local time (EET, UTC+02:00)" for the header.
std::string LocalZoneLabel(long offset, const std::string& name)
{
    char off[32];
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(off, sizeof off, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
    // The offset first: on a narrow screen a long name is what gets cut.
    return std::string("local time (") + off + (name.empty() ? std::string() : ", " + name) + ")";
}

// The schedule lines Tarvo did not report: the monitor reads the file the component
// reads (the playlist's name plus ".txt" in the import folder), counts the lines that
// hold anything but blanks, and compares them with the events reported.
std::string RefusedLinesNote(const MonitorModel& model, const std::string& folder, unsigned long& refused)
{
    refused = 0;
    if (model.Playlists().empty())
        return std::string();
    const MonitorPlaylist& p = model.Playlists().begin()->second;
#ifdef _WIN32
    const std::string path = folder + "\\" + p.name + ".txt";
#else
    const std::string path = folder + "/" + p.name + ".txt";
#endif
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    unsigned long lines = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.find_first_not_of(" \t\r\f\v") != std::string::npos)
            ++lines;
    const unsigned long added = model.Count(MonitorKind::EntryAdded);
    refused = lines > added ? lines - added : 0;
    return "schedule " + p.name + ".txt: " + std::to_string(lines) + " lines, " +
           (refused == 0   ? std::string("none refused")
            : refused == 1 ? std::string("1 refused (not a valid event line)")
                           : std::to_string(refused) + " refused (not valid event lines)");
}

// The --log file: one line per notification and link change, appended.
class EventLog {
public:
    bool Open(const std::string& path)
    {
        if (path.empty())
            return true;
        m_file = std::fopen(path.c_str(), "a");
        return m_file != nullptr;
    }
    ~EventLog()
    {
        if (m_file)
            std::fclose(m_file);
    }
    // "2026-12-24T11:30:00.123Z EntryAdded clock=... playlist=1 id="N1800" ..."
    void Write(const MonitorJsonObject& o)
    {
        if (!m_file)
            return;
        std::string line = o.value("wall", std::string()) + " " + o.value("event", std::string());
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == "t" || it.key() == "wall" || it.key() == "event")
                continue;
            line += " " + it.key() + "=" + JsonText(it.value());
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), m_file);
        std::fflush(m_file);
    }

private:
    std::FILE* m_file = nullptr;
};

int Run(const MonitorOptions& options)
{
    std::string error;
    MonitorParams params;
    if (!ResolveMonitorParams(options, params, error))
        return Fail(kExitUsage, error);
    const bool tarvo = params.cls == MonitorClass::Tarvo;
    const bool fromFile = !options.paramsFile.empty();

    if (tarvo) {
        const std::string folder = HostComponentPath(params.importPath);
        if (!HostFolderExists(folder))
            return Fail(kExitUsage, "the import folder " + params.importPath + " does not exist");
        if (!fromFile)
            params.xml = TarvoParamsXml(folder);
        params.importPath = folder;
    } else {
        // A server that cannot be is a bad command line (or parameter file), not a link failure.
        const std::string where = fromFile ? "the parameter file " + options.paramsFile + ": " : "bad command line: ";
        std::string host, why;
        int port = 0;
        if (!SplitServer(params.server, host, port, why))
            return Fail(kExitUsage, where + why);
        if (!HostResolves(host, why))
            return Fail(kExitUsage, where + "the host '" + host + "' does not resolve (" + why + ")");
    }

    EventLog log;
    if (!log.Open(options.logFile))
        return Fail(kExitUsage, "cannot write the log file " + options.logFile);
    if (!HostSetTrace(options.traceFile, error))
        return Fail(kExitUsage, error);

    std::string note;
    ComRef<IKelAtmn> atmn;
    HRESULT hr = HostCreate(params.cls, options, atmn.put(), note, error);
    if (!note.empty())
        std::fprintf(stderr, "PlaylistMonitor: %s", note.c_str());
    if (FAILED(hr) || !atmn)
        return Fail(kExitComponent, error.empty() ? "cannot create the component: " + Hex(hr) : error);

    HostInstallStopHandler();
    BSTR xml = BstrFromText(params.xml);
    if (!xml)
        return Fail(kExitComponent, "out of memory");
    bool said = false;
    for (;;) {
        hr = atmn->Connect(xml);
        if (hr >= 0)
            break;
        if (hr == KEL_E_LOUTH_STATUS)
            atmn->Disconnect();   // the vendor link stays open after a failed first read
        if (!options.wait || tarvo || (hr != KEL_E_LOUTH_CONNECT && hr != KEL_E_LOUTH_STATUS) || HostStopRequested()) {
            SysFreeString(xml);
            return Fail(kExitConnect, ConnectFailure(hr, params));
        }
        if (!said) {
            std::fprintf(stderr, "PlaylistMonitor: waiting for the Louth automation system at %s; Connect is retried "
                                 "once a second (Ctrl-C stops)\n",
                         params.server.c_str());
            std::fflush(stderr);
            said = true;
        }
        for (int i = 0; i < 10 && !HostStopRequested(); ++i)
            Sleep(100);
        if (HostStopRequested()) {
            SysFreeString(xml);
            return Fail(kExitConnect, "stopped while waiting: " + ConnectFailure(hr, params));
        }
    }
    SysFreeString(xml);
    if (said)
        std::fprintf(stderr, "PlaylistMonitor: the automation system at %s answered\n", params.server.c_str());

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

    MonitorModel model;
    if (!tarvo) {
        std::vector<int> lists = fromFile ? params.lists : options.lists;
        if (lists.empty() && !fromFile)
            for (int n = 1; n <= 16; ++n)
                lists.push_back(n);
        model.ExpectLists(lists);
    }
    MonitorHeader header;
    header.source = tarvo ? "Tarvo, import folder " + params.importPath : "Louth at " + params.server;
    header.duration = options.duration;
    header.louth = !tarvo;
    std::string zoneName;
    header.localOffsetMinutes = HostLocalOffset(zoneName);
    if (tarvo) {
        if (options.utc) {
            header.zone = "UTC";
        } else {
            header.shiftMinutes = header.localOffsetMinutes;
            header.zone = LocalZoneLabel(header.localOffsetMinutes, zoneName);
        }
    }

    JsonTimeline timeline;
    auto stamp = [&](double t, long long wall) { return timeline.Stamp(t, wall, !tarvo, model.Clock()); };
    auto emit = [&](const MonitorJsonObject& o) {
        if (options.events)
            HostWrite(JsonText(o) + "\n");
        log.Write(o);
    };
    // Reads the clock, feeds the link watch, and reports a change of the link state.
    auto watchClock = [&] {
        const double t = sink->Elapsed();
        const long long wall = WallNowMs();
        LinkChange change;
        if (model.ObserveClock(t, wall, ReadClock(atmn.get()), change) && !tarvo)
            emit(LinkObject(change, stamp(t, wall)));
    };
    watchClock();
    emit(MarkerObject(stamp(sink->Elapsed(), WallNowMs()), "Connected", tarvo ? "Tarvo" : "Louth",
                      tarvo ? params.importPath : params.server));

    hr = source->AdviseSink(sink);
    if (hr < 0) {
        atmn->Disconnect();
        return Fail(kExitComponent, "AdviseSink failed: " + Hex(hr));
    }

    const ScreenKind screen = options.events ? ScreenKind::Plain : HostScreenKind();
    const bool live = screen != ScreenKind::Plain;
    unsigned long lastDraw = 0;
    bool drawn = false;
    bool dirty = true;
    bool linkWasLost = false;
    unsigned long refused = 0;
    auto drain = [&] {
        for (const MonitorEvent& e : sink->Take()) {
            model.Apply(e);
            emit(EventObject(e, stamp(e.t, e.wallMs)));
            dirty = true;
        }
    };
    auto picture = [&] {
        header.elapsed = sink->Elapsed();
        header.wallMs = WallNowMs();
        header.notes.clear();
        if (tarvo) {
            std::string n = RefusedLinesNote(model, params.importPath, refused);
            if (!n.empty())
                header.notes.push_back(n);
        }
    };

    for (;;) {
        WaitForSingleObject(sink->Signal(), 100);
        drain();
        watchClock();
        if (model.Link().Lost() != linkWasLost) {
            linkWasLost = model.Link().Lost();
            dirty = true;
        }
        const double now = sink->Elapsed();
        if (HostStopRequested() || (options.duration > 0 && now >= options.duration))
            break;
        if (options.events)
            continue;
        const unsigned long ticks = HostTicks();
        // A live screen is redrawn for every change and each second for the clocks; a
        // log gets a block at most once a second, only when something changed.
        const bool due = !drawn || ticks - lastDraw >= 1000;
        if (!(live ? (dirty || due) : (dirty && due)))
            continue;
        picture();
        if (live) {
            int cols = 80, rows = 24;
            HostScreenSize(cols, rows);
            HostDrawScreen(RenderScreen(model, header, cols, rows));
        } else {
            HostWrite(RenderTable(model, header) + "----\n");
        }
        lastDraw = ticks;
        drawn = true;
        dirty = false;
    }

    // A log gets the last picture before the playlists close.
    if (!options.events && !live && dirty) {
        picture();
        HostWrite(RenderTable(model, header) + "----\n");
    }
    // Disconnect sends the closing notices on this thread; they are counted too.
    atmn->Disconnect();
    drain();
    source->Unadvise(sink);
    const double seen = sink->Elapsed();
    const JsonStamp last = stamp(seen, WallNowMs());
    emit(MarkerObject(last, "Disconnected"));
    MonitorJsonObject summary = SummaryObject(model, last);
    if (tarvo) {
        RefusedLinesNote(model, params.importPath, refused);
        summary["refusedLines"] = refused;
    }
    if (options.events) {
        HostWrite(JsonText(summary) + "\n");
        std::fputs(RenderSummary(model, seen).c_str(), stderr);
    } else {
        HostWrite(RenderSummary(model, seen));
    }
    log.Write(summary);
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
    if (options.version) {
        std::printf("%s\n", MonitorVersion().c_str());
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
    HostEndTrace();
    return rc;
}
