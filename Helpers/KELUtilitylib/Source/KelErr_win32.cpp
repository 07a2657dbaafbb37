// KelErr sinks in the Windows build: trace lines to the debugger output, events to the
// Application event log as well.
#include "KelErrPlatform.h"

#include <windows.h>

#include <cstdio>

namespace {

// The event source is registered once and kept for the process; failure only loses the events.
HANDLE EventSource() {
    static HANDLE source = RegisterEventSourceA(nullptr, "KelAtmnStub");
    return source;
}

}  // namespace

void KelErrPlatformTrace(const char* line) {
    OutputDebugStringA(line);
}

void KelErrPlatformEvent(int32_t code, const char* line, const char* text) {
    OutputDebugStringA(line);
    HANDLE source = EventSource();
    if (!source)
        return;
    const char* strings[1] = {text};
    ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, (DWORD)code, nullptr, 1, 0, strings, nullptr);
}

unsigned long KelErrPlatformThreadId() {
    return GetCurrentThreadId();
}

void KelErrPlatformTime(char* buffer, size_t size) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::snprintf(buffer, size, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}
