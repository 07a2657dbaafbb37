// KelEnumAtmnPlaylist.h : a snapshot of playlists for the host to walk.  Holds its
// own reference to each playlist; the list's cursor is the walk's position.
#pragma once

#include "KelAtmnObject.h"
#include "TList.h"

class KelEnumAtmnPlaylist : public KelAtmnObject, public IKelEnumAtmnPlaylist
{
public:
    KelEnumAtmnPlaylist();
    ~KelEnumAtmnPlaylist() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE Clone(IKelAtmnPlaylist** ppEnum) override;
    // One playlist per call whatever cEntries asks; past the end KEL_E_ENUM_END with
    // a fetched count of 0.
    HRESULT STDMETHODCALLTYPE Next(ULONG cEntries, IKelAtmnPlaylist** ppAtmnPlaylist, ULONG* pcFetched) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG cEntries) override;

    // Takes a reference of its own and appends the playlist.
    void AddPlaylist(IKelAtmnPlaylist* playlist);

private:
    TList<IKelAtmnPlaylist*> m_playlists;
};
