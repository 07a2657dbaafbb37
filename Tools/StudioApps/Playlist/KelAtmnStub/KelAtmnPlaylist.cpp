/*
 * Serves a playlist's id, name and alias to a COM client, while reference counts and queries for
 * other interfaces go to KelAtmnObject. The fields are protected, so derived classes fill them;
 * each text leaves as a new BSTR that the caller frees.
 */
#include "KelAtmnPlaylist.h"
#include "KelBstr.h"

KelAtmnPlaylist::KelAtmnPlaylist() : m_id(0)
{
}

KelAtmnPlaylist::~KelAtmnPlaylist()
{
}

HRESULT STDMETHODCALLTYPE KelAtmnPlaylist::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IKelAtmnPlaylist))
    {
        IKelAtmnPlaylist* p = this;
        *ppv = p;
        p->AddRef();
        return KEL_S_OK;
    }
    return KelAtmnObject::QueryInterface(iid, ppv);
}

ULONG STDMETHODCALLTYPE KelAtmnPlaylist::AddRef() { return KelAtmnObject::AddRef(); }
ULONG STDMETHODCALLTYPE KelAtmnPlaylist::Release() { return KelAtmnObject::Release(); }

HRESULT STDMETHODCALLTYPE KelAtmnPlaylist::GetId()
{
    // A negative id would look like a failure to FAILED, so callers read this as a number.
    return (HRESULT)m_id;
}

HRESULT STDMETHODCALLTYPE KelAtmnPlaylist::GetName(BSTR* name)
{
    if (!name)
        return E_POINTER;
    *name = KelBstrFromAnsi(m_name);
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelAtmnPlaylist::GetAlias(BSTR* alias)
{
    if (!alias)
        return E_POINTER;
    *alias = KelBstrFromAnsi(m_alias);
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelAtmnPlaylist::GetEntries(IKelEnumAtmnEntry** ppEnum)
{
    if (ppEnum)
        *ppEnum = nullptr;
    return KEL_E_NOTIMPL;
}
