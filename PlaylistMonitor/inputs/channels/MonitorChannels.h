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
    // start: the GetTickCount the monitor's times count from.
    MonitorChannel(MonitorChannelSpec spec, HANDLE wake, DWORD start)
        : m_spec(std::move(spec)), m_wake(wake), m_start(start) {}
    ~MonitorChannel() { Close(); }
    MonitorChannel(const MonitorChannel&) = delete;
    MonitorChannel& operator=(const MonitorChannel&) = delete;

    // Creates the object and connects it, once. False with a message, the result and
    // the exit code it stands for (kExitConnect, kExitComponent) on failure; then nothing
    // of it is left open and it may be tried again.
    bool Connect(const MonitorOptions& options, std::string& note, std::string& error, int& exitCode, HRESULT& hr);
    // Registers the sink: from now on notifications come. False with a message (the
    // object is then disconnected and given up).
    bool Advise(std::string& error);
    bool IsOpen() const { return m_sink != nullptr; }
    // The notifications queued since the last call, oldest first.
    std::deque<MonitorEvent> Take();
    // The automation clock; known is false when it cannot be read (or nothing is connected).
    AutomationClock ReadClock();
    // Disconnects (the closing notices come on this thread) and gives up the object;
    // returns the notifications that came meanwhile.
    std::deque<MonitorEvent> Close();

    const MonitorChannelSpec& Spec() const { return m_spec; }
    // Why the last attempt failed, "" when it did not.
    const std::string& Problem() const { return m_problem; }
    // HostTicks of the last attempt, for retrying later.
    unsigned long LastTry() const { return m_lastTry; }

private:
    bool Fail(const std::string& message, std::string& error);

    MonitorChannelSpec m_spec;
    HANDLE m_wake;
    DWORD m_start;
    ComRef<IKelAtmn> m_atmn;
    ComRef<IKelEventSource> m_source;
    ComRef<IKelEventSink> m_sinkRef;
    MonitorSink* m_sink = nullptr;   // kept alive by m_sinkRef; set once advised
    std::string m_problem;
    unsigned long m_lastTry = 0;
};

// The message of a failed Connect.
std::string ConnectFailureText(HRESULT hr, const MonitorParams& params);
