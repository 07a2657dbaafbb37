// MonitorHost_posix.cpp : the native host: the module is linked in, its class object
// is asked for directly; SIGINT sets the stop flag.
#include "MonitorHost.h"

#include "KelErr.h"

#include <atomic>
#include <csignal>
#ifdef __linux__
#include <malloc.h>
#endif
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs the monitor's host side on a POSIX system: it starts COM, creates the component object
// through the linked module's class object, turns signals into a stop flag, tests hosts and paths,
// and routes the module's trace to a file or stderr. The stop flag and the trace file are state
// shared by the whole process. A successful HostInit comes before HostCreate, and HostUninit comes
// last, once the interfaces are released, because it also closes the trace.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

namespace {
// Set to 1 by the signal handler or HostRequestStop and not cleared again, so a stop request
// cannot be withdrawn. The type is one a handler may write.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int)
{
    g_stop = 1;
}

} // namespace

bool HostInit(std::string& error)
{
    // S_FALSE, COM already initialised on this thread, passes as success too, and like S_OK it
    // needs its own CoUninitialize.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        error = "CoInitializeEx failed: " + HexCode(hr);
        return false;
    }
    return true;
}

bool HostThreadInit(std::string& error)
{
    return HostInit(error);
}

void HostThreadUninit()
{
    CoUninitialize();
}

void CloseTrace();

void HostUninit()
{
    // The trace capture is still in place here, so whatever the module reports during this call
    // reaches the trace before it closes.
    CoUninitialize();
    CloseTrace();
}

HRESULT HostCreate(MonitorClass cls, const MonitorOptions&, IKelAtmn** out, std::string&, std::string& error)
{
    *out = nullptr;
    const CLSID& clsid = cls == MonitorClass::Tarvo ? CLSID_Tarvo : CLSID_Louth;
    ComRef<IClassFactory> factory;
    // The factory reference is owned by the ComRef, so each return below releases it.
    HRESULT hr = DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr) || !factory) {
        error = std::string("the module has no class object for ") + (cls == MonitorClass::Tarvo ? "Tarvo" : "Louth") +
                " (DllGetClassObject " + HexCode(hr) + ")";
        // A success code with a null pointer becomes E_FAIL, so the caller does not take it for a
        // created object.
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = factory->CreateInstance(nullptr, IID_IKelAtmn, reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out) {
        error = "cannot create the object (CreateInstance " + HexCode(hr) + ")";
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

void HostInstallStopHandler()
{
    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, so a blocking call the signal interrupts can end with
    // EINTR and let its thread look at the flag.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool HostStopRequested()
{
    return g_stop != 0;
}

void HostRequestStop()
{
    g_stop = 1;
}

bool HostResolves(const std::string& host, std::string& why)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // IPv4 only: a name that has nothing but IPv6 addresses counts as unresolved.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    freeaddrinfo(res);
    return true;
}

bool HostProbe(const std::string& host, int port, int timeoutMs, std::string& why)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    // Non-blocking, so connect returns at once with EINPROGRESS and poll sets the time limit. Only
    // the first address found is tried, and the name lookup above is not covered by timeoutMs.
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (fd < 0) {
        why = std::strerror(errno);
    } else if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        ok = true;
    } else if (errno != EINPROGRESS) {
        why = std::strerror(errno);
    } else {
        struct pollfd p = {fd, POLLOUT, 0};
        const int n = poll(&p, 1, timeoutMs);
        // A writable socket only means the attempt has ended; SO_ERROR tells how. 0 is a
        // connection, ECONNREFUSED a refusal.
        int err = 0;
        socklen_t len = sizeof err;
        if (n == 0)
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
        else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            why = std::strerror(errno);
        else if (err != 0)
            why = std::strerror(err);
        else
            ok = true;
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(res);
    return ok;
}

long HostLocalOffset(std::string& zoneName)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return 0;
    char name[64] = {0};
    std::strftime(name, sizeof name, "%Z", &local);
    zoneName = name;
    // tm_gmtoff is seconds east of UTC with daylight saving included: 7200 gives 120, -12600 gives
    // -210.
    return static_cast<long>(local.tm_gmtoff / 60);
}

std::string HostErrorText(unsigned long code)
{
    return std::strerror(static_cast<int>(code));
}

void HostWrite(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool HostFolderExists(const std::string& path)
{
    std::string p = path;
    for (char& c : p)
        if (c == '\\')
            c = '/';   // as the module's file search reads it
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HostFileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string HostComponentPath(const std::string& path)
{
    return path;
}

unsigned long HostTicks()
{
    return GetTickCount();
}

namespace {
std::FILE* g_trace = nullptr;
bool g_traceOwned = false;

void WriteTrace(std::FILE* f, const KelErrRecord& r)
{
    const std::string text = TraceLine(r.text, std::strlen(r.text));
    // Going through uint32_t keeps a negative code at eight digits where long has 64 bits:
    // -2147467259 prints as 0x80004005.
    if (r.kind == KelErrEventEntry)
        std::fprintf(f, "event 0x%08lX %s(%d): %s\n", static_cast<unsigned long>(static_cast<uint32_t>(r.code)), r.file,
                     r.line, text.c_str());
    else
        std::fprintf(f, "%s(%d): %s\n", r.file, r.line, text.c_str());
    // Flushed per record, so the lines up to a crash are in the file.
    std::fflush(f);
}

// Every record goes to the trace file.
void CaptureTrace(void*, const KelErrRecord& r)
{
    if (g_trace)
        WriteTrace(g_trace, r);
}
} // namespace

bool HostSetTrace(const std::string& path, std::string& error)
{
    KelErrSetSinks(false);
    if (path == "-") {
        g_trace = stderr;
        // stderr is borrowed, so CloseTrace must not fclose it.
        g_traceOwned = false;
    } else if (!path.empty()) {
        g_trace = std::fopen(path.c_str(), "a");
        if (!g_trace) {
            error = "cannot write the trace file " + path;
            return false;
        }
        g_traceOwned = true;
    }
    // Without a reader the module formats no trace line at all.
    if (g_trace)
        KelErrSetCapture(CaptureTrace, nullptr);
    return true;
}

void HostEndTrace()
{
    CloseTrace();
}

void CloseTrace()
{
    // Capture goes first, so no new record is sent to a file being closed.
    KelErrSetCapture(nullptr, nullptr);
    if (g_trace && g_traceOwned)
        std::fclose(g_trace);
    // Makes a second call harmless: HostEndTrace and HostUninit both come here.
    g_trace = nullptr;
}

void HostReleaseFreeMemory()
{
#if defined(__linux__) && defined(__GLIBC__)
    malloc_trim(0);
#endif
}
