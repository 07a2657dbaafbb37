// The one picture: what its changes hand on to the outputs, its trouble-first order,
// the one word of each link state, and how the terminal shows a channel that is not up.
#include "MonitorFakes.h"
#include "MonitorPicture.h"
#include "MonitorScreen.h"
#include "TerminalOutput.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Drives a MonitorPicture by hand, with made-up events, clock readings and wall times, and checks
// what comes back out: the queued notices, the channel order, the state words and the rendered
// on-air line. Entry and Louth build the input, and a channel's index from Add is the handle for
// the calls that follow. Readings go in through ObserveClock, and UpdateLinks then settles each
// link's state before it is read. The last test leaves the picture out and counts events on air in
// a bare MonitorModel.
MonitorEvent Entry(MonitorKind kind, const char* id, const char* title, long segment, long status, int minute)
{
    MonitorEvent e;
    e.kind = kind;
    e.playlistId = 1;
    e.playlistName = "Play List1";
    e.snap.id = id;
    e.snap.title = title;
    e.snap.segment = segment;
    e.snap.status = status;
    e.snap.onAir = {18, minute, 0, 0};
    e.snap.duration = {0, 10, 0, 0};
    e.snap.date = {2002, 11, 14};
    return e;
}

PictureChannel Louth(const char* label)
{
    PictureChannel c;
    c.label = label;
    c.source = label;
    return c;
}

} // namespace

TEST(MonitorPicture, NoticesGoOnInTheOrderTheyHappenedNamingTheirChannel)
{
    MonitorPicture picture(GetTickCount(), 0, true);
    const size_t a = picture.Add(Louth("A"));
    // The arguments are seconds, wall milliseconds and the clock read. The second reading comes
    // 1.5 s later with the same 18:00:00, and that standstill is what puts LinkLost between
    // EntryAdded and Disconnected.
    picture.ObserveClock(a, 0.0, 1000, ClockAt(18, 0, 0));
    picture.Opened(a);
    picture.Apply(a, Entry(MonitorKind::EntryAdded, "N1800", "EVENING NEWS", 1, Standby, 0));
    // The clock stops: a LinkLost as it is seen, the state stalled.
    picture.ObserveClock(a, 1.5, 2500, ClockAt(18, 0, 0));
    picture.Marker(a, "Disconnected");
    picture.Summary(a);
    std::vector<std::string> seen;
    for (const PictureNotice& n : picture.TakeNotices()) {
        // A missing field reads as an empty string, so it shows up as a failed comparison instead
        // of an exception.
        seen.push_back(n.object.value("event", std::string()));
        EXPECT_EQ(n.object.value("channel", std::string()), "A") << seen.back();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Connected", "EntryAdded", "LinkLost", "Disconnected", "Summary"}));
    EXPECT_TRUE(picture.TakeNotices().empty());
    picture.UpdateLinks(3000);
    // The later Disconnected and Summary notices leave the state alone: it still comes from the
    // clock that stood still.
    EXPECT_EQ(picture.At(a).link.State(), LinkState::Stalled);
}

TEST(MonitorPicture, TroubleComesFirstAndEachStateHasOneWord)
{
    MonitorPicture picture(GetTickCount(), 0, true);
    // The channels are added nearly in the reverse of the order expected below, so an order that
    // merely kept the indexes would fail.
    const size_t up = picture.Add(Louth("up")), gone = picture.Add(Louth("gone")), later = picture.Add(Louth("later"));
    PictureChannel f = Louth("m/offline");
    f.fleet = true;
    const size_t offline = picture.Add(std::move(f));
    picture.Opened(up);
    picture.ObserveClock(up, 0.0, 1000, ClockAt(18, 0, 0));
    picture.ObserveClock(up, 0.5, 1500, ClockAt(18, 0, 1));
    picture.Failed(gone, "cannot reach");
    picture.UpdateLinks(2000);
    EXPECT_EQ(picture.TroubleFirst(), (std::vector<size_t>{offline, gone, later, up}));
    const struct {
        size_t ch;
        const char* word;
    } cases[] = {{up, "up"}, {gone, "unreachable"}, {later, "waiting"}, {offline, "offline"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(LinkStateName(picture.At(c.ch).link.State()), c.word);
        EXPECT_EQ(LinkStateFromName(c.word), picture.At(c.ch).link.State()) << c.word;
        EXPECT_STREQ(ChannelStateName(picture.View(c.ch)), c.word);
    }
    EXPECT_EQ(LinkStateFromName("bad replies"), LinkState::BadReplies);
    // A word that names no state falls back to Waiting; the match does not accept LINK LOST for a
    // lost link.
    EXPECT_EQ(LinkStateFromName("LINK LOST"), LinkState::Waiting);
    EXPECT_EQ(picture.View(gone).linkWhy, "not connected");
}

TEST(MonitorScreenLayout, ANarrowLineKeepsTheSegmentAndMarksTimesThatStoodStill)
{
    MonitorPicture picture(GetTickCount(), 0, false);
    const size_t a = picture.Add(Louth("127.0.0.1:3811"));
    picture.Opened(a);
    picture.ObserveClock(a, 0.0, 1000, ClockAt(18, 0, 0));
    picture.ObserveClock(a, 0.5, 1500, ClockAt(18, 0, 1));
    // On air at 18:00:00 for ten minutes, read at 18:00:01: 09:59 left. The next event, at
    // 18:15:00, is 14:59 away.
    picture.Apply(a, Entry(MonitorKind::EntryAdded, "N1800", "EVENING NEWS OF THE LONGEST DAY", 1, Running, 0));
    picture.Apply(a, Entry(MonitorKind::EntryAdded, "WX1815", "WEATHER FOR THE WHOLE REGION", 2, Standby, 15));
    picture.UpdateLinks(1500);
    auto onAirLine = [&](int cols) {
        for (const std::string& l : RenderScreen(picture.At(a).model, HeaderOf(picture, a, 0), cols, 24))
            if (l.rfind("   on air: ", 0) == 0)
                return l;
        return std::string();
    };
    const struct {
        int cols;
        const char* line;   // as a pattern
    } cases[] = {
        {160, R"(   on air: N1800 EVENING NEWS OF THE LONGEST DAY \(seg 1\), 09:59 left   next: WX1815 WEATHER FOR THE WHOLE REGION \(seg 2\) in 14:59)"},
        {80, R"(   on air: N1800 EVEN\S* \(seg 1\), 09:59 left   next: WX1815 WEA\S* \(seg 2\) in 14:59)"},
        {60, R"(   on air: N1800 \(seg 1\), 09:59 left   next: \S+ in 14:59)"},
    };
    for (const auto& c : cases) {
        const std::string line = onAirLine(c.cols);
        EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << c.cols << ": " << line;
        // size() counts bytes, while an ellipsis takes three bytes for one column. A line with
        // both titles cut is therefore allowed 2 * 2 bytes more than its columns, and the last
        // column stays free.
        EXPECT_LE(line.size() - (line.find("\xE2\x80\xA6") != std::string::npos ? 2 * 2 : 0), static_cast<size_t>(c.cols - 1))
            << line;
    }
    // The clock stops: the state is stalled and the times stand as of the last reading.
    picture.ObserveClock(a, 2.0, 3000, ClockAt(18, 0, 1));
    picture.UpdateLinks(3000);
    const std::string frozen = onAirLine(80);
    EXPECT_TRUE(std::regex_search(frozen, std::regex(R"(\(seg 1\), 09:59 left .*   as of \d\d:\d\d:\d\d$)"))) << frozen;
    // The last eight characters are the time of day. Wall time 1500 is when the clock last moved,
    // so 00:00:01 is expected and not the 00:00:03 of the reading that found it still.
    EXPECT_EQ(frozen.substr(frozen.size() - 8), FormatWallTimeOfDay(1500, 0));
    picture.Clear();
}

TEST(MonitorSummary, NamesItsChannelAndCountsEveryEventThatWentOnAir)
{
    MonitorModel model;
    // Three events seen running in a reading, one of them with an EntryOnAir notice too.
    model.Apply(Entry(MonitorKind::EntryAdded, "A1", "ONE", -1, Running, 0));
    model.Apply(Entry(MonitorKind::EntryChanged, "B2", "TWO", 3, Running, 5));
    model.Apply(Entry(MonitorKind::EntryOnAir, "B2", "TWO", 3, Running, 5));
    model.Apply(Entry(MonitorKind::EntryChanged, "C3", "THREE", -1, Running, 10));
    model.Apply(Entry(MonitorKind::EntryAdded, "D4", "NEVER", -1, Standby, 15));
    // A1, B2 and C3 were seen running; B2 came twice but counts once, and D4 only stood by. The
    // notification count of 5 still includes both B2 events.
    EXPECT_EQ(model.OnAirSeen().size(), 3u);
    const std::string named = RenderSummary(model, 3, "Channel One");
    EXPECT_EQ(named.rfind("PlaylistMonitor: Channel One: 5 notifications in 3 s\n", 0), 0u) << named;
    EXPECT_NE(named.find("entries on air: 3 "), std::string::npos) << named;
    EXPECT_EQ(RenderSummary(model, 3).rfind("PlaylistMonitor: 5 notifications", 0), 0u);
}
