// MonitorState.cpp : the picture of every channel as JSON.
#include "MonitorState.h"

#include "MonitorScreen.h"

namespace {

// Builds the JSON picture of the monitor from models it only reads. StateObject makes one object
// per channel, ListObject one per playlist inside it, and EntryObject one per row. The on-air and
// next entries are given as indexes into the same list's entries array, so that array has to keep
// the order of the rows. What isn't known is written as null, while "problem" and "linkSince"
// appear only in the link state they belong to.
MonitorJsonObject EntryObject(const EntrySnapshot& s)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutEntry(o, s);
    return o;
}

MonitorJsonObject ListObject(const MonitorPlaylist& p, const AutomationClock& clock)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["playlist"] = p.id;
    o["name"] = p.name;
    o["closed"] = p.closed;
    const OnAirView view = OnAirNow(p, clock);
    MonitorJsonObject entries = MonitorJsonObject::array();
    MonitorJsonObject onAir = nullptr, next = nullptr;
    for (size_t i = 0; i < p.rows.size(); ++i) {
        // The view points into p.rows, so comparing addresses finds the index. With no match it
        // stays null, which is not the same as 0, the first row.
        if (&p.rows[i] == view.current)
            onAir = i;
        if (&p.rows[i] == view.next)
            next = i;
        entries.push_back(EntryObject(p.rows[i].snap));
    }
    o["onAir"] = onAir;
    o["next"] = next;
    // An entry can be on air without known timing; then its index is set and the remaining time is
    // null.
    o["remaining"] = view.current && view.timed ? MonitorJsonObject(FormatFrames(view.remaining)) : MonitorJsonObject(nullptr);
    o["countdown"] = view.next && view.timed ? MonitorJsonObject(FormatFrames(view.until)) : MonitorJsonObject(nullptr);
    o["entries"] = std::move(entries);
    return o;
}

} // namespace

MonitorJsonObject StateObject(const std::vector<MonitorChannelView>& channels, double t, long long wallMs)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["t"] = t;
    o["wall"] = FormatWallIso(wallMs);
    MonitorJsonObject list = MonitorJsonObject::array();
    for (const MonitorChannelView& c : channels) {
        MonitorJsonObject ch = MonitorJsonObject::object();
        ch["label"] = c.label;
        ch["class"] = c.cls;
        ch["source"] = c.source;
        const MonitorModel* m = c.model;
        const bool louth = c.cls == "Louth";
        // Not being connected is tested first, so an old model's link state can't show. Only a
        // Louth channel can be "lost"; any other connected channel is "up".
        if (!c.connected) {
            ch["link"] = "connecting";
            ch["problem"] = c.problem;
        } else if (louth && m && m->Link().Lost()) {
            ch["link"] = "lost";
            ch["linkSince"] = FormatWallTimeOfDay(m->Link().LastMoveWallMs(), c.localOffsetMinutes);
        } else {
            ch["link"] = "up";
        }
        // The words of the terminal view's link line ("" while nothing happened).
        ch["linkText"] = louth && m && c.connected ? LinkStateText(m->Link(), t, c.localOffsetMinutes) : std::string();
        ch["clock"] = m && m->Clock().known ? MonitorJsonObject(FormatClock(m->Clock())) : MonitorJsonObject(nullptr);
        MonitorJsonObject lists = MonitorJsonObject::array();
        if (m)
            for (const auto& kv : m->Playlists())
                lists.push_back(ListObject(kv.second, m->Clock()));
        ch["lists"] = std::move(lists);
        list.push_back(std::move(ch));
    }
    o["channels"] = std::move(list);
    return o;
}
