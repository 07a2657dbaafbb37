// MonitorFleet.h : the fleet view: every monitor that publishes to one broker, each
// channel labelled <monitor>/<channel>, shown as the monitor shows its own channels
// (terminal view, --events, --http). Offline monitors and links that are not up come
// first. The picture is built only from the broker's messages (MonitorMqtt's shapes),
// so a late joiner has it at once from the retained topics.
#pragma once

#include "MonitorModel.h"
#include "MonitorOptions.h"
#include "MonitorState.h"

#include <map>
#include <string>
#include <vector>

struct FleetChannel {
    std::string monitor, channel;   // as the topics name them
    std::string label;              // "<monitor>/<channel>"
    std::string link = "waiting";   // the link state's name as published
    long long linkSinceWallMs = 0;
    bool monitorOnline = false;
    long long offlineSinceWallMs = 0;
    std::map<long, std::string> lists;   // list id -> the list's JSON as published
    MonitorModel model;             // rebuilt from lists by Refresh, once one changed
    bool stale = false;
    AutomationClock clock;
    bool Down() const { return !monitorOnline || link != "up"; }
};

class FleetPicture {
public:
    // One message from the broker at wallMs (receipt). Messages that are not the
    // monitors' (another topic, a payload that is not the shape) change nothing and
    // answer false.
    bool Apply(const std::string& topic, const std::string& payload, long long wallMs);
    // Rebuilds the models of channels whose lists changed (before they are shown: a
    // fleet of hundreds of channels takes far more list messages than it draws).
    void Refresh();
    // Offline monitors first, then links that are not up, then the rest; by label within.
    std::vector<const FleetChannel*> Ordered() const;
    // The channels as the web rundown's views (model pointers into this picture).
    std::vector<MonitorChannelView> Views(long localOffsetMinutes) const;
    size_t Monitors() const { return m_online.size(); }
    size_t OnlineMonitors() const;

private:
    FleetChannel& ChannelOf(const std::string& monitor, const std::string& channel);
    static void Rebuild(FleetChannel& c);

    std::map<std::string, FleetChannel> m_channels;   // by label
    std::map<std::string, std::pair<bool, long long>> m_online;   // monitor -> online, since
};

// Why a fleet channel is not shown as up: "monitor offline since 11:25:03",
// "link stalled since 11:25:03"; "" when it is up.
std::string FleetProblem(const FleetChannel& c, long offsetMinutes);

// The program's fleet mode (--fleet HOST:PORT): runs until Ctrl-C or --duration.
int RunFleet(const MonitorOptions& options);
