// MonitorModel.cpp : applying notifications, JSON lines, the table and the summary.
#include "MonitorModel.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// Turns a time code into a frame count for measuring distances, at 30 frames to the second:
// 00:01:02:05 gives (1 * 60 + 2) * 30 + 5 = 1865. FindRow only compares such counts with each
// other.
long TimeCodeFrames(const __TR_TimeCode& t)
{
    return ((t.m_lHour * 60 + t.m_lMinute) * 60 + t.m_lSecond) * 30 + t.m_lFrame;
}

// Builds the key that makes an on-air entry count once however often it is reported, for example
// "5 ABC seg 1". RenderSummary prints the same text after the word "list", so its form is also
// output.
std::string OnAirKey(const MonitorEvent& e)
{
    return std::to_string(e.playlistId) + " " + e.snap.id + " seg " + std::to_string(e.snap.segment);
}

// Length of the UTF-8 sequence starting at s[i], 0 when it is not a valid one.
size_t Utf8SequenceLength(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length. C0 and C1 could only start overlong forms and F5
    // upwards lies beyond Unicode, so they give 0, as does a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    // The second byte decides the remaining bad cases. For a single-byte character at the very end
    // of the text the index falls back to i, which keeps the read inside the string.
    const unsigned char c1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
        return 0;   // overlong, surrogate or beyond U+10FFFF
    return len;
}

// The text cut or padded to exactly width characters.
std::string Fit(const std::string& s, size_t width)
{
    std::string out;
    size_t chars = 0;
    // Width counts code points, not bytes, so accented titles keep the columns aligned. An invalid
    // byte takes one column as '?'.
    for (size_t i = 0; i < s.size() && chars < width;) {
        size_t len = Utf8SequenceLength(s, i);
        if (len == 0) {
            out += '?';
            ++i;
        } else {
            // Only the last column needs a look ahead: "ABCDEF" in width 4 becomes "ABC~", while
            // "ABCD" fits and keeps its D.
            if (chars + 1 == width && i + len < s.size()) {
                out += '~';   // cut: the last column says so
                ++chars;
                break;
            }
            out.append(s, i, len);
            i += len;
        }
        ++chars;
    }
    out.append(width > chars ? width - chars : 0, ' ');
    return out;
}

std::string Seconds(double t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

} // namespace

// ---------------------------------------------------------------- model

MonitorPlaylist& MonitorModel::PlaylistOf(const MonitorEvent& e)
{
    // The first notification of a list creates its entry and fixes both the playlist object and
    // the text in m_seen. Later ones can only change the name, and an empty name never overwrites
    // a known one. Map elements do not move, so the returned reference survives further
    // insertions.
    auto it = m_playlists.find(e.playlistId);
    if (it == m_playlists.end()) {
        MonitorPlaylist p;
        p.id = e.playlistId;
        p.name = e.playlistName;
        p.playlist = e.playlist;
        it = m_playlists.emplace(e.playlistId, std::move(p)).first;
        m_seen.push_back(std::to_string(e.playlistId) + " " + e.playlistName);
    }
    if (!e.playlistName.empty())
        it->second.name = e.playlistName;
    return it->second;
}

// Looks first for the very same object, then for the best row with the same identifier. The
// pointer leads into p.rows, so it is good only until a row is added or erased.
MonitorRow* MonitorModel::FindRow(MonitorPlaylist& p, const MonitorEvent& e)
{
    for (MonitorRow& r : p.rows)
        if (e.entry && r.entry.get() == e.entry.get())
            return &r;
    // An added entry matches by object only. Otherwise a second event with the same identifier
    // would overwrite the first one's row instead of getting its own.
    if (e.kind == MonitorKind::EntryAdded)
        return nullptr;
    // A Louth change brings a new object for the same event: the row with the same
    // identifier, preferring the same segment and type, then the nearest on-air time.
    MonitorRow* best = nullptr;
    long bestScore = 0;
    for (MonitorRow& r : p.rows) {
        if (r.snap.id != e.snap.id)
            continue;
        // The weights rank the criteria strictly: a segment match (400 million) outweighs type and
        // time together, and a type match (200 million) outweighs any time distance, which the
        // remainder keeps below 100 million. The highest sum, 1.6 billion, still fits a 32-bit
        // long.
        long score = 1000000000L;
        if (r.snap.segment == e.snap.segment)
            score += 400000000L;
        if (r.snap.type == e.snap.type)
            score += 200000000L;
        score -= std::labs(TimeCodeFrames(r.snap.onAir) - TimeCodeFrames(e.snap.onAir)) % 100000000L;
        // Strictly greater, so on equal scores the row added earlier wins.
        if (!best || score > bestScore) {
            best = &r;
            bestScore = score;
        }
    }
    return best;
}

void MonitorModel::Apply(const MonitorEvent& e)
{
    // Counted before anything else, so kinds that change no row still show up in the totals. The
    // kind is used as an index and must lie below MonitorKind::Count.
    ++m_counts[static_cast<int>(e.kind)];
    // An error belongs to no playlist. Returning here keeps PlaylistOf from creating an entry for
    // it.
    if (e.kind == MonitorKind::SinkError) {
        char buf[64];
        // Going through unsigned int keeps a negative code at eight digits where long has 64 bits:
        // -1 prints as 0xFFFFFFFF.
        std::snprintf(buf, sizeof buf, "error 0x%08lX", static_cast<unsigned long>(static_cast<unsigned int>(e.code)));
        m_lastEvent = buf;
        return;
    }
    MonitorPlaylist& p = PlaylistOf(e);
    m_lastEvent = std::string(MonitorKindName(e.kind)) + " list " + std::to_string(e.playlistId);
    if (e.entry)
        m_lastEvent += " " + e.snap.id + " " + e.snap.title;
    switch (e.kind) {
    case MonitorKind::EntryAdded:
    case MonitorKind::EntryChanged:
    case MonitorKind::EntryChangeOther: {
        MonitorRow* r = FindRow(p, e);
        // A known row is updated in place and so keeps its position and serial. A change for an
        // entry with no row adds one at the end, and either way the list counts as open again.
        if (r) {
            r->entry = e.entry;
            r->snap = e.snap;
        } else {
            p.rows.push_back(MonitorRow{e.entry, e.snap, ++m_nextSerial});
        }
        p.closed = false;
        break;
    }
    case MonitorKind::EntryRemoved: {
        MonitorRow* r = FindRow(p, e);
        // The pointer's distance from the start of the vector gives the position to erase, 2 for
        // the third row. A removal that matches no row is ignored.
        if (r)
            p.rows.erase(p.rows.begin() + (r - p.rows.data()));
        break;
    }
    case MonitorKind::EntryOnAir: {
        // Recorded before the row is looked up, so an entry that goes on air without having a row
        // still counts. No row is created for it.
        m_onAirSeen.insert(OnAirKey(e));
        p.lastOnAir = e.snap.id + " " + e.snap.title;
        MonitorRow* r = FindRow(p, e);
        if (r)
            r->snap = e.snap;
        break;
    }
    case MonitorKind::PlaylistClosed:
        // The list itself stays in the map, without rows, so that the table can show it as closed.
        p.closed = true;
        p.rows.clear();
        break;
    default:
        break;
    }
}

void MonitorModel::Clear()
{
    // The rows and playlists hold the component's objects, so emptying the map lets go of them.
    // Counts, on-air keys and the names seen remain, and a summary can still be made afterwards.
    m_playlists.clear();
}

unsigned long MonitorModel::Total() const
{
    unsigned long n = 0;
    for (unsigned long c : m_counts)
        n += c;
    return n;
}

// ---------------------------------------------------------------- JSON

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t len = Utf8SequenceLength(s, i);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(s, i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string JsonEventLine(const MonitorEvent& e)
{
    std::ostringstream o;
    o << "{\"t\":" << Seconds(e.t) << ",\"event\":" << JsonString(MonitorKindName(e.kind));
    // An error line ends here with the code as a hexadecimal string and has no playlist fields.
    // The change code further down is written as a plain number.
    if (e.kind == MonitorKind::SinkError) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<unsigned int>(e.code)));
        o << ",\"code\":" << JsonString(buf) << '}';
        return o.str();
    }
    o << ",\"playlist\":" << e.playlistId << ",\"name\":" << JsonString(e.playlistName);
    if (e.kind == MonitorKind::EntryChangeOther || e.kind == MonitorKind::PlaylistChangeOther)
        o << ",\"change\":" << e.code;
    // Entry fields appear only when the notification carries an entry object, so a reader must
    // expect lines without them.
    if (e.entry) {
        const EntrySnapshot& s = e.snap;
        o << ",\"id\":" << JsonString(s.id) << ",\"title\":" << JsonString(s.title) << ",\"segment\":" << s.segment
          << ",\"status\":" << JsonString(StatusName(s.status))
          << ",\"type\":" << JsonString(s.type == PrimaryEvent ? "Primary" : "Secondary")
          << ",\"onAir\":" << JsonString(FormatTimeCode(s.onAir))
          << ",\"duration\":" << JsonString(FormatTimeCode(s.duration)) << ",\"date\":" << JsonString(FormatDate(s.date));
    }
    o << '}';
    return o.str();
}

std::string JsonMarkerLine(double t, const char* name, const char* cls, const std::string& source)
{
    std::string out = "{\"t\":" + Seconds(t) + ",\"event\":" + JsonString(name);
    // The source is written only together with a class. With cls null, a time of 1.5 and the name
    // "X" give {"t":1.500,"event":"X"}.
    if (cls)
        out += ",\"class\":" + JsonString(cls) + ",\"source\":" + JsonString(source);
    return out + "}";
}

std::string JsonSummaryLine(const MonitorModel& model, double elapsed)
{
    std::ostringstream o;
    o << "{\"t\":" << Seconds(elapsed) << ",\"event\":\"Summary\",\"counts\":{";
    bool first = true;
    // Kinds with a count of zero are listed too, so the set of keys stays the same from run to
    // run. RenderSummary leaves them out.
    for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k) {
        o << (first ? "" : ",") << JsonString(MonitorKindName(static_cast<MonitorKind>(k))) << ':'
          << model.Count(static_cast<MonitorKind>(k));
        first = false;
    }
    o << "},\"playlists\":[";
    first = true;
    for (const std::string& p : model.PlaylistsSeen()) {
        o << (first ? "" : ",") << JsonString(p);
        first = false;
    }
    o << "],\"onAir\":" << model.OnAirSeen().size() << '}';
    return o.str();
}

// ---------------------------------------------------------------- table

std::string RenderTable(const MonitorModel& model, const MonitorHeader& h)
{
    std::ostringstream o;
    o << "PlaylistMonitor - " << h.source << '\n';
    // Seconds are cut, not rounded: 59.9 shows as 59.
    o << "automation clock " << (h.clock.empty() ? "--" : h.clock) << "   running " << static_cast<long>(h.elapsed) << " s";
    if (h.duration > 0)
        o << " of " << static_cast<long>(h.duration);
    o << "   Ctrl-C stops\n";
    o << "notifications: " << model.Count(MonitorKind::EntryAdded) << " added, " << model.Count(MonitorKind::EntryChanged)
      << " changed, " << model.Count(MonitorKind::EntryRemoved) << " removed, " << model.Count(MonitorKind::EntryOnAir)
      << " on air, " << model.Count(MonitorKind::PlaylistRefresh) << " refresh\n";
    if (model.Playlists().empty())
        o << "\n(no playlist reported yet)\n";
    for (const auto& kv : model.Playlists()) {
        const MonitorPlaylist& p = kv.second;
        o << '\n' << "== " << p.name << " (list " << p.id << ")  " << p.rows.size() << " entries";
        if (p.closed)
            o << "  [closed]";
        if (!p.lastOnAir.empty())
            o << "  last on air: " << p.lastOnAir;
        o << '\n';
        // These widths must match those in the row loop below. Time codes and dates are printed
        // there without Fit, so their columns rely on the formatted length.
        o << "   " << Fit("ID", 16) << ' ' << Fit("TITLE", 24) << ' ' << Fit("SEG", 4) << ' ' << Fit("STATUS", 10) << ' '
          << Fit("TYPE", 9) << ' ' << Fit("ON AIR", 11) << ' ' << Fit("DURATION", 11) << ' ' << "DATE\n";
        for (const MonitorRow& r : p.rows) {
            const EntrySnapshot& s = r.snap;
            o << (s.status == Running ? " > " : "   ") << Fit(s.id, 16) << ' ' << Fit(s.title, 24) << ' '
              << Fit(s.segment < 0 ? "-" : std::to_string(s.segment), 4) << ' ' << Fit(StatusName(s.status), 10) << ' '
              << Fit(s.type == PrimaryEvent ? "Primary" : "Secondary", 9) << ' ' << FormatTimeCode(s.onAir) << ' '
              << FormatTimeCode(s.duration) << ' ' << FormatDate(s.date) << '\n';
        }
    }
    if (!model.LastEvent().empty())
        o << "\nlast: " << model.LastEvent() << '\n';
    return o.str();
}

std::string RenderSummary(const MonitorModel& model, double elapsed)
{
    std::ostringstream o;
    // Rounded to the nearest second here: 59.6 gives 60.
    o << "PlaylistMonitor: " << model.Total() << " notifications in " << static_cast<long>(elapsed + 0.5) << " s\n";
    for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k) {
        unsigned long n = model.Count(static_cast<MonitorKind>(k));
        if (n)
            o << "  " << Fit(MonitorKindName(static_cast<MonitorKind>(k)), 16) << ' ' << n << '\n';
    }
    o << "  playlists seen: ";
    if (model.PlaylistsSeen().empty())
        o << "none";
    for (size_t i = 0; i < model.PlaylistsSeen().size(); ++i)
        o << (i ? ", " : "") << model.PlaylistsSeen()[i];
    o << "\n  entries on air: " << model.OnAirSeen().size();
    size_t shown = 0;
    for (const std::string& k : model.OnAirSeen()) {
        // At most eight keys are printed, and a ninth only adds the dots. The counter has already
        // moved on when the key is written, so 1 marks the first key, which opens the bracket.
        if (shown++ == 8) {
            o << ", ...";
            break;
        }
        o << (shown == 1 ? " (" : ", ") << "list " << k;
    }
    if (shown)
        o << (shown > 8 ? "" : "") << ")";
    o << '\n';
    return o.str();
}
