// /metrics: the exposition's families, labels and values from what the monitor and
// the fleet view know.
#include "MonitorPicture.h"
#include "MonitorMetrics.h"
#include "MonitorModel.h"
#include "MonitorState.h"

#include <gtest/gtest.h>

namespace {

// Checks the metrics text and the two steps that lead to it. MetricsChannelOf and PictureMetrics
// turn a view or a picture into plain values, and RenderMetrics turns those into text. The first
// tests fill the values by hand and so check the text alone; the later ones start from a model or
// a picture. Lines in the lists of expected text end in their newline, so that a value is compared
// to its last digit.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A monitor with something in each optional family: readings, an item on air, as-run rows and a
// broker. Its link is stalled, so kelatmn_channel_up must be 0 while the series of that state is
// 1.
MetricsMonitor Studio()
{
    MetricsMonitor m;
    m.monitor = "studio-a";
    m.version = "1.0.0.1";
    MetricsChannel c;
    c.channel = "One";
    c.linkState = "stalled";
    c.readings = true;
    c.readingAgeSeconds = 12.5;
    // A list's number, whether something is on air, and the seconds left. The 0 of list 2 is no
    // measured time and must not be written.
    c.lists = {{1, true, 83.4}, {2, false, 0}};
    c.notifications = {{"EntryAdded", 44}, {"EntryOnAir", 3}};
    m.channels.push_back(c);
    m.asRun = true;
    m.asRunPending = 2;
    m.asRunWritten = 17;
    m.broker = true;
    // In use but away: this gives a sample of 0, where a monitor without a broker has no such
    // family.
    m.brokerConnected = false;
    return m;
}

TEST(Metrics, EachFamilyOnceWithItsHelpTypeAndSamples)
{
    const std::string text = RenderMetrics({Studio()});
    for (const char* line : {
             "# TYPE kelatmn_build_info gauge\nkelatmn_build_info{monitor=\"studio-a\",version=\"1.0.0.1\"} 1\n",
             "kelatmn_channel_up{monitor=\"studio-a\",channel=\"One\"} 0\n",
             "kelatmn_channel_link_state{monitor=\"studio-a\",channel=\"One\",state=\"stalled\"} 1\n",
             "kelatmn_channel_link_state{monitor=\"studio-a\",channel=\"One\",state=\"up\"} 0\n",
             "kelatmn_channel_link_state{monitor=\"studio-a\",channel=\"One\",state=\"bad replies\"} 0\n",
             "kelatmn_channel_reading_age_seconds{monitor=\"studio-a\",channel=\"One\"} 12.5\n",
             "kelatmn_list_on_air_remaining_seconds{monitor=\"studio-a\",channel=\"One\",list=\"1\"} 83.4\n",
             "# TYPE kelatmn_notifications_total counter\n",
             "kelatmn_notifications_total{monitor=\"studio-a\",channel=\"One\",kind=\"EntryAdded\"} 44\n",
             "kelatmn_asrun_rows_pending{monitor=\"studio-a\"} 2\n",
             "# TYPE kelatmn_asrun_rows_written_total counter\nkelatmn_asrun_rows_written_total{monitor=\"studio-a\"} 17\n",
             "kelatmn_broker_connected{monitor=\"studio-a\"} 0\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    // A list with nothing on air has no remaining time; every state is one series.
    EXPECT_EQ(text.find("list=\"2\""), std::string::npos);
    // A sample has the brace right after the name, a HELP or TYPE line does not. One channel gives
    // five samples, one for each state, with "stalled" at 1.
    EXPECT_EQ(Count(text, "kelatmn_channel_link_state{"), 5u);
    EXPECT_EQ(Count(text, "# HELP kelatmn_channel_up "), 1u);
    // A monitor's own /metrics does not say whether it is online: the fleet view does.
    EXPECT_EQ(text.find("kelatmn_monitor_online"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, WhatIsNotUsedHasNoFamilyAndLabelValuesAreEscaped)
{
    MetricsMonitor m;
    // A quote, a backslash and a newline, each written as two characters in the label. A raw
    // newline would end the sample in the middle of its label.
    m.monitor = "a\"b\\c\nd";
    m.version = "1";
    MetricsChannel c;
    c.channel = "Tarvo \"schedule\"";
    c.linkState = "up";
    m.channels.push_back(c);
    const std::string text = RenderMetrics({m});
    EXPECT_NE(text.find("kelatmn_channel_up{monitor=\"a\\\"b\\\\c\\nd\",channel=\"Tarvo \\\"schedule\\\"\"} 1\n"),
              std::string::npos)
        << text;
    // No readings (Tarvo), no as-run file, no broker: their families are left out.
    for (const char* family : {"kelatmn_channel_reading_age_seconds", "kelatmn_asrun_rows_pending",
                               "kelatmn_asrun_rows_written_total", "kelatmn_broker_connected",
                               "kelatmn_list_on_air_remaining_seconds"})
        EXPECT_EQ(text.find(family), std::string::npos) << family;
    EXPECT_EQ(RenderMetrics({}), "");
}

TEST(Metrics, AChannelAsTheWebRundownSeesIt)
{
    MonitorModel model;
    MonitorChannelView v;
    v.label = "Studio A";
    v.cls = "Louth";
    v.model = &model;
    v.connected = true;
    v.link = LinkState::Up;
    MonitorEvent e;
    e.kind = MonitorKind::EntryAdded;
    e.playlistId = 3;
    e.playlistName = "Play List3";
    model.Apply(e);
    // The same event again: the counter goes to 2, but the playlist stays one.
    model.Apply(e);
    const MetricsChannel c = MetricsChannelOf(v, 1000);
    EXPECT_EQ(c.channel, "Studio A");
    EXPECT_EQ(c.linkState, "up");
    EXPECT_EQ(c.notifications.at("EntryAdded"), 2u);
    // No EntryOnAir came, yet the kind is there with 0; at() would throw if it were missing.
    EXPECT_EQ(c.notifications.at("EntryOnAir"), 0u);
    ASSERT_EQ(c.lists.size(), 1u);
    EXPECT_EQ(c.lists[0].list, 3);
    EXPECT_FALSE(c.lists[0].onAir);
    // No clock read yet: no reading age.
    EXPECT_FALSE(c.readings);
}

// A channel as the fleet view holds it: the label joins both names, source is the monitor's name,
// and open says whether that monitor is online.
PictureChannel FleetChannelOf(const std::string& monitor, const std::string& channel, bool online, LinkState link)
{
    PictureChannel c;
    c.label = monitor + "/" + channel;
    c.source = monitor;
    c.fleet = true;
    c.louth = false;
    c.open = online;
    c.published = link;
    return c;
}

TEST(Metrics, TheFleetViewServesEveryMonitorWithItsStatus)
{
    MonitorPicture p(1, 0, true);
    // Added before "One" but expected after it in the text: samples do not follow the order of
    // adding.
    p.Add(FleetChannelOf("studio-a", "Two", true, LinkState::Stalled));
    p.Add(FleetChannelOf("studio-a", "One", true, LinkState::Up));
    // Offline with a last link state of up: passing that state on would show the channel as
    // working.
    p.Add(FleetChannelOf("studio-b", "One", false, LinkState::Up));
    p.UpdateLinks(1000);
    const std::string text = RenderMetrics(PictureMetrics(p, "fleet", "1.0.0.1", 1000));
    for (const char* line : {
             "kelatmn_monitor_online{monitor=\"studio-a\"} 1\n",
             "kelatmn_monitor_online{monitor=\"studio-b\"} 0\n",
             "kelatmn_channel_up{monitor=\"studio-a\",channel=\"One\"} 1\n"
             "kelatmn_channel_up{monitor=\"studio-a\",channel=\"Two\"} 0\n",
             "kelatmn_channel_link_state{monitor=\"studio-a\",channel=\"Two\",state=\"stalled\"} 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
    // An offline monitor's channels are not told as its last state: its status is. The
    // fleet view's own name and counts are not a monitor's.
    EXPECT_EQ(text.find("kelatmn_channel_up{monitor=\"studio-b\""), std::string::npos) << text;
    EXPECT_EQ(text.find("monitor=\"fleet\""), std::string::npos) << text;
    EXPECT_EQ(text.find("kelatmn_notifications_total"), std::string::npos) << text;
}

TEST(Metrics, AMonitorsOwnChannelsCarryItsName)
{
    MonitorPicture p(1, 0, false);
    PictureChannel c;
    c.label = "Studio A";
    // An address, not a name: for its own channels the monitor label has to come from the argument
    // to PictureMetrics, while fleet channels get it from source.
    c.source = "127.0.0.1:3811";
    p.Add(std::move(c));
    const std::vector<MetricsMonitor> m = PictureMetrics(p, "studio-a", "1.0.0.1", 1000);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].monitor, "studio-a");
    EXPECT_EQ(m[0].version, "1.0.0.1");
    EXPECT_FALSE(m[0].onlineKnown);
    ASSERT_EQ(m[0].channels.size(), 1u);
    EXPECT_EQ(m[0].channels[0].channel, "Studio A");
    EXPECT_EQ(m[0].channels[0].linkState, "waiting");
    // Before any channel is there the monitor still tells its version.
    MonitorPicture empty(1, 0, false);
    EXPECT_NE(RenderMetrics(PictureMetrics(empty, "studio-a", "1.0.0.1", 1000))
                  .find("kelatmn_build_info{monitor=\"studio-a\",version=\"1.0.0.1\"} 1"),
              std::string::npos);
}

} // namespace
