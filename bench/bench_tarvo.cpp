// The schedule import: one chunk Load from a 10,000-line schedule file at the
// start and resuming at a late readPosition (the seek makes the cost independent
// of the position), and one UpdateStatus over 50 entries.  Plain program; prints
// median and 90th percentile in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "KelComFrame.h"
#include "KelErr.h"
#include "Tarvo.h"

namespace
{
const ULONGLONG kSecond = 10000000ull;

class FixedClock : public TarvoClock
{
public:
    SYSTEMTIME at;
    void UtcNow(SYSTEMTIME* now) const override { *now = at; }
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

class NullSink : public IKelAtmnEventSink
{
public:
    long calls = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { ++calls; return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { ++calls; return S_OK; }
};

struct Figures
{
    double median, p90;
};

Figures Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return Figures{us[us.size() / 2], us[us.size() * 9 / 10]};
}

double Micros(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}
}

int main()
{
    KelErrSetSinks(false);
    const int lines = 10000, runs = 300;

    char tmpl[] = "/tmp/bench_tarvo_XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string path = dir + "/day.txt";
    std::vector<long> lineStart;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        long offset = 0;
        for (int i = 0; i < lines; ++i)
        {
            int t = 10 + i * 8;  // seconds after midnight, all within the day
            char line[128];
            int n = std::snprintf(line, sizeof(line), "%d P %02d:%02d:%02d SEG%02d 00:05 Item Number %d\n", 1000 + i,
                                  t / 3600, t / 60 % 60, t % 60, i % 100, i);
            lineStart.push_back(offset);
            std::fwrite(line, 1, (size_t)n, f);
            offset += n;
        }
        std::fclose(f);
    }

    FixedClock clock;
    std::memset(&clock.at, 0, sizeof(clock.at));
    clock.at.wYear = 2026;
    clock.at.wMonth = 1;
    clock.at.wDay = 15;
    OneFile search;
    SystemTimeToFileTime(&clock.at, &search.when);

    KelComObject<Tarvo>* obj = new KelComObject<Tarvo>();
    obj->AddRef();
    obj->SetClock(&clock);
    obj->SetFolderSearch(&search);
    std::string xml = "<T><Params><Param name=\"importPath\" value=\"" + dir + "\"/></Params></T>";
    std::wstring w(xml.begin(), xml.end());
    BSTR b = SysAllocString(w.c_str());
    obj->Connect(b);
    SysFreeString(b);

    struct Where { const char* name; int line; } where[] = {{"start (line 1)", 0}, {"middle (line 5,001)", 5000},
                                                           {"late (line 9,951)", lines - 50}};
    std::printf("bench_tarvo: schedule file of %d lines, %d runs each\n", lines, runs);
    for (const Where& at : where)
    {
        std::vector<double> us;
        for (int r = 0; r < runs; ++r)
        {
            obj->Playlist()->Clear();
            obj->SetReadPosition(lineStart[(size_t)at.line]);
            auto t0 = std::chrono::steady_clock::now();
            obj->Load();
            auto t1 = std::chrono::steady_clock::now();
            us.push_back(Micros(t0, t1));
            if (obj->Playlist()->EntryCount() != 50)
            {
                std::printf("unexpected chunk size %d\n", (int)obj->Playlist()->EntryCount());
                return 1;
            }
        }
        Figures f = Summarise(us);
        std::printf("  Load of one 50-entry chunk at %-20s median %8.1f us   p90 %8.1f us\n", at.name, f.median, f.p90);
    }

    // UpdateStatus over 50 entries: a quiet cycle (nothing changes) and one in
    // which all 50 go on air (status reset outside the timing).
    NullSink sink;
    obj->Playlist()->Clear();
    obj->SetReadPosition(0);
    obj->Load();
    obj->Playlist()->SetSink(&sink);
    TarvoPlaylist* pl = obj->Playlist();
    SYSTEMTIME quiet = clock.at;  // midnight: every entry lies ahead
    std::vector<double> quietUs, liveUs;
    for (int r = 0; r < runs * 10; ++r)
    {
        auto t0 = std::chrono::steady_clock::now();
        pl->UpdateStatus(quiet);
        auto t1 = std::chrono::steady_clock::now();
        quietUs.push_back(Micros(t0, t1));
    }
    // Every entry on air at once: a moment inside every window is not possible for
    // staggered entries, so each becomes Done from Pending (one EntryChanged each).
    SYSTEMTIME after = clock.at;
    after.wHour = 23;
    for (int r = 0; r < runs * 10; ++r)
    {
        for (int i = 0; i < pl->EntryCount(); ++i)
            pl->EntryAt(i)->SetStatus(Pending);
        auto t0 = std::chrono::steady_clock::now();
        pl->UpdateStatus(after);
        auto t1 = std::chrono::steady_clock::now();
        liveUs.push_back(Micros(t0, t1));
    }
    Figures q = Summarise(quietUs), l = Summarise(liveUs);
    std::printf("  UpdateStatus over 50 entries, nothing changes     median %8.2f us   p90 %8.2f us\n", q.median, q.p90);
    std::printf("  UpdateStatus over 50 entries, all 50 turn Done    median %8.2f us   p90 %8.2f us\n", l.median, l.p90);

    pl->SetSink(nullptr);
    obj->Disconnect();
    obj->Release();
    std::remove(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
