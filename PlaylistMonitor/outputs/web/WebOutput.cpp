// WebOutput.cpp : the web rundown as an output of the loop.
#include "WebOutput.h"

#include "MonitorHost.h"

#include <algorithm>
#include <cstdio>

MonitorJsonObject PictureState(const MonitorPicture& picture)
{
    std::vector<MonitorChannelView> views;
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        views.push_back(picture.View(ch));
    MonitorJsonObject state = StateObject(views, picture.Elapsed(), WallNowMs());
    // The broker's line, with what the fleet refused named after it.
    std::string text;
    bool broker = false, connected = false;
    std::vector<std::string> refused;
    for (const PictureStatus& s : picture.Status()) {
        if (s.key == "mqtt") {
            broker = true;
            text = s.text;
            connected = s.ok;
        } else if (s.key == "refused") {
            refused.push_back(s.text);
        }
    }
    if (broker) {
        for (const std::string& r : refused)
            text += "; " + r;
        state["mqtt"] = {{"text", text}, {"connected", connected}};
        if (!refused.empty())
            state["mqtt"]["refused"] = refused;
    }
    return state;
}

namespace {

// The fields of now that differ from was, only those now holds.
MonitorJsonObject ChangedOf(const MonitorJsonObject& was, const MonitorJsonObject& now, const char* key)
{
    MonitorJsonObject out = MonitorJsonObject::object();
    out[key] = now[key];
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (it.key() == key)
            continue;
        const auto old = was.find(it.key());
        if (old == was.end() || *old != it.value())
            out[it.key()] = it.value();
    }
    return out;
}

} // namespace

MonitorJsonObject StateStream::Whole(const MonitorPicture& picture)
{
    m_have = true;
    m_labels.clear();
    m_channels.assign(picture.Size(), KeptChannel());
    const MonitorJsonObject state = PictureState(picture);
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        m_labels.push_back(c.label);
        const MonitorJsonObject& sent = state["channels"][ch];
        KeptChannel& kept = m_channels[ch];
        kept.revision = c.revision;
        for (auto it = sent.begin(); it != sent.end(); ++it)
            if (it.key() != "lists")
                kept.fields[it.key()] = it.value();
        size_t i = 0;
        for (const auto& kv : c.model.Playlists())
            kept.lists[kv.first] = KeptList{c.model.Generation(), kv.second.changed, sent["lists"][i++]};
    }
    MonitorJsonObject whole = MonitorJsonObject::object();
    whole["whole"] = true;
    for (auto it = state.begin(); it != state.end(); ++it)
        whole[it.key()] = it.value();
    return whole;
}

MonitorJsonObject StateStream::Next(const MonitorPicture& picture, bool clocks)
{
    bool same = m_have && m_labels.size() == picture.Size();
    for (size_t ch = 0; same && ch < picture.Size(); ++ch)
        same = m_labels[ch] == picture.At(ch).label;
    if (!same)
        return Whole(picture);
    const double t = picture.Elapsed();
    MonitorJsonObject channels = MonitorJsonObject::array();
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        KeptChannel& kept = m_channels[ch];
        const MonitorJsonObject fields = ChannelObject(picture.View(ch), t, false);
        MonitorJsonObject d = ChangedFields(kept.fields, fields, "label");
        bool changed = d.size() > 1;
        kept.fields = fields;
        if (!clocks && kept.revision == c.revision) {
            if (changed)
                channels.push_back(std::move(d));
            continue;
        }
        kept.revision = c.revision;
        MonitorJsonObject lists = MonitorJsonObject::array();
        for (const auto& kv : c.model.Playlists()) {
            const MonitorPlaylist& p = kv.second;
            auto at = kept.lists.find(kv.first);
            MonitorJsonObject dl;
            if (at == kept.lists.end() || at->second.generation != c.model.Generation() ||
                at->second.changed != p.changed) {
                // The list itself changed: built again, its fields that differ sent.
                MonitorJsonObject now = ListObject(p, c.model.Clock());
                dl = ChangedFields(at == kept.lists.end() ? MonitorJsonObject() : at->second.object, now, "playlist");
                kept.lists[kv.first] = KeptList{c.model.Generation(), p.changed, std::move(now)};
            } else {
                // Only the clock moved: what is on air, the next, the times left.
                const MonitorJsonObject times = ListTimesObject(p, c.model.Clock());
                dl = ChangedOf(at->second.object, times, "playlist");
                for (auto it = times.begin(); it != times.end(); ++it)
                    at->second.object[it.key()] = it.value();
            }
            if (dl.size() > 1)
                lists.push_back(std::move(dl));
        }
        MonitorJsonObject removed = MonitorJsonObject::array();
        for (auto it = kept.lists.begin(); it != kept.lists.end();) {
            if (c.model.Playlists().count(it->first)) {
                ++it;
                continue;
            }
            removed.push_back(it->first);
            it = kept.lists.erase(it);
        }
        if (!lists.empty()) {
            d["lists"] = std::move(lists);
            changed = true;
        }
        if (!removed.empty()) {
            d["removedLists"] = std::move(removed);
            changed = true;
        }
        if (changed)
            channels.push_back(std::move(d));
    }
    if (channels.empty())
        return MonitorJsonObject();
    MonitorJsonObject patch = MonitorJsonObject::object();
    patch["t"] = t;
    patch["wall"] = FormatWallIso(WallNowMs());
    patch["channels"] = std::move(channels);
    return patch;
}

std::unique_ptr<WebOutput> WebOutput::Start(const MonitorOptions& options, HANDLE wake, std::string& error,
                                            decltype(MonitorHttpOptions::more) more)
{
    MonitorHttpOptions ho;
    if (!ParseHttpAddress(options.http, ho, error))
        return nullptr;
    ho.hostNames = options.httpHosts;
    // A fleet's picture whole is megabytes (hundreds of channels, each list as its monitor
    // published it) and its patches carry every list that changed: a client that reads
    // is not closed for holding one of them. The messages are shared by every client, so
    // this bounds what all of them hold together about as much as one.
    if (!options.fleet.empty())
        ho.maxQueuedBytes = std::max<size_t>(ho.maxQueuedBytes, kFleetStreamBytes);
    // The picture is built on the loop's thread when the page asks for it.
    ho.wantState = [wake] { SetEvent(wake); };
    ho.more = std::move(more);
    std::unique_ptr<MonitorHttpServer> http = MonitorHttpServer::Start(ho, error);
    if (!http)
        return nullptr;
    const bool v6 = ho.address.find(':') != std::string::npos;
    std::fprintf(stderr, "PlaylistMonitor: web rundown at http://%s%s%s:%u/\n", v6 ? "[" : "", ho.address.c_str(),
                 v6 ? "]" : "", static_cast<unsigned>(http->Port()));
    std::fflush(stderr);
    return std::unique_ptr<WebOutput>(new WebOutput(std::move(http)));
}

void WebOutput::Notice(const MonitorPicture&, const PictureNotice& n)
{
    if (n.kind == PictureNotice::Report || n.kind == PictureNotice::Summary || !m_http->Subscribed())
        return;
    m_http->Publish(NoticeText(n));
}

void WebOutput::Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>&)
{
    // Built only for someone: whole when asked for, and while clients follow the stream,
    // its changes at once (at most ten times a second) and each second for the clocks.
    // A busy picture (hundreds of channels in a fleet) is patched at most ten times a
    // second: each pass looks at every channel. The notices themselves go at once.
    const bool whole = m_http->TakeStateWanted();
    const bool changed = picture.Version() != m_version;
    const bool soon = ticks - m_lastState < 100;
    if (!whole && !(m_http->Subscribed() && ((changed && !soon) || ticks - m_lastState >= 1000)))
        return;
    m_version = picture.Version();
    m_lastState = ticks;
    // A change is sent at once; the times of every list move with the clocks, so they
    // go once a second (or with the picture whole), not with every change of any channel.
    const bool clocks = whole || ticks - m_lastClocks >= 1000;
    if (clocks)
        m_lastClocks = ticks;
    const MonitorJsonObject patch = m_stream.Next(picture, clocks);
    if (!patch.is_null())
        m_http->PublishPatch(JsonText(patch));
    if (whole)
        m_http->SetState(JsonText(PictureState(picture)));
}

int WebOutput::Close(const MonitorPicture&, std::vector<MonitorJsonObject>&)
{
    m_http->Stop();
    return 0;
}
