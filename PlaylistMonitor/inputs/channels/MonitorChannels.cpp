// MonitorChannels.cpp : reading the channels file and naming every channel.
#include "MonitorChannels.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

MonitorChannelSpec LouthChannel(const std::string& label, const std::string& server, const MonitorOptions& o)
{
    MonitorChannelSpec c;
    c.label = label;
    c.params.cls = MonitorClass::Louth;
    c.params.server = server;
    c.params.xml = LouthParamsXml(server, o.client, o.lists);
    return c;
}

bool AddChannel(std::vector<MonitorChannelSpec>& out, std::set<std::string>& labels, MonitorChannelSpec c,
                std::string& error)
{
    if (!labels.insert(c.label).second) {
        error = "the channel label '" + c.label + "' is given twice";
        return false;
    }
    if (out.size() >= kMaxChannels) {
        error = "more than " + std::to_string(kMaxChannels) + " channels";
        return false;
    }
    out.push_back(std::move(c));
    return true;
}

} // namespace

bool ReadChannelsText(const std::string& text, const MonitorOptions& o, std::vector<MonitorChannelSpec>& out,
                      std::string& error)
{
    std::set<std::string> labels;
    for (const MonitorChannelSpec& c : out)
        labels.insert(c.label);
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const size_t cut = line.find_last_of(" \t");
        std::string server = cut == std::string::npos ? line : line.substr(cut + 1);
        std::string label = cut == std::string::npos ? line : Trim(line.substr(0, cut));
        std::string why;
        if (server.find(':') == std::string::npos || server.front() == ':' || server.back() == ':')
            why = "the last word must be the system's host:port, not '" + server + "'";
        else if (label.size() > 64)
            why = "a label holds at most 64 bytes";
        if (why.empty())
            AddChannel(out, labels, LouthChannel(label, server, o), why);
        if (!why.empty()) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool ResolveMonitorChannels(const MonitorOptions& o, std::vector<MonitorChannelSpec>& out, std::string& error)
{
    out.clear();
    if (o.channelsFile.empty() && o.servers.size() <= 1) {
        MonitorChannelSpec c;
        if (!ResolveMonitorParams(o, c.params, error))
            return false;
        c.label = c.params.cls == MonitorClass::Tarvo ? "Tarvo" : c.params.server;
        out.push_back(std::move(c));
        return true;
    }
    if (!o.channelsFile.empty()) {
        std::ifstream in(o.channelsFile, std::ios::binary);
        if (!in) {
            error = "cannot read the channels file " + o.channelsFile;
            return false;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            error = "cannot read the channels file " + o.channelsFile;
            return false;
        }
        std::string why;
        if (!ReadChannelsText(text, o, out, why)) {
            error = "the channels file " + o.channelsFile + ", " + why;
            return false;
        }
    }
    std::set<std::string> labels;
    for (const MonitorChannelSpec& c : out)
        labels.insert(c.label);
    for (const std::string& server : o.servers)
        if (!AddChannel(out, labels, LouthChannel(server, server, o), error))
            return false;
    if (out.empty()) {
        error = "the channels file " + o.channelsFile + " names no system";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- one channel

#include "MonitorHost.h"

std::string ConnectFailureText(HRESULT hr, const MonitorParams& p)
{
    const std::string server = p.server.empty() ? "(no server given)" : p.server;
    if (hr == KEL_E_LOUTH_CONNECT)
        return "cannot reach the Louth automation system at " + server + " (KEL_E_LOUTH_CONNECT, " + HexCode(hr) +
               "); is LouthSim or the automation server running there?";
    if (hr == KEL_E_LOUTH_STATUS)
        return "connected to the Louth automation system at " + server +
               " but the first status read failed (KEL_E_LOUTH_STATUS, " + HexCode(hr) + ")";
    return "Connect failed with " + HexCode(hr);
}

bool MonitorChannel::Fail(const std::string& message, std::string& error)
{
    error = message;
    m_problem = message;
    if (m_atmn && m_sink)
        m_atmn->Disconnect();
    m_source.reset();
    m_sinkRef.reset();
    m_sink = nullptr;
    m_atmn.reset();
    return false;
}

bool MonitorChannel::Connect(const MonitorOptions& options, std::string& note, std::string& error, int& exitCode,
                             HRESULT& hr)
{
    m_lastTry = HostTicks();
    exitCode = kExitComponent;
    hr = HostCreate(m_spec.params.cls, options, m_atmn.put(), note, error);
    if (FAILED(hr) || !m_atmn)
        return Fail(error.empty() ? "cannot create the component: " + HexCode(hr) : error, error);
    BSTR xml = BstrFromText(m_spec.params.xml);
    if (!xml) {
        hr = E_OUTOFMEMORY;
        return Fail("out of memory", error);
    }
    hr = m_atmn->Connect(xml);
    SysFreeString(xml);
    if (hr < 0) {
        if (hr == KEL_E_LOUTH_STATUS)
            m_atmn->Disconnect();   // the vendor link stays open after a failed first read
        exitCode = kExitConnect;
        return Fail(ConnectFailureText(hr, m_spec.params), error);
    }
    m_problem.clear();
    return true;
}

bool MonitorChannel::Advise(std::string& error)
{
    if (!m_atmn)
        return Fail("not connected", error);
    MonitorSink* sink = MonitorSink::Create(m_wake, m_start);
    if (!sink) {
        m_atmn->Disconnect();
        return Fail("out of memory", error);
    }
    m_sinkRef = ComRef<IKelEventSink>::adopt(sink);
    sink->SetClockSource(m_atmn.get());
    HRESULT hr = m_atmn->QueryInterface(IID_IKelEventSource, reinterpret_cast<void**>(m_source.put()));
    if (FAILED(hr) || !m_source) {
        m_atmn->Disconnect();
        return Fail("the object offers no IKelEventSource: " + HexCode(hr), error);
    }
    hr = m_source->AdviseSink(sink);
    if (hr < 0) {
        m_atmn->Disconnect();
        return Fail("AdviseSink failed: " + HexCode(hr), error);
    }
    m_sink = sink;
    return true;
}

std::deque<MonitorEvent> MonitorChannel::Take()
{
    return m_sink ? m_sink->Take() : std::deque<MonitorEvent>();
}

AutomationClock MonitorChannel::ReadClock()
{
    AutomationClock c;
    c.known = m_atmn && m_atmn->GetSystemTime(&c.date, &c.time) >= 0;
    return c;
}

std::deque<MonitorEvent> MonitorChannel::Close()
{
    std::deque<MonitorEvent> last;
    if (!m_atmn)
        return last;
    m_atmn->Disconnect();
    last = Take();
    if (m_source && m_sink)
        m_source->Unadvise(m_sink);
    m_source.reset();
    m_sinkRef.reset();
    m_sink = nullptr;
    m_atmn.reset();
    return last;
}
