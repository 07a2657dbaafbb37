#include "TarvoClock.h"

namespace
{
class SystemClock : public TarvoClock
{
public:
    void UtcNow(SYSTEMTIME* now) const override { ::GetSystemTime(now); }
    void LocalNow(SYSTEMTIME* now) const override { ::GetLocalTime(now); }
};
}

const TarvoClock& TarvoSystemClock()
{
    // A function-local static has no destructor order trouble with the objects
    // that may still hold a pointer to it at process exit: it is trivially
    // destructible in effect (no state).
    static const SystemClock clock;
    return clock;
}
