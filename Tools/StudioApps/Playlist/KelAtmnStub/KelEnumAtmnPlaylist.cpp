/*
 * Hands a list of playlists to a client one at a time. AddPlaylist fills the list, Next walks it
 * with the list's own cursor and Reset sends that cursor back to the start. The list owns one
 * reference to each playlist until the destructor gives it back.
 */
#include "KelEnumAtmnPlaylist.h"

KelEnumAtmnPlaylist::KelEnumAtmnPlaylist()
{
    m_playlists.reset();
}

KelEnumAtmnPlaylist::~KelEnumAtmnPlaylist()
{
    TList<IKelAtmnPlaylist*>::Iterator it(m_playlists);
    while (!it.atEnd())
    {
        it.iterator()->Release();
        it.Step();
    }
}

HRESULT STDMETHODCALLTYPE KelEnumAtmnPlaylist::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IKelEnumAtmnPlaylist))
    {
        IKelEnumAtmnPlaylist* p = this;
        *ppv = p;
        p->AddRef();
        return KEL_S_OK;
    }
    return KelAtmnObject::QueryInterface(iid, ppv);
}

ULONG STDMETHODCALLTYPE KelEnumAtmnPlaylist::AddRef() { return KelAtmnObject::AddRef(); }
ULONG STDMETHODCALLTYPE KelEnumAtmnPlaylist::Release() { return KelAtmnObject::Release(); }

void KelEnumAtmnPlaylist::AddPlaylist(IKelAtmnPlaylist* playlist)
{
    if (!playlist)
        return;
    // Read before the append, after which the count can no longer tell a first playlist from a
    // later one.
    bool wasEmpty = m_playlists.count() == 0;
    // Appended first: a failed append takes no reference that the list does not hold.
    m_playlists.append(playlist);
    playlist->AddRef();
    // A new enumerator's walk starts on its first playlist, as after Reset.
    if (wasEmpty)
        m_playlists.reset();
}

HRESULT STDMETHODCALLTYPE KelEnumAtmnPlaylist::Next(ULONG /*cEntries*/, IKelAtmnPlaylist** ppAtmnPlaylist, ULONG* pcFetched)
{
    // Cleared ahead of the other checks, so every failing return reports 0 fetched.
    if (pcFetched)
        *pcFetched = 0;
    if (!ppAtmnPlaylist)
        return E_POINTER;
    if (m_playlists.atEnd())
    {
        *ppAtmnPlaylist = nullptr;
        return KEL_E_ENUM_END;
    }
    IKelAtmnPlaylist* p = m_playlists.iterator();
    // This reference is the caller's to release, apart from the list's own, so the playlist may
    // outlive the enumerator.
    p->AddRef();
    *ppAtmnPlaylist = p;
    if (pcFetched)
        *pcFetched = 1;
    m_playlists.Step();
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelEnumAtmnPlaylist::Reset()
{
    m_playlists.reset();
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE KelEnumAtmnPlaylist::Clone(IKelAtmnPlaylist** /*ppEnum*/)
{
    return KEL_E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE KelEnumAtmnPlaylist::Skip(ULONG /*cEntries*/)
{
    return KEL_E_NOTIMPL;
}
