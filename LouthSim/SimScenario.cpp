// SimScenario.cpp : the scenario text of LouthSim: the tokenizer, the words shared
// with the command lines (times, dates, lists, statuses, event fields) and the parser.
#include "SimModel.h"
#include "SimGrammar.h"

#include <cstdlib>
#include <sstream>

namespace louthsim {

// Writes out only on success. Signs and spaces are refused, and a leading zero does not mean
// octal: "010" is ten. A bare "0x" is too short for the hex branch and fails at the 'x'.
bool parseUnsigned(const std::string& s, unsigned long max, unsigned long& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    int base = 10;
    std::size_t i = 0;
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
        // Testing max after each digit keeps v small. With the largest limit used here, 100000,
        // the next step is at most 16 * 100000 + 15, which fits in 32 bits.
        v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
        if (v > max)
            return false;
    }
    out = v;
    return true;
}

// t is written at the very end, so a refused time leaves the caller's value as it was. Callers
// pass 23 for a time of day and 99 for a duration or a clock step.
bool parseTime(const std::string& s, TimeCode& t, int maxHour, std::string& error)
{
    // HH:MM:SS, HH:MM:SS.FF or HH:MM:SS:FF
    int parts[4] = {0, 0, 0, 0};
    int n = 0;
    std::size_t i = 0;
    // Each pass reads one part of one or two digits, so "1:2:3" is accepted; i marks where the
    // next part starts and n counts the parts read.
    while (n < 4) {
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        if (j == i || j - i > 2)
            break;
        parts[n++] = std::atoi(s.substr(i, j - i).c_str());
        if (j == s.size()) {
            i = j;
            break;
        }
        char sep = s[j];
        // n already counts the part just read, so the dot is accepted after the seconds and
        // "10.00.00" is refused.
        if (!(sep == ':' || (sep == '.' && n == 3)))
            break;
        i = j + 1;
    }
    // A break leaves i at the start of the part that did not end properly. "10:00:00.5x" stops
    // with i at 9 while the text has 11 bytes, so it is refused.
    if ((n != 3 && n != 4) || i != s.size()) {
        error = "bad time '" + s + "' (HH:MM:SS.FF)";
        return false;
    }
    if (parts[0] > maxHour || parts[1] > 59 || parts[2] > 59 || parts[3] >= kFps) {
        error = "time out of range '" + s + "'";
        return false;
    }
    t.hour = parts[0];
    t.minute = parts[1];
    t.second = parts[2];
    t.frame = parts[3];
    return true;
}

namespace {

bool parseDate(const std::string& s, std::int64_t& days, std::string& error)
{
    int y = 0, m = 0, d = 0;
    char a = 0, b = 0;
    std::istringstream in(s);
    // Reaching the end of the stream after the day number is required, which refuses text behind
    // the date. The range tests here are coarse and let 30 February through.
    if (!(in >> y >> a >> m >> b >> d) || a != '-' || b != '-' || !in.eof() || m < 1 || m > 12 ||
        d < 1 || d > 31) {
        error = "bad date '" + s + "' (YYYY-MM-DD)";
        return false;
    }
    days = daysFromCivil(y, m, d);
    int y2, m2, d2;
    // Converting back finds days the month does not have: 30 February cannot come back as itself,
    // so it is refused. The day count must also lie between 0 and 65533.
    civilFromDays(days, y2, m2, d2);
    if (y2 != y || m2 != m || d2 != d || days < 0 || days > 65533) {
        error = "date out of range '" + s + "' (1900-01-01 to 2079-06-04)";
        return false;
    }
    return true;
}

} // namespace

namespace {
// "cued", the name 0x0008 had before, is still taken so that stored scenarios keep
// their words; the component reads that word as running, hence its name now.
const struct { const char* name; std::uint16_t word; } kStatusNames[] = {
    {"pending", kStatusPending},   {"standby", kStatusStandby}, {"running", kStatusRunning},
    {"running8", kStatusRunning8}, {"done", kStatusDone},       {"skipped", kStatusSkipped},
    {"notplayed", kStatusNotPlayed}, {"cued", kStatusRunning8},
};
} // namespace

// Names are tried first, then numbers, so "running", "2" and "0x0002" all give the same word. The
// limit of 0xFFFF makes the cast below lossless.
bool parseStatusWord(const std::string& s, std::uint16_t& out)
{
    for (const auto& n : kStatusNames)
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

// Table order matters: "running8" stands before "cued", so 0x0008 is printed as running8. The
// result points to static text and is not to be freed.
const char* statusWordName(std::uint16_t word)
{
    // The first name of a word is its own; later ones are old names.
    for (const auto& n : kStatusNames)
        if (n.word == word)
            return n.name;
    return nullptr;
}

// A success guarantees n from 1 to 16, and callers index the lists with n - 1 without another
// check.
bool parseListNumber(const std::string& s, int& n, std::string& error)
{
    unsigned long v;
    if (!parseUnsigned(s, 1000, v) || v < 1 || v > kListCount) {
        error = "bad list number '" + s + "' (1 to 16)";
        return false;
    }
    n = static_cast<int>(v);
    return true;
}

// Leaves out untouched on any other word, so callers may pass a live flag.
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
    // Text fields are stored as given, without a length test; callers run checkEvent once all keys
    // are applied. Keys applied before a failing one stay in e, so callers work on an event they
    // can throw away.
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
        if (value == "none")
            e.segment = -1;
        else if (parseUnsigned(value, 99, v) && value.find('x') == std::string::npos)
            e.segment = static_cast<int>(v);
        else {
            error = "bad segment '" + value + "' (0 to 99 or none)";
            return false;
        }
    } else if (key == "type") {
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
                    "' (pending, standby, running, running8, done, skipped, notplayed or a number)";
            return false;
        }
    } else if (key == "kind") {
        // The word clears the flag and leaves the kind number in place. A number, even 0, switches
        // the event to the extended layout; the ext1 to ext3 keys do not.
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
        error = "unknown event field '" + key + "'";
        return false;
    }
    return true;
}

bool splitKey(const std::string& word, std::string& key, std::string& value)
{
    // Splits at the first '=', so "title=a=b" gives the value "a=b", and "title=" gives an empty
    // one.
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
    // Five fixed words must follow from. For "add" and "event" from is 1, so the list is a[1], the
    // title a[5], and the keys start at a[6].
    if (a.size() < from + 5) {
        error = "expected: <list> <id> <onair> <duration> \"<title>\" [key=value ...]";
        return false;
    }
    if (!parseListNumber(a[from], list, error))
        return false;
    // Resets to the defaults, so an event without keys is standby, primary, plain and has no
    // segment.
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
        // Without a position pointer, as in scenario text, "at" falls through to applyEventKey and
        // is refused as an unknown field.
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
    // Checked last, because a key such as id= or title= may have replaced one of the fixed words.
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
    // frames is input as well as output: its day is the default when no date is given. It is
    // written again only once both words are valid.
    std::int64_t days = frames / kFramesPerDay;
    if (a.size() == from + 2 && !parseDate(a[from], days, error))
        return false;
    TimeCode t;
    if (!parseTime(a.back(), t, 23, error))
        return false;
    // 1900-01-02 00:00:01.00 is day 1 and 30 frames, so 2592000 + 30 = 2592030.
    frames = days * kFramesPerDay + t.frames();
    return true;
}

// mode and factor change only on success, so a refused line keeps the caller's clock settings.
bool parseClockMode(const std::vector<std::string>& a, std::size_t from, ClockMode& mode,
                    double& factor, std::string& error)
{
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
        // The whole word must be a number. An empty word gives 0 and fails f > 0, as NaN does;
        // infinity fails the upper limit.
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

// ---------------------------------------------------------------- tokenizer, scenario

bool tokenize(const std::string& line, std::vector<std::string>& out, std::string& error)
{
    // Clearing here lets parseScenario reuse one vector for all its lines.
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
            // Quotes switch the mode inside a word and are dropped, so title="A B" is the single
            // word title=A B, and "" alone gives an empty word.
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            // A backslash escapes the next byte inside quotes; outside them it is an ordinary
            // character.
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
        out.push_back(word);
    }
}

ScenarioResult parseScenario(const char* data, std::size_t size)
{
    ScenarioResult result;
    Scenario& sc = result.scenario;
    std::size_t pos = 0;
    int lineNo = 0;
    std::vector<std::string> a;
    while (pos < size) {
        std::size_t end = pos;
        // Lines end at '\n'; the '\r' of a Windows line end is left in and skipped by tokenize as
        // white space.
        while (end < size && data[end] != '\n')
            ++end;
        std::string line(data + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        std::string error;
        // Returns a copy of result, so parsing stops at the first bad line. Blank and comment
        // lines count in lineNo, which keeps it in step with a text editor.
        auto fail = [&](const std::string& why) {
            result.ok = false;
            result.line = lineNo;
            result.error = "line " + std::to_string(lineNo) + ": " + why;
            return result;
        };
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
            // Tested before the insertion: the 10000th event of a list is taken and the next one
            // fails.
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
            // Event lines do not set this flag, so a list that has events but no "list ...
            // present" line stays absent. The two kinds of line may come in any order.
            sc.lists[list - 1].present = a[2] == "present";
            if (a.size() == 4)
                sc.lists[list - 1].name = a[3];
        } else if (kw == "start") {
            std::int64_t frames = 0;
            // The date is required here, since frames starts at 0 and a time alone would land on
            // 1900-01-01.
            if (a.size() != 3)
                return fail("expected: start YYYY-MM-DD HH:MM:SS.FF");
            if (!parseStart(a, 1, frames, error))
                return fail(error);
            sc.hasStart = true;
            sc.start = frames;
        } else if (kw == "clock") {
            if (!parseClockMode(a, 1, sc.clock, sc.factor, error))
                return fail(error);
            // Tells a written "clock real" apart from the default, which has the same mode and
            // factor.
            sc.hasClock = true;
        } else if (kw == "run") {
            if (a.size() != 2 || !parseOnOff(a[1], sc.run))
                return fail("expected: run on|off");
        } else {
            return fail("unknown keyword '" + kw + "' (event, list, start, clock, run)");
        }
    }
    // Reached when every line was accepted; an empty text also counts as a valid scenario, with
    // all lists absent and empty.
    result.ok = true;
    return result;
}

} // namespace louthsim
