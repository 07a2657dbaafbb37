// KelAtmnRegister_win32.cpp : DllRegisterServer and DllUnregisterServer: the classes'
// registry scripts, then the type library.
#include "KelAtmnModule.h"
#include "KelComPtr.h"
#include "KelRegistrarWin32.h"

#include <windows.h>
#include <oleauto.h>
#include <string>

namespace {

std::string ModulePath()
{
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(g_kelModuleInstance, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    path[n] = 0;
    return path;
}

// The MODULE replacement: the path in short form (the long one when the file system
// has no short names), quoted for the script's quoted texts.
KelRegReplacements Replacements(const std::string& modulePath)
{
    std::string value = modulePath;
    char shortPath[MAX_PATH + 1];
    DWORD n = GetShortPathNameA(modulePath.c_str(), shortPath, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        value.assign(shortPath, n);
    return KelRegReplacements{ { "MODULE", KelRegQuoteValue(value) } };
}

std::wstring Wide(const std::string& s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
    w.resize((size_t)n - 1);
    return w;
}

// The module's TYPELIB 1, or <module>.tlb beside it; loadedFrom names the file that
// gave it, so that the registration points at the file that holds the library.
HRESULT LoadModuleTypeLib(const std::string& modulePath, ITypeLib** lib, std::string* loadedFrom = nullptr)
{
    *lib = nullptr;
    HRESULT hr = LoadTypeLib(Wide(modulePath).c_str(), lib);
    if (SUCCEEDED(hr))
    {
        if (loadedFrom)
            *loadedFrom = modulePath;
        return hr;
    }
    std::string tlb = modulePath;
    size_t slash = tlb.find_last_of("\\/");
    size_t dot = tlb.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        tlb.erase(dot);
    tlb += ".tlb";
    hr = LoadTypeLib(Wide(tlb).c_str(), lib);
    if (SUCCEEDED(hr) && loadedFrom)
        *loadedFrom = tlb;
    return hr;
}

std::string Folder(const std::string& path)
{
    size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

HRESULT Register()
{
    std::string modulePath = ModulePath();
    if (modulePath.empty())
        return E_FAIL;
    KelRegReplacements replacements = Replacements(modulePath);
    size_t count;
    KelObjectMapEntry* map = KelObjectMap(&count);
    for (size_t i = 0; i < count; ++i)
    {
        HRESULT hr = KelRegRunResource(g_kelModuleInstance, map[i].registryResource, replacements, true);
        if (FAILED(hr))
            return hr;
    }
    KelComPtr<ITypeLib> lib;
    std::string libPath;
    HRESULT hr = LoadModuleTypeLib(modulePath, lib.Put(), &libPath);
    if (FAILED(hr))
        return hr;
    std::wstring path = Wide(libPath);
    std::wstring help = Wide(Folder(modulePath));
    return RegisterTypeLib(lib.Get(), &path[0], help.empty() ? nullptr : &help[0]);
}

void Unregister()
{
    std::string modulePath = ModulePath();
    KelRegReplacements replacements = Replacements(modulePath);
    size_t count;
    KelObjectMapEntry* map = KelObjectMap(&count);
    for (size_t i = 0; i < count; ++i)
        KelRegRunResource(g_kelModuleInstance, map[i].registryResource, replacements, false);

    // Removed by the library's own identifier, version, locale and platform; the
    // fixed ones if it cannot be loaded.
    GUID libid = LIBID_KELATMNSTUBLib;
    WORD major = 1, minor = 0;
    LCID lcid = 0x409;
    SYSKIND syskind = SYS_WIN32;
    KelComPtr<ITypeLib> lib;
    if (SUCCEEDED(LoadModuleTypeLib(modulePath, lib.Put())))
    {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr)) && attr)
        {
            libid = attr->guid;
            major = attr->wMajorVerNum;
            minor = attr->wMinorVerNum;
            lcid = attr->lcid;
            syskind = attr->syskind;
            lib->ReleaseTLibAttr(attr);
        }
    }
    UnRegisterTypeLib(libid, major, minor, lcid, syskind);
}

} // namespace

STDAPI DllRegisterServer()
{
    try
    {
        return Register();
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

STDAPI DllUnregisterServer()
{
    try
    {
        Unregister();
    }
    catch (...)
    {
    }
    return S_OK;
}
