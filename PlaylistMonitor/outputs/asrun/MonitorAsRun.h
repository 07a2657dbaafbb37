// MonitorAsRun.h : the as-run log: one CSV row per entry that went to air, written
// and flushed when the entry ends, so a crash loses at most the entries still on air.
#pragma once

#include "MonitorModel.h"

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// A frame count as HH:MM:SS.FF (hours may pass 23 for a long duration); 0 for a negative one.
std::string AsRunDuration(long long frames);

struct AsRunRow {
    std::string date;       // YYYY-MM-DD of the actual start
    std::string channel;
    std::string list;       // the playlist's name
    std::string id, title;
    long segment = -1;
    std::string planned;    // the on-air time code the list gave
    std::string start, end; // HH:MM:SS.FF by the automation clock
    std::string duration;   // HH:MM:SS.FF
    std::string ended;      // done, skipped, removed, link lost, stopped
};

// A field as RFC 4180 quotes it: in double quotes, with quotes doubled, when it holds
// a comma, a quote or blanks at its ends. Control bytes (C0, DEL and the C1 controls)
// are written as \xHH so that no cell can ring, move a terminal's cursor or split a
// row; a leading = + - or @ gets a ' before it, so that a spreadsheet takes the cell as
// text rather than a formula.
std::string CsvField(const std::string& text);
// The header or one row, ending in CRLF.
std::string AsRunCsvHeader();
std::string AsRunCsvLine(const AsRunRow& row);

// The file the rows go to. A %Y-%m-%d (or any of %Y %m %d) in the name makes one file
// per day of the rows' dates, a %c one per channel; a new file starts with the header
// line. A row that cannot be written (a full disk, a folder gone) is kept, the oldest
// dropped beyond keepAtMost, and written with the others once the file can be written
// again; a failed write leaves no part of a row in the file. Before each write the
// path is checked to name the file still open (an editor saving it, a rotation moving
// it away, a folder made in its place): if not, the file at the path is opened, a new
// one with the header line.
class AsRunLog {
public:
    explicit AsRunLog(std::string pattern, size_t keepAtMost = 10000)
        : m_pattern(std::move(pattern)), m_keepAtMost(keepAtMost ? keepAtMost : 1) {}
    ~AsRunLog();
    AsRunLog(const AsRunLog&) = delete;
    AsRunLog& operator=(const AsRunLog&) = delete;
    // Opens the file of the date and channel once (its header written), so a name that
    // cannot be written is told at start.
    bool Check(const std::string& date, const std::string& channel, std::string& error);
    bool Check(const std::string& date, std::string& error) { return Check(date, std::string(), error); }
    // Keeps the row and writes every row kept, oldest first; false with a message when
    // the file cannot be written (the rows stay kept).
    bool Write(const AsRunRow& row, std::string& error);
    // Writes the rows kept; true when none is left (or none was kept).
    bool Retry(std::string& error);
    size_t Kept() const { return m_kept.size(); }
    // Rows dropped, oldest first, because more than keepAtMost were waiting.
    unsigned long Dropped() const { return m_dropped; }
    // Rows written to a file, since the start.
    unsigned long Written() const { return m_written; }
    // Why the last write failed while rows wait, "" when the file takes them.
    const std::string& Failing() const { return m_failing; }
    // What to tell: each failed write, and the file written again (oldest first).
    std::vector<std::string> TakeReports();
    // The file of the date and channel: %Y %m %d the date's parts, %c the channel's label
    // with the characters a file name cannot hold made '_', %% a '%'.
    static std::string FileName(const std::string& pattern, const std::string& date,
                                const std::string& channel = std::string());

private:
    bool Open(const std::string& date, const std::string& channel, std::string& error);
    bool WriteKept(std::string& error);
    bool Attempt(std::string& error);
    void CloseFile();

    std::string m_pattern;
    size_t m_keepAtMost;
    std::string m_path;
    std::FILE* m_file = nullptr;
    // The open file's identity: device and inode, or volume and file index on Windows.
    unsigned long long m_volume = 0, m_index = 0;
    std::deque<AsRunRow> m_kept;
    unsigned long m_dropped = 0;
    unsigned long m_written = 0;
    std::string m_failing;
    unsigned long m_writtenAgain = 0;   // rows written since the failure began
    std::vector<std::string> m_reports;
};

// Follows which rows of which lists are on air and writes a row when one ends.
class AsRunTracker {
public:
    explicit AsRunTracker(AsRunLog& log) : m_log(log) {}
    // After a notification on the list: starts rows that went Running and ends those
    // that left it (their status, or their absence, says how).
    void Update(const std::string& channel, const MonitorPlaylist& list, const AutomationClock& clock);
    // Ends every row of the channel still on air, e.g. "link lost" or "stopped".
    void EndChannel(const std::string& channel, const AutomationClock& clock, const std::string& how);
    // The last write error, "" when none.
    const std::string& Error() const { return m_error; }
    size_t OnAirCount() const { return m_running.size(); }

private:
    struct OnAir {
        AsRunRow row;
        AutomationClock start;
        __TR_Date airDate = {0, 0, 0};   // the entry's air date as last reported
        bool seen = false;   // still Running in this update
    };
    void Finish(OnAir& r, const AutomationClock& clock, const std::string& how);
    // The row on air of the same event as r (identifier, segment, planned time) whose
    // entry was dated days before r's: the component dates an entry a day on as the
    // clock passes midnight, and reports it as a new one.
    std::map<std::tuple<std::string, long, unsigned long>, OnAir>::iterator
    DatedOn(const std::string& channel, long list, const MonitorRow& r, int days);

    AsRunLog& m_log;
    // channel, playlist id, row serial
    std::map<std::tuple<std::string, long, unsigned long>, OnAir> m_running;
    std::string m_error;
};
