// MonitorSystemLog.h : entries in the system's log (the Windows Event Log) for what an
// administrator must hear of without reading the monitor's own log: link lost and
// back, the broker away and back, as-run rows not written and written again, a
// configuration refused. The calls go through SystemLogApi, so that a test sees them.
#pragma once

#include "MonitorJson.h"

#include <string>

enum class SystemLogType { Error, Warning, Information };

// The event identifiers (the program's message table has "%1" for each).
enum SystemLogId : unsigned long {
    kLogConfigRefused = 1,
    kLogStarted = 2,
    kLogStopped = 3,
    kLogNoLogFolder = 4,
    kLogLinkLost = 10,
    kLogLinkRestored = 11,
    kLogBrokerAway = 20,
    kLogBrokerBack = 21,
    kLogAsRunFailed = 30,
    kLogAsRunWritten = 31,
};

// The platform's calls: RegisterEventSource, ReportEvent, DeregisterEventSource on
// Windows; natively none (systemd keeps the program's stderr in its journal).
struct SystemLogApi {
    void* (*open)(const char* source);
    bool (*report)(void* handle, SystemLogType type, unsigned long id, const char* text);
    void (*close)(void* handle);
};
const SystemLogApi& SystemLogPlatformApi();

// One source's entries.
class MonitorSystemLog {
public:
    MonitorSystemLog(const SystemLogApi& api, const std::string& source);
    ~MonitorSystemLog();
    MonitorSystemLog(const MonitorSystemLog&) = delete;
    MonitorSystemLog& operator=(const MonitorSystemLog&) = delete;
    // False when the source could not be opened or the entry was not taken.
    bool Report(SystemLogType type, unsigned long id, const std::string& text);

private:
    const SystemLogApi& m_api;
    void* m_handle = nullptr;
};

struct SystemLogEntry {
    SystemLogType type = SystemLogType::Information;
    unsigned long id = 0;
    std::string text;
};
// The entry a line of the --log (the JSON object it is written from) also makes:
// false for the lines that make none (notices, markers, the summary).
bool SystemLogEntryFor(const MonitorJsonObject& line, SystemLogEntry& out);
