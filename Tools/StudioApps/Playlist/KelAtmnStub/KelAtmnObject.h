// KelAtmnObject.h : the reference-counted base of every object the module hands to
// the host (playlists, entries, enumerators), and KelEventSource, the base that
// provides IKelEventSource to the two automation classes.
#pragma once

#include "KelAtmnContract.h"
#include "KelComPtr.h"

class KelAtmnObject
{
public:
    KelAtmnObject();

    // IID_KelAtmnObject gives the object itself without a reference; anything else
    // (IUnknown included) gives null and KEL_E_NOTIMPL.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv);
    virtual ULONG STDMETHODCALLTYPE AddRef();
    // Destroys the object when the count falls to 0 or below.
    virtual ULONG STDMETHODCALLTYPE Release();
    virtual ~KelAtmnObject();

    // Current count, for diagnostics and tests.
    LONG RefCount() const;

private:
    KelAtmnObject(const KelAtmnObject&) = delete;
    KelAtmnObject& operator=(const KelAtmnObject&) = delete;

    volatile LONG m_refCount;
};

class KelEventSource : public KelAtmnObject, public IKelEventSource
{
public:
    KelEventSource();
    ~KelEventSource() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Stores the sink with a reference of its own.  The automation classes replace it
    // so that the sink goes to their worker side.
    HRESULT STDMETHODCALLTYPE AdviseSink(IKelEventSink* pSink) override;
    // Releases the stored sink, if any; the argument is not looked at.
    HRESULT STDMETHODCALLTYPE Unadvise(IKelEventSink* pSink) override;

protected:
    KelComPtr<IKelEventSink> m_sink;
};
