// MonitorOptions.h : the command line.
#pragma once
#include "MonitorParams.h"
#include "MonitorSettings.h"

#include <string>

// Parses argv; false with a message in error on a bad command line.
bool ParseMonitorOptions(int argc, const char* const* argv, MonitorOptions& out, std::string& error);
const char* MonitorUsage();
// "PlaylistMonitor 1.2.3 (Windows build)" and the like, one line.
std::string MonitorVersion();
