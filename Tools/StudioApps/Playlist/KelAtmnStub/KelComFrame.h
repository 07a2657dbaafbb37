// KelComFrame.h : the object wrappers of the component frame.
//
// A creatable class T (Louth, Tarvo) implements its interfaces but leaves the three
// IUnknown methods to the frame, and provides:
//   HRESULT InternalQueryInterface(REFIID iid, void** ppv);
//       stores the interface pointer for iid (IID_IUnknown gives the identity, the
//       first interface) WITHOUT adding a reference; E_NOINTERFACE and null otherwise.
//   bool FinalRelease(const KelFrameDelete& destroy);
//       called once, on the last Release, before the object is destroyed: the place
//       to stop a worker that must not outlive the object.  true: the frame destroys
//       the object at once.  false: the object keeps destroy and calls it itself
//       later, for a last Release that came inside a notification of its own worker,
//       which cannot wait for itself and must finish the teardown once the
//       notification has returned.
//
// KelComObject<T> is the standalone object; KelComAggObject<T> is the inner unknown of
// an aggregated one, which owns the count while every other interface delegates its
// IUnknown methods to the outer object.  Both hold a module lock while alive.
// KelCreateInstance<T> is the class object's creation function for T: standalone
// without an outer object, aggregated with one.
//
// No exception leaves Create: a constructor that throws gives E_OUTOFMEMORY (for
// std::bad_alloc) or E_FAIL, and nothing is made.
#pragma once

#include <exception>
#include <new>
#include "KelAtmnContract.h"
#include "KelModuleLock.h"

// Destroys the frame object that wraps a T (standalone or aggregated), through
// its most derived type, with its module lock.
struct KelFrameDelete
{
    void (*destroy)(void* frameObject);
    void* frameObject;
    void operator()() const { destroy(frameObject); }
};

template <class T>
class KelComObject : public T
{
public:
    KelComObject() : m_ref(0) { KelModuleLock(); }
    ~KelComObject() override { KelModuleUnlock(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        HRESULT hr = T::InternalQueryInterface(iid, ppv);
        if (hr == S_OK && *ppv)
            AddRef();
        return hr;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&m_ref); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = InterlockedDecrement(&m_ref);
        if (n == 0)
        {
            m_ref = 1;   // keeps calls made during FinalRelease from re-entering
            const KelFrameDelete destroy = {&Destroy, this};
            if (T::FinalRelease(destroy))
                delete this;
        }
        return (ULONG)n;
    }

    // Creation in the classic pattern: new, query for riid, release the creation
    // reference; a failed query destroys the object.
    static HRESULT Create(REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        KelComObject<T>* p = nullptr;
        try
        {
            p = new (std::nothrow) KelComObject<T>();
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
        catch (...)
        {
            return E_FAIL;
        }
        if (!p)
            return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }

private:
    static void Destroy(void* self) { delete static_cast<KelComObject<T>*>(self); }

    volatile LONG m_ref;
};

// T inside an aggregate: its IUnknown methods go to the outer object.
template <class T>
class KelComContainedObject : public T
{
public:
    explicit KelComContainedObject(IUnknown* outer) : m_outer(outer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override { return m_outer->QueryInterface(iid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

private:
    IUnknown* m_outer;   // not counted: the outer object owns us
};

template <class T>
class KelComAggObject : public IUnknown
{
public:
    explicit KelComAggObject(IUnknown* outer) : m_ref(0), m_contained(outer) { KelModuleLock(); }
    virtual ~KelComAggObject() { KelModuleUnlock(); }

    // The inner, non-delegating unknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(iid, IID_IUnknown))
        {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        HRESULT hr = m_contained.InternalQueryInterface(iid, ppv);
        if (hr == S_OK && *ppv)
            static_cast<IUnknown*>(*ppv)->AddRef();   // counts on the outer object
        return hr;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&m_ref); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG n = InterlockedDecrement(&m_ref);
        if (n == 0)
        {
            m_ref = 1;
            const KelFrameDelete destroy = {&Destroy, this};
            if (m_contained.FinalRelease(destroy))
                delete this;
        }
        return (ULONG)n;
    }

    // Aggregated creation: only IUnknown may be asked for, and the outer object
    // receives our inner unknown.  Any other riid would hand out an interface whose
    // count is the outer's, leaving nobody to own the inner one.
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!outer)
            return E_INVALIDARG;
        if (!IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        KelComAggObject<T>* p = nullptr;
        try
        {
            p = new (std::nothrow) KelComAggObject<T>(outer);
        }
        catch (const std::bad_alloc&)
        {
            return E_OUTOFMEMORY;
        }
        catch (...)
        {
            return E_FAIL;
        }
        if (!p)
            return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }

    T* Object() { return &m_contained; }

private:
    static void Destroy(void* self) { delete static_cast<KelComAggObject<T>*>(self); }

    volatile LONG m_ref;
    KelComContainedObject<T> m_contained;
};

template <class T>
HRESULT KelCreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (outer)
        return KelComAggObject<T>::Create(outer, riid, ppv);
    return KelComObject<T>::Create(riid, ppv);
}
