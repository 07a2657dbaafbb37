// SoakProbe.h: the process figures a soak reports every interval (resident memory,
// open handles, threads, live module objects) and the verdict at its end.
//
// Natively the figures come from /proc/self; in the Windows build from the
// process's own counters (GetProcessMemoryInfo, GetProcessHandleCount, a thread
// snapshot), which Wine fills from the same place.
#pragma once

#include "KelAtmnContract.h"
#include "KelBstr.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fstream>
#include <unistd.h>
#endif

namespace soak {

// The soak's own event sink, a stack object: IUnknown for IKelAtmnEventSink and a
// count of the references the object under test holds (1 is the soak's own), so
// that the verdict can tell a reference left behind.
class SinkBase : public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelAtmnEventSink))
        {
            *ppv = static_cast<IKelAtmnEventSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)InterlockedDecrement(&refs); }

    volatile LONG refs = 1;
};

struct Figures
{
    long residentKb = 0;
    long handles = 0;
    long threads = 0;
};

#ifdef _WIN32
// Wine answers GetProcessHandleCount with 0; there the handles are counted by
// asking each possible value whether it is an open handle (values are multiples
// of 4, handed out lowest free first, so the table stays short).
inline long ProbeHandles()
{
    long n = 0;
    for (ULONG_PTR v = 4; v < 0x10000; v += 4)
    {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags))
            ++n;
    }
    return n;
}

inline Figures Measure()
{
    Figures f;
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        f.residentKb = (long)(pmc.WorkingSetSize / 1024);
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles))
        f.handles = (long)handles;
    if (f.handles == 0)
        f.handles = ProbeHandles();
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE)
    {
        THREADENTRY32 te = {};
        te.dwSize = sizeof te;
        DWORD self = GetCurrentProcessId();
        for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
            if (te.th32OwnerProcessID == self)
                ++f.threads;
        CloseHandle(snap);
    }
    return f;
}
inline const char* HandleKind() { return "handles"; }
#else
inline Figures Measure()
{
    Figures f;
    {
        std::ifstream statm("/proc/self/statm");
        long pages = 0, resident = 0;
        statm >> pages >> resident;
        f.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
    if (DIR* d = opendir("/proc/self/fd"))
    {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++f.handles;
        closedir(d);
        --f.handles;   // the listing's own descriptor
    }
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "Threads:")
        {
            status >> f.threads;
            break;
        }
    return f;
}
inline const char* HandleKind() { return "fds"; }
#endif

// Connects with the XML parameters (ASCII) and registers sink. The object asks
// whatever it is given for IKelAtmnEventSink; only IUnknown's methods are called
// through the IKelEventSink pointer.
inline bool SoakConnect(IKelAtmn* atmn, IKelEventSource* source, IUnknown* sink, const std::string& xml)
{
    BSTR b = KelBstrFromAnsi(xml.c_str());
    HRESULT hr = atmn->Connect(b);
    SysFreeString(b);
    return hr >= 0 && source->AdviseSink(reinterpret_cast<IKelEventSink*>(sink)) >= 0;
}

// The samples of one run and the verdict over them.  Resident memory may grow
// while the run warms up (allocator pools, the simulator's and the module's
// first lists); what counts is its growth after the baseline: the tenth minute in
// a run of twenty minutes or more, the first fifth of a shorter one.
class Report
{
public:
    struct Sample
    {
        double seconds;
        Figures f;
        long objects;
    };

    explicit Report(double plannedSeconds) : m_planned(plannedSeconds) {}

    void Header(const char* extra) const
    {
        std::printf("%8s %10s %8s %8s %8s %s\n", "seconds", "rss KB", HandleKind(), "threads", "objects", extra);
        std::fflush(stdout);
    }

    // Takes a sample and prints its line; extra is the soak's own columns.
    void Add(double seconds, long objects, const std::string& extra)
    {
        Sample s{seconds, Measure(), objects};
        m_samples.push_back(s);
        std::printf("%8.0f %10ld %8ld %8ld %8ld %s\n", seconds, s.f.residentKb, s.f.handles, s.f.threads, objects,
                    extra.c_str());
        std::fflush(stdout);
    }

    // Prints the limits, the figures against them and the verdict; true when all hold.
    // moduleObjects: module objects alive after the last release.  A reference the
    // module kept on the sink is an object alive after the last release too.
    bool Verdict(long moduleObjects, const SinkBase& sink) const
    {
        const long sinkRefs = (long)sink.refs - 1;
        const long objectsLeft = moduleObjects + sinkRefs;
        const long rssLimitKb = 1024;
        // Handles and threads come and go with a link being re-made or the schedule
        // file being read at the moment of a sample (two or three under Wine); flat
        // means no new high after the baseline beyond that margin.  A handle lost per
        // reconnect passes it within a few reconnects.
        const long handleSlack = 4, threadSlack = 1;
        bool longRule = m_planned >= 1200;
        double baseAt = longRule ? 600 : m_planned / 5;
        std::printf("verdict rule: %s (baseline = the sample at or after %.0f s)\n",
                    longRule ? "ten-minute baseline (run of 20 minutes or more)"
                             : "first-fifth baseline (run shorter than 20 minutes)",
                    baseAt);
        if (m_samples.size() < 2)
        {
            std::printf("verdict: FAIL (fewer than two samples)\n");
            return false;
        }
        size_t b = 0;
        while (b + 1 < m_samples.size() && m_samples[b].seconds < baseAt)
            ++b;
        if (b + 1 >= m_samples.size())
            b = m_samples.size() - 2;
        const Sample& base = m_samples[b];
        long maxRss = 0, maxHandles = 0, maxThreads = 0, warmRss = 0, warmHandles = 0, warmThreads = 0;
        for (size_t i = 0; i < m_samples.size(); ++i)
        {
            const Figures& f = m_samples[i].f;
            if (i <= b)
            {
                warmRss = std::max(warmRss, f.residentKb);
                warmHandles = std::max(warmHandles, f.handles);
                warmThreads = std::max(warmThreads, f.threads);
            }
            else
            {
                maxRss = std::max(maxRss, f.residentKb);
                maxHandles = std::max(maxHandles, f.handles);
                maxThreads = std::max(maxThreads, f.threads);
            }
        }
        long growth = maxRss - warmRss;
        bool rssOk = growth < rssLimitKb;
        bool handlesOk = maxHandles <= warmHandles + handleSlack;
        bool threadsOk = maxThreads <= warmThreads + threadSlack;
        bool objectsOk = objectsLeft == 0;
        std::printf("  resident memory: at most %ld KB up to %.0f s, at most %ld KB after it: growth %ld KB, "
                    "limit under %ld KB: %s\n",
                    warmRss, base.seconds, maxRss, growth, rssLimitKb, rssOk ? "ok" : "FAIL");
        std::printf("  %s: at most %ld up to %.0f s, at most %ld after it, limit %ld: %s\n", HandleKind(), warmHandles,
                    base.seconds, maxHandles, warmHandles + handleSlack, handlesOk ? "ok" : "FAIL");
        std::printf("  threads: at most %ld up to %.0f s, at most %ld after it, limit %ld: %s\n", warmThreads,
                    base.seconds, maxThreads, warmThreads + threadSlack, threadsOk ? "ok" : "FAIL");
        std::printf("  module objects after the last release: %ld (sink references beyond the soak's own: %ld), "
                    "limit 0: %s\n",
                    objectsLeft, sinkRefs, objectsOk ? "ok" : "FAIL");
        bool ok = rssOk && handlesOk && threadsOk && objectsOk;
        std::printf("verdict: %s\n", ok ? "PASS" : "FAIL");
        std::fflush(stdout);
        return ok;
    }

private:
    double m_planned;
    std::vector<Sample> m_samples;
};

} // namespace soak
