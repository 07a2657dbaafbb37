// ServiceLogOutput.cpp : lines into MonitorLogs.
#include "ServiceLogOutput.h"

#include "EventLogOutput.h"
#include "MonitorLogs.h"

namespace {

void Write(const MonitorJsonObject& o)
{
    std::string line = EventLogLine(o);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    MonitorLogLine(line, o);
}

} // namespace

void ServiceLogOutput::Notice(const MonitorPicture& picture, const PictureNotice& n)
{
    MonitorJsonObject parsed;
    const MonitorJsonObject& o = NoticeObject(n, parsed);
    if (!o.is_object())
        return;
    // An entry names its channel even where the line leaves it out (a single channel).
    if (n.kind == PictureNotice::Link && !o.contains("channel") && n.channel < picture.Size()) {
        std::string line = EventLogLine(o);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        MonitorJsonObject named = o;
        named["channel"] = picture.At(n.channel).label;
        MonitorLogLine(line, named);
        return;
    }
    Write(o);
}

void ServiceLogOutput::Tick(const MonitorPicture& picture, unsigned long, std::vector<MonitorJsonObject>&)
{
    for (const PictureStatus& s : picture.Status()) {
        if (s.key != "mqtt")
            continue;
        const int now = s.ok ? 1 : 0;
        // Away once it was there, back once it was away: the first connect is no news.
        if (m_broker < 0) {
            if (now)
                m_broker = 1;
            continue;
        }
        if (now != m_broker) {
            MonitorJsonObject o = MonitorJsonObject::object();
            o["wall"] = FormatWallIso(WallNowMs());
            o["event"] = now ? "BrokerBack" : "BrokerAway";
            o["text"] = s.text;
            Write(o);
            m_broker = now;
        }
    }
}
