// MonitorOptions.h : the command line.
#pragma once
#include "MonitorParams.h"
#include "MonitorSettings.h"

#include <string>

// Parses argv; false with a message in error on a bad command line.
bool ParseMonitorOptions(int argc, const char* const* argv, MonitorOptions& out, std::string& error);
// The two halves of it: each option on its own (values checked), then the options
// together (what goes with what, that something is to be watched).
bool ParseMonitorArgs(int argc, const char* const* argv, MonitorOptions& out, std::string& error);
bool CheckMonitorOptions(MonitorOptions& o, std::string& error);
const char* MonitorUsage();
// "PlaylistMonitor 1.2.3 (Windows build)" and the like, one line.
std::string MonitorVersion();
