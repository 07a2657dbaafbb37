// MonitorModel.cpp : applying notifications, the running order, what is on air.
#include "MonitorModel.h"

#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

// Frames since midnight at 30 to the second: 01:00:00:00 gives 108000.
long long TimeCodeFrames(const __TR_TimeCode& t)
{
    return ((static_cast<long long>(t.m_lHour) * 60 + t.m_lMinute) * 60 + t.m_lSecond) * 30 + t.m_lFrame;
}

// The key that makes an airing count once in m_onAirSeen: list 1, id A12, segment 2 gives "1 A12
// seg 2". Two segments of one event are two keys.
std::string OnAirKey(const MonitorEvent& e)
{
    return std::to_string(e.playlistId) + " " + e.snap.id + " seg " + std::to_string(e.snap.segment);
}

} // namespace

// ---------------------------------------------------------------- model

MonitorModel::MonitorModel()
{
    // Shared by all models and atomic, so models made on different threads still get different
    // numbers. The first one gets 1.
    static std::atomic<unsigned long> generations{0};
    m_generation = ++generations;
}

// Finds the event's list, or makes it from the first notification that names it and notes it in
// m_seen at the same time.
MonitorPlaylist& MonitorModel::PlaylistOf(const MonitorEvent& e)
{
    auto it = m_playlists.find(e.playlistId);
    if (it == m_playlists.end()) {
        MonitorPlaylist p;
        p.id = e.playlistId;
        p.name = e.playlistName;
        p.playlist = e.playlist;
        it = m_playlists.emplace(e.playlistId, std::move(p)).first;
        m_seen.push_back(std::to_string(e.playlistId) + " " + e.playlistName);
    }
    // A notification without a name must not wipe the one already known. The text in m_seen keeps
    // the first name.
    if (!e.playlistName.empty())
        it->second.name = e.playlistName;
    return it->second;
}

// Finds the row an event speaks of: first by the same object, then, except for an added entry, by
// identifier and the best score. Returns null when there is none. The pointer is into p.rows and
// holds only until the rows are changed.
MonitorRow* MonitorModel::FindRow(MonitorPlaylist& p, const MonitorEvent& e)
{
    for (MonitorRow& r : p.rows)
        if (e.entry && r.entry.get() == e.entry.get())
            return &r;
    // An added entry with an unknown object is a new row, even if its identifier is already in the
    // list.
    if (e.kind == MonitorKind::EntryAdded)
        return nullptr;
    // A Louth change brings a new object for the same event: the row with the same
    // identifier, preferring the same segment and type, then the nearest on-air time.
    MonitorRow* best = nullptr;
    long bestScore = 0;
    for (MonitorRow& r : p.rows) {
        if (r.snap.id != e.snap.id)
            continue;
        // Segment outweighs type, and type outweighs time: a row with the same segment but another
        // type starts from 1400000000, one with only the same type from 1200000000. The highest
        // sum, 1600000000, still fits a 32-bit long.
        long score = 1000000000L;
        if (r.snap.segment == e.snap.segment)
            score += 400000000L;
        if (r.snap.type == e.snap.type)
            score += 200000000L;
        // One second apart costs 30 points. The remainder keeps the cost below 100000000, less
        // than either bonus, so time decides only between rows equal in segment and type. The air
        // date plays no part.
        score -= static_cast<long>(std::llabs(TimeCodeFrames(r.snap.onAir) - TimeCodeFrames(e.snap.onAir)) % 100000000LL);
        if (!best || score > bestScore) {
            best = &r;
            bestScore = score;
        }
    }
    return best;
}

// Counts the notification, then brings its list up to date. Rows are kept in running order at each
// step: one row is changed or appended, and Place moves that one alone.
void MonitorModel::Apply(const MonitorEvent& e)
{
    ++m_counts[static_cast<int>(e.kind)];
    // A sink error names no list, so it must leave before PlaylistOf would make one for it.
    if (e.kind == MonitorKind::SinkError) {
        m_lastEvent = "error " + HexCode(e.code);
        return;
    }
    MonitorPlaylist& p = PlaylistOf(e);
    // Raised for whatever names the list, even when no row turns out to change.
    p.changed = ++m_changes;
    const bool entry = e.kind == MonitorKind::EntryAdded || e.kind == MonitorKind::EntryChanged ||
                       e.kind == MonitorKind::EntryChangeOther || e.kind == MonitorKind::EntryOnAir;
    // An entry can be reported as running without an EntryOnAir notice; it counts as seen on air
    // here. A removed entry does not.
    if (entry && e.snap.status == Running)
        m_onAirSeen.insert(OnAirKey(e));
    m_lastEvent = std::string(MonitorKindName(e.kind)) + " list " + std::to_string(e.playlistId);
    if (e.entry)
        m_lastEvent += " " + e.snap.id + " " + e.snap.title;
    switch (e.kind) {
    case MonitorKind::EntryAdded:
    case MonitorKind::EntryChanged:
    case MonitorKind::EntryChangeOther: {
        MonitorRow* r = FindRow(p, e);
        if (r) {
            r->entry = e.entry;
            r->snap = e.snap;
            Place(p, static_cast<size_t>(r - p.rows.data()));
        } else {
            // An added or changed entry that is not in the list becomes a row. Its seq puts it
            // behind earlier rows of the same start time.
            p.rows.push_back(MonitorRow{e.entry, e.snap, m_nextSeq++});
            Place(p, p.rows.size() - 1);
        }
        // News of an entry reopens a list that was closed.
        p.closed = false;
        break;
    }
    case MonitorKind::EntryRemoved: {
        MonitorRow* r = FindRow(p, e);
        if (r)
            p.rows.erase(p.rows.begin() + (r - p.rows.data()));
        break;
    }
    case MonitorKind::EntryOnAir: {
        // Counts whatever status the snapshot has; the set drops the key if it was put in above.
        m_onAirSeen.insert(OnAirKey(e));
        p.lastOnAir = e.snap.id + " " + e.snap.title;
        MonitorRow* r = FindRow(p, e);
        if (r) {
            // Only the snapshot is renewed, and the row keeps the object it had. An on-air notice
            // for an entry with no row adds none.
            r->snap = e.snap;
            Place(p, static_cast<size_t>(r - p.rows.data()));
        }
        break;
    }
    // The list stays in the map without rows, so it can still be shown as closed and does not
    // count as not reported.
    case MonitorKind::PlaylistClosed:
        p.closed = true;
        p.rows.clear();
        break;
    default:
        break;
    }
}

// Moves the row at index to its place in running order; every other row is in order.
void MonitorModel::Place(MonitorPlaylist& p, size_t index)
{
    std::vector<MonitorRow>& rows = p.rows;
    // At most one of the two loops moves the row. With starts 10, 20, 30 and the last changed to
    // 15, one swap gives 10, 15, 20 and the second loop stops at once.
    while (index > 0 && RunningOrderLess(rows[index], rows[index - 1])) {
        std::swap(rows[index], rows[index - 1]);
        --index;
    }
    while (index + 1 < rows.size() && RunningOrderLess(rows[index + 1], rows[index])) {
        std::swap(rows[index], rows[index + 1]);
        ++index;
    }
}

namespace {

// Compares what is shown of an entry. Rows hold objects too, but those can differ between two
// readings of the same entry and are not looked at.
bool SameEntry(const EntrySnapshot& a, const EntrySnapshot& b)
{
    return a.id == b.id && a.title == b.title && a.segment == b.segment && a.status == b.status && a.type == b.type &&
           a.onAir.m_lHour == b.onAir.m_lHour &&
           a.onAir.m_lMinute == b.onAir.m_lMinute && a.onAir.m_lSecond == b.onAir.m_lSecond &&
           a.onAir.m_lFrame == b.onAir.m_lFrame && a.duration.m_lHour == b.duration.m_lHour &&
           a.duration.m_lMinute == b.duration.m_lMinute && a.duration.m_lSecond == b.duration.m_lSecond &&
           a.duration.m_lFrame == b.duration.m_lFrame && a.date.m_nYear == b.date.m_nYear &&
           a.date.m_nMonth == b.date.m_nMonth && a.date.m_nDay == b.date.m_nDay;
}

bool SameList(const MonitorPlaylist& a, const MonitorPlaylist& b)
{
    if (a.name != b.name || a.closed != b.closed || a.lastOnAir != b.lastOnAir || a.rows.size() != b.rows.size())
        return false;
    // Row by row in order, so the same entries in another order make a different list.
    for (size_t i = 0; i < a.rows.size(); ++i)
        if (!SameEntry(a.rows[i].snap, b.rows[i].snap))
            return false;
    return true;
}

} // namespace

void MonitorModel::ReplaceLists(const MonitorModel& from)
{
    // A fleet channel's lists come whole when any of them changed: those that did not
    // keep their change count, so that an output builds them again only when they did.
    std::map<long, MonitorPlaylist> lists = from.m_playlists;
    for (auto& kv : lists) {
        auto was = m_playlists.find(kv.first);
        const bool same = was != m_playlists.end() && SameList(was->second, kv.second);
        // An equal list takes over its old count. If m_changes is 7 and one of two lists differs,
        // that one gets 8 and the other keeps its number.
        kv.second.changed = same ? was->second.changed : ++m_changes;
    }
    // Lists that are not in the other model are gone from here on.
    m_playlists = std::move(lists);
    m_seen = from.m_seen;
    // Added to, not replaced: an entry seen on air stays counted after it has left the lists.
    for (const std::string& k : from.m_onAirSeen)
        m_onAirSeen.insert(k);
}

bool RunningOrderLess(const MonitorRow& a, const MonitorRow& b)
{
    const long long fa = FramesOf(a.snap.date, a.snap.onAir), fb = FramesOf(b.snap.date, b.snap.onAir);
    if (fa != fb)
        return fa < fb;
    // Makes the order strict for rows with equal starts, so Place does not swap them back and
    // forth.
    return a.seq < b.seq;
}

namespace {

bool IsRunning(const MonitorRow& r)
{
    return r.snap.status == Running;
}

// Still to come: not running and not over.
bool IsAhead(const MonitorRow& r)
{
    switch (r.snap.status) {
    case Done:
    case Running:
    case Skipped:
    case NotPlayed:
    case Postrolled:
        return false;
    // A status not named above counts as still to come.
    default:
        return true;
    }
}

long long StartOf(const MonitorRow& r)
{
    return FramesOf(r.snap.date, r.snap.onAir);
}

// In the same frames as StartOf, so it can be set against the clock's FramesOf value.
long long EndOf(const MonitorRow& r)
{
    return StartOf(r) + TimeCodeFrames(r.snap.duration);
}

} // namespace

// Picks the current row in one pass and the next row in a second one that starts behind it. The
// view points into p.rows, so it must be used before the list changes.
OnAirView OnAirNow(const MonitorPlaylist& p, const AutomationClock& now)
{
    OnAirView v;
    const long long clock = now.known ? FramesOf(now.date, now.time) : 0;
    size_t currentIndex = 0;
    for (size_t i = 0; i < p.rows.size(); ++i) {
        const MonitorRow& r = p.rows[i];
        if (!IsRunning(r))
            continue;
        // A primary entry takes the place of a secondary one, and a later entry that of an earlier
        // one of its type. With primary A, secondary B and primary C all running, C is current.
        const bool better = !v.current || (r.snap.type == PrimaryEvent && v.current->snap.type != PrimaryEvent) ||
                            (r.snap.type == v.current->snap.type);   // later in running order
        if (better) {
            v.current = &r;
            currentIndex = i;
        }
    }
    // The next event: after the current one in running order, or, with none on air,
    // the first still to come that starts from now on; primary events before secondary.
    const MonitorRow* nextAny = nullptr;
    for (size_t i = v.current ? currentIndex + 1 : 0; i < p.rows.size(); ++i) {
        const MonitorRow& r = p.rows[i];
        if (!IsAhead(r))
            continue;
        // With nothing on air, an entry whose start has passed is not the next one. Without a
        // known clock the first entry still to come is taken.
        if (!v.current && now.known && StartOf(r) < clock)
            continue;
        if (r.snap.type == PrimaryEvent) {
            v.next = &r;
            break;
        }
        // The first secondary entry is kept in case no primary one follows.
        if (!nextAny)
            nextAny = &r;
    }
    if (!v.next)
        v.next = nextAny;
    v.timed = now.known;
    if (v.timed) {
        // With a start at frame 1000, a duration of 300 and the clock at 1200, 100 frames remain;
        // an entry that overruns gives a negative number.
        if (v.current)
            v.remaining = EndOf(*v.current) - clock;
        if (v.next)
            v.until = StartOf(*v.next) - clock;
    }
    return v;
}

std::vector<int> MonitorModel::ListsNotReported() const
{
    std::vector<int> out;
    for (int n : m_expected)
        if (m_playlists.find(n) == m_playlists.end())
            out.push_back(n);
    return out;
}

// Clock() keeps the last known reading, while the link watch is given failed ones too: they are
// what lets it notice that the clock has gone stale.
bool MonitorModel::ObserveClock(double t, long long wallMs, const AutomationClock& clock, LinkChange& change)
{
    if (clock.known)
        m_clock = clock;
    return m_link.Observe(t, wallMs, clock, change);
}

// Drops the lists with the object references in them. Counts, on-air keys and the link watch stay,
// so a summary can still be made afterwards.
void MonitorModel::Clear()
{
    m_playlists.clear();
}

unsigned long MonitorModel::Total() const
{
    unsigned long n = 0;
    for (unsigned long c : m_counts)
        n += c;
    return n;
}

