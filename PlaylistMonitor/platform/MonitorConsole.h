// MonitorConsole.h : how the live view reaches the screen. The Windows console is
// driven through its own interface (cursor position, fill), which also works under
// Wine in a Unix terminal, where escape sequences would show as text; a native
// terminal takes escape sequences; anything else gets plain appended blocks.
#pragma once

#include <string>
#include <vector>

enum class ScreenKind {
    Plain,     // a pipe or a file
    Console,   // the console interface redraws in place
    Escapes,   // virtual-terminal sequences redraw in place
};

// What stdout is, decided once; Plain when live redrawing was not asked for.
ScreenKind HostScreenKind();
// The visible size of the screen; false when it is not known (then 80 x 24). Read at
// every redraw, so the view follows a resize.
bool HostScreenSize(int& cols, int& rows);
// A file that holds the terminal's real size as `stty size` writes it ("ROWS COLS"),
// read at every redraw: Wine's console keeps its start-up size whatever the Linux
// terminal around it does, so the script that starts the program hands the size over
// and the console is set to it (SetConsoleScreenBufferSize, SetConsoleWindowInfo).
// Natively the terminal's own size is used and the file only when it cannot be read.
void HostSetScreenSizeFile(const std::string& path);
// "ROWS COLS" as stty prints it; false unless both are numbers in a sane range.
bool ParseScreenSize(const std::string& text, int& cols, int& rows);
// The size a size file holds; false when there is none, it cannot be read or it is not one.
bool ReadScreenSizeFile(const std::string& path, int& cols, int& rows);
// Redraws the whole screen with the lines (each at most cols - 1 characters, UTF-8),
// clearing what an earlier picture left (the whole screen once after a change of
// size); the cursor ends below the last line.
void HostDrawScreen(const std::vector<std::string>& lines);
