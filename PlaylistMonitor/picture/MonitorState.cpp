// MonitorState.cpp : the picture of every channel as JSON.
#include "MonitorState.h"


namespace {

// Turns the monitor's model into JSON, building upward: rows into entries, entries and clock times
// into lists, lists into channels, channels into the whole state. AppendEntriesText writes a
// list's entries straight to text and must keep the same members and order as PutEntry, which the
// object path uses. StatePatcher works on the finished documents, not the model: it keeps the last
// state it was given and reduces the next one to the differences. Its states must therefore arrive
// in the order a client merges the results.
MonitorJsonObject EntryObject(const EntrySnapshot& s)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    PutEntry(o, s);
    return o;
}

} // namespace

// OnAirNow hands back pointers to rows inside p, and the loop turns them into indexes that still
// mean something once written as JSON. A pointer that is null matches no row, so its field stays
// null.
static void PutListTimes(MonitorJsonObject& o, const MonitorPlaylist& p, const AutomationClock& clock)
{
    const OnAirView view = OnAirNow(p, clock);
    MonitorJsonObject onAir = nullptr, next = nullptr;
    for (size_t i = 0; i < p.rows.size(); ++i) {
        // The address is compared, not the content, so of two rows with identical entries only the
        // one OnAirNow chose is named.
        if (&p.rows[i] == view.current)
            onAir = i;
        if (&p.rows[i] == view.next)
            next = i;
    }
    o["onAir"] = onAir;
    o["next"] = next;
    // A row can be current without usable times; onAir then has an index while remaining is null.
    // The countdown below follows the same rule for the next row.
    o["remaining"] = view.current && view.timed ? MonitorJsonObject(FormatFrames(view.remaining)) : MonitorJsonObject(nullptr);
    o["countdown"] = view.next && view.timed ? MonitorJsonObject(FormatFrames(view.until)) : MonitorJsonObject(nullptr);
}

MonitorJsonObject ListTimesObject(const MonitorPlaylist& p, const AutomationClock& clock)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["playlist"] = p.id;
    PutListTimes(o, p, clock);
    return o;
}

// The times come from the same helper as in ListTimesObject, so for the same list and clock the
// two give the same values.
MonitorJsonObject ListFieldsObject(const MonitorPlaylist& p, const AutomationClock& clock)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["playlist"] = p.id;
    o["name"] = p.name;
    o["closed"] = p.closed;
    PutListTimes(o, p, clock);
    return o;
}

MonitorJsonObject EntriesObject(const MonitorPlaylist& p)
{
    MonitorJsonObject entries = MonitorJsonObject::array();
    // Reaches the array inside the JSON value to reserve room once, instead of growing it while a
    // long list is copied. get_ref needs the value to be an array already, which the line above
    // sees to.
    entries.get_ref<MonitorJsonObject::array_t&>().reserve(p.rows.size());
    for (const MonitorRow& r : p.rows)
        entries.push_back(EntryObject(r.snap));
    return entries;
}

namespace {

// A string as JsonText writes it: most texts need no escape and are copied as they are.
void AppendJsonString(std::string& out, const std::string& s)
{
    // Nothing is appended until the whole text has been looked at, so the first byte that needs
    // care can hand all of s to JsonString without leaving half a string in out. Bytes from 0x7F
    // up go that way too, so any accented title takes the slower path.
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += JsonString(s);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

// A formatted time code holds only digits, separators and perhaps a minus sign, so it is quoted
// without looking for escapes.
void AppendTimeCode(std::string& out, const __TR_TimeCode& t)
{
    out += '"';
    out += FormatTimeCode(t);
    out += '"';
}

} // namespace

void AppendEntriesText(std::string& out, const MonitorPlaylist& p)
{
    // The members of PutEntry, in its order.
    out += '[';
    for (size_t i = 0; i < p.rows.size(); ++i) {
        const EntrySnapshot& s = p.rows[i].snap;
        // The comma goes before every row but the first, so an empty list gives [] and no comma is
        // left at the end.
        out += i > 0 ? ",{\"id\":" : "{\"id\":";
        AppendJsonString(out, s.id);
        out += ",\"title\":";
        AppendJsonString(out, s.title);
        out += ",\"segment\":";
        out += std::to_string(s.segment);
        out += ",\"status\":\"";
        out += StatusName(s.status);
        // Each literal also closes the quote opened before the status name. Whatever is not
        // PrimaryEvent is written as Secondary, and SameEntryObject compares types by the same
        // split.
        out += s.type == PrimaryEvent ? "\",\"type\":\"Primary\",\"onAir\":" : "\",\"type\":\"Secondary\",\"onAir\":";
        AppendTimeCode(out, s.onAir);
        out += ",\"duration\":";
        AppendTimeCode(out, s.duration);
        out += ",\"date\":\"";
        out += FormatDate(s.date);
        out += "\"}";
    }
    out += ']';
}

MonitorJsonObject ListObject(const MonitorPlaylist& p, const AutomationClock& clock)
{
    MonitorJsonObject o = ListFieldsObject(p, clock);
    o["entries"] = EntriesObject(p);
    return o;
}

namespace {

// The numbers are compared first, so the usual case of equal times formats nothing; the texts
// decide only when a field differs.
bool SameTimeCode(const __TR_TimeCode& a, const __TR_TimeCode& b)
{
    return (a.m_lHour == b.m_lHour && a.m_lMinute == b.m_lMinute && a.m_lSecond == b.m_lSecond &&
            a.m_lFrame == b.m_lFrame) ||
           FormatTimeCode(a) == FormatTimeCode(b);
}

bool SameDate(const __TR_Date& a, const __TR_Date& b)
{
    return (a.m_nYear == b.m_nYear && a.m_nMonth == b.m_nMonth && a.m_nDay == b.m_nDay) ||
           FormatDate(a) == FormatDate(b);
}

} // namespace

// Covers the members AppendEntriesText writes. A member added there needs a term here, or a change
// in it would pass as no change. Status 0 and status 12, for instance, both read "Unknown" and
// count as the same.
bool SameEntryObject(const EntrySnapshot& a, const EntrySnapshot& b)
{
    // Values that differ but read the same (a status outside the known ones, a time code
    // out of range) are written the same: only the raw values that differ are formatted.
    return a.id == b.id && a.title == b.title && a.segment == b.segment &&
           (a.status == b.status || std::string(StatusName(a.status)) == StatusName(b.status)) &&
           (a.type == PrimaryEvent) == (b.type == PrimaryEvent) && SameTimeCode(a.onAir, b.onAir) &&
           SameTimeCode(a.duration, b.duration) && SameDate(a.date, b.date);
}

// The model may be null: the clock is then null, linkText empty and lists an empty array, while
// the state still comes from the view itself.
MonitorJsonObject ChannelObject(const MonitorChannelView& c, double t, bool withLists)
{
    MonitorJsonObject ch = MonitorJsonObject::object();
    ch["label"] = c.label;
    ch["class"] = c.cls;
    ch["source"] = c.source;
    const MonitorModel* m = c.model;
    const bool louth = c.cls == "Louth";
    // One word for the state wherever it is shown; "link" says the same as "state".
    ch["state"] = ChannelStateName(c);
    ch["link"] = ChannelStateName(c);
    ch["since"] = c.linkSinceWallMs ? MonitorJsonObject(FormatWallTimeOfDay(c.linkSinceWallMs, c.localOffsetMinutes))
                                    : MonitorJsonObject(nullptr);
    // While the channel is not up, its times stand as of the last reading (local time).
    const bool read = m && m->Link().Started() && m->Clock().known;
    // Null while the link is up, since the times are then current, and also null before any
    // reading has come.
    ch["asOf"] = c.link != LinkState::Up && read
                     ? MonitorJsonObject(FormatWallTimeOfDay(m->Link().LastMoveWallMs(), c.localOffsetMinutes))
                     : MonitorJsonObject(nullptr);
    // The key is left out, not set to null, when there is no problem; ChangedFields turns its
    // disappearance into a null for clients that merge.
    if (!c.problem.empty())
        ch["problem"] = c.problem;
    // The words of the terminal view's link line ("" while nothing happened).
    ch["linkText"] = louth && m ? LinkStateLine(c.link, m->Link(), c.linkSinceWallMs, c.linkWhy, t, c.localOffsetMinutes)
                                : std::string();
    ch["clock"] = m && m->Clock().known ? MonitorJsonObject(FormatClock(m->Clock())) : MonitorJsonObject(nullptr);
    if (withLists) {
        MonitorJsonObject lists = MonitorJsonObject::array();
        if (m)
            for (const auto& kv : m->Playlists())
                lists.push_back(ListObject(kv.second, m->Clock()));
        ch["lists"] = std::move(lists);
    }
    return ch;
}

MonitorJsonObject StateObject(const std::vector<MonitorChannelView>& channels, double t, long long wallMs)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["t"] = t;
    o["wall"] = FormatWallIso(wallMs);
    MonitorJsonObject list = MonitorJsonObject::array();
    for (const MonitorChannelView& c : channels)
        list.push_back(ChannelObject(c, t, true));
    o["channels"] = std::move(list);
    return o;
}

const char* ChannelStateName(const MonitorChannelView& c)
{
    return LinkStateName(c.link);
}

// The fields of now that differ from was (every field when was is not an object), keyed
// as in now, and those that went as null; "lists" is left to the caller.
MonitorJsonObject ChangedFields(const MonitorJsonObject& was, const MonitorJsonObject& now, const char* key)
{
    MonitorJsonObject out = MonitorJsonObject::object();
    // The key goes in whether it changed or not, so a result of size 1 means nothing changed; Next
    // relies on that count. now must hold the key, since [] on a const object does not add a
    // missing one.
    out[key] = now[key];
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (it.key() == key || it.key() == "lists")
            continue;
        // With no earlier object the iterator is only a placeholder; the test below stops at
        // is_object before using it.
        const auto old = was.is_object() ? was.find(it.key()) : was.end();
        if (!was.is_object() || old == was.end() || *old != it.value())
            out[it.key()] = it.value();
    }
    // A field that went (the reason of a channel that connected since) is sent as null.
    if (was.is_object())
        for (auto it = was.begin(); it != was.end(); ++it)
            if (it.key() != "lists" && !now.contains(it.key()))
                out[it.key()] = nullptr;
    // For example, {label A, state waiting, problem x} followed by {label A, state up} gives
    // {label A, state up, problem null}.
    return out;
}

namespace {

// The result points into the array and is good only while that array is neither changed nor
// destroyed.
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
    // Stands in for a missing array. It is a named object because the references below may be
    // bound to it until the end of the call.
    const MonitorJsonObject none = MonitorJsonObject::array();
    const auto& nowChannels = state.contains("channels") ? state["channels"] : none;
    // Channels are matched by position, so the labels must agree one by one. Going from A, B to B,
    // A sends the whole picture, just as adding a channel does.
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
            // A list not seen before is compared with null, so all its fields go out. Fields are
            // compared whole: one changed entry sends the list's full entries array.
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
    // Stored only now, because the comparisons above read the previous picture through references
    // into m_last.
    m_last = state;
    // t and wall alone do not make a patch, so a picture in which only they moved gives null.
    if (channels.empty())
        return MonitorJsonObject();
    MonitorJsonObject patch = MonitorJsonObject::object();
    patch["t"] = state.value("t", 0.0);
    patch["wall"] = state.value("wall", std::string());
    patch["channels"] = std::move(channels);
    return patch;
}
