// MonitorTypes.cpp : snapshots of entries and the texts the monitor shows of them.
#include "MonitorTypes.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

// Turns what the automation component and the system hand over into plain values and the fixed
// texts the monitor shows. An entry is copied field by field into a snapshot, its strings
// converted to UTF-8 and their BSTRs freed on the way. Dates and time codes are turned into one
// count of frames, at 30 a second, for arithmetic, and turned back for display. The rest formats
// wall clock times, words socket errors, and cleans and classifies trace lines. The functions keep
// no state between calls.
const char* MonitorKindName(MonitorKind kind)
{
    switch (kind) {
    case MonitorKind::EntryAdded: return "EntryAdded";
    case MonitorKind::EntryChanged: return "EntryChanged";
    case MonitorKind::EntryRemoved: return "EntryRemoved";
    case MonitorKind::PlaylistClosed: return "PlaylistClosed";
    case MonitorKind::PlaylistRefresh: return "PlaylistRefresh";
    case MonitorKind::EntryOnAir: return "EntryOnAir";
    case MonitorKind::EntryChangeOther: return "EntryChange";
    case MonitorKind::PlaylistChangeOther: return "PlaylistChange";
    case MonitorKind::SinkError: return "Error";
    case MonitorKind::Count: break;
    }
    return "Unknown";
}

namespace {

// The size of cp picks one to four bytes. It is not checked here: callers must replace surrogates
// and values above U+10FFFF first.
void AppendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For example, U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-8 strictly (no overlongs, no surrogates, nothing above U+10FFFF).
bool DecodeUtf8(const std::string& s, std::vector<unsigned long>& out)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        unsigned long cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; len = 2; }
        else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; len = 4; }
        else return false;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The value is checked against its length: E0 80 AF would decode to 0x2F, which fits in
        // one byte, so it is refused. Two-byte overlongs are already stopped by starting the lead
        // bytes at C2.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

// Takes ownership of b: the text is copied first, then the BSTR is freed, so the caller must not
// use it again.
std::string TakeBstr(BSTR b)
{
    std::string s = Utf8FromBstr(b);
    if (b)
        SysFreeString(b);
    return s;
}

} // namespace

std::string Utf8FromBstr(BSTR text)
{
    std::string out;
    if (!text)
        return out;
    // The stored length is used, not a search for a terminator, so a null character inside the
    // text does not cut it short.
    const UINT n = SysStringLen(text);
    for (UINT i = 0; i < n; ++i) {
        unsigned long u = static_cast<unsigned long>(text[i]);
        if (sizeof(OLECHAR) > 2 && u > 0xFFFF) {   // natively a unit may hold a whole code point
            AppendUtf8(out, u <= 0x10FFFF ? u : 0xFFFD);
            continue;
        }
        u &= 0xFFFF;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            unsigned long lo = static_cast<unsigned long>(text[i + 1]) & 0xFFFF;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is
                // then skipped so it is not read again as a character of its own.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A half without its partner has no valid UTF-8 form, so U+FFFD is written in its place.
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

// The caller owns the result and frees it with SysFreeString; it is null only if the allocation
// fails. The strict decoding decides the path: one invalid sequence sends the whole text to the
// ANSI conversion, not just the bad part.
BSTR BstrFromText(const std::string& text)
{
    std::vector<unsigned long> cps;
    if (DecodeUtf8(text, cps)) {
        std::vector<OLECHAR> units;
        for (unsigned long cp : cps) {
            if (sizeof(OLECHAR) == 2 && cp > 0xFFFF) {
                // The reverse of the pairing in Utf8FromBstr: 0x1F600 less 0x10000 is 0xF600,
                // which splits into D83D and DE00.
                cp -= 0x10000;
                units.push_back(static_cast<OLECHAR>(0xD800 + (cp >> 10)));
                units.push_back(static_cast<OLECHAR>(0xDC00 + (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<OLECHAR>(cp));
            }
        }
        return SysAllocStringLen(units.empty() ? nullptr : units.data(), static_cast<UINT>(units.size()));
    }
    // Not UTF-8: the system's ANSI code page, as the component reads its own texts.
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // Empty or unconvertible text gives an empty BSTR, not a null one.
    if (n <= 0)
        return SysAllocStringLen(nullptr, 0);
    // The first call only counted the units. With an explicit input length no terminator is
    // converted; SysAllocStringLen adds its own after the n units.
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (b)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), b, n);
    return b;
}

// Each field is read on its own: a getter that fails leaves that field at the snapshot's default
// and the others are still read. A null entry gives a snapshot of defaults.
EntrySnapshot SnapshotEntry(IKelAtmnEntry* entry)
{
    EntrySnapshot s;
    if (!entry)
        return s;
    BSTR b = nullptr;
    if (entry->GetId(&b) >= 0)
        s.id = TakeBstr(b);
    // Cleared because TakeBstr has just freed the id; a getter that succeeds without setting b
    // would otherwise have that same string freed twice.
    b = nullptr;
    if (entry->GetTitle(&b) >= 0)
        s.title = TakeBstr(b);
    LONG seg = -1;
    if (entry->GetSegmentNumber(&seg) >= 0)
        s.segment = seg;
    __TR_Status status = Unknown;
    if (entry->GetStatus(&status) >= 0)
        s.status = status;
    __TR_EventType type = PrimaryEvent;
    if (entry->GetType(&type) >= 0)
        s.type = type;
    __TR_TimeCode tc = {0, 0, 0, 0};
    if (entry->GetOnAirTimeCode(&tc) >= 0)
        s.onAir = tc;
    // Reset so that the on-air time cannot pass for the duration if the getter leaves tc
    // untouched.
    tc = {0, 0, 0, 0};
    if (entry->GetOnAirDuration(&tc) >= 0)
        s.duration = tc;
    __TR_Date d = {0, 0, 0};
    if (entry->GetDateToAir(&d) >= 0)
        s.date = d;
    return s;
}

const char* StatusName(long status)
{
    // The position in the table is the status value, so the order must not change: 2 reads
    // "Running". Negative values and those past the end read "Unknown".
    static const char* const names[] = {"Unknown", "Done", "Running", "Prerolled", "Postrolled",
                                        "Standby", "NotPlayed", "Skipped", "Pending"};
    if (status >= 0 && status < static_cast<long>(sizeof names / sizeof names[0]))
        return names[status];
    return "Unknown";
}

std::string HexCode(long code)
{
    char buf[16];
    // Cut to 32 bits first, because where long has 64 a negative code would print 16 digits.
    // -2147467259 gives 0x80004005.
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<unsigned int>(code)));
    return buf;
}

std::string FormatTimeCode(const __TR_TimeCode& t)
{
    char buf[64];
    // The widths are minimums and nothing is wrapped, so an hour of 100 shows as 100.
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%02ld", static_cast<long>(t.m_lHour),
                  static_cast<long>(t.m_lMinute), static_cast<long>(t.m_lSecond), static_cast<long>(t.m_lFrame));
    return buf;
}

std::string FormatDate(const __TR_Date& d)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.m_nYear, d.m_nMonth, d.m_nDay);
    return buf;
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11. For 1970-01-01 this gives day 306 of year 1969,
    // and the whole sum comes to 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& y, int& m, int& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March, 0 to 11; the lines below turn it back, moving January and
    // February into the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

const long long kFramesPerDay = 24LL * 3600 * 30;

} // namespace

long long FramesOf(const __TR_Date& d, const __TR_TimeCode& t)
{
    // A date with a month or day out of range counts as day 0, so only the time of day is left in
    // the result. The day is checked against 31 whatever the month, and 31 April counts as 1 May.
    long long days = 0;
    if (d.m_nYear > 0 && d.m_nMonth >= 1 && d.m_nMonth <= 12 && d.m_nDay >= 1 && d.m_nDay <= 31)
        days = DaysFromCivil(d.m_nYear, static_cast<unsigned>(d.m_nMonth), static_cast<unsigned>(d.m_nDay));
    return days * kFramesPerDay + ((static_cast<long long>(t.m_lHour) * 60 + t.m_lMinute) * 60 + t.m_lSecond) * 30 +
           t.m_lFrame;
}

std::string FormatFrames(long long frames)
{
    // The sign is taken off first, since division would otherwise carry it into every field. -45
    // frames gives -00:00:01.15.
    const bool negative = frames < 0;
    const long long f = negative ? -frames : frames;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%02lld", negative ? "-" : "", f / (3600 * 30),
                  f / (60 * 30) % 60, f / 30 % 60, f % 30);
    return buf;
}

std::string FormatClock(const AutomationClock& c)
{
    return c.known ? FormatDate(c.date) + " " + FormatTimeCode(c.time) : std::string();
}

// Goes through the frame count so that the date moves with the time: 2024-03-01 00:30 shifted by
// -60 minutes is 2024-02-29 23:30. An unknown clock comes back unchanged.
AutomationClock ShiftClock(const AutomationClock& c, long minutes)
{
    if (!c.known)
        return c;
    long long f = FramesOf(c.date, c.time) + static_cast<long long>(minutes) * 60 * 30;
    // Rounds down also below zero, which keeps rest within one day: f = -1 gives day -1 and
    // 23:59:59.29.
    long long days = f >= 0 ? f / kFramesPerDay : -((-f + kFramesPerDay - 1) / kFramesPerDay);
    long long rest = f - days * kFramesPerDay;
    AutomationClock out = c;
    int y, m, d;
    CivilFromDays(days, y, m, d);
    out.date.m_nYear = y;
    out.date.m_nMonth = m;
    out.date.m_nDay = d;
    out.time.m_lFrame = static_cast<LONG>(rest % 30);
    rest /= 30;
    out.time.m_lSecond = static_cast<LONG>(rest % 60);
    rest /= 60;
    out.time.m_lMinute = static_cast<LONG>(rest % 60);
    out.time.m_lHour = static_cast<LONG>(rest / 60);
    return out;
}

long long WallNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string FormatWallIso(long long wallMs)
{
    // Rounded down so the milliseconds stay between 0 and 999: -1 gives second -1 and 999 ms,
    // shown as 1969-12-31T23:59:59.999Z.
    long long secs = wallMs >= 0 ? wallMs / 1000 : (wallMs - 999) / 1000;
    const int ms = static_cast<int>(wallMs - secs * 1000);
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const long long rest = secs - days * 86400;
    int y, m, d;
    CivilFromDays(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, m, d, static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60), ms);
    return buf;
}

std::string FormatWallTimeOfDay(long long wallMs, long offsetMinutes)
{
    long long secs = wallMs / 1000 + static_cast<long long>(offsetMinutes) * 60;
    // The second modulo brings a negative remainder back into the day: -1800 becomes 84600, which
    // is 23:30:00.
    long long day = ((secs % 86400) + 86400) % 86400;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(day / 3600), static_cast<int>(day % 3600 / 60),
                  static_cast<int>(day % 60));
    return buf;
}

std::string WinsockErrorText(long code)
{
    static const struct {
        long code;
        const char* text;
    } known[] = {
        {10004, "the call was interrupted"},
        {10013, "permission denied"},
        {10014, "bad address"},
        {10022, "invalid argument"},
        {10024, "too many open sockets"},
        {10035, "the operation would block"},
        {10036, "an operation is already in progress"},
        {10038, "not a socket"},
        {10047, "address family not supported"},
        {10048, "address already in use"},
        {10049, "the address is not available on this computer"},
        {10050, "the network is down"},
        {10051, "the network is unreachable"},
        {10053, "the connection was aborted"},
        {10054, "the connection was reset by the peer"},
        {10055, "no buffer space available"},
        {10056, "the socket is already connected"},
        {10057, "the socket is not connected"},
        {10058, "the socket was shut down"},
        {10060, "the connection timed out"},
        {10061, "connection refused"},
        {10064, "the host is down"},
        {10065, "no route to host"},
        {10091, "the network subsystem is not ready"},
        {10093, "Winsock is not started"},
        {11001, "host not found"},
        {11002, "host not found (temporary failure; try again)"},
        {11003, "the name server failed"},
        {11004, "the name has no address"},
    };
    // A code not in the table gives an empty text, so a caller can tell that there are no words
    // for it.
    for (const auto& k : known)
        if (k.code == code)
            return k.text;
    return std::string();
}

// Works by length, so text needs no terminator. Line breaks are dropped at both ends only; one in
// the middle is escaped as \x0A, which keeps the result on one line. Tabs stay as they are.
std::string TraceLine(const char* text, size_t length)
{
    size_t b = 0, e = length;
    while (b < e && (text[b] == '\n' || text[b] == '\r'))
        ++b;
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r'))
        --e;
    std::string out;
    out.reserve(e - b);
    char hex[8];
    for (size_t i = b; i < e; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c == 0xC2 && i + 1 < e && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // C2 followed by 80 to 9F is the UTF-8 form of a control character whose code equals
            // the second byte, so C2 9B is written as \x9B and both bytes are consumed.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Tells the kinds apart by fixed phrases, so a change in the wording of the trace stops a line
// from being recognised. Where two phrases are tested, both must be present, and the first kind
// that matches wins. 0 means none of them, or a null text.
int MalformedReadingLine(const char* text)
{
    if (!text)
        return 0;
    if (std::strstr(text, "does not hold its") && std::strstr(text, "reading ignored"))
        return 1;
    if (std::strstr(text, "event buffer whole again after"))
        return 2;
    if (std::strstr(text, "Error in GetStatus().") && std::strstr(text, "Return code = 4"))
        return 3;
    return 0;
}
