// fuzz_louthsim_scenario: the scenario parser over arbitrary text; a scenario that
// parses is then served (status and every list's event buffer, whose records must
// fit the 4584 bytes and the count), and every line is run as a command as well.
#include "SimModel.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace louthsim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    ScenarioResult r = parseScenario(text, size);
    if (!r.ok) {
        if (r.line < 1 || r.error.rfind("line ", 0) != 0)
            std::abort();
        return 0;
    }
    Simulator sim(r.scenario, 0, static_cast<int>(ClockMode::Fixed));
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && text[end] != '\n')
            ++end;
        std::string answer = sim.execute(std::string(text + pos, end - pos));
        if (!answer.empty() && answer.rfind("ok", 0) != 0 && answer.rfind("error: ", 0) != 0)
            std::abort();
        pos = end + 1;
    }
    for (bool events : {false, true})
        if (sim.replyDelayMs(events) < 0 || sim.replyDelayMs(events) > 5000)
            std::abort();   // a data connection would hold its answers that long
    std::vector<std::uint8_t> payload;
    ReplyShape shape;
    sim.statusReply(payload, shape);
    for (int list = 1; list <= kListCount; ++list) {
        std::uint8_t request[8] = {5, 1, static_cast<std::uint8_t>(list), 0, 0, 0, 44, 0};
        sim.eventsReply(request, sizeof request, payload, shape);
        if (shape != ReplyShape::Normal || payload.empty())
            continue;
        if (payload.size() > kMessageSize)
            std::abort();
        int count = payload[6] | (payload[7] << 8);
        if (count > 44)
            std::abort();
    }
    return 0;
}
