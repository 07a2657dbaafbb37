// bench_louth: figures for the Louth link, on Google Benchmark.
//   BM_QuietPoll            one Poll over 16 discovered lists whose change bytes stay
//                           (the vendor calls stubbed; the stub stops copying the status
//                           after the first poll, so this is the poll over buffers already
//                           in memory, as BM_QuietPollLean measures it);
//   BM_QuietPollCopying     the same with the status copied on every call, as the real
//                           library does (a host's poll pays this);
//   BM_QuietPollLean, BM_QuietPollCopyingLean, BM_Reread16x44Lean
//                           the lean reference (LeanLouth.h): the same vendor calls and
//                           the same notices, each record decoded into an entry with the
//                           fields a host reads, its key text and hash written, its entry
//                           number found by the cycle's rules (repeats, the first equal
//                           pair, numbers never reused) and the entries kept per list,
//                           leanly; a measuring stick kept apart from the product;
//   BM_Reread16x44          one update cycle re-reading 16 lists of 44 records with one
//                           status change per list (keys, store, notifications);
//   BM_Reread16x44VsLean    the same and its lean reference in turn in each iteration,
//                           timed apart: product_us, lean_us and their ratio (the two
//                           sides' instructions a record: bench/reread_instructions.py);
//   BM_RereadUnchanged16x44 the same re-read with nothing changed: allocations per
//                           unchanged record;
//   BM_RereadMixed16x40     16 lists of 40 records of which 6 are extended (44 records
//                           of the plain layout fill the event buffer, so extended ones
//                           need a shorter list), one change per list;
//   BM_IdleCpu              CPU share of a connected Louth object polling 16 quiet lists
//                           of a LouthSim running as a separate process, beside the
//                           floor: the same 33 ms rhythm of status polls with no object;
//   BM_ChangeToNotice       change made in an in-process LouthSim to the host's
//                           EntryChanged, at the product's 33 ms poll (p50, p99).
// Every benchmark checks what it measured on each iteration (the notifications of the
// cycle, the poll's result) and stops with an error when it differs.  The goal for
// each figure is printed in its label.  Records are realistic: 8-character
// identifiers, 16-character titles, segments, the system clock at 23:50 so that the
// events after midnight move to the next day.
//
// Trace output is switched off (its sinks), as in a product with no one reading it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "APILIB32.h"
#include "CountingAllocator.h"
#include "HarrisConnection.h"
#include "KelComFrame.h"
#include "KelErr.h"
#include "LouthApi.h"
#include "Louth.h"
#include "LeanLouth.h"
#include "LouthTestSupport.h"
#include "SimModel.h"
#include "SimServer.h"

extern char** environ;

using namespace louthtest;
using Clock = std::chrono::steady_clock;

namespace {

// The vendor library reduced to what the cycle needs: status copied on request, one of
// two prepared event buffers per list handed out without locks or maps.
class BenchApi : public FakeLouthApi
{
public:
    int32_t ReadStatus(int32_t h, int32_t selector, unsigned char* d) override
    {
        if (copies > 0)
        {
            --copies;
            return FakeLouthApi::ReadStatus(h, selector, d);
        }
        return 0;
    }
    unsigned char StatusResult(int32_t) override { return 1; }
    int32_t SendRequest(int32_t, unsigned char* request, int32_t) override
    {
        requestedList = request[2];
        ++requests;
        return 0;
    }
    int32_t ReceiveReply(int32_t, unsigned char* reply, int32_t* length) override
    {
        const std::vector<unsigned char>& b = buffers[requestedList - 1][phase[requestedList - 1]];
        std::memcpy(reply, b.data(), b.size());
        *length = (int32_t)b.size();
        return 0;
    }
    long copies = 2;
    long requests = 0;
    std::vector<unsigned char> buffers[16][2];
    int phase[16] = {0};
};

class CountingSink : public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* list, IKelAtmnEntry* e, LONG change) override
    {
        if (change >= EntryAdded && change <= EntryRemoved)
            ++byCode[change];
        Note(list);
        ReadFields(e);
        return S_OK;
    }
    // Each notice's entry read as a host reads it: identifier, times, status, segment.
    void ReadFields(IKelAtmnEntry* e)
    {
        if (!e)
            return;
        BSTR id = nullptr;
        if (e->GetId(&id) >= 0 && id)
        {
            fieldSum += (long)SysStringLen(id);
            SysFreeString(id);
        }
        __TR_TimeCode t = {};
        __TR_Status status = Pending;
        LONG segment = 0;
        e->GetOnAirTimeCode(&t);
        e->GetStatus(&status);
        e->GetSegmentNumber(&segment);
        fieldSum += t.m_lHour + t.m_lMinute + t.m_lSecond + (long)status + segment;
    }
    // The lists notified since the last Reset, by playlist.
    void Note(IKelAtmnPlaylist* list)
    {
        for (int i = 0; i < listsNotified; ++i)
            if (notified[i] == list)
                return;
        if (listsNotified < 16)
            notified[listsNotified++] = list;
    }
    void ResetLists() { listsNotified = 0; }
    IKelAtmnPlaylist* notified[16] = {};
    int listsNotified = 0;
    long fieldSum = 0;
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG) override
    {
        ++onAir;
        ReadFields(e);
        return S_OK;
    }
    long Added() const { return byCode[EntryAdded]; }
    long Changed() const { return byCode[EntryChanged]; }
    long Removed() const { return byCode[EntryRemoved]; }
    long byCode[4] = {0, 0, 0, 0};
    long onAir = 0;
};

HarrisConnection* Open(BenchApi& api)
{
    std::vector<int> all;
    for (int n = 1; n <= 16; ++n)
    {
        api.SetPresent(n);
        all.push_back(n);
    }
    api.SetClock(23, 50, 0, 0);
    HarrisConnection* c = new HarrisConnection(api);
    c->SetConnectPause(0);
    CMemXMLSrc src;
    src.SetMemPtr(String(Params("s", "c", all).c_str()));
    CXMLDoc doc;
    doc.Parse(src);
    c->Connect(doc.GetRootElement());
    return c;
}

// Event i of list n: on air from 23:28 one a minute (so the later ones fall after
// midnight and belong to the next day), an 8-character identifier, a 16-character
// title, segments on most.
Event ListEvent(int n, int i)
{
    Event e;
    char text[32];
    std::snprintf(text, sizeof text, "L%02dE%04d", n, i);
    e.id = text;
    std::snprintf(text, sizeof text, "PROGRAMME %02d-%03d", n, i);
    e.title = text;
    int minutes = 23 * 60 + 28 + i;
    e.hour = (minutes / 60) % 24;
    e.minute = minutes % 60;
    e.second = (i * 7) % 60;
    e.frame = (i * 11) % 30;
    e.dHour = 0;
    e.dMinute = 1;
    e.dSecond = (i * 3) % 60;
    e.segment = i % 5 == 0 ? -1 : i % 10;
    e.status = 0x0040;
    return e;
}

// Buffers of two phases per list that differ in one record's status word (standby and
// running, so the running phase also goes on air).  Every extendedEvery-th record is
// extended (kind 0x0080 with identifier and title extensions).
void Prepare(BenchApi& api, int records, int extendedEvery, bool change)
{
    for (int n = 1; n <= 16; ++n)
        for (int ph = 0; ph < 2; ++ph)
        {
            std::vector<std::vector<unsigned char>> recs;
            for (int i = 0; i < records; ++i)
            {
                Event e = ListEvent(n, i);
                if (change && i == n % records)
                    e.status = ph ? 0x0002 : 0x0040;
                if (extendedEvery > 0 && i % extendedEvery == extendedEvery - 1)
                    recs.push_back(ExtendedRecord(e, 0x0080, {"-A", " 30s"}));
                else
                    recs.push_back(PlainRecord(e));
            }
            api.buffers[n - 1][ph] = EventBuffer(recs);
            if (api.buffers[n - 1][ph].size() > (size_t)HarrisPlaylist::EventBufferSize)
                std::abort();   // the records must fit the event buffer
        }
}

void QuietPoll(benchmark::State& state, bool copying)
{
    KelErrSetSinks(false);
    BenchApi api;
    if (copying)
        api.copies = 1L << 62;
    HarrisConnection* c = Open(api);
    CountingSink sink;
    c->SetSink(&sink);
    Prepare(api, 0, 0, false);
    c->Poll();   // first reading of every list
    const long requests = api.requests;
    for (auto _ : state)
    {
        if (c->Poll() != 0)
        {
            state.SkipWithError("Poll failed");
            break;
        }
        if (api.requests != requests)
        {
            state.SkipWithError("a quiet poll asked for a list");
            break;
        }
    }
    c->Close();
    delete c;
}

void Reread(benchmark::State& state, int records, int extendedEvery, bool change)
{
    KelErrSetSinks(false);
    BenchApi api;
    api.copies = 1L << 62;   // the list table is handed out on every poll
    HarrisConnection* c = Open(api);
    CountingSink sink;
    c->SetSink(&sink);
    Prepare(api, records, extendedEvery, change);
    for (int n = 1; n <= 16; ++n)
        api.Touch(n);
    c->Poll();   // first reading: every record added
    if (sink.Added() != 16 * records)
    {
        state.SkipWithError("first reading did not add every record");
        return;
    }
    const long expectChanged = change ? 16 : 0;
    std::uint64_t allocations = 0;
    long polls = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int n = 1; n <= 16; ++n)
        {
            api.phase[n - 1] ^= 1;
            api.Touch(n);
        }
        const long added = sink.Added(), changed = sink.Changed(), removed = sink.Removed();
        const long requests = api.requests;
        sink.ResetLists();
        state.ResumeTiming();
        const std::uint64_t before = kelbench::AllocationCount();
        c->Poll();
        allocations += kelbench::AllocationCount() - before;
        ++polls;
        if (api.requests - requests != 16 || sink.Changed() - changed != expectChanged
            || sink.Added() != added || sink.Removed() != removed || (change && sink.listsNotified != 16))
        {
            state.SkipWithError("the re-read did not give 16 lists read and notified, the expected changes, 0 added, 0 removed");
            break;
        }
    }
    state.counters["allocs/record"] = polls ? double(allocations) / double(polls * 16 * records) : 0.0;
    state.counters["onair/poll"] = polls ? double(sink.onAir) / double(polls) : 0.0;
    state.counters["records"] = 16.0 * records;
    c->Close();
    delete c;
}

void BM_QuietPoll(benchmark::State& state)
{
    QuietPoll(state, false);
    state.SetLabel("goal <= 1.5x BM_QuietPollLean; the status not copied after the first poll");
}

void BM_QuietPollCopying(benchmark::State& state)
{
    QuietPoll(state, true);
    state.SetLabel("the status copied on every call, as the library does");
}

// The lean reference over the same stub and buffers as QuietPoll and Reread.
void QuietPollLean(benchmark::State& state, bool copying)
{
    BenchApi api;
    for (int n = 1; n <= 16; ++n)
        api.SetPresent(n);
    if (copying)
        api.copies = 1L << 62;
    CountingSink sink;
    lean::Poller poller(api, &sink);
    Prepare(api, 0, 0, false);
    poller.Poll();   // first reading of every list
    const long requests = api.requests;
    for (auto _ : state)
    {
        if (!poller.Poll() || api.requests != requests)
        {
            state.SkipWithError("the lean poll failed or asked for a list");
            break;
        }
    }
}

void BM_QuietPollLean(benchmark::State& state)
{
    QuietPollLean(state, false);
    state.SetLabel("lean reference of BM_QuietPoll");
}

void BM_QuietPollCopyingLean(benchmark::State& state)
{
    QuietPollLean(state, true);
    state.SetLabel("lean reference of BM_QuietPollCopying");
}

void BM_Reread16x44Lean(benchmark::State& state)
{
    BenchApi api;
    api.copies = 1L << 62;
    for (int n = 1; n <= 16; ++n)
        api.SetPresent(n);
    CountingSink sink;
    lean::Poller poller(api, &sink);
    Prepare(api, 44, 0, true);
    for (int n = 1; n <= 16; ++n)
        api.Touch(n);
    poller.Poll();
    if (sink.Added() != 16 * 44)
    {
        state.SkipWithError("the lean first reading did not add every record");
        return;
    }
    long polls = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int n = 1; n <= 16; ++n)
        {
            api.phase[n - 1] ^= 1;
            api.Touch(n);
        }
        const long changed = sink.Changed(), added = sink.Added(), removed = sink.Removed();
        const long requests = api.requests;
        sink.ResetLists();
        state.ResumeTiming();
        poller.Poll();
        ++polls;
        if (api.requests - requests != 16 || sink.Changed() - changed != 16 || sink.Added() != added ||
            sink.Removed() != removed || sink.listsNotified != 16)
        {
            state.SkipWithError("the lean re-read did not give 16 lists read and notified, 16 changed");
            break;
        }
    }
    state.counters["onair/poll"] = polls ? double(sink.onAir) / double(polls) : 0.0;
    state.counters["records"] = 16.0 * 44;
    state.SetLabel("lean reference of BM_Reread16x44");
}

// The re-read and its lean reference in turn in every iteration, each over its own stub
// and buffers, each timed on its own: both figures from the same minutes on the same
// core, and their ratio (the goal).  Checks each side's notices as the two above do.
void BM_Reread16x44VsLean(benchmark::State& state)
{
    KelErrSetSinks(false);
    BenchApi api, leanApi;
    api.copies = leanApi.copies = 1L << 62;
    HarrisConnection* c = Open(api);
    CountingSink sink, leanSink;
    c->SetSink(&sink);
    for (int n = 1; n <= 16; ++n)
        leanApi.SetPresent(n);
    lean::Poller poller(leanApi, &leanSink);
    Prepare(api, 44, 0, true);
    Prepare(leanApi, 44, 0, true);
    for (int n = 1; n <= 16; ++n)
    {
        api.Touch(n);
        leanApi.Touch(n);
    }
    c->Poll();
    poller.Poll();
    if (sink.Added() != 16 * 44 || leanSink.Added() != 16 * 44)
    {
        state.SkipWithError("a first reading did not add every record");
        c->Close();
        delete c;
        return;
    }
    double productSeconds = 0, leanSeconds = 0;
    for (auto _ : state)
    {
        for (int n = 1; n <= 16; ++n)
        {
            api.phase[n - 1] ^= 1;
            api.Touch(n);
            leanApi.phase[n - 1] ^= 1;
            leanApi.Touch(n);
        }
        const long changed = sink.Changed(), leanChanged = leanSink.Changed();
        sink.ResetLists();
        leanSink.ResetLists();
        const auto t0 = Clock::now();
        c->Poll();
        const auto t1 = Clock::now();
        poller.Poll();
        const auto t2 = Clock::now();
        productSeconds += std::chrono::duration<double>(t1 - t0).count();
        leanSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The fields the two sinks read of the entries they were handed add up alike.
        if (sink.Changed() - changed != 16 || leanSink.Changed() - leanChanged != 16 || sink.listsNotified != 16
            || leanSink.listsNotified != 16 || sink.Added() != 16 * 44 || leanSink.Added() != 16 * 44
            || sink.fieldSum != leanSink.fieldSum || sink.onAir != leanSink.onAir)
        {
            state.SkipWithError("a re-read did not give 16 lists read and notified, 16 changed, 0 added, "
                                "the same entries' fields and on-air notices on both sides");
            break;
        }
    }
    const double n = (double)state.iterations();
    if (n > 0)
    {
        state.counters["product_us"] = productSeconds / n * 1e6;
        state.counters["lean_us"] = leanSeconds / n * 1e6;
        state.counters["ratio"] = leanSeconds > 0 ? productSeconds / leanSeconds : 0.0;
    }
    state.SetLabel("goal ratio <= 1.2: BM_Reread16x44 over its lean reference, in turn on one core");
    c->Close();
    delete c;
}

void BM_Reread16x44(benchmark::State& state)
{
    Reread(state, 44, 0, true);
    state.SetLabel("goal <= 1.2x BM_Reread16x44Lean; 16 lists read and notified, 16 changed, 0 added, 0 removed");
}

void BM_RereadUnchanged16x44(benchmark::State& state)
{
    Reread(state, 44, 0, false);
    state.SetLabel("goal allocs/record <= 2; 0 changed, 0 added, 0 removed");
}

void BM_RereadMixed16x40(benchmark::State& state)
{
    Reread(state, 40, 7, true);
    state.SetLabel("40 records, 5 extended, per list; 16 changed, 0 added, 0 removed");
}

// ---- against LouthSim ----

// A free loopback port (bound, read, closed); the simulator takes it a moment later.
int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string QuietScenario()
{
    std::string s = "start 2002-11-14 17:59:30.00\nclock real\nrun off\n";
    for (int n = 1; n <= 16; ++n)
    {
        s += "list " + std::to_string(n) + " present \"List " + std::to_string(n) + "\"\n";
        for (int i = 0; i < 8; ++i)
        {
            char line[160];
            std::snprintf(line, sizeof line,
                          "event %d L%02dE%04d %02d:%02d:00.00 00:10:00.00 \"PROGRAMME %02d-%03d\" seg=%d\n",
                          n, n, i, 18 + i / 6, (i % 6) * 10, n, i, i + 1);
            s += line;
        }
    }
    return s;
}

// LouthSim as a child process, so that the CPU measured is this process's alone.
class SimProcess
{
public:
    bool Start(const std::string& scenario, std::string& error)
    {
        char path[] = "/tmp/bench_louth_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
        {
            error = "no scenario file";
            return false;
        }
        ssize_t written = write(fd, scenario.data(), scenario.size());
        close(fd);
        m_scenario = path;
        if (written != (ssize_t)scenario.size())
        {
            error = "scenario not written";
            return false;
        }
        port = FreePort();
        std::string listen = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args = {LOUTHSIM_EXE, "--listen", listen, "--control-port", "none",
                                         "--scenario", m_scenario};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&m_pid, LOUTHSIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            error = "LouthSim did not start";
            m_pid = 0;
            return false;
        }
        return true;
    }
    ~SimProcess()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (!m_scenario.empty())
            unlink(m_scenario.c_str());
    }
    int port = 0;

private:
    pid_t m_pid = 0;
    std::string m_scenario;
};

class TimingSink : public RecordingSink
{
public:
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG change) override
    {
        if (change == EntryChanged)
        {
            last = Clock::now();
            changes.fetch_add(1);
        }
        else
            others.fetch_add(1);
        return S_OK;
    }
    std::atomic<long> changes{0};
    std::atomic<long> others{0};
    Clock::time_point last;
};

// A connected, advised Louth object; null when Connect failed within the time allowed.
struct LouthLink
{
    IKelAtmn* atmn = nullptr;
    IKelEventSource* source = nullptr;

    bool Open(int port, const std::vector<int>& lists, IKelEventSink* sink)
    {
        KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&atmn));
        BSTR b = Bstr(Params("127.0.0.1:" + std::to_string(port), "bench", lists));
        HRESULT hr = E_FAIL;
        for (int tries = 0; tries < 50 && hr < 0; ++tries)   // the simulator may still be starting
        {
            hr = atmn->Connect(b);
            if (hr < 0)
                Sleep(100);
        }
        SysFreeString(b);
        if (hr < 0)
            return false;
        atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source));
        return source && source->AdviseSink(sink) >= 0;
    }
    ~LouthLink()
    {
        if (atmn)
            atmn->Disconnect();
        if (source)
            source->Release();
        if (atmn)
            atmn->Release();
    }
};

double CpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's CPU share over a window, in % of one core.
template <typename Check>
double CpuShareOver(double seconds, Check quiet)
{
    const double cpu0 = CpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double cpu = CpuSeconds() - cpu0;
    return quiet() ? 100.0 * cpu / wall : -1.0;
}

// The worker's rhythm with no object: a 33 ms wait on a stop event, then the status
// poll through the same library calls (ordinals 5, 5, 6).  What it costs is the floor
// that the system's timers, thread switches and loopback TCP put under any poller of
// this rhythm; the object's figure is read against it.
class BareRhythm
{
public:
    bool Open(int port, std::string& error)
    {
        char text[256] = {};
        m_handle = LouthDefaultApi().Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "bench-floor", text);
        if (!m_handle)
        {
            error = std::string("bare poller: ") + text;
            return false;
        }
        m_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_thread = std::thread([this] {
            static unsigned char system[LOUTH_SYSTEM_STATUS_SIZE];
            static unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
            LouthApi& api = LouthDefaultApi();
            while (WaitForSingleObject(m_stop, HarrisConnection::PollIntervalMs) == WAIT_TIMEOUT)
            {
                bool ok = api.ReadStatus(m_handle, -1, system) == LOUTH_OK &&
                          api.ReadStatus(m_handle, 0, lists) == LOUTH_OK && api.StatusResult(m_handle) == LOUTH_STATUS_OK;
                (ok ? m_polls : m_failures).fetch_add(1);
            }
        });
        return true;
    }
    ~BareRhythm()
    {
        if (m_thread.joinable())
        {
            SetEvent(m_stop);
            m_thread.join();
        }
        if (m_stop)
            CloseHandle(m_stop);
        if (m_handle)
            LouthDefaultApi().Close(m_handle);
    }
    std::atomic<long> m_polls{0};
    std::atomic<long> m_failures{0};

private:
    unsigned char m_handle = 0;
    HANDLE m_stop = nullptr;
    std::thread m_thread;
};

// Each repetition measures the object for 4 s and then the bare rhythm for 4 s against
// the same simulator, so that the pair sees the same machine: on a virtual machine the
// floor itself moves by a third between minutes.
void BM_IdleCpu(benchmark::State& state)
{
    KelErrSetSinks(false);
    SimProcess sim;
    std::string error;
    if (!sim.Start(QuietScenario(), error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<int> all;
    for (int n = 1; n <= 16; ++n)
        all.push_back(n);
    const double seconds = 4.0;
    double share = 0.0, floor = 0.0;
    for (auto _ : state)
    {
        {
            TimingSink sink;
            LouthLink link;
            if (!link.Open(sim.port, all, &sink))
            {
                state.SkipWithError("Connect to LouthSim failed");
                return;
            }
            Sleep(500);   // the first reading of every list
            __TR_Date d0{}, d1{};
            __TR_TimeCode t0{}, t1{};
            link.atmn->GetSystemTime(&d0, &t0);
            const long notices = sink.changes.load() + sink.others.load();
            share = CpuShareOver(seconds, [&] {
                link.atmn->GetSystemTime(&d1, &t1);
                // The lists stayed quiet and the worker kept polling (the real clock moved).
                const long moved = (t1.m_lHour * 3600 + t1.m_lMinute * 60 + t1.m_lSecond)
                                 - (t0.m_lHour * 3600 + t0.m_lMinute * 60 + t0.m_lSecond);
                return sink.changes.load() + sink.others.load() == notices && moved >= 3;
            });
            if (share < 0)
            {
                state.SkipWithError("the lists were not quiet, or the worker stopped polling");
                return;
            }
        }
        BareRhythm bare;
        if (!bare.Open(sim.port, error))
        {
            state.SkipWithError(error.c_str());
            return;
        }
        Sleep(500);
        const long polls = bare.m_polls.load();
        floor = CpuShareOver(seconds, [&] {
            // 4 s at 33 ms plus a poll is about 120 polls; every one must have answered.
            return bare.m_failures.load() == 0 && bare.m_polls.load() - polls >= 100;
        });
        if (floor < 0)
        {
            state.SkipWithError("the bare poller's status reads failed");
            return;
        }
        state.SetIterationTime(2 * seconds);
    }
    state.counters["cpu_pct"] = share;
    state.counters["floor_pct"] = floor;
    state.counters["excess_pct"] = share - floor;
    state.SetLabel("goal excess_pct <= 0.05 (% of one core) over floor_pct, the same 33 ms rhythm with no object");
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5));
    return v[i];
}

void BM_ChangeToNotice(benchmark::State& state)
{
    KelErrSetSinks(false);
    const char* scenario =
        "start 2002-11-14 17:59:30.00\nclock fixed\nrun off\nlist 1 present \"One\"\n"
        "event 1 E1 18:00:00.00 00:10:00.00 \"EVENING NEWS\" seg=1 status=standby\n"
        "event 1 E2 18:10:00.00 00:10:00.00 \"WEATHER\"\n";
    louthsim::ScenarioResult r = louthsim::parseScenario(scenario, std::strlen(scenario));
    louthsim::Simulator sim(r.scenario);
    louthsim::SimServer server(sim);
    std::string error;
    if (!server.start("127.0.0.1", 0, -1, error))
    {
        state.SkipWithError(error.c_str());
        return;
    }
    TimingSink sink;
    {
        LouthLink link;
        if (!link.Open(server.dataPort(), {1}, &sink))
        {
            state.SkipWithError("Connect to LouthSim failed");
            server.stop();
            return;
        }
        Sleep(200);   // first reading
        std::vector<double> ms;
        int i = 0;
        for (auto _ : state)
        {
            const long before = sink.changes.load();
            Sleep((DWORD)(7 + (i * 13) % 29));   // changes spread over the poll period
            const auto t0 = Clock::now();
            sim.execute(i % 2 ? "status 1 E2 standby" : "status 1 E2 done");
            ++i;
            while (sink.changes.load() == before && Clock::now() - t0 < std::chrono::seconds(2))
                std::this_thread::yield();
            if (sink.changes.load() != before + 1)
            {
                state.SkipWithError("a change gave no single EntryChanged");
                break;
            }
            const double d = std::chrono::duration<double, std::milli>(sink.last - t0).count();
            ms.push_back(d);
            state.SetIterationTime(d / 1000.0);
        }
        if (!ms.empty())
        {
            state.counters["p50_ms"] = Percentile(ms, 0.5);
            state.counters["p99_ms"] = Percentile(ms, 0.99);
        }
    }
    server.stop();
    state.SetLabel("goal p99_ms <= 34");
}

} // namespace

BENCHMARK(BM_QuietPoll)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_QuietPollLean)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_QuietPollCopying)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_QuietPollCopyingLean)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Reread16x44)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Reread16x44Lean)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_Reread16x44VsLean)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_RereadUnchanged16x44)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_RereadMixed16x40)->Unit(benchmark::kMicrosecond)->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_ChangeToNotice)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

BENCHMARK_MAIN();
