// The connection, polling and the update cycle over a fake vendor library that
// serves byte buffers built here.  Poll is driven directly: 1819 polls take no time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <unordered_map>

#include "HarrisConnection.h"
#include "KelErrCapture.h"
#include "KelModuleLock.h"
#include "LouthTestSupport.h"
#include "PollRhythm.h"

using namespace louthtest;

// Allocation failures on demand: while armed with n, the n-th allocation from then
// on throws std::bad_alloc (once).  Only this program's allocations pass here.
namespace {
long g_failAfter = 0;
}

void* operator new(std::size_t size)
{
    if (g_failAfter > 0 && --g_failAfter == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return operator new(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// This program's operator new is malloc underneath, so free is its match; GCC's
// check takes the call for the standard operator's pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

CElementNode Root(CXMLDoc& doc, const std::string& xml)
{
    CMemXMLSrc src;
    src.SetMemPtr(String(xml.c_str()));
    doc.Parse(src);
    return doc.GetRootElement();
}

class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override { baseline = KelModuleLockCount(); }
    void TearDown() override
    {
        delete conn;
        EXPECT_EQ(1, sink.refs.load());
        EXPECT_EQ(baseline, KelModuleLockCount());
    }

    // Connects with the lists present and asked for, registers the sink.
    void Open(const std::vector<int>& lists)
    {
        for (int n : lists)
            api.SetPresent(n);
        conn = new HarrisConnection(api);
        conn->SetConnectPause(0);
        CXMLDoc doc;
        ASSERT_EQ(KEL_S_OK, conn->Connect(Root(doc, Params("srv", "cli", lists))));
        conn->SetSink(&sink);
    }

    HarrisPlaylist* First() { return TList<HarrisPlaylist*>::Iterator(conn->Playlists()).iterator(); }

    // Trace lines holding the text.
    size_t LinesWith(const std::string& text)
    {
        size_t n = 0;
        for (const std::string& line : log.Lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

    std::vector<SinkCall> Changes()
    {
        std::vector<SinkCall> out;
        for (const SinkCall& c : sink.Calls())
            if (c.kind == SinkCall::EntryChange || c.kind == SinkCall::EntryOnAir)
                out.push_back(c);
        return out;
    }

    // Serves events for list n and moves its change byte, then polls once.
    void Read(int n, const std::vector<Event>& events)
    {
        api.SetReply(n, EventBufferOf(events));
        api.Touch(n);
        sink.Clear();
        ASSERT_EQ(0, conn->Poll());
    }

    KelErrCapture log;
    FakeLouthApi api;
    RecordingSink sink;
    HarrisConnection* conn = nullptr;
    LONG baseline = 0;
};

std::vector<Event> Three()
{
    std::vector<Event> e(3);
    e[0].id = "E0"; e[0].hour = 10;
    e[1].id = "E1"; e[1].hour = 11; e[1].status = 0x0040; e[1].segment = 3;
    e[2].id = "E2"; e[2].hour = 12;
    return e;
}

} // namespace

TEST_F(LinkTest, NewConnectionIsEmpty)
{
    HarrisConnection c(api);
    EXPECT_EQ(0, c.Handle());
    EXPECT_EQ(0, c.Playlists().count());
    EXPECT_EQ(nullptr, c.Sink());
    EXPECT_EQ(0, c.RefreshCounter());
    EXPECT_EQ(0, c.UpdateCounter());
    TimeStamp t = c.SystemTime();
    EXPECT_EQ(0, t.dayNumber() + t.hour() + t.minute() + t.second() + t.frame());
}

TEST_F(LinkTest, ParametersAndDiscovery)
{
    struct Case { std::string xml; std::string server, client; std::vector<int> found; };
    const std::string present = "<Playlists><P name=\"Play List5\" active=\"true\"/><P name=\"Play List2\" active=\"true\"/>"
                                "<P name=\"Play List 3\" active=\"true\"/><P name=\"Play List12\" active=\"true\"/>"
                                "<P name=\"Play List4\" active=\"yes\"/><P name=\"Play List9\" active=\"true\"/></Playlists>";
    Case cases[] = {
        {"<R><Params><A name=\"client\" value=\"c\"/><B name=\"server\" value=\"s1\"/><C name=\"port\" value=\"9\"/>"
         "<D name=\"server\" value=\"s2\"/></Params>" + present + "</R>", "s2", "c", {2, 5, 12}},
        // Laid out with white space between the elements, as a host would write it.
        {"<R>\n  <Params>\n    <Param name=\"server\" value=\"s\"/>\n    <Param name=\"client\" value=\"k\"/>\n"
         "  </Params>\n  <Playlists>\n    <P name=\"Play List3\" active=\"true\"/>\n  </Playlists>\n</R>\n",
         "s", "k", {3}},
        {"<R><Params/></R>", "", "", {}},
        {"not xml", "", "", {}},
    };
    for (int n : {2, 3, 4, 5, 12})
        api.SetPresent(n);   // 9 is asked for but not present
    for (const Case& c : cases)
    {
        log.Clear();
        HarrisConnection h(api);
        h.SetConnectPause(0);
        CXMLDoc doc;
        EXPECT_EQ(KEL_S_OK, h.Connect(Root(doc, c.xml)));
        EXPECT_EQ(c.server, api.lastServer);
        EXPECT_EQ(c.client, api.lastClient);
        std::vector<int> found;
        for (TList<HarrisPlaylist*>::Iterator it(h.Playlists()); !it.atEnd(); it.Step())
            found.push_back(it.iterator()->GetId());
        EXPECT_EQ(c.found, found);
        for (int n : c.found)
            EXPECT_EQ(1u, log.CountLines("Discovered Playlist: Play List" + std::to_string(n)));
        h.Close();
    }
}

TEST_F(LinkTest, ConnectFailures)
{
    CXMLDoc doc;
    api.connectHandle = 0;
    {
        HarrisConnection h(api);
        EXPECT_EQ(KEL_E_LOUTH_CONNECT, h.Connect(Root(doc, Params("s", "c", {1}))));
        EXPECT_EQ(1u, log.CountLines("Failed to connect to Louth system\n"));
        EXPECT_EQ(std::vector<int32_t>{(int32_t)KEL_E_LOUTH_CONNECT}, log.EventCodes());
        EXPECT_EQ(1u, log.CountLines("HarrisLouth"));
        h.Close();
        EXPECT_EQ(0, api.closes.load());   // no connection, nothing to close
    }
    log.Clear();
    api.connectHandle = 9;
    api.statusResult = 0;
    api.SetPresent(1);
    {
        HarrisConnection h(api);
        h.SetConnectPause(0);
        EXPECT_EQ(KEL_E_LOUTH_STATUS, h.Connect(Root(doc, Params("s", "c", {1}))));
        EXPECT_EQ(std::vector<int32_t>{(int32_t)KEL_E_LOUTH_CONNECT}, log.EventCodes());
        EXPECT_EQ(1u, log.CountLines("Error in GetStatus().  Return code = 0"));
        EXPECT_EQ(0, h.Playlists().count());
        // Closed at once (no worker will use it) and not a second time by Close.
        EXPECT_EQ(1, api.closes.load());
        EXPECT_EQ(9, api.lastClosed);
        EXPECT_EQ(0, h.Handle());
        h.Close();
        EXPECT_EQ(1, api.closes.load());
    }
}

TEST_F(LinkTest, SystemTimeFromStatus)
{
    struct { unsigned days; int h, m, s, f; int y, mo, d, eh; } cases[] = {
        {0, 1, 2, 3, 4, 1900, 1, 1, 1},
        {37572, 12, 0, 0, 0, 2002, 11, 14, 12},
        {65535, 0, 0, 0, 0, 2079, 6, 6, 0},
        {37572, 23, 59, 59, 30, 2002, 11, 15, 0},
    };
    Open({});
    for (auto c : cases)
    {
        api.SetDate(c.days);
        api.SetClock(c.h, c.m, c.s, c.f);
        ASSERT_EQ(0, conn->Poll());
        TimeStamp t = conn->SystemTime();
        EXPECT_EQ(c.y, t.year()); EXPECT_EQ(c.mo, t.month()); EXPECT_EQ(c.d, t.day());
        EXPECT_EQ(c.eh, t.hour());
    }
    // A failed status read changes neither the time nor the counters.
    int32_t refresh = conn->RefreshCounter();
    api.statusResult = 0;
    api.SetClock(5, 5, 5, 5);
    EXPECT_EQ(-1, conn->Poll());
    EXPECT_EQ(0, conn->SystemTime().hour());
    EXPECT_EQ(refresh, conn->RefreshCounter());
}

TEST_F(LinkTest, RefreshEvery1819Polls)
{
    Open({2, 5});
    // Connect's own poll counted: the first pass comes with the 1818th poll after it.
    for (int i = 0; i < 1817; ++i)
        ASSERT_EQ(0, conn->Poll());
    EXPECT_EQ(0u, sink.Count(SinkCall::PlaylistRefresh));
    ASSERT_EQ(0, conn->Poll());
    std::vector<SinkCall> calls = sink.Calls();
    std::vector<long> ids;
    for (const SinkCall& c : calls)
        if (c.kind == SinkCall::PlaylistRefresh)
        {
            ids.push_back(c.playlistId);
            EXPECT_EQ(0, c.code);
        }
    EXPECT_EQ((std::vector<long>{2, 5}), ids);
    for (int i = 0; i < 1819; ++i)
        ASSERT_EQ(0, conn->Poll());
    EXPECT_EQ(4u, sink.Count(SinkCall::PlaylistRefresh));
    conn->Close();
}

TEST_F(LinkTest, RequestFormatAndQuietList)
{
    Open({3});
    Read(3, Three());
    ASSERT_EQ(8u, api.lastRequest.size());
    EXPECT_EQ((std::vector<unsigned char>{5, 1, 3, 0, 0, 0, 44, 0}), api.lastRequest);
    EXPECT_EQ(4584, api.lastRequestSize);
    EXPECT_EQ(1u, log.CountLines("\n\nUpdating playlist...."));
    int sends = api.sends;
    sink.Clear();
    for (int i = 0; i < 5; ++i)
        conn->Poll();                  // change bytes did not move
    EXPECT_EQ(sends, api.sends.load());
    EXPECT_TRUE(sink.Calls().empty());
    // Each of the four change bytes moves the list on its own.
    for (int offset : {1, 2, 41, 40})
    {
        api.lists[2][offset] += 1;
        conn->Poll();
        EXPECT_EQ(++sends, api.sends.load()) << offset;
    }
    conn->Close();
}

TEST_F(LinkTest, AddChangeOnAirRemoveAndReturn)
{
    Open({3});
    std::vector<Event> ev = Three();
    Read(3, ev);
    std::vector<SinkCall> c = Changes();
    ASSERT_EQ(3u, c.size());
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(EntryAdded, c[i].code);
        EXPECT_EQ("E" + std::to_string(i), c[i].entryId);
        EXPECT_EQ(3, c[i].playlistId);
    }
    HarrisPlaylist* p = First();
    EXPECT_EQ(3, p->NextEntryNumber());

    Read(3, ev);                       // unchanged
    EXPECT_TRUE(Changes().empty());

    ev[1].status = 0x0002;             // Standby -> Running, segment 3
    Read(3, ev);
    c = Changes();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(SinkCall::EntryOnAir, c[0].kind);
    EXPECT_EQ(3, c[0].code);
    EXPECT_EQ(EntryChanged, c[1].code);
    EXPECT_EQ(c[0].entry, c[1].entry);
    EXPECT_EQ(Running, c[1].status);
    EXPECT_EQ(c[1].entry, static_cast<IKelAtmnEntry*>(p->Store().GetEntry(1)));

    ev[0].status = 0x0002;             // on air without a segment: only the change
    Read(3, ev);
    c = Changes();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(EntryChanged, c[0].code);

    std::vector<Event> two(ev.begin(), ev.begin() + 2);
    IKelAtmnEntry* third = p->Store().GetEntry(2);
    Read(3, two);
    c = Changes();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(EntryRemoved, c[0].code);
    EXPECT_EQ(third, c[0].entry);
    EXPECT_FALSE(p->Store().Contains(2));

    Read(3, ev);                       // it returns under a new number
    c = Changes();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(EntryAdded, c[0].code);
    EXPECT_TRUE(p->Store().Contains(3));
    conn->Close();
}

TEST_F(LinkTest, MovedOnAirTimeSecondariesAndEmptyReading)
{
    Open({1});
    std::vector<Event> ev = Three();
    ev.push_back(Event());
    ev[3].id = "SEC"; ev[3].type = 2;  // secondary (a first byte of 1 would mark the extended layout)
    Read(1, ev);
    EXPECT_EQ(3u, Changes().size());

    ev[0].minute = 1;                  // 1 minute: the same event, changed
    Read(1, ev);
    std::vector<SinkCall> c = Changes();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(EntryChanged, c[0].code);

    ev[0].minute = 3;                  // 2 minutes more: added anew, then the old removed
    Read(1, ev);
    c = Changes();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(EntryAdded, c[0].code);
    EXPECT_EQ(EntryRemoved, c[1].code);
    EXPECT_EQ("E0", c[1].entryId);

    Read(1, {});                       // count 0: everything removed
    EXPECT_EQ(3u, sink.Count(SinkCall::EntryChange, EntryRemoved));
    HarrisPlaylist* p = First();
    EXPECT_EQ(0, p->Store().Count());
    EXPECT_EQ(0, p->KeyTable().count());
    conn->Close();
}

TEST_F(LinkTest, RepeatsWithinOneReading)
{
    Open({1});
    Event a;
    Event b = a; b.second = 30;        // same key text, 30 s apart: one number
    Read(1, {a, b});
    std::vector<SinkCall> c = Changes();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(EntryAdded, c[0].code);
    EXPECT_EQ(EntryChanged, c[1].code);
    HarrisPlaylist* p = First();
    EXPECT_EQ(1, p->Store().Count());
    conn->Close();
}

namespace {
// Two event identifiers whose key texts (with the title NEWS, no segment, 0:30:00.00)
// share a text hash and differ in length by two or more, so that the longer one's
// bytes run past the shorter one's buffer (its text and zero byte); found by search,
// so that they collide whatever the hash mixes.
bool CollidingIds(std::string& shorter, std::string& longer)
{
    const char tail[] = "-NEWS--1-00:30:00.00";
    char text[40];
    auto keyText = [&](int digits, int n) {
        int length = std::snprintf(text, sizeof text, "K%0*d%s", digits, n, tail);
        return EntryKeyTextHash(text, (size_t)length);
    };
    // Every six-character identifier K00000 to K99999, then eight-character ones
    // until one shares a hash with one of them (some 4e4 tries for a 32-bit hash).
    std::unordered_map<uint32_t, int> shortOnes;
    shortOnes.reserve(200000);
    for (int i = 0; i < 100000; ++i)
        shortOnes.emplace(keyText(5, i), i);
    for (int j = 0; j < 10000000; ++j)
    {
        auto hit = shortOnes.find(keyText(7, j));
        if (hit == shortOnes.end())
            continue;
        std::snprintf(text, sizeof text, "K%05d", hit->second);
        shorter = text;
        std::snprintf(text, sizeof text, "K%07d", j);
        longer = text;
        return true;
    }
    return false;
}
}

// Key texts of different lengths that share a hash are different keys, and telling
// them apart reads nothing past the shorter text.
TEST_F(LinkTest, KeysOfDifferentLengthsSharingAHash)
{
    std::string shortId, longId;
    ASSERT_TRUE(CollidingIds(shortId, longId));
    Event a; a.id = shortId;
    Event b; b.id = longId;

    KelComPtr<HarrisPlaylistEntry> ea = KelComPtr<HarrisPlaylistEntry>::Adopt(new HarrisPlaylistEntry);
    KelComPtr<HarrisPlaylistEntry> eb = KelComPtr<HarrisPlaylistEntry>::Adopt(new HarrisPlaylistEntry);
    const TimeStamp now(11, 14, 2002, 12, 0, 0, 0, 30);
    ea->Parse(PlainRecord(a).data(), now);
    eb->Parse(PlainRecord(b).data(), now);
    const EntryKey ka = ea->MakeKey(), kb = eb->MakeKey();
    ASSERT_EQ(ka.TextHash(), kb.TextHash()) << ka.text.c_str() << " " << kb.text.c_str();
    ASSERT_LE(ka.text.length() + 2, kb.text.length());
    // Stored as a key table stores them (a buffer just long enough), either way round.
    const EntryKey sa(KELString(ka.text.c_str(), ka.text.length()), ka.onAir, ka.TextHash());
    const EntryKey sb(KELString(kb.text.c_str(), kb.text.length()), kb.onAir, kb.TextHash());
    EntryKeyText ta, tb;
    const EntryKeyProbe pa = ea->WriteKeyText(ta), pb = eb->WriteKeyText(tb);
    EXPECT_FALSE(Matches(sa, pb));
    EXPECT_FALSE(Matches(sb, pa));
    EXPECT_TRUE(Matches(sa, pa));
    EXPECT_TRUE(Matches(sb, pb));
    EXPECT_FALSE(sa == kb);
    EXPECT_FALSE(sb == ka);

    // In one reading: two events, two numbers; read again, nothing to tell.
    Open({1});
    Read(1, {a, b});
    std::vector<SinkCall> c = Changes();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(shortId, c[0].entryId);
    EXPECT_EQ(longId, c[1].entryId);
    EXPECT_EQ(EntryAdded, c[1].code);
    EXPECT_EQ(2, First()->Store().Count());
    Read(1, {b, a});
    EXPECT_TRUE(Changes().empty());
    Read(1, {b});
    c = Changes();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(EntryRemoved, c[0].code);
    EXPECT_EQ(shortId, c[0].entryId);
    conn->Close();
}

// A repeat that also matches a different pair of the last reading: that pair's entry
// is reported removed and unfiled, not left filed behind the host's back.
TEST_F(LinkTest, RepeatMatchingAnotherOldPairStillRemovesIt)
{
    Open({1});
    Event k1; k1.minute = 0;
    Event k2 = k1; k2.minute = 3;      // a different key: 3 minutes apart
    Read(1, {k1, k2});
    HarrisPlaylist* p = First();
    ASSERT_EQ(2, p->Store().Count());

    Event x = k1; x.second = 30; x.minute = 1;   // 0:01:30, matches k1 (number 0)
    Event y = k1; y.second = 30; y.minute = 2;   // 0:02:30, matches x in this reading and k2
    Read(1, {x, y});
    EXPECT_EQ(1u, sink.Count(SinkCall::EntryChange, EntryRemoved));
    EXPECT_EQ(1, p->Store().Count());
    EXPECT_EQ(p->KeyTable().count(), p->Store().Count());
    conn->Close();
}

// Bad event buffers: nothing read past the bytes received, the playlist keeps its
// last good picture, and the list is read again (its change bytes are not taken)
// until a reading is whole.
TEST_F(LinkTest, MalformedReadingKeepsPictureAndIsReadAgain)
{
    Open({1});
    Read(1, Three());
    HarrisPlaylist* p = First();

    struct Case { const char* what; std::vector<unsigned char> buffer; int32_t length; };
    std::vector<unsigned char> good = EventBufferOf(Three());
    std::vector<unsigned char> tooMany = good;
    Put16(tooMany, 6, 45);             // 45 plain records cannot fit in 4584 bytes
    std::vector<unsigned char> hugeCount = good;
    Put16(hugeCount, 6, 0x7FFF);
    Event e;
    std::vector<unsigned char> ext = ExtendedRecord(e, 0x0000, {"XY", "abc"});
    ext[107] = 0xF0; ext[108] = 0x7F;  // L1 runs past the end
    std::vector<unsigned char> badExt = EventBuffer({ext});
    Case cases[] = {
        {"count beyond the buffer", tooMany, 4584},
        {"huge count", hugeCount, 4584},
        {"record past the bytes received", good, 8 + 2 * 104 + 50},
        {"extension length past the end", badExt, 4584},
    };
    int round = 0;
    for (Case& c : cases)
    {
        int32_t counter = p->ChangeCounter(0);
        api.SetReply(1, c.buffer, c.length);
        api.Touch(1);
        sink.Clear();
        log.Clear();
        int sends = api.sends;
        int32_t filed = p->Store().Count();
        ASSERT_EQ(0, conn->Poll());
        EXPECT_EQ(sends + 1, api.sends.load()) << c.what;
        EXPECT_TRUE(Changes().empty()) << c.what;
        EXPECT_EQ(filed, p->Store().Count()) << c.what;
        EXPECT_EQ(filed, p->KeyTable().count()) << c.what;
        EXPECT_EQ(counter, p->ChangeCounter(0)) << c.what;
        EXPECT_EQ(1u, LinesWith("reading ignored")) << c.what;

        // Read again once its second has passed: a whole reading now, with an event
        // of its own, reaches the host.
        std::vector<Event> now = Three();
        now.push_back(Event());
        now.back().id = "X" + std::to_string(round++);
        api.SetReply(1, EventBufferOf(now));
        for (int i = 0; i < 40 && api.sends == sends + 1; ++i)
            conn->Poll();
        EXPECT_EQ(sends + 2, api.sends.load()) << c.what;
        EXPECT_EQ(1u, sink.Count(SinkCall::EntryChange, EntryAdded)) << c.what;
        EXPECT_EQ(now.back().id, Changes().empty() ? "" : Changes()[0].entryId) << c.what;
        EXPECT_NE(counter, p->ChangeCounter(0)) << c.what;
        EXPECT_EQ(1u, LinesWith("event buffer whole again after 1 malformed readings")) << c.what;
    }
    conn->Close();
}

// While a list's readings stay malformed its re-reads are spaced out, from one second
// of polls doubling up to thirty, with one trace line as the streak starts and one as
// it ends; then the list is read on every change again.
TEST_F(LinkTest, MalformedStreakIsReadAgainAtGrowingIntervals)
{
    Open({1});
    Read(1, Three());
    std::vector<unsigned char> bad = EventBufferOf(Three());
    Put16(bad, 6, 45);
    api.SetReply(1, bad);
    api.Touch(1);
    log.Clear();
    conn->Poll();
    // ceil(delay / 33) polls for delays of 1, 2, 4, 8, 16, 30 and 30 s.
    const int gaps[] = {31, 61, 122, 243, 485, 910, 910};
    for (int gap : gaps)
    {
        int sends = api.sends;
        int polls = 0;
        while (api.sends == sends && polls < 2000)
        {
            ++polls;
            conn->Poll();
        }
        EXPECT_EQ(gap, polls);
    }
    EXPECT_EQ(1u, LinesWith("reading ignored"));
    EXPECT_EQ(1u, LinesWith("read again in 1000 ms"));

    api.SetReply(1, EventBufferOf(Three()));
    for (int i = 0; i < 910; ++i)
        conn->Poll();
    EXPECT_EQ(1u, LinesWith("event buffer whole again after 8 malformed readings"));
    int sends = api.sends;
    api.Touch(1);
    conn->Poll();
    EXPECT_EQ(sends + 1, api.sends.load());
    conn->Close();
}

// The back-off after a malformed reading holds back only the change bytes that gave
// it: bytes that move again (to a new value, or back to the last good reading's and
// on) are a new change, read on the next poll, and a good reading ends the streak.
TEST_F(LinkTest, MovedChangeBytesAfterAMalformedReadingAreReadAtOnce)
{
    Open({1});
    Read(1, Three());
    HarrisPlaylist* p = First();

    std::vector<unsigned char> good = EventBufferOf(Three());
    auto counting = [&](int count) {
        std::vector<unsigned char> b = good;
        Put16(b, 6, (unsigned)count);
        return b;
    };
    auto extension = [](unsigned length) {
        Event e;
        std::vector<unsigned char> r = ExtendedRecord(e, 0x0000, {"XY", "abc"});
        Put16(r, 107, length);
        return EventBuffer({r});
    };
    struct Bad { const char* what; std::vector<unsigned char> buffer; };
    const Bad bad[] = {
        {"1,000 records", counting(1000)},
        {"45 records", counting(45)},
        {"32,767 records", counting(0x7FFF)},
        {"extension length 0xFFFF", extension(0xFFFF)},
        {"extension length 0x8000", extension(0x8000)},
        {"extension past the end", extension(4584 - 109 + 1)},
    };
    // How the change bytes move after the malformed reading, as steps of the first
    // byte; a poll between steps.
    struct Move { const char* what; std::vector<int> steps; };
    const Move moves[] = {
        {"to a new value", {+1}},
        {"back to the good reading's, then on", {-1, +2}},
        {"back to the good reading's, then to the failed one's again", {-1, +1}},
    };
    int round = 0;
    for (const Bad& b : bad)
        for (const Move& m : moves)
        {
            SCOPED_TRACE(testing::Message() << b.what << ", bytes moved " << m.what);
            api.SetReply(1, b.buffer);
            api.Touch(1);
            log.Clear();
            ASSERT_EQ(0, conn->Poll());
            ASSERT_EQ(1u, LinesWith("reading ignored"));

            std::vector<Event> now = Three();
            now.push_back(Event());
            now.back().id = "M" + std::to_string(round++);
            api.SetReply(1, EventBufferOf(now));
            for (size_t i = 0; i < m.steps.size(); ++i)
            {
                if (i > 0)
                    conn->Poll();
                std::lock_guard<std::mutex> l(api.lock);
                api.lists[0][1] = (unsigned char)(api.lists[0][1] + m.steps[i]);
            }
            sink.Clear();
            for (int poll = 0; poll < 2 && sink.Count(SinkCall::EntryChange, EntryAdded) == 0; ++poll)
                conn->Poll();
            EXPECT_EQ(1u, sink.Count(SinkCall::EntryChange, EntryAdded)) << "not reported within two polls";
            EXPECT_EQ(now.back().id, Changes().empty() ? "" : Changes()[0].entryId);
            EXPECT_EQ(api.lists[0][1], p->ChangeCounter(0));
            EXPECT_EQ(1u, LinesWith("event buffer whole again after 1 malformed readings"));
        }
    conn->Close();
}

// The reading health the host is shown: each list in a malformed streak has its bit,
// the start is the earliest streak's (it moves on when that one ends), a failed
// exchange is not malformed, and status replies of the wrong size are counted and dated
// apart from other failed status reads and from the whole ones.
TEST_F(LinkTest, ReadingHealthNamesEachMalformedListAndTheEarliestStart)
{
    Open({1, 2, 3});
    for (int n : {1, 2, 3})
        Read(n, Three());
    HarrisConnection::ReadingHealth h = conn->Health();
    EXPECT_EQ(0u, h.malformedLists);
    EXPECT_EQ(0u, h.malformedSince);
    EXPECT_NE(0u, h.lastWholeEvents);
    EXPECT_EQ(4u, h.statusWhole) << "the first poll and one a reading";
    EXPECT_EQ(0u, h.statusMalformed);

    std::vector<unsigned char> bad = EventBufferOf(Three());
    Put16(bad, 6, 45);
    auto malform = [&](int n) {
        api.SetReply(n, bad);
        api.Touch(n);
        ASSERT_EQ(0, conn->Poll());
    };
    // Polls until the list's next reading has been made (its back-off has passed).
    auto mend = [&](int n) {
        api.SetReply(n, EventBufferOf(Three()));
        const uint32_t mask = conn->Health().malformedLists;
        for (int i = 0; i < 100 && conn->Health().malformedLists == mask; ++i)
            conn->Poll();
    };

    malform(2);
    h = conn->Health();
    EXPECT_EQ(1u << 1, h.malformedLists);
    const uint32_t since2 = h.malformedSince;
    EXPECT_NE(0u, since2);
    // The two streaks begin at different ticks (GetTickCount steps by up to 16 ms on Windows).
    Sleep(40);
    malform(3);
    h = conn->Health();
    EXPECT_EQ((1u << 1) | (1u << 2), h.malformedLists);
    EXPECT_EQ(since2, h.malformedSince) << "the earliest streak's start";

    // A failed exchange on list 1 is no malformed reading.
    api.receiveResult = -6;
    api.Touch(1);
    conn->Poll();
    api.receiveResult = 0;
    EXPECT_EQ((1u << 1) | (1u << 2), conn->Health().malformedLists);

    mend(2);
    h = conn->Health();
    EXPECT_EQ(1u << 2, h.malformedLists);
    EXPECT_GT((int32_t)(h.malformedSince - since2), 0) << "list 3's start now";
    mend(3);
    h = conn->Health();
    EXPECT_EQ(0u, h.malformedLists);
    EXPECT_EQ(0u, h.malformedSince);

    struct StatusCase { unsigned char result; uint32_t malformed; };
    const StatusCase cases[] = {{4, 1}, {0, 1}, {3, 1}, {2, 1}, {4, 2}};
    for (const StatusCase& c : cases)
    {
        api.statusResult = c.result;
        const HarrisConnection::ReadingHealth before = conn->Health();
        EXPECT_EQ(-1, conn->Poll());
        h = conn->Health();
        EXPECT_EQ(c.malformed, h.statusMalformed) << "result " << int(c.result);
        EXPECT_EQ(before.statusWhole, h.statusWhole) << "result " << int(c.result);
        if (c.result == 4)
            EXPECT_NE(0u, h.lastStatusMalformed);
        else
            EXPECT_EQ(before.lastStatusMalformed, h.lastStatusMalformed) << "result " << int(c.result);
    }
    api.statusResult = 1;
    const HarrisConnection::ReadingHealth failed = conn->Health();
    ASSERT_EQ(0, conn->Poll());
    h = conn->Health();
    EXPECT_EQ(failed.statusWhole + 1, h.statusWhole);
    EXPECT_EQ(failed.statusMalformed, h.statusMalformed);
    EXPECT_EQ(failed.lastStatusMalformed, h.lastStatusMalformed);
    conn->Close();
}

TEST_F(LinkTest, FailedExchangeIsNoReadingAndIsRetried)
{
    Open({1});
    Read(1, Three());
    HarrisPlaylist* p = First();
    int32_t counter = p->ChangeCounter(0);

    // Not sent: no reply is fetched, whatever the buffer still holds.
    api.sendResult = -3;
    api.SetReply(1, EventBufferOf({}));
    api.Touch(1);
    sink.Clear();
    int receives = api.receives;
    conn->Poll();
    EXPECT_EQ(receives, api.receives.load());
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(3, p->Store().Count());
    EXPECT_EQ(counter, p->ChangeCounter(0));
    api.sendResult = 0;
    api.SetReply(1, EventBufferOf(Three()));

    api.receiveResult = -3;            // link failure: nothing received
    api.Touch(1);
    sink.Clear();
    conn->Poll();
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(3, p->Store().Count());
    EXPECT_EQ(counter, p->ChangeCounter(0));

    api.receiveResult = 0;             // a short reply (under 8 bytes) is no reading either
    api.SetReply(1, EventBufferOf({}), 6);
    conn->Poll();
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(counter, p->ChangeCounter(0));

    api.SetReply(1, EventBufferOf(Three()));
    int sends = api.sends;
    conn->Poll();                      // retried, same content: nothing to tell
    EXPECT_EQ(sends + 1, api.sends.load());
    EXPECT_TRUE(Changes().empty());
    EXPECT_NE(counter, p->ChangeCounter(0));
    conn->Close();
}

TEST_F(LinkTest, CloseSendsPlaylistClosedInOrderAndReleases)
{
    Open({2, 5});
    Read(2, Three());
    IKelAtmnPlaylist* held = First()->Interface();
    held->AddRef();                    // the host keeps list 2
    sink.Clear();
    EXPECT_EQ(KEL_S_OK, conn->Close());
    std::vector<SinkCall> c = sink.Calls();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(2, c[0].playlistId);
    EXPECT_EQ(5, c[1].playlistId);
    for (const SinkCall& s : c)
    {
        EXPECT_EQ(SinkCall::PlaylistChange, s.kind);
        EXPECT_EQ(PlaylistClosed, s.code);
    }
    EXPECT_EQ(0, conn->Playlists().count());
    EXPECT_EQ(1, api.closes.load());
    EXPECT_EQ(7, api.lastClosed);
    BSTR name = nullptr;
    held->GetName(&name);
    EXPECT_EQ("Play List2", Narrow(name));
    SysFreeString(name);
    EXPECT_EQ(0u, held->Release());    // the host's was the last reference
}

TEST_F(LinkTest, CloseWithoutSink)
{
    for (int n : {2, 5})
        api.SetPresent(n);
    conn = new HarrisConnection(api);
    conn->SetConnectPause(0);
    CXMLDoc doc;
    ASSERT_EQ(KEL_S_OK, conn->Connect(Root(doc, Params("s", "c", {2, 5}))));
    conn->Close();
    EXPECT_EQ(0, conn->Playlists().count());
    EXPECT_EQ(1, api.closes.load());
    EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(LinkTest, NewPlaylistState)
{
    HarrisPlaylist* p = new HarrisPlaylist(7, "Play List7", "");
    EXPECT_EQ(7, p->GetId());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(-1, p->ChangeCounter(i));
    EXPECT_EQ(0, p->KeyTable().count());
    EXPECT_EQ(0, p->Store().Count());
    EXPECT_EQ(0, p->NextEntryNumber());
    IKelEnumAtmnEntry* e = reinterpret_cast<IKelEnumAtmnEntry*>(1);
    EXPECT_EQ(KEL_E_NOTIMPL, p->GetEntries(&e));
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(0u, p->Release());
}

// A status read that fails reads no list, even one whose change bytes moved, and
// changes no counter; the next good poll reads it.
TEST_F(LinkTest, FailedPollReadsNothing)
{
    Open({1});
    api.SetReply(1, EventBufferOf(Three()));
    api.Touch(1);
    api.statusResult = 3;
    int sends = api.sends;
    log.Clear();
    EXPECT_EQ(-1, conn->Poll());
    EXPECT_EQ(sends, api.sends.load());
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_EQ(-1, First()->ChangeCounter(0));
    EXPECT_EQ(33, conn->RefreshCounter());   // Connect's poll only
    EXPECT_EQ(1u, log.CountLines("Error in GetStatus().  Return code = 3"));
    EXPECT_EQ(1u, log.Lines().size());
    api.statusResult = 1;
    EXPECT_EQ(0, conn->Poll());
    EXPECT_EQ(3u, sink.Count(SinkCall::EntryChange, EntryAdded));
    conn->Close();
}

// Additions come in record order, then the removals in the order of the last
// reading's key table (its record order), not in entry-number order.
TEST_F(LinkTest, RemovalsFollowAdditionsInOldKeyTableOrder)
{
    Open({1});
    Event a; a.id = "A"; a.hour = 10;
    Event b; b.id = "B"; b.hour = 11;
    Event c; c.id = "C"; c.hour = 12;
    Read(1, {a, b});                   // numbers 0 and 1
    Read(1, {b, a});                   // unchanged, key table now B, A
    EXPECT_TRUE(Changes().empty());
    Read(1, {c});
    std::vector<SinkCall> calls = Changes();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(EntryAdded, calls[0].code);
    EXPECT_EQ("C", calls[0].entryId);
    EXPECT_EQ(EntryRemoved, calls[1].code);
    EXPECT_EQ("B", calls[1].entryId);
    EXPECT_EQ(EntryRemoved, calls[2].code);
    EXPECT_EQ("A", calls[2].entryId);
    conn->Close();
}

// Fire_EntryOnAir comes before EntryChanged only when the status turns Running
// (from anything else, an unmapped word included) and the entry has a segment.
TEST_F(LinkTest, OnAirOnlyWhenTurningRunningWithASegment)
{
    struct Case { unsigned from, to; int segment; bool onAir; };
    const Case cases[] = {
        {0x0040, 0x0002, 3, true},     // Standby -> Running
        {0x0040, 0x0008, 4, true},     // Standby -> Running by the exact word
        {0x0010, 0x0002, 5, true},     // unmapped (old Unknown) -> Running
        {0x0001, 0x0002, 6, true},     // Done -> Running
        {0x0002, 0x0008, 7, false},    // Running -> Running, another word
        {0x0002, 0x0042, 8, false},    // Running -> Running, another word
        {0x0002, 0x0040, 9, false},    // Running -> Standby
        {0x0040, 0x0002, -1, false},   // no segment
        {0x0000, 0x0040, 10, false},   // Pending -> Standby
    };
    Open({1});
    int n = 0;
    for (const Case& k : cases)
    {
        Event e;
        e.id = "K" + std::to_string(n++);
        e.segment = k.segment;
        e.status = k.from;
        Read(1, {e});
        e.status = k.to;
        Read(1, {e});
        std::vector<SinkCall> calls = Changes();
        ASSERT_EQ(k.onAir ? 2u : 1u, calls.size()) << e.id;
        if (k.onAir)
        {
            EXPECT_EQ(SinkCall::EntryOnAir, calls[0].kind) << e.id;
            EXPECT_EQ(k.segment, calls[0].code) << e.id;
            EXPECT_EQ(calls[0].entry, calls[1].entry) << e.id;
        }
        EXPECT_EQ(SinkCall::EntryChange, calls.back().kind) << e.id;
        EXPECT_EQ(EntryChanged, calls.back().code) << e.id;
    }
    conn->Close();
}

namespace {
// A host sink whose own allocations never count: the failures are the module's.
class UnarmedSink : public RecordingSink
{
public:
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        long armed = g_failAfter;
        g_failAfter = 0;
        HRESULT hr = RecordingSink::Fire_EntryChange(p, e, change);
        g_failAfter = armed;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        long armed = g_failAfter;
        g_failAfter = 0;
        HRESULT hr = RecordingSink::Fire_EntryOnAir(p, e, segment);
        g_failAfter = armed;
        return hr;
    }
    // The entries the host was told of and not told removed.
    std::set<std::string> Picture()
    {
        std::set<std::string> ids;
        for (const SinkCall& c : Calls())
        {
            if (c.kind != SinkCall::EntryChange)
                continue;
            if (c.code == EntryRemoved)
                ids.erase(c.entryId);
            else
                ids.insert(c.entryId);
        }
        return ids;
    }
};

// The identifiers of the filed entries, reached through the key table; false when an
// entry is filed under a number that the table does not hold.
bool FiledThroughKeys(HarrisPlaylist& p, std::set<std::string>& ids)
{
    ids.clear();
    std::set<int32_t> numbers;
    for (HarrisKeyTable::ConstIterator it(p.KeyTable()); !it.atEnd(); it.Step())
    {
        int32_t number = it.iterator().value;
        if (!p.Store().Contains(number) || !numbers.insert(number).second)
            continue;
        BSTR b = nullptr;
        p.Store().GetEntry(number)->GetId(&b);
        ids.insert(Narrow(b));
        SysFreeString(b);
    }
    return (int32_t)numbers.size() == p.Store().Count();
}
}

// An allocation that fails at any point of a reading (the new key table, an entry,
// a key pair, a filing) leaves key table and store consistent and the host's picture
// equal to what is filed; reading the list again then gives the system's picture, and
// an empty reading removes everything, with nothing left alive.
TEST_F(LinkTest, AllocationFailureAnywhereInAReadingLosesNothing)
{
    std::vector<Event> second = Three();
    second[1].status = 0x0002;         // on air
    second.erase(second.begin() + 2);  // E2 gone
    for (const char* id : {"N1", "N2"})
    {
        second.push_back(Event());
        second.back().id = id;
        second.back().hour = 13;
    }
    second.push_back(Event());
    second.back().id = "S1";
    second.back().type = 0x80;         // secondary: never filed
    const std::vector<unsigned char> first = EventBufferOf(Three());
    const std::vector<unsigned char> next = EventBufferOf(second);
    const std::vector<unsigned char> empty = EventBufferOf({});
    const std::set<std::string> expected = {"E0", "E1", "N1", "N2"};
    TimeStamp now(11, 14, 2002, 12, 0, 0, 0, 30);

    int failures = 0;
    bool outlasted = false;   // an armed count the reading never reached: every allocation has failed once
    for (long n = 1; n < 5000; ++n)
    {
        HarrisPlaylist* p = new HarrisPlaylist(1, "Play List1", String());
        UnarmedSink host;
        ASSERT_EQ(HarrisPlaylist::ReadingApplied, p->ApplyReading(first.data(), first.size(), now, &host));
        g_failAfter = n;
        try
        {
            p->ApplyReading(next.data(), next.size(), now, &host);
        }
        catch (const std::bad_alloc&)
        {
        }
        // Still armed: the reading made fewer than n allocations, every one has failed once.
        const bool failed = g_failAfter == 0;
        g_failAfter = 0;

        std::set<std::string> filed;
        EXPECT_TRUE(FiledThroughKeys(*p, filed)) << "allocation " << n;
        EXPECT_EQ(host.Picture(), filed) << "allocation " << n;
        // The list is read again, as a failed reading is.
        ASSERT_EQ(HarrisPlaylist::ReadingApplied, p->ApplyReading(next.data(), next.size(), now, &host));
        EXPECT_TRUE(FiledThroughKeys(*p, filed)) << "allocation " << n;
        EXPECT_EQ(expected, filed) << "allocation " << n;
        EXPECT_EQ(expected, host.Picture()) << "allocation " << n;
        ASSERT_EQ(HarrisPlaylist::ReadingApplied, p->ApplyReading(empty.data(), empty.size(), now, &host));
        EXPECT_EQ(0, p->Store().Count()) << "allocation " << n;
        EXPECT_TRUE(host.Picture().empty()) << "allocation " << n;
        EXPECT_EQ(0u, p->Release());
        EXPECT_EQ(1, host.refs.load());
        if (!failed)
        {
            outlasted = true;
            break;
        }
        ++failures;
    }
    EXPECT_TRUE(outlasted);
    EXPECT_GE(failures, 2);   // the two new entries allocate, however lean the rest of the reading
    EXPECT_EQ(baseline, KelModuleLockCount());
}

namespace {
// A host that keeps every entry it is shown, with what the entry said at that moment.
class KeepingSink : public RecordingSink
{
public:
    struct Kept
    {
        IKelAtmnEntry* entry;
        std::string id, title;
        __TR_Status status;
        LONG segment;
        __TR_TimeCode onAir;
    };
    HRESULT STDMETHODCALLTYPE Fire_EntryChange(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG change) override
    {
        Keep(e);
        return RecordingSink::Fire_EntryChange(p, e, change);
    }
    HRESULT STDMETHODCALLTYPE Fire_EntryOnAir(IKelAtmnPlaylist* p, IKelAtmnEntry* e, LONG segment) override
    {
        Keep(e);
        return RecordingSink::Fire_EntryOnAir(p, e, segment);
    }
    static Kept Look(IKelAtmnEntry* e)
    {
        Kept k{e, "", "", Unknown, 0, {}};
        BSTR b = nullptr;
        e->GetId(&b);
        k.id = Narrow(b);
        SysFreeString(b);
        b = nullptr;
        e->GetTitle(&b);
        k.title = Narrow(b);
        SysFreeString(b);
        e->GetStatus(&k.status);
        e->GetSegmentNumber(&k.segment);
        e->GetOnAirTimeCode(&k.onAir);
        return k;
    }
    void Keep(IKelAtmnEntry* e)
    {
        e->AddRef();
        kept.push_back(Look(e));
    }
    std::vector<Kept> kept;
};
} // namespace

// Entries are made from records as they are read, and the readings go on while the host
// holds entries it was shown: whatever later readings hold (the same events unchanged,
// changes, new events, secondary events, repeats, removals), an entry the host keeps
// says what it said when the host got it.
TEST_F(LinkTest, EntriesTheHostKeepsNeverChange)
{
    Open({1});
    KeepingSink keeper;
    conn->SetSink(&keeper);
    std::vector<Event> events = Three();
    Event secondary;
    secondary.id = "S1";
    secondary.type = 0x80;
    std::vector<std::vector<Event>> readings;
    readings.push_back(events);
    events[1].status = 0x0002;                // on air
    readings.push_back(events);
    events.insert(events.begin(), secondary);  // a secondary event first, then the same three
    readings.push_back(events);
    Event fresh;
    fresh.id = "N1";
    fresh.title = "A LONGER TITLE!!";
    fresh.hour = 14;
    events.push_back(fresh);
    events.push_back(fresh);                   // a repeat of the new event
    events[2].title = "RETITLED";             // E1 changes its key: removed and added anew
    readings.push_back(events);
    readings.push_back(events);               // nothing changes
    readings.push_back({});                   // everything removed
    for (const std::vector<Event>& r : readings)
    {
        api.SetReply(1, EventBufferOf(r));
        api.Touch(1);
        ASSERT_EQ(0, conn->Poll());
    }
    ASSERT_GT(keeper.kept.size(), 8u);
    for (const KeepingSink::Kept& k : keeper.kept)
    {
        KeepingSink::Kept now = KeepingSink::Look(k.entry);
        SCOPED_TRACE(k.id + " " + k.title);
        EXPECT_EQ(k.id, now.id);
        EXPECT_EQ(k.title, now.title);
        EXPECT_EQ(k.status, now.status);
        EXPECT_EQ(k.segment, now.segment);
        EXPECT_EQ(k.onAir.m_lHour, now.onAir.m_lHour);
        EXPECT_EQ(k.onAir.m_lMinute, now.onAir.m_lMinute);
    }
    for (const KeepingSink::Kept& k : keeper.kept)
        k.entry->Release();
    conn->SetSink(&sink);
    EXPECT_EQ(1, keeper.refs.load());
    conn->Close();
}

// The worker's waits keep polls on fixed 33 ms steps whatever the wake's overshoot and
// the poll's own time, catch up a late poll at once without a burst, and start afresh
// after a stall.
TEST(PollRhythmTest, WaitsForTheNextStepNotAFixedInterval)
{
    struct Step
    {
        std::int64_t nowUs;
        unsigned waitMs;
        const char* what;
    };
    const Step steps[] = {
        {1000000, 33, "first wait: one interval"},
        {1033700, 32, "woke 0.4 ms late, polled 0.3 ms: the step is still 33 ms from the first"},
        {1065700, 33, "woke 0.3 ms early: rounded down, the next step stays at 1099 ms"},
        {1140000, 0, "the poll ran 8 ms past its next step: that poll comes at once"},
        {1140300, 24, "and the one after keeps the steps (due at 1165 ms)"},
        {1240000, 33, "a stall of more than an interval past the step: the steps start afresh"},
        {1273200, 32, "from the new start"},
    };
    PollRhythm rhythm(33);
    for (const Step& s : steps)
        EXPECT_EQ(rhythm.NextWait(s.nowUs), s.waitMs) << s.what;
}

namespace {
// What a host was told by a run of readings of one list, as text, and what the list
// holds after it.
std::string ToldOver(const std::vector<std::vector<Event>>& readings, const std::vector<TimeStamp>& nows)
{
    HarrisPlaylist* p = new HarrisPlaylist(1, "Play List1", String());
    RecordingSink host;
    std::string told;
    for (size_t i = 0; i < readings.size(); ++i)
    {
        const std::vector<unsigned char> b = EventBufferOf(readings[i]);
        if (p->ApplyReading(b.data(), b.size(), nows[i], &host) != HarrisPlaylist::ReadingApplied)
            told += "refused;";
        for (const SinkCall& c : host.Calls())
            told += std::to_string((int)c.kind) + ":" + c.entryId + ":" + std::to_string(c.code) + ":"
                  + std::to_string((int)c.status) + ";";
        host.Clear();
        told += "|";
    }
    told += "filed " + std::to_string(p->Store().Count()) + " keys " + std::to_string(p->KeyTable().count())
          + " next " + std::to_string(p->NextEntryNumber());
    p->Release();
    return told;
}
} // namespace

// With tracing off a reading passes over the records it has seen before without
// parsing them; it must tell the host exactly what a reading that parses every record
// (tracing on) tells it, whatever moved between the readings.
TEST(ReadingPaths, RecordsPassedOverTellWhatParsedOnesTell)
{
    const TimeStamp noon(11, 14, 2002, 12, 0, 0, 0, 30);
    const TimeStamp lateEvening(11, 14, 2002, 23, 30, 0, 0, 30);
    const TimeStamp evening(11, 14, 2002, 23, 0, 0, 0, 30);
    const TimeStamp nextNoon(11, 15, 2002, 12, 0, 0, 0, 30);
    const std::vector<Event> three = Three();
    std::vector<Event> running = three;
    running[1].status = 0x0002;
    std::vector<Event> swapped = three;
    std::swap(swapped[0], swapped[2]);
    std::vector<Event> twoOfThree = {three[0], three[2]};
    std::vector<Event> repeats = three;
    repeats.push_back(three[1]);
    repeats.back().second = 30;   // the same key 30 s later: shares E1's number
    std::vector<Event> early = three;
    for (Event& e : early)
        e.hour -= 9;   // 01:00 to 03:00: the next day's once now is 23:30
    std::vector<Event> moved = three;
    moved[0].minute = 1;   // inside the window: the same entry, changed
    std::vector<Event> unnormalized = three;
    unnormalized[0].minute = 75;   // BCD 0x75: carried into the next hour when placed
    unnormalized[2].frame = 45;    // past the frames of a second
    std::vector<Event> withSecondary = three;
    withSecondary.insert(withSecondary.begin() + 1, Event());
    withSecondary[1].id = "S1";
    withSecondary[1].type = 0x80;

    struct Case
    {
        const char* what;
        std::vector<std::vector<Event>> readings;
        std::vector<TimeStamp> nows;
    };
    const Case cases[] = {
        {"unchanged", {three, three, three}, {noon, noon, noon}},
        {"one status changes and back", {three, running, three}, {noon, noon, noon}},
        {"order swapped", {three, swapped, three}, {noon, noon, noon}},
        {"a record removed and back", {three, twoOfThree, three}, {noon, noon, noon}},
        {"a repeat within the reading", {repeats, repeats, three, repeats}, {noon, noon, noon, noon}},
        {"the same bytes move to the next day", {early, early, early}, {evening, lateEvening, lateEvening}},
        {"the date changes", {three, three}, {noon, nextNoon}},
        {"on-air time moved inside the window", {three, moved, three}, {noon, noon, noon}},
        {"a secondary among them", {withSecondary, withSecondary, three}, {noon, noon, noon}},
        {"on-air parts out of range", {unnormalized, unnormalized, three, unnormalized}, {noon, noon, noon, nextNoon}},
    };
    for (const Case& c : cases)
    {
        std::string parsed;
        {
            KelErrCapture log;   // tracing on: every record is parsed and traced
            parsed = ToldOver(c.readings, c.nows);
        }
        KelErrSetSinks(false);   // no one reads the trace
        const std::string passed = ToldOver(c.readings, c.nows);
        KelErrSetSinks(true);
        EXPECT_EQ(parsed, passed) << c.what;
    }
}
