// The fleet view's topic parser over any topic a broker client can publish to: what it
// takes apart names the same topic again when made from its parts.
#include "MonitorMqtt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string topic(reinterpret_cast<const char*>(data), size);
    MqttTopicParts p;
    if (!ParseMqttTopic(topic, p))
        return 0;
    if (p.monitor.empty())
        std::abort();
    std::string again;
    if (p.kind == "status")
        again = MqttTopics::Status(p.monitor);
    else if (p.kind == "link")
        again = MqttTopics::Link(p.monitor, p.channel);
    else if (p.kind == "events")
        again = MqttTopics::Events(p.monitor, p.channel);
    else if (p.kind == "playlist")
        again = MqttTopics::Playlist(p.monitor, p.channel, p.list);
    else
        std::abort();
    // Levels are topic-safe already unless they hold what a topic level cannot; a list
    // id is given in its shortest form ("007" reads as 7).
    if (p.kind != "playlist" && MqttTopicSafe(p.monitor) == p.monitor &&
        (p.channel.empty() || MqttTopicSafe(p.channel) == p.channel) && again != topic)
        std::abort();
    return 0;
}
