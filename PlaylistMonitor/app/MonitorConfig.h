// MonitorConfig.h : the configuration file (TOML) an engineer edits, and the command line
// that overrides it.
//
// Every long option has a key; a key stands for its option exactly, so a value is checked
// by the same rules as on the command line and refused with the file's name and line:
//
//   [monitor]  client, lists, events, duration, wait, utc, params, class,
//              register, no_registry, dll
//   [http]     listen (--http), hosts (--http-host, a list)
//   [asrun]    file (--as-run)
//   [log]      file (--log), trace (--trace)
//   [terminal] size_file (--size-file)
//   [mqtt]     broker (--mqtt), id, user, password_file, keepalive, cafile, cert, key
//   [fleet]    broker (--fleet)
//   [[channel]] label, louth = "host:port" or tarvo = "folder", lists
//
// An option given on the command line replaces the file's value for that option (a list
// option, such as --http-host, all of the file's values); a channel named on the command
// line (--louth, --channels, --tarvo, --params) replaces every [[channel]] of the file.
#pragma once

#include "MonitorOptions.h"

#include <string>
#include <vector>

// One option the file stands for: "--http" "127.0.0.1:8080", or a flag with no value.
struct MonitorConfigArg {
    std::string option;
    std::string value;
    bool hasValue = true;
    int line = 0;
};

struct MonitorConfig {
    std::vector<MonitorConfigArg> args;
    std::vector<MonitorOptions::ConfigChannel> channels;
};

// Reads the text of a configuration file; name is how messages name it. False with one
// line, "NAME:LINE: what is wrong", on a bad file.
bool ReadMonitorConfigText(const std::string& text, const std::string& name, MonitorConfig& out, std::string& error);

// The whole command line: --config FILE read first, every other option over it, then
// checked together as ParseMonitorOptions does.
bool ParseMonitorCommandLine(int argc, const char* const* argv, MonitorOptions& out, std::string& error);
