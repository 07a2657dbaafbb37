// MonitorParams.cpp : the parameter file and the XML given to Connect.
#include "MonitorParams.h"

#include "KelXml.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>

std::string XmlAttribute(const std::string& value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string LouthParamsXml(const std::string& server, const std::string& client, const std::vector<int>& lists)
{
    std::string xml = "<Connection><Params><Param name=\"server\" value=\"" + XmlAttribute(server) +
                      "\"/><Param name=\"client\" value=\"" + XmlAttribute(client) + "\"/></Params><Playlists>";
    std::vector<int> wanted = lists;
    if (wanted.empty())
        for (int n = 1; n <= 16; ++n)
            wanted.push_back(n);
    for (int n : wanted)
        xml += "<Playlist name=\"Play List" + std::to_string(n) + "\" active=\"true\"/>";
    xml += "</Playlists></Connection>";
    return xml;
}

std::string TarvoParamsXml(const std::string& importPath)
{
    return "<Connection><Params><Param name=\"importPath\" value=\"" + XmlAttribute(importPath) +
           "\"/></Params></Connection>";
}

bool ReadParamsText(const std::string& text, MonitorClass forced, MonitorParams& out, std::string& error)
{
    CXMLDoc doc;
    CMemXMLSrc src{String(text)};
    if (!doc.Parse(src) || doc.GetRootElement().IsNull()) {
        error = "is not well-formed XML";
        return false;
    }
    CElementNode root = doc.GetRootElement();
    CElementNode params = root("Params");
    bool hasServer = false, hasImport = false;
    // The component reads "server" and "client" from any child of Params, "importPath"
    // from the Param children; the monitor reads the same names to classify the file.
    for (unsigned i = 0; i < params.GetChildrenCount(); ++i) {
        CElementNode p = params(i);
        String name = p["name"].GetValue();
        if (name == "server") {
            out.server = p["value"].GetValue().str();
            hasServer = true;
        } else if (name == "importPath" && !hasImport) {
            out.importPath = p["value"].GetValue().str();
            hasImport = true;
        }
    }
    out.cls = forced;
    if (out.cls == MonitorClass::None) {
        if (hasImport && !hasServer)
            out.cls = MonitorClass::Tarvo;
        else if (hasServer && !hasImport)
            out.cls = MonitorClass::Louth;
        else if (!root("Playlists").IsNull())
            out.cls = MonitorClass::Louth;
        else {
            error = hasImport ? "names both a server and an importPath; say which with --class louth|tarvo"
                              : "names neither a \"server\" nor an \"importPath\" parameter (<Params><Param name=... value=.../>)";
            return false;
        }
    }
    if (out.cls == MonitorClass::Tarvo && !hasImport) {
        error = "has no \"importPath\" parameter for Tarvo";
        return false;
    }
    if (out.cls == MonitorClass::Louth && !hasServer) {
        error = "has no \"server\" parameter for Louth (<Params><Param name=\"server\" value=\"host:port\"/>)";
        return false;
    }
    // The lists asked for, named as the component names the system's lists.
    CElementNode playlists = root("Playlists");
    for (unsigned i = 0; !playlists.IsNull() && i < playlists.GetChildrenCount(); ++i) {
        const std::string name = playlists(i)["name"].GetValue().str();
        const std::string prefix = "Play List";
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 2 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        const int n = std::atoi(name.c_str() + prefix.size());
        if (n >= 1 && n <= 16)
            out.lists.push_back(n);
    }
    out.xml = text;
    return true;
}

bool SplitServer(const std::string& server, std::string& host, int& port, std::string& error)
{
    // host[:port], as the vendor library reads it; the port defaults to 3811.
    const size_t colon = server.rfind(':');
    host = server.substr(0, colon);
    port = 3811;
    if (host.empty()) {
        error = "'" + server + "' names no host (host:port)";
        return false;
    }
    if (colon == std::string::npos)
        return true;
    const std::string digits = server.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || !end || *end || errno ||
        n < 1 || n > 65535) {
        error = "the port in '" + server + "' is not a number from 1 to 65535";
        return false;
    }
    port = static_cast<int>(n);
    return true;
}

bool ResolveMonitorParams(const MonitorOptions& o, MonitorParams& out, std::string& error)
{
    if (o.paramsFile.empty()) {
        out.cls = o.cls;
        if (o.cls == MonitorClass::Louth) {
            out.server = o.server;
            out.xml = LouthParamsXml(o.server, o.client, o.lists);
        } else {
            out.importPath = o.importPath;
            out.xml = TarvoParamsXml(o.importPath);
        }
        return true;
    }
    struct stat st;
    if (stat(o.paramsFile.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
        error = "the parameter file " + o.paramsFile + " is a folder, not a file";
        return false;
    }
    std::ifstream in(o.paramsFile, std::ios::binary);
    if (!in) {
        error = "cannot read the parameter file " + o.paramsFile;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read the parameter file " + o.paramsFile;
        return false;
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    std::string why;
    if (!ReadParamsText(text, o.cls, out, why)) {
        error = "the parameter file " + o.paramsFile + " " + why;
        return false;
    }
    return true;
}
