// EventLogOutput.cpp : the log's lines.
#include "EventLogOutput.h"

// Appends each notice to a text file as a line of key=value fields, flushed at once so that it has
// left the process's buffer before the next one comes. An object exists only with an open file,
// which its destructor closes.
std::unique_ptr<EventLogOutput> EventLogOutput::Open(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "a");
    return f ? std::unique_ptr<EventLogOutput>(new EventLogOutput(f)) : nullptr;
}

EventLogOutput::~EventLogOutput()
{
    std::fclose(m_file);
}

std::string EventLogLine(const MonitorJsonObject& o)
{
    std::string line = o.value("wall", std::string()) + " " + o.value("event", std::string());
    for (auto it = o.begin(); it != o.end(); ++it) {
        // The first two already lead the line or are left out of it.
        if (it.key() == "t" || it.key() == "wall" || it.key() == "event")
            continue;
        line += " " + it.key() + "=" + JsonText(it.value());
    }
    return line + '\n';
}

void EventLogOutput::Notice(const MonitorPicture&, const PictureNotice& n)
{
    MonitorJsonObject parsed;
    const MonitorJsonObject& o = NoticeObject(n, parsed);
    if (!o.is_object())
        return;
    const std::string line = EventLogLine(o);
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}
