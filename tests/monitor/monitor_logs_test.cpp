// The service's logs: a file a day with the oldest removed, and which lines become
// entries of the system's log, the calls made through the platform's seam.
#include "MonitorDailyLog.h"
#include "MonitorSystemLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the service's log files, its entries in the system's log, and then both together. The
// file tests pass a time with each Write, so days go by without waiting, and read back what stands
// in a temporary folder. The entry tests put a fake in place of the platform's calls, which
// records them in g_calls. The last test opens both logs, feeds a ServiceLogOutput and compares
// the entries with the file. g_calls and g_refuse outlive a test, so a test that uses the fake
// sets them first.
const long long kDay = 86400000LL;
// 2026-12-31T12:00:00Z
const long long kNoon = 1798718400000LL;

class DailyLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        // The counter tells the tests of one process apart, the hash of the test's name those run
        // in processes of their own, where the counter starts at 1 again.
        m_dir = fs::temp_directory_path() / ("kel-daily-log-" + std::to_string(++n) + "-" +
                                             std::to_string(static_cast<long long>(std::hash<std::string>()(
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))));
        fs::remove_all(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::set<std::string> Files() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string Read(const std::string& name) const
    {
        // Binary, so that line ends are compared as they stand in the file, on Windows too.
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The temporary stream has written and closed the file when the statement ends. Files made
    // this way are equally new on disk, so a removal can tell them apart by name only.
    void Touch(const std::string& name) const { std::ofstream(m_dir / name) << "old\n"; }
    fs::path m_dir;
};

TEST_F(DailyLogTest, FileNamesAreTheUtcDate)
{
    EXPECT_EQ(MonitorDailyLog::FileName(kNoon), "monitor-2026-12-31.log");
    // Noon plus 12 hours is exactly midnight and belongs to the new day; a millisecond less is
    // still the 31st.
    EXPECT_EQ(MonitorDailyLog::FileName(kNoon + 12 * 3600000LL), "monitor-2027-01-01.log");
    EXPECT_EQ(MonitorDailyLog::FileName(kNoon + 12 * 3600000LL - 1), "monitor-2026-12-31.log");
    EXPECT_EQ(MonitorDailyLog::FileName(0), "monitor-1970-01-01.log");
    EXPECT_EQ(MonitorDailyLog::FileName(951825600000LL), "monitor-2000-02-29.log");
}

TEST_F(DailyLogTest, TheFolderIsMadeAndEachDayHasItsFile)
{
    MonitorDailyLog log((m_dir / "logs").string());
    std::string error;
    ASSERT_TRUE(log.Open(error)) << error;
    // Files and Read look in m_dir, so it moves to the folder that Open made.
    m_dir /= "logs";
    EXPECT_TRUE(log.Write("first", kNoon));
    // This text brings its own newline and must not get a second one; "first" gets one added.
    EXPECT_TRUE(log.Write("second\n", kNoon + 1000));
    EXPECT_TRUE(log.Write("next day", kNoon + kDay));
    EXPECT_EQ(Files(), (std::set<std::string>{"monitor-2026-12-31.log", "monitor-2027-01-01.log"}));
    EXPECT_EQ(Read("monitor-2026-12-31.log"), "first\nsecond\n");
    EXPECT_EQ(Read("monitor-2027-01-01.log"), "next day\n");
}

TEST_F(DailyLogTest, FilesOlderThanThirtyDaysAreRemovedOthersLeft)
{
    fs::create_directories(m_dir);
    // 30 days before 2026-12-31 is 2026-12-01: kept; the day before it goes.
    for (const char* name : {"monitor-2026-12-01.log", "monitor-2026-11-30.log", "monitor-2025-06-01.log",
                             "monitor-2026-12-30.log", "notes.txt", "monitor-old.log", "monitor-2026-13-01.log",
                             "monitor-2026-01-01.log.bak"})
        Touch(name);
    MonitorDailyLog log(m_dir.string());
    std::string error;
    ASSERT_TRUE(log.Open(error)) << error;
    ASSERT_TRUE(log.Write("today", kNoon));
    // Two of the names left have no date, month 13 is no date, and the .bak file has an old date
    // but more behind it: a near match is not removed.
    EXPECT_EQ(Files(), (std::set<std::string>{"monitor-2026-12-01.log", "monitor-2026-12-30.log",
                                              "monitor-2026-12-31.log", "notes.txt", "monitor-old.log",
                                              "monitor-2026-13-01.log", "monitor-2026-01-01.log.bak"}));
    // A day later the first of December is too old as well.
    ASSERT_TRUE(log.Write("tomorrow", kNoon + kDay));
    // 30 days before 2027-01-01 is 2026-12-02, so December 1 goes. The log is still the one opened
    // above: ages are looked at again on a new day, not just at the start.
    EXPECT_EQ(Files().count("monitor-2026-12-01.log"), 0u);
    EXPECT_EQ(Files().count("monitor-2026-12-30.log"), 1u);
}

TEST_F(DailyLogTest, AFolderThatCannotBeMadeIsRefused)
{
    fs::create_directories(m_dir);
    // A plain file in the place of a parent folder stops any user, where missing rights would not
    // stop root.
    Touch("a-file");
    MonitorDailyLog log((m_dir / "a-file" / "logs").string());
    std::string error;
    EXPECT_FALSE(log.Open(error));
    EXPECT_NE(error.find("cannot make the log folder"), std::string::npos) << error;
    EXPECT_FALSE(log.Write("lost", kNoon));
}

// ---------------------------------------------------------------- the system's log

struct Call {
    std::string what;
    SystemLogType type;
    unsigned long id;
    std::string text;
};
// Global because the fake's functions capture nothing and so cannot reach a test's locals. The
// calls stand in the order they were made.
std::vector<Call> g_calls;
bool g_refuse = false;
int g_handle = 0;

const SystemLogApi kFake = {
    [](const char* source) -> void* {
        g_calls.push_back({std::string("open ") + source, SystemLogType::Information, 0, ""});
        return g_refuse ? nullptr : &g_handle;
    },
    [](void* h, SystemLogType type, unsigned long id, const char* text) {
        // A wrong handle is recorded under another name, so a test looking for "report" fails on
        // it. The answer is true for any handle: a false from Report comes from MonitorSystemLog
        // itself.
        g_calls.push_back({h == &g_handle ? "report" : "report to a stranger", type, id, text});
        return true;
    },
    [](void* h) { g_calls.push_back({h == &g_handle ? "close" : "close a stranger", SystemLogType::Information, 0, ""}); },
};

// A null channel or text leaves the key out, rather than writing a JSON null.
MonitorJsonObject Line(const char* event, const char* channel = nullptr, const char* text = nullptr)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["wall"] = "2026-12-31T12:00:00.000Z";
    o["event"] = event;
    if (channel)
        o["channel"] = channel;
    if (text)
        o["text"] = text;
    return o;
}

TEST(SystemLog, TheLinesAnAdministratorMustHearOfBecomeEntries)
{
    // With entry false the last three fields are not compared. A channel becomes a prefix, "Studio
    // A: ", and without one the prefix goes; broker lines put their text behind fixed words,
    // as-run lines pass it on unchanged.
    struct Case {
        MonitorJsonObject line;
        bool entry;
        SystemLogType type;
        unsigned long id;
        std::string text;
    } cases[] = {
        {Line("LinkLost", "Studio A"), true, SystemLogType::Warning, kLogLinkLost, "Studio A: the automation system's link is lost"},
        {Line("LinkLost"), true, SystemLogType::Warning, kLogLinkLost, "the automation system's link is lost"},
        {Line("LinkRestored", "Studio A"), true, SystemLogType::Information, kLogLinkRestored,
         "Studio A: the automation system's link is back"},
        {Line("BrokerAway", nullptr, "MQTT b:1883 as a: no broker"), true, SystemLogType::Warning, kLogBrokerAway,
         "the broker is away: MQTT b:1883 as a: no broker"},
        {Line("BrokerBack", nullptr, "MQTT b:1883 as a: connected"), true, SystemLogType::Information, kLogBrokerBack,
         "the broker is back: MQTT b:1883 as a: connected"},
        {Line("AsRunWriteFailed", nullptr, "as-run x.csv: disk full"), true, SystemLogType::Error, kLogAsRunFailed,
         "as-run x.csv: disk full"},
        {Line("AsRunWritten", nullptr, "as-run x.csv written again"), true, SystemLogType::Information, kLogAsRunWritten,
         "as-run x.csv written again"},
        // Notices, markers and the summary stay in the monitor's own log.
        {Line("EntryAdded", "Studio A"), false, {}, 0, ""},
        {Line("Connected"), false, {}, 0, ""},
        {Line("Summary"), false, {}, 0, ""},
        {MonitorJsonObject::object(), false, {}, 0, ""},
        {MonitorJsonObject::array(), false, {}, 0, ""},
        {MonitorJsonObject{{"event", 5}}, false, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(JsonText(c.line));
        SystemLogEntry e;
        ASSERT_EQ(SystemLogEntryFor(c.line, e), c.entry);
        if (!c.entry)
            continue;
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.text, c.text);
    }
}

TEST(SystemLog, OneSourceOpenedReportedToAndClosed)
{
    g_calls.clear();
    g_refuse = false;
    {
        // The block ends the log's life before the calls are counted, since the close comes from
        // its destructor.
        MonitorSystemLog log(kFake, "KelAtmnMonitor");
        EXPECT_TRUE(log.Report(SystemLogType::Error, kLogConfigRefused, "monitor.toml:3: unknown key 'htpp' in [http]"));
        EXPECT_TRUE(log.Report(SystemLogType::Information, kLogStarted, "started"));
    }
    // One open, two reports, one close: the second report opens nothing again. An ASSERT, because
    // the checks below index up to 3.
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[0].what, "open KelAtmnMonitor");
    EXPECT_EQ(g_calls[1].what, "report");
    EXPECT_EQ(g_calls[1].type, SystemLogType::Error);
    EXPECT_EQ(g_calls[1].id, kLogConfigRefused);
    EXPECT_EQ(g_calls[1].text, "monitor.toml:3: unknown key 'htpp' in [http]");
    EXPECT_EQ(g_calls[2].id, kLogStarted);
    EXPECT_EQ(g_calls[3].what, "close");
}

TEST(SystemLog, ASourceThatCannotBeOpenedTakesNothing)
{
    g_calls.clear();
    g_refuse = true;
    {
        MonitorSystemLog log(kFake, "KelAtmnMonitor");
        EXPECT_FALSE(log.Report(SystemLogType::Warning, kLogLinkLost, "lost"));
    }
    g_refuse = false;
    // Just the open: with a null handle nothing is reported, and nothing is closed at the end.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].what, "open KelAtmnMonitor");
    // The platform's own calls: natively none, so nothing is reported and nothing fails.
    MonitorSystemLog platform(SystemLogPlatformApi(), "KelAtmnMonitor-test");
#ifndef _WIN32
    EXPECT_FALSE(platform.Report(SystemLogType::Information, kLogStarted, "natively no Event Log"));
#else
    // Windows takes it from a source registered or not (under Wine: the debug output).
    EXPECT_TRUE(platform.Report(SystemLogType::Information, kLogStarted, "the Event Log takes the entry"));
#endif
}

} // namespace

// ---------------------------------------------------------------- the service's output

#include "MonitorLogs.h"
#include "MonitorPicture.h"
#include "ServiceLogOutput.h"

namespace {

TEST_F(DailyLogTest, TheServiceLogsTakeEveryLineAndTellTheLinkAndTheBrokerAsEntries)
{
    g_calls.clear();
    g_refuse = false;
    std::string error;
    ASSERT_TRUE(OpenMonitorLogs(m_dir.string(), "KelAtmnMonitor", error, kFake, false)) << error;
    {
        MonitorPicture picture(1, 0, false);
        PictureChannel c;
        c.label = "Studio A";
        picture.Add(std::move(c));
        ServiceLogOutput out;
        std::vector<MonitorJsonObject> reports;
        // Each call sets one status and ticks once, so that the output sees each state and can
        // compare it with the one before.
        auto broker = [&](bool ok) {
            picture.SetStatus({PictureStatus{"mqtt", ok ? "MQTT b:1883 as a: connected" : "MQTT b:1883 as a: no broker", ok}});
            out.Tick(picture, 0, reports);
        };
        // Connecting at the start is no news; away once it was there, back once it was away.
        broker(false);
        broker(true);
        broker(true);
        broker(false);
        broker(true);
        PictureNotice lost;
        lost.kind = PictureNotice::Link;
        // The index of the channel added above. The line itself names no channel, so the "Studio
        // A" expected in the entry comes from the picture.
        lost.channel = 0;
        lost.object = Line("LinkLost");
        out.Notice(picture, lost);
        PictureNotice added;
        added.object = Line("EntryAdded");
        added.object["playlist"] = 1;
        out.Notice(picture, added);
    }
    CloseMonitorLogs();
    std::vector<std::pair<SystemLogType, std::string>> reported;
    for (const Call& c : g_calls)
        if (c.what == "report")
            reported.push_back({c.type, c.text});
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[0], std::make_pair(SystemLogType::Warning, std::string("the broker is away: MQTT b:1883 as a: no broker")));
    EXPECT_EQ(reported[1], std::make_pair(SystemLogType::Information, std::string("the broker is back: MQTT b:1883 as a: connected")));
    EXPECT_EQ(reported[2], std::make_pair(SystemLogType::Warning, std::string("Studio A: the automation system's link is lost")));
    EXPECT_EQ(g_calls.back().what, "close");
    // The day's file has every line, as the --log writes it.
    const std::set<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = Read(*files.begin());
    // The leading space follows the time, which the test does not fix here. The text has spaces
    // and is quoted; the newline shows that nothing comes after it.
    EXPECT_NE(text.find(" BrokerAway text=\"MQTT b:1883 as a: no broker\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" BrokerBack "), std::string::npos) << text;
    // Notices keep the time of their own "wall", so here the whole line is known.
    EXPECT_NE(text.find("2026-12-31T12:00:00.000Z LinkLost\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2026-12-31T12:00:00.000Z EntryAdded playlist=1\n"), std::string::npos) << text;
}

} // namespace
