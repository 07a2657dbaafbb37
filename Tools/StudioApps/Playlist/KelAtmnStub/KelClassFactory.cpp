// KelClassFactory.cpp : class objects of the object map.
#include "KelClassFactory.h"
#include "KelModuleLock.h"

#include <new>

KelClassFactory::KelClassFactory(KelCreateInstanceFn create) : m_ref(0), m_create(create)
{
}

HRESULT STDMETHODCALLTYPE KelClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
    {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE KelClassFactory::AddRef()
{
    LONG n = InterlockedIncrement(&m_ref);
    if (n == 2)
        KelModuleLock();   // held by someone beside the module
    return (ULONG)n;
}

ULONG STDMETHODCALLTYPE KelClassFactory::Release()
{
    LONG n = InterlockedDecrement(&m_ref);
    if (n == 1)
        KelModuleUnlock();   // back to the module's own reference
    else if (n == 0)
        delete this;
    return (ULONG)(n < 0 ? 0 : n);
}

HRESULT STDMETHODCALLTYPE KelClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    if (!m_create)
        return E_UNEXPECTED;
    return m_create(outer, riid, ppv);
}

// Locks taken through LockServer, so that an unmatched LockServer(FALSE) cannot take
// the module count below what the live objects hold (and let the module unload
// under them).  An unmatched unlock is ignored.
static volatile LONG g_serverLocks = 0;

HRESULT STDMETHODCALLTYPE KelClassFactory::LockServer(BOOL lock)
{
    if (lock)
    {
        InterlockedIncrement(&g_serverLocks);
        KelModuleLock();
        return S_OK;
    }
    for (;;)
    {
        LONG n = InterlockedCompareExchange(&g_serverLocks, 0, 0);
        if (n <= 0)
            return S_OK;
        if (InterlockedCompareExchange(&g_serverLocks, n - 1, n) == n)
            break;
    }
    KelModuleUnlock();
    return S_OK;
}

namespace {

// The object-map lock: made on first use, so that it exists before any caller
// whatever the order of start-up.
struct MapLock
{
    CRITICAL_SECTION cs;
    MapLock() { InitializeCriticalSection(&cs); }
    ~MapLock() { DeleteCriticalSection(&cs); }
};

CRITICAL_SECTION& TheMapLock()
{
    static MapLock lock;
    return lock.cs;
}

} // namespace

HRESULT KelMapGetClassObject(KelObjectMapEntry* map, size_t count, REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < count; ++i)
    {
        KelObjectMapEntry& row = map[i];
        if (!IsEqualCLSID(*row.clsid, rclsid))
            continue;
        KelClassFactory* factory;
        EnterCriticalSection(&TheMapLock());
        if (!row.classObject)
        {
            row.classObject = new (std::nothrow) KelClassFactory(row.create);
            if (row.classObject)
                row.classObject->AddRef();   // the module's own reference
        }
        factory = row.classObject;
        // Our answer's reference is taken while the lock still guards the cache
        // against a concurrent release of the module's one.
        HRESULT hr = factory ? factory->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
        LeaveCriticalSection(&TheMapLock());
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Runs at process detach, when the loader lets no other thread in, so it takes no
// lock (the lock itself may already be gone with the module's statics).
void KelMapReleaseClassObjects(KelObjectMapEntry* map, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        KelClassFactory* factory = map[i].classObject;
        map[i].classObject = nullptr;
        if (factory)
            factory->Release();
    }
}

