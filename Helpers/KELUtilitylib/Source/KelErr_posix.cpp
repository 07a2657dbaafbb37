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

void KelErrPlatformTime(char* buffer, size_t size) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    std::snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  (long)(now.tv_nsec / 1000000));
}
