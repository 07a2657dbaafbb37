// LouthTestSupport.h : byte-record builders, a fake vendor library, a recording sink
// and a counting seam for the worker's wait, for the Louth tests.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KelAtmnContract.h"
#include "LouthApi.h"
#include "PollWait.h"

namespace louthtest {

inline unsigned char Bcd(int v) { return (unsigned char)(((v / 10) << 4) | (v % 10)); }

inline void Put16(std::vector<unsigned char>& b, size_t at, unsigned v)
{
    b[at] = (unsigned char)(v & 0xFF);
    b[at + 1] = (unsigned char)((v >> 8) & 0xFF);
}

// One event as the tests describe it.
struct Event
{
    std::string id = "A1";
    std::string title = "NEWS";
    int hour = 10, minute = 0, second = 0, frame = 0;            // on air
    int dHour = 0, dMinute = 30, dSecond = 0, dFrame = 0;        // duration
    int segment = -1;                                            // -1: 0xFF
    unsigned status = 0;
    unsigned char type = 0;
};

// A plain 104-byte record.
inline std::vector<unsigned char> PlainRecord(const Event& e)
{
    std::vector<unsigned char> r(104, 0);
    r[0] = e.type;
    r[12] = Bcd(e.frame);
    r[13] = Bcd(e.second);
    r[14] = Bcd(e.minute);
    r[15] = Bcd(e.hour);
    std::memset(&r[16], ' ', 8);
    std::memcpy(&r[16], e.id.data(), std::min<size_t>(8, e.id.size()));
    std::memset(&r[24], ' ', 16);
    std::memcpy(&r[24], e.title.data(), std::min<size_t>(16, e.title.size()));
    r[44] = Bcd(e.dFrame);
    r[45] = Bcd(e.dSecond);
    r[46] = Bcd(e.dMinute);
    r[47] = Bcd(e.dHour);
    r[50] = e.segment < 0 ? 0xFF : Bcd(e.segment);
    Put16(r, 62, e.status);
    return r;
}

// An extended record: marker, kind, plain record, then the given blocks (for kinds
// 0200/0280 pass three blocks; the word between the second and third is written 0).
inline std::vector<unsigned char> ExtendedRecord(const Event& e, unsigned kind,
                                                 const std::vector<std::string>& blocks)
{
    std::vector<unsigned char> r(3, 0);
    r[0] = 1;
    Put16(r, 1, kind);
    std::vector<unsigned char> plain = PlainRecord(e);
    r.insert(r.end(), plain.begin(), plain.end());
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        if (i == 2 && (kind == 0x0200 || kind == 0x0280))
            r.insert(r.end(), {0, 0});
        size_t at = r.size();
        r.resize(at + 2);
        Put16(r, at, (unsigned)blocks[i].size());
        r.insert(r.end(), blocks[i].begin(), blocks[i].end());
    }
    return r;
}

// An event buffer of 4584 bytes (or exactly the records' size when fit is false).
inline std::vector<unsigned char> EventBuffer(const std::vector<std::vector<unsigned char>>& records,
                                              int count = -1000)
{
    std::vector<unsigned char> b(8, 0);
    for (const auto& r : records)
        b.insert(b.end(), r.begin(), r.end());
    Put16(b, 6, (unsigned)(int16_t)(count == -1000 ? (int)records.size() : count));
    if (b.size() < 4584)
        b.resize(4584, 0);
    return b;
}

inline std::vector<unsigned char> EventBufferOf(const std::vector<Event>& events)
{
    std::vector<std::vector<unsigned char>> records;
    for (const Event& e : events)
        records.push_back(PlainRecord(e));
    return EventBuffer(records);
}

// The vendor library as the tests want it: status records and event buffers they set.
class FakeLouthApi : public LouthApi
{
public:
    FakeLouthApi()
    {
        std::memset(system, 0, sizeof system);
        std::memset(lists, 0, sizeof lists);
        SetDate(37572);   // 14 November 2002
        SetClock(12, 0, 0, 0);
    }

    void SetDate(unsigned days) { system[12] = days & 0xFF; system[13] = (days >> 8) & 0xFF; }
    void SetClock(int h, int m, int s, int f) { system[5] = h; system[4] = m; system[3] = s; system[2] = f; }
    void SetPresent(int list, bool present = true) { lists[list - 1][0] = present ? 3 : 0; }
    // Moves the list's first change byte: the next poll reads it.
    void Touch(int list) { ++lists[list - 1][1]; }
    void SetReply(int list, const std::vector<unsigned char>& buffer, int32_t length = -1)
    {
        std::lock_guard<std::mutex> l(lock);
        replies[list] = buffer;
        replyLength[list] = length < 0 ? (int32_t)buffer.size() : length;
    }

    unsigned char Connect(const char* server, const char* client, char*) override
    {
        connects++;
        lastServer = server ? server : "";
        lastClient = client ? client : "";
        return connectHandle;
    }
    int32_t SendRequest(int32_t, unsigned char* request, int32_t size) override
    {
        std::lock_guard<std::mutex> l(lock);
        sends++;
        lastRequest.assign(request, request + 8);
        lastRequestSize = size;
        requestedList = request[2] | (request[3] << 8);
        return sendResult;
    }
    int32_t ReceiveReply(int32_t, unsigned char* reply, int32_t* length) override
    {
        std::lock_guard<std::mutex> l(lock);
        receives++;
        if (receiveResult < 0)
        {
            *length = 0;
            return receiveResult;
        }
        auto it = replies.find(requestedList);
        if (it == replies.end())
        {
            *length = 0;
            return -6;
        }
        int32_t n = std::min<int32_t>(*length, replyLength[requestedList]);
        std::memcpy(reply, it->second.data(), std::min<size_t>((size_t)n, it->second.size()));
        *length = n;
        return 0;
    }
    int32_t Close(int32_t handle) override
    {
        closes++;
        lastClosed = handle;
        return 0;
    }
    int32_t ReadStatus(int32_t, int32_t selector, unsigned char* destination) override
    {
        std::lock_guard<std::mutex> l(lock);
        if (selector == -1)
            std::memcpy(destination, system, sizeof system);
        else
            std::memcpy(destination, lists, sizeof lists);
        return 0;
    }
    unsigned char StatusResult(int32_t) override
    {
        statusCalls++;
        return statusResult;
    }

    std::mutex lock;
    unsigned char system[132];
    unsigned char lists[16][51];
    std::map<int, std::vector<unsigned char>> replies;
    std::map<int, int32_t> replyLength;
    unsigned char connectHandle = 7;
    std::atomic<unsigned char> statusResult{1};
    std::atomic<int32_t> receiveResult{0};
    std::atomic<int32_t> sendResult{0};
    std::atomic<int> connects{0}, sends{0}, receives{0}, closes{0}, statusCalls{0};
    int32_t lastClosed = -1;
    int requestedList = 0;
    int32_t lastRequestSize = 0;
    std::vector<unsigned char> lastRequest;
    std::string lastServer, lastClient;
};

// One call the module made on the sink.
struct SinkCall
{
    enum Kind { EntryChange, PlaylistChange, PlaylistRefresh, EntryOnAir } kind;
    long playlistId;
    std::string entryId;
    std::string title;
    long code;           // change code, segment or the refresh's second argument
    __TR_Status status;
    IKelAtmnEntry* entry;   // identity only; not referenced after the call
    DWORD thread;
};

// A host sink that records every call with its thread and counts its references.
class RecordingSink : public IKelEventSink, public IKelAtmnEventSink
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IKelEventSink))
            *ppv = static_cast<IKelEventSink*>(this);
        else if (IsEqualIID(iid, IID_IKelAtmnEventSink))
            *ppv = static_cast<IKelAtmnEventSink*>(this);
        else
        {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++refs; }
    // Never deletes: the test owns the object and checks that the count returns to 1.
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--refs; }

    HRESULT STDMETHODCALLTYPE Fire_Connect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Disconnect() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Fire_Error(LONG) override { return S_OK; }

    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        Record(SinkCall::EntryChange, p, e, change);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG change) override
    {
        Record(SinkCall::PlaylistChange, p, nullptr, change);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_PlaylistRefresh(IKelAtmnPlaylist* p, LONG reserved) override
    {
        Record(SinkCall::PlaylistRefresh, p, nullptr, reserved);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        Record(SinkCall::EntryOnAir, p, e, segment);
        return S_OK;
    }

    std::vector<SinkCall> Calls()
    {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
    size_t Count(SinkCall::Kind kind, long code = -1000)
    {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (const SinkCall& c : calls)
            if (c.kind == kind && (code == -1000 || c.code == code))
                ++n;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(lock);
        calls.clear();
    }
    // Waits (bounded) until pred holds over the calls so far.
    template <class Pred>
    bool WaitFor(Pred pred, int timeoutMs = 10000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 5)
        {
            {
                std::lock_guard<std::mutex> l(lock);
                if (pred(calls))
                    return true;
            }
            Sleep(5);
        }
        std::lock_guard<std::mutex> l(lock);
        return pred(calls);
    }

    std::atomic<long> refs{1};

private:
    void Record(SinkCall::Kind kind, IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG code);

    std::mutex lock;
    std::vector<SinkCall> calls;
};

// A host whose sink, once given the object's last reference (held) and armed, lets it
// go inside the next notice with the change code dropOn (EntryAdded unless set; a
// playlist's PlaylistClosed too), on the thread that sent it.
class DroppingSink : public RecordingSink
{
public:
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
    std::atomic<IKelAtmn*> held{nullptr};
    std::atomic<bool> armed{false}, returned{false};
    std::atomic<long> dropOn{EntryAdded};
    std::atomic<long> releasedTo{-1};
    std::atomic<DWORD> releaseThread{0};

private:
    void Drop(LONG change)
    {
        if (!armed || change != dropOn)
            return;
        if (IKelAtmn* last = held.exchange(nullptr))
        {
            releasedTo = (long)last->Release();
            releaseThread = GetCurrentThreadId();
            returned = true;
        }
    }
};

// A host that answers a PlaylistClosed notice by calling Disconnect, or Connect with
// params, on the object (once), as a host that reconnects when a list goes away.
class ReenteringSink : public RecordingSink
{
public:
    HRESULT STDMETHODCALLTYPE Fire_PlaylistChange(IKelAtmnPlaylist* p, LONG change) override
    {
        HRESULT hr = RecordingSink::Fire_PlaylistChange(p, change);
        if (atmn && change == PlaylistClosed && !tried.exchange(true))
            result = connect ? atmn->Connect(params) : atmn->Disconnect();
        return hr;
    }
    IKelAtmn* atmn = nullptr;   // lent; set while the nested call is wanted
    bool connect = false;
    BSTR params = nullptr;
    std::atomic<bool> tried{false};
    std::atomic<HRESULT> result{1};
};

std::string Narrow(BSTR b);

inline void RecordingSink::Record(SinkCall::Kind kind, IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG code)
{
    SinkCall c{kind, p ? (long)p->GetId() : 0, "", "", code, Unknown, e, GetCurrentThreadId()};
    if (e)
    {
        BSTR b = nullptr;
        e->GetId(&b);
        c.entryId = Narrow(b);
        SysFreeString(b);
        b = nullptr;
        e->GetTitle(&b);
        c.title = Narrow(b);
        SysFreeString(b);
        e->GetStatus(&c.status);
    }
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(c);
}

inline std::string Narrow(BSTR b)
{
    std::string s;
    if (b)
        for (UINT i = 0; i < SysStringLen(b); ++i)
            s += (char)b[i];
    return s;
}

// A parameter text asking for the given lists.
inline std::string Params(const std::string& server, const std::string& client, const std::vector<int>& lists)
{
    std::string x = "<Louth><Params><Param name=\"server\" value=\"" + server +
                    "\"/><Param name=\"client\" value=\"" + client + "\"/></Params><Playlists>";
    for (int n : lists)
        x += "<Playlist name=\"Play List" + std::to_string(n) + "\" active=\"true\"/>";
    return x + "</Playlists></Louth>";
}

inline BSTR Bstr(const std::string& s)
{
    std::wstring w(s.begin(), s.end());
    return SysAllocString(w.c_str());
}

// The system's calls for the worker's wait, with any of them refused on demand, and a
// count of what was made and given back.  Read the counts once the wait's user is done,
// or through the atomics while it runs.
class CountingWaitApi : public PollWaitApi
{
public:
    bool refuseTimer = false;    // CreateWaitableTimerExW refuses the flag
    bool refuseSet = false;      // the timer is made, but setting it fails
    bool refusePeriod = false;   // timeBeginPeriod answers TIMERR_NOCANDO
    int failWaitAt = 0;          // that wait (from 1) fails; 0: none

    // waits counts the waits begun, Waits() those that returned.
    std::atomic<int> timersMade{0}, timersClosed{0}, sets{0}, waits{0}, begins{0}, raised{0}, ends{0};
    std::atomic<LONG> lastPeriodMs{-1};   // of the last setting; -1: never set

    // One wait asked for: how many handles, its time-out, when it returned (steady
    // clock, microseconds).
    struct Asked
    {
        DWORD count;
        DWORD timeoutMs;
        std::int64_t returnedUs;
    };
    std::vector<Asked> Waits() const
    {
        std::lock_guard<std::mutex> l(lock);
        return asked;
    }

    HANDLE CreateHighResolutionTimer() override
    {
        if (refuseTimer)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        HANDLE t = system.CreateHighResolutionTimer();
        timersMade += t != nullptr;
        return t;
    }
    BOOL SetTimer(HANDLE timer, std::int64_t dueUs, LONG periodMs) override
    {
        ++sets;
        lastPeriodMs = periodMs;
        if (refuseSet)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return system.SetTimer(timer, dueUs, periodMs);
    }
    BOOL CloseTimer(HANDLE timer) override
    {
        ++timersClosed;
        return system.CloseTimer(timer);
    }
    DWORD WaitForAny(DWORD count, const HANDLE* handles, DWORD timeoutMs) override
    {
        const int n = ++waits;
        const DWORD r = n == failWaitAt ? WAIT_FAILED : system.WaitForAny(count, handles, timeoutMs);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::lock_guard<std::mutex> l(lock);
        asked.push_back({count, timeoutMs, now});
        return r;
    }
    UINT BeginPeriod(UINT periodMs) override
    {
        ++begins;
        if (refusePeriod || periodMs != 1)
            return TIMERR_NOCANDO;
        const UINT r = system.BeginPeriod(periodMs);
        raised += r == TIMERR_NOERROR;
        return r;
    }
    UINT EndPeriod(UINT periodMs) override
    {
        ++ends;
        return periodMs == 1 ? system.EndPeriod(periodMs) : UINT(TIMERR_NOCANDO);
    }

private:
    PollWaitApi& system = PollWaitDefaultApi();
    mutable std::mutex lock;
    std::vector<Asked> asked;
};

} // namespace louthtest
