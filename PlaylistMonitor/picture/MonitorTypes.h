// MonitorTypes.h : what the monitor keeps of a notification.
#pragma once

#include "KelAtmnContract.h"

#include <string>
#include <utility>

// One counted reference to a component interface; copies add a reference, the
// destructor releases it, so no path of the monitor can leak or over-release one.
template <class T>
class ComRef {
public:
    ComRef() = default;
    // Adds its own reference to p (p is lent, as the sink's arguments are).
    explicit ComRef(T* p) : m_p(p) { if (m_p) m_p->AddRef(); }
    ComRef(const ComRef& o) : ComRef(o.m_p) {}
    ComRef(ComRef&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ComRef& operator=(ComRef o) noexcept { std::swap(m_p, o.m_p); return *this; }
    ~ComRef() { reset(); }
    void reset() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
    // Takes over a reference the caller already holds (an out pointer's).
    static ComRef adopt(T* p) { ComRef r; r.m_p = p; return r; }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** put() { reset(); return &m_p; }

private:
    T* m_p = nullptr;
};

// The kinds of notification the monitor tells apart.
enum class MonitorKind {
    EntryAdded,
    EntryChanged,
    EntryRemoved,
    PlaylistClosed,
    PlaylistRefresh,
    EntryOnAir,
    EntryChangeOther,   // Fire_EntryChange with a change code outside 1..3
    PlaylistChangeOther,// Fire_PlaylistChange with a code other than PlaylistClosed
    SinkError,          // IKelEventSink::Fire_Error
    Count
};

const char* MonitorKindName(MonitorKind kind);

// The values of an entry, read through its getters at the moment of the notification.
struct EntrySnapshot {
    std::string id;      // UTF-8
    std::string title;   // UTF-8
    long segment = -1;
    long status = Unknown;
    long type = PrimaryEvent;
    __TR_TimeCode onAir = {0, 0, 0, 0};
    __TR_TimeCode duration = {0, 0, 0, 0};
    __TR_Date date = {0, 0, 0};
};

// A reading of the automation clock (GetSystemTime); known is false when it failed.
struct AutomationClock {
    bool known = false;
    __TR_Date date = {0, 0, 0};
    __TR_TimeCode time = {0, 0, 0, 0};
};

struct MonitorEvent {
    MonitorKind kind = MonitorKind::EntryAdded;
    double t = 0;             // seconds since the monitor started
    long long wallMs = 0;     // UTC, milliseconds since 1970, when the sink took it
    AutomationClock clock;    // the automation clock when the sink took it, if it was asked to read it
    long playlistId = 0;
    std::string playlistName; // UTF-8
    long code = 0;            // the raw change code, segment argument or error code
    ComRef<IKelAtmnPlaylist> playlist;
    ComRef<IKelAtmnEntry> entry;   // null for playlist notifications
    EntrySnapshot snap;
};

// Reads every getter of the entry; a failing getter leaves its default.
EntrySnapshot SnapshotEntry(IKelAtmnEntry* entry);
// A BSTR as UTF-8 (surrogate pairs joined; a lone surrogate becomes U+FFFD).
std::string Utf8FromBstr(BSTR text);
// UTF-8 (or, when the bytes are not UTF-8, ANSI) text as a new BSTR.
BSTR BstrFromText(const std::string& text);

const char* StatusName(long status);
// One trace record as one line of a trace file: the line breaks around it dropped, every
// other control byte (C0 but the tab, DEL, the C1 controls in UTF-8) written as \xHH,
// so that a title in a trace line can neither start a line of its own nor drive a terminal.
std::string TraceLine(const char* text, size_t length);
// What a trace line of the Louth link tells of a malformed reading: 1 a streak of
// malformed event buffers begins, 2 it ends, 3 a status reading of the wrong size, 0 none.
int MalformedReadingLine(const char* text);
// The words for a Winsock error code ("address already in use", ...); "" for a code
// not known here. (The system's own message table may lack them, as Wine's does.)
std::string WinsockErrorText(long code);
// A result or error code as eight hex digits, "0x80004005".
std::string HexCode(long code);

// Frames (30 a second) from 1970-01-01 to the date and time code, for ordering and
// differences; a date of zeros counts as 1970-01-01.
long long FramesOf(const __TR_Date& d, const __TR_TimeCode& t);
// A frame count as [-]HH:MM:SS.FF (hours may pass 23).
std::string FormatFrames(long long frames);
// "2002-11-14 18:00:00.00"; "" when not known.
std::string FormatClock(const AutomationClock& c);
// The clock moved by minutes: the same instant in another zone (dates roll over).
AutomationClock ShiftClock(const AutomationClock& c, long minutes);
// Now, UTC milliseconds since 1970.
long long WallNowMs();
// "2026-12-24T11:25:03.123Z"
std::string FormatWallIso(long long wallMs);
// The time of day of a wall time in a zone offsetMinutes ahead of UTC, "11:25:03".
std::string FormatWallTimeOfDay(long long wallMs, long offsetMinutes);
std::string FormatTimeCode(const __TR_TimeCode& t);
std::string FormatDate(const __TR_Date& d);
