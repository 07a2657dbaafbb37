// MonitorMqtt.h : what the monitor publishes to an MQTT broker, and the connections
// that carry it. This file owns every topic name and message shape the monitor and
// the fleet view share: a message on a shared broker is a contract (README: "MQTT").
//
// The network work is libmosquitto's: each connection runs the library's own network
// thread (mosquitto_loop_start). The monitor's main thread only hands texts over
// (under a short lock, never waiting on the broker); a sender thread of the
// connection publishes them, coalesces list states, retries a lost broker with a
// back-off and sends every retained topic again on reconnect.
#pragma once

#include "MonitorJson.h"
#include "MonitorSettings.h"
#include "MonitorState.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------- names and shapes

// The name as one topic level: '/', '+', '#', control characters and DEL become '_';
// an empty name is "_".
std::string MqttTopicSafe(const std::string& name);
// The computer's name (the default monitor name).
std::string MqttDefaultMonitorName();

// Every topic the monitor writes; monitor and channel are taken as given and made
// topic-safe here.
struct MqttTopics {
    static std::string Prefix();                                   // "kelatmn/v1/"
    static std::string Filter();                                   // "kelatmn/v1/#"
    static std::string Status(const std::string& monitor);
    static std::string Link(const std::string& monitor, const std::string& channel);
    static std::string Playlist(const std::string& monitor, const std::string& channel, long list);
    static std::string Events(const std::string& monitor, const std::string& channel);
    static std::string TallySource(const std::string& sourceId);   // x-nmos/events/1.0/sources/<id>
    static std::string TallyConnection(const std::string& monitorId);
};

// A topic under Prefix() taken apart: kind is "status", "link", "playlist" or
// "events" (list set for a playlist); false for anything else.
struct MqttTopicParts {
    std::string monitor, channel, kind;
    long list = 0;
};
bool ParseMqttTopic(const std::string& topic, MqttTopicParts& out);

// Name-based (version 5) UUIDs, lower-case text: the monitor's from the URL namespace
// and "kelatmn/v1/<monitor>", a list's event source from the monitor's UUID and
// "<channel>/<list>", its flow from the source's UUID and "flow" (names topic-safe).
std::string MqttMonitorUuid(const std::string& monitor);
std::string MqttSourceUuid(const std::string& monitor, const std::string& channel, long list);
std::string MqttFlowUuid(const std::string& monitor, const std::string& channel, long list);

// {"online":true,"version","started","channels":[labels]}
std::string MqttStatusOnline(const std::string& version, long long startedWallMs, const std::vector<std::string>& labels);
// {"online":false}: the status connection's Will, and what a clean exit leaves.
std::string MqttStatusOffline();
// {"state":"up","since":"<UTC ISO 8601>"}
// With the automation clock, when known: {"state":"up","since":"...","clock":"2002-11-14 18:00:00.05"}.
std::string MqttLinkMessage(const std::string& state, long long sinceWallMs,
                            const AutomationClock& clock = AutomationClock());
// The event source's state: the id of the event on air ("" when none).
std::string MqttTallyState(const std::string& sourceId, const std::string& flowId, const std::string& value,
                           long long wallMs);
// {"active":false,"message_type":"connection_status"} as the Will; with timing when active.
std::string MqttConnectionStatus(bool active, long long wallMs);
// "<seconds>:<nanoseconds>" of a UTC wall time in milliseconds.
std::string MqttTimestamp(long long wallMs);

// ---------------------------------------------------------------- options

struct MqttOptions {
    std::string host;
    int port = 1883;
    std::string clientId;      // unique on the broker
    std::string user;          // "" for an anonymous login
    std::string password;      // read from a file, never from the command line
    int keepAliveSeconds = 6;  // 5 or more; the broker sends the Will after 1.5 keep-alives of silence
    // TLS (natively): the certificate authority the broker's certificate must chain to,
    // and the monitor's own certificate and key for a broker that asks for one.
    std::string caFile, certFile, keyFile;
};

// Whether this build's MQTT library speaks TLS (the Windows build's does not).
bool MqttHasTls();

// "HOST[:PORT]" (port 1883 when not given); false with a reason.
bool ParseMqttAddress(const std::string& text, std::string& host, int& port, std::string& error);
// The password is the file's first line (its line end dropped); false with a reason
// that never quotes the file's text.
bool ReadMqttPasswordFile(const std::string& path, std::string& password, std::string& error);

// One of the facility's options at argv[i] (i moves past its value); false with a
// message. --mqtt-password is refused: a password on the command line is seen by anyone
// who lists the processes.
bool ParseMqttOption(const std::string& arg, int& i, int argc, const char* const* argv, MonitorOptions& o,
                     std::string& error);
// The facility's options together: false with a message when they do not go together.
bool CheckMqttOptions(const MonitorOptions& o, std::string& error);
// The connection options for a broker address, the login read from its file.
bool MqttOptionsFor(const MonitorOptions& o, const std::string& address, MqttOptions& out, std::string& error);

// ---------------------------------------------------------------- connections

// What a connection is doing, for the header and the page.
struct MqttLinkStatus {
    bool connected = false;
    std::string text;          // "connected", "connecting", "no broker (connection refused)"
    int retryInSeconds = -1;   // while away: seconds to the next try (-1: not waiting)
    unsigned long sent = 0;    // messages handed to the library
    unsigned long dropped = 0; // events not sent because the broker was away
};

// One connection to the broker: a Will, a set of retained topics kept as the picture
// to restore on every reconnect, and events sent while it is up.
class MqttConnection {
public:
    struct Will {
        std::string topic, payload;
    };
    // Received messages (subscribers only), on libmosquitto's thread.
    using MessageFn = void (*)(void* context, const std::string& topic, const std::string& payload);

    // Starts connecting at once (in the background); null with a reason when the
    // library cannot be set up.
    static std::unique_ptr<MqttConnection> Start(const MqttOptions& options, const Will& will, std::string& error,
                                                 const std::string& subscribe = std::string(),
                                                 MessageFn onMessage = nullptr, void* context = nullptr);
    virtual ~MqttConnection() = default;

    // The retained state of topic from now on (QoS 1); sent at once, or with coalesce
    // at most ten times a second (the last payload always sent). An empty payload
    // clears the topic on the broker.
    virtual void Retain(const std::string& topic, const std::string& payload, bool coalesce = false) = 0;
    // A message not retained (QoS 0), sent only while connected.
    virtual void Send(const std::string& topic, const std::string& payload) = 0;
    virtual MqttLinkStatus Status() const = 0;
    // Publishes last (retained, QoS 1, waited for up to timeoutMs), then disconnects
    // cleanly, so the Will is not sent; ends both threads.
    virtual void Stop(const std::string& lastTopic, const std::string& lastPayload, unsigned timeoutMs) = 0;
};

// Back-off of a lost broker: 1 s, doubling, at most 30 s. A session the broker ends
// within kMqttShortSessionSeconds of its connect counts as a failed attempt, so a broker
// that drops every connection at once is not asked again every second.
unsigned MqttRetryDelaySeconds(unsigned failedAttempts);
const unsigned kMqttShortSessionSeconds = 5;
// The words for why a connection is not up, as the header and the log say them: the
// library's result (rc, errno as it left it) of a connect or of a session's end.
std::string MqttAwayText(int rc, int error);

// ---------------------------------------------------------------- the monitor's publisher

// What one monitor publishes: its status, each channel's link, lists and notices on
// one connection; the on-air tally on a second one (its Will is the tally's
// connection status).
class MonitorMqttPublisher {
public:
    // null with a reason when the library cannot be set up (a broker that is down is
    // not a failure: it is retried).
    static std::unique_ptr<MonitorMqttPublisher> Start(const MqttOptions& options, const std::string& monitor,
                                                       const std::string& version, long long startedWallMs,
                                                       const std::vector<std::string>& channels, std::string& error);
    ~MonitorMqttPublisher();

    void Link(const std::string& channel, const std::string& state, long long sinceWallMs,
              const AutomationClock& clock = AutomationClock());
    // The list as the web's /api/state shows it (coalesced).
    void List(const std::string& channel, long list, const std::string& json);
    // The list closed: its retained topics (state and tally) are cleared.
    void ListClosed(const std::string& channel, long list);
    // The id of the event on air in the list, "" when none (sent when it changes).
    void OnAir(const std::string& channel, long list, const std::string& id, long long wallMs);
    // A notice, as --events prints it.
    void Event(const std::string& channel, const std::string& json);

    // "MQTT 127.0.0.1:1883 as studio-a: connected" and the like.
    std::string StatusText() const;
    MqttLinkStatus Status() const;
    const std::string& Monitor() const { return m_monitor; }
    // The monitor's UUID (the tally's connection topic names it).
    std::string MonitorId() const { return MqttMonitorUuid(m_monitor); }
    // The clean exit: status {"online":false}, tally inactive, both disconnected.
    void Stop();

private:
    MonitorMqttPublisher() = default;
    std::string m_monitor;
    std::string m_where;
    std::unique_ptr<MqttConnection> m_state;
    std::unique_ptr<MqttConnection> m_tally;
    std::vector<std::pair<std::string, std::string>> m_onAir;   // tally topic, last value
};

// The monitor's publisher as the options ask for it: null with a message in error on
// a bad address or login file.
std::unique_ptr<MonitorMqttPublisher> StartMonitorMqtt(const MonitorOptions& o, const std::vector<std::string>& channels,
                                                       long long startedWallMs, std::string& error);

// A list as published: the web's list object without its running countdowns
// ("remaining", "countdown"), which change every frame, not with the list.
MonitorJsonObject MqttListObject(const MonitorJsonObject& webList);

// One channel's retained topics: what changed since the last Update is published
// (its link, each list that changed, the tally of the event on air), a list that
// closed is cleared. Cheap when nothing changed (the model's notice count tells).
class MonitorMqttChannel {
public:
    void Update(MonitorMqttPublisher& mqtt, const MonitorChannelView& view, long long wallMs);

private:
    bool m_first = true;
    unsigned long m_total = 0;
    LinkState m_link = LinkState::Waiting;
    long long m_since = -1;
    long long m_clockFrames = -1, m_clockWallMs = 0;   // the clock published last, and when
    std::map<long, std::string> m_lists;   // the text last published; "" once cleared
};
