// KelAtmnPlaylist.h : the base of both playlist classes (HarrisPlaylist, TarvoPlaylist).
#pragma once

#include "KelAtmnObject.h"
#include "KelText.h"

class KelAtmnPlaylist : public KelAtmnObject, public IKelAtmnPlaylist
{
public:
    KelAtmnPlaylist();
    ~KelAtmnPlaylist() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // The id itself is the result value.
    HRESULT STDMETHODCALLTYPE GetId() override;
    HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override;
    HRESULT STDMETHODCALLTYPE GetAlias(BSTR* alias) override;
    // No object of the module provides IKelEnumAtmnEntry.
    HRESULT STDMETHODCALLTYPE GetEntries(IKelEnumAtmnEntry** ppEnum) override;

    IKelAtmnPlaylist* Interface() { return this; }

protected:
    LONG m_id;
    String m_name;
    String m_alias;
};
