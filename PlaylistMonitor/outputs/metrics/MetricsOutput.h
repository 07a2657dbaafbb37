// MetricsOutput.h : /metrics on the web rundown's server: the picture, the as-run file's
// rows and the broker's link as Prometheus' text, made once a second on the loop's thread.
#pragma once
#include "MonitorMetrics.h"
#include "MonitorOutput.h"

#include <functional>
#include <memory>
#include <string>

class AsRunOutput;

class MetricsOutput final : public MonitorOutput {
public:
    // monitor: the name the series carry (the broker's monitor name).
    explicit MetricsOutput(std::string monitor) : m_monitor(std::move(monitor)), m_board(std::make_shared<MetricsBoard>()) {}
    // The web server's handler of /metrics (its thread): the text made last.
    std::function<bool(const std::string&, std::string&, std::string&)> Handler() const;
    // The as-run output whose rows are counted (it outlives this one's calls).
    void CountAsRun(const AsRunOutput* asRun) { m_asRun = asRun; }
    void Notice(const MonitorPicture&, const PictureNotice&) override {}
    void Tick(const MonitorPicture& picture, unsigned long ticks, std::vector<MonitorJsonObject>& reports) override;

private:
    std::string m_monitor;
    std::shared_ptr<MetricsBoard> m_board;
    const AsRunOutput* m_asRun = nullptr;
    unsigned long m_last = 0;
    bool m_made = false;
};
