// KelErr: formatting, the per-thread marker and the capture; the sinks live in the platform files.
#include "KelErr.h"
#include "KelErrPlatform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The marker of the calling thread: plain data so thread_local needs no constructor.
struct Marker {
    char file[128];
    int line;
    bool set;
};
thread_local Marker t_marker;

std::mutex g_lock;  // guards the capture and orders the sink lines
KelErrCaptureFn g_capture = nullptr;
void* g_captureContext = nullptr;
// Set under the lock; KelErrTraceWanted reads it without.
std::atomic<bool> g_sinks{true};
// Whether a capture is installed, for KelErrTraceWanted, read without the lock.
std::atomic<bool> g_captureOn{false};

const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            base = p + 1;
    return base;
}

// Formats into a fixed buffer: never writes past it, cuts long texts.
void FormatText(char (&text)[KelErrMaxText + 1], const char* format, va_list args) {
    text[0] = '\0';
    if (!format)
        return;
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        text[0] = '\0';  // an encoding error leaves nothing half-written
    text[KelErrMaxText] = '\0';
}

// The sink line: prefix, then the text on one line (its leading and trailing line breaks dropped,
// inner ones shown as blanks, so every sink line carries its own prefix).
void SinkLine(char* out, size_t size, const char* kind, int32_t code, const char* file, int line,
              const char* text) {
    char when[32];
    KelErrPlatformTime(when, sizeof when);
    int n;
    if (kind)
        n = std::snprintf(out, size, "%s [%lu] %s(%d): %s 0x%08lX: ", when, KelErrPlatformThreadId(),
                          *file ? file : "?", line, kind, (unsigned long)(uint32_t)code);
    else
        n = std::snprintf(out, size, "%s [%lu] %s(%d): ", when, KelErrPlatformThreadId(),
                          *file ? file : "?", line);
    if (n < 0 || (size_t)n >= size)
        n = (int)std::strlen(out);
    size_t pos = (size_t)n;
    const char* begin = text;
    while (*begin == '\n' || *begin == '\r')
        ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && (end[-1] == '\n' || end[-1] == '\r'))
        --end;
    size_t length = (size_t)(end - begin);
    if (length > size - 2 - pos)
        length = size - 2 - pos;
    std::memcpy(out + pos, begin, length);
    // Inner line breaks become blanks (rare: looked for, not walked byte by byte).
    for (char* p = out + pos; (p = static_cast<char*>(std::memchr(p, '\n', (size_t)(out + pos + length - p))));)
        *p++ = ' ';
    for (char* p = out + pos; (p = static_cast<char*>(std::memchr(p, '\r', (size_t)(out + pos + length - p))));)
        *p++ = ' ';
    pos += length;
    out[pos++] = '\n';
    out[pos] = '\0';
}

void Emit(KelErrKind kind, int32_t code, const char* text) {
    Marker& m = t_marker;
    const char* file = m.set ? m.file : "";
    int line = m.set ? m.line : 0;
    unsigned long thread = KelErrPlatformThreadId();

    static char sink[KelErrMaxText + 256];  // used under g_lock only
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_capture) {
        KelErrRecord r{kind, kind == KelErrEventEntry ? code : 0, text, file, line, thread};
        g_capture(g_captureContext, r);
    }
    if (g_sinks) {
        if (kind == KelErrEventEntry) {
            SinkLine(sink, sizeof sink, "event", code, file, line, text);
            KelErrPlatformEvent(code, sink, text);
        } else {
            SinkLine(sink, sizeof sink, nullptr, 0, file, line, text);
            KelErrPlatformTrace(sink);
        }
    }
    m.set = false;
}

}  // namespace

bool KelErrTraceWanted() {
    if (g_captureOn.load(std::memory_order_relaxed))
        return true;
    return g_sinks.load(std::memory_order_relaxed) && KelErrPlatformTraceReader();
}

void __KelLogFileInfo(const char* file, int line) {
    Marker& m = t_marker;
    const char* base = file ? BaseName(file) : "";
    size_t n = strnlen(base, sizeof m.file - 1);
    std::memcpy(m.file, base, n);
    m.file[n] = '\0';
    m.line = line;
    m.set = true;
}

void __KelLogTrace(const char* format, ...) {
    char text[KelErrMaxText + 1];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    Emit(KelErrTraceLine, 0, text);
}

void __KelEventLog(int32_t code, const char* format, ...) {
    char text[KelErrMaxText + 1];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    Emit(KelErrEventEntry, code, text);
}

void KelErrSetCapture(KelErrCaptureFn callback, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_capture = callback;
    g_captureContext = callback ? context : nullptr;
    g_captureOn.store(callback != nullptr);
}

void KelErrSetSinks(bool enabled) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_sinks.store(enabled);
}
