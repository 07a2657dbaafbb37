// MonitorService.h : the monitor run by the Windows service control manager
// (PlaylistMonitor --service), as the service KelAtmnMonitor.
#pragma once

#include <functional>
#include <string>

// The service's name and the name the services list shows.
extern const char* const kMonitorServiceName;         // "KelAtmnMonitor"
extern const char* const kMonitorServiceDisplayName;  // "KelAtmn Playlist Monitor"

// The service's folder: %ProgramData%\KelAtmn (its configuration, its logs folder).
std::string MonitorServiceFolder();

// What the service does once started: running() is called once the configuration is
// read (the service is then reported running); the result is the program's exit status.
using MonitorServiceBody = std::function<int(const std::function<void()>& running)>;

// Hands the process to the service control manager and runs body on the service's
// thread; stop and shut-down ask the body to close as Ctrl-C does (HostRequestStop).
// Returns body's status, or 2 with a message on stderr when the process was not
// started by the service control manager (or the build has none).
int RunMonitorService(const MonitorServiceBody& body);

// The installer's step after the service is installed: the service's image path put
// in quotes when the system left it bare (a path with blanks, unquoted, lets another
// program at "C:\Program.exe" run in its place). 0 when it is quoted now.
int QuoteMonitorServicePath();
