// EventsOutput.cpp : the JSON lines.
#include "EventsOutput.h"

#include "MonitorHost.h"
#include "MonitorScreen.h"

#include <cstdio>

// Writes each notice except a report to stdout as one JSON line. A summary also goes to stderr as
// readable text, which keeps stdout to JSON alone.
void EventsOutput::Notice(const MonitorPicture& picture, const PictureNotice& n)
{
    if (n.kind == PictureNotice::Report)
        return;
    HostWrite(NoticeText(n) + "\n");
    if (n.kind == PictureNotice::Summary) {
        const PictureChannel& c = picture.At(n.channel);
        std::fputs(RenderSummary(c.model, picture.Elapsed(), picture.Labelled() ? c.label : std::string()).c_str(),
                   stderr);
    }
}
