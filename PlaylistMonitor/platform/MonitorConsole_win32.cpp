// MonitorConsole_win32.cpp : the view through the console interface.
#include "MonitorConsole.h"

#include "MonitorScreen.h"

#include <windows.h>

#include <algorithm>

#include <cstdio>

namespace {

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        return std::wstring(utf8.size(), L'?');
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
    return w;
}

bool WindowOf(HANDLE out, SMALL_RECT& window)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info))
        return false;
    window = info.srWindow;
    return window.Right > window.Left && window.Bottom > window.Top;
}

ScreenKind g_kind = ScreenKind::Plain;
bool g_cleared = false;
std::string g_sizeFile;
COORD g_drawn = {0, 0};   // the window size of the last picture

// The size the size file asks for; false when there is none or it cannot be read.
bool WantedSize(int& cols, int& rows)
{
    return ReadScreenSizeFile(g_sizeFile, cols, rows);
}

// Makes the console's buffer and window cols x rows. Growing, the buffer must grow
// before the window; shrinking, the window must shrink first: try one order, then the other.
void FitConsole(HANDLE out, int cols, int rows)
{
    const COORD size = {static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
    const SMALL_RECT window = {0, 0, static_cast<SHORT>(cols - 1), static_cast<SHORT>(rows - 1)};
    if (SetConsoleScreenBufferSize(out, size)) {
        SetConsoleWindowInfo(out, TRUE, &window);
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info))
        return;
    // The window within both the old buffer and the new size, then the buffer, then the window.
    SMALL_RECT small = {0, 0, static_cast<SHORT>(std::min<int>(cols, info.dwSize.X) - 1),
                        static_cast<SHORT>(std::min<int>(rows, info.dwSize.Y) - 1)};
    SetConsoleWindowInfo(out, TRUE, &small);
    SetConsoleScreenBufferSize(out, size);
    SetConsoleWindowInfo(out, TRUE, &window);
}

void WriteAll(HANDLE out, const std::string& text)
{
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

} // namespace

ScreenKind HostScreenKind()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    SMALL_RECT window;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        g_kind = ScreenKind::Plain;   // a pipe or a file
    else if (WindowOf(out, window))
        g_kind = ScreenKind::Console;
    // A console without a screen buffer we can address: escapes if it takes them.
    else if (SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */))
        g_kind = ScreenKind::Escapes;
    else
        g_kind = ScreenKind::Plain;
    return g_kind;
}

void HostSetScreenSizeFile(const std::string& path)
{
    g_sizeFile = path;
}

bool HostScreenSize(int& cols, int& rows)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    SMALL_RECT window;
    if (!WindowOf(out, window))
        return false;
    int wantCols = 0, wantRows = 0;
    if (g_kind == ScreenKind::Console && WantedSize(wantCols, wantRows) &&
        (wantCols != window.Right - window.Left + 1 || wantRows != window.Bottom - window.Top + 1)) {
        FitConsole(out, wantCols, wantRows);
        if (!WindowOf(out, window))
            return false;
    }
    cols = window.Right - window.Left + 1;
    rows = window.Bottom - window.Top + 1;
    return true;
}

void HostDrawScreen(const std::vector<std::string>& lines)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (g_kind == ScreenKind::Escapes) {
        std::string text = g_cleared ? "\x1b[H" : "\x1b[2J\x1b[H";
        g_cleared = true;
        for (const std::string& l : lines)
            text += l + "\x1b[K\r\n";
        WriteAll(out, text + "\x1b[J");
        return;
    }
    SMALL_RECT window;
    if (!WindowOf(out, window)) {
        // Gone from the console (closed or redirected): the picture as plain text.
        std::string text;
        for (const std::string& l : lines)
            text += l + "\r\n";
        WriteAll(out, text);
        return;
    }
    const SHORT width = static_cast<SHORT>(window.Right - window.Left + 1);
    const SHORT height = static_cast<SHORT>(window.Bottom - window.Top + 1);
    if (width != g_drawn.X || height != g_drawn.Y) {
        // A new size: the whole buffer is blanked once, so no part of the old frame stays.
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(out, &info)) {
            const COORD origin = {0, 0};
            DWORD filled = 0;
            FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y),
                                        origin, &filled);
        }
        g_drawn.X = width;
        g_drawn.Y = height;
    }
    SHORT y = 0;
    for (; y < height && static_cast<size_t>(y) < lines.size(); ++y) {
        // Each line padded to the width less one: it overwrites the old one and never wraps.
        std::wstring w = Wide(lines[static_cast<size_t>(y)]);
        if (w.size() > static_cast<size_t>(width - 1))
            w.resize(static_cast<size_t>(width - 1));
        w.append(static_cast<size_t>(width - 1) - w.size(), L' ');
        COORD at = {window.Left, static_cast<SHORT>(window.Top + y)};
        SetConsoleCursorPosition(out, at);
        DWORD written = 0;
        WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
    }
    if (y < height) {
        COORD at = {window.Left, static_cast<SHORT>(window.Top + y)};
        DWORD filled = 0;
        FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(width) * static_cast<DWORD>(height - y), at, &filled);
    }
    COORD below = {window.Left, static_cast<SHORT>(window.Top + (y < height ? y : height - 1))};
    SetConsoleCursorPosition(out, below);
}
