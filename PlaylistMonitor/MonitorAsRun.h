// MonitorAsRun.h : the as-run log: one CSV row per entry that went to air, written
// and flushed when the entry ends, so a crash loses at most the entries still on air.
#pragma once

#include "MonitorModel.h"

#include <cstdio>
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
// a comma, a quote, a line break or blanks at its ends.
std::string CsvField(const std::string& text);
// The header or one row, ending in CRLF.
std::string AsRunCsvHeader();
std::string AsRunCsvLine(const AsRunRow& row);

// The file the rows go to. A %Y-%m-%d (or any of %Y %m %d) in the name makes one file
// per day of the rows' dates; a new file starts with the header line.
class AsRunLog {
public:
    explicit AsRunLog(std::string pattern) : m_pattern(std::move(pattern)) {}
    ~AsRunLog();
    // Opens the file of today's date once, so a name that cannot be written is told at start.
    bool Check(const std::string& date, std::string& error);
    // Appends and flushes one row; false with a message when the file cannot be written.
    bool Write(const AsRunRow& row, std::string& error);
    static std::string FileName(const std::string& pattern, const std::string& date);

private:
    bool Open(const std::string& date, std::string& error);

    std::string m_pattern;
    std::string m_path;
    std::FILE* m_file = nullptr;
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
        bool seen = false;   // still Running in this update
    };
    void Finish(OnAir& r, const AutomationClock& clock, const std::string& how);

    AsRunLog& m_log;
    // channel, playlist id, row serial
    std::map<std::tuple<std::string, long, unsigned long>, OnAir> m_running;
    std::string m_error;
};
