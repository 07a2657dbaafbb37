// bench_louth: figures for the Louth link.
//   1. one quiet Poll over 16 discovered lists whose change bytes do not move (the
//      fake vendor library does nothing);
//   2. one update cycle that re-reads 16 lists of 44 records with one change in each;
//   3. end to end against LouthSim on loopback: from a change made in the simulator
//      to the host's notification, median and p99, at the product's 33 ms poll.
// Trace output is switched off (its sinks, not its formatting) so that stderr does
// not dominate the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HarrisConnection.h"
#include "KelComFrame.h"
#include "KelErr.h"
#include "Louth.h"
#include "LouthTestSupport.h"
#include "SimModel.h"
#include "SimServer.h"

using namespace louthtest;
using Clock = std::chrono::steady_clock;

namespace {

class QuietApi : public FakeLouthApi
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
    int32_t ReceiveReply(int32_t h, unsigned char* reply, int32_t* length) override
    {
        // No lock, no map: hand out the list's current buffer.
        const std::vector<unsigned char>& b = buffers[requestedList - 1][phase[requestedList - 1]];
        std::memcpy(reply, b.data(), b.size());
        *length = (int32_t)b.size();
        return 0;
    }
    int32_t SendRequest(int32_t, unsigned char* request, int32_t) override
    {
        requestedList = request[2];
        return 0;
    }
    int copies = 2;
    std::vector<unsigned char> buffers[16][2];
    int phase[16] = {0};
};

HarrisConnection* Open(QuietApi& api)
{
    std::vector<int> all;
    for (int n = 1; n <= 16; ++n)
    {
        api.SetPresent(n);
        all.push_back(n);
    }
    HarrisConnection* c = new HarrisConnection(api);
    c->SetConnectPause(0);
    CMemXMLSrc src;
    src.SetMemPtr(String(Params("s", "c", all).c_str()));
    CXMLDoc doc;
    doc.Parse(src);
    c->Connect(doc.GetRootElement());
    return c;
}

class NullSink : public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { return S_OK; }
    long calls = 0;
};

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5));
    return v[i];
}

void QuietPoll()
{
    QuietApi api;
    HarrisConnection* c = Open(api);
    NullSink sink;
    c->SetSink(&sink);
    for (int n = 1; n <= 16; ++n)
        api.buffers[n - 1][0] = api.buffers[n - 1][1] = EventBufferOf({});
    c->Poll();   // first reading of every list
    const int rounds = 2000000;
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
        c->Poll();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
    std::printf("quiet Poll, 16 lists, no change:        %8.1f ns  (aim < 2000 ns)\n", ns);
    c->Close();
    delete c;
}

void FullReread()
{
    QuietApi api;
    api.copies = 1 << 30;   // the list table is handed out on every poll
    HarrisConnection* c = Open(api);
    NullSink sink;
    c->SetSink(&sink);
    for (int n = 1; n <= 16; ++n)
        for (int ph = 0; ph < 2; ++ph)
        {
            std::vector<Event> ev(44);
            for (int i = 0; i < 44; ++i)
            {
                ev[i].id = "E" + std::to_string(n) + "_" + std::to_string(i);
                ev[i].title = "TITLE " + std::to_string(i);
                ev[i].hour = 6 + i / 4;
                ev[i].minute = (i % 4) * 15;
                ev[i].status = 0x0040;
            }
            ev[n % 44].status = ph ? 0x0002 : 0x0040;   // the one change of the list
            api.buffers[n - 1][ph] = EventBufferOf(ev);
        }
    for (int n = 1; n <= 16; ++n)
        api.Touch(n);
    c->Poll();   // first reading: 704 additions
    const int rounds = 2000;
    std::vector<double> us;
    us.reserve(rounds);
    for (int r = 0; r < rounds; ++r)
    {
        for (int n = 1; n <= 16; ++n)
        {
            api.phase[n - 1] ^= 1;
            api.Touch(n);
        }
        auto t0 = Clock::now();
        c->Poll();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::printf("update cycle, 16 x 44 re-read, 1 change each: median %7.1f us, p99 %7.1f us  (aim < 1000 us)\n",
                Percentile(us, 0.5), Percentile(us, 0.99));
    if (std::getenv("KEL_BENCH_DUMP"))
        for (size_t i = 0; i < us.size(); ++i)
            if (us[i] > 1.5 * Percentile(us, 0.5))
                std::printf("  slow round %zu: %.1f us\n", i, us[i]);
    std::printf("  p10 %.1f  p25 %.1f  p75 %.1f  p90 %.1f  p95 %.1f  max %.1f us\n", Percentile(us, 0.1),
                Percentile(us, 0.25), Percentile(us, 0.75), Percentile(us, 0.9), Percentile(us, 0.95),
                Percentile(us, 1.0));
    std::printf("  (notifications in the last run: %ld)\n", sink.calls);
    c->Close();
    delete c;
}

class TimingSink : public RecordingSink
{
public:
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        if (change == EntryChanged)
        {
            last = Clock::now();
            changes.fetch_add(1);
        }
        return S_OK;
    }
    std::atomic<long> changes{0};
    Clock::time_point last;
};

void EndToEndDelay()
{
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
        std::printf("end to end: LouthSim did not start: %s\n", error.c_str());
        return;
    }
    IKelAtmn* atmn = nullptr;
    KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&atmn));
    BSTR b = Bstr(Params("127.0.0.1:" + std::to_string(server.dataPort()), "bench", {1}));
    HRESULT hr = atmn->Connect(b);
    SysFreeString(b);
    if (hr < 0)
    {
        std::printf("end to end: Connect failed\n");
        atmn->Release();
        return;
    }
    IKelEventSource* source = nullptr;
    atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source));
    TimingSink sink;
    source->AdviseSink(&sink);
    Sleep(200);   // first reading
    const int rounds = 300;
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i)
    {
        long before = sink.changes.load();
        // Spread the changes over the poll period.
        Sleep((DWORD)(7 + (i * 13) % 29));
        auto t0 = Clock::now();
        sim.execute(i % 2 ? "status 1 E2 standby" : "status 1 E2 done");
        while (sink.changes.load() == before)
        {
            if (std::chrono::duration<double>(Clock::now() - t0).count() > 2.0)
                break;
            std::this_thread::yield();
        }
        if (sink.changes.load() != before)
            ms.push_back(std::chrono::duration<double, std::milli>(sink.last - t0).count());
    }
    atmn->Disconnect();
    source->Release();
    atmn->Release();
    server.stop();
    if (ms.empty())
    {
        std::printf("end to end: no notification arrived\n");
        return;
    }
    std::printf("end to end, change in LouthSim to EntryChanged (%zu of %d): median %6.1f ms, p99 %6.1f ms, max %6.1f ms"
                "  (aim p99 <= 38 ms)\n",
                ms.size(), rounds, Percentile(ms, 0.5), Percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
}

} // namespace

// With arguments, only the named parts run: quiet, reread, e2e.
int main(int argc, char** argv)
{
    KelErrSetSinks(false);
    auto want = [&](const char* part) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    if (want("quiet"))
        QuietPoll();
    if (want("reread"))
        FullReread();
    if (want("e2e"))
        EndToEndDelay();
    return 0;
}
