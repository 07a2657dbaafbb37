// MonitorDailyLog.cpp : a file a day, named by its UTC date; a day's file is opened
// when its first line comes, and then the files of days too old are removed.
#include "MonitorDailyLog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Splits log lines into files by UTC day, and turns the process's stderr into lines for a
// callback. Write works out the day from the wall time, changes files when that day differs from
// the last one, and has Prune read dates back out of file names to find the old ones. The capture
// half puts a pipe in place of the stderr descriptor and reads it on a thread; StartStderrCapture
// fills the file-level descriptors that StopStderrCapture later uses to end that thread.
const long long kDayMs = 86400000LL;

// Integer division rounds toward zero, so times before 1970 are shifted first to round down: -1 ms
// gives day -1, not 0.
long long DayOf(long long wallMs)
{
    return wallMs >= 0 ? wallMs / kDayMs : (wallMs - kDayMs + 1) / kDayMs;
}

// Civil date of a day counted from 1970-01-01 (the proleptic Gregorian calendar).
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d)
{
    // Counts from 0000-03-01 in 400-year eras of 146097 days; with years starting in March the
    // leap day falls last. Day 0 becomes 719468: era 4, year 369 of it, day 306, which comes out
    // as 1970-01-01.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// The inverse of CivilFromDays, so that a date in a file name can be compared with a day number:
// 1970-01-01 gives 0.
long long DaysFromCivil(int y, unsigned m, unsigned d)
{
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The day a file of this log is of; false for any other name.
bool DayOfName(const std::string& name, long long& day)
{
    int y = 0;
    unsigned m = 0, d = 0;
    char tail[8] = {0};
    // The length is checked as well because %4s stops after four characters: without it
    // "monitor-2026-12-31.log.gz" would count as a log of that day and could be removed.
    if (name.size() != std::strlen("monitor-YYYY-MM-DD.log") ||
        std::sscanf(name.c_str(), "monitor-%4d-%2u-%2u%4s", &y, &m, &d, tail) != 4 || std::strcmp(tail, ".log") != 0 ||
        m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    day = DaysFromCivil(y, m, d);
    return true;
}

std::string Join(const std::string& folder, const std::string& name)
{
#ifdef _WIN32
    return folder + "\\" + name;
#else
    return folder + "/" + name;
#endif
}

} // namespace

MonitorDailyLog::MonitorDailyLog(std::string folder, int keepDays) : m_folder(std::move(folder)), m_keepDays(keepDays) {}

MonitorDailyLog::~MonitorDailyLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool MonitorDailyLog::Open(std::string& error)
{
    std::error_code ec;
    fs::create_directories(fs::path(m_folder), ec);
    // The folder's presence decides, not the result of creating it: one that already exists
    // passes, a plain file of that name fails.
    if (!fs::is_directory(fs::path(m_folder), ec)) {
        error = "cannot make the log folder " + m_folder;
        return false;
    }
    return true;
}

std::string MonitorDailyLog::FileName(long long wallMs)
{
    int y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(DayOf(wallMs), y, m, d);
    char name[40];
    std::snprintf(name, sizeof name, "monitor-%04d-%02u-%02u.log", y, m, d);
    return name;
}

bool MonitorDailyLog::Write(const std::string& line, long long wallMs)
{
    // Held to the end, so lines from different threads do not mix and Prune, which takes no lock
    // itself, runs under it.
    std::lock_guard<std::mutex> hold(m_lock);
    const long long day = DayOf(wallMs);
    // The file is also reopened within the same day after a failed write. m_day moves on only once
    // the open has worked, so a failed open leaves the pruning to a later call.
    if (day != m_day || !m_file) {
        if (m_file)
            std::fclose(m_file);
        m_file = std::fopen(Join(m_folder, FileName(wallMs)).c_str(), "ab");
        if (!m_file)
            return false;
        if (day != m_day)
            Prune(day);
        m_day = day;
    }
    const std::string text = line + (line.empty() || line.back() != '\n' ? "\n" : "");
    // Flushed line by line, so a full disk shows up in this call's result and not in a later
    // one's.
    const bool ok = std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0;
    if (!ok) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return ok;
}

void MonitorDailyLog::Prune(long long day)
{
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(m_folder), ec), end; !ec && it != end; it.increment(ec)) {
        long long fileDay = 0;
        // With day 100 and 30 days kept, a file of day 70 stays and one of day 69 goes. Names that
        // are not this log's are left alone.
        if (!DayOfName(it->path().filename().string(), fileDay) || fileDay >= day - m_keepDays)
            continue;
        // Kept apart from ec, which ends the loop: a file that cannot be removed must not stop the
        // others from being tried.
        std::error_code rm;
        fs::remove(it->path(), rm);
    }
}

// ---------------------------------------------------------------- stderr

namespace {

std::thread g_capture;
int g_readEnd = -1;
int g_savedStderr = -1;
int g_errFd = 2;

#ifdef _WIN32
// Binary mode passes line ends through unchanged, so a carriage return reaches the reader, which
// strips it.
int MakePipe(int fds[2]) { return _pipe(fds, 4096, _O_BINARY); }
int ReadFd(int fd, char* buf, unsigned n) { return _read(fd, buf, n); }
int CloseFd(int fd) { return _close(fd); }
int DupFd(int fd) { return _dup(fd); }
int Dup2Fd(int from, int to) { return _dup2(from, to); }
int OpenNull() { return _open("NUL", _O_WRONLY); }
#else
int MakePipe(int fds[2]) { return pipe(fds); }
int ReadFd(int fd, char* buf, unsigned n) { return static_cast<int>(read(fd, buf, n)); }
int CloseFd(int fd) { return close(fd); }
int DupFd(int fd) { return dup(fd); }
int Dup2Fd(int from, int to) { return dup2(from, to); }
int OpenNull() { return open("/dev/null", O_WRONLY); }
#endif

} // namespace

bool StartStderrCapture(std::function<void(const std::string&)> line, std::string& error)
{
    int fds[2];
    if (MakePipe(fds) != 0) {
        error = "cannot make a pipe for the log";
        return false;
    }
    std::fflush(stderr);
#ifdef _WIN32
    // A service starts with no standard handles, and the runtime's stderr stream then
    // has no descriptor (freopen refuses it): it is given a stream made on one.
    if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) == -1 || _get_osfhandle(_fileno(stderr)) == -2) {
        const int fd = _open("NUL", _O_WRONLY);
        std::FILE* f = fd >= 0 ? _fdopen(fd, "w") : nullptr;
        if (!f) {
            CloseFd(fds[0]);
            CloseFd(fds[1]);
            error = "cannot open the standard error stream";
            return false;
        }
        *stderr = *f;
    }
#endif
    g_errFd = fileno(stderr);
    g_savedStderr = DupFd(g_errFd);
    if (Dup2Fd(fds[1], g_errFd) < 0) {
        CloseFd(fds[0]);
        CloseFd(fds[1]);
        error = "cannot send the messages to the log";
        return false;
    }
    // stderr now holds the write end. Were this copy left open, the reader would not see the end
    // of the pipe and StopStderrCapture would wait in its join.
    CloseFd(fds[1]);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
#ifdef _WIN32
    // Programs that write to the standard error handle rather than the C stream.
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(g_errFd)));
#endif
    g_readEnd = fds[0];
    // line is called on this thread and must not write to stderr itself, as that would come back
    // through the pipe as new input.
    g_capture = std::thread([fd = fds[0], line = std::move(line)] {
        std::string pending;
        char buf[4096];
        for (;;) {
            const int n = ReadFd(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // A read can end in mid-line: "a\r\nb" hands over "a" and keeps "b" until its newline
            // or the end of the pipe.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string one = pending.substr(0, nl);
                if (!one.empty() && one.back() == '\r')
                    one.pop_back();
                line(one);
                pending.erase(0, nl + 1);
            }
        }
        if (!pending.empty())
            line(pending);
    });
    return true;
}

void StopStderrCapture()
{
    // Makes a call without a running capture, or a second call, do nothing.
    if (!g_capture.joinable())
        return;
    std::fflush(stderr);
    // The write end closed (stderr put back, or the null device where the process
    // had none, as a service has), the reader sees the end of the pipe.
    const int back = g_savedStderr >= 0 ? g_savedStderr : OpenNull();
    if (back >= 0) {
        Dup2Fd(back, g_errFd);
        CloseFd(back);
    }
    g_savedStderr = -1;
#ifdef _WIN32
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(g_errFd)));
#endif
    // Waits until the reader has handed over what is left; its descriptor is closed only
    // afterwards, since it reads from it until then.
    g_capture.join();
    CloseFd(g_readEnd);
    g_readEnd = -1;
}
