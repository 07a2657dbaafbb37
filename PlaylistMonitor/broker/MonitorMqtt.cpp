// MonitorMqtt.cpp : topics, shapes and libmosquitto connections of the monitor.
#include "MonitorMqtt.h"

#include "MonitorTypes.h"

#include <mosquitto.h>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// ---------------------------------------------------------------- names and shapes

std::string MqttTopicSafe(const std::string& name)
{
    // The result is one topic level. A slash would split it, and plus and hash are MQTT wildcards
    // that may not stand in a topic published to. "News/HD+1" becomes "News_HD_1". An empty name
    // gives "_", since ParseMqttTopic refuses an empty level.
    std::string out;
    out.reserve(name.size());
    // Taken as unsigned char so that bytes from 0x80 up, as in UTF-8 names, are kept. As a signed
    // char they would be negative and count as below 0x20.
    for (unsigned char c : name)
        out += (c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    return out.empty() ? std::string("_") : out;
}

std::string MqttDefaultMonitorName()
{
    char name[256] = {};
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size))
        return "monitor";
#else
    // One byte less than the buffer, which starts zeroed, so the name ends in a null even when the
    // system cuts it short without one.
    if (gethostname(name, sizeof name - 1) != 0)
        return "monitor";
#endif
    return name[0] ? std::string(name) : std::string("monitor");
}

std::string MqttTopics::Prefix() { return "kelatmn/v1/"; }
// The hash matches each level below the prefix, so one subscription takes the status, link,
// playlist and event topics. The tally topics start with x-nmos and are not under it.
std::string MqttTopics::Filter() { return Prefix() + "#"; }

std::string MqttTopics::Status(const std::string& monitor)
{
    return Prefix() + MqttTopicSafe(monitor) + "/status";
}

std::string MqttTopics::Link(const std::string& monitor, const std::string& channel)
{
    return Prefix() + MqttTopicSafe(monitor) + "/" + MqttTopicSafe(channel) + "/link";
}

// Example: monitor "mon1", channel "ch1", list 3 gives kelatmn/v1/mon1/ch1/playlists/3.
// ParseMqttTopic takes the same shape apart again, so the two change together.
std::string MqttTopics::Playlist(const std::string& monitor, const std::string& channel, long list)
{
    return Prefix() + MqttTopicSafe(monitor) + "/" + MqttTopicSafe(channel) + "/playlists/" + std::to_string(list);
}

std::string MqttTopics::Events(const std::string& monitor, const std::string& channel)
{
    return Prefix() + MqttTopicSafe(monitor) + "/" + MqttTopicSafe(channel) + "/events";
}

std::string MqttTopics::TallySource(const std::string& sourceId)
{
    return "x-nmos/events/1.0/sources/" + sourceId;
}

std::string MqttTopics::TallyConnection(const std::string& monitorId)
{
    return "x-nmos/events/1.0/connections/" + monitorId;
}

// The inverse of the builders above, for topics under Prefix() alone. The kind follows from the
// number of levels and the fixed word among them, so a channel called "status" is not mistaken for
// the monitor's status topic. The names come back as MqttTopicSafe left them, not as first given.
bool ParseMqttTopic(const std::string& topic, MqttTopicParts& out)
{
    const std::string prefix = MqttTopics::Prefix();
    if (topic.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::vector<std::string> levels;
    size_t from = prefix.size();
    // The split keeps empty levels, so "a//b" gives three and is refused below. At least one level
    // is pushed even when nothing follows the prefix, which makes levels[0] valid.
    for (;;) {
        const size_t slash = topic.find('/', from);
        levels.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    for (const std::string& l : levels)
        if (l.empty())
            return false;
    // From here on out is overwritten, even when the topic then turns out to have no known shape.
    // Callers go by the return value.
    out = MqttTopicParts();
    out.monitor = levels[0];
    if (levels.size() == 2 && levels[1] == "status") {
        out.kind = "status";
        return true;
    }
    if (levels.size() == 3 && (levels[2] == "link" || levels[2] == "events")) {
        out.channel = levels[1];
        out.kind = levels[2];
        return true;
    }
    if (levels.size() == 4 && levels[2] == "playlists") {
        const std::string& n = levels[3];
        // Nine digits at most, so the largest number, 999999999, fits a 32-bit long and strtol
        // cannot overflow. The digit test also shuts out signs and spaces.
        if (n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out.channel = levels[1];
        out.kind = "playlist";
        out.list = std::strtol(n.c_str(), nullptr, 10);
        return true;
    }
    return false;
}

namespace {

// RFC 4122's URL namespace.
const char* const kUrlNamespace = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// A version 5 UUID is a SHA-1 hash of namespace and name, so the same input gives the same id in
// each run and on each machine, and nothing has to be stored.
std::string NameUuid(const std::string& ns, const std::string& name)
{
    const boost::uuids::uuid base = boost::uuids::string_generator()(ns);
    return boost::uuids::to_string(boost::uuids::name_generator_sha1(base)(name));
}

} // namespace

// The ids are chained: the monitor's is the namespace of its sources, and a source's that of its
// flow. Changing a string hashed here changes the ids below it too, and with them the tally topics
// that readers subscribe to.
std::string MqttMonitorUuid(const std::string& monitor)
{
    return NameUuid(kUrlNamespace, "kelatmn/v1/" + MqttTopicSafe(monitor));
}

std::string MqttSourceUuid(const std::string& monitor, const std::string& channel, long list)
{
    return NameUuid(MqttMonitorUuid(monitor), MqttTopicSafe(channel) + "/" + std::to_string(list));
}

std::string MqttFlowUuid(const std::string& monitor, const std::string& channel, long list)
{
    return NameUuid(MqttSourceUuid(monitor, channel, list), "flow");
}

std::string MqttStatusOnline(const std::string& version, long long startedWallMs, const std::vector<std::string>& labels)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["online"] = true;
    o["version"] = version;
    o["started"] = FormatWallIso(startedWallMs);
    o["channels"] = labels;
    return JsonText(o);
}

// Fixed text without a time, because it is also handed over as the Will before the connection is
// made, when the moment of the loss cannot be known.
std::string MqttStatusOffline()
{
    return "{\"online\":false}";
}

std::string MqttLinkMessage(const std::string& state, long long sinceWallMs, const AutomationClock& clock)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["state"] = state;
    o["since"] = FormatWallIso(sinceWallMs);
    // An unknown clock leaves the key out altogether, so a reader tests for its presence.
    if (clock.known)
        o["clock"] = FormatClock(clock);
    return JsonText(o);
}

// Seconds and nanoseconds with a colon between, the nanoseconds not padded: 1700000000123 ms gives
// "1700000000:123000000" and 5 ms gives "0:5000000". Times below zero count as zero, which keeps
// the remainder from going negative.
std::string MqttTimestamp(long long wallMs)
{
    if (wallMs < 0)
        wallMs = 0;
    return std::to_string(wallMs / 1000) + ":" + std::to_string((wallMs % 1000) * 1000000);
}

std::string MqttTallyState(const std::string& sourceId, const std::string& flowId, const std::string& value,
                           long long wallMs)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    o["identity"] = {{"source_id", sourceId}, {"flow_id", flowId}};
    o["event_type"] = "string";
    o["timing"] = {{"creation_timestamp", MqttTimestamp(wallMs)}};
    o["payload"] = {{"value", value}};
    o["message_type"] = "state";
    return JsonText(o);
}

// The inactive form carries no time and ignores wallMs, so callers pass 0. Like the offline status
// it serves both as the Will and as the last message of a clean exit.
std::string MqttConnectionStatus(bool active, long long wallMs)
{
    if (!active)
        return "{\"active\":false,\"message_type\":\"connection_status\"}";
    MonitorJsonObject o = MonitorJsonObject::object();
    o["active"] = true;
    o["message_type"] = "connection_status";
    o["timing"] = {{"creation_timestamp", MqttTimestamp(wallMs)}};
    return JsonText(o);
}

// ---------------------------------------------------------------- options

bool ParseMqttAddress(const std::string& text, std::string& host, int& port, std::string& error)
{
    // The last colon parts host and port, so an IPv6 host in brackets keeps its own: "[::1]:1884"
    // gives host "::1" and port 1884. Without a colon the whole text is the host and the port
    // stays 1883.
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = 1883;
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) {
        error = "the broker address '" + text + "' has no host (HOST:PORT)";
        return false;
    }
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(p.c_str(), &end, 10);
        // An empty port, as in "host:", is caught by name, because strtol would give 0 without an
        // error. The test on *end refuses trailing text such as "1883x".
        if (p.empty() || !end || *end || errno || n < 1 || n > 65535) {
            error = "the broker port in '" + text + "' is not 1..65535";
            return false;
        }
        port = static_cast<int>(n);
    }
    return true;
}

bool ReadMqttPasswordFile(const std::string& path, std::string& password, std::string& error)
{
    // Binary, so the line arrives as it stands in the file. The carriage return of a Windows line
    // ending is then taken off by hand on both platforms, or it would become part of the password.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the password file " + path;
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty first line is an error rather than an empty password, because Make gives the
    // library no password at all for an empty one.
    if (line.empty()) {
        error = "the password file " + path + " holds no password on its first line";
        return false;
    }
    password = line;
    return true;
}

// Handles one option together with its value. On entry i is the index of the option; it is moved
// on to the value once one is known to be there, so the caller's loop steps past both.
bool ParseMqttOption(const std::string& arg, int& i, int argc, const char* const* argv, MonitorOptions& o,
                     std::string& error)
{
    if (arg == "--mqtt-password") {
        error = "--mqtt-password is not taken: a password on the command line is seen by anyone; give "
                "--mqtt-password-file FILE";
        return false;
    }
    // The text options share one path through a pointer to their field. The keep-alive is the one
    // number, so it leaves target null and is parsed at the end.
    std::string* target = arg == "--mqtt"                 ? &o.mqtt
                          : arg == "--fleet"              ? &o.fleet
                          : arg == "--mqtt-id"            ? &o.mqttId
                          : arg == "--mqtt-user"          ? &o.mqttUser
                          : arg == "--mqtt-password-file" ? &o.mqttPasswordFile
                          : arg == "--mqtt-cafile"        ? &o.mqttCaFile
                          : arg == "--mqtt-cert"          ? &o.mqttCert
                          : arg == "--mqtt-key"           ? &o.mqttKey
                                                          : nullptr;
    if (!target && arg != "--mqtt-keepalive") {
        error = "unknown option '" + arg + "'";
        return false;
    }
    if (i + 1 >= argc || !argv[i + 1][0]) {
        error = arg + " needs a value";
        return false;
    }
    const std::string v = argv[++i];
    if (target) {
        *target = v;
        // The address is parsed here just for the check, so that a mistake is told with the
        // command line. The host and port are thrown away, and MqttOptionsFor parses the kept text
        // again.
        if (target == &o.mqtt || target == &o.fleet) {
            std::string host;
            int port = 0;
            return ParseMqttAddress(v, host, port, error);
        }
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The lower limit of 5 and the upper of 3600 are both allowed. errno was cleared before the
    // call, because strtol sets it on overflow but does not reset it on success.
    if (!end || *end || errno || n < 5 || n > 3600) {
        error = "--mqtt-keepalive takes 5 to 3600 seconds, not '" + v + "'";
        return false;
    }
    o.mqttKeepAlive = static_cast<int>(n);
    return true;
}

// The rules between options, tried from the broad to the narrow, with the first one broken giving
// the message. The order matters for the words: a certificate option without a broker is told so
// before the build's lack of TLS comes up.
bool CheckMqttOptions(const MonitorOptions& o, std::string& error)
{
    const bool broker = !o.mqtt.empty() || !o.fleet.empty();
    if (!o.fleet.empty() && (!o.mqtt.empty() || o.cls != MonitorClass::None || !o.paramsFile.empty())) {
        error = "--fleet shows what monitors publish; it takes no --mqtt, --louth, --channels, --tarvo or --params";
        return false;
    }
    if (!broker && (!o.mqttId.empty() || !o.mqttUser.empty() || !o.mqttPasswordFile.empty())) {
        error = "--mqtt-id, --mqtt-user and --mqtt-password-file go with --mqtt or --fleet";
        return false;
    }
    if (!o.mqttPasswordFile.empty() && o.mqttUser.empty()) {
        error = "--mqtt-password-file goes with --mqtt-user";
        return false;
    }
    const bool tls = !o.mqttCaFile.empty() || !o.mqttCert.empty() || !o.mqttKey.empty();
    if (tls && !broker) {
        error = "--mqtt-cafile, --mqtt-cert and --mqtt-key go with --mqtt or --fleet";
        return false;
    }
    if (tls && !MqttHasTls()) {
        error = "this build speaks plain MQTT only (no --mqtt-cafile, --mqtt-cert, --mqtt-key): carry it to a TLS "
                "broker through a local bridge or tunnel (README: \"A facility set-up\")";
        return false;
    }
    // Comparing the two emptiness tests finds the case where exactly one is given; both or neither
    // pass.
    if (o.mqttCert.empty() != o.mqttKey.empty()) {
        error = "--mqtt-cert and --mqtt-key go together";
        return false;
    }
    if (!o.mqttCert.empty() && o.mqttCaFile.empty()) {
        error = "--mqtt-cert goes with --mqtt-cafile (the broker's certificate is checked too)";
        return false;
    }
    return true;
}

// Turns the command line into what a connection needs, reading the password and trying the
// certificate files now, so that a wrong path stops the start with a clear message. The client id
// is not set here; MonitorMqttPublisher::Start fills in an empty one.
bool MqttOptionsFor(const MonitorOptions& o, const std::string& address, MqttOptions& out, std::string& error)
{
    out = MqttOptions();
    if (!ParseMqttAddress(address, out.host, out.port, error))
        return false;
    out.user = o.mqttUser;
    out.keepAliveSeconds = o.mqttKeepAlive;
    if (!o.mqttPasswordFile.empty() && !ReadMqttPasswordFile(o.mqttPasswordFile, out.password, error))
        return false;
    // The loop runs over the addresses of the option fields themselves, which lets the message
    // below tell from the pointer which option named the unreadable file.
    for (const std::string* file : {&o.mqttCaFile, &o.mqttCert, &o.mqttKey})
        if (!file->empty() && !std::ifstream(*file, std::ios::binary)) {
            error = "cannot read " + *file + " (" + (file == &o.mqttCaFile ? "--mqtt-cafile" : file == &o.mqttCert ? "--mqtt-cert" : "--mqtt-key") + ")";
            return false;
        }
    out.caFile = o.mqttCaFile;
    out.certFile = o.mqttCert;
    out.keyFile = o.mqttKey;
    return true;
}

bool MqttHasTls()
{
#ifdef _WIN32
    return false;   // the Windows build's libmosquitto is built without TLS
#else
    return true;
#endif
}

// Turns a library code and a system error number into words for the status line. Codes with a
// plain meaning return at once; a socket error breaks out of the switch and is explained by e.
// Connection::OnDisconnect tests whether the result begins with "no broker", so that wording is
// more than display text.
std::string MqttAwayText(int rc, int e)
{
    switch (rc) {
    case MOSQ_ERR_KEEPALIVE:
    case MOSQ_ERR_TIMEOUT:
        return "broker not answering (no reply within the keep-alive)";
    case MOSQ_ERR_TLS:
        return "TLS refused (the broker's certificate is not signed by --mqtt-cafile, or it refused ours)";
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_CONN_REFUSED:
        return "login refused (not authorised)";
    case MOSQ_ERR_ERRNO:
        break;
    case MOSQ_ERR_CONN_LOST:
        if (e)
            break;   // the system's reason, when the library left one
        return "connection lost";
    default:
        return std::string("connection lost (") + mosquitto_strerror(rc) + ")";
    }
#ifdef _WIN32
    // libmosquitto leaves Winsock's code in errno.
    const std::string known = e ? WinsockErrorText(e) : std::string();
    const bool refused = e == WSAECONNREFUSED;
    const bool silent = e == WSAETIMEDOUT || e == WSAEHOSTUNREACH || e == WSAENETUNREACH;
#else
    const std::string known = e ? std::string(std::strerror(e)) : std::string();
    const bool refused = e == ECONNREFUSED;
    const bool silent = e == ETIMEDOUT || e == EHOSTUNREACH || e == ENETUNREACH;
#endif
    if (refused)
        return "no broker (connection refused)";
    if (silent)
        return "broker not answering (" + (known.empty() ? std::string("no reply") : known) + ")";
    if (e == 0)
        return "connection lost";
    return "no broker (" + (known.empty() ? "socket error " + std::to_string(e) : known) + ")";
}

// Doubles from 1 second and is capped at 30: attempts 1 to 5 give 1, 2, 4, 8 and 16, and from the
// sixth on it is 30. The early return for 6 and more also keeps the shift from growing past the
// width of the type.
unsigned MqttRetryDelaySeconds(unsigned failedAttempts)
{
    if (failedAttempts <= 1)
        return 1;
    if (failedAttempts >= 6)
        return 30;
    return std::min(30u, 1u << (failedAttempts - 1));
}

// ---------------------------------------------------------------- connections

#if defined(__SANITIZE_ADDRESS__)
#define KEL_MQTT_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_MQTT_LSAN 1
#endif
#endif
#ifdef KEL_MQTT_LSAN
// libmosquitto makes one OpenSSL UI method on its first TLS connect and, with OpenSSL 3,
// never frees it (mosquitto_lib_cleanup does not either): the library's, once a process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:UI_create_method\nleak:libcrypto.so\n";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;
// The least time between two sends of one coalesced topic. A burst of changes within it goes out
// as its last state.
const auto kCoalesce = std::chrono::milliseconds(100);
// A limit on what Send may pile up in memory while the sender is busy; messages past it are
// counted as dropped.
const size_t kMaxQueuedEvents = 10000;

// The library must be set up before its other calls and once for the process. Several connections
// may start, hence call_once.
void LibraryInit()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Begins with "no broker" like the texts of MqttAwayText, so both read alike in the status.
const char* const kRefusedBeforeAnswer = "no broker (connection refused or closed before the broker answered)";

// To be called directly after the library call that failed, since another call in between could
// change errno.
std::string ReasonText(int rc)
{
    return MqttAwayText(rc, rc == MOSQ_ERR_ERRNO ? errno : 0);
}

// One broker connection that looks after itself. Callers leave work under m_mutex and return; the
// sender thread connects, publishes and retries; the library's thread runs the callbacks, which
// record what happened and wake the sender. No library call is made with m_mutex held, because the
// library can run a callback from inside its own calls and the callbacks take that mutex, which is
// not recursive.
class Connection final : public MqttConnection {
public:
    Connection(const MqttOptions& o, const Will& will, std::string subscribe, MessageFn onMessage, void* context)
        : m_options(o), m_will(will), m_subscribe(std::move(subscribe)), m_onMessage(onMessage), m_context(context)
    {
    }

    ~Connection() override
    {
        // The sender must have ended before the client is destroyed, as it uses m_mosq. After an
        // earlier Stop this returns at once, and without a topic there is no last message.
        Stop(std::string(), std::string(), 0);
        if (m_mosq)
            mosquitto_destroy(m_mosq);
    }

    // The first client is made here, on the caller's thread, so that bad settings come back as an
    // error. An absent broker is not an error: connecting is left to the sender and shows in
    // Status. The status text is set before the thread starts and so needs no lock.
    bool Init(std::string& error)
    {
        LibraryInit();
        if (!Make(error))
            return false;
        m_status.text = "connecting";
        m_sender = std::thread([this] { Sender(); });
        return true;
    }

private:
    // A client of its own for each session: the library keeps QoS 1 messages that were
    // never acknowledged and sends them again after the next connect, beside (and, as the
    // threads fall, after) the whole retained picture the session publishes then, so an
    // old state could overwrite a newer one on the broker.
    bool Make(std::string& error)
    {
        // The old client's loop must have been stopped by now; Sender does that before it comes
        // round again.
        if (m_mosq)
            mosquitto_destroy(m_mosq);
        // True asks for a clean session, so the broker keeps nothing of this client between
        // connections. The last argument comes back as self in the callbacks.
        m_mosq = mosquitto_new(m_options.clientId.c_str(), true, this);
        if (!m_mosq) {
            error = "cannot set up the MQTT client";
            return false;
        }
        // Sends small messages at once instead of letting TCP hold them back to fill a packet,
        // which matters for a tally.
        mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
        if (!m_options.caFile.empty()) {
            const int rc = mosquitto_tls_set(m_mosq, m_options.caFile.c_str(), nullptr,
                                             m_options.certFile.empty() ? nullptr : m_options.certFile.c_str(),
                                             m_options.keyFile.empty() ? nullptr : m_options.keyFile.c_str(), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                error = std::string("TLS to the broker cannot be set up: ") + mosquitto_strerror(rc);
                return false;
            }
        }
        // The Will travels in the connect packet, so it has to be set before connecting. QoS 1 and
        // retained match what Publish uses for states, so it replaces the retained "online" state
        // on the same topic.
        if (!m_will.topic.empty() &&
            mosquitto_will_set(m_mosq, m_will.topic.c_str(), static_cast<int>(m_will.payload.size()),
                               m_will.payload.data(), 1, true) != MOSQ_ERR_SUCCESS) {
            error = "the MQTT Will cannot be set for " + m_will.topic;
            return false;
        }
        if (!m_options.user.empty() &&
            mosquitto_username_pw_set(m_mosq, m_options.user.c_str(),
                                      m_options.password.empty() ? nullptr : m_options.password.c_str()) !=
                MOSQ_ERR_SUCCESS) {
            error = "the MQTT login cannot be set";
            return false;
        }
        mosquitto_connect_callback_set(m_mosq, &Connection::OnConnect);
        mosquitto_disconnect_callback_set(m_mosq, &Connection::OnDisconnect);
        mosquitto_publish_callback_set(m_mosq, &Connection::OnPublish);
        mosquitto_log_callback_set(m_mosq, &Connection::OnLog);
        if (m_onMessage)
            mosquitto_message_callback_set(m_mosq, &Connection::OnMessage);
        return true;
    }

public:

    void Retain(const std::string& topic, const std::string& payload, bool coalesce) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The map keeps the latest payload per topic, also while the broker is away, and a new
        // session publishes it whole. Older states that were not sent yet are simply overwritten.
        Entry& e = m_retained[topic];
        // The test on known is for new topics: a fresh entry has an empty payload too, and without
        // it a first Retain with an empty payload would be taken for no change and not be sent.
        if (e.payload == payload && e.known)
            return;
        e.payload = payload;
        e.known = true;
        e.coalesce = coalesce;
        e.dirty = true;
        m_cv.notify_one();
    }

    void Send(const std::string& topic, const std::string& payload) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Events are not kept for later: without a connection they are counted and forgotten,
        // unlike the states in Retain.
        if (!m_status.connected || m_events.size() >= kMaxQueuedEvents) {
            ++m_status.dropped;
            return;
        }
        m_events.emplace_back(topic, payload);
        m_cv.notify_one();
    }

    MqttLinkStatus Status() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        MqttLinkStatus s = m_status;
        // A default m_retryAt means that no wait is planned, as during an attempt; the seconds are
        // then left as they were in m_status.
        if (!s.connected && m_retryAt != Clock::time_point()) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_retryAt - Clock::now()).count();
            // Rounded up, so that 1 ms left still shows as 1 second and 1001 ms as 2. It reaches 0
            // when the time has come.
            s.retryInSeconds = static_cast<int>(std::max(0LL, (left + 999) / 1000));
        }
        return s;
    }

    // The first call decides the last message and its timeout; later calls return at once. The
    // lock is released before the join, because the sender needs it to finish.
    void Stop(const std::string& lastTopic, const std::string& lastPayload, unsigned timeoutMs) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            m_stop = true;
            m_lastTopic = lastTopic;
            m_lastPayload = lastPayload;
            m_lastTimeoutMs = timeoutMs;
            m_cv.notify_all();
        }
        if (m_sender.joinable())
            m_sender.join();
    }

private:
    // The latest state of one topic. The dirty flag means it changed since it was last handed out
    // for sending; lastSent is what the coalescing time is measured from.
    struct Entry {
        std::string payload;
        bool known = false;
        bool coalesce = false;
        bool dirty = false;
        Clock::time_point lastSent;
    };

    static void OnConnect(struct mosquitto*, void* self, int rc)
    {
        auto* c = static_cast<Connection*>(self);
        // Taken at QoS 0: every message a reader takes is a state or a notice over one TCP
        // connection, and each subscription gets every retained state anew, so an
        // acknowledgement of each (a write here, book-keeping in the broker) buys nothing.
        if (rc == 0 && !c->m_subscribe.empty())
            mosquitto_subscribe(c->m_mosq, nullptr, c->m_subscribe.c_str(), 0);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        if (rc == 0) {
            c->m_status.connected = true;
            c->m_status.text = "connected";
            c->m_wasUp = true;
            c->m_connectedAt = Clock::now();
            // Makes the sender's next pass send each retained topic, changed or not, so the
            // broker's picture is complete even after it lost its retained messages.
            c->m_republish = true;
        } else {
            // 4: bad user name or password, 5: not authorised; the session's end that
            // follows keeps these words.
            c->m_refused = true;
            c->m_status.text = rc == 4 || rc == 5 ? std::string("login refused (") + mosquitto_connack_string(rc) + ")"
                                                  : std::string("refused (") + mosquitto_connack_string(rc) + ")";
        }
        c->m_cv.notify_all();
    }

    // The session ends here: the library's thread is told to end (mosquitto_disconnect
    // marks the client disconnected, so its loop does not reconnect by itself) and the
    // sender retries on its own schedule.
    static void OnDisconnect(struct mosquitto* mosq, void* self, int rc)
    {
        auto* c = static_cast<Connection*>(self);
        // Read first, before the calls below can overwrite errno.
        const int e = rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST ? errno : 0;
        std::string why = rc == 0 ? std::string() : MqttAwayText(rc, e);
        mosquitto_disconnect(mosq);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        // Where a connect completes later (Winsock), a refused one ends as a lost
        // connection before the broker ever answered.
        if (!c->m_wasUp && rc == MOSQ_ERR_CONN_LOST && why.rfind("no broker", 0) != 0)
            why = kRefusedBeforeAnswer;
        if (!c->m_refused)
            c->m_status.text = why.empty() ? std::string("disconnected") : why;
        c->m_status.connected = false;
        // Ends the sender's Session loop, or the wait in Farewell when the connection goes before
        // the acknowledgement comes.
        c->m_sessionEnded = true;
        c->m_cv.notify_all();
    }

    // The library's own errors: a TLS handshake that fails is told only here (the
    // library then tries again by itself, and no session ever begins).
    static void OnLog(struct mosquitto*, void* self, int level, const char* text)
    {
        // Only the last error line is kept. Sender clears it before each attempt, and Session
        // reads it when no answer to the connect came.
        if (!(level & MOSQ_LOG_ERR) || !text)
            return;
        auto* c = static_cast<Connection*>(self);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_libraryError = text;
    }

    static void OnPublish(struct mosquitto*, void* self, int mid)
    {
        auto* c = static_cast<Connection*>(self);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        // Once stopping, every acknowledgement is kept: the last message's may come
        // before its id is known to the sender.
        if (c->m_stop) {
            c->m_ackedAtStop.insert(mid);
            c->m_cv.notify_all();
        }
    }

    // Runs on the library's thread without m_mutex held, so the receiver may call back into this
    // object. An empty payload is passed on too: it is how a cleared retained topic shows itself
    // to a live subscriber.
    static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m)
    {
        auto* c = static_cast<Connection*>(self);
        if (!m || !m->topic)
            return;
        const std::string payload = m->payload && m->payloadlen > 0
                                        ? std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen))
                                        : std::string();
        c->m_onMessage(c->m_context, m->topic, payload);
    }

    // States go at QoS 1 and retained, events at QoS 0 and not retained. Must be called without
    // m_mutex, which it takes itself. The count is of messages the library accepted, not of those
    // the broker acknowledged.
    int Publish(const std::string& topic, const std::string& payload, bool retained, int* mid = nullptr)
    {
        const int rc = mosquitto_publish(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.empty() ? nullptr : payload.data(), retained ? 1 : 0, retained);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_status.sent;
        }
        return rc;
    }

    // One session: what is due is published until the broker goes or Stop is asked.
    void Session(std::unique_lock<std::mutex>& lock)
    {
        bool flushed = false;
        const Clock::time_point began = Clock::now();
        bool wasConnected = false;
        while (!m_sessionEnded && !flushed) {
            if (!m_status.connected) {
                if (m_stop)
                    return;
                // No answer to the connect within a keep-alive: the broker does not answer,
                // or a TLS handshake failed (the library says so in its log).
                if (!wasConnected && Clock::now() - began > std::chrono::seconds(m_options.keepAliveSeconds)) {
                    const std::string& e = m_libraryError;
                    if (e.find("OpenSSL") != std::string::npos || e.find("TLS") != std::string::npos ||
                        e.find("certificate") != std::string::npos) {
                        // Keeps the part after the last double colon: "error:0A000086:SSL
                        // routines::certificate verify failed" becomes "certificate verify
                        // failed".
                        const size_t cut = e.rfind("::");
                        m_status.text = "TLS refused (" + (cut == std::string::npos ? e : e.substr(cut + 2)) +
                                        "; is the broker's certificate signed by --mqtt-cafile?)";
                    } else {
                        m_status.text = "broker not answering (no answer to the connect within " +
                                        std::to_string(m_options.keepAliveSeconds) + " s)";
                    }
                    m_sessionEnded = true;
                    return;
                }
                // Half a second at most, so the keep-alive limit above is looked at again even
                // when no callback wakes the thread.
                m_cv.wait_for(lock, std::chrono::milliseconds(500));
                continue;
            }
            wasConnected = true;
            // Stop: what is still due goes out first, coalesced or not.
            flushed = m_stop;
            std::vector<std::pair<std::string, std::string>> retained;
            std::deque<std::pair<std::string, std::string>> events;
            const Clock::time_point now = Clock::now();
            Clock::time_point next = now + std::chrono::seconds(1);
            const bool all = m_republish;
            m_republish = false;
            for (auto& kv : m_retained) {
                Entry& e = kv.second;
                if (!all && !e.dirty)
                    continue;
                // Example: sent at 0 ms and changed at 30 and again at 60 ms. The entry stays
                // dirty, next becomes 100 ms, and then the payload of 60 ms goes out alone.
                if (!all && !flushed && e.coalesce && now - e.lastSent < kCoalesce) {
                    next = std::min(next, e.lastSent + kCoalesce);
                    continue;
                }
                e.dirty = false;
                e.lastSent = now;
                retained.emplace_back(kv.first, e.payload);
            }
            // Takes the whole queue in one step, leaving an empty one for Send to fill while the
            // lock is off.
            events.swap(m_events);
            if (retained.empty() && events.empty()) {
                // No predicate is needed: a wake-up for whatever reason leads to a new look at the
                // map and the queue. Changes made while the lock was off for publishing are
                // likewise found by the next pass before it waits.
                if (!flushed)
                    m_cv.wait_until(lock, next);
                continue;
            }
            // Publishing works on copies without the lock, so callers of Retain and Send do not
            // wait for the network. States go before events, so a reader has the new state when
            // the event about it arrives.
            lock.unlock();
            for (const auto& r : retained)
                Publish(r.first, r.second, true);
            for (const auto& ev : events)
                Publish(ev.first, ev.second, false);
            lock.lock();
        }
    }

    // The life of the connection: clear the marks of the last attempt, make a client, connect, run
    // the session, tear down, wait, and again until Stop. The marks are reset while no library
    // thread runs, so no callback of an earlier session can set them afterwards.
    void Sender()
    {
        unsigned failures = 0;
        unsigned shortSessions = 0;
        bool tried = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            m_sessionEnded = false;
            m_wasUp = false;
            m_refused = false;
            m_libraryError.clear();
            m_retryAt = Clock::time_point();
            lock.unlock();
            std::string why;
            // Starts as a failure so that, when Make fails, the loop below is not started on a
            // client that is not ready.
            int rc = MOSQ_ERR_NOMEM;
            // Init made the client for the first attempt; later ones get a new client.
            if (tried && !Make(why)) {
                why = "cannot set up the MQTT client again: " + why;
            } else {
                rc = mosquitto_connect_async(m_mosq, m_options.host.c_str(), m_options.port,
                                             m_options.keepAliveSeconds);
                why = rc == MOSQ_ERR_SUCCESS ? std::string() : ReasonText(rc);
            }
            tried = true;
            if (rc == MOSQ_ERR_CONN_LOST)
                why = kRefusedBeforeAnswer;   // the connect itself ended: nothing took it
            bool looping = false;
            if (rc == MOSQ_ERR_SUCCESS)
                looping = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
            lock.lock();
            if (looping) {
                Session(lock);
                // The farewell needs a live connection. If the broker is away at the stop, its
                // Will has to tell the readers.
                if (m_stop && m_status.connected)
                    Farewell(lock);
                // Stopping the loop joins the library's thread, and its callbacks take m_mutex;
                // with the lock held here, both would wait for each other. The disconnect comes
                // first, because an unforced loop_stop waits for the loop to end by itself.
                lock.unlock();
                mosquitto_disconnect(m_mosq);
                mosquitto_loop_stop(m_mosq, false);
                lock.lock();
            } else if (!why.empty()) {
                m_status.text = why;
            }
            m_status.connected = false;
            if (m_stop)
                break;
            // A connect that succeeds and is ended by the broker again at once (a message
            // over its packet limit, a second client with this id) is no recovery: the
            // back-off goes on growing.
            const double lasted = std::chrono::duration<double>(Clock::now() - m_connectedAt).count();
            const bool shortSession = m_wasUp && lasted < kMqttShortSessionSeconds;
            shortSessions = shortSession ? shortSessions + 1 : 0;
            // A session that lasted sets the count to 1, so the next try comes after 1 second.
            // Otherwise it grows: three short sessions in a row from the start give 1, 2 and 3,
            // that is waits of 1, 2 and 4 seconds.
            failures = m_wasUp && !shortSession ? 1 : failures + 1;
            // One short session may be chance, so its own reason is left standing. From the second
            // in a row on, this text replaces it.
            if (shortSessions >= 2) {
                char took[32];
                std::snprintf(took, sizeof took, "%.1f", lasted);
                m_status.text = "the broker ends each connection soon after it begins (" + std::to_string(shortSessions) +
                                " times, the last after " + took +
                                " s): likely a message over its max_packet_size, or a second client with this id";
            }
            m_retryAt = Clock::now() + std::chrono::seconds(MqttRetryDelaySeconds(failures));
            // The predicate looks at m_stop alone, so the wake-ups that Retain sends do not cut
            // the back-off short, while Stop ends it at once.
            m_cv.wait_until(lock, m_retryAt, [this] { return m_stop; });
        }
        m_status.text = "stopped";
    }

    // The clean exit's last message, waited for so that it reaches the broker before
    // the disconnect.
    void Farewell(std::unique_lock<std::mutex>& lock)
    {
        // Empty when the destructor is the one that stops.
        if (m_lastTopic.empty())
            return;
        lock.unlock();
        int mid = 0;
        const int rc = Publish(m_lastTopic, m_lastPayload, true, &mid);
        lock.lock();
        if (rc != MOSQ_ERR_SUCCESS)
            return;
        // The id may already be in the set, as the acknowledgement can arrive between Publish and
        // the lock; the predicate is tested before waiting. A lost session ends the wait early,
        // and after the timeout the exit goes on without an answer.
        m_cv.wait_for(lock, std::chrono::milliseconds(m_lastTimeoutMs),
                      [this, mid] { return m_ackedAtStop.count(mid) > 0 || m_sessionEnded; });
    }

    MqttOptions m_options;
    Will m_will;
    std::string m_subscribe;
    MessageFn m_onMessage;
    void* m_context;
    // Not guarded by m_mutex: it is replaced by the sender, or by Init before that thread exists,
    // and only while no library loop runs.
    struct mosquitto* m_mosq = nullptr;
    std::thread m_sender;

    // Guards the members below it, which callers, the sender and the library's thread share.
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Entry> m_retained;
    std::deque<std::pair<std::string, std::string>> m_events;
    MqttLinkStatus m_status;
    Clock::time_point m_retryAt;
    bool m_stop = false;
    bool m_sessionEnded = false;
    bool m_wasUp = false;
    bool m_refused = false;          // the broker answered the connect with a refusal
    std::string m_libraryError;      // the library's last error line in this attempt
    Clock::time_point m_connectedAt; // of the session that came up last
    bool m_republish = false;
    std::string m_lastTopic, m_lastPayload;
    unsigned m_lastTimeoutMs = 0;
    // Ids acknowledged after Stop was asked; Farewell looks for its own among them.
    std::set<int> m_ackedAtStop;
};

} // namespace

// Null with a message in error when the client cannot be set up. A pointer back does not mean
// connected: that is seen in Status.
std::unique_ptr<MqttConnection> MqttConnection::Start(const MqttOptions& options, const Will& will, std::string& error,
                                                      const std::string& subscribe, MessageFn onMessage, void* context)
{
    auto c = std::make_unique<Connection>(options, will, subscribe, onMessage, context);
    if (!c->Init(error))
        return nullptr;
    return c;
}

// ---------------------------------------------------------------- the monitor's publisher

std::unique_ptr<MonitorMqttPublisher> MonitorMqttPublisher::Start(const MqttOptions& options, const std::string& monitor,
                                                                  const std::string& version, long long startedWallMs,
                                                                  const std::vector<std::string>& channels,
                                                                  std::string& error)
{
    std::unique_ptr<MonitorMqttPublisher> p(new MonitorMqttPublisher());
    p->m_monitor = monitor;
    p->m_where = "MQTT " + options.host + ":" + std::to_string(options.port) + " as " + MqttTopicSafe(monitor);
    MqttOptions state = options;
    // For a monitor "PLAYOUT1" the ids are "kelatmn-PLAYOUT1" and "kelatmn-PLAYOUT1-tally". They
    // must differ, because a broker ends the older connection when a second client comes with the
    // same id.
    if (state.clientId.empty())
        state.clientId = "kelatmn-" + MqttTopicSafe(monitor);
    MqttOptions tally = state;
    tally.clientId += "-tally";
    const std::string statusTopic = MqttTopics::Status(monitor);
    // Two connections, because an MQTT client has one Will, and both the status and the tally
    // topic need their own to go offline when the monitor is lost.
    p->m_state = MqttConnection::Start(state, {statusTopic, MqttStatusOffline()}, error);
    if (!p->m_state)
        return nullptr;
    const std::string connTopic = MqttTopics::TallyConnection(MqttMonitorUuid(monitor));
    p->m_tally = MqttConnection::Start(tally, {connTopic, MqttConnectionStatus(false, 0)}, error);
    if (!p->m_tally)
        return nullptr;
    // Retained rather than sent once, so both are published again after each reconnect and replace
    // the Will that the broker may have put there.
    p->m_state->Retain(statusTopic, MqttStatusOnline(version, startedWallMs, channels));
    p->m_tally->Retain(connTopic, MqttConnectionStatus(true, startedWallMs));
    return p;
}

MonitorMqttPublisher::~MonitorMqttPublisher()
{
    Stop();
}

void MonitorMqttPublisher::Link(const std::string& channel, const std::string& state, long long sinceWallMs,
                                const AutomationClock& clock)
{
    m_state->Retain(MqttTopics::Link(m_monitor, channel), MqttLinkMessage(state, sinceWallMs, clock));
}

void MonitorMqttPublisher::List(const std::string& channel, long list, const std::string& json)
{
    // Coalesced, since a playlist can change many times in a moment and only its newest state
    // matters.
    m_state->Retain(MqttTopics::Playlist(m_monitor, channel, list), json, true);
}

void MonitorMqttPublisher::ListClosed(const std::string& channel, long list)
{
    // An empty retained payload makes the broker forget the topic. The entry stays in the
    // connection's map, so the clearing is repeated after a reconnect, also when the list closed
    // while the broker was away.
    m_state->Retain(MqttTopics::Playlist(m_monitor, channel, list), std::string());
    const std::string topic = MqttTopics::TallySource(MqttSourceUuid(m_monitor, channel, list));
    m_tally->Retain(topic, std::string());
    // Forgotten here too, so that a list opened again has its on-air id sent even if it is the
    // same as before.
    m_onAir.erase(std::remove_if(m_onAir.begin(), m_onAir.end(), [&](const auto& kv) { return kv.first == topic; }),
                  m_onAir.end());
}

void MonitorMqttPublisher::OnAir(const std::string& channel, long list, const std::string& id, long long wallMs)
{
    const std::string source = MqttSourceUuid(m_monitor, channel, list);
    const std::string topic = MqttTopics::TallySource(source);
    for (auto& kv : m_onAir)
        if (kv.first == topic) {
            // The id is compared here and not left to Retain, because the message holds its
            // creation time and would differ with each call.
            if (kv.second == id)
                return;
            kv.second = id;
            m_tally->Retain(topic, MqttTallyState(source, MqttFlowUuid(m_monitor, channel, list), id, wallMs));
            return;
        }
    m_onAir.emplace_back(topic, id);
    m_tally->Retain(topic, MqttTallyState(source, MqttFlowUuid(m_monitor, channel, list), id, wallMs));
}

void MonitorMqttPublisher::Event(const std::string& channel, const std::string& json)
{
    // Sent once and not retained, so it is lost while the broker is away.
    m_state->Send(MqttTopics::Events(m_monitor, channel), json);
}

MqttLinkStatus MonitorMqttPublisher::Status() const
{
    // Speaks for the state connection; the tally connection is not part of it.
    return m_state ? m_state->Status() : MqttLinkStatus();
}

std::string MonitorMqttPublisher::StatusText() const
{
    const MqttLinkStatus s = Status();
    // For example "MQTT broker:1883 as mon1: connection lost, next try in 4 s". The last part is
    // left out while the seconds are negative.
    return m_where + ": " + s.text +
           (s.retryInSeconds >= 0 ? ", next try in " + std::to_string(s.retryInSeconds) + " s" : std::string());
}

// The tally goes first, then the state, each waiting up to 2000 ms for its acknowledgement, one
// after the other. A clean disconnect makes the broker discard the Will, so the offline messages
// are published here. The null tests cover a Start that failed halfway.
void MonitorMqttPublisher::Stop()
{
    if (m_tally)
        m_tally->Stop(MqttTopics::TallyConnection(MqttMonitorUuid(m_monitor)), MqttConnectionStatus(false, 0), 2000);
    if (m_state)
        m_state->Stop(MqttTopics::Status(m_monitor), MqttStatusOffline(), 2000);
}

std::unique_ptr<MonitorMqttPublisher> StartMonitorMqtt(const MonitorOptions& o, const std::vector<std::string>& channels,
                                                       long long startedWallMs, std::string& error)
{
    MqttOptions mo;
    if (!MqttOptionsFor(o, o.mqtt, mo, error))
        return nullptr;
    const std::string monitor = o.mqttId.empty() ? MqttDefaultMonitorName() : o.mqttId;
    return MonitorMqttPublisher::Start(mo, monitor, KEL_VERSION, startedWallMs, channels, error);
}

// Leaves out the two values that run with the clock. With them the text would differ at nearly
// each update, and the comparison in MonitorMqttChannel::Update would hold nothing back.
MonitorJsonObject MqttListObject(const MonitorJsonObject& webList)
{
    MonitorJsonObject o = MonitorJsonObject::object();
    for (auto it = webList.begin(); it != webList.end(); ++it)
        if (it.key() != "remaining" && it.key() != "countdown")
            o[it.key()] = it.value();
    return o;
}

void MonitorMqttChannel::Update(MonitorMqttPublisher& mqtt, const MonitorChannelView& view, long long wallMs)
{
    // The clock goes with the link, at most once a second (while it moves), so that a
    // fleet view tells the time, the time left and the countdowns.
    const AutomationClock clock = view.model ? view.model->Clock() : AutomationClock();
    // An unknown clock counts as -1, so losing the clock is a change as well and leads to a link
    // message without one.
    const long long frames = clock.known ? FramesOf(clock.date, clock.time) : -1;
    // Both are needed: a standing clock is not repeated, and a moving one is sent when 1000 ms
    // have passed since the last link message. A change of link or of its start time does not wait
    // for this.
    const bool clockDue = frames != m_clockFrames && wallMs - m_clockWallMs >= 1000;
    if (m_first || view.link != m_link || view.linkSinceWallMs != m_since || clockDue) {
        m_link = view.link;
        m_since = view.linkSinceWallMs;
        m_clockFrames = frames;
        m_clockWallMs = wallMs;
        // A link without a known start time takes the present one.
        mqtt.Link(view.label, LinkStateName(view.link), view.linkSinceWallMs ? view.linkSinceWallMs : wallMs, clock);
    }
    const unsigned long total = view.model ? view.model->Total() : 0;
    // An unchanged total means nothing new in the model, so the costly part, building the JSON, is
    // skipped. The first call goes through regardless.
    if (!m_first && total == m_total)
        return;
    m_first = false;
    m_total = total;
    if (!view.model)
        return;
    // Made for this one view, hence channels[0] below.
    const MonitorJsonObject state = StateObject({view}, 0, wallMs);
    for (const MonitorJsonObject& list : state["channels"][0]["lists"]) {
        const long id = list["playlist"].get<long>();
        // The text last published for this list, empty for a new or a closed one.
        std::string& last = m_lists[id];
        // A closed list is cleared on the broker once, and only if it was published from here.
        // Emptying the text afterwards lets the list be published anew when it opens again.
        if (list["closed"].get<bool>()) {
            if (!last.empty())
                mqtt.ListClosed(view.label, id);
            last.clear();
            continue;
        }
        std::string text = JsonText(MqttListObject(list));
        // The total covers the whole channel, so lists that did not change come by here as well
        // and are held back.
        if (text == last)
            continue;
        last = std::move(text);
        mqtt.List(view.label, id, last);
        // The value is an index into the entries, or not a number when nothing is on air; that
        // case is passed on as an empty id.
        const MonitorJsonObject& at = list["onAir"];
        mqtt.OnAir(view.label, id, at.is_number() ? list["entries"][at.get<size_t>()]["id"].get<std::string>() : std::string(),
                   wallMs);
    }
}
