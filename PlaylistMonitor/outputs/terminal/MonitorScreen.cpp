// MonitorScreen.cpp : laying out the live view and the summary.
#include "MonitorScreen.h"

#include "MonitorConsole.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid one.
size_t Utf8SequenceLength(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
        return 0;   // overlong, surrogate or beyond U+10FFFF
    return len;
}

// The next character of the text at s[i]: its bytes as shown (a control character or
// bytes that are not UTF-8 become '?', so nothing written can move the cursor) and how
// far it reaches; i moves past it.
struct ShownCharacter {
    const char* bytes;
    size_t length;
};

ShownCharacter NextCharacter(const std::string& s, size_t& i)
{
    const size_t len = Utf8SequenceLength(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 0 || (len == 1 && (c < 0x20 || c == 0x7F))) {
        ++i;
        return ShownCharacter{"?", 1};
    }
    // C1 controls (U+0080..U+009F) are cursor controls on some terminals too.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        i += 2;
        return ShownCharacter{"?", 1};
    }
    const char* at = s.data() + i;
    i += len;
    return ShownCharacter{at, len};
}

// True when every byte is a printable ASCII character: each shows as itself, one a byte.
bool PlainAscii(const std::string& s)
{
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

// How many characters the text shows as (see NextCharacter). A frame of the screen cuts
// and pads hundreds of texts: no character is copied to count them.
size_t CharacterCount(const std::string& s)
{
    if (PlainAscii(s))
        return s.size();
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n)
        NextCharacter(s, i);
    return n;
}

// The first n characters of the text as shown, appended to out.
void AppendCharacters(std::string& out, const std::string& s, size_t n)
{
    for (size_t i = 0; i < s.size() && n > 0; --n) {
        const ShownCharacter c = NextCharacter(s, i);
        out.append(c.bytes, c.length);
    }
}

std::string Cut(const std::string& s, size_t width)
{
    if (PlainAscii(s)) {
        if (s.size() <= width)
            return s;
        std::string out = s.substr(0, width > 0 ? width - 1 : 0);
        if (width > 0)
            out += "\xE2\x80\xA6";   // U+2026, the cut is visible
        return out;
    }
    const size_t chars = CharacterCount(s);
    std::string out;
    out.reserve(s.size() + 3);
    if (chars <= width) {
        AppendCharacters(out, s, chars);
        return out;
    }
    AppendCharacters(out, s, width > 0 ? width - 1 : 0);
    if (width > 0)
        out += "\xE2\x80\xA6";   // U+2026, the cut is visible
    return out;
}

EntrySnapshot Shown(const EntrySnapshot& s, long shift)
{
    if (shift == 0)
        return s;
    AutomationClock c;
    c.known = true;
    c.date = s.date;
    c.time = s.onAir;
    c = ShiftClock(c, shift);
    EntrySnapshot out = s;
    out.date = c.date;
    out.onAir = c.time;
    return out;
}

std::string EventName(const MonitorRow& r)
{
    std::string name = r.snap.id + " " + r.snap.title;
    if (r.snap.segment >= 0)
        name += " (seg " + std::to_string(r.snap.segment) + ")";
    return name;
}

// The name in at most chars characters: the title is cut first, then dropped, so that the
// identifier and the segment stay.
std::string NameIn(const MonitorRow* r, const std::string& none, size_t chars)
{
    if (!r)
        return Cut(none, chars);
    const std::string whole = EventName(*r);
    if (CharacterCount(whole) <= chars)
        return whole;
    const std::string seg = r->snap.segment >= 0 ? " (seg " + std::to_string(r->snap.segment) + ")" : std::string();
    const size_t id = CharacterCount(r->snap.id);
    if (chars >= id + seg.size() + 3)
        return r->snap.id + " " + Cut(r->snap.title, chars - id - seg.size() - 1) + seg;
    if (chars >= id + seg.size())
        return r->snap.id + seg;
    return Cut(whole, chars);
}

// The fewest characters a name is shown in: its identifier and segment.
size_t NameLeast(const MonitorRow* r, const std::string& none)
{
    if (!r)
        return CharacterCount(none);
    return CharacterCount(r->snap.id) + (r->snap.segment >= 0 ? 6 + std::to_string(r->snap.segment).size() + 1 : 0);
}

struct Columns {
    size_t id, title;
    bool wide;   // TYPE and DATE too
};

Columns ColumnsFor(int cols)
{
    // marker 3, SEG 3, STATUS 10, ON AIR 11, DURATION 11 and the blanks between: 42
    const int usable = std::max(cols - 1, 40);
    Columns c;
    c.wide = usable >= 110;
    const int fixed = 3 + 1 + 4 + 11 + 12 + 11 + (c.wide ? 10 + 11 : 0);
    c.id = c.wide ? 16 : 8;
    const int left = usable - fixed - static_cast<int>(c.id) - 1;
    c.title = static_cast<size_t>(std::max(left, 8));
    if (c.wide && c.title > 48)
        c.title = 48;
    return c;
}

std::string RowLine(const MonitorRow& r, const Columns& c, long shift)
{
    const EntrySnapshot s = Shown(r.snap, shift);
    std::string line = (s.status == Running ? " > " : "   ") + FitText(s.id, c.id) + ' ' + FitText(s.title, c.title) + ' ' +
                       FitText(s.segment < 0 ? "  -" : (s.segment < 10 ? "  " : " ") + std::to_string(s.segment), 3) +
                       ' ' + FitText(StatusName(s.status), 10) + ' ';
    if (c.wide)
        line += FitText(s.type == PrimaryEvent ? "Primary" : "Secondary", 9) + ' ';
    line += FormatTimeCode(s.onAir) + ' ' + FormatTimeCode(s.duration);
    if (c.wide)
        line += ' ' + FormatDate(s.date);
    return line;
}

std::string ColumnLine(const Columns& c)
{
    std::string line = "   " + FitText("ID", c.id) + ' ' + FitText("TITLE", c.title) + ' ' + "SEG" + ' ' +
                       FitText("STATUS", 10) + ' ';
    if (c.wide)
        line += FitText("TYPE", 9) + ' ';
    line += FitText("ON AIR", 11) + ' ' + "DURATION   ";
    if (c.wide)
        line += " DATE";
    return line;
}

// "on air: ID TITLE, 04:12 left   next: ID TITLE in 05:00", the names cut (titles first)
// so that the times and segments stay on a line of width characters; while the link is
// not up, "as of HH:MM:SS" at its end: the times stand as of the last reading.
std::string OnAirLine(const MonitorPlaylist& p, const AutomationClock& clock, size_t width, const std::string& asOf)
{
    const OnAirView v = OnAirNow(p, clock);
    std::string nowName = v.current ? EventName(*v.current) : "nothing";
    std::string nowTime, nextTime;
    if (v.current && v.timed)
        nowTime = v.remaining >= 0 ? ", " + FormatSpan(v.remaining) + " left" : ", over by " + FormatSpan(-v.remaining);
    std::string nextName = v.next ? EventName(*v.next) : "none";
    if (v.next && v.timed)
        nextTime = v.until >= 0 ? " in " + FormatSpan(v.until) : ", due " + FormatSpan(-v.until) + " ago";
    const std::string a = "   on air: ", b = "   next: ";
    const std::string mark = asOf.empty() ? std::string() : "   as of " + asOf;
    const size_t fixed = a.size() + b.size() + nowTime.size() + nextTime.size() + mark.size();
    const size_t names = width > fixed ? width - fixed : 0;
    size_t nowChars = CharacterCount(nowName), nextChars = CharacterCount(nextName);
    if (nowChars + nextChars > names) {
        // Each name gets half; one that needs less leaves the rest to the other; the one
        // on air keeps its identifier and segment first, then the next one.
        size_t half = names / 2;
        const size_t nowLeast = std::min(NameLeast(v.current, nowName), nowChars);
        if (half < nowLeast)
            half = std::min(nowLeast, names);
        if (nowChars <= half)
            nextChars = names - nowChars;
        else if (nextChars <= names - half)
            nowChars = names - nextChars;
        else {
            nowChars = half;
            nextChars = names - half;
        }
    }
    return a + NameIn(v.current, nowName, nowChars) + nowTime + b + NameIn(v.next, nextName, nextChars) + nextTime + mark;
}

// The index the window of rows is kept around: the event on air, else the next one.
size_t AnchorOf(const MonitorPlaylist& p, const AutomationClock& clock)
{
    const OnAirView v = OnAirNow(p, clock);
    const MonitorRow* a = v.current ? v.current : v.next;
    if (!a)
        return 0;
    return static_cast<size_t>(a - p.rows.data());
}

std::string ListRange(const std::vector<int>& lists)
{
    std::string out;
    for (size_t i = 0; i < lists.size();) {
        size_t j = i;
        while (j + 1 < lists.size() && lists[j + 1] == lists[j] + 1)
            ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(lists[i]);
        if (j > i)
            out += "-" + std::to_string(lists[j]);
        i = j + 1;
    }
    return out;
}

// A list's block: its title line, the on-air line, the column names (columns) and
// n rows around its current event.
std::vector<std::string> ListBlock(const MonitorPlaylist& p, const AutomationClock& clock, const Columns& c,
                                   size_t width, size_t n, long shift, const std::string& prefix, bool columns,
                                   const std::string& asOf)
{
    std::vector<std::string> out;
    std::ostringstream t;
    t << "== " << prefix << p.name << " (list " << p.id << ")";
    if (p.closed)
        t << "  closed";
    else
        t << "  " << p.rows.size() << (p.rows.size() == 1 ? " event" : " events");
    size_t first = 0;
    if (!p.closed && n < p.rows.size()) {
        // Keep the current event in view, one row before it when there is room.
        const size_t anchor = AnchorOf(p, clock);
        first = anchor > 0 && n > 1 ? anchor - 1 : anchor;
        if (first + n > p.rows.size())
            first = p.rows.size() - n;
        if (n > 0)
            t << ", rows " << first + 1 << "-" << first + n << " shown";
    }
    out.push_back(t.str());
    if (p.closed)
        return out;
    out.push_back(OnAirLine(p, clock, width, asOf));
    if (columns)
        out.push_back(ColumnLine(c));
    if (p.rows.empty() && columns)
        out.push_back("   (no events)");
    for (size_t i = first; i < first + n && i < p.rows.size(); ++i)
        out.push_back(RowLine(p.rows[i], c, shift));
    return out;
}

} // namespace

std::string LinkLine(const MonitorModel& model, const MonitorHeader& h)
{
    if (!h.linkKnown)
        return LinkStateText(model.Link(), h.elapsed, h.localOffsetMinutes);
    return LinkStateLine(h.link, model.Link(), h.linkSinceWallMs, h.linkWhy, h.elapsed, h.localOffsetMinutes);
}

bool ParseScreenSize(const std::string& text, int& cols, int& rows)
{
    long r = 0, c = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %c", &r, &c, &extra) != 2 || r < 2 || r > 1000 || c < 20 || c > 1000)
        return false;
    rows = static_cast<int>(r);
    cols = static_cast<int>(c);
    return true;
}

bool ReadScreenSizeFile(const std::string& path, int& cols, int& rows)
{
    if (path.empty())
        return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[64] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return ParseScreenSize(std::string(buf, n), cols, rows);
}

std::string FitText(const std::string& s, size_t width)
{
    std::string out = Cut(s, width);
    const size_t chars = CharacterCount(out);
    out.append(width > chars ? width - chars : 0, ' ');
    return out;
}

std::string FormatSpan(long long frames)
{
    const bool negative = frames < 0;
    long long s = (negative ? -frames : frames) / 30;
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%s%lld:%02lld:%02lld", negative ? "-" : "", s / 3600, s % 3600 / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%s%02lld:%02lld", negative ? "-" : "", s / 60, s % 60);
    return buf;
}

std::vector<std::string> RenderScreen(const MonitorModel& model, const MonitorHeader& h, int cols, int rows)
{
    const size_t width = static_cast<size_t>(std::max(cols - 1, 20));
    std::vector<std::string> head;
    {
        // The source is cut, not the running time, when the line is too long.
        std::ostringstream o;
        o << "   running " << static_cast<long>(h.elapsed) << " s";
        if (h.duration > 0)
            o << " of " << static_cast<long>(h.duration);
        o << ", Ctrl-C stops";
        const std::string lead = "PlaylistMonitor - ", tail = o.str();
        const size_t room = width > lead.size() + tail.size() ? width - lead.size() - tail.size() : 8;
        head.push_back(lead + Cut(h.source, room) + tail);
    }
    {
        const AutomationClock shown = ShiftClock(model.Clock(), h.shiftMinutes);
        std::string clock = "automation clock " + (shown.known ? FormatClock(shown) : std::string("--"));
        if (!h.zone.empty())
            clock += " " + h.zone;
        const std::string link = h.louth ? LinkLine(model, h) : std::string();
        if (h.louth && model.Link().Lost())
            clock += "  STALE";
        head.push_back(clock);
        if (!link.empty())
            head.push_back(link);
    }
    {
        std::ostringstream o;
        o << "notifications: " << model.Count(MonitorKind::EntryAdded) << " added, "
          << model.Count(MonitorKind::EntryChanged) << " changed, " << model.Count(MonitorKind::EntryRemoved)
          << " removed, " << model.Count(MonitorKind::EntryOnAir) << " on air, "
          << model.Count(MonitorKind::PlaylistRefresh) << " refresh";
        head.push_back(o.str());
    }
    for (const std::string& n : h.notes)
        head.push_back(n);
    const std::vector<int> missing = model.ListsNotReported();
    if (!missing.empty())
        head.push_back(std::string(missing.size() == 1 ? "list " : "lists ") + ListRange(missing) +
                       ": absent or not yet read");
    if (model.Playlists().empty())
        head.push_back("(no playlist reported yet)");

    // Per list: a blank, its title, the on-air line, the column names, then rows.
    const Columns c = ColumnsFor(cols);
    const size_t lists = model.Playlists().size();
    std::vector<size_t> shown;
    for (const auto& kv : model.Playlists())
        shown.push_back(kv.second.closed ? 0 : kv.second.rows.size());
    const bool last = !model.LastEvent().empty();
    if (rows > 0) {
        // Lines left for rows once the header, each list's own lines and "last:" are on.
        long budget = rows - 1 - static_cast<long>(head.size()) - static_cast<long>(lists) * 4 - (last ? 2 : 0);
        if (budget < 0)
            budget = 0;
        std::vector<size_t> want = shown;
        std::fill(shown.begin(), shown.end(), 0);
        // Share the lines out one row at a time, round the lists, so each gets its part.
        bool more = true;
        while (budget > 0 && more) {
            more = false;
            for (size_t i = 0; i < shown.size() && budget > 0; ++i)
                if (shown[i] < want[i]) {
                    ++shown[i];
                    --budget;
                    more = true;
                }
        }
    }

    std::vector<std::string> out = head;
    size_t li = 0;
    for (const auto& kv : model.Playlists()) {
        const MonitorPlaylist& p = kv.second;
        const size_t n = shown[li++];
        std::ostringstream t;
        t << "== " << p.name << " (list " << p.id << ")";
        if (p.closed) {
            t << "  closed";
        } else {
            t << "  " << p.rows.size() << (p.rows.size() == 1 ? " event" : " events");
        }
        size_t first = 0;
        if (!p.closed && n < p.rows.size()) {
            // Keep the current event in view, one row before it when there is room.
            const size_t anchor = AnchorOf(p, model.Clock());
            first = anchor > 0 && n > 1 ? anchor - 1 : anchor;
            if (first + n > p.rows.size())
                first = p.rows.size() - n;
            if (n == 0)
                t << ", none shown";
            else
                t << ", rows " << first + 1 << "-" << first + n << " shown";
        }
        out.push_back("");
        out.push_back(t.str());
        if (p.closed)
            continue;
        out.push_back(OnAirLine(p, model.Clock(), width, h.asOf));
        out.push_back(ColumnLine(c));
        if (p.rows.empty())
            out.push_back("   (no events)");
        for (size_t i = first; i < first + n && i < p.rows.size(); ++i)
            out.push_back(RowLine(p.rows[i], c, h.shiftMinutes));
    }
    if (last) {
        out.push_back("");
        out.push_back("last: " + model.LastEvent());
    }
    if (rows > 0 && out.size() > static_cast<size_t>(rows - 1))
        out.resize(static_cast<size_t>(rows > 1 ? rows - 1 : 1));
    for (std::string& line : out)
        line = Cut(line, width);
    return out;
}

std::vector<std::string> RenderChannels(const std::vector<MonitorScreenChannel>& channels, int cols, int rows)
{
    const size_t width = static_cast<size_t>(std::max(cols - 1, 20));
    std::vector<std::string> head;
    if (channels.empty())
        return head;
    const MonitorHeader& first = *channels.front().header;
    {
        std::ostringstream o;
        o << "PlaylistMonitor - " << channels.size() << " channels   running " << static_cast<long>(first.elapsed) << " s";
        if (first.duration > 0)
            o << " of " << static_cast<long>(first.duration);
        o << ", Ctrl-C stops";
        head.push_back(o.str());
    }
    // One line per channel: the label, its clock and how its link is.
    for (const MonitorScreenChannel& ch : channels) {
        const MonitorHeader& h = *ch.header;
        const AutomationClock shown = ShiftClock(ch.model->Clock(), h.shiftMinutes);
        std::string line = h.label + ": " + (shown.known ? FormatClock(shown) : std::string("--"));
        if (h.louth && ch.model->Link().Lost())
            line += " STALE";
        std::string link = h.louth ? LinkLine(*ch.model, h) : std::string();
        if (link.empty())
            link = h.linkKnown ? LinkStateName(h.link) : "up";
        line += "  " + link;
        head.push_back(line);
        for (const std::string& n : h.notes)
            head.push_back("  " + h.label + ": " + n);
    }
    // Channels whose link is not up first, each in its given order.
    std::vector<const MonitorScreenChannel*> order;
    for (int pass = 0; pass < 2; ++pass)
        for (const MonitorScreenChannel& ch : channels) {
            const bool up = !ch.header->linkKnown || ch.header->link == LinkState::Up;
            if (up == (pass == 1))
                order.push_back(&ch);
        }
    struct Block {
        const MonitorScreenChannel* ch;
        const MonitorPlaylist* list;
        size_t want, shown = 0;
    };
    std::vector<Block> blocks;
    for (const MonitorScreenChannel* ch : order)
        for (const auto& kv : ch->model->Playlists())
            blocks.push_back(Block{ch, &kv.second, kv.second.closed ? 0 : kv.second.rows.size()});
    // Each list's title and on-air line first, then rows one at a time round the lists.
    long budget = rows > 0 ? rows - 1 - static_cast<long>(head.size()) : 0;
    for (const Block& b : blocks)
        budget -= b.list->closed ? 1 : 2;
    bool more = true;
    while (rows > 0 && budget > 0 && more) {
        more = false;
        for (Block& b : blocks)
            if (budget > 0 && b.shown < b.want) {
                ++b.shown;
                --budget;
                more = true;
            }
    }
    if (rows <= 0)
        for (Block& b : blocks)
            b.shown = b.want;
    const Columns c = ColumnsFor(cols);
    std::vector<std::string> out = head;
    // What does not fit goes from the bottom; the title and the channels' lines stay. So
    // the lists below the last line kept are not drawn at all (a fleet's hundreds).
    const size_t kept = rows > 0 ? std::max<size_t>(static_cast<size_t>(rows > 1 ? rows - 1 : 1), head.size())
                                 : static_cast<size_t>(-1);
    for (const Block& b : blocks) {
        if (out.size() >= kept)
            break;
        const MonitorHeader& h = *b.ch->header;
        for (std::string& l : ListBlock(*b.list, b.ch->model->Clock(), c, width, b.shown, h.shiftMinutes,
                                        h.label + " / ", false, h.asOf))
            out.push_back(std::move(l));
    }
    if (out.size() > kept)
        out.resize(kept);
    for (std::string& line : out)
        line = Cut(line, width);
    return out;
}

std::string RenderTable(const MonitorModel& model, const MonitorHeader& header)
{
    std::string out;
    for (const std::string& line : RenderScreen(model, header, 121, 0))
        out += line + '\n';
    return out;
}

std::string RenderSummary(const MonitorModel& model, double elapsed, const std::string& label)
{
    std::ostringstream o;
    o << "PlaylistMonitor: " << (label.empty() ? std::string() : label + ": ") << model.Total() << " notifications in " << static_cast<long>(elapsed + 0.5) << " s\n";
    for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k) {
        unsigned long n = model.Count(static_cast<MonitorKind>(k));
        if (n)
            o << "  " << FitText(MonitorKindName(static_cast<MonitorKind>(k)), 16) << ' ' << n << '\n';
    }
    o << "  playlists seen: ";
    if (model.PlaylistsSeen().empty())
        o << "none";
    for (size_t i = 0; i < model.PlaylistsSeen().size(); ++i)
        o << (i ? ", " : "") << model.PlaylistsSeen()[i];
    o << "\n  entries on air: " << model.OnAirSeen().size();
    size_t shown = 0;
    for (const std::string& k : model.OnAirSeen()) {
        if (shown++ == 8) {
            o << ", ...";
            break;
        }
        o << (shown == 1 ? " (" : ", ") << "list " << k;
    }
    if (shown)
        o << ")";
    o << '\n';
    const LinkWatch& link = model.Link();
    if (link.LostCount() > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", link.SecondsDown(elapsed));
        o << "  LinkLost " << link.LostCount() << ", LinkRestored " << link.RestoredCount() << ", " << buf
          << " s without a reading from the automation system\n";
    }
    return o.str();
}
