// MonitorSchedule.cpp : counting a schedule file's lines by the loader's rules.
#include "MonitorSchedule.h"

#include "KelText.h"
#include "TarvoClock.h"
#include "TarvoFolder.h"
#include "TarvoLine.h"

#include <memory>

#include <cstring>

// Finds today's schedule file in a folder, sorts its non-blank lines into events and refused ones,
// and words the result as one sentence. Nothing is kept between the three calls: the caller hands
// the name and the counts on to the note. Failures travel as values, an empty name or opened left
// false, and the note tests these in that order before it looks at any count.
std::string TodaysScheduleFile(const std::string& folder)
{
    std::unique_ptr<TarvoFolderSearch> search(TarvoNewWin32Search());
    if (!search)
        return std::string();
    String name;
    FILETIME written = {0, 0};
    if (!TarvoChooseFile(*search, String(folder.c_str()), TarvoLocalMidnight(TarvoSystemClock()), name, written))
        return std::string();
    return name.c_str();
}

ScheduleCount CountScheduleLines(const std::string& path)
{
    ScheduleCount n;
    TextFile file;
    if (!file.Open(String(path.c_str()), File::modeReadShared))
        return n;
    n.opened = true;
    // As the loader reads: a line, then another while the end is not reached.
    String line = file.Read();
    while (!file.IsEOF()) {
        const char* text = line;
        const size_t length = std::strlen(text);
        // The span equals the length for a line of blanks and for an empty one (0 == 0), so
        // neither is counted, and lines stays the sum of events and refused.
        if (std::strspn(text, " \t\r\n\v\f") != length) {
            ++n.lines;
            TarvoLineFields fields;
            int h = 0, m = 0, s = 0;
            if (TarvoReadEventLine(text, length, fields, &h, &m, &s))
                ++n.events;
            else
                ++n.refused;
        }
        line = file.Read();
    }
    file.Close();
    return n;
}

std::string ScheduleNote(const std::string& folder, const std::string& file, const ScheduleCount& n)
{
    if (file.empty())
        return "no schedule file for today in " + folder;
    if (!n.opened)
        return "today's file " + file + " cannot be read";
    // Without events every counted line was refused, so lines gives the number: 3 bad lines read
    // "(3 lines refused)", a blank file gets no bracket.
    if (n.events == 0)
        return "today's file " + file + " has no readable line" +
               (n.lines ? " (" + std::to_string(n.lines) + (n.lines == 1 ? " line" : " lines") + " refused)" : "");
    return "schedule " + file + ": " + std::to_string(n.lines) + " lines, " +
           (n.refused == 0   ? std::string("none refused")
            : n.refused == 1 ? std::string("1 refused (not a valid event line)")
                             : std::to_string(n.refused) + " refused (not valid event lines)");
}
