// MonitorPicture.cpp : the picture's changes and the notices they hand on.
#include "MonitorPicture.h"

#include <algorithm>

// Gives a reason only for an unreachable link: what the probe said while the channel is open,
// otherwise that there is no connection.
std::string PictureChannel::LinkWhy() const
{
    if (link.State() == LinkState::Unreachable)
        return open ? reachWhy : std::string("not connected");
    return std::string();
}

size_t MonitorPicture::Find(const std::string& label) const
{
    // By name (a fleet looks its channels up for every notice); the first of a name.
    auto it = m_byLabel.find(label);
    // The index is trusted only if the channel there still carries the label; otherwise the
    // channels are searched in order. An unknown label gives the number of channels, which callers
    // must check for.
    if (it != m_byLabel.end() && it->second < m_channels.size() && m_channels[it->second]->label == label)
        return it->second;
    for (size_t i = 0; i < m_channels.size(); ++i)
        if (m_channels[i]->label == label)
            return i;
    return m_channels.size();
}

size_t MonitorPicture::Add(PictureChannel c)
{
    // Each channel is an object of its own on the heap, so references to it stay good when the
    // vector grows.
    m_channels.push_back(std::make_unique<PictureChannel>(std::move(c)));
    ++m_version;
    // emplace leaves an existing entry alone, so the first channel of a name stays the one Find
    // returns.
    m_byLabel.emplace(m_channels.back()->label, m_channels.size() - 1);
    return m_channels.size() - 1;
}

namespace {

// A lower rank is listed earlier. Unreachable and bad replies share one.
int TroubleRank(LinkState s)
{
    switch (s) {
    case LinkState::Offline: return 0;
    case LinkState::Unreachable: return 1;
    case LinkState::BadReplies: return 1;
    case LinkState::Stalled: return 2;
    case LinkState::Waiting: return 3;
    case LinkState::Up: return 4;
    }
    return 4;
}

} // namespace

std::vector<size_t> MonitorPicture::TroubleFirst() const
{
    std::vector<size_t> order(m_channels.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Stable, so channels of equal rank stay in the order they were added.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return TroubleRank(m_channels[a]->link.State()) < TroubleRank(m_channels[b]->link.State());
    });
    return order;
}

double MonitorPicture::Elapsed() const
{
    return static_cast<double>(GetTickCount() - m_start) / 1000.0;
}

// One timeline serves all channels, so "t" does not go back across the whole stream, not just
// within a channel. The clock goes in only for a Louth channel that is not a fleet one.
JsonStamp MonitorPicture::Stamp(size_t ch, double t, long long wallMs)
{
    const PictureChannel& c = At(ch);
    return m_timeline.Stamp(t, wallMs, c.louth && !c.fleet, c.model.Clock());
}

// Raises the picture's version and the channel's revision. What UpdateLink returns is not needed,
// as the version has gone up already.
void MonitorPicture::Changed(size_t ch)
{
    ++m_version;
    ++At(ch).revision;
    UpdateLink(At(ch), WallNowMs());
}

void MonitorPicture::Emit(size_t ch, PictureNotice n)
{
    n.channel = ch;
    // A channel name already in the object is left as it is.
    if (m_labelled && n.object.is_object() && !n.object.contains("channel"))
        n.object["channel"] = At(ch).label;
    m_notices.push_back(std::move(n));
}

void MonitorPicture::Apply(size_t ch, const MonitorEvent& e)
{
    PictureChannel& c = At(ch);
    // The model comes first: the outputs are given the notice together with a picture that must
    // already hold the change.
    c.model.Apply(e);
    PictureNotice n;
    n.kind = PictureNotice::Event;
    n.object = EventObject(e, Stamp(ch, e.t, e.wallMs));
    n.event = e;
    Emit(ch, std::move(n));
    Changed(ch);
}

void MonitorPicture::ObserveClock(size_t ch, double t, long long wallMs, const AutomationClock& clock)
{
    PictureChannel& c = At(ch);
    LinkChange change;
    const bool flipped = c.model.ObserveClock(t, wallMs, clock, change);
    // The link object is built after the model took the reading, so its stamp carries the new
    // clock. Other channels change state without a notice.
    if (flipped && c.louth && !c.fleet) {
        PictureNotice n;
        n.kind = PictureNotice::Link;
        n.object = LinkObject(change, Stamp(ch, t, wallMs));
        n.link = change;
        Emit(ch, std::move(n));
    }
    // Without a flip the state can still move, as from waiting to up on a first reading. That
    // raises the picture's version but not the channel's revision.
    if (flipped)
        Changed(ch);
    else if (UpdateLink(c, wallMs))
        ++m_version;
}

void MonitorPicture::Opened(size_t ch)
{
    PictureChannel& c = At(ch);
    c.open = true;
    c.problem.clear();
    PictureNotice n;
    n.kind = PictureNotice::Marker;
    n.object = MarkerObject(Stamp(ch, Elapsed(), WallNowMs()), "Connected", c.cls.c_str(), c.source);
    Emit(ch, std::move(n));
    Changed(ch);
}

// Hands on no notice. The reason must not be empty: UpdateLink takes an empty problem as not tried
// yet and would show the channel as waiting.
void MonitorPicture::Failed(size_t ch, const std::string& why)
{
    PictureChannel& c = At(ch);
    c.open = false;
    c.problem = why;
    Changed(ch);
}

void MonitorPicture::Reach(size_t ch, int reachable, const std::string& why)
{
    PictureChannel& c = At(ch);
    // Probes repeat, and an answer that says nothing new must not count as a change.
    if (c.reachable == reachable && c.reachWhy == why)
        return;
    c.reachable = reachable;
    c.reachWhy = why;
    Changed(ch);
}

void MonitorPicture::BadReplies(size_t ch, bool bad)
{
    PictureChannel& c = At(ch);
    if (c.badReplies == bad)
        return;
    c.badReplies = bad;
    Changed(ch);
}

void MonitorPicture::Notes(size_t ch, std::vector<std::string> notes)
{
    PictureChannel& c = At(ch);
    if (c.notes == notes)
        return;
    c.notes = std::move(notes);
    Changed(ch);
}

void MonitorPicture::Relay(size_t ch, MonitorJsonObject o)
{
    PictureNotice n;
    n.kind = PictureNotice::Event;
    n.channel = ch;
    n.relayed = true;
    n.object = std::move(o);
    // Handed on as the monitor wrote it: no "channel" of this picture's naming.
    m_notices.push_back(std::move(n));
}

// Keeps the text unparsed and the object null; NoticeObject parses it only for an output that
// needs the fields.
void MonitorPicture::Relay(size_t ch, std::string text)
{
    PictureNotice n;
    n.kind = PictureNotice::Event;
    n.channel = ch;
    n.relayed = true;
    n.object = nullptr;
    n.text = std::move(text);
    m_notices.push_back(std::move(n));
}

std::string NoticeText(const PictureNotice& n)
{
    return n.text.empty() ? JsonText(n.object) : n.text;
}

// Returns the notice's own object, or keep after parsing the text into it, so both must outlive
// the reference. Text that is not JSON gives a discarded value instead of an exception; callers
// must check for it.
const MonitorJsonObject& NoticeObject(const PictureNotice& n, MonitorJsonObject& keep)
{
    if (n.text.empty())
        return n.object;
    keep = MonitorJsonObject::parse(n.text, nullptr, false);
    return keep;
}

void MonitorPicture::Touch(size_t ch)
{
    Changed(ch);
}

// Only hands on a notice; neither the version nor the revision goes up.
void MonitorPicture::Marker(size_t ch, const char* name)
{
    PictureNotice n;
    n.kind = PictureNotice::Marker;
    n.object = MarkerObject(Stamp(ch, Elapsed(), WallNowMs()), name);
    Emit(ch, std::move(n));
}

void MonitorPicture::Summary(size_t ch)
{
    const PictureChannel& c = At(ch);
    PictureNotice n;
    n.kind = PictureNotice::Summary;
    n.object = SummaryObject(c.model, Stamp(ch, Elapsed(), WallNowMs()));
    if (m_labelled)
        n.object["channel"] = c.label;
    // Written last, so an extra key replaces one of the same name made above. This is also why the
    // notice is queued here and not through Emit.
    for (auto it = c.summaryExtra.begin(); it != c.summaryExtra.end(); ++it)
        n.object[it.key()] = it.value();
    n.channel = ch;
    m_notices.push_back(std::move(n));
}

// Belongs to no channel, so n.channel is left at its default and no label is added.
void MonitorPicture::Report(MonitorJsonObject o)
{
    PictureNotice n;
    n.kind = PictureNotice::Report;
    n.object = std::move(o);
    m_notices.push_back(std::move(n));
}

std::deque<PictureNotice> MonitorPicture::TakeNotices()
{
    std::deque<PictureNotice> out;
    // Empties the queue in one step; notices made while these are handled wait for the next call.
    out.swap(m_notices);
    return out;
}

bool MonitorPicture::SetStatus(std::vector<PictureStatus> status)
{
    // An unchanged status does not raise the version, so outputs are not told of a change for
    // nothing.
    if (status == m_status)
        return false;
    m_status = std::move(status);
    ++m_version;
    return true;
}

// For a fleet channel the state and its time come from what was published, with wallMs standing in
// where that time is 0. For others the state is inferred here. Either way Set keeps the old time
// while the state stays the same.
bool MonitorPicture::UpdateLink(PictureChannel& c, long long wallMs)
{
    if (c.fleet) {
        if (!c.open)
            return c.link.Set(LinkState::Offline, c.offlineSinceWallMs ? c.offlineSinceWallMs : wallMs);
        return c.link.Set(c.published, c.publishedSinceWallMs ? c.publishedSinceWallMs : wallMs);
    }
    return c.link.Set(InferLinkState(c.open, !c.problem.empty(), c.louth, c.model.Link(), c.reachable, c.badReplies),
                      wallMs);
}

bool MonitorPicture::UpdateLinks(long long wallMs)
{
    bool changed = false;
    // UpdateLink stands before the || on purpose: the other way round, the first change would keep
    // the remaining channels from being updated.
    for (auto& c : m_channels)
        changed = UpdateLink(*c, wallMs) || changed;
    if (changed)
        ++m_version;
    return changed;
}

// The channels themselves stay with their labels, states and counts; only the lists and their
// references go.
void MonitorPicture::Clear()
{
    for (auto& c : m_channels)
        c->model.Clear();
}

MonitorChannelView MonitorPicture::View(size_t ch) const
{
    const PictureChannel& c = At(ch);
    MonitorChannelView v;
    v.label = c.label;
    v.cls = c.cls;
    v.source = c.source;
    // A pointer into the picture, not a copy: the view must not outlive the channel, and it shows
    // later changes of the model.
    v.model = &c.model;
    v.connected = c.open;
    v.problem = c.problem;
    v.localOffsetMinutes = m_offset;
    v.link = c.link.State();
    v.linkSinceWallMs = c.link.SinceWallMs();
    v.linkWhy = c.LinkWhy();
    return v;
}
