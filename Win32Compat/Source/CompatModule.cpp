// CompatModule.cpp : modules of the subset: LoadLibraryA's "X.dll" to "libX.so"
// mapping over dlopen, GetProcAddress, FreeLibrary and GetModuleFileNameA.
#include <windows.h>

#include <climits>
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
    // readlink writes no terminator, so the string is built from the returned length. A result of
    // zero or less gives an empty string, which callers must treat as an unknown path.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

bool endsWithDll(const std::string& name)
{
    // The length test comes first because the pointer arithmetic would run before the start of a
    // shorter name. A bare ".dll" has size 4 and does not match.
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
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
    // After this conversion '/' is the one separator left, so the rfind below splits both Windows
    // and POSIX spellings.
    const std::string path = kelcompat_path(name);
    void* module = nullptr;
    if (endsWithDll(path))
    {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        // "plugins\Foo.dll" is split into "plugins/" and "Foo.dll" and becomes
        // "plugins/libFoo.so". The case of the base name is kept, which matters on a
        // case-sensitive file system.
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
            // The name passed here has no slash, so dlopen goes through its own library search
            // path.
            if (module == nullptr)
                module = dlopen(soName.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    else
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves symbols during the load, so a library with an unresolved function also
    // ends here, not at its first call.
    if (module == nullptr)
    {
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
        SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(static_cast<void*>(module), procName);
    if (symbol == nullptr)
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof proc == sizeof symbol, "function and data pointers have one size");
    // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    memcpy(&proc, &symbol, sizeof proc);
    return proc;
}

BOOL WINAPI FreeLibrary(HMODULE module)
{
    // dlclose drops one reference. A library loaded twice stays loaded until it has been freed
    // twice.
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
    if (module == nullptr)
        path = executablePath();
    else
    {
        struct link_map* map = nullptr;
        // The main program's link map carries an empty name, so its path is taken from
        // executablePath instead.
        if (dlinfo(static_cast<void*>(module), RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name)
            path = map->l_name[0] != '\0' ? std::string(map->l_name) : executablePath();
    }
    if (path.empty())
    {
        SetLastError(module == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // This must come before the truncation below, where size - 1 would wrap round for a zero size.
    if (fileName == nullptr || size == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Too small a buffer: truncated and terminated, the result is size (as from Vista on).
    if (path.size() >= size)
    {
        // With size 4 and the path "/a/bc", the buffer receives "/a/" and a terminator, and 4 is
        // returned. A path exactly as long as size is cut as well, since the terminator needs a
        // place.
        memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(fileName, path.c_str(), path.size() + 1);
    // The last error is reset so that a caller can tell a full copy from a truncated one.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

}  // extern "C"
