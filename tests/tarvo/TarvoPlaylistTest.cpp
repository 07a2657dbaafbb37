// The Tarvo playlist: adding, clearing and purging entries, and the status cycle
// with its notices, against a recording sink that counts its references.
#include <string>

#include "TarvoPlaylist.h"
#include "TarvoTestSupport.h"

using namespace tarvotest;

namespace
{
// Drives a playlist through adding, clearing, purging and status cycles, and checks the notices
// that reach a recording sink. The fixture puts a settable clock at noon, and entries are parsed
// from schedule lines timed relative to it. A test moves the clock, calls UpdateStatus and
// compares the recorded events with the entries' states. Time passes only when a test advances the
// clock, so the window edges are exact. TearDown then checks that the references on sink, playlist
// and entries balance, which makes the tests checks of ownership too.
class TarvoPlaylistTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock.SetLocal(MakeTime(2026, 1, 15, 12, 0, 0));
        playlist = new TarvoPlaylist("1105NEWS", &clock);
        // Runs inside each notice, so an event records the list size at the moment of the call,
        // not after it. It reads playlist, which must therefore outlive the last notice.
        sink.countProbe = [this] { return (int)playlist->EntryCount(); };
        playlist->SetSink(&sink);
    }
    void TearDown() override
    {
        // Clear and CloseSink still send notices through the probe, so both come before the
        // playlist's Release. The entries come last: their count reaches zero only once the list
        // has let go.
        playlist->Clear();
        playlist->CloseSink();
        EXPECT_EQ(sink.Refs(), 1);  // only the test's own reference is left
        EXPECT_EQ(playlist->Release(), 0u);
        for (TarvoPlaylistEntry* e : made)
            EXPECT_EQ(e->Release(), 0u);  // the list has given its references back
    }
    // An entry on air at 12:00:00 local + startSeconds, kept by the test too.
    TarvoPlaylistEntry* Add(int id, const char* type, int startSeconds, const char* dur, const char* seg = "S02")
    {
        TarvoPlaylistEntry* e = new TarvoPlaylistEntry();
        // Only the time of day goes into the line, so an offset has to stay within the clock's
        // day. From noon, 3600 gives 13:00:00. The product is signed, so a negative offset would
        // also work.
        std::string line = std::to_string(id) + " " + type + " " +
                           Hms(clock.LocalTicks() + (ULONGLONG)((long long)startSeconds * (long long)kSecond)) + " " +
                           seg + " " + dur + " Title";
        EXPECT_TRUE(e->ParseLine(line.c_str(), clock)) << line;
        playlist->AddEntry(e);
        made.push_back(e);
        return e;
    }
    TestClock clock;
    RecordingSink sink;
    TarvoPlaylist* playlist = nullptr;
    // Holds the creation reference of each entry, so a test can still read an entry after the list
    // has dropped it.
    std::vector<TarvoPlaylistEntry*> made;
};
}

TEST_F(TarvoPlaylistTest, NameIdAliasAndNoEntryEnumerator)
{
    BSTR name = nullptr, alias = nullptr;
    EXPECT_EQ(playlist->GetName(&name), KEL_S_OK);
    EXPECT_EQ(KelAnsiFromBstr(name), "1105NEWS");
    EXPECT_EQ(playlist->GetAlias(&alias), KEL_S_OK);
    EXPECT_EQ(KelAnsiFromBstr(alias), "");
    SysFreeString(name);
    SysFreeString(alias);
    EXPECT_EQ(playlist->GetId(), 0);
    // Starts as a non-null dummy, so the null check below proves that the failing call cleared the
    // out pointer.
    IKelEnumAtmnEntry* en = reinterpret_cast<IKelEnumAtmnEntry*>(1);
    EXPECT_EQ(playlist->GetEntries(&en), KEL_E_NOTIMPL);
    EXPECT_EQ(en, nullptr);
}

TEST_F(TarvoPlaylistTest, AddEntryTakesAReferenceAndReportsAfterAppending)
{
    TarvoPlaylistEntry* e = Add(1, "P", 60, "01:00");
    EXPECT_EQ(e->RefCount(), 2);
    auto ev = sink.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, SinkEvent::EntryChange);
    EXPECT_EQ(ev[0].value, EntryAdded);
    EXPECT_EQ(ev[0].entry, e->Interface());
    EXPECT_EQ(ev[0].playlistCount, 1);  // already in the list during the call
}

TEST_F(TarvoPlaylistTest, ClearRemovesInListOrder)
{
    Add(1, "P", 60, "01:00");
    Add(2, "C", 120, "01:00");
    Add(3, "M", 180, "01:00");
    sink.Clear();
    playlist->Clear();
    EXPECT_EQ(sink.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(playlist->EntryCount(), 0);
    EXPECT_EQ(playlist->DoneCount(), 0u);
    for (TarvoPlaylistEntry* e : made)
        EXPECT_EQ(e->RefCount(), 1);
}

TEST_F(TarvoPlaylistTest, PrimaryGoesOnAirWithItsSegmentThenChanged)
{
    // The window runs from 12:00:10 to 12:01:10, and the segment text SEG02 arrives in the on-air
    // notice as the number 2.
    TarvoPlaylistEntry* e = Add(1, "P", 10, "01:00", "SEG02");
    sink.Clear();
    clock.AdvanceSeconds(10);
    playlist->UpdateStatus();
    auto ev = sink.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, SinkEvent::OnAir);
    EXPECT_EQ(ev[0].value, 2);
    EXPECT_EQ(ev[1].kind, SinkEvent::EntryChange);
    EXPECT_EQ(ev[1].value, EntryChanged);
    EXPECT_EQ(e->Status(), Running);
    // Inside the window nothing more; at its end Done, EntryChanged only.
    sink.Clear();
    // Now 12:01:09, the last second inside the window. One more second reaches the end, which
    // already counts as outside.
    clock.AdvanceSeconds(59);
    playlist->UpdateStatus();
    EXPECT_TRUE(sink.Events().empty());
    clock.AdvanceSeconds(1);
    playlist->UpdateStatus();
    ev = sink.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, EntryChanged);
    EXPECT_EQ(e->Status(), Done);
    EXPECT_EQ(playlist->DoneCount(), 1u);
    // Done is final.
    sink.Clear();
    // Back to 11:01:10, before the entry's start, where a status worked out from the time alone
    // would no longer be Done.
    clock.AdvanceSeconds(-3600);
    playlist->UpdateStatus();
    EXPECT_TRUE(sink.Events().empty());
    EXPECT_EQ(e->Status(), Done);
}

TEST_F(TarvoPlaylistTest, SecondaryGoesOnAirWithoutOnAirNotice)
{
    TarvoPlaylistEntry* e = Add(1, "C", 0, "01:00");
    sink.Clear();
    playlist->UpdateStatus();
    auto ev = sink.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, SinkEvent::EntryChange);
    EXPECT_EQ(ev[0].value, EntryChanged);
    EXPECT_EQ(e->Status(), Running);
}

TEST_F(TarvoPlaylistTest, MissedWindowGoesStraightToDone)
{
    TarvoPlaylistEntry* e = Add(1, "P", 1, "00:01");
    sink.Clear();
    // The window was 12:00:01 to 12:00:02 and the clock now reads 12:00:05. The single event shows
    // that no on-air notice is sent for an entry that was never seen running.
    clock.AdvanceSeconds(5);
    playlist->UpdateStatus();
    auto ev = sink.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, EntryChanged);
    EXPECT_EQ(e->Status(), Done);
    EXPECT_EQ(playlist->DoneCount(), 1u);
}

TEST_F(TarvoPlaylistTest, RunningEntryStaysRunningWhenTheClockGoesBack)
{
    TarvoPlaylistEntry* e = Add(1, "C", 0, "10:00");
    playlist->UpdateStatus();
    ASSERT_EQ(e->Status(), Running);
    sink.Clear();
    // 11:59:00 is before the start at 12:00:00, yet the entry neither returns to waiting nor sends
    // a notice.
    clock.AdvanceSeconds(-60);
    playlist->UpdateStatus();
    EXPECT_EQ(e->Status(), Running);
    EXPECT_TRUE(sink.Events().empty());
}

TEST_F(TarvoPlaylistTest, PurgeDoneRemovesEveryDoneEntryAndKeepsTheOrderOfTheRest)
{
    // Interleaved: ids 100.. end at +10 s, ids 200.. lie in the future.
    for (int i = 0; i < 12; ++i)
    {
        Add(100 + i, "C", 0, "00:10");
        // True for i = 0, 4 and 8, so 200, 204 and 208 sit between runs of adjacent done entries.
        // A purge that skipped the neighbour of a removed entry would leave some behind.
        if (i % 4 == 0)
            Add(200 + i, "C", 3600, "00:10");
    }
    clock.AdvanceSeconds(20);
    playlist->UpdateStatus();
    ASSERT_EQ(playlist->DoneCount(), 12u);
    sink.Clear();
    playlist->PurgeDone();
    EXPECT_EQ(sink.Ids(EntryRemoved).size(), 12u);
    EXPECT_EQ(playlist->DoneCount(), 0u);
    ASSERT_EQ(playlist->EntryCount(), 3);
    const char* rest[] = {"200", "204", "208"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(playlist->EntryAt(i)->IdText()), rest[i]);
}

TEST_F(TarvoPlaylistTest, RefreshOnCycles32And64And96)
{
    std::vector<int> at;
    for (int cycle = 1; cycle <= 100; ++cycle)
    {
        // Comparing the count before and after a cycle ties each refresh to the cycle that sent
        // it. The list is empty, so no entry notices mix in.
        size_t before = sink.Count(SinkEvent::Refresh, 0);
        playlist->UpdateStatus();
        if (sink.Count(SinkEvent::Refresh, 0) != before)
            at.push_back(cycle);
    }
    EXPECT_EQ(at, (std::vector<int>{32, 64, 96}));
    EXPECT_EQ(sink.Events().size(), 3u);  // with the argument 0, nothing else
}

TEST_F(TarvoPlaylistTest, CloseSinkReportsClosedOnceAndReleasesTheSink)
{
    LONG before = sink.Refs();
    playlist->CloseSink();
    EXPECT_EQ(sink.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
    EXPECT_EQ(sink.Refs(), before - 1);
    EXPECT_FALSE(playlist->HasSink());
    // Without a sink nothing is reported and the cycle still moves entries.
    TarvoPlaylistEntry* e = Add(9, "P", 0, "01:00");
    playlist->UpdateStatus();
    EXPECT_EQ(e->Status(), Running);
    // A second close must stay silent, so the count of closed notices remains 1.
    playlist->CloseSink();
    EXPECT_EQ(sink.Count(SinkEvent::PlaylistChange, PlaylistClosed), 1u);
}

// A playlist released with entries and a sink still held gives both back.
TEST(TarvoPlaylistRelease, DestructorReleasesWhatIsStillHeld)
{
    RecordingSink sink;
    TarvoPlaylist* p = new TarvoPlaylist("x");
    p->SetSink(&sink);
    TarvoPlaylistEntry* e = new TarvoPlaylistEntry();
    p->AddEntry(e);
    // Drops the only reference without Clear or CloseSink first, so the destructor has to release
    // both the entry and the sink.
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(e->Release(), 0u);
    EXPECT_EQ(sink.Refs(), 1);
    // LastRelease starts at -1, so 1 proves the sink really was referenced and released. Refs
    // alone would also read 1 if the playlist had never taken a reference.
    EXPECT_EQ(sink.LastRelease(), 1);
}
