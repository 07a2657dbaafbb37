// ComponentInput.h : the component channels as an input of the loop. Each channel has a
// thread of its own (its own apartment) that creates its object, connects it (and tries
// again while its system does not answer), registers the sink, reads the automation
// clock, asks a Louth object whether its readings come malformed, probes the system's
// port while the clock stands still and, for Tarvo, reads
// today's schedule file; the loop's thread only applies what they post. So a system that
// does not answer costs the other channels nothing.
#pragma once
#include "MonitorChannels.h"
#include "MonitorInput.h"

#include <memory>
#include <string>
#include <vector>

class ComponentInput final : public MonitorInput {
public:
    // Adds a channel to the picture for each system and starts its thread; returns once
    // every channel has made its first attempt (with --wait, once a lone system answers).
    // Null, with the exit code and the message, when the watch cannot start: a channel
    // that could not be created, or a lone system that did not answer.
    static std::unique_ptr<ComponentInput> Start(const MonitorOptions& options, std::vector<MonitorChannelSpec> specs,
                                                 MonitorPicture& picture, HANDLE wake, int& exitCode,
                                                 std::string& error);
    ~ComponentInput() override;

    void Take(MonitorPicture& picture) override;
    void Stop(MonitorPicture& picture) override;
    void Finish() override;
    // The first automation clock any channel read ("" date when none): the as-run file's day.
    AutomationClock FirstClock() const;

    struct Worker;

private:
    ComponentInput() = default;
    std::vector<std::unique_ptr<Worker>> m_workers;
};

// "local time (UTC+02:00, EET)" for a header.
std::string LocalZoneLabel(long offsetMinutes, const std::string& zoneName);
