// MonitorLogs.h : the logs of a monitor run as a service: the --log lines and the
// monitor's own messages (its stderr) in daily files, and the lines an administrator
// must hear of also as entries in the system's log. Nothing is done until
// OpenMonitorLogs; a monitor run in a terminal keeps its stderr and its --log alone.
#pragma once

#include "MonitorJson.h"
#include "MonitorSystemLog.h"

#include <string>

// Daily files in folder (made when missing), entries from source through api; stderr
// captured unless told not to. False with the reason when the folder cannot be made (the
// entries are still made).
bool OpenMonitorLogs(const std::string& folder, const std::string& source, std::string& error,
                     const SystemLogApi& api = SystemLogPlatformApi(), bool captureStderr = true);
// One --log line, written from o: into the day's file, and an entry when it makes one.
void MonitorLogLine(const std::string& line, const MonitorJsonObject& o);
// An entry of the system's log (and a line of the day's file).
void MonitorLogReport(SystemLogType type, unsigned long id, const std::string& text);
// Flushes and ends the capture; the monitor's stderr is its own again.
void CloseMonitorLogs();
