// Test support for the schedule import: a settable clock, a recording sink that
// counts its references, a temporary import folder with files of chosen
// last-write times, and schedule line makers.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>
#ifdef _WIN32
#include <direct.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "KelAtmnContract.h"
#include "KelBstr.h"
#include "TarvoClock.h"

namespace tarvotest
{

inline ULONGLONG Ticks(const FILETIME& ft) { return ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime; }
inline FILETIME FromTicks(ULONGLONG t)
{
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)t;
    ft.dwHighDateTime = (DWORD)(t >> 32);
    return ft;
}
const ULONGLONG kSecond = 10000000ull;

inline SYSTEMTIME MakeTime(int y, int mo, int d, int h, int mi, int s)
{
    SYSTEMTIME st;
    std::memset(&st, 0, sizeof(st));
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    return st;
}
inline ULONGLONG TicksOf(const SYSTEMTIME& st)
{
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return Ticks(ft);
}
inline SYSTEMTIME TimeOf(ULONGLONG t)
{
    FILETIME ft = FromTicks(t);
    SYSTEMTIME st;
    FileTimeToSystemTime(&ft, &st);
    return st;
}
// File time ticks to a POSIX time (utime).
inline time_t PosixOf(ULONGLONG utcTicks) { return (time_t)((utcTicks - 116444736000000000ull) / kSecond); }

// A clock the test sets; read by the worker too, so it is locked.  Local time
// follows from UTC with the platform's conversion (the current bias), as the
// object's own conversions do.
class TestClock : public TarvoClock
{
public:
    TestClock() { SetUtcTicks(NowTicks()); }
    static ULONGLONG NowTicks()
    {
        SYSTEMTIME st;
        ::GetSystemTime(&st);
        st.wMilliseconds = 0;
        return TicksOf(st);
    }
    void SetUtcTicks(ULONGLONG t)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_utc = t;
    }
    void SetUtc(const SYSTEMTIME& st) { SetUtcTicks(TicksOf(st)); }
    void SetLocal(const SYSTEMTIME& local)
    {
        FILETIME lf = FromTicks(TicksOf(local)), uf;
        LocalFileTimeToFileTime(&lf, &uf);
        SetUtcTicks(Ticks(uf));
    }
    void AdvanceSeconds(long long s)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_utc += (ULONGLONG)(s * (long long)kSecond);
    }
    ULONGLONG UtcTicks() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_utc;
    }
    ULONGLONG LocalTicks() const
    {
        FILETIME uf = FromTicks(UtcTicks()), lf;
        FileTimeToLocalFileTime(&uf, &lf);
        return Ticks(lf);
    }
    void UtcNow(SYSTEMTIME* now) const override { *now = TimeOf(UtcTicks()); }
    void LocalNow(SYSTEMTIME* now) const override { *now = TimeOf(LocalTicks()); }

private:
    mutable std::mutex m_lock;
    ULONGLONG m_utc;
};

// One call the sink received.
struct SinkEvent
{
    enum Kind { EntryChange, PlaylistChange, Refresh, OnAir } kind;
    long value;           // change code, segment, or the refresh argument
    std::string id;       // the entry's identifier text; "" without an entry
    IKelAtmnEntry* entry; // lent pointer, only for identity checks
    unsigned long thread;
    int playlistCount;    // entries the observed playlist held during the call (-1 unknown)
};

// Provides IKelEventSink (what AdviseSink takes) and IKelAtmnEventSink (what the
// object asks it for); records every call and counts references.
class RecordingSink : public IKelEventSink, public IKelAtmnEventSink
{
public:
    explicit RecordingSink(bool provideAtmnSink = true) : m_ref(1), m_provide(provideAtmnSink) {}
    virtual ~RecordingSink() {}

    // IUnknown (one count for both interfaces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelEventSink))
            *ppv = static_cast<IKelEventSink*>(this);
        else if (m_provide && IsEqualIID(iid, IID_IKelAtmnEventSink))
            *ppv = static_cast<IKelAtmnEventSink*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&m_ref); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = InterlockedDecrement(&m_ref);
        m_lastRelease = n;
        return (ULONG)n;  // the test owns the object (stack or member): never deleted here
    }
    LONG Refs() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_ref), 0, 0); }
    LONG LastRelease() const { return m_lastRelease; }

    // IKelEventSink: never called by the module
    HRESULT STDMETHODCALLTYPE Fire_Connect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Disconnect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Error(LONG) override { return S_OK; }

    // IKelAtmnEventSink
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        Record(SinkEvent::EntryChange, change, e);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG change) override
    {
        Record(SinkEvent::PlaylistChange, change, nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist* p, LONG reserved) override
    {
        Record(SinkEvent::Refresh, reserved, nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        Record(SinkEvent::OnAir, segment, e);
        return S_OK;
    }

    // Called during each notification to note the observed playlist's size.
    std::function<int()> countProbe;

    std::vector<SinkEvent> Events() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_events;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_events.clear();
    }
    size_t Count(SinkEvent::Kind kind, long value) const
    {
        size_t n = 0;
        for (const SinkEvent& e : Events())
            if (e.kind == kind && e.value == value)
                ++n;
        return n;
    }
    // Ids of the EntryChange events with this change code, in order.
    std::vector<std::string> Ids(long change) const
    {
        std::vector<std::string> out;
        for (const SinkEvent& e : Events())
            if (e.kind == SinkEvent::EntryChange && e.value == change)
                out.push_back(e.id);
        return out;
    }
    // Waits (generous bound) until pred holds over the events.
    bool WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& pred, int seconds = 60)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::seconds(seconds), [&] { return pred(m_events); });
    }

private:
    void Record(SinkEvent::Kind kind, long value, IKelAtmnEntry* e)
    {
        SinkEvent ev{kind, value, std::string(), e, (unsigned long)GetCurrentThreadId(), -1};
        if (e)
        {
            BSTR b = nullptr;
            if (e->GetId(&b) >= 0 && b)
            {
                ev.id = KelAnsiFromBstr(b);
                SysFreeString(b);
            }
        }
        if (countProbe)
            ev.playlistCount = countProbe();
        std::lock_guard<std::mutex> l(m_lock);
        m_events.push_back(ev);
        m_changed.notify_all();
    }

    volatile LONG m_ref;
    volatile LONG m_lastRelease = -1;
    bool m_provide;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SinkEvent> m_events;
};

// A host whose sink holds the last reference and lets it go inside the first
// notice it gets once armed of the kind dropOn: 0 (the default) an on-air notice,
// otherwise the change code of an entry's or the playlist's change notice.
class DroppingSink : public RecordingSink
{
public:
    IKelAtmn* volatile held = nullptr;
    volatile LONG armed = 0;
    volatile LONG dropOn = 0;
    volatile LONG releasedTo = -1;
    volatile LONG releaseThread = 0;
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        HRESULT hr = RecordingSink::Fire_EntryOnAir(p, e, segment);
        Drop(0);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        HRESULT hr = RecordingSink::Fire_EntryChange(p, e, change);
        Drop(change);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG change) override
    {
        HRESULT hr = RecordingSink::Fire_PlaylistChange(p, change);
        Drop(change);
        return hr;
    }

private:
    void Drop(LONG kind)
    {
        if (!InterlockedCompareExchange(&armed, 0, 0) || kind != InterlockedCompareExchange(&dropOn, 0, 0))
            return;
        IKelAtmn* last = (IKelAtmn*)InterlockedExchangePointer((PVOID volatile*)&held, nullptr);
        if (last)
        {
            LONG n = (LONG)last->Release();
            InterlockedExchange(&releaseThread, (LONG)GetCurrentThreadId());
            InterlockedExchange(&releasedTo, n);
        }
    }
};

// A host that answers one notice of the change code `on` (the first, or the one
// after `skip` others) by calling Disconnect, or Connect with params, on the object
// from inside it, on the thread that sends it.
class ReenteringSink : public RecordingSink
{
public:
    IKelAtmn* atmn = nullptr;   // lent; set while the nested call is wanted
    LONG on = PlaylistClosed;
    int skip = 0;               // notices of that code passed over first
    BSTR params = nullptr;      // null: Disconnect
    bool tried = false;
    HRESULT result = 1;
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        HRESULT hr = RecordingSink::Fire_EntryChange(p, e, change);
        Reenter(change);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG change) override
    {
        HRESULT hr = RecordingSink::Fire_PlaylistChange(p, change);
        Reenter(change);
        return hr;
    }

private:
    void Reenter(LONG change)
    {
        if (!atmn || change != on || tried)
            return;
        if (skip > 0)
        {
            --skip;
            return;
        }
        tried = true;
        result = params ? atmn->Connect(params) : atmn->Disconnect();
    }
};

// A temporary import folder; files written into it get chosen last-write times.
class ImportFolder
{
public:
    ImportFolder()
    {
        static int serial = 0;
        char name[64];
#ifdef _WIN32
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        std::snprintf(name, sizeof(name), "tarvo%u_%d", (unsigned)_getpid(), ++serial);
        m_path = std::string(base) + name;
        _mkdir(m_path.c_str());
#else
        std::snprintf(name, sizeof(name), "/tmp/tarvo%u_%d_XXXXXX", (unsigned)getpid(), ++serial);
        char* made = mkdtemp(name);
        m_path = made ? made : name;
#endif
    }
    ~ImportFolder()
    {
        for (const std::string& f : m_files)
            std::remove(f.c_str());
#ifdef _WIN32
        _rmdir(m_path.c_str());
#else
        rmdir(m_path.c_str());
#endif
    }
    const std::string& Path() const { return m_path; }
    std::string FilePath(const std::string& name) const
    {
#ifdef _WIN32
        return m_path + "\\" + name;
#else
        return m_path + "/" + name;
#endif
    }
    // Writes the file and sets its last-write time (UTC file time ticks).
    void Write(const std::string& name, const std::string& content, ULONGLONG utcTicks)
    {
        std::string p = FilePath(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        SetTime(name, utcTicks);
        m_files.push_back(p);
    }
    void SetTime(const std::string& name, ULONGLONG utcTicks)
    {
        struct utimbuf t;
        t.actime = t.modtime = PosixOf(utcTicks);
        ASSERT_EQ(utime(FilePath(name).c_str(), &t), 0);
    }
    void Remove(const std::string& name) { std::remove(FilePath(name).c_str()); }

private:
    std::string m_path;
    std::vector<std::string> m_files;
};

inline std::string Hms(ULONGLONG localTicks)
{
    SYSTEMTIME st = TimeOf(localTicks);
    char b[32];
    std::snprintf(b, sizeof(b), "%02d:%02d:%02d", st.wHour, st.wMinute, st.wSecond);
    return b;
}

// One schedule line: id, type, on-air time (local), segment, duration mm:ss, title.
inline std::string Line(int id, const char* type, const std::string& hms, const char* seg, const char* dur,
                        const char* title)
{
    return std::to_string(id) + " " + type + " " + hms + " " + seg + " " + dur + " " + title + "\n";
}

// count lines, the k-th on air at startLocal + k*stepSeconds for durSeconds (< 100 min).
inline std::string Schedule(int firstId, int count, ULONGLONG startLocalTicks, int stepSeconds, int durSeconds)
{
    std::string s;
    char dur[32];
    std::snprintf(dur, sizeof(dur), "%02d:%02d", durSeconds / 60, durSeconds % 60);
    for (int k = 0; k < count; ++k)
        s += Line(firstId + k, "P", Hms(startLocalTicks + (ULONGLONG)k * stepSeconds * kSecond), "SEG01", dur,
                  "Item");
    return s;
}

inline BSTR ParamsXml(const std::string& folder)
{
    std::string xml = "<Tarvo><Params><Param name=\"importPath\" value=\"" + folder + "\"/></Params></Tarvo>";
    return KelBstrFromAnsi(xml.c_str());
}

}  // namespace tarvotest
