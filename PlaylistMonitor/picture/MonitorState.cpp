// MonitorState.cpp : the picture of every channel as JSON.
#include "MonitorState.h"

#include "MonitorScreen.h"

namespace {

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
        if (&p.rows[i] == view.current)
            onAir = i;
        if (&p.rows[i] == view.next)
            next = i;
        entries.push_back(EntryObject(p.rows[i].snap));
    }
    o["onAir"] = onAir;
    o["next"] = next;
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
        ch["state"] = ChannelStateName(c);
        if (!c.connected) {
            ch["link"] = "connecting";
            ch["problem"] = c.problem;
        } else if (louth && m && m->Link().Lost()) {
            ch["link"] = "lost";
            // The local time of the last reading: what the page's frozen times are "as of".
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

const char* ChannelStateName(const MonitorChannelView& c)
{
    return LinkStateName(c.link);
}

namespace {

// The fields of now that differ from was (every field when was is not an object), keyed
// as in now, and those that went as null; "lists" is left to the caller.
MonitorJsonObject ChangedFields(const MonitorJsonObject& was, const MonitorJsonObject& now, const char* key)
{
    MonitorJsonObject out = MonitorJsonObject::object();
    out[key] = now[key];
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (it.key() == key || it.key() == "lists")
            continue;
        const auto old = was.is_object() ? was.find(it.key()) : was.end();
        if (!was.is_object() || old == was.end() || *old != it.value())
            out[it.key()] = it.value();
    }
    // A field that went (the reason of a channel that connected since) is sent as null.
    if (was.is_object())
        for (auto it = was.begin(); it != was.end(); ++it)
            if (it.key() != "lists" && !now.contains(it.key()))
                out[it.key()] = nullptr;
    return out;
}

const MonitorJsonObject* FindBy(const MonitorJsonObject& array, const char* key, const MonitorJsonObject& value)
{
    for (const auto& x : array)
        if (x.is_object() && x.contains(key) && x[key] == value)
            return &x;
    return nullptr;
}

} // namespace

MonitorJsonObject StatePatcher::Next(const MonitorJsonObject& state)
{
    const MonitorJsonObject none = MonitorJsonObject::array();
    const auto& nowChannels = state.contains("channels") ? state["channels"] : none;
    bool sameChannels = m_have && m_last["channels"].size() == nowChannels.size();
    for (size_t i = 0; sameChannels && i < nowChannels.size(); ++i)
        sameChannels = m_last["channels"][i].value("label", std::string()) == nowChannels[i].value("label", std::string());
    if (!sameChannels) {
        m_last = state;
        m_have = true;
        MonitorJsonObject whole = MonitorJsonObject::object();
        whole["whole"] = true;
        for (auto it = state.begin(); it != state.end(); ++it)
            whole[it.key()] = it.value();
        return whole;
    }
    MonitorJsonObject channels = MonitorJsonObject::array();
    for (size_t i = 0; i < nowChannels.size(); ++i) {
        const MonitorJsonObject& was = m_last["channels"][i];
        const MonitorJsonObject& now = nowChannels[i];
        MonitorJsonObject ch = ChangedFields(was, now, "label");
        bool changed = ch.size() > 1;
        const auto& wasLists = was.contains("lists") ? was["lists"] : none;
        const auto& nowLists = now.contains("lists") ? now["lists"] : none;
        MonitorJsonObject lists = MonitorJsonObject::array();
        for (const auto& l : nowLists) {
            const MonitorJsonObject* old = FindBy(wasLists, "playlist", l["playlist"]);
            MonitorJsonObject d = ChangedFields(old ? *old : MonitorJsonObject(), l, "playlist");
            if (d.size() > 1)
                lists.push_back(std::move(d));
        }
        MonitorJsonObject removed = MonitorJsonObject::array();
        for (const auto& l : wasLists)
            if (!FindBy(nowLists, "playlist", l["playlist"]))
                removed.push_back(l["playlist"]);
        if (!lists.empty()) {
            ch["lists"] = std::move(lists);
            changed = true;
        }
        if (!removed.empty()) {
            ch["removedLists"] = std::move(removed);
            changed = true;
        }
        if (changed)
            channels.push_back(std::move(ch));
    }
    m_last = state;
    if (channels.empty())
        return MonitorJsonObject();
    MonitorJsonObject patch = MonitorJsonObject::object();
    patch["t"] = state.value("t", 0.0);
    patch["wall"] = state.value("wall", std::string());
    patch["channels"] = std::move(channels);
    return patch;
}
