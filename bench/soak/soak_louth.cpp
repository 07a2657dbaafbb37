// soak_louth: a Louth object polling LouthSim for a long time while the automation
// system keeps changing, to show that memory, handles, threads and module objects
// stay flat.
//   soak_louth [seconds] [report-every-seconds]     (defaults 120 and 10)
// Every 20 ms the simulator gets a change (status, add, remove, move, clock), now and
// then the link is dropped, and every 30 s (a tenth of a shorter run) the host disconnects and connects again.
// Printed per report: resident memory, handles (open descriptors natively),
// threads, the module's live objects, notifications; at the end a verdict against
// the limits it prints (SoakProbe.h).  Exit status 0 only when the verdict passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "KelComFrame.h"
#include "KelErr.h"
#include "KelModuleLock.h"
#include "Louth.h"
#include "SimModel.h"
#include "SimServer.h"
#include "SoakProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts notifications; keeps nothing, so the sink itself never grows.
class CountingSink : public soak::SinkBase
{
public:
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG) override
    {
        // Read through the entry as a host would.
        BSTR id = nullptr;
        e->GetId(&id);
        SysFreeString(id);
        changes.fetch_add(1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { closed.fetch_add(1); return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { onAir.fetch_add(1); return S_OK; }

    std::atomic<long> changes{0}, closed{0}, onAir{0};
};

std::string Scenario()
{
    std::string s = "start 2002-11-14 06:00:00.00\nclock accelerated 30\nrun on\n";
    for (int n = 1; n <= 8; ++n)
    {
        s += "list " + std::to_string(n) + " present \"L" + std::to_string(n) + "\"\n";
        for (int i = 0; i < 40; ++i)
        {
            char line[160];
            std::snprintf(line, sizeof line, "event %d E%d_%d %02d:%02d:00.00 00:03:00.00 \"EVENT %d\" seg=%d\n",
                          n, n, i, 6 + i / 20, (i % 20) * 3, i, i % 10);
            s += line;
        }
    }
    return s;
}

bool Connect(IKelAtmn* atmn, IKelEventSource* source, CountingSink& sink, int port)
{
    std::string x = "<Louth><Params><Param name=\"server\" value=\"127.0.0.1:" + std::to_string(port) +
                    "\"/><Param name=\"client\" value=\"soak\"/></Params><Playlists>";
    for (int n = 1; n <= 8; ++n)
        x += "<Playlist name=\"Play List" + std::to_string(n) + "\" active=\"true\"/>";
    x += "</Playlists></Louth>";
    return soak::SoakConnect(atmn, source, &sink, x);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    int every = argc > 2 ? std::atoi(argv[2]) : 10;
    if (seconds <= 0 || every <= 0)
    {
        std::fprintf(stderr, "usage: soak_louth [seconds] [report-every-seconds]\n");
        return 2;
    }
    KelErrSetSinks(false);

    std::string text = Scenario();
    louthsim::ScenarioResult r = louthsim::parseScenario(text.c_str(), text.size());
    louthsim::Simulator sim(r.scenario);
    louthsim::SimServer server(sim);
    std::string error;
    if (!server.start("127.0.0.1", 0, -1, error))
    {
        std::fprintf(stderr, "soak_louth: LouthSim did not start: %s\n", error.c_str());
        return 1;
    }

    LONG baseline = KelModuleLockCount();
    IKelAtmn* atmn = nullptr;
    KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&atmn));
    IKelEventSource* source = nullptr;
    atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source));
    CountingSink sink;
    if (!Connect(atmn, source, sink, server.dataPort()))
    {
        std::fprintf(stderr, "soak_louth: Connect failed\n");
        return 1;
    }

    std::mt19937 rng(12345);
    int extra[9] = {0};   // events added at the head of each list and not yet removed
    auto start = Clock::now();
    auto lastReport = start;
    auto lastReconnect = start;
    int reconnects = 0, drops = 0;
    // A short run reconnects within its first fifth too, so that what the first
    // reconnect loads (the XML parser among it) lies before the baseline.
    const auto reconnectEvery = std::chrono::seconds(std::max(5, std::min(30, seconds / 10)));
    soak::Report report(seconds);
    report.Header("     changes   on air");
    for (unsigned tick = 0;; ++tick)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int list = 1 + (int)(rng() % 8);
        int ev = (int)(rng() % 40);
        std::string id = "E" + std::to_string(list) + "_" + std::to_string(ev);
        switch (rng() % 6)
        {
        case 0: sim.execute("status " + std::to_string(list) + " " + id + " running"); break;
        case 1: sim.execute("status " + std::to_string(list) + " " + id + " standby"); break;
        case 2:
            // Added events come and go, at most a few per list, so the automation
            // system's own size stays put and any growth seen is the module's.
            if (extra[list] > 0)
            {
                sim.execute("remove " + std::to_string(list) + " #1");
                --extra[list];
            }
            break;
        case 3:
            if (extra[list] < 4)
            {
                sim.execute("add " + std::to_string(list) + " X" + std::to_string(tick % 100000) +
                            " 07:00:00.00 00:01:00.00 \"ADDED\" at=1");
                ++extra[list];
            }
            break;
        case 4: sim.execute("move " + std::to_string(list) + " #10 20"); break;
        case 5: sim.execute("clock advance 00:00:10.00"); break;
        }
        if (tick % 500 == 499)
        {
            sim.execute("drop");
            ++drops;
        }

        // The host's own calls, as a host would make them.
        __TR_Date d;
        __TR_TimeCode t;
        atmn->GetSystemTime(&d, &t);
        IKelEnumAtmnPlaylist* en = nullptr;
        if (atmn->GetPlaylist(&en) >= 0 && en)
        {
            IKelAtmnPlaylist* p = nullptr;
            ULONG fetched = 0;
            while (en->Next(1, &p, &fetched) >= 0)
                p->Release();
            en->Release();
        }

        auto now = Clock::now();
        if (now - lastReconnect > reconnectEvery)
        {
            atmn->Disconnect();
            Connect(atmn, source, sink, server.dataPort());
            lastReconnect = now;
            ++reconnects;
        }
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (now - lastReport >= std::chrono::seconds(every) || elapsed >= seconds)
        {
            char extra[64];
            std::snprintf(extra, sizeof extra, "%12ld %8ld", sink.changes.load(), sink.onAir.load());
            report.Add(elapsed, (long)(KelModuleLockCount() - baseline), extra);
            lastReport = now;
        }
        if (elapsed >= seconds)
            break;
    }

    atmn->Disconnect();
    source->Release();
    ULONG refsLeft = atmn->Release();
    server.stop();
    long left = (long)(KelModuleLockCount() - baseline);
    std::printf("after Disconnect and the last Release: %lu references, %ld module objects alive, sink holds %ld "
                "references (1 is the soak's own); %d reconnects, %d dropped links\n",
                (unsigned long)refsLeft, left, (long)sink.refs, reconnects, drops);
    bool ok = report.Verdict(left, sink);
    return ok ? 0 : 1;
}
