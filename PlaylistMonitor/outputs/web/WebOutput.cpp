// WebOutput.cpp : the web rundown as an output of the loop.
#include "WebOutput.h"

#include "MonitorHost.h"

#include <algorithm>
#include <cstdio>

namespace {

// The broker's line, with what the fleet refused named after it; null without a broker.
MonitorJsonObject BrokerLine(const MonitorPicture& picture)
{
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
    if (!broker)
        return MonitorJsonObject();
    for (const std::string& r : refused)
        text += "; " + r;
    MonitorJsonObject line = {{"text", text}, {"connected", connected}};
    if (!refused.empty())
        line["refused"] = refused;
    return line;
}

// An object's text without its closing brace, so that more members can follow.
void AppendOpen(std::string& out, const MonitorJsonObject& o)
{
    const std::string text = JsonText(o);
    out.append(text, 0, text.size() - 1);
}

} // namespace

MonitorJsonObject PictureState(const MonitorPicture& picture)
{
    std::vector<MonitorChannelView> views;
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        views.push_back(picture.View(ch));
    MonitorJsonObject state = StateObject(views, picture.Elapsed(), WallNowMs());
    MonitorJsonObject broker = BrokerLine(picture);
    if (!broker.is_null())
        state["mqtt"] = std::move(broker);
    return state;
}

namespace {

// Member for member JsonText of PictureState at t (after "whole", when asked), with every
// list's entries written straight from its rows: the picture of hundreds of full lists is
// never held as a tree of JSON values.
std::string StateText(const MonitorPicture& picture, bool whole, double t)
{
    MonitorJsonObject head = MonitorJsonObject::object();
    if (whole)
        head["whole"] = true;
    head["t"] = t;
    head["wall"] = FormatWallIso(WallNowMs());
    std::string out;
    AppendOpen(out, head);
    out += ",\"channels\":[";
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        if (ch > 0)
            out += ',';
        AppendOpen(out, ChannelObject(picture.View(ch), t, false));
        out += ",\"lists\":[";
        bool first = true;
        for (const auto& kv : c.model.Playlists()) {
            if (!first)
                out += ',';
            first = false;
            AppendOpen(out, ListFieldsObject(kv.second, c.model.Clock()));
            out += ",\"entries\":";
            AppendEntriesText(out, kv.second);
            out += '}';
        }
        out += "]}";
    }
    out += ']';
    const MonitorJsonObject broker = BrokerLine(picture);
    if (!broker.is_null()) {
        out += ",\"mqtt\":";
        out += JsonText(broker);
    }
    out += '}';
    return out;
}

} // namespace

std::string PictureStateText(const MonitorPicture& picture, bool whole)
{
    return StateText(picture, whole, picture.Elapsed());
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

bool SameEntries(const std::vector<EntrySnapshot>& kept, const std::vector<MonitorRow>& rows)
{
    if (kept.size() != rows.size())
        return false;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!SameEntryObject(kept[i], rows[i].snap))
            return false;
    return true;
}

void KeepEntries(std::vector<EntrySnapshot>& kept, const std::vector<MonitorRow>& rows)
{
    kept.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        kept[i] = rows[i].snap;
}

} // namespace

void StateStream::Keep(const MonitorPicture& picture, double t)
{
    // What the picture whole sends, kept as each later pass compares it.
    m_have = true;
    m_labels.clear();
    m_channels.assign(picture.Size(), KeptChannel());
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        m_labels.push_back(c.label);
        KeptChannel& kept = m_channels[ch];
        kept.revision = c.revision;
        kept.fields = ChannelObject(picture.View(ch), t, false);
        for (const auto& kv : c.model.Playlists()) {
            KeptList& k = kept.lists[kv.first];
            k.generation = c.model.Generation();
            k.changed = kv.second.changed;
            k.object = ListFieldsObject(kv.second, c.model.Clock());
            KeepEntries(k.entries, kv.second.rows);
        }
    }
}

MonitorJsonObject StateStream::Whole(const MonitorPicture& picture)
{
    const MonitorJsonObject state = PictureState(picture);
    Keep(picture, state["t"].get<double>());
    MonitorJsonObject whole = MonitorJsonObject::object();
    whole["whole"] = true;
    for (auto it = state.begin(); it != state.end(); ++it)
        whole[it.key()] = it.value();
    return whole;
}

bool StateStream::Collect(const MonitorPicture& picture, bool clocks, Pending& out)
{
    bool same = m_have && m_labels.size() == picture.Size();
    for (size_t ch = 0; same && ch < picture.Size(); ++ch)
        same = m_labels[ch] == picture.At(ch).label;
    if (!same)
        return false;
    out.t = picture.Elapsed();
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        KeptChannel& kept = m_channels[ch];
        const MonitorJsonObject fields = ChannelObject(picture.View(ch), out.t, false);
        PendingChannel pc;
        pc.fields = ChangedFields(kept.fields, fields, "label");
        bool changed = pc.fields.size() > 1;
        kept.fields = fields;
        if (!clocks && kept.revision == c.revision) {
            if (changed)
                out.channels.push_back(std::move(pc));
            continue;
        }
        kept.revision = c.revision;
        for (const auto& kv : c.model.Playlists()) {
            const MonitorPlaylist& p = kv.second;
            auto at = kept.lists.find(kv.first);
            PendingList pl;
            if (at == kept.lists.end() || at->second.generation != c.model.Generation() ||
                at->second.changed != p.changed) {
                // The list itself changed: its fields that differ sent, and its entries
                // written only when one of them differs from what the clients have.
                const bool known = at != kept.lists.end();
                MonitorJsonObject now = ListFieldsObject(p, c.model.Clock());
                pl.fields = ChangedFields(known ? at->second.object : MonitorJsonObject(), now, "playlist");
                if (!known || !SameEntries(at->second.entries, p.rows))
                    pl.entries = &p;
                KeptList& k = known ? at->second : kept.lists[kv.first];
                k.generation = c.model.Generation();
                k.changed = p.changed;
                k.object = std::move(now);
                KeepEntries(k.entries, p.rows);
            } else {
                // Only the clock moved: what is on air, the next, the times left.
                const MonitorJsonObject times = ListTimesObject(p, c.model.Clock());
                pl.fields = ChangedOf(at->second.object, times, "playlist");
                for (auto it = times.begin(); it != times.end(); ++it)
                    at->second.object[it.key()] = it.value();
            }
            if (pl.fields.size() > 1 || pl.entries)
                pc.lists.push_back(std::move(pl));
        }
        for (auto it = kept.lists.begin(); it != kept.lists.end();) {
            if (c.model.Playlists().count(it->first)) {
                ++it;
                continue;
            }
            pc.removed.push_back(it->first);
            it = kept.lists.erase(it);
        }
        if (changed || !pc.lists.empty() || !pc.removed.empty())
            out.channels.push_back(std::move(pc));
    }
    return true;
}

MonitorJsonObject StateStream::Next(const MonitorPicture& picture, bool clocks)
{
    Pending pending;
    if (!Collect(picture, clocks, pending))
        return Whole(picture);
    if (pending.channels.empty())
        return MonitorJsonObject();
    MonitorJsonObject channels = MonitorJsonObject::array();
    for (PendingChannel& pc : pending.channels) {
        MonitorJsonObject d = std::move(pc.fields);
        if (!pc.lists.empty()) {
            MonitorJsonObject lists = MonitorJsonObject::array();
            for (PendingList& pl : pc.lists) {
                if (pl.entries)
                    pl.fields["entries"] = EntriesObject(*pl.entries);
                lists.push_back(std::move(pl.fields));
            }
            d["lists"] = std::move(lists);
        }
        if (!pc.removed.empty())
            d["removedLists"] = pc.removed;
        channels.push_back(std::move(d));
    }
    MonitorJsonObject patch = MonitorJsonObject::object();
    patch["t"] = pending.t;
    patch["wall"] = FormatWallIso(WallNowMs());
    patch["channels"] = std::move(channels);
    return patch;
}

std::string StateStream::NextText(const MonitorPicture& picture, bool clocks)
{
    Pending pending;
    if (!Collect(picture, clocks, pending)) {
        const double t = picture.Elapsed();
        std::string whole = StateText(picture, true, t);
        Keep(picture, t);
        return whole;
    }
    if (pending.channels.empty())
        return std::string();
    // Written as Next's object would be, member for member, but the entries straight from
    // the list's rows, never built as JSON values first (the page takes a list's entries
    // whole, so a list changed in one entry still sends all of them).
    MonitorJsonObject head = MonitorJsonObject::object();
    head["t"] = pending.t;
    head["wall"] = FormatWallIso(WallNowMs());
    std::string out;
    AppendOpen(out, head);
    out += ",\"channels\":[";
    for (size_t i = 0; i < pending.channels.size(); ++i) {
        const PendingChannel& pc = pending.channels[i];
        if (i > 0)
            out += ',';
        AppendOpen(out, pc.fields);
        if (!pc.lists.empty()) {
            out += ",\"lists\":[";
            for (size_t k = 0; k < pc.lists.size(); ++k) {
                const PendingList& pl = pc.lists[k];
                if (k > 0)
                    out += ',';
                AppendOpen(out, pl.fields);
                if (pl.entries) {
                    out += ",\"entries\":";
                    AppendEntriesText(out, *pl.entries);
                }
                out += '}';
            }
            out += ']';
        }
        if (!pc.removed.empty()) {
            out += ",\"removedLists\":[";
            for (size_t k = 0; k < pc.removed.size(); ++k)
                out += (k > 0 ? "," : "") + std::to_string(pc.removed[k]);
            out += ']';
        }
        out += '}';
    }
    out += "]}";
    return out;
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
    std::string patch = m_stream.NextText(picture, clocks);
    if (!patch.empty())
        m_http->PublishPatch(std::move(patch));
    if (whole)
        m_http->SetState(PictureStateText(picture));
}

int WebOutput::Close(const MonitorPicture&, std::vector<MonitorJsonObject>&)
{
    m_http->Stop();
    return 0;
}
