// MonitorSchedule.h : what the monitor tells of a Tarvo schedule file. The component
// reports no count of the lines it refused, so the monitor reads the file it reads,
// line by line as its loader does, and applies the loader's own line rules to each.
#pragma once

#include <string>

struct ScheduleCount {
    bool opened = false;
    unsigned long lines = 0;     // lines holding anything but blanks
    unsigned long events = 0;    // of them, event lines by the loader's rules
    unsigned long refused = 0;   // the others
};

// The file of today the Tarvo loader reads in the folder, chosen by its own rule (the
// first written since local midnight); "" when there is none.
std::string TodaysScheduleFile(const std::string& folder);
// Reads the file (path as the component names it); opened is false when it cannot.
ScheduleCount CountScheduleLines(const std::string& path);
// The header's note on the schedule: "no schedule file for today in FOLDER" when there is
// none (file ""), "today's file NAME.txt has no readable line" when no line is an event,
// else "schedule NAME.txt: 14 lines, 1 refused (not a valid event line)".
std::string ScheduleNote(const std::string& folder, const std::string& file, const ScheduleCount& count);
