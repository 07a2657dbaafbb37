// MonitorState.h : the whole picture of every channel as one JSON document, as the
// web rundown's /api/state serves it and its page draws it.
#pragma once

#include "MonitorJson.h"
#include "MonitorModel.h"

#include <string>
#include <vector>

struct MonitorChannelView {
    std::string label;
    std::string cls;        // "Louth" or "Tarvo"
    std::string source;     // "127.0.0.1:3811" or the import folder
    const MonitorModel* model = nullptr;
    bool connected = false; // Connect succeeded (a channel that could not connect yet is not)
    std::string problem;    // why it is not connected, "" when it is
    long localOffsetMinutes = 0;   // local time ahead of UTC: link times are shown in local time
    LinkState link = LinkState::Waiting;
    long long linkSinceWallMs = 0; // UTC ms when the channel entered that state
    std::string linkWhy;           // what is known of the cause ("connection refused")
};

// {"t","wall","channels":[{"label","class","source","link","state","clock","lists":[{"playlist","name",
//  "closed","onAir","next","remaining","countdown","entries":[...]}]}]}; "onAir" and "next"
// index "entries" (null when none); times are HH:MM:SS.FF by the channel's automation clock.
MonitorJsonObject StateObject(const std::vector<MonitorChannelView>& channels, double t, long long wallMs);

// One channel of the picture, with its lists or without them.
MonitorJsonObject ChannelObject(const MonitorChannelView& c, double t, bool withLists);
// One list: {"playlist","name","closed","onAir","next","remaining","countdown","entries"}.
MonitorJsonObject ListObject(const MonitorPlaylist& p, const AutomationClock& clock);
// The same without "entries", and "entries" alone: ListObject is the one, then the other.
MonitorJsonObject ListFieldsObject(const MonitorPlaylist& p, const AutomationClock& clock);
MonitorJsonObject EntriesObject(const MonitorPlaylist& p);
// JsonText(EntriesObject(p)) appended to out, written without building the objects.
void AppendEntriesText(std::string& out, const MonitorPlaylist& p);
// True when the two entries are written as the same object in "entries".
bool SameEntryObject(const EntrySnapshot& a, const EntrySnapshot& b);
// Only what moves with the clock: {"playlist","onAir","next","remaining","countdown"}.
MonitorJsonObject ListTimesObject(const MonitorPlaylist& p, const AutomationClock& clock);
// The fields of now that differ from was (every field when was is not an object), keyed
// as in now, those that went as null; key first, "lists" left out.
MonitorJsonObject ChangedFields(const MonitorJsonObject& was, const MonitorJsonObject& now, const char* key);

// The channel's link state as the page names it: "waiting", "up", "stalled",
// "unreachable" or "bad replies".
const char* ChannelStateName(const MonitorChannelView& c);

// What changed in the picture since the one it was given last, found by comparing two whole
// pictures: the reference the web rundown's stream (made from the picture's own changes,
// outputs/web's StateStream) is tested against. For clients that keep a copy and merge it: {"t","wall","channels":[{"label", changed fields..., "lists":[{"playlist",
// changed fields...}], "removedLists":[ids]}]} naming only the channels and lists that
// changed and, in each, only the fields that differ. The first picture, or one whose
// channels differ, goes whole: {"whole":true, ...the picture}. Null when nothing changed.
class StatePatcher {
public:
    MonitorJsonObject Next(const MonitorJsonObject& state);

private:
    MonitorJsonObject m_last;
    bool m_have = false;
};
