// MonitorService_posix.cpp : natively there is no service control manager: systemd
// runs the monitor with --config (kelatmn-monitor@.service), as any other program.
#include "MonitorService.h"

#include <cstdio>
#include <cstdlib>

const char* const kMonitorServiceName = "KelAtmnMonitor";
const char* const kMonitorServiceDisplayName = "KelAtmn Playlist Monitor";

std::string MonitorServiceFolder()
{
    return "/var/lib/kelatmn";
}

int RunMonitorService(const MonitorServiceBody&)
{
    std::fputs("PlaylistMonitor: --service is the Windows service; natively systemd runs the monitor with "
               "--config (kelatmn-monitor@.service)\n",
               stderr);
    return 2;
}

int QuoteMonitorServicePath()
{
    return 2;
}
