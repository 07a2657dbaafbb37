// A channels file of any bytes: each line taken, refused with its number, or the file refused
// whole; the channels taken are each a label and an address.
#include "MonitorChannels.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    MonitorOptions options;
    std::vector<MonitorChannelSpec> out;
    std::string error;
    const bool ok = ReadChannelsText(text, options, out, error);
    if (!ok && error.empty())
        std::abort();
    std::set<std::string> labels;
    for (const MonitorChannelSpec& c : out)
        if (c.label.empty() || c.params.server.empty() || !labels.insert(c.label).second)
            std::abort();
    return 0;
}
