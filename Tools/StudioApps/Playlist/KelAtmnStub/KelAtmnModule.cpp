// KelAtmnModule.cpp : module state, the object map and the entry points that serve
// class objects.  Registration lives in KelAtmnRegister_win32.cpp.
#include "KelAtmnModule.h"
#include "KelComFrame.h"
#include "KelModuleLock.h"
#include "Resources/resource.h"

#include "Louth.h"
#include "Tarvo.h"

HINSTANCE g_kelModuleInstance = nullptr;

namespace {

KelObjectMapEntry g_objectMap[] = {
    { &CLSID_Louth, IDR_LOUTH, &KelCreateInstance<Louth>, nullptr },
    { &CLSID_Tarvo, IDR_TARVO, &KelCreateInstance<Tarvo>, nullptr },
};

} // namespace

KelObjectMapEntry* KelObjectMap(size_t* count)
{
    if (count)
        *count = sizeof(g_objectMap) / sizeof(g_objectMap[0]);
    return g_objectMap;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    size_t count;
    KelObjectMapEntry* map = KelObjectMap(&count);
    return KelMapGetClassObject(map, count, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow()
{
    return KelModuleLockCount() == 0 ? S_OK : S_FALSE;
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // Nothing heavy here: no thread joins, no library loads, no COM calls.
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_kelModuleInstance = instance;
        DisableThreadLibraryCalls(instance);
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        size_t count;
        KelObjectMapEntry* map = KelObjectMap(&count);
        KelMapReleaseClassObjects(map, count);
    }
    return TRUE;
}
#endif
