// CompatModule.cpp : modules of the subset: LoadLibraryA's "X.dll" to "libX.so"
// mapping over dlopen, GetProcAddress, FreeLibrary and GetModuleFileNameA, and the
// system modules this layer stands in for.
#include <windows.h>
#include <mmsystem.h>

#include <climits>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

namespace {

// Modules
std::string executablePath()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. A failed or
    // empty read becomes an empty string, which the callers take as "path unknown".
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool endsWithDll(const std::string& name)
{
    // The size test keeps the offset from going below zero, and it also turns down a bare ".dll",
    // which has no name in front.
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
}

// The system modules that are this layer, with the functions callers look up by name.
struct BuiltinProc
{
    const char* name;
    FARPROC proc;
};
struct BuiltinModule
{
    // Compared without regard to case, and with its extension: "KERNEL32.DLL" matches, "kernel32"
    // does not.
    const char* name;
    const BuiltinProc* procs;
    size_t count;
};

template <typename F>
FARPROC asProc(F* f)
{
    // By way of void (*)(): the caller casts back to the function's own type.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

const BuiltinProc kKernel32Procs[] = {
    {"CreateWaitableTimerExW", asProc(&CreateWaitableTimerExW)},
    {"SetWaitableTimer", asProc(&SetWaitableTimer)},
    {"WaitForMultipleObjects", asProc(&WaitForMultipleObjects)},
};
const BuiltinProc kWinmmProcs[] = {
    {"timeBeginPeriod", asProc(&timeBeginPeriod)},
    {"timeEndPeriod", asProc(&timeEndPeriod)},
};
// The address of an entry doubles as its HMODULE, so the table must stay in static storage and its
// entries must not be copied out to make handles.
const BuiltinModule kBuiltins[] = {
    {"kernel32.dll", kKernel32Procs, sizeof kKernel32Procs / sizeof kKernel32Procs[0]},
    {"winmm.dll", kWinmmProcs, sizeof kWinmmProcs / sizeof kWinmmProcs[0]},
};

// The built-in module named by a path's last part, if any.
const BuiltinModule* builtinNamed(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const BuiltinModule& m : kBuiltins)
        if (strcasecmp(base.c_str(), m.name) == 0)
            return &m;
    return nullptr;
}

const BuiltinModule* asBuiltin(HMODULE module)
{
    // Only addresses are compared and the handle is never dereferenced, so null and dlopen handles
    // may be passed in as well.
    for (const BuiltinModule& m : kBuiltins)
        if (reinterpret_cast<const void*>(module) == &m)
            return &m;
    return nullptr;
}

HMODULE handleOf(const BuiltinModule* m)
{
    return reinterpret_cast<HMODULE>(const_cast<BuiltinModule*>(m));
}

}  // namespace

extern "C" {

// ---- Modules ----
HMODULE WINAPI LoadLibraryA(LPCSTR name)
{
    if (name == nullptr || name[0] == '\0')
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = kelcompat_path(name);
    // Asked before dlopen, so a file of the same name on disk never takes the place of a built-in
    // module.
    if (const BuiltinModule* builtin = builtinNamed(path))
        return handleOf(builtin);
    void* module = nullptr;
    if (endsWithDll(path))
    {
        // For example "plugins/Foo.dll" splits into "plugins/" and "Foo.dll", and becomes
        // "plugins/libFoo.so". With a folder given, that one file is the only one tried.
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string soName = "lib" + base.substr(0, base.size() - 4) + ".so";
        if (!folder.empty())
            module = dlopen((folder + soName).c_str(), RTLD_NOW | RTLD_LOCAL);
        else
        {
            // Like Windows, the program's own folder comes first.
            const std::string exe = executablePath();
            const size_t exeSlash = exe.rfind('/');
            if (exeSlash != std::string::npos)
                module = dlopen((exe.substr(0, exeSlash + 1) + soName).c_str(), RTLD_NOW | RTLD_LOCAL);
            // The bare name leaves the search to the dynamic linker and its usual library paths.
            if (module == nullptr)
                module = dlopen(soName.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    else
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        // Whatever made dlopen fail, a missing file or an unresolved symbol under RTLD_NOW, the
        // caller sees this one code.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(module);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    // An ordinal (a value below 0x10000) has no meaning for a shared object.
    if (module == nullptr || reinterpret_cast<uintptr_t>(procName) < 0x10000)
    {
        // A null module is reported ahead of a bad name. A null procName also lands here, as it is
        // below 0x10000.
        SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (const BuiltinModule* builtin = asBuiltin(module))
    {
        // Unlike module names, function names must match in case. Built-in handles have to be
        // answered here, since they mean nothing to dlsym.
        for (size_t i = 0; i < builtin->count; ++i)
            if (strcmp(builtin->procs[i].name, procName) == 0)
                return builtin->procs[i].proc;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(static_cast<void*>(module), procName);
    // A symbol whose address is null counts as not found.
    if (symbol == nullptr)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof proc == sizeof symbol, "function and data pointers have one size");
    // The bytes are copied because C++ does not guarantee a cast from a data pointer to a function
    // pointer.
    memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    // Built-in modules are never unloaded and hold no count, so freeing one does nothing. The test
    // must come before dlclose, which knows only handles from dlopen.
    if (asBuiltin(module) != nullptr)
        return TRUE;
    if (module == nullptr || dlclose(static_cast<void*>(module)) != 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    std::string path;
    if (module == nullptr || asBuiltin(module) != nullptr)
        path = executablePath();   // the built-in modules live in the program
    else
    {
        struct link_map* map = nullptr;
        // The link map belongs to the dynamic linker and is not freed here. The main program's
        // entry has an empty name, so its path is read from /proc instead.
        if (dlinfo(static_cast<void*>(module), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name)
            path = map->l_name[0] != '\0' ? std::string(map->l_name) : executablePath();
    }
    if (path.empty())
    {
        SetLastError(module == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (fileName == nullptr || size == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Too small a buffer: truncated and terminated, the result is size (as from Vista on).
    if (path.size() >= size)
    {
        // A path of 10 characters with size 10 gives 9 characters and the terminator, and returns
        // 10; size 11 holds it whole and also returns 10, which is then below size.
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, path.c_str(), path.size() + 1);
    // Cleared on success too, so that the last error alone tells a full path from a truncated one.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name)
{
    if (name == nullptr)
        return static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW));   // the program: always open
    // By name only the built-in modules are found; a library opened with LoadLibraryA gets
    // ERROR_MOD_NOT_FOUND here.
    if (const BuiltinModule* builtin = builtinNamed(kelcompat_path(name)))
        return handleOf(builtin);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT size)
{
    static const char kSystem[] = "C:\\Windows\\system32";
    // 19 characters without the terminator: a size of 19 returns 20 and writes nothing, a size of
    // 20 copies the text and returns 19.
    const UINT length = sizeof kSystem - 1;
    if (buffer == nullptr || size <= length)
        return length + 1;   // the size needed, its terminator counted
    memcpy(buffer, kSystem, sizeof kSystem);
    return length;
}

}  // extern "C"
