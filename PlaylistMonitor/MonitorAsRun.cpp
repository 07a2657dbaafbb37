// MonitorAsRun.cpp : the as-run rows, their CSV text and the file they go to.
#include "MonitorAsRun.h"

#include <cerrno>
#include <cstring>
#include <tuple>

namespace {

// Follows the playlist entries that are on air and writes a CSV row for each one when it leaves
// the air. Update compares a list's current rows with the records in m_running, keyed by channel,
// list id and seq: a row first met as Running opens a record, and a record whose row is gone or no
// longer Running is closed. EndChannel closes all records of one channel. Both go through Finish,
// which completes the row and passes it to AsRunLog, where the row's date picks the file. A failed
// write ends up as text in m_error.
std::string ClockTime(const AutomationClock& c)
{
    return c.known ? FormatTimeCode(c.time) : std::string();
}

} // namespace

// A negative count, as when the clock was set back while the entry ran, is written as zero length.
std::string AsRunDuration(long long frames)
{
    return FormatFrames(frames < 0 ? 0 : frames);
}

std::string CsvField(const std::string& s)
{
    // Blanks at either end are quoted as well, since some CSV readers trim them. A quote inside is
    // doubled: say "hi" becomes "say ""hi""".
    const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                       (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t'));
    if (!quote)
        return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// The column order must match the fields array in AsRunCsvLine, as nothing else ties the two
// together.
std::string AsRunCsvHeader()
{
    return "date,channel,list,id,title,segment,planned,start,end,duration,ended\r\n";
}

std::string AsRunCsvLine(const AsRunRow& r)
{
    // A negative segment leaves its column empty, while segment 0 is written as 0.
    const std::string fields[] = {r.date,
                                  r.channel,
                                  r.list,
                                  r.id,
                                  r.title,
                                  r.segment < 0 ? std::string() : std::to_string(r.segment),
                                  r.planned,
                                  r.start,
                                  r.end,
                                  r.duration,
                                  r.ended};
    std::string out;
    for (const std::string& f : fields) {
        // Compares addresses to spot the first field, so the loop variable must stay a reference.
        if (&f != fields)
            out += ',';
        out += CsvField(f);
    }
    return out + "\r\n";
}

// ---------------------------------------------------------------- the file

AsRunLog::~AsRunLog()
{
    if (m_file)
        std::fclose(m_file);
}

std::string AsRunLog::FileName(const std::string& pattern, const std::string& date)
{
    // date is YYYY-MM-DD; an unknown date names the day "0000-00-00".
    const std::string d = date.size() == 10 ? date : "0000-00-00";
    // "log-%Y%m%d.csv" with 2024-03-05 gives "log-20240305.csv", and "%%Y" gives a plain "%Y". Any
    // other letter after %, or a % at the end, is copied unchanged.
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            const char k = pattern[i + 1];
            if (k == 'Y') { out += d.substr(0, 4); ++i; continue; }
            if (k == 'm') { out += d.substr(5, 2); ++i; continue; }
            if (k == 'd') { out += d.substr(8, 2); ++i; continue; }
            if (k == '%') { out += '%'; ++i; continue; }
        }
        out += pattern[i];
    }
    return out;
}

bool AsRunLog::Open(const std::string& date, std::string& error)
{
    const std::string path = FileName(m_pattern, date);
    // The file is changed only when the name changes, so a pattern without date parts keeps one
    // file for good. After a failed open m_file is null, and the next call tries again.
    if (m_file && path == m_path)
        return true;
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_path = path;
    m_file = std::fopen(path.c_str(), "ab");
    if (!m_file) {
        error = "cannot write the as-run log " + path + ": " + std::strerror(errno);
        return false;
    }
    // Where an append stream stands before its first write is up to the C library, so without the
    // seek ftell could give 0 for a file that has rows, and a second header would be written.
    std::fseek(m_file, 0, SEEK_END);
    if (std::ftell(m_file) == 0) {
        const std::string h = AsRunCsvHeader();
        std::fwrite(h.data(), 1, h.size(), m_file);
        std::fflush(m_file);
    }
    return true;
}

bool AsRunLog::Check(const std::string& date, std::string& error)
{
    // This really opens the file, so it creates a missing one and writes its header before there
    // is any row.
    return Open(date, error);
}

bool AsRunLog::Write(const AsRunRow& row, std::string& error)
{
    // The date is that of the entry's start: one running from 23:50 to 00:10 goes to the file of
    // the day it began, even if the next day's file was open.
    if (!Open(row.date, error))
        return false;
    const std::string line = AsRunCsvLine(row);
    // Flushing every row hands it to the system at once and brings out errors, such as a full
    // disk, that fwrite alone may hide in its buffer.
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0) {
        error = "cannot write the as-run log " + m_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the tracker

void AsRunTracker::Finish(OnAir& r, const AutomationClock& clock, const std::string& how)
{
    r.row.end = ClockTime(clock);
    // Counting from date and time together keeps the length right across midnight. If either clock
    // reading is unknown the column stays empty.
    r.row.duration = clock.known && r.start.known ? AsRunDuration(FramesOf(clock.date, clock.time) - FramesOf(r.start.date, r.start.time)) : "";
    r.row.ended = how;
    std::string error;
    if (!m_log.Write(r.row, error))
        m_error = error;
}

void AsRunTracker::Update(const std::string& channel, const MonitorPlaylist& list, const AutomationClock& clock)
{
    // The map sorts by channel, list id and then seq, so a list's records lie side by side and seq
    // 0 finds the first. All are marked unseen, and the pass over the rows marks those still on
    // air.
    auto lo = m_running.lower_bound(std::make_tuple(channel, list.id, 0UL));
    for (auto it = lo; it != m_running.end() && std::get<0>(it->first) == channel && std::get<1>(it->first) == list.id;
         ++it)
        it->second.seen = false;

    for (const MonitorRow& r : list.rows) {
        const auto key = std::make_tuple(channel, list.id, r.seq);
        auto it = m_running.find(key);
        // An entry already recorded that is no longer Running is left unseen here, which makes the
        // last loop finish it.
        if (it != m_running.end()) {
            // Keep the latest values of an entry on air (a title corrected while it runs).
            if (r.snap.status == Running) {
                it->second.seen = true;
                it->second.row.title = r.snap.title;
            }
            continue;
        }
        if (r.snap.status != Running)
            continue;
        // The start is the clock of the first update that saw the entry Running, not its planned
        // time. An entry that starts and ends between two updates gets no row.
        OnAir run;
        run.start = clock;
        run.seen = true;
        AsRunRow& row = run.row;
        row.date = clock.known ? FormatDate(clock.date) : std::string();
        row.channel = channel;
        row.list = list.name;
        row.id = r.snap.id;
        row.title = r.snap.title;
        row.segment = r.snap.segment;
        row.planned = FormatTimeCode(r.snap.onAir);
        row.start = ClockTime(clock);
        m_running.emplace(key, std::move(run));
    }

    // Looked up afresh, because a record added above may sort before lo.
    for (auto it = m_running.lower_bound(std::make_tuple(channel, list.id, 0UL));
         it != m_running.end() && std::get<0>(it->first) == channel && std::get<1>(it->first) == list.id;) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        // Stands if no row of the list has this seq any more; otherwise the row's present status
        // decides.
        std::string how = "removed";
        for (const MonitorRow& r : list.rows) {
            if (r.seq != std::get<2>(it->first))
                continue;
            how = r.snap.status == Done || r.snap.status == Postrolled          ? "done"
                  : r.snap.status == Skipped || r.snap.status == NotPlayed      ? "skipped"
                                                                                : "stopped";
        }
        // Closing the list outranks whatever the rows said, including "removed".
        if (list.closed)
            how = "stopped";
        Finish(it->second, clock, how);
        it = m_running.erase(it);
    }
}

void AsRunTracker::EndChannel(const std::string& channel, const AutomationClock& clock, const std::string& how)
{
    for (auto it = m_running.begin(); it != m_running.end();) {
        if (std::get<0>(it->first) != channel) {
            ++it;
            continue;
        }
        // Finish must come before erase, which destroys the record and gives the next position to
        // go on from.
        Finish(it->second, clock, how);
        it = m_running.erase(it);
    }
}
