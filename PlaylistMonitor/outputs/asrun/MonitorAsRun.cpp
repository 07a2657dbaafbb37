// MonitorAsRun.cpp : the as-run rows, their CSV text and the file they go to.
#include "MonitorAsRun.h"

#include <cerrno>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <cstdio>
#include <cstring>
#include <tuple>

namespace {

// An unknown clock gives an empty cell, so a row never shows a time that was not read.
std::string ClockTime(const AutomationClock& c)
{
    return c.known ? FormatTimeCode(c.time) : std::string();
}

} // namespace

std::string AsRunDuration(long long frames)
{
    return FormatFrames(frames < 0 ? 0 : frames);
}

std::string CsvField(const std::string& in)
{
    std::string s;
    s.reserve(in.size());
    // The first character is judged on the raw input, before any escape is put in: "=A1" becomes
    // "'=A1" and "-5" becomes "'-5".
    if (!in.empty() && (in[0] == '=' || in[0] == '+' || in[0] == '-' || in[0] == '@'))
        s += '\'';
    for (size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        char hex[8];
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(in[i + 1]) < 0xA0) {
            // A C1 control in UTF-8 (U+0080..U+009F): a cursor control on some terminals.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(in[i + 1]));
            s += hex;
            // Both bytes of the pair are used up here: C2 85 comes out as the four characters
            // \x85. Without the step the second byte would be copied on its own and leave broken
            // UTF-8.
            ++i;
        } else {
            s += static_cast<char>(c);
        }
    }
    // Line breaks need no test here, since CR and LF have already become \x0D and \x0A in s. Only
    // commas, quotes and blanks at the ends are left to ask for quoting.
    const bool quote = s.find_first_of(",\"") != std::string::npos ||
                       (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!quote)
        return s;
    // For example, the text 5" disk, new becomes "5"" disk, new" with its outer quotes.
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string AsRunCsvHeader()
{
    return "date,channel,list,id,title,segment,planned,start,end,duration,ended\r\n";
}

std::string AsRunCsvLine(const AsRunRow& r)
{
    // The order here must stay that of the names in AsRunCsvHeader, as nothing else ties a value
    // to its column. A negative segment means none and leaves the cell empty.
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
        if (&f != fields)
            out += ',';
        out += CsvField(f);
    }
    return out + "\r\n";
}

// ---------------------------------------------------------------- the file

AsRunLog::~AsRunLog()
{
    CloseFile();
}

// The path is cleared with the stream, so after a failed write the next Open sees a first opening
// and does not report the file as replaced.
void AsRunLog::CloseFile()
{
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_path.clear();
}

// Date "2024-03-09" and channel "A/B" turn the pattern "%Y%m/%c.csv" into "202403/A_B.csv". A %
// before any other letter, or at the very end, is copied as it stands, and "%%c" gives "%c"
// because both percent signs are consumed together.
std::string AsRunLog::FileName(const std::string& pattern, const std::string& date, const std::string& channel)
{
    // date is YYYY-MM-DD; an unknown date names the day "0000-00-00".
    const std::string d = date.size() == 10 ? date : "0000-00-00";
    std::string label;
    // The test for control bytes must come first: strchr also matches the terminating zero, and it
    // is given c as a positive value because the loop variable is unsigned.
    for (unsigned char c : channel)
        label += (c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c)) ? '_' : static_cast<char>(c);
    // "." and ".." would name folders rather than a file, and an empty label would leave nothing
    // where %c stands.
    if (label.empty() || label == "." || label == "..")
        label = "channel";
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            const char k = pattern[i + 1];
            if (k == 'Y') { out += d.substr(0, 4); ++i; continue; }
            if (k == 'm') { out += d.substr(5, 2); ++i; continue; }
            if (k == 'd') { out += d.substr(8, 2); ++i; continue; }
            if (k == 'c') { out += label; ++i; continue; }
            if (k == '%') { out += '%'; ++i; continue; }
        }
        out += pattern[i];
    }
    return out;
}

namespace {

// Cuts the file back to size bytes, so a row written in part is gone again.
void CutBack(std::FILE* f, long size)
{
    // ftell gives -1 when it fails; the length to go back to is then unknown, and the file is left
    // as it is.
    if (size < 0)
        return;
#ifdef _WIN32
    (void)_chsize(_fileno(f), size);
#else
    (void)ftruncate(fileno(f), static_cast<off_t>(size));
#endif
}

// errno holds the last failure only until another library call changes it, so callers build their
// message before they cut back or close the file.
std::string Reason()
{
    return std::strerror(errno);
}

// Which file this is, as the file system names it: the same pair while it is the same
// file, whatever its name now.
struct FileIdentity {
    unsigned long long volume = 0, index = 0;
};

#ifdef _WIN32
bool IdentityOf(HANDLE h, FileIdentity& id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool OpenFileIdentity(std::FILE* f, FileIdentity& id)
{
    return IdentityOf(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), id);
}

// False when nothing is at the path; a folder there is a file of another identity.
bool PathIdentity(const std::string& path, FileIdentity& id)
{
    // Asking for attributes alone and sharing everything lets this look succeed while others read,
    // write, rename or delete the file. The backup flag is what allows a handle on a folder.
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = IdentityOf(h, id);
    CloseHandle(h);
    return ok;
}
#else
bool OpenFileIdentity(std::FILE* f, FileIdentity& id)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return false;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    return true;
}

bool PathIdentity(const std::string& path, FileIdentity& id)
{
    // stat follows the path while fstat follows the open descriptor; the two differ once the file
    // has been renamed or replaced, and Open relies on that difference.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    id.index = static_cast<unsigned long long>(st.st_ino);
    return true;
}
#endif

} // namespace

// One file is open at a time. A row of another date or channel closes it and opens its own, and
// the members are set only once everything has succeeded, so a failure leaves no file open.
bool AsRunLog::Open(const std::string& date, const std::string& channel, std::string& error)
{
    const std::string path = FileName(m_pattern, date, channel);
    // A file whose folder was taken away, or that another file replaced at the path, is
    // open still, but what goes to it is lost: the file at the path is the log.
    FileIdentity now;
    // This must be worked out before CloseFile clears m_path. Up to the identity test it only says
    // that the same path is already open; a change of day or channel gives another path and is not
    // reported.
    const bool replaced = m_file && path == m_path;
    if (replaced && PathIdentity(path, now) && now.volume == m_volume && now.index == m_index)
        return true;
    CloseFile();
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) {
        error = "cannot write the as-run log " + path + ": " + Reason();
        return false;
    }
    // In append mode the position before the first write is up to the C library. Without the seek,
    // ftell could give 0 for a file that has rows, and a second header would be written.
    std::fseek(f, 0, SEEK_END);
    if (std::ftell(f) == 0) {
        const std::string h = AsRunCsvHeader();
        // fwrite may only fill the buffer, so a full disk can show first at fflush; both results
        // have to be tested.
        if (std::fwrite(h.data(), 1, h.size(), f) != h.size() || std::fflush(f) != 0) {
            error = "cannot write the as-run log " + path + ": " + Reason();
            CutBack(f, 0);
            std::fclose(f);
            return false;
        }
    }
    FileIdentity id;
    // The identity is taken from the stream and not from the path, so it belongs to the file
    // really opened even if the path is given to another one in between.
    if (!OpenFileIdentity(f, id)) {
        error = "cannot write the as-run log " + path + ": " + Reason();
        std::fclose(f);
        return false;
    }
    if (replaced)
        m_reports.push_back("the as-run log " + path + " was replaced or moved: the rows go on in the file now at that path");
    m_file = f;
    m_path = path;
    m_volume = id.volume;
    m_index = id.index;
    return true;
}

bool AsRunLog::Check(const std::string& date, const std::string& channel, std::string& error)
{
    return Open(date, channel, error);
}

// A row leaves the queue only after its flush succeeded, so a failure keeps it at the front and
// the order of the rows is held. Rows behind it wait too, even those meant for another file.
bool AsRunLog::WriteKept(std::string& error)
{
    while (!m_kept.empty()) {
        const AsRunRow& row = m_kept.front();
        if (!Open(row.date, row.channel, error))
            return false;
        std::fseek(m_file, 0, SEEK_END);
        const long before = std::ftell(m_file);
        const std::string line = AsRunCsvLine(row);
        if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0) {
            error = "cannot write the as-run log " + m_path + ": " + Reason();
            // The stream is given up: what it still buffers is not written later.
            CutBack(m_file, before);
            CloseFile();
            return false;
        }
        m_kept.pop_front();
        ++m_writtenAgain;
        ++m_written;
    }
    return true;
}

bool AsRunLog::Attempt(std::string& error)
{
    const bool wasFailing = !m_failing.empty();
    // The count restarts only when a new failure may begin. If a retry writes 3 of 5 kept rows and
    // fails, and the next writes the other 2, the report says 5.
    if (!wasFailing)
        m_writtenAgain = 0;
    if (!WriteKept(error)) {
        m_failing = error;
        std::string r = error + "; " + std::to_string(m_kept.size()) + (m_kept.size() == 1 ? " row" : " rows") +
                        " kept, written when the file can be written again";
        if (m_dropped)
            r += " (" + std::to_string(m_dropped) + " oldest dropped)";
        m_reports.push_back(r);
        return false;
    }
    if (wasFailing) {
        m_reports.push_back("the as-run log " + m_path + " is written again: " + std::to_string(m_writtenAgain) +
                            (m_writtenAgain == 1 ? " kept row" : " kept rows") + " written" +
                            (m_dropped ? ", " + std::to_string(m_dropped) + " dropped" : std::string()));
        m_failing.clear();
    }
    return true;
}

std::vector<std::string> AsRunLog::TakeReports()
{
    std::vector<std::string> out;
    // The swap leaves m_reports empty, so a report is handed out once.
    out.swap(m_reports);
    return out;
}

bool AsRunLog::Write(const AsRunRow& row, std::string& error)
{
    // The new row goes through the queue even when the file is fine, so it cannot overtake rows
    // still waiting. The limit is at least 1, so the trimming below never drops the row just
    // added.
    m_kept.push_back(row);
    while (m_kept.size() > m_keepAtMost) {
        m_kept.pop_front();
        ++m_dropped;
    }
    return Attempt(error);
}

bool AsRunLog::Retry(std::string& error)
{
    return m_kept.empty() && m_failing.empty() ? true : Attempt(error);
}

// ---------------------------------------------------------------- the tracker

void AsRunTracker::Finish(OnAir& r, const AutomationClock& clock, const std::string& how)
{
    r.row.end = ClockTime(clock);
    // The dates are part of the frame counts, so a row that starts at 23:59:50 and ends at
    // 00:00:10 the next day lasts 20 seconds. If either clock is unknown the duration stays empty.
    r.row.duration = clock.known && r.start.known ? AsRunDuration(FramesOf(clock.date, clock.time) - FramesOf(r.start.date, r.start.time)) : "";
    r.row.ended = how;
    std::string error;
    // A row that fails to be written is still kept by the log, so the caller can forget the entry;
    // m_error holds the latest message and is not cleared by a later success.
    if (!m_log.Write(r.row, error))
        m_error = error;
}

std::map<std::tuple<std::string, long, unsigned long>, AsRunTracker::OnAir>::iterator
AsRunTracker::DatedOn(const std::string& channel, long list, const MonitorRow& r, int days)
{
    const __TR_TimeCode midnight = {0, 0, 0, 0};
    const std::string planned = FormatTimeCode(r.snap.onAir);
    // The map is ordered by channel, list and serial, so serial 0 leads to the first entry of this
    // list, and the walk ends where the channel or list changes.
    for (auto it = m_running.lower_bound(std::make_tuple(channel, list, 0UL));
         it != m_running.end() && std::get<0>(it->first) == channel && std::get<1>(it->first) == list; ++it) {
        const OnAir& o = it->second;
        // Both dates are taken at midnight, so only whole days count: one day is 24 * 3600 * 30 =
        // 2592000 frames. With days 1 a row dated the 9th matches an entry dated the 10th; with -1
        // it is the other way round.
        if (o.row.id == r.snap.id && o.row.segment == r.snap.segment && o.row.planned == planned &&
            FramesOf(r.snap.date, midnight) - FramesOf(o.airDate, midnight) == days * 24LL * 3600 * 30)
            return it;
    }
    return m_running.end();
}

// The running rows are first marked unseen, then the list marks, moves or starts rows, and what is
// still unseen ends. The ending has to come last, so that a row carried over midnight is moved
// before it could be taken as gone. The list must be whole, since a missing entry counts as
// removed.
void AsRunTracker::Update(const std::string& channel, const MonitorPlaylist& list, const AutomationClock& clock)
{
    auto lo = m_running.lower_bound(std::make_tuple(channel, list.id, 0UL));
    for (auto it = lo; it != m_running.end() && std::get<0>(it->first) == channel && std::get<1>(it->first) == list.id;
         ++it)
        it->second.seen = false;

    for (const MonitorRow& r : list.rows) {
        const auto key = std::make_tuple(channel, list.id, r.seq);
        auto it = m_running.find(key);
        if (it != m_running.end()) {
            // Keep the latest values of an entry on air (a title corrected while it runs).
            if (r.snap.status == Running) {
                // An entry that is listed but no longer Running stays unseen, and the last loop
                // ends it by its status.
                it->second.seen = true;
                it->second.row.title = r.snap.title;
            }
            continue;
        }
        if (r.snap.status != Running)
            continue;
        // The entry of the day before, still listed until its removal comes: its row
        // goes on under the entry of the new day.
        if (DatedOn(channel, list.id, r, -1) != m_running.end())
            continue;
        auto same = DatedOn(channel, list.id, r, 1);
        if (same != m_running.end()) {
            // One event that crosses midnight is one row: its start, date and file stay.
            OnAir run = std::move(same->second);
            // A map key cannot be changed in place, so the row is moved out, erased and put back
            // under the new serial.
            m_running.erase(same);
            run.seen = true;
            // With the new date the old entry, if it comes later in this list or in the next one,
            // is found by the search with -1 and starts no second row. The next midnight can be
            // matched as well.
            run.airDate = r.snap.date;
            run.row.title = r.snap.title;
            m_running.emplace(key, std::move(run));
            continue;
        }
        OnAir run;
        run.start = clock;
        run.airDate = r.snap.date;
        run.seen = true;
        AsRunRow& row = run.row;
        // This is the day the entry really started, and it chooses the file. An unknown clock
        // leaves it empty, which FileName turns into 0000-00-00.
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

    for (auto it = m_running.lower_bound(std::make_tuple(channel, list.id, 0UL));
         it != m_running.end() && std::get<0>(it->first) == channel && std::get<1>(it->first) == list.id;) {
        if (it->second.seen) {
            ++it;
            continue;
        }
        std::string how = "removed";
        const __TR_TimeCode midnight = {0, 0, 0, 0};
        const long long nextDay = FramesOf(it->second.airDate, midnight) + 24LL * 3600 * 30;
        const MonitorRow* same = nullptr;
        const MonitorRow* redated = nullptr;
        for (const MonitorRow& r : list.rows) {
            // An entry with the same serial wins over one dated the next day, which is used only
            // when the first is gone. That second case covers an event that was redated and
            // finished between two updates, so its new entry was never seen Running.
            if (r.seq == std::get<2>(it->first))
                same = &r;
            else if (r.snap.id == it->second.row.id && r.snap.segment == it->second.row.segment &&
                     FormatTimeCode(r.snap.onAir) == it->second.row.planned && FramesOf(r.snap.date, midnight) == nextDay)
                redated = &r;
        }
        // Gone, but listed again dated the next day: the event ended as that entry says.
        if (!same)
            same = redated;
        if (same)
            how = same->snap.status == Done || same->snap.status == Postrolled       ? "done"
                  : same->snap.status == Skipped || same->snap.status == NotPlayed   ? "skipped"
                                                                                     : "stopped";
        // A closed list overrides what the status said, even "done".
        if (list.closed)
            how = "stopped";
        Finish(it->second, clock, how);
        // Finish reads the entry, so the erase comes after it, and erase gives the iterator to go
        // on with.
        it = m_running.erase(it);
    }
}

// This covers all lists of the channel. The entries are forgotten afterwards, so if one is still
// Running at a later Update it starts a new row with a new start time.
void AsRunTracker::EndChannel(const std::string& channel, const AutomationClock& clock, const std::string& how)
{
    for (auto it = m_running.begin(); it != m_running.end();) {
        if (std::get<0>(it->first) != channel) {
            ++it;
            continue;
        }
        Finish(it->second, clock, how);
        it = m_running.erase(it);
    }
}
