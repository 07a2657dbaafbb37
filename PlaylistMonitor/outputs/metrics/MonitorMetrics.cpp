// MonitorMetrics.cpp : the text exposition: "# HELP", "# TYPE", then the samples of
// the family for every monitor.
#include "MonitorMetrics.h"

#include "MonitorPicture.h"
#include "MonitorModel.h"
#include "MonitorState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string Escape(const std::string& v)
{
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Formats a sample's value: whole numbers below 1e15 without an exponent, others with the fewest
// digits that read back as the same double. For 0.1 the loop stops at p = 1 with "0.1", where
// %.17g alone would give 0.10000000000000001.
std::string Number(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // Counts and flags as integers.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // The shortest text that reads back the same.
    for (int p = 1; p <= 17; ++p) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", p, v);
        if (std::strtod(shorter, nullptr) == v)
            return shorter;
    }
    return buf;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

// Builds the text family by family. All samples of a family must be added before the next Family
// call, which replaces the name and any header not yet written.
class Writer {
public:
    // A family is written with its first sample: one with none is left out.
    void Family(const char* name, const char* type, const char* help)
    {
        m_name = name;
        m_header = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const Labels& labels, double value)
    {
        // Empty after the family's first sample, so HELP and TYPE appear once however many samples
        // follow.
        m_out += m_header;
        m_header.clear();
        m_out += m_name;
        if (!labels.empty()) {
            m_out += '{';
            for (size_t i = 0; i < labels.size(); ++i)
                m_out += (i ? "," : "") + std::string(labels[i].first) + "=\"" + Escape(labels[i].second) + "\"";
            m_out += '}';
        }
        m_out += " " + Number(value) + "\n";
    }
    // Moves the text out, so it is to be called once, after the last sample.
    std::string Take() { return std::move(m_out); }

private:
    std::string m_name;
    std::string m_header;
    std::string m_out;
};

// Compared as text with a channel's linkState: a state spelled differently there would give 0 for
// every one of these.
const char* const kStates[] = {"waiting", "up", "stalled", "unreachable", "bad replies"};

} // namespace

// Copies a channel's view into plain values, so that rendering needs no model. Without a model
// only the label and link state are set; the rest keeps its defaults, which give no further
// samples.
MetricsChannel MetricsChannelOf(const MonitorChannelView& v, long long wallMs)
{
    MetricsChannel c;
    c.channel = v.label;
    c.linkState = LinkStateName(v.link);
    const MonitorModel* m = v.model;
    if (!m)
        return c;
    if (v.cls == "Louth" && m->Link().Started()) {
        c.readings = true;
        // A clock that last moved 2500 ms before wallMs gives 2.5.
        c.readingAgeSeconds = static_cast<double>(wallMs - m->Link().LastMoveWallMs()) / 1000.0;
        // The wall time can be set back between the two readings; the age then stays at 0.
        if (c.readingAgeSeconds < 0)
            c.readingAgeSeconds = 0;
    }
    for (const auto& kv : m->Playlists()) {
        MetricsList l;
        l.list = kv.first;
        const OnAirView now = OnAirNow(kv.second, m->Clock());
        // Without a timed entry the remaining time means nothing, and this flag keeps it out of
        // the output.
        l.onAir = now.current && now.timed;
        // Frames of the automation clock: 30 a second.
        l.remainingSeconds = static_cast<double>(now.remaining) / 30.0;
        c.lists.push_back(l);
    }
    // Kinds with a count of zero are entered too, so their series exist before the first
    // notification.
    for (int k = 0; k < static_cast<int>(MonitorKind::Count); ++k)
        c.notifications[MonitorKindName(static_cast<MonitorKind>(k))] = m->Count(static_cast<MonitorKind>(k));
    return c;
}

// Groups the picture's channels by monitor, in the order the monitors first appear. A monitor's
// own fields come from its first channel; later channels are only added to its list.
std::vector<MetricsMonitor> PictureMetrics(const MonitorPicture& picture, const std::string& monitor,
                                           const std::string& version, long long wallMs)
{
    std::vector<MetricsMonitor> out;
    // Holds indexes into out, not pointers, because push_back may move the elements.
    std::map<std::string, size_t> at;
    for (size_t ch = 0; ch < picture.Size(); ++ch) {
        const PictureChannel& c = picture.At(ch);
        // A fleet channel is "<monitor>/<channel>", its source the monitor.
        const std::string name = c.fleet ? c.source : monitor;
        auto it = at.find(name);
        if (it == at.end()) {
            MetricsMonitor m;
            m.monitor = name;
            m.version = c.fleet ? std::string() : version;
            m.onlineKnown = c.fleet;
            // For this monitor the value is only a default: onlineKnown is false, so no online
            // series is written for it.
            m.online = c.fleet ? c.open : true;
            it = at.emplace(name, out.size()).first;
            out.push_back(std::move(m));
        }
        MetricsChannel mc = MetricsChannelOf(picture.View(ch), wallMs);
        if (c.fleet) {
            // With source "studio", the label "studio/CH1" becomes "CH1", as the monitor label
            // already carries the rest. A label without the prefix is kept whole.
            const std::string prefix = c.source + "/";
            if (mc.channel.compare(0, prefix.size(), prefix) == 0)
                mc.channel.erase(0, prefix.size());
            // Its monitor's counts and lists are not read from the broker.
            mc.notifications.clear();
            mc.lists.clear();
            mc.readings = false;
        }
        out[it->second].channels.push_back(std::move(mc));
    }
    // Sorting by name keeps the order of the series independent of the picture's order.
    for (MetricsMonitor& m : out)
        std::sort(m.channels.begin(), m.channels.end(),
                  [](const MetricsChannel& a, const MetricsChannel& b) { return a.channel < b.channel; });
    // With no channels yet, a named monitor still gets an entry, so its version and its as-run and
    // broker series are served.
    if (out.empty() && !monitor.empty()) {
        MetricsMonitor m;
        m.monitor = monitor;
        m.version = version;
        out.push_back(std::move(m));
    }
    return out;
}

const char* MetricsContentType()
{
    return "text/plain; version=0.0.4; charset=utf-8";
}

// Walks the monitors anew for each family, because the format wants all samples of a family
// together under one header. A value that is not known is left out, not written as 0.
std::string RenderMetrics(const std::vector<MetricsMonitor>& monitors)
{
    Writer w;
    auto each = [&](const std::function<void(const MetricsMonitor&)>& f) {
        for (const MetricsMonitor& m : monitors)
            f(m);
    };
    // Skips the channels of a monitor known to be offline: their series vanish instead of
    // repeating the last values seen. A monitor whose status is not known this way always passes.
    auto channels = [&](const std::function<void(const MetricsMonitor&, const MetricsChannel&)>& f) {
        for (const MetricsMonitor& m : monitors)
            if (m.online || !m.onlineKnown)
                for (const MetricsChannel& c : m.channels)
                    f(m, c);
    };

    w.Family("kelatmn_build_info", "gauge", "The monitor's version, as its label; always 1.");
    // Monitors of the fleet view have an empty version and get no sample here.
    each([&](const MetricsMonitor& m) {
        if (!m.version.empty())
            w.Sample({{"monitor", m.monitor}, {"version", m.version}}, 1);
    });
    w.Family("kelatmn_channel_up", "gauge", "Whether the channel's automation link is up (1) or not (0).");
    channels([&](const MetricsMonitor& m, const MetricsChannel& c) {
        w.Sample({{"monitor", m.monitor}, {"channel", c.channel}}, c.linkState == "up" ? 1 : 0);
    });
    w.Family("kelatmn_channel_link_state", "gauge",
             "The channel's link state: 1 for the state it is in, 0 for the others.");
    // One sample for each state: a stalled channel gives 1 for "stalled" and 0 for the other four,
    // so a change of state moves the 1 and leaves no old series behind.
    channels([&](const MetricsMonitor& m, const MetricsChannel& c) {
        for (const char* s : kStates)
            w.Sample({{"monitor", m.monitor}, {"channel", c.channel}, {"state", s}}, c.linkState == s ? 1 : 0);
    });
    w.Family("kelatmn_channel_reading_age_seconds", "gauge",
             "Seconds since the channel's automation clock was last seen to move.");
    // An age of 0 would look like a clock that has just moved, so a channel without readings gets
    // no sample.
    channels([&](const MetricsMonitor& m, const MetricsChannel& c) {
        if (c.readings)
            w.Sample({{"monitor", m.monitor}, {"channel", c.channel}}, c.readingAgeSeconds);
    });
    w.Family("kelatmn_list_on_air_remaining_seconds", "gauge",
             "Seconds until the entry on air in the list ends, by the automation clock.");
    // A 0 here would say that the entry is ending now, so a list with nothing timed on air is left
    // out. An entry that overruns gives a negative value.
    channels([&](const MetricsMonitor& m, const MetricsChannel& c) {
        for (const MetricsList& l : c.lists)
            if (l.onAir)
                w.Sample({{"monitor", m.monitor}, {"channel", c.channel}, {"list", std::to_string(l.list)}},
                         l.remainingSeconds);
    });
    w.Family("kelatmn_notifications_total", "counter", "Notifications the channel's component sent, by kind.");
    channels([&](const MetricsMonitor& m, const MetricsChannel& c) {
        for (const auto& kv : c.notifications)
            w.Sample({{"monitor", m.monitor}, {"channel", c.channel}, {"kind", kv.first}},
                     static_cast<double>(kv.second));
    });
    w.Family("kelatmn_asrun_rows_pending", "gauge", "As-run rows kept because the file could not take them.");
    // Once as-run is on, zero pending rows are written as 0, which tells an empty backlog from a
    // monitor without the file.
    each([&](const MetricsMonitor& m) {
        if (m.asRun)
            w.Sample({{"monitor", m.monitor}}, static_cast<double>(m.asRunPending));
    });
    w.Family("kelatmn_asrun_rows_written_total", "counter", "As-run rows written to the file.");
    each([&](const MetricsMonitor& m) {
        if (m.asRun)
            w.Sample({{"monitor", m.monitor}}, static_cast<double>(m.asRunWritten));
    });
    w.Family("kelatmn_broker_connected", "gauge", "Whether the monitor is connected to its MQTT broker (1) or not (0).");
    // Absent without a broker, so 0 means only that a configured link is down.
    each([&](const MetricsMonitor& m) {
        if (m.broker)
            w.Sample({{"monitor", m.monitor}}, m.brokerConnected ? 1 : 0);
    });
    w.Family("kelatmn_monitor_online", "gauge", "Whether the monitor's status on the broker says online (1) or not (0).");
    // Uses each, not channels, since channels would skip the offline monitors that must show 0
    // here.
    each([&](const MetricsMonitor& m) {
        if (m.onlineKnown)
            w.Sample({{"monitor", m.monitor}}, m.online ? 1 : 0);
    });
    return w.Take();
}
