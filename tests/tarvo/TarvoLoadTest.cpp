// Choosing the day's schedule file and loading it in chunks, from a temporary
// import folder whose files get chosen last-write times.  The object's clock is
// fixed and its passes are driven by the test (the worker is kept waiting).
#include <string>
#include <vector>

#include "KelComFrame.h"
#include "KelErrCapture.h"
#include "Tarvo.h"
#include "TarvoTestSupport.h"

using namespace tarvotest;

namespace
{
// Delivers a fixed list of entries for "*" patterns; records every pattern.
class FakeSearch : public TarvoFolderSearch
{
public:
    std::vector<TarvoFolderEntry> entries;
    std::vector<std::string> patterns;
    // Index of the entry that Next delivers; First hands out entry 0 itself and sets this to 1, so
    // a new search starts over on the same list.
    size_t next = 0;
    bool First(const String& pattern, TarvoFolderEntry& e) override
    {
        // The pattern is recorded before it can be refused, so a test can read patterns[0] even
        // when the search has no entries.
        patterns.push_back(pattern.c_str());
        std::string p = pattern.c_str();
        // The length test comes first because size() - 2 would wrap for a shorter pattern and
        // compare would throw out_of_range.
        if (p.size() < 2 || p.compare(p.size() - 2, 2, "\\*") != 0 || entries.empty())
            return false;
        next = 1;
        e = entries[0];
        return true;
    }
    bool Next(TarvoFolderEntry& e) override
    {
        if (next >= entries.size())
            return false;
        e = entries[next++];
        return true;
    }
    void Close() override {}
    void Add(const char* name, ULONGLONG utcTicks, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE)
    {
        TarvoFolderEntry e;
        e.name = name;
        e.attributes = attributes;
        e.lastWrite = FromTicks(utcTicks);
        entries.push_back(e);
    }
};

// Holds one reference on the object and steers it by hand: Connect chooses the file, Advise loads
// the first chunk, and RunPass does one round of what the worker would do. Expectations come
// either from the sink, which shows what was reported, or from the playlist, which shows what is
// held.
class TarvoLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Noon leaves room on both sides: offsets of a few hours, back or forward, stay within the
        // same local day.
        clock.SetLocal(MakeTime(2026, 1, 15, 12, 0, 0));
        obj = new KelComObject<Tarvo>();
        obj->AddRef();
        obj->SetClock(&clock);
        obj->SetWaitInterval(INFINITE);  // passes come from the test alone
    }
    void TearDown() override
    {
        // Disconnect must come first, because it makes the playlist drop its sink; the Release
        // then has to be the last one, and the sink is left with its own single reference.
        obj->Disconnect();
        EXPECT_EQ(obj->Release(), 0u);
        EXPECT_EQ(sink.Refs(), 1);
    }
    // UTC, for the last-write times of files; the times inside a schedule are local and come from
    // LocalAt.
    ULONGLONG Now() const { return clock.UtcTicks(); }
    // The product is formed signed and then cast, so a negative offset wraps around and the
    // unsigned addition wraps back: LocalAt(-7200) is 10:00 when the clock shows 12:00.
    ULONGLONG LocalAt(long long seconds) const { return clock.LocalTicks() + (ULONGLONG)(seconds * (long long)kSecond); }
    void Connect(const std::string& params)
    {
        BSTR b = KelBstrFromAnsi(params.c_str());
        EXPECT_EQ(obj->Connect(b), KEL_S_OK);
        SysFreeString(b);
    }
    void ConnectFolder()
    {
        BSTR b = ParamsXml(folder.Path());
        EXPECT_EQ(obj->Connect(b), KEL_S_OK);
        SysFreeString(b);
    }
    // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
    void Advise() { ASSERT_EQ(obj->AdviseSink(static_cast<IKelEventSink*>(&sink)), KEL_S_OK); }
    std::string PlaylistName()
    {
        BSTR b = nullptr;
        obj->Playlist()->GetName(&b);
        std::string s = KelAnsiFromBstr(b);
        SysFreeString(b);
        return s;
    }
    std::vector<std::string> ListIds()
    {
        std::vector<std::string> out;
        for (int i = 0; i < obj->Playlist()->EntryCount(); ++i)
            out.push_back(obj->Playlist()->EntryAt(i)->IdText().c_str());
        return out;
    }
    // Both ends are included: Range(51, 60) gives ten ids, as text to match the ids of the sink
    // and the playlist.
    static std::vector<std::string> Range(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            out.push_back(std::to_string(i));
        return out;
    }
    TestClock clock;
    ImportFolder folder;
    RecordingSink sink;
    KelComObject<Tarvo>* obj = nullptr;
};
}

TEST_F(TarvoLoad, TodaysFileIsChosenAndNamesThePlaylist)
{
    // Exactly 24 hours old, so noon of the day before; b.txt is from 11:00 today and is the only
    // candidate.
    folder.Write("a.txt", Schedule(1, 3, LocalAt(60), 60, 30), Now() - 86400 * kSecond);
    folder.Write("b.txt", Schedule(1, 3, LocalAt(60), 60, 30), Now() - 3600 * kSecond);
    ConnectFolder();
    EXPECT_EQ(std::string(obj->ImportFile()), folder.Path() + "\\b.txt");
    EXPECT_EQ(PlaylistName(), "b");
    // Connect only chooses the file; reading starts with AdviseSink, so the position is still 0
    // and the end is not yet reached.
    EXPECT_EQ(obj->ReadPosition(), 0);
    EXPECT_FALSE(obj->EndOfFile());
}

TEST_F(TarvoLoad, NoFileOfTodayLeavesTheNameEmpty)
{
    folder.Write("old.txt", Schedule(1, 3, LocalAt(60), 60, 30), Now() - 86400 * kSecond);
    ConnectFolder();
    EXPECT_EQ(std::string(obj->ImportFile()), folder.Path() + "\\");
    EXPECT_EQ(PlaylistName(), "");
    // The file cannot be opened: no entry, the end is reached, and nothing breaks.
    Advise();
    EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
    EXPECT_TRUE(obj->EndOfFile());
    // Seventy passes go beyond the 61st, on which the file is checked, so that check also runs
    // with a path that names no file.
    for (int i = 0; i < 70; ++i)
        obj->RunPass();
    EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
}

TEST_F(TarvoLoad, FileGoneBeforeTheFirstLoadGivesNoEntry)
{
    folder.Write("s.txt", Schedule(1, 3, LocalAt(60), 60, 30), Now());
    ConnectFolder();
    // Removed between the choice in Connect and the first read in AdviseSink, so the load meets a
    // path that was valid a moment ago.
    folder.Remove("s.txt");
    Advise();
    EXPECT_EQ(obj->Playlist()->EntryCount(), 0);
    EXPECT_TRUE(obj->EndOfFile());
    EXPECT_TRUE(sink.Events().empty());
}

TEST_F(TarvoLoad, FolderSearchExaminesEveryEntryInItsOrder)
{
    // The clock stands at noon local time, so twelve hours back is local midnight whatever the
    // offset from UTC.
    const ULONGLONG midnightUtc = Now() - 12 * 3600 * kSecond;  // 00:00 local in this zone
    // names, ages and dirs run in parallel, one element for each delivered entry. An empty chosen
    // means that the import path stays the bare folder, "D:\".
    struct Case { const char* what; std::vector<std::string> names; std::vector<long long> ages; std::vector<bool> dirs; const char* chosen; };
    // ages: seconds after local midnight (negative: before it)
    const Case cases[] = {
        {"dot entries first", {".", "..", "old.txt", "A.txt", "B.txt"}, {100, 100, -1, 10, 20}, {true, true, false, false, false}, "A.txt"},
        {"root folder, no dot", {"A.txt", "B.txt"}, {10, 20}, {false, false}, "A.txt"},
        {"first delivered, not newest", {"first.txt", "newer.txt"}, {10, 40000}, {false, false}, "first.txt"},
        {"directory of today passed over", {"sub", "x.txt"}, {10, 10}, {true, false}, "x.txt"},
        {"written at midnight exactly", {"late.txt", "mid.txt"}, {-1, 0}, {false, false}, "mid.txt"},
        {"nothing of today", {".", "..", "y.txt"}, {5, 5, -60}, {true, true, false}, ""},
    };
    for (const Case& c : cases)
    {
        FakeSearch search;
        // An age of -1 becomes 23:59:59 of the day before and is passed over, while 0 already
        // counts as today. The age 40000 is 11:06:40, newer than its neighbour at 00:00:10, yet
        // the earlier delivered entry wins.
        for (size_t i = 0; i < c.names.size(); ++i)
            search.Add(c.names[i].c_str(), midnightUtc + (ULONGLONG)(c.ages[i] * (long long)kSecond),
                       c.dirs[i] ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
        obj->SetFolderSearch(&search);
        Connect("<T><Params><Param name=\"importPath\" value=\"D:\"/></Params></T>");
        EXPECT_EQ(std::string(obj->ImportFile()), std::string("D:\\") + c.chosen) << c.what;
        ASSERT_FALSE(search.patterns.empty());
        EXPECT_EQ(search.patterns[0], "D:\\*") << c.what;
        // The search lives only for this round, so the object is disconnected and its pointer
        // cleared before the search goes out of scope.
        obj->Disconnect();
        obj->SetFolderSearch(nullptr);
    }
}

// The playlist is named after the file name less its last four characters;
// shorter names give an empty name.
TEST_F(TarvoLoad, PlaylistNameDropsTheLastFourCharacters)
{
    const ULONGLONG today = Now() - 3600 * kSecond;
    struct Case { const char* file; const char* playlist; };
    // The cut counts characters and does not look for a dot: "sched.csv1" has ten and keeps six,
    // "sched.", while "plan" has exactly four and keeps none.
    const Case cases[] = {
        {"b.txt", "b"}, {"1105NEWS.txt", "1105NEWS"}, {"plan", ""}, {"abc", ""}, {"z", ""}, {"sched.csv1", "sched."},
    };
    for (const Case& c : cases)
    {
        FakeSearch search;
        search.Add(c.file, today);
        obj->SetFolderSearch(&search);
        Connect("<T><Params><Param name=\"importPath\" value=\"D:\"/></Params></T>");
        EXPECT_EQ(std::string(obj->ImportFile()), std::string("D:\\") + c.file) << c.file;
        EXPECT_EQ(PlaylistName(), c.playlist) << c.file;
        obj->Disconnect();
        obj->SetFolderSearch(nullptr);
    }
}

TEST_F(TarvoLoad, ImportPathParameter)
{
    // The path found in the parameters is read off the first search pattern; when none is found,
    // the pattern is "\*", an empty path with the usual ending.
    struct Case { const char* xml; const char* pattern; };
    const Case cases[] = {
        {"<T><Params><Param name=\"a\" value=\"x\"/><Param name=\"b\" value=\"y\"/>"
         "<Param name=\"importPath\" value=\"C:\\in\"/></Params></T>", "C:\\in\\*"},
        // The walk starts at the first Param: an element before it is not examined,
        // the siblings after it are, whatever their name.
        {"<T><Params><Other name=\"importPath\" value=\"C:\\before\"/>"
         "<Param name=\"a\" value=\"x\"/><Param name=\"importPath\" value=\"C:\\first\"/></Params></T>",
         "C:\\first\\*"},
        {"<T><Params><Param name=\"a\" value=\"x\"/><Other name=\"importPath\" value=\"C:\\sib\"/>"
         "<Param name=\"importPath\" value=\"C:\\later\"/></Params></T>", "C:\\sib\\*"},
        // The first of two Params elements only; Params must be a child of the document element.
        {"<T><Params><Param name=\"a\" value=\"x\"/></Params>"
         "<Params><Param name=\"importPath\" value=\"C:\\second\"/></Params></T>", "\\*"},
        {"<Params><Param name=\"importPath\" value=\"C:\\root\"/></Params>", "\\*"},
        {"<T><Params><Param name=\"a\" value=\"x\"><Param name=\"importPath\" value=\"C:\\no\"/></Param></Params></T>", "\\*"},
        {"<T><Params><Param name=\"other\" value=\"x\"/></Params></T>", "\\*"},
        {"not xml at all", "\\*"},
        {"", "\\*"},
    };
    for (const Case& c : cases)
    {
        // Left without entries on purpose: the pattern is recorded all the same, and no file needs
        // to be chosen.
        FakeSearch search;
        obj->SetFolderSearch(&search);
        Connect(c.xml);
        ASSERT_FALSE(search.patterns.empty()) << c.xml;
        EXPECT_EQ(search.patterns[0], c.pattern) << c.xml;
        obj->Disconnect();
    }
    // The last search ended with its loop round, so the pointer has to be cleared before the next
    // Connect searches again.
    obj->SetFolderSearch(nullptr);
    EXPECT_EQ(obj->Connect(nullptr), KEL_S_OK);
}

TEST_F(TarvoLoad, ChunksOfFiftyAndTheRefillAfterTenAreDone)
{
    // 120 events a minute apart from 12:01, each 30 s long.
    std::string content = Schedule(1, 120, LocalAt(60), 60, 30);
    folder.Write("day.txt", content, Now());
    ConnectFolder();
    Advise();
    EXPECT_EQ(sink.Ids(EntryAdded), Range(1, 50));
    EXPECT_FALSE(obj->EndOfFile());
    // readPosition is the start of line 51.
    size_t offset = 0;
    for (int i = 0; i < 50; ++i)
        offset = content.find('\n', offset) + 1;
    EXPECT_EQ(obj->ReadPosition(), (LONG)offset);

    // Nine done: no refill yet.
    clock.AdvanceSeconds(60 + 8 * 60 + 30);
    sink.Clear();
    obj->RunPass();
    // Event n starts 60 * n seconds after noon and lasts 30. The clock is now at 570 s, the exact
    // end of event 9 (540 + 30), which already counts as done; event 10 has not started.
    EXPECT_EQ(obj->Playlist()->DoneCount(), 9u);
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());
    // The tenth: the finished ones go, and the chunk is topped up from line 51.
    clock.AdvanceSeconds(60);
    sink.Clear();
    obj->RunPass();
    // At 630 s event 10 has ended too. Ten removals leave 40 entries, and ten new ones bring the
    // playlist back to 50.
    EXPECT_EQ(sink.Ids(EntryRemoved), Range(1, 10));
    EXPECT_EQ(sink.Ids(EntryAdded), Range(51, 60));
    EXPECT_EQ(ListIds(), Range(11, 60));
    EXPECT_EQ(obj->Playlist()->DoneCount(), 0u);
    EXPECT_FALSE(obj->EndOfFile());
}

TEST_F(TarvoLoad, ShortFileEndsTheReadingAndDoneEntriesStay)
{
    // Must exist before Advise, since the load writes its messages during that call.
    KelErrCapture capture;
    folder.Write("day.txt", Schedule(1, 30, LocalAt(60), 60, 30), Now());
    ConnectFolder();
    Advise();
    EXPECT_EQ(obj->Playlist()->EntryCount(), 30);
    EXPECT_TRUE(obj->EndOfFile());
    std::vector<std::string> lines = capture.Lines();
    // Stops the test here if there are too few lines; size() - 2 below would otherwise wrap.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Loading the next chunk ...");
    EXPECT_EQ(lines.back(), "...loaded count = 30");

    // Event 30 ends 1830 s after noon, so three hours put all of them in the past at once.
    clock.AdvanceSeconds(3 * 3600);
    obj->RunPass();
    EXPECT_EQ(obj->Playlist()->DoneCount(), 30u);
    // Thirty done entries are well over the ten that set off a refill, but with the end of the
    // file reached nothing is removed.
    obj->RunPass();
    EXPECT_EQ(obj->Playlist()->EntryCount(), 30);
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());
}

TEST_F(TarvoLoad, EndedEventsAreDroppedSilently)
{
    // 40 events that ended earlier today, then 60 to come.
    std::string content = Schedule(1, 40, LocalAt(-7200), 60, 30) + Schedule(41, 60, LocalAt(60), 60, 30);
    folder.Write("day.txt", content, Now());
    ConnectFolder();
    Advise();
    EXPECT_EQ(sink.Ids(EntryAdded), Range(41, 90));
    // The 50 additions are the only notices; the dropped events send none.
    EXPECT_EQ(sink.Events().size(), 50u);
    EXPECT_FALSE(obj->EndOfFile());
}

TEST_F(TarvoLoad, RefusedLineBetweenGoodOnesAndLastLineWithoutBreak)
{
    std::string good1 = Line(1, "P", Hms(LocalAt(60)), "S01", "00:30", "One");
    std::string good2 = Line(2, "C", Hms(LocalAt(120)), "-", "00:30", "Two");
    std::string lastNoBreak = "3 C " + Hms(LocalAt(180)) + " - 00:30 Three";
    // Between the good lines stand a text that is no event, an empty line and one of 300
    // characters; each is skipped without ending the load. The closing line has no line break and
    // is not taken, although its fields are like those of the others.
    folder.Write("day.txt", good1 + "this is not an event\n\n" + std::string(300, 'x') + "\n" + good2 + lastNoBreak, Now());
    ConnectFolder();
    Advise();
    EXPECT_EQ(sink.Ids(EntryAdded), (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(obj->EndOfFile());
}

TEST_F(TarvoLoad, RewrittenFileIsReloadedOnTheSixtyFirstPass)
{
    // All events lie an hour ahead and the clock stands still, so the passes change no entry's
    // state and any removal comes from the file check.
    folder.Write("day.txt", Schedule(1, 3, LocalAt(3600), 60, 30), Now() - 600 * kSecond);
    ConnectFolder();
    Advise();
    folder.Write("day.txt", Schedule(11, 2, LocalAt(3600), 60, 30), Now() - 300 * kSecond);
    sink.Clear();
    for (int pass = 1; pass <= 60; ++pass)
        obj->RunPass();
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());
    obj->RunPass();  // the 61st
    EXPECT_EQ(sink.Ids(EntryRemoved), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(sink.Ids(EntryAdded), (std::vector<std::string>{"11", "12"}));
    // Removals all come before the new chunk's additions.
    auto ev = sink.Events();
    // firstAdded starts at the list's size, an index no notice can have, so that the first
    // addition found replaces it.
    size_t lastRemoved = 0, firstAdded = ev.size();
    for (size_t i = 0; i < ev.size(); ++i)
    {
        if (ev[i].kind == SinkEvent::EntryChange && ev[i].value == EntryRemoved)
            lastRemoved = i;
        if (ev[i].kind == SinkEvent::EntryChange && ev[i].value == EntryAdded && i < firstAdded)
            firstAdded = i;
    }
    EXPECT_LT(lastRemoved, firstAdded);
    EXPECT_EQ(obj->ReadPosition(), (LONG)Schedule(11, 2, LocalAt(3600), 60, 30).size());

    // Unchanged: the check on pass 122 leaves everything as it is.
    sink.Clear();
    // From 62 to 122 is again 61 passes: the count starts anew after each check.
    for (int pass = 62; pass <= 122; ++pass)
        obj->RunPass();
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());

    // Set back to an earlier time: reloaded on the next check (pass 183), not before.
    folder.SetTime("day.txt", Now() - 7200 * kSecond);
    for (int pass = 123; pass <= 182; ++pass)
        obj->RunPass();
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());
    obj->RunPass();
    // The content is the same as before, so the changed write time alone, even an older one,
    // brings the reload.
    EXPECT_EQ(sink.Ids(EntryRemoved), (std::vector<std::string>{"11", "12"}));
    EXPECT_EQ(sink.Ids(EntryAdded), (std::vector<std::string>{"11", "12"}));
}

TEST_F(TarvoLoad, DeletedFileLeavesThePlaylistAsItIs)
{
    folder.Write("day.txt", Schedule(1, 3, LocalAt(3600), 60, 30), Now());
    ConnectFolder();
    Advise();
    folder.Remove("day.txt");
    sink.Clear();
    // Just enough passes to reach the check; a file that is gone does not count as a changed one,
    // so the loaded entries stay.
    for (int pass = 1; pass <= 61; ++pass)
        obj->RunPass();
    EXPECT_TRUE(sink.Ids(EntryRemoved).empty());
    EXPECT_EQ(obj->Playlist()->EntryCount(), 3);
}

// A restart of the reading after the end was reached reads the file again.
TEST_F(TarvoLoad, RestartReadsFromTheStartAgain)
{
    folder.Write("day.txt", Schedule(1, 5, LocalAt(3600), 60, 30), Now());
    ConnectFolder();
    Advise();
    ASSERT_TRUE(obj->EndOfFile());
    sink.Clear();
    // Restart empties the playlist and rewinds but reads nothing; the entries come back only with
    // the Load below.
    obj->Restart();
    EXPECT_EQ(obj->ReadPosition(), 0);
    EXPECT_FALSE(obj->EndOfFile());
    EXPECT_EQ(sink.Ids(EntryRemoved), Range(1, 5));
    EXPECT_EQ(obj->Playlist()->DoneCount(), 0u);
    obj->Load();
    EXPECT_EQ(sink.Ids(EntryAdded), Range(1, 5));
}
