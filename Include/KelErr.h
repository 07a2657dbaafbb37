// KelErr: the maker's logging library.
//
// A trace line is written in two steps: a source-location marker (__KelLogFileInfo) and then the
// printf-style text (__KelLogTrace), which takes the marker and clears it. The marker is kept per
// thread, so two threads never pair a marker with the other's text. An error event is reported by
// writing its text to the trace and passing its code, the format and the values to __KelEventLog
// (KEL_EVENT does all three).
//
// Where the output goes: in the Windows build trace lines go to OutputDebugStringA and events to the
// Application event log (source "KelAtmnStub"); natively both go to stderr. Every sink line carries
// the local time, the thread id, the source file's base name and the line.
//
// Formatting is bounded: a text longer than KelErrMaxText characters is cut to that length.
// Nothing here throws; all functions may be called from any thread.
//
// A trace line no one reads is not made: KEL_TRACE asks KelErrTraceWanted first, and only then
// writes the marker and formats the text. Error events are always made (the event log keeps
// them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__MINGW_PRINTF_FORMAT)
#define KEL_ERR_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define KEL_ERR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define KEL_ERR_PRINTF(f, a)
#endif

// Longest formatted text kept per message, in characters (longer texts are cut).
enum { KelErrMaxText = 1023 };

// Source-location marker for the next trace line or event of the calling thread.
void __KelLogFileInfo(const char* file, int line);
// One trace line; the calling thread's marker is used and cleared.
void __KelLogTrace(const char* format, ...) KEL_ERR_PRINTF(1, 2);
// One error event with its 32-bit code (an HRESULT-style value); the marker is used and cleared.
void __KelEventLog(int32_t code, const char* format, ...) KEL_ERR_PRINTF(2, 3);

// Where a path's base name starts; the macros take it at compile time, so the marker of every
// trace line does not scan the source file's whole path.
constexpr std::size_t KelErrBaseOffset(const char* path) {
    std::size_t base = 0;
    for (std::size_t i = 0; path[i]; ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            base = i + 1;
    return base;
}
#define KEL_ERR_FILE (__FILE__ + std::integral_constant<std::size_t, KelErrBaseOffset(__FILE__)>::value)

// True when a trace line written now reaches a reader: a capture is installed, or the
// platform sinks are on and the platform has a reader (natively stderr, always; on Windows
// an attached debugger, a debug-output reader such as DebugView, or Wine's debugstr
// channel). Cheap enough to ask before every line.
bool KelErrTraceWanted();

// Marker, then the trace line; neither when no one would read the line (the arguments are
// then not evaluated).
#define KEL_TRACE(...)                                                                             \
    (KelErrTraceWanted() ? (__KelLogFileInfo(KEL_ERR_FILE, __LINE__), __KelLogTrace(__VA_ARGS__))  \
                         : (void)0)
// Marker, the text to the trace, then marker again and the event with its code.
#define KEL_EVENT(code, ...)                                                                       \
    (__KelLogFileInfo(KEL_ERR_FILE, __LINE__), __KelLogTrace(__VA_ARGS__),                         \
     __KelLogFileInfo(KEL_ERR_FILE, __LINE__), __KelEventLog((int32_t)(code), __VA_ARGS__))

// What a capture receives for each trace line and event.
enum KelErrKind { KelErrTraceLine = 0, KelErrEventEntry = 1 };
struct KelErrRecord {
    KelErrKind kind;
    int32_t code;      // the event's code; 0 for a trace line
    const char* text;  // the formatted text exactly as formatted (cut to KelErrMaxText), no prefix
    const char* file;  // base name from the marker; "" when no marker was set
    int line;          // line from the marker; 0 when no marker was set
    unsigned long thread;  // id of the writing thread
};
// Called for each record, under the library's lock: calls never overlap and, once
// KelErrSetCapture has returned, the previous callback is never called again. The pointers in the
// record are valid only during the call. The callback must not log and must not throw.
typedef void (*KelErrCaptureFn)(void* context, const KelErrRecord& record);

// Installs (or, with a null callback, removes) the one capture.
void KelErrSetCapture(KelErrCaptureFn callback, void* context);
// Turns the platform sinks (debug output / event log / stderr) on or off; on by default.
void KelErrSetSinks(bool enabled);
