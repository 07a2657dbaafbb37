// MonitorModel.h : the playlists as the notifications describe them (main thread only),
// the JSON line of a notification and the table drawn from the model.
#pragma once

#include "MonitorTypes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

struct MonitorRow {
    ComRef<IKelAtmnEntry> entry;   // the object last reported for this row
    EntrySnapshot snap;
    unsigned long serial = 0;      // the row's own number, kept while it lives
};

struct MonitorPlaylist {
    long id = 0;
    std::string name;
    ComRef<IKelAtmnPlaylist> playlist;
    std::vector<MonitorRow> rows;   // in the order the entries were added
    bool closed = false;
    std::string lastOnAir;          // "ID TITLE" of the last entry that went on air
};

class MonitorModel {
public:
    void Apply(const MonitorEvent& e);
    // Gives up every reference the model holds (before the component goes).
    void Clear();

    const std::map<long, MonitorPlaylist>& Playlists() const { return m_playlists; }
    unsigned long Count(MonitorKind kind) const { return m_counts[static_cast<int>(kind)]; }
    unsigned long Total() const;
    // Entries seen on air: playlist, identifier and segment, each once.
    const std::set<std::string>& OnAirSeen() const { return m_onAirSeen; }
    // Playlists seen, "id name", each once, in the order of their first notification.
    const std::vector<std::string>& PlaylistsSeen() const { return m_seen; }
    const std::string& LastEvent() const { return m_lastEvent; }

private:
    MonitorPlaylist& PlaylistOf(const MonitorEvent& e);
    static MonitorRow* FindRow(MonitorPlaylist& p, const MonitorEvent& e);

    std::map<long, MonitorPlaylist> m_playlists;
    unsigned long m_counts[static_cast<int>(MonitorKind::Count)] = {};
    std::set<std::string> m_onAirSeen;
    std::vector<std::string> m_seen;
    std::string m_lastEvent;
    unsigned long m_nextSerial = 0;
};

// JSON text of a string (quotes included); control characters, quotes and
// backslashes escaped; bytes that are not UTF-8 replaced by U+FFFD.
std::string JsonString(const std::string& utf8);
// One JSON object, no line end, for a notification.
std::string JsonEventLine(const MonitorEvent& e);

struct MonitorHeader {
    std::string source;   // "Louth at 127.0.0.1:5250" or "Tarvo, import folder ..."
    std::string clock;    // the automation clock, "" when not known
    double elapsed = 0;
    double duration = 0;  // 0: until Ctrl-C
};

// The whole table as text, each line ending in '\n'.
std::string RenderTable(const MonitorModel& model, const MonitorHeader& header);
// The summary printed at the end.
std::string RenderSummary(const MonitorModel& model, double elapsed);
// {"t":..,"event":name[,"class":cls,"source":source]}
std::string JsonMarkerLine(double t, const char* name, const char* cls = nullptr, const std::string& source = std::string());
std::string JsonSummaryLine(const MonitorModel& model, double elapsed);
