// MonitorSystemLog_posix.cpp : natively there is no Event Log; the journal keeps
// stderr, where the same lines go.
#include "MonitorSystemLog.h"

const SystemLogApi& SystemLogPlatformApi()
{
    static const SystemLogApi none = {nullptr, nullptr, nullptr};
    return none;
}
