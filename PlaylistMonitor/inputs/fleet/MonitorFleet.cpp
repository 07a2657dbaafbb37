// MonitorFleet.cpp : the fleet view's picture and its program loop.
#include "MonitorFleet.h"

#include "MonitorJson.h"
#include "MonitorMqtt.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

namespace {

const size_t kMaxRefusedNames = 100000;   // names of refused monitors kept, to count each once

long StatusCode(const std::string& name)
{
    for (long s = 0; s < 16; ++s)
        if (name == StatusName(s) && (s == 0 || name != "Unknown"))
            return s;
    return Unknown;
}

// Two digits at p, or -1.
int Two(const char* p)
{
    return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' ? (p[0] - '0') * 10 + (p[1] - '0') : -1;
}

__TR_TimeCode TimeCodeOf(const std::string& text)
{
    // "18:00:00.00" as every monitor writes it, without a scan; anything else as before.
    if (text.size() == 11 && text[2] == ':' && text[5] == ':' && text[8] == '.') {
        const char* p = text.c_str();
        const int h = Two(p), m = Two(p + 3), s = Two(p + 6), f = Two(p + 9);
        if (h >= 0 && m >= 0 && s >= 0 && f >= 0)
            return {h, m, s, f};
    }
    int h = 0, m = 0, s = 0, f = 0;
    __TR_TimeCode t = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d.%2d", &h, &m, &s, &f) == 4 && h >= 0 && m >= 0 && s >= 0 && f >= 0)
        t = {h, m, s, f};
    return t;
}

__TR_Date DateOf(const std::string& text)
{
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        const char* p = text.c_str();
        const int c = Two(p), y = Two(p + 2), m = Two(p + 5), d = Two(p + 8);
        if (c >= 0 && y >= 0 && m >= 0 && d >= 0)
            return {static_cast<short>(c * 100 + y), static_cast<short>(m), static_cast<short>(d)};
    }
    int y = 0, m = 0, d = 0;
    __TR_Date out = {0, 0, 0};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 && y >= 0 && m >= 0 && d >= 0)
        out = {static_cast<short>(y), static_cast<short>(m), static_cast<short>(d)};
    return out;
}

std::string Text(const MonitorJsonObject& o, const char* key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2026-12-24T11:25:03.123Z" back to UTC milliseconds; 0 when it is not that.
long long WallOf(const std::string& iso)
{
    int y, mo, d, h, mi, s, ms;
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
        return 0;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || ms < 0)
        return 0;
    // Days from the civil date (proleptic Gregorian).
    const int yy = y - (mo <= 2);
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return ((days * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + ms;
}

// The SAX side of ReadFleetList. A list is {"name":..,"entries":[{entry},..],..}: the
// depth says where a value is (1: the list's fields, 2: an element of its entries, 3: an
// entry's fields); a key given twice counts as it is given last, as a parsed tree has it.
class ListReader {
public:
    explicit ListReader(FleetList& out) : m_out(out) {}
    bool Valid() const { return m_entriesArray; }

    bool null() { return Scalar(nullptr, false, 0); }
    bool boolean(bool) { return Scalar(nullptr, false, 0); }
    bool number_integer(MonitorJsonObject::number_integer_t v) { return Scalar(nullptr, true, static_cast<long>(v)); }
    bool number_unsigned(MonitorJsonObject::number_unsigned_t v) { return Scalar(nullptr, true, static_cast<long>(v)); }
    bool number_float(double, const std::string&) { return Scalar(nullptr, false, 0); }
    bool string(std::string& v) { return Scalar(&v, false, 0); }
    bool binary(MonitorJsonObject::binary_t&) { return Scalar(nullptr, false, 0); }
    bool start_object(size_t)
    {
        if (m_depth == 0) {
            m_depth = 1;
            return true;
        }
        if (!Container(false))
            return false;
        if (m_depth == 2 && m_inEntries) {
            m_inEntry = true;
            m_entry.Clear();
        }
        ++m_depth;
        return true;
    }
    bool key(std::string& k)
    {
        if (m_depth == 1)
            m_listKey = k == "name" ? Name : k == "entries" ? Entries : Other;
        else if (m_depth == 3 && m_inEntry)
            m_field = FieldOf(k);
        return true;
    }
    bool end_object()
    {
        if (--m_depth == 2 && m_inEntry) {
            m_inEntry = false;
            m_out.rows.push_back(Snapshot(m_entry));
        }
        return true;
    }
    bool start_array(size_t)
    {
        if (m_depth == 0 || !Container(true))
            return false;
        ++m_depth;
        return true;
    }
    bool end_array()
    {
        if (--m_depth == 1)
            m_inEntries = false;
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum ListKey { Other, Name, Entries };
    enum Field { None, Id, Title, Segment, Status, Type, OnAir, Duration, Date, kFields };
    struct Fields {
        std::string text[kFields];
        long segment = -1;
        void Clear()
        {
            for (std::string& t : text)
                t.clear();
            segment = -1;
        }
    };

    static Field FieldOf(const std::string& k)
    {
        static const char* const names[kFields] = {"",     "id",    "title",    "segment", "status",
                                                   "type", "onAir", "duration", "date"};
        for (int f = Id; f < kFields; ++f)
            if (k == names[f])
                return static_cast<Field>(f);
        return None;
    }

    static EntrySnapshot Snapshot(const Fields& f)
    {
        EntrySnapshot s;
        s.id = f.text[Id];
        s.title = f.text[Title];
        s.segment = f.segment;
        s.status = StatusCode(f.text[Status]);
        s.type = f.text[Type] == "Secondary" ? SecondaryEvent : PrimaryEvent;
        s.onAir = TimeCodeOf(f.text[OnAir]);
        s.duration = TimeCodeOf(f.text[Duration]);
        s.date = DateOf(f.text[Date]);
        return s;
    }

    // An element of the entries: counted, at most what the component reports.
    bool Element()
    {
        if (m_depth != 2 || !m_inEntries)
            return true;
        m_out.empty = false;
        return ++m_count <= FleetLimits::kMaxEntries;
    }

    // A value that is not an array or object (string: its text, integer: its number).
    // The text is the parser's own buffer: copied, so that it keeps its room.
    bool Scalar(std::string* text, bool integer, long number)
    {
        if (m_depth == 0)
            return false;   // a list is an object
        if (m_depth == 1) {
            if (m_listKey == Name)
                m_out.name = text ? *text : std::string();
            else if (m_listKey == Entries)
                EntriesGiven(false);
            return true;
        }
        if (!Element())
            return false;
        if (m_depth == 3 && m_inEntry && m_field != None) {
            if (m_field == Segment)
                m_entry.segment = integer ? number : -1;
            else
                m_entry.text[m_field].assign(text ? *text : std::string());
        }
        return true;
    }

    // The start of an array or an object that is a value.
    bool Container(bool array)
    {
        if (m_depth == 1) {
            if (m_listKey == Name)
                m_out.name.clear();
            else if (m_listKey == Entries)
                EntriesGiven(array);
            return true;
        }
        if (!Element())
            return false;
        if (m_depth == 3 && m_inEntry && m_field != None) {
            if (m_field == Segment)
                m_entry.segment = -1;
            else
                m_entry.text[m_field].clear();
        }
        return true;
    }

    // "entries" again: what came before it no longer counts.
    void EntriesGiven(bool array)
    {
        m_entriesArray = array;
        m_inEntries = array;
        m_out.empty = true;
        m_out.rows.clear();
        m_count = 0;
    }

    FleetList& m_out;
    size_t m_depth = 0;
    ListKey m_listKey = Other;
    bool m_entriesArray = true;   // no "entries" at all is a list without any
    bool m_inEntries = false;
    size_t m_count = 0;
    bool m_inEntry = false;
    Field m_field = None;
    Fields m_entry;
};

// The SAX side of FleetRelayText: the notice's own keys (depth 1), whether it names a
// monitor, an arrival or a channel other than its topic's, and its "event".
class NoticeReader {
public:
    explicit NoticeReader(const std::string& channel) : m_channel(channel) {}
    // Its text can go on as it came, the fields added after its last: it names none of
    // them itself (or the topic's channel, where it stays), and no key twice.
    bool Plain() const { return m_plain; }
    bool Empty() const { return m_keys.empty(); }
    bool HasChannel() const { return m_channelSeen; }
    const std::string& Event() const { return m_event; }

    bool null() { return Value(nullptr); }
    bool boolean(bool) { return Value(nullptr); }
    bool number_integer(MonitorJsonObject::number_integer_t) { return Value(nullptr); }
    bool number_unsigned(MonitorJsonObject::number_unsigned_t) { return Value(nullptr); }
    bool number_float(double, const std::string&) { return Value(nullptr); }
    bool string(std::string& v) { return Value(&v); }
    bool binary(MonitorJsonObject::binary_t&) { return Value(nullptr); }
    bool start_object(size_t)
    {
        if (m_depth == 0) {
            m_depth = 1;
            return true;
        }
        Value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_object()
    {
        --m_depth;
        return true;
    }
    bool start_array(size_t)
    {
        if (m_depth == 0)
            return false;   // a notice is an object
        Value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_array()
    {
        --m_depth;
        return true;
    }
    bool key(std::string& k)
    {
        if (m_depth != 1)
            return true;
        for (const std::string& had : m_keys)
            if (had == k)
                m_plain = false;
        m_keys.push_back(k);
        m_key = k == "event" ? KeyEvent : k == "channel" ? KeyChannel : Other;
        if (k == "monitor" || k == "received")
            m_plain = false;
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum Key { Other, KeyEvent, KeyChannel };
    bool Value(const std::string* text)
    {
        if (m_depth == 0)
            return false;
        if (m_depth != 1)
            return true;
        if (m_key == KeyEvent)
            m_event = text ? *text : std::string();
        if (m_key == KeyChannel) {
            m_channelSeen = true;
            if (!text || *text != m_channel)
                m_plain = false;
        }
        return true;
    }

    const std::string& m_channel;
    size_t m_depth = 0;
    std::vector<std::string> m_keys;
    Key m_key = Other;
    bool m_plain = true;
    bool m_channelSeen = false;
    std::string m_event;
};

} // namespace

bool ReadFleetList(const std::string& payload, FleetList& out)
{
    // out's room is used again (a fleet reads thousands of lists a second).
    out.name.clear();
    out.empty = true;
    out.rows.clear();
    out.bytes = payload.size();
    if (payload.empty() || payload.front() != '{')
        return false;
    ListReader reader(out);
    return MonitorJsonObject::sax_parse(payload, &reader) && reader.Valid();
}

bool FleetRelayText(const std::string& payload, const std::string& monitor, const std::string& channel,
                    const std::string& received, std::string& text, std::string& event)
{
    text.clear();
    event.clear();
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}')
        return false;
    NoticeReader reader(channel);
    if (!MonitorJsonObject::sax_parse(payload, &reader))
        return false;
    // A monitor writes each notice on one line: a text that spans lines, names the
    // fields added here or gives a key twice is written again whole, as one object.
    if (!reader.Plain() || payload.find_first_of("\r\n") != std::string::npos) {
        MonitorJsonObject o = MonitorJsonObject::parse(payload, nullptr, false);
        if (!o.is_object())
            return false;
        o["monitor"] = monitor;
        o["channel"] = channel;
        o["received"] = received;
        auto it = o.find("event");
        if (it != o.end() && it->is_string())
            event = it->get<std::string>();
        text = JsonText(o);
        return true;
    }
    event = reader.Event();
    text.reserve(payload.size() + monitor.size() + channel.size() + received.size() + 48);
    text.append(payload, 0, payload.size() - 1);
    text += reader.Empty() ? "\"monitor\":" : ",\"monitor\":";
    text += JsonString(monitor);
    if (!reader.HasChannel()) {
        text += ",\"channel\":";
        text += JsonString(channel);
    }
    text += ",\"received\":";
    text += JsonString(received);
    text += '}';
    return true;
}

FleetChannel& FleetPicture::ChannelOf(const std::string& monitor, const std::string& channel)
{
    const std::string label = monitor + "/" + channel;
    auto it = m_channels.find(label);
    if (it == m_channels.end()) {
        it = m_channels.emplace(label, FleetChannel()).first;
        FleetChannel& c = it->second;
        c.monitor = monitor;
        c.channel = channel;
        c.label = label;
        auto on = m_online.find(monitor);
        if (on != m_online.end()) {
            c.monitorOnline = on->second.first;
            c.offlineSinceWallMs = on->second.second;
        }
    }
    return it->second;
}

void FleetPicture::Rebuild(FleetChannel& c)
{
    c.model = MonitorModel();
    for (const auto& kv : c.lists) {
        const FleetList& list = kv.second;
        MonitorEvent e;
        e.playlistId = kv.first;
        e.playlistName = list.name;
        if (list.empty) {
            // A list without entries still shows, as the monitor shows it.
            e.kind = MonitorKind::PlaylistRefresh;
            c.model.Apply(e);
            continue;
        }
        e.kind = MonitorKind::EntryAdded;
        for (const EntrySnapshot& s : list.rows) {
            e.snap = s;
            c.model.Apply(e);
        }
    }
}

void FleetPicture::CountDropped(unsigned long messages)
{
    m_invalid += messages;
}

bool FleetPicture::Admit(const std::string& monitor)
{
    if (m_monitors.count(monitor))
        return true;
    if (m_monitors.size() >= FleetLimits::kMaxMonitors) {
        if (m_refusedMonitors.size() < kMaxRefusedNames)
            m_refusedMonitors.insert(monitor);
        else if (!m_refusedMonitors.count(monitor))
            ++m_moreRefusedMonitors;
        return false;
    }
    m_monitors.emplace(monitor, 0);
    return true;
}

bool FleetPicture::AdmitChannel(const std::string& monitor, const std::string& channel)
{
    if (m_channels.count(monitor + "/" + channel))
        return true;
    size_t& n = m_channelCount[monitor];
    if (n >= FleetLimits::kMaxChannelsPerMonitor) {
        ++m_refusedChannels;
        return false;
    }
    ++n;
    return true;
}

bool FleetPicture::Apply(const std::string& topic, const std::string& payload, long long wallMs)
{
    MqttTopicParts parts;
    if (!ParseMqttTopic(topic, parts) || payload.size() > FleetLimits::kMaxPayload) {
        ++m_invalid;
        return false;
    }
    if (parts.kind == "events")
        return true;   // notices change no retained picture
    // A message that is not the shape is dropped at once, before it names anyone. A
    // list is read here, once: Refresh builds the models from what was read.
    FleetList& read = m_read;
    if (parts.kind == "playlist" &&
        (parts.list < 1 || parts.list > FleetLimits::kMaxListId || (!payload.empty() && !ReadFleetList(payload, read)))) {
        ++m_invalid;
        return false;
    }
    const MonitorJsonObject o = parts.kind == "playlist" || payload.empty()
                                    ? MonitorJsonObject()
                                    : MonitorJsonObject::parse(payload, nullptr, false);
    if (parts.kind == "status") {
        // Only a boolean "online" says whether a monitor is there: {} says nothing.
        auto on = o.is_object() ? o.find("online") : o.end();
        if (!o.is_object() || on == o.end() || !on->is_boolean()) {
            if (!payload.empty())
                ++m_invalid;
            return false;
        }
    }
    if (parts.kind == "link" && (!o.is_object() || Text(o, "state").empty())) {
        ++m_invalid;
        return false;
    }
    // A client flooding the broker with made-up names does not grow the picture without
    // end, and cannot keep a real monitor out beyond the fleet's limit.
    if (!Admit(parts.monitor))
        return false;
    if (parts.kind == "playlist") {
        if (!AdmitChannel(parts.monitor, parts.channel))
            return false;
        // Kept as read (Refresh builds the model of it); an empty message is a list that closed.
        FleetChannel& c = ChannelOf(parts.monitor, parts.channel);
        size_t& bytes = m_monitors[parts.monitor];
        auto it = c.lists.find(parts.list);
        const size_t old = it == c.lists.end() ? 0 : it->second.bytes;
        if (payload.empty()) {
            if (it != c.lists.end())
                c.lists.erase(it);
        } else {
            if (bytes - old + payload.size() > FleetLimits::kMonitorBytes) {
                ++m_overBudget;
                return false;
            }
            if (m_bytes - old + payload.size() > FleetLimits::kFleetBytes) {
                ++m_overFleetBudget;
                return false;
            }
            std::swap(c.lists[parts.list], read);   // the list it replaces lends its room to the next
        }
        bytes = bytes - old + payload.size();
        m_bytes = m_bytes - old + payload.size();
        c.stale = true;
        return true;
    }
    if (parts.kind == "status") {
        const bool online = o.find("online")->get<bool>();
        auto& state = m_online[parts.monitor];
        if (state.first != online || state.second == 0)
            state = {online, wallMs};
        if (online) {
            auto chans = o.find("channels");
            if (chans != o.end() && chans->is_array())
                for (const MonitorJsonObject& ch : *chans)
                    if (ch.is_string()) {
                        const std::string name = MqttTopicSafe(ch.get<std::string>());
                        if (AdmitChannel(parts.monitor, name))
                            ChannelOf(parts.monitor, name);
                    }
        }
        for (auto& kv : m_channels)
            if (kv.second.monitor == parts.monitor) {
                kv.second.monitorOnline = state.first;
                kv.second.offlineSinceWallMs = state.second;
            }
        return true;
    }
    if (!AdmitChannel(parts.monitor, parts.channel))
        return false;
    FleetChannel& c = ChannelOf(parts.monitor, parts.channel);
    // Only a link is left (its shape checked above).
    c.link = Text(o, "state");
    const long long since = WallOf(Text(o, "since"));
    c.linkSinceWallMs = since ? since : wallMs;
    // "2002-11-14 18:00:00.05"; a clock that is not that is left out.
    const std::string clock = Text(o, "clock");
    if (clock.size() == 22 && clock[10] == ' ') {
        AutomationClock read;
        read.date = DateOf(clock.substr(0, 10));
        read.time = TimeCodeOf(clock.substr(11));
        read.known = read.date.m_nYear > 0;
        if (read.known) {
            c.clock = read;
            c.clockWallMs = wallMs;
        }
    }
    return true;
}

std::vector<std::string> FleetPicture::Refusals() const
{
    std::vector<std::string> out;
    auto plural = [](unsigned long n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const unsigned long monitors = m_refusedMonitors.size() + m_moreRefusedMonitors;
    if (monitors)
        out.push_back(plural(monitors, "monitor", "monitors") + " not shown: over the fleet's limit of " +
                      std::to_string(FleetLimits::kMaxMonitors));
    if (m_refusedChannels)
        out.push_back(plural(m_refusedChannels, "channel message", "channel messages") + " refused: over a monitor's " +
                      std::to_string(FleetLimits::kMaxChannelsPerMonitor) + " channels");
    if (m_overBudget)
        out.push_back(plural(m_overBudget, "list", "lists") + " not shown: over their monitor's " +
                      std::to_string(FleetLimits::kMonitorBytes >> 20) + " MiB");
    if (m_overFleetBudget)
        out.push_back(plural(m_overFleetBudget, "list", "lists") + " not shown: over the fleet's " +
                      std::to_string(FleetLimits::kFleetBytes >> 20) + " MiB");
    if (m_invalid)
        out.push_back(plural(m_invalid, "message", "messages") + " dropped: not the monitors' shapes");
    return out;
}

void FleetPicture::Refresh()
{
    for (auto& kv : m_channels)
        if (kv.second.stale) {
            Rebuild(kv.second);
            kv.second.stale = false;
        }
}

std::vector<const FleetChannel*> FleetPicture::Ordered() const
{
    std::vector<const FleetChannel*> out;
    for (const auto& kv : m_channels)
        out.push_back(&kv.second);
    auto rank = [](const FleetChannel* c) { return !c->monitorOnline ? 0 : c->link != "up" ? 1 : 2; };
    std::stable_sort(out.begin(), out.end(), [&](const FleetChannel* a, const FleetChannel* b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a->label < b->label;
    });
    return out;
}

size_t FleetPicture::OnlineMonitors() const
{
    size_t n = 0;
    for (const auto& kv : m_online)
        n += kv.second.first ? 1 : 0;
    return n;
}

std::string FleetProblem(const FleetChannel& c, long offsetMinutes)
{
    if (!c.monitorOnline)
        return "monitor offline since " + FormatWallTimeOfDay(c.offlineSinceWallMs, offsetMinutes);
    if (c.link != "up")
        return "link " + c.link + " since " + FormatWallTimeOfDay(c.linkSinceWallMs, offsetMinutes);
    return std::string();
}

void FleetToPicture::Sync(FleetPicture& fleet, MonitorPicture& picture)
{
    fleet.Refresh();
    const long offset = picture.LocalOffset();
    for (const FleetChannel* f : fleet.Ordered()) {
        size_t ch = picture.Find(f->label);
        if (ch == picture.Size()) {
            PictureChannel c;
            c.label = f->label;
            c.source = f->monitor;
            c.fleet = true;
            ch = picture.Add(std::move(c));
        }
        PictureChannel& c = picture.At(ch);
        bool changed = false;
        unsigned long& generation = m_generation[f->label];
        if (generation != f->model.Generation()) {
            generation = f->model.Generation();
            c.model.ReplaceLists(f->model);
            changed = true;
        }
        long long& clockAt = m_clockAt[f->label];
        if (f->clockWallMs && f->clockWallMs != clockAt) {
            clockAt = f->clockWallMs;
            // A clock that moved is no change of the channel (as a component channel's
            // reading is not): the outputs show the clocks at their own pace.
            picture.ObserveClock(ch, picture.Elapsed(), f->clockWallMs, f->clock);
        }
        const LinkState published = LinkStateFromName(f->link);
        const std::string problem = FleetProblem(*f, offset);
        if (c.open != f->monitorOnline || c.offlineSinceWallMs != f->offlineSinceWallMs || c.published != published ||
            c.publishedSinceWallMs != f->linkSinceWallMs || c.problem != problem) {
            c.open = f->monitorOnline;
            c.offlineSinceWallMs = f->offlineSinceWallMs;
            c.published = published;
            c.publishedSinceWallMs = f->linkSinceWallMs;
            c.problem = problem;
            changed = true;
        }
        if (changed)
            picture.Touch(ch);
    }
}
