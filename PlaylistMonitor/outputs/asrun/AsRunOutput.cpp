// AsRunOutput.cpp : the as-run log as an output of the loop.
#include "AsRunOutput.h"

#include "MonitorHost.h"

#include <cstdio>

std::unique_ptr<AsRunOutput> AsRunOutput::Open(const std::string& pattern, const std::string& date,
                                               const std::vector<std::string>& channels, std::string& error)
{
    std::unique_ptr<AsRunOutput> out(new AsRunOutput(pattern));
    for (const std::string& channel : channels)
        if (!out->m_log.Check(date, channel, error))
            return nullptr;
    if (channels.empty() && !out->m_log.Check(date, error))
        return nullptr;
    return out;
}

void AsRunOutput::Notice(const MonitorPicture& picture, const PictureNotice& n)
{
    if (n.kind != PictureNotice::Event && n.kind != PictureNotice::Link)
        return;
    const PictureChannel& c = picture.At(n.channel);
    if (m_resume.size() < picture.Size())
        m_resume.resize(picture.Size());
    if (n.kind == PictureNotice::Link) {
        // What was on air when the readings stopped ends there, and what is still on air
        // when they come back starts again.
        if (n.link.kind == LinkChange::Lost) {
            m_tracker.EndChannel(c.label, c.model.Clock(), "link lost");
            m_resume[n.channel].turns = 0;
        } else {
            m_resume[n.channel] = Resume{1, c.model.Clock()};
        }
        return;
    }
    if (n.relayed || n.event.kind == MonitorKind::SinkError)
        return;
    // The clock of the reading the change was seen in dates what went on and off air with it.
    auto it = c.model.Playlists().find(n.event.playlistId);
    if (it != c.model.Playlists().end())
        m_tracker.Update(c.label, it->second, n.event.clock.known ? n.event.clock : c.model.Clock());
}

bool AsRunOutput::Care(unsigned long ticks, bool last, std::vector<MonitorJsonObject>& reports)
{
    bool told = false;
    std::string why;
    if (m_log.Kept() > 0 && (last || ticks - m_tried >= 5000)) {
        m_tried = ticks;
        m_log.Retry(why);
    }
    // Each failure, and the file taking the rows again, goes to stderr and the log.
    for (const std::string& report : m_log.TakeReports()) {
        std::fprintf(stderr, "PlaylistMonitor: %s\n", report.c_str());
        std::fflush(stderr);
        MonitorJsonObject o = MonitorJsonObject::object();
        o["wall"] = FormatWallIso(WallNowMs());
        o["event"] = m_log.Failing().empty() ? "AsRunWritten" : "AsRunWriteFailed";
        o["text"] = report;
        reports.push_back(std::move(o));
        if (!m_log.Failing().empty())
            m_tried = ticks;
        told = true;
    }
    return told;
}

void AsRunOutput::Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports)
{
    for (size_t ch = 0; ch < m_resume.size() && ch < picture.Size(); ++ch) {
        Resume& r = m_resume[ch];
        if (r.turns == 0 || r.turns++ < 2)
            continue;
        r.turns = 0;
        const PictureChannel& c = picture.At(ch);
        for (const auto& list : c.model.Playlists())
            m_tracker.Update(c.label, list.second, r.at);
    }
    // A channel read from the broker comes as whole lists, not notices.
    m_revisions.resize(picture.Size());
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        if (!c.fleet || m_revisions[ch] == c.revision)
            continue;
        m_revisions[ch] = c.revision;
        for (const auto& list : c.model.Playlists())
            m_tracker.Update(c.label, list.second, c.model.Clock());
    }
    Care(ticks, false, reports);
}

void AsRunOutput::Status(std::vector<PictureStatus>& out) const
{
    if (m_log.Failing().empty())
        return;
    PictureStatus s;
    s.key = "asRun";
    s.text = "AS-RUN NOT WRITTEN: " + m_log.Failing() + "; " + std::to_string(m_log.Kept()) +
             " rows kept, tried again every 5 s";
    s.ok = false;
    s.everyChannel = true;
    out.push_back(std::move(s));
}

void AsRunOutput::Stopping(const MonitorPicture& picture)
{
    // What is still on air when the watch ends is logged as stopped then.
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        m_tracker.EndChannel(picture.At(ch).label, picture.At(ch).model.Clock(), "stopped");
}

int AsRunOutput::Close(const MonitorPicture&, std::vector<MonitorJsonObject>& reports)
{
    Care(HostTicks(), true, reports);
    if (m_log.Kept() == 0)
        return 0;
    std::fprintf(stderr, "PlaylistMonitor: %s as-run rows could not be written: %s\n",
                 std::to_string(m_log.Kept()).c_str(), m_log.Failing().c_str());
    std::fflush(stderr);
    return kExitAsRun;
}
