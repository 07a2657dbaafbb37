// MqttOutput.h : --mqtt: the monitor's picture on a broker (its status, each channel's
// link, lists and notices, the on-air tally), through the broker's publisher.
#pragma once
#include "MonitorMqtt.h"
#include "MonitorOutput.h"

#include <memory>
#include <string>
#include <vector>

class MqttOutput final : public MonitorOutput {
public:
    explicit MqttOutput(std::unique_ptr<MonitorMqttPublisher> publisher) : m_mqtt(std::move(publisher)) {}
    void Notice(const MonitorPicture& picture, const PictureNotice& notice) override;
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;
    void Status(std::vector<PictureStatus>& out) const override;
    int Close(const MonitorPicture& picture, std::vector<MonitorJsonObject>& reports) override;

private:
    void Publish(const MonitorPicture& picture);
    std::unique_ptr<MonitorMqttPublisher> m_mqtt;
    std::vector<MonitorMqttChannel> m_channels;
    bool m_away = false, m_toldAway = false;   // the broker's going and coming said
    std::string m_loggedReason;                // why it is away, as the log last took it
};
