// MonitorDailyLog.h : the service's own log, a file a day in one folder
// ("monitor-2026-12-31.log", the UTC date of its lines), the oldest removed.
#pragma once

#include <functional>
#include <mutex>
#include <string>

class MonitorDailyLog {
public:
    // Files older than keepDays days before the day being written are removed.
    explicit MonitorDailyLog(std::string folder, int keepDays = 30);
    ~MonitorDailyLog();
    MonitorDailyLog(const MonitorDailyLog&) = delete;
    MonitorDailyLog& operator=(const MonitorDailyLog&) = delete;

    // Makes the folder; false with the reason when it cannot be made.
    bool Open(std::string& error);
    // Appends one line (a line end is added) to the file of wallMs's day; a new day
    // opens its file and removes what is too old. False when the line could not be
    // written (the next line tries again).
    bool Write(const std::string& line, long long wallMs);
    // "monitor-2026-12-31.log" for a UTC wall time in milliseconds.
    static std::string FileName(long long wallMs);
    const std::string& Folder() const { return m_folder; }

private:
    void Prune(long long day);
    std::string m_folder;
    int m_keepDays;
    std::mutex m_lock;
    long long m_day = -1;
    std::FILE* m_file = nullptr;
};

// The process's stderr (the monitor's own messages) turned into lines handed to line
// on a thread of its own, until StopStderrCapture. False with the reason on failure.
bool StartStderrCapture(std::function<void(const std::string&)> line, std::string& error);
// Ends the capture once what was written has been handed over.
void StopStderrCapture();
