// What the monitor writes to a broker: topic names, message shapes and ids (the
// contract subscribers rely on), the options that name the broker, and natively the
// connection against a real mosquitto (coalescing, reconnect after a broker restart).
#include "MonitorFleet.h"
#include "MonitorMqtt.h"
#include "MonitorOptions.h"
#include "MonitorState.h"

#include <mosquitto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Each character that would break a topic becomes one underscore: the level separator, the two
// wildcards, control characters and DEL. An empty name becomes "_", so a topic level is never
// blank.
TEST(MqttTopics, NamesAreTopicSafeAndUnderTheMonitorsRoot)
{
    struct Case {
        const char* name;
        const char* safe;
    } cases[] = {
        {"studio-a", "studio-a"},          {"BBC One/HD", "BBC One_HD"}, {"a+b#c", "a_b_c"},
        {"tab\there\nnl", "tab_here_nl"},  {"", "_"},                    {"del\x7f", "del_"},
        {"\xc3\xa4iti", "\xc3\xa4iti"},   // UTF-8 letters stay
    };
    for (const Case& c : cases)
        EXPECT_EQ(MqttTopicSafe(c.name), c.safe) << c.name;

    EXPECT_EQ(MqttTopics::Status("studio/a"), "kelatmn/v1/studio_a/status");
    // The space in "Channel #1" stays and only the wildcard character is replaced, so a subscriber
    // has to match "Channel _1" exactly.
    EXPECT_EQ(MqttTopics::Link("studio-a", "Channel #1"), "kelatmn/v1/studio-a/Channel _1/link");
    EXPECT_EQ(MqttTopics::Playlist("studio-a", "One", 12), "kelatmn/v1/studio-a/One/playlists/12");
    EXPECT_EQ(MqttTopics::Events("studio-a", "One"), "kelatmn/v1/studio-a/One/events");
    // The trailing # matches every level below the root, so one subscription covers status, link,
    // playlist and event topics alike.
    EXPECT_EQ(MqttTopics::Filter(), "kelatmn/v1/#");
    // The tally topics sit outside the kelatmn/v1 root, so a client subscribed to Filter() does
    // not receive them.
    EXPECT_EQ(MqttTopics::TallySource("x"), "x-nmos/events/1.0/sources/x");
    EXPECT_EQ(MqttTopics::TallyConnection("y"), "x-nmos/events/1.0/connections/y");
}

// The accepted topics come from the MqttTopics builders and are parsed back, so a change on either
// side alone fails here. The refused ones are literals that each break one rule, such as a list
// number that is missing, has a letter in it or runs to ten digits.
TEST(MqttTopics, TheFleetTakesApartWhatMonitorsWriteAndNothingElse)
{
    struct Case {
        std::string topic;
        bool ok;
        const char* monitor;
        // This is the topic-safe form, because the replacement cannot be undone: "c/1" is
        // published as c_1 and parsed as c_1.
        const char* channel;
        const char* kind;
        // It is 0 for every kind but "playlist", as the other topics carry no list number.
        long list;
    } cases[] = {
        {MqttTopics::Status("m"), true, "m", "", "status", 0},
        {MqttTopics::Link("m", "c/1"), true, "m", "c_1", "link", 0},
        {MqttTopics::Playlist("m", "c", 16), true, "m", "c", "playlist", 16},
        {MqttTopics::Events("m", "c"), true, "m", "c", "events", 0},
        {"kelatmn/v1/m/c/playlists/x1", false, "", "", "", 0},
        {"kelatmn/v1/m/c/playlists/1234567890", false, "", "", "", 0},
        {"kelatmn/v1/m/c/playlists/", false, "", "", "", 0},
        {"kelatmn/v1//status", false, "", "", "", 0},
        {"kelatmn/v1/m/c/other", false, "", "", "", 0},
        {"kelatmn/v2/m/status", false, "", "", "", 0},
        {"kelatmn/v1/m", false, "", "", "", 0},
        {"", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        MqttTopicParts p;
        ASSERT_EQ(ParseMqttTopic(c.topic, p), c.ok) << c.topic;
        // A refused topic promises only the false result; what is left in the parts is not part of
        // the contract.
        if (!c.ok)
            continue;
        EXPECT_EQ(p.monitor, c.monitor) << c.topic;
        EXPECT_EQ(p.channel, c.channel) << c.topic;
        EXPECT_EQ(p.kind, c.kind) << c.topic;
        EXPECT_EQ(p.list, c.list) << c.topic;
    }
}

// The ids a tally system is configured with: pinned to values computed elsewhere
// (Python's uuid.uuid5) from the names the README gives.
TEST(MqttTally, IdsAreNameBasedStableAndDistinct)
{
    // The third group starts with 5 in all three pinned ids, which marks them as version 5,
    // name-based UUIDs. Changing how the name is put together changes these values and breaks
    // every tally system configured with them.
    EXPECT_EQ(MqttMonitorUuid("studio-a"), "d1a45825-d906-5433-9c63-887cf2f5f659");
    EXPECT_EQ(MqttSourceUuid("studio-a", "Channel One", 1), "0d4d0075-be7b-5b2d-99cd-55d3e71e1e12");
    EXPECT_EQ(MqttFlowUuid("studio-a", "Channel One", 1), "a7298302-b3c8-5542-809c-cc9e2d22bf18");
    // Each of these three pairs differs in just one part of the name (list number, monitor,
    // channel), which shows that every part enters the id.
    EXPECT_NE(MqttSourceUuid("studio-a", "Channel One", 2), MqttSourceUuid("studio-a", "Channel One", 1));
    EXPECT_NE(MqttSourceUuid("studio-b", "Channel One", 1), MqttSourceUuid("studio-a", "Channel One", 1));
    EXPECT_NE(MqttSourceUuid("studio-a", "Channel Two", 1), MqttSourceUuid("studio-a", "Channel One", 1));
}

TEST(MqttShapes, EachMessageHasTheDocumentedShape)
{
    const long long wall = 1766661903123LL;   // 2025-12-25T11:25:03.123Z
    EXPECT_EQ(MqttStatusOnline("1.0.0.1", wall, {"One", "Two"}),
              "{\"online\":true,\"version\":\"1.0.0.1\",\"started\":\"2025-12-25T11:25:03.123Z\","
              "\"channels\":[\"One\",\"Two\"]}");
    EXPECT_EQ(MqttStatusOffline(), "{\"online\":false}");
    EXPECT_EQ(MqttLinkMessage("bad replies", wall), "{\"state\":\"bad replies\",\"since\":\"2025-12-25T11:25:03.123Z\"}");
    // The automation clock goes with the link (at most once a second), when it is known.
    AutomationClock clock;
    clock.known = true;
    clock.date = {2002, 11, 14};
    clock.time = {18, 0, 0, 5};
    EXPECT_EQ(MqttLinkMessage("up", wall, clock),
              "{\"state\":\"up\",\"since\":\"2025-12-25T11:25:03.123Z\",\"clock\":\"2002-11-14 18:00:00.05\"}");
    EXPECT_EQ(MqttTimestamp(wall), "1766661903:123000000");
    EXPECT_EQ(MqttTimestamp(5), "0:5000000");
    EXPECT_EQ(MqttTallyState("S", "F", "N1800", wall),
              "{\"identity\":{\"source_id\":\"S\",\"flow_id\":\"F\"},\"event_type\":\"string\","
              "\"timing\":{\"creation_timestamp\":\"1766661903:123000000\"},\"payload\":{\"value\":\"N1800\"},"
              "\"message_type\":\"state\"}");
    EXPECT_EQ(MqttConnectionStatus(false, wall), "{\"active\":false,\"message_type\":\"connection_status\"}");
    EXPECT_EQ(MqttConnectionStatus(true, wall),
              "{\"active\":true,\"message_type\":\"connection_status\",\"timing\":{\"creation_timestamp\":"
              "\"1766661903:123000000\"}}");
    // Bytes that are not UTF-8 never make a message a subscriber cannot parse.
    const std::string tally = MqttTallyState("S", "F", "bad\xff", wall);
    EXPECT_TRUE(MonitorJsonObject::accept(tally));
}

// A Louth list holds at most 44 events; the longest such list is one message well
// under the 16 KiB a broker may be held to, so a list is never sent in pieces.
TEST(MqttShapes, TheLongestListFitsInOneMessage)
{
    MonitorModel model;
    for (int i = 0; i < 44; ++i) {
        MonitorEvent e;
        e.kind = MonitorKind::EntryAdded;
        e.playlistId = 16;
        e.playlistName = "Play List16";
        // Every id is 32 characters long. The last letter starts again at A when i reaches 26, so
        // some ids repeat, and all 44 events must still become entries of their own.
        e.snap.id = std::string(31, 'I') + static_cast<char>('A' + i % 26);
        e.snap.title = std::string(64, 'T');
        e.snap.segment = 99;
        e.snap.status = Pending;
        // i ends at 43, so it stays a valid seconds value and gives each event its own time.
        e.snap.onAir = {23, 59, i, 29};
        e.snap.duration = {23, 59, 59, 29};
        e.snap.date = {2002, 11, 14};
        model.Apply(e);
    }
    MonitorChannelView v;
    v.label = "Channel";
    v.cls = "Louth";
    // The view holds only a pointer, so the model has to outlive the StateObject call below.
    v.model = &model;
    v.connected = true;
    const MonitorJsonObject state = StateObject({v}, 1.0, 0);
    const std::string list = JsonText(state["channels"][0]["lists"][0]);
    // Without this check a list that had lost entries would pass the size limit for the wrong
    // reason.
    EXPECT_EQ(state["channels"][0]["lists"][0]["entries"].size(), 44u);
    EXPECT_LT(list.size(), 16384u) << list.size();
}

// A missing port means 1883, but a colon with nothing after it is an error. The brackets around an
// IPv6 address are removed, and a port must be all digits and lie in 1..65535, so both 0 and 65536
// are refused.
TEST(MqttOptionsText, BrokerAddressesAndPasswordFiles)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:1884", true, "127.0.0.1", 1884}, {"broker", true, "broker", 1883},
        {"[::1]:1883", true, "::1", 1883},           {":1883", false, "", 0},
        {"h:0", false, "", 0},                       {"h:65536", false, "", 0},
        {"h:12x", false, "", 0},                     {"h:", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host, error;
        int port = 0;
        ASSERT_EQ(ParseMqttAddress(c.text, host, port, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            // A refused address must come with a text that can be shown to the user.
            EXPECT_FALSE(error.empty());
        }
    }

    const std::string path = ::testing::TempDir() + "mqtt-password.txt";
    // The password is the first line without its line ending, so "s3cret\r\nsecond line\n" gives
    // "s3cret". An empty first line is refused even when more text follows.
    struct File {
        const char* text;
        bool ok;
        const char* password;
    } files[] = {{"s3cret\r\nsecond line\n", true, "s3cret"}, {"s3cret", true, "s3cret"}, {"\nlater", false, ""}, {"", false, ""}};
    for (const File& f : files) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read. Binary mode keeps \r\n as written on every platform.
        std::ofstream(path, std::ios::binary) << f.text;
        std::string password, error;
        ASSERT_EQ(ReadMqttPasswordFile(path, password, error), f.ok) << f.text;
        // This holds for refused files too: the password stays empty when reading fails.
        EXPECT_EQ(password, f.password);
        EXPECT_EQ(error.find("later"), std::string::npos) << "the file's text is never quoted";
    }
    std::remove(path.c_str());
    std::string password, error;
    // The file was removed just above, so this covers a path that does not exist.
    EXPECT_FALSE(ReadMqttPasswordFile(path, password, error));
}

TEST(MqttOptionsText, TheCommandLineTakesTheFacilitysOptionsAndRefusesWhatDoesNotGoTogether)
{
    struct Case {
        std::vector<const char*> args;
        const char* error;   // "" when accepted
    } cases[] = {
        {{"--louth", "h:1", "--mqtt", "b:1884", "--mqtt-id", "studio-a", "--mqtt-keepalive", "5"}, ""},
        {{"--fleet", "b"}, ""},
        {{"--fleet", "b", "--http", "0", "--mqtt-user", "u", "--mqtt-password-file", "f"}, ""},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-password", "x"}, "--mqtt-password-file"},
        {{"--fleet", "b", "--louth", "h:1"}, "--fleet shows what monitors publish"},
        {{"--fleet", "b", "--mqtt", "b"}, "--fleet shows what monitors publish"},
        {{"--louth", "h:1", "--mqtt-id", "x"}, "go with --mqtt or --fleet"},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-password-file", "f"}, "goes with --mqtt-user"},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-keepalive", "4"}, "5 to 3600"},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-keepalive", "6s"}, "5 to 3600"},
        {{"--louth", "h:1", "--mqtt", "b:0"}, "not 1..65535"},
        {{"--louth", "h:1", "--mqtt"}, "needs a value"},
        {{"--louth", "h:1", "--mqtt-bogus", "x"}, "unknown option"},
        // TLS: natively; the Windows build says it speaks plain MQTT only.
        {{"--louth", "h:1", "--mqtt", "b:8883", "--mqtt-cafile", "ca.crt"}, MqttHasTls() ? "" : "plain MQTT only"},
        {{"--fleet", "b:8883", "--mqtt-cafile", "ca.crt", "--mqtt-cert", "c.crt", "--mqtt-key", "c.key"},
         MqttHasTls() ? "" : "plain MQTT only"},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-cafile", "ca.crt", "--mqtt-cert", "c.crt"},
         MqttHasTls() ? "--mqtt-cert and --mqtt-key go together" : "plain MQTT only"},
        {{"--louth", "h:1", "--mqtt", "b", "--mqtt-cert", "c.crt", "--mqtt-key", "c.key"},
         MqttHasTls() ? "goes with --mqtt-cafile" : "plain MQTT only"},
        {{"--louth", "h:1", "--mqtt-cafile", "ca.crt"}, "go with --mqtt or --fleet"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = c.args;
        argv.insert(argv.begin(), "PlaylistMonitor");
        MonitorOptions o;
        std::string error;
        const bool ok = ParseMonitorOptions(static_cast<int>(argv.size()), argv.data(), o, error);
        EXPECT_EQ(ok, !*c.error) << c.args[0] << " " << c.args[1] << ": " << error;
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    MonitorOptions o;
    const char* argv[] = {"PlaylistMonitor", "--louth", "h:1", "--mqtt", "[::1]:1884", "--mqtt-keepalive", "30"};
    std::string error;
    ASSERT_TRUE(ParseMonitorOptions(7, argv, o, error)) << error;
    MqttOptions mo;
    ASSERT_TRUE(MqttOptionsFor(o, o.mqtt, mo, error)) << error;
    EXPECT_EQ(mo.host, "::1");
    EXPECT_EQ(mo.port, 1884);
    EXPECT_EQ(mo.keepAliveSeconds, 30);
    o.mqttUser = "u";
    o.mqttPasswordFile = ::testing::TempDir() + "no-such-password-file";
    EXPECT_FALSE(MqttOptionsFor(o, o.mqtt, mo, error));
}

TEST(MqttRetry, OneSecondDoublingToThirty)
{
    // The index is the argument n: 0 and 1 both wait one second, then the wait doubles to 16 at n
    // = 5. At n = 6 doubling would give 32, which the limit cuts to 30.
    const unsigned expected[] = {1, 1, 2, 4, 8, 16, 30, 30, 30};
    for (unsigned n = 0; n < sizeof expected / sizeof expected[0]; ++n)
        EXPECT_EQ(MqttRetryDelaySeconds(n), expected[n]) << n;
    // Shifting by a count this large would be undefined, so the limit has to hold for any number
    // of failures, not just the first few.
    EXPECT_EQ(MqttRetryDelaySeconds(1000000), 30u);
}

// A broker that is not there, one that does not answer and one that refuses the login
// each have words of their own (and a system error its text, in both builds).
TEST(MqttAway, EachReasonHasItsOwnWords)
{
#ifdef _WIN32
    const int refused = WSAECONNREFUSED, timedOut = WSAETIMEDOUT;
#else
    const int refused = ECONNREFUSED, timedOut = ETIMEDOUT;
#endif
    const struct {
        int rc, error;
        const char* words;
    } cases[] = {
        {MOSQ_ERR_ERRNO, refused, "no broker (connection refused)"},
        {MOSQ_ERR_ERRNO, timedOut, "broker not answering ("},
        {MOSQ_ERR_KEEPALIVE, 0, "broker not answering (no reply within the keep-alive)"},
        {MOSQ_ERR_CONN_REFUSED, 0, "login refused"},
        {MOSQ_ERR_AUTH, 0, "login refused"},
        {MOSQ_ERR_TLS, 0, "TLS refused"},
        {MOSQ_ERR_CONN_LOST, 0, "connection lost"},
        {MOSQ_ERR_CONN_LOST, refused, "no broker (connection refused)"},
    };
    for (const auto& k : cases) {
        const std::string text = MqttAwayText(k.rc, k.error);
        EXPECT_EQ(text.rfind(k.words, 0), 0u) << k.rc << "/" << k.error << ": " << text;
        EXPECT_EQ(text.find("Unknown error"), std::string::npos) << text;
    }
}

// ---------------------------------------------------------------- the fleet's picture

std::string ListText(long id, const std::vector<std::pair<const char*, const char*>>& entries, int onAir)
{
    MonitorJsonObject o = {{"playlist", id}, {"name", "Play List" + std::to_string(id)}, {"closed", false}};
    // onAir is the index of the entry on air, and a negative argument writes null, meaning that
    // none is.
    o["onAir"] = onAir < 0 ? MonitorJsonObject(nullptr) : MonitorJsonObject(onAir);
    o["next"] = nullptr;
    // Made an array explicitly, since a default-constructed value would be written as null when
    // there are no entries.
    MonitorJsonObject list = MonitorJsonObject::array();
    for (const auto& e : entries)
        list.push_back({{"id", e.first}, {"title", "T"}, {"segment", -1}, {"status", e.second}, {"type", "Primary"},
                        {"onAir", "18:00:00.00"}, {"duration", "00:10:00.00"}, {"date", "2002-11-14"}});
    o["entries"] = list;
    return JsonText(o);
}

// What a fleet view that joins late is given: the retained topics of every monitor,
// in any order. Offline monitors come first, then links that are not up.
TEST(FleetPicture, RetainedTopicsGiveTheWholePictureTroubleFirst)
{
    FleetPicture f;
    const long long t = 1766661903123LL;
    EXPECT_TRUE(f.Apply(MqttTopics::Playlist("b", "One", 1), ListText(1, {{"N1800", "Running"}, {"WX", "Standby"}}, 0), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Status("b"), MqttStatusOnline("1", t, {"One", "Two/HD"}), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Status("a"), MqttStatusOnline("1", t, {"One"}), t));
    AutomationClock clock;
    clock.known = true;
    clock.date = {2002, 11, 14};
    clock.time = {18, 0, 1, 2};
    EXPECT_TRUE(f.Apply(MqttTopics::Link("a", "One"), MqttLinkMessage("up", t, clock), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Link("b", "One"), MqttLinkMessage("up", t), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Link("b", "Two/HD"), MqttLinkMessage("stalled", t - 5000), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Status("c"), MqttStatusOnline("1", t, {"One"}), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Link("c", "One"), MqttLinkMessage("up", t), t));
    EXPECT_TRUE(f.Apply(MqttTopics::Status("c"), MqttStatusOffline(), t + 1000));   // its Will
    f.Refresh();

    std::vector<std::string> order;
    for (const FleetChannel* c : f.Ordered())
        order.push_back(c->label);
    EXPECT_EQ(order, (std::vector<std::string>{"c/One", "b/Two_HD", "a/One", "b/One"}));
    EXPECT_EQ(f.Monitors(), 3u);
    EXPECT_EQ(f.OnlineMonitors(), 2u);
    EXPECT_EQ(FleetProblem(*f.Ordered()[0], 0), "monitor offline since 11:25:04");
    EXPECT_EQ(FleetProblem(*f.Ordered()[1], 0), "link stalled since 11:24:58");
    EXPECT_EQ(FleetProblem(*f.Ordered()[2], 0), "");

    // The clock published with a link is the fleet's reading of it, with when it came.
    EXPECT_EQ(FormatClock(f.Ordered()[2]->clock), "2002-11-14 18:00:01.02");
    EXPECT_EQ(f.Ordered()[2]->clockWallMs, t);
    EXPECT_FALSE(f.Ordered()[3]->clock.known);

    const FleetChannel& b = *f.Ordered()[3];
    ASSERT_EQ(b.model.Playlists().size(), 1u);
    const MonitorPlaylist& p = b.model.Playlists().begin()->second;
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].snap.id, "N1800");
    EXPECT_EQ(p.rows[0].snap.status, Running);
    EXPECT_EQ(OnAirNow(p, AutomationClock()).current, &p.rows[0]);

    // The monitor's picture gets the same channels, order and states, and the clock.
    MonitorPicture picture(GetTickCount(), 0, false);
    FleetToPicture sync;
    sync.Sync(f, picture);
    picture.UpdateLinks(t);
    std::vector<std::string> shown;
    for (size_t ch : picture.TroubleFirst())
        shown.push_back(picture.At(ch).label + " " + LinkStateName(picture.At(ch).link.State()));
    EXPECT_EQ(shown, (std::vector<std::string>{"c/One offline", "b/Two_HD stalled", "a/One up", "b/One up"}));
    const size_t a = picture.Find("a/One");
    EXPECT_EQ(FormatClock(picture.At(a).model.Clock()), "2002-11-14 18:00:01.02");
    EXPECT_TRUE(picture.View(a).connected);
    EXPECT_FALSE(picture.View(picture.Find("c/One")).connected);
    EXPECT_EQ(picture.View(picture.Find("c/One")).problem, "monitor offline since 11:25:04");
    ASSERT_EQ(picture.At(picture.Find("b/One")).model.Playlists().size(), 1u);
    const unsigned long version = picture.Version();
    sync.Sync(f, picture);
    EXPECT_EQ(picture.Version(), version);   // nothing changed: nothing touched

    // One list of a channel changes: only it counts as changed for the outputs.
    EXPECT_TRUE(f.Apply(MqttTopics::Playlist("b", "One", 2), ListText(2, {{"L2", "Standby"}}, -1), t));
    sync.Sync(f, picture);
    const MonitorModel& shownB = picture.At(picture.Find("b/One")).model;
    ASSERT_EQ(shownB.Playlists().size(), 2u);
    const unsigned long firstChanged = shownB.Playlists().at(1).changed, secondChanged = shownB.Playlists().at(2).changed;
    EXPECT_TRUE(f.Apply(MqttTopics::Playlist("b", "One", 2), ListText(2, {{"L2", "Running"}}, 0), t));
    sync.Sync(f, picture);
    EXPECT_EQ(shownB.Playlists().at(1).changed, firstChanged);
    EXPECT_NE(shownB.Playlists().at(2).changed, secondChanged);
    EXPECT_EQ(shownB.Playlists().at(2).rows.at(0).snap.status, Running);
    EXPECT_TRUE(f.Apply(MqttTopics::Playlist("b", "One", 2), "", t));

    // A list that closes leaves the picture; the monitor coming back is online again.
    EXPECT_TRUE(f.Apply(MqttTopics::Playlist("b", "One", 1), "", t));
    EXPECT_TRUE(f.Apply(MqttTopics::Status("c"), MqttStatusOnline("1", t, {"One"}), t + 2000));
    f.Refresh();
    EXPECT_TRUE(f.Ordered().back()->model.Playlists().empty());
    EXPECT_EQ(f.OnlineMonitors(), 3u);
}

// Whatever another client puts on the broker, the fleet view keeps its picture and
// goes on: no crash, no read past a buffer.
TEST(FleetPicture, MessagesThatAreNotTheMonitorsChangeNothingOrDegradeToEmpty)
{
    struct Case {
        std::string topic, payload;
    } cases[] = {
        {"kelatmn/v1/m/status", "not json"},
        {"kelatmn/v1/m/status", "[true]"},
        {"kelatmn/v1/m/status", "{\"online\":\"yes\",\"channels\":7}"},
        {"kelatmn/v1/m/c/link", "{\"state\":5}"},
        {"kelatmn/v1/m/c/link", "{\"since\":\"9999-99-99T99:99:99.999Z\"}"},
        {"kelatmn/v1/m/c/link", "{\"state\":\"up\",\"since\":\"garbage\"}"},
        {"kelatmn/v1/m/c/playlists/1", "[1,2]"},
        {"kelatmn/v1/m/c/playlists/2", "{\"entries\":\"none\"}"},
        {"kelatmn/v1/m/c/playlists/3", "{\"entries\":[1,null,{\"id\":7,\"onAir\":\"99:99:99.99999\",\"segment\":\"x\"}]}"},
        {"kelatmn/v1/m/c/playlists/4", std::string("{\"name\":\"\xff\xfe\"") + ",\"entries\":[{\"date\":\"-1--1--1\"}]"},
        {"kelatmn/v1/m/c/playlists/5", std::string(2 << 20, '{')},
        {"kelatmn/v1/m/c/unknown", "{}"},
        {"elsewhere/topic", "{}"},
        {std::string("kelatmn/v1/") + std::string(5000, 'x') + "/status", MqttStatusOnline("1", 0, {})},
    };
    FleetPicture f;
    for (const Case& c : cases) {
        f.Apply(c.topic, c.payload, 1000);
        f.Refresh();
        for (const FleetChannel* ch : f.Ordered())
            for (const auto& kv : ch->model.Playlists())
                for (const MonitorRow& r : kv.second.rows)
                    EXPECT_LT(r.snap.onAir.m_lHour, 100) << c.topic;
    }
    // Made-up names by the thousand stop at the fleet's bound.
    for (int i = 0; i < 5000; ++i)
        f.Apply(MqttTopics::Link("flood", std::to_string(i)), MqttLinkMessage("up", 0), 1000);
    EXPECT_LE(f.Ordered().size(), 4096u);
    for (const FleetChannel* ch : f.Ordered()) {
        EXPECT_FALSE(ch->monitorOnline && ch->monitor == "m") << "a status that is not {\"online\":true} is offline";
        if (ch->label == "m/c") {
            EXPECT_EQ(ch->link, "up");   // the one good link message
            EXPECT_EQ(ch->linkSinceWallMs, 1000);
        }
    }
}

// A list read as it came, in one pass, is what a parsed tree of it says: the same lists
// taken and refused, the same name and rows, whatever the shape of what came. The
// reference here reads the tree as a monitor's list is read field by field.
TEST(FleetPicture, AListReadInOnePassIsWhatItsTreeSays)
{
    auto text = [](const MonitorJsonObject& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto reference = [&](const std::string& payload, FleetList& out) {
        out = FleetList();
        if (payload.empty() || payload.front() != '{')
            return false;
        const MonitorJsonObject o = MonitorJsonObject::parse(payload, nullptr, false);
        if (!o.is_object())
            return false;
        auto entries = o.find("entries");
        if (entries != o.end() && (!entries->is_array() || entries->size() > FleetLimits::kMaxEntries))
            return false;
        out.name = text(o, "name");
        out.empty = entries == o.end() || entries->empty();
        if (entries != o.end())
            for (const MonitorJsonObject& e : *entries) {
                if (!e.is_object())
                    continue;
                EntrySnapshot s;
                s.id = text(e, "id");
                s.title = text(e, "title");
                auto seg = e.find("segment");
                s.segment = seg != e.end() && seg->is_number_integer() ? seg->get<long>() : -1;
                const std::string status = text(e, "status");
                s.status = Unknown;
                for (long k = 0; k < 16; ++k)
                    if (status == StatusName(k) && (k == 0 || status != "Unknown"))
                        s.status = k;
                s.type = text(e, "type") == "Secondary" ? SecondaryEvent : PrimaryEvent;
                int h, m, sec, f, y, mo, d;
                if (std::sscanf(text(e, "onAir").c_str(), "%2d:%2d:%2d.%2d", &h, &m, &sec, &f) == 4 && h >= 0 &&
                    m >= 0 && sec >= 0 && f >= 0)
                    s.onAir = {h, m, sec, f};
                if (std::sscanf(text(e, "duration").c_str(), "%2d:%2d:%2d.%2d", &h, &m, &sec, &f) == 4 && h >= 0 &&
                    m >= 0 && sec >= 0 && f >= 0)
                    s.duration = {h, m, sec, f};
                if (std::sscanf(text(e, "date").c_str(), "%4d-%2d-%2d", &y, &mo, &d) == 3 && y >= 0 && mo >= 0 && d >= 0)
                    s.date = {static_cast<short>(y), static_cast<short>(mo), static_cast<short>(d)};
                out.rows.push_back(s);
            }
        return true;
    };
    auto rows = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i)
            t += std::string(i ? "," : "") + "{\"id\":\"E" + std::to_string(i) + "\"}";
        return t;
    };
    const std::string entry = "{\"id\":\"N1800\",\"title\":\"News at six\",\"segment\":3,\"status\":\"Running\","
                              "\"type\":\"Secondary\",\"onAir\":\"18:00:00.00\",\"duration\":\"00:29:30.12\","
                              "\"date\":\"2002-11-14\"}";
    const std::string cases[] = {
        ListText(1, {{"N1800", "Running"}, {"WX", "Standby"}}, 0),
        "{\"playlist\":2,\"name\":\"Late\",\"entries\":[" + entry + "," + entry + "]}",
        "{\"name\":\"no entries\"}",
        "{\"name\":\"none\",\"entries\":[]}",
        "{\"entries\":[1,\"x\",null,[{\"id\":\"in an array\"}],true]}",   // elements that are no entries
        "{\"entries\":[{\"x\":{\"id\":\"inner\",\"entries\":[]},\"id\":\"outer\"}]}",
        "{\"x\":{\"entries\":[{\"id\":\"not the list's\"}],\"name\":\"nor this\"},\"name\":\"N\"}",
        "{\"name\":\"first\",\"name\":7}",                                   // the last of a key counts
        "{\"name\":7,\"name\":\"last\"}",
        "{\"entries\":[{\"id\":\"a\"}],\"entries\":\"none\"}",
        "{\"entries\":\"none\",\"entries\":[{\"id\":\"b\"}]}",
        "{\"entries\":[{\"id\":\"a\",\"id\":{\"no\":1},\"title\":[\"t\"],\"segment\":1,\"segment\":\"2\"}]}",
        "{\"entries\":[{\"segment\":4.0},{\"segment\":-7},{\"segment\":18446744073709551615},{\"segment\":null}]}",
        "{\"entries\":[{\"onAir\":\"1:2:3.4\",\"duration\":\"99:99:99.99999\",\"date\":\"-1--1--1\"},"
        "{\"onAir\":\"+1:02:03.04\",\"date\":\"02002-1-1\"},{\"onAir\":\"aa:bb:cc.dd\",\"date\":\"2002-11-14x\"},"
        "{\"onAir\":\"12:34:56.78\",\"date\":\"0000-00-00\",\"status\":\"Unknown\"},{\"status\":\"nonsense\"}]}",
        "{\"entries\":[" + rows(FleetLimits::kMaxEntries) + "]}",
        "{\"entries\":[" + rows(FleetLimits::kMaxEntries + 1) + "]}",
        "{\"entries\":[[" + rows(FleetLimits::kMaxEntries + 1) + "]]}",   // one element, however long inside
        "{\"entries\":{\"id\":\"an object\"}}",
        "[{\"entries\":[]}]",
        "\"a string\"",
        "{\"name\":\"broken\"",
        "{\"name\":\"trailing\"} x",
        "{\"name\":\"\xff\xfe\"}",
        "{}",
        "",
        " {\"name\":\"space before\"}",
        std::string(4096, '{'),
    };
    for (const std::string& payload : cases) {
        FleetList want, got;
        // Read into a list that held another one: nothing of it stays.
        ASSERT_TRUE(ReadFleetList("{\"name\":\"old\",\"entries\":[" + entry + "]}", got));
        const bool valid = reference(payload, want);
        EXPECT_EQ(ReadFleetList(payload, got), valid) << payload;
        if (!valid)
            continue;
        EXPECT_EQ(got.name, want.name) << payload;
        EXPECT_EQ(got.empty, want.empty) << payload;
        ASSERT_EQ(got.rows.size(), want.rows.size()) << payload;
        for (size_t i = 0; i < got.rows.size(); ++i) {
            const EntrySnapshot &a = got.rows[i], &b = want.rows[i];
            EXPECT_EQ(a.id, b.id) << payload;
            EXPECT_EQ(a.title, b.title) << payload;
            EXPECT_EQ(a.segment, b.segment) << payload;
            EXPECT_EQ(a.status, b.status) << payload;
            EXPECT_EQ(a.type, b.type) << payload;
            auto times = [](const EntrySnapshot& e) {
                return std::vector<long>{e.onAir.m_lHour,    e.onAir.m_lMinute,    e.onAir.m_lSecond,    e.onAir.m_lFrame,
                                         e.duration.m_lHour, e.duration.m_lMinute, e.duration.m_lSecond, e.duration.m_lFrame,
                                         e.date.m_nYear,     e.date.m_nMonth,      e.date.m_nDay};
            };
            EXPECT_EQ(times(a), times(b)) << payload;
        }
    }
}

// A notice goes on as its monitor wrote it, with "monitor", "channel" (the topic's) and
// "received" at its end: what writing its parsed object again with them gives, the
// same text wherever the monitor wrote it so; anything else is written again whole.
TEST(FleetPicture, NoticesGoOnAsWrittenWithWhereAndWhenTheyCameAdded)
{
    const std::string at = "2026-12-25T11:25:03.123Z";
    struct Case {
        std::string payload, channel;
        bool ok;
        const char* event;
        bool sameText;   // byte for byte what writing the object again gives
    } cases[] = {
        {"{\"t\":1.5,\"wall\":\"2026-12-25T11:25:03.100Z\",\"event\":\"EntryChanged\",\"channel\":\"One\"}", "One", true,
         "EntryChanged", true},
        {"{\"t\":1.5,\"event\":\"EntryAdded\"}", "One", true, "EntryAdded", true},   // a single channel's
        {"{}", "One", true, "", true},
        {"{\"event\":\"EntryChanged\",\"channel\":\"Two/HD\"}", "Two_HD", true, "EntryChanged", true},   // the topic's name
        {"{\"event\":\"EntryChanged\",\"monitor\":\"forged\",\"received\":1}", "One", true, "EntryChanged", true},
        {"{\"event\":\"EntryAdded\",\"event\":\"EntryDeleted\"}", "One", true, "EntryDeleted", true},
        {"{\"event\":\"EntryAdded\",\n\"t\":2}", "One", true, "EntryAdded", true},   // one line out
        {"{\"event\":5}", "One", true, "", true},             // no event to count, and no end
        {"{\"event\":[\"EntryAdded\"]}", "One", true, "", true},
        {"{\"x\":{\"event\":\"EntryAdded\",\"channel\":\"Z\"}}", "One", true, "", true},
        {"{\"title\":\"caf\\u00e9 \\/\"}", "One", true, "", false},   // as written, not as written again
        {"{ \"t\" : 1 }", "One", true, "", false},
        {"[1]", "One", false, "", false},
        {"{\"t\":1} ", "One", false, "", false},
        {"{\"t\":}", "One", false, "", false},
        {"{\"t\":\"\xff\"}", "One", false, "", false},
        {"{", "One", false, "", false},
        {"", "One", false, "", false},
    };
    for (const Case& c : cases) {
        std::string text, event = "stale";
        ASSERT_EQ(FleetRelayText(c.payload, "studio-a", c.channel, at, text, event), c.ok) << c.payload;
        if (!c.ok) {
            EXPECT_TRUE(text.empty() && event.empty()) << c.payload;
            continue;
        }
        EXPECT_EQ(event, c.event) << c.payload;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << c.payload;
        MonitorJsonObject want = MonitorJsonObject::parse(c.payload);
        want["monitor"] = "studio-a";
        want["channel"] = c.channel;
        want["received"] = at;
        const MonitorJsonObject got = MonitorJsonObject::parse(text, nullptr, false);
        EXPECT_EQ(got, want) << c.payload << " -> " << text;
        if (c.sameText) {
            EXPECT_EQ(text, JsonText(want)) << c.payload;
        }
    }
}

// What any broker client can make a fleet view keep is bounded, and every refusal is
// counted and said once.
TEST(FleetPicture, ListsMonitorsAndBytesAreBoundedAndEachRefusalIsNamed)
{
    const long long t = 1766661903123LL;
    auto entries = [](size_t n) {
        std::vector<std::pair<const char*, const char*>> e(n, {"X", "Standby"});
        return e;
    };
    FleetPicture f;
    ASSERT_TRUE(f.Apply(MqttTopics::Status("real"), MqttStatusOnline("1", t, {"One"}), t));
    const struct {
        long list;
        size_t entries;
        bool taken;
    } lists[] = {{1, 44, true}, {16, 0, true}, {0, 1, false}, {17, 1, false}, {123456789, 1, false}, {2, 45, false}};
    for (const auto& k : lists)
        EXPECT_EQ(f.Apply(MqttTopics::Playlist("real", "One", k.list), ListText(k.list, entries(k.entries), -1), t),
                  k.taken)
            << "list " << k.list << " of " << k.entries;
    // Not JSON, or no status: dropped at once, never stored to be parsed again.
    EXPECT_FALSE(f.Apply(MqttTopics::Playlist("real", "One", 3), "{not json", t));
    EXPECT_FALSE(f.Apply(MqttTopics::Status("real"), "{}", t));
    EXPECT_FALSE(f.Apply(MqttTopics::Status("real"), "{\"online\":1}", t));
    EXPECT_EQ(f.OnlineMonitors(), 1u) << "a status without a boolean online marked the monitor offline";
    f.Refresh();
    ASSERT_EQ(f.Ordered().size(), 1u);
    EXPECT_EQ(f.Ordered()[0]->model.Playlists().size(), 2u);

    // One monitor's lists stop at its byte budget: 64 channels of 16 full lists is far more.
    const std::string title(200, 'T');
    MonitorJsonObject big = MonitorJsonObject::parse(ListText(1, entries(44), -1));
    for (auto& e : big["entries"])
        e["title"] = title;
    size_t refused = 0;
    for (int ch = 0; ch < 64; ++ch)
        for (long l = 1; l <= 16; ++l)
            refused += f.Apply(MqttTopics::Playlist("flood", "c" + std::to_string(ch), l), JsonText(big), t) ? 0 : 1;
    EXPECT_GT(refused, 0u);
    size_t kept = 0;
    for (const FleetChannel* c : f.Ordered())
        if (c->monitor == "flood")
            for (const auto& kv : c->lists)
                kept += kv.second.bytes;
    EXPECT_LE(kept, FleetLimits::kMonitorBytes);
    // A channel more than a monitor watches is refused.
    EXPECT_FALSE(f.Apply(MqttTopics::Link("flood", "c64"), MqttLinkMessage("up", t), t));

    // Monitors each within their budget stop at the fleet's.
    MonitorJsonObject huge = big;
    for (auto& e : huge["entries"])
        e["title"] = std::string(1200, 'H');
    const std::string hugeText = JsonText(huge);
    ASSERT_LT(hugeText.size(), FleetLimits::kMaxPayload);
    size_t overFleet = 0;
    const int bigMonitors = 9;
    for (int m = 0; m < bigMonitors; ++m)
        for (int i = 0; i < 30; ++i)   // each monitor within its own 2 MiB
            overFleet += f.Apply(MqttTopics::Playlist("big-" + std::to_string(m), "c" + std::to_string(i / 16),
                                                      1 + i % 16),
                                 hugeText, t)
                             ? 0
                             : 1;
    EXPECT_GT(overFleet, 0u);
    size_t all = 0;
    for (const FleetChannel* c : f.Ordered())
        for (const auto& kv : c->lists)
            all += kv.second.bytes;
    EXPECT_LE(all, FleetLimits::kFleetBytes);

    // Invented monitors past the fleet's limit are refused; those already there stay.
    for (size_t i = 0; i < FleetLimits::kMaxMonitors + 3; ++i)
        f.Apply(MqttTopics::Status("made-up-" + std::to_string(i)), MqttStatusOnline("1", t, {"x"}), t);
    for (int again = 0; again < 2; ++again)   // each refused monitor counted once
        f.Apply(MqttTopics::Status("made-up-" + std::to_string(FleetLimits::kMaxMonitors + 2)), MqttStatusOnline("1", t, {}), t);
    EXPECT_EQ(f.Monitors(), FleetLimits::kMaxMonitors - 1 - bigMonitors);   // "flood" and the big ones have no status
    EXPECT_TRUE(f.Apply(MqttTopics::Link("real", "One"), MqttLinkMessage("up", t), t));
    const std::vector<std::string> said = f.Refusals();
    auto has = [&](const std::string& text) {
        for (const std::string& line : said)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    // real, flood, the big ones and the made-up ones, beyond the limit
    const size_t tried = 2 + bigMonitors + FleetLimits::kMaxMonitors + 3;
    EXPECT_TRUE(has(std::to_string(tried - FleetLimits::kMaxMonitors) + " monitors not shown: over the fleet's limit"))
        << testing::PrintToString(said);
    EXPECT_TRUE(has(std::to_string(overFleet) + " lists not shown: over the fleet's 6 MiB")) << testing::PrintToString(said);
    EXPECT_TRUE(has(std::to_string(refused) + " lists not shown: over their monitor's 2 MiB")) << testing::PrintToString(said);
    EXPECT_TRUE(has("1 channel message refused: over a monitor's 64 channels")) << testing::PrintToString(said);
    EXPECT_TRUE(has("7 messages dropped: not the monitors' shapes")) << testing::PrintToString(said);
}

#ifndef _WIN32

// A mosquitto of the test's own on a free loopback port.
class Broker {
public:
    explicit Broker(const std::string& extra = std::string())
    {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(s);
        config = ::testing::TempDir() + "mosquitto-" + std::to_string(port) + ".conf";
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n" << extra;
    }
    ~Broker()
    {
        Stop();
        std::remove(config.c_str());
    }
    void Run()
    {
        pid = ::fork();
        if (pid == 0) {
            ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void Stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    int port = 0;
    pid_t pid = -1;
    std::string config;
};

// Collects what a subscription delivers. On is static so that it fits a plain callback, with the
// object itself passed as self. The mutex guards the list between the delivering side and the
// test's own reads.
struct Received {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> messages;
    static void On(void* self, const std::string& topic, const std::string& payload)
    {
        auto* r = static_cast<Received*>(self);
        std::lock_guard<std::mutex> lock(r->m);
        r->messages.emplace_back(topic, payload);
    }
    // Returns copies in order of arrival, so the caller can look at the last payload without
    // holding the lock.
    std::vector<std::string> Of(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (auto& kv : messages)
            if (kv.first == topic)
                out.push_back(kv.second);
        return out;
    }
};

// Polls every 20 ms, so the default 10000 ms gives 500 tries. The condition is checked once more
// after the last sleep, and a limit under 20 ms still gets that one check.
template <class F>
bool WaitFor(F done, int ms = 10000)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

MqttOptions At(const Broker& b, const char* id)
{
    MqttOptions o;
    o.host = "127.0.0.1";
    o.port = b.port;
    // Each connection needs an id of its own: a broker closes the older connection when a second
    // one arrives with the same client id.
    o.clientId = id;
    o.keepAliveSeconds = 5;   // the library's least
    return o;
}

// A list that changes a hundred times in a burst goes out a few times, its last state
// among them; a broker that was down at the start and one restarted later both get
// the retained picture without the monitor doing anything.
TEST(MqttConnectionLive, CoalescesBurstsAndRestoresTheRetainedPictureAfterTheBrokerComesBack)
{
    Broker broker;
    std::string error;
    auto pub = MqttConnection::Start(At(broker, "test-pub"), {"t/status", "offline"}, error);
    ASSERT_TRUE(pub) << error;
    pub->Retain("t/status", "online");
    ASSERT_TRUE(WaitFor([&] { return pub->Status().text.find("no broker") != std::string::npos; }))
        << pub->Status().text;
    EXPECT_FALSE(pub->Status().connected);

    broker.Run();   // down at the start, up within the first retries
    ASSERT_TRUE(WaitFor([&] { return pub->Status().connected; }, 8000)) << pub->Status().text;

    Received got;
    auto sub = MqttConnection::Start(At(broker, "test-sub"), {}, error, "t/#", &Received::On, &got);
    ASSERT_TRUE(sub) << error;
    ASSERT_TRUE(WaitFor([&] { return !got.Of("t/status").empty(); })) << "the retained status reaches a late joiner";

    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 100; ++i)
        pub->Retain("t/list", "state " + std::to_string(i), true);
    ASSERT_TRUE(WaitFor([&] { auto v = got.Of("t/list"); return !v.empty() && v.back() == "state 100"; }));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(got.Of("t/list").size(), static_cast<size_t>(2 + took * 10)) << "at most ten a second";

    pub->Send("t/event", "not kept");
    ASSERT_TRUE(WaitFor([&] { return got.Of("t/event").size() == 1; }));
    pub->Retain("t/list", "");   // a closed list is cleared
    ASSERT_TRUE(WaitFor([&] { auto v = got.Of("t/list"); return !v.empty() && v.back().empty(); }));
    pub->Retain("t/list", "reopened", true);

    broker.Stop();
    ASSERT_TRUE(WaitFor([&] { return !pub->Status().connected; }));
    pub->Send("t/event", "while away");   // dropped, not queued without bound
    EXPECT_GE(pub->Status().dropped, 1u);
    {
        std::lock_guard<std::mutex> lock(got.m);
        got.messages.clear();
    }
    broker.Run();   // no persistence: the broker comes back empty
    // (A message in flight when the broker went may come twice: QoS 1 is at least once.)
    ASSERT_TRUE(WaitFor([&] { return !got.Of("t/list").empty() && !got.Of("t/status").empty(); }, 15000))
        << pub->Status().text;
    EXPECT_EQ(got.Of("t/list").back(), "reopened");
    EXPECT_EQ(got.Of("t/status").back(), "online");
    EXPECT_TRUE(got.Of("t/event").empty());

    pub->Stop("t/status", "clean exit", 2000);
    ASSERT_TRUE(WaitFor([&] { auto v = got.Of("t/status"); return !v.empty() && v.back() == "clean exit"; }));
    sub->Stop(std::string(), std::string(), 0);
}

// Between a client and the broker: passes every byte both ways until told to swallow
// what the client sends (its messages then go unacknowledged, as over a link gone
// silent), and cuts the connection when told; a new connection is passed on again.
class SilencingProxy {
public:
    explicit SilencingProxy(int brokerPort) : m_brokerPort(brokerPort)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SilencingProxy()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    void Swallow() { m_swallow = true; }
    void Cut() { m_cut = true; }
    void PassAgain() { m_swallow = false; }
    int port = 0;

private:
    static sockaddr_in Loopback(int p)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        return a;
    }
    void Run()
    {
        int client = -1, broker = -1;
        char buf[4096];
        while (!m_stop) {
            if (m_cut.exchange(false) && client >= 0) {
                ::close(client);
                ::close(broker);
                client = broker = -1;
            }
            pollfd fds[3] = {{m_listen, POLLIN, 0}, {client, POLLIN, 0}, {broker, POLLIN, 0}};
            if (::poll(fds, 3, 20) <= 0)
                continue;
            if ((fds[0].revents & POLLIN) && client < 0) {
                client = ::accept(m_listen, nullptr, nullptr);
                broker = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in b = Loopback(m_brokerPort);
                ::connect(broker, reinterpret_cast<sockaddr*>(&b), sizeof b);
                continue;
            }
            for (int i = 1; i <= 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    m_cut = true;
                    break;
                }
                if (i == 1 && m_swallow)
                    continue;
                ::send(i == 1 ? broker : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
        if (client >= 0) {
            ::close(client);
            ::close(broker);
        }
    }
    int m_brokerPort;
    int m_listen = -1;
    std::atomic<bool> m_stop{false}, m_swallow{false}, m_cut{false};
    std::thread m_thread;
};

// A state published while the link was silent is never acknowledged; the state that
// replaced it while the broker was away is what the next session must leave retained,
// so the old one must not be sent again after the reconnect (where it could arrive
// after the new one).
TEST(MqttConnectionLive, AStateUnacknowledgedWhenTheLinkWentIsNotSentAgainAfterTheReconnect)
{
    Broker broker;
    broker.Run();
    SilencingProxy proxy(broker.port);
    MqttOptions o = At(broker, "test-pub-silenced");
    o.port = proxy.port;
    std::string error;
    auto pub = MqttConnection::Start(o, {}, error);
    ASSERT_TRUE(pub) << error;
    Received got;
    auto sub = MqttConnection::Start(At(broker, "test-sub-silenced"), {}, error, "t/#", &Received::On, &got);
    ASSERT_TRUE(sub) << error;
    pub->Retain("t/tally", "SP05");
    ASSERT_TRUE(WaitFor([&] { auto v = got.Of("t/tally"); return !v.empty() && v.back() == "SP05"; }));

    proxy.Swallow();
    pub->Retain("t/tally", "SP06");   // goes out, never reaches the broker
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy.Cut();
    ASSERT_TRUE(WaitFor([&] { return !pub->Status().connected; })) << pub->Status().text;
    pub->Retain("t/tally", "SP17");   // while away
    proxy.PassAgain();

    ASSERT_TRUE(WaitFor([&] { auto v = got.Of("t/tally"); return !v.empty() && v.back() == "SP17"; }, 15000))
        << pub->Status().text;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));   // anything sent late comes in this time
    const auto seen = got.Of("t/tally");
    EXPECT_EQ(seen.back(), "SP17");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "SP06"), 0) << testing::PrintToString(seen);
    pub->Stop(std::string(), std::string(), 0);
    sub->Stop(std::string(), std::string(), 0);
}

// A broker whose packet limit is below what the monitor retains ends the session soon
// after each connect: the connect succeeded, yet it is no recovery, so the back-off goes
// on growing and the status names the likely cause.
TEST(MqttConnectionLive, ABrokerEndingEachSessionAtOnceKeepsTheBackOffGrowing)
{
    Broker b("max_packet_size 1000\n");
    b.Run();
    std::string error;
    auto c = MqttConnection::Start(At(b, "kel-test-small-packets"), {}, error);
    ASSERT_TRUE(c) << error;
    c->Retain("kelatmn/v1/t/status", std::string(2000, 'x'));
    const auto t0 = std::chrono::steady_clock::now();
    int longest = 0;
    unsigned long connects = 0;   // sessions that got as far as publishing the retained state
    std::string text;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(16)) {
        const MqttLinkStatus st = c->Status();
        connects = st.sent;
        longest = std::max(longest, st.retryInSeconds);
        if (!st.connected && st.text.find("max_packet_size") != std::string::npos)
            text = st.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("a broker ending each session: %lu sessions published in 16 s, waits growing to %d s\n", connects,
                longest);
    EXPECT_GE(longest, 4) << "the back-off started at 1 s again after each connect";
    EXPECT_GE(connects, 1u);
    EXPECT_LE(connects, 6u);   // 1, 2, 4, 8 s apart: at most 8 in 30 s
    EXPECT_NE(text.find("the broker ends each connection soon after it begins"), std::string::npos) << text;
    c->Stop(std::string(), std::string(), 0);
}

#endif

} // namespace
