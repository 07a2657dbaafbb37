// FleetInput.h : the fleet as an input of the loop: every monitor publishing to a broker
// (--fleet HOST[:PORT]), each of their channels a channel of the picture, labelled
// <monitor>/<channel>, its link as its monitor published it ("offline" once the monitor
// is gone) and its notices handed on with "monitor", "channel" and "received" added.
// libmosquitto's thread only queues the messages; the loop's thread reads them.
#pragma once
#include "MonitorFleet.h"
#include "MonitorInput.h"
#include "MonitorMqtt.h"
#include "MonitorSettings.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class FleetInput final : public MonitorInput {
public:
    // Subscribes (the broker may be away: it is tried again); null with a message and an
    // exit code when the options are bad or the library cannot be set up.
    static std::unique_ptr<FleetInput> Start(const MonitorOptions& options, HANDLE wake, int& exitCode,
                                             std::string& error);
    ~FleetInput() override;
    void Take(MonitorPicture& picture) override;
    unsigned long WaitMs() const override;
    void Status(std::vector<PictureStatus>& out) const override;
    void Stop(MonitorPicture& picture) override;

private:
    FleetInput() = default;
    static void OnMessage(void* self, const std::string& topic, const std::string& payload);
    void TakeAll(MonitorPicture& picture);
    size_t ChannelOf(MonitorPicture& picture, const std::string& label, const std::string& monitor);

    std::unique_ptr<MqttConnection> m_broker;
    std::string m_where;
    HANDLE m_wake = nullptr;
    mutable std::mutex m_lock;
    std::deque<std::pair<std::string, std::string>> m_messages;   // guarded by m_lock
    unsigned long m_oversized = 0;   // messages too long to be a monitor's; guarded by m_lock
    FleetPicture m_fleet;
    FleetToPicture m_sync;
    unsigned long m_lastRefresh = 0;
    static const unsigned long kBatchMs = 10;   // the queue is taken at most this often
    unsigned long m_lastTaken = 0;
    bool m_stale = false;
};
