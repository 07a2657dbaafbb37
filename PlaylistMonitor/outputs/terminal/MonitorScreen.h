// MonitorScreen.h : the live view as lines of text, laid out for a screen of a given
// size: compact columns at 80, more on a wider screen, and the header always kept on
// screen (when the rows do not fit, those around each list's current event are shown).
#pragma once

#include "MonitorModel.h"

#include <string>
#include <vector>

struct MonitorHeader {
    std::string source;          // "Louth at 127.0.0.1:5250" or "Tarvo, import folder ..."
    double elapsed = 0;
    double duration = 0;         // 0: until Ctrl-C
    bool louth = true;           // the link state is watched (Tarvo's clock is the computer's)
    long shiftMinutes = 0;       // shown times = reported times + this (Tarvo's local view)
    std::string zone;            // the zone the times are shown in, "" for none named
    std::vector<std::string> notes;   // lines under the header (refused schedule lines ...)
    long long wallMs = 0;        // now, UTC
    long localOffsetMinutes = 0; // the computer's local time ahead of UTC, for wall times
    std::string label;           // the channel's label, when several share the screen
    bool linkKnown = false;      // link, linkSinceWallMs and linkWhy are set
    LinkState link = LinkState::Up;
    long long linkSinceWallMs = 0;
    std::string linkWhy;         // what the monitor knows of the cause ("connection refused")
};

// The view for a screen of cols x rows; rows 0 lays out every row (a log or a pipe).
// No line is longer than cols - 1 characters, so none wraps.
std::vector<std::string> RenderScreen(const MonitorModel& model, const MonitorHeader& header, int cols, int rows);
// Several channels on one screen: the title, then a line per channel with its automation
// clock and link state (kept whatever the size), then each channel's lists, those
// of channels whose link is not up first; every list gets its name and its on-air line
// (which names the next event), and the rows left are shared out round the lists.
struct MonitorScreenChannel {
    const MonitorModel* model = nullptr;
    const MonitorHeader* header = nullptr;
};
std::vector<std::string> RenderChannels(const std::vector<MonitorScreenChannel>& channels, int cols, int rows);
// The link line of a channel's header by its named state ("stalled 3 s: ...",
// "unreachable since 10:15:02: connection refused", "bad replies since ..."); "" while up
// and never down.
std::string LinkLine(const MonitorModel& model, const MonitorHeader& header);
// The view as one text for a pipe or a file, each line ending in '\n'.
std::string RenderTable(const MonitorModel& model, const MonitorHeader& header);
// The summary printed at the end.
std::string RenderSummary(const MonitorModel& model, double elapsed);

// The text cut or padded to exactly width characters; a cut ends in an ellipsis.
std::string FitText(const std::string& utf8, size_t width);
// Frames as "MM:SS" or "H:MM:SS" (negative: "-MM:SS").
std::string FormatSpan(long long frames);
// The link state line of the header: "" while the clock moves and never stopped.
// Wall times in it are shown offsetMinutes ahead of UTC (the computer's local time).
std::string LinkStateText(const LinkWatch& link, double t, long offsetMinutes);
