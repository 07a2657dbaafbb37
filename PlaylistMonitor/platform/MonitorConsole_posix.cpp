// MonitorConsole_posix.cpp : the view on a terminal through escape sequences.
#include "MonitorConsole.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
bool g_cleared = false;
std::string g_sizeFile;
int g_drawnCols = 0, g_drawnRows = 0;   // the size of the last picture
std::vector<std::string> g_shown;         // the lines on the screen
std::chrono::steady_clock::time_point g_wholeAt;   // when a frame last went whole
}

void HostSetScreenSizeFile(const std::string& path)
{
    g_sizeFile = path;
}

ScreenKind HostScreenKind()
{
    const char* term = std::getenv("TERM");
    if (isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0)
        return ScreenKind::Escapes;
    return ScreenKind::Plain;
}

bool HostScreenSize(int& cols, int& rows)
{
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
        return true;
    }
    return ReadScreenSizeFile(g_sizeFile, cols, rows);
}

void HostDrawScreen(const std::vector<std::string>& lines)
{
    int cols = 0, rows = 0;
    HostScreenSize(cols, rows);
    // The first picture, and the first after a change of size, clear the whole screen.
    const bool resized = cols != g_drawnCols || rows != g_drawnRows;
    g_drawnCols = cols;
    g_drawnRows = rows;
    // A frame goes whole once a second, so that whatever else wrote to the terminal is gone
    // within the second; between those, only the lines that differ from the screen's are
    // written (a busy monitor redraws ten times a second, mostly the same lines).
    const auto now = std::chrono::steady_clock::now();
    const bool whole = !g_cleared || resized || now - g_wholeAt >= std::chrono::seconds(1);
    std::string out;
    if (whole) {
        g_wholeAt = now;
        out = g_cleared && !resized ? "\x1b[H" : "\x1b[2J\x1b[H";
        g_cleared = true;
        for (const std::string& l : lines) {
            out += l;
            out += "\x1b[K\n";   // clears what a longer earlier line left
        }
        out += "\x1b[J";
    } else {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i < g_shown.size() && g_shown[i] == lines[i])
                continue;
            out += "\x1b[" + std::to_string(i + 1) + "H";
            out += lines[i];
            out += "\x1b[K";
        }
        if (lines.size() < g_shown.size())
            out += "\x1b[" + std::to_string(lines.size() + 1) + "H\x1b[J";
        if (out.empty())
            return;
        // The cursor where a whole frame leaves it: below the last line.
        out += "\x1b[" + std::to_string(lines.size() + 1) + "H";
    }
    g_shown = lines;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
