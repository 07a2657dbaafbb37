// ServiceLogOutput.h : the service's logs as an output of the loop: every line the --log
// takes also in the day's file, and the lines an administrator must hear of (link lost
// and back, the broker away and back, as-run rows not written) as system log entries.
#pragma once
#include "MonitorOutput.h"

class ServiceLogOutput final : public MonitorOutput {
public:
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    // The broker's link, as the picture's status line tells it.
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;

private:
    int m_broker = -1;   // -1: not seen yet; else connected (1) or not (0)
};
