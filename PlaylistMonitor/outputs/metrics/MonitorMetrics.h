// MonitorMetrics.h : what the monitor knows, as Prometheus' text format (version
// 0.0.4) for /metrics. Every series is named by the monitor and, where it is about
// one, the channel; labels take only values of a bounded set (states, kinds, list
// numbers), never an event's id or title.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct MetricsList {
    long list = 0;
    bool onAir = false;              // an entry is on air and the clock is known
    double remainingSeconds = 0;
};

struct MetricsChannel {
    std::string channel;
    std::string linkState;           // LinkStateName: "waiting", "up", "stalled", ...
    bool readings = false;           // the automation clock was read (Louth)
    double readingAgeSeconds = 0;    // since the clock last moved
    std::vector<MetricsList> lists;
    std::map<std::string, unsigned long> notifications;   // by kind ("EntryAdded", ...)
};

struct MetricsMonitor {
    std::string monitor;
    std::string version;
    bool onlineKnown = false;        // the fleet view: what the monitor's status says
    bool online = true;
    std::vector<MetricsChannel> channels;
    bool asRun = false;              // --as-run given
    unsigned long asRunPending = 0;
    unsigned long asRunWritten = 0;
    bool broker = false;             // --mqtt given
    bool brokerConnected = false;
};

struct MonitorChannelView;
// One channel as the web rundown sees it, at wallMs (UTC).
MetricsChannel MetricsChannelOf(const MonitorChannelView& view, long long wallMs);

class MonitorPicture;
// The picture's channels by monitor: this one's, named monitor, or (the fleet view) the
// monitors they were read from, with their status.
std::vector<MetricsMonitor> PictureMetrics(const MonitorPicture& picture, const std::string& monitor,
                                           const std::string& version, long long wallMs);

// The exposition of every monitor given: each family once, with its help and type.
std::string RenderMetrics(const std::vector<MetricsMonitor>& monitors);
// The content type /metrics is served with.
const char* MetricsContentType();

// The last text, set by the main thread and read by the web server's.
class MetricsBoard {
public:
    void Set(std::string text)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_text = std::move(text);
    }
    std::string Get() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_text;
    }

private:
    mutable std::mutex m_lock;
    std::string m_text;
};
