// KelErr sinks in the Windows build: trace lines to the debugger output, events to the
// Application event log as well.
#include "KelErrPlatform.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// The event source is registered once and kept for the process; failure only loses the events.
HANDLE EventSource() {
    static HANDLE source = RegisterEventSourceA(nullptr, "KelAtmnStub");
    return source;
}

// Wine shows debug output on its debugstr channel (WINEDEBUG=+debugstr, or +all); that channel is
// a reader like any other.  The variable is read once: Wine reads it only at process start too.
bool WineDebugChannelOn() {
    char value[512];
    DWORD n = GetEnvironmentVariableA("WINEDEBUG", value, sizeof value);
    if (n == 0 || n >= sizeof value)
        return false;
    bool on = false;
    for (char* token = value; token && *token;) {
        char* comma = std::strchr(token, ',');
        if (comma)
            *comma = '\0';
        // [class]+name or [class]-name or a bare name; the last setting wins.
        const char* name = token;
        char sign = '+';
        if (const char* p = std::strpbrk(token, "+-")) {
            sign = *p;
            name = p + 1;
        }
        if (std::strcmp(name, "debugstr") == 0 || std::strcmp(name, "all") == 0)
            on = sign == '+';
        token = comma ? comma + 1 : nullptr;
    }
    return on;
}

// A debug-output reader (DebugView and the like) owns the event DBWIN_BUFFER_READY.  Opening it
// is a call into the system, so the answer is kept for a second: a reader that starts
// listening sees the trace from then on.
bool DebugOutputReader() {
    static std::atomic<DWORD> probedAt{0};
    static std::atomic<int> answer{-1};
    const DWORD now = GetTickCount();
    int known = answer.load(std::memory_order_relaxed);
    if (known >= 0 && now - probedAt.load(std::memory_order_relaxed) < 1000)
        return known != 0;
    HANDLE ready = OpenEventA(SYNCHRONIZE, FALSE, "DBWIN_BUFFER_READY");
    if (ready)
        CloseHandle(ready);
    probedAt.store(now, std::memory_order_relaxed);
    answer.store(ready ? 1 : 0, std::memory_order_relaxed);
    return ready != nullptr;
}

}  // namespace

bool KelErrPlatformTraceReader() {
    static const bool wineChannel = WineDebugChannelOn();
    return wineChannel || IsDebuggerPresent() || DebugOutputReader();
}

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
