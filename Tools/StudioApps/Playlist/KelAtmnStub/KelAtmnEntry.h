// KelAtmnEntry.h : the base of both entry classes (HarrisPlaylistEntry,
// TarvoPlaylistEntry).  Getters it does not implement answer KEL_E_NOTIMPL and
// leave the caller's variable untouched.
#pragma once

#include "KelAtmnObject.h"
#include "KelText.h"

// KelAtmnObject comes first and brings the count; IKelAtmnEntry is a second base with its own
// method table. Both declare the three IUnknown methods, so they are overridden here to give
// either pointer the same behaviour.
class KelAtmnEntry : public KelAtmnObject, public IKelAtmnEntry
{
public:
    KelAtmnEntry();
    ~KelAtmnEntry() override;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetId(BSTR* bstrId) override;
    HRESULT STDMETHODCALLTYPE GetTitle(BSTR* bstrTitle) override;
    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* pSegNum) override;
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override;
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) override;
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* pDate) override;

    // Adds no reference: the pointer is good only while the caller or a container keeps the entry
    // alive.
    IKelAtmnEntry* Interface() { return this; }
    // Refers to the member itself, so it must not outlive the entry.
    const String& IdText() const { return m_idText; }
    const String& Title() const { return m_title; }

protected:
    String m_idText;
    String m_title;
};
