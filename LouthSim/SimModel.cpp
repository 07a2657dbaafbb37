// SimModel.cpp : lists, clock, records, scenario text and commands of LouthSim.
#include "SimModel.h"

#include "LouthNet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace louthsim {

namespace {

using louthnet::putU16;

// Two days short of the 16-bit day count's end, so a running clock never wraps it.
constexpr std::int64_t kMaxFrames = 65534LL * kFramesPerDay;
// Each extension text is capped here by checkEvent, which also keeps its size within the 16-bit
// length that encodeRecord writes in front of it.
constexpr std::size_t kMaxExtension = 1024;

// Packs two decimal digits into one byte: 59 gives 5 << 4 | 9 = 0x59. It holds for 0 to 99, so the
// parsers limit hours and segments to two digits.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }

void putFixedText(std::uint8_t* out, std::size_t width, const std::string& text)
{
    // The field is padded with spaces and has no terminating zero. A longer text would be cut at
    // width, which is why checkEvent refuses such identifiers and titles beforehand.
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), std::min(width, text.size()));
}

bool parseUnsigned(const std::string& s, unsigned long max, unsigned long& out)
{
    // Ten characters are enough for 0x and eight hex digits. An empty word is no number.
    if (s.empty() || s.size() > 10)
        return false;
    int base = 10;
    std::size_t i = 0;
    // A bare "0x" is too short for this branch and then fails as decimal on the x. "0x1F" gives 1
    // * 16 + 15 = 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    unsigned long v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
        // Testing after each digit keeps v small before the next multiplication, so it cannot wrap
        // with the limits used here (at most 100000). On failure out keeps its old value.
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

bool parseTime(const std::string& s, TimeCode& t, int maxHour, std::string& error)
{
    // HH:MM:SS, HH:MM:SS.FF or HH:MM:SS:FF
    int parts[4] = {0, 0, 0, 0};
    // n counts the parts read so far and i marks where the next one starts. A break on a bad part
    // leaves i short of the end, and the test after the loop turns that into an error.
    int n = 0;
    std::size_t i = 0;
    while (n < 4) {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        // A part has one or two digits, so "1:02:03" passes and "001:02:03" stops here.
        if (j == i || j - i > 2)
            break;
        parts[n++] = std::atoi(s.substr(i, j - i).c_str());
        if (j == s.size()) {
            i = j;
            break;
        }
        char sep = s[j];
        // The dot is accepted just between seconds and frames, when three parts are in. "01.02:03"
        // stops here with n = 1.
        if (!(sep == ':' || (sep == '.' && n == 3)))
            break;
        i = j + 1;
    }
    if ((n != 3 && n != 4) || i != s.size()) {
        error = "bad time '" + s + "' (HH:MM:SS.FF)";
        return false;
    }
    // The parts hold digits alone, so no lower bounds are needed. Callers pass 23 for a time of
    // day and 99 for a length of time.
    if (parts[0] > maxHour || parts[1] > 59 || parts[2] > 59 || parts[3] >= kFps) {
        error = "time out of range '" + s + "'";
        return false;
    }
    // t is written after every check has passed, so a refused word leaves the caller's time as it
    // was.
    t.hour = parts[0];
    t.minute = parts[1];
    t.second = parts[2];
    t.frame = parts[3];
    return true;
}

bool parseDate(const std::string& s, std::int64_t& days, std::string& error)
{
    int y = 0, m = 0, d = 0;
    char a = 0, b = 0;
    std::istringstream in(s);
    // The eof test refuses anything after the day, so "2020-01-01x" is a bad date. Day 31 passes
    // here for every month and is settled by the round trip below.
    if (!(in >> y >> a >> m >> b >> d) || a != '-' || b != '-' || !in.eof() || m < 1 || m > 12 ||
        d < 1 || d > 31) {
        error = "bad date '" + s + "' (YYYY-MM-DD)";
        return false;
    }
    days = daysFromCivil(y, m, d);
    // Converting back catches days that the month does not have: 2023-02-30 becomes 2023-03-02 and
    // no longer matches. The upper limit of 65533 keeps the whole day below kMaxFrames.
    int y2, m2, d2;
    civilFromDays(days, y2, m2, d2);
    if (y2 != y || m2 != m || d2 != d || days < 0 || days > 65533) {
        error = "date out of range '" + s + "' (1900-01-01 to 2079-06-04)";
        return false;
    }
    return true;
}

bool parseStatusWord(const std::string& s, std::uint16_t& out)
{
    static const struct { const char* name; std::uint16_t word; } names[] = {
        {"pending", kStatusPending}, {"done", kStatusDone},       {"running", kStatusRunning},
        {"standby", kStatusStandby}, {"notplayed", kStatusNotPlayed}, {"skipped", kStatusSkipped},
        {"cued", 0x0008},
    };
    // Names are tried first and match exactly, in lower case. Anything else has to be a number of
    // at most 0xFFFF.
    for (const auto& n : names)
        if (s == n.name) {
            out = n.word;
            return true;
        }
    unsigned long v;
    if (!parseUnsigned(s, 0xFFFF, v))
        return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

// Words without a name come out as four hex digits, a form that parseStatusWord reads back. There
// is no case for "cued", so a status set by that word is not shown under it.
std::string statusName(std::uint16_t w)
{
    switch (w) {
    case kStatusPending: return "pending";
    case kStatusDone: return "done";
    case kStatusRunning: return "running";
    case kStatusStandby: return "standby";
    case kStatusNotPlayed: return "notplayed";
    case kStatusSkipped: return "skipped";
    default: {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04X", w);
        return buf;
    }
    }
}

bool parseListNumber(const std::string& s, int& n, std::string& error)
{
    unsigned long v;
    // The number stays 1-based for the caller, who subtracts 1 to index lists_. Because 0 is
    // refused here, that index cannot be negative.
    if (!parseUnsigned(s, 1000, v) || v < 1 || v > kListCount) {
        error = "bad list number '" + s + "' (1 to 16)";
        return false;
    }
    n = static_cast<int>(v);
    return true;
}

// out is untouched on any other word. executeLocked relies on this when it passes live flags such
// as run_ straight in.
bool parseOnOff(const std::string& s, bool& out)
{
    if (s == "on") {
        out = true;
        return true;
    }
    if (s == "off") {
        out = false;
        return true;
    }
    return false;
}

// key=value of an event; false with error on an unknown key or a bad value.
bool applyEventKey(SimEvent& e, const std::string& key, const std::string& value, std::string& error)
{
    unsigned long v;
    if (key == "id")
        e.id = value;
    else if (key == "title")
        e.title = value;
    else if (key == "onair")
        return parseTime(value, e.onAir, 23, error);
    else if (key == "duration")
        return parseTime(value, e.duration, 99, error);
    else if (key == "seg") {
        // -1 stands for no segment and encodeRecord writes it as 0xFF. The limit of 99 comes from
        // the two BCD digits of the record byte.
        if (value == "none")
            e.segment = -1;
        else if (parseUnsigned(value, 99, v) && value.find('x') == std::string::npos)
            e.segment = static_cast<int>(v);
        else {
            error = "bad segment '" + value + "' (0 to 99 or none)";
            return false;
        }
    } else if (key == "type") {
        // Type 1 is accepted here even for a plain event. checkEvent judges it once all keys are
        // in, so type=1 and kind=0x0080 may come in either order.
        if (value == "primary")
            e.type = 0;
        else if (value == "secondary")
            e.type = 0x80;
        else if (parseUnsigned(value, 255, v))
            e.type = static_cast<std::uint8_t>(v);
        else {
            error = "bad type '" + value + "' (primary, secondary or 0 to 255)";
            return false;
        }
    } else if (key == "status") {
        if (!parseStatusWord(value, e.status)) {
            error = "bad status '" + value +
                    "' (pending, standby, running, done, skipped, notplayed, cued or a number)";
            return false;
        }
    } else if (key == "kind") {
        // This clears just the flag. The kind number and the extension texts stay in the event,
        // but recordSize and encodeRecord ignore them while extended is false.
        if (value == "none" || value == "plain")
            e.extended = false;
        else if (parseUnsigned(value, 0xFFFF, v)) {
            e.extended = true;
            e.kind = static_cast<std::uint16_t>(v);
        } else {
            error = "bad kind '" + value + "' (a 16-bit number such as 0x0080, or none)";
            return false;
        }
    } else if (key == "ext1")
        e.ext1 = value;
    else if (key == "ext2")
        e.ext2 = value;
    else if (key == "ext3")
        e.ext3 = value;
    else {
        // An error here makes the callers drop the whole event or change, so a misspelt key cannot
        // leave a half-applied edit in a list.
        error = "unknown event field '" + key + "'";
        return false;
    }
    return true;
}

bool splitKey(const std::string& word, std::string& key, std::string& value)
{
    // The first equals sign splits the word, so "title=a=b" gives the value "a=b". An empty value
    // is allowed, and "ext1=" clears that text.
    std::size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    key = word.substr(0, eq);
    value = word.substr(eq + 1);
    return true;
}

// <list> <id> <onair> <duration> <title> [key=value ...]; "at" (a 1-based position)
// only where allowPosition.
bool parseEventSpec(const std::vector<std::string>& a, std::size_t from, int& list, SimEvent& e,
                    int* position, std::string& error)
{
    // Five words are required after the keyword. With from = 1 the line therefore has at least six
    // words.
    if (a.size() < from + 5) {
        error = "expected: <list> <id> <onair> <duration> \"<title>\" [key=value ...]";
        return false;
    }
    if (!parseListNumber(a[from], list, error))
        return false;
    // Starting from a fresh event gives the fields that no key names their defaults. Whatever the
    // caller had in e is lost, even when a later word fails.
    e = SimEvent();
    e.id = a[from + 1];
    if (!parseTime(a[from + 2], e.onAir, 23, error) || !parseTime(a[from + 3], e.duration, 99, error))
        return false;
    e.title = a[from + 4];
    for (std::size_t i = from + 5; i < a.size(); ++i) {
        std::string key, value;
        if (!splitKey(a[i], key, value)) {
            error = "expected key=value, not '" + a[i] + "'";
            return false;
        }
        // Scenario lines pass no position pointer, so there "at=3" goes on to applyEventKey and is
        // refused as an unknown field. Position 0 is refused because the add command uses 0 for
        // "not given".
        if (key == "at" && position) {
            unsigned long v;
            if (!parseUnsigned(value, 100000, v) || v < 1) {
                error = "bad position '" + value + "'";
                return false;
            }
            *position = static_cast<int>(v);
            continue;
        }
        if (!applyEventKey(e, key, value, error))
            return false;
    }
    // The check waits for the last key, since a later title= or kind= can change whether the event
    // is valid.
    error = checkEvent(e);
    return error.empty();
}

bool parseStart(const std::vector<std::string>& a, std::size_t from, std::int64_t& frames,
                std::string& error)
{
    // [YYYY-MM-DD] HH:MM:SS.FF
    if (a.size() != from + 1 && a.size() != from + 2) {
        error = "expected: [YYYY-MM-DD] HH:MM:SS.FF";
        return false;
    }
    // The day comes from the frames passed in. "clock set 10:00:00" hands over the current time
    // and so stays on the same day; a date word replaces the day.
    std::int64_t days = frames / kFramesPerDay;
    if (a.size() == from + 2 && !parseDate(a[from], days, error))
        return false;
    TimeCode t;
    if (!parseTime(a.back(), t, 23, error))
        return false;
    // frames is assigned last, so a bad date or time leaves the caller's value unchanged.
    frames = days * kFramesPerDay + t.frames();
    return true;
}

bool parseClockMode(const std::vector<std::string>& a, std::size_t from, ClockMode& mode,
                    double& factor, std::string& error)
{
    // Word counts are matched exactly, so "real 2" is refused and does not silently drop the
    // factor.
    if (a.size() == from + 1 && a[from] == "real") {
        mode = ClockMode::Real;
        factor = 1.0;
        return true;
    }
    if (a.size() == from + 1 && a[from] == "fixed") {
        mode = ClockMode::Fixed;
        factor = 0.0;
        return true;
    }
    if (a.size() == from + 2 && a[from] == "accelerated") {
        char* end = nullptr;
        double f = std::strtod(a[from + 1].c_str(), &end);
        // The whole word must be a number. An empty word yields 0 and fails the lower bound; a NaN
        // fails it too, and infinity fails the upper one.
        if (end && *end == '\0' && f > 0 && f <= 10000) {
            mode = ClockMode::Accelerated;
            factor = f;
            return true;
        }
        error = "bad factor '" + a[from + 1] + "' (above 0, at most 10000)";
        return false;
    }
    error = "expected: real | fixed | accelerated <factor>";
    return false;
}

// Gives the computer's local wall clock in frames since 1900-01-01, on a whole second. The
// Simulator constructor uses it when neither an override nor the scenario names a start.
std::int64_t localNowFrames()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm_year counts from 1900 and tm_mon from 0, while daysFromCivil wants the full year and
    // months from 1.
    std::int64_t days = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return days * kFramesPerDay + ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * kFps;
}

// The lower bound keeps division and remainder by kFramesPerDay from going negative. The upper one
// keeps the day count within the 16 bits that systemStatusRecord writes.
std::int64_t clampFrames(std::int64_t f) { return std::max<std::int64_t>(0, std::min(f, kMaxFrames)); }

// Returns a 0-based index, or -1 when nothing matches. With duplicate ids the first event wins,
// and the others can be reached by position.
int findEvent(const SimList& list, const std::string& ref)
{
    // "#N" is the N-th event (1-based), anything else the first event with that id.
    if (ref.size() > 1 && ref[0] == '#') {
        // "#3" gives index 2. An id of two or more bytes that starts with '#' is taken as a
        // position, so such an event has to be addressed by its number.
        unsigned long v;
        if (parseUnsigned(ref.substr(1), 100000, v) && v >= 1 && v <= list.events.size())
            return static_cast<int>(v) - 1;
        return -1;
    }
    for (std::size_t i = 0; i < list.events.size(); ++i)
        if (list.events[i].id == ref)
            return static_cast<int>(i);
    return -1;
}

std::string describeEvent(const SimEvent& e)
{
    std::ostringstream out;
    out << e.id << ' ' << formatTime(e.onAir) << ' ' << formatTime(e.duration) << " \"" << e.title
        << "\" status=" << statusName(e.status);
    // Segment, type and kind appear when they are set, which keeps ordinary events short. The
    // extension texts are not listed.
    if (e.segment >= 0)
        out << " seg=" << e.segment;
    if (e.type)
        out << " type=" << int(e.type);
    if (e.extended) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04X", e.kind);
        out << " kind=" << buf;
    }
    return out.str();
}

// Starts with "ok" like the other successful answers of executeLocked. The text is written by
// hand, so a new command or key has to be added here as well.
const char* kHelp =
    "ok commands: help | show [list] | list <n> present|absent | "
    "add <n> <id> <onair> <duration> \"<title>\" [seg= type= status= kind= ext1= ext2= ext3= at=] | "
    "change <n> <id|#pos> key=value... | remove <n> <id|#pos> | move <n> <id|#pos> <pos> | "
    "status <n> <id|#pos> pending|standby|running|done|skipped|notplayed|cued|<word> | "
    "clock | clock set [YYYY-MM-DD] HH:MM:SS.FF | clock advance [-]HH:MM:SS.FF | "
    "clock real|fixed|accelerated <f> | run on|off | fail status on|off | drop | "
    "reply [status|events] normal|short|oversize|broken | stall on|off | quit";

} // namespace

// ---------------------------------------------------------------- days and texts

std::int64_t daysFromCivil(int y, int m, int d)
{
    // Howard Hinnant's days_from_civil, shifted to 1900-01-01.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The year is counted from March, so the leap day falls at its end. March 1 gives 0 and
    // January 1 gives (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the zero day to 1970-01-01 and 25567 moves it on to 1900-01-01. For that date
    // the sum is 584388 + 109513 - 719468 + 25567 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 25567;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day)
{
    // Undoes the shift of daysFromCivil. Day 0 gives 693901, which is era 4 and day 109513 within
    // it.
    std::int64_t z = days - 25567 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The extra terms take out the leap days before dividing by 365. Day 109513 gives (109513 - 75
    // + 2 - 0) / 365 = 299.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0. Day 306 of the year gives 1532 / 153 = 10, which is
    // January, and the year goes up by one below because January and February close the
    // March-based year.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

std::string formatTime(const TimeCode& t)
{
    char buf[32];
    // The result is in a form that parseTime reads, so a printed time can be typed back into a
    // command.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", t.hour, t.minute, t.second, t.frame);
    return buf;
}

std::string formatDateTime(std::int64_t frames)
{
    // frames must not be negative, or the remainders would be too. Clock values meet this because
    // clampFrames has bounded them.
    int y, m, d;
    civilFromDays(frames / kFramesPerDay, y, m, d);
    std::int64_t f = frames % kFramesPerDay;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%02d", y, m, d,
                  int(f / (3600 * kFps)), int(f / (60 * kFps) % 60), int(f / kFps % 60), int(f % kFps));
    return buf;
}

// ---------------------------------------------------------------- records

std::size_t recordSize(const SimEvent& e)
{
    if (!e.extended)
        return kPlainRecordSize;
    // The extended layout has 107 fixed bytes, and each text block adds a two-byte length. Two
    // blocks make 107 + 4 = 111, one makes 109, and three with a two-byte gap make 115. Kind
    // 0x0200 with texts of 2, 1 and 0 bytes takes 118.
    switch (e.kind) {
    case 0x0000: case 0x0080: case 0x0085: case 0x00A0: case 0x00A4:
    case 0x00A5: case 0x00B0: case 0x00B1: case 0x00B5: case 0x00E0:
        return 111 + e.ext1.size() + e.ext2.size();
    case 0x0100: case 0x0180: case 0x0185: case 0x01A0:
        return 109 + e.ext1.size();
    case 0x0200: case 0x0280:
        // Two text blocks, a word the module does not read, then the third block.
        return 115 + e.ext1.size() + e.ext2.size() + e.ext3.size();
    default:
        // Other kinds carry no text blocks, so extension texts given to them are not sent.
        return 107;
    }
}

void encodeRecord(const SimEvent& e, std::uint8_t* out)
{
    // out must have room for recordSize(e) bytes. They are all zeroed first, so offsets that are
    // not set below go out as 0.
    std::size_t size = recordSize(e);
    std::memset(out, 0, size);
    std::uint8_t* p = out;
    if (e.extended) {
        // An extended record starts with the byte 1 and its kind. A plain record starts with its
        // type byte, which is why checkEvent refuses type 1 there.
        out[0] = 1;
        putU16(out + 1, e.kind);
        // Moving p past the three-byte prefix lets the same offsets serve both layouts: the
        // identifier is at byte 16 of a plain record and at byte 19 of an extended one.
        p = out + 3;
    }
    p[0] = e.type;
    // Times go out as BCD with the frame first and the hour last, so 12:34:56 puts 0x56, 0x34,
    // 0x12 at bytes 13 to 15.
    p[12] = bcd(e.onAir.frame);
    p[13] = bcd(e.onAir.second);
    p[14] = bcd(e.onAir.minute);
    p[15] = bcd(e.onAir.hour);
    putFixedText(p + 16, 8, e.id);
    putFixedText(p + 24, 16, e.title);
    p[44] = bcd(e.duration.frame);
    p[45] = bcd(e.duration.second);
    p[46] = bcd(e.duration.minute);
    p[47] = bcd(e.duration.hour);
    // 0xFF is not a BCD value, so it cannot be confused with segments 0 to 99.
    p[50] = e.segment < 0 ? 0xFF : bcd(e.segment);
    putU16(p + 62, e.status);
    // Plain records and kinds without text blocks end here. Writing a block for them would run
    // past the size that was reserved.
    if (!e.extended || size == 107)
        return;
    std::uint8_t* b = out + 107;
    // Writes the length and then the bytes, and moves b to where the next block starts. The text
    // has no terminator or padding.
    auto block = [&b](const std::string& text) {
        putU16(b, static_cast<std::uint16_t>(text.size()));
        std::memcpy(b + 2, text.data(), text.size());
        b += 2 + text.size();
    };
    block(e.ext1);
    // The number of blocks is read back from the size, not from the kind. The sizes cannot
    // coincide, as two blocks need at least 111 + ext1 + ext2 bytes and three at least 115 + ext1
    // + ext2. A new layout in recordSize needs its case here too.
    if (size == 109 + e.ext1.size())
        return;
    block(e.ext2);
    if (size == 115 + e.ext1.size() + e.ext2.size() + e.ext3.size()) {
        b += 2;   // the unread word between the second and the third block stays 0
        block(e.ext3);
    }
}

std::vector<std::uint8_t> eventBuffer(const SimList& list, const std::uint8_t* requestHead,
                                      int maxRecords)
{
    // The head is eight bytes: the first six repeat the request and the last two hold the record
    // count. Without a request they stay zero.
    std::vector<std::uint8_t> buf(8, 0);
    if (requestHead)
        std::memcpy(buf.data(), requestHead, 6);
    int count = 0;
    // An absent list answers with the head alone and a count of 0, even when it holds events.
    if (list.present) {
        for (const SimEvent& e : list.events) {
            // A limit of 0 or less means no limit other than the message size.
            if (maxRecords > 0 && count >= maxRecords)
                break;
            std::size_t size = recordSize(e);
            // The first record that does not fit ends the reply, even if a shorter one follows, so
            // the records sent stay an unbroken run in list order.
            if (buf.size() + size > kMessageSize)
                break;   // only records that fit wholly
            std::size_t at = buf.size();
            buf.resize(at + size);
            // buf.data() is fetched again after each resize, because growing the vector may move
            // its bytes.
            encodeRecord(e, buf.data() + at);
            ++count;
        }
    }
    // The count is known after the loop, so it is filled in last.
    putU16(buf.data() + 6, static_cast<std::uint16_t>(count));
    return buf;
}

void systemStatusRecord(std::int64_t now, std::uint8_t* out)
{
    std::memset(out, 0, kSystemStatusSize);
    // These fields are plain binary, unlike the BCD of event records. At 01:02:03 f / kFps is
    // 3723, which gives second 3, minute 62 % 60 = 2 and hour 1.
    std::int64_t f = now % kFramesPerDay;
    out[2] = static_cast<std::uint8_t>(f % kFps);
    out[3] = static_cast<std::uint8_t>(f / kFps % 60);
    out[4] = static_cast<std::uint8_t>(f / (60 * kFps) % 60);
    out[5] = static_cast<std::uint8_t>(f / (3600 * kFps));
    // The day count has 16 bits. clampFrames stops the clock at day 65534, so the value fits.
    putU16(out + 12, static_cast<std::uint16_t>(now / kFramesPerDay));
}

void listStatusRecord(const SimList& list, std::uint8_t* out)
{
    std::memset(out, 0, kListStatusSize);
    out[0] = list.present ? 3 : 0;
    // One 32-bit change count spread over the four change bytes, first byte lowest:
    // every change moves the first byte, and the group repeats only after 2^32 changes.
    out[1] = static_cast<std::uint8_t>(list.changes);
    out[2] = static_cast<std::uint8_t>(list.changes >> 8);
    // The upper half is stored in reverse order, bits 16 to 23 at byte 41 and the highest at byte
    // 40. A count of 0x00010203 gives 03, 02, 01 and 00 at bytes 1, 2, 41 and 40.
    out[41] = static_cast<std::uint8_t>(list.changes >> 16);
    out[40] = static_cast<std::uint8_t>(list.changes >> 24);
}

// Returns an empty string for a valid event, otherwise the reason. Both parseEventSpec and the
// change command run it before an event reaches a list.
std::string checkEvent(const SimEvent& e)
{
    // The limits 8 and 16 are the field widths that encodeRecord gives to putFixedText. A longer
    // text would lose its end there.
    if (e.id.size() > 8)
        return "identifier '" + e.id + "' longer than 8 bytes (put the rest in ext1)";
    if (e.title.size() > 16)
        return "title '" + e.title + "' longer than 16 bytes (put the rest in ext2)";
    if (e.ext1.size() > kMaxExtension || e.ext2.size() > kMaxExtension || e.ext3.size() > kMaxExtension)
        return "extension text longer than 1024 bytes";
    if (!e.extended && e.type == 1)
        return "type byte 1 marks the extended layout: give the event a kind";
    return "";
}

// ---------------------------------------------------------------- tokenizer, scenario

bool tokenize(const std::string& line, std::vector<std::string>& out, std::string& error)
{
    // After a failure out holds the words read before the open quote, so callers must test the
    // result first.
    out.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        // A comment: '#' first on the line, or a '#' word of its own ("#3" is an event position).
        if (i >= n || (line[i] == '#' && (out.empty() || i + 1 >= n || line[i + 1] == ' ' || line[i + 1] == '\t')))
            return true;
        std::string word;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
                break;
            // A quote switches the mode without ending the word, so title="News at 6" is the
            // single word title=News at 6.
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            // Inside quotes a backslash takes the next character literally, which allows a quote
            // in a title. Outside quotes it is an ordinary character.
            if (quoted && c == '\\' && i + 1 < n) {
                word += line[i + 1];
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        if (quoted) {
            error = "unclosed quote";
            return false;
        }
        // A word may be empty: "" in quotes is pushed as an empty string, and it still counts as a
        // word.
        out.push_back(word);
    }
}

// Reads line by line and stops at the first error, with its line number in the result. Later lines
// are not looked at.
ScenarioResult parseScenario(const char* data, std::size_t size)
{
    ScenarioResult result;
    Scenario& sc = result.scenario;
    std::size_t pos = 0;
    int lineNo = 0;
    std::vector<std::string> a;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && data[end] != '\n')
            ++end;
        std::string line(data + pos, end - pos);
        // On a last line without a newline this goes one past size, which ends the loop. A
        // carriage return stays in the line and tokenize skips it as a blank.
        pos = end + 1;
        ++lineNo;
        std::string error;
        // Fills in the failure and returns a copy of the result, so each check can leave with one
        // return statement.
        auto fail = [&](const std::string& why) {
            result.ok = false;
            result.line = lineNo;
            result.error = "line " + std::to_string(lineNo) + ": " + why;
            return result;
        };
        // strtod and atoi stop at a zero byte, so "2\0x" would pass as the factor 2. The line is
        // refused before any word is read.
        if (line.find('\0') != std::string::npos)
            return fail("zero byte in the line");
        if (!tokenize(line, a, error))
            return fail(error);
        if (a.empty())
            continue;
        const std::string& kw = a[0];
        if (kw == "event") {
            int list = 0;
            SimEvent e;
            if (!parseEventSpec(a, 1, list, e, nullptr, error))
                return fail(error);
            // Tested before the push, so a list read from a scenario holds at most 10000 events.
            if (sc.lists[list - 1].events.size() >= 10000)
                return fail("more than 10000 events in list " + std::to_string(list));
            sc.lists[list - 1].events.push_back(e);
        } else if (kw == "list") {
            int list = 0;
            if (a.size() < 3 || a.size() > 4)
                return fail("expected: list <n> present|absent [\"<name>\"]");
            if (!parseListNumber(a[1], list, error))
                return fail(error);
            if (a[2] != "present" && a[2] != "absent")
                return fail("expected present or absent, not '" + a[2] + "'");
            // A later line for the same list overrides this one, but it leaves the name alone
            // unless it gives a new one.
            sc.lists[list - 1].present = a[2] == "present";
            if (a.size() == 4)
                sc.lists[list - 1].name = a[3];
        } else if (kw == "start") {
            std::int64_t frames = 0;
            // Exactly three words make the date compulsory, so the 0 in frames does not serve as a
            // default day.
            if (a.size() != 3)
                return fail("expected: start YYYY-MM-DD HH:MM:SS.FF");
            if (!parseStart(a, 1, frames, error))
                return fail(error);
            sc.hasStart = true;
            sc.start = frames;
        } else if (kw == "clock") {
            if (!parseClockMode(a, 1, sc.clock, sc.factor, error))
                return fail(error);
            // Without this flag the constructor ignores clock and factor and runs in real time.
            sc.hasClock = true;
        } else if (kw == "run") {
            if (a.size() != 2 || !parseOnOff(a[1], sc.run))
                return fail("expected: run on|off");
        } else {
            return fail("unknown keyword '" + kw + "' (event, list, start, clock, run)");
        }
    }
    result.ok = true;
    return result;
}

// ---------------------------------------------------------------- the simulator

Simulator::Simulator(const Scenario& sc, std::int64_t startOverride, int clockOverride,
                     double factorOverride)
    : lists_(sc.lists), run_(sc.run)
{
    // The scenario gives the clock if it has one, otherwise real time. An override of 0 or more
    // then replaces mode and factor together.
    ClockMode mode = sc.hasClock ? sc.clock : ClockMode::Real;
    double factor = sc.hasClock ? sc.factor : 1.0;
    if (clockOverride >= 0) {
        // The number is cast without a check, so the caller has to pass the value of a ClockMode
        // enumerator.
        mode = static_cast<ClockMode>(clockOverride);
        factor = factorOverride;
    }
    if (mode == ClockMode::Real)
        factor = 1.0;
    // The order is override, scenario, then the local time. A negative override means none was
    // given.
    std::int64_t start = startOverride >= 0 ? startOverride : sc.hasStart ? sc.start : localNowFrames();
    rebase(start, mode, factor);
}

// Starts the clock anew at frames. Outside the constructor the caller must hold lock_, since
// base_, anchorMs_, mode_ and factor_ have to change together for nowLocked.
void Simulator::rebase(std::int64_t frames, ClockMode mode, double factor)
{
    base_ = clampFrames(frames);
    anchorMs_ = louthnet::nowMs();
    mode_ = mode;
    // Fixed and real time set their own factor, so a stale one from an earlier mode cannot carry
    // over.
    factor_ = mode == ClockMode::Fixed ? 0.0 : mode == ClockMode::Real ? 1.0 : factor;
}

std::int64_t Simulator::nowLocked() const
{
    if (mode_ == ClockMode::Fixed)
        return base_;
    // With factor 2, 500 ms give 500 * 2 * kFps / 1000 = kFps frames, one simulated second. The
    // time is worked out from the anchor on each call, so dropped part-frames do not add up.
    double elapsed = static_cast<double>(louthnet::nowMs() - anchorMs_) * factor_ * kFps / 1000.0;
    return clampFrames(base_ + static_cast<std::int64_t>(elapsed));
}

std::int64_t Simulator::now()
{
    // lock_ is not recursive. Code that already holds it must call nowLocked instead, or it would
    // block on itself.
    std::lock_guard<std::mutex> guard(lock_);
    return nowLocked();
}

void Simulator::addChanges(int list, std::uint32_t n)
{
    // Raises the count without touching an event, so a client sees a changed list with the same
    // content. A list number out of range is ignored.
    std::lock_guard<std::mutex> guard(lock_);
    if (list >= 1 && list <= kListCount)
        lists_[list - 1].changes += n;
}

void Simulator::runDay()
{
    // Each event is running from its on-air time for its duration, done after it;
    // a skipped event stays skipped, one still to come keeps its status.
    if (!run_)
        return;
    // Only the time of day counts, not the date. The caller must hold lock_.
    std::int64_t t = nowLocked() % kFramesPerDay;
    for (SimList& list : lists_) {
        bool changed = false;
        for (SimEvent& e : list.events) {
            if (e.status == kStatusSkipped)
                continue;
            std::int64_t start = e.onAir.frames();
            std::int64_t stop = start + e.duration.frames();
            std::uint16_t want = e.status;
            // The end is tested first. An event at 10:00:00 lasting 00:30:00 is running until
            // 10:30:00.00 and done from that frame on; one of zero length goes straight to done.
            if (t >= stop)
                want = kStatusDone;
            else if (t >= start)
                want = kStatusRunning;
            // A status set by hand on an event that has started is replaced here on the next pass,
            // unless it is skipped or the day is off.
            if (want != e.status) {
                e.status = want;
                changed = true;
            }
        }
        // One pass adds one change per list, however many of its events moved on.
        if (changed)
            ++list.changes;
    }
}

bool Simulator::statusReply(std::vector<std::uint8_t>& payload, ReplyShape& shape)
{
    std::lock_guard<std::mutex> guard(lock_);
    // The shape is handed over even when the reply fails. Broken has no effect on the payload
    // here, so acting on it is left to the caller.
    shape = statusShape_;
    if (failStatus_) {
        payload.clear();
        return false;
    }
    // Event statuses are brought up to date first, so that the change counts in the reply include
    // this pass.
    runDay();
    // The payload is one system record followed by a record for each list in order, list 1 first.
    payload.assign(kSystemStatusSize + kListCount * kListStatusSize, 0);
    systemStatusRecord(nowLocked(), payload.data());
    for (int i = 0; i < kListCount; ++i)
        listStatusRecord(lists_[i], payload.data() + kSystemStatusSize + i * kListStatusSize);
    // The damaged shapes are made from a complete payload: half of it, or 64 filler bytes after
    // it.
    if (shape == ReplyShape::Short)
        payload.resize(payload.size() / 2);
    else if (shape == ReplyShape::Oversize)
        payload.resize(payload.size() + 64, 0xEE);
    return true;
}

std::uint8_t Simulator::eventsReply(const std::uint8_t* request, std::size_t size,
                                    std::vector<std::uint8_t>& payload, ReplyShape& shape)
{
    std::lock_guard<std::mutex> guard(lock_);
    shape = eventsShape_;
    payload.clear();
    // The request is exactly eight bytes, with the list number at bytes 2 and 3 and the record
    // limit at 6 and 7. A refused request leaves the payload empty.
    if (!request || size != 8)
        return louthnet::kStatusBadInput;
    int list = louthnet::getU16(request + 2);
    if (list < 1 || list > kListCount)
        return louthnet::kStatusBadInput;
    runDay();
    // The limit is signed: 0xFFFF becomes -1, which eventBuffer takes as no limit.
    int maxRecords = static_cast<std::int16_t>(louthnet::getU16(request + 6));
    payload = eventBuffer(lists_[list - 1], request, maxRecords);
    // The short form keeps the head whole and halves the rest, so 208 bytes become 8 + 200 / 2 =
    // 108. The oversize form fills up to 100 bytes beyond the largest message.
    if (shape == ReplyShape::Short)
        payload.resize(8 + (payload.size() - 8) / 2);   // the head still counts every record
    else if (shape == ReplyShape::Oversize)
        payload.resize(kMessageSize + 100, 0xEE);
    return louthnet::kStatusOk;
}

bool Simulator::stalled() const
{
    // The flag is written under the same lock by the stall command, which may run on another
    // thread.
    std::lock_guard<std::mutex> guard(lock_);
    return stall_;
}

bool Simulator::quitRequested() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return quit_;
}

void Simulator::setDropHook(std::function<int()> hook)
{
    // The hook returns how many connections it closed. Replacing it is guarded because execute
    // copies it under the same lock.
    std::lock_guard<std::mutex> guard(lock_);
    dropHook_ = std::move(hook);
}

std::string Simulator::execute(const std::string& line)
{
    std::vector<std::string> a;
    std::string error;
    if (!tokenize(line, a, error))
        return "error: " + error;
    // A blank line or a comment has an empty answer, neither "ok" nor "error".
    if (a.empty())
        return "";
    if (a[0] == "drop" && a.size() == 1) {
        // The hook takes the server's lock, never ours: call it outside.
        std::function<int()> hook;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A copy is taken so that the hook can run after the lock is released, even if
            // setDropHook replaces it meanwhile.
            hook = dropHook_;
        }
        int n = hook ? hook() : 0;
        return "ok dropped " + std::to_string(n) + " connection" + (n == 1 ? "" : "s");
    }
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // Statuses are moved on first, so a command shows and edits the lists as they stand at
        // this moment.
        runDay();
        return executeLocked(a);
    } catch (const std::exception& e) {
        // An exception becomes an error answer. The guard has already released lock_ when this
        // runs.
        return std::string("error: ") + e.what();
    }
}

// Needs lock_ held and at least one word in a; execute sees to both. Each branch checks its words
// before it changes anything.
std::string Simulator::executeLocked(std::vector<std::string>& a)
{
    std::string error;
    const std::string cmd = a[0];
    auto bad = [](const std::string& why) { return "error: " + why; };
    // Each edit of a list must be followed by this, since the count is how the status reply shows
    // that a list has changed. The list number has to be checked already.
    auto bump = [this](int list) { ++lists_[list - 1].changes; };

    if (cmd == "help")
        return kHelp;
    if (cmd == "quit") {
        // Just raises the flag that quitRequested reports, so this answer can still be returned.
        quit_ = true;
        return "ok bye";
    }
    if (cmd == "show") {
        std::ostringstream out;
        if (a.size() == 1) {
            out << "ok clock " << formatDateTime(nowLocked()) << ' '
                << (mode_ == ClockMode::Fixed ? "fixed" : mode_ == ClockMode::Real ? "real" : "accelerated")
                << "; run " << (run_ ? "on" : "off") << "; lists";
            // Lists that are both absent and empty are left out of the summary.
            for (int i = 0; i < kListCount; ++i)
                if (lists_[i].present || !lists_[i].events.empty())
                    out << ' ' << i + 1 << (lists_[i].present ? "" : " absent") << " ("
                        << lists_[i].events.size() << " events, changes " << lists_[i].changes << ')';
            return out.str();
        }
        int n = 0;
        // A wrong word count skips parseListNumber and leaves error empty, which selects the usage
        // text. Otherwise the parser's own message is shown.
        if (a.size() != 2 || !parseListNumber(a[1], n, error))
            return bad(error.empty() ? "expected: show [list]" : error);
        const SimList& l = lists_[n - 1];
        out << "ok list " << n << (l.present ? " present" : " absent") << " changes " << l.changes << ':';
        for (std::size_t i = 0; i < l.events.size(); ++i)
            out << (i ? "; " : " ") << i + 1 << ' ' << describeEvent(l.events[i]);
        return out.str();
    }
    if (cmd == "list") {
        int n = 0;
        if (a.size() != 3 || !parseListNumber(a[1], n, error) || (a[2] != "present" && a[2] != "absent"))
            return bad(error.empty() ? "expected: list <n> present|absent" : error);
        bool present = a[2] == "present";
        // Setting the state a list already has is no change and leaves its count alone.
        if (lists_[n - 1].present != present) {
            lists_[n - 1].present = present;
            bump(n);
        }
        return "ok list " + a[1] + " " + a[2];
    }
    if (cmd == "add" || cmd == "event") {   // "event" so scenario lines can be pasted
        int n = 0, at = 0;
        SimEvent e;
        if (!parseEventSpec(a, 1, n, e, &at, error))
            return bad(error);
        auto& events = lists_[n - 1].events;
        // 0 means no position was given and appends. A position past the end is cut to it: at=50
        // in a list of 4 inserts at index 4 and reports position 5.
        std::size_t where = at == 0 ? events.size() : std::min<std::size_t>(at - 1, events.size());
        events.insert(events.begin() + static_cast<std::ptrdiff_t>(where), e);
        bump(n);
        return "ok added " + e.id + " to list " + a[1] + " at " + std::to_string(where + 1);
    }
    if (cmd == "change" || cmd == "remove" || cmd == "move" || cmd == "status") {
        int n = 0;
        if (a.size() < 3)
            return bad("expected: " + cmd + " <list> <id|#pos> ...");
        if (!parseListNumber(a[1], n, error))
            return bad(error);
        auto& events = lists_[n - 1].events;
        // The index holds until events is altered, so each branch below uses it before any insert
        // or erase moves things.
        int i = findEvent(lists_[n - 1], a[2]);
        if (i < 0)
            return bad("no event '" + a[2] + "' in list " + a[1]);
        if (cmd == "remove") {
            if (a.size() != 3)
                return bad("expected: remove <list> <id|#pos>");
            events.erase(events.begin() + i);
            bump(n);
            return "ok removed " + a[2] + " from list " + a[1];
        }
        if (cmd == "move") {
            unsigned long to;
            if (a.size() != 4 || !parseUnsigned(a[3], 100000, to) || to < 1 || to > events.size())
                return bad("expected: move <list> <id|#pos> <position 1 to " +
                           std::to_string(events.size()) + ">");
            // The copy is needed because erase destroys the original. The position is the final
            // one: moving #1 to 3 in A B C D leaves B C D, then B C A D.
            SimEvent e = events[i];
            events.erase(events.begin() + i);
            events.insert(events.begin() + static_cast<std::ptrdiff_t>(to - 1), e);
            bump(n);
            return "ok moved " + a[2] + " to " + a[3];
        }
        if (cmd == "status") {
            std::uint16_t word;
            if (a.size() != 4 || !parseStatusWord(a[3], word))
                return bad("expected: status <list> <id|#pos> pending|standby|running|done|skipped|notplayed|cued|<word>");
            // The status is stored without comparing, so setting the same word again still counts
            // as a change.
            events[i].status = word;
            bump(n);
            return "ok " + a[2] + " " + statusName(word);
        }
        // The keys are applied to a copy, so an error in the third key does not leave the first
        // two in the list.
        SimEvent e = events[i];
        if (a.size() < 4)
            return bad("expected: change <list> <id|#pos> key=value ...");
        for (std::size_t k = 3; k < a.size(); ++k) {
            std::string key, value;
            if (!splitKey(a[k], key, value))
                return bad("expected key=value, not '" + a[k] + "'");
            if (!applyEventKey(e, key, value, error))
                return bad(error);
        }
        error = checkEvent(e);
        if (!error.empty())
            return bad(error);
        events[i] = e;
        bump(n);
        return "ok changed " + describeEvent(e);
    }
    if (cmd == "clock") {
        if (a.size() == 1)
            return "ok clock " + formatDateTime(nowLocked());
        if (a[1] == "set") {
            // Passing the current time lets parseStart keep today's date when the command gives a
            // time alone.
            std::int64_t frames = nowLocked();
            if (!parseStart(a, 2, frames, error))
                return bad(error);
            rebase(frames, mode_, factor_);
            // Run again because execute made its pass at the old time. Events that lie ahead of
            // the new time keep their status and are not set back to pending.
            runDay();
            return "ok clock " + formatDateTime(nowLocked());
        }
        if (a[1] == "advance") {
            if (a.size() != 3)
                return bad("expected: clock advance [-]HH:MM:SS.FF");
            // parseTime takes digits only, so the sign is removed first and applied to the frames.
            bool back = !a[2].empty() && a[2][0] == '-';
            TimeCode t;
            if (!parseTime(back ? a[2].substr(1) : a[2], t, 99, error))
                return bad(error);
            // Mode and factor stay as they are. A step back beyond 1900-01-01 stops there, because
            // rebase clamps the result.
            rebase(nowLocked() + (back ? -t.frames() : t.frames()), mode_, factor_);
            runDay();
            return "ok clock " + formatDateTime(nowLocked());
        }
        ClockMode mode;
        double factor;
        // Any other word is tried as a mode. The usage text replaces the parser's message so that
        // it also names set and advance.
        if (!parseClockMode(a, 1, mode, factor, error))
            return bad("expected: clock [set ...|advance ...|real|fixed|accelerated <f>]");
        // Starting from the current time makes the switch seamless: fixed freezes the clock where
        // it stands, and a new factor counts from now on.
        rebase(nowLocked(), mode, factor);
        return "ok clock " + a[1];
    }
    if (cmd == "run") {
        if (a.size() != 2 || !parseOnOff(a[1], run_))
            return bad("expected: run on|off");
        // Turning the day on takes effect at once. After "run off" this call returns without doing
        // anything.
        runDay();
        return "ok run " + a[1];
    }
    if (cmd == "fail") {
        // The flag is the last thing tested, so a wrong word before it cannot change failStatus_.
        if (a.size() != 3 || a[1] != "status" || !parseOnOff(a[2], failStatus_))
            return bad("expected: fail status on|off");
        return "ok fail status " + a[2];
    }
    if (cmd == "stall") {
        if (a.size() != 2 || !parseOnOff(a[1], stall_))
            return bad("expected: stall on|off");
        return "ok stall " + a[1];
    }
    if (cmd == "reply") {
        std::string target = "events";
        std::size_t k = 1;
        // With three words the middle one names the target. With two, the shape applies to the
        // events reply, so "reply short" leaves the status reply alone.
        if (a.size() == 3) {
            target = a[1];
            k = 2;
        }
        if (a.size() < 2 || a.size() > 3 || (target != "events" && target != "status" && target != "all"))
            return bad("expected: reply [status|events|all] normal|short|oversize|broken");
        ReplyShape shape;
        if (a[k] == "normal")
            shape = ReplyShape::Normal;
        else if (a[k] == "short")
            shape = ReplyShape::Short;
        else if (a[k] == "oversize")
            shape = ReplyShape::Oversize;
        else if (a[k] == "broken")
            shape = ReplyShape::Broken;
        else
            return bad("expected normal, short, oversize or broken, not '" + a[k] + "'");
        if (a.size() == 2 && shape == ReplyShape::Normal)
            target = "all";   // "reply normal" mends both
        // The two tests are written as exclusions so that "all" passes both. "reply events normal"
        // has three words and resets the events reply alone.
        if (target != "status")
            eventsShape_ = shape;
        if (target != "events")
            statusShape_ = shape;
        return "ok reply " + target + " " + a[k];
    }
    return bad("unknown command '" + cmd + "' (try help)");
}

} // namespace louthsim
