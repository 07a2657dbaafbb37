// MonitorChannels.h : the automation systems one monitor watches, each a channel with
// a label of its own.
#pragma once

#include "MonitorOptions.h"

#include <string>
#include <vector>

struct MonitorChannelSpec {
    std::string label;     // as the table, the page and the as-run log name the channel
    MonitorParams params;
};

// The most channels one monitor takes.
const size_t kMaxChannels = 64;

// A channels file: one Louth system a line, its label and then its host:port as the
// last word ("Channel One  127.0.0.1:3811"; a line of the address alone is labelled
// with it); blank lines and lines starting with # are skipped. False with a message
// naming the line when a line is bad or a label comes twice.
bool ReadChannelsText(const std::string& text, const MonitorOptions& options, std::vector<MonitorChannelSpec>& out,
                      std::string& error);
// Every channel the options name: the channels file's, then each --louth; or the one
// system of --tarvo or --params.
bool ResolveMonitorChannels(const MonitorOptions& options, std::vector<MonitorChannelSpec>& out, std::string& error);
