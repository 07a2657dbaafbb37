// MonitorInput.h : what a source of channels is to the loop: the component channels (an
// object, a sink and a link watch each) or the fleet (channels read from a broker). An
// input does its waiting (connecting, probing, reading files, the network) on threads of
// its own, sets the loop's wake event when it has something, and hands it over in Take.
#pragma once
#include "MonitorPicture.h"

#include <vector>

class MonitorInput {
public:
    virtual ~MonitorInput() = default;
    // Applies to the picture what came since the last call (the loop's thread; never waits).
    virtual void Take(MonitorPicture& picture) = 0;
    // How long the loop may wait for its wake event before Take is due again (an input
    // that gathers what came into batches has it pass by then).
    virtual unsigned long WaitMs() const { return 100; }
    // Its line for the header and the page, if it has one now.
    virtual void Status(std::vector<PictureStatus>& out) const { (void)out; }
    // The watch ends: closes its channels and applies their last notices.
    virtual void Stop(MonitorPicture& picture) = 0;
    // After the picture gave up its references: ends its threads.
    virtual void Finish() {}
};
