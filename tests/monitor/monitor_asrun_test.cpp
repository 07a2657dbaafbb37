// The as-run log (CSV text, files per day, which entries get a row and how they ended),
// the channels file and the options of the web rundown.
#include "MonitorAsRun.h"
#include "MonitorChannels.h"
#include "MonitorFakes.h"
#include "MonitorHttp.h"
#include "MonitorOptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Reads the bytes unchanged. Binary mode matters on Windows, where text mode would turn each CRLF
// into a bare LF and Lines would then find no separators. A file that cannot be opened gives an
// empty string, so a missing log shows up as zero lines and not as an error of its own.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Splits at CRLF and drops the separators. A final CRLF adds no empty line, so "h\r\na\r\n" gives
// two entries and a log holding just its header gives one. A last piece without CRLF is still
// returned, which makes a half-written row visible in the counts.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        // When no separator was found, end is the text size and this steps past it, which ends the
        // loop.
        start = end + 2;
    }
    return out;
}

// Counts the date in with the time, so that the difference of two clocks stays positive across
// midnight.
long long Frames(const AutomationClock& c)
{
    return FramesOf(c.date, c.time);
}

// A playlist row planned for 18:00:00.00, the value that comes back in the "planned" column. The
// default segment of -1 stands for no segment and leaves that column empty. The serial goes into
// seq, which the tracker tests vary or repeat on purpose to see what counts as the same entry.
MonitorRow Row(unsigned long serial, const char* id, long status, long seg = -1)
{
    MonitorRow r;
    r.seq = serial;
    r.snap.id = id;
    r.snap.title = std::string("TITLE ") + id;
    r.snap.segment = seg;
    r.snap.status = status;
    r.snap.onAir = {18, 0, 0, 0};
    return r;
}

// Gives each test its own folder. The logs are locals of the test bodies, so they are destroyed,
// and their files closed, before TearDown removes the folder; a log held in the fixture would
// outlive that, and Windows does not remove a file that is held open.
class TempDir : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return (dir / name).string(); }
    void SetUp() override
    {
        // The random number keeps test processes running at the same time out of each other's
        // folders.
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("monitor-asrun-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        // With an error code, remove_all reports a failed removal there and does not throw, so
        // cleaning up cannot fail a test that passed.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

} // namespace

TEST(AsRunCsv, FieldsAreQuotedAsRfc4180Says)
{
    // Commas, quotes and outer blanks bring quoting, while control bytes become visible \xHH text
    // and need none. U+009B, stored as C2 9B, is escaped as the one character \x9B; U+00A0, just
    // past the control range, stays. The apostrophe for a formula goes in before the quoting,
    // hence "'=HYPERLINK(...)" inside the quotes. The literal "\xC2\x9B" "2J" is in two parts
    // because a hex escape takes every hex digit that follows and would swallow the 2.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"EVENING NEWS", "EVENING NEWS"},
        {"A, B", "\"A, B\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {" padded ", "\" padded \""},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        // Control bytes never reach the file as they are: no row is split, no terminal driven.
        {"two\r\nlines", "two\\x0D\\x0Alines"},
        {"\x1B[2Jbell\x07", "\\x1B[2Jbell\\x07"},
        {"tab\tdel\x7F", "tab\\x09del\\x7F"},
        {"c1\xC2\x9B" "2J", "c1\\x9B" "2J"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        // A leading formula character is text to a spreadsheet.
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "'+1"},
        {"-A", "'-A"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"A=B", "A=B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsvField(c.in), c.out) << c.in;
}

// Pins the column order and the CRLF at the end, which anything reading the log depends on. The
// times and the duration are ready-made text here, so this test covers the layout and the quoting,
// not the arithmetic.
TEST(AsRunCsv, ARowHoldsEveryColumnInOrder)
{
    AsRunRow r;
    r.date = "2002-11-14";
    r.channel = "Channel, One";
    r.list = "Play List1";
    r.id = "N1800";
    r.title = "EVENING \"NEWS\"";
    r.segment = 1;
    r.planned = "18:00:00.00";
    r.start = "18:00:00.02";
    r.end = "18:10:00.00";
    r.duration = "00:09:59.28";
    r.ended = "done";
    EXPECT_EQ(AsRunCsvLine(r), "2002-11-14,\"Channel, One\",Play List1,N1800,\"EVENING \"\"NEWS\"\"\",1,18:00:00.00,"
                               "18:00:00.02,18:10:00.00,00:09:59.28,done\r\n");
    // No segment must leave an empty column, not "-1" and not a missing one, or the later columns
    // would shift left. The two commas after the title in the expected text are that empty column.
    r.segment = -1;
    EXPECT_NE(AsRunCsvLine(r).find(",\"EVENING \"\"NEWS\"\"\",,18:00:00.00"), std::string::npos);
    EXPECT_EQ(AsRunCsvHeader(), "date,channel,list,id,title,segment,planned,start,end,duration,ended\r\n");
}

TEST(AsRunCsv, DurationsAcrossMidnightAndLongOnes)
{
    // From 23:59:50.00 on the 14th to 00:00:10.05 on the 15th is 10 s up to midnight and 10 s 5
    // frames after it.
    EXPECT_EQ(AsRunDuration(Frames(ClockAt(0, 0, 10, 5, 15)) - Frames(ClockAt(23, 59, 50, 0, 14))), "00:00:20.05");
    // 30 hours of 3600 seconds at 30 frames, plus 29 frames: the hours run on past 24 and the
    // frame part goes up to 29.
    EXPECT_EQ(AsRunDuration(30LL * 3600 * 30 + 29), "30:00:00.29");
    // An end before its start, as after a clock set back, gives zero and no negative text.
    EXPECT_EQ(AsRunDuration(-5), "00:00:00.00");
}

// The name is built from the pattern and the date text of the row, not from today's date, so a row
// goes to the file of its own day whenever it is written. A doubled percent sign gives a single
// one, and an empty date gives zeros for the year.
TEST(AsRunFile, NamesFollowTheDayOfTheRow)
{
    EXPECT_EQ(AsRunLog::FileName("asrun-%Y-%m-%d.csv", "2002-11-14"), "asrun-2002-11-14.csv");
    EXPECT_EQ(AsRunLog::FileName("%Y/%m/%d/log.csv", "2026-01-02"), "2026/01/02/log.csv");
    EXPECT_EQ(AsRunLog::FileName("plain.csv", "2002-11-14"), "plain.csv");
    EXPECT_EQ(AsRunLog::FileName("100%%-%d.csv", "2002-11-14"), "100%-14.csv");
    EXPECT_EQ(AsRunLog::FileName("x-%Y.csv", ""), "x-0000.csv");
    // %c: a file per channel, its label made a safe file name.
    EXPECT_EQ(AsRunLog::FileName("%c-%Y.csv", "2002-11-14", "Channel One"), "Channel One-2002.csv");
    EXPECT_EQ(AsRunLog::FileName("%c.csv", "2002-11-14", "127.0.0.1:3811"), "127.0.0.1_3811.csv");
    // Separators, the asterisk and the newline each become an underscore while the dots stay; with
    // no separator left, the leading dots cannot climb to a parent folder.
    EXPECT_EQ(AsRunLog::FileName("%c.csv", "2002-11-14", "../a/b\\c*\n"), ".._a_b_c__.csv");
    // A label that is nothing but ".." would still name the parent folder, so a fixed name takes
    // its place.
    EXPECT_EQ(AsRunLog::FileName("%c.csv", "2002-11-14", ".."), "channel.csv");
    EXPECT_EQ(AsRunLog::FileName("plain.csv", "2002-11-14", "Kids"), "plain.csv");
}

// Follows five rows through an outage with room for three. A is written; B and C fail and are
// kept; D fills the room; E pushes out B, the oldest. Once the folder is back, Retry writes C, D
// and E in that order below a new header, since A's file went with the folder.
TEST_F(TempDir, RowsThatCannotBeWrittenAreKeptAndWrittenOnceTheFolderIsBack)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the folder of an open file (under Wine the end-to-end test removes it from Linux)";
#endif
    const std::filesystem::path folder = dir / "day";
    std::filesystem::create_directories(folder);
    AsRunLog log((folder / "asrun-%c.csv").string(), 3);
    std::string error;
    AsRunRow r;
    r.date = "2002-11-14";
    r.channel = "ch1";
    auto write = [&](const char* id) {
        r.id = id;
        return log.Write(r, error);
    };
    ASSERT_TRUE(write("A")) << error;
    EXPECT_TRUE(log.TakeReports().empty());
    // The folder goes away under the open file: nothing may go to the lost file.
    std::filesystem::remove_all(folder);
    // On POSIX systems a write to an open file that has been deleted still succeeds, so a good
    // result from the stream is not enough: Write has to notice that the path itself is gone.
    EXPECT_FALSE(write("B"));
    EXPECT_NE(error.find("asrun-ch1.csv"), std::string::npos) << error;
    EXPECT_FALSE(write("C"));
    EXPECT_FALSE(log.Retry(error));
    EXPECT_EQ(log.Kept(), 2u);
    EXPECT_FALSE(log.Failing().empty());
    // Every failure is told, with the rows kept.
    const std::vector<std::string> failed = log.TakeReports();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_NE(failed[2].find("2 rows kept"), std::string::npos) << failed[2];
    // Beyond the bound the oldest goes, counted.
    EXPECT_FALSE(write("D"));
    EXPECT_FALSE(write("E"));
    EXPECT_EQ(log.Kept(), 3u);
    EXPECT_EQ(log.Dropped(), 1u);
    EXPECT_NE(log.TakeReports().back().find("1 oldest dropped"), std::string::npos);

    std::filesystem::create_directories(folder);
    EXPECT_TRUE(log.Retry(error)) << error;
    EXPECT_EQ(log.Kept(), 0u);
    EXPECT_TRUE(log.Failing().empty());
    const std::vector<std::string> back = log.TakeReports();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].find("written again: 3 kept rows written, 1 dropped"), std::string::npos) << back[0];
    const auto lines = Lines(ReadAll((folder / "asrun-ch1.csv").string()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0] + "\r\n", AsRunCsvHeader());
    // Nineteen characters reach from the date to the comma after the empty title, enough to tell
    // which row it is. B must not be here, and A is not written a second time.
    EXPECT_EQ(lines[1].substr(0, 19), "2002-11-14,ch1,,C,,");
    EXPECT_EQ(lines[3].substr(0, 19), "2002-11-14,ch1,,E,,");
}

// On Linux /dev/full opens like any file, but writing to it fails for want of space. Check
// therefore cannot pass merely because the open worked; the failure has to surface at the start
// and not at the first row.
TEST(AsRunFile, AFullDeviceIsRefusedAtTheStart)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    AsRunLog log("/dev/full");
    std::string error;
    EXPECT_FALSE(log.Check("2002-11-14", error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
}

// The date of the row picks the file: A and B go to the 14th, C to the 15th. The inner blocks
// destroy the first log before the second one opens the same pattern, as a restart would. That
// leaves a header, A, B and D in the first file, and a header and C in the second.
TEST_F(TempDir, OneHeaderPerFileAndANewFileEachDay)
{
    const std::string pattern = Path("asrun-%Y-%m-%d.csv");
    const std::string day1File = Path("asrun-2002-11-14.csv"), day2File = Path("asrun-2002-11-15.csv");
    {
        AsRunLog log(pattern);
        AsRunRow r;
        r.date = "2002-11-14";
        r.id = "A";
        std::string error;
        ASSERT_TRUE(log.Write(r, error)) << error;
        // Written and flushed at once: readable while the log is still open.
        EXPECT_EQ(Lines(ReadAll(day1File)).size(), 2u);
        r.id = "B";
        ASSERT_TRUE(log.Write(r, error));
        r.date = "2002-11-15";
        r.id = "C";
        ASSERT_TRUE(log.Write(r, error));
    }
    {
        // A restarted monitor appends below what is there, without a second header.
        AsRunLog log(pattern);
        AsRunRow r;
        r.date = "2002-11-14";
        r.id = "D";
        std::string error;
        ASSERT_TRUE(log.Write(r, error));
    }
    const auto day1 = Lines(ReadAll(day1File));
    const auto day2 = Lines(ReadAll(day2File));
    ASSERT_EQ(day1.size(), 4u);
    EXPECT_EQ(day1[0] + "\r\n", AsRunCsvHeader());
    EXPECT_EQ(day1[1].substr(0, 15), "2002-11-14,,,A,");
    EXPECT_EQ(day1[3].substr(0, 15), "2002-11-14,,,D,");
    ASSERT_EQ(day2.size(), 2u);
    EXPECT_EQ(day2[1].substr(0, 15), "2002-11-15,,,C,");
}

// The log does not create missing folders: Check fails and its error names the path, so that a
// mistyped folder can be recognised.
TEST_F(TempDir, AFileThatCannotBeWrittenIsToldOnce)
{
    AsRunLog log(Path("no-such-folder/asrun.csv"));
    std::string error;
    EXPECT_FALSE(log.Check("2002-11-14", error));
    EXPECT_NE(error.find("no-such-folder"), std::string::npos) << error;
}

// Each Update passes the whole current list with the automation's clock, and the tracker compares
// it with what it holds on air. An entry starts at the clock of the first update that shows it
// Running, and its row is written at the update where it has ended or is no longer in the list.
// Start and end are thus clock readings, while "planned" comes from the row itself.
TEST_F(TempDir, EachEntryOnAirGetsOneRowWhenItEnds)
{
    const std::string path = Path("asrun.csv");
    AsRunLog log(path);
    std::string error;
    // Check already creates the file with its header, which is why one line is found below before
    // any entry has ended.
    ASSERT_TRUE(log.Check("2002-11-14", error)) << error;
    AsRunTracker t(log);
    MonitorPlaylist list;
    list.id = 1;
    list.name = "Channel One";
    list.rows = {Row(1, "A", Standby), Row(2, "B", Standby), Row(3, "C", Standby), Row(4, "D", Standby)};

    // A runs; seen again while it runs it is not started twice.
    list.rows[0].snap.status = Running;
    t.Update("ch1", list, ClockAt(18, 0, 0, 1));
    t.Update("ch1", list, ClockAt(18, 0, 5, 0));
    EXPECT_EQ(t.OnAirCount(), 1u);
    EXPECT_EQ(Lines(ReadAll(path)).size(), 1u);   // the header only: nothing ended yet

    // A done, B running; B skipped; C running then removed; D running when the link goes.
    list.rows[0].snap.status = Done;
    list.rows[1].snap.status = Running;
    t.Update("ch1", list, ClockAt(18, 10, 0, 3));
    list.rows[1].snap.status = Skipped;
    list.rows[2].snap.status = Running;
    t.Update("ch1", list, ClockAt(18, 11, 0, 0));
    list.rows.erase(list.rows.begin() + 2);
    // Erasing C moved D down to index 2, so this sets D running. C's absence from the list is what
    // ends it as "removed".
    list.rows[2].snap.status = Running;
    t.Update("ch1", list, ClockAt(18, 12, 0, 0));
    // A lost link brings no further list, so the entries still on air must be closed from outside,
    // with the caller's word as the reason.
    t.EndChannel("ch1", ClockAt(18, 13, 0, 0), "link lost");
    EXPECT_EQ(t.OnAirCount(), 0u);
    EXPECT_TRUE(t.Error().empty());

    const auto lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "2002-11-14,ch1,Channel One,A,TITLE A,,18:00:00.00,18:00:00.01,18:10:00.03,00:10:00.02,done");
    // B starts at the clock that ended A, 18:10:00.03, and ends at 18:11:00.00: one minute less 3
    // frames, or 59 s 27 frames.
    EXPECT_EQ(lines[2], "2002-11-14,ch1,Channel One,B,TITLE B,,18:00:00.00,18:10:00.03,18:11:00.00,00:00:59.27,skipped");
    EXPECT_EQ(lines[3], "2002-11-14,ch1,Channel One,C,TITLE C,,18:00:00.00,18:11:00.00,18:12:00.00,00:01:00.00,removed");
    EXPECT_EQ(lines[4], "2002-11-14,ch1,Channel One,D,TITLE D,,18:00:00.00,18:12:00.00,18:13:00.00,00:01:00.00,link lost");
}

// The serial alone cannot identify an event here: the second row has serial 2 and a new date but
// the same id, title, segment and planned time. The tracker has to carry the running event over to
// it. Otherwise there would be two entries on air, or a "removed" row when serial 1 disappears and
// a second file for the 15th.
TEST_F(TempDir, AnEventOnAirAcrossMidnightIsOneRowOfTheDayItStarted)
{
    const std::string pattern = Path("asrun-%Y-%m-%d.csv");
    AsRunLog log(pattern);
    AsRunTracker t(log);
    MonitorPlaylist list;
    list.id = 1;
    list.name = "Late";
    MonitorRow late = Row(1, "LATE", Running, 1);
    late.snap.onAir = {23, 59, 30, 0};
    late.snap.date = {2002, 11, 14};
    list.rows = {late};
    t.Update("ch1", list, ClockAt(23, 59, 30, 2));
    // Past midnight the component reports the entry again, dated the new day, and then
    // takes the old one away: the same event, on air all along.
    MonitorRow again = late;
    again.seq = 2;
    again.snap.date = {2002, 11, 15};
    AutomationClock after = ClockAt(0, 0, 1, 0);
    // The date is set by hand because this clock must lie after the start; 00:00:01 dated the 14th
    // would be earlier than 23:59:30, and the duration would come out as zero.
    after.date = {2002, 11, 15};
    list.rows = {late, again};
    t.Update("ch1", list, after);
    // The same list again, with both rows still in it, must not start the event a second time.
    t.Update("ch1", list, after);
    list.rows = {again};
    t.Update("ch1", list, after);
    EXPECT_EQ(t.OnAirCount(), 1u);
    list.rows[0].snap.status = Done;
    AutomationClock end = ClockAt(0, 0, 30, 1);
    end.date = {2002, 11, 15};
    t.Update("ch1", list, end);
    EXPECT_EQ(t.OnAirCount(), 0u);

    const auto day1 = Lines(ReadAll(Path("asrun-2002-11-14.csv")));
    ASSERT_EQ(day1.size(), 2u);
    // From 23:59:30.02 to 00:00:30.01 is one frame short of a minute, 59 s 29 frames. The row
    // keeps the date of its start although it is written on the 15th.
    EXPECT_EQ(day1[1], "2002-11-14,ch1,Late,LATE,TITLE LATE,1,23:59:30.00,23:59:30.02,00:00:30.01,00:00:59.29,done");
    EXPECT_FALSE(std::filesystem::exists(Path("asrun-2002-11-15.csv")));
}

// The three entries share serial 1 and id A, so just the channel name and the list id tell them
// apart. Clearing list 2 ends one, losing ch2 ends another, and list 1 of ch1 stays on air without
// a row.
TEST_F(TempDir, ChannelsAndListsAreKeptApart)
{
    const std::string path = Path("asrun.csv");
    AsRunLog log(path);
    AsRunTracker t(log);
    MonitorPlaylist one, two;
    one.id = 1;
    two.id = 2;
    one.rows = {Row(1, "A", Running, 1)};
    two.rows = {Row(1, "A", Running, 1)};   // the same serial on another list
    t.Update("ch1", one, ClockAt(18, 0, 0, 0));
    t.Update("ch1", two, ClockAt(18, 0, 0, 0));
    t.Update("ch2", one, ClockAt(18, 0, 0, 0));
    EXPECT_EQ(t.OnAirCount(), 3u);
    // An update of list 2 ends nothing on list 1; a lost link of ch2 ends nothing of ch1.
    two.rows.clear();
    t.Update("ch1", two, ClockAt(18, 1, 0, 0));
    t.EndChannel("ch2", ClockAt(18, 2, 0, 0), "link lost");
    EXPECT_EQ(t.OnAirCount(), 1u);
    const auto lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(",ch1,"), std::string::npos);
    EXPECT_NE(lines[1].find(",removed"), std::string::npos);
    EXPECT_NE(lines[2].find(",ch2,"), std::string::npos);
    EXPECT_NE(lines[2].find(",link lost"), std::string::npos);
}

// The address is the last word of a line and the label is whatever stands before it, so a label
// may contain blanks. Comments, empty lines, leading blanks and a CR at the end are passed over.
// Without a label the address serves as one.
TEST(MonitorChannels, AChannelsFileNamesEachSystemWithALabel)
{
    MonitorOptions o;
    std::vector<MonitorChannelSpec> out;
    std::string error;
    ASSERT_TRUE(ReadChannelsText("# the studio\n\nChannel One   127.0.0.1:3811\r\n  Kids\t10.0.0.2:3811\n"
                                 "127.0.0.1:3821\n",
                                 o, out, error))
        << error;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].label, "Channel One");
    EXPECT_EQ(out[0].params.server, "127.0.0.1:3811");
    EXPECT_NE(out[0].params.xml.find("value=\"127.0.0.1:3811\""), std::string::npos);
    EXPECT_EQ(out[1].label, "Kids");
    EXPECT_EQ(out[2].label, "127.0.0.1:3821");
    EXPECT_EQ(out[2].params.cls, MonitorClass::Louth);
}

// Lines are counted from 1. A host without a port, a port without a host and an empty port are
// refused by line, a repeated label by its name.
TEST(MonitorChannels, BadChannelsFilesAreRefusedWithTheLine)
{
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"One 127.0.0.1:3811\nTwo nohost\n", "line 2"},
        {"One :3811\n", "line 1"},
        {"One 127.0.0.1:3811\nOne 127.0.0.1:3812\n", "'One' is given twice"},
        {"One 127.0.0.1:\n", "line 1"},
    };
    for (const auto& c : cases) {
        MonitorOptions o;
        std::vector<MonitorChannelSpec> out;
        std::string error;
        EXPECT_FALSE(ReadChannelsText(c.text, o, out, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// Repeated --louth options add up, and the one --list applies to both channels.
TEST(MonitorChannels, SeveralLouthOptionsAreSeveralChannels)
{
    const char* argv[] = {"PlaylistMonitor", "--louth", "127.0.0.1:3811", "--louth", "127.0.0.1:3821", "--list", "2"};
    MonitorOptions o;
    std::string error;
    ASSERT_TRUE(ParseMonitorOptions(7, argv, o, error)) << error;
    std::vector<MonitorChannelSpec> out;
    ASSERT_TRUE(ResolveMonitorChannels(o, out, error)) << error;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].label, "127.0.0.1:3821");
    EXPECT_NE(out[1].params.xml.find("Play List2"), std::string::npos);
    // The closing quote belongs to the search text: without it, List10 to List16 would match as
    // well.
    EXPECT_EQ(out[1].params.xml.find("Play List1\""), std::string::npos);

    const char* twice[] = {"PlaylistMonitor", "--louth", "127.0.0.1:3811", "--louth", "127.0.0.1:3811"};
    // The assignment inside the call hands over fresh options; with the old ones, the two earlier
    // addresses would still be there. Parsing accepts the repeated address, and it is resolving
    // the channels that refuses it.
    ASSERT_TRUE(ParseMonitorOptions(5, twice, o = MonitorOptions(), error));
    EXPECT_FALSE(ResolveMonitorChannels(o, out, error));
    EXPECT_NE(error.find("twice"), std::string::npos) << error;
}

// A bare port listens on the loopback address, and other interfaces must be named. The host has to
// be a numeric address, so "localhost" is refused, and an IPv6 address loses its brackets. Port 0
// is accepted, while 65536 is refused and does not wrap round to 0.
TEST(MonitorHttpOptions, AddressesAndPorts)
{
    const struct {
        const char* text;
        bool ok;
        const char* address;
        unsigned short port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"", false, "", 0},
        {"localhost:8080", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"80x", false, "", 0},
    };
    for (const auto& c : cases) {
        MonitorHttpOptions o;
        std::string error;
        EXPECT_EQ(ParseHttpAddress(c.text, o, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(o.address, c.address) << c.text;
            EXPECT_EQ(o.port, c.port) << c.text;
        } else {
            EXPECT_NE(error.find("--http"), std::string::npos) << error;
        }
    }
    const char* bad[] = {"PlaylistMonitor", "--louth", "127.0.0.1:3811", "--http", "99999"};
    MonitorOptions o;
    std::string error;
    EXPECT_FALSE(ParseMonitorOptions(5, bad, o, error));
    // A tarvo folder and a channels file are two different sources of what to watch and cannot be
    // combined.
    const char* mixed[] = {"PlaylistMonitor", "--tarvo", "/tmp", "--channels", "x.txt"};
    EXPECT_FALSE(ParseMonitorOptions(5, mixed, o = MonitorOptions(), error));
}
