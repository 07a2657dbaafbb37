// MonitorLoop.h : the monitor's one loop: it takes what the inputs produced into the
// picture and hands each change to every output, until Ctrl-C or the end of --duration.
#pragma once
#include "MonitorInput.h"
#include "MonitorOutput.h"

#include <memory>
#include <vector>

struct MonitorLoopParts {
    MonitorPicture* picture = nullptr;
    HANDLE wake = nullptr;         // set by the inputs when they have something
    std::vector<std::unique_ptr<MonitorInput>> inputs;
    std::vector<std::unique_ptr<MonitorOutput>> outputs;
    double duration = 0;           // seconds; 0 until Ctrl-C
};

// Runs the watch and closes it: the exit code the outputs ask for (0 when none does).
int RunMonitorLoop(MonitorLoopParts& parts);
