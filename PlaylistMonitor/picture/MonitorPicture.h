// MonitorPicture.h : the one picture of every channel the monitor shows. Inputs change it
// (on the loop's thread, through the calls below); every output reads it, and takes each
// notice and link change as it happens from the notices it hands on.
#pragma once
#include "MonitorJson.h"
#include "MonitorLink.h"
#include "MonitorModel.h"
#include "MonitorState.h"

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// One channel: a component's automation system, or a monitor's channel read from the broker.
struct PictureChannel {
    std::string label;
    std::string cls = "Louth";     // "Louth" or "Tarvo"
    std::string source;            // "127.0.0.1:3811", the import folder, or the monitor (fleet)
    bool louth = true;             // the link is watched by the automation clock
    bool fleet = false;            // read from the broker: the link is as its monitor published it
    long shiftMinutes = 0;         // shown times = reported times + this (Tarvo's local view)
    std::string zone;              // the zone the times are shown in, "" for none named
    MonitorModel model;
    // What the input knows of the link beside the automation clock.
    bool open = false;             // Connect succeeded (fleet: the monitor is online)
    std::string problem;           // why it is not open; "" while it is or before the first try
    int reachable = -1;            // the port took a connection (1), did not (0), not asked (-1)
    std::string reachWhy;          // why it did not ("connection refused")
    bool badReplies = false;       // the system's readings come malformed
    LinkState published = LinkState::Waiting;   // fleet: the state its monitor published
    long long publishedSinceWallMs = 0;
    long long offlineSinceWallMs = 0;          // fleet: when its monitor went offline
    std::vector<std::string> notes;            // the input's lines under the channel's header
    MonitorJsonObject summaryExtra = MonitorJsonObject::object();   // the input's fields of the summary
    LinkStateClock link;           // the named state; its "since" moves only with a change
    unsigned long revision = 0;    // moves with every change of the channel an output would show
    // Why the state is what it is, for the header ("connection refused", "not connected").
    std::string LinkWhy() const;
};

// A notice or a link change as it happens, the markers, a report of an output, and the
// summary at the end; object is what --events prints ("channel" added when several).
struct PictureNotice {
    enum Kind { Event, Link, Marker, Report, Summary } kind = Event;
    size_t channel = 0;            // every kind but Report
    MonitorJsonObject object;
    bool relayed = false;          // written by another monitor (read from the broker)
    std::string text;              // relayed: its JSON text as handed on (object stays null)
    MonitorEvent event;            // Event
    LinkChange link;               // Link
};

// What an output writes of a notice: its text as it came, or its object written.
std::string NoticeText(const PictureNotice& n);
// Its object, parsed from the text it came as when it came as text (null if that is
// not JSON); keep points at the parsed one.
const MonitorJsonObject& NoticeObject(const PictureNotice& n, MonitorJsonObject& keep);

// A line an input or output gives for the header and the page ("MQTT ...: connected").
struct PictureStatus {
    std::string key;               // as the page's picture names it ("mqtt"), "" for the header only
    std::string text;
    bool ok = true;
    bool everyChannel = false;     // under every channel's header, not only the first
    bool operator==(const PictureStatus& o) const
    {
        return key == o.key && text == o.text && ok == o.ok && everyChannel == o.everyChannel;
    }
};

class MonitorPicture {
public:
    // start: the GetTickCount the notices' "t" counts from; labelled: notices carry "channel".
    MonitorPicture(unsigned long start, long localOffsetMinutes, bool labelled)
        : m_start(start), m_offset(localOffsetMinutes), m_labelled(labelled) {}
    MonitorPicture(const MonitorPicture&) = delete;
    MonitorPicture& operator=(const MonitorPicture&) = delete;

    size_t Size() const { return m_channels.size(); }
    PictureChannel& At(size_t ch) { return *m_channels[ch]; }
    const PictureChannel& At(size_t ch) const { return *m_channels[ch]; }
    // The channel's index, or Size() when there is none of that label.
    size_t Find(const std::string& label) const;
    size_t Add(PictureChannel c);
    // The channels in the order every output shows them: trouble first (offline, then
    // unreachable and bad replies, stalled, waiting), then those up, each in its own order.
    std::vector<size_t> TroubleFirst() const;
    double Elapsed() const;
    unsigned long Start() const { return m_start; }
    long LocalOffset() const { return m_offset; }
    bool Labelled() const { return m_labelled; }

    // ---- what inputs do
    void Apply(size_t ch, const MonitorEvent& e);
    // A reading of the automation clock at t (monitor seconds); a flip of the link goes on as
    // a Link notice (Louth).
    void ObserveClock(size_t ch, double t, long long wallMs, const AutomationClock& clock);
    void Opened(size_t ch);        // Connect succeeded: the Connected marker
    void Failed(size_t ch, const std::string& why);
    void Reach(size_t ch, int reachable, const std::string& why);
    void BadReplies(size_t ch, bool bad);
    void Notes(size_t ch, std::vector<std::string> notes);
    // A notice written elsewhere (a monitor's, read from the broker), handed on as it is.
    void Relay(size_t ch, MonitorJsonObject o);
    // The same as the text it came as: written on as it is, parsed only by an output
    // that needs the object (NoticeObject).
    void Relay(size_t ch, std::string text);
    // Anything else of the channel changed (its lists or link as the broker has them).
    void Touch(size_t ch);
    void Marker(size_t ch, const char* name);
    void Summary(size_t ch);
    // A line of an output about itself for whoever keeps a log ("AsRunWriteFailed").
    void Report(MonitorJsonObject o);

    // ---- what the loop does
    std::deque<PictureNotice> TakeNotices();
    // True when the lines differ from those set before.
    bool SetStatus(std::vector<PictureStatus> status);
    const std::vector<PictureStatus>& Status() const { return m_status; }
    // Moves with every change an output would show (not with each move of a clock).
    unsigned long Version() const { return m_version; }
    // The link states now; true when one changed.
    bool UpdateLinks(long long wallMs);
    // Gives up every reference to the component's objects.
    void Clear();

    // ---- what outputs read
    MonitorChannelView View(size_t ch) const;
    JsonStamp Stamp(size_t ch, double t, long long wallMs);

private:
    void Changed(size_t ch);
    void Emit(size_t ch, PictureNotice n);
    bool UpdateLink(PictureChannel& c, long long wallMs);

    unsigned long m_start;
    long m_offset;
    bool m_labelled;
    std::vector<std::unique_ptr<PictureChannel>> m_channels;
    std::unordered_map<std::string, size_t> m_byLabel;   // label -> its first channel
    std::deque<PictureNotice> m_notices;
    std::vector<PictureStatus> m_status;
    JsonTimeline m_timeline;
    unsigned long m_version = 1;
};
