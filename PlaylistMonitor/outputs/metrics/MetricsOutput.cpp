// MetricsOutput.cpp : the text made from the picture each second; the server only copies it.
#include "MetricsOutput.h"

#include "AsRunOutput.h"

// Renders the metrics text in Tick, at most once a second, and passes it to the web server's
// thread through a shared board guarded by a mutex. The handler only copies the board's last text,
// so a request never touches the picture.
std::function<bool(const std::string&, std::string&, std::string&)> MetricsOutput::Handler() const
{
    // The lambda holds its own reference, so the board stays alive as long as the handler does.
    std::shared_ptr<MetricsBoard> board = m_board;
    return [board](const std::string& target, std::string& type, std::string& body) {
        if (target != "/metrics")
            return false;
        type = MetricsContentType();
        body = board->Get();
        return true;
    };
}

void MetricsOutput::Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>&)
{
    // Unsigned subtraction gives the right interval even across a wrap of ticks.
    if (m_made && ticks - m_last < 1000)
        return;
    m_made = true;
    m_last = ticks;
    std::vector<MetricsMonitor> monitors = PictureMetrics(picture, m_monitor, KEL_VERSION, WallNowMs());
    for (MetricsMonitor& m : monitors) {
        if (m.onlineKnown)
            continue;   // the fleet view's monitors: their own /metrics tell the rest
        if (m_asRun) {
            m.asRun = true;
            m.asRunPending = static_cast<unsigned long>(m_asRun->Log().Kept());
            m.asRunWritten = m_asRun->Log().Written();
        }
        for (const PictureStatus& s : picture.Status())
            if (s.key == "mqtt") {
                m.broker = true;
                m.brokerConnected = s.ok;
            }
    }
    m_board->Set(RenderMetrics(monitors));
}
