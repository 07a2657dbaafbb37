// MqttOutput.cpp : the publisher fed from the picture.
#include "MqttOutput.h"

#include <cstdio>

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

void MqttOutput::Tick(const MonitorPicture& picture, unsigned long, std::vector<MonitorJsonObject>& reports)
{
    Publish(picture);
    // stderr and the log say it once as the broker goes away (or is not there at the
    // start), and once as it comes. The log also takes a new reason while it stays away
    // (the cause named once it is known, as for a broker that ends each session soon
    // after it begins).
    const MqttLinkStatus link = m_mqtt->Status();
    const bool away = !link.connected && link.text != "connecting";
    const bool told = away != m_away && (away || m_toldAway);
    if (told || (away && link.text != m_loggedReason)) {
        const std::string text = m_mqtt->StatusText();
        if (told) {
            std::fprintf(stderr, "PlaylistMonitor: %s\n", text.c_str());
            std::fflush(stderr);
        }
        m_away = away;
        m_toldAway = m_toldAway || away;
        m_loggedReason = away ? link.text : std::string();
        MonitorJsonObject o = MonitorJsonObject::object();
        o["wall"] = FormatWallIso(WallNowMs());
        o["event"] = away ? "MqttAway" : "MqttBack";
        o["text"] = text;
        reports.push_back(std::move(o));
    }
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
