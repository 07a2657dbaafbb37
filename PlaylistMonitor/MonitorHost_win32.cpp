// MonitorHost_win32.cpp : the Windows host: the object comes from the registered
// module (CoCreateInstance by ProgID), registered on demand, or straight from the
// DLL's class object; Ctrl-C through SetConsoleCtrlHandler.
#include "MonitorHost.h"

#include <cstdio>
#include <io.h>

namespace {

// Supplies the monitor with its component object, stop signal, output and clock on Windows.
// HostInit must come before HostCreate, and HostUninit last, after the objects are released.
// HostCreate goes through the registry, registering the module when needed, and falls back to
// CreateDirect, which loads the DLL and asks its class object. This flag is set by the console
// handler and polled through HostStopRequested.
volatile LONG g_stop = 0;
HMODULE g_module = nullptr;   // the DLL when loaded directly (--no-registry)
bool g_comInitialised = false;

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* RegisterFn)();

// The system calls this on a thread of its own, so it only sets the flag with an interlocked write
// and leaves the shutdown to whoever polls it.
BOOL WINAPI OnConsoleCtrl(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&g_stop, 1);
        return TRUE;
    }
    return FALSE;
}

std::string Hex(HRESULT hr)
{
    char buf[16];
    // The cast to unsigned int keeps the 32 bits of the code: E_FAIL prints as 0x80004005.
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<unsigned int>(hr)));
    return buf;
}

std::string DefaultDllPath()
{
    char path[MAX_PATH * 2] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA returns the full buffer size when the path was cut short, so that case
    // counts as a failure and the bare name is left to the loader's search.
    if (n == 0 || n >= sizeof path)
        return "KelAtmnStub.dll";
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    // The separator is kept: C:\tools\monitor.exe gives C:\tools\KelAtmnStub.dll.
    return (slash == std::string::npos ? std::string() : s.substr(0, slash + 1)) + "KelAtmnStub.dll";
}

std::string DllPath(const MonitorOptions& o)
{
    return o.dllPath.empty() ? DefaultDllPath() : HostComponentPath(o.dllPath);
}

std::string LoadError(const std::string& path)
{
    DWORD e = GetLastError();
    char buf[32];
    std::snprintf(buf, sizeof buf, " (error %lu)", static_cast<unsigned long>(e));
    return "cannot load " + path + buf + "; APILIB32.dll must stand beside it";
}

HRESULT RegisterModule(const std::string& path, std::string& error)
{
    HMODULE m = LoadLibraryA(path.c_str());
    if (!m) {
        error = LoadError(path);
        return HRESULT_FROM_WIN32(GetLastError());
    }
    RegisterFn reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
    // A module without the export counts as a failed registration, which lets HostCreate go on to
    // direct loading.
    HRESULT hr = reg ? reg() : E_NOINTERFACE;
    FreeLibrary(m);
    if (FAILED(hr))
        error = "DllRegisterServer of " + path + " failed: " + Hex(hr) + " (without administrator rights try --no-registry)";
    return hr;
}

HRESULT CreateDirect(const CLSID& clsid, const std::string& path, IKelAtmn** out, std::string& error)
{
    // The module is loaded once and stays loaded between calls, because the code of the objects it
    // made lives in it.
    if (!g_module)
        g_module = LoadLibraryA(path.c_str());
    if (!g_module) {
        error = LoadError(path);
        return HRESULT_FROM_WIN32(GetLastError());
    }
    GetClassObjectFn get =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(g_module, "DllGetClassObject")));
    if (!get) {
        error = path + " exports no DllGetClassObject";
        return E_NOINTERFACE;
    }
    ComRef<IClassFactory> factory;
    // The factory reference is held by ComRef and given up on return; only the object itself
    // passes to the caller.
    HRESULT hr = get(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put()));
    if (FAILED(hr) || !factory) {
        error = "DllGetClassObject of " + path + " failed: " + Hex(hr);
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = factory->CreateInstance(nullptr, IID_IKelAtmn, reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out)
        error = "CreateInstance failed: " + Hex(hr);
    // Success without an object is turned into E_FAIL, so S_OK means that *out is set.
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
        error = "CoInitializeEx failed: " + Hex(hr);
        return false;
    }
    g_comInitialised = true;
    return true;
}

void HostUninit()
{
    // This comes before CoUninitialize, and a module without DllCanUnloadNow is freed without
    // asking.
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
    // With the flag cleared and g_module null, a second call does nothing.
    g_comInitialised = false;
}

HRESULT HostCreate(MonitorClass cls, const MonitorOptions& o, IKelAtmn** out, std::string& note, std::string& error)
{
    *out = nullptr;
    const bool tarvo = cls == MonitorClass::Tarvo;
    // This identifier serves the direct paths only; the registry path uses the one that
    // CLSIDFromProgID finds.
    const CLSID& wanted = tarvo ? CLSID_Tarvo : CLSID_Louth;
    const wchar_t* progId = tarvo ? L"KelAtmnStub.Tarvo" : L"KelAtmnStub.Louth";
    const char* progIdA = tarvo ? "KelAtmnStub.Tarvo" : "KelAtmnStub.Louth";
    const std::string dll = DllPath(o);

    if (o.noRegistry)
        return CreateDirect(wanted, dll, out, error);

    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    // An explicit request registers again even when the ProgID is already known; otherwise only a
    // failed lookup leads here.
    if (o.registerDll || FAILED(hr)) {
        if (!o.registerDll)
            note += std::string(progIdA) + " is not registered; registering " + dll + "\n";
        // A failed registration, for instance without administrator rights, is not final: its
        // reason goes into note, and error is set only if the direct way fails too.
        std::string why;
        hr = RegisterModule(dll, why);
        if (FAILED(hr)) {
            note += why + "\nloading the module directly instead\n";
            return CreateDirect(wanted, dll, out, error);
        }
        // The lookup is repeated because the first one may have failed and left no usable clsid.
        hr = CLSIDFromProgID(progId, &clsid);
        if (FAILED(hr)) {
            error = std::string("registration wrote no ") + progIdA + " (CLSIDFromProgID " + Hex(hr) + ")";
            return hr;
        }
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKelAtmn, reinterpret_cast<void**>(out));
    if (FAILED(hr) || !*out) {
        error = std::string("CoCreateInstance of ") + progIdA + " failed: " + Hex(hr) +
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
    // Exchanging 0 for 0 never changes the flag; it is an atomic read.
    return InterlockedCompareExchange(&g_stop, 0, 0) != 0;
}

bool HostTerminalOutput()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode))
        return false;   // a pipe or a file: plain appended blocks
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING: without it the escapes would show as text.
    return SetConsoleMode(out, mode | 0x0004) != 0;
}

void HostWrite(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool HostFolderExists(const std::string& path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be
    // excluded before that bit counts.
    return !path.empty() && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string HostComponentPath(const std::string& path)
{
    // Under Wine a Unix path ("/home/...") names a file on the current drive, not the
    // Unix one; Wine's kernel32 converts it when asked.
    if (path.empty() || path[0] != '/')
        return path;
    typedef LPWSTR(CDECL * ToDosFn)(LPCSTR);
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    // The function is looked up at run time because only Wine's kernel32 has it; on Windows itself
    // the path is returned unchanged.
    ToDosFn toDos = k32 ? reinterpret_cast<ToDosFn>(reinterpret_cast<void*>(GetProcAddress(k32, "wine_get_dos_file_name"))) : nullptr;
    if (!toDos)
        return path;
    LPWSTR w = toDos(path.c_str());
    if (!w)
        return path;
    // With a length of -1 the count includes the terminator, so n is 1 for an empty result and the
    // string needs n - 1 characters.
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s;
    if (n > 1) {
        s.resize(static_cast<size_t>(n - 1));
        WideCharToMultiByte(CP_ACP, 0, w, -1, &s[0], n, nullptr, nullptr);
    }
    // Wine allocates the converted name on the process heap, and the caller has to free it there.
    HeapFree(GetProcessHeap(), 0, w);
    return s.empty() ? path : s;
}

unsigned long HostTicks()
{
    // The count of milliseconds wraps to 0 after about 49.7 days; compare two readings by unsigned
    // subtraction, which stays right across one wrap.
    return GetTickCount();
}

bool HostSetTrace(const std::string& path, std::string& error)
{
    // An empty path means no trace was asked for, which succeeds.
    if (!path.empty()) {
        error = "--trace is for the native build; the Windows module traces through OutputDebugString "
                "(WINEDEBUG=+debugstr shows it under Wine)";
        return false;
    }
    return true;
}
