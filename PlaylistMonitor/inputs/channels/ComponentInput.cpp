// ComponentInput.cpp : the channels' threads and what they hand the loop.
#include "ComponentInput.h"

#include "MonitorHost.h"
#include "MonitorSchedule.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// What a channel's thread hands the loop, in the order it happened.
struct Item {
    enum Kind { Events, Clock, Opened, Failed, Reach, Bad, Notes } kind = Events;
    std::deque<MonitorEvent> events;
    double t = 0;
    long long wallMs = 0;
    AutomationClock clock;
    std::string text;
    int reachable = -1;
    bool bad = false;
    std::vector<std::string> notes;
    unsigned long refused = 0;
};

// The schedule lines Tarvo refused: the file the component reads (its own choice of
// today's file in the import folder) read line by line with the loader's own rules.
std::string RefusedLinesNote(const std::string& folder, unsigned long& refused)
{
    const std::string file = TodaysScheduleFile(folder);
    const ScheduleCount count = file.empty() ? ScheduleCount() : CountScheduleLines(folder + "\\" + file);
    refused = count.refused;
    return ScheduleNote(folder, file, count);
}

bool IsLinkFailure(int code, HRESULT hr)
{
    return code == kExitConnect && (hr == KEL_E_LOUTH_CONNECT || hr == KEL_E_LOUTH_STATUS);
}

} // namespace

std::string LocalZoneLabel(long offset, const std::string& name)
{
    char off[32];
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(off, sizeof off, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 60, a % 60);
    // The offset first: on a narrow screen a long name is what gets cut.
    return std::string("local time (") + off + (name.empty() ? std::string() : ", " + name) + ")";
}

struct ComponentInput::Worker {
    size_t index = 0;                   // the channel in the picture
    MonitorChannelSpec spec;
    const MonitorOptions* options = nullptr;
    bool tarvo = false, several = false;
    unsigned retryMs = 0;               // 0: a failed first attempt is not tried again
    unsigned long start = 0;
    HANDLE wake = nullptr;              // the loop's
    HANDLE signal = nullptr;            // this thread's: the sink's notices and the stop
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex lock;                    // guards what follows
    std::condition_variable changed;
    std::deque<Item> items;
    bool firstDone = false, connected = false, closed = false, finish = false;
    int code = 0;
    HRESULT hr = S_OK;
    std::string error;                  // of the last failed attempt
    AutomationClock firstClock;

    Worker() : signal(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~Worker()
    {
        if (signal)
            CloseHandle(signal);
    }

    double Elapsed() const { return static_cast<double>(GetTickCount() - start) / 1000.0; }

    // wakeLoop false leaves the item for the loop's next round (it wakes at least every
    // 100 ms by itself) instead of waking it for this one.
    void Post(Item it, bool wakeLoop = true)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            items.push_back(std::move(it));
        }
        if (wakeLoop)
            SetEvent(wake);
    }

    void PostClock(MonitorChannel& link, AutomationClock* read = nullptr, bool wakeLoop = true)
    {
        Item it;
        it.kind = Item::Clock;
        it.t = Elapsed();
        it.wallMs = WallNowMs();
        it.clock = link.ReadClock();
        if (read)
            *read = it.clock;
        Post(std::move(it), wakeLoop);
    }

    void PostEvents(std::deque<MonitorEvent> events)
    {
        if (events.empty())
            return;
        Item it;
        it.kind = Item::Events;
        it.events = std::move(events);
        Post(std::move(it));
    }

    void Audit(std::string& note, unsigned long& refused, bool always)
    {
        unsigned long n = 0;
        std::string now = RefusedLinesNote(spec.params.importPath, n);
        if (!always && now == note && n == refused)
            return;
        note = now;
        refused = n;
        Item it;
        it.kind = Item::Notes;
        if (!now.empty())
            it.notes.push_back(now);
        it.refused = n;
        Post(std::move(it));
    }

    // Waits up to ms for the stop; true when it came.
    bool Pause(unsigned ms)
    {
        const unsigned long from = HostTicks();
        while (!stop && HostTicks() - from < ms)
            WaitForSingleObject(signal, 100);
        return stop;
    }

    bool Attempt(MonitorChannel& link, std::string& why, int& exitCode, HRESULT& result)
    {
        std::string note;
        const bool ok = link.Connect(*options, note, why, exitCode, result);
        if (!note.empty()) {
            std::fprintf(stderr, "PlaylistMonitor: %s", note.c_str());
            std::fflush(stderr);
        }
        if (!ok)
            return false;
        if (!link.Advise(why)) {
            exitCode = kExitComponent;
            return false;
        }
        return true;
    }

    // Connects, trying again while the system does not answer; false when it gave up or was stopped.
    bool Open(MonitorChannel& link)
    {
        for (bool first = true;; first = false) {
            std::string why;
            int exitCode = 0;
            HRESULT result = S_OK;
            if (Attempt(link, why, exitCode, result)) {
                AutomationClock clock;
                // The Connected marker after the first reading, before what the sink reports.
                PostClock(link, &clock);
                Item it;
                it.kind = Item::Opened;
                Post(std::move(it));
                std::lock_guard<std::mutex> hold(lock);
                if (!first && several) {
                    std::fprintf(stderr, "PlaylistMonitor: %s: connected\n", spec.label.c_str());
                    std::fflush(stderr);
                }
                firstDone = connected = true;
                firstClock = clock;
                changed.notify_all();
                return true;
            }
            Item it;
            it.kind = Item::Failed;
            it.text = why;
            Post(std::move(it));
            {
                std::lock_guard<std::mutex> hold(lock);
                firstDone = true;
                code = exitCode;
                hr = result;
                error = why;
                changed.notify_all();
            }
            if (!IsLinkFailure(exitCode, result) || retryMs == 0 || Pause(retryMs))
                return false;
        }
    }

    void Watch(MonitorChannel& link)
    {
        LinkWatch watch;
        int reachable = -1;
        std::string reachWhy, note;
        unsigned long lastProbe = 0, lastAudit = 0, refused = ~0UL;
        bool bad = false;
        std::string host;
        int port = 0;
        std::string ignored;
        const bool probe = !tarvo && SplitServer(spec.params.server, host, port, ignored);
        while (!stop) {
            WaitForSingleObject(signal, 100);
            if (stop)
                break;
            PostEvents(link.Take());
            AutomationClock clock;
            // The clock read ten times a second on every channel: each stamped when read,
            // taken in the loop's next round rather than waking it for every one (under
            // Wine every wake is a trip through the wineserver for the channel and the loop).
            PostClock(link, &clock, false);
            LinkChange change;
            watch.Observe(Elapsed(), WallNowMs(), clock, change);
            const unsigned long ticks = HostTicks();
            if (tarvo) {
                if (!lastAudit || ticks - lastAudit >= 2000) {
                    lastAudit = ticks ? ticks : 1;
                    Audit(note, refused, false);
                }
                continue;
            }
            // While the clock stands still, whether the port still takes a connection
            // (asked at most every 2 s, bounded to 250 ms): a stalled system from one gone.
            if (watch.Lost() && probe) {
                if (reachable < 0 || ticks - lastProbe >= 2000) {
                    lastProbe = ticks;
                    std::string why;
                    const int now = HostProbe(host, port, 250, why) ? 1 : 0;
                    if (now != reachable || why != reachWhy) {
                        Item it;
                        it.kind = Item::Reach;
                        it.reachable = now;
                        it.text = why;
                        Post(std::move(it));
                    }
                    reachable = now;
                    reachWhy = why;
                }
            } else if (reachable >= 0) {
                reachable = -1;
                reachWhy.clear();
                Item it;
                it.kind = Item::Reach;
                Post(std::move(it));
            }
            // The object itself says whether this system's readings come malformed.
            const bool badNow = link.ReadingsMalformed(ticks);
            if (badNow != bad) {
                bad = badNow;
                Item it;
                it.kind = Item::Bad;
                it.bad = bad;
                Post(std::move(it));
            }
        }
        // The last reading, then the closing notices (Disconnect sends them on this thread).
        PostEvents(link.Take());
        PostClock(link);
    }

    void Run()
    {
        std::string why;
        const bool com = HostThreadInit(why);
        {
            MonitorChannel link(spec, signal, static_cast<DWORD>(start));
            if (!com) {
                Item it;
                it.kind = Item::Failed;
                it.text = why;
                Post(std::move(it));
                std::lock_guard<std::mutex> hold(lock);
                firstDone = true;
                code = kExitComponent;
                error = why;
                changed.notify_all();
            } else if (Open(link)) {
                Watch(link);
            }
            while (!stop)
                WaitForSingleObject(signal, 100);
            PostEvents(link.Close());
            if (tarvo) {
                std::string note;
                unsigned long refused = 0;
                Audit(note, refused, true);
            }
            // The loop lets go of the objects' references before this apartment ends.
            std::unique_lock<std::mutex> hold(lock);
            closed = true;
            changed.notify_all();
            changed.wait(hold, [&] { return finish; });
        }
        if (com)
            HostThreadUninit();
    }
};

std::unique_ptr<ComponentInput> ComponentInput::Start(const MonitorOptions& options, std::vector<MonitorChannelSpec> specs,
                                                      MonitorPicture& picture, HANDLE wake, int& exitCode,
                                                      std::string& error)
{
    std::unique_ptr<ComponentInput> in(new ComponentInput);
    const bool several = specs.size() > 1;
    const bool fromFile = !options.paramsFile.empty();
    std::string zoneName;
    const long offset = HostLocalOffset(zoneName);
    for (MonitorChannelSpec& spec : specs) {
        auto w = std::make_unique<Worker>();
        const bool tarvo = spec.params.cls == MonitorClass::Tarvo;
        PictureChannel c;
        c.label = spec.label;
        c.cls = tarvo ? "Tarvo" : "Louth";
        c.source = tarvo ? spec.params.importPath : spec.params.server;
        c.louth = !tarvo;
        if (tarvo) {
            if (options.utc) {
                c.zone = "UTC";
            } else {
                c.shiftMinutes = offset;
                c.zone = LocalZoneLabel(offset, zoneName);
            }
        } else {
            std::vector<int> lists = fromFile ? spec.params.lists : options.lists;
            if (lists.empty() && !fromFile)
                for (int n = 1; n <= 16; ++n)
                    lists.push_back(n);
            c.model.ExpectLists(lists);
        }
        w->index = picture.Add(std::move(c));
        w->spec = std::move(spec);
        w->options = &options;
        w->tarvo = tarvo;
        w->several = several;
        // Several systems: one that cannot be reached does not hold up the others; it is
        // tried again in the background. One with --wait: once a second until it answers.
        w->retryMs = several ? 5000 : options.wait && !tarvo ? 1000 : 0;
        w->start = picture.Start();
        w->wake = wake;
        if (!w->signal) {
            exitCode = kExitComponent;
            error = "cannot create an event";
            return nullptr;
        }
        in->m_workers.push_back(std::move(w));
    }
    for (auto& w : in->m_workers)
        w->thread = std::thread([p = w.get()] { p->Run(); });

    for (auto& w : in->m_workers) {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [&] { return w->firstDone; });
        if (w->connected)
            continue;
        const bool linkFailure = IsLinkFailure(w->code, w->hr);
        if (several && linkFailure) {
            std::fprintf(stderr, "PlaylistMonitor: %s: %s; trying again every 5 s\n", w->spec.label.c_str(),
                         w->error.c_str());
            std::fflush(stderr);
            continue;
        }
        if (!options.wait || w->tarvo || !linkFailure || HostStopRequested()) {
            exitCode = w->code;
            error = several ? w->spec.label + ": " + w->error : w->error;
            return nullptr;
        }
        std::fprintf(stderr, "PlaylistMonitor: waiting for the Louth automation system at %s; Connect is "
                             "retried once a second (Ctrl-C stops)\n",
                     w->spec.params.server.c_str());
        std::fflush(stderr);
        while (!w->connected && !HostStopRequested())
            w->changed.wait_for(hold, std::chrono::milliseconds(100));
        if (!w->connected) {
            exitCode = kExitConnect;
            error = "stopped while waiting: " + w->error;
            return nullptr;
        }
        std::fprintf(stderr, "PlaylistMonitor: the automation system at %s answered\n", w->spec.params.server.c_str());
        std::fflush(stderr);
    }
    return in;
}

ComponentInput::~ComponentInput()
{
    for (auto& w : m_workers) {
        w->stop = true;
        SetEvent(w->signal);
    }
    for (auto& w : m_workers) {
        if (!w->thread.joinable())
            continue;
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [&] { return w->closed; });
        w->items.clear();
    }
    Finish();
}

void ComponentInput::Take(MonitorPicture& picture)
{
    for (auto& w : m_workers) {
        std::deque<Item> items;
        {
            std::lock_guard<std::mutex> hold(w->lock);
            items.swap(w->items);
        }
        const size_t ch = w->index;
        for (Item& it : items) {
            switch (it.kind) {
            case Item::Events:
                for (const MonitorEvent& e : it.events)
                    picture.Apply(ch, e);
                break;
            case Item::Clock:
                picture.ObserveClock(ch, it.t, it.wallMs, it.clock);
                break;
            case Item::Opened:
                picture.Opened(ch);
                break;
            case Item::Failed:
                picture.Failed(ch, it.text);
                break;
            case Item::Reach:
                picture.Reach(ch, it.reachable, it.text);
                break;
            case Item::Bad:
                picture.BadReplies(ch, it.bad);
                break;
            case Item::Notes:
                picture.At(ch).summaryExtra["refusedLines"] = it.refused;
                picture.Notes(ch, std::move(it.notes));
                break;
            }
        }
    }
}

void ComponentInput::Stop(MonitorPicture& picture)
{
    for (auto& w : m_workers) {
        w->stop = true;
        SetEvent(w->signal);
    }
    for (auto& w : m_workers) {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [&] { return w->closed; });
    }
    Take(picture);
}

void ComponentInput::Finish()
{
    for (auto& w : m_workers) {
        {
            std::lock_guard<std::mutex> hold(w->lock);
            w->finish = true;
            w->changed.notify_all();
        }
        if (w->thread.joinable())
            w->thread.join();
    }
}

AutomationClock ComponentInput::FirstClock() const
{
    for (auto& w : m_workers) {
        std::lock_guard<std::mutex> hold(w->lock);
        if (w->firstClock.known)
            return w->firstClock;
    }
    return AutomationClock();
}
