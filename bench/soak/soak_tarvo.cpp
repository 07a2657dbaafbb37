// soak_tarvo: a Tarvo object importing a schedule of one-second events for a long
// time, with its worker at the product's pace (one pass a second), the computer's
// clock and a real import folder, to show that memory, handles, threads and module
// objects stay flat.
//   soak_tarvo [seconds] [report-every-seconds]     (defaults 120 and 10)
// The schedule file always holds the next three minutes of events: every 30 s the
// soak appends the events of the following half minute, so the worker keeps
// purging finished entries and loading chunks, and every 61st pass sees a changed
// file and reloads it from its start.  Every five minutes (every tenth of a run
// shorter than twenty minutes) the host disconnects and connects again.
// Printed per report: resident memory, handles (open descriptors natively),
// threads, live module objects, notifications; at the end a verdict against the
// limits it prints (SoakProbe.h).  Exit status 0 only when the verdict passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "KelComFrame.h"
#include "KelErr.h"
#include "KelModuleLock.h"
#include "SoakProbe.h"
#include "Tarvo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Offers IKelAtmnEventSink, reads each notified entry as a host would, keeps nothing.
class CountingSink : public soak::SinkBase
{
public:
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist*, IKelAtmnEntry* e, LONG change) override
    {
        BSTR id = nullptr, title = nullptr;
        e->GetId(&id);
        e->GetTitle(&title);
        SysFreeString(id);
        SysFreeString(title);
        __TR_Status st;
        e->GetStatus(&st);
        (change == EntryAdded ? added : change == EntryRemoved ? removed : changed).fetch_add(1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist*, LONG) override { closed.fetch_add(1); return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist*, LONG) override { refreshes.fetch_add(1); return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist*, IKelAtmnEntry*, LONG) override { onAir.fetch_add(1); return S_OK; }

    std::atomic<long> added{0}, changed{0}, removed{0}, closed{0}, refreshes{0}, onAir{0};
};

std::string MakeFolder()
{
#ifdef _WIN32
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    std::string dir = std::string(tmp) + "soak_tarvo_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
#else
    char tmpl[] = "/tmp/soak_tarvo_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
#endif
}

void RemoveFolder(const std::string& dir, const std::string& file)
{
#ifdef _WIN32
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
#else
    std::remove(file.c_str());
    rmdir(dir.c_str());
#endif
}

// The schedule: one primary event a second, each lasting one second.  Events are
// placed by local time of day from the next whole second on; `next` is the local
// time (seconds since midnight) of the next event to write.
class Schedule
{
public:
    explicit Schedule(std::string path) : m_path(std::move(path))
    {
        SYSTEMTIME now;
        GetLocalTime(&now);
        m_next = now.wHour * 3600 + now.wMinute * 60 + now.wSecond + 3;
    }
    // Appends events until the file reaches `ahead` seconds past the local time.
    void TopUp(int ahead)
    {
        SYSTEMTIME now;
        GetLocalTime(&now);
        int until = now.wHour * 3600 + now.wMinute * 60 + now.wSecond + ahead;
        if (until > 86399)
            until = 86399;   // the day's file ends at midnight
        FILE* f = std::fopen(m_path.c_str(), "ab");
        if (!f)
            return;
        for (; m_next <= until; ++m_next, ++m_serial)
            std::fprintf(f, "%ld P %02d:%02d:%02d SEG%02d 00:01 Soak Event %ld\n", 100000 + m_serial, m_next / 3600,
                         m_next / 60 % 60, m_next % 60, (int)(m_serial % 100), m_serial);
        std::fclose(f);
    }
    long Written() const { return m_serial; }

private:
    std::string m_path;
    int m_next;
    long m_serial = 0;
};

bool Connect(IKelAtmn* atmn, IKelEventSource* source, CountingSink& sink, const std::string& dir)
{
    std::string x = "<Tarvo><Params><Param name=\"importPath\" value=\"" + dir + "\"/></Params></Tarvo>";
    return soak::SoakConnect(atmn, source, &sink, x);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    int every = argc > 2 ? std::atoi(argv[2]) : 10;
    if (seconds <= 0 || every <= 0)
    {
        std::fprintf(stderr, "usage: soak_tarvo [seconds] [report-every-seconds]\n");
        return 2;
    }
    KelErrSetSinks(false);

    std::string dir = MakeFolder();
    if (dir.empty())
    {
        std::fprintf(stderr, "soak_tarvo: no temporary folder\n");
        return 1;
    }
#ifdef _WIN32
    std::string file = dir + "\\day.txt";
#else
    std::string file = dir + "/day.txt";
#endif
    const int ahead = 180, topUpEvery = 30;
    Schedule schedule(file);
    schedule.TopUp(ahead);

    LONG baseline = KelModuleLockCount();
    IKelAtmn* atmn = nullptr;
    KelComObject<Tarvo>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&atmn));
    IKelEventSource* source = nullptr;
    atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source));
    CountingSink sink;
    if (!Connect(atmn, source, sink, dir))
    {
        std::fprintf(stderr, "soak_tarvo: Connect failed\n");
        return 1;
    }

    // A short run reconnects within its first fifth too, so that what the first
    // reconnect loads (the XML parser among it) lies before the baseline.
    const auto reconnectEvery = std::chrono::seconds(seconds >= 1200 ? 300 : std::max(5, seconds / 10));
    auto start = Clock::now();
    auto lastReport = start, lastTopUp = start, lastReconnect = start;
    int reconnects = 0;
    soak::Report report(seconds);
    report.Header("   added  changed  removed   on air  refresh  written");
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = Clock::now();
        if (now - lastTopUp >= std::chrono::seconds(topUpEvery))
        {
            schedule.TopUp(ahead);
            lastTopUp = now;
        }
        if (now - lastReconnect >= reconnectEvery)
        {
            atmn->Disconnect();
            Connect(atmn, source, sink, dir);
            lastReconnect = now;
            ++reconnects;
        }
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (now - lastReport >= std::chrono::seconds(every) || elapsed >= seconds)
        {
            char extra[96];
            std::snprintf(extra, sizeof extra, "%8ld %8ld %8ld %8ld %8ld %8ld", sink.added.load(), sink.changed.load(),
                          sink.removed.load(), sink.onAir.load(), sink.refreshes.load(), schedule.Written());
            report.Add(elapsed, (long)(KelModuleLockCount() - baseline), extra);
            lastReport = now;
        }
        if (elapsed >= seconds)
            break;
    }

    atmn->Disconnect();
    source->Release();
    ULONG refsLeft = atmn->Release();
    RemoveFolder(dir, file);
    long left = (long)(KelModuleLockCount() - baseline);
    std::printf("after Disconnect and the last Release: %lu references, %ld module objects alive, sink holds %ld "
                "references (1 is the soak's own); %d reconnects, %ld events written\n",
                (unsigned long)refsLeft, left, (long)sink.refs, reconnects, schedule.Written());
    bool ok = report.Verdict(left, sink);
    // A soak whose events never went on air exercised nothing.
    if (sink.onAir.load() == 0)
    {
        std::printf("verdict: FAIL (no event went on air)\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
