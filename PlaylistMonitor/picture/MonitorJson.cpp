// MonitorJson.cpp : notifications, link changes and the summary as JSON objects.
#include "MonitorJson.h"

#include <cmath>

namespace {

// Rounds seconds to three decimals, so 1.23456 is written as 1.235.
double Millis(double t)
{
    return std::round(t * 1000.0) / 1000.0;
}

void PutStamp(MonitorJsonObject& o, const JsonStamp& s)
{
    o["t"] = Millis(s.t);
    o["wall"] = FormatWallIso(s.wallMs);
    // With withClock set the key is there even when the clock is unknown, as null; without it the
    // key is left out.
    if (s.withClock)
        o["clock"] = s.clock.known ? MonitorJsonObject(FormatClock(s.clock)) : MonitorJsonObject(nullptr);
}

} // namespace

// Clamps t to the largest value handed out so far: readings of 5.2 and then 5.1 both give 5.2.
// Only t is held; wallMs goes through as read and may step back. As m_last begins at 0, a negative
// first reading gives 0.
JsonStamp JsonTimeline::Stamp(double t, long long wallMs, bool withClock, const AutomationClock& clock)
{
    if (t < m_last)
        t = m_last;
    m_last = t;
    JsonStamp s;
    s.t = t;
    s.wallMs = wallMs;
    s.withClock = withClock;
    s.clock = clock;
    return s;
}

void PutEntry(MonitorJsonObject& o, const EntrySnapshot& s)
{
    o["id"] = s.id;
    o["title"] = s.title;
    o["segment"] = s.segment;
    o["status"] = StatusName(s.status);
    o["type"] = s.type == PrimaryEvent ? "Primary" : "Secondary";
    o["onAir"] = FormatTimeCode(s.onAir);
    o["duration"] = FormatTimeCode(s.duration);
    o["date"] = FormatDate(s.date);
}

MonitorJsonObject EventObject(const MonitorEvent& e, const JsonStamp& stamp)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutStamp(o, stamp);
    o["event"] = MonitorKindName(e.kind);
    // A sink error belongs to no playlist, so its object ends after the code and carries no
    // playlist or entry keys.
    if (e.kind == MonitorKind::SinkError) {
        o["code"] = HexCode(e.code);
        return o;
    }
    o["playlist"] = e.playlistId;
    o["name"] = e.playlistName;
    // The raw change code is written only for the two kinds whose name does not tell what changed.
    if (e.kind == MonitorKind::EntryChangeOther || e.kind == MonitorKind::PlaylistChangeOther)
        o["change"] = e.code;
    if (e.entry)
        PutEntry(o, e.snap);
    return o;
}

MonitorJsonObject LinkObject(const LinkChange& c, const JsonStamp& stamp)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutStamp(o, stamp);
    o["event"] = c.kind == LinkChange::Lost ? "LinkLost" : "LinkRestored";
    // The last time the automation clock moved before the outage.
    o["since"] = FormatWallIso(c.sinceWallMs);
    // Only an outage that has ended has a length; a LinkLost object carries no "down" key.
    if (c.kind == LinkChange::Restored)
        o["down"] = Millis(c.down);
    return o;
}

MonitorJsonObject MarkerObject(const JsonStamp& stamp, const char* name, const char* cls, const std::string& source)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutStamp(o, stamp);
    o["event"] = name;
    // A null cls leaves out both keys, so a source passed without a class is not written.
    if (cls) {
        o["class"] = cls;
        o["source"] = source;
    }
    return o;
}

MonitorJsonObject SummaryObject(const MonitorModel& model, const JsonStamp& stamp)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutStamp(o, stamp);
    o["event"] = "Summary";
    // Counted under the names the objects of the stream carry.
    MonitorJsonObject counts = MonitorJsonObject::object();
    // Runs over the whole enum, so kinds that never came are listed with 0.
    for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k)
        counts[MonitorKindName(static_cast<MonitorKind>(k))] = model.Count(static_cast<MonitorKind>(k));
    counts["LinkLost"] = model.Link().LostCount();
    counts["LinkRestored"] = model.Link().RestoredCount();
    o["counts"] = counts;
    o["playlists"] = model.PlaylistsSeen();
    o["onAir"] = model.OnAirSeen().size();
    // Measured up to the stamp's own t, so an outage still open at the summary is counted in.
    o["down"] = Millis(model.Link().SecondsDown(stamp.t));
    return o;
}

std::string JsonText(const MonitorJsonObject& o)
{
    // An indent of -1 keeps the text on one line. The replace handler matters: with the library's
    // default one, dump throws on bytes that are not UTF-8, and a single bad title would lose the
    // whole object.
    return o.dump(-1, ' ', false, MonitorJsonObject::error_handler_t::replace);
}

std::string JsonString(const std::string& utf8)
{
    return JsonText(MonitorJsonObject(utf8));
}
