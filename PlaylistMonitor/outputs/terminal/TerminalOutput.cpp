// TerminalOutput.cpp : the terminal view as an output of the loop.
#include "TerminalOutput.h"

#include "MonitorConsole.h"
#include "MonitorHost.h"

#include <cstdio>

TerminalOutput::TerminalOutput(const MonitorOptions& options) : m_duration(options.duration)
{
    HostSetScreenSizeFile(options.sizeFile.empty() ? std::string() : HostComponentPath(options.sizeFile));
    m_live = HostScreenKind() != ScreenKind::Plain;
}

MonitorHeader HeaderOf(const MonitorPicture& picture, size_t ch, double duration)
{
    const PictureChannel& c = picture.At(ch);
    MonitorHeader h;
    if (c.fleet)
        h.source = c.label + " - monitor " + c.source;
    else
        h.source = (c.cls == "Tarvo" ? "Tarvo, import folder " : "Louth at ") + c.source;
    if (picture.Labelled() && !c.fleet)
        h.source = c.label + " - " + h.source;
    h.elapsed = picture.Elapsed();
    h.duration = duration;
    // The fleet's links are as their monitors published them, not watched here.
    h.louth = c.louth && !c.fleet;
    h.shiftMinutes = c.shiftMinutes;
    h.zone = c.zone;
    h.wallMs = WallNowMs();
    h.localOffsetMinutes = picture.LocalOffset();
    h.label = c.label;
    h.linkKnown = c.louth || c.fleet;
    h.link = c.link.State();
    h.linkSinceWallMs = c.link.SinceWallMs();
    h.linkWhy = c.LinkWhy();
    if (h.linkKnown && h.link != LinkState::Up && c.model.Link().Started() && c.model.Clock().known)
        h.asOf = FormatWallTimeOfDay(c.model.Link().LastMoveWallMs(), picture.LocalOffset());
    if ((c.fleet || !c.open) && !c.problem.empty())
        h.notes.push_back(c.fleet ? c.problem : "not connected: " + c.problem);
    // The lines of the inputs and outputs: under the first channel shown, or under each.
    const std::vector<size_t> order = picture.TroubleFirst();
    for (const PictureStatus& s : picture.Status())
        if (s.everyChannel || (!order.empty() && order.front() == ch))
            h.notes.push_back(s.text);
    for (const std::string& n : c.notes)
        h.notes.push_back(n);
    return h;
}

void TerminalOutput::Notice(const MonitorPicture& picture, const PictureNotice& n)
{
    if (n.kind != PictureNotice::Summary)
        return;
    const PictureChannel& c = picture.At(n.channel);
    HostWrite(RenderSummary(c.model, picture.Elapsed(), picture.Labelled() ? c.label : std::string()));
}

std::string TerminalOutput::PlainText(const MonitorPicture& picture)
{
    std::string text;
    if (picture.Size() == 0)
        for (const PictureStatus& s : picture.Status())
            text += s.text + "\n";
    for (size_t ch : picture.TroubleFirst())
        text += RenderTable(picture.At(ch).model, HeaderOf(picture, ch, m_duration)) + (picture.Size() > 1 ? "\n" : "");
    return text;
}

void TerminalOutput::Draw(const MonitorPicture& picture)
{
    if (!m_live) {
        HostWrite(PlainText(picture) + "----\n");
        return;
    }
    int cols = 80, rows = 24;
    HostScreenSize(cols, rows);
    if (picture.Size() == 0) {
        std::vector<std::string> lines;
        for (const PictureStatus& s : picture.Status())
            lines.push_back(s.text);
        HostDrawScreen(lines);
        return;
    }
    if (picture.Size() == 1) {
        HostDrawScreen(RenderScreen(picture.At(0).model, HeaderOf(picture, 0, m_duration), cols, rows));
        return;
    }
    // Several channels share the screen's rows.
    std::vector<MonitorHeader> headers;
    headers.reserve(picture.Size());
    std::vector<MonitorScreenChannel> shown;
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        headers.push_back(HeaderOf(picture, ch, m_duration));
    for (size_t ch : picture.TroubleFirst())
        shown.push_back(MonitorScreenChannel{&picture.At(ch).model, &headers[ch]});
    HostDrawScreen(RenderChannels(shown, cols, rows));
}

void TerminalOutput::Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>&)
{
    // A live screen is redrawn for every change and each second for the clocks (a busy
    // one at most ten times a second); a log gets a block at most once a second, only
    // when something changed.
    const bool dirty = picture.Version() != m_version;
    const bool due = !m_drawn || ticks - m_lastDraw >= 1000;
    const bool soon = m_drawn && ticks - m_lastDraw < 100;
    if (!(m_live ? ((dirty && !soon) || due) : (dirty && due)))
        return;
    Draw(picture);
    m_version = picture.Version();
    m_lastDraw = ticks;
    m_drawn = true;
}

void TerminalOutput::Stopping(const MonitorPicture& picture)
{
    // A log gets the last picture before the playlists close.
    if (!m_live && picture.Version() != m_version)
        HostWrite(PlainText(picture) + "----\n");
}
