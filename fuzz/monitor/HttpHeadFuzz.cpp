// A request head as the web rundown's server reads it off a connection: parsed as the
// server parses it, then answered as the server routes it (Host against the names
// served, the method, the path). Every input gets one of the server's answers.
#include "MonitorHttp.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> names = {"studio.example", "monitor-1"};
    const std::string head(reinterpret_cast<const char*>(data), size);
    const HttpHeadAnswer a = AnswerHttpHead(head, names, "10.1.2.3");
    switch (a.status) {
    case 200:
        if (a.route.empty() || a.route.front() != '/')
            std::abort();
        break;
    case 0:     // not all of a head yet: the server reads on
    case 400:
    case 404:
    case 405:
    case 421:
    case 501:
        break;
    default:
        std::abort();
    }
    return 0;
}
