// TerminalOutput.h : the live view on a terminal (redrawn in place for every change and
// each second for the clocks), or plain blocks for a pipe or a file (at most one a
// second, only when something changed); the summaries at the end.
#pragma once
#include "MonitorOutput.h"
#include "MonitorScreen.h"
#include "MonitorSettings.h"

#include <string>
#include <vector>

class TerminalOutput final : public MonitorOutput {
public:
    explicit TerminalOutput(const MonitorOptions& options);
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;
    void Stopping(const MonitorPicture& picture) override;

private:
    void Draw(const MonitorPicture& picture);
    std::string PlainText(const MonitorPicture& picture);
    double m_duration;
    bool m_live;
    bool m_drawn = false;
    unsigned long m_lastDraw = 0;
    unsigned long m_version = 0;
};

// The header of a channel's view as the picture has it now.
MonitorHeader HeaderOf(const MonitorPicture& picture, size_t ch, double duration);
