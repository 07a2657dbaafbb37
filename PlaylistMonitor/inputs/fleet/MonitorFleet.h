// MonitorFleet.h : the fleet's picture: every monitor that publishes to one broker, each
// channel labelled <monitor>/<channel>, as FleetInput hands it to the monitor's picture
// (so every output shows it as the monitor shows its own channels). Offline monitors and
// links that are not up come first. The picture is built only from the broker's messages (MonitorMqtt's shapes),
// so a late joiner has it at once from the retained topics.
#pragma once

#include "MonitorModel.h"
#include "MonitorPicture.h"
#include "MonitorState.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// A list as its monitor published it, read once as it came (the text itself is not
// kept): its name and the entries that are objects, in their order; empty when it has no
// entries (it still shows).
struct FleetList {
    std::string name;
    bool empty = true;
    std::vector<EntrySnapshot> rows;
    size_t bytes = 0;   // of the text as published: what counts against the budgets
};

// Reads a published list in one pass, without building a tree of it: false (out as
// far as it got) when it is not one, that is, not a JSON object, "entries" not an array
// or longer than FleetLimits::kMaxEntries.
bool ReadFleetList(const std::string& payload, FleetList& out);

// A notice as its monitor wrote it, handed on as text with where it came from and when
// it arrived added at its end ("monitor", "channel": the topic's, "received"); false when
// it is not one JSON object. event: its "event" when that is a string, else "".
bool FleetRelayText(const std::string& payload, const std::string& monitor, const std::string& channel,
                    const std::string& received, std::string& text, std::string& event);

struct FleetChannel {
    std::string monitor, channel;   // as the topics name them
    std::string label;              // "<monitor>/<channel>"
    std::string link = "waiting";   // the link state's name as published
    long long linkSinceWallMs = 0;
    bool monitorOnline = false;
    long long offlineSinceWallMs = 0;
    std::map<long, FleetList> lists;   // list id -> the list as read when it came
    MonitorModel model;             // rebuilt from lists by Refresh, once one changed
    bool stale = false;
    AutomationClock clock;          // as its monitor published it with the link
    long long clockWallMs = 0;      // when that came
    bool Down() const { return !monitorOnline || link != "up"; }
};

// What the fleet view keeps, whatever any broker client publishes: lists 1 to 16 of at
// most 44 entries (what the component reports), a byte budget per monitor for its lists
// and one for the fleet, and a bound on the monitors and on the channels of each.
struct FleetLimits {
    static constexpr long kMaxListId = 16;
    static constexpr size_t kMaxEntries = 44;
    static constexpr size_t kMonitorBytes = 2u << 20;
    static constexpr size_t kFleetBytes = 6u << 20;     // all monitors' lists together
    static constexpr size_t kMaxMonitors = 128;
    static constexpr size_t kMaxChannelsPerMonitor = 64;   // as many as one monitor watches
    static constexpr size_t kMaxPayload = 64u << 10;       // far beyond a list of 44 entries
};

class FleetPicture {
public:
    // One message from the broker at wallMs (receipt). Messages that are not the
    // monitors' (another topic, a payload that is not the shape) change nothing, are
    // counted and answer false; so do those past the fleet's limits.
    bool Apply(const std::string& topic, const std::string& payload, long long wallMs);
    // What was refused, each kind once: "3 monitors not shown: over the fleet's limit",
    // "2 lists not shown: over their monitor's 2 MiB", "5 messages dropped: not the
    // monitors' shapes"; empty when nothing was.
    std::vector<std::string> Refusals() const;
    // Messages dropped before they reached Apply (too long to be a monitor's), counted
    // with those that are not the monitors' shapes.
    void CountDropped(unsigned long messages);
    // Rebuilds the models of channels whose lists changed (before they are shown: a
    // fleet of hundreds of channels takes far more list messages than it draws).
    void Refresh();
    // Offline monitors first, then links that are not up, then the rest; by label within.
    std::vector<const FleetChannel*> Ordered() const;
    size_t Monitors() const { return m_online.size(); }
    size_t OnlineMonitors() const;

private:
    FleetChannel& ChannelOf(const std::string& monitor, const std::string& channel);
    static void Rebuild(FleetChannel& c);

    // False (and counted) when the monitor is new and the fleet has its fill.
    bool Admit(const std::string& monitor);
    bool AdmitChannel(const std::string& monitor, const std::string& channel);

    std::map<std::string, FleetChannel> m_channels;   // by label
    FleetList m_read;                                 // the list being read (its room kept)
    std::map<std::string, std::pair<bool, long long>> m_online;   // monitor -> online, since
    std::map<std::string, size_t> m_monitors;         // monitor -> bytes of its lists kept
    std::map<std::string, size_t> m_channelCount;     // monitor -> its channels
    std::set<std::string> m_refusedMonitors;          // names over the fleet's limit (bounded)
    unsigned long m_moreRefusedMonitors = 0;          // past that bound
    unsigned long m_refusedChannels = 0;
    unsigned long m_overBudget = 0;                   // lists over their monitor's budget
    unsigned long m_overFleetBudget = 0;              // lists over the fleet's
    size_t m_bytes = 0;                               // of every list kept
    unsigned long m_invalid = 0;                      // messages not the monitors' shapes
};

// Why a fleet channel is not shown as up: "monitor offline since 11:25:03",
// "link stalled since 11:25:03"; "" when it is up.
std::string FleetProblem(const FleetChannel& c, long offsetMinutes);

// Hands the fleet's channels to the monitor's picture, each a channel of its own: its lists
// (read again only when they changed), its link as its monitor published it ("offline" once
// the monitor is gone), why it is not up, and its clock as published with the link.
class FleetToPicture {
public:
    void Sync(FleetPicture& fleet, MonitorPicture& picture);

private:
    std::map<std::string, unsigned long> m_generation;    // label -> the lists' model generation applied
    std::map<std::string, long long> m_clockAt;           // label -> when the clock applied came
};
