// PlaylistMonitor : a host of the KelAtmnStub component that shows the playlists live.
// It creates a Louth or a Tarvo object per automation system (channel), connects it,
// registers its sink and draws a view per playlist as notifications arrive (or, with
// --events, prints one JSON line per notification); --http serves the same picture as a
// web page, --as-run logs what went to air. Ctrl-C or the end of --duration disconnects
// and prints a summary.
#include "MonitorAsRun.h"
#include "MonitorChannels.h"
#include "MonitorConsole.h"
#include "MonitorHost.h"
#include "MonitorHttp.h"
#include "MonitorJson.h"
#include "MonitorModel.h"
#include "MonitorFleet.h"
#include "MonitorMqtt.h"
#include "MonitorOptions.h"
#include "MonitorSchedule.h"
#include "MonitorScreen.h"
#include "MonitorSink.h"
#include "MonitorState.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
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

// "local time (EET, UTC+02:00)" for the header.
std::string LocalZoneLabel(long offset, const std::string& name)
{
    char off[32];
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(off, sizeof off, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
    // The offset first: on a narrow screen a long name is what gets cut.
    return std::string("local time (") + off + (name.empty() ? std::string() : ", " + name) + ")";
}

// The schedule lines Tarvo refused: the file the component reads (its own choice of
// today's file in the import folder) read line by line with the loader's own rules.
std::string RefusedLinesNote(const std::string& folder, unsigned long& refused)
{
    refused = 0;
    const std::string file = TodaysScheduleFile(folder);
    const ScheduleCount count = file.empty() ? ScheduleCount() : CountScheduleLines(folder + "\\" + file);
    refused = count.refused;
    return ScheduleNote(folder, file, count);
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

// What the monitor keeps of one channel: its component, the model of its lists, how
// its view is headed and what its link did last.
struct Channel {
    Channel(MonitorChannelSpec spec, HANDLE wake, DWORD start) : link(std::move(spec), wake, start) {}
    MonitorChannel link;
    MonitorModel model;
    MonitorHeader header;
    bool tarvo = false;
    bool linkWasLost = false;
    // The link came back: what the model still shows on air gets an as-run row from
    // then, once the notices of the readings since have been drained.
    bool asRunResume = false;
    AutomationClock resumedAt;
    unsigned long refused = 0;
    LinkStateClock linkState;
    // While the clock stands still, whether the system's port still takes a connection
    // (-1: not asked), asked at most every 2 s: it tells a stalled system from one gone.
    int reachable = -1;
    bool badReplies = false;   // the component's trace tells of malformed readings
    unsigned long lastProbe = 0;
    std::string probeWhy;
    void Probe(unsigned long ticks)
    {
        if (tarvo || !link.IsOpen() || !model.Link().Lost()) {
            reachable = -1;
            return;
        }
        if (reachable >= 0 && ticks - lastProbe < 2000)
            return;
        lastProbe = ticks;
        std::string host, why;
        int port = 0;
        if (!SplitServer(link.Spec().params.server, host, port, why))
            return;
        reachable = HostProbe(host, port, 250, probeWhy) ? 1 : 0;
    }
    // The link state now, its "since" moved only when it changes.
    bool UpdateLinkState(long long wallMs)
    {
        return linkState.Set(InferLinkState(link.IsOpen(), !link.Problem().empty(), !tarvo, model.Link(), reachable, badReplies),
                      wallMs);
    }
    const std::string& Label() const { return link.Spec().label; }
    std::string Source() const { return tarvo ? link.Spec().params.importPath : link.Spec().params.server; }
};

int Run(const MonitorOptions& options)
{
    std::string error;
    std::vector<MonitorChannelSpec> specs;
    if (!ResolveMonitorChannels(options, specs, error))
        return Fail(kExitUsage, error);
    const bool fromFile = !options.paramsFile.empty();
    const bool several = specs.size() > 1;

    for (MonitorChannelSpec& spec : specs) {
        MonitorParams& params = spec.params;
        if (params.cls == MonitorClass::Tarvo) {
            const std::string folder = HostComponentPath(params.importPath);
            if (!HostFolderExists(folder))
                return Fail(kExitUsage, "the import folder " + params.importPath +
                                            (HostFileExists(folder) ? " is a file, not a folder" : " does not exist"));
            if (!fromFile)
                params.xml = TarvoParamsXml(folder);
            params.importPath = folder;
            continue;
        }
        // A server that cannot be is a bad command line (or parameter file), not a link failure.
        const std::string where = fromFile                      ? "the parameter file " + options.paramsFile + ": "
                                  : !options.channelsFile.empty() ? "channel " + spec.label + ": "
                                                                  : "bad command line: ";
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

    // One wake event for every channel's sink: the main thread sleeps on it alone.
    struct Wake {
        HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        ~Wake() { if (h) CloseHandle(h); }
    } wake;
    if (!wake.h)
        return Fail(kExitComponent, "cannot create an event");

    std::unique_ptr<MonitorHttpServer> http;
    if (!options.http.empty()) {
        MonitorHttpOptions ho;
        if (!ParseHttpAddress(options.http, ho, error))
            return Fail(kExitUsage, error);
        // The picture is built on this thread when the page asks for it.
        ho.hostNames = options.httpHosts;
        ho.wantState = [h = wake.h] { SetEvent(h); };
        http = MonitorHttpServer::Start(ho, error);
        if (!http)
            return Fail(kExitUsage, error);
        const bool v6 = ho.address.find(':') != std::string::npos;
        std::fprintf(stderr, "PlaylistMonitor: web rundown at http://%s%s%s:%u/\n", v6 ? "[" : "", ho.address.c_str(),
                     v6 ? "]" : "", static_cast<unsigned>(http->Port()));
        std::fflush(stderr);
    }

    const DWORD start = GetTickCount() ? GetTickCount() : 1;
    auto elapsed = [&] { return static_cast<double>(GetTickCount() - start) / 1000.0; };
    std::vector<std::unique_ptr<Channel>> channels;
    for (MonitorChannelSpec& spec : specs) {
        auto c = std::make_unique<Channel>(std::move(spec), wake.h, start);
        const MonitorChannelSpec& s = c->link.Spec();
        c->tarvo = s.params.cls == MonitorClass::Tarvo;
        if (!c->tarvo) {
            std::vector<int> lists = fromFile ? s.params.lists : options.lists;
            if (lists.empty() && !fromFile)
                for (int n = 1; n <= 16; ++n)
                    lists.push_back(n);
            c->model.ExpectLists(lists);
        }
        MonitorHeader& header = c->header;
        header.source = c->tarvo ? "Tarvo, import folder " + s.params.importPath : "Louth at " + s.params.server;
        if (several)
            header.source = s.label + " - " + header.source;
        header.duration = options.duration;
        header.louth = !c->tarvo;
        std::string zoneName;
        header.localOffsetMinutes = HostLocalOffset(zoneName);
        if (c->tarvo) {
            if (options.utc) {
                header.zone = "UTC";
            } else {
                header.shiftMinutes = header.localOffsetMinutes;
                header.zone = LocalZoneLabel(header.localOffsetMinutes, zoneName);
            }
        }
        channels.push_back(std::move(c));
    }

    std::unique_ptr<MonitorMqttPublisher> mqtt;
    std::vector<MonitorMqttChannel> mqttChannels(channels.size());
    if (!options.mqtt.empty()) {
        std::vector<std::string> labels;
        for (auto& c : channels)
            labels.push_back(c->Label());
        mqtt = StartMonitorMqtt(options, labels, WallNowMs(), error);
        if (!mqtt)
            return Fail(kExitUsage, error);
    }

    JsonTimeline timeline;
    auto stamp = [&](Channel& c, double t, long long wall) {
        return timeline.Stamp(t, wall, !c.tarvo, c.model.Clock());
    };
    auto emit = [&](Channel& c, MonitorJsonObject o) {
        if (several)
            o["channel"] = c.Label();
        if (options.events || (http && http->Subscribed()) || mqtt) {
            const std::string text = JsonText(o);
            if (options.events)
                HostWrite(text + "\n");
            if (http)
                http->Publish(text);
            if (mqtt)
                mqtt->Event(c.Label(), text);
        }
        log.Write(o);
    };

    std::unique_ptr<AsRunLog> asRunLog;
    std::unique_ptr<AsRunTracker> asRun;
    // Rows the as-run file did not take are tried again every 5 s (and at the end);
    // each failure, and the file taking them again, goes to stderr and the --log.
    unsigned long asRunTried = 0;
    auto asRunCare = [&](unsigned long ticks, bool last) {
        bool told = false;
        std::string why;
        if (asRunLog->Kept() > 0 && (last || ticks - asRunTried >= 5000)) {
            asRunTried = ticks;
            asRunLog->Retry(why);
        }
        for (const std::string& report : asRunLog->TakeReports()) {
            std::fprintf(stderr, "PlaylistMonitor: %s\n", report.c_str());
            std::fflush(stderr);
            MonitorJsonObject o = MonitorJsonObject::object();
            o["wall"] = FormatWallIso(WallNowMs());
            o["event"] = asRunLog->Failing().empty() ? "AsRunWritten" : "AsRunWriteFailed";
            o["text"] = report;
            log.Write(o);
            if (!asRunLog->Failing().empty())
                asRunTried = ticks;
            told = true;
        }
        return told;
    };
    // Reads the clock, feeds the link watch, and reports a change of the link state.
    auto watchClock = [&](Channel& c) {
        if (!c.link.IsOpen())
            return;
        const double t = elapsed();
        const long long wall = WallNowMs();
        LinkChange change;
        if (c.model.ObserveClock(t, wall, c.link.ReadClock(), change) && !c.tarvo) {
            emit(c, LinkObject(change, stamp(c, t, wall)));
            // What was on air when the readings stopped ends there, and what is still
            // on air when they come back starts again.
            if (asRun && change.kind == LinkChange::Lost) {
                asRun->EndChannel(c.Label(), c.model.Clock(), "link lost");
                c.asRunResume = false;
            }
            if (asRun && change.kind == LinkChange::Restored) {
                c.asRunResume = true;
                c.resumedAt = c.model.Clock();
            }
        }
    };
    // One wake after the link came back the notices of the readings that brought it
    // back are in the model (an entry that ended during the outage is no longer on
    // air there), so rows start only for what really runs on.
    auto resumeAsRun = [&](Channel& c) {
        if (!asRun || !c.asRunResume)
            return;
        c.asRunResume = false;
        for (const auto& list : c.model.Playlists())
            asRun->Update(c.Label(), list.second, c.resumedAt);
    };

    HostInstallStopHandler();
    // Connects one channel and registers its sink; false with the message on failure.
    auto open = [&](Channel& c, std::string& why, int& code, HRESULT& hr) {
        std::string note;
        const bool ok = c.link.Connect(options, note, why, code, hr);
        if (!note.empty())
            std::fprintf(stderr, "PlaylistMonitor: %s", note.c_str());
        if (!ok)
            return false;
        if (!c.link.Advise(why)) {
            code = kExitComponent;
            return false;
        }
        return true;
    };
    // The Connected marker comes before what the sink reports (a Tarvo object reports
    // its first chunk while the sink is being registered).
    auto opened = [&](Channel& c) {
        watchClock(c);
        emit(c, MarkerObject(stamp(c, elapsed(), WallNowMs()), "Connected", c.tarvo ? "Tarvo" : "Louth", c.Source()));
    };

    for (auto& cp : channels) {
        Channel& c = *cp;
        bool said = false;
        for (;;) {
            int code = 0;
            HRESULT hr = S_OK;
            if (open(c, error, code, hr))
                break;
            const bool linkFailure = code == kExitConnect && (hr == KEL_E_LOUTH_CONNECT || hr == KEL_E_LOUTH_STATUS);
            // With several systems one that cannot be reached does not hold up the
            // others: it is tried again in the background.
            if (several && linkFailure) {
                std::fprintf(stderr, "PlaylistMonitor: %s: %s; trying again every 5 s\n", c.Label().c_str(),
                             error.c_str());
                std::fflush(stderr);
                break;
            }
            if (!options.wait || c.tarvo || !linkFailure || HostStopRequested())
                return Fail(code, several ? c.Label() + ": " + error : error);
            if (!said) {
                std::fprintf(stderr, "PlaylistMonitor: waiting for the Louth automation system at %s; Connect is "
                                     "retried once a second (Ctrl-C stops)\n",
                             c.link.Spec().params.server.c_str());
                std::fflush(stderr);
                said = true;
            }
            for (int i = 0; i < 10 && !HostStopRequested(); ++i)
                Sleep(100);
            if (HostStopRequested())
                return Fail(kExitConnect, "stopped while waiting: " + error);
        }
        if (said)
            std::fprintf(stderr, "PlaylistMonitor: the automation system at %s answered\n",
                         c.link.Spec().params.server.c_str());
        if (c.link.IsOpen())
            opened(c);
    }

    if (!options.asRun.empty()) {
        asRunLog = std::make_unique<AsRunLog>(options.asRun);
        AutomationClock first;
        for (auto& c : channels)
            if (!first.known && c->model.Clock().known)
                first = c->model.Clock();
        // Opened now, so that a file that cannot be written is told before the watch starts.
        for (auto& c : channels)
            if (!asRunLog->Check(first.known ? FormatDate(first.date) : std::string(), c->Label(), error))
                return Fail(kExitUsage, error);
        asRun = std::make_unique<AsRunTracker>(*asRunLog);
    }

    const ScreenKind screen = options.events ? ScreenKind::Plain : HostScreenKind();
    HostSetScreenSizeFile(options.sizeFile.empty() ? std::string() : HostComponentPath(options.sizeFile));
    const bool live = screen != ScreenKind::Plain;
    unsigned long lastDraw = 0, lastState = 0;
    bool drawn = false;
    bool dirty = true, stateDirty = true;
    auto drain = [&](Channel& c, std::deque<MonitorEvent> events) {
        if (events.empty())
            return;
        for (const MonitorEvent& e : events) {
            c.model.Apply(e);
            emit(c, EventObject(e, stamp(c, e.t, e.wallMs)));
            if (asRun && e.kind != MonitorKind::SinkError) {
                // The clock of the reading the change was seen in dates what went on
                // and off air with it.
                auto it = c.model.Playlists().find(e.playlistId);
                if (it != c.model.Playlists().end())
                    asRun->Update(c.Label(), it->second, e.clock.known ? e.clock : c.model.Clock());
            }
        }
        dirty = stateDirty = true;
    };
    auto picture = [&](Channel& c) {
        c.header.elapsed = elapsed();
        c.header.wallMs = WallNowMs();
        c.header.notes.clear();
        c.UpdateLinkState(c.header.wallMs);
        c.header.linkKnown = !c.tarvo;
        c.header.link = c.linkState.State();
        c.header.linkSinceWallMs = c.linkState.SinceWallMs();
        c.header.linkWhy = c.header.link == LinkState::Unreachable
                               ? (c.link.IsOpen() ? c.probeWhy : std::string("not connected"))
                               : std::string();
        if (!c.link.IsOpen() && !c.link.Problem().empty())
            c.header.notes.push_back("not connected: " + c.link.Problem());
        if (mqtt && &c == channels.front().get())
            c.header.notes.push_back(mqtt->StatusText());
        if (asRunLog && !asRunLog->Failing().empty())
            c.header.notes.push_back("AS-RUN NOT WRITTEN: " + asRunLog->Failing() + "; " +
                                     std::to_string(asRunLog->Kept()) + " rows kept, tried again every 5 s");
        if (c.tarvo) {
            std::string n = RefusedLinesNote(c.link.Spec().params.importPath, c.refused);
            if (!n.empty())
                c.header.notes.push_back(n);
        }
    };
    // One channel as the web rundown and the broker see it.
    auto viewOf = [&](Channel& c) {
        MonitorChannelView v;
        v.label = c.Label();
        v.cls = c.tarvo ? "Tarvo" : "Louth";
        v.source = c.Source();
        v.model = &c.model;
        v.connected = c.link.IsOpen();
        v.problem = c.link.Problem();
        v.localOffsetMinutes = c.header.localOffsetMinutes;
        c.UpdateLinkState(WallNowMs());
        v.link = c.linkState.State();
        v.linkSinceWallMs = c.linkState.SinceWallMs();
        return v;
    };
    StatePatcher patcher;
    auto publishState = [&](bool whole) {
        std::vector<MonitorChannelView> views;
        for (auto& c : channels)
            views.push_back(viewOf(*c));
        // Stream clients get what changed; those that asked get it whole.
        MonitorJsonObject state = StateObject(views, elapsed(), WallNowMs());
        if (mqtt)
            state["mqtt"] = {{"text", mqtt->StatusText()}, {"connected", mqtt->Status().connected}};
        const MonitorJsonObject patch = patcher.Next(state);
        if (!patch.is_null())
            http->PublishPatch(JsonText(patch));
        if (whole)
            http->SetState(JsonText(state));
    };
    // The broker's retained picture: what changed since the last pass.
    std::string mqttStatus;
    bool mqttAway = false, mqttToldAway = false;
    std::string mqttLoggedReason;
    auto publishMqtt = [&] {
        if (!mqtt)
            return;
        for (size_t i = 0; i < channels.size(); ++i) {
            mqttChannels[i].Update(*mqtt, viewOf(*channels[i]), WallNowMs());
        }
        // The header and the page show the broker's state as it changes.
        const MqttLinkStatus link = mqtt->Status();
        const std::string status = link.text;
        if (status != mqttStatus) {
            mqttStatus = status;
            dirty = stateDirty = true;
        }
        // stderr and the log say it once as the broker goes away (or is not there at the
        // start), and once as it comes.
        // The log also takes a new reason while it stays away (the cause named once it is
        // known, as for a broker that ends each session soon after it begins).
        const bool away = !link.connected && status != "connecting";
        const bool told = away != mqttAway && (away || mqttToldAway);
        if (told || (away && status != mqttLoggedReason)) {
            const std::string text = mqtt->StatusText();
            if (told) {
                std::fprintf(stderr, "PlaylistMonitor: %s\n", text.c_str());
                std::fflush(stderr);
            }
            mqttAway = away;
            mqttToldAway = mqttToldAway || away;
            mqttLoggedReason = away ? status : std::string();
            MonitorJsonObject o = MonitorJsonObject::object();
            o["wall"] = FormatWallIso(WallNowMs());
            o["event"] = away ? "MqttAway" : "MqttBack";
            o["text"] = text;
            log.Write(o);
        }
    };
    auto plainText = [&] {
        std::string text;
        for (auto& c : channels) {
            picture(*c);
            text += RenderTable(c->model, c->header) + (several ? "\n" : "");
        }
        return text;
    };

    // The trace tells of malformed readings but not of which system: with one Louth
    // channel they are its own.
    unsigned long wrongSizeSeen = 0, wrongSizeTick = 0;
    auto badReplies = [&](unsigned long ticks) {
        const HostTraceSignals seen = HostTraceSeen();
        if (seen.statusWrongSize != wrongSizeSeen) {
            wrongSizeSeen = seen.statusWrongSize;
            wrongSizeTick = ticks ? ticks : 1;
        }
        return !several && (seen.streaksBegun > seen.streaksEnded || (wrongSizeTick && ticks - wrongSizeTick < 3000));
    };
    for (;;) {
        WaitForSingleObject(wake.h, 100);
        const bool bad = badReplies(HostTicks());
        for (auto& c : channels) {
            c->badReplies = bad && !c->tarvo;
            drain(*c, c->link.Take());
            resumeAsRun(*c);
            watchClock(*c);
            c->Probe(HostTicks());
            if (c->UpdateLinkState(WallNowMs()))
                dirty = stateDirty = true;
            if (c->model.Link().Lost() != c->linkWasLost) {
                c->linkWasLost = c->model.Link().Lost();
                dirty = stateDirty = true;
            }
        }
        publishMqtt();
        const double now = elapsed();
        if (HostStopRequested() || (options.duration > 0 && now >= options.duration))
            break;
        const unsigned long ticks = HostTicks();
        // A channel that could not connect is tried again every 5 s.
        for (auto& c : channels) {
            if (c->link.IsOpen() || ticks - c->link.LastTry() < 5000)
                continue;
            int code = 0;
            HRESULT hr = S_OK;
            if (open(*c, error, code, hr)) {
                std::fprintf(stderr, "PlaylistMonitor: %s: connected\n", c->Label().c_str());
                std::fflush(stderr);
                opened(*c);
                dirty = stateDirty = true;
            }
        }
        if (asRunLog && asRunCare(ticks, false))
            dirty = stateDirty = true;
        // The page's picture, built only for someone: whole when asked for, and while
        // clients follow the stream, its changes at once and each second for the clocks.
        if (http) {
            const bool whole = http->TakeStateWanted();
            if (whole || (http->Subscribed() && (stateDirty || ticks - lastState >= 1000))) {
                publishState(whole);
                lastState = ticks;
                stateDirty = false;
            }
        }
        if (options.events)
            continue;
        // A live screen is redrawn for every change and each second for the clocks; a
        // log gets a block at most once a second, only when something changed.
        const bool due = !drawn || ticks - lastDraw >= 1000;
        if (!(live ? (dirty || due) : (dirty && due)))
            continue;
        if (live) {
            int cols = 80, rows = 24;
            HostScreenSize(cols, rows);
            // Several channels share the screen's rows.
            std::vector<MonitorScreenChannel> shown;
            for (auto& c : channels) {
                picture(*c);
                c->header.label = c->Label();
                shown.push_back(MonitorScreenChannel{&c->model, &c->header});
            }
            HostDrawScreen(several ? RenderChannels(shown, cols, rows)
                                   : RenderScreen(channels.front()->model, channels.front()->header, cols, rows));
        } else {
            HostWrite(plainText() + "----\n");
        }
        lastDraw = ticks;
        drawn = true;
        dirty = false;
    }

    // A log gets the last picture before the playlists close.
    if (!options.events && !live && dirty)
        HostWrite(plainText() + "----\n");
    // Disconnect sends the closing notices on this thread; they are counted too. What
    // is still on air when the watch ends is logged as stopped then.
    for (auto& c : channels) {
        watchClock(*c);
        if (asRun)
            asRun->EndChannel(c->Label(), c->model.Clock(), "stopped");
        for (const MonitorEvent& e : c->link.Close()) {
            c->model.Apply(e);
            emit(*c, EventObject(e, stamp(*c, e.t, e.wallMs)));
        }
    }
    int rc = kExitOk;
    if (asRunLog) {
        asRunCare(HostTicks(), true);
        if (asRunLog->Kept() > 0) {
            Fail(kExitAsRun, std::to_string(asRunLog->Kept()) + " as-run rows could not be written: " +
                                 asRunLog->Failing());
            rc = kExitAsRun;
        }
    }
    const double seen = elapsed();
    for (auto& c : channels) {
        const JsonStamp last = stamp(*c, seen, WallNowMs());
        emit(*c, MarkerObject(last, "Disconnected"));
    }
    // The closed lists leave the broker; then the clean exit's status.
    publishMqtt();
    if (mqtt)
        mqtt->Stop();
    for (auto& c : channels) {
        const JsonStamp last = stamp(*c, seen, WallNowMs());
        MonitorJsonObject summary = SummaryObject(c->model, last);
        if (several)
            summary["channel"] = c->Label();
        if (c->tarvo) {
            RefusedLinesNote(c->link.Spec().params.importPath, c->refused);
            summary["refusedLines"] = c->refused;
        }
        if (options.events) {
            HostWrite(JsonText(summary) + "\n");
            std::fputs(RenderSummary(c->model, seen).c_str(), stderr);
        } else {
            HostWrite(RenderSummary(c->model, seen));
        }
        log.Write(summary);
    }
    if (http)
        http->Stop();
    for (auto& c : channels)
        c->model.Clear();
    channels.clear();
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    MonitorOptions options;
    std::string error;
    if (!ParseMonitorOptions(argc, argv, options, error)) {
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
    if (!HostInit(error))
        return Fail(kExitComponent, error);
    int rc;
    try {
        rc = options.fleet.empty() ? Run(options) : RunFleet(options);
    } catch (...) {
        rc = Fail(kExitComponent, "out of memory");
    }
    HostUninit();
    HostEndTrace();
    return rc;
}
