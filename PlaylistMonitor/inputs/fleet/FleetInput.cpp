// FleetInput.cpp : the broker's messages into the picture.
#include "FleetInput.h"

#include "MonitorHost.h"

#include <random>

std::unique_ptr<FleetInput> FleetInput::Start(const MonitorOptions& options, HANDLE wake, int& exitCode,
                                              std::string& error)
{
    MqttOptions mo;
    if (!MqttOptionsFor(options, options.fleet, mo, error)) {
        exitCode = kExitUsage;
        return nullptr;
    }
    std::random_device rd;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
    mo.clientId = "kelatmn-fleet-" + MqttTopicSafe(options.mqttId.empty() ? MqttDefaultMonitorName() : options.mqttId) +
                  "-" + suffix;
    std::unique_ptr<FleetInput> in(new FleetInput);
    in->m_wake = wake;
    in->m_where = "fleet of MQTT " + mo.host + ":" + std::to_string(mo.port);
    in->m_broker = MqttConnection::Start(mo, {}, error, MqttTopics::Filter(), &FleetInput::OnMessage, in.get());
    if (!in->m_broker) {
        exitCode = kExitComponent;
        return nullptr;
    }
    return in;
}

FleetInput::~FleetInput()
{
    if (m_broker)
        m_broker->Stop(std::string(), std::string(), 0);
}

void FleetInput::OnMessage(void* self, const std::string& topic, const std::string& payload)
{
    auto* in = static_cast<FleetInput*>(self);
    bool first;
    {
        std::lock_guard<std::mutex> lock(in->m_lock);
        first = in->m_messages.empty();
        // Dropped here, never queued: no list is that long.
        if (payload.size() > FleetLimits::kMaxPayload)
            ++in->m_oversized;
        else
            in->m_messages.emplace_back(topic, payload);
    }
    // Take empties the queue whole: only the first message of a batch wakes the loop.
    if (first)
        SetEvent(in->m_wake);
}

size_t FleetInput::ChannelOf(MonitorPicture& picture, const std::string& label, const std::string& monitor)
{
    size_t ch = picture.Find(label);
    if (ch < picture.Size())
        return ch;
    PictureChannel c;
    c.label = label;
    c.source = monitor;
    c.fleet = true;
    return picture.Add(std::move(c));
}

unsigned long FleetInput::WaitMs() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_messages.empty())
        return 100;
    const unsigned long since = HostTicks() - m_lastTaken;
    return since < kBatchMs ? kBatchMs - since : 0;
}

void FleetInput::Take(MonitorPicture& picture)
{
    // A busy broker sends a message every millisecond or so: they are taken in batches
    // at most every 10 ms, not one wake and one pass of the outputs each. The loop is
    // not held for it: what came too soon waits in the queue, the loop's wait ends when
    // the batch is due (WaitMs), and in between it serves its outputs.
    if (HostTicks() - m_lastTaken < kBatchMs)
        return;
    TakeAll(picture);
}

void FleetInput::TakeAll(MonitorPicture& picture)
{
    m_lastTaken = HostTicks();
    std::deque<std::pair<std::string, std::string>> messages;
    unsigned long oversized = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        messages.swap(m_messages);
        std::swap(oversized, m_oversized);
    }
    if (oversized)
        m_fleet.CountDropped(oversized);
    size_t batchBytes = 0;
    for (const auto& m : messages)
        batchBytes += m.second.size();
    const long long now = WallNowMs();
    const std::string received = FormatWallIso(now);
    std::string text, event;
    for (const auto& m : messages) {
        if (!m_fleet.Apply(m.first, m.second, now))
            continue;
        m_stale = true;
        MqttTopicParts parts;
        if (!ParseMqttTopic(m.first, parts) || parts.kind != "events")
            continue;
        // A notice as its monitor wrote it, with where it came from and when it arrived
        // added at its end (one JSON object, or it is not the monitors').
        if (!FleetRelayText(m.second, parts.monitor, parts.channel, received, text, event))
            continue;
        const size_t ch = ChannelOf(picture, parts.monitor + "/" + parts.channel, parts.monitor);
        // Counted as the monitor counted it.
        for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k)
            if (event == MonitorKindName(static_cast<MonitorKind>(k)))
                picture.At(ch).model.AddCount(static_cast<MonitorKind>(k));
        picture.Relay(ch, std::move(text));
        text = std::string();
    }
    // A flood's messages are gone once applied: what they took goes back to the system.
    messages.clear();
    if (batchBytes >= (4u << 20))
        HostReleaseFreeMemory();
    // A busy fleet takes far more list messages than it shows: the models of the channels
    // whose lists changed are built again at most ten times a second.
    const unsigned long ticks = HostTicks();
    if (m_stale && ticks - m_lastRefresh >= 100) {
        m_lastRefresh = ticks;
        m_stale = false;
        m_sync.Sync(m_fleet, picture);
    }
}

void FleetInput::Status(std::vector<PictureStatus>& out) const
{
    PictureStatus s;
    s.key = "mqtt";
    const MqttLinkStatus broker = m_broker->Status();
    s.text = m_where + ": " + broker.text;
    if (m_fleet.Monitors() == 0)
        s.text += ", no monitor seen yet";
    else
        s.text += ", " + std::to_string(m_fleet.OnlineMonitors()) + " of " + std::to_string(m_fleet.Monitors()) +
                  " monitors online";
    s.ok = broker.connected;
    out.push_back(std::move(s));
    // What the fleet would not keep, each kind on a line of its own.
    for (const std::string& r : m_fleet.Refusals()) {
        PictureStatus refused;
        refused.key = "refused";
        refused.text = r;
        refused.ok = false;
        out.push_back(std::move(refused));
    }
}

void FleetInput::Stop(MonitorPicture& picture)
{
    TakeAll(picture);
    if (m_stale)
        m_sync.Sync(m_fleet, picture);
    m_broker->Stop(std::string(), std::string(), 0);
    m_broker.reset();
}
