// MonitorJson.h : the JSON objects the monitor writes (--events and whoever else
// shows the same notifications): one per notification, per link change, the markers
// and the summary. Keys keep their order: "t" and "event" first.
#pragma once

#include "MonitorLink.h"
#include "MonitorModel.h"

#include <nlohmann/json.hpp>

#include <string>

using MonitorJsonObject = nlohmann::ordered_json;

// When an object was written: "t" (monitor seconds, never going back), "wall" (UTC)
// and, for Louth, "clock" (the automation clock).
struct JsonStamp {
    double t = 0;
    long long wallMs = 0;
    bool withClock = false;
    AutomationClock clock;
};

// Hands out "t" values that never go backwards, whatever the readings they come from.
class JsonTimeline {
public:
    JsonStamp Stamp(double t, long long wallMs, bool withClock, const AutomationClock& clock);

private:
    double m_last = 0;
};

// An entry's fields under the names every object uses (id, title, ... date), added to o.
void PutEntry(MonitorJsonObject& o, const EntrySnapshot& s);
MonitorJsonObject EventObject(const MonitorEvent& e, const JsonStamp& stamp);
MonitorJsonObject LinkObject(const LinkChange& change, const JsonStamp& stamp);
// {"t","wall",["clock"],"event":name[,"class":cls,"source":source]}
MonitorJsonObject MarkerObject(const JsonStamp& stamp, const char* name, const char* cls = nullptr,
                               const std::string& source = std::string());
MonitorJsonObject SummaryObject(const MonitorModel& model, const JsonStamp& stamp);

// One line of text, no line end: UTF-8 kept, bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const MonitorJsonObject& o);
// JSON text of a string (quotes included), as JsonText writes it.
std::string JsonString(const std::string& utf8);
