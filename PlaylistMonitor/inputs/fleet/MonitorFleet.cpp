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

__TR_TimeCode TimeCodeOf(const std::string& text)
{
    int h = 0, m = 0, s = 0, f = 0;
    __TR_TimeCode t = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%2d:%2d:%2d.%2d", &h, &m, &s, &f) == 4 && h >= 0 && m >= 0 && s >= 0 && f >= 0)
        t = {h, m, s, f};
    return t;
}

__TR_Date DateOf(const std::string& text)
{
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

} // namespace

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
        const MonitorJsonObject list = MonitorJsonObject::parse(kv.second, nullptr, false);
        if (!list.is_object())
            continue;
        const std::string name = Text(list, "name");
        auto entries = list.find("entries");
        if (entries == list.end() || !entries->is_array() || entries->empty()) {
            // A list without entries still shows, as the monitor shows it.
            MonitorEvent e;
            e.kind = MonitorKind::PlaylistRefresh;
            e.playlistId = kv.first;
            e.playlistName = name;
            c.model.Apply(e);
            continue;
        }
        for (const MonitorJsonObject& entry : *entries) {
            if (!entry.is_object())
                continue;
            MonitorEvent e;
            e.kind = MonitorKind::EntryAdded;
            e.playlistId = kv.first;
            e.playlistName = name;
            e.snap.id = Text(entry, "id");
            e.snap.title = Text(entry, "title");
            auto seg = entry.find("segment");
            e.snap.segment = seg != entry.end() && seg->is_number_integer() ? seg->get<long>() : -1;
            e.snap.status = StatusCode(Text(entry, "status"));
            e.snap.type = Text(entry, "type") == "Secondary" ? SecondaryEvent : PrimaryEvent;
            e.snap.onAir = TimeCodeOf(Text(entry, "onAir"));
            e.snap.duration = TimeCodeOf(Text(entry, "duration"));
            e.snap.date = DateOf(Text(entry, "date"));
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

namespace {

// A list as a monitor publishes it: an object whose entries, if any, are an array of at
// most what the component reports.
bool ListShape(const std::string& payload)
{
    if (payload.empty() || payload.front() != '{')
        return false;
    const MonitorJsonObject o = MonitorJsonObject::parse(payload, nullptr, false);
    if (!o.is_object())
        return false;
    auto entries = o.find("entries");
    return entries == o.end() || (entries->is_array() && entries->size() <= FleetLimits::kMaxEntries);
}

} // namespace

bool FleetPicture::Apply(const std::string& topic, const std::string& payload, long long wallMs)
{
    MqttTopicParts parts;
    if (!ParseMqttTopic(topic, parts) || payload.size() > FleetLimits::kMaxPayload) {
        ++m_invalid;
        return false;
    }
    if (parts.kind == "events")
        return true;   // notices change no retained picture
    // A message that is not the shape is dropped at once, before it names anyone.
    if (parts.kind == "playlist" &&
        (parts.list < 1 || parts.list > FleetLimits::kMaxListId || (!payload.empty() && !ListShape(payload)))) {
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
        // Stored as it came (Refresh reads it); an empty message is a list that closed.
        FleetChannel& c = ChannelOf(parts.monitor, parts.channel);
        size_t& bytes = m_monitors[parts.monitor];
        auto it = c.lists.find(parts.list);
        const size_t old = it == c.lists.end() ? 0 : it->second.size();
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
            c.lists[parts.list] = payload;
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
            picture.ObserveClock(ch, picture.Elapsed(), f->clockWallMs, f->clock);
            changed = true;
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
