// MonitorLogs.cpp : the service's logs, kept for the length of the service's run.
#include "MonitorLogs.h"

#include "MonitorDailyLog.h"
#include "MonitorTypes.h"

#include <memory>

namespace {

// Sends each log line to a daily file and, where it makes an entry, to the system's log. Both logs
// live in these two pointers, set by OpenMonitorLogs and cleared by CloseMonitorLogs; while one is
// null its half is skipped.
std::unique_ptr<MonitorDailyLog> g_daily;
std::unique_ptr<MonitorSystemLog> g_system;

} // namespace

bool OpenMonitorLogs(const std::string& folder, const std::string& source, std::string& error,
                     const SystemLogApi& api, bool captureStderr)
{
    // Set before the folder is tried, so entries can still be reported when OpenMonitorLogs fails
    // there and g_daily stays unset.
    g_system = std::make_unique<MonitorSystemLog>(api, source);
    auto daily = std::make_unique<MonitorDailyLog>(folder);
    if (!daily->Open(error))
        return false;
    g_daily = std::move(daily);
    if (!captureStderr)
        return true;
    // The messages are stamped as the --log lines are.
    return StartStderrCapture([](const std::string& line) {
        if (g_daily)
            g_daily->Write(FormatWallIso(WallNowMs()) + " " + line, WallNowMs());
    }, error);
}

void MonitorLogLine(const std::string& line, const MonitorJsonObject& o)
{
    if (g_daily)
        g_daily->Write(line, WallNowMs());
    SystemLogEntry entry;
    if (g_system && SystemLogEntryFor(o, entry))
        g_system->Report(entry.type, entry.id, entry.text);
}

void MonitorLogReport(SystemLogType type, unsigned long id, const std::string& text)
{
    if (g_daily)
        g_daily->Write(FormatWallIso(WallNowMs()) + " PlaylistMonitor: " + text, WallNowMs());
    if (g_system)
        g_system->Report(type, id, text);
}

void CloseMonitorLogs()
{
    // Must come first: it joins the capture thread, whose callback uses g_daily, so the last
    // messages still reach the file.
    StopStderrCapture();
    g_daily.reset();
    g_system.reset();
}
