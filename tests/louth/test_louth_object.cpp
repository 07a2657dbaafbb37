// The Louth object over a fake vendor library: connect, advise, the worker, the
// threads notifications arrive on, disconnect in every state, reference counts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "KelComFrame.h"
#include "KelErrCapture.h"
#include "KelModuleLock.h"
#include "Louth.h"
#include "LouthTestSupport.h"

using namespace louthtest;

namespace {

class LouthObjectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        baseline = KelModuleLockCount();
        ASSERT_EQ(S_OK, KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&atmn)));
        louth = static_cast<Louth*>(atmn);
        louth->SetApi(&api);
        louth->SetConnectPause(0);
        louth->SetPollInterval(1);   // the product's 33 ms would only slow the tests
        ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)));
        for (int n : {2, 5})
            api.SetPresent(n);
        api.SetReply(2, EventBufferOf(Three()));
        api.SetReply(5, EventBufferOf({Event()}));
    }
    void TearDown() override
    {
        if (source)
            source->Release();
        if (atmn)
        {
            EXPECT_EQ(0u, atmn->Release());
        }
        EXPECT_EQ(1, sink.refs.load());
        EXPECT_EQ(1, sink2.refs.load());
        EXPECT_EQ(baseline, KelModuleLockCount());
    }

    static std::vector<Event> Three()
    {
        std::vector<Event> e(3);
        for (int i = 0; i < 3; ++i)
        {
            e[i].id = "E" + std::to_string(i);
            e[i].hour = 10 + i;
            e[i].status = 0x0040;
            e[i].segment = i + 1;
        }
        return e;
    }

    HRESULT Connect(const std::vector<int>& lists = {2, 5})
    {
        BSTR b = Bstr(Params("127.0.0.1", "test", lists));
        HRESULT hr = atmn->Connect(b);
        SysFreeString(b);
        return hr;
    }

    bool WaitAdded(RecordingSink& s, size_t n)
    {
        return s.WaitFor([n](const std::vector<SinkCall>& c) {
            size_t k = 0;
            for (const SinkCall& x : c)
                k += x.kind == SinkCall::EntryChange && x.code == EntryAdded;
            return k >= n;
        });
    }

    KelErrCapture log;
    FakeLouthApi api;
    RecordingSink sink, sink2;
    IKelAtmn* atmn = nullptr;
    IKelEventSource* source = nullptr;
    Louth* louth = nullptr;
    LONG baseline = 0;
};

} // namespace

TEST_F(LouthObjectTest, InterfacesOfTheObject)
{
    ILouth* l = nullptr;
    ASSERT_EQ(S_OK, atmn->QueryInterface(IID_ILouth, reinterpret_cast<void**>(&l)));
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    atmn->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
    source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
    EXPECT_EQ(u1, u2);
    EXPECT_EQ(static_cast<IUnknown*>(l), u1);
    IKelLouthReadings* r = nullptr;
    ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelLouthReadings, reinterpret_cast<void**>(&r)));
    IUnknown* u3 = nullptr;
    r->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u3));
    EXPECT_EQ(u1, u3);
    IKelAtmnPlaylist* p = reinterpret_cast<IKelAtmnPlaylist*>(1);
    EXPECT_EQ(E_NOINTERFACE, atmn->QueryInterface(IID_IKelAtmnPlaylist, reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    u1->Release();
    u2->Release();
    u3->Release();
    r->Release();
    l->Release();
    EXPECT_EQ(KEL_S_OK, atmn->IsConnected());
}

// The reading health a host asks for while the worker polls: a list whose event
// buffers come malformed is named (and only it) until a whole one comes; status
// readings are counted, whole and of the wrong size, the latter dated; without a link
// every value is 0.
TEST_F(LouthObjectTest, ReadingHealthNamesTheMalformedListUntilItIsWhole)
{
    IKelLouthReadings* r = nullptr;
    ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelLouthReadings, reinterpret_cast<void**>(&r)));
    // status: whole status readings; count and last: malformed ones, and the last one's time.
    ULONG lists = 7, since = 7, whole = 7, count = 7, last = 7, status = 7;
    auto read = [&] {
        EXPECT_EQ(KEL_S_OK, r->GetEventReadings(&lists, &since, &whole));
        EXPECT_EQ(KEL_S_OK, r->GetStatusReadings(&status, &count, &last));
    };
    auto until = [&](const std::function<bool()>& pred) {
        for (int waited = 0; waited < 10000; waited += 2, Sleep(2))
        {
            read();
            if (pred())
                return true;
        }
        return false;
    };
    auto checkUnlinked = [&](const char* when) {
        lists = since = whole = count = last = status = 7;
        EXPECT_EQ(KEL_E_LOUTH_CONNECT, r->GetEventReadings(&lists, &since, &whole)) << when;
        EXPECT_EQ(KEL_E_LOUTH_CONNECT, r->GetStatusReadings(&status, &count, &last)) << when;
        EXPECT_EQ(0u, lists | since | whole | count | last | status) << when;
    };
    checkUnlinked("before Connect");
    EXPECT_EQ(E_POINTER, r->GetEventReadings(nullptr, &since, &whole));
    EXPECT_EQ(E_POINTER, r->GetEventReadings(&lists, &since, nullptr));
    EXPECT_EQ(E_POINTER, r->GetStatusReadings(&status, nullptr, &last));

    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(WaitAdded(sink, 4));
    read();
    EXPECT_EQ(0u, lists);
    EXPECT_EQ(0u, since);
    EXPECT_NE(0u, whole);
    EXPECT_NE(0u, status);
    EXPECT_EQ(0u, count);

    std::vector<unsigned char> bad = EventBufferOf({Event()});
    Put16(bad, 6, 45);   // more records than the buffer holds
    const ULONG before = GetTickCount();
    {
        std::lock_guard<std::mutex> l(api.lock);
        api.replies[5] = bad;
        api.replyLength[5] = (int32_t)bad.size();
        api.Touch(5);
    }
    ASSERT_TRUE(until([&] { return lists != 0; }));
    EXPECT_EQ(1u << 4, lists) << "list 5 alone";
    EXPECT_GE((LONG)(since - before), 0);
    EXPECT_LE((LONG)(since - GetTickCount()), 0);

    {
        std::lock_guard<std::mutex> l(api.lock);
        api.replies[5] = EventBufferOf({Event()});
        api.replyLength[5] = 4584;
    }
    ASSERT_TRUE(until([&] { return lists == 0; }));
    EXPECT_EQ(0u, since);

    api.statusResult = 4;   // a status reply of the wrong size
    ASSERT_TRUE(until([&] { return count > 0; }));
    EXPECT_NE(0u, last);
    api.statusResult = 1;
    const ULONG wholeBefore = status;
    ASSERT_TRUE(until([&] { return status != wholeBefore; }));

    ASSERT_EQ(KEL_S_OK, atmn->Disconnect());
    checkUnlinked("after Disconnect");
    r->Release();
}

TEST_F(LouthObjectTest, CallsBeforeConnectUseNothing)
{
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, source->AdviseSink(&sink));
    EXPECT_EQ(1, sink.refs.load());
    __TR_Date d{1, 2, 3};
    __TR_TimeCode t{4, 5, 6, 7};
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, atmn->GetSystemTime(&d, &t));
    EXPECT_EQ(1, d.m_nYear);
    IKelEnumAtmnPlaylist* e = nullptr;
    ASSERT_EQ(KEL_S_OK, atmn->GetPlaylist(&e));
    IKelAtmnPlaylist* p = reinterpret_cast<IKelAtmnPlaylist*>(1);
    ULONG fetched = 9;
    EXPECT_LT(e->Next(1, &p, &fetched), 0);
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(0u, e->Release());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(0, api.closes.load());
}

TEST_F(LouthObjectTest, FailedConnectsThenDisconnect)
{
    api.connectHandle = 0;
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, Connect());
    EXPECT_EQ(KEL_S_OK, atmn->IsConnected());
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, source->AdviseSink(&sink));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(0, api.closes.load());

    api.connectHandle = 4;
    api.statusResult = 2;
    EXPECT_EQ(KEL_E_LOUTH_STATUS, Connect());
    EXPECT_EQ(1, api.closes.load());   // closed at once: nothing will use it
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, source->AdviseSink(&sink));
    EXPECT_EQ(1, sink.refs.load());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(1, api.closes.load());   // and not closed twice

    api.statusResult = 1;              // the object connects again afterwards
    EXPECT_EQ(KEL_S_OK, Connect());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(2, api.closes.load());
}

TEST_F(LouthObjectTest, ConnectedIdleDisconnectWaitsForNothing)
{
    api.SetClock(9, 8, 7, 6);
    ASSERT_EQ(KEL_S_OK, Connect());
    int polls = api.statusCalls;
    __TR_Date d{};
    __TR_TimeCode t{};
    EXPECT_EQ(KEL_S_OK, atmn->GetSystemTime(&d, &t));
    EXPECT_EQ(2002, d.m_nYear); EXPECT_EQ(11, d.m_nMonth); EXPECT_EQ(14, d.m_nDay);
    EXPECT_EQ(9, t.m_lHour); EXPECT_EQ(8, t.m_lMinute); EXPECT_EQ(7, t.m_lSecond); EXPECT_EQ(6, t.m_lFrame);
    Sleep(20);
    EXPECT_EQ(polls, api.statusCalls.load());   // no worker before AdviseSink
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(1, api.closes.load());
}

TEST_F(LouthObjectTest, GetPlaylistSnapshot)
{
    ASSERT_EQ(KEL_S_OK, Connect({5, 2}));
    IKelEnumAtmnPlaylist* e = nullptr;
    ASSERT_EQ(KEL_S_OK, atmn->GetPlaylist(&e));
    std::vector<long> ids;
    IKelAtmnPlaylist* p = nullptr;
    ULONG fetched = 0;
    IKelAtmnPlaylist* kept = nullptr;
    while (e->Next(1, &p, &fetched) >= 0)   // a loop that tests only the sign ends
    {
        EXPECT_EQ(1u, fetched);
        ids.push_back(p->GetId());
        if (!kept)
            kept = p;
        else
            p->Release();
    }
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ((std::vector<long>{2, 5}), ids);
    EXPECT_EQ(0u, e->Release());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(WaitAdded(sink, 4));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    // The host's reference keeps the playlist usable after Disconnect.
    BSTR name = nullptr;
    kept->GetName(&name);
    EXPECT_EQ("Play List2", Narrow(name));
    SysFreeString(name);
    EXPECT_EQ(0u, kept->Release());
}

TEST_F(LouthObjectTest, NotificationThreadsAndOrder)
{
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    EXPECT_EQ(2, sink.refs.load());            // the connection's reference only
    ASSERT_TRUE(WaitAdded(sink, 4));
    std::vector<Event> ev = Three();
    ev[1].status = 0x0002;
    {
        std::lock_guard<std::mutex> l(api.lock);
        api.replies[2] = EventBufferOf(ev);
    }
    api.Touch(2);
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkCall>& c) {
        for (const SinkCall& x : c)
            if (x.kind == SinkCall::EntryChange && x.code == EntryChanged)
                return true;
        return false;
    }));
    // Unadvise does not stop the link's notifications.
    EXPECT_EQ(KEL_S_OK, source->Unadvise(&sink));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(1, sink.refs.load());

    const DWORD me = GetCurrentThreadId();
    std::vector<SinkCall> calls = sink.Calls();
    size_t firstClosed = calls.size();
    DWORD worker = 0;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        const SinkCall& c = calls[i];
        if (c.kind == SinkCall::PlaylistChange)
        {
            EXPECT_EQ(me, c.thread);
            EXPECT_EQ(PlaylistClosed, c.code);
            firstClosed = std::min(firstClosed, i);
        }
        else
        {
            EXPECT_NE(me, c.thread);
            if (!worker)
                worker = c.thread;
            EXPECT_EQ(worker, c.thread);       // one worker
            EXPECT_EQ(calls.size(), firstClosed) << "entry notification after PlaylistClosed";
        }
    }
    ASSERT_EQ(calls.size() - 2, firstClosed);
    EXPECT_EQ(2, calls[firstClosed].playlistId);
    EXPECT_EQ(5, calls[firstClosed + 1].playlistId);
    bool onAir = false;
    for (const SinkCall& c : calls)
        if (c.kind == SinkCall::EntryOnAir)
        {
            onAir = true;
            EXPECT_EQ(2, c.code);
        }
    EXPECT_TRUE(onAir);
}

TEST_F(LouthObjectTest, SecondAdviseIsRefused)
{
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, source->AdviseSink(&sink2));
    EXPECT_EQ(1, sink2.refs.load());
    EXPECT_EQ(2, sink.refs.load());
    ASSERT_TRUE(WaitAdded(sink, 4));
    EXPECT_TRUE(sink2.Calls().empty());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    // After Disconnect and a new Connect the other sink may register.
    ASSERT_EQ(KEL_S_OK, Connect());
    EXPECT_EQ(KEL_S_OK, source->AdviseSink(&sink2));
    ASSERT_TRUE(WaitAdded(sink2, 4));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}

TEST_F(LouthObjectTest, SecondConnectEndsTheFirstLink)
{
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(WaitAdded(sink, 4));
    ASSERT_EQ(KEL_S_OK, Connect({5}));
    EXPECT_EQ(1, api.closes.load());
    EXPECT_EQ(2u, sink.Count(SinkCall::PlaylistChange, PlaylistClosed));
    EXPECT_EQ(1, sink.refs.load());
    EXPECT_FALSE(louth->Polling());
    IKelEnumAtmnPlaylist* e = nullptr;
    ASSERT_EQ(KEL_S_OK, atmn->GetPlaylist(&e));
    IKelAtmnPlaylist* p = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(KEL_S_OK, e->Next(1, &p, &fetched));
    EXPECT_EQ(5, p->GetId());
    p->Release();
    e->Release();
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    EXPECT_EQ(2, api.closes.load());
}

TEST_F(LouthObjectTest, LastReleaseWhileConnectedStopsTheWorker)
{
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(WaitAdded(sink, 4));
    source->Release();
    source = nullptr;
    EXPECT_EQ(0u, atmn->Release());
    atmn = nullptr;
    int polls = api.statusCalls;
    Sleep(20);
    EXPECT_EQ(polls, api.statusCalls.load());   // the worker ended with the object
    EXPECT_EQ(1, api.closes.load());
    EXPECT_EQ(2u, sink.Count(SinkCall::PlaylistChange, PlaylistClosed));
}

// The host keeps entries and playlists past Disconnect; once it lets them go nothing
// of the module is alive.
TEST_F(LouthObjectTest, NothingAliveAfterDisconnectAndHostReleases)
{
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(WaitAdded(sink, 4));
    IKelEnumAtmnPlaylist* e = nullptr;
    ASSERT_EQ(KEL_S_OK, atmn->GetPlaylist(&e));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    // Entries went with their store; the enumerator still holds both playlists.
    IKelAtmnPlaylist* p = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(KEL_S_OK, e->Next(1, &p, &fetched));
    EXPECT_EQ(2, p->GetId());
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ(0u, e->Release());
    source->Release();
    source = nullptr;
    EXPECT_EQ(0u, atmn->Release());
    atmn = nullptr;
    EXPECT_EQ(baseline, KelModuleLockCount());
}

// The clock written by the worker and read by the host is never a mix of two polls.
TEST_F(LouthObjectTest, SystemTimeNeverMixesTwoPolls)
{
    class Alternating : public FakeLouthApi
    {
    public:
        int32_t ReadStatus(int32_t h, int32_t selector, unsigned char* d) override
        {
            if (selector == -1)
            {
                flip = !flip;
                std::lock_guard<std::mutex> l(lock);
                SetDate(flip ? 37572 : 40000);
                if (flip)
                    SetClock(1, 1, 1, 1);
                else
                    SetClock(22, 22, 22, 22);
            }
            return FakeLouthApi::ReadStatus(h, selector, d);
        }
        bool flip = false;
    } alt;
    louth->SetApi(&alt);
    ASSERT_EQ(KEL_S_OK, Connect({}));
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    int bad = 0;
    for (int i = 0; i < 20000 && alt.statusCalls < 200; ++i)
    {
        __TR_Date d{};
        __TR_TimeCode t{};
        atmn->GetSystemTime(&d, &t);
        bool a = d.m_nYear == 2002 && d.m_nMonth == 11 && d.m_nDay == 14 && t.m_lHour == 1 && t.m_lMinute == 1
                 && t.m_lSecond == 1 && t.m_lFrame == 1;
        bool b = d.m_nYear == 2009 && d.m_nMonth == 7 && d.m_nDay == 8 && t.m_lHour == 22 && t.m_lMinute == 22
                 && t.m_lSecond == 22 && t.m_lFrame == 22;
        bad += !(a || b);
    }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}

// A host that calls Disconnect or Connect from a notification on the worker thread is
// refused: the worker would wait for itself and its connection would go under it.
TEST_F(LouthObjectTest, DisconnectFromAWorkerNotificationIsRefused)
{
    class Reentrant : public RecordingSink
    {
    public:
        HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
        {
            if (atmn && !tried.exchange(true))
            {
                BSTR b = Bstr(Params("127.0.0.1", "test", {2}));
                connectResult = atmn->Connect(b);
                SysFreeString(b);
                disconnectResult = atmn->Disconnect();
            }
            return RecordingSink::Fire_EntryChange(p, e, change);
        }
        IKelAtmn* atmn = nullptr;
        std::atomic<bool> tried{false};
        std::atomic<HRESULT> connectResult{0}, disconnectResult{0};
    } host;
    host.atmn = atmn;
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
    ASSERT_TRUE(WaitAdded(host, 4));
    EXPECT_EQ(E_UNEXPECTED, host.connectResult.load());
    EXPECT_EQ(E_UNEXPECTED, host.disconnectResult.load());
    EXPECT_TRUE(louth->Polling());
    EXPECT_EQ(1, api.connects.load());
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());   // from the host's thread it ends the link
    EXPECT_EQ(2u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
    EXPECT_EQ(1, host.refs.load());
}

// A host whose sink holds the last reference and lets it go inside a notification on
// the worker thread: the Release returns at once, and the worker, once the
// notification has returned, closes the link, gives back the playlists and frees
// the object; the module stays locked until the thread has ended.
TEST_F(LouthObjectTest, LastReleaseInsideAWorkerNotification)
{
    DroppingSink host;
    ASSERT_EQ(KEL_S_OK, Connect());
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
    ASSERT_TRUE(WaitAdded(host, 4));
    // The sink's reference becomes the only one.
    host.held = atmn;
    atmn = nullptr;
    source->Release();
    source = nullptr;
    host.armed = true;

    std::vector<Event> more = Three();
    more.push_back(Event());
    more.back().id = "NEW";
    api.SetReply(2, EventBufferOf(more));
    api.Touch(2);
    ASSERT_TRUE(host.WaitFor([&](const std::vector<SinkCall>&) { return host.returned.load(); }))
        << "the last Release inside a notification did not return";
    EXPECT_EQ(0, host.releasedTo.load());
    // The worker tears down after the notification: the module is unlocked only once
    // its thread has ended.
    bool idle = false;
    for (int i = 0; i < 2000 && !idle; ++i)
    {
        idle = KelModuleLockCount() == baseline;
        if (!idle)
            Sleep(5);
    }
    EXPECT_TRUE(idle);
    EXPECT_EQ(1, api.closes.load());
    std::vector<SinkCall> calls = host.Calls();
    size_t closed = 0;
    for (const SinkCall& c : calls)
        if (c.kind == SinkCall::PlaylistChange && c.code == PlaylistClosed)
        {
            ++closed;
            EXPECT_EQ(host.releaseThread.load(), c.thread);   // sent by the worker
        }
    EXPECT_EQ(2u, closed);
    EXPECT_EQ(1, host.refs.load());
    int polls = api.statusCalls;
    Sleep(20);
    EXPECT_EQ(polls, api.statusCalls.load());
}

// A host that answers the PlaylistClosed of a teardown on its own thread (Disconnect,
// or the first half of a second Connect) by calling Disconnect or Connect again: the
// outer call owns the teardown, the nested Disconnect finds nothing and the nested
// Connect is refused; afterwards the object connects, reads and lets go as usual.
TEST_F(LouthObjectTest, TeardownReenteredFromItsOwnPlaylistClosed)
{
    struct Case { const char* what; bool outerConnect; bool nestedConnect; HRESULT nested; };
    const Case cases[] = {
        {"Disconnect inside Disconnect", false, false, KEL_S_OK},
        {"Connect inside Disconnect", false, true, E_UNEXPECTED},
        {"Disconnect inside a second Connect", true, false, KEL_S_OK},
        {"Connect inside a second Connect", true, true, E_UNEXPECTED},
    };
    BSTR params = Bstr(Params("127.0.0.1", "test", {2}));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReenteringSink host;
        ASSERT_EQ(KEL_S_OK, Connect());
        ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
        ASSERT_TRUE(WaitAdded(host, 4));
        const int connects = api.connects, closes = api.closes;
        host.atmn = atmn;
        host.connect = c.nestedConnect;
        host.params = params;
        EXPECT_EQ(KEL_S_OK, c.outerConnect ? Connect({5}) : atmn->Disconnect());
        host.atmn = nullptr;
        EXPECT_EQ(c.nested, host.result.load());
        EXPECT_EQ(2u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
        EXPECT_EQ(closes + 1, api.closes.load());
        EXPECT_EQ(connects + (c.outerConnect ? 1 : 0), api.connects.load());
        EXPECT_FALSE(louth->Polling());
        EXPECT_EQ(1, host.refs.load());
        EXPECT_EQ(c.outerConnect, louth->Connection() != nullptr);

        // The object goes on as usual.
        host.Clear();
        ASSERT_EQ(KEL_S_OK, Connect());
        ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
        EXPECT_TRUE(WaitAdded(host, 4));
        EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
        EXPECT_EQ(2u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
        EXPECT_EQ(1, host.refs.load());
    }
    SysFreeString(params);
}

// The host's last reference let go inside a PlaylistClosed that Disconnect (or a
// second Connect) sends on the host's thread: the call runs to its end on a living
// object, which goes when it returns.
TEST_F(LouthObjectTest, LastReleaseInsideAPlaylistClosedOfTheHostsCall)
{
    for (bool viaConnect : {false, true})
    {
        SCOPED_TRACE(viaConnect ? "second Connect" : "Disconnect");
        const LONG before = KelModuleLockCount();
        IKelAtmn* obj = nullptr;
        ASSERT_EQ(S_OK, KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(&obj)));
        Louth* l = static_cast<Louth*>(obj);
        l->SetApi(&api);
        l->SetConnectPause(0);
        l->SetPollInterval(1);
        IKelEventSource* src = nullptr;
        ASSERT_EQ(S_OK, obj->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&src)));
        DroppingSink host;
        BSTR b = Bstr(Params("127.0.0.1", "test", {2, 5}));
        ASSERT_EQ(KEL_S_OK, obj->Connect(b));
        ASSERT_EQ(KEL_S_OK, src->AdviseSink(&host));
        src->Release();
        ASSERT_TRUE(WaitAdded(host, 4));
        host.dropOn = PlaylistClosed;
        host.held = obj;   // the sink's reference becomes the only one
        host.armed = true;
        EXPECT_EQ(KEL_S_OK, viaConnect ? obj->Connect(b) : obj->Disconnect());
        SysFreeString(b);
        EXPECT_TRUE(host.returned.load());
        EXPECT_EQ(1, host.releasedTo.load());   // the call's own reference kept it
        EXPECT_EQ(GetCurrentThreadId(), host.releaseThread.load());
        EXPECT_EQ(before, KelModuleLockCount());   // gone, with all it held, once the call returned
        EXPECT_EQ(2u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
        EXPECT_EQ(1, host.refs.load());
    }
}

// The worker's wait where the system refuses the high-resolution timer: the worker
// raises the timer resolution for its life and gives it back however it ends (a
// Disconnect, a failed wait, a timer that could not be set), a Disconnect still ends
// a long wait at once, and the polls keep their 33 ms steps.
TEST_F(LouthObjectTest, WorkerWaitFallsBackAndGivesItBack)
{
    struct Case
    {
        const char* name;
        bool refuseTimer, refuseSet;
        int failWaitAt;        // 0: the worker runs until Disconnect
        unsigned intervalMs;
        int timers, begins;    // made by the worker; each is given back once
    };
    const Case cases[] = {
        {"the flag refused, ended by Disconnect", true, false, 0, 33, 0, 1},
        {"the flag refused, a 60 s step ended by Disconnect", true, false, 0, 60000, 0, 1},
        // The rows run in turn on one object: the row after this one shows that its
        // worker polls, though Disconnect stopped a worker that had already ended.
        {"the flag refused, ended by a failed wait", true, false, 3, 33, 0, 1},
        {"the timer made, setting it refused", false, true, 0, 33, 1, 1},
        {"the timer taken", false, false, 0, 33, 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingWaitApi wait;
        wait.refuseTimer = c.refuseTimer;
        wait.refuseSet = c.refuseSet;
        wait.failWaitAt = c.failWaitAt;
        louth->SetWaitApi(&wait);
        louth->SetPollInterval(c.intervalMs);
        ASSERT_EQ(KEL_S_OK, Connect());
        ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
        // Begun waits: the last one is under way when Disconnect comes.
        const int steps = c.intervalMs > 1000 ? 1 : 16;
        bool reached = false;
        for (int ms = 0; ms < 10000 && !reached; ms += 5)
        {
            reached = c.failWaitAt ? wait.ends.load() + wait.timersClosed.load() == c.begins + c.timers
                                   : wait.waits.load() >= steps;
            if (!reached)
                Sleep(5);
        }
        EXPECT_TRUE(reached) << "waits " << wait.waits.load();
        if (!c.failWaitAt)
        {
            // While the worker polls, what it raised stays raised.
            EXPECT_EQ(c.begins, wait.raised.load());
            EXPECT_EQ(0, wait.ends.load());
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(c.timers, wait.timersMade.load());
        EXPECT_EQ(c.timers, wait.timersClosed.load());
        EXPECT_EQ(c.begins, wait.begins.load());
        EXPECT_EQ(c.begins, wait.raised.load());
        EXPECT_EQ(c.begins, wait.ends.load());
        if (c.intervalMs == 33 && !c.failWaitAt)
        {
            const std::vector<CountingWaitApi::Asked> w = wait.Waits();
            ASSERT_GE(w.size(), size_t(steps - 1));
            // From the second step: the first wake may be late by the thread's start.
            const double meanMs = double(w[steps - 2].returnedUs - w[1].returnedUs) / (steps - 3) / 1000.0;
            EXPECT_GE(meanMs, 32.0);
            EXPECT_LE(meanMs, 35.0);
            for (size_t i = 0; i + 1 < w.size(); ++i)   // the last one was ended by the stop
                EXPECT_LE(w[i].timeoutMs, c.refuseTimer || c.refuseSet ? 34u : 1033u);
        }
        louth->SetWaitApi(nullptr);
    }
}
