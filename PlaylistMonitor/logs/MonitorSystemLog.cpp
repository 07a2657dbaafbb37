// MonitorSystemLog.cpp : which log lines become entries, and the source's calls.
#include "MonitorSystemLog.h"

// The table is held by reference, so it must outlive this object; the ones SystemLogPlatformApi
// returns are function statics and do.
MonitorSystemLog::MonitorSystemLog(const SystemLogApi& api, const std::string& source) : m_api(api)
{
    // With a null open, as in the POSIX table, the handle stays null and Report returns false
    // without calling out.
    m_handle = m_api.open ? m_api.open(source.c_str()) : nullptr;
}

MonitorSystemLog::~MonitorSystemLog()
{
    if (m_handle && m_api.close)
        m_api.close(m_handle);
}

bool MonitorSystemLog::Report(SystemLogType type, unsigned long id, const std::string& text)
{
    return m_handle && m_api.report && m_api.report(m_handle, type, id, text.c_str());
}

namespace {

std::string Text(const MonitorJsonObject& o, const char* key)
{
    // A value of another type, such as a number, counts as absent, since get<std::string>() would
    // throw on it.
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Matches the event name exactly; out is assigned only when the result is true.
bool SystemLogEntryFor(const MonitorJsonObject& line, SystemLogEntry& out)
{
    if (!line.is_object())
        return false;
    const std::string event = Text(line, "event");
    const std::string channel = Text(line, "channel");
    // Channel "A" gives "A: the automation system's link is lost"; without a channel the sentence
    // stands alone.
    const std::string who = channel.empty() ? std::string() : channel + ": ";
    const std::string text = Text(line, "text");
    if (event == "LinkLost") {
        out = {SystemLogType::Warning, kLogLinkLost, who + "the automation system's link is lost"};
    } else if (event == "LinkRestored") {
        out = {SystemLogType::Information, kLogLinkRestored, who + "the automation system's link is back"};
    } else if (event == "BrokerAway") {
        out = {SystemLogType::Warning, kLogBrokerAway, "the broker is away" + (text.empty() ? "" : ": " + text)};
    } else if (event == "BrokerBack") {
        out = {SystemLogType::Information, kLogBrokerBack, "the broker is back" + (text.empty() ? "" : ": " + text)};
    } else if (event == "AsRunWriteFailed") {
        // Here the line's text replaces the fixed wording, where the broker entries append it
        // after a colon.
        out = {SystemLogType::Error, kLogAsRunFailed, text.empty() ? "as-run rows are not written" : text};
    } else if (event == "AsRunWritten") {
        out = {SystemLogType::Information, kLogAsRunWritten, text.empty() ? "as-run rows are written again" : text};
    } else {
        return false;
    }
    return true;
}
