// The configuration file: every key as its option, bad files refused with their line,
// and the command line over the file.
#include "MonitorChannels.h"
#include "MonitorConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// The counter gives every call in this process a new path, and the caller removes the file. The
// stream is a temporary that is destroyed at the end of its statement, so the text is on disk and
// the file closed before the path is returned. Binary mode keeps the line ends as the test wrote
// them.
std::string WriteConfig(const std::string& text)
{
    static int n = 0;
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string path = (dir / ("kel-config-test-" + std::to_string(++n) + ".toml")).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Puts --config first and the extra options after it, as on a real command line. The argument
// array just points into path and extra, which both live until the call returns.
bool ParseWith(const std::string& path, std::vector<const char*> extra, MonitorOptions& o, std::string& error)
{
    std::vector<const char*> argv{"PlaylistMonitor", "--config", path.c_str()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return ParseMonitorCommandLine(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Holds a value for each option checked below. The first channel has its own lists and the second
// has none, so that both the channel's choice and the fallback to [monitor] can be seen.
const char* const kFull = R"(# a station's monitor
[monitor]
client = "Studio A"
lists = [1, 2]
events = true
duration = 2.5
wait = true

[http]
listen = "127.0.0.1:8080"
hosts = ["wallscreen", "wallscreen.local"]

[asrun]
file = "asrun-%Y-%m-%d.csv"

[log]
file = "monitor.log"

[mqtt]
broker = "broker.example:1883"
id = "studio-a"
user = "studio-a"
password_file = "/etc/kelatmn/studio-a.password"
keepalive = 10

[[channel]]
label = "Channel One"
louth = "10.0.0.5:3811"
lists = [3]

[[channel]]
label = "Channel Two"
louth = "10.0.0.6:3811"
)";

} // namespace

// First checks the plain options, then resolves the channels, because the lists of a channel and
// the client name take effect in the XML built there. Channel One must ask for list 3 alone;
// Channel Two has no lists of its own and gets 1 and 2 from [monitor].
TEST(MonitorConfig, EveryKeyIsItsOption)
{
    const std::string path = WriteConfig(kFull);
    MonitorOptions o;
    std::string error;
    ASSERT_TRUE(ParseWith(path, {}, o, error)) << error;
    EXPECT_EQ(o.client, "Studio A");
    EXPECT_EQ(o.lists, (std::vector<int>{1, 2}));
    EXPECT_TRUE(o.events);
    EXPECT_TRUE(o.wait);
    EXPECT_DOUBLE_EQ(o.duration, 2.5);
    EXPECT_EQ(o.http, "127.0.0.1:8080");
    EXPECT_EQ(o.httpHosts, (std::vector<std::string>{"wallscreen", "wallscreen.local"}));
    EXPECT_EQ(o.asRun, "asrun-%Y-%m-%d.csv");
    EXPECT_EQ(o.logFile, "monitor.log");
    EXPECT_EQ(o.mqtt, "broker.example:1883");
    EXPECT_EQ(o.mqttId, "studio-a");
    EXPECT_EQ(o.mqttUser, "studio-a");
    EXPECT_EQ(o.mqttPasswordFile, "/etc/kelatmn/studio-a.password");
    EXPECT_EQ(o.mqttKeepAlive, 10);
    EXPECT_EQ(o.configFile, path);

    // Each channel with its label, its own lists where it has them, else the monitor's.
    std::vector<MonitorChannelSpec> channels;
    ASSERT_TRUE(ResolveMonitorChannels(o, channels, error)) << error;
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].label, "Channel One");
    EXPECT_EQ(channels[0].params.server, "10.0.0.5:3811");
    EXPECT_NE(channels[0].params.xml.find("Play List3\""), std::string::npos);
    // The quote after the number keeps "List1" from matching List10 to List16.
    EXPECT_EQ(channels[0].params.xml.find("Play List1\""), std::string::npos);
    EXPECT_NE(channels[0].params.xml.find("value=\"Studio A\""), std::string::npos);
    EXPECT_EQ(channels[1].label, "Channel Two");
    EXPECT_NE(channels[1].params.xml.find("Play List2\""), std::string::npos);
    EXPECT_EQ(channels[1].params.xml.find("Play List3\""), std::string::npos);
    std::remove(path.c_str());
}

TEST(MonitorConfig, TheCommandLineOverridesTheFile)
{
    const std::string path = WriteConfig(kFull);
    MonitorOptions o;
    std::string error;
    // A scalar and a list option replace the file's; what the command line leaves alone stays.
    ASSERT_TRUE(ParseWith(path, {"--http", "0", "--http-host", "studio", "--mqtt-keepalive", "30"}, o, error)) << error;
    EXPECT_EQ(o.http, "0");
    // A list option replaces the list of the file and does not extend it: the two wallscreen names
    // are gone.
    EXPECT_EQ(o.httpHosts, (std::vector<std::string>{"studio"}));
    EXPECT_EQ(o.mqttKeepAlive, 30);
    EXPECT_EQ(o.asRun, "asrun-%Y-%m-%d.csv");
    ASSERT_EQ(o.configChannels.size(), 2u);

    // A channel on the command line replaces every channel of the file.
    ASSERT_TRUE(ParseWith(path, {"--louth", "127.0.0.1:3900"}, o = MonitorOptions(), error)) << error;
    // The file's two channels must be dropped, not joined by a third; the single channel resolved
    // below confirms it.
    EXPECT_TRUE(o.configChannels.empty());
    std::vector<MonitorChannelSpec> channels;
    ASSERT_TRUE(ResolveMonitorChannels(o, channels, error)) << error;
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].params.server, "127.0.0.1:3900");

    // The fleet view given on the command line drops the file's channels too, but not
    // its broker: a fleet view does not publish.
    EXPECT_FALSE(ParseWith(path, {"--fleet", "broker.example"}, o = MonitorOptions(), error));
    EXPECT_NE(error.find("--fleet shows what monitors publish"), std::string::npos) << error;
    std::remove(path.c_str());
    const std::string channelsOnly = WriteConfig("[http]\nlisten = \"0\"\n[[channel]]\nlouth = \"a:1\"\n");
    ASSERT_TRUE(ParseWith(channelsOnly, {"--fleet", "broker.example"}, o = MonitorOptions(), error)) << error;
    EXPECT_EQ(o.fleet, "broker.example");
    EXPECT_EQ(o.http, "0");
    EXPECT_TRUE(o.configChannels.empty());
    std::remove(channelsOnly.c_str());
}

// The channel in the file also decides the class of the whole monitor, which --louth or --tarvo
// would do on the command line. The --utc option comes from the command line and has to work
// together with a folder that just the file names.
TEST(MonitorConfig, ATarvoChannel)
{
    const std::string path = WriteConfig("[[channel]]\nlabel = \"Schedule\"\ntarvo = \"/srv/import\"\n");
    MonitorOptions o;
    std::string error;
    ASSERT_TRUE(ParseWith(path, {"--utc"}, o, error)) << error;
    EXPECT_EQ(o.cls, MonitorClass::Tarvo);
    EXPECT_TRUE(o.utc);
    std::vector<MonitorChannelSpec> channels;
    ASSERT_TRUE(ResolveMonitorChannels(o, channels, error)) << error;
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].label, "Schedule");
    EXPECT_EQ(channels[0].params.importPath, "/srv/import");
    std::remove(path.c_str());
}

TEST(MonitorConfig, BadFilesAreRefusedWithTheirLine)
{
    const struct {
        const char* text;
        const char* expected;   // after "FILE:"
    } cases[] = {
        {"[http]\nlisten = \"127.0.0.1:8080\"\nhtpp = 1\n", "3: unknown key 'htpp' in [http]"},
        {"\n[htpp]\nlisten = \"x\"\n", "2: unknown table [htpp]"},
        {"verbose = true\n", "1: unknown key 'verbose'"},
        {"[http]\nlisten = 8080\n", "2: 'listen' in [http] takes a string"},
        {"[http]\nlisten = \"127.0.0.1:99999\"\n", "2: 'listen' in [http]: "},
        {"[http]\nhosts = \"wallscreen\"\n", "2: 'hosts' in [http] takes a list of strings"},
        {"[monitor]\nevents = \"yes\"\n", "2: 'events' in [monitor] takes true or false"},
        {"[monitor]\nlists = [1,\n 17]\n", "3: 'lists' in [monitor] takes list numbers 1 to 16"},
        {"[monitor]\nduration = -1\n", "2: 'duration' in [monitor]: --duration takes a number of seconds"},
        {"[mqtt]\nbroker = \"b\"\nkeepalive = 2\n", "3: 'keepalive' in [mqtt]: --mqtt-keepalive takes 5 to 3600"},
        {"[mqtt]\npassword = \"secret\"\n", "2: unknown key 'password' in [mqtt]"},
        {"[[channel]]\nlabel = \"A\"\n", "1: a [[channel]] takes either louth = \"host:port\" or tarvo = \"folder\""},
        {"[[channel]]\nlouth = \"10.0.0.5\"\n", "2: 'louth' in [[channel]]: --louth needs host:port"},
        {"[[channel]]\nlouth = \"a:1\"\nport = 2\n", "3: unknown key 'port' in [[channel]]"},
        {"[[channel]]\nlabel = \"A\"\nlouth = \"a:1\"\n[[channel]]\nlabel = \"A\"\nlouth = \"b:1\"\n",
         "4: the channel label 'A' is given twice"},
        {"[[channel]]\ntarvo = \"/srv\"\n[[channel]]\nlouth = \"b:1\"\n", "3: a tarvo channel is the monitor's only channel"},
        {"[http\nlisten = 1\n", "1: "},
        {"[http]\nlisten = \"a\"\nlisten = \"b\"\n", "3: "},
    };
    for (const auto& c : cases) {
        const std::string path = WriteConfig(c.text);
        MonitorOptions o;
        std::string error;
        // The --louth option gives the monitor something to watch, so the refusal can come from
        // the file alone. It also shows that [[channel]] tables are checked although the command
        // line would replace them.
        EXPECT_FALSE(ParseWith(path, {"--louth", "127.0.0.1:3811"}, o, error)) << c.text;
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this tests for a prefix.
        EXPECT_EQ(error.rfind(path + ":" + c.expected, 0), 0u) << c.text << "\n  gave: " << error;
        // The message has to stay on one line, including whatever detail a syntax error adds.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        std::remove(path.c_str());
    }
}

// Covers failures that have no line to point to, so the messages here carry no line number: a file
// that cannot be read, an option without its value, and a valid file that leaves the monitor
// without a channel.
TEST(MonitorConfig, AMissingFileOrOptionIsRefused)
{
    MonitorOptions o;
    std::string error;
    EXPECT_FALSE(ParseWith("/nonexistent/monitor.toml", {}, o, error));
    EXPECT_EQ(error, "cannot read the configuration file /nonexistent/monitor.toml");

    const char* bare[] = {"PlaylistMonitor", "--config"};
    EXPECT_FALSE(ParseMonitorCommandLine(2, bare, o, error));
    EXPECT_EQ(error, "--config needs a file name");

    // A file that names nothing to watch is refused as the command line would be.
    const std::string path = WriteConfig("[http]\nlisten = \"0\"\n");
    EXPECT_FALSE(ParseWith(path, {}, o, error));
    EXPECT_NE(error.find("nothing to monitor"), std::string::npos) << error;
    std::remove(path.c_str());
}
