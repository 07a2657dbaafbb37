// The Tarvo object end to end through its interfaces, with its worker running
// (shortened wait) against a settable clock: notifications and their threads,
// Disconnect in every state, second registrations, and the last release while
// connected.  Run with TZ=Etc/GMT-1 (one hour east of UTC).
#include <string>
#include <vector>

#include "KelComFrame.h"
#include "KelModuleLock.h"
#include "Tarvo.h"
#include "TarvoTestSupport.h"

using namespace tarvotest;

namespace
{
class TarvoObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock.SetLocal(MakeTime(2026, 1, 15, 12, 0, 0));
        baseline = KelModuleLockCount();
        obj = new KelComObject<Tarvo>();
        obj->AddRef();
        obj->SetClock(&clock);
        obj->SetWaitInterval(1);
        atmn = static_cast<IKelAtmn*>(obj);
        source = static_cast<IKelEventSource*>(obj);
        testThread = GetCurrentThreadId();
    }
    void TearDown() override
    {
        if (obj)
        {
            EXPECT_EQ(obj->Release(), 0u);
        }
        EXPECT_EQ(sink.Refs(), 1);
    }
    ULONGLONG LocalAt(long long seconds) const { return clock.LocalTicks() + (ULONGLONG)(seconds * (long long)kSecond); }
    void WriteDay(const std::string& content, long long ageSeconds = 0)
    {
        folder.Write("day.txt", content, clock.UtcTicks() - (ULONGLONG)(ageSeconds * (long long)kSecond));
    }
    HRESULT Connect()
    {
        BSTR b = ParamsXml(folder.Path());
        HRESULT hr = atmn->Connect(b);
        SysFreeString(b);
        return hr;
    }
    static bool Has(const std::vector<SinkEvent>& ev, SinkEvent::Kind kind, long value, const std::string& id = "")
    {
        for (const SinkEvent& e : ev)
            if (e.kind == kind && e.value == value && (id.empty() || e.id == id))
                return true;
        return false;
    }
    TestClock clock;
    ImportFolder folder;
    RecordingSink sink;
    KelComObject<Tarvo>* obj = nullptr;
    IKelAtmn* atmn = nullptr;
    IKelEventSource* source = nullptr;
    unsigned long testThread = 0;
    LONG baseline = 0;   // module locks before the fixture's object
};
}

TEST(TarvoCreate, InterfacesAnsweredAndRefused)
{
    IUnknown* unk = nullptr;
    ASSERT_EQ(KelComObject<Tarvo>::Create(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    void* p = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_ITarvo, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(unk));  // IUnknown is the ITarvo identity
    static_cast<IUnknown*>(p)->Release();
    IKelAtmn* atmn = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_IKelAtmn, reinterpret_cast<void**>(&atmn)), S_OK);
    IUnknown* back = nullptr;
    ASSERT_EQ(atmn->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, unk);
    back->Release();
    IKelEventSource* src = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&src)), S_OK);
    src->Release();
    const IID* refused[] = {&IID_IDispatch, &IID_IKelAtmnPlaylist, &IID_ILouth, &IID_KelAtmnObject,
                            &IID_IKelLouthReadings};
    for (const IID* iid : refused)
    {
        p = reinterpret_cast<void*>(1);
        EXPECT_EQ(unk->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    atmn->Release();
    EXPECT_EQ(unk->Release(), 0u);
}

TEST_F(TarvoObject, GettersBeforeConnect)
{
    EXPECT_EQ(atmn->IsConnected(), KEL_S_OK);
    IKelEnumAtmnPlaylist* en = reinterpret_cast<IKelEnumAtmnPlaylist*>(0x1234);
    EXPECT_EQ(atmn->GetPlaylist(&en), KEL_E_NOTIMPL);
    EXPECT_EQ(en, reinterpret_cast<IKelEnumAtmnPlaylist*>(0x1234));
    // 23:30 local, one hour east of UTC: 22:30 UTC the same day, frame 0.
    clock.SetLocal(MakeTime(2026, 1, 15, 23, 30, 0));
    __TR_Date d = {0, 0, 0};
    __TR_TimeCode t = {-1, -1, -1, -1};
    EXPECT_EQ(atmn->GetSystemTime(&d, &t), KEL_S_OK);
    EXPECT_EQ(d.m_nYear, 2026);
    EXPECT_EQ(d.m_nMonth, 1);
    EXPECT_EQ(d.m_nDay, 15);
    EXPECT_EQ(t.m_lHour, 22);
    EXPECT_EQ(t.m_lMinute, 30);
    EXPECT_EQ(t.m_lSecond, 0);
    EXPECT_EQ(t.m_lFrame, 0);
    EXPECT_EQ(atmn->GetSystemTime(nullptr, &t), E_POINTER);
}

TEST_F(TarvoObject, AdviseSinkRefusals)
{
    // Before Connect there is no playlist to take the sink.
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), E_UNEXPECTED);
    EXPECT_EQ(source->AdviseSink(nullptr), E_POINTER);
    WriteDay(Schedule(1, 3, LocalAt(60), 60, 30));
    ASSERT_EQ(Connect(), KEL_S_OK);
    // A sink without IKelAtmnEventSink: its QueryInterface result, nothing loaded, no worker.
    RecordingSink plain(false);
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&plain)), E_NOINTERFACE);
    EXPECT_FALSE(obj->WorkerStarted());
    EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
    EXPECT_EQ(plain.Refs(), 1);
    EXPECT_TRUE(plain.Events().empty());
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
}

TEST_F(TarvoObject, LiveCycleFromAdviseToDisconnect)
{
    // 1 on air at +60 s for 2 minutes (primary, segment 5); 2 and 3 later.
    WriteDay(Line(1, "P", Hms(LocalAt(60)), "SEG05", "02:00", "Live") +
             Line(2, "C", Hms(LocalAt(600)), "-", "00:30", "Spot") +
             Line(3, "P", Hms(LocalAt(900)), "SEG01", "10:00", "Film"));
    ASSERT_EQ(Connect(), KEL_S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    // The first chunk is reported on this thread before AdviseSink returns.
    auto ev = sink.Events();
    ASSERT_EQ(ev.size(), 3u);
    for (const SinkEvent& e : ev)
    {
        EXPECT_EQ(e.value, EntryAdded);
        EXPECT_EQ(e.thread, testThread);
    }
    EXPECT_TRUE(obj->WorkerStarted());
    EXPECT_EQ(source->Unadvise(nullptr), KEL_S_OK);  // the playlist keeps its sink

    clock.AdvanceSeconds(60);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) { return Has(v, SinkEvent::OnAir, 5, "1"); }));
    clock.AdvanceSeconds(120);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) {
        size_t changed = 0;
        for (const SinkEvent& e : v)
            if (e.kind == SinkEvent::EntryChange && e.value == EntryChanged && e.id == "1")
                ++changed;
        return changed == 2;  // Running, then Done
    }));
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) { return Has(v, SinkEvent::Refresh, 0); }));
    ev = sink.Events();
    for (size_t i = 3; i < ev.size(); ++i)
        EXPECT_NE(ev[i].thread, testThread);  // the worker's notices
    // The on-air notice precedes the change it belongs to.
    size_t onAir = 0, firstChange = 0;
    for (size_t i = 0; i < ev.size(); ++i)
    {
        if (ev[i].kind == SinkEvent::OnAir && !onAir)
            onAir = i;
        if (ev[i].kind == SinkEvent::EntryChange && ev[i].value == EntryChanged && !firstChange)
            firstChange = i;
    }
    EXPECT_LT(onAir, firstChange);

    sink.Clear();
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    ev = sink.Events();
    ASSERT_EQ(ev.size(), 4u);
    const char* ids[] = {"1", "2", "3"};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ev[i].kind, SinkEvent::EntryChange);
        EXPECT_EQ(ev[i].value, EntryRemoved);
        EXPECT_EQ(ev[i].id, ids[i]);
        EXPECT_EQ(ev[i].thread, testThread);
    }
    EXPECT_EQ(ev[3].kind, SinkEvent::PlaylistChange);
    EXPECT_EQ(ev[3].value, PlaylistClosed);
    EXPECT_EQ(sink.Refs(), 1);
    EXPECT_EQ(sink.LastRelease(), 1);
    // A second Disconnect changes nothing.
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(sink.Events().size(), 4u);
}

TEST_F(TarvoObject, DisconnectWithoutWorkerOrWithoutConnect)
{
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);  // never connected
    WriteDay(Schedule(1, 3, LocalAt(60), 60, 30));
    ASSERT_EQ(Connect(), KEL_S_OK);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);  // connected, no sink, no worker: no wait
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(obj->Playlist(), nullptr);
}

TEST_F(TarvoObject, SecondAdviseSinkIsRefusedUntilDisconnect)
{
    WriteDay(Schedule(1, 3, LocalAt(3600), 60, 30));
    ASSERT_EQ(Connect(), KEL_S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    RecordingSink second;
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&second)), (HRESULT)0x80040201L);
    EXPECT_EQ(second.Refs(), 1);
    EXPECT_TRUE(second.Events().empty());
    EXPECT_EQ(obj->Playlist()->EntryCount(), 3);  // nothing loaded twice
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(sink.Count(SinkEvent::EntryChange, EntryRemoved), 3u);
    EXPECT_TRUE(second.Events().empty());
    // After a new Connect the other sink may register.
    ASSERT_EQ(Connect(), KEL_S_OK);
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&second)), KEL_S_OK);
    EXPECT_EQ(second.Count(SinkEvent::EntryChange, EntryAdded), 3u);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(second.Refs(), 1);
}

TEST_F(TarvoObject, SecondConnectClosesTheFirstConnection)
{
    WriteDay(Schedule(1, 3, LocalAt(3600), 60, 30));
    ASSERT_EQ(Connect(), KEL_S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    ASSERT_EQ(Connect(), KEL_S_OK);
    EXPECT_EQ(sink.Count(SinkEvent::EntryChange, EntryRemoved), 3u);
    EXPECT_EQ(sink.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(sink.Refs(), 1);
    EXPECT_FALSE(obj->WorkerStarted());
    ASSERT_NE(obj->Playlist(), nullptr);
    EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
    // The new connection works like the first one: a new worker, a new first chunk.
    sink.Clear();
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    EXPECT_EQ(sink.Count(SinkEvent::EntryChange, EntryAdded), 3u);
    EXPECT_TRUE(obj->WorkerStarted());
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
}

// The host lets go of a connected object whose worker is running.
TEST_F(TarvoObject, LastReleaseWhileConnectedStopsTheWorker)
{
    WriteDay(Schedule(1, 3, LocalAt(0), 60, 600));
    ASSERT_EQ(Connect(), KEL_S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) { return Has(v, SinkEvent::OnAir, 1); }));
    TarvoPlaylistEntry* kept = obj->Playlist()->EntryAt(0);
    kept->AddRef();  // the host keeps an entry beyond the object's life
    EXPECT_EQ(obj->Release(), 0u);
    obj = nullptr;
    EXPECT_EQ(sink.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(sink.Refs(), 1);
    EXPECT_EQ(kept->Status(), Running);
    EXPECT_EQ(kept->Release(), 0u);
}

// The worker's own file check, every 61 passes, picks up a rewritten file.
TEST_F(TarvoObject, WorkerReloadsARewrittenFile)
{
    WriteDay(Schedule(1, 2, LocalAt(3600), 60, 30), 600);
    ASSERT_EQ(Connect(), KEL_S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK);
    WriteDay(Schedule(21, 2, LocalAt(3600), 60, 30), 300);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) {
        return Has(v, SinkEvent::EntryChange, EntryRemoved, "2") && Has(v, SinkEvent::EntryChange, EntryAdded, "22");
    }));
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
}

namespace
{
// A host that calls Disconnect, or Connect again, from inside a notice on the worker thread.
class DisconnectingSink : public RecordingSink
{
public:
    IKelAtmn* atmn = nullptr;
    BSTR params = nullptr;  // null: Disconnect; otherwise Connect with these parameters
    volatile LONG result = 1;
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        InterlockedExchange(&result, params ? atmn->Connect(params) : atmn->Disconnect());
        return RecordingSink::Fire_EntryOnAir(p, e, segment);
    }
};
}

TEST_F(TarvoObject, DisconnectOrConnectFromTheWorkerThreadIsRefusedWithoutHanging)
{
    WriteDay(Schedule(1, 2, LocalAt(0), 60, 600));
    BSTR params = ParamsXml(folder.Path());
    for (BSTR call : {(BSTR) nullptr, params})
    {
        DisconnectingSink host;
        host.atmn = atmn;
        host.params = call;
        ASSERT_EQ(Connect(), KEL_S_OK);
        ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        ASSERT_TRUE(host.WaitFor([](const std::vector<SinkEvent>& v) { return Has(v, SinkEvent::OnAir, 1); }));
        EXPECT_EQ(InterlockedCompareExchange(&host.result, 0, 0), E_UNEXPECTED);
        // The connection is as it was: no entry removed, the worker still running.
        EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 0u);
        EXPECT_TRUE(obj->WorkerStarted());
        EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);  // from the host's thread it works
        EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 2u);
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
        EXPECT_EQ(host.Refs(), 1);
    }
    SysFreeString(params);
}

// The Release returns at once; the worker, once the notice has returned, removes
// the entries, closes the playlist and frees the object, and the module stays
// locked until its thread has ended.
TEST_F(TarvoObject, LastReleaseInsideAWorkerNotification)
{
    WriteDay(Schedule(1, 2, LocalAt(60), 60, 600));
    ASSERT_EQ(Connect(), KEL_S_OK);
    DroppingSink host;
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
    host.held = atmn;   // the sink's reference becomes the only one
    obj = nullptr;
    InterlockedExchange(&host.armed, 1);
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(host.WaitFor([&](const std::vector<SinkEvent>&) {
        return InterlockedCompareExchange(&host.releasedTo, 0, 0) != -1;
    }, 10)) << "the last Release inside a notification did not return";
    EXPECT_EQ(InterlockedCompareExchange(&host.releasedTo, 0, 0), 0);
    ASSERT_TRUE(host.WaitFor([](const std::vector<SinkEvent>& v) {
        return Has(v, SinkEvent::PlaylistChange, PlaylistClosed);
    }, 10));
    auto ev = host.Events();
    EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 2u);
    for (const SinkEvent& e : ev)
    {
        if (e.kind == SinkEvent::PlaylistChange || (e.kind == SinkEvent::EntryChange && e.value == EntryRemoved))
        {
            EXPECT_EQ(e.thread, (unsigned long)InterlockedCompareExchange(&host.releaseThread, 0, 0));
        }
    }
    bool idle = false;
    for (int i = 0; i < 2000 && !idle; ++i)
    {
        idle = KelModuleLockCount() == baseline;
        if (!idle)
            Sleep(5);
    }
    EXPECT_TRUE(idle);
    EXPECT_EQ(host.Refs(), 1);
}

// A host that answers a notice of a teardown on its own thread (Disconnect, or the
// first half of a second Connect) by calling Disconnect or Connect again: the outer
// call owns the teardown, the nested Disconnect finds nothing and the nested Connect
// is refused; afterwards the object connects, loads and lets go as usual.
TEST_F(TarvoObject, TeardownReenteredFromItsOwnNotices)
{
    WriteDay(Schedule(1, 3, LocalAt(3600), 60, 30));
    BSTR params = ParamsXml(folder.Path());
    struct Case { const char* what; bool outerConnect; LONG on; bool nestedConnect; HRESULT nested; };
    const Case cases[] = {
        {"Disconnect inside Disconnect's PlaylistClosed", false, PlaylistClosed, false, KEL_S_OK},
        {"Connect inside Disconnect's PlaylistClosed", false, PlaylistClosed, true, E_UNEXPECTED},
        {"Disconnect inside Disconnect's EntryRemoved", false, EntryRemoved, false, KEL_S_OK},
        {"Connect inside Disconnect's EntryRemoved", false, EntryRemoved, true, E_UNEXPECTED},
        {"Disconnect inside a second Connect's PlaylistClosed", true, PlaylistClosed, false, KEL_S_OK},
        {"Connect inside a second Connect's EntryRemoved", true, EntryRemoved, true, E_UNEXPECTED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReenteringSink host;
        ASSERT_EQ(Connect(), KEL_S_OK);
        ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        host.atmn = atmn;
        host.on = c.on;
        host.params = c.nestedConnect ? params : nullptr;
        EXPECT_EQ(c.outerConnect ? Connect() : atmn->Disconnect(), KEL_S_OK);
        host.atmn = nullptr;
        EXPECT_TRUE(host.tried);
        EXPECT_EQ(host.result, c.nested);
        EXPECT_EQ(host.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
        EXPECT_FALSE(obj->WorkerStarted());
        EXPECT_EQ(host.Refs(), 1);
        if (c.outerConnect)
        {
            ASSERT_NE(obj->Playlist(), nullptr);
            EXPECT_FALSE(obj->Playlist()->HasSink());
            EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
        }
        else
        {
            EXPECT_EQ(obj->Playlist(), nullptr);
        }

        // The object goes on as usual.
        host.Clear();
        ASSERT_EQ(Connect(), KEL_S_OK);
        ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        EXPECT_EQ(host.Ids(EntryAdded), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_TRUE(obj->WorkerStarted());
        EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
        EXPECT_EQ(host.Refs(), 1);
    }
    SysFreeString(params);
}

// A host that answers one of the EntryAdded notices AdviseSink sends on its thread
// while it loads the first chunk by calling Disconnect, or Connect again: the nested
// call is refused and the load goes on, so that when AdviseSink returns the host has
// been told of every entry of the chunk and the worker runs; a Disconnect then
// removes exactly those entries and closes the playlist.
TEST_F(TarvoObject, FirstChunkLoadReenteredFromItsNotices)
{
    WriteDay(Schedule(1, 3, LocalAt(3600), 60, 30));
    BSTR params = ParamsXml(folder.Path());
    const std::vector<std::string> chunk{"1", "2", "3"};
    struct Case { const char* what; int skip; bool nestedConnect; };
    const Case cases[] = {
        {"Disconnect inside the first EntryAdded", 0, false},
        {"Disconnect inside the last EntryAdded", 2, false},
        {"Connect inside the first EntryAdded", 0, true},
        {"Connect inside the last EntryAdded", 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReenteringSink host;
        ASSERT_EQ(Connect(), KEL_S_OK);
        host.atmn = atmn;
        host.on = EntryAdded;
        host.skip = c.skip;
        host.params = c.nestedConnect ? params : nullptr;
        EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        host.atmn = nullptr;
        EXPECT_TRUE(host.tried);
        EXPECT_EQ(host.result, E_UNEXPECTED);
        EXPECT_EQ(host.Ids(EntryAdded), chunk);
        EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 0u);
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 0u);
        for (const SinkEvent& e : host.Events())
        {
            EXPECT_EQ(e.thread, testThread);
        }
        EXPECT_TRUE(obj->WorkerStarted());
        // The registration took: a second one is still refused.
        RecordingSink second;
        EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&second)), (HRESULT)0x80040201L);
        EXPECT_EQ(second.Refs(), 1);

        EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
        EXPECT_EQ(host.Ids(EntryRemoved), chunk);
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
        EXPECT_FALSE(obj->WorkerStarted());
        EXPECT_EQ(host.Refs(), 1);

        // The object connects and registers anew as usual.
        host.Clear();
        ASSERT_EQ(Connect(), KEL_S_OK);
        ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        EXPECT_EQ(host.Ids(EntryAdded), chunk);
        EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
        EXPECT_EQ(host.Ids(EntryRemoved), chunk);
        EXPECT_EQ(host.Refs(), 1);
    }
    SysFreeString(params);
}

// The host's last reference let go inside a notice that a call on the host's thread
// sends (the first chunk's EntryAdded in AdviseSink, the teardown's EntryRemoved and
// PlaylistClosed): the call runs to its end on a living object, which goes, with the
// teardown a last Release does, once the call has returned.
TEST_F(TarvoObject, LastReleaseInsideANoticeOfTheHostsCall)
{
    WriteDay(Schedule(1, 3, LocalAt(3600), 60, 30));
    enum Call { Advise, Disconnect, SecondConnect };
    struct Case { const char* what; Call call; LONG on; };
    const Case cases[] = {
        {"AdviseSink's first EntryAdded", Advise, EntryAdded},
        {"Disconnect's first EntryRemoved", Disconnect, EntryRemoved},
        {"Disconnect's PlaylistClosed", Disconnect, PlaylistClosed},
        {"a second Connect's PlaylistClosed", SecondConnect, PlaylistClosed},
    };
    BSTR params = ParamsXml(folder.Path());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const LONG before = KelModuleLockCount();
        KelComObject<Tarvo>* o = new KelComObject<Tarvo>();
        o->AddRef();
        o->SetClock(&clock);
        o->SetWaitInterval(1);
        DroppingSink host;
        ASSERT_EQ(o->Connect(params), KEL_S_OK);
        if (c.call != Advise)
        {
            ASSERT_EQ(o->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
            host.Clear();
        }
        host.held = static_cast<IKelAtmn*>(o);   // the sink's reference becomes the only one
        host.dropOn = c.on;
        InterlockedExchange(&host.armed, 1);
        // o is only lent from here on: the call is made on the sink's reference.
        HRESULT hr = c.call == Advise       ? o->AdviseSink(static_cast<IKelEventSink*>(&host))
                     : c.call == Disconnect ? o->Disconnect()
                                            : o->Connect(params);
        o = nullptr;
        EXPECT_EQ(hr, KEL_S_OK);
        EXPECT_EQ(InterlockedCompareExchange(&host.releasedTo, 0, 0), 1);   // the call's own reference kept it
        EXPECT_EQ((unsigned long)InterlockedCompareExchange(&host.releaseThread, 0, 0), testThread);
        EXPECT_EQ(KelModuleLockCount(), before);   // gone, with all it held, once the call returned
        EXPECT_EQ(host.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
        EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
        for (const SinkEvent& e : host.Events())
        {
            if (e.kind == SinkEvent::EntryChange || e.kind == SinkEvent::PlaylistChange)
            {
                EXPECT_EQ(e.thread, testThread);
            }
        }
        EXPECT_EQ(host.Refs(), 1);
    }
    SysFreeString(params);
}
