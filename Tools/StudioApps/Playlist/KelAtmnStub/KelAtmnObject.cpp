/*
 * Ties each object's life to the module's: construction takes a module lock and destruction gives
 * it back, and DllCanUnloadNow refuses while locks remain. Release deletes the object at the last
 * reference, and KelEventSource adds one stored sink on top of that count.
 */
#include "KelAtmnObject.h"
#include "KelModuleLock.h"

// The count starts at 1, so the creator already owns a reference and must release it or pass it
// on.
KelAtmnObject::KelAtmnObject() : m_refCount(1)
{
    KelModuleLock();
}

KelAtmnObject::~KelAtmnObject()
{
    KelModuleUnlock();
}

HRESULT STDMETHODCALLTYPE KelAtmnObject::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_KelAtmnObject))
    {
        *ppv = this;
        return KEL_S_OK;
    }
    *ppv = nullptr;
    return KEL_E_NOTIMPL;
}

ULONG STDMETHODCALLTYPE KelAtmnObject::AddRef()
{
    return (ULONG)InterlockedIncrement(&m_refCount);
}

ULONG STDMETHODCALLTYPE KelAtmnObject::Release()
{
    // Decisions use the returned value, not m_refCount: with two holders releasing at once, one
    // gets 1 and the other 0, so only one deletes.
    LONG n = InterlockedDecrement(&m_refCount);
    if (n <= 0)
    {
        delete this;
        return 0;
    }
    return (ULONG)n;
}

LONG KelAtmnObject::RefCount() const
{
    // Swapping 0 for 0 changes nothing, which makes this an atomic read; the call needs a
    // non-const pointer, hence the cast.
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_refCount), 0, 0);
}

KelEventSource::KelEventSource()
{
}

KelEventSource::~KelEventSource()
{
}

HRESULT STDMETHODCALLTYPE KelEventSource::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IKelEventSource))
    {
        IKelEventSource* p = this;
        *ppv = p;
        p->AddRef();
        return KEL_S_OK;
    }
    return KelAtmnObject::QueryInterface(iid, ppv);
}

ULONG STDMETHODCALLTYPE KelEventSource::AddRef() { return KelAtmnObject::AddRef(); }
ULONG STDMETHODCALLTYPE KelEventSource::Release() { return KelAtmnObject::Release(); }

HRESULT STDMETHODCALLTYPE KelEventSource::AdviseSink(IKelEventSink* pSink)
{
    m_sink = KelComPtr<IKelEventSink>(pSink);   // a second registration releases the first
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelEventSource::Unadvise(IKelEventSink* /*pSink*/)
{
    m_sink.Reset();
    return KEL_S_OK;
}
