// MonitorChannels.h : the automation systems one monitor watches, each a channel with
// a label of its own.
#pragma once

#include "MonitorOptions.h"

#include <string>
#include <vector>

struct MonitorChannelSpec {
    std::string label;     // as the table, the page and the as-run log name the channel
    MonitorParams params;
};

// The most channels one monitor takes.
const size_t kMaxChannels = 64;

// A channels file: one Louth system a line, its label and then its host:port as the
// last word ("Channel One  127.0.0.1:3811"; a line of the address alone is labelled
// with it); blank lines and lines starting with # are skipped. False with a message
// naming the line when a line is bad or a label comes twice.
bool ReadChannelsText(const std::string& text, const MonitorOptions& options, std::vector<MonitorChannelSpec>& out,
                      std::string& error);
// Every channel the options name: the channels file's, then each --louth; or the one
// system of --tarvo or --params.
bool ResolveMonitorChannels(const MonitorOptions& options, std::vector<MonitorChannelSpec>& out, std::string& error);

#include "MonitorSink.h"

#include <deque>

// One automation system: its component object, its sink and what the monitor keeps of
// it. Created, connected, read and closed on the main thread; its notifications come
// on the component's worker and wake the main thread through the shared wake event.
class MonitorChannel {
public:
    MonitorChannel(MonitorChannelSpec spec, HANDLE wake) : m_spec(std::move(spec)), m_wake(wake) {}
    ~MonitorChannel() { Close(); }
    MonitorChannel(const MonitorChannel&) = delete;
    MonitorChannel& operator=(const MonitorChannel&) = delete;

    // Creates the object, connects it and registers the sink. False with a message and
    // the exit code it stands for (kExitConnect, kExitComponent) on failure; then
    // nothing of it is left open and it may be tried again.
    bool Open(const MonitorOptions& options, std::string& note, std::string& error, int& exitCode);
    bool IsOpen() const { return m_atmn.get() != nullptr; }
    // The notifications queued since the last call, oldest first.
    std::deque<MonitorEvent> Take();
    // The automation clock; false when it cannot be read (or the channel is not open).
    bool ReadClock(__TR_Date& date, __TR_TimeCode& time);
    // Disconnects (the closing notices come on this thread) and gives up the object;
    // returns the notifications that came meanwhile.
    std::deque<MonitorEvent> Close();

    const MonitorChannelSpec& Spec() const { return m_spec; }
    // Why the last Open failed, "" when it did not.
    const std::string& Problem() const { return m_problem; }
    // HostTicks of the last failed Open, for retrying later.
    unsigned long LastTry() const { return m_lastTry; }

private:
    MonitorChannelSpec m_spec;
    HANDLE m_wake;
    ComRef<IKelAtmn> m_atmn;
    ComRef<IKelEventSource> m_source;
    ComRef<IKelEventSink> m_sinkRef;
    MonitorSink* m_sink = nullptr;   // kept alive by m_sinkRef
    std::string m_problem;
    unsigned long m_lastTry = 0;
};

// The message of a failed Connect.
std::string ConnectFailureText(HRESULT hr, const MonitorParams& params);
