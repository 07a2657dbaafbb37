// KelErr sinks natively: trace lines and events go to stderr.
#include "KelErrPlatform.h"

#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

void KelErrPlatformTrace(const char* line) {
    std::fputs(line, stderr);
}

void KelErrPlatformEvent(int32_t, const char* line, const char*) {
    std::fputs(line, stderr);
}

// Asked once per thread: a system call on every trace line costs more than the line.
unsigned long KelErrPlatformThreadId() {
    static thread_local unsigned long id = (unsigned long)syscall(SYS_gettid);
    return id;
}

// stderr is always there to be read.
bool KelErrPlatformTraceReader() {
    return true;
}

// Called under the library's lock: the date and time of day are converted once a second, the
// milliseconds written for each line.
void KelErrPlatformTime(char* buffer, size_t size) {
    static time_t cachedSecond = (time_t)-1;
    static char cachedText[64];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cachedSecond) {
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        std::snprintf(cachedText, sizeof cachedText, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cachedSecond = now.tv_sec;
    }
    std::snprintf(buffer, size, "%s.%03ld", cachedText, (long)(now.tv_nsec / 1000000));
}
