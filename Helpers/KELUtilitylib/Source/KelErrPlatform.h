// What each platform gives the logging library: the sinks, the thread id and the local time.
#pragma once

#include <cstddef>
#include <cstdint>

// One finished trace line (zero-terminated, ending in "\n").
void KelErrPlatformTrace(const char* line);
// One error event: its code, the finished sink line and the bare text.
void KelErrPlatformEvent(int32_t code, const char* line, const char* text);
unsigned long KelErrPlatformThreadId();
// True when the trace sink has a reader now (asked before a trace line is formatted; may answer
// from a recent probe).
bool KelErrPlatformTraceReader();
// "YYYY-MM-DD hh:mm:ss.mmm" local time into buffer (size at least 24).
void KelErrPlatformTime(char* buffer, size_t size);
