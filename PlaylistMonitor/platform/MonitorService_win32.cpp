// MonitorService_win32.cpp : the service control manager's side of the monitor: the
// dispatcher on the main thread, the monitor itself on the service's thread, stop and
// shut-down turned into the monitor's own stop.
#include "MonitorService.h"
#include "MonitorHost.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

const char* const kMonitorServiceName = "KelAtmnMonitor";
const char* const kMonitorServiceDisplayName = "KelAtmn Playlist Monitor";

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state;
const MonitorServiceBody* g_body = nullptr;
int g_result = 0;

void Report(DWORD state, DWORD waitHintMs = 0, int exitCode = 0)
{
    g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_state.dwCurrentState = state;
    g_state.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // A status of the monitor's own (2: a configuration it refused) is told as the
    // service's specific code.
    g_state.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    g_state.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
    g_state.dwWaitHint = waitHintMs;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        ++g_state.dwCheckPoint;
    else
        g_state.dwCheckPoint = 0;
    SetServiceStatus(g_status, &g_state);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The main loop looks at the flag every 100 ms; closing (as-run rows, the
        // broker's retained state) is done well within the 5 s asked for.
        Report(SERVICE_STOP_PENDING, 5000);
        HostRequestStop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, char**)
{
    g_status = RegisterServiceCtrlHandlerExA(kMonitorServiceName, OnControl, nullptr);
    if (!g_status) {
        g_result = 4;
        return;
    }
    ZeroMemory(&g_state, sizeof g_state);
    Report(SERVICE_START_PENDING, 10000);
    bool running = false;
    try {
        g_result = (*g_body)([&] {
            if (!running)
                Report(SERVICE_RUNNING);
            running = true;
        });
    } catch (...) {
        g_result = 4;
    }
    Report(SERVICE_STOPPED, 0, g_result);
}

} // namespace

std::string MonitorServiceFolder()
{
    // The system's own answer: a service's environment need not have %ProgramData%.
    char buf[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)))
        return std::string(buf) + "\\KelAtmn";
    const DWORD n = GetEnvironmentVariableA("ProgramData", buf, sizeof buf);
    const std::string base = n > 0 && n < sizeof buf ? std::string(buf, n) : std::string("C:\\ProgramData");
    return base + "\\KelAtmn";
}

int RunMonitorService(const MonitorServiceBody& body)
{
    g_body = &body;
    char name[64];
    lstrcpynA(name, kMonitorServiceName, sizeof name);
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        const DWORD e = GetLastError();
        if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::fprintf(stderr, "PlaylistMonitor: --service runs under the service control manager: "
                                 "sc start %s\n", kMonitorServiceName);
        else
            std::fprintf(stderr, "PlaylistMonitor: the service control manager refused the service: %s\n",
                         HostErrorText(e).c_str());
        return 2;
    }
    return g_result;
}

int QuoteMonitorServicePath()
{
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) {
        std::fprintf(stderr, "PlaylistMonitor: cannot open the service control manager: %s\n",
                     HostErrorText(GetLastError()).c_str());
        return 4;
    }
    int rc = 4;
    SC_HANDLE service = OpenServiceA(scm, kMonitorServiceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    if (!service) {
        std::fprintf(stderr, "PlaylistMonitor: no service %s: %s\n", kMonitorServiceName,
                     HostErrorText(GetLastError()).c_str());
    } else {
        DWORD need = 0;
        QueryServiceConfigA(service, nullptr, 0, &need);
        std::vector<char> buf(need ? need : 1);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
        if (!need || !QueryServiceConfigA(service, config, need, &need)) {
            std::fprintf(stderr, "PlaylistMonitor: cannot read the service's configuration: %s\n",
                         HostErrorText(GetLastError()).c_str());
        } else {
            std::string path = config->lpBinaryPathName ? config->lpBinaryPathName : "";
            if (!path.empty() && path[0] == '"') {
                rc = 0;
            } else {
                // The installed program is this one; what follows it are the arguments.
                char self[MAX_PATH * 2];
                const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
                std::string program(self, n < sizeof self ? n : 0);
                std::string args;
                if (!program.empty() && path.size() >= program.size() &&
                    lstrcmpiA(path.substr(0, program.size()).c_str(), program.c_str()) == 0)
                    args = path.substr(program.size());
                else
                    args = " --service";
                const std::string quoted = "\"" + program + "\"" + args;
                if (ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
                    rc = 0;
                else
                    std::fprintf(stderr, "PlaylistMonitor: cannot change the service's image path: %s\n",
                                 HostErrorText(GetLastError()).c_str());
            }
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    return rc;
}
