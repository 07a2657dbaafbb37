// MonitorModel.h : the playlists as the notifications describe them (main thread only):
// rows in running order, the event on air now and the next one, the inferred link state.
#pragma once

#include "MonitorLink.h"
#include "MonitorTypes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct MonitorRow {
    ComRef<IKelAtmnEntry> entry;   // the object last reported for this row
    EntrySnapshot snap;
    unsigned long seq = 0;         // arrival order: breaks ties of the running order
};

struct MonitorPlaylist {
    long id = 0;
    std::string name;
    ComRef<IKelAtmnPlaylist> playlist;
    std::vector<MonitorRow> rows;   // in running order (see RunningOrderLess)
    bool closed = false;
    std::string lastOnAir;          // "ID TITLE" of the last EntryOnAir notice
    unsigned long changed = 0;      // the model's change count when the list last changed
};

// Air date and on-air time, ties in arrival order.
bool RunningOrderLess(const MonitorRow& a, const MonitorRow& b);

// What a list's header says: the event on air now by its status (the running entry,
// primary before secondary, the latest start among them) and the event after it.
struct OnAirView {
    const MonitorRow* current = nullptr;
    const MonitorRow* next = nullptr;
    bool timed = false;          // the clock is known: remaining and until hold
    long long remaining = 0;     // frames until current ends, by the automation clock
    long long until = 0;         // frames until next starts (negative: late)
};
OnAirView OnAirNow(const MonitorPlaylist& p, const AutomationClock& now);

class MonitorModel {
public:
    MonitorModel();
    // Every model made has a generation of its own: with a list's change count it names
    // one state of the list, even across a model rebuilt in its place.
    unsigned long Generation() const { return m_generation; }
    void Apply(const MonitorEvent& e);
    // Gives up every reference the model holds (before the component goes).
    void Clear();

    // The lists asked for (Louth); those not reported show as absent or not yet read.
    void ExpectLists(const std::vector<int>& lists) { m_expected = lists; }
    const std::vector<int>& ExpectedLists() const { return m_expected; }
    // Expected lists the component has reported nothing of.
    std::vector<int> ListsNotReported() const;

    // A reading of the automation clock; true with change set when the link state flips.
    bool ObserveClock(double t, long long wallMs, const AutomationClock& clock, LinkChange& change);
    const AutomationClock& Clock() const { return m_clock; }
    const LinkWatch& Link() const { return m_link; }

    const std::map<long, MonitorPlaylist>& Playlists() const { return m_playlists; }
    unsigned long Count(MonitorKind kind) const { return m_counts[static_cast<int>(kind)]; }
    unsigned long Total() const;
    // A notice counted that this model was not handed (one another monitor applied).
    void AddCount(MonitorKind kind) { ++m_counts[static_cast<int>(kind)]; }
    // The lists of another model in place of these (a picture read whole, as the fleet's
    // lists come); the counts, the clock and the link watch stay, each list that differs
    // from the one it replaces counts as changed.
    void ReplaceLists(const MonitorModel& from);
    // Entries seen on air (an EntryOnAir notice, or a reading that has them running):
    // playlist, identifier and segment, each once.
    const std::set<std::string>& OnAirSeen() const { return m_onAirSeen; }
    // Playlists seen, "id name", each once, in the order of their first notification.
    const std::vector<std::string>& PlaylistsSeen() const { return m_seen; }
    const std::string& LastEvent() const { return m_lastEvent; }

private:
    MonitorPlaylist& PlaylistOf(const MonitorEvent& e);
    static MonitorRow* FindRow(MonitorPlaylist& p, const MonitorEvent& e);
    static void Place(MonitorPlaylist& p, size_t index);

    std::map<long, MonitorPlaylist> m_playlists;
    unsigned long m_counts[static_cast<int>(MonitorKind::Count)] = {};
    std::set<std::string> m_onAirSeen;
    std::vector<std::string> m_seen;
    std::string m_lastEvent;
    std::vector<int> m_expected;
    AutomationClock m_clock;
    LinkWatch m_link;
    unsigned long m_nextSeq = 0;
    unsigned long m_changes = 0;
    unsigned long m_generation = 0;
};
