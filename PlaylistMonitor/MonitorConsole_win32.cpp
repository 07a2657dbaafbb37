// MonitorConsole_win32.cpp : the view through the console interface.
#include "MonitorConsole.h"

#include <windows.h>

namespace {

// Draws the view in a Windows console, in one of two ways. HostScreenKind probes the output and
// keeps its finding in g_kind, which HostDrawScreen reads, so the probe has to run first for
// escapes to be used. With escapes the picture goes out as one text; otherwise each line is placed
// by cursor position inside the visible window, or written as plain text when no window can be
// read.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    // The first call only measures. Given an explicit length the function adds no terminator, so n
    // is exactly the size of the result.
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
    // A window must span at least two columns and two rows, so the width less one used for drawing
    // is never zero.
    return window.Right > window.Left && window.Bottom > window.Top;
}

ScreenKind g_kind = ScreenKind::Plain;
bool g_cleared = false;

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

bool HostScreenSize(int& cols, int& rows)
{
    SMALL_RECT window;
    if (!WindowOf(GetStdHandle(STD_OUTPUT_HANDLE), window))
        return false;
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
    // Right and Bottom are inclusive: columns 0 to 79 make a width of 80.
    const SHORT width = static_cast<SHORT>(window.Right - window.Left + 1);
    const SHORT height = static_cast<SHORT>(window.Bottom - window.Top + 1);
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
    // y is now the first row without a line. With 20 lines in a window of 80 by 25, the fill
    // covers 80 * 5 = 400 cells.
    if (y < height) {
        COORD at = {window.Left, static_cast<SHORT>(window.Top + y)};
        DWORD filled = 0;
        FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(width) * static_cast<DWORD>(height - y), at, &filled);
    }
    // The cursor rests under the picture, or on the last row when the picture fills the window, so
    // later output does not start in the middle of it.
    COORD below = {window.Left, static_cast<SHORT>(window.Top + (y < height ? y : height - 1))};
    SetConsoleCursorPosition(out, below);
}
