// MonitorConsole_posix.cpp : the view on a terminal through escape sequences.
#include "MonitorConsole.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Redraws the view in place on a terminal with escape sequences: the first picture clears the
// screen, which this flag records, and later ones only move the cursor home and overwrite, which
// avoids flicker.
bool g_cleared = false;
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
    return false;
}

void HostDrawScreen(const std::vector<std::string>& lines)
{
    // The picture is gathered into one string and written at once, so a half-drawn one rarely
    // shows.
    std::string out = g_cleared ? "\x1b[H" : "\x1b[2J\x1b[H";
    g_cleared = true;
    for (const std::string& l : lines) {
        out += l;
        out += "\x1b[K\n";   // clears what a longer earlier line left
    }
    out += "\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}
