// MonitorLoop.cpp : the loop.
#include "MonitorLoop.h"

#include "MonitorHost.h"

#include <algorithm>

namespace {

// Drives the monitor in rounds around one shared picture: the inputs change it, HandOn passes its
// notices to every output, and Collect stores the current status in it. Reports the outputs make
// on a tick go back through the picture, so all outputs hear of them. On the way out the inputs
// stop before the markers and summaries are made, and the outputs close last so that they still
// get them.
void HandOn(MonitorLoopParts& parts)
{
    MonitorPicture& picture = *parts.picture;
    // Repeats until a take comes back empty, so notices raised while handing on go out as well.
    for (;;) {
        std::deque<PictureNotice> notices = picture.TakeNotices();
        if (notices.empty())
            return;
        for (const PictureNotice& n : notices)
            for (auto& out : parts.outputs)
                out->Notice(picture, n);
    }
}

void Collect(MonitorLoopParts& parts)
{
    std::vector<PictureStatus> status;
    for (auto& in : parts.inputs)
        in->Status(status);
    for (auto& out : parts.outputs)
        out->Status(status);
    parts.picture->SetStatus(std::move(status));
}

void Reports(MonitorLoopParts& parts, std::vector<MonitorJsonObject>& reports)
{
    for (MonitorJsonObject& r : reports)
        parts.picture->Report(std::move(r));
    reports.clear();
    HandOn(parts);
}

} // namespace

int RunMonitorLoop(MonitorLoopParts& parts)
{
    MonitorPicture& picture = *parts.picture;
    std::vector<MonitorJsonObject> reports;
    for (;;) {
        // Waiting at most 100 ms keeps the stop request and the duration checked when no input
        // wakes the loop.
        unsigned long wait = 100;
        for (auto& in : parts.inputs)
            wait = std::min(wait, in->WaitMs());
        WaitForSingleObject(parts.wake, wait);
        for (auto& in : parts.inputs)
            in->Take(picture);
        picture.UpdateLinks(WallNowMs());
        HandOn(parts);
        Collect(parts);
        if (HostStopRequested() || (parts.duration > 0 && picture.Elapsed() >= parts.duration))
            break;
        const unsigned long ticks = HostTicks();
        for (auto& out : parts.outputs)
            out->Tick(picture, ticks, reports);
        Reports(parts, reports);
    }
    for (auto& out : parts.outputs)
        out->Stopping(picture);
    // The closing notices come as the inputs disconnect; they are counted too.
    for (auto& in : parts.inputs)
        in->Stop(picture);
    HandOn(parts);
    // The markers and summaries are of the channels this monitor watched itself.
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        if (!picture.At(ch).fleet)
            picture.Marker(ch, "Disconnected");
    HandOn(parts);
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        if (!picture.At(ch).fleet)
            picture.Summary(ch);
    HandOn(parts);
    int rc = 0;
    for (auto& out : parts.outputs) {
        // The highest code wins: 0 and 3 give 3. Reports made by Close reach every output,
        // including those already closed.
        rc = std::max(rc, out->Close(picture, reports));
        Reports(parts, reports);
    }
    picture.Clear();
    for (auto& in : parts.inputs)
        in->Finish();
    return rc;
}
