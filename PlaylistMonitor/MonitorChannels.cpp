// MonitorChannels.cpp : reading the channels file and naming every channel.
#include "MonitorChannels.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

// Turns the options and an optional channels file into the list of channels to watch.
// ResolveMonitorChannels either takes one system as the options describe it, or gathers the file's
// lines through ReadChannelsText and then the servers given as options. Both of these sources
// build entries with LouthChannel and pass them to AddChannel, which refuses a repeated label or a
// channel over the limit. The out list grows across the steps, so the file's channels come first.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

MonitorChannelSpec LouthChannel(const std::string& label, const std::string& server, const MonitorOptions& o)
{
    MonitorChannelSpec c;
    c.label = label;
    c.params.cls = MonitorClass::Louth;
    c.params.server = server;
    c.params.xml = LouthParamsXml(server, o.client, o.lists);
    return c;
}

bool AddChannel(std::vector<MonitorChannelSpec>& out, std::set<std::string>& labels, MonitorChannelSpec c,
                std::string& error)
{
    // The insert fails when the label is already in the set. This comes before the limit check, so
    // a repeated label on a full list is reported as a repeat.
    if (!labels.insert(c.label).second) {
        error = "the channel label '" + c.label + "' is given twice";
        return false;
    }
    if (out.size() >= kMaxChannels) {
        error = "more than " + std::to_string(kMaxChannels) + " channels";
        return false;
    }
    out.push_back(std::move(c));
    return true;
}

} // namespace

bool ReadChannelsText(const std::string& text, const MonitorOptions& o, std::vector<MonitorChannelSpec>& out,
                      std::string& error)
{
    std::set<std::string> labels;
    // Labels already in out count as taken, so a line cannot reuse one from an earlier channel.
    for (const MonitorChannelSpec& c : out)
        labels.insert(c.label);
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t cut = line.find_last_of(" \t");
        std::string server = cut == std::string::npos ? line : line.substr(cut + 1);
        std::string label = cut == std::string::npos ? line : Trim(line.substr(0, cut));
        std::string why;
        // The line was trimmed and is not empty, so server holds at least one character and
        // front() and back() are valid.
        if (server.find(':') == std::string::npos || server.front() == ':' || server.back() == ':')
            why = "the last word must be the system's host:port, not '" + server + "'";
        else if (label.size() > 64)
            why = "a label holds at most 64 bytes";
        if (why.empty())
            AddChannel(out, labels, LouthChannel(label, server, o), why);
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool ResolveMonitorChannels(const MonitorOptions& o, std::vector<MonitorChannelSpec>& out, std::string& error)
{
    out.clear();
    if (o.channelsFile.empty() && o.servers.size() <= 1) {
        MonitorChannelSpec c;
        if (!ResolveMonitorParams(o, c.params, error))
            return false;
        c.label = c.params.cls == MonitorClass::Tarvo ? "Tarvo" : c.params.server;
        out.push_back(std::move(c));
        return true;
    }
    if (!o.channelsFile.empty()) {
        std::ifstream in(o.channelsFile, std::ios::binary);
        if (!in) {
            error = "cannot read the channels file " + o.channelsFile;
            return false;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            error = "cannot read the channels file " + o.channelsFile;
            return false;
        }
        std::string why;
        if (!ReadChannelsText(text, o, out, why)) {
            error = "the channels file " + o.channelsFile + ", " + why;
            return false;
        }
    }
    // The set inside ReadChannelsText is gone by now, so it is built again to catch an option
    // server that repeats a file label.
    std::set<std::string> labels;
    for (const MonitorChannelSpec& c : out)
        labels.insert(c.label);
    for (const std::string& server : o.servers)
        if (!AddChannel(out, labels, LouthChannel(server, server, o), error))
            return false;
    // Only a file without entries gets here with nothing, as the path without a file needs at
    // least two servers.
    if (out.empty()) {
        error = "the channels file " + o.channelsFile + " names no system";
        return false;
    }
    return true;
}
