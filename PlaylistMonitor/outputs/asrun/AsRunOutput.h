// AsRunOutput.h : --as-run FILE: the rows of what went to air, from the notices and the
// link's changes; rows the file does not take are tried again every 5 s and at the end.
#pragma once
#include "MonitorAsRun.h"
#include "MonitorOutput.h"

#include <memory>
#include <string>
#include <vector>

class AsRunOutput final : public MonitorOutput {
public:
    // Opens the file of the date for each channel, so that a name that cannot be written
    // is told before the watch starts; null with a message in error.
    static std::unique_ptr<AsRunOutput> Open(const std::string& pattern, const std::string& date,
                                             const std::vector<std::string>& channels, std::string& error);
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;
    void Status(std::vector<PictureStatus>& out) const override;
    void Stopping(const MonitorPicture& picture) override;
    int Close(const MonitorPicture& picture, std::vector<MonitorJsonObject>& reports) override;
    // The file's rows: kept (not written yet) and written.
    const AsRunLog& Log() const { return m_log; }

private:
    explicit AsRunOutput(const std::string& pattern) : m_log(pattern), m_tracker(m_log) {}
    bool Care(unsigned long ticks, bool last, std::vector<MonitorJsonObject>& reports);

    AsRunLog m_log;
    AsRunTracker m_tracker;
    unsigned long m_tried = 0;
    // The link came back: what the picture still shows on air gets a row from then, once
    // the notices of the readings since are in (a turn of the loop later).
    struct Resume {
        int turns = 0;             // 0: none waiting
        AutomationClock at;
    };
    std::vector<Resume> m_resume;
    std::vector<unsigned long> m_revisions;   // the fleet's channels: the revision last logged
};
