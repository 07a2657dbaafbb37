// MqttOutput.cpp : the publisher fed from the picture.
#include "MqttOutput.h"

void MqttOutput::Notice(const MonitorPicture& picture, const PictureNotice& n)
{
    if (n.relayed || (n.kind != PictureNotice::Event && n.kind != PictureNotice::Link && n.kind != PictureNotice::Marker))
        return;
    m_mqtt->Event(picture.At(n.channel).label, JsonText(n.object));
}

void MqttOutput::Publish(const MonitorPicture& picture)
{
    m_channels.resize(picture.Size());
    // What changed since the last pass (cheap when nothing did).
    for (size_t ch = 0; ch < picture.Size(); ++ch)
        m_channels[ch].Update(*m_mqtt, picture.View(ch), WallNowMs());
}

void MqttOutput::Tick(const MonitorPicture& picture, unsigned long, std::vector<MonitorJsonObject>&)
{
    Publish(picture);
}

void MqttOutput::Status(std::vector<PictureStatus>& out) const
{
    PictureStatus s;
    s.key = "mqtt";
    s.text = m_mqtt->StatusText();
    s.ok = m_mqtt->Status().connected;
    out.push_back(std::move(s));
}

int MqttOutput::Close(const MonitorPicture& picture, std::vector<MonitorJsonObject>&)
{
    // The closed lists leave the broker; then the clean exit's status.
    Publish(picture);
    m_mqtt->Stop();
    return 0;
}
