// bench_tarvo: the schedule import, on Google Benchmark.
//   BM_LoadChunk/<line>      one 50-entry chunk Load from a 10,000-line schedule file
//                            through an advised object (each entry told and read),
//                            resuming at the given line (the seek makes the cost
//                            independent of the position);
//   BM_UpdateStatusQuiet     one UpdateStatus over 50 entries, nothing changes;
//   BM_UpdateStatusAllDone   one UpdateStatus in which all 50 entries turn Done;
//   BM_TarvoImport100k       one Load of a 100,000-line day through an advised object
//                            (TarvoImport.h): every line read and converted, the 50
//                            still ahead added and read by the host's sink.
// Each iteration checks the chunk's size or the notifications it gave.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "KelBstr.h"
#include "KelComFrame.h"
#include "KelErr.h"
#include "Tarvo.h"
#include "TarvoImport.h"

namespace
{
const int kLines = 10000;

// Local midnight, and the UTC the platform makes of it: in any zone every line of the
// day lies ahead, so a chunk at any position reads 50 lines.
class FixedClock : public TarvoClock
{
public:
    SYSTEMTIME at;
    void UtcNow(SYSTEMTIME* now) const override
    {
        FILETIME lf, uf;
        SystemTimeToFileTime(&at, &lf);
        LocalFileTimeToFileTime(&lf, &uf);
        FileTimeToSystemTime(&uf, now);
    }
    void LocalNow(SYSTEMTIME* now) const override { *now = at; }
};

class OneFile : public TarvoFolderSearch
{
public:
    FILETIME when;
    bool First(const String&, TarvoFolderEntry& e) override
    {
        e.name = "day.txt";
        e.attributes = FILE_ATTRIBUTE_ARCHIVE;
        e.lastWrite = when;
        return true;
    }
    bool Next(TarvoFolderEntry&) override { return false; }
    void Close() override {}
};

class CountingSink : public IKelAtmnEventSink
{
public:
    long calls = 0;   // entry notifications; the periodic refresh notice is not counted
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { ++calls; return S_OK; }
};

// A connected, advised Tarvo object over a 10,000-line schedule file in a folder of its
// own; the UpdateStatus benchmarks put their counting sink in the host's place for their run.
struct Schedule
{
    std::string dir, path;
    std::vector<long> lineStart;
    FixedClock clock;
    OneFile search;
    KelComObject<Tarvo>* obj = nullptr;
    tarvoimport::HostSink host;   // advised: every chunk's entries are told and read

    Schedule()
    {
        KelErrSetSinks(false);
        char tmpl[] = "/tmp/bench_tarvo_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/day.txt";
        FILE* f = std::fopen(path.c_str(), "wb");
        long offset = 0;
        for (int i = 0; i < kLines; ++i)
        {
            int t = 10 + i * 8;   // seconds after midnight, all within the day
            char line[128];
            int n = std::snprintf(line, sizeof(line), "%d P %02d:%02d:%02d SEG%02d 00:05 Item Number %d\n", 1000 + i,
                                  t / 3600, t / 60 % 60, t % 60, i % 100, i);
            lineStart.push_back(offset);
            std::fwrite(line, 1, (size_t)n, f);
            offset += n;
        }
        std::fclose(f);

        std::memset(&clock.at, 0, sizeof(clock.at));
        clock.at.wYear = 2026;
        clock.at.wMonth = 1;
        clock.at.wDay = 15;
        SYSTEMTIME utc;   // the file was written today, local time
        clock.UtcNow(&utc);
        SystemTimeToFileTime(&utc, &search.when);
        obj = new KelComObject<Tarvo>();
        obj->AddRef();
        obj->SetClock(&clock);
        obj->SetFolderSearch(&search);
        std::string xml = "<T><Params><Param name=\"importPath\" value=\"" + dir + "\"/></Params></T>";
        BSTR b = KelBstrFromAnsi(xml.c_str());
        obj->SetWaitInterval(INFINITE);   // the benchmark drives the loads; the worker waits
        obj->Connect(b);
        SysFreeString(b);
        obj->AdviseSink(&host);
    }
    ~Schedule()
    {
        obj->Disconnect();
        obj->Release();
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

Schedule& Shared()
{
    static Schedule s;
    return s;
}

void BM_LoadChunk(benchmark::State& state)
{
    Schedule& s = Shared();
    const long at = s.lineStart[(size_t)state.range(0)];
    for (auto _ : state)
    {
        state.PauseTiming();
        s.obj->Playlist()->Clear();
        s.obj->SetReadPosition(at);
        state.ResumeTiming();
        const long told = s.host.added;
        s.obj->Load();
        if (s.obj->Playlist()->EntryCount() != 50 || s.host.added - told != 50)
        {
            state.SkipWithError("the chunk does not hold 50 entries, each told to the host");
            break;
        }
    }
    state.SetLabel("50 entries per chunk");
}

void BM_UpdateStatusQuiet(benchmark::State& state)
{
    Schedule& s = Shared();
    s.obj->Playlist()->Clear();
    s.obj->SetReadPosition(0);
    s.obj->Load();
    CountingSink sink;
    TarvoPlaylist* pl = s.obj->Playlist();
    pl->SetSink(&sink);
    SYSTEMTIME quiet;   // local midnight: every entry lies ahead
    s.clock.UtcNow(&quiet);
    for (auto _ : state)
    {
        pl->UpdateStatus(quiet);
        if (sink.calls != 0)
        {
            state.SkipWithError("a quiet cycle notified");
            break;
        }
    }
    pl->SetSink(&s.host);
    state.SetLabel("50 entries, no change");
}

void BM_UpdateStatusAllDone(benchmark::State& state)
{
    Schedule& s = Shared();
    s.obj->Playlist()->Clear();
    s.obj->SetReadPosition(0);
    s.obj->Load();
    CountingSink sink;
    TarvoPlaylist* pl = s.obj->Playlist();
    pl->SetSink(&sink);
    SYSTEMTIME after = s.clock.at;
    after.wHour = 23;   // every entry over: each becomes Done from Pending
    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < pl->EntryCount(); ++i)
            pl->EntryAt(i)->SetStatus(Pending);
        const long before = sink.calls;
        state.ResumeTiming();
        pl->UpdateStatus(after);
        if (sink.calls - before != 50)
        {
            state.SkipWithError("not one notification per entry");
            break;
        }
    }
    pl->SetSink(&s.host);
    state.SetLabel("50 entries turn Done, 50 notifications");
}


void BM_TarvoImport100k(benchmark::State& state)
{
    char tmpl[] = "/tmp/bench_tarvo_import_XXXXXX";
    if (!mkdtemp(tmpl))
    {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        tarvoimport::Import import;
        std::string error;
        if (!import.Open(tmpl, error))
            state.SkipWithError(error.c_str());
        else
            for (auto _ : state)
            {
                state.PauseTiming();
                import.Restart();
                state.ResumeTiming();
                if (!import.LoadAll())
                {
                    state.SkipWithError("the load did not read the whole file and add the 50 ahead");
                    break;
                }
            }
        state.counters["lines"] = tarvoimport::kLines;
    }
    rmdir(tmpl);
    const char* tz = std::getenv("TZ");
    state.SetLabel(std::string("goal <= 0.25 s; TZ=") + (tz ? tz : "(unset)"));
}

} // namespace

BENCHMARK(BM_LoadChunk)->Arg(0)->Arg(5000)->Arg(kLines - 50)->Unit(benchmark::kMicrosecond)->Repetitions(3)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_UpdateStatusQuiet)->Unit(benchmark::kMicrosecond)->Repetitions(3)->DisplayAggregatesOnly(true);
BENCHMARK(BM_UpdateStatusAllDone)->Unit(benchmark::kMicrosecond)->Repetitions(3)->DisplayAggregatesOnly(true);
BENCHMARK(BM_TarvoImport100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->DisplayAggregatesOnly(true);

BENCHMARK_MAIN();
