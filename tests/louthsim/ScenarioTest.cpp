// The scenario text and the command lines of LouthSim, without sockets.
#include "SimModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <iterator>

using namespace louthsim;

namespace {

// Hands over pointer and length instead of a C string, so a zero byte inside the text reaches the
// parser and doesn't end the text early.
ScenarioResult parse(const std::string& text) { return parseScenario(text.data(), text.size()); }

TEST(Scenario, ReadsListsEventsAndClock)
{
    ScenarioResult r = parse(
        "# comment\n"
        "start 2004-02-29 23:00:00.00\n"
        "clock accelerated 60\n"
        "run on\n"
        "\n"
        "list 2 present \"Two\"\n"
        "event 2 A1 23:59:59:29 00:30:00.00 \"NEWS AT TEN\" seg=3 status=running   # trailing\n"
        "event 2 \"B 2\" 00:00:00 25:00:00.00 T type=7 kind=0x0080 ext1=\"x y\" ext2=\"a\\\"b\"\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    const Scenario& s = r.scenario;
    EXPECT_TRUE(s.hasStart);
    // The start is a count of frames since 1900-01-01: whole days times the frames in a day, plus
    // 23 hours of seconds times the frames in a second. The date is a leap day, so a wrong leap
    // rule would shift it by a day.
    EXPECT_EQ(s.start, daysFromCivil(2004, 2, 29) * kFramesPerDay + 23LL * 3600 * kFps);
    EXPECT_EQ(s.clock, ClockMode::Accelerated);
    EXPECT_EQ(s.factor, 60.0);
    EXPECT_TRUE(s.run);
    // Lists are numbered from 1 in the text but stored from 0, so list 2 is at index 1.
    EXPECT_TRUE(s.lists[1].present);
    EXPECT_EQ(s.lists[1].name, "Two");
    ASSERT_EQ(s.lists[1].events.size(), 2u);
    const SimEvent& a = s.lists[1].events[0];
    EXPECT_EQ(a.title, "NEWS AT TEN");
    // The frame may follow a colon as well as a dot, and the second event leaves it out
    // altogether. 29 is the highest frame accepted; 30 is refused in the next test.
    EXPECT_EQ(a.onAir.frame, 29);
    EXPECT_EQ(a.segment, 3);
    EXPECT_EQ(a.status, kStatusRunning);
    const SimEvent& b = s.lists[1].events[1];
    EXPECT_EQ(b.id, "B 2");
    // Durations keep hours above 23, while an on-air time of 24:00 is refused.
    EXPECT_EQ(b.duration.hour, 25);
    EXPECT_EQ(b.type, 7);
    // Giving a kind makes the event extended, and its type=7 is kept beside it. The line also ends
    // in a carriage return, which must not stick to the last field.
    EXPECT_TRUE(b.extended);
    EXPECT_EQ(b.ext1, "x y");
    // Inside quotes a backslash before a quote keeps the quote as part of the text.
    EXPECT_EQ(b.ext2, "a\"b");
    EXPECT_EQ(b.status, kStatusStandby) << "events start in standby";
    EXPECT_FALSE(s.lists[0].present);
}

TEST(Scenario, BadLinesAreReportedWithTheirNumber)
{
    struct Case { const char* line; const char* why; };
    // Each line breaks one rule, and the second text is a fragment its message must contain.
    // Several sit right on a limit: list 17, frame 30, segment 100, a nine-letter identifier, a
    // seventeen-letter title.
    const Case cases[] = {
        {"evnt 1 A 10:00:00.00 00:00:01.00 T", "unknown keyword"},
        {"event 17 A 10:00:00.00 00:00:01.00 T", "bad list number"},
        {"event 0 A 10:00:00.00 00:00:01.00 T", "bad list number"},
        {"event 1 A 24:00:00.00 00:00:01.00 T", "out of range"},
        {"event 1 A 10:60:00.00 00:00:01.00 T", "out of range"},
        {"event 1 A 10:00:00.30 00:00:01.00 T", "out of range"},
        {"event 1 A 10:00 00:00:01.00 T", "bad time"},
        {"event 1 A 10:00:00.00 100:00:00.00 T", "bad time"},
        {"event 1 A 10:00:00.00 00:00:01.00", "expected"},
        {"event 1 TOOLONGID 10:00:00.00 00:00:01.00 T", "longer than 8"},
        {"event 1 A 10:00:00.00 00:00:01.00 SEVENTEEN_LETTERS", "longer than 16"},
        {"event 1 A 10:00:00.00 00:00:01.00 T seg=100", "bad segment"},
        {"event 1 A 10:00:00.00 00:00:01.00 T status=busy", "bad status"},
        {"event 1 A 10:00:00.00 00:00:01.00 T kind=0x10000", "bad kind"},
        {"event 1 A 10:00:00.00 00:00:01.00 T type=1", "extended layout"},
        {"event 1 A 10:00:00.00 00:00:01.00 T colour=red", "unknown event field"},
        {"event 1 A 10:00:00.00 00:00:01.00 T seg", "key=value"},
        {"event 1 A 10:00:00.00 00:00:01.00 \"T", "unclosed quote"},
        {"list 1 maybe", "present or absent"},
        {"start 2079-06-06 00:00:00.00", "out of range"},
        {"start 2003-02-29 00:00:00.00", "out of range"},
        {"clock accelerated 0", "bad factor"},
        {"clock sometimes", "expected"},
        {"run maybe", "run on|off"},
    };
    for (const Case& c : cases) {
        std::string text = "# first\nlist 1 present\n";
        text += c.line;
        text += "\nlist 2 present\n";
        ScenarioResult r = parse(text);
        EXPECT_FALSE(r.ok) << c.line;
        EXPECT_EQ(r.line, 3) << c.line;
        EXPECT_EQ(r.error.rfind("line 3: ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(c.why), std::string::npos) << c.line << " -> " << r.error;
    }
    // The length is spelled out because the text holds a zero byte, at which a plain C string
    // would end. The first line takes 15 characters with its line end, and the second, up to
    // "present", another 15.
    std::string withZero("list 1 present\nlist\0 2 present\n", 30);
    EXPECT_EQ(parse(withZero).line, 2);
    EXPECT_TRUE(parse("").ok);
    EXPECT_TRUE(parse("list 1 present").ok) << "no newline at the end";
}

TEST(Scenario, BundledSampleParses)
{
    // Opened in binary mode, so the parser meets the line ends exactly as they are stored.
    std::ifstream in(LOUTHSIM_SCENARIO_DIR "/sample-hour.scn", std::ios::binary);
    ASSERT_TRUE(in);
    // The extra brackets around the first argument keep this from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ScenarioResult r = parse(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.scenario.lists[0].events.size(), 10u);
}

TEST(Days, CountFromTheFirstOfJanuary1900)
{
    EXPECT_EQ(daysFromCivil(1900, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2002, 11, 14), 37572);
    // 65535 is the largest number that fits the 16-bit day field of the status record.
    EXPECT_EQ(daysFromCivil(2079, 6, 6), 65535);
    int y, m, d;
    civilFromDays(37572, y, m, d);
    // Packs the date into one number, 2002 * 10000 + 11 * 100 + 14 = 20021114, so a single
    // comparison covers year, month and day.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20021114);
    civilFromDays(daysFromCivil(2004, 2, 29), y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20040229);
}

class Commands : public ::testing::Test
{
protected:
    // Three events back to back, ten minutes each, under a fixed clock that stands at the start of
    // the first. Time then moves only by command, and each test gets a simulator of its own.
    Commands()
        : sim(parse("start 2002-11-14 18:00:00.00\nclock fixed\nlist 1 present\n"
                    "event 1 A 18:00:00.00 00:10:00.00 \"FIRST\"\n"
                    "event 1 B 18:10:00.00 00:10:00.00 \"SECOND\"\n"
                    "event 1 C 18:20:00.00 00:10:00.00 \"THIRD\" status=skipped\n")
                  .scenario)
    {
    }
    std::uint32_t changes(int list)
    {
        std::vector<std::uint8_t> p;
        ReplyShape shape;
        sim.statusReply(p, shape);
        // Records for the lists follow the system record in order, so list 1 starts right behind
        // it and list 2 one record further.
        const std::uint8_t* r = p.data() + kSystemStatusSize + (list - 1) * kListStatusSize;
        // Rebuilds the count from the same four scattered bytes that clients see. The top byte is
        // widened to unsigned first, because shifting a large value into the sign bit of an int
        // would go wrong.
        return r[1] | (r[2] << 8) | (r[41] << 16) | (std::uint32_t(r[40]) << 24);
    }
    std::string order()
    {
        // "ok list 1 ...:" then "  <pos> <id> ..." a line each.
        std::istringstream in(sim.execute("show 1"));
        std::string line, ids;
        // Drops the head line, leaving just the event lines.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string pos, id;
            words >> pos >> id;
            // Identifiers are joined without a separator, which is clear only while they are
            // single letters: "AB" then "C" would read the same as "A" then "BC".
            ids += id;
        }
        return ids;
    }
    Simulator sim;
};

TEST_F(Commands, EachAnswersOkOrAClearError)
{
    struct Case { const char* line; const char* answer; };
    // The lines run in order on one simulator, so later answers rest on earlier ones. D lands at 4
    // behind three events, and the clock goes from 18:00 to 18:01 and then back two minutes to
    // 17:59. Inserting a line can change the answers after it.
    const Case cases[] = {
        {"help", "ok commands:"},
        {"show", "ok clock 2002-11-14 18:00:00.00 fixed"},
        {"frobnicate", "error: unknown command"},
        {"add 1 D 18:30:00.00 00:01:00.00 X seg=4", "ok added D to list 1 at 4"},
        {"add 1 E 18:30:00.00 00:01:00.00 X at=1", "ok added E to list 1 at 1"},
        {"add 1 F 18:30:00.00", "error: expected"},
        {"add 1 TOOLONGID 18:30:00.00 00:01:00.00 X", "error: identifier"},
        {"change 1 A title=\"NEW TITLE\" seg=2", "ok changed A"},
        {"change 1 A title=SEVENTEEN_LETTERS", "error: title"},
        {"change 1 Z title=X", "error: no event 'Z' in list 1"},
        {"change 1 A", "error: expected"},
        {"remove 1 #9", "error: no event '#9'"},
        {"move 1 A 9", "error: expected: move"},
        {"status 1 A sleeping", "error: unknown status 'sleeping'"},
        {"status 1 A", "error: expected: status"},
        {"status 1 A 0x0010", "ok A 0x0010"},
        {"list 1 absent", "ok list 1 absent"},
        {"list 0 absent", "error: bad list number"},
        {"clock set 25:00:00.00", "error: time out of range"},
        {"clock advance 00:01:00.00", "ok clock 2002-11-14 18:01:00.00"},
        {"clock advance -00:02:00.00", "ok clock 2002-11-14 17:59:00.00"},
        {"clock set 2003-01-01 06:00:00.00", "ok clock 2003-01-01 06:00:00.00"},
        {"clock accelerated -1", "error: expected"},
        {"run sometimes", "error: expected: run on|off"},
        {"fail status maybe", "error: expected: fail status on|off"},
        {"reply events sideways", "error: expected normal"},
        {"reply status short", "ok reply status short"},
        {"reply normal", "ok reply all normal"},
        {"stall on", "ok stall on"},
        {"stall off", "ok stall off"},
        {"delay status 245", "ok delay status 245"},
        {"delay all 0", "ok delay all 0"},
        {"delay events 5001", "error: a delay is 0 to 5000 ms, not '5001'"},
        {"delay all -1", "error: a delay is 0 to 5000 ms, not '-1'"},
        {"delay status soon", "error: a delay is 0 to 5000 ms, not 'soon'"},
        {"delay 100", "error: expected: delay status|events|all <ms 0 to 5000>"},
        {"delay replies 100", "error: expected: delay status|events|all"},
        {"drop", "ok dropped 0 connections"},
        {"  # a comment", ""},
        {"", ""},
        {"add 1 \"open", "error: unclosed quote"},
    };
    for (const Case& c : cases) {
        std::string answer = sim.execute(c.line);
        // Compares just the beginning of the answer, so long replies such as help needn't be
        // repeated in full.
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.line << " -> " << answer;
    }
}

TEST_F(Commands, DelayHoldsTheKindItNamesAndARefusedOneChangesNothing)
{
    struct Step { const char* line; int status, events; };
    // Each row shows both delays after its line and builds on the rows before it. A refused value
    // such as 5001 must leave the figures of the previous row, not fall back to zero or to the
    // limit.
    const Step steps[] = {
        {"delay status 245", 245, 0},
        {"delay events 5000", 245, 5000},
        {"delay events 5001", 245, 5000},
        {"delay all 30", 30, 30},
        {"delay status x", 30, 30},
        {"delay all 0", 0, 0},
    };
    for (const Step& s : steps) {
        sim.execute(s.line);
        // The flag picks the kind of reply: false for status, true for events.
        EXPECT_EQ(sim.replyDelayMs(false), s.status) << s.line;
        EXPECT_EQ(sim.replyDelayMs(true), s.events) << s.line;
    }
}

TEST_F(Commands, AnIdentifierHeldByTwoEventsIsRefusedAndPositionsStillWork)
{
    ASSERT_EQ(sim.execute("add 1 A 18:40:00.00 00:01:00.00 AGAIN").rfind("ok", 0), 0u);
    // Taken after the second A is added, since that command itself moves the count.
    const std::uint32_t c = changes(1);
    for (const char* line : {"status 1 A done", "remove 1 A", "change 1 A seg=3", "move 1 A 1"}) {
        std::string answer = sim.execute(line);
        // The error lists the positions, #1 and #4, so the user can repeat the command with one of
        // them. Acting on the first match instead could alter the wrong event.
        EXPECT_EQ(answer.rfind("error: 'A' names several events in list 1 (#1, #4)", 0), 0u) << line << " -> " << answer;
    }
    EXPECT_EQ(changes(1), c);
    EXPECT_EQ(sim.execute("remove 1 #4").rfind("ok removed", 0), 0u);
    EXPECT_EQ(order(), "ABC");
}

TEST_F(Commands, ShowAndHelpAnswerALineAPart)
{
    std::string help = sim.execute("help");
    EXPECT_NE(help.find("\n  status <n> <id|#pos>"), std::string::npos) << help;
    EXPECT_NE(help.find("\n  quit"), std::string::npos) << help;
    EXPECT_NE(help.find("\n  delay status|events|all <ms 0 to 5000>"), std::string::npos) << help;
    std::string show = sim.execute("show");
    EXPECT_NE(show.find("\n  list 1 present, 3 events"), std::string::npos) << show;
    show = sim.execute("show 1");
    EXPECT_EQ(show.rfind("ok list 1 present changes", 0), 0u) << show;
    EXPECT_NE(show.find(", 3 events:\n  1 A 18:00:00.00"), std::string::npos) << show;
    // One head line and three event lines, each with its own line end, make four.
    EXPECT_EQ(std::count(show.begin(), show.end(), '\n'), 4);
    EXPECT_EQ(show.back(), '\n') << "with the server's line end, an empty line ends the answer";
}

TEST_F(Commands, EveryChangeOfAListMovesItsChangeBytesAndNothingElseDoes)
{
    std::uint32_t c = changes(1);
    for (const char* line : {"add 1 D 18:30:00.00 00:01:00.00 X", "change 1 D seg=7", "move 1 D 1",
                             "status 1 D done", "remove 1 D", "list 1 absent", "list 1 present"}) {
        ASSERT_EQ(sim.execute(line).rfind("ok", 0), 0u) << line;
        // Exactly one step per command, even for going absent and coming back. Two steps for one
        // command would also show up as a failure here.
        EXPECT_EQ(changes(1), c + 1) << line;
        c = changes(1);
    }
    // None of these alters the list: it is already present, Z doesn't exist, and the rest only
    // read or set the clock mode. Counting them would make clients reread a list for nothing.
    for (const char* line : {"show 1", "list 1 present", "change 1 Z seg=1", "clock fixed", "help"}) {
        sim.execute(line);
        EXPECT_EQ(changes(1), c) << line;
    }
}

TEST_F(Commands, MoveAndAddPlaceEvents)
{
    EXPECT_EQ(order(), "ABC");
    sim.execute("move 1 C 1");
    EXPECT_EQ(order(), "CAB");
    // The target is the place in the finished list: C leaves position 1, A and B close up, and C
    // goes in at 3.
    sim.execute("move 1 #1 3");
    EXPECT_EQ(order(), "ABC");
    sim.execute("add 1 D 18:30:00.00 00:01:00.00 X at=2");
    EXPECT_EQ(order(), "ADBC");
    // An add beyond the end is placed last, whereas a move to a position that doesn't exist is
    // refused.
    sim.execute("add 1 E 18:30:00.00 00:01:00.00 X at=99");
    EXPECT_EQ(order(), "ADBCE");
}

TEST_F(Commands, RunTheDayMovesEventsByTheClock)
{
    std::uint32_t c = changes(1);
    EXPECT_EQ(sim.execute("run on"), "ok run on");
    // 18:00:00.00: A has just begun.
    EXPECT_NE(sim.execute("show 1").find("A 18:00:00.00 00:10:00.00 \"FIRST\" status=running"), std::string::npos);
    // One step only: A goes to running, while B isn't due yet and C is skipped.
    EXPECT_EQ(changes(1), c + 1);
    // Exactly where A ends and B begins. The end belongs to the next event, so A is done and B
    // runs, with no frame in which both are on air.
    sim.execute("clock set 18:10:00.00");
    std::string s = sim.execute("show 1");
    EXPECT_NE(s.find("\"FIRST\" status=done"), std::string::npos) << s;
    EXPECT_NE(s.find("\"SECOND\" status=running"), std::string::npos) << s;
    // Inside the ten minutes of the third event, when the clock would start it if its skipped
    // status didn't hold it back.
    sim.execute("clock set 18:25:00.00");
    s = sim.execute("show 1");
    EXPECT_NE(s.find("\"THIRD\" status=skipped"), std::string::npos) << "skipped stays skipped: " << s;
    c = changes(1);
    // One frame later the same statuses apply. Without this rule a running clock would move the
    // change bytes on each frame, and clients would keep rereading the list.
    sim.execute("clock advance 00:00:00.01");
    EXPECT_EQ(changes(1), c) << "no status moved, no change";
}

TEST_F(Commands, RecordsFollowTheirSizeRule)
{
    SimEvent e;
    EXPECT_EQ(recordSize(e), 104u);
    e.extended = true;
    // The three texts differ in length, 2, 3 and 5 bytes, so the size shows which blocks were
    // counted.
    e.ext1 = "XY";
    e.ext2 = "abc";
    e.ext3 = "12345";
    // From a base of 107, one block gives 107 + 2 + 2 = 111, two give 111 + 2 + 3 = 116, and three
    // with the extra word give 116 + 2 + 2 + 5 = 125. The kind alone decides: 0x0300 and 0x0081
    // stay at 107 although the texts are set, and 0x0081 shows that being near a listed kind isn't
    // enough.
    const struct { std::uint16_t kind; std::size_t size; } rows[] = {
        {0x0000, 116}, {0x0080, 116}, {0x0085, 116}, {0x00A0, 116}, {0x00A4, 116}, {0x00A5, 116},
        {0x00B0, 116}, {0x00B1, 116}, {0x00B5, 116}, {0x00E0, 116}, {0x0100, 111}, {0x0180, 111},
        {0x0185, 111}, {0x01A0, 111}, {0x0200, 125}, {0x0280, 125}, {0x0300, 107}, {0x0081, 107},
    };
    for (const auto& r : rows) {
        e.kind = r.kind;
        EXPECT_EQ(recordSize(e), r.size) << std::hex << r.kind;
    }
}

} // namespace
