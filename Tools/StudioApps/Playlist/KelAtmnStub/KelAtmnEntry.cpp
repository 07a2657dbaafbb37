/*
 * Serves the part common to all playlist entries: it answers for IKelAtmnEntry and converts the
 * stored identifier and title to a BSTR at each call. Counting and any other interface request go
 * on to KelAtmnObject, while the scheduling getters are placeholders for derived classes to
 * override.
 */
#include "KelAtmnEntry.h"
#include "KelBstr.h"

KelAtmnEntry::KelAtmnEntry()
{
}

KelAtmnEntry::~KelAtmnEntry()
{
}

HRESULT STDMETHODCALLTYPE KelAtmnEntry::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IKelAtmnEntry))
    {
        // The conversion moves the pointer to the IKelAtmnEntry base; storing this itself in the
        // void pointer would hand out the KelAtmnObject part, whose method table differs.
        IKelAtmnEntry* p = this;
        *ppv = p;
        p->AddRef();
        return KEL_S_OK;
    }
    return KelAtmnObject::QueryInterface(iid, ppv);
}

// Overrides the methods of both bases, so a call through either pointer reaches the one count.
ULONG STDMETHODCALLTYPE KelAtmnEntry::AddRef() { return KelAtmnObject::AddRef(); }
ULONG STDMETHODCALLTYPE KelAtmnEntry::Release() { return KelAtmnObject::Release(); }

HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetId(BSTR* bstrId)
{
    if (!bstrId)
        return E_POINTER;
    *bstrId = KelBstrFromAnsi(m_idText);
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetTitle(BSTR* bstrTitle)
{
    if (!bstrTitle)
        return E_POINTER;
    *bstrTitle = KelBstrFromAnsi(m_title);
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetSegmentNumber(LONG*) { return KEL_E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetStatus(__TR_Status*) { return KEL_E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetType(__TR_EventType*) { return KEL_E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetOnAirTimeCode(__TR_TimeCode*) { return KEL_E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetOnAirDuration(__TR_TimeCode*) { return KEL_E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE KelAtmnEntry::GetDateToAir(__TR_Date*) { return KEL_E_NOTIMPL; }
