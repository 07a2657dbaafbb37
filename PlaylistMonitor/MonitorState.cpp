// MonitorState.cpp : the picture of every channel as JSON.
#include "MonitorState.h"

#include <cstdio>

using Json = nlohmann::ordered_json;

std::string FormatFrames(long long frames)
{
    const bool negative = frames < 0;
    const long long f = negative ? -frames : frames;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%02lld", negative ? "-" : "", f / (3600 * 30),
                  f / (60 * 30) % 60, f / 30 % 60, f % 30);
    return buf;
}

namespace {

Json EntryObject(const EntrySnapshot& s)
{
    Json o = Json::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["segment"] = s.segment;
    o["status"] = StatusName(s.status);
    o["type"] = s.type == PrimaryEvent ? "Primary" : "Secondary";
    o["onAir"] = FormatTimeCode(s.onAir);
    o["duration"] = FormatTimeCode(s.duration);
    o["date"] = FormatDate(s.date);
    return o;
}

Json ListObject(const MonitorPlaylist& p)
{
    Json o = Json::object();
    o["playlist"] = p.id;
    o["name"] = p.name;
    o["closed"] = p.closed;
    Json entries = Json::array();
    Json onAir = nullptr, next = nullptr;
    for (size_t i = 0; i < p.rows.size(); ++i) {
        if (p.rows[i].snap.status == Running && onAir.is_null())
            onAir = i;
        entries.push_back(EntryObject(p.rows[i].snap));
    }
    o["onAir"] = onAir;
    o["next"] = next;
    o["remaining"] = nullptr;
    o["countdown"] = nullptr;
    o["entries"] = std::move(entries);
    return o;
}

} // namespace

std::string StateJson(const std::vector<MonitorChannelView>& channels)
{
    Json o = Json::object();
    Json list = Json::array();
    for (const MonitorChannelView& c : channels) {
        Json ch = Json::object();
        ch["label"] = c.label;
        ch["class"] = c.cls;
        ch["source"] = c.source;
        ch["link"] = c.connected ? "up" : "connecting";
        if (!c.connected)
            ch["problem"] = c.problem;
        ch["clock"] = c.clock.empty() ? Json(nullptr) : Json(c.clock);
        Json lists = Json::array();
        if (c.model)
            for (const auto& kv : c.model->Playlists())
                lists.push_back(ListObject(kv.second));
        ch["lists"] = std::move(lists);
        list.push_back(std::move(ch));
    }
    o["channels"] = std::move(list);
    return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}
