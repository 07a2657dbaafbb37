// The fleet view's picture fed whatever a broker client publishes: the input is a run of
// messages, each "topic\npayload" ended by a NUL; every few messages the picture is
// refreshed, handed to the monitor's picture and read as the page and the terminal would.
// Each payload is also handed on as a notice would be: what goes on is one line of one
// JSON object that names where it came from, or nothing.
#include "MonitorFleet.h"
#include "MonitorPicture.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    long long wall = 1766661903000LL;
    FleetPicture picture;
    FleetToPicture sync;
    MonitorPicture shown(1, 120, true);
    auto show = [&] {
        sync.Sync(picture, shown);
        shown.UpdateLinks(wall);
        (void)shown.TakeNotices();
        for (size_t ch = 0; ch < shown.Size(); ++ch)
            (void)shown.View(ch);
        for (const FleetChannel* c : picture.Ordered())
            (void)FleetProblem(*c, 0);
    };
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    int n = 0;
    while (at < in.size()) {
        size_t end = in.find('\0', at);
        if (end == std::string::npos)
            end = in.size();
        const std::string message = in.substr(at, end - at);
        at = end + 1;
        const size_t nl = message.find('\n');
        const std::string topic = "kelatmn/v1/" + message.substr(0, nl);
        const std::string payload = nl == std::string::npos ? std::string() : message.substr(nl + 1);
        picture.Apply(topic, payload, wall += 250);
        std::string text, event;
        if (FleetRelayText(payload, "m", "c", "2026-12-25T11:25:03.123Z", text, event)) {
            const MonitorJsonObject o = MonitorJsonObject::parse(text, nullptr, false);
            if (!o.is_object() || o.value("monitor", MonitorJsonObject()) != "m" ||
                o.value("channel", MonitorJsonObject()) != "c" || text.find('\n') != std::string::npos)
                std::abort();
        } else if (!text.empty() || !event.empty()) {
            std::abort();
        }
        if (++n % 4 == 0)
            show();
    }
    show();
    (void)picture.Refusals();
    shown.Clear();
    return 0;
}
