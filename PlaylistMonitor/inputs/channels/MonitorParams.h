// MonitorParams.h : the connection parameters of a component channel, from the options
// or a parameter file, and the XML given to Connect.
#pragma once
#include "MonitorSettings.h"

#include <string>
#include <vector>

// The connection parameters to give Connect, and what the monitor itself needs of them.
struct MonitorParams {
    MonitorClass cls = MonitorClass::None;
    std::string xml;          // the text handed to IKelAtmn::Connect
    std::string server;       // Louth: the "server" parameter
    std::string importPath;   // Tarvo: the "importPath" parameter
    std::vector<int> lists;   // Louth: the lists a parameter file names ("Play List<N>")
};

// XML text with attribute values escaped.
std::string XmlAttribute(const std::string& value);
std::string LouthParamsXml(const std::string& server, const std::string& client, const std::vector<int>& lists);
std::string TarvoParamsXml(const std::string& importPath);

// Reads what the options name: the parameter file (read and parsed here, so that bad
// input is refused before the component sees it) or the plain options. False with a
// message in error when the file cannot be read or parsed or names no class.
bool ResolveMonitorParams(const MonitorOptions& options, MonitorParams& out, std::string& error);
// Splits "host[:port]" (port 3811 when not given); false with a reason when the port is
// not 1..65535 or there is no host.
bool SplitServer(const std::string& server, std::string& host, int& port, std::string& error);
// Classifies parameter text: the class it is for, its server and import folder.
bool ReadParamsText(const std::string& text, MonitorClass forced, MonitorParams& out, std::string& error);
