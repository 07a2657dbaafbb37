// EventLogOutput.h : --log FILE: one line per notice, link change, marker, report and
// summary, appended and flushed as each comes.
#pragma once
#include "MonitorOutput.h"

#include <cstdio>
#include <memory>
#include <string>

class EventLogOutput final : public MonitorOutput {
public:
    // Null when the file cannot be opened for appending.
    static std::unique_ptr<EventLogOutput> Open(const std::string& path);
    ~EventLogOutput() override;
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture&, unsigned long, std::vector<MonitorJsonObject>&) override {}

private:
    explicit EventLogOutput(std::FILE* f) : m_file(f) {}
    std::FILE* m_file;
};

// "2026-12-24T11:30:00.123Z EntryAdded clock=... playlist=1 id="N1800" ..."
std::string EventLogLine(const MonitorJsonObject& o);
