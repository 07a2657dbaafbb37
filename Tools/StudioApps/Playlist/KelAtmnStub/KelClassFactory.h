// KelClassFactory.h : the class object of one creatable class.
//
// It answers IUnknown and IClassFactory.  The module keeps one reference to each
// cached class object; while anyone else holds one too (count 2 and above) the class
// object holds a module lock, so DllCanUnloadNow keeps the module loaded.
#pragma once

#include <cstddef>
#include "KelAtmnContract.h"

// Makes one instance: standalone when outer is null, aggregated inside outer
// otherwise (then riid is IID_IUnknown and the inner unknown is returned).
typedef HRESULT (*KelCreateInstanceFn)(IUnknown* outer, REFIID riid, void** ppv);

class KelClassFactory : public IClassFactory
{
public:
    explicit KelClassFactory(KelCreateInstanceFn create);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    virtual ~KelClassFactory() {}

    volatile LONG m_ref;
    KelCreateInstanceFn m_create;
};

// One row of an object map.  The map functions take the map as an argument so that
// tests can serve classes of their own through the same code.
struct KelObjectMapEntry
{
    const CLSID* clsid;
    UINT registryResource;        // REGISTRY resource holding the class's script
    KelCreateInstanceFn create;
    KelClassFactory* classObject; // cached on the first request, the module's reference
};

// E_POINTER for a null ppv; otherwise *ppv cleared, the row's class object made on the
// first request (under the object-map lock) and asked for riid;
// CLASS_E_CLASSNOTAVAILABLE when no row matches.
HRESULT KelMapGetClassObject(KelObjectMapEntry* map, size_t count, REFCLSID rclsid, REFIID riid, void** ppv);
// Drops the module's reference to every cached class object; for process detach
// (and tests), when no other thread asks for class objects.
void KelMapReleaseClassObjects(KelObjectMapEntry* map, size_t count);

