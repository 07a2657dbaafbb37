// MonitorConsole_posix.cpp : the view on a terminal through escape sequences.
#include "MonitorConsole.h"
#include "MonitorScreen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
bool g_cleared = false;
std::string g_sizeFile;
int g_drawnCols = 0, g_drawnRows = 0;   // the size of the last picture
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
    std::string out = g_cleared && !resized ? "\x1b[H" : "\x1b[2J\x1b[H";
    g_cleared = true;
    for (const std::string& l : lines) {
        out += l;
        out += "\x1b[K\n";   // clears what a longer earlier line left
    }
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
