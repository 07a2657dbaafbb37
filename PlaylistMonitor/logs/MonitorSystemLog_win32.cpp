// MonitorSystemLog_win32.cpp : the Windows Event Log, from the source the package
// registers (Application\KelAtmnMonitor, the program's own message table).
#include "MonitorSystemLog.h"

#include <windows.h>

namespace {

void* Open(const char* source)
{
    return RegisterEventSourceA(nullptr, source);
}

bool Report(void* handle, SystemLogType type, unsigned long id, const char* text)
{
    const WORD kind = type == SystemLogType::Error     ? EVENTLOG_ERROR_TYPE
                      : type == SystemLogType::Warning ? EVENTLOG_WARNING_TYPE
                                                       : EVENTLOG_INFORMATION_TYPE;
    const char* strings[1] = {text};
    return ReportEventA(static_cast<HANDLE>(handle), kind, 0, id, nullptr, 1, 0, strings, nullptr) != FALSE;
}

void Close(void* handle)
{
    DeregisterEventSource(static_cast<HANDLE>(handle));
}

} // namespace

const SystemLogApi& SystemLogPlatformApi()
{
    static const SystemLogApi api = {Open, Report, Close};
    return api;
}
