// EventsOutput.h : --events: one JSON line on stdout per notice, link change and marker,
// each channel's summary last (and its text on stderr).
#pragma once
#include "MonitorOutput.h"

class EventsOutput final : public MonitorOutput {
public:
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture&, unsigned long, std::vector<MonitorJsonObject>&) override {}
};
