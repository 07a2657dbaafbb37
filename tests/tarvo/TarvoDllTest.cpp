// The Tarvo class through the built DLL under Wine: LoadLibrary,
// DllGetClassObject, CreateInstance, then Connect / AdviseSink / Disconnect with
// the product's own clock and its one-second pacing.  Waits are bounded
// conditions on what the sink has seen, never fixed sleeps.
#include <windows.h>

#include <string>

#include "TarvoTestSupport.h"

using namespace tarvotest;

namespace
{
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadFn)();

class TarvoDll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        module = LoadLibraryA("KelAtmnStub.dll");
        ASSERT_NE(module, nullptr);
        getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnload, nullptr);
        ASSERT_EQ(getClassObject(CLSID_Tarvo, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    }
    void TearDown() override
    {
        if (factory)
            factory->Release();
        if (canUnload)
        {
            EXPECT_EQ(canUnload(), S_OK);  // no object of the module is left alive
        }
        if (module)
            FreeLibrary(module);
        CoUninitialize();
        EXPECT_EQ(sink.Refs(), 1);
    }
    IKelAtmn* Create()
    {
        IKelAtmn* atmn = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKelAtmn, reinterpret_cast<void**>(&atmn)), S_OK);
        return atmn;
    }
    // Today's schedule: 1 on air since a few seconds ago for five minutes, 2 and 3
    // a minute and two later.  Within five minutes of local midnight the later
    // lines would wrap to the small hours of today (already over), so the caller skips.
    bool WriteDay()
    {
        ULONGLONG nowUtc = TestClock::NowTicks();
        FILETIME uf = FromTicks(nowUtc), lf;
        FileTimeToLocalFileTime(&uf, &lf);
        SYSTEMTIME local = TimeOf(Ticks(lf));
        long long sinceMidnight = local.wHour * 3600 + local.wMinute * 60 + local.wSecond;
        if (sinceMidnight > 86400 - 300)
            return false;
        ULONGLONG start = Ticks(lf) - (ULONGLONG)((sinceMidnight < 5 ? sinceMidnight : 5) * (long long)kSecond);
        folder.Write("today.txt",
                     Line(1, "P", Hms(start), "SEG03", "05:00", "Live Now") +
                         Line(2, "C", Hms(start + 60 * kSecond), "-", "00:30", "Spot") +
                         Line(3, "P", Hms(start + 120 * kSecond), "SEG04", "10:00", "Later"),
                     nowUtc);
        return true;
    }
    HRESULT Connect(IKelAtmn* atmn)
    {
        BSTR b = ParamsXml(folder.Path());
        HRESULT hr = atmn->Connect(b);
        SysFreeString(b);
        return hr;
    }
    HRESULT Advise(IKelAtmn* atmn)
    {
        IKelEventSource* source = nullptr;
        EXPECT_EQ(atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)), S_OK);
        HRESULT hr = source->AdviseSink(static_cast<IKelEventSink*>(&sink));
        source->Release();
        return hr;
    }

    HMODULE module = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadFn canUnload = nullptr;
    IClassFactory* factory = nullptr;
    ImportFolder folder;
    RecordingSink sink;
};
}

TEST_F(TarvoDll, ConnectAdviseRunDisconnect)
{
    if (!WriteDay())
        GTEST_SKIP() << "too close to local midnight";
    IKelAtmn* atmn = Create();
    ASSERT_NE(atmn, nullptr);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(atmn->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(atmn->IsConnected(), KEL_S_OK);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    unsigned long me = GetCurrentThreadId();
    ASSERT_EQ(Advise(atmn), KEL_S_OK);
    EXPECT_EQ(sink.Ids(EntryAdded), (std::vector<std::string>{"1", "2", "3"}));
    for (const SinkEvent& e : sink.Events())
        EXPECT_EQ(e.thread, me);

    // The worker's first pass, about a second later, puts 1 on air.
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkEvent>& v) {
        for (const SinkEvent& e : v)
            if (e.kind == SinkEvent::OnAir && e.value == 3 && e.id == "1")
                return true;
        return false;
    }));

    __TR_Date d;
    __TR_TimeCode t;
    SYSTEMTIME before;
    ::GetSystemTime(&before);
    EXPECT_EQ(atmn->GetSystemTime(&d, &t), KEL_S_OK);
    EXPECT_EQ(t.m_lFrame, 0);
    EXPECT_EQ(d.m_nYear, before.wYear);

    sink.Clear();
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(sink.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
    auto ev = sink.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, SinkEvent::PlaylistChange);
    EXPECT_EQ(ev.back().value, PlaylistClosed);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(atmn->Release(), 0u);
}

TEST_F(TarvoDll, ReleasedWhileConnected)
{
    if (!WriteDay())
        GTEST_SKIP() << "too close to local midnight";
    IKelAtmn* atmn = Create();
    ASSERT_NE(atmn, nullptr);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    ASSERT_EQ(Advise(atmn), KEL_S_OK);
    EXPECT_EQ(atmn->Release(), 0u);
    EXPECT_EQ(sink.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(sink.Count(SinkEvent::EntryChange, EntryRemoved), 3u);
}

TEST_F(TarvoDll, DisconnectWithoutAdviseAndSecondConnect)
{
    if (!WriteDay())
        GTEST_SKIP() << "too close to local midnight";
    IKelAtmn* atmn = Create();
    ASSERT_NE(atmn, nullptr);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    ASSERT_EQ(Advise(atmn), KEL_S_OK);
    RecordingSink second;
    IKelEventSource* source = nullptr;
    ASSERT_EQ(atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)), S_OK);
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&second)), (HRESULT)0x80040201L);
    source->Release();
    EXPECT_EQ(second.Refs(), 1);
    EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
    EXPECT_EQ(atmn->Release(), 0u);
}

// The last Release comes inside a notice on the worker thread: it returns, the
// worker removes the entries and closes the playlist, and the module then reports
// that it can unload.
TEST_F(TarvoDll, LastReleaseInsideAWorkerNotification)
{
    ULONGLONG nowUtc = TestClock::NowTicks();
    FILETIME uf = FromTicks(nowUtc), lf;
    FileTimeToLocalFileTime(&uf, &lf);
    SYSTEMTIME local = TimeOf(Ticks(lf));
    if (local.wHour * 3600 + local.wMinute * 60 + local.wSecond > 86400 - 300)
        GTEST_SKIP() << "too close to local midnight";
    // On air three seconds from now: after the test has handed its reference over.
    folder.Write("today.txt", Line(1, "P", Hms(Ticks(lf) + 3 * kSecond), "SEG03", "05:00", "Soon") +
                                  Line(2, "C", Hms(Ticks(lf) + 60 * kSecond), "-", "00:30", "Spot"),
                 nowUtc);
    DroppingSink host;
    IKelAtmn* atmn = Create();
    ASSERT_NE(atmn, nullptr);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    IKelEventSource* source = nullptr;
    ASSERT_EQ(atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)), S_OK);
    ASSERT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
    source->Release();
    host.held = atmn;
    InterlockedExchange(&host.armed, 1);
    ASSERT_TRUE(host.WaitFor([&](const std::vector<SinkEvent>&) {
        return InterlockedCompareExchange(&host.releasedTo, 0, 0) != -1;
    }, 30)) << "the last Release inside a notification did not return";
    EXPECT_EQ(InterlockedCompareExchange(&host.releasedTo, 0, 0), 0);
    factory->Release();   // a held class object keeps the module too
    factory = nullptr;
    bool canUnloadNow = false;
    for (int i = 0; i < 1000 && !canUnloadNow; ++i)
    {
        canUnloadNow = canUnload() == S_OK;
        if (!canUnloadNow)
            Sleep(10);
    }
    EXPECT_TRUE(canUnloadNow);
    EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 2u);
    EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(host.Refs(), 1);
}

// The last Release comes inside the first EntryAdded that AdviseSink sends on the
// host's thread: AdviseSink runs to its end, and the object goes (worker stopped,
// entries removed, playlist closed) once it has returned.
TEST_F(TarvoDll, LastReleaseInsideAdviseSinksFirstEntryAdded)
{
    if (!WriteDay())
        GTEST_SKIP() << "too close to local midnight";
    DroppingSink host;
    IKelAtmn* atmn = Create();
    ASSERT_NE(atmn, nullptr);
    ASSERT_EQ(Connect(atmn), KEL_S_OK);
    IKelEventSource* source = nullptr;
    ASSERT_EQ(atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)), S_OK);
    source->Release();   // lent from here on: the sink's reference is the only one
    host.held = atmn;
    host.dropOn = EntryAdded;
    InterlockedExchange(&host.armed, 1);
    EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
    EXPECT_EQ(InterlockedCompareExchange(&host.releasedTo, 0, 0), 1);
    EXPECT_EQ(host.Ids(EntryAdded), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(host.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(host.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(host.Refs(), 1);
}

// A host that calls Disconnect, or Connect again, from inside an EntryAdded that
// AdviseSink sends while it loads the first chunk (with Wine's heap checks too: a
// playlist emptied under the load would fault): the nested call is refused, the
// host is told of the whole chunk, and a later Disconnect removes exactly that and
// closes the playlist.
TEST_F(TarvoDll, FirstChunkLoadReenteredByTheHost)
{
    if (!WriteDay())
        GTEST_SKIP() << "too close to local midnight";
    BSTR params = ParamsXml(folder.Path());
    const std::vector<std::string> chunk{"1", "2", "3"};
    for (BSTR nested : {(BSTR) nullptr, params})
    {
        SCOPED_TRACE(nested ? "Connect" : "Disconnect");
        ReenteringSink host;
        IKelAtmn* atmn = Create();
        ASSERT_NE(atmn, nullptr);
        ASSERT_EQ(Connect(atmn), KEL_S_OK);
        host.atmn = atmn;
        host.on = EntryAdded;
        host.params = nested;
        IKelEventSource* source = nullptr;
        ASSERT_EQ(atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)), S_OK);
        EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&host)), KEL_S_OK);
        host.atmn = nullptr;
        EXPECT_TRUE(host.tried);
        EXPECT_EQ(host.result, E_UNEXPECTED);
        EXPECT_EQ(host.Ids(EntryAdded), chunk);
        EXPECT_EQ(host.Count(SinkEvent::EntryChange, EntryRemoved), 0u);
        RecordingSink second;
        EXPECT_EQ(source->AdviseSink(static_cast<IKelEventSink*>(&second)), (HRESULT)0x80040201L);
        EXPECT_EQ(second.Refs(), 1);
        source->Release();
        EXPECT_EQ(atmn->Disconnect(), KEL_S_OK);
        EXPECT_EQ(host.Ids(EntryRemoved), chunk);
        auto ev = host.Events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().kind, SinkEvent::PlaylistChange);
        EXPECT_EQ(ev.back().value, PlaylistClosed);
        EXPECT_EQ(atmn->Release(), 0u);
        EXPECT_EQ(host.Refs(), 1);
    }
    SysFreeString(params);
}
