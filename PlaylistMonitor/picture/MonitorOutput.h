// MonitorOutput.h : what every output of the monitor is to the loop: the terminal view,
// the web rundown, the broker publisher, the as-run log, the event log and --events.
// Each is called on the loop's thread and must not wait on the network or a disk there
// for long (a file's append is the most one does).
#pragma once
#include "MonitorPicture.h"

#include <vector>

class MonitorOutput {
public:
    virtual ~MonitorOutput() = default;
    // A notice or a link change as it happens, a marker, another output's report, or a
    // channel's summary at the end; the picture already holds what it changed.
    virtual void Notice(const MonitorPicture& picture, const PictureNotice& notice) = 0;
    // Called at every turn of the loop (at least ten times a second); the output works at
    // its own pace. Lines it has to say about itself for a log go to reports.
    virtual void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) = 0;
    // Its line for the header and the page, if it has one now.
    virtual void Status(std::vector<PictureStatus>& out) const { (void)out; }
    // The watch ends: before the inputs close their channels.
    virtual void Stopping(const MonitorPicture& picture) { (void)picture; }
    // The watch has ended (the summaries were handed on): the exit code it asks for, 0 for none.
    virtual int Close(const MonitorPicture& picture, std::vector<MonitorJsonObject>& reports)
    {
        (void)picture;
        (void)reports;
        return 0;
    }
};
