// MonitorHost_win32.cpp : the Windows host: the object comes from the registered
// module (CoCreateInstance by ProgID), registered on demand, or straight from the
// DLL's class object; Ctrl-C through SetConsoleCtrlHandler.
#include "MonitorHost.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <cstring>
#include <process.h>

namespace {

volatile LONG g_stop = 0;
HMODULE g_module = nullptr;   // the DLL when loaded directly (--no-registry)
bool g_comInitialised = false;

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* RegisterFn)();

BOOL WINAPI OnConsoleCtrl(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&g_stop, 1);
        return TRUE;
    }
    return FALSE;
}

std::string DefaultDllPath()
{
    char path[MAX_PATH * 2] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return "KelAtmnStub.dll";
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : s.substr(0, slash + 1)) + "KelAtmnStub.dll";
}

std::string DllPath(const MonitorOptions& o)
{
    return o.dllPath.empty() ? DefaultDllPath() : HostComponentPath(o.dllPath);
}

std::string LoadError(const std::string& path, DWORD e)
{
    std::string why = HostErrorText(e);
    if (e == ERROR_MOD_NOT_FOUND && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        why += " (the file is there: a module it imports is missing; APILIB32.dll must stand beside it)";
    return "cannot load " + path + ": " + why;
}

// A module that cannot be loaded at all: registering and loading directly would fail alike.
bool g_unloadable = false;

HRESULT RegisterModule(const std::string& path, std::string& error)
{
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) {
        const DWORD e = GetLastError();
        error = LoadError(path, e);
        g_unloadable = true;
        return HRESULT_FROM_WIN32(e);
    }
    RegisterFn reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
    HRESULT hr = reg ? reg() : E_NOINTERFACE;
    FreeLibrary(m);
    if (FAILED(hr))
        error = "DllRegisterServer of " + path + " failed: " + HexCode(hr) + " (without administrator rights try --no-registry)";
    return hr;
}

HRESULT CreateDirect(const CLSID& clsid, const std::string& path, IKelAtmn** out, std::string& error)
{
    if (!g_module)
        g_module = LoadLibraryA(path.c_str());
    if (!g_module) {
        const DWORD e = GetLastError();
        error = LoadError(path, e);
        return HRESULT_FROM_WIN32(e);
    }
    GetClassObjectFn get =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(g_module, "DllGetClassObject")));
    if (!get) {
        error = path + " exports no DllGetClassObject";
        return E_NOINTERFACE;
    }
    ComRef<IClassFactory> factory;
    HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr) || !factory) {
        error = "DllGetClassObject of " + path + " failed: " + HexCode(hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = factory->CreateInstance(nullptr, IID_IKelAtmn, reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out)
        error = "CreateInstance failed: " + HexCode(hr);
    return FAILED(hr) ? hr : (*out ? S_OK : E_FAIL);
}

} // namespace

bool HostInit(std::string& error)
{
    // The classes are registered in the apartment model: a single-threaded apartment
    // gets the object itself, not a proxy (the custom interfaces have no marshaller).
    // The component still calls the sink on its worker thread; the sink is free-threaded.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        error = "CoInitializeEx failed: " + HexCode(hr);
        return false;
    }
    g_comInitialised = true;
    return true;
}

bool HostThreadInit(std::string& error)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        error = "CoInitializeEx failed: " + HexCode(hr);
        return false;
    }
    return true;
}

void HostThreadUninit()
{
    CoUninitialize();
}

void HostUninit()
{
    if (g_module) {
        typedef HRESULT(STDAPICALLTYPE * CanUnloadFn)();
        CanUnloadFn can = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(g_module, "DllCanUnloadNow")));
        // A module that still holds objects (a worker that did not end) stays loaded.
        if (!can || can() == S_OK)
            FreeLibrary(g_module);
        g_module = nullptr;
    }
    if (g_comInitialised)
        CoUninitialize();
    g_comInitialised = false;
}

namespace {
// Held for the look-up, registration and creation of one object; a monitor that cannot
// have it within the wait goes on alone, as before there were turns.
class RegistrationTurn {
public:
    RegistrationTurn() : m_mutex(CreateMutexW(nullptr, FALSE, L"Local\\KelAtmnStub.Registration"))
    {
        if (m_mutex) {
            const DWORD w = WaitForSingleObject(m_mutex, 30000);
            m_held = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        }
    }
    ~RegistrationTurn()
    {
        if (m_held)
            ReleaseMutex(m_mutex);
        if (m_mutex)
            CloseHandle(m_mutex);
    }
    RegistrationTurn(const RegistrationTurn&) = delete;
    RegistrationTurn& operator=(const RegistrationTurn&) = delete;

private:
    HANDLE m_mutex;
    bool m_held = false;
};
} // namespace

HRESULT HostCreate(MonitorClass cls, const MonitorOptions& o, IKelAtmn** out, std::string& note, std::string& error)
{
    *out = nullptr;
    const bool tarvo = cls == MonitorClass::Tarvo;
    const CLSID& wanted = tarvo ? CLSID_Tarvo : CLSID_Louth;
    const wchar_t* progId = tarvo ? L"KelAtmnStub.Tarvo" : L"KelAtmnStub.Louth";
    const char* progIdA = tarvo ? "KelAtmnStub.Tarvo" : "KelAtmnStub.Louth";
    const std::string dll = DllPath(o);

    if (o.noRegistry)
        return CreateDirect(wanted, dll, out, error);

    // Monitors started together (a service beside an engineer's terminal) would each find
    // the class missing and register it; the registration removes the class's keys before
    // it writes them again, so one monitor's create could fall between another's remove
    // and write and find no class. Looking up, registering and creating take turns.
    RegistrationTurn turn;
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (o.registerDll || FAILED(hr)) {
        if (!o.registerDll)
            note += std::string(progIdA) + " is not registered; registering " + dll + "\n";
        std::string why;
        hr = RegisterModule(dll, why);
        if (FAILED(hr) && g_unloadable) {
            error = why;   // said once: a direct load would fail the same way
            return hr;
        }
        if (FAILED(hr)) {
            note += why + "\nloading the module directly instead\n";
            return CreateDirect(wanted, dll, out, error);
        }
        hr = CLSIDFromProgID(progId, &clsid);
        if (FAILED(hr)) {
            error = std::string("registration wrote no ") + progIdA + " (CLSIDFromProgID " + HexCode(hr) + ")";
            return hr;
        }
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKelAtmn, reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out) {
        error = std::string("CoCreateInstance of ") + progIdA + " failed: " + HexCode(hr) +
                " (is the registered module still there? try --register)";
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

void HostInstallStopHandler()
{
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

bool HostStopRequested()
{
    return InterlockedCompareExchange(&g_stop, 0, 0) != 0;
}

void HostRequestStop()
{
    InterlockedExchange(&g_stop, 1);
}

namespace {
// Winsock started for the length of one call.
struct WinsockScope {
    bool started;
    WinsockScope()
    {
        WSADATA wsa;
        started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }
    ~WinsockScope()
    {
        if (started)
            WSACleanup();
    }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;
};

// host (and service, when given) as an IPv4 stream address, for freeaddrinfo; null
// with why when it cannot be looked up.
struct addrinfo* LookUpIPv4(const std::string& host, const char* service, std::string& why)
{
    struct addrinfo hints;
    ZeroMemory(&hints, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), service, &hints, &res);
    if (rc != 0) {
        why = HostErrorText(static_cast<unsigned long>(rc));
        return nullptr;
    }
    return res;
}
} // namespace

bool HostResolves(const std::string& host, std::string& why)
{
    const WinsockScope winsock;
    if (!winsock.started) {
        why = "Winsock did not start";
        return false;
    }
    struct addrinfo* res = LookUpIPv4(host, nullptr, why);
    if (!res)
        return false;
    freeaddrinfo(res);
    return true;
}

bool HostProbe(const std::string& host, int port, int timeoutMs, std::string& why)
{
    const WinsockScope winsock;
    if (!winsock.started) {
        why = "Winsock did not start";
        return false;
    }
    struct addrinfo* res = LookUpIPv4(host, std::to_string(port).c_str(), why);
    if (!res)
        return false;
    bool ok = false;
    SOCKET s = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    u_long nonBlocking = 1;
    if (s == INVALID_SOCKET || ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        why = HostErrorText(static_cast<unsigned long>(WSAGetLastError()));
    } else if (connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0) {
        ok = true;
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        why = HostErrorText(static_cast<unsigned long>(WSAGetLastError()));
    } else {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int n = select(0, nullptr, &writable, &failed, &tv);
        int err = 0;
        int len = sizeof err;
        if (n == 0)
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
        else if (n < 0)
            why = HostErrorText(static_cast<unsigned long>(WSAGetLastError()));
        else if (FD_ISSET(s, &failed) || (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err))
            why = HostErrorText(static_cast<unsigned long>(err ? err : WSAECONNREFUSED));
        else
            ok = true;
    }
    if (s != INVALID_SOCKET)
        closesocket(s);
    freeaddrinfo(res);
    return ok;
}

long HostLocalOffset(std::string& zoneName)
{
    // The system's zone, not the C runtime's: under Wine the runtime reads TZ in its own
    // form ("EST5EDT") and gets a Linux zone name wrong, the system takes it from Linux.
    TIME_ZONE_INFORMATION tz;
    const DWORD which = GetTimeZoneInformation(&tz);
    if (which == TIME_ZONE_ID_INVALID)
        return 0;
    long bias = tz.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
    const WCHAR* name = which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightName : tz.StandardName;
    char buf[128] = {0};
    WideCharToMultiByte(CP_UTF8, 0, name, -1, buf, sizeof buf - 1, nullptr, nullptr);
    zoneName = buf;
    return -bias;
}

std::string HostErrorText(unsigned long code)
{
    char num[32];
    std::snprintf(num, sizeof num, "error %lu", code);
    const std::string socketText = WinsockErrorText(static_cast<long>(code));
    if (!socketText.empty())
        return socketText + " (" + num + ")";
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out;
    if (n && text)
        out.assign(text, n);
    if (text)
        LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? std::string(num) : out + " (" + num + ")";
}

namespace {

// Where stdout's bytes go, looked at once for each handle behind the runtime's stream:
// a console is written through the runtime, anything else (a pipe, a file, NUL) with
// WriteFile of the bytes the runtime's text mode would write.  Wine's runtime writes to
// a character device that is not a console (NUL, /dev/null) one byte at a time, each
// byte a trip through the wineserver.
struct StdoutTarget {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool direct = false;   // WriteFile rather than the runtime
    bool text = true;      // "\n" goes out as "\r\n"
};
StdoutTarget g_stdout;

const StdoutTarget& CurrentStdout()
{
    const int fd = _fileno(stdout);
    const intptr_t os = fd >= 0 ? _get_osfhandle(fd) : -1;
    const HANDLE h = (os == -1 || os == -2) ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(os);
    if (h == g_stdout.handle)
        return g_stdout;
    g_stdout = StdoutTarget();
    g_stdout.handle = h;
    if (h == INVALID_HANDLE_VALUE)
        return g_stdout;   // no handle (a service): the runtime does what it does
    DWORD mode = 0;
    g_stdout.direct = !(GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode));
    // The stream's mode, asked by setting it and putting it back; a wide one is left
    // to the runtime.
    const int was = _setmode(fd, _O_TEXT);
    if (was != -1 && was != _O_TEXT)
        _setmode(fd, was);
    if (was != _O_TEXT && was != _O_BINARY)
        g_stdout.direct = false;
    g_stdout.text = was == _O_TEXT;
    return g_stdout;
}

bool WriteWhole(HANDLE h, const char* p, size_t n)
{
    while (n > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0)
            return false;
        p += written;
        n -= written;
    }
    return true;
}

} // namespace

void HostWrite(const std::string& text)
{
    const StdoutTarget& to = CurrentStdout();
    if (!to.direct) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // Whatever the runtime still holds goes first, so the order stays.
    std::fflush(stdout);
    if (!to.text) {
        WriteWhole(to.handle, text.data(), text.size());
        return;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    WriteWhole(to.handle, out.data(), out.size());
}

bool HostFolderExists(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return !path.empty() && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool HostFileExists(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return !path.empty() && a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string HostComponentPath(const std::string& path)
{
    // Under Wine a Unix path ("/home/...") names a file on the current drive, not the
    // Unix one; Wine's kernel32 converts it when asked.
    if (path.empty() || path[0] != '/')
        return path;
    typedef LPWSTR(CDECL * ToDosFn)(LPCSTR);
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    ToDosFn toDos = k32 ? reinterpret_cast<ToDosFn>(reinterpret_cast<void*>(GetProcAddress(k32, "wine_get_dos_file_name"))) : nullptr;
    if (!toDos)
        return path;
    LPWSTR w = toDos(path.c_str());
    if (!w)
        return path;
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s;
    if (n > 1) {
        s.resize(static_cast<size_t>(n - 1));
        WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    }
    HeapFree(GetProcessHeap(), 0, w);
    return s.empty() ? path : s;
}

unsigned long HostTicks()
{
    return GetTickCount();
}

namespace {

// The module's trace, read as debug viewers read OutputDebugString: the buffer-ready
// and data-ready events and the 4096-byte DBWIN_BUFFER mapping (a process id, then
// the text). Only this process's lines are kept.
struct DebugReader {
    HANDLE bufferReady = nullptr, dataReady = nullptr, mapping = nullptr, thread = nullptr;
    const char* view = nullptr;
    std::FILE* file = nullptr;
    bool ownFile = false;
    volatile LONG stop = 0;
};
DebugReader g_debug;

unsigned __stdcall ReadDebugOutput(void*)
{
    const DWORD self = GetCurrentProcessId();
    while (!InterlockedCompareExchange(&g_debug.stop, 0, 0)) {
        SetEvent(g_debug.bufferReady);
        if (WaitForSingleObject(g_debug.dataReady, 100) != WAIT_OBJECT_0)
            continue;
        DWORD pid;
        std::memcpy(&pid, g_debug.view, sizeof pid);
        if (pid != self)
            continue;
        const char* text = g_debug.view + sizeof pid;
        const std::string line = TraceLine(text, strnlen(text, 4096 - sizeof pid)) + "\n";
        std::fwrite(line.data(), 1, line.size(), g_debug.file);
        std::fflush(g_debug.file);
    }
    return 0;
}

void CloseDebugReader()
{
    if (g_debug.thread) {
        InterlockedExchange(&g_debug.stop, 1);
        WaitForSingleObject(g_debug.thread, INFINITE);
        CloseHandle(g_debug.thread);
    }
    if (g_debug.view)
        UnmapViewOfFile(g_debug.view);
    for (HANDLE h : {g_debug.mapping, g_debug.bufferReady, g_debug.dataReady})
        if (h)
            CloseHandle(h);
    if (g_debug.file && g_debug.ownFile)
        std::fclose(g_debug.file);
    g_debug = DebugReader();
}

} // namespace

bool HostSetTrace(const std::string& path, std::string& error)
{
    if (path.empty())
        return true;
    g_debug.file = path == "-" ? stderr : std::fopen(path.c_str(), "a");
    g_debug.ownFile = path != "-";
    if (!g_debug.file) {
        error = "cannot write the trace file " + path;
        return false;
    }
    g_debug.bufferReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
    g_debug.dataReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    g_debug.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
    if (g_debug.mapping)
        g_debug.view = static_cast<const char*>(MapViewOfFile(g_debug.mapping, FILE_MAP_READ, 0, 0, 4096));
    if (taken || !g_debug.bufferReady || !g_debug.dataReady || !g_debug.view) {
        CloseDebugReader();
        error = taken ? "--trace: another debug viewer holds the system's debug-output buffer"
                      : "--trace: cannot open the system's debug-output buffer: " + HostErrorText(GetLastError());
        return false;
    }
    g_debug.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReadDebugOutput, nullptr, 0, nullptr));
    if (!g_debug.thread) {
        CloseDebugReader();
        error = "--trace: cannot start the reader thread";
        return false;
    }
    return true;
}

void HostEndTrace()
{
    // OutputDebugString waits a while for a reader: the last lines are in by now.
    CloseDebugReader();
}

void HostReleaseFreeMemory()
{
    HeapCompact(GetProcessHeap(), 0);
}
