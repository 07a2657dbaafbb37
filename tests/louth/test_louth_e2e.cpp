// End to end: a Louth object against LouthSim on loopback.  Natively the object is
// made from the module's code; in the Windows build through the real DLL
// (LoadLibrary, DllGetClassObject, IClassFactory::CreateInstance) and the real
// APILIB32.dll.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "LouthTestSupport.h"
#include "SimModel.h"
#include "SimServer.h"

#ifdef _WIN32
#include <objbase.h>
#else
#include "KelComFrame.h"
#include "KelModuleLock.h"
#include "Louth.h"
#endif

using namespace louthtest;

namespace {

// Lists 1 and 2 hold six primary events between them, five and one, besides the secondary LOGO1;
// the tests count on that number and on these identifiers. ID1859 stands directly after DOC0412,
// the one record with three extra fields. List 3 starts empty so that a test can fill it itself.
const char* kScenario =
    "start 2002-11-14 17:59:30.00\n"
    "clock fixed\n"
    "run off\n"
    "list 1 present \"One\"\n"
    "event 1 N1800 18:00:00.00 00:10:00.00 \"EVENING NEWS\" seg=1 status=standby\n"
    "event 1 LOGO1 18:00:00.00 00:29:30.00 \"LOGO BUG\" type=secondary\n"
    "event 1 WX1815 18:15:00.00 00:02:30.00 \"WEATHER\"\n"
    "event 1 AD001 18:17:30.00 00:00:30.00 \"SPOT SOAP\" kind=0x0080 ext1=\"-A\" ext2=\" 30s\"\n"
    "event 1 DOC0412 18:20:00.00 00:25:00.00 \"WILD COASTS\" seg=1 kind=0x0200 ext1=\"/E4\" ext2=\" EP4\" ext3=\"captions\"\n"
    "event 1 ID1859 18:59:30.00 00:00:30.00 \"STATION ID\"\n"
    "list 2 present \"Two\"\n"
    "event 2 KIDS101 18:00:00.00 00:25:00.00 \"CARTOON HOUR\" seg=1\n"
    "list 3 present \"Three\"\n";

// Hides which build is under test: both variants offer Create, Idle and Loaded, so the fixture and
// the tests need no platform branches of their own.
class Module
{
public:
#ifdef _WIN32
    Module() : lib(LoadLibraryA("KelAtmnStub.dll")) {}
    ~Module()
    {
        if (lib)
            FreeLibrary(lib);
    }
    HRESULT Create(IKelAtmn** out)
    {
        typedef HRESULT(STDAPICALLTYPE * GetClassObjectFn)(REFCLSID, REFIID, void**);
        GetClassObjectFn get = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(lib, "DllGetClassObject")));
        // A missing export becomes an ordinary failed HRESULT, which the ASSERT in SetUp reports,
        // instead of a call through a null pointer.
        if (!get)
            return E_FAIL;
        IClassFactory* factory = nullptr;
        HRESULT hr = get(CLSID_Louth, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr))
            return hr;
        hr = factory->CreateInstance(nullptr, IID_IKelAtmn, reinterpret_cast<void**>(out));
        // The factory is let go whether or not CreateInstance succeeded, since a reference kept
        // here would stay counted after the object itself is gone.
        factory->Release();
        return hr;
    }
    // Nothing of the module alive: it may be unloaded.
    bool Idle()
    {
        typedef HRESULT(STDAPICALLTYPE * CanUnloadFn)();
        CanUnloadFn can = reinterpret_cast<CanUnloadFn>(
            reinterpret_cast<void*>(GetProcAddress(lib, "DllCanUnloadNow")));
        // A missing DllCanUnloadNow counts as not idle, so the check in TearDown fails rather than
        // passing by accident.
        return can && can() == S_OK;
    }
    bool Loaded() const { return lib != nullptr; }
    HMODULE lib;
#else
    // The lock count is taken before SetUp creates the object, so Idle means "back to where this
    // test began" and does not require a count of zero.
    Module() : baseline(KelModuleLockCount()) {}
    HRESULT Create(IKelAtmn** out)
    {
        return KelComObject<Louth>::Create(IID_IKelAtmn, reinterpret_cast<void**>(out));
    }
    bool Idle() { return KelModuleLockCount() == baseline; }
    bool Loaded() const { return true; }
    LONG baseline;
#endif
};

class EndToEnd : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body, but gtest still runs TearDown; that is why
    // TearDown tests its pointers before using them. The server works on the simulator by
    // reference, so the simulator is made first.
    void SetUp() override
    {
        louthsim::ScenarioResult r = louthsim::parseScenario(kScenario, strlen(kScenario));
        ASSERT_TRUE(r.ok) << r.error;
        sim.reset(new louthsim::Simulator(r.scenario));
        server.reset(new louthsim::SimServer(*sim));
        std::string error;
        // Port 0 lets the system pick a free port; Address() later asks the server which one it
        // got, so runs side by side do not collide.
        ASSERT_TRUE(server->start("127.0.0.1", 0, -1, error)) << error;
        ASSERT_TRUE(module.Loaded());
        ASSERT_EQ(S_OK, module.Create(&atmn));
        // This is a second counted reference to the same object. It has to be released as well
        // before atmn's Release can return 0.
        ASSERT_EQ(S_OK, atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(&source)));
    }
    // The order matters: source goes first so that atmn holds the last reference, and the module
    // is asked only after the object is gone. A test that releases a pointer itself must set it to
    // null, or it would be released twice here.
    void TearDown() override
    {
        if (source)
            source->Release();
        if (atmn)
        {
            // Anything but 0 means that something still holds the object, for example an
            // enumerator or a thread that was not let go.
            EXPECT_EQ(0u, atmn->Release());
        }
        // The sink counts one reference of its own, so 1 means the object has given back what
        // AdviseSink took.
        EXPECT_EQ(1, sink.refs.load());
        EXPECT_TRUE(module.Idle());
        if (server)
            server->stop();
    }

    // The parameter hides the fixture's member of the same name: here it is the address text, not
    // the SimServer. The BSTR stays the caller's, so it is freed whatever Connect returned.
    HRESULT Connect(const std::string& server, const std::vector<int>& lists)
    {
        BSTR b = Bstr(Params(server, "e2e", lists));
        HRESULT hr = atmn->Connect(b);
        SysFreeString(b);
        return hr;
    }
    std::string Address() { return "127.0.0.1:" + std::to_string(server->dataPort()); }

    // Builds a predicate for WaitFor that is true once any call in the vector has this kind and
    // code; an empty id accepts every entry. The lambda copies its arguments because it is used
    // after Has has returned.
    static auto Has(SinkCall::Kind kind, long code, const std::string& id = "")
    {
        return [=](const std::vector<SinkCall>& calls) {
            for (const SinkCall& c : calls)
                if (c.kind == kind && c.code == code && (id.empty() || c.entryId == id))
                    return true;
            return false;
        };
    }

    // Members are destroyed in reverse order, so the server goes before the simulator it refers
    // to. Keep sim declared ahead of server.
    std::unique_ptr<louthsim::Simulator> sim;
    std::unique_ptr<louthsim::SimServer> server;
    Module module;
    RecordingSink sink;
    IKelAtmn* atmn = nullptr;
    IKelEventSource* source = nullptr;
};

} // namespace

TEST_F(EndToEnd, TrackAListFromConnectToDisconnect)
{
    // The lists are asked for out of order and one does not exist; Connect still succeeds, and the
    // enumeration below must give 1 and 2 in ascending order.
    ASSERT_EQ(KEL_S_OK, Connect(Address(), {2, 1, 4}));   // 4 is absent
    __TR_Date d{};
    __TR_TimeCode t{};
    ASSERT_EQ(KEL_S_OK, atmn->GetSystemTime(&d, &t));
    EXPECT_EQ(2002, d.m_nYear); EXPECT_EQ(11, d.m_nMonth); EXPECT_EQ(14, d.m_nDay);
    EXPECT_EQ(17, t.m_lHour); EXPECT_EQ(59, t.m_lMinute); EXPECT_EQ(30, t.m_lSecond);

    IKelEnumAtmnPlaylist* e = nullptr;
    ASSERT_EQ(KEL_S_OK, atmn->GetPlaylist(&e));
    std::vector<long> ids;
    IKelAtmnPlaylist* p = nullptr;
    ULONG fetched = 0;
    // The loop takes every non-negative result as a fetched item, so it depends on Next ending
    // with a failure code. Each playlist is released in the loop, which lets the enumerator's own
    // Release reach 0 afterwards.
    while (e->Next(1, &p, &fetched) >= 0)
    {
        ids.push_back(p->GetId());
        p->Release();
    }
    EXPECT_EQ((std::vector<long>{1, 2}), ids);
    EXPECT_EQ(0u, e->Release());

    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    // Six is five primary events of list 1 plus one of list 2. Waiting for all of them first keeps
    // the checks below from running on half a picture.
    ASSERT_TRUE(sink.WaitFor([](const std::vector<SinkCall>& c) {
        size_t n = 0;
        for (const SinkCall& x : c)
            n += x.kind == SinkCall::EntryChange && x.code == EntryAdded;
        return n >= 6;
    }));
    std::vector<SinkCall> calls = sink.Calls();
    bool extended = false;
    bool threeBlocks = false;
    bool afterThreeBlocks = false;
    for (const SinkCall& c : calls)
    {
        EXPECT_NE("LOGO1", c.entryId);     // secondary events never reach the host
        // Notifications of changes come from another thread than the one that called AdviseSink,
        // unlike those of Disconnect further down.
        EXPECT_NE(GetCurrentThreadId(), c.thread);
        // The first extra field is joined to the identifier and the second to the title: AD001 and
        // "-A" give AD001-A, "SPOT SOAP" and " 30s" give "SPOT SOAP 30s". The third field of
        // DOC0412 appears in neither.
        if (c.entryId == "AD001-A")
        {
            extended = true;
            EXPECT_EQ("SPOT SOAP 30s", c.title);
        }
        if (c.entryId == "DOC0412/E4")
        {
            threeBlocks = true;
            EXPECT_EQ("WILD COASTS EP4", c.title);
        }
        afterThreeBlocks |= c.entryId == "ID1859";   // the record after it is found
    }
    EXPECT_TRUE(extended);
    EXPECT_TRUE(threeBlocks);
    EXPECT_TRUE(afterThreeBlocks);

    // find returns 0 only if the reply begins with "ok"; an error text that merely contains the
    // word somewhere does not pass.
    ASSERT_EQ(0u, sim->execute("status 1 N1800 running").find("ok"));
    // One status change leads to two notifications, on air and changed. Their order is not tested,
    // since each wait searches all the calls it is given.
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryOnAir, 1, "N1800")));
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryChange, EntryChanged, "N1800")));
    ASSERT_EQ(0u, sim->execute("remove 1 WX1815").find("ok"));
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryChange, EntryRemoved, "WX1815")));
    ASSERT_EQ(0u, sim->execute("event 2 NEW1 18:40:00.00 00:01:00.00 \"LATE ADD\"").find("ok"));
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "NEW1")));

    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    // No wait is needed: by the time Disconnect returns, the closing calls have been made on this
    // very thread, one for each open playlist in ascending order, and nothing follows them.
    calls = sink.Calls();
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = calls.size() - 2; i < calls.size(); ++i)
    {
        EXPECT_EQ(SinkCall::PlaylistChange, calls[i].kind);
        EXPECT_EQ(PlaylistClosed, calls[i].code);
        EXPECT_EQ(GetCurrentThreadId(), calls[i].thread);
    }
    EXPECT_EQ(1, calls[calls.size() - 2].playlistId);
    EXPECT_EQ(2, calls[calls.size() - 1].playlistId);
    EXPECT_EQ(1, sink.refs.load());
}

// A host that answers Disconnect's PlaylistClosed by calling Disconnect or Connect
// again: the outer Disconnect owns the teardown (the nested Disconnect finds nothing,
// the nested Connect is refused), the link is closed once, and the object then
// connects, reads and lets go as usual.
// The simulator's status names say what the component makes of their words: each
// event of list 3 is shown to the host with the status its name gives, and the
// simulator shows each back by its own name (an old name by the new one).
TEST_F(EndToEnd, StatusNamesOfTheSimulatorAreReadAsTheySay)
{
    // name is what the simulator is told, shown is what it prints back, and status is what the
    // host must receive. "cued" is the one row where the two words differ: it comes back as
    // running8.
    struct Case { const char* name; const char* shown; __TR_Status status; };
    const Case cases[] = {
        {"pending", "pending", Pending},       {"standby", "standby", Standby},
        {"running", "running", Running},       {"running8", "running8", Running},
        {"cued", "running8", Running},         {"done", "done", Done},
        {"skipped", "skipped", Skipped},       {"notplayed", "notplayed", NotPlayed},
    };
    int minute = 0;
    for (const Case& c : cases)
    {
        std::ostringstream add;
        // The row's index makes both the identifier and the time, so row 4 becomes S4 at
        // 18:14:00.00. The checks below rebuild the same text from the index.
        add << "add 3 S" << minute << " 18:" << (10 + minute) << ":00.00 00:01:00.00 \"T\" status=" << c.name;
        ASSERT_EQ(0u, sim->execute(add.str()).find("ok")) << add.str();
        ++minute;
    }
    const std::string shown = sim->execute("show 3");
    ASSERT_EQ(KEL_S_OK, Connect(Address(), {3}));
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    const size_t n = sizeof cases / sizeof cases[0];
    ASSERT_TRUE(sink.WaitFor([n](const std::vector<SinkCall>& calls) {
        size_t added = 0;
        for (const SinkCall& x : calls)
            added += x.kind == SinkCall::EntryChange && x.code == EntryAdded;
        return added >= n;
    }));
    std::map<std::string, __TR_Status> status;
    for (const SinkCall& c : sink.Calls())
        if (c.kind == SinkCall::EntryChange && c.code == EntryAdded)
            status[c.entryId] = c.status;
    for (size_t i = 0; i < n; ++i)
    {
        const std::string id = "S" + std::to_string(i);
        EXPECT_EQ(cases[i].status, status[id]) << cases[i].name;
        EXPECT_NE(std::string::npos, shown.find(id + " 18:" + std::to_string(10 + i) + ":00.00 00:01:00.00 \"T\" status=" +
                                                cases[i].shown))
            << cases[i].name << " in\n" << shown;
    }
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}

// Both rounds use the same object, so the second also shows that the first left nothing behind.
TEST_F(EndToEnd, DisconnectReenteredFromItsOwnPlaylistClosed)
{
    BSTR params = Bstr(Params(Address(), "e2e", {1}));
    const struct { const char* what; bool connect; HRESULT nested; } cases[] = {
        {"Disconnect inside Disconnect", false, KEL_S_OK},
        {"Connect inside Disconnect", true, E_UNEXPECTED},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ReenteringSink host;
        ASSERT_EQ(KEL_S_OK, Connect(Address(), {1, 2}));
        ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
        ASSERT_TRUE(host.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "KIDS101")));
        // The sink gets the object only after the entries have arrived and loses it after
        // Disconnect, so the nested call can come only from the teardown. The plain Disconnect at
        // the end of the round then has nothing to call into.
        host.atmn = atmn;
        host.connect = c.connect;
        host.params = params;
        EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
        host.atmn = nullptr;
        EXPECT_EQ(c.nested, host.result.load());
        // Two lists were open, so exactly two closings are due; more would mean that the nested
        // call ran the teardown again.
        EXPECT_EQ(2u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
        EXPECT_EQ(1, host.refs.load());
        bool closed = false;
        // The server sees the closed link in its own time, so the count is polled for about ten
        // seconds at most, 2000 times 5 ms.
        for (int i = 0; i < 2000 && !closed; ++i)
        {
            closed = server->connectionCount() == 0;
            if (!closed)
                Sleep(5);
        }
        EXPECT_TRUE(closed) << "the link to the system stayed open";

        // Without this, the ID1859 of the first connection would satisfy the wait below at once,
        // and the old closings would be counted with the new one.
        host.Clear();
        ASSERT_EQ(KEL_S_OK, Connect(Address(), {1}));
        ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
        EXPECT_TRUE(host.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "ID1859")));
        EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
        EXPECT_EQ(1u, host.Count(SinkCall::PlaylistChange, PlaylistClosed));
        EXPECT_EQ(1, host.refs.load());
    }
    SysFreeString(params);
}

TEST_F(EndToEnd, UnreachableSystem)
{
    // The address is read while the server still runs; stopping it then leaves a port with nobody
    // listening. TearDown calls stop once more, so stop has to bear a second call.
    std::string address = Address();
    server->stop();
    EXPECT_EQ(KEL_E_LOUTH_CONNECT, Connect(address, {1}));
    EXPECT_EQ(KEL_S_OK, atmn->IsConnected());
    EXPECT_LT(source->AdviseSink(&sink), 0);
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}

TEST_F(EndToEnd, FirstStatusReadFails)
{
    ASSERT_EQ(0u, sim->execute("fail status on").find("ok"));
    // The system can be reached but its first status cannot be read, which has an error code of
    // its own. The same object must connect normally once the fault is switched off.
    EXPECT_EQ(KEL_E_LOUTH_STATUS, Connect(Address(), {1}));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
    ASSERT_EQ(0u, sim->execute("fail status off").find("ok"));
    EXPECT_EQ(KEL_S_OK, Connect(Address(), {1}));
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}

TEST_F(EndToEnd, LastReleaseWhilePolling)
{
    ASSERT_EQ(KEL_S_OK, Connect(Address(), {1}));
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "WX1815")));
    source->Release();
    source = nullptr;
    EXPECT_EQ(0u, atmn->Release());
    atmn = nullptr;
    // Counted without waiting: the last Release does the work of Disconnect before it returns, so
    // the closing must already be recorded.
    EXPECT_EQ(1u, sink.Count(SinkCall::PlaylistChange, PlaylistClosed));
}

// The host's sink holds the last reference and lets it go inside a notification on
// the worker thread: the Release returns, the link to the system is closed, and the
// module can be unloaded once the worker's thread has ended.
TEST_F(EndToEnd, LastReleaseInsideAWorkerNotification)
{
    DroppingSink host;
    ASSERT_EQ(KEL_S_OK, Connect(Address(), {1}));
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&host));
    ASSERT_TRUE(host.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "ID1859")));
    EXPECT_EQ(1, server->connectionCount());
    // The reference moves to the sink without an AddRef. With atmn nulled and source released, the
    // sink's is the last one, and TearDown has nothing left to release.
    host.held = atmn;
    atmn = nullptr;
    source->Release();
    source = nullptr;
    // Armed last, when the sink already owns the only reference; the event added next then causes
    // the notification in which it lets go.
    host.armed = true;
    ASSERT_EQ(0u, sim->execute("event 1 NEW1 18:40:00.00 00:01:00.00 \"LATE ADD\"").find("ok"));
    // The predicate ignores the calls and watches releasedTo, which is -1 until Release has
    // returned and then holds the returned count, expected to be 0.
    ASSERT_TRUE(host.WaitFor([&](const std::vector<SinkCall>&) { return host.releasedTo != -1; }))
        << "the last Release inside a notification did not return";
    EXPECT_EQ(0, host.releasedTo.load());
    bool idle = false;
    for (int i = 0; i < 2000 && !idle; ++i)
    {
        idle = module.Idle();
        if (!idle)
            Sleep(5);
    }
    EXPECT_TRUE(idle) << "the module never reported that it can unload";
    bool closed = false;
    for (int i = 0; i < 2000 && !closed; ++i)
    {
        closed = server->connectionCount() == 0;
        if (!closed)
            Sleep(5);
    }
    EXPECT_TRUE(closed) << "the link to the system stayed open";
    std::vector<SinkCall> calls = host.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(SinkCall::PlaylistChange, calls.back().kind);
    EXPECT_EQ(PlaylistClosed, calls.back().code);
    // The closing is delivered on the thread that made the last Release, here the worker itself,
    // and no call comes after it.
    EXPECT_EQ(host.releaseThread.load(), calls.back().thread);
    EXPECT_EQ(1, host.refs.load());
}

namespace {
// Identifier to status of the primary events of one simulated list, from "show <n>".
std::map<std::string, std::string> SystemPicture(louthsim::Simulator& sim, int list)
{
    std::map<std::string, std::string> out;
    // "ok list N ...:" then "  <pos> <id> ... status=<word> ..." a line per event.
    std::istringstream lines(sim.execute("show " + std::to_string(list)));
    std::string line;
    // Drops the heading line, which would otherwise be read as an event.
    std::getline(lines, line);
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string pos, id, word, status;
        words >> pos >> id;
        bool primary = true;
        while (words >> word)
        {
            if (word.compare(0, 7, "status=") == 0)
                status = word.substr(7);
            if (word.compare(0, 5, "type=") == 0 && word != "type=0")
                primary = false;
        }
        if (primary && !id.empty())
            out[id] = status;
    }
    return out;
}

// The host's picture of one list from its notifications, statuses as the system's words.
std::map<std::string, std::string> HostPicture(const std::vector<SinkCall>& calls, long list)
{
    std::map<std::string, std::string> out;
    for (const SinkCall& c : calls)
    {
        if (c.kind != SinkCall::EntryChange || c.playlistId != list)
            continue;
        if (c.code == EntryRemoved)
            out.erase(c.entryId);
        else
            out[c.entryId] = c.status == Standby ? "standby" : c.status == Skipped ? "skipped" : "other";
    }
    return out;
}
}

// A reply cut short is ignored, and the list is read again: a change made while the
// replies were short reaches the host once they are whole again.
TEST_F(EndToEnd, ShortReplyThenAGoodOneGivesTheSystemsPicture)
{
    ASSERT_EQ(KEL_S_OK, Connect(Address(), {2}));
    ASSERT_EQ(KEL_S_OK, source->AdviseSink(&sink));
    ASSERT_TRUE(sink.WaitFor(Has(SinkCall::EntryChange, EntryAdded, "KIDS101")));
    ASSERT_EQ(0u, sim->execute("reply events short").find("ok"));
    ASSERT_EQ(0u, sim->execute("status 2 KIDS101 skipped").find("ok"));
    ASSERT_EQ(0u, sim->execute("event 2 NEW1 18:40:00.00 00:01:00.00 \"LATE ADD\"").find("ok"));
    Sleep(200);   // a few polls see the short replies
    ASSERT_EQ(0u, sim->execute("reply normal").find("ok"));
    // Taken after both changes, so it should hold KIDS101 as skipped and NEW1. The size check
    // makes sure the parser found both, since an empty picture could match a host that knows
    // nothing.
    std::map<std::string, std::string> system = SystemPicture(*sim, 2);
    ASSERT_EQ(2u, system.size());
    EXPECT_TRUE(sink.WaitFor([&](const std::vector<SinkCall>& calls) { return HostPicture(calls, 2) == system; }))
        << "the host's picture stayed behind the system's";
    EXPECT_EQ(KEL_S_OK, atmn->Disconnect());
}
