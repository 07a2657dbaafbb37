// WebOutput.h : --http: the web rundown fed from the picture. The whole picture is built
// only when someone asks for it; the stream's patches come from what changed in the
// picture (a list's change count, the fields of a channel), not from comparing pictures.
#pragma once
#include "MonitorHttp.h"
#include "MonitorOutput.h"
#include "MonitorSettings.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The picture as /api/state serves it: every channel, and the inputs' and outputs' lines
// that have a key ("mqtt": {"text","connected"}).
MonitorJsonObject PictureState(const MonitorPicture& picture);
// The same as JsonText writes it, {"whole":true,...} with whole, written without building
// the picture as JSON values first.
std::string PictureStateText(const MonitorPicture& picture, bool whole = false);

// The stream's messages: the first, or one after the channels changed, is the picture
// whole ({"whole":true,...}); after that only the channels, lists and fields that differ
// (the shape StatePatcher documents); null when nothing did.
class StateStream {
public:
    // What changed since the last call (the picture whole the first time, or when the
    // channels are others). Without clocks, the lists of channels that did not change
    // themselves are passed over: only their times would differ, and those go in the
    // next pass with clocks.
    MonitorJsonObject Next(const MonitorPicture& picture, bool clocks = true);
    // The same as text (JsonText of Next's object), "" when nothing differs; the entries of
    // a changed list are written from its rows without being built as JSON first.
    std::string NextText(const MonitorPicture& picture, bool clocks = true);

private:
    struct PendingList {
        MonitorJsonObject fields;                  // "playlist" and the fields that differ
        const MonitorPlaylist* entries = nullptr;  // its entries go too
    };
    struct PendingChannel {
        MonitorJsonObject fields;                  // "label" and the fields that differ
        std::vector<PendingList> lists;
        std::vector<long> removed;
    };
    struct Pending {
        double t = 0;
        std::vector<PendingChannel> channels;
    };
    // What differs, kept as sent; false when the channels are others (the picture goes whole).
    bool Collect(const MonitorPicture& picture, bool clocks, Pending& out);
    // What the clients have of a list: its fields but "entries" as sent, and its entries
    // as the values they were written from (a tenth of their JSON's size, and compared
    // without writing the list again).
    struct KeptList {
        unsigned long generation = 0, changed = 0;
        MonitorJsonObject object;
        std::vector<EntrySnapshot> entries;
    };
    struct KeptChannel {
        unsigned long revision = 0;   // the channel's revision when its lists were last compared
        MonitorJsonObject fields;
        std::map<long, KeptList> lists;
    };
    MonitorJsonObject Whole(const MonitorPicture& picture);
    // Keeps what the picture whole, written at t, gives the clients.
    void Keep(const MonitorPicture& picture, double t);
    std::vector<std::string> m_labels;
    std::vector<KeptChannel> m_channels;
    bool m_have = false;
};

// What a stream client of the fleet view may hold before it is closed: several pictures
// of a fleet at its bounds (FleetLimits: 6 MiB of lists) whole.
constexpr size_t kFleetStreamBytes = 64u << 20;

class WebOutput final : public MonitorOutput {
public:
    // Serves options.http (and its --http-host names); the page's wish for the picture
    // sets wake. Null with a message when the address is bad or cannot be bound.
    // more: other targets served after the Host check (MonitorHttpOptions::more).
    static std::unique_ptr<WebOutput> Start(const MonitorOptions& options, HANDLE wake, std::string& error,
                                            decltype(MonitorHttpOptions::more) more = nullptr);
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;
    int Close(const MonitorPicture& picture, std::vector<MonitorJsonObject>& reports) override;

private:
    explicit WebOutput(std::unique_ptr<MonitorHttpServer> http) : m_http(std::move(http)) {}
    std::unique_ptr<MonitorHttpServer> m_http;
    StateStream m_stream;
    unsigned long m_version = 0;
    unsigned long m_lastState = 0;
    unsigned long m_lastClocks = 0;   // when the lists' times last went
};
